// engine_bench.cpp --
//
//	The engine-level benchmark, one process run: the same workload on this
//	engine, reading through its mappings and by pread alone
//	(MORVOSDBM_MMAP=0), and on every peer store, the cost of the bare
//	system calls the engine's design has to make (the floor), the system
//	calls per operation counted at the engine's I/O seam, memory held by an
//	open handle and the resident memory of each store, the
//	key scan over a small but deep sparse database with and without the
//	hole skip, the growth of the cost with N, inserts and replaces grouped
//	in transactions of several sizes, and which stores keep every
//	acknowledged store when the process is killed.
//
//	Prints one line per measurement ("store N phase us/op") and writes into
//	the output folder: engine.md (the tables) and txn.md (the transaction
//	rows), and engine.tsv, scale.tsv, floor.tsv, rss.tsv, txn.tsv for the
//	plots. No figure is checked against any limit.
//
//	This file holds the rows of the main table and the sections built from
//	them; each measurement lives in a file of its own (phases, floor,
//	engine_work, memory, crash_probe, sparse_scan, txn_rows), the seam that
//	counts the engine's calls in counting_seam, the output helpers in report.
//
//	Usage: engine_bench [--smoke] [--large] [--repeats R] [--out DIR]
//	                    [--work DIR] [--sizes N,N,...] [--only STORE]
//	                    [--txn-only] [--rows-only]
//
//	--txn-only runs the transaction rows alone (txn.md, txn.tsv);
//	--rows-only the main table's rows alone (the timed phases of each
//	store, into engine.md), for comparing two builds of the engine.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "counting_seam.h"
#include "crash_probe.h"
#include "engine_work.h"
#include "floor.h"
#include "memory.h"
#include "options.h"
#include "phases.h"
#include "report.h"
#include "sdbm.h"
#include "sparse_scan.h"
#include "stores.h"
#include "txn_rows.h"
#include "workload.h"

namespace fs = std::filesystem;

