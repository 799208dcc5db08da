/*
 * helpers.cpp --
 *
 *	The tie's helper commands Begin, Commit and Rollback, each called as
 *	"COMMAND object" with an object of the class (or a subclass) whose
 *	database is open: Begin starts the same transaction (or savepoint)
 *	as the method transaction does before its script and leaves it
 *	open, Commit ends it as a script that ends well does, Rollback as
 *	one that fails. Not methods, so that every store class has the same
 *	interface. They return TCL_OK with an empty result, or TCL_ERROR
 *	with a message.
 */

#include <string.h>

#include <string>

#define USE_MORVO_STUBS
#include "morvo.h"
#include "class_layer.h"
#include "levels.h"
#include "method_prologue.h"
#include "tcl_compat.h"

namespace {

/* The helper commands, by the operation their messages name; they take
 * the object as their one argument. */
const MorvoMethodRule beginRule = {"begin", 2, 3, "object ?-command?"};
const MorvoMethodRule commitRule = {"commit", 2, 2, "object"};
const MorvoMethodRule rollbackRule = {"rollback", 2, 2, "object"};

/* Morvo's procedure of object commands (LearnObjectCommand), or null;
 * the same for every interpreter of the process, kept under a lock as
 * each load writes it. */
Tcl_ObjCmdProc *morvoObjectProc = NULL;
TCL_DECLARE_MUTEX(objectProcLock)

Tcl_ObjCmdProc *
MorvoObjectProc()
{
    Tcl_MutexLock(&objectProcLock);
    Tcl_ObjCmdProc *proc = morvoObjectProc;
    Tcl_MutexUnlock(&objectProcLock);
    return proc;
}

/*
 * LearnObjectCommand --
 *	Makes and deletes an object of the class to learn the procedure of
 *	Morvo's object commands, by which the helper commands tell an object
 *	from other commands.
 */
int
LearnObjectCommand(Tcl_Interp *interp, const char *ns)
{
    /* A name no command has, in the extension's namespace. */
    Tcl_Obj *name = Tcl_NewStringObj(ns, -1);
    Tcl_AppendToObj(name, "::ObjectProbe", -1);
    Tcl_IncrRefCount(name);
    Tcl_CmdInfo info;
    while (Tcl_GetCommandInfo(interp, Tcl_GetString(name), &info)) {
        Tcl_AppendToObj(name, "+", 1);
    }
    Tcl_Obj *create[3] = {Tcl_NewStringObj(storeClassBackend.className, -1),
                          Tcl_NewStringObj("create", -1), name};
    Tcl_IncrRefCount(create[0]);
    Tcl_IncrRefCount(create[1]);
    int code = Tcl_EvalObjv(interp, 3, create, 0);
    if (code == TCL_OK && Tcl_GetCommandInfo(interp, Tcl_GetString(name),
                                             &info)) {
        Tcl_MutexLock(&objectProcLock);
        morvoObjectProc = info.objProc;
        Tcl_MutexUnlock(&objectProcLock);
        Tcl_DeleteCommand(interp, Tcl_GetString(name));
    }
    Tcl_DecrRefCount(create[0]);
    Tcl_DecrRefCount(create[1]);
    Tcl_DecrRefCount(name);
    return code;
}

/*
 * HelperBegin --
 *	The checks the helper commands start with: one argument ('wrong #
 *	args: should be "COMMAND object"', TCL WRONGARGS), naming an object
 *	of the class or a subclass ('expected CLASS but got "NAME"', MORVO
 *	TYPE CLASS) with an open database (as a method says it, MORVO
 *	STORAGE NOTOPEN). An object with no data attached is taken for one
 *	whose database is not open.
 * Results:
 *	TCL_OK with *recPtr set, or TCL_ERROR with the error left.
 */
int
HelperBegin(const MorvoMethodRule &rule, Tcl_Interp *interp, int objc,
            Tcl_Obj *const objv[], StoreRecord **recPtr)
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
        data = Morvo_GetClientData(
            static_cast<Morvo_Object *>(info.objClientData));
        if (data == NULL
            || (StoreIsRecord(data) && !static_cast<StoreRecord *>(data)->open)) {
            return MorvoMethodNotOpenNamed(rule, interp, objv[1]);
        }
    }
    if (!isObject || !StoreIsRecord(data)) {
        const char *type = storeClassBackend.className;
        Morvo_WrongType(interp, objv[1], type);
        /* Set here too: a Morvo before 1.2 sets no error code. */
        Tcl_SetErrorCode(interp, "MORVO", "TYPE", type, (char *)NULL);
        return TCL_ERROR;
    }
    *recPtr = static_cast<StoreRecord *>(data);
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
    StoreRecord *rec = nullptr;
    int code = HelperBegin(rule, interp, objc, objv, &rec);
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
    StoreFailure f;
    if (TransactionLeave(rec, keep, &f) != 0) {
        return StoreFailed(interp, rule.name, name,
                           std::string(rule.name) + " of transaction on '" +
                               name + "' failed",
                           &f);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/*
 * Begin object ?-command? -- starts a transaction on the object, as
 * transaction does before its script (a savepoint inside another
 * transaction of the object), and leaves it open: Commit or Rollback
 * ends it. With -command, the transaction is one command's (the tie's
 * array set), and is cancelled should that command end without ending
 * it (levels.h).
 */
int
BeginCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    StoreRecord *rec = nullptr;
    int code = HelperBegin(beginRule, interp, objc, objv, &rec);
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
    StoreFailure f;
    if (TransactionEnter(rec, interp, true, objc == 3, &f) != 0) {
        const char *name = Tcl_GetString(objv[1]);
        return StoreFailed(interp, "begin", name,
                           std::string("transaction on '") + name +
                               "' failed",
                           &f);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int
CommitCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return EndBegun(commitRule, true, interp, objc, objv);
}

int
RollbackCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return EndBegun(rollbackRule, false, interp, objc, objv);
}

} // namespace

int
StoreCreateHelpers(Tcl_Interp *interp, const char *ns)
{
    if (LearnObjectCommand(interp, ns) != TCL_OK) {
        return TCL_ERROR;
    }
    const struct {
        const char *name;
        Tcl_ObjCmdProc *proc;
    } helpers[] = {
        {"::Begin", BeginCmd}, {"::Commit", CommitCmd},
        {"::Rollback", RollbackCmd},
    };
    for (const auto &h : helpers) {
        std::string name = std::string(ns) + h.name;
        Tcl_CreateObjCommand(interp, name.c_str(), h.proc, NULL, NULL);
    }
    return TCL_OK;
}
