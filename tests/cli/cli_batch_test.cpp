// velmor on many files: several on the command line and the media files of
// folders (-r), on several threads (-j), with one line per failure, the
// error objects of info --json, the progress line on a terminal, and "--".
// Run as a process on files that ffmpeg made; tags read back with mutagen.
#if defined(VELMOR_CLI_PATH)

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "cli/media_files.h"

namespace velmor_cli_test {
namespace {

using velmor_interop::Bytes;
using velmor_interop::ReadAll;
using velmor_interop::ToolDir;
using velmor_interop::WriteAll;

// Counts newline characters, so a last line without one is not counted: "a\nb\n" gives 2, "a\nb"
// gives 1 and an empty string 0. The tests use it to check that each failure takes exactly one
// line.
size_t Lines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

// googletest builds a new fixture object for each test, so no test sees the tags another one
// wrote. SetUp makes one real audio file and keeps its bytes in audio_; Put writes those bytes
// under other names, so ffmpeg need not run again for every input.
class CliBatchTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the bodies may rely
    // on audio_ not being empty.
    void SetUp() override {
        if (!velmor_interop::HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
        if (!velmor_interop::HaveMutagen())
            GTEST_SKIP() << "/usr/bin/python3 with mutagen is not available";
        ASSERT_TRUE(dir_.ok());
        std::string why;
        ASSERT_TRUE(MakeAudioFiles(dir_, {"one.m4a"}, true, &why)) << why;
        audio_ = ReadAll(P("one.m4a"));
        ASSERT_FALSE(audio_.empty());
    }

    std::string P(const std::string& name) const { return dir_.Native(name); }

    // A copy of the ffmpeg file under `name` (folders made as needed).
    void Put(const std::string& name) {
        // For "lib/deep/er/c.mp4" the folder part is "lib/deep/er". mkdir -p makes the missing
        // parents too and accepts a folder that is already there, so names may share folders and
        // come in any order. A plain name such as "a.m4a" needs no folder.
        size_t slash = name.rfind('/');
        if (slash != std::string::npos) {
            std::string script = "mkdir -p " + velmor_interop::Quote(dir_.Unix(name.substr(0, slash)));
            ASSERT_EQ(velmor_interop::RunShell(dir_, script), 0);
        }
        ASSERT_TRUE(WriteAll(Native(name), audio_)) << name;
    }

    // The native path of a relative name with "/" between its parts.
    std::string Native(const std::string& name) const {
        std::string n = name;
#if defined(_WIN32)
        std::replace(n.begin(), n.end(), '/', '\\');
#endif
        return P(n);
    }

    std::string Title(const std::string& name) {
        MutagenTags t = ReadMutagenTags(dir_, name);
        if (t.count("error")) return "error " + t["error"][0];
        return t.count("\xC2\xA9nam") ? t["\xC2\xA9nam"][0] : "(none)";
    }

    ToolDir dir_;
    Bytes audio_;
};

TEST_F(CliBatchTest, FoldersGiveTheirMediaFilesInAnyCase) {
    const std::vector<std::string> media = {"lib/a.m4a", "lib/B.M4A", "lib/deep/er/c.mp4",
                                            "lib/deep/d.m4b", "lib/e.Mov", "lib/f.m4r",
                                            "lib/g.m4v", "lib/h.3gp", "lib/i.m4p"};
    for (const std::string& m : media) Put(m);
    ASSERT_TRUE(WriteAll(Native("lib/notes.txt"), Bytes{'n', 'o'}));
    ASSERT_TRUE(WriteAll(Native("lib/deep/cover.jpg"), Bytes{0xFF, 0xD8, 0xFF}));
    ASSERT_TRUE(WriteAll(Native("lib/m4a"), Bytes{'x'}));  // no extension at all
    // The title changes with the thread count, J1 and then J3, so the second round can't pass on
    // tags left by the first.
    for (const char* jobs : {"1", "3"}) {
        RunResult r = RunVelmor({"set", "-r", P("lib"), "--title", std::string("J") + jobs, "-j", jobs});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const std::string& m : media) EXPECT_EQ(Title(m), std::string("J") + jobs) << m;
    }
    EXPECT_EQ(ReadAll(Native("lib/notes.txt")), (Bytes{'n', 'o'}));
    EXPECT_EQ(ReadAll(Native("lib/m4a")), (Bytes{'x'}));

