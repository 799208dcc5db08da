// Fault injection at the engine's system-call seam. A fixed workload of
// stores, replaces, deletes, fetches and scans (with page splits and a
// directory of several blocks) runs once to count its system calls, then once
// for every position k with the k-th call failing (one-shot), or every call
// from k on failing (persistent: a full disk or a dead device). After each
// failure:
//   - the operation that met the fault reported it;
//   - a fresh handle finds every acknowledged pair with its value, and the
//     failed operation's pair either wholly stored or not at all (a failed
//     replace leaves the old value, a failed delete the pair);
//   - a key scan returns each pair once from the page its lookup reaches;
//     further copies are only stale ones on pages lookups no longer reach,
//     left by a split that failed after its directory bit;
//   - the handle that saw the failure goes on working correctly.
// A persistent short write leaves a torn page (half new, half old) that no
// write-through engine can repair; there the check is that every pair on
// the other pages survives. A short read (half the bytes asked for) is no
// failure at all: the operation reads on and succeeds, once or from then
// on.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hash.h"
#include "sdbm.h"
#include "test_support.h"

using testing_support::as_datum;
using testing_support::as_string;
using testing_support::file_size;
using testing_support::SysCall;
using testing_support::SysCallSpy;
using testing_support::TempDir;

namespace {

enum class OpKind { Insert, Replace, Delete, Fetch, Scan };

struct Op {
    OpKind kind;
    std::string key;
    std::string value;
};

using Model = std::map<std::string, std::string>;

std::string random_bytes(std::mt19937 &rng, size_t n) {
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Keys whose hashes share exactly L low bits with one target hash, three
// for each L from 8 to 18. Stored in order of L they drive one path of the
// trie down level by level, past depth 15, whose nodes lie at bit 32767 and
// beyond: the directory then needs a second block.
const std::vector<std::string> &deep_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        uint32_t target = key_hash("deep", 4);
        for (int level = 8; level <= 18; level++) {
            uint32_t mask = (uint32_t{1} << level) - 1;
            int found = 0;
            for (uint64_t c = 0; found < 3; c++) {
                std::string k = "deep-" + std::to_string(level) + "-" + std::to_string(c);
                uint32_t diff = key_hash(k.data(), k.size()) ^ target;
                if ((diff & mask) == 0 && ((diff >> level) & 1) != 0) {
                    out.push_back(k);
                    found++;
                }
            }
        }
        return out;
    }();
    return keys;
}

constexpr unsigned WORKLOAD_SEED = 20261221;

// 2400 operations, over 2100 of them stores, replaces and deletes. Values
// of 150 to 350 bytes put three to six pairs on a page, so that a split
// comes every few stores.
const std::vector<Op> &workload() {
    static const std::vector<Op> ops = [] {
        std::mt19937 rng(WORKLOAD_SEED);
        std::vector<Op> out;
        std::vector<std::string> live;
        size_t next_deep = 0;
        int next_key = 0;
        const int steps = 2400;
        for (int s = 0; s < steps; s++) {
            if (s == steps / 2 || s == steps - 1) {
                out.push_back({OpKind::Scan, "", ""});
                continue;
            }
            std::string value = random_bytes(rng, 150 + rng() % 201);
            if (s >= 100 && s % 6 == 0 && next_deep < deep_keys().size()) {
                const std::string &k = deep_keys()[next_deep++];
                out.push_back({next_deep % 2 ? OpKind::Insert : OpKind::Replace, k, value});
                live.push_back(k);
                continue;
            }
            unsigned r = rng() % 100;
            if (live.size() < 50 || r < 45) {
                std::string k = "key-" + std::to_string(next_key++);
                out.push_back({r % 2 ? OpKind::Insert : OpKind::Replace, k, value});
                live.push_back(k);
            } else if (r < 70) {
                out.push_back({OpKind::Replace, live[rng() % live.size()], value});
            } else if (r < 88) {
                size_t i = rng() % live.size();
                out.push_back({OpKind::Delete, live[i], ""});
                live[i] = live.back();
                live.pop_back();
            } else {
                out.push_back({OpKind::Fetch, live[rng() % live.size()], ""});
            }
        }
        return out;
    }();
    return ops;
}

