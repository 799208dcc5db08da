// fullfs_bench.cpp --
//
//	What a full disk does to each store. For every file system asked for
//	(ext4 and btrfs by default, 48 MB images on loop devices) and every
//	store of stores.h, on a fresh file system: a child process inserts
//	16-byte keys with 100-byte values until a store fails or the child is
//	killed by a signal, counting the stores it was told were done in
//	memory shared with the parent. Then a second child reopens the store,
//	with the disk still full, and looks up every acknowledged pair; when
//	it cannot reopen, a reserve file made before the run is removed to
//	free space, and it tries once more. Reopening runs in a child too,
//	since a store that maps its file may die of SIGBUS there as well.
//
//	Usage: fullfs_bench --out DIR --work DIR [--fs ext4,btrfs] [--size MB]
//	                    [--seconds S] [--only STORE]
//	A child that has not ended after S seconds (240 by default: a store
//	can slow to tens of writes a second on a nearly full btrfs) is killed
//	with SIGKILL, and the table says so.
//	Writes DIR/fullfs.md (a markdown table per file system) and
//	DIR/fullfs.tsv. Needs root (mkfs, losetup, mount); elsewhere it says
//	why and writes tables that say the run was skipped.
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_fs.h"
#include "stores.h"
#include "workload.h"

namespace {

constexpr int64_t max_pairs = 2'000'000;    // more than any store fits in the image
constexpr int64_t expected_pairs = 300'000; // for stores that size their tables
constexpr int64_t reserve_bytes = 4 << 20;  // freed when a store cannot reopen

// Written by the children, read by the parent after they end.
struct Shared {
    std::atomic<int64_t> acknowledged; // stores the inserting child was told were done
    std::atomic<int> phase;            // 0 inserting, 1 a store failed: closing, 2 closed
    std::atomic<int64_t> lost;         // acknowledged pairs the reopening child missed
    std::atomic<int> reopened;         // 1 when the reopening child opened the store
};

struct Outcome {
    std::string ended;          // how the insert ended
    int64_t acknowledged = 0;
    std::string lost_full;      // after reopening with the disk full
    std::string lost_freed;     // after freeing the reserve, when needed
};

std::string signal_name(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// Forks, runs BODY in the child (its result the exit status) and waits
// for it, at most SECONDS: then the child is killed with SIGKILL and
// TIMED_OUT set.
// PROGRESS, when given, is a count the child raises; RATE receives how
// fast it rose in the last 10 s before the child ended or was killed.
template <typename Body>
int in_child(Body body, int seconds, bool *timed_out = nullptr, const std::atomic<int64_t> *progress = nullptr,
             double *rate = nullptr) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        _exit(body());
    int status = 0;
    double start = now_us();
    double deadline = start + seconds * 1e6;
    std::deque<std::pair<double, int64_t>> recent; // (time, count) of the last 10 s
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return -1;
        if (progress) {
            double t = now_us();
            recent.emplace_back(t, progress->load());
            while (recent.size() > 2 && recent.front().first < t - 10e6)
                recent.pop_front();
            if (rate && recent.back().first > recent.front().first)
                *rate = static_cast<double>(recent.back().second - recent.front().second) * 1e6 /
                        (recent.back().first - recent.front().first);
        }
        if (now_us() > deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (timed_out)
                *timed_out = true;
            break;
        }
        usleep(20000);
    }
    return status;
}

std::string how_it_ended(int status, bool timed_out, int seconds, double rate, const Shared &shared) {
    if (timed_out) {
        char buf[160];
        snprintf(buf, sizeof buf, "no failure within %d s (%.0f stores/s in its last 10 s): stopped (SIGKILL)",
                 seconds, rate);
        return buf;
    }
    if (WIFSIGNALED(status)) {
        std::string s = "killed by " + signal_name(WTERMSIG(status));
        if (shared.phase == 1)
            s += " while closing after an error";
        return s;
    }
    switch (WEXITSTATUS(status)) {
    case 0: return "error returned";
    case 2: return "could not open the empty store";
    case 3: return "no failure within " + std::to_string(max_pairs) + " pairs";
    default: return "exit " + std::to_string(WEXITSTATUS(status));
    }
}

// Reopens STORE in a child and counts the acknowledged pairs it misses.
// Empty when it could not reopen, with WHY saying how it failed.
std::string count_lost(Store &store, const std::string &dir, const Workload &w, Shared &shared, int seconds,
                       std::string &why) {
    shared.lost = 0;
    shared.reopened = 0;
    int64_t acknowledged = shared.acknowledged;
    int status = in_child([&] {
        if (!store.open(dir, false, expected_pairs))
            return 2;
        shared.reopened = 1;
        char out[1024];
        int64_t lost = 0;
        for (int64_t i = 0; i < acknowledged; i++) {
            int got = store.get(w.key(i), KEY_SIZE, out);
            if (got != static_cast<int>(VALUE_SIZE) || memcmp(out, w.value(i, 0), VALUE_SIZE) != 0)
                lost++;
        }
        shared.lost = lost;
        store.close();
        return 0;
    }, seconds);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::to_string(shared.lost.load());
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        why = "no answer within " + std::to_string(seconds) + " s";
    else if (WIFSIGNALED(status))
        why = (shared.reopened ? "reopened, then killed by " : "killed by ") + signal_name(WTERMSIG(status)) +
              (shared.reopened ? " during the lookups" : " while reopening");
    else
        why = "could not reopen";
    return "";
}

