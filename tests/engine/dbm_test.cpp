// Opening and closing, the directory, the walk to a page, fetch and delete.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <string>

#include "dbm_internal.h"
#include "hash.h"
#include "pair.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Checks the engine through its public calls and through internals such as load_page and
// dir_set_bit, comparing handle fields as well as results. The fixture names a page file and a
// directory file in a temporary directory. Many tests write these files before opening, because
// the handle takes the directory's size when it opens. A SysCallSpy then counts system calls or
// makes them fail, and is created after the setup whose calls should not count. In page_no and
// dir_block_no, -1 means that nothing is cached.
class DbmTest : public ::testing::Test {
  protected:
    // Must stay the first member: the names below are built from it, and members are initialised
    // in the order of their declaration.
    TempDir dir;
    std::string name = dir.db();
    std::string pag = name + ".pag";
    std::string dir_file = name + ".dir";

    // Opens without O_TRUNC, so files that a test has prepared keep their contents.
    DBM *open_rw() { return dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644); }
};

TEST_F(DbmTest, CreatesTwoEmptyFilesAndFindsNothing) {
    DBM *db = open_rw();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(file_size(pag), 0);
    EXPECT_EQ(file_size(dir_file), 0);
    EXPECT_EQ(db->dir_bits, 0);
    EXPECT_EQ(db->page_no, -1);
    // With an empty directory file, block 0 counts as cached from the start, while no page is
    // cached until the first lookup.
    EXPECT_EQ(db->dir_block_no, 0);
    std::string k = "missing";
    EXPECT_EQ(dbm_fetch(db, as_datum(k)).dptr, nullptr);
    EXPECT_EQ(db->page_no, 0);
    dbm_close(db);
}

