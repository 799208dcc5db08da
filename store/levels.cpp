/*
 * levels.cpp --
 *
 *	The levels of the method transaction on one object of a store class
 *	(levels.h): the backend's transaction for the outermost, its
 *	savepoints inside it, and the ends that come from outside them
 *	(a limit of the interpreter, the end of the thread).
 */

#include <errno.h>

#include <vector>

#include "class_layer.h"
#include "levels.h"

struct Transaction {
    int depth = 0;      /* levels running; 1 is the backend's alone */
    StoreFailure doomed; /* why a savepoint was not undone: no reason
                          * while none failed */
    bool cancelled = false; /* the backend's transaction was rolled back
                             * from outside (TransactionCancel) */
    Tcl_Interp *limitInterp = nullptr; /* whose limits cancel it (an
                                        * outermost level of Begin) */
    bool limitReached = false; /* a limit of limitInterp was reached and
                                * its end is not settled yet */
    Tcl_AsyncHandler settleAsync = nullptr; /* settles it after the next
                                             * command */
    Tcl_Interp *traceInterp = nullptr; /* where settleTrace is */
    Tcl_Trace settleTrace = nullptr; /* watches the commands of the
                                      * parent of limitInterp, where the
                                      * limit's callbacks run */
    int settleLevel = -1; /* the level of the callback's commands there,
                           * -1 before the first */
    bool watchingCallback = false; /* the parent has a callback on the
                                    * limit reached, which settleTrace
                                    * waits out */
    bool inLookup = false; /* HasLimitCallback runs in the parent */
    bool commandBound = false; /* begun for one command of limitInterp
                                * (Begin -command), which has a parent:
                                * settleTrace stays while it runs */
    std::vector<bool> begun; /* per level, outermost first: started by
                              * the command Begin */
};

