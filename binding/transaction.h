/*
 * transaction.h --
 *
 *	Transactions of a Storage=Sdbm object: the levels of the method
 *	transaction running on one record. The outermost level is the
 *	engine's transaction (dbm_begin ... dbm_commit or dbm_abort); the
 *	engine has no nesting, so each level inside it is a savepoint kept
 *	here: an undo log of the keys the level changed, with whether each
 *	existed and its value before the level first changed it. A savepoint
 *	that fails writes those back, in reverse order, inside the still
 *	open engine transaction; one that ends well hands its log to the
 *	level around it.
 *
 *	A level is started either by the method transaction, which ends it
 *	when its script ends, or by the helper command Begin, which leaves
 *	it open for Commit or Rollback to end (for the tie's traces on
 *	array, which cannot wrap the changes in one script).
 *
 *	Two ends come from outside the levels, and cancel the transaction:
 *	the engine's transaction is aborted at once (its lock released), and
 *	the levels stay as placeholders that their owners end as before,
 *	with no engine call; meanwhile stores, deletes and new levels fail
 *	with ECANCELED, and a commit fails with it. One is a limit of the
 *	interpreter (interp limit) reached while a transaction begun by
 *	Begin is the outermost, and still exceeded once the limit's handlers
 *	ran (one may raise it: a time slice): the limit stops the scripts
 *	that would end it, the tie's leave trace on array among them. A
 *	transaction begun for one command (Begin -command, the tie's), in an
 *	interpreter with a parent, is cancelled too when the parent runs a
 *	command while its interpreter evaluates nothing: its command ended
 *	without ending it (interp cancel -unwind, which stops leave traces). The other is the end
 *	of the thread with any transaction open (thread::exit leaves its
 *	interpreter undeleted, and nothing else would end it).
 */
#ifndef MORVOSDBM_TRANSACTION_H
#define MORVOSDBM_TRANSACTION_H

#include <tcl.h>

#include "sdbm.h"

struct StorageRecord;

/*
 * TransactionEnter --
 *	Starts a new level on REC: the outermost begins the engine's
 *	transaction, an inner one opens a savepoint. BEGUN marks a level of
 *	the command Begin (ended by Commit or Rollback), as opposed to one
 *	of a transaction script; an outermost level of Begin is cancelled
 *	when a limit of INTERP is reached before it ends and, with
 *	COMMANDBOUND (Begin -command), when its command has ended.
 * Results:
 *	0, or -1 with errno set by dbm_begin, or ECANCELED inside a
 *	cancelled transaction (nothing started).
 */
int TransactionEnter(StorageRecord *rec, Tcl_Interp *interp, bool begun,
                     bool commandBound);

/* 0, or ECANCELED when REC's transaction was cancelled: its stores and
 * deletes must fail with that errno. */
int TransactionCancelled(const StorageRecord *rec);

/* Whether the innermost level of REC was started by the command Begin. */
bool TransactionInnermostBegun(const StorageRecord *rec);

/*
 * TransactionNoteWrite --
 *	Called before every store or delete of KEY on REC: inside a savepoint
 *	it records, the first time the level changes the key, whether the key
 *	exists and its value. Outside a savepoint it does nothing.
 * Results:
 *	0, or -1 with errno set when the key's old value cannot be read (the
 *	write must not go ahead: it could not be undone).
 */
int TransactionNoteWrite(StorageRecord *rec, datum key);

/*
 * TransactionLeave --
 *	Ends the innermost level of REC. With KEEP, the outermost commits
 *	and an inner one hands its changes to the level around it; without,
 *	the outermost aborts and an inner one writes back what it changed.
 *	A level of a cancelled transaction ends with no engine call; with
 *	KEEP it fails with ECANCELED.
 * Results:
 *	0; or -1 with errno set when the commit failed (the engine rolled
 *	the transaction back), and when a savepoint could not be written
 *	back: the transaction can then only end in a rollback, and its
 *	commit fails with the errno of that write. Either way the level has
 *	ended.
 */
int TransactionLeave(StorageRecord *rec, bool keep);

/*
 * TransactionUnwind --
 *	Rolls back the levels of REC above DEPTH, innermost first: the levels
 *	a script began and left open when its own level ends.
 * Results:
 *	0, or the errno of the first level that could not be rolled back
 *	(TransactionLeave).
 */
int TransactionUnwind(StorageRecord *rec, int depth);

/* The number of transaction levels running on REC, 0 outside one. */
int TransactionDepth(const StorageRecord *rec);

/*
 * TransactionDiscard --
 *	Aborts whatever transaction REC holds and frees its levels: for a
 *	record closed while its transaction runs (its object deleted).
 */
void TransactionDiscard(StorageRecord *rec);

#endif /* MORVOSDBM_TRANSACTION_H */
