// Seeded workloads of changes for the tests of transactions, and checks
// that a database holds exactly one given set of pairs.
#ifndef MORVO_TXN_WORKLOAD_H
#define MORVO_TXN_WORKLOAD_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sdbm.h"

namespace testing_support {

// One store (insert or replace) or delete.
struct Change {
    enum Kind { insert, replace, remove } kind;
    std::string key;
    std::string value;
};

using Pairs = std::map<std::string, std::string>;

// COUNT changes from SEED over keys named with PREFIX: new keys, replaces
// and deletes of live ones, values of 150 to 350 bytes (three to six pairs
// a page, so a split every few stores). With DEEP, keys that share ever
// more low hash bits drive one path of the trie to depth 16, whose
// directory bits lie in the second directory block.
std::vector<Change> seeded_changes(unsigned seed, int count, bool deep, const std::string &prefix = "k");

// Applies CHANGE through DB; what dbm_store or dbm_delete returned.
int apply_change(DBM *db, const Change &change);

// What CHANGE, once it has succeeded, makes of PAIRS.
void apply_change(Pairs &pairs, const Change &change);

// Every key the changes name, and every key of PAIRS.
std::set<std::string> keys_of(const std::vector<Change> &changes, const Pairs &pairs);

// Adds to CHANGES changes of the pairs BEFORE holds: every third replaced
// (its value with "-new"), and of the others every REMOVE_EVERY-th removed.
void change_existing(const Pairs &before, int remove_every, std::vector<Change> &changes);

// What CHANGES make of BEFORE (*AFTER), and every key of the three (*KEYS).
void after_changes(const Pairs &before, const std::vector<Change> &changes, Pairs *after,
                   std::set<std::string> *keys);

// "" when DB holds exactly EXPECTED: every key of KEYS looks up to its
// value there or is absent, and a key scan returns every key of EXPECTED
// once and nothing else. Otherwise what differs, in a few words.
std::string differences(DBM *db, const Pairs &expected, const std::set<std::string> &keys);

// Which of the states BEFORE and AFTER the database NAME holds, through a
// fresh read-only handle: "before", "after", or what is wrong (a mix, a
// failed open or lookup, with errno's name).
std::string which_state(const std::string &name, const Pairs &before, const Pairs &after,
                        const std::set<std::string> &keys);

// The bytes of NAME.dir and NAME.pag, in one string each.
struct FileBytes {
    std::string dir;
    std::string pag;
    bool operator==(const FileBytes &other) const { return dir == other.dir && pag == other.pag; }
};
FileBytes file_bytes(const std::string &name);

// Puts FILES in place as NAME.dir and NAME.pag.
void put_files(const std::string &name, const FileBytes &files);

// True when a file of that name exists.
bool exists(const std::string &path);

} // namespace testing_support

#endif
