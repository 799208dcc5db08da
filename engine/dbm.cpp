/*
 * dbm.cpp --
 *
 *	The database handle: opening and closing, block reads and writes, the
 *	directory bitmap, the walk from a hash to its page, and the two simple
 *	record operations dbm_fetch and dbm_delete.
 *
 *	Directory bit d is bit d % 8 of byte d / 8 of the directory file. The
 *	bits form a binary trie in level order: node d has children 2d + 1
 *	(next hash bit 0) and 2d + 2 (next hash bit 1), and a set bit means the
 *	node's page has been split. The page of a leaf at depth k is
 *	hash & (2^k - 1); page p lives at byte p * PAGE_SIZE of the page file.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "dbm_internal.h"
#include "hash.h"
#include "os_io.h"
#include "pair.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

// Rejects a null handle and keys that hold no bytes.
static bool key_ok(const DBM *db, datum key) {
    return db != nullptr && key.dptr != nullptr && key.dsize > 0;
}

DBM *dbm_open(const char *name, int flags, mode_t mode) {
    if (name == nullptr || name[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    size_t length = strlen(name);
    char *names = static_cast<char *>(malloc(2 * length + 10));
    if (names == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    char *dir_name = names;
    char *pag_name = names + length + 5;
    memcpy(dir_name, name, length);
    memcpy(dir_name + length, ".dir", 5);
    memcpy(pag_name, name, length);
    memcpy(pag_name + length, ".pag", 5);

    DBM *db = static_cast<DBM *>(malloc(sizeof(DBM)));
    if (db == nullptr) {
        free(names);
        errno = ENOMEM;
        return nullptr;
    }
    db->read_only = 0;
    db->hash_mask = 0;
    db->cur_bit = 0;
    db->scan_page = 0;
    db->scan_key = 0;

    if ((flags & O_ACCMODE) == O_WRONLY)
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    else if ((flags & O_ACCMODE) == O_RDONLY)
        db->read_only = 1;
    flags |= O_BINARY;

    db->pag_fd = os_open(pag_name, flags, mode);
    if (db->pag_fd < 0) {
        free(db);
        free(names);
        return nullptr;
    }
    db->dir_fd = os_open(dir_name, flags, mode);
    if (db->dir_fd < 0) {
        int saved = errno;
        os_close(db->pag_fd);
        free(db);
        free(names);
        errno = saved;
        return nullptr;
    }
    free(names);

    int64_t dir_size = os_file_size(db->dir_fd);
    if (dir_size < 0) {
        int saved = errno;
        os_close(db->dir_fd);
        os_close(db->pag_fd);
        free(db);
        errno = saved;
        return nullptr;
    }
    // An empty directory file reads as an all-zero block 0, which the
    // zeroed buffer already is.
    db->dir_block_no = dir_size == 0 ? 0 : -1;
    db->page_no = -1;
    db->dir_bits = dir_size * 8;
    memset(db->page_buf, 0, sizeof db->page_buf);
    memset(db->dir_buf, 0, sizeof db->dir_buf);
    return db;
}

void dbm_close(DBM *db) {
    if (db == nullptr) {
        errno = EINVAL;
        return;
    }
    os_close(db->dir_fd);
    os_close(db->pag_fd);
    free(db);
}

int64_t read_page(DBM *db, int32_t p) {
    db->page_no = -1;
    int64_t got = os_read_at(db->pag_fd, db->page_buf, PAGE_SIZE, int64_t{p} * PAGE_SIZE);
    // Only the bytes the read did not deliver need clearing.
    if (got >= 0 && got < PAGE_SIZE)
        memset(db->page_buf + got, 0, static_cast<size_t>(PAGE_SIZE - got));
    if (got < 0 || !page_is_valid(db->page_buf)) {
        memset(db->page_buf, 0, PAGE_SIZE);
        return -1;
    }
    db->page_no = p;
    return got;
}

int write_page_at(DBM *db, const unsigned char *page, int32_t p) {
    return os_write_at(db->pag_fd, page, PAGE_SIZE, int64_t{p} * PAGE_SIZE);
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

int dir_test_bit(DBM *db, int64_t d) {
    // Bit numbers are never negative: unsigned arithmetic makes the byte,
    // block and bit plain shifts and masks on the walk's hot path.
    uint64_t c = static_cast<uint64_t>(d) / 8;
    int32_t b = static_cast<int32_t>(c / DIR_BLOCK_SIZE);
    if (b != db->dir_block_no && load_dir_block(db, b) < 0)
        return -1;
    return (db->dir_buf[c % DIR_BLOCK_SIZE] >> (static_cast<uint64_t>(d) % 8)) & 1;
}

int dir_set_bit(DBM *db, int64_t d) {
    int64_t c = d / 8;
    int32_t b = static_cast<int32_t>(c / DIR_BLOCK_SIZE);
    if (load_dir_block(db, b) < 0)
        return -1;
    db->dir_buf[c % DIR_BLOCK_SIZE] |= static_cast<unsigned char>(1u << (d % 8));
    if (os_write_at(db->dir_fd, db->dir_buf, DIR_BLOCK_SIZE, int64_t{b} * DIR_BLOCK_SIZE) < 0) {
        // The bit is not in the file: forget it, or later stores would go
        // to a page that no fresh handle looks at.
        db->dir_block_no = -1;
        return -1;
    }
    // The whole block now exists in the file.
    if (db->dir_bits < (int64_t{b} + 1) * DIR_BLOCK_BITS)
        db->dir_bits = (int64_t{b} + 1) * DIR_BLOCK_BITS;
    return 0;
}

// True when HASH belongs to the leaf found by the last lookup (cur_bit at
// depth k, hash_mask 2^k - 1), that leaf is still a leaf, and its page is
// the cached one: then the walk would end on the same node and read
// nothing but the directory blocks on its way. The ancestors of cur_bit
// were set when the last walk passed them and bits are never cleared, so
// only cur_bit itself needs a look, and only in the cached block; any
// other case takes the full walk.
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
    if (c / DIR_BLOCK_SIZE != db->dir_block_no)
        return false;
    return ((db->dir_buf[c % DIR_BLOCK_SIZE] >> (d % 8)) & 1) == 0;
}

int load_page(DBM *db, uint32_t hash) {
    if (on_cached_leaf(db, hash))
        return 0;
    int64_t d = 0;
    int k = 0;
    while (k < DIR_MAX_DEPTH && d < db->dir_bits) {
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
    int32_t p = static_cast<int32_t>(hash & static_cast<uint32_t>(db->hash_mask));
    if (p != db->page_no && read_page(db, p) < 0)
        return -1;
    return 0;
}

datum dbm_fetch(DBM *db, datum key) {
    if (!key_ok(db, key)) {
        errno = EINVAL;
        return null_datum;
    }
    if (load_page(db, key_hash(key.dptr, static_cast<size_t>(key.dsize))) < 0)
        return null_datum;
    return page_get_value(db->page_buf, key);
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
    if (load_page(db, key_hash(key.dptr, static_cast<size_t>(key.dsize))) < 0)
        return -1;
    if (page_delete_pair(db->page_buf, key) == 0)
        return -1;
    return write_page(db);
}
