/*
 * methods.cpp --
 *
 *	The methods of the class Storage=Redis: server, open, close, set,
 *	exists, names, unset, firstkey and nextkey. An object's database is
 *	one Redis hash, named by the argument of open: a store is one HSET, a
 *	lookup one HGET or HEXISTS, a removal one HDEL, and names and the key
 *	scan walk the hash with HSCAN in batches.
 *
 *	Keys, values and the hash's name go to the server as standard UTF-8
 *	(what [encoding convertto utf-8] gives, U+0000 as a zero byte), so
 *	that other clients read them as text; replies are read back the same
 *	way.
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
 *	NOKEY, BADNAME; TCL WRONGARGS); POSIX ENAME MESSAGE for a connection
 *	whose system call failed (ECONNREFUSED, ENOENT, ETIMEDOUT, ...);
 *	MORVO REDIS KIND for other connection failures (EOF, PROTOCOL, OOM,
 *	OTHER); MORVO REDIS SERVER CODE for a server's error (CODE its first
 *	word: NOAUTH, WRONGPASS, WRONGTYPE, OOM, READONLY, ...); MORVO REDIS
 *	BADURL for a malformed server URL.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_set>
#include <vector>

#define USE_MORVO_STUBS
#include "morvo.h"
#include "connection.h"
#include "methods.h"
#include "tcl_compat.h"
#include "url.h"

namespace {

/* Keys asked of HSCAN per batch. */
const char *const scanBatch = "1000";

enum class ScanState { Fresh, Running, Done };

/*
 * RedisRecord -- attached to an object as its client data by server or
 * open, freed when the object is deleted (Morvo 1.2) or, with an older
 * Morvo, at the end of the process. close drops the connection and the
 * database but keeps the server setting.
 */
struct RedisRecord {
    RedisLink link;
    bool serverSet = false; /* server was called: link.server holds it */
    bool open = false;
    std::string hash;       /* the hash's name, UTF-8 */
    /* The key scan of firstkey/nextkey: the batch HSCAN returned last,
     * the cursor of the next, and the keys already given (HSCAN may
     * return a key twice when the hash is resized during the scan). */
    ScanState scan = ScanState::Fresh;
    std::string cursor;
    std::vector<std::string> batch;
    size_t batchNext = 0;
    std::unordered_set<std::string> seen;
};

struct MethodRule {
    const char *name;
    int minObjc; /* counting the method name */
    int maxObjc;
    const char *usage;
    bool needsOpen;
};

const MethodRule serverRule = {"server", 2, 2, "server url", false};
const MethodRule openRule = {"open", 2, 2, "open name", false};
const MethodRule closeRule = {"close", 1, 1, "close", true};
const MethodRule setRule = {"set", 2, 3, "set key ?value?", true};
const MethodRule existsRule = {"exists", 2, 2, "exists variable", true};
const MethodRule namesRule = {"names", 1, 1, "names", true};
const MethodRule unsetRule = {"unset", 2, 2, "unset key", true};
const MethodRule firstkeyRule = {"firstkey", 1, 1, "firstkey", true};
const MethodRule nextkeyRule = {"nextkey", 1, 1, "nextkey", true};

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
 *	an object, the argument count, and an open database.
 */
int
Begin(const MethodRule &rule, ClientData cd, Tcl_Interp *interp, int objc,
      Tcl_Obj *const objv[], Morvo_Object **objPtr, RedisRecord **recPtr)
{
    auto *obj = static_cast<Morvo_Object *>(cd);
    if (obj == NULL) {
        Morvo_WrongType(interp, objc > 0 ? objv[0] : NULL, "Object");
        Tcl_SetErrorCode(interp, "MORVO", "TYPE", "Object", (char *)NULL);
        return TCL_ERROR;
    }
    if (objc < rule.minObjc || objc > rule.maxObjc) {
        Morvo_WrongArgCount(interp, obj->cmdName, rule.usage);
        Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", (char *)NULL);
        return TCL_ERROR;
    }
    *objPtr = obj;
    auto *rec = static_cast<RedisRecord *>(Morvo_GetClientData(obj));
    if (rule.needsOpen && (rec == nullptr || !rec->open)) {
        Morvo_ErrorMessage(interp, "Called ", rule.name, " on '",
                           Tcl_GetString(obj->cmdName),
                           "', but database was not opened yet.",
                           (char *)NULL);
        Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "NOTOPEN", (char *)NULL);
        return TCL_ERROR;
    }
    *recPtr = rec;
    return TCL_OK;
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

