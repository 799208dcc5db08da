/*
 * redis_hash.cpp --
 *
 *	Reading and writing a Redis hash for morvosdbm copy (redis_hash.h).
 */
#include "redis_hash.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "text.h"

namespace tool {

namespace {

/* Fields asked of HSCAN per batch. */
constexpr const char *scan_count = "1000";

/* An HSET batch ends at this many pairs or bytes, whichever comes first;
 * this many replies may be outstanding before the writer waits for one. */
constexpr size_t batch_pairs = 1000;
constexpr size_t batch_bytes = size_t{1} << 20;
constexpr int max_pending = 16;

/* Seconds the side key lives unless the next batch comes. */
constexpr const char *side_ttl = "600";

/* The words after "but" of Storage=Redis's messages. */
std::string failure_text(const RedisServer &server, const RedisFailure &f) {
    std::string place = ServerPlace(server);
    if (f.serverError)
        return fmt::format("the server at {} answered: {}", place, escape(f.message));
    std::string why = f.err != 0 ? std::strerror(f.err) : f.message;
    return fmt::format("the connection to the server at {} failed: {}", place, why);
}

/* The connection of LINK's one server (the copy follows no cluster's
 * redirections), or nullptr while it is not connected. */
redisContext *home_context(const RedisLink &link) {
    return link.nodes.empty() ? nullptr : link.nodes[link.home].ctx;
}

/*
 * The end of a copy into Redis, done by the server in one step: the side
 * key is renamed onto the hash only if it still holds every field written
 * (a side key evicted under maxmemory or expired while the copy was
 * stopped would have been started again by the next HSET, with only the
 * later pairs), and, without --force, only if the hash is still absent;
 * else nothing of the hash is touched.
 * KEYS: side key, hash; ARGV: fields written, "1" to replace the hash.
 * Returns 1 when renamed, 0 when the hash exists, -1 - HLEN when fields
 * are missing.
 */
constexpr const char *commit_script = R"(
local have = redis.call('HLEN', KEYS[1])
if have ~= tonumber(ARGV[1]) then return -1 - have end
if ARGV[2] ~= '1' and redis.call('EXISTS', KEYS[2]) == 1 then return 0 end
redis.call('RENAME', KEYS[1], KEYS[2])
redis.call('PERSIST', KEYS[2])
return 1
)";

/* What the side key of HASH starts with: a key in the slot of HASH in a
 * Cluster, which gives a key's slot by its hash tag (the text between its
 * first '{' and the first '}' after it, when not empty) or else by the
 * whole key, so that the commit's script, which names both keys, runs on
 * one node. HASH itself when it has a tag; else HASH as the tag; a name
 * with a '}' but no tag cannot be one, and its side key lies elsewhere. */
std::string side_base(const std::string &hash) {
    size_t open = hash.find('{');
    size_t close = open == std::string::npos ? std::string::npos : hash.find('}', open + 1);
    if (close != std::string::npos && close > open + 1)
        return hash;
    if (hash.find('}') == std::string::npos)
        return "{" + hash + "}";
    return hash;
}

redisReply *command(RedisLink &link, std::initializer_list<std::string_view> args, RedisFailure &f) {
    RedisArgs command_args;
    for (std::string_view a : args)
        command_args.Add(a.data(), a.size());
    return RedisCommand(&link, command_args, &f);
}

std::string_view reply_text(const redisReply *r) { return std::string_view(r->str, r->len); }

} // namespace

bool names_redis_hash(std::string_view arg) { return arg.starts_with("redis://") || arg.starts_with("unix://"); }

