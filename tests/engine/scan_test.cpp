// The key scan: order, holes, end of file, and how lookups move it.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbm_internal.h"
#include "hash.h"
#include "pair.h"
#include "test_support.h"

using namespace testing_support;

namespace {

class ScanTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string name = dir.db();
    DBM *db = nullptr;

    void TearDown() override {
        if (db != nullptr)
            dbm_close(db);
    }
    void open_db() { db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644); }

    std::vector<std::string> scan() {
        std::vector<std::string> keys;
        for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
            keys.push_back(as_string(k));
        return keys;
    }
};

// A page holding the given keys (value "v" + key), as file bytes.
std::string page_with(const std::vector<std::string> &keys) {
    unsigned char page[PAGE_SIZE] = {};
    for (const std::string &k : keys) {
        std::string v = "v" + k;
        page_put_pair(page, as_datum(k), as_datum(v));
    }
    return std::string(reinterpret_cast<char *>(page), PAGE_SIZE);
}

TEST_F(ScanTest, EmptyDatabaseHasNoKeys) {
    open_db();
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(dbm_nextkey(db).dptr, nullptr);
}

TEST_F(ScanTest, KeysOfPageZeroInStorageOrderThenEnd) {
    open_db();
    for (std::string k : {"one", "two", "three"})
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(k), DBM_REPLACE), 0);
    SysCallSpy spy;
    EXPECT_EQ(scan(), (std::vector<std::string>{"one", "two", "three"}));
    // Page 0 (from the mapping, or read), then page 1, which lies beyond
    // the file and delivers no bytes.
    ASSERT_EQ(spy.count(SysCall::Pread), reads_mapped() ? 1u : 2u);
    EXPECT_EQ(spy.calls.back().offset, PAGE_SIZE);
    EXPECT_EQ(dbm_nextkey(db).dptr, nullptr) << "stays at the end";
}

