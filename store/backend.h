/*
 * backend.h --
 *
 *	What a store class (Storage=Sdbm, Storage=Redis, ...) needs of the
 *	database behind it: a small table of operations, in the manner of
 *	Tcl's Tcl_ChannelType and SQLite's sqlite3_vfs. The class layer
 *	(class_layer.h) owns everything a script sees, the methods, their
 *	argument rules, messages and error codes, the levels of transaction
 *	scripts and the object's lifetime; a backend fetches, stores,
 *	removes, scans, and runs its own atomic transaction with savepoints
 *	inside it, and says why an operation failed (StoreFailure).
 *
 *	Each extension links the layer with one backend, which it names as
 *	storeClassBackend.
 */
#ifndef MORVO_STORE_BACKEND_H
#define MORVO_STORE_BACKEND_H

#include <tcl.h>

#include <string>

/* The backend's state for one object: its own structure, opaque here. */
struct StoreHandle;

/*
 * How the reason of a failure stands in the method's message. The layer
 * writes the message's head (which operation, which object, which key);
 * the backend says which form its reason takes:
 *	STORE_CALL	"Called METHOD on 'NAME', but REASON" (REASON ends in
 *			its own full stop)
 *	STORE_INLINE	"HEAD: REASON"
 *	STORE_BELOW	"HEAD." with "(REASON)" on the second line of the
 *			error info
 * HEAD is the operation's: "set of variable 'NAME' failed", "unset of
 * 'KEY' failed", "transaction on 'NAME' failed", "commit of transaction
 * on 'NAME' failed", "rollback of transaction on 'NAME' failed", "Open on
 * 'NAME' failed with 'FILE'". The reads (fetch, the scans), sync and
 * setSyncMode have no head: they fail in STORE_CALL; begin may; commit
 * and release, whose reason may stand after "commit of transaction on
 * 'NAME' failed", fail in STORE_INLINE.
 */
enum StoreForm { STORE_CALL, STORE_INLINE, STORE_BELOW };

/* Why an operation failed: the reason's form and words, and the error
 * code (a list, one reference held; StoreFailureClear, or the end of the
 * structure, drops it). */
struct StoreFailure {
    StoreForm form = STORE_CALL;
    std::string reason;
    Tcl_Obj *errorCode = nullptr;

    StoreFailure() = default;
    StoreFailure(const StoreFailure &) = delete;
    StoreFailure &operator=(const StoreFailure &) = delete;
    ~StoreFailure();
};

/* The key scans a handle keeps: the one of firstkey/nextkey, and the one
 * that names walks to its end. A backend may give both one position (the
 * engine has one cursor a handle). */
enum StoreScan { STORE_SCAN_KEYS, STORE_SCAN_NAMES };

/*
 * StoreBackend -- the operations. Those returning int give 0 for done,
 * -1 with *f filled for a failure, and where said 1 for "found". A
 * handle is made once per object (create) and freed with it (destroy);
 * open and close may come any number of times in between. The layer
 * calls the data operations only on an open handle.
 */
struct StoreBackend {
    const char *className; /* "Storage=Sdbm", for the type of messages */
    const char *openUsage; /* "open filename" */

    StoreHandle *(*create)(void);
    void (*destroy)(StoreHandle *h); /* closed first by the layer */

    /* Opens the database NAME (a file, a hash, ...). */
    int (*open)(Tcl_Interp *interp, StoreHandle *h, Tcl_Obj *name,
                StoreFailure *f);
    void (*close)(StoreHandle *h);

    /* 1 with *value (a new object; VALUE null: the existence alone), 0
     * when the key has none. Inside a transaction, its own changes. */
    int (*fetch)(StoreHandle *h, Tcl_Obj *key, Tcl_Obj **value,
                 StoreFailure *f);
    int (*store)(StoreHandle *h, Tcl_Obj *key, Tcl_Obj *value,
                 StoreFailure *f);
    /* 1 removed, 0 when the key had no value. */
    int (*remove)(StoreHandle *h, Tcl_Obj *key, StoreFailure *f);

    /* The first or next key of a scan: 1 with *key (a new object), 0 at
     * the end. */
    int (*scanFirst)(StoreHandle *h, StoreScan scan, Tcl_Obj **key,
                     StoreFailure *f);
    int (*scanNext)(StoreHandle *h, StoreScan scan, Tcl_Obj **key,
                    StoreFailure *f);

    /* The backend's atomic transaction: begin, then commit (which, when
     * it fails, leaves nothing applied) or rollback. */
    int (*begin)(StoreHandle *h, StoreFailure *f);
    int (*commit)(StoreHandle *h, StoreFailure *f);
    void (*rollback)(StoreHandle *h);
    /* A savepoint inside the transaction, and the end of the innermost:
     * KEEP hands its changes to the level around it, else they are
     * undone (a failure to undo them: the layer then dooms the
     * transaction to a rollback at its end). */
    int (*savepoint)(StoreHandle *h, StoreFailure *f);
    int (*release)(StoreHandle *h, bool keep, StoreFailure *f);

    /* Makes every change acknowledged so far durable; sets the sync mode
     * (0 off, 1 commit, 2 always; off at every open). */
    int (*sync)(StoreHandle *h, StoreFailure *f);
    int (*setSyncMode)(StoreHandle *h, int mode, StoreFailure *f);
};

/* The backend of the extension the layer is linked into. */
extern const StoreBackend storeClassBackend;

/* Fills *f (dropping what it held). CODE is taken as given, a new list
 * or one the caller holds a reference to. */
void StoreFail(StoreFailure *f, StoreForm form, const std::string &reason,
               Tcl_Obj *code);

/* Drops the error code *f holds. */
void StoreFailureClear(StoreFailure *f);

/* A new list of the words, as an error code. */
Tcl_Obj *StoreCode(std::initializer_list<const char *> words);

/* POSIX ENAME MESSAGE of errno ERR, as Tcl's own commands give it. */
Tcl_Obj *StorePosixCode(int err);

#endif /* MORVO_STORE_BACKEND_H */
