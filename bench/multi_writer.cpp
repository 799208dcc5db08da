// multi_writer.cpp --
//
//	Several writer processes inserting and replacing pairs in one database
//	at the same time, each store shared the way it is meant to be shared
//	between processes (writers.h). Each writer has keys of its own, so the
//	value a key must hold at the end is the last one its writer had
//	acknowledged; the writers publish what was acknowledged in shared
//	memory as they go. After all have exited, the database is opened once
//	more and every acknowledged pair is checked.
//
//	Writes DIR/multi_writer.md and DIR/multi_writer.tsv. No figure is
//	checked against any limit.
//
//	Usage: multi_writer_bench [--smoke] [--writers W] [--keys K] [--seconds S]
//	                          [--out DIR] [--work DIR] [--only STORE]
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stores.h"
#include "workload.h"
#include "writers.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    int writers = 4;
    int64_t keys = 20000; // per writer; each writer makes twice as many puts
    double seconds = 30;  // a writer stops at this deadline even if not done
    std::string out = "bench/results";
    std::string work = "bench-work";
    std::string only;
};

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "multi_writer_bench: %s\n", what.c_str());
    exit(1);
}

// "w" and the writer's number, "-", the key's number: 16 bytes.
void make_key(char out[KEY_SIZE + 1], int writer, int64_t k) {
    snprintf(out, KEY_SIZE + 1, "w%d-%012" PRId64, writer % 10, k % 1000000000000);
}

// 100 bytes naming writer, key and version, so that no two writes agree.
void make_value(char out[VALUE_SIZE + 1], int writer, int64_t k, int32_t version) {
    int n = snprintf(out, VALUE_SIZE + 1, "writer %d key %" PRId64 " version %d ", writer, k, version);
    for (size_t i = static_cast<size_t>(n); i < VALUE_SIZE; i++)
        out[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(version)) % 26);
    out[VALUE_SIZE] = '\0';
}

// What the writers share with the parent, in one anonymous shared mapping.
struct Shared {
    std::atomic<int> ready;  // writers that have opened the database
    std::atomic<int> go;     // set by the parent once all are ready
    double start_us;         // when go was set
    struct PerWriter {
        std::atomic<int64_t> acked, errors;
        double end_us;
    } writer[16];
};

// Per writer and key: the last version acknowledged and the last tried.
struct Versions {
    std::atomic<int32_t> *acked, *tried;
};

void *shared_memory(size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        die("mmap failed");
    return p;
}

// The writer's process: half the puts insert its next new key, half
// replace one of its keys already stored, until every key is in and
// replaced about once, or the deadline.
[[noreturn]] void write_as(int me, const std::string &name, const std::string &dir, const Options &o, Shared *sh,
                           Versions v) {
    std::unique_ptr<Writer> writer = make_writer(name);
    if (!writer || !writer->open(dir))
        _exit(2);
    sh->ready.fetch_add(1);
    while (sh->go.load() == 0)
        sched_yield();
    double deadline = sh->start_us + o.seconds * 1e6;
    std::atomic<int32_t> *acked = v.acked + me * o.keys, *tried = v.tried + me * o.keys;
    char key[KEY_SIZE + 1], value[VALUE_SIZE + 1];
    int64_t inserted = 0;
    uint64_t x = splitmix64(static_cast<uint64_t>(me) + 1);
    for (int64_t op = 0; op < 2 * o.keys; op++) {
        if ((op & 255) == 0 && now_us() > deadline)
            break;
        int64_t k = (op % 2 == 0 || inserted == 0) && inserted < o.keys ? inserted++
                                                                         : static_cast<int64_t>((x = splitmix64(x)) % static_cast<uint64_t>(inserted));
        int32_t version = tried[k].load() + 1;
        tried[k].store(version);
        make_key(key, me, k);
        make_value(value, me, k, version);
        if (writer->put(key, KEY_SIZE, value, VALUE_SIZE)) {
            acked[k].store(version);
            sh->writer[me].acked.fetch_add(1);
        } else {
            sh->writer[me].errors.fetch_add(1);
        }
    }
    sh->writer[me].end_us = now_us();
    writer->close();
    _exit(0);
}

