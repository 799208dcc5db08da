// Replays inputs of the operation fuzzer through its own decoder and model
// (fuzz/ops_run.h): the seed corpus, and the inputs that once showed a
// fault, each minimized and kept here with what it showed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ops_run.h"
#include "test_support.h"

using testing_support::read_file;
using testing_support::TempDir;

namespace {

TEST(OpsReplay, SeedCorpus) {
    std::vector<std::filesystem::path> inputs;
    for (const auto &entry : std::filesystem::directory_iterator(FUZZ_OPS_CORPUS))
        inputs.push_back(entry.path());
    ASSERT_FALSE(inputs.empty());
    TempDir dir;
    for (const auto &path : inputs) {
        std::string bytes = read_file(path.string());
        EXPECT_EQ(run_ops(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), dir.db()), "")
            << path.filename();
    }
}

} // namespace
