/*
 * dbm_share.cpp --
 *
 *	How handles in different processes share one database. The third file
 *	N.lock carries two things: its locks, and at byte 0 a 32-bit
 *	little-endian change count. A writer makes the count odd before its
 *	first write to N.dir or N.pag and even again after its last, both with
 *	pwrite, never through a mapping. A reader notes the count, looks up,
 *	and notes it again: equal and even means no change ran meanwhile and
 *	its copy of the page is whole; otherwise it looks up again, and when
 *	changes keep coming it waits for the changes to stop. A count other
 *	than the one a handle's caches were read under makes it drop them and
 *	read the files' sizes again.
 *
 *	The locks cover three byte ranges of N.lock (a lock may lie past the
 *	end of the file):
 *	  the change range, bytes [0, HOLD_OFFSET): exclusive while a change
 *	    runs or the file is made whole; shared by a lookup that waits for
 *	    the changes to stop, for one step;
 *	  the hold byte at HOLD_OFFSET: shared by every handle that holds the
 *	    database still (dbm_hold);
 *	  the presence byte at PRESENCE_OFFSET: shared by every handle for as
 *	    long as it is open (taken at open, waiting at most for one store).
 *	A store or delete first tries to make its presence exclusive, without
 *	waiting. When that succeeds no other handle is open, in any process,
 *	and none can open until the store ends and makes it shared again: no
 *	one reads, so the store writes neither the change count nor takes the
 *	other locks (two calls instead of four). Otherwise it takes the change
 *	range and the hold byte, exclusively and at once, so it waits for
 *	holders as it waits for other writers. A holder's own store turns its
 *	shared hold into an exclusive one without waiting, which fails when
 *	another handle holds too (the two would wait for each other for ever),
 *	and then waits for the change range alone, which no one keeps longer
 *	than one lookup. An open takes no lock unless it must make the file
 *	whole, and then only the change range: it never waits for a holder.
 *	And a store never waits for a hold of its own thread: it fails.
 *
 *	A writer killed mid-change leaves the count odd; the lock goes with
 *	its process. The next writer moves an odd count on by two, so that a
 *	reader that took the odd value for a finished one (it found no writer
 *	holding the lock) still notices the next change.
 *
 *	N.lock holds no data: it can be removed whenever no process has the
 *	database open. Where it cannot be opened, or the file system refuses
 *	locks, the handle works without it, unprotected (after a passing
 *	failure, EIO or EMFILE, the open fails instead): before each lookup,
 *	store and begin it looks for a whole commit in the journal, since no
 *	change count tells it of one, and completes it (a lookup only the
 *	handle's own, failing with EUCLEAN at another's). Since its commit
 *	shows in no count, an open with the lock file and every begin look for
 *	a whole commit in the journal whatever the count, and complete it.
 *	A handle that must give its lock file up later (a
 *	lock that cannot be released) does not go on unprotected: its next
 *	call opens the file again, or fails.
 *
 *	A child process made by fork() shares its parent's open files, and so
 *	their locks: a handle used on both sides would exclude nothing. A
 *	handle is therefore refused in any process but the one that opened it.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "dbm_internal.h"
#include "journal.h"
#include "os_io.h"

namespace {

constexpr int64_t COUNT_OFFSET = 0;
constexpr int COUNT_SIZE = 4;

// The hold byte, past the change range (which holds the count).
constexpr int64_t HOLD_OFFSET = 16;

// The presence byte: every handle with the lock file holds it shared for
// its whole life.
constexpr int64_t PRESENCE_OFFSET = 32;

// Changes that take the shared path without looking whether the handle
// is alone, after a look found other handles open.
constexpr int ALONE_SKIPS = 64;

// Lookups tried while changes run before waiting for the shared lock.
constexpr int OPTIMISTIC_TRIES = 64;

// The ranges of N.lock a lock is taken on: both is the change range and
// the hold byte.
enum class Range { change, hold, both, presence };

int lock_range(const DBM *db, os_lock_kind kind, Range range, os_lock_wait wait) {
    switch (range) {
    case Range::change:
        return os_lock(db->lock_fd, kind, 0, HOLD_OFFSET, wait);
    case Range::hold:
        return os_lock(db->lock_fd, kind, HOLD_OFFSET, 1, wait);
    case Range::presence:
        return os_lock(db->lock_fd, kind, PRESENCE_OFFSET, 1, wait);
    case Range::both:
        break;
    }
    return os_lock(db->lock_fd, kind, 0, HOLD_OFFSET + 1, wait);
}

// Forks this process came from: each child counts one more than its
// parent. A handle opened before a fork is then known as the parent's.
uint32_t forks_of_process = 0;

// The holds of this process, by thread and lock file, so that a store
// that would wait for a hold of its own thread fails instead. The count
// is read without the mutex: most processes hold nothing.
struct Hold {
    const DBM *db;
    bool transaction; // a transaction's exclusive lock, not a hold
    std::thread::id thread;
    dev_t device;
    ino_t inode;
};
std::mutex holds_mutex;
Hold *holds = nullptr;
int hold_count = 0;
int hold_capacity = 0;
std::atomic<int> holds_in_process{0};

void before_fork() {
    holds_mutex.lock(); // the child gets the list whole
}

void after_fork_in_parent() {
    holds_mutex.unlock();
}

// The child holds nothing: what its parent holds stays the parent's.
void after_fork_in_child() {
    hold_count = 0;
    holds_in_process.store(0, std::memory_order_relaxed);
    forks_of_process++;
    holds_mutex.unlock();
}

void watch_forks() {
    static const int watching = os_on_fork(before_fork, after_fork_in_parent, after_fork_in_child);
    (void)watching; // should it fail, children only go undetected
}

// Notes that DB now holds, or runs a transaction; 0, or -1 with errno set.
int note_hold(const DBM *db, bool transaction) {
    struct stat st;
    if (os_file_status(db->lock_fd, &st) < 0)
        return -1;
    std::lock_guard<std::mutex> guard(holds_mutex);
    if (hold_count == hold_capacity) {
        int capacity = hold_capacity == 0 ? 4 : 2 * hold_capacity;
        Hold *grown = static_cast<Hold *>(realloc(holds, sizeof(Hold) * static_cast<size_t>(capacity)));
        if (grown == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        holds = grown;
        hold_capacity = capacity;
    }
    holds[hold_count++] = {db, transaction, std::this_thread::get_id(), st.st_dev, st.st_ino};
    holds_in_process.store(hold_count, std::memory_order_release);
    return 0;
}

void forget_hold(const DBM *db, bool transaction) {
    std::lock_guard<std::mutex> guard(holds_mutex);
    for (int i = 0; i < hold_count; i++) {
        if (holds[i].db == db && holds[i].transaction == transaction) {
            holds[i] = holds[--hold_count];
            break;
        }
    }
    holds_in_process.store(hold_count, std::memory_order_release);
}

// True when another handle of this thread holds DB's lock file or runs a
// transaction on it (only transactions when ONLY_TRANSACTIONS): a store
// through DB, or a hold, would wait for this thread to let go, for ever.
bool held_by_this_thread(const DBM *db, bool only_transactions = false) {
    if (holds_in_process.load(std::memory_order_acquire) == 0)
        return false;
    struct stat st;
    int saved = errno;
    if (os_file_status(db->lock_fd, &st) < 0) {
        errno = saved;
        return false; // the lock request will fail the same way
    }
    std::lock_guard<std::mutex> guard(holds_mutex);
    std::thread::id self = std::this_thread::get_id();
    for (int i = 0; i < hold_count; i++)
        if (holds[i].thread == self && holds[i].device == st.st_dev && holds[i].inode == st.st_ino &&
            (holds[i].transaction || !only_transactions) && holds[i].db != db)
            return true;
    return false;
}

// False, with errno ESTALE, in a process other than the one that opened
// DB (a child made by fork()): there its descriptors share the parent's
// locks, and whatever it did would go unprotected.
bool used_by_its_process(const DBM *db) {
    if (db->forks_at_open == forks_of_process)
        return true;
    errno = ESTALE;
    return false;
}

uint32_t decode_count(const unsigned char *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void encode_count(unsigned char *bytes, uint32_t count) {
    for (int i = 0; i < COUNT_SIZE; i++)
        bytes[i] = static_cast<unsigned char>(count >> (8 * i));
}

// The change count: from the mapping (one load, no call) or with pread.
// A killed writer's odd count is forgotten as soon as another count is
// seen: counts wrap around, and one day the same odd value is a live
// writer's again. 0 or -1.
int see_count(DBM *db, uint32_t *count) {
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
    if (*count != db->seq_stale)
        db->seq_stale = 0; // odd counts only are stale: 0 is none
    if (*count != db->seq_pending)
        db->seq_pending = 0;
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
    if (db->held)
        forget_hold(db, false);
    db->held = 0;
    os_unmap(db->lock_map, COUNT_SIZE);
    os_close(db->lock_fd);
    db->lock_map = nullptr;
    db->lock_fd = -1;
    errno = saved;
}

// What lock_lost says.
enum LockLost { LOCK_KEPT = 0, LOCK_LOST = 1, LOCK_LOST_WHILE_HELD = 2 };

// Gives up the lock file in the middle of the handle's life, when a lock
// on it cannot be released: closing it releases every lock for certain (a
// lock left held would stop every other handle for as long as this one
// stays open). The handle does not go on unprotected: its next call opens
// the file again (regain_lock_file), or fails. A holder's hold is gone
// with it, so its calls fail until it releases.
void lose_lock_file(DBM *db) {
    bool was_held = db->held != 0;
    drop_lock_file(db);
    db->lock_lost = was_held ? LOCK_LOST_WHILE_HELD : LOCK_LOST;
}

// Ends a change, or a lookup's wait for the changes to stop; a handle that
// holds the database keeps its shared hold. Should the system refuse (it
// has no reason to), the lock file is given up (lose_lock_file).
void release_lock(DBM *db) {
    int saved = errno;
    bool released = db->held ? lock_range(db, OS_UNLOCK, Range::change, OS_LOCK_WAIT) == 0 &&
                                   lock_range(db, OS_LOCK_SHARED, Range::hold, OS_LOCK_WAIT) == 0
                             : lock_range(db, OS_UNLOCK, Range::both, OS_LOCK_WAIT) == 0;
    if (!released)
        lose_lock_file(db);
    errno = saved;
}

// Ends a change that found the handle alone: its presence is made shared
// again, so that opens go on. Should the system refuse, the lock file is
// given up (lose_lock_file).
void end_alone(DBM *db) {
    int saved = errno;
    db->alone = 0;
    if (lock_range(db, OS_LOCK_SHARED, Range::presence, OS_LOCK_WAIT) < 0)
        lose_lock_file(db);
    errno = saved;
}

// The change count a lock file made anew starts with: that of a whole
// commit in JOURNAL_NAME, so that the commit shows as unfinished to every
// handle from the moment the file appears, as it did before the lock file
// was removed; 0 otherwise. 0, or -1 with errno set when the journal
// cannot be read: then no one can tell whether a commit waits.
int count_of_committed_journal(const char *journal_name, uint32_t *count) {
    *count = 0;
    int fd = os_open(journal_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
    if (fd < 0 && errno == ELOOP)
        errno = EPERM; // a link is no journal, and none is read through it
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat st;
    JournalSummary summary;
    int result = os_file_status(fd, &st);
    if (result == 0 && S_ISREG(st.st_mode)) {
        result = journal_look(fd, &summary);
        if (result == 0 && summary.committed && summary.count % 2 != 0)
            *count = summary.count;
    }
    int saved = errno;
    os_close(fd);
    errno = saved;
    return result;
}

// Makes the missing lock file LOCK_NAME with the permission bits of the
// page file PAG (and always readable and writable by its owner), PAG's
// owner and, where it may, its group, and its change count COUNT. It is
// made whole under a temporary name and then given its own, so that no
// open finds it with a narrower mode or without its count, even when its
// maker dies on the way. A process that cannot give it PAG's owner makes none: a lock
// file of the wrong owner, with PAG's bits, would keep the database's
// owner from writing it, and the owner's next open makes it as it should
// be. 0 when it was made, or another handle made it meanwhile; -1 with
// errno set.
int make_lock_file(const char *lock_name, const struct stat &pag, uint32_t count) {
    size_t length = strlen(lock_name);
    char *temporary = static_cast<char *>(malloc(length + 8));
    if (temporary == nullptr)
        return -1;
    memcpy(temporary, lock_name, length);
    memcpy(temporary + length, ".XXXXXX", 8);
    int fd = os_make_temporary(temporary);
    if (fd < 0) {
        free(temporary);
        return -1;
    }
    // Where the owner cannot be given (not root), the group may.
    if (os_set_owner(fd, pag.st_uid, pag.st_gid) < 0)
        os_set_owner(fd, static_cast<uid_t>(-1), pag.st_gid);
    unsigned char first_count[COUNT_SIZE];
    encode_count(first_count, count);
    struct stat made;
    bool ready = os_file_status(fd, &made) == 0;
    if (ready && made.st_uid != pag.st_uid) {
        errno = EPERM;
        ready = false;
    }
    ready = ready && os_set_mode(fd, (pag.st_mode & 0666) | 0600) == 0 &&
            os_write_at(fd, first_count, COUNT_SIZE, 0) == 0;
    int result = ready ? os_link(temporary, lock_name) : -1;
    if (result < 0 && errno == EEXIST)
        result = 0;
    int saved = errno;
    os_close(fd);
    os_unlink(temporary);
    free(temporary);
    errno = saved;
    return result;
}

// FD, the lock file just opened without following a symbolic link (or -1
// from that open), when it is a regular file of the page file's owner:
// the count is written into it, and the folder may belong to someone the
// opener (root, often) must not write for, who could have put a link or
// another user's file there. Else -1 with *REFUSED set and errno EPERM
// (the open then fails), or -1 as the open left it, or for a folder
// (the handle then works without a lock file, as where none can be
// opened).
int lock_file_checked(const DBM *db, int fd, bool *refused) {
    if (fd < 0) {
        if (errno == ELOOP) {
            *refused = true;
            errno = EPERM;
        }
        return -1;
    }
    struct stat st, pag;
    if (os_file_status(fd, &st) < 0 || os_file_status(db->pag_fd, &pag) < 0) {
        *refused = true;
    } else if (S_ISDIR(st.st_mode)) {
        errno = EISDIR; // nothing is written through a folder: no lock file
    } else if (!S_ISREG(st.st_mode) || st.st_uid != pag.st_uid) {
        *refused = true;
        errno = EPERM;
    } else {
        return fd;
    }
    int saved = errno;
    os_close(fd);
    errno = saved;
    return -1;
}

// Opens LOCK_NAME for reading and writing (*WRITABLE true) or, for a
// read-only handle that cannot write it, for reading, making it first when
// it is missing (make_lock_file): a lock file that the database's other
// users cannot write leaves their handles unprotected, and the mode given
// to dbm_open may be 0 for a database that exists. The descriptor, or -1;
// *PAG_FAILED is set when the page file's status could not be read (errno
// as fstat left it), or the journal could not be read (as the read left
// it), or the lock file is refused (lock_file_checked): the open then
// fails.
int open_lock_file(const DBM *db, const char *lock_name, bool *writable, bool *pag_failed) {
    *writable = true;
    *pag_failed = false;
    for (int attempt = 0;; attempt++) {
        int fd = os_open(lock_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0);
        if (fd >= 0 || errno == ELOOP)
            return lock_file_checked(db, fd, pag_failed);
        // Made, then removed before it could be opened, more than twice:
        // give up rather than go round for ever.
        if (errno != ENOENT || attempt == 3)
            break;
        struct stat pag;
        if (os_file_status(db->pag_fd, &pag) < 0) {
            *pag_failed = true;
            return -1;
        }
        uint32_t count;
        if (count_of_committed_journal(db->journal_name, &count) < 0) {
            *pag_failed = true;
            return -1;
        }
        if (make_lock_file(lock_name, pag, count) < 0)
            break;
    }
    if (!db->read_only)
        return -1;
    *writable = false;
    return lock_file_checked(db, os_open(lock_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0), pag_failed);
}

// Reads the count. A lock file shorter than the count has lost it: it is
// made whole as a missing one is made, with the count of a whole commit in
// the journal (0 when there is none), so that the commit is completed
// rather than taken for done and its journal cut by the next transaction.
// That is done under the change range, so that two handles opening at once
// cannot write over a count a writer has moved on; no holder is waited
// for. A lock file opened for reading only must be whole. 0, or -1 when
// it cannot be locked (the file system refuses locks), the journal cannot
// be read, or the file cannot be made whole.
int prepare_lock_file(DBM *db, bool writable) {
    int64_t size = os_file_size(db->lock_fd);
    if (size < 0)
        return -1;
    if (size >= COUNT_SIZE)
        return os_lock_probe(db->lock_fd) < 0 ? -1 : see_count(db, &db->seq_seen);
    if (!writable) {
        errno = EACCES; // a reader that may not write it cannot make it whole
        return -1;
    }
    if (lock_range(db, OS_LOCK_EXCLUSIVE, Range::change, OS_LOCK_WAIT) < 0)
        return -1;
    int result = 0;
    size = os_file_size(db->lock_fd);
    if (size < 0) {
        result = -1;
    } else if (size < COUNT_SIZE) {
        uint32_t count;
        unsigned char bytes[COUNT_SIZE];
        result = count_of_committed_journal(db->journal_name, &count);
        encode_count(bytes, count);
        if (result == 0)
            result = os_write_at(db->lock_fd, bytes, COUNT_SIZE, COUNT_OFFSET);
    }
    if (result == 0)
        result = see_count(db, &db->seq_seen);
    if (lock_range(db, OS_UNLOCK, Range::change, OS_LOCK_WAIT) < 0)
        result = -1; // the caller closes the file, which releases the lock
    return result;
}

// Takes the lock of KIND on RANGE, reads the count into *COUNT and brings
// the caches up to date with it. 0, or -1 with the lock released.
int lock_and_catch_up(DBM *db, os_lock_kind kind, Range range, uint32_t *count) {
    if (lock_range(db, kind, range, OS_LOCK_WAIT) < 0)
        return -1;
    if (see_count(db, count) < 0 || catch_up_with(db, *count) < 0) {
        release_lock(db);
        return -1;
    }
    return 0;
}

// Takes the locks of a store or delete: both ranges, or for a holder its
// hold made exclusive (at once or not at all) and the change range.
// 0, or -1 with errno set and no lock but a holder's shared hold kept.
int lock_for_change(DBM *db) {
    if (!db->held) {
        if (held_by_this_thread(db)) {
            errno = EDEADLK;
            return -1;
        }
        return lock_range(db, OS_LOCK_EXCLUSIVE, Range::both, OS_LOCK_WAIT);
    }
    if (lock_range(db, OS_LOCK_EXCLUSIVE, Range::hold, OS_LOCK_NO_WAIT) < 0) {
        if (errno == EAGAIN)
            errno = EDEADLK; // another handle holds the database too
        return -1;
    }
    if (lock_range(db, OS_LOCK_EXCLUSIVE, Range::change, OS_LOCK_WAIT) < 0) {
        release_lock(db);
        return -1;
    }
    return 0;
}

// What finish_commit found.
enum class Journal { none, completed, pending };

// Looks for the journal of a commit that did not finish: one whose commit
// record is whole, whatever count it names. A protected commit leaves one
// only under its odd count, which stays odd until the journal is gone; a
// handle without the lock file names none (its journal says 1), and one
// whose completion failed half-way leaves the count it had moved on to:
// the journal alone tells. With COMPLETE, a handle that can write writes
// its blocks into the files and removes it, under the odd count COUNT
// (0 without a lock file), which it then makes even; a read-only handle
// fails with EUCLEAN. Journal::none when there is no such journal (a
// journal cut short before its commit record is left alone: its
// transaction may still be running). -1 with errno set on failure.
int finish_commit(DBM *db, uint32_t count, bool complete, Journal *found) {
    *found = Journal::none;
    // Without waiting for a writer, should a FIFO stand in its place; only
    // a regular file is a journal.
    int fd = os_open(db->journal_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
    if (fd < 0 && errno == ELOOP)
        errno = EPERM; // a link is no journal, and none is read through it
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    // A journal that cannot be looked at may hold a commit: that fails
    // the call, as a failed read of it does.
    struct stat st;
    int status = os_file_status(fd, &st);
    if (status < 0 || !S_ISREG(st.st_mode)) {
        int saved = errno;
        os_close(fd);
        errno = saved;
        return status;
    }
    JournalSummary summary;
    int result = journal_look(fd, &summary);
    if (result == 0 && summary.committed) {
        *found = Journal::pending;
        if (complete && db->read_only) {
            db->seq_pending = count;
            errno = EUCLEAN;
            result = -1;
        } else if (complete) {
            // Readers that meet the completion wait, as for any change: the
            // count is odd while the blocks are written, and even after.
            // The blocks reach the disk before the journal goes, whatever
            // the handle's mode: the commit may have been a durable one,
            // or be found again after a power cut.
            // Its removal reaches the disk too: a power cut that kept the
            // journal would have the next boot complete it again, over
            // what was written since.
            result = journal_apply(fd, summary, db->pag_fd, db->dir_fd);
            if (result == 0)
                result = sync_both_files(db);
            if (result == 0 && os_unlink(db->journal_name) < 0 && errno != ENOENT)
                result = -1;
            if (result == 0 && os_sync_folder_of(db->journal_name) < 0)
                result = -1;
            if (result == 0) {
                *found = Journal::completed;
                note_files_changed(db);
                if (db->lock_fd >= 0 && write_count(db, count + 1) == 0)
                    db->seq_seen = count + 1;
            }
        }
    }
    int saved = errno;
    os_close(fd);
    errno = saved;
    return result;
}

// Completes, under the change range locked exclusively, the unfinished
// commit whose odd count the lock file shows, if it is one and still
// there; the count is then made even. Called without any lock of this
// handle on the change range. 0, or -1 with errno set.
int complete_commit_now(DBM *db) {
    if (lock_range(db, OS_LOCK_EXCLUSIVE, Range::change, OS_LOCK_WAIT) < 0)
        return -1;
    uint32_t count;
    Journal found = Journal::none;
    int result = see_count(db, &count);
    if (result == 0 && count % 2 != 0)
        result = finish_commit(db, count, true, &found);
    release_lock(db);
    return result;
}

// Under the exclusive lock, with the count COUNT just seen: completes an
// unfinished commit that left it odd. *COUNT is then the new count. 0 or -1.
int settle_before_change(DBM *db, uint32_t *count) {
    if (*count % 2 == 0)
        return 0;
    Journal found;
    if (finish_commit(db, *count, true, &found) < 0)
        return -1;
    if (found == Journal::completed)
        *count = db->seq_seen; // made even, the files read again
    return 0;
}

// Under the exclusive change range, with the count *COUNT just seen:
// completes a whole commit in the journal, which a handle without the
// lock file leaves under an even count, as a change of its own (the count
// odd while its blocks are written, even after), rather than let the
// files be read half written and the journal be cut by the next
// transaction. *COUNT is then the new count. 0 or -1.
int settle_uncounted_commit(DBM *db, uint32_t *count) {
    if (*count % 2 != 0)
        return settle_before_change(db, count);
    // A journal that cannot be read may hold such a commit: the change
    // fails rather than go on and have its own journal cut it.
    Journal found;
    if (finish_commit(db, *count, false, &found) < 0)
        return -1;
    if (found == Journal::none)
        return 0;
    if (db->read_only) {
        errno = EUCLEAN;
        return -1;
    }
    if (write_count(db, *count + 1) < 0)
        return -1;
    db->seq_seen = *count = *count + 1;
    return settle_before_change(db, count);
}

// At the open of a handle with its lock file, whose count was even: a
// whole commit a handle without the lock file left in the journal is
// completed under the change range; a read-only handle fails with
// EUCLEAN. The journal found is looked at again under the lock: it may
// be that of a commit running meanwhile, which is waited for, and whose
// odd count, should its writer be killed, the lookups meet. 0 or -1.
int settle_uncounted_commit_now(DBM *db) {
    Journal found;
    if (finish_commit(db, 0, false, &found) < 0)
        return -1;
    if (found == Journal::none)
        return 0;
    os_lock_kind kind = db->read_only ? OS_LOCK_SHARED : OS_LOCK_EXCLUSIVE;
    if (lock_range(db, kind, Range::change, OS_LOCK_WAIT) < 0)
        return -1;
    uint32_t count;
    int result = see_count(db, &count);
    if (result == 0 && !db->read_only) {
        result = settle_uncounted_commit(db, &count);
    } else if (result == 0 && count % 2 == 0) {
        result = finish_commit(db, count, false, &found);
        if (result == 0 && found == Journal::pending) {
            errno = EUCLEAN; // only a writer can complete it
            result = -1;
        }
    }
    release_lock(db);
    return result;
}

// N.lock's name, from N.journal's: malloc'd, or null with errno ENOMEM.
char *lock_name_of(const DBM *db) {
    size_t length = strlen(db->journal_name) - strlen(".journal");
    char *name = static_cast<char *>(malloc(length + sizeof ".lock"));
    if (name == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(name, db->journal_name, length);
    memcpy(name + length, ".lock", sizeof ".lock");
    return name;
}

// Opens the lock file a handle gave up (lose_lock_file) again, as the
// open did: present, its count read, and the caches read again, since
// changes went unseen meanwhile. 0, or -1 with errno set (ENOLCK while a
// lost hold is not released, otherwise what the open met), the handle
// still without it.
int regain_lock_file(DBM *db) {
    if (db->lock_lost == LOCK_LOST_WHILE_HELD) {
        errno = ENOLCK;
        return -1;
    }
    char *lock_name = lock_name_of(db);
    if (lock_name == nullptr)
        return -1;
    bool writable, failed;
    db->lock_fd = open_lock_file(db, lock_name, &writable, &failed);
    int saved = errno;
    free(lock_name);
    errno = saved;
    if (db->lock_fd < 0)
        return -1;
    db->alone = 0;
    db->alone_skips = 0;
    db->seq_stale = 0;
    db->seq_pending = 0;
    if (lock_range(db, OS_LOCK_SHARED, Range::presence, OS_LOCK_WAIT) < 0 ||
        prepare_lock_file(db, writable) < 0 || refresh_from_files(db) < 0) {
        drop_lock_file(db);
        return -1;
    }
    if (db->lock_mapped)
        db->lock_map = os_map_shared(db->lock_fd, COUNT_SIZE);
    db->lock_lost = LOCK_KEPT;
    return 0;
}

// Before a lookup (READING), store or begin of a handle without its lock
// file: one that gave it up opens it again; one that never had it looks
// for a whole commit in the journal, since no count tells it of one. A
// store or begin completes it; a lookup only when this handle's own
// commit left it, and fails with EUCLEAN otherwise, as a read-only
// handle does: should a protected handle be committing meanwhile, the
// blocks written here might land after newer ones it wrote. 0, or -1
// with errno set.
int settle_without_lock_file(DBM *db, bool reading) {
    if (db->lock_lost != LOCK_KEPT)
        return regain_lock_file(db);
    bool complete = !db->read_only && (!reading || db->journal_left);
    Journal found;
    if (finish_commit(db, 0, complete, &found) < 0)
        return -1;
    if (found == Journal::pending) {
        errno = EUCLEAN;
        return -1;
    }
    db->journal_left = 0; // completed, or gone
    return 0;
}

} // namespace

// True when ERROR, met opening N.lock or taking a lock on it at the open,
// says the handle cannot have it, as opposed to a passing failure: the
// file may not be opened or made here (permissions, a read-only file
// system, a folder in its place, a name too long for it, no space left
// to make it), or the file
// system refuses locks. Then
// the handle works without it; after a passing failure (EIO, EMFILE,
// ENOMEM) the open fails instead, since the handle would otherwise go on
// unprotected for its whole life among handles that take turns, its
// stores landing in the middle of theirs.
bool cannot_have_lock_file(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case ENOENT:
    case EISDIR:
    case ENOLCK:
    case EOPNOTSUPP:
    case ENOSYS:
    case EINVAL:
    case ENAMETOOLONG: // a name that fits but leaves no room for NAME.lock.XXXXXX
        return true;
    default:
        return false;
    }
}

int share_open(DBM *db, const char *lock_name, bool map_count) {
    int saved = errno;
    watch_forks();
    db->forks_at_open = forks_of_process;
    db->lock_map = nullptr;
    db->seq_seen = 0;
    db->seq_stale = 0;
    db->held = 0;
    db->lock_lost = LOCK_KEPT;
    db->lock_mapped = map_count;
    db->journal_left = 0;
    // A writer needs the file writable: its lock is the exclusive one, and
    // it moves the count on. A reader can do with reading it (a folder or
    // lock file it may not write).
    db->alone = 0;
    db->alone_skips = 0;
    bool writable, pag_failed;
    db->lock_fd = open_lock_file(db, lock_name, &writable, &pag_failed);
    if (pag_failed || (db->lock_fd < 0 && !cannot_have_lock_file(errno)))
        return -1;
    // Present before anything is read: a store that found itself alone
    // ends before this handle reads the count or the files' sizes.
    if (db->lock_fd >= 0 && (lock_range(db, OS_LOCK_SHARED, Range::presence, OS_LOCK_WAIT) < 0 ||
                             prepare_lock_file(db, writable) < 0)) {
        int error = errno;
        drop_lock_file(db);
        if (!cannot_have_lock_file(error)) {
            errno = error;
            return -1;
        }
    }
    // An unfinished commit is completed before anything is read. Its odd
    // count shows it (a lock file made anew takes it from the journal);
    // without a lock file, the journal alone does.
    Journal found = Journal::none;
    int settled = 0;
    if (db->lock_fd < 0) {
        settled = finish_commit(db, 0, !db->read_only, &found);
        if (settled == 0 && found == Journal::pending) {
            errno = EUCLEAN; // a read-only handle cannot complete it
            settled = -1;
        }
    } else if (db->seq_seen % 2 != 0) {
        settled = db->read_only ? 0 : complete_commit_now(db);
    } else {
        settled = settle_uncounted_commit_now(db);
    }
    if (settled < 0) {
        share_close(db);
        return -1;
    }
    // The count is read at every lookup: map it, unless the handle is to
    // read by call only.
    if (db->lock_fd >= 0 && map_count)
        db->lock_map = os_map_shared(db->lock_fd, COUNT_SIZE);
    errno = saved;
    return 0;
}

namespace {

// The checkpoint itself, the change range held (or no lock file): syncs
// N.pag and N.dir, marks spent a journal whose commits are in place (now
// on the disk: a replay after a power cut would undo what was written
// since), and syncs the journal. 0 or -1 with errno set.
int checkpoint_files_and_journal(DBM *db) {
    int result = sync_both_files(db);
    int fd = result == 0 ? os_open(db->journal_name, (db->read_only ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOFOLLOW, 0) : -1;
    if (result == 0 && fd < 0 && errno != ENOENT && errno != ELOOP)
        result = -1;
    struct stat st;
    JournalSummary summary;
    if (fd >= 0 && os_file_status(fd, &st) < 0)
        result = -1;
    else if (fd >= 0 && S_ISREG(st.st_mode)) {
        // Commits in place, now synced, are spent; the journal is synced
        // whatever it holds: one spent or cut must stay so. Commits this
        // process takes for another boot's (it may know no boot id while
        // their writer does) are written in place again first, as an open
        // after a reboot would, and synced.
        result = journal_look(fd, &summary);
        if (result == 0 && summary.in_place && summary.committed && !db->read_only &&
            (journal_apply(fd, summary, db->pag_fd, db->dir_fd) < 0 || sync_both_files(db) < 0)) {
            result = -1;
        } else if (result == 0 && summary.in_place && summary.committed && !db->read_only) {
            note_files_changed(db);
        }
        if (result == 0 && summary.in_place && !db->read_only)
            result = journal_spend(fd);
        if (result == 0)
            result = os_sync_data(fd);
    }
    int saved = errno;
    if (fd >= 0)
        os_close(fd);
    if (result == 0)
        db->kept_commits_end = 0;
    errno = saved;
    return result;
}

// Whether N.journal holds durable commits marked in place (their writes
// in place unsynced; in this boot, or in one this process takes for
// another when it knows no boot id): 1 or 0, or -1 with errno set when it
// cannot be looked at (the write then fails, as it does when it cannot
// look for a commit to complete: it might write under such commits).
int holds_commits_in_place(const DBM *db) {
    int fd = os_open(db->journal_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP ? 0 : -1; // none, or none of ours (a link)
    struct stat st;
    JournalSummary summary;
    int result = os_file_status(fd, &st);
    if (result == 0 && S_ISREG(st.st_mode))
        result = journal_look(fd, &summary) < 0 ? -1 : summary.in_place ? 1 : 0;
    int saved = errno;
    os_close(fd);
    errno = saved;
    return result;
}

// Before a write in place outside a transaction, under the change range
// with the count COUNT (or without a lock file): durable commits kept in
// place in the journal would, replayed in a later boot (after a power
// cut, or any reboot), write their old images over what this write
// changes, an old directory block over its splits, and lose pairs
// synced long before. They are checkpointed first. Looked for only when
// the count moved since the last look (every commit moves it), or at
// every write without a lock file. 0, or -1 with errno set.
int checkpoint_before_write(DBM *db, uint32_t count) {
    if (db->lock_fd >= 0 && db->looked_for_kept && count == db->seq_looked && db->kept_commits_end == 0)
        return 0;
    int saved = errno;
    int in_place = db->kept_commits_end > 0 ? 1 : holds_commits_in_place(db);
    if (in_place < 0 || (in_place > 0 && checkpoint_files_and_journal(db) < 0))
        return -1;
    errno = saved;
    db->looked_for_kept = 1;
    db->seq_looked = count;
    return 0;
}

} // namespace

void share_remove_kept_journal(DBM *db) {
    int saved = errno;
    bool ours = db->journal_kept >= 0 && db->lock_fd >= 0 && used_by_its_process(db);
    errno = saved;
    if (!ours)
        return;
    // A transaction holds the change range from its begin to its end, so
    // the journal is then none that a commit is writing; and the name must
    // still be the file this handle kept, empty.
    // Commits of this handle kept in place unsynced are checkpointed
    // first, when no change came since its last: the journal is then the
    // one it wrote (another writer's could have taken the same file).
    if (lock_range(db, OS_LOCK_EXCLUSIVE, Range::change, OS_LOCK_NO_WAIT) == 0) {
        int fd = os_open(db->journal_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
        struct stat st;
        JournalSummary summary;
        uint32_t count;
        if (fd >= 0 && os_file_status(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            os_same_file(fd, db->journal_kept) && journal_look(fd, &summary) == 0 &&
            (summary.spent || summary.size == 0 ||
             (summary.in_place && !summary.committed && db->kept_commits_end > 0 && see_count(db, &count) == 0 &&
              count == db->seq_synced && checkpoint_files_and_journal(db) == 0)))
            os_unlink(db->journal_name);
        if (fd >= 0)
            os_close(fd);
        release_lock(db);
    }
    errno = saved;
}

int share_checkpoint(DBM *db) {
    // A transaction of this handle holds the change range already, and a
    // handle without the lock file keeps no commits in place.
    // A read-only handle spends nothing, and takes no lock for it.
    bool lock = db->lock_fd >= 0 && db->txn == nullptr && !db->read_only;
    if (lock && lock_range(db, OS_LOCK_EXCLUSIVE, Range::change, OS_LOCK_WAIT) < 0)
        return -1;
    int result = checkpoint_files_and_journal(db);
    int saved = errno;
    if (lock)
        release_lock(db);
    errno = saved;
    return result;
}

void share_close(DBM *db) {
    if (db->lock_fd >= 0)
        drop_lock_file(db);
}

int share_begin_write(DBM *db) {
    if (!used_by_its_process(db))
        return -1;
    if (db->txn != nullptr)
        return 0; // a transaction holds the lock already
    if (db->lock_fd < 0 && (settle_without_lock_file(db, false) < 0 || checkpoint_before_write(db, 0) < 0))
        return -1;
    if (db->lock_fd < 0)
        return 0;
    uint32_t count;
    // While other handles are open, looking costs a call each time and
    // finds them: look again only every ALONE_SKIPS changes.
    if (db->alone_skips > 0) {
        db->alone_skips--;
    } else if (lock_range(db, OS_LOCK_EXCLUSIVE, Range::presence, OS_LOCK_NO_WAIT) == 0) {
        // No other handle is open: nobody to tell of the change. An
        // unfinished commit a handle since closed left is completed all
        // the same, and what handles since closed wrote is caught up with.
        db->alone = 1;
        if (see_count(db, &count) < 0 || catch_up_with(db, count) < 0 ||
            settle_before_change(db, &count) < 0 || checkpoint_before_write(db, count) < 0) {
            end_alone(db);
            return -1;
        }
        return 0;
    } else {
        db->alone_skips = ALONE_SKIPS;
    }
    if (lock_for_change(db) < 0)
        return -1;
    if (see_count(db, &count) < 0 || catch_up_with(db, count) < 0 ||
        settle_before_change(db, &count) < 0 || checkpoint_before_write(db, count) < 0) {
        release_lock(db);
        return -1;
    }
    // Odd from here on; an odd count left by a killed writer moves on too.
    uint32_t changing = count % 2 == 0 ? count + 1 : count + 2;
    if (write_count(db, changing) < 0) {
        release_lock(db);
        return -1;
    }
    db->seq_seen = changing;
    db->seq_looked = changing; // this write keeps no commit in place
    return 0;
}

void share_end_write(DBM *db) {
    if (db->lock_fd < 0 || db->txn != nullptr)
        return;
    if (db->alone) {
        end_alone(db);
        return;
    }
    int saved = errno;
    // Should this write fail, the count stays odd: readers then wait for
    // the lock, find no writer and read on, and the next writer moves the
    // count on. Nothing the change wrote is lost by it.
    bool looked = db->seq_looked == db->seq_seen;
    if (write_count(db, db->seq_seen + 1) == 0) {
        db->seq_seen++;
        if (looked)
            db->seq_looked = db->seq_seen;
    }
    release_lock(db);
    errno = saved;
}

int share_read(DBM *db, int (*step)(DBM *db, void *context), void *context) {
    if (!used_by_its_process(db))
        return -1;
    if (db->txn == nullptr && db->lock_fd < 0 && settle_without_lock_file(db, true) < 0)
        return -1;
    if (db->lock_fd < 0 || db->held || db->txn != nullptr)
        return step(db, context); // nothing changes while this handle holds
    for (int attempt = 0; attempt < OPTIMISTIC_TRIES; attempt++) {
        uint32_t before, after;
        if (see_count(db, &before) < 0)
            break;
        // An unfinished commit only a writer can complete was met under
        // this count: look at its journal again, under the lock. A writer
        // may have completed it and failed to move the count on.
        if (db->seq_pending != 0 && before == db->seq_pending)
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
        if (see_count(db, &after) < 0)
            break;
        if (after == before) {
            errno = saved;
            return result;
        }
    }
    // Changes keep coming, or a writer was killed mid-change: wait for the
    // change range, which no change holds while this lookup has it shared.
    uint32_t count;
    if (lock_and_catch_up(db, OS_LOCK_SHARED, Range::change, &count) < 0)
        return -1;
    // With no writer holding the lock, an odd count is a killed writer's.
    // When that writer was committing, its journal completes the commit
    // before anything is read; otherwise later lookups need not wait for
    // it again.
    if (count % 2 != 0) {
        Journal found;
        if (finish_commit(db, count, false, &found) < 0) {
            release_lock(db);
            return -1;
        }
        if (found == Journal::pending) {
            release_lock(db);
            if (db->read_only) {
                db->seq_pending = count;
                errno = EUCLEAN;
                return -1;
            }
            if (complete_commit_now(db) < 0)
                return -1;
            return share_read(db, step, context);
        }
        db->seq_stale = count;
        db->seq_pending = 0; // its journal is gone: completed
    }
    int result = step(db, context);
    release_lock(db);
    return result;
}

int dbm_hold(DBM *db) {
    if (db == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!used_by_its_process(db))
        return -1;
    if (db->lock_lost != LOCK_KEPT && db->txn == nullptr && regain_lock_file(db) < 0)
        return -1;
    if (db->lock_fd < 0 || db->held)
        return 0;
    if (held_by_this_thread(db, true)) {
        errno = EDEADLK; // a transaction of this thread would never let go
        return -1;
    }
    int saved = errno; // an interrupted lock that was taken again is no failure
    if (db->txn != nullptr) {
        // The transaction's exclusive lock holds the database already,
        // and goes on holding it, shared, after the transaction.
        if (note_hold(db, false) < 0)
            return -1;
        db->held = 1;
        errno = saved;
        return 0;
    }
    uint32_t count;
    for (int attempt = 0;; attempt++) {
        if (lock_and_catch_up(db, OS_LOCK_SHARED, Range::hold, &count) < 0)
            return -1;
        if (count % 2 == 0)
            break;
        // With the hold taken no writer runs, so an odd count is a killed
        // writer's. A hold keeps writers out, also the one that would
        // complete an unfinished commit: that is completed first.
        Journal found;
        if (finish_commit(db, count, false, &found) < 0) {
            release_lock(db);
            return -1;
        }
        if (found == Journal::none) {
            db->seq_stale = count;
            break;
        }
        release_lock(db);
        if (db->read_only) {
            db->seq_pending = count;
            errno = EUCLEAN;
            return -1;
        }
        if (attempt == 3) {
            errno = EAGAIN; // commits keep failing under the hold
            return -1;
        }
        if (complete_commit_now(db) < 0 || (db->lock_lost != LOCK_KEPT && regain_lock_file(db) < 0))
            return -1;
    }
    if (note_hold(db, false) < 0) {
        release_lock(db);
        return -1;
    }
    db->held = 1;
    errno = saved;
    return 0;
}

void dbm_release(DBM *db) {
    if (db == nullptr) {
        errno = EINVAL;
        return;
    }
    if (!used_by_its_process(db))
        return; // the hold is the parent's to let go
    if (db->lock_lost == LOCK_LOST_WHILE_HELD) {
        db->lock_lost = LOCK_LOST; // the next call opens the lock file again
        return;
    }
    if (db->lock_fd < 0 || !db->held)
        return;
    forget_hold(db, false);
    db->held = 0;
    if (db->txn == nullptr)
        release_lock(db); // a transaction keeps its lock to its end

}

bool share_in_its_process(const DBM *db) { return used_by_its_process(db); }

int share_begin_transaction(DBM *db) {
    if (!used_by_its_process(db))
        return -1;
    // Without a lock file no count tells of a commit left in the journal,
    // which this transaction's journal would cut to nothing.
    if (db->lock_fd < 0 && settle_without_lock_file(db, false) < 0)
        return -1;
    if (db->lock_fd < 0)
        return 0;
    uint32_t count;
    if (lock_for_change(db) < 0)
        return -1;
    // A commit in the journal is looked for whatever the count: one a
    // handle without the lock file left shows in no count, and the
    // journal this transaction makes would cut it to nothing.
    if (see_count(db, &count) < 0 || catch_up_with(db, count) < 0 ||
        settle_uncounted_commit(db, &count) < 0) {
        release_lock(db);
        return -1;
    }
    // An odd count a killed writer left is made even: a lookup through
    // another handle of this thread would otherwise wait for the lock this
    // transaction keeps.
    if (count % 2 != 0) {
        if (write_count(db, count + 1) < 0) {
            release_lock(db);
            return -1;
        }
        db->seq_seen = count + 1;
    }
    if (note_hold(db, true) < 0) {
        release_lock(db);
        return -1;
    }
    return 0;
}

int share_mark_commit(DBM *db, uint32_t *count) {
    *count = 0;
    if (db->lock_fd < 0) {
        *count = 1; // any odd count: the journal names it, nothing reads it
        return 0;
    }
    uint32_t changing = db->seq_seen % 2 == 0 ? db->seq_seen + 1 : db->seq_seen + 2;
    if (write_count(db, changing) < 0)
        return -1;
    db->seq_seen = changing;
    *count = changing;
    return 0;
}

void share_end_transaction(DBM *db, bool changed) {
    if (db->lock_fd < 0)
        return;
    int saved = errno;
    forget_hold(db, true);
    if (changed && db->seq_seen % 2 != 0 && write_count(db, db->seq_seen + 1) == 0)
        db->seq_seen++;
    release_lock(db);
    errno = saved;
}
