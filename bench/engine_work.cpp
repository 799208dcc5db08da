// engine_work.cpp --
//
//	The lookups of engine_work.h.
#include "engine_work.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "counting_seam.h"
#include "os_io.h"
#include "report.h"
#include "sdbm.h"

namespace {

// The two files mapped (privately: writes never reach them), and reads and
// writes at the seam served by copies from and to the mappings, so that a
// phase costs only the engine's own work.
struct MappedFile {
    // Stays null for an empty file, which map_file does not map.
    unsigned char *bytes = nullptr;
    size_t size = 0;
};
// Globals, because the functions in os_calls get no context argument through which to pass the
// mappings.
MappedFile g_mapped_pag, g_mapped_dir;

ssize_t memory_io(int fd, void *buf, size_t count, off_t offset, bool write) {
    MappedFile &m = is_dir_fd(fd) ? g_mapped_dir : g_mapped_pag;
    // A read at or past the end returns 0, as pread does at end of file; a write there reports
    // success but is dropped. This also keeps the null pointer of an empty file from being used.
    if (static_cast<size_t>(offset) >= m.size)
        return write ? static_cast<ssize_t>(count) : 0;
    // Clips at the end of the mapping: with size 4096, offset 3584 and count 1024, n is 512. The
    // read then returns 512, while the write copies 512 bytes and still reports 1024.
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
        // MAP_PRIVATE is what allows PROT_WRITE on a descriptor opened read-only, since changed
        // pages are private copies.
        void *p = mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED)
            die("map: mmap failed");
        m.bytes = static_cast<unsigned char *>(p);
    }
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    return m;
}

} // namespace

void engine_work(const Workload &w, const std::string &dir, double &fetch_us, double &miss_us) {
    g_mapped_pag = map_file(dir + "/db.pag");
    g_mapped_dir = map_file(dir + "/db.dir");
    // The read mode is switched just around the open and then put back to MAPPED, so later opens
    // are not affected.
    use_engine_reads(EngineReads::PREAD);
    DBM *db = dbm_open((dir + "/db").c_str(), O_RDWR, 0);
    use_engine_reads(EngineReads::MAPPED);
    if (db == nullptr)
        die("engine work: open failed");
    // Replaced after the open, which has to go through the seam's own open so that memory_io can
    // tell the two files apart by descriptor.
    os_calls.pread = memory_pread;
    os_calls.pwrite = memory_pwrite;
    auto pass = [&](bool missing) {
        double t0 = now_us();
        for (uint32_t i : w.fetch_order()) {
            datum key = {const_cast<char *>(missing ? w.missing(i) : w.key(i)), KEY_SIZE};
            // A null result is right exactly when a missing key was asked for, so a wrong answer
            // of either kind stops the run.
            if ((dbm_fetch(db, key).dptr == nullptr) != missing)
                die("engine work: wrong answer");
        }
        return (now_us() - t0) / static_cast<double>(w.size());
    };
    // Untimed passes that touch the mappings and the processor caches first; the medians of three
    // passes that follow then exclude first-use costs.
    pass(false);
    pass(true);
    fetch_us = median({pass(false), pass(false), pass(false)});
    miss_us = median({pass(true), pass(true), pass(true)});
    // Puts the real calls back before the handle is closed and the mappings are removed, so that
    // no later call reaches unmapped memory.
    count_calls(false);
    dbm_close(db);
    for (MappedFile *m : {&g_mapped_pag, &g_mapped_dir})
        if (m->bytes != nullptr)
            munmap(m->bytes, m->size);
}

CachedFetch cached_fetch(const Workload &w, const std::string &dir, EngineReads reads) {
    use_engine_reads(reads);
    DBM *db = dbm_open((dir + "/db").c_str(), O_RDWR, 0);
    use_engine_reads(EngineReads::MAPPED);
    if (db == nullptr)
        die("cached fetch: open failed");
    // At most 20000 keys are tried: a workload of 1000 uses all of them, one of 1000000 only the
    // first 20000.
    int64_t reps = std::min<int64_t>(w.size(), 20000);
    int64_t calls = 0;
    double spent = 0;
    count_calls(true);
    for (int64_t i = 0; i < reps; i++) {
        datum key = {const_cast<char *>(w.key(i)), KEY_SIZE};
        dbm_fetch(db, key); // loads the page
        // Taken after the loading fetch, so the difference below holds only the calls of the
        // repeated fetch. Its time includes the clock reading and the counting wrappers.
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
