/*
 * dbm_lookup.cpp --
 *
 *	The walk from a key's hash to its page through the directory, and the
 *	lookup dbm_fetch: the page searched where it lies in the mapping (or
 *	in page_buf), with the handle's page summary (page_summary.h) to
 *	answer a miss from one slot, and only the value found copied out.
 */
#include <errno.h>
#include <string.h>

#include "dbm_internal.h"
#include "dir_cache.h"
#include "hash.h"
#include "os_io.h"
#include "page_summary.h"
#include "pair.h"
#include "txn_internal.h"

// Most bytes a summary may be given: 2^26 slots.
constexpr int64_t SUMMARY_MEMORY_MAX = int64_t{4} << 30;

// True when HASH belongs to the leaf found by the last lookup (cur_bit at
// depth k, hash_mask 2^k - 1), that leaf is still a leaf, and its page is
// the cached one: then the walk would end on the same node and read
// nothing but the directory blocks on its way. The ancestors of cur_bit
// were set when the last walk passed them and bits are never cleared, so
// only cur_bit itself needs a look, and only in a block kept in memory;
// any other case takes the full walk.
static bool on_cached_leaf(DBM *db, uint32_t hash) {
    uint32_t mask = static_cast<uint32_t>(db->hash_mask);
    if (db->page_no < 0 || (hash & mask) != static_cast<uint32_t>(db->page_no))
        return false;
    int depth = __builtin_ctz(mask + 1); // mask is 2^depth - 1, depth <= 31
    int64_t d = 0;
    for (int k = 0; k < depth; k++)
        d = (hash >> k) & 1 ? 2 * d + 2 : 2 * d + 1;
    if (d != db->cur_bit)
        return false; // page_no was loaded by the key scan, not by a walk
    if (depth >= DIR_MAX_DEPTH || d >= db->dir_bits)
        return true; // the walk stops here without looking at the bit
    int64_t c = d / 8;
    int32_t b = static_cast<int32_t>(c / DIR_BLOCK_SIZE);
    const unsigned char *block = b == db->dir_block_no ? db->dir_buf : dir_cache_find(db->dir_cache, b);
    if (block == nullptr)
        return false;
    return ((block[c % DIR_BLOCK_SIZE] >> (d % 8)) & 1) == 0;
}

// Walks the directory for HASH to its leaf: sets cur_bit and hash_mask and
// returns the leaf's page, or -1 when a directory block cannot be read.
static int32_t walk_to_leaf(DBM *db, uint32_t hash) {
    int64_t dir_bits = db->txn != nullptr ? txn_dir_bits(db) : db->dir_bits;
    int64_t d = 0;
    int k = 0;
    if (db->txn == nullptr && db->dir_map != nullptr) {
        // The whole walk in the mapping (dir_bits is a multiple of 8, so
        // every bit below it lies in a byte the file holds).
        const unsigned char *map = db->dir_map;
        while (k < DIR_MAX_DEPTH && d < dir_bits && ((map[d >> 3] >> (d & 7)) & 1) != 0) {
            d = 2 * d + 1 + ((hash >> k) & 1);
            k++;
        }
    }
    while (k < DIR_MAX_DEPTH && d < dir_bits) {
        int bit = dir_test_bit(db, d);
        if (bit < 0)
            return -1;
        if (bit == 0)
            break;
        d = (hash >> k) & 1 ? 2 * d + 2 : 2 * d + 1;
        k++;
    }
    db->cur_bit = d;
    db->hash_mask = static_cast<int32_t>((uint32_t{1} << k) - 1);
    return static_cast<int32_t>(hash & static_cast<uint32_t>(db->hash_mask));
}

// True when page_buf may be kept as page page_no between lookups: only
// when reading by pread (a mapped page is read afresh by every lookup, so
// that a page another handle changed is never served stale) and outside a
// transaction (whose walk also reads the transaction's blocks, which the
// cached block does not show).
static bool page_cache_kept(const DBM *db) {
    return db->pag_map == nullptr && db->txn == nullptr;
}

int load_page(DBM *db, uint32_t hash) {
    bool cache = page_cache_kept(db);
    db->fetched_page = -1;
    if (catch_up(db) < 0)
        return -1;
    if (cache && on_cached_leaf(db, hash))
        return 0;
    int32_t p = walk_to_leaf(db, hash);
    if (p < 0)
        return -1;
    if ((!cache || p != db->page_no) && read_page(db, p) < 0)
        return -1;
    return 0;
}

// The summary lookups may use now, grown to the page file's size, or null:
// none inside a transaction (its own pages come first), and none for a
// handle without its lock file, which learns of no other process's
// change.
static dbm_page_summary *usable_summary(DBM *db) {
    if (db->txn != nullptr || db->lock_fd < 0 || db->summary_memory == 0)
        return nullptr;
    if (db->summary == nullptr) {
        db->summary = summary_new(static_cast<uint32_t>(db->summary_memory / int64_t{sizeof(SummarySlot)}));
        if (db->summary == nullptr)
            return nullptr;
    }
    int64_t pages = (db->pag_size + PAGE_SIZE - 1) / PAGE_SIZE;
    if (pages > db->summary->capacity && !summary_fit(db->summary, pages))
        return nullptr;
    return db->summary->capacity == 0 ? nullptr : db->summary;
}

