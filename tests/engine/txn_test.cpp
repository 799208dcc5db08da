// Transactions (dbm_begin, dbm_commit, dbm_abort): the transaction's own
// handle sees its changes, every other handle the database as before until
// the commit; abort and close change nothing; the errors of misuse; how
// transactions meet holds, other handles of the same thread, other threads
// and fork(); and the files a transaction leaves are byte for byte those
// the same changes leave one by one.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "in_child.h"
#include "lock_wait.h"
#include "sdbm.h"
#include "test_support.h"
#include "txn_workload.h"

using namespace testing_support;

namespace {

// 64 MiB, or 67,108,864 bytes. The abort test expects no journal at this cap, so it has to stay
// large enough for a whole fixture transaction to fit in memory.
constexpr int64_t DEFAULT_MEMORY = int64_t{64} << 20;

// Copies the message at once, since strerror may reuse its buffer in a later call.
std::string errno_text(int e) { return std::string(strerror(e)); }

// A database of 200 pairs (one directory block), and a transaction's
// changes: 600 of new keys with splits (with DEEP, down a path deep enough
// for a second directory block), then replaces and deletes of the older
// pairs.
struct TxnFixture {
    // The state the files hold when the transaction starts; `after` is the state expected once
    // `changes` are committed, and `keys` are the keys the comparisons go through.
    Pairs before;
    Pairs after;
    std::vector<Change> changes;
    std::set<std::string> keys;

    // Writes the 200 older pairs to DB outside a transaction, but only computes the later changes:
    // the test itself must begin the transaction and apply them. The checks are EXPECT because the
    // fatal ASSERT macros return from the function, which a constructor does not allow.
    TxnFixture(DBM *db, bool deep) {
        for (const Change &c : seeded_changes(11, 200, false, "a")) {
            EXPECT_GE(apply_change(db, c), 0);
            apply_change(before, c);
        }
        changes = seeded_changes(12, 600, deep, "b");
        // Has to come before after_changes, so that `after` and `keys` also cover the replaces and
        // deletes of older pairs.
        change_existing(before, 5, changes);
        after_changes(before, changes, &after, &keys);
    }
};

// The parameter is the transaction memory in bytes.
class TxnView : public ::testing::TestWithParam<int64_t> {};

// Compares three observers at two moments: the transaction's handle, a second handle of this
// process and a handle opened in a child, first with the transaction open and then after the
// commit. At the first moment only the transaction's handle may see `after`; at the second all
// three must.
TEST_P(TxnView, OwnChangesShowInsideAndElsewhereOnlyAfterTheCommit) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    TxnFixture f(db, true);
    // The starting directory must fit in one block, or the growth check after the commit would not
    // show that the transaction itself added a block.
    ASSERT_LE(file_size(name + ".dir"), int64_t{DIR_BLOCK_SIZE});
    DBM *other = dbm_open(name.c_str(), O_RDWR, 0);
    ASSERT_NE(other, nullptr);
    // Taken after the older pairs are stored and before the begin, so a difference found later can
    // only come from a write made during the transaction.
    FileBytes files_before = file_bytes(name);

    ASSERT_EQ(dbm_set_transaction_memory(db, GetParam()), 0);
    ASSERT_EQ(dbm_begin(db), 0);
    EXPECT_EQ(dbm_in_transaction(db), 1);
    EXPECT_EQ(dbm_in_transaction(other), 0);
    // A model of the transaction's own view: it starts as the old state and takes each change
    // right after the handle does, so the two can be compared in the middle of the work.
    Pairs inside = f.before;
    for (size_t i = 0; i < f.changes.size(); i++) {
        ASSERT_GE(apply_change(db, f.changes[i]), 0) << "change " << i << ": " << errno_text(errno);
        apply_change(inside, f.changes[i]);
        // A comparison goes through the whole key set, so it runs only after changes 0, 150, 300
        // and so on; the full check after the loop covers the end.
        if (i % 150 == 0) {
            ASSERT_EQ(differences(db, inside, f.keys), "") << "own handle after change " << i;
        }
    }
    EXPECT_EQ(differences(db, f.after, f.keys), "") << "own handle at the end";
    EXPECT_EQ(differences(other, f.before, f.keys), "") << "another handle of this process";
    // The child opens a handle of its own, so what it finds comes from the files and not from
    // memory shared with the transaction. Its failure text comes back in the outcome; a lookup
    // that blocks shows as `finished` being false once the limit of 20 is reached.
    ChildOutcome elsewhere = run_in_child(
        [&] {
            DBM *mine = dbm_open(name.c_str(), O_RDONLY, 0);
            if (mine == nullptr)
                return "open failed: " + errno_text(errno);
            std::string found = differences(mine, f.before, f.keys);
            dbm_close(mine);
            return found;
        },
        20);
    EXPECT_TRUE(elsewhere.finished) << "another process's lookups waited for the transaction";
    EXPECT_EQ(elsewhere.failure, "") << "another process";
    EXPECT_TRUE(file_bytes(name) == files_before) << "the files changed before the commit";
    // With a cap of 0 the changed pages cannot stay in memory, so the journal must already exist
    // before the commit. The 100,000 byte run makes no such claim.
    if (GetParam() == 0) {
        EXPECT_TRUE(exists(name + ".journal")) << "nothing spilled to the journal";
    }

