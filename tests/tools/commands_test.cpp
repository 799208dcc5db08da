// The record commands (get, set, delete, keys), the Tcl convention and
// --raw, output escaping, exit statuses, --help and the progress bar.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"
#include "tool_runner.h"

using testing_support::TempDir;
using tool_test::engine_pairs;
using tool_test::engine_store;
using tool_test::morvosdbm;
using tool_test::Outcome;
using tool_test::RunOptions;
using tool_test::Sink;

namespace {

using namespace std::string_literals;

// A database as the Tcl class writes it: keys and values end in a zero byte.
void make_tcl_db(const std::string &name) { engine_store(name, {{"a\0"s, "1\0"s}, {"color\0"s, "red\0"s}}); }

TEST(Commands, SetStoresByTheTclConventionAndGetReadsIt) {
    TempDir dir;
    std::string db = dir.db();
    ASSERT_EQ(morvosdbm({"set", db, "color", "red"}).status, 0);
    EXPECT_EQ(engine_pairs(db), (std::map<std::string, std::string>{{"color\0"s, "red\0"s}}));
    Outcome got = morvosdbm({"get", db, "color"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "red\n");
    // An empty value is the single zero byte.
    ASSERT_EQ(morvosdbm({"set", db, "empty", ""}).status, 0);
    EXPECT_EQ(engine_pairs(db).at("empty\0"s), "\0"s);
    EXPECT_EQ(morvosdbm({"get", db, "empty"}).out, "\n");
}

TEST(Commands, RawUsesExactBytesBeforeOrAfterTheSubcommand) {
    TempDir dir;
    std::string db = dir.db();
    ASSERT_EQ(morvosdbm({"--raw", "set", db, "k", "v"}).status, 0);
    ASSERT_EQ(morvosdbm({"set", "--raw", db, "k2", "v2"}).status, 0);
    EXPECT_EQ(engine_pairs(db), (std::map<std::string, std::string>{{"k", "v"}, {"k2", "v2"}}));
    // Exact bytes to a pipe: no newline is added.
    EXPECT_EQ(morvosdbm({"get", "--raw", db, "k"}).out, "v");
    // The convention does not find raw keys.
    EXPECT_EQ(morvosdbm({"get", db, "k"}).status, 1);
}

TEST(Commands, KeysListsEveryKeyInScanOrder) {
    TempDir dir;
    std::string db = dir.db();
    std::map<std::string, std::string> pairs;
    for (int i = 0; i < 300; i++)
        pairs["key" + std::to_string(i) + "\0"s] = std::string(20, 'v') + "\0"s;
    engine_store(db, pairs);
    Outcome keys = morvosdbm({"keys", db});
    ASSERT_EQ(keys.status, 0);
    // The engine's scan order is the order to expect.
    std::string expected;
    DBM *h = dbm_open(db.c_str(), O_RDONLY, 0);
    for (datum k = dbm_firstkey(h); k.dptr != nullptr; k = dbm_nextkey(h))
        expected += std::string(k.dptr, static_cast<size_t>(k.dsize - 1)) + "\n";
    dbm_close(h);
    EXPECT_EQ(keys.out, expected);
    EXPECT_EQ(std::count(keys.out.begin(), keys.out.end(), '\n'), 300);
}

TEST(Commands, OutputEscapesWhatATerminalCannotShow) {
    TempDir dir;
    std::string db = dir.db();
    // A control byte, a backslash, UTF-8 text, Tcl's C0 80 for U+0000 and a
    // byte that is no UTF-8 at all.
    engine_store(db, {{"k\0"s, "a\x01\\\xc3\xa9\xc0\x80\xff\0"s}});
    const std::string escaped = "a\\x01\\\\\xc3\xa9\\xc0\\x80\\xff";
    EXPECT_EQ(morvosdbm({"get", db, "k"}).out, escaped + "\n");
    // --raw to a pipe gives the exact bytes, to a terminal escaped ones.
    EXPECT_EQ(morvosdbm({"--raw", "get", db, "k"}).status, 1);
    engine_store(db, {{"r"s, "a\x01\n"s}});
    EXPECT_EQ(morvosdbm({"--raw", "get", db, "r"}).out, "a\x01\n");
    RunOptions tty;
    tty.out = Sink::terminal;
    Outcome shown = morvosdbm({"--raw", "get", db, "r"}, tty);
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("a\\x01\\x0a"), std::string::npos) << shown.out;
    // Characters that reorder or hide text: the bidirectional override
    // U+202E and isolate U+2066 to U+2069, the marks U+200E and U+200F,
    // and the zero-width space U+200B; the sign U+00A9 beside them stays.
    engine_store(db, {{"b\0"s, "\xe2\x80\xae\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\x8b\xc2\xa9\0"s}});
    EXPECT_EQ(morvosdbm({"get", db, "b"}).out,
              "\\xe2\\x80\\xae\\xe2\\x81\\xa6x\\xe2\\x81\\xa9\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x80\\x8b\xc2\xa9\n");
}

// One row: a command line on a database holding a=1 (by the convention),
// the exit status, and text standard output or error must contain.
struct StatusCase {
    const char *what;
    // "DB" stands for the database, "NODB" for a missing one, "NOFOLDER"
    // for one in a missing folder (it cannot be created), "DUMP" for a
    // file holding a dump of one pair.
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.what; }

class ExitStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, IsDistinctAndDocumented) {
    const StatusCase &c = GetParam();
    TempDir dir;
    std::string db = dir.db("db"), nodb = dir.db("nodb"), nofolder = dir.db("missing/db");
    std::string dump = (dir.path() / "pair.dump").string();
    make_tcl_db(db);
    testing_support::write_file(dump, "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n b\n 2\nDATA=END\n");
    std::map<std::string, std::string> names = {
        {"DB", db}, {"NODB", nodb}, {"DST", dir.db("dst")}, {"NOFOLDER", nofolder}, {"DUMP", dump}};
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(names.contains(a) ? names[a] : a);
    Outcome r = morvosdbm(args);
    EXPECT_EQ(r.status, c.status) << c.what << "\nstdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << ": " << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    // No command creates a database it was not asked to create.
    EXPECT_FALSE(std::filesystem::exists(nodb + ".pag")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(nodb + ".dir")) << c.what;
}

