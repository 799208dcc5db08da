// Answers of the system-call seam that the fault workload does not give:
// calls interrupted by a signal, a page file that ends in a hole, a
// directory write cut short that then fails, reads cut short, and a
// commit that cannot set aside space in a hole of one of the files.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "hash.h"
#include "os_io.h"
#include "pair.h"
#include "sdbm.h"
#include "test_support.h"

using testing_support::as_datum;
using testing_support::as_string;
using testing_support::read_file;
using testing_support::SysCall;
using testing_support::SysCallSpy;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

bool hash_bit0(const std::string &k) {
    return (key_hash(k.data(), k.size()) & 1) != 0;
}

// The first key PREFIX + i whose hash has bit 0 set.
std::string key_with_bit0(const std::string &prefix) {
    for (int i = 0;; i++) {
        std::string k = prefix + std::to_string(i);
        if (hash_bit0(k))
            return k;
    }
}

// A call that a signal interrupts (EINTR) is made again: the operation
// succeeds and nothing is lost. The syncs of a durable store too, which
// file systems over a network or FUSE may interrupt.
TEST(Seam, InterruptedCallsAreMadeAgain) {
    testing_support::ReadMode pread_only(false); // reads by call, to interrupt
    struct Case {
        const char *what;
        SysCall::Kind kind;
        int sync_mode;
    } cases[] = {
        {"pread", SysCall::Pread, DBM_SYNC_OFF},
        {"pwrite", SysCall::Pwrite, DBM_SYNC_OFF},
        {"fdatasync", SysCall::Fdatasync, DBM_SYNC_ALWAYS},
        {"fsync of the folder", SysCall::Fsync, DBM_SYNC_ALWAYS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SysCall::Kind kind = c.kind;
        TempDir dir;
        DBM *db = dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(db, nullptr);
        std::string key = "key", value = "value";
        ASSERT_EQ(dbm_store(db, as_datum(key), as_datum(value), DBM_REPLACE), 0);
        dbm_close(db);
        db = dbm_open(dir.db().c_str(), O_RDWR, 0); // nothing cached
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dbm_set_sync(db, c.sync_mode), 0);
        SysCallSpy spy;
        long interrupted = 0;
        spy.fail_if = [&](long n, const SysCall &call) {
            if (call.kind != kind || interrupted != 0)
                return 0;
            interrupted = n;
            return EINTR;
        };
        std::string other = "other";
        EXPECT_EQ(dbm_store(db, as_datum(other), as_datum(value), DBM_REPLACE), 0) << strerror(errno);
        ASSERT_NE(interrupted, 0);
        ASSERT_GT(spy.calls.size(), static_cast<size_t>(interrupted));
        const SysCall &first = spy.calls[static_cast<size_t>(interrupted - 1)];
        const SysCall &next = spy.calls[static_cast<size_t>(interrupted)];
        EXPECT_TRUE(next.kind == kind && next.fd == first.fd) << "the interrupted call was not made again at once";
        if (c.sync_mode == DBM_SYNC_OFF) {
            EXPECT_EQ(spy.count(kind), 2u);
        }
        EXPECT_EQ(as_string(dbm_fetch(db, as_datum(key))), value);
        EXPECT_EQ(as_string(dbm_fetch(db, as_datum(other))), value);
        dbm_close(db);
    }
}

// A page file whose end is a hole (extended without writing): after an
// empty page the scan asks for the next data, finds none and ends, with
// every key returned once.
TEST(Seam, ScanEndsInATrailingHole) {
    TempDir dir;
    DBM *db = dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    std::set<std::string> keys;
    for (int i = 0; i < 40; i++) {
        std::string k = "key" + std::to_string(i), v(100, 'v');
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_INSERT), 0);
        keys.insert(k);
    }
    ASSERT_EQ(truncate((dir.db() + ".pag").c_str(), int64_t{1000} * PAGE_SIZE), 0);
    std::multiset<std::string> seen;
    {
        SysCallSpy spy;
        for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
            seen.insert(as_string(k));
        EXPECT_GE(spy.count(SysCall::Lseek), 1u);
        EXPECT_LT(spy.count(SysCall::Pread), 100u) << "the hole was read page by page";
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), keys);
    EXPECT_EQ(seen.size(), keys.size());
    dbm_close(db);
}

