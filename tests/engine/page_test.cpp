// The page format, the key hash and the page routines.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hash.h"
#include "pair.h"
#include "test_support.h"

using testing_support::as_datum;
using testing_support::as_string;

namespace {

// Exercises the page routines and the key hash on plain memory, with no database file or handle. A
// page starts as zeros, which is a valid empty page; entry 0 counts the index entries, and key and
// value offsets then alternate, while the bytes they point to are packed downward from the page's
// end. The helper's put and get go through the same routines the tests check, so tests that fix
// the layout also read the entries or raw bytes directly. Hash tests stand beside them because
// splitting a page divides its pairs by one hash bit.
struct Page {
    unsigned char bytes[PAGE_SIZE] = {};
    int n() const { return entry(bytes, 0); }
    void put(const std::string &k, const std::string &v) { page_put_pair(bytes, as_datum(k), as_datum(v)); }
    std::string get(const std::string &k) { return as_string(page_get_value(bytes, as_datum(k))); }
};

struct HashCase {
    // Held as a std::string so that its length, not a terminator, ends the key: "a\0" is two
    // bytes.
    std::string key;
    uint32_t hash;
    const char *shows;
};

// The hash decides which page a key belongs to, so a changed result would leave stored keys where
// lookups no longer go. For the bytes C3 A9, read as -61 and -87, the hash is -61 * 65599 - 87 =
// -4001626, which wraps to 0xFFC2F0A6.
TEST(KeyHash, MatchesTheFormat) {
    const HashCase cases[] = {
        {"", 0, "empty key"},
        {"abc", 0x3025F862u, "ASCII bytes"},
        {"\xC3\xA9", 0xFFC2F0A6u, "bytes of 0x80 or more count as negative"},
        {"\xFF", 0xFFFFFFFFu, "a single 0xFF byte is -1"},
        {std::string("a\0", 2), 0x61u * 65599u, "a zero byte still multiplies"},
    };
    for (const HashCase &c : cases)
        EXPECT_EQ(key_hash(c.key.data(), c.key.size()), c.hash) << c.shows;
}

// The hash taken eight bytes at a time equals the byte-at-a-time rule on
// keys of every length around the blocks' edges, with bytes of both signs.
TEST(KeyHash, EqualsTheByteAtATimeRuleAtEveryLength) {
    std::mt19937 rng(65599);
    for (size_t length = 0; length < 300; length++) {
        for (int round = 0; round < 20; round++) {
            std::string key(length, '\0');
            for (char &c : key)
                c = static_cast<char>(rng());
            uint32_t want = 0;
            // The int8_t cast fixes the sign of a byte whatever the platform's plain char does;
            // the unsigned arithmetic then wraps modulo 2^32 without undefined overflow.
            for (char c : key)
                want = static_cast<uint32_t>(static_cast<int8_t>(c)) + 65599u * want;
            ASSERT_EQ(key_hash(key.data(), key.size()), want) << "length " << length;
        }
    }
}

TEST(Page, FirstPairHasTheExactBytes) {
    Page p;
    p.put(std::string("a\0", 2), std::string("1\0", 2));
    unsigned char expected[PAGE_SIZE] = {};
    // Entries are 16-bit with the low byte first: count 2, key at 0x03FE = 1022, value at 0x03FC =
    // 1020. The zero bytes at 1021 and 1023 belong to the pair.
    const unsigned char head[] = {0x02, 0x00, 0xFE, 0x03, 0xFC, 0x03};
    memcpy(expected, head, sizeof head);
    expected[1020] = '1';
    expected[1022] = 'a';
    EXPECT_EQ(0, memcmp(p.bytes, expected, PAGE_SIZE));
    EXPECT_TRUE(page_is_valid(p.bytes));
}

TEST(Page, EmptyPageFindsNothing) {
    Page p;
    std::string k = "k";
    EXPECT_EQ(page_find_key(p.bytes, 0, k.data(), 1), 0);
    EXPECT_EQ(page_get_value(p.bytes, as_datum(k)).dptr, nullptr);
    EXPECT_EQ(page_nth_key(p.bytes, 1).dptr, nullptr);
    EXPECT_EQ(page_delete_pair(p.bytes, as_datum(k)), 0);
    EXPECT_FALSE(page_has_key(p.bytes, as_datum(k)));
    // The count takes 2 bytes and a new pair's two entries take 4, so 1024 - 6 = 1018 bytes remain
    // for key and value.
    EXPECT_TRUE(page_fits(p.bytes, 1018));
    EXPECT_FALSE(page_fits(p.bytes, 1019));
}

TEST(Page, EmptyValueIsNotTheNullDatum) {
    Page p;
    p.put("key", "");
    datum v = page_get_value(p.bytes, as_datum(std::string("key")));
    EXPECT_NE(v.dptr, nullptr);
    EXPECT_EQ(v.dsize, 0);
    // A value's length is its key's offset minus its own offset, so equal offsets (1021 here) mean
    // length zero.
    EXPECT_EQ(entry(p.bytes, 1), entry(p.bytes, 2));
}

TEST(Page, DeletingFirstOfThreeMovesTheRestUp) {
    Page p;
    p.put("k1", "value1");  // 8 bytes
    p.put("k2", "v2");
    p.put("k3", "value3");
    ASSERT_EQ(p.n(), 6);
    int old_entries[7];
    for (int i = 0; i <= 6; i++)
        old_entries[i] = entry(p.bytes, i);

    ASSERT_EQ(page_delete_pair(p.bytes, as_datum(std::string("k1"))), 1);
    EXPECT_EQ(p.n(), 4);
    // Each surviving entry moves down two places and its offset rises by the 8 bytes freed: k2
    // stood at 1014 in entry 3 and now stands at 1022 in entry 1.
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(entry(p.bytes, i), old_entries[i + 2] + 8) << "entry " << i;
    EXPECT_EQ(p.get("k2"), "v2");
    EXPECT_EQ(p.get("k3"), "value3");
    EXPECT_EQ(as_string(page_nth_key(p.bytes, 1)), "k2");
    EXPECT_TRUE(page_is_valid(p.bytes));

    // Deleting the last pair only lowers the count.
    unsigned char before[PAGE_SIZE];
    memcpy(before, p.bytes, PAGE_SIZE);
    ASSERT_EQ(page_delete_pair(p.bytes, as_datum(std::string("k3"))), 1);
    EXPECT_EQ(p.n(), 2);
    EXPECT_EQ(0, memcmp(p.bytes + 2, before + 2, PAGE_SIZE - 2));
}

// Putting a pair does not look for an equal key, and both lookup and delete act on the first match
// in index order.
TEST(Page, DuplicateKeyIsFoundFirstAndUncoveredByDelete) {
    Page p;
    p.put("dup", "first");
    p.put("other", "x");
    p.put("dup", "second");
    EXPECT_EQ(p.get("dup"), "first");
    ASSERT_EQ(page_delete_pair(p.bytes, as_datum(std::string("dup"))), 1);
    EXPECT_EQ(p.get("dup"), "second");
    EXPECT_EQ(p.get("other"), "x");
}

TEST(Page, SplitDividesByHashBitKeepingOrder) {
    Page p;
    std::vector<std::string> keys;
    for (int i = 0; i < 20; i++)
        keys.push_back("key" + std::to_string(i));
    for (const std::string &k : keys)
        p.put(k, "v" + k);
    Page fresh;
    page_split(p.bytes, fresh.bytes, 4);

    std::vector<std::string> stay, move;
    for (const std::string &k : keys)
        ((key_hash(k.data(), k.size()) & 4) ? move : stay).push_back(k);
    // If either side were empty, the comparisons below could pass without a real division.
    ASSERT_FALSE(stay.empty());
    ASSERT_FALSE(move.empty());
    auto keys_of = [](Page &page) {
        std::vector<std::string> out;
        for (int k = 1; page_nth_key(page.bytes, k).dptr != nullptr; k++)
            out.push_back(as_string(page_nth_key(page.bytes, k)));
        return out;
    };
    EXPECT_EQ(keys_of(p), stay);
    EXPECT_EQ(keys_of(fresh), move);
    for (const std::string &k : stay)
        EXPECT_EQ(p.get(k), "v" + k);
    for (const std::string &k : move)
        EXPECT_EQ(fresh.get(k), "v" + k);
}

TEST(Page, SplitWithAllBitsClearLeavesNewPageEmpty) {
    Page p, fresh;
    // Hashes of "abc" (…862) and "\xFF" (…FFF): pick a bit clear in both.
    p.put("abc", "1");
    p.put("abc2", "2");
    uint32_t clear = ~(key_hash("abc", 3) | key_hash("abc2", 4));
    // Isolates the lowest set bit: for binary 1100 the negation ends in 0100, and the AND leaves
    // 4.
    uint32_t sbit = clear & (~clear + 1);
    ASSERT_NE(sbit, 0u);
    unsigned char before[PAGE_SIZE];
    memcpy(before, p.bytes, PAGE_SIZE);
    // Filled with junk, so that the zeros found afterwards must come from the split itself.
    memset(fresh.bytes, 0xAA, PAGE_SIZE);
    page_split(p.bytes, fresh.bytes, sbit);
    EXPECT_EQ(0, memcmp(p.bytes, before, PAGE_SIZE));
    unsigned char zeros[PAGE_SIZE] = {};
    EXPECT_EQ(0, memcmp(fresh.bytes, zeros, PAGE_SIZE));
}

struct ValidityCase {
    std::vector<int> entries; // entry 0 (the count) first
    bool valid;
    const char *shows;
};

TEST(Page, ValidityOfIndexes) {
    const ValidityCase cases[] = {
        {{0}, true, "all zero"},
        {{2, 1022, 1020}, true, "one pair"},
        {{2, 1024, 1024}, false, "an empty key (no store makes one)"},
        {{2, 1023, 1023}, true, "a 1-byte key with an empty value"},
        {{4, 1020, 1010, 1000, 990}, true, "two pairs"},
        {{1, 1022}, false, "odd count"},
        {{511}, false, "count 511"},
        {{512}, false, "count 512"},
        {{-2}, false, "negative count"},
        {{2, 1025, 1020}, false, "key offset beyond the page"},
        {{2, 1020, 1022}, false, "value above its key"},
        {{2, 4, 2}, false, "value offset inside the index"},
        {{2, -4, -8}, false, "offsets below zero"},
        {{4, 1020, 1010, 1012, 990}, false, "second key above the first value"},
        {{2, 1023, 16}, true, "one pair of PAIR_MAX bytes"},
        {{2, 1023, 15}, false, "one pair of PAIR_MAX + 1 bytes"},
        {{2, 1023, 6}, false, "a 1-byte key with a 1017-byte value"},
        {{4, 1020, 1000, 999, 8}, false, "a second pair over PAIR_MAX"},
    };
    for (const ValidityCase &c : cases) {
        unsigned char page[PAGE_SIZE] = {};
        // Entries a case does not list stay zero, and offsets are written unchecked, which lets a
        // case build an index no store would make.
        for (size_t i = 0; i < c.entries.size(); i++)
            set_entry(page, static_cast<int>(i), c.entries[i]);
        EXPECT_EQ(page_is_valid(page), c.valid) << c.shows;
    }
}

TEST(Page, FullestValidIndexHolds204Pairs) {
    // Keys are never empty: 204 pairs of a 1-byte key and an empty value
    // (an index of 818 bytes and 204 key bytes) are the most a page holds.
    unsigned char page[PAGE_SIZE] = {};
    set_entry(page, 0, 408);
    for (int pair = 0; pair < 204; pair++) {
        set_entry(page, 2 * pair + 1, 1023 - pair);
        set_entry(page, 2 * pair + 2, 1023 - pair);
    }
    EXPECT_TRUE(page_is_valid(page));
    // The index ends at 818 and the lowest key stands at 820. Only 2 bytes are free, fewer than
    // the 4 another pair's entries need.
    EXPECT_FALSE(page_fits(page, 0));
    set_entry(page, 0, 410); // a 205th pair: the longer index reaches it
    set_entry(page, 409, 819);
    set_entry(page, 410, 819);
    EXPECT_FALSE(page_is_valid(page));
}

} // namespace