    ASSERT_EQ(dbm_commit(db), 0) << errno_text(errno);
    EXPECT_EQ(dbm_in_transaction(db), 0);
    EXPECT_FALSE(exists(name + ".journal"));
    EXPECT_GT(file_size(name + ".dir"), int64_t{DIR_BLOCK_SIZE}) << "the directory did not grow";
    EXPECT_EQ(differences(db, f.after, f.keys), "") << "own handle after the commit";
    // This handle has already read the old state during the transaction, so the check also shows
    // that it does not go on answering from pages it read before the commit.
    EXPECT_EQ(differences(other, f.after, f.keys), "") << "another handle after the commit";
    elsewhere = run_in_child(
        [&] {
            DBM *mine = dbm_open(name.c_str(), O_RDONLY, 0);
            if (mine == nullptr)
                return "open failed: " + errno_text(errno);
            std::string found = differences(mine, f.after, f.keys);
            dbm_close(mine);
            return found;
        },
        20);
    EXPECT_EQ(elsewhere.failure, "") << "another process after the commit";
    dbm_close(other);
    dbm_close(db);
}

INSTANTIATE_TEST_SUITE_P(Memory, TxnView, ::testing::Values(DEFAULT_MEMORY, int64_t{0}, int64_t{100} * 1000),
                         [](const auto &info) {
                             // Gives the names Default, Cap0 and Cap100000. Test names may hold
                             // only letters, digits and underscores, so a negative parameter would
                             // need another spelling.
                             return info.param == DEFAULT_MEMORY ? std::string("Default")
                                                                 : "Cap" + std::to_string(info.param);
                         });

// dbm_abort and dbm_close inside a transaction leave the files as they
// were and no journal, also one the transaction had spilled pages to; the
// handle that aborted reads the files, not the transaction's pages, and
// stores again.
TEST(Txn, AbortAndCloseLeaveTheOldStateAndNoJournal) {
    // Crosses the two ways to give up a transaction with the two places its pages can be: in
    // memory, or in the journal.
    struct Case {
        const char *what;
        bool close;
        int64_t memory;
    } cases[] = {
        {"abort", false, DEFAULT_MEMORY},
        {"abort with pages spilled to the journal", false, 0},
        {"close", true, DEFAULT_MEMORY},
        {"close with pages spilled to the journal", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new database for each case, because the store at the end of the loop adds a key that
        // the next case does not expect.
        TempDir dir;
        std::string name = dir.db();
        DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(db, nullptr);
        TxnFixture f(db, false);
        FileBytes files_before = file_bytes(name);
        ASSERT_EQ(dbm_set_transaction_memory(db, c.memory), 0);
        ASSERT_EQ(dbm_begin(db), 0);
        for (const Change &change : f.changes)
            ASSERT_GE(apply_change(db, change), 0);
        // Tested in both directions: a cap of 0 must have made a journal, and the default cap must
        // not have. Without the first, the two spilled cases would not test the removal of a
        // journal.
        EXPECT_EQ(exists(name + ".journal"), c.memory == 0);
        // Closing ends the handle, so that branch needs a new one for the checks below. The abort
        // branch keeps using the same handle, which shows that it dropped the transaction's pages.
        if (c.close) {
            dbm_close(db);
            db = dbm_open(name.c_str(), O_RDWR, 0);
            ASSERT_NE(db, nullptr);
        } else {
            ASSERT_EQ(dbm_abort(db), 0);
            EXPECT_EQ(dbm_in_transaction(db), 0);
        }
        EXPECT_FALSE(exists(name + ".journal"));
        EXPECT_TRUE(file_bytes(name) == files_before);
        EXPECT_EQ(differences(db, f.before, f.keys), "");
        // Outside a transaction again: a store goes to the files at once.
        std::string k = "after-the-end", v = "v";
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
        Pairs expected = f.before;
        expected[k] = v;
        // The new key must join the set, or the comparison would not look for it.
        f.keys.insert(k);
        // With the same state passed for both, "before" simply means that the database matches it.
        // The database is looked up by name while `db` is still open, so the store must have
        // reached the files without waiting for the close.
        EXPECT_EQ(which_state(name, expected, expected, f.keys), "before");
        dbm_close(db);
    }
}

// Blocks the file PATH has on disk, or -1.
int64_t blocks_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) : -1;
}

