/*
 * dbm_store.cpp --
 *
 *	dbm_store: insert or replace one pair, splitting the key's page by the
 *	next hash bit until the pair fits or SPLTMAX splits have been made.
 *
 *	Crash safety rests on the order of writes in a split: the new page
 *	first, then the directory bit that makes it reachable, and only then
 *	the old page without the pairs that moved. A failure at any point
 *	leaves every pair that was on disk reachable or, at worst, a stale
 *	second copy that only a key scan sees.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "dbm_internal.h"
#include "hash.h"
#include "os_io.h"
#include "pair.h"

namespace {

// What a replace has taken out of page_buf before splitting. Pages on the
// key's side of a split are written with the old pair put back, so that a
// replace that fails half-way leaves the old value in the files. On
// success each of those pages is written again without it, so the files
// end up exactly as if the old pair had simply been removed first.
struct OldPair {
    bool present;
    datum key;
    datum value;
};

// Writes PAGE as page P, with the old pair of a replace appended when there
// is one. The page is a subset of a page that held the old pair, so the
// pair fits again.
int write_key_side(DBM *db, const unsigned char *page, int32_t p, const OldPair &old) {
    if (!old.present)
        return write_page_at(db, page, p);
    unsigned char with_old[PAGE_SIZE];
    memcpy(with_old, page, PAGE_SIZE);
    page_put_pair(with_old, old.key, old.value);
    return write_page_at(db, with_old, p);
}

const char split_limit_message[] = "sdbm: cannot insert after SPLTMAX attempts.\n";

// Splits the page in page_buf (the leaf cur_bit/hash_mask of HASH) until a
// pair of NEED bytes fits on the key's side. 0 or -1.
int make_room(DBM *db, uint32_t hash, int need, const OldPair &old) {
    unsigned char twin[PAGE_SIZE];
    for (int attempt = 0; attempt < SPLTMAX; attempt++) {
        if (db->hash_mask == 0x7FFFFFFF) {
            db->split_limited = 1;
            errno = EFBIG; // the node is at the deepest level a lookup reaches
            return -1;
        }
        uint32_t sbit = static_cast<uint32_t>(db->hash_mask) + 1;
        bool key_moves = (hash & sbit) != 0;
        page_split(db->page_buf, twin, sbit);

        int32_t new_page = static_cast<int32_t>((hash & static_cast<uint32_t>(db->hash_mask)) | sbit);
        int written = key_moves ? write_key_side(db, twin, new_page, old)
                                : write_page_at(db, twin, new_page);
        if (written < 0 || dir_set_bit(db, db->cur_bit) < 0)
            return -1;
        if (key_moves) {
            if (write_page(db) < 0)
                return -1;
            db->page_no = new_page;
            memcpy(db->page_buf, twin, PAGE_SIZE);
        }
        if (page_fits(db->page_buf, need))
            return 0;

        db->cur_bit = 2 * db->cur_bit + (key_moves ? 2 : 1);
        db->hash_mask = static_cast<int32_t>(static_cast<uint32_t>(db->hash_mask) | sbit);
        // The next split overwrites this half in memory: put it on disk.
        if (write_key_side(db, db->page_buf, db->page_no, old) < 0)
            return -1;
    }
    ssize_t ignored = write(2, split_limit_message, sizeof split_limit_message - 1);
    (void)ignored;
    db->split_limited = 1;
    errno = EFBIG;
    return -1;
}

} // namespace

// The store itself, run under the lock by dbm_store.
static int store_pair(DBM *db, datum key, datum value, int mode) {
    int64_t need = int64_t{key.dsize} + value.dsize;
    uint32_t hash = key_hash(key.dptr, static_cast<size_t>(key.dsize));
    if (load_page(db, hash) < 0)
        return -1;

    // Room for the old pair while it is out of page_buf; its bytes are
    // copied because the split rewrites the buffer. A value read from a
    // page never exceeds the page, whatever the file holds.
    char old_bytes[PAGE_SIZE];
    OldPair old = {false, key, {nullptr, 0}};
    if (mode == DBM_REPLACE) {
        datum found = page_get_value(db->page_buf, key);
        if (found.dptr != nullptr) {
            memcpy(old_bytes, found.dptr, static_cast<size_t>(found.dsize));
            old.present = true;
            old.value = {old_bytes, found.dsize};
            page_delete_pair(db->page_buf, key);
        }
    } else if (page_has_key(db->page_buf, key)) {
        return 1;
    }

    int fits = static_cast<int>(need);
    if (!page_fits(db->page_buf, fits) && make_room(db, hash, fits, old) < 0) {
        // page_buf may hold a half-split page or lack the old pair.
        db->page_no = -1;
        return -1;
    }
    page_put_pair(db->page_buf, key, value);
    return write_page(db);
}

// A store of DBM_SYNC_ALWAYS: a transaction of its own, committed
// durably when it changed something. An insert of a present key changed
// nothing: its empty commit ends it without the rollback's reading of the
// scan's page again, so that the scan goes on as after any other call.
static int store_durably(DBM *db, datum key, datum value, int mode) {
    int saved = errno;
    if (dbm_begin(db) < 0)
        return -1;
    int result = dbm_store(db, key, value, mode);
    if (result >= 0) {
        if (dbm_commit(db) < 0)
            return -1;
        errno = saved;
        return result;
    }
    int failed = errno;
    dbm_abort(db);
    errno = failed;
    return result;
}

int dbm_store(DBM *db, datum key, datum value, int mode) {
    if (db == nullptr || key.dptr == nullptr || key.dsize <= 0 || value.dsize < 0 ||
        (value.dptr == nullptr && value.dsize > 0)) {
        errno = EINVAL;
        return -1;
    }
    db->split_limited = 0;
    if (db->read_only) {
        errno = EPERM;
        return -1;
    }
    if (int64_t{key.dsize} + value.dsize > PAIR_MAX) {
        errno = EINVAL;
        return -1;
    }
    // Key and value may point into page_buf (a key a scan or a value a
    // lookup just returned), which the store's page reads overwrite: the
    // store works on their bytes as they were passed.
    char pair_bytes[PAIR_MAX];
    memcpy(pair_bytes, key.dptr, static_cast<size_t>(key.dsize));
    if (value.dsize > 0)
        memcpy(pair_bytes + key.dsize, value.dptr, static_cast<size_t>(value.dsize));
    key.dptr = pair_bytes;
    value.dptr = value.dsize > 0 ? pair_bytes + key.dsize : value.dptr;
    if (db->sync_mode == DBM_SYNC_ALWAYS && db->txn == nullptr)
        return store_durably(db, key, value, mode);
    int saved = errno;
    if (share_begin_write(db) < 0)
        return -1;
    int result = store_pair(db, key, value, mode);
    share_end_write(db);
    if (result >= 0)
        errno = saved; // stored, or present: no failure to report
    return result;
}

int dbm_split_limited(DBM *db) { return db != nullptr && db->split_limited; }
