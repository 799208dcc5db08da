// What the crash writer and its checker agree on: the value stored for a
// key at a version, and the lines of the acknowledgement file.
//
// The writer appends, with one write(2) each and no fsync (the machine does
// not go down, only the process), first an intent line naming the operation
// it is about to make, then, once the engine call has returned, "+" (done)
// or "-" (a delete found the key absent). A killed writer leaves the lines
// written before the kill; the only operation whose effect is open is one
// whose intent has no answer.
//   S <key> <version>   store the value of key at version, DBM_REPLACE
//   D <key>             delete key
#ifndef MORVO_CRASH_PROTOCOL_H
#define MORVO_CRASH_PROTOCOL_H

#include <cstdint>
#include <string>

namespace crash_protocol {

// 10 to 259 bytes, any byte values, fixed by key and version.
inline std::string value_of(const std::string &key, uint64_t version) {
    uint64_t x = 1469598103934665603ull ^ version;
    for (unsigned char c : key)
        x = (x ^ c) * 1099511628211ull;
    std::string v(10 + x % 250, '\0');
    for (char &c : v) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>(x >> 56);
    }
    return v;
}

} // namespace crash_protocol

#endif
