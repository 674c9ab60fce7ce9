// What the tool says: the README's sample is exactly what `info` prints for
// the sample file; refusals and failures name one cause each; the video line
// says what its number is; and output that cannot be written is a failure.
#if defined(VELMOR_CLI_PATH)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "file/track_files.h"
#include "interop/tool_runner.h"

namespace velmor_cli_test {
namespace {

namespace b = velmor::test;

const char* kSample = VELMOR_FIXTURES_DIR "/sample.m4a";

std::string Str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Standard error without the carriage returns it has in text mode on Windows.
std::string Lines(std::string err) {
    size_t at;
    while ((at = err.find("\r\n")) != std::string::npos) err.erase(at, 1);
    return err;
}

class CliOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ScratchFolder();
        file_ = Join(dir_, "sample.m4a");
        sample_ = ReadBytes(kSample);
        ASSERT_FALSE(sample_.empty()) << kSample;
        ASSERT_TRUE(WriteBytes(file_, sample_));
    }

    std::string dir_;
    std::string file_;
    Bytes sample_;
};

// The README's first ```sh block ends in `velmor info` of the sample; the
// ```text block after it is what that prints, line for line (the same
// blocks a check on a fresh machine compares).
TEST_F(CliOutputTest, TheReadmeSampleIsWhatInfoPrints) {
    std::string readme = Str(ReadBytes(VELMOR_README_PATH));
    ASSERT_FALSE(readme.empty()) << VELMOR_README_PATH;
    size_t sh = readme.find("```sh\n");
    ASSERT_NE(sh, std::string::npos);
    size_t shEnd = readme.find("```", sh + 6);
    ASSERT_NE(shEnd, std::string::npos);
    std::string command = readme.substr(sh + 6, shEnd - sh - 6);
    EXPECT_NE(command.find("velmor info tests/fixtures/sample.m4a\n"), std::string::npos) << command;
    size_t text = readme.find("```text\n", shEnd + 3);
    ASSERT_NE(text, std::string::npos);
    size_t textEnd = readme.find("```", text + 8);
    ASSERT_NE(textEnd, std::string::npos);
    std::string shown = readme.substr(text + 8, textEnd - text - 8);

    RunResult r = RunVelmor({"info", kSample});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, shown);

    // The C example it shows is examples/tag.c as it stands.
    size_t c = readme.find("```c\n");
    ASSERT_NE(c, std::string::npos);
    size_t cEnd = readme.find("```", c + 5);
    ASSERT_NE(cEnd, std::string::npos);
    std::string readmePath = VELMOR_README_PATH;
    std::string example =
        Str(ReadBytes(readmePath.substr(0, readmePath.size() - 9) + "examples/tag.c"));
    ASSERT_FALSE(example.empty());
    EXPECT_EQ(readme.substr(c + 5, cEnd - c - 5), example);
}

TEST_F(CliOutputTest, GenreNumbersOutOfRangeAreRefusedAlike) {
    // A number outside 0..191, with or without a sign, is refused with the
    // same line; a text that only begins with a sign is a genre text.
    for (const char* value : {"192", "70000", "-1", "-0", "+1", "-192", "+191"}) {
        SCOPED_TRACE(value);
        RunResult r = RunVelmor({"set", file_, "--genre", value});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(Lines(r.err), std::string("velmor: --genre takes an ID3 genre number from 0 to 191 or a "
                                     "text, not '") +
                             value + "' (see velmor --help)\n");
        EXPECT_EQ(ReadBytes(file_), sample_);
    }
    for (const char* value : {"-", "-1a", "+ Jazz", "Drum-1"}) {
        SCOPED_TRACE(value);
        RunResult r = RunVelmor({"set", file_, "--genre", value, "--no-fast-start"});
        EXPECT_EQ(r.status, 0) << r.err;
        r = RunVelmor({"info", file_});
        EXPECT_NE(r.out.find(std::string("\ngenre:             ") + value + "\n"), std::string::npos)
            << r.out;
    }
}

TEST_F(CliOutputTest, AFolderForRThatIsNotThereOrNoFolderSaysWhich) {
    struct Case {
        std::string path;
        const char* says;
    } cases[] = {
        {Join(dir_, "nodir"), ": no such folder\n"},
        {Join(dir_, "nodir") + "/", ": no such folder\n"},
        {file_, ": is not a folder\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        for (const char* command : {"info", "set"}) {
            std::vector<std::string> args = {command, "-r", c.path};
            if (std::string(command) == "set") args.insert(args.end(), {"--title", "x"});
            RunResult r = RunVelmor(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(Lines(r.err), "velmor: " + c.path + c.says);
        }
    }
    EXPECT_EQ(ReadBytes(file_), sample_);
    EXPECT_FALSE(Exists(Join(dir_, "nodir")));
}

TEST_F(CliOutputTest, TheVideoLineSaysWhatItsNumberIs) {
    b::EsdsFields visual;
    visual.objectTypeId = 0x20;
    visual.streamType = 4;
    struct Case {
        b::Atom entry;
        const char* line;
    } cases[] = {
        {b::OpaqueEntry("avc1"), "video:             track 1, H.264 (avc1) (videoCodec 4082)\n"},
        {b::Mp4vEntry(visual), "video:             track 1, MPEG-4 Visual (videoCodec 32)\n"},
        {b::OpaqueEntry("s263"), "video:             track 1, other (videoCodec 4081)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        b::TrackLayout video = b::TrackOf(1, "vide");
        video.sampleEntries = {c.entry};
        b::MovieLayout m;
        m.traks = {b::Trak(video), b::Trak(b::TrackOf(2))};
        m.media = Bytes(400, 0x33);
        std::string path = Join(dir_, "video.mp4");
        ASSERT_TRUE(WriteBytes(path, b::Movie(m)));
        RunResult r = RunVelmor({"info", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
}

TEST_F(CliOutputTest, OutputThatCannotBeWrittenIsAFailure) {
#if defined(_WIN32)
    GTEST_SKIP() << "/dev/full and closing a descriptor from the shell are POSIX";
#else
    velmor_interop::ToolDir dir;
    ASSERT_TRUE(dir.ok());
    std::string tool = velmor_interop::Quote(VELMOR_CLI_PATH);
    std::string file = velmor_interop::Quote(file_);
    // A full disk, and a standard output that was closed: each command
    // exits 1 with one line that says so. tree --fields writes more than a
    // buffer holds, so an earlier write fails first.
    for (const char* to : {">/dev/full", ">&-"}) {
        for (const char* command : {"info", "info --json", "tree --fields", "--help", "--version"}) {
            std::string script = tool + " " + command +
                                 (std::string(command).compare(0, 2, "--") == 0 ? "" : " " + file) +
                                 " " + to;
            SCOPED_TRACE(script);
            std::string err;
            EXPECT_EQ(velmor_interop::RunShell(dir, script, nullptr, &err), 1) << err;
            EXPECT_EQ(err.find("velmor: the output could not be written"), 0u) << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        }
    }
    // Written output still succeeds.
    std::string out;
    EXPECT_EQ(velmor_interop::RunShell(dir, tool + " info " + file, &out), 0);
    EXPECT_NE(out.find("title:"), std::string::npos);
    EXPECT_EQ(ReadBytes(file_), sample_);
#endif
}

}  // namespace
}  // namespace velmor_cli_test

#endif  // VELMOR_CLI_PATH
