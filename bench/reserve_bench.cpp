// reserve_bench: the commit of a large transaction into a database whose
// page file has holes, for counting the calls that set space aside.
//
//   reserve_bench make NAME N      fills NAME with N keys (one transaction)
//   reserve_bench insert NAME M    M new keys in one transaction, timed
//
// Keys are 16 bytes, values 100, in random order. Run the second step
// under `strace -c -f` to count fallocate, ioctl and lseek.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

#include "sdbm.h"

namespace {

std::vector<std::string> keys_from(uint64_t seed, long count) {
    std::mt19937_64 random(seed);
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(count));
    char buf[17];
    for (long i = 0; i < count; i++) {
        snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(random()));
        keys.emplace_back(buf, 16);
    }
    return keys;
}

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int insert_in_one_transaction(const char *name, const std::vector<std::string> &keys) {
    DBM *db = dbm_open(name, O_RDWR | O_CREAT, 0644);
    if (db == nullptr) {
        perror(name);
        return 1;
    }
    std::string value(100, 'v');
    double start = now_seconds();
    if (dbm_begin(db) < 0) {
        perror("dbm_begin");
        return 1;
    }
    for (const std::string &k : keys) {
        datum key{const_cast<char *>(k.data()), static_cast<int32_t>(k.size())};
        datum val{value.data(), static_cast<int32_t>(value.size())};
        if (dbm_store(db, key, val, DBM_REPLACE) < 0) {
            perror("dbm_store");
            return 1;
        }
    }
    if (dbm_commit(db) < 0) {
        perror("dbm_commit");
        return 1;
    }
    double seconds = now_seconds() - start;
    dbm_close(db);
    printf("%zu inserts in one transaction: %.3f s, %.3f us each\n", keys.size(), seconds,
           seconds * 1e6 / static_cast<double>(keys.size()));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[1], "make") != 0 && strcmp(argv[1], "insert") != 0)) {
        fprintf(stderr, "usage: reserve_bench make|insert NAME COUNT\n");
        return 2;
    }
    long count = atol(argv[3]);
    bool make = strcmp(argv[1], "make") == 0;
    return insert_in_one_transaction(argv[2], keys_from(make ? 1 : 2, count));
}
