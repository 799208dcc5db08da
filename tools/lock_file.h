/*
 * lock_file.h --
 *
 *	check and stats: whether the lock file NAME.lock, by which handles take
 *	turns, is there and usable. Where it is not, handles work unprotected,
 *	and nothing else would say so.
 */
#ifndef MORVOSDBM_LOCK_FILE_H
#define MORVOSDBM_LOCK_FILE_H

#include <string>

namespace tool {

struct LockFileState {
    const char *state;     // "ok", "missing" (the next open makes it) or "unusable"
    std::string message;   // a line for the report, empty when ok
    bool unprotected;      // handles of some user work unprotected: a problem for check
};

/*
 * Looks at NAME.lock before the database is opened (which makes a missing
 * one where it can): unusable when this user cannot open it for what the
 * database allows them (reading, or reading and writing), when its
 * permission bits lack any of the read or write bits of NAME.pag, so that
 * some users who may use the database cannot use its lock, or when it
 * belongs to another user than NAME.pag (whose owner it may keep out).
 */
LockFileState inspect_lock_file(const std::string &name);

/*
 * After the database was opened: whether a lock file that was missing has
 * been made by that open (an open that cannot give it the database's
 * owner, or cannot write the folder, makes none), said in LOCK's message.
 */
void inspect_lock_file_again(const std::string &name, LockFileState &lock);

} // namespace tool

#endif
