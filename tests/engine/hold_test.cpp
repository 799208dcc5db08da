// Holding a database still (dbm_hold): stores of other processes wait until
// the holder lets go, while their opens and the holder's own reads, scans
// and stores go on; and nothing ever waits for a hold that can only end
// after the wait (a hold of the same thread, two holders that both store).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "in_child.h"
#include "lock_wait.h"
#include "sdbm.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Gives its result as a string, so the same helper serves an ASSERT_EQ against "" in the test
// process and the failure text that a child's body returns.
std::string store(DBM *db, const std::string &k, const std::string &v) {
    return dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE) == 0 ? "" : "store of " + k + " failed";
}

// "" when the store of K fails at once with EDEADLK.
std::string refused(DBM *db, const std::string &k, const std::string &who) {
    std::string v = "x";
    // Cleared first, so that an EDEADLK left by an earlier refused call cannot pass for this
    // one's.
    errno = 0;
    if (dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE) != -1)
        return who + ": the store went through";
    if (errno != EDEADLK)
        return who + ": the store failed with " + strerror(errno) + ", not EDEADLK";
    return "";
}

TEST(Hold, OpensOfOtherProcessesGoOnAndTheirStoresWaitUntilRelease) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_GE(db->lock_fd, 0);
    ASSERT_EQ(store(db, "before", "1"), "");
    ASSERT_EQ(dbm_hold(db), 0);
    std::string pag_before = read_file(name + ".pag");

    // The limits below are reached only when something hangs.
    LockWaitWatch watch;
    Signal opened;
    pid_t child = start_child([&] { store_in_child(watch, opened, name, "during", "2"); });
    ASSERT_GT(child, 0);
    EXPECT_TRUE(opened.await(60)) << "the open did not end";
    ASSERT_EQ(watch.next_event(60), 'w') << "the store did not wait for the hold";
    EXPECT_EQ(read_file(name + ".pag"), pag_before);
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(std::string("before")))), "1");
    EXPECT_EQ(as_string(dbm_firstkey(db)), "before");
    // The holder's own store goes on, and the hold stays: the child's wait
    // must outlast it.
    EXPECT_EQ(store(db, "own", "3"), "");

    watch.release();
    dbm_release(db);
    int status = 0;
    ASSERT_TRUE(wait_for_child(child, 60, &status));
    EXPECT_EQ(store_outcome(status), "");
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(std::string("during")))), "2");
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(std::string("own")))), "3");
    dbm_close(db);
}

// Each case runs in a child process, so that a deadlock fails the test at
// its deadline instead of stopping it.
TEST(Hold, NothingInTheHoldingThreadWaitsForItsOwnHold) {
    TempDir dir;
    std::string name = dir.db();
    ChildOutcome outcome = run_in_child(
        [&]() -> std::string {
            DBM *holder = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
            if (holder == nullptr || dbm_hold(holder) != 0)
                return "no hold";
            DBM *other = dbm_open(name.c_str(), O_RDWR, 0);
            if (other == nullptr)
                return "the second open failed";
            std::string failure = refused(other, "k", "a store through another handle of the thread");
            std::string k = "k";
            // The refused store has just left EDEADLK here, so without the reset a delete failing
            // for another reason could pass.
            errno = 0;
            if (failure.empty() && (dbm_delete(other, as_datum(k)) != -1 || errno != EDEADLK))
                failure = "a delete through another handle of the thread was not refused";
            if (failure.empty())
                failure = store(holder, "k", "1"); // the holder alone may store
            if (failure.empty() && as_string(dbm_fetch(other, as_datum(k))) != "1")
                failure = "the other handle cannot read";
            dbm_release(holder);
            // The handle refused above now stores "2" over the holder's "1": a refusal lasts no
            // longer than the hold.
            if (failure.empty())
                failure = store(other, "k", "2");
            dbm_close(other);
            dbm_close(holder);
            return failure;
        },
        10);
    EXPECT_TRUE(outcome.finished) << "deadlocked";
    EXPECT_EQ(outcome.failure, "");
}

TEST(Hold, TwoHoldersThatBothStoreFailAtOnceInsteadOfWaitingForEachOther) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(store(db, "k", "0"), "");
    // Closed before any child starts; each body below opens the existing database itself, without
    // O_CREAT.
    dbm_close(db);
    // Two handles of one thread, then two processes.
    ChildOutcome one_thread = run_in_child(
        [&]() -> std::string {
            DBM *a = dbm_open(name.c_str(), O_RDWR, 0);
            DBM *b = dbm_open(name.c_str(), O_RDWR, 0);
            // Both holds succeed side by side; it is only a store that the second hold stands in
            // the way of.
            if (a == nullptr || b == nullptr || dbm_hold(a) != 0 || dbm_hold(b) != 0)
                return "no holds";
            std::string failure = refused(a, "k", "first holder");
            if (failure.empty())
                failure = refused(b, "k", "second holder");
            dbm_release(b);
            if (failure.empty())
                failure = store(a, "k", "1"); // now alone
            dbm_close(a);
            dbm_close(b);
            return failure;
        },
        10);
    EXPECT_TRUE(one_thread.finished) << "two holders of one thread deadlocked";
    EXPECT_EQ(one_thread.failure, "");

    // "holding" makes sure the first process has its hold before the second tries, and "let_go"
    // keeps that hold until the second's outcome is known.
    Signal holding, let_go;
    pid_t other_holder = start_child([&] {
        DBM *h = dbm_open(name.c_str(), O_RDWR, 0);
        if (h == nullptr || dbm_hold(h) != 0)
            _exit(2);
        holding.send();
        // The 30 seconds outlast the 10 given to the other process, so this hold cannot end by
        // itself and let a waiting store through.
        let_go.await(30);
        dbm_close(h);
    });
    ASSERT_GT(other_holder, 0);
    ASSERT_TRUE(holding.await(10));
    ChildOutcome two_processes = run_in_child(
        [&]() -> std::string {
            DBM *h = dbm_open(name.c_str(), O_RDWR, 0);
            if (h == nullptr || dbm_hold(h) != 0)
                return "no hold";
            std::string failure = refused(h, "k", "holder beside another process's");
            dbm_close(h);
            return failure;
        },
        10);
    // Has to come before the wait below: without it the holder could sit in its 30-second await
    // past that wait's 10-second limit.
    let_go.send();
    int status = 0;
    EXPECT_TRUE(wait_for_child(other_holder, 10, &status));
    EXPECT_TRUE(two_processes.finished) << "holders of two processes deadlocked";
    EXPECT_EQ(two_processes.failure, "");
}

} // namespace
