// Durability (dbm_sync, dbm_set_sync): the order of the writes and syncs of
// a durable commit, seen through the system-call seam; what a failed sync
// does before the journal is on the disk (the commit fails, nothing
// changed) and after it (the commit stands, its journal completes it);
// the results and errno of stores and deletes of DBM_SYNC_ALWAYS, each a
// transaction of its own; the errors of dbm_sync and dbm_set_sync; and a
// commit waiting in its journal, which a begin that cannot look at the
// journal must not cut.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hash.h"
#include "in_child.h"
#include "journal.h"
#include "os_io.h"
#include "sdbm.h"
#include "test_support.h"
#include "txn_workload.h"

using namespace testing_support;

namespace {

// What a handle of the boot BOOT (null: this one) opening the database AT
// finds different from EXPECTED, over KEYS: "" when every pair is as
// expected.
std::string differences_after_open(const std::string &at, const unsigned char *boot, const Pairs &expected,
                                   const std::set<std::string> &keys) {
    if (boot != nullptr)
        os_pretend_boot(boot);
    DBM *after = dbm_open(at.c_str(), O_RDWR, 0);
    os_pretend_boot(nullptr);
    if (after == nullptr)
        return std::string("the database does not open: ") + strerror(errno);
    std::string found = differences(after, expected, keys);
    dbm_close(after);
    return found;
}

// An errno value no call of the engine sets: a call that leaves errno
// alone leaves this.
constexpr int UNTOUCHED = 12345;

// True when NAME.journal holds a whole commit.
bool journal_committed(const std::string &name) {
    int fd = open((name + ".journal").c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    JournalSummary summary;
    bool committed = journal_inspect(fd, &summary) == 0 && summary.committed;
    close(fd);
    return committed;
}

// Five pairs of 100 bytes, all on page 0 (no directory yet): a small pair
// more fits there, a pair of 500 bytes splits it.
const Pairs &base_pairs() {
    static const Pairs pairs = [] {
        Pairs p;
        for (int i = 0; i < 5; i++)
            p["pair-" + std::to_string(i)] = std::string(100, static_cast<char>('a' + i));
        return p;
    }();
    return pairs;
}

// A database NAME holding base_pairs(), stored without any sync.
void make_base(const std::string &name) {
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    for (const auto &[k, v] : base_pairs())
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_INSERT), 0);
    dbm_close(db);
}

int put(DBM *db, const std::string &k, const std::string &v, int mode = DBM_REPLACE) {
    return dbm_store(db, as_datum(k), as_datum(v), mode);
}

// One store in a transaction of its own.
int commit_one(DBM *db, const std::string &k, const std::string &v) {
    if (dbm_begin(db) != 0)
        return -1;
    if (put(db, k, v) != 0) {
        dbm_abort(db);
        return -1;
    }
    return dbm_commit(db);
}

// The writes and syncs the engine makes while the spy watches, by file,
// repeats of one step shown once: "write journal", "sync journal", "write
// pag", "sync pag", "write dir", "sync dir", "sync folder". A sync of
// N.pag or N.dir made while the journal holds a whole commit says so.
class Trace {
  public:
    Trace(SysCallSpy &spy, DBM *db, const std::string &name) {
        spy.fail_if = [this, db, name](long, const SysCall &c) {
            std::string file = c.fd == db->pag_fd ? "pag" : c.fd == db->dir_fd ? "dir" : "journal";
            std::string step;
            if (c.kind == SysCall::Pwrite)
                step = "write " + file;
            else if (c.kind == SysCall::Fdatasync)
                step = "sync " + file + (file != "journal" && journal_committed(name) ? " (journal whole)" : "");
            else if (c.kind == SysCall::Fsync)
                step = "sync folder";
            if (!step.empty() && (steps_.empty() || steps_.back() != step))
                steps_.push_back(step);
            return 0;
        };
    }
    std::string text() const {
        std::string out;
        for (const std::string &s : steps_)
            out += (out.empty() ? "" : ", ") + s;
        return out;
    }

  private:
    std::vector<std::string> steps_;
};

const std::string SMALL = "small value";
const std::string LARGE(500, 'L');

