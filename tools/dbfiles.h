/*
 * dbfiles.h --
 *
 *	The tool's own read-only view of a database's two files, for the
 *	commands that must see what the engine hides: pages the directory does
 *	not lead to, malformed pages, holes and the directory trie itself.
 *	Nothing here writes; both files are opened with O_RDONLY.
 *
 *	The directory is read in blocks as they are needed and a bounded
 *	number of them is kept, so that memory does not grow with the size of
 *	the directory file (which a damaged or hostile database can make any
 *	size, holes included).
 */
#ifndef MORVOSDBM_DBFILES_H
#define MORVOSDBM_DBFILES_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sdbm.h"

namespace tool {

class DbFiles {
  public:
    DbFiles() = default;
    ~DbFiles();
    DbFiles(const DbFiles &) = delete;
    DbFiles &operator=(const DbFiles &) = delete;

    /* Opens NAME.dir and NAME.pag read-only. False with error() set when
     * either cannot be opened. */
    bool open(const std::string &name);

    const std::string &error() const { return error_; }

    /* True once a read of the directory failed: bit() then read the
     * directory as 0 where it could not be read, and error() says why. */
    bool dir_read_failed() const { return dir_read_failed_; }

    int64_t dir_size() const { return dir_size_; }
    int64_t pag_size() const { return pag_size_; }
    int64_t dir_allocated() const { return dir_allocated_; }
    int64_t pag_allocated() const { return pag_allocated_; }

    /* Pages the page file spans, a short last page included. */
    int64_t page_count() const { return (pag_size_ + PAGE_SIZE - 1) / PAGE_SIZE; }

    /* Directory bits that exist (the directory file's size in bits). */
    int64_t dir_bits() const { return dir_size_ * 8; }

    /* Bit D of the directory; bits past the end of the file are 0. */
    bool bit(int64_t d);

    /*
     * Calls FN with the number and value of every byte of the directory
     * that is not 0, in order, reading it block by block and skipping its
     * holes. False (with error() set) when a read failed.
     */
    bool for_each_set_byte(const std::function<void(int64_t, unsigned char)> &fn);

    /* The page a lookup of HASH reads: the directory walk of the engine. */
    int64_t leaf_page(uint32_t hash);

    /*
     * Reads page P into BUF (PAGE_SIZE bytes, zero past the end of the
     * file). Returns the bytes read, or -1 with error() set.
     */
    int64_t read_page(int64_t p, unsigned char *buf);

    /*
     * The first page at or after P that holds data on disk, skipping
     * holes; page_count() when none does. P itself when the file system
     * cannot tell.
     */
    int64_t next_data_page(int64_t p) const;

  private:
    // One directory block as read, and the number of the block it is.
    struct DirBlock {
        int64_t number = -1;
        std::array<unsigned char, DIR_BLOCK_SIZE> bytes;
    };

    // Reads block B of the directory into BLOCK; false with error_ set.
    bool read_dir_block(int64_t b, DirBlock &block);

    int dir_fd_ = -1;
    int pag_fd_ = -1;
    int64_t dir_size_ = 0, pag_size_ = 0, dir_allocated_ = 0, pag_allocated_ = 0;
    // Block b is kept in slot b % dir_cache_.size(): the first 1024 blocks
    // (the top 25 levels of the trie) all fit at once.
    std::vector<DirBlock> dir_cache_;
    bool dir_read_failed_ = false;
    std::string error_;
};

/* The node number's page: node D at depth K stands for the hashes whose K
 * low bits follow its path, and its page is those K bits. */
int64_t node_page(int64_t d, int *depth);

/* Why PAGE's index is malformed, or an empty string when it is well formed
 * (the same rules as page_is_valid). */
std::string page_defect(const unsigned char *page);

} // namespace tool

#endif