struct Result {
    int code = 0;              // store/delete result; fetch: 0 found, -1 null
    int error = 0;             // errno after the call
    std::string value;         // fetch
    std::vector<std::string> keys; // scan
};

Result run_op(DBM *db, const Op &op) {
    Result r;
    errno = 0;
    switch (op.kind) {
    case OpKind::Insert:
    case OpKind::Replace:
        r.code = dbm_store(db, as_datum(op.key), as_datum(op.value),
                           op.kind == OpKind::Insert ? DBM_INSERT : DBM_REPLACE);
        break;
    case OpKind::Delete:
        r.code = dbm_delete(db, as_datum(op.key));
        break;
    case OpKind::Fetch: {
        datum v = dbm_fetch(db, as_datum(op.key));
        r.code = v.dptr == nullptr ? -1 : 0;
        r.value = as_string(v);
        break;
    }
    case OpKind::Scan:
        for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
            r.keys.push_back(as_string(k));
        break;
    }
    r.error = errno;
    return r;
}

// Checks the answer of an operation that met no fault and applies it to
// MODEL. STALE_OK allows a scan to return keys more than once.
void expect_success(const Op &op, const Result &r, Model &model, bool stale_ok, const std::string &where) {
    bool present = model.count(op.key) != 0;
    switch (op.kind) {
    case OpKind::Insert:
        EXPECT_EQ(r.code, present ? 1 : 0) << where;
        if (!present)
            model[op.key] = op.value;
        break;
    case OpKind::Replace:
        EXPECT_EQ(r.code, 0) << where;
        model[op.key] = op.value;
        break;
    case OpKind::Delete:
        EXPECT_EQ(r.code, present ? 0 : -1) << where;
        model.erase(op.key);
        break;
    case OpKind::Fetch:
        EXPECT_EQ(r.code, present ? 0 : -1) << where;
        if (present) {
            EXPECT_EQ(r.value, model[op.key]) << where << " key " << op.key;
        }
        break;
    case OpKind::Scan: {
        std::map<std::string, int> seen;
        for (const std::string &k : r.keys)
            seen[k]++;
        for (const auto &[k, v] : model)
            EXPECT_GE(seen[k], 1) << where << " scan misses " << k;
        if (!stale_ok) {
            EXPECT_EQ(r.keys.size(), model.size()) << where;
        }
        break;
    }
    }
}

// The page a lookup of KEY reaches on handle DB.
int64_t lookup_page(DBM *db, const std::string &key) {
    dbm_fetch(db, as_datum(key));
    return key_hash(key.data(), key.size()) & static_cast<uint32_t>(db->hash_mask);
}

struct Verdict {
    int stale = 0;               // stale copies a scan returned
    std::set<std::string> torn;  // model keys on the torn page
};

// Reads the files with fresh handles and compares them with MODEL. Keys
// whose lookup reaches TORN_PAGE (-1: none) are only collected.
Verdict verify_files(const std::string &name, const Model &model, const std::set<std::string> &ever,
                     int64_t torn_page, bool scan, const std::string &where) {
    Verdict verdict;
    DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
    EXPECT_NE(db, nullptr) << where;
    if (db == nullptr)
        return verdict;
    for (const auto &[k, v] : model) {
        datum got = dbm_fetch(db, as_datum(k));
        int64_t page = key_hash(k.data(), k.size()) & static_cast<uint32_t>(db->hash_mask);
        if (page == torn_page) {
            verdict.torn.insert(k);
            continue;
        }
        EXPECT_NE(got.dptr, nullptr) << where << " lost " << k;
        if (got.dptr != nullptr) {
            EXPECT_EQ(as_string(got), v) << where << " wrong value of " << k;
        }
    }
    if (scan) {
        std::vector<std::pair<std::string, int64_t>> copies;
        for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
            copies.emplace_back(as_string(k), db->scan_page);
        std::map<std::string, int> live;
        for (const auto &[k, page] : copies) {
            if (page == torn_page)
                continue;
            if (page == lookup_page(db, k)) {
                EXPECT_TRUE(model.count(k) != 0) << where << " scan finds removed key " << k;
                live[k]++;
            } else {
                EXPECT_TRUE(ever.count(k) != 0) << where << " scan finds unknown key " << k;
                verdict.stale++;
            }
        }
        for (const auto &[k, v] : model)
            if (verdict.torn.count(k) == 0) {
                EXPECT_EQ(live[k], 1) << where << " scan count of " << k;
            }
    }
    dbm_close(db);
    return verdict;
}

