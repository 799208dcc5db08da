// Reads through the mappings of the two files: the same files as the pread
// path, a fallback when a mapping cannot be made, growth past the mapped
// extent, a page file of many gigabytes with holes, and two handles of one
// database in one process.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "dbm_internal.h"
#include "hash.h"
#include "in_child.h"
#include "os_io.h"
#include "test_support.h"

using namespace testing_support;

namespace {

DBM *open_rw(const std::string &name) {
    return dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
}

std::string random_value(std::mt19937 &rng, size_t max) {
    std::string v(rng() % max, '\0');
    for (char &c : v)
        c = static_cast<char>(rng());
    return v;
}

// Keys whose hashes share exactly L low bits with TARGET, three for each L
// from 0 to LEVELS - 1: stored in order, they split one path of the trie a
// level at a time, down to the page TARGET masked to that depth. A key is
// a prefix and four bytes found by extending the prefix's hash, which is
// fast enough to search for 24 shared bits.
std::vector<std::string> keys_down_one_path(uint32_t target, int levels) {
    std::vector<std::string> out;
    for (int level = 0; level < levels; level++) {
        std::string prefix = "path-" + std::to_string(level) + "-";
        uint32_t h0 = key_hash(prefix.data(), prefix.size());
        uint32_t mask = (uint32_t{1} << level) - 1;
        int found = 0;
        for (uint32_t c = 0; found < 3; c++) {
            uint32_t h = h0;
            for (int i = 0; i < 4; i++)
                h = static_cast<uint32_t>(static_cast<int8_t>((c >> (8 * i)) & 0xFF)) + 65599u * h;
            uint32_t diff = h ^ target;
            if ((diff & mask) != 0 || ((diff >> level) & 1) == 0)
                continue;
            std::string k = prefix;
            for (int i = 0; i < 4; i++)
                k += static_cast<char>((c >> (8 * i)) & 0xFF);
            EXPECT_EQ(key_hash(k.data(), k.size()), h);
            out.push_back(k);
            found++;
        }
    }
    return out;
}

// The bytes of a file without its holes, each run of data tagged with its
// offset, and the size: equal for two files exactly when their bytes are,
// without reading through the many megabytes of holes a deep trie leaves.
std::string data_runs(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    off_t size = lseek(fd, 0, SEEK_END);
    std::string out = std::to_string(size) + ":";
    for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < size;) {
        off_t end = lseek(fd, at, SEEK_HOLE);
        std::string run(static_cast<size_t>(end - at), '\0');
        EXPECT_EQ(pread(fd, run.data(), run.size(), at), static_cast<ssize_t>(run.size()));
        out += std::to_string(at) + "+" + std::to_string(run.size()) + ":" + run;
        at = lseek(fd, end, SEEK_DATA);
    }
    close(fd);
    return out;
}

// A seeded run of stores, replaces and deletes with many splits, and a
// scan; returns the files it leaves.
std::pair<std::string, std::string> files_after_workload(const std::string &name) {
    std::mt19937 rng(20261221);
    DBM *db = open_rw(name);
    EXPECT_NE(db, nullptr);
    if (db == nullptr)
        return {};
    // A path 17 levels deep gives the directory a second block.
    std::vector<std::string> deep = keys_down_one_path(0x1, 17);
    for (int i = 0; i < 20000; i++) {
        std::string k = "key-" + std::to_string(rng() % 6000);
        std::string v = random_value(rng, 250);
        bool on_path = i % 50 == 0 && static_cast<size_t>(i / 50) < deep.size();
        if (on_path) {
            k = deep[static_cast<size_t>(i / 50)];
            v.assign(330, 'p');
        }
        if (!on_path && rng() % 5 == 0)
            dbm_delete(db, as_datum(k));
        else
            EXPECT_GE(dbm_store(db, as_datum(k), as_datum(v), rng() % 2 ? DBM_REPLACE : DBM_INSERT), 0);
        if (i % 5000 == 0)
            for (datum key = dbm_firstkey(db); key.dptr != nullptr; key = dbm_nextkey(db)) {
            }
    }
    EXPECT_GT(db->dir_bits, DIR_BLOCK_BITS) << "the directory has several blocks";
    dbm_close(db);
    return {data_runs(name + ".dir"), data_runs(name + ".pag")};
}