// The calls of one change in each mode: in a durable commit the journal
// is on the disk (and its name, where the commit made it) before anything
// is written in place, which is not synced: the journal, kept and marked
// in place (its last write), holds the commit for a replay after a power
// cut, and the next commit appends to it, making no name and syncing no
// folder. The files are synced before the journal only where they may
// hold writes no sync covered (which checkpoints the journal).
TEST(Sync, ADurableCommitSyncsItsJournalBeforeWritingInPlaceAndTheFilesBeforeCuttingIt) {
    const std::string first_commit =
        "sync pag, sync dir, write journal, sync journal, sync folder, write pag, write journal";
    const std::string next_commit = "write journal, sync journal, write pag, write journal";
    struct Case {
        const char *what;
        int mode;
        std::function<void(DBM *db, const std::string &name)> before; // unwatched
        std::function<int(DBM *db)> change;
        std::string calls;
    } cases[] = {
        {"off: nothing synced, the journal removed", DBM_SYNC_OFF, nullptr,
         [](DBM *db) { return commit_one(db, "new", SMALL); }, "write journal, write pag"},
        {"the first commit of a handle: files, journal, folder", DBM_SYNC_COMMIT, nullptr,
         [](DBM *db) { return commit_one(db, "new", SMALL); }, first_commit},
        {"the second commit: the journal kept, no folder sync", DBM_SYNC_COMMIT,
         [](DBM *db, const std::string &) { ASSERT_EQ(commit_one(db, "first", SMALL), 0); },
         [](DBM *db) { return commit_one(db, "new", SMALL); }, next_commit},
        {"a commit that splits: N.dir written and synced too", DBM_SYNC_COMMIT,
         [](DBM *db, const std::string &) { ASSERT_EQ(commit_one(db, "first", SMALL), 0); },
         [](DBM *db) { return commit_one(db, "new", LARGE); },
         "write journal, sync journal, write pag, write dir, write journal"},
        {"after a dbm_sync: the journal starts anew, nothing synced before it", DBM_SYNC_COMMIT,
         [](DBM *db, const std::string &) {
             ASSERT_EQ(commit_one(db, "first", SMALL), 0);
             ASSERT_EQ(dbm_sync(db), 0);
         },
         [](DBM *db) { return commit_one(db, "new", SMALL); }, next_commit},
        {"after a store of its own outside a transaction: the files first", DBM_SYNC_COMMIT,
         [](DBM *db, const std::string &) {
             ASSERT_EQ(commit_one(db, "first", SMALL), 0);
             ASSERT_EQ(put(db, "plain", SMALL), 0);
         },
         [](DBM *db) { return commit_one(db, "new", SMALL); },
         "sync pag, sync dir, write journal, sync journal, write pag, write journal"},
        {"after another handle's store: the files first", DBM_SYNC_COMMIT,
         [](DBM *db, const std::string &name) {
             ASSERT_EQ(commit_one(db, "first", SMALL), 0);
             DBM *other = dbm_open(name.c_str(), O_RDWR, 0);
             ASSERT_NE(other, nullptr);
             ASSERT_EQ(put(other, "other", SMALL), 0);
             dbm_close(other);
         },
         [](DBM *db) { return commit_one(db, "new", SMALL); },
         "sync pag, sync dir, write journal, sync journal, write pag, write journal"},
        {"always: a store is such a commit", DBM_SYNC_ALWAYS,
         [](DBM *db, const std::string &) { ASSERT_EQ(put(db, "first", SMALL), 0); },
         [](DBM *db) { return put(db, "new", SMALL); }, next_commit},
        {"always: a delete too", DBM_SYNC_ALWAYS,
         [](DBM *db, const std::string &) { ASSERT_EQ(put(db, "first", SMALL), 0); },
         [](DBM *db) { return dbm_delete(db, as_datum(std::string("pair-1"))); }, next_commit},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        make_base(name);
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dbm_set_sync(db, c.mode), 0);
        if (c.before)
            c.before(db, name);
        if (HasFatalFailure())
            return;
        {
            SysCallSpy spy;
            Trace trace(spy, db, name);
            errno = UNTOUCHED;
            EXPECT_EQ(c.change(db), 0);
            EXPECT_EQ(errno, UNTOUCHED);
            EXPECT_EQ(trace.text(), c.calls);
        }
        if (c.mode == DBM_SYNC_OFF) {
            EXPECT_FALSE(exists(name + ".journal"));
        } else {
            EXPECT_TRUE(exists(name + ".journal")) << "the journal is kept";
            EXPECT_FALSE(journal_committed(name)) << "and spent";
        }
        dbm_close(db);
    }
}

// The handle DB on NAME (base_pairs()) in DBM_SYNC_COMMIT, with one commit
// made first when SECOND (the journal file is then kept from it).
DBM *open_durable(const std::string &name, bool second) {
    make_base(name);
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    EXPECT_NE(db, nullptr);
    if (db == nullptr)
        return nullptr;
    EXPECT_EQ(dbm_set_sync(db, DBM_SYNC_COMMIT), 0);
    if (second) {
        EXPECT_EQ(commit_one(db, "first", SMALL), 0);
    }
    return db;
}

// Which file a call is on, as the trace names them.
std::string file_of(const SysCall &c, const DBM *db) {
    if (c.kind == SysCall::Fsync)
        return "folder";
    return c.fd == db->pag_fd ? "pag" : c.fd == db->dir_fd ? "dir" : "journal";
}

