// The set of keys a Storage=Redis scan has given: each key once, whatever
// its bytes, in bounded memory per key, and nothing held once freed.

#include "given_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(GivenKeys, EachKeyOnceWhateverItsBytes)
{
    // Keys that a length prefix or a terminating zero could confuse.
    const std::vector<std::string> keys = {
        "", std::string(1, '\0'), std::string(2, '\0'), "a",
        std::string("a\0", 2), "ab", std::string("\x04\0\0\0", 4),
        "\xff", "\xc3\xbf", std::string(70000, 'k'), std::string(70001, 'k'),
    };
    GivenKeys set;
    for (const std::string &k : keys) {
        EXPECT_FALSE(GivenKeysHas(&set, k)) << k.size();
        EXPECT_TRUE(GivenKeysAdd(&set, k)) << k.size();
    }
    for (const std::string &k : keys) {
        EXPECT_TRUE(GivenKeysHas(&set, k)) << k.size();
        EXPECT_FALSE(GivenKeysAdd(&set, k)) << k.size();
    }
    EXPECT_EQ(set.count, keys.size());
    EXPECT_FALSE(GivenKeysHas(&set, "b"));
}

TEST(GivenKeys, ManyKeysInBoundedMemoryFreedAtTheEnd)
{
    // 8-byte keys: their 12 bytes in the buffer (up to twice that as it
    // grows) and at most 22 of table; a set of strings takes about 78.
    const size_t n = 200000;
    const size_t keyBytes = 8;
    GivenKeys set;
    for (size_t i = 0; i < n; i++) {
        std::string k = std::to_string(10000000 + i);
        ASSERT_EQ(k.size(), keyBytes);
        ASSERT_TRUE(GivenKeysAdd(&set, k)) << i;
        if (i >= 1000 && i % 1000 == 0) {
            ASSERT_LE(GivenKeysBytes(&set), (i + 1) * (2 * (keyBytes + 4) + 22))
                << i;
        }
    }
    for (size_t i = 0; i < n; i++) {
        ASSERT_FALSE(GivenKeysAdd(&set, std::to_string(10000000 + i))) << i;
    }
    EXPECT_EQ(set.count, n);

    GivenKeysFree(&set);
    EXPECT_EQ(GivenKeysBytes(&set), 0u);
    EXPECT_EQ(set.count, 0u);
    EXPECT_FALSE(GivenKeysHas(&set, "10000000"));
    EXPECT_TRUE(GivenKeysAdd(&set, "10000000"));
}

} // namespace
