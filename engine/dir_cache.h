/*
 * dir_cache.h --
 *
 *	The directory blocks a handle reading by pread keeps in memory. A walk
 *	from a key's hash to its page crosses several blocks of a large
 *	directory; keeping one block only would make every lookup read a block
 *	or two by a call. A kept block equals what the handle last read or
 *	wrote of it: the caller drops them all (a new generation) whenever the
 *	files may have changed otherwise, as it drops its cached page.
 *
 *	Memory: room for the blocks the directory file has, up to
 *	DIR_CACHE_BLOCKS (1 MiB, a directory of 8 Mi bits); blocks past that
 *	are read by call as before.
 */
#ifndef MORVO_DIR_CACHE_H
#define MORVO_DIR_CACHE_H

#include <stdint.h>

constexpr int32_t DIR_CACHE_BLOCKS = 256;

struct dbm_dir_cache {
    unsigned char *bytes; /* blocks × DIR_BLOCK_SIZE */
    uint32_t *stamps;     /* per block: generation it was kept in, 0 for none */
    int32_t blocks;       /* blocks there is room for */
    uint32_t generation;  /* stamps of this generation are current */
};

/* A cache with room for no block yet, or null. */
dbm_dir_cache *dir_cache_new();
void dir_cache_free(dbm_dir_cache *cache);

/* Drops every block. CACHE may be null. */
void dir_cache_clear(dbm_dir_cache *cache);

/* Block B as kept, or null when it is not. CACHE may be null. */
const unsigned char *dir_cache_find(const dbm_dir_cache *cache, int32_t b);

/*
 * Keeps BLOCK as block B, making room for it when B is below
 * DIR_CACHE_BLOCKS; a block there is no room for is not kept.
 */
void dir_cache_keep(dbm_dir_cache *cache, int32_t b, const unsigned char *block);

/* After byte AT of block B became BYTE: a kept block follows. */
void dir_cache_byte_written(dbm_dir_cache *cache, int32_t b, int at, unsigned char byte);

#endif /* MORVO_DIR_CACHE_H */