// A sync that fails before the journal is on the disk (with its name,
// where the commit made it) fails the commit: -1 with the sync's errno,
// the transaction ended, the database as before to every handle, the
// journal gone or empty, also where its removal fails (a failed sync of
// the journal or the folder comes after its commit record, which must
// complete nothing then); the handle then commits the same change.
TEST(Sync, AFailedSyncBeforeTheJournalIsOnTheDiskFailsTheCommit) {
    struct Case {
        const char *what;
        bool second;      // the commit after a first one
        const char *file; // the file whose first sync fails
        bool removal_fails; // and every removal of a file
    } cases[] = {
        {"the sync of N.pag before the journal", false, "pag", false},
        {"the sync of N.dir before the journal", false, "dir", false},
        {"the sync of a journal made anew", false, "journal", false},
        {"the sync of the folder of a journal made anew", false, "folder", false},
        {"the sync of a journal kept from the commit before", true, "journal", false},
        {"the sync of the folder, and the removal of the journal", false, "folder", true},
        {"the sync of a kept journal, and its removal", true, "journal", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        DBM *db = open_durable(name, c.second);
        ASSERT_NE(db, nullptr);
        Pairs before = base_pairs();
        if (c.second)
            before["first"] = SMALL;
        Pairs after = before;
        after["new"] = LARGE; // a split: every kind of write
        std::set<std::string> keys = keys_of({}, after);
        // What the journal kept from the commit before (the second case).
        int64_t kept_size = std::max<int64_t>(file_size(name + ".journal"), 0);
        ASSERT_EQ(dbm_begin(db), 0);
        ASSERT_EQ(put(db, "new", LARGE), 0);
        int failed_at = 0;
        {
            SysCallSpy spy;
            spy.with_unlink_and_reserve = c.removal_fails;
            spy.fail_if = [&](long n, const SysCall &call) {
                if (call.kind == SysCall::Unlink)
                    return EIO;
                bool sync = call.kind == SysCall::Fdatasync || call.kind == SysCall::Fsync;
                if (failed_at != 0 || !sync || file_of(call, db) != c.file)
                    return 0;
                failed_at = static_cast<int>(n);
                return EIO;
            };
            errno = 0;
            EXPECT_EQ(dbm_commit(db), -1);
            EXPECT_EQ(errno, EIO);
            ASSERT_NE(failed_at, 0) << "no such sync";
            for (size_t i = 0; i < spy.calls.size(); i++) {
                const SysCall &call = spy.calls[i];
                EXPECT_FALSE(call.kind == SysCall::Pwrite && file_of(call, db) != "journal")
                    << "written in place at call " << i + 1 << " though the sync at call " << failed_at
                    << " failed";
            }
        }
        EXPECT_EQ(dbm_in_transaction(db), 0);
        EXPECT_LE(file_size(name + ".journal"), kept_size) << "the journal of the failed commit stays";
        EXPECT_EQ(which_state(name, before, after, keys), "before");
        EXPECT_EQ(differences(db, before, keys), "") << "the handle that met the fault";
        DBM *writer = dbm_open(name.c_str(), O_RDWR, 0); // would complete a journal left whole
        ASSERT_NE(writer, nullptr);
        dbm_close(writer);
        EXPECT_EQ(which_state(name, before, after, keys), "before") << "after a writer's open";
        EXPECT_EQ(commit_one(db, "new", LARGE), 0) << strerror(errno);
        EXPECT_EQ(which_state(name, before, after, keys), "after");
        dbm_close(db);
    }
}

// A sync of N.pag or N.dir that fails after the blocks were written in
// place leaves the commit standing (0, errno untouched) with its journal
// whole, which no reader gets past; the handle's next call completes it,
// syncing both files before it removes the journal.
// The writes in place of a durable commit are not synced; the journal is
// marked in place after them. When that mark cannot be written the
// journal stays pending, and the next call completes the commit.
TEST(Sync, AFailedMarkAfterTheWritesInPlaceLeavesTheJournalToCompleteTheCommit) {
    {
        TempDir dir;
        std::string name = dir.db();
        DBM *db = open_durable(name, true);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dbm_begin(db), 0);
        ASSERT_EQ(put(db, "new", LARGE), 0);
        {
            SysCallSpy spy;
            bool written_in_place = false, failed = false;
            spy.fail_if = [&](long, const SysCall &call) {
                if (call.kind == SysCall::Pwrite && file_of(call, db) != "journal")
                    written_in_place = true;
                if (failed || !written_in_place || call.kind != SysCall::Pwrite || file_of(call, db) != "journal")
                    return 0;
                failed = true;
                return EIO;
            };
            errno = UNTOUCHED;
            EXPECT_EQ(dbm_commit(db), 0);
            EXPECT_EQ(errno, UNTOUCHED);
            ASSERT_TRUE(failed);
        }
        EXPECT_TRUE(journal_committed(name)) << "the journal was given up";
        DBM *reader = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(reader, nullptr);
        errno = 0;
        EXPECT_EQ(dbm_fetch(reader, as_datum(std::string("new"))).dptr, nullptr);
        EXPECT_EQ(errno, EUCLEAN) << "a reader got past the pending commit";
        dbm_close(reader);
        {
            SysCallSpy spy;
            Trace trace(spy, db, name);
            EXPECT_EQ(as_string(dbm_fetch(db, as_datum(std::string("new")))), LARGE);
            EXPECT_EQ(trace.text(),
                      "write pag, write dir, sync pag (journal whole), sync dir (journal whole), sync folder");
        }
        EXPECT_FALSE(journal_committed(name));
        reader = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(as_string(dbm_fetch(reader, as_datum(std::string("new")))), LARGE);
        for (const auto &[k, v] : base_pairs())
            EXPECT_EQ(as_string(dbm_fetch(reader, as_datum(k))), v) << k;
        dbm_close(reader);
        dbm_close(db);
    }
}

// Stores and deletes of DBM_SYNC_ALWAYS answer as in any mode: 0 for a
// change, 1 for an insert of a present key, -1 for a delete of an absent
// one, errno untouched but on failure; each change is one durable commit
// (one sync of the journal), and one that changes nothing commits nothing.
TEST(Sync, AlwaysKeepsTheResultsOfStoresAndDeletes) {
    struct Case {
        const char *what;
        std::function<int(DBM *db)> call;
        int result;
        size_t journal_syncs;
    } cases[] = {
        {"insert of a new key", [](DBM *db) { return put(db, "new", SMALL, DBM_INSERT); }, 0, 1},
        {"insert of a present key", [](DBM *db) { return put(db, "pair-0", SMALL, DBM_INSERT); }, 1, 0},
        {"replace of a present key", [](DBM *db) { return put(db, "pair-0", SMALL); }, 0, 1},
        {"store that splits", [](DBM *db) { return put(db, "new", LARGE); }, 0, 1},
        {"delete of a present key", [](DBM *db) { return dbm_delete(db, as_datum(std::string("pair-0"))); }, 0, 1},
        {"delete of an absent key", [](DBM *db) { return dbm_delete(db, as_datum(std::string("absent"))); }, -1,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        make_base(name);
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_ALWAYS), 0);
        ASSERT_EQ(put(db, "first", SMALL), 0); // the files synced once
        size_t journal_syncs = 0;
        {
            SysCallSpy spy;
            errno = UNTOUCHED;
            EXPECT_EQ(c.call(db), c.result);
            EXPECT_EQ(errno, UNTOUCHED);
            for (const SysCall &call : spy.calls)
                journal_syncs += call.kind == SysCall::Fdatasync && file_of(call, db) == "journal";
        }
        EXPECT_EQ(journal_syncs, c.journal_syncs);
        EXPECT_EQ(dbm_in_transaction(db), 0);
        EXPECT_TRUE(exists(name + ".journal") && !journal_committed(name)) << "kept, spent";
        dbm_close(db);
    }
}

