// report.h --
//
//	How the engine benchmark writes its figures: numbers, byte sizes and
//	sizes of N as the tables show them, store names as folder names, and
//	the one way it gives up.
#ifndef MORVO_BENCH_REPORT_H
#define MORVO_BENCH_REPORT_H

#include <cstdint>
#include <string>

// V with DIGITS digits after the point.
std::string fmt(double v, int digits = 2);

// BYTES in B, KiB, MiB or GiB, whichever reads best.
std::string human(int64_t bytes);

// N as its leading digits and a power of ten: "1e5", "3e4", "1234e0".
std::string n_label(int64_t n);

// A store's name as a folder name: letters and digits kept, runs of
// anything else one dash ("ours (mapped)" -> "ours-mapped").
std::string folder_name(const std::string &name);

// CALLS per one of OPS operations.
double per_op(int64_t calls, int64_t ops);

// Prints WHAT to standard error and exits with status 1.
[[noreturn]] void die(const std::string &what);

#endif
