/*
 * memory_backend.cpp --
 *
 *	A test-only Tcl extension: the class layer (store/class_layer.h) over
 *	a third backend, databases held in the memory of the process, as the
 *	class Storage=Memory (package morvo::store::memory). It shows what a
 *	backend has to give, and runs the tables of cases shared by the store
 *	classes, so that what the layer owns is seen apart from the engine
 *	and the server.
 *
 *	A database is a sorted map of the process, named by open's argument
 *	(every object that opens a name sees the same one; for one thread). A transaction
 *	works on a copy of it, which its commit puts in its place: other
 *	objects see nothing before. A savepoint is a copy of the transaction's
 *	map. The key scan goes on after the last key it gave, so that it
 *	gives no key twice whatever changes meanwhile.
 *
 *	::morvo::store::memory::failnext OPERATION ERRNO
 *		Makes the next OPERATION of any object (store, remove, begin,
 *		commit, or release: the undo of a savepoint that failed) fail
 *		with ERRNO (EIO, ENOSPC or EDEADLK), having done nothing; for
 *		the layer's error paths.
 */

#include <errno.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#define USE_MORVO_STUBS
#include "morvo.h"
#include "class_layer.h"
#include "tcl_compat.h"

using Pairs = std::map<std::string, std::string>;

struct StoreHandle {
    std::string name;             /* the open database's */
    bool inTransaction = false;
    Pairs work;                   /* the transaction's own map */
    std::vector<Pairs> savepoints; /* innermost last */
    /* The scans: the last key given, whether one was, and the end. */
    std::string last[2];
    bool started[2] = {false, false};
    bool ended[2] = {false, false};
};