enum class Mode { OneShot, Persistent };

struct Position {
    long k;
    SysCall::Kind kind;
    int error; // errno to inject, or SysCallSpy::SHORT_WRITE or SHORT_READ
    bool lock_file = false;
};

struct Tally {
    long positions = 0;
    long by_kind[10] = {};
    long on_lock_file = 0;
    long short_writes = 0;
    long short_reads = 0;
    long torn = 0;
    long stale = 0;
};

const char *kind_name(SysCall::Kind kind) {
    static const char *names[] = {"open",  "close",  "fstat",   "pread", "pwrite",
                                  "lseek", "mmap",   "munmap",  "madvise", "lock"};
    return names[kind];
}

// The calls of a clean run of the workload, which is itself checked.
const std::vector<SysCall> &clean_calls() {
    static const std::vector<SysCall> calls = [] {
        TempDir dir;
        std::string name = dir.db();
        Model model;
        std::vector<SysCall> out;
        {
            SysCallSpy spy;
            spy.with_lock_file = true;
            DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
            EXPECT_NE(db, nullptr);
            for (size_t i = 0; i < workload().size(); i++)
                expect_success(workload()[i], run_op(db, workload()[i]), model, false,
                               "clean run op " + std::to_string(i));
            dbm_close(db);
            out = spy.calls;
        }
        EXPECT_GT(file_size(name + ".dir"), int64_t{DIR_BLOCK_SIZE}) << "directory of one block";
        size_t changes = 0;
        for (const Op &op : workload())
            changes += op.kind != OpKind::Fetch && op.kind != OpKind::Scan;
        std::printf("workload: %zu operations, %zu of them changes, %zu system calls; files %lld + %lld bytes\n",
                    workload().size(), changes, out.size(), static_cast<long long>(file_size(name + ".dir")),
                    static_cast<long long>(file_size(name + ".pag")));
        std::set<std::string> ever;
        for (const Op &op : workload())
            ever.insert(op.key);
        Verdict v = verify_files(name, model, ever, -1, true, "clean run");
        EXPECT_EQ(v.stale, 0);
        return out;
    }();
    return calls;
}

// Calls on the lock file coordinate handles: a change they fail fails as
// a whole before it writes anything, and one failing after the change's
// last write costs nothing at all (the change stands).
bool is_coordination_call(const SysCall &call) {
    return call.lock_file || call.kind == SysCall::Lock;
}

// Every write position gets one of the three write faults in turn, every
// read position one of the two read faults; with MORVO_FAULT_EVERY_KIND
// set in the environment each gets all of its kind.
std::vector<Position> positions(int shard, int shards) {
    const int write_faults[] = {EIO, ENOSPC, SysCallSpy::SHORT_WRITE};
    const int read_faults[] = {EIO, SysCallSpy::SHORT_READ};
    bool every = std::getenv("MORVO_FAULT_EVERY_KIND") != nullptr;
    std::vector<Position> out;
    long writes = 0, reads = 0;
    const std::vector<SysCall> &calls = clean_calls();
    long coordination = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        long k = static_cast<long>(i) + 1;
        SysCall::Kind kind = calls[i].kind;
        bool mine = k % shards == shard;
        // Every change makes four calls on the lock file, all alike: one in
        // eight of them is enough, and keeps the run as short as before.
        if (is_coordination_call(calls[i]) && coordination++ % 8 != 0 && !every)
            continue;
        if (kind == SysCall::Pwrite) {
            long w = writes++;
            if (!mine)
                continue;
            // A one-byte write (a directory bit) cannot be cut short.
            auto fault = [&](int e) {
                return e == SysCallSpy::SHORT_WRITE && calls[i].count < 2 ? ENOSPC : e;
            };
            if (every)
                for (int e : write_faults)
                    out.push_back({k, kind, fault(e), is_coordination_call(calls[i])});
            else
                out.push_back({k, kind, fault(write_faults[w % 3]), is_coordination_call(calls[i])});
        } else if (kind == SysCall::Pread) {
            long r = reads++;
            if (!mine)
                continue;
            if (every)
                for (int e : read_faults)
                    out.push_back({k, kind, e, is_coordination_call(calls[i])});
            else
                out.push_back({k, kind, read_faults[r % 2], is_coordination_call(calls[i])});
        } else if (mine) {
            out.push_back({k, kind, EIO, is_coordination_call(calls[i])});
        }
    }
    return out;
}