bool parse_hash_url(const std::string &url, HashAddress &address, std::string &why) {
    std::string server_url, name;
    if (url.starts_with("redis://")) {
        // The authority ends at the first '/' (as for Storage=Redis); then
        // come the database number and, after the next '/', the name.
        size_t slash = url.find('/', 8);
        size_t second = slash == std::string::npos ? slash : url.find('/', slash + 1);
        if (second == std::string::npos) {
            why = "it names no hash (redis://HOST[:PORT]/DB/NAME)";
            return false;
        }
        server_url = url.substr(0, second);
        name = url.substr(second + 1);
        // An '@' after an authority without one is a password's: its raw
        // '/' ended the authority early, and the rest would be taken for
        // the name (and shown in messages).
        if (url.substr(8, slash - 8).find('@') == std::string::npos &&
            url.find('@', slash) != std::string::npos) {
            why = "a '@' after the host: write '/' in a password as %2F and '@' as %40";
            return false;
        }
    } else {
        // The query starts at the first '?' after the socket path begins.
        size_t path = url.find('/', 7);
        size_t query = url.find('?', path == std::string::npos ? 7 : path);
        if (query == std::string::npos) {
            why = "it names no hash (unix:///PATH?name=NAME)";
            return false;
        }
        server_url = url.substr(0, query);
        std::string db;
        bool has_name = false;
        std::string_view rest = std::string_view(url).substr(query + 1);
        while (true) {
            size_t amp = rest.find('&');
            std::string_view field = rest.substr(0, amp);
            if (field.starts_with("name=") && !has_name) {
                name = field.substr(5);
                has_name = true;
            } else if (field.starts_with("db=") && db.empty() && field.size() > 3) {
                db = field.substr(3);
            } else {
                why = "its query is not [db=N&]name=NAME";
                return false;
            }
            if (amp == std::string_view::npos)
                break;
            rest = rest.substr(amp + 1);
        }
        if (!has_name) {
            why = "it names no hash (unix:///PATH?name=NAME)";
            return false;
        }
        if (!db.empty())
            server_url += "?db=" + db;
    }
    if (!ParseServerUrl(server_url, &address.server, &why))
        return false;
    // A password on the command line shows in every process listing: it
    // may come from the environment instead, for a URL that gives none.
    const char *password = std::getenv("MORVO_REDIS_PASSWORD");
    if (!address.server.hasPassword && password != nullptr && password[0] != '\0') {
        address.server.password = password;
        address.server.hasPassword = true;
    }
    if (!PercentDecode(name, &address.hash)) {
        why = "the hash's name has a malformed %-escape";
        return false;
    }
    if (address.hash.empty()) {
        why = "the hash's name is empty";
        return false;
    }
    return true;
}

std::string describe_hash(const HashAddress &address) {
    return fmt::format("hash '{}' at {}", escape(address.hash), ServerPlace(address.server));
}

bool HashReader::open(const HashAddress &address) {
    address_ = address;
    RedisSetServer(&link_, address.server);
    RedisFailure f;
    redisReply *type = command(link_, {"TYPE", address_.hash}, f);
    if (type == nullptr) {
        error_ = fmt::format("cannot open {}: {}", describe_hash(address_), failure_text(address_.server, f));
        return false;
    }
    std::string kind = type->type == REDIS_REPLY_STATUS ? std::string(reply_text(type)) : "";
    freeReplyObject(type);
    if (kind == "none") {
        error_ = fmt::format("there is no {}", describe_hash(address_));
        return false;
    }
    if (kind != "hash") {
        error_ = fmt::format("the key of {} holds a {}, not a hash", describe_hash(address_), escape(kind));
        return false;
    }
    redisReply *len = command(link_, {"HLEN", address_.hash}, f);
    if (len == nullptr) {
        error_ = fmt::format("cannot read {}: {}", describe_hash(address_), failure_text(address_.server, f));
        return false;
    }
    size_ = len->type == REDIS_REPLY_INTEGER ? len->integer : 0;
    freeReplyObject(len);
    return true;
}

