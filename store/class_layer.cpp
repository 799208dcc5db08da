/*
 * class_layer.cpp --
 *
 *	The methods of a store class over its backend (class_layer.h):
 *	open, close, set, exists, names, unset, firstkey, nextkey,
 *	transaction, sync, syncmode and destroy. Each object holds at most
 *	one open database, through a StoreRecord attached to it as its Morvo
 *	client data.
 *
 *	transaction runs a script as one change of the database: the
 *	backend's transaction for the outermost call, a savepoint (levels.h)
 *	for a call inside the script of another on the same object. While
 *	one runs the object refuses close and destroy, so that its record
 *	lives until the transaction ends.
 *
 *	Every error has an error code: MORVO STORAGE ... for what the store
 *	finds (no open database, no such key, an object deleted under its
 *	transaction, ...), TCL WRONGARGS for a wrong argument count, and the
 *	backend's own for what it met (POSIX ENAME MESSAGE for a failed
 *	system call, ...). Messages name the object by the word it was called
 *	by.
 */

#include <errno.h>
#include <string.h>

#define USE_MORVO_STUBS
#include "morvo.h"
#include "class_layer.h"
#include "levels.h"
#include "method_prologue.h"
#include "tcl_compat.h"

namespace {

/* What a method accepts, and whether it needs an open database. */
struct MethodRule {
    MorvoMethodRule accepts;
    bool needsOpen;
};

/* The usage of open ("open filename") is the backend's. */
const MethodRule openRule = {{"open", 2, 2, "open name"}, false};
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

/*
 * The records of this extension's objects, in the process. A helper
 * command finds an object by its name, and takes the object's client
 * data for a StoreRecord only when it is one of these: an object of
 * another class holds data of its own. A record leaves the set when it
 * is freed.
 */
Tcl_HashTable records;
bool recordsReady = false;
TCL_DECLARE_MUTEX(recordsLock)

void
NoteRecord(StoreRecord *rec, bool live)
{
    Tcl_MutexLock(&recordsLock);
    if (!recordsReady) {
        Tcl_InitHashTable(&records, TCL_ONE_WORD_KEYS);
        recordsReady = true;
    }
    if (live) {
        int isNew;
        Tcl_CreateHashEntry(&records, reinterpret_cast<char *>(rec), &isNew);
    } else {
        Tcl_HashEntry *e = Tcl_FindHashEntry(&records,
                                             reinterpret_cast<char *>(rec));
        if (e != NULL) {
            Tcl_DeleteHashEntry(e);
        }
    }
    Tcl_MutexUnlock(&recordsLock);
}

/* Closes the record's database: a transaction still open then (its
 * object or interpreter went while it ran) is rolled back first. */
void
CloseRecord(StoreRecord *rec)
{
    if (rec->open) {
        TransactionDiscard(rec);
        storeClassBackend.close(rec->handle);
        rec->open = false;
    }
}

/* Morvo's cleanup of an object with a record: closes and frees it. */
void
FreeRecord(ClientData data)
{
    auto *rec = static_cast<StoreRecord *>(data);
    NoteRecord(rec, false);
    CloseRecord(rec);
    storeClassBackend.destroy(rec->handle);
    delete rec;
}

/*
 * Begin --
 *	The checks every method starts with, in this order: an object, the
 *	argument count (method_prologue.h), and (where the rule says) an open
 *	database.
 * Results:
 *	TCL_OK with *objPtr and *recPtr set (*recPtr may be null for a method
 *	that needs no open database), or TCL_ERROR with the error left.
 */
int
Begin(const MethodRule &rule, ClientData cd, Tcl_Interp *interp, int objc,
      Tcl_Obj *const objv[], Morvo_Object **objPtr, StoreRecord **recPtr)
{
    MorvoMethodRule accepts = rule.accepts;
    if (&rule == &openRule) {
        accepts.usage = storeClassBackend.openUsage;
    }
    int code = MorvoMethodBegin(accepts, cd, interp, objc, objv, objPtr);
    if (code != TCL_OK) {
        return code;
    }
    StoreRecord *rec = StoreRecordFound(*objPtr);
    if (rule.needsOpen && (rec == nullptr || !rec->open)) {
        return MorvoMethodNotOpen(rule.accepts, interp, *objPtr);
    }
    *recPtr = rec;
    return TCL_OK;
}

const char *
NameOf(Morvo_Object *obj)
{
    return Tcl_GetString(obj->cmdName);
}

/* The failure of a method, its message's head WHAT where the reason is
 * no STORE_CALL one. */
int
Failed(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
       const std::string &what, StoreFailure *f)
{
    return StoreFailed(interp, rule.accepts.name, NameOf(obj), what, f);
}

/* The heads of the messages of a failed write (made only on failure). */
std::string
SetHead(Morvo_Object *obj)
{
    return std::string("set of variable '") + NameOf(obj) + "' failed";
}

std::string
UnsetHead(Tcl_Obj *key)
{
    return std::string("unset of '") + Tcl_GetString(key) + "' failed";
}

/*
 * RefusedInTransaction --
 *	Leaves "Called METHOD on 'NAME' during a transaction." with the error
 *	code MORVO STORAGE INTRANSACTION and returns 1 when REC (may be null)
 *	runs a transaction; otherwise returns 0.
 */
int
RefusedInTransaction(Tcl_Interp *interp, const char *method,
                     Morvo_Object *obj, StoreRecord *rec)
{
    if (rec == nullptr || TransactionDepth(rec) == 0) {
        return 0;
    }
    Morvo_ErrorMessage(interp, "Called ", method, " on '", NameOf(obj),
                       "' during a transaction.", (char *)NULL);
    Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "INTRANSACTION",
                     (char *)NULL);
    return 1;
}

