// full_disk_test.cpp --
//
//	The engine and the command-line tool on real file systems filled to
//	the brim: ext4, xfs and btrfs on loop devices, a size-limited tmpfs and
//	an overlay whose writable layer lies on one (as a container's may),
//	each with the page file read through the mapping (MORVOSDBM_MMAP=1)
//	and through pread (0). Every operation must fail with an error, never
//	a signal; the handle keeps answering; nothing acknowledged is lost;
//	once the filler is gone the same handle stores again and the files
//	check clean, or hold only the stale copies a failed split may leave.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "hash.h"
#include "pair.h"
#include "scratch_fs.h"
#include "sdbm.h"
#include "test_support.h"
#include "tool_runner.h"
#include "txn_workload.h"

namespace scratch_fs {
// Names the file system in the test lists of gtest and CTest.
void PrintTo(FsKind kind, std::ostream *out) { *out << fs_name(kind); }
} // namespace scratch_fs

namespace {

using scratch_fs::FsKind;
using scratch_fs::Made;
using scratch_fs::ScratchFs;
using testing_support::as_datum;
using testing_support::as_string;

// 16-byte keys and values of SIZE bytes that name their generation, so
// that an old value is told from a new one.
std::string key_of(int i) {
    char buf[32];
    snprintf(buf, sizeof buf, "key-%012d", i);
    return buf;
}

std::string value_of(int i, int generation, size_t size = 100) {
    char buf[40];
    snprintf(buf, sizeof buf, "value-%d-gen-%d-", i, generation);
    std::string v = buf;
    while (v.size() < size)
        v += static_cast<char>('a' + (v.size() + static_cast<size_t>(i)) % 26);
    v.resize(size);
    return v;
}

bool disk_full_errno(int e) { return e == ENOSPC || e == EDQUOT; }

using Param = std::tuple<FsKind, std::string>; // file system, MORVOSDBM_MMAP

class FullDisk : public testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        setenv("MORVOSDBM_MMAP", std::get<1>(GetParam()).c_str(), 1);
        const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
        std::string label = info->test_suite_name() + std::string("-") + info->name();
        for (char &c : label)
            if (c == '/')
                c = '_';
        Made made = fs_.make(std::get<0>(GetParam()), FULLFS_WORK_ROOT, label);
        if (made == Made::refused)
            GTEST_SKIP() << "cannot mount here: " << fs_.why();
        ASSERT_EQ(made, Made::mounted) << fs_.why();
    }

    void TearDown() override { EXPECT_TRUE(fs_.remove()) << "could not unmount or remove " << fs_.mount_point(); }

    void fill() {
        ASSERT_GE(scratch_fs::fill_with(fs_.path("filler")), 0) << strerror(errno);
    }

    void unfill() { ASSERT_TRUE(scratch_fs::remove_filler(fs_.path("filler"))) << strerror(errno); }

    ScratchFs fs_;
};

// The pairs the files must hold: the value of every acknowledged store,
// nothing for an acknowledged delete; failed operations change nothing.
struct Model {
    std::map<std::string, std::string> pairs;
    // errno values the failures left, and how many of each.
    std::map<int, int> failures;
    int successes = 0;
};

// One operation on DB, checked at once against the model and on the same
// handle: success changes the model; a failure is -1 with a full-disk
// errno (or EFBIG, the split limit) and must leave the key as it was.
enum class Op { store, remove };

