// The lock file N.lock that an open makes where it is missing: it gets the
// permission bits and the owner of the database's own files, whatever mode
// and umask the opening program has, so that every user who may write the
// database can take its lock. A lock file cut shorter than its count is
// made whole as a missing one is. And a commit left in the journal (its
// writes in place failed) is completed before anything is read through a
// handle without a lock file, or one that had to give its lock file up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "in_child.h"
#include "os_io.h"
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

// Runs BODY as user UID (and group UID) in a child; what it found wrong.
std::string as_user(uid_t uid, const std::function<std::string()> &body) {
    ChildOutcome outcome = run_in_child(
        [&] {
            if (setgid(uid) != 0 || setuid(uid) != 0)
                return std::string("cannot become user ") + std::to_string(uid);
            return body();
        },
        10);
    return outcome.finished ? outcome.failure : "the child did not finish";
}

// A reader of another user who finds the lock file missing cannot give the
// file to the database's owner: it must not leave behind a lock file of its
// own, which the owner could not open for writing.
TEST(LockFile, AnotherUsersOpenLeavesNoneTheOwnerCannotUse) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can play two users";
    constexpr uid_t owner = 4321, reader = 4322;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    std::string name = dir.db();
    EXPECT_EQ(as_user(owner,
                      [&] {
                          DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
                          if (db == nullptr)
                              return std::string("the owner cannot create the database");
                          dbm_close(db);
                          return std::string();
                      }),
              "");
    ASSERT_EQ(unlink((name + ".lock").c_str()), 0);
    EXPECT_EQ(as_user(reader,
                      [&] {
                          DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
                          if (db == nullptr)
                              return std::string("the reader cannot open the database");
                          dbm_close(db);
                          return std::string();
                      }),
              "");
    struct stat st;
    if (stat((name + ".lock").c_str(), &st) == 0) {
        EXPECT_EQ(st.st_uid, owner) << "the reader left a lock file of its own";
    }
    EXPECT_EQ(as_user(owner,
                      [&] {
                          DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
                          if (db == nullptr)
                              return std::string("the owner cannot open the database");
                          bool protected_ = db->lock_fd >= 0;
                          dbm_close(db);
                          return protected_ ? std::string() : std::string("the owner's handle is unprotected");
                      }),
              "");
}

// The side files N.lock and N.journal of a database in a folder that its
// user controls, written by root: the user can put a symbolic link or a
// hard link there, to a file of root's that root must not rewrite or
// hand over (through N.journal, made anew and given the database's owner
// and mode; through N.lock, the change count written into it). Root's
// open or commit refuses such a side file with EPERM, and the file it
// points at stays as it was.
struct PlantedSideFile {
    const char *what;
    const char *suffix;  // of the side file
    bool symbolic;       // a symbolic link, else a hard link
    bool roots_database; // the database's files are root's too (the folder is still the user's)
};

void PrintTo(const PlantedSideFile &c, std::ostream *os) { *os << c.what; }

class SideFilePlanted : public testing::TestWithParam<PlantedSideFile> {};

TEST_P(SideFilePlanted, IsRefusedAndWhatItNamesStaysAsItWas) {
    const PlantedSideFile &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can play root and the folder's user";
    constexpr uid_t user = 4321;
    TempDir folder, roots;
    std::string name = folder.db(), target = (roots.path() / "secret").string();
    DBM *made = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(made, nullptr);
    dbm_close(made);
    for (const char *suffix : {".dir", ".pag", ".lock"})
        ASSERT_EQ(chown((name + suffix).c_str(), c.roots_database ? 0 : user, c.roots_database ? 0 : user), 0);
    ASSERT_EQ(chown(folder.path().c_str(), user, user), 0);
    std::string secret = "root's own bytes, not the database's";
    write_file(target, secret);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    std::string side = name + c.suffix;
    unlink(side.c_str());
    ASSERT_EQ(c.symbolic ? symlink(target.c_str(), side.c_str()) : link(target.c_str(), side.c_str()), 0);
    if (c.symbolic) {
        ASSERT_EQ(lchown(side.c_str(), user, user), 0);
    }

    errno = 0;
    int failed_with = 0;
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    std::string k = "key", v = "value";
    if (db == nullptr)
        failed_with = errno;
    else if (dbm_begin(db) < 0 || dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE) < 0 || dbm_commit(db) < 0)
        failed_with = errno;
    if (db != nullptr)
        dbm_close(db);
    EXPECT_EQ(failed_with, EPERM) << strerror(failed_with);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(read_file(target), secret);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(octal(st.st_mode & 07777), "0600");
}

