/*
 * os_io.h --
 *
 *	The engine's only way into the operating system. Every open, close,
 *	fstat, positioned read or write, sync, memory mapping and lock of the engine goes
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
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*mkostemp)(char *name_template, int flags);
    int (*link)(const char *existing, const char *new_name);
    int (*unlink)(const char *path);
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);
    int (*ftruncate)(int fd, off_t length);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*ioctl)(int fd, unsigned long request, void *arg); /* FIEMAP, the map of a file's blocks */
} os_call_table;

/* The table in use; starts out holding the C runtime's own functions. */
extern os_call_table os_calls;

/* The C runtime's functions, for restoring the table or for wrappers. */
extern const os_call_table os_real_calls;

#ifdef __cplusplus
}
#endif

/*
 * Thin wrappers the engine calls. Every file os_open opens is close-on-exec
 * (O_CLOEXEC is added to FLAGS): a program the process starts gets none of
 * the engine's descriptors, and so none of its locks.
 */
int os_open(const char *path, int flags, mode_t mode);
int os_close(int fd);

/*
 * True when the open files A and B are one file (device and inode); false
 * also when B is -1 or either cannot be looked at.
 */
bool os_same_file(int a, int b);

/* The size of the open file FD in bytes, or -1 with errno set. */
int64_t os_file_size(int fd);

/* What fstat says of the open file FD; 0, or -1 with errno set. */
int os_file_status(int fd, struct stat *st);

/*
 * Gives the open file FD the permission bits MODE, and OWNER and GROUP.
 * 0, or -1 with errno set.
 */
int os_set_mode(int fd, mode_t mode);
int os_set_owner(int fd, uid_t owner, gid_t group);

/*
 * Makes and opens a new file, readable and writable by its owner only,
 * named NAME_TEMPLATE with its last six characters (XXXXXX) replaced so
 * that the name is new; NAME_TEMPLATE then holds that name. Close-on-exec.
 * The descriptor, or -1 with errno set.
 */
int os_make_temporary(char *name_template);

/*
 * Gives the file EXISTING the second name NEW_NAME, which must not exist
 * yet (else EEXIST), or removes the name PATH. 0, or -1 with errno set.
 */
int os_link(const char *existing, const char *new_name);
int os_unlink(const char *path);

/*
 * Has the file system set aside the blocks of LENGTH bytes of FD from
 * OFFSET, without changing the file's size or its bytes (fallocate with
 * FALLOC_FL_KEEP_SIZE), so that a later write there finds its space on a
 * full disk. 0 also where the file system cannot do it (nothing is then
 * set aside), or -1 with errno set (ENOSPC when the space is not there).
 */
int os_reserve(int fd, int64_t offset, int64_t length);

/* A range of bytes of a file. */
struct os_extent {
    int64_t offset;
    int64_t length;
};

/*
 * Lists in order, into EXTENTS (at most MAX), the ranges of FD that overlap
 * [OFFSET, END) and whose blocks are set aside, so that an overwrite there
 * needs no new space: written blocks, preallocated (unwritten) ones, and
 * written ones the file system has not placed yet (delayed allocation:
 * ext4 and xfs reserve their space when the write is made). Blocks shared
 * with another file, or kept inline with the file's own metadata, are not
 * listed: writing them takes new space. *KNOWN_END is set to the offset up
 * to which the list is complete (END when it is whole; beyond the last
 * listed range when MAX cut it short). Asks FIEMAP (one call per MAX
 * ranges); where the file system refuses it (tmpfs), walks SEEK_DATA and
 * SEEK_HOLE (two calls a range), which see unwritten ranges as holes.
 * Returns the number of ranges, or -1 with errno set when neither tells
 * (a file system without holes of its own to show, but whose blocks say
 * that it has some, counts as one that cannot tell).
 */
int os_allocated_extents(int fd, int64_t offset, int64_t end, os_extent *extents, int max,
                         int64_t *known_end);

/*
 * True when the file system of FD writes an overwrite into new blocks
 * (btrfs, copy-on-write), or cannot be asked: there space set aside for a
 * range says nothing of what its next overwrite needs.
 */
bool os_overwrite_allocates(int fd);

/* Cuts or extends FD to LENGTH bytes (ftruncate). 0, or -1 with errno set. */
int os_truncate(int fd, int64_t length);

