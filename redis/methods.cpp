/*
 * methods.cpp --
 *
 *	The methods of the class Storage=Redis: server, timeout, open, close,
 *	set, exists, names, unset, firstkey, nextkey, transaction, sync,
 *	syncmode and destroy. An object's database is one Redis hash, named by the
 *	argument of open: a store is one HSET, a lookup one HGET or HEXISTS,
 *	a removal one HDEL, and names and the key scan walk the hash with
 *	HSCAN in batches. Against a Redis Cluster every command goes to the
 *	node that holds the hash's slot, as redirections say (connection.h).
 *
 *	Keys, values and the hash's name go to the server as standard UTF-8
 *	(what [encoding convertto utf-8] gives, U+0000 as a zero byte), so
 *	that other clients read them as text; replies are read back the same
 *	way.
 *
 *	Inside transaction, writes are held in the object's overlay (key ->
 *	value, or removed) and reads merge it with the hash; the outermost
 *	transaction WATCHes the hash when it starts and sends the overlay at
 *	its end as one pipelined MULTI ... EXEC, which the server refuses
 *	when another client changed the hash meanwhile. A nested transaction
 *	is a savepoint: a copy of the overlay, put back when its script fails.
 *
 *	Results and messages are those of Storage=Sdbm where a method has
 *	both. A call whose connection fails, or whose reply does not come,
 *	fails with "Called METHOD on 'NAME', but the connection to the server
 *	at PLACE failed: WHY." and drops the connection; the next call
 *	connects again. A server's error comes back as "Called METHOD on
 *	'NAME', but the server at PLACE answered: WORDS". PLACE is host:port
 *	or unix:PATH: no message ever holds the user or the password.
 *
 *	Error codes: those of Storage=Sdbm (MORVO STORAGE NOTOPEN, ISOPEN,
 *	NOKEY, BADNAME, INTRANSACTION; TCL WRONGARGS); POSIX ENAME MESSAGE for
 *	a connection whose system call failed (ECONNREFUSED, ENOENT,
 *	ETIMEDOUT, ...); MORVO REDIS KIND for other connection failures (EOF,
 *	PROTOCOL, OOM, REDIRECT, OTHER); MORVO REDIS SERVER CODE for a
 *	server's error (CODE its first word: NOAUTH, WRONGPASS, WRONGTYPE,
 *	OOM, READONLY, ...); MORVO REDIS CONFLICT for a commit that another
 *	client's change refused, MORVO REDIS WATCHLOST for one whose watch
 *	went with a lost connection; MORVO REDIS BADURL for a malformed
 *	server URL, MORVO REDIS BADTIMEOUT for a timeout that is no number of
 *	seconds; MORVO REDIS NOTDURABLE for a server that acknowledges writes
 *	before they are durable or is rewriting its append-only file (sync,
 *	and the syncmodes commit and always), MORVO REDIS NOCONFIG for one
 *	that does not say (CONFIG GET or INFO refused).
 *
 *	Durability is the server's: Redis 7.0 has no command that waits for a
 *	write to reach the disk (WAITAOF came with 7.2), but with appendonly
 *	yes and appendfsync always it syncs its append-only file before it
 *	answers a write. sync and the modes commit and always check exactly
 *	that with CONFIG GET, and that no rewrite of the file runs (INFO),
 *	and fail rather than promise more.
 */

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#define USE_MORVO_STUBS
#include "morvo.h"
#include "connection.h"
#include "given_keys.h"
#include "method_prologue.h"
#include "methods.h"
#include "tcl_compat.h"
#include "url.h"

