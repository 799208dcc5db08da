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
    Morvo_Class *cl;
    int code = StoreClassCreate(interp, "morvo::store::redis", "1.1", &cl);
    if (code != TCL_OK) {
        return code;
    }
    for (const Method &m : methods) {
        Morvo_AddInstanceMethod(interp, cl, m.name, m.proc, NULL, NULL);
    }
    return TCL_OK;
}
