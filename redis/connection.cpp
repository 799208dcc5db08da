/*
 * connection.cpp --
 *
 *	Connecting to the nodes and sending commands through hiredis's
 *	blocking API, following a cluster's redirections.
 */

#include "connection.h"

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace {

struct timeval
TimevalOf(double seconds)
{
    struct timeval tv;
    double whole = floor(seconds);
    tv.tv_sec = static_cast<time_t>(whole);
    tv.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
    // hiredis takes a zero time for none at all: a timeout under a
    // microsecond is one microsecond.
    if (tv.tv_sec == 0 && tv.tv_usec == 0)
        tv.tv_usec = 1;
    return tv;
}

/* hiredis 0.14 takes argv as const char ** but only reads it. */
const char **
ArgvOf(const RedisArgs &args)
{
    return const_cast<const char **>(args.argv.data());
}

/* Seconds on a clock that never goes back. */
double
Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

/* The array size a reply announced beyond REDIS_MAX_REPLY_ELEMENTS, for
 * the message of the failure it causes (0: none). Each thread reads on
 * its own connections only. */
thread_local long long refusedElements = 0;

/* The reader's own functions, taken from the first context made. */
redisReplyObjectFunctions *plainFunctions = nullptr;

/* hiredis reserves an array's slots as soon as its size is read, before
 * a single element came: a size no reply of ours reaches is refused
 * there (hiredis then fails the read as out of memory). */
void *
BoundedArray(const redisReadTask *task, int elements)
{
    if (elements > REDIS_MAX_REPLY_ELEMENTS) {
        refusedElements = elements;
        return nullptr;
    }
    return plainFunctions->createArray(task, elements);
}

/* The context's reader with arrays bounded. */
void
BoundReader(redisContext *ctx)
{
    static redisReplyObjectFunctions bounded = [ctx] {
        plainFunctions = ctx->reader->fn;
        redisReplyObjectFunctions f = *ctx->reader->fn;
        f.createArray = BoundedArray;
        return f;
    }();
    ctx->reader->fn = &bounded;
}

void
DropNode(RedisNode *node)
{
    if (node->ctx != nullptr) {
        redisFree(node->ctx);
        node->ctx = nullptr;
    }
}

/* Records why the node's context failed and drops its connection; the
 * next command starts again at the URL's server. */
void
ConnectionFailed(RedisLink *link, size_t index, RedisFailure *failure)
{
    RedisNode *node = &link->nodes[index];
    int err = errno;
    failure->serverError = false;
    failure->err = 0;
    failure->place = ServerPlace(node->address);
    redisContext *ctx = node->ctx;
    if (ctx == nullptr) {
        failure->kind = "OOM";
        failure->message = "out of memory";
    } else if (ctx->err == REDIS_ERR_IO) {
        failure->err = err;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS ||
            err == ETIMEDOUT) {
            /* No reply within the timeout: what the server did with the
             * command is unknown, and the call fails. */
            failure->err = ETIMEDOUT;
            failure->kind = "TIMEOUT";
            failure->message = "no answer in time";
        } else {
            failure->kind = "IO";
            failure->message = err != 0 ? strerror(err) : ctx->errstr;
        }
    } else if (ctx->err == REDIS_ERR_EOF) {
        failure->kind = "EOF";
        failure->message = "the server closed the connection";
    } else if (ctx->err == REDIS_ERR_PROTOCOL) {
        failure->kind = "PROTOCOL";
        failure->message = ctx->errstr;
    } else if (ctx->err == REDIS_ERR_OOM && refusedElements != 0) {
        failure->kind = "PROTOCOL";
        failure->message = "a reply announced " +
            std::to_string(refusedElements) + " elements, more than " +
            std::to_string(REDIS_MAX_REPLY_ELEMENTS);
    } else if (ctx->err == REDIS_ERR_OOM) {
        failure->kind = "OOM";
        failure->message = "out of memory";
    } else {
        failure->kind = "OTHER";
        failure->message = ctx->errstr;
    }
    refusedElements = 0;
    DropNode(node);
    link->home = 0;
}

