/*
 * morvoredis.cpp --
 *
 *	Entry point of the library libmorvoredis1.1: binds Tcl's and Morvo's
 *	stub tables, provides the package morvo::store::redis 1.1, creates
 *	the class Storage=Redis (a subclass of Storage from morvo::store) and
 *	attaches to it the methods of the class layer (store/class_layer.h,
 *	over the backend of backend.cpp) and its own (methods.cpp).
 */

#define USE_MORVO_STUBS
#include "morvo.h"
#include "class_layer.h"
#include "methods.h"

namespace {

struct Method {
    const char *name;
    Tcl_ObjCmdProc *proc;
};

/* Beside the class layer's methods. */
const Method methods[] = {
    {"server", RedisServerCmd},
    {"timeout", RedisTimeoutCmd},
};

} // namespace

/*
 * Morvoredis_Init --
 *	Called by Tcl's load command.
 * Results:
 *	TCL_OK with the integer 1 as result, or TCL_ERROR with the message
 *	Tcl or Morvo left.
 */
extern "C" __attribute__((visibility("default"))) int
Morvoredis_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6-", 0) == NULL) {
        return TCL_ERROR;
    }
    if (Morvo_InitStubs(interp, "1.1", 0) == NULL) {
        return TCL_ERROR;
    }
    Tcl_PkgProvide(interp, "morvo::store::redis", "1.1");
    if (Tcl_PkgRequire(interp, "morvo::store", NULL, 0) == NULL) {
        return TCL_ERROR;
    }
    int code = Tcl_VarEval(interp, "Class Storage=Redis -superclass Storage",
                           (char *)NULL);
    if (code != TCL_OK) {
        return code;
    }
    Morvo_Class *cl = Morvo_GetClass(interp, "Storage=Redis");
    if (cl == NULL) {
        return TCL_ERROR;
    }
    if (StoreClassAddMethods(interp, cl) != TCL_OK) {
        return TCL_ERROR;
    }
    for (const Method &m : methods) {
        Morvo_AddInstanceMethod(interp, cl, m.name, m.proc, NULL, NULL);
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(1));
    return TCL_OK;
}
