/*
 * undo_log.h --
 *
 *	The savepoints of a Storage=Sdbm transaction. The engine has no
 *	nesting: its transaction (dbm_begin ... dbm_commit or dbm_abort) is
 *	the outermost level, and each savepoint inside it is an undo log
 *	kept here, of the keys the savepoint changed, with whether each
 *	existed and its value before the savepoint first changed it. A
 *	savepoint that fails writes those back, newest first, inside the
 *	still open engine transaction; one that ends well hands to the level
 *	around it the entries of keys that level has not changed yet (the
 *	others' older entries stand). The outermost level keeps no log:
 *	dbm_abort undoes all of it.
 */
#ifndef MORVOSDBM_UNDO_LOG_H
#define MORVOSDBM_UNDO_LOG_H

#include <string>
#include <unordered_set>
#include <vector>

#include "sdbm.h"

/* What a key was before a savepoint first changed it. */
struct UndoEntry {
    std::string key;   /* the key's bytes, terminator included */
    bool existed;      /* whether it had a value */
    std::string value; /* that value's bytes, when it had one */
};

/* The undo log of one savepoint. */
struct SavepointLog {
    std::vector<UndoEntry> entries;       /* in the order they were made */
    std::unordered_set<std::string> keys; /* the keys of entries */
};

/* The savepoints open in one engine transaction, innermost last. */
using Savepoints = std::vector<SavepointLog>;

/*
 * UndoNoteWrite --
 *	Called before every store or delete of KEY: inside a savepoint it
 *	records, the first time the savepoint changes the key, whether the
 *	key exists and its value. Outside a savepoint it does nothing.
 * Results:
 *	0, or -1 with errno set when the key's old value cannot be read (the
 *	write must not go ahead: it could not be undone).
 */
int UndoNoteWrite(DBM *db, Savepoints *sp, datum key);

/*
 * UndoRelease --
 *	Ends the innermost savepoint: KEEP hands its entries to the level
 *	around it, otherwise they are written back.
 * Results:
 *	0, or the errno of the first write back that failed (the others are
 *	still tried, to leave as little of the savepoint as can be helped).
 */
int UndoRelease(DBM *db, Savepoints *sp, bool keep);

#endif /* MORVOSDBM_UNDO_LOG_H */
