// sparse_scan.h --
//
//	The key scan of a small but deep database, whose page file is mostly
//	hole: skipping the holes with lseek SEEK_DATA, and page by page as on a
//	platform that cannot tell holes from data.
#ifndef MORVO_BENCH_SPARSE_SCAN_H
#define MORVO_BENCH_SPARSE_SCAN_H

#include <cstdint>
#include <string>

struct SparseScan {
    int64_t keys = 0, apparent = 0, allocated = 0;
    double ms_skip = 0, ms_no_skip = 0;
    int64_t calls_skip = 0, calls_no_skip = 0;
    bool same_keys = false;
};

// Makes in DIR a database of NKEYS keys whose hashes agree in their low
// BITS bits and scans it both ways. The database stays in DIR.
SparseScan sparse_scan(const std::string &dir, int bits, int nkeys);

// Prints the result's line and returns its table for engine.md.
std::string sparse_scan_section(const SparseScan &sp, int bits);

#endif
