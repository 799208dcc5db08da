// Kill points of a commit and of its completion. A child process runs a
// transaction and dies by SIGKILL inside the system-call seam at its n-th
// write (every write counts: the journal's, the files', the lock file's),
// either before making it or after half of its bytes (a torn write); n
// goes from 1 up to the last write of the commit. After each kill:
//   - a handle that was open before, and a fresh read-only one, find the
//     database exactly as before or exactly as after the transaction, or,
//     where the journal holds a whole commit (which only a writer can
//     complete), fail with EUCLEAN;
//   - a writer's open completes such a commit; then a fresh handle finds
//     exactly "after", every later kill point too, and `morvosdbm check`
//     finds the files clean.
// Then the same for kills at each write of the completion itself: a child
// opens the database with a committed journal pending and dies at its
// m-th write; a later open completes the commit all the same. The commits
// run in DBM_SYNC_OFF and in DBM_SYNC_COMMIT (which keeps its journal,
// cut to nothing, and syncs between the writes). In DBM_SYNC_ALWAYS a
// child makes the changes one by one, each a commit of its own, and dies
// at each of their writes: the database then holds the state after some
// prefix of the changes, never part of one.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "in_child.h"
#include "journal.h"
#include "os_io.h"
#include "sdbm.h"
#include "test_support.h"
#include "tool_runner.h"
#include "txn_workload.h"

using namespace testing_support;

