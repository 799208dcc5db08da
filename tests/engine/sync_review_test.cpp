// Durable commits met from the side: what a power cut may leave of the
// files when only what was synced reached the disk, a sync that fails
// after the journal is whole, the journal a killed writer leaves in place,
// and a key scan through a handle that commits each store on its own.
//
// The power cut is played by a model of the disk fed from the engine's
// system-call seam: a file holds what its last fdatasync or fsync found in
// it (what the test started from, before that), and the folder the names
// its last fsync found, or, for the cuts that let them, every name made
// since too (removals never reach the disk).
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "in_child.h"
#include "sdbm.h"
#include "test_support.h"

using namespace testing_support;

namespace {

using Files = std::map<std::string, std::string>; // name in the folder -> bytes


std::string bytes_of_fd(int fd) {
    std::string bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
        ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got <= 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(got));
        at += got;
    }
}

// The database's own files in FOLDER by name, with their inodes.
std::map<std::string, ino_t> names_in(const std::string &folder) {
    std::map<std::string, ino_t> names;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        if ((name == "db.pag" || name == "db.dir" || name == "db.journal") &&
            stat((folder + "/" + name).c_str(), &st) == 0)
            names[name] = st.st_ino;
    }
    closedir(d);
    return names;
}

// What the disk holds of the folder of a test's database. Installed, it
// watches the engine's syncs; images() are the disks a power cut after
// each sync (and after the last call) would leave.
class DiskModel {
  public:
    enum Cut { SYNCED_NAMES, MADE_NAMES_TOO };

    DiskModel(const std::string &folder, Cut cut) : folder_(folder), cut_(cut) {
        durable_names_ = names_in(folder);
        for (const auto &[name, ino] : durable_names_)
            synced_[ino] = read_file(folder + "/" + name);
        active_ = this;
        os_calls.fsync = &DiskModel::on_fsync;
        os_calls.fdatasync = &DiskModel::on_fdatasync;
        os_calls.open = &DiskModel::on_open;
    }
    ~DiskModel() { stop(); }
    // Stops watching: the disk stays as the last sync left it.
    void stop() {
        os_calls = os_real_calls;
        active_ = nullptr;
    }
    DiskModel(const DiskModel &) = delete;
    DiskModel &operator=(const DiskModel &) = delete;

    // Makes every sync of a folder fail with ERROR from now on.
    void fail_folder_syncs(int error) { folder_sync_error_ = error; }

    // The disk as a power cut now leaves it.
    Files image() const {
        std::map<std::string, ino_t> names = durable_names_;
        if (cut_ == MADE_NAMES_TOO)
            for (const auto &[name, ino] : made_names_)
                names[name] = ino;
        Files files;
        for (const auto &[name, ino] : names) {
            auto synced = synced_.find(ino);
            files[name] = synced == synced_.end() ? std::string() : synced->second;
        }
        return files;
    }

    // The disks of a power cut after each sync so far.
    const std::vector<Files> &images() const { return images_; }

    // Marks that the commits before the next sync number N, so that a
    // check knows which of them had returned at each cut.
    void note_returned(int n) { returned_ = n; }
    const std::vector<int> &returned_at_images() const { return returned_at_; }

  private:
    static DiskModel *active_;

    void after_sync() {
        images_.push_back(image());
        returned_at_.push_back(returned_);
    }

    static int on_fsync(int fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            if (active_->folder_sync_error_ != 0) {
                errno = active_->folder_sync_error_;
                return -1;
            }
            int result = os_real_calls.fsync(fd);
            if (result == 0) {
                active_->durable_names_ = names_in(active_->folder_);
                active_->after_sync();
            }
            return result;
        }
        return on_fdatasync(fd);
    }

    static int on_fdatasync(int fd) {
        int result = os_real_calls.fdatasync(fd);
        struct stat st;
        if (result == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            active_->synced_[st.st_ino] = bytes_of_fd(fd);
            active_->after_sync();
        }
        return result;
    }

    static int on_open(const char *path, int flags, mode_t mode) {
        int fd = os_real_calls.open(path, flags, mode);
        struct stat st;
        std::string p = path;
        std::string name = p.substr(p.rfind('/') + 1);
        if (fd >= 0 && (flags & O_CREAT) != 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            active_->made_names_[name] = st.st_ino;
        return fd;
    }

    std::string folder_;
    Cut cut_;
    std::map<std::string, ino_t> durable_names_;
    std::map<std::string, ino_t> made_names_;
    std::map<ino_t, std::string> synced_;
    std::vector<Files> images_;
    std::vector<int> returned_at_;
    int returned_ = 0;
    int folder_sync_error_ = 0;
};

DiskModel *DiskModel::active_ = nullptr;

using Pairs = std::map<std::string, std::string>;