// Blocks PATH holds past its end: what cutting it to its own size frees.
int64_t blocks_past_end(const std::string &path) {
    int64_t blocks = blocks_of(path);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || truncate(path.c_str(), st.st_size) != 0)
        return -1;
    return blocks - blocks_of(path);
}

// A commit sets space aside past the files' ends before its commit record;
// when that record cannot be written the commit returns -1, and that space
// goes back with the rest of the transaction.
TEST(Txn, ACommitThatFailsAtItsRecordGivesBackTheSpaceItReserved) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    TxnFixture f(db, true); // deep: the directory grows by a block
    FileBytes files_before = file_bytes(name);
    int64_t dir_blocks = blocks_of(name + ".dir");
    ASSERT_EQ(dbm_begin(db), 0);
    for (const Change &change : f.changes)
        ASSERT_GE(apply_change(db, change), 0);
    int64_t dir_reserved = -1;
    int commit;
    {
        SysCallSpy spy;
        spy.with_unlink_and_reserve = true;
        bool reserved = false, failed = false;
        spy.fail_if = [&](long, const SysCall &call) {
            if (call.kind == SysCall::Reserve)
                reserved = true;
            if (!reserved || failed || call.kind != SysCall::Pwrite)
                return 0;
            failed = true;
            dir_reserved = blocks_of(name + ".dir");
            return ENOSPC;
        };
        commit = dbm_commit(db);
        EXPECT_TRUE(failed) << "no write after the reservation";
    }
    EXPECT_EQ(commit, -1);
    EXPECT_GT(dir_reserved, dir_blocks) << "the commit set nothing aside past the directory's end";
    EXPECT_EQ(blocks_past_end(name + ".pag"), 0) << "the page file keeps the space set aside";
    EXPECT_EQ(blocks_past_end(name + ".dir"), 0) << "the directory keeps the space set aside";
    EXPECT_TRUE(file_bytes(name) == files_before);
    EXPECT_FALSE(exists(name + ".journal"));
    dbm_close(db);
}

// The cases run in table order on one handle. The last one leaves a transaction open on purpose,
// for the checks after the loop, so a case that needs no transaction, such as the commit or abort
// without one, must stay above it.
TEST(Txn, MisuseFailsWithItsErrno) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    DBM *reader = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(reader, nullptr);
    std::string k = "k", v = "v";
    struct Case {
        const char *what;
        // std::function lets lambdas with different captures share one table.
        std::function<int()> call;
        int error;
    } cases[] = {
        {"begin on a null handle", [] { return dbm_begin(nullptr); }, EINVAL},
        {"commit on a null handle", [] { return dbm_commit(nullptr); }, EINVAL},
        {"abort on a null handle", [] { return dbm_abort(nullptr); }, EINVAL},
        {"negative transaction memory", [&] { return dbm_set_transaction_memory(db, -1); }, EINVAL},
        {"transaction memory of a null handle", [] { return dbm_set_transaction_memory(nullptr, 0); }, EINVAL},
        {"commit without a transaction", [&] { return dbm_commit(db); }, EINVAL},
        {"abort without a transaction", [&] { return dbm_abort(db); }, EINVAL},
        {"begin on a read-only handle", [&] { return dbm_begin(reader); }, EPERM},
        {"begin inside a transaction",
         [&] {
             // A failed setup returns 0, which is not the expected -1, so it fails the test
             // instead of passing for a refusal.
             if (dbm_begin(db) != 0 || dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE) != 0)
                 return 0;
             return dbm_begin(db);
         },
         EBUSY},
    };
    for (const Case &c : cases) {
        // Cleared so that an error number left by the previous case cannot satisfy this one.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what << ": " << errno_text(errno);
    }
    // The query has no error result: a null handle counts as one without a transaction.
    EXPECT_EQ(dbm_in_transaction(nullptr), 0);
    // The refused nested begin left the transaction as it was.
    EXPECT_EQ(dbm_in_transaction(db), 1);
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), "v");
    // The reader does not see the uncommitted pair; the same lookup after the commit finds "v".
    EXPECT_EQ(dbm_fetch(reader, as_datum(k)).dptr, nullptr);
    EXPECT_EQ(dbm_commit(db), 0);
    EXPECT_EQ(as_string(dbm_fetch(reader, as_datum(k))), "v");
    dbm_close(reader);
    dbm_close(db);
}