INSTANTIATE_TEST_SUITE_P(
    Engine, SideFilePlanted,
    testing::Values(PlantedSideFile{"N.journal a symbolic link", ".journal", true, false},
                    PlantedSideFile{"N.journal a hard link to a file of root", ".journal", false, false},
                    PlantedSideFile{"N.journal a symbolic link, the database root's", ".journal", true, true},
                    PlantedSideFile{"N.journal a hard link, the database and the file root's", ".journal", false,
                                    true},
                    PlantedSideFile{"N.lock a symbolic link", ".lock", true, false},
                    PlantedSideFile{"N.lock a hard link to a file of root", ".lock", false, false},
                    PlantedSideFile{"N.lock a symbolic link, the database root's", ".lock", true, true}));

// A database shared by a group: a member who is not the owner of its
// files cannot give the journal it makes to that owner, so a transaction
// of that member killed after its first spill leaves a journal of the
// member's own. The owner's next transaction, root's and the member's own
// commit all the same: the leftover is removed, not refused (nor written).
struct LeftJournalCase {
    const char *what;
    uid_t committer;    // 0: root
    bool sticky_folder; // root's, where no one but root removes another's file
};

void PrintTo(const LeftJournalCase &c, std::ostream *os) { *os << c.what; }

class LeftJournal : public testing::TestWithParam<LeftJournalCase> {};

TEST_P(LeftJournal, OfAGroupMemberStopsNoLaterCommit) {
    const LeftJournalCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can play the owner and a member of its group";
    constexpr uid_t owner = 4321, member = 4322;
    constexpr gid_t group = 4321;
    TempDir folder;
    std::string name = folder.db();
    DBM *made = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_NE(made, nullptr);
    dbm_close(made);
    for (const char *suffix : {".dir", ".pag", ".lock"}) {
        ASSERT_EQ(chown((name + suffix).c_str(), owner, group), 0);
        ASSERT_EQ(chmod((name + suffix).c_str(), 0660), 0);
    }
    if (c.sticky_folder) {
        ASSERT_EQ(chmod(folder.path().c_str(), 01777), 0);
    } else {
        ASSERT_EQ(chown(folder.path().c_str(), owner, group), 0);
        ASSERT_EQ(chmod(folder.path().c_str(), 02770), 0);
    }
    // What the member's killed transaction leaves: a journal cut before
    // its commit record, the member's, with the database's group and bits.
    std::string journal = name + ".journal";
    write_file(journal, std::string(3000, 'j'));
    ASSERT_EQ(chown(journal.c_str(), member, group), 0);
    ASSERT_EQ(chmod(journal.c_str(), 0660), 0);

    auto commit = [&]() -> std::string {
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        if (db == nullptr)
            return std::string("open: ") + strerror(errno);
        std::string k = "key", v = "value", failure;
        if (dbm_begin(db) < 0 || dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE) < 0 || dbm_commit(db) < 0)
            failure = std::string("commit: ") + strerror(errno);
        else if (as_string(dbm_fetch(db, as_datum(k))) != v)
            failure = "the committed pair is not there";
        dbm_close(db);
        return failure;
    };
    if (c.committer == 0) {
        EXPECT_EQ(commit(), "");
    } else {
        ChildOutcome outcome = run_in_child(
            [&] {
                gid_t groups[] = {group};
                if (setgroups(1, groups) != 0 || setgid(c.committer == owner ? group : c.committer) != 0 ||
                    setuid(c.committer) != 0)
                    return std::string("cannot become user ") + std::to_string(c.committer);
                return commit();
            },
            10);
        EXPECT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.failure, "");
    }
    EXPECT_NE(access(journal.c_str(), F_OK), 0) << "a journal is left";
}

INSTANTIATE_TEST_SUITE_P(Engine, LeftJournal,
                         testing::Values(LeftJournalCase{"the owner commits", 4321, false},
                                         LeftJournalCase{"root commits", 0, false},
                                         LeftJournalCase{"the member commits again", 4322, false},
                                         LeftJournalCase{"root commits in a sticky folder", 0, true}));

// Whatever call an open that makes the lock file is in, a lock file under
// the name N.lock already has its final mode and its count: another user's
// open in between would otherwise be refused it, and a creator killed
// there would leave it so.
std::string lock_seen_early;
std::string lock_watched;

void watch_lock_file() {
    struct stat st;
    if (!lock_seen_early.empty() || stat(lock_watched.c_str(), &st) != 0)
        return;
    if ((st.st_mode & 07777) != 0644 || st.st_size < 4)
        lock_seen_early = "mode " + octal(st.st_mode & 07777) + ", " + std::to_string(st.st_size) + " bytes";
}