/*
 * Has the bytes of FD (and its size, not its other times) reach the disk
 * (fdatasync), or its bytes and all it has of the file system (fsync),
 * made again when a signal interrupts it. 0, or -1 with errno set (EIO when the disk refused them: the kernel may
 * then have dropped the pages, so what was written is not to be trusted
 * on disk).
 */
int os_sync_data(int fd);
int os_sync_file(int fd);

/*
 * Has the names in the folder that holds PATH reach the disk (an fsync of
 * the folder): a file made, linked or removed there then stays so after a
 * power cut. 0, or -1 with errno set.
 */
int os_sync_folder_of(const char *path);

/*
 * Reads COUNT bytes at OFFSET, reading the rest again after a read that
 * delivered part of them or was interrupted by a signal. Returns the bytes
 * read, fewer only when the file ends first (0 at or beyond its end), or -1
 * with errno set, also when a read fails after others delivered part. An
 * offset the platform cannot reach fails with EOVERFLOW.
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
 * The offset of the first hole at or after OFFSET: the file size when
 * there is none before its end (the end counts as a hole); OFFSET itself
 * when the platform cannot tell, so that the caller takes a hole to be
 * there. A file system that cannot tell holes from data may answer the
 * file size.
 */
int64_t os_next_hole(int fd, int64_t offset);

/*
 * Maps the first LENGTH bytes of FD read-only and shared, advised for
 * random access. LENGTH may reach past the end of the file: that reserves
 * address space only, and the bytes past the end must not be touched.
 * Returns the mapping, or null with errno set.
 */
const unsigned char *os_map_shared(int fd, int64_t length);

/*
 * True when FD lies on a file system that allocates memory to read a hole
 * through a mapping (tmpfs), or may (an overlay, whose layers may be tmpfs),
 * or cannot be asked: there a read of a hole in a full file system raises
 * SIGBUS, so such files are read with pread.
 */
bool os_holes_need_memory(int fd);

/* Removes a mapping made by os_map_shared; a null MAP is ignored. */
void os_unmap(const unsigned char *map, int64_t length);

/* What os_lock does with the lock on a file. */
enum os_lock_kind { OS_LOCK_SHARED, OS_LOCK_EXCLUSIVE, OS_UNLOCK };

/* Whether os_lock waits while another holder has a lock in its way. */
enum os_lock_wait { OS_LOCK_WAIT, OS_LOCK_NO_WAIT };

/*
 * Takes, changes or releases the lock on LENGTH bytes of FD from START (a
 * LENGTH of 0 reaches to the end of the file and beyond; a range may lie
 * past the end of the file). The lock belongs to the open file, not to the
 * process: two opens of one file in one process exclude each other, and
 * closing another descriptor of the file releases nothing. A lock taken
 * on a range the same open file already holds replaces it there (a shared
 * lock becomes exclusive, or the other way round). The lock goes with the
 * last descriptor of the open file, also when the process is killed.
 * Returns 0, or -1 with errno set: EAGAIN when WAIT is OS_LOCK_NO_WAIT and
 * another holder is in the way (the lock held before stays as it was),
 * ENOLCK, EINVAL or EOPNOTSUPP where the file system refuses locks.
 */
int os_lock(int fd, os_lock_kind kind, int64_t start, int64_t length, os_lock_wait wait);

/*
 * Asks whether the file system of FD takes locks at all (F_OFD_GETLK),
 * waiting for nobody. 0, or -1 with errno set (ENOLCK, EINVAL, EOPNOTSUPP
 * where it refuses them).
 */
int os_lock_probe(int fd);

/*
 * Has IN_CHILD called in the child process after every fork(), PREPARE
 * before it and IN_PARENT after it in the parent (pthread_atfork). 0, or
 * -1 with errno set.
 */
int os_on_fork(void (*prepare)(void), void (*in_parent)(void), void (*in_child)(void));

/* Lets another thread or process run before this one goes on. */
void os_yield(void);

/* Bytes of a boot id. */
#define OS_BOOT_ID_SIZE 16

/*
 * The id of the running boot, from /proc/sys/kernel/random/boot_id (read
 * once with os_real_calls, then remembered) into ID: 0, or -1 with ID all
 * zeros when it cannot be read.
 */
int os_boot_id(unsigned char id[OS_BOOT_ID_SIZE]);

/*
 * For tests: makes os_boot_id return ID from now on, as after a reboot;
 * null forgets it, and the id is read again.
 */
void os_pretend_boot(const unsigned char *id);

#endif /* MORVO_OS_IO_H */
