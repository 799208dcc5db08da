// Storing pairs: modes, limits, page splits and what a failed store leaves.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "dbm_internal.h"
#include "hash.h"
#include "pair.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Two keys with the same 32-bit hash (0x034B6B8E): no split can part them.
const std::string collide_a = "collide-400069";
// With the 600-byte values used below the two pairs need 614 and 616 bytes, more than one page
// holds, so storing both forces splits that cannot help.
const std::string collide_b = "collide-11029600";

// Captures what is written to file descriptor 2 while it lives.
class StderrCapture {
  public:
    explicit StderrCapture(const std::string &path) {
        // Flushed first, so that text already buffered still reaches the real stderr and not the
        // capture file.
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        path_ = path;
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so later output goes to the real stderr; call it after the
    // last operation whose message matters.
    std::string text() {
        restore();
        return read_file(path_);
    }

  private:
    // The flush must come before descriptor 2 is switched back, or buffered text would miss the
    // file. Setting saved_ to -1 makes a second call, such as the destructor's after text(), do
    // nothing.
    void restore() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    int saved_ = -1;
    std::string path_;
};

// The members are public because fill_page_zero, a free function, reaches into db. The order
// matters too: name is initialized from dir, so dir must be declared first.
class StoreTest : public ::testing::Test {
  public:
    TempDir dir;
    std::string name = dir.db();
    DBM *db = nullptr;