namespace {

void CancelAtLimit(ClientData data, Tcl_Interp *interp);
void CancelAtThreadExit(ClientData data);
int SettleAsync(ClientData data, Tcl_Interp *interp, int code);

/* The limits of an interpreter that cancel a transaction of Begin. */
constexpr int CANCELLING_LIMITS[] = {TCL_LIMIT_COMMANDS, TCL_LIMIT_TIME};

/* Removes the trace of REC that watches a limit's callbacks, if any. */
void
DropSettleTrace(StoreRecord *rec)
{
    Transaction *txn = rec->txn;
    if (txn->settleTrace != nullptr) {
        Tcl_Trace trace = txn->settleTrace;
        txn->settleTrace = nullptr;
        Tcl_DeleteTrace(txn->traceInterp, trace);
    }
    txn->traceInterp = nullptr;
}

/* Stops REC's transaction from being cancelled by the limits of its
 * interpreter. */
void
UnwatchLimits(StoreRecord *rec)
{
    Transaction *txn = rec->txn;
    if (txn->limitInterp != nullptr) {
        for (int type : CANCELLING_LIMITS) {
            Tcl_LimitRemoveHandler(txn->limitInterp, type, CancelAtLimit, rec);
        }
        txn->limitInterp = nullptr;
    }
    if (txn->settleAsync != nullptr) {
        Tcl_AsyncDelete(txn->settleAsync);
        txn->settleAsync = nullptr;
    }
    DropSettleTrace(rec);
    txn->limitReached = false;
}

/*
 * TransactionCancel --
 *	Aborts REC's engine transaction, releasing its lock, and keeps its
 *	levels as placeholders (transaction.h). Runs in the thread of the
 *	transaction: once a limit reached is settled (SettleNow), or from a
 *	thread-exit handler.
 */
void
TransactionCancel(StoreRecord *rec)
{
    Transaction *txn = rec->txn;
    if (txn == nullptr || txn->cancelled) {
        return;
    }
    UnwatchLimits(rec);
    Tcl_DeleteThreadExitHandler(CancelAtThreadExit, rec);
    storeClassBackend.rollback(rec->handle);
    txn->cancelled = true;
}

int SettleTraceProc(ClientData data, Tcl_Interp *interp, int level,
                    const char *command, Tcl_Command token, int objc,
                    Tcl_Obj *const objv[]);
void SettleTraceDeleted(ClientData data);

/* Ends the wait of REC's transaction for the end of a limit reached:
 * cancelled when the limit is still exceeded, going on when a handler
 * raised it. */
void
SettleNow(StoreRecord *rec)
{
    Transaction *txn = rec->txn;
    if (Tcl_LimitExceeded(txn->limitInterp)) {
        TransactionCancel(rec);
        return;
    }
    txn->limitReached = false;
    txn->watchingCallback = false;
    if (!txn->commandBound) {
        DropSettleTrace(rec);
    }
}

/* Puts REC's trace on the commands of PARENT. */
void
WatchParent(StoreRecord *rec, Tcl_Interp *parent)
{
    Transaction *txn = rec->txn;
    txn->traceInterp = parent;
    txn->settleTrace = Tcl_CreateObjTrace(
        parent, 0, TCL_ALLOW_INLINE_COMPILATION, SettleTraceProc, rec,
        SettleTraceDeleted);
}

/* Whether PARENT has a callback on a command or time limit of LIMITED
 * (interp limit -command), which may raise it. PARENT's result and
 * error state are kept. */
bool
HasLimitCallback(Tcl_Interp *parent, Tcl_Interp *limited)
{
    Tcl_InterpState state = Tcl_SaveInterpState(parent, TCL_OK);
    bool found = false;
    if (Tcl_GetInterpPath(parent, limited) == TCL_OK) {
        Tcl_Obj *words[5] = {
            Tcl_NewStringObj("::interp", -1), Tcl_NewStringObj("limit", -1),
            Tcl_DuplicateObj(Tcl_GetObjResult(parent)), nullptr,
            Tcl_NewStringObj("-command", -1)};
        for (int i : {0, 1, 2, 4}) {
            Tcl_IncrRefCount(words[i]);
        }
        for (const char *type : {"commands", "time"}) {
            words[3] = Tcl_NewStringObj(type, -1);
            Tcl_IncrRefCount(words[3]);
            if (Tcl_EvalObjv(parent, 5, words, TCL_EVAL_GLOBAL) == TCL_OK
                && Tcl_GetCharLength(Tcl_GetObjResult(parent)) > 0) {
                found = true;
            }
            Tcl_DecrRefCount(words[3]);
        }
        for (int i : {0, 1, 2, 4}) {
            Tcl_DecrRefCount(words[i]);
        }
    }
    Tcl_RestoreInterpState(parent, state);
    return found;
}

/*
 * CancelAtLimit, SettleAsync, SettleTraceProc --
 *	A limit reached in the interpreter of a transaction of Begin. Still
 *	exceeded once the limit's handlers ran, it stops the commands that
 *	would end the transaction (its error unwinds them without their
 *	leave traces), and the transaction is cancelled. Raised by one of
 *	them (interp limit -command, a time slice), it stops nothing, and the
 *	transaction goes on. The limit handler of the transaction runs before
 *	the callbacks registered earlier, so it only notes the limit; the
 *	next command to complete in the limited interpreter (one the error
 *	unwinds, or one after the raise), or the event loop, settles it.
 *	The callbacks of the parent run in the parent, whose commands a trace
 *	then watches: those of the callback come at one level, the first's;
 *	one at a lower level comes after the callback and the limited
 *	commands. (A callback of another interpreter is not seen: the
 *	transaction is cancelled as if there were none.)
 */
void
CancelAtLimit(ClientData data, Tcl_Interp *limited)
{
    auto *rec = static_cast<StoreRecord *>(data);
    Transaction *txn = rec->txn;
    Tcl_Interp *parent = Tcl_GetParent(limited);
    /* The look-up's commands in the parent settle nothing. */
    txn->inLookup = true;
    bool callback = parent != nullptr && HasLimitCallback(parent, limited);
    txn->inLookup = false;
    if (txn->cancelled) {
        return;
    }
    txn->limitReached = true;
    txn->settleLevel = -1;
    txn->watchingCallback = callback;
    if (callback && txn->settleTrace == nullptr) {
        WatchParent(rec, parent);
    }
    Tcl_AsyncMark(txn->settleAsync);
}

int
SettleAsync(ClientData data, Tcl_Interp *interp, int code)
{
    auto *rec = static_cast<StoreRecord *>(data);
    Transaction *txn = rec->txn;
    if (!txn->limitReached || txn->inLookup) {
        return code;
    }
    if (interp == nullptr || interp == txn->limitInterp
        || !txn->watchingCallback || !Tcl_LimitExceeded(txn->limitInterp)) {
        SettleNow(rec);
    }
    return code;
}

int
SettleTraceProc(ClientData data, Tcl_Interp *, int level, const char *,
                Tcl_Command, int, Tcl_Obj *const[])
{
    auto *rec = static_cast<StoreRecord *>(data);
    Transaction *txn = rec->txn;
    if (txn->inLookup) {
        return TCL_OK;
    }
    if (!txn->limitReached) {
        /* A command of the parent while the limited interpreter evaluates
         * nothing: the command the transaction was begun for has ended
         * without ending it (interp cancel -unwind stops the tie's leave
         * trace as a limit does). */
        if (!txn->commandBound) {
            DropSettleTrace(rec);
        } else if (!Tcl_InterpActive(txn->limitInterp)) {
            TransactionCancel(rec);
        }
    } else if (!txn->watchingCallback
               || !Tcl_LimitExceeded(txn->limitInterp)) {
        SettleNow(rec);
    } else if (txn->settleLevel < 0) {
        txn->settleLevel = level;
    } else if (level < txn->settleLevel) {
        SettleNow(rec);
    }
    return TCL_OK;
}

/* The trace is gone (DropSettleTrace, or its interpreter was deleted). */
void
SettleTraceDeleted(ClientData data)
{
    auto *rec = static_cast<StoreRecord *>(data);
    if (rec->txn != nullptr) {
        rec->txn->settleTrace = nullptr;
    }
}

/* The thread-exit handler: a thread that ends (thread::exit) deletes no
 * interpreter, and its transaction would keep the lock for good. */
void
CancelAtThreadExit(ClientData data)
{
    TransactionCancel(static_cast<StoreRecord *>(data));
}

/* Frees the levels of REC, which runs no transaction any more. */
void
FreeTransaction(StoreRecord *rec)
{
    if (!rec->txn->cancelled) {
        UnwatchLimits(rec);
        Tcl_DeleteThreadExitHandler(CancelAtThreadExit, rec);
    }
    StoreFailureClear(&rec->txn->doomed);
    delete rec->txn;
    rec->txn = nullptr;
}

/* Fills *f with ECANCELED, the error of a cancelled transaction. */
void
Cancelled(StoreFailure *f)
{
    StoreFail(f, STORE_INLINE, Tcl_ErrnoMsg(ECANCELED),
              StorePosixCode(ECANCELED));
}

} // namespace

