// engine_bench.cpp --
//
//	The engine-level benchmark, one process run: the same workload on this
//	engine, reading through its mappings and by pread alone
//	(MORVOSDBM_MMAP=0), and on every peer store, the cost of the bare
//	system calls the engine's design has to make (the floor), the system
//	calls per operation counted at the engine's I/O seam, memory held by an
//	open handle and the resident memory of each store, the
//	key scan over a small but deep sparse database with and without the
//	hole skip, the growth of the cost with N, and which stores keep every
//	acknowledged store when the process is killed.
//
//	Prints one line per measurement ("store N phase us/op") and writes into
//	the output folder: engine.md (the tables), and engine.tsv, scale.tsv,
//	floor.tsv, rss.tsv for the plots. No figure is checked against any limit.
//
//	Usage: engine_bench [--smoke] [--large] [--repeats R] [--out DIR]
//	                    [--work DIR] [--sizes N,N,...] [--only STORE]
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hash.h"
#include "os_io.h"
#include "sdbm.h"
#include "stores.h"
#include "workload.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    bool smoke = false;
    bool large = false;
    int repeats = 0; // 0: by size
    std::string out = "bench/results";
    std::string work = "bench-work";
    std::vector<int64_t> sizes; // --sizes: instead of the default ones
    std::string only;           // --only: one store alone (for profiling)
    bool skip_extras = false;   // --only: no kill test, scale or sparse scan
};

// ---- system calls counted at the engine's seam ----

// The file a call is for is told by its descriptor: the seam's open is
// always wrapped to note which descriptors are directory files.
std::vector<bool> g_dir_fds;

bool is_dir_fd(int fd) {
    return fd >= 0 && static_cast<size_t>(fd) < g_dir_fds.size() && g_dir_fds[static_cast<size_t>(fd)];
}

int tracking_open(const char *path, int flags, mode_t mode) {
    int fd = os_real_calls.open(path, flags, mode);
    if (fd >= 0) {
        size_t at = static_cast<size_t>(fd);
        if (g_dir_fds.size() <= at)
            g_dir_fds.resize(at + 1);
        size_t length = strlen(path);
        g_dir_fds[at] = length >= 4 && strcmp(path + length - 4, ".dir") == 0;
    }
    return fd;
}

// Page reads and writes, directory block reads and whole-block writes,
// directory writes of less than a block (one byte, to set a bit), mapping
// calls (mmap, munmap, madvise), seeks, and the rest (fstat).
struct Counts {
    int64_t page_read = 0, page_write = 0, dir_read = 0, dir_write = 0, dir_byte_write = 0, map = 0, seek = 0,
            other = 0;
    int64_t total() const { return page_read + page_write + dir_read + dir_write + dir_byte_write + map + seek + other; }
    Counts operator-(const Counts &o) const {
        return {page_read - o.page_read,         page_write - o.page_write, dir_read - o.dir_read,
                dir_write - o.dir_write,         dir_byte_write - o.dir_byte_write,
                map - o.map,                     seek - o.seek,             other - o.other};
    }
};

Counts g_counts;

// One recorded call, to be replayed bare: which call, on which file (by
// its size: 4096-byte calls are directory blocks), where and how much.
struct Call {
    enum Kind : uint8_t { Read, Write, Seek } kind;
    bool dir;
    int whence;
    off_t offset;
    size_t count;
};

std::vector<Call> *g_record; // the calls are recorded here when set

void record(Call::Kind kind, int fd, size_t count, off_t offset, int whence = 0) {
    if (g_record != nullptr)
        g_record->push_back({kind, is_dir_fd(fd), whence, offset, count});
}

ssize_t counting_pread(int fd, void *buf, size_t count, off_t offset) {
    (is_dir_fd(fd) ? g_counts.dir_read : g_counts.page_read)++;
    record(Call::Read, fd, count, offset);
    return os_real_calls.pread(fd, buf, count, offset);
}
ssize_t counting_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    (!is_dir_fd(fd) ? g_counts.page_write : count == DIR_BLOCK_SIZE ? g_counts.dir_write : g_counts.dir_byte_write)++;
    record(Call::Write, fd, count, offset);
    return os_real_calls.pwrite(fd, buf, count, offset);
}
off_t counting_lseek(int fd, off_t offset, int whence) {
    g_counts.seek++;
    record(Call::Seek, fd, PAGE_SIZE, offset, whence);
    return os_real_calls.lseek(fd, offset, whence);
}
int counting_fstat(int fd, struct stat *st) {
    g_counts.other++;
    return os_real_calls.fstat(fd, st);
}
void *counting_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    g_counts.map++;
    return os_real_calls.mmap(addr, length, prot, flags, fd, offset);
}
int counting_munmap(void *addr, size_t length) {
    g_counts.map++;
    return os_real_calls.munmap(addr, length);
}
int counting_madvise(void *addr, size_t length, int advice) {
    g_counts.map++;
    return os_real_calls.madvise(addr, length, advice);
}
// The platform "cannot tell holes from data": the engine then reads every
// page of a hole one by one.
off_t no_seek_data(int, off_t, int) {
    errno = EINVAL;
    return -1;
}

void count_calls(bool on) {
    os_calls = os_real_calls;
    os_calls.open = tracking_open;
    if (on) {
        os_calls.pread = counting_pread;
        os_calls.pwrite = counting_pwrite;
        os_calls.lseek = counting_lseek;
        os_calls.fstat = counting_fstat;
        os_calls.mmap = counting_mmap;
        os_calls.munmap = counting_munmap;
        os_calls.madvise = counting_madvise;
    }
}

// ---- the workload ----

enum Phase { INSERT, FETCH, MISS, SCAN, REPLACE, PHASES };
const char *const phase_names[PHASES] = {"insert", "fetch", "fetch-missing", "scan", "replace-10%"};