// The pairs of the database IMAGE holds, opened as a program would after
// the power cut (no lock file: it holds nothing to keep); *FAILED says
// why they could not be read.
Pairs pairs_after_cut(const Files &image, std::string *failed) {
    TempDir dir;
    for (const auto &[name, bytes] : image)
        write_file((dir.path() / name).string(), bytes);
    Pairs pairs;
    DBM *db = dbm_open(dir.db().c_str(), O_RDWR, 0644);
    if (db == nullptr) {
        *failed = std::string("open: ") + strerror(errno);
        return pairs;
    }
    errno = 0;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) {
        std::string key = as_string(k);
        datum v = dbm_fetch(db, k);
        if (v.dptr == nullptr) {
            *failed = "key " + key + " listed but not found";
            break;
        }
        pairs[key] = as_string(v);
    }
    if (errno != 0 && failed->empty())
        *failed = std::string("scan: ") + strerror(errno);
    dbm_close(db);
    return pairs;
}

// Pairs enough for a few pages, so that a commit of them splits.
Pairs batch(const std::string &prefix, int n) {
    Pairs pairs;
    for (int i = 0; i < n; i++)
        pairs[prefix + std::to_string(i)] = std::string(40, static_cast<char>('a' + i % 26));
    return pairs;
}

int commit_pairs(DBM *db, const Pairs &pairs) {
    if (dbm_begin(db) < 0)
        return -1;
    for (const auto &[k, v] : pairs)
        if (dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE) < 0) {
            dbm_abort(db);
            return -1;
        }
    return dbm_commit(db);
}

Pairs merged(Pairs a, const Pairs &b) {
    for (const auto &[k, v] : b)
        a[k] = v;
    return a;
}

} // namespace

// A store or delete that changes nothing ends its own transaction with
// nothing to write. The key scan goes on from where it was, as it does
// in the default mode, rather than over the keys of the page again.
TEST(SyncAlwaysScan, StoresAndDeletesThatChangeNothingLeaveTheScanWhereItWas) {
    struct Case {
        const char *what;
        int (*step)(DBM *db, const std::string &key);
        int result;
    };
    const Case cases[] = {
        {"insert of a present key",
         [](DBM *db, const std::string &key) {
             return dbm_store(db, as_datum(key), as_datum(std::string("other")), DBM_INSERT);
         },
         1},
        {"delete of an absent key",
         [](DBM *db, const std::string &) { return dbm_delete(db, as_datum(std::string("absent"))); }, -1},
    };
    for (const Case &c : cases) {
        for (int mode : {DBM_SYNC_OFF, DBM_SYNC_ALWAYS}) {
            SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(mode));
            TempDir dir;
            DBM *db = dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_NE(db, nullptr);
            for (int i = 0; i < 10; i++)
                ASSERT_EQ(dbm_store(db, as_datum("k" + std::to_string(i)), as_datum(std::string("v")),
                                    DBM_INSERT),
                          0);
            ASSERT_EQ(dbm_set_sync(db, mode), 0);
            std::multiset<std::string> seen;
            for (datum k = dbm_firstkey(db); k.dptr != nullptr && seen.size() < 100; k = dbm_nextkey(db)) {
                std::string key = as_string(k);
                seen.insert(key);
                EXPECT_EQ(c.step(db, key), c.result);
            }
            EXPECT_EQ(seen.size(), 10u);
            for (const std::string &key : std::set<std::string>(seen.begin(), seen.end()))
                EXPECT_EQ(seen.count(key), 1u) << key;
            dbm_close(db);
        }
    }
}

// A commit that fails after its journal is whole on the disk (the sync of
// the folder fails) returns -1: no power cut may then bring it back.
TEST(SyncFailure, CommitFailedAfterItsJournalReachedTheDiskStaysUndone) {
    TempDir dir;
    DBM *db = dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    Pairs before = batch("a", 20);
    ASSERT_EQ(commit_pairs(db, before), 0);
    ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_COMMIT), 0);
    ASSERT_EQ(dbm_sync(db), 0);
    DiskModel disk(dir.path().string(), DiskModel::MADE_NAMES_TOO);
    disk.fail_folder_syncs(EIO);
    errno = 0;
    EXPECT_EQ(commit_pairs(db, batch("b", 5)), -1);
    EXPECT_EQ(errno, EIO);
    disk.stop();
    std::string failed;
    Pairs found = pairs_after_cut(disk.image(), &failed);
    EXPECT_TRUE(found == before) << found.size() << " pairs after the cut, " << before.size() << " before";
    EXPECT_EQ(failed, "");
    dbm_close(db);
}

