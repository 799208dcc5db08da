/*
 * given_keys.h --
 *
 *	The keys a key scan of Storage=Redis has given, so that it gives none
 *	twice: HSCAN may return a key again when the hash is resized during
 *	the walk, and a walk started again on a new connection returns all of
 *	them again. The set grows with the keys given, and is freed when the
 *	scan ends; it is kept compact for that: the keys' bytes one after
 *	another in one buffer (each after its length), found through an
 *	open-addressed table of 8-byte slots at most three quarters full.
 *	A key of n bytes costs n + 4 bytes in the buffer and 11 to 22 bytes of
 *	table, the buffer's growth (up to twice) aside, against about 78 bytes
 *	(n <= 15) or n + 95 of a std::unordered_set<std::string>.
 */
#ifndef MORVOREDIS_GIVEN_KEYS_H
#define MORVOREDIS_GIVEN_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct GivenKeys {
    std::string bytes;          /* each key: its length (4 bytes, little-endian), then its bytes */
    std::vector<uint64_t> slots; /* 0: empty; else a tag of the key's hash (top 16 bits) and its offset in bytes + 1 */
    size_t count = 0;           /* keys held */
};

/* Adds key; true if it was not there yet. */
bool GivenKeysAdd(GivenKeys *set, const std::string &key);

/* Whether key is there. */
bool GivenKeysHas(const GivenKeys *set, const std::string &key);

/* Forgets every key and frees the memory held. */
void GivenKeysFree(GivenKeys *set);

/* The bytes of memory the set holds (its buffer and table). */
size_t GivenKeysBytes(const GivenKeys *set);

#endif /* MORVOREDIS_GIVEN_KEYS_H */