TEST_F(ScanTest, HolesReadAsEmptyPages) {
    // Pages 0 and 3 written, 1 and 2 never: write page 3 at its offset only.
    write_file(name + ".pag", page_with({"a", "b"}));
    {
        int fd = open((name + ".pag").c_str(), O_WRONLY);
        std::string p3 = page_with({"c"});
        ASSERT_EQ(pwrite(fd, p3.data(), p3.size(), 3 * PAGE_SIZE), PAGE_SIZE);
        close(fd);
    }
    write_file(name + ".dir", "");
    open_db();
    EXPECT_EQ(scan(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ScanTest, SparsePageFileIsScannedWithoutReadingEveryHole) {
    // Page 0 and a page 100000 pages further on; between them only a hole.
    write_file(name + ".pag", page_with({"near"}));
    {
        int fd = open((name + ".pag").c_str(), O_WRONLY);
        std::string far = page_with({"far"});
        ASSERT_EQ(pwrite(fd, far.data(), far.size(), int64_t{100000} * PAGE_SIZE), PAGE_SIZE);
        close(fd);
    }
    write_file(name + ".dir", "");
    open_db();
    SysCallSpy spy;
    EXPECT_EQ(scan(), (std::vector<std::string>{"near", "far"}));
    EXPECT_LT(spy.calls.size(), 20u);

    // Where the file system cannot tell holes apart, every page is read and
    // the keys are the same (from the mapping: no read call per page).
    spy.fail_if = [](long, const SysCall &c) { return c.kind == SysCall::Lseek ? EINVAL : 0; };
    spy.clear();
    EXPECT_EQ(scan(), (std::vector<std::string>{"near", "far"}));
    if (reads_mapped()) {
        EXPECT_LE(spy.count(SysCall::Pread), 1u);
    } else {
        EXPECT_GT(spy.count(SysCall::Pread), 100000u);
    }
}

// A sparse page file of 3 TiB: the data at its end lies beyond page
// INT32_MAX, the last page a page number reaches, so it holds no page of
// the database. The scan must end where the pages end, not walk the 2^31
// hole pages before it one by one (a call or a copy each, a good half
// hour). It runs in a child process with an alarm, so that such a walk
// fails the test instead of hanging it.
TEST_F(ScanTest, ScanEndsWhereThePageNumbersEnd) {
    struct Case {
        bool last_page; // page INT32_MAX holds a key too
        std::vector<std::string> keys;
        const char *shows;
    };
    const Case cases[] = {
        {false, {"near"}, "data only beyond the last page"},
        {true, {"near", "last"}, "the last page, then data beyond it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shows);
        write_file(name + ".pag", page_with({"near"}));
        write_file(name + ".dir", "");
        int fd = open((name + ".pag").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string beyond = page_with({"beyond"}), last = page_with({"last"});
        if (pwrite(fd, beyond.data(), beyond.size(), int64_t{3} << 40) != PAGE_SIZE) {
            int error = errno;
            close(fd);
            GTEST_SKIP() << "this file system holds no file of 3 TiB: " << strerror(error);
        }
        if (c.last_page) {
            ASSERT_EQ(pwrite(fd, last.data(), last.size(), int64_t{INT32_MAX} * PAGE_SIZE), PAGE_SIZE);
        }
        close(fd);
        auto scan_to_the_end = [&] {
            alarm(20);
            open_db();
            SysCallSpy spy;
            errno = 0;
            std::vector<std::string> keys = scan();
            bool ok = keys == c.keys && errno == 0 && spy.calls.size() < 50 && db->scan_page == INT32_MAX &&
                      dbm_nextkey(db).dptr == nullptr;
            if (!ok)
                fprintf(stderr, "%zu keys, errno %d, %zu calls, at page %d\n", keys.size(), errno,
                        spy.calls.size(), db->scan_page);
            _exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(scan_to_the_end(), testing::ExitedWithCode(0), "");
    }
}

TEST_F(ScanTest, MalformedPageEndsTheScanAndTheNextStepGoesOn) {
    std::string bad(PAGE_SIZE, '\0');
    bad[0] = 7;
    write_file(name + ".pag", page_with({"a"}) + bad + page_with({"c"}));
    write_file(name + ".dir", "");
    open_db();
    EXPECT_EQ(scan(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(as_string(dbm_nextkey(db)), "c") << "continues after the bad page";
}

TEST_F(ScanTest, LookupBetweenStepsMovesTheScan) {
    // Page 0 holds keys with hash bit 0 clear, page 1 those with it set.
    std::vector<std::string> even, odd;
    for (int i = 0; even.size() < 3 || odd.size() < 3; i++) {
        std::string k = "k" + std::to_string(i);
        auto &side = key_hash(k.data(), k.size()) & 1 ? odd : even;
        if (side.size() < 3)
            side.push_back(k);
    }
    write_file(name + ".pag", page_with(even) + page_with(odd));
    write_file(name + ".dir", std::string(1, '\x01'));
    open_db();

    EXPECT_EQ(as_string(dbm_firstkey(db)), even[0]);
    // Loading page 1 makes the next step return its second key, then page 1
    // again from the start (scan_page + 1 is still page 1).
    ASSERT_NE(dbm_fetch(db, as_datum(odd[0])).dptr, nullptr);
    EXPECT_EQ(as_string(dbm_nextkey(db)), odd[1]);
    EXPECT_EQ(as_string(dbm_nextkey(db)), odd[2]);
    EXPECT_EQ(as_string(dbm_nextkey(db)), odd[0]);
}

// The same for a miss, also one that the handle's summary of the page
// answers without reading the page (by pread, no read at all): the scan
// goes on in the page the lookup would have read.
TEST_F(ScanTest, AMissBetweenStepsMovesTheScanToo) {
    std::vector<std::string> even, odd;
    std::string absent;
    for (int i = 0; even.size() < 3 || odd.size() < 3 || absent.empty(); i++) {
        std::string k = "k" + std::to_string(i);
        auto &side = key_hash(k.data(), k.size()) & 1 ? odd : even;
        if (side.size() < 3)
            side.push_back(k);
        else if (&side == &odd && absent.empty())
            absent = k;
    }
    write_file(name + ".pag", page_with(even) + page_with(odd));
    write_file(name + ".dir", std::string(1, '\x01'));
    open_db();

    ASSERT_NE(dbm_fetch(db, as_datum(odd[0])).dptr, nullptr); // page 1 summarized
    EXPECT_EQ(as_string(dbm_firstkey(db)), even[0]);
    ASSERT_EQ(dbm_fetch(db, as_datum(absent)).dptr, nullptr);
    EXPECT_EQ(as_string(dbm_nextkey(db)), odd[1]);
    EXPECT_EQ(as_string(dbm_nextkey(db)), odd[2]);
    EXPECT_EQ(as_string(dbm_nextkey(db)), odd[0]);
}

TEST_F(ScanTest, DeletingTheReturnedKeySkipsTheNextOne) {
    open_db();
    for (std::string k : {"one", "two", "three"})
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(k), DBM_REPLACE), 0);
    datum first = dbm_firstkey(db);
    std::string key = as_string(first);
    ASSERT_EQ(dbm_delete(db, as_datum(key)), 0);
    EXPECT_EQ(as_string(dbm_nextkey(db)), "three");
}

// A split moved the pairs of odd hash to page 1, and a writer killed
// before it rewrote page 0 left their copies there too: the scan returns
// such a copy from page 0, and the key's own page is page 1. A lookup or
// delete of that key, passed straight from the scan, reads page 1 over
// the bytes it points at; it must still act on that key, not on the pair
// of page 1 that lies where the key lay in page 0. All pairs are of one
// size, so one of page 1's keys lies exactly there.
TEST_F(ScanTest, AKeyScannedFromAStaleCopyIsLookedUpAndDeletedAsPassed) {
    std::vector<std::string> all, odd;
    for (int i = 10; odd.size() < 4; i++) {
        std::string k = "k" + std::to_string(i);
        bool moved = key_hash(k.data(), k.size()) & 1;
        if (moved && all.empty())
            continue; // page 0 starts with a key that stays
        all.push_back(k);
        if (moved)
            odd.push_back(k);
    }
    std::string stale = odd[0];
    for (bool delete_it : {false, true}) {
        SCOPED_TRACE(delete_it ? "delete" : "lookup");
        write_file(name + ".pag", page_with(all) + page_with(odd));
        write_file(name + ".dir", std::string(1, '\x01'));
        open_db();
        ASSERT_NE(db, nullptr);
        datum key = dbm_firstkey(db);
        while (key.dptr != nullptr && as_string(key) != stale)
            key = dbm_nextkey(db);
        ASSERT_EQ(as_string(key), stale);
        if (delete_it) {
            EXPECT_EQ(dbm_delete(db, key), 0);
            for (const std::string &k : odd)
                EXPECT_EQ(dbm_fetch(db, as_datum(k)).dptr == nullptr, k == stale) << k;
        } else {
            EXPECT_EQ(as_string(dbm_fetch(db, key)), "v" + stale);
        }
        dbm_close(db);
        db = nullptr;
    }
}

// Two handles of one process: the first scans to a key, the second then
// stores a pair that splits the page, which moves about half of its pairs
// to a new page and closes up the rest, and the first passes the key
// straight to a lookup or a delete. The page read for it lands over the
// bytes the key points at; the call must still act on that key.
TEST_F(ScanTest, AKeyScannedBeforeAnotherHandlesSplitIsLookedUpAndDeletedAsPassed) {
    for (bool delete_it : {false, true}) {
        SCOPED_TRACE(delete_it ? "delete" : "lookup");
        TempDir here;
        std::string path = here.db();
        DBM *scanner = dbm_open(path.c_str(), O_RDWR | O_CREAT, 0644);
        DBM *writer = dbm_open(path.c_str(), O_RDWR, 0);
        ASSERT_NE(scanner, nullptr);
        ASSERT_NE(writer, nullptr);
        auto value_of = [](const std::string &k) { return "v" + k + std::string(60, 'x'); };
        std::vector<std::string> keys;
        for (int i = 10; i < 22; i++) {
            keys.push_back("k" + std::to_string(i));
            ASSERT_EQ(dbm_store(scanner, as_datum(keys.back()), as_datum(value_of(keys.back())), DBM_REPLACE), 0);
        }
        std::vector<std::string> failures;
        for (size_t step = 1; step < keys.size(); step++) {
            datum key = dbm_firstkey(scanner);
            for (size_t i = 0; i < step; i++)
                key = dbm_nextkey(scanner);
            std::string scanned = as_string(key);
            std::string big = "big" + std::to_string(step), filler(400, 'b');
            ASSERT_EQ(dbm_store(writer, as_datum(big), as_datum(filler), DBM_REPLACE), 0);
            if (delete_it) {
                EXPECT_EQ(dbm_delete(scanner, key), 0) << scanned;
                for (const std::string &k : keys)
                    if ((dbm_fetch(scanner, as_datum(k)).dptr == nullptr) != (k == scanned))
                        failures.push_back("deleting " + scanned + " at step " + std::to_string(step) + " leaves " +
                                           k + (k == scanned ? " present" : " missing"));
                ASSERT_EQ(dbm_store(scanner, as_datum(scanned), as_datum(value_of(scanned)), DBM_REPLACE), 0);
            } else {
                std::string got = as_string(dbm_fetch(scanner, key));
                if (got != value_of(scanned))
                    failures.push_back("looking up " + scanned + " at step " + std::to_string(step) + " gives '" +
                                       got.substr(0, 4) + "...'");
            }
            ASSERT_EQ(dbm_delete(writer, as_datum(big)), 0);
        }
        EXPECT_GT(testing_support::file_size(path + ".pag"), PAGE_SIZE) << "no split";
        EXPECT_TRUE(failures.empty()) << failures.size() << " wrong, the first: " << failures[0];
        dbm_close(writer);
        dbm_close(scanner);
    }
}

TEST_F(ScanTest, NextKeyWithoutFirstKeyStartsAtTheCachedPage) {
    std::vector<std::string> even, odd;
    for (int i = 0; even.empty() || odd.size() < 2; i++) {
        std::string k = "k" + std::to_string(i);
        (key_hash(k.data(), k.size()) & 1 ? odd : even).push_back(k);
    }
    write_file(name + ".pag", page_with(even) + page_with(odd));
    write_file(name + ".dir", std::string(1, '\x01'));
    open_db();
    // A fresh handle holds an empty page: the scan starts with page 1.
    EXPECT_EQ(as_string(dbm_nextkey(db)), odd[0]);
}

} // namespace