namespace {

// The tables this engine alone has, filled at each N by look_inside.
struct InsideTables {
    std::ostringstream floor_md, ratio_md, calls_md;
    std::ofstream floor_tsv;
    Floor floor; // the floor at the present N
};

// This engine (store S, its database of W left in DIR by the timed runs
// whose medians are T): its calls counted in one more, untimed run, the
// floor timed on its files (once per N, when FLOOR_DONE is false: both
// modes leave the same files), the calls replayed bare, a fetch of a
// cached page, and for pread the engine's own work.
void look_inside(Store &s, const Workload &w, const std::string &dir, const std::string &work_dir,
                 const std::vector<double> t[PHASES], int64_t floor_reps, bool &floor_done, InsideTables &tables) {
    const EngineReads reads = s.info().reads;
    const int64_t n = w.size();
    std::ostringstream &floor_md = tables.floor_md, &ratio_md = tables.ratio_md, &calls_md = tables.calls_md;
    std::ofstream &floor_tsv = tables.floor_tsv;
    const char *mode = reads == EngineReads::MAPPED ? "mapped" : "pread";
    std::vector<Call> calls;
    count_calls(true);
    g_record = &calls;
    PhaseRun counted = run_phases(s, w, dir);
    g_record = nullptr;
    count_calls(false);
    double work[PHASES] = {};
    if (reads == EngineReads::PREAD)
        engine_work(w, dir, work[FETCH], work[MISS]);
    Floor &f = tables.floor;
    if (!floor_done) {
        f = measure_floor(dir, floor_reps);
        floor_done = true;
        floor_tsv << n << "\t" << fmt(f.page_read, 3) << "\t" << fmt(f.page_write, 3) << "\t"
                  << fmt(f.dir_read, 3) << "\t" << fmt(f.dir_write, 3) << "\t"
                  << fmt(f.dir_byte_write, 3) << "\t" << fmt(f.seek_data, 3) << "\n";
        floor_md << "| " << n_label(n) << " | " << fmt(f.page_read) << " | " << fmt(f.page_write)
                 << " | " << fmt(f.dir_read) << " | " << fmt(f.dir_write) << " | "
                 << fmt(f.dir_byte_write) << " | " << fmt(f.seek_data) << " |\n";
    }
    CachedFetch cf = cached_fetch(w, dir, reads);
    // Last, as the replay writes zeros where the engine wrote.
    double bare[PHASES];
    replay_phases(calls, counted, dir, work_dir + "/replay", bare);
    calls.clear();
    calls.shrink_to_fit();
    for (int p = 0; p < PHASES; p++)
        if (counted.calls[p].total() == 0)
            bare[p] = 0; // nothing replayed: only the timer's cost
    for (Phase p : {INSERT, FETCH, MISS, SCAN, REPLACE}) {
        double alone = f.of(counted.calls[p], counted.ops[p]);
        double m = median(t[p]);
        ratio_md << "| " << n_label(n) << " | " << mode << " | " << phase_names[p] << " | " << fmt(m)
                 << " | " << fmt(per_op(counted.calls[p].total(), counted.ops[p]), 3) << " | "
                 << fmt(alone) << " | " << (alone > 0 ? fmt(m / alone) + "×" : "–") << " | "
                 << fmt(bare[p]) << " | " << (bare[p] > 0 ? fmt(m / bare[p]) + "×" : "–") << " | "
                 << (work[p] > 0 ? fmt(work[p], 3) : "") << " |\n";
        printf("%-14s N=%-9" PRId64 " %-14s floor %.3f (calls alone) %.3f (replayed) us/op, ratio %.2f / %.2f\n",
               s.info().name, n, phase_names[p], alone, bare[p], alone > 0 ? m / alone : 0,
               bare[p] > 0 ? m / bare[p] : 0);
    }
    for (int p = 0; p < PHASES; p++) {
        const Counts &c = counted.calls[p];
        int64_t ops = counted.ops[p];
        calls_md << "| " << n_label(n) << " | " << mode << " | " << phase_names[p] << " | "
                 << fmt(per_op(c.page_read, ops), 3) << " | " << fmt(per_op(c.page_write, ops), 3)
                 << " | " << fmt(per_op(c.dir_read, ops), 3) << " | "
                 << fmt(per_op(c.dir_write, ops), 3) << " | " << fmt(per_op(c.dir_byte_write, ops), 3)
                 << " | " << fmt(per_op(c.map, ops), 3) << " | " << fmt(per_op(c.seek + c.other, ops), 3)
                 << " | " << fmt(per_op(c.total(), ops), 3) << " |\n";
    }
    calls_md << "| " << n_label(n) << " | " << mode << " | fetch, cached page | | | | | | | | "
             << fmt(cf.calls_per_op, 3) << " (" << fmt(cf.us, 3) << " µs) |\n";
    printf("%-14s N=%-9" PRId64 " cached-fetch   %9.3f us/op %.3f calls/op\n", s.info().name, n,
           cf.us, cf.calls_per_op);
}

// The heap and resident memory tables: HEAP and RESIDENT by store, then
// by N in SIZES; rss.tsv beside them.
std::string memory_tables(const std::vector<std::unique_ptr<Store>> &stores, const std::vector<int64_t> &sizes,
                          const std::vector<std::vector<int64_t>> &heap,
                          const std::vector<std::vector<Resident>> &resident, const std::string &out_dir) {
    std::ostringstream memory_md, rss_md;
    memory_md << "### Heap held by an open database\n\n"
              << "Heap in use after opening, fetching every key (at most 1e6 of them) and scanning, minus before opening "
                 "(glibc mallinfo2; memory-mapped files are not heap and not counted).\n\n| store |";
    rss_md << "### Resident memory of each store\n\n"
           << "Measured in the benchmark's own process around the first run of the five phases: "
              "freed heap given back (malloc_trim) and the peak reset (/proc/self/clear_refs) "
              "before the store opens, then read from /proc/self/status with the store still "
              "open after the last phase. *Peak*: the highest resident size during the run "
              "above the size before it. *Heap*: anonymous memory added (RssAnon). *Mapped "
              "file*: pages of the store's files mapped into the process and resident "
              "(RssFile + RssShmem): page cache the kernel shares and can drop, counted here "
              "because the store reads it in place. Stores that read by pread use the page "
              "cache too, but outside the process.\n\n"
           << "| store |";
    for (int64_t n : sizes) {
        memory_md << " N = " << n_label(n) << " |";
        rss_md << " N = " << n_label(n) << ": peak · heap · mapped file |";
    }
    memory_md << "\n|---|";
    rss_md << "\n|---|";
    for (size_t i = 0; i < sizes.size(); i++) {
        memory_md << "---|";
        rss_md << "---|";
    }
    memory_md << "\n";
    rss_md << "\n";
    std::ofstream rss_tsv(out_dir + "/rss.tsv");
    rss_tsv << "store\tn\tpeak_bytes\theap_bytes\tmapped_file_bytes\n";
    for (size_t si = 0; si < stores.size(); si++) {
        memory_md << "| " << stores[si]->info().name << " |";
        for (int64_t h : heap[si])
            memory_md << " " << human(h) << " |";
        memory_md << "\n";
        rss_md << "| " << stores[si]->info().name << " |";
        for (size_t i = 0; i < resident[si].size(); i++) {
            const Resident &g = resident[si][i];
            rss_md << " " << human(g.peak) << " · " << human(g.anon) << " · " << human(g.file) << " |";
            rss_tsv << stores[si]->info().name << "\t" << sizes[i] << "\t" << g.peak << "\t" << g.anon << "\t"
                    << g.file << "\n";
        }
        rss_md << "\n";
    }
    memory_md << "\n`sizeof(DBM)` = " << sizeof(DBM) << " bytes.\n\n";
    rss_md << "\n";

    return memory_md.str() + rss_md.str();
}

// Scale: this engine's insert and fetch as N grows (each N in SCALE), in
// both modes, with its calls; scale.tsv beside the table.
std::string scale_section(const Options &o, const std::vector<int64_t> &scale, uint64_t seed) {
    std::ofstream scale_tsv(o.out + "/scale.tsv");
    scale_tsv << "n\tinsert_us_mapped\tfetch_us_mapped\tinsert_us_pread\tfetch_us_pread\tinsert_calls_mapped"
                 "\tfetch_calls_mapped\tinsert_calls_pread\tfetch_calls_pread\tfetch_dir_reads_pread\n";
    std::ostringstream scale_md;
    scale_md << "### Scale: this engine as N grows\n\n"
             << "| N | reads | insert µs | fetch µs | calls per insert | calls per fetch | dir block reads per fetch |\n"
             << "|---|---|---|---|---|---|---|\n";
    {
        auto mapped = make_engine_store(EngineReads::MAPPED);
        auto pread_only = make_engine_store(EngineReads::PREAD);
        for (int64_t n : scale) {
            Workload w(n, seed);
            int reps = repeats_for(o, n);
            scale_tsv << n;
            std::ostringstream calls_cols;
            for (Store *engine : {mapped.get(), pread_only.get()}) {
                std::vector<double> ins, fet;
                std::string dir = o.work + "/scale";
                for (int r = 0; r < reps; r++) {
                    PhaseRun run = run_phases(*engine, w, dir);
                    ins.push_back(run.us[INSERT]);
                    fet.push_back(run.us[FETCH]);
                }
                count_calls(true);
                PhaseRun counted = run_phases(*engine, w, dir);
                count_calls(false);
                double ic = per_op(counted.calls[INSERT].total(), n), fc = per_op(counted.calls[FETCH].total(), n);
                double fd = per_op(counted.calls[FETCH].dir_read, n);
                const char *mode = engine == mapped.get() ? "mapped" : "pread";
                scale_tsv << "\t" << fmt(median(ins), 3) << "\t" << fmt(median(fet), 3);
                calls_cols << "\t" << fmt(ic, 3) << "\t" << fmt(fc, 3);
                if (engine == pread_only.get())
                    calls_cols << "\t" << fmt(fd, 3);
                scale_md << "| " << n_label(n) << " | " << mode << " | " << fmt(median(ins)) << " | "
                         << fmt(median(fet)) << " | " << fmt(ic) << " | " << fmt(fc, 3) << " | " << fmt(fd) << " |\n";
                printf("scale %-6s   N=%-9" PRId64 " insert %.3f fetch %.3f us/op, calls %.2f / %.3f, dir reads/fetch %.2f\n",
                       mode, n, median(ins), median(fet), ic, fc, fd);
                fs::remove_all(dir);
            }
            scale_tsv << calls_cols.str() << "\n";
        }
    }
    return scale_md.str();
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse_options(argc, argv, o))
        return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    count_calls(false); // the seam notes which descriptors are directory files
    fs::create_directories(o.out);
    fs::create_directories(o.work);
    const uint64_t seed = 20261221;