// "" when CALL fails at once with EDEADLK.
std::string deadlock_refused(const std::function<int()> &call, const std::string &what) {
    errno = 0;
    if (call() != -1)
        return what + " went through";
    if (errno != EDEADLK)
        return what + " failed with " + errno_text(errno) + ", not EDEADLK";
    return "";
}

// Each case runs in a child, so that a call that waits for ever fails the
// test at its deadline instead of stopping it.
TEST(Txn, NothingInTheThreadWaitsForItsOwnTransactionOrHold) {
    TempDir dir;
    // All cases share this database, so their order matters: the first expects `k` to be absent
    // while its transaction runs, and leaves it as "2". The second then stores "1", which its last
    // lookup can tell from the older value.
    std::string name = dir.db();
    std::string k = "k", v = "1", w = "2";
    struct Case {
        const char *what;
        // Gets two handles on the same database, both opened by the calling thread, and returns ""
        // on success or the first failure found.
        std::function<std::string(DBM *a, DBM *b)> body;
    } cases[] = {
        {"calls through another handle while a transaction runs",
         [&](DBM *a, DBM *b) {
             if (dbm_begin(a) != 0 || dbm_store(a, as_datum(k), as_datum(v), DBM_REPLACE) != 0)
                 return std::string("no transaction");
             std::string failure;
             // Each of these calls would need a lock that the transaction through `a` holds.
             // Waiting could not end, since the thread that would wait is the one that has to
             // commit. After a first failure the remaining calls are skipped, so the report names
             // the first.
             for (const auto &[what, call] : std::vector<std::pair<std::string, std::function<int()>>>{
                      {"a store", [&] { return dbm_store(b, as_datum(k), as_datum(w), DBM_REPLACE); }},
                      {"a delete", [&] { return dbm_delete(b, as_datum(k)); }},
                      {"a hold", [&] { return dbm_hold(b); }},
                      {"a begin", [&] { return dbm_begin(b); }}})
                 if (failure.empty())
                     failure = deadlock_refused(call, what + " through another handle of the thread");
             errno = 0;
             // A lookup is not refused but answers from the old state. A null pointer with errno
             // still 0 means that the key is absent; with errno set it would mean that the lookup
             // failed.
             if (failure.empty() && (dbm_fetch(b, as_datum(k)).dptr != nullptr || errno != 0))
                 failure = "the other handle's lookup does not see the old state";
             if (failure.empty() && dbm_commit(a) != 0)
                 failure = "the commit failed";
             // Shows that the earlier refusals left nothing behind that blocks this handle once
             // the transaction is over.
             if (failure.empty() && dbm_store(b, as_datum(k), as_datum(w), DBM_REPLACE) != 0)
                 failure = "the other handle cannot store after the commit";
             return failure;
         }},
        {"a holder begins while another handle holds",
         [&](DBM *a, DBM *b) {
             // Both holds are granted to one thread, so holds can exist side by side. The begin
             // through `a` needs more than that and would have to wait for `b`, which this same
             // thread would have to release.
             if (dbm_hold(a) != 0 || dbm_hold(b) != 0)
                 return std::string("no holds");
             std::string failure = deadlock_refused([&] { return dbm_begin(a); }, "the begin");
             dbm_release(b);
             // Alone, the holder begins and commits.
             if (failure.empty() && (dbm_begin(a) != 0 || dbm_store(a, as_datum(k), as_datum(v), DBM_REPLACE) != 0 ||
                                     dbm_commit(a) != 0))
                 failure = "the holder alone cannot run a transaction";
             if (failure.empty() && as_string(dbm_fetch(b, as_datum(k))) != v)
                 failure = "the holder's transaction is not seen";
             return failure;
         }},
        {"a begin while another handle of the thread holds",
         [&](DBM *a, DBM *b) {
             // The reverse of the case above: the handle that begins holds nothing itself, and the
             // hold in its way belongs to the other handle.
             if (dbm_hold(a) != 0)
                 return std::string("no hold");
             std::string failure = deadlock_refused([&] { return dbm_begin(b); }, "the begin");
             dbm_release(a);
             // An empty transaction is enough here, as the point is whether the begin gets its
             // lock after the release.
             if (failure.empty() && (dbm_begin(b) != 0 || dbm_commit(b) != 0))
                 failure = "the begin after the release failed";
             return failure;
         }},
    };
    for (const Case &c : cases) {
        ChildOutcome outcome = run_in_child(
            [&] {
                // Opened and closed inside the child, so no hold or transaction of one case can
                // reach the next. `a` comes first because it creates the database when it is
                // missing.
                DBM *a = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
                DBM *b = dbm_open(name.c_str(), O_RDWR, 0);
                if (a == nullptr || b == nullptr)
                    return std::string("open failed");
                std::string failure = c.body(a, b);
                dbm_close(b);
                dbm_close(a);
                return failure;
            },
            10);
        EXPECT_TRUE(outcome.finished) << c.what << ": deadlocked";
        EXPECT_EQ(outcome.failure, "") << c.what;
    }
}

