/*
 * undo_log.cpp --
 *
 *	The undo logs of the savepoints inside an engine transaction
 *	(undo_log.h).
 */

#include <errno.h>

#include "undo_log.h"

namespace {

/* A std::string of a datum's bytes (the datum must not be null). */
std::string
BytesOf(datum d)
{
    return std::string(d.dptr, static_cast<size_t>(d.dsize));
}

datum
DatumOf(const std::string &s)
{
    return datum{const_cast<char *>(s.data()), static_cast<int32_t>(s.size())};
}

/* Gives every key of LOG its value from before the savepoint, newest
 * entry first; 0 or the errno of the first write that failed. */
int
WriteBack(DBM *db, const SavepointLog &log)
{
    int firstErr = 0;
    for (auto it = log.entries.rbegin(); it != log.entries.rend(); ++it) {
        errno = 0;
        int failed;
        if (it->existed) {
            failed = dbm_store(db, DatumOf(it->key), DatumOf(it->value),
                               DBM_REPLACE) != 0;
        } else {
            /* An absent key (errno untouched) is as it should be. */
            failed = dbm_delete(db, DatumOf(it->key)) != 0 && errno != 0;
        }
        if (failed && firstErr == 0) {
            firstErr = errno != 0 ? errno : EIO;
        }
    }
    return firstErr;
}

} // namespace

int
UndoNoteWrite(DBM *db, Savepoints *sp, datum key)
{
    /* A key over PAIR_MAX has no pair to keep, and the write fails. */
    if (sp->empty() || key.dptr == nullptr || key.dsize <= 0
        || key.dsize > PAIR_MAX) {
        return 0;
    }
    SavepointLog &log = sp->back();
    std::string keyBytes = BytesOf(key);
    if (log.keys.count(keyBytes) != 0) {
        return 0;
    }
    errno = 0;
    datum old = dbm_fetch(db, key);
    if (old.dptr == nullptr && errno != 0) {
        return -1;
    }
    UndoEntry entry;
    entry.key = keyBytes;
    entry.existed = old.dptr != nullptr;
    if (entry.existed) {
        entry.value = BytesOf(old);
    }
    log.entries.push_back(std::move(entry));
    log.keys.insert(std::move(keyBytes));
    return 0;
}

int
UndoRelease(DBM *db, Savepoints *sp, bool keep)
{
    SavepointLog log = std::move(sp->back());
    sp->pop_back();
    if (!keep) {
        return WriteBack(db, log);
    }
    if (!sp->empty()) {
        SavepointLog &outer = sp->back();
        for (UndoEntry &entry : log.entries) {
            if (outer.keys.insert(entry.key).second) {
                outer.entries.push_back(std::move(entry));
            }
        }
    }
    return 0;
}
