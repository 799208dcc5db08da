/*
 * storage.cpp --
 *
 *	The methods of the class Storage=Sdbm: open, close, set, exists,
 *	names, unset, firstkey, nextkey, transaction, sync, syncmode and
 *	destroy; and the
 *	tie's helper commands Begin, Commit and Rollback. Each object holds
 *	at most one open database, as a StorageRecord attached to it as its
 *	Morvo client data.
 *
 *	transaction runs a script as one change of the database: the engine's
 *	transaction for the outermost call, a savepoint (transaction.h) for a
 *	call inside the script of another on the same object. Begin starts
 *	the same without a script, for Commit or Rollback to end. While one
 *	runs the object refuses close and destroy, so that its record lives
 *	until the transaction ends.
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
 *	Every error has an error code: MORVO STORAGE ... for what the store
 *	itself finds (no open database, no such key, a pair too large, a
 *	malformed page, a page that cannot be split further), TCL WRONGARGS
 *	for a wrong argument count, and POSIX ENAME MESSAGE, as Tcl's own
 *	commands give it, for every other errno of the engine: that of the
 *	system call that failed (EIO, ENOSPC, ...) or one the engine gives as
 *	such a call would (EDEADLK, ESTALE).
 */

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#define USE_MORVO_STUBS
#include "morvo.h"
#include "method_prologue.h"
#include "storage.h"
#include "stored_text.h"
#include "tcl_compat.h"
#include "transaction.h"

