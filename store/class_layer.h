/*
 * class_layer.h --
 *
 *	One class layer for the store classes: the methods open, close, set,
 *	exists, names, unset, firstkey, nextkey, transaction, sync, syncmode
 *	and destroy, their argument rules, messages and error codes,
 *	transaction scripts with savepoints, and an object's lifetime, over
 *	the backend the extension links (backend.h). An extension creates
 *	its class with StoreClassCreate and may add methods of its own,
 *	which reach the backend's handle through StoreRecordOf.
 */
#ifndef MORVO_STORE_CLASS_LAYER_H
#define MORVO_STORE_CLASS_LAYER_H

#include <tcl.h>

#include "backend.h"
#include "morvo.h"

/*
 * StoreRecord -- attached to an object as its client data from the
 * first method that needs it (open, or a backend's own method) until the
 * object is deleted (Morvo's cleanup; with a Morvo before 1.2, destroy).
 */
struct StoreRecord {
    StoreHandle *handle;     /* the backend's, for the object's life */
    bool open;               /* a database is open */
    int syncMode;            /* 0 off, 1 commit, 2 always; off at open */
    struct Transaction *txn; /* the running transaction's levels, or null
                              * (levels.h) */
};

/*
 * StoreClassCreate --
 *	Provides PACKAGE VERSION and creates the backend's class, a subclass
 *	of Storage (package morvo::store), with the methods of the layer.
 * Results:
 *	TCL_OK with *clPtr set and the integer 1 as result, or the code and
 *	message of what failed (the package stays provided).
 */
int StoreClassCreate(Tcl_Interp *interp, const char *package,
                     const char *version, Morvo_Class **clPtr);

/* The record of OBJ, made and attached when it has none. */
StoreRecord *StoreRecordOf(Morvo_Object *obj);

/* The record attached to OBJ, or null; DATA an object's client data:
 * whether it is a record of this extension. */
StoreRecord *StoreRecordFound(Morvo_Object *obj);
bool StoreIsRecord(ClientData data);

/*
 * StoreRefusedOpen --
 *	For a method that must come before open: leaves "Called METHOD on
 *	'NAME', but open database was not closed before." (MORVO STORAGE
 *	ISOPEN) and returns 1 when OBJ has a database open; else 0.
 */
int StoreRefusedOpen(const char *method, Tcl_Interp *interp,
                     Morvo_Object *obj);

/*
 * StoreFailed --
 *	Leaves the message of a failure of the method METHOD on the object
 *	called NAME: "Called METHOD on 'NAME', but REASON" for STORE_CALL,
 *	otherwise the head WHAT and the reason in the form of f (backend.h),
 *	and f's error code, which it drops.
 * Results:
 *	TCL_ERROR.
 */
int StoreFailed(Tcl_Interp *interp, const char *method, const char *name,
                const std::string &what, StoreFailure *f);

/*
 * StoreMethodCmd --
 *	The handler of every method of the layer, called by Morvo with the
 *	receiving object as client data, objv[0] being the method's name,
 *	by which it finds the method. Exported for the test probe.
 * Results:
 *	TCL_OK with the method's result, or TCL_ERROR with a message.
 */
int StoreMethodCmd(ClientData cd, Tcl_Interp *interp, int objc,
                   Tcl_Obj *const objv[]);

/*
 * StoreCreateHelpers --
 *	Creates the tie's helper commands NS::Begin, NS::Commit and
 *	NS::Rollback (helpers.cpp), after learning from an object of the
 *	class how Morvo's object commands are told from others.
 * Results:
 *	TCL_OK, or the code and message of the object's creation.
 */
int StoreCreateHelpers(Tcl_Interp *interp, const char *ns);

/* Sets the result to the integer, in place when the result object is
 * unshared (Tcl_SetIntObj panics on a shared one). */
void StoreSetIntResult(Tcl_Interp *interp, int value);

#endif /* MORVO_STORE_CLASS_LAYER_H */
