/*
 * os_io.cpp --
 *
 *	Every call of the engine into the operating system, routed through the
 *	swappable table os_calls.
 */
#include "os_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>

static int real_open(const char *path, int flags, mode_t mode) {
    return open(path, flags, mode);
}

static int real_lock(int fd, int cmd, struct flock *range) {
    return fcntl(fd, cmd, range);
}

const os_call_table os_real_calls = {real_open, close, fstat, pread, pwrite, lseek,
                                     mmap, munmap, madvise, fstatfs, real_lock};

os_call_table os_calls = os_real_calls;

// off_t is 64 bits on every platform we build for; the check keeps an
// offset that would not fit from wrapping around.
static bool offset_fits(int64_t offset) {
    return offset >= 0 &&
           static_cast<uint64_t>(offset) <=
               static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}

int os_open(const char *path, int flags, mode_t mode) {
    return os_calls.open(path, flags, mode);
}

int os_close(int fd) {
    return os_calls.close(fd);
}

int64_t os_file_size(int fd) {
    struct stat st;
    if (os_calls.fstat(fd, &st) < 0)
        return -1;
    return st.st_size;
}

int64_t os_read_at(int fd, void *buf, size_t count, int64_t offset) {
    if (!offset_fits(offset)) {
        errno = EOVERFLOW;
        return -1;
    }
    ssize_t got;
    do {
        got = os_calls.pread(fd, buf, count, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

int os_write_at(int fd, const void *buf, size_t count, int64_t offset) {
    if (!offset_fits(offset)) {
        errno = EOVERFLOW;
        return -1;
    }
    // A write that stops short (a signal, a disk filling up) has put a
    // prefix of the block into the file: write the rest, or the file keeps
    // a block that is half new and half old.
    const char *bytes = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t put = os_calls.pwrite(fd, bytes + done, count - done,
                                      static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return -1;
        if (put == 0) {
            errno = EIO; // a write that writes nothing and says nothing
            return -1;
        }
        done += static_cast<size_t>(put);
    }
    return 0;
}

int64_t os_next_data(int fd, int64_t offset) {
#ifdef SEEK_DATA
    if (!offset_fits(offset))
        return offset;
    int saved = errno;
    off_t data = os_calls.lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data >= 0)
        return data;
    if (errno == ENXIO) {
        // No data at or after the offset: the rest of the file is a hole.
        errno = saved;
        int64_t size = os_file_size(fd);
        return size > offset ? size : offset;
    }
    errno = saved;
#else
    (void)fd;
#endif
    return offset;
}

const unsigned char *os_map_shared(int fd, int64_t length) {
    if (length <= 0 || !offset_fits(length) ||
        static_cast<uint64_t>(length) > std::numeric_limits<size_t>::max()) {
        errno = EINVAL;
        return nullptr;
    }
    size_t bytes = static_cast<size_t>(length);
    void *map = os_calls.mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return nullptr;
    // Lookups touch one page here and a few bytes there: read-ahead would
    // only fill memory with pages nobody asked for. The advice is a hint,
    // so its failure changes nothing.
    int saved = errno;
    if (os_calls.madvise(map, bytes, MADV_RANDOM) < 0)
        errno = saved;
    return static_cast<const unsigned char *>(map);
}

void os_unmap(const unsigned char *map, int64_t length) {
    if (map == nullptr)
        return;
    int saved = errno;
    os_calls.munmap(const_cast<unsigned char *>(map), static_cast<size_t>(length));
    errno = saved;
}

int os_lock(int fd, os_lock_kind kind) {
    struct flock range = {};
    range.l_type = kind == OS_LOCK_SHARED ? F_RDLCK : kind == OS_LOCK_EXCLUSIVE ? F_WRLCK : F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0; // the whole file
    int result;
    do {
        result = os_calls.lock(fd, F_OFD_SETLKW, &range);
    } while (result < 0 && errno == EINTR);
    return result;
}

void os_yield(void) {
    sched_yield();
}

bool os_holes_need_memory(int fd) {
    // The magic number of tmpfs (and of /dev/shm), from linux/magic.h.
    constexpr long TMPFS_MAGIC_NUMBER = 0x01021994;
    struct statfs fs;
    int saved = errno;
    bool tmpfs = os_calls.fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == TMPFS_MAGIC_NUMBER;
    errno = saved;
    return tmpfs;
}
