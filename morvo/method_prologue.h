/*
 * method_prologue.h --
 *
 *	The checks every method of a store class (Storage=Sdbm, Storage=Redis)
 *	starts with, in one place so that the classes give the same errors:
 *	the receiver is an object, the argument count fits the method, and
 *	the object has an open database; and the names of the sync modes.
 */
#ifndef MORVO_METHOD_PROLOGUE_H
#define MORVO_METHOD_PROLOGUE_H

#include <tcl.h>

#include "morvo.h"

/* What a method accepts. */
struct MorvoMethodRule {
    const char *name;  /* the method's name, for the not-open message */
    int minObjc;       /* counting the method name */
    int maxObjc;
    const char *usage; /* for the wrong-number-of-arguments error */
};

/*
 * MorvoMethodBegin --
 *	Checks that cd is an object ("expected Object but got ...", MORVO
 *	TYPE Object) and that objc fits the rule ('wrong # args: should be
 *	"OBJECT USAGE"', TCL WRONGARGS).
 * Results:
 *	TCL_OK with *objPtr set, or TCL_ERROR with the error left.
 */
int MorvoMethodBegin(const MorvoMethodRule &rule, ClientData cd,
                     Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                     Morvo_Object **objPtr);

/*
 * MorvoMethodNotOpen --
 *	Leaves "Called METHOD on 'OBJECT', but database was not opened yet."
 *	with the error code MORVO STORAGE NOTOPEN.
 * Results:
 *	TCL_ERROR.
 */
int MorvoMethodNotOpen(const MorvoMethodRule &rule, Tcl_Interp *interp,
                       Morvo_Object *obj);

/* The same, naming the object by NAME (a command that takes the object as
 * an argument names it as its caller did). */
int MorvoMethodNotOpenNamed(const MorvoMethodRule &rule, Tcl_Interp *interp,
                            Tcl_Obj *name);

/*
 * The sync modes of the store classes' syncmode method, by index: off,
 * commit and always, in the order of the engine's DBM_SYNC_OFF, _COMMIT
 * and _ALWAYS (0, 1, 2).
 */
extern const char *const morvoSyncModeNames[];

/*
 * MorvoGetSyncMode --
 *	Reads a sync mode name into *modePtr (0, 1 or 2), or leaves Tcl's
 *	'bad mode "X": must be off, commit, or always' (TCL LOOKUP INDEX mode
 *	X).
 * Results:
 *	TCL_OK or TCL_ERROR.
 */
int MorvoGetSyncMode(Tcl_Interp *interp, Tcl_Obj *name, int *modePtr);

#endif /* MORVO_METHOD_PROLOGUE_H */
