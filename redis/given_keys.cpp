/*
 * given_keys.cpp --
 *
 *	The set of keys a scan has given (given_keys.h): linear probing over
 *	a power-of-two table, a slot tag to compare few keys.
 */

#include "given_keys.h"

#include <string.h>

#include <functional>
#include <string_view>

namespace {

const int tagShift = 48;
const uint64_t offsetMask = (uint64_t{1} << tagShift) - 1;
const size_t firstTableSize = 16;

uint64_t
HashOf(const char *p, size_t n)
{
    return std::hash<std::string_view>()(std::string_view(p, n));
}

/* The tag of a hash in a slot: never 0 with the offset, as offsets are
 * stored plus one. */
uint64_t
TagOf(uint64_t hash)
{
    return hash >> tagShift;
}

uint32_t
LengthAt(const std::string &bytes, size_t offset)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + offset);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
           uint32_t{p[3]} << 24;
}

void
AppendLength(std::string *bytes, uint32_t n)
{
    char le[4] = {static_cast<char>(n), static_cast<char>(n >> 8),
                  static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    bytes->append(le, sizeof le);
}

/* The slot of key: where it is, or the empty slot where it would go. */
size_t
SlotOf(const GivenKeys *set, const char *key, size_t n, uint64_t hash)
{
    size_t mask = set->slots.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    uint64_t tag = TagOf(hash);
    for (;; i = (i + 1) & mask) {
        uint64_t slot = set->slots[i];
        if (slot == 0) {
            return i;
        }
        if (slot >> tagShift != tag) {
            continue;
        }
        size_t offset = (slot & offsetMask) - 1;
        if (LengthAt(set->bytes, offset) == n &&
            memcmp(set->bytes.data() + offset + 4, key, n) == 0) {
            return i;
        }
    }
}

/* Doubles the table (or makes the first) and puts every key back. */
void
Grow(GivenKeys *set)
{
    std::vector<uint64_t> old;
    old.swap(set->slots);
    set->slots.assign(old.empty() ? firstTableSize : old.size() * 2, 0);
    size_t mask = set->slots.size() - 1;
    for (uint64_t slot : old) {
        if (slot == 0) {
            continue;
        }
        size_t offset = (slot & offsetMask) - 1;
        uint32_t n = LengthAt(set->bytes, offset);
        size_t i = static_cast<size_t>(
                       HashOf(set->bytes.data() + offset + 4, n)) & mask;
        while (set->slots[i] != 0) {
            i = (i + 1) & mask;
        }
        set->slots[i] = slot;
    }
}

} // namespace

bool
GivenKeysAdd(GivenKeys *set, const std::string &key)
{
    if ((set->count + 1) * 4 > set->slots.size() * 3) {
        Grow(set);
    }
    uint64_t hash = HashOf(key.data(), key.size());
    size_t i = SlotOf(set, key.data(), key.size(), hash);
    if (set->slots[i] != 0) {
        return false;
    }
    uint64_t offset = set->bytes.size();
    AppendLength(&set->bytes, static_cast<uint32_t>(key.size()));
    set->bytes.append(key);
    set->slots[i] = TagOf(hash) << tagShift | (offset + 1);
    set->count++;
    return true;
}

bool
GivenKeysHas(const GivenKeys *set, const std::string &key)
{
    if (set->count == 0) {
        return false;
    }
    uint64_t hash = HashOf(key.data(), key.size());
    return set->slots[SlotOf(set, key.data(), key.size(), hash)] != 0;
}

void
GivenKeysFree(GivenKeys *set)
{
    std::string().swap(set->bytes);
    std::vector<uint64_t>().swap(set->slots);
    set->count = 0;
}

size_t
GivenKeysBytes(const GivenKeys *set)
{
    /* A string's first bytes live in the string itself. */
    size_t buffer = set->bytes.capacity() > std::string().capacity()
        ? set->bytes.capacity() : 0;
    return buffer + set->slots.capacity() * sizeof(uint64_t);
}
