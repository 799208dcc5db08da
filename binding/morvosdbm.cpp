/*
 * morvosdbm.cpp --
 *
 *	Entry point of the library libmorvosdbm1.1: binds Tcl's and Morvo's
 *	stub tables, provides the package morvo::store::sdbm 1.1, creates the
 *	class Storage=Sdbm (a subclass of Storage from morvo::store),
 *	attaches the method handlers to it and creates the tie's helper
 *	commands Begin, Commit and Rollback in ::morvo::store::sdbm.
 */

#include <stdio.h>

#define USE_MORVO_STUBS
#include "morvo.h"
#include "storage.h"

namespace {

struct Method {
    const char *name;
    Tcl_ObjCmdProc *proc;
};

const Method methods[] = {
    {"open", StorageOpenCmd},         {"close", StorageCloseCmd},
    {"set", StorageSetCmd},           {"exists", StorageExistsCmd},
    {"names", StorageNamesCmd},       {"unset", StorageUnsetCmd},
    {"firstkey", StorageFirstKeyCmd}, {"nextkey", StorageNextKeyCmd},
    {"transaction", StorageTransactionCmd},
    {"destroy", StorageDestroyCmd},
    {"sync", StorageSyncCmd},         {"syncmode", StorageSyncModeCmd},
};

/* Commands of the extension's namespace for the tie's traces on array,
 * which cannot wrap their changes in one script; not methods, so the
 * class's interface stays that of the other store classes. */
const Method helpers[] = {
    {"::morvo::store::sdbm::Begin", StorageBeginCmd},
    {"::morvo::store::sdbm::Commit", StorageCommitCmd},
    {"::morvo::store::sdbm::Rollback", StorageRollbackCmd},
};

} // namespace

/*
 * Morvosdbm_Init --
 *	Called by Tcl's load command. Writes "in me" to stderr before and
 *	after binding the stub tables.
 * Results:
 *	TCL_OK with the integer 1 as result; TCL_ERROR (or the code of the
 *	class-creation script) with the message Tcl or Morvo left. A failure
 *	after the package was provided leaves it provided.
 */
extern "C" __attribute__((visibility("default"))) int
Morvosdbm_Init(Tcl_Interp *interp)
{
    fputs("in me", stderr);
    if (Tcl_InitStubs(interp, "8.6-", 0) == NULL) {
        return TCL_ERROR;
    }
    if (Morvo_InitStubs(interp, "1.1", 0) == NULL) {
        return TCL_ERROR;
    }
    fputs("in me", stderr);
    Tcl_PkgProvide(interp, "morvo::store::sdbm", "1.1");
    if (Tcl_PkgRequire(interp, "morvo::store", NULL, 0) == NULL) {
        return TCL_ERROR;
    }
    int code = Tcl_VarEval(interp, "Class Storage=Sdbm -superclass Storage",
                           (char *)NULL);
    if (code != TCL_OK) {
        return code;
    }
    Morvo_Class *cl = Morvo_GetClass(interp, "Storage=Sdbm");
    if (cl == NULL) {
        return TCL_ERROR;
    }
    for (const Method &m : methods) {
        Morvo_AddInstanceMethod(interp, cl, m.name, m.proc, NULL, NULL);
    }
    if (LearnObjectCommand(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    for (const Method &h : helpers) {
        Tcl_CreateObjCommand(interp, h.name, h.proc, NULL, NULL);
    }
    /* The class-creation script leaves the class name, which is shared. */
    SetIntResult(interp, 1);
    return TCL_OK;
}