// A store through a handle of another thread, or of another process, waits
// for the commit, and then goes through.
TEST(Txn, StoresOfOtherThreadsAndProcessesWaitForTheCommit) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    std::string k = "k", v = "txn", t = "thread", p = "process";
    ASSERT_EQ(dbm_begin(db), 0);
    ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);

    // Each store must meet the transaction's lock held and wait until the
    // commit; the limits below are reached only when something hangs.
    LockWaitWatch thread_watch, process_watch;
    std::atomic<int> thread_result{-2};
    DBM *theirs = dbm_open(name.c_str(), O_RDWR, 0);
    ASSERT_NE(theirs, nullptr);
    std::string thread_key = "thread-key";
    std::thread thread([&] {
        thread_watch.watch_this_thread();
        thread_result = dbm_store(theirs, as_datum(thread_key), as_datum(t), DBM_REPLACE);
        thread_watch.finished();
    });
    Signal opened;
    pid_t child = start_child([&] { store_in_child(process_watch, opened, name, "process-key", p); });
    ASSERT_GT(child, 0);
    EXPECT_TRUE(opened.await(60)) << "the open did not end";
    EXPECT_EQ(thread_watch.next_event(60), 'w') << "the other thread's store did not wait";
    EXPECT_EQ(process_watch.next_event(60), 'w') << "the other process's store did not wait";
    int status = 0;
    EXPECT_EQ(thread_result.load(), -2) << "the other thread's store did not wait";

    thread_watch.release();
    process_watch.release();
    ASSERT_EQ(dbm_commit(db), 0);
    thread.join();
    EXPECT_EQ(thread_result.load(), 0);
    EXPECT_EQ(thread_watch.verdict(), "") << "the other thread's store";
    ASSERT_TRUE(wait_for_child(child, 60, &status));
    EXPECT_EQ(store_outcome(status), "");
    Pairs all = {{k, v}, {thread_key, t}, {"process-key", p}};
    EXPECT_EQ(which_state(name, all, all, keys_of({}, all)), "before");
    dbm_close(theirs);
    dbm_close(db);
}