// The first split of page 0 writes directory block 0; that write is cut
// short after its first half (which holds the new bit) and writing the
// rest fails. The file now holds the bit, so every fresh handle sends the
// keys whose hash has bit 0 set to page 1: the handle that saw the failure
// must do the same, or its later stores, replaces and deletes of such keys
// go to page 0, where no one looks for them (page 0 keeps room for them, so
// that no second split repairs the directory by chance).
TEST(Seam, DirectoryWriteCutShortThenFailingIsFollowedByTheHandle) {
    TempDir dir;
    DBM *db = dbm_open(dir.db().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    std::string value(100, 'v');
    std::vector<std::string> moving; // stored keys that go to page 1
    for (int i = 0; i < 8; i++) { // 880 bytes: room for one more such pair
        std::string k = "pair-" + std::to_string(i);
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(value), DBM_INSERT), 0);
        if (hash_bit0(k))
            moving.push_back(k);
    }
    ASSERT_GE(moving.size(), 2u);
    ASSERT_EQ(testing_support::file_size(dir.db() + ".dir"), 0) << "page 0 has not split yet";
    {
        SysCallSpy spy;
        int dir_writes = 0;
        spy.fail_if = [&](long, const SysCall &c) {
            if (c.kind != SysCall::Pwrite || c.fd != db->dir_fd)
                return 0;
            return ++dir_writes == 1 ? SysCallSpy::SHORT_WRITE : ENOSPC;
        };
        std::string k = "splitting", large(300, 'L');
        EXPECT_EQ(dbm_store(db, as_datum(k), as_datum(large), DBM_INSERT), -1);
        EXPECT_EQ(errno, ENOSPC);
        ASSERT_EQ(dir_writes, 2);
    }
    std::string directory = read_file(dir.db() + ".dir");
    ASSERT_EQ(directory.size(), size_t{DIR_BLOCK_SIZE / 2});
    ASSERT_EQ(directory[0], '\x01') << "the bit of the split is in the file";

    std::string fresh = key_with_bit0("fresh-"), replaced = moving[0], deleted = moving[1];
    std::string new_value = "new value";
    EXPECT_EQ(dbm_store(db, as_datum(fresh), as_datum(value), DBM_INSERT), 0);
    EXPECT_EQ(dbm_store(db, as_datum(replaced), as_datum(new_value), DBM_REPLACE), 0);
    EXPECT_EQ(dbm_delete(db, as_datum(deleted)), 0);
    dbm_close(db);

    db = dbm_open(dir.db().c_str(), O_RDONLY, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(fresh))), value) << "the store";
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(replaced))), new_value) << "the replace";
    EXPECT_EQ(dbm_fetch(db, as_datum(deleted)).dptr, nullptr) << "the delete";
    for (int i = 0; i < 8; i++) {
        std::string k = "pair-" + std::to_string(i);
        if (k != replaced && k != deleted) {
            EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), value) << k;
        }
    }
    dbm_close(db);
}