/* The node's connection is lost to a failure of ERR and KIND that no
 * context recorded (a missed deadline, a failed poll): the call fails
 * and the connection goes. */
void
ConnectionLost(RedisLink *link, size_t index, int err, const char *kind,
               const char *message, RedisFailure *failure)
{
    RedisNode *node = &link->nodes[index];
    failure->serverError = false;
    failure->err = err;
    failure->kind = kind;
    failure->message = message;
    failure->place = ServerPlace(node->address);
    DropNode(node);
    link->home = 0;
}

/* A reply that did not come by its deadline: what the server did with
 * the command is unknown. */
void
TimedOut(RedisLink *link, size_t index, RedisFailure *failure)
{
    ConnectionLost(link, index, ETIMEDOUT, "TIMEOUT", "no answer in time", failure);
}

/* poll() itself failed on the node's socket (errno says why). */
void
PollFailed(RedisLink *link, size_t index, RedisFailure *failure)
{
    int err = errno;
    ConnectionLost(link, index, err, "IO", strerror(err), failure);
}

/*
 * ReadReply --
 *	Sends what the node's context holds unsent and reads the next reply,
 *	all by DEADLINE (a time of Now()): a server that trickles its reply
 *	byte by byte fails the call at the deadline, as one that is silent.
 * Results:
 *	The reply (error replies too), or nullptr with *failure filled and
 *	the connection dropped.
 */
redisReply *
ReadReply(RedisLink *link, size_t index, double deadline,
          RedisFailure *failure)
{
    redisContext *ctx = link->nodes[index].ctx;
    void *reply = nullptr;
    errno = 0;
    if (redisGetReplyFromReader(ctx, &reply) != REDIS_OK) {
        ConnectionFailed(link, index, failure);
        return nullptr;
    }
    int done = 0;
    bool writing = true;
    while (reply == nullptr) {
        double left = deadline - Now();
        if (left <= 0) {
            TimedOut(link, index, failure);
            return nullptr;
        }
        if (writing && !done) {
            /* The socket's send timeout (the command timeout) bounds one
             * write that blocks after poll said there was room. */
            struct pollfd p = {ctx->fd, POLLOUT, 0};
            int ready = poll(&p, 1, static_cast<int>(ceil(left * 1000)));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                continue; /* the deadline is checked above */
            }
            if (ready < 0) {
                PollFailed(link, index, failure);
                return nullptr;
            }
            errno = 0;
            if (redisBufferWrite(ctx, &done) != REDIS_OK) {
                ConnectionFailed(link, index, failure);
                return nullptr;
            }
            if (done) {
                writing = false;
            }
            continue;
        }
        struct pollfd p = {ctx->fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(ceil(left * 1000)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            continue;
        }
        if (ready < 0) {
            PollFailed(link, index, failure);
            return nullptr;
        }
        errno = 0;
        if (redisBufferRead(ctx) != REDIS_OK ||
            redisGetReplyFromReader(ctx, &reply) != REDIS_OK) {
            ConnectionFailed(link, index, failure);
            return nullptr;
        }
    }
    return static_cast<redisReply *>(reply);
}

/* Fills *failure from a server's error reply. */
void
ServerError(const RedisLink *link, size_t index, const redisReply *reply,
            RedisFailure *failure)
{
    failure->serverError = true;
    failure->err = 0;
    failure->kind = "SERVER";
    failure->message.assign(reply->str, reply->len);
    failure->code = failure->message.substr(0, failure->message.find(' '));
    failure->place = ServerPlace(link->nodes[index].address);
}

/* Sends one command on a connected node and reads its reply; nullptr
 * when the connection failed. Error replies are returned as replies. */
