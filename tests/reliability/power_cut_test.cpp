// Power cuts, simulated over the engine's system-call seam in the manner
// of SQLite's crash tests and the ALICE and CrashMonkey studies. A seeded
// workload runs once on real files while a recorder logs every change to
// them and every sync (power_cut_disk.h). Then, for every point of that
// log and several seeded choices each, the files a disk could hold had
// the power failed there are written into a fresh folder; a handle opens
// them for writing (which completes a journal left whole) and reads every
// key and a whole scan; the tool's check looks at the files.
//
// What the disk model does:
//   - a file holds what its last sync (fsync or fdatasync, one to the
//     model) made durable, plus any subset of its later writes and
//     truncates, applied in their order; each write lands whole, is lost,
//     or is torn: only some of its 512-byte sectors land (a sector lands
//     whole or not at all); a file grows to the end of what landed, with
//     zeros in between;
//   - a name made, linked or removed since the last sync of the folder
//     may or may not have happened; a file that no name is left for is
//     gone, and a link of a file that is not there is not made.
// What it does not: a sector holding garbage, a sync that fails or lies,
// writes that reach the disk out of order within what a sync made
// durable, a file's size apart from its bytes, an fsync of a file making
// its name durable (ext4 does; the model is stricter), modes and owners,
// writes through mappings (the engine writes with pwrite only), and
// allocations that keep the size (they change no byte).
//
// The checks:
//   - DBM_SYNC_COMMIT (transactions) and DBM_SYNC_ALWAYS (stores and
//     deletes alone): the state read back is that after all the changes
//     acknowledged before the cut, or after the one in flight too; never
//     part of a transaction; the check finds nothing and no journal waits;
//   - DBM_SYNC_OFF with some dbm_sync calls, and stores outside
//     transactions in DBM_SYNC_COMMIT (where each commit counts as a
//     dbm_sync): the files open once a dbm_sync has made them durable;
//     every lookup and a scan end (a torn page may fail them); a pair on
//     a page not written since the last dbm_sync is there with its value;
//     with no write since it, the synced state is there whole and the
//     check finds nothing;
//   - in every mode, a crash state between two steps that kept every
//     write before the cut (as a kill there leaves the files) reads back
//     as the state after the changes that returned: a replay in the next
//     boot undoes no write that reached the disk;
//   - a second power cut while the next open completes a commit left in
//     the journal: the state is still one the first cut allows;
//   - every crash state is read back as in another boot (the boot id
//     seam), where commits the journal holds marked in place are replayed;
//   - calibration: with the journal's sync ignored, or the sync of N.pag
//     before a checkpoint gives the journal up, or dbm_sync's sync of
//     N.pag, or the syncs of a completion, or the replay after a reboot
//     (the crash state read in the same boot), the simulator must find
//     violations.
//
// MORVO_POWER_CUT_TRIALS sets the crash states tried per cut point
// (default 4: all writes landed, none, two seeded mixes; more also
// takes every cut whose state leaves a commit to complete),
// MORVO_POWER_CUT_SEED the workloads' seed (printed),
// MORVO_POWER_CUT_SEEDS how many seeds from it (default 1); with
// MORVO_POWER_CUT_LOG set each record is printed, step by step.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "journal_file.h"
#include "os_io.h"
#include "pair.h"
#include "power_cut_disk.h"
#include "sdbm.h"
#include "survey.h"
#include "test_support.h"
#include "txn_workload.h"

using namespace testing_support;
using power_cut::Event;

namespace {

long env_number(const char *name, long fallback) {
    const char *s = std::getenv(name);
    return s != nullptr && *s != '\0' ? std::atol(s) : fallback;
}

// One thing the workload did: a transaction, a store or delete, a dbm_sync.
struct Step {
    std::string what;
    size_t start = 0, end = 0; // its events are log[start, end)
    size_t model_after = 0;    // the state once it has returned
    bool durable = false;      // a dbm_sync, or a commit that syncs: all before it is on the disk
    std::map<std::string, int64_t> page_of; // durable: the page each pair lay on then
};

struct Recording {
    std::vector<Event> log;
    std::vector<Step> steps;
    std::vector<Pairs> models; // models[0] is empty
    std::set<std::string> keys;
    int pag_file = -1;
    std::set<int> lock_files; // N.lock and the temporary names it is made under
};

// Makes the workload's changes: new keys, replaces and deletes of live
// ones, values of 150 to 350 bytes (three to six pairs a page, a split
// every few stores).
struct ChangeMaker {
    std::mt19937 rng;
    int next_key = 0;

    explicit ChangeMaker(unsigned seed) : rng(seed) {}

    std::string value() {
        std::string v(150 + rng() % 201, '\0');
        for (char &c : v)
            c = static_cast<char>(rng() & 0xFF);
        return v;
    }

