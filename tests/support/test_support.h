// Helpers shared by the engine's tests: a temporary folder per test, data
// from strings, whole-file reads, and a spy on the engine's system calls.
#ifndef MORVO_TEST_SUPPORT_H
#define MORVO_TEST_SUPPORT_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "os_io.h"
#include "sdbm.h"

namespace testing_support {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string db(const std::string &name = "db") const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// A datum over the bytes of S (not a copy: S must outlive it).
inline datum as_datum(const std::string &s) {
    return datum{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

inline std::string as_string(datum d) {
    return d.dptr == nullptr ? std::string() : std::string(d.dptr, static_cast<size_t>(d.dsize));
}

// True when handles opened now read through mappings: unless the
// environment says MORVOSDBM_MMAP=0 (the suites run once in each mode).
bool reads_mapped();

// Sets the read mode of the handles opened while it lives, whatever mode
// the suite runs in: for tests of one mode's own behaviour.
class ReadMode {
  public:
    explicit ReadMode(bool mapped);
    ~ReadMode();
    ReadMode(const ReadMode &) = delete;
    ReadMode &operator=(const ReadMode &) = delete;

  private:
    bool had_setting_;
    std::string setting_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
int64_t file_size(const std::string &path);

// Records every call the engine makes through its system-call seam and can
// make chosen calls fail. Installing it swaps the engine's call table;
// destroying it puts the real calls back.
struct SysCall {
    enum Kind { Open, Close, Fstat, Pread, Pwrite, Lseek, Mmap, Munmap, Madvise, Lock, Unlink, Reserve, Fsync, Fdatasync, Ioctl } kind;
    int fd;
    int64_t offset;
    size_t count;
    bool lock_file = false; // on the database's N.lock (open: its path)
};

class SysCallSpy {
  public:
    SysCallSpy();
    ~SysCallSpy();
    SysCallSpy(const SysCallSpy &) = delete;
    SysCallSpy &operator=(const SysCallSpy &) = delete;

    std::vector<SysCall> calls;
    // Called before each call with its number (from 1) and the call; a
    // non-zero result makes the call fail with that errno. SHORT_WRITE
    // makes a write put only the first half of its bytes into the file and
    // return their count, as a write cut short by a full disk does;
    // SHORT_READ makes a read deliver only the first half of the bytes it
    // asks for (at least one), as reads on NFS or FUSE may. A close
    // made to fail still releases the descriptor, as close(2) does, and a
    // munmap made to fail still removes the mapping.
    std::function<int(long, const SysCall &)> fail_if;
    // Calls on the lock file (and its locks) by which handles take turns
    // are made unseen unless this is set: most tests are about the
    // database's own files.
    bool with_lock_file = false;
    // Removals of files (unlink) and reservations of space (fallocate)
    // are made unseen unless this is set: only commits and the making of
    // a lock file remove files or reserve space.
    bool with_unlink_and_reserve = false;
    static constexpr int SHORT_WRITE = -1;
    static constexpr int SHORT_READ = -2;

    size_t count(SysCall::Kind kind) const;
    void clear() { calls.clear(); }

    static SysCallSpy *active;
};

} // namespace testing_support

#endif
