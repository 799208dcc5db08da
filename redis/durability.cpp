/*
 * durability.cpp --
 *
 *	Whether a server makes writes durable before it acknowledges them,
 *	for Storage=Redis's sync and the sync modes commit and always.
 *
 *	Durability is the server's: Redis 7.0 has no command that waits for a
 *	write to reach the disk (WAITAOF came with 7.2), but with appendonly
 *	yes and appendfsync always it syncs its append-only file before it
 *	answers a write. sync and the modes commit and always check exactly
 *	that with CONFIG GET, and that no rewrite of the file runs (INFO),
 *	and fail rather than promise more: MORVO REDIS NOTDURABLE for a
 *	server that acknowledges writes before they are durable or is
 *	rewriting its append-only file, MORVO REDIS NOCONFIG for one that
 *	does not say (CONFIG GET or INFO refused).
 */

#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "handle.h"

namespace {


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

} // namespace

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
ServerDurable(StoreHandle *h, size_t index, std::string *reason,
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
    std::string place = "the server at " + RedisNodePlace(&h->link, index);
    if (!RedisPipelineOn(&h->link, index, commands, &replies, &f)) {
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
        *errorCode = StoreCode({"MORVO", "REDIS", "NOCONFIG"});
        return false;
    }
    if (strcasecmp(values[0].c_str(), "yes") != 0 ||
        strcasecmp(values[1].c_str(), "always") != 0) {
        *reason = place + " acknowledges writes before they are durable "
                  "(appendonly " + values[0] + ", appendfsync " + values[1] +
                  "; durable takes appendonly yes and appendfsync always)";
        *errorCode = StoreCode({"MORVO", "REDIS", "NOTDURABLE"});
        return false;
    }
    if (rewriting) {
        *reason = place + " is rewriting its append-only file, and what it "
                  "acknowledges meanwhile may not be durable (after "
                  "appendonly was turned on, nothing is until the rewrite "
                  "is done)";
        *errorCode = StoreCode({"MORVO", "REDIS", "NOTDURABLE"});
        return false;
    }
    return true;
}

namespace {

/* What a gate of RedisGatedCommand found: the node it saw last, and
 * whether (and why) it refused. */
struct DurableGate {
    StoreHandle *h = nullptr;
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
    if (g->ask && !ServerDurable(g->h, index, &g->reason, &g->errorCode)) {
        g->refused = true;
        return false;
    }
    return true;
}

} // namespace

/* In the mode always a write goes to the home node, and to each one a
 * redirection names (a hash moved, or migrating, since the last
 * command), only once that node is known to make it durable. */
int
WriteCommand(StoreHandle *h, const char *verb,
             std::initializer_list<const std::string *> args,
             redisReply **reply, StoreFailure *f)
{
    RedisArgs a;
    a.Add(verb, strlen(verb));
    for (const std::string *s : args) {
        a.Add(*s);
    }
    RedisFailure rf;
    if (h->syncMode != syncAlways) {
        *reply = RedisCommand(&h->link, a, &rf);
        return *reply != nullptr ? 0 : CallFailed(f, rf);
    }
    DurableGate gate;
    gate.h = h;
    *reply = RedisGatedCommand(&h->link, a, &rf, GateOnDurable, &gate);
    if (*reply == nullptr && gate.refused) {
        /* The node refused may be only the one the link knows first (the
         * URL's, after a lost connection), not the hash's: a lookup
         * finds the hash's node, and the write is tried there once. */
        RedisArgs lookup;
        lookup.Add("EXISTS", 6);
        lookup.Add(h->hash);
        DurableGate where;
        where.h = h;
        where.ask = false;
        RedisFailure lookupFailure;
        size_t refusedAt = gate.last;
        redisReply *found = RedisGatedCommand(&h->link, lookup, &lookupFailure,
                                              GateOnDurable, &where);
        if (found != nullptr) {
            freeReplyObject(found);
            if (where.last != refusedAt) {
                Tcl_DecrRefCount(gate.errorCode);
                gate = DurableGate();
                gate.h = h;
                *reply = RedisGatedCommand(&h->link, a, &rf, GateOnDurable,
                                           &gate);
            }
        }
    }
    if (*reply != nullptr) {
        return 0;
    }
    if (gate.refused) {
        StoreFail(f, STORE_CALL, gate.reason + ".", gate.errorCode);
        return -1;
    }
    return CallFailed(f, rf);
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
HashDurable(StoreHandle *h, std::string *reason, Tcl_Obj **errorCode)
{
    RedisArgs a;
    a.Add("EXISTS", 6);
    a.Add(h->hash);
    RedisFailure f;
    DurableGate gate;
    gate.h = h;
    gate.ask = false;
    redisReply *reply =
        RedisGatedCommand(&h->link, a, &f, GateOnDurable, &gate);
    if (reply == nullptr) {
        *reason = FailureReason(f);
        *errorCode = FailureCode(f);
        return false;
    }
    freeReplyObject(reply);
    return ServerDurable(h, gate.last, reason, errorCode);
}