    // COUNT changes of LIVE, a share INSERTS of them (in percent) new
    // keys, REPLACES replaces, the rest deletes; LIVE follows them.
    std::vector<Change> make(Pairs &live, int count, unsigned inserts, unsigned replaces) {
        std::vector<Change> out;
        for (int i = 0; i < count; i++) {
            unsigned r = rng() % 100;
            if (live.empty() || r < inserts) {
                std::string k = "k" + std::to_string(next_key++);
                out.push_back({r % 2 ? Change::insert : Change::replace, k, value()});
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                out.push_back(r < inserts + replaces ? Change{Change::replace, it->first, value()}
                                                     : Change{Change::remove, it->first, ""});
            }
            apply_change(live, out.back());
        }
        return out;
    }
};

// Where each pair of the page file BYTES lies.
std::map<std::string, int64_t> pages_of_pairs(const std::string &bytes) {
    std::map<std::string, int64_t> out;
    unsigned char page[PAGE_SIZE];
    for (size_t at = 0; at + PAGE_SIZE <= bytes.size(); at += PAGE_SIZE) {
        memcpy(page, bytes.data() + at, PAGE_SIZE);
        if (!page_is_valid(page))
            continue;
        for (int k = 1;; k++) {
            datum key = page_nth_key(page, k);
            if (key.dptr == nullptr)
                break;
            out.emplace(as_string(key), static_cast<int64_t>(at / PAGE_SIZE));
        }
    }
    return out;
}

// The boot the workloads run in; every look at a crash state is another
// boot, whose page cache held nothing (journal commits marked in place
// are replayed only then). The calibration turns that off.
constexpr uint32_t WORKLOAD_BOOT = 1;
uint32_t boots_after = WORKLOAD_BOOT;
bool recover_in_the_same_boot = false;

void pretend_boot(uint32_t number) {
    unsigned char id[OS_BOOT_ID_SIZE] = {0xb0, 0x07};
    for (int i = 0; i < 4; i++)
        id[2 + i] = static_cast<unsigned char>(number >> (8 * i));
    os_pretend_boot(id);
}

// For its life, the process runs in the boot after a power cut.
struct AnotherBoot {
    AnotherBoot() { pretend_boot(recover_in_the_same_boot ? WORKLOAD_BOOT : ++boots_after); }
    ~AnotherBoot() { pretend_boot(WORKLOAD_BOOT); }
};

// Runs a workload's steps through one handle while the recorder logs what
// they do to the files, and keeps the model of the state after each.
class Workload {
  public:
    Workload(const std::string &folder, int mode) : mode_(mode), folder_(folder), recorder_(folder) {
        pretend_boot(WORKLOAD_BOOT);
        rec.models.push_back({});
        begin("open");
        db = dbm_open(name().c_str(), O_RDWR | O_CREAT, 0644);
        EXPECT_NE(db, nullptr) << strerror(errno);
        EXPECT_EQ(dbm_set_sync(db, mode), 0);
        end();
    }

    std::string name() const { return folder_ + "/db"; }

    void begin(const std::string &what) {
        Step s;
        s.what = what;
        s.start = recorder_.log().size();
        rec.steps.push_back(s);
    }

    // Ends the step: the state is LIVE once it has returned.
    void end(const Pairs *live = nullptr) {
        Step &s = rec.steps.back();
        s.end = recorder_.log().size();
        if (live != nullptr && *live != rec.models.back())
            rec.models.push_back(*live);
        s.model_after = rec.models.size() - 1;
    }

    void transaction(const std::vector<Change> &changes, Pairs &live, bool abort = false,
                     int64_t memory = -1) {
        begin((abort ? "aborted transaction of " : "transaction of ") + std::to_string(changes.size()));
        if (memory >= 0) {
            EXPECT_EQ(dbm_set_transaction_memory(db, memory), 0);
        }
        ASSERT_EQ(dbm_begin(db), 0) << strerror(errno);
        Pairs after = live;
        for (const Change &c : changes) {
            ASSERT_GE(apply_change(db, c), 0) << strerror(errno);
            apply_change(after, c);
            rec.keys.insert(c.key);
        }
        if (abort) {
            ASSERT_EQ(dbm_abort(db), 0);
        } else {
            ASSERT_EQ(dbm_commit(db), 0) << strerror(errno);
            live = after;
        }
        end(&live);
        if (!abort && mode_ != DBM_SYNC_OFF)
            mark_durable();
        if (memory >= 0) {
            EXPECT_EQ(dbm_set_transaction_memory(db, int64_t{64} << 20), 0);
        }
    }

    void change(const Change &c, Pairs &live) {
        begin((c.kind == Change::remove ? "delete " : "store ") + c.key);
        ASSERT_GE(apply_change(db, c), 0) << strerror(errno);
        apply_change(live, c);
        rec.keys.insert(c.key);
        end(&live);
    }

    // Closes the handle and opens a new one, which has synced nothing yet.
    void reopen() {
        begin("reopen");
        dbm_close(db);
        db = dbm_open(name().c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr) << strerror(errno);
        EXPECT_EQ(dbm_set_sync(db, mode_), 0);
        end();
    }

    void sync() {
        begin("dbm_sync");
        ASSERT_EQ(dbm_sync(db), 0) << strerror(errno);
        end();
        mark_durable();
    }

    // The step that ended made everything before it durable.
    void mark_durable() {
        rec.steps.back().durable = true;
        rec.steps.back().page_of = pages_of_pairs(read_file(name() + ".pag"));
    }

    Recording finish() {
        begin("close");
        dbm_close(db);
        end();
        EXPECT_EQ(recorder_.surprise(), "");
        EXPECT_EQ(recorder_.differences_from_real_files(), "");
        rec.log = recorder_.take_log();
        for (const Event &e : rec.log) {
            if (e.kind == Event::create && e.name == "db.pag")
                rec.pag_file = e.file;
            if (e.kind == Event::create && e.name.compare(0, 7, "db.lock") == 0)
                rec.lock_files.insert(e.file);
        }
        return std::move(rec);
    }

