// File names that are not valid UTF-8, as Linux allows them: the tool hands
// them to the library as UTF-16 with a lone surrogate per stray byte, and
// the library opens the file of those bytes. Run as a process on files that
// ffmpeg made; tags read back with mutagen.
#if defined(VELMOR_CLI_PATH) && !defined(_WIN32)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "cli/media_files.h"

namespace velmor_cli_test {
namespace {

using velmor_interop::ReadAll;
using velmor_interop::ToolDir;

TEST(CliNames, NamesThatAreNotUtf8Work) {
    if (!velmor_interop::HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
    if (!velmor_interop::HaveMutagen()) GTEST_SKIP() << "/usr/bin/python3 with mutagen is not available";
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    std::string why;
    ASSERT_TRUE(MakeAudioFiles(dir, {"good.m4a"}, true, &why)) << why;
    const std::vector<std::string> names = {
        "caf\xE9.m4a",                // Latin-1
        "\xFF\xFE-bytes.m4a",         // never in UTF-8
        "cut-\xE2\x99.m4a",           // a sequence cut short
        "\xC3\xA9-and-\xE9.m4a",      // valid and not, side by side
        "folder-\xE9/inside.m4a",     // in a folder of such a name
    };
    ASSERT_EQ(velmor_interop::RunShell(dir, std::string("mkdir folder-\xE9"), nullptr, nullptr), 0);
    for (const std::string& n : names)
        ASSERT_EQ(velmor_interop::RunShell(dir, "cp good.m4a " + velmor_interop::Quote(n)), 0) << n;
    for (const std::string& n : names) {
        SCOPED_TRACE(velmor_interop::HexOf(n));
        std::string path = dir.Native(n);
        RunResult r = RunVelmor({"set", path, "--title", "Named", "--no-fast-start"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadMutagenTags(dir, n)["\xC2\xA9nam"], std::vector<std::string>{"Named"});
        // info names it by its bytes; JSON writes the stray ones as \u00XX.
        r = RunVelmor({"info", "--json", path});
        EXPECT_EQ(r.status, 0) << r.err;
        Json j;
        std::string error;
        ASSERT_TRUE(ParseJson(r.out, &j, &error)) << error;
        EXPECT_EQ(j["tags"]["title"].text, "Named");
        // Optimizing builds its new file beside the old one, under a name
        // made from this one.
        r = RunVelmor({"optimize", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ProbesAsAac(dir, n));
    }
    // The same through a folder: -r lists the names as they are on disk.
    RunResult r = RunVelmor({"set", "-r", dir.Native(""), "--album", "Walked", "-j", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& n : names)
        EXPECT_EQ(ReadMutagenTags(dir, n)["\xC2\xA9" "alb"], std::vector<std::string>{"Walked"})
            << velmor_interop::HexOf(n);
    // A missing one is named with its bytes in the failure line.
    r = RunVelmor({"info", dir.Native("gone-\xE9.m4a")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("gone-\xE9.m4a: no such file"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmor_cli_test

#endif
