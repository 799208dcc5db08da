/*
 * sdbm_backend.cpp --
 *
 *	The backend of Storage=Sdbm (store/backend.h): a handle holds at
 *	most one open database of the engine and, during a transaction, the
 *	undo logs of its savepoints (undo_log.h).
 *
 *	Keys and values go to the engine as the string representation of the
 *	script value (Tcl's internal UTF-8) with its terminating zero byte, so
 *	every stored item ends in a zero byte; reading back drops that last
 *	byte. Keys come back with their bytes as stored; values in the form of
 *	the Tcl that reads them, which for characters beyond U+FFFF differs
 *	between 8.6 and Tcl 9 (stored_text.h). A datum returned by the engine
 *	is copied into a Tcl object at once, before the next engine call can
 *	overwrite the page buffer.
 *
 *	A lookup or scan step that returns no item is told apart from a failed
 *	read by errno, cleared before the call and set by the engine only on
 *	failure; a failed read is an error of the method, never an answer.
 *
 *	The engine's failures: MORVO STORAGE CORRUPT for a malformed page
 *	(EBADMSG), TOOLARGE for a pair over PAIR_MAX, SPLITLIMIT for a page
 *	that no split makes room on, BADNAME for a name no native file has;
 *	POSIX ENAME MESSAGE, as Tcl's own commands give it, for every other
 *	errno: that of the system call that failed (EIO, ENOSPC, ...) or one
 *	the engine gives as such a call would (EDEADLK, ESTALE).
 */

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#define USE_MORVO_STUBS
#include "morvo.h"
#include "class_layer.h"
#include "sdbm_backend.h"
#include "stored_text.h"
#include "tcl_compat.h"
#include "undo_log.h"

struct StoreHandle {
    DBM *db = nullptr;     /* the open database, or null */
    Savepoints savepoints; /* of the running transaction, innermost last */
};