// A mapping that cannot be made or removed costs speed only: the engine
// reads that file with pread instead.
bool is_mapping_call(SysCall::Kind kind) {
    return kind == SysCall::Mmap || kind == SysCall::Munmap || kind == SysCall::Madvise;
}

// The errno a call fails with under a persistent fault that began with
// FIRST: a disk that cut a write short is full from then on; a file that
// cut a read short cuts every read short and fails nothing.
int later_error(const SysCall &call, int first) {
    if (first == SysCallSpy::SHORT_READ)
        return call.kind == SysCall::Pread ? SysCallSpy::SHORT_READ : 0;
    if (call.kind == SysCall::Pwrite && first == SysCallSpy::SHORT_WRITE)
        return ENOSPC;
    return first == SysCallSpy::SHORT_WRITE ? EIO : first;
}

constexpr size_t CONTINUE_OPS = 25; // operations run on the failed handle afterwards
constexpr size_t FAULTY_OPS = 2;    // further operations under a persistent fault

void run_position(Mode mode, const Position &pos, Tally &tally) {
    std::string where = std::string(mode == Mode::OneShot ? "one-shot " : "persistent ") +
                        kind_name(pos.kind) + " fault at call " + std::to_string(pos.k) + " (" +
                        (pos.error == SysCallSpy::SHORT_WRITE  ? "short write"
                         : pos.error == SysCallSpy::SHORT_READ ? "short read"
                                                               : std::to_string(pos.error)) +
                        ")";
    SCOPED_TRACE(where);
    TempDir dir;
    std::string name = dir.db();
    Model model;
    std::set<std::string> ever;
    const std::vector<Op> &ops = workload();

    std::optional<SysCallSpy> spy;
    spy.emplace();
    spy->with_lock_file = true;
    spy->fail_if = [&](long n, const SysCall &call) {
        if (n == pos.k)
            return pos.error;
        if (mode == Mode::Persistent && n > pos.k)
            return later_error(call, pos.error);
        return 0;
    };
    auto fired = [&] { return static_cast<long>(spy->calls.size()) >= pos.k; };
    int expected_errno = pos.error == SysCallSpy::SHORT_WRITE ? ENOSPC : pos.error;

    tally.positions++;
    tally.by_kind[pos.kind]++;
    tally.on_lock_file += pos.lock_file;
    tally.short_writes += pos.error == SysCallSpy::SHORT_WRITE;
    tally.short_reads += pos.error == SysCallSpy::SHORT_READ;

    errno = 0;
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    if (fired() && (is_mapping_call(pos.kind) || pos.lock_file) && mode == Mode::Persistent) {
        // The handle goes on without what failed, or fails at the calls
        // on the database's own files that come after it.
        if (db == nullptr) {
            EXPECT_EQ(errno, later_error(spy->calls.back(), pos.error));
            return;
        }
    } else if (fired() && pos.lock_file && db == nullptr) {
        // A passing failure on the lock file fails the open with its
        // errno, rather than leave the handle unprotected for good.
        EXPECT_EQ(errno, expected_errno);
        return;
    } else if (fired() && (is_mapping_call(pos.kind) || pos.lock_file)) {
        ASSERT_NE(db, nullptr) << "the handle goes on without what failed";
    } else if (fired()) {
        EXPECT_EQ(db, nullptr);
        if (db == nullptr && pos.kind != SysCall::Close) {
            EXPECT_EQ(errno, pos.error);
        }
        if (db != nullptr)
            dbm_close(db);
        return;
    }
    ASSERT_NE(db, nullptr);

    size_t i = 0;
    Result r;
    for (; i < ops.size(); i++) {
        r = run_op(db, ops[i]);
        ever.insert(ops[i].key);
        if (fired())
            break;
        expect_success(ops[i], r, model, true, "op " + std::to_string(i));
    }
    if (i == ops.size()) {
        // The fault is in dbm_close, which has nothing to report.
        dbm_close(db);
        spy.reset();
        EXPECT_TRUE(pos.kind == SysCall::Close || pos.kind == SysCall::Munmap || pos.lock_file);
        verify_files(name, model, ever, -1, false, "after close");
        return;
    }

    // Operation i met the fault: it must say so. A failed search for data
    // in a sparse page file is only a lost shortcut: the scan goes on page
    // by page, and is complete unless later reads fail too.
    const Op &failed = ops[i];
    std::string here = "failed op " + std::to_string(i);
    std::optional<Op> uncertain; // the failed operation's effect is open
    if (pos.lock_file || pos.kind == SysCall::Lock) {
        // Failed as a whole, or succeeded: a change that failed wrote
        // nothing, but is checked as any failed change is.
        bool is_change = failed.kind != OpKind::Fetch && failed.kind != OpKind::Scan;
        if (is_change && r.code == -1) {
            EXPECT_EQ(r.error, expected_errno) << here;
            uncertain = failed;
        } else if (failed.kind == OpKind::Fetch && r.code == -1) {
            EXPECT_EQ(r.error, expected_errno) << here;
        } else if (failed.kind == OpKind::Scan) {
            for (const std::string &k : r.keys)
                EXPECT_TRUE(ever.count(k) != 0) << here << " scan returns unknown key";
        } else {
            expect_success(failed, r, model, true, here);
        }
    } else if (is_mapping_call(pos.kind)) {
        // Only later calls failing (a persistent fault) can make it fail.
        bool failed_change = failed.kind != OpKind::Fetch && failed.kind != OpKind::Scan && r.code == -1;
        if (mode == Mode::OneShot || (!failed_change && failed.kind != OpKind::Fetch &&
                                      failed.kind != OpKind::Scan)) {
            expect_success(failed, r, model, true, here);
        } else if (failed_change) {
            EXPECT_EQ(r.error, expected_errno) << here;
            uncertain = failed;
        } else if (failed.kind == OpKind::Fetch && r.code == 0) {
            EXPECT_TRUE(model.count(failed.key) && model[failed.key] == r.value) << here;
        }
    } else if (pos.kind == SysCall::Lseek) {
        ASSERT_EQ(failed.kind, OpKind::Scan);
        if (mode == Mode::OneShot)
            expect_success(failed, r, model, true, here);
    } else if ((pos.error == SysCallSpy::SHORT_WRITE && mode == Mode::OneShot) ||
               pos.error == SysCallSpy::SHORT_READ) {
        // The rest of the block goes out, or comes in, with the next call.
        expect_success(failed, r, model, true, here);
    } else if (failed.kind == OpKind::Scan) {
        for (const std::string &k : r.keys)
            EXPECT_TRUE(ever.count(k) != 0) << here << " scan returns unknown key";
    } else if (failed.kind == OpKind::Fetch) {
        EXPECT_EQ(r.code, -1) << here;
        EXPECT_EQ(r.error, expected_errno) << here;
    } else {
        EXPECT_EQ(r.code, -1) << here;
        EXPECT_EQ(r.error, expected_errno) << here;
        uncertain = failed;
    }

    // Under a persistent fault nothing more reaches the files: later
    // operations fail, or answer from the cache correctly.
    int64_t torn_page = -1;
    if (mode == Mode::Persistent && pos.error != SysCallSpy::SHORT_READ) {
        for (size_t j = i + 1; j < ops.size() && j <= i + FAULTY_OPS; j++) {
            const Op &op = ops[j];
            if (uncertain && op.key == uncertain->key)
                continue;
            Result q = run_op(db, op);
            ever.insert(op.key);
            std::string there = "op " + std::to_string(j) + " under the fault";
            bool present = model.count(op.key) != 0;
            if (op.kind == OpKind::Fetch) {
                if (q.code == 0) {
                    EXPECT_TRUE(present && q.value == model[op.key]) << there;
                }
            } else if (op.kind == OpKind::Insert && q.code == 1) {
                EXPECT_TRUE(present) << there;
            } else if (op.kind != OpKind::Scan) {
                EXPECT_EQ(q.code, -1) << there;
            }
        }
        const SysCall &call = spy->calls[static_cast<size_t>(pos.k - 1)];
        if (pos.error == SysCallSpy::SHORT_WRITE && call.fd == db->pag_fd)
            torn_page = call.offset / PAGE_SIZE;
    }
    spy.reset();

    // The failed operation took effect wholly or not at all.
    if (uncertain) {
        DBM *fresh = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(fresh, nullptr);
        const std::string &k = uncertain->key;
        datum got = dbm_fetch(fresh, as_datum(k));
        int64_t page = key_hash(k.data(), k.size()) & static_cast<uint32_t>(fresh->hash_mask);
        std::optional<std::string> now;
        if (got.dptr != nullptr)
            now = as_string(got);
        dbm_close(fresh);
        std::optional<std::string> before;
        if (model.count(k))
            before = model[k];
        std::optional<std::string> after;
        if (uncertain->kind == OpKind::Replace || (uncertain->kind == OpKind::Insert && !before))
            after = uncertain->value;
        else if (uncertain->kind == OpKind::Insert)
            after = before;
        if (page != torn_page) {
            EXPECT_TRUE(now == before || now == after) << here << " half-done on key " << k;
        }
        if (now)
            model[k] = *now;
        else
            model.erase(k);
    }

    Verdict v = verify_files(name, model, ever, torn_page, true, "after the fault");
    tally.stale += v.stale;
    if (torn_page >= 0) {
        tally.torn++;
        dbm_close(db);
        return; // the torn page's pairs are beyond repair; the rest is intact
    }

    // The handle that saw the failure goes on working.
    for (size_t j = i + 1; j < ops.size() && j <= i + CONTINUE_OPS; j++)
        expect_success(ops[j], run_op(db, ops[j]), model, true, "op " + std::to_string(j) + " after");
    dbm_close(db);
    verify_files(name, model, ever, -1, false, "after going on");
}