const std::string big(1100, 'x');

INSTANTIATE_TEST_SUITE_P(
    Tool, ExitStatus,
    testing::Values(
        StatusCase{"get finds a key", {"get", "DB", "a"}, 0, "1\n", ""},
        StatusCase{"get of an absent key", {"get", "DB", "zz"}, 1, "", "no key 'zz'"},
        StatusCase{"set --insert of a present key", {"set", "--insert", "DB", "a", "2"}, 1, "", "already in"},
        StatusCase{"set --insert of a new key", {"set", "--insert", "DB", "b", "2"}, 0, "", ""},
        StatusCase{"delete of a present key", {"delete", "DB", "a"}, 0, "", ""},
        StatusCase{"delete of an absent key", {"delete", "DB", "zz"}, 1, "", "no key 'zz'"},
        StatusCase{"get on a missing database", {"get", "NODB", "a"}, 2, "", "cannot open database"},
        StatusCase{"delete on a missing database", {"delete", "NODB", "a"}, 2, "", "cannot open database"},
        StatusCase{"keys on a missing database", {"keys", "NODB"}, 2, "", "No such file"},
        StatusCase{"dump on a missing database", {"dump", "NODB"}, 2, "", "cannot open database"},
        StatusCase{"check on a missing database", {"check", "NODB"}, 2, "", "cannot open"},
        StatusCase{"check --json on a missing database", {"check", "--json", "NODB"}, 2, "", "cannot open"},
        StatusCase{"stats on a missing database", {"stats", "NODB"}, 2, "", "cannot open"},
        StatusCase{"compact of a missing database", {"compact", "NODB", "DST"}, 2, "", "cannot open"},
        // A database that cannot be opened (or created) is exit 2 for every
        // command, writing ones too.
        StatusCase{"set on a database that cannot be created", {"set", "NOFOLDER", "a", "1"}, 2, "", "cannot open"},
        StatusCase{"load into a database that cannot be created", {"load", "NOFOLDER", "DUMP"}, 2, "", "cannot open"},
        StatusCase{"compact into a destination that cannot be created", {"compact", "DB", "NOFOLDER"}, 2, "",
                   "cannot open"},
        StatusCase{"delete on a database in a missing folder", {"delete", "NOFOLDER", "a"}, 2, "", "cannot open"},
        StatusCase{"a file name for a database name", {"get", "DB.pag", "a"}, 2, "", "try '"},
        StatusCase{"load from a missing file", {"load", "DB", "/nonexistent/dump"}, 2, "", "cannot open"},
        StatusCase{"set of a pair over the limit", {"set", "DB", "k", big}, 3, "", "over the limit of 1008"},
        StatusCase{"load of a malformed dump", {"load", "DB", "/dev/null"}, 4, "", "line 1: missing header"},
        StatusCase{"compact onto itself", {"compact", "DB", "DB"}, 64, "", "same database"},
        StatusCase{"no subcommand", {}, 64, "", "subcommand is required"},
        StatusCase{"an unknown subcommand is named, with the known ones", {"frobnicate"}, 64, "",
                   "unknown subcommand 'frobnicate'; the subcommands are get, set, delete, keys, dump, load"},
        StatusCase{"an unknown subcommand after --raw", {"--raw", "frob", "DB"}, 64, "", "unknown subcommand 'frob'"},
        StatusCase{"a key that starts with '-' points at --", {"set", "DB", "-dash", "v"}, 64, "",
                   "'-dash' is not an option of 'set'; an argument that starts with '-' (a key, a value, a name) goes "
                   "after '--', as in: morvosdbm set DB -- KEY VALUE"},
        StatusCase{"a value that starts with '-' points at --", {"set", "DB", "k", "--dash"}, 64, "",
                   "'--dash' is not an option of 'set'"},
        StatusCase{"a key that starts with '-' after --", {"set", "DB", "--", "-dash", "-v"}, 0, "", ""},
        StatusCase{"an option of another subcommand", {"get", "DB", "--insert", "a"}, 64, "",
                   "'--insert' is not an option of 'get'"},
        StatusCase{"a negative number is an argument", {"set", "DB", "-5"}, 64, "", "VALUE is required"},
        StatusCase{"a missing argument", {"get", "DB"}, 64, "", "KEY is required"},
        StatusCase{"an extra argument", {"keys", "DB", "more"}, 64, "", ""},
        StatusCase{"an empty raw key", {"--raw", "get", "DB", ""}, 64, "", "empty key"},
        StatusCase{"an empty key by the convention", {"set", "DB", "", "v"}, 0, "", ""},
        StatusCase{"the program's help", {"--help"}, 0, "Exit status:", ""},
        StatusCase{"get --help", {"get", "--help"}, 0, "Usage: morvosdbm get", ""},
        StatusCase{"set --help", {"set", "--help"}, 0, "--insert", ""},
        StatusCase{"delete --help", {"delete", "--help"}, 0, "Usage: morvosdbm delete", ""},
        StatusCase{"keys --help", {"keys", "--help"}, 0, "Usage: morvosdbm keys", ""},
        StatusCase{"dump --help", {"dump", "--help"}, 0, "-p,--print", ""},
        StatusCase{"load --help", {"load", "--help"}, 0, "--insert", ""},
        StatusCase{"check --help", {"check", "--help"}, 0, "Usage: morvosdbm check", ""},
        StatusCase{"stats --help", {"stats", "--help"}, 0, "--json", ""},
        StatusCase{"compact --help", {"compact", "--help"}, 0, "--force", ""}),
    [](const testing::TestParamInfo<StatusCase> &info) { return "case" + std::to_string(info.index); });

