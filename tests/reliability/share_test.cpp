// Processes sharing one database: writer processes store and delete at the
// same time, on keys of their own and on keys they all write, while reader
// processes fetch and scan, over several rounds on a growing database
// (pages split every few stores and the directory grows past a block).
// Every process is a share_worker (see share_protocol.h for its logs).
// After each round a fresh handle must find every acknowledged pair with
// its last acknowledged value (a key all writers wrote: the last value one
// of them acknowledged), no pair a writer deleted, the preloaded stable
// keys untouched, and a key scan returning each pair once from the page
// its lookup reaches; `morvosdbm check` must pass. Every value a reader saw
// must be one a writer stored. In the killed rounds one writer is killed
// with SIGKILL at a random moment: the others must still finish (the
// test's timeout is the guard against one left waiting for its lock), and
// the killed writer's last operation is done or not done, nothing between.
//
// MORVO_SHARE_ROUNDS sets the rounds (default 3), MORVO_SHARE_SEED the
// seed (printed, so that a failing run can be repeated).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "hash.h"
#include "sdbm.h"
#include "share_protocol.h"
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

pid_t spawn(const std::vector<std::string> &args, const std::string &output = "/dev/null") {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            if (output != "/dev/null")
                dup2(fd, 2);
        }
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

struct Op {
    bool remove = false;
    std::string key;
    uint64_t version = 0;
    bool found = true; // a delete's answer
};

struct WriterLog {
    std::vector<Op> done;       // answered, in order
    std::optional<Op> pending;  // the operation a kill cut short
};

// A last line without its newline was cut by the kill: not written.
WriterLog parse_log(const std::string &text) {
    WriterLog log;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (line == "+" || line == "-") {
            EXPECT_TRUE(log.pending) << "answer without intent";
            if (!log.pending)
                continue;
            log.pending->found = line == "+";
            log.done.push_back(*log.pending);
            log.pending.reset();
            continue;
        }
        EXPECT_FALSE(log.pending) << "intent without answer before " << line;
        std::istringstream in(line);
        std::string kind;
        Op op;
        in >> kind >> op.key;
        op.remove = kind == "D";
        if (!op.remove)
            in >> op.version;
        EXPECT_TRUE((kind == "S" || kind == "D") && !op.key.empty()) << "bad line " << line;
        log.pending = op;
    }
    return log;
}

struct Tally {
    long rounds = 0, processes = 0, acknowledged = 0, observations = 0, lost = 0, stale = 0;
    long in_flight_done = 0, in_flight_undone = 0;
    double seconds = 0;
};

constexpr int WRITERS = 4;
constexpr int READERS = 3;
constexpr long OPS = 2500;
constexpr long OVERLAP = 64;
constexpr long STABLE = 200;

class ShareRounds : public ::testing::Test {
  protected:
    TempDir dir;
    std::string name = dir.db();
    std::string stop_file = (dir.path() / "stop").string();
    std::map<std::string, std::string> model; // what a lookup must find
    std::set<std::string> ever;
    std::set<std::tuple<std::string, int, uint64_t>> written; // every store a writer began
    Tally tally;

    std::string log_of(const char *role, int id) const {
        return (dir.path() / (std::string(role) + std::to_string(id))).string();
    }

    void preload() {
        DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(db, nullptr);
        for (long i = 0; i < STABLE; i++) {
            std::string k = "s-" + std::to_string(i), v = share_protocol::value_of(0, k, 0);
            ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
            model[k] = v;
            ever.insert(k);
            written.insert({k, 0, 0});
        }
        dbm_close(db);
    }

