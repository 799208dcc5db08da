// Sharing within one process, and handles that cannot share: two handles
// of one database taking turns at stores, deletes and lookups must each
// see the other's changes; a handle whose lock file cannot be opened or
// whose locks are refused goes on without them, unprotected but working.
// And one handle's change placed exactly inside another's scan step or
// lookup, through the system-call seam: a scan still returns every key
// nobody touched, and a lookup never takes a live writer's count for the
// one a killed writer left.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hash.h"
#include "in_child.h"
#include "sdbm.h"
#include "test_support.h"

using testing_support::as_datum;
using testing_support::as_string;
using testing_support::SysCall;
using testing_support::SysCallSpy;
using testing_support::TempDir;

namespace {

std::string value_for(std::mt19937 &rng) {
    std::string v(150 + rng() % 201, '\0');
    for (char &c : v)
        c = static_cast<char>(rng());
    return v;
}

// Every pair of MODEL through DB, and a scan of DB returning exactly them.
void expect_holds(DBM *db, const std::map<std::string, std::string> &model, const std::string &who) {
    for (const auto &[k, v] : model) {
        datum got = dbm_fetch(db, as_datum(k));
        ASSERT_NE(got.dptr, nullptr) << who << " misses " << k;
        ASSERT_EQ(as_string(got), v) << who << " reads an old value of " << k;
    }
    std::map<std::string, int> seen;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
        seen[as_string(k)]++;
    EXPECT_EQ(seen.size(), model.size()) << who;
    for (const auto &[k, n] : seen)
        EXPECT_TRUE(n == 1 && model.count(k)) << who << " scans " << k << " " << n << " times";
}

// Stores, deletes and lookups through both handles in turn, each checked
// against the model, then every pair through each handle.
void take_turns(DBM *handles[2], const TempDir &dir) {
    ASSERT_NE(handles[0], nullptr);
    ASSERT_NE(handles[1], nullptr);
    std::mt19937 rng(77);
    std::map<std::string, std::string> model;
    for (int n = 0; n < 4000 && !::testing::Test::HasFailure(); n++) {
        DBM *db = handles[rng() % 2];
        unsigned r = rng() % 100;
        std::string key = "k" + std::to_string(rng() % 1500);
        SCOPED_TRACE("step " + std::to_string(n) + " on " + key);
        auto it = model.find(key);
        if (r < 45) {
            std::string v = value_for(rng);
            ASSERT_EQ(dbm_store(db, as_datum(key), as_datum(v), DBM_REPLACE), 0);
            model[key] = v;
        } else if (r < 55) {
            std::string v = value_for(rng);
            ASSERT_EQ(dbm_store(db, as_datum(key), as_datum(v), DBM_INSERT), it == model.end() ? 0 : 1);
            model.emplace(key, v);
        } else if (r < 70) {
            EXPECT_EQ(dbm_delete(db, as_datum(key)), it == model.end() ? -1 : 0);
            model.erase(key);
        } else {
            datum got = dbm_fetch(db, as_datum(key));
            if (it == model.end())
                EXPECT_EQ(got.dptr, nullptr);
            else
                EXPECT_EQ(as_string(got), it->second);
        }
    }
    EXPECT_GT(testing_support::file_size(dir.db() + ".pag"), int64_t{64 * PAGE_SIZE}) << "few splits";
    expect_holds(handles[0], model, "first handle");
    expect_holds(handles[1], model, "second handle");
}

TEST(TwoHandles, EachSeesTheOthersStoresDeletesAndSplits) {
    TempDir dir;
    DBM *handles[2] = {dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644),
                       dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644)};
    take_turns(handles, dir);
    dbm_close(handles[0]);
    dbm_close(handles[1]);
}