int watched_open(const char *path, int flags, mode_t mode) {
    watch_lock_file();
    return os_real_calls.open(path, flags, mode);
}
int watched_fstat(int fd, struct stat *st) {
    watch_lock_file();
    return os_real_calls.fstat(fd, st);
}
ssize_t watched_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    watch_lock_file();
    return os_real_calls.pwrite(fd, buf, count, offset);
}
int watched_fchmod(int fd, mode_t mode) {
    watch_lock_file();
    return os_real_calls.fchmod(fd, mode);
}
int watched_fchown(int fd, uid_t owner, gid_t group) {
    watch_lock_file();
    return os_real_calls.fchown(fd, owner, group);
}
int watched_lock(int fd, int cmd, struct flock *range) {
    watch_lock_file();
    return os_real_calls.lock(fd, cmd, range);
}

TEST(LockFile, AppearsOnlyWithItsModeAndCount) {
    TempDir dir;
    std::string name = dir.db();
    DBM *made = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(made, nullptr);
    dbm_close(made);
    ASSERT_EQ(chmod((name + ".pag").c_str(), 0644), 0);
    ASSERT_EQ(unlink((name + ".lock").c_str()), 0);
    lock_watched = name + ".lock";
    lock_seen_early.clear();
    os_calls.open = watched_open;
    os_calls.fstat = watched_fstat;
    os_calls.pwrite = watched_pwrite;
    os_calls.fchmod = watched_fchmod;
    os_calls.fchown = watched_fchown;
    os_calls.lock = watched_lock;
    mode_t old_umask = umask(077);
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    umask(old_umask);
    os_calls = os_real_calls;
    ASSERT_NE(db, nullptr);
    EXPECT_GE(db->lock_fd, 0);
    dbm_close(db);
    EXPECT_EQ(lock_seen_early, "") << "the lock file was seen with a mode or size it does not keep";
    struct stat st;
    ASSERT_EQ(stat(lock_watched.c_str(), &st), 0);
    EXPECT_EQ(octal(st.st_mode & 07777), "0644");
}

// A writer alone on its database (no other handle open, in any process)
// tells no one of its change: it writes no change count and takes only
// its presence byte, exclusively, for the store. With another handle open
// it moves the count and takes the change lock, and it looks for being
// alone again only now and then; a handle opened later reads all of it.
TEST(AloneWriter, SkipsTheCountWhileNoOtherHandleIsOpen) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_GE(db->lock_fd, 0);
    auto store = [&](int i) {
        std::string k = "k" + std::to_string(i), v = "v" + std::to_string(i);
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
    };
    // Lock-file writes and locks of one store.
    auto calls_of_store = [&](int i, size_t *writes, size_t *locks) {
        SysCallSpy spy;
        spy.with_lock_file = true;
        store(i);
        *writes = *locks = 0;
        for (const SysCall &c : spy.calls) {
            *writes += c.lock_file && c.kind == SysCall::Pwrite;
            *locks += c.lock_file && c.kind == SysCall::Lock;
        }
    };
    size_t writes, locks;
    calls_of_store(0, &writes, &locks);
    EXPECT_EQ(writes, 0u) << "alone";
    EXPECT_EQ(locks, 2u) << "alone: presence made exclusive and shared again";

    DBM *other = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(dbm_fetch(other, as_datum(std::string("k0"))).dptr, nullptr);
    calls_of_store(1, &writes, &locks);
    EXPECT_EQ(writes, 2u) << "with another handle open: the count odd, then even";
    EXPECT_EQ(locks, 3u) << "the look for being alone, the change lock, its release";
    calls_of_store(2, &writes, &locks);
    EXPECT_EQ(locks, 2u) << "no look again right away";
    EXPECT_NE(dbm_fetch(other, as_datum(std::string("k2"))).dptr, nullptr);
    dbm_close(other);

    for (int i = 3; i < 3 + 64; i++)
        store(i);
    calls_of_store(100, &writes, &locks);
    EXPECT_EQ(writes, 0u) << "alone again after the other handle closed";
    dbm_close(db);

    DBM *later = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(later, nullptr);
    for (int i : {0, 1, 2, 3, 66, 100}) {
        std::string k = "k" + std::to_string(i);
        datum v = dbm_fetch(later, as_datum(k));
        ASSERT_NE(v.dptr, nullptr) << k;
        EXPECT_EQ(as_string(v), "v" + std::to_string(i));
    }
    dbm_close(later);
}


// Stores COUNT pairs PREFIX-i -> PREFIX-value-i through DB; false on failure.
bool store_pairs(DBM *db, const std::string &prefix, int count) {
    for (int i = 0; i < count; i++) {
        std::string k = prefix + "-" + std::to_string(i), v = prefix + "-value-" + std::to_string(i);
        if (dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE) != 0)
            return false;
    }
    return true;
}