namespace {

/* The databases of the process, by name. */
std::map<std::string, Pairs> databases;

/* The operation to fail next, and its errno (0: none). */
std::string failOperation;
int failErrno = 0;

/* Whether OPERATION is to fail now: *f filled, the failure used up. */
bool
Failing(const char *operation, StoreFailure *f, StoreForm form)
{
    if (failErrno == 0 || failOperation != operation) {
        return false;
    }
    StoreFail(f, form, Tcl_ErrnoMsg(failErrno), StorePosixCode(failErrno));
    failErrno = 0;
    return true;
}

std::string
BytesOf(Tcl_Obj *o)
{
    Tcl_Size length;
    const char *bytes = Tcl_GetStringFromObj(o, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

Tcl_Obj *
ObjOf(const std::string &s)
{
    return Tcl_NewStringObj(s.data(), static_cast<Tcl_Size>(s.size()));
}

/* The map the handle reads and writes: its transaction's, or the
 * database's. */
Pairs &
PairsOf(StoreHandle *h)
{
    return h->inTransaction ? h->work : databases[h->name];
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

int
Open(Tcl_Interp *, StoreHandle *h, Tcl_Obj *name, StoreFailure *)
{
    h->name = BytesOf(name);
    for (int scan : {0, 1}) {
        h->started[scan] = h->ended[scan] = false;
    }
    return 0;
}

void
Close(StoreHandle *h)
{
    h->name.clear();
}

int
Fetch(StoreHandle *h, Tcl_Obj *key, Tcl_Obj **value, StoreFailure *)
{
    Pairs &pairs = PairsOf(h);
    auto it = pairs.find(BytesOf(key));
    if (it == pairs.end()) {
        return 0;
    }
    if (value != nullptr) {
        *value = ObjOf(it->second);
    }
    return 1;
}

int
Store(StoreHandle *h, Tcl_Obj *key, Tcl_Obj *value, StoreFailure *f)
{
    if (Failing("store", f, STORE_BELOW)) {
        return -1;
    }
    PairsOf(h)[BytesOf(key)] = BytesOf(value);
    return 0;
}

int
Remove(StoreHandle *h, Tcl_Obj *key, StoreFailure *f)
{
    if (Failing("remove", f, STORE_INLINE)) {
        return -1;
    }
    return static_cast<int>(PairsOf(h).erase(BytesOf(key)));
}

int
ScanStep(StoreHandle *h, StoreScan scan, bool first, Tcl_Obj **key)
{
    if (first) {
        h->started[scan] = h->ended[scan] = false;
    }
    if (h->ended[scan]) {
        return 0;
    }
    Pairs &pairs = PairsOf(h);
    auto it = h->started[scan] ? pairs.upper_bound(h->last[scan])
                               : pairs.begin();
    if (it == pairs.end()) {
        h->ended[scan] = true;
        return 0;
    }
    h->started[scan] = true;
    h->last[scan] = it->first;
    *key = ObjOf(it->first);
    return 1;
}

int
ScanFirst(StoreHandle *h, StoreScan scan, Tcl_Obj **key, StoreFailure *)
{
    return ScanStep(h, scan, true, key);
}

int
ScanNext(StoreHandle *h, StoreScan scan, Tcl_Obj **key, StoreFailure *)
{
    return ScanStep(h, scan, false, key);
}

int
BeginTxn(StoreHandle *h, StoreFailure *f)
{
    if (Failing("begin", f, STORE_INLINE)) {
        return -1;
    }
    h->work = databases[h->name];
    h->inTransaction = true;
    return 0;
}

void
RollbackTxn(StoreHandle *h)
{
    h->inTransaction = false;
    h->savepoints.clear();
    Pairs().swap(h->work);
}

int
CommitTxn(StoreHandle *h, StoreFailure *f)
{
    if (Failing("commit", f, STORE_INLINE)) {
        RollbackTxn(h);
        return -1;
    }
    databases[h->name].swap(h->work);
    RollbackTxn(h);
    return 0;
}

int
Savepoint(StoreHandle *h, StoreFailure *)
{
    h->savepoints.push_back(h->work);
    return 0;
}

int
Release(StoreHandle *h, bool keep, StoreFailure *f)
{
    bool failing = !keep && Failing("release", f, STORE_INLINE);
    if (!keep && !failing) {
        h->work.swap(h->savepoints.back());
    }
    h->savepoints.pop_back();
    return failing ? -1 : 0;
}

int
Sync(StoreHandle *, StoreFailure *)
{
    return 0;
}

int
SetSyncMode(StoreHandle *, int, StoreFailure *)
{
    return 0;
}

/* failnext OPERATION ERRNO */
int
FailNextCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const struct {
        const char *name;
        int err;
    } errnos[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDEADLK", EDEADLK}};
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "operation errno");
        return TCL_ERROR;
    }
    for (const auto &e : errnos) {
        if (strcmp(e.name, Tcl_GetString(objv[2])) == 0) {
            failOperation = Tcl_GetString(objv[1]);
            failErrno = e.err;
            return TCL_OK;
        }
    }
    Tcl_AppendResult(interp, "no errno ", Tcl_GetString(objv[2]), (char *)NULL);
    return TCL_ERROR;
}

} // namespace

const StoreBackend storeClassBackend = {
    "Storage=Memory", "open name",
    Create,      Destroy,   Open,       Close,
    Fetch,       Store,     Remove,     ScanFirst,  ScanNext,
    BeginTxn,    CommitTxn, RollbackTxn, Savepoint, Release,
    Sync,        SetSyncMode,
};

extern "C" __attribute__((visibility("default"))) int
Morvomemory_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6-", 0) == NULL
        || Morvo_InitStubs(interp, "1.1", 0) == NULL) {
        return TCL_ERROR;
    }
    Morvo_Class *cl;
    int code = StoreClassCreate(interp, "morvo::store::memory", "1.1", &cl);
    if (code != TCL_OK) {
        return code;
    }
    Tcl_CreateObjCommand(interp, "::morvo::store::memory::failnext",
                         FailNextCmd, NULL, NULL);
    return TCL_OK;
}