TEST(Commands, SetInsertKeepsTheOldValue) {
    TempDir dir;
    std::string db = dir.db();
    make_tcl_db(db);
    EXPECT_EQ(morvosdbm({"set", "--insert", db, "a", "2"}).status, 1);
    EXPECT_EQ(morvosdbm({"get", db, "a"}).out, "1\n");
    EXPECT_EQ(morvosdbm({"set", db, "a", "2"}).status, 0);
    EXPECT_EQ(morvosdbm({"get", db, "a"}).out, "2\n");
}

// A command that writes a database never writes through a symbolic link
// at its files, nor at its lock file or journal, whoever runs it: in a
// folder of another user, root would otherwise create, cut or rewrite
// whatever file that user points the link at. The command fails, says
// why, and the file the link names stays as it was (or is not made).
struct LinkedFile {
    const char *what;
    const char *command; // set, load, compact or compact --force, writing the database "db"
    const char *suffix;  // of the file that is a link
    bool target_exists;
    const char *said;    // in the message
};

void PrintTo(const LinkedFile &c, std::ostream *os) { *os << c.what; }

class WritingCommand : public testing::TestWithParam<LinkedFile> {};

TEST_P(WritingCommand, WritesNothingThroughASymbolicLink) {
    const LinkedFile &c = GetParam();
    TempDir dir, elsewhere;
    std::string db = dir.db(), source = dir.db("source"), dump = dir.db("dump.txt");
    make_tcl_db(source);
    Outcome dumped = morvosdbm({"dump", source});
    ASSERT_EQ(dumped.status, 0);
    testing_support::write_file(dump, dumped.out);
    std::string target = (elsewhere.path() / "target").string(), bytes = "not a database's bytes";
    if (c.target_exists)
        testing_support::write_file(target, bytes);
    ASSERT_EQ(symlink(target.c_str(), (db + c.suffix).c_str()), 0);
    std::vector<std::string> args = std::string(c.command) == "set"   ? std::vector<std::string>{"set", db, "a", "1"}
                                    : std::string(c.command) == "load" ? std::vector<std::string>{"load", db, dump}
                                                                       : std::vector<std::string>{"compact", source, db};
    if (std::string(c.command) == "compact --force")
        args.insert(args.begin() + 1, "--force");
    Outcome run = morvosdbm(args);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    if (c.target_exists) {
        EXPECT_EQ(testing_support::read_file(target), bytes);
    } else {
        EXPECT_FALSE(std::filesystem::exists(target)) << "made through the link";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WritingCommand,
    testing::Values(
        LinkedFile{"set, .pag a link to no file", "set", ".pag", false, "its .pag or .dir file is a symbolic link"},
        LinkedFile{"load, .dir a link to no file", "load", ".dir", false, "its .pag or .dir file is a symbolic link"},
        LinkedFile{"compact --force, .pag a link to a file", "compact --force", ".pag", true,
                   "its .pag or .dir file is a symbolic link"},
        LinkedFile{"compact, .dir a link to no file", "compact", ".dir", false,
                   "its .pag or .dir file is a symbolic link"},
        LinkedFile{"load, .journal a link to a file", "load", ".journal", true,
                   "journal (.journal) is a symbolic link"},
        LinkedFile{"compact, .lock a link to a file", "compact", ".lock", true,
                   "lock file (.lock) or journal (.journal) is a symbolic link"}));

TEST(Commands, ReadingCommandsNeverWrite) {
    TempDir dir;
    std::string db = dir.db();
    make_tcl_db(db);
    auto state = [&] {
        struct stat d, p;
        stat((db + ".dir").c_str(), &d);
        stat((db + ".pag").c_str(), &p);
        return std::make_tuple(testing_support::read_file(db + ".dir"), testing_support::read_file(db + ".pag"),
                               d.st_mtim.tv_sec, d.st_mtim.tv_nsec, p.st_mtim.tv_sec, p.st_mtim.tv_nsec);
    };
    auto before = state();
    for (std::vector<std::string> args : {std::vector<std::string>{"get", db, "a"}, {"keys", db}, {"dump", db},
                                          {"check", db}, {"stats", db}, {"compact", db, dir.db("copy")}})
        EXPECT_EQ(morvosdbm(args).status, 0) << args[0];
    EXPECT_EQ(state(), before);
    // db and copy, each with its two files and the lock file beside them
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 6);
}