    std::vector<int64_t> sizes = o.smoke ? std::vector<int64_t>{1000} : std::vector<int64_t>{10000, 100000, 1000000};
    std::vector<int64_t> scale = o.smoke ? std::vector<int64_t>{300, 1000}
                                         : std::vector<int64_t>{1000, 3000, 10000, 30000, 100000, 300000, 1000000};
    if (o.large) {
        sizes.push_back(10000000);
        scale.push_back(3000000);
        scale.push_back(10000000);
    }
    const int64_t floor_reps = o.smoke ? 2000 : 200000;
    std::vector<int64_t> txn_sizes = o.smoke ? std::vector<int64_t>{2000} : std::vector<int64_t>{100000, 1000000};

    if (!o.sizes.empty())
        sizes = txn_sizes = o.sizes;
    if (o.txn_only) {
        txn_rows(o, txn_sizes, seed);
        return 0;
    }
    auto stores = make_stores();
    if (!o.only.empty()) {
        std::erase_if(stores, [&](const auto &s) { return o.only != s->info().name; });
        if (stores.empty())
            die("no store named " + o.only);
    }
    std::ostringstream md;
    std::ofstream tsv(o.out + "/engine.tsv");
    tsv << "store\tn\tphase\tus_per_op\n";

    // Which stores keep every acknowledged store when killed.
    std::map<std::string, std::string> crash_note;
    if (!o.skip_extras)
        crash_note = kill_notes(stores, o.work, o.smoke, seed);