// A store or delete of DBM_SYNC_ALWAYS is all or nothing: a fault at any
// call of it leaves the database as before when it returned -1 and as
// after when it returned 0 (once the next writer has completed what its
// journal holds), even for a store that splits a page, which outside a
// transaction writes several blocks one by one.
TEST(Sync, AlwaysMakesEachChangeWholeOrNothingUnderAFaultAtAnyCall) {
    struct Case {
        const char *what;
        Change change;
    } cases[] = {
        {"a store that splits", {Change::insert, "new", LARGE}},
        {"a delete", {Change::remove, "pair-2", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        make_base(name);
        FileBytes files = file_bytes(name);
        Pairs before = base_pairs(), after;
        std::set<std::string> keys;
        after_changes(before, {c.change}, &after, &keys);
        // The change with its K-th call failing (none for 0): what it
        // returned, and how many calls it made.
        auto run = [&](long k, long *made) {
            for (const char *ext : {".lock", ".journal"})
                unlink((name + ext).c_str());
            put_files(name, files);
            DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
            EXPECT_NE(db, nullptr);
            if (db == nullptr)
                return -2;
            EXPECT_EQ(dbm_set_sync(db, DBM_SYNC_ALWAYS), 0);
            int result;
            {
                SysCallSpy spy;
                spy.with_lock_file = true;
                spy.with_unlink_and_reserve = true;
                spy.fail_if = [k](long n, const SysCall &) { return n == k ? EIO : 0; };
                result = apply_change(db, c.change);
                *made = static_cast<long>(spy.calls.size());
            }
            EXPECT_EQ(dbm_in_transaction(db), 0);
            dbm_close(db);
            return result;
        };
        long calls = 0;
        ASSERT_EQ(run(0, &calls), 0);
        int failed = 0;
        for (long k = 1; k <= calls && !HasFailure(); k++) {
            SCOPED_TRACE("fault at call " + std::to_string(k) + " of " + std::to_string(calls));
            long made;
            int result = run(k, &made);
            failed += result != 0;
            DBM *writer = dbm_open(name.c_str(), O_RDWR, 0); // completes a pending journal
            ASSERT_NE(writer, nullptr) << strerror(errno);
            dbm_close(writer);
            EXPECT_EQ(which_state(name, before, after, keys), result == 0 ? "after" : "before")
                << "the change returned " << result;
        }
        EXPECT_GT(failed, 0);
    }
}

// dbm_set_sync takes the three modes only; dbm_sync reports the errno of
// the sync that failed, leaves errno alone otherwise, and refuses a handle
// in a child process.
TEST(Sync, ErrorsOfSetSyncAndSync) {
    errno = 0;
    EXPECT_EQ(dbm_set_sync(nullptr, DBM_SYNC_COMMIT), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(dbm_sync(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    TempDir dir;
    std::string name = dir.db();
    make_base(name);
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    ASSERT_NE(db, nullptr);
    struct {
        int mode;
        int result;
    } modes[] = {{DBM_SYNC_OFF, 0}, {DBM_SYNC_COMMIT, 0}, {DBM_SYNC_ALWAYS, 0}, {-1, -1}, {3, -1}};
    for (const auto &m : modes) {
        SCOPED_TRACE("mode " + std::to_string(m.mode));
        errno = UNTOUCHED;
        EXPECT_EQ(dbm_set_sync(db, m.mode), m.result);
        EXPECT_EQ(errno, m.result == 0 ? UNTOUCHED : EINVAL);
    }
    // An unknown mode left the last good one: ALWAYS makes a store a commit.
    ASSERT_EQ(put(db, "always", SMALL), 0);
    EXPECT_TRUE(exists(name + ".journal") && !journal_committed(name)) << "kept, spent";
    ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_OFF), 0);

    errno = UNTOUCHED;
    EXPECT_EQ(dbm_sync(db), 0);
    EXPECT_EQ(errno, UNTOUCHED);
    // The journal kept by the commit above must be synced too (its cut
    // could be undone otherwise): one that cannot be opened or looked at
    // fails the sync as its failed sync does.
    struct Fault {
        const char *what;
        SysCall::Kind kind;
        const char *file; // of a sync, or null: the first call of KIND
    } faults[] = {
        {"the sync of N.pag", SysCall::Fdatasync, "pag"},
        {"the sync of N.dir", SysCall::Fdatasync, "dir"},
        {"the sync of the journal", SysCall::Fdatasync, "journal"},
        {"the sync of the folder", SysCall::Fsync, "folder"},
        {"the open of the journal", SysCall::Open, nullptr},
        {"the status of the journal", SysCall::Fstat, nullptr},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(std::string(f.what) + " fails");
        SysCallSpy spy;
        bool failed = false;
        spy.fail_if = [&](long, const SysCall &call) {
            if (failed || call.kind != f.kind || (f.file != nullptr && file_of(call, db) != f.file))
                return 0;
            failed = true;
            return EIO;
        };
        errno = 0;
        EXPECT_EQ(dbm_sync(db), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_TRUE(failed);
    }
    ChildOutcome child = run_in_child(
        [&]() -> std::string {
            errno = 0;
            if (dbm_sync(db) != -1 || errno != ESTALE)
                return std::string("dbm_sync in the child: ") + strerror(errno);
            return "";
        },
        10);
    EXPECT_TRUE(child.finished);
    EXPECT_EQ(child.failure, "");
    dbm_close(db);
}

// A commit whose writes in place failed waits, whole, in its journal for
// the next writer; a begin that then cannot open or look at the journal
// fails with that errno rather than go on: its own commit would cut the
// journal and lose the commit. Pending under an odd count (a protected
// handle's) or under none (a handle without the lock file, whose commit
// no count shows).
TEST(Sync, ABeginThatCannotLookAtAPendingJournalFails) {
    struct Case {
        const char *what;
        bool unprotected_committer;
        SysCall::Kind failing; // the first such call on the journal fails
    } cases[] = {
        {"a protected commit pending, the journal's status unread", false, SysCall::Fstat},
        {"a commit without the lock file pending, the journal unopened", true, SysCall::Open},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        make_base(name);
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr);
        DBM *committer = db;
        if (c.unprotected_committer) {
            SysCallSpy spy;
            spy.with_lock_file = true;
            spy.fail_if = [](long, const SysCall &call) {
                return call.kind == SysCall::Open && call.lock_file ? EACCES : 0;
            };
            committer = dbm_open(name.c_str(), O_RDWR, 0);
            ASSERT_NE(committer, nullptr);
            ASSERT_LT(committer->lock_fd, 0);
        }
        ASSERT_EQ(dbm_begin(committer), 0);
        ASSERT_EQ(put(committer, "new", SMALL), 0);
        {
            SysCallSpy spy;
            spy.fail_if = [&](long, const SysCall &call) {
                return call.kind == SysCall::Pwrite && call.fd == committer->pag_fd ? EIO : 0;
            };
            ASSERT_EQ(dbm_commit(committer), 0);
        }
        ASSERT_TRUE(journal_committed(name));
        int begun;
        {
            SysCallSpy spy;
            bool failed = false;
            spy.fail_if = [&](long, const SysCall &call) {
                bool on_files = call.fd == db->pag_fd || call.fd == db->dir_fd;
                if (failed || call.kind != c.failing || on_files)
                    return 0;
                failed = true;
                return EIO;
            };
            errno = 0;
            begun = dbm_begin(db);
            EXPECT_EQ(begun, -1) << "the begin went on past the pending journal";
            EXPECT_EQ(errno, begun == 0 ? 0 : EIO);
            EXPECT_TRUE(failed);
        }
        if (begun != 0) {
            ASSERT_EQ(dbm_begin(db), 0) << strerror(errno);
        }
        ASSERT_EQ(put(db, "other", SMALL), 0);
        ASSERT_EQ(dbm_commit(db), 0);
        DBM *reader = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(as_string(dbm_fetch(reader, as_datum(std::string("new")))), SMALL) << "the pending commit";
        EXPECT_EQ(as_string(dbm_fetch(reader, as_datum(std::string("other")))), SMALL);
        dbm_close(reader);
        if (committer != db)
            dbm_close(committer);
        dbm_close(db);
    }
}

// A store or delete of DBM_SYNC_ALWAYS that changes nothing (an insert of
// a present key, a delete of an absent one) leaves a key scan where it
// was, as in the other modes: a scan with such calls between its steps
// returns every key once and ends.
TEST(Sync, AlwaysChangesThatChangeNothingLeaveTheScanWhereItWas) {
    struct Case {
        const char *what;
        std::function<int(DBM *db)> call;
        int result;
    } cases[] = {
        {"an insert of a present key", [](DBM *db) { return put(db, "pair-0", SMALL, DBM_INSERT); }, 1},
        {"a delete of an absent key", [](DBM *db) { return dbm_delete(db, as_datum(std::string("absent"))); },
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        make_base(name);
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_ALWAYS), 0);
        std::vector<std::string> seen;
        for (datum k = dbm_firstkey(db); k.dptr != nullptr && seen.size() < 50; k = dbm_nextkey(db)) {
            seen.push_back(as_string(k));
            ASSERT_EQ(c.call(db), c.result);
        }
        std::vector<std::string> expected;
        for (const auto &[k, v] : base_pairs())
            expected.push_back(k);
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, expected);
        dbm_close(db);
    }
}

// The first key PREFIX + i whose hash has bit 0 set: past the first split
// of page 0, it lies on page 1 or below it.
std::string key_beyond_page_0(const std::string &prefix) {
    for (int i = 0;; i++) {
        std::string k = prefix + std::to_string(i);
        if ((key_hash(k.data(), k.size()) & 1) != 0)
            return k;
    }
}

// A commit that splits page 0 succeeds, but the handle's reading of the
// files' sizes after it fails (its caches are then distrusted until a
// read succeeds). The next transaction, an explicit one or a store of
// DBM_SYNC_ALWAYS, must see the files as they are, directory bit
// included: with the sizes from before the split it walks to page 0
// for a key of page 1, and the store lands where no lookup looks.
TEST(Sync, ATransactionAfterAFailedReadingOfTheSizesSeesTheFilesAsTheyAre) {
    for (int mode : {DBM_SYNC_OFF, DBM_SYNC_ALWAYS}) {
        SCOPED_TRACE(mode == DBM_SYNC_OFF ? "an explicit transaction" : "a store of DBM_SYNC_ALWAYS");
        TempDir dir;
        std::string name = dir.db();
        make_base(name);
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dbm_set_sync(db, mode), 0);
        ASSERT_EQ(file_size(name + ".dir"), 0);
        ASSERT_EQ(dbm_begin(db), 0);
        ASSERT_EQ(put(db, "new", LARGE), 0); // splits page 0
        {
            SysCallSpy spy;
            bool written_in_place = false, failed = false;
            spy.fail_if = [&](long, const SysCall &call) {
                if (call.kind == SysCall::Pwrite && call.fd == db->dir_fd)
                    written_in_place = true;
                if (failed || !written_in_place || call.kind != SysCall::Fstat)
                    return 0;
                failed = true;
                return EIO;
            };
            ASSERT_EQ(dbm_commit(db), 0);
            ASSERT_TRUE(failed);
        }
        ASSERT_GT(file_size(name + ".dir"), 0);
        std::string key = key_beyond_page_0("later-");
        if (mode == DBM_SYNC_OFF) {
            ASSERT_EQ(commit_one(db, key, SMALL), 0);
        } else {
            ASSERT_EQ(put(db, key, SMALL), 0);
        }
        dbm_close(db);
        DBM *reader = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(as_string(dbm_fetch(reader, as_datum(key))), SMALL) << "the store after the failed reading";
        EXPECT_EQ(as_string(dbm_fetch(reader, as_datum(std::string("new")))), LARGE);
        for (const auto &[k, v] : base_pairs())
            EXPECT_EQ(as_string(dbm_fetch(reader, as_datum(k))), v) << k;
        dbm_close(reader);
    }
}