TEST(Commands, ProgressBarOnlyOnATerminal) {
    TempDir dir;
    std::string db = dir.db();
    std::map<std::string, std::string> pairs;
    for (int i = 0; i < 2000; i++)
        pairs["k" + std::to_string(i)] = std::string(30, 'v');
    engine_store(db, pairs);
    Outcome quiet = morvosdbm({"dump", db});
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    RunOptions tty;
    tty.err = Sink::terminal;
    for (const char *command : {"dump", "check"}) {
        Outcome shown = morvosdbm({command, db}, tty);
        EXPECT_EQ(shown.status, 0);
        EXPECT_NE(shown.err.find("%"), std::string::npos) << command << ": " << shown.err;
        // The bar is erased at the end and never reaches standard output.
        EXPECT_NE(shown.err.find("\x1b[K"), std::string::npos) << command;
        EXPECT_EQ(shown.out.find("%]"), std::string::npos) << command;
    }
    // keys and dump stream their results: no bar when those go to a
    // terminal too.
    RunOptions both;
    both.out = Sink::terminal;
    both.err = Sink::terminal;
    Outcome streamed = morvosdbm({"keys", db}, both);
    EXPECT_EQ(streamed.status, 0);
    EXPECT_EQ(streamed.err, "");
    tty.input = quiet.out;
    Outcome load = morvosdbm({"load", dir.db("copy")}, tty);
    EXPECT_EQ(load.status, 0);
    EXPECT_NE(load.err.find("load"), std::string::npos) << load.err;
    // From a file, whose size is known, load draws a bar.
    std::string file = (dir.path() / "dump").string();
    testing_support::write_file(file, quiet.out);
    tty.input.clear();
    Outcome from_file = morvosdbm({"load", dir.db("copy2"), file}, tty);
    EXPECT_EQ(from_file.status, 0);
    EXPECT_NE(from_file.err.find("%"), std::string::npos) << from_file.err;
    EXPECT_EQ(engine_pairs(dir.db("copy2")), pairs);
}

} // namespace

