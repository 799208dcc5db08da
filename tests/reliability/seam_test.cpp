// Answers of the system-call seam that the fault workload does not give:
// calls interrupted by a signal, and a page file that ends in a hole.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>

#include "sdbm.h"
#include "test_support.h"

using testing_support::as_datum;
using testing_support::as_string;
using testing_support::SysCall;
using testing_support::SysCallSpy;
using testing_support::TempDir;

namespace {

// A call that a signal interrupts (EINTR) is made again: the operation
// succeeds and nothing is lost.
TEST(Seam, InterruptedCallsAreMadeAgain) {
    testing_support::ReadMode pread_only(false); // reads by call, to interrupt
    const SysCall::Kind kinds[] = {SysCall::Pread, SysCall::Pwrite};
    for (SysCall::Kind kind : kinds) {
        SCOPED_TRACE(kind == SysCall::Pread ? "pread" : "pwrite");
        TempDir dir;
        DBM *db = dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(db, nullptr);
        std::string key = "key", value = "value";
        ASSERT_EQ(dbm_store(db, as_datum(key), as_datum(value), DBM_REPLACE), 0);
        dbm_close(db);
        db = dbm_open(dir.db().c_str(), O_RDWR, 0); // nothing cached
        ASSERT_NE(db, nullptr);
        SysCallSpy spy;
        bool interrupted = false;
        spy.fail_if = [&](long, const SysCall &call) {
            if (call.kind != kind || interrupted)
                return 0;
            interrupted = true;
            return EINTR;
        };
        std::string other = "other";
        EXPECT_EQ(dbm_store(db, as_datum(other), as_datum(value), DBM_REPLACE), 0);
        EXPECT_TRUE(interrupted);
        EXPECT_EQ(spy.count(kind), 2u);
        EXPECT_EQ(as_string(dbm_fetch(db, as_datum(key))), value);
        EXPECT_EQ(as_string(dbm_fetch(db, as_datum(other))), value);
        dbm_close(db);
    }
}

// A page file whose end is a hole (extended without writing): after an
// empty page the scan asks for the next data, finds none and ends, with
// every key returned once.
TEST(Seam, ScanEndsInATrailingHole) {
    TempDir dir;
    DBM *db = dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    std::set<std::string> keys;
    for (int i = 0; i < 40; i++) {
        std::string k = "key" + std::to_string(i), v(100, 'v');
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_INSERT), 0);
        keys.insert(k);
    }
    ASSERT_EQ(truncate((dir.db() + ".pag").c_str(), int64_t{1000} * PAGE_SIZE), 0);
    std::multiset<std::string> seen;
    {
        SysCallSpy spy;
        for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
            seen.insert(as_string(k));
        EXPECT_GE(spy.count(SysCall::Lseek), 1u);
        EXPECT_LT(spy.count(SysCall::Pread), 100u) << "the hole was read page by page";
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), keys);
    EXPECT_EQ(seen.size(), keys.size());
    dbm_close(db);
}

} // namespace
