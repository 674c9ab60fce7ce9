// Tests of the command-line tool, run as a process on copies of the sample
// file (and of small built files) in a scratch folder: what it prints, its
// exit status, and the file afterwards.
#if defined(VELMOR_CLI_PATH)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_runner.h"
#include "support/mp4_builder.h"

namespace velmor_cli_test {
namespace {

namespace b = velmor::test;

// The path is put together by joining string literals, so VELMOR_FIXTURES_DIR has to be defined as
// a quoted literal. The tests only read this file; whatever changes a file works on the copy in
// file_, because every test starts from these same bytes.
const char* kSample = VELMOR_FIXTURES_DIR "/sample.m4a";

// Str and Raw copy byte for byte in both directions, zero bytes included. A plain literal handed
// to Raw first becomes a std::string and would end at its first zero byte, so data with zeros
// needs a std::string built with an explicit length.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Raw(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The form in which `tree --fields` shows bytes: up to 16 in hex, then the count.
std::string Shown(const std::string& bytes) {
    // "New Title" becomes "4E 65 77 20 54 69 74 6C 65 (9 bytes)". Sixteen bytes, such as
    // "com.apple.iTunes", are still shown whole; from 17 on the first 16 are followed by " ..."
    // and the full count. The result is never empty, so it cannot match the empty text of a
    // missing field.
    std::string out;
    size_t shown = std::min<size_t>(bytes.size(), 16);
    for (size_t i = 0; i < shown; ++i) {
        char buf[4];
        // The cast to uint8_t matters where char is signed: 0xE9 would otherwise widen to FFFFFFE9
        // and be cut off by the buffer. Four bytes hold the longest piece, a space, two digits and
        // the terminator.
        std::snprintf(buf, sizeof(buf), "%s%02X", i ? " " : "", unsigned(uint8_t(bytes[i])));
        out += buf;
    }
    if (bytes.size() > shown) out += " ...";
    return out + " (" + std::to_string(bytes.size()) + " bytes)";
}

// Counts newline characters, so a last line without one is not counted. ExpectFailure therefore
// also checks that the text ends in a newline.
size_t Lines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

// The "key: value" lines of `info`, in order.
std::vector<std::pair<std::string, std::string>> InfoLines(const std::string& out) {
    // Each line is cut at its first colon only, so a value may hold colons itself: "duration:
    // 0:00:01.000 (1.000 s)" gives the key "duration" and the value "0:00:01.000 (1.000 s)". Lines
    // without a colon are dropped, and repeated keys are kept in order.
    std::vector<std::pair<std::string, std::string>> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // A last line without a newline runs to the end of the text; start then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            // Only the padding in front of the value is skipped. A line with nothing but spaces
            // after the colon yields an empty value, which is not the same as the key being
            // absent.
            size_t v = line.find_first_not_of(' ', colon + 1);
            lines.push_back({line.substr(0, colon), v == std::string::npos ? "" : line.substr(v)});
        }
        start = end + 1;
    }
    return lines;
}

// Collects the values of one key over the whole output, so the output for two files gives two
// titles, and a key that was not printed gives an empty list.
std::vector<std::string> InfoValues(const std::string& out, const std::string& key) {
    std::vector<std::string> values;
    for (const auto& l : InfoLines(out))
        if (l.first == key) values.push_back(l.second);
    return values;
}

// A freeform item of ilst, built byte by byte.
b::Atom FreeformItem(const std::string& name, const std::string& value) {
    // The mean is fixed, which is why the plain output shows these items as
    // "com.apple.iTunes:NAME". The three children stand in the order mean, name, data, and the 1
    // in the data header is the type code for UTF-8 text, used here even when a test stores other
    // bytes.
    return b::Atom("----", {b::Atom("mean", b::Cat({b::FullHeader(0, 0), b::Str("com.apple.iTunes")})),
                            b::Atom("name", b::Cat({b::FullHeader(0, 0), b::Str(name)})),
                            b::Atom("data", b::Cat({b::FullHeader(0, 1), b::U32(0), b::Str(value)}))});
}

// A small audio file whose ilst holds the given items.
Bytes FileWithItems(std::vector<b::Atom> items) {
    // The items keep the order they are given in. Tests depend on that, because which freeform
    // item a lookup by name reaches is decided by the stored order.
    b::AudioFileOptions o;
    // The handler of type "mdir" marks the meta atom as holding iTunes-style tags. It is built
    // field by field: version and flags, a zero word, the type, twelve reserved bytes and an empty
    // name.
    b::Atom hdlr("hdlr", b::Cat({b::FullHeader(0, 0), b::U32(0), b::Str("mdir"), b::Zeros(12),
                                 b::U8(0)}));
    o.udta = {b::Atom("meta", b::FullHeader(0, 0), {hdlr, b::Atom("ilst", std::move(items))})};
    return b::AudioFile(o);
}