/* The object's scan STEP (scanFirst or scanNext): the key as result, or
 * empty at the end. */
int
ScanStep(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
         StoreRecord *rec, bool first)
{
    const StoreBackend &b = storeClassBackend;
    Tcl_Obj *key = nullptr;
    StoreFailure f;
    int found = first ? b.scanFirst(rec->handle, STORE_SCAN_KEYS, &key, &f)
                      : b.scanNext(rec->handle, STORE_SCAN_KEYS, &key, &f);
    if (found < 0) {
        return Failed(rule, interp, obj, "", &f);
    }
    if (found > 0) {
        Tcl_SetObjResult(interp, key);
    }
    return TCL_OK;
}

} // namespace

/*
 *----------------------------------------------------------------------
 * What the layer offers the extensions.
 *----------------------------------------------------------------------
 */

StoreRecord *
StoreRecordFound(Morvo_Object *obj)
{
    return static_cast<StoreRecord *>(Morvo_GetClientData(obj));
}

StoreRecord *
StoreRecordOf(Morvo_Object *obj)
{
    StoreRecord *rec = StoreRecordFound(obj);
    if (rec == nullptr) {
        rec = new StoreRecord{storeClassBackend.create(), false, 0, nullptr};
        Morvo_SetClientData(obj, rec);
        NoteRecord(rec, true);
        /* A Morvo before 1.2 has no such cleanup: destroy frees the
         * record then, and an object deleted otherwise keeps it until
         * the end of the process. */
        if (morvoHasObjectCleanup) {
            Morvo_SetObjectCleanup(obj, FreeRecord);
        }
    }
    return rec;
}

bool
StoreIsRecord(ClientData data)
{
    Tcl_MutexLock(&recordsLock);
    bool found = recordsReady
        && Tcl_FindHashEntry(&records, static_cast<char *>(data)) != NULL;
    Tcl_MutexUnlock(&recordsLock);
    return found;
}

int
StoreRefusedOpen(const char *method, Tcl_Interp *interp, Morvo_Object *obj)
{
    StoreRecord *rec = StoreRecordFound(obj);
    if (rec == nullptr || !rec->open) {
        return 0;
    }
    Morvo_ErrorMessage(interp, "Called ", method, " on '", NameOf(obj),
                       "', but open database was not closed before.",
                       (char *)NULL);
    Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "ISOPEN", (char *)NULL);
    return 1;
}

