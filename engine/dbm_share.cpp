/*
 * dbm_share.cpp --
 *
 *	How handles in different processes share one database. The third file
 *	N.lock carries two things: the lock a store or delete holds for its
 *	whole length, and at byte 0 a 32-bit little-endian change count. A
 *	writer makes the count odd before its first write to N.dir or N.pag
 *	and even again after its last, both with pwrite, never through a
 *	mapping. A reader notes the count, looks up, and notes it again: equal
 *	and even means no change ran meanwhile and its copy of the page is
 *	whole; otherwise it looks up again, and when changes keep coming it
 *	takes the shared lock. A count other than the one a handle's caches
 *	were read under makes it drop them and read the files' sizes again.
 *
 *	A writer killed mid-change leaves the count odd; the lock goes with
 *	its process. The next writer moves an odd count on by two, so that a
 *	reader that took the odd value for a finished one (it found no writer
 *	holding the lock) still notices the next change.
 *
 *	N.lock holds no data: it can be removed whenever no process has the
 *	database open. Where it cannot be opened, or the file system refuses
 *	locks, the handle works without it, unprotected.
 */
#include <errno.h>
#include <fcntl.h>

#include <atomic>

#include "dbm_internal.h"
#include "os_io.h"

namespace {

constexpr int64_t COUNT_OFFSET = 0;
constexpr int COUNT_SIZE = 4;

// Lookups tried while changes run before waiting for the shared lock.
constexpr int OPTIMISTIC_TRIES = 64;

uint32_t decode_count(const unsigned char *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void encode_count(unsigned char *bytes, uint32_t count) {
    for (int i = 0; i < COUNT_SIZE; i++)
        bytes[i] = static_cast<unsigned char>(count >> (8 * i));
}

// The change count: from the mapping (one load, no call) or with pread.
// 0 or -1.
int read_count(const DBM *db, uint32_t *count) {
    unsigned char bytes[COUNT_SIZE];
    if (db->lock_map != nullptr) {
        // One aligned 32-bit load, so that a writer's pwrite is seen
        // whole or not at all; the acquire orders the page reads after it.
        uint32_t word = __atomic_load_n(reinterpret_cast<const uint32_t *>(db->lock_map + COUNT_OFFSET),
                                        __ATOMIC_ACQUIRE);
        for (int i = 0; i < COUNT_SIZE; i++)
            bytes[i] = reinterpret_cast<const unsigned char *>(&word)[i];
    } else {
        int64_t got = os_read_at(db->lock_fd, bytes, COUNT_SIZE, COUNT_OFFSET);
        if (got != COUNT_SIZE) {
            if (got >= 0)
                errno = EIO; // the file was cut shorter than its count
            return -1;
        }
    }
    *count = decode_count(bytes);
    return 0;
}

int write_count(const DBM *db, uint32_t count) {
    unsigned char bytes[COUNT_SIZE];
    encode_count(bytes, count);
    return os_write_at(db->lock_fd, bytes, COUNT_SIZE, COUNT_OFFSET);
}

// Brings the caches up to date when COUNT is not the count they were read
// under. 0 or -1.
int catch_up_with(DBM *db, uint32_t count) {
    if (count == db->seq_seen)
        return 0;
    if (refresh_from_files(db) < 0)
        return -1;
    db->seq_seen = count;
    return 0;
}

// Gives up the lock file: the handle goes on unprotected.
void drop_lock_file(DBM *db) {
    int saved = errno;
    os_unmap(db->lock_map, COUNT_SIZE);
    os_close(db->lock_fd);
    db->lock_map = nullptr;
    db->lock_fd = -1;
    errno = saved;
}

// Releases the lock. Should the system refuse (it has no reason to), the
// lock file is closed, which releases it for certain, and the handle goes
// on unprotected: a lock left held would stop every other handle for as
// long as this one stays open.
void release_lock(DBM *db) {
    int saved = errno;
    // A handle that holds the database goes back to the shared lock.
    if (os_lock(db->lock_fd, db->held ? OS_LOCK_SHARED : OS_UNLOCK) < 0) {
        db->held = 0;
        drop_lock_file(db);
    }
    errno = saved;
}

// Makes a new lock file COUNT_SIZE bytes long (a count of 0), under the
// exclusive lock so that two processes opening at once cannot write over
// a count a writer has moved on, and reads the count. A lock file opened
// for reading only is read under the shared lock. 0, or -1 when it cannot
// be locked or made whole.
int prepare_lock_file(DBM *db, bool writable) {
    if (os_lock(db->lock_fd, writable ? OS_LOCK_EXCLUSIVE : OS_LOCK_SHARED) < 0)
        return -1;
    int result = 0;
    int64_t size = os_file_size(db->lock_fd);
    if (size < 0 || (size < COUNT_SIZE && !writable)) {
        result = -1;
    } else if (size < COUNT_SIZE) {
        unsigned char zeros[COUNT_SIZE] = {};
        result = os_write_at(db->lock_fd, zeros + size, static_cast<size_t>(COUNT_SIZE - size), size);
    }
    if (result == 0)
        result = read_count(db, &db->seq_seen);
    if (os_lock(db->lock_fd, OS_UNLOCK) < 0)
        result = -1; // the caller closes the file, which releases the lock
    return result;
}

// Takes the lock of KIND, reads the count into *COUNT and brings the
// caches up to date with it. 0, or -1 with the lock released.
int lock_and_catch_up(DBM *db, os_lock_kind kind, uint32_t *count) {
    if (os_lock(db->lock_fd, kind) < 0)
        return -1;
    if (read_count(db, count) < 0 || catch_up_with(db, *count) < 0) {
        release_lock(db);
        return -1;
    }
    return 0;
}

} // namespace

void share_open(DBM *db, const char *lock_name, mode_t mode, bool map_count) {
    int saved = errno;
    db->lock_map = nullptr;
    db->seq_seen = 0;
    db->seq_stale = 0;
    db->held = 0;
    // A writer needs the file writable: its lock is the exclusive one, and
    // it moves the count on. A reader can do with reading it (a folder or
    // lock file it may not write).
    bool writable = true;
    db->lock_fd = os_open(lock_name, O_RDWR | O_CREAT, mode);
    if (db->lock_fd < 0 && db->read_only) {
        writable = false;
        db->lock_fd = os_open(lock_name, O_RDONLY, 0);
    }
    if (db->lock_fd >= 0 && prepare_lock_file(db, writable) < 0)
        drop_lock_file(db);
    // The count is read at every lookup: map it, unless the handle is to
    // read by call only.
    if (db->lock_fd >= 0 && map_count)
        db->lock_map = os_map_shared(db->lock_fd, COUNT_SIZE);
    errno = saved;
}

void share_close(DBM *db) {
    if (db->lock_fd >= 0)
        drop_lock_file(db);
}

int share_begin_write(DBM *db) {
    if (db->lock_fd < 0)
        return 0;
    uint32_t count;
    if (lock_and_catch_up(db, OS_LOCK_EXCLUSIVE, &count) < 0)
        return -1;
    // Odd from here on; an odd count left by a killed writer moves on too.
    uint32_t changing = count % 2 == 0 ? count + 1 : count + 2;
    if (write_count(db, changing) < 0) {
        release_lock(db);
        return -1;
    }
    db->seq_seen = changing;
    return 0;
}

void share_end_write(DBM *db) {
    if (db->lock_fd < 0)
        return;
    int saved = errno;
    // Should this write fail, the count stays odd: readers then wait for
    // the lock, find no writer and read on, and the next writer moves the
    // count on. Nothing the change wrote is lost by it.
    if (write_count(db, db->seq_seen + 1) == 0)
        db->seq_seen++;
    release_lock(db);
    errno = saved;
}

int share_read(DBM *db, int (*step)(DBM *db, void *context), void *context) {
    if (db->lock_fd < 0 || db->held)
        return step(db, context); // nothing changes while this handle holds
    for (int attempt = 0; attempt < OPTIMISTIC_TRIES; attempt++) {
        uint32_t before, after;
        if (read_count(db, &before) < 0)
            break;
        if (before % 2 != 0 && before != db->seq_stale) {
            os_yield(); // a writer is at work
            continue;
        }
        if (catch_up_with(db, before) < 0)
            return -1;
        int result = step(db, context);
        int saved = errno;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (read_count(db, &after) < 0)
            break;
        if (after == before) {
            errno = saved;
            return result;
        }
    }
    // Changes keep coming, or a writer was killed mid-change: wait for the
    // shared lock, under which no change runs.
    uint32_t count;
    if (lock_and_catch_up(db, OS_LOCK_SHARED, &count) < 0)
        return -1;
    // With no writer holding the lock, an odd count is a killed writer's:
    // later lookups need not wait for it again.
    if (count % 2 != 0)
        db->seq_stale = count;
    int result = step(db, context);
    release_lock(db);
    return result;
}

int dbm_hold(DBM *db) {
    if (db == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (db->lock_fd < 0 || db->held)
        return 0;
    uint32_t count;
    if (lock_and_catch_up(db, OS_LOCK_SHARED, &count) < 0)
        return -1;
    if (count % 2 != 0)
        db->seq_stale = count; // a killed writer's: no writer runs now
    db->held = 1;
    return 0;
}

void dbm_release(DBM *db) {
    if (db == nullptr) {
        errno = EINVAL;
        return;
    }
    if (db->lock_fd < 0 || !db->held)
        return;
    db->held = 0;
    release_lock(db);
}
