// txn_rows.cpp --
//
//	The transaction rows of txn_rows.h.
#include "txn_rows.h"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "counting_seam.h"
#include "memory.h"
#include "phases.h"
#include "report.h"
#include "stores.h"
#include "workload.h"

namespace fs = std::filesystem;

namespace {

// The small memory cap of the spilling row: far below the changed pages
// of a transaction of all N at the N measured here.
constexpr int64_t SPILL_CAP = int64_t{1} << 20;

// How the puts of a row are grouped.
struct Grouping {
    const char *key;   // in the printed lines and txn.tsv
    std::string label; // in txn.md
    int64_t group;     // puts per transaction; 0: no transaction at all
    int64_t memory;    // dbm_set_transaction_memory before the puts; -1: not set
};

// Per op, then groups of 1, 100 and 10,000 puts (those smaller than N),
// all N in one transaction, and for this engine all N again under the
// small cap.
std::vector<Grouping> groupings(const StoreInfo &info, int64_t n) {
    std::vector<Grouping> g = {{"per-op", "per op (no transaction)", 0, -1}};
    if (!info.transactions)
        return g;
    if (1 < n)
        g.push_back({"1", "1 per transaction", 1, -1});
    if (100 < n)
        g.push_back({"100", "100 per transaction", 100, -1});
    if (10000 < n)
        g.push_back({"10000", "10,000 per transaction", 10000, -1});
    g.push_back({"all", "all N in one", n, -1});
    if (info.reads != EngineReads::NOT_OURS)
        g.push_back({"all-1MiB", "all N in one, 1 MiB in memory", n, SPILL_CAP});
    return g;
}

struct TxnRun {
    bool done = false;  // false: a transaction could not begin or commit
    std::string reason; // why, when not done
    double insert_us = 0, replace_us = 0;
    Counts insert_calls, replace_calls; // when counted
    Resident grew;      // resident memory added, the store open after the replaces
};

std::string failed(const StoreInfo &info, const char *call) {
    std::string prefix = info.reads != EngineReads::NOT_OURS ? "dbm_" : "";
    return prefix + call + ": " + strerror(errno);
}

// Puts every key of ORDER with its value of VERSION, in transactions of
// G.group puts (the last one may be smaller); false, with REASON, when a
// transaction does not begin or commit.
bool put_all(Store &s, const Workload &w, const std::vector<uint32_t> &order, int version, const Grouping &g,
             std::string &reason) {
    int64_t in_group = 0;
    for (uint32_t i : order) {
        if (g.group > 0 && in_group == 0 && !s.begin()) {
            reason = failed(s.info(), "begin");
            return false;
        }
        if (!s.put(w.key(i), KEY_SIZE, w.value(i, version), VALUE_SIZE))
            die(std::string(s.info().name) + ": put failed");
        if (g.group > 0 && ++in_group == g.group) {
            in_group = 0;
            if (!s.commit()) {
                reason = failed(s.info(), "commit");
                return false;
            }
        }
    }
    if (in_group > 0 && !s.commit()) {
        reason = failed(s.info(), "commit");
        return false;
    }
    return true;
}

// Every key is there once, and a sample of them has the value of the
// replaces: a commit that lost puts is no figure.
void check_replaced(Store &s, const Workload &w) {
    int64_t seen = s.scan();
    if (seen != w.size())
        die(std::string(s.info().name) + ": after the transactions the scan saw " + std::to_string(seen) + " keys");
    char out[1024];
    size_t sample = std::min<size_t>(w.fetch_order().size(), 1000);
    for (size_t j = 0; j < sample; j++) {
        uint32_t i = w.fetch_order()[j];
        if (s.get(w.key(i), KEY_SIZE, out) != static_cast<int>(VALUE_SIZE) ||
            memcmp(out, w.value(i, 1), VALUE_SIZE) != 0)
            die(std::string(s.info().name) + ": a committed replace is missing");
    }
}

// One row's run on a fresh database in DIR: the inserts, then the replaces.
TxnRun run_txn(Store &s, const Workload &w, const std::string &dir, const Grouping &g) {
    TxnRun r;
    fresh_dir(dir);
    reset_peak();
    Resident base = resident_now();
    if (!s.open(dir, true, w.size()))
        die(std::string(s.info().name) + ": open failed");
    bool ok = true;
    if (g.memory >= 0 && !s.set_transaction_memory(g.memory)) {
        r.reason = failed(s.info(), "set_transaction_memory");
        ok = false;
    }
    auto timed = [&](const std::vector<uint32_t> &order, int version, double &us, Counts &calls) {
        Counts before = g_counts;
        double t0 = now_us();
        ok = ok && put_all(s, w, order, version, g, r.reason);
        us = (now_us() - t0) / static_cast<double>(w.size());
        calls = g_counts - before;
    };
    timed(w.insert_order(), 0, r.insert_us, r.insert_calls);
    timed(w.fetch_order(), 1, r.replace_us, r.replace_calls);
    r.grew = resident_since(base);
    if (ok)
        check_replaced(s, w);
    s.close();
    r.done = ok;
    return r;
}

// The load average over 1, 5 and 15 minutes, as /proc/loadavg has it.
std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Runs per row: fewer than repeats_for gives, as a row of one put per
// transaction at 1e6 is a million commits.
int txn_repeats_for(const Options &o, int64_t n) {
    if (o.repeats > 0 || o.smoke)
        return repeats_for(o, n);
    return n <= 100000 ? 3 : 1;
}

} // namespace

