/*
 * dispatch_floor.c --
 *
 *	A loadable Tcl extension with one trivial command, "bench_nop", which
 *	sets its last argument as the result and returns. Timing a call of it
 *	from a script loop gives the floor of any C-implemented command: the
 *	cost of the loop, the argument handling and the dispatch itself.
 */
#include <tcl.h>

/*
 * NopObjCmd --
 *	The command "bench_nop ?arg ...?".
 * Results:
 *	TCL_OK; the interpreter's result is the last argument, or empty.
 * Side effects:
 *	None.
 */
static int NopObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    (void)clientData;
    if (objc > 1)
        Tcl_SetObjResult(interp, objv[objc - 1]);
    return TCL_OK;
}

/*
 * Benchfloor_Init --
 *	Entry point for "load libbenchfloor.so Benchfloor".
 * Results:
 *	TCL_OK, or TCL_ERROR when the stub table cannot be bound.
 * Side effects:
 *	Creates the command bench_nop and provides the package benchfloor.
 */
#ifdef __cplusplus
extern "C"
#endif
__attribute__((visibility("default"))) int Benchfloor_Init(Tcl_Interp *interp) {
    if (Tcl_InitStubs(interp, "8.6-", 0) == NULL)
        return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "bench_nop", NopObjCmd, NULL, NULL);
    return Tcl_PkgProvide(interp, "benchfloor", "1.0");
}
