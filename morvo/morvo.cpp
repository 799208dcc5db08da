/*
 * morvo.cpp --
 *
 *	A small object system for Tcl, loaded as the package "Morvo" 1.2: the
 *	command "Class NAME ?-superclass SUPER?" makes a class, which is itself
 *	a command; "CLASS create NAME" or "CLASS NAME" makes an instance, also a
 *	command. Calling an instance with a method name runs the method found
 *	first along the class's superclass chain. Methods are written in C and
 *	attached through the stub table (morvo.h), which the package hands out
 *	as its client data.
 *
 *	Lifetimes: a class lives as long as its command; deleting a class
 *	command (by "CLASS destroy", rename or interpreter deletion) first
 *	deletes its subclasses and its instances. An instance lives as long as
 *	its command ("NAME destroy" deletes it). A class whose deletion has
 *	begun takes no new subclass or instance: the scripts of delete traces
 *	on its instances run while it is being deleted and can still find it
 *	by name. Records are freed through Tcl_EventuallyFree, so a method may
 *	destroy its own object or class; an object's record is freed after the
 *	cleanup procedure its extension set (if any) released the object's
 *	data. Records come from the C allocator (not Tcl_Alloc), so that the
 *	sanitizer build sees every one of them, freed or leaked.
 */

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "morvo.h"
#include "tcl_compat.h"

/* One instance method: the handler and what it was registered with. */
struct MethodRec {
    Tcl_ObjCmdProc *proc;
    ClientData clientData;
    Tcl_CmdDeleteProc *deleteProc;
};

struct Morvo_Class {
    Tcl_Obj *cmdName;          /* the class's command name, as created */
    Tcl_Command token;         /* the class's command, NULL once deleted */
    Tcl_Interp *interp;        /* where the commands live */
    Morvo_Class *super;        /* superclass, or NULL */
    Tcl_HashTable methods;     /* method name -> MethodRec* */
    Tcl_HashTable instances;   /* Morvo_Object* -> unused */
    Tcl_HashTable subclasses;  /* Morvo_Class* -> unused */
    int deleting;              /* its command's deletion has begun */
};

/* malloc that, like Tcl_Alloc, does not return when memory runs out. */
static void *
Allocate(size_t size)
{
    void *p = malloc(size);
    if (p == NULL) {
        Tcl_Panic("Morvo: out of memory");
    }
    return p;
}

static int ClassCmd(ClientData cd, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]);

/*
 *----------------------------------------------------------------------
 * Error operations.
 *----------------------------------------------------------------------
 */

static int
ErrorMessage(Tcl_Interp *interp, ...)
{
    Tcl_Obj *msg = Tcl_NewObj();
    va_list args;
    va_start(args, interp);
    const char *piece;
    while ((piece = va_arg(args, const char *)) != NULL) {
        Tcl_AppendToObj(msg, piece, -1);
    }
    va_end(args);
    Tcl_SetObjResult(interp, msg);
    return TCL_ERROR;
}

static int
WrongArgCount(Tcl_Interp *interp, Tcl_Obj *object, const char *usage)
{
    Tcl_Obj *msg = Tcl_NewStringObj("wrong # args: should be \"", -1);
    if (object != NULL) {
        Tcl_AppendObjToObj(msg, object);
        Tcl_AppendToObj(msg, " ", 1);
    }
    Tcl_AppendToObj(msg, usage != NULL ? usage : "", -1);
    Tcl_AppendToObj(msg, "\"", 1);
    Tcl_SetObjResult(interp, msg);
    Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", (char *)NULL);
    return TCL_ERROR;
}

static int
WrongType(Tcl_Interp *interp, Tcl_Obj *value, const char *type)
{
    Tcl_Obj *msg = Tcl_NewStringObj("expected ", -1);
    Tcl_AppendToObj(msg, type != NULL ? type : "value", -1);
    if (value != NULL) {
        Tcl_AppendToObj(msg, " but got \"", -1);
        Tcl_AppendObjToObj(msg, value);
        Tcl_AppendToObj(msg, "\"", 1);
    } else {
        Tcl_AppendToObj(msg, " but got none", -1);
    }
    Tcl_SetObjResult(interp, msg);
    Tcl_SetErrorCode(interp, "MORVO", "TYPE", type != NULL ? type : "value",
                     (char *)NULL);
    return TCL_ERROR;
}

