// Faults at the system-call seam during a transaction: its begin, its
// stores (which write the journal once pages spill past the transaction
// memory) and its commit. A clean run counts the calls; then each position
// in turn fails, once or from then on, with EIO, ENOSPC or a short write
// (every call that is a write gets all three), the removal of the journal
// and the reservation of space included. A store that fails ends the
// transaction with dbm_abort. The transactions run in each sync mode; in
// DBM_SYNC_COMMIT and DBM_SYNC_ALWAYS every fdatasync and fsync of the
// commit is a position too. After each, with the fault gone:
//   - a commit that returned 0 shows "after" exactly, possibly once the
//     next writer's open has completed its journal (a read-only handle
//     before that finds "after" or fails with EUCLEAN, never "before");
//   - a commit that returned -1, a failed begin or store, show "before"
//     exactly, also to the next writer;
//   - a failed sync fails the commit when it came before anything was
//     written in place (the journal was not on the disk yet), and leaves
//     it committed, its journal to complete it, when it came after;
//   - the handle that met the fault runs the transaction again and
//     commits it.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "journal.h"
#include "sdbm.h"
#include "test_support.h"
#include "txn_workload.h"

using namespace testing_support;

namespace {

struct Scenario {
    FileBytes files;
    Pairs before;
    Pairs after;
    std::vector<Change> changes;
    std::set<std::string> keys;
};

// 100 pairs before; the transaction: 80 new keys (splits), replaces and
// deletes of older pairs, directory growth within its first block.
const Scenario &scenario() {
    static const Scenario s = [] {
        Scenario out;
        TempDir dir;
        DBM *db = dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644);
        EXPECT_NE(db, nullptr);
        for (const Change &c : seeded_changes(41, 100, false, "a")) {
            EXPECT_GE(apply_change(db, c), 0);
            apply_change(out.before, c);
        }
        dbm_close(db);
        out.files = file_bytes(dir.db());
        out.changes = seeded_changes(42, 80, false, "b");
        change_existing(out.before, 4, out.changes);
        after_changes(out.before, out.changes, &out.after, &out.keys);
        return out;
    }();
    return s;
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

enum class Mode { OneShot, Persistent };

struct Outcome {
    bool begun = false;
    bool stores_done = false;
    int commit = -1;
    int error = 0;
};

// Begin, stores, commit on DB; a failed store aborts.
Outcome run_transaction(DBM *db, const Scenario &s) {
    Outcome o;
    errno = 0;
    if (dbm_begin(db) != 0) {
        o.error = errno;
        return o;
    }
    o.begun = true;
    for (const Change &c : s.changes) {
        if (apply_change(db, c) < 0) {
            o.error = errno;
            EXPECT_EQ(dbm_abort(db), 0);
            return o;
        }
    }
    o.stores_done = true;
    o.commit = dbm_commit(db);
    o.error = errno;
    return o;
}

std::string restore(const std::string &name, const Scenario &s) {
    for (const char *ext : {".dir", ".pag", ".lock", ".journal"})
        unlink((name + ext).c_str());
    put_files(name, s.files);
    return name;
}

struct Position {
    long k;
    int error;
};

class TxnFault : public ::testing::TestWithParam<std::tuple<Mode, int64_t, int>> {};

TEST_P(TxnFault, LeavesBeforeOrAfterExactlyAsTheCommitSaid) {
    auto [mode, memory, sync_mode] = GetParam();
    const Scenario &s = scenario();
    TempDir dir;
    std::string name = dir.db();

    // The clean run, with its calls counted.
    std::vector<SysCall> calls;
    std::vector<bool> written_in_place; // by the clean run before each call
    {
        restore(name, s);
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dbm_set_transaction_memory(db, memory), 0);
        ASSERT_EQ(dbm_set_sync(db, sync_mode), 0);
        SysCallSpy spy;
        spy.with_lock_file = true;
        spy.with_unlink_and_reserve = true;
        Outcome clean = run_transaction(db, s);
        calls = spy.calls;
        bool written = false;
        for (const SysCall &call : calls) {
            written_in_place.push_back(written);
            written = written || (call.kind == SysCall::Pwrite && (call.fd == db->pag_fd || call.fd == db->dir_fd));
        }
        ASSERT_EQ(clean.commit, 0);
        dbm_close(db);
        ASSERT_EQ(which_state(name, s.before, s.after, s.keys), "after");
    }
    std::vector<Position> positions;
    for (size_t i = 0; i < calls.size(); i++) {
        long k = static_cast<long>(i) + 1;
        if (calls[i].kind == SysCall::Pwrite) {
            for (int e : {EIO, ENOSPC, int{SysCallSpy::SHORT_WRITE}})
                positions.push_back({k, e == SysCallSpy::SHORT_WRITE && calls[i].count < 2 ? ENOSPC : e});
        } else if (calls[i].kind == SysCall::Reserve) {
            positions.push_back({k, ENOSPC});
        } else {
            positions.push_back({k, EIO});
        }
    }