// Durable commits kept in the journal, marked in place, one after
// another: written in this boot, they are replayed by no one (the page
// cache holds their writes); in another boot, whose page cache may have
// lost them, the first writer replays every whole commit, in order, and
// nothing after the last whole commit record. The crash is the files as
// they were before the commits (writes in place lost) beside the journal.
TEST(Sync, CommitsKeptInPlaceAreReplayedInTheNextBootOnly) {
    TempDir dir;
    std::string name = dir.db();
    make_base(name);
    std::string base_pag = read_file(name + ".pag"), base_dir = read_file(name + ".dir");
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_COMMIT), 0);
    auto summary_of_journal = [&] {
        JournalSummary summary{};
        int fd = open((name + ".journal").c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(journal_inspect(fd, &summary), 0);
        close(fd);
        return summary;
    };
    ASSERT_EQ(commit_one(db, "first", SMALL), 0);
    int64_t first_end = summary_of_journal().commit_end;
    ASSERT_EQ(commit_one(db, "second", LARGE), 0); // splits: page and directory images
    std::string journal = read_file(name + ".journal");
    int64_t second_end = 0;
    {
        JournalSummary summary = summary_of_journal();
        second_end = summary.commit_end;
        EXPECT_EQ(summary.commits, 2u) << "the second commit appended after the first";
        EXPECT_TRUE(summary.in_place);
        EXPECT_FALSE(summary.committed) << "nothing to replay in the boot that wrote it";
    }
    dbm_close(db);

    Pairs both = base_pairs(), first_only = base_pairs();
    first_only["first"] = SMALL;
    both["first"] = SMALL;
    both["second"] = LARGE;
    std::set<std::string> keys = keys_of({}, both);
    const unsigned char next_boot[OS_BOOT_ID_SIZE] = {0x4e, 0x65, 0x78, 0x74};
    struct Case {
        const char *what;
        bool another_boot;
        int64_t journal_bytes; // of the journal's bytes, the first so many
        const Pairs *expected;
    } cases[] = {
        {"the same boot: nothing replayed", false, static_cast<int64_t>(journal.size()), nullptr},
        {"another boot: both commits", true, static_cast<int64_t>(journal.size()), &both},
        {"another boot, the second commit record cut short: the first only", true, second_end - 3, &first_only},
        {"another boot, the first alone whole", true, first_end, &first_only},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir crash;
        std::string at = crash.db();
        write_file(at + ".pag", base_pag);
        write_file(at + ".dir", base_dir);
        write_file(at + ".journal", journal.substr(0, static_cast<size_t>(c.journal_bytes)));
        const Pairs &expected = c.expected != nullptr ? *c.expected : base_pairs();
        EXPECT_EQ(differences_after_open(at, c.another_boot ? next_boot : nullptr, expected, keys), "");
        EXPECT_EQ(c.another_boot, !exists(at + ".journal")) << "the replay removes the journal";
    }
}