void
StoreSetIntResult(Tcl_Interp *interp, int value)
{
    Tcl_Obj *result = Tcl_GetObjResult(interp);
    if (Tcl_IsShared(result)) {
        Tcl_SetObjResult(interp, Tcl_NewIntObj(value));
    } else {
        Tcl_SetIntObj(result, value);
    }
}

/*
 *----------------------------------------------------------------------
 * The methods, each called once Begin has checked the call (an object,
 * the argument count, an open database where the method needs one).
 *----------------------------------------------------------------------
 */

namespace {

/* open name -- opens (creating if the backend does) the database NAME. */
int
OpenMethod(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
           int, Tcl_Obj *const objv[])
{
    if (StoreRefusedOpen("open", interp, obj)) {
        return TCL_ERROR;
    }
    rec = StoreRecordOf(obj);
    StoreFailure f;
    if (storeClassBackend.open(interp, rec->handle, objv[1], &f) != 0) {
        std::string what = std::string("Open on '") + NameOf(obj) +
                           "' failed with '" + Tcl_GetString(objv[1]) + "'";
        return StoreFailed(interp, "open", NameOf(obj), what, &f);
    }
    rec->open = true;
    rec->syncMode = 0;
    return TCL_OK;
}

/* close -- closes the database; refused in a transaction. */
int
CloseMethod(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
            int, Tcl_Obj *const[])
{
    if (RefusedInTransaction(interp, "close", obj, rec)) {
        return TCL_ERROR;
    }
    CloseRecord(rec);
    return TCL_OK;
}

/*
 * set key ?value? -- with a key only, returns its value; with a value,
 * stores or replaces the pair and returns the value.
 */
int
SetMethod(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
          int objc, Tcl_Obj *const objv[])
{
    const StoreBackend &b = storeClassBackend;
    StoreFailure f;
    if (objc == 2) {
        Tcl_Obj *value = nullptr;
        int found = b.fetch(rec->handle, objv[1], &value, &f);
        if (found < 0) {
            return Failed(setRule, interp, obj, SetHead(obj), &f);
        }
        if (found == 0) {
            Morvo_ErrorMessage(interp, "no such variable '",
                               Tcl_GetString(objv[1]), "'", (char *)NULL);
            Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "NOKEY",
                             (char *)NULL);
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, value);
        return TCL_OK;
    }
    /* A cancelled transaction takes no more writes: outside it they
     * would land at once. */
    if (TransactionCancelled(rec)) {
        StoreFail(&f, STORE_BELOW, Tcl_ErrnoMsg(ECANCELED),
                  StorePosixCode(ECANCELED));
        return Failed(setRule, interp, obj, SetHead(obj), &f);
    }
    if (b.store(rec->handle, objv[1], objv[2], &f) != 0) {
        return Failed(setRule, interp, obj, SetHead(obj), &f);
    }
    Tcl_SetObjResult(interp, objv[2]);
    return TCL_OK;
}

/* exists variable -- 1 if the key has a value, else 0. */
int
ExistsMethod(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
             int, Tcl_Obj *const objv[])
{
    StoreFailure f;
    int found = storeClassBackend.fetch(rec->handle, objv[1], nullptr, &f);
    if (found < 0) {
        return Failed(existsRule, interp, obj, "", &f);
    }
    StoreSetIntResult(interp, found);
    return TCL_OK;
}

/* names -- all keys, in the backend's scan order; empty if none. A
 * failed step fails the whole list. */
int
NamesMethod(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
            int, Tcl_Obj *const[])
{
    const StoreBackend &b = storeClassBackend;
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    Tcl_IncrRefCount(list);
    StoreFailure f;
    Tcl_Obj *key = nullptr;
    int found = b.scanFirst(rec->handle, STORE_SCAN_NAMES, &key, &f);
    while (found > 0) {
        Tcl_ListObjAppendElement(NULL, list, key);
        found = b.scanNext(rec->handle, STORE_SCAN_NAMES, &key, &f);
    }
    if (found < 0) {
        Tcl_DecrRefCount(list);
        return Failed(namesRule, interp, obj, "", &f);
    }
    Tcl_SetObjResult(interp, list);
    Tcl_DecrRefCount(list);
    return TCL_OK;
}

