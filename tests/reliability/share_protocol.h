// What the processes of the sharing tests agree on: the values a writer
// stores, which describe themselves, and the lines of the writers' logs.
//
// A value is "<writer>|<key>|<version>|<checksum>|" and filler fixed by
// those three, 150 to 350 bytes in all: three to six pairs fill a page, so
// pages split every few stores. The checksum covers the fields and the
// filler, so that a reader can tell a whole value from a torn or mixed one.
//
// A writer appends to its own log, with one write(2) each, the operation it
// is about to make and, once the engine call returned, its outcome:
//   S <key> <version>   store, DBM_REPLACE; answered "+"
//   D <key>             delete; answered "+" (deleted) or "-" (absent)
// A writer killed with SIGKILL leaves at most one operation unanswered.
// Readers write one line per value they saw: <key> <writer> <version>.
#ifndef MORVO_SHARE_PROTOCOL_H
#define MORVO_SHARE_PROTOCOL_H

#include <cstdint>
#include <cstdlib>
#include <string>

namespace share_protocol {

inline uint64_t fnv(const std::string &bytes, uint64_t x = 1469598103934665603ull) {
    for (unsigned char c : bytes)
        x = (x ^ c) * 1099511628211ull;
    return x;
}

inline std::string fields(int writer, const std::string &key, uint64_t version) {
    return std::to_string(writer) + "|" + key + "|" + std::to_string(version) + "|";
}

inline std::string value_of(int writer, const std::string &key, uint64_t version) {
    std::string head = fields(writer, key, version);
    uint64_t x = fnv(head);
    size_t total = 150 + x % 201;
    std::string filler(total > head.size() + 12 ? total - head.size() - 11 : 1, '\0');
    for (char &c : filler) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>('a' + (x >> 60));
    }
    std::string sum = std::to_string(1000000000 + fnv(filler, fnv(head)) % 1000000000) + "|";
    return head + sum + filler;
}

// What VALUE says of itself when it is whole and belongs to KEY: its
// writer and version. False for anything else.
inline bool parse(const std::string &key, const std::string &value, int *writer, uint64_t *version) {
    size_t a = value.find('|');
    if (a == std::string::npos || a == 0 || a > 3)
        return false;
    std::string rest = value.substr(a + 1);
    if (rest.compare(0, key.size(), key) != 0 || rest.size() <= key.size() || rest[key.size()] != '|')
        return false;
    size_t b = a + 1 + key.size() + 1;
    size_t c = value.find('|', b);
    if (c == std::string::npos || c == b || c - b > 20)
        return false;
    *writer = std::atoi(value.substr(0, a).c_str());
    *version = std::strtoull(value.substr(b, c - b).c_str(), nullptr, 10);
    return value == value_of(*writer, key, *version);
}

} // namespace share_protocol

#endif
