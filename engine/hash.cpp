/*
 * hash.cpp --
 *
 *	The key hash. A byte of 0x80 or more adds its value minus 256, as the
 *	format's first writers did on machines with a signed char; reading
 *	bytes as unsigned would send keys to other pages.
 */
#include "hash.h"

uint32_t key_hash(const char *bytes, size_t length) {
    uint32_t h = 0;
    for (size_t i = 0; i < length; i++) {
        int32_t b = static_cast<int8_t>(static_cast<unsigned char>(bytes[i]));
        h = static_cast<uint32_t>(b) + 65599u * h;
    }
    return h;
}