// Resident memory of this process, in bytes (from /proc/self/status):
// all of it, its peak since the last reset_peak, anonymous memory (heap),
// and pages of mapped files (and shared memory) that are resident.
struct Resident {
    int64_t rss = 0, peak = 0, anon = 0, file = 0;
};

Resident resident_now() {
    Resident r;
    std::ifstream status("/proc/self/status");
    std::string field;
    int64_t kb;
    while (status >> field) {
        if (!(status >> kb)) {
            status.clear();
            status.ignore(1 << 20, '\n');
            continue;
        }
        if (field == "VmRSS:")
            r.rss = kb << 10;
        else if (field == "VmHWM:")
            r.peak = kb << 10;
        else if (field == "RssAnon:")
            r.anon = kb << 10;
        else if (field == "RssFile:" || field == "RssShmem:")
            r.file += kb << 10;
        status.ignore(1 << 20, '\n');
    }
    return r;
}

// Gives freed heap back and resets the peak to the present size, so that
// the next peak is a store's own (clear_refs "5"; where the kernel refuses,
// the peak stays the process's).
void reset_peak() {
    malloc_trim(0);
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        (void)!write(fd, "5", 1);
        close(fd);
    }
}

struct PhaseRun {
    Resident grew;       // resident memory added by the store, open, after all phases
    double us[PHASES];   // microseconds per operation
    Counts calls[PHASES]; // calls of the whole phase (engine, when counted)
    int64_t ops[PHASES];
    size_t first_call[PHASES + 1]; // the phase's calls in *g_record, when recorded
};

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "engine_bench: %s\n", what.c_str());
    exit(1);
}

void fresh_dir(const std::string &dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
}

// One run of the five phases on a fresh database in DIR; the store stays
// open afterwards when KEEP_OPEN.
PhaseRun run_phases(Store &store, const Workload &w, const std::string &dir, bool keep_open = false) {
    PhaseRun r{};
    int64_t n = w.size();
    fresh_dir(dir);
    reset_peak();
    Resident base = resident_now();
    if (!store.open(dir, true, n))
        die(std::string(store.info().name) + ": open failed");
    char out[1024];
    auto phase = [&](Phase p, int64_t ops, auto body) {
        r.first_call[p] = g_record != nullptr ? g_record->size() : 0;
        Counts before = g_counts;
        double t0 = now_us();
        body();
        r.us[p] = (now_us() - t0) / static_cast<double>(ops);
        r.calls[p] = g_counts - before;
        r.ops[p] = ops;
    };
    phase(INSERT, n, [&] {
        for (uint32_t i : w.insert_order())
            if (!store.put(w.key(i), KEY_SIZE, w.value(i, 0), VALUE_SIZE))
                die(std::string(store.info().name) + ": put failed");
    });
    phase(FETCH, n, [&] {
        for (uint32_t i : w.fetch_order())
            if (store.get(w.key(i), KEY_SIZE, out) != static_cast<int>(VALUE_SIZE))
                die(std::string(store.info().name) + ": stored key not found");
    });
    phase(MISS, n, [&] {
        for (uint32_t i : w.fetch_order())
            if (store.get(w.missing(i), KEY_SIZE, out) >= 0)
                die(std::string(store.info().name) + ": missing key found");
    });
    phase(SCAN, n, [&] {
        int64_t seen = store.scan();
        if (seen != n)
            die(std::string(store.info().name) + ": scan saw " + std::to_string(seen) + " keys");
    });
    phase(REPLACE, static_cast<int64_t>(w.replace_order().size()), [&] {
        for (uint32_t i : w.replace_order())
            if (!store.put(w.key(i), KEY_SIZE, w.value(i, 1), VALUE_SIZE))
                die(std::string(store.info().name) + ": replace failed");
    });
    r.first_call[PHASES] = g_record != nullptr ? g_record->size() : 0;
    Resident end = resident_now();
    r.grew = {end.rss - base.rss, end.peak - base.rss, end.anon - base.anon, end.file - base.file};
    if (!keep_open)
        store.close();
    return r;
}

struct DiskSize {
    int64_t apparent = 0, allocated = 0;
};

DiskSize folder_size(const std::string &dir) {
    DiskSize s;
    for (const auto &e : fs::directory_iterator(dir)) {
        struct stat st;
        if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            s.apparent += st.st_size;
            s.allocated += static_cast<int64_t>(st.st_blocks) * 512;
        }
    }
    return s;
}

// ---- the floor: each call the engine makes, timed alone ----

struct Floor {
    double page_read = 0, page_write = 0, dir_read = 0, dir_write = 0, dir_byte_write = 0, seek_data = 0;
    double of(const Counts &c, int64_t ops) const {
        return (c.page_read * page_read + c.page_write * page_write + c.dir_read * dir_read +
                c.dir_write * dir_write + c.dir_byte_write * dir_byte_write + c.seek * seek_data) /
               static_cast<double>(ops);
    }
};

// Positioned reads of SIZE bytes at REPS offsets drawn from AT, alone and
// each followed by a write of the same bytes back to the same place, the way
// the engine writes a page it has just read. Microseconds per read and per
// write (the pairs less the reads).
struct ReadWrite {
    double read, write;
};

ReadWrite time_positioned(int fd, size_t size, const std::vector<off_t> &from, int64_t reps, uint64_t seed) {
    std::vector<char> buf(size);
    std::vector<off_t> at(static_cast<size_t>(reps));
    for (int64_t i = 0; i < reps; i++)
        at[static_cast<size_t>(i)] = from[splitmix64(seed + static_cast<uint64_t>(i)) % from.size()];
    double t0 = now_us();
    for (off_t o : at)
        if (pread(fd, buf.data(), size, o) < 0)
            die("floor: " + std::string(strerror(errno)));
    double reads = now_us() - t0;
    t0 = now_us();
    for (off_t o : at) {
        ssize_t got = pread(fd, buf.data(), size, o);
        if (got < 0 || (got > 0 && pwrite(fd, buf.data(), static_cast<size_t>(got), o) < 0))
            die("floor: " + std::string(strerror(errno)));
    }
    double pairs = now_us() - t0;
    return {reads / static_cast<double>(reps), (pairs - reads) / static_cast<double>(reps)};
}

