/*
 * storage.h --
 *
 *	Internal interface of the script binding: the per-object database
 *	record and the method handlers of the class Storage=Sdbm. The
 *	handlers are not exported from the library; the entry point
 *	(morvosdbm.cpp) attaches them to the class.
 */
#ifndef MORVOSDBM_STORAGE_H
#define MORVOSDBM_STORAGE_H

#include <tcl.h>

#include "sdbm.h"

/*
 * StorageRecord -- attached to an object as its client data while its
 * database is open. Allocated by open (Tcl_Alloc), closed and freed
 * (Tcl_Free) by close or, through Morvo's object cleanup, when the object
 * is deleted.
 */
struct StorageRecord {
    DBM *db;                 /* the open database */
    struct Transaction *txn; /* the running transaction's levels, or null
                              * (transaction.cpp) */
    int syncMode;            /* DBM_SYNC_OFF, _COMMIT or _ALWAYS, as given
                              * to dbm_set_sync; OFF at open */
};

/*
 * The method handlers. Each is called by Morvo with the receiving object
 * as client data, objv[0] being the method name. They return TCL_OK with
 * the method's result, or TCL_ERROR with a message.
 */
int StorageOpenCmd(ClientData cd, Tcl_Interp *interp, int objc,
                   Tcl_Obj *const objv[]);
int StorageCloseCmd(ClientData cd, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]);
int StorageSetCmd(ClientData cd, Tcl_Interp *interp, int objc,
                  Tcl_Obj *const objv[]);
int StorageExistsCmd(ClientData cd, Tcl_Interp *interp, int objc,
                     Tcl_Obj *const objv[]);
int StorageNamesCmd(ClientData cd, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]);
int StorageUnsetCmd(ClientData cd, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]);
int StorageFirstKeyCmd(ClientData cd, Tcl_Interp *interp, int objc,
                       Tcl_Obj *const objv[]);
int StorageNextKeyCmd(ClientData cd, Tcl_Interp *interp, int objc,
                      Tcl_Obj *const objv[]);
int StorageTransactionCmd(ClientData cd, Tcl_Interp *interp, int objc,
                          Tcl_Obj *const objv[]);
int StorageDestroyCmd(ClientData cd, Tcl_Interp *interp, int objc,
                      Tcl_Obj *const objv[]);
int StorageSyncCmd(ClientData cd, Tcl_Interp *interp, int objc,
                   Tcl_Obj *const objv[]);
int StorageSyncModeCmd(ClientData cd, Tcl_Interp *interp, int objc,
                       Tcl_Obj *const objv[]);

/*
 * The tie's helper commands ::morvo::store::sdbm::Begin, Commit and
 * Rollback, each called as "COMMAND object" with an object of
 * Storage=Sdbm (or a subclass) whose database is open. Not methods: the
 * class's interface stays that of the other store classes. They return
 * TCL_OK with an empty result, or TCL_ERROR with a message.
 */
int StorageBeginCmd(ClientData cd, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]);
int StorageCommitCmd(ClientData cd, Tcl_Interp *interp, int objc,
                     Tcl_Obj *const objv[]);
int StorageRollbackCmd(ClientData cd, Tcl_Interp *interp, int objc,
                       Tcl_Obj *const objv[]);

/*
 * LearnObjectCommand --
 *	Makes and deletes an object of Storage=Sdbm to learn the procedure of
 *	Morvo's object commands, by which the helper commands tell an object
 *	from other commands. Called by the entry point once the class has
 *	its methods.
 * Results:
 *	TCL_OK, or the code and message of the object's creation.
 */
int LearnObjectCommand(Tcl_Interp *interp);

/*
 * SetIntResult --
 *	Sets the interpreter's result to the integer value, in place when the
 *	result object is unshared (Tcl_SetIntObj panics on a shared object),
 *	otherwise as a new integer object.
 */
void SetIntResult(Tcl_Interp *interp, int value);


#endif /* MORVOSDBM_STORAGE_H */
