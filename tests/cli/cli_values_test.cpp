// velmor set with values from files and standard input, set --from-json and
// velmor copy, run as a process on files that ffmpeg made; what they write
// is read back with mutagen, the audio with ffmpeg.
#if defined(VELMOR_CLI_PATH)

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "cli/json.h"
#include "cli/media_files.h"
#include "interop/tiny_images.h"

namespace velmor_cli_test {
namespace {

using velmor_interop::ReadAll;
using velmor_interop::ToolDir;
using velmor_interop::WriteAll;

velmor_interop::Bytes Raw(const std::string& s) { return velmor_interop::Bytes(s.begin(), s.end()); }

std::string Hex(const std::string& s) { return velmor_interop::HexOf(s); }

// Some lines of text, `bytes` long, with UTF-8 in it.
std::string LongText(size_t bytes) {
    // `bytes` must be at least 1, because the trimming below calls back() on the string. The
    // result may be up to three bytes shorter than asked.
    std::string out;
    for (unsigned line = 0; out.size() < bytes; ++line)
        out += "line " + std::to_string(line) + " \xC3\xA9t\xC3\xA9 \xE2\x99\xAA la la la\n";
    // The loop adds whole lines and so overshoots; this cut gives the size but may fall inside a
    // multi-byte character.
    out.resize(bytes);
    // Drops trailing continuation bytes (10xxxxxx) and lead bytes, so the text ends in ASCII and
    // stays valid UTF-8. A cut after E2 99 removes both bytes; a complete C3 A9 at the end goes
    // too, which does no harm here.
    while ((static_cast<unsigned char>(out.back()) & 0xC0) == 0x80 ||
           static_cast<unsigned char>(out.back()) >= 0xC0)
        out.pop_back();
    return out;
}

class CliValuesTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test starts with its own folder and
    // untagged files. A skip or a failed ASSERT here keeps the test body from running.
    void SetUp() override {
        if (!velmor_interop::HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
        if (!velmor_interop::HaveMutagen())
            GTEST_SKIP() << "/usr/bin/python3 with mutagen is not available";
        ASSERT_TRUE(dir_.ok());
        std::string why;
        ASSERT_TRUE(MakeAudioFiles(dir_, {"a.m4a", "b.m4a"}, true, &why)) << why;
        // The reference is taken before any velmor command touches the file. It also serves for
        // b.m4a, which MakeAudioFiles makes from the same tone.
        audio_ = AudioPackets(dir_, "a.m4a");
        ASSERT_FALSE(audio_.empty());
    }

    std::string P(const std::string& name) const { return dir_.Native(name); }

    // Runs a command that must succeed silently: even a warning on standard error fails the test.
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    RunResult Ok(const std::vector<std::string>& args, const std::string& input = "") {
        RunResult r = RunVelmor(args, input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r;
    }

    // The file's audio is what ffmpeg wrote.
    void ExpectAudioKept(const std::string& name) {
        EXPECT_EQ(AudioPackets(dir_, name), audio_) << name;
        EXPECT_TRUE(ProbesAsAac(dir_, name)) << name;
    }

    ToolDir dir_;
    std::string audio_;
};

TEST_F(CliValuesTest, ValuesComeFromFilesAndStandardInput) {
    // Larger than one argument may be on Linux (128 KiB).
    std::string lyrics = LongText(140 * 1024);
    // The added newline is the one the tool should drop; everything before it must come back
    // unchanged.
    ASSERT_TRUE(WriteAll(P("lyrics.txt"), Raw(lyrics + "\n")));
    ASSERT_TRUE(WriteAll(P("value.bin"), Raw("from a file")));
    // Covers the forms of a value: @path reads a file, @- reads standard input, and a leading @@
    // stands for a literal @, so @@literal becomes @literal and @@ alone becomes @. For a freeform
    // item the @ comes after NAME=.
    Ok({"set", P("a.m4a"), "--lyrics", "@" + P("lyrics.txt"), "--title", "@-", "--artist",
        "@@literal", "--freeform", "NOTE=@" + P("value.bin"), "--album=@@"},
       "Title from stdin\n");
    MutagenTags tags = ReadMutagenTags(dir_, "a.m4a");
    ASSERT_EQ(tags.count("error"), 0u) << tags["error"][0];
    // One final newline is dropped, the others stay.
    ASSERT_EQ(tags["\xC2\xA9lyr"].size(), 1u);
    EXPECT_EQ(tags["\xC2\xA9lyr"][0], lyrics);
    EXPECT_EQ(tags["\xC2\xA9nam"], std::vector<std::string>{"Title from stdin"});
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // gap, the A of ART would become part of \xA9.
    EXPECT_EQ(tags["\xC2\xA9" "ART"], std::vector<std::string>{"@literal"});
    EXPECT_EQ(tags["\xC2\xA9" "alb"], std::vector<std::string>{"@"});
    EXPECT_EQ(tags["----:com.apple.iTunes:NOTE"], std::vector<std::string>{"free:" + Hex("from a file")});
    ExpectAudioKept("a.m4a");
}

TEST_F(CliValuesTest, AValueThatCannotBeReadLeavesTheFileAlone) {
    velmor_interop::Bytes before = ReadAll(P("a.m4a"));
    ASSERT_TRUE(WriteAll(P("zero.bin"), velmor_interop::Bytes{'a', 0, 'b'}));
    // Status 1 is for a value that could not be read or used, 2 for arguments that are wrong in
    // themselves, such as two options both asking for standard input.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--title", "@" + P("missing.txt")}, 1, "could not read the value of --title"},
        {{"--title", "@" + P("zero.bin")}, 1, "zero byte"},
        {{"--title", "@-", "--album", "@-"}, 2, "read once"},
        {{"--tempo", "@-"}, 2, "takes a number"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"set", P("a.m4a")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Standard input holds a byte in every case, so the refusals of @- cannot come from empty
        // input.
        RunResult r = RunVelmor(args, "x");
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Compared after each case, so a write is pinned to the case that caused it.
        EXPECT_EQ(ReadAll(P("a.m4a")), before) << c.args[1];
    }
}

// Everything mutagen reads except the pictures, which --from-json leaves.
MutagenTags WithoutPictures(MutagenTags t) {
    // The map is passed by value, so the caller's copy keeps its pictures for later checks.
    t.erase("covr");
    return t;
}

TEST_F(CliValuesTest, FromJsonGivesExactlyTheTagsOfAnother) {
    ASSERT_TRUE(WriteAll(P("pic.png"), Raw(velmor_interop::kTinyPng)));
    Ok({"set", P("a.m4a"), "--title", "T \xE2\x99\xAA", "--track", "3/12", "--genre", "8",
        "--tempo", "120", "--compilation", "1", "--freeform", "MOOD=calm", "--lyrics",
        "two\nlines", "--sort-title", "Sorted", "--freeform", "org.example:KEY=v",
        "--media-kind", "audiobook", "--no-fast-start"});
    // b.m4a gets items that a.m4a lacks (composer, disc, OLD, sort album, ©mvn) and others that
    // both have with different values (title, genre), so both removal and replacement are tested.
    Ok({"set", P("b.m4a"), "--composer", "gone", "--disc", "1/2", "--freeform", "OLD=x",
        "--title", "replaced", "--sort-album", "gone too", "--item", "\xC2\xA9mvn=Allegro",
        "--genre", "Rock", "--no-fast-start"});
    Ok({"cover", P("b.m4a"), "--add", P("pic.png")});
    RunResult info = Ok({"info", "--json", P("a.m4a")});
    // What info --json printed goes in unedited, so this also checks that the tool accepts its own
    // output.
    Ok({"set", P("b.m4a"), "--from-json", "-"}, info.out);
    MutagenTags a = ReadMutagenTags(dir_, "a.m4a"), b = ReadMutagenTags(dir_, "b.m4a");
    ASSERT_EQ(b.count("error"), 0u) << b["error"][0];
    // Must come before the lookups with [] below, since [] on a map adds an empty entry for a
    // missing key and would upset the comparison.
    EXPECT_EQ(WithoutPictures(b), WithoutPictures(a));
    // These five were set on b.m4a alone; their absence shows that --from-json replaces the tags
    // rather than merging them.
    EXPECT_EQ(b.count("\xC2\xA9wrt"), 0u);
    EXPECT_EQ(b.count("disk"), 0u);
    EXPECT_EQ(b.count("----:com.apple.iTunes:OLD"), 0u);
    EXPECT_EQ(b.count("soal"), 0u);
    EXPECT_EQ(b.count("\xC2\xA9mvn"), 0u);
    // mutagen reads a gnre number as the genre's name: Jazz is ID3 genre 8.
    EXPECT_EQ(b["\xC2\xA9gen"], std::vector<std::string>{"Jazz"});
    EXPECT_EQ(b["sonm"], std::vector<std::string>{"Sorted"});
    EXPECT_EQ(b["----:org.example:KEY"], std::vector<std::string>{"free:" + Hex("v")});
    // The pictures are not in the JSON by value: they stay.
    EXPECT_EQ(b["covr"].size(), 1u);
    ExpectAudioKept("b.m4a");

    // A second run has nothing left to change, and says so.
    RunResult dry = Ok({"set", P("b.m4a"), "--from-json", "-", "--dry-run"}, info.out);
    EXPECT_NE(dry.out.find("nothing would change"), std::string::npos) << dry.out;
}

TEST_F(CliValuesTest, FromJsonRefusesWhatIsNotTagsAndWritesNothing) {
    velmor_interop::Bytes before = ReadAll(P("b.m4a"));
    // Some of these are broken JSON (empty text, trailing words, a lone surrogate); others parse
    // but do not describe one file's tags: a wrong type, an unknown item, a tempo too large, a
    // total without its number, two files, or an entry reporting an error.
    const char* inputs[] = {
        "",
        "{\"tags\": {\"title\": 5}}",
        "{\"tags\": {\"no-such-item\": \"x\"}}",
        "{\"tags\": {\"tempo\": 70000}}",
        "{\"tags\": {\"track\": {\"total\": 3}}}",
        "{\"freeform\": [{\"name\": \"cover-x\", \"value\": \"y\"}]}",
        "[{\"tags\": {}}, {\"tags\": {}}]",
        "{\"file\": \"x.m4a\", \"status\": 7, \"message\": \"missing\"}",
        "{\"tags\": {\"title\": \"x\"}} trailing",
        "{\"tags\": {\"title\": \"\\ud800\"}}",
    };
    for (const char* input : inputs) {
        RunResult r = RunVelmor({"set", P("b.m4a"), "--from-json", "-"}, input);
        EXPECT_EQ(r.status, 1) << input;
        // One newline means the refusal is a single line of message.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(ReadAll(P("b.m4a")), before) << input;
    }
}

TEST_F(CliValuesTest, CopyGivesTagsAndPictures) {
    // Made without fast start, so the copy below meets both layouts: movie atom first in b.m4a,
    // after the media in c.m4a.
    ASSERT_TRUE(MakeAudioFiles(dir_, {"c.m4a"}, false, nullptr));
    const std::string& jpeg = velmor_interop::kTinyJpeg;
    ASSERT_TRUE(WriteAll(P("pic.jpg"), Raw(jpeg)));
    Ok({"set", P("a.m4a"), "--title", "Source", "--album-artist", "Band", "--disc", "2/2",
        "--freeform", "ISRC=XX"});
    // The same picture is added twice on purpose: duplicates must be kept, as the count of two
    // below checks.
    Ok({"cover", P("a.m4a"), "--add", P("pic.jpg"), P("pic.jpg")});
    Ok({"set", P("b.m4a"), "--comment", "gone", "--freeform", "OTHER=y"});
    velmor_interop::Bytes source = ReadAll(P("a.m4a"));
    // Run before the real copy, while b.m4a still has no pictures; that is why picture 2 goes from
    // (none) to JPEG.
    RunResult dry = Ok({"copy", P("a.m4a"), P("b.m4a"), "--dry-run"});
    EXPECT_NE(dry.out.find("picture 2: (none) -> JPEG"), std::string::npos) << dry.out;
    Ok({"copy", P("a.m4a"), P("b.m4a"), P("c.m4a")});
    EXPECT_EQ(ReadAll(P("a.m4a")), source);
    MutagenTags a = ReadMutagenTags(dir_, "a.m4a");
    ASSERT_EQ(a["covr"].size(), 2u);
    EXPECT_EQ(a["covr"][0], "cover:13:" + Hex(jpeg));
    for (const char* name : {"b.m4a", "c.m4a"}) {
        // Whole maps are compared, pictures included, so a leftover comment or OTHER item in b.m4a
        // would fail here.
        EXPECT_EQ(ReadMutagenTags(dir_, name), a) << name;
        EXPECT_TRUE(ProbesAsAac(dir_, name)) << name;
    }
}

// The JSON reader of the tool, on its own.
TEST(CliJsonReader, ReadsWhatInfoWritesAndRefusesTheRest) {
    using velmor_cli::JsonValue;
    using velmor_cli::ParseJsonText;
    struct Case {
        const char* text;
        bool ok;
        std::string string;  // the value of the only member "s", when ok
    } cases[] = {
        {"{\"s\": \"plain\"}", true, "plain"},
        {"{\"s\": \"\\u00e9\"}", true, "\xE9"},  // info's form of a byte
        {"{\"s\": \"\xC3\xA9\"}", true, "\xC3\xA9"},
        {"{\"s\": \"\\u266a\"}", true, "\xE2\x99\xAA"},
        {"{\"s\": \"\\ud83c\\udfb5\"}", true, "\xF0\x9F\x8E\xB5"},
        {"{\"s\": \"a\\nb\\\\\\\"\"}", true, "a\nb\\\""},
        {" {\"s\" : \"x\" } \n", true, "x"},
        {"{\"s\": \"\\udfb5\"}", false, ""},
        {"{\"s\": \"\\ud83c\"}", false, ""},
        {"{\"s\": \"a\nb\"}", false, ""},
        {"{\"s\": \"x\"", false, ""},
        {"{\"s\": 01}", false, ""},
        {"{\"s\": tru}", false, ""},
        {"{\"s\": \"x\"} {}", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        JsonValue v;
        std::string error;
        bool ok = ParseJsonText(c.text, &v, &error);
        EXPECT_EQ(ok, c.ok) << c.text << " " << error;
        if (ok && c.ok) {
            ASSERT_NE(v.Find("s"), nullptr) << c.text;
            EXPECT_EQ(v.Find("s")->text, c.string) << c.text;
        }
        // Every refusal must say where in the text it happened.
        if (!ok) EXPECT_NE(error.find("at byte"), std::string::npos) << error;
    }
    // Deep nesting is refused rather than followed down the stack.
    JsonValue v;
    EXPECT_TRUE(ParseJsonText(std::string(60, '[') + std::string(60, ']'), &v, nullptr));
    // What matters is that the call returns at all: a reader that recursed once per bracket could
    // run out of stack.
    EXPECT_FALSE(ParseJsonText(std::string(100000, '['), &v, nullptr));
    unsigned n = 0;
    ASSERT_TRUE(ParseJsonText("[65535, 65536, 1.5, -1]", &v, nullptr));
    // The limit is inclusive: 65535 passes and 65536 does not. A fraction and a negative number
    // are refused too.
    EXPECT_TRUE(velmor_cli::JsonUnsigned(v.items[0], 65535, &n));
    EXPECT_EQ(n, 65535u);
    EXPECT_FALSE(velmor_cli::JsonUnsigned(v.items[1], 65535, &n));
    EXPECT_FALSE(velmor_cli::JsonUnsigned(v.items[2], 65535, &n));
    EXPECT_FALSE(velmor_cli::JsonUnsigned(v.items[3], 65535, &n));
}

// info --json gives a picture's every byte in base64, a large one whose
// size is no multiple of three included, and its size; text info its size.
TEST_F(CliValuesTest, InfoJsonGivesEveryByteOfALargePicture) {
    // Only the opening bytes are those of a JPEG; the rest is a computed pattern, enough for the
    // tool to report the format as JPEG.
    std::string picture = "\xFF\xD8\xFF\xE0";
    // Stops at 100003 bytes, which is 3 * 33334 + 1, so the base64 ends in a group holding a
    // single byte. The pattern varies: i = 1 gives 7919 >> 3 = 989, stored as DD, and i = 2 gives
    // BB.
    for (uint32_t i = 0; picture.size() < 100003; ++i) picture += char((i * 7919u) >> 3);
    ASSERT_TRUE(WriteAll(P("big.jpg"), Raw(picture)));
    Ok({"cover", P("a.m4a"), "--add", P("big.jpg")});
    RunResult r = Ok({"info", "--json", P("a.m4a")});
    Json info;
    std::string error;
    ASSERT_TRUE(ParseJson(r.out, &info, &error)) << error;
    // Points into `info`, which must stay alive and unchanged while covr and value are in use.
    const Json* covr = nullptr;
    for (const Json& item : info["items"].items)
        if (item["type"].text == "covr") covr = &item;
    ASSERT_NE(covr, nullptr) << r.out.substr(0, 2000);
    ASSERT_EQ(covr->operator[]("values").size(), 1u);
    const Json& value = covr->operator[]("values")[0];
    EXPECT_EQ(value["kind"].text, "picture");
    EXPECT_EQ(value["format"].text, "JPEG");
    EXPECT_EQ(value["size"].text, std::to_string(picture.size()));
    std::string bytes;
    ASSERT_TRUE(velmor_cli::FromBase64(value["base64"].text, &bytes));
    // Compared inside EXPECT_TRUE so that a failure prints the size, not 100 KB of binary data.
    EXPECT_TRUE(bytes == picture) << bytes.size() << " bytes";
    // The size appears a second time in the separate pictures list, and both must agree with the
    // file.
    EXPECT_EQ(info["pictures"][0]["size"].text, std::to_string(picture.size()));
    r = Ok({"info", P("a.m4a")});
    EXPECT_NE(r.out.find("picture:           1: JPEG, " + std::to_string(picture.size()) + " bytes"),
              std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace velmor_cli_test

#endif
