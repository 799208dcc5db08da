// crash_probe.cpp --
//
//	The kills of crash_probe.h: a child process stores, the parent kills it
//	and reads back what the child was told was stored.
#include "crash_probe.h"

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "phases.h"
#include "report.h"
#include "workload.h"

namespace fs = std::filesystem;

namespace {

// Measures how many acknowledged pairs survive a SIGKILL by forking a child that stores pairs and
// reports its progress through a shared counter. The parent waits for the child's store to open,
// sleeps for the delay, kills and reaps the child, then reopens the folder and compares each
// acknowledged pair with the workload. The results are summed over the delays into one note per
// store. The same seeded workload serves both processes, so the parent knows the expected values
// without being sent them.
struct CrashResult {
    int64_t acknowledged = 0, lost = 0;
    bool reopened = false;
};

// A child stores pairs and publishes, after each store returns, how many
// have returned; it is killed with SIGKILL after DELAY_MS. Then every
// acknowledged pair must be found with its value.
CrashResult crash_once(Store &store, const std::string &dir, int delay_ms, const Workload &w) {
    fresh_dir(dir);
    // The counter must be a shared mapping: ordinary memory is copied at fork, and the parent
    // would never see the child's updates.
    auto *acked = static_cast<std::atomic<int64_t> *>(
        mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (acked == MAP_FAILED)
        die("crash: mmap failed");
    new (acked) std::atomic<int64_t>(-1);
    // Empties the stdio buffers before the fork, so that pending output is not held, and possibly
    // written, by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!store.open(dir, true, w.size()))
            _exit(2);
        acked->store(0);
        for (int64_t i = 0; i < w.size(); i++) {
            if (!store.put(w.key(i), KEY_SIZE, w.value(i, 0), VALUE_SIZE))
                _exit(3);
            // Published only after put has returned. A kill between the two leaves the count one
            // short: with i = 41 stored but not published it stays 41, and only pairs 0 to 40 are
            // checked.
            acked->store(i + 1);
        }
        // If all pairs are stored before the delay ends, the child waits here with the store still
        // open, so it is killed without an orderly close.
        pause();
        _exit(0);
    }
    while (acked->load() < 0) // wait until the child has opened the store
        usleep(1000);
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    kill(pid, SIGKILL);
    // Once the child is reaped it can no longer change the counter or the files, so both may be
    // read.
    waitpid(pid, nullptr, 0);
    CrashResult r;
    r.acknowledged = acked->load();
    munmap(acked, sizeof(std::atomic<int64_t>));
    r.reopened = store.open(dir, false, w.size());
    if (!r.reopened) {
        // Nothing can be read back, so all acknowledged pairs count as lost.
        r.lost = r.acknowledged;
        return r;
    }
    char out[1024];
    for (int64_t i = 0; i < r.acknowledged; i++) {
        int got = store.get(w.key(i), KEY_SIZE, out);
        // The length is compared first, so a missing or wrongly sized value counts as lost without
        // its bytes being looked at.
        if (got != static_cast<int>(VALUE_SIZE) || memcmp(out, w.value(i, 0), VALUE_SIZE) != 0)
            r.lost++;
    }
    store.close();
    return r;
}

} // namespace

std::map<std::string, std::string> kill_notes(const std::vector<std::unique_ptr<Store>> &stores,
                                              const std::string &work, bool smoke, uint64_t seed) {
    std::map<std::string, std::string> crash_note;
    Workload w(smoke ? 20000 : 1000000, seed);
    std::vector<int> delays = smoke ? std::vector<int>{20} : std::vector<int>{40, 150, 400};
    for (auto &s : stores) {
        int64_t acked = 0, lost = 0;
        bool all_reopened = true;
        for (int d : delays) {
            CrashResult r = crash_once(*s, work + "/crash-" + folder_name(s->info().name), d, w);
            acked += r.acknowledged;
            lost += r.lost;
            all_reopened = all_reopened && r.reopened;
        }
        // The verdict rests on the summed losses: 3 lost out of 5000 gives "**no** (3 of 5000
        // lost)".
        std::string note = lost == 0 ? "yes" : "**no**";
        note += " (" + std::to_string(lost) + " of " + std::to_string(acked) + " lost" +
                (all_reopened ? "" : ", reopen failed") + ")";
        crash_note[s->info().name] = note;
        printf("%-14s kill-9 %d runs: %" PRId64 " acknowledged, %" PRId64 " lost%s\n", s->info().name,
               static_cast<int>(delays.size()), acked, lost, all_reopened ? "" : ", reopen failed");
        fs::remove_all(work + "/crash-" + folder_name(s->info().name));
    }
    return crash_note;
}