bool HashReader::next(std::vector<std::pair<std::string, std::string>> &pairs, bool &done) {
    pairs.clear();
    done = started_ && cursor_ == "0";
    if (done)
        return true;
    started_ = true;
    RedisFailure f;
    redisReply *r = command(link_, {"HSCAN", address_.hash, cursor_, "COUNT", scan_count}, f);
    if (r == nullptr) {
        error_ = fmt::format("cannot read {}: {}", describe_hash(address_), failure_text(address_.server, f));
        return false;
    }
    bool well_formed = r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
                       r->element[0]->type == REDIS_REPLY_STRING && r->element[1]->type == REDIS_REPLY_ARRAY &&
                       r->element[1]->elements % 2 == 0;
    for (size_t i = 0; well_formed && i < r->element[1]->elements; i++)
        well_formed = r->element[1]->element[i]->type == REDIS_REPLY_STRING;
    if (!well_formed) {
        freeReplyObject(r);
        RedisDisconnect(&link_);
        error_ = fmt::format("cannot read {}: the server at {} gave an unexpected reply", describe_hash(address_),
                             ServerPlace(address_.server));
        return false;
    }
    const redisReply *items = r->element[1];
    for (size_t i = 0; i < items->elements; i += 2)
        pairs.emplace_back(reply_text(items->element[i]), reply_text(items->element[i + 1]));
    // The pairs are the hash's wherever they came from; a cursor sent on
    // one connection and answered on another is not the place of the
    // walk there, which starts again (the copy takes a field twice).
    bool moved = cursor_ != "0" && link_.replySerial != serial_;
    serial_ = link_.replySerial;
    if (moved) {
        cursor_.assign(1, '0'); // not = "0": g++ 12 -O3 warns (-Wrestrict) of the literal's copy
        started_ = false;
    } else {
        cursor_ = reply_text(r->element[0]);
    }
    freeReplyObject(r);
    done = !moved && pairs.empty() && cursor_ == "0";
    return true;
}

HashWriter::~HashWriter() {
    abort();
    RedisDisconnect(&link_);
}

bool HashWriter::simple(std::initializer_list<std::string_view> args, redisReply **reply, const char *verb) {
    RedisFailure f;
    *reply = command(link_, args, f);
    if (*reply == nullptr) {
        error_ = fmt::format("cannot {} {}: {}", verb, describe_hash(address_), failure_text(address_.server, f));
        return false;
    }
    return true;
}

bool HashWriter::open(const HashAddress &address, bool force) {
    address_ = address;
    force_ = force;
    RedisSetServer(&link_, address.server);
    redisReply *r;
    // The side key the pairs go to first: a name no other copy (a process
    // of the same number in another container, a copy killed before) and
    // no other key holds, checked before the first pair goes there.
    std::random_device entropy;
    for (int attempt = 0;; attempt++) {
        uint64_t token = uint64_t{entropy()} << 32 ^ entropy();
        side_ = side_base(address.hash) + fmt::format(".morvosdbm-copy.{}.{:016x}", ::getpid(), token);
        if (!simple({"EXISTS", side_}, &r, "open"))
            return false;
        bool taken = r->type != REDIS_REPLY_INTEGER || r->integer != 0;
        freeReplyObject(r);
        if (!taken)
            break;
        if (attempt == 8) {
            error_ = fmt::format("cannot open {}: no free name for its side key", describe_hash(address_));
            return false;
        }
    }
    if (!simple({"EXISTS", address_.hash}, &r, "open"))
        return false;
    bool there = r->type == REDIS_REPLY_INTEGER && r->integer != 0;
    freeReplyObject(r);
    if (there && !force) {
        exists_ = true;
        error_ = fmt::format("{} exists; --force replaces it", describe_hash(address_));
        return false;
    }
    return true;
}

bool HashWriter::add(std::string_view field, std::string_view value) {
    batch_.emplace_back(field);
    batch_.emplace_back(value);
    batch_bytes_ += field.size() + value.size();
    if (batch_.size() / 2 >= batch_pairs || batch_bytes_ >= batch_bytes)
        return flush();
    return true;
}

/* Reads one outstanding reply; a server's error in it fails the copy.
 * The replies come as the commands went: HSET, EXPIRE, HSET, ... */
