// Chapters against ffprobe (-show_chapters) and mutagen (which reads the
// chapter list only): files that ffmpeg makes with both forms, the same
// files with one form hidden (its atom's type changed) or with the forms
// disagreeing, and the corpus's ep7.m4b.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "interop/tool_runner.h"
#include "velmor/file.h"

namespace velmor_interop {
namespace {

#define REQUIRE_FFMPEG()                                                       \
    do {                                                                       \
        if (!HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available"; \
    } while (0)

// One chapter as all three readers are compared: start in whole milliseconds and the title's
// bytes. Ends and durations are left out, so equal marks say nothing about them.
struct Mark {
    long long startMs;
    std::string title;
    bool operator==(const Mark& o) const { return startMs == o.startMs && title == o.title; }
};

// Lets gtest print a mark as its start and title when an EXPECT_EQ on two lists fails, instead of
// a dump of bytes.
std::ostream& operator<<(std::ostream& os, const Mark& m) {
    return os << m.startMs << " " << m.title;
}

// Parses the "start title" lines that the ffprobe and mutagen commands print. The split is at the
// first space, so a title may hold spaces itself: "1500 Part two" gives 1500 and "Part two". A
// line without a space is skipped; a start followed by a space and nothing else gives an empty
// title.
std::vector<Mark> Lines(const std::string& out) {
    std::vector<Mark> marks;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        marks.push_back({std::atoll(line.substr(0, space).c_str()), line.substr(space + 1)});
    }
    return marks;
}

// ffprobe's chapters: start in milliseconds and title.
std::vector<Mark> Ffprobe(const ToolDir& dir, const std::string& name) {
    std::string out;
    // The fourth csv field is the start in seconds and the title begins at the seventh. A comma
    // inside a title splits it into more fields, so awk joins fields 7 to NF with commas again. A
    // start of 1.500000 is printed as 1500.
    RunShell(dir,
             "/usr/bin/ffprobe -v error -show_chapters -of csv=p=0 " + Quote(dir.Unix(name)) +
                 " | /usr/bin/awk -F, '{ printf \"%.0f \", $4 * 1000; "
                 "for (i = 7; i <= NF; i++) printf \"%s%s\", $i, (i < NF ? \",\" : \"\"); "
                 "print \"\" }'",
             &out);
    return Lines(out);
}

// mutagen's chapters (the chapter list).
std::vector<Mark> Mutagen(const ToolDir& dir, const std::string& name) {
    std::string out;
    // "or []" covers a file for which mutagen has no chapters, which then gives an empty list. The
    // exit status is not looked at, so a script that fails shows as missing marks in the
    // comparison.
    RunShell(dir,
             "/usr/bin/python3 -c 'import sys, mutagen.mp4 as m\n"
             "f = m.MP4(sys.argv[1])\n"
             "for c in (f.chapters or []): print(\"%d %s\" % (round(c.start * 1000), c.title))' " +
                 Quote(dir.Unix(name)),
             &out);
    return Lines(out);
}

std::vector<Mark> Velmor(const std::string& native, velmor::ChapterForms* forms = nullptr) {
    velmor::File f(native);
    std::vector<Mark> marks;
    for (const velmor::Chapter& c : f.Chapters(forms)) {
        EXPECT_GT(c.timeScale, 0u);
        // Half the time scale is added so that the division rounds to the nearest millisecond, as
        // the tools' output is rounded. At 44100, start 66149 gives (66149000 + 22050) / 44100 =
        // 1500, where plain division would give 1499.
        marks.push_back({(long long)((c.start * 1000 + c.timeScale / 2) / c.timeScale), c.title});
    }
    return marks;
}

// The time base of 1/1000 makes each START a millisecond count, so the values can be compared with
// kMade directly.
const char kMetadata[] =
    ";FFMETADATA1\n"
    "title=Book\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=Intro\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=3000\ntitle=Verse \xC3\xA9\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=4000\ntitle=Outro\n";

// Must stay in step with the START and title lines of kMetadata.
const std::vector<Mark> kMade = {{0, "Intro"}, {1500, "Verse \xC3\xA9"}, {3000, "Outro"}};

// Changes the type of the first atom of `type` (a 4-byte match right after a
// plausible size) to `to`.
bool Retype(Bytes* file, const char* type, const char* to) {
    // Starts at 4 because an atom's type follows its four size bytes. Only the first match is
    // changed, and the new type is as long as the old one, so no atom size or media offset moves.
    for (size_t i = 4; i + 4 <= file->size(); ++i)
        if (std::memcmp(&(*file)[i], type, 4) == 0) {
            std::memcpy(&(*file)[i], to, 4);
            return true;
        }
    return false;
}

class ChaptersInterop : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, so the tests can rely on
    // both files being there.
    void SetUp() override {
        if (!HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
        ASSERT_TRUE(dir_.ok());
        // The - 1 leaves the literal's closing NUL out of the file.
        ASSERT_TRUE(WriteAll(dir_.Native("meta.txt"), Bytes(kMetadata, kMetadata + sizeof(kMetadata) - 1)));
        std::string err;
        // Makes end.m4a, with the movie atom behind the media, and fast.m4a, with it in front.
        // Sound comes from input 0, tags and chapters from meta.txt as input 1. $flags stays
        // unquoted so that it splits into two arguments, or vanishes when empty.
        ASSERT_EQ(RunShell(dir_,
                           "for f in end fast; do flags=; [ $f = fast ] && flags='-movflags +faststart';"
                           " /usr/bin/ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=4"
                           " -i meta.txt -map 0 -map_metadata 1 -map_chapters 1 -c:a aac -b:a 64k"
                           " $flags $f.m4a || exit 1; done",
                           nullptr, &err),
                  0)
            << err;
    }
    ToolDir dir_;
};

TEST_F(ChaptersInterop, BothFormsOfAnFfmpegFileReadAsTheToolsReadThem) {
    for (const char* name : {"end.m4a", "fast.m4a"}) {
        SCOPED_TRACE(name);
        velmor::ChapterForms forms;
        EXPECT_EQ(Velmor(dir_.Native(name), &forms), kMade);
        EXPECT_TRUE(forms.list);
        EXPECT_TRUE(forms.track);
        EXPECT_FALSE(forms.disagree);
        EXPECT_EQ(Ffprobe(dir_, name), kMade);
        if (HaveMutagen()) EXPECT_EQ(Mutagen(dir_, name), kMade);
    }
}

TEST_F(ChaptersInterop, EitherFormAloneAndFormsThatDisagree) {
    Bytes source = ReadAll(dir_.Native("end.m4a"));
    ASSERT_FALSE(source.empty());
    struct Case {
        const char* name;
        const char* type;  // the atom whose type changes
        const char* to;
        bool list, track, disagree;
        std::vector<Mark> expected;
    };
    // The list with another last title: the chapter track's titles stand.
    Bytes changed = source;
    const char* outro = "Outro";
    bool found = false;
    // The last "Outro" in the file is the list's (the moov follows the media).
    for (size_t i = changed.size() - 4; i-- > 0;)
        if (std::memcmp(&changed[i], outro, 5) == 0) {
            // "Outro" becomes "Xutro": the length stays, so the atoms around it remain valid and
            // only the title differs.
            changed[i] = 'X';
            found = true;
            break;
        }
    ASSERT_TRUE(found);
    ASSERT_TRUE(WriteAll(dir_.Native("disagree.m4a"), changed));
    // Renaming "chap" cuts the reference to the chapter track, and renaming "chpl" hides the list.
    // The last case has no type because its file is already written above.
    Case cases[] = {
        {"list-only.m4a", "chap", "cha_", true, false, false, kMade},
        {"track-only.m4a", "chpl", "chp_", false, true, false, kMade},
        {"disagree.m4a", nullptr, nullptr, true, true, true, kMade},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.type) {
            Bytes b = source;
            ASSERT_TRUE(Retype(&b, c.type, c.to));
            ASSERT_TRUE(WriteAll(dir_.Native(c.name), b));
        }
        velmor::ChapterForms forms;
        EXPECT_EQ(Velmor(dir_.Native(c.name), &forms), c.expected);
        EXPECT_EQ(forms.list, c.list);
        EXPECT_EQ(forms.track, c.track);
        EXPECT_EQ(forms.disagree, c.disagree);
        // Mutagen sees the list alone, so it is asked only where the list still holds kMade: not
        // in track-only.m4a, nor in disagree.m4a, whose list ends in "Xutro".
        if (c.list && !c.disagree && HaveMutagen()) EXPECT_EQ(Mutagen(dir_, c.name), c.expected);
    }
}

TEST(ChaptersCorpus, Ep7HasOneChapterInBothForms) {
    velmor::ChapterForms forms;
    velmor::File f(VELMOR_CORPUS_DIR "/mutagen/ep7.m4b");
    std::vector<velmor::Chapter> chapters = f.Chapters(&forms);
    // Fatal, because the lines below index chapters[0].
    ASSERT_EQ(chapters.size(), 1u);
    EXPECT_EQ(chapters[0].title, "Chapter 1");
    EXPECT_EQ(chapters[0].start, 0u);
    EXPECT_EQ(chapters[0].timeScale, 44100u);
    // The last chapter runs to the end of the audio (89088 ticks).
    EXPECT_EQ(chapters[0].duration, 89088u);
    EXPECT_TRUE(forms.list);
    EXPECT_TRUE(forms.track);
    EXPECT_FALSE(forms.disagree);
}

}  // namespace
}  // namespace velmor_interop
