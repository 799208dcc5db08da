/*
 * survey.cpp --
 *
 *	The survey behind check and stats. It reads the directory into memory
 *	and then every page of the page file that holds data, and checks:
 *
 *	  - each page's index (the rules of page_is_valid, with the reason);
 *	  - each set directory bit: its parent must be set too (the trie grows
 *	    from the root), and the page its split created must lie inside the
 *	    page file, because a split writes the new page before the bit;
 *	  - each pair: a lookup of its key must lead to the page it stands on,
 *	    and to this copy, the key's first on the page. Other copies are
 *	    unreachable: lookups never see them but a key scan returns them.
 *	    An interrupted split leaves such copies behind.
 *
 *	Only the first problems_listed_max problems are kept with their
 *	messages; the rest are counted.
 */
#include "survey.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "dbfiles.h"
#include "hash.h"
#include "pair.h"
#include "progress.h"
#include "text.h"

namespace tool {

namespace {

struct Stray {
    int64_t page;
    int64_t leaf;
    std::string key;
};

std::string_view key_at(const unsigned char *page, int i, int &upper) {
    int at = entry(page, i);
    std::string_view key(reinterpret_cast<const char *>(page) + at, static_cast<size_t>(upper - at));
    upper = entry(page, i + 1);
    return key;
}

bool survey_directory(DbFiles &files, Survey &s, std::string &error) {
    bool read = files.for_each_set_byte([&](int64_t c, unsigned char byte) {
        for (int b = 0; b < 8; b++) {
            if (((byte >> b) & 1) == 0)
                continue;
            int64_t d = c * 8 + b;
            s.bits_set++;
            int depth;
            int64_t page = node_page(d, &depth);
            if (d > 0 && !files.bit((d - 1) / 2)) {
                add_problem(s, {.kind = "bit_under_clear_parent",
                                      .bit = d,
                                      .message = fmt::format("directory bit {}: set under a clear parent (bit {})",
                                                             d, (d - 1) / 2)});
            } else if (depth >= 31) {
                add_problem(s,
                    {.kind = "bit_too_deep",
                     .bit = d,
                     .message = fmt::format("directory bit {}: set below the deepest level a lookup walks", d)});
            } else {
                int64_t split_page = page | (int64_t{1} << depth);
                if (split_page >= files.page_count())
                    add_problem(s, {.kind = "split_page_missing",
                                          .page = split_page,
                                          .bit = d,
                                          .message = fmt::format("directory bit {}: its split page {} lies beyond "
                                                                 "the end of the page file ({})",
                                                                 d, split_page,
                                                                 count_of(files.page_count(), "page", "pages"))});
            }
        }
    });
    // The leaves, walking the trie from the root over set bits only.
    std::vector<std::pair<int64_t, int>> stack = {{0, 0}};
    while (!stack.empty()) {
        auto [d, k] = stack.back();
        stack.pop_back();
        if (k < 31 && files.bit(d)) {
            stack.push_back({2 * d + 1, k + 1});
            stack.push_back({2 * d + 2, k + 1});
        } else {
            s.leaves++;
            s.depth[static_cast<size_t>(k)]++;
        }
    }
    if (!read || files.dir_read_failed()) {
        error = files.error();
        return false;
    }
    return true;
}

bool survey_pages(DbFiles &files, const KeyShow &show, Survey &s, std::vector<Stray> &strays,
                  std::string &error) {
    unsigned char page[PAGE_SIZE];
    Progress progress("reading pages", s.pages);
    for (int64_t p = 0; p < s.pages; p++) {
        int64_t data = files.next_data_page(p);
        if (data > p) {
            s.holes += data - p;
            p = data;
            if (p >= s.pages)
                break;
        }
        progress.update(p);
        if (files.read_page(p, page) < 0) {
            error = files.error();
            return false;
        }
        if (std::string defect = page_defect(page); !defect.empty()) {
            s.malformed++;
            add_problem(s, {.kind = "malformed_page",
                                  .page = p,
                                  .message = fmt::format("page {}: malformed index: {}", p, defect)});
            continue;
        }
        int n = entry(page, 0);
        n > 0 ? s.used++ : s.empty++;
        int top = n > 0 ? entry(page, n) : PAGE_SIZE;
        int used_bytes = PAGE_SIZE - (top - 2 * (n + 1));
        s.fill[static_cast<size_t>(std::min(9, used_bytes * 10 / PAGE_SIZE))]++;

        int upper = PAGE_SIZE;
        for (int i = 1; i < n; i += 2) {
            std::string_view key = key_at(page, i, upper);
            int64_t value_size = entry(page, i) - entry(page, i + 1);
            int64_t leaf = files.leaf_page(key_hash(key.data(), key.size()));
            if (leaf != p) {
                // Described after the pages, in as far as the list has room.
                s.unreachable++;
                if (strays.size() < problems_listed_max)
                    strays.push_back({p, leaf, std::string(key)});
                continue;
            }
            int first = page_find_key(page, n, key.data(), static_cast<int>(key.size()));
            if (first != i) {
                s.shadowed++;
                add_problem(s, {.kind = "key_twice",
                                      .page = p,
                                      .has_key = true,
                                      .key = std::string(key),
                                      .message = fmt::format("page {}: key {} stands twice on the page (pairs {} "
                                                             "and {}); lookups see only the first",
                                                             p, show(key), (first + 1) / 2, (i + 1) / 2)});
                continue;
            }
            s.pairs++;
            if (static_cast<int64_t>(key.size()) + value_size > s.largest_key + s.largest_value) {
                s.largest_key = static_cast<int64_t>(key.size());
                s.largest_value = value_size;
                s.largest_page = p;
                s.largest_key_bytes.assign(key);
            }
        }
    }
    if (files.dir_read_failed()) {
        error = files.error();
        return false;
    }
    return true;
}

// Says, for each unreachable copy, whether the page its lookup reads holds
// the key as well (a stale copy a scan returns twice) or not (a pair only a
// scan can find).
bool describe_strays(DbFiles &files, const KeyShow &show, const std::vector<Stray> &strays, Survey &s,
                     std::string &error) {
    unsigned char page[PAGE_SIZE];
    int64_t loaded = -1;
    bool valid = false;
    for (const Stray &stray : strays) {
        if (stray.leaf != loaded) {
            if (files.read_page(stray.leaf, page) < 0) {
                error = files.error();
                return false;
            }
            loaded = stray.leaf;
            valid = page_is_valid(page);
        }
        datum key{const_cast<char *>(stray.key.data()), static_cast<int32_t>(stray.key.size())};
        bool live = valid && page_has_key(page, key);
        add_problem(s, {.kind = "unreachable_copy",
                              .page = stray.page,
                              .has_key = true,
                              .key = stray.key,
                              .lookup_page = stray.leaf,
                              .lookup_page_holds_key = live,
                              .message = fmt::format("page {}: key {} is an unreachable copy: its lookup reads "
                                                     "page {}, which {}",
                                                     stray.page, show(stray.key), stray.leaf,
                                                     live ? "holds the key too (a scan returns it twice)"
                                                          : "does not hold it (only a scan finds this pair)")});
    }
    // The copies not kept for the list are counted all the same.
    s.problem_count += s.unreachable - static_cast<int64_t>(strays.size());
    return true;
}

} // namespace

void add_problem(Survey &s, Problem &&problem) {
    s.problem_count++;
    if (s.problems.size() < problems_listed_max)
        s.problems.push_back(std::move(problem));
}

bool survey_database(const std::string &name, const KeyShow &show, Survey &s, std::string &error) {
    // Hold the database still while reading it, so that a change running
    // in another process is not taken for a problem. A database that
    // cannot be opened this way is read as it is.
    DBM *hold = dbm_open(name.c_str(), O_RDONLY, 0);
    if (hold != nullptr)
        dbm_hold(hold);
    struct Release {
        DBM *db;
        ~Release() {
            if (db != nullptr)
                dbm_close(db);
        }
    } release{hold};
    DbFiles files;
    if (!files.open(name)) {
        error = files.error();
        return false;
    }
    s.dir_size = files.dir_size();
    s.pag_size = files.pag_size();
    s.dir_allocated = files.dir_allocated();
    s.pag_allocated = files.pag_allocated();
    s.pages = files.page_count();
    if (s.pag_size % PAGE_SIZE != 0)
        add_problem(s, {.kind = "page_cut_short",
                              .page = s.pag_size / PAGE_SIZE,
                              .message = fmt::format("page file: {} bytes is not a whole number of pages; the "
                                                     "last page was cut short",
                                                     s.pag_size)});
    std::vector<Stray> strays;
    return survey_directory(files, s, error) && survey_pages(files, show, s, strays, error) &&
           describe_strays(files, show, strays, s, error);
}

} // namespace tool