bool HashWriter::take_reply() {
    RedisFailure f;
    redisReply *reply = RedisReadPipelined(&link_, &f);
    if (reply == nullptr) {
        error_ = fmt::format("cannot write {}: {}", describe_hash(address_), failure_text(address_.server, f));
        pending_ = 0;
        return false;
    }
    pending_--;
    bool hset = replies_++ % 2 == 0;
    bool ok = reply->type != REDIS_REPLY_ERROR;
    if (!ok) {
        f.serverError = true;
        f.message = reply_text(reply);
        error_ = fmt::format("cannot write {}: {}", describe_hash(address_), failure_text(address_.server, f));
    } else if (hset && reply->type == REDIS_REPLY_INTEGER) {
        // HSET counts the fields it added: fewer than the pairs sent means
        // that two keys of the database became the same field.
        fields_added_ += reply->integer;
    } else if (hset) {
        error_ = fmt::format("cannot write {}: the server at {} gave an unexpected reply", describe_hash(address_),
                             ServerPlace(address_.server));
        ok = false;
    }
    freeReplyObject(reply);
    return ok;
}

/* Sends the batch as one HSET, and a renewal of the side key's time to
 * live, without waiting unless too many replies are outstanding. */
bool HashWriter::flush() {
    if (batch_.empty())
        return true;
    RedisFailure f;
    if (!RedisEnsureConnected(&link_, &f)) {
        error_ = fmt::format("cannot write {}: {}", describe_hash(address_), failure_text(address_.server, f));
        return false;
    }
    std::vector<const char *> argv{"HSET", side_.data()};
    std::vector<size_t> lens{4, side_.size()};
    for (const std::string &item : batch_) {
        argv.push_back(item.data());
        lens.push_back(item.size());
    }
    const char *expire[3] = {"EXPIRE", side_.data(), side_ttl};
    size_t expire_lens[3] = {6, side_.size(), std::strlen(side_ttl)};
    if (redisAppendCommandArgv(home_context(link_), static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK ||
        redisAppendCommandArgv(home_context(link_), 3, expire, expire_lens) != REDIS_OK) {
        error_ = fmt::format("cannot write {}: out of memory", describe_hash(address_));
        return false;
    }
    written_ = true;
    pending_ += 2;
    pairs_sent_ += static_cast<int64_t>(batch_.size() / 2);
    batch_.clear();
    batch_bytes_ = 0;
    while (pending_ > max_pending)
        if (!take_reply())
            return false;
    return true;
}

bool HashWriter::commit() {
    if (!flush())
        return false;
    while (pending_ > 0)
        if (!take_reply())
            return false;
    redisReply *r;
    if (!written_) {
        // No pairs: Redis holds no empty hash, so the copy is no key.
        if (!force_)
            return true;
        if (!simple({"DEL", address_.hash}, &r))
            return false;
        freeReplyObject(r);
        return true;
    }
    if (fields_added_ != pairs_sent_) {
        error_ = fmt::format("cannot write {}: {} of the {} keys copied became the same field as another key (keys "
                             "not in Tcl's form, such as a byte FF beside the character U+00FF, give the same text); "
                             "the hash was left as it was",
                             describe_hash(address_), pairs_sent_ - fields_added_, pairs_sent_);
        return false;
    }
    std::string expected = std::to_string(fields_added_);
    if (!simple({"EVAL", commit_script, "2", side_, address_.hash, expected, force_ ? "1" : "0"}, &r))
        return false;
    bool ok = r->type == REDIS_REPLY_INTEGER;
    if (ok && r->integer == 0) {
        exists_ = true;
        error_ = fmt::format("{} was made during the copy; --force replaces it", describe_hash(address_));
        ok = false;
    } else if (ok && r->integer < 0) {
        error_ = fmt::format("cannot write {}: its side key holds {} of the {} fields written (it was evicted or "
                             "expired during the copy); the hash was left as it was",
                             describe_hash(address_), -1 - r->integer, fields_added_);
        ok = false;
    } else if (!ok) {
        error_ = fmt::format("cannot write {}: the server at {} gave an unexpected reply", describe_hash(address_),
                             ServerPlace(address_.server));
    }
    freeReplyObject(r);
    if (ok)
        written_ = false;
    return ok;
}

void HashWriter::abort() {
    if (!written_)
        return;
    written_ = false;
    // Replies still outstanding are dropped with the connection; a new
    // one removes the side key (which expires by itself otherwise).
    RedisDisconnect(&link_);
    RedisFailure f;
    if (redisReply *r = command(link_, {"DEL", side_}, f))
        freeReplyObject(r);
}

} // namespace tool