bool apply(DBM *db, Model &m, Op op, const std::string &key, const std::string &value) {
    errno = 0;
    int rc = op == Op::store ? dbm_store(db, as_datum(key), as_datum(value), DBM_REPLACE)
                             : dbm_delete(db, as_datum(key));
    int error = errno;
    if (rc == 0) {
        m.successes++;
        if (op == Op::store)
            m.pairs[key] = value;
        else
            m.pairs.erase(key);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(disk_full_errno(error) || error == EFBIG)
            << "key " << key << ": errno " << error << " (" << strerror(error) << ")";
        m.failures[error]++;
    }
    auto it = m.pairs.find(key);
    std::string found = as_string(dbm_fetch(db, as_datum(key)));
    if (it == m.pairs.end())
        EXPECT_EQ(found, "") << "key " << key << " after a " << (rc == 0 ? "done" : "failed") << " operation";
    else
        EXPECT_EQ(found, it->second) << "key " << key << " after a " << (rc == 0 ? "done" : "failed")
                                     << " operation";
    return rc == 0;
}

int failure_count(const Model &m) {
    int n = 0;
    for (auto [e, count] : m.failures)
        n += count;
    return n;
}

// Every pair of the model is found with its value through DB, and a key
// scan returns only keys of the model (stale copies of them may repeat).
void expect_holds(DBM *db, const Model &m, const std::string &when) {
    int wrong = 0;
    for (const auto &[key, value] : m.pairs) {
        std::string found = as_string(dbm_fetch(db, as_datum(key)));
        if (found != value && wrong++ < 5)
            ADD_FAILURE() << when << ": key " << key << " holds '" << found << "', not '" << value << "'";
    }
    EXPECT_EQ(wrong, 0) << when << ": pairs lost or wrong";
    std::set<std::string> scanned;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) {
        std::string key = as_string(k);
        EXPECT_TRUE(m.pairs.count(key)) << when << ": the scan returns the key " << key << ", which is not stored";
        scanned.insert(key);
    }
    EXPECT_EQ(scanned.size(), m.pairs.size()) << when << ": the scan misses keys";
}

// The summary line of check's report on NAME.
std::string summary_of(const std::string &report, const std::string &name) {
    size_t at = report.find(name + ": clean");
    if (at == std::string::npos)
        at = report.find(name + ": ");
    return at == std::string::npos ? report : report.substr(at, report.find('\n', at) - at);
}

// `morvosdbm check` finds NAME clean, or finds only stale copies of live
// keys; in that case `morvosdbm compact` must write a clean database that
// holds exactly the model's pairs.
void expect_checks_clean(const std::string &name, const Model &m) {
    tool_test::Outcome check = tool_test::morvosdbm({"check", "--raw", name});
    printf("check: %s\n", summary_of(check.out, name).c_str());
    if (check.status == 0)
        return;
    ASSERT_EQ(check.status, 1) << check.out << check.err;
    size_t start = 0;
    while (start < check.out.size()) {
        size_t end = check.out.find('\n', start);
        std::string line = check.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? check.out.size() : end + 1;
        // Problem lines name a page, the directory or the page file; the
        // summary and the hint to compact name the database.
        if (line.rfind(name, 0) == 0)
            continue;
        EXPECT_NE(line.find("is an unreachable copy: its lookup reads page"), std::string::npos) << line;
        EXPECT_NE(line.find("holds the key too"), std::string::npos) << line;
    }
    std::string compacted = name + "-compact";
    tool_test::Outcome compact = tool_test::morvosdbm({"compact", name, compacted});
    ASSERT_EQ(compact.status, 0) << compact.out << compact.err;
    tool_test::Outcome again = tool_test::morvosdbm({"check", compacted});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(tool_test::engine_pairs(compacted), m.pairs);
}

