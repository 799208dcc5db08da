/*
 * dbfiles.cpp --
 *
 *	Read-only access to NAME.dir and NAME.pag, without the engine.
 */
#include "dbfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "os_io.h"
#include "pair.h"

namespace tool {

// A descriptor stays -1 until its file is opened, so an object whose open() failed halfway closes
// just what it holds.
DbFiles::~DbFiles() {
    if (dir_fd_ >= 0)
        ::close(dir_fd_);
    if (pag_fd_ >= 0)
        ::close(pag_fd_);
}

static bool open_one(const std::string &path, int &fd, int64_t &size, int64_t &allocated,
                     std::string &error) {
    // The descriptor goes straight into the caller's member, so when fstat fails after a
    // successful open, the destructor still closes it.
    fd = ::open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = fmt::format("cannot open '{}': {}", path, std::strerror(errno));
        return false;
    }
    size = st.st_size;
    // st_blocks counts units of 512 bytes whatever the file system's block size; a file with holes
    // can have less allocated than its size.
    allocated = int64_t{st.st_blocks} * 512;
    return true;
}

// Directory blocks kept at most: 4 MB.
constexpr int64_t dir_cache_blocks = 1024;

bool DbFiles::open(const std::string &name) {
    if (!open_one(name + ".pag", pag_fd_, pag_size_, pag_allocated_, error_) ||
        !open_one(name + ".dir", dir_fd_, dir_size_, dir_allocated_, error_))
        return false;
    // Rounds up so that a short last block gets a slot. An empty directory gets no slots at all.
    int64_t blocks = (dir_size_ + DIR_BLOCK_SIZE - 1) / DIR_BLOCK_SIZE;
    dir_cache_.resize(static_cast<size_t>(std::min(blocks, dir_cache_blocks)));
    return true;
}

bool DbFiles::read_dir_block(int64_t b, DirBlock &block) {
    // The slot is marked empty before its bytes are overwritten, so a read that fails partway
    // can't leave it passing for a cached block.
    block.number = -1;
    block.bytes.fill(0);
    int64_t done = 0;
    while (done < DIR_BLOCK_SIZE) {
        int64_t got = os_read_at(dir_fd_, block.bytes.data() + done, static_cast<size_t>(DIR_BLOCK_SIZE - done),
                                 b * DIR_BLOCK_SIZE + done);
        if (got < 0) {
            error_ = fmt::format("cannot read block {} of the directory: {}", b, std::strerror(errno));
            dir_read_failed_ = true;
            return false;
        }
        if (got == 0)
            break; // the end of the file: the rest reads as 0
        done += got;
    }
    block.number = b;
    return true;
}

bool DbFiles::bit(int64_t d) {
    // This check also keeps an empty cache from being used as a divisor below: with no slots,
    // dir_bits() is 0 and every D is turned away here.
    if (d < 0 || d >= dir_bits())
        return false;
    int64_t c = d / 8, b = c / DIR_BLOCK_SIZE;
    // Blocks that share a slot evict each other: with 1024 slots, block 1025 replaces block 1.
    DirBlock &block = dir_cache_[static_cast<size_t>(b % static_cast<int64_t>(dir_cache_.size()))];
    if (block.number != b && !read_dir_block(b, block))
        return false;
    // Bits count from the low end of each byte: bit 10 is mask 4 of byte 1.
    return (block.bytes[static_cast<size_t>(c % DIR_BLOCK_SIZE)] >> (d % 8)) & 1;
}

bool DbFiles::for_each_set_byte(const std::function<void(int64_t, unsigned char)> &fn) {
    DirBlock block;
    for (int64_t b = 0; b * DIR_BLOCK_SIZE < dir_size_; b++) {
        // Blocks wholly inside a hole hold no set bit.
        int64_t data = os_next_data(dir_fd_, b * DIR_BLOCK_SIZE);
        if (data >= dir_size_)
            break;
        // Jumps to the block where the data resumes, never backwards, so the loop always advances.
        b = std::max(b, data / DIR_BLOCK_SIZE);
        if (!read_dir_block(b, block))
            return false;
        for (int64_t i = 0; i < DIR_BLOCK_SIZE; i++)
            if (block.bytes[static_cast<size_t>(i)] != 0)
                fn(b * DIR_BLOCK_SIZE + i, block.bytes[static_cast<size_t>(i)]);
    }
    return true;
}

