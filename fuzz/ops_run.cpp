// The operation fuzzer: decodes operations, runs them through one or two
// handles under injected faults, and compares every answer with the model.
//
// Two handles must each see the other's changes at once, whether or not
// they could open the lock file; only a scan that the other handle wrote
// under may return keys since deleted. A store that failed may have been
// stopped in a split after the directory bit, which leaves stale copies on
// the old page: from then on a scan may return keys twice, or keys since
// deleted.
#include "ops_run.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "hash.h"
#include "journal.h"
#include "ops_model.h"
#include "sdbm.h"
#include "seam_faults.h"
#include "survey.h"

namespace {

constexpr int MAX_OPS = 200;
constexpr int SCAN_LIMIT = 20000; // keys a full scan may return before it counts as endless
// The survey reads the whole directory into memory. Keys whose hashes agree
// in all 31 bits a lookup uses (leading zero bytes add nothing to the hash)
// split to the deepest level, and the directory then spans hundreds of
// megabytes, mostly hole: past this size the files are checked through a
// fresh handle and its scan only.
constexpr int64_t SURVEY_DIR_MAX = int64_t{1} << 20;
constexpr int FAMILIES = 8;
constexpr int FAMILY_MEMBERS = 32;
constexpr int family_bits[FAMILIES] = {0, 3, 6, 9, 12, 15, 18, 20};

struct Keys {
    std::vector<std::string> fixed;
    std::vector<std::string> family[FAMILIES];
};

// Members of family F: "F<f>.<n>" and one last byte chosen so that the low
// 8 bits of the hash are the family's; for deeper families the counter n
// runs until the bits above match too.
Keys make_keys() {
    Keys k;
    k.fixed = {"a", "b", std::string(1, '\x80'), std::string(1, '\xff'), std::string(1, '\0'), "ab",
               "apple", std::string("a\0b", 3), "key-with-a-longer-name", std::string(64, 'k'),
               std::string(500, 'm'), std::string(PAIR_MAX, 'x'), std::string(PAIR_MAX + 1, 'y'), "z",
               std::string(1, '\x7f'), ""};
    for (int f = 0; f < FAMILIES; f++) {
        uint32_t target = 0x9E3779B9u * static_cast<uint32_t>(f + 1);
        uint32_t mask = (uint32_t{1} << family_bits[f]) - 1;
        for (uint32_t n = 0; k.family[f].size() < FAMILY_MEMBERS; n++) {
            std::string key = "F" + std::to_string(f) + "." + std::to_string(n);
            uint32_t h0 = key_hash(key.data(), key.size());
            key.push_back(static_cast<char>((target - 65599u * h0) & 0xff));
            if ((key_hash(key.data(), key.size()) & mask) == (target & mask))
                k.family[f].push_back(key);
        }
    }
    return k;
}

const Keys &keys() {
    static const Keys k = make_keys();
    return k;
}

struct Reader {
    const uint8_t *data;
    size_t size, at = 0;
    size_t left() const { return size - at; }
    unsigned byte() { return at < size ? data[at++] : 0; }
    std::string take(size_t n) {
        if (n > left())
            n = left();
        std::string s(reinterpret_cast<const char *>(data + at), n);
        at += n;
        return s;
    }
};

std::string read_key(Reader &in) {
    unsigned s = in.byte();
    if (s < 48)
        return keys().fixed[s % 16];
    if (s < 208)
        return keys().family[(s - 48) % FAMILIES][in.byte() % FAMILY_MEMBERS];
    return in.take(in.byte() % 17);
}

// Empty values, one byte, small ones, half a page, exactly the pair limit,
// one byte over it, and nearly a page.
size_t read_value_size(Reader &in, size_t key_size) {
    unsigned v = in.byte();
    size_t room = key_size < PAIR_MAX ? PAIR_MAX - key_size : 0;
    if (v < 24)
        return 0;
    if (v < 40)
        return 1;
    if (v < 150)
        return v % 48 + 2;
    if (v < 200)
        return 100 + (v - 150) * 10;
    if (v < 225)
        return room;
    if (v < 235)
        return room + 1;
    return 700 + (v - 235) * 15;
}

// Distinct stores give distinct values (the first byte differs for 256
// stores in a row), so a value read under the wrong key shows.
std::string make_value(size_t n, uint32_t seed) {
    std::string v(n, '\0');
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<char>(seed * 131u + i * 29u + (seed >> 8));
    return v;
}

std::string show(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "'";
    for (size_t i = 0; i < bytes.size() && i < 24; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out += bytes.size() > 24 ? "'... (" + std::to_string(bytes.size()) + " bytes)" : "'";
    return out;
}

std::string show_value(const Maybe &v) {
    return v ? show(*v) + " (" + std::to_string(v->size()) + " bytes)" : "absent";
}

std::string as_string(datum d) {
    return std::string(d.dptr, static_cast<size_t>(d.dsize));
}

datum as_datum(const std::string &s) {
    return datum{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

// The engine reports the split limit on standard error; thousands of runs
// a second would flood the fuzzer's log.
struct QuietStderr {
    static int null_fd, saved_fd;
    QuietStderr() {
        if (null_fd < 0) {
            null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            saved_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
        }
        if (null_fd >= 0 && saved_fd >= 0)
            dup2(null_fd, 2);
    }
    ~QuietStderr() {
        if (null_fd >= 0 && saved_fd >= 0)
            dup2(saved_fd, 2);
    }
};
int QuietStderr::null_fd = -1;
int QuietStderr::saved_fd = -1;

struct Handle {
    DBM *db = nullptr;
    bool read_only = false;
    bool mapped = false;
    int sync_mode = DBM_SYNC_OFF;
    bool scan_disturbed = false; // the other handle wrote since this one's firstkey
};

struct Run {
    std::string base;
    Model model;
    Handle h[2];
    int active = 0;
    bool stale_copies = false;
    uint32_t stores = 0;
    int op_no = 0;
    std::string what; // the operation being run, for messages
    std::string failure;

    bool fail(const std::string &why) {
        if (failure.empty())
            failure = "op " + std::to_string(op_no) + " (" + what + "): " + why;
        return false;
    }

    // Opens handle I in SYNC_MODE; false when the open failed (a failure
    // without an injected fault is also recorded).
    bool open_handle(int i, bool read_only, bool mapped, int sync_mode) {
        setenv("MORVOSDBM_MMAP", mapped ? "1" : "0", 1);
        long before = seam::reported();
        errno = 0;
        int flags = read_only ? O_RDONLY : (i == 0 ? O_RDWR | O_CREAT : O_RDWR);
        DBM *db = dbm_open(base.c_str(), flags, 0644);
        if (db == nullptr) {
            if (seam::reported() == before)
                fail("dbm_open failed with errno " + std::to_string(errno) + " and no fault");
            else if (errno != seam::last_error())
                fail("dbm_open failed with errno " + std::to_string(errno) + ", the fault was " +
                     std::to_string(seam::last_error()));
            return false;
        }
        if (dbm_set_sync(db, sync_mode) != 0)
            fail("dbm_set_sync refused mode " + std::to_string(sync_mode));
        h[i] = Handle{db, read_only, mapped, sync_mode, false};
        return true;
    }

    void close_handle(int i) {
        if (h[i].db != nullptr)
            dbm_close(h[i].db);
        h[i] = Handle{};
    }

    // The handle operations go through, opened when it has none. Null when
    // that open failed under a fault.
    Handle *handle_for() {
        Handle &x = h[active];
        if (x.db == nullptr) {
            bool read_only = x.read_only, mapped = x.mapped;
            int sync_mode = x.sync_mode;
            close_handle(active);
            if (!open_handle(active, read_only, mapped, sync_mode))
                return nullptr;
        }
        return &h[active];
    }

    // A write through X may move the keys the other handle's scan has
    // still to visit.
    void wrote(const Handle *x) {
        Handle &other = x == &h[0] ? h[1] : h[0];
        if (other.db != nullptr)
            other.scan_disturbed = true;
    }

    bool store(const std::string &key, size_t value_size, int mode);
    bool fetch(const std::string &key);
    bool remove(const std::string &key);
    bool scan_step(bool first);
    bool reopen(bool mapped, int sync_mode);
    bool commit_pending() const;
    bool check_files(bool mapped);
};

bool Run::store(const std::string &key, size_t value_size, int mode) {
    Handle *x = handle_for();
    if (x == nullptr)
        return failure.empty();
    std::string value = make_value(value_size, ++stores);
    long before = seam::reported();
    errno = 0;
    int r;
    {
        QuietStderr quiet;
        r = dbm_store(x->db, as_datum(key), as_datum(value), mode);
    }
    int err = errno;
    bool faulted = seam::reported() > before;
    Maybe stored = value;

    if (key.empty() || (!x->read_only && key.size() + value_size > PAIR_MAX)) {
        if (r != -1 || err != EINVAL)
            return fail("returned " + std::to_string(r) + " errno " + std::to_string(err) + ", not EINVAL");
        return true;
    }
    if (x->read_only) {
        if (r != -1 || err != EPERM)
            return fail("returned " + std::to_string(r) + " errno " + std::to_string(err) + ", not EPERM");
        return true;
    }
    if (r != 1)
        wrote(x);
    if (r == 0) {
        if (mode == DBM_INSERT && !model.may_be_absent(key))
            return fail("insert stored over a present key");
        model.set(key, stored);
        return true;
    }
    if (r == 1) {
        if (mode != DBM_INSERT)
            return fail("replace returned 1");
        if (!model.observe_present(key))
            return fail("insert refused, but the key is absent");
        return true;
    }
    if (r != -1)
        return fail("returned " + std::to_string(r));
    // A store of DBM_SYNC_ALWAYS that meets the split limit is rolled
    // back, and the rollback gets past a failed read: the split limit it
    // reports, the old pair kept, is the answer.
    if (faulted && err == EFBIG && x->sync_mode == DBM_SYNC_ALWAYS && dbm_split_limited(x->db))
        return true;
    if (faulted) {
        if (err != seam::last_error())
            return fail("failed with errno " + std::to_string(err) + ", the fault was " +
                        std::to_string(seam::last_error()));
        model.perhaps(key, stored);
        stale_copies = true;
        return true;
    }
    // No fault: only the split limit makes a store fail, after SPLTMAX
    // splits, with the old pair kept.
    int depth = __builtin_popcount(static_cast<uint32_t>(x->db->hash_mask));
    if (err != EFBIG || depth < SPLTMAX)
        return fail("failed with errno " + std::to_string(err) + " at depth " + std::to_string(depth) +
                    " and no fault");
    return true;
}

bool Run::fetch(const std::string &key) {
    Handle *x = handle_for();
    if (x == nullptr)
        return failure.empty();
    long before = seam::reported();
    errno = 0;
    datum d = dbm_fetch(x->db, as_datum(key));
    int err = errno;
    bool faulted = seam::reported() > before;
    if (key.empty()) {
        if (d.dptr != nullptr || err != EINVAL)
            return fail("an empty key did not fail with EINVAL");
        return true;
    }
    if (d.dptr != nullptr && (d.dsize < 0 || d.dsize > PAIR_MAX))
        return fail("value of size " + std::to_string(d.dsize));
    Maybe got;
    if (d.dptr != nullptr)
        got = as_string(d);
    if (!got && faulted)
        return true;
    // A durable change whose syncs failed after its journal was on the
    // disk stands, and waits in the journal for a writer to complete it.
    if (!got && err == EUCLEAN && x->read_only && commit_pending())
        return true;
    if (!model.observe(key, got))
        return fail("read " + show_value(got) + ", expected " + show_value(model.could_be(key)[0]) +
                    (model.could_be(key).size() > 1 ? " or another" : ""));
    return true;
}

bool Run::remove(const std::string &key) {
    Handle *x = handle_for();
    if (x == nullptr)
        return failure.empty();
    long before = seam::reported();
    errno = 0;
    int r = dbm_delete(x->db, as_datum(key));
    int err = errno;
    bool faulted = seam::reported() > before;
    if (key.empty()) {
        if (r != -1 || err != EINVAL)
            return fail("an empty key did not fail with EINVAL");
        return true;
    }
    if (x->read_only) {
        if (r != -1 || err != EPERM)
            return fail("returned " + std::to_string(r) + " errno " + std::to_string(err) + ", not EPERM");
        return true;
    }
    wrote(x);
    if (r == 0) {
        if (!model.may_be_present(key))
            return fail("deleted an absent key");
        model.set(key, std::nullopt);
        return true;
    }
    if (r != -1)
        return fail("returned " + std::to_string(r));
    // Errno untouched: the key was absent, whatever fault the engine got
    // past (a failed close of a journal it only looked at).
    if (faulted && err != 0) {
        if (err != seam::last_error())
            return fail("failed with errno " + std::to_string(err) + ", the fault was " +
                        std::to_string(seam::last_error()));
        model.perhaps(key, std::nullopt);
        return true;
    }
    if (err != 0)
        return fail("failed with errno " + std::to_string(err) + " and no fault");
    if (!model.observe(key, std::nullopt))
        return fail("found no key to delete, expected " + show_value(model.could_be(key)[0]));
    return true;
}

// One step of the handle's key scan. The scan shares its position with
// lookups, so between steps it may skip or repeat keys: each key it
// returns must only be one that may be stored.
bool Run::scan_step(bool first) {
    Handle *x = handle_for();
    if (x == nullptr)
        return failure.empty();
    if (first)
        x->scan_disturbed = false;
    datum d = first ? dbm_firstkey(x->db) : dbm_nextkey(x->db);
    if (d.dptr == nullptr)
        return true;
    if (d.dsize <= 0 || d.dsize > PAIR_MAX)
        return fail("scan returned a key of size " + std::to_string(d.dsize));
    std::string key = as_string(d);
    bool known = x->scan_disturbed || stale_copies ? model.ever_stored(key) : model.may_be_present(key);
    if (!known)
        return fail("scan returned " + show(key) + ", which is not stored");
    return true;
}

// Every pair the model holds is found by a fresh handle, the scan returns
// each exactly once (or more often, with stale copies), nothing else, and
// the tool's check finds no defect besides the stale copies.
bool Run::commit_pending() const {
    int fd = open((base + ".journal").c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    JournalSummary summary;
    bool committed = journal_inspect(fd, &summary) == 0 && summary.committed;
    close(fd);
    return committed;
}

bool Run::check_files(bool mapped) {
    seam::heal();
    // A commit left in the journal is completed by a writer's open first:
    // the files alone hold it only in part.
    if (commit_pending()) {
        DBM *writer = dbm_open(base.c_str(), O_RDWR, 0);
        if (writer == nullptr)
            return fail("a writer cannot open the files to complete a commit");
        dbm_close(writer);
    }
    if (access((base + ".pag").c_str(), F_OK) != 0 || access((base + ".dir").c_str(), F_OK) != 0) {
        if (!model.keys().empty())
            return fail("the files are missing, with pairs stored");
        return true;
    }
    struct stat dir_stat;
    bool surveyed = stat((base + ".dir").c_str(), &dir_stat) == 0 && dir_stat.st_size <= SURVEY_DIR_MAX;
    tool::Survey survey;
    std::string error;
    if (surveyed && !tool::survey_database(base, [](std::string_view k) { return show(k); }, survey, error))
        return fail("check cannot read the files: " + error);
    for (const tool::Problem &problem : survey.problems)
        if (!stale_copies || std::string_view(problem.kind) != "unreachable_copy")
            return fail("check: " + problem.message);

    setenv("MORVOSDBM_MMAP", mapped ? "1" : "0", 1);
    DBM *db = dbm_open(base.c_str(), O_RDONLY, 0);
    if (db == nullptr)
        return fail("a fresh handle cannot open the files");
    bool ok = true;
    for (const std::string &key : model.keys()) {
        datum d = dbm_fetch(db, as_datum(key));
        Maybe got;
        if (d.dptr != nullptr)
            got = as_string(d);
        if (!model.observe(key, got)) {
            ok = fail("a fresh handle reads " + show(key) + " as " + show_value(got) + ", expected " +
                      show_value(model.could_be(key)[0]));
            break;
        }
    }
    std::vector<std::string> live = model.keys();
    if (ok && surveyed && survey.pairs != static_cast<int64_t>(live.size()))
        ok = fail("check counts " + std::to_string(survey.pairs) + " pairs, the model " +
                  std::to_string(live.size()));
    std::map<std::string, int> seen;
    int steps = 0;
    for (datum d = dbm_firstkey(db); ok && d.dptr != nullptr; d = dbm_nextkey(db))
        if (++steps > SCAN_LIMIT)
            ok = fail("the scan does not end");
        else
            seen[as_string(d)]++;
    dbm_close(db);
    for (const std::string &key : live) {
        if (!ok)
            break;
        int n = seen.count(key) ? seen[key] : 0;
        if (n == 0 || (n > 1 && !stale_copies))
            ok = fail("the scan returns " + show(key) + " " + std::to_string(n) + " times");
        seen.erase(key);
    }
    for (const auto &[key, n] : seen) {
        if (!ok)
            break;
        if (!stale_copies || !model.ever_stored(key))
            ok = fail("the scan returns " + show(key) + ", which is not stored");
    }
    return ok;
}

bool Run::reopen(bool mapped, int sync_mode) {
    close_handle(1);
    close_handle(0);
    active = 0;
    if (!check_files(mapped))
        return false;
    return open_handle(0, false, mapped, sync_mode) || failure.empty();
}

const char *store_name(int mode) {
    return mode == DBM_REPLACE ? "store replace" : "store insert";
}

} // namespace

std::string run_ops(const uint8_t *data, size_t size, const std::string &base) {
    unlink((base + ".dir").c_str());
    unlink((base + ".pag").c_str());
    // A failed search for data only costs the scan its shortcut over
    // holes; failing every one would make a scan of a page file that
    // spans a terabyte read it page by page.
    seam::fail_once_only(seam::lseek_call);
    seam::install();
    Run run;
    run.base = base;
    Reader in{data, size};
    run.what = "first open";
    bool ok = run.open_handle(0, false, false, DBM_SYNC_OFF) || run.failure.empty();
    bool trace_ops = getenv("FUZZ_OPS_TRACE") != nullptr;
    while (ok && in.left() > 0 && run.op_no < MAX_OPS) {
        run.op_no++;
        unsigned op = in.byte();
        unsigned param = op >> 4;
        std::string through = " through handle " + std::to_string(run.active);
        switch (op % 16) {
        case 0:
        case 1:
        case 2:
        case 3: {
            int mode = (op % 16 == 3 || (param & 1)) ? DBM_REPLACE : DBM_INSERT;
            std::string key = read_key(in);
            size_t value_size = read_value_size(in, key.size());
            run.what = std::string(store_name(mode)) + " " + show(key) + " with a value of " +
                       std::to_string(value_size) + " bytes" + through;
            ok = run.store(key, value_size, mode);
            break;
        }
        case 4:
        case 5: {
            std::string key = read_key(in);
            run.what = "fetch " + show(key) + through;
            ok = run.fetch(key);
            break;
        }
        case 6:
        case 7: {
            std::string key = read_key(in);
            run.what = "delete " + show(key) + through;
            ok = run.remove(key);
            break;
        }
        case 8:
            run.what = "firstkey" + through;
            ok = run.scan_step(true);
            break;
        case 9:
        case 10:
            run.what = "nextkey" + through;
            for (unsigned step = 0; ok && step <= param % 4; step++)
                ok = run.scan_step(false);
            break;
        case 11: {
            int sync_mode = static_cast<int>((param >> 1) % 3);
            run.what = std::string("reopen, read mode ") + (param & 1 ? "1" : "0") + ", sync mode " +
                       std::to_string(sync_mode);
            ok = run.reopen(param & 1, sync_mode);
            break;
        }
        case 12:
            if (run.h[1].db != nullptr) {
                run.what = "close the second handle";
                run.close_handle(1);
                run.active = 0;
            } else if (run.h[0].db != nullptr) {
                int sync_mode = param & 4 ? DBM_SYNC_ALWAYS : DBM_SYNC_OFF;
                run.what = std::string("open a second handle") + (param & 1 ? ", read-only" : "") +
                           ", read mode " + (param & 2 ? "1" : "0") + ", sync mode " + std::to_string(sync_mode);
                ok = run.open_handle(1, param & 1, param & 2, sync_mode) || run.failure.empty();
            }
            break;
        case 13:
            if (run.h[1 - run.active].db != nullptr)
                run.active = 1 - run.active;
            run.what = "go on with handle " + std::to_string(run.active);
            break;
        case 14: {
            long k = 1 + in.byte() % 64;
            int only = static_cast<int>(in.byte() % (seam::entry_count + 1));
            unsigned how = in.byte() % 4;
            static const int errors[] = {EIO, EIO, ENOSPC, seam::SHORT_WRITE};
            // A write cut short is finished by the next one; a disk that
            // stays full after cutting a write tears the page, which no
            // model can follow: short writes come once.
            seam::arm(k, only, how == 1 || how == 2, errors[how]);
            static const char *const hows[] = {"once with EIO", "from then on with EIO",
                                               "from then on with ENOSPC", "once, cut short"};
            run.what = "call " + std::to_string(k) + " of " + seam::entry_name(only) + " to come fails " +
                       hows[how];
            break;
        }
        case 15:
            seam::heal();
            run.what = "no call fails from now on";
            break;
        }
        if (trace_ops)
            fprintf(stderr, "op %d: %s\n", run.op_no, run.what.c_str());
    }
    if (ok) {
        run.op_no++;
        run.what = "final check";
        run.close_handle(1);
        run.close_handle(0);
        run.check_files(false);
    }
    run.close_handle(1);
    run.close_handle(0);
    seam::remove();
    return run.failure;
}
