/*
 * main.cpp --
 *
 *	morvosdbm: reads, changes, dumps, loads, checks, measures and compacts
 *	the databases of the morvosdbm engine from the command line. The
 *	arguments are parsed here; the work is in commands.cpp. The program's
 *	main() (program.cpp) only calls run_command_line, which the tests call
 *	in the test process, where they can watch the engine's system calls.
 */
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "command_line.h"
#include "commands.h"

namespace {

// ARG with what stands between each "://" and the last '@' after it
// hidden: the user and password of a URL, which no message may show.
std::string without_passwords(std::string arg) {
    for (size_t from = arg.find("://"); from != std::string::npos; from = arg.find("://", from)) {
        size_t start = from + 3, at = arg.rfind('@');
        if (at == std::string::npos || at < start)
            break;
        arg.replace(start, at - start, "***");
        from = start + 3;
    }
    return arg;
}

// TEXT with every argument of ARGV that holds a URL's password replaced
// by its form without it.
std::string hide_passwords(std::string text, int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i], hidden = without_passwords(arg);
        if (hidden == arg)
            continue;
        for (size_t at = text.find(arg); at != std::string::npos; at = text.find(arg, at + hidden.size()))
            text.replace(at, arg.size(), hidden);
    }
    return text;
}

// SUB's positional arguments after "--": "DB -- KEY VALUE".
std::string usage_after_dashes(const CLI::App &sub) {
    std::string first, rest;
    for (const CLI::Option *opt : sub.get_options()) {
        if (!opt->get_positional())
            continue;
        if (first.empty())
            first = opt->get_name();
        else
            rest += " " + opt->get_name();
    }
    return rest.empty() ? "-- " + first : first + " --" + rest;
}

// The names of APP's subcommands, "get, set, ...".
std::string subcommand_names(const CLI::App &app) {
    std::string names;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        names += (names.empty() ? "" : ", ") + sub->get_name();
    return names;
}

// What to say instead of CLI11's message for a command line it refused,
// or empty to keep its own: CLI11 says "A subcommand is required" for a
// subcommand it does not know, and "VALUE is required" when a key or value
// that starts with '-' was taken for an option.
std::string better_usage_message(const CLI::App &app, int argc, char **argv) {
    const CLI::App *sub = nullptr;
    int i = 1;
    for (; i < argc; i++) {
        std::string_view arg = argv[i];
        if (arg == "--")
            return "";
        if (arg.starts_with("-"))
            continue;
        for (const CLI::App *known : app.get_subcommands([](const CLI::App *) { return true; }))
            if (known->get_name() == arg)
                sub = known;
        if (sub == nullptr)
            return fmt::format("morvosdbm: unknown subcommand '{}'; the subcommands are {} (morvosdbm --help)",
                               arg, subcommand_names(app));
        break;
    }
    if (sub == nullptr)
        return "";
    for (i++; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--")
            break;
        // What CLI11 takes for an option: "--name", or "-c" where c is no
        // digit (it takes "-5" for an argument).
        bool is_long = arg.size() > 2 && arg.starts_with("--") && CLI::detail::valid_first_char(arg[2]);
        bool is_short = arg.size() > 1 && arg[0] == '-' && CLI::detail::valid_first_char(arg[1]) &&
                        !(arg[1] >= '0' && arg[1] <= '9');
        if (!is_long && !is_short)
            continue;
        std::string name = is_long ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
        if (sub->get_option_no_throw(name) != nullptr || app.get_option_no_throw(name) != nullptr)
            continue;
        return fmt::format("morvosdbm: '{}' is not an option of '{}'; an argument that starts with '-' (a key, a "
                           "value, a name) goes after '--', as in: morvosdbm {} {}",
                           arg, sub->get_name(), sub->get_name(), usage_after_dashes(*sub));
    }
    return "";
}

bool names_url(std::string_view arg) { return arg.starts_with("redis://") || arg.starts_with("unix://"); }

constexpr const char *exit_statuses = R"(Exit status:
  0   done
  1   get, delete: no such key; set --insert: the key is present;
      check: problems found
  2   a database, an input file or a Redis hash cannot be opened, created
      or read (also: its server cannot be reached or refuses the password)
  3   a store, a delete, a sync or writing the output failed (also into
      Redis)
  4   load: the dump is malformed (the message names the line)
  5   compact, copy: the destination exists (use --force)
  64  bad command line)";

constexpr const char *convention = R"(Keys and values follow the convention of Tcl's Storage=Sdbm class: a zero
byte is appended to what is stored and the last byte is dropped from what is
read. --raw uses the exact bytes. Non-printable output is escaped as \xNN and
a backslash as \\, unless --raw output goes to a file or a pipe.)";

} // namespace

