/*
 * checksum.cpp --
 *
 *	CRC-32C over bytes, reflected, polynomial 0x82F63B78, with the usual
 *	inversion before and after (the checksum of "123456789" is
 *	0xE3069283).
 */
#include "checksum.h"

#include <string.h>

namespace {

constexpr uint32_t POLYNOMIAL = 0x82F63B78u;

struct Table {
    uint32_t entries[256];
};

// Evaluated at compile time. Entry i is what eight shifts make of byte i: 0x80 reaches 1 after
// seven, and the eighth leaves POLYNOMIAL itself.
constexpr Table make_table() {
    Table table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; bit++)
            crc = crc & 1 ? (crc >> 1) ^ POLYNOMIAL : crc >> 1;
        table.entries[i] = crc;
    }
    return table;
}

constexpr Table table = make_table();

// Takes and returns the register without the inversions, which crc32c_extend applies around it.
uint32_t by_table(uint32_t crc, const unsigned char *bytes, size_t size) {
    for (size_t i = 0; i < size; i++)
        crc = table.entries[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
// The attribute enables the instruction for this function alone, so call it only once
// has_instruction has returned true.
__attribute__((target("sse4.2"))) uint32_t by_instruction(uint32_t crc, const unsigned char *bytes,
                                                          size_t size) {
    uint64_t wide = crc;
    while (size >= 8) {
        uint64_t word;
        // memcpy because bytes may have any alignment.
        memcpy(&word, bytes, 8); // the instruction takes the bytes in little-endian order
        wide = __builtin_ia32_crc32di(wide, word);
        bytes += 8;
        size -= 8;
    }
    crc = static_cast<uint32_t>(wide);
    // The last 0 to 7 bytes go singly: 13 bytes make one word and five of these steps.
    while (size > 0) {
        crc = __builtin_ia32_crc32qi(crc, *bytes++);
        size--;
    }
    return crc;
}

bool has_instruction() {
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}
#endif

} // namespace

uint32_t crc32c_extend(uint32_t crc, const void *data, size_t size) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    // Undoes the inversion that ended the previous call, so data may be passed in pieces; with
    // size 0 the checksum comes back unchanged.
    crc = ~crc;
#if defined(__x86_64__)
    if (has_instruction())
        return ~by_instruction(crc, bytes, size);
#endif
    return ~by_table(crc, bytes, size);
}
