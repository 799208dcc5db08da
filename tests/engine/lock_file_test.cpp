// The lock file N.lock that an open makes where it is missing: it gets the
// permission bits and the owner of the database's own files, whatever mode
// and umask the opening program has, so that every user who may write the
// database can take its lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sdbm.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct LockFileCase {
    const char *what;
    mode_t db_mode;   // of N.dir and N.pag
    mode_t umask;     // of the program that opens
    int flags;        // of that open
    mode_t open_mode; // given to that open
    mode_t expected;  // of the lock file it makes
};

void PrintTo(const LockFileCase &c, std::ostream *os) { *os << c.what; }

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

class LockFileMode : public testing::TestWithParam<LockFileCase> {};

TEST_P(LockFileMode, FollowsTheDatabaseFiles) {
    const LockFileCase &c = GetParam();
    TempDir dir;
    std::string name = dir.db();
    DBM *made = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(made, nullptr);
    dbm_close(made);
    ASSERT_EQ(chmod((name + ".dir").c_str(), c.db_mode), 0);
    ASSERT_EQ(chmod((name + ".pag").c_str(), c.db_mode), 0);
    ASSERT_EQ(unlink((name + ".lock").c_str()), 0);

    mode_t old_umask = umask(c.umask);
    DBM *db = dbm_open(name.c_str(), c.flags, c.open_mode);
    umask(old_umask);
    ASSERT_NE(db, nullptr);
    EXPECT_GE(db->lock_fd, 0);
    dbm_close(db);
    struct stat st;
    ASSERT_EQ(stat((name + ".lock").c_str(), &st), 0);
    EXPECT_EQ(octal(st.st_mode & 07777), octal(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, LockFileMode,
    testing::Values(LockFileCase{"read-only open with mode 0", 0644, 022, O_RDONLY, 0, 0644},
                    LockFileCase{"read-write open with mode 0", 0640, 022, O_RDWR, 0, 0640},
                    LockFileCase{"a wider mode given", 0640, 0, O_RDWR, 0666, 0640},
                    LockFileCase{"a narrow umask", 0664, 077, O_RDWR, 0664, 0664},
                    LockFileCase{"executable database files", 0755, 022, O_RDWR, 0, 0644},
                    LockFileCase{"files the owner may not write", 0444, 022, O_RDONLY, 0, 0644}));

// Root opening a database of another user makes the lock file that user's.
TEST(LockFile, BelongsToTheOwnerOfTheDatabaseFiles) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    TempDir dir;
    std::string name = dir.db();
    DBM *made = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(made, nullptr);
    dbm_close(made);
    for (const char *suffix : {".dir", ".pag"})
        ASSERT_EQ(chown((name + suffix).c_str(), 4321, 4322), 0);
    ASSERT_EQ(unlink((name + ".lock").c_str()), 0);
    DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(db, nullptr);
    dbm_close(db);
    struct stat st;
    ASSERT_EQ(stat((name + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
}

} // namespace
