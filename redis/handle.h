/*
 * handle.h --
 *
 *	The state of one Storage=Redis object, the handle of its backend
 *	(store/backend.h): its connections and settings, the hash open as its
 *	database, its key scans, and the overlay of a running transaction.
 *	Shared by the backend (backend.cpp), the durability checks
 *	(durability.cpp) and the class's own methods (methods.cpp).
 */
#ifndef MORVOREDIS_HANDLE_H
#define MORVOREDIS_HANDLE_H

#include <string>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "connection.h"
#include "given_keys.h"

/*
 * The place of an HSCAN walk of the hash: the cursor of the next batch,
 * and the connection that gave it. A cursor means something only to the
 * server process that gave it, and only on the node that holds the hash:
 * on a new connection (the server restarted, the slot moved to another
 * node, an ASK to the importing one) the walk starts again from 0, and
 * its caller leaves out the keys it has given already.
 */
struct HashWalk {
    std::string cursor = "0";
    unsigned long serial = 0; /* the connection of cursor; 0 at the start */
    bool done = false;        /* the last batch came */
};

/*
 * A key scan: the walk of the hash, the batch it returned last, and the
 * keys already given (HSCAN may return a key twice when the hash is
 * resized during the walk, and all again when the walk starts again).
 * In a transaction the keys the overlay stores come last, as one batch.
 * The keys given are held until the scan ends (its end, a new start,
 * close), compactly (given_keys.h).
 */
struct KeyScan {
    HashWalk walk;
    std::vector<std::string> batch;
    size_t batchNext = 0;
    bool batchIsOverlay = false;
    bool ended = false; /* the end was returned: "" until a new start */
    GivenKeys given;
};

/* A write held by a transaction: the key's new value, or its removal. */
struct Pending {
    bool removed = false;
    std::string value;
};

using Overlay = std::unordered_map<std::string, Pending>;

struct StoreHandle {
    RedisLink link;
    bool serverSet = false; /* server was called: link.server holds it */
    std::string hash;       /* the open hash's name, UTF-8 */
    KeyScan keys;           /* the scan of firstkey/nextkey */
    KeyScan names;          /* the scan of names, one call long */
    /* The running transaction: its levels (0: none), its writes, the
     * overlays to go back to when a savepoint fails, and the connection
     * whose WATCH guards the commit. */
    int txDepth = 0;
    Overlay overlay;
    std::vector<Overlay> savepoints;
    unsigned long watchSerial = 0;
    /* The sync mode (0 off, 1 commit, 2 always), off at open. In commit
     * and always the server is checked to make writes durable before a
     * commit, in always before each write too. */
    int syncMode = 0;
};

/* The sync modes by index: off, commit (each commit durable), always
 * (each write too). */
const int syncOff = 0;
const int syncAlways = 2;

/* What went wrong, to follow a method's "but ": "the connection to the
 * server at PLACE failed: WHY." or "the server at PLACE answered: ...". */
std::string FailureText(const RedisFailure &rf);

/* FailureText less the full stop that ends a method's message, for a
 * reason that stands after "failed: ". */
std::string FailureReason(const RedisFailure &rf);

/* The error code of a failure, as a new list. */
Tcl_Obj *FailureCode(const RedisFailure &rf);

/* Fills *f with a failed command's STORE_CALL reason; -1. */
int CallFailed(StoreFailure *f, const RedisFailure &rf);

/* Frees REPLY, of a type the command never gives, and drops the
 * connection, which is not to be trusted further; -1 with *f. */
int UnexpectedReply(StoreHandle *h, redisReply *reply, StoreFailure *f);

/*
 * WriteCommand --
 *	Sends a write outside a transaction (VERB and the strings). In the
 *	mode always it goes to a node only once that node is known to make it
 *	durable (durability.cpp).
 * Results:
 *	0 with *reply, or -1 with *f.
 */
int WriteCommand(StoreHandle *h, const char *verb,
                 std::initializer_list<const std::string *> args,
                 redisReply **reply, StoreFailure *f);

/*
 * HashDurable, ServerDurable --
 *	Whether the node that holds the hash (HashDurable), or the node INDEX
 *	of the link, makes every write durable before it acknowledges it.
 * Results:
 *	true, or false with *reason (to follow "but " or "failed: ", without
 *	a final '.') and a new list *errorCode.
 */
bool HashDurable(StoreHandle *h, std::string *reason, Tcl_Obj **errorCode);
bool ServerDurable(StoreHandle *h, size_t index, std::string *reason,
                   Tcl_Obj **errorCode);

/* Ends the transaction's watch (UNWATCH) where its connection still
 * stands; forgets the transaction's writes and its watch (commit.cpp). */
void Unwatch(StoreHandle *h);
void EndTransaction(StoreHandle *h);

/*
 * Commit --
 *	Sends the overlay as MULTI, one HDEL of the removed keys, HSETs of
 *	the stored pairs and EXEC, all at once on the watching connection.
 * Results:
 *	true, or false with *reason (to follow "failed: ") and a new list
 *	*errorCode.
 */
bool Commit(StoreHandle *h, std::string *reason, Tcl_Obj **errorCode);

#endif /* MORVOREDIS_HANDLE_H */