// Inserts, splitting inserts, replaces (in place and splitting) and
// deletes on a full disk, then the same handle after the filler is gone.
TEST_P(FullDisk, EveryOperationFailsWithAnErrorAndLosesNothing) {
    std::string name = fs_.path("db");
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr) << strerror(errno);
    Model m;
    const int baseline = 1500;
    for (int i = 0; i < baseline; i++)
        ASSERT_TRUE(apply(db, m, Op::store, key_of(i), value_of(i, 0)));
    m.successes = 0;
    fill();
    if (HasFatalFailure())
        return dbm_close(db);

    // Inserts of ordinary pairs until the first failure and 100 more: pages
    // with room take them where the file system lets a block be rewritten.
    // (Counts are small: on btrfs every write fails, and a failing write
    // takes milliseconds while it looks for space.)
    int next = baseline;
    for (int tried = 0, after = 0; tried < 20000 && after < 100; tried++) {
        apply(db, m, Op::store, key_of(next), value_of(next, 0));
        next++;
        if (failure_count(m) > 0)
            after++;
    }
    EXPECT_GT(failure_count(m), 0) << "no insert failed on the full disk";
    // Pairs of 500 bytes: most must split their page, which needs a new one.
    int before = failure_count(m);
    for (int i = 0; i < 30; i++, next++)
        apply(db, m, Op::store, key_of(next), value_of(next, 0, 500));
    EXPECT_GT(failure_count(m), before) << "no splitting insert failed on the full disk";
    // Replaces with values of the same size, then with values that split.
    for (int i = 0; i < 100; i++)
        apply(db, m, Op::store, key_of(i), value_of(i, 1));
    for (int i = 300; i < 330; i++)
        apply(db, m, Op::store, key_of(i), value_of(i, 1, 500));
    for (int i = 400; i < 500; i++)
        apply(db, m, Op::remove, key_of(i), "");
    expect_holds(db, m, "the failing handle on the full disk");
    for (auto [e, count] : m.failures)
        printf("full disk: %d failures with errno %d (%s)\n", count, e, strerror(e));
    printf("full disk: %d operations done\n", m.successes);

    {
        DBM *fresh = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(fresh, nullptr) << strerror(errno);
        expect_holds(fresh, m, "a fresh handle on the full disk");
        dbm_close(fresh);
    }

    // With the space back, the same handle stores again, splits included.
    unfill();
    for (int i = 0; i < 2000; i++, next++)
        EXPECT_TRUE(apply(db, m, Op::store, key_of(next), value_of(next, 0)));
    for (int i = 300; i < 330; i++)
        EXPECT_TRUE(apply(db, m, Op::store, key_of(i), value_of(i, 2, 300)));
    for (int i = 700; i < 800; i++)
        EXPECT_TRUE(apply(db, m, Op::remove, key_of(i), ""));
    dbm_close(db);

    db = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(db, nullptr) << strerror(errno);
    expect_holds(db, m, "after reopening");
    dbm_close(db);
    expect_checks_clean(name, m);
}

// A full file system and a lookup that lands on a page in a hole of the
// page file. Where holes take memory to read (tmpfs, and an overlay over
// one) a read through the mapping would need a page the file system no
// longer has, and the kernel answers with SIGBUS: the engine must read
// there with pread, which finds zeros. The lookups run in a child, so that
// a signal fails the test instead of ending it.
TEST_P(FullDisk, LookupsInHolesRaiseNoSignal) {
    std::string name = fs_.path("db");
    // The directory splits every node down to depth 3, so keys land on
    // pages 0 to 7 by their low three hash bits. Page 0 holds a pair; the
    // file reaches to 16 KiB, all of it past the first 4 KiB a hole, so
    // page 5 lies in a hole whatever the file system's block size.
    auto key_on = [](uint32_t page) {
        for (int i = 0;; i++) {
            std::string k = "key-" + std::to_string(i);
            if ((key_hash(k.data(), k.size()) & 7) == page)
                return k;
        }
    };
    std::string on_data = key_on(0), in_hole = key_on(5), value = "value";
    unsigned char page[PAGE_SIZE] = {};
    page_put_pair(page, as_datum(on_data), as_datum(value));
    testing_support::write_file(name + ".dir", std::string(1, '\x7F'));
    testing_support::write_file(name + ".pag", std::string(reinterpret_cast<char *>(page), PAGE_SIZE));
    ASSERT_EQ(truncate((name + ".pag").c_str(), 16 * PAGE_SIZE), 0) << strerror(errno);
    fill();
    if (HasFatalFailure())
        return;
    auto look_up = [&] {
        DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
        if (db == nullptr)
            _exit(2);
        errno = 0;
        bool ok = dbm_fetch(db, as_datum(in_hole)).dptr == nullptr && errno == 0 &&
                  (db->page_no == 5 || db->fetched_page == 5) &&
                  as_string(dbm_fetch(db, as_datum(on_data))) == value;
        int keys = 0;
        for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
            keys++;
        dbm_close(db);
        _exit(ok && keys == 1 ? 0 : 1);
    };
    EXPECT_EXIT(look_up(), testing::ExitedWithCode(0), "");
}

