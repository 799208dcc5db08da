#include "test_support.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvo-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool reads_mapped() {
    const char *setting = std::getenv("MORVOSDBM_MMAP");
    return setting == nullptr || std::string(setting) != "0";
}

ReadMode::ReadMode(bool mapped) {
    const char *setting = std::getenv("MORVOSDBM_MMAP");
    had_setting_ = setting != nullptr;
    if (had_setting_)
        setting_ = setting;
    setenv("MORVOSDBM_MMAP", mapped ? "1" : "0", 1);
}

ReadMode::~ReadMode() {
    if (had_setting_)
        setenv("MORVOSDBM_MMAP", setting_.c_str(), 1);
    else
        unsetenv("MORVOSDBM_MMAP");
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int64_t file_size(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

SysCallSpy *SysCallSpy::active = nullptr;

namespace {

bool ends_with_lock(const std::string &path) {
    return path.size() >= 5 && path.compare(path.size() - 5, 5, ".lock") == 0;
}

// Which descriptors are open on a lock file, learnt from the spy's opens
// or, for one opened before the spy, from the name the system gives it.
std::map<int, bool> lock_fds;

bool is_lock_fd(int fd) {
    if (fd < 0)
        return false;
    auto known = lock_fds.find(fd);
    if (known != lock_fds.end())
        return known->second;
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    bool lock = n > 0 && ends_with_lock(std::string(target, static_cast<size_t>(n)));
    lock_fds[fd] = lock;
    return lock;
}

// Records the call; returns what fail_if asks for: 0 to make the call,
// SHORT_WRITE, SHORT_READ, or an errno value to fail it with.
int decide(SysCall call) {
    if (call.kind != SysCall::Open && call.kind != SysCall::Unlink)
        call.lock_file = is_lock_fd(call.fd);
    SysCallSpy *spy = SysCallSpy::active;
    if ((call.lock_file || call.kind == SysCall::Lock) && !spy->with_lock_file)
        return 0;
    spy->calls.push_back(call);
    if (spy->fail_if)
        return spy->fail_if(static_cast<long>(spy->calls.size()), call);
    return 0;
}

// Records the call; returns true (with errno set) when it is to fail.
bool record(SysCall call) {
    int error = decide(call);
    if (error == 0)
        return false;
    errno = error == SysCallSpy::SHORT_WRITE || error == SysCallSpy::SHORT_READ ? EIO : error;
    return true;
}

int spy_open(const char *path, int flags, mode_t mode) {
    bool lock = ends_with_lock(path);
    if (record({SysCall::Open, -1, 0, 0, lock}))
        return -1;
    int fd = os_real_calls.open(path, flags, mode);
    if (fd >= 0)
        lock_fds[fd] = lock;
    return fd;
}

int spy_close(int fd) {
    bool failed = record({SysCall::Close, fd, 0, 0});
    lock_fds.erase(fd);
    if (failed) {
        int error = errno;
        os_real_calls.close(fd);
        errno = error;
        return -1;
    }
    return os_real_calls.close(fd);
}

int spy_fstat(int fd, struct stat *st) {
    if (record({SysCall::Fstat, fd, 0, 0}))
        return -1;
    return os_real_calls.fstat(fd, st);
}

ssize_t spy_pread(int fd, void *buf, size_t count, off_t offset) {
    int error = decide({SysCall::Pread, fd, offset, count});
    if (error == SysCallSpy::SHORT_READ)
        return os_real_calls.pread(fd, buf, count > 1 ? count / 2 : count, offset);
    if (error != 0) {
        errno = error == SysCallSpy::SHORT_WRITE ? EIO : error;
        return -1;
    }
    return os_real_calls.pread(fd, buf, count, offset);
}

ssize_t spy_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    int error = decide({SysCall::Pwrite, fd, offset, count});
    if (error == SysCallSpy::SHORT_READ)
        error = EIO;
    // Half of a single byte is nothing: a full disk refuses it outright.
    if (error == SysCallSpy::SHORT_WRITE && count < 2)
        error = ENOSPC;
    if (error == SysCallSpy::SHORT_WRITE)
        return os_real_calls.pwrite(fd, buf, count / 2, offset);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return os_real_calls.pwrite(fd, buf, count, offset);
}

off_t spy_lseek(int fd, off_t offset, int whence) {
    if (record({SysCall::Lseek, fd, offset, 0}))
        return -1;
    return os_real_calls.lseek(fd, offset, whence);
}

// Memory the engine maps for itself (the page summary's slots) is no call
// on the database's files: it is neither recorded nor made to fail.
bool anonymous_mapping_at(const void *addr) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uintptr_t want = reinterpret_cast<uintptr_t>(addr);
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        size_t dash = range.find('-');
        uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (start <= want && want < end)
            return inode == "0" && path.empty();
    }
    return false;
}