// Every test gets a new scratch folder that holds nothing but sample.m4a. Tests that compare
// ListFolder(dir_) with a complete list rely on this: a stray temporary or output file shows up as
// an extra name.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ScratchFolder();
        file_ = Join(dir_, "sample.m4a");
        sample_ = ReadBytes(kSample);
        // A fatal failure in SetUp keeps the test body from running, so an unreadable fixture is
        // reported once by its path and not as a string of misleading mismatches.
        ASSERT_FALSE(sample_.empty()) << kSample;
        ASSERT_TRUE(WriteBytes(file_, sample_));
    }

    // Checks nothing itself. It is for runs that are expected to fail, or that print something the
    // test wants to look at; Ok is the form for runs that must succeed quietly.
    RunResult Run(const std::vector<std::string>& args) { return RunVelmor(args); }

    // Runs the command and expects success with nothing on standard error.
    std::string Ok(const std::vector<std::string>& args) {
        // The checks are EXPECT and not ASSERT because an ASSERT can only be used in a function
        // that returns void. After a failure the output is still returned and the test goes on.
        RunResult r = RunVelmor(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // A parse error is recorded together with the whole output, and the test continues with
    // whatever the parser left in the value. Looking up a key that is absent gives a null value,
    // so later comparisons fail without a crash.
    Json ParseOut(const std::string& out) {
        Json j;
        std::string error;
        EXPECT_TRUE(ParseJson(out, &j, &error)) << error << "\n" << out;
        return j;
    }

    // Starts the tool anew on each call, so the result is the file as it is on disk at that
    // moment. Tests that compare before and after keep the earlier value in a variable of their
    // own.
    Json Info(const std::string& path) { return ParseOut(Ok({"info", "--json", path})); }
    // Returned by value on purpose: operator[] hands out a reference into the object Info returns,
    // and that object is gone once this statement ends.
    Json Tags(const std::string& path) { return Info(path)["tags"]; }

    // Every field of `tree --fields --json`, by path.
    std::vector<std::pair<std::string, Json>> Fields(const std::string& path) {
        // Flattens the fields of all atoms into one list in the order of the tree. A path can
        // occur more than once, so this is a list of pairs and not a map.
        std::vector<std::pair<std::string, Json>> fields;
        Json tree = ParseOut(Ok({"tree", "--fields", "--json", path}));
        for (const Json& atom : tree.items)
            for (const Json& f : atom["fields"].items) fields.push_back({f["path"].text, f["value"]});
        return fields;
    }

    // Gives the first field with this path, or a null value with empty text when there is none.
    // The file is read again on each call; a test that needs many fields of one unchanged file
    // fetches the list once with Fields.
    Json Field(const std::string& file, const std::string& path) {
        for (auto& f : Fields(file))
            if (f.first == path) return f.second;
        return Json();
    }

    std::vector<std::string> AtomPaths(const std::string& path) {
        std::vector<std::string> paths;
        // Looping over a member of the returned value is sound: binding the range to that member
        // keeps the whole temporary alive until the loop ends. Going through operator[] first
        // would not do so, since it returns a reference.
        for (const Json& atom : ParseOut(Ok({"tree", "--json", path})).items)
            paths.push_back(atom["path"].text);
        return paths;
    }

    // Compares whole paths, so "moov.udta.meta" is not found merely because "moov.udta.meta.ilst"
    // exists, and a parent has to be listed in its own right.
    bool HasAtom(const std::string& file, const std::string& path) {
        std::vector<std::string> paths = AtomPaths(file);
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }

    // One line on standard error, nothing on standard output.
    void ExpectFailure(const RunResult& r, int status, const std::string& named) {
        // One newline in total, standing at the end, means exactly one complete line. Nothing may
        // be on standard output, so the JSON form of info, which also prints an error object,
        // needs checks of its own. An empty `named` leaves out the check for a name in the
        // message.
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
        EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n') << r.err;
        if (!named.empty()) EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    }

    std::string dir_;
    std::string file_;
    Bytes sample_;
};

// The order counts as much as the names, since the list is compared with Keys() as a whole. A key
// added to the JSON output has to be added here at the same position, and
// HelpDocumentsEveryJsonKeyAndSetOption then wants it in the help text too.
const char* const kInfoKeys[] = {"file",       "duration",          "bitrate",
                                 "maxBitrate", "sampleRate",        "channels",
                                 "audioObjectTypeId", "aacObjectType", "sampleCount",
                                 "trackCount", "audioTrack",        "videoTrack",
                                 "videoCodec", "fileSize",          "tags",
                                 "pictures",   "freeform",          "sampleEntry",
                                 "codecName",  "timeScale",         "mediaDuration",
                                 "exactDuration", "editList",       "iTunSMPB",
                                 "countsFrames", "items"};

// ------------------------------------------------------------------ info

TEST_F(CliTest, InfoPrintsTheSummaryAndEveryTagOfTheSample) {
    std::string out = Ok({"info", file_});
    // Requires the key to be printed exactly once. When it is missing, an empty string is
    // returned, so the comparison fails and the empty vector is never indexed.
    auto one = [&](const std::string& key) {
        std::vector<std::string> v = InfoValues(out, key);
        EXPECT_EQ(v.size(), 1u) << key << "\n" << out;
        return v.empty() ? std::string() : v[0];
    };
    // h:mm:ss with the exact seconds of the track's own time scale, as the
    // edit list presents them (ffprobe: 1.000000): the 1024 samples of the
    // encoder delay, which the media's 1.046 s hold, are left out.
    EXPECT_EQ(one("duration"), "0:00:01.000 (1.000 s)");
    // 1024 samples at 22050 Hz are 1024 / 22050 = 0.046440 s, the 46.440 ms shown here and the
    // part of the media's 1.046 s that the duration above leaves out.
    EXPECT_EQ(one("encoder delay"),
              "1024 samples (46.440 ms), padding 0 samples (0.000 ms), from the edit list");
    EXPECT_EQ(one("sample rate"), "22050 Hz");
    EXPECT_EQ(one("channels"), "2");
    EXPECT_EQ(one("codec"), "AAC LC (mp4a, MPEG-4 audio 0x40, audio object type 2)");
    EXPECT_EQ(one("tracks"), "1 (audio track 1)");
    EXPECT_EQ(one("title"), "Sample Tone");
    EXPECT_EQ(one("artist"), "Velmor Caf\xC3\xA9");
    EXPECT_EQ(one("album"), "Fixtures");
    EXPECT_EQ(one("comment"), "one second of 440 Hz");
    EXPECT_EQ(one("year"), "2024");
    EXPECT_EQ(one("genre"), "Electronic");
    EXPECT_EQ(one("track"), "3/12");
    EXPECT_EQ(one("disc"), "1/2");
    // What the file does not have gets no line at all, rather than a line with an empty value.
    EXPECT_EQ(InfoValues(out, "video").size(), 0u);
    EXPECT_EQ(InfoValues(out, "freeform").size(), 0u);
    std::vector<std::string> pictures = InfoValues(out, "picture");
    ASSERT_EQ(pictures.size(), 1u);
    // The nine characters compared are the index, the type and the first digit of the size. The
    // rest of the size is left open here; the JSON tests compare sizes exactly.
    EXPECT_EQ(pictures[0].compare(0, 9, "1: PNG, 9"), 0) << pictures[0];
    // Reading must not write: the copy is still identical to the fixture after the run.
    EXPECT_EQ(ReadBytes(file_), sample_);
}

TEST_F(CliTest, InfoJsonHasTheDocumentedKeysInOrder) {
    Json j = Info(file_);
    ASSERT_EQ(j.kind, Json::kObject);
    std::vector<std::string> expected(std::begin(kInfoKeys), std::end(kInfoKeys));
    // Compares names and order in one step, so a missing, extra or moved key fails here.
    EXPECT_EQ(j.Keys(), expected);
    EXPECT_EQ(j["file"].text, file_);
    EXPECT_EQ(j["duration"].number(), 1);
    EXPECT_EQ(j["sampleRate"].number(), 22050);
    EXPECT_EQ(j["channels"].number(), 2);
    // 64 is the 0x40 that the plain output shows in its codec line.
    EXPECT_EQ(j["audioObjectTypeId"].number(), 64);
    EXPECT_EQ(j["aacObjectType"].number(), 2);
    EXPECT_EQ(j["trackCount"].number(), 1);
    EXPECT_EQ(j["audioTrack"].number(), 1);
    // Without a video track these two keys stay in the object with the value 0, while the plain
    // output leaves the line out.
    EXPECT_EQ(j["videoTrack"].number(), 0);
    EXPECT_EQ(j["videoCodec"].number(), 0);
    EXPECT_EQ(j["fileSize"].number(), double(sample_.size()));
    // The media's 1.046 s at 22050 Hz are about 23,065 samples, or roughly 22.5 AAC frames of
    // 1024, so a count above 20 is a plausible lower bound. The bit rates are only required to be
    // positive.
    EXPECT_GT(j["sampleCount"].number(), 20);
    EXPECT_GT(j["bitrate"].number(), 0);
    EXPECT_GT(j["maxBitrate"].number(), 0);

    const Json& tags = j["tags"];
    EXPECT_EQ(tags["title"].text, "Sample Tone");
    EXPECT_EQ(tags["artist"].text, "Velmor Caf\xC3\xA9");
    EXPECT_EQ(tags["genre"].kind, Json::kString);
    EXPECT_EQ(tags["genre"].text, "Electronic");
    EXPECT_EQ(tags["track"]["number"].number(), 3);
    EXPECT_EQ(tags["track"]["total"].number(), 12);
    EXPECT_EQ(tags["disc"]["number"].number(), 1);
    EXPECT_EQ(tags["disc"]["total"].number(), 2);
    // The eight are title, artist, album, comment, year, genre, track and disc. Tags that are not
    // set have no key, so a surplus one shows up here.
    EXPECT_EQ(tags.size(), 8u);

    ASSERT_EQ(j["pictures"].size(), 1u);
    const Json& picture = j["pictures"][0];
    EXPECT_EQ(picture.Keys(), (std::vector<std::string>{"index", "size", "type"}));
    EXPECT_EQ(picture["index"].number(), 1);
    EXPECT_EQ(picture["type"].text, "PNG");
    EXPECT_EQ(j["freeform"].kind, Json::kArray);
    EXPECT_EQ(j["freeform"].size(), 0u);
}

TEST_F(CliTest, InfoOnSeveralFilesListsEachAndGoesOnPastOneThatFails) {
    std::string second = Join(dir_, "second.m4a");
    ASSERT_TRUE(WriteBytes(second, sample_));
    std::string missing = Join(dir_, "missing.m4a");

    // The missing file stands in the middle, so the third entry proves that the run went on after
    // the failure. One failed file is enough to make the exit status 1.
    RunResult r = Run({"info", "--json", file_, missing, second});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("status 7"), std::string::npos) << r.err;
    // One object per file, an error object for the one that failed.
    Json list = ParseOut(r.out);
    ASSERT_EQ(list.kind, Json::kArray);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["file"].text, file_);
    EXPECT_EQ(list[1]["file"].text, missing);
    // The same number as in the error line above, so a script can take it from either place. The
    // entry keeps its position in the array, in step with the arguments.
    EXPECT_EQ(list[1]["status"].number(), 7);
    EXPECT_FALSE(list[1]["message"].text.empty());
    EXPECT_EQ(list[2]["file"].text, second);

    r = Run({"info", file_, second});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(InfoValues(r.out, "title").size(), 2u);
    EXPECT_NE(r.out.find(second + "\n"), std::string::npos);
}