namespace {

/* Keys asked of HSCAN per batch. */
const char *const scanBatch = "1000";

/* Pairs per HSET of a commit, so that no one command grows unbounded. */
const size_t commitPairsPerCommand = 1000;

/* The largest timeout taken, in seconds (a day). */
const double maxTimeoutSeconds = 86400.0;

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

/* A write held by a transaction: the key's new value, or its removal. */
struct Pending {
    bool removed = false;
    std::string value;
};

using Overlay = std::unordered_map<std::string, Pending>;

/*
 * RedisRecord -- attached to an object as its client data by server,
 * timeout or open, freed when the object is deleted (Morvo 1.2) or, with
 * an older Morvo, at the end of the process. close drops the connections
 * and the database but keeps the server and timeout settings.
 */
struct RedisRecord {
    RedisLink link;
    bool serverSet = false; /* server was called: link.server holds it */
    bool open = false;
    std::string hash;       /* the hash's name, UTF-8 */
    /* The key scan of firstkey/nextkey: the walk of the hash, the batch
     * it returned last, and the keys already given (HSCAN may return a
     * key twice when the hash is resized during the walk, and all again
     * when the walk starts again). In a transaction the keys the overlay
     * stores come last, as one batch. The keys given are held until the
     * scan ends (its end, firstkey, close), compactly (given_keys.h). */
    HashWalk walk;
    std::vector<std::string> batch;
    size_t batchNext = 0;
    bool batchIsOverlay = false;
    bool scanEnded = false; /* the end was returned: "" until firstkey */
    GivenKeys given;
    /* The running transaction: its depth (0: none), its writes, the
     * overlays to go back to when a nested script fails, and the
     * connection whose WATCH guards the commit. */
    int txDepth = 0;
    Overlay overlay;
    std::vector<Overlay> savepoints;
    unsigned long watchSerial = 0;
    /* The sync mode (0 off, 1 commit, 2 always, as morvoSyncModeNames);
     * off at open. In commit and always the server is checked to make
     * writes durable before a commit, in always before each write too. */
    int syncMode = 0;
};

/* What a method accepts, and whether it needs an open database. */
struct MethodRule {
    MorvoMethodRule accepts;
    bool needsOpen;
};

const MethodRule serverRule = {{"server", 2, 2, "server url"}, false};
const MethodRule timeoutRule = {{"timeout", 1, 2, "timeout ?seconds?"}, false};
const MethodRule openRule = {{"open", 2, 2, "open name"}, false};
const MethodRule closeRule = {{"close", 1, 1, "close"}, true};
const MethodRule setRule = {{"set", 2, 3, "set key ?value?"}, true};
const MethodRule existsRule = {{"exists", 2, 2, "exists variable"}, true};
const MethodRule namesRule = {{"names", 1, 1, "names"}, true};
const MethodRule unsetRule = {{"unset", 2, 2, "unset key"}, true};
const MethodRule firstkeyRule = {{"firstkey", 1, 1, "firstkey"}, true};
const MethodRule nextkeyRule = {{"nextkey", 1, 1, "nextkey"}, true};
const MethodRule transactionRule = {
    {"transaction", 2, 2, "transaction script"}, true};
const MethodRule destroyRule = {{"destroy", 1, 1, "destroy"}, false};
const MethodRule syncRule = {{"sync", 1, 1, "sync"}, true};
const MethodRule syncModeRule = {{"syncmode", 1, 2, "syncmode ?mode?"}, true};

/* The sync modes by index: off, commit (each commit durable), always
 * (each write too). */
const int syncOff = 0;
const int syncAlways = 2;

void
FreeRecord(ClientData data)
{
    auto *rec = static_cast<RedisRecord *>(data);
    RedisDisconnect(&rec->link);
    delete rec;
}

/* The object's record, made and attached if it has none. */
RedisRecord *
RecordOf(Morvo_Object *obj)
{
    auto *rec = static_cast<RedisRecord *>(Morvo_GetClientData(obj));
    if (rec == nullptr) {
        rec = new RedisRecord;
        RedisServer none;
        RedisSetServer(&rec->link, none);
        Morvo_SetClientData(obj, rec);
        if (morvoHasObjectCleanup) {
            Morvo_SetObjectCleanup(obj, FreeRecord);
        }
    }
    return rec;
}

/*
 * Begin --
 *	The checks every method starts with, in the order of Storage=Sdbm:
 *	an object, the argument count (method_prologue.h), and an open
 *	database. *recPtr may be nullptr for a method that needs none.
 */
int
Begin(const MethodRule &rule, ClientData cd, Tcl_Interp *interp, int objc,
      Tcl_Obj *const objv[], Morvo_Object **objPtr, RedisRecord **recPtr)
{
    int code = MorvoMethodBegin(rule.accepts, cd, interp, objc, objv, objPtr);
    if (code != TCL_OK) {
        return code;
    }
    auto *rec = static_cast<RedisRecord *>(Morvo_GetClientData(*objPtr));
    if (rule.needsOpen && (rec == nullptr || !rec->open)) {
        return MorvoMethodNotOpen(rule.accepts, interp, *objPtr);
    }
    *recPtr = rec;
    return TCL_OK;
}

/* "Called METHOD on 'NAME' during a transaction." for the methods that
 * would end the database under the running transaction. */
int
InTransaction(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj)
{
    Morvo_ErrorMessage(interp, "Called ", rule.accepts.name, " on '",
                       Tcl_GetString(obj->cmdName),
                       "' during a transaction.", (char *)NULL);
    Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "INTRANSACTION",
                     (char *)NULL);
    return TCL_ERROR;
}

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

void
SetFailureCode(Tcl_Interp *interp, const RedisFailure &f)
{
    Tcl_SetObjErrorCode(interp, FailureCode(f));
}

/* A list of the words, as an error code. */
Tcl_Obj *
CodeOf(std::initializer_list<const char *> words)
{
    Tcl_Obj *code = Tcl_NewListObj(0, NULL);
    for (const char *w : words) {
        Tcl_ListObjAppendElement(NULL, code, Tcl_NewStringObj(w, -1));
    }
    return code;
}

/* What went wrong, after the method's own words: "the connection to the
 * server at PLACE failed: WHY." or "the server at PLACE answered: ...". */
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

/* Reports a failed command of a method; TCL_ERROR. */
int
CallFailed(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
           const RedisFailure &f)
{
    std::string text = FailureText(f);
    int code = Morvo_ErrorMessage(interp, "Called ", rule.accepts.name,
                                  " on '", Tcl_GetString(obj->cmdName),
                                  "', but ", text.c_str(), (char *)NULL);
    SetFailureCode(interp, f);
    return code;
}

/* A reply of a type the command never gives: the connection is not to be
 * trusted further. */
int
UnexpectedReply(const MethodRule &rule, Tcl_Interp *interp,
                Morvo_Object *obj, RedisRecord *rec, redisReply *reply)
{
    freeReplyObject(reply);
    RedisFailure f;
    f.kind = "PROTOCOL";
    f.message = "an unexpected reply";
    f.place = RedisHomePlace(&rec->link);
    RedisDisconnect(&rec->link);
    return CallFailed(rule, interp, obj, f);
}

/* Sends VERB and the strings; nullptr with *failure on failure. */
redisReply *
Command(RedisRecord *rec, const char *verb,
        std::initializer_list<const std::string *> args,
        RedisFailure *failure)
{
    RedisArgs a;
    a.Add(verb, strlen(verb));
    for (const std::string *s : args) {
        a.Add(*s);
    }
    return RedisCommand(&rec->link, a, failure);
}

/* The overlay's entry for key in a transaction, or nullptr. */
const Pending *
PendingOf(const RedisRecord *rec, const std::string &key)
{
    if (rec->txDepth == 0) {
        return nullptr;
    }
    auto it = rec->overlay.find(key);
    return it != rec->overlay.end() ? &it->second : nullptr;
}

