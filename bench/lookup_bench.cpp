// lookup_bench.cpp --
//
//	Lookups alone: µs per hit and per miss of this engine (mapped and by
//	pread) beside the peer stores and an in-memory std::unordered_map,
//	at each N, with the resident memory each store added and, for this
//	engine, the memory its page summary takes. Writes lookup.md and
//	lookup.tsv into --out. The machine's load is recorded beside every N.
//	No figure is checked against any limit.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdbm.h"
#if __has_include("page_summary.h")
#include "page_summary.h" // for the engine's summary size; a tree without one reports none
#define HAVE_PAGE_SUMMARY 1
#endif
#include "stores.h"
#include "workload.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "lookup_bench: %s\n", what.c_str());
    exit(1);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Bytes of [START, START + LENGTH) resident in memory, by mincore.
int64_t resident_in(const void *start, int64_t length) {
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t from = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
    uintptr_t to = reinterpret_cast<uintptr_t>(start) + static_cast<uintptr_t>(length);
    std::vector<unsigned char> in((to - from + page - 1) / page);
    if (mincore(reinterpret_cast<void *>(from), to - from, in.data()) != 0)
        return -1;
    int64_t resident = 0;
    for (unsigned char bit : in)
        resident += bit & 1;
    return resident * static_cast<int64_t>(page);
}

