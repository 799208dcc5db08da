// counting_seam.h --
//
//	The engine's I/O seam (os_calls) swapped for wrappers that count every
//	system call by kind and file, and can record each call to be replayed
//	bare later. The seam's open is always wrapped, so that a call's file is
//	known from its descriptor.
#ifndef MORVO_BENCH_COUNTING_SEAM_H
#define MORVO_BENCH_COUNTING_SEAM_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Every call counted so far (while counting is on).
extern Counts g_counts;

// One recorded call, to be replayed bare: which call, on which file (by
// its size: 4096-byte calls are directory blocks), where and how much.
struct Call {
    enum Kind : uint8_t { Read, Write, Seek } kind;
    bool dir;
    int whence;
    off_t offset;
    size_t count;
};

// The calls are recorded here when set (and counting is on).
extern std::vector<Call> *g_record;

// Whether FD is one of the directory files the seam has opened.
bool is_dir_fd(int fd);

// Sets the seam to the real calls, counted when ON; the open is always
// wrapped to note which descriptors are directory files.
void count_calls(bool on);

// An lseek of a platform that "cannot tell holes from data" (fails with
// EINVAL): the engine then reads every page of a hole one by one.
off_t no_seek_data(int fd, off_t offset, int whence);

#endif