// The pairs of PREFIXES (name, count) that DB does not give back as stored
// by store_pairs, or "" when all do.
std::string pairs_missing(DBM *db, const std::vector<std::pair<std::string, int>> &prefixes) {
    int missing = 0;
    std::string first;
    for (const auto &[prefix, count] : prefixes) {
        for (int i = 0; i < count; i++) {
            std::string k = prefix + "-" + std::to_string(i), v = prefix + "-value-" + std::to_string(i);
            errno = 0;
            if (as_string(dbm_fetch(db, as_datum(k))) != v && missing++ == 0)
                first = k + " (errno " + std::to_string(errno) + ")";
        }
    }
    return missing == 0 ? "" : std::to_string(missing) + " missing, first " + first;
}

// A handle opened without its lock file, which cannot be opened.
DBM *open_without_lock_file(const std::string &name, int flags) {
    SysCallSpy spy;
    spy.with_lock_file = true;
    spy.fail_if = [](long, const SysCall &c) { return c.kind == SysCall::Open && c.lock_file ? EACCES : 0; };
    DBM *db = dbm_open(name.c_str(), flags, 0);
    EXPECT_TRUE(db == nullptr || db->lock_fd < 0);
    return db;
}

// Commits a transaction of DB storing COUNT pairs "new" whose writes to
// N.dir fail after its commit record: the pages are in place, the
// directory is not, and the journal stays to complete it. With
// FAIL_UNLOCK, the lock calls fail too (the end of the commit cannot
// release its lock). The commit returns 0.
void commit_not_written_in_place(DBM *db, const std::string &name, int count, bool fail_unlock) {
    ASSERT_EQ(dbm_begin(db), 0);
    ASSERT_TRUE(store_pairs(db, "new", count));
    {
        SysCallSpy spy;
        spy.with_lock_file = fail_unlock;
        spy.fail_if = [&](long, const SysCall &c) {
            return (c.kind == SysCall::Pwrite && c.fd == db->dir_fd) || c.kind == SysCall::Lock ? EIO : 0;
        };
        ASSERT_EQ(dbm_commit(db), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(name + ".journal"));
}

// A transaction of DB storing 50 pairs "later", committed; DB is closed.
void commit_later_pairs(DBM *db) {
    ASSERT_EQ(dbm_begin(db), 0);
    EXPECT_TRUE(store_pairs(db, "later", 50));
    EXPECT_EQ(dbm_commit(db), 0);
    dbm_close(db);
}

// The 200 "old", 400 "new" and 50 "later" pairs, read by a new handle.
void expect_old_new_and_later_after_reopening(const std::string &name) {
    DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(pairs_missing(db, {{"old", 200}, {"new", 400}, {"later", 50}}), "") << "after reopening";
    dbm_close(db);
}

// A database of 200 pairs "old" whose directory has its first block.
DBM *open_with_old_pairs(const std::string &name) {
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_NE(db, nullptr);
    if (db != nullptr) {
        EXPECT_TRUE(store_pairs(db, "old", 200));
    }
    return db;
}

// A commit that returned 0 but left its journal, because its writes in
// place failed, is never lost to a handle that works without a lock file
// (none tells it of the commit by an odd count): the committer completes
// it before its next lookup, another such handle before its next begin
// (its lookups meanwhile fail with EUCLEAN); no transaction cuts the
// journal to nothing first. The same for a handle whose commit could not
// release its lock: it gives the lock file up but opens it again at its
// next call, instead of going on unprotected.
TEST(WithoutLockFile, ACommitLeftInTheJournalIsCompletedBeforeTheNextCall) {
    struct Case {
        const char *what;
        bool committer_protected; // else opened without its lock file
        bool other_reads;         // another handle without a lock file, opened before, reads on
    } cases[] = {
        {"the committer has no lock file and reads on", false, false},
        {"another handle without a lock file reads, then begins", false, true},
        {"the commit could not release its lock", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        DBM *made = open_with_old_pairs(name);
        ASSERT_NE(made, nullptr);
        dbm_close(made);
        DBM *committer = c.committer_protected ? dbm_open(name.c_str(), O_RDWR, 0)
                                               : open_without_lock_file(name, O_RDWR);
        ASSERT_NE(committer, nullptr);
        DBM *other = c.other_reads ? open_without_lock_file(name, O_RDWR) : nullptr;
        ASSERT_TRUE(!c.other_reads || other != nullptr);
        commit_not_written_in_place(committer, name, 400, c.committer_protected);
        if (HasFatalFailure())
            return;
        DBM *reader = c.other_reads ? other : committer;
        if (c.committer_protected) {
            // While the lock file cannot be opened again, calls fail.
            SysCallSpy spy;
            spy.with_lock_file = true;
            spy.fail_if = [](long, const SysCall &call) {
                return call.kind == SysCall::Open && call.lock_file ? EACCES : 0;
            };
            std::string k = "new-0";
            errno = 0;
            EXPECT_EQ(dbm_fetch(committer, as_datum(k)).dptr, nullptr);
            EXPECT_EQ(errno, EACCES);
        }
        if (c.other_reads) {
            std::string k = "new-0";
            errno = 0;
            EXPECT_EQ(dbm_fetch(reader, as_datum(k)).dptr, nullptr);
            EXPECT_EQ(errno, EUCLEAN) << "the lookup read the files half written";
            ASSERT_EQ(dbm_begin(reader), 0);
        }
        EXPECT_EQ(pairs_missing(reader, {{"old", 200}, {"new", 400}}), "");
        if (c.committer_protected) {
            EXPECT_GE(committer->lock_fd, 0) << "the handle went on without its lock file";
        }
        EXPECT_FALSE(std::filesystem::exists(name + ".journal"));
        // The reader's own transaction after it.
        if (!c.other_reads) {
            ASSERT_EQ(dbm_begin(reader), 0);
        }
        EXPECT_TRUE(store_pairs(reader, "later", 50));
        EXPECT_EQ(dbm_commit(reader), 0);
        if (other != nullptr)
            dbm_close(other);
        dbm_close(committer);
        expect_old_new_and_later_after_reopening(name);
    }
}

// A holder whose store cannot release its lock gives the lock file up, and
// its hold with it: its calls fail with ENOLCK, rather than go on as if
// the database were still held, until it releases; then the next call
// opens the lock file again.
TEST(WithoutLockFile, AHolderThatGivesItsLockFileUpFailsUntilItReleases) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_hold(db), 0);
    std::string k = "k", v = "v";
    {
        // The locks after the store's write fail.
        SysCallSpy spy;
        spy.with_lock_file = true;
        bool written = false;
        spy.fail_if = [&](long, const SysCall &c) {
            written = written || (c.kind == SysCall::Pwrite && c.fd == db->pag_fd);
            return written && c.kind == SysCall::Lock ? EIO : 0;
        };
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
        ASSERT_TRUE(written);
    }
    errno = 0;
    EXPECT_EQ(dbm_fetch(db, as_datum(k)).dptr, nullptr);
    EXPECT_EQ(errno, ENOLCK) << "the holder went on without its hold";
    dbm_release(db);
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), v);
    EXPECT_GE(db->lock_fd, 0);
    dbm_close(db);
}