TEST_F(CliTest, InfoShowsFreeformItemsAndOneThatAnEarlierLongerNameHides) {
    // The library finds an item by the first stored name that begins with
    // the requested one, so "AB" after "ABCD" cannot be reached by its name.
    ASSERT_TRUE(WriteBytes(file_, FileWithItems({FreeformItem("ABCD", "long"),
                                                 FreeformItem("AB", "short"),
                                                 FreeformItem("bytes", std::string("\xFF\x00" "A", 3))})));
    // Three items in stored order. "AB" is listed with its name but a null value, because a lookup
    // by that name ends at "ABCD"; the plain output further down does show its value.
    Json ff = Info(file_)["freeform"];
    ASSERT_EQ(ff.size(), 3u);
    EXPECT_EQ(ff[0]["name"].text, "ABCD");
    EXPECT_EQ(ff[0]["value"].text, "long");
    EXPECT_EQ(ff[1]["name"].text, "AB");
    EXPECT_EQ(ff[1]["value"].kind, Json::kNull);
    EXPECT_EQ(ff[2]["name"].text, "bytes");

    RunResult r = Run({"info", "--json", file_});
    EXPECT_NE(r.out.find("\"value\": \"\\u00ff\\u0000A\""), std::string::npos) << r.out;

    std::string plain = Ok({"info", file_});
    std::vector<std::string> lines = InfoValues(plain, "freeform");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "com.apple.iTunes:ABCD = long");
    EXPECT_EQ(lines[1], "com.apple.iTunes:AB = short");
    // The length is given because the value holds a zero byte: 17 characters of
    // "com.apple.iTunes:", 8 of "bytes = " and 3 of value make 28. The literal is split before the
    // A because a hex escape would otherwise swallow it as another digit.
    EXPECT_EQ(lines[2], std::string("com.apple.iTunes:bytes = \xFF\x00" "A", 28));
    // The item a host's lookup by the name "AB" would reach is named.
    EXPECT_NE(plain.find("reaches the earlier item com.apple.iTunes:ABCD"), std::string::npos)
        << plain;

    // The tool matches a name whole within its mean: "AB" changes "AB" and
    // nothing else.
    Ok({"set", file_, "--freeform", "AB=new"});
    Json after = Info(file_)["freeform"];
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0]["name"].text, "ABCD");
    EXPECT_EQ(after[0]["value"].text, "long");
    EXPECT_EQ(after[1]["name"].text, "AB");
    // The new value of "AB" is read from the plain output, since its JSON value is null for as
    // long as "ABCD" stands before it.
    std::vector<std::string> now = InfoValues(Ok({"info", file_}), "freeform");
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[1], "com.apple.iTunes:AB = new");
    Ok({"set", file_, "--freeform", "ABCD=changed"});
    EXPECT_EQ(Info(file_)["freeform"][0]["value"].text, "changed");
}

// ------------------------------------------------------------------ set

struct SetCase {
    // The arguments that follow the file name, as one option with its value in two words or as a
    // single "--name=value". The first one also labels the case in failure messages.
    std::vector<std::string> options;
    // A null tag or a null expected value skips the check of the JSON. That is so for track and
    // disc, whose values are objects without a text, and for freeform items, which are not listed
    // under "tags".
    const char* tag;       // key under "tags" of info --json
    const char* expected;  // its value as JSON text: a string's text, a number
    const char* field;     // the payload's path in the tree (none: "")
    // Given with an explicit length wherever it holds zero bytes, because a bare literal would end
    // at the first of them.
    std::string payload;   // its bytes
};

TEST_F(CliTest, SetStoresEachKindOfOption) {
    // Numbers are stored with the high byte first. Track 5/9 gives 00 00 00 05 00 09 00 00, with
    // the number in the second pair of bytes and the total in the third; episode 65535 gives 00 00
    // FF FF, four bytes wide, while tempo 120 takes two, 00 78.
    const SetCase cases[] = {
        {{"--title", "New Title"}, "title", "New Title",
         "moov.udta.meta.ilst.\xC2\xA9nam.data.metadata", "New Title"},
        {{"--album-artist=Various"}, "album-artist", "Various",
         "moov.udta.meta.ilst.aART.data.metadata", "Various"},
        {{"--copyright", "(c) 2024"}, "copyright", "(c) 2024",
         "moov.udta.meta.ilst.cprt.data.metadata", "(c) 2024"},
        {{"--account", "me@example.org"}, "account", "me@example.org",
         "moov.udta.meta.ilst.apID.data.metadata", "me@example.org"},
        {{"--catalog-number", "CAT-7"}, "catalog-number", "CAT-7",
         "moov.udta.meta.ilst.cat#.data.metadata", "CAT-7"},
        {{"--track", "5/9"}, "track", nullptr, "moov.udta.meta.ilst.trkn.data.metadata",
         std::string("\0\0\0\x05\0\x09\0\0", 8)},
        {{"--disc", "2"}, "disc", nullptr, "moov.udta.meta.ilst.disk.data.metadata",
         std::string("\0\0\0\x02\0\0\0\0", 8)},
        // An ID3 genre number: the gnre item holds it plus one (17, Rock: 18).
        {{"--genre", "17"}, "genre", "18", "moov.udta.meta.ilst.gnre.data.metadata",
         std::string("\0\x12", 2)},
        {{"--genre", "Jazz"}, "genre", "Jazz",
         "moov.udta.meta.ilst.\xC2\xA9gen.data.metadata", "Jazz"},
        {{"--compilation", "1"}, "compilation", "1", "moov.udta.meta.ilst.cpil.data.metadata",
         "\x01"},
        {{"--podcast", "1"}, "podcast", "1", "moov.udta.meta.ilst.pcst.data.metadata", "\x01"},
        {{"--gapless", "1"}, "gapless", "1", "moov.udta.meta.ilst.pgap.data.metadata", "\x01"},
        {{"--tempo", "120"}, "tempo", "120", "moov.udta.meta.ilst.tmpo.data.metadata",
         std::string("\0\x78", 2)},
        // One byte, as other tools store the advisory rating.
        {{"--advisory", "2"}, "advisory", "2", "moov.udta.meta.ilst.rtng.data.metadata", "\x02"},
        {{"--tv-season", "5"}, "tv-season", "5", "moov.udta.meta.ilst.tvsn.data.metadata",
         std::string("\0\0\0\x05", 4)},
        {{"--tv-episode", "65535"}, "tv-episode", "65535",
         "moov.udta.meta.ilst.tves.data.metadata", std::string("\0\0\xFF\xFF", 4)},
        {{"--media-kind", "0"}, "media-kind", "0", "moov.udta.meta.ilst.stik.data.metadata",
         std::string("\0", 1)},
        {{"--media-kind", "21"}, "media-kind", "21", "moov.udta.meta.ilst.stik.data.metadata",
         "\x15"},
        {{"--mmrt", "7"}, "mmrt", "7", "moov.udta.meta.ilst.mmrt.data.metadata",
         std::string("\0\x07", 2)},
        {{"--rati", "255"}, "rati", "255", "moov.udta.meta.ilst.rati.data.metadata",
         std::string("\0\xFF", 2)},
        {{"--freeform", "MYKEY=a=b"}, nullptr, nullptr,
         "moov.udta.meta.ilst.----.data.metadata", "a=b"},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.options[0]);
        // Each case starts from the untouched sample, so no case can pass because of what an
        // earlier one stored, and the sample's own artist must be there each time.
        ASSERT_TRUE(WriteBytes(file_, sample_));
        std::vector<std::string> args = {"set", file_};
        args.insert(args.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(Ok(args), "");
        Json tags = Tags(file_);
        if (c.tag && c.expected) {
            const Json& v = tags[c.tag];
            EXPECT_NE(v.kind, Json::kNull);
            // The text of a JSON number is the number as written, so "120" and "New Title" can be
            // compared in the same way.
            EXPECT_EQ(v.text, c.expected);
        }
        if (c.field[0]) {
            Json payload = Field(file_, c.field);
            EXPECT_EQ(payload.text, Shown(c.payload));
        }
        // The other tags of the sample are still there.
        EXPECT_EQ(tags["artist"].text, "Velmor Caf\xC3\xA9");
    }
    ASSERT_TRUE(WriteBytes(file_, sample_));
    Ok({"set", file_, "--track", "5/9", "--disc", "2"});
    Json tags = Tags(file_);
    EXPECT_EQ(tags["track"]["number"].number(), 5);
    EXPECT_EQ(tags["track"]["total"].number(), 9);
    EXPECT_EQ(tags["disc"]["number"].number(), 2);
    // The sample has disc 1/2. Setting "2" without a total gives total 0, so the pair is replaced
    // as a whole and the old total is not kept.
    EXPECT_EQ(tags["disc"]["total"].number(), 0);
    // A genre number replaces the text genre and the other way round.
    Ok({"set", file_, "--genre", "17"});
    // The order of these runs matters. The sample starts with a text genre, so the number has
    // something to replace, and the text set after it then has a gnre item to replace.
    EXPECT_FALSE(HasAtom(file_, "moov.udta.meta.ilst.\xC2\xA9gen"));
    Ok({"set", file_, "--genre", "Jazz"});
    EXPECT_FALSE(HasAtom(file_, "moov.udta.meta.ilst.gnre"));
    Ok({"set", file_, "--freeform", "MYKEY=value"});
    Json ff = Info(file_)["freeform"];
    ASSERT_EQ(ff.size(), 1u);
    EXPECT_EQ(ff[0]["name"].text, "MYKEY");
    EXPECT_EQ(Field(file_, "moov.udta.meta.ilst.----.mean.metadata").text,
              Shown("com.apple.iTunes"));
}

