// dump and load: the text they write and read, the strictness of load,
// and round trips through Berkeley DB's own db_load and db_dump.
#include <gtest/gtest.h>

#include "test_support.h"
#include "tool_runner.h"

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using tool_test::engine_pairs;
using tool_test::engine_store;
using tool_test::morvosdbm;
using tool_test::Outcome;
using tool_test::RunOptions;

namespace {

using namespace std::string_literals;
using Pairs = std::map<std::string, std::string>;

const std::string header_bytevalue = "VERSION=3\nformat=bytevalue\ntype=hash\nHEADER=END\n";
// Also four lines long, so rows in either form count their data lines alike.
const std::string header_print = "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n";

// Keys and values that trip up text formats: spaces, backslashes, zero
// bytes, bytes above 0x7F, an empty value, and a pair at the size limit.
const Pairs awkward = {
    {"key with spaces", " value  with spaces "},
    {"back\\slash", "\\\\"},
    {"zero\0inside"s, "\0\0"s},
    {"caf\xc3\xa9", "\xff\xfe\x80\x7f"},
    {"tcl\0"s, "value\0"s},
    {" leading", ""},
    {"big", std::string(1005, 'b')},
    {"DATA=END", "HEADER=END"},
};

// Feeds the text to load on standard input, since no file argument follows the database. The extra
// arguments go between the subcommand and the database, which is where an option such as --insert
// belongs.
Outcome load(const std::string &db, const std::string &text, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"load"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(db);
    RunOptions options;
    options.input = text;
    return morvosdbm(args, options);
}

TEST(Dump, WritesEachFormByteForByte) {
    TempDir dir;
    std::string db = dir.db();
    // The s suffix keeps the zero byte: as a plain literal the value would end before it and be
    // empty. The key is the four bytes 61 20 62 5c, the value 00 ff.
    engine_store(db, {{"a b\\"s, "\0\xff"s}});
    Outcome bytes = morvosdbm({"dump", db});
    ASSERT_EQ(bytes.status, 0) << bytes.err;
    // Each data line starts with one space, then has two lowercase hex digits a byte, the key on
    // one line and its value on the next.
    EXPECT_EQ(bytes.out, header_bytevalue + " 6120625c\n 00ff\nDATA=END\n");
    Outcome print = morvosdbm({"dump", "-p", db});
    ASSERT_EQ(print.status, 0);
    // In print form the space stays as it is, the backslash is doubled, and the bytes 00 and ff
    // become a backslash with two hex digits.
    EXPECT_EQ(print.out, header_print + " a b\\\\\n \\00\\ff\nDATA=END\n");
    // The dump holds exact bytes whatever the convention flags say.
    EXPECT_EQ(morvosdbm({"--raw", "dump", db}).out, bytes.out);
}

TEST(Dump, LoadRestoresEveryPairOfALargeDatabase) {
    TempDir dir;
    Pairs pairs = awkward;
    // The values run through lengths 0 to 96 and through every byte value, as the cast keeps the
    // low eight bits of i. For i = 300 the length is 300 % 97 = 9 and the byte is 300 - 256 = 44,
    // so the value is nine commas.
    for (int i = 0; i < 3000; i++)
        pairs["key" + std::to_string(i)] = std::string(static_cast<size_t>(i % 97), static_cast<char>(i));
    engine_store(dir.db("src"), pairs);
    // The empty form stands for no option, which gives the bytevalue dump.
    for (const char *form : {"", "-p"}) {
        std::vector<std::string> args = {"dump", dir.db("src")};
        if (*form)
            args.insert(args.begin() + 1, form);
        Outcome dump = morvosdbm(args);
        ASSERT_EQ(dump.status, 0) << dump.err;
        // Each form loads into a database of its own, copy or copy-p. With a shared name, pairs
        // left by the first load could hide ones the second failed to store.
        std::string copy = dir.db(std::string("copy") + form);
        Outcome loaded = load(copy, dump.out);
        ASSERT_EQ(loaded.status, 0) << loaded.err;
        // The copy is compared with the map that went in, not with a second dump, so a mistake
        // that dump and load make alike would still show.
        EXPECT_EQ(engine_pairs(copy), pairs) << form;
    }
}

TEST(Dump, AFailedWriteOfTheOutputIsAnError) {
    TempDir dir;
    engine_store(dir.db(), {{"k", "v"}});
    // With -c, the shell takes the first argument after the script as $0 and the next as $1, so
    // paths need no quoting inside the script text. Opening /dev/full succeeds, but every write to
    // it fails for lack of space. The shell's exit status is that of the tool, its last command.
    Outcome r = tool_test::run_program("/bin/sh", {"-c", "\"$0\" dump \"$1\" > /dev/full", MORVOSDBM_PROGRAM, dir.db()});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("cannot write the output"), std::string::npos) << r.err;
}

