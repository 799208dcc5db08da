/*
 * page_summary.cpp --
 *
 *	The per-handle summary of pages: slots made from a page's index and
 *	keys, looked up by page number, dropped by generation.
 */
#include "page_summary.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sys/mman.h>

#include "hash.h"
#include "os_io.h"

namespace {

constexpr uint32_t GENERATION_MAX = (uint32_t{1} << 24) - 1;

// Fewest slots a summary takes: a small file needs no more.
constexpr uint32_t SLOTS_MIN = 64;

uint32_t pack_pair(uint32_t tag, int key_at, int value_at) {
    return tag << 20 | static_cast<uint32_t>(key_at) << 10 | static_cast<uint32_t>(value_at);
}

int pair_key_at(uint32_t pair) { return static_cast<int>((pair >> 10) & 1023); }
int pair_value_at(uint32_t pair) { return static_cast<int>(pair & 1023); }

// Bytes of the mapping for CAPACITY slots.
size_t slots_bytes(uint32_t capacity) {
    return size_t{capacity} * sizeof(SummarySlot);
}

// CAPACITY slots of zeroed memory mapped from the system, page-aligned (so
// each slot lies within one cache line); null when they cannot be had.
// Mapped rather than taken from malloc: calloc may wipe memory it takes
// back from its own heap, and a sanitizer's allocator marks every byte of
// a block in its shadow at calloc and again at free, all of it made
// resident, where a summary touches only the pages of the slots it uses.
// A lookup goes on without the slots: errno stays as it was.
SummarySlot *zeroed_slots(uint32_t capacity) {
    int saved = errno;
    void *memory = os_calls.mmap(nullptr, slots_bytes(capacity), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    errno = saved;
    return memory == MAP_FAILED ? nullptr : static_cast<SummarySlot *>(memory);
}

void release_slots(SummarySlot *slots, uint32_t capacity) {
    if (slots == nullptr)
        return;
    int saved = errno;
    os_calls.munmap(slots, slots_bytes(capacity));
    errno = saved;
}

} // namespace

dbm_page_summary *summary_new(uint32_t limit) {
    dbm_page_summary *summary = static_cast<dbm_page_summary *>(malloc(sizeof(dbm_page_summary)));
    if (summary == nullptr)
        return nullptr;
    summary->slots = nullptr;
    summary->capacity = 0;
    summary->generation = 1;
    summary->limit = limit;
    return summary;
}

void summary_free(dbm_page_summary *summary) {
    if (summary == nullptr)
        return;
    release_slots(summary->slots, summary->capacity);
    free(summary);
}

bool summary_fit(dbm_page_summary *summary, int64_t pages) {
    uint32_t want = SLOTS_MIN;
    while (want < pages && want < summary->limit)
        want *= 2;
    if (want > summary->limit)
        want = summary->limit;
    // A limit that is no power of two: the largest power below it.
    while (want & (want - 1))
        want &= want - 1;
    if (want <= summary->capacity)
        return summary->capacity > 0;
    SummarySlot *slots = zeroed_slots(want);
    if (slots == nullptr)
        return summary->capacity > 0; // the old slots serve on
    release_slots(summary->slots, summary->capacity);
    summary->slots = slots;
    summary->capacity = want;
    summary->generation = 1;
    return true;
}

void summary_clear(dbm_page_summary *summary) {
    if (summary == nullptr || summary->capacity == 0)
        return;
    if (summary->generation == GENERATION_MAX) {
        // Stamps of an old generation would come back into use: start on
        // fresh memory (wiping the old would make all of it resident).
        SummarySlot *slots = zeroed_slots(summary->capacity);
        if (slots != nullptr) {
            release_slots(summary->slots, summary->capacity);
            summary->slots = slots;
        } else {
            memset(summary->slots, 0, sizeof(SummarySlot) * summary->capacity);
        }
        summary->generation = 0;
    }
    summary->generation++;
}

void summary_forget(dbm_page_summary *summary, int32_t p) {
    if (summary == nullptr || summary->capacity == 0)
        return;
    SummarySlot *slot = &summary->slots[static_cast<uint32_t>(p) & (summary->capacity - 1)];
    if (slot->page == static_cast<uint32_t>(p))
        slot->stamp = 0;
}

void summary_put(dbm_page_summary *summary, int32_t p, const unsigned char *page, const PageIndex &index) {
    if (summary == nullptr || summary->capacity == 0)
        return;
    SummarySlot *slot = &summary->slots[static_cast<uint32_t>(p) & (summary->capacity - 1)];
    if (index.pairs > SUMMARY_PAIRS) {
        if (slot->page == static_cast<uint32_t>(p))
            slot->stamp = 0;
        return;
    }
    int upper = PAGE_SIZE;
    for (int j = 0; j < index.pairs; j++) {
        int key_at = index.key_at[j];
        uint32_t hash = key_hash(reinterpret_cast<const char *>(page + key_at), static_cast<size_t>(upper - key_at));
        slot->pairs[j] = pack_pair(summary_tag(hash), key_at, index.value_at[j]);
        upper = index.value_at[j];
    }
    slot->page = static_cast<uint32_t>(p);
    slot->stamp = summary->generation << 8 | static_cast<uint32_t>(index.pairs);
}

void summary_page_written(dbm_page_summary *summary, int32_t p, const unsigned char *page) {
    if (summary_find(summary, p) == nullptr)
        return; // not summarized: the next lookup that reads it summarizes it
    PageIndex index;
    if (page_search(page, nullptr, 0, nullptr, nullptr, &index) == PageSearch::malformed) {
        summary_forget(summary, p);
        return;
    }
    summary_put(summary, p, page, index);
}

SummaryAnswer summary_search(const SummarySlot *slot, uint32_t tag, const unsigned char *page,
                             const char *key, int size, int *value_at, int *value_size) {
    int pairs = static_cast<int>(slot->stamp & 0xFF);
    for (int j = 0; j < pairs; j++) {
        uint32_t pair = slot->pairs[j];
        if (pair >> 20 != tag)
            continue;
        if (page == nullptr)
            return SummaryAnswer::candidate;
        int key_at = pair_key_at(pair);
        int at = pair_value_at(pair);
        int upper = j == 0 ? PAGE_SIZE : pair_value_at(slot->pairs[j - 1]);
        // The page must still have the index the slot was made from, at
        // least where this pair lies.
        if (entry_once(page, 0) != 2 * pairs || entry_once(page, 2 * j + 1) != key_at ||
            entry_once(page, 2 * j + 2) != at || (j > 0 && entry_once(page, 2 * j) != upper))
            return SummaryAnswer::doubt;
        if (size == upper - key_at && memcmp(key, page + key_at, static_cast<size_t>(size)) == 0) {
            *value_at = at;
            *value_size = key_at - at;
            return SummaryAnswer::found;
        }
    }
    return SummaryAnswer::absent;
}
