// The tool's view of every item, run as a process on copies of real files:
// ffmpeg encodes them, mutagen and AtomicParsley tag them, and what `info`
// shows and `set` writes is checked against what mutagen and ffprobe read.
// A test skips when a tool it needs is missing.
#if defined(VELMOR_CLI_PATH)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_runner.h"
#include "interop/tool_runner.h"
#include "support/mp4_builder.h"

namespace velmor_cli_test {
namespace {

namespace b = velmor::test;
using velmor_interop::HaveFfmpeg;
using velmor_interop::HaveMutagen;
using velmor_interop::Quote;
using velmor_interop::RunShell;
using velmor_interop::ToolDir;

// Runs `test -x` through the same shell that the tests use for their tools, from a ToolDir made
// for this one call. A directory that cannot be made gives the same answer as a missing tool, so
// the caller skips its check and does not fail.
bool HaveTool(const char* path) {
    ToolDir dir;
    return dir.ok() && RunShell(dir, std::string("test -x ") + path, nullptr, nullptr, 60) == 0;
}

bool HaveAtomicParsley() {
    // -1 means not asked yet; afterwards 0 or 1 holds the answer. The shell is started once per
    // process and not once per test, so a tool installed while the tests run is not noticed.
    static int known = -1;
    if (known < 0) known = HaveTool("/usr/bin/AtomicParsley");
    return known == 1;
}

// Caches its answer as HaveAtomicParsley does. Some tests require ffprobe as a whole, others put
// just their last checks behind this call and still run without it.
bool HaveFfprobe() {
    static int known = -1;
    if (known < 0) known = HaveTool("/usr/bin/ffprobe");
    return known == 1;
}

// GTEST_SKIP returns from the function it stands in, so this fits only functions that return void,
// such as SetUp and test bodies. In a helper that returns a value it would not compile. The
// do/while makes it one statement that takes a semicolon.
#define REQUIRE(have, what) \
    do {                    \
        if (!(have)) GTEST_SKIP() << what << " is not available"; \
    } while (0)

// Prints what mutagen reads as JSON: {"length": seconds, "tags": {key:
// [value...]}}, freeform values as {"freeform": text, "dataformat": N}.
const char kMutagenDump[] =
    "import json, sys\n"
    "from mutagen.mp4 import MP4, MP4FreeForm, MP4Cover\n"
    "f = MP4(sys.argv[1])\n"
    "out = {'length': f.info.length, 'tags': {}}\n"
    "for k, vs in (f.tags or {}).items():\n"
    "    if not isinstance(vs, list): vs = [vs]\n"
    "    l = []\n"
    "    for v in vs:\n"
    "        if isinstance(v, MP4FreeForm):\n"
    "            l.append({'freeform': bytes(v).decode('latin-1'), 'dataformat': int(v.dataformat)})\n"
    "        elif isinstance(v, MP4Cover): l.append({'cover': len(v)})\n"
    "        elif isinstance(v, bool): l.append(int(v))\n"
    "        elif isinstance(v, tuple): l.append(list(v))\n"
    "        else: l.append(v)\n"
    "    out['tags'][k] = l\n"
    "print(json.dumps(out, ensure_ascii=False))\n";

// Gives each test a folder of its own and one ffmpeg-made AAC file held in memory. A test usually
// writes a copy with Fresh, tags it with Mutagen, Shell or Ok({"set", ...}), then compares what
// velmor reports (Info, Text) with what the other tools read (MutagenRead, Ffprobe). Shell
// commands use bare file names because they run in that folder, while velmor is given the full
// path from Path.
class CliItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. It has to come first, since the steps
        // below need ffmpeg.
        REQUIRE(HaveFfmpeg(), "/usr/bin/ffmpeg");
        ASSERT_TRUE(dir_.ok());
        // Stereo is asked for because later checks count on it: the codec test looks for the two
        // configuration bytes of 44100 Hz AAC LC with two channels in this file.
        Shell("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
              "sine=frequency=440:duration=2.5 -ac 2 -c:a aac -b:a 64k base.m4a");
        // Kept in memory so that Fresh can write any number of untouched copies without encoding
        // again.
        base_ = velmor_interop::ReadAll(Path("base.m4a"));
        ASSERT_FALSE(base_.empty());
    }

    std::string Path(const std::string& name) const { return dir_.Native(name); }

    // Returns standard output. A script that fails is recorded with its text and standard error,
    // but the caller goes on with whatever was printed, so further failures may follow from the
    // first.
    std::string Shell(const std::string& script) {
        std::string out, err;
        // The export stands on a line of its own before the script and so holds for all of its
        // commands. kMutagenDump prints with ensure_ascii=False, and without a fixed encoding a
        // title outside ASCII could fail or change with the locale.
        int rc = RunShell(dir_, "PYTHONIOENCODING=utf-8; export PYTHONIOENCODING\n" + script, &out,
                          &err);
        EXPECT_EQ(rc, 0) << script << "\n" << err;
        return out;
    }

    // A copy of the ffmpeg file under `name`.
    void Fresh(const std::string& name) {
        // Overwrites whatever an earlier step left under the name, so a loop can start again from
        // an untagged file.
        ASSERT_TRUE(velmor_interop::WriteAll(Path(name), base_));
    }

    // Runs python statements on `f`, the file opened by mutagen, and saves it.
    void Mutagen(const std::string& name, const std::string& statements) {
        Shell("/usr/bin/python3 - <<'EOF'\n"
              "from mutagen.mp4 import MP4, MP4FreeForm, AtomDataType\n"
              "f = MP4(" + Quote(name) + ")\n" + statements + "\nf.save()\nEOF\n");
    }

    // The counterpart of Info: a fresh Python process reads the saved file, so the result shows
    // what is on disk.
    Json MutagenRead(const std::string& name) {
        // The script comes on standard input, which the `-` stands for, and the file name becomes
        // sys.argv[1]. Here, unlike in Mutagen above, the name is quoted for the shell.
        std::string script = std::string("/usr/bin/python3 - ") + Quote(name) + " <<'EOF'\n" +
                             kMutagenDump + "EOF\n";
        return Parse(Shell(script));
    }