void
SetFailureCode(Tcl_Interp *interp, const RedisFailure &f)
{
    if (f.serverError) {
        Tcl_SetErrorCode(interp, "MORVO", "REDIS", "SERVER", f.code.c_str(),
                         (char *)NULL);
    } else if (f.err != 0) {
        errno = f.err;
        Tcl_SetErrorCode(interp, "POSIX", Tcl_ErrnoId(), Tcl_ErrnoMsg(f.err),
                         (char *)NULL);
    } else {
        Tcl_SetErrorCode(interp, "MORVO", "REDIS", f.kind.c_str(),
                         (char *)NULL);
    }
}

/* What went wrong, after the method's own words: "the connection to the
 * server at PLACE failed: WHY." or "the server at PLACE answered: ...". */
std::string
FailureText(const RedisRecord *rec, const RedisFailure &f)
{
    std::string place = ServerPlace(rec->link.server);
    if (f.serverError) {
        return "the server at " + place + " answered: " + f.message;
    }
    std::string why = f.message;
    if (f.err != 0) {
        why = Tcl_ErrnoMsg(f.err);
    }
    return "the connection to the server at " + place + " failed: " + why +
           ".";
}

/* Reports a failed command of a method; TCL_ERROR. */
int
CallFailed(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
           const RedisRecord *rec, const RedisFailure &f)
{
    std::string text = FailureText(rec, f);
    int code = Morvo_ErrorMessage(interp, "Called ", rule.name, " on '",
                                  Tcl_GetString(obj->cmdName), "', but ",
                                  text.c_str(), (char *)NULL);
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
    RedisDisconnect(&rec->link);
    RedisFailure f;
    f.kind = "PROTOCOL";
    f.message = "an unexpected reply";
    return CallFailed(rule, interp, obj, rec, f);
}

/* Sends a command of strings; nullptr with *failure on failure. */
redisReply *
Command(RedisRecord *rec, std::initializer_list<const std::string *> args,
        RedisFailure *failure, const char *verb)
{
    const char *argv[4];
    size_t lens[4];
    int argc = 0;
    argv[argc] = verb;
    lens[argc++] = strlen(verb);
    for (const std::string *a : args) {
        argv[argc] = a->data();
        lens[argc++] = a->size();
    }
    return RedisCommand(&rec->link, argc, argv, lens, failure);
}

/*
 * ScanBatch --
 *	One HSCAN of the hash from cursor: the keys into *keys and the next
 *	cursor into *cursor ("0" at the end).
 * Results:
 *	TCL_OK, or TCL_ERROR with the method's error.
 */
int
ScanBatch(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
          RedisRecord *rec, std::string *cursor,
          std::vector<std::string> *keys)
{
    const char *argv[5] = {"HSCAN", rec->hash.data(), cursor->data(),
                           "COUNT", scanBatch};
    size_t lens[5] = {5, rec->hash.size(), cursor->size(), 5,
                      strlen(scanBatch)};
    RedisFailure f;
    redisReply *reply = RedisCommand(&rec->link, 5, argv, lens, &f);
    if (reply == nullptr) {
        return CallFailed(rule, interp, obj, rec, f);
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[0]->type != REDIS_REPLY_STRING ||
        reply->element[1]->type != REDIS_REPLY_ARRAY ||
        reply->element[1]->elements % 2 != 0) {
        return UnexpectedReply(rule, interp, obj, rec, reply);
    }
    cursor->assign(reply->element[0]->str, reply->element[0]->len);
    keys->clear();
    const redisReply *pairs = reply->element[1];
    for (size_t i = 0; i < pairs->elements; i += 2) {
        const redisReply *key = pairs->element[i];
        if (key->type != REDIS_REPLY_STRING) {
            return UnexpectedReply(rule, interp, obj, rec, reply);
        }
        keys->emplace_back(key->str, key->len);
    }
    freeReplyObject(reply);
    return TCL_OK;
}