    // One round; VICTIM is the writer to kill, or 0.
    void run_round(long round, std::mt19937 &rng, int victim) {
        SCOPED_TRACE("round " + std::to_string(round) + (victim ? " with a kill" : ""));
        unlink(stop_file.c_str());
        auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> readers, writers;
        for (int id = 1; id <= READERS; id++)
            readers.push_back(spawn({SHARE_WORKER, "reader", name, log_of("reader", id), std::to_string(id),
                                     std::to_string(rng()), std::to_string(round), std::to_string(STABLE),
                                     stop_file}, log_of("reader-err", id)));
        for (int id = 1; id <= WRITERS; id++)
            writers.push_back(spawn({SHARE_WORKER, "writer", name, log_of("writer", id), std::to_string(id),
                                     std::to_string(rng()), std::to_string(round), std::to_string(OPS),
                                     std::to_string(OVERLAP)}));
        tally.processes += READERS + WRITERS;
        if (victim != 0) {
            // Once it has begun: after 0 to 40 ms.
            std::string path = log_of("writer", victim);
            for (int waited = 0; waited < 50000 && file_size(path) <= 0; waited++)
                usleep(100);
            usleep(rng() % 40000);
            kill(writers[victim - 1], SIGKILL);
        }
        for (int id = 1; id <= WRITERS; id++) {
            int status = wait_for(writers[id - 1]);
            bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (id == victim)
                ok |= WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            EXPECT_TRUE(ok) << "writer " << id << " status " << status;
        }
        testing_support::write_file(stop_file, "");
        for (int id = 1; id <= READERS; id++) {
            int status = wait_for(readers[id - 1]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "reader " << id << " status " << status << ": " << read_file(log_of("reader-err", id));
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tally.seconds += seconds;
        tally.rounds++;

        std::vector<WriterLog> logs;
        for (int id = 1; id <= WRITERS; id++)
            logs.push_back(parse_log(read_file(log_of("writer", id))));
        for (int id = 1; id <= WRITERS; id++) {
            const WriterLog &log = logs[id - 1];
            EXPECT_TRUE(!log.pending || id == victim) << "writer " << id << " left an operation unanswered";
            for (const Op &op : log.done) {
                ever.insert(op.key);
                if (!op.remove)
                    written.insert({op.key, id, op.version});
            }
            if (log.pending && !log.pending->remove)
                written.insert({log.pending->key, id, log.pending->version});
            if (log.pending)
                ever.insert(log.pending->key);
            tally.acknowledged += static_cast<long>(log.done.size());
        }
        check_observations();
        DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(db, nullptr);
        check_pairs(db, logs, victim);
        check_scan(db);
        dbm_close(db);
        check_with_tool(victim != 0);
        std::printf("round %ld%s: %d writers, %d readers, %.2f s\n", round, victim ? " (writer killed)" : "",
                    WRITERS, READERS, seconds);
    }

    // A fetched value is the pending one or the one before it: adopts it.
    void settle_in_flight(DBM *db, const Op &op, int writer) {
        datum got = dbm_fetch(db, as_datum(op.key));
        std::optional<std::string> now, before, after;
        if (got.dptr != nullptr)
            now = as_string(got);
        if (model.count(op.key))
            before = model[op.key];
        if (!op.remove)
            after = share_protocol::value_of(writer, op.key, op.version);
        EXPECT_TRUE(now == before || now == after) << "half-done operation on " << op.key;
        (now == before ? tally.in_flight_undone : tally.in_flight_done)++;
        if (now)
            model[op.key] = *now;
        else
            model.erase(op.key);
    }

    void check_pairs(DBM *db, const std::vector<WriterLog> &logs, int victim) {
        // Own keys: each writer's operations in order.
        std::map<std::string, std::vector<std::string>> shared_candidates;
        for (int id = 1; id <= WRITERS; id++) {
            std::map<std::string, std::string> last_shared;
            for (const Op &op : logs[id - 1].done) {
                std::string value = share_protocol::value_of(id, op.key, op.version);
                if (op.key[0] == 'o') {
                    last_shared[op.key] = value;
                } else if (op.remove) {
                    EXPECT_TRUE(op.found) << "writer " << id << " deleted its own " << op.key << " and found it absent";
                    model.erase(op.key);
                } else {
                    model[op.key] = value;
                }
            }
            for (const auto &[k, v] : last_shared)
                shared_candidates[k].push_back(v);
        }
        if (victim != 0 && logs[victim - 1].pending) {
            const Op &op = *logs[victim - 1].pending;
            if (op.key[0] == 'o') {
                // The kill cut a store of a shared key: it may be the last.
                auto &c = shared_candidates[op.key];
                if (c.empty() && model.count(op.key))
                    c.push_back(model[op.key]);
                c.push_back(share_protocol::value_of(victim, op.key, op.version));
            } else {
                settle_in_flight(db, op, victim);
            }
        }
        for (const auto &[k, candidates] : shared_candidates) {
            datum got = dbm_fetch(db, as_datum(k));
            std::string now = as_string(got);
            bool known = false;
            for (const std::string &c : candidates)
                known |= got.dptr != nullptr && now == c;
            if (!known) {
                tally.lost++;
                ADD_FAILURE() << "shared key " << k << (got.dptr ? " has a value no writer left last" : " is lost");
            }
            model[k] = now;
        }
        for (const std::string &k : ever) {
            datum got = dbm_fetch(db, as_datum(k));
            auto it = model.find(k);
            if (it == model.end()) {
                EXPECT_EQ(got.dptr, nullptr) << "deleted key " << k << " is back";
            } else if (got.dptr == nullptr || as_string(got) != it->second) {
                tally.lost++;
                ADD_FAILURE() << "acknowledged pair " << k << (got.dptr ? " has a wrong value" : " is lost");
            }
        }
    }

    // A scan returns each pair once from the page its lookup reaches; a
    // kill inside a split may leave stale copies on a page no lookup
    // reaches any more.
    void check_scan(DBM *db) {
        std::vector<std::pair<std::string, int32_t>> copies;
        for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
            copies.emplace_back(as_string(k), db->scan_page);
        std::map<std::string, int> live;
        for (const auto &[k, page] : copies) {
            dbm_fetch(db, as_datum(k));
            if (page == static_cast<int32_t>(key_hash(k.data(), k.size()) & static_cast<uint32_t>(db->hash_mask))) {
                EXPECT_TRUE(model.count(k) != 0) << "scan finds removed key " << k;
                live[k]++;
            } else {
                EXPECT_TRUE(ever.count(k) != 0) << "scan finds unknown key " << k;
                tally.stale++;
            }
        }
        for (const auto &[k, v] : model)
            EXPECT_EQ(live[k], 1) << "scan count of " << k;
    }

    void check_observations() {
        for (int id = 1; id <= READERS; id++) {
            std::istringstream in(read_file(log_of("reader", id)));
            std::string key;
            int writer;
            uint64_t version;
            for (std::string line; std::getline(in, line);) {
                if (line.empty() || line[0] == '#')
                    continue;
                std::istringstream fields(line);
                fields >> key >> writer >> version;
                tally.observations++;
                EXPECT_TRUE(written.count({key, writer, version}) != 0)
                    << "reader " << id << " saw a value no writer stored: " << line;
            }
        }
    }

    void check_with_tool(bool after_kill) {
        std::string out = (dir.path() / "check.out").string();
        int status = wait_for(spawn({MORVOSDBM_PROGRAM, "check", name}, out));
        // Stale copies a killed split left are what the tool may report.
        if (!after_kill || tally.stale == 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(out);
        }
    }

    void report(const char *what, unsigned seed) {
        std::printf("%s, seed %u: rounds %ld, processes %ld, acknowledged operations %ld, reader observations %ld, "
                    "lost %ld, in flight at a kill: done %ld, not done %ld, stale copies %ld, %.2f s in rounds; "
                    "files %lld + %lld bytes\n",
                    what, seed, tally.rounds, tally.processes, tally.acknowledged, tally.observations, tally.lost,
                    tally.in_flight_done, tally.in_flight_undone, tally.stale, tally.seconds,
                    static_cast<long long>(file_size(name + ".dir")), static_cast<long long>(file_size(name + ".pag")));
    }
};

TEST_F(ShareRounds, ConcurrentWritersLoseNothingAndReadersSeeOnlyWholeValues) {
    const long rounds = env_number("MORVO_SHARE_ROUNDS", 3);
    const unsigned seed = static_cast<unsigned>(env_number("MORVO_SHARE_SEED", 4242));
    std::printf("share rounds: %ld, seed %u\n", rounds, seed);
    std::mt19937 rng(seed);
    preload();
    for (long round = 0; round < rounds && !HasFailure(); round++)
        run_round(round, rng, 0);
    EXPECT_GT(file_size(name + ".dir"), int64_t{DIR_BLOCK_SIZE}) << "directory of one block";
    report("concurrent writers", seed);
    EXPECT_EQ(tally.lost, 0);
}

TEST_F(ShareRounds, KilledWriterStopsNoOneAndLosesNothingAcknowledged) {
    const long rounds = env_number("MORVO_SHARE_ROUNDS", 3);
    const unsigned seed = static_cast<unsigned>(env_number("MORVO_SHARE_SEED", 4242)) + 1;
    std::printf("share rounds with a kill: %ld, seed %u\n", rounds, seed);
    std::mt19937 rng(seed);
    preload();
    for (long round = 0; round < rounds && !HasFailure(); round++)
        run_round(round, rng, 1 + static_cast<int>(rng() % WRITERS));
    report("a writer killed each round", seed);
    EXPECT_EQ(tally.lost, 0);
}

} // namespace
