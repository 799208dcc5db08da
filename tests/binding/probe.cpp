/*
 * probe.cpp --
 *
 *	A test-only Tcl extension with the binding's handlers linked in, to
 *	reach what scripts cannot: a method call without an object, a method
 *	that finds a shared interpreter result, and items that were not
 *	written through the class (no terminating zero byte, or empty).
 *
 *	probe::noobject METHOD ?arg ...?
 *		Calls METHOD's handler with no object; objv starts at METHOD.
 *	probe::shared OBJ METHOD ?arg ...?
 *		Calls METHOD's handler for the object OBJ while the interpreter's
 *		result is a shared object.
 *	probe::rawstore OBJ KEY VALUE
 *		Stores the bytes of the byte arrays KEY and VALUE, as they are,
 *		into the database open in OBJ.
 *	probe::morvo11
 *		Makes the interpreter's Morvo look like a Morvo 1.1: forgets the
 *		package and provides it again as 1.1 with a copy of its stub table
 *		that ends before the slots 1.2 added, in a block of just that size
 *		(so that a read past its end is caught by the sanitizer).
 *	probe::failwrites ?ERRNO?
 *		Makes every write of the engine linked in here (the one behind
 *		the handlers the probe calls) fail with ERRNO, one of EFBIG,
 *		EINVAL or EIO; with no argument, writes work again.
 *	probe::failsyncs ?ERRNO?
 *		The same for every fdatasync and fsync of that engine: they fail
 *		with ERRNO (EIO, ENOSPC), having synced nothing.
 */

#include <errno.h>
#include <stddef.h>
#include <string.h>

#define USE_MORVO_STUBS
#include "morvo.h"
#include "os_io.h"
#include "class_layer.h"
#include "sdbm_backend.h"
#include "tcl_compat.h"

namespace {

/* Every method of the class has the class layer's one handler, which
 * finds the method by the name in objv[0]. */
Tcl_ObjCmdProc *
FindHandler(Tcl_Interp *, Tcl_Obj *)
{
    return StoreMethodCmd;
}

/* The Morvo record of the object command name (its client data). */
Morvo_Object *
FindObject(Tcl_Interp *interp, Tcl_Obj *name)
{
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfo(interp, Tcl_GetString(name), &info)) {
        Tcl_AppendResult(interp, "no object ", Tcl_GetString(name), (char *)NULL);
        return NULL;
    }
    return static_cast<Morvo_Object *>(info.objClientData);
}

int
NoObjectCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "method ?arg ...?");
        return TCL_ERROR;
    }
    Tcl_ObjCmdProc *proc = FindHandler(interp, objv[1]);
    return proc == NULL ? TCL_ERROR : proc(NULL, interp, objc - 1, objv + 1);
}

int
SharedCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "object method ?arg ...?");
        return TCL_ERROR;
    }
    Morvo_Object *obj = FindObject(interp, objv[1]);
    Tcl_ObjCmdProc *proc = obj == NULL ? NULL : FindHandler(interp, objv[2]);
    if (proc == NULL) {
        return TCL_ERROR;
    }
    Tcl_Obj *held = Tcl_NewStringObj("held elsewhere", -1);
    Tcl_IncrRefCount(held);
    Tcl_SetObjResult(interp, held); /* now shared: ours and the interp's */
    int code = proc(obj, interp, objc - 2, objv + 2);
    Tcl_DecrRefCount(held);
    return code;
}

int
RawStoreCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "object key value");
        return TCL_ERROR;
    }
    Morvo_Object *obj = FindObject(interp, objv[1]);
    if (obj == NULL) {
        return TCL_ERROR;
    }
    DBM *db = SdbmDatabaseOf(obj);
    if (db == NULL) {
        Tcl_AppendResult(interp, "not open", (char *)NULL);
        return TCL_ERROR;
    }
    Tcl_Size keyLen, valueLen;
    unsigned char *key = Tcl_GetBytesFromObj(interp, objv[2], &keyLen);
    unsigned char *value = key == NULL
        ? NULL : Tcl_GetBytesFromObj(interp, objv[3], &valueLen);
    if (value == NULL) {
        return TCL_ERROR;
    }
    datum k = {reinterpret_cast<char *>(key), static_cast<int32_t>(keyLen)};
    datum v = {reinterpret_cast<char *>(value), static_cast<int32_t>(valueLen)};
    Tcl_SetObjResult(interp, Tcl_NewIntObj(dbm_store(db, k, v, DBM_REPLACE)));
    return TCL_OK;
}

int
Morvo11Cmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, "");
        return TCL_ERROR;
    }
    size_t size = offsetof(MorvoStubs, morvo_SetObjectCleanup);
    void *table = Tcl_Alloc(static_cast<unsigned>(size)); /* never freed */
    memcpy(table, morvoStubsPtr, size);
    if (Tcl_Eval(interp, "package forget Morvo") != TCL_OK) {
        return TCL_ERROR;
    }
    return Tcl_PkgProvideEx(interp, "Morvo", "1.1", table);
}

/* The errno every write gives while probe::failwrites is in force. */
int writeFailure = 0;

ssize_t
FailingPwrite(int, const void *, size_t, off_t)
{
    errno = writeFailure;
    return -1;
}

int
FailWritesCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const struct {
        const char *name;
        int value;
    } known[] = {{"EFBIG", EFBIG}, {"EINVAL", EINVAL}, {"EIO", EIO}};
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?errno?");
        return TCL_ERROR;
    }
    if (objc == 1) {
        os_calls.pwrite = os_real_calls.pwrite;
        return TCL_OK;
    }
    for (const auto &k : known) {
        if (strcmp(k.name, Tcl_GetString(objv[1])) == 0) {
            writeFailure = k.value;
            os_calls.pwrite = FailingPwrite;
            return TCL_OK;
        }
    }
    Tcl_AppendResult(interp, "unknown errno ", Tcl_GetString(objv[1]), (char *)NULL);
    return TCL_ERROR;
}

/* The errno every sync gives while probe::failsyncs is in force. */
int syncFailure = 0;

int
FailingSync(int)
{
    errno = syncFailure;
    return -1;
}

int
FailSyncsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const struct {
        const char *name;
        int value;
    } known[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}};
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?errno?");
        return TCL_ERROR;
    }
    if (objc == 1) {
        os_calls.fdatasync = os_real_calls.fdatasync;
        os_calls.fsync = os_real_calls.fsync;
        return TCL_OK;
    }
    for (const auto &k : known) {
        if (strcmp(k.name, Tcl_GetString(objv[1])) == 0) {
            syncFailure = k.value;
            os_calls.fdatasync = FailingSync;
            os_calls.fsync = FailingSync;
            return TCL_OK;
        }
    }
    Tcl_AppendResult(interp, "unknown errno ", Tcl_GetString(objv[1]), (char *)NULL);
    return TCL_ERROR;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
Morvosdbmprobe_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6-", 0) == NULL
        || Morvo_InitStubs(interp, "1.1", 0) == NULL) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "probe::noobject", NoObjectCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "probe::shared", SharedCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "probe::rawstore", RawStoreCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "probe::morvo11", Morvo11Cmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "probe::failwrites", FailWritesCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "probe::failsyncs", FailSyncsCmd, NULL, NULL);
    return Tcl_PkgProvide(interp, "morvosdbm::probe", "1.0");
}