namespace {

/* What a method accepts, and whether it needs an open database. */
struct MethodRule {
    MorvoMethodRule accepts;
    bool needsOpen;
};

const MethodRule openRule = {{"open", 2, 2, "open filename"}, false};
const MethodRule closeRule = {{"close", 1, 1, "close"}, true};
const MethodRule setRule = {{"set", 2, 3, "set key ?value?"}, true};
const MethodRule existsRule = {{"exists", 2, 2, "exists variable"}, true};
const MethodRule namesRule = {{"names", 1, 1, "names"}, true};
const MethodRule unsetRule = {{"unset", 2, 2, "unset key"}, true};
const MethodRule firstkeyRule = {{"firstkey", 1, 1, "firstkey"}, true};
const MethodRule nextkeyRule = {{"nextkey", 1, 1, "nextkey"}, true};
const MethodRule transactionRule = {{"transaction", 2, 2, "transaction script"}, true};
const MethodRule destroyRule = {{"destroy", 1, 1, "destroy"}, false};
const MethodRule syncRule = {{"sync", 1, 1, "sync"}, true};
const MethodRule syncModeRule = {{"syncmode", 1, 2, "syncmode ?mode?"}, true};

/* The helper commands, by the operation their messages name; they take
 * the object as their one argument. */
const MorvoMethodRule beginRule = {"begin", 2, 3, "object ?-command?"};
const MorvoMethodRule commitRule = {"commit", 2, 2, "object"};
const MorvoMethodRule rollbackRule = {"rollback", 2, 2, "object"};

/*
 * The records of the databases open in the process. A helper command
 * finds an object by its name, and takes the object's client data for a
 * StorageRecord only when it is one of these: an object of another class
 * holds data of its own. A record leaves the set when it is freed.
 */
Tcl_HashTable openRecords;
bool openRecordsReady = false;
TCL_DECLARE_MUTEX(openRecordsLock)

/* Morvo's procedure of object commands (LearnObjectCommand), or null;
 * the same for every interpreter of the process, kept under the lock of
 * the set as each load writes it. */
Tcl_ObjCmdProc *morvoObjectProc = NULL;

Tcl_ObjCmdProc *
MorvoObjectProc()
{
    Tcl_MutexLock(&openRecordsLock);
    Tcl_ObjCmdProc *proc = morvoObjectProc;
    Tcl_MutexUnlock(&openRecordsLock);
    return proc;
}

void
NoteRecordOpen(StorageRecord *rec, bool open)
{
    Tcl_MutexLock(&openRecordsLock);
    if (!openRecordsReady) {
        Tcl_InitHashTable(&openRecords, TCL_ONE_WORD_KEYS);
        openRecordsReady = true;
    }
    if (open) {
        int isNew;
        Tcl_CreateHashEntry(&openRecords, reinterpret_cast<char *>(rec),
                            &isNew);
    } else {
        Tcl_HashEntry *e = Tcl_FindHashEntry(&openRecords,
                                             reinterpret_cast<char *>(rec));
        if (e != NULL) {
            Tcl_DeleteHashEntry(e);
        }
    }
    Tcl_MutexUnlock(&openRecordsLock);
}

bool
IsOpenRecord(ClientData data)
{
    Tcl_MutexLock(&openRecordsLock);
    bool found = openRecordsReady
        && Tcl_FindHashEntry(&openRecords, static_cast<char *>(data)) != NULL;
    Tcl_MutexUnlock(&openRecordsLock);
    return found;
}

/*
 * Begin --
 *	The checks every method starts with, in this order: an object, the
 *	argument count (method_prologue.h), and (except for open) an open
 *	database.
 * Results:
 *	TCL_OK with *objPtr and (except for open) *recPtr set, or the code of
 *	the error operation that reported the failure.
 */
int
Begin(const MethodRule &rule, ClientData cd, Tcl_Interp *interp, int objc,
      Tcl_Obj *const objv[], Morvo_Object **objPtr, StorageRecord **recPtr)
{
    int code = MorvoMethodBegin(rule.accepts, cd, interp, objc, objv, objPtr);
    if (code != TCL_OK || !rule.needsOpen) {
        return code;
    }
    auto *rec = static_cast<StorageRecord *>(Morvo_GetClientData(*objPtr));
    if (rec == NULL) {
        return MorvoMethodNotOpen(rule.accepts, interp, *objPtr);
    }
    *recPtr = rec;
    return TCL_OK;
}

/* What the failure of an engine call with errno err means, in words. */
const char *
Reason(int err)
{
    switch (err) {
    case EBADMSG:
        return "a page is malformed";
    default:
        return Tcl_ErrnoMsg(err);
    }
}

/*
 * SetEngineErrorCode --
 *	Sets the error code of an engine call that failed with errno err:
 *	MORVO STORAGE CORRUPT for a malformed page, otherwise POSIX ENAME
 *	MESSAGE (EFBIG among them: a store that no split makes room for is
 *	told apart by dbm_split_limited and reported by StorageSetCmd).
 */
void
SetEngineErrorCode(Tcl_Interp *interp, int err)
{
    switch (err) {
    case EBADMSG:
        Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "CORRUPT", (char *)NULL);
        break;
    default:
        errno = err;
        Tcl_SetErrorCode(interp, "POSIX", Tcl_ErrnoId(), Tcl_ErrnoMsg(err),
                         (char *)NULL);
        break;
    }
}

/*
 * ReadFailed --
 *	Reports a read of the database that failed with err, as "Called
 *	METHOD on 'NAME', but its database cannot be read: WHY." and the
 *	error code of SetEngineErrorCode.
 * Results:
 *	TCL_ERROR.
 */
int
ReadFailed(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
           int err)
{
    int code = Morvo_ErrorMessage(interp, "Called ", rule.accepts.name,
                                  " on '", Tcl_GetString(obj->cmdName),
                                  "', but its database cannot be read: ",
                                  Reason(err), ".", (char *)NULL);
    SetEngineErrorCode(interp, err);
    return code;
}

