/*
 * url.h --
 *
 *	Where the class Storage=Redis finds its server: the parts of a URL
 *	redis://[user[:password]@]host[:port][/db] or
 *	unix://[user[:password]@]/path/to/socket[?db=N].
 */
#ifndef MORVOREDIS_URL_H
#define MORVOREDIS_URL_H

#include <string>

/* The default server, for a process without MORVO_REDIS_URL. */
#define REDIS_DEFAULT_URL "redis://127.0.0.1:6379/0"

struct RedisServer {
    std::string host;       /* empty for a unix socket */
    int port = 6379;
    std::string socketPath; /* empty for TCP */
    std::string user;       /* empty: the default user */
    std::string password;   /* empty: no AUTH */
    bool hasPassword = false;
    long db = 0;            /* SELECTed after connecting when not 0 */
};

/*
 * ParseServerUrl --
 *	Fills *server from url. User and password may be percent-encoded.
 * Results:
 *	true, or false with *why saying what is wrong, in words that never
 *	repeat the URL (it may hold a password).
 */
bool ParseServerUrl(const std::string &url, RedisServer *server,
                    std::string *why);

/* s with its %XX escapes decoded into *out; false on a malformed escape.
 * Also used by morvosdbm copy for the hash's name in its URLs. */
bool PercentDecode(const std::string &s, std::string *out);

/* The server's place for messages: host:port or unix:PATH, never the
 * user or password. */
std::string ServerPlace(const RedisServer &server);

#endif /* MORVOREDIS_URL_H */
