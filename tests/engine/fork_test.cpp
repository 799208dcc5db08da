// Handles and child processes: a program started while a handle is open
// gets none of its files (and so none of its locks), and a child made by
// fork() cannot use its parent's handles, whose open files and locks it
// shares, nor take the parent's locks away.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "in_child.h"
#include "sdbm.h"
#include "test_support.h"

using namespace testing_support;

namespace {

TEST(Fork, EveryFileOfAHandleIsCloseOnExec) {
    TempDir dir;
    DBM *db = dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_GE(db->lock_fd, 0);
    for (int fd : {db->dir_fd, db->pag_fd, db->lock_fd})
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    dbm_close(db);
}

// A program started while a handle holds the database (as another thread's
// system() or Tcl's exec would) must not keep the hold after the handle is
// closed: a store elsewhere then goes through at once.
TEST(Fork, AProgramStartedWhileAHandleHoldsKeepsNoLock) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_hold(db), 0);
    pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        execl("/bin/sleep", "sleep", "20", static_cast<char *>(nullptr));
        _exit(127);
    }
    dbm_close(db);
    ChildOutcome writer = run_in_child(
        [&]() -> std::string {
            DBM *w = dbm_open(name.c_str(), O_RDWR, 0);
            std::string k = "k", v = "v";
            if (w == nullptr || dbm_store(w, as_datum(k), as_datum(v), DBM_REPLACE) != 0)
                return "the store failed";
            dbm_close(w);
            return "";
        },
        3);
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    EXPECT_TRUE(writer.finished) << "the store waited for the lock the started program inherited";
    EXPECT_EQ(writer.failure, "");
}

// Every operation on a handle from before the fork fails with ESTALE in the
// child; releasing there leaves the parent's hold in force, and the child
// can open a handle of its own.
TEST(Fork, AParentsHandleIsRefusedInTheChild) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    std::string k = "k", v = "1";
    ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
    ASSERT_EQ(dbm_hold(db), 0);
    ChildOutcome child = run_in_child(
        [&]() -> std::string {
            std::string failure;
            auto expect_stale = [&](bool failed, const char *what) {
                if (failure.empty() && !(failed && errno == ESTALE))
                    failure = std::string(what) + (failed ? " failed with " + std::string(strerror(errno))
                                                          : " was not refused");
                errno = 0;
            };
            std::string w = "2";
            errno = 0;
            expect_stale(dbm_store(db, as_datum(k), as_datum(w), DBM_REPLACE) == -1, "store");
            expect_stale(dbm_delete(db, as_datum(k)) == -1, "delete");
            expect_stale(dbm_fetch(db, as_datum(k)).dptr == nullptr, "fetch");
            expect_stale(dbm_firstkey(db).dptr == nullptr, "firstkey");
            expect_stale(dbm_nextkey(db).dptr == nullptr, "nextkey");
            expect_stale(dbm_hold(db) == -1, "hold");
            dbm_release(db);
            dbm_close(db);
            DBM *own = dbm_open(name.c_str(), O_RDONLY, 0);
            if (failure.empty() && (own == nullptr || as_string(dbm_fetch(own, as_datum(k))) != "1"))
                failure = "the child's own handle cannot read";
            if (own != nullptr)
                dbm_close(own);
            return failure;
        },
        10);
    EXPECT_TRUE(child.finished);
    EXPECT_EQ(child.failure, "");
    // The parent still holds: a store of another process waits.
    ChildOutcome writer = run_in_child(
        [&]() -> std::string {
            DBM *w = dbm_open(name.c_str(), O_RDWR, 0);
            std::string x = "3";
            if (w != nullptr)
                dbm_store(w, as_datum(k), as_datum(x), DBM_REPLACE);
            return "";
        },
        0.5);
    EXPECT_FALSE(writer.finished) << "the child's release took the parent's hold";
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), "1");
    dbm_close(db);
}

} // namespace
