// floor.h --
//
//	The floor under this engine's times: each system call its design makes,
//	timed alone on its own files, and the very calls of a run, recorded at
//	the seam and replayed bare.
#ifndef MORVO_BENCH_FLOOR_H
#define MORVO_BENCH_FLOOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "counting_seam.h"
#include "phases.h"

// Microseconds per call of each kind.
struct Floor {
    double page_read = 0, page_write = 0, dir_read = 0, dir_write = 0, dir_byte_write = 0, seek_data = 0;
    // The calls C priced at these times, per one of OPS operations.
    double of(const Counts &c, int64_t ops) const {
        return (c.page_read * page_read + c.page_write * page_write + c.dir_read * dir_read +
                c.dir_write * dir_write + c.dir_byte_write * dir_byte_write + c.seek * seek_data) /
               static_cast<double>(ops);
    }
};

// Times the calls on this engine's own two files in DB_DIR at their size
// after the workload: reads and writes of the pages that hold pairs, and of
// every directory block (writes put back the bytes that are there), so that
// the page cache holds exactly what the engine's calls see. REPS calls of
// each kind, median of three rounds.
Floor measure_floor(const std::string &db_dir, int64_t reps);

// Microseconds per operation of each phase's own calls of RUN, recorded in
// CALLS, replayed bare (median of three): the insert phase on new empty
// files in SCRATCH, as the engine began it, the others on the files the
// recorded run left in DB_DIR, which hold the same pages. The replay writes
// zeros where the engine wrote.
void replay_phases(const std::vector<Call> &calls, const PhaseRun &run, const std::string &db_dir,
                   const std::string &scratch, double out[PHASES]);

#endif