TEST_F(CliTest, SetAppliesManyOptionsInOneSave) {
    Ok({"set", file_, "--title", "T", "--artist", "A", "--tempo", "90", "--freeform", "K1=1",
        "--freeform", "K2=2", "--title", "T2"});
    Json j = Info(file_);
    // When an option is given twice the last value wins, here "T2" over "T". Each --freeform with
    // a different name adds an item of its own, hence the two at the end.
    EXPECT_EQ(j["tags"]["title"].text, "T2");
    EXPECT_EQ(j["tags"]["artist"].text, "A");
    EXPECT_EQ(j["tags"]["tempo"].number(), 90);
    EXPECT_EQ(j["freeform"].size(), 2u);
    // The media data has not moved.
    Json before = ParseOut(Ok({"tree", "--json", kSample}));
    Json after = ParseOut(Ok({"tree", "--json", file_}));
    ASSERT_GE(before.size(), 3u);
    ASSERT_GE(after.size(), 3u);
    // In the sample moov comes last, after mdat, so the tags can grow without pushing the media
    // along. Position 2 in the tree is therefore mdat both before and after the save, and its
    // offset must be unchanged.
    EXPECT_EQ(before[2]["path"].text, "mdat");
    EXPECT_EQ(after[2]["path"].text, "mdat");
    EXPECT_EQ(after[2]["offset"].number(), before[2]["offset"].number());
}

TEST_F(CliTest, TextGoesInAndComesOutAsTheSameBytes) {
    // The text holds UTF-8 sequences of two, three and four bytes. The literal is broken before
    // the letters c and d because they are hex digits and would be read as part of the escape in
    // front of them.
    const std::string text = "\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5";
    Ok({"set", file_, "--title", text, "--freeform", "NOTE=" + text});
    EXPECT_EQ(InfoValues(Ok({"info", file_}), "title"), std::vector<std::string>{text});
    EXPECT_EQ(Tags(file_)["title"].text, text);
    EXPECT_EQ(Field(file_, "moov.udta.meta.ilst.\xC2\xA9nam.data.metadata").text, Shown(text));
    EXPECT_EQ(Info(file_)["freeform"][0]["value"].text, text);
#if !defined(_WIN32)
    // Bytes that are not UTF-8 are stored and printed as they are (the
    // Windows command line carries UTF-16, which cannot hold them).
    const std::string raw = "caf\xE9 \xFF\xFE";
    Ok({"set", file_, "--album", raw});
    EXPECT_EQ(InfoValues(Ok({"info", file_}), "album"), std::vector<std::string>{raw});
    EXPECT_EQ(Field(file_, "moov.udta.meta.ilst.\xC2\xA9" "alb.data.metadata").text, Shown(raw));
    EXPECT_NE(Ok({"info", "--json", file_}).find("\"album\": \"caf\\u00e9 \\u00ff\\u00fe\""),
              std::string::npos);
#endif
}

TEST_F(CliTest, AnEmptyValueRemovesTheItem) {
    // The sample has no media kind, tempo or freeform items, so they are stored first; otherwise
    // their removal below would prove nothing.
    Ok({"set", file_, "--media-kind", "1", "--tempo", "100", "--freeform", "GONE=x",
        "--freeform", "KEPT=y"});
    struct Removal {
        std::vector<std::string> options;
        const char* item;
        const char* tag;
    };
    // A tempo of 0 removes the item just as an empty text does, whereas SetStoresEachKindOfOption
    // shows that a media kind of 0 is a value and gets stored. The freeform row has no item or tag
    // to look up and is checked after the loop.
    const Removal removals[] = {
        {{"--title", ""}, "\xC2\xA9nam", "title"},
        {{"--track="}, "trkn", "track"},
        {{"--disc", ""}, "disk", "disc"},
        {{"--genre", ""}, "\xC2\xA9gen", "genre"},
        {{"--media-kind", ""}, "stik", "media-kind"},
        {{"--tempo", "0"}, "tmpo", "tempo"},
        {{"--freeform", "GONE="}, nullptr, nullptr},
    };
    for (const Removal& r : removals) {
        SCOPED_TRACE(r.options[0]);
        // The removals build up on one file, which is not reset between the rows. The artist is
        // never removed, so its presence after each step shows that only the named item went.
        std::vector<std::string> args = {"set", file_};
        args.insert(args.end(), r.options.begin(), r.options.end());
        Ok(args);
        Json tags = Tags(file_);
        if (r.tag) {
            EXPECT_FALSE(tags.Has(r.tag));
            EXPECT_FALSE(HasAtom(file_, std::string("moov.udta.meta.ilst.") + r.item));
        }
        EXPECT_TRUE(tags.Has("artist"));
    }
    Json ff = Info(file_)["freeform"];
    ASSERT_EQ(ff.size(), 1u);
    EXPECT_EQ(ff[0]["name"].text, "KEPT");
    // Removing what is not there changes nothing.
    Ok({"set", file_, "--title", "", "--freeform", "NEVER="});
    EXPECT_FALSE(Tags(file_).Has("title"));
}

