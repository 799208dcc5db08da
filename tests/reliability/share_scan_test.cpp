// Key scans while another process writes, with real processes and no hooks.
// A writer replaces the keys of page 0 in turn, and each replace moves its
// key to the end of the page, so that every key behind it moves one place
// down: a scan step that a write overlaps sees its position shift. Scanner
// processes scan on and on; each key that no write touched while a scan ran
// must be among the keys that scan returned. Writes are numbered in shared
// memory (begun, done), so that a scanner knows which writes may have
// overlapped its scan.
//
// MORVO_SHARE_SCAN_SECONDS sets how long the scanners run (default 1).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "in_child.h"
#include "sdbm.h"
#include "test_support.h"

using namespace testing_support;

namespace {

constexpr int KEYS = 10;
constexpr int SCANNERS = 2;

struct Shared {
    std::atomic<uint64_t> begun;  // writes begun (write w is the w-th, from 0)
    std::atomic<uint64_t> done;   // writes finished
    std::atomic<bool> stop;
    std::atomic<long> scans[SCANNERS];    // scans checked
    std::atomic<long> misses[SCANNERS];   // scans that missed an untouched key
    std::atomic<long> missed_keys[SCANNERS];
};

std::string key_of(uint64_t w) {
    return "r" + std::to_string(w % KEYS);
}

void write_on(const std::string &name, Shared *shared) {
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    if (db == nullptr)
        _exit(2);
    for (uint64_t w = 0; !shared->stop; w++) {
        std::string k = key_of(w), v = "value " + std::to_string(w);
        shared->begun = w + 1;
        if (dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE) != 0)
            _exit(3);
        shared->done = w + 1;
    }
    dbm_close(db);
}

void scan_on(const std::string &name, Shared *shared, int id) {
    DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
    if (db == nullptr)
        _exit(2);
    while (!shared->stop) {
        uint64_t done_before = shared->done;
        std::set<std::string> seen;
        for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
            seen.insert(as_string(k));
        uint64_t begun_after = shared->begun;
        if (begun_after - done_before >= KEYS)
            continue; // every key may have been touched
        std::set<std::string> touched;
        for (uint64_t w = done_before; w < begun_after; w++)
            touched.insert(key_of(w));
        long missed = 0;
        for (int i = 0; i < KEYS; i++) {
            std::string k = "r" + std::to_string(i);
            missed += !touched.count(k) && !seen.count(k);
        }
        shared->scans[id]++;
        if (missed > 0) {
            shared->misses[id]++;
            shared->missed_keys[id] += missed;
        }
    }
    dbm_close(db);
}

TEST(ShareScan, KeysNoWriteTouchedAreReturnedByEveryScan) {
    const char *setting = std::getenv("MORVO_SHARE_SCAN_SECONDS");
    double seconds = setting != nullptr && *setting != '\0' ? std::atof(setting) : 1.0;
    TempDir dir;
    std::string name = dir.db();
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < KEYS; i++) {
        std::string k = "r" + std::to_string(i), v = "value";
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
    }
    dbm_close(db);
    void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    Shared *shared = new (memory) Shared{};

    std::vector<pid_t> children;
    children.push_back(start_child([&] { write_on(name, shared); }));
    for (int id = 0; id < SCANNERS; id++)
        children.push_back(start_child([&, id] { scan_on(name, shared, id); }));
    usleep(static_cast<useconds_t>(seconds * 1e6));
    shared->stop = true;
    for (pid_t child : children) {
        int status = 0;
        bool ended = wait_for_child(child, 30, &status);
        if (!ended)
            kill(child, SIGKILL);
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    long scans = 0, misses = 0, missed_keys = 0;
    for (int id = 0; id < SCANNERS; id++) {
        scans += shared->scans[id];
        misses += shared->misses[id];
        missed_keys += shared->missed_keys[id];
    }
    std::printf("%s: %llu writes, %ld scans checked, %ld of them missed %ld untouched keys\n",
                reads_mapped() ? "mapped" : "pread", static_cast<unsigned long long>(shared->done.load()), scans,
                misses, missed_keys);
    EXPECT_GT(scans, 100);
    EXPECT_GT(shared->done.load(), 100u);
    EXPECT_EQ(misses, 0);
    munmap(memory, sizeof(Shared));
}

} // namespace