/* unset key -- removes the pair; an error when there is none. */
int
UnsetMethod(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
            int, Tcl_Obj *const objv[])
{
    StoreFailure f;
    if (TransactionCancelled(rec)) {
        StoreFail(&f, STORE_INLINE, Tcl_ErrnoMsg(ECANCELED),
                  StorePosixCode(ECANCELED));
        return Failed(unsetRule, interp, obj, UnsetHead(objv[1]), &f);
    }
    int removed = storeClassBackend.remove(rec->handle, objv[1], &f);
    if (removed < 0) {
        return Failed(unsetRule, interp, obj, UnsetHead(objv[1]), &f);
    }
    if (removed == 0) {
        Morvo_ErrorMessage(interp, "Tried to unset '", Tcl_GetString(objv[1]),
                           "' but key does not exist.", (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "NOKEY", (char *)NULL);
        return TCL_ERROR;
    }
    return TCL_OK;
}

/* firstkey -- starts a key scan; the first key, or empty at the end. */
int
FirstKeyMethod(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
               int, Tcl_Obj *const[])
{
    return ScanStep(firstkeyRule, interp, obj, rec, true);
}

/* nextkey -- the next key of the scan, or empty at the end. */
int
NextKeyMethod(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
              int, Tcl_Obj *const[])
{
    return ScanStep(nextkeyRule, interp, obj, rec, false);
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
TransactionMethod(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
                  int, Tcl_Obj *const objv[])
{
    /* Kept: the object's name may go with its command. */
    std::string name = NameOf(obj);
    std::string what = "transaction on '" + name + "' failed";
    StoreFailure f;
    if (TransactionEnter(rec, interp, false, false, &f) != 0) {
        return Failed(transactionRule, interp, obj, what, &f);
    }
    int depth = TransactionDepth(rec);
    int outermost = depth == 1;
    int code = Tcl_EvalObjEx(interp, objv[1], 0);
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
        TransactionLeave(rec, false, &f);
        StoreFailureClear(&f);
        code = Tcl_RestoreInterpState(interp, state);
        if (deleted && outermost && !morvoHasObjectCleanup) {
            /* Without Morvo's cleanup nobody else frees it. */
            Morvo_SetClientData(obj, nullptr);
            FreeRecord(rec);
        }
        if (deleted && code != TCL_ERROR && !Tcl_InterpDeleted(interp)) {
            /* Not the script's result, nor its return options. */
            Tcl_ResetResult(interp);
            Morvo_ErrorMessage(interp, "transaction on '", name.c_str(),
                               "' rolled back: its object was deleted.",
                               (char *)NULL);
            Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "DELETED",
                             (char *)NULL);
            code = TCL_ERROR;
        }
        return code;
    }
    /* The commit's backend calls must not disturb the script's result. */
    Tcl_InterpState state = Tcl_SaveInterpState(interp, code);
    if (TransactionLeave(rec, true, &f) != 0) {
        Tcl_DiscardInterpState(state);
        return StoreFailed(interp, "transaction", name.c_str(),
                           "commit of " + what, &f);
    }
    return Tcl_RestoreInterpState(interp, state);
}

/* sync -- makes every change acknowledged so far durable, as the
 * backend can; the changes of a running transaction wait for its
 * commit. */
int
SyncMethod(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
           int, Tcl_Obj *const[])
{
    StoreFailure f;
    if (storeClassBackend.sync(rec->handle, &f) != 0) {
        return Failed(syncRule, interp, obj, "", &f);
    }
    return TCL_OK;
}