namespace {

// Where the child dies: at its DIE_AT-th write since the spy was put in
// place, before it (HALF false) or once half of its bytes are written.
struct KillPoint {
    long die_at;
    bool half;
};

// Installs a spy in this (child) process that kills it at POINT.
void die_at(SysCallSpy &spy, KillPoint point) {
    spy.with_lock_file = true;
    auto writes = std::make_shared<long>(0);
    auto dying = std::make_shared<bool>(false);
    spy.fail_if = [point, writes, dying](long, const SysCall &call) {
        if (*dying)
            raise(SIGKILL); // the rest of a torn write never comes
        if (call.kind != SysCall::Pwrite || ++*writes != point.die_at)
            return 0;
        // A write of the four-byte change count is not torn by a kill.
        if (!point.half || call.count <= 4)
            raise(SIGKILL);
        *dying = true;
        return SysCallSpy::SHORT_WRITE;
    };
}

// What a child's run came to: killed at its kill point, or finished first
// (the kill point lies past its last write).
enum class Ended { killed, finished, failed };

Ended run_child(const std::function<int()> &body, KillPoint point) {
    pid_t pid = start_child([&] {
        SysCallSpy spy;
        die_at(spy, point);
        _exit(body());
    });
    int status = 0;
    if (pid < 0 || !wait_for_child(pid, 30, &status)) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        return Ended::failed;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return Ended::killed;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ended::finished : Ended::failed;
}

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

std::string euclean_text() { return strerror(EUCLEAN); }

// The state before (pairs made one by one) and the transaction's changes:
// new keys with splits down to the second directory block, replaces and
// deletes of older pairs. With MANY_IMAGES, the changes also replace a few
// pairs over and over, which with no transaction memory makes a journal
// of many images, written in several pieces while the stores run.
struct Scenario {
    FileBytes files;
    Pairs before;
    Pairs after;
    std::vector<Change> changes;
    std::set<std::string> keys;
    int64_t memory;
};

enum class Kind { splits_and_growth, many_images, small };

Scenario make_scenario(const std::string &name, Kind kind) {
    bool many_images = kind == Kind::many_images;
    Scenario s;
    s.memory = many_images ? 0 : int64_t{64} << 20;
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_NE(db, nullptr);
    for (const Change &c : seeded_changes(31, 120, false, "a")) {
        EXPECT_GE(apply_change(db, c), 0);
        apply_change(s.before, c);
    }
    dbm_close(db);
    s.files = file_bytes(name);
    if (many_images) {
        s.changes = seeded_changes(33, 60, false, "c");
        for (int round = 0; round < 40; round++)
            for (const auto &[k, v] : s.before)
                if (k.size() % 4 == 0 && (round + static_cast<int>(k.size())) % 3 != 0)
                    s.changes.push_back({Change::replace, k, v.substr(0, 100 + static_cast<size_t>(round))});
    } else {
        s.changes = kind == Kind::small ? seeded_changes(32, 40, false, "b") : seeded_changes(32, 250, true, "b");
        change_existing(s.before, 4, s.changes);
    }
    after_changes(s.before, s.changes, &s.after, &s.keys);
    return s;
}

// The child's transaction: 0 once committed, 1 on any failure.
int run_transaction(const std::string &name, const Scenario &s, int sync_mode = DBM_SYNC_OFF) {
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    if (db == nullptr || dbm_set_transaction_memory(db, s.memory) != 0 || dbm_set_sync(db, sync_mode) != 0 ||
        dbm_begin(db) != 0)
        return 1;
    for (const Change &c : s.changes)
        if (apply_change(db, c) < 0)
            return 1;
    return dbm_commit(db) == 0 ? 0 : 1;
}

// A fresh copy of the state before under NAME.
void restore(const std::string &name, const Scenario &s) {
    for (const char *ext : {".dir", ".pag", ".lock", ".journal"})
        unlink((name + ext).c_str());
    put_files(name, s.files);
}

// After a kill: what handles find before and after a writer's open, and
// what check says. Returns "before" or "after" (the state at the end), or
// what went wrong.
std::string examine(const std::string &name, const Scenario &s, DBM *watcher) {
    bool committed = journal_committed(name);
    // The handle that was open all along.
    std::string seen = differences(watcher, s.before, s.keys);
    if (!seen.empty() && !differences(watcher, s.after, s.keys).empty()) {
        if (!committed || seen.find(euclean_text()) == std::string::npos)
            return "the open handle finds neither state: " + seen;
    } else if (committed) {
        return "the open handle reads past a pending commit";
    }
    // A fresh read-only handle.
    std::string fresh = which_state(name, s.before, s.after, s.keys);
    if (committed && fresh.find(euclean_text()) == std::string::npos)
        return "a fresh read-only handle with a commit pending: " + fresh;
    if (!committed && fresh != "before" && fresh != "after")
        return "a fresh read-only handle: " + fresh;
    // A writer's open completes what is pending.
    DBM *writer = dbm_open(name.c_str(), O_RDWR, 0);
    if (writer == nullptr)
        return std::string("the writer's open failed: ") + strerror(errno);
    dbm_close(writer);
    if (journal_committed(name))
        return "the writer's open left the commit pending";
    std::string state = which_state(name, s.before, s.after, s.keys);
    if (state != "before" && state != "after")
        return "after the writer's open: " + state;
    if (committed && state != "after")
        return "a committed transaction came out as before";
    if (!differences(watcher, state == "after" ? s.after : s.before, s.keys).empty())
        return "the open handle does not follow: " + differences(watcher, state == "after" ? s.after : s.before, s.keys);
    tool_test::Outcome check = tool_test::morvosdbm({"check", name});
    if (check.status != 0)
        return "check: " + check.out + check.err;
    return state;
}

struct Tally {
    int before = 0, after = 0, pending = 0;
};

const char *mode_name(int sync_mode) {
    return sync_mode == DBM_SYNC_OFF ? "Off" : sync_mode == DBM_SYNC_COMMIT ? "Commit" : "Always";
}

class TxnKill : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(TxnKill, AtEveryWriteOfTheCommitLeavesBeforeOrAfter) {
    auto [sync_mode, many_images] = GetParam();
    TempDir dir;
    std::string name = dir.db();
    Scenario s = make_scenario(name, many_images ? Kind::many_images : Kind::splits_and_growth);
    Tally tally;
    long points = 0;
    for (bool half : {false, true}) {
        bool after_seen = false;
        for (long n = 1; !HasFailure(); n++) {
            SCOPED_TRACE(std::string(half ? "half of " : "before ") + "write " + std::to_string(n));
            restore(name, s);
            DBM *watcher = dbm_open(name.c_str(), O_RDONLY, 0);
            ASSERT_NE(watcher, nullptr);
            Ended ended = run_child([&] { return run_transaction(name, s, sync_mode); }, {n, half});
            ASSERT_NE(ended, Ended::failed) << "the transaction failed";
            tally.pending += journal_committed(name);
            std::string state = examine(name, s, watcher);
            dbm_close(watcher);
            ASSERT_TRUE(state == "before" || state == "after") << state;
            EXPECT_FALSE(after_seen && state == "before") << "an earlier kill point came out as after";
            after_seen = after_seen || state == "after";
            (state == "after" ? tally.after : tally.before)++;
            if (ended == Ended::finished) {
                EXPECT_EQ(state, "after") << "a commit that returned 0";
                break;
            }
            points++;
        }
    }
    std::printf("kill points: %ld; came out before %d, after %d; a commit pending %d times\n", points,
                tally.before, tally.after, tally.pending);
    EXPECT_GT(tally.pending, 0) << "no kill left a commit for the next writer";
    EXPECT_GT(tally.before, 0);
    if (many_images) {
        EXPECT_GT(tally.before, 4) << "no kill while the stores wrote the journal";
    }
}

INSTANTIATE_TEST_SUITE_P(Journal, TxnKill,
                         ::testing::Combine(::testing::Values(DBM_SYNC_OFF, DBM_SYNC_COMMIT), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(mode_name(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "ManyImages" : "SplitsAndGrowth");
                         });

// DBM_SYNC_ALWAYS: a child makes a few changes (new keys with splits,
// replaces and deletes of older pairs) one by one, each a durable commit
// of its own, and dies at each of their writes in turn, before it or
// half-way. After each kill a writer's open completes what is pending;
// the database then holds the state after the first i changes, for an i
// that never goes back as the kill point moves on, and check finds the
// files clean.
TEST(TxnKill, AlwaysAtEveryWriteLeavesTheStateAfterAPrefixOfTheChanges) {
    TempDir dir;
    std::string name = dir.db();
    Scenario s = make_scenario(name, Kind::small);
    std::vector<Change> changes = seeded_changes(34, 12, false, "b");
    for (const auto &[k, v] : s.before) {
        if (changes.size() >= 18)
            break;
        changes.push_back(changes.size() % 2 == 0 ? Change{Change::replace, k, v + "-new"}
                                                  : Change{Change::remove, k, ""});
    }
    std::vector<Pairs> states(1, s.before);
    for (const Change &c : changes) {
        states.push_back(states.back());
        apply_change(states.back(), c);
    }
    std::set<std::string> keys = keys_of(changes, s.before);
    auto make_changes = [&] {
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        if (db == nullptr || dbm_set_sync(db, DBM_SYNC_ALWAYS) != 0)
            return 1;
        for (const Change &c : changes)
            if (apply_change(db, c) < 0)
                return 1;
        return 0;
    };
    long points = 0;
    size_t most = 0; // the longest prefix seen
    for (bool half : {false, true}) {
        size_t last = 0;
        for (long n = 1; !HasFailure(); n++) {
            SCOPED_TRACE(std::string(half ? "half of " : "before ") + "write " + std::to_string(n));
            restore(name, s);
            Ended ended = run_child(make_changes, {n, half});
            ASSERT_NE(ended, Ended::failed) << "a change failed";
            DBM *writer = dbm_open(name.c_str(), O_RDWR, 0);
            ASSERT_NE(writer, nullptr) << strerror(errno);
            dbm_close(writer);
            ASSERT_FALSE(journal_committed(name)) << "the writer's open left the commit pending";
            DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
            ASSERT_NE(db, nullptr);
            size_t i = last;
            while (i < states.size() && !differences(db, states[i], keys).empty())
                i++;
            dbm_close(db);
            ASSERT_LT(i, states.size()) << "no prefix of the changes, none after change " << last
                                        << " either";
            last = i;
            most = std::max(most, i);
            tool_test::Outcome check = tool_test::morvosdbm({"check", name});
            ASSERT_EQ(check.status, 0) << check.out << check.err;
            if (ended == Ended::finished) {
                EXPECT_EQ(i, changes.size()) << "every change returned 0";
                break;
            }
            points++;
        }
    }
    std::printf("kill points: %ld over %zu changes\n", points, changes.size());
    EXPECT_EQ(most, changes.size());
}

TEST(TxnKill, AtEveryWriteOfTheCompletionTheNextOpenStillCompletes) {
    TempDir dir;
    std::string name = dir.db();
    Scenario s = make_scenario(name, Kind::small);
    // The first kill point that leaves a committed journal (the first write
    // into the files themselves) gives the state to complete.
    bool pending = false;
    for (long n = 1; !pending && n < 100; n++) {
        restore(name, s);
        ASSERT_EQ(run_child([&] { return run_transaction(name, s); }, {n, false}), Ended::killed);
        pending = journal_committed(name);
    }
    ASSERT_TRUE(pending);
    const char *extensions[] = {".dir", ".pag", ".lock", ".journal"};
    std::vector<std::string> left;
    for (const char *ext : extensions)
        left.push_back(read_file(name + ext));
    long points = 0;
    for (bool half : {false, true}) {
        for (long m = 1; !HasFailure(); m++) {
            SCOPED_TRACE(std::string(half ? "half of " : "before ") + "write " + std::to_string(m) +
                         " of the completion");
            for (size_t i = 0; i < left.size(); i++)
                write_file(name + extensions[i], left[i]);
            std::string reader = which_state(name, s.before, s.after, s.keys);
            EXPECT_NE(reader.find(euclean_text()), std::string::npos) << "a read-only handle: " << reader;
            Ended ended = run_child(
                [&] {
                    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
                    if (db == nullptr)
                        return 1;
                    dbm_close(db);
                    return 0;
                },
                {m, half});
            ASSERT_NE(ended, Ended::failed) << "the completing open failed";
            if (ended == Ended::finished) {
                EXPECT_FALSE(journal_committed(name)) << "the completing open left the journal";
            }
            DBM *writer = dbm_open(name.c_str(), O_RDWR, 0);
            ASSERT_NE(writer, nullptr) << strerror(errno);
            dbm_close(writer);
            EXPECT_EQ(which_state(name, s.before, s.after, s.keys), "after");
            tool_test::Outcome check = tool_test::morvosdbm({"check", name});
            EXPECT_EQ(check.status, 0) << check.out << check.err;
            if (ended == Ended::finished)
                break;
            points++;
        }
    }
    std::printf("kill points of the completion: %ld\n", points);
    EXPECT_GT(points, 10);
}

} // namespace
