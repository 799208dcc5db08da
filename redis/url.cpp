/*
 * url.cpp --
 *
 *	Parsing of the server URLs of Storage=Redis, in the forms other Redis
 *	clients accept.
 */

#include "url.h"

#include <stdlib.h>

namespace {

// Splits a server URL into a RedisServer. ParseServerUrl resets the record, picks ParseTcp or
// ParseUnix by the scheme, and both pass credentials to ParseUserInfo and a database number to
// ParseDb. The text is cut at its separators before anything is percent-decoded, so an escaped '@'
// or '/' cannot move a boundary. The first fault ends the parse with a fixed message, and the
// record may then be half filled: use it only after true.
bool
AllDigits(const std::string &s)
{
    // Without the first test an empty string would pass, as a search in it finds no wrong
    // character either.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

int
HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* A database number: digits, at most what SELECT takes in practice. */
bool
ParseDb(const std::string &s, long *db)
{
    // Nine digits stay below 1000000000, so strtol cannot overflow even a 32-bit long. The limit
    // counts characters: "0000000001" is refused although its value is 1.
    if (!AllDigits(s) || s.size() > 9) {
        return false;
    }
    *db = strtol(s.c_str(), NULL, 10);
    return true;
}

/* user[:password] into the server's fields. */
bool
ParseUserInfo(const std::string &info, RedisServer *server, std::string *why)
{
    size_t colon = info.find(':');
    std::string user = info.substr(0, colon);
    if (!PercentDecode(user, &server->user)) {
        *why = "the user has a malformed %-escape";
        return false;
    }
    if (colon != std::string::npos) {
        if (!PercentDecode(info.substr(colon + 1), &server->password)) {
            *why = "the password has a malformed %-escape";
            return false;
        }
        /* An empty password (redis://:@host) is none: the default user
         * is not sent AUTH "". A user's empty password is sent, for a
         * user that takes any. */
        server->hasPassword = !server->password.empty() || !server->user.empty();
    }
    return true;
}

bool
ParseTcp(const std::string &rest, RedisServer *server, std::string *why)
{
    /* The authority ends at the first '/' (a '/' of a password is written
     * %2F), and its user information at the last '@' before that: a
     * password may hold one, a host cannot. */
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        if (!ParseUserInfo(authority.substr(0, at), server, why)) {
            return false;
        }
        authority = authority.substr(at + 1);
    }
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            *why = "an IPv6 address lacks its ']'";
            return false;
        }
        /* A zone is written %25 in a URL (fe80::1%25eth0); the resolver
         * takes it after a raw '%'. */
        if (!PercentDecode(authority.substr(1, close - 1), &server->host)) {
            *why = "the IPv6 address has a malformed %-escape";
            return false;
        }
        std::string tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail[0] != ':') {
                *why = "text follows the IPv6 address";
                return false;
            }
            port = tail.substr(1);
            if (port.empty()) {
                *why = "the port is empty";
                return false;
            }
        }
    } else {
        size_t colon = authority.find(':');
        server->host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) {
                *why = "the port is empty";
                return false;
            }
        }
    }
    if (server->host.empty()) {
        *why = "the host is empty";
        return false;
    }
    if (!port.empty()) {
        long n = AllDigits(port) && port.size() <= 5
            ? strtol(port.c_str(), NULL, 10) : 0;
        if (n < 1 || n > 65535) {
            *why = "the port is not a number from 1 to 65535";
            return false;
        }
        server->port = static_cast<int>(n);
    }
    if (slash != std::string::npos) {
        std::string path = rest.substr(slash + 1);
        if (!path.empty() && !ParseDb(path, &server->db)) {
            *why = "the database after '/' is not a number";
            return false;
        }
    }
    return true;
}

bool
ParseUnix(const std::string &rest, RedisServer *server, std::string *why)
{
    std::string tail = rest;
    if (tail.empty() || tail[0] != '/') {
        /* A user information ends at the first '/', where the absolute
         * path begins (a '/' of a password is written %2F). */
        size_t slash = tail.find('/');
        // The index slash - 1 is in range: tail does not start with '/', so a slash found here is
        // at 1 or later.
        if (slash == std::string::npos || tail[slash - 1] != '@') {
            *why = "the socket path is not absolute";
            return false;
        }
        // For "u:p@/run/r.sock" the slash is at 4: the first three characters are the user
        // information, and the path starts at 4.
        if (!ParseUserInfo(tail.substr(0, slash - 1), server, why)) {
            return false;
        }
        tail = tail.substr(slash);
    }
    /* A raw '@' in the path most likely belongs to a password written
     * without its escapes; the path would show it in messages. */
    if (tail.find('@') != std::string::npos) {
        *why = "the socket path holds '@' (write an '@' or '/' of a user "
               "or password as %40 or %2F)";
        return false;
    }
    size_t query = tail.find('?');
    server->socketPath = tail.substr(0, query);
    // The path begins with '/', so a size of 1 is the bare root.
    if (server->socketPath.size() < 2) {
        *why = "the socket path is empty";
        return false;
    }
    if (query != std::string::npos) {
        std::string q = tail.substr(query + 1);
        // A query shorter than three characters compares unequal, so substr(3) is reached only
        // when it is in range. "db=" leaves an empty number, which ParseDb refuses.
        if (q.compare(0, 3, "db=") != 0 || !ParseDb(q.substr(3), &server->db)) {
            *why = "the query is not db=N";
            return false;
        }
    }
    return true;
}

} // namespace

bool
PercentDecode(const std::string &s, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            out->push_back(s[i]);
            continue;
        }
        // Both digits must be present: "%4" fails here, "%41" passes.
        if (i + 2 >= s.size()) {
            return false;
        }
        int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's own step this passes the whole escape, so decoded text is not
        // decoded again: "%2541" gives "%41", not "A".
        i += 2;
    }
    return true;
}

bool
ParseServerUrl(const std::string &url, RedisServer *server,
               std::string *why)
{
    *server = RedisServer();
    if (url.find('\0') != std::string::npos) {
        *why = "it holds a zero byte";
        return false;
    }
    if (url.compare(0, 8, "redis://") == 0) {
        return ParseTcp(url.substr(8), server, why);
    }
    if (url.compare(0, 7, "unix://") == 0) {
        return ParseUnix(url.substr(7), server, why);
    }
    *why = "it starts with neither redis:// nor unix://";
    return false;
}

std::string
ServerPlace(const RedisServer &server)
{
    if (!server.socketPath.empty()) {
        return "unix:" + server.socketPath;
    }
    if (server.host.find(':') != std::string::npos) {
        return "[" + server.host + "]:" + std::to_string(server.port);
    }
    return server.host + ":" + std::to_string(server.port);
}