/*
 * syncmode ?mode? -- the sync mode of the open database: off (the
 * default at open), commit (each commit of a transaction is durable when
 * it returns) or always (each set and unset outside a transaction too).
 * With a mode, sets it first (the backend may refuse it: the mode then
 * stays); the result is the mode in force.
 */
int
SyncModeMethod(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
               int objc, Tcl_Obj *const objv[])
{
    if (objc == 2) {
        int mode;
        if (MorvoGetSyncMode(interp, objv[1], &mode) != TCL_OK) {
            return TCL_ERROR;
        }
        StoreFailure f;
        if (storeClassBackend.setSyncMode(rec->handle, mode, &f) != 0) {
            return Failed(syncModeRule, interp, obj, "", &f);
        }
        rec->syncMode = mode;
    }
    Tcl_SetObjResult(interp,
                     Tcl_NewStringObj(morvoSyncModeNames[rec->syncMode], -1));
    return TCL_OK;
}

/*
 * destroy -- deletes the object, closing its database if one is open
 * (through Morvo's cleanup, or here where Morvo has none). Refused while
 * the object's transaction runs, whose record must outlive its script.
 */
int
DestroyMethod(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
              int, Tcl_Obj *const[])
{
    if (RefusedInTransaction(interp, "destroy", obj, rec)) {
        return TCL_ERROR;
    }
    if (rec != nullptr && !morvoHasObjectCleanup) {
        Morvo_SetClientData(obj, nullptr);
        FreeRecord(rec);
    }
    if (obj->token != NULL) {
        Tcl_DeleteCommandFromToken(interp, obj->token);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* The methods by name, as Morvo calls them (objv[0]). */
const struct {
    const MethodRule &rule;
    int (*body)(Tcl_Interp *interp, Morvo_Object *obj, StoreRecord *rec,
                int objc, Tcl_Obj *const objv[]);
} methods[] = {
    {openRule, OpenMethod},         {closeRule, CloseMethod},
    {setRule, SetMethod},           {existsRule, ExistsMethod},
    {namesRule, NamesMethod},       {unsetRule, UnsetMethod},
    {firstkeyRule, FirstKeyMethod}, {nextkeyRule, NextKeyMethod},
    {transactionRule, TransactionMethod},
    {destroyRule, DestroyMethod},
    {syncRule, SyncMethod},         {syncModeRule, SyncModeMethod},
};

} // namespace

int
StoreMethodCmd(ClientData cd, Tcl_Interp *interp, int objc,
               Tcl_Obj *const objv[])
{
    const char *name = Tcl_GetString(objv[0]);
    for (const auto &m : methods) {
        if (strcmp(m.rule.accepts.name, name) == 0) {
            Morvo_Object *obj;
            StoreRecord *rec = nullptr;
            int code = Begin(m.rule, cd, interp, objc, objv, &obj, &rec);
            return code != TCL_OK ? code : m.body(interp, obj, rec, objc, objv);
        }
    }
    Tcl_AppendResult(interp, "no method ", name, " in the class layer",
                     (char *)NULL);
    return TCL_ERROR;
}

int
StoreClassCreate(Tcl_Interp *interp, const char *package,
                 const char *version, Morvo_Class **clPtr)
{
    Tcl_PkgProvide(interp, package, version);
    if (Tcl_PkgRequire(interp, "morvo::store", NULL, 0) == NULL) {
        return TCL_ERROR;
    }
    const char *className = storeClassBackend.className;
    int code = Tcl_VarEval(interp, "Class ", className, " -superclass Storage",
                           (char *)NULL);
    if (code != TCL_OK) {
        return code;
    }
    Morvo_Class *cl = Morvo_GetClass(interp, className);
    if (cl == NULL) {
        return TCL_ERROR;
    }
    for (const auto &m : methods) {
        Morvo_AddInstanceMethod(interp, cl, m.rule.accepts.name,
                                StoreMethodCmd, NULL, NULL);
    }
    /* The class-creation script leaves the class name, which is shared. */
    StoreSetIntResult(interp, 1);
    *clPtr = cl;
    return TCL_OK;
}