int64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string field;
    while (status >> field) {
        if (field == "VmRSS:") {
            int64_t kb;
            status >> kb;
            return kb << 10;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// What one lookup row measures: hit and miss µs (medians of REPEATS
// passes over every key), memory the store added, and for this engine its
// summary.
struct Row {
    std::string store;
    double hit_us = 0, miss_us = 0;
    int64_t grew = 0;
    int64_t summary_bytes = -1;    // slots in use × 64; -1 for a peer
    int64_t summary_resident = -1; // bytes of the slots' memory resident
    int64_t summary_reserved = -1;
};

// A store ready for lookups: GET copies the value of a key into OUT and
// returns its size, or -1 when the key is absent; CLOSE ends it.
struct Contender {
    Row row;
    std::function<int(const char *key, char *out)> get;
    std::function<void()> close;
    std::vector<double> hits, misses;
};

// µs per lookup of one pass over every key, present or missing, in the
// fetch order; dies on a wrong answer.
double lookup_pass(const Workload &w, Contender &c, bool missing) {
    char out[1024];
    double start = now_us();
    for (uint32_t i : w.fetch_order()) {
        int got = c.get(missing ? w.missing(i) : w.key(i), out);
        if ((got < 0) != missing)
            die(c.row.store + (missing ? ": a missing key was found" : ": a key was not found"));
    }
    return (now_us() - start) / static_cast<double>(w.size());
}

// The resident memory the store added from before its reopen to after its
// first pass, which brings its files into the page cache.
void warm_up(const Workload &w, Contender &c, int64_t before) {
    lookup_pass(w, c, false);
    c.row.grew = resident_bytes() - before;
}

// Bytes the reopened handle's page summary may take; -1 leaves the default.
int64_t summary_memory = -1;

void note_summary(DBM *db, Row &row) {
#ifdef HAVE_PAGE_SUMMARY
    if (db->summary != nullptr) {
        row.summary_reserved = int64_t{db->summary->capacity} * static_cast<int64_t>(sizeof(SummarySlot));
        // Before the count below, which reads every slot and so would map
        // the untouched ones (to the zero page, which mincore counts).
        row.summary_resident = resident_in(db->summary->slots, row.summary_reserved);
        int64_t used = 0;
        for (uint32_t s = 0; s < db->summary->capacity; s++)
            used += summary_find(db->summary, static_cast<int32_t>(db->summary->slots[s].page)) ==
                    &db->summary->slots[s];
        row.summary_bytes = used * static_cast<int64_t>(sizeof(SummarySlot));
    }
#else
    (void)db;
    (void)row;
#endif
}

void engine_contender(const Workload &w, const std::string &dir, bool mapped, Contender &c) {
    c.row.store = mapped ? "ours (mapped)" : "ours (pread)";
    fs::remove_all(dir);
    fs::create_directories(dir);
    use_engine_reads(mapped ? EngineReads::MAPPED : EngineReads::PREAD);
    std::string name = dir + "/db";
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    use_engine_reads(EngineReads::MAPPED);
    if (db == nullptr)
        die("open of " + name + " failed");
    for (uint32_t i : w.insert_order()) {
        datum key = {const_cast<char *>(w.key(i)), static_cast<int32_t>(KEY_SIZE)};
        datum value = {const_cast<char *>(w.value(i, 0)), static_cast<int32_t>(VALUE_SIZE)};
        if (dbm_store(db, key, value, DBM_REPLACE) != 0)
            die("store failed");
    }
    dbm_close(db);
    malloc_trim(0);
    int64_t before = resident_bytes();
    use_engine_reads(mapped ? EngineReads::MAPPED : EngineReads::PREAD);
    db = dbm_open(name.c_str(), O_RDONLY, 0);
    use_engine_reads(EngineReads::MAPPED);
    if (db == nullptr)
        die("reopen of " + name + " failed");
    if (summary_memory >= 0 && dbm_set_summary_memory(db, summary_memory) != 0)
        die("dbm_set_summary_memory failed");
    c.get = [db](const char *k, char *out) {
        datum v = dbm_fetch(db, datum{const_cast<char *>(k), static_cast<int32_t>(KEY_SIZE)});
        if (v.dptr == nullptr)
            return -1;
        memcpy(out, v.dptr, static_cast<size_t>(v.dsize));
        return static_cast<int>(v.dsize);
    };
    c.close = [db, &c]() {
        note_summary(db, c.row);
        dbm_close(db);
    };
    warm_up(w, c, before);
}

void peer_contender(Store &store, const Workload &w, const std::string &dir, Contender &c) {
    c.row.store = store.info().name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!store.open(dir, true, w.size()))
        die(c.row.store + ": open failed");
    for (uint32_t i : w.insert_order())
        if (!store.put(w.key(i), KEY_SIZE, w.value(i, 0), VALUE_SIZE))
            die(c.row.store + ": put failed");
    store.close();
    malloc_trim(0);
    int64_t before = resident_bytes();
    if (!store.open(dir, false, w.size()))
        die(c.row.store + ": reopen failed");
    c.get = [&store](const char *k, char *out) { return store.get(k, KEY_SIZE, out); };
    c.close = [&store]() { store.close(); };
    warm_up(w, c, before);
}

void map_contender(const Workload &w, std::unordered_map<std::string, std::string> &map, Contender &c) {
    c.row.store = "std::unordered_map";
    malloc_trim(0);
    int64_t before = resident_bytes();
    map.reserve(static_cast<size_t>(w.size()));
    for (uint32_t i : w.insert_order())
        map[std::string(w.key(i), KEY_SIZE)] = std::string(w.value(i, 0), VALUE_SIZE);
    c.get = [&map, probe = std::string(KEY_SIZE, ' ')](const char *k, char *out) mutable {
        probe.assign(k, KEY_SIZE);
        auto it = map.find(probe);
        if (it == map.end())
            return -1;
        memcpy(out, it->second.data(), it->second.size());
        return static_cast<int>(it->second.size());
    };
    c.close = [&map]() { std::unordered_map<std::string, std::string>().swap(map); };
    warm_up(w, c, before);
}

std::string mib(int64_t bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / (1 << 20));
    return text;
}

} // namespace