    // ffprobe's format tags, key=value per line.
    std::vector<std::pair<std::string, std::string>> FfprobeTags(const std::string& name) {
        // With this output format ffprobe prints one line per tag, such as TAG:title=Keyed.
        std::string out = Shell("/usr/bin/ffprobe -v error -show_entries format_tags -of "
                                "default=noprint_wrappers=1:nokey=0 " + Quote(name));
        std::vector<std::pair<std::string, std::string>> tags;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            // The first equals sign ends the key, so a value may contain more of them. In
            // TAG:title=Keyed it is at index 9: the key is the 5 characters from index 4, the
            // value starts at 10.
            size_t eq = line.find('=');
            // Lines without the prefix are dropped, among them the second and later lines of a
            // value that spans several.
            if (line.compare(0, 4, "TAG:") == 0 && eq != std::string::npos)
                tags.push_back({line.substr(4, eq - 4), line.substr(eq + 1)});
        }
        return tags;
    }

    // The value of the first tag with this key. The marker "(absent)" keeps a missing tag apart
    // from one whose value is empty, and it reads clearly in a failed comparison.
    std::string Ffprobe(const std::string& name, const std::string& key) {
        for (const auto& t : FfprobeTags(name))
            if (t.first == key) return t.second;
        return "(absent)";
    }

    // A text that does not parse fails the test and is printed whole, but the function still
    // returns, so later lookups work on whatever the parser left in j.
    Json Parse(const std::string& text) {
        Json j;
        std::string error;
        EXPECT_TRUE(ParseJson(text, &j, &error)) << error << "\n" << text;
        return j;
    }

    // For commands that must succeed without a word on standard error. Even a note printed beside
    // exit status 0 fails the test here; callers that expect trouble use RunVelmor directly.
    std::string Ok(const std::vector<std::string>& args) {
        RunResult r = RunVelmor(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // Runs the tool anew on each call, so it reflects the file as it is now. Callers that need the
    // state before a change must keep the result.
    Json Info(const std::string& name) { return Parse(Ok({"info", "--json", Path(name)})); }
    std::string Text(const std::string& name) { return Ok({"info", Path(name)}); }

    // The values of the lines of `info` text with this label.
    static std::vector<std::string> Lines(const std::string& out, const std::string& label) {
        // Returns the values in the order of the output and an empty list when no line has the
        // label, so comparing with a one-element vector also proves that the line occurs once.
        std::vector<std::string> values;
        std::istringstream in(out);
        std::string line;
        // The colon ends the label, so "genre" does not take "genre-id" lines. The match starts at
        // column 0, so "title" does not take "sort-title" or "key title" lines, nor the indented
        // lines of a lyrics block.
        std::string head = label + ":";
        while (std::getline(in, line)) {
            if (line.compare(0, head.size(), head) != 0) continue;
            // Skips the padding that aligns the values. A line with nothing after the colon counts
            // as an empty value and is not left out.
            size_t v = line.find_first_not_of(' ', head.size());
            values.push_back(v == std::string::npos ? "" : line.substr(v));
        }
        return values;
    }

    ToolDir dir_;
    // The bytes of base.m4a as ffmpeg wrote them. Tests that patch bytes work on a copy and leave
    // this one as it is.
    velmor_interop::Bytes base_;
};

// What velmor shows of one value, in the form mutagen's dump gives it.
std::string VelmorValue(const Json& v) { return v["value"].text; }

// Values that are neither texts nor numbers in mutagen's reading (freeform
// values of another type) are compared one by one where the test sets them.
bool Comparable(const Json& v) {
    // In mutagen's dump a plain text or number is not an object and can be compared as it stands.
    // A freeform value is an object, and it qualifies with dataformat 1, which is UTF-8 text.
    return v.kind != Json::kObject || v["dataformat"].number() == 1;
}

// Unwraps a freeform object to its text; for other values the JSON text serves, so numbers are
// compared as they are spelled and lose no digits.
std::string MutagenValue(const Json& v) {
    if (v.kind == Json::kObject && v.Has("freeform")) return v["freeform"].text;
    return v.text;
}

// The velmor items of the mutagen key: "----:MEAN:NAME" or the item type.
std::vector<const Json*> ItemsOf(const Json& items, const std::string& key) {
    // The pointers lead into `items`, so the caller has to keep that Json alive and unchanged
    // while it uses them. All matches are returned, which lets callers assert that an item is
    // present exactly once or not at all.
    std::vector<const Json*> out;
    for (const Json& it : items.items) {
        std::string k = it["type"].text;
        // Rebuilds the key as mutagen spells it: type "----" with mean org.example and name MOOD
        // becomes "----:org.example:MOOD". Two freeform items of one name thus stay apart by their
        // means.
        if (k == "----") k += ":" + it["mean"].text + ":" + it["freeformName"].text;
        if (k == key) out.push_back(&it);
    }
    return out;
}

// ------------------------------------------------------------------ info

TEST_F(CliItemsTest, InfoShowsEveryItemMutagenWroteWithEveryValue) {
    REQUIRE(HaveMutagen(), "/usr/bin/python3 with mutagen");
    Fresh("m.m4a");
    // The values are chosen for their differences: several values in one item, a number beyond 32
    // bits (plID), a flag given as a bool, and freeform values of text, integer and untyped kind.
    // MOOD stands under two means on purpose, for the hiddenBy checks at the end.
    Mutagen("m.m4a",
            "f['\\u00a9nam'] = ['Title']\n"
            "f['\\u00a9ART'] = ['Artist One', 'Artist Two']\n"
            "f['sonm'] = ['Title, The']; f['soar'] = ['One, Artist']\n"
            "f['soaa'] = ['AA sort']; f['soal'] = ['Album sort']\n"
            "f['soco'] = ['Composer sort']; f['sosn'] = ['Show sort']\n"
            "f['plID'] = [123456789012]; f['cnID'] = [42]; f['atID'] = [7]\n"
            "f['geID'] = [11]; f['sfID'] = [143441]; f['cmID'] = [5]; f['akID'] = [1]\n"
            "f['hdvd'] = [1]; f['shwm'] = [1]\n"
            "f['\\u00a9mvn'] = ['Allegro']; f['\\u00a9mvi'] = [2]; f['\\u00a9mvc'] = [4]\n"
            "f['\\u00a9wrk'] = ['The Work']; f['rate'] = ['80']\n"
            "f['stik'] = [10]; f['rtng'] = [4]; f['cpil'] = True; f['tmpo'] = [96]\n"
            "f['----:com.apple.iTunes:MOOD'] = [MP4FreeForm(b'calm'), MP4FreeForm(b'quiet')]\n"
            "f['----:org.example:MOOD'] = [MP4FreeForm(b'other mean')]\n"
            "f['----:org.example:COUNT'] = [MP4FreeForm(b'\\x00\\x05', "
            "dataformat=AtomDataType.INTEGER)]\n"
            "f['----:org.example:BLOB'] = [MP4FreeForm(b'\\x01\\x02\\x03', "
            "dataformat=AtomDataType.IMPLICIT)]\n");
    Json theirs = MutagenRead("m.m4a");
    Json ours = Info("m.m4a");
    const Json& items = ours["items"];

    // Every item mutagen reads is listed with all its values, and nothing
    // else is.
    size_t compared = 0;
    // Goes from mutagen's keys to velmor's items; the comparison of counts after the loop covers
    // the other direction.
    for (const auto& tag : theirs["tags"].members) {
        SCOPED_TRACE(tag.first);
        std::vector<const Json*> found = ItemsOf(items, tag.first);
        ASSERT_EQ(found.size(), 1u);
        const Json& values = (*found[0])["values"];
        // An ASSERT and not an EXPECT, because the loop below uses one index for both lists.
        ASSERT_EQ(values.size(), tag.second.size());
        for (size_t i = 0; i < values.size(); ++i)
            if (Comparable(tag.second[i]))
                EXPECT_EQ(VelmorValue(values[i]), MutagenValue(tag.second[i])) << i;
        ++compared;
    }
    // Each of mutagen's keys has matched exactly one item by now, so equal counts mean that velmor
    // lists nothing besides them.
    EXPECT_EQ(items.size(), compared);

    // The well-known items by name, in the text and under "tags".
    std::string text = Text("m.m4a");
    // The text form adds a name in brackets where the number has one, such as "10 (tv-show)",
    // while the JSON checks further down find the name under a key of its own.
    const std::pair<const char*, const char*> named[] = {
        {"sort-title", "Title, The"},     {"sort-artist", "One, Artist"},
        {"sort-album-artist", "AA sort"}, {"sort-album", "Album sort"},
        {"sort-composer", "Composer sort"}, {"sort-show", "Show sort"},
        {"playlist-id", "123456789012"},  {"content-id", "42"},
        {"artist-id", "7"},               {"genre-id", "11"},
        {"storefront-id", "143441"},      {"composer-id", "5"},
        {"account-kind", "1"},            {"hd-video", "1"},
        {"show-movement", "1"},           {"movement-name", "Allegro"},
        {"movement-number", "2"},         {"movement-count", "4"},
        {"work", "The Work"},             {"rating", "80"},
        {"media-kind", "10 (tv-show)"},   {"advisory", "4 (explicit)"},
        {"compilation", "1 (yes)"},       {"tempo", "96"},
    };
    for (const auto& n : named) {
        SCOPED_TRACE(n.first);
        EXPECT_EQ(Lines(text, n.first), std::vector<std::string>{n.second}) << text;
    }
    EXPECT_EQ(ours["tags"]["sort-title"].text, "Title, The");
    EXPECT_EQ(ours["tags"]["playlist-id"].text, "123456789012");
    // The value needs more than 32 bits, and it must be a JSON number and not a quoted string. Its
    // digits are checked as text in the line above, which no rounding can blur.
    EXPECT_EQ(ours["tags"]["playlist-id"].kind, Json::kNumber);
    EXPECT_EQ(ours["tags"]["media-kind-name"].text, "tv-show");
    EXPECT_EQ(ours["tags"]["advisory-name"].text, "explicit");
    // The first artist stays the string it was; both are listed.
    EXPECT_EQ(ours["tags"]["artist"].text, "Artist One");
    EXPECT_EQ(Lines(text, "artist"), (std::vector<std::string>{"Artist One", "Artist Two"}));

    // Freeform items with their mean, each value on a line of its own, each
    // decoded by its type indicator (mutagen chooses their order).
    std::vector<std::string> lines = Lines(text, "freeform");
    // Sorting makes the comparison independent of the order in the file. In byte order "com" comes
    // before "org", and BLOB, COUNT and MOOD follow one another within org.example.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"com.apple.iTunes:MOOD = calm",
                                               "com.apple.iTunes:MOOD = quiet",
                                               "org.example:BLOB = type 0, 3 bytes: 01 02 03",
                                               "org.example:COUNT = 5",
                                               "org.example:MOOD = other mean"}))
        << text;
    const Json& ff = ours["freeform"];
    // Four items although five lines were shown above: the two com.apple.iTunes:MOOD values belong
    // to one item. The ASSERT also makes the ff[0] fallback in `find` valid.
    ASSERT_EQ(ff.size(), 4u);
    // Returns a reference into `ff` and not a copy, which the address comparison below depends on.
    // When nothing matches, the failure is recorded and the first entry stands in, so the
    // reference stays valid.
    auto find = [&](const std::string& mean, const std::string& name) -> const Json& {
        for (const Json& f : ff.items)
            if (f["mean"].text == mean && f["name"].text == name) return f;
        ADD_FAILURE() << mean << ":" << name;
        return ff[0];
    };
    const Json& apple = find("com.apple.iTunes", "MOOD");
    const Json& other = find("org.example", "MOOD");
    ASSERT_EQ(apple["values"].size(), 2u);
    EXPECT_EQ(apple["values"][1]["value"].text, "quiet");
    // The library looks freeform items up by name alone: "MOOD" reaches the
    // first of the two, and the other is marked as hidden by it.
    bool appleFirst = &apple < &other;
    const Json& first = appleFirst ? apple : other;
    const Json& second = appleFirst ? other : apple;
    // The reachable item has a top-level value equal to its first stored value and no hiddenBy.
    // The other one has a null value and names the item in front of it, yet still lists its own
    // values.
    EXPECT_EQ(first["value"].text, first["values"][0]["value"].text);
    EXPECT_EQ(first["hiddenBy"].kind, Json::kNull);
    EXPECT_EQ(second["value"].kind, Json::kNull);
    EXPECT_EQ(second["hiddenBy"]["mean"].text, first["mean"].text);
    EXPECT_EQ(second["hiddenBy"]["name"].text, "MOOD");
    // The stored bytes 00 05 with type indicator 21, a big-endian signed integer, have to come out
    // as 5.
    const Json& count = find("org.example", "COUNT")["values"][0];
    EXPECT_EQ(count["kind"].text, "integer");
    EXPECT_EQ(count["typeIndicator"].number(), 21);
    EXPECT_EQ(count["value"].text, "5");
    // Type indicator 0 says nothing about the content, and these three bytes are not text, so the
    // value is given as hex pairs.
    const Json& blob = find("org.example", "BLOB")["values"][0];
    EXPECT_EQ(blob["kind"].text, "bytes");
    EXPECT_EQ(blob["typeIndicator"].number(), 0);
    EXPECT_EQ(blob["size"].number(), 3);
    EXPECT_EQ(blob["value"].text, "01 02 03");
}