// The offsets of the pages that hold pairs: the pages a lookup reads. Holes
// are skipped with SEEK_DATA.
std::vector<off_t> pages_in_use(int fd, off_t size) {
    std::vector<off_t> pages;
    std::vector<unsigned char> chunk(1 << 20);
    for (off_t at = 0; at < size;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            hole = size;
        data -= data % PAGE_SIZE;
        for (off_t o = data; o < hole; o += static_cast<off_t>(chunk.size())) {
            ssize_t got = pread(fd, chunk.data(), chunk.size(), o);
            for (ssize_t p = 0; p + PAGE_SIZE <= got; p += PAGE_SIZE)
                if (chunk[static_cast<size_t>(p)] != 0 || chunk[static_cast<size_t>(p) + 1] != 0)
                    pages.push_back(o + p);
        }
        at = hole;
    }
    if (pages.empty())
        pages.push_back(0);
    return pages;
}

// Times the calls on this engine's own two files at their size after the
// workload: reads and writes of the pages that hold pairs, and of every
// directory block (writes put back the bytes that are there), so that the
// page cache holds exactly what the engine's calls see.
Floor measure_floor(const std::string &db_dir, int64_t reps) {
    int pag = open((db_dir + "/db.pag").c_str(), O_RDWR);
    int dir = open((db_dir + "/db.dir").c_str(), O_RDWR);
    if (pag < 0 || dir < 0)
        die("floor: cannot open the files");
    struct stat ps, ds;
    fstat(pag, &ps);
    fstat(dir, &ds);
    std::vector<off_t> pages = pages_in_use(pag, ps.st_size);
    std::vector<off_t> blocks;
    for (off_t b = 0; b == 0 || b < ds.st_size; b += DIR_BLOCK_SIZE)
        blocks.push_back(b);
    Floor f;
    time_positioned(pag, PAGE_SIZE, pages, reps / 4 + 1, 99); // warm the code paths
    std::vector<double> pr, pw, dr, dw, db;
    for (uint64_t round = 0; round < 3; round++) {
        ReadWrite p = time_positioned(pag, PAGE_SIZE, pages, reps, round * reps);
        ReadWrite d = time_positioned(dir, DIR_BLOCK_SIZE, blocks, reps, round * reps + 7);
        ReadWrite b = time_positioned(dir, 1, blocks, reps, round * reps + 11);
        pr.push_back(p.read);
        pw.push_back(p.write);
        dr.push_back(d.read);
        dw.push_back(d.write);
        db.push_back(b.write);
    }
    f.page_read = median(pr);
    f.page_write = median(pw);
    f.dir_read = median(dr);
    f.dir_write = median(dw);
    f.dir_byte_write = median(db);
    double t0 = now_us();
    for (int64_t i = 0; i < reps; i++)
        lseek(pag, pages[splitmix64(static_cast<uint64_t>(i)) % pages.size()], SEEK_DATA);
    f.seek_data = (now_us() - t0) / static_cast<double>(reps);
    close(pag);
    close(dir);
    return f;
}

// Replays calls [FIRST, LAST) of CALLS bare on the files PAG and DIR, in
// the same order, at the same places and sizes (writes with a zeroed
// buffer); microseconds in all.
double replay(const std::vector<Call> &calls, size_t first, size_t last, int pag, int dir) {
    static unsigned char buf[DIR_BLOCK_SIZE];
    double t0 = now_us();
    for (size_t i = first; i < last; i++) {
        const Call &c = calls[i];
        int fd = c.dir ? dir : pag;
        if (c.kind == Call::Read)
            (void)!pread(fd, buf, c.count, c.offset);
        else if (c.kind == Call::Write)
            (void)!pwrite(fd, buf, c.count, c.offset);
        else
            (void)!lseek(fd, c.offset, c.whence);
    }
    return now_us() - t0;
}

// Microseconds per operation of each phase's own calls, replayed bare
// (median of three): the insert phase on new empty files, as the engine
// began it, the others on the files the recorded run left, which hold the
// same pages.
void replay_phases(const std::vector<Call> &calls, const PhaseRun &run, const std::string &db_dir,
                   const std::string &scratch, double out[PHASES]) {
    int pag = open((db_dir + "/db.pag").c_str(), O_RDWR);
    int dir = open((db_dir + "/db.dir").c_str(), O_RDWR);
    if (pag < 0 || dir < 0)
        die("replay: cannot open the files");
    for (int p = 0; p < PHASES; p++) {
        std::vector<double> t;
        for (int round = 0; round < 3; round++) {
            if (p == INSERT) {
                fresh_dir(scratch);
                int np = open((scratch + "/r.pag").c_str(), O_RDWR | O_CREAT, 0644);
                int nd = open((scratch + "/r.dir").c_str(), O_RDWR | O_CREAT, 0644);
                t.push_back(replay(calls, run.first_call[p], run.first_call[p + 1], np, nd));
                close(np);
                close(nd);
            } else {
                t.push_back(replay(calls, run.first_call[p], run.first_call[p + 1], pag, dir));
            }
        }
        out[p] = median(t) / static_cast<double>(run.ops[p]);
    }
    fs::remove_all(scratch);
    close(pag);
    close(dir);
}

// ---- the engine's own work: the seam served from memory ----

// The two files mapped (privately: writes never reach them), and reads and
// writes at the seam served by copies from and to the mappings, so that a
// phase costs only the engine's own work.
struct MappedFile {
    unsigned char *bytes = nullptr;
    size_t size = 0;
};
MappedFile g_mapped_pag, g_mapped_dir;