int dbm_set_summary_memory(DBM *db, int64_t bytes) {
    if (db == nullptr || bytes < 0) {
        errno = EINVAL;
        return -1;
    }
    db->summary_memory = bytes < SUMMARY_MEMORY_MAX ? bytes : SUMMARY_MEMORY_MAX;
    summary_free(db->summary);
    db->summary = nullptr;
    return 0;
}

namespace {

struct FetchStep {
    datum key;
    datum value;
};

// The value at VALUE_AT of SIZE bytes of PAGE, copied into page_buf: the
// page itself stays in the mapping, and page_buf now holds no page. The
// scan, which counts keys of the page the last lookup read, reads page P
// before its next step.
datum copy_out_value(DBM *db, int32_t p, const unsigned char *page, int value_at, int size) {
    memcpy(db->page_buf, page + value_at, static_cast<size_t>(size));
    db->page_no = -1;
    db->fetched_page = p;
    return {reinterpret_cast<char *>(db->page_buf), size};
}

// A lookup that found no key on page P without bringing it into page_buf.
void absent_from(DBM *db, int32_t p) {
    if (p != db->page_no)
        db->fetched_page = p;
}

// The lookup through page_buf: the page read whole and checked, as every
// lookup inside a transaction, of a page the mapping does not cover
// whole, and in pread mode.
int fetch_through_page_buf(DBM *db, int32_t p, dbm_page_summary *summary, FetchStep *step) {
    if ((!page_cache_kept(db) || p != db->page_no) && read_page(db, p) < 0)
        return -1;
    PageIndex index;
    int value_at = 0, size = 0;
    // A page whose slot is current (it named a candidate) is not summarized
    // again: that would hash every key of the page at each hit.
    bool summarize = summary != nullptr && summary_find(summary, p) == nullptr;
    PageSearch found = page_search(db->page_buf, step->key.dptr, step->key.dsize, &value_at, &size,
                                   summarize ? &index : nullptr);
    if (found == PageSearch::found)
        step->value = {reinterpret_cast<char *>(db->page_buf + value_at), size};
    if (summarize && found != PageSearch::malformed)
        summary_put(summary, p, db->page_buf, index);
    return 0;
}

int fetch_step(DBM *db, void *context) {
    FetchStep *step = static_cast<FetchStep *>(context);
    step->value = null_datum;
    const char *key = step->key.dptr;
    int size = step->key.dsize;
    uint32_t hash = key_hash(key, static_cast<size_t>(size));
    if (db->txn != nullptr) {
        // The transaction's own pages come first: the lookup of old.
        if (load_page(db, hash) < 0)
            return -1;
        step->value = page_get_value(db->page_buf, step->key);
        return 0;
    }
    db->fetched_page = -1;
    if (catch_up(db) < 0)
        return -1;
    bool kept = page_cache_kept(db);
    if (kept && on_cached_leaf(db, hash)) {
        step->value = page_get_value(db->page_buf, step->key);
        return 0;
    }
    int32_t p = walk_to_leaf(db, hash);
    if (p < 0)
        return -1;
    dbm_page_summary *summary = usable_summary(db);
    const SummarySlot *slot = summary_find(summary, p);
    uint32_t tag = summary_tag(hash);
    int64_t offset = int64_t{p} * PAGE_SIZE;
    // The page where it lies, when the mapping covers all of it.
    const unsigned char *page =
        db->pag_map != nullptr && offset + PAGE_SIZE <= db->pag_size ? db->pag_map + offset : nullptr;
    int value_at = 0, value_size = 0;
    if (slot != nullptr) {
        switch (summary_search(slot, tag, page, key, size, &value_at, &value_size)) {
        case SummaryAnswer::absent:
            absent_from(db, p);
            return 0;
        case SummaryAnswer::found:
            step->value = copy_out_value(db, p, page, value_at, value_size);
            return 0;
        case SummaryAnswer::candidate:
            break; // the page must tell
        case SummaryAnswer::doubt:
            summary_forget(summary, p);
            break;
        }
    }
    if (page == nullptr)
        return fetch_through_page_buf(db, p, summary, step);
    PageIndex index;
    PageSearch found = page_search(page, key, size, &value_at, &value_size, summary != nullptr ? &index : nullptr);
    if (found == PageSearch::malformed) {
        // Damaged, or rewritten while it was read: the whole page, read
        // and checked, tells which (EBADMSG, or the answer).
        return fetch_through_page_buf(db, p, summary, step);
    }
    if (summary != nullptr)
        summary_put(summary, p, page, index);
    if (found == PageSearch::found)
        step->value = copy_out_value(db, p, page, value_at, value_size);
    else
        absent_from(db, p);
    return 0;
}

} // namespace

datum dbm_fetch(DBM *db, datum key) {
    if (!key_ok(db, key)) {
        errno = EINVAL;
        return null_datum;
    }
    // No stored key is longer than a pair may be: it is absent.
    if (key.dsize > PAIR_MAX)
        return null_datum;
    // The key may point into page_buf (a key a scan just returned), which
    // the lookup's page reads, the value it copies out and a try made again
    // after a change all overwrite: the lookup works on its bytes as they
    // were passed.
    char key_bytes[PAIR_MAX];
    memcpy(key_bytes, key.dptr, static_cast<size_t>(key.dsize));
    // A lookup that succeeds leaves errno as it was, also when a call on
    // the way was interrupted and made again: a caller that cleared it
    // tells an absent key from a failure by it.
    int saved = errno;
    FetchStep step = {{key_bytes, key.dsize}, null_datum};
    if (share_read(db, fetch_step, &step) < 0)
        return null_datum;
    errno = saved;
    return step.value;
}