TEST_F(CliItemsTest, InfoShowsWhatAtomicParsleyWroteAndNamesTheGenreNumber) {
    REQUIRE(HaveAtomicParsley(), "/usr/bin/AtomicParsley");
    Fresh("ap.m4a");
    // --overWrite makes AtomicParsley change ap.m4a in place. Otherwise it would write its result
    // to a file of another name, and the checks below would read the untagged copy.
    Shell("/usr/bin/AtomicParsley ap.m4a --overWrite --genre Jazz --stik 'TV Show' "
          "--advisory explicit --compilation true --hdvideo true --cnID 4711 "
          "--sortOrder name 'Sorted Title' --sortOrder artist 'Sorted Artist' "
          "--sortOrder album 'Sorted Album' --sortOrder albumartist 'Sorted AA' "
          "--sortOrder composer 'Sorted Composer' --sortOrder show 'Sorted Show' "
          "--rDNSatom 'hello' name=NOTE domain=org.example.ap >/dev/null");
    std::string text = Text("ap.m4a");
    // A gnre item stores the ID3 genre number plus one: Jazz is ID3 genre 8, so 9 is in the file
    // and both numbers are shown.
    const std::pair<const char*, const char*> shown[] = {
        {"genre", "Jazz (gnre 9, ID3 genre 8)"},
        {"media-kind", "10 (tv-show)"},
        {"advisory", "4 (explicit)"},  // the form AtomicParsley writes
        {"compilation", "1 (yes)"},
        {"hd-video", "1"},
        {"content-id", "4711"},
        {"sort-title", "Sorted Title"},
        {"sort-artist", "Sorted Artist"},
        {"sort-album", "Sorted Album"},
        {"sort-album-artist", "Sorted AA"},
        {"sort-composer", "Sorted Composer"},
        {"sort-show", "Sorted Show"},
        {"freeform", "org.example.ap:NOTE = hello"},
    };
    for (const auto& s : shown) {
        SCOPED_TRACE(s.first);
        EXPECT_EQ(Lines(text, s.first), std::vector<std::string>{s.second}) << text;
    }
    // Taken by value: the Json that Info returns is a temporary that ends with this statement, so
    // a reference to its "tags" would dangle.
    Json tags = Info("ap.m4a")["tags"];
    // "genre" carries the number from the file, 9 and not the ID3 number 8; the readable name has
    // a key of its own.
    EXPECT_EQ(tags["genre"].text, "9");  // the stored number, as before
    EXPECT_EQ(tags["genre-name"].text, "Jazz");
    if (HaveFfprobe()) EXPECT_EQ(Ffprobe("ap.m4a", "genre"), "Jazz");
}

