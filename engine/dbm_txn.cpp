/*
 * dbm_txn.cpp --
 *
 *	Transactions: dbm_begin, dbm_commit, dbm_abort, and the view of the
 *	database a transaction's own handle has meanwhile. Between begin and
 *	commit the handle's writes of pages and directory blocks land in the
 *	table of changed blocks (txn_blocks.h), and its reads look there
 *	before they look at the files, so the rest of the engine stores,
 *	splits, looks up and scans as it always does. Nothing reaches N.dir or
 *	N.pag before the commit, which puts every changed block in the journal
 *	first (journal.h) and then in place.
 *
 *	The directory blocks a transaction changes are few (one per 32,768
 *	directory bits) and looked at on every walk: they stay in memory, in an
 *	array by block number. Pages stay in memory up to the handle's
 *	transaction memory; past it, a newly changed page goes to the journal
 *	and is read back from there.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "dbm_internal.h"
#include "journal.h"
#include "os_io.h"
#include "pair.h"
#include "txn_blocks.h"
#include "txn_internal.h"

struct dbm_transaction {
    TxnBlocks pages;           /* changed pages */
    unsigned char **dir_blocks; /* changed directory blocks by number, or null */
    int32_t dir_blocks_len;    /* entries of dir_blocks */
    int64_t memory;            /* bytes of pages held in memory */
    int64_t memory_cap;        /* most bytes of pages held in memory */
    int64_t pag_end;           /* bytes of N.pag as the transaction sees it */
    int64_t dir_bits;          /* directory bits as the transaction sees them */
    int64_t pag_size_before;   /* N.pag's size at dbm_begin */
    JournalWriter journal;     /* no file until a page spills or the commit */
};