TEST_F(DbmTest, OpenErrors) {
    errno = 0;
    EXPECT_EQ(dbm_open("", O_RDWR | O_CREAT, 0644), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dbm_open(nullptr, O_RDWR | O_CREAT, 0644), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Both bad names must be refused before a file is created.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    errno = 0;
    EXPECT_EQ(dbm_open(name.c_str(), O_RDWR, 0644), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // Only the directory file is missing: the page file was opened and is
    // closed again.
    write_file(pag, "");
    SysCallSpy spy;
    errno = 0;
    EXPECT_EQ(dbm_open(name.c_str(), O_RDWR, 0644), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // The failed open of the directory file is counted too; the one close belongs to the page
    // file.
    EXPECT_EQ(spy.count(SysCall::Open), 2u);
    EXPECT_EQ(spy.count(SysCall::Close), 1u);
}

TEST_F(DbmTest, DirectorySizeGivesTheBits) {
    struct {
        size_t size;
        int64_t bits;
        // The bits are the file's size times 8: 4096 gives 32768, and 100, which is no whole
        // block, gives 800. A directory that is not empty has no block cached at opening, hence
        // -1.
        int32_t block;
    } cases[] = {{0, 0, 0}, {4096, 32768, -1}, {100, 800, -1}};
    for (auto c : cases) {
        write_file(dir_file, std::string(c.size, '\0'));
        write_file(pag, "");
        DBM *db = open_rw();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->dir_bits, c.bits) << c.size;
        EXPECT_EQ(db->dir_block_no, c.block) << c.size;
        dbm_close(db);
    }
}

// Finds a key whose hash has the given low bits.
std::string key_with_low_bits(uint32_t bits, uint32_t mask) {
    // The search starts from k0 on each call, so the same bits and mask give the same key in every
    // run.
    for (int i = 0;; i++) {
        std::string k = "k" + std::to_string(i);
        if ((key_hash(k.data(), k.size()) & mask) == bits)
            return k;
    }
}

TEST_F(DbmTest, WalkFollowsTheDirectoryTrie) {
    // Bits 0 and 1 set: the root split, then its child for hash bit 0 = 0.
    // A short directory file: the missing tail reads as zero.
    write_file(dir_file, std::string(1, '\x03'));
    write_file(pag, "");
    DBM *db = open_rw();
    ASSERT_NE(db, nullptr);

    // Node d has its children at 2d+1 and 2d+2. Bit 0 is set and hash bit 0 is 0, so the walk goes
    // to 1; bit 1 is set and hash bit 1 is 1, so it goes to 4, which is clear and thus a leaf. Two
    // levels give mask 3, and 2 & 3 is page 2.
    ASSERT_EQ(load_page(db, 0x2u), 0); // low bits 10
    EXPECT_EQ(db->cur_bit, 4);
    EXPECT_EQ(db->hash_mask, 3);
    EXPECT_EQ(db->page_no, 2);

    // Hash bit 0 is 1, so the walk goes from 0 to 2. Bit 2 is clear in 0x03, so it stops after one
    // level with mask 1, on page 1.
    ASSERT_EQ(load_page(db, 0xFFFFFFFFu), 0); // bit 0 set
    EXPECT_EQ(db->cur_bit, 2);
    EXPECT_EQ(db->hash_mask, 1);
    EXPECT_EQ(db->page_no, 1);

    // The path is 0, 1, 3, again two levels deep; the low bits 00 give page 0.
    ASSERT_EQ(load_page(db, 0x0u), 0); // low bits 00
    EXPECT_EQ(db->cur_bit, 3);
    EXPECT_EQ(db->page_no, 0);
    dbm_close(db);
}

TEST_F(DbmTest, PartOfAPageBeyondTheEndReadsAsZeros) {
    // Page 0 full of pair bytes, then page 1 cut after its index (count 2,
    // key at 1020, value at 1018): the rest of page 1 must read as zeros,
    // not as what the buffer held before.
    std::string page0(PAGE_SIZE, '\xAB');
    // Page 0 gets the same index as page 1, in 16-bit little-endian numbers: the bytes FC 03 are
    // 0x03FC, which is 1020.
    page0[0] = 2, page0[1] = 0, page0[2] = '\xFC', page0[3] = 0x03, page0[4] = '\xFA', page0[5] = 0x03;
    // The explicit length is needed, since the zero in the second byte would otherwise end the
    // string.
    std::string page1 = std::string("\x02\x00\xFC\x03\xFA\x03", 6);
    write_file(pag, page0 + page1);
    DBM *db = open_rw();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(read_page(db, 0), PAGE_SIZE);
    // The result is the number of bytes the file had for the page, not the size of the filled
    // buffer.
    ASSERT_EQ(read_page(db, 1), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(db->page_buf) + 6, PAGE_SIZE - 6),
              std::string(PAGE_SIZE - 6, '\0'));
    // This key covers bytes 1020 to 1023, far beyond the 6 bytes in the file, so it must be four
    // zeros.
    EXPECT_EQ(as_string(page_nth_key(db->page_buf, 1)), std::string(4, '\0'));
    dbm_close(db);
}

TEST_F(DbmTest, LookupOnTheCachedLeafReadsNothing) {
    // The path of one key set down to depth 16: its walk crosses from
    // directory block 0 into a later block, which is then the cached one.
    const std::string k = "deep key";
    uint32_t h = key_hash(k.data(), k.size());
    std::string bits(4 * DIR_BLOCK_SIZE, '\0');
    int64_t d = 0;
    // Sets the bit of each node on the key's path and steps down by the next hash bit. After 16
    // levels d lies between 65535 and 131070, so its byte is between 8191 and 16383: past the
    // first 4096-byte block and within the four allocated.
    for (int depth = 0; depth < 16; depth++) {
        bits[static_cast<size_t>(d / 8)] |= static_cast<char>(1 << (d % 8));
        d = (h >> depth) & 1 ? 2 * d + 2 : 2 * d + 1;
    }
    ASSERT_GE(d / 8 / DIR_BLOCK_SIZE, 1);
    write_file(dir_file, bits);
    write_file(pag, "");
    DBM *db = open_rw();
    ASSERT_NE(db, nullptr);
    std::string v = "value";
    ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
    // Bit d itself was left clear, so the walk ends there, and its 16 levels select the page by
    // the low 16 hash bits.
    EXPECT_EQ(db->cur_bit, d);
    EXPECT_EQ(db->page_no, static_cast<int32_t>(h & 0xFFFF));

    SysCallSpy spy;
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), v);
    std::string absent; // another key of the same leaf
    // Two keys share this leaf when their low 16 hash bits agree, about one candidate in 65536.
    // The limit on i keeps a failed search from running forever.
    for (int i = 0;; i++) {
        absent = "same leaf ";
        absent += std::to_string(i);
        if ((key_hash(absent.data(), absent.size()) & 0xFFFF) == (h & 0xFFFF))
            break;
        ASSERT_LT(i, 100000000);
    }
    EXPECT_EQ(dbm_fetch(db, as_datum(absent)).dptr, nullptr);
    // The cached page answers for the absent key too: its leaf is the only place where that key
    // could be.
    EXPECT_EQ(spy.calls.size(), 0u);

    // A key of another leaf walks again from the root: through the
    // mappings without a call, or reading its page (by pread the blocks
    // the first walk read are kept).
    std::string other = "other";
    EXPECT_EQ(dbm_fetch(db, as_datum(other)).dptr, nullptr);
    if (reads_mapped()) {
        EXPECT_EQ(spy.calls.size(), 0u);
    } else {
        size_t block_reads = 0, page_reads = 0;
        // Block and page reads are both preads, so the descriptor tells them apart; each
        // comparison adds 1 when true.
        for (const SysCall &call : spy.calls) {
            block_reads += call.kind == SysCall::Pread && call.fd == db->dir_fd;
            page_reads += call.kind == SysCall::Pread && call.fd == db->pag_fd;
        }
        EXPECT_EQ(block_reads, 0u);
        EXPECT_EQ(page_reads, 1u);
    }
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), v);
    dbm_close(db);
}