void
ResetScan(RedisRecord *rec)
{
    rec->scan = ScanState::Fresh;
    rec->cursor = "0";
    rec->batch.clear();
    rec->batchNext = 0;
    rec->seen.clear();
}

/*
 * NextScanKey --
 *	The next key of the object's scan, fetching batches as needed.
 * Results:
 *	TCL_OK with the key (or empty at the end) as result, or TCL_ERROR.
 *	After an error, the next call asks the server for the same batch
 *	again.
 */
int
NextScanKey(const MethodRule &rule, Tcl_Interp *interp, Morvo_Object *obj,
            RedisRecord *rec)
{
    for (;;) {
        while (rec->batchNext < rec->batch.size()) {
            const std::string &key = rec->batch[rec->batchNext++];
            if (rec->seen.insert(key).second) {
                Tcl_SetObjResult(interp, FromBytes(key.data(), key.size()));
                return TCL_OK;
            }
        }
        if (rec->scan == ScanState::Done) {
            return TCL_OK;
        }
        std::string cursor = rec->cursor;
        std::vector<std::string> keys;
        int code = ScanBatch(rule, interp, obj, rec, &cursor, &keys);
        if (code != TCL_OK) {
            return code;
        }
        rec->batch.swap(keys);
        rec->batchNext = 0;
        rec->cursor = cursor;
        rec->scan = cursor == "0" ? ScanState::Done : ScanState::Running;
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

} // namespace

/* server url -- names the server for this object; before open only. */
int
RedisServerCmd(ClientData cd, Tcl_Interp *interp, int objc,
               Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec;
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
    RedisDisconnect(&rec->link);
    rec->link.server = server;
    rec->serverSet = true;
    return TCL_OK;
}

/* open name -- the database is the hash called name on the server; open
 * connects, so that a server out of reach fails here already. */
int
RedisOpenCmd(ClientData cd, Tcl_Interp *interp, int objc,
             Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec;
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
        std::string why;
        if (!ProcessServer(interp, &rec->link.server, &why)) {
            why += ".";
            Morvo_ErrorMessage(interp, "Open on '", name, "' failed with '",
                               hashName, "': ", why.c_str(), (char *)NULL);
            Tcl_SetErrorCode(interp, "MORVO", "REDIS", "BADURL",
                             (char *)NULL);
            return TCL_ERROR;
        }
    }
    RedisFailure f;
    if (!RedisEnsureConnected(&rec->link, &f)) {
        std::string text = FailureText(rec, f);
        Morvo_ErrorMessage(interp, "Open on '", name, "' failed with '",
                           hashName, "': ", text.c_str(), (char *)NULL);
        SetFailureCode(interp, f);
        return TCL_ERROR;
    }
    rec->hash = ToBytes(objv[1]);
    rec->open = true;
    ResetScan(rec);
    return TCL_OK;
}

