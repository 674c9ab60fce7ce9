// Every input the fuzz targets found a fault with, replayed through the same
// check the target makes (fuzz/fuzz_support.h). The inputs lie in
// tests/fixtures/fuzz/<target>/, one file each, kept as the fuzzer minimised
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

typedef std::string (*Check)(const uint8_t* data, size_t size);

std::vector<fs::path> InputsOf(const char* target) {
    std::vector<fs::path> files;
    std::error_code error;
    fs::path dir = fs::path(VELMOR_FIXTURES_DIR) / "fuzz" / target;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file()) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzRegression : public ::testing::Test {
protected:
    void SetUp() override {
        velmor_fuzz::SetScratchDir(velmor_test::ToUtf8(velmor_test::ScratchDir()));
    }
    // Runs `check` over every input of `target`; returns how many there were.
    // A target without inputs fails: a missing or misnamed folder would
    // otherwise pass without replaying anything.
    static size_t Replay(const char* target, Check check) {
        std::vector<fs::path> inputs = InputsOf(target);
        EXPECT_FALSE(inputs.empty()) << "no inputs in " VELMOR_FIXTURES_DIR "/fuzz/" << target;
        for (const fs::path& input : inputs) {
            SCOPED_TRACE(input.string());
            velmor_fuzz::Bytes bytes = velmor_fuzz::ReadBytes(input.string());
            EXPECT_FALSE(bytes.empty());
            EXPECT_EQ(check(bytes.data(), bytes.size()), "");
        }
        return inputs.size();
    }
};

TEST_F(FuzzRegression, ReadFindings) { Replay("read", velmor_fuzz::CheckRead); }

TEST_F(FuzzRegression, SaveFindings) { Replay("save", velmor_fuzz::CheckSave); }

TEST_F(FuzzRegression, OptimizeFindings) { Replay("optimize", velmor_fuzz::CheckOptimize); }

// The inputs are where the test looks for them: a wrong folder would pass
// every replay above without running one.
TEST(FuzzRegressionInputs, TheFolderHoldsFindings) {
    EXPECT_FALSE(InputsOf("save").empty()) << VELMOR_FIXTURES_DIR "/fuzz/save";
}

}  // namespace
