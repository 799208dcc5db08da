/*
 * dbm_internal.h --
 *
 *	Routines shared by the parts of the engine (open and lookup, store,
 *	scan) and visible to its tests; not part of the public interface.
 */
#ifndef MORVO_DBM_INTERNAL_H
#define MORVO_DBM_INTERNAL_H

#include <stdint.h>

#include "sdbm.h"

/* Largest trie depth a lookup walks to: masks reach 0x7FFFFFFF. */
constexpr int DIR_MAX_DEPTH = 31;

/* Directory bits held by one directory block. */
constexpr int64_t DIR_BLOCK_BITS = int64_t{DIR_BLOCK_SIZE} * 8;

/*
 * Reads page P into page_buf. Bytes not delivered (holes, the end of the
 * file) read as zero. Returns the number of bytes read, or -1 when the read
 * failed or the page is malformed; page_no is P on success, -1 on failure.
 */
int64_t read_page(DBM *db, int32_t p);

/* Writes page_buf as page page_no; on failure the page is dropped (-1). */
int write_page(DBM *db);

/* Writes PAGE as page P without touching the cache; 0 or -1. */
int write_page_at(DBM *db, const unsigned char *page, int32_t p);

/*
 * Walks the directory for HASH, sets cur_bit and hash_mask, and loads the
 * leaf's page into page_buf unless it is already there. 0 or -1.
 */
int load_page(DBM *db, uint32_t hash);

/* Bit D of the directory: 0 or 1, or -1 when its block cannot be read. */
int dir_test_bit(DBM *db, int64_t d);

/* Drops the directory blocks the handle keeps (dir_buf and dir_cache). */
void forget_dir_blocks(DBM *db);

/* Sets bit D and writes its block. 0 or -1 (the block is then dropped). */
int dir_set_bit(DBM *db, int64_t d);

/*
 * Puts into OUT block B of the directory as the files hold it (zeros past
 * their end); 0 or -1.
 */
int dir_block_from_files(DBM *db, int32_t b, unsigned char *out);

/*
 * After a commit wrote the files: other handles of this process learn of
 * it, and this one reads the files' sizes again.
 */
void note_files_changed(DBM *db);

/*
 * Catches up with writes another handle of this process made since this
 * one last looked (the lock file's change count tells of the writes of
 * every handle that has its lock file; one that works without it moves no
 * count). 0 or -1.
 */
int catch_up(DBM *db);

/* Rejects a null handle and keys that hold no bytes. */
bool key_ok(const DBM *db, datum key);

/*
 * Drops the cached page and block and reads the files' sizes again, after
 * another handle may have changed the files. 0 or -1.
 */
int refresh_from_files(DBM *db);

/*
 * Coordination with the handles of other processes (dbm_share.cpp).
 * share_open opens and prepares LOCK_NAME (creating it like the page file,
 * which must be open), or leaves the handle unprotected (lock_fd -1), and
 * maps its change count when MAP_COUNT is true; -1 (errno set, nothing to
 * undo) only when the page file's status cannot be read. share_close
 * undoes it.
 */
int share_open(DBM *db, const char *lock_name, bool map_count);
void share_close(DBM *db);

/*
 * Removes the empty journal the handle's durable commits kept for reuse,
 * when no transaction of any handle runs (none holds the change range)
 * and it is still empty: nothing is left beside the database once its
 * writers close. For dbm_close, before share_close.
 */
void share_remove_kept_journal(DBM *db);

/*
 * A checkpoint, for dbm_sync: under the change range, syncs N.pag and
 * N.dir, marks spent a journal whose commits are in place (now on the
 * disk: a replay after a power cut would undo what was written since),
 * and syncs the journal. 0 or -1 with errno set.
 */
int share_checkpoint(DBM *db);

/*
 * A store or delete runs between these two: share_begin_write takes the
 * exclusive lock, marks the change count as changing and brings the
 * handle up to date with the files; 0, or -1 with nothing changed (errno
 * EDEADLK where the lock could only be had by waiting for a holder that
 * may wait for this store, ESTALE in a child process after fork()).
 * share_end_write marks the change done and releases the lock.
 */
int share_begin_write(DBM *db);
void share_end_write(DBM *db);

/*
 * A transaction runs between share_begin_transaction, which takes the
 * exclusive lock (and completes an unfinished commit it finds), and
 * share_end_transaction. share_mark_commit makes the change count odd
 * before the commit writes anything and gives that count in *COUNT; when
 * CHANGED, share_end_transaction makes it even again, and otherwise
 * leaves it as it is: odd after a mark, for a commit whose journal is
 * still to be completed. 0, or -1 with errno set (EDEADLK, ESTALE as for
 * share_begin_write).
 */
int share_begin_transaction(DBM *db);
int share_mark_commit(DBM *db, uint32_t *count);
void share_end_transaction(DBM *db, bool changed);

/* False, with errno ESTALE, in a process other than DB's (after fork()). */
bool share_in_its_process(const DBM *db);

/*
 * Runs STEP (a lookup or a scan step, which changes nothing in the files)
 * so that it sees the files between changes: again when a change ran
 * meanwhile, and under the shared lock when changes keep coming. Returns
 * what STEP returned (-1 with errno ESTALE in a child process after
 * fork()); STEP must be safe to run again from the start.
 */
int share_read(DBM *db, int (*step)(DBM *db, void *context), void *context);

/*
 * Durable commits (dbm_sync.cpp). A durable commit builds on what the
 * files hold: base_may_be_unsynced is true when they may hold writes no
 * sync of this handle covered (its own stores outside a transaction, or
 * another handle's changes since COUNT_BEFORE moved on from the count its
 * last sync left), which sync_both_files then syncs before the journal
 * is written. note_synced records a sync that covered everything.
 */
bool base_may_be_unsynced(const DBM *db, uint32_t count_before);
int sync_both_files(DBM *db);
void note_synced(DBM *db);

#endif /* MORVO_DBM_INTERNAL_H */
