// sync_bench.cpp --
//
//	Durable changes: the time of one durable commit of 1 and of 100 puts,
//	this engine in DBM_SYNC_COMMIT beside SQLite (WAL and rollback
//	journal, synchronous=FULL) and LMDB (its default sync), and of one
//	durable put outside any transaction, this engine in DBM_SYNC_ALWAYS
//	beside Kyoto Cabinet with OAUTOSYNC, SQLite in autocommit and LMDB.
//	Each commit is timed alone (median and 90th percentile); the stores of
//	a table are open side by side and take turns in blocks of commits, so
//	that the load of a shared machine falls on all of them alike. The
//	syncs per commit (fsync, fdatasync, msync, sync_file_range, sync,
//	syncfs) are counted by strace -f -c over a run of the same commits in
//	a child process, less a run without them, divided by their number.
//
//	Writes sync_durable.md and sync.tsv into --out. No figure is checked
//	against any limit.
//
//	Usage: sync_bench [--smoke] [--out DIR] [--work DIR] [--commits N]
//	                  [--no-strace]
//	       sync_bench --child STORE --group G --warmup W --commits N --work DIR
//	(the second form is the counted run: it makes STORE's database, then
//	W + N commits of G puts, G = 0 meaning puts outside transactions).
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "durable_stores.h"
#include "report.h"
#include "workload.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    bool smoke = false;
    bool strace = true;
    std::string out = "bench/results";
    std::string work = "bench-work";
    int64_t commits = 0; // of one put; 0: by mode
    std::string child;   // --child: the counted run of this store
    int64_t group = 1, warmup = 0;
};

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--smoke")
            o.smoke = true;
        else if (a == "--no-strace")
            o.strace = false;
        else if (a == "--out" && more)
            o.out = argv[++i];
        else if (a == "--work" && more)
            o.work = argv[++i];
        else if (a == "--commits" && more)
            o.commits = atoll(argv[++i]);
        else if (a == "--child" && more)
            o.child = argv[++i];
        else if (a == "--group" && more)
            o.group = atoll(argv[++i]);
        else if (a == "--warmup" && more)
            o.warmup = atoll(argv[++i]);
        else {
            fprintf(stderr, "usage: sync_bench [--smoke] [--out DIR] [--work DIR] [--commits N] [--no-strace]\n"
                            "       sync_bench --child STORE --group G --warmup W --commits N --work DIR\n");
            return false;
        }
    }
    return true;
}

// The seed of the engine benchmark, so that the keys are the same.
constexpr uint64_t SEED = 20261221;

// A store's rows: the stores of the table, and puts per commit (0: a put
// outside any transaction, itself the durable change).
std::vector<std::unique_ptr<DurableStore>> stores_for(int64_t group) {
    return group == 0 ? make_always_stores() : make_commit_stores();
}

// Puts G keys of W from its insert order at NEXT on in one commit (G = 0:
// one put alone); dies on a failure.
void one_commit(DurableStore &s, const Workload &w, int64_t group, int64_t &next) {
    const auto &order = w.insert_order();
    if (group > 0 && !s.begin())
        die(std::string(s.name()) + ": begin failed");
    for (int64_t j = 0; j < std::max<int64_t>(group, 1); j++, next++) {
        uint32_t i = order[static_cast<size_t>(next)];
        if (!s.put(w.key(i), KEY_SIZE, w.value(i, 0), VALUE_SIZE))
            die(std::string(s.name()) + ": put failed");
    }
    if (group > 0 && !s.commit())
        die(std::string(s.name()) + ": commit failed");
}

// A store's database made anew in DIR with the first PREFILL keys, then
// opened in its durable mode.
void ready(DurableStore &s, const Workload &w, const std::string &dir, int64_t prefill) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!s.create(dir, w, prefill))
        die(std::string(s.name()) + ": create failed");
    if (!s.open(dir))
        die(std::string(s.name()) + ": open failed");
}

int64_t prefill_for(bool smoke) { return smoke ? 1000 : 100000; }