/* close -- forgets the database and drops the connection. */
int
RedisCloseCmd(ClientData cd, Tcl_Interp *interp, int objc,
              Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec;
    int code = Begin(closeRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    RedisDisconnect(&rec->link);
    rec->open = false;
    rec->hash.clear();
    ResetScan(rec);
    return TCL_OK;
}

/* set key ?value? -- HGET with a key only, HSET with a value (which it
 * returns). */
int
RedisSetCmd(ClientData cd, Tcl_Interp *interp, int objc,
            Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec;
    int code = Begin(setRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    std::string key = ToBytes(objv[1]);
    RedisFailure f;
    if (objc == 2) {
        redisReply *reply = Command(rec, {&rec->hash, &key}, &f, "HGET");
        if (reply == nullptr) {
            return CallFailed(setRule, interp, obj, rec, f);
        }
        if (reply->type == REDIS_REPLY_NIL) {
            freeReplyObject(reply);
            Morvo_ErrorMessage(interp, "no such variable '",
                               Tcl_GetString(objv[1]), "'", (char *)NULL);
            Tcl_SetErrorCode(interp, "MORVO", "STORAGE", "NOKEY",
                             (char *)NULL);
            return TCL_ERROR;
        }
        if (reply->type != REDIS_REPLY_STRING) {
            return UnexpectedReply(setRule, interp, obj, rec, reply);
        }
        Tcl_SetObjResult(interp, FromBytes(reply->str, reply->len));
        freeReplyObject(reply);
        return TCL_OK;
    }
    std::string value = ToBytes(objv[2]);
    redisReply *reply = Command(rec, {&rec->hash, &key, &value}, &f, "HSET");
    if (reply == nullptr) {
        return CallFailed(setRule, interp, obj, rec, f);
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
    RedisRecord *rec;
    int code = Begin(existsRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    std::string key = ToBytes(objv[1]);
    RedisFailure f;
    redisReply *reply = Command(rec, {&rec->hash, &key}, &f, "HEXISTS");
    if (reply == nullptr) {
        return CallFailed(existsRule, interp, obj, rec, f);
    }
    if (reply->type != REDIS_REPLY_INTEGER) {
        return UnexpectedReply(existsRule, interp, obj, rec, reply);
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(reply->integer != 0 ? 1 : 0));
    freeReplyObject(reply);
    return TCL_OK;
}

/* names -- all keys, walked with HSCAN in batches; empty if none. */
int
RedisNamesCmd(ClientData cd, Tcl_Interp *interp, int objc,
              Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec;
    int code = Begin(namesRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    std::string cursor = "0";
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    Tcl_IncrRefCount(list);
    do {
        code = ScanBatch(namesRule, interp, obj, rec, &cursor, &keys);
        if (code != TCL_OK) {
            Tcl_DecrRefCount(list);
            return code;
        }
        for (const std::string &key : keys) {
            if (seen.insert(key).second) {
                Tcl_ListObjAppendElement(NULL, list,
                                         FromBytes(key.data(), key.size()));
            }
        }
    } while (cursor != "0");
    Tcl_SetObjResult(interp, list);
    Tcl_DecrRefCount(list);
    return TCL_OK;
}

/* unset key -- removes the pair (HDEL); an error if there is none. */
int
RedisUnsetCmd(ClientData cd, Tcl_Interp *interp, int objc,
              Tcl_Obj *const objv[])
{
    Morvo_Object *obj;
    RedisRecord *rec;
    int code = Begin(unsetRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    std::string key = ToBytes(objv[1]);
    RedisFailure f;
    redisReply *reply = Command(rec, {&rec->hash, &key}, &f, "HDEL");
    if (reply == nullptr) {
        return CallFailed(unsetRule, interp, obj, rec, f);
    }
    if (reply->type != REDIS_REPLY_INTEGER) {
        return UnexpectedReply(unsetRule, interp, obj, rec, reply);
    }
    long long removed = reply->integer;
    freeReplyObject(reply);
    if (removed == 0) {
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
    RedisRecord *rec;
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
    RedisRecord *rec;
    int code = Begin(nextkeyRule, cd, interp, objc, objv, &obj, &rec);
    if (code != TCL_OK) {
        return code;
    }
    return NextScanKey(nextkeyRule, interp, obj, rec);
}