// A journal a killed writer left (its name never synced) is taken over by
// the next durable commit, whose blocks are then written in place: its
// name must reach the disk first, or a power cut while they are written
// finds no journal to complete them. Every disk a cut after any sync
// leaves holds the pairs of the commits up to some point, the last that
// returned among them.
TEST(SyncPowerCut, JournalLeftByAKilledWriterIsOnTheDiskBeforeBlocksAreWrittenInPlace) {
    TempDir dir;
    const std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_COMMIT), 0);
    Pairs first = batch("a", 60), other = {{"x", "from another process"}}, second = batch("c", 60);
    ASSERT_EQ(commit_pairs(db, first), 0);
    ASSERT_EQ(dbm_sync(db), 0);
    // Keeps the journal's inode in use, so that the one made next has
    // another number (the model knows files by number).
    int kept = open((name + ".journal").c_str(), O_RDONLY);
    ASSERT_GE(kept, 0);
    DiskModel disk(dir.path().string(), DiskModel::SYNCED_NAMES);
    // Another process commits in the default mode (its commit removes
    // the journal), then is killed in a transaction whose pages spilled
    // into a journal it made.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        DBM *x = dbm_open(name.c_str(), O_RDWR, 0644);
        bool ok = x != nullptr && commit_pairs(x, other) == 0 && dbm_set_transaction_memory(x, 0) == 0 &&
                  dbm_begin(x) == 0 &&
                  dbm_store(x, as_datum(std::string("y")), as_datum(std::string("lost")), DBM_REPLACE) == 0;
        _exit(ok && access((name + ".journal").c_str(), F_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(wait_for_child(pid, 30, &status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    disk.note_returned(1);
    ASSERT_EQ(commit_pairs(db, second), 0);
    disk.note_returned(2);
    disk.stop();
    std::vector<Pairs> states = {first, merged(first, other), merged(merged(first, other), second)};
    for (size_t i = 0; i < disk.images().size(); i++) {
        SCOPED_TRACE("cut after sync " + std::to_string(i + 1));
        std::string failed;
        Pairs found = pairs_after_cut(disk.images()[i], &failed);
        EXPECT_EQ(failed, "");
        bool prefix = found == states[0] || found == states[1] || found == states[2];
        EXPECT_TRUE(prefix) << found.size() << " pairs, of " << states[1].size() << " before the commit and "
                            << states[2].size() << " after";
        if (disk.returned_at_images()[i] == 2) {
            EXPECT_TRUE(found == states[2]);
        }
    }
    std::string failed;
    EXPECT_TRUE(pairs_after_cut(disk.image(), &failed) == states[2]);
    close(kept);
    dbm_close(db);
}

// dbm_sync reports a journal it could not sync rather than success.
TEST(SyncFailure, SyncThatCannotOpenTheJournalFails) {
    TempDir dir;
    DBM *db = dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_COMMIT), 0);
    ASSERT_EQ(commit_pairs(db, batch("a", 3)), 0); // keeps the journal, cut to nothing
    static const std::string *journal = nullptr;
    std::string name = dir.db() + ".journal";
    journal = &name;
    os_calls.open = [](const char *path, int flags, mode_t mode) {
        if (*journal == path) {
            errno = EMFILE;
            return -1;
        }
        return os_real_calls.open(path, flags, mode);
    };
    errno = 0;
    int result = dbm_sync(db);
    int error = errno;
    os_calls = os_real_calls;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EMFILE);
    EXPECT_EQ(dbm_sync(db), 0);
    dbm_close(db);
}

// A member of the database's group who is not its owner cannot give the
// journal it makes to the owner. A durable commit of the member must not
// keep such a journal: in a sticky folder (root's) no one else but root
// could remove it, and every later commit of the owner or of another
// member would fail on it with EPERM.
TEST(SyncGroup, DurableCommitOfAMemberLeavesNoJournalThatStopsTheOwner) {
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
    ASSERT_EQ(chmod(folder.path().c_str(), 01777), 0);
    auto commit_as = [&](uid_t user, int mode, const std::string &key) {
        return run_in_child(
            [&] {
                gid_t groups[] = {group};
                if (setgroups(1, groups) != 0 || setgid(group) != 0 || setuid(user) != 0)
                    return std::string("cannot become user ") + std::to_string(user);
                DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
                if (db == nullptr)
                    return std::string("open: ") + strerror(errno);
                std::string failure;
                if (dbm_set_sync(db, mode) < 0 || commit_pairs(db, {{key, "v"}}) < 0)
                    failure = std::string("commit: ") + strerror(errno);
                dbm_close(db);
                return failure;
            },
            10);
    };
    ChildOutcome by_member = commit_as(member, DBM_SYNC_COMMIT, "m");
    ASSERT_TRUE(by_member.finished);
    ASSERT_EQ(by_member.failure, "");
    for (int mode : {DBM_SYNC_OFF, DBM_SYNC_COMMIT}) {
        SCOPED_TRACE("the owner's mode " + std::to_string(mode));
        ChildOutcome by_owner = commit_as(owner, mode, "o" + std::to_string(mode));
        EXPECT_TRUE(by_owner.finished);
        EXPECT_EQ(by_owner.failure, "");
        by_member = commit_as(member, DBM_SYNC_COMMIT, "m" + std::to_string(mode));
        EXPECT_EQ(by_member.failure, "");
    }
}