// The counted run (--child): what strace sees, nothing printed.
int child_run(const Options &o) {
    for (auto &store : stores_for(o.group)) {
        if (o.child != store->name())
            continue;
        int64_t prefill = prefill_for(o.smoke);
        Workload w(prefill + (o.warmup + o.commits) * std::max<int64_t>(o.group, 1), SEED);
        std::string dir = o.work + "/" + folder_name(store->name());
        ready(*store, w, dir, prefill);
        int64_t next = prefill;
        for (int64_t c = 0; c < o.warmup + o.commits; c++)
            one_commit(*store, w, o.group, next);
        store->close();
        fs::remove_all(dir);
        return 0;
    }
    die("no store named " + o.child);
}

// The syncs of one counted run, by call, from strace -c's summary in FILE.
std::map<std::string, int64_t> read_strace_summary(const std::string &file) {
    std::map<std::string, int64_t> calls;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        if (w.size() >= 5 && w.back() != "total" && isdigit(static_cast<unsigned char>(w[0][0])))
            calls[w.back()] = atoll(w[3].c_str());
    }
    return calls;
}

struct SyncCount {
    bool done = false;
    std::string why;                    // when not done
    std::map<std::string, double> per;  // syncs per commit, by call
    double total = 0;
};

std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The syncs per commit of STORE at GROUP puts: two counted runs under
// strace, with COMMITS commits after WARMUP and with none after it.
SyncCount count_syncs(const Options &o, const std::string &store, int64_t group, int64_t warmup, int64_t commits) {
    SyncCount r;
    if (!o.strace) {
        r.why = "not counted (--no-strace)";
        return r;
    }
    std::string self = fs::read_symlink("/proc/self/exe");
    std::map<std::string, int64_t> runs[2];
    for (int k = 0; k < 2; k++) {
        std::string summary = o.work + "/strace-" + folder_name(store) + ".txt";
        // LeakSanitizer cannot run under ptrace: a sanitized build counts
        // without it.
        std::string cmd = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -c --seccomp-bpf -e trace=fsync,fdatasync,msync,sync_file_range,sync,syncfs -o " +
                          shell_quote(summary) + " " + shell_quote(self) + (o.smoke ? " --smoke" : "") +
                          " --child " + shell_quote(store) + " --group " + std::to_string(group) + " --warmup " +
                          std::to_string(warmup) + " --commits " + std::to_string(k == 0 ? commits : 0) +
                          " --work " + shell_quote(o.work + "/counted") + " > /dev/null 2>&1";
        int rc = system(cmd.c_str());
        if (rc != 0) {
            r.why = "strace run failed (status " + std::to_string(rc) + ")";
            return r;
        }
        runs[k] = read_strace_summary(summary);
        fs::remove(summary);
    }
    for (auto &[call, n] : runs[0]) {
        double per = per_op(n - runs[1][call], commits);
        if (per != 0)
            r.per[call] = per;
        r.total += per;
    }
    r.done = true;
    return r;
}

std::string syncs_cell(const SyncCount &c) {
    if (!c.done)
        return c.why;
    std::string cell = fmt(c.total);
    std::string by;
    for (auto &[call, per] : c.per)
        by += (by.empty() ? "" : ", ") + call + " " + fmt(per);
    return by.empty() ? cell : cell + " (" + by + ")";
}

// The value at fraction Q of the sorted samples (nearest rank).
double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

std::string run_output(const char *cmd) {
    std::string out;
    if (FILE *p = popen(cmd, "r")) {
        char b[512];
        while (fgets(b, sizeof b, p))
            out += b;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

double load_one_minute() {
    std::ifstream f("/proc/loadavg");
    double one = 0;
    f >> one;
    return one;
}

// The CPUs this process may run on (taskset's list), as "0-3" ranges.
std::string allowed_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return "unknown";
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (!CPU_ISSET(c, &set))
            continue;
        int last = c;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set))
            last++;
        // Appended piece by piece: g++ 12 warns (-Wrestrict, wrongly) on
        // the one expression.
        if (!out.empty())
            out += ',';
        out += std::to_string(c);
        if (last > c) {
            out += '-';
            out += std::to_string(last);
        }
        c = last;
    }
    return out + " (" + std::to_string(CPU_COUNT(&set)) + " of " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
           ")";
}

