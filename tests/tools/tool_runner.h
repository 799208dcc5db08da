// Runs the morvosdbm program (and Berkeley DB's utilities) as a child
// process for the tool's tests, and builds small databases page by page.
#ifndef MORVOSDBM_TOOL_RUNNER_H
#define MORVOSDBM_TOOL_RUNNER_H

#include <map>
#include <string>
#include <vector>

namespace tool_test {

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Where standard output or standard error of the child goes.
enum class Sink { pipe, terminal };

struct RunOptions {
    std::string input;          // standard input
    Sink out = Sink::pipe;
    Sink err = Sink::pipe;
    std::string cwd;            // empty: the test's own
    int as_user = -1;           // a user id (and group id) to run as; -1: the test's own
};

// Runs PROGRAM with ARGS and waits for it.
Outcome run_program(const std::string &program, const std::vector<std::string> &args, const RunOptions &options = {});

// Runs the morvosdbm program under test.
Outcome morvosdbm(const std::vector<std::string> &args, const RunOptions &options = {});

// The pairs of database NAME as the engine's scan returns them, exact
// bytes; duplicates of a key keep the first value.
std::map<std::string, std::string> engine_pairs(const std::string &name);

// Stores PAIRS (exact bytes) into the database NAME, creating it.
void engine_store(const std::string &name, const std::map<std::string, std::string> &pairs);

// A page built from PAIRS in order, as the engine lays it out.
std::string make_page(const std::vector<std::pair<std::string, std::string>> &pairs);

// The path of Berkeley DB's db_dump / db_load, or empty when absent.
std::string bdb_dump();
std::string bdb_load();

} // namespace tool_test

#endif