/* Adds why a method failed to the error info, below its message. */
void
AddReason(Tcl_Interp *interp, const char *why)
{
    Tcl_AddErrorInfo(interp, "\n    (");
    Tcl_AddErrorInfo(interp, why);
    Tcl_AddErrorInfo(interp, ")");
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

/* A stored key less its last byte (the terminator) as a new object, its
 * bytes as they are, so that the key read back finds its pair again. */
Tcl_Obj *
FromDatum(datum d)
{
    return Tcl_NewStringObj(d.dptr, d.dsize > 0 ? d.dsize - 1 : 0);
}

/* A stored value less its last byte, in the form of the Tcl that reads it
 * (stored_text.h). */
Tcl_Obj *
ValueFromDatum(datum d)
{
    return StoredValueObj(d.dptr, d.dsize > 0 ? d.dsize - 1 : 0);
}

/* Appends a stored key, up to its first zero byte, to the result. */
void
AppendKey(Tcl_Interp *interp, datum key)
{
    const void *zero = memchr(key.dptr, '\0', key.dsize);
    Tcl_Size length = zero != NULL
        ? static_cast<const char *>(zero) - key.dptr
        : key.dsize;
    Tcl_DString ds;
    Tcl_DStringInit(&ds);
    Tcl_DStringAppend(&ds, key.dptr, length);
    Tcl_AppendResult(interp, Tcl_DStringValue(&ds), (char *)NULL);
    Tcl_DStringFree(&ds);
}

/*
 * CloseRecord --
 *	Closes the database of a record and frees it. Called by close, and by
 *	Morvo when an object with an open database is deleted: a transaction
 *	still open then (its object or interpreter went while it ran) is
 *	rolled back first.
 */
void
CloseRecord(ClientData data)
{
    auto *rec = static_cast<StorageRecord *>(data);
    NoteRecordOpen(rec, false);
    TransactionDiscard(rec);
    dbm_close(rec->db);
    Tcl_Free(reinterpret_cast<char *>(rec));
}

/*
 * RefusedInTransaction --
 *	Leaves "Called METHOD on 'NAME' during a transaction." with the error
 *	code MORVO STORAGE INTRANSACTION and returns 1 when REC (may be NULL)
 *	runs a transaction; otherwise returns 0.
 */
int
RefusedInTransaction(Tcl_Interp *interp, const char *method,
                     Morvo_Object *obj, StorageRecord *rec)
{
    if (rec == NULL || TransactionDepth(rec) == 0) {
        return 0;
    }
    Morvo_ErrorMessage(interp, "Called ", method, " on '",
                       Tcl_GetString(obj->cmdName),
                       "' during a transaction.", (char *)NULL);
    Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "INTRANSACTION",
                     (char *)NULL);
    return 1;
}

/* A transaction that could not start, with errno err. */
int
StartFailed(Tcl_Interp *interp, const char *name, int err)
{
    Morvo_ErrorMessage(interp, "transaction on '", name, "' failed: ",
                       Reason(err), (char *)NULL);
    SetEngineErrorCode(interp, err);
    return TCL_ERROR;
}

/* The end of a transaction (WHAT: commit or rollback) that failed with
 * errno err: a failed commit rolled back, a failed rollback of a
 * savepoint dooms the transaction around it. */
int
EndFailed(Tcl_Interp *interp, const char *what, const char *name, int err)
{
    Tcl_ResetResult(interp);
    Morvo_ErrorMessage(interp, what, " of transaction on '", name,
                       "' failed: ", Reason(err), (char *)NULL);
    SetEngineErrorCode(interp, err);
    return TCL_ERROR;
}

} // namespace

void
SetIntResult(Tcl_Interp *interp, int value)
{
    Tcl_Obj *result = Tcl_GetObjResult(interp);
    if (Tcl_IsShared(result)) {
        Tcl_SetObjResult(interp, Tcl_NewIntObj(value));
    } else {
        Tcl_SetIntObj(result, value);
    }
}

/*
 * open filename -- opens (creating if needed) the database filename: the
 * files filename.dir and filename.pag. The name means the file that Tcl's
 * own file commands mean by it: the engine gets its native form (in the
 * system encoding, relative to Tcl's current folder), so that [file
 * exists filename.dir] finds what open created.
 */
