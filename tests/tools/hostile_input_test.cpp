// Hostile or damaged input under a memory limit: the tool's memory must be
// bounded by the file format's limits, not by the size of its input, and
// it must end with a documented exit status, never an abort. The large
// files are sparse, so that they cost neither disk nor time to make.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "tool_runner.h"

using testing_support::TempDir;
using testing_support::write_file;
using tool_test::engine_store;
using tool_test::Outcome;

namespace {

using namespace std::string_literals;

// The tool's address space is limited to this (ulimit -v): more than
// it needs for anything it reads, less than what the inputs below would
// cost it were its memory to grow with them.
constexpr int64_t memory_limit_kb = 400 * 1024;

// Runs the tool with ARGS under the memory limit.
Outcome morvosdbm_limited(const std::vector<std::string> &args) {
    std::vector<std::string> sh_args = {"-c", "ulimit -v " + std::to_string(memory_limit_kb) + " && exec \"$0\" \"$@\"",
                                        MORVOSDBM_PROGRAM};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    return tool_test::run_program("/bin/sh", sh_args);
}

// A file of SIZE bytes that starts with HEAD and is a hole after it.
void write_sparse(const std::string &path, const std::string &head, int64_t size) {
    write_file(path, head);
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
}

// A small database of a few pairs by the Tcl convention.
void make_db(const std::string &name) {
    engine_store(name, {{"a\0"s, "1\0"s}, {"b\0"s, "2\0"s}, {"c\0"s, "3\0"s}});
}

constexpr int64_t MB = 1024 * 1024;

// One row: what it shows, how the files are made in the test's folder
// (DB names the database there), the command line ("DB" and "FILE" stand
// for the database and the file DUMP), the exit status and a text that
// standard output or standard error must hold.
struct HostileCase {
    const char *what;
    std::function<void(const std::string &db, const std::string &dump)> make;
    std::vector<std::string> args;
    int status;
    std::string text;
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.what; }

class HostileInput : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, StaysWithinAMemoryLimit) {
#ifdef MORVO_SANITIZED
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#endif
    const HostileCase &c = GetParam();
    TempDir dir;
    std::string db = dir.db(), dump = (dir.path() / "in.dump").string();
    c.make(db, dump);
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a == "DB" ? db : a == "FILE" ? dump : a);
    Outcome r = morvosdbm_limited(args);
    EXPECT_EQ(r.status, c.status) << c.what << "\nstderr: " << r.err.substr(0, 2000);
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos)
        << c.what << "\nstdout: " << r.out.substr(0, 2000) << "\nstderr: " << r.err.substr(0, 2000);
}

const std::string header = "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n";

// A directory file of 20 GB, all of it a hole: no bit set.
void huge_directory(const std::string &db, const std::string &) {
    make_db(db);
    write_sparse(db + ".dir", "", 20 * 1024 * MB);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, HostileInput,
    testing::Values(
        HostileCase{"a dump line of 600 MB",
                    [](const std::string &, const std::string &dump) {
                        write_sparse(dump, header + " a\n 1\n ", 600 * MB);
                    },
                    {"load", "DB", "FILE"}, 4, "line 7: longer than"},
        HostileCase{"a dump header line of 600 MB",
                    [](const std::string &, const std::string &dump) {
                        write_sparse(dump, "VERSION=3\nformat=print\ndatabase=", 600 * MB);
                    },
                    {"load", "DB", "FILE"}, 4, "line 3: longer than"},
        HostileCase{"dump with a directory file of 20 GB", huge_directory, {"dump", "-p", "DB"}, 0,
                    " b\\00\n 2\\00\n"},
        HostileCase{"keys with a directory file of 20 GB", huge_directory, {"keys", "DB"}, 0, "c\n"},
        HostileCase{"check with a directory file of 20 GB", huge_directory, {"check", "DB"}, 0,
                    "clean: 3 pairs on 1 page, 0 directory bits set"},
        HostileCase{"stats with a directory file of 20 GB", huge_directory, {"stats", "DB"}, 0,
                    "directory     0 bits set, 1 leaves"},
        // Every bit of 256 KB set: each one is a problem (its split page is
        // missing), two million of them, and the three pairs are copies no
        // lookup reaches.
        HostileCase{"check with a directory of 256 KB, every bit set",
                    [](const std::string &db, const std::string &) {
                        make_db(db);
                        write_file(db + ".dir", std::string(256 * 1024, '\xff'));
                    },
                    {"check", "DB"}, 1, "and 2096155 more problems not listed"}),
    [](const testing::TestParamInfo<HostileCase> &info) { return "case" + std::to_string(info.index); });

// The JSON report of check lists as many problems as the text, and counts
// them all in its summary.
TEST(HostileInput, CheckJsonListsTheFirstProblemsAndCountsThemAll) {
#ifdef MORVO_SANITIZED
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#endif
    TempDir dir;
    std::string db = dir.db();
    make_db(db);
    write_file(db + ".dir", std::string(256 * 1024, '\xff'));
    Outcome r = morvosdbm_limited({"check", "--json", db});
    ASSERT_EQ(r.status, 1) << r.err;
    nlohmann::json report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["problems"].size(), 1000u);
    EXPECT_EQ(report["summary"]["problems"], 2097152 + 3);
    EXPECT_EQ(report["summary"]["problems_not_listed"], 2097152 + 3 - 1000);
}

} // namespace