    DBM *db = nullptr;
    Recording rec;

  private:
    int mode_;
    std::string folder_;
    power_cut::Recorder recorder_;
};

// Transactions of 1, a few and about 100 changes, deletes alone, replaces
// alone, one aborted and two whose pages spill into the journal before
// the commit (a transaction memory of two pages); half-way the handle is
// closed and another opened, whose first commit syncs what it builds on.
Recording commit_workload(unsigned seed) {
    TempDir dir;
    Workload w(dir.path().string(), DBM_SYNC_COMMIT);
    ChangeMaker maker(seed);
    Pairs live;
    struct Txn {
        int count;
        unsigned inserts, replaces;
        bool abort;
        int64_t memory;
    };
    const Txn plan[] = {
        {1, 100, 0, false, -1},  {3, 60, 20, false, -1},  {100, 85, 10, false, -1},
        {1, 0, 0, false, -1},    {5, 0, 100, false, -1},  {40, 50, 25, false, -1},
        {20, 70, 10, true, 2 * PAGE_SIZE}, {30, 50, 25, false, 2 * PAGE_SIZE},
        {10, 0, 0, false, -1},   {1, 0, 100, false, -1},  {60, 60, 20, false, -1},
        {2, 50, 25, false, -1},
    };
    for (const Txn &t : plan) {
        if (&t == &plan[6])
            w.reopen();
        Pairs planned = live;
        w.transaction(maker.make(planned, t.count, t.inserts, t.replaces), live, t.abort, t.memory);
    }
    return w.finish();
}

// A transaction of 1,100 pages, each with one pair of 900 bytes: its
// journal, over 1 MiB, is written in more than one piece.
Recording big_commit_workload(unsigned seed) {
    TempDir dir;
    Workload w(dir.path().string(), DBM_SYNC_COMMIT);
    ChangeMaker maker(seed);
    Pairs live;
    Pairs planned = live;
    w.transaction(maker.make(planned, 3, 100, 0), live);
    std::vector<Change> big;
    for (int i = 0; i < 1100; i++)
        big.push_back({Change::insert, "big" + std::to_string(i), std::string(900, static_cast<char>('a' + i % 26))});
    w.transaction(big, live);
    planned = live;
    w.transaction(maker.make(planned, 3, 0, 50), live);
    return w.finish();
}

// Stores and deletes, each a durable commit of its own, two transactions
// among them, and a new handle half-way.
Recording always_workload(unsigned seed) {
    TempDir dir;
    Workload w(dir.path().string(), DBM_SYNC_ALWAYS);
    ChangeMaker maker(seed);
    Pairs live;
    for (int i = 0; i < 90; i++) {
        Pairs planned = live;
        if (i == 60)
            w.reopen();
        if (i == 40 || i == 70) {
            w.transaction(maker.make(planned, i == 40 ? 10 : 30, 50, 25), live);
            continue;
        }
        for (const Change &c : maker.make(planned, 1, i < 30 ? 90 : 50, 25)) {
            w.change(c, live);
        }
    }
    return w.finish();
}

// Stores and deletes outside transactions between durable commits and
// one dbm_sync: they are as in the off mode, and each commit makes them
// durable too.
Recording commit_and_stores_workload(unsigned seed) {
    TempDir dir;
    Workload w(dir.path().string(), DBM_SYNC_COMMIT);
    ChangeMaker maker(seed);
    Pairs live;
    const int sizes[] = {1, 5, 20, 2, 40};
    for (int i = 0; i < 70; i++) {
        Pairs planned = live;
        if (i % 12 == 11) {
            w.transaction(maker.make(planned, sizes[(i / 12) % 5], 50, 25), live);
        } else {
            for (const Change &c : maker.make(planned, 1, i < 30 ? 85 : 50, 25)) {
                w.change(c, live);
            }
        }
        if (i == 40)
            w.sync();
    }
    return w.finish();
}

// Stores and deletes, two transactions, dbm_sync now and then and last.
Recording off_workload(unsigned seed) {
    TempDir dir;
    Workload w(dir.path().string(), DBM_SYNC_OFF);
    ChangeMaker maker(seed);
    Pairs live;
    for (int i = 0; i < 110; i++) {
        Pairs planned = live;
        if (i == 50 || i == 90) {
            w.transaction(maker.make(planned, i == 50 ? 15 : 3, 50, 25), live);
        } else {
            for (const Change &c : maker.make(planned, 1, i < 40 ? 85 : 50, 25)) {
                w.change(c, live);
            }
        }
        if (i == 20 || i == 45 || i == 80 || i == 104)
            w.sync();
    }
    return w.finish();
}

// What a handle reads of the database: every key of the workload looked
// up, and a scan, bounded so that one going round for ever ends.
struct ReadBack {
    std::map<std::string, std::string> found;
    std::string lookup_failure; // the first
    std::map<std::string, int> scanned;
    std::string scan_failure;
};

ReadBack read_back(DBM *db, const std::set<std::string> &keys) {
    ReadBack rb;
    for (const std::string &k : keys) {
        errno = 0;
        datum d = dbm_fetch(db, as_datum(k));
        if (d.dptr != nullptr)
            rb.found[k] = as_string(d);
        else if (errno != 0 && rb.lookup_failure.empty())
            rb.lookup_failure = "the lookup of " + k + " fails: " + strerror(errno);
    }
    size_t limit = keys.size() * 4 + 64, steps = 0;
    errno = 0;
    for (datum d = dbm_firstkey(db); d.dptr != nullptr; d = dbm_nextkey(db)) {
        if (++steps > limit) {
            rb.scan_failure = "the scan does not end";
            return rb;
        }
        rb.scanned[as_string(d)]++;
    }
    if (errno != 0)
        rb.scan_failure = std::string("the scan fails: ") + strerror(errno);
    return rb;
}

// "" when RB is exactly MODEL, else the first difference.
std::string compare(const ReadBack &rb, const Pairs &model, const std::set<std::string> &keys) {
    if (!rb.lookup_failure.empty())
        return rb.lookup_failure;
    for (const std::string &k : keys) {
        auto want = model.find(k);
        auto got = rb.found.find(k);
        if (want == model.end() && got != rb.found.end())
            return k + " is there";
        if (want != model.end() && got == rb.found.end())
            return k + " is missing";
        if (want != model.end() && got->second != want->second)
            return k + " has another value";
    }
    if (!rb.scan_failure.empty())
        return rb.scan_failure;
    for (const auto &[k, n] : rb.scanned) {
        if (model.count(k) == 0)
            return "the scan returns " + k + ", not stored";
        if (n != 1)
            return "the scan returns " + k + " " + std::to_string(n) + " times";
    }
    if (rb.scanned.size() != model.size())
        return "the scan returns " + std::to_string(rb.scanned.size()) + " keys, not " + std::to_string(model.size());
    return "";
}

// "" when the tool's check finds nothing wrong with the database NAME and
// no journal waits to be completed.
std::string check_clean(const std::string &name) {
    tool::Survey survey;
    std::string error;
    if (!tool::survey_database(name, [](std::string_view k) { return std::string(k); }, survey, error))
        return "the check cannot read the files: " + error;
    if (survey.problem_count > 0)
        return "the check finds " + std::to_string(survey.problem_count) + " problems, the first: " +
               survey.problems.front().message;
    tool::JournalState journal = tool::inspect_journal(name);
    if (journal.problem)
        return "the check finds the journal " + std::string(journal.state) + ": " + journal.message;
    return "";
}

enum class Promise { durable, off };

// Where a cut falls: the state after the steps done, the one in flight.
struct CutPlace {
    size_t done = 0;             // the state after the steps that returned
    const Step *in_flight = nullptr;
    const Step *last_durable = nullptr; // the last dbm_sync or durable commit that returned
};

CutPlace place_of(const Recording &rec, size_t cut) {
    CutPlace p;
    for (const Step &s : rec.steps) {
        if (s.end <= cut) {
            p.done = s.model_after;
            if (s.durable)
                p.last_durable = &s;
        } else if (s.start < cut) {
            p.in_flight = &s;
        }
    }
    return p;
}

// What is wrong with the crash state in FOLDER for a cut at CUT; "" when
// nothing is. ALL_LANDED: the disk kept every write made before the cut,
// as a kill there would leave the files; in every mode that loses
// nothing between two steps (a replay of durable commits in the next
// boot must not undo later writes that reached the disk). A store cut
// short in a split may leave a pair on two pages, for a scan to see.
std::string judge(const Recording &rec, size_t cut, Promise promise, const std::string &folder,
                  bool all_landed = false) {
    AnotherBoot boot;
    const std::string name = folder + "/db";
    CutPlace place = place_of(rec, cut);
    std::vector<size_t> allowed = {place.done};
    if (place.in_flight != nullptr && place.in_flight->model_after != place.done)
        allowed.push_back(place.in_flight->model_after);
    if (!exists(name + ".pag") || !exists(name + ".dir")) {
        if (promise == Promise::durable ? rec.models[place.done].empty() : place.last_durable == nullptr)
            return "";
        return "the files are gone";
    }
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    if (db == nullptr)
        return std::string("the open fails: ") + strerror(errno);
    ReadBack rb = read_back(db, rec.keys);
    dbm_close(db);

    if (promise == Promise::durable) {
        std::string why;
        for (size_t m : allowed) {
            std::string d = compare(rb, rec.models[m], rec.keys);
            if (d.empty())
                return check_clean(name);
            why += (why.empty() ? "" : "; ") + ("as after " + std::to_string(m) + " changes: " + d);
        }
        return "the state is none it may be (" + why + ")";
    }

    if (all_landed && place.in_flight == nullptr) {
        std::string why;
        for (size_t m : allowed) {
            std::string d = compare(rb, rec.models[m], rec.keys);
            if (d.empty())
                return "";
            why += (why.empty() ? "" : "; ") + ("as after " + std::to_string(m) + " changes: " + d);
        }
        return "every write landed, yet the state is none it may be (" + why + ")";
    }

    // Off: whatever the state, the check reads it through.
    tool::Survey survey;
    std::string error;
    tool::survey_database(name, [](std::string_view k) { return std::string(k); }, survey, error);
    if (rb.scan_failure == "the scan does not end")
        return rb.scan_failure;
    if (place.last_durable == nullptr)
        return "";
    std::set<int64_t> written;
    bool quiet = true;
    // The step in flight may have put pages into its journal that it has
    // not yet written in place: completing the journal writes them.
    size_t writes_end = place.in_flight != nullptr ? place.in_flight->end : cut;
    for (size_t i = place.last_durable->end; i < writes_end; i++) {
        const Event &e = rec.log[i];
        if (e.kind == Event::sync_file || e.kind == Event::sync_folder)
            continue;
        quiet = quiet && (i >= cut || rec.lock_files.count(e.file) != 0);
        if (e.kind == Event::write && e.file == rec.pag_file)
            for (int64_t p = e.offset / PAGE_SIZE; p <= (e.offset + static_cast<int64_t>(e.bytes.size()) - 1) / PAGE_SIZE; p++)
                written.insert(p);
    }
    const Pairs &synced = rec.models[place.last_durable->model_after];
    if (quiet) {
        std::string d = compare(rb, synced, rec.keys);
        return d.empty() ? check_clean(name) : "nothing was written since the last dbm_sync or durable commit, yet " + d;
    }
    for (const auto &[k, v] : synced) {
        auto page = place.last_durable->page_of.find(k);
        if (page == place.last_durable->page_of.end() || written.count(page->second) != 0)
            continue;
        auto got = rb.found.find(k);
        if (got == rb.found.end() || got->second != v)
            return k + ", on page " + std::to_string(page->second) +
                    " which nothing wrote since the last dbm_sync or durable commit, is " + (got == rb.found.end() ? "missing" : "changed");
    }
    return "";
}

struct Tally {
    size_t cuts = 0, states = 0, violations = 0;
    std::string first;
};

// Every cut point of REC, each with TRIALS crash states (the same state
// twice at one cut is tried once).
Tally run_cuts(const Recording &rec, Promise promise, unsigned seed, size_t from = 0,
               size_t to = SIZE_MAX) {
    const long trials = env_number("MORVO_POWER_CUT_TRIALS", 4);
    Tally t;
    TempDir dir;
    const std::string folder = dir.path().string();
    for (size_t cut = from; cut <= rec.log.size() && cut <= to; cut++) {
        t.cuts++;
        std::unordered_set<std::string> tried;
        for (long trial = 0; trial < trials; trial++) {
            std::mt19937 rng(seed * 1000003u + static_cast<unsigned>(cut) * 7919u + static_cast<unsigned>(trial));
            power_cut::Landing landing = trial == 0   ? power_cut::Landing::all
                                         : trial == 1 ? power_cut::Landing::none
                                                      : power_cut::Landing::some;
            power_cut::Disk disk = power_cut::crash_state(rec.log, cut, landing, rng);
            std::string key;
            for (const auto &[n, f] : disk.names)
                key += n + '\0' + std::to_string(disk.files.at(f).size()) + '\0' + disk.files.at(f);
            if (!tried.insert(key).second)
                continue;
            t.states++;
            for (const auto &entry : std::filesystem::directory_iterator(folder))
                std::filesystem::remove(entry.path());
            power_cut::write_disk(disk, folder);
            std::string why = judge(rec, cut, promise, folder, landing == power_cut::Landing::all);
            if (why.empty())
                continue;
            t.violations++;
            if (t.first.empty()) {
                CutPlace place = place_of(rec, cut);
                std::string where = place.in_flight != nullptr ? "in " + place.in_flight->what : "between steps";
                t.first = "cut " + std::to_string(cut) + " (before " + power_cut::describe(rec.log, cut) + ", " +
                          where + "), trial " + std::to_string(trial) + ": " + why;
            }
        }
    }
    return t;
}

// Power cuts while a handle completes a commit it found in the journal.
// For every cut of REC whose state (all writes landed) leaves a journal to
// complete, the open that completes it is recorded, and every cut of that
// record tried as well: the state must be one the first cut allows. With
// IGNORE_COMPLETION_SYNCS the syncs of the completion make nothing durable.
Tally run_recovery_cuts(const Recording &rec, unsigned seed, bool ignore_completion_syncs,
                        size_t *recoveries) {
    // The cuts inside one commit leave much the same to complete: unless
    // more trials are asked for, only the first and the last of each
    // commit whose state leaves a journal to complete are taken, and each
    // cut of the completion gets two states (none of its unsynced writes
    // landed, a seeded mix), else four. "All landed" would be the first
    // cut's own state again.
    const bool every_cut = env_number("MORVO_POWER_CUT_TRIALS", 4) > 4;
    const long trials = every_cut ? 4 : 2;
    Tally t;
    *recoveries = 0;
    TempDir first, second;
    const std::string folder = first.path().string(), again = second.path().string();
    // The completions found: the cut, its record, where its own events start.
    struct Completion {
        size_t cut;
        std::vector<Event> log;
        size_t start;
        const Step *in_flight;
    };
    std::vector<Completion> found;
    for (size_t cut = 0; cut <= rec.log.size(); cut++) {
        std::mt19937 rng(seed + static_cast<unsigned>(cut));
        power_cut::Disk disk = power_cut::crash_state(rec.log, cut, power_cut::Landing::all, rng);
        auto journal = disk.names.find("db.journal");
        if (journal == disk.names.end() || disk.files.at(journal->second).empty())
            continue;
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            std::filesystem::remove(entry.path());
        power_cut::write_disk(disk, folder);
        Completion c{cut, {}, 0, place_of(rec, cut).in_flight};
        {
            power_cut::Recorder recorder(folder, disk);
            c.start = recorder.log().size();
            AnotherBoot boot;
            DBM *db = dbm_open((folder + "/db").c_str(), O_RDWR, 0);
            if (db != nullptr)
                dbm_close(db);
            c.log = recorder.take_log();
        }
        bool completes = false;
        for (size_t i = c.start; i < c.log.size(); i++) {
            completes = completes || (c.log[i].kind == Event::write && c.log[i].file == rec.pag_file);
            if (ignore_completion_syncs && c.log[i].kind == Event::sync_file)
                c.log[i].ignored = true;
        }
        if (completes)
            found.push_back(std::move(c));
    }
    for (size_t n = 0; n < found.size(); n++) {
        bool first_of_step = n == 0 || found[n - 1].in_flight != found[n].in_flight;
        bool last_of_step = n + 1 == found.size() || found[n + 1].in_flight != found[n].in_flight;
        if (!every_cut && !first_of_step && !last_of_step)
            continue;
        const size_t cut = found[n].cut, start = found[n].start;
        const std::vector<Event> &log = found[n].log;
        ++*recoveries;
        for (size_t cut2 = start; cut2 <= log.size(); cut2++) {
            t.cuts++;
            for (long trial = 0; trial < trials; trial++) {
                std::mt19937 rng2(seed * 31u + static_cast<unsigned>(cut * 1009 + cut2 * 17) + static_cast<unsigned>(trial));
                power_cut::Disk state = power_cut::crash_state(
                    log, cut2, trial == 0 ? power_cut::Landing::none : power_cut::Landing::some, rng2);
                t.states++;
                for (const auto &entry : std::filesystem::directory_iterator(again))
                    std::filesystem::remove(entry.path());
                power_cut::write_disk(state, again);
                std::string why = judge(rec, cut, Promise::durable, again);
                if (why.empty())
                    continue;
                t.violations++;
                if (t.first.empty())
                    t.first = "cut " + std::to_string(cut) + " (before " + power_cut::describe(rec.log, cut) +
                              "), then cut " + std::to_string(cut2 - start) + " of its completion (before " +
                              power_cut::describe(log, cut2) + "), trial " + std::to_string(trial) + ": " + why;
            }
        }
    }
    return t;
}

// Runs the workload of each seed and every cut of it; prints the figures.
Tally run_mode(const char *mode, Recording (*workload)(unsigned), Promise promise,
               const std::function<void(std::vector<Event> &)> &break_syncs = nullptr) {
    const unsigned seed = static_cast<unsigned>(env_number("MORVO_POWER_CUT_SEED", 20270103));
    const long seeds = env_number("MORVO_POWER_CUT_SEEDS", 1);
    Tally all;
    for (long s = 0; s < seeds; s++) {
        Recording rec = workload(seed + static_cast<unsigned>(s));
        if (std::getenv("MORVO_POWER_CUT_LOG") != nullptr) {
            size_t step = 0;
            for (size_t i = 0; i < rec.log.size(); i++) {
                while (step < rec.steps.size() && rec.steps[step].start == i)
                    std::printf("step %s\n", rec.steps[step++].what.c_str());
                std::printf("  %zu %s\n", i, power_cut::describe(rec.log, i).c_str());
            }
        }
        if (::testing::Test::HasFatalFailure())
            return all;
        if (break_syncs)
            break_syncs(rec.log);
        Tally t = run_cuts(rec, promise, seed + static_cast<unsigned>(s));
        std::printf("power cut %s, seed %u: %zu events, %zu steps, %zu cut points, %zu states tried, %zu violations\n",
                    mode, seed + static_cast<unsigned>(s), rec.log.size(), rec.steps.size(), t.cuts, t.states,
                    t.violations);
        if (!t.first.empty())
            std::printf("  first: %s\n", t.first.c_str());
        all.cuts += t.cuts;
        all.states += t.states;
        all.violations += t.violations;
        if (all.first.empty())
            all.first = t.first;
    }
    return all;
}

TEST(PowerCut, CommitModeKeepsEveryCommitWhole) {
    Tally t = run_mode("commit", commit_workload, Promise::durable);
    EXPECT_EQ(t.violations, 0u) << t.first;
}

TEST(PowerCut, AlwaysModeKeepsEveryStoreAndDelete) {
    Tally t = run_mode("always", always_workload, Promise::durable);
    EXPECT_EQ(t.violations, 0u) << t.first;
}

// Too slow for every run (each state holds 3 MB of files and 1,100
// pairs to read): make stress runs it, ctest does not list it. Only the
// cuts of the large transaction are taken.
TEST(PowerCutLarge, CommitModeJournalOfSeveralPieces) {
    const unsigned seed = static_cast<unsigned>(env_number("MORVO_POWER_CUT_SEED", 20270103));
    Recording rec = big_commit_workload(seed);
    ASSERT_FALSE(HasFatalFailure());
    const Step &big = rec.steps[2];
    Tally t = run_cuts(rec, Promise::durable, seed, big.start, big.end);
    std::printf("power cut commit, a journal of 1.1 MiB, seed %u: %s, %zu cut points, %zu states tried, "
                "%zu violations\n",
                seed, big.what.c_str(), t.cuts, t.states, t.violations);
    EXPECT_EQ(t.violations, 0u) << t.first;
}

TEST(PowerCut, CommitModeStoresOutsideTransactionsAsInOffMode) {
    Tally t = run_mode("commit with stores between", commit_and_stores_workload, Promise::off);
    EXPECT_EQ(t.violations, 0u) << t.first;
}

TEST(PowerCut, OffModeOpensAndKeepsWhatItSynced) {
    Tally t = run_mode("off", off_workload, Promise::off);
    EXPECT_EQ(t.violations, 0u) << t.first;
}

void recovery_cuts(const char *what, bool ignore_completion_syncs, Tally *all) {
    const unsigned seed = static_cast<unsigned>(env_number("MORVO_POWER_CUT_SEED", 20270103));
    const long seeds = env_number("MORVO_POWER_CUT_SEEDS", 1);
    for (long s = 0; s < seeds; s++) {
        Recording rec = commit_workload(seed + static_cast<unsigned>(s));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        size_t recoveries = 0;
        Tally t = run_recovery_cuts(rec, seed + static_cast<unsigned>(s), ignore_completion_syncs, &recoveries);
        std::printf("power cut %s, seed %u: %zu completions recorded, %zu cut points in them, %zu states tried, "
                    "%zu violations\n",
                    what, seed + static_cast<unsigned>(s), recoveries, t.cuts, t.states, t.violations);
        if (!t.first.empty())
            std::printf("  first: %s\n", t.first.c_str());
        all->cuts += t.cuts;
        all->states += t.states;
        all->violations += t.violations;
        if (all->first.empty())
            all->first = t.first;
    }
}

// A second power cut while the open after the first completes the commit
// it found: the commit stays whole (the completion syncs the files before
// it removes the journal).
TEST(PowerCut, CutWhileCompletingAJournalKeepsTheCommit) {
    Tally t;
    recovery_cuts("during the completion of a commit", false, &t);
    EXPECT_GT(t.states, 0u);
    EXPECT_EQ(t.violations, 0u) << t.first;
}

// The file a log names NAME when it is made.
std::set<int> files_named(const std::vector<Event> &log, const std::string &name) {
    std::set<int> out;
    for (const Event &e : log)
        if (e.kind == Event::create && e.name == name)
            out.insert(e.file);
    return out;
}

// The simulator bites: with one sync taken away it finds commits lost or
// torn.
TEST(PowerCutCalibration, JournalSyncIgnoredIsFound) {
    Tally t = run_mode("commit, the journal's sync ignored", commit_workload, Promise::durable,
                       [](std::vector<Event> &log) {
                           std::set<int> journals = files_named(log, "db.journal");
                           for (Event &e : log)
                               if (e.kind == Event::sync_file && journals.count(e.file) != 0)
                                   e.ignored = true;
                       });
    EXPECT_GT(t.violations, 0u);
}

// A checkpoint syncs N.pag before it gives the journal's commits up: its
// header's version made 0 (spent), the file removed, cut to nothing, or
// written over from its start (a journal started anew). Without that
// sync the commits kept in place are lost.
TEST(PowerCutCalibration, PageFileSyncOfACheckpointIgnoredIsFound) {
    Tally t = run_mode("commit, the sync of N.pag before the journal is given up ignored", commit_workload,
                       Promise::durable, [](std::vector<Event> &log) {
                           std::set<int> journals = files_named(log, "db.journal");
                           std::set<int> pag = files_named(log, "db.pag");
                           for (size_t i = 0; i < log.size(); i++) {
                               bool spent = log[i].kind == Event::write && log[i].offset == 8 &&
                                            log[i].bytes == std::string(4, '\0');
                               bool anew = log[i].kind == Event::write && log[i].offset == 0;
                               bool cut = log[i].kind == Event::truncate && log[i].length == 0;
                               bool removed = log[i].kind == Event::unlink;
                               if ((!spent && !anew && !cut && !removed) || journals.count(log[i].file) == 0)
                                   continue;
                               for (size_t j = i; j-- > 0 && log[j].kind != Event::write;)
                                   if (log[j].kind == Event::sync_file && pag.count(log[j].file) != 0)
                                       log[j].ignored = true;
                           }
                       });
    EXPECT_GT(t.violations, 0u);
}

// And the checks of the off mode bite too: without the sync of N.pag in
// dbm_sync, pairs it should have made safe are lost.
TEST(PowerCutCalibration, PageFileSyncOfDbmSyncIgnoredIsFound) {
    Tally t = run_mode("off, dbm_sync's sync of N.pag ignored", off_workload, Promise::off,
                       [](std::vector<Event> &log) {
                           std::set<int> pag = files_named(log, "db.pag");
                           for (Event &e : log)
                               if (e.kind == Event::sync_file && pag.count(e.file) != 0)
                                   e.ignored = true;
                       });
    EXPECT_GT(t.violations, 0u);
}

// Commits kept in the journal, marked in place, whose writes in place no
// sync covered: should the next boot not replay them (taking the page
// cache for one that survived), they are lost.
TEST(PowerCutCalibration, JournalInPlaceNotReplayedAfterAReboot) {
    recover_in_the_same_boot = true;
    Tally t = run_mode("commit, the journal replayed in the same boot only", commit_workload, Promise::durable);
    recover_in_the_same_boot = false;
    EXPECT_GT(t.violations, 0u);
}

// A completion that removed the journal before its writes were on the
// disk would lose the commit to a second power cut.
TEST(PowerCutCalibration, CompletionSyncsIgnoredIsFound) {
    Tally t;
    recovery_cuts("during the completion of a commit, its syncs ignored", true, &t);
    EXPECT_GT(t.violations, 0u);
}

} // namespace

