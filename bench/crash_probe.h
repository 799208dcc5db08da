// crash_probe.h --
//
//	Which stores keep every acknowledged store when the process storing is
//	killed with SIGKILL.
#ifndef MORVO_BENCH_CRASH_PROBE_H
#define MORVO_BENCH_CRASH_PROBE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stores.h"

// Each store's note for the table, by name: "yes" or "**no**" and how many
// of the acknowledged pairs were lost, over one kill (SMOKE: into 2e4
// pairs) or three kills into an insert of 1e6 pairs, in folders below WORK.
std::map<std::string, std::string> kill_notes(const std::vector<std::unique_ptr<Store>> &stores,
                                              const std::string &work, bool smoke, uint64_t seed);

#endif