// A split whose new page lands in space the page file already holds but
// whose directory bit needs a new block: the new page is written, the bit
// is not. The pairs copied to that page are unreachable copies of pairs
// that stay where lookups find them; check names them while the disk is
// full, and compact drops them. (On btrfs even the new page cannot be
// written, so the split leaves nothing.)
TEST_P(FullDisk, AFailedSplitLeavesOnlyStaleCopiesThatCompactDrops) {
    std::string name = fs_.path("db");
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr) << strerror(errno);
    // The directory file stays empty until the first split; the page file
    // gets 64 pages of room that reads as empty pages.
    int pag = open((name + ".pag").c_str(), O_RDWR);
    ASSERT_GE(pag, 0);
    ASSERT_EQ(fallocate(pag, 0, 0, 64 * PAGE_SIZE), 0) << strerror(errno);
    close(pag);
    fill();
    if (HasFatalFailure())
        return dbm_close(db);

    Model m;
    int i = 0;
    while (failure_count(m) == 0 && i < 100) {
        apply(db, m, Op::store, key_of(i), value_of(i, 0));
        i++;
    }
    ASSERT_GT(failure_count(m), 0) << "no store failed";
    EXPECT_EQ(m.failures.count(ENOSPC), 1u);
    expect_holds(db, m, "the handle whose split failed");
    dbm_close(db);

    tool_test::Outcome check = tool_test::morvosdbm({"check", "--raw", name});
    printf("check on the full disk: %s\n", summary_of(check.out, name).c_str());
    if (std::get<0>(GetParam()) == FsKind::btrfs) {
        EXPECT_EQ(check.status, 0) << check.out;
    } else {
        EXPECT_EQ(check.status, 1) << check.out;
        EXPECT_NE(check.out.find("unreachable cop"), std::string::npos) << check.out;
    }
    testing_support::TempDir elsewhere;
    // expect_checks_clean compacts next to NAME: on the full disk that
    // cannot work, so copy the files out first.
    std::string copy = elsewhere.db();
    for (const char *ext : {".dir", ".pag"})
        testing_support::write_file(copy + ext, testing_support::read_file(name + ext));
    expect_checks_clean(copy, m);
}

