/*
 * backend.cpp --
 *
 *	The backend of Storage=Redis (store/backend.h): an object's database
 *	is one Redis hash, named by the argument of open: a store is one
 *	HSET, a lookup one HGET or HEXISTS, a removal one HDEL, and names and
 *	the key scan walk the hash with HSCAN in batches. Against a Redis
 *	Cluster every command goes to the node that holds the hash's slot, as
 *	redirections say (connection.h).
 *
 *	Keys, values and the hash's name go to the server as standard UTF-8
 *	(what [encoding convertto utf-8] gives, U+0000 as a zero byte), so
 *	that other clients read them as text; replies are read back the same
 *	way.
 *
 *	Inside a transaction, writes are held in the handle's overlay (key ->
 *	value, or removed) and reads merge it with the hash; the backend's
 *	transaction WATCHes the hash when it begins and sends the overlay at
 *	its commit as one pipelined MULTI ... EXEC (commit.cpp), which the
 *	server refuses when another client changed the hash meanwhile. A
 *	savepoint is a copy of the overlay, put back when it fails.
 *
 *	A call whose connection fails, or whose reply does not come, fails
 *	with "... but the connection to the server at PLACE failed: WHY."
 *	and drops the connection; the next call connects again. A server's
 *	error comes back as "... but the server at PLACE answered: WORDS".
 *	PLACE is host:port or unix:PATH: no message ever holds the user or
 *	the password. Error codes: POSIX ENAME MESSAGE for a connection whose
 *	system call failed (ECONNREFUSED, ENOENT, ETIMEDOUT, ...); MORVO
 *	REDIS KIND for other connection failures (EOF, PROTOCOL, OOM,
 *	REDIRECT, OTHER); MORVO REDIS SERVER CODE for a server's error (CODE
 *	its first word); MORVO REDIS CONFLICT for a commit that another
 *	client's change refused, MORVO REDIS WATCHLOST for one whose watch
 *	went with a lost connection; MORVO REDIS BADURL for a malformed
 *	MORVO_REDIS_URL; and those of durability.cpp.
 */

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "handle.h"
#include "tcl_compat.h"
#include "url.h"

