/*
 * os_io.cpp --
 *
 *	Every call of the engine into the operating system, routed through the
 *	swappable table os_calls.
 */
#include "os_io.h"

#include <mutex>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <unistd.h>

#include <limits>

static int real_open(const char *path, int flags, mode_t mode) {
    return open(path, flags, mode);
}

static int real_lock(int fd, int cmd, struct flock *range) {
    return fcntl(fd, cmd, range);
}

static int real_ioctl(int fd, unsigned long request, void *arg) {
    return ioctl(fd, request, arg);
}

const os_call_table os_real_calls = {real_open, close,  fstat,    pread, pwrite, lseek, mmap,
                                     munmap,    madvise, fstatfs, real_lock, fchmod, fchown, mkostemp,
                                     link,      unlink,  fallocate, ftruncate, fsync, fdatasync, real_ioctl};

os_call_table os_calls = os_real_calls;

// off_t is 64 bits on every platform we build for; the check keeps an
// offset that would not fit from wrapping around.
static bool offset_fits(int64_t offset) {
    return offset >= 0 &&
           static_cast<uint64_t>(offset) <=
               static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}

int os_open(const char *path, int flags, mode_t mode) {
    return os_calls.open(path, flags | O_CLOEXEC, mode);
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

int os_file_status(int fd, struct stat *st) {
    return os_calls.fstat(fd, st);
}

bool os_same_file(int a, int b) {
    struct stat sa, sb;
    return a >= 0 && b >= 0 && os_calls.fstat(a, &sa) == 0 && os_calls.fstat(b, &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int os_set_mode(int fd, mode_t mode) {
    return os_calls.fchmod(fd, mode);
}

int os_set_owner(int fd, uid_t owner, gid_t group) {
    return os_calls.fchown(fd, owner, group);
}

int os_make_temporary(char *name_template) {
    return os_calls.mkostemp(name_template, O_CLOEXEC);
}

int os_link(const char *existing, const char *new_name) {
    return os_calls.link(existing, new_name);
}

int os_unlink(const char *path) {
    return os_calls.unlink(path);
}

int os_reserve(int fd, int64_t offset, int64_t length) {
    if (!offset_fits(offset) || !offset_fits(length) || !offset_fits(offset + length)) {
        errno = EOVERFLOW;
        return -1;
    }
    for (;;) {
        if (os_calls.fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                               static_cast<off_t>(length)) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        // A file system without the call only loses the early warning.
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            return 0;
        return -1;
    }
}

int os_truncate(int fd, int64_t length) {
    if (!offset_fits(length)) {
        errno = EOVERFLOW;
        return -1;
    }
    for (;;) {
        if (os_calls.ftruncate(fd, static_cast<off_t>(length)) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// A sync a signal interrupts is made again, as every other call here:
// file systems over a network or FUSE let signals interrupt it, and a
// durable commit would fail for it.
int os_sync_data(int fd) {
    int result;
    do
        result = os_calls.fdatasync(fd);
    while (result < 0 && errno == EINTR);
    return result;
}

int os_sync_file(int fd) {
    int result;
    do
        result = os_calls.fsync(fd);
    while (result < 0 && errno == EINTR);
    return result;
}

int os_sync_folder_of(const char *path) {
    const char *slash = strrchr(path, '/');
    char *folder = nullptr;
    if (slash != nullptr) {
        size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        folder = static_cast<char *>(malloc(length + 1));
        if (folder == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        memcpy(folder, path, length);
        folder[length] = '\0';
    }
    int fd = os_open(folder != nullptr ? folder : ".", O_RDONLY | O_DIRECTORY, 0);
    free(folder);
    if (fd < 0)
        return -1;
    int result = os_sync_file(fd);
    int saved = errno;
    os_close(fd);
    errno = saved;
    return result;
}

int64_t os_read_at(int fd, void *buf, size_t count, int64_t offset) {
    if (!offset_fits(offset)) {
        errno = EOVERFLOW;
        return -1;
    }
    // A read may deliver less than asked for in the middle of a file (a
    // signal, NFS, FUSE): read on until the block is whole or a read
    // delivers nothing, which is the end of the file. Taking a short read
    // for the end would leave zeros where the file has data, and the next
    // write of the block would put them there.
    char *bytes = static_cast<char *>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t got = os_calls.pread(fd, bytes + done, count - done,
                                     static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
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

int64_t os_next_hole(int fd, int64_t offset) {
#ifdef SEEK_HOLE
    if (!offset_fits(offset))
        return offset;
    int saved = errno;
    off_t hole = os_calls.lseek(fd, static_cast<off_t>(offset), SEEK_HOLE);
    errno = saved;
    return hole >= 0 ? hole : offset; // ENXIO: at or past the end, itself a hole
#else
    (void)fd;
    return offset;
#endif
}

// The FIEMAP look of os_allocated_extents: -1 with errno set when the
// file system refuses it.
static int fiemap_extents(int fd, int64_t offset, int64_t end, os_extent *extents, int max,
                          int64_t *known_end) {
    constexpr int BATCH = 128;
    // The request and the ranges the kernel writes after it.
    alignas(struct fiemap) unsigned char buffer[sizeof(struct fiemap) + BATCH * sizeof(struct fiemap_extent)];
    struct fiemap *map = reinterpret_cast<struct fiemap *>(buffer);
    if (max > BATCH)
        max = BATCH;
    memset(map, 0, sizeof *map);
    map->fm_start = static_cast<uint64_t>(offset);
    map->fm_length = static_cast<uint64_t>(end - offset);
    // No FIEMAP_FLAG_SYNC: written blocks not placed yet are listed as
    // delayed allocations, without a writeback to place them.
    map->fm_flags = 0;
    map->fm_extent_count = static_cast<uint32_t>(max);
    int result;
    do
        result = os_calls.ioctl(fd, FS_IOC_FIEMAP, map);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        return -1;
    int count = 0;
    // The kernel fills no more than it was given room for; a file system
    // that claims more is read as filling the room.
    uint32_t mapped = map->fm_mapped_extents;
    if (mapped > static_cast<uint32_t>(max))
        mapped = static_cast<uint32_t>(max);
    bool last = mapped < static_cast<uint32_t>(max);
    for (uint32_t i = 0; i < mapped; i++) {
        const struct fiemap_extent &e = map->fm_extents[i];
        // Ranges that no offset of the file can hold are nonsense.
        if (e.fe_logical > uint64_t{INT64_MAX} || e.fe_length > uint64_t{INT64_MAX} - e.fe_logical) {
            errno = EIO;
            return -1;
        }
        if (e.fe_flags & FIEMAP_EXTENT_LAST)
            last = true;
        // Shared blocks are copied by an overwrite; inline or tail data
        // moves out to blocks of its own.
        if (e.fe_flags & (FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL |
                          FIEMAP_EXTENT_NOT_ALIGNED))
            continue;
        extents[count].offset = static_cast<int64_t>(e.fe_logical);
        extents[count].length = static_cast<int64_t>(e.fe_length);
        count++;
    }
    if (last || mapped == 0) {
        *known_end = end;
    } else {
        const struct fiemap_extent &e = map->fm_extents[mapped - 1];
        *known_end = static_cast<int64_t>(e.fe_logical + e.fe_length);
        if (*known_end <= offset) { // a file system that answers nonsense
            errno = EIO;
            return -1;
        }
    }
    return count;
}

// The SEEK_DATA/SEEK_HOLE look of os_allocated_extents.
static int seek_extents(int fd, int64_t offset, int64_t end, os_extent *extents, int max,
                        int64_t *known_end) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    struct stat st;
    if (os_calls.fstat(fd, &st) < 0)
        return -1;
    // A file system that does not track holes answers as if the whole file
    // were data (the kernel's generic answer); its blocks then tell.
    if (int64_t{st.st_blocks} * 512 < st.st_size) {
        off_t hole = os_calls.lseek(fd, 0, SEEK_HOLE);
        if (hole < 0)
            return -1;
        if (hole >= st.st_size) {
            errno = EOPNOTSUPP;
            return -1;
        }
    }
    int count = 0;
    int64_t at = offset;
    while (at < end && count < max) {
        off_t data = os_calls.lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break; // no data at or after AT
        if (data < 0)
            return -1;
        if (data < at) { // data before the offset asked: nonsense
            errno = EIO;
            return -1;
        }
        if (data >= end)
            break;
        off_t hole = os_calls.lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || hole <= data) {
            if (hole >= 0)
                errno = EIO;
            return -1;
        }
        extents[count].offset = data;
        extents[count].length = hole - data;
        count++;
        at = hole;
    }
    *known_end = count == max && at < end ? at : end;
    return count;
#else
    (void)fd, (void)offset, (void)end, (void)extents, (void)max, (void)known_end;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

int os_allocated_extents(int fd, int64_t offset, int64_t end, os_extent *extents, int max,
                         int64_t *known_end) {
    if (!offset_fits(offset) || !offset_fits(end) || end <= offset || max <= 0) {
        errno = EINVAL;
        return -1;
    }
    int saved = errno;
    int count = fiemap_extents(fd, offset, end, extents, max, known_end);
    if (count < 0)
        count = seek_extents(fd, offset, end, extents, max, known_end);
    if (count >= 0)
        errno = saved;
    return count;
}

// Magic numbers of file systems, from linux/magic.h.
constexpr long TMPFS_MAGIC_NUMBER = 0x01021994;
constexpr long BTRFS_MAGIC_NUMBER = 0x9123683E;
constexpr long OVERLAYFS_MAGIC_NUMBER = 0x794C7630;

// True when FD lies on a file system of type A or B, or when its file
// system cannot be asked (the callers then take the cautious side).
static bool on_file_system(int fd, long a, long b) {
    struct statfs fs;
    int saved = errno;
    bool known = os_calls.fstatfs(fd, &fs) == 0;
    errno = saved;
    if (!known)
        return true;
    long type = static_cast<long>(fs.f_type);
    return type == a || type == b;
}

bool os_overwrite_allocates(int fd) {
    // An overlay writes into the file of its upper layer, whose file
    // system cannot be told from here: it may be btrfs.
    return on_file_system(fd, BTRFS_MAGIC_NUMBER, OVERLAYFS_MAGIC_NUMBER);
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

int os_lock(int fd, os_lock_kind kind, int64_t start, int64_t length, os_lock_wait wait) {
    struct flock range = {};
    range.l_type = kind == OS_LOCK_SHARED ? F_RDLCK : kind == OS_LOCK_EXCLUSIVE ? F_WRLCK : F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(start);
    range.l_len = static_cast<off_t>(length);
    int command = wait == OS_LOCK_WAIT ? F_OFD_SETLKW : F_OFD_SETLK;
    int result;
    do {
        result = os_calls.lock(fd, command, &range);
    } while (result < 0 && errno == EINTR);
    // fcntl may say EACCES for a lock in the way: one answer for callers.
    if (result < 0 && errno == EACCES)
        errno = EAGAIN;
    return result;
}

int os_lock_probe(int fd) {
    struct flock range = {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    int result;
    do {
        result = os_calls.lock(fd, F_OFD_GETLK, &range);
    } while (result < 0 && errno == EINTR);
    return result;
}

int os_on_fork(void (*prepare)(void), void (*in_parent)(void), void (*in_child)(void)) {
    int error = pthread_atfork(prepare, in_parent, in_child);
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

void os_yield(void) {
    sched_yield();
}

bool os_holes_need_memory(int fd) {
    // tmpfs (and /dev/shm), and overlayfs. An overlay hands a mapping of
    // its file to the file of the layer beneath, which may be a tmpfs (a
    // container's writable layer often is); which layer, and what file
    // system it lies on, cannot be told from the file (inside a container
    // the overlay's layer folders are the host's, out of sight). So an
    // overlay is taken as a tmpfs, and so is a file whose file system
    // cannot be asked.
    return on_file_system(fd, TMPFS_MAGIC_NUMBER, OVERLAYFS_MAGIC_NUMBER);
}

namespace {

std::mutex boot_mutex;
bool boot_known = false;
unsigned char boot_id[OS_BOOT_ID_SIZE];

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the boot id, a UUID in text, into ID. 0 or -1. The real calls
// read it, not the table tests replace: it is no file of the database,
// and a fault or a count of calls of the database's files must not meet
// it (os_pretend_boot stands in for it in tests).
int read_boot_id(unsigned char id[OS_BOOT_ID_SIZE]) {
    int fd = os_real_calls.open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    char text[64];
    ssize_t got = os_real_calls.pread(fd, text, sizeof text, 0);
    os_real_calls.close(fd);
    int digits = 0;
    for (ssize_t i = 0; i < got && digits < 2 * OS_BOOT_ID_SIZE; i++) {
        int value = hex_digit(text[i]);
        if (value < 0)
            continue; // the dashes
        if (digits % 2 == 0)
            id[digits / 2] = static_cast<unsigned char>(value << 4);
        else
            id[digits / 2] |= static_cast<unsigned char>(value);
        digits++;
    }
    return digits == 2 * OS_BOOT_ID_SIZE ? 0 : -1;
}

} // namespace

int os_boot_id(unsigned char id[OS_BOOT_ID_SIZE]) {
    std::lock_guard<std::mutex> guard(boot_mutex);
    int saved = errno;
    if (!boot_known)
        boot_known = read_boot_id(boot_id) == 0;
    errno = saved;
    if (!boot_known) {
        memset(id, 0, OS_BOOT_ID_SIZE);
        return -1;
    }
    memcpy(id, boot_id, OS_BOOT_ID_SIZE);
    return 0;
}

void os_pretend_boot(const unsigned char *id) {
    std::lock_guard<std::mutex> guard(boot_mutex);
    boot_known = id != nullptr;
    if (id != nullptr)
        memcpy(boot_id, id, OS_BOOT_ID_SIZE);
}