namespace {

/* What the failure of an engine call with errno err means, in words. */
const char *
Reason(int err)
{
    return err == EBADMSG ? "a page is malformed" : Tcl_ErrnoMsg(err);
}

/* The error code of an engine call that failed with errno err. */
Tcl_Obj *
EngineCode(int err)
{
    if (err == EBADMSG) {
        return StoreCode({"MORVO", "STORAGE", "CORRUPT"});
    }
    return StorePosixCode(err);
}

/* A read of the database that failed with err: "Called METHOD on
 * 'NAME', but its database cannot be read: WHY." */
int
ReadFailed(StoreFailure *f, int err)
{
    StoreFail(f, STORE_CALL,
              std::string("its database cannot be read: ") + Reason(err) + ".",
              EngineCode(err));
    return -1;
}

/* An operation that failed with err, its reason in the form FORM. */
int
Failed(StoreFailure *f, StoreForm form, int err)
{
    StoreFail(f, form, Reason(err), EngineCode(err));
    return -1;
}

/*
 * The string of o with its terminating zero byte, as an engine item. A
 * string too long for a datum's count (only Tcl 9 holds such strings) is
 * given the largest count, which no pair can have: the engine then stores
 * nothing and finds nothing, where a count cut to 32 bits would name a
 * shorter key.
 */
datum
ToDatum(Tcl_Obj *o)
{
    Tcl_Size length;
    char *bytes = Tcl_GetStringFromObj(o, &length);
    int32_t size = length < INT32_MAX ? static_cast<int32_t>(length) + 1
                                      : INT32_MAX;
    return datum{bytes, size};
}

/* The length of an item less its last byte (the terminator). */
Tcl_Size
Unterminated(datum d)
{
    return d.dsize > 0 ? d.dsize - 1 : 0;
}

StoreHandle *
Create()
{
    return new StoreHandle;
}

void
Destroy(StoreHandle *h)
{
    delete h;
}

/*
 * Open -- the files NAME.dir and NAME.pag, created if needed (0644). The
 * name means the file that Tcl's own file commands mean by it: the engine
 * gets its native form (in the system encoding, relative to Tcl's
 * current folder), so that [file exists NAME.dir] finds what open made.
 */
int
Open(Tcl_Interp *, StoreHandle *h, Tcl_Obj *name, StoreFailure *f)
{
    const char *filename = Tcl_GetString(name);
    /* NULL where Tcl can name no such file: a zero byte in the name, or a
     * file system of Tcl's own (not the native one). An empty name would
     * be the current folder; it stays empty, and the engine refuses it. */
    auto *native = filename[0] == '\0'
        ? ""
        : static_cast<const char *>(Tcl_FSGetNativePath(name));
    if (native == NULL) {
        StoreFail(f, STORE_BELOW,
                  "no file of the native file system has that name",
                  StoreCode({"MORVO", "STORAGE", "BADNAME"}));
        return -1;
    }
    h->db = dbm_open(native, O_RDWR | O_CREAT, 0644);
    if (h->db == NULL) {
        int err = errno;
        StoreFail(f, STORE_BELOW, Tcl_ErrnoMsg(err), EngineCode(err));
        return -1;
    }
    return 0;
}

void
Close(StoreHandle *h)
{
    dbm_close(h->db);
    h->db = nullptr;
}

int
Fetch(StoreHandle *h, Tcl_Obj *key, Tcl_Obj **value, StoreFailure *f)
{
    errno = 0;
    datum d = dbm_fetch(h->db, ToDatum(key));
    if (d.dptr == NULL) {
        return errno != 0 ? ReadFailed(f, errno) : 0;
    }
    if (value != nullptr) {
        *value = StoredValueObj(d.dptr, Unterminated(d));
    }
    return 1;
}

int
Store(StoreHandle *h, Tcl_Obj *keyObj, Tcl_Obj *valueObj, StoreFailure *f)
{
    datum key = ToDatum(keyObj);
    datum value = ToDatum(valueObj);
    /* Checked here, not read from the engine's EINVAL, which a failed
     * system call can give as well. */
    if (int64_t{key.dsize} + value.dsize > PAIR_MAX) {
        StoreFail(f, STORE_BELOW,
                  "too large: key and value together at most 1006 bytes "
                  "of UTF-8",
                  StoreCode({"MORVO", "STORAGE", "TOOLARGE"}));
        return -1;
    }
    /* Inside a savepoint the old value is kept first, to be written back
     * should the savepoint fail. */
    if (UndoNoteWrite(h->db, &h->savepoints, key) != 0) {
        return ReadFailed(f, errno);
    }
    errno = 0;
    if (dbm_store(h->db, key, value, DBM_REPLACE) != 0) {
        int err = errno;
        /* EFBIG is the engine's split limit only when it says so; else
         * a write passed the largest file the system allows. */
        if (err == EFBIG && dbm_split_limited(h->db)) {
            StoreFail(f, STORE_BELOW, "its page cannot be split further",
                      StoreCode({"MORVO", "STORAGE", "SPLITLIMIT"}));
            return -1;
        }
        return Failed(f, STORE_BELOW, err);
    }
    return 0;
}

int
Remove(StoreHandle *h, Tcl_Obj *keyObj, StoreFailure *f)
{
    datum key = ToDatum(keyObj);
    if (UndoNoteWrite(h->db, &h->savepoints, key) != 0) {
        return ReadFailed(f, errno);
    }
    errno = 0;
    if (dbm_delete(h->db, key) == 0) {
        return 1;
    }
    int err = errno;
    if (err == 0) {
        return 0;
    }
    if (err == EBADMSG) {
        return ReadFailed(f, err);
    }
    /* The key may well be there: the removal itself failed. */
    return Failed(f, STORE_INLINE, err);
}

/*
 * The engine has one scan position per handle, which both scans share
 * (names restarts that of firstkey/nextkey). firstkey/nextkey give a key
 * up to its first zero byte, names the whole key. After a page that
 * cannot be read, the next step goes on after that page.
 */
int
ScanResult(StoreScan scan, datum key, Tcl_Obj **keyObj, StoreFailure *f)
{
    if (key.dptr == NULL) {
        return errno != 0 ? ReadFailed(f, errno) : 0;
    }
    Tcl_Size length = Unterminated(key);
    if (scan == STORE_SCAN_KEYS) {
        const void *zero = memchr(key.dptr, '\0', key.dsize);
        length = zero != NULL ? static_cast<const char *>(zero) - key.dptr
                              : key.dsize;
    }
    *keyObj = Tcl_NewStringObj(key.dptr, length);
    return 1;
}

int
ScanFirst(StoreHandle *h, StoreScan scan, Tcl_Obj **key, StoreFailure *f)
{
    errno = 0;
    return ScanResult(scan, dbm_firstkey(h->db), key, f);
}

int
ScanNext(StoreHandle *h, StoreScan scan, Tcl_Obj **key, StoreFailure *f)
{
    errno = 0;
    return ScanResult(scan, dbm_nextkey(h->db), key, f);
}

int
BeginTxn(StoreHandle *h, StoreFailure *f)
{
    return dbm_begin(h->db) == 0 ? 0 : Failed(f, STORE_INLINE, errno);
}

int
CommitTxn(StoreHandle *h, StoreFailure *f)
{
    h->savepoints.clear();
    return dbm_commit(h->db) == 0 ? 0 : Failed(f, STORE_INLINE, errno);
}

void
RollbackTxn(StoreHandle *h)
{
    h->savepoints.clear();
    dbm_abort(h->db);
}

int
Savepoint(StoreHandle *h, StoreFailure *)
{
    h->savepoints.emplace_back();
    return 0;
}

int
Release(StoreHandle *h, bool keep, StoreFailure *f)
{
    int err = UndoRelease(h->db, &h->savepoints, keep);
    return err == 0 ? 0 : Failed(f, STORE_INLINE, err);
}

/* sync -- the files, the journal if there is one, and their folder. */
int
Sync(StoreHandle *h, StoreFailure *f)
{
    if (dbm_sync(h->db) != 0) {
        int err = errno;
        StoreFail(f, STORE_CALL,
                  std::string("its database cannot be synced: ") +
                      Reason(err) + ".",
                  EngineCode(err));
        return -1;
    }
    return 0;
}

/* The modes are the engine's DBM_SYNC_OFF, _COMMIT and _ALWAYS; it
 * refuses only an unknown one, which the layer has read already. */
int
SetSyncMode(StoreHandle *h, int mode, StoreFailure *)
{
    dbm_set_sync(h->db, mode);
    return 0;
}

} // namespace

const StoreBackend storeClassBackend = {
    "Storage=Sdbm", "open filename",
    Create,      Destroy,   Open,       Close,
    Fetch,       Store,     Remove,     ScanFirst,  ScanNext,
    BeginTxn,    CommitTxn, RollbackTxn, Savepoint, Release,
    Sync,        SetSyncMode,
};

DBM *
SdbmDatabaseOf(Morvo_Object *obj)
{
    StoreRecord *rec = StoreRecordFound(obj);
    return rec != nullptr && rec->open ? rec->handle->db : nullptr;
}
