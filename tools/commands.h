/*
 * commands.h --
 *
 *	The subcommands of morvosdbm. Each returns the program's exit status
 *	and reports its own errors on standard error.
 */
#ifndef MORVOSDBM_COMMANDS_H
#define MORVOSDBM_COMMANDS_H

#include <string>

namespace tool {

/* Exit statuses, documented in morvosdbm(1). */
enum ExitStatus : int {
    exit_ok = 0,      // done
    exit_no = 1,      // get/delete: no such key; set --insert: key present; check: problems found
    exit_read = 2,    // a database (also one to be created), an input file or a Redis hash cannot be opened or read
    exit_write = 3,   // a store, delete, sync or output write failed (also into a Redis hash)
    exit_input = 4,   // load: the dump is malformed (message names the line)
    exit_exists = 5,  // compact, copy: the destination exists and --force was not given
    exit_usage = 64,  // bad command line
};

int cmd_get(const std::string &db, const std::string &key, bool raw);
int cmd_set(const std::string &db, const std::string &key, const std::string &value, bool insert, bool raw);
int cmd_delete(const std::string &db, const std::string &key, bool raw);
int cmd_keys(const std::string &db, bool raw);
int cmd_dump(const std::string &db, bool print);
/* load, compact and copy into a database, given SYNC, have what they
 * wrote reach the disk (files and folder) before they report it done. */
int cmd_load(const std::string &db, const std::string &file, bool insert, bool sync);
int cmd_check(const std::string &db, bool json, bool raw);
int cmd_stats(const std::string &db, bool json, bool raw);
int cmd_compact(const std::string &src, const std::string &dst, bool force, bool sync);
int cmd_copy(const std::string &src, const std::string &dst, bool force, bool raw, bool tcl9, bool sync);

} // namespace tool

#endif