std::string file_system_of(const std::string &path) {
    std::string type = run_output(("df -T " + shell_quote(path) + " | awk 'NR == 2 {print $2 \" on \" $1}'").c_str());
    return type.empty() ? "unknown" : type;
}

double mean(const std::vector<double> &us) {
    double sum = 0;
    for (double u : us)
        sum += u;
    return us.empty() ? 0 : sum / static_cast<double>(us.size());
}

struct Row {
    std::string store, mode;
    int64_t group;
    std::vector<double> us; // one per commit
    SyncCount syncs;
};

// One table: every store of GROUP open side by side on its own database,
// WARMUP untimed commits each, then COMMITS timed commits each, taken in
// turns of a block; then the syncs counted.
std::vector<Row> run_table(const Options &o, int64_t group, int64_t warmup, int64_t commits) {
    auto stores = stores_for(group);
    int64_t prefill = prefill_for(o.smoke);
    int64_t per_commit = std::max<int64_t>(group, 1);
    Workload w(prefill + (warmup + commits) * per_commit, SEED);
    std::vector<Row> rows(stores.size());
    std::vector<int64_t> next(stores.size(), prefill);
    for (size_t s = 0; s < stores.size(); s++) {
        rows[s] = {stores[s]->name(), stores[s]->mode(), group, {}, {}};
        ready(*stores[s], w, o.work + "/" + folder_name(stores[s]->name()), prefill);
        for (int64_t c = 0; c < warmup; c++)
            one_commit(*stores[s], w, group, next[s]);
    }
    const int64_t block = std::max<int64_t>(1, commits / 20);
    for (int64_t done = 0; done < commits; done += block)
        for (size_t s = 0; s < stores.size(); s++)
            for (int64_t c = done; c < std::min(commits, done + block); c++) {
                double t0 = now_us();
                one_commit(*stores[s], w, group, next[s]);
                rows[s].us.push_back(now_us() - t0);
            }
    for (size_t s = 0; s < stores.size(); s++) {
        stores[s]->close();
        fs::remove_all(o.work + "/" + folder_name(stores[s]->name()));
        Row &r = rows[s];
        printf("%-26s puts/commit %-3" PRId64 " median %9.1f mean %9.1f p90 %9.1f us/commit\n", r.store.c_str(),
               group, quantile(r.us, 0.5), mean(r.us), quantile(r.us, 0.9));
    }
    for (Row &r : rows) {
        r.syncs = count_syncs(o, r.store, group, warmup, commits);
        printf("%-26s puts/commit %-3" PRId64 " syncs/commit %s\n", r.store.c_str(), group,
               syncs_cell(r.syncs).c_str());
    }
    return rows;
}

