// velmor chapters: listing, setting in both forms from each kind of list,
// clearing, and refusing bad lists, on ffmpeg files with and without a
// chapter track, with the movie atom first and last, and on ep7.m4b; what
// ffprobe (-show_chapters) and mutagen (the chapter list) read back, the
// audio packets, the no-op of setting what was listed, and the layout over
// repeated set/clear cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "cli/media_files.h"
#include "interop/tool_runner.h"

namespace velmor_cli_test {
namespace {

using velmor_interop::Quote;
using velmor_interop::RunShell;
using velmor_interop::ToolDir;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ffprobe's chapters as "MS TITLE" lines, starts in milliseconds.
std::string Ffprobe(const ToolDir& dir, const std::string& name) {
    std::string out;
    RunShell(dir,
             "/usr/bin/ffprobe -v error -show_chapters -of csv=p=0 " + Quote(dir.Unix(name)) +
                 " | /usr/bin/awk -F, '{ printf \"%.0f \", $4 * 1000; "
                 "for (i = 7; i <= NF; i++) printf \"%s%s\", $i, (i < NF ? \",\" : \"\"); "
                 "print \"\" }'",
             &out);
    return out;
}

// mutagen's chapters (the chapter list) as "MS TITLE" lines.
std::string Mutagen(const ToolDir& dir, const std::string& name) {
    std::string out;
    RunShell(dir,
             "/usr/bin/python3 -c 'import sys, mutagen.mp4 as m\n"
             "f = m.MP4(sys.argv[1])\n"
             "for c in (f.chapters or []): print(\"%d %s\" % (round(c.start * 1000), c.title))' " +
                 Quote(dir.Unix(name)),
             &out);
    return out;
}

// The top-level atoms with their sizes.
std::string Layout(const Bytes& b) {
    std::string s;
    uint64_t pos = 0;
    while (b.size() - pos >= 8) {
        uint64_t size = (uint64_t(b[pos]) << 24) | (uint64_t(b[pos + 1]) << 16) |
                        (uint64_t(b[pos + 2]) << 8) | b[pos + 3];
        if (size < 8 || size > b.size() - pos) break;
        s += std::string(b.begin() + pos + 4, b.begin() + pos + 8) + ":" + std::to_string(size) + " ";
        pos += size;
    }
    return s;
}

const char kList[] = "0:00:00.000 Intro\n0:00:00.400 Verse \xC3\xA9\n0:00:00.750 Outro\n";
const char kShown[] = "0 Intro\n400 Verse \xC3\xA9\n750 Outro\n";

class CliChapters : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_FFMPEG_AND_MUTAGEN();
        ASSERT_TRUE(dir_.ok());
        std::string why;
        ASSERT_TRUE(MakeAudioFiles(dir_, {"last.m4a"}, false, &why)) << why;
        ASSERT_TRUE(MakeAudioFiles(dir_, {"first.m4a"}, true, &why)) << why;
        // With a chapter track and a chapter list, as ffmpeg muxes chapters.
        const char meta[] =
            ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=Old one\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Old two\n";
        ASSERT_TRUE(velmor_interop::WriteAll(dir_.Native("meta.txt"),
                                             velmor_interop::Bytes(meta, meta + sizeof(meta) - 1)));
        std::string err;
        ASSERT_EQ(RunShell(dir_,
                           "/usr/bin/ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1"
                           " -i meta.txt -map 0 -map_chapters 1 -c:a aac -b:a 64k track.m4a",
                           nullptr, &err),
                  0)
            << err;
        ASSERT_TRUE(WriteBytes(dir_.Native("list.txt"), ToBytes(kList)));
    }
    ToolDir dir_;
};