// A lock file cut shorter than its count (4 bytes) while a commit waits
// in the journal is treated as a missing one: it is made whole with the
// journal's count, so that the commit shows as unfinished; a writer's open
// completes it, a reader's fails its lookups with EUCLEAN until then. It
// is not given count 0, with which the journal would be ignored and then
// cut by the next transaction.
TEST(LockFile, CutShorterThanItsCountTheJournalDecides) {
    struct Case {
        const char *what;
        int64_t length;
        int flags;
    } cases[] = {
        {"cut to nothing, a writer opens", 0, O_RDWR},
        {"cut to 2 bytes, a writer opens", 2, O_RDWR},
        {"cut to 3 bytes, a reader opens", 3, O_RDONLY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        DBM *committer = open_with_old_pairs(name);
        ASSERT_NE(committer, nullptr);
        dbm_close(committer);
        // A count with a byte in each place, so that every cut loses part.
        write_file(name + ".lock", std::string("\x02\x02\x02\x02", 4));
        committer = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(committer, nullptr);
        commit_not_written_in_place(committer, name, 400, false);
        if (HasFatalFailure())
            return;
        dbm_close(committer);
        ASSERT_EQ(truncate((name + ".lock").c_str(), c.length), 0);
        DBM *db = dbm_open(name.c_str(), c.flags, 0);
        ASSERT_NE(db, nullptr);
        ASSERT_GE(db->lock_fd, 0);
        if (c.flags == O_RDONLY) {
            std::string k = "old-7";
            errno = 0;
            EXPECT_EQ(dbm_fetch(db, as_datum(k)).dptr, nullptr);
            EXPECT_EQ(errno, EUCLEAN) << "the reader read the files half written";
            dbm_close(db);
            db = dbm_open(name.c_str(), O_RDWR, 0); // completes it
            ASSERT_NE(db, nullptr);
        }
        EXPECT_EQ(pairs_missing(db, {{"old", 200}, {"new", 400}}), "");
        commit_later_pairs(db);
        expect_old_new_and_later_after_reopening(name);
    }
}

// A reader that met an unfinished commit it cannot complete (EUCLEAN)
// reads again once a writer has completed it, even when the writer could
// not make the count even afterwards: the journal is gone, and the reader
// looks at it again rather than remembering the count.
TEST(LockFile, AReaderGoesOnOnceTheJournalIsGoneWhateverTheCount) {
    TempDir dir;
    std::string name = dir.db();
    DBM *committer = open_with_old_pairs(name);
    ASSERT_NE(committer, nullptr);
    commit_not_written_in_place(committer, name, 400, false);
    if (HasFatalFailure())
        return;
    dbm_close(committer);
    DBM *reader = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(reader, nullptr);
    std::string k = "new-3";
    errno = 0;
    EXPECT_EQ(dbm_fetch(reader, as_datum(k)).dptr, nullptr);
    EXPECT_EQ(errno, EUCLEAN);
    {
        // The writer's open completes the commit, then fails to write the
        // even count.
        SysCallSpy spy;
        spy.with_lock_file = true;
        spy.with_unlink_and_reserve = true;
        bool unlinked = false;
        spy.fail_if = [&](long, const SysCall &c) {
            if (c.kind == SysCall::Unlink && !c.lock_file)
                unlinked = true;
            return unlinked && c.kind == SysCall::Pwrite && c.lock_file ? EIO : 0;
        };
        DBM *writer = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(writer, nullptr);
        EXPECT_TRUE(unlinked);
        dbm_close(writer);
    }
    ASSERT_FALSE(std::filesystem::exists(name + ".journal"));
    EXPECT_EQ(pairs_missing(reader, {{"old", 200}, {"new", 400}}), "");
    dbm_close(reader);
}

// A commit left in the journal by a handle without its lock file, whose
// writes in place failed, is not lost when that handle goes (closed, or its
// process killed) before its next call: the lock file's count is even, so
// only the journal tells of the commit, and a protected handle's open
// completes it before anything is read (a reader's open fails with
// EUCLEAN), as does the begin of one open before, rather than reading the files half written and letting its
// next transaction cut the journal to nothing.
TEST(WithoutLockFile, ACommitItLeftIsCompletedByTheNextProtectedOpen) {
    struct Case {
        const char *what;
        int flags;
        bool open_before; // the protected handle was open before the commit, and begins
    } cases[] = {
        {"a writer opens", O_RDWR, false},
        {"a reader opens, then a writer", O_RDONLY, false},
        {"a writer open before begins", O_RDWR, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int flags = c.flags;
        TempDir dir;
        std::string name = dir.db();
        DBM *made = open_with_old_pairs(name);
        ASSERT_NE(made, nullptr);
        dbm_close(made);
        DBM *before = c.open_before ? dbm_open(name.c_str(), O_RDWR, 0) : nullptr;
        DBM *committer = open_without_lock_file(name, O_RDWR);
        ASSERT_NE(committer, nullptr);
        commit_not_written_in_place(committer, name, 400, false);
        if (HasFatalFailure())
            return;
        dbm_close(committer);
        if (before != nullptr) {
            ASSERT_EQ(dbm_begin(before), 0);
            EXPECT_EQ(pairs_missing(before, {{"old", 200}, {"new", 400}}), "") << "in the transaction";
            EXPECT_TRUE(store_pairs(before, "later", 50));
            EXPECT_EQ(dbm_commit(before), 0);
            dbm_close(before);
            expect_old_new_and_later_after_reopening(name);
            continue;
        }
        errno = 0;
        DBM *db = dbm_open(name.c_str(), flags, 0);
        if (flags == O_RDONLY) {
            // Only a writer can complete it: the reader's open fails, as
            // one without a lock file does.
            EXPECT_EQ(db, nullptr) << "the reader would read the files half written";
            EXPECT_EQ(errno, EUCLEAN);
            if (db != nullptr)
                dbm_close(db);
            db = dbm_open(name.c_str(), O_RDWR, 0);
        }
        ASSERT_NE(db, nullptr);
        ASSERT_GE(db->lock_fd, 0);
        EXPECT_EQ(pairs_missing(db, {{"old", 200}, {"new", 400}}), "") << "read half written";
        commit_later_pairs(db);
        expect_old_new_and_later_after_reopening(name);
    }
}

// A commit written whole in place whose journal cannot be removed leaves
// nothing that a later open takes for a commit: its journal is cut to
// nothing. Left whole, a protected handle's begin would apply it again,
// over the stores made since by handles that saw no odd count (the
// committer had no lock file to show one).
TEST(WithoutLockFile, ACommitWhoseJournalCannotBeRemovedIsNotAppliedAgain) {
    TempDir dir;
    std::string name = dir.db();
    DBM *made = open_with_old_pairs(name);
    ASSERT_NE(made, nullptr);
    dbm_close(made);
    // Open before the commit: its open has nothing to complete.
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    ASSERT_NE(db, nullptr);
    ASSERT_GE(db->lock_fd, 0);
    DBM *committer = open_without_lock_file(name, O_RDWR);
    ASSERT_NE(committer, nullptr);
    ASSERT_EQ(dbm_begin(committer), 0);
    ASSERT_TRUE(store_pairs(committer, "new", 100));
    {
        SysCallSpy spy;
        spy.with_unlink_and_reserve = true;
        spy.fail_if = [](long, const SysCall &c) { return c.kind == SysCall::Unlink ? EIO : 0; };
        ASSERT_EQ(dbm_commit(committer), 0);
    }
    dbm_close(committer);
    std::string k = "new-7", later = "changed since";
    ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(later), DBM_REPLACE), 0);
    ASSERT_EQ(dbm_begin(db), 0);
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), later) << "in the transaction";
    ASSERT_EQ(dbm_commit(db), 0);
    dbm_close(db);
    db = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), later) << "after reopening";
    dbm_close(db);
}

