// The writer of the crash rounds: stores, replaces and deletes pairs in a
// database until it is killed, reporting each operation in the
// acknowledgement file before making it and its outcome after the engine
// call returned (see crash_protocol.h). Usage:
//   crash_writer DB ACKFILE ROUND SEED [SYNC_MODE]
// SYNC_MODE is the handle's dbm_set_sync mode (0, the default, 1 or 2).
// In DBM_SYNC_COMMIT two operations in three are each a transaction of
// their own (begin, the operation, commit), the third a plain one, so
// that commits follow plain stores; the answer comes after the commit.
// Exits 2 on a usage or open error, 3 when the engine reports a failure.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crash_protocol.h"
#include "sdbm.h"

namespace {

int ack_fd = -1;

void report(const std::string &line) {
    std::string l = line + "\n";
    if (write(ack_fd, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        _exit(2);
}

datum as_datum(const std::string &s) {
    return datum{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: crash_writer DB ACKFILE ROUND SEED [SYNC_MODE]\n");
        return 2;
    }
    int sync_mode = argc == 6 ? std::atoi(argv[5]) : DBM_SYNC_OFF;
    long round = std::atol(argv[3]);
    std::mt19937_64 rng(std::strtoull(argv[4], nullptr, 10));
    ack_fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
    DBM *db = dbm_open(argv[1], O_RDWR | O_CREAT, 0644);
    if (ack_fd < 0 || db == nullptr || dbm_set_sync(db, sync_mode) != 0)
        return 2;
    std::vector<std::string> mine;
    for (uint64_t n = 0; n < 200000; n++) {
        uint64_t version = static_cast<uint64_t>(round) * 1000000 + n;
        unsigned r = static_cast<unsigned>(rng() % 100);
        std::string key;
        bool remove = false;
        if (mine.empty() || r < 60) {
            key = "r" + std::to_string(round) + "-" + std::to_string(mine.size());
            mine.push_back(key);
        } else if (r < 75) {
            key = mine[rng() % mine.size()];
        } else if (r < 85 && round > 0) {
            // A key of an earlier round, which may have been deleted since.
            key = "r" + std::to_string(rng() % round) + "-" + std::to_string(rng() % 64);
        } else {
            remove = true;
            key = r < 95 ? mine[rng() % mine.size()]
                         : "r" + std::to_string(rng() % (round + 1)) + "-" + std::to_string(rng() % 64);
        }
        bool in_transaction = sync_mode == DBM_SYNC_COMMIT && n % 3 != 0;
        report(remove ? "D " + key : "S " + key + " " + std::to_string(version));
        if (in_transaction && dbm_begin(db) != 0)
            return 3;
        bool found = true;
        if (remove) {
            found = dbm_delete(db, as_datum(key)) == 0;
        } else {
            std::string value = crash_protocol::value_of(key, version);
            if (dbm_store(db, as_datum(key), as_datum(value), DBM_REPLACE) != 0)
                return 3;
        }
        if (in_transaction && dbm_commit(db) != 0)
            return 3;
        report(found ? "+" : "-");
    }
    dbm_close(db);
    return 0;
}