void txn_rows(const Options &o, const std::vector<int64_t> &sizes, uint64_t seed) {
    auto stores = make_transaction_stores();
    if (!o.only.empty())
        std::erase_if(stores, [&](const auto &s) { return o.only != s->info().name; });
    std::ostringstream md;
    std::ofstream tsv(o.out + "/txn.tsv");
    tsv << "store\tn\ttransaction\tinsert_us\treplace_us\tinsert_calls\treplace_calls\tpeak_bytes\theap_bytes"
           "\tmapped_file_bytes\n";
    md << "### Transactions: inserts and replaces grouped\n\n"
       << "N new keys inserted in random order, then each of the N keys given a new value in another "
          "order (*replace*), the puts committed every 1, 100 or 10,000 puts or once for all N, "
          "beside *per op*: no transaction, each put on its own path (this engine write-through, "
          "LMDB one write transaction per put, Kyoto Cabinet and tkrzw a plain set). This engine "
          "keeps up to 64 MiB of a transaction's changed pages in memory (the default) and writes "
          "the rest to its journal as they change; *1 MiB in memory* sets "
          "dbm_set_transaction_memory(db, 1 MiB), so that nearly every changed page goes through "
          "the journal. LMDB: MDB_NOSYNC, one write transaction per group. Kyoto Cabinet: "
          "begin_transaction(false) and end_transaction(true), no sync. tkrzw's HashDBM has no "
          "transactions, and std::unordered_map (memory only) is the ceiling: per op alone. "
          "*Calls*: this engine's reads, writes, seeks, fstat and mapping calls per put at its "
          "I/O seam, from one more, untimed run, as in the table of system calls (the opens, "
          "truncates, unlinks and closes of the journal and the lock calls are not counted). "
          "*Resident*: as in the table of resident memory, around the first run of the row, "
          "with the store still open after the replaces. *n/a*: the store did not begin or commit "
          "a transaction; the reason is in the row.\n\n";
    const std::string load_at_start = load_average();
    for (int64_t n : sizes) {
        Workload w(n, seed);
        int reps = txn_repeats_for(o, n);
        md << "#### N = " << n_label(n) << " (" << reps << (reps == 1 ? " run" : " runs") << ")\n\n"
           << "| store | transaction | insert µs/put | replace µs/put | calls per insert · replace "
              "| resident: peak · heap · mapped file |\n"
           << "|---|---|---|---|---|---|\n";
        for (auto &store : stores) {
            Store &s = *store;
            const StoreInfo info = s.info();
            std::string dir = o.work + "/txn-" + folder_name(info.name);
            for (const Grouping &g : groupings(info, n)) {
                std::vector<double> ins, rep;
                TxnRun first;
                for (int r = 0; r < reps; r++) {
                    TxnRun run = run_txn(s, w, dir, g);
                    if (r == 0)
                        first = run;
                    if (!run.done)
                        break;
                    ins.push_back(run.insert_us);
                    rep.push_back(run.replace_us);
                }
                if (!first.done) {
                    printf("%-14s N=%-9" PRId64 " txn %-9s n/a (%s)\n", info.name, n, g.key, first.reason.c_str());
                    md << "| " << info.name << " | " << g.label << " | n/a (" << first.reason << ") | n/a | | |\n";
                    tsv << info.name << "\t" << n << "\t" << g.key << "\tn/a\tn/a\t\t\t\t\t\n";
                    continue;
                }
                std::string calls_md, calls_tsv = "\t";
                if (info.reads != EngineReads::NOT_OURS) {
                    count_calls(true);
                    TxnRun counted = run_txn(s, w, dir, g);
                    count_calls(false);
                    double ic = per_op(counted.insert_calls.total(), n), rc = per_op(counted.replace_calls.total(), n);
                    calls_md = fmt(ic, 3) + " · " + fmt(rc, 3);
                    calls_tsv = fmt(ic, 3) + "\t" + fmt(rc, 3);
                }
                double mi = median(ins), mr = median(rep);
                const Resident &grew = first.grew;
                printf("%-14s N=%-9" PRId64 " txn %-9s insert %9.3f replace %9.3f us/op%s%s, resident: peak +%s, "
                       "heap +%s, mapped file +%s\n",
                       info.name, n, g.key, mi, mr, calls_md.empty() ? "" : ", calls ", calls_md.c_str(),
                       human(grew.peak).c_str(), human(grew.anon).c_str(), human(grew.file).c_str());
                md << "| " << info.name << " | " << g.label << " | " << fmt(mi) << " | " << fmt(mr) << " | "
                   << calls_md << " | " << human(grew.peak) << " · " << human(grew.anon) << " · "
                   << human(grew.file) << " |\n";
                tsv << info.name << "\t" << n << "\t" << g.key << "\t" << fmt(mi, 3) << "\t" << fmt(mr, 3) << "\t"
                    << calls_tsv << "\t" << grew.peak << "\t" << grew.anon << "\t" << grew.file << "\n";
            }
            fs::remove_all(dir);
        }
        md << "\n";
    }
    md << "Load average (1, 5, 15 min) at the start of these rows " << load_at_start << ", at the end "
       << load_average() << ".\n\n";
    std::ofstream(o.out + "/txn.md") << md.str();
}
