#include "test_support.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// Records the call; returns what fail_if asks for: 0 to make the call,
// SHORT_WRITE, or an errno value to fail it with.
int decide(SysCall call) {
    SysCallSpy *spy = SysCallSpy::active;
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
    errno = error == SysCallSpy::SHORT_WRITE ? EIO : error;
    return true;
}

int spy_open(const char *path, int flags, mode_t mode) {
    if (record({SysCall::Open, -1, 0, 0}))
        return -1;
    return os_real_calls.open(path, flags, mode);
}

int spy_close(int fd) {
    if (record({SysCall::Close, fd, 0, 0})) {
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
    if (record({SysCall::Pread, fd, offset, count}))
        return -1;
    return os_real_calls.pread(fd, buf, count, offset);
}

ssize_t spy_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    int error = decide({SysCall::Pwrite, fd, offset, count});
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

void *spy_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (record({SysCall::Mmap, fd, offset, length}))
        return MAP_FAILED;
    return os_real_calls.mmap(addr, length, prot, flags, fd, offset);
}

int spy_munmap(void *addr, size_t length) {
    if (record({SysCall::Munmap, -1, 0, length}))
        return -1;
    return os_real_calls.munmap(addr, length);
}

int spy_madvise(void *addr, size_t length, int advice) {
    if (record({SysCall::Madvise, -1, 0, length}))
        return -1;
    return os_real_calls.madvise(addr, length, advice);
}

} // namespace

SysCallSpy::SysCallSpy() {
    active = this;
    os_calls = os_call_table{spy_open,   spy_close,  spy_fstat,  spy_pread,  spy_pwrite,
                             spy_lseek, spy_mmap, spy_munmap, spy_madvise, fstatfs};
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
