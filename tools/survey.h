/*
 * survey.h --
 *
 *	check and stats: one read-only pass over a database's files that
 *	finds its defects and measures it.
 */
#ifndef MORVOSDBM_SURVEY_H
#define MORVOSDBM_SURVEY_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

/* One defect check found. The fields that do not apply to its kind keep
 * their defaults. */
struct Problem {
    const char *kind;       // a name for scripts: malformed_page, unreachable_copy, ...
    int64_t page = -1;      // the page it concerns, -1 for none
    bool has_key = false;   // whether KEY names a stored key
    std::string key{};      // the key's stored bytes
    int64_t bit = -1;       // the directory bit, for the directory's kinds
    int64_t lookup_page = -1;       // unreachable_copy: the page the key's lookup reads
    bool lookup_page_holds_key = false; // unreachable_copy: that page has the key too
    std::string message{};  // the line check prints
};

struct Survey {
    int64_t dir_size = 0, pag_size = 0, dir_allocated = 0, pag_allocated = 0;
    int64_t pages = 0;     // pages the page file spans
    int64_t used = 0;      // pages holding at least one pair
    int64_t empty = 0;     // pages on disk holding no pair
    int64_t holes = 0;     // pages the file system holds no data for
    int64_t malformed = 0; // pages whose index is malformed
    int64_t pairs = 0;     // pairs a lookup finds
    int64_t unreachable = 0; // pairs on a page their key's lookup does not read
    int64_t shadowed = 0;  // second copies of a key on one page
    int64_t bits_set = 0;  // directory bits set
    int64_t leaves = 0;    // leaves of the directory trie
    std::array<int64_t, 10> fill{};  // pages on disk by tenths of bytes used
    std::array<int64_t, 32> depth{}; // trie leaves by depth
    int64_t largest_key = 0, largest_value = 0, largest_page = -1;
    std::string largest_key_bytes;
    int64_t problem_count = 0;       // problems found
    std::vector<Problem> problems;   // for check, the first problems_listed_max found, in order
};

/* Problems a survey lists at most; the others are only counted, so that a
 * damaged database cannot make the list take any memory. */
inline constexpr size_t problems_listed_max = 1000;

/* Counts PROBLEM in SURVEY, and lists it while the list has room. */
void add_problem(Survey &survey, Problem &&problem);

/* SHOW turns a stored key into text for messages. */
using KeyShow = std::function<std::string(std::string_view)>;

/*
 * Reads the database NAME and fills SURVEY. Returns false with ERROR set
 * when the files cannot be opened or read; defects of their content are
 * problems, not errors.
 */
bool survey_database(const std::string &name, const KeyShow &show, Survey &survey, std::string &error);

} // namespace tool

#endif
