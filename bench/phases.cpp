// phases.cpp --
//
//	The timed phases of phases.h.
#include "phases.h"

#include <sys/stat.h>

#include <filesystem>

#include "report.h"

namespace fs = std::filesystem;

// Runs the workload against a newly created database and records time, seam calls and memory for
// each stretch of work. The phases share one open store and depend on their order: the inserts
// supply the keys that the later ones fetch, scan and replace. Any wrong answer ends the program,
// so a returned result comes from a run whose checks all held.
void fresh_dir(const std::string &dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
}

PhaseRun run_phases(Store &store, const Workload &w, const std::string &dir) {
    PhaseRun r{};
    int64_t n = w.size();
    fresh_dir(dir);
    // Peak and base are taken before open, so what opening allocates counts as the store's.
    reset_peak();
    Resident base = resident_now();
    if (!store.open(dir, true, n))
        die(std::string(store.info().name) + ": open failed");
    char out[1024];
    auto phase = [&](Phase p, int64_t ops, auto body) {
        // Both the record position and the counters are running totals, so each phase notes where
        // it starts; 5000 us over 1000 operations is stored as 5.
        r.first_call[p] = g_record != nullptr ? g_record->size() : 0;
        Counts before = g_counts;
        double t0 = now_us();
        body();
        r.us[p] = (now_us() - t0) / static_cast<double>(ops);
        r.calls[p] = g_counts - before;
        r.ops[p] = ops;
    };
    phase(INSERT, n, [&] {
        for (uint32_t i : w.insert_order())
            if (!store.put(w.key(i), KEY_SIZE, w.value(i, 0), VALUE_SIZE))
                die(std::string(store.info().name) + ": put failed");
    });
    phase(FETCH, n, [&] {
        for (uint32_t i : w.fetch_order())
            if (store.get(w.key(i), KEY_SIZE, out) != static_cast<int>(VALUE_SIZE))
                die(std::string(store.info().name) + ": stored key not found");
    });
    phase(MISS, n, [&] {
        for (uint32_t i : w.fetch_order())
            if (store.get(w.missing(i), KEY_SIZE, out) >= 0)
                die(std::string(store.info().name) + ": missing key found");
    });
    phase(SCAN, n, [&] {
        int64_t seen = store.scan();
        if (seen != n)
            die(std::string(store.info().name) + ": scan saw " + std::to_string(seen) + " keys");
    });
    phase(REPLACE, static_cast<int64_t>(w.replace_order().size()), [&] {
        for (uint32_t i : w.replace_order())
            if (!store.put(w.key(i), KEY_SIZE, w.value(i, 1), VALUE_SIZE))
                die(std::string(store.info().name) + ": replace failed");
    });
    // Closes the last range: the calls of phase p run from first_call[p] up to, not including,
    // first_call[p + 1].
    r.first_call[PHASES] = g_record != nullptr ? g_record->size() : 0;
    r.grew = resident_since(base);
    store.close();
    return r;
}

DiskSize folder_size(const std::string &dir) {
    DiskSize s;
    for (const auto &e : fs::directory_iterator(dir)) {
        struct stat st;
        if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            s.apparent += st.st_size;
            // st_blocks is in units of 512 bytes whatever the file system's block size, so a file
            // with holes can show less here than its apparent size.
            s.allocated += static_cast<int64_t>(st.st_blocks) * 512;
        }
    }
    return s;
}