TEST_F(DbmTest, SettingABitInAFarBlockLeavesHoles) {
    DBM *db = open_rw();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dir_set_bit(db, 0), 0);
    // With 32768 bits to a block this is bit 98313, which is bit 1 of byte 12289. That is why the
    // byte at 12288 + 1 is expected to be 0x02.
    int64_t far_bit = 3 * DIR_BLOCK_BITS + 9;
    ASSERT_EQ(dir_set_bit(db, far_bit), 0);
    // The directory grows by whole blocks: four of them hold 131072 bits in 16384 bytes.
    EXPECT_EQ(db->dir_bits, 131072);
    EXPECT_EQ(file_size(dir_file), 16384);
    std::string bytes = read_file(dir_file);
    EXPECT_EQ(bytes[0], '\x01');
    EXPECT_EQ(bytes[12288 + 1], '\x02');
    // This range covers the rest of block 0 and all of blocks 1 and 2, which no call has set.
    EXPECT_EQ(std::string(bytes.data() + 1, 12287), std::string(12287, '\0'));
    for (int64_t d : {int64_t{1}, DIR_BLOCK_BITS + 5, 2 * DIR_BLOCK_BITS})
        EXPECT_EQ(dir_test_bit(db, d), 0) << d;
    EXPECT_EQ(dir_test_bit(db, far_bit), 1);
    dbm_close(db);

    // A new handle shows that size and bit come from the file: 16384 bytes times 8 is 131072
    // again.
    DBM *again = open_rw();
    EXPECT_EQ(again->dir_bits, 131072);
    EXPECT_EQ(dir_test_bit(again, far_bit), 1);
    dbm_close(again);
}

TEST_F(DbmTest, CorruptPageFailsEveryLookupAndIsNotCached) {
    std::string page(PAGE_SIZE, '\0');
    // Each pair takes two index entries, one for the key and one for the value, so an odd count
    // cannot be valid.
    page[0] = 3; // odd count
    write_file(pag, page);
    DBM *db = open_rw();
    std::string k = "key";
    SysCallSpy spy;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dbm_fetch(db, as_datum(k)).dptr, nullptr);
        // If the bad page stayed cached, a later lookup could take it for a page already checked.
        EXPECT_EQ(db->page_no, -1);
    }
    // Each lookup reads the page again, from the mapping or with pread.
    EXPECT_EQ(spy.count(SysCall::Pread), reads_mapped() ? 0u : 3u);
    EXPECT_EQ(dbm_delete(db, as_datum(k)), -1);
    std::string v = "v";
    EXPECT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), -1);
    // Neither the delete nor the store may write to a page it could not make sense of.
    EXPECT_EQ(read_file(pag), page);
    dbm_close(db);
}