    int committed = 0, rolled_back = 0, completed_later = 0, store_failed = 0, begin_failed = 0, syncs = 0;
    for (const Position &pos : positions) {
        SCOPED_TRACE((mode == Mode::OneShot ? "one-shot fault at call " : "persistent fault from call ") +
                     std::to_string(pos.k) + " of " + std::to_string(calls.size()) + " (errno " +
                     std::to_string(pos.error) + ")");
        restore(name, s);
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dbm_set_transaction_memory(db, memory), 0);
        ASSERT_EQ(dbm_set_sync(db, sync_mode), 0);
        Outcome o;
        {
            SysCallSpy spy;
            spy.with_lock_file = true;
            spy.with_unlink_and_reserve = true;
            spy.fail_if = [&](long n, const SysCall &call) {
                if (n == pos.k)
                    return pos.error;
                if (mode == Mode::Persistent && n > pos.k)
                    return call.kind == SysCall::Pwrite && pos.error != EIO ? ENOSPC : pos.error;
                return 0;
            };
            o = run_transaction(db, s);
        }
        const SysCall &faulted = calls[static_cast<size_t>(pos.k - 1)];
        if (faulted.kind == SysCall::Fdatasync || faulted.kind == SysCall::Fsync) {
            syncs++;
            bool after_the_journal = written_in_place[static_cast<size_t>(pos.k - 1)];
            EXPECT_EQ(o.commit, after_the_journal ? 0 : -1)
                << "a failed sync " << (after_the_journal ? "after" : "before") << " the writes in place";
        }
        if (o.commit == 0) {
            committed++;
            // A reader finds the commit whole, or waits for a writer to
            // complete it; never the state before.
            std::string reader = which_state(name, s.before, s.after, s.keys);
            bool pending = reader.find(strerror(EUCLEAN)) != std::string::npos;
            EXPECT_TRUE(reader == "after" || pending) << "a commit that returned 0: " << reader;
            completed_later += pending;
        } else {
            if (!o.begun)
                begin_failed++;
            else if (!o.stores_done)
                store_failed++;
            else
                rolled_back++;
            EXPECT_NE(o.error, 0) << "a failure without errno";
            EXPECT_EQ(dbm_in_transaction(db), 0) << "the failed transaction is still open";
            EXPECT_EQ(which_state(name, s.before, s.after, s.keys), "before") << "a failed transaction";
        }
        // The next writer settles what is pending; the state stays.
        DBM *writer = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(writer, nullptr) << strerror(errno);
        dbm_close(writer);
        EXPECT_EQ(which_state(name, s.before, s.after, s.keys), o.commit == 0 ? "after" : "before");
        // The handle that met the fault goes on: the transaction again.
        if (o.commit != 0) {
            Outcome again = run_transaction(db, s);
            EXPECT_EQ(again.commit, 0) << "the handle cannot commit after the fault: " << strerror(again.error);
            EXPECT_EQ(which_state(name, s.before, s.after, s.keys), "after");
        }
        dbm_close(db);
        EXPECT_FALSE(journal_committed(name)) << "a whole journal stays after the next writer's open";
        if (HasFailure())
            break; // the first failing position says enough
    }
    std::printf("fault positions: %zu over %zu calls (%d syncs); committed %d (completed by the next writer %d), "
                "rolled back at the commit %d, failed store %d, failed begin %d\n",
                positions.size(), calls.size(), syncs, committed, completed_later, rolled_back, store_failed,
                begin_failed);
    EXPECT_GT(rolled_back, 0);
    EXPECT_GT(committed, 0);
    if (sync_mode != DBM_SYNC_OFF) {
        EXPECT_GE(syncs, 4) << "the files, the journal and the folder before, N.pag after";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, TxnFault,
                         ::testing::Combine(::testing::Values(Mode::OneShot, Mode::Persistent),
                                            ::testing::Values(int64_t{64} << 20, int64_t{0}),
                                            ::testing::Values(DBM_SYNC_OFF, DBM_SYNC_COMMIT, DBM_SYNC_ALWAYS)),
                         [](const auto &info) {
                             int sync_mode = std::get<2>(info.param);
                             return std::string(std::get<0>(info.param) == Mode::OneShot ? "OneShot" : "Persistent") +
                                    (std::get<1>(info.param) == 0 ? "Spilled" : "InMemory") +
                                    (sync_mode == DBM_SYNC_OFF      ? ""
                                     : sync_mode == DBM_SYNC_COMMIT ? "SyncCommit"
                                                                    : "SyncAlways");
                         });

} // namespace