// One handle without its lock file (its name was taken by a folder when it
// opened) and one with it: the one with it must still follow the other's
// splits, which move no change count.
TEST(TwoHandles, OneUnprotectedAndOneProtectedSeeEachOther) {
    TempDir dir;
    std::string lock_name = dir.db() + ".lock";
    ASSERT_EQ(mkdir(lock_name.c_str(), 0755), 0);
    DBM *handles[2] = {dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644), nullptr};
    ASSERT_EQ(rmdir(lock_name.c_str()), 0);
    handles[1] = dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(handles[0], nullptr);
    ASSERT_NE(handles[1], nullptr);
    EXPECT_EQ(handles[0]->lock_fd, -1);
    EXPECT_GE(handles[1]->lock_fd, 0);
    take_turns(handles, dir);
    dbm_close(handles[0]);
    dbm_close(handles[1]);
}

struct Fallback {
    const char *what;
    std::function<void(const std::string &name)> prepare; // before the open
    std::function<int(const SysCall &)> fail;              // errno for a call, or 0
};

TEST(LockFallback, HandleWorksUnprotectedWithoutItsLockFile) {
    const Fallback cases[] = {
        {"lock file name taken by a folder",
         [](const std::string &name) { ASSERT_EQ(mkdir((name + ".lock").c_str(), 0755), 0); },
         [](const SysCall &) { return 0; }},
        {"lock file cannot be opened", [](const std::string &) {},
         [](const SysCall &c) { return c.kind == SysCall::Open && c.lock_file ? EACCES : 0; }},
        {"locks refused", [](const std::string &) {},
         [](const SysCall &c) { return c.kind == SysCall::Lock ? ENOLCK : 0; }},
        {"locks refused, the lock file already whole (an open takes no lock then)",
         [](const std::string &name) { dbm_close(dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644)); },
         [](const SysCall &c) { return c.kind == SysCall::Lock ? ENOLCK : 0; }},
    };
    for (const Fallback &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        c.prepare(name);
        std::mt19937 rng(5);
        std::map<std::string, std::string> model;
        {
            SysCallSpy spy;
            spy.with_lock_file = true;
            spy.fail_if = [&](long, const SysCall &call) { return c.fail(call); };
            DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_NE(db, nullptr);
            EXPECT_EQ(db->lock_fd, -1);
            EXPECT_EQ(db->lock_map, nullptr);
            for (int i = 0; i < 400; i++) {
                std::string k = "k" + std::to_string(i), v = value_for(rng);
                ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0) << k;
                model[k] = v;
            }
            for (int i = 0; i < 400; i += 3) {
                std::string k = "k" + std::to_string(i);
                ASSERT_EQ(dbm_delete(db, as_datum(k)), 0) << k;
                model.erase(k);
            }
            expect_holds(db, model, "unprotected handle");
            dbm_close(db);
        }
        // What it wrote is there for a handle that has its lock file.
        DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(db, nullptr);
        expect_holds(db, model, "later handle");
        dbm_close(db);
    }
}

// A scan by one handle, and in the middle of one of its steps (after the
// step has looked, before it compares the change count again) a change
// through another handle. The scanning handle reads the count with pread
// here (its mapping of the count is refused), which is where the change
// is placed; its pages come through the mapping or pread as the suite runs.
struct ScanInterleaving {
    const char *what;
    int keys;                                   // k0, k1, ... on page 0
    int steps_before;                           // keys returned before the change
    std::function<std::set<std::string>(DBM *)> change; // the keys it touched
};

void PrintTo(const ScanInterleaving &c, std::ostream *os) { *os << c.what; }

class ScanStepWithAChange : public testing::TestWithParam<ScanInterleaving> {};

