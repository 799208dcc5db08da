// libFuzzer harness for the page routines. The input, cut or padded to one
// page, is checked by page_is_valid; a page that passes is driven through
// every routine, and each must keep it valid, keep its returned data inside
// the page and lose or invent no pair.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "hash.h"
#include "pair.h"

namespace {

using Pair = std::pair<std::string, std::string>;

// A broken promise of the engine: report where, and stop as a crash.
#define require(ok) check((ok), #ok, __LINE__)
void check(bool ok, const char *what, int line) {
    if (!ok) {
        fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, line, what);
        abort();
    }
}

bool inside(const unsigned char *page, datum d) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(d.dptr);
    return d.dsize >= 0 && p >= page && p + d.dsize <= page + PAGE_SIZE;
}

// The pairs of a valid page in storage order.
std::vector<Pair> pairs_of(unsigned char *page) {
    std::vector<Pair> out;
    int n = entry(page, 0);
    int upper = PAGE_SIZE;
    for (int i = 1; i < n; i += 2) {
        int key_at = entry(page, i), value_at = entry(page, i + 1);
        out.emplace_back(std::string(reinterpret_cast<char *>(page + key_at), upper - key_at),
                         std::string(reinterpret_cast<char *>(page + value_at), key_at - value_at));
        upper = value_at;
    }
    return out;
}

datum as_datum(const std::string &s) {
    return datum{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char page[PAGE_SIZE] = {};
    memcpy(page, data, size < PAGE_SIZE ? size : PAGE_SIZE);
    if (!page_is_valid(page))
        return 0;
    const std::vector<Pair> pairs = pairs_of(page);

    // Lookups: every key is found, its value and nth key lie in the page.
    for (size_t j = 0; j < pairs.size(); j++) {
        datum key = page_nth_key(page, static_cast<int>(j) + 1);
        require(key.dptr != nullptr && inside(page, key));
        require(std::string(key.dptr, key.dsize) == pairs[j].first);
        require(page_has_key(page, as_datum(pairs[j].first)));
        datum value = page_get_value(page, as_datum(pairs[j].first));
        require(value.dptr != nullptr && inside(page, value));
    }
    require(page_nth_key(page, static_cast<int>(pairs.size()) + 1).dptr == nullptr);

    // Delete each pair in turn from a copy: the rest stays, in order.
    for (size_t j = 0; j < pairs.size(); j++) {
        unsigned char copy[PAGE_SIZE];
        memcpy(copy, page, PAGE_SIZE);
        require(page_delete_pair(copy, as_datum(pairs[j].first)) == 1);
        require(page_is_valid(copy));
        std::vector<Pair> expect = pairs;
        // The first pair with that key goes.
        for (size_t f = 0; f < expect.size(); f++)
            if (expect[f].first == pairs[j].first) {
                expect.erase(expect.begin() + static_cast<long>(f));
                break;
            }
        require(pairs_of(copy) == expect);
    }

    // Split by a bit taken from the input: the pairs divide, none lost.
    uint32_t sbit = uint32_t{1} << (size > PAGE_SIZE ? data[PAGE_SIZE] % 32 : 0);
    unsigned char stay[PAGE_SIZE], moved[PAGE_SIZE];
    memcpy(stay, page, PAGE_SIZE);
    page_split(stay, moved, sbit);
    require(page_is_valid(stay) && page_is_valid(moved));
    std::vector<Pair> kept = pairs_of(stay), gone = pairs_of(moved);
    require(kept.size() + gone.size() == pairs.size());
    for (const Pair &p : gone)
        require((key_hash(p.first.data(), p.first.size()) & sbit) != 0);
    for (const Pair &p : kept)
        require((key_hash(p.first.data(), p.first.size()) & sbit) == 0);

    // Append a pair made of the input's tail when it fits.
    if (size > PAGE_SIZE + 2) {
        size_t rest = size - PAGE_SIZE - 2;
        size_t key_size = 1 + data[PAGE_SIZE + 1] % (rest > 0 ? rest : 1);
        if (key_size > rest)
            key_size = rest;
        std::string key(reinterpret_cast<const char *>(data) + PAGE_SIZE + 2, key_size);
        std::string value(reinterpret_cast<const char *>(data) + PAGE_SIZE + 2 + key_size, rest - key_size);
        int need = static_cast<int>(key.size() + value.size());
        if (!key.empty() && need <= PAIR_MAX && page_fits(page, need)) {
            page_put_pair(page, as_datum(key), as_datum(value));
            require(page_is_valid(page));
            std::vector<Pair> now = pairs_of(page);
            require(now.size() == pairs.size() + 1 && now.back() == Pair(key, value));
        }
    }
    return 0;
}