namespace {

dbm_transaction *new_transaction(const DBM *db) {
    dbm_transaction *txn = static_cast<dbm_transaction *>(calloc(1, sizeof(dbm_transaction)));
    if (txn == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    txn->memory_cap = db->txn_memory;
    txn->pag_end = db->pag_size;
    txn->dir_bits = db->dir_bits;
    txn->pag_size_before = db->pag_size;
    journal_writer_init(&txn->journal);
    return txn;
}

void free_transaction(dbm_transaction *txn) {
    txn_blocks_free(&txn->pages);
    for (int32_t b = 0; b < txn->dir_blocks_len; b++)
        free(txn->dir_blocks[b]);
    free(txn->dir_blocks);
    journal_writer_close(&txn->journal);
    free(txn);
}

// Makes the journal when the first page spills or the commit begins.
// With APPEND (a durable commit whose base no one wrote since this
// handle's last durable commit) the journal that commit kept takes this
// one after its own, while it is below its checkpoint size; otherwise the
// journal starts anew, checkpointing commits it held (FILES_SYNCED: the
// files were just synced).
int ensure_journal(DBM *db, bool append, bool files_synced) {
    dbm_transaction *txn = db->txn;
    if (txn->journal.fd >= 0)
        return 0;
    // Another handle's dbm_sync may have spent the journal without moving
    // the change count: a commit appended to a spent journal would be
    // replayed by no one.
    if (append && db->journal_kept >= 0 && db->kept_commits_end > 0 &&
        db->kept_commits_end < JOURNAL_CHECKPOINT_SIZE && journal_holds_commits(db->journal_kept)) {
        JournalPosition at = {db->kept_commits_end, db->kept_commits_crc, db->kept_commits_records};
        if (journal_resume(&txn->journal, db->journal_kept, at) < 0)
            return -1;
        db->journal_kept = -1; // the writer's until the commit keeps it again
        return 0;
    }
    db->kept_commits_end = 0;
    return journal_start(&txn->journal, db->journal_name, db->pag_fd, db->dir_fd, files_synced,
                         txn->pag_size_before, db->journal_kept);
}

// Gives the journal a resumed writer took back to the handle, keeping the
// commits it held before (nothing that follows them reads as a commit).
void give_back_resumed_journal(DBM *db) {
    JournalWriter *journal = &db->txn->journal;
    if (!journal->resumed || journal->fd < 0)
        return;
    // Nothing of the transaction was written in place.
    journal_set_state(journal->fd, JOURNAL_IN_PLACE);
    db->journal_kept = journal->fd;
    journal->fd = -1;
}

// Ends the transaction: frees it, removing its journal when REMOVE_JOURNAL
// (a journal of a commit that did not get its commit record is of no use).
void end_transaction(DBM *db, bool remove_journal) {
    dbm_transaction *txn = db->txn;
    // A journal that holds earlier commits is kept, whatever this
    // transaction's end.
    give_back_resumed_journal(db);
    bool had_journal = txn->journal.fd >= 0;
    db->txn = nullptr;
    free_transaction(txn);
    if (remove_journal && had_journal) {
        int saved = errno;
        os_unlink(db->journal_name);
        errno = saved;
    }
    // Lookups read the files again: what page_buf holds may be the
    // transaction's.
    db->page_no = -1;
    forget_dir_blocks(db);
}

// After a rollback the key scan goes on from the start of the page it was
// reading, as the files hold it: page_buf may hold the transaction's copy,
// whose keys are gone, and the position counted keys of that copy. So no
// key is skipped; those of that page already returned come again.
void reread_scan_page(DBM *db) {
    int saved = errno;
    db->scan_key = 0;
    if (read_page(db, db->scan_page) < 0)
        db->page_no = -1; // nothing to return from it: the next step reads on
    errno = saved;
}

// Writes the images of ENTRIES[0..COUNT) (sorted pages) into N.pag, runs
// of consecutive pages in one write each. 0 or -1.
int write_pages_in_place(DBM *db, TxnBlock **entries, size_t count) {
    constexpr size_t RUN_PAGES = 256;
    unsigned char *run = static_cast<unsigned char *>(malloc(RUN_PAGES * PAGE_SIZE));
    if (run == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int result = 0;
    size_t i = 0;
    while (i < count && result == 0) {
        uint32_t first = key_number(entries[i]->key);
        size_t n = 0;
        while (i + n < count && n < RUN_PAGES && key_number(entries[i + n]->key) == first + n) {
            TxnBlock *entry = entries[i + n];
            unsigned char *to = run + n * PAGE_SIZE;
            if (entry->bytes != nullptr)
                memcpy(to, entry->bytes, PAGE_SIZE);
            else if (journal_read(&db->txn->journal, entry->journal_at, to, PAGE_SIZE) < 0)
                result = -1;
            n++;
        }
        if (result == 0)
            result = os_write_at(db->pag_fd, run, n * PAGE_SIZE, int64_t{first} * PAGE_SIZE);
        i += n;
    }
    int saved = errno;
    free(run);
    errno = saved;
    return result;
}

int write_dir_blocks_in_place(DBM *db) {
    dbm_transaction *txn = db->txn;
    for (int32_t b = 0; b < txn->dir_blocks_len; b++)
        if (txn->dir_blocks[b] != nullptr &&
            os_write_at(db->dir_fd, txn->dir_blocks[b], DIR_BLOCK_SIZE, int64_t{b} * DIR_BLOCK_SIZE) < 0)
            return -1;
    return 0;
}

// True when the file FD, of status ST, may have holes before its end. The
// blocks it takes are no sure sign either way: space set aside past its
// end and a file system's own preallocation count among them, hiding
// holes; compression lowers them, showing holes that are none. So the file
// system is asked where the first hole lies; where it cannot tell holes
// from data, fewer blocks than bytes are taken for holes.
bool may_have_holes(int fd, const struct stat &st) {
    if (st.st_size == 0)
        return false;
    return int64_t{st.st_blocks} * 512 < st.st_size || os_next_hole(fd, 0) < st.st_size;
}

bool changed_dir_blocks(const dbm_transaction *txn) {
    for (int32_t b = 0; b < txn->dir_blocks_len; b++)
        if (txn->dir_blocks[b] != nullptr)
            return true;
    return false;
}

// Ranges of a file whose blocks are set aside, asked of the file system a
// batch at a time as a commit's runs of blocks, in order, are looked at.
constexpr int EXTENT_BATCH = 128;

struct SpaceLook {
    int fd;
    int64_t size;        /* the file's size */
    int64_t span_end;    /* the end of the last run looked at, within SIZE */
    bool every_run;      /* the file's extents say nothing: every run is reserved */
    bool may_have_holes; /* with EVERY_RUN: a run within SIZE may lie in a hole */
    os_extent extents[EXTENT_BATCH];
    int count;           /* ranges in EXTENTS */
    int next;            /* the first of them not wholly before the run looked at */
    int64_t known_from;  /* EXTENTS lists every range in [KNOWN_FROM, KNOWN_END) */
    int64_t known_end;
};

// Starts the look at FD for runs up to SPAN_END. On a file system that
// writes an overwrite into new blocks (btrfs), space found set aside says
// nothing of what an overwrite needs; no look can tell, so there, as where
// the extents cannot be asked, a file with a hole anywhere reserves every
// run (on btrfs a reservation of blocks a file has sets nothing aside:
// its copy-on-write space is not reserved, as it never was).
void start_space_look(SpaceLook *look, int fd, const struct stat &st, int64_t span_end) {
    look->fd = fd;
    look->size = st.st_size;
    look->span_end = span_end < st.st_size ? span_end : st.st_size;
    look->count = look->next = 0;
    look->known_from = look->known_end = 0;
    look->every_run = os_overwrite_allocates(fd);
    look->may_have_holes = look->every_run && may_have_holes(fd, st);
}

// True when [OFFSET, OFFSET + LENGTH) of the file needs space set aside
// before a commit writes it: it reaches past the file's end, or some of it
// lies in a hole. Runs are asked in ascending order.
bool needs_space(SpaceLook *look, int64_t offset, int64_t length) {
    int64_t end = offset + length;
    if (end > look->size)
        return true;
    if (look->every_run)
        return look->may_have_holes;
    int64_t at = offset;
    while (at < end) {
        if (at < look->known_from || at >= look->known_end) {
            int saved = errno;
            int count = os_allocated_extents(look->fd, at, look->span_end, look->extents, EXTENT_BATCH,
                                             &look->known_end);
            if (count < 0) {
                // Refused or failed: back to what is known without a look.
                struct stat st;
                look->every_run = true;
                look->may_have_holes = os_file_status(look->fd, &st) < 0 || may_have_holes(look->fd, st);
                errno = saved;
                return look->may_have_holes;
            }
            look->count = count;
            look->next = 0;
            look->known_from = at;
        }
        while (look->next < look->count &&
               look->extents[look->next].offset + look->extents[look->next].length <= at)
            look->next++;
        if (look->next == look->count) {
            if (at < look->known_end)
                return true; // a hole from AT to the end of what is known
            continue;
        }
        const os_extent &e = look->extents[look->next];
        if (e.offset > at)
            return true; // a hole before the next range
        at = e.offset + e.length;
    }
    return false;
}

// Sets aside the space the pages and directory blocks will take where the
// files have none yet, so that a full disk fails the commit before the
// commit record rather than half-way through writing them: past the end of
// each file, and in its holes. The runs of consecutive changed pages that
// lie on blocks the file has (written, preallocated, or written and not
// yet placed) need nothing: one look at the file's extents tells which.
int reserve_space(DBM *db, TxnBlock **entries, size_t count) {
    dbm_transaction *txn = db->txn;
    struct stat st;
    SpaceLook look;
    if (count > 0) {
        if (os_file_status(db->pag_fd, &st) < 0)
            return -1;
        int64_t span_end = (int64_t{key_number(entries[count - 1]->key)} + 1) * PAGE_SIZE;
        start_space_look(&look, db->pag_fd, st, span_end);
    }
    // Runs that need space and start in the block (st_blksize) where the
    // last one ended are set aside in one call. Where st_blksize is the
    // file system's block, blocks are whole and the pages between the runs
    // take nothing more; where it is larger (a stripe, NFS) the call may
    // also fill holes between them: space spent, never too little set aside.
    int64_t block = count > 0 && st.st_blksize > PAGE_SIZE ? int64_t{st.st_blksize} : int64_t{PAGE_SIZE};
    int64_t pending_from = 0, pending_end = 0;
    size_t i = 0;
    while (i < count) {
        uint32_t first = key_number(entries[i]->key);
        size_t n = 1;
        while (i + n < count && key_number(entries[i + n]->key) == first + n)
            n++;
        int64_t offset = int64_t{first} * PAGE_SIZE;
        int64_t length = static_cast<int64_t>(n) * PAGE_SIZE;
        if (needs_space(&look, offset, length)) {
            if (pending_end > pending_from && offset < (pending_end + block - 1) / block * block) {
                pending_end = offset + length;
            } else {
                if (pending_end > pending_from && os_reserve(db->pag_fd, pending_from, pending_end - pending_from) < 0)
                    return -1;
                pending_from = offset;
                pending_end = offset + length;
            }
        }
        i += n;
    }
    if (pending_end > pending_from && os_reserve(db->pag_fd, pending_from, pending_end - pending_from) < 0)
        return -1;
    // Most commits change no directory block: the file is not looked at.
    if (!changed_dir_blocks(txn))
        return 0;
    if (os_file_status(db->dir_fd, &st) < 0)
        return -1;
    start_space_look(&look, db->dir_fd, st, int64_t{txn->dir_blocks_len} * DIR_BLOCK_SIZE);
    for (int32_t b = 0; b < txn->dir_blocks_len; b++) {
        int64_t offset = int64_t{b} * DIR_BLOCK_SIZE;
        if (txn->dir_blocks[b] != nullptr && needs_space(&look, offset, DIR_BLOCK_SIZE) &&
            os_reserve(db->dir_fd, offset, DIR_BLOCK_SIZE) < 0)
            return -1;
    }
    return 0;
}

// Cuts FD to its own size, which frees the blocks reserve_space set aside
// past its end.
void give_back_reserved_space(int fd) {
    int64_t size = os_file_size(fd);
    if (size >= 0)
        os_truncate(fd, size);
}

// Puts every page still in memory and every directory block into the
// journal, then the commit record for change count COUNT. 0 or -1.
int journal_everything(DBM *db, TxnBlock **entries, size_t count, uint32_t change_count, bool append,
                       bool files_synced) {
    dbm_transaction *txn = db->txn;
    if (ensure_journal(db, append, files_synced) < 0)
        return -1;
    for (size_t i = 0; i < count; i++)
        if (entries[i]->bytes != nullptr &&
            journal_add(&txn->journal, JOURNAL_PAGE, key_number(entries[i]->key), entries[i]->bytes,
                        PAGE_SIZE) < 0)
            return -1;
    for (int32_t b = 0; b < txn->dir_blocks_len; b++)
        if (txn->dir_blocks[b] != nullptr &&
            journal_add(&txn->journal, JOURNAL_DIR_BLOCK, static_cast<uint32_t>(b), txn->dir_blocks[b],
                        DIR_BLOCK_SIZE) < 0)
            return -1;
    if (reserve_space(db, entries, count) < 0)
        return -1;
    // The commits before this one are to be completed again, should the
    // handle be killed before its writes in place are done.
    if (txn->journal.resumed && journal_set_state(txn->journal.fd, JOURNAL_PENDING) < 0)
        return -1;
    return journal_commit(&txn->journal, change_count);
}


bool changed_anything(const dbm_transaction *txn) {
    return txn->pages.count > 0 || changed_dir_blocks(txn);
}

// Has the journal of a durable commit reach the disk before anything is
// written in place, and its name with it unless the name is known to be
// there: the journal this handle's last durable commit kept. A journal
// found in place may be one a killed writer made, or an off-mode commit
// that could not remove it cut, whose names no sync covered; and a handle
// that never synced its folder may have made the database's own files.
// 0 or -1.
int sync_journal(DBM *db) {
    dbm_transaction *txn = db->txn;
    if (os_sync_data(txn->journal.fd) < 0)
        return -1;
    bool name_on_disk = txn->journal.resumed ||
                        (!txn->journal.made && db->synced_once && os_same_file(txn->journal.fd, db->journal_kept));
    if (!name_on_disk && os_sync_folder_of(db->journal_name) < 0)
        return -1;
    return 0;
}

// A journal whose records reach its file's end is padded with zeros to
// the next multiple of JOURNAL_PAD: the sync of a file whose size changed
// costs a commit of the file system's own journal too, and the commits
// appended next then write within the size the file has (zeros read as
// no record). Only an optimisation: a padding that fails is let be.
constexpr int64_t JOURNAL_PAD = int64_t{256} << 10;

void pad_journal(const JournalWriter *journal) {
    static const unsigned char zeros[64 << 10] = {};
    int saved = errno;
    int64_t size = os_file_size(journal->fd);
    if (size >= 0 && journal->size >= size) {
        int64_t end = (journal->size / JOURNAL_PAD + 1) * JOURNAL_PAD;
        for (int64_t at = journal->size; at < end;) {
            int64_t piece = end - at < int64_t{sizeof zeros} ? end - at : int64_t{sizeof zeros};
            if (os_write_at(journal->fd, zeros, static_cast<size_t>(piece), at) < 0)
                break;
            at += piece;
        }
    }
    errno = saved;
}

// After a durable commit whose journal holds its commit record failed (a
// sync of it or of the folder): the journal is cut to nothing, on the disk
// too, before it goes, since its removal may not reach the disk, nor
// happen at all, and a whole journal found later would apply the commit
// that returned -1.
// A journal that held earlier commits is cut to where they end instead,
// keeping them.
void unrecord_journal(DBM *db) {
    const JournalWriter *journal = &db->txn->journal;
    if (os_truncate(journal->fd, journal->resumed ? journal->resumed_at : 0) == 0)
        os_sync_data(journal->fd);
}

// Keeps the journal a durable commit cut to nothing, its name on the disk,
// for the next one to know it by.
void keep_journal(DBM *db) {
    if (db->journal_kept >= 0)
        os_close(db->journal_kept);
    db->journal_kept = db->txn->journal.fd;
    db->txn->journal.fd = -1;
}

} // namespace

bool txn_read_page(DBM *db, int32_t p, int64_t *got) {
    dbm_transaction *txn = db->txn;
    TxnBlock *entry = txn_blocks_find(&txn->pages, block_key(BlockFile::pag, static_cast<uint32_t>(p)));
    if (entry == nullptr)
        return false;
    *got = PAGE_SIZE;
    if (entry->bytes != nullptr)
        memcpy(db->page_buf, entry->bytes, PAGE_SIZE);
    else if (journal_read(&txn->journal, entry->journal_at, db->page_buf, PAGE_SIZE) < 0)
        *got = -1;
    if (*got > 0 && !page_is_valid(db->page_buf)) {
        errno = EBADMSG; // the journal's copy was damaged under us
        *got = -1;
    }
    return true;
}

int txn_write_page(DBM *db, const unsigned char *page, int32_t p) {
    dbm_transaction *txn = db->txn;
    uint64_t key = block_key(BlockFile::pag, static_cast<uint32_t>(p));
    TxnBlock *entry = txn_blocks_find(&txn->pages, key);
    if (entry != nullptr && entry->bytes != nullptr) {
        if (entry->bytes != page)
            memcpy(entry->bytes, page, PAGE_SIZE);
        return 0;
    }
    int64_t end = (int64_t{p} + 1) * PAGE_SIZE;
    if (entry == nullptr && txn->memory + PAGE_SIZE <= txn->memory_cap) {
        unsigned char *bytes = static_cast<unsigned char *>(malloc(PAGE_SIZE));
        if (bytes == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        entry = txn_blocks_add(&txn->pages, key);
        if (entry == nullptr) {
            free(bytes);
            return -1;
        }
        memcpy(bytes, page, PAGE_SIZE);
        entry->bytes = bytes;
        txn->memory += PAGE_SIZE;
        if (end > txn->pag_end)
            txn->pag_end = end;
        return 0;
    }
    // Past the cap: the page lives in the journal, its latest image last.
    // A new page gets its entry only once its image is there, and the
    // table its room before that, so that a failure of any step leaves the
    // transaction as it was: no entry without an image, no image without
    // an entry (which the commit would write all the same).
    if (entry == nullptr && !txn_blocks_make_room(&txn->pages))
        return -1;
    if (ensure_journal(db, false, false) < 0)
        return -1;
    int64_t at = journal_add(&txn->journal, JOURNAL_PAGE, static_cast<uint32_t>(p), page, PAGE_SIZE);
    if (at < 0)
        return -1;
    if (entry == nullptr) {
        entry = txn_blocks_add(&txn->pages, key); // has its room
        if (end > txn->pag_end)
            txn->pag_end = end;
    }
    entry->journal_at = at;
    return 0;
}

const unsigned char *txn_dir_block(const DBM *db, int32_t b) {
    const dbm_transaction *txn = db->txn;
    return b < txn->dir_blocks_len ? txn->dir_blocks[b] : nullptr;
}

int txn_set_dir_bit(DBM *db, int64_t d) {
    dbm_transaction *txn = db->txn;
    int64_t c = d / 8;
    int32_t b = static_cast<int32_t>(c / DIR_BLOCK_SIZE);
    if (b >= txn->dir_blocks_len) {
        int32_t length = txn->dir_blocks_len == 0 ? 8 : txn->dir_blocks_len;
        while (length <= b)
            length *= 2;
        unsigned char **grown =
            static_cast<unsigned char **>(realloc(txn->dir_blocks, sizeof(unsigned char *) * static_cast<size_t>(length)));
        if (grown == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        for (int32_t i = txn->dir_blocks_len; i < length; i++)
            grown[i] = nullptr;
        txn->dir_blocks = grown;
        txn->dir_blocks_len = length;
    }
    if (txn->dir_blocks[b] == nullptr) {
        unsigned char *block = static_cast<unsigned char *>(malloc(DIR_BLOCK_SIZE));
        if (block == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        if (dir_block_from_files(db, b, block) < 0) {
            free(block);
            return -1;
        }
        txn->dir_blocks[b] = block;
    }
    txn->dir_blocks[b][c % DIR_BLOCK_SIZE] |= static_cast<unsigned char>(1u << (d % 8));
    // The whole block is written at the commit, as a store outside a
    // transaction writes a block the file does not hold yet.
    int64_t bits = (int64_t{b} + 1) * DIR_BLOCK_BITS;
    if (bits > txn->dir_bits)
        txn->dir_bits = bits;
    return 0;
}

int64_t txn_dir_bits(const DBM *db) { return db->txn->dir_bits; }

int64_t txn_pag_end(const DBM *db) { return db->txn->pag_end; }

int64_t txn_next_page(const DBM *db, int32_t from) {
    const TxnBlocks *pages = &db->txn->pages;
    int64_t next = -1;
    for (size_t i = 0; i < pages->capacity; i++) {
        if (pages->slots[i].key == 0)
            continue;
        int64_t p = key_number(pages->slots[i].key);
        if (p >= from && (next < 0 || p < next))
            next = p;
    }
    return next;
}

void txn_discard(DBM *db) {
    if (db->txn == nullptr)
        return;
    if (share_in_its_process(db)) {
        end_transaction(db, true);
        share_end_transaction(db, false);
    } else {
        end_transaction(db, false); // the files and locks are the parent's
    }
}

int dbm_begin(DBM *db) {
    if (db == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (db->read_only) {
        errno = EPERM;
        return -1;
    }
    // A child's copy of its parent's transaction is the parent's: refused
    // as every other call on the handle is, not taken for a nested begin.
    if (!share_in_its_process(db))
        return -1;
    if (db->txn != nullptr) {
        errno = EBUSY;
        return -1;
    }
    int saved = errno;
    if (share_begin_transaction(db) < 0)
        return -1;
    // The transaction takes the files' sizes from the handle: a handle
    // whose last reading of them failed (it distrusts its caches until
    // the next lookup) reads them now, or the transaction would walk a
    // directory without its latest bits and store where no lookup looks.
    if (catch_up(db) < 0) {
        share_end_transaction(db, false);
        return -1;
    }
    db->txn = new_transaction(db);
    if (db->txn == nullptr) {
        share_end_transaction(db, false);
        errno = ENOMEM;
        return -1;
    }
    db->page_no = -1;
    errno = saved;
    return 0;
}

int dbm_commit(DBM *db) {
    if (db == nullptr || db->txn == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!share_in_its_process(db))
        return -1;
    dbm_transaction *txn = db->txn;
    if (!changed_anything(txn)) {
        end_transaction(db, true);
        share_end_transaction(db, false);
        return 0;
    }
    int saved = errno;
    size_t count = txn->pages.count;
    TxnBlock **entries = nullptr;
    if (count > 0 && (entries = txn_blocks_sorted(&txn->pages)) == nullptr) {
        dbm_abort(db);
        errno = ENOMEM;
        return -1;
    }
    bool durable = db->sync_mode != DBM_SYNC_OFF;
    uint32_t count_before = db->seq_seen;
    uint32_t change_count = 0;
    // A durable commit whose base no one wrote since this handle's last
    // durable commit appends to the journal that commit kept; otherwise
    // the files are synced first, which checkpoints the commits there.
    bool base_unsynced = durable && base_may_be_unsynced(db, count_before);
    int prepared = share_mark_commit(db, &change_count) < 0 || (base_unsynced && sync_both_files(db) < 0)
                       ? -1
                       : journal_everything(db, entries, count, change_count, durable && !base_unsynced,
                                            base_unsynced);
    bool recorded = prepared == 0;
    // A journal that stays, holding the commit, is padded before its sync.
    if (recorded && durable && txn->journal.pag_owner && db->lock_fd >= 0)
        pad_journal(&txn->journal);
    if (recorded && durable)
        prepared = sync_journal(db);
    if (prepared < 0) {
        // The files are as they were: only the journal was written. The
        // space set aside past their ends goes back (a file cut to its own
        // size gives up the blocks it holds beyond it).
        int failed = errno;
        if (recorded)
            unrecord_journal(db);
        give_back_reserved_space(db->pag_fd);
        give_back_reserved_space(db->dir_fd);
        free(entries);
        end_transaction(db, true);
        share_end_transaction(db, change_count != 0);
        reread_scan_page(db);
        errno = failed;
        return -1;
    }
    // From here the transaction is committed: the journal completes it
    // whatever happens to the writes below.
    bool applied = write_pages_in_place(db, entries, count) == 0 && write_dir_blocks_in_place(db) == 0;
    free(entries);
    // A durable commit whose journal stays, marked in place, leaves its
    // writes in place unsynced: the journal replays them after a power
    // cut, in the next boot (one with no boot id to tell it syncs them).
    // A journal that goes does so only once the blocks written in place
    // are on the disk; should their sync fail, the journal (on the disk
    // already) stays to complete the commit.
    unsigned char boot[OS_BOOT_ID_SIZE];
    bool keep = durable && txn->journal.pag_owner;
    bool in_place_unsynced = keep && db->lock_fd >= 0 && os_boot_id(boot) == 0;
    if (applied && durable && !in_place_unsynced)
        applied = (count == 0 || os_sync_data(db->pag_fd) == 0) &&
                  (!changed_dir_blocks(txn) || os_sync_data(db->dir_fd) == 0);
    if (applied) {
        // The journal goes before the count is made even again: a kill in
        // between leaves an odd count without a journal, a finished change.
        // Where it cannot be removed it is cut to nothing, which no open
        // takes for a commit: left whole, it would be applied again later,
        // over stores made since by handles that saw no odd count. A
        // durable commit marks it spent instead and keeps the file, so
        // that the next one makes no new name in the folder, which would
        // need a sync of the folder too, and writes over it without
        // changing its size.
        // A journal its maker could not give to the page file's owner is
        // removed all the same: in a sticky folder the owner could not
        // remove it, and every commit of the owner would fail on it.
        // A journal kept in place keeps the commit, and the next durable
        // commit appends to it; one left pending (its state word not
        // written) is completed by the next handle, as after a kill.
        JournalPosition at = journal_position(&txn->journal);
        if (in_place_unsynced) {
            applied = journal_set_state(txn->journal.fd, JOURNAL_IN_PLACE) == 0;
            if (applied) {
                keep_journal(db);
                db->kept_commits_end = at.end;
                db->kept_commits_crc = at.crc;
                db->kept_commits_records = at.records;
            }
        } else if (keep && journal_spend(txn->journal.fd) == 0) {
            keep_journal(db);
            db->kept_commits_end = 0;
            applied = true;
        } else if (keep) {
            applied = os_unlink(db->journal_name) == 0;
        } else {
            applied = os_unlink(db->journal_name) == 0 || os_truncate(txn->journal.fd, 0) == 0;
        }
        journal_writer_close(&txn->journal);
    } else {
        // Left pending, the journal completes the commit at the next
        // change or open; one this commit appended to is not given back
        // marked in place, which in this boot nothing would complete.
        journal_writer_close(&txn->journal);
        db->kept_commits_end = 0;
    }
    end_transaction(db, false);
    note_files_changed(db);
    db->journal_left = !applied;
    share_end_transaction(db, applied);
    if (applied && durable)
        note_synced(db);
    errno = saved;
    return 0;
}

int dbm_abort(DBM *db) {
    if (db == nullptr || db->txn == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!share_in_its_process(db))
        return -1;
    int saved = errno;
    end_transaction(db, true);
    share_end_transaction(db, false);
    reread_scan_page(db);
    errno = saved;
    return 0;
}

int dbm_in_transaction(DBM *db) { return db != nullptr && db->txn != nullptr; }

int dbm_set_transaction_memory(DBM *db, int64_t bytes) {
    if (db == nullptr || bytes < 0) {
        errno = EINVAL;
        return -1;
    }
    db->txn_memory = bytes;
    return 0;
}
