/*
 * dir_cache.cpp --
 *
 *	Directory blocks kept by a pread handle, looked up by block number and
 *	dropped by generation.
 */
#include "dir_cache.h"

#include <stdlib.h>
#include <string.h>

#include "sdbm.h"

namespace {

// Blocks lie in one array, block b at b * DIR_BLOCK_SIZE, beside a parallel array of stamps, and a
// block counts as kept only while its stamp equals the cache's generation. Keeping a block grows
// both arrays if needed, then copies and stamps it; clearing advances the generation and leaves
// the memory for reuse. Running out of memory only leaves a block unkept.
constexpr uint32_t GENERATION_MAX = UINT32_MAX;

// Makes room for blocks 0 to B; false when memory runs out (the blocks
// kept so far stay).
bool make_room(dbm_dir_cache *cache, int32_t b) {
    // Doubling makes growth rare: with room for 8, block 20 gives 16, then 32.
    int32_t want = cache->blocks == 0 ? 8 : cache->blocks;
    while (want <= b)
        want *= 2;
    if (want > DIR_CACHE_BLOCKS)
        want = DIR_CACHE_BLOCKS;
    unsigned char *bytes =
        static_cast<unsigned char *>(realloc(cache->bytes, static_cast<size_t>(want) * DIR_BLOCK_SIZE));
    if (bytes == nullptr)
        return false;
    // Stored at once because realloc may have freed the old array; if the stamps then fail to
    // grow, blocks still holds the old count, which both arrays cover.
    cache->bytes = bytes;
    uint32_t *stamps = static_cast<uint32_t *>(realloc(cache->stamps, static_cast<size_t>(want) * sizeof(uint32_t)));
    if (stamps == nullptr)
        return false;
    // Zero never matches a current generation, so the new slots read as not kept.
    memset(stamps + cache->blocks, 0, static_cast<size_t>(want - cache->blocks) * sizeof(uint32_t));
    cache->stamps = stamps;
    cache->blocks = want;
    return true;
}

} // namespace

dbm_dir_cache *dir_cache_new() {
    dbm_dir_cache *cache = static_cast<dbm_dir_cache *>(malloc(sizeof(dbm_dir_cache)));
    if (cache == nullptr)
        return nullptr;
    cache->bytes = nullptr;
    cache->stamps = nullptr;
    cache->blocks = 0;
    cache->generation = 1;
    return cache;
}

void dir_cache_free(dbm_dir_cache *cache) {
    if (cache == nullptr)
        return;
    free(cache->bytes);
    free(cache->stamps);
    free(cache);
}

void dir_cache_clear(dbm_dir_cache *cache) {
    if (cache == nullptr)
        return;
    if (cache->generation == GENERATION_MAX) {
        // Stamps of an old generation would come back into use: wipe them.
        memset(cache->stamps, 0, static_cast<size_t>(cache->blocks) * sizeof(uint32_t));
        cache->generation = 0;
    }
    cache->generation++;
}

// The pointer lasts until dir_cache_keep grows the array, which may move it, or the cache is
// freed.
const unsigned char *dir_cache_find(const dbm_dir_cache *cache, int32_t b) {
    if (cache == nullptr || b < 0 || b >= cache->blocks || cache->stamps[b] != cache->generation)
        return nullptr;
    return cache->bytes + static_cast<size_t>(b) * DIR_BLOCK_SIZE;
}

void dir_cache_keep(dbm_dir_cache *cache, int32_t b, const unsigned char *block) {
    if (cache == nullptr || b < 0 || b >= DIR_CACHE_BLOCKS)
        return;
    if (b >= cache->blocks && !make_room(cache, b))
        return;
    memcpy(cache->bytes + static_cast<size_t>(b) * DIR_BLOCK_SIZE, block, DIR_BLOCK_SIZE);
    cache->stamps[b] = cache->generation;
}

// AT must lie within the block; it is not checked here.
void dir_cache_byte_written(dbm_dir_cache *cache, int32_t b, int at, unsigned char byte) {
    if (dir_cache_find(cache, b) != nullptr)
        cache->bytes[static_cast<size_t>(b) * DIR_BLOCK_SIZE + static_cast<size_t>(at)] = byte;
}
