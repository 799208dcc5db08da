// sparse_scan.cpp --
//
//	The deep database and its two scans of sparse_scan.h.
#include "sparse_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <vector>

#include "counting_seam.h"
#include "hash.h"
#include "os_io.h"
#include "phases.h"
#include "report.h"
#include "sdbm.h"
#include "workload.h"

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

std::string sparse_scan_section(const SparseScan &sp, int bits) {
    std::ostringstream md;
    md << "### Key scan of a small but deep database\n\n"
       << sp.keys << " keys whose hashes share their low " << bits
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
    return md.str();
}