TEST(Mapping, BothReadModesLeaveTheSameFiles) {
    TempDir dir;
    std::pair<std::string, std::string> mapped, pread_only;
    {
        ReadMode mode(true);
        mapped = files_after_workload(dir.db("mapped"));
    }
    {
        ReadMode mode(false);
        pread_only = files_after_workload(dir.db("pread"));
    }
    EXPECT_GT(mapped.second.size(), size_t{1} << 20);
    EXPECT_TRUE(mapped.first == pread_only.first) << "directory files differ";
    EXPECT_TRUE(mapped.second == pread_only.second) << "page files differ";
}

// A mapping refused at open or when a file grows leaves the handle reading
// with pread, with the same answers.
TEST(Mapping, RefusedMappingFallsBackToPread) {
    ReadMode mode(true);
    for (long refused : {1L, 2L, 3L}) { // N.dir at open, N.pag at open, the first growth
        SCOPED_TRACE("mapping call refused: " + std::to_string(refused));
        TempDir dir;
        SysCallSpy spy;
        long maps = 0;
        spy.fail_if = [&](long, const SysCall &c) {
            return c.kind == SysCall::Mmap && ++maps == refused ? ENOMEM : 0;
        };
        DBM *db = open_rw(dir.db());
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->dir_map == nullptr, refused == 1);
        EXPECT_EQ(db->pag_map == nullptr, refused == 2);
        std::map<std::string, std::string> model;
        std::mt19937 rng(7);
        for (int i = 0; i < 4000; i++) {
            std::string k = "k" + std::to_string(i);
            model[k] = random_value(rng, 300);
            ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(model[k]), DBM_REPLACE), 0) << k;
        }
        EXPECT_TRUE(db->dir_map == nullptr || db->pag_map == nullptr);
        for (const auto &[k, v] : model)
            ASSERT_EQ(as_string(dbm_fetch(db, as_datum(k))), v) << k;
        dbm_close(db);
    }
}

// Stores that take both files far past the mapped extent: the mappings are
// made again a few times (doubling), every pair stays readable, and in the
// end a lookup makes no call at all.
TEST(Mapping, GrowthRemapsAFewTimesAndLookupsMakeNoCall) {
    ReadMode mode(true);
    TempDir dir;
    SysCallSpy spy;
    DBM *db = open_rw(dir.db());
    ASSERT_NE(db, nullptr);
    std::map<std::string, std::string> model;
    std::mt19937 rng(11);

    for (int i = 0; i < 60000; i++) {
        std::string k = "grow-" + std::to_string(i);
        model[k] = random_value(rng, 200);
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(model[k]), DBM_INSERT), 0) << k;
        if (i % 10000 == 9999)
            for (int j = 0; j <= i; j += 97) {
                std::string old = "grow-" + std::to_string(j);
                ASSERT_EQ(as_string(dbm_fetch(db, as_datum(old))), model[old]) << old;
            }
    }
    int64_t pag_size = file_size(dir.db() + ".pag");
    EXPECT_GT(pag_size, int64_t{8} << 20);
    EXPECT_GE(db->pag_map_len, pag_size);
    EXPECT_GE(db->dir_map_len, db->dir_bits / 8);
    // Two mappings at open, then one per doubling of a file's extent (the
    // page file's is set by its deepest page, far beyond its data).
    auto doublings = [](int64_t size, int64_t from) {
        size_t n = 0;
        for (; from < size; from *= 2)
            n++;
        return n;
    };
    size_t maps = spy.count(SysCall::Mmap);
    EXPECT_GE(maps, 5u);
    EXPECT_EQ(maps, 2 + doublings(pag_size, int64_t{1} << 20) +
                        doublings(file_size(dir.db() + ".dir"), int64_t{64} << 10));
    EXPECT_LE(spy.count(SysCall::Pread), 1u) << "only page 0 of the empty file";

    spy.clear();
    for (const auto &[k, v] : model)
        ASSERT_EQ(as_string(dbm_fetch(db, as_datum(k))), v) << k;
    std::string absent = "absent";
    EXPECT_EQ(dbm_fetch(db, as_datum(absent)).dptr, nullptr);
    EXPECT_EQ(spy.calls.size(), 0u);
    dbm_close(db);
}