TEST_F(CliChapters, SetIsReadBackByFfprobeAndMutagenAndKeepsTheAudio) {
    for (const char* name : {"last.m4a", "first.m4a", "track.m4a"}) {
        SCOPED_TRACE(name);
        std::string file = dir_.Native(name);
        std::string before = AudioPackets(dir_, name);
        ASSERT_FALSE(before.empty());
        RunResult r = RunVelmor({"chapters", file, "--set", dir_.Native("list.txt")});
        ASSERT_EQ(r.status, 0) << r.err;
        // A movie atom that came first stays first: the file is optimized
        // after the save, the chapter block's mark being no media.
        if (std::string(name) == "first.m4a") {
            long long moov = -1, mdat = -1;
            MoovAndMdat(ReadBytes(file), &moov, &mdat);
            EXPECT_LT(moov, mdat) << r.err;
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(Ffprobe(dir_, name), kShown);
        EXPECT_EQ(Mutagen(dir_, name), kShown);
        EXPECT_EQ(AudioPackets(dir_, name), before);
        r = RunVelmor({"chapters", file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kList);
        // What was listed, set again: nothing changes, byte for byte.
        Bytes set = ReadBytes(file);
        r = RunVelmor({"chapters", file, "--set", "-"}, r.out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadBytes(file), set);
        // The JSON of info --json, set again: the same.
        RunResult json = RunVelmor({"info", "--json", file});
        ASSERT_EQ(json.status, 0);
        r = RunVelmor({"chapters", file, "--set", "-"}, json.out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadBytes(file), set);
        // Cleared: neither form is left, the audio as it was.
        r = RunVelmor({"chapters", file, "--clear"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Ffprobe(dir_, name), "");
        EXPECT_EQ(Mutagen(dir_, name), "");
        EXPECT_EQ(RunVelmor({"chapters", file}).out, "");
        EXPECT_EQ(AudioPackets(dir_, name), before);
    }
}

TEST_F(CliChapters, TheThreeFormsOfAListSetTheSameChapters) {
    std::string ff =
        ";FFMETADATA1\ntitle=x\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=400\ntitle=Intro\n"
        "[CHAPTER]\nTIMEBASE=1/44100\nSTART=17640\nEND=33075\ntitle=Verse \xC3\xA9\n"
        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=750\nEND=1000\ntitle=Outro\n";
    std::string json =
        "{\"chapters\": [{\"start\": 0, \"title\": \"Intro\"}, {\"start\": 0.4, \"title\": "
        "\"Verse \xC3\xA9\"}, {\"start\": 0.750, \"duration\": 1, \"title\": \"Outro\"}]}";
    for (const std::string& list : {std::string(kList), ff, json}) {
        SCOPED_TRACE(list);
        std::string file = dir_.Native("last.m4a");
        RunResult r = RunVelmor({"chapters", file, "--set", "-"}, list);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(RunVelmor({"chapters", file}).out, kList);
        ASSERT_EQ(RunVelmor({"chapters", file, "--clear"}).status, 0);
    }
}

TEST_F(CliChapters, BadListsChangeNothing) {
    struct Case {
        const char* what;
        std::string list;
        const char* says;
    } cases[] = {
        {"out of order", "0:00:00.500 B\n0:00:00.200 A\n", "not after the chapter before it"},
        {"the same start twice", "0:00:00.000 A\n0:00:00.000 B\n", "not after the chapter before it"},
        {"past the end of the audio", "0:00:00.000 A\n0:00:05.000 B\n", "end of the audio"},
        {"an empty title", "0:00:00.000 A\n0:00:00.500\n", "no title"},
        {"a title that is not UTF-8", "0:00:00.000 A\n0:00:00.500 B\xFF\n", "not UTF-8"},
        {"not a time", "zero A\n", "not a time"},
        {"minutes of 60", "0:60:00.000 A\n", "not a time"},
        {"JSON without chapters", "{\"tags\": {}}", "no \"chapters\""},
        {"FFMETADATA without START", ";FFMETADATA1\n[CHAPTER]\ntitle=A\n", "START"},
    };
    std::string file = dir_.Native("track.m4a");
    Bytes before = ReadBytes(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = RunVelmor({"chapters", file, "--set", "-"}, c.list);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(ReadBytes(file), before);
    }
    // A file without an audio track: the ffmpeg file with its track's
    // handler renamed.
    Bytes b = before;
    std::string s = Str(b);
    size_t soun = s.find("soun");
    ASSERT_NE(soun, std::string::npos);
    b[soun] = 'x';
    std::string noAudio = dir_.Native("no-audio.m4a");
    ASSERT_TRUE(WriteBytes(noAudio, b));
    RunResult r = RunVelmor({"chapters", noAudio, "--set", dir_.Native("list.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no audio track"), std::string::npos) << r.err;
    EXPECT_EQ(ReadBytes(noAudio), b);
    // A dry run says what would change and writes nothing.
    r = RunVelmor({"chapters", file, "--set", dir_.Native("list.txt"), "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("would set"), std::string::npos) << r.out;
    EXPECT_EQ(ReadBytes(file), before);
}

// Each set writes a small mdat of its own, and each clear gives it back;
// the saves alternate the movie atom between two places. From the first
// set and clear on, every cycle leaves the file as the first one did (size
// and layout), and every set after the first as the second set did (the
// first set may have the file optimized, or finds one place fewer), with
// and without keeping fast start, for movie atoms first and last, with
// ffmpeg's chapter track and without it, for ep7.m4b and for files velmor
// optimized (whose movie atom's place must take the clear's).
TEST_F(CliChapters, EveryCycleLeavesTheLayoutOfTheFirst) {
    ASSERT_EQ(RunShell(dir_,
                       "/usr/bin/ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1"
                       " -i meta.txt -map 0 -map_chapters 1 -c:a aac -b:a 64k"
                       " -movflags +faststart track-first.m4a",
                       nullptr, nullptr),
              0);
    ASSERT_TRUE(velmor_interop::CopyAll(VELMOR_CORPUS_DIR "/mutagen/ep7.m4b", dir_.Native("ep7.m4b")));
    // Files velmor optimized, from the movie atom first and last.
    for (const char* name : {"first", "last"}) {
        std::string optimized = dir_.Native(std::string("optimized-") + name + ".m4a");
        ASSERT_TRUE(velmor_interop::CopyAll(dir_.Native(std::string(name) + ".m4a"), optimized));
        ASSERT_EQ(RunVelmor({"optimize", optimized}).status, 0);
    }
    for (const char* name : {"last.m4a", "first.m4a", "track.m4a", "track-first.m4a", "ep7.m4b",
                             "optimized-first.m4a", "optimized-last.m4a"}) {
        // Whether the set and the clear keep fast start (an optimize after
        // a save that lost it).
        const bool modes[][2] = {{true, true}, {true, false}, {false, false}};
        for (const bool* keep : modes) {
            std::string mode = std::string(keep[0] ? "keep-" : "no-") + (keep[1] ? "keep-" : "no-");
            SCOPED_TRACE(mode + name);
            std::string file = dir_.Native(mode + name);
            ASSERT_TRUE(velmor_interop::CopyAll(dir_.Native(name), file));
            std::vector<std::string> set = {"chapters", file, "--set", dir_.Native("list.txt")};
            std::vector<std::string> clear = {"chapters", file, "--clear"};
            if (!keep[0]) set.push_back("--no-fast-start");
            if (!keep[1]) clear.push_back("--no-fast-start");
            std::vector<std::string> afterSet, afterClear;
            for (int cycle = 0; cycle < 6; ++cycle) {
                ASSERT_EQ(RunVelmor(set).status, 0);
                ASSERT_EQ(RunVelmor({"chapters", file}).out, kList);
                Bytes b = ReadBytes(file);
                afterSet.push_back(std::to_string(b.size()) + ": " + Layout(b));
                ASSERT_EQ(RunVelmor(clear).status, 0);
                ASSERT_EQ(RunVelmor({"chapters", file}).out, "");
                b = ReadBytes(file);
                afterClear.push_back(std::to_string(b.size()) + ": " + Layout(b));
            }
            for (int cycle = 1; cycle < 6; ++cycle) {
                EXPECT_EQ(afterClear[cycle], afterClear[0]) << "cycle " << cycle + 1;
                if (cycle > 1) EXPECT_EQ(afterSet[cycle], afterSet[1]) << "cycle " << cycle + 1;
            }
            // One mdat of chapters at most, and none once cleared.
            for (const std::string& l : afterClear) {
                size_t mdats = 0;
                for (size_t p = l.find("mdat"); p != std::string::npos; p = l.find("mdat", p + 1))
                    ++mdats;
                EXPECT_EQ(mdats, 1u) << l;
            }
        }
    }
}

TEST(CliChaptersCorpus, Ep7ListsItsChapterAndTakesNewOnes) {
    RunResult r = RunVelmor({"chapters", VELMOR_CORPUS_DIR "/mutagen/ep7.m4b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:00:00.000 Chapter 1\n");
    r = RunVelmor({"info", VELMOR_CORPUS_DIR "/mutagen/ep7.m4b"});
    EXPECT_NE(r.out.find("chapter:           0:00:00.000 Chapter 1\n"), std::string::npos) << r.out;
    if (!velmor_interop::HaveFfmpeg() || !velmor_interop::HaveMutagen()) return;
    ToolDir dir;
    ASSERT_TRUE(velmor_interop::CopyAll(VELMOR_CORPUS_DIR "/mutagen/ep7.m4b", dir.Native("ep7.m4b")));
    std::string before = AudioPackets(dir, "ep7.m4b");
    r = RunVelmor({"chapters", dir.Native("ep7.m4b"), "--set", "-"},
                  "0:00:00.000 Intro\n0:00:01.000 Verse\n0:00:01.500 Outro\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Ffprobe(dir, "ep7.m4b"), "0 Intro\n1000 Verse\n1500 Outro\n");
    EXPECT_EQ(Mutagen(dir, "ep7.m4b"), "0 Intro\n1000 Verse\n1500 Outro\n");
    EXPECT_EQ(AudioPackets(dir, "ep7.m4b"), before);
}

}  // namespace
}  // namespace velmor_cli_test
