// Holding a database still (dbm_hold): writers of other processes wait until
// the holder lets go, and the holder's own reads and scans go on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sdbm.h"
#include "test_support.h"

using namespace testing_support;

namespace {

TEST(Hold, WritersOfOtherProcessesWaitUntilRelease) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_GE(db->lock_fd, 0);
    std::string k = "before", v = "1";
    ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
    ASSERT_EQ(dbm_hold(db), 0);
    std::string pag_before = read_file(name + ".pag");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DBM *writer = dbm_open(name.c_str(), O_RDWR, 0);
        std::string key = "during", value = "2";
        _exit(writer != nullptr && dbm_store(writer, as_datum(key), as_datum(value), DBM_REPLACE) == 0 ? 0 : 1);
    }
    usleep(300 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the writer did not wait";
    EXPECT_EQ(read_file(name + ".pag"), pag_before);
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), v);
    EXPECT_EQ(as_string(dbm_firstkey(db)), k);

    dbm_release(db);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string during = "during";
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(during))), "2");
    dbm_close(db);
}

} // namespace