// One byte through the pipe FD, waiting at most 10 s to read it: false
// when none came.
bool read_byte(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, 10000) == 1 && read(fd, &byte, 1) == 1;
}

void write_byte(int fd) {
    char byte = 1;
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
}

// A reader whose open meets the journal of a commit that runs meanwhile in
// another process (the count it read was even, the commit record written
// since) waits for that commit to end, as a lookup does, instead of
// failing with EUCLEAN as if a handle without the lock file had left it.
TEST(LockFile, AReadersOpenWaitsForACommitItMeetsInTheJournal) {
    TempDir dir;
    std::string name = dir.db();
    DBM *made = open_with_old_pairs(name);
    ASSERT_NE(made, nullptr);
    dbm_close(made);
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The committer: its transaction begun, it commits when told, and
        // once its commit record is written waits to be told to go on.
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        if (db == nullptr || dbm_begin(db) != 0 || !store_pairs(db, "new", 400))
            _exit(2);
        write_byte(to_parent[1]);
        if (!read_byte(to_child[0]))
            _exit(3);
        SysCallSpy spy;
        bool told = false;
        spy.fail_if = [&](long, const SysCall &c) {
            if (!told && c.kind == SysCall::Pwrite && c.fd == db->pag_fd) {
                told = true;
                write_byte(to_parent[1]);
                read_byte(to_child[0]);
            }
            return 0;
        };
        _exit(dbm_commit(db) == 0 ? 0 : 4);
    }
    ASSERT_TRUE(read_byte(to_parent[0])) << "the committer did not begin";
    DBM *reader;
    bool counted = false, met = false, locked = false;
    {
        SysCallSpy spy;
        spy.with_lock_file = true;
        spy.fail_if = [&](long, const SysCall &c) {
            if (c.kind == SysCall::Pread && c.lock_file) {
                counted = true;
            } else if (counted && !met && c.kind == SysCall::Open && !c.lock_file) {
                met = true; // the journal is looked at: the commit record is written first
                write_byte(to_child[1]);
                read_byte(to_parent[0]);
            } else if (met && !locked && c.kind == SysCall::Lock && c.lock_file) {
                locked = true; // waits for the commit from here
                write_byte(to_child[1]);
            }
            return 0;
        };
        errno = 0;
        reader = dbm_open(name.c_str(), O_RDONLY, 0);
    }
    int opened_errno = errno;
    if (!locked)
        write_byte(to_child[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(met) << "the open never met the journal";
    ASSERT_NE(reader, nullptr) << "the open failed with errno " << opened_errno;
    EXPECT_EQ(pairs_missing(reader, {{"old", 200}, {"new", 400}}), "");
    dbm_close(reader);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
        close(fd);
}

// An open whose lock file meets a passing failure (EIO, too many open
// files) fails with it rather than give a handle that works unprotected
// for its whole life among handles that take turns, its stores landing in
// the middle of theirs; where the lock file cannot be had (no permission,
// locks refused) the handle works without it, as before. The next open
// has its lock file.
TEST(LockFile, APassingFailureAtTheOpenFailsItRatherThanLeaveTheHandleUnprotected) {
    struct Case {
        const char *what;
        SysCall::Kind kind;
        int error;
        bool passing; // else the handle works without its lock file
    } cases[] = {
        {"EIO on the presence lock", SysCall::Lock, EIO, true},
        {"too many open files", SysCall::Open, EMFILE, true},
        {"EIO reading the count", SysCall::Pread, EIO, true},
        {"locks refused", SysCall::Lock, ENOLCK, false},
        {"no permission to open it", SysCall::Open, EACCES, false},
    };
    for (const Case &c : cases) {
        for (int flags : {O_RDWR, O_RDONLY}) {
            SCOPED_TRACE(std::string(c.what) + (flags == O_RDWR ? ", a writer" : ", a reader"));
            TempDir dir;
            std::string name = dir.db();
            DBM *made = open_with_old_pairs(name);
            ASSERT_NE(made, nullptr);
            dbm_close(made);
            DBM *db;
            {
                SysCallSpy spy;
                spy.with_lock_file = true;
                bool failed = false;
                spy.fail_if = [&](long, const SysCall &call) {
                    // A passing failure once; a lock file that cannot be
                    // had, every time.
                    if ((failed && c.passing) || call.kind != c.kind || !call.lock_file)
                        return 0;
                    failed = true;
                    return c.error;
                };
                errno = 0;
                db = dbm_open(name.c_str(), flags, 0);
                ASSERT_TRUE(failed);
            }
            if (c.passing) {
                EXPECT_TRUE(db == nullptr || db->lock_fd >= 0) << "the handle went on without its lock file";
                if (db == nullptr) {
                    EXPECT_EQ(errno, c.error);
                }
            } else {
                ASSERT_NE(db, nullptr) << strerror(errno);
                EXPECT_LT(db->lock_fd, 0);
                EXPECT_EQ(pairs_missing(db, {{"old", 200}}), "");
            }
            if (db != nullptr)
                dbm_close(db);
            db = dbm_open(name.c_str(), flags, 0);
            ASSERT_NE(db, nullptr);
            EXPECT_GE(db->lock_fd, 0);
            dbm_close(db);
        }
    }
}

} // namespace

