// The tool names the codec as the C++ interface does: an AAC configuration
// inside a QuickTime sound entry's wave is found (the tool's own copy of the
// lookup missed it and said "unknown (no decoder configuration)").
#include <gtest/gtest.h>

#include <string>

#include "cli/cli_runner.h"

namespace {

TEST(ToolOverApi, CodecOfAQuickTimeSoundEntry) {
    std::string path = std::string(VELMOR_FIXTURES_DIR) + "/api/aac-in-wave.mov";
    velmor_cli_test::RunResult text = velmor_cli_test::RunVelmor({"info", path});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("AAC LC (mp4a, MPEG-4 audio 0x40, audio object type 2)"),
              std::string::npos)
        << text.out;
    velmor_cli_test::RunResult json = velmor_cli_test::RunVelmor({"info", "--json", path});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"codecName\": \"AAC LC\""), std::string::npos) << json.out;
}

}  // namespace