ssize_t memory_io(int fd, void *buf, size_t count, off_t offset, bool write) {
    MappedFile &m = is_dir_fd(fd) ? g_mapped_dir : g_mapped_pag;
    if (static_cast<size_t>(offset) >= m.size)
        return write ? static_cast<ssize_t>(count) : 0;
    size_t n = std::min(count, m.size - static_cast<size_t>(offset));
    if (write)
        memcpy(m.bytes + offset, buf, n);
    else
        memcpy(buf, m.bytes + offset, n);
    return static_cast<ssize_t>(write ? count : n);
}
ssize_t memory_pread(int fd, void *buf, size_t count, off_t offset) {
    return memory_io(fd, buf, count, offset, false);
}
ssize_t memory_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    return memory_io(fd, const_cast<void *>(buf), count, offset, true);
}

MappedFile map_file(const std::string &path) {
    MappedFile m;
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0)
        die("map: cannot open " + path);
    m.size = static_cast<size_t>(st.st_size);
    if (m.size > 0) {
        void *p = mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED)
            die("map: mmap failed");
        m.bytes = static_cast<unsigned char *>(p);
    }
    close(fd);
    return m;
}

// Microseconds per fetch and per missing fetch of the whole workload on the
// database in DIR, read by pread with the seam served from memory (median
// of three, after one pass that touches every mapped page).
void engine_work(const Workload &w, const std::string &dir, double &fetch_us, double &miss_us) {
    g_mapped_pag = map_file(dir + "/db.pag");
    g_mapped_dir = map_file(dir + "/db.dir");
    use_engine_reads(EngineReads::PREAD);
    DBM *db = dbm_open((dir + "/db").c_str(), O_RDWR, 0);
    use_engine_reads(EngineReads::MAPPED);
    if (db == nullptr)
        die("engine work: open failed");
    os_calls.pread = memory_pread;
    os_calls.pwrite = memory_pwrite;
    auto pass = [&](bool missing) {
        double t0 = now_us();
        for (uint32_t i : w.fetch_order()) {
            datum key = {const_cast<char *>(missing ? w.missing(i) : w.key(i)), KEY_SIZE};
            if ((dbm_fetch(db, key).dptr == nullptr) != missing)
                die("engine work: wrong answer");
        }
        return (now_us() - t0) / static_cast<double>(w.size());
    };
    pass(false);
    pass(true);
    fetch_us = median({pass(false), pass(false), pass(false)});
    miss_us = median({pass(true), pass(true), pass(true)});
    count_calls(false);
    dbm_close(db);
    for (MappedFile *m : {&g_mapped_pag, &g_mapped_dir})
        if (m->bytes != nullptr)
            munmap(m->bytes, m->size);
}

// ---- memory held by an open handle ----

int64_t heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

// Heap held while the database of W (already in DIR) is open, after up to
// a million keys have been fetched (every key up to 1e6; caches fill long
// before) and all scanned once.
int64_t heap_of_open_store(Store &store, const Workload &w, const std::string &dir) {
    int64_t before = heap_in_use();
    if (!store.open(dir, false, w.size()))
        die(std::string(store.info().name) + ": reopen failed");
    char out[1024];
    size_t fetches = std::min<size_t>(w.fetch_order().size(), 1000000);
    for (size_t j = 0; j < fetches; j++)
        store.get(w.key(w.fetch_order()[j]), KEY_SIZE, out);
    store.scan();
    int64_t held = heap_in_use() - before;
    store.close();
    return held;
}

// ---- a fetch that lands on the cached page ----

struct CachedFetch {
    double calls_per_op;
    double us;
};

CachedFetch cached_fetch(const Workload &w, const std::string &dir, EngineReads reads) {
    use_engine_reads(reads);
    DBM *db = dbm_open((dir + "/db").c_str(), O_RDWR, 0);
    use_engine_reads(EngineReads::MAPPED);
    if (db == nullptr)
        die("cached fetch: open failed");
    int64_t reps = std::min<int64_t>(w.size(), 20000);
    int64_t calls = 0;
    double spent = 0;
    count_calls(true);
    for (int64_t i = 0; i < reps; i++) {
        datum key = {const_cast<char *>(w.key(i)), KEY_SIZE};
        dbm_fetch(db, key); // loads the page
        Counts before = g_counts;
        double t0 = now_us();
        datum v = dbm_fetch(db, key); // the same page again
        spent += now_us() - t0;
        calls += (g_counts - before).total();
        if (v.dptr == nullptr)
            die("cached fetch: key not found");
    }
    count_calls(false);
    dbm_close(db);
    return {static_cast<double>(calls) / static_cast<double>(reps), spent / static_cast<double>(reps)};
}

// ---- key scan over a small but deep sparse database ----

struct SparseScan {
    int64_t keys = 0, apparent = 0, allocated = 0;
    double ms_skip = 0, ms_no_skip = 0;
    int64_t calls_skip = 0, calls_no_skip = 0;
    bool same_keys = false;
};

