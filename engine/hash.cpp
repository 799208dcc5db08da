/*
 * hash.cpp --
 *
 *	The key hash. A byte of 0x80 or more adds its value minus 256, as the
 *	format's first writers did on machines with a signed char; reading
 *	bytes as unsigned would send keys to other pages.
 */
#include "hash.h"

namespace {

// Powers of the multiplier, modulo 2^32.
constexpr uint32_t P1 = 65599u, P2 = P1 * P1, P3 = P2 * P1, P4 = P3 * P1;
constexpr uint32_t P5 = P4 * P1, P6 = P5 * P1, P7 = P6 * P1, P8 = P7 * P1;

uint32_t signed_byte(const char *bytes, size_t i) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(static_cast<unsigned char>(bytes[i]))));
}

} // namespace

uint32_t key_hash(const char *bytes, size_t length) {
    // h = b + 65599 h over the bytes is a polynomial in 65599: eight bytes
    // at a time it is h 65599^8 + the sum of b_j 65599^(7-j), the same
    // value modulo 2^32, whose products need not wait for one another.
    uint32_t h = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const char *b = bytes + i;
        h = h * P8 + (signed_byte(b, 0) * P7 + signed_byte(b, 1) * P6) +
            (signed_byte(b, 2) * P5 + signed_byte(b, 3) * P4) + (signed_byte(b, 4) * P3 + signed_byte(b, 5) * P2) +
            (signed_byte(b, 6) * P1 + signed_byte(b, 7));
    }
    for (; i < length; i++)
        h = signed_byte(bytes, i) + P1 * h;
    return h;
}