TEST_P(ScanStepWithAChange, ReturnsEveryKeyNobodyTouched) {
    const ScanInterleaving &c = GetParam();
    TempDir dir;
    std::string name = dir.db();
    DBM *writer = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(writer, nullptr);
    std::set<std::string> all;
    for (int i = 0; i < c.keys; i++) {
        std::string k = "k" + std::to_string(i), v(40, 'v');
        ASSERT_EQ(dbm_store(writer, as_datum(k), as_datum(v), DBM_REPLACE), 0);
        all.insert(k);
    }
    ASSERT_EQ(testing_support::file_size(name + ".pag"), PAGE_SIZE) << "the keys must share page 0";
    DBM *scanner;
    {
        SysCallSpy spy;
        spy.with_lock_file = true;
        spy.fail_if = [](long, const SysCall &call) {
            return call.kind == SysCall::Mmap && call.lock_file ? ENOMEM : 0;
        };
        scanner = dbm_open(name.c_str(), O_RDONLY, 0);
    }
    ASSERT_NE(scanner, nullptr);
    ASSERT_GE(scanner->lock_fd, 0);
    ASSERT_EQ(scanner->lock_map, nullptr);

    std::vector<std::string> seen;
    for (int i = 0; i < c.steps_before; i++) {
        datum k = i == 0 ? dbm_firstkey(scanner) : dbm_nextkey(scanner);
        ASSERT_NE(k.dptr, nullptr);
        seen.push_back(as_string(k));
    }
    std::set<std::string> touched;
    {
        SysCallSpy spy;
        spy.with_lock_file = true;
        int count_reads = 0;
        bool changed = false;
        spy.fail_if = [&](long, const SysCall &call) {
            if (!changed && call.kind == SysCall::Pread && call.fd == scanner->lock_fd && ++count_reads == 2) {
                changed = true; // the second count read of the step: after it looked
                touched = c.change(writer);
            }
            return 0;
        };
        for (datum k = dbm_nextkey(scanner); k.dptr != nullptr; k = dbm_nextkey(scanner))
            seen.push_back(as_string(k));
        EXPECT_TRUE(changed);
    }
    for (const std::string &k : all) {
        if (!touched.count(k)) {
            EXPECT_TRUE(std::find(seen.begin(), seen.end(), k) != seen.end()) << k << " was skipped";
        }
    }
    dbm_close(scanner);
    dbm_close(writer);
}

std::set<std::string> delete_first(DBM *writer) {
    std::string k = "k0";
    EXPECT_EQ(dbm_delete(writer, as_datum(k)), 0);
    return {k};
}

// A pair too big for the rest of page 0: the page splits, and about half
// its keys move to page 1.
std::set<std::string> split_page(DBM *writer) {
    std::string k = "big", v(600, 'b');
    EXPECT_EQ(dbm_store(writer, as_datum(k), as_datum(v), DBM_REPLACE), 0);
    return {k};
}

INSTANTIATE_TEST_SUITE_P(
    Share, ScanStepWithAChange,
    testing::Values(ScanInterleaving{"a key before the position deleted", 8, 1, delete_first},
                    ScanInterleaving{"keys before the position moved by a split", 10, 5, split_page},
                    ScanInterleaving{"a split while the step runs off the page", 10, 10, split_page}));

// A key a scan just returned points into the scanning handle's page
// buffer. Another process deletes the pair stored before it, which moves
// the later pairs of the page up by one pair (all pairs are of one size),
// and the scanning handle then passes the key straight to a lookup or a
// delete. Its page is read afresh for the call, over the bytes the key
// points at; the call must still act on the key as it was passed, not on
// the pair that moved into its place. The other process's change is
// placed through the seam: for a delete before the call's first use of
// the lock file, for a lookup after the step looked (the second read of
// the count), so that it tries again. The count is read with pread here
// (its mapping is refused); pages come as the suite runs.
struct ScannedKeyCase {
    const char *what;
    int change_at_count_read; // 0: at the call's first call on the lock file
    bool delete_it;           // else look it up
};

void PrintTo(const ScannedKeyCase &c, std::ostream *os) { *os << c.what; }

class ScannedKeyAfterAnotherProcessesChange : public testing::TestWithParam<ScannedKeyCase> {};

