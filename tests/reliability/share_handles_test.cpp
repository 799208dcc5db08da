// Sharing within one process, and handles that cannot share: two handles
// of one database taking turns at stores, deletes and lookups must each
// see the other's changes; a handle whose lock file cannot be opened or
// whose locks are refused goes on without them, unprotected but working.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "sdbm.h"
#include "test_support.h"

using testing_support::as_datum;
using testing_support::as_string;
using testing_support::SysCall;
using testing_support::SysCallSpy;
using testing_support::TempDir;

namespace {

std::string value_for(std::mt19937 &rng) {
    std::string v(150 + rng() % 201, '\0');
    for (char &c : v)
        c = static_cast<char>(rng());
    return v;
}

// Every pair of MODEL through DB, and a scan of DB returning exactly them.
void expect_holds(DBM *db, const std::map<std::string, std::string> &model, const std::string &who) {
    for (const auto &[k, v] : model) {
        datum got = dbm_fetch(db, as_datum(k));
        ASSERT_NE(got.dptr, nullptr) << who << " misses " << k;
        ASSERT_EQ(as_string(got), v) << who << " reads an old value of " << k;
    }
    std::map<std::string, int> seen;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
        seen[as_string(k)]++;
    EXPECT_EQ(seen.size(), model.size()) << who;
    for (const auto &[k, n] : seen)
        EXPECT_TRUE(n == 1 && model.count(k)) << who << " scans " << k << " " << n << " times";
}

// Stores, deletes and lookups through both handles in turn, each checked
// against the model, then every pair through each handle.
void take_turns(DBM *handles[2], const TempDir &dir) {
    ASSERT_NE(handles[0], nullptr);
    ASSERT_NE(handles[1], nullptr);
    std::mt19937 rng(77);
    std::map<std::string, std::string> model;
    for (int n = 0; n < 4000 && !::testing::Test::HasFailure(); n++) {
        DBM *db = handles[rng() % 2];
        unsigned r = rng() % 100;
        std::string key = "k" + std::to_string(rng() % 1500);
        SCOPED_TRACE("step " + std::to_string(n) + " on " + key);
        auto it = model.find(key);
        if (r < 45) {
            std::string v = value_for(rng);
            ASSERT_EQ(dbm_store(db, as_datum(key), as_datum(v), DBM_REPLACE), 0);
            model[key] = v;
        } else if (r < 55) {
            std::string v = value_for(rng);
            ASSERT_EQ(dbm_store(db, as_datum(key), as_datum(v), DBM_INSERT), it == model.end() ? 0 : 1);
            model.emplace(key, v);
        } else if (r < 70) {
            EXPECT_EQ(dbm_delete(db, as_datum(key)), it == model.end() ? -1 : 0);
            model.erase(key);
        } else {
            datum got = dbm_fetch(db, as_datum(key));
            if (it == model.end())
                EXPECT_EQ(got.dptr, nullptr);
            else
                EXPECT_EQ(as_string(got), it->second);
        }
    }
    EXPECT_GT(testing_support::file_size(dir.db() + ".pag"), int64_t{64 * PAGE_SIZE}) << "few splits";
    expect_holds(handles[0], model, "first handle");
    expect_holds(handles[1], model, "second handle");
}

TEST(TwoHandles, EachSeesTheOthersStoresDeletesAndSplits) {
    TempDir dir;
    DBM *handles[2] = {dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644),
                       dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644)};
    take_turns(handles, dir);
    dbm_close(handles[0]);
    dbm_close(handles[1]);
}

// One handle without its lock file (its name was taken by a folder when it
// opened) and one with it: the one with it must still follow the other's
// splits, which move no change count.
TEST(TwoHandles, OneUnprotectedAndOneProtectedSeeEachOther) {
    TempDir dir;
    std::string lock_name = dir.db() + ".lock";
    ASSERT_EQ(mkdir(lock_name.c_str(), 0755), 0);
    DBM *handles[2] = {dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644), nullptr};
    ASSERT_EQ(rmdir(lock_name.c_str()), 0);
    handles[1] = dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(handles[0], nullptr);
    ASSERT_NE(handles[1], nullptr);
    EXPECT_EQ(handles[0]->lock_fd, -1);
    EXPECT_GE(handles[1]->lock_fd, 0);
    take_turns(handles, dir);
    dbm_close(handles[0]);
    dbm_close(handles[1]);
}

struct Fallback {
    const char *what;
    std::function<void(const std::string &name)> prepare; // before the open
    std::function<int(const SysCall &)> fail;              // errno for a call, or 0
};

TEST(LockFallback, HandleWorksUnprotectedWithoutItsLockFile) {
    const Fallback cases[] = {
        {"lock file name taken by a folder",
         [](const std::string &name) { ASSERT_EQ(mkdir((name + ".lock").c_str(), 0755), 0); },
         [](const SysCall &) { return 0; }},
        {"lock file cannot be opened", [](const std::string &) {},
         [](const SysCall &c) { return c.kind == SysCall::Open && c.lock_file ? EACCES : 0; }},
        {"locks refused", [](const std::string &) {},
         [](const SysCall &c) { return c.kind == SysCall::Lock ? ENOLCK : 0; }},
    };
    for (const Fallback &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        c.prepare(name);
        std::mt19937 rng(5);
        std::map<std::string, std::string> model;
        {
            SysCallSpy spy;
            spy.with_lock_file = true;
            spy.fail_if = [&](long, const SysCall &call) { return c.fail(call); };
            DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_NE(db, nullptr);
            EXPECT_EQ(db->lock_fd, -1);
            EXPECT_EQ(db->lock_map, nullptr);
            for (int i = 0; i < 400; i++) {
                std::string k = "k" + std::to_string(i), v = value_for(rng);
                ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0) << k;
                model[k] = v;
            }
            for (int i = 0; i < 400; i += 3) {
                std::string k = "k" + std::to_string(i);
                ASSERT_EQ(dbm_delete(db, as_datum(k)), 0) << k;
                model.erase(k);
            }
            expect_holds(db, model, "unprotected handle");
            dbm_close(db);
        }
        // What it wrote is there for a handle that has its lock file.
        DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(db, nullptr);
        expect_holds(db, model, "later handle");
        dbm_close(db);
    }
}

} // namespace
