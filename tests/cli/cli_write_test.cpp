// velmor's writing commands with --dry-run, which must leave every file byte
// for byte as it was (even a read-only one: it only reads), and the
// optimize that follows a save which moved the movie atom of a fast-start
// file behind the media. Run as a process on files that ffmpeg made; the
// results read back with mutagen and ffmpeg.
#if defined(VELMOR_CLI_PATH)

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "cli/media_files.h"
#include "interop/tiny_images.h"

namespace velmor_cli_test {
namespace {

using velmor_interop::Bytes;
using velmor_interop::Quote;
using velmor_interop::ReadAll;
using velmor_interop::RunShell;
using velmor_interop::ToolDir;
using velmor_interop::WriteAll;

Bytes Raw(const std::string& s) { return Bytes(s.begin(), s.end()); }

class CliWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!velmor_interop::HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
        if (!velmor_interop::HaveMutagen())
            GTEST_SKIP() << "/usr/bin/python3 with mutagen is not available";
        ASSERT_TRUE(dir_.ok());
        std::string why;
        ASSERT_TRUE(MakeAudioFiles(dir_, {"first.m4a", "src.m4a"}, true, &why)) << why;
        ASSERT_TRUE(MakeAudioFiles(dir_, {"last.m4a"}, false, &why)) << why;
        ASSERT_TRUE(WriteAll(P("pic.png"), Raw(velmor_interop::kTinyPng)));
        ASSERT_TRUE(WriteAll(P("pic.jpg"), Raw(velmor_interop::kTinyJpeg)));
    }

    std::string P(const std::string& name) const { return dir_.Native(name); }

