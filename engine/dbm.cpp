/*
 * dbm.cpp --
 *
 *	The database handle: opening and closing, block reads and writes, the
 *	directory bitmap, and dbm_delete. The walk from a hash to its page and
 *	the lookup are in dbm_lookup.cpp.
 *
 *	Directory bit d is bit d % 8 of byte d / 8 of the directory file. The
 *	bits form a binary trie in level order: node d has children 2d + 1
 *	(next hash bit 0) and 2d + 2 (next hash bit 1), and a set bit means the
 *	node's page has been split. The page of a leaf at depth k is
 *	hash & (2^k - 1); page p lives at byte p * PAGE_SIZE of the page file.
 *
 *	Reads go through read-only shared mappings of the two files where the
 *	system gives them: the walk tests bits in the directory's mapping and a
 *	page is copied from the page file's mapping into page_buf, so a lookup
 *	makes no system call and sees what any handle wrote at once (the same
 *	kernel pages). The mappings reserve more address space than the files
 *	hold and are read only below the sizes this handle knows the files to
 *	have; a read beyond them goes to pread. Writes never go through a
 *	mapping: a store into a mapped page on a full file system kills the
 *	process with SIGBUS, where pwrite returns an error.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "dbm_internal.h"
#include "dir_cache.h"
#include "hash.h"
#include "os_io.h"
#include "page_summary.h"
#include "pair.h"
#include "txn_internal.h"

#include <atomic>

#ifndef O_BINARY
#define O_BINARY 0
#endif

// Address space reserved for a mapping beyond what its file holds, so that
// a growing file is remapped only when it doubles.
constexpr int64_t DIR_MAP_MIN = int64_t{64} << 10;
constexpr int64_t PAG_MAP_MIN = int64_t{1} << 20;

// The bytes of each file that the format can reach: pages 0 to INT32_MAX,
// and the directory bits of the nodes above the deepest level a lookup
// walks to (2^31 bits). What a file holds beyond is never read, so a file
// made larger, by hand or by damage, is taken as one of this size: the
// size sets the mappings' extent and the count of directory bits.
constexpr int64_t PAG_REACH = (int64_t{INT32_MAX} + 1) * PAGE_SIZE;
constexpr int64_t DIR_REACH = (int64_t{1} << DIR_MAX_DEPTH) / 8;

// Bytes a handle's page summary may take unless set: 2^23 slots, so that
// pages share a slot only in a page file of more than 8 GiB (holes
// included: 1e7 keys of 16 + 100 bytes make one of 17 GiB whose pages
// mostly lie below 8 GiB). It is address space; only the slots of pages
// looked up take memory.
constexpr int64_t SUMMARY_MEMORY_DEFAULT = int64_t{512} << 20;

static int64_t within(int64_t size, int64_t reach) {
    return size < reach ? size : reach;
}

// The smallest power of two that is at least SIZE and at least MINIMUM;
// SIZE itself when no such power fits in 64 bits.
static int64_t map_capacity(int64_t size, int64_t minimum) {
    int64_t capacity = minimum;
    while (capacity < size && capacity <= INT64_MAX / 2)
        capacity *= 2;
    return capacity < size ? size : capacity;
}

// True unless MORVOSDBM_MMAP is "0": reads then go through pread only.
static bool mapping_wanted() {
    const char *setting = getenv("MORVOSDBM_MMAP");
    return setting == nullptr || strcmp(setting, "0") != 0;
}

// Makes *MAP cover at least SIZE bytes of FD, mapping it anew with room to
// grow when it does not. A mapping that cannot be made leaves the file to
// pread for the rest of the handle's life (*MAP null), which is always
// correct, only slower. A null *MAP stays null.
static void cover_with_map(int fd, const unsigned char **map, int64_t *length, int64_t size,
                           int64_t minimum) {
    if (*map == nullptr || size <= *length)
        return;
    os_unmap(*map, *length);
    int64_t capacity = map_capacity(size, minimum);
    int saved = errno; // a refused mapping is no error of the operation
    *map = os_map_shared(fd, capacity);
    errno = saved;
    *length = *map == nullptr ? 0 : capacity;
}

// Maps FD of SIZE bytes at open; null when the system refuses.
static const unsigned char *map_at_open(int fd, int64_t size, int64_t minimum,
                                        int64_t *length) {
    int64_t capacity = map_capacity(size, minimum);
    int saved = errno;
    const unsigned char *map = os_map_shared(fd, capacity);
    errno = saved;
    *length = map == nullptr ? 0 : capacity;
    return map;
}

// Writes of the handles of this process. Two handles of one database in
// one process must each see the other's changes: a handle whose count is
// behind drops what it has cached and asks for the size of the directory
// again before its next lookup. A handle with its lock file learns of the
// writes of every other such handle from the change count there, so it
// watches only the writes of handles without one (rare: their lock file
// could not be opened), which move no change count; a handle without a
// lock file watches every write. One handle alone never falls behind, so
// it pays one load of a counter per lookup.
static std::atomic<uint64_t> process_writes{0};
static std::atomic<uint64_t> unprotected_writes{0};

static uint64_t watched_writes(const DBM *db) {
    return (db->lock_fd < 0 ? process_writes : unprotected_writes).load(std::memory_order_acquire);
}

static void note_own_write(DBM *db) {
    db->unsynced = 1;
    uint64_t before = process_writes.fetch_add(1, std::memory_order_acq_rel);
    if (db->lock_fd >= 0)
        return;
    unprotected_writes.fetch_add(1, std::memory_order_acq_rel);
    if (before == db->writes_seen)
        db->writes_seen = before + 1;
}

// After a write of the directory that failed: a write cut short and then
// failing leaves its first bytes in the file, possibly the new bit among
// them, and extends the file over them. Every fresh handle follows such a
// bit, so this one must too: its next lookup drops its caches and reads
// the files' sizes again (catch_up), and goes on doing so until that
// succeeds.
static void distrust_directory(DBM *db) {
    forget_dir_blocks(db);
    db->writes_seen = watched_writes(db) - 1; // a count the writes never come back to
}

// Records that N.pag holds at least SIZE bytes and keeps its mapping over
// them.
static void note_pag_size(DBM *db, int64_t size) {
    if (size <= db->pag_size)
        return;
    db->pag_size = size;
    cover_with_map(db->pag_fd, &db->pag_map, &db->pag_map_len, size, PAG_MAP_MIN);
}

// Records that N.dir holds at least BITS bits, as note_pag_size does.
static void note_dir_bits(DBM *db, int64_t bits) {
    if (bits <= db->dir_bits)
        return;
    db->dir_bits = bits;
    cover_with_map(db->dir_fd, &db->dir_map, &db->dir_map_len, bits / 8, DIR_MAP_MIN);
}

int refresh_from_files(DBM *db) {
    uint64_t writes = watched_writes(db);
    summary_clear(db->summary); // another handle may have changed any page
    db->page_no = -1;
    forget_dir_blocks(db);
    int64_t dir_size = os_file_size(db->dir_fd);
    int64_t pag_size = dir_size < 0 ? -1 : os_file_size(db->pag_fd);
    if (pag_size < 0)
        return -1;
    note_dir_bits(db, within(dir_size, DIR_REACH) * 8);
    note_pag_size(db, within(pag_size, PAG_REACH));
    db->writes_seen = writes;
    return 0;
}

// Catches up with writes another handle of this process made since this
// one last looked. The lock file's change count tells a handle of the
// writes of every handle that has its lock file, but a handle of this
// process that works without one moves no count.
int catch_up(DBM *db) {
    if (watched_writes(db) == db->writes_seen)
        return 0;
    return refresh_from_files(db);
}

bool key_ok(const DBM *db, datum key) {
    return db != nullptr && key.dptr != nullptr && key.dsize > 0;
}

DBM *dbm_open(const char *name, int flags, mode_t mode) {
    if (name == nullptr || name[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    size_t length = strlen(name);
    char *names = static_cast<char *>(malloc(3 * length + 16));
    if (names == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    char *dir_name = names;
    char *pag_name = names + length + 5;
    char *lock_name = names + 2 * length + 10;
    memcpy(dir_name, name, length);
    memcpy(dir_name + length, ".dir", 5);
    memcpy(pag_name, name, length);
    memcpy(pag_name + length, ".pag", 5);
    memcpy(lock_name, name, length);
    memcpy(lock_name + length, ".lock", 6);

    DBM *db = static_cast<DBM *>(malloc(sizeof(DBM)));
    char *journal_name = static_cast<char *>(malloc(length + 9));
    if (db == nullptr || journal_name == nullptr) {
        free(db);
        free(journal_name);
        free(names);
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(journal_name, name, length);
    memcpy(journal_name + length, ".journal", 9);
    db->journal_name = journal_name;
    db->read_only = 0;
    db->split_limited = 0;
    db->hash_mask = 0;
    db->cur_bit = 0;
    db->scan_page = 0;
    db->scan_key = 0;
    db->txn = nullptr;
    db->txn_memory = int64_t{64} << 20;
    db->seq_pending = 0;
    db->fetched_page = -1;
    db->summary = nullptr;
    db->summary_memory = SUMMARY_MEMORY_DEFAULT;
    db->dir_cache = nullptr;
    db->sync_mode = DBM_SYNC_OFF;
    db->unsynced = 0;
    db->synced_once = 0;
    db->seq_synced = 0;
    db->journal_kept = -1;
    db->kept_commits_end = 0;
    db->kept_commits_crc = 0;
    db->kept_commits_records = 0;
    db->looked_for_kept = 0;
    db->seq_looked = 0;
    // The boot id is read once per process, at the first open, not in
    // the middle of a commit.
    unsigned char boot[OS_BOOT_ID_SIZE];
    os_boot_id(boot);

    if ((flags & O_ACCMODE) == O_WRONLY)
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    else if ((flags & O_ACCMODE) == O_RDONLY)
        db->read_only = 1;
    flags |= O_BINARY;

    db->pag_fd = os_open(pag_name, flags, mode);
    if (db->pag_fd < 0) {
        free(journal_name);
        free(db);
        free(names);
        return nullptr;
    }
    db->dir_fd = os_open(dir_name, flags, mode);
    if (db->dir_fd < 0) {
        int saved = errno;
        os_close(db->pag_fd);
        free(journal_name);
        free(db);
        free(names);
        errno = saved;
        return nullptr;
    }
    // Files just cut to nothing: a commit left in the journal is one of
    // what they held, and completing it (share_open) would bring its
    // pages and directory blocks, old pairs with them, back into them.
    if ((flags & O_TRUNC) != 0 && !db->read_only) {
        int saved = errno;
        os_unlink(journal_name);
        errno = saved;
    }
    // Completing an unfinished commit (share_open) notes the files' sizes.
    db->dir_map = nullptr;
    db->pag_map = nullptr;
    db->dir_map_len = 0;
    db->pag_map_len = 0;
    db->pag_size = 0;
    db->dir_bits = 0;
    db->page_no = -1;
    db->dir_block_no = -1;
    db->lock_fd = -1; // share_open gives it its file
    db->writes_seen = watched_writes(db);
    // The change count is read before the sizes, so that a change made
    // after this point shows as a newer count.
    int shared = share_open(db, lock_name, mapping_wanted());
    free(names);
    if (shared < 0) {
        int saved = errno;
        os_close(db->dir_fd);
        os_close(db->pag_fd);
        free(journal_name);
        free(db);
        errno = saved;
        return nullptr;
    }

    int64_t dir_size = os_file_size(db->dir_fd);
    int64_t pag_size = dir_size < 0 ? -1 : os_file_size(db->pag_fd);
    if (pag_size < 0) {
        int saved = errno;
        share_close(db);
        os_close(db->dir_fd);
        os_close(db->pag_fd);
        free(journal_name);
        free(db);
        errno = saved;
        return nullptr;
    }
    dir_size = within(dir_size, DIR_REACH);
    pag_size = within(pag_size, PAG_REACH);
    db->dir_map = nullptr;
    db->pag_map = nullptr;
    db->dir_map_len = 0;
    db->pag_map_len = 0;
    db->pag_size = pag_size;
    // A page file lives in holes wherever the trie is deep; on tmpfs (also
    // under an overlay) a read of a hole through a mapping needs a page of
    // memory, and a full tmpfs answers with SIGBUS. There pread reads the
    // files (from memory too).
    if (mapping_wanted() && !os_holes_need_memory(db->pag_fd)) {
        db->dir_map = map_at_open(db->dir_fd, dir_size, DIR_MAP_MIN, &db->dir_map_len);
        db->pag_map = map_at_open(db->pag_fd, pag_size, PAG_MAP_MIN, &db->pag_map_len);
    }
    // An empty directory file reads as an all-zero block 0, which the
    // zeroed buffer already is.
    db->dir_block_no = dir_size == 0 ? 0 : -1;
    db->page_no = -1;
    db->dir_bits = dir_size * 8;
    db->writes_seen = watched_writes(db);
    memset(db->page_buf, 0, sizeof db->page_buf);
    memset(db->dir_buf, 0, sizeof db->dir_buf);
    return db;
}

void dbm_close(DBM *db) {
    if (db == nullptr) {
        errno = EINVAL;
        return;
    }
    txn_discard(db); // a transaction left open ends with nothing changed
    share_remove_kept_journal(db);
    os_unmap(db->dir_map, db->dir_map_len);
    os_unmap(db->pag_map, db->pag_map_len);
    share_close(db);
    if (db->journal_kept >= 0)
        os_close(db->journal_kept);
    os_close(db->dir_fd);
    os_close(db->pag_fd);
    summary_free(db->summary);
    dir_cache_free(db->dir_cache);
    free(db->journal_name);
    free(db);
}

// Copies the bytes of page P that lie below the known size of N.pag from
// the mapping; -1 when the page starts at or beyond that size, where only
// pread can tell whether another handle has written it since.
static int64_t copy_mapped_page(DBM *db, int32_t p) {
    int64_t offset = int64_t{p} * PAGE_SIZE;
    if (db->pag_map == nullptr || offset >= db->pag_size)
        return -1;
    int64_t got = db->pag_size - offset < PAGE_SIZE ? db->pag_size - offset : int64_t{PAGE_SIZE};
    memcpy(db->page_buf, db->pag_map + offset, static_cast<size_t>(got));
    return got;
}

int64_t read_page(DBM *db, int32_t p) {
    db->page_no = -1;
    db->fetched_page = -1;
    int64_t got;
    if (db->txn != nullptr && txn_read_page(db, p, &got)) {
        if (got < 0) {
            memset(db->page_buf, 0, PAGE_SIZE);
            return -1;
        }
        db->page_no = p;
        return got;
    }
    got = copy_mapped_page(db, p);
    if (got < 0) {
        int64_t offset = int64_t{p} * PAGE_SIZE;
        got = os_read_at(db->pag_fd, db->page_buf, PAGE_SIZE, offset);
        // Bytes there mean the file has grown: map them for next time.
        if (got > 0)
            note_pag_size(db, offset + got);
    }
    // Only the bytes the read did not deliver need clearing.
    if (got >= 0 && got < PAGE_SIZE)
        memset(db->page_buf + got, 0, static_cast<size_t>(PAGE_SIZE - got));
    // Below the last page a transaction wrote, a page the files lack is
    // an empty page of the transaction's view, not the end of the file.
    if (db->txn != nullptr && got >= 0 && int64_t{p} * PAGE_SIZE < txn_pag_end(db))
        got = PAGE_SIZE;
    if (got < 0 || !page_is_valid(db->page_buf)) {
        if (got >= 0)
            errno = EBADMSG;
        memset(db->page_buf, 0, PAGE_SIZE);
        return -1;
    }
    db->page_no = p;
    return got;
}

int write_page_at(DBM *db, const unsigned char *page, int32_t p) {
    if (db->txn != nullptr)
        return txn_write_page(db, page, p);
    int64_t offset = int64_t{p} * PAGE_SIZE;
    int written = os_write_at(db->pag_fd, page, PAGE_SIZE, offset);
    note_own_write(db); // a failed write may have changed the file too
    if (written < 0) {
        summary_forget(db->summary, p);
        return -1;
    }
    summary_page_written(db->summary, p, page);
    note_pag_size(db, offset + PAGE_SIZE);
    return 0;
}

int write_page(DBM *db) {
    if (write_page_at(db, db->page_buf, db->page_no) < 0) {
        // The buffer no longer matches the file: read it again next time.
        db->page_no = -1;
        return -1;
    }
    return 0;
}

// Makes block B the cached directory block; 0 or -1 (nothing cached).
static int load_dir_block(DBM *db, int32_t b) {
    if (b == db->dir_block_no)
        return 0;
    db->dir_block_no = -1;
    memset(db->dir_buf, 0, DIR_BLOCK_SIZE);
    if (os_read_at(db->dir_fd, db->dir_buf, DIR_BLOCK_SIZE, int64_t{b} * DIR_BLOCK_SIZE) < 0) {
        memset(db->dir_buf, 0, DIR_BLOCK_SIZE);
        return -1;
    }
    db->dir_block_no = b;
    return 0;
}

void forget_dir_blocks(DBM *db) {
    db->dir_block_no = -1;
    dir_cache_clear(db->dir_cache);
}

// After block B was read into dir_buf (or written whole from it) by a
// handle without a mapping of the directory: keeps it beside the others
// read since the files last changed, so that walks across several blocks
// read each by call only once. A handle without its lock file, which
// learns of no other process's change, keeps none.
static void keep_dir_block(DBM *db, int32_t b) {
    if (db->dir_map != nullptr || db->lock_fd < 0)
        return;
    if (db->dir_cache == nullptr && (db->dir_cache = dir_cache_new()) == nullptr)
        return;
    dir_cache_keep(db->dir_cache, b, db->dir_buf);
}

int dir_test_bit(DBM *db, int64_t d) {
    // Bit numbers are never negative: unsigned arithmetic makes the byte,
    // block and bit plain shifts and masks on the walk's hot path.
    uint64_t c = static_cast<uint64_t>(d) / 8;
    if (db->txn != nullptr) {
        const unsigned char *block = txn_dir_block(db, static_cast<int32_t>(c / DIR_BLOCK_SIZE));
        if (block != nullptr)
            return (block[c % DIR_BLOCK_SIZE] >> (static_cast<uint64_t>(d) % 8)) & 1;
    }
    if (db->dir_map != nullptr && c < static_cast<uint64_t>(db->dir_bits) / 8)
        return (db->dir_map[c] >> (static_cast<uint64_t>(d) % 8)) & 1;
    int32_t b = static_cast<int32_t>(c / DIR_BLOCK_SIZE);
    if (b != db->dir_block_no) {
        const unsigned char *kept = dir_cache_find(db->dir_cache, b);
        if (kept != nullptr)
            return (kept[c % DIR_BLOCK_SIZE] >> (static_cast<uint64_t>(d) % 8)) & 1;
        if (load_dir_block(db, b) < 0)
            return -1;
        keep_dir_block(db, b);
    }
    return (db->dir_buf[c % DIR_BLOCK_SIZE] >> (static_cast<uint64_t>(d) % 8)) & 1;
}

// Puts into dir_buf block B as the files hold it, from the mapping where
// there is one; 0 or -1 (nothing cached).
static int fill_dir_block(DBM *db, int32_t b) {
    if (db->dir_map == nullptr)
        return load_dir_block(db, b);
    int64_t start = int64_t{b} * DIR_BLOCK_SIZE;
    int64_t size = db->dir_bits / 8;
    int64_t held = size - start < 0 ? 0 : size - start;
    if (held > DIR_BLOCK_SIZE)
        held = DIR_BLOCK_SIZE;
    memcpy(db->dir_buf, db->dir_map + start, static_cast<size_t>(held));
    memset(db->dir_buf + held, 0, static_cast<size_t>(DIR_BLOCK_SIZE - held));
    db->dir_block_no = b;
    return 0;
}

int dir_block_from_files(DBM *db, int32_t b, unsigned char *out) {
    if (fill_dir_block(db, b) < 0)
        return -1;
    memcpy(out, db->dir_buf, DIR_BLOCK_SIZE);
    return 0;
}

void note_files_changed(DBM *db) {
    note_own_write(db);
    if (refresh_from_files(db) < 0)
        distrust_directory(db); // the next lookup tries again
}

int dir_set_bit(DBM *db, int64_t d) {
    if (db->txn != nullptr)
        return txn_set_dir_bit(db, d);
    int64_t c = d / 8;
    int32_t b = static_cast<int32_t>(c / DIR_BLOCK_SIZE);
    unsigned char bit = static_cast<unsigned char>(1u << (d % 8));
    if ((int64_t{b} + 1) * DIR_BLOCK_SIZE <= db->dir_bits / 8) {
        // The block lies within the file: write the one byte that changes.
        // The file ends up as if the block had been written, and bits that
        // another handle set elsewhere in the block stay set.
        unsigned char byte;
        if (db->dir_map != nullptr) {
            byte = db->dir_map[c];
        } else {
            if (load_dir_block(db, b) < 0)
                return -1;
            byte = db->dir_buf[c % DIR_BLOCK_SIZE];
        }
        byte |= bit;
        int written = os_write_at(db->dir_fd, &byte, 1, c);
        note_own_write(db);
        if (written < 0) {
            distrust_directory(db);
            return -1;
        }
        if (db->dir_block_no == b)
            db->dir_buf[c % DIR_BLOCK_SIZE] = byte;
        dir_cache_byte_written(db->dir_cache, b, static_cast<int>(c % DIR_BLOCK_SIZE), byte);
        return 0;
    }
    if (fill_dir_block(db, b) < 0)
        return -1;
    db->dir_buf[c % DIR_BLOCK_SIZE] |= bit;
    int written = os_write_at(db->dir_fd, db->dir_buf, DIR_BLOCK_SIZE, int64_t{b} * DIR_BLOCK_SIZE);
    note_own_write(db);
    if (written < 0) {
        // The bit may or may not be in the file: learn which, or later
        // stores would go to a page that no fresh handle looks at.
        distrust_directory(db);
        return -1;
    }
    // The whole block now exists in the file, as dir_buf holds it.
    keep_dir_block(db, b);
    note_dir_bits(db, (int64_t{b} + 1) * DIR_BLOCK_BITS);
    return 0;
}

int dbm_delete(DBM *db, datum key) {
    if (!key_ok(db, key)) {
        errno = EINVAL;
        return -1;
    }
    if (db->read_only) {
        errno = EPERM;
        return -1;
    }
    // No stored key is longer than a pair may be: it is absent.
    if (key.dsize > PAIR_MAX)
        return -1;
    // The key may point into page_buf (a key a scan just returned), which
    // the page reads below overwrite: the delete works on its bytes as
    // they were passed.
    char key_bytes[PAIR_MAX];
    memcpy(key_bytes, key.dptr, static_cast<size_t>(key.dsize));
    key.dptr = key_bytes;
    int saved = errno;
    if (db->sync_mode == DBM_SYNC_ALWAYS && db->txn == nullptr) {
        // A transaction of its own, committed durably when the key was
        // there. An absent key ends it with nothing to write, as a commit
        // of no changes: a rollback would put a key scan back to the start
        // of its page (see store_durably).
        if (dbm_begin(db) < 0)
            return -1;
        errno = 0;
        int result = dbm_delete(db, key);
        int failed = errno;
        if (result == 0 || failed == 0) {
            if (dbm_commit(db) < 0)
                return -1;
            errno = saved;
            return result;
        }
        dbm_abort(db);
        errno = failed;
        return -1;
    }
    if (share_begin_write(db) < 0)
        return -1;
    int result = -1;
    bool failed = true;
    if (load_page(db, key_hash(key.dptr, static_cast<size_t>(key.dsize))) == 0) {
        failed = false;
        if (page_delete_pair(db->page_buf, key) != 0) {
            result = write_page(db);
            failed = result < 0;
        }
    }
    share_end_write(db);
    // An absent key leaves errno as the caller had it.
    if (!failed)
        errno = saved;
    return result;
}