int64_t DbFiles::leaf_page(uint32_t hash) {
    int64_t d = 0;
    int k = 0;
    // Descends while the node's bit is set, taking hash bits from the lowest up. With bits 0 and 2
    // set, hash 5 (binary 101) goes to node 2, then node 5, and stops at depth 2 on page 5 & 3 =
    // 1. A failed directory read counts as a 0 bit and ends the walk early, so dir_read_failed()
    // tells whether the result can be relied on.
    while (k < 31 && bit(d)) {
        d = (hash >> k) & 1 ? 2 * d + 2 : 2 * d + 1;
        k++;
    }
    return int64_t{hash & ((uint32_t{1} << k) - 1)};
}

int64_t DbFiles::read_page(int64_t p, unsigned char *buf) {
    // Clearing first makes the part of a short last page beyond the end of the file read as 0.
    std::memset(buf, 0, PAGE_SIZE);
    int64_t done = 0;
    while (done < PAGE_SIZE) {
        int64_t got = os_read_at(pag_fd_, buf + done, static_cast<size_t>(PAGE_SIZE - done), p * PAGE_SIZE + done);
        if (got < 0) {
            error_ = fmt::format("cannot read page {}: {}", p, std::strerror(errno));
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

int64_t DbFiles::next_data_page(int64_t p) const {
    int64_t at = os_next_data(pag_fd_, p * PAGE_SIZE);
    // Data may resume in the middle of a page; the division rounds down to the page that contains
    // it.
    return at >= pag_size_ ? page_count() : at / PAGE_SIZE;
}

int64_t node_page(int64_t d, int *depth) {
    // Walk up from D to the root. An even node is a right child (hash bit
    // 1), an odd one a left child (0); the deepest step is the highest bit,
    // so shifting each step in from the right leaves the root's step as
    // bit 0.
    int64_t page = 0;
    int k = 0;
    while (d > 0) {
        int64_t parent = (d - 1) / 2;
        // Node 5 is a left child of 2 (0) and 2 a right child of the root (1), which gives page 1
        // at depth 2, as in leaf_page.
        page = (page << 1) | (d == 2 * parent + 2 ? 1 : 0);
        d = parent;
        k++;
    }
    if (depth != nullptr)
        *depth = k;
    return page;
}

std::string page_defect(const unsigned char *page) {
    int n = entry(page, 0);
    // The count bounds the entries read below, so it is checked before any of them.
    if (n < 0 || n > 510)
        return fmt::format("count {} is outside 0..510", n);
    if (n % 2 != 0)
        return fmt::format("count {} is odd", n);
    // The index is the count and N offsets of two bytes each: for N = 4 it ends at byte 10.
    int index_end = 2 * (n + 1);
    int upper = PAGE_SIZE;
    for (int k = 1; k < n; k += 2) {
        int key_at = entry(page, k), value_at = entry(page, k + 1);
        int pair = (k + 1) / 2;
        if (key_at > upper || value_at > upper)
            return fmt::format("pair {} lies above the previous pair's data (offsets {}, {}, limit {})", pair,
                               key_at, value_at, upper);
        if (value_at > key_at)
            return fmt::format("pair {} has its value offset {} above its key offset {}", pair, value_at, key_at);
        if (key_at < index_end || value_at < index_end)
            return fmt::format("pair {} reaches into the index (offsets {}, {}, index ends at {})", pair, key_at,
                               value_at, index_end);
        // Data is packed downwards from the page's end, so each pair must lie at or below the
        // previous value's offset. Equal offsets pass, as for an empty value.
        upper = value_at;
    }
    // page_is_valid has the last word, so a page it rejects is reported even when no check above
    // found a reason.
    return page_is_valid(page) ? std::string() : std::string("rejected by page_is_valid");
}

} // namespace tool