int
StorageOpenCmd(ClientData cd, Tcl_Interp *interp, int objc,
               Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    int code = Begin(openRule, cd, interp, objc, objv, &obj, NULL);
    if (code != TCL_OK) {
        return code;
    }
    const char *name = Tcl_GetString(obj->cmdName);
    if (Morvo_GetClientData(obj) != NULL) {
        Morvo_ErrorMessage(interp, "Called open on '", name,
                           "', but open database was not closed before.",
                           (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "ISOPEN", (char *)NULL);
        return TCL_ERROR;
    }
    auto *rec = reinterpret_cast<StorageRecord *>(
        Tcl_Alloc(sizeof(StorageRecord)));
    const char *filename = Tcl_GetString(objv[1]);
    /* NULL where Tcl can name no such file: a zero byte in the name, or a
     * file system of Tcl's own (not the native one). An empty name would
     * be the current folder; it stays empty, and the engine refuses it. */
    auto *native = filename[0] == '\0'
        ? ""
        : static_cast<const char *>(Tcl_FSGetNativePath(objv[1]));
    rec->db = native != NULL ? dbm_open(native, O_RDWR | O_CREAT, 0644) : NULL;
    rec->txn = NULL;
    rec->syncMode = DBM_SYNC_OFF;
    if (rec->db == NULL) {
        int err = errno;
        Tcl_Free(reinterpret_cast<char *>(rec));
        Morvo_ErrorMessage(interp, "Open on '", name, "' failed with '",
                           filename, "'.", (char *)NULL);
        if (native == NULL) {
            AddReason(interp, "no file of the native file system has that name");
            Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "BADNAME",
                             (char *)NULL);
        } else {
            AddReason(interp, Tcl_ErrnoMsg(err));
            SetEngineErrorCode(interp, err);
        }
        return TCL_ERROR;
    }
    Morvo_SetClientData(obj, rec);
    NoteRecordOpen(rec, true);
    /* Deleting the object (or its class or interpreter) closes it too;
     * a Morvo before 1.2 has no such cleanup, and the files stay open
     * until close or the end of the process. */
    if (morvoHasObjectCleanup) {
        Morvo_SetObjectCleanup(obj, CloseRecord);
    }
    return TCL_OK;
}

/* close -- closes the database and frees the record. */
int
StorageCloseCmd(ClientData cd, Tcl_Interp *interp, int objc,
                Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    StorageRecord *rec = NULL;
    int code = Begin(closeRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    if (RefusedInTransaction(interp, "close", obj, rec)) {
        return TCL_ERROR;
    }
    Morvo_SetClientData(obj, NULL);
    CloseRecord(rec);
    return TCL_OK;
}

/*
 * set key ?value? -- with a key only, returns its value; with a value,
 * stores or replaces the pair and returns the value.
 */
int
StorageSetCmd(ClientData cd, Tcl_Interp *interp, int objc,
              Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    StorageRecord *rec = NULL;
    int code = Begin(setRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    datum key = ToDatum(objv[1]);
    if (objc == 2) {
        errno = 0;
        datum value = dbm_fetch(rec->db, key);
        if (value.dptr == NULL) {
            if (errno != 0) {
                return ReadFailed(setRule, interp, obj, errno);
            }
            Morvo_ErrorMessage(interp, "no such variable '",
                               Tcl_GetString(objv[1]), "'", (char *)NULL);
            Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "NOKEY",
                             (char *)NULL);
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, ValueFromDatum(value));
        return TCL_OK;
    }
    datum value = ToDatum(objv[2]);
    /* Checked here, not read from the engine's EINVAL, which a failed
     * system call can give as well. */
    if (int64_t{key.dsize} + value.dsize > PAIR_MAX) {
        Morvo_ErrorMessage(interp, "set of variable '",
                           Tcl_GetString(obj->cmdName), "' failed.",
                           (char *)NULL);
        AddReason(interp, "too large: key and value together at most "
                          "1006 bytes of UTF-8");
        Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "TOOLARGE",
                         (char *)NULL);
        return TCL_ERROR;
    }
    /* A cancelled transaction takes no more writes: outside it they
     * would land at once. */
    int err = TransactionCancelled(rec);
    /* Inside a savepoint the old value is kept first, to be written
     * back should the savepoint fail. */
    if (err == 0 && TransactionNoteWrite(rec, key) != 0) {
        return ReadFailed(setRule, interp, obj, errno);
    }
    errno = 0;
    if (err != 0 || dbm_store(rec->db, key, value, DBM_REPLACE) != 0) {
        err = err != 0 ? err : errno;
        Morvo_ErrorMessage(interp, "set of variable '",
                           Tcl_GetString(obj->cmdName), "' failed.",
                           (char *)NULL);
        /* EFBIG is the engine's split limit only when it says so; else
         * a write passed the largest file the system allows. */
        if (err == EFBIG && dbm_split_limited(rec->db)) {
            AddReason(interp, "its page cannot be split further");
            Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "SPLITLIMIT",
                             (char *)NULL);
        } else {
            AddReason(interp, Reason(err));
            SetEngineErrorCode(interp, err);
        }
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, objv[2]);
    return TCL_OK;
}