int
TransactionEnter(StoreRecord *rec, Tcl_Interp *interp, bool begun,
                 bool commandBound, StoreFailure *f)
{
    const StoreBackend &b = storeClassBackend;
    if (rec->txn == nullptr) {
        if (b.begin(rec->handle, f) != 0) {
            return -1;
        }
        rec->txn = new Transaction;
        rec->txn->depth = 1;
        rec->txn->begun.push_back(begun);
        Tcl_CreateThreadExitHandler(CancelAtThreadExit, rec);
        /* A transaction script ends its level however its script ends
         * (the limit's error too); a level of Begin has only scripts to
         * end it. */
        if (begun) {
            for (int type : CANCELLING_LIMITS) {
                Tcl_LimitAddHandler(interp, type, CancelAtLimit, rec, NULL);
            }
            rec->txn->limitInterp = interp;
            rec->txn->settleAsync = Tcl_AsyncCreate(SettleAsync, rec);
            Tcl_Interp *parent = Tcl_GetParent(interp);
            if (commandBound && parent != nullptr) {
                rec->txn->commandBound = true;
                WatchParent(rec, parent);
            }
        }
        return 0;
    }
    if (rec->txn->cancelled) {
        Cancelled(f);
        return -1;
    }
    if (b.savepoint(rec->handle, f) != 0) {
        return -1;
    }
    rec->txn->depth++;
    rec->txn->begun.push_back(begun);
    return 0;
}

bool
TransactionCancelled(const StoreRecord *rec)
{
    return rec->txn != nullptr && rec->txn->cancelled;
}

bool
TransactionInnermostBegun(const StoreRecord *rec)
{
    return rec->txn != nullptr && rec->txn->begun.back();
}

void
TransactionUnwind(StoreRecord *rec, int depth)
{
    while (TransactionDepth(rec) > depth) {
        StoreFailure f;
        TransactionLeave(rec, false, &f);
        StoreFailureClear(&f);
    }
}

int
TransactionLeave(StoreRecord *rec, bool keep, StoreFailure *f)
{
    const StoreBackend &b = storeClassBackend;
    Transaction *txn = rec->txn;
    if (txn == nullptr) {
        StoreFail(f, STORE_INLINE, Tcl_ErrnoMsg(EINVAL),
                  StorePosixCode(EINVAL));
        return -1;
    }
    if (txn->cancelled) {
        /* The backend's transaction is gone already. */
        txn->depth--;
        txn->begun.pop_back();
        if (txn->depth == 0) {
            FreeTransaction(rec);
        }
        if (keep) {
            Cancelled(f);
            return -1;
        }
        return 0;
    }
    bool doomed = txn->doomed.errorCode != nullptr;
    if (txn->depth == 1) {
        int result = 0;
        if (keep && !doomed) {
            result = b.commit(rec->handle, f);
        } else {
            b.rollback(rec->handle);
            if (keep) {
                StoreFail(f, STORE_INLINE, txn->doomed.reason,
                          txn->doomed.errorCode);
                result = -1;
            }
        }
        FreeTransaction(rec);
        return result;
    }
    txn->begun.pop_back();
    txn->depth--;
    if (b.release(rec->handle, keep, f) != 0) {
        if (!doomed) {
            StoreFail(&txn->doomed, f->form, f->reason, f->errorCode);
        }
        return -1;
    }
    return 0;
}

int
TransactionDepth(const StoreRecord *rec)
{
    return rec->txn != nullptr ? rec->txn->depth : 0;
}

void
TransactionDiscard(StoreRecord *rec)
{
    if (rec->txn != nullptr) {
        bool cancelled = rec->txn->cancelled;
        FreeTransaction(rec);
        if (!cancelled) {
            storeClassBackend.rollback(rec->handle);
        }
    }
}
