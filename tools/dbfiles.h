/*
 * dbfiles.h --
 *
 *	The tool's own read-only view of a database's two files, for the
 *	commands that must see what the engine hides: pages the directory does
 *	not lead to, malformed pages, holes and the directory trie itself.
 *	Nothing here writes; both files are opened with O_RDONLY.
 */
#ifndef MORVOSDBM_DBFILES_H
#define MORVOSDBM_DBFILES_H

#include <cstdint>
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

    /* Opens NAME.dir and NAME.pag read-only and reads the directory. False
     * with error() set when either cannot be opened or read. */
    bool open(const std::string &name);

    const std::string &error() const { return error_; }

    int64_t dir_size() const { return dir_size_; }
    int64_t pag_size() const { return pag_size_; }
    int64_t dir_allocated() const { return dir_allocated_; }
    int64_t pag_allocated() const { return pag_allocated_; }

    /* Pages the page file spans, a short last page included. */
    int64_t page_count() const { return (pag_size_ + PAGE_SIZE - 1) / PAGE_SIZE; }

    /* Directory bits that exist (the directory file's size in bits). */
    int64_t dir_bits() const { return static_cast<int64_t>(dir_.size()) * 8; }

    /* Bit D of the directory; bits past the end of the file are 0. */
    bool bit(int64_t d) const {
        return d >= 0 && d < dir_bits() && ((dir_[static_cast<size_t>(d / 8)] >> (d % 8)) & 1);
    }

    /* The directory's bytes, for scanning its set bits. */
    const std::vector<unsigned char> &dir() const { return dir_; }

    /* The page a lookup of HASH reads: the directory walk of the engine. */
    int64_t leaf_page(uint32_t hash) const;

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
    int dir_fd_ = -1;
    int pag_fd_ = -1;
    int64_t dir_size_ = 0, pag_size_ = 0, dir_allocated_ = 0, pag_allocated_ = 0;
    std::vector<unsigned char> dir_;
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
