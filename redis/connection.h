/*
 * connection.h --
 *
 *	The connections of one Storage=Redis object: to the server its URL
 *	names and, against a Redis Cluster, to the other nodes that
 *	redirections (MOVED, ASK) name. Each is made on demand, with AUTH and
 *	SELECT after connecting, timeouts on connect and on every reply, and
 *	dropped after a failure, so that the next call connects again. A
 *	connect (with AUTH and SELECT) and each reply have a deadline of
 *	their own: a server that answers byte by byte fails at the deadline
 *	as a silent one does.
 */
#ifndef MORVOREDIS_CONNECTION_H
#define MORVOREDIS_CONNECTION_H

#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "url.h"

/* Seconds allowed for a connect and for each reply, until set otherwise. */
#define REDIS_DEFAULT_TIMEOUT_SECONDS 3.0

/* Redirections followed for one command before it fails. */
#define REDIS_MAX_REDIRECTIONS 5

/* Nodes one link knows at most: the URL's, the one holding the hash, and
 * those that redirections named last. */
#define REDIS_MAX_NODES 8

/* The largest array a reply may announce (its slots are reserved before
 * an element comes: 32 MB); more fails the call as a protocol error. No
 * reply of ours comes near it: an HSCAN batch holds about 2000 items, an
 * EXEC one per command of the block. */
#define REDIS_MAX_REPLY_ELEMENTS (1 << 22)

/*
 * How a command failed. For a connection failure, err is the errno of the
 * failed system call where hiredis gives one (0 otherwise) and kind names
 * it (IO, EOF, PROTOCOL, TIMEOUT, REDIRECT, ...); for a server error,
 * serverError is set, code is the error's first word (WRONGTYPE, NOAUTH,
 * ...) and message the server's words. place is the node's host:port or
 * unix:PATH, never with the user or password.
 */
struct RedisFailure {
    bool serverError = false;
    int err = 0;
    std::string kind;
    std::string code;
    std::string message;
    std::string place;
};

/* One node: the URL's server (the first), or one a redirection named. */
struct RedisNode {
    RedisServer address;       /* host and port, or the socket path */
    redisContext *ctx = nullptr; /* nullptr: not connected */
    unsigned long serial = 0;  /* which connection ctx is, of the link's */
    unsigned long named = 0;   /* when a redirection named it, of the link's */
};

struct RedisLink {
    RedisServer server;        /* the URL's: address, credentials, db */
    double connectSeconds = REDIS_DEFAULT_TIMEOUT_SECONDS;
    double commandSeconds = REDIS_DEFAULT_TIMEOUT_SECONDS;
    std::vector<RedisNode> nodes; /* nodes[0] is the URL's server */
    size_t home = 0;           /* the node that holds the object's hash */
    unsigned long connections = 0; /* connections made, for the serials */
    unsigned long replySerial = 0; /* the connection that gave the last
                                    * reply of RedisCommand (an ASK's node
                                    * is not the home node) */
    unsigned long namings = 0; /* nodes named, for the nodes' order */
};

/* One command of a pipeline: its arguments, binary-safe. */
struct RedisArgs {
    std::vector<const char *> argv;
    std::vector<size_t> lens;
    void Add(const char *p, size_t n) { argv.push_back(p); lens.push_back(n); }
    void Add(const std::string &s) { Add(s.data(), s.size()); }
};

/* Points the link at server (dropping all its connections). */
void RedisSetServer(RedisLink *link, const RedisServer &server);

/*
 * RedisCommand --
 *	Sends one command to the home node, connecting first if needed, and
 *	follows MOVED (the home node changes) and ASK (ASKING and the command
 *	on the node named, this once) up to REDIS_MAX_REDIRECTIONS times.
 *	Each reply has to come whole within the command timeout.
 * Results:
 *	The reply (to be freed with freeReplyObject), or nullptr with
 *	*failure filled. A server's error reply is a failure too and leaves
 *	the connection up; a failed connection or a lost reply drops it, and
 *	the home node is then the URL's server again.
 */
redisReply *RedisCommand(RedisLink *link, const RedisArgs &args,
                         RedisFailure *failure);

/*
 * A check of the node a command is about to go to (its index in
 * link->nodes, connected), for RedisGatedCommand: true lets the command
 * go there; false stops it unsent, the gate keeping why in its DATA.
 */
typedef bool (*RedisGate)(RedisLink *link, size_t index, void *data);

/*
 * RedisGatedCommand --
 *	RedisCommand with GATE asked before the command goes to each node,
 *	the home node and every one a redirection names: a node the gate
 *	refuses gets nothing of the command.
 * Results:
 *	As RedisCommand's; a refusal is nullptr with failure->kind "GATE".
 */
redisReply *RedisGatedCommand(RedisLink *link, const RedisArgs &args,
                              RedisFailure *failure, RedisGate gate,
                              void *data);

/*
 * RedisPipeline --
 *	Sends the commands to the home node at once and reads their replies
 *	in order, without following redirections (a block of MULTI ... EXEC
 *	has to stay on the node that WATCHes the hash).
 * Results:
 *	true with one reply per command in *replies (error replies among
 *	them; the caller frees them), or false with *failure after a failed
 *	connection or a lost reply, the connection dropped and *replies
 *	empty.
 */
bool RedisPipeline(RedisLink *link, const std::vector<RedisArgs> &commands,
                   std::vector<redisReply *> *replies, RedisFailure *failure);

/* RedisPipeline on the node INDEX of link->nodes instead of the home
 * node. */
bool RedisPipelineOn(RedisLink *link, size_t index,
                     const std::vector<RedisArgs> &commands,
                     std::vector<redisReply *> *replies,
                     RedisFailure *failure);

/*
 * RedisReadPipelined --
 *	Reads the next reply on the home node's connection, for commands the
 *	caller appended to its context (redisAppendCommandArgv) itself;
 *	what is unsent goes out first. The reply comes within the command
 *	timeout or the call fails.
 * Results:
 *	The reply (error replies too; the caller frees it), or nullptr with
 *	*failure filled and the connection dropped.
 */
redisReply *RedisReadPipelined(RedisLink *link, RedisFailure *failure);

/* Fills *failure from an error reply of the home node (one of a
 * pipeline's). */
void RedisReplyFailure(const RedisLink *link, const redisReply *reply,
                       RedisFailure *failure);

/* Sets the timeouts; the command timeout applies to the connections
 * already made too, the connect timeout to the next connect. */
void RedisSetTimeouts(RedisLink *link, double connectSeconds,
                      double commandSeconds);

/* Connects the home node if it is not; false with *failure if that fails. */
bool RedisEnsureConnected(RedisLink *link, RedisFailure *failure);

/* The serial of the home node's connection, 0 if it is not connected. */
unsigned long RedisHomeSerial(const RedisLink *link);

/* The home node's place for messages. */
std::string RedisHomePlace(const RedisLink *link);

/* The place of node INDEX of link->nodes, for messages. */
std::string RedisNodePlace(const RedisLink *link, size_t index);

/* Closes every connection of the link. */
void RedisDisconnect(RedisLink *link);

#endif /* MORVOREDIS_CONNECTION_H */