// Reads that deliver only half of what they ask for, as NFS and FUSE may
// in the middle of a file: the engine reads on until the page or block is
// whole. Taken for the end of the file, a short page read leaves zeros
// where the pairs lie (the index, at the start, still looks right) and the
// next store writes them back; a short directory read loses the bits of
// the block's second half, and the walk stops short of the key's page.
TEST(Seam, ShortReadsAreReadOnUntilTheBlockIsWhole) {
    testing_support::ReadMode pread_only(false); // pages and blocks by call
    TempDir dir;
    std::string name = dir.db();
    std::string value(100, 'v');
    std::vector<std::string> keys;
    {
        SCOPED_TRACE("a page read cut short");
        DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < 6; i++) {
            keys.push_back("pair-" + std::to_string(i));
            ASSERT_EQ(dbm_store(db, as_datum(keys.back()), as_datum(value), DBM_INSERT), 0);
        }
        dbm_close(db);
        db = dbm_open(name.c_str(), O_RDWR, 0); // nothing cached
        ASSERT_NE(db, nullptr);
        {
            SysCallSpy spy;
            spy.fail_if = [](long, const SysCall &c) { return c.kind == SysCall::Pread ? SysCallSpy::SHORT_READ : 0; };
            std::string k = "another";
            EXPECT_EQ(dbm_store(db, as_datum(k), as_datum(value), DBM_INSERT), 0);
            EXPECT_GT(spy.count(SysCall::Pread), 1u) << "the page was read in several calls";
            keys.push_back(k);
        }
        dbm_close(db);
        db = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(db, nullptr);
        for (const std::string &k : keys)
            EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), value) << k;
        dbm_close(db);
    }
    {
        SCOPED_TRACE("a directory read cut short");
        // The path of one key split down to depth 15: its node at depth
        // 14 lies in the second half of block 0, and hash bit 14 is set,
        // so stopping one level short lands on another page.
        std::string key;
        uint32_t hash = 0;
        for (int i = 0;; i++) {
            key = "deep-" + std::to_string(i);
            hash = key_hash(key.data(), key.size());
            if ((hash >> 14) & 1)
                break;
        }
        std::string directory(DIR_BLOCK_SIZE, '\0');
        int64_t d = 0;
        for (int k = 0; k < 15; k++) {
            directory[static_cast<size_t>(d / 8)] |= static_cast<char>(1 << (d % 8));
            d = (hash >> k) & 1 ? 2 * d + 2 : 2 * d + 1;
        }
        unsigned char page[PAGE_SIZE] = {};
        page_put_pair(page, as_datum(key), as_datum(value));
        testing_support::write_file(name + ".dir", directory);
        testing_support::write_file(name + ".pag", "");
        int fd = open((name + ".pag").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, page, PAGE_SIZE, int64_t{hash & 0x7FFF} * PAGE_SIZE), PAGE_SIZE);
        close(fd);
        DBM *db = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(db, nullptr);
        SysCallSpy spy;
        spy.fail_if = [](long, const SysCall &c) { return c.kind == SysCall::Pread ? SysCallSpy::SHORT_READ : 0; };
        EXPECT_EQ(as_string(dbm_fetch(db, as_datum(key))), value);
        EXPECT_EQ(db->hash_mask, 0x7FFF);
        dbm_close(db);
    }
}


// The first key PREFIX + i whose hash, masked by MASK, is VALUE.
std::string key_with_hash(const std::string &prefix, uint32_t mask, uint32_t value, int *from) {
    for (;; (*from)++) {
        std::string k = prefix + std::to_string(*from);
        if ((key_hash(k.data(), k.size()) & mask) == value) {
            (*from)++;
            return k;
        }
    }
}

