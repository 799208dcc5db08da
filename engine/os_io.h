/*
 * os_io.h --
 *
 *	The engine's only way into the operating system. Every open, close,
 *	fstat, positioned read or write, memory mapping and lock of the engine goes
 *	through the table os_calls, so that tests can swap an entry to count
 *	calls or to make the k-th one fail without any change to the engine.
 */
#ifndef MORVO_OS_IO_H
#define MORVO_OS_IO_H

#include <stddef.h>
#include <stdint.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat *st);
    ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void *buf, size_t count, off_t offset);
    off_t (*lseek)(int fd, off_t offset, int whence);
    void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void *addr, size_t length);
    int (*madvise)(void *addr, size_t length, int advice);
    int (*fstatfs)(int fd, struct statfs *fs);
    int (*lock)(int fd, int cmd, struct flock *range); /* fcntl's locking commands */
} os_call_table;

/* The table in use; starts out holding the C runtime's own functions. */
extern os_call_table os_calls;

/* The C runtime's functions, for restoring the table or for wrappers. */
extern const os_call_table os_real_calls;

#ifdef __cplusplus
}
#endif

/* Thin wrappers the engine calls. */
int os_open(const char *path, int flags, mode_t mode);
int os_close(int fd);

/* The size of the open file FD in bytes, or -1 with errno set. */
int64_t os_file_size(int fd);

/*
 * Reads up to COUNT bytes at OFFSET in one call (retried only when a signal
 * interrupts it). Returns the bytes read, fewer at the end of the file and 0
 * at or beyond it, or -1 with errno set. An offset the platform cannot reach
 * fails with EOVERFLOW.
 */
int64_t os_read_at(int fd, void *buf, size_t count, int64_t offset);

/*
 * Writes COUNT bytes at OFFSET, writing the rest again after a write that
 * stopped short or was interrupted by a signal. Returns 0, or -1 with errno
 * set when the offset cannot be reached (EOVERFLOW), a write failed (errno
 * as it left it) or wrote nothing (EIO).
 */
int os_write_at(int fd, const void *buf, size_t count, int64_t offset);

/*
 * The offset of the first byte of data at or after OFFSET, skipping holes;
 * the file size when there is no data after OFFSET; OFFSET itself when the
 * platform or file system cannot tell holes from data.
 */
int64_t os_next_data(int fd, int64_t offset);

/*
 * Maps the first LENGTH bytes of FD read-only and shared, advised for
 * random access. LENGTH may reach past the end of the file: that reserves
 * address space only, and the bytes past the end must not be touched.
 * Returns the mapping, or null with errno set.
 */
const unsigned char *os_map_shared(int fd, int64_t length);

/*
 * True when FD lies on a file system that allocates memory to read a hole
 * through a mapping (tmpfs): there a read of a hole in a full file system
 * raises SIGBUS, so such files are read with pread. False when unknown.
 */
bool os_holes_need_memory(int fd);

/* Removes a mapping made by os_map_shared; a null MAP is ignored. */
void os_unmap(const unsigned char *map, int64_t length);

/* What os_lock does with the lock on a file. */
enum os_lock_kind { OS_LOCK_SHARED, OS_LOCK_EXCLUSIVE, OS_UNLOCK };

/*
 * Takes (waiting while another holder has it) or releases the lock on the
 * whole of FD. The lock belongs to the open file, not to the process:
 * two opens of one file in one process exclude each other, and closing
 * another descriptor of the file releases nothing. The lock goes with the
 * last descriptor of the open file, also when the process is killed.
 * Returns 0, or -1 with errno set (ENOLCK, EINVAL, EOPNOTSUPP where the
 * file system refuses locks).
 */
int os_lock(int fd, os_lock_kind kind);

/* Lets another thread or process run before this one goes on. */
void os_yield(void);

#endif /* MORVO_OS_IO_H */
