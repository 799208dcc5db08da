// floor.cpp --
//
//	The bare system calls of floor.h.
#include "floor.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "report.h"
#include "sdbm.h"
#include "workload.h"

namespace fs = std::filesystem;

namespace {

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

} // namespace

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
