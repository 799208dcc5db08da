/*
 * redis_hash.h --
 *
 *	The Redis side of morvosdbm copy: a hash named by a URL, read in HSCAN
 *	batches or written in pipelined HSET batches. The server is reached as
 *	Storage=Redis reaches it (redis/url.h, redis/connection.h: AUTH,
 *	SELECT, the same timeouts), and the hash is the key that Storage=Redis
 *	opens for the same name. Messages name the server by its place
 *	(host:port or unix:PATH), never by its URL, which may hold a password.
 *
 *	A hash's URL is a server URL of Storage=Redis with the hash's name:
 *	    redis://[user[:password]@]host[:port]/DB/NAME
 *	    unix://[user[:password]@]/path/to/socket?[db=N&]name=NAME
 *	NAME is percent-decoded (write '%' as %25, '&' in the query as %26);
 *	its bytes are the hash's key, what Storage=Redis's open NAME gives for
 *	the same text.
 */
#ifndef MORVOSDBM_REDIS_HASH_H
#define MORVOSDBM_REDIS_HASH_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection.h"
#include "url.h"

namespace tool {

/* Whether ARG is a URL of a hash (redis:// or unix://), not a database. */
bool names_redis_hash(std::string_view arg);

struct HashAddress {
    RedisServer server;
    std::string hash; /* the key's bytes */
};

/* Parses a hash's URL; false with WHY, in words that never repeat it. */
bool parse_hash_url(const std::string &url, HashAddress &address, std::string &why);

/* "hash 'NAME' at PLACE", the name escaped. */
std::string describe_hash(const HashAddress &address);

/* A hash read pair by pair in HSCAN batches. */
class HashReader {
  public:
    ~HashReader() { RedisDisconnect(&link_); }

    /* Connects and checks that the hash exists; false with error(). */
    bool open(const HashAddress &address);

    /* The field count HLEN gave at open, for the progress bar. */
    int64_t size() const { return size_; }

    /* The next batch into PAIRS (empty at the end, when DONE is set);
     * false with error(). A field may come twice when the hash changes
     * during the scan, or when the walk starts again: a cursor means
     * something only to the connection that gave it, so a reply on
     * another (the hash's slot moved to another node of a cluster, which
     * answered MOVED) starts the walk again from 0 rather than skip the
     * fields that node orders before the cursor. */
    bool next(std::vector<std::pair<std::string, std::string>> &pairs, bool &done);

    const std::string &error() const { return error_; }

  private:
    HashAddress address_;
    RedisLink link_;
    std::string cursor_ = "0";
    unsigned long serial_ = 0; /* the connection that gave cursor_ */
    bool started_ = false;
    int64_t size_ = 0;
    std::string error_;
};

/*
 * A hash written in pipelined HSET batches into a key of its own beside
 * the hash, renamed onto the hash at the end: readers see the old pairs
 * or all the new ones, never a part, and a failed copy leaves the hash as
 * it was. The rename is made only if the side key still holds every field
 * written, and (without FORCE) the hash is still absent, checked by the
 * server in the same step. The key has a time to live while it is written, renewed with
 * every batch, so that a copy that dies leaves nothing for long.
 */
class HashWriter {
  public:
    ~HashWriter();

    /* Connects; without FORCE, an existing hash fails (exists() is then
     * set). false with error(). */
    bool open(const HashAddress &address, bool force);

    /* Adds a pair; false with error() when a batch failed. */
    bool add(std::string_view field, std::string_view value);

    /* Sends the rest, waits for every reply and puts the pairs in place
     * of the hash; false with error() (and exists() when, without FORCE,
     * the hash was made meanwhile). */
    bool commit();

    /* Removes what was written; for a copy that failed. */
    void abort();

    bool exists() const { return exists_; }
    const std::string &error() const { return error_; }

  private:
    bool flush();
    bool take_reply();
    bool simple(std::initializer_list<std::string_view> args, redisReply **reply, const char *verb = "write");

    HashAddress address_;
    RedisLink link_;
    bool force_ = false;
    bool exists_ = false;
    bool written_ = false;   /* the side key may hold pairs */
    std::string side_;       /* the key written before the rename */
    std::vector<std::string> batch_; /* field, value, field, value, ... */
    size_t batch_bytes_ = 0;
    int pending_ = 0;        /* replies not yet read */
    int64_t replies_ = 0;    /* replies read: HSET's and EXPIRE's in turn */
    int64_t pairs_sent_ = 0; /* pairs sent with HSET */
    int64_t fields_added_ = 0; /* fields the HSETs said they added */
    std::string error_;
};

} // namespace tool

#endif