TEST(Load, InsertKeepsExistingValuesAndReplaceOverwrites) {
    TempDir dir;
    std::string db = dir.db();
    engine_store(db, {{"a", "old"}, {"b", "old"}});
    // The three keys tell the cases apart: a is in both places, b only in the database, c only in
    // the dump. That b survives both loads shows that load merges into a database and does not
    // empty it first.
    std::string text = header_print + " a\n new\n c\n new\nDATA=END\n";
    // A key that is kept does not make this load fail: the status is 0, whereas set --insert of a
    // present key exits with 1.
    ASSERT_EQ(load(db, text, {"--insert"}).status, 0);
    EXPECT_EQ(engine_pairs(db), (Pairs{{"a", "old"}, {"b", "old"}, {"c", "new"}}));
    ASSERT_EQ(load(db, text).status, 0);
    EXPECT_EQ(engine_pairs(db), (Pairs{{"a", "new"}, {"b", "old"}, {"c", "new"}}));
}

TEST(Load, ReadsAFileArgumentAndAcceptsDbDumpsHeaderKeywords) {
    TempDir dir;
    std::string file = (dir.path() / "in.dump").string();
    // Keywords that describe a Berkeley DB file, such as the page size, are accepted, and
    // database=sub does not change where the pairs go. The values matter for some: type=btree and
    // duplicates=0 pass here, while StrictLoad has type=recno and duplicates=1 refused. The data
    // uses uppercase hex digits, which dump itself does not write: 4B is K and 0A a newline.
    write_file(file, "VERSION=3\nformat=bytevalue\ndatabase=sub\ntype=btree\ndb_lorder=1234\ndb_pagesize=4096\n"
                     "h_ffactor=8\nh_nelem=2\nkeys=1\nduplicates=0\nHEADER=END\n 4B\n 0A\nDATA=END\n");
    Outcome r = morvosdbm({"load", dir.db(), file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(engine_pairs(dir.db()), (Pairs{{"K", "\n"}}));
}

// One row: a defective dump, the message (with its line number) load must
// give, and the pairs the dump holds before the defect. The load is one
// transaction: the database is left as it was, without those either, and
// one that did not exist is not made.
struct BadDump {
    // Names the row in failure messages; the test's own name is built from the row's index.
    const char *what;
    std::string text;
    // Matched as a part of standard error, so a row may give just the start of a message.
    std::string message;
    // Empty where load must stop before it has read a whole pair. No key here may be one the
    // database already holds ("old"), or the check for absent keys would fail even when nothing
    // was stored.
    Pairs before_defect;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadDump.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const BadDump &c, std::ostream *os) { *os << c.what; }

class StrictLoad : public testing::TestWithParam<BadDump> {};

TEST_P(StrictLoad, ReportsTheLineAndLeavesTheDatabaseAsItWas) {
    const BadDump &c = GetParam();
    TempDir dir;
    // No row's dump has the key "old", so a pair that slips in adds to the map and cannot pass for
    // the held one.
    const Pairs held = {{"old", "kept"}};
    engine_store(dir.db(), held);
    Outcome r = load(dir.db(), c.text);
    EXPECT_EQ(r.status, 4) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // Every byte of the dump in the message is escaped: no control byte
    // but the closing newline reaches the terminal.
    for (size_t i = 0; i + 1 < r.err.size(); i++)
        EXPECT_FALSE(static_cast<unsigned char>(r.err[i]) < 0x20 || r.err[i] == '\x7f')
            << c.what << ": byte " << int(r.err[i]) << " at " << i << " of " << r.err;
    Pairs after = engine_pairs(dir.db());
    EXPECT_EQ(after, held) << c.what;
    // The comparison above already covers these keys; this loop names the one that got in.
    for (const auto &[key, value] : c.before_defect)
        EXPECT_EQ(after.count(key), 0u) << c.what << ": " << key;
    // The failed transaction must also clear away its journal, not just leave the pairs alone.
    EXPECT_FALSE(std::filesystem::exists(dir.db() + ".journal")) << c.what;

    // Into a database that did not exist, it leaves none behind: no file
    // of the name, not even an empty database.
    const std::string fresh = dir.db("fresh");
    // The same text, now with no database to go back to: load has to undo the creation as well as
    // the pairs. The lock file counts as a leftover here too.
    Outcome again = load(fresh, c.text);
    EXPECT_EQ(again.status, 4) << c.what << ": " << again.err;
    for (const char *ext : {".dir", ".pag", ".lock", ".journal"})
        EXPECT_FALSE(std::filesystem::exists(fresh + ext)) << c.what << ": " << fresh + ext << " left behind";
}

// What pair_a and pair_a_print hold, for the rows whose defect comes after one whole pair.
const Pairs one = {{"a", "1"}};
const std::string pair_a = " 61\n 31\n";
const std::string pair_a_print = " a\n 1\n";

INSTANTIATE_TEST_SUITE_P(
    Tool, StrictLoad,
    testing::Values(
        BadDump{"an empty input", "", "line 1: missing header", {}},
        BadDump{"data without a header", " 61\n 31\n", "line 1: missing header", {}},
        BadDump{"a header not starting with VERSION", "format=print\nHEADER=END\n", "line 1: missing header", {}},
        BadDump{"an unsupported version", "VERSION=2\nformat=print\nHEADER=END\n", "line 1: unsupported VERSION=2",
                {}},
        BadDump{"an unknown header keyword", "VERSION=3\nformat=print\ncolour=blue\nHEADER=END\n",
                "line 3: unknown header keyword 'colour'", {}},
        BadDump{"an unknown format", "VERSION=3\nformat=base64\nHEADER=END\n", "line 2: unknown format", {}},
        BadDump{"a header without format", "VERSION=3\ntype=hash\nHEADER=END\n", "line 3: the header has no format",
                {}},
        BadDump{"a recno dump", "VERSION=3\nformat=print\ntype=recno\nHEADER=END\n", "line 3: type=recno", {}},
        BadDump{"duplicate keys", "VERSION=3\nformat=print\nduplicates=1\nHEADER=END\n", "line 3: duplicates=1",
                {}},
        BadDump{"a header line without =", "VERSION=3\nformat\nHEADER=END\n", "line 2: expected keyword=value", {}},
        BadDump{"a header cut short", "VERSION=3\nformat=print\n", "line 3: missing HEADER=END", {}},
        BadDump{"an odd number of hex digits", header_bytevalue + pair_a + " 626\n 32\nDATA=END\n",
                "line 7: odd number of hex digits", one},
        BadDump{"a bad hex digit in a value", header_bytevalue + pair_a + " 62\n 3g\nDATA=END\n",
                "line 8: 'g' at column 3 is not a hex digit", one},
        BadDump{"a bad escape", header_print + pair_a_print + " b\n x\\q1\nDATA=END\n", "line 8: bad escape at column 3",
                one},
        BadDump{"a backslash at the end of a line", header_print + pair_a_print + " b\\\n 2\nDATA=END\n",
                "line 7: bad escape at column 3", one},
        BadDump{"an escape with one hex digit", header_print + pair_a_print + " b\n \\4\nDATA=END\n",
                "line 8: bad escape", one},
        BadDump{"an unescaped control byte in print form", header_print + pair_a_print + " b\tc\n 2\nDATA=END\n",
                "line 7: byte 0x09 at column 3 must be escaped", one},
        BadDump{"a key without a value", header_bytevalue + pair_a + " 62\nDATA=END\n",
                "line 8: the key on line 7 has no value", one},
        BadDump{"a key at the end of the input", header_bytevalue + pair_a + " 62\n",
                "line 8: the key on line 7 has no value: the dump is cut short", one},
        BadDump{"a missing DATA=END", header_bytevalue + pair_a, "line 7: missing DATA=END", one},
        BadDump{"a data line without its space", header_bytevalue + pair_a + "62\n 32\nDATA=END\n",
                "line 7: expected a data line", one},
        BadDump{"a value line without its space", header_bytevalue + pair_a + " 62\n32\nDATA=END\n",
                "line 8: expected a value line", one},
        BadDump{"an empty key", header_bytevalue + pair_a + " \n 32\nDATA=END\n", "line 7: empty key", one},
        BadDump{"a pair over the engine's limit",
                header_print + pair_a_print + " k\n " + std::string(1008, 'v') + "\nDATA=END\n",
                "line 8: the pair of line 7 holds 1009 bytes, over the limit of 1008", one},
        BadDump{"a second database after DATA=END", header_bytevalue + pair_a + "DATA=END\n" + header_bytevalue,
                "line 8: text after DATA=END", one},
        // Header text goes into messages escaped, as all other output.
        BadDump{"an escape sequence in the version", "VERSION=3\x1b[2J\nformat=print\nHEADER=END\n",
                "line 1: unsupported VERSION=3\\x1b[2J", {}},
        BadDump{"an escape sequence in the format", "VERSION=3\nformat=\x1b]0;title\x07\nHEADER=END\n",
                "line 2: unknown format=\\x1b]0;title\\x07", {}},
        BadDump{"a C1 control in the type", "VERSION=3\nformat=print\ntype=\xc2\x9b" "31m\nHEADER=END\n",
                "line 3: type=\\xc2\\x9b31m has no keys", {}},
        BadDump{"an escape sequence as a keyword", "VERSION=3\nformat=print\n\x1b[31m=1\nHEADER=END\n",
                "line 3: unknown header keyword '\\x1b[31m'", {}},
        BadDump{"a bidirectional override in a header line", "VERSION=3\nformat=print\n\xe2\x80\xae" "ab\nHEADER=END\n",
                "line 3: expected keyword=value in the header, got '\\xe2\\x80\\xaeab'", {}},
        BadDump{"duplicates with a control byte", "VERSION=3\nformat=print\nduplicates=\x08\nHEADER=END\n",
                "line 3: duplicates=\\x08", {}},
        // A dump with CR LF line ends says so.
        BadDump{"CR LF line ends in the header", "VERSION=3\r\nformat=print\r\nHEADER=END\r\n",
                "line 1: the line ends in CR LF", {}},
        BadDump{"CR LF line ends in the data", header_print + " a\r\n 1\r\nDATA=END\r\n",
                "line 5: the line ends in CR LF", {}}),
    [](const testing::TestParamInfo<BadDump> &info) { return "case" + std::to_string(info.index); });

TEST(Load, APairAtTheLimitIsStored) {
    TempDir dir;
    // One byte of key and 1007 of value make exactly 1008, the largest pair allowed. The
    // StrictLoad row with a value of 1008 bytes is one byte over.
    Outcome r = load(dir.db(), header_print + " k\n " + std::string(1007, 'v') + "\nDATA=END\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(engine_pairs(dir.db()).at("k").size(), 1007u);
}

// Our dump, read by db_load into a Berkeley DB hash, written out again by
// db_dump (which adds header keywords of its own), and read back by our
// load: the pairs must survive exactly, in both forms.
class Interchange : public testing::TestWithParam<bool> {};

TEST_P(Interchange, DumpsTravelThroughBerkeleyDbBothWays) {
    bool print = GetParam();
    // A missing db_load fails the test and does not skip it, so the interchange cannot go
    // unchecked unnoticed.
    ASSERT_FALSE(tool_test::bdb_load().empty()) << "db_load not found: install db5.3-util";
    TempDir dir;
    Pairs pairs = awkward;
    // These keys end in a zero byte, and each value mixes a backslash, a space and a control byte,
    // all of which the text forms must carry. For i = 7 the value is v, backslash, space, byte 01
    // and the digit 7.
    for (int i = 0; i < 500; i++)
        pairs["k" + std::to_string(i) + "\0"s] = "v\\ \x01" + std::to_string(i);
    engine_store(dir.db("ours"), pairs);

    std::vector<std::string> dump_args = {"dump", dir.db("ours")};
    if (print)
        dump_args.insert(dump_args.begin() + 1, "-p");
    Outcome ours = morvosdbm(dump_args);
    ASSERT_EQ(ours.status, 0) << ours.err;
    std::string text_file = (dir.path() / "ours.txt").string();
    write_file(text_file, ours.out);

    std::string bdb_file = (dir.path() / "theirs.db").string();
    // The -f option names the text to read; the last argument is the database that db_load fills.
    Outcome bdb_in = tool_test::run_program(tool_test::bdb_load(), {"-f", text_file, bdb_file});
    ASSERT_EQ(bdb_in.status, 0) << bdb_in.err;
    std::vector<std::string> bdb_args = {bdb_file};
    if (print)
        bdb_args.insert(bdb_args.begin(), "-p");
    Outcome theirs = tool_test::run_program(tool_test::bdb_dump(), bdb_args);
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    // Makes sure db_dump wrote the form under test. Load reads both forms, so a dump in the other
    // one would pass the final comparison and leave this form untried.
    ASSERT_NE(theirs.out.find(print ? "format=print" : "format=bytevalue"), std::string::npos);

    Outcome back = load(dir.db("back"), theirs.out);
    ASSERT_EQ(back.status, 0) << back.err << "\n" << theirs.out.substr(0, 300);
    // Both sides are sorted maps, so the order in which Berkeley DB's hash gives its pairs back
    // does not matter.
    EXPECT_EQ(engine_pairs(dir.db("back")), pairs);
}

INSTANTIATE_TEST_SUITE_P(Tool, Interchange, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "print" : "bytevalue"; });

} // namespace
