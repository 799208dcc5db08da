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

template <typename Get>
void time_lookups(const Workload &w, int repeats, Get get, Row &row) {
    char out[1024];
    auto pass = [&](bool missing) {
        double start = now_us();
        for (uint32_t i : w.fetch_order()) {
            int got = get(missing ? w.missing(i) : w.key(i), out);
            if ((got < 0) != missing)
                die(row.store + (missing ? ": a missing key was found" : ": a key was not found"));
        }
        return (now_us() - start) / static_cast<double>(w.size());
    };
    pass(false); // the first pass brings the files into the page cache
    std::vector<double> hits, misses;
    for (int r = 0; r < repeats; r++) {
        hits.push_back(pass(false));
        misses.push_back(pass(true));
    }
    row.hit_us = median(hits);
    row.miss_us = median(misses);
}

// Bytes the reopened handle's page summary may take; -1 leaves the default.
int64_t summary_memory = -1;

Row engine_row(const Workload &w, const std::string &dir, bool mapped, int repeats) {
    Row row;
    row.store = mapped ? "ours (mapped)" : "ours (pread)";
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
    time_lookups(w, repeats, [&](const char *k, char *out) {
        datum v = dbm_fetch(db, datum{const_cast<char *>(k), static_cast<int32_t>(KEY_SIZE)});
        if (v.dptr == nullptr)
            return -1;
        memcpy(out, v.dptr, static_cast<size_t>(v.dsize));
        return static_cast<int>(v.dsize);
    }, row);
    row.grew = resident_bytes() - before;
#ifdef HAVE_PAGE_SUMMARY
    if (db->summary != nullptr) {
        int64_t used = 0;
        for (uint32_t s = 0; s < db->summary->capacity; s++)
            used += summary_find(db->summary, static_cast<int32_t>(db->summary->slots[s].page)) ==
                    &db->summary->slots[s];
        row.summary_bytes = used * static_cast<int64_t>(sizeof(SummarySlot));
        row.summary_reserved = int64_t{db->summary->capacity} * static_cast<int64_t>(sizeof(SummarySlot));
        row.summary_resident = resident_in(db->summary->slots, row.summary_reserved);
    }
#endif
    dbm_close(db);
    return row;
}

Row peer_row(Store &store, const Workload &w, const std::string &dir, int repeats) {
    Row row;
    row.store = store.info().name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!store.open(dir, true, w.size()))
        die(row.store + ": open failed");
    for (uint32_t i : w.insert_order())
        if (!store.put(w.key(i), KEY_SIZE, w.value(i, 0), VALUE_SIZE))
            die(row.store + ": put failed");
    store.close();
    malloc_trim(0);
    int64_t before = resident_bytes();
    if (!store.open(dir, false, w.size()))
        die(row.store + ": reopen failed");
    time_lookups(w, repeats, [&](const char *k, char *out) { return store.get(k, KEY_SIZE, out); }, row);
    row.grew = resident_bytes() - before;
    store.close();
    return row;
}

Row map_row(const Workload &w, int repeats) {
    Row row;
    row.store = "std::unordered_map";
    malloc_trim(0);
    int64_t before = resident_bytes();
    {
        std::unordered_map<std::string, std::string> map;
        map.reserve(static_cast<size_t>(w.size()));
        for (uint32_t i : w.insert_order())
            map[std::string(w.key(i), KEY_SIZE)] = std::string(w.value(i, 0), VALUE_SIZE);
        std::string probe(KEY_SIZE, ' ');
        time_lookups(w, repeats, [&](const char *k, char *out) {
            probe.assign(k, KEY_SIZE);
            auto it = map.find(probe);
            if (it == map.end())
                return -1;
            memcpy(out, it->second.data(), it->second.size());
            return static_cast<int>(it->second.size());
        }, row);
        row.grew = resident_bytes() - before;
    }
    return row;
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
       << "µs per lookup (median of " << repeats << " passes over every key in random order, after one warm-up pass), "
          "16-byte keys, 100-byte values; all stores in one process, one after another. \"grew\" is the resident "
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
        std::vector<Row> rows;
        auto wanted = [&](const std::string &row) {
            if (only.empty())
                return true;
            for (const std::string &prefix : only)
                if (row.rfind(prefix, 0) == 0)
                    return true;
            return false;
        };
        if (wanted("ours (mapped)"))
            rows.push_back(engine_row(w, work + "/lookup-mapped", true, repeats));
        if (wanted("ours (pread)"))
            rows.push_back(engine_row(w, work + "/lookup-pread", false, repeats));
        for (auto &store : make_stores()) {
            if (store->info().reads != EngineReads::NOT_OURS || std::string(store->info().name).rfind("sqlite", 0) == 0)
                continue; // this engine is measured above; SQLite is no hash store
            if (wanted(store->info().name))
                rows.push_back(peer_row(*store, w, work + "/lookup-" + store->info().name, repeats));
        }
        if (wanted("std::unordered_map"))
            rows.push_back(map_row(w, repeats));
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
        fs::remove_all(work + "/lookup-mapped");
    }
    md << '\n';
    fs::remove_all(work);
    return 0;
}