// A trie 23 levels deep puts a page beyond 4 GiB into a file that is
// nearly all hole: the mapping reserves the address space and every pair
// is found through it, by lookups and by the scan.
TEST(Mapping, SparsePageFileOfGigabytes) {
    ReadMode mode(true);
    TempDir dir;
    DBM *db = open_rw(dir.db());
    ASSERT_NE(db, nullptr);
    const uint32_t target = 0x00C3A5F1; // page 0x43A5F1 at depth 23
    std::vector<std::string> keys = keys_down_one_path(target, 24);
    std::string value(320, 'v');
    for (const std::string &k : keys)
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(value), DBM_INSERT), 0) << k;
    int64_t pag_size = file_size(dir.db() + ".pag");
    EXPECT_GT(pag_size, int64_t{4} << 30);
    EXPECT_NE(db->pag_map, nullptr);
    EXPECT_GE(db->pag_map_len, pag_size);
    for (const std::string &k : keys)
        EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), value) << k;
    dbm_close(db);

    db = dbm_open(dir.db().c_str(), O_RDONLY, 0);
    ASSERT_NE(db, nullptr);
    ASSERT_NE(db->pag_map, nullptr);
    size_t scanned = 0;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
        scanned++;
    EXPECT_EQ(scanned, keys.size());
    for (const std::string &k : keys)
        EXPECT_EQ(as_string(dbm_fetch(db, as_datum(k))), value) << k;
    dbm_close(db);
}

// Two handles of one database in one process, used in turns: each finds
// what the other stored, replaced and deleted, across splits that grow the
// directory past what the other knew of it.
TEST(Mapping, TwoHandlesInOneProcessSeeEachOthersSplits) {
    TempDir dir;
    DBM *a = open_rw(dir.db());
    DBM *b = open_rw(dir.db());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::map<std::string, std::string> model;
    std::mt19937 rng(3);
    DBM *handles[] = {a, b};
    // One path of the trie goes 18 levels deep, past the first block.
    std::vector<std::string> deep = keys_down_one_path(0x2A5F1, 18);
    for (int round = 0; round < 40; round++) {
        DBM *writer = handles[round % 2];
        DBM *reader = handles[1 - round % 2];
        for (size_t i = 3 * static_cast<size_t>(round); i < deep.size() && i < 3 * size_t(round) + 3; i++) {
            model[deep[i]] = std::string(320, 'd');
            ASSERT_EQ(dbm_store(writer, as_datum(deep[i]), as_datum(model[deep[i]]), DBM_REPLACE), 0);
        }
        for (int i = 0; i < 300; i++) {
            std::string k = "two-" + std::to_string(rng() % 9000);
            if (rng() % 6 == 0) {
                EXPECT_EQ(dbm_delete(writer, as_datum(k)), model.erase(k) ? 0 : -1) << k;
            } else {
                model[k] = random_value(rng, 250);
                ASSERT_EQ(dbm_store(writer, as_datum(k), as_datum(model[k]), DBM_REPLACE), 0) << k;
            }
        }
        for (const auto &[k, v] : model)
            ASSERT_EQ(as_string(dbm_fetch(reader, as_datum(k))), v) << "round " << round << " " << k;
        std::string gone = "two-gone";
        EXPECT_EQ(dbm_fetch(reader, as_datum(gone)).dptr, nullptr);
    }
    EXPECT_GT(a->dir_bits, DIR_BLOCK_BITS) << "the directory grew while both were open";
    size_t scanned = 0;
    for (datum k = dbm_firstkey(b); k.dptr != nullptr; k = dbm_nextkey(b))
        scanned++;
    EXPECT_EQ(scanned, model.size());
    dbm_close(a);
    dbm_close(b);
}