int main(int argc, char **argv) {
    bool smoke = false, large = false;
    int repeats = 3;
    std::string out = "bench/results", work = "bench-work";
    std::vector<int64_t> sizes;
    std::vector<std::string> only; // row names to run, by prefix; empty: all
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--smoke")
            smoke = true;
        else if (a == "--large")
            large = true;
        else if (a == "--repeats" && i + 1 < argc)
            repeats = atoi(argv[++i]);
        else if (a == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (a == "--work" && i + 1 < argc)
            work = argv[++i];
        else if (a == "--summary-memory" && i + 1 < argc)
            summary_memory = static_cast<int64_t>(atof(argv[++i]));
        else if (a == "--only" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                only.push_back(item);
        } else if (a == "--sizes" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                sizes.push_back(static_cast<int64_t>(atof(item.c_str())));
        } else {
            fprintf(stderr, "usage: lookup_bench [--smoke] [--large] [--repeats R] [--out DIR] [--work DIR] [--sizes N,...] [--only ROW,...]\n"
                            "                    [--summary-memory BYTES]\n");
            return 2;
        }
    }
    if (sizes.empty())
        sizes = smoke ? std::vector<int64_t>{1000} : std::vector<int64_t>{10000, 100000, 1000000};
    if (large && !smoke)
        sizes.push_back(10000000);
    if (smoke)
        repeats = 1;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::create_directories(out);
    std::ofstream md(out + "/lookup.md"), tsv(out + "/lookup.tsv");
    md << "## Lookups\n\n"
       << "µs per lookup (median of " << repeats << " passes over every key in random order, after one warm-up pass; "
          "all stores open at once, their passes taken in turn), "
          "16-byte keys, 100-byte values; all stores in one process. \"grew\" is the resident "
          "memory the reopened store added while looking up (file pages it mapped included); \"summary\" is the "
          "memory of this engine's page summary: the slots in use × 64 bytes, the memory of its slots resident "
          "(a 4 KiB page holds 64 slots), and the address space reserved. Load: 1, 5 and 15 minute averages "
          "before and after each N.\n\n"
       << "| N | load before / after | store | hit µs | miss µs | grew MiB | summary MiB: in use / resident (reserved) |\n"
       << "|---|---|---|---|---|---|---|\n";
    tsv << "n\tstore\thit_us\tmiss_us\tgrew_bytes\tsummary_bytes\tsummary_resident\tsummary_reserved\tload_"
           "before\tload_after\n";
    for (int64_t n : sizes) {
        Workload w(n, 0x5eed + static_cast<uint64_t>(n));
        std::string load_before = load_average();
        auto wanted = [&](const std::string &row) {
            if (only.empty())
                return true;
            for (const std::string &prefix : only)
                if (row.rfind(prefix, 0) == 0)
                    return true;
            return false;
        };
        // Every store is built and reopened first; then each pass of every
        // store follows the same pass of the one before, so that a change
        // in the machine's speed during the run falls on all of them alike.
        std::vector<std::unique_ptr<Store>> stores = make_stores();
        std::unordered_map<std::string, std::string> map;
        std::vector<Contender> contenders;
        contenders.reserve(stores.size() + 3);
        if (wanted("ours (mapped)"))
            engine_contender(w, work + "/lookup-mapped", true, contenders.emplace_back());
        if (wanted("ours (pread)"))
            engine_contender(w, work + "/lookup-pread", false, contenders.emplace_back());
        for (auto &store : stores) {
            if (store->info().reads != EngineReads::NOT_OURS || std::string(store->info().name).rfind("sqlite", 0) == 0)
                continue; // this engine is measured above; SQLite is no hash store
            if (wanted(store->info().name))
                peer_contender(*store, w, work + "/lookup-" + store->info().name, contenders.emplace_back());
        }
        if (wanted("std::unordered_map"))
            map_contender(w, map, contenders.emplace_back());
        for (int r = 0; r < repeats; r++)
            for (Contender &c : contenders) {
                c.hits.push_back(lookup_pass(w, c, false));
                c.misses.push_back(lookup_pass(w, c, true));
            }
        std::vector<Row> rows;
        for (Contender &c : contenders) {
            c.close();
            c.row.hit_us = median(c.hits);
            c.row.miss_us = median(c.misses);
            rows.push_back(c.row);
        }
        std::string load_after = load_average();
        for (const Row &r : rows) {
            printf("lookup %-20s N=%-9lld hit %7.3f miss %7.3f us  grew %s MiB  load %s / %s\n", r.store.c_str(),
                   static_cast<long long>(n), r.hit_us, r.miss_us, mib(r.grew).c_str(), load_before.c_str(),
                   load_after.c_str());
            char hit[32], miss[32];
            snprintf(hit, sizeof hit, "%.3f", r.hit_us);
            snprintf(miss, sizeof miss, "%.3f", r.miss_us);
            md << "| " << n << " | " << load_before << " / " << load_after << " | " << r.store << " | " << hit << " | "
               << miss << " | " << mib(r.grew) << " | "
               << (r.summary_bytes < 0 ? std::string()
                                       : mib(r.summary_bytes) + " / " + mib(r.summary_resident) + " (" +
                                             mib(r.summary_reserved) + ")")
               << " |\n";
            tsv << n << '\t' << r.store << '\t' << hit << '\t' << miss << '\t' << r.grew << '\t' << r.summary_bytes
                << '\t' << r.summary_resident << '\t' << r.summary_reserved << '\t' << load_before << '\t' << load_after << '\n';
        }
        fs::remove_all(work);
    }
    md << '\n';
    fs::remove_all(work);
    return 0;
}