TEST_F(CliTest, AValueThatBeginsWithDashesNeedsTheEqualsForm) {
    // An argument that begins with dashes is not taken as the value of the option before it, so
    // --title is refused for lack of a value and "--artist" does not become the title.
    ExpectFailure(Run({"set", file_, "--title", "--artist", "x"}), 2, "--title");
    Ok({"set", file_, "--title=--artist"});
    EXPECT_EQ(Tags(file_)["title"].text, "--artist");
}

// A set that fails part-way leaves the file byte-identical: see
// cli_items_test.cpp (AFailedSetLeavesTheFileByteIdentical), now that
// freeform names are matched whole and no longer refused for a prefix.

// ------------------------------------------------------------------ cover

TEST_F(CliTest, CoverAddsReplacesDeletesAndExtractsPictures) {
    struct Pic {
        const char* name;
        // A few leading bytes are enough, as the type is reported from the signature and not from
        // the file name. The lengths are explicit because the headers contain zero bytes.
        std::string bytes;
        const char* type;
        const char* extension;
    };
    const Pic pics[] = {
        {"a.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11), "JPEG", "jpg"},
        {"b.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "PNG", "png"},
        {"c.gif", std::string("GIF89a\x01\0\x01\0", 10), "GIF", "gif"},
        {"d.bmp", std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0", 14), "BMP", "bmp"},
        {"e.dat", "not an image", "unknown", "bin"},
    };
    // e.dat is no image: --force takes it all the same.
    std::vector<std::string> add = {"cover", file_, "--force", "--add"};
    // All five paths follow a single --add, so they go in by one command and in this order.
    for (const Pic& p : pics) {
        std::string path = Join(dir_, p.name);
        ASSERT_TRUE(WriteBytes(path, Raw(p.bytes)));
        add.push_back(path);
    }
    EXPECT_EQ(Ok(add), "");
    Json list = Info(file_)["pictures"];
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0]["type"].text, "PNG");  // the sample's own
    for (size_t i = 0; i < 5; ++i) {
        // Picture numbers start at 1 and the sample's own picture is the first. So pics[0], the
        // JPEG, is list[1] and has index 2.
        EXPECT_EQ(list[i + 1]["index"].number(), double(i + 2));
        EXPECT_EQ(list[i + 1]["type"].text, pics[i].type);
        EXPECT_EQ(list[i + 1]["size"].number(), double(pics[i].bytes.size()));
    }

    // Replace the sample's picture by the GIF, delete the JPEG (now 2).
    Ok({"cover", file_, "--replace", "1", Join(dir_, "c.gif")});
    Ok({"cover", file_, "--delete", "2"});
    list = Info(file_)["pictures"];
    ASSERT_EQ(list.size(), 5u);
    const char* types[] = {"GIF", "PNG", "GIF", "BMP", "unknown"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(list[i]["type"].text, types[i]);

    std::string out = Join(dir_, "out");
    // The folder has to be there before the run: --extract into a path that does not exist is a
    // failure, as CoverFailuresLeaveTheFileAsItWas checks.
    ASSERT_TRUE(MakeFolder(out));
    std::string printed = Ok({"cover", file_, "--extract", out});
    // The names come from the position and the detected type, not from the files the pictures were
    // added from. Data of unknown type gets ".bin", so e.dat comes out as cover-5.bin.
    EXPECT_EQ(ListFolder(out), (std::vector<std::string>{"cover-1.gif", "cover-2.png",
                                                         "cover-3.gif", "cover-4.bmp",
                                                         "cover-5.bin"}));
    EXPECT_EQ(Lines(printed), 5u);
    EXPECT_NE(printed.find("cover-5.bin\n"), std::string::npos);
    EXPECT_EQ(Str(ReadBytes(Join(out, "cover-1.gif"))), pics[2].bytes);
    EXPECT_EQ(Str(ReadBytes(Join(out, "cover-2.png"))), pics[1].bytes);
    EXPECT_EQ(Str(ReadBytes(Join(out, "cover-4.bmp"))), pics[3].bytes);
    EXPECT_EQ(Str(ReadBytes(Join(out, "cover-5.bin"))), pics[4].bytes);

    // The sample's own picture comes out as the PNG it is.
    std::string own = Join(dir_, "own");
    ASSERT_TRUE(MakeFolder(own));
    Ok({"cover", kSample, "--extract", own});
    Bytes png = ReadBytes(Join(own, "cover-1.png"));
    EXPECT_EQ(Str(png).compare(0, 8, "\x89PNG\r\n\x1A\n"), 0);
    EXPECT_EQ(double(png.size()), Info(kSample)["pictures"][0]["size"].number());

    // Deleting every picture leaves none.
    for (int i = 0; i < 5; ++i) Ok({"cover", file_, "--delete", "1"});
    EXPECT_EQ(Info(file_)["pictures"].size(), 0u);
    // Extracting from a file without pictures succeeds and prints nothing; it is not treated as a
    // failure.
    EXPECT_EQ(Ok({"cover", file_, "--extract", own}), "");
}

TEST_F(CliTest, CoverFailuresLeaveTheFileAsItWas) {
    std::string pic = Join(dir_, "p.png");
    // The eight-byte PNG signature with two more bytes is enough for this to be taken as a picture
    // without --force, so the cases that use it fail for the reason they are meant to.
    ASSERT_TRUE(WriteBytes(pic, Raw("\x89PNG\r\n\x1A\nxx")));
    std::string empty = Join(dir_, "empty.png");
    ASSERT_TRUE(WriteBytes(empty, {}));
    std::string missing = Join(dir_, "missing.png");
    std::string notFolder = Join(dir_, "not-a-folder");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string named;
    };
    // The sample has one picture, so number 2 is out of reach and the message names the file being
    // edited. The other rows must name the path that caused the failure. In the row that adds two
    // pictures the first is fine, yet nothing of it may remain in the file once the second fails.
    const Case cases[] = {
        {{"--replace", "2", pic}, 1, file_},
        {{"--delete", "2"}, 1, file_},
        {{"--add", pic, missing}, 1, missing},
        {{"--add", dir_}, 1, dir_},
        {{"--add", empty}, 1, empty},
        {{"--replace", "1", missing}, 1, missing},
        {{"--extract", notFolder}, 1, notFolder},
        {{"--extract", pic}, 1, pic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"cover", file_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ExpectFailure(Run(args), c.status, c.named);
        EXPECT_EQ(ReadBytes(file_), sample_);
    }
    // A path that was only to be read must not be created by the attempt.
    EXPECT_FALSE(Exists(missing));
}

// ------------------------------------------------------------------ remove

TEST_F(CliTest, RemoveDropsEveryTagAndKeepsTheStream) {
    // The sample has no freeform items, so one is added first to give the later count of zero a
    // meaning.
    Ok({"set", file_, "--freeform", "K=v"});
    Json before = Info(file_);
    EXPECT_EQ(Ok({"remove", file_}), "");
    Json after = Info(file_);
    EXPECT_EQ(after["tags"].size(), 0u);
    EXPECT_EQ(after["pictures"].size(), 0u);
    EXPECT_EQ(after["freeform"].size(), 0u);
    for (const char* key : {"duration", "sampleRate", "channels", "sampleCount",
                            "audioObjectTypeId", "aacObjectType", "maxBitrate"})
        EXPECT_EQ(after[key].number(), before[key].number()) << key;
    // The whole meta atom is gone, not just the items in it.
    EXPECT_FALSE(HasAtom(file_, "moov.udta.meta"));

    // A second removal finds nothing and writes nothing.
    Bytes untagged = ReadBytes(file_);
    RunResult r = Run({"remove", file_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, file_ + ": no tags to remove\n");
    EXPECT_EQ(ReadBytes(file_), untagged);
}

// ------------------------------------------------------------------ optimize

struct TopAtom {
    std::string type;
    // Both count from the file's own bytes, and the size includes the atom's header. They arrive
    // as JSON numbers read into doubles, which hold whole numbers exactly up to 2^53.
    uint64_t offset, size;
};

TEST_F(CliTest, OptimizePutsTheMovieFirstAndKeepsTheMedia) {
    // A path without a dot belongs to a top-level atom, so this gives the file's outer layout in
    // order.
    auto top = [&](const std::string& path) {
        std::vector<TopAtom> atoms;
        for (const Json& a : ParseOut(Ok({"tree", "--json", path})).items)
            if (a["path"].text.find('.') == std::string::npos)
                atoms.push_back({a["type"].text, uint64_t(a["offset"].number()),
                                 uint64_t(a["size"].number())});
        return atoms;
    };
    // Returns what follows the eight-byte header of the first mdat that has content. The bounds
    // are checked before the iterators are formed, and an empty result means that no such atom was
    // found; the test asserts that this is not so for the sample.
    auto media = [&](const std::string& path) {
        Bytes bytes = ReadBytes(path);
        for (const TopAtom& a : top(path))
            if (a.type == "mdat" && a.size > 8 && a.offset + a.size <= bytes.size())
                return Bytes(bytes.begin() + long(a.offset + 8), bytes.begin() + long(a.offset + a.size));
        return Bytes();
    };
    std::vector<TopAtom> layout = top(file_);
    ASSERT_EQ(layout.size(), 4u);
    // The sample has its media before the movie, so there is something for optimize to reorder. If
    // the fixture had moov first, the checks below could pass without any work being done.
    EXPECT_EQ(layout[2].type, "mdat");
    EXPECT_EQ(layout[3].type, "moov");
    Bytes mediaBefore = media(file_);
    ASSERT_FALSE(mediaBefore.empty());
    Json infoBefore = Info(file_);

    // --into: FILE stays as it is, PATH gets the optimized file.
    std::string into = Join(dir_, "optimized.m4a");
    // This run comes before the one in place, so both results are made from the same original
    // bytes.
    EXPECT_EQ(Ok({"optimize", file_, "--into", into}), "");
    EXPECT_EQ(ReadBytes(file_), sample_);
    EXPECT_EQ(ListFolder(dir_), (std::vector<std::string>{"optimized.m4a", "sample.m4a"}));

    // In place.
    EXPECT_EQ(Ok({"optimize", file_}), "");
    EXPECT_EQ(ListFolder(dir_), (std::vector<std::string>{"optimized.m4a", "sample.m4a"}));
    for (const std::string& path : {into, file_}) {
        SCOPED_TRACE(path);
        std::vector<TopAtom> now = top(path);
        ASSERT_EQ(now.size(), 4u);
        EXPECT_EQ(now[0].type, "ftyp");
        EXPECT_EQ(now[1].type, "moov");
        EXPECT_EQ(now[2].type, "free");
        EXPECT_EQ(now[3].type, "mdat");
        // The media reaches the last byte of the file, so nothing follows it. Together with the
        // equal media bytes below this shows that it was moved whole.
        EXPECT_EQ(now[3].offset + now[3].size, ReadBytes(path).size());
        EXPECT_EQ(media(path), mediaBefore);
        Json info = Info(path);
        for (const char* key : {"duration", "sampleRate", "sampleCount", "bitrate"})
            EXPECT_EQ(info[key].number(), infoBefore[key].number()) << key;
        EXPECT_EQ(info["tags"]["title"].text, "Sample Tone");
        EXPECT_EQ(info["pictures"].size(), 1u);
    }
}

TEST_F(CliTest, OptimizeFailuresLeaveTheFilesAsTheyWere) {
    std::string text = Join(dir_, "text.m4a");
    ASSERT_TRUE(WriteBytes(text, Raw("plain text, not an MPEG-4 file\n")));
    std::string into = Join(dir_, "into.m4a");
    ExpectFailure(Run({"optimize", text}), 1, text);
    ExpectFailure(Run({"optimize", text, "--into", into}), 1, text);
    EXPECT_EQ(Str(ReadBytes(text)), "plain text, not an MPEG-4 file\n");
    // Naming the input itself as the target is refused as a usage error, status 2, whereas a bad
    // input file or an unusable target gives 1.
    ExpectFailure(Run({"optimize", file_, "--into", file_}), 2, "");
    // The same file by another path.
    std::string base = dir_.substr(dir_.find_last_of("/\\") + 1);
    // Leads out of the folder and back in, so the spelling differs but the file is the same.
    // Comparing the two path strings alone would miss it. The folder's name is taken after the
    // last separator of either kind.
    std::string alias = Join(Join(Join(dir_, ".."), base), "sample.m4a");
    ExpectFailure(Run({"optimize", file_, "--into", alias}), 2, "");
    ExpectFailure(Run({"optimize", file_, "--into", dir_}), 1, dir_);
    EXPECT_EQ(ReadBytes(file_), sample_);
    // The failed run with --into left no into.m4a behind, not even an empty one.
    EXPECT_EQ(ListFolder(dir_), (std::vector<std::string>{"sample.m4a", "text.m4a"}));

    // A file already at PATH is somebody's data: refused, neither
    // overwritten nor removed, whether the optimize would succeed or fail.
    std::string other = Join(dir_, "other.m4a");
    ASSERT_TRUE(WriteBytes(other, Raw("keep me\n")));
    ExpectFailure(Run({"optimize", file_, "--into", other}), 1, other);
    // Both files are at fault here, and the message has to name the existing target, not the text
    // file that could not have been optimized anyway.
    ExpectFailure(Run({"optimize", text, "--into", other}), 1, other);
    EXPECT_EQ(Str(ReadBytes(other)), "keep me\n");
    EXPECT_EQ(ReadBytes(file_), sample_);
    // A successful optimize in place leaves no temporary beside the file.
    EXPECT_EQ(Ok({"optimize", file_}), "");
    EXPECT_EQ(ListFolder(dir_),
              (std::vector<std::string>{"other.m4a", "sample.m4a", "text.m4a"}));
}

// ------------------------------------------------------------------ tree

TEST_F(CliTest, TreeListsEveryAtomWhereTheFileHasIt) {
    Json tree = ParseOut(Ok({"tree", "--json", file_}));
    ASSERT_EQ(tree.kind, Json::kArray);
    ASSERT_GT(tree.size(), 20u);
    // The end of the last top-level atom seen. Each next one must start exactly there, and after
    // the loop it must equal the file size, so the top level has neither gaps nor unlisted bytes.
    uint64_t topEnd = 0;
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> seen;
    for (const Json& atom : tree.items) {
        EXPECT_EQ(atom.Keys(), (std::vector<std::string>{"path", "type", "offset", "size"}));
        const std::string& path = atom["path"].text;
        uint64_t offset = uint64_t(atom["offset"].number());
        uint64_t size = uint64_t(atom["size"].number());
        // Eight bytes are the smallest atom: four of size and four of type. Both bounds are
        // ASSERTs because the bytes at this offset are read next.
        ASSERT_GE(size, 8u) << path;
        ASSERT_LE(offset + size, sample_.size()) << path;
        // The four type bytes stand in the file right after the size field.
        std::string type = atom["type"].text;
        if (type.compare(0, 2, "\xC2\xA9") == 0) type = "\xA9" + type.substr(2);
        EXPECT_EQ(std::string(sample_.begin() + long(offset + 4), sample_.begin() + long(offset + 8)), type)
            << path;
        size_t dot = path.rfind('.');
        if (dot == std::string::npos) {
            EXPECT_EQ(offset, topEnd) << path;  // top-level atoms follow each other
            topEnd = offset + size;
        } else {
            // A child lies inside its parent, which was listed before it.
            std::string parent = path.substr(0, dot);
            // Finds the first atom listed under the parent's path. This relies on the sample not
            // having two parents with the same path, since children of the second would be
            // measured against the first.
            auto it = std::find_if(seen.begin(), seen.end(),
                                   [&](const auto& s) { return s.first == parent; });
            ASSERT_NE(it, seen.end()) << path;
            // At least the parent's eight-byte header comes before its first child, and the child
            // may not reach past the parent's end.
            EXPECT_GE(offset, it->second.first + 8) << path;
            EXPECT_LE(offset + size, it->second.first + it->second.second) << path;
        }
        seen.push_back({path, {offset, size}});
    }
    EXPECT_EQ(topEnd, sample_.size());

    std::string plain = Ok({"tree", file_});
    EXPECT_EQ(plain.compare(0, 26, "ftyp  offset 0  size 28  f"), 0) << plain;
    // The indent is two spaces per level: this item lies four levels below moov, which makes
    // eight.
    EXPECT_NE(plain.find("\n        \xC2\xA9nam  offset "), std::string::npos);
    EXPECT_EQ(Lines(plain), tree.size());
}

TEST_F(CliTest, TreeFieldsShowEveryValueByItsPath) {
    auto fields = Fields(file_);
    auto value = [&](const std::string& path) {
        // The fields were fetched once, so the lookups start no further process. A path that is
        // missing is recorded with ADD_FAILURE, because an ASSERT cannot be used where a value is
        // returned.
        for (auto& f : fields)
            if (f.first == path) return f.second;
        ADD_FAILURE() << "no field " << path;
        return Json();
    };
    // A brand is four characters long, and the trailing space is part of it.
    EXPECT_EQ(value("ftyp.majorBrand").text, "M4A ");
    EXPECT_EQ(value("moov.trak.mdia.mdhd.timeScale").kind, Json::kNumber);
    EXPECT_EQ(value("moov.trak.mdia.mdhd.timeScale").number(), 22050);
    EXPECT_EQ(value("moov.trak.mdia.minf.stbl.stsd.mp4a.channels").number(), 2);
    EXPECT_EQ(value("moov.trak.mdia.minf.stbl.stsd.mp4a.esds.decConfigDescr[0].objectTypeId")
                  .number(),
              64);
    // Track 3 of 12: the number in the second pair of bytes, the total 0C in the third.
    EXPECT_EQ(value("moov.udta.meta.ilst.trkn.data.metadata").text,
              Shown(std::string("\0\0\0\x03\0\x0C\0\0", 8)));
    EXPECT_EQ(value("moov.udta.meta.ilst.\xC2\xA9" "ART.data.metadata").text,
              Shown("Velmor Caf\xC3\xA9"));
    // Long payloads are shortened to their first 16 bytes.
    std::string picture = value("moov.udta.meta.ilst.covr.data.metadata").text;
    // The 27 characters are nine bytes of two digits and a space: the eight of the PNG signature
    // and the first zero of the chunk length after it.
    EXPECT_EQ(picture.compare(0, 27, "89 50 4E 47 0D 0A 1A 0A 00 "), 0) << picture;
    EXPECT_NE(picture.find(" ... ("), std::string::npos) << picture;

    std::string plain = Ok({"tree", "--fields", file_});
    EXPECT_NE(plain.find("\n    moov.udta.meta.ilst.trkn.data.metadata = 00 00 00 03 00 0C 00 00 "
                         "(8 bytes)\n"),
              std::string::npos);
    EXPECT_NE(plain.find("\n    ftyp.majorBrand = \"M4A \"\n"), std::string::npos);
}

// ------------------------------------------------------------------ paths

TEST_F(CliTest, PathsOutsideAsciiWork) {
    // The folder name mixes two-byte and three-byte characters with a space, and the file name
    // adds one of four bytes. Each command then gets such a path as its file, its picture, its
    // folder or its target.
    std::string folder = Join(dir_, "\xC3\x9Cn\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC");
    ASSERT_TRUE(MakeFolder(folder));
    std::string file = Join(folder, "caf\xC3\xA9 \xF0\x9F\x8E\xB5.m4a");
    ASSERT_TRUE(WriteBytes(file, sample_));
    EXPECT_EQ(Info(file)["file"].text, file);
    Ok({"set", file, "--title", "x"});
    EXPECT_EQ(Tags(file)["title"].text, "x");
    std::string pic = Join(folder, "\xC3\xA9.png");
    ASSERT_TRUE(WriteBytes(pic, Raw("\x89PNG\r\n\x1A\nxx")));
    Ok({"cover", file, "--add", pic});
    // The sample's own picture is number 1, so the one just added must come out as number 2.
    EXPECT_EQ(Ok({"cover", file, "--extract", folder}).find("cover-2.png\n") != std::string::npos,
              true);
    std::string into = Join(folder, "\xC3\xB8ut.m4a");
    Ok({"optimize", file, "--into", into});
    Ok({"optimize", file});
    // Entry 0 is ftyp, so moov in second place shows that the movie now stands in front, in the
    // new file as well as in the one optimized in place.
    EXPECT_EQ(AtomPaths(into)[1], "moov");
    EXPECT_EQ(AtomPaths(file)[1], "moov");
    // The complete list also shows that the run in place left no temporary file. The names that
    // begin with C3 sort after the ASCII ones.
    EXPECT_EQ(ListFolder(folder),
              (std::vector<std::string>{"caf\xC3\xA9 \xF0\x9F\x8E\xB5.m4a", "cover-1.png",
                                        "cover-2.png", "\xC3\xA9.png", "\xC3\xB8ut.m4a"}));
    Ok({"remove", file});
    EXPECT_EQ(Tags(file).size(), 0u);
}

// ------------------------------------------------------------------ help

TEST_F(CliTest, HelpForTheToolAndForEachCommand) {
    std::string help = Ok({"--help"});
    for (const char* command : {"info", "set", "cover", "remove", "optimize", "tree"})
        EXPECT_NE(help.find(std::string("velmor ") + command + " "), std::string::npos) << command;
    EXPECT_EQ(Ok({"help"}), help);
    for (const char* command : {"info", "set", "cover", "remove", "optimize", "tree"}) {
        SCOPED_TRACE(command);
        std::string text = Ok({command, "--help"});
        // "usage: velmor " is 14 characters long, so the comparison covers the start of the text
        // up to and including the command's name.
        EXPECT_EQ(text.compare(0, 14 + std::strlen(command),
                               std::string("usage: velmor ") + command),
                  0)
            << text;
        EXPECT_EQ(Ok({"help", command}), text);
        // --help wins even after a file name, and nothing else is carried out. For remove and
        // optimize, which need no further arguments, the unchanged sample checked at the end is
        // what proves it.
        EXPECT_EQ(Ok({command, file_, "--help"}), text);
    }
    EXPECT_EQ(ReadBytes(file_), sample_);
}

TEST_F(CliTest, HelpDocumentsEveryJsonKeyAndSetOption) {
    // Every key that info --json prints is explained in info --help, and
    // every tag key is an option of set.
    std::string infoHelp = Ok({"info", "--help"});
    std::string setHelp = Ok({"set", "--help"});
    // The sample lacks these, so storing them adds two tag keys and a freeform item. Only tags
    // that the file holds are compared with the help of set, so a new option is covered here only
    // once it is stored too.
    Ok({"set", file_, "--tempo", "1", "--compilation", "1", "--freeform", "K=v"});
    Json j = Info(file_);
    for (const std::string& key : j.Keys())
        EXPECT_NE(infoHelp.find("  " + key + " "), std::string::npos) << key;
    for (const char* key : {"index", "size", "type"})
        EXPECT_NE(infoHelp.find(std::string("\"") + key + "\""), std::string::npos) << key;
    for (const char* key : {"name", "value"})
        EXPECT_NE(infoHelp.find(std::string("\"") + key + "\""), std::string::npos) << key;
    for (const std::string& tag : j["tags"].Keys())
        EXPECT_NE(setHelp.find("--" + tag + " "), std::string::npos) << tag;

    std::string treeHelp = Ok({"tree", "--help"});
    Json tree = ParseOut(Ok({"tree", "--json", "--fields", file_}));
    ASSERT_GT(tree.size(), 0u);
    for (const std::string& key : tree[0].Keys())
        EXPECT_NE(treeHelp.find(key), std::string::npos) << key;
    // Entry 0 is ftyp, which has at least the field majorBrand, so there is a first field whose
    // keys can be listed.
    for (const std::string& key : tree[0]["fields"][0].Keys())
        EXPECT_NE(treeHelp.find("\"" + key + "\""), std::string::npos) << key;
}

// ------------------------------------------------------------------ bad input

TEST_F(CliTest, UsageErrorsExitWithTwoBeforeTheFileIsTouched) {
    std::string pic = Join(dir_, "p.png");
    ASSERT_TRUE(WriteBytes(pic, Raw("\x89PNG\r\n\x1A\nxx")));
    // "{}" stands for the target and "{pic}" for a valid picture. Several rows sit just past a
    // limit: tempo 65536 where 65535 is the highest value in two bytes, advisory, media kind and
    // picture number 256, compilation 2, and picture 0 where counting starts at 1. The last row
    // runs the tool with no arguments at all.
    const std::vector<std::vector<std::string>> cases = {
        {"set", "{}", "--bogus", "x"},
        {"set", "{}", "--title"},
        {"set", "{}", "--title", "--artist", "x"},
        {"set", "{}", "--track", "3/x"},
        {"set", "{}", "--track", "3/"},
        {"set", "{}", "--track", "70000"},
        {"set", "{}", "--disc", "-1"},
        {"set", "{}", "--tempo", "fast"},
        {"set", "{}", "--tempo", "65536"},
        {"set", "{}", "--advisory", "256"},
        {"set", "{}", "--compilation", "2"},
        {"set", "{}", "--media-kind", "256"},
        {"set", "{}", "--genre", "70000"},
        {"set", "{}", "--freeform", "novalue"},
        {"set", "{}", "--freeform", "=x"},
        {"set", "{}", "--freeform", "cover=x"},
        {"set", "{}", "--title", "ok", "stray"},
        {"set", "{}"},
        {"set", "{}", "--"},
        {"info", "{}", "--bogus"},
        {"tree", "{}", "--bogus"},
        {"tree", "{}", "{}"},
        {"cover", "{}"},
        {"cover", "{}", "--add"},
        {"cover", "{}", "--replace", "x", "{pic}"},
        {"cover", "{}", "--replace", "0", "{pic}"},
        {"cover", "{}", "--replace", "1"},
        {"cover", "{}", "--delete"},
        {"cover", "{}", "--delete", "256"},
        {"cover", "{}", "--extract"},
        {"cover", "{}", "--extract", "a", "b"},
        {"cover", "{}", "--spin"},
        {"optimize", "{}", "--into"},
        {"optimize", "{}", "--fast"},
        {"optimize", "{}", "--into", "a", "b"},
        {"bogus", "{}"},
        {"set", "--title", "x", "{}"},
        {"info"},
        {"tree"},
        {"remove"},
        {},
    };
    // With the sample, which stays as it was, and with a missing file, which
    // is not created: either way the arguments are refused first.
    std::string missing = Join(dir_, "missing.m4a");
    for (const std::string& target : {file_, missing}) {
        for (const auto& c : cases) {
            std::vector<std::string> args;
            std::string shown;
            for (const std::string& a : c) {
                args.push_back(a == "{}" ? target : a == "{pic}" ? pic : a);
                shown += a + " ";
            }
            SCOPED_TRACE(shown + "on " + target);
            // The missing file makes the order visible: had the tool tried to open it before
            // reading the arguments, the status would be 1 and not 2.
            ExpectFailure(Run(args), 2, "");
        }
        EXPECT_EQ(ReadBytes(file_), sample_);
        EXPECT_FALSE(Exists(missing));
    }
    // Only the picture made at the start has been added, so none of the refused commands left
    // anything in the folder.
    EXPECT_EQ(ListFolder(dir_), (std::vector<std::string>{"p.png", "sample.m4a"}));
}

TEST_F(CliTest, FilesThatAreNotMp4FailWithOneLineNamingThem) {
    std::string text = Join(dir_, "text.m4a");
    ASSERT_TRUE(WriteBytes(text, Raw("plain text, not an MPEG-4 file\n")));
    std::string empty = Join(dir_, "empty.m4a");
    ASSERT_TRUE(WriteBytes(empty, {}));
    std::string folder = Join(dir_, "folder.m4a");
    ASSERT_TRUE(MakeFolder(folder));
    std::string missing = Join(dir_, "missing.m4a");
    std::string pic = Join(dir_, "p.png");
    ASSERT_TRUE(WriteBytes(pic, Raw("\x89PNG\r\n\x1A\nxx")));
    std::string out = Join(dir_, "out");
    ASSERT_TRUE(MakeFolder(out));
    std::string into = Join(dir_, "into.m4a");

    // Each command that takes a file appears at least once, readers as well as writers. Where a
    // picture or a folder is needed it is a good one, so the target is the only thing that can
    // fail.
    const std::vector<std::vector<std::string>> commands = {
        {"info", "{}"},
        {"info", "--json", "{}"},
        {"set", "{}", "--title", "x"},
        {"set", "{}", "--freeform", "K=v"},
        {"cover", "{}", "--add", pic},
        {"cover", "{}", "--delete", "1"},
        {"cover", "{}", "--extract", out},
        {"remove", "{}"},
        {"optimize", "{}"},
        {"optimize", "{}", "--into", into},
        {"tree", "{}"},
        {"tree", "--fields", "--json", "{}"},
    };
    // Four kinds of bad target: text that is no MPEG-4, no bytes at all, a folder with the right
    // extension, and a path where nothing exists.
    for (const std::string& target : {text, empty, folder, missing}) {
        for (const auto& c : commands) {
            std::vector<std::string> args;
            for (const std::string& a : c) args.push_back(a == "{}" ? target : a);
            SCOPED_TRACE(c[0] + " " + c[1] + " on " + target);
            RunResult r = Run(args);
            if (c[1] == "--json" && c[0] == "info") {
                // info --json also prints an error object for the file.
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(Lines(r.err), 1u) << r.err;
                Json j = ParseOut(r.out);
                // Accepts the error object either alone or as the only entry of an array.
                if (j.kind == Json::kArray && j.size() == 1) j = j[0];
                EXPECT_EQ(j["file"].text, target) << r.out;
                EXPECT_GT(j["status"].number(), 0) << r.out;
                continue;
            }
            ExpectFailure(r, 1, target);
        }
    }
    EXPECT_EQ(Str(ReadBytes(text)), "plain text, not an MPEG-4 file\n");
    EXPECT_EQ(ReadBytes(empty).size(), 0u);
    // Neither into.m4a nor missing.m4a has appeared. The two checks that follow show that nothing
    // was written into the folders either.
    EXPECT_EQ(ListFolder(dir_), (std::vector<std::string>{"empty.m4a", "folder.m4a", "out",
                                                          "p.png", "sample.m4a", "text.m4a"}));
    EXPECT_EQ(ListFolder(out).size(), 0u);
    EXPECT_EQ(ListFolder(folder).size(), 0u);
    // A status code comes with its meaning.
    RunResult r = Run({"info", text});
    EXPECT_NE(r.err.find("status 22: "), std::string::npos) << r.err;
}

TEST_F(CliTest, VersionIsTheLibrarys) {
    // Compared in full, so this line has to change together with the version number.
    EXPECT_EQ(Ok({"--version"}), "velmor 1.7\n");
}

}  // namespace
}  // namespace velmor_cli_test

#endif  // VELMOR_CLI_PATH