/* The keys the overlay stores (not those it removes), sorted. */
std::vector<std::string>
OverlayKeys(const RedisRecord *rec)
{
    std::vector<std::string> keys;
    for (const auto &entry : rec->overlay) {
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
 *	TCL_OK, or TCL_ERROR with the method's error (the walk unchanged).
 */
int
WalkStep(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
         RedisRecord *rec, HashWalk *walk, std::vector<std::string> *keys)
{
    RedisArgs a;
    a.Add("HSCAN", 5);
    a.Add(rec->hash);
    a.Add(walk->cursor);
    a.Add("COUNT", 5);
    a.Add(scanBatch, strlen(scanBatch));
    RedisFailure f;
    redisReply *reply = RedisCommand(&rec->link, a, &f);
    if (reply == nullptr) {
        return CallFailed(rule, interp, obj, f);
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[0]->type != REDIS_REPLY_STRING ||
        reply->element[1]->type != REDIS_REPLY_ARRAY ||
        reply->element[1]->elements % 2 != 0) {
        return UnexpectedReply(rule, interp, obj, rec, reply);
    }
    keys->clear();
    const redisReply *pairs = reply->element[1];
    for (size_t i = 0; i < pairs->elements; i += 2) {
        const redisReply *key = pairs->element[i];
        if (key->type != REDIS_REPLY_STRING) {
            return UnexpectedReply(rule, interp, obj, rec, reply);
        }
        std::string bytes(key->str, key->len);
        if (IsKeyOfClass(bytes)) {
            keys->push_back(std::move(bytes));
        }
    }
    unsigned long answered = rec->link.replySerial;
    if (walk->cursor != "0" && answered != walk->serial) {
        walk->cursor = "0";
    } else {
        walk->cursor.assign(reply->element[0]->str, reply->element[0]->len);
        walk->done = walk->cursor == "0";
    }
    walk->serial = answered;
    freeReplyObject(reply);
    return TCL_OK;
}

/* Ends the scan: "" from now on until firstkey, and the keys it gave,
 * held so as not to give them twice, are freed. */
void
EndScan(RedisRecord *rec)
{
    rec->scanEnded = true;
    std::vector<std::string>().swap(rec->batch);
    rec->batchNext = 0;
    GivenKeysFree(&rec->given);
}

void
ResetScan(RedisRecord *rec)
{
    rec->walk = HashWalk();
    EndScan(rec);
    rec->batchIsOverlay = false;
    rec->scanEnded = false;
}

/*
 * NextScanKey --
 *	The next key of the object's scan, fetching batches as needed. In a
 *	transaction a key of the hash that the overlay removes is left out of
 *	the hash's batches; the keys the overlay stores follow them. A key of
 *	the hash that the overlay stores comes where the hash has it (not
 *	later, which a savepoint's rollback could take away).
 * Results:
 *	TCL_OK with the key (or empty at the end) as result, or TCL_ERROR.
 *	After an error, the next call asks the server for the same batch
 *	again.
 */
int
NextScanKey(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
            RedisRecord *rec)
{
    if (rec->scanEnded) {
        return TCL_OK;
    }
    for (;;) {
        while (rec->batchNext < rec->batch.size()) {
            const std::string &key = rec->batch[rec->batchNext++];
            if (!rec->batchIsOverlay) {
                const Pending *p = PendingOf(rec, key);
                if (p != nullptr && p->removed) {
                    continue;
                }
            }
            if (GivenKeysAdd(&rec->given, key)) {
                Tcl_SetObjResult(interp, FromBytes(key));
                return TCL_OK;
            }
        }
        if (rec->walk.done) {
            if (rec->txDepth == 0 || rec->batchIsOverlay) {
                EndScan(rec);
                return TCL_OK;
            }
            rec->batch = OverlayKeys(rec);
            rec->batchNext = 0;
            rec->batchIsOverlay = true;
            continue;
        }
        std::vector<std::string> keys;
        int code = WalkStep(rule, interp, obj, rec, &rec->walk, &keys);
        if (code != TCL_OK) {
            return code;
        }
        rec->batch.swap(keys);
        rec->batchNext = 0;
    }
}

/* After a savepoint's rollback the scan goes on where it was; a batch of
 * the overlay's keys is taken again from the overlay as it now is, so
 * that no key the savepoint stored comes after its rollback. */
void
ScanAfterRollback(RedisRecord *rec)
{
    if (rec->batchIsOverlay && !rec->scanEnded) {
        rec->batch = OverlayKeys(rec);
        rec->batchNext = 0;
    }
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

/* Lookup of key: in a transaction its pending write, else HGET. TCL_OK
 * with *found and *value, or TCL_ERROR with the method's error. */
int
Lookup(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
       RedisRecord *rec, const std::string &key, bool *found,
       Tcl_Obj **value)
{
    if (const Pending *p = PendingOf(rec, key)) {
        *found = !p->removed;
        *value = *found ? FromBytes(p->value) : nullptr;
        return TCL_OK;
    }
    RedisFailure f;
    redisReply *reply = Command(rec, "HGET", {&rec->hash, &key}, &f);
    if (reply == nullptr) {
        return CallFailed(rule, interp, obj, f);
    }
    if (reply->type == REDIS_REPLY_NIL) {
        freeReplyObject(reply);
        *found = false;
        *value = nullptr;
        return TCL_OK;
    }
    if (reply->type != REDIS_REPLY_STRING) {
        return UnexpectedReply(rule, interp, obj, rec, reply);
    }
    *found = true;
    *value = FromBytes(reply->str, reply->len);
    freeReplyObject(reply);
    return TCL_OK;
}

/* Whether the hash has key (HEXISTS), or in a transaction its pending
 * write says so. */
int
Exists(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
       RedisRecord *rec, const std::string &key, bool *exists)
{
    if (const Pending *p = PendingOf(rec, key)) {
        *exists = !p->removed;
        return TCL_OK;
    }
    RedisFailure f;
    redisReply *reply = Command(rec, "HEXISTS", {&rec->hash, &key}, &f);
    if (reply == nullptr) {
        return CallFailed(rule, interp, obj, f);
    }
    if (reply->type != REDIS_REPLY_INTEGER) {
        return UnexpectedReply(rule, interp, obj, rec, reply);
    }
    *exists = reply->integer != 0;
    freeReplyObject(reply);
    return TCL_OK;
}

/* The value of one setting in a reply of CONFIG GET (name, value, ...),
 * or false when the reply holds none. A name or value with a zero byte
 * in it is no server's: the bytes after it would go unread. */
bool
ConfigValue(const redisReply *reply, const char *name, std::string *value)
{
    if (reply->type != REDIS_REPLY_ARRAY) {
        return false;
    }
    size_t nameLength = strlen(name);
    for (size_t i = 0; i + 1 < reply->elements; i += 2) {
        const redisReply *n = reply->element[i];
        const redisReply *v = reply->element[i + 1];
        if (n->type == REDIS_REPLY_STRING && v->type == REDIS_REPLY_STRING &&
            n->len == nameLength && strncasecmp(n->str, name, nameLength) == 0 &&
            memchr(v->str, '\0', v->len) == nullptr) {
            value->assign(v->str, v->len);
            return true;
        }
    }
    return false;
}

/* Whether the text of INFO persistence has the field NAME at 0, in
 * *zero; false when it has no such field. */
bool
InfoFieldZero(const redisReply *reply, const char *name, bool *zero)
{
    if (reply->type != REDIS_REPLY_STRING) {
        return false;
    }
    std::string text(reply->str, reply->len);
    std::string field = std::string(name) + ":";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.compare(0, field.size(), field) == 0) {
            *zero = line.substr(field.size()) == "0";
            return true;
        }
        at = end + 1;
    }
    return false;
}

/*
 * ServerDurable --
 *	Asks the node INDEX of the link (CONFIG GET appendonly, CONFIG GET
 *	appendfsync and INFO persistence, in one round trip) whether it makes
 *	every write durable before it acknowledges it: appendonly yes with
 *	appendfsync always, which syncs the append-only file before each
 *	reply, and no rewrite of that file running or waiting. A server that
 *	turned appendonly on at run time writes into a file it would not
 *	load after a crash until its first rewrite is done, and INFO shows
 *	that rewrite as it shows any other: no rewrite passes.
 * Results:
 *	true, or false with *reason (to follow "but " or "failed: ", without
 *	a final '.') and a new list *errorCode: MORVO REDIS NOTDURABLE for
 *	other settings, MORVO REDIS NOCONFIG when the server refuses CONFIG
 *	(renamed away, an ACL) or names no such setting, or the code of a
 *	failed connection.
 */
bool
ServerDurable(RedisRecord *rec, size_t index, std::string *reason,
              Tcl_Obj **errorCode)
{
    static const char *const settings[] = {"appendonly", "appendfsync"};
    static const char *const rewriteFields[] = {"aof_rewrite_in_progress",
                                                "aof_rewrite_scheduled"};
    std::vector<RedisArgs> commands(3);
    for (size_t i = 0; i < 2; i++) {
        commands[i].Add("CONFIG", 6);
        commands[i].Add("GET", 3);
        commands[i].Add(settings[i], strlen(settings[i]));
    }
    commands[2].Add("INFO", 4);
    commands[2].Add("persistence", 11);
    std::vector<redisReply *> replies;
    RedisFailure f;
    std::string place = "the server at " + RedisNodePlace(&rec->link, index);
    if (!RedisPipelineOn(&rec->link, index, commands, &replies, &f)) {
        *reason = FailureText(f);
        reason->pop_back(); /* the '.' that ends a method's message */
        *errorCode = FailureCode(f);
        return false;
    }
    std::string values[2];
    bool told = true;
    for (size_t i = 0; i < 2 && told; i++) {
        if (replies[i]->type == REDIS_REPLY_ERROR) {
            f.message.assign(replies[i]->str, replies[i]->len);
            /* Redis ends some of its words in a blank. */
            f.message.erase(f.message.find_last_not_of(' ') + 1);
            *reason = place + " does not tell whether it makes writes "
                      "durable: CONFIG GET " + settings[i] +
                      " was answered: " + f.message;
            told = false;
        } else if (!ConfigValue(replies[i], settings[i], &values[i])) {
            *reason = place + " does not tell whether it makes writes "
                      "durable: CONFIG GET " + settings[i] +
                      " gave no value";
            told = false;
        }
    }
    bool rewriting = false;
    for (size_t i = 0; i < 2 && told; i++) {
        bool zero = false;
        if (replies[2]->type == REDIS_REPLY_ERROR) {
            f.message.assign(replies[2]->str, replies[2]->len);
            f.message.erase(f.message.find_last_not_of(' ') + 1);
            *reason = place + " does not tell whether it makes writes "
                      "durable: INFO persistence was answered: " + f.message;
            told = false;
        } else if (!InfoFieldZero(replies[2], rewriteFields[i], &zero)) {
            *reason = place + " does not tell whether it makes writes "
                      "durable: INFO persistence gave no " +
                      rewriteFields[i];
            told = false;
        } else if (!zero) {
            rewriting = true;
        }
    }
    for (redisReply *r : replies) {
        freeReplyObject(r);
    }
    if (!told) {
        *errorCode = CodeOf({"MORVO", "REDIS", "NOCONFIG"});
        return false;
    }
    if (strcasecmp(values[0].c_str(), "yes") != 0 ||
        strcasecmp(values[1].c_str(), "always") != 0) {
        *reason = place + " acknowledges writes before they are durable "
                  "(appendonly " + values[0] + ", appendfsync " + values[1] +
                  "; durable takes appendonly yes and appendfsync always)";
        *errorCode = CodeOf({"MORVO", "REDIS", "NOTDURABLE"});
        return false;
    }
    if (rewriting) {
        *reason = place + " is rewriting its append-only file, and what it "
                  "acknowledges meanwhile may not be durable (after "
                  "appendonly was turned on, nothing is until the rewrite "
                  "is done)";
        *errorCode = CodeOf({"MORVO", "REDIS", "NOTDURABLE"});
        return false;
    }
    return true;
}

/* Reports a method's failed ServerDurable: "Called METHOD on 'NAME',
 * but REASON."; TCL_ERROR. */
int
NotDurable(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
           const std::string &reason, Tcl_Obj *errorCode)
{
    Tcl_IncrRefCount(errorCode);
    int code = Morvo_ErrorMessage(interp, "Called ", rule.accepts.name, " on '",
                                  Tcl_GetString(obj->cmdName), "', but ",
                                  reason.c_str(), ".", (char *)NULL);
    Tcl_SetObjErrorCode(interp, errorCode);
    Tcl_DecrRefCount(errorCode);
    return code;
}

/* What a gate of RedisGatedCommand found: the node it saw last, and
 * whether (and why) it refused. */
struct DurableGate {
    RedisRecord *rec = nullptr;
    bool ask = true;           /* check each node, else only note it */
    size_t last = 0;
    bool refused = false;
    std::string reason;
    Tcl_Obj *errorCode = nullptr;
};

bool
GateOnDurable(RedisLink *, size_t index, void *data)
{
    DurableGate *g = static_cast<DurableGate *>(data);
    g->last = index;
    if (g->ask && !ServerDurable(g->rec, index, &g->reason, &g->errorCode)) {
        g->refused = true;
        return false;
    }
    return true;
}

/*
 * WriteCommand --
 *	Sends a write outside a transaction (VERB and the strings). In the
 *	mode always it goes to a node only once that node is known to make it
 *	durable: the home node, and each one a redirection names (a hash
 *	moved, or migrating, since the last command).
 * Results:
 *	TCL_OK with *reply, or the method's error.
 */
int
WriteCommand(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
             RedisRecord *rec, const char *verb,
             std::initializer_list<const std::string *> args,
             redisReply **reply)
{
    RedisArgs a;
    a.Add(verb, strlen(verb));
    for (const std::string *s : args) {
        a.Add(*s);
    }
    RedisFailure f;
    if (rec->syncMode != syncAlways) {
        *reply = RedisCommand(&rec->link, a, &f);
        return *reply != nullptr ? TCL_OK : CallFailed(rule, interp, obj, f);
    }
    DurableGate gate;
    gate.rec = rec;
    *reply = RedisGatedCommand(&rec->link, a, &f, GateOnDurable, &gate);
    if (*reply == nullptr && gate.refused) {
        /* The node refused may be only the one the link knows first (the
         * URL's, after a lost connection), not the hash's: a lookup
         * finds the hash's node, and the write is tried there once. */
        RedisArgs lookup;
        lookup.Add("EXISTS", 6);
        lookup.Add(rec->hash);
        DurableGate where;
        where.rec = rec;
        where.ask = false;
        RedisFailure lookupFailure;
        size_t refusedAt = gate.last;
        redisReply *found = RedisGatedCommand(&rec->link, lookup, &lookupFailure,
                                              GateOnDurable, &where);
        if (found != nullptr) {
            freeReplyObject(found);
            if (where.last != refusedAt) {
                Tcl_DecrRefCount(gate.errorCode);
                gate = DurableGate();
                gate.rec = rec;
                *reply = RedisGatedCommand(&rec->link, a, &f, GateOnDurable,
                                           &gate);
            }
        }
    }
    if (*reply != nullptr) {
        return TCL_OK;
    }
    if (gate.refused) {
        return NotDurable(rule, interp, obj, gate.reason, gate.errorCode);
    }
    return CallFailed(rule, interp, obj, f);
}

/*
 * HashDurable --
 *	Whether the node that holds the hash makes writes durable: the node
 *	that answers a lookup of the hash (EXISTS, redirections followed) is
 *	asked, not one the object merely knew first.
 * Results:
 *	true, or false with *reason and a new list *errorCode, as
 *	ServerDurable.
 */
bool
HashDurable(RedisRecord *rec, std::string *reason, Tcl_Obj **errorCode)
{
    RedisArgs a;
    a.Add("EXISTS", 6);
    a.Add(rec->hash);
    RedisFailure f;
    DurableGate gate;
    gate.rec = rec;
    gate.ask = false;
    redisReply *reply =
        RedisGatedCommand(&rec->link, a, &f, GateOnDurable, &gate);
    if (reply == nullptr) {
        *reason = FailureText(f);
        if (!f.serverError) {
            reason->pop_back(); /* the '.' that ends a method's message */
        }
        *errorCode = FailureCode(f);
        return false;
    }
    freeReplyObject(reply);
    return ServerDurable(rec, gate.last, reason, errorCode);
}

/* Ends the transaction's watch (UNWATCH) where its connection still
 * stands; a failure only drops the connection. */
void
Unwatch(RedisRecord *rec)
{
    if (rec->watchSerial == 0 ||
        RedisHomeSerial(&rec->link) != rec->watchSerial) {
        return;
    }
    RedisArgs a;
    a.Add("UNWATCH", 7);
    RedisFailure f;
    redisReply *reply = RedisCommand(&rec->link, a, &f);
    if (reply != nullptr) {
        freeReplyObject(reply);
    }
}

/* Forgets the outermost transaction's writes and its watch. */
void
EndTransaction(RedisRecord *rec)
{
    rec->txDepth = 0;
    rec->overlay.clear();
    rec->savepoints.clear();
    rec->watchSerial = 0;
}

/*
 * Commit --
 *	Sends the overlay as MULTI, one HDEL of the removed keys, HSETs of
 *	the stored pairs and EXEC, all at once on the watching connection.
 * Results:
 *	true, or false with *reason and a new list *errorCode.
 */
bool
Commit(RedisRecord *rec, std::string *reason, Tcl_Obj **errorCode)
{
    RedisLink *link = &rec->link;
    if (RedisHomeSerial(link) != rec->watchSerial) {
        *reason = "the connection to the server at " + RedisHomePlace(link) +
                  " was lost during the transaction, and with it the "
                  "watch on the database";
        *errorCode = CodeOf({"MORVO", "REDIS", "WATCHLOST"});
        return false;
    }
    if (rec->overlay.empty()) {
        Unwatch(rec);
        return true;
    }
    /* A durable commit is sent only to a server that makes it so. */
    if (rec->syncMode != syncOff &&
        !ServerDurable(rec, link->home, reason, errorCode)) {
        Unwatch(rec);
        return false;
    }
    std::vector<RedisArgs> commands;
    commands.emplace_back();
    commands.back().Add("MULTI", 5);
    RedisArgs removals;
    size_t pairs = commitPairsPerCommand;
    for (const auto &entry : rec->overlay) {
        if (entry.second.removed) {
            if (removals.argv.empty()) {
                removals.Add("HDEL", 4);
                removals.Add(rec->hash);
            }
            removals.Add(entry.first);
            continue;
        }
        if (pairs == commitPairsPerCommand) {
            commands.emplace_back();
            commands.back().Add("HSET", 4);
            commands.back().Add(rec->hash);
            pairs = 0;
        }
        commands.back().Add(entry.first);
        commands.back().Add(entry.second.value);
        pairs++;
    }
    if (!removals.argv.empty()) {
        commands.push_back(removals);
    }
    commands.emplace_back();
    commands.back().Add("EXEC", 4);

    std::vector<redisReply *> replies;
    RedisFailure f;
    bool ok = RedisPipeline(link, commands, &replies, &f);
    if (ok) {
        /* The first error among MULTI and the queued commands is the
         * reason (EXEC then only says EXECABORT); else EXEC's own. */
        const redisReply *exec = replies.back();
        const redisReply *error = nullptr;
        for (const redisReply *r : replies) {
            if (r->type == REDIS_REPLY_ERROR) {
                error = r;
                break;
            }
        }
        if (error == nullptr && exec->type == REDIS_REPLY_ARRAY) {
            for (size_t i = 0; i < exec->elements; i++) {
                if (exec->element[i]->type == REDIS_REPLY_ERROR) {
                    error = exec->element[i];
                    break;
                }
            }
        }
        if (error != nullptr) {
            RedisReplyFailure(link, error, &f);
            ok = false;
        } else if (exec->type == REDIS_REPLY_NIL) {
            *reason = "another client changed the database during the "
                      "transaction";
            *errorCode = CodeOf({"MORVO", "REDIS", "CONFLICT"});
            for (redisReply *r : replies) {
                freeReplyObject(r);
            }
            return false;
        } else if (exec->type != REDIS_REPLY_ARRAY) {
            f.kind = "PROTOCOL";
            f.message = "an unexpected reply";
            f.place = RedisHomePlace(link);
            RedisDisconnect(link);
            ok = false;
        }
    }
    for (redisReply *r : replies) {
        freeReplyObject(r);
    }
    if (!ok) {
        /* A block that failed on the server ends its watch there; one
         * whose reply was lost may or may not have been applied, and is
         * reported as failed. */
        *reason = FailureText(f);
        if (!f.serverError) {
            reason->pop_back(); /* the '.' that ends a method's message */
        }
        *errorCode = FailureCode(f);
    }
    return ok;
}

/* Reads a timeout in seconds: a number above 0, at most a day. */
bool
ParseSeconds(Tcl_Obj *o, double *seconds)
{
    double d;
    if (Tcl_GetDoubleFromObj(NULL, o, &d) != TCL_OK || !(d > 0.0) ||
        d > maxTimeoutSeconds) {
        return false;
    }
    *seconds = d;
    return true;
}

} // namespace