// An open with O_TRUNC (morvosdbm compact --force) cuts the files to
// nothing: a commit their old contents left in the journal is not
// completed into them, which would bring back its pages, the old pairs on
// them; the database is empty, and takes stores seen by other handles.
TEST(TruncatingOpen, CompletesNoCommitLeftInTheJournal) {
    TempDir dir;
    std::string name = dir.db();
    DBM *db = open_with_old_pairs(name);
    ASSERT_NE(db, nullptr);
    commit_not_written_in_place(db, name, 400, false);
    dbm_close(db);
    db = dbm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_NE(db, nullptr);
    int pairs = 0;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
        pairs++;
    EXPECT_EQ(pairs, 0) << "pairs of the files before they were cut";
    EXPECT_FALSE(std::filesystem::exists(name + ".journal"));
    DBM *other = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(store_pairs(db, "after", 50));
    EXPECT_EQ(pairs_missing(other, {{"after", 50}}), "");
    dbm_close(other);
    dbm_close(db);
    db = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(pairs_missing(db, {{"after", 50}}), "");
    EXPECT_EQ(pairs_missing(db, {{"old", 1}, {"new", 1}}), "2 missing, first old-0 (errno 0)");
    dbm_close(db);
}

// A member of the database's group who is not the owner of its files
// commits, and the writes in place fail after the commit record: the
// journal stays for the next writer to complete. The member cannot give
// the journal to the owner, but gives it the database's group (not the
// member's own), so that the owner, who need not be in the member's
// group, can read it and complete the commit at the next open.
TEST(GroupMemberJournal, IsReadByTheOwner) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can play the owner and a member of its group";
    constexpr uid_t owner = 4321, member = 4322;
    constexpr gid_t group = 4321, members_own = 4322;
    TempDir folder;
    std::string name = folder.db();
    DBM *made = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(store_pairs(made, "old", 200));
    dbm_close(made);
    for (const char *suffix : {".dir", ".pag", ".lock"}) {
        ASSERT_EQ(chown((name + suffix).c_str(), owner, group), 0);
        ASSERT_EQ(chmod((name + suffix).c_str(), 0660), 0);
    }
    // A folder of the group without the set-group-ID bit: files made in it
    // get their maker's own group.
    ASSERT_EQ(chown(folder.path().c_str(), owner, group), 0);
    ASSERT_EQ(chmod(folder.path().c_str(), 0770), 0);
    ChildOutcome committed = run_in_child(
        [&] {
            gid_t groups[] = {group};
            if (setgroups(1, groups) != 0 || setgid(members_own) != 0 || setuid(member) != 0)
                return std::string("cannot become the member");
            DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
            if (db == nullptr)
                return std::string("the member cannot open: ") + strerror(errno);
            commit_not_written_in_place(db, name, 400, false);
            dbm_close(db);
            return testing::Test::HasFailure() ? std::string("the commit did not go as planned") : std::string();
        },
        10);
    ASSERT_TRUE(committed.finished);
    ASSERT_EQ(committed.failure, "");
    struct stat st;
    ASSERT_EQ(stat((name + ".journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group) << "the journal has the member's own group";
    ChildOutcome completed = run_in_child(
        [&] {
            if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(owner) != 0)
                return std::string("cannot become the owner");
            DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
            if (db == nullptr)
                return std::string("the owner cannot open: ") + strerror(errno);
            std::string missing = pairs_missing(db, {{"old", 200}, {"new", 400}});
            dbm_close(db);
            return missing;
        },
        10);
    EXPECT_TRUE(completed.finished);
    EXPECT_EQ(completed.failure, "");
}