redisReply *
SendRaw(RedisLink *link, size_t index, int argc, const char **argv,
        const size_t *lens, double deadline, RedisFailure *failure)
{
    errno = 0;
    if (redisAppendCommandArgv(link->nodes[index].ctx, argc, argv, lens) !=
        REDIS_OK) {
        ConnectionFailed(link, index, failure);
        return nullptr;
    }
    return ReadReply(link, index, deadline, failure);
}

/* A reply, with an error reply turned into a failure (freed). */
redisReply *
Checked(const RedisLink *link, size_t index, redisReply *reply,
        RedisFailure *failure)
{
    if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) {
        ServerError(link, index, reply, failure);
        freeReplyObject(reply);
        return nullptr;
    }
    return reply;
}

/* Connects the node, then AUTH and SELECT; false with *failure on any
 * failure, the node then left unconnected. */
bool
Connect(RedisLink *link, size_t index, RedisFailure *failure)
{
    RedisNode *node = &link->nodes[index];
    const RedisServer &a = node->address;
    /* One deadline for the connect and the replies to AUTH and SELECT. */
    double deadline = Now() + link->connectSeconds;
    struct timeval connectTimeout = TimevalOf(link->connectSeconds);
    errno = 0;
    node->ctx = a.socketPath.empty()
        ? redisConnectWithTimeout(a.host.c_str(), a.port, connectTimeout)
        : redisConnectUnixWithTimeout(a.socketPath.c_str(), connectTimeout);
    if (node->ctx == nullptr || node->ctx->err != 0 ||
        redisSetTimeout(node->ctx, TimevalOf(link->commandSeconds)) !=
            REDIS_OK) {
        ConnectionFailed(link, index, failure);
        return false;
    }
    BoundReader(node->ctx);
    node->serial = ++link->connections;
    const RedisServer &s = link->server;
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
        redisReply *reply = Checked(
            link, index,
            SendRaw(link, index, argc, argv, len, deadline, failure),
            failure);
        if (reply == nullptr) {
            DropNode(node);
            return false;
        }
        freeReplyObject(reply);
    }
    /* SELECT, or else a PING: a connection counts as made once the
     * server has answered on it (a stopped server's kernel accepts). */
    std::string db = std::to_string(s.db);
    const char *argv[2] = {"SELECT", db.c_str()};
    size_t len[2] = {6, db.size()};
    int argc = 2;
    if (s.db == 0) {
        if (s.hasPassword) {
            return true;
        }
        argv[0] = "PING";
        len[0] = 4;
        argc = 1;
    }
    redisReply *reply = Checked(
        link, index, SendRaw(link, index, argc, argv, len, deadline, failure),
        failure);
    if (reply == nullptr) {
        DropNode(node);
        return false;
    }
    freeReplyObject(reply);
    return true;
}

bool
EnsureNode(RedisLink *link, size_t index, RedisFailure *failure)
{
    return link->nodes[index].ctx != nullptr || Connect(link, index, failure);
}

/*
 * Redirection --
 *	Whether reply is a MOVED or ASK error; if so, the index of the node
 *	it names (added to the link if new) in *index. A node given without
 *	a host is on the host of the node that answered.
 */