struct Outcome {
    int64_t acked_puts = 0, errors = 0, pairs_checked = 0, lost = 0, missing = 0;
    int crashed = 0, hung = 0, failed_open = 0;
    bool reopened = true;
    double seconds = 0;
};

Outcome run_store(Store &store, const Options &o) {
    Outcome out;
    const std::string name = store.info().name;
    std::string dir = o.work + "/multi-";
    for (char c : name)
        dir += isalnum(static_cast<unsigned char>(c)) ? c : '-';
    fs::remove_all(dir);
    fs::create_directories(dir);
    const int64_t total_keys = o.keys * o.writers;
    if (!store.open(dir, true, total_keys))
        die(name + ": create failed");
    store.close();

    auto *sh = static_cast<Shared *>(shared_memory(sizeof(Shared)));
    size_t version_bytes = sizeof(std::atomic<int32_t>) * static_cast<size_t>(total_keys);
    Versions v{static_cast<std::atomic<int32_t> *>(shared_memory(version_bytes)),
               static_cast<std::atomic<int32_t> *>(shared_memory(version_bytes))};
    fflush(nullptr);
    std::vector<pid_t> pids;
    for (int w = 0; w < o.writers; w++) {
        pid_t pid = fork();
        if (pid < 0)
            die("fork failed");
        if (pid == 0)
            write_as(w, name, dir, o, sh, v);
        pids.push_back(pid);
    }
    // All open, then all start at once; those whose open failed have exited.
    double wait_until = now_us() + 30e6;
    while (sh->ready.load() < o.writers && now_us() < wait_until) {
        int status;
        for (pid_t &pid : pids)
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                out.failed_open++;
                pid = -1;
            }
        if (sh->ready.load() + out.failed_open >= o.writers)
            break;
        usleep(200);
    }
    sh->start_us = now_us();
    sh->go.store(1);
    // Writers stop themselves at the deadline; one still running well past
    // it is stuck and is killed.
    double kill_at = sh->start_us + (o.seconds + 30) * 1e6;
    for (pid_t &pid : pids) {
        if (pid < 0)
            continue;
        int status = 0;
        pid_t got;
        while ((got = waitpid(pid, &status, WNOHANG)) == 0 && now_us() < kill_at)
            usleep(1000);
        if (got == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            out.hung++;
        } else if (WIFSIGNALED(status)) {
            out.crashed++;
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
            out.failed_open++;
        }
    }
    double end = sh->start_us;
    for (int w = 0; w < o.writers; w++) {
        out.acked_puts += sh->writer[w].acked.load();
        out.errors += sh->writer[w].errors.load();
        end = std::max(end, sh->writer[w].end_us);
    }
    out.seconds = (end - sh->start_us) / 1e6;

    // Every key with an acknowledged version must hold it, or a later one
    // whose put was tried but not acknowledged.
    out.reopened = store.open(dir, false, total_keys);
    char key[KEY_SIZE + 1], value[VALUE_SIZE + 1], got[1024];
    for (int w = 0; w < o.writers; w++)
        for (int64_t k = 0; k < o.keys; k++) {
            int32_t acked = v.acked[w * o.keys + k].load(), tried = v.tried[w * o.keys + k].load();
            if (acked == 0)
                continue;
            out.pairs_checked++;
            if (!out.reopened) {
                out.lost++;
                continue;
            }
            make_key(key, w, k);
            int size = store.get(key, KEY_SIZE, got);
            bool ok = false;
            for (int32_t ver = acked; ver <= tried && !ok && size == static_cast<int>(VALUE_SIZE); ver++) {
                make_value(value, w, k, ver);
                ok = memcmp(got, value, VALUE_SIZE) == 0;
            }
            if (!ok) {
                out.lost++;
                out.missing += size < 0;
            }
        }
    if (out.reopened)
        store.close();
    munmap(sh, sizeof(Shared));
    munmap(v.acked, version_bytes);
    munmap(v.tried, version_bytes);
    fs::remove_all(dir);
    return out;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--smoke") {
            o.keys = 300;
            o.seconds = 20;
        } else if (a == "--writers" && i + 1 < argc)
            o.writers = atoi(argv[++i]);
        else if (a == "--keys" && i + 1 < argc)
            o.keys = atoll(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            o.seconds = atof(argv[++i]);
        else if (a == "--out" && i + 1 < argc)
            o.out = argv[++i];
        else if (a == "--work" && i + 1 < argc)
            o.work = argv[++i];
        else if (a == "--only" && i + 1 < argc)
            o.only = argv[++i];
        else {
            fprintf(stderr, "usage: multi_writer_bench [--smoke] [--writers W] [--keys K] [--seconds S]\n"
                            "                          [--out DIR] [--work DIR] [--only STORE]\n");
            return 2;
        }
    }
    if (o.writers < 1 || o.writers > 16 || o.keys < 1)
        die("--writers must be 1 to 16 and --keys at least 1");
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::create_directories(o.out);
    fs::create_directories(o.work);

    std::ostringstream md;
    md << "### Several writers at once: " << o.writers << " processes, one database\n\n"
       << "Each writer has " << o.keys << " keys of its own (16 bytes, values of 100) and makes "
       << 2 * o.keys << " puts: every other put inserts its next new key, the rest replace one of "
          "its keys already stored, at random; all start together once all have opened the "
          "database, and each stops after "
       << o.seconds << " s if not done. A put counts as acknowledged when the store's call "
          "returned success. After all have exited, every key with an acknowledged put must hold "
          "its last acknowledged value (or a later one whose put failed): *lost* counts those that "
          "do not (*missing*: not found at all). *ops/s*: acknowledged puts of all writers per "
          "second of wall time.\n\n"
       << "| store | how writers share it | puts acknowledged | errors | seconds | ops/s in all | pairs checked | lost | of which missing | writers crashed / stuck / not opened |\n"
       << "|---|---|---|---|---|---|---|---|---|---|\n";
    std::ofstream tsv(o.out + "/multi_writer.tsv");
    tsv << "store\twriters\tacked_puts\terrors\tseconds\tops_per_s\tpairs_checked\tlost\tmissing\tcrashed\thung\n";

    for (auto &store : make_stores()) {
        std::string name = store->info().name;
        if (!make_writer(name) || (!o.only.empty() && o.only != name))
            continue;
        Outcome r = run_store(*store, o);
        double rate = r.seconds > 0 ? static_cast<double>(r.acked_puts) / r.seconds : 0;
        char line[512];
        snprintf(line, sizeof line,
                 "| %s | %s | %" PRId64 " | %" PRId64 " | %.2f | %.0f | %" PRId64 " | %s%" PRId64 "%s | %" PRId64
                 " | %d / %d / %d%s |\n",
                 name.c_str(), writer_locking(name), r.acked_puts, r.errors, r.seconds, rate, r.pairs_checked,
                 r.lost ? "**" : "", r.lost, r.lost ? "**" : "", r.missing, r.crashed, r.hung, r.failed_open,
                 r.reopened ? "" : "; reopen failed");
        md << line;
        tsv << name << "\t" << o.writers << "\t" << r.acked_puts << "\t" << r.errors << "\t" << r.seconds << "\t"
            << rate << "\t" << r.pairs_checked << "\t" << r.lost << "\t" << r.missing << "\t" << r.crashed << "\t"
            << r.hung << "\n";
        printf("multi-writer %-14s %d writers: %" PRId64 " acked, %" PRId64 " errors, %.2f s, %.0f ops/s, %" PRId64
               " of %" PRId64 " pairs lost (%" PRId64 " missing), %d crashed, %d stuck, %d not opened%s\n",
               name.c_str(), o.writers, r.acked_puts, r.errors, r.seconds, rate, r.lost, r.pairs_checked, r.missing,
               r.crashed, r.hung, r.failed_open, r.reopened ? "" : ", reopen failed");
    }
    md << "\n";
    std::ofstream(o.out + "/multi_writer.md") << md.str();
    return 0;
}