// The items of `info --json` with every value (type, indicator, kind, the
// value, its whole bytes), one string per item, sorted: two files with the
// same strings hold the same items byte for byte, in whatever order.
std::vector<std::string> StoredItems(const Json& items) {
    // The order of items does not count, since the strings are sorted, but the order of values
    // within an item does. The base64 form is part of each string, so values that merely look
    // alike in their shown form still differ.
    std::vector<std::string> out;
    for (const Json& it : items.items) {
        std::string one = it["type"].text + "|" + it["mean"].text + "|" + it["freeformName"].text;
        for (const Json& v : it["values"].items)
            one += "|" + v["typeIndicator"].text + " " + v["kind"].text + " " + v["value"].text +
                   " " + v["base64"].text + " " + v["size"].text;
        out.push_back(one);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Text items that other writers stored with type indicator 0 (AtomicParsley
// and TagLib write egid and purl so) show as text; every value of every item
// shows in text info, a second genre as well; and info --json gives every
// value whole, so that set --from-json makes another file hold the same items
// byte for byte (a bytes value longer than 16 bytes included).
TEST_F(CliItemsTest, ItemsOfOtherWritersShowByWhatTheyAreAndSurviveAJsonRoundTrip) {
    struct Writer {
        const char* name;
        // False lets the loop pass over a writer whose tool is missing, so the test can still run
        // with the other one.
        bool available;
        std::string script;  // tags w.m4a
    };
    // Stays empty when the build names no TagLib tool, and on Windows. The table below then marks
    // that writer as unavailable.
    std::string taglib;
#if defined(VELMOR_TAGLIB_TOOL) && !defined(_WIN32)
    taglib = VELMOR_TAGLIB_TOOL;
#endif
    // The TagLib tool is given item types and values in hex on its command line, so the addresses
    // need no quoting for the shell.
    auto hex = [](const std::string& s) { return velmor_interop::HexOf(s); };
    const Writer writers[] = {
        {"AtomicParsley", HaveAtomicParsley(),
         "/usr/bin/AtomicParsley w.m4a --overWrite --podcastURL http://example.com/feed.xml "
         "--podcastGUID http://example.com/episode/guid-1 >/dev/null"},
        {"TagLib", !taglib.empty() && HaveTool(taglib.c_str()),
         Quote(taglib) + " write w.m4a " + hex("egid") + "=text:" +
             hex("http://example.com/episode/guid-1") + " " + hex("purl") + "=text:" +
             hex("http://example.com/feed.xml")},
    };
    // Counts the writers that were really tried. The skip at the end depends on it; otherwise a
    // run without either tool would pass with nothing checked.
    int ran = 0;
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        if (!w.available) continue;
        // Each writer starts from an untagged copy, so nothing of the one before it remains.
        Fresh("w.m4a");
        // Two genres and a value of 22 bytes that is not text, by mutagen
        // (which would store the writer's items anew, so first).
        Mutagen("w.m4a",
                "f['\\xa9gen'] = ['Rock', 'Jazz']\n"
                "f['----:org.example:BIN'] = [MP4FreeForm(bytes(range(22)), AtomDataType.IMPLICIT)]");
        // Has to follow the mutagen step: mutagen rewrites the whole list when it saves and would
        // replace the type indicators that this writer chose.
        Shell(w.script);
        Json items = Info("w.m4a")["items"];
        for (const char* type : {"egid", "purl"}) {
            std::vector<const Json*> found = ItemsOf(items, type);
            ASSERT_EQ(found.size(), 1u) << type;
            const Json& v = (*found[0])["values"][0];
            // The kind says how the value is to be read, the indicator what is stored. Both are
            // checked, because an item shown as text must not be reported as if it were stored
            // with the text indicator 1.
            EXPECT_EQ(v["kind"].text, "text") << type;
            EXPECT_EQ(v["typeIndicator"].text, "0") << type;  // as the writer stored it
        }
        std::string text = Text("w.m4a");
        EXPECT_EQ(Lines(text, "episode-guid"),
                  std::vector<std::string>{"http://example.com/episode/guid-1"}) << text;
        EXPECT_EQ(Lines(text, "podcast-url"), std::vector<std::string>{"http://example.com/feed.xml"})
            << text;
        EXPECT_EQ(Lines(text, "genre"), (std::vector<std::string>{"Rock", "Jazz"})) << text;

        // The target starts without the writer's tags, so whatever items it holds after the set
        // came through the JSON.
        Fresh("copy.m4a");
        RunResult r = RunVelmor({"info", "--json", Path("w.m4a")});
        ASSERT_EQ(r.status, 0) << r.err;
        // The `-` makes velmor read the JSON from standard input, where the output of info is
        // passed on unchanged.
        RunResult set = RunVelmor({"set", Path("copy.m4a"), "--from-json", "-"}, r.out);
        ASSERT_EQ(set.status, 0) << set.err;
        // Both files are read afresh. The strings include type indicators and whole bytes, so a
        // text item rewritten with indicator 1 in place of 0 would be noticed.
        EXPECT_EQ(StoredItems(Info("copy.m4a")["items"]), StoredItems(Info("w.m4a")["items"]));
        // Nothing is left to change.
        RunResult again = RunVelmor({"set", Path("copy.m4a"), "--from-json", "-", "--dry-run"}, r.out);
        // The dry run compares the same JSON with the copy just written. Any item that came out
        // differently would be listed as a change.
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.out.find("nothing would change"), std::string::npos) << again.out;
        ++ran;
    }
    if (ran == 0) GTEST_SKIP() << "neither AtomicParsley nor the TagLib tool is available";
}

TEST_F(CliItemsTest, InfoLaysOutSeveralLinesAndTellsTheExactDurationAndCodec) {
    REQUIRE(HaveMutagen(), "/usr/bin/python3 with mutagen");
    Fresh("l.m4a");
    // The second lyrics line contains a colon and the third follows a CR LF pair. The first could
    // be mistaken for a label if it were not indented, the second could leave a stray carriage
    // return or an empty line.
    Mutagen("l.m4a",
            "f['\\u00a9lyr'] = ['first line\\nsecond: line\\r\\nthird line']\n"
            "f['\\u00a9nam'] = ['After']\n");
    std::string text = Text("l.m4a");
    // The leading newline in the searched text ties "lyrics:" to the start of a line, and the text
    // after it fixes the indent of four spaces for each of the three lines.
    EXPECT_NE(text.find("\nlyrics:\n    first line\n    second: line\n    third line\n"),
              std::string::npos)
        << text;

    // The exact duration from the track's time scale with the edit list
    // applied, as ffprobe reads the audio stream: the encoder delay that
    // the media header's length (mutagen's) includes is left out.
    REQUIRE(HaveFfprobe(), "/usr/bin/ffprobe");
    // The output is one number and a newline, at which strtod stops. Output without a number gives
    // 0 and fails the comparisons below.
    double length = std::strtod(Shell("/usr/bin/ffprobe -v error -select_streams a:0 "
                                      "-show_entries stream=duration -of csv=p=0 l.m4a")
                                    .c_str(),
                                nullptr);
    // Makes sure that the two readings differ in this file. If they were equal, the checks that
    // follow could not tell whether the edit list was applied.
    EXPECT_LT(length, MutagenRead("l.m4a")["length"].number());
    char expected[64];
    // Rounds to the nearest millisecond, as the text shows it. A length of 2.5 gives 2500 and with
    // that "0:00:02.500 (2.500 s)". The format fills in seconds only, so it holds for files
    // shorter than a minute.
    unsigned ms = unsigned(length * 1000 + 0.5);
    std::snprintf(expected, sizeof(expected), "0:00:%02u.%03u (%u.%03u s)", ms / 1000, ms % 1000,
                  ms / 1000, ms % 1000);
    EXPECT_EQ(Lines(text, "duration"), std::vector<std::string>{expected});
    Json j = Info("l.m4a");
    EXPECT_NEAR(j["exactDuration"].number(), length, 0.001);
    EXPECT_EQ(j["timeScale"].number(), 44100);
    EXPECT_EQ(j["duration"].number(), double(unsigned(length)));  // whole seconds, rounded down
    EXPECT_EQ(Lines(text, "codec"),
              std::vector<std::string>{"AAC LC (mp4a, MPEG-4 audio 0x40, audio object type 2)"});
    // AAC samples are frames of 1024.
    EXPECT_EQ(Lines(text, "frames").size(), 1u);
    // The count stands under either "frames" or "samples", depending on the codec; both at once
    // would be wrong.
    EXPECT_TRUE(Lines(text, "samples").empty());
    // Checking the kind first tells a real false from a key that is missing.
    EXPECT_EQ(j["countsFrames"].kind, Json::kBool);
    EXPECT_TRUE(j["countsFrames"].boolean);
}

TEST_F(CliItemsTest, InfoNamesTheCodecOfEachSampleEntry) {
    struct Codec {
        const char* encoder;
        const char* container;
        // Confirms that ffmpeg really made the codec the row is about before velmor's name for it
        // is judged.
        const char* probe;  // ffprobe's codec_name
        const char* shown;
    };
    const Codec codecs[] = {
        {"aac", "ipod", "aac", "AAC LC"},     {"alac", "ipod", "alac", "ALAC"},
        {"ac3", "mp4", "ac3", "AC-3"},        {"eac3", "mp4", "eac3", "E-AC-3"},
        {"flac", "mp4", "flac", "FLAC"},      {"libopus", "mp4", "opus", "Opus"},
        {"libmp3lame", "mp4", "mp3", "MP3"},
        // QuickTime's sound entries, named for their kind.
        {"pcm_s16le", "mov", "pcm_s16le", "PCM (little-endian)"},
        {"pcm_s16be", "mov", "pcm_s16be", "PCM (big-endian)"},
        {"pcm_s24be", "mov", "pcm_s24be", "PCM (24-bit)"},
        {"pcm_s32le", "mov", "pcm_s32le", "PCM (32-bit)"},
        {"pcm_f32be", "mov", "pcm_f32be", "PCM (32-bit float)"},
        {"pcm_f64le", "mov", "pcm_f64le", "PCM (64-bit float)"},
        {"pcm_u8", "mov", "pcm_u8", "PCM (8-bit unsigned)"},
        {"pcm_alaw", "mov", "pcm_alaw", "A-law"},
        {"pcm_mulaw", "mov", "pcm_mulaw", "\xC2\xB5-law"},
        {"adpcm_ima_qt", "mov", "adpcm_ima_qt", "IMA ADPCM"},
        {"mp2", "mov", "mp2", "MP2"},
        {"adpcm_ms", "mov", "adpcm_ms", "Microsoft ADPCM"},
        {"adpcm_ima_wav", "mov", "adpcm_ima_wav", "IMA ADPCM (WAV)"},
    };
    // The container comes from -f in the command and not from the file name, so all results can
    // end in .mp4, the QuickTime ones too.
    for (const Codec& c : codecs) {
        SCOPED_TRACE(c.encoder);
        std::string name = std::string(c.encoder) + ".mp4";
        std::string out, err;
        // Calls RunShell directly because Shell would turn a failed command into a test failure,
        // and which encoders exist depends on the local ffmpeg build.
        int rc = RunShell(dir_,
                          "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                          "sine=duration=1 -ac 2 -c:a " + std::string(c.encoder) +
                              " -strict -2 -f " + c.container + " " + name,
                          &out, &err);
        // An encoder this ffmpeg lacks is reported on standard output and passed over. The other
        // codecs are still checked.
        if (rc != 0) {
            std::printf("ffmpeg cannot make %s here: %s\n", c.encoder, err.c_str());
            continue;
        }
        if (HaveFfprobe())
            EXPECT_EQ(Shell("/usr/bin/ffprobe -v error -show_entries stream=codec_name -of "
                            "default=nw=1:nk=1 " + name),
                      std::string(c.probe) + "\n");
        std::vector<std::string> codec = Lines(Text(name), "codec");
        // Stops here when there is no codec line, since the next check reads the first element.
        ASSERT_EQ(codec.size(), 1u);
        // The shown name has to be followed by " (", hence the two extra characters. This keeps a
        // short name from matching a longer one that starts alike.
        EXPECT_EQ(codec[0].compare(0, std::strlen(c.shown) + 2, std::string(c.shown) + " ("), 0)
            << codec[0];
        Json j = Info(name);
        // Compares the whole name. It is this check that tells "IMA ADPCM" from "IMA ADPCM (WAV)",
        // because the prefix with " (" above fits both.
        EXPECT_EQ(j["codecName"].text, c.shown);
        EXPECT_EQ(j["channels"].number(), 2);
    }

    // HE-AAC and HE-AAC v2 as the decoder configuration signals them: the
    // AAC LC file with its two configuration bytes (object type 2, 44100 Hz,
    // two channels) changed to object type 5 and 29.
    velmor_interop::Bytes lc = base_;
    // Read as bits, 12 10 is 00010 0100 0010 000: object type 2, frequency index 4 for 44100 Hz,
    // two channels.
    const uint8_t config[] = {0x12, 0x10};
    auto at = std::search(lc.begin(), lc.end(), std::begin(config), std::end(config));
    ASSERT_NE(at, lc.end());
    size_t offset = size_t(at - lc.begin());
    // The object type is in the top five bits of the first byte, and the low three bits, 010,
    // belong to the frequency index and must stay. 00101 010 is 0x2A for type 5, 11101 010 is 0xEA
    // for type 29. The file keeps its size, so no atom size or sample position has to change.
    const std::pair<uint8_t, const char*> he[] = {{0x2A, "HE-AAC"}, {0xEA, "HE-AAC v2"}};
    for (const auto& h : he) {
        SCOPED_TRACE(h.second);
        // Starts again from the unpatched bytes in each round, so the cases do not build on one
        // another.
        velmor_interop::Bytes patched = lc;
        patched[offset] = h.first;
        ASSERT_TRUE(velmor_interop::WriteAll(Path("he.m4a"), patched));
        EXPECT_EQ(Info("he.m4a")["codecName"].text, h.second);
    }
}

// The exact duration is the one ffprobe gives the audio stream (its start,
// which an empty edit sets, and its length), within a millisecond, on every
// file whose audio track has an edit list: ffmpeg's AAC, MP3, AC-3, MP2 and
// IMA ADPCM files of odd lengths and rates, one that starts with a pause,
// and the corpus files with such an edit list that ffprobe reads without
// complaint. The whole seconds follow the presented duration.
TEST_F(CliItemsTest, InfoGivesTheDurationFfprobeGivesWhereAnEditListTrims) {
    REQUIRE(HaveFfprobe(), "/usr/bin/ffprobe");
    struct Made {
        const char* name;
        const char* arguments;
    };
    // Most lengths are no whole number of AAC frames, so the encoder has to pad the end. The last
    // file gets a start offset of half a second, which reaches the exact duration as its start
    // time.
    const Made made[] = {
        {"aac-1.23456-44100.m4a", "-f lavfi -i sine=duration=1.23456:sample_rate=44100 -c:a aac"},
        {"aac-1.23456-22050.m4a", "-f lavfi -i sine=duration=1.23456:sample_rate=22050 -c:a aac"},
        {"aac-2.9993-48000.m4a", "-f lavfi -i sine=duration=2.9993:sample_rate=48000 -c:a aac"},
        {"aac-4.99-44100.m4a", "-f lavfi -i sine=duration=4.99:sample_rate=44100 -ac 2 -c:a aac"},
        {"aac-7.77-8000.m4a", "-f lavfi -i sine=duration=7.77:sample_rate=8000 -c:a aac"},
        {"aac-51.m4a", "-f lavfi -i sine=duration=1.5 -ac 6 -ar 48000 -c:a aac"},
        {"mp3.mp4", "-f lavfi -i sine=duration=2.2 -c:a libmp3lame"},
        {"ac3.mp4", "-f lavfi -i sine=duration=1.3 -ar 48000 -c:a ac3"},
        {"mp2.mov", "-f lavfi -i sine=duration=1:sample_rate=16000 -c:a mp2"},
        {"ima4.mov", "-f lavfi -i sine=duration=1 -c:a adpcm_ima_qt"},
        {"paused.m4a", "-itsoffset 0.5 -f lavfi -i sine=duration=2 -c:a aac"},
    };
    // Holds the files that were really made plus the corpus copies. The loop that compares
    // durations goes over this list and not over the tables.
    std::vector<std::string> names;
    for (const Made& m : made) {
        std::string out, err;
        if (RunShell(dir_,
                     std::string("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error ") +
                         m.arguments + " -y " + m.name,
                     &out, &err) != 0) {
            std::printf("ffmpeg cannot make %s here: %s\n", m.name, err.c_str());
            continue;
        }
        names.push_back(m.name);
    }
    const char* const corpus[] = {
        "mp4parse-rust/afconvert-aac-0.5s.mp4", "mp4parse-rust/minimal.mp4",
        "mp4parse-rust/metadata_gnre.mp4",      "mp4parse-rust/amr_nb_1f.3gp",
        "mp4parse-rust/amr_wb_1f.3gp",          "mutagen/ep7.m4b",
        "taglib/opus.m4a",                      "taglib/flac.m4a",
        "taglib/ac3.m4a",                       "taglib/eac3.m4a",
    };
    for (const char* c : corpus) {
        // The number of names so far makes each copy's name distinct, and a plain name needs no
        // quoting in the shell command below. ffprobe goes by the content, so the changed
        // extension does no harm to the flac, 3gp or m4b files.
        std::string name = "corpus-" + std::to_string(names.size()) + ".mp4";
        velmor_interop::Bytes bytes =
            velmor_interop::ReadAll(std::string(VELMOR_CORPUS_DIR) + "/" + c);
        // An empty result means that the corpus file could not be read. Stopping here gives a
        // clearer message than a failing ffprobe later.
        ASSERT_FALSE(bytes.empty()) << c;
        ASSERT_TRUE(velmor_interop::WriteAll(Path(name), bytes));
        names.push_back(name);
    }
    // Set once a file with a positive edit-list delay has been compared. Without it the test could
    // pass on files whose edit lists trim nothing.
    bool trimmed = false;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string out, err;
        ASSERT_EQ(RunShell(dir_,
                           "/usr/bin/ffprobe -v error -select_streams a:0 -show_entries "
                           "stream=start_time,duration -of default=nw=1:nk=1 " + name,
                           &out, &err),
                  0);
        // A file that ffprobe complains about cannot serve as a reference, so a warning stops the
        // test even when the exit status is 0.
        ASSERT_TRUE(err.empty()) << err;
        std::istringstream lines(out);
        double start = 0, length = 0;
        // The values come without keys, so their position decides: start time first, then
        // duration. A value that is not a number, such as N/A, makes the read fail and the
        // assertion stops the test.
        ASSERT_TRUE(lines >> start >> length) << out;
        Json j = Info(name);
        ASSERT_EQ(j["exactDuration"].kind, Json::kNumber);
        double exact = j["exactDuration"].number();
        // The pause before the first sample counts as part of the duration. For the paused file
        // that is about 0.5 + 2 = 2.5 seconds.
        EXPECT_NEAR(exact, start + length, 0.001);
        // This line and the next pin the whole seconds to the rounded-down value, with a
        // millisecond to spare. For 4.99 the value must be at most 4.991 and above 3.989, so 4
        // passes and both 3 and 5 fail.
        EXPECT_LE(j["duration"].number(), start + length + 0.001);
        EXPECT_GT(j["duration"].number(), start + length - 1.001);
        // The media runs longer than it is presented.
        if (j["editList"].kind == Json::kObject && j["editList"]["delay"].number() > 0) {
            trimmed = true;
            // The media duration is counted in units of the time scale, so dividing the two gives
            // seconds that can be compared with the exact duration.
            EXPECT_LT(exact, j["mediaDuration"].number() / j["timeScale"].number());
        }
    }
    EXPECT_TRUE(trimmed);

    // A 4.99 s file whose media, with the encoder delay, passes 5 s says 4.
    Json j = Info("aac-4.99-44100.m4a");
    // At 44100 Hz, 4.99 s are 220059 samples and 5 s are 220500, so 441 extra samples are enough
    // to pass the mark, less than half of one AAC frame of 1024. Rounding the media length down
    // would give 5.
    EXPECT_GT(j["mediaDuration"].number() / j["timeScale"].number(), 5.0);
    EXPECT_EQ(j["duration"].number(), 4);
}