// By pread, a walk through a directory of several blocks reads each block
// by call once, and later walks read none; splits another process makes
// (they set bits in those blocks) are seen by the next lookup, and so are
// the handle's own.
TEST(Mapping, PreadHandleKeepsDirectoryBlocksUntilTheFilesChange) {
    ReadMode by_pread(false);
    TempDir dir;
    std::string name = dir.db();
    std::vector<std::string> deep = keys_down_one_path(0x2A5F1, 23);
    std::map<std::string, std::string> model;
    auto note_in_model = [&](size_t from, size_t to, char fill) {
        for (size_t i = from; i < to; i++)
            model[deep[i]] = std::string(320, fill);
    };
    auto store_into = [&](DBM *db, size_t from, size_t to, char fill) {
        note_in_model(from, to, fill);
        for (size_t i = from; i < to; i++)
            EXPECT_EQ(dbm_store(db, as_datum(deep[i]), as_datum(model[deep[i]]), DBM_REPLACE), 0) << i;
    };
    DBM *db = open_rw(name);
    ASSERT_NE(db, nullptr);
    store_into(db, 0, 54, 'a'); // 18 levels: bits in several blocks
    for (int i = 0; i < 200; i++) {
        std::string k = "shallow-" + std::to_string(i);
        model[k] = "v" + std::to_string(i);
        ASSERT_EQ(dbm_store(db, as_datum(k), as_datum(model[k]), DBM_REPLACE), 0);
    }
    ASSERT_GT(db->dir_bits, 2 * DIR_BLOCK_BITS);
    dbm_close(db);

    auto check_all = [&](DBM *reader, const char *when) {
        for (const auto &[k, v] : model) {
            errno = 0;
            datum got = dbm_fetch(reader, as_datum(k));
            ASSERT_EQ(errno, 0) << when << " " << k;
            ASSERT_EQ(got.dptr == nullptr ? std::string("<absent>") : as_string(got), v) << when;
        }
        std::string gone = "not-there";
        ASSERT_EQ(dbm_fetch(reader, as_datum(gone)).dptr, nullptr) << when;
    };
    auto directory_preads = [&](DBM *reader) {
        SysCallSpy spy;
        check_all(reader, "counting");
        size_t preads = 0;
        for (const SysCall &call : spy.calls)
            preads += call.kind == SysCall::Pread && call.fd == reader->dir_fd;
        return preads;
    };
    db = open_rw(name);
    ASSERT_NE(db, nullptr);
    check_all(db, "first");
    EXPECT_EQ(directory_preads(db), 0u);

    // Another process splits pages all over the trie (it sets bits in
    // every block the handle keeps) and rewrites a value on the path.
    auto more = [&](int i) { return "more-" + std::to_string(i); };
    ChildOutcome child = run_in_child(
        [&]() -> std::string {
            DBM *w = open_rw(name);
            if (w == nullptr)
                return "open failed";
            for (int i = 0; i < 3000; i++)
                if (dbm_store(w, as_datum(more(i)), as_datum(std::string(100, 'm')), DBM_REPLACE) != 0)
                    return "a store failed";
            store_into(w, 10, 11, 'c');
            dbm_close(w);
            return ::testing::Test::HasFailure() ? "a store failed" : "";
        },
        20);
    ASSERT_TRUE(child.finished);
    ASSERT_EQ(child.failure, "");
    for (int i = 0; i < 3000; i++) // what the child left
        model[more(i)] = std::string(100, 'm');
    note_in_model(10, 11, 'c');
    check_all(db, "after the other process");
    EXPECT_EQ(directory_preads(db), 0u);

    // The handle's own splits, deeper down the path.
    store_into(db, 54, deep.size(), 'd');
    check_all(db, "after its own");
    EXPECT_EQ(directory_preads(db), 0u);
    dbm_close(db);
}

// A whole-block write of the directory's second block cut short and then
// failing leaves the file ending inside that block. A handle reading by
// pread goes on, reads and keeps that partial block, and later sets bits in
// it by writing the block whole again: the kept copy must follow, or later
// walks stop short of the new pages. Every acknowledged pair is found,
// through that handle and through a fresh one.
int cut_dir_fd = -1, cut_stage = 0;
size_t cut_bytes = 0;
ssize_t cutting_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    if (fd == cut_dir_fd && count == DIR_BLOCK_SIZE && cut_stage == 1) {
        cut_stage = 2;
        return os_real_calls.pwrite(fd, buf, cut_bytes, offset);
    }
    if (fd == cut_dir_fd && cut_stage == 2) {
        cut_stage = 3;
        errno = EIO;
        return -1;
    }
    return os_real_calls.pwrite(fd, buf, count, offset);
}