// A journal started anew over a longer one in the same file (after a
// checkpoint) leaves the older commits past its end; they never read as
// commits of the new one, whose records they follow with the right count:
// the checksum chain covers the new salt past every commit record. Else a
// replay in the next boot writes the stale images last.
TEST(Sync, StaleCommitsPastAJournalStartedAnewDoNotChain) {
    TempDir dir;
    std::string name = dir.db();
    make_base(name);
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_COMMIT), 0);
    for (const char *k : {"a", "b", "c"})
        ASSERT_EQ(commit_one(db, k, SMALL), 0); // one page each, appended
    ASSERT_EQ(dbm_sync(db), 0);                  // a checkpoint: spent
    ASSERT_EQ(commit_one(db, "d", SMALL), 0);    // anew, over the first
    std::string pag = read_file(name + ".pag"), dirs = read_file(name + ".dir");
    std::string journal = read_file(name + ".journal");
    int fd = open((name + ".journal").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    JournalSummary summary;
    ASSERT_EQ(journal_inspect(fd, &summary), 0);
    close(fd);
    EXPECT_EQ(summary.commits, 1u);
    dbm_close(db);

    TempDir crash;
    std::string at = crash.db();
    write_file(at + ".pag", pag);
    write_file(at + ".dir", dirs);
    write_file(at + ".journal", journal);
    const unsigned char next_boot[OS_BOOT_ID_SIZE] = {0x4e, 0x65, 0x78, 0x74};
    Pairs expected = base_pairs();
    for (const char *k : {"a", "b", "c", "d"})
        expected[k] = SMALL;
    EXPECT_EQ(differences_after_open(at, next_boot, expected, keys_of({}, expected)), "");
}

} // namespace

namespace {

// Stores each pair of PAIRS outside any transaction.
void put_all(DBM *db, const Pairs &pairs) {
    for (const auto &[k, v] : pairs)
        ASSERT_EQ(put(db, k, v), 0) << k;
}

// Pairs named PREFIX0, PREFIX1, ... of 120 bytes: about seven a page, so
// that COUNT of them split many pages.
Pairs numbered_pairs(const std::string &prefix, int count) {
    Pairs pairs;
    for (int i = 0; i < count; i++)
        pairs[prefix + std::to_string(i)] = std::string(120, static_cast<char>('a' + i % 26));
    return pairs;
}

// Plain stores (outside transactions, in any mode, of this handle or
// another) made after durable commits kept in place are never undone by
// the replay of those commits in a later boot once they are on the disk:
// the files copied as they are (every write reached the disk), opened in
// another boot, hold every pair. A replay of an old directory block over
// the splits of later stores loses pairs synced long before (here the
// base, made durable by dbm_sync), and a clean reboot is as much another
// boot as a power cut. The journal must not outlive the handle either:
// one left in place when the handle closes while another wrote since is
// replayed over whatever was written after.
TEST(Sync, PlainStoresAfterCommitsKeptInPlaceAreNotUndoneInTheNextBoot) {
    const unsigned char next_boot[OS_BOOT_ID_SIZE] = {0x4e, 0x65, 0x78, 0x74};
    struct Case {
        const char *what;
        bool other_handle;     // the plain stores go through a second handle
        bool close_committer;  // the durable handle is closed before the copy
    } cases[] = {
        {"the committing handle's own plain stores, still open", false, false},
        {"another handle's plain stores, the committer still open", true, false},
        {"another handle's plain stores, the committer closed", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        Pairs expected = numbered_pairs("base-", 60);
        DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(db, nullptr);
        put_all(db, expected);
        ASSERT_EQ(dbm_sync(db), 0); // the base is durable
        DBM *other = c.other_handle ? dbm_open(name.c_str(), O_RDWR, 0) : db;
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_COMMIT), 0);
        Pairs committed = numbered_pairs("commit-", 20); // splits: a directory block in the journal
        ASSERT_EQ(dbm_begin(db), 0);
        put_all(db, committed);
        ASSERT_EQ(dbm_commit(db), 0);
        expected.insert(committed.begin(), committed.end());
        Pairs plain = numbered_pairs("plain-", 200); // split pages the commit never wrote
        put_all(other, plain);
        expected.insert(plain.begin(), plain.end());
        if (c.close_committer)
            dbm_close(db);

        TempDir crash;
        std::string at = crash.db();
        write_file(at + ".pag", read_file(name + ".pag"));
        write_file(at + ".dir", read_file(name + ".dir"));
        if (exists(name + ".journal"))
            write_file(at + ".journal", read_file(name + ".journal"));
        if (other != db)
            dbm_close(other);
        if (!c.close_committer)
            dbm_close(db);
        EXPECT_EQ(differences_after_open(at, next_boot, expected, keys_of({}, expected)), "");
    }
}

} // namespace

