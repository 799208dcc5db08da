/*
 * levels.h --
 *
 *	The levels of the method transaction running on one object of a
 *	store class. The outermost level is the backend's own transaction
 *	(begin ... commit or rollback); each level inside it is one of the
 *	backend's savepoints, which a level that fails undoes and one that
 *	ends well hands to the level around it. A savepoint that cannot be
 *	undone dooms the transaction: it can then only end in a rollback,
 *	and its commit fails with that savepoint's reason.
 *
 *	A level is started either by the method transaction, which ends it
 *	when its script ends, or by the helper command Begin, which leaves
 *	it open for Commit or Rollback to end (for the tie's traces on
 *	array, which cannot wrap the changes in one script).
 *
 *	Two ends come from outside the levels, and cancel the transaction:
 *	the backend's transaction is rolled back at once (the engine's lock
 *	released), and the levels stay as placeholders that their owners end
 *	as before, with no backend call; meanwhile stores, removals and new
 *	levels fail with ECANCELED, and a commit fails with it. One is a
 *	limit of the interpreter (interp limit) reached while a transaction
 *	begun by Begin is the outermost, and still exceeded once the limit's
 *	handlers ran (one may raise it: a time slice): the limit stops the
 *	scripts that would end it, the tie's leave trace on array among
 *	them. A transaction begun for one command (Begin -command, the
 *	tie's), in an interpreter with a parent, is cancelled too when the
 *	parent runs a command while its interpreter evaluates nothing: its
 *	command ended without ending it (interp cancel -unwind, which stops
 *	leave traces). The other is the end of the thread with any
 *	transaction open (thread::exit leaves its interpreter undeleted, and
 *	nothing else would end it).
 */
#ifndef MORVO_STORE_LEVELS_H
#define MORVO_STORE_LEVELS_H

#include <tcl.h>

#include "backend.h"

struct StoreRecord;

/*
 * TransactionEnter --
 *	Starts a new level on REC: the outermost begins the backend's
 *	transaction, an inner one a savepoint. BEGUN marks a level of the
 *	command Begin (ended by Commit or Rollback), as opposed to one of a
 *	transaction script; an outermost level of Begin is cancelled when a
 *	limit of INTERP is reached before it ends and, with COMMANDBOUND
 *	(Begin -command), when its command has ended.
 * Results:
 *	0, or -1 with *f: the backend's failure, or ECANCELED (STORE_INLINE)
 *	inside a cancelled transaction (nothing started).
 */
int TransactionEnter(StoreRecord *rec, Tcl_Interp *interp, bool begun,
                     bool commandBound, StoreFailure *f);

/* Whether REC's transaction was cancelled: its stores and removals must
 * fail with ECANCELED. */
bool TransactionCancelled(const StoreRecord *rec);

/* Whether the innermost level of REC was started by the command Begin. */
bool TransactionInnermostBegun(const StoreRecord *rec);

/*
 * TransactionLeave --
 *	Ends the innermost level of REC. With KEEP, the outermost commits
 *	and an inner one hands its changes to the level around it; without,
 *	the outermost rolls back and an inner one undoes what it changed. A
 *	level of a cancelled transaction ends with no backend call; with
 *	KEEP it fails with ECANCELED.
 * Results:
 *	0; or -1 with *f (STORE_INLINE) when the commit failed (the backend
 *	rolled the transaction back), and when a savepoint could not be
 *	undone: the transaction can then only end in a rollback, and its
 *	commit fails with that reason. Either way the level has ended.
 */
int TransactionLeave(StoreRecord *rec, bool keep, StoreFailure *f);

/*
 * TransactionUnwind --
 *	Rolls back the levels of REC above DEPTH, innermost first: the levels
 *	a script began and left open when its own level ends. A failure to
 *	undo one dooms the transaction (TransactionLeave) and is not
 *	reported here.
 */
void TransactionUnwind(StoreRecord *rec, int depth);

/* The number of transaction levels running on REC, 0 outside one. */
int TransactionDepth(const StoreRecord *rec);

/*
 * TransactionDiscard --
 *	Rolls back whatever transaction REC holds and frees its levels: for
 *	a record closed while its transaction runs (its object deleted).
 */
void TransactionDiscard(StoreRecord *rec);

#endif /* MORVO_STORE_LEVELS_H */