// A transaction that needs more space than the full disk has left: its
// commit fails whole (the database as before) or lands whole, with its
// pages in memory or spilled to the journal as the stores run (where a
// store that cannot spill fails and the transaction is aborted). With the
// filler gone the same handle commits the transaction, and check finds
// the files clean.
TEST_P(FullDisk, ATransactionTooLargeForTheSpaceLeftFailsOrLandsWhole) {
    std::string name = fs_.path("db");
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr) << strerror(errno);
    testing_support::Pairs before, after;
    for (int i = 0; i < 500; i++) {
        ASSERT_EQ(dbm_store(db, as_datum(key_of(i)), as_datum(value_of(i, 0)), DBM_REPLACE), 0);
        before[key_of(i)] = value_of(i, 0);
    }
    std::vector<testing_support::Change> changes;
    for (int i = 500; i < 3500; i++)
        changes.push_back({testing_support::Change::insert, key_of(i), value_of(i, 0, 300)});
    for (int i = 0; i < 500; i += 2)
        changes.push_back({testing_support::Change::replace, key_of(i), value_of(i, 1)});
    for (int i = 1; i < 500; i += 10)
        changes.push_back({testing_support::Change::remove, key_of(i), ""});
    after = before;
    for (const testing_support::Change &c : changes)
        testing_support::apply_change(after, c);
    std::set<std::string> keys = testing_support::keys_of(changes, after);
    fill();
    if (HasFatalFailure())
        return dbm_close(db);

    // Returns the commit's result, or -1 for a store that failed.
    auto transaction = [&](int64_t memory) {
        EXPECT_EQ(dbm_set_transaction_memory(db, memory), 0);
        EXPECT_EQ(dbm_begin(db), 0) << strerror(errno);
        for (const testing_support::Change &c : changes) {
            errno = 0;
            if (testing_support::apply_change(db, c) < 0) {
                EXPECT_TRUE(disk_full_errno(errno)) << "a store failed with " << strerror(errno);
                EXPECT_EQ(dbm_abort(db), 0);
                return -1;
            }
        }
        errno = 0;
        int rc = dbm_commit(db);
        if (rc != 0) {
            EXPECT_TRUE(disk_full_errno(errno)) << "the commit failed with " << strerror(errno);
        }
        return rc;
    };
    int landed = 0;
    for (int64_t memory : {int64_t{64} << 20, int64_t{0}}) {
        SCOPED_TRACE("transaction memory " + std::to_string(memory));
        int rc = transaction(memory);
        EXPECT_EQ(dbm_in_transaction(db), 0);
        std::string state = testing_support::which_state(name, before, after, keys);
        printf("full disk: a transaction with memory %lld %s; the database is as %s\n",
               static_cast<long long>(memory), rc == 0 ? "committed" : "failed", state.c_str());
        EXPECT_EQ(state, rc == 0 ? "after" : "before");
        if (rc == 0) {
            landed++;
            break; // the database is as after: nothing left to try
        }
    }

    unfill();
    if (landed == 0) {
        EXPECT_EQ(transaction(int64_t{64} << 20), 0) << strerror(errno);
    }
    EXPECT_EQ(testing_support::which_state(name, before, after, keys), "after");
    // And one more, small, to show the handle works on.
    ASSERT_EQ(dbm_begin(db), 0);
    ASSERT_EQ(dbm_store(db, as_datum(key_of(9999)), as_datum(value_of(9999, 0)), DBM_REPLACE), 0);
    ASSERT_EQ(dbm_commit(db), 0);
    after[key_of(9999)] = value_of(9999, 0);
    dbm_close(db);
    EXPECT_FALSE(testing_support::exists(name + ".journal"));
    Model m;
    m.pairs = after;
    db = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(db, nullptr) << strerror(errno);
    expect_holds(db, m, "after the transactions");
    dbm_close(db);
    expect_checks_clean(name, m);
}

// A dump of COUNT pairs, with keys and values as exact bytes.
std::string dump_of(int first, int count) {
    std::string text = "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n";
    for (int i = first; i < first + count; i++)
        text += " " + key_of(i) + "\n " + value_of(i, 0) + "\n";
    return text + "DATA=END\n";
}