// A hold taken or let go inside a transaction changes nothing of its lock:
// a store of another process waits for the commit all the same (and, for a
// hold taken inside, for the release after it), and is not overwritten.
TEST(Txn, AHoldTakenOrLetGoInsideKeepsTheTransactionsLock) {
    enum Variant { hold_inside, hold_before_release_inside };
    for (Variant variant : {hold_inside, hold_before_release_inside}) {
        SCOPED_TRACE(variant == hold_inside ? "hold inside" : "hold before, release inside");
        TempDir dir;
        std::string name = dir.db();
        DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(db, nullptr);
        std::string k = "mine", v = "txn";
        if (variant == hold_before_release_inside) {
            ASSERT_EQ(dbm_hold(db), 0);
        }
        ASSERT_EQ(dbm_begin(db), 0);
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
        if (variant == hold_inside) {
            ASSERT_EQ(dbm_hold(db), 0);
        } else {
            dbm_release(db);
        }
        // The store must meet the lock held and wait until the commit (and,
        // for a hold taken inside, the release after it).
        LockWaitWatch watch;
        Signal opened;
        pid_t child = start_child([&] { store_in_child(watch, opened, name, "other", "other"); });
        ASSERT_GT(child, 0);
        EXPECT_TRUE(opened.await(60)) << "the open did not end";
        ASSERT_EQ(watch.next_event(60), 'w') << "the other process's store did not wait";
        if (variant != hold_inside)
            watch.release();
        ASSERT_EQ(dbm_commit(db), 0);
        if (variant == hold_inside) {
            watch.release();
            dbm_release(db);
        }
        int status = 0;
        ASSERT_TRUE(wait_for_child(child, 60, &status));
        EXPECT_EQ(store_outcome(status), "");
        dbm_close(db);
        Pairs all = {{k, v}, {"other", "other"}};
        EXPECT_EQ(which_state(name, all, all, keys_of({}, all)), "before");
    }
}

// A transaction that changes nothing (lookups, a scan, an insert of a key
// that is there, a delete of one that is not) makes no write and no
// journal, not even on the lock file.
TEST(Txn, AnEmptyTransactionWritesNothing) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    for (const Change &c : seeded_changes(5, 100, false))
        ASSERT_GE(apply_change(db, c), 0);
    FileBytes files_before = file_bytes(name);
    std::string lock_before = read_file(name + ".lock");
    // The first key of the scan is one that surely exists, and as_string keeps its text in a
    // string of its own for the calls that follow.
    std::string present = as_string(dbm_firstkey(db)), absent = "absent", v = "v";
    ASSERT_FALSE(present.empty());
    // Zero is the stricter run: a page wrongly counted as changed would go to the journal at once
    // instead of staying unnoticed in memory.
    for (int64_t memory : {DEFAULT_MEMORY, int64_t{0}}) {
        SCOPED_TRACE("transaction memory " + std::to_string(memory));
        ASSERT_EQ(dbm_set_transaction_memory(db, memory), 0);
        // Made anew for each cap and after the setup, so that it counts only the calls of this
        // transaction. The lock file has to be included explicitly.
        SysCallSpy spy;
        spy.with_lock_file = true;
        ASSERT_EQ(dbm_begin(db), 0);
        EXPECT_NE(dbm_fetch(db, as_datum(present)).dptr, nullptr);
        // The body is empty because reading the pages is the whole point of the scan.
        for (datum key = dbm_firstkey(db); key.dptr != nullptr; key = dbm_nextkey(db)) {
        }
        // 1 means that the key was there and the insert left it alone, and -1 that there was
        // nothing to delete. Neither result may spoil the transaction, which still has to commit.
        EXPECT_EQ(dbm_store(db, as_datum(present), as_datum(v), DBM_INSERT), 1);
        EXPECT_EQ(dbm_delete(db, as_datum(absent)), -1);
        ASSERT_EQ(dbm_commit(db), 0);
        EXPECT_EQ(spy.count(SysCall::Pwrite), 0u);
        EXPECT_FALSE(exists(name + ".journal"));
    }
    EXPECT_TRUE(file_bytes(name) == files_before);
    EXPECT_EQ(read_file(name + ".lock"), lock_before);
    dbm_close(db);
}

// A key scan that was reading the transaction's pages goes on after the
// rollback in the files' pages: it returns none of the keys that were
// rolled back, and skips none of those that stayed.
TEST(Txn, AScanAcrossARollbackReturnsOnlyKeysThatStayed) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    std::vector<std::string> kept = {"a", "b", "c", "d", "e"};
    // Key and value are the same text. `kept` is written in sorted order, which the final
    // comparison relies on.
    for (const std::string &k : kept)
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(k), DBM_REPLACE), 0);
    ASSERT_EQ(dbm_begin(db), 0);
    // Inside the transaction the five old keys go and two new ones come, so the scan's first key
    // has to be "yy" or "zz". If it is "yy", the next call after the abort must not return "zz"
    // but has to go on to "a" to "e".
    for (const std::string &k : kept)
        ASSERT_EQ(dbm_delete(db, as_datum(k)), 0);
    for (std::string k : {"yy", "zz"})
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(k), DBM_REPLACE), 0);
    ASSERT_NE(dbm_firstkey(db).dptr, nullptr);
    ASSERT_EQ(dbm_abort(db), 0);
    std::vector<std::string> seen;
    for (datum key = dbm_nextkey(db); key.dptr != nullptr; key = dbm_nextkey(db))
        seen.push_back(as_string(key));
    // The scan promises no sorted order, so the keys are sorted first. Comparing whole lists also
    // catches a key that is returned twice.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, kept);
    dbm_close(db);
}

