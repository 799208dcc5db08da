// check, stats and compact on small databases built page by page: a
// malformed page, stray directory bits, unreachable copies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <nlohmann/json.hpp>
#include <sstream>

#include "hash.h"
#include "journal.h"
#include "test_support.h"
#include "tool_runner.h"

using testing_support::read_file;
using testing_support::SysCall;
using testing_support::SysCallSpy;
using testing_support::TempDir;
using testing_support::write_file;
using tool_test::engine_pairs;
using tool_test::engine_store;
using tool_test::make_page;
using tool_test::morvosdbm;
using tool_test::Outcome;
using tool_test::RunOptions;

namespace {

using namespace std::string_literals;
using Pairs = std::map<std::string, std::string>;
using json = nlohmann::ordered_json;

// A key whose hash has bit 0 equal to ODD, made from PREFIX.
std::string key_with_bit0(const std::string &prefix, bool odd) {
    for (int i = 0;; i++) {
        std::string k = prefix + std::to_string(i);
        if (((key_hash(k.data(), k.size()) & 1) != 0) == odd)
            return k;
    }
}

// A directory file of one block with the given bits set.
std::string directory(std::initializer_list<int> bits) {
    std::string dir(DIR_BLOCK_SIZE, '\0');
    for (int d : bits)
        dir[static_cast<size_t>(d / 8)] = static_cast<char>(dir[static_cast<size_t>(d / 8)] | (1 << (d % 8)));
    return dir;
}

// Writes a database from its pages and directory.
void write_db(const std::string &name, const std::vector<std::string> &pages, const std::string &dir) {
    std::string pag;
    for (const std::string &p : pages)
        pag += p;
    write_file(name + ".pag", pag);
    write_file(name + ".dir", dir);
}

struct Snapshot {
    std::string dir, pag;
    timespec dir_mtime, pag_mtime;
};

Snapshot snapshot(const std::string &name) {
    struct stat d, p;
    stat((name + ".dir").c_str(), &d);
    stat((name + ".pag").c_str(), &p);
    return {read_file(name + ".dir"), read_file(name + ".pag"), d.st_mtim, p.st_mtim};
}

void expect_unchanged(const Snapshot &before, const std::string &name) {
    Snapshot after = snapshot(name);
    EXPECT_EQ(before.dir, after.dir);
    EXPECT_EQ(before.pag, after.pag);
    EXPECT_EQ(before.dir_mtime.tv_sec, after.dir_mtime.tv_sec);
    EXPECT_EQ(before.dir_mtime.tv_nsec, after.dir_mtime.tv_nsec);
    EXPECT_EQ(before.pag_mtime.tv_nsec, after.pag_mtime.tv_nsec);
}

int count_lines(const std::string &text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Runs check with ARGS (which include "check") as text and with --json,
// and returns the text run; the JSON one goes to JSON. Both must exit
// alike and name the same problems in the same order.
Outcome check_both(const std::vector<std::string> &args, json &report) {
    Outcome text = morvosdbm(args);
    std::vector<std::string> json_args = args;
    json_args.insert(std::find(json_args.begin(), json_args.end(), "check") + 1, "--json");
    Outcome r = morvosdbm(json_args);
    EXPECT_EQ(r.status, text.status) << r.out;
    report = json::parse(r.out);
    std::istringstream lines(text.out);
    std::string line;
    for (const json &problem : report["problems"]) {
        std::getline(lines, line);
        EXPECT_EQ(problem["message"], line);
    }
    EXPECT_EQ(report["clean"], report["problems"].empty());
    EXPECT_EQ(report["summary"]["problems"], report["problems"].size());
    return text;
}

// The problem of KIND in REPORT (null when there is none); there must be
// at most one.
json problem_of(const json &report, const std::string &kind) {
    json found = nullptr;
    for (const json &problem : report["problems"])
        if (problem["kind"] == kind) {
            EXPECT_TRUE(found.is_null()) << "two problems of kind " << kind;
            found = problem;
        }
    return found;
}

TEST(Check, AHealthyDatabaseIsClean) {
    TempDir dir;
    Pairs pairs;
    for (int i = 0; i < 3000; i++)
        pairs["key" + std::to_string(i)] = std::string(static_cast<size_t>(i % 50), 'v');
    engine_store(dir.db(), pairs);
    Snapshot before = snapshot(dir.db());
    json report;
    Outcome r = check_both({"check", dir.db()}, report);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(": clean: 3000 pairs on "), std::string::npos) << r.out;
    EXPECT_EQ(count_lines(r.out), 1);
    EXPECT_EQ(report["clean"], true);
    EXPECT_EQ(report["summary"]["pairs"], 3000);
    EXPECT_GT(report["summary"]["directory_bits"], 0);
    expect_unchanged(before, dir.db());
}

// One row: a way to damage a healthy page, and what check says about it.
struct PageDamage {
    const char *what;
    int entry;  // index entry to overwrite
    int value;  // its new value
    std::string message;
};

void PrintTo(const PageDamage &c, std::ostream *os) { *os << c.what; }

class MalformedPage : public testing::TestWithParam<PageDamage> {};

TEST_P(MalformedPage, IsReportedAndSkippedByDumpWithoutEndingIt) {
    const PageDamage &c = GetParam();
    TempDir dir;
    std::string db = dir.db();
    std::string even = key_with_bit0("e", false), odd = key_with_bit0("o", true);
    std::string page1 = make_page({{odd, "1"}, {odd + "x", "2"}});
    // A healthy page 1 with two pairs, damaged in one index entry.
    page1[static_cast<size_t>(2 * c.entry)] = static_cast<char>(c.value & 0xFF);
    page1[static_cast<size_t>(2 * c.entry + 1)] = static_cast<char>((c.value >> 8) & 0xFF);
    // Page 1 is one of page 0's halves: its keys have hash bit 0 set...
    // unless the second key does not, which the check reports separately,
    // so the key chosen for page 0 keeps page 0 healthy.
    write_db(db, {make_page({{even, "0"}}), page1, make_page({})}, directory({0}));
    Snapshot before = snapshot(db);
    json report;
    Outcome r = check_both({"check", db}, report);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("page 1: malformed index: " + c.message), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("1 malformed page,"), std::string::npos) << r.out;
    json problem = problem_of(report, "malformed_page");
    EXPECT_EQ(problem["page"], 1);
    EXPECT_TRUE(problem["key"].is_null());
    EXPECT_EQ(report["summary"]["malformed_pages"], 1);
    expect_unchanged(before, db);
    // dump reports the page, keeps going after it, and says the dump is
    // incomplete through its exit status.
    Outcome dump = morvosdbm({"dump", "-p", db});
    EXPECT_EQ(dump.status, 2);
    EXPECT_NE(dump.err.find("page 1 of"), std::string::npos) << dump.err;
    EXPECT_NE(dump.out.find(" " + even + "\n 0\nDATA=END\n"), std::string::npos) << dump.out;
    // A lookup on the page cannot tell an absent key from a damaged page;
    // get and delete can, and say so.
    for (const char *command : {"get", "delete"}) {
        Outcome r2 = morvosdbm({"--raw", command, db, odd});
        EXPECT_EQ(r2.status, 2) << command;
        EXPECT_NE(r2.err.find("page 1 of"), std::string::npos) << r2.err;
    }
    EXPECT_EQ(morvosdbm({"--raw", "get", db, key_with_bit0("absent", false)}).status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, MalformedPage,
    testing::Values(PageDamage{"an odd count", 0, 3, "count 3 is odd"},
                    PageDamage{"a count past the page", 0, 512, "count 512 is outside 0..510"},
                    PageDamage{"a negative count", 0, -2, "count -2 is outside"},
                    PageDamage{"a value offset into the index", 2, 4, "pair 1 reaches into the index"},
                    PageDamage{"a key offset past the page", 1, 1030, "pair 1 lies above"},
                    PageDamage{"a value above its key", 4, 1023, "pair 2 lies above"},
                    PageDamage{"a pair over the pair limit", 2, 10, "pair 1 holds 1014 bytes, over the limit"}),
    [](const testing::TestParamInfo<PageDamage> &info) { return "case" + std::to_string(info.index); });

TEST(Check, StrayDirectoryBits) {
    TempDir dir;
    std::string db = dir.db();
    std::string even = key_with_bit0("e", false);
    // Bit 5 under the clear bit 2; bit 0 set although page 1, which the
    // root's split would have written first, is not in the file.
    write_db(db, {make_page({{even, "0"}})}, directory({0, 5}));
    Snapshot before = snapshot(db);
    json report;
    Outcome r = check_both({"check", db}, report);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("directory bit 5: set under a clear parent (bit 2)"), std::string::npos) << r.out;
    json stray = problem_of(report, "bit_under_clear_parent"), split = problem_of(report, "split_page_missing");
    EXPECT_EQ(stray["bit"], 5);
    EXPECT_TRUE(stray["page"].is_null());
    EXPECT_EQ(split["bit"], 0);
    EXPECT_EQ(split["page"], 1); // the page the split would have written
    EXPECT_EQ(report["problems"].size(), 2u);
    EXPECT_NE(r.out.find("directory bit 0: its split page 1 lies beyond the end of the page file (1 page)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("directory bit 1"), std::string::npos) << r.out;
    expect_unchanged(before, db);
}

// A lookup walks at most 31 levels: a set bit at depth 31 (here the last of
// an unbroken chain of set bits down the leftmost path, in a sparse
// directory of 256 MiB) is one no split can have made.
TEST(Check, ABitBelowTheDeepestLevelALookupWalks) {
    TempDir dir;
    std::string db = dir.db();
    write_db(db, {make_page({{"k", "v"}})}, "");
    int fd = open((db + ".dir").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int64_t deepest = 0;
    for (int64_t d = 0; d < (int64_t{1} << 31); d = 2 * d + 1) {
        unsigned char byte = 0;
        ASSERT_GE(pread(fd, &byte, 1, d / 8), 0); // past the end: nothing read, no bit
        byte = static_cast<unsigned char>(byte | 1 << (d % 8));
        ASSERT_EQ(pwrite(fd, &byte, 1, d / 8), 1);
        deepest = d;
    }
    close(fd);
    ASSERT_EQ(deepest, (int64_t{1} << 31) - 1);
    json report;
    Outcome r = check_both({"check", db}, report);
    EXPECT_EQ(r.status, 1);
    json deep = problem_of(report, "bit_too_deep");
    ASSERT_FALSE(deep.is_null()) << r.out;
    EXPECT_EQ(deep["bit"], deepest);
    EXPECT_NE(r.out.find("directory bit 2147483647: set below the deepest level a lookup walks"), std::string::npos)
        << r.out;
}

// The state an interrupted split leaves: the root was split (bit 0), page 1
// holds the moved pair K, but page 0 still holds its old copy; L has also
// stayed on page 0 although its hash leads to page 1, which lacks it; and D
// stands twice on page 0.
struct SplitLeftovers {
    std::string even = key_with_bit0("e", false), d = key_with_bit0("d", false);
    std::string k = key_with_bit0("k", true), l = key_with_bit0("l", true);

    void write(const std::string &db) const {
        write_db(db,
                 {make_page({{even, "E"}, {k, "old"}, {l, "L"}, {d, "first"}, {d, "second"}}),
                  make_page({{k, "new"}})},
                 directory({0}));
    }
};

TEST(Check, UnreachableCopiesAndKeysTwiceOnAPage) {
    TempDir dir;
    std::string db = dir.db();
    SplitLeftovers f;
    f.write(db);
    Snapshot before = snapshot(db);
    json report;
    Outcome r = check_both({"--raw", "check", db}, report);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("page 0: key '" + f.k + "' is an unreachable copy: its lookup reads page 1, which holds "
                         "the key too"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("page 0: key '" + f.l + "' is an unreachable copy: its lookup reads page 1, which does "
                         "not hold it"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("page 0: key '" + f.d + "' stands twice on the page (pairs 4 and 5)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("3 problems: 0 malformed pages, 2 unreachable copies, 1 key twice on a page; 3 pairs "
                         "reachable"),
              std::string::npos)
        << r.out;
    json copies = json::array(), twice = problem_of(report, "key_twice");
    for (const json &problem : report["problems"])
        if (problem["kind"] == "unreachable_copy")
            copies.push_back(problem);
    ASSERT_EQ(copies.size(), 2u) << report;
    EXPECT_EQ(copies[0]["key"], f.k);
    EXPECT_EQ(copies[0]["lookup_page_holds_key"], true);
    EXPECT_EQ(copies[1]["key"], f.l);
    EXPECT_EQ(copies[1]["lookup_page_holds_key"], false);
    for (const json &copy : copies) {
        EXPECT_EQ(copy["page"], 0);
        EXPECT_EQ(copy["lookup_page"], 1);
    }
    EXPECT_EQ(twice["page"], 0);
    EXPECT_EQ(twice["key"], f.d);
    EXPECT_EQ(report["summary"], (json{{"problems", 3},
                                       {"problems_not_listed", 0},
                                       {"malformed_pages", 0},
                                       {"unreachable_copies", 2},
                                       {"keys_twice", 1},
                                       {"pairs", 3},
                                       {"pages", 2},
                                       {"directory_bits", 1}}));
    expect_unchanged(before, db);

    // keys and dump give each reachable pair once, with the value lookups see.
    Outcome keys = morvosdbm({"--raw", "keys", db});
    EXPECT_EQ(keys.out, f.even + "\n" + f.d + "\n" + f.k + "\n");
    Outcome get = morvosdbm({"--raw", "get", db, f.k});
    EXPECT_EQ(get.out, "new");
}

// check --json names a key as every other output does: escaped, and by
// the convention without its closing zero byte.
TEST(Check, JsonKeysAreEscapedAsInTheOtherOutput) {
    struct Row {
        const char *what;
        std::string stored;
        bool raw;
        std::string shown;
    } rows[] = {
        {"by the convention", "q\"\\\xff\n\xc3\xa9\0"s, false, "q\"\\\\\\xff\\x0a\xc3\xa9"},
        {"raw", "q\"\\\xff\n\xc3\xa9\0"s, true, "q\"\\\\\\xff\\x0a\xc3\xa9\\x00"},
        {"no closing zero byte", "ab\x01"s, false, "ab\\x01"},
    };
    for (const Row &row : rows) {
        TempDir dir;
        std::string db = dir.db();
        write_db(db, {make_page({{row.stored, "1"}, {row.stored, "2"}})}, "");
        json report;
        std::vector<std::string> args = {"check", db};
        if (row.raw)
            args.insert(args.begin(), "--raw");
        check_both(args, report);
        EXPECT_EQ(problem_of(report, "key_twice")["key"], row.shown) << row.what;
    }
}

TEST(Compact, KeepsExactlyTheReachablePairsAndTheResultIsClean) {
    TempDir dir;
    std::string src = dir.db("src"), dst = dir.db("dst");
    SplitLeftovers f;
    f.write(src);
    Snapshot before = snapshot(src);
    Outcome r = morvosdbm({"compact", src, dst});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("before: 6144 bytes (4096 in .dir, 2048 in .pag"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("after:  1024 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 pairs copied, 3 unreachable copies dropped"), std::string::npos) << r.out;
    expect_unchanged(before, src);
    EXPECT_EQ(engine_pairs(dst), (Pairs{{f.even, "E"}, {f.d, "first"}, {f.k, "new"}}));
    EXPECT_EQ(morvosdbm({"check", dst}).status, 0);

    // An existing destination is kept unless --force is given.
    Outcome again = morvosdbm({"compact", src, dst});
    EXPECT_EQ(again.status, 5);
    EXPECT_NE(again.err.find("--force"), std::string::npos);
    engine_store(dst, {{"extra", "x"}});
    Outcome forced = morvosdbm({"compact", "--force", src, dst});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(engine_pairs(dst).count("extra"), 0u);
}

// A split interrupted by a failed write, made by the engine itself: the
// split's new page written but not its directory bit, or the bit written
// but not the old page's remaining half. Either leaves copies that check
// must find and compact must drop, while every pair stored before stays.
class InterruptedSplit : public testing::TestWithParam<bool> {};

TEST_P(InterruptedSplit, LeavesCopiesThatCheckFindsAndCompactDrops) {
    bool after_bit = GetParam();
    TempDir dir;
    std::string src = dir.db("src"), dst = dir.db("dst");
    {
        DBM *db = dbm_open(src.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(db, nullptr);
        SysCallSpy spy;
        bool bit_written = false;
        spy.fail_if = [&](long, const SysCall &call) {
            if (call.kind != SysCall::Pwrite)
                return 0;
            if (call.fd == db->dir_fd) {
                if (!after_bit)
                    return EIO;
                bit_written = true;
                return 0;
            }
            return after_bit && bit_written ? EIO : 0;
        };
        int stored = 0;
        for (int i = 0; i < 1000; i++) {
            std::string k = "key" + std::to_string(i), v(40, 'v');
            if (dbm_store(db, datum{k.data(), static_cast<int32_t>(k.size())},
                          datum{v.data(), static_cast<int32_t>(v.size())}, DBM_REPLACE) != 0)
                break;
            stored++;
        }
        ASSERT_GT(stored, 10);
        ASSERT_LT(stored, 1000) << "no split failed";
        spy.fail_if = nullptr;
        dbm_close(db);
    }
    Pairs before = engine_pairs(src);
    Outcome check = morvosdbm({"--raw", "check", src});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find("is an unreachable copy: its lookup reads page"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("holds the key too"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("does not hold it"), std::string::npos) << check.out;

    Outcome compact = morvosdbm({"compact", src, dst});
    ASSERT_EQ(compact.status, 0) << compact.err;
    EXPECT_EQ(compact.out.find(" 0 unreachable copies dropped"), std::string::npos) << compact.out;
    EXPECT_EQ(engine_pairs(dst), before);
    Outcome clean = morvosdbm({"check", dst});
    EXPECT_EQ(clean.status, 0) << clean.out;
    // The dump of the damaged database lists each key once.
    Outcome keys = morvosdbm({"--raw", "keys", src});
    EXPECT_EQ(count_lines(keys.out), static_cast<int>(before.size()));
}

INSTANTIATE_TEST_SUITE_P(Tool, InterruptedSplit, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "old_page_not_rewritten" : "bit_not_written";
                         });

TEST(Check, APageFileCutShort) {
    TempDir dir;
    std::string db = dir.db();
    write_db(db, {make_page({{key_with_bit0("e", false), "0"}}).substr(0, 1000)}, "");
    json report;
    Outcome r = check_both({"check", db}, report);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("page file: 1000 bytes is not a whole number of pages"), std::string::npos) << r.out;
    EXPECT_EQ(problem_of(report, "page_cut_short")["page"], 0);
}

TEST(Compact, ALargeDatabaseStaysWhole) {
    TempDir dir;
    Pairs pairs;
    for (int i = 0; i < 5000; i++)
        pairs["key" + std::to_string(i) + "\0"s] = std::string(static_cast<size_t>(i % 120), 'x') + "\0"s;
    engine_store(dir.db("src"), pairs);
    ASSERT_EQ(morvosdbm({"compact", dir.db("src"), dir.db("dst")}).status, 0);
    EXPECT_EQ(engine_pairs(dir.db("dst")), pairs);
    EXPECT_EQ(morvosdbm({"check", dir.db("dst")}).status, 0);
}

TEST(Stats, CountsPagesHolesAndTheTrie) {
    TempDir dir;
    std::string db = dir.db();
    // Pages 0 and 40 written, the ones between never: a hole in the file.
    std::vector<std::string> pages(41, std::string(PAGE_SIZE, '\0'));
    std::string even = key_with_bit0("e", false);
    pages[0] = make_page({{even, std::string(900, 'v')}});
    write_file(db + ".pag", pages[0]);
    write_file(db + ".dir", "");
    {
        std::string last = make_page({{"z", "1"}});
        FILE *f = fopen((db + ".pag").c_str(), "r+b");
        ASSERT_EQ(fseek(f, 40 * PAGE_SIZE, SEEK_SET), 0);
        fwrite(last.data(), 1, last.size(), f);
        fclose(f);
    }
    Outcome r = morvosdbm({"stats", "--json", "--raw", db});
    ASSERT_EQ(r.status, 0) << r.err;
    json stats = json::parse(r.out);
    const json &pages_seen = stats["pages"];
    EXPECT_EQ(pages_seen["total"], 41);
    EXPECT_EQ(pages_seen["used"], 2);
    EXPECT_EQ(pages_seen["empty"].get<int>() + pages_seen["holes"].get<int>(), 39);
    // Where the file system reports holes, the whole blocks inside the gap
    // are holes.
    int fd = open((db + ".pag").c_str(), O_RDONLY);
    bool reports_holes = lseek(fd, 0, SEEK_HOLE) < 41 * PAGE_SIZE;
    close(fd);
    if (reports_holes) {
        EXPECT_GE(pages_seen["holes"], 1) << r.out;
    }
    // "z" hashes past page 0, and with no directory its lookup reads page
    // 0: it is an unreachable copy, not a pair.
    EXPECT_EQ(stats["pairs"], 1);
    EXPECT_EQ(stats["unreachable_copies"], 1);
    EXPECT_EQ(stats["largest_pair"]["bytes"], even.size() + 900);
    EXPECT_EQ(stats["largest_pair"]["key"], even);
    EXPECT_EQ(stats["fill"][8], (json{{"from", 80}, {"to", 90}, {"pages", 1}})) << r.out;
}

TEST(Stats, DepthHistogramCoversEveryLeaf) {
    TempDir dir;
    Pairs pairs;
    for (int i = 0; i < 4000; i++)
        pairs["key" + std::to_string(i)] = std::string(40, 'v');
    engine_store(dir.db(), pairs);
    Outcome r = morvosdbm({"stats", "--json", dir.db()});
    ASSERT_EQ(r.status, 0);
    json stats = json::parse(r.out);
    long bits = stats["directory"]["bits_set"], leaves = stats["directory"]["leaves"];
    EXPECT_GT(bits, 100);
    EXPECT_EQ(leaves, bits + 1);
    long sum = 0;
    for (const json &row : stats["depth"])
        sum += row["leaves"].get<long>();
    EXPECT_EQ(sum, leaves);
    EXPECT_EQ(stats["pairs"], 4000);
    Outcome text = morvosdbm({"stats", dir.db()});
    EXPECT_NE(text.out.find("pairs         4000\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("leaf depth"), std::string::npos);
}

std::string mode_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "absent";
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

// check and stats open the database with mode 0, as callers that only open
// do: a lock file they make must have the database's permissions.
TEST(LockFile, CheckAndStatsMakeAMissingOneWithTheDatabasesPermissions) {
    for (const char *command : {"check", "stats"}) {
        SCOPED_TRACE(command);
        TempDir dir;
        std::string db = dir.db();
        engine_store(db, {{"k", "v"}});
        for (const char *suffix : {".dir", ".pag"})
            ASSERT_EQ(chmod((db + suffix).c_str(), 0640), 0);
        ASSERT_EQ(unlink((db + ".lock").c_str()), 0);
        Outcome r = morvosdbm({command, db});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(db + ".lock: the lock file was missing; this open made it anew"), std::string::npos)
            << r.out;
        EXPECT_EQ(mode_of(db + ".lock"), "0640");
        // Now it is there and usable.
        r = morvosdbm({command, "--json", db});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(json::parse(r.out)["lock_file"]["state"], "ok") << r.out;
    }
}

// A user who may read the database but not make its lock file (in a
// folder they cannot write) is told so: their handles work unprotected.
TEST(LockFile, CheckAndStatsSayWhenTheirOpenCouldNotMakeIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run the tool as another user";
    for (const char *command : {"check", "stats"}) {
        SCOPED_TRACE(command);
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        std::string db = dir.db();
        engine_store(db, {{"k", "v"}});
        for (const char *suffix : {".dir", ".pag"}) {
            ASSERT_EQ(chown((db + suffix).c_str(), 4321, 4321), 0);
            ASSERT_EQ(chmod((db + suffix).c_str(), 0644), 0);
        }
        ASSERT_EQ(unlink((db + ".lock").c_str()), 0);
        RunOptions reader;
        reader.as_user = 4322;
        Outcome r = morvosdbm({command, db}, reader);
        EXPECT_EQ(mode_of(db + ".lock"), "absent");
        EXPECT_EQ(r.out.find("made it anew"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(db + ".lock: the lock file is missing and this user's open could not make it; "
                                  "handles of this user work unprotected"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(r.status, std::string(command) == "check" ? 1 : 0) << r.out << r.err;
        r = morvosdbm({command, "--json", db}, reader);
        EXPECT_EQ(json::parse(r.out)["lock_file"]["state"], "missing") << r.out;
    }
}

struct LockDamage {
    const char *what;
    std::function<void(const std::string &lock)> damage;
    std::string message; // what check and stats say of it
};

void PrintTo(const LockDamage &c, std::ostream *os) { *os << c.what; }

class UnusableLockFile : public testing::TestWithParam<LockDamage> {};

TEST_P(UnusableLockFile, IsAProblemForCheckAndALineOfStats) {
    TempDir dir;
    std::string db = dir.db();
    engine_store(db, {{"k", "v"}});
    GetParam().damage(db + ".lock");
    json report;
    Outcome r = check_both({"check", db}, report);
    EXPECT_EQ(r.status, 1) << r.out;
    json problem = problem_of(report, "lock_file");
    ASSERT_FALSE(problem.is_null()) << report.dump(2);
    EXPECT_NE(problem["message"].get<std::string>().find(GetParam().message), std::string::npos) << problem;
    EXPECT_EQ(report["lock_file"]["state"], "unusable");
    Outcome stats = morvosdbm({"stats", db});
    EXPECT_EQ(stats.status, 0);
    EXPECT_NE(stats.out.find("lock file     " + db + ".lock: " + GetParam().message), std::string::npos)
        << stats.out;
}

INSTANTIATE_TEST_SUITE_P(
    Tool, UnusableLockFile,
    testing::Values(
        LockDamage{"narrower than the database",
                   [](const std::string &lock) { ASSERT_EQ(chmod(lock.c_str(), 0000), 0); },
                   "the lock file's permissions 0000 lack some of the database's 0644"},
        LockDamage{"a folder in its place",
                   [](const std::string &lock) {
                       ASSERT_EQ(unlink(lock.c_str()), 0);
                       ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
                   },
                   "the lock file cannot be opened for reading and writing: Is a directory"},
        LockDamage{"another user's",
                   [](const std::string &lock) { ASSERT_EQ(chown(lock.c_str(), 4321, static_cast<gid_t>(-1)), 0); },
                   "the lock file belongs to user 4321, the database's files to user 0"}));

// A journal beside the database, as a commit leaves it when it is cut
// short: page 0 of the committed state {a, b}, over files that hold {a},
// with (COMMITTED) or without its commit record; the lock file's count
// names the commit when it is to be completed.
void leave_journal(const std::string &db, bool committed) {
    engine_store(db, {{"a", "1"}});
    int pag = open((db + ".pag").c_str(), O_RDONLY);
    ASSERT_GE(pag, 0);
    JournalWriter journal;
    ASSERT_EQ(journal_start(&journal, (db + ".journal").c_str(), pag, pag, false, 1024, -1), 0);
    close(pag);
    std::string page = make_page({{"a", "1"}, {"b", "2"}});
    ASSERT_GE(journal_add(&journal, JOURNAL_PAGE, 0, reinterpret_cast<const unsigned char *>(page.data()),
                          PAGE_SIZE),
              0);
    ASSERT_EQ(committed ? journal_commit(&journal, 7) : 0, 0);
    if (!committed) {
        // Written out as far as it got: the records without the commit.
        ASSERT_EQ(journal_commit(&journal, 7), 0);
        std::filesystem::resize_file(db + ".journal", std::filesystem::file_size(db + ".journal") - 1);
    }
    journal_writer_close(&journal);
    write_file(db + ".lock", "\x07\0\0\0"s);
}

TEST(Journal, AnUnfinishedCommitIsReportedAndTheNextWriterCompletesIt) {
    TempDir dir;
    std::string db = dir.db();
    leave_journal(db, true);
    if (HasFatalFailure())
        return;
    json report;
    Outcome check = check_both({"check", db}, report);
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_EQ(report["journal"]["state"], "unfinished") << report.dump(2);
    EXPECT_EQ(report["journal"]["page_images"], 1);
    EXPECT_FALSE(problem_of(report, "journal").is_null()) << report.dump(2);
    Outcome stats = morvosdbm({"stats", db});
    EXPECT_NE(stats.out.find("journal       " + db + ".journal: an unfinished commit"), std::string::npos)
        << stats.out;
    // A read-only open cannot complete it, and reads nothing half done.
    Outcome keys = morvosdbm({"keys", db});
    EXPECT_EQ(keys.status, 2) << keys.out << keys.err;
    EXPECT_NE(keys.err.find("an unfinished commit waits in its journal"), std::string::npos) << keys.err;
    // A writer completes it before its own change.
    EXPECT_EQ(morvosdbm({"set", db, "c", "3"}).status, 0);
    EXPECT_EQ(engine_pairs(db), (Pairs{{"a", "1"}, {"b", "2"}, {"c\0"s, "3\0"s}}));
    EXPECT_FALSE(std::filesystem::exists(db + ".journal"));
    EXPECT_EQ(check_both({"check", db}, report).status, 0) << report.dump(2);
    EXPECT_EQ(report["journal"]["state"], "none");
}

TEST(Journal, OneCutShortBeforeItsCommitRecordIsIgnored) {
    TempDir dir;
    std::string db = dir.db();
    leave_journal(db, false);
    if (HasFatalFailure())
        return;
    json report;
    Outcome check = check_both({"check", db}, report);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(report["journal"]["state"], "incomplete") << report.dump(2);
    EXPECT_NE(check.out.find("cut short before its commit"), std::string::npos) << check.out;
    EXPECT_EQ(morvosdbm({"set", db, "c", "3"}).status, 0);
    EXPECT_EQ(engine_pairs(db), (Pairs{{"a", "1"}, {"c\0"s, "3\0"s}}));
}

// The journal a durable writer keeps between its commits (and a kill
// leaves) holds its commits marked in place, written in this boot: not a
// problem, and said so; spent by a dbm_sync, it holds none.
TEST(Journal, OneKeptInPlaceOrSpentIsNoProblem) {
    TempDir dir;
    std::string db = dir.db();
    engine_store(db, {{"a", "1"}});
    DBM *writer = dbm_open(db.c_str(), O_RDWR, 0);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(dbm_set_sync(writer, DBM_SYNC_COMMIT), 0);
    ASSERT_EQ(dbm_begin(writer), 0);
    datum key = {const_cast<char *>("b"), 1}, value = {const_cast<char *>("2"), 1};
    ASSERT_EQ(dbm_store(writer, key, value, DBM_REPLACE), 0);
    ASSERT_EQ(dbm_commit(writer), 0);
    ASSERT_TRUE(std::filesystem::exists(db + ".journal"));
    json report;
    Outcome check = check_both({"check", db}, report);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(report["journal"]["state"], "in place") << report.dump(2);
    ASSERT_EQ(dbm_sync(writer), 0);
    check = check_both({"check", db}, report);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(report["journal"]["state"], "empty") << report.dump(2);
    dbm_close(writer);
    EXPECT_FALSE(std::filesystem::exists(db + ".journal")) << "left by the close";
}

} // namespace