// load stops with exit 3 and a message naming the database; the dump is
// one transaction, so nothing of it is stored and the earlier pairs stay;
// with the space back it loads all of it.
TEST_P(FullDisk, ToolLoadStopsWithExit3AndStoresNothingOfTheDump) {
    std::string name = fs_.path("db");
    std::map<std::string, std::string> earlier;
    for (int i = 0; i < 1000; i++)
        earlier[key_of(i)] = value_of(i, 0);
    tool_test::engine_store(name, earlier);
    fill();
    if (HasFatalFailure())
        return;

    // A commit needs room for its journal too, about as much again as the
    // pages it changes: the 8 MB tmpfs holds this load with its journal.
    const int count = 8000;
    std::string dump = dump_of(1000, count);
    tool_test::RunOptions from_dump;
    from_dump.input = dump;
    tool_test::Outcome load = tool_test::morvosdbm({"load", "--raw", name, "-"}, from_dump);
    ASSERT_EQ(load.status, 3) << load.out << load.err;
    EXPECT_NE(load.err.find("'" + name + "'"), std::string::npos) << load.err;
    EXPECT_NE(load.err.find("No space left on device"), std::string::npos) << load.err;
    EXPECT_NE(load.err.find("nothing was loaded"), std::string::npos) << load.err;
    EXPECT_EQ(tool_test::engine_pairs(name), earlier);
    Model before;
    before.pairs = earlier;
    expect_checks_clean(name, before);

    unfill();
    load = tool_test::morvosdbm({"load", "--raw", name, "-"}, from_dump);
    ASSERT_EQ(load.status, 0) << load.err;
    Model m;
    m.pairs = earlier;
    for (int i = 1000; i < 1000 + count; i++)
        m.pairs[key_of(i)] = value_of(i, 0);
    DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(db, nullptr);
    expect_holds(db, m, "after loading with the space back");
    dbm_close(db);
    expect_checks_clean(name, m);
}

// compact into the full disk stops with exit 3 and a message naming the
// destination, removes what it wrote of it and leaves the source as it was.
// Where the full file system refuses even to create the destination's files
// (xfs, btrfs), that is a database that cannot be opened: exit 2.
TEST_P(FullDisk, ToolCompactStopsWithExit3AndRemovesItsDestination) {
    std::string src = fs_.path("src");
    std::string dst = fs_.path("dst");
    std::map<std::string, std::string> pairs;
    for (int i = 0; i < 3000; i++)
        pairs[key_of(i)] = value_of(i, 0);
    tool_test::engine_store(src, pairs);
    std::string dir_before = testing_support::read_file(src + ".dir");
    std::string pag_before = testing_support::read_file(src + ".pag");
    fill();
    if (HasFatalFailure())
        return;

    for (bool force : {false, true}) {
        std::vector<std::string> args = {"compact", src, dst};
        if (force) {
            // --force over a destination that was there before.
            testing_support::write_file(dst + ".dir", "");
            testing_support::write_file(dst + ".pag", "");
            args.push_back("--force");
        }
        tool_test::Outcome compact = tool_test::morvosdbm(args);
        bool created = compact.err.find("cannot open database") == std::string::npos;
        EXPECT_EQ(compact.status, created ? 3 : 2) << compact.out << compact.err;
        EXPECT_NE(compact.err.find("'" + dst + "'"), std::string::npos) << compact.err;
        EXPECT_EQ(testing_support::file_size(dst + ".dir"), -1) << "the partial destination stays";
        EXPECT_EQ(testing_support::file_size(dst + ".pag"), -1) << "the partial destination stays";
        EXPECT_TRUE(testing_support::read_file(src + ".dir") == dir_before) << "the source changed";
        EXPECT_TRUE(testing_support::read_file(src + ".pag") == pag_before) << "the source changed";
    }

    unfill();
    tool_test::Outcome compact = tool_test::morvosdbm({"compact", src, dst});
    ASSERT_EQ(compact.status, 0) << compact.out << compact.err;
    EXPECT_EQ(tool_test::engine_pairs(dst), pairs);
}

std::string param_name(const testing::TestParamInfo<Param> &info) {
    return std::string(scratch_fs::fs_name(std::get<0>(info.param))) +
           (std::get<1>(info.param) == "0" ? "_pread" : "_mmap");
}

INSTANTIATE_TEST_SUITE_P(Fs, FullDisk,
                         testing::Combine(testing::Values(FsKind::ext4, FsKind::xfs, FsKind::btrfs, FsKind::tmpfs,
                                                          FsKind::overlay),
                                          testing::Values(std::string("1"), std::string("0"))),
                         param_name);

} // namespace
