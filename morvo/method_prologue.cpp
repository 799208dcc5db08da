/*
 * method_prologue.cpp --
 *
 *	The checks every method of a store class starts with, and the
 *	reading of a sync mode.
 */

#define USE_MORVO_STUBS
#include "method_prologue.h"

// The receiver is checked before the count because the count error names the object through
// obj->cmdName. *objPtr is written only on success, so a caller must not read it after TCL_ERROR.
int
MorvoMethodBegin(const MorvoMethodRule &rule, ClientData cd,
                 Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                 Morvo_Object **objPtr)
{
    auto *obj = static_cast<Morvo_Object *>(cd);
    if (obj == NULL) {
        Morvo_WrongType(interp, objc > 0 ? objv[0] : NULL, "Object");
        Tcl_SetErrorCode(interp, "MORVO", "TYPE", "Object", (char *)NULL);
        return TCL_ERROR;
    }
    // Both bounds are inclusive and count the method name: a method taking exactly one argument
    // has 2 for both.
    if (objc < rule.minObjc || objc > rule.maxObjc) {
        /* Set here too: a Morvo before 1.2 sets no error code. */
        Morvo_WrongArgCount(interp, obj->cmdName, rule.usage);
        Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", (char *)NULL);
        return TCL_ERROR;
    }
    *objPtr = obj;
    return TCL_OK;
}

// Doesn't test whether the database is open; the caller does that and can return this result
// directly.
int
MorvoMethodNotOpen(const MorvoMethodRule &rule, Tcl_Interp *interp,
                   Morvo_Object *obj)
{
    return MorvoMethodNotOpenNamed(rule, interp, obj->cmdName);
}

int
MorvoMethodNotOpenNamed(const MorvoMethodRule &rule, Tcl_Interp *interp,
                        Tcl_Obj *name)
{
    Morvo_ErrorMessage(interp, "Called ", rule.name, " on '",
                       Tcl_GetString(name),
                       "', but database was not opened yet.", (char *)NULL);
    Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "NOTOPEN", (char *)NULL);
    return TCL_ERROR;
}

// The position is the mode value, so "commit" yields 1; the closing NULL ends Tcl's search of the
// table.
const char *const morvoSyncModeNames[] = {"off", "commit", "always", NULL};

int
MorvoGetSyncMode(Tcl_Interp *interp, Tcl_Obj *name, int *modePtr)
{
    // Flags of 0 let Tcl accept unique abbreviations, so "a" gives 2; TCL_EXACT would refuse them.
    return Tcl_GetIndexFromObj(interp, name, morvoSyncModeNames, "mode", 0,
                               modePtr);
}