int tool::run_command_line(int argc, char **argv) {
    CLI::App app{"Reads, changes, dumps, loads, checks, compacts and copies morvosdbm databases.\n"
                 "DB is a database name: the path of its files DB.dir and DB.pag without the suffix.",
                 "morvosdbm"};
    app.footer(std::string(convention) + "\n\n" + exit_statuses);
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", "morvosdbm 1.1");
    bool raw = false;
    app.add_flag("--raw", raw, "Use keys and values as exact bytes, without the Tcl convention");

    std::string db, dst, key, value, file;
    bool insert = false, print = false, json = false, force = false, tcl9 = false, no_sync = false;
    constexpr const char *no_sync_help =
        "Do not wait for the disk: faster, but a power cut may lose what was written";

    auto *get = app.add_subcommand("get", "Print the value of KEY");
    get->add_option("DB", db, "Database name")->required();
    get->add_option("KEY", key, "Key")->required();

    auto *set = app.add_subcommand("set", "Store KEY with VALUE (creates the database if needed)");
    set->add_option("DB", db, "Database name")->required();
    set->add_option("KEY", key, "Key")->required();
    set->add_option("VALUE", value, "Value")->required();
    set->add_flag("--insert", insert, "Store only if KEY is absent; exit 1 if it is present");

    auto *del = app.add_subcommand("delete", "Remove KEY and its value");
    del->add_option("DB", db, "Database name")->required();
    del->add_option("KEY", key, "Key")->required();

    auto *keys = app.add_subcommand("keys", "Print every key, one a line, in scan order");
    keys->add_option("DB", db, "Database name")->required();

    auto *dump = app.add_subcommand("dump", "Write every pair in db_dump's text format (exact bytes)");
    dump->add_option("DB", db, "Database name")->required();
    dump->add_flag("-p,--print", print, "Print form: printable characters as themselves");

    auto *load = app.add_subcommand("load", "Store the pairs of a dump (db_dump's text format)");
    load->add_option("DB", db, "Database name (created if needed)")->required();
    load->add_option("FILE", file, "The dump; standard input if absent or -");
    load->add_flag("--insert", insert, "Keep the values of keys already present");
    load->add_flag("--no-sync", no_sync, no_sync_help);

    auto *check = app.add_subcommand("check", "Verify a database without changing it; exit 1 on problems");
    check->add_option("DB", db, "Database name")->required();
    check->add_flag("--json", json, "Print the problems and the summary as JSON");

    auto *stats = app.add_subcommand("stats", "Print pairs, pages, file sizes and histograms");
    stats->add_option("DB", db, "Database name")->required();
    stats->add_flag("--json", json, "Print the figures as JSON");

    auto *compact = app.add_subcommand("compact", "Copy the reachable pairs of SRC into a new database DST");
    compact->add_option("SRC", db, "Database to read")->required();
    compact->add_option("DST", dst, "Database to create")->required();
    compact->add_flag("--force", force, "Overwrite DST if it exists");
    compact->add_flag("--no-sync", no_sync, no_sync_help);

    auto *copy = app.add_subcommand("copy", "Copy a database into a Redis hash, or a Redis hash into a database");
    copy->add_option("SRC", db, "Database, or the URL of a Redis hash, to read")->required();
    copy->add_option("DST", dst, "Database, or the URL of a Redis hash, to write")->required();
    copy->add_flag("--force", force, "Replace DST if it exists");
    copy->add_flag("--tcl9", tcl9, "The database is Tcl 9's: characters beyond U+FFFF as their four bytes");
    copy->add_flag("--no-sync", no_sync, std::string(no_sync_help) + " (into a database)");

    for (CLI::App *sub : app.get_subcommands({}))
        sub->footer(exit_statuses);
    for (CLI::App *sub : {get, set, del, keys})
        sub->footer(std::string("--raw, given before or after the subcommand, uses exact bytes.\n") +
                    convention + "\n\n" + exit_statuses);
    copy->footer(std::string(R"(A Redis hash is named by the server URL of Storage=Redis and the hash's name:
  redis://[user[:password]@]host[:port]/DB/NAME
  unix://[user[:password]@]/path/to/socket?[db=N&]name=NAME
NAME is percent-decoded. Keys and values become standard UTF-8 on the way to
Redis and Tcl's text on the way back, as Storage=Sdbm and Storage=Redis
convert them; --raw copies the exact bytes.)") + "\n\n" + exit_statuses);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        // CLI11 quotes the arguments it refuses, a URL's password with them.
        std::string better = better_usage_message(app, argc, argv);
        if (!better.empty())
            fmt::print(stderr, "{}\n", hide_passwords(better, argc, argv));
        else
            fmt::print(stderr, "{}\nRun with --help for more information.\n", hide_passwords(e.what(), argc, argv));
        return tool::exit_usage;
    }

    using namespace tool;
    // Only copy takes a Redis hash; a URL given for a database would be
    // taken for a file name and repeated, password and all, in messages.
    if (!*copy)
        for (const std::string *arg : {&db, &dst, &file})
            if (names_url(*arg)) {
                fmt::print(stderr, "morvosdbm: '{}' is the URL of a Redis hash, which only 'morvosdbm copy' takes\n",
                           without_passwords(*arg));
                return exit_usage;
            }
    if (*get)
        return cmd_get(db, key, raw);
    if (*set)
        return cmd_set(db, key, value, insert, raw);
    if (*del)
        return cmd_delete(db, key, raw);
    if (*keys)
        return cmd_keys(db, raw);
    if (*dump)
        return cmd_dump(db, print);
    if (*load)
        return cmd_load(db, file, insert, !no_sync);
    if (*check)
        return cmd_check(db, json, raw);
    if (*stats)
        return cmd_stats(db, json, raw);
    if (*copy)
        return cmd_copy(db, dst, force, raw, tcl9, !no_sync);
    return cmd_compact(db, dst, force, !no_sync);
}
