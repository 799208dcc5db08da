/*
 * morvo.h --
 *
 *	Public interface of the Morvo object system as used by C extensions:
 *	the object record, the operations on objects and classes, and the stub
 *	table through which a stubs-enabled extension calls them.
 *
 *	The Morvo package hands its stub table out as the client data of its
 *	package registration ("Morvo" 1.2). An extension defines USE_MORVO_STUBS
 *	before including this header, calls Morvo_InitStubs once in its entry
 *	point, and then calls every operation through the macros below.
 */
#ifndef MORVO_H
#define MORVO_H

#include <tcl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVO_VERSION "1.2"

/* The first version whose stub table has morvo_SetObjectCleanup. */
#define MORVO_CLEANUP_VERSION "1.2"

/* First word of the stub table, checked when an extension binds it. */
#define MORVO_STUBS_MAGIC 0x4d6f7276 /* "Morv" */

typedef struct Morvo_Class Morvo_Class; /* opaque */

/*
 * Releases the data an extension attached to an object; called by Morvo
 * when the object is deleted (see morvo_SetObjectCleanup).
 */
typedef void (Morvo_CleanupProc)(ClientData data);

/*
 * The record of one object. Methods receive a pointer to it as their client
 * data. Extensions read cmdName; the other fields belong to Morvo.
 */
typedef struct Morvo_Object {
    Tcl_Obj *cmdName;       /* the object's command name: during a method
                             * call the word it was called by (objv[0] of
                             * its command), else the name it was created
                             * with */
    Tcl_Command token;      /* the object's command, NULL once deleted */
    Morvo_Class *cl;        /* the object's class, NULL once deleted */
    ClientData clientData;  /* attached by Morvo_SetClientData */
    Morvo_CleanupProc *cleanup; /* set by Morvo_SetObjectCleanup, or NULL */
} Morvo_Object;

/*
 * The stub table. The order of the slots after the magic word is fixed:
 * extensions built against this header index it by position, and new
 * slots are only ever added at the end.
 */
typedef struct MorvoStubs {
    int magic; /* MORVO_STUBS_MAGIC */

    /* The class called name in interp, or NULL. Leaves the result alone. */
    Morvo_Class *(*morvo_GetClass)(Tcl_Interp *interp, const char *name);

    /*
     * Gives every instance of cl (and of its subclasses) the method name,
     * answered by calling proc with the instance as client data; objv[0]
     * is the method name. clientData and deleteProc are kept with the
     * method; deleteProc(clientData) runs when the method is replaced or
     * its class deleted. Returns TCL_OK, or TCL_ERROR for a NULL class.
     */
    int (*morvo_AddInstanceMethod)(Tcl_Interp *interp, Morvo_Class *cl,
                                   const char *name, Tcl_ObjCmdProc *proc,
                                   ClientData clientData,
                                   Tcl_CmdDeleteProc *deleteProc);

    /* Sets the result to the concatenation of the strings up to a NULL;
     * returns TCL_ERROR. The caller sets the error code. */
    int (*morvo_ErrorMessage)(Tcl_Interp *interp, ...);

    /* Leaves 'wrong # args: should be "OBJECT USAGE"' with the error code
     * TCL WRONGARGS (from 1.2 on); returns TCL_ERROR. */
    int (*morvo_WrongArgCount)(Tcl_Interp *interp, Tcl_Obj *object,
                               const char *usage);

    /* Leaves 'expected TYPE but got "VALUE"' with the error code MORVO
     * TYPE TYPE (from 1.2 on); returns TCL_ERROR. */
    int (*morvo_WrongType)(Tcl_Interp *interp, Tcl_Obj *value,
                           const char *type);

    /* Attaches data to obj (NULL detaches). */
    void (*morvo_SetClientData)(Morvo_Object *obj, ClientData data);

    /* The data last attached to obj, or NULL. */
    ClientData (*morvo_GetClientData)(Morvo_Object *obj);

    /*
     * Sets the procedure that releases the data attached to obj when obj
     * is deleted: by "destroy", a rename to {}, or the deletion of its
     * class or of its interpreter. It runs once, after the last method
     * call on the object has returned, with the data attached at that
     * time, and not at all when that is NULL. NULL sets no procedure.
     * (The last slot, added in 1.2: tables of 1.1 end before it, so an
     * extension calls it only where MORVO_CLEANUP_VERSION is present.)
     */
    void (*morvo_SetObjectCleanup)(Morvo_Object *obj, Morvo_CleanupProc *proc);
} MorvoStubs;

/*
 * Morvo_InitStubs --
 *	Requires the package "Morvo" (version, exact as for package require)
 *	and binds its stub table. Defined in morvo_stubs.cpp, which each
 *	stubs-enabled extension links (the target morvo_stubs).
 * Results:
 *	The version of Morvo present, or NULL when the package cannot be
 *	required (Tcl leaves its message) or registered no stub table (the
 *	result is left as the require left it). A table bound earlier stays
 *	bound when this fails.
 */
const char *Morvo_InitStubs(Tcl_Interp *interp, const char *version,
                            int exact);

#ifdef USE_MORVO_STUBS

extern const MorvoStubs *morvoStubsPtr;

/* Whether the bound table has morvo_SetObjectCleanup (MORVO_CLEANUP_VERSION
 * present); written with morvoStubsPtr. */
extern int morvoHasObjectCleanup;

#define Morvo_GetClass (morvoStubsPtr->morvo_GetClass)
#define Morvo_AddInstanceMethod (morvoStubsPtr->morvo_AddInstanceMethod)
#define Morvo_ErrorMessage (morvoStubsPtr->morvo_ErrorMessage)
#define Morvo_WrongArgCount (morvoStubsPtr->morvo_WrongArgCount)
#define Morvo_WrongType (morvoStubsPtr->morvo_WrongType)
#define Morvo_SetClientData (morvoStubsPtr->morvo_SetClientData)
#define Morvo_GetClientData (morvoStubsPtr->morvo_GetClientData)
#define Morvo_SetObjectCleanup (morvoStubsPtr->morvo_SetObjectCleanup)

#endif /* USE_MORVO_STUBS */

#ifdef __cplusplus
}
#endif

#endif /* MORVO_H */