// A durable commit writes its journal over the one spent before it: that
// handle's own, kept, or another handle's, which it cuts to nothing first.
// Should only the new journal's first sectors reach the disk (and not the
// cut), the old journal's tail follows them; were the new header the old
// one again, a new record the same as the old one would chain the old
// commit record to it, and the open would apply the old commit over what
// was synced since. Here the second commit repeats the first record of the
// first; the disk keeps its first two sectors: it was in flight, and the
// state must be the one synced before it.
TEST(PowerCut, ATornJournalOverASpentOneLeavesTheOldTailDead) {
    for (bool other_handle : {false, true}) {
        SCOPED_TRACE(other_handle ? "a second handle's commit, its cut lost" : "the same handle's next commit");
        TempDir dir;
        const std::string folder = dir.path().string(), name = folder + "/db";
        std::vector<Event> log;
        size_t second_start = 0;
        std::string ka, kb;
        const std::string va(100, 'a'), vb(100, 'b'), vb2(100, 'c');
        {
            power_cut::Recorder recorder(folder);
            DBM *a = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_NE(a, nullptr) << strerror(errno);
            for (int i = 0; i < 30; i++)
                ASSERT_EQ(dbm_store(a, as_datum("k" + std::to_string(i)), as_datum(std::string(100, 'x')), DBM_REPLACE), 0);
            ASSERT_EQ(dbm_sync(a), 0);
            // Two keys on two pages, the first on the lower one.
            std::map<std::string, int64_t> pages = pages_of_pairs(read_file(name + ".pag"));
            for (const auto &[k, p] : pages)
                for (const auto &[k2, p2] : pages)
                    if (ka.empty() && p < p2) {
                        ka = k;
                        kb = k2;
                    }
            ASSERT_FALSE(ka.empty());
            ASSERT_EQ(dbm_set_sync(a, DBM_SYNC_COMMIT), 0);
            ASSERT_EQ(dbm_begin(a), 0);
            ASSERT_EQ(dbm_store(a, as_datum(ka), as_datum(va), DBM_REPLACE), 0);
            ASSERT_EQ(dbm_store(a, as_datum(kb), as_datum(vb), DBM_REPLACE), 0);
            ASSERT_EQ(dbm_commit(a), 0) << strerror(errno);
            // A store outside a transaction, then synced: it must stay.
            ASSERT_EQ(dbm_store(a, as_datum(kb), as_datum(vb2), DBM_REPLACE), 0);
            ASSERT_EQ(dbm_sync(a), 0);
            second_start = recorder.log().size();
            DBM *b = other_handle ? dbm_open(name.c_str(), O_RDWR, 0) : a;
            ASSERT_NE(b, nullptr) << strerror(errno);
            ASSERT_EQ(dbm_set_sync(b, DBM_SYNC_COMMIT), 0);
            ASSERT_EQ(dbm_begin(b), 0);
            ASSERT_EQ(dbm_store(b, as_datum(ka), as_datum(va), DBM_REPLACE), 0); // the page as the first left it
            ASSERT_EQ(dbm_commit(b), 0) << strerror(errno);
            if (b != a)
                dbm_close(b);
            dbm_close(a);
            log = recorder.take_log();
        }
        int journal = -1;
        for (const Event &e : log)
            if (e.kind == Event::create && e.name == "db.journal")
                journal = e.file;
        ASSERT_GE(journal, 0);
        // The second commit's cut of the journal (if any), its first write
        // of it, its sync of it.
        size_t cut_at = 0, write_at = 0, sync_at = 0;
        for (size_t i = second_start; i < log.size() && sync_at == 0; i++) {
            if (log[i].file != journal)
                continue;
            if (log[i].kind == Event::truncate && log[i].length == 0 && write_at == 0)
                cut_at = i;
            else if (log[i].kind == Event::write && write_at == 0)
                write_at = i;
            else if (log[i].kind == Event::sync_file && write_at != 0)
                sync_at = i;
        }
        ASSERT_NE(sync_at, 0u) << "no write and sync of the journal";
        ASSERT_EQ(cut_at != 0, other_handle) << "the journal is cut only when another handle kept it";
        ASSERT_GT(log[write_at].bytes.size(), size_t{2 * power_cut::SECTOR_SIZE});
        std::vector<Event> kept(log.begin(), log.begin() + static_cast<long>(sync_at));
        kept[write_at].bytes.resize(2 * power_cut::SECTOR_SIZE); // the rest is torn off
        if (cut_at != 0)
            kept.erase(kept.begin() + static_cast<long>(cut_at));
        std::mt19937 rng(1);
        TempDir after;
        power_cut::write_disk(power_cut::crash_state(kept, kept.size(), power_cut::Landing::all, rng),
                              after.path().string());
        DBM *db = dbm_open((after.path().string() + "/db").c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr) << strerror(errno);
        datum found = dbm_fetch(db, as_datum(kb));
        std::string got = found.dptr != nullptr ? as_string(found) : "";
        EXPECT_TRUE(got == vb2) << kb << " is " << (got == vb ? "the value of the spent commit" : "lost");
        found = dbm_fetch(db, as_datum(ka));
        EXPECT_TRUE(found.dptr != nullptr && as_string(found) == va);
        dbm_close(db);
    }
}