// In a child made by fork() the parent's handle in its transaction is
// refused (ESTALE) at every call, and closing it there leaves the parent's
// journal and locks alone: another process's store still waits, and the
// parent commits.
TEST(Txn, AChildCannotTouchItsParentsTransaction) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    TxnFixture f(db, false);
    ASSERT_EQ(dbm_set_transaction_memory(db, 0), 0);
    ASSERT_EQ(dbm_begin(db), 0);
    for (const Change &c : f.changes)
        ASSERT_GE(apply_change(db, c), 0);
    ASSERT_TRUE(exists(name + ".journal"));
    std::string journal_before = read_file(name + ".journal");

    ChildOutcome child = run_in_child(
        [&] {
            std::string failure;
            std::string k = f.changes[0].key, v = "child";
            auto stale = [&](bool failed, const char *what) {
                if (failure.empty() && !(failed && errno == ESTALE))
                    failure = std::string(what) + (failed ? " failed with " + errno_text(errno) : " was not refused");
                errno = 0;
            };
            errno = 0;
            stale(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE) == -1, "store");
            stale(dbm_delete(db, as_datum(k)) == -1, "delete");
            stale(dbm_fetch(db, as_datum(k)).dptr == nullptr, "fetch");
            stale(dbm_firstkey(db).dptr == nullptr, "firstkey");
            stale(dbm_begin(db) == -1, "begin");
            stale(dbm_hold(db) == -1, "hold");
            stale(dbm_commit(db) == -1, "commit");
            stale(dbm_abort(db) == -1, "abort");
            dbm_close(db);
            return failure;
        },
        10);
    EXPECT_TRUE(child.finished);
    EXPECT_EQ(child.failure, "");
    EXPECT_EQ(read_file(name + ".journal"), journal_before) << "the child's close touched the journal";
    EXPECT_EQ(dbm_in_transaction(db), 1);

    // Another process's store must still meet the lock held and wait
    // until the commit.
    LockWaitWatch watch;
    Signal opened;
    pid_t writer = start_child([&] { store_in_child(watch, opened, name, "writer", "w"); });
    ASSERT_GT(writer, 0);
    EXPECT_TRUE(opened.await(60)) << "the open did not end";
    EXPECT_EQ(watch.next_event(60), 'w') << "the child's close let go of the parent's lock";

    watch.release();
    ASSERT_EQ(dbm_commit(db), 0) << errno_text(errno);
    int status = 0;
    ASSERT_TRUE(wait_for_child(writer, 60, &status));
    EXPECT_EQ(store_outcome(status), "");
    f.after["writer"] = "w";
    f.keys.insert("writer");
    EXPECT_EQ(which_state(name, f.after, f.after, f.keys), "before");
    dbm_close(db);
}

// The same seeded changes, made one by one or in transactions of several
// sizes (with pages kept in memory, spilled to the journal at once, or
// past a small cap), leave the same bytes in both files. Run in both read
// modes by the suite.
struct Batching {
    // Also the name of the test, so it must be unique in the list and hold only letters, digits
    // and underscores.
    const char *what;
    size_t size;    // changes per transaction, 0: no transactions
    int64_t memory; // transaction memory
    bool abort_first; // each batch is made, aborted, and made again
};

class TxnFiles : public ::testing::TestWithParam<Batching> {};

// Also the size of the "All" batches, which puts the whole workload into one transaction.
constexpr int IDENTICAL_CHANGES = 8000;

// Built once and shared, so that the reference and all batched runs apply the very same changes in
// the same order.
const std::vector<Change> &identical_workload() {
    static const std::vector<Change> changes = seeded_changes(20261221, IDENTICAL_CHANGES, true);
    return changes;
}