    void SetUp() override { db = reopen(); }
    void TearDown() override {
        if (db != nullptr)
            dbm_close(db);
    }
    // Dropping the handle also drops its cached page, so checks after a reopen see what is in the
    // files. A test that closes db itself must set it to nullptr first, or the handle would be
    // closed twice.
    DBM *reopen() {
        if (db != nullptr)
            dbm_close(db);
        db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        return db;
    }
    int store(const std::string &k, const std::string &v, int mode = DBM_REPLACE) {
        return dbm_store(db, as_datum(k), as_datum(v), mode);
    }
    std::string fetch(const std::string &k) { return as_string(dbm_fetch(db, as_datum(k))); }
    // Tests the pointer and not the size, since an empty value has size 0 but a non-null pointer.
    bool has(const std::string &k) { return dbm_fetch(db, as_datum(k)).dptr != nullptr; }
};

// With a single page there is no split to record, so the directory file stays empty. The spy is
// created after the open and counts only the store's calls.
TEST_F(StoreTest, FirstStoreWritesPageZeroOnly) {
    SysCallSpy spy;
    ASSERT_EQ(store("color", "red"), 0);
    ASSERT_EQ(spy.count(SysCall::Pwrite), 1u);
    EXPECT_EQ(spy.calls.back().fd, db->pag_fd);
    EXPECT_EQ(spy.calls.back().offset, 0);
    EXPECT_EQ(file_size(name + ".pag"), PAGE_SIZE);
    EXPECT_EQ(file_size(name + ".dir"), 0);
    EXPECT_EQ(fetch("color"), "red");
}

TEST_F(StoreTest, PairSizeLimits) {
    std::string k = "12345678";
    EXPECT_EQ(store(k, std::string(1000, 'v')), 0) << "need 1008 fits an empty page";
    EXPECT_EQ(fetch(k).size(), 1000u);
    errno = 0;
    EXPECT_EQ(store("x" + k, std::string(1000, 'v')), -1) << "need 1009";
    EXPECT_EQ(errno, EINVAL);

    datum key = as_datum(k);
    datum negative = {k.data(), -1};
    datum null_value = {nullptr, 4};
    // A null pointer is accepted only together with size 0, where it stands for an empty value;
    // with size 4 it is refused above.
    datum empty_value = {nullptr, 0};
    for (datum bad : {negative, null_value}) {
        errno = 0;
        EXPECT_EQ(dbm_store(db, key, bad, DBM_REPLACE), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // Adding the 8-byte key to INT32_MAX would wrap negative in 32 bits and pass a plain
    // upper-limit check.
    datum huge = {k.data(), INT32_MAX};
    errno = 0;
    EXPECT_EQ(dbm_store(db, key, huge, DBM_REPLACE), -1) << "sizes that overflow when added";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dbm_store(db, key, empty_value, DBM_REPLACE), 0);
    datum got = dbm_fetch(db, key);
    EXPECT_NE(got.dptr, nullptr);
    EXPECT_EQ(got.dsize, 0);
}

TEST_F(StoreTest, InsertModeKeepsAnExistingPair) {
    ASSERT_EQ(store("k", "old"), 0);
    SysCallSpy spy;
    EXPECT_EQ(store("k", "new", DBM_INSERT), 1);
    EXPECT_EQ(store("k", "new", 7), 1) << "any mode but replace inserts";
    EXPECT_EQ(spy.count(SysCall::Pwrite), 0u);
    EXPECT_EQ(fetch("k"), "old");
    EXPECT_EQ(store("other", "x", DBM_INSERT), 0);
}

// A value a lookup just returned and a key a scan just returned point
// into the handle's page buffer; stored straight away under keys of
// other pages, whose reads overwrite that buffer, they are stored as they
// were passed.
TEST_F(StoreTest, DatumsThisHandleJustReturnedAreStoredAsPassed) {
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(store("k" + std::to_string(i), std::string(60, static_cast<char>('a' + i % 26))), 0);
    ASSERT_GT(file_size(name + ".pag"), 2 * PAGE_SIZE) << "the pairs must fill several pages";
    std::string source = "k0", value = fetch(source);
    for (int i = 0; i < 20; i++) {
        std::string target = "t" + std::to_string(i);
        ASSERT_EQ(dbm_store(db, as_datum(target), dbm_fetch(db, as_datum(source)), DBM_REPLACE), 0);
        EXPECT_EQ(fetch(target), value) << target;
        datum key = dbm_firstkey(db);
        std::string scanned = as_string(key);
        target = "u" + std::to_string(i);
        ASSERT_EQ(dbm_store(db, as_datum(target), key, DBM_REPLACE), 0);
        EXPECT_EQ(fetch(target), scanned) << target;
    }
}

// A replace removes the old pair and appends the new one, so the index order changes from a, b to
// b, a.
TEST_F(StoreTest, ReplacePutsTheNewPairAtTheLowEnd) {
    ASSERT_EQ(store("a", "1"), 0);
    ASSERT_EQ(store("b", "2"), 0);
    ASSERT_EQ(store("a", "333"), 0);
    reopen();
    ASSERT_EQ(fetch("a"), "333");
    ASSERT_EQ(read_page(db, 0), PAGE_SIZE); // a lookup copies out only the value
    EXPECT_EQ(entry(db->page_buf, 0), 4);
    EXPECT_EQ(as_string(page_nth_key(db->page_buf, 1)), "b");
    EXPECT_EQ(as_string(page_nth_key(db->page_buf, 2)), "a");
    // The pair b takes 2 bytes, then the key a takes 1 and its value 3: 1024 - 6 = 1018.
    EXPECT_EQ(entry(db->page_buf, 4), PAGE_SIZE - 2 - 1 - 3);
}

// Stores keys "key0", "key1", ... with 60-byte values until page 0 is full;
// returns how many fit.
int fill_page_zero(StoreTest &t, std::map<std::string, std::string> &model) {
    for (int i = 0;; i++) {
        std::string k = "key" + std::to_string(i), v(60, static_cast<char>('a' + i % 26));
        // The handle's page buffer stands in for page 0, which holds only while the database
        // started empty and has not split. Pairs take 68 index and data bytes up to key9 and 69
        // after that, so 14 fit and the 15th finds 66 bytes free.
        if (!page_fits(t.db->page_buf, static_cast<int>(k.size() + v.size())))
            return i;
        EXPECT_EQ(dbm_store(t.db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
        model[k] = v;
    }
}

// The order protects the pairs if a write fails midway. Until the directory bit is set, lookups
// still go to the old page, which holds everything; once it is set, the moved pairs are already in
// the new page.
TEST_F(StoreTest, FirstSplitWritesNewPageThenBitThenOldPage) {
    std::map<std::string, std::string> model;
    int n = fill_page_zero(*this, model);
    std::string k = "key" + std::to_string(n), v(60, 'z');
    SysCallSpy spy;
    ASSERT_EQ(store(k, v), 0);
    model[k] = v;
    // Bit 0 of the hash chooses between pages 0 and 1 at the first split.
    bool key_moved = key_hash(k.data(), k.size()) & 1;

    std::vector<std::pair<int, int64_t>> writes;
    for (const SysCall &c : spy.calls)
        if (c.kind == SysCall::Pwrite)
            writes.push_back({c.fd, c.offset});
    std::vector<std::pair<int, int64_t>> expected = {{db->pag_fd, PAGE_SIZE}, {db->dir_fd, 0}};
    // When the new key belongs to page 1, the trimmed old page is written before the pair goes
    // into the new one. Otherwise a single write of page 0 carries both the trimming and the new
    // pair.
    if (key_moved)
        expected.push_back({db->pag_fd, 0});
    expected.push_back({db->pag_fd, key_moved ? PAGE_SIZE : 0});
    EXPECT_EQ(writes, expected);

    // One directory block of 4096 bytes holds 4096 * 8 = 32768 bits.
    EXPECT_EQ(db->dir_bits, 32768);
    EXPECT_EQ(file_size(name + ".dir"), 4096);
    EXPECT_EQ(dir_test_bit(db, 0), 1);
    reopen();
    for (const auto &[key, value] : model)
        EXPECT_EQ(fetch(key), value) << key;
    // Every key stands on the page its hash bit 0 chooses.
    for (int p = 0; p < 2; p++) {
        ASSERT_GE(read_page(db, p), 0);
        for (int i = 1; page_nth_key(db->page_buf, i).dptr != nullptr; i++) {
            datum key = page_nth_key(db->page_buf, i);
            EXPECT_EQ(key_hash(key.dptr, static_cast<size_t>(key.dsize)) & 1, uint32_t(p));
        }
    }
}

TEST_F(StoreTest, CollidingKeysHitTheSplitLimitAndLoseNothing) {
    ASSERT_EQ(key_hash(collide_a.data(), collide_a.size()), key_hash(collide_b.data(), collide_b.size()));
    std::map<std::string, std::string> model;
    for (int i = 0; i < 40; i++)
        model["other" + std::to_string(i)] = std::string(30, 'o');
    model[collide_a] = std::string(600, 'a');
    for (const auto &[k, v] : model)
        ASSERT_EQ(store(k, v), 0);

    uint32_t hash = key_hash(collide_a.data(), collide_a.size());
    // Loading the page for this hash also sets hash_mask, which shows how many hash bits select
    // that page before the failing store.
    ASSERT_EQ(load_page(db, hash), 0);
    int64_t mask_before = db->hash_mask;
    StderrCapture capture(dir.db("stderr"));
    errno = 0;
    EXPECT_EQ(store(collide_b, std::string(600, 'b')), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(capture.text(), "sdbm: cannot insert after SPLTMAX attempts.\n");

    reopen();
    EXPECT_FALSE(has(collide_b));
    for (const auto &[k, v] : model)
        EXPECT_EQ(fetch(k), v) << k;
    // The page of the colliding keys now sits ten levels down.
    ASSERT_EQ(load_page(db, hash), 0);
    // Each split adds one bit to the mask, and the ten made before giving up stay in the files.
    // From a mask of 1 the result is (2 << 10) - 1 = 2047, that is, eleven bits.
    EXPECT_EQ(db->hash_mask, ((mask_before + 1) << 10) - 1);
}

// Both causes of EFBIG: the engine's split limit, which dbm_split_limited
// reports, and a write past the largest file the system allows, which it
// does not; every store sets it anew.
TEST_F(StoreTest, SplitLimitedTellsTheSplitLimitFromASystemEFBIG) {
    EXPECT_EQ(dbm_split_limited(db), 0) << "before any store";
    EXPECT_EQ(dbm_split_limited(nullptr), 0);
    ASSERT_EQ(store(collide_a, std::string(600, 'a')), 0);
    {
        StderrCapture capture(dir.db("stderr"));
        EXPECT_EQ(store(collide_b, std::string(600, 'b')), -1);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(dbm_split_limited(db), 1);
    }
    {
        SysCallSpy spy;
        // Fails every positional write with the same errno the split limit uses, so only the flag
        // can tell the two causes apart.
        spy.fail_if = [](long, const SysCall &c) { return c.kind == SysCall::Pwrite ? EFBIG : 0; };
        EXPECT_EQ(store("other", "v"), -1);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(dbm_split_limited(db), 0) << "the system's EFBIG";
    }
    StderrCapture capture(dir.db("stderr2"));
    EXPECT_EQ(store(collide_b, std::string(600, 'b')), -1);
    EXPECT_EQ(dbm_split_limited(db), 1);
    EXPECT_EQ(store("other", "v"), 0);
    EXPECT_EQ(dbm_split_limited(db), 0) << "cleared by a store that succeeds";
    // One key byte plus PAIR_MAX value bytes is one byte too many, an error of size that must not
    // count as a split limit.
    EXPECT_EQ(store("k", std::string(PAIR_MAX, 'x')), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dbm_split_limited(db), 0);
}

TEST_F(StoreTest, InseparablePairsDeepenTheTrieToTheDepthLimit) {
    ASSERT_EQ(store(collide_a, std::string(600, 'a')), 0);
    uint32_t hash = key_hash(collide_a.data(), collide_a.size());
    StderrCapture capture(dir.db("stderr"));
    // A failing store goes ten levels deeper, to 10, 20 and then 30 hash bits. The fourth can add
    // only one more before the 31-bit limit, and the fifth finds the page already there.
    const int32_t masks[] = {(1 << 10) - 1, (1 << 20) - 1, (1 << 30) - 1, 0x7FFFFFFF, 0x7FFFFFFF};
    for (int32_t mask : masks) {
        errno = 0;
        EXPECT_EQ(store(collide_b, std::string(600, 'b')), -1);
        EXPECT_EQ(errno, EFBIG) << "at mask " << mask;
        ASSERT_EQ(load_page(db, hash), 0);
        EXPECT_EQ(db->hash_mask, mask);
    }
    // At the deepest level a store fails at once, writing nothing.
    SysCallSpy spy;
    EXPECT_EQ(store(collide_b, std::string(600, 'b')), -1);
    EXPECT_EQ(spy.count(SysCall::Pwrite), 0u);
    std::string text = capture.text();
    // The message is 44 bytes long. The stores stopped by the depth limit, not by ten splits,
    // print nothing.
    EXPECT_EQ(text.size(), 3 * 44u) << "the message for each of the three full rounds";

    reopen();
    EXPECT_EQ(fetch(collide_a), std::string(600, 'a'));
    // The scan skips the holes of the sparse page file and finds the pair once.
    int keys = 0;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) {
        EXPECT_EQ(as_string(k), collide_a);
        keys++;
    }
    EXPECT_EQ(keys, 1);
}

// A crafted page 0 holding a pair larger than any store makes (a 1-byte
// key with a 1017-byte value): a replace of that key must not copy the old
// value into a buffer sized for stored pairs. The page is malformed, every
// operation on it fails with EBADMSG, and nothing is written.
TEST_F(StoreTest, PageWithAnOversizedPairIsMalformed) {
    // The handle is closed before the files are replaced beneath it, and db is cleared so that
    // reopen does not close it again.
    dbm_close(db);
    db = nullptr;
    std::string page(PAGE_SIZE, 'V');
    page[0] = 2, page[1] = 0;                       // one pair
    page[2] = static_cast<char>(0xFF), page[3] = 3; // key at 1023
    page[4] = 6, page[5] = 0;                       // value at 6: 1017 bytes
    page[1023] = 'k';
    write_file(name + ".pag", page);
    // An empty directory records no split, so every key is looked up in the crafted page 0.
    write_file(name + ".dir", "");
    reopen();
    ASSERT_NE(db, nullptr);
    for (int mode : {DBM_REPLACE, DBM_INSERT}) {
        errno = 0;
        EXPECT_EQ(store("k", "new", mode), -1) << "mode " << mode;
        EXPECT_EQ(errno, EBADMSG);
    }
    errno = 0;
    EXPECT_EQ(dbm_fetch(db, as_datum(std::string("k"))).dptr, nullptr);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(dbm_firstkey(db).dptr, nullptr);
    EXPECT_EQ(read_file(name + ".pag"), page);
}

// The pairs of 514 and 19 bytes share a page, but a 616-byte replacement no longer fits beside the
// first. The old pair must survive both in the handle's cached page and in the files, hence the
// two fetches.
TEST_F(StoreTest, ReplaceThatHitsTheSplitLimitKeepsTheOldValue) {
    ASSERT_EQ(store(collide_a, std::string(500, 'a')), 0);
    ASSERT_EQ(store(collide_b, "old"), 0);
    StderrCapture capture(dir.db("stderr"));
    EXPECT_EQ(store(collide_b, std::string(600, 'n')), -1);
    EXPECT_EQ(fetch(collide_b), "old") << "the same handle";
    reopen();
    EXPECT_EQ(fetch(collide_b), "old") << "a fresh handle";
    EXPECT_EQ(fetch(collide_a), std::string(500, 'a'));
}

// A replace that needs splits, run with the k-th write failing for every k:
// the old value or the new one is in the files, never neither, and no other
// pair is lost.
TEST_F(StoreTest, ReplaceFailingAtAnyWriteKeepsOldOrNewValue) {
    std::map<std::string, std::string> model;
    int n = fill_page_zero(*this, model);
    ASSERT_GT(n, 4);
    std::string target = "key2", new_value(400, 'N');
    // Taken while the handle is open: finished stores are already in the files. Each round below
    // starts again from this state.
    std::string pag = read_file(name + ".pag"), dirf = read_file(name + ".dir");

    long writes_needed;
    {
        // A run without failures counts the writes, which sets the range of k. The model keeps the
        // old value of the target, as the later comparison needs.
        SysCallSpy spy;
        ASSERT_EQ(store(target, new_value), 0);
        writes_needed = static_cast<long>(spy.count(SysCall::Pwrite));
    }
    ASSERT_GE(writes_needed, 3) << "the replace must split";

    for (long k = 1; k <= writes_needed; k++) {
        dbm_close(db);
        db = nullptr;
        write_file(name + ".pag", pag);
        write_file(name + ".dir", dirf);
        reopen();
        {
            SysCallSpy spy;
            long seen = 0;
            spy.fail_if = [&](long, const SysCall &c) {
                // The counter advances only on positional writes, because && skips it for other
                // calls. Just the k-th write fails; any later one would go through.
                return c.kind == SysCall::Pwrite && ++seen == k ? EIO : 0;
            };
            EXPECT_EQ(store(target, new_value), -1) << "write " << k;
        }
        // A fresh handle judges the files alone, not a page cached by the handle whose store
        // failed.
        reopen();
        std::string got = fetch(target);
        EXPECT_TRUE(got == model[target] || got == new_value) << "write " << k;
        for (const auto &[key, value] : model) {
            if (key != target) {
                EXPECT_EQ(fetch(key), value) << key << " after write " << k;
            }
        }
    }
}

// A replace that splits leaves the same files as deleting the pair and then
// inserting it: the old pair must not linger anywhere.
TEST_F(StoreTest, SuccessfulSplittingReplaceMatchesDeleteThenInsert) {
    std::map<std::string, std::string> model;
    fill_page_zero(*this, model);
    for (int round = 0; round < 30; round++) {
        // As 7 and 15 share no factor, 30 rounds visit key0 to key14 twice each. The filled page
        // ends at key13, so round 2 (14 % 15 = 14) stores a key not yet present.
        std::string k = "key" + std::to_string(round * 7 % 15);
        // Lengths run from 50 to 349 bytes, the longest in round 13, where 299 is added.
        std::string v(50 + round * 23 % 300, static_cast<char>('A' + round % 26));
        std::string pag = read_file(name + ".pag"), dirf = read_file(name + ".dir");
        ASSERT_EQ(store(k, v), 0);
        std::string replaced_pag = read_file(name + ".pag");
        std::string replaced_dir = read_file(name + ".dir");

        TempDir other;
        std::string other_name = other.db();
        write_file(other_name + ".pag", pag);
        write_file(other_name + ".dir", dirf);
        DBM *ref = dbm_open(other_name.c_str(), O_RDWR, 0);
        ASSERT_NE(ref, nullptr);
        // The result is not checked, because the key may be absent, as key14 is at first.
        dbm_delete(ref, as_datum(k));
        // Insert mode returns 1 if the key is still there, so 0 also confirms that the delete left
        // no copy in reach.
        ASSERT_EQ(dbm_store(ref, as_datum(k), as_datum(v), DBM_INSERT), 0);
        dbm_close(ref);
        // Compares whole files byte for byte, so pair order, page placement and bytes left in
        // unused space must agree too, not just the values a lookup would return.
        EXPECT_EQ(read_file(other_name + ".pag"), replaced_pag) << "round " << round;
        EXPECT_EQ(read_file(other_name + ".dir"), replaced_dir) << "round " << round;
    }
}

} // namespace
