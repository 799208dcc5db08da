// memory.h --
//
//	Memory a store holds, measured in the benchmark's own process: the
//	resident sizes from /proc/self/status around a run, and the heap held
//	by an open handle.
#ifndef MORVO_BENCH_MEMORY_H
#define MORVO_BENCH_MEMORY_H

#include <cstdint>
#include <string>

#include "stores.h"
#include "workload.h"

// Resident memory of this process, in bytes (from /proc/self/status):
// all of it, its peak since the last reset_peak, anonymous memory (heap),
// and pages of mapped files (and shared memory) that are resident.
struct Resident {
    int64_t rss = 0, peak = 0, anon = 0, file = 0;
};

Resident resident_now();

// What has been added since BASE (taken right after reset_peak): the peak
// is measured from BASE's resident size.
Resident resident_since(const Resident &base);

// Gives freed heap back and resets the peak to the present size, so that
// the next peak is a store's own (clear_refs "5"; where the kernel refuses,
// the peak stays the process's).
void reset_peak();

// Heap held while the database of W (already in DIR) is open, after up to
// a million keys have been fetched (every key up to 1e6; caches fill long
// before) and all scanned once.
int64_t heap_of_open_store(Store &store, const Workload &w, const std::string &dir);

#endif
