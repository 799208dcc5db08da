// Files larger than the format can address: a page file of more than 2^62
// bytes and a directory of 2^60 bytes, made sparse on a btrfs image (which
// allows files up to 2^63 bytes; ext4 stops at 16 TiB). The engine takes
// each file as holding what page numbers and directory bits reach and
// reads nothing beyond. Each open runs in a child process with an alarm,
// so that an open that never returns fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbm_internal.h"
#include "scratch_fs.h"
#include "test_support.h"

using namespace testing_support;
using scratch_fs::FsKind;
using scratch_fs::Made;
using scratch_fs::ScratchFs;

namespace {

constexpr int64_t PAG_REACH = (int64_t{INT32_MAX} + 1) * PAGE_SIZE; // 2^41
constexpr int64_t DIR_REACH_BITS = int64_t{1} << 31;

struct HostileSizes {
    int64_t dir_size;
    int64_t pag_size;
    const char *shows;
};

// In the child: opens the database, checks what the handle took the files
// to hold and that it works; exits 0 when all holds, 1 (with the reason on
// standard error) otherwise.
void open_and_use(const std::string &name, const HostileSizes &c) {
    alarm(30);
    auto fail = [](const std::string &why) {
        fprintf(stderr, "%s\n", why.c_str());
        _exit(1);
    };
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    if (db == nullptr)
        fail(std::string("dbm_open failed: ") + strerror(errno));
    int64_t want_bits = (c.dir_size < DIR_REACH_BITS / 8 ? c.dir_size : DIR_REACH_BITS / 8) * 8;
    if (db->dir_bits != want_bits)
        fail("dir_bits " + std::to_string(db->dir_bits) + ", not " + std::to_string(want_bits));
    if (db->pag_size > PAG_REACH || db->pag_map_len > PAG_REACH)
        fail("page file taken as " + std::to_string(db->pag_size) + " bytes, mapped over " +
             std::to_string(db->pag_map_len));
    std::string key = "key", value = "value";
    errno = 0;
    if (dbm_fetch(db, as_datum(key)).dptr != nullptr || errno != 0)
        fail(std::string("fetch of an absent key: ") + strerror(errno));
    if (dbm_store(db, as_datum(key), as_datum(value), DBM_REPLACE) != 0)
        fail(std::string("store: ") + strerror(errno));
    if (as_string(dbm_fetch(db, as_datum(key))) != value)
        fail("the stored value is not found");
    int keys = 0;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
        keys++;
    if (keys != 1 || errno != 0)
        fail("the scan found " + std::to_string(keys) + " keys, errno " + std::to_string(errno));
    dbm_close(db);
    _exit(0);
}

TEST(LargeFiles, SizesBeyondTheFormatsReachOpenAndWork) {
    const HostileSizes cases[] = {
        {0, (int64_t{1} << 62) + 1, "a page file of 2^62 + 1 bytes"},
        {int64_t{1} << 60, 0, "a directory of 2^60 bytes"},
        {int64_t{1} << 60, (int64_t{1} << 62) + 1, "both"},
        {DIR_REACH_BITS / 8 + 1, PAG_REACH + 1, "one byte past what each reaches"},
    };
    ScratchFs fs;
    Made made = fs.make(FsKind::btrfs, SCRATCH_FS_ROOT, "large-files");
    if (made == Made::refused)
        GTEST_SKIP() << "cannot mount here: " << fs.why();
    ASSERT_EQ(made, Made::mounted) << fs.why();
    for (const HostileSizes &c : cases) {
        SCOPED_TRACE(c.shows);
        std::string name = fs.path("db");
        write_file(name + ".dir", "");
        write_file(name + ".pag", "");
        ASSERT_EQ(truncate((name + ".dir").c_str(), c.dir_size), 0) << strerror(errno);
        ASSERT_EQ(truncate((name + ".pag").c_str(), c.pag_size), 0) << strerror(errno);
        EXPECT_EXIT(open_and_use(name, c), testing::ExitedWithCode(0), "");
    }
}

} // namespace