// A commit writes pages and directory blocks into holes of N.pag or N.dir
// only after it has set their space aside, before its commit record: a
// full disk then fails the commit (-1, nothing changed) rather than the
// writes in place after it. Holes inside a file count as well as the space
// past its end, also when the blocks the file takes hide them (space set
// aside past its end, as a file system's own preallocation does), and in
// N.dir as well as in N.pag.
TEST(Seam, ACommitSetsAsideTheSpaceOfHolesBeforeItsCommitRecord) {
    struct Case {
        const char *what;
        bool hole_in_dir;
    } cases[] = {
        {"a hole in N.pag, hidden by space set aside past its end", false},
        {"a hole in N.dir", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        uint32_t depth = c.hole_in_dir ? 0 : 3;
        if (!c.hole_in_dir) {
            // A trie of depth 3 (bits 0-6): pages 0-7, written; N.pag then
            // reaches to page 15 through a hole, where page 0 splits to.
            std::string directory(DIR_BLOCK_SIZE, '\0');
            directory[0] = '\x7f';
            write_file(name + ".dir", directory);
            write_file(name + ".pag", std::string(8 * PAGE_SIZE, '\0'));
            ASSERT_EQ(truncate((name + ".pag").c_str(), 16 * PAGE_SIZE), 0);
            int fd = open((name + ".pag").c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            bool hidden = fallocate(fd, FALLOC_FL_KEEP_SIZE, 16 * PAGE_SIZE, 64 * PAGE_SIZE) == 0;
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0);
            hidden = hidden && int64_t{st.st_blocks} * 512 >= st.st_size && lseek(fd, 0, SEEK_HOLE) < st.st_size;
            close(fd);
            if (!hidden)
                GTEST_SKIP() << "this file system shows no hole hidden by space set aside";
        } else {
            // An empty directory of two blocks, the first a hole; N.pag of
            // two pages, written.
            write_file(name + ".pag", std::string(2 * PAGE_SIZE, '\0'));
            write_file(name + ".dir", "");
            int fd = open((name + ".dir").c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            std::string block(DIR_BLOCK_SIZE, '\0');
            ASSERT_EQ(pwrite(fd, block.data(), block.size(), DIR_BLOCK_SIZE), DIR_BLOCK_SIZE);
            bool hole = lseek(fd, 0, SEEK_HOLE) == 0;
            close(fd);
            if (!hole)
                GTEST_SKIP() << "this file system keeps no hole of one block";
        }
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dbm_begin(db), 0);
        // Twelve pairs of page 0, half of which the split moves (hash bit
        // DEPTH set): a split there writes page 2^DEPTH and sets bit 0 of
        // the node in directory block 0.
        int from = 0;
        std::string value(100, 'v');
        std::vector<std::string> keys;
        uint32_t mask = (uint32_t{1} << (depth + 1)) - 1;
        for (int i = 0; i < 12; i++) {
            keys.push_back(key_with_hash("pair-", mask, (i % 2) << depth, &from));
            ASSERT_EQ(dbm_store(db, as_datum(keys.back()), as_datum(value), DBM_INSERT), 0);
        }
        {
            SysCallSpy spy;
            spy.with_unlink_and_reserve = true;
            spy.fail_if = [](long, const SysCall &call) { return call.kind == SysCall::Reserve ? ENOSPC : 0; };
            errno = 0;
            EXPECT_EQ(dbm_commit(db), -1) << "the commit met the full disk only after its commit record";
            EXPECT_EQ(errno, ENOSPC);
            EXPECT_GE(spy.count(SysCall::Reserve), 1u);
        }
        EXPECT_FALSE(std::filesystem::exists(name + ".journal"));
        for (const std::string &k : keys)
            EXPECT_EQ(dbm_fetch(db, as_datum(k)).dptr, nullptr) << k;
        dbm_close(db);
    }
}

// A commit sets aside only the runs of pages that lie in holes (or past
// the end) of N.pag: the file's extents tell which. N.pag holds pages 0-7,
// written, and reaches to page 15 through a hole; the directory has split
// page 1 into pages 1 and 9, so page 9 lies in the hole. Whether the
// extents come from FIEMAP, from SEEK_DATA/SEEK_HOLE where FIEMAP is
// refused, or from neither (then, as the file has a hole, every run is set
// aside), the page in the hole is set aside, and every commit succeeds.
TEST(Seam, ACommitSetsAsideOnlyThePagesThatLieInHoles) {
    struct Case {
        const char *what;
        bool refuse_fiemap, refuse_seek;
        size_t reserves_of_written_pages;
    } cases[] = {
        {"extents as the file system tells them", false, false, 0},
        {"FIEMAP refused: SEEK_DATA and SEEK_HOLE", true, false, 0},
        {"FIEMAP and seeks refused: every run, as the file has holes", true, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string name = dir.db();
        std::string directory(DIR_BLOCK_SIZE, '\0');
        directory[0] = '\x7f'; // nodes 0-6: pages 0-7 at depth 3
        directory[1] = '\x08'; // node 11 (hash bits 1, 0, 0): page 1 split into 1 and 9
        write_file(name + ".dir", directory);
        write_file(name + ".pag", std::string(8 * PAGE_SIZE, '\0'));
        ASSERT_EQ(truncate((name + ".pag").c_str(), 16 * PAGE_SIZE), 0);
        {
            int fd = open((name + ".pag").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            off_t hole = lseek(fd, 8 * PAGE_SIZE, SEEK_HOLE);
            close(fd);
            if (hole != 8 * PAGE_SIZE)
                GTEST_SKIP() << "this file system keeps no hole after page 7";
        }
        DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
        ASSERT_NE(db, nullptr);
        std::string value(100, 'v');
        int from = 0;
        // Pages 3 and 5 (written), then page 9 (in the hole).
        std::vector<std::vector<std::string>> commits = {
            {key_with_hash("w-", 7, 3, &from), key_with_hash("w-", 7, 5, &from)},
            {key_with_hash("h-", 15, 9, &from)},
        };
        for (size_t t = 0; t < commits.size(); t++) {
            ASSERT_EQ(dbm_begin(db), 0);
            for (const std::string &k : commits[t])
                ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(value), DBM_INSERT), 0);
            SysCallSpy spy;
            spy.with_unlink_and_reserve = true;
            spy.fail_if = [&c](long, const SysCall &call) {
                if (call.kind == SysCall::Ioctl && c.refuse_fiemap)
                    return EOPNOTSUPP;
                if (call.kind == SysCall::Lseek && c.refuse_seek)
                    return EINVAL;
                return 0;
            };
            ASSERT_EQ(dbm_commit(db), 0) << strerror(errno);
            std::vector<SysCall> reserves;
            for (const SysCall &call : spy.calls)
                if (call.kind == SysCall::Reserve)
                    reserves.push_back(call);
            EXPECT_LE(spy.count(SysCall::Ioctl), 1u) << "the extents were asked for more than once";
            if (t == 0) {
                EXPECT_EQ(reserves.size(), c.reserves_of_written_pages);
            } else {
                ASSERT_EQ(reserves.size(), 1u);
                EXPECT_EQ(reserves[0].offset, 9 * PAGE_SIZE);
                EXPECT_EQ(reserves[0].count, size_t{PAGE_SIZE});
            }
        }
        for (const auto &keys : commits)
            for (const std::string &k : keys)
                EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), value) << k;
        dbm_close(db);
    }
}