TEST_P(ScannedKeyAfterAnotherProcessesChange, ActsOnTheKeyAsPassed) {
    const ScannedKeyCase &c = GetParam();
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 10; i++) {
        std::string k = "key0" + std::to_string(i), v = "val0" + std::to_string(i);
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
    }
    dbm_close(db);
    DBM *scanner;
    {
        SysCallSpy spy;
        spy.with_lock_file = true;
        spy.fail_if = [](long, const SysCall &call) {
            return call.kind == SysCall::Mmap && call.lock_file ? ENOMEM : 0;
        };
        scanner = dbm_open(name.c_str(), O_RDWR, 0);
    }
    ASSERT_NE(scanner, nullptr);
    ASSERT_GE(scanner->lock_fd, 0);
    ASSERT_EQ(scanner->lock_map, nullptr);

    testing_support::Signal go, done;
    pid_t other = testing_support::start_child([&] {
        DBM *writer = dbm_open(name.c_str(), O_RDWR, 0);
        if (writer == nullptr || !go.await(20))
            _exit(2);
        std::string k = "key01";
        int deleted = dbm_delete(writer, as_datum(k));
        dbm_close(writer);
        done.send();
        _exit(deleted == 0 ? 0 : 3);
    });
    ASSERT_GT(other, 0);
    datum key = dbm_firstkey(scanner);
    key = dbm_nextkey(scanner);
    key = dbm_nextkey(scanner);
    ASSERT_EQ(as_string(key), "key02") << "the keys are scanned in the order stored";

    bool changed = false;
    int outcome;
    std::string value;
    {
        SysCallSpy spy;
        spy.with_lock_file = true;
        int count_reads = 0;
        spy.fail_if = [&](long, const SysCall &call) {
            if (changed || call.fd != scanner->lock_fd)
                return 0;
            if (c.change_at_count_read == 0 ||
                (call.kind == SysCall::Pread && ++count_reads == c.change_at_count_read)) {
                changed = true;
                go.send();
                EXPECT_TRUE(done.await(20)) << "the other process did not delete";
            }
            return 0;
        };
        if (c.delete_it) {
            outcome = dbm_delete(scanner, key);
        } else {
            datum got = dbm_fetch(scanner, key);
            outcome = got.dptr != nullptr ? 0 : -1;
            value = as_string(got);
        }
    }
    int status = -1;
    ASSERT_TRUE(testing_support::wait_for_child(other, 20, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(changed);
    EXPECT_EQ(outcome, 0);
    if (!c.delete_it) {
        EXPECT_EQ(value, "val02");
    }
    std::set<std::string> left;
    for (datum k = dbm_firstkey(scanner); k.dptr != nullptr; k = dbm_nextkey(scanner))
        left.insert(as_string(k));
    std::set<std::string> expected;
    for (int i = 0; i < 10; i++)
        if (i != 1 && (i != 2 || !c.delete_it))
            expected.insert("key0" + std::to_string(i));
    EXPECT_EQ(left, expected);
    dbm_close(scanner);
}

INSTANTIATE_TEST_SUITE_P(
    Share, ScannedKeyAfterAnotherProcessesChange,
    testing::Values(ScannedKeyCase{"a delete, the page changed before it", 0, true},
                    ScannedKeyCase{"a lookup, the page changed while it looked", 2, false},
                    ScannedKeyCase{"a lookup, the page changed before it", 1, false}));

// A lookup with another process's split placed inside it, through the
// seam: after the lookup has read the change count and before it has read
// the page (the reader reads the count with pread, its mapping of it
// refused). The split moves key K from page 0 to page 1 and makes the
// directory file, empty when the reader opened, a block long. The lookup
// meanwhile walks the directory it knew (none: page 0) and finds page 0
// without K; only the count read again after it tells that it must look
// again. With the mapping the change comes right after the first count
// read (the lookup then makes no call until the second); with pread just
// before the read of page 0.
namespace inside_lookup {

int reader_lock_fd = -1, reader_pag_fd = -1;
bool mapped = false, placed = false;
std::function<void()> change;

ssize_t watched_pread(int fd, void *buf, size_t count, off_t offset) {
    if (!placed && !mapped && fd == reader_pag_fd) {
        placed = true;
        change();
    }
    ssize_t got = os_real_calls.pread(fd, buf, count, offset);
    if (!placed && mapped && fd == reader_lock_fd) {
        placed = true;
        change();
    }
    return got;
}

} // namespace inside_lookup

TEST(ALookupWithASplitInsideIt, FindsTheKeyTheSplitMoved) {
    using namespace inside_lookup;
    TempDir dir;
    std::string name = dir.db();
    std::vector<std::string> keys;
    std::string moved; // a key whose hash sends it to page 1 at the root's split
    {
        DBM *writer = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(writer, nullptr);
        for (int i = 0; i < 10; i++) {
            std::string k = "k" + std::to_string(i), v = "value of " + k + std::string(50, '.');
            ASSERT_EQ(dbm_store(writer, as_datum(k), as_datum(v), DBM_REPLACE), 0);
            keys.push_back(k);
            if (moved.empty() && (key_hash(k.data(), k.size()) & 1) != 0)
                moved = k;
        }
        dbm_close(writer);
    }
    ASSERT_FALSE(moved.empty());
    ASSERT_EQ(testing_support::file_size(name + ".dir"), 0);
    ASSERT_EQ(testing_support::file_size(name + ".pag"), PAGE_SIZE);

    DBM *reader;
    {
        SysCallSpy spy;
        spy.with_lock_file = true;
        spy.fail_if = [](long, const SysCall &call) {
            return call.kind == SysCall::Mmap && call.lock_file ? ENOMEM : 0;
        };
        reader = dbm_open(name.c_str(), O_RDONLY, 0);
    }
    ASSERT_NE(reader, nullptr);
    ASSERT_GE(reader->lock_fd, 0);
    ASSERT_EQ(reader->lock_map, nullptr);

    // The other process splits page 0 when told to, and says when it is done.
    testing_support::Signal go, done;
    pid_t child = testing_support::start_child([&] {
        if (!go.await(30))
            _exit(3);
        DBM *w = dbm_open(name.c_str(), O_RDWR, 0);
        std::string k = "big", v(600, 'b');
        int stored = w == nullptr ? -1 : dbm_store(w, as_datum(k), as_datum(v), DBM_REPLACE);
        if (w != nullptr)
            dbm_close(w);
        done.send();
        _exit(stored == 0 ? 0 : 1);
    });
    ASSERT_GT(child, 0);
    reader_lock_fd = reader->lock_fd;
    reader_pag_fd = reader->pag_fd;
    mapped = testing_support::reads_mapped();
    placed = false;
    bool changed = false;
    change = [&] {
        go.send();
        changed = done.await(30);
    };
    os_calls.pread = watched_pread;
    datum got = dbm_fetch(reader, as_datum(moved));
    std::string value = got.dptr == nullptr ? "<absent>" : as_string(got);
    os_calls = os_real_calls;
    if (!placed)
        go.send(); // the child ends either way
    int status = 0;
    ASSERT_TRUE(testing_support::wait_for_child(child, 30, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(placed) << "the lookup made no call where the change goes";
    ASSERT_TRUE(changed) << "the other process did not split the page";
    EXPECT_GT(testing_support::file_size(name + ".dir"), 0) << "the store did not split";
    EXPECT_EQ(value, "value of " + moved + std::string(50, '.')) << "the lookup answered from a page the split rewrote";
    for (const std::string &k : keys)
        EXPECT_NE(dbm_fetch(reader, as_datum(k)).dptr, nullptr) << k;
    dbm_close(reader);
}

// The count written straight into N.lock, and a lookup placed inside a
// store through the seam, from a thread of its own (it may wait for the
// store's lock). First a killed writer's odd count S, which the reader
// learns to take for a finished one; then another count; then a live
// writer whose odd count is S again (counts wrap around after 2^31
// changes) splits the page of every key. The reader must wait for that
// change instead of answering during it, and find every key after it
// (taking the count for a finished one, it would go on with the sizes
// of before the split, and find half).
namespace stale_count {

std::atomic<int> writer_lock_fd{-1}, writer_pag_fd{-1}, reader_lock_fd{-1};
std::atomic<int> writer_lock_writes{0}, writer_page_writes{0};
std::atomic<bool> reader_waits{false};
std::function<void()> at_first_page_write, at_end_of_change;

ssize_t watched_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    if (fd == writer_pag_fd && writer_page_writes++ == 0)
        at_first_page_write();
    if (fd == writer_lock_fd && ++writer_lock_writes == 2)
        at_end_of_change();
    return os_real_calls.pwrite(fd, buf, count, offset);
}

int watched_lock(int fd, int cmd, struct flock *range) {
    if (fd == reader_lock_fd && range->l_type == F_RDLCK)
        reader_waits = true;
    return os_real_calls.lock(fd, cmd, range);
}

void set_count(const std::string &lock_name, uint32_t count) {
    unsigned char bytes[4] = {static_cast<unsigned char>(count), static_cast<unsigned char>(count >> 8),
                              static_cast<unsigned char>(count >> 16), static_cast<unsigned char>(count >> 24)};
    int fd = open(lock_name.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, 4, 0), 4);
    close(fd);
}

bool wait_until(const std::function<bool()> &done) {
    for (int i = 0; i < 10000; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace stale_count

TEST(StaleCount, IsForgottenOnceAnotherCountIsSeen) {
    using namespace stale_count;
    TempDir dir;
    std::string name = dir.db(), lock_name = name + ".lock";
    DBM *writer = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(writer, nullptr);
    std::vector<std::string> keys;
    for (int i = 0; i < 12; i++) {
        std::string k = "key" + std::to_string(i), v(60, 'v');
        ASSERT_EQ(dbm_store(writer, as_datum(k), as_datum(v), DBM_REPLACE), 0);
        keys.push_back(k);
    }
    ASSERT_EQ(testing_support::file_size(name + ".pag"), PAGE_SIZE);
    DBM *reader = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(reader, nullptr);
    const uint32_t stale = 0x2468ACE1;
    set_count(lock_name, stale); // a writer killed mid-change, no lock held
    EXPECT_EQ(as_string(dbm_fetch(reader, as_datum(keys[0]))), std::string(60, 'v'));
    set_count(lock_name, stale + 5); // another count (not one the change below leaves)
    EXPECT_NE(dbm_fetch(reader, as_datum(keys[0])).dptr, nullptr);
    set_count(lock_name, stale - 1); // the next change makes it odd: stale again

    std::atomic<int> phase{0};   // 1, 2: the reader may run its lookups
    std::atomic<int> finished{0}; // the reader's lookups done
    int found = 0;
    writer_lock_fd = writer->lock_fd;
    writer_pag_fd = writer->pag_fd;
    reader_lock_fd = reader->lock_fd;
    writer_lock_writes = 0;
    writer_page_writes = 0;
    reader_waits = false;
    // The reader looks once when the change has begun (its count is S), and
    // again, if the first lookup did not wait, when the split is written.
    bool answered_during_change = false;
    at_first_page_write = [&] {
        phase = 1;
        EXPECT_TRUE(wait_until([&] { return finished >= 1 || reader_waits; }));
        answered_during_change = finished >= 1;
    };
    at_end_of_change = [&] {
        if (finished < 1)
            return;
        phase = 2;
        EXPECT_TRUE(wait_until([&] { return finished >= 2 || reader_waits; }));
    };
    std::thread looker([&] {
        wait_until([&] { return phase >= 1; });
        dbm_fetch(reader, as_datum(keys[0]));
        finished = 1;
        wait_until([&] { return phase >= 2; });
        for (const std::string &k : keys)
            found += dbm_fetch(reader, as_datum(k)).dptr != nullptr;
        finished = 2;
    });
    os_calls.pwrite = watched_pwrite;
    os_calls.lock = watched_lock;
    std::string k = "big", v(600, 'b');
    EXPECT_EQ(dbm_store(writer, as_datum(k), as_datum(v), DBM_REPLACE), 0);
    phase = 2;
    looker.join();
    os_calls = os_real_calls;
    EXPECT_GT(testing_support::file_size(name + ".pag"), PAGE_SIZE) << "the store did not split";
    EXPECT_FALSE(answered_during_change) << "the reader took the live writer's count for the killed writer's";
    EXPECT_EQ(found, 12) << "keys found by the reader";
    dbm_close(reader);
    dbm_close(writer);
}

} // namespace
