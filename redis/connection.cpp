/*
 * connection.cpp --
 *
 *	Connecting to the server and sending commands through hiredis's
 *	blocking API.
 */

#include "connection.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>

namespace {

/* Records why the context failed and drops the connection. */
void
ConnectionFailed(RedisLink *link, RedisFailure *failure)
{
    failure->serverError = false;
    failure->err = 0;
    if (link->ctx == nullptr) {
        failure->kind = "OOM";
        failure->message = "out of memory";
        return;
    }
    redisContext *ctx = link->ctx;
    switch (ctx->err) {
    case REDIS_ERR_IO:
        failure->err = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS ||
            errno == ETIMEDOUT) {
            failure->err = ETIMEDOUT;
            failure->kind = "TIMEOUT";
            failure->message = "no answer in time";
        } else {
            failure->kind = "IO";
            failure->message = errno != 0 ? strerror(errno) : ctx->errstr;
        }
        break;
    case REDIS_ERR_EOF:
        failure->kind = "EOF";
        failure->message = "the server closed the connection";
        break;
    case REDIS_ERR_PROTOCOL:
        failure->kind = "PROTOCOL";
        failure->message = ctx->errstr;
        break;
    case REDIS_ERR_OOM:
        failure->kind = "OOM";
        failure->message = "out of memory";
        break;
    default:
        failure->kind = "OTHER";
        failure->message = ctx->errstr;
        break;
    }
    RedisDisconnect(link);
}

/* Fills *failure from a server's error reply. */
void
ServerError(const redisReply *reply, RedisFailure *failure)
{
    failure->serverError = true;
    failure->err = 0;
    failure->kind = "SERVER";
    failure->message.assign(reply->str, reply->len);
    size_t space = failure->message.find(' ');
    failure->code = failure->message.substr(0, space);
}

/* Sends a command on a connected link; nullptr on a failure of any kind. */
redisReply *
Send(RedisLink *link, int argc, const char **argv, const size_t *argvlen,
     RedisFailure *failure)
{
    errno = 0;
    auto *reply = static_cast<redisReply *>(
        redisCommandArgv(link->ctx, argc, argv, argvlen));
    if (reply == nullptr) {
        ConnectionFailed(link, failure);
        return nullptr;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        ServerError(reply, failure);
        freeReplyObject(reply);
        return nullptr;
    }
    return reply;
}

/* Connects, then AUTH and SELECT; false with *failure on any failure,
 * the link then left unconnected. */
bool
Connect(RedisLink *link, RedisFailure *failure)
{
    struct timeval connectTimeout = {REDIS_CONNECT_TIMEOUT_SECONDS, 0};
    struct timeval commandTimeout = {REDIS_COMMAND_TIMEOUT_SECONDS, 0};
    const RedisServer &s = link->server;
    errno = 0;
    link->ctx = s.socketPath.empty()
        ? redisConnectWithTimeout(s.host.c_str(), s.port, connectTimeout)
        : redisConnectUnixWithTimeout(s.socketPath.c_str(), connectTimeout);
    if (link->ctx == nullptr || link->ctx->err != 0) {
        ConnectionFailed(link, failure);
        return false;
    }
    if (redisSetTimeout(link->ctx, commandTimeout) != REDIS_OK) {
        ConnectionFailed(link, failure);
        return false;
    }
    if (s.hasPassword) {
        /* AUTH password for the default user, AUTH user password else. */
        int argc = 3;
        const char *argv[3] = {"AUTH", s.user.c_str(), s.password.c_str()};
        size_t len[3] = {4, s.user.size(), s.password.size()};
        if (s.user.empty()) {
            argc = 2;
            argv[1] = argv[2];
            len[1] = len[2];
        }
        redisReply *reply = Send(link, argc, argv, len, failure);
        if (reply == nullptr) {
            RedisDisconnect(link);
            return false;
        }
        freeReplyObject(reply);
    }
    if (s.db != 0) {
        std::string db = std::to_string(s.db);
        const char *argv[2] = {"SELECT", db.c_str()};
        size_t len[2] = {6, db.size()};
        redisReply *reply = Send(link, 2, argv, len, failure);
        if (reply == nullptr) {
            RedisDisconnect(link);
            return false;
        }
        freeReplyObject(reply);
    }
    return true;
}

} // namespace

bool
RedisEnsureConnected(RedisLink *link, RedisFailure *failure)
{
    return link->ctx != nullptr || Connect(link, failure);
}

redisReply *
RedisCommand(RedisLink *link, int argc, const char **argv,
             const size_t *argvlen, RedisFailure *failure)
{
    if (link->ctx == nullptr && !Connect(link, failure)) {
        return nullptr;
    }
    return Send(link, argc, argv, argvlen, failure);
}

void
RedisDisconnect(RedisLink *link)
{
    if (link->ctx != nullptr) {
        redisFree(link->ctx);
        link->ctx = nullptr;
    }
}