// Keys whose hashes agree in their low BITS bits (all ones) all land on
// the same page at every depth below BITS, so each split moves them all to
// the new page, whose number has one more high bit: the page file ends far
// past the few pages it holds, a hole in between.
SparseScan sparse_scan(const std::string &dir, int bits, int nkeys) {
    fresh_dir(dir);
    std::string name = dir + "/db";
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    if (db == nullptr)
        die("sparse: open failed");
    uint32_t mask = (uint32_t{1} << bits) - 1;
    std::string value(VALUE_SIZE, 'v');
    // The split limit stops a store after ten splits; the message it writes
    // to standard error is expected here and hidden.
    int saved_stderr = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    uint64_t x = 12345;
    SparseScan s;
    for (int found = 0; found < nkeys;) {
        char key[KEY_SIZE];
        uint64_t a = splitmix64(x++), b = splitmix64(x++);
        for (size_t j = 0; j < KEY_SIZE; j++, (j == 8 ? a = b : a >>= 8))
            key[j] = static_cast<char>('a' + (a & 0xFF) % 26);
        if ((key_hash(key, KEY_SIZE) & mask) != mask)
            continue;
        datum k = {key, KEY_SIZE}, v = {value.data(), static_cast<int32_t>(value.size())};
        int rc = -1;
        for (int attempt = 0; attempt < 8 && rc != 0; attempt++)
            rc = dbm_store(db, k, v, DBM_REPLACE);
        if (rc != 0)
            die("sparse: store failed");
        found++;
    }
    dup2(saved_stderr, 2);
    close(saved_stderr);
    close(null);
    dbm_close(db);
    DiskSize size = folder_size(dir);
    s.apparent = size.apparent;
    s.allocated = size.allocated;

    auto scan = [&](bool skip, double &ms, int64_t &calls) {
        std::vector<std::string> keys;
        DBM *d = dbm_open(name.c_str(), O_RDONLY, 0);
        count_calls(true);
        if (!skip)
            os_calls.lseek = no_seek_data;
        Counts before = g_counts;
        double t0 = now_us();
        for (datum k = dbm_firstkey(d); k.dptr != nullptr; k = dbm_nextkey(d))
            keys.emplace_back(k.dptr, static_cast<size_t>(k.dsize));
        ms = (now_us() - t0) / 1000;
        calls = (g_counts - before).total();
        count_calls(false);
        dbm_close(d);
        return keys;
    };
    std::vector<std::string> with = scan(true, s.ms_skip, s.calls_skip);
    std::vector<std::string> without = scan(false, s.ms_no_skip, s.calls_no_skip);
    s.keys = static_cast<int64_t>(with.size());
    s.same_keys = with == without && s.keys == nkeys;
    return s;
}

// ---- kill -9 while storing ----

struct CrashResult {
    int64_t acknowledged = 0, lost = 0;
    bool reopened = false;
};

// A child stores pairs and publishes, after each store returns, how many
// have returned; it is killed with SIGKILL after DELAY_MS. Then every
// acknowledged pair must be found with its value.
CrashResult crash_once(Store &store, const std::string &dir, int delay_ms, const Workload &w) {
    fresh_dir(dir);
    auto *acked = static_cast<std::atomic<int64_t> *>(
        mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (acked == MAP_FAILED)
        die("crash: mmap failed");
    new (acked) std::atomic<int64_t>(-1);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!store.open(dir, true, w.size()))
            _exit(2);
        acked->store(0);
        for (int64_t i = 0; i < w.size(); i++) {
            if (!store.put(w.key(i), KEY_SIZE, w.value(i, 0), VALUE_SIZE))
                _exit(3);
            acked->store(i + 1);
        }
        pause();
        _exit(0);
    }
    while (acked->load() < 0) // wait until the child has opened the store
        usleep(1000);
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    CrashResult r;
    r.acknowledged = acked->load();
    munmap(acked, sizeof(std::atomic<int64_t>));
    r.reopened = store.open(dir, false, w.size());
    if (!r.reopened) {
        r.lost = r.acknowledged;
        return r;
    }
    char out[1024];
    for (int64_t i = 0; i < r.acknowledged; i++) {
        int got = store.get(w.key(i), KEY_SIZE, out);
        if (got != static_cast<int>(VALUE_SIZE) || memcmp(out, w.value(i, 0), VALUE_SIZE) != 0)
            r.lost++;
    }
    store.close();
    return r;
}

// ---- output ----

std::string fmt(double v, int digits = 2) {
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
    while (m >= 10 && m % 10 == 0) {
        m /= 10;
        e++;
    }
    return m == 1 ? "1e" + std::to_string(e) : std::to_string(m) + "e" + std::to_string(e);
}

// A store's name as a folder name: letters and digits kept, runs of
// anything else one dash ("ours (mapped)" -> "ours-mapped").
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

