// The tool on a database a durable commit wrote: the empty journal such a
// commit keeps is no transaction cut short, and nothing the tool does
// trips over it.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "sdbm.h"
#include "test_support.h"
#include "tool_runner.h"

using testing_support::as_datum;
using testing_support::TempDir;
using tool_test::engine_pairs;
using tool_test::morvosdbm;
using tool_test::Outcome;

namespace {

using json = nlohmann::ordered_json;

TEST(SyncReviewTool, JournalKeptByADurableCommitIsReportedAsSuch) {
    TempDir dir;
    std::string db = dir.db();
    DBM *h = dbm_open(db.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(dbm_set_sync(h, DBM_SYNC_ALWAYS), 0);
    ASSERT_EQ(dbm_store(h, as_datum(std::string("k")), as_datum(std::string("v")), DBM_INSERT), 0);
    // Kept while the handle is open (and after a kill).
    ASSERT_TRUE(std::filesystem::exists(db + ".journal"));

    Outcome check = morvosdbm({"check", db});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out.find("cut short"), std::string::npos) << check.out;
    Outcome check_json = morvosdbm({"check", "--json", db});
    EXPECT_EQ(check_json.status, 0) << check_json.out;
    json report = json::parse(check_json.out);
    EXPECT_EQ(report["journal"]["state"], "in place") << report.dump(2);
    EXPECT_EQ(report["clean"], true);
    Outcome stats = morvosdbm({"stats", "--json", db});
    EXPECT_EQ(stats.status, 0) << stats.out;
    EXPECT_EQ(json::parse(stats.out)["journal"]["state"], "in place");

    // A compact into a new database, and a writer of the default mode,
    // go on over it.
    Outcome compact = morvosdbm({"compact", db, dir.db("copy")});
    EXPECT_EQ(compact.status, 0) << compact.out << compact.err;
    EXPECT_EQ(engine_pairs(dir.db("copy")), (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(morvosdbm({"set", db, "a", "1"}).status, 0);
    dbm_close(h);
    EXPECT_EQ(engine_pairs(db).size(), 2u);
}

} // namespace
