/*
 * txn_blocks.h --
 *
 *	The blocks a transaction has changed: pages of N.pag and blocks of
 *	N.dir, by number, each held in memory or, past the transaction's
 *	memory cap, only in the journal at the offset of its latest image.
 *	An open-addressing table: found in one probe or a few, grown at half
 *	full, never shrunk (a transaction ends by freeing it whole).
 */
#ifndef MORVO_TXN_BLOCKS_H
#define MORVO_TXN_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

enum class BlockFile : uint32_t { pag = 1, dir = 2 };

struct TxnBlock {
    uint64_t key;          /* block_key(file, number); 0 marks a free slot */
    unsigned char *bytes;  /* the block's bytes, or null: in the journal */
    int64_t journal_at;    /* offset of its latest image in the journal, or -1 */
};

struct TxnBlocks {
    TxnBlock *slots;
    size_t capacity; /* a power of two, or 0 */
    size_t count;
};

inline uint64_t block_key(BlockFile file, uint32_t number) {
    return uint64_t{static_cast<uint32_t>(file)} << 32 | number;
}
inline BlockFile key_file(uint64_t key) { return static_cast<BlockFile>(key >> 32); }
inline uint32_t key_number(uint64_t key) { return static_cast<uint32_t>(key); }

/* The entry for KEY, or null. */
TxnBlock *txn_blocks_find(const TxnBlocks *blocks, uint64_t key);

/* A new entry for KEY (absent so far), bytes null, journal_at -1; null
 * with errno ENOMEM when the table cannot grow. */
TxnBlock *txn_blocks_add(TxnBlocks *blocks, uint64_t key);

/* Makes room for one more entry, so that the next txn_blocks_add cannot
 * fail; false with errno ENOMEM when the table cannot grow. */
bool txn_blocks_make_room(TxnBlocks *blocks);

/*
 * The entries in increasing key order (the pages by number, then the
 * directory blocks): an array of COUNT pointers the caller frees, or
 * null with errno ENOMEM (also for an empty table: check count first).
 */
TxnBlock **txn_blocks_sorted(const TxnBlocks *blocks);

/* Frees every entry's bytes and the table; it is then empty. */
void txn_blocks_free(TxnBlocks *blocks);

#endif /* MORVO_TXN_BLOCKS_H */
