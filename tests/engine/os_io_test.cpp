// Block writes through the system-call seam.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "os_io.h"
#include "test_support.h"

using testing_support::read_file;
using testing_support::SysCall;
using testing_support::SysCallSpy;
using testing_support::TempDir;

namespace {

// A write the system cuts short must not leave a block half new and half
// old in the file: the rest is written by a further call, and only when
// that fails too does the block write fail.
TEST(BlockWrite, FinishesAWriteThatStoppedShort) {
    struct Case {
        int second_call; // what the call writing the rest meets
        int result;
        const char *shows;
    };
    const Case cases[] = {
        {0, 0, "the rest is written: the whole block is in the file"},
        {ENOSPC, -1, "the disk is full: the write fails with its errno"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shows);
        TempDir dir;
        std::string path = dir.db("file");
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::string block(1024, 'x');
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<char>(i * 7);
        int result;
        {
            SysCallSpy spy;
            spy.fail_if = [&](long n, const SysCall &) {
                return n == 1 ? SysCallSpy::SHORT_WRITE : n == 2 ? c.second_call : 0;
            };
            errno = 0;
            result = os_write_at(fd, block.data(), block.size(), 2048);
            EXPECT_EQ(result, c.result);
            ASSERT_EQ(spy.count(SysCall::Pwrite), 2u);
            EXPECT_EQ(spy.calls[1].offset, 2048 + 512);
            EXPECT_EQ(spy.calls[1].count, 512u);
            if (c.result < 0) {
                EXPECT_EQ(errno, c.second_call);
            }
        }
        close(fd);
        std::string file = read_file(path);
        ASSERT_EQ(file.size(), c.result == 0 ? 3072u : 2560u);
        EXPECT_EQ(file.substr(2048, c.result == 0 ? 1024 : 512), block.substr(0, c.result == 0 ? 1024 : 512));
    }
}

} // namespace