    RunResult Ok(const std::vector<std::string>& args, const std::string& input = "") {
        RunResult r = RunVelmor(args, input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r;
    }

    void MakeReadOnly(const std::string& name) {
        ASSERT_EQ(RunShell(dir_, "chmod 0444 " + Quote(dir_.Unix(name))), 0);
    }

    bool MoovFirst(const std::string& name) {
        long long moov = 0, mdat = 0;
        MoovAndMdat(ReadAll(P(name)), &moov, &mdat);
        return moov >= 0 && mdat >= 0 && moov < mdat;
    }

    ToolDir dir_;
};

TEST_F(CliWriteTest, DryRunsSayWhatWouldChangeAndWriteNothing) {
    // Files with something to change or remove: a title and a picture.
    for (const char* name : {"first.m4a", "last.m4a"}) {
        Ok({"set", P(name), "--title", "Old", "--freeform", "MOOD=calm", "--no-fast-start"});
        Ok({"cover", P(name), "--add", P("pic.png"), "--no-fast-start"});
    }
    Ok({"set", P("src.m4a"), "--title", "From src", "--disc", "1/2"});
    ASSERT_TRUE(WriteAll(P("value.txt"), Raw("From a file\n")));
    std::string json = Ok({"info", "--json", P("src.m4a")}).out;
    ASSERT_TRUE(WriteAll(P("tags.json"), Raw(json)));
    struct Case {
        std::vector<std::string> args;  // {} stands for the file
        std::vector<std::string> says;
    } cases[] = {
        {{"set", "{}", "--title", "New", "--album", "@" + P("value.txt"), "--dry-run"},
         {": would change title: \"Old\" -> \"New\"\n",
          ": would change album: (none) -> \"From a file\"\n"}},
        {{"set", "{}", "--freeform", "MOOD=", "--tempo", "90", "--dry-run"},
         {": would change tempo: (none) -> 90\n", "would change freeform \"com.apple.iTunes:MOOD\": \"calm\" -> (none)\n"}},
        {{"set", "{}", "--title", "Old", "--dry-run"}, {": nothing would change\n"}},
        {{"set", "{}", "--from-json", P("tags.json"), "--dry-run"},
         {"title: \"Old\" -> \"From src\"", "disc: (none) -> 1/2",
          "freeform \"com.apple.iTunes:MOOD\": \"calm\" -> (none)"}},
        {{"cover", "{}", "--add", P("pic.jpg"), "--dry-run"},
         {": would change picture 2: (none) -> JPEG, 207 bytes\n"}},
        {{"cover", "{}", "--replace", "1", P("pic.jpg"), "--dry-run"},
         {": would change picture 1: PNG, 69 bytes -> JPEG, 207 bytes\n"}},
        {{"cover", "{}", "--delete", "1", "--dry-run"},
         {": would change picture 1: PNG, 69 bytes -> (none)\n"}},
        {{"cover", "{}", "--extract", P("new-folder") + "/", "--dry-run"},
         {": would write ", "cover-1.png (PNG, 69 bytes)\n"}},
        {{"remove", "{}", "--dry-run"},
         {"title: \"Old\" -> (none)", "picture 1: PNG, 69 bytes -> (none)",
          "freeform \"com.apple.iTunes:MOOD\": \"calm\" -> (none)"}},
        {{"optimize", "{}", "--dry-run"}, {": would be optimized"}},
        {{"copy", P("src.m4a"), "{}", "--dry-run"},
         {"title: \"Old\" -> \"From src\"", "picture 1: PNG, 69 bytes -> (none)"}},
    };
    for (bool readOnly : {false, true}) {
        if (readOnly) {
            MakeReadOnly("first.m4a");
            MakeReadOnly("last.m4a");
        }
        for (const char* name : {"first.m4a", "last.m4a"}) {
            const Bytes before = ReadAll(P(name));
            const Bytes source = ReadAll(P("src.m4a"));
            for (const Case& c : cases) {
                std::vector<std::string> args;
                for (const std::string& a : c.args) args.push_back(a == "{}" ? P(name) : a);
                SCOPED_TRACE(args[0] + " " + args[2] + " on " + name + (readOnly ? " (read-only)" : ""));
                RunResult r = Ok(args);
                for (const std::string& s : c.says)
                    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
                EXPECT_EQ(r.out.find(P(name)), 0u) << r.out;
                EXPECT_EQ(ReadAll(P(name)), before);
                EXPECT_EQ(ReadAll(P("src.m4a")), source);
            }
        }
    }
    EXPECT_FALSE(Exists(P("new-folder")));
    // Several files in one dry run, on several threads too.
    RunResult r = Ok({"remove", P("first.m4a"), P("last.m4a"), "--dry-run", "-j", "2"});
    EXPECT_LT(r.out.find(P("first.m4a") + ": would change title"),
              r.out.find(P("last.m4a") + ": would change title"));
}

TEST_F(CliWriteTest, ASaveThatLosesFastStartIsFollowedByAnOptimize) {
    std::string lyrics(100000, 'l');  // more than any room beside the movie atom
    ASSERT_TRUE(WriteAll(P("lyrics.txt"), Raw(lyrics)));
    ASSERT_TRUE(MoovFirst("first.m4a"));
    ASSERT_FALSE(MoovFirst("last.m4a"));
    const std::string audio = AudioPackets(dir_, "first.m4a");
    ASSERT_FALSE(audio.empty());
    struct Case {
        std::vector<std::string> args;
        const char* item;  // what mutagen then reads
    } cases[] = {
        {{"set", "{}", "--lyrics", "@" + P("lyrics.txt")}, "\xC2\xA9lyr"},
        {{"cover", "{}", "--add", P("pic.png")}, "covr"},
        {{"copy", P("src.m4a"), "{}"}, "\xC2\xA9lyr"},
        {{"remove", "{}"}, nullptr},
    };
    Ok({"set", P("src.m4a"), "--lyrics", "@" + P("lyrics.txt")});
    bool optimizedOnce = false;
    for (const Case& c : cases) {
        for (bool fastStart : {true, false}) {
            std::string why;
            ASSERT_TRUE(MakeAudioFiles(dir_, {"first.m4a"}, true, &why)) << why;
            // Something to remove, in a file that still starts fast.
            Ok({"set", P("first.m4a"), "--title", "Prepared"});
            ASSERT_TRUE(MoovFirst("first.m4a"));
            std::vector<std::string> args;
            for (const std::string& a : c.args) args.push_back(a == "{}" ? P("first.m4a") : a);
            if (!fastStart) args.push_back("--no-fast-start");
            SCOPED_TRACE(args[0] + (fastStart ? "" : " --no-fast-start"));
            RunResult r = Ok(args);
            // Whether the library's save kept the movie atom first depends on
            // the room beside it; what the tool adds: with fast start the
            // file ends with its movie atom first, and it says when it had
            // to optimize; without, it says when the file lost it.
            bool first = MoovFirst("first.m4a");
            bool optimized = r.out.find("optimized after saving") != std::string::npos;
            bool lost = r.out.find("now follows the media") != std::string::npos;
            if (fastStart) {
                EXPECT_TRUE(first);
                EXPECT_FALSE(lost) << r.out;
                optimizedOnce = optimizedOnce || optimized;
            } else {
                EXPECT_EQ(lost, !first) << r.out;
                EXPECT_FALSE(optimized) << r.out;
            }
            MutagenTags tags = ReadMutagenTags(dir_, "first.m4a");
            if (c.item)
                EXPECT_EQ(tags[c.item].size(), 1u);
            else
                EXPECT_EQ(tags.count("\xC2\xA9nam"), 0u);
            EXPECT_EQ(AudioPackets(dir_, "first.m4a"), audio);
            EXPECT_TRUE(ProbesAsAac(dir_, "first.m4a"));
        }
    }
    // 100 KB more do not fit beside the movie atom of a small file: at least
    // that save moved it, and the tool put it back.
    EXPECT_TRUE(optimizedOnce);

    // A file whose movie atom already followed the media is saved as it is.
    RunResult r = Ok({"set", P("last.m4a"), "--lyrics", "@" + P("lyrics.txt")});
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(MoovFirst("last.m4a"));
    EXPECT_EQ(ReadMutagenTags(dir_, "last.m4a")["\xC2\xA9lyr"], std::vector<std::string>{lyrics});
}

}  // namespace
}  // namespace velmor_cli_test

#endif
