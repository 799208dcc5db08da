/*
 * pair.cpp --
 *
 *	Page routines: put, find, get, delete, split and validate pairs on one
 *	page buffer in memory.
 */
#include "pair.h"

#include <string.h>

#include "hash.h"

// The lowest data offset: where the next pair's bytes end.
static int data_top(const unsigned char *page, int n) {
    return n > 0 ? entry(page, n) : PAGE_SIZE;
}

bool page_fits(const unsigned char *page, int need) {
    int n = entry(page, 0);
    int free_space = data_top(page, n) - 2 * (n + 1);
    return need + 4 <= free_space;
}

void page_put_pair(unsigned char *page, datum key, datum value) {
    int n = entry(page, 0);
    int top = data_top(page, n);
    int key_at = top - key.dsize;
    if (key.dsize > 0)
        memcpy(page + key_at, key.dptr, static_cast<size_t>(key.dsize));
    set_entry(page, n + 1, key_at);
    int value_at = key_at - value.dsize;
    if (value.dsize > 0)
        memcpy(page + value_at, value.dptr, static_cast<size_t>(value.dsize));
    set_entry(page, n + 2, value_at);
    set_entry(page, 0, n + 2);
}

int page_find_key(const unsigned char *page, int n, const char *key, int size) {
    int upper = PAGE_SIZE;
    for (int i = 1; i < n; i += 2) {
        int at = entry(page, i);
        // The first byte settles most mismatches without a call to memcmp.
        if (size == upper - at &&
            (size == 0 || (page[at] == static_cast<unsigned char>(key[0]) &&
                           memcmp(key, page + at, static_cast<size_t>(size)) == 0)))
            return i;
        upper = entry(page, i + 1);
    }
    return 0;
}

datum page_get_value(unsigned char *page, datum key) {
    int n = entry(page, 0);
    if (n == 0)
        return null_datum;
    int i = page_find_key(page, n, key.dptr, key.dsize);
    if (i == 0)
        return null_datum;
    int value_at = entry(page, i + 1);
    datum value = {reinterpret_cast<char *>(page + value_at), entry(page, i) - value_at};
    return value;
}

bool page_has_key(const unsigned char *page, datum key) {
    int n = entry(page, 0);
    return n > 0 && page_find_key(page, n, key.dptr, key.dsize) != 0;
}

datum page_nth_key(unsigned char *page, int k) {
    int n = entry(page, 0);
    int idx = 2 * k - 1;
    if (n == 0 || idx > n)
        return null_datum;
    int upper = idx > 1 ? entry(page, idx - 1) : PAGE_SIZE;
    int key_at = entry(page, idx);
    datum key = {reinterpret_cast<char *>(page + key_at), upper - key_at};
    return key;
}

int page_delete_pair(unsigned char *page, datum key) {
    int n = entry(page, 0);
    if (n == 0)
        return 0;
    int i = page_find_key(page, n, key.dptr, key.dsize);
    if (i == 0)
        return 0;
    if (i < n - 1) {
        // Close the gap: move the bytes below the pair up by its size and
        // shift the later index entries down by two positions.
        int dst = i == 1 ? PAGE_SIZE : entry(page, i - 1);
        int src = entry(page, i + 1);
        int shift = dst - src;
        int low = entry(page, n);
        int moved = src - low;
        memmove(page + low + shift, page + low, static_cast<size_t>(moved));
        for (int j = i; j <= n - 2; j++)
            set_entry(page, j, entry(page, j + 2) + shift);
    }
    set_entry(page, 0, n - 2);
    return 1;
}

void page_split(unsigned char *page, unsigned char *new_page, uint32_t sbit) {
    unsigned char copy[PAGE_SIZE];
    memcpy(copy, page, PAGE_SIZE);
    memset(page, 0, PAGE_SIZE);
    memset(new_page, 0, PAGE_SIZE);

    int n = entry(copy, 0);
    int upper = PAGE_SIZE;
    for (int i = 1; i < n; i += 2) {
        int key_at = entry(copy, i);
        int value_at = entry(copy, i + 1);
        datum key = {reinterpret_cast<char *>(copy + key_at), upper - key_at};
        datum value = {reinterpret_cast<char *>(copy + value_at), key_at - value_at};
        bool moves = (key_hash(key.dptr, static_cast<size_t>(key.dsize)) & sbit) != 0;
        page_put_pair(moves ? new_page : page, key, value);
        upper = value_at;
    }
}

bool page_is_valid(const unsigned char *page) {
    int n = entry(page, 0);
    if (n < 0 || n > 510 || (n & 1) != 0)
        return false;
    int index_end = 2 * (n + 1);
    int upper = PAGE_SIZE;
    for (int k = 1; k < n; k += 2) {
        int key_at = entry(page, k);
        int value_at = entry(page, k + 1);
        if (key_at > upper || value_at > upper || value_at > key_at)
            return false;
        if (key_at < index_end || value_at < index_end)
            return false;
        // A pair no store could have made: callers size their copies of a
        // pair on this limit, and every operation refuses an empty key.
        if (upper - value_at > PAIR_MAX || key_at == upper)
            return false; // stores take neither pairs over the limit nor empty keys
        upper = value_at;
    }
    return true;
}

PageSearch page_search(const unsigned char *page, const char *key, int size, int *value_at,
                       int *value_size, PageIndex *index) {
    int n = entry_once(page, 0);
    if (n < 0 || n > 2 * PAGE_PAIRS_MAX || (n & 1) != 0)
        return PageSearch::malformed;
    // The same checks as page_is_valid, made on the values read once: each
    // offset used below lies between the index and the end of the page.
    int index_end = 2 * (n + 1);
    int upper = PAGE_SIZE;
    bool found = false;
    for (int k = 1; k < n; k += 2) {
        int key_at = entry_once(page, k);
        int pair_value_at = entry_once(page, k + 1);
        if (key_at > upper || pair_value_at > upper || pair_value_at > key_at)
            return PageSearch::malformed;
        if (key_at < index_end || pair_value_at < index_end)
            return PageSearch::malformed;
        if (upper - pair_value_at > PAIR_MAX || key_at == upper)
            return PageSearch::malformed;
        // The whole page is checked even after a match: a malformed page
        // gives the same answer whichever key is looked for.
        if (!found && key != nullptr && size == upper - key_at &&
            page[key_at] == static_cast<unsigned char>(key[0]) &&
            memcmp(key, page + key_at, static_cast<size_t>(size)) == 0) {
            found = true;
            *value_at = pair_value_at;
            *value_size = key_at - pair_value_at;
        }
        if (index != nullptr) {
            index->key_at[k / 2] = static_cast<int16_t>(key_at);
            index->value_at[k / 2] = static_cast<int16_t>(pair_value_at);
        }
        upper = pair_value_at;
    }
    if (index != nullptr)
        index->pairs = n / 2;
    return found ? PageSearch::found : PageSearch::absent;
}