TEST(Mapping, PreadHandleFollowsItsWritesIntoAPartialDirectoryBlock) {
    ReadMode by_pread(false);
    for (size_t cut : {size_t{2000}, size_t{4000}}) {
        SCOPED_TRACE(cut);
        TempDir dir;
        std::string name = dir.db();
        DBM *db = open_rw(name);
        ASSERT_NE(db, nullptr);
        cut_dir_fd = db->dir_fd;
        cut_bytes = cut;
        cut_stage = 0;
        os_calls.pwrite = cutting_pwrite;
        std::map<std::string, std::string> model;
        for (int i = 0; i < 50000; i++) {
            std::string k = "key" + std::to_string(i), v(60 + i % 50, static_cast<char>('a' + i % 26));
            // Once block 0 is whole, the next whole-block write is block 1's.
            if (cut_stage == 0 && db->dir_bits >= DIR_BLOCK_BITS && i % 7 == 0)
                cut_stage = 1;
            if (dbm_store(db, as_datum(k), as_datum(v), DBM_REPLACE) == 0)
                model[k] = v;
        }
        os_calls = os_real_calls;
        ASSERT_EQ(cut_stage, 3) << "the cut write and the failure happened";
        DBM *fresh = dbm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_NE(fresh, nullptr);
        size_t wrong = 0, wrong_fresh = 0;
        for (const auto &[k, v] : model) {
            datum got = dbm_fetch(db, as_datum(k));
            wrong += got.dptr == nullptr || as_string(got) != v;
            got = dbm_fetch(fresh, as_datum(k));
            wrong_fresh += got.dptr == nullptr || as_string(got) != v;
        }
        EXPECT_EQ(wrong, 0u) << "of " << model.size();
        EXPECT_EQ(wrong_fresh, 0u) << "of " << model.size();
        dbm_close(fresh);
        dbm_close(db);
    }
}

// A bit in a block within the directory file is set by writing its byte
// alone, so a bit another handle set in the same block stays set; a bit in
// a block past the end writes the whole block.
TEST(Mapping, DirectoryBitWritesOneByteWithinTheFile) {
    TempDir dir;
    DBM *a = open_rw(dir.db());
    DBM *b = open_rw(dir.db());
    ASSERT_EQ(share_begin_write(a), 0); // as a split does it
    ASSERT_EQ(dir_set_bit(a, 0), 0);
    share_end_write(a);
    std::string k = "k";
    EXPECT_EQ(dbm_fetch(b, as_datum(k)).dptr, nullptr); // b catches up with a
    EXPECT_EQ(dir_test_bit(b, 0), 1);
    SysCallSpy spy;
    ASSERT_EQ(dir_set_bit(a, 100), 0);
    ASSERT_EQ(dir_set_bit(b, 2000), 0);
    ASSERT_EQ(spy.count(SysCall::Pwrite), 2u);
    EXPECT_EQ(spy.calls.back().count, 1u);
    EXPECT_EQ(spy.calls.back().offset, 250);
    spy.clear();
    ASSERT_EQ(dir_set_bit(b, DIR_BLOCK_BITS + 3), 0);
    EXPECT_EQ(spy.calls.back().count, size_t{DIR_BLOCK_SIZE});
    dbm_close(a);
    dbm_close(b);

    std::string bytes = read_file(dir.db() + ".dir");
    ASSERT_EQ(bytes.size(), size_t{2 * DIR_BLOCK_SIZE});
    std::string expected(2 * DIR_BLOCK_SIZE, '\0');
    expected[0] = '\x01';
    expected[12] = '\x10';
    expected[250] = '\x01';
    expected[DIR_BLOCK_SIZE] = '\x08';
    EXPECT_TRUE(bytes == expected);
}

} // namespace