// The encoder delay and padding that an iTunSMPB item states, beside those
// of the edit list.
TEST_F(CliItemsTest, InfoShowsTheGaplessFiguresOfAnITunSMPBItem) {
    REQUIRE(HaveMutagen(), "/usr/bin/python3 with mutagen");
    Fresh("g.m4a");
    // The second, third and fourth hex fields are the ones checked: delay, padding and sample
    // count. The figures are reported as stated and not measured: 0xFE1F6 is 1040886 samples,
    // about 23.6 seconds, in a file of 2.5 seconds.
    Mutagen("g.m4a",
            "f['----:com.apple.iTunes:iTunSMPB'] = [b' 00000000 00000840 000001CA "
            "00000000000FE1F6 00000000 00000000']\n");
    Json smpb = Info("g.m4a")["iTunSMPB"];
    ASSERT_EQ(smpb.kind, Json::kObject);
    EXPECT_EQ(smpb["delay"].number(), 0x840);
    EXPECT_EQ(smpb["padding"].number(), 0x1CA);
    EXPECT_EQ(smpb["samples"].number(), 0xFE1F6);
    std::vector<std::string> lines = Lines(Text("g.m4a"), "encoder delay");
    // The edit list's own line comes first and the item's second. 0x840 is 2112 samples, and 2112
    // / 44100 is 47.891 ms; 0x1CA is 458 samples, or 10.385 ms.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("from the edit list"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "2112 samples (47.891 ms), padding 458 samples (10.385 ms), from the "
                        "iTunSMPB item");
    // A value not of that form states nothing.
    Mutagen("g.m4a", "f['----:com.apple.iTunes:iTunSMPB'] = [b' 0000 zz 12']\n");
    // The same key was written again, so the malformed text has replaced the good value. A null is
    // expected here, not an object with zeros, which would claim a delay of nothing.
    EXPECT_EQ(Info("g.m4a")["iTunSMPB"].kind, Json::kNull);
}

