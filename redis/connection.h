/*
 * connection.h --
 *
 *	The connection of one Storage=Redis object to its server: made on
 *	demand, with AUTH and SELECT after connecting, timeouts on connect
 *	and on every command, and dropped after a failure, so that the next
 *	call connects again.
 */
#ifndef MORVOREDIS_CONNECTION_H
#define MORVOREDIS_CONNECTION_H

#include <string>

#include <hiredis/hiredis.h>

#include "url.h"

/* Seconds allowed for a connect and for each command's reply. */
#define REDIS_CONNECT_TIMEOUT_SECONDS 3
#define REDIS_COMMAND_TIMEOUT_SECONDS 3

/*
 * How a command failed. For a connection failure, err is the errno of the
 * failed system call where hiredis gives one (0 otherwise) and kind names
 * it (IO, EOF, PROTOCOL, TIMEOUT, ...); for a server error, kind is
 * SERVER, code the error's first word (WRONGTYPE, NOAUTH, ...) and
 * message the server's words.
 */
struct RedisFailure {
    bool serverError = false;
    int err = 0;
    std::string kind;
    std::string code;
    std::string message;
};

struct RedisLink {
    RedisServer server;
    redisContext *ctx = nullptr; /* nullptr: not connected */
};

/*
 * RedisCommand --
 *	Sends one command (binary-safe arguments), connecting first if the
 *	link is not connected.
 * Results:
 *	The reply (to be freed with freeReplyObject), or nullptr with
 *	*failure filled. A server's error reply is a failure too and leaves
 *	the connection up; a failed connection or a lost reply drops it.
 */
redisReply *RedisCommand(RedisLink *link, int argc, const char **argv,
                         const size_t *argvlen, RedisFailure *failure);

/* Connects the link if it is not; false with *failure if that fails. */
bool RedisEnsureConnected(RedisLink *link, RedisFailure *failure);

/* Closes the connection, if any. */
void RedisDisconnect(RedisLink *link);

#endif /* MORVOREDIS_CONNECTION_H */