/*
 *----------------------------------------------------------------------
 * Client data.
 *----------------------------------------------------------------------
 */

static void
SetClientData(Morvo_Object *obj, ClientData data)
{
    if (obj != NULL) {
        obj->clientData = data;
    }
}

static ClientData
GetClientData(Morvo_Object *obj)
{
    return obj != NULL ? obj->clientData : NULL;
}

static void
SetObjectCleanup(Morvo_Object *obj, Morvo_CleanupProc *proc)
{
    if (obj != NULL) {
        obj->cleanup = proc;
    }
}

/*
 *----------------------------------------------------------------------
 * LookupClass --
 *	Finds the class whose command is called name, as command lookup
 *	would from the current namespace.
 * Results:
 *	The class, or NULL if name is no class command. The interpreter's
 *	result is not changed.
 *----------------------------------------------------------------------
 */

static Morvo_Class *
LookupClass(Tcl_Interp *interp, const char *name)
{
    Tcl_CmdInfo info;
    if (name == NULL || !Tcl_GetCommandInfo(interp, name, &info)
        || info.objProc != ClassCmd) {
        return NULL;
    }
    return static_cast<Morvo_Class *>(info.objClientData);
}

static Morvo_Class *
GetClass(Tcl_Interp *interp, const char *name)
{
    return LookupClass(interp, name);
}

static void
FreeMethod(MethodRec *m)
{
    if (m->deleteProc != NULL) {
        m->deleteProc(m->clientData);
    }
    free(m);
}