TEST_F(CliItemsTest, InfoListsDamagedItemsWithoutReadingPastThem) {
    // Items that no code stands for are read from their raw bytes: each
    // size is checked against the bytes that remain.
    b::Atom hdlr("hdlr", b::Cat({b::FullHeader(0, 0), b::U32(0), b::Str("mdir"), b::Zeros(12),
                                 b::U8(0)}));
    // A complete data atom of 21 bytes: 4 for the size, 4 for the type, 4 for the indicator (1,
    // UTF-8 text), 4 for the locale and 5 for the text. Put before a damaged part, it shows that
    // values ahead of the damage survive.
    b::Bytes good = b::Cat({b::U32(21), b::Str("data"), b::U32(1), b::U32(0), b::Str("fine!")});
    // In "dddd" the size field of 1 announces a 64-bit size after the type, here 2 to the power of
    // 40. Adding such a size to a position or narrowing it to 32 bits could defeat a bounds check.
    // In "eeee" four bytes remain, too few for an atom header of eight.
    const std::vector<std::pair<const char*, b::Bytes>> items = {
        // A data atom whose size runs past the item, after a good one.
        {"aaaa", b::Cat({good, b::U32(0x7FFFFFF0), b::Str("data"), b::U32(1), b::U32(0)})},
        // A size smaller than its header.
        {"bbbb", b::Cat({b::U32(4), b::Str("data")})},
        // A data atom too short for its indicator and locale.
        {"cccc", b::Cat({b::U32(12), b::Str("data"), b::U32(1)})},
        // A 64-bit size beyond the item, and four stray bytes.
        {"dddd", b::Cat({b::U32(1), b::Str("data"), b::U64(uint64_t(1) << 40)})},
        {"eeee", b::Cat({good, b::Str("xyz!")})},
        // No value at all.
        {"ffff", b::Bytes{}},
    };
    std::vector<b::Atom> atoms;
    for (const auto& it : items) atoms.push_back(b::Atom(it.first, it.second));
    b::AudioFileOptions o;
    o.udta = {b::Atom("meta", b::FullHeader(0, 0), {hdlr, b::Atom("ilst", atoms)})};
    ASSERT_TRUE(velmor_interop::WriteAll(Path("bad.m4a"), b::AudioFile(o)));

    // Copied out of the temporary that Info returns, since the loop below uses it after this
    // statement. The size check that follows keeps its indexes in range.
    Json listed = Info("bad.m4a")["items"];
    ASSERT_EQ(listed.size(), items.size());
    // One row per entry of `items`, in the same order. The item without any bytes has no values
    // but is not damaged: nothing in it was left unread.
    const struct {
        size_t values;
        bool damaged;
    } expected[] = {{1, true}, {0, true}, {0, true}, {0, true}, {1, true}, {0, false}};
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].first);
        EXPECT_EQ(listed[i]["type"].text, items[i].first);
        EXPECT_EQ(listed[i]["values"].size(), expected[i].values);
        if (expected[i].values) EXPECT_EQ(listed[i]["values"][0]["value"].text, "fine!");
        EXPECT_EQ(listed[i]["damaged"].boolean, expected[i].damaged);
    }
    std::string text = Text("bad.m4a");
    // The value that could be read comes first, and a line of its own tells of the rest, so damage
    // is visible without --json.
    EXPECT_EQ(Lines(text, "item aaaa"),
              (std::vector<std::string>{"fine!", "(damaged: bytes that form no data atom)"}));
    EXPECT_EQ(Lines(text, "item ffff"), std::vector<std::string>{"(no value)"});
}

TEST_F(CliItemsTest, InfoNamesQuickTimeKeyedItemsByTheirKeys) {
    // ffmpeg writes keyed metadata on request: a keys atom, and items whose
    // types are the keys' indexes.
    Shell("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i sine=duration=1 "
          "-c:a aac -movflags use_metadata_tags -metadata title=Keyed "
          "-metadata com.example.custom=hello keyed.m4a");
    // The checks expect the key com.example.custom, which has no standard name, under a label made
    // of "key " and its own name.
    std::string text = Text("keyed.m4a");
    // The title key is the title item's standard key: shown once, by name.
    EXPECT_EQ(Lines(text, "title"), std::vector<std::string>{"Keyed"}) << text;
    EXPECT_EQ(Lines(text, "key title"), std::vector<std::string>{}) << text;
    EXPECT_EQ(Lines(text, "key com.example.custom"), std::vector<std::string>{"hello"}) << text;
    Json items = Info("keyed.m4a")["items"];
    std::vector<std::string> keys;
    for (const Json& it : items.items) {
        // An item type here is a 32-bit big-endian index into the keys, shown with escapes because
        // its bytes are not printable. The 15 characters compared are three zero bytes and the
        // start of the fourth, so indexes up to 15 fit; index 1 is shown as \x00\x00\x00\x01.
        EXPECT_EQ(it["type"].text.compare(0, 15, "\\x00\\x00\\x00\\x0"), 0) << it["type"].text;
        keys.push_back(it["key"].text);
    }
    if (HaveFfprobe()) {
        EXPECT_EQ(Ffprobe("keyed.m4a", "title"), "Keyed");
        EXPECT_EQ(Ffprobe("keyed.m4a", "com.example.custom"), "hello");
    }
    // Looks for the two keys anywhere in the list, since ffmpeg may add keys of its own and the
    // order is not what is tested.
    EXPECT_NE(std::find(keys.begin(), keys.end(), "title"), keys.end());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "com.example.custom"), keys.end());
}

// ------------------------------------------------------------------ set

// The bytes of the first atom of `type` found in the file (header included),
// or empty.
std::string AtomBytes(const velmor_interop::Bytes& file, const char* type) {
    // Searches for the four characters in the whole file and does not walk the atoms, so the type
    // has to be one whose first occurrence is the atom itself.
    std::string all(file.begin(), file.end());
    size_t at = all.find(type);
    // The size field lies in the four bytes before the type. With the type at offset 40 the atom
    // starts at 36; with fewer than four bytes in front there is no room for a size.
    if (at == std::string::npos || at < 4) return std::string();
    const uint8_t* p = file.data() + at - 4;
    size_t size = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    // A size below the header's eight bytes or past the end of the file gives an empty string and
    // no partial atom. Two empty results compare equal, so callers should first check that one of
    // them is not empty.
    if (size < 8 || at - 4 + size > file.size()) return std::string();
    return all.substr(at - 4, size);
}

TEST_F(CliItemsTest, SetOnKeyedMetadataKeepsTheKeyedItemsAndAddsNoFourCharacterItemToThem) {
    Shell("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i sine=duration=1 "
          "-c:a aac -movflags use_metadata_tags -metadata title=\"Mdta Title\" "
          "-metadata artist=\"Mdta Artist\" -metadata custom_key=\"Custom V\" keyed.m4a");
    velmor_interop::Bytes before = velmor_interop::ReadAll(Path("keyed.m4a"));
    // A copy of the items before the change, used below as the reference for the values that must
    // stay.
    Json old = Info("keyed.m4a")["items"];
    // Three cases in one call: the title has a key in the file and is changed there, while album
    // and lyricist have none and must go in as ordinary items outside the keyed list.
    Ok({"set", Path("keyed.m4a"), "--lyricist", "X", "--title", "New T", "--album", "New Al"});

    std::string text = Text("keyed.m4a");
    EXPECT_EQ(Lines(text, "title"), std::vector<std::string>{"New T"}) << text;
    EXPECT_EQ(Lines(text, "key title"), std::vector<std::string>{}) << text;
    EXPECT_EQ(Lines(text, "artist"), std::vector<std::string>{"Mdta Artist"}) << text;
    EXPECT_EQ(Lines(text, "album"), std::vector<std::string>{"New Al"}) << text;
    EXPECT_EQ(Lines(text, "lyricist"), std::vector<std::string>{"X"}) << text;
    EXPECT_EQ(Lines(text, "key custom_key"), std::vector<std::string>{"Custom V"}) << text;

    // The keys stay byte for byte; every keyed item but the title keeps its
    // values, and no item of the keyed list is of the four-character kind.
    velmor_interop::Bytes after = velmor_interop::ReadAll(Path("keyed.m4a"));
    // Without this the comparison in the next line would also pass if neither file had a keys
    // atom.
    EXPECT_FALSE(AtomBytes(before, "keys").empty());
    EXPECT_EQ(AtomBytes(after, "keys"), AtomBytes(before, "keys"));
    Json items = Info("keyed.m4a")["items"];
    size_t keyed = 0;
    for (const Json& it : items.items) {
        // No key means the item is outside the keyed list. Its type must then be real characters:
        // a type starting with a zero byte would be an index that leads to no key.
        if (it["key"].kind == Json::kNull) {
            EXPECT_NE(it["type"].text.compare(0, 4, "\\x00"), 0) << it["type"].text;
            continue;
        }
        ++keyed;
        // Pairs old and new items by key and not by position, which may have shifted. The title is
        // left out because it was replaced on purpose.
        for (const Json& was : old.items)
            if (was["key"].text == it["key"].text && it["key"].text != "title")
                EXPECT_EQ(it["values"][0]["value"].text, was["values"][0]["value"].text);
    }
    // No keyed item was lost and none added, so the list still fits the unchanged keys atom.
    EXPECT_EQ(keyed, old.items.size());

    if (HaveFfprobe()) {
        std::string out, err;
        // Runs at warning level, unlike the other ffprobe calls, so that a complaint about a bad
        // key index reaches standard error, which has to stay empty.
        EXPECT_EQ(RunShell(dir_, "/usr/bin/ffprobe -v warning -show_entries format_tags -of "
                                 "default=noprint_wrappers=1 keyed.m4a",
                           &out, &err),
                  0);
        EXPECT_EQ(err, "");  // no index read out of range
        EXPECT_EQ(Ffprobe("keyed.m4a", "title"), "New T");
        EXPECT_EQ(Ffprobe("keyed.m4a", "album"), "New Al");
        EXPECT_EQ(Ffprobe("keyed.m4a", "custom_key"), "Custom V");
    }
    if (HaveTool("/usr/bin/exiftool")) {
        // -G1 puts the group in front of each tag, which tells the two places apart: the title
        // must come from Keys, the album from ItemList. -a keeps duplicates in the output, so an
        // old title left beside the new one would show.
        std::string out = Shell("/usr/bin/exiftool -a -G1 -s -Title -Album keyed.m4a");
        EXPECT_NE(out.find("[Keys]          Title                           : New T"),
                  std::string::npos) << out;
        EXPECT_NE(out.find("[ItemList]      Album                           : New Al"),
                  std::string::npos) << out;
        EXPECT_EQ(out.find("Mdta Title"), std::string::npos) << out;
    }
    if (HaveMutagen()) {
        Json tags = MutagenRead("keyed.m4a")["tags"];
        EXPECT_EQ(tags["lyrt"][0].text, "X");
        // The literal is split because a hex escape takes in as many hex digits as follow it: in
        // one piece, the a of "alb" and the b after the l would be at risk, and \xA9a is no single
        // byte.
        EXPECT_EQ(tags["\xC2\xA9" "alb"][0].text, "New Al");
    }
}

