/*
 * txn_blocks.cpp --
 *
 *	The table of a transaction's changed blocks (see txn_blocks.h).
 */
#include "txn_blocks.h"

#include <errno.h>
#include <stdlib.h>

namespace {

// The mask replaces a modulo, so capacity must be a nonzero power of two.
size_t slot_of(uint64_t key, size_t capacity) {
    // Fibonacci hashing spreads the consecutive page numbers of a bulk
    // load over the table.
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & (capacity - 1);
}

// Linear probing, wrapping at the end: stops at the key's own slot or at the first free one, where
// it would go. The loop ends because the table is kept at most half full.
TxnBlock *probe(TxnBlock *slots, size_t capacity, uint64_t key) {
    size_t i = slot_of(key, capacity);
    while (slots[i].key != 0 && slots[i].key != key)
        i = (i + 1) & (capacity - 1);
    return &slots[i];
}

bool grow(TxnBlocks *blocks) {
    size_t capacity = blocks->capacity == 0 ? 256 : 2 * blocks->capacity;
    TxnBlock *slots = static_cast<TxnBlock *>(calloc(capacity, sizeof(TxnBlock)));
    if (slots == nullptr)
        return false;
    // A slot depends on the capacity, so every entry is placed anew. The bytes pointers move
    // along, which is why only the old array is freed; pointers to its entries dangle from then
    // on.
    for (size_t i = 0; i < blocks->capacity; i++)
        if (blocks->slots[i].key != 0)
            *probe(slots, capacity, blocks->slots[i].key) = blocks->slots[i];
    free(blocks->slots);
    blocks->slots = slots;
    blocks->capacity = capacity;
    return true;
}

int by_key(const void *a, const void *b) {
    // Compared, not subtracted: a 64-bit difference would not fit the int result.
    uint64_t x = (*static_cast<TxnBlock *const *>(a))->key;
    uint64_t y = (*static_cast<TxnBlock *const *>(b))->key;
    return x < y ? -1 : x > y;
}

} // namespace

TxnBlock *txn_blocks_find(const TxnBlocks *blocks, uint64_t key) {
    // An empty table may have no slots to probe.
    if (blocks->count == 0)
        return nullptr;
    TxnBlock *slot = probe(blocks->slots, blocks->capacity, key);
    return slot->key == key ? slot : nullptr;
}

bool txn_blocks_make_room(TxnBlocks *blocks) {
    // At capacity 256 the 128th entry still fits (2 * 128 = 256); the 129th doubles the table to
    // 512.
    if (2 * (blocks->count + 1) > blocks->capacity && !grow(blocks)) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

TxnBlock *txn_blocks_add(TxnBlocks *blocks, uint64_t key) {
    if (!txn_blocks_make_room(blocks))
        return nullptr;
    // An entry already under this key would be overwritten, its bytes leaked and count raised
    // twice.
    TxnBlock *slot = probe(blocks->slots, blocks->capacity, key);
    *slot = {key, nullptr, -1};
    blocks->count++;
    return slot;
}

TxnBlock **txn_blocks_sorted(const TxnBlocks *blocks) {
    // The extra byte keeps the request above zero, so null means out of memory even with no
    // entries.
    TxnBlock **sorted = static_cast<TxnBlock **>(malloc(blocks->count * sizeof(TxnBlock *) + 1));
    if (sorted == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t n = 0;
    for (size_t i = 0; i < blocks->capacity; i++)
        if (blocks->slots[i].key != 0)
            sorted[n++] = &blocks->slots[i];
    qsort(sorted, n, sizeof(TxnBlock *), by_key);
    return sorted;
}

void txn_blocks_free(TxnBlocks *blocks) {
    // Free slots hold null bytes, which free ignores.
    for (size_t i = 0; i < blocks->capacity; i++)
        free(blocks->slots[i].bytes);
    free(blocks->slots);
    *blocks = {nullptr, 0, 0};
}