int shard_count() { return 15; }

class FaultAtEveryCall : public ::testing::TestWithParam<std::tuple<Mode, int>> {};

TEST_P(FaultAtEveryCall, LosesNoAcknowledgedPair) {
    auto [mode, shard] = GetParam();
    ASSERT_FALSE(clean_calls().empty());
    Tally tally;
    for (const Position &pos : positions(shard, shard_count())) {
        run_position(mode, pos, tally);
        if (HasFailure())
            break; // the first failing position says enough
    }
    std::printf("fault positions tried: %ld of %zu calls (open %ld, close %ld, fstat %ld, "
                "pread %ld of which short %ld, pwrite %ld of which short %ld, lseek %ld, mapping %ld, lock %ld; "
                "on the lock file %ld); torn pages %ld; stale copies seen %ld\n",
                tally.positions, clean_calls().size(), tally.by_kind[0], tally.by_kind[1], tally.by_kind[2],
                tally.by_kind[3], tally.short_reads, tally.by_kind[4], tally.short_writes, tally.by_kind[5],
                tally.by_kind[6] + tally.by_kind[7] + tally.by_kind[8], tally.by_kind[9], tally.on_lock_file,
                tally.torn, tally.stale);
}

INSTANTIATE_TEST_SUITE_P(Shards, FaultAtEveryCall,
                         ::testing::Combine(::testing::Values(Mode::OneShot, Mode::Persistent),
                                            ::testing::Range(0, 15)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) == Mode::OneShot ? "OneShot"
                                                                                         : "Persistent") +
                                    std::to_string(std::get<1>(info.param));
                         });

} // namespace
