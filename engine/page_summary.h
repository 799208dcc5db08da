/*
 * page_summary.h --
 *
 *	A handle's summary of the pages its lookups have read: for each page a
 *	64-byte slot with a 12-bit tag of every key's hash and where the pair
 *	lies on the page. A miss then reads one slot instead of the page, and a
 *	hit compares one key. A slot says what the page held when this handle
 *	last read or wrote it; it is dropped whenever the files may have
 *	changed otherwise (a new change count, a refresh from the files): the
 *	caller keeps it true.
 *
 *	Slots are kept direct-mapped by page number, one per page of the page
 *	file up to the handle's limit (dbm_set_summary_memory), in memory mapped
 *	zeroed from the system, so that only the slots of pages looked up take
 *	resident memory. Dropping all of them is one step (a new generation).
 */
#ifndef MORVO_PAGE_SUMMARY_H
#define MORVO_PAGE_SUMMARY_H

#include <stdint.h>

#include "pair.h"

/* Pairs one slot describes; a page with more has no slot. */
constexpr int SUMMARY_PAIRS = 14;

/*
 * One page's summary. Pair j is tag << 20 | key_at << 10 | value_at: its
 * key lies at [key_at, previous pair's value_at or PAGE_SIZE), its value at
 * [value_at, key_at).
 */
struct alignas(64) SummarySlot {
    uint32_t page;                  /* page number */
    uint32_t stamp;                 /* generation << 8 | pairs; 0: empty */
    uint32_t pairs[SUMMARY_PAIRS];  /* the pairs in storage order */
};

struct dbm_page_summary {
    SummarySlot *slots;   /* capacity slots, or null: mapped, page-aligned */
    uint32_t capacity;    /* a power of two, or 0 */
    uint32_t generation;  /* stamps of this generation are current */
    uint32_t limit;       /* most slots the handle may have */
};

/* The tag of a key whose hash is HASH. */
inline uint32_t summary_tag(uint32_t hash) {
    // Keys on one page share their low hash bits: the multiplication moves
    // every bit into the top twelve.
    return (hash * 0x9E3779B1u) >> 20;
}

/* A new summary of at most LIMIT slots and no slots yet, or null. */
dbm_page_summary *summary_new(uint32_t limit);
void summary_free(dbm_page_summary *summary);

/*
 * Makes room for a file of PAGES pages (at most the limit); a summary that
 * grows loses its slots. False when it has no slots (none allowed, or
 * the memory could not be had).
 */
bool summary_fit(dbm_page_summary *summary, int64_t pages);

/* Drops every slot. SUMMARY may be null. */
void summary_clear(dbm_page_summary *summary);

/* The current slot of page P, or null. */
inline const SummarySlot *summary_find(const dbm_page_summary *summary, int32_t p) {
    if (summary == nullptr || summary->capacity == 0)
        return nullptr;
    const SummarySlot *slot = &summary->slots[static_cast<uint32_t>(p) & (summary->capacity - 1)];
    if (slot->page != static_cast<uint32_t>(p) || (slot->stamp >> 8) != summary->generation)
        return nullptr;
    return slot;
}

/*
 * Summarizes page P from PAGE, whose pairs lie as INDEX says (page_search
 * read it); a page of more than SUMMARY_PAIRS pairs takes no slot.
 */
void summary_put(dbm_page_summary *summary, int32_t p, const unsigned char *page, const PageIndex &index);

/* After page P was written as PAGE: its slot, if it has one, follows. */
void summary_page_written(dbm_page_summary *summary, int32_t p, const unsigned char *page);

/* Drops the slot of page P. */
void summary_forget(dbm_page_summary *summary, int32_t p);

/* What summary_search tells. */
enum class SummaryAnswer { absent, found, candidate, doubt };

/*
 * Looks KEY/SIZE of hash tag TAG up in SLOT. Without PAGE: absent when no
 * key of the page has the tag, otherwise candidate (the page must tell).
 * With PAGE, the whole page where it lies: found (value at *VALUE_AT, of
 * *VALUE_SIZE bytes), absent, or doubt when the page's index is not the
 * one summarized. Every read of PAGE is at an offset the slot holds,
 * below PAGE_SIZE.
 */
SummaryAnswer summary_search(const SummarySlot *slot, uint32_t tag, const unsigned char *page,
                             const char *key, int size, int *value_at, int *value_size);

#endif /* MORVO_PAGE_SUMMARY_H */
