// velmor's failure lines: one line per file that says what happened, with
// names escaped, for each way a file can fail to open or save; and the
// refusals of cover (a picture that is not an image, a file already there),
// with the files left byte for byte as they were. Run as a process on files
// that ffmpeg made.
#if defined(VELMOR_CLI_PATH)

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "cli/media_files.h"
#include "interop/tiny_images.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace velmor_cli_test {
namespace {

using velmor_interop::Bytes;
using velmor_interop::Quote;
using velmor_interop::ReadAll;
using velmor_interop::RunShell;
using velmor_interop::ToolDir;
using velmor_interop::WriteAll;

// Turns a text into the type that WriteAll takes and ReadAll gives, so that file contents can be
// compared with == directly.
Bytes Raw(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Counts newline characters, so an expected count of 1 also checks that the failure line ends with
// its newline.
size_t Lines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

// good_ holds the bytes of good.m4a as ffmpeg made it. It serves as material for other files (cut
// short, or made read-only) and as the reference that a refused command left a file alone. SetUp
// asks for ffmpeg alone; the one test that reads tags back checks for mutagen itself.
class CliErrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!velmor_interop::HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
        ASSERT_TRUE(dir_.ok());
        std::string why;
        ASSERT_TRUE(MakeAudioFiles(dir_, {"good.m4a"}, true, &why)) << why;
        good_ = ReadAll(P("good.m4a"));
    }

    std::string P(const std::string& name) const { return dir_.Native(name); }
    // Scripts name files relative to the folder, as in "cp good.m4a other.m4a", while velmor's
    // arguments are built with P.
    int Sh(const std::string& script) { return RunShell(dir_, script); }

    ToolDir dir_;
    Bytes good_;
};

TEST_F(CliErrorsTest, EachFailureSaysWhatHappenedOnOneLine) {
    // A fragmented file with a fragment before its movie atom, one cut
    // short, one that is text, and one read-only.
    ASSERT_EQ(Sh("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i sine=duration=1 -c:a aac "
                 "-movflags frag_keyframe+empty_moov -y frag.m4a"),
              0);
    Bytes frag = Raw(std::string("\0\0\0\x10moof\0\0\0\x08mfhd", 16));
    Bytes made = ReadAll(P("frag.m4a"));
    frag.insert(frag.end(), made.begin(), made.end());
    ASSERT_TRUE(WriteAll(P("frag.m4a"), frag));
    Bytes cut(good_.begin(), good_.begin() + 600);
    ASSERT_TRUE(WriteAll(P("cut.m4a"), cut));
    ASSERT_TRUE(WriteAll(P("text.m4a"), Raw("just some words, which are not a movie\n")));
    ASSERT_TRUE(WriteAll(P("tiny.m4a"), Raw("abc")));
    ASSERT_TRUE(WriteAll(P("ro.m4a"), good_));
    ASSERT_EQ(Sh("chmod 0444 ro.m4a && mkdir folder.m4a"), 0);
    struct Case {
        std::vector<std::string> args;  // {} is the file
        const char* file;
        const char* says;
        const char* never = nullptr;  // a second cause the line must not name
    } cases[] = {
        {{"info", "{}"}, "missing.m4a", ": no such file (status 7: "},
        {{"set", "{}", "--title", "x"}, "missing.m4a", ": no such file (status 7: "},
        {{"set", "{}", "--title", "x"}, "folder.m4a", ": is a directory"},
        {{"info", "--json", "{}"}, "folder.m4a", ": is a directory"},
        {{"set", "{}", "--title", "x"}, "ro.m4a", ": the file is read-only (status 7: "},
        {{"remove", "{}"}, "ro.m4a", ": the file is read-only (status 7: "},
        {{"cover", "{}", "--add", P("pic.png")}, "ro.m4a", ": the file is read-only (status 7: "},
        {{"info", "{}"}, "text.m4a", ": not an MPEG-4 file (status 22: "},
        {{"set", "{}", "--title", "x"}, "text.m4a", ": not an MPEG-4 file (status 22: "},
        {{"info", "{}"}, "tiny.m4a", ": empty or too short, not an MPEG-4 file (status "},
        {{"info", "{}"}, "cut.m4a", ": damaged: cut short, an atom runs past the end of the file (status ", "no track"},
        {{"set", "{}", "--title", "x"}, "cut.m4a", ": damaged: cut short, an atom runs past the end of the file (status ", "no track"},
        {{"set", "{}", "--title", "x"}, "frag.m4a", ": fragmented, with positions velmor cannot move, which velmor cannot save (status 10: "},
        {{"optimize", "{}"}, "missing.m4a", ": no such file (status 7: "},
        {{"optimize", "{}"}, "text.m4a", ": not optimized: not an MPEG-4 file (status 22: "},
        {{"copy", P("good.m4a"), "{}"}, "ro.m4a", ": the file is read-only (status 7: "},
    };
    ASSERT_TRUE(WriteAll(P("pic.png"), Raw(velmor_interop::kTinyPng)));
    std::vector<std::string> names = {"frag.m4a", "cut.m4a", "text.m4a", "tiny.m4a", "ro.m4a"};
    std::vector<Bytes> before;
    for (const std::string& n : names) before.push_back(ReadAll(P(n)));
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a == "{}" ? P(c.file) : a);
        SCOPED_TRACE(args[0] + " on " + c.file);
        RunResult r = RunVelmor(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.find("velmor: " + P(c.file) + c.says), 0u) << r.err;
        if (c.never) EXPECT_EQ(r.err.find(c.never), std::string::npos) << r.err;
    }
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ReadAll(P(names[i])), before[i]) << names[i];
    EXPECT_FALSE(Exists(P("missing.m4a")));
}