TEST_F(CliItemsTest, SetWritesTheNewOptionsAsMutagenAndFfprobeReadThem) {
    REQUIRE(HaveMutagen(), "/usr/bin/python3 with mutagen");
    Fresh("s.m4a");
    // Mixes the two ways to give a value, as a separate argument and after an equals sign. MOOD is
    // set without and with a mean, so two items must result. The later cases build on the values
    // written here.
    Ok({"set", Path("s.m4a"), "--sort-title", "ST", "--sort-artist=SA", "--sort-album-artist",
        "SAA", "--sort-album", "SAL", "--sort-composer", "SC", "--sort-show", "SS", "--item",
        "\xC2\xA9mvn=Largo", "--item", "\xC2\xA9wrk=Opus 1", "--item", "xyzw=own item",
        "--freeform", "MOOD=calm", "--freeform", "org.example:MOOD=other", "--genre", "8",
        "--compilation", "yes", "--podcast", "true", "--gapless", "1", "--media-kind",
        "audiobook", "--advisory", "clean"});
    Json tags = MutagenRead("s.m4a")["tags"];
    const std::pair<const char*, const char*> texts[] = {
        {"sonm", "ST"},  {"soar", "SA"},  {"soaa", "SAA"}, {"soal", "SAL"},
        {"soco", "SC"},  {"sosn", "SS"},  {"\xC2\xA9mvn", "Largo"},
        {"\xC2\xA9wrk", "Opus 1"},
        // mutagen turns the gnre number into the genre's name.
        {"\xC2\xA9gen", "Jazz"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.first);
        ASSERT_EQ(tags[t.first].size(), 1u);
        EXPECT_EQ(tags[t.first][0].text, t.second);
    }
    const std::pair<const char*, int> numbers[] = {
        {"cpil", 1}, {"pcst", 1}, {"pgap", 1}, {"stik", 2}, {"rtng", 2},
    };
    // Flags are stored as 1, and the named kinds as their numbers: audiobook is 2 in stik and
    // clean is 2 in rtng.
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.first);
        ASSERT_EQ(tags[n.first].size(), 1u);
        EXPECT_EQ(tags[n.first][0].number(), n.second);
    }
    // A name without a mean goes to com.apple.iTunes, and dataformat 1 shows that it was stored as
    // UTF-8 text.
    EXPECT_EQ(tags["----:com.apple.iTunes:MOOD"][0]["freeform"].text, "calm");
    EXPECT_EQ(tags["----:com.apple.iTunes:MOOD"][0]["dataformat"].number(), 1);
    EXPECT_EQ(tags["----:org.example:MOOD"][0]["freeform"].text, "other");
    ASSERT_EQ(tags["xyzw"].size(), 1u);
    EXPECT_EQ(tags["xyzw"][0].text, "own item");
    // Equal counts show that the set wrote nothing beyond the items that mutagen reads.
    EXPECT_EQ(Info("s.m4a")["items"].size(), tags.size());
    EXPECT_EQ(Lines(Text("s.m4a"), "item xyzw"), std::vector<std::string>{"own item"});

    if (HaveFfprobe()) {
        // A second reader with names of its own for the same items. It also resolves the gnre
        // number to "Jazz".
        const std::pair<const char*, const char*> probed[] = {
            {"sort_name", "ST"},       {"sort_artist", "SA"},   {"sort_album_artist", "SAA"},
            {"sort_album", "SAL"},     {"sort_composer", "SC"}, {"sort_show", "SS"},
            {"genre", "Jazz"},         {"compilation", "1"},    {"podcast", "1"},
            {"gapless_playback", "1"}, {"media_type", "2"},     {"rating", "2"},
        };
        for (const auto& p : probed) {
            SCOPED_TRACE(p.first);
            EXPECT_EQ(Ffprobe("s.m4a", p.first), p.second);
        }
    }

    // Each named form of a value, and the removals.
    struct Named {
        std::vector<std::string> options;
        const char* key;
        int expected;  // -1: absent
    };
    // The order matters, as all rows change the same file. "no" for cpil, pcst and pgap removes a
    // 1 written by the first set, and the empty media kind removes the 17 of the row before it;
    // rows moved ahead of these could leave nothing to remove.
    const Named forms[] = {
        {{"--compilation", "no"}, "cpil", -1},      {{"--compilation", "TRUE"}, "cpil", 1},
        {{"--compilation", "0"}, "cpil", -1},       {{"--podcast", "false"}, "pcst", -1},
        {{"--gapless", "no"}, "pgap", -1},          {{"--media-kind", "music"}, "stik", 1},
        {{"--media-kind", "music-video"}, "stik", 6}, {{"--media-kind", "movie"}, "stik", 9},
        {{"--media-kind", "tv-show"}, "stik", 10},  {{"--media-kind", "booklet"}, "stik", 11},
        {{"--media-kind", "ringtone"}, "stik", 14}, {{"--media-kind", "podcast"}, "stik", 21},
        {{"--media-kind", "itunes-u"}, "stik", 23}, {{"--media-kind", "old-movie"}, "stik", 0},
        {{"--media-kind", "17"}, "stik", 17},       {{"--media-kind", ""}, "stik", -1},
        {{"--advisory", "explicit"}, "rtng", 1},    {{"--advisory", "none"}, "rtng", -1},
        {{"--advisory", "4"}, "rtng", 4},           {{"--genre", "0"}, "gnre", 1},
        {{"--genre", "191"}, "gnre", 192},
    };
    for (const Named& f : forms) {
        SCOPED_TRACE(f.options[0] + " " + f.options[1]);
        std::vector<std::string> args = {"set", Path("s.m4a")};
        args.insert(args.end(), f.options.begin(), f.options.end());
        Ok(args);
        // Read through velmor because mutagen replaces a gnre number with the genre's name and has
        // no such key. The stored number is one above the option: 0 gives 1 (Blues), 191 gives 192
        // (Psybient).
        if (std::string(f.key) == "gnre") {
            Json t = Info("s.m4a")["tags"];
            EXPECT_EQ(t["genre"].number(), f.expected);
            EXPECT_EQ(t["genre-name"].text, f.expected == 1 ? "Blues" : "Psybient");
            continue;
        }
        Json now = MutagenRead("s.m4a")["tags"];
        // A flag switched off is removed from the file and not stored as 0, so the key itself has
        // to be missing.
        if (f.expected < 0) {
            EXPECT_FALSE(now.Has(f.key));
        } else {
            ASSERT_EQ(now[f.key].size(), 1u);
            EXPECT_EQ(now[f.key][0].number(), f.expected);
        }
    }
    // The text genre set by its type replaces the gnre number, as --genre does.
    Ok({"set", Path("s.m4a"), "--item", "\xC2\xA9gen=Rockish"});
    Json j = Info("s.m4a");
    EXPECT_EQ(j["tags"]["genre"].text, "Rockish");
    // Both genre items side by side could contradict each other, so the number has to go once the
    // text is set.
    EXPECT_TRUE(ItemsOf(j["items"], "gnre").empty());
    // An empty value removes the item, both for a named option and for --item. The sort artist was
    // not mentioned and must still be there.
    Ok({"set", Path("s.m4a"), "--sort-title", "", "--item", "\xC2\xA9mvn="});
    Json after = MutagenRead("s.m4a")["tags"];
    EXPECT_FALSE(after.Has("sonm"));
    EXPECT_FALSE(after.Has("\xC2\xA9mvn"));
    EXPECT_TRUE(after.Has("soar"));
}

