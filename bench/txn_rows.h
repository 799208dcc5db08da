// txn_rows.h --
//
//	Inserts and replaces grouped in transactions: N new keys, then a new
//	value for each of the N keys, committed every 1, 100 or 10,000 puts or
//	once for all N, beside the path of one put at a time, on this engine
//	(both ways of reading) and on the peers that have transactions, with
//	tkrzw and a std::unordered_map for comparison.
#ifndef MORVO_BENCH_TXN_ROWS_H
#define MORVO_BENCH_TXN_ROWS_H

#include <cstdint>
#include <vector>

#include "options.h"

// Runs the rows at each N of SIZES (for the stores --only leaves), prints
// a line per row and writes txn.md and txn.tsv into the output folder. A
// row whose store refuses to begin a transaction (this engine while
// dbm_begin fails with ENOSYS) is printed and written as "n/a".
void txn_rows(const Options &o, const std::vector<int64_t> &sizes, uint64_t seed);

#endif