namespace {

// A journal holding commits in place is marked spent, and that is on the
// disk, before its name goes or it is cut: a removal or a cut is not
// durable until the folder or the file is synced, and a power cut that
// keeps the old journal brings its commits back, to be replayed in the
// next boot over every write made since. Each case takes the journal as
// it is when its removal begins (what the disk may still hold), lets
// plain stores split pages after it, and opens the files in another boot
// with that journal: every pair must be there.
TEST(Sync, AJournalOfCommitsInPlaceIsSpentOnTheDiskBeforeItGoes) {
    const unsigned char boot_one[OS_BOOT_ID_SIZE] = {0x4f, 0x6e, 0x65};
    const unsigned char boot_two[OS_BOOT_ID_SIZE] = {0x54, 0x77, 0x6f};
    enum How { close_handle, off_mode_commit, replay_after_reboot };
    struct Case {
        const char *what;
        How how;
    } cases[] = {
        {"the durable handle closed", close_handle},
        {"an off-mode commit over the journal", off_mode_commit},
        {"the journal replayed in the next boot", replay_after_reboot},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        Pairs expected = numbered_pairs("base-", 60);
        DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(db, nullptr);
        put_all(db, expected);
        ASSERT_EQ(dbm_sync(db), 0);
        ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_COMMIT), 0);
        Pairs committed = numbered_pairs("commit-", 20);
        ASSERT_EQ(dbm_begin(db), 0);
        put_all(db, committed);
        ASSERT_EQ(dbm_commit(db), 0);
        expected.insert(committed.begin(), committed.end());

        // The files the rest runs on: NAME, or a copy in another boot.
        TempDir rebooted;
        std::string at = name;
        if (c.how == replay_after_reboot) {
            at = rebooted.db();
            write_file(at + ".pag", read_file(name + ".pag"));
            write_file(at + ".dir", read_file(name + ".dir"));
            write_file(at + ".journal", read_file(name + ".journal"));
            dbm_close(db);
            db = nullptr;
        }
        // The journal as the disk may still hold it: its bytes as of its
        // last sync, under its name until a sync of the folder follows
        // the removal of the name.
        std::string left = read_file(at + ".journal");
        bool removal_pending = false, removed = false;
        {
            SysCallSpy spy;
            spy.with_unlink_and_reserve = true;
            spy.fail_if = [&](long, const SysCall &call) {
                struct stat journal, file;
                bool of_journal = call.fd >= 0 && stat((at + ".journal").c_str(), &journal) == 0 &&
                                  fstat(call.fd, &file) == 0 && journal.st_ino == file.st_ino;
                if (call.kind == SysCall::Fdatasync && of_journal)
                    left = read_file(at + ".journal");
                if (call.kind == SysCall::Unlink && !call.lock_file)
                    removal_pending = true;
                if (call.kind == SysCall::Fsync && removal_pending)
                    removed = true;
                return 0;
            };
            if (c.how == close_handle) {
                dbm_close(db);
                db = nullptr;
            } else if (c.how == off_mode_commit) {
                ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_OFF), 0);
                Pairs more = numbered_pairs("off-commit-", 20);
                ASSERT_EQ(dbm_begin(db), 0);
                put_all(db, more);
                ASSERT_EQ(dbm_commit(db), 0);
                expected.insert(more.begin(), more.end());
            } else {
                os_pretend_boot(boot_one);
                db = dbm_open(at.c_str(), O_RDWR, 0); // replays, then removes the journal
                os_pretend_boot(nullptr);
                ASSERT_NE(db, nullptr) << strerror(errno);
            }
        }
        ASSERT_TRUE(removal_pending) << "the journal went";
        if (db == nullptr)
            db = dbm_open(at.c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr);
        Pairs plain = numbered_pairs("plain-", 200);
        put_all(db, plain);
        expected.insert(plain.begin(), plain.end());
        dbm_close(db);

        TempDir crash;
        std::string cut = crash.db();
        write_file(cut + ".pag", read_file(at + ".pag"));
        write_file(cut + ".dir", read_file(at + ".dir"));
        if (!removed)
            write_file(cut + ".journal", left);
        EXPECT_EQ(differences_after_open(cut, boot_two, expected, keys_of({}, expected)), "");
    }
}

} // namespace

namespace {

// A store outside a transaction whose checkpoint of the commits kept in
// place cannot sync the files fails with the sync's errno and writes
// nothing: the journal still holds the commits, marked in place (not
// spent while the files may not be on the disk), and the store goes
// through once the syncs do.
TEST(Sync, AStoreWhoseCheckpointCannotSyncFailsAndWritesNothing) {
    TempDir dir;
    std::string name = dir.db();
    make_base(name);
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_COMMIT), 0);
    ASSERT_EQ(commit_one(db, "committed", SMALL), 0);
    std::string pag = read_file(name + ".pag"), dirs = read_file(name + ".dir");
    {
        SysCallSpy spy;
        spy.fail_if = [](long, const SysCall &call) { return call.kind == SysCall::Fdatasync ? EIO : 0; };
        errno = 0;
        EXPECT_EQ(put(db, "plain", LARGE), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(spy.count(SysCall::Pwrite), 0u) << "nothing is written before the files are synced";
    }
    EXPECT_EQ(read_file(name + ".pag"), pag);
    EXPECT_EQ(read_file(name + ".dir"), dirs);
    int fd = open((name + ".journal").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    JournalSummary summary;
    ASSERT_EQ(journal_inspect(fd, &summary), 0);
    close(fd);
    EXPECT_TRUE(summary.in_place) << "the commit is still kept";
    EXPECT_EQ(put(db, "plain", LARGE), 0);
    Pairs expected = base_pairs();
    expected["committed"] = SMALL;
    expected["plain"] = LARGE;
    EXPECT_EQ(differences(db, expected, keys_of({}, expected)), "");
    dbm_close(db);
}

} // namespace

