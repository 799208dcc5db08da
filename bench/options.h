// options.h --
//
//	The engine benchmark's command line.
#ifndef MORVO_BENCH_OPTIONS_H
#define MORVO_BENCH_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

struct Options {
    bool smoke = false;
    bool large = false;
    int repeats = 0; // 0: by size
    std::string out = "bench/results";
    std::string work = "bench-work";
    std::vector<int64_t> sizes; // --sizes: instead of the default ones
    std::string only;           // --only: one store alone (for profiling)
    bool skip_extras = false;   // --only: no kill test, scale or sparse scan
    bool txn_only = false;      // --txn-only: the transaction rows alone
    bool rows_only = false;     // --rows-only: the main table's rows alone
};

// Reads the command line into O; false (after the usage on standard
// error) when it is not understood.
bool parse_options(int argc, char **argv, Options &o);

// How many runs a measurement at N takes the median of.
int repeats_for(const Options &o, int64_t n);

#endif
