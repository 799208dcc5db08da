// A process of the sharing tests (see share_protocol.h). Usage:
//   share_worker writer DB LOG ID SEED ROUND OPS OVERLAP
//   share_worker reader DB LOG ID SEED ROUND STABLE STOPFILE
// A writer makes OPS stores and deletes: new and replaced keys of its own
// (w<ID>-..., a few of them on one deep hash chain so that the directory
// grows past a block), deletes of its own keys, and stores of the OVERLAP
// keys o-<n> every writer shares, logging each one. A reader fetches and
// scans until STOPFILE exists, checks every value it sees is whole and
// belongs to its key, and that the STABLE preloaded keys s-<n> are always
// there with their value (writer 0, version 0); it logs each value it saw
// once.
// Exit codes: 2 usage or open error, 3 an engine call failed, 4 a reader
// saw something wrong (described on stderr).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hash.h"
#include "sdbm.h"
#include "share_protocol.h"

namespace {

datum as_datum(const std::string &s) {
    return datum{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

std::string as_string(datum d) {
    return d.dptr == nullptr ? std::string() : std::string(d.dptr, static_cast<size_t>(d.dsize));
}

int log_fd = -1;

void log_line(const std::string &line) {
    std::string l = line + "\n";
    if (write(log_fd, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        _exit(2);
}

// Keys of writer ID whose hashes agree with one target in their low 8 to
// 15 bits and differ in the next: each level splits the chain once more.
std::vector<std::string> deep_keys(int id) {
    std::vector<std::string> out;
    uint32_t target = key_hash("deep", 4);
    for (int level = 8; level <= 15; level++) {
        uint32_t mask = (uint32_t{1} << level) - 1;
        int found = 0;
        for (uint64_t c = 0; found < 2; c++) {
            std::string k = "w" + std::to_string(id) + "-d" + std::to_string(level) + "-" + std::to_string(c);
            uint32_t diff = key_hash(k.data(), k.size()) ^ target;
            if ((diff & mask) == 0 && ((diff >> level) & 1) != 0) {
                out.push_back(k);
                found++;
            }
        }
    }
    return out;
}

int run_writer(DBM *db, int id, std::mt19937_64 &rng, long round, long ops, long overlap) {
    std::vector<std::string> mine, deep = deep_keys(id);
    size_t next_deep = 0;
    for (long n = 0; n < ops; n++) {
        uint64_t version = static_cast<uint64_t>(round) * 1000000 + static_cast<uint64_t>(n);
        unsigned r = static_cast<unsigned>(rng() % 100);
        std::string key;
        if (!mine.empty() && r < 12) {
            size_t at = rng() % mine.size();
            key = mine[at];
            mine[at] = mine.back();
            mine.pop_back();
            log_line("D " + key);
            int result = dbm_delete(db, as_datum(key));
            if (result < 0)
                return 3;
            log_line(result == 0 ? "+" : "-");
            continue;
        }
        if (overlap > 0 && r < 40) {
            key = "o-" + std::to_string(rng() % static_cast<uint64_t>(overlap));
        } else if (!mine.empty() && r < 55) {
            key = mine[rng() % mine.size()];
        } else if (next_deep < deep.size() && r < 62) {
            key = deep[next_deep++];
            mine.push_back(key);
        } else {
            key = "w" + std::to_string(id) + "-r" + std::to_string(round) + "-" + std::to_string(n);
            mine.push_back(key);
        }
        log_line("S " + key + " " + std::to_string(version));
        std::string value = share_protocol::value_of(id, key, version);
        if (dbm_store(db, as_datum(key), as_datum(value), DBM_REPLACE) != 0)
            return 3;
        log_line("+");
    }
    return 0;
}

// Checks a value seen for KEY and notes it in OUT; false when it is not
// whole or not KEY's.
bool note_value(FILE *out, const std::string &key, const std::string &value) {
    static std::set<std::pair<std::string, uint64_t>> noted;
    int writer;
    uint64_t version;
    if (!share_protocol::parse(key, value, &writer, &version)) {
        std::fprintf(stderr, "reader: torn or foreign value for %s (%zu bytes)\n", key.c_str(), value.size());
        return false;
    }
    if (noted.insert({key, version * 100 + static_cast<uint64_t>(writer)}).second)
        std::fprintf(out, "%s %d %llu\n", key.c_str(), writer, static_cast<unsigned long long>(version));
    return true;
}

int run_reader(DBM *db, const char *log_path, std::mt19937_64 &rng, long round, long stable,
               const char *stop_file) {
    FILE *out = std::fopen(log_path, "w");
    if (out == nullptr)
        return 2;
    long fetches = 0, scans = 0;
    for (long n = 0;; n++) {
        if (n % 64 == 0 && access(stop_file, F_OK) == 0)
            break;
        unsigned r = static_cast<unsigned>(rng() % 1000);
        if (r < 2) {
            // A scan: every key it returns is fetched and its value checked.
            // Keys moved by splits meanwhile may be missed or seen twice.
            std::vector<std::string> keys;
            for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
                keys.push_back(as_string(k));
            for (const std::string &k : keys) {
                datum v = dbm_fetch(db, as_datum(k));
                if (v.dptr != nullptr && !note_value(out, k, as_string(v)))
                    return 4;
            }
            scans++;
            continue;
        }
        std::string key;
        if (r < 400)
            key = "s-" + std::to_string(rng() % static_cast<uint64_t>(stable));
        else if (r < 700)
            key = "o-" + std::to_string(rng() % 64);
        else
            key = "w" + std::to_string(1 + rng() % 4) + "-r" + std::to_string(rng() % static_cast<uint64_t>(round + 1)) +
                  "-" + std::to_string(rng() % 3000);
        datum v = dbm_fetch(db, as_datum(key));
        fetches++;
        if (key[0] == 's') {
            if (v.dptr == nullptr || as_string(v) != share_protocol::value_of(0, key, 0)) {
                std::fprintf(stderr, "reader: stable key %s %s\n", key.c_str(), v.dptr ? "has a wrong value" : "is absent");
                return 4;
            }
        } else if (v.dptr != nullptr && !note_value(out, key, as_string(v))) {
            return 4;
        }
    }
    std::fprintf(out, "# fetches %ld scans %ld\n", fetches, scans);
    return std::fclose(out) == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: share_worker writer DB LOG ID SEED ROUND OPS OVERLAP\n"
                             "       share_worker reader DB LOG ID SEED ROUND STABLE STOPFILE\n");
        return 2;
    }
    std::string role = argv[1];
    int id = std::atoi(argv[4]);
    std::mt19937_64 rng(std::strtoull(argv[5], nullptr, 10));
    DBM *db = dbm_open(argv[2], role == "writer" ? O_RDWR | O_CREAT : O_RDONLY, 0644);
    if (db == nullptr)
        return 2;
    int result;
    if (role == "writer") {
        log_fd = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
        if (log_fd < 0)
            return 2;
        result = run_writer(db, id, rng, std::atol(argv[6]), std::atol(argv[7]), std::atol(argv[8]));
    } else if (role == "reader") {
        result = run_reader(db, argv[3], rng, std::atol(argv[6]), std::atol(argv[7]), argv[8]);
    } else {
        return 2;
    }
    dbm_close(db);
    return result;
}