namespace {

// A checkpoint of another handle (its dbm_sync) marks the journal spent
// under commits this handle keeps in place, without moving the change
// count: the next durable commit of this handle must not append to the
// spent journal, where no replay would find it. The files as the
// checkpoint synced them (the commit's writes in place lost with the page
// cache) and the journal as the commit synced it, opened in another
// boot, hold the commit.
TEST(Sync, ACommitAfterAnotherHandlesCheckpointIsNotAppendedToASpentJournal) {
    TempDir dir;
    std::string name = dir.db();
    make_base(name);
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    DBM *other = dbm_open(name.c_str(), O_RDWR, 0);
    ASSERT_NE(db, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_COMMIT), 0);
    ASSERT_EQ(commit_one(db, "first", SMALL), 0);
    ASSERT_EQ(dbm_sync(other), 0);
    std::string pag = read_file(name + ".pag"), dirs = read_file(name + ".dir");
    ASSERT_EQ(commit_one(db, "second", SMALL), 0);
    std::string journal = read_file(name + ".journal");
    dbm_close(other);
    dbm_close(db);

    TempDir crash;
    std::string at = crash.db();
    write_file(at + ".pag", pag);
    write_file(at + ".dir", dirs);
    write_file(at + ".journal", journal);
    const unsigned char next_boot[OS_BOOT_ID_SIZE] = {0x4e, 0x65, 0x78, 0x74};
    Pairs expected = base_pairs();
    expected["first"] = SMALL;
    expected["second"] = SMALL;
    EXPECT_EQ(differences_after_open(at, next_boot, expected, keys_of({}, expected)), "");
}

} // namespace

namespace {

// A process that cannot read the boot id (no /proc in its container)
// takes commits kept in place by a process that can for commits of
// another boot. Its plain stores must still not be written under them
// unsynced: a reboot would replay them over the stores' splits. Played
// in one process by changing the boot id it sees between the calls.
TEST(Sync, PlainStoresOfAProcessOfAnotherBootIdAreNotUndoneByAReplay) {
    const unsigned char writer_boot[OS_BOOT_ID_SIZE] = {0x57};
    const unsigned char blind_view[OS_BOOT_ID_SIZE] = {0x42};
    const unsigned char next_boot[OS_BOOT_ID_SIZE] = {0x4e, 0x65, 0x78, 0x74};
    TempDir dir;
    std::string name = dir.db();
    Pairs expected = numbered_pairs("base-", 60);
    os_pretend_boot(writer_boot);
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    put_all(db, expected);
    ASSERT_EQ(dbm_sync(db), 0);
    DBM *blind = dbm_open(name.c_str(), O_RDWR, 0);
    ASSERT_NE(blind, nullptr);
    ASSERT_EQ(dbm_set_sync(db, DBM_SYNC_COMMIT), 0);
    Pairs committed = numbered_pairs("commit-", 20);
    ASSERT_EQ(dbm_begin(db), 0);
    put_all(db, committed);
    ASSERT_EQ(dbm_commit(db), 0);
    expected.insert(committed.begin(), committed.end());
    os_pretend_boot(blind_view);
    Pairs plain = numbered_pairs("plain-", 200);
    put_all(blind, plain);
    expected.insert(plain.begin(), plain.end());
    os_pretend_boot(writer_boot);

    TempDir crash;
    std::string at = crash.db();
    write_file(at + ".pag", read_file(name + ".pag"));
    write_file(at + ".dir", read_file(name + ".dir"));
    if (exists(name + ".journal"))
        write_file(at + ".journal", read_file(name + ".journal"));
    dbm_close(blind);
    dbm_close(db);
    EXPECT_EQ(differences_after_open(at, next_boot, expected, keys_of({}, expected)), "");
}

} // namespace

namespace {

// A durable commit appended to the commits its handle kept in place, whose
// write in place fails once its journal is on the disk, returns 0: the
// journal, left pending, completes it at the next change or open. It must
// not be marked in place (which in this boot nothing completes) over the
// half-written files.
TEST(Sync, AnAppendedCommitWhoseWriteInPlaceFailsIsCompletedFromItsJournal) {
    for (const char *failing : {"pag", "dir"}) {
        SCOPED_TRACE(failing);
        TempDir dir;
        std::string name = dir.db();
        DBM *db = open_durable(name, true); // "first" kept in place: the next commit appends
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dbm_begin(db), 0);
        ASSERT_EQ(put(db, "new", LARGE), 0); // splits: pages and a directory block
        {
            SysCallSpy spy;
            bool failed = false;
            spy.fail_if = [&](long, const SysCall &call) {
                if (failed || call.kind != SysCall::Pwrite || file_of(call, db) != failing)
                    return 0;
                failed = true;
                return EIO;
            };
            EXPECT_EQ(dbm_commit(db), 0);
            ASSERT_TRUE(failed);
        }
        Pairs expected = base_pairs();
        expected["first"] = SMALL;
        expected["new"] = LARGE;
        EXPECT_EQ(put(db, "after", SMALL), 0) << strerror(errno);
        expected["after"] = SMALL;
        dbm_close(db);
        DBM *reader = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(reader, nullptr) << strerror(errno);
        EXPECT_EQ(differences(reader, expected, keys_of({}, expected)), "");
        dbm_close(reader);
    }
}

} // namespace
