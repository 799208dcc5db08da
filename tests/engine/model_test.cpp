// A long seeded random sequence of inserts, replaces and deletes, checked
// against an in-memory map, then again through a fresh handle and a scan.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "test_support.h"

using namespace testing_support;

namespace {

TEST(Model, RandomOperationsMatchAMap) {
    const uint32_t seed = 20261221;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);

    std::map<std::string, std::string> model;
    // Large values stay under half a page: two pairs that no split can part
    // (their hashes agree in the next ten bits, which the key hash makes
    // likely enough) must still share a page, or the store would fail.
    auto random_value = [&]() {
        int kind = static_cast<int>(rng() % 10);
        size_t size = kind == 0 ? 0 : kind < 4 ? 300 + rng() % 190 : 1 + rng() % 100;
        std::string v(size, '\0');
        for (char &c : v)
            c = static_cast<char>(rng());
        return v;
    };

    const int operations = 150000;
    for (int op = 0; op < operations; op++) {
        std::string key = "key-" + std::to_string(rng() % 80000);
        if (rng() % 8 == 0)
            key.push_back('\xE9'); // a byte that hashes as negative
        int what = static_cast<int>(rng() % 10);
        if (what < 6) {
            std::string value = random_value();
            int mode = what < 4 ? DBM_REPLACE : DBM_INSERT;
            int result = dbm_store(db, as_datum(key), as_datum(value), mode);
            bool present = model.count(key) != 0;
            if (mode == DBM_INSERT && present) {
                ASSERT_EQ(result, 1) << "op " << op;
            } else {
                ASSERT_EQ(result, 0) << "op " << op;
                model[key] = value;
            }
        } else if (what < 8) {
            int result = dbm_delete(db, as_datum(key));
            ASSERT_EQ(result, model.erase(key) ? 0 : -1) << "op " << op;
        } else {
            datum got = dbm_fetch(db, as_datum(key));
            auto it = model.find(key);
            if (it == model.end()) {
                ASSERT_EQ(got.dptr, nullptr) << "op " << op;
            } else {
                ASSERT_EQ(as_string(got), it->second) << "op " << op;
            }
        }
    }
    dbm_close(db);
    EXPECT_GT(file_size(name + ".dir"), 4096) << "the directory spans several blocks";

    db = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(db, nullptr);
    for (const auto &[key, value] : model)
        ASSERT_EQ(as_string(dbm_fetch(db, as_datum(key))), value) << key;
    std::multiset<std::string> scanned;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
        scanned.insert(as_string(k));
    std::multiset<std::string> expected;
    for (const auto &entry : model)
        expected.insert(entry.first);
    EXPECT_EQ(scanned, expected);
    dbm_close(db);
}

} // namespace
