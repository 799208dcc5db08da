// options.cpp --
//
//	The command line of options.h.
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

// Walks the arguments left to right and sets fields of o as it goes, so a repeated option
// overwrites its earlier value, while --sizes appends; repeats_for then turns those fields and n
// into a run count.
bool parse_options(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--smoke")
            o.smoke = true;
        else if (a == "--large")
            o.large = true;
        else if (a == "--repeats" && i + 1 < argc)
            o.repeats = atoi(argv[++i]);
        else if (a == "--out" && i + 1 < argc)
            o.out = argv[++i];
        else if (a == "--work" && i + 1 < argc)
            o.work = argv[++i];
        else if (a == "--sizes" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            // Going through atof lets sizes be written as 1e5 as well as 100000; a fraction is cut
            // off by the cast.
            for (std::string item; std::getline(list, item, ',');)
                o.sizes.push_back(static_cast<int64_t>(atof(item.c_str())));
        } else if (a == "--only" && i + 1 < argc) {
            o.only = argv[++i];
            o.skip_extras = true;
        } else if (a == "--txn-only")
            o.txn_only = true;
        else if (a == "--rows-only") {
            o.rows_only = true;
            o.skip_extras = true;
        }
        else {
            // An option that needs a value but comes last also ends up here, since its i + 1 <
            // argc test fails.
            fprintf(stderr, "usage: engine_bench [--smoke] [--large] [--repeats R] [--out DIR] [--work DIR]\n"
                            "                    [--sizes N,N,...] [--only STORE] [--txn-only] [--rows-only]\n");
            return false;
        }
    }
    return true;
}

int repeats_for(const Options &o, int64_t n) {
    // An explicit positive count wins even over --smoke; zero or less falls through to the
    // defaults.
    if (o.repeats > 0)
        return o.repeats;
    if (o.smoke)
        return 1;
    // Both bounds are inclusive: 100000 gives 5 runs, 1000000 gives 3, 1000001 gives 1.
    return n <= 100000 ? 5 : n <= 1000000 ? 3 : 1;
}