// The rows of one table, with the medians against this engine's (the
// first row).
void table_md(std::ostream &md, std::ofstream &tsv, const std::vector<Row> &rows) {
    double ours = quantile(rows.front().us, 0.5);
    for (const Row &r : rows) {
        double m = quantile(r.us, 0.5), p90 = quantile(r.us, 0.9), avg = mean(r.us);
        md << "| " << r.store << " | " << r.mode << " | " << (r.group == 0 ? "1 (alone)" : std::to_string(r.group))
           << " | " << fmt(m, 1) << " | " << fmt(avg, 1) << " | " << fmt(p90, 1) << " | " << syncs_cell(r.syncs) << " | "
           << (ours > 0 ? fmt(m / ours) + "×" : "–") << " |\n";
        tsv << r.store << "\t" << r.group << "\t" << r.us.size() << "\t" << fmt(m, 3) << "\t" << fmt(avg, 3) << "\t" << fmt(p90, 3) << "\t"
            << (r.syncs.done ? fmt(r.syncs.total, 3) : "n/a") << "\n";
    }
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o))
        return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::create_directories(o.work);
    if (!o.child.empty())
        return child_run(o);
    fs::create_directories(o.out);

    const int64_t warmup = o.smoke ? 2 : 20;
    const int64_t one_put = o.commits > 0 ? o.commits : o.smoke ? 20 : 5000;
    const int64_t hundred_put = std::max<int64_t>(one_put / 4, 1);
    const std::string uptime_start = run_output("uptime");
    const double load_start = load_one_minute();

    std::vector<Row> commit_rows = run_table(o, 1, warmup, one_put);
    std::vector<Row> hundred_rows = run_table(o, 100, warmup, hundred_put);
    std::vector<Row> always_rows = run_table(o, 0, warmup, one_put);

    const std::string uptime_end = run_output("uptime");
    const double load_end = load_one_minute();
    const bool loaded = std::max(load_start, load_end) >= 1.0;

    std::ofstream tsv(o.out + "/sync.tsv");
    tsv << "store\tputs_per_commit\tcommits\tmedian_us\tmean_us\tp90_us\tsyncs_per_commit\n";
    std::ostringstream md;
    md << "### Durable commits: time and syncs per commit\n\n"
       << "Each store opened so that a commit that returned survives a power cut, by its own "
          "documentation, on a database of "
       << n_label(prefill_for(o.smoke))
       << " pairs (16-byte keys, 100-byte values, made and synced before the timing); each "
          "commit inserts new keys. *Median*, *mean* and *p90*: µs per commit, each commit timed alone "
          "(begin, puts, commit), over "
       << one_put << " commits of 1 put and " << hundred_put << " of 100 (after " << warmup
       << " untimed ones); the stores of a table are open side by side in one process and take "
          "turns in blocks of commits, so that the machine's load falls on all of them alike. "
          "*Syncs per commit*: fsync, fdatasync, msync, sync_file_range, sync and syncfs counted by "
          "`strace -f -c` over a run of the same commits in a child process, less a run without "
          "them, divided by their number. *× ours*: median against this engine's first row. "
          "*ours (off)* is not durable: the difference to it is what the syncs cost. The mean "
          "counts the commits that checkpoint (write back what a write-ahead journal held), which "
          "the median leaves out.\n\n"
       << "- File system of the run: " << file_system_of(o.work) << "; CPUs allowed: " << allowed_cpus() << "\n"
       << "- `uptime` at the start: " << uptime_start << "\n"
       << "- `uptime` at the end: " << uptime_end << "\n"
       << (loaded ? "- The machine was shared and loaded during this run (load average ≥ 1): these are "
                    "the figures of a loaded machine, not the project's; compare the ratios.\n"
                  : "- The machine is shared: compare the ratios rather than the times.\n")
       << "\n#### One durable commit of 1 put and of 100 puts\n\n"
       << "| store | how a commit is made durable | puts per commit | median µs | mean µs | p90 µs | syncs "
          "per commit | × ours |\n|---|---|---|---|---|---|---|---|\n";
    table_md(md, tsv, commit_rows);
    table_md(md, tsv, hundred_rows);
    md << "\n#### One durable put alone (no transaction)\n\n"
       << "Every put its own durable change: this engine in DBM_SYNC_ALWAYS, Kyoto Cabinet with "
          "OAUTOSYNC (alone, as its documentation offers it, and with OAUTOTRAN, which makes each "
          "change atomic as ours is), SQLite synchronous=FULL in autocommit (a transaction per "
          "statement), LMDB a synced write transaction per put. "
       << one_put << " puts per store.\n\n"
       << "| store | how a put is made durable | puts per commit | median µs | mean µs | p90 µs | syncs per "
          "put | × ours |\n|---|---|---|---|---|---|---|---|\n";
    table_md(md, tsv, always_rows);
    md << "\n";
    std::ofstream(o.out + "/sync_durable.md") << md.str();
    return 0;
}