bool
Redirection(RedisLink *link, size_t from, const redisReply *reply,
            bool *ask, size_t *index)
{
    if (reply->type != REDIS_REPLY_ERROR) {
        return false;
    }
    std::string text(reply->str, reply->len);
    if (text.compare(0, 6, "MOVED ") == 0) {
        *ask = false;
    } else if (text.compare(0, 4, "ASK ") == 0) {
        *ask = true;
    } else {
        return false;
    }
    size_t space = text.rfind(' ');
    std::string endpoint = text.substr(space + 1);
    size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    RedisServer address;
    address.host = endpoint.substr(0, colon);
    std::string port = endpoint.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    address.port = atoi(port.c_str());
    if (address.host.empty() || address.host == "?") {
        address.host = link->nodes[from].address.host;
    }
    if (address.host.empty() || address.port <= 0 || address.port > 65535) {
        return false;
    }
    for (size_t i = 0; i < link->nodes.size(); i++) {
        const RedisServer &n = link->nodes[i].address;
        if (n.socketPath.empty() && n.host == address.host &&
            n.port == address.port) {
            *index = i;
            return true;
        }
    }
    RedisNode node;
    node.address = address;
    node.named = ++link->namings;
    if (link->nodes.size() < REDIS_MAX_NODES) {
        link->nodes.push_back(node);
        *index = link->nodes.size() - 1;
        return true;
    }
    /* The list is full: the new node takes the place of the one named
     * longest ago, never the URL's, the home node or the one that
     * answered (redirections that name ever new nodes cost no more). */
    size_t victim = 0;
    for (size_t i = 1; i < link->nodes.size(); i++) {
        if (i != link->home && i != from &&
            (victim == 0 || link->nodes[i].named < link->nodes[victim].named)) {
            victim = i;
        }
    }
    DropNode(&link->nodes[victim]);
    link->nodes[victim] = node;
    *index = victim;
    return true;
}

} // namespace

void
RedisSetServer(RedisLink *link, const RedisServer &server)
{
    RedisDisconnect(link);
    link->server = server;
    link->nodes.clear();
    RedisNode seed;
    seed.address = server;
    link->nodes.push_back(seed);
    link->home = 0;
}

bool
RedisEnsureConnected(RedisLink *link, RedisFailure *failure)
{
    return EnsureNode(link, link->home, failure);
}

redisReply *
RedisCommand(RedisLink *link, const RedisArgs &args, RedisFailure *failure)
{
    return RedisGatedCommand(link, args, failure, nullptr, nullptr);
}

redisReply *
RedisGatedCommand(RedisLink *link, const RedisArgs &args,
                  RedisFailure *failure, RedisGate gate, void *data)
{
    int argc = static_cast<int>(args.argv.size());
    size_t index = link->home;
    bool asking = false;
    for (int hop = 0;; hop++) {
        if (!EnsureNode(link, index, failure)) {
            return nullptr;
        }
        if (gate != nullptr && !gate(link, index, data)) {
            failure->serverError = false;
            failure->err = 0;
            failure->kind = "GATE";
            failure->message = "refused before it was sent";
            failure->place = ServerPlace(link->nodes[index].address);
            return nullptr;
        }
        double deadline = Now() + link->commandSeconds;
        redisReply *reply;
        if (asking) {
            /* ASKING lets the importing node take the next command for a
             * slot it does not own yet; both go out at once. */
            redisContext *ctx = link->nodes[index].ctx;
            errno = 0;
            const char *askingArgv[1] = {"ASKING"};
            size_t askingLen[1] = {6};
            if (redisAppendCommandArgv(ctx, 1, askingArgv, askingLen) !=
                    REDIS_OK ||
                redisAppendCommandArgv(ctx, argc, ArgvOf(args),
                                       args.lens.data()) != REDIS_OK) {
                ConnectionFailed(link, index, failure);
                return nullptr;
            }
            redisReply *asked = ReadReply(link, index, deadline, failure);
            if (asked == nullptr) {
                return nullptr;
            }
            reply = ReadReply(link, index, deadline, failure);
            if (reply == nullptr) {
                freeReplyObject(asked);
                return nullptr;
            }
            /* A node that refused ASKING took the command as any other:
             * its answer is not the command's. */
            if (asked->type != REDIS_REPLY_STATUS) {
                freeReplyObject(reply);
                if (asked->type == REDIS_REPLY_ERROR) {
                    ServerError(link, index, asked, failure);
                } else {
                    failure->serverError = false;
                    failure->err = 0;
                    failure->kind = "PROTOCOL";
                    failure->message = "an unexpected reply to ASKING";
                    failure->place = ServerPlace(link->nodes[index].address);
                }
                freeReplyObject(asked);
                return nullptr;
            }
            freeReplyObject(asked);
        } else {
            reply = SendRaw(link, index, argc, ArgvOf(args),
                            args.lens.data(), deadline, failure);
            if (reply == nullptr) {
                return nullptr;
            }
        }
        size_t next;
        bool ask;
        if (!Redirection(link, index, reply, &ask, &next)) {
            link->replySerial = link->nodes[index].serial;
            return Checked(link, index, reply, failure);
        }
        if (hop == REDIS_MAX_REDIRECTIONS) {
            ServerError(link, index, reply, failure);
            failure->serverError = false;
            failure->kind = "REDIRECT";
            failure->message = "more than " +
                std::to_string(REDIS_MAX_REDIRECTIONS) +
                " redirections, the last: " + failure->message;
            freeReplyObject(reply);
            return nullptr;
        }
        freeReplyObject(reply);
        if (!ask) {
            link->home = next;
        }
        index = next;
        asking = ask;
    }
}

