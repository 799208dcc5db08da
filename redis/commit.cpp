/*
 * commit.cpp --
 *
 *	The end of a Storage=Redis transaction: its overlay sent as one
 *	pipelined MULTI, HDEL, HSET ... EXEC on the connection that WATCHes
 *	the hash, which the server refuses when another client changed the
 *	hash after the WATCH (MORVO REDIS CONFLICT); a commit whose watch
 *	went with a lost connection is refused before anything is sent
 *	(MORVO REDIS WATCHLOST).
 */

#include <string>
#include <vector>

#include "handle.h"

namespace {

/* Pairs per HSET of a commit, so that no one command grows unbounded. */
const size_t commitPairsPerCommand = 1000;

} // namespace

/* Ends the transaction's watch (UNWATCH) where its connection still
 * stands; a failure only drops the connection. */
void
Unwatch(StoreHandle *h)
{
    if (h->watchSerial == 0 ||
        RedisHomeSerial(&h->link) != h->watchSerial) {
        return;
    }
    RedisArgs a;
    a.Add("UNWATCH", 7);
    RedisFailure f;
    redisReply *reply = RedisCommand(&h->link, a, &f);
    if (reply != nullptr) {
        freeReplyObject(reply);
    }
}

/* Forgets the outermost transaction's writes and its watch. */
void
EndTransaction(StoreHandle *h)
{
    h->txDepth = 0;
    h->overlay.clear();
    h->savepoints.clear();
    h->watchSerial = 0;
}

/*
 * Commit --
 *	Sends the overlay as MULTI, one HDEL of the removed keys, HSETs of
 *	the stored pairs and EXEC, all at once on the watching connection.
 * Results:
 *	true, or false with *reason and a new list *errorCode.
 */
bool
Commit(StoreHandle *h, std::string *reason, Tcl_Obj **errorCode)
{
    RedisLink *link = &h->link;
    if (RedisHomeSerial(link) != h->watchSerial) {
        *reason = "the connection to the server at " + RedisHomePlace(link) +
                  " was lost during the transaction, and with it the "
                  "watch on the database";
        *errorCode = StoreCode({"MORVO", "REDIS", "WATCHLOST"});
        return false;
    }
    if (h->overlay.empty()) {
        Unwatch(h);
        return true;
    }
    /* A durable commit is sent only to a server that makes it so. */
    if (h->syncMode != syncOff &&
        !ServerDurable(h, link->home, reason, errorCode)) {
        Unwatch(h);
        return false;
    }
    std::vector<RedisArgs> commands;
    commands.emplace_back();
    commands.back().Add("MULTI", 5);
    RedisArgs removals;
    size_t pairs = commitPairsPerCommand;
    for (const auto &entry : h->overlay) {
        if (entry.second.removed) {
            if (removals.argv.empty()) {
                removals.Add("HDEL", 4);
                removals.Add(h->hash);
            }
            removals.Add(entry.first);
            continue;
        }
        if (pairs == commitPairsPerCommand) {
            commands.emplace_back();
            commands.back().Add("HSET", 4);
            commands.back().Add(h->hash);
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
            *errorCode = StoreCode({"MORVO", "REDIS", "CONFLICT"});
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
        *reason = FailureReason(f);
        *errorCode = FailureCode(f);
    }
    return ok;
}