TEST_F(CliErrorsTest, OptimizeInAReadOnlyFolderSaysSo) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX permission bits";
#else
    // Mode 0555 takes the write permission from the folder and not from the song, so the message
    // has to name the folder.
    ASSERT_EQ(Sh("mkdir locked && cp good.m4a locked/song.m4a && chmod 0555 locked"), 0);
    RunResult r = RunVelmor({"optimize", P("locked/song.m4a")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(": the folder " + P("locked") + " is read-only"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(P("locked/song.m4a")), good_);
    // A fourth entry would be a working file left behind.
    EXPECT_EQ(Sh("ls -a locked | wc -l | grep -qx 3"), 0);  // ., .. and the song
    // Ordinary users can remove the entries of a folder only while it is writable, so the
    // permission is put back. The checks after the run are EXPECTs and do not end the test, so
    // this line is reached even when one of them fails.
    ASSERT_EQ(Sh("chmod 0755 locked"), 0);
#endif
}

TEST_F(CliErrorsTest, AFileThatMayNotBeReadIsPermissionDenied) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX permission bits";
#else
    // The superuser reads whatever the bits say; the rest get "permission
    // denied".
    if (geteuid() == 0) GTEST_SKIP() << "running as root: no file is unreadable";
    RunResult r;
    // Mode 0200 leaves the owner the right to write but not to read, so the file is found and the
    // failure comes from opening it for reading.
    ASSERT_EQ(Sh("cp good.m4a secret.m4a && chmod 0200 secret.m4a"), 0);
    r = RunVelmor({"info", P("secret.m4a")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("velmor: " + P("secret.m4a") + ": permission denied (status 7: "), 0u) << r.err;
#endif
}

TEST_F(CliErrorsTest, NamesWithControlCharactersStayOnOneLine) {
    // Neither file is created: the command is meant to fail, and the checks are about how the name
    // is printed.
    for (const std::string& name : {std::string("two\nlines.m4a"), std::string("tab\there\x1b.m4a")}) {
        RunResult r = RunVelmor({"set", P(name), "--title", "x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
        // Builds the expected spelling: a newline becomes the two characters \n, a tab becomes \t,
        // and the escape character becomes \x1B with an upper-case digit. One replacement per
        // character is enough, as neither name holds the same one twice.
        std::string shown = name;
        size_t p;
        if ((p = shown.find('\n')) != std::string::npos) shown.replace(p, 1, "\\n");
        if ((p = shown.find('\t')) != std::string::npos) shown.replace(p, 1, "\\t");
        if ((p = shown.find('\x1b')) != std::string::npos) shown.replace(p, 1, "\\x1B");
#if defined(_WIN32)
        const char* says = ": not a valid file name";  // control characters are not allowed there
#else
        const char* says = ": no such file";
#endif
        EXPECT_NE(r.err.find(shown + says), std::string::npos) << r.err;
    }
}

TEST_F(CliErrorsTest, CoverTakesImagesOnlyAndKeepsFilesThatAreThere) {
    ASSERT_TRUE(WriteAll(P("pic.png"), Raw(velmor_interop::kTinyPng)));
    ASSERT_TRUE(WriteAll(P("notes.txt"), Raw("not a picture")));
    RunResult r = RunVelmor({"cover", P("good.m4a"), "--add", P("pic.png"), P("notes.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err), 1u);
    EXPECT_EQ(r.err.find("velmor: " + P("notes.txt") + ": is not a JPEG, PNG, BMP or GIF image"), 0u)
        << r.err;
    EXPECT_EQ(ReadAll(P("good.m4a")), good_);
    r = RunVelmor({"cover", P("good.m4a"), "--add", P("pic.png"), P("notes.txt"), "--force",
                   "--no-fast-start"});
    EXPECT_EQ(r.status, 0) << r.err;

    // --extract DIR/ makes the folders; what is already there stays unless
    // --force.
    std::string out = P("covers/nested") + "/";
    r = RunVelmor({"cover", P("good.m4a"), "--extract", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadAll(P("covers/nested/cover-1.png")), Raw(velmor_interop::kTinyPng));
    EXPECT_EQ(ReadAll(P("covers/nested/cover-2.bin")), Raw("not a picture"));
    ASSERT_TRUE(WriteAll(P("covers/nested/cover-2.bin"), Raw("mine")));
    r = RunVelmor({"cover", P("good.m4a"), "--extract", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("cover-1.png: already exists"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(P("covers/nested/cover-2.bin")), Raw("mine"));
    r = RunVelmor({"cover", P("good.m4a"), "--extract", out, "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadAll(P("covers/nested/cover-2.bin")), Raw("not a picture"));
    // Without the final separator a missing folder is taken for a slip.
    r = RunVelmor({"cover", P("good.m4a"), "--extract", P("nowhere")});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(Exists(P("nowhere")));

    // Several files: each picture under the file's own name.
    ASSERT_EQ(Sh("cp good.m4a other.m4a"), 0);
    r = RunVelmor({"cover", P("good.m4a"), P("other.m4a"), "--extract", P("both") + "/", "-j", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListFolder(P("both")), (std::vector<std::string>{"good-cover-1.png", "good-cover-2.bin",
                                                               "other-cover-1.png", "other-cover-2.bin"}));
}

#if !defined(_WIN32)
// A link planted at the name a picture is extracted to is never written
// through: without --force the name is refused, with it the link itself is
// replaced by the picture; a dangling link's target is never created.
TEST_F(CliErrorsTest, ExtractNeverWritesThroughALink) {
    ASSERT_TRUE(WriteAll(P("pic.png"), Raw(velmor_interop::kTinyPng)));
    RunResult r = RunVelmor({"cover", P("good.m4a"), "--add", P("pic.png"), "--no-fast-start"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(MakeFolder(P("out")));
    ASSERT_TRUE(WriteAll(P("victim"), Raw("precious")));
    ASSERT_EQ(::symlink(P("victim").c_str(), P("out/cover-1.png").c_str()), 0);
    r = RunVelmor({"cover", P("good.m4a"), "--extract", P("out") + "/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadAll(P("victim")), Raw("precious"));
    r = RunVelmor({"cover", P("good.m4a"), "--extract", P("out") + "/", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadAll(P("victim")), Raw("precious"));
    EXPECT_EQ(ReadAll(P("out/cover-1.png")), Raw(velmor_interop::kTinyPng));
    ASSERT_EQ(::unlink(P("out/cover-1.png").c_str()), 0);
    ASSERT_EQ(::symlink(P("dangling").c_str(), P("out/cover-1.png").c_str()), 0);
    r = RunVelmor({"cover", P("good.m4a"), "--extract", P("out") + "/", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(Exists(P("dangling")));
    EXPECT_EQ(ListFolder(P("out")), std::vector<std::string>{"cover-1.png"});
}

// A save whose change is in the file exits 0 although the optimize after it
// was refused (a second name makes the file one that cannot be replaced):
// standard error says that fast start was lost, and why.
TEST_F(CliErrorsTest, ARefusedOptimizeAfterASaveIsANoteAndExit0) {
    ASSERT_EQ(::link(P("good.m4a").c_str(), P("second-name.m4a").c_str()), 0);
    std::string title(6000, 'x');
    RunResult r = RunVelmor({"set", P("good.m4a"), "--title", title});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("note: saved, but fast start was lost"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("hard links"), std::string::npos) << r.err;
    Bytes saved = ReadAll(P("good.m4a"));
    EXPECT_NE(std::search(saved.begin(), saved.end(), title.begin(), title.end()), saved.end());
    EXPECT_EQ(ReadAll(P("second-name.m4a")), saved);
}
#endif

TEST_F(CliErrorsTest, NumbersMayHaveLeadingZeros) {
    if (!velmor_interop::HaveMutagen()) GTEST_SKIP() << "mutagen is not available";
    // The limit is on the value and not on the number of digits: this tempo has 13 digits and is
    // stored as 120. The one below also has 13 but means 1000000000, which is refused as a usage
    // error.
    RunResult r = RunVelmor({"set", P("good.m4a"), "--tempo", "0000000000120", "--track",
                             "00000000003/000000000012", "--no-fast-start"});
    EXPECT_EQ(r.status, 0) << r.err;
    MutagenTags t = ReadMutagenTags(dir_, "good.m4a");
    EXPECT_EQ(t["tmpo"], std::vector<std::string>{"120"});
    EXPECT_EQ(t["trkn"], std::vector<std::string>{"3/12"});
    r = RunVelmor({"set", P("good.m4a"), "--tempo", "0001000000000"});
    EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace velmor_cli_test

#endif