int repeats_for(const Options &o, int64_t n) {
    if (o.repeats > 0)
        return o.repeats;
    if (o.smoke)
        return 1;
    return n <= 100000 ? 5 : n <= 1000000 ? 3 : 1;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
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
            for (std::string item; std::getline(list, item, ',');)
                o.sizes.push_back(static_cast<int64_t>(atof(item.c_str())));
        } else if (a == "--only" && i + 1 < argc) {
            o.only = argv[++i];
            o.skip_extras = true;
        }
        else {
            fprintf(stderr, "usage: engine_bench [--smoke] [--large] [--repeats R] [--out DIR] [--work DIR]\n"
                            "                    [--sizes N,N,...] [--only STORE]\n");
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    count_calls(false); // the seam notes which descriptors are directory files
    fs::create_directories(o.out);
    fs::create_directories(o.work);
    const uint64_t seed = 20261221;

    std::vector<int64_t> sizes = o.smoke ? std::vector<int64_t>{1000} : std::vector<int64_t>{10000, 100000, 1000000};
    std::vector<int64_t> scale = o.smoke ? std::vector<int64_t>{300, 1000}
                                         : std::vector<int64_t>{1000, 3000, 10000, 30000, 100000, 300000, 1000000};
    if (o.large) {
        sizes.push_back(10000000);
        scale.push_back(3000000);
        scale.push_back(10000000);
    }
    const int64_t floor_reps = o.smoke ? 2000 : 200000;

    if (!o.sizes.empty())
        sizes = o.sizes;
    auto stores = make_stores();
    if (!o.only.empty()) {
        std::erase_if(stores, [&](const auto &s) { return o.only != s->info().name; });
        if (stores.empty())
            die("no store named " + o.only);
    }
    std::ostringstream md;
    std::ofstream tsv(o.out + "/engine.tsv");
    tsv << "store\tn\tphase\tus_per_op\n";

    // Which stores keep every acknowledged store when killed.
    std::map<std::string, std::string> crash_note;
    if (!o.skip_extras) {
        Workload w(o.smoke ? 20000 : 1000000, seed);
        std::vector<int> delays = o.smoke ? std::vector<int>{20} : std::vector<int>{40, 150, 400};
        for (auto &s : stores) {
            int64_t acked = 0, lost = 0;
            bool all_reopened = true;
            for (int d : delays) {
                CrashResult r = crash_once(*s, o.work + "/crash-" + folder_name(s->info().name), d, w);
                acked += r.acknowledged;
                lost += r.lost;
                all_reopened = all_reopened && r.reopened;
            }
            std::string note = lost == 0 ? "yes" : "**no**";
            note += " (" + std::to_string(lost) + " of " + std::to_string(acked) + " lost" +
                    (all_reopened ? "" : ", reopen failed") + ")";
            crash_note[s->info().name] = note;
            printf("%-14s kill-9 %d runs: %" PRId64 " acknowledged, %" PRId64 " lost%s\n", s->info().name,
                   static_cast<int>(delays.size()), acked, lost, all_reopened ? "" : ", reopen failed");
            fs::remove_all(o.work + "/crash-" + folder_name(s->info().name));
        }
    }

    md << "### Engine level: microseconds per operation (median of repeats)\n\n"
       << "16-byte keys, 100-byte values, seed " << seed
       << "; insert in random order, fetch every key in another order, fetch N missing keys, "
          "scan all keys (per key), replace 10% of the keys. Sizes: apparent / allocated bytes "
          "of all the store's files after the run. *kill -9 safe*: every store acknowledged "
          "before a SIGKILL was found after reopening (three kills during an insert of 1e6 "
          "pairs, counted over all three).\n\n";

    std::ostringstream floor_md, ratio_md, calls_md, memory_md, rss_md;
    ratio_md << "### Each phase of this engine against the floor of the calls it makes\n\n"
             << "*Calls alone*: the calls per operation counted at the I/O seam, each priced at its "
                "time alone from the table above. *Replayed*: the very calls the phase made, "
                "recorded at the seam and replayed bare in the same order (the insert on new empty "
                "files), which prices them where they really fell. *Engine's own work* (pread "
                "rows): µs per lookup with the seam served from a private memory map of the files "
                "(no system call at all); in mapped mode a lookup makes no system call, so its "
                "time is the engine's own work.\n\n"
             << "| N | reads | phase | µs/op | calls/op | floor, calls alone | ratio | floor, replayed | ratio | engine's own work |\n"
             << "|---|---|---|---|---|---|---|---|---|---|\n";
    std::ofstream floor_tsv(o.out + "/floor.tsv");
    floor_tsv << "n\tpage_read\tpage_write\tdir_read\tdir_write\tdir_byte_write\tseek_data\n";
    floor_md << "### The floor: each system call of the engine's design, timed alone\n\n"
             << "Positioned calls in the engine's own files at that N, at random pages that "
                "hold pairs and random directory blocks (page cache warm; each write puts back "
                "the bytes just read, as the engine writes a page it has read), µs per call.\n\n"
             << "| N | 1 KB pread | 1 KB pwrite | 4 KB dir pread | 4 KB dir pwrite | 1-byte dir pwrite | lseek SEEK_DATA |\n"
             << "|---|---|---|---|---|---|---|\n";
    calls_md << "### System calls per operation (this engine, counted at its I/O seam)\n\n"
             << "Every call the engine makes goes through its table `os_calls`; each is counted "
                "there. *Dir byte writes*: a directory bit set inside the file, written as its "
                "one byte. *Map*: mmap, munmap and madvise (a mapping grown as the files grow). "
                "*Other*: fstat and lseek.\n\n"
             << "| N | reads | phase | page reads | page writes | dir block reads | dir block writes | dir byte writes | map | other | in all |\n"
             << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    memory_md << "### Heap held by an open database\n\n"
              << "Heap in use after opening, fetching every key (at most 1e6 of them) and scanning, minus before opening "
                 "(glibc mallinfo2; memory-mapped files are not heap and not counted).\n\n| store |";
    rss_md << "### Resident memory of each store\n\n"
           << "Measured in the benchmark's own process around the first run of the five phases: "
              "freed heap given back (malloc_trim) and the peak reset (/proc/self/clear_refs) "
              "before the store opens, then read from /proc/self/status with the store still "
              "open after the last phase. *Peak*: the highest resident size during the run "
              "above the size before it. *Heap*: anonymous memory added (RssAnon). *Mapped "
              "file*: pages of the store's files mapped into the process and resident "
              "(RssFile + RssShmem): page cache the kernel shares and can drop, counted here "
              "because the store reads it in place. Stores that read by pread use the page "
              "cache too, but outside the process.\n\n"
           << "| store |";
    std::vector<std::vector<int64_t>> heap(stores.size());
    std::vector<std::vector<Resident>> resident(stores.size());

    // The largest N once more, one row per store, for the bar chart.
    std::ofstream bars(o.out + "/bars.tsv");
    bars << "store";
    for (const char *p : phase_names)
        bars << "\t" << p;
    bars << "\n";

    for (int64_t n : sizes) {
        Workload w(n, seed);
        int reps = repeats_for(o, n);
        md << "#### N = " << n_label(n) << " (" << reps << (reps == 1 ? " run" : " runs") << ")\n\n"
           << "| store | mode | insert | fetch | fetch missing | scan /key | replace | size | kill -9 safe |\n"
           << "|---|---|---|---|---|---|---|---|---|\n";
        bool floor_done = false;
        for (size_t si = 0; si < stores.size(); si++) {
            Store &s = *stores[si];
            const EngineReads reads = s.info().reads;
            std::string dir = o.work + "/" + folder_name(s.info().name);
            std::vector<double> t[PHASES];
            for (int r = 0; r < reps; r++) {
                PhaseRun run = run_phases(s, w, dir);
                for (int p = 0; p < PHASES; p++)
                    t[p].push_back(run.us[p]);
                if (r == 0)
                    resident[si].push_back(run.grew);
            }
            DiskSize size = folder_size(dir);
            md << "| " << s.info().name << " | " << s.info().mode;
            if (n == sizes.back()) {
                bars << s.info().name;
                for (int p = 0; p < PHASES; p++)
                    bars << "\t" << fmt(median(t[p]), 3);
                bars << "\n";
            }
            for (int p = 0; p < PHASES; p++) {
                double m = median(t[p]);
                md << " | " << fmt(m);
                tsv << s.info().name << "\t" << n << "\t" << phase_names[p] << "\t" << fmt(m, 3) << "\n";
                printf("%-14s N=%-9" PRId64 " %-14s %9.3f us/op\n", s.info().name, n, phase_names[p], m);
            }
            const Resident &g = resident[si].back();
            printf("%-14s N=%-9" PRId64 " resident: peak +%s, heap +%s, mapped file +%s\n", s.info().name, n,
                   human(g.peak).c_str(), human(g.anon).c_str(), human(g.file).c_str());
            md << " | " << human(size.apparent) << " / " << human(size.allocated) << " | "
               << crash_note[s.info().name] << " |\n";
            heap[si].push_back(heap_of_open_store(s, w, dir));

            if (reads != EngineReads::NOT_OURS) {
                // This engine: count its calls in one more, untimed run, and
                // time the floor on its files (once per N: both modes leave
                // the same files).
                const char *mode = reads == EngineReads::MAPPED ? "mapped" : "pread";
                std::vector<Call> calls;
                count_calls(true);
                g_record = &calls;
                PhaseRun counted = run_phases(s, w, dir);
                g_record = nullptr;
                count_calls(false);
                double work[PHASES] = {};
                if (reads == EngineReads::PREAD)
                    engine_work(w, dir, work[FETCH], work[MISS]);
                static Floor f;
                if (!floor_done) {
                    f = measure_floor(dir, floor_reps);
                    floor_done = true;
                    floor_tsv << n << "\t" << fmt(f.page_read, 3) << "\t" << fmt(f.page_write, 3) << "\t"
                              << fmt(f.dir_read, 3) << "\t" << fmt(f.dir_write, 3) << "\t"
                              << fmt(f.dir_byte_write, 3) << "\t" << fmt(f.seek_data, 3) << "\n";
                    floor_md << "| " << n_label(n) << " | " << fmt(f.page_read) << " | " << fmt(f.page_write)
                             << " | " << fmt(f.dir_read) << " | " << fmt(f.dir_write) << " | "
                             << fmt(f.dir_byte_write) << " | " << fmt(f.seek_data) << " |\n";
                }
                CachedFetch cf = cached_fetch(w, dir, reads);
                // Last, as the replay writes zeros where the engine wrote.
                double bare[PHASES];
                replay_phases(calls, counted, dir, o.work + "/replay", bare);
                calls.clear();
                calls.shrink_to_fit();
                for (int p = 0; p < PHASES; p++)
                    if (counted.calls[p].total() == 0)
                        bare[p] = 0; // nothing replayed: only the timer's cost
                for (Phase p : {INSERT, FETCH, MISS, SCAN, REPLACE}) {
                    double alone = f.of(counted.calls[p], counted.ops[p]);
                    double m = median(t[p]);
                    ratio_md << "| " << n_label(n) << " | " << mode << " | " << phase_names[p] << " | " << fmt(m)
                             << " | " << fmt(per_op(counted.calls[p].total(), counted.ops[p]), 3) << " | "
                             << fmt(alone) << " | " << (alone > 0 ? fmt(m / alone) + "×" : "–") << " | "
                             << fmt(bare[p]) << " | " << (bare[p] > 0 ? fmt(m / bare[p]) + "×" : "–") << " | "
                             << (work[p] > 0 ? fmt(work[p], 3) : "") << " |\n";
                    printf("%-14s N=%-9" PRId64 " %-14s floor %.3f (calls alone) %.3f (replayed) us/op, ratio %.2f / %.2f\n",
                           s.info().name, n, phase_names[p], alone, bare[p], alone > 0 ? m / alone : 0,
                           bare[p] > 0 ? m / bare[p] : 0);
                }
                for (int p = 0; p < PHASES; p++) {
                    const Counts &c = counted.calls[p];
                    int64_t ops = counted.ops[p];
                    calls_md << "| " << n_label(n) << " | " << mode << " | " << phase_names[p] << " | "
                             << fmt(per_op(c.page_read, ops), 3) << " | " << fmt(per_op(c.page_write, ops), 3)
                             << " | " << fmt(per_op(c.dir_read, ops), 3) << " | "
                             << fmt(per_op(c.dir_write, ops), 3) << " | " << fmt(per_op(c.dir_byte_write, ops), 3)
                             << " | " << fmt(per_op(c.map, ops), 3) << " | " << fmt(per_op(c.seek + c.other, ops), 3)
                             << " | " << fmt(per_op(c.total(), ops), 3) << " |\n";
                }
                calls_md << "| " << n_label(n) << " | " << mode << " | fetch, cached page | | | | | | | | "
                         << fmt(cf.calls_per_op, 3) << " (" << fmt(cf.us, 3) << " µs) |\n";
                printf("%-14s N=%-9" PRId64 " cached-fetch   %9.3f us/op %.3f calls/op\n", s.info().name, n,
                       cf.us, cf.calls_per_op);
            }
            fs::remove_all(dir);
        }
        md << "\n";
    }

    for (int64_t n : sizes) {
        memory_md << " N = " << n_label(n) << " |";
        rss_md << " N = " << n_label(n) << ": peak · heap · mapped file |";
    }
    memory_md << "\n|---|";
    rss_md << "\n|---|";
    for (size_t i = 0; i < sizes.size(); i++) {
        memory_md << "---|";
        rss_md << "---|";
    }
    memory_md << "\n";
    rss_md << "\n";
    std::ofstream rss_tsv(o.out + "/rss.tsv");
    rss_tsv << "store\tn\tpeak_bytes\theap_bytes\tmapped_file_bytes\n";
    for (size_t si = 0; si < stores.size(); si++) {
        memory_md << "| " << stores[si]->info().name << " |";
        for (int64_t h : heap[si])
            memory_md << " " << human(h) << " |";
        memory_md << "\n";
        rss_md << "| " << stores[si]->info().name << " |";
        for (size_t i = 0; i < resident[si].size(); i++) {
            const Resident &g = resident[si][i];
            rss_md << " " << human(g.peak) << " · " << human(g.anon) << " · " << human(g.file) << " |";
            rss_tsv << stores[si]->info().name << "\t" << sizes[i] << "\t" << g.peak << "\t" << g.anon << "\t"
                    << g.file << "\n";
        }
        rss_md << "\n";
    }
    memory_md << "\n`sizeof(DBM)` = " << sizeof(DBM) << " bytes.\n\n";
    rss_md << "\n";

    // Scale: this engine's insert and fetch as N grows, in both modes, with
    // its calls.
    std::ofstream scale_tsv(o.out + "/scale.tsv");
    scale_tsv << "n\tinsert_us_mapped\tfetch_us_mapped\tinsert_us_pread\tfetch_us_pread\tinsert_calls_mapped"
                 "\tfetch_calls_mapped\tinsert_calls_pread\tfetch_calls_pread\tfetch_dir_reads_pread\n";
    std::ostringstream scale_md;
    if (o.skip_extras)
        scale.clear();
    scale_md << "### Scale: this engine as N grows\n\n"
             << "| N | reads | insert µs | fetch µs | calls per insert | calls per fetch | dir block reads per fetch |\n"
             << "|---|---|---|---|---|---|---|\n";
    {
        auto mapped = make_engine_store(EngineReads::MAPPED);
        auto pread_only = make_engine_store(EngineReads::PREAD);
        for (int64_t n : scale) {
            Workload w(n, seed);
            int reps = repeats_for(o, n);
            scale_tsv << n;
            std::ostringstream calls_cols;
            for (Store *engine : {mapped.get(), pread_only.get()}) {
                std::vector<double> ins, fet;
                std::string dir = o.work + "/scale";
                for (int r = 0; r < reps; r++) {
                    PhaseRun run = run_phases(*engine, w, dir);
                    ins.push_back(run.us[INSERT]);
                    fet.push_back(run.us[FETCH]);
                }
                count_calls(true);
                PhaseRun counted = run_phases(*engine, w, dir);
                count_calls(false);
                double ic = per_op(counted.calls[INSERT].total(), n), fc = per_op(counted.calls[FETCH].total(), n);
                double fd = per_op(counted.calls[FETCH].dir_read, n);
                const char *mode = engine == mapped.get() ? "mapped" : "pread";
                scale_tsv << "\t" << fmt(median(ins), 3) << "\t" << fmt(median(fet), 3);
                calls_cols << "\t" << fmt(ic, 3) << "\t" << fmt(fc, 3);
                if (engine == pread_only.get())
                    calls_cols << "\t" << fmt(fd, 3);
                scale_md << "| " << n_label(n) << " | " << mode << " | " << fmt(median(ins)) << " | "
                         << fmt(median(fet)) << " | " << fmt(ic) << " | " << fmt(fc, 3) << " | " << fmt(fd) << " |\n";
                printf("scale %-6s   N=%-9" PRId64 " insert %.3f fetch %.3f us/op, calls %.2f / %.3f, dir reads/fetch %.2f\n",
                       mode, n, median(ins), median(fet), ic, fc, fd);
                fs::remove_all(dir);
            }
            scale_tsv << calls_cols.str() << "\n";
        }
    }

    // The key scan of a small but deep database.
    SparseScan sp = sparse_scan(o.work + "/sparse", o.smoke || o.skip_extras ? 12 : 18, 24);
    std::ostringstream sparse_md;
    sparse_md << "### Key scan of a small but deep database\n\n"
              << sp.keys << " keys whose hashes share their low " << (o.smoke ? 12 : 18)
              << " bits: the page file's apparent size is " << human(sp.apparent) << ", of which "
              << human(sp.allocated) << " is allocated. Read through the mappings (the default), so "
                 "the pages themselves cost no system call; the calls are the seeks.\n\n"
              << "| scan | time | system calls | same keys, same order |\n|---|---|---|---|\n"
              << "| skipping holes (lseek SEEK_DATA) | " << fmt(sp.ms_skip, 3) << " ms | " << sp.calls_skip
              << " | " << (sp.same_keys ? "yes" : "**NO**") << " |\n"
              << "| page by page (lseek fails with EINVAL) | " << fmt(sp.ms_no_skip, 1) << " ms | "
              << sp.calls_no_skip << " | |\n\n";
    printf("sparse scan    %" PRId64 " keys, %s apparent: skip %.3f ms (%" PRId64 " calls), no skip %.1f ms (%" PRId64
           " calls), same keys %s\n",
           sp.keys, human(sp.apparent).c_str(), sp.ms_skip, sp.calls_skip, sp.ms_no_skip, sp.calls_no_skip,
           sp.same_keys ? "yes" : "NO");
    // The deep database stays in the work folder for the Tcl level.

    std::ofstream(o.out + "/engine.md") << md.str() << floor_md.str() << "\n"
                                        << ratio_md.str() << "\n"
                                        << calls_md.str() << "\n"
                                        << scale_md.str() << "\n"
                                        << memory_md.str() << rss_md.str() << sparse_md.str();
    if (!sp.same_keys)
        die("sparse scan: the two scans disagree");
    return 0;
}