// A caller that clears errno tells failure from absence by it: a malformed
// page sets EBADMSG in every operation that meets it, while an absent key
// and the end of a scan leave errno at 0, also when a read on the way was
// interrupted by a signal and made again.
TEST_F(DbmTest, FailuresSetErrnoAndAbsenceLeavesIt) {
    std::string bad(PAGE_SIZE, '\0');
    bad[0] = 3; // odd count
    std::string k = "key", v = "v";
    {
        SCOPED_TRACE("page 0 malformed");
        write_file(pag, bad);
        write_file(dir_file, "");
        DBM *db = open_rw();
        ASSERT_NE(db, nullptr);
        // errno is cleared before each call, as the value left by the previous failure would
        // otherwise satisfy the next check.
        errno = 0;
        EXPECT_EQ(dbm_fetch(db, as_datum(k)).dptr, nullptr);
        EXPECT_EQ(errno, EBADMSG);
        errno = 0;
        EXPECT_EQ(dbm_delete(db, as_datum(k)), -1);
        EXPECT_EQ(errno, EBADMSG);
        errno = 0;
        EXPECT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), -1);
        EXPECT_EQ(errno, EBADMSG);
        errno = 0;
        EXPECT_EQ(dbm_firstkey(db).dptr, nullptr);
        EXPECT_EQ(errno, EBADMSG);
        dbm_close(db);
    }
    {
        SCOPED_TRACE("page 1 of 3 malformed: the scan reports it and goes on");
        unsigned char a[PAGE_SIZE] = {}, c[PAGE_SIZE] = {};
        std::string ka = "a", kc = "c";
        page_put_pair(a, as_datum(ka), as_datum(v));
        page_put_pair(c, as_datum(kc), as_datum(v));
        // The directory is still empty, so a walk would lead every key to page 0. The scan finds
        // "c" all the same, because it goes through the page file in order.
        write_file(pag, std::string(reinterpret_cast<char *>(a), PAGE_SIZE) + bad +
                            std::string(reinterpret_cast<char *>(c), PAGE_SIZE));
        DBM *db = open_rw();
        ASSERT_NE(db, nullptr);
        errno = 0;
        EXPECT_EQ(as_string(dbm_firstkey(db)), "a");
        EXPECT_EQ(errno, 0);
        // A null key alone does not mean the end of a scan: with errno set, the caller may go on
        // with dbm_nextkey and reach the pages behind the bad one.
        EXPECT_EQ(dbm_nextkey(db).dptr, nullptr);
        EXPECT_EQ(errno, EBADMSG);
        errno = 0;
        EXPECT_EQ(as_string(dbm_nextkey(db)), "c");
        EXPECT_EQ(dbm_nextkey(db).dptr, nullptr);
        EXPECT_EQ(errno, 0) << "the end of the keys";
        dbm_close(db);
    }
    {
        SCOPED_TRACE("absent key, reads interrupted by a signal");
        // Mapped reads make no pread call, so there would be nothing for the spy to interrupt.
        ReadMode pread_only(false);
        write_file(pag, "");
        DBM *db = open_rw();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(dbm_store(db, as_datum(v), as_datum(v), DBM_REPLACE), 0);
        dbm_close(db);
        db = open_rw(); // nothing cached: every operation reads page 0
        ASSERT_NE(db, nullptr);
        SysCallSpy spy;
        bool interrupt = true;
        // The function returns the errno to fail with, or 0 to let the call through. It clears the
        // flag when it fires, so the repeated read succeeds and the flag shows afterwards that an
        // interruption took place.
        spy.fail_if = [&](long, const SysCall &c) {
            if (c.kind != SysCall::Pread || !interrupt)
                return 0;
            interrupt = false;
            return EINTR;
        };
        auto interrupted = [&](const char *what, auto operation) {
            SCOPED_TRACE(what);
            // Dropping the cached page forces the operation to read; otherwise it could finish
            // without meeting the interruption.
            db->page_no = -1;
            interrupt = true;
            errno = 0;
            operation();
            EXPECT_FALSE(interrupt) << "no read was interrupted";
            EXPECT_EQ(errno, 0);
        };
        interrupted("fetch", [&] { EXPECT_EQ(dbm_fetch(db, as_datum(k)).dptr, nullptr); });
        // Deleting an absent key returns -1, as a real failure does, so errno staying 0 is the one
        // difference.
        interrupted("delete", [&] { EXPECT_EQ(dbm_delete(db, as_datum(k)), -1); });
        // An insert that finds the key present returns 1, apart from both success and the -1 of an
        // error.
        interrupted("insert of a present key",
                    [&] { EXPECT_EQ(dbm_store(db, as_datum(v), as_datum(v), DBM_INSERT), 1); });
        interrupted("store", [&] { EXPECT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0); });
        // Page 0 now holds two keys, v from the setup and k from the store just above, so the
        // third call meets the end. This case depends on running after that store.
        interrupted("scan", [&] {
            EXPECT_NE(dbm_firstkey(db).dptr, nullptr);
            EXPECT_NE(dbm_nextkey(db).dptr, nullptr);
            EXPECT_EQ(dbm_nextkey(db).dptr, nullptr);
        });
        dbm_close(db);
    }
    {
        SCOPED_TRACE("a hold whose lock was interrupted by a signal");
        DBM *db = open_rw();
        ASSERT_NE(db, nullptr);
        // Without a lock file there would be no lock call to interrupt.
        ASSERT_GE(db->lock_fd, 0);
        SysCallSpy spy;
        spy.with_lock_file = true;
        bool interrupt = true;
        spy.fail_if = [&](long, const SysCall &c) {
            if (c.kind != SysCall::Lock || !interrupt)
                return 0;
            interrupt = false;
            return EINTR;
        };
        errno = 0;
        EXPECT_EQ(dbm_hold(db), 0);
        EXPECT_FALSE(interrupt) << "no lock was interrupted";
        EXPECT_EQ(errno, 0);
        dbm_release(db);
        dbm_close(db);
    }
}

