// report.cpp --
//
//	The formatting helpers of report.h.
#include "report.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

// Turns figures into short text for reports and names into folder names, each helper working from
// its arguments alone. The exception is die, which prints the message and ends the process with
// status 1.
std::string fmt(double v, int digits) {
    char b[64];
    snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

std::string human(int64_t bytes) {
    char b[64];
    if (bytes >= (int64_t{1} << 30))
        snprintf(b, sizeof b, "%.2f GiB", static_cast<double>(bytes) / (1 << 30));
    else if (bytes >= (1 << 20))
        snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    else if (bytes >= (1 << 10))
        snprintf(b, sizeof b, "%.1f KiB", static_cast<double>(bytes) / (1 << 10));
    else
        snprintf(b, sizeof b, "%" PRId64 " B", bytes);
    return b;
}

std::string n_label(int64_t n) {
    int e = 0;
    int64_t m = n;
    // Trailing zeros move into the exponent: 20000 becomes 2e4, 1500 becomes 15e2 and 7 becomes
    // 7e0.
    while (m >= 10 && m % 10 == 0) {
        m /= 10;
        e++;
    }
    return m == 1 ? "1e" + std::to_string(e) : std::to_string(m) + "e" + std::to_string(e);
}

std::string folder_name(const std::string &name) {
    std::string out;
    for (char c : name) {
        if (isalnum(static_cast<unsigned char>(c)))
            out += c;
        else if (!out.empty() && out.back() != '-')
            out += '-';
    }
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    return out;
}

double per_op(int64_t calls, int64_t ops) {
    return static_cast<double>(calls) / static_cast<double>(ops);
}

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "engine_bench: %s\n", what.c_str());
    exit(1);
}
