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

/* Sets bit D and writes its block. 0 or -1 (the block is then dropped). */
int dir_set_bit(DBM *db, int64_t d);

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
 * Runs STEP (a lookup or a scan step, which changes nothing in the files)
 * so that it sees the files between changes: again when a change ran
 * meanwhile, and under the shared lock when changes keep coming. Returns
 * what STEP returned (-1 with errno ESTALE in a child process after
 * fork()); STEP must be safe to run again from the start.
 */
int share_read(DBM *db, int (*step)(DBM *db, void *context), void *context);

#endif /* MORVO_DBM_INTERNAL_H */