TEST_F(CliItemsTest, SetMatchesAFreeformNameWithinItsMeanAndReplacesEveryValue) {
    REQUIRE(HaveMutagen(), "/usr/bin/python3 with mutagen");
    Fresh("f.m4a");
    // Sets up the cases that could go wrong: a freeform name under a mean other than the default
    // one, and items with two values, where a change to the first alone would leave the second
    // behind.
    Mutagen("f.m4a",
            "f['----:org.example:OTHER'] = [MP4FreeForm(b'kept')]\n"
            "f['----:com.apple.iTunes:MULTI'] = [MP4FreeForm(b'one'), MP4FreeForm(b'two')]\n"
            "f['\\u00a9ART'] = ['Artist One', 'Artist Two']\n"
            "f['soar'] = ['Sort One', 'Sort Two']\n");
    // Without a mean the name is one of com.apple.iTunes: the org.example
    // item of the same name stays.
    Ok({"set", Path("f.m4a"), "--freeform", "OTHER=changed", "--freeform", "MULTI=single",
        "--artist", "Solo", "--sort-artist", "Sort Solo"});
    Json tags = MutagenRead("f.m4a")["tags"];
    ASSERT_EQ(tags["----:org.example:OTHER"].size(), 1u);
    EXPECT_EQ(tags["----:org.example:OTHER"][0]["freeform"].text, "kept");
    // A new item under the default mean appears beside the one of org.example, whose value was
    // checked just above.
    ASSERT_EQ(tags["----:com.apple.iTunes:OTHER"].size(), 1u);
    EXPECT_EQ(tags["----:com.apple.iTunes:OTHER"][0]["freeform"].text, "changed");
    // The size matters as much as the text: had only the first value been changed, "two" would
    // still be in the list.
    ASSERT_EQ(tags["----:com.apple.iTunes:MULTI"].size(), 1u);
    EXPECT_EQ(tags["----:com.apple.iTunes:MULTI"][0]["freeform"].text, "single");
    ASSERT_EQ(tags["\xC2\xA9" "ART"].size(), 1u);
    EXPECT_EQ(tags["\xC2\xA9" "ART"][0].text, "Solo");
    ASSERT_EQ(tags["soar"].size(), 1u);
    EXPECT_EQ(tags["soar"][0].text, "Sort Solo");

    // A name is matched whole: "OTH" is an item of its own.
    Ok({"set", Path("f.m4a"), "--freeform", "org.example:OTH=short"});
    tags = MutagenRead("f.m4a")["tags"];
    EXPECT_EQ(tags["----:org.example:OTHER"][0]["freeform"].text, "kept");
    EXPECT_EQ(tags["----:org.example:OTH"][0]["freeform"].text, "short");

    // Removing within a mean removes that item only.
    Ok({"set", Path("f.m4a"), "--freeform", "org.example:OTHER="});
    // Three freeform names that share a mean or a beginning are in the file at this point. The
    // checks show that the empty value took away the one with both the same mean and the same
    // whole name.
    tags = MutagenRead("f.m4a")["tags"];
    EXPECT_FALSE(tags.Has("----:org.example:OTHER"));
    EXPECT_TRUE(tags.Has("----:com.apple.iTunes:OTHER"));
    EXPECT_TRUE(tags.Has("----:org.example:OTH"));
}

TEST_F(CliItemsTest, AFailedSetLeavesTheFileByteIdentical) {
    REQUIRE(HaveMutagen(), "/usr/bin/python3 with mutagen");
    Fresh("t.m4a");
    Mutagen("t.m4a",
            "f['sonm'] = ['Sorted']\n"
            "f['----:org.example:X'] = [MP4FreeForm(b'x')]\n");
    // Read after mutagen's save and not refreshed in the loop, so a change made by one refused
    // command would show in all later rounds too.
    velmor_interop::Bytes before = velmor_interop::ReadAll(Path("t.m4a"));
    // Values out of range (genre numbers end at 191, media kinds at 255), unknown words, item
    // types that --item does not take, types not of four characters, and missing parts. The last
    // row has a valid title before an unknown option, so the title must not be written before the
    // whole command line has been read.
    const std::vector<std::vector<std::string>> refused = {
        {"--genre", "192"},
        {"--genre", "200"},
        {"--compilation", "maybe"},
        {"--podcast", "2"},
        {"--gapless", "on"},
        {"--media-kind", "cartoon"},
        {"--media-kind", "256"},
        {"--advisory", "mild"},
        {"--item", "covr=x"},
        {"--item", "trkn=1"},
        {"--item", "cpil=1"},
        {"--item", "----=x"},
        {"--item", "toolong=x"},
        {"--item", "abc=x"},
        {"--item", "noequals"},
        {"--freeform", ":NAME=x"},
        {"--freeform", "org.example:=x"},
        {"--freeform", "org.example:cover=x"},
        {"--sort-title"},
        {"--title", "ok", "--sort-bogus", "x"},
    };
    for (const auto& options : refused) {
        std::vector<std::string> args = {"set", Path("t.m4a")};
        args.insert(args.end(), options.begin(), options.end());
        // The row with a lone --sort-title has no second word, hence the check of the size.
        SCOPED_TRACE(options[0] + (options.size() > 1 ? " " + options[1] : ""));
        RunResult r = RunVelmor(args);
        // Status 2 stands for a command line that is refused; failures that come from the file
        // itself give 1, as in the second half of this test.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(velmor_interop::ReadAll(Path("t.m4a")), before);
    }

    // A change that fails once the file is open: a meta atom too short for
    // its own fields is kept as raw bytes, and no item can go into it.
    b::AudioFileOptions o;
    // Two bytes are too few for the version and flags that a meta atom begins with, which take
    // four.
    o.udta = {b::Atom("meta", b::Bytes{0, 0})};
    b::Bytes damaged = b::AudioFile(o);
    ASSERT_TRUE(velmor_interop::WriteAll(Path("d.m4a"), damaged));
    // The second case combines a title with a freeform item, so one command with several changes
    // must also leave the file as it was.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--sort-title", "x"},
          std::vector<std::string>{"--title", "t", "--freeform", "org.example:K=v"},
          std::vector<std::string>{"--item", "\xC2\xA9mvn=x"}}) {
        SCOPED_TRACE(options[0]);
        std::vector<std::string> args = {"set", Path("d.m4a")};
        args.insert(args.end(), options.begin(), options.end());
        RunResult r = RunVelmor(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("left unchanged"), std::string::npos) << r.err;
        // The file was opened before the change failed, so this shows that nothing had been
        // written by then, not even a repaired meta atom.
        EXPECT_EQ(velmor_interop::ReadAll(Path("d.m4a")), damaged);
    }
}

// ------------------------------------------------------------------ help

TEST_F(CliItemsTest, HelpAndReadmeDocumentEveryNewOptionAndKey) {
    REQUIRE(HaveMutagen(), "/usr/bin/python3 with mutagen");
    Fresh("h.m4a");
    // The tags are chosen to bring out as many JSON keys as possible: numbers with names, a
    // freeform item with two values, and the same name K under a second mean. A key that does not
    // occur in this file is not checked against the documents.
    Mutagen("h.m4a",
            "f['sonm'] = ['S']; f['plID'] = [1]; f['stik'] = [1]; f['rtng'] = [1]\n"
            "f['----:org.example:K'] = [MP4FreeForm(b'v'), MP4FreeForm(b'w')]\n"
            "f['----:com.apple.iTunes:K'] = [MP4FreeForm(b'x')]\n");
    Ok({"set", Path("h.m4a"), "--genre", "3"});
    std::string infoHelp = Ok({"info", "--help"});
    std::string setHelp = Ok({"set", "--help"});
    // The README is found relative to the fixtures folder that the build passes in, so the test
    // does not depend on the current directory.
    std::ifstream in(VELMOR_FIXTURES_DIR "/../../README.md", std::ios::binary);
    std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened gives an empty string. Stopping here avoids one failure for
    // each key below.
    ASSERT_FALSE(readme.empty());

    Json j = Info("h.m4a");
    for (const std::string& key : j.Keys()) {
        // The spaces around the key keep a short one from being found inside a longer one, such as
        // "duration" in "exactDuration". In the README the backticks do the same.
        EXPECT_NE(infoHelp.find("  " + key + " "), std::string::npos) << key;
        EXPECT_NE(readme.find("`" + key + "`"), std::string::npos) << key;
    }
    // Every tag key is a set option (which set --help lists) or one of the
    // names that info --help and the README document.
    for (const std::string& tag : j["tags"].Keys()) {
        // The space after the name matters: "--sort-album" must not count as documented through
        // "--sort-album-artist". Tags without an option, such as the ones ending in -name, go on
        // to the two checks below.
        if (setHelp.find("--" + tag + " ") != std::string::npos) continue;
        EXPECT_NE(infoHelp.find(tag), std::string::npos) << tag;
        EXPECT_NE(readme.find(tag), std::string::npos) << tag;
    }
    // Gathers the keys of items, of freeform entries and of single values in one list. Repeats do
    // no harm, they are just looked up again.
    std::vector<std::string> keys;
    for (const Json& it : j["items"].items)
        for (const std::string& k : it.Keys()) keys.push_back(k);
    for (const Json& f : j["freeform"].items)
        for (const std::string& k : f.Keys()) keys.push_back(k);
    for (const Json& it : j["items"].items)
        for (const Json& v : it["values"].items)
            for (const std::string& k : v.Keys()) keys.push_back(k);
    for (const std::string& key : keys) {
        // These keys belong to nested objects and are looked for in double quotes, unlike the
        // top-level keys above.
        EXPECT_NE(infoHelp.find("\"" + key + "\""), std::string::npos) << key;
        EXPECT_NE(readme.find("\"" + key + "\""), std::string::npos) << key;
    }
    for (const char* option :
         {"--sort-title", "--sort-artist", "--sort-album-artist", "--sort-album",
          "--sort-composer", "--sort-show", "--item", "--freeform", "--media-kind", "--advisory",
          "--compilation", "--genre"}) {
        EXPECT_NE(setHelp.find(std::string(option) + " "), std::string::npos) << option;
        EXPECT_NE(readme.find(option), std::string::npos) << option;
    }
    for (const char* kind : {"music", "audiobook", "music-video", "movie", "tv-show", "booklet",
                             "ringtone", "podcast", "itunes-u", "explicit", "clean"}) {
        EXPECT_NE(setHelp.find(kind), std::string::npos) << kind;
        EXPECT_NE(readme.find(kind), std::string::npos) << kind;
    }
}

}  // namespace
}  // namespace velmor_cli_test

#endif
