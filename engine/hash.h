/*
 * hash.h --
 *
 *	The 32-bit key hash that places keys on pages. It is part of the file
 *	format: bytes count as signed 8-bit values.
 */
#ifndef MORVO_HASH_H
#define MORVO_HASH_H

#include <stddef.h>
#include <stdint.h>

/* h = b + 65599 * h over the bytes, each taken as a signed byte; 0 if empty. */
uint32_t key_hash(const char *bytes, size_t length);

#endif /* MORVO_HASH_H */