    // info lists them in a stable order: each folder's names sorted, its
    // sub-folders where their names sort.
    RunResult r = RunVelmor({"info", "--json", "-r", P("lib")});
    ASSERT_EQ(r.status, 0) << r.err;
    Json list;
    std::string error;
    ASSERT_TRUE(ParseJson(r.out, &list, &error)) << error;
    ASSERT_EQ(list.size(), media.size());
    std::vector<std::string> names;
    // Cuts off the folder's path and the one separator after it, which leaves names relative to
    // lib.
    for (const Json& j : list.items) names.push_back(j["file"].text.substr(P("lib").size() + 1));
    // Upper case sorts before lower case, so B.M4A precedes a.m4a. The files of deep come between
    // a.m4a and e.Mov, and within deep the file d.m4b comes before the folder er.
    std::vector<std::string> expected = {"B.M4A", "a.m4a", "deep/d.m4b", "deep/er/c.mp4", "e.Mov",
                                         "f.m4r", "g.m4v", "h.3gp", "i.m4p"};
#if defined(_WIN32)
    for (std::string& e : expected) std::replace(e.begin(), e.end(), '/', '\\');
#endif
    EXPECT_EQ(names, expected);
}

TEST_F(CliBatchTest, AFailedFileDoesNotStopTheOthersAndEachFailsOnOneLine) {
    Put("a.m4a");
    Put("d.m4a");
    ASSERT_TRUE(WriteAll(P("b.m4a"), Bytes(100, 'x')));
    const Bytes bad = ReadAll(P("b.m4a"));
    std::vector<std::string> files = {P("a.m4a"), P("b.m4a"), P("missing.m4a"), P("d.m4a")};
    std::string sequential;
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::vector<std::string> args = {"set", "-j", jobs};
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), {"--title", std::string("T") + jobs});
        RunResult r = RunVelmor(args);
        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(Lines(r.err), 2u) << r.err;
        // The prefix "velmor: " is 8 characters long, so the first message must name b.m4a right
        // after it, also with four threads, because b.m4a precedes missing.m4a in the arguments.
        // If neither text is found, npos + 8 wraps to 7 and the check still fails.
        EXPECT_EQ(r.err.find(P("b.m4a")), r.err.find("velmor: ") + 8) << r.err;
        EXPECT_NE(r.err.find("not an MPEG-4 file"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(P("missing.m4a") + ": no such file"), std::string::npos) << r.err;
        EXPECT_EQ(Title("a.m4a"), std::string("T") + jobs);
        EXPECT_EQ(Title("d.m4a"), std::string("T") + jobs);
        EXPECT_EQ(ReadAll(P("b.m4a")), bad);

        // info --json has an object for each file, an error object for each
        // that failed, in the order of the files.
        args = {"info", "--json", "-j", jobs};
        args.insert(args.end(), files.begin(), files.end());
        r = RunVelmor(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(Lines(r.err), 2u) << r.err;
        Json list;
        std::string error;
        ASSERT_TRUE(ParseJson(r.out, &list, &error)) << error << r.out;
        ASSERT_EQ(list.size(), 4u);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(list[i]["file"].text, files[i]);
        EXPECT_EQ(list[1].Keys(), (std::vector<std::string>{"file", "status", "message"}));
        // The status inside an object tells the kind of failure for that file, while the process
        // itself returns 1 for both.
        EXPECT_EQ(list[1]["status"].number(), 22);
        EXPECT_EQ(list[2]["status"].number(), 7);
        EXPECT_EQ(list[2]["message"].text.compare(0, 12, "no such file"), 0) << list[2]["message"].text;
        EXPECT_TRUE(list[3].Has("tags"));
        EXPECT_EQ(list[3]["tags"]["title"].text, std::string("T") + jobs);
        // The threads print what one thread prints.
        std::string out = r.out;
        // The titles differ between the rounds, so T4 becomes T1 before the outputs are compared.
        // The loop ends because the replacement never makes a new T4. The first round goes through
        // the same step and is then kept as the reference.
        for (size_t p; (p = out.find("T4")) != std::string::npos;) out.replace(p, 2, "T1");
        if (sequential.empty()) sequential = out;
        else EXPECT_EQ(out, sequential);
    }

    // One bad file alone still gives its object.
    RunResult r = RunVelmor({"info", "--json", P("missing.m4a")});
    EXPECT_EQ(r.status, 1);
    Json one;
    std::string error;
    ASSERT_TRUE(ParseJson(r.out, &one, &error)) << error << r.out;
    // A single file gives a bare object rather than a list of one, so the members are read without
    // an index.
    EXPECT_EQ(one["file"].text, P("missing.m4a"));
    EXPECT_EQ(one["status"].number(), 7);
}

