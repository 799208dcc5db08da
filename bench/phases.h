// phases.h --
//
//	The five timed phases of the workload on one store (insert, fetch,
//	fetch missing keys, scan, replace 10%), with the calls each makes at
//	the engine's seam when they are counted, and the folder a store lives
//	in.
#ifndef MORVO_BENCH_PHASES_H
#define MORVO_BENCH_PHASES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "counting_seam.h"
#include "memory.h"
#include "stores.h"
#include "workload.h"

enum Phase { INSERT, FETCH, MISS, SCAN, REPLACE, PHASES };
inline const char *const phase_names[PHASES] = {"insert", "fetch", "fetch-missing", "scan", "replace-10%"};

struct PhaseRun {
    Resident grew;       // resident memory added by the store, open, after all phases
    double us[PHASES];   // microseconds per operation
    Counts calls[PHASES]; // calls of the whole phase (engine, when counted)
    int64_t ops[PHASES];
    size_t first_call[PHASES + 1]; // the phase's calls in *g_record, when recorded
};

// One run of the five phases on a fresh database in DIR, closed afterwards.
PhaseRun run_phases(Store &store, const Workload &w, const std::string &dir);

// DIR made anew, empty.
void fresh_dir(const std::string &dir);

struct DiskSize {
    int64_t apparent = 0, allocated = 0;
};

// The apparent and allocated sizes of the files in DIR.
DiskSize folder_size(const std::string &dir);

#endif