static int
AddInstanceMethod(Tcl_Interp *, Morvo_Class *cl, const char *name,
                  Tcl_ObjCmdProc *proc, ClientData clientData,
                  Tcl_CmdDeleteProc *deleteProc)
{
    if (cl == NULL || name == NULL || proc == NULL) {
        return TCL_ERROR;
    }
    auto *m = static_cast<MethodRec *>(Allocate(sizeof(MethodRec)));
    m->proc = proc;
    m->clientData = clientData;
    m->deleteProc = deleteProc;
    int isNew;
    Tcl_HashEntry *e = Tcl_CreateHashEntry(&cl->methods, name, &isNew);
    if (!isNew) {
        FreeMethod(static_cast<MethodRec *>(Tcl_GetHashValue(e)));
    }
    Tcl_SetHashValue(e, m);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 * Objects.
 *----------------------------------------------------------------------
 */

/*
 * FreeObject --
 *	Frees an object's record once its command is gone and no method call
 *	on it runs; first the extension that attached data releases it.
 */
static void
FreeObject(Morvo_FreeProcArg p)
{
    auto *obj = reinterpret_cast<Morvo_Object *>(p);
    if (obj->cleanup != NULL && obj->clientData != NULL) {
        obj->cleanup(obj->clientData);
    }
    Tcl_DecrRefCount(obj->cmdName);
    free(p);
}

/*
 * ObjectDeleted --
 *	Delete callback of an object's command: unlinks the object from its
 *	class. The record goes once no method call on it is running; data
 *	attached with Morvo_SetClientData is released then by the cleanup
 *	procedure its owner set, and otherwise not touched.
 */
static void
ObjectDeleted(ClientData cd)
{
    auto *obj = static_cast<Morvo_Object *>(cd);
    if (obj->cl != NULL) {
        Tcl_HashEntry *e = Tcl_FindHashEntry(&obj->cl->instances,
                                             reinterpret_cast<char *>(obj));
        if (e != NULL) {
            Tcl_DeleteHashEntry(e);
        }
        obj->cl = NULL;
    }
    obj->token = NULL;
    Tcl_EventuallyFree(obj, FreeObject);
}

/*
 * ObjectCmd --
 *	The command of an object: "NAME method ?arg ...?". Runs the first
 *	method of that name along the class chain with the object as client
 *	data and objv from the method name on; "destroy" deletes the object.
 */
static int
ObjectCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    auto *obj = static_cast<Morvo_Object *>(cd);
    if (objc < 2) {
        return WrongArgCount(interp, objv[0], "method ?arg ...?");
    }
    const char *method = Tcl_GetString(objv[1]);
    for (Morvo_Class *c = obj->cl; c != NULL; c = c->super) {
        Tcl_HashEntry *e = Tcl_FindHashEntry(&c->methods, method);
        if (e != NULL) {
            auto *m = static_cast<MethodRec *>(Tcl_GetHashValue(e));
            Tcl_ObjCmdProc *proc = m->proc;
            Tcl_Preserve(obj);
            /* For the call, the object is named as it was called (Tcl's
             * objv[0]), so that its messages name it as the script does
             * after a rename; the name before comes back afterwards, for
             * a call around this one. */
            Tcl_Obj *before = obj->cmdName;
            obj->cmdName = objv[0];
            Tcl_IncrRefCount(obj->cmdName);
            int code = proc(obj, interp, objc - 1, objv + 1);
            Tcl_DecrRefCount(obj->cmdName);
            obj->cmdName = before;
            Tcl_Release(obj);
            return code;
        }
    }
    if (strcmp(method, "destroy") == 0) {
        if (objc != 2) {
            return WrongArgCount(interp, objv[0], "destroy");
        }
        Tcl_DeleteCommandFromToken(interp, obj->token);
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    ErrorMessage(interp, "unknown method \"", method, "\" for object \"",
                 Tcl_GetString(objv[0]), "\"", (char *)NULL);
    Tcl_SetErrorCode(interp, "MORVO", "LOOKUP", "METHOD", method, (char *)NULL);
    return TCL_ERROR;
}

/*
 * CommandExists --
 *	Leaves an error and returns 1 if a command called name exists, so
 *	that making a class or object never silently replaces a command.
 */
static int
CommandExists(Tcl_Interp *interp, const char *name)
{
    Tcl_CmdInfo info;
    if (Tcl_GetCommandInfo(interp, name, &info)) {
        ErrorMessage(interp, "command \"", name, "\" already exists",
                     (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "EXISTS", name, (char *)NULL);
        return 1;
    }
    return 0;
}

/*
 * BeingDeleted --
 *	Leaves an error and returns 1 if the deletion of cl has begun: a
 *	subclass or instance made now would outlive the class record.
 */
static int
BeingDeleted(Tcl_Interp *interp, Morvo_Class *cl)
{
    if (cl->deleting) {
        ErrorMessage(interp, "class \"", Tcl_GetString(cl->cmdName),
                     "\" is being deleted", (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "DELETING",
                         Tcl_GetString(cl->cmdName), (char *)NULL);
        return 1;
    }
    return 0;
}

static int
CreateObject(Tcl_Interp *interp, Morvo_Class *cl, Tcl_Obj *nameObj)
{
    if (BeingDeleted(interp, cl)) {
        return TCL_ERROR;
    }
    const char *name = Tcl_GetString(nameObj);
    if (name[0] == '\0') {
        ErrorMessage(interp, "object name must not be empty", (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "EMPTYNAME", (char *)NULL);
        return TCL_ERROR;
    }
    if (CommandExists(interp, name)) {
        return TCL_ERROR;
    }
    auto *obj = static_cast<Morvo_Object *>(Allocate(sizeof(Morvo_Object)));
    obj->cmdName = Tcl_NewStringObj(name, -1);
    Tcl_IncrRefCount(obj->cmdName);
    obj->cl = cl;
    obj->clientData = NULL;
    obj->cleanup = NULL;
    obj->token = Tcl_CreateObjCommand(interp, name, ObjectCmd, obj,
                                      ObjectDeleted);
    int isNew;
    Tcl_CreateHashEntry(&cl->instances, reinterpret_cast<char *>(obj),
                        &isNew);
    Tcl_SetObjResult(interp, obj->cmdName);
    return TCL_OK;
}

/*
 *----------------------------------------------------------------------
 * Classes.
 *----------------------------------------------------------------------
 */

static void
FreeClass(Morvo_FreeProcArg p)
{
    auto *cl = reinterpret_cast<Morvo_Class *>(p);
    Tcl_DecrRefCount(cl->cmdName);
    free(p);
}

/*
 * ClassDeleted --
 *	Delete callback of a class's command: marks the class as being
 *	deleted (so that the delete traces of its instances can add nothing to
 *	it), deletes the subclasses and the instances (each entry is unlinked
 *	before its command goes, so their callbacks do not touch this class),
 *	unlinks the class from its superclass and frees the methods.
 */
static void
ClassDeleted(ClientData cd)
{
    auto *cl = static_cast<Morvo_Class *>(cd);
    cl->deleting = 1;
    Tcl_HashSearch search;
    Tcl_HashEntry *e;
    while ((e = Tcl_FirstHashEntry(&cl->subclasses, &search)) != NULL) {
        auto *sub = reinterpret_cast<Morvo_Class *>(
            Tcl_GetHashKey(&cl->subclasses, e));
        Tcl_DeleteHashEntry(e);
        sub->super = NULL;
        if (sub->token != NULL) {
            Tcl_DeleteCommandFromToken(cl->interp, sub->token);
        }
    }
    while ((e = Tcl_FirstHashEntry(&cl->instances, &search)) != NULL) {
        auto *obj = reinterpret_cast<Morvo_Object *>(
            Tcl_GetHashKey(&cl->instances, e));
        Tcl_DeleteHashEntry(e);
        obj->cl = NULL;
        if (obj->token != NULL) {
            Tcl_DeleteCommandFromToken(cl->interp, obj->token);
        }
    }
    if (cl->super != NULL) {
        e = Tcl_FindHashEntry(&cl->super->subclasses,
                              reinterpret_cast<char *>(cl));
        if (e != NULL) {
            Tcl_DeleteHashEntry(e);
        }
        cl->super = NULL;
    }
    for (e = Tcl_FirstHashEntry(&cl->methods, &search); e != NULL;
         e = Tcl_NextHashEntry(&search)) {
        FreeMethod(static_cast<MethodRec *>(Tcl_GetHashValue(e)));
    }
    Tcl_DeleteHashTable(&cl->methods);
    Tcl_DeleteHashTable(&cl->instances);
    Tcl_DeleteHashTable(&cl->subclasses);
    cl->token = NULL;
    Tcl_EventuallyFree(cl, FreeClass);
}

static int
CompareNames(const void *a, const void *b)
{
    return strcmp(*static_cast<const char *const *>(a),
                  *static_cast<const char *const *>(b));
}

/* The names of the class's own instance methods, sorted. */
static Tcl_Obj *
InstCommands(Morvo_Class *cl)
{
    Tcl_Size n = cl->methods.numEntries;
    auto **names = static_cast<const char **>(
        Allocate(sizeof(const char *) * (n > 0 ? n : 1)));
    Tcl_Size i = 0;
    Tcl_HashSearch search;
    for (Tcl_HashEntry *e = Tcl_FirstHashEntry(&cl->methods, &search);
         e != NULL; e = Tcl_NextHashEntry(&search)) {
        names[i++] = static_cast<const char *>(Tcl_GetHashKey(&cl->methods, e));
    }
    qsort(names, n, sizeof(const char *), CompareNames);
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    for (i = 0; i < n; i++) {
        Tcl_ListObjAppendElement(NULL, list, Tcl_NewStringObj(names[i], -1));
    }
    free(names);
    return list;
}

/*
 * ClassCmd --
 *	The command of a class:
 *	    CLASS create NAME       make an instance
 *	    CLASS NAME              the same
 *	    CLASS info instcommands the class's own instance methods
 *	    CLASS destroy           delete the class, its subclasses and all
 *	                            their instances
 */
static int
ClassCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    auto *cl = static_cast<Morvo_Class *>(cd);
    if (objc < 2) {
        return WrongArgCount(interp, cl->cmdName, "create name");
    }
    const char *sub = Tcl_GetString(objv[1]);
    if (strcmp(sub, "create") == 0) {
        if (objc != 3) {
            return WrongArgCount(interp, cl->cmdName, "create name");
        }
        return CreateObject(interp, cl, objv[2]);
    }
    if (strcmp(sub, "info") == 0) {
        if (objc != 3) {
            return WrongArgCount(interp, cl->cmdName, "info instcommands");
        }
        if (strcmp(Tcl_GetString(objv[2]), "instcommands") != 0) {
            ErrorMessage(interp, "unknown info option \"",
                         Tcl_GetString(objv[2]), "\": must be instcommands",
                         (char *)NULL);
            Tcl_SetErrorCode(interp, "MORVO", "LOOKUP", "INFO",
                             Tcl_GetString(objv[2]), (char *)NULL);
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, InstCommands(cl));
        return TCL_OK;
    }
    if (strcmp(sub, "destroy") == 0) {
        if (objc != 2) {
            return WrongArgCount(interp, cl->cmdName, "destroy");
        }
        Tcl_DeleteCommandFromToken(interp, cl->token);
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    if (objc != 2) {
        return WrongArgCount(interp, cl->cmdName, "create name");
    }
    return CreateObject(interp, cl, objv[1]);
}

/*
 * ClassCreateCmd --
 *	The command "Class NAME ?-superclass SUPER?": makes the class NAME
 *	and returns its name.
 */
static int
ClassCreateCmd(ClientData, Tcl_Interp *interp, int objc,
               Tcl_Obj *const objv[])
{
    if ((objc != 2 && objc != 4)
        || (objc == 4 && strcmp(Tcl_GetString(objv[2]), "-superclass") != 0)) {
        return WrongArgCount(interp, objv[0], "name ?-superclass superclass?");
    }
    Morvo_Class *super = NULL;
    if (objc == 4) {
        super = LookupClass(interp, Tcl_GetString(objv[3]));
        if (super == NULL) {
            ErrorMessage(interp, "no such class \"", Tcl_GetString(objv[3]),
                         "\"", (char *)NULL);
            Tcl_SetErrorCode(interp, "MORVO", "LOOKUP", "CLASS",
                             Tcl_GetString(objv[3]), (char *)NULL);
            return TCL_ERROR;
        }
        if (BeingDeleted(interp, super)) {
            return TCL_ERROR;
        }
    }
    const char *name = Tcl_GetString(objv[1]);
    if (name[0] == '\0') {
        ErrorMessage(interp, "class name must not be empty", (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "EMPTYNAME", (char *)NULL);
        return TCL_ERROR;
    }
    if (CommandExists(interp, name)) {
        return TCL_ERROR;
    }
    auto *cl = static_cast<Morvo_Class *>(Allocate(sizeof(Morvo_Class)));
    cl->cmdName = Tcl_NewStringObj(name, -1);
    Tcl_IncrRefCount(cl->cmdName);
    cl->interp = interp;
    cl->super = super;
    cl->deleting = 0;
    Tcl_InitHashTable(&cl->methods, TCL_STRING_KEYS);
    Tcl_InitHashTable(&cl->instances, TCL_ONE_WORD_KEYS);
    Tcl_InitHashTable(&cl->subclasses, TCL_ONE_WORD_KEYS);
    cl->token = Tcl_CreateObjCommand(interp, name, ClassCmd, cl, ClassDeleted);
    if (super != NULL) {
        int isNew;
        Tcl_CreateHashEntry(&super->subclasses, reinterpret_cast<char *>(cl),
                            &isNew);
    }
    Tcl_SetObjResult(interp, cl->cmdName);
    return TCL_OK;
}

/* The table handed to extensions; slot order as in morvo.h. */
static const MorvoStubs morvoStubs = {
    MORVO_STUBS_MAGIC,
    GetClass,
    AddInstanceMethod,
    ErrorMessage,
    WrongArgCount,
    WrongType,
    SetClientData,
    GetClientData,
    SetObjectCleanup,
};

/*
 *----------------------------------------------------------------------
 * Morvo_Init --
 *	Entry point of the library: binds Tcl's stubs, creates the command
 *	"::Class" and provides the package "Morvo" 1.2 with the stub table
 *	as its client data.
 * Results:
 *	TCL_OK, or TCL_ERROR with a message.
 *----------------------------------------------------------------------
 */

extern "C" __attribute__((visibility("default"))) int
Morvo_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6-", 0) == NULL) {
        return TCL_ERROR;
    }
    if (Tcl_CreateObjCommand(interp, "::Class", ClassCreateCmd, NULL, NULL)
        == NULL) {
        return TCL_ERROR;
    }
    return Tcl_PkgProvideEx(interp, "Morvo", MORVO_VERSION,
                            const_cast<MorvoStubs *>(&morvoStubs));
}
