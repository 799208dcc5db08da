/*
 * Builds repeatable lists of changes, applies them to a database or to an in-memory map, and
 * compares the two. The map serves as the model: the same Change means the same thing to both
 * forms of apply_change, so the final map is what the database should hold. after_changes derives
 * that map and the keys worth looking up, which differences then checks by lookups and a full
 * scan. differences works on its caller's handle, while which_state opens and closes one of its
 * own.
 */
#include "txn_workload.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <random>

#include "hash.h"
#include "test_support.h"

namespace testing_support {

namespace {

// Zero bytes can come up too, so a value handled as a C string would come back short.
std::string random_bytes(std::mt19937 &rng, size_t n) {
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Three keys for each L from 8 to 16 whose hashes share exactly L low bits
// with the hash of PREFIX-deep: stored, they split one path of the trie
// down level by level to depth 16 (its nodes at depth 15 lie past bit
// 32767, in the second directory block), and the page file, sparse, spans
// no more than 2^16 pages.
std::vector<std::string> deep_keys(const std::string &prefix) {
    std::vector<std::string> out;
    std::string base = prefix + "-deep";
    uint32_t target = key_hash(base.data(), base.size());
    for (int level = 8; level <= 16; level++) {
        uint32_t mask = (uint32_t{1} << level) - 1;
        int found = 0;
        for (uint64_t c = 0; found < 3; c++) {
            std::string k = base + "-" + std::to_string(level) + "-" + std::to_string(c);
            uint32_t diff = key_hash(k.data(), k.size()) ^ target;
            // The low LEVEL bits must agree and the next one must differ. At level 8 the mask is
            // 255: a diff of 0x100 passes, 0x200 fails because bit 8 agrees, and 0x101 fails
            // because bit 0 differs.
            if ((diff & mask) == 0 && ((diff >> level) & 1) != 0) {
                out.push_back(k);
                found++;
            }
        }
    }
    return out;
}

} // namespace

std::vector<Change> seeded_changes(unsigned seed, int count, bool deep, const std::string &prefix) {
    // The standard fixes this generator's sequence, and plain remainders keep the results the same
    // across libraries. Adding or moving a draw changes everything a seed yields after it.
    std::mt19937 rng(seed);
    std::vector<Change> out;
    std::vector<std::string> live;
    std::vector<std::string> deeps = deep ? deep_keys(prefix) : std::vector<std::string>();
    size_t next_deep = 0;
    int next_key = 0;
    for (int s = 0; s < count; s++) {
        std::string value = random_bytes(rng, 150 + rng() % 201);
        // The first deep key comes at s = 24 and the 27th at s = 180, so a count below 181 leaves
        // out some of the deepest.
        if (s >= 20 && s % 6 == 0 && next_deep < deeps.size()) {
            const std::string &k = deeps[next_deep++];
            out.push_back({next_deep % 2 ? Change::insert : Change::replace, k, value});
            continue; // never deleted: the deep path stays split
        }
        unsigned r = rng() % 100;
        // Until 30 keys are live every ordinary step adds one, which also keeps the remainders by
        // live.size() below from dividing by zero. After that, r below 50 adds, 50 to 74 replaces
        // and 75 to 99 deletes.
        if (live.size() < 30 || r < 50) {
            std::string k = prefix + "-" + std::to_string(next_key++);
            out.push_back({r % 2 ? Change::insert : Change::replace, k, value});
            live.push_back(k);
        } else if (r < 75) {
            out.push_back({Change::replace, live[rng() % live.size()], value});
        } else {
            size_t i = rng() % live.size();
            out.push_back({Change::remove, live[i], ""});
            // Order does not matter here, so the last key fills the gap.
            live[i] = live.back();
            live.pop_back();
        }
    }
    return out;
}

int apply_change(DBM *db, const Change &change) {
    if (change.kind == Change::remove)
        return dbm_delete(db, as_datum(change.key));
    return dbm_store(db, as_datum(change.key), as_datum(change.value),
                     change.kind == Change::insert ? DBM_INSERT : DBM_REPLACE);
}

// An insert of a key already present keeps the old value, and removing an absent key changes
// nothing.
void apply_change(Pairs &pairs, const Change &change) {
    if (change.kind == Change::remove)
        pairs.erase(change.key);
    else if (change.kind == Change::replace || pairs.count(change.key) == 0)
        pairs[change.key] = change.value;
}

std::set<std::string> keys_of(const std::vector<Change> &changes, const Pairs &pairs) {
    std::set<std::string> keys;
    for (const Change &c : changes)
        keys.insert(c.key);
    for (const auto &[k, v] : pairs)
        keys.insert(k);
    return keys;
}

// The index counts all pairs, and replacing wins over removing: with remove_every 2, pairs 0, 3
// and 6 are replaced, 2 and 4 removed, 1 and 5 left. remove_every must not be zero.
void change_existing(const Pairs &before, int remove_every, std::vector<Change> &changes) {
    int i = 0;
    for (const auto &[k, v] : before) {
        if (i % 3 == 0)
            changes.push_back({Change::replace, k, v + "-new"});
        else if (i % remove_every == 0)
            changes.push_back({Change::remove, k, ""});
        i++;
    }
}

void after_changes(const Pairs &before, const std::vector<Change> &changes, Pairs *after,
                   std::set<std::string> *keys) {
    *after = before;
    for (const Change &c : changes)
        apply_change(*after, c);
    *keys = keys_of(changes, *after);
    for (const auto &[k, v] : before)
        keys->insert(k);
}

std::string differences(DBM *db, const Pairs &expected, const std::set<std::string> &keys) {
    for (const std::string &k : keys) {
        // A null result means absent or failed; only errno, cleared first, tells them apart.
        errno = 0;
        datum got = dbm_fetch(db, as_datum(k));
        if (got.dptr == nullptr && errno != 0)
            return "lookup of " + k + " failed: " + strerror(errno);
        auto it = expected.find(k);
        if (it == expected.end() && got.dptr != nullptr)
            return "key " + k + " is there";
        if (it != expected.end() && got.dptr == nullptr)
            return "key " + k + " is missing";
        if (it != expected.end() && as_string(got) != it->second)
            return "key " + k + " has another value";
    }
    // Counts rather than a set, so that a key returned twice shows.
    std::map<std::string, int> scanned;
    errno = 0;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
        scanned[as_string(k)]++;
    if (errno != 0)
        return std::string("the scan failed: ") + strerror(errno);
    for (const auto &[k, n] : scanned) {
        if (expected.count(k) == 0)
            return "the scan returns " + k + ", which is not stored";
        if (n != 1)
            return "the scan returns " + k + " " + std::to_string(n) + " times";
    }
    // Each scanned key is expected by now, so a smaller count can only mean that the scan missed
    // some.
    if (scanned.size() != expected.size())
        return "the scan returns " + std::to_string(scanned.size()) + " keys, not " +
               std::to_string(expected.size());
    return "";
}

std::string which_state(const std::string &name, const Pairs &before, const Pairs &after,
                        const std::set<std::string> &keys) {
    DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
    if (db == nullptr)
        return std::string("the open failed: ") + strerror(errno);
    std::string as_before = differences(db, before, keys);
    std::string as_after = as_before.empty() ? "" : differences(db, after, keys);
    dbm_close(db);
    // Test this first: as_after is also empty when the comparison was skipped. If both states are
    // equal, the answer is "before".
    if (as_before.empty())
        return "before";
    if (as_after.empty())
        return "after";
    return "neither (as before: " + as_before + "; as after: " + as_after + ")";
}

// A file that cannot be opened reads as empty, so a missing file and an empty one compare equal.
FileBytes file_bytes(const std::string &name) { return {read_file(name + ".dir"), read_file(name + ".pag")}; }

void put_files(const std::string &name, const FileBytes &files) {
    write_file(name + ".dir", files.dir);
    write_file(name + ".pag", files.pag);
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace testing_support