// Applies the workload to a new database at NAME and returns the bytes of its files, or empty ones
// when the open fails. The checks are EXPECT because the fatal macros cannot be used in a function
// that returns a value.
FileBytes run_batched(const std::string &name, const Batching &b) {
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_NE(db, nullptr);
    if (db == nullptr)
        return {};
    EXPECT_EQ(dbm_set_transaction_memory(db, b.memory), 0);
    const std::vector<Change> &changes = identical_workload();
    // With size 100 the batches start at 0, 100 and so on up to 7900, which makes 80 transactions.
    // With 7777 the second batch is the remaining 223 changes, as std::min stops it at 8000. Size
    // 0 steps by one change without a transaction.
    for (size_t start = 0; start < changes.size(); start += b.size == 0 ? 1 : b.size) {
        size_t end = b.size == 0 ? start + 1 : std::min(changes.size(), start + b.size);
        // Round 0 aborts and round 1 commits; without abort_first the loop starts at 1 and runs
        // once. abort_first needs a size above 0, since otherwise nothing would be undone between
        // the rounds and each change would be made twice.
        for (int round = b.abort_first ? 0 : 1; round < 2; round++) {
            if (b.size != 0) {
                EXPECT_EQ(dbm_begin(db), 0) << errno_text(errno);
            }
            for (size_t i = start; i < end; i++) {
                EXPECT_GE(apply_change(db, changes[i]), 0) << "change " << i << ": " << errno_text(errno);
            }
            if (b.size != 0) {
                EXPECT_EQ(round == 0 ? dbm_abort(db) : dbm_commit(db), 0) << errno_text(errno);
            }
        }
    }
    // The handle is closed before the bytes are read, so the comparison sees the files in their
    // final state.
    dbm_close(db);
    EXPECT_FALSE(exists(name + ".journal"));
    return file_bytes(name);
}

// Runs the reference workload at the first call and keeps the bytes for the later tests of the
// process. The directory is gone when the lambda returns; only the contents stay.
const FileBytes &one_by_one() {
    static const FileBytes files = [] {
        TempDir dir;
        return run_batched(dir.db(), {"one by one", 0, DEFAULT_MEMORY, false});
    }();
    return files;
}

TEST_P(TxnFiles, AreByteForByteThoseOfOneChangeAtATime) {
    const FileBytes &reference = one_by_one();
    // The reference must outgrow one directory block, or the comparison would say nothing about
    // transactions that extend the directory.
    ASSERT_GT(reference.dir.size(), size_t{DIR_BLOCK_SIZE}) << "the workload keeps to one directory block";
    TempDir dir;
    FileBytes got = run_batched(dir.db(), GetParam());
    // The sizes are compared first because a failure then prints two numbers. The contents are
    // compared inside EXPECT_TRUE, which keeps whole files out of the output.
    EXPECT_EQ(got.dir.size(), reference.dir.size());
    EXPECT_EQ(got.pag.size(), reference.pag.size());
    EXPECT_TRUE(got.dir == reference.dir) << "the directory files differ";
    EXPECT_TRUE(got.pag == reference.pag) << "the page files differ";
}

// Covers commits after each change, in the middle of the workload and once at the end, crossed
// with pages in memory, spilled at once and spilled past 100,000 bytes. The last two show that an
// aborted attempt leaves no trace in the bytes of the one that follows.
INSTANTIATE_TEST_SUITE_P(
    Batches, TxnFiles,
    ::testing::Values(Batching{"Size1", 1, DEFAULT_MEMORY, false}, Batching{"Size100", 100, DEFAULT_MEMORY, false},
                      Batching{"Size7777", 7777, DEFAULT_MEMORY, false},
                      Batching{"All", IDENTICAL_CHANGES, DEFAULT_MEMORY, false},
                      Batching{"Size1Spilled", 1, 0, false}, Batching{"Size100Spilled", 100, 0, false},
                      Batching{"AllSpilled", IDENTICAL_CHANGES, 0, false},
                      Batching{"Size100Cap100K", 100, 100 * 1000, false},
                      Batching{"AllCap100K", IDENTICAL_CHANGES, 100 * 1000, false},
                      Batching{"Size100AbortedFirst", 100, DEFAULT_MEMORY, true},
                      Batching{"Size100SpilledAbortedFirst", 100, 0, true}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
