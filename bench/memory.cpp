// memory.cpp --
//
//	The resident and heap measurements of memory.h.
#include "memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "report.h"

// Measures what a store costs in memory from two sources: the kernel's account of the process and
// the allocator's own count. The resident figures are read as a pair, with resident_now giving the
// base right after reset_peak and resident_since the difference. The heap figure instead subtracts
// mallinfo2 totals taken before open and before close.
Resident resident_now() {
    Resident r;
    std::ifstream status("/proc/self/status");
    std::string field;
    int64_t kb;
    while (status >> field) {
        // A value that is not a number, such as the process name, sets the stream's fail state;
        // without the clear the loop would end there.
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

Resident resident_since(const Resident &base) {
    Resident end = resident_now();
    return {end.rss - base.rss, end.peak - base.rss, end.anon - base.anon, end.file - base.file};
}

void reset_peak() {
    // Trimming comes first because the kernel restarts the peak from the pages resident at that
    // moment.
    malloc_trim(0);
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        (void)!write(fd, "5", 1);
        close(fd);
    }
}

namespace {

int64_t heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    // Blocks that malloc maps directly are counted only in hblkhd, so both are added.
    return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

} // namespace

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