// A malformed page is named as malformed, not as a page that may also be
// unreadable, with the exit status of a database that cannot be read.
TEST(Commands, AMalformedPageIsNamedAsSuch) {
    TempDir dir;
    std::string db = dir.db();
    make_tcl_db(db);
    {
        std::FILE *f = std::fopen((db + ".pag").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const unsigned char odd_count[2] = {7, 0};
        std::fwrite(odd_count, 1, 2, f);
        std::fclose(f);
    }
    Outcome get = morvosdbm({"get", db, "a"});
    EXPECT_EQ(get.status, 2);
    EXPECT_NE(get.err.find("page 0 of '" + db + "', where the key would stand, is malformed (morvosdbm check"),
              std::string::npos)
        << get.err;
    Outcome dump = morvosdbm({"dump", db});
    EXPECT_NE(dump.err.find("page 0 of '" + db + "' is malformed; its pairs are skipped"), std::string::npos)
        << dump.err;
    // A store names it in the words of get, not as the engine's errno.
    Outcome set = morvosdbm({"set", db, "a", "2"});
    EXPECT_EQ(set.status, 3);
    EXPECT_EQ(set.err, "morvosdbm: cannot store the pair in '" + db + "': page 0 of '" + db +
                           "', where the key would stand, is malformed (morvosdbm check tells more)\n");
}

// A store past the largest file the system allows (here ulimit -f, with
// SIGXFSZ ignored) fails with the system's EFBIG, which is not the
// engine's split limit: set, load and compact name it as such (load and
// compact write in one transaction, whose commit meets the limit).
TEST(Commands, AStorePastTheFileSizeLimitSaysSo) {
    TempDir dir;
    std::string src = dir.db("src");
    std::map<std::string, std::string> pairs;
    for (int i = 0; i < 400; i++)
        pairs["key" + std::to_string(i) + "\0"s] = std::string(100, 'v') + "\0"s;
    engine_store(src, pairs);
    Outcome dump = morvosdbm({"dump", src});
    ASSERT_EQ(dump.status, 0) << dump.err;
    std::string dump_file = dir.db("dump");
    testing_support::write_file(dump_file, dump.out);
    // Files of at most 4 KiB: pages 0 to 3.
    const std::string limited = "trap '' XFSZ; ulimit -f 4; ";
    struct Case {
        const char *what;
        std::string script;
        std::string message;
    } cases[] = {
        {"set", limited + "for i in $(seq 0 399); do \"$0\" set \"$1\" key$i w || exit; done",
         "cannot store the pair in '" + src + "': File too large"},
        {"load", limited + "exec \"$0\" load \"$2\" \"$3\"",
         "cannot load into '" + dir.db("loaded") + "': the commit failed: File too large"},
        {"compact", limited + "exec \"$0\" compact \"$1\" \"$2\"",
         "cannot write '" + dir.db("loaded") + "': the commit failed: File too large"},
    };
    for (const Case &c : cases) {
        Outcome r = tool_test::run_program("/bin/bash", {"-c", c.script, MORVOSDBM_PROGRAM, src, dir.db("loaded"),
                                                         dump_file});
        EXPECT_EQ(r.status, 3) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("split"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.db("loaded") + ".journal")) << c.what;
        for (const char *ext : {".dir", ".pag", ".lock"})
            std::filesystem::remove(dir.db("loaded") + ext);
    }
}
