// Crash rounds: a writer process stores, replaces and deletes pairs in one
// database and is killed with SIGKILL at a random moment; the database
// grows over the rounds. After each round a fresh handle must find every
// pair the writer had acknowledged, no pair it had deleted, and the one
// operation in flight either done or not done at all. In DBM_SYNC_OFF
// there is no fsync: what the writer's write(2) calls handed to the kernel
// survives the process, and that is all write-through promises. The rounds
// run in DBM_SYNC_COMMIT (most operations a transaction of their own) and
// DBM_SYNC_ALWAYS (every one a durable commit) too, where a kill may also
// leave a committed journal, which the next writer's open completes.
//
// MORVO_CRASH_ROUNDS sets the number of rounds (default 20), MORVO_CRASH_SEED
// the seed (printed, so a failing run can be repeated).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash_protocol.h"
#include "hash.h"
#include "sdbm.h"
#include "test_support.h"

using testing_support::as_datum;
using testing_support::as_string;
using testing_support::file_size;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

long env_number(const char *name, long fallback) {
    const char *s = std::getenv(name);
    return s != nullptr && *s != '\0' ? std::atol(s) : fallback;
}

struct Pending {
    bool remove;
    std::string key;
    uint64_t version;
};

class CrashRounds : public ::testing::TestWithParam<int> {};

TEST_P(CrashRounds, KilledWriterLosesNoAcknowledgedPair) {
    const int sync_mode = GetParam();
    const long rounds = env_number("MORVO_CRASH_ROUNDS", 20);
    const unsigned seed = static_cast<unsigned>(env_number("MORVO_CRASH_SEED", 1221));
    std::printf("crash rounds: %ld, seed %u, sync mode %d\n", rounds, seed, sync_mode);
    std::mt19937 rng(seed);
    TempDir dir;
    const std::string name = dir.db();
    const std::string ack_path = (dir.path() / "ack").string();
    std::map<std::string, std::string> model;
    std::set<std::string> ever;
    long acknowledged = 0, losses = 0, in_flight_done = 0, in_flight_undone = 0, stale = 0;

    for (long round = 0; round < rounds && !HasFailure(); round++) {
        SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
        unlink(ack_path.c_str());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string r = std::to_string(round), s = std::to_string(rng()), m = std::to_string(sync_mode);
            execl(CRASH_WRITER, CRASH_WRITER, name.c_str(), ack_path.c_str(), r.c_str(), s.c_str(), m.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        // Kill it while it stores: once it has begun, after 0 to 20 ms (200
        // in the sync modes, whose syncs make each operation slower).
        for (int waited = 0; waited < 50000 && file_size(ack_path) <= 0; waited++)
            usleep(100);
        usleep(rng() % (sync_mode == DBM_SYNC_OFF ? 20000 : 200000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "writer exited with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

        // Replay the acknowledgements. A last line without its newline was
        // cut by the kill and counts as not written.
        std::string acks = read_file(ack_path);
        std::optional<Pending> pending;
        size_t start = 0;
        for (size_t end; (end = acks.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = acks.substr(start, end - start);
            if (line == "+" || line == "-") {
                ASSERT_TRUE(pending) << "answer without intent";
                if (pending->remove) {
                    EXPECT_EQ(model.count(pending->key), line == "+" ? 1u : 0u)
                        << "the writer's delete of " << pending->key << " disagrees with the files";
                    model.erase(pending->key);
                } else {
                    model[pending->key] = crash_protocol::value_of(pending->key, pending->version);
                }
                acknowledged++;
                pending.reset();
                continue;
            }
            std::istringstream in(line);
            std::string op;
            Pending p{false, "", 0};
            in >> op >> p.key;
            p.remove = op == "D";
            if (!p.remove)
                in >> p.version;
            ASSERT_TRUE((op == "S" || op == "D") && !p.key.empty()) << "bad line " << line;
            ASSERT_FALSE(pending) << "intent without answer before " << line;
            ever.insert(p.key);
            pending = p;
        }

        // A commit the kill left in the journal is completed by a writer.
        DBM *writer = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(writer, nullptr);
        dbm_close(writer);
        DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(db, nullptr);
        if (pending) {
            // The operation in flight: done or not done, nothing between.
            datum got = dbm_fetch(db, as_datum(pending->key));
            std::optional<std::string> now, before, after;
            if (got.dptr != nullptr)
                now = as_string(got);
            if (model.count(pending->key))
                before = model[pending->key];
            if (!pending->remove)
                after = crash_protocol::value_of(pending->key, pending->version);
            EXPECT_TRUE(now == before || now == after) << "half-done operation on " << pending->key;
            (now == before ? in_flight_undone : in_flight_done)++;
            if (now)
                model[pending->key] = *now;
            else
                model.erase(pending->key);
        }
        for (const std::string &k : ever) {
            datum got = dbm_fetch(db, as_datum(k));
            auto it = model.find(k);
            if (it == model.end()) {
                EXPECT_EQ(got.dptr, nullptr) << "deleted key " << k << " is back";
            } else if (got.dptr == nullptr || as_string(got) != it->second) {
                losses++;
                ADD_FAILURE() << "acknowledged pair " << k << (got.dptr ? " has a wrong value" : " is lost");
            }
        }
        // A scan returns each pair once from the page its lookup reaches;
        // a kill inside a split may leave stale copies elsewhere.
        std::vector<std::pair<std::string, int32_t>> copies;
        for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
            copies.emplace_back(as_string(k), db->scan_page);
        std::map<std::string, int> live;
        stale = 0;
        for (const auto &[k, page] : copies) {
            dbm_fetch(db, as_datum(k));
            if (page == static_cast<int32_t>(key_hash(k.data(), k.size()) &
                                             static_cast<uint32_t>(db->hash_mask))) {
                EXPECT_TRUE(model.count(k) != 0) << "scan finds removed key " << k;
                live[k]++;
            } else {
                EXPECT_TRUE(ever.count(k) != 0) << "scan finds unknown key " << k;
                stale++;
            }
        }
        for (const auto &[k, v] : model)
            EXPECT_EQ(live[k], 1) << "scan count of " << k;
        dbm_close(db);
    }
    std::printf("crash rounds: %ld; acknowledged operations %ld; pairs at the end %zu; in flight at the kill: "
                "done %ld, not done %ld; stale copies in the files %ld; losses %ld; files %lld + %lld bytes\n",
                rounds, acknowledged, model.size(), in_flight_done, in_flight_undone, stale, losses,
                static_cast<long long>(file_size(name + ".dir")), static_cast<long long>(file_size(name + ".pag")));
    EXPECT_EQ(losses, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashRounds, ::testing::Values(DBM_SYNC_OFF, DBM_SYNC_COMMIT, DBM_SYNC_ALWAYS),
                         [](const auto &info) {
                             return std::string(info.param == DBM_SYNC_OFF      ? "Off"
                                                : info.param == DBM_SYNC_COMMIT ? "Commit"
                                                                                : "Always");
                         });

} // namespace