/* server url -- names the server for this object; before open only. */
int
RedisServerCmd(ClientData cd, Tcl_Interp *interp, int objc,
               Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(serverRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    const char *name = Tcl_GetString(obj->cmdName);
    if (rec != nullptr && rec->open) {
        Morvo_ErrorMessage(interp, "Called server on '", name,
                           "', but open database was not closed before.",
                           (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "ISOPEN", (char *)NULL);
        return TCL_ERROR;
    }
    Tcl_Size length;
    const char *url = Tcl_GetStringFromObj(objv[1], &length);
    RedisServer server;
    std::string why;
    if (!ParseServerUrl(std::string(url, length), &server, &why)) {
        why += ".";
        Morvo_ErrorMessage(interp, "Called server on '", name,
                           "', but the URL is malformed: ", why.c_str(),
                           (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "REDIS", "BADURL", (char *)NULL);
        return TCL_ERROR;
    }
    rec = RecordOf(obj);
    RedisSetServer(&rec->link, server);
    rec->serverSet = true;
    return TCL_OK;
}

/* timeout ?seconds? -- the seconds allowed for a connect and for each
 * reply (one setting for both); with an argument, sets them first. The
 * result is the setting in force. */
int
RedisTimeoutCmd(ClientData cd, Tcl_Interp *interp, int objc,
                Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(timeoutRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    rec = RecordOf(obj);
    if (objc == 2) {
        double seconds;
        if (!ParseSeconds(objv[1], &seconds)) {
            Morvo_ErrorMessage(interp, "Called timeout on '",
                               Tcl_GetString(obj->cmdName), "', but '",
                               Tcl_GetString(objv[1]),
                               "' is no number of seconds above 0 and at "
                               "most 86400.",
                               (char *)NULL);
            Tcl_SetErrorCode(interp, "MORVO", "REDIS", "BADTIMEOUT",
                             (char *)NULL);
            return TCL_ERROR;
        }
        RedisSetTimeouts(&rec->link, seconds, seconds);
    }
    Tcl_SetObjResult(interp, Tcl_NewDoubleObj(rec->link.commandSeconds));
    return TCL_OK;
}

/* open name -- the database is the hash called name on the server; open
 * connects, so that a server out of reach fails here already. */
int
RedisOpenCmd(ClientData cd, Tcl_Interp *interp, int objc,
             Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(openRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    const char *name = Tcl_GetString(obj->cmdName);
    if (rec != nullptr && rec->open) {
        Morvo_ErrorMessage(interp, "Called open on '", name,
                           "', but open database was not closed before.",
                           (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "ISOPEN", (char *)NULL);
        return TCL_ERROR;
    }
    const char *hashName = Tcl_GetString(objv[1]);
    if (hashName[0] == '\0') {
        Morvo_ErrorMessage(interp, "Open on '", name, "' failed with '",
                           hashName, "': a database name is not empty.",
                           (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "BADNAME", (char *)NULL);
        return TCL_ERROR;
    }
    rec = RecordOf(obj);
    if (!rec->serverSet) {
        RedisServer server;
        std::string why;
        if (!ProcessServer(interp, &server, &why)) {
            why += ".";
            Morvo_ErrorMessage(interp, "Open on '", name, "' failed with '",
                               hashName, "': ", why.c_str(), (char *)NULL);
            Tcl_SetErrorCode(interp, "MORVO", "REDIS", "BADURL",
                             (char *)NULL);
            return TCL_ERROR;
        }
        RedisSetServer(&rec->link, server);
    }
    RedisFailure f;
    if (!RedisEnsureConnected(&rec->link, &f)) {
        std::string text = FailureText(f);
        Morvo_ErrorMessage(interp, "Open on '", name, "' failed with '",
                           hashName, "': ", text.c_str(), (char *)NULL);
        SetFailureCode(interp, f);
        return TCL_ERROR;
    }
    rec->hash = ToBytes(objv[1]);
    rec->open = true;
    rec->syncMode = syncOff;
    ResetScan(rec);
    return TCL_OK;
}

/* close -- forgets the database and drops the connections; refused in
 * a transaction. */
int
RedisCloseCmd(ClientData cd, Tcl_Interp *interp, int objc,
              Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(closeRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    if (rec->txDepth > 0) {
        return InTransaction(closeRule, interp, obj);
    }
    RedisDisconnect(&rec->link);
    rec->open = false;
    rec->hash.clear();
    ResetScan(rec);
    return TCL_OK;
}

/* destroy -- deletes the object, as Morvo's own destroy does; refused in
 * a transaction of the object. */
int
RedisDestroyCmd(ClientData cd, Tcl_Interp *interp, int objc,
                Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(destroyRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    if (rec != nullptr && rec->txDepth > 0) {
        return InTransaction(destroyRule, interp, obj);
    }
    if (obj->token != NULL) {
        Tcl_DeleteCommandFromToken(interp, obj->token);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* set key ?value? -- HGET with a key only, HSET with a value (which it
 * returns); in a transaction the overlay first. */
int
RedisSetCmd(ClientData cd, Tcl_Interp *interp, int objc,
            Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(setRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    std::string key = ToBytes(objv[1]);
    if (objc == 2) {
        bool found = false;
        Tcl_Obj *value = nullptr;
        code = Lookup(setRule, interp, obj, rec, key, &found, &value);
        if (code != TCL_OK) {
            return code;
        }
        if (!found) {
            Morvo_ErrorMessage(interp, "no such variable '",
                               Tcl_GetString(objv[1]), "'", (char *)NULL);
            Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "NOKEY",
                             (char *)NULL);
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, value);
        return TCL_OK;
    }
    if (rec->txDepth > 0) {
        Pending &p = rec->overlay[key];
        p.removed = false;
        p.value = ToBytes(objv[2]);
        Tcl_SetObjResult(interp, objv[2]);
        return TCL_OK;
    }
    std::string value = ToBytes(objv[2]);
    redisReply *reply = nullptr;
    code = WriteCommand(setRule, interp, obj, rec, "HSET",
                        {&rec->hash, &key, &value}, &reply);
    if (code != TCL_OK) {
        return code;
    }
    if (reply->type != REDIS_REPLY_INTEGER) {
        return UnexpectedReply(setRule, interp, obj, rec, reply);
    }
    freeReplyObject(reply);
    Tcl_SetObjResult(interp, objv[2]);
    return TCL_OK;
}

/* exists variable -- 1 if the hash has the key, else 0 (HEXISTS). */
int
RedisExistsCmd(ClientData cd, Tcl_Interp *interp, int objc,
               Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(existsRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    bool exists;
    code = Exists(existsRule, interp, obj, rec, ToBytes(objv[1]), &exists);
    if (code != TCL_OK) {
        return code;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(exists ? 1 : 0));
    return TCL_OK;
}

/* names -- all keys, walked with HSCAN in batches; empty if none. In a
 * transaction, the hash's keys less those the overlay removes, then the
 * keys the overlay adds. */
int
RedisNamesCmd(ClientData cd, Tcl_Interp *interp, int objc,
              Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(namesRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    HashWalk walk;
    std::vector<std::string> keys;
    GivenKeys given;
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    Tcl_IncrRefCount(list);
    do {
        code = WalkStep(namesRule, interp, obj, rec, &walk, &keys);
        if (code != TCL_OK) {
            Tcl_DecrRefCount(list);
            return code;
        }
        for (const std::string &key : keys) {
            if (PendingOf(rec, key) == nullptr && GivenKeysAdd(&given, key)) {
                Tcl_ListObjAppendElement(NULL, list, FromBytes(key));
            }
        }
    } while (!walk.done);
    if (rec->txDepth > 0) {
        for (const std::string &key : OverlayKeys(rec)) {
            Tcl_ListObjAppendElement(NULL, list, FromBytes(key));
        }
    }
    Tcl_SetObjResult(interp, list);
    Tcl_DecrRefCount(list);
    return TCL_OK;
}

/* unset key -- removes the pair (HDEL); an error if there is none. In a
 * transaction the removal is held, after the same check. */
int
RedisUnsetCmd(ClientData cd, Tcl_Interp *interp, int objc,
              Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(unsetRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    std::string key = ToBytes(objv[1]);
    bool removed = false;
    if (rec->txDepth > 0) {
        code = Exists(unsetRule, interp, obj, rec, key, &removed);
        if (code != TCL_OK) {
            return code;
        }
        if (removed) {
            Pending &p = rec->overlay[key];
            p.removed = true;
            p.value.clear();
        }
    } else {
        redisReply *reply = nullptr;
        code = WriteCommand(unsetRule, interp, obj, rec, "HDEL",
                            {&rec->hash, &key}, &reply);
        if (code != TCL_OK) {
            return code;
        }
        if (reply->type != REDIS_REPLY_INTEGER) {
            return UnexpectedReply(unsetRule, interp, obj, rec, reply);
        }
        removed = reply->integer != 0;
        freeReplyObject(reply);
    }
    if (!removed) {
        Morvo_ErrorMessage(interp, "Tried to unset '", Tcl_GetString(objv[1]),
                           "' but key does not exist.", (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "NOKEY", (char *)NULL);
        return TCL_ERROR;
    }
    return TCL_OK;
}

/* firstkey -- starts a key scan; the first key, or empty at the end. */
int
RedisFirstKeyCmd(ClientData cd, Tcl_Interp *interp, int objc,
                 Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(firstkeyRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    ResetScan(rec);
    return NextScanKey(firstkeyRule, interp, obj, rec);
}

/* nextkey -- the next key of the scan, or empty at the end; without a
 * firstkey since open, the scan starts at the beginning. */
int
RedisNextKeyCmd(ClientData cd, Tcl_Interp *interp, int objc,
                Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(nextkeyRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    return NextScanKey(nextkeyRule, interp, obj, rec);
}

/*
 * transaction script -- runs script in the caller's frame with its writes
 * held, and commits them at its end unless it failed; returns the
 * script's completion code and result. A nested call is a savepoint.
 */
int
RedisTransactionCmd(ClientData cd, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(transactionRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    if (rec->txDepth > 0) {
        rec->savepoints.push_back(rec->overlay);
        rec->txDepth++;
        code = Tcl_EvalObjEx(interp, objv[1], 0);
        rec->txDepth--;
        if (code == TCL_ERROR) {
            rec->overlay.swap(rec->savepoints.back());
            ScanAfterRollback(rec);
        }
        rec->savepoints.pop_back();
        return code;
    }

    /* The hash is watched on the connection that then carries every
     * read of the transaction and its commit. */
    RedisArgs watch;
    watch.Add("WATCH", 5);
    watch.Add(rec->hash);
    RedisFailure f;
    redisReply *reply = RedisCommand(&rec->link, watch, &f);
    if (reply == nullptr) {
        return CallFailed(transactionRule, interp, obj, f);
    }
    freeReplyObject(reply);
    rec->watchSerial = RedisHomeSerial(&rec->link);
    rec->txDepth = 1;
    code = Tcl_EvalObjEx(interp, objv[1], 0);

    const char *name = Tcl_GetString(obj->cmdName);
    if (code == TCL_ERROR || obj->token == NULL || Tcl_InterpDeleted(interp)) {
        /* An error, or an object deleted under its own transaction (by
         * a rename or with its interpreter): nothing is sent. */
        Tcl_InterpState state = Tcl_SaveInterpState(interp, code);
        Unwatch(rec);
        EndTransaction(rec);
        ResetScan(rec); // its position may count keys rolled back
        if (code == TCL_ERROR || Tcl_InterpDeleted(interp)) {
            return Tcl_RestoreInterpState(interp, state);
        }
        Tcl_DiscardInterpState(state);
        Tcl_ResetResult(interp); // none of the script's return options
        Morvo_ErrorMessage(interp, "transaction on '", name,
                           "' rolled back: its object was deleted.",
                           (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "DELETED", (char *)NULL);
        return TCL_ERROR;
    }
    Tcl_InterpState state = Tcl_SaveInterpState(interp, code);
    std::string reason;
    Tcl_Obj *errorCode = nullptr;
    bool committed = Commit(rec, &reason, &errorCode);
    EndTransaction(rec);
    if (!committed) {
        /* The script's result and options give way to the commit's error. */
        Tcl_DiscardInterpState(state);
        ResetScan(rec);
        Tcl_ResetResult(interp);
        Tcl_IncrRefCount(errorCode);
        Morvo_ErrorMessage(interp, "commit of transaction on '", name,
                           "' failed: ", reason.c_str(), (char *)NULL);
        Tcl_SetObjErrorCode(interp, errorCode);
        Tcl_DecrRefCount(errorCode);
        return TCL_ERROR;
    }
    return Tcl_RestoreInterpState(interp, state);
}

/*
 * sync -- returns once every write acknowledged so far is durable on the
 * server, which is so when the server makes each write durable before it
 * acknowledges it (appendonly yes, appendfsync always); otherwise fails,
 * for nothing can be waited for (a transaction's writes wait for its
 * commit in any case).
 */
int
RedisSyncCmd(ClientData cd, Tcl_Interp *interp, int objc,
             Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(syncRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    std::string reason;
    Tcl_Obj *errorCode = nullptr;
    if (!HashDurable(rec, &reason, &errorCode)) {
        return NotDurable(syncRule, interp, obj, reason, errorCode);
    }
    return TCL_OK;
}

/*
 * syncmode ?mode? -- the sync mode of the open database; with a mode,
 * sets it first. off takes the server as it is; commit and always are
 * taken only from a server that makes writes durable before it
 * acknowledges them, checked now and again before each commit (always:
 * before each write too). The result is the mode in force.
 */
int
RedisSyncModeCmd(ClientData cd, Tcl_Interp *interp, int objc,
                 Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec = nullptr;
    int code = Begin(syncModeRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    if (objc == 2) {
        int mode;
        if (MorvoGetSyncMode(interp, objv[1], &mode) != TCL_OK) {
            return TCL_ERROR;
        }
        std::string reason;
        Tcl_Obj *errorCode = nullptr;
        if (mode != syncOff && !HashDurable(rec, &reason, &errorCode)) {
            return NotDurable(syncModeRule, interp, obj, reason, errorCode);
        }
        rec->syncMode = mode;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(morvoSyncModeNames[rec->syncMode],
                                              -1));
    return TCL_OK;
}