namespace {

/* Keys asked of HSCAN per batch. */
const char *const scanBatch = "1000";


Tcl_Encoding
Utf8()
{
    /* Encodings live as long as the process; the first lookup is kept. */
    static Tcl_Encoding utf8 = Tcl_GetEncoding(NULL, "utf-8");
    return utf8;
}

/* The value of o as standard UTF-8 bytes. */
std::string
ToBytes(Tcl_Obj *o)
{
    Tcl_Size length;
    const char *chars = Tcl_GetStringFromObj(o, &length);
    Tcl_DString ds;
    Tcl_UtfToExternalDString(Utf8(), chars, length, &ds);
    std::string bytes(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
    Tcl_DStringFree(&ds);
    return bytes;
}

/* A new object of the UTF-8 bytes. */
Tcl_Obj *
FromBytes(const char *bytes, size_t length)
{
    Tcl_DString ds;
    Tcl_ExternalToUtfDString(Utf8(), bytes, static_cast<Tcl_Size>(length),
                             &ds);
    Tcl_Obj *o = Tcl_NewStringObj(Tcl_DStringValue(&ds),
                                  Tcl_DStringLength(&ds));
    Tcl_DStringFree(&ds);
    return o;
}

Tcl_Obj *
FromBytes(const std::string &bytes)
{
    return FromBytes(bytes.data(), bytes.size());
}

/* What went wrong, after the method's own words: "the connection to the
 * server at PLACE failed: WHY." or "the server at PLACE answered: ...". */
} // namespace

std::string
FailureText(const RedisFailure &f)
{
    if (f.serverError) {
        return "the server at " + f.place + " answered: " + f.message;
    }
    std::string why = f.message;
    if (f.err != 0) {
        why = Tcl_ErrnoMsg(f.err);
    }
    return "the connection to the server at " + f.place + " failed: " + why +
           ".";
}

std::string
FailureReason(const RedisFailure &f)
{
    std::string reason = FailureText(f);
    if (!f.serverError) {
        reason.pop_back(); /* the '.' that ends a method's message */
    }
    return reason;
}

/* The error code of a failure, as a new list. */
Tcl_Obj *
FailureCode(const RedisFailure &f)
{
    std::vector<std::string> words;
    if (f.serverError) {
        words = {"MORVO", "REDIS", "SERVER", f.code};
    } else if (f.err != 0) {
        errno = f.err;
        words = {"POSIX", Tcl_ErrnoId(), Tcl_ErrnoMsg(f.err)};
    } else {
        words = {"MORVO", "REDIS", f.kind};
    }
    Tcl_Obj *code = Tcl_NewListObj(0, NULL);
    for (const std::string &w : words) {
        Tcl_ListObjAppendElement(NULL, code,
                                 Tcl_NewStringObj(w.data(),
                                                  static_cast<Tcl_Size>(w.size())));
    }
    return code;
}

int
CallFailed(StoreFailure *f, const RedisFailure &rf)
{
    StoreFail(f, STORE_CALL, FailureText(rf), FailureCode(rf));
    return -1;
}

int
UnexpectedReply(StoreHandle *h, redisReply *reply, StoreFailure *f)
{
    freeReplyObject(reply);
    RedisFailure rf;
    rf.kind = "PROTOCOL";
    rf.message = "an unexpected reply";
    rf.place = RedisHomePlace(&h->link);
    RedisDisconnect(&h->link);
    return CallFailed(f, rf);
}

namespace {

/* Sends VERB and the strings; nullptr with *failure on failure. */
redisReply *
Command(StoreHandle *h, const char *verb,
        std::initializer_list<const std::string *> args,
        RedisFailure *failure)
{
    RedisArgs a;
    a.Add(verb, strlen(verb));
    for (const std::string *s : args) {
        a.Add(*s);
    }
    return RedisCommand(&h->link, a, failure);
}

/* The overlay's entry for key in a transaction, or nullptr. */
const Pending *
PendingOf(const StoreHandle *h, const std::string &key)
{
    if (h->txDepth == 0) {
        return nullptr;
    }
    auto it = h->overlay.find(key);
    return it != h->overlay.end() ? &it->second : nullptr;
}

/* The keys the overlay stores (not those it removes), sorted. */
std::vector<std::string>
OverlayKeys(const StoreHandle *h)
{
    std::vector<std::string> keys;
    for (const auto &entry : h->overlay) {
        if (!entry.second.removed) {
            keys.push_back(entry.first);
        }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

/* Whether the bytes are a key of the class: the standard UTF-8 of the
 * string they read as. Another client's field that is not (a lone 0xff,
 * an overlong form) reads as the string of another field, which is the
 * one set and exists reach; names and the scan leave it out, so that no
 * key comes twice. */
bool
IsKeyOfClass(const std::string &bytes)
{
    bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
    });
    if (ascii) {
        return true;
    }
    Tcl_DString chars;
    Tcl_ExternalToUtfDString(Utf8(), bytes.data(),
                             static_cast<Tcl_Size>(bytes.size()), &chars);
    Tcl_DString back;
    Tcl_UtfToExternalDString(Utf8(), Tcl_DStringValue(&chars),
                             Tcl_DStringLength(&chars), &back);
    bool same = static_cast<size_t>(Tcl_DStringLength(&back)) ==
                    bytes.size() &&
                memcmp(Tcl_DStringValue(&back), bytes.data(),
                       bytes.size()) == 0;
    Tcl_DStringFree(&back);
    Tcl_DStringFree(&chars);
    return same;
}

/*
 * WalkStep --
 *	One HSCAN of the hash from the walk's cursor: the keys of the class
 *	into *keys. When the reply came on another connection than the
 *	cursor, the walk starts again from 0 (its keys are kept: they are
 *	the hash's).
 * Results:
 *	0, or -1 with *f (the walk unchanged).
 */
int
WalkStep(StoreHandle *h, HashWalk *walk, std::vector<std::string> *keys,
         StoreFailure *f)
{
    RedisArgs a;
    a.Add("HSCAN", 5);
    a.Add(h->hash);
    a.Add(walk->cursor);
    a.Add("COUNT", 5);
    a.Add(scanBatch, strlen(scanBatch));
    RedisFailure rf;
    redisReply *reply = RedisCommand(&h->link, a, &rf);
    if (reply == nullptr) {
        return CallFailed(f, rf);
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[0]->type != REDIS_REPLY_STRING ||
        reply->element[1]->type != REDIS_REPLY_ARRAY ||
        reply->element[1]->elements % 2 != 0) {
        return UnexpectedReply(h, reply, f);
    }
    keys->clear();
    const redisReply *pairs = reply->element[1];
    for (size_t i = 0; i < pairs->elements; i += 2) {
        const redisReply *key = pairs->element[i];
        if (key->type != REDIS_REPLY_STRING) {
            return UnexpectedReply(h, reply, f);
        }
        std::string bytes(key->str, key->len);
        if (IsKeyOfClass(bytes)) {
            keys->push_back(std::move(bytes));
        }
    }
    unsigned long answered = h->link.replySerial;
    if (walk->cursor != "0" && answered != walk->serial) {
        walk->cursor = "0";
    } else {
        walk->cursor.assign(reply->element[0]->str, reply->element[0]->len);
        walk->done = walk->cursor == "0";
    }
    walk->serial = answered;
    freeReplyObject(reply);
    return 0;
}

/* The server of an object without a server call: MORVO_REDIS_URL, or
 * the default. false with *why if the variable's URL is malformed. */
bool
ProcessServer(Tcl_Interp *interp, RedisServer *server, std::string *why)
{
    const char *url = Tcl_GetVar2(interp, "env", "MORVO_REDIS_URL",
                                  TCL_GLOBAL_ONLY);
    if (url == NULL || url[0] == '\0') {
        return ParseServerUrl(REDIS_DEFAULT_URL, server, why);
    }
    if (!ParseServerUrl(url, server, why)) {
        *why = "MORVO_REDIS_URL is malformed: " + *why;
        return false;
    }
    return true;
}

/* Ends SCAN: "" from now on until it starts again, and the keys it gave,
 * held so as not to give them twice, are freed. */
void
EndScan(KeyScan *scan)
{
    scan->ended = true;
    std::vector<std::string>().swap(scan->batch);
    scan->batchNext = 0;
    GivenKeysFree(&scan->given);
}

void
ResetScan(KeyScan *scan)
{
    scan->walk = HashWalk();
    EndScan(scan);
    scan->batchIsOverlay = false;
    scan->ended = false;
}

/*
 * NextScanKey --
 *	The next key of SCAN, fetching batches as needed. In a transaction a
 *	key of the hash that the overlay removes is left out of the hash's
 *	batches; the keys the overlay stores follow them. A key of the hash
 *	that the overlay stores comes where the hash has it (not later, which
 *	a savepoint's rollback could take away).
 * Results:
 *	1 with *key, 0 at the end, or -1 with *f. After a failure, the next
 *	call asks the server for the same batch again.
 */
int
NextScanKey(StoreHandle *h, KeyScan *scan, Tcl_Obj **key, StoreFailure *f)
{
    if (scan->ended) {
        return 0;
    }
    for (;;) {
        while (scan->batchNext < scan->batch.size()) {
            const std::string &k = scan->batch[scan->batchNext++];
            if (!scan->batchIsOverlay) {
                const Pending *p = PendingOf(h, k);
                if (p != nullptr && p->removed) {
                    continue;
                }
            }
            if (GivenKeysAdd(&scan->given, k)) {
                *key = FromBytes(k);
                return 1;
            }
        }
        if (scan->walk.done) {
            if (h->txDepth == 0 || scan->batchIsOverlay) {
                EndScan(scan);
                return 0;
            }
            scan->batch = OverlayKeys(h);
            scan->batchNext = 0;
            scan->batchIsOverlay = true;
            continue;
        }
        std::vector<std::string> keys;
        if (WalkStep(h, &scan->walk, &keys, f) != 0) {
            return -1;
        }
        scan->batch.swap(keys);
        scan->batchNext = 0;
    }
}

/* After a savepoint's rollback the scan goes on where it was; a batch of
 * the overlay's keys is taken again from the overlay as it now is, so
 * that no key the savepoint stored comes after its rollback. */
void
ScanAfterRollback(StoreHandle *h, KeyScan *scan)
{
    if (scan->batchIsOverlay && !scan->ended) {
        scan->batch = OverlayKeys(h);
        scan->batchNext = 0;
    }
}

/*
 *----------------------------------------------------------------------
 * The operations.
 *----------------------------------------------------------------------
 */

StoreHandle *
Create()
{
    auto *h = new StoreHandle;
    RedisServer none;
    RedisSetServer(&h->link, none);
    return h;
}

void
Destroy(StoreHandle *h)
{
    RedisDisconnect(&h->link);
    delete h;
}

/* open name -- the database is the hash called name on the server; open
 * connects, so that a server out of reach fails here already. */
int
Open(Tcl_Interp *interp, StoreHandle *h, Tcl_Obj *name, StoreFailure *f)
{
    if (Tcl_GetString(name)[0] == '\0') {
        StoreFail(f, STORE_INLINE, "the database name is empty.",
                  StoreCode({"MORVO", "STORAGE", "BADNAME"}));
        return -1;
    }
    if (!h->serverSet) {
        RedisServer server;
        std::string why;
        if (!ProcessServer(interp, &server, &why)) {
            StoreFail(f, STORE_INLINE, why + ".",
                      StoreCode({"MORVO", "REDIS", "BADURL"}));
            return -1;
        }
        RedisSetServer(&h->link, server);
    }
    RedisFailure rf;
    if (!RedisEnsureConnected(&h->link, &rf)) {
        StoreFail(f, STORE_INLINE, FailureText(rf), FailureCode(rf));
        return -1;
    }
    h->hash = ToBytes(name);
    h->syncMode = syncOff;
    ResetScan(&h->keys);
    ResetScan(&h->names);
    return 0;
}

/* close -- forgets the database and drops the connections; the server
 * and timeout settings stay. */
void
Close(StoreHandle *h)
{
    RedisDisconnect(&h->link);
    h->hash.clear();
    ResetScan(&h->keys);
    ResetScan(&h->names);
}

/* A lookup: in a transaction the key's pending write, else HGET (HEXISTS
 * for the existence alone). */
int
Fetch(StoreHandle *h, Tcl_Obj *keyObj, Tcl_Obj **value, StoreFailure *f)
{
    std::string key = ToBytes(keyObj);
    if (const Pending *p = PendingOf(h, key)) {
        if (!p->removed && value != nullptr) {
            *value = FromBytes(p->value);
        }
        return p->removed ? 0 : 1;
    }
    RedisFailure rf;
    redisReply *reply = Command(h, value != nullptr ? "HGET" : "HEXISTS",
                                {&h->hash, &key}, &rf);
    if (reply == nullptr) {
        return CallFailed(f, rf);
    }
    int found;
    if (value == nullptr) {
        if (reply->type != REDIS_REPLY_INTEGER) {
            return UnexpectedReply(h, reply, f);
        }
        found = reply->integer != 0;
    } else if (reply->type == REDIS_REPLY_NIL) {
        found = 0;
    } else if (reply->type == REDIS_REPLY_STRING) {
        *value = FromBytes(reply->str, reply->len);
        found = 1;
    } else {
        return UnexpectedReply(h, reply, f);
    }
    freeReplyObject(reply);
    return found;
}

/* HSET, or in a transaction the overlay. */
int
Store(StoreHandle *h, Tcl_Obj *key, Tcl_Obj *value, StoreFailure *f)
{
    if (h->txDepth > 0) {
        Pending &p = h->overlay[ToBytes(key)];
        p.removed = false;
        p.value = ToBytes(value);
        return 0;
    }
    std::string k = ToBytes(key);
    std::string v = ToBytes(value);
    redisReply *reply = nullptr;
    if (WriteCommand(h, "HSET", {&h->hash, &k, &v}, &reply, f) != 0) {
        return -1;
    }
    if (reply->type != REDIS_REPLY_INTEGER) {
        return UnexpectedReply(h, reply, f);
    }
    freeReplyObject(reply);
    return 0;
}

/* HDEL, or in a transaction a removal held, after the same check. */
int
Remove(StoreHandle *h, Tcl_Obj *key, StoreFailure *f)
{
    if (h->txDepth > 0) {
        int found = Fetch(h, key, nullptr, f);
        if (found > 0) {
            Pending &p = h->overlay[ToBytes(key)];
            p.removed = true;
            p.value.clear();
        }
        return found;
    }
    std::string k = ToBytes(key);
    redisReply *reply = nullptr;
    if (WriteCommand(h, "HDEL", {&h->hash, &k}, &reply, f) != 0) {
        return -1;
    }
    if (reply->type != REDIS_REPLY_INTEGER) {
        return UnexpectedReply(h, reply, f);
    }
    int removed = reply->integer != 0;
    freeReplyObject(reply);
    return removed;
}

/* The scans: names has one of its own, so that it leaves the position of
 * firstkey/nextkey alone. Without a firstkey since open, nextkey starts
 * at the beginning. */
KeyScan *
ScanOf(StoreHandle *h, StoreScan scan)
{
    return scan == STORE_SCAN_KEYS ? &h->keys : &h->names;
}

int
ScanFirst(StoreHandle *h, StoreScan scan, Tcl_Obj **key, StoreFailure *f)
{
    ResetScan(ScanOf(h, scan));
    return NextScanKey(h, ScanOf(h, scan), key, f);
}

int
ScanNext(StoreHandle *h, StoreScan scan, Tcl_Obj **key, StoreFailure *f)
{
    int found = NextScanKey(h, ScanOf(h, scan), key, f);
    if (found < 0 && scan == STORE_SCAN_NAMES) {
        EndScan(&h->names); // names fails whole: hold nothing for it
    }
    return found;
}

/* The hash is watched on the connection that then carries every read of
 * the transaction and its commit. */
int
BeginTxn(StoreHandle *h, StoreFailure *f)
{
    RedisArgs watch;
    watch.Add("WATCH", 5);
    watch.Add(h->hash);
    RedisFailure rf;
    redisReply *reply = RedisCommand(&h->link, watch, &rf);
    if (reply == nullptr) {
        return CallFailed(f, rf);
    }
    freeReplyObject(reply);
    h->watchSerial = RedisHomeSerial(&h->link);
    h->txDepth = 1;
    return 0;
}

int
CommitTxn(StoreHandle *h, StoreFailure *f)
{
    std::string reason;
    Tcl_Obj *errorCode = nullptr;
    bool committed = Commit(h, &reason, &errorCode);
    EndTransaction(h);
    if (!committed) {
        ResetScan(&h->keys); // its position may count keys rolled back
        StoreFail(f, STORE_INLINE, reason, errorCode);
        return -1;
    }
    return 0;
}

/* Nothing is sent: the watch ends (UNWATCH), the overlay goes. */
void
RollbackTxn(StoreHandle *h)
{
    Unwatch(h);
    EndTransaction(h);
    ResetScan(&h->keys); // its position may count keys rolled back
}

int
Savepoint(StoreHandle *h, StoreFailure *)
{
    h->savepoints.push_back(h->overlay);
    h->txDepth++;
    return 0;
}

int
Release(StoreHandle *h, bool keep, StoreFailure *)
{
    h->txDepth--;
    if (!keep) {
        h->overlay.swap(h->savepoints.back());
        ScanAfterRollback(h, &h->keys);
    }
    h->savepoints.pop_back();
    return 0;
}

/* A method's failed durability check: "Called METHOD on 'NAME', but
 * REASON." */
int
NotDurable(StoreFailure *f, const std::string &reason, Tcl_Obj *errorCode)
{
    StoreFail(f, STORE_CALL, reason + ".", errorCode);
    return -1;
}

/*
 * sync -- done once every write acknowledged so far is durable on the
 * server, which is so when the server makes each write durable before it
 * acknowledges it (appendonly yes, appendfsync always); otherwise fails,
 * for nothing can be waited for (a transaction's writes wait for its
 * commit in any case).
 */
int
Sync(StoreHandle *h, StoreFailure *f)
{
    std::string reason;
    Tcl_Obj *errorCode = nullptr;
    if (!HashDurable(h, &reason, &errorCode)) {
        return NotDurable(f, reason, errorCode);
    }
    return 0;
}

/* off takes the server as it is; commit and always are taken only from
 * a server that makes writes durable before it acknowledges them,
 * checked now and again before each commit (always: before each write
 * too). */
int
SetSyncMode(StoreHandle *h, int mode, StoreFailure *f)
{
    std::string reason;
    Tcl_Obj *errorCode = nullptr;
    if (mode != syncOff && !HashDurable(h, &reason, &errorCode)) {
        return NotDurable(f, reason, errorCode);
    }
    h->syncMode = mode;
    return 0;
}

} // namespace

const StoreBackend storeClassBackend = {
    "Storage=Redis", "open name",
    Create,      Destroy,   Open,       Close,
    Fetch,       Store,     Remove,     ScanFirst,  ScanNext,
    BeginTxn,    CommitTxn, RollbackTxn, Savepoint, Release,
    Sync,        SetSyncMode,
};
