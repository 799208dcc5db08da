// engine_work.h --
//
//	What a lookup of this engine costs besides its system calls: lookups
//	with the seam served from memory, and a fetch that lands on the page
//	the handle holds already.
#ifndef MORVO_BENCH_ENGINE_WORK_H
#define MORVO_BENCH_ENGINE_WORK_H

#include <string>

#include "stores.h"
#include "workload.h"

// Microseconds per fetch and per missing fetch of the whole workload on the
// database in DIR, read by pread with the seam served from memory (median
// of three, after one pass that touches every mapped page).
void engine_work(const Workload &w, const std::string &dir, double &fetch_us, double &miss_us);

struct CachedFetch {
    double calls_per_op;
    double us;
};

// System calls and microseconds of a fetch of the key just fetched, on the
// database in DIR opened to read as READS says (up to 20,000 keys).
CachedFetch cached_fetch(const Workload &w, const std::string &dir, EngineReads reads);

#endif
