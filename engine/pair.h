/*
 * pair.h --
 *
 *	The page format and the routines that work on one page in memory. A
 *	page is PAGE_SIZE bytes. It starts with an index of signed 16-bit
 *	little-endian entries: entry 0 is the count n of offsets that follow,
 *	and pair j has its key offset in entry 2j+1 and its value offset in
 *	entry 2j+2. Pair bytes are packed from the end of the page downwards,
 *	key above value, with no terminators or lengths. An all-zero page is a
 *	valid empty page. None of these routines does any I/O.
 */
#ifndef MORVO_PAIR_H
#define MORVO_PAIR_H

#include <stdint.h>

#include "sdbm.h"

/* "No item": what lookups return when there is nothing to return. */
constexpr datum null_datum = {nullptr, 0};

/* Index entry I of PAGE, decoded from little-endian. */
inline int entry(const unsigned char *page, int i) {
    return static_cast<int16_t>(static_cast<uint16_t>(page[2 * i] | (page[2 * i + 1] << 8)));
}

/*
 * Index entry I of a page that another process may be rewriting (a
 * mapping): read once, through volatile, so that the compiler neither
 * reads it again after it was checked nor tears it differently.
 */
inline int entry_once(const unsigned char *page, int i) {
    const volatile unsigned char *at = page + 2 * i;
    unsigned low = at[0];
    unsigned high = at[1];
    return static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
}

/* Sets index entry I of PAGE to V, encoded little-endian. */
inline void set_entry(unsigned char *page, int i, int v) {
    uint16_t u = static_cast<uint16_t>(v);
    page[2 * i] = static_cast<unsigned char>(u & 0xFF);
    page[2 * i + 1] = static_cast<unsigned char>(u >> 8);
}

/* True when a pair of NEED bytes (key size + value size) fits on PAGE. */
bool page_fits(const unsigned char *page, int need);

/* Appends KEY and VALUE to PAGE; the caller has made sure they fit. */
void page_put_pair(unsigned char *page, datum key, datum value);

/*
 * The index entry (odd, >= 1) of the first key of N entries equal to
 * KEY/SIZE, or 0 when none is.
 */
int page_find_key(const unsigned char *page, int n, const char *key, int size);

/* The value of KEY, pointing into PAGE, or the null datum. */
datum page_get_value(unsigned char *page, datum key);

/* True when KEY is on PAGE. */
bool page_has_key(const unsigned char *page, datum key);

/* The K-th key (K >= 1) in storage order, pointing into PAGE, or null. */
datum page_nth_key(unsigned char *page, int k);

/* Removes the first pair with KEY; 1 if one was removed, 0 if absent. */
int page_delete_pair(unsigned char *page, datum key);

/*
 * Divides the pairs of PAGE by hash bit SBIT: pairs whose key hash has the
 * bit set move to NEW_PAGE, the others stay; both keep storage order.
 */
void page_split(unsigned char *page, unsigned char *new_page, uint32_t sbit);

/*
 * True when PAGE's index is well formed and no pair on it holds more than
 * PAIR_MAX bytes of key and value; guards every page read from disk.
 */
bool page_is_valid(const unsigned char *page);

/* Pairs a page can hold: 510 index entries after the count. */
constexpr int PAGE_PAIRS_MAX = 255;

/* Where the pairs of a page lie, as page_search read its index. */
struct PageIndex {
    int pairs;                       /* pairs on the page */
    int16_t key_at[PAGE_PAIRS_MAX];   /* offset of pair j's key */
    int16_t value_at[PAGE_PAIRS_MAX]; /* offset of pair j's value */
};

/* What page_search found. */
enum class PageSearch { absent, found, malformed };

/*
 * Looks KEY/SIZE up on PAGE where it lies, also in a mapping that another
 * process may be rewriting meanwhile: every index entry is read once and
 * checked before it is used, so no read leaves the page whatever its bytes
 * are or become. On a page that does not change under it the result is
 * what page_is_valid and page_get_value give: malformed for a page that
 * fails page_is_valid (whether or not the key comes before the fault),
 * else found, with the value's offset and size in *VALUE_AT and
 * *VALUE_SIZE, or absent. A null KEY looks for nothing and only checks the
 * page. When INDEX is not null it receives the pairs' offsets (on a page
 * that is not malformed).
 */
PageSearch page_search(const unsigned char *page, const char *key, int size, int *value_at,
                       int *value_size, PageIndex *index);

#endif /* MORVO_PAIR_H */