bool
RedisPipeline(RedisLink *link, const std::vector<RedisArgs> &commands,
              std::vector<redisReply *> *replies, RedisFailure *failure)
{
    return RedisPipelineOn(link, link->home, commands, replies, failure);
}

bool
RedisPipelineOn(RedisLink *link, size_t index,
                const std::vector<RedisArgs> &commands,
                std::vector<redisReply *> *replies, RedisFailure *failure)
{
    replies->clear();
    if (!EnsureNode(link, index, failure)) {
        return false;
    }
    redisContext *ctx = link->nodes[index].ctx;
    errno = 0;
    for (const RedisArgs &c : commands) {
        if (redisAppendCommandArgv(ctx, static_cast<int>(c.argv.size()),
                                   ArgvOf(c), c.lens.data()) != REDIS_OK) {
            ConnectionFailed(link, index, failure);
            return false;
        }
    }
    for (size_t i = 0; i < commands.size(); i++) {
        /* Each reply has the command timeout from when it is awaited. */
        redisReply *r = ReadReply(link, index, Now() + link->commandSeconds,
                                  failure);
        if (r == nullptr) {
            for (redisReply *got : *replies) {
                freeReplyObject(got);
            }
            replies->clear();
            return false;
        }
        replies->push_back(r);
    }
    return true;
}

redisReply *
RedisReadPipelined(RedisLink *link, RedisFailure *failure)
{
    size_t index = link->home;
    if (link->nodes[index].ctx == nullptr) {
        failure->serverError = false;
        failure->err = 0;
        failure->kind = "EOF";
        failure->message = "the connection was lost";
        failure->place = ServerPlace(link->nodes[index].address);
        return nullptr;
    }
    return ReadReply(link, index, Now() + link->commandSeconds, failure);
}

void
RedisReplyFailure(const RedisLink *link, const redisReply *reply,
                  RedisFailure *failure)
{
    ServerError(link, link->home, reply, failure);
}

void
RedisSetTimeouts(RedisLink *link, double connectSeconds,
                 double commandSeconds)
{
    link->connectSeconds = connectSeconds;
    link->commandSeconds = commandSeconds;
    for (RedisNode &node : link->nodes) {
        if (node.ctx != nullptr &&
            redisSetTimeout(node.ctx, TimevalOf(commandSeconds)) != REDIS_OK) {
            DropNode(&node);
        }
    }
}

unsigned long
RedisHomeSerial(const RedisLink *link)
{
    const RedisNode &node = link->nodes[link->home];
    return node.ctx != nullptr ? node.serial : 0;
}

std::string
RedisHomePlace(const RedisLink *link)
{
    return ServerPlace(link->nodes[link->home].address);
}

std::string
RedisNodePlace(const RedisLink *link, size_t index)
{
    return ServerPlace(link->nodes[index].address);
}

void
RedisDisconnect(RedisLink *link)
{
    for (RedisNode &node : link->nodes) {
        DropNode(&node);
    }
    link->home = 0;
}
