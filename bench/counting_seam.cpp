// counting_seam.cpp --
//
//	The counting and recording wrappers of counting_seam.h around the
//	engine's real system calls.
#include "counting_seam.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "os_io.h"
#include "sdbm.h"

// Swaps the entries of os_calls for functions that add to a counter, optionally append a Call to a
// list, and then pass the arguments on to os_real_calls. The opening wrapper sorts descriptors by
// path suffix, and the read and write wrappers look that up to pick a counter, so a file must be
// opened through the seam before its calls are told apart. The counters only grow, so a caller
// measures a stretch of work by subtracting two snapshots.
Counts g_counts;
std::vector<Call> *g_record;

namespace {

// The file a call is for is told by its descriptor: the seam's open is
// always wrapped to note which descriptors are directory files.
std::vector<bool> g_dir_fds;

int tracking_open(const char *path, int flags, mode_t mode) {
    int fd = os_real_calls.open(path, flags, mode);
    if (fd >= 0) {
        size_t at = static_cast<size_t>(fd);
        if (g_dir_fds.size() <= at)
            g_dir_fds.resize(at + 1);
        size_t length = strlen(path);
        // Set on each successful open, because the system reuses descriptor numbers: if 7 was a
        // .dir file and is later a .pag file, the old flag must be replaced. The length test keeps
        // the pointer from starting before a short path.
        g_dir_fds[at] = length >= 4 && strcmp(path + length - 4, ".dir") == 0;
    }
    return fd;
}

void record(Call::Kind kind, int fd, size_t count, off_t offset, int whence = 0) {
    if (g_record != nullptr)
        g_record->push_back({kind, is_dir_fd(fd), whence, offset, count});
}

ssize_t counting_pread(int fd, void *buf, size_t count, off_t offset) {
    (is_dir_fd(fd) ? g_counts.dir_read : g_counts.page_read)++;
    record(Call::Read, fd, count, offset);
    return os_real_calls.pread(fd, buf, count, offset);
}
// Only directory writes are split by size: one byte to a .dir file adds to dir_byte_write, a full
// DIR_BLOCK_SIZE to dir_write. A page file write of whatever size is a page_write.
ssize_t counting_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    (!is_dir_fd(fd) ? g_counts.page_write : count == DIR_BLOCK_SIZE ? g_counts.dir_write : g_counts.dir_byte_write)++;
    record(Call::Write, fd, count, offset);
    return os_real_calls.pwrite(fd, buf, count, offset);
}
off_t counting_lseek(int fd, off_t offset, int whence) {
    g_counts.seek++;
    // A seek has no byte count, so PAGE_SIZE fills that field of the record.
    record(Call::Seek, fd, PAGE_SIZE, offset, whence);
    return os_real_calls.lseek(fd, offset, whence);
}
int counting_fstat(int fd, struct stat *st) {
    // Counted but not recorded, like the mapping calls below, so a replay of g_record does not
    // contain it.
    g_counts.other++;
    return os_real_calls.fstat(fd, st);
}
void *counting_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    g_counts.map++;
    return os_real_calls.mmap(addr, length, prot, flags, fd, offset);
}
int counting_munmap(void *addr, size_t length) {
    g_counts.map++;
    return os_real_calls.munmap(addr, length);
}
int counting_madvise(void *addr, size_t length, int advice) {
    g_counts.map++;
    return os_real_calls.madvise(addr, length, advice);
}

} // namespace

bool is_dir_fd(int fd) {
    // A descriptor the seam never opened, or a negative one, gives false and is therefore counted
    // as a page file.
    return fd >= 0 && static_cast<size_t>(fd) < g_dir_fds.size() && g_dir_fds[static_cast<size_t>(fd)];
}

off_t no_seek_data(int, off_t, int) {
    errno = EINVAL;
    return -1;
}

void count_calls(bool on) {
    // Copying the whole table first drops whatever replacements were in place, so
    // count_calls(false) also undoes entries a caller set by hand. Neither g_counts nor g_record
    // is reset here.
    os_calls = os_real_calls;
    os_calls.open = tracking_open;
    if (on) {
        os_calls.pread = counting_pread;
        os_calls.pwrite = counting_pwrite;
        os_calls.lseek = counting_lseek;
        os_calls.fstat = counting_fstat;
        os_calls.mmap = counting_mmap;
        os_calls.munmap = counting_munmap;
        os_calls.madvise = counting_madvise;
    }
}
