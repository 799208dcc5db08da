/*
 * morvosdbm.cpp --
 *
 *	Entry point of the library libmorvosdbm1.1: binds Tcl's and Morvo's
 *	stub tables, provides the package morvo::store::sdbm 1.1, creates the
 *	class Storage=Sdbm (a subclass of Storage from morvo::store),
 *	attaches the methods of the class layer (store/class_layer.h, over
 *	the engine's backend, sdbm_backend.cpp) to it and creates the tie's
 *	helper commands Begin, Commit and Rollback in ::morvo::store::sdbm.
 */

#include <stdio.h>

#define USE_MORVO_STUBS
#include "morvo.h"
#include "class_layer.h"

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
    Morvo_Class *cl;
    int code = StoreClassCreate(interp, "morvo::store::sdbm", "1.1", &cl);
    if (code != TCL_OK) {
        return code;
    }
    /* For the tie's traces on array, which cannot wrap their changes in
     * one script. */
    if (StoreCreateHelpers(interp, "::morvo::store::sdbm") != TCL_OK) {
        return TCL_ERROR;
    }
    StoreSetIntResult(interp, 1);
    return TCL_OK;
}