Outcome run_store(Store &store, scratch_fs::FsKind kind, const std::string &work, int64_t size, int seconds,
                  const Workload &w, Shared &shared, std::string &skip) {
    Outcome o;
    scratch_fs::ScratchFs fs;
    scratch_fs::Made made = fs.make(kind, work, std::string("bench-") + store.info().name, size);
    if (made != scratch_fs::Made::mounted) {
        skip = fs.why();
        return o;
    }
    std::string dir = fs.path("store");
    std::string reserve = fs.path("reserve");
    {
        std::ofstream r(reserve, std::ios::binary);
        std::string block(1 << 20, 'r');
        for (int64_t n = 0; n < reserve_bytes; n += static_cast<int64_t>(block.size()))
            r.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    mkdir(dir.c_str(), 0755);
    shared.acknowledged = 0;
    shared.phase = 0;
    bool timed_out = false;
    double rate = 0;
    int status = in_child([&] {
        if (!store.open(dir, true, expected_pairs))
            return 2;
        for (int64_t i = 0; i < max_pairs; i++) {
            if (!store.put(w.key(i), KEY_SIZE, w.value(i, 0), VALUE_SIZE)) {
                shared.phase = 1;
                store.close();
                shared.phase = 2;
                return 0;
            }
            shared.acknowledged = i + 1;
        }
        store.close();
        return 3;
    }, seconds, &timed_out, &shared.acknowledged, &rate);
    o.ended = how_it_ended(status, timed_out, seconds, rate, shared);
    o.acknowledged = shared.acknowledged;

    std::string why;
    o.lost_full = count_lost(store, dir, w, shared, seconds, why);
    if (o.lost_full.empty()) {
        o.lost_full = why + " while full";
        scratch_fs::remove_filler(reserve);
        o.lost_freed = count_lost(store, dir, w, shared, seconds, why);
        if (o.lost_freed.empty())
            o.lost_freed = why;
    } else {
        o.lost_freed = "(not needed)";
    }
    if (!fs.remove())
        fprintf(stderr, "fullfs_bench: could not remove the %s file system\n", scratch_fs::fs_name(kind));
    return o;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, sep);)
        if (!item.empty())
            out.push_back(item);
    return out;
}

} // namespace

int main(int argc, char **argv) {
    std::string out_dir = "bench/results", work = "fullfs-work", fs_list = "ext4,btrfs";
    int64_t size_mb = 48;
    int seconds = 240;
    std::string only;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--out" && i + 1 < argc)
            out_dir = argv[++i];
        else if (a == "--work" && i + 1 < argc)
            work = argv[++i];
        else if (a == "--fs" && i + 1 < argc)
            fs_list = argv[++i];
        else if (a == "--size" && i + 1 < argc)
            size_mb = atoll(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else {
            fprintf(stderr, "usage: fullfs_bench --out DIR --work DIR [--fs ext4,btrfs] [--size MB] [--seconds S] [--only STORE]\n");
            return 64;
        }
    }
    // Stores that map their files die of SIGBUS; a full pipe must not.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    auto *shared = static_cast<Shared *>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        perror("fullfs_bench: mmap");
        return 1;
    }
    new (shared) Shared{};
    Workload w(max_pairs, 42);
    std::vector<std::unique_ptr<Store>> stores = make_stores();

    std::ostringstream md, tsv;
    md << "## A full disk\n\n"
       << "Each store inserts 16-byte keys with 100-byte values into an empty " << size_mb
       << " MB file system of its own (an image on a loop device) until a store fails, the process "
          "is killed by a signal, or " << seconds << " s have passed (then it is killed); then another process reopens it with the disk still full and looks up "
          "every pair it had acknowledged. When it cannot reopen, a " << reserve_bytes / (1 << 20)
       << " MB file made before the run is removed and it tries again.\n";
    tsv << "fs\tstore\tended\tacknowledged\tlost_full\tlost_freed\n";
    for (const std::string &name : split(fs_list, ',')) {
        scratch_fs::FsKind kind;
        if (!scratch_fs::fs_kind(name, kind)) {
            fprintf(stderr, "fullfs_bench: unknown file system '%s'\n", name.c_str());
            return 64;
        }
        md << "\n### " << name << ", " << size_mb << " MB\n\n"
           << "| store | how it ended | acknowledged pairs | lost after reopening (disk full) | "
              "lost after freeing " << reserve_bytes / (1 << 20) << " MB |\n|---|---|---|---|---|\n";
        for (auto &store : stores) {
            if (!only.empty() && only != store->info().name)
                continue;
            std::string skip;
            Outcome o = run_store(*store, kind, work, size_mb << 20, seconds, w, *shared, skip);
            if (!skip.empty()) {
                printf("fullfs %s: skipped: %s\n", name.c_str(), skip.c_str());
                md << "| (skipped: " << skip << ") | | | | |\n";
                break;
            }
            printf("fullfs %-6s %-10s %s; %" PRId64 " acknowledged; lost: %s; after freeing: %s\n", name.c_str(),
                   store->info().name, o.ended.c_str(), o.acknowledged, o.lost_full.c_str(), o.lost_freed.c_str());
            fflush(stdout);
            md << "| " << store->info().name << " | " << o.ended << " | " << o.acknowledged << " | " << o.lost_full
               << " | " << o.lost_freed << " |\n";
            tsv << name << '\t' << store->info().name << '\t' << o.ended << '\t' << o.acknowledged << '\t'
                << o.lost_full << '\t' << o.lost_freed << '\n';
        }
    }
    std::ofstream(out_dir + "/fullfs.md") << md.str();
    std::ofstream(out_dir + "/fullfs.tsv") << tsv.str();
    printf("fullfs: tables in %s/fullfs.md\n", out_dir.c_str());
    return 0;
}