    md << "### Engine level: microseconds per operation (median of repeats)\n\n"
       << "16-byte keys, 100-byte values, seed " << seed
       << "; insert in random order, fetch every key in another order, fetch N missing keys, "
          "scan all keys (per key), replace 10% of the keys. Sizes: apparent / allocated bytes "
          "of all the store's files after the run. *kill -9 safe*: every store acknowledged "
          "before a SIGKILL was found after reopening (three kills during an insert of 1e6 "
          "pairs, counted over all three).\n\n";

    InsideTables inside;
    inside.ratio_md << "### Each phase of this engine against the floor of the calls it makes\n\n"
             << "*Calls alone*: the calls per operation counted at the I/O seam, each priced at its "
                "time alone from the table above. *Replayed*: the very calls the phase made, "
                "recorded at the seam and replayed bare in the same order (the insert on new empty "
                "files), which prices them where they really fell. *Engine's own work* (pread "
                "rows): µs per lookup with the seam served from a private memory map of the files "
                "(no system call at all); in mapped mode a lookup makes no system call, so its "
                "time is the engine's own work.\n\n"
             << "| N | reads | phase | µs/op | calls/op | floor, calls alone | ratio | floor, replayed | ratio | engine's own work |\n"
             << "|---|---|---|---|---|---|---|---|---|---|\n";
    inside.floor_tsv.open(o.out + "/floor.tsv");
    inside.floor_tsv << "n\tpage_read\tpage_write\tdir_read\tdir_write\tdir_byte_write\tseek_data\n";
    inside.floor_md << "### The floor: each system call of the engine's design, timed alone\n\n"
             << "Positioned calls in the engine's own files at that N, at random pages that "
                "hold pairs and random directory blocks (page cache warm; each write puts back "
                "the bytes just read, as the engine writes a page it has read), µs per call.\n\n"
             << "| N | 1 KB pread | 1 KB pwrite | 4 KB dir pread | 4 KB dir pwrite | 1-byte dir pwrite | lseek SEEK_DATA |\n"
             << "|---|---|---|---|---|---|---|\n";
    inside.calls_md << "### System calls per operation (this engine, counted at its I/O seam)\n\n"
             << "Every call the engine makes goes through its table `os_calls`; each is counted "
                "there. *Dir byte writes*: a directory bit set inside the file, written as its "
                "one byte. *Map*: mmap, munmap and madvise (a mapping grown as the files grow). "
                "*Other*: fstat and lseek.\n\n"
             << "| N | reads | phase | page reads | page writes | dir block reads | dir block writes | dir byte writes | map | other | in all |\n"
             << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    std::vector<std::vector<int64_t>> heap(stores.size());
    std::vector<std::vector<Resident>> resident(stores.size());