void *spy_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if ((flags & MAP_ANONYMOUS) != 0)
        return os_real_calls.mmap(addr, length, prot, flags, fd, offset);
    if (record({SysCall::Mmap, fd, offset, length}))
        return MAP_FAILED;
    return os_real_calls.mmap(addr, length, prot, flags, fd, offset);
}

// A failed munmap still removes the mapping, as a failed close still
// releases the descriptor: a mapping left behind would keep its file open
// and a lock on it held, which no real munmap of a whole mapping does.
int spy_munmap(void *addr, size_t length) {
    if (anonymous_mapping_at(addr))
        return os_real_calls.munmap(addr, length);
    if (record({SysCall::Munmap, -1, 0, length})) {
        int error = errno;
        os_real_calls.munmap(addr, length);
        errno = error;
        return -1;
    }
    return os_real_calls.munmap(addr, length);
}

int spy_madvise(void *addr, size_t length, int advice) {
    if (record({SysCall::Madvise, -1, 0, length}))
        return -1;
    return os_real_calls.madvise(addr, length, advice);
}

int spy_lock(int fd, int cmd, struct flock *range) {
    if (record({SysCall::Lock, fd, 0, 0}))
        return -1;
    return os_real_calls.lock(fd, cmd, range);
}

// Removing a lock file's temporary name counts as a call on the lock file.
int spy_unlink(const char *path) {
    SysCallSpy *spy = SysCallSpy::active;
    if (spy->with_unlink_and_reserve) {
        bool lock = std::string(path).find(".lock") != std::string::npos;
        if (record({SysCall::Unlink, -1, 0, 0, lock}))
            return -1;
    }
    return os_real_calls.unlink(path);
}

int spy_fallocate(int fd, int mode, off_t offset, off_t length) {
    SysCallSpy *spy = SysCallSpy::active;
    if (spy->with_unlink_and_reserve && record({SysCall::Reserve, fd, offset, static_cast<size_t>(length)}))
        return -1;
    return os_real_calls.fallocate(fd, mode, offset, length);
}

int spy_ioctl(int fd, unsigned long request, void *arg) {
    if (record({SysCall::Ioctl, fd, 0, static_cast<size_t>(request)}))
        return -1;
    return os_real_calls.ioctl(fd, request, arg);
}

int spy_fsync(int fd) {
    if (record({SysCall::Fsync, fd, 0, 0}))
        return -1;
    return os_real_calls.fsync(fd);
}

int spy_fdatasync(int fd) {
    if (record({SysCall::Fdatasync, fd, 0, 0}))
        return -1;
    return os_real_calls.fdatasync(fd);
}

// The only temporary file the engine makes is a lock file being made.
int spy_mkostemp(char *name_template, int flags) {
    int fd = os_real_calls.mkostemp(name_template, flags);
    if (fd >= 0)
        lock_fds[fd] = true;
    return fd;
}

} // namespace

SysCallSpy::SysCallSpy() {
    lock_fds.clear(); // descriptors may have been closed and reused since
    active = this;
    os_calls = os_call_table{spy_open,   spy_close,  spy_fstat,  spy_pread,  spy_pwrite,
                             spy_lseek, spy_mmap, spy_munmap, spy_madvise, fstatfs, spy_lock,
                             os_real_calls.fchmod, os_real_calls.fchown, spy_mkostemp,
                             os_real_calls.link, spy_unlink, spy_fallocate,
                             os_real_calls.ftruncate, spy_fsync, spy_fdatasync, spy_ioctl};
}

SysCallSpy::~SysCallSpy() {
    os_calls = os_real_calls;
    active = nullptr;
}

size_t SysCallSpy::count(SysCall::Kind kind) const {
    size_t n = 0;
    for (const SysCall &c : calls)
        n += c.kind == kind;
    return n;
}

} // namespace testing_support