TEST_F(DbmTest, UnreadableDirectoryBlockFailsTheLookup) {
    ReadMode pread_only(false);
    // One byte with bit 0 set makes the walk need the directory block. An empty file would not do,
    // as its block 0 counts as cached at opening.
    write_file(dir_file, std::string(1, '\x01'));
    write_file(pag, "");
    DBM *db = open_rw();
    SysCallSpy spy;
    spy.fail_if = [&](long, const SysCall &c) {
        // Reads of the page file still succeed, so the EIO seen below must come from the
        // directory.
        return c.kind == SysCall::Pread && c.fd == db->dir_fd ? EIO : 0;
    };
    std::string k = "key";
    errno = 0;
    EXPECT_EQ(dbm_fetch(db, as_datum(k)).dptr, nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(dbm_delete(db, as_datum(k)), -1);
    // The block that could not be read must not count as cached, or the next walk would trust its
    // contents.
    EXPECT_EQ(db->dir_block_no, -1);
    dbm_close(db);
}

TEST_F(DbmTest, ArgumentErrorsSetEinval) {
    DBM *db = open_rw();
    std::string k = "k", v = "v";
    // The size is positive here, so the null pointer alone must be enough for a refusal.
    datum null_key = {nullptr, 3};
    datum empty_key = {k.data(), 0};
    datum negative_key = {k.data(), -1};
    for (datum key : {null_key, empty_key, negative_key}) {
        errno = 0;
        EXPECT_EQ(dbm_fetch(db, key).dptr, nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(dbm_delete(db, key), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(dbm_store(db, key, as_datum(v), DBM_REPLACE), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(dbm_fetch(nullptr, as_datum(k)).dptr, nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(dbm_firstkey(nullptr).dptr, nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(dbm_nextkey(nullptr).dptr, nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    dbm_close(nullptr);
    EXPECT_EQ(errno, EINVAL);
    dbm_close(db);
}

TEST_F(DbmTest, ReadOnlyHandleRefusesWritesBeforeAnyIo) {
    DBM *db = open_rw();
    std::string k = "k", v = "v";
    ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
    dbm_close(db);

    // The mode can be 0, as it matters only when O_CREAT may create a file.
    DBM *ro = dbm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(ro, nullptr);
    SysCallSpy spy;
    errno = 0;
    EXPECT_EQ(dbm_store(ro, as_datum(k), as_datum(v), DBM_REPLACE), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(dbm_delete(ro, as_datum(k)), -1);
    EXPECT_EQ(errno, EPERM);
    // The refusal comes from the handle's own mode: not even a read is made before errno is set to
    // EPERM.
    EXPECT_TRUE(spy.calls.empty());
    EXPECT_EQ(as_string(dbm_fetch(ro, as_datum(k))), "v");
    dbm_close(ro);

    // O_WRONLY is taken as read-write.
    DBM *wo = dbm_open(name.c_str(), O_WRONLY, 0);
    ASSERT_NE(wo, nullptr);
    EXPECT_EQ(wo->read_only, 0);
    EXPECT_EQ(as_string(dbm_fetch(wo, as_datum(k))), "v");
    dbm_close(wo);
}

TEST_F(DbmTest, DeleteOfAbsentKeyWritesNothing) {
    DBM *db = open_rw();
    std::string k = "k", v = "v", other = "other";
    ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
    std::string before = read_file(pag);
    SysCallSpy spy;
    errno = 0;
    EXPECT_EQ(dbm_delete(db, as_datum(other)), -1);
    EXPECT_EQ(errno, 0);
    // An absent key leaves the page unchanged, so there is nothing to write back.
    EXPECT_EQ(spy.count(SysCall::Pwrite), 0u);
    EXPECT_EQ(read_file(pag), before);
    EXPECT_EQ(dbm_delete(db, as_datum(k)), 0);
    EXPECT_EQ(dbm_fetch(db, as_datum(k)).dptr, nullptr);
    dbm_close(db);
}

TEST_F(DbmTest, FetchedDatumChangesWhenAnotherPageIsLoaded) {
    DBM *db = open_rw();
    // Two pages: split page 0 by hand so keys with hash bit 0 set go to 1.
    std::string k0 = key_with_low_bits(0, 1), k1 = key_with_low_bits(1, 1);
    std::string v0 = "zero", v1 = "one!";
    ASSERT_EQ(dbm_store(db, as_datum(k0), as_datum(v0), DBM_REPLACE), 0);
    // Setting the bit moves no pairs. That is harmless here because k0 has hash bit 0 clear and
    // keeps its place on page 0, while k1 goes to page 1, which is still empty.
    ASSERT_EQ(dir_set_bit(db, 0), 0);
    ASSERT_EQ(dbm_store(db, as_datum(k1), as_datum(v1), DBM_REPLACE), 0);
    EXPECT_EQ(db->page_no, 1);

    datum first = dbm_fetch(db, as_datum(k0));
    ASSERT_EQ(as_string(first), "zero");
    // The string owns its bytes, whereas the datum points into memory of the handle. Callers must
    // copy a fetched value before using the handle for another page.
    std::string copy = as_string(first);
    dbm_fetch(db, as_datum(k1));
    EXPECT_NE(std::string(first.dptr, 4), copy);
    dbm_close(db);
}

TEST_F(DbmTest, FailedWritesDropTheCache) {
    DBM *db = open_rw();
    std::string k = "k", v = "v";
    ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE), 0);
    {
        // The spy lives in this block only, so the lookups after it reach the files again.
        SysCallSpy spy;
        spy.fail_if = [](long, const SysCall &c) { return c.kind == SysCall::Pwrite ? EIO : 0; };
        EXPECT_EQ(dbm_delete(db, as_datum(k)), -1);
        // After a failed write the page in memory may differ from the file. If it were kept, the
        // pair could look deleted although the file still has it.
        EXPECT_EQ(db->page_no, -1);
        EXPECT_EQ(dir_set_bit(db, 0), -1);
        EXPECT_EQ(db->dir_block_no, -1);
    }
    // The handle reads the file again and still sees the pair; the bit that
    // never reached the file is not set.
    EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), "v");
    EXPECT_EQ(dir_test_bit(db, 0), 0);
    // The recorded size must not grow either, so the directory still counts as empty.
    EXPECT_EQ(db->dir_bits, 0);
    dbm_close(db);
}

} // namespace