    // The largest N once more, one row per store, for the bar chart.
    std::ofstream bars(o.out + "/bars.tsv");
    bars << "store";
    for (const char *p : phase_names)
        bars << "\t" << p;
    bars << "\n";

    for (int64_t n : sizes) {
        Workload w(n, seed);
        int reps = repeats_for(o, n);
        md << "#### N = " << n_label(n) << " (" << reps << (reps == 1 ? " run" : " runs") << ")\n\n"
           << "| store | mode | insert | fetch | fetch missing | scan /key | replace | size | kill -9 safe |\n"
           << "|---|---|---|---|---|---|---|---|---|\n";
        bool floor_done = false;
        for (size_t si = 0; si < stores.size(); si++) {
            Store &s = *stores[si];
            const EngineReads reads = s.info().reads;
            std::string dir = o.work + "/" + folder_name(s.info().name);
            std::vector<double> t[PHASES];
            for (int r = 0; r < reps; r++) {
                PhaseRun run = run_phases(s, w, dir);
                for (int p = 0; p < PHASES; p++)
                    t[p].push_back(run.us[p]);
                if (r == 0)
                    resident[si].push_back(run.grew);
            }
            DiskSize size = folder_size(dir);
            md << "| " << s.info().name << " | " << s.info().mode;
            if (n == sizes.back()) {
                bars << s.info().name;
                for (int p = 0; p < PHASES; p++)
                    bars << "\t" << fmt(median(t[p]), 3);
                bars << "\n";
            }
            for (int p = 0; p < PHASES; p++) {
                double m = median(t[p]);
                md << " | " << fmt(m);
                tsv << s.info().name << "\t" << n << "\t" << phase_names[p] << "\t" << fmt(m, 3) << "\n";
                printf("%-14s N=%-9" PRId64 " %-14s %9.3f us/op\n", s.info().name, n, phase_names[p], m);
            }
            const Resident &g = resident[si].back();
            printf("%-14s N=%-9" PRId64 " resident: peak +%s, heap +%s, mapped file +%s\n", s.info().name, n,
                   human(g.peak).c_str(), human(g.anon).c_str(), human(g.file).c_str());
            md << " | " << human(size.apparent) << " / " << human(size.allocated) << " | "
               << crash_note[s.info().name] << " |\n";
            if (o.rows_only) {
                fs::remove_all(dir);
                continue;
            }
            heap[si].push_back(heap_of_open_store(s, w, dir));

            if (reads != EngineReads::NOT_OURS)
                look_inside(s, w, dir, o.work, t, floor_reps, floor_done, inside);
            fs::remove_all(dir);
        }
        md << "\n";
    }
    if (o.rows_only) {
        std::ofstream(o.out + "/engine.md") << md.str();
        return 0;
    }

    std::string memory_md = memory_tables(stores, sizes, heap, resident, o.out);
    std::string scale_md = scale_section(o, o.skip_extras ? std::vector<int64_t>{} : scale, seed);

    // The key scan of a small but deep database.
    const int sparse_bits = o.smoke || o.skip_extras ? 12 : 18;
    SparseScan sp = sparse_scan(o.work + "/sparse", sparse_bits, 24);
    std::string sparse_md = sparse_scan_section(sp, sparse_bits);
    // The deep database stays in the work folder for the Tcl level.

    std::ofstream(o.out + "/engine.md") << md.str() << inside.floor_md.str() << "\n"
                                        << inside.ratio_md.str() << "\n"
                                        << inside.calls_md.str() << "\n"
                                        << scale_md << "\n"
                                        << memory_md << sparse_md;
    if (!sp.same_keys)
        die("sparse scan: the two scans disagree");

    txn_rows(o, txn_sizes, seed);
    return 0;
}