TEST_F(CliBatchTest, WorkersPrintInTheOrderOfTheFiles) {
    std::vector<std::string> files;
    for (int i = 0; i < 23; ++i) {
        std::string name = "f" + std::to_string(i) + ".m4a";
        Put(name);
        // The order is that of the arguments, not of sorted names: f2 comes before f10 here, but
        // would come after it if sorted.
        files.push_back(P(name));
    }
    std::vector<std::string> args = {"set"};
    args.insert(args.end(), files.begin(), files.end());
    // "@-" takes the value from standard input. It is given once and must reach all 23 files, and
    // the checks below expect it without its final newline.
    args.insert(args.end(), {"--album", "@-", "-j", "5"});
    RunResult r = RunVelmor(args, "Album from stdin\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string one;
    // 64 asks for more threads than there are files.
    for (const char* jobs : {"1", "2", "7", "64"}) {
        args = {"info", "-j", jobs};
        args.insert(args.end(), files.begin(), files.end());
        r = RunVelmor(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (one.empty()) {
            one = r.out;
            // Each file under its name, one blank line between them.
            size_t at = 0;
            for (const std::string& f : files) {
                // Each search starts where the previous name was found, so a name printed too
                // early is missed and the test fails.
                size_t p = one.find(f + "\n", at);
                ASSERT_NE(p, std::string::npos) << f;
                at = p;
            }
            EXPECT_EQ(std::count(one.begin(), one.end(), '\n') > 23 * 5, true);
            EXPECT_NE(one.find("album:             Album from stdin\n"), std::string::npos) << one;
        }
        EXPECT_EQ(r.out, one) << "-j " << jobs;
    }
    // Samples the first, middle and last file: 0, 11 and 22.
    for (int i = 0; i < 23; i += 11) {
        MutagenTags t = ReadMutagenTags(dir_, "f" + std::to_string(i) + ".m4a");
        // The literal is split because "a" and "b" are hex digits and would otherwise be read as
        // part of the \xA9 escape. "nam" needs no split, as "n" is not one.
        EXPECT_EQ(t["\xC2\xA9" "alb"], std::vector<std::string>{"Album from stdin"});
    }
}

TEST_F(CliBatchTest, ATerminalShowsProgressAndASum) {
#if defined(_WIN32)
    GTEST_SKIP() << "no pseudo-terminal on Windows";
#else
    Put("a.m4a");
    Put("c.m4a");
    // b.m4a is never made, so one of the three files must fail.
    RunResult r = RunVelmorOnTerminal(
        {"set", P("a.m4a"), P("b.m4a"), P("c.m4a"), "--title", "X", "-j", "2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("velmor: 0 done, 0 failed, 3 left"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("failed, 0 left"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(P("b.m4a") + ": no such file"), std::string::npos) << r.err;
    // The last line sums up.
    std::string tail = r.err.substr(r.err.rfind('\r', r.err.size() - 3) + 1);
    EXPECT_EQ(tail, "velmor: 3 files: 2 done, 1 failed\r\n") << r.err;
    // Without a terminal neither is printed: only the failure line.
    r = RunVelmor({"set", P("a.m4a"), P("b.m4a"), P("c.m4a"), "--title", "X", "-j", "2"});
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.find("done"), std::string::npos) << r.err;
#endif
}

TEST_F(CliBatchTest, DoubleDashEndsTheOptions) {
    Put("--odd.m4a");
    Put("-r");
    RunResult r = RunVelmor({"set", "--title", "Odd", "--", P("--odd.m4a"), P("-r")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Title("--odd.m4a"), "Odd");
    r = RunVelmor({"info", "--json", "--", P("-r")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"title\": \"Odd\""), std::string::npos) << r.out;
    // The old value in the expected line is the title written by the set at the top, so these
    // steps depend on their order.
    r = RunVelmor({"remove", "--dry-run", "--", P("--odd.m4a")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("would change title: \"Odd\" -> (none)"), std::string::npos) << r.out;
}

TEST_F(CliBatchTest, BadBatchOptionsAreUsageErrorsOrFailures) {
    Put("a.m4a");
    const Bytes before = ReadAll(P("a.m4a"));
    // Status 2 stands for a command line that is refused, 1 for a path after -r that can't be read
    // as a folder. Both --into cases offer more than one input for a single output, since the test
    // folder also holds one.m4a from SetUp.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"set", P("a.m4a"), "--title", "x", "-j", "0"}, 2},
        {{"set", P("a.m4a"), "--title", "x", "-j", "many"}, 2},
        {{"set", P("a.m4a"), "--title", "x", "-j"}, 2},
        {{"set", "--title", "x", "-r"}, 2},
        {{"info", "-r", P("no-such-folder")}, 1},
        {{"info", "-r", P("a.m4a")}, 1},
        {{"optimize", P("a.m4a"), P("a.m4a"), "--into", P("x.m4a")}, 2},
        {{"optimize", "-r", P("."), "--into", P("x.m4a")}, 2},
        {{"cover", P("a.m4a"), "--add", P("a.m4a"), "--delete", "1"}, 2},
        {{"copy", P("a.m4a")}, 2},
    };
    for (const Case& c : cases) {
        RunResult r = RunVelmor(c.args);
        // args[1] needs at least two arguments in every case; the shortest, copy, has just two.
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.args.back() << "\n" << r.err;
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
        // Even the set cases with a bad -j must leave the file as it was, so the options have to
        // be checked before anything is written.
        EXPECT_EQ(ReadAll(P("a.m4a")), before);
    }
    // No step here makes x.m4a, so any bytes in it would come from a refused --into.
    EXPECT_FALSE(velmor_interop::ReadAll(P("x.m4a")).size());
}

}  // namespace
}  // namespace velmor_cli_test

#endif