/* exists variable -- 1 if the key has a value, else 0; an error when the
 * key's page cannot be read. */
int
StorageExistsCmd(ClientData cd, Tcl_Interp *interp, int objc,
                 Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    StorageRecord *rec = NULL;
    int code = Begin(existsRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    datum key = ToDatum(objv[1]);
    errno = 0;
    datum value = dbm_fetch(rec->db, key);
    if (value.dptr == NULL && errno != 0) {
        return ReadFailed(existsRule, interp, obj, errno);
    }
    SetIntResult(interp, value.dptr != NULL ? 1 : 0);
    return TCL_OK;
}

/* names -- all keys, in scan order; the result stays empty if none. A page
 * that cannot be read fails the whole list. */
int
StorageNamesCmd(ClientData cd, Tcl_Interp *interp, int objc,
                Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    StorageRecord *rec = NULL;
    int code = Begin(namesRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    errno = 0;
    datum key = dbm_firstkey(rec->db);
    if (key.dptr == NULL) {
        return errno != 0 ? ReadFailed(namesRule, interp, obj, errno) : TCL_OK;
    }
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    Tcl_IncrRefCount(list);
    while (key.dptr != NULL) {
        Tcl_ListObjAppendElement(interp, list, FromDatum(key));
        errno = 0;
        key = dbm_nextkey(rec->db);
    }
    if (errno != 0) {
        Tcl_DecrRefCount(list);
        return ReadFailed(namesRule, interp, obj, errno);
    }
    Tcl_SetObjResult(interp, list);
    Tcl_DecrRefCount(list);
    return TCL_OK;
}

/* unset key -- removes the pair. */
int
StorageUnsetCmd(ClientData cd, Tcl_Interp *interp, int objc,
                Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    StorageRecord *rec = NULL;
    int code = Begin(unsetRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    int err = TransactionCancelled(rec);
    if (err == 0 && TransactionNoteWrite(rec, ToDatum(objv[1])) != 0) {
        return ReadFailed(unsetRule, interp, obj, errno);
    }
    errno = 0;
    if (err == 0 && dbm_delete(rec->db, ToDatum(objv[1])) == 0) {
        return TCL_OK;
    }
    err = err != 0 ? err : errno;
    if (err == EBADMSG) {
        return ReadFailed(unsetRule, interp, obj, err);
    }
    if (err != 0) {
        /* The key may well be there: the removal itself failed. */
        int code = Morvo_ErrorMessage(interp, "unset of '",
                                      Tcl_GetString(objv[1]), "' failed: ",
                                      Tcl_ErrnoMsg(err), (char *)NULL);
        SetEngineErrorCode(interp, err);
        return code;
    }
    Morvo_ErrorMessage(interp, "Tried to unset '", Tcl_GetString(objv[1]),
                       "' but key does not exist.", (char *)NULL);
    Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "NOKEY", (char *)NULL);
    return TCL_ERROR;
}

/* firstkey -- starts a key scan; the first key, or empty at the end. */
int
StorageFirstKeyCmd(ClientData cd, Tcl_Interp *interp, int objc,
                   Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    StorageRecord *rec = NULL;
    int code = Begin(firstkeyRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    errno = 0;
    datum key = dbm_firstkey(rec->db);
    if (key.dptr != NULL) {
        AppendKey(interp, key);
    } else if (errno != 0) {
        return ReadFailed(firstkeyRule, interp, obj, errno);
    }
    return TCL_OK;
}

/* nextkey -- the next key of the scan, or empty at the end. After a page
 * that cannot be read (an error), the next call goes on after that page. */
int
StorageNextKeyCmd(ClientData cd, Tcl_Interp *interp, int objc,
                  Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    StorageRecord *rec = NULL;
    int code = Begin(nextkeyRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    errno = 0;
    datum key = dbm_nextkey(rec->db);
    if (key.dptr != NULL) {
        AppendKey(interp, key);
    } else if (errno != 0) {
        return ReadFailed(nextkeyRule, interp, obj, errno);
    }
    return TCL_OK;
}

/*
 * transaction script -- runs script in the caller's frame as one change
 * of the database. A normal end, return, break and continue commit, and
 * the method then returns the script's code and result as they were; an
 * error rolls back and is raised again with its message, error info and
 * error code. Inside the script of a transaction on the same object it
 * is a savepoint: an error rolls back its own changes alone, and a good
 * end leaves them to the transaction around it. A transaction whose
 * object or interpreter is deleted while it runs is rolled back.
 */
int
StorageTransactionCmd(ClientData cd, Tcl_Interp *interp, int objc,
                      Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    StorageRecord *rec = NULL;
    int code = Begin(transactionRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    const char *name = Tcl_GetString(obj->cmdName);
    if (TransactionEnter(rec, interp, false, false) != 0) {
        return StartFailed(interp, name, errno);
    }
    int depth = TransactionDepth(rec);
    int outermost = depth == 1;
    code = Tcl_EvalObjEx(interp, objv[1], 0);
    /* Levels the script began and did not end are part of its own: they
     * go back before its level ends (a failure to is the doom of the
     * transaction, and shows at its commit). */
    TransactionUnwind(rec, depth);
    /* The object's command is gone (rename to {}, its class deleted):
     * Morvo frees the record once this method returns. */
    int deleted = obj->token == NULL || Tcl_InterpDeleted(interp);
    if (code == TCL_ERROR || deleted) {
        /* The rollback must leave the script's result and options. */
        Tcl_InterpState state = Tcl_SaveInterpState(interp, code);
        TransactionLeave(rec, false);
        code = Tcl_RestoreInterpState(interp, state);
        if (deleted && outermost && !morvoHasObjectCleanup) {
            /* Without Morvo's cleanup nobody else closes it. */
            Morvo_SetClientData(obj, NULL);
            CloseRecord(rec);
        }
        if (deleted && code != TCL_ERROR && !Tcl_InterpDeleted(interp)) {
            /* Not the script's result, nor its return options. */
            Tcl_ResetResult(interp);
            Morvo_ErrorMessage(interp, "transaction on '", name,
                               "' rolled back: its object was deleted.",
                               (char *)NULL);
            Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "DELETED",
                             (char *)NULL);
            code = TCL_ERROR;
        }
        return code;
    }
    if (TransactionLeave(rec, true) != 0) {
        return EndFailed(interp, "commit", name, errno);
    }
    return code;
}

/*
 * sync -- makes every change acknowledged so far reach the disk
 * (dbm_sync): the files, the journal if there is one, and their folder.
 * The changes of a running transaction wait for its commit. A sync that
 * fails is "Called sync on 'NAME', but its database cannot be synced:
 * WHY." with POSIX ENAME MESSAGE (EIO: the disk refused the bytes).
 */
int
StorageSyncCmd(ClientData cd, Tcl_Interp *interp, int objc,
               Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    StorageRecord *rec = NULL;
    int code = Begin(syncRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    if (dbm_sync(rec->db) != 0) {
        int err = errno;
        code = Morvo_ErrorMessage(interp, "Called sync on '",
                                  Tcl_GetString(obj->cmdName),
                                  "', but its database cannot be synced: ",
                                  Reason(err), ".", (char *)NULL);
        SetEngineErrorCode(interp, err);
        return code;
    }
    return TCL_OK;
}

/*
 * syncmode ?mode? -- the sync mode of the open database (dbm_set_sync):
 * off (the default at open), commit (each commit of a transaction is
 * durable when it returns) or always (each set and unset outside a
 * transaction too, as a commit of its own). With a mode, sets it first;
 * the result is the mode in force.
 */
int
StorageSyncModeCmd(ClientData cd, Tcl_Interp *interp, int objc,
                   Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    StorageRecord *rec = NULL;
    int code = Begin(syncModeRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    if (objc == 2) {
        int mode;
        if (MorvoGetSyncMode(interp, objv[1], &mode) != TCL_OK) {
            return TCL_ERROR;
        }
        /* Refused only for an unknown mode, which was read above. */
        dbm_set_sync(rec->db, mode);
        rec->syncMode = mode;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(morvoSyncModeNames[rec->syncMode],
                                              -1));
    return TCL_OK;
}

/*
 * destroy -- deletes the object, closing its database if one is open
 * (through Morvo's cleanup, or here where Morvo has none). Refused while
 * the object's transaction runs, whose record must outlive its script.
 */
int
StorageDestroyCmd(ClientData cd, Tcl_Interp *interp, int objc,
                  Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    int code = Begin(destroyRule, cd, interp, objc, objv, &obj, NULL);
    if (code != TCL_OK) {
        return code;
    }
    auto *rec = static_cast<StorageRecord *>(Morvo_GetClientData(obj));
    if (RefusedInTransaction(interp, "destroy", obj, rec)) {
        return TCL_ERROR;
    }
    if (rec != NULL && !morvoHasObjectCleanup) {
        Morvo_SetClientData(obj, NULL);
        CloseRecord(rec);
    }
    if (obj->token != NULL) {
        Tcl_DeleteCommandFromToken(interp, obj->token);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 * The tie's helper commands.
 *----------------------------------------------------------------------
 */

namespace {

/*
 * HelperBegin --
 *	The checks the helper commands start with: one argument ('wrong #
 *	args: should be "COMMAND object"', TCL WRONGARGS), naming an object
 *	of Storage=Sdbm or a subclass ('expected Storage=Sdbm but got
 *	"NAME"', MORVO TYPE Storage=Sdbm) with an open database (as a method
 *	says it, MORVO STORAGE NOTOPEN). An object with no data attached is
 *	taken for one whose database is not open.
 * Results:
 *	TCL_OK with *objPtr and *recPtr set, or TCL_ERROR with the error left.
 */
int
HelperBegin(const MorvoMethodRule &rule, Tcl_Interp *interp, int objc,
            Tcl_Obj *const objv[], Morvo_Object **objPtr,
            StorageRecord **recPtr)
{
    if (objc < rule.minObjc || objc > rule.maxObjc) {
        Tcl_WrongNumArgs(interp, 1, objv, rule.usage);
        Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", (char *)NULL);
        return TCL_ERROR;
    }
    /* Only a command of Morvo's objects has an object as client data. */
    Tcl_ObjCmdProc *objectProc = MorvoObjectProc();
    Tcl_CmdInfo info;
    bool isObject = objectProc != NULL
        && Tcl_GetCommandInfo(interp, Tcl_GetString(objv[1]), &info)
        && info.objProc == objectProc;
    ClientData data = NULL;
    if (isObject) {
        *objPtr = static_cast<Morvo_Object *>(info.objClientData);
        data = Morvo_GetClientData(*objPtr);
        if (data == NULL) {
            return MorvoMethodNotOpenNamed(rule, interp, objv[1]);
        }
    }
    if (!isObject || !IsOpenRecord(data)) {
        Morvo_WrongType(interp, objv[1], "Storage=Sdbm");
        /* Set here too: a Morvo before 1.2 sets no error code. */
        Tcl_SetErrorCode(interp, "MORVO", "TYPE", "Storage=Sdbm",
                         (char *)NULL);
        return TCL_ERROR;
    }
    *recPtr = static_cast<StorageRecord *>(data);
    return TCL_OK;
}

/*
 * EndBegun --
 *	Commit and Rollback: end the innermost transaction of the object
 *	started by Begin, keeping its changes (committed, when it is the
 *	outermost) or undoing them. Refused when the innermost was not
 *	started by Begin: no transaction runs, or the innermost is that of a
 *	transaction script.
 */
int
EndBegun(const MorvoMethodRule &rule, bool keep, Tcl_Interp *interp,
         int objc, Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    StorageRecord *rec = NULL;
    int code = HelperBegin(rule, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    /* The object as the caller names it now: a helper's call is no call
     * of the object's command, whose name Morvo keeps as created. */
    const char *name = Tcl_GetString(objv[1]);
    if (!TransactionInnermostBegun(rec)) {
        Morvo_ErrorMessage(interp, "Called ", rule.name, " on '", name,
                           "', but no transaction was begun.", (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "NOTBEGUN",
                         (char *)NULL);
        return TCL_ERROR;
    }
    if (TransactionLeave(rec, keep) != 0) {
        return EndFailed(interp, rule.name, name, errno);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

} // namespace

int
LearnObjectCommand(Tcl_Interp *interp)
{
    /* A name no command has, in the extension's namespace. */
    Tcl_Obj *name = Tcl_NewStringObj("::morvo::store::sdbm::ObjectProbe", -1);
    Tcl_IncrRefCount(name);
    Tcl_CmdInfo info;
    while (Tcl_GetCommandInfo(interp, Tcl_GetString(name), &info)) {
        Tcl_AppendToObj(name, "+", 1);
    }
    Tcl_Obj *create[3] = {Tcl_NewStringObj("Storage=Sdbm", -1),
                          Tcl_NewStringObj("create", -1), name};
    Tcl_IncrRefCount(create[0]);
    Tcl_IncrRefCount(create[1]);
    int code = Tcl_EvalObjv(interp, 3, create, 0);
    if (code == TCL_OK && Tcl_GetCommandInfo(interp, Tcl_GetString(name),
                                             &info)) {
        Tcl_MutexLock(&openRecordsLock);
        morvoObjectProc = info.objProc;
        Tcl_MutexUnlock(&openRecordsLock);
        Tcl_DeleteCommand(interp, Tcl_GetString(name));
    }
    Tcl_DecrRefCount(create[0]);
    Tcl_DecrRefCount(create[1]);
    Tcl_DecrRefCount(name);
    return code;
}

/*
 * Begin object ?-command? -- starts a transaction on the object, as
 * transaction does before its script (a savepoint inside another
 * transaction of the object), and leaves it open: Commit or Rollback
 * ends it. With -command, the transaction is one command's (the tie's
 * array set), and is cancelled should that command end without ending
 * it (transaction.h).
 */
int
StorageBeginCmd(ClientData, Tcl_Interp *interp, int objc,
                Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    StorageRecord *rec = NULL;
    int code = HelperBegin(beginRule, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    if (objc == 3 && strcmp(Tcl_GetString(objv[2]), "-command") != 0) {
        Morvo_ErrorMessage(interp, "bad option \"", Tcl_GetString(objv[2]),
                           "\": must be -command", (char *)NULL);
        Tcl_SetErrorCode(interp, "TCL", "LOOKUP", "INDEX", "option",
                         Tcl_GetString(objv[2]), (char *)NULL);
        return TCL_ERROR;
    }
    if (TransactionEnter(rec, interp, true, objc == 3) != 0) {
        return StartFailed(interp, Tcl_GetString(objv[1]), errno);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int
StorageCommitCmd(ClientData, Tcl_Interp *interp, int objc,
                 Tcl_Obj *const objv[])
{
    return EndBegun(commitRule, true, interp, objc, objv);
}

int
StorageRollbackCmd(ClientData, Tcl_Interp *interp, int objc,
                   Tcl_Obj *const objv[])
{
    return EndBegun(rollbackRule, false, interp, objc, objv);
}