// Answers no sound file system gives, but a faulty one (or a FUSE server)
// may: the look at the extents keeps within its buffer and always reports
// a list complete past the offset asked, so that a commit walking the
// extents moves on. File: 64 KiB, with a hole (its blocks say so).
struct CraftedAnswer {
    static uint32_t mapped;            // FIEMAP: fm_mapped_extents to answer
    static int64_t data_at, hole_at;   // SEEK_DATA / SEEK_HOLE answers
    static int fake_ioctl(int, unsigned long request, void *arg) {
        if (request != FS_IOC_FIEMAP) {
            errno = ENOTTY;
            return -1;
        }
        if (mapped == 0) {
            errno = EOPNOTSUPP;
            return -1;
        }
        struct fiemap *map = static_cast<struct fiemap *>(arg);
        for (uint32_t i = 0; i < map->fm_extent_count; i++) {
            map->fm_extents[i] = {};
            map->fm_extents[i].fe_logical = uint64_t{i} * 4096;
            map->fm_extents[i].fe_length = 4096;
        }
        map->fm_mapped_extents = mapped;
        return 0;
    }
    static off_t fake_lseek(int, off_t, int whence) {
        return whence == SEEK_DATA ? data_at : hole_at;
    }
};
uint32_t CraftedAnswer::mapped;
int64_t CraftedAnswer::data_at, CraftedAnswer::hole_at;

TEST(Seam, TheLookAtExtentsWithstandsNonsenseAnswers) {
    TempDir dir;
    std::string name = dir.db() + ".pag";
    write_file(name, std::string(4096, 'x'));
    ASSERT_EQ(truncate(name.c_str(), 65536), 0);
    int fd = open(name.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct Case {
        const char *what;
        uint32_t mapped; // 0: FIEMAP refused, the seeks answer
        int64_t data_at, hole_at;
        int64_t offset;
    } cases[] = {
        {"FIEMAP: more ranges mapped than room was given", 100000, 0, 0, 0},
        {"SEEK_DATA: data before the offset asked", 0, 0, 4096, 8192},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CraftedAnswer::mapped = c.mapped;
        CraftedAnswer::data_at = c.data_at;
        CraftedAnswer::hole_at = c.hole_at;
        os_calls.ioctl = CraftedAnswer::fake_ioctl;
        os_calls.lseek = CraftedAnswer::fake_lseek;
        os_extent extents[128];
        int64_t known_end = -1;
        int count = os_allocated_extents(fd, c.offset, 1 << 30, extents, 128, &known_end);
        os_calls.ioctl = os_real_calls.ioctl;
        os_calls.lseek = os_real_calls.lseek;
        if (count >= 0) {
            EXPECT_LE(count, 128);
            EXPECT_GT(known_end, c.offset) << "a list complete to before the offset: the walk would not move on";
            EXPECT_LE(known_end, int64_t{1} << 30);
        }
    }
    close(fd);
}

} // namespace
