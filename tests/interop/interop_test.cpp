// Saves checked against the tools people use: ffmpeg encodes and decodes the
// audio, mutagen reads and writes the tags. The library is loaded as a host
// loads it, and every save works on a copy in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "atoms/atom.h"
#include "file/file.h"
#include "fuzz_support.h"
#include "interop/tiny_images.h"
#include "interop/tool_runner.h"
#include "support/host_library.h"
#include "velmor.h"

namespace velmor_interop {
namespace {

using velmor_test::HostExports;

// GTEST_SKIP returns from the function it stands in, so this macro has to be used in the test body
// itself, before any work; in a helper it would leave only the helper. The do/while makes the two
// checks one statement.
#define REQUIRE_TOOLS(ffmpeg, mutagen)                                          \
    do {                                                                        \
        if ((ffmpeg) && !HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available"; \
        if ((mutagen) && !HaveMutagen())                                        \
            GTEST_SKIP() << "/usr/bin/python3 with mutagen is not available";   \
    } while (0)

const HostExports& Host() {
    std::string why;
    const HostExports* x = velmor_test::LoadHostLibrary(&why);
    if (!x) {
        ADD_FAILURE() << "the shared library did not load: " << why;
        // The callers use the result without a check, so a table that is null must not get past
        // this point.
        std::abort();
    }
    return *x;
}

// A handle on a file opened through the library.
struct Handle {
    // info.path points into this string, so it is a member and not a local of Open. A copy of an
    // opened Handle would still point into the first one's buffer. Nothing closes the handle on
    // destruction; the tests pass h() to CloseM4A themselves.
    std::u16string path;
    velmor_info_t info;
    bool Open(const std::string& native, bool forSaving) {
        path = ToUtf16(native);
        std::memset(&info, 0, sizeof(info));
        info.path = reinterpret_cast<const velmor_char_t*>(path.c_str());
        // On a refusal `info` stays as the call left it, and the tests print info.channels as the
        // status.
        return forSaving ? Host().WriteM4A(&info) : Host().ReadM4A(&info);
    }
    void* h() const { return info.handle; }
};

// Codes 13 to 50 are the text items of kTextTypes, and code 12 with a text sets the genre by name.
// The cast is there because the field is not const; the text belongs to the caller and outlives
// the call.
bool SetText(void* h, uint8_t code, const std::string& text) {
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = h;
    m.type = code;
    m.text = const_cast<char*>(text.c_str());
    return Host().SetPredefinedMeta(&m);
}

// `total` matters for the pairs, codes 0 and 1: track 3 of 12 is passed as value 3 and total 12.
// The other codes leave it at 0.
bool SetNumber(void* h, uint8_t code, uint16_t value, uint16_t total = 0) {
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = h;
    m.type = code;
    m.value = value;
    m.total = total;
    return Host().SetPredefinedMeta(&m);
}

// Text of a text code, or "<absent>".
std::string GetText(void* h, uint8_t code) {
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = h;
    m.type = code;
    // A marker instead of an empty string, so that a comparison tells a missing item from one that
    // holds an empty text.
    if (!Host().GetPredefinedMeta(&m)) return "<absent>";
    std::string s(m.text ? m.text : "", m.length);
    // The text returned by GetPredefinedMeta is the caller's to free, so it is copied first, by
    // its length and not up to a zero byte.
    std::free(m.text);
    return s;
}

std::pair<uint16_t, uint16_t> GetNumber(void* h, uint8_t code) {
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = h;
    m.type = code;
    // EXPECT and not ASSERT, because ASSERT cannot return from a function that gives back a value.
    // The code is printed as an int, since a uint8_t would be streamed as a character.
    EXPECT_TRUE(Host().GetPredefinedMeta(&m)) << int(code);
    return {m.value, m.total};
}

// `index` chooses among the values of one name, as with "cover" 0 and 1. The payload is copied by
// its length, so zero bytes inside a picture do not cut it short; unlike the text in GetText it is
// not freed here.
std::string GetCustom(void* h, const std::string& name, uint16_t index = 0) {
    custom_meta_t c;
    std::memset(&c, 0, sizeof(c));
    c.itemName = name.c_str();
    c.index = index;
    if (!Host().GetCustom(h, &c) || !c.lengthRef) return "<absent>";
    return std::string(reinterpret_cast<const char*>(c.payload), *c.lengthRef);
}

// ffmpeg's sine source in AAC: the mp4 muxer puts the movie atom at the end
// unless asked for faststart.
bool Encode(const ToolDir& dir, const std::string& name, bool faststart, std::string* why) {
    std::string err;
    // The first test relies on these settings: -ac 2 gives the 2 channels and duration=3 the 3.0
    // seconds it expects from WriteM4A. -y lets the second test encode over m.m4a in its second
    // round.
    int rc = RunShell(dir,
                      "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                      "sine=frequency=440:duration=3 -ac 2 -c:a aac -b:a 96k " +
                          std::string(faststart ? "-movflags +faststart " : "") + "-y " +
                          Quote(dir.Unix(name)),
                      nullptr, &err);
    if (rc != 0) *why = "ffmpeg exit " + std::to_string(rc) + ": " + err;
    return rc == 0;
}

std::string Hex(const std::string& s) { return HexOf(s); }

// ------------------------------------------------------------ the values

std::string TextFor(int code) { return "Text " + std::to_string(code) + " \xC3\xA9\xE2\x82\xAC"; }

// The entry at code - 13 is the atom type of a text code, so the order is fixed and the 38 entries
// cover codes 13 to 50. Some literals are split because a hex escape takes in every hex digit that
// follows: in "\xA9alb" the "a" would become part of the escape.
const char* const kTextTypes[] = {
    "\xA9nam", "\xA9" "ART", "\xA9" "alb", "\xA9" "cmt", "\xA9" "day", "\xA9wrt", "\xA9too",
    "\xA9lyr", "\xA9grp", "\xA9url", "\xA9ope", "\xA9" "cpy", "\xA9" "enc", "cprt", "lyrt",
    "olyr", "aART", "cond", "rnam", "furl", "aurl", "surl", "rurl", "burl", "mood", "isrc",
    "labl", "cat#", "desc", "catg", "keyw", "tvnn", "tvsh", "tven", "purd", "purl", "ldes",
    "apID"};

// Valid pictures: ffmpeg decodes the covers it finds as attached pictures.
const std::string kPicture1 = kTinyPng;
// The order and the formats count: the PNG is set as cover 0 and the JPEG as cover 1, and
// ExpectedTags expects the indicators 14 and 13 for them.
const std::string kPicture2 = kTinyJpeg;

// Lines of a mutagen listing whose key (tag layer) or item (atom layer) is
// the given four-byte type or freeform key.
bool IsAbout(const std::string& line, const std::string& key) {
    // The space behind the key is part of the comparison, so a key that is only the beginning of a
    // longer one does not match. The 6 in the second length is "atom " with its five characters
    // and that space.
    std::string hex = Hex(key);
    return line.compare(0, hex.size() + 1, hex + " ") == 0 ||
           line.compare(0, hex.size() + 6, "atom " + hex + " ") == 0;
}

// `n` is the place of the child inside its item: a "----" item has mean at 0, name at 1 and data
// at 2, and the second picture of covr is child 1. The word "atom" in front is what CheckMutagen
// sorts the lines by.
std::string AtomLine(const std::string& type, int n, const std::string& rest) {
    return "atom " + Hex(type) + " " + std::to_string(n) + " " + rest;
}

// The indicator is the data type of the payload: 1 for UTF-8 text, 21 for integers, 13 for JPEG,
// 14 for PNG, and 0 for trkn, disk and gnre, whose layout the atom type implies.
std::string DataLine(const std::string& type, int indicator, const std::string& payload,
                     int n = 0) {
    return AtomLine(type, n, "data " + std::to_string(indicator) + " " + Hex(payload));
}

std::string TagLine(const std::string& key, int n, const std::string& rest) {
    return Hex(key) + " " + std::to_string(n) + " " + rest;
}

// The high byte comes first, as in the file: 120 gives 00 78, and the genre number 18 gives 00 12.
std::string Bytes2(uint16_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

// Lists are compared as joined text, one item a line, so that a failed EXPECT_EQ shows the lines
// that differ.
std::string Join(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// A framemd5 listing without the lines of streams other than the first (the
// audio): the covers set appear as attached picture streams.
std::string FirstStream(const std::string& listing) {
    // Packet lines begin with the number of their stream, so "0, ..." stays and "1, ..." goes.
    // Header lines are dropped only when they name a stream other than 0; those that name no
    // stream stay.
    std::string out;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(at, end - at);
        at = end + 1;
        bool other = false;
        if (!line.empty() && line[0] >= '1' && line[0] <= '9') {
            other = true;  // a packet of stream 1 or later
        } else if (!line.empty() && line[0] == '#') {
            // "#tb 1: ...", "#extradata 1, ...": a header of stream 1 or later.
            size_t space = line.find(' ');
            if (space != std::string::npos && space + 1 < line.size()) {
                size_t digits = space + 1;
                while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
                // The colon or comma behind the digits shows that they are a stream number. "#tb
                // 1: 1/90000" is dropped and "#tb 0: 1/44100" kept; "#version: 2" stays too,
                // because nothing follows its digit.
                if (digits > space + 1 && digits < line.size() &&
                    (line[digits] == ':' || line[digits] == ',') &&
                    line.compare(space + 1, digits - space - 1, "0") != 0)
                    other = true;
            }
        }
        if (!other) out += line + "\n";
    }
    return out;
}

// Equal packet listings, or where they first differ.
::testing::AssertionResult SamePackets(const std::string& after, const std::string& before,
                                       const std::string& why) {
    // Two empty listings count as equal, so callers first make sure that ffmpeg could read the
    // file before the change.
    if (after == before) return ::testing::AssertionSuccess();
    if (after.empty()) return ::testing::AssertionFailure() << "ffmpeg failed: " << why;
    size_t at = 0;
    while (at < after.size() && at < before.size() && after[at] == before[at]) ++at;
    // Up to `at` both texts are the same, so the start of the line found in `before` holds for
    // `after` as well.
    size_t line = before.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    return ::testing::AssertionFailure()
           << "packets differ from\n  before: " << before.substr(line, before.find('\n', at) - line)
           << "\n  after:  " << after.substr(line, after.find('\n', at) - line);
}

// What mutagen must read after the library saved the tags of the first
// test; `genreText` empty means the genre was set as a number.
struct Expected {
    // A set keeps equal lines once; CheckMutagen makes up for the one line that occurs twice.
    std::set<std::string> atoms;     // every atom line, exactly
    std::set<std::string> tags;      // tag lines that must be there
    std::map<std::string, std::string> textKeys;  // key -> its tag line, if mutagen has one
};

// Mirrors TagEverything value by value: whoever changes a value there has to change its atom line
// here, and its tag line where there is one.
Expected ExpectedTags(const std::string& genreText) {
    Expected e;
    for (int code = 13; code <= 50; ++code) {
        std::string type = kTextTypes[code - 13];
        e.atoms.insert(DataLine(type, 1, TextFor(code)));
        // Kept apart from `tags` because a key that mutagen does not list is no failure; only a
        // wrong value is.
        e.textKeys[type] = TagLine(type, 0, "text " + Hex(TextFor(code)));
    }
    // The length is passed because the payload starts with zero bytes, at which a plain literal
    // would end. The eight bytes are four 16-bit numbers: 0, the track 3, the total 12 and 0.
    e.atoms.insert(DataLine("trkn", 0, std::string("\0\0\0\3\0\x0C\0\0", 8)));
    e.atoms.insert(DataLine("disk", 0, std::string("\0\0\0\1\0\2\0\0", 8)));
    e.atoms.insert(DataLine("cpil", 21, std::string("\1", 1)));
    e.atoms.insert(DataLine("pcst", 21, std::string("\1", 1)));
    // Integers have the width of their item: one byte for cpil, two for mmrt and tmpo, and four
    // for tvsn and tves, which is why those two get two zero bytes in front.
    e.atoms.insert(DataLine("mmrt", 21, Bytes2(2)));
    e.atoms.insert(DataLine("rati", 21, Bytes2(3)));
    e.atoms.insert(DataLine("rtng", 21, std::string("\x04", 1)));
    e.atoms.insert(DataLine("tmpo", 21, Bytes2(120)));
    e.atoms.insert(DataLine("tvsn", 21, std::string("\0\0", 2) + Bytes2(5)));
    e.atoms.insert(DataLine("tves", 21, std::string("\0\0", 2) + Bytes2(6)));
    e.atoms.insert(DataLine("stik", 21, std::string("\x0A", 1)));
    e.atoms.insert(DataLine("pgap", 21, std::string("\1", 1)));
    e.tags.insert(TagLine("trkn", 0, "pair 3 12"));
    e.tags.insert(TagLine("disk", 0, "pair 1 2"));
    e.tags.insert(TagLine("cpil", 0, "bool 1"));
    e.tags.insert(TagLine("pcst", 0, "bool 1"));
    e.tags.insert(TagLine("pgap", 0, "bool 1"));
    e.tags.insert(TagLine("tmpo", 0, "int 120"));
    e.tags.insert(TagLine("rtng", 0, "int 4"));
    e.tags.insert(TagLine("tvsn", 0, "int 5"));
    e.tags.insert(TagLine("tves", 0, "int 6"));
    e.tags.insert(TagLine("stik", 0, "int 10"));
    if (genreText.empty()) {
        // The number 18 is the genre "Rock" (ID3 genre 17, counted from 1).
        e.atoms.insert(DataLine("gnre", 0, Bytes2(18)));
        // mutagen has no key for gnre: it turns the number into a name and lists it under the key
        // of the text genre, so the tag line and the atom line carry different types.
        e.tags.insert(TagLine("\xA9gen", 0, "text " + Hex("Rock")));
    } else {
        e.atoms.insert(DataLine("\xA9gen", 1, genreText));
        e.tags.insert(TagLine("\xA9gen", 0, "text " + Hex(genreText)));
    }
    // The pictures are marked by the kind of their bytes: PNG, JPEG.
    e.atoms.insert(DataLine("covr", 14, kPicture1, 0));
    // Both pictures are data children of one covr item, so this one differs from the first in its
    // place, 1, as well as in its indicator.
    e.atoms.insert(DataLine("covr", 13, kPicture2, 1));
    e.atoms.insert(AtomLine("----", 0, "mean " + Hex("com.apple.iTunes")));
    e.atoms.insert(AtomLine("----", 0, "mean " + Hex("com.apple.iTunes")));
    e.atoms.insert(AtomLine("----", 1, "name " + Hex("MYITEM")));
    e.atoms.insert(AtomLine("----", 1, "name " + Hex("OTHER ITEM")));
    e.atoms.insert(AtomLine("----", 2, "data 1 " + Hex("value one")));
    e.atoms.insert(AtomLine("----", 2, "data 1 " + Hex("value two")));
    e.tags.insert(TagLine("----:com.apple.iTunes:MYITEM", 0, "free 1 " + Hex("value one")));
    e.tags.insert(TagLine("----:com.apple.iTunes:OTHER ITEM", 0, "free 1 " + Hex("value two")));
    return e;
}

// An ASSERT in here leaves only this function, and the calling test goes on with its other checks.
void CheckMutagen(const std::vector<std::string>& lines, const Expected& e) {
    std::multiset<std::string> atoms, tags;
    for (const std::string& l : lines) {
        if (l.compare(0, 5, "atom ") == 0)
            atoms.insert(l);
        else
            tags.insert(l);
    }
    // An unreadable file gives a single "error " line at the start; without this check the failure
    // would show as a long list of missing items.
    ASSERT_FALSE(tags.count("error") || (!lines.empty() && lines[0].compare(0, 6, "error ") == 0))
        << Join(lines);
    // The atom layer: exactly the items set, no more (the two mean lines
    // are equal, so they are compared as a multiset).
    std::multiset<std::string> want;
    for (const std::string& a : e.atoms) want.insert(a);
    // ExpectedTags holds the mean lines of MYITEM and OTHER ITEM as one, so the second is added
    // here to match the two that mutagen lists.
    want.insert(AtomLine("----", 0, "mean " + Hex("com.apple.iTunes")));
    // Both multisets are sorted, so the order of the items in the file plays no part. An item too
    // many fails here just as a missing one does.
    EXPECT_EQ(Join(std::vector<std::string>(atoms.begin(), atoms.end())),
              Join(std::vector<std::string>(want.begin(), want.end())));
    // The tag layer is checked for presence only, so mutagen may list more than is expected.
    for (const std::string& t : e.tags) EXPECT_TRUE(tags.count(t)) << "missing " << t;
    // Text items that mutagen interprets must carry the text set.
    for (const auto& k : e.textKeys) {
        // A key without any tag line passes through this loop unchecked; its atom line was
        // compared above.
        for (const std::string& t : tags) {
            if (IsAbout(t, k.first)) {
                EXPECT_EQ(t, k.second);
            }
        }
    }
    // Both pictures are there, in order, whatever format mutagen assumed.
    std::vector<std::string> covers;
    // The last word of a line is the picture in hex; the words before it are left out of the
    // comparison. `tags` is sorted, so the line numbered 0 comes before the line numbered 1.
    for (const std::string& t : tags)
        if (IsAbout(t, "covr")) covers.push_back(t.substr(t.rfind(' ') + 1));
    EXPECT_EQ(covers, (std::vector<std::string>{Hex(kPicture1), Hex(kPicture2)}));
}

// Sets every kind of tag through the exports on a handle from WriteM4A.
void TagEverything(void* h) {
    for (int code = 13; code <= 50; ++code)
        ASSERT_TRUE(SetText(h, uint8_t(code), TextFor(code))) << code;
    ASSERT_TRUE(SetNumber(h, 0, 3, 12));
    ASSERT_TRUE(SetNumber(h, 1, 1, 2));
    // In the order in which ExpectedTags lists cpil to pgap. The entry for a code is at code - 2,
    // so code 7, the tempo, takes numbers[5], which is 120.
    const uint16_t numbers[] = {1, 1, 2, 3, 4, 120, 5, 6, 10, 1};  // codes 2 to 11
    for (int code = 2; code <= 11; ++code)
        ASSERT_TRUE(SetNumber(h, uint8_t(code), numbers[code - 2])) << code;
    // Code 12 with a number is stored as gnre; the second save of the test gives the same code a
    // text, which is stored as \xA9gen.
    ASSERT_TRUE(SetNumber(h, 12, 18));
    // The name "cover" leads to the covr item and not to a freeform one, with the index as the
    // place of the picture. Sizes are passed explicitly; the 9 below is the length of both values.
    ASSERT_TRUE(Host().SetCustom(h, "cover", 0, uint32_t(kPicture1.size()), kPicture1.data()));
    ASSERT_TRUE(Host().SetCustom(h, "cover", 1, uint32_t(kPicture2.size()), kPicture2.data()));
    ASSERT_TRUE(Host().SetCustom(h, "MYITEM", 0, 9, "value one"));
    ASSERT_TRUE(Host().SetCustom(h, "OTHER ITEM", 0, 9, "value two"));
}

// Reads everything TagEverything set back through the exports.
void CheckThroughLibrary(const std::string& native, const std::string& genreText) {
    // Opens the file anew for reading, so the values come from the saved file and not from the
    // handle that set them.
    Handle r;
    ASSERT_TRUE(r.Open(native, false)) << "ReadM4A status " << r.info.channels;
    for (int code = 13; code <= 50; ++code) EXPECT_EQ(GetText(r.h(), uint8_t(code)), TextFor(code));
    EXPECT_EQ(GetNumber(r.h(), 0), std::make_pair(uint16_t(3), uint16_t(12)));
    EXPECT_EQ(GetNumber(r.h(), 1), std::make_pair(uint16_t(1), uint16_t(2)));
    EXPECT_EQ(GetNumber(r.h(), 7).first, 120);
    EXPECT_EQ(GetNumber(r.h(), 10).first, 10);
    // Read without GetText because a genre has two forms: a text with its length, or a null text
    // with the genre number in `length`. The first save must give 18 there.
    predefined_meta_t g;
    std::memset(&g, 0, sizeof(g));
    g.handle = r.h();
    g.type = 12;
    ASSERT_TRUE(Host().GetPredefinedMeta(&g));
    if (genreText.empty()) {
        EXPECT_EQ(g.text, nullptr);
        EXPECT_EQ(g.length, 18u);
    } else {
        EXPECT_EQ(std::string(g.text ? g.text : "", g.length), genreText);
        std::free(g.text);
    }
    uint16_t pictures = 0;
    EXPECT_TRUE(Host().GetCoverArtCount(r.h(), &pictures));
    EXPECT_EQ(pictures, 2);
    EXPECT_EQ(GetCustom(r.h(), "cover", 0), kPicture1);
    EXPECT_EQ(GetCustom(r.h(), "cover", 1), kPicture2);
    EXPECT_EQ(GetCustom(r.h(), "MYITEM"), "value one");
    EXPECT_EQ(GetCustom(r.h(), "OTHER ITEM"), "value two");
    EXPECT_TRUE(Host().CloseM4A(r.h()));
}

// ------------------------------------------------------------ (1)

class FfmpegFile : public ::testing::TestWithParam<bool> {};

TEST_P(FfmpegFile, TaggedThroughTheExportsReadsBackInMutagenWithTheSamePackets) {
    REQUIRE_TOOLS(true, true);
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    bool faststart = GetParam();
    std::string why;
    ASSERT_TRUE(Encode(dir, "a.m4a", faststart, &why)) << why;
    // Taken before any tag is set, when the audio is the only stream, so this side needs no
    // FirstStream. The later listings do, because the two covers add streams of their own.
    std::string packets = FrameMd5(dir, "a.m4a", &why);
    ASSERT_FALSE(packets.empty()) << why;

    // Everything, with the genre as a number.
    Handle w;
    ASSERT_TRUE(w.Open(dir.Native("a.m4a"), true)) << "WriteM4A status " << w.info.channels;
    EXPECT_EQ(w.info.channels, 2);
    EXPECT_EQ(w.info.duration, 3.0);
    TagEverything(w.h());
    // The ASSERTs in TagEverything leave only that function, so the test has to stop itself;
    // otherwise it would save and check a file that is tagged in part.
    if (HasFatalFailure()) return;
    // The handle is closed before mutagen, ffmpeg and a second handle look at the file.
    ASSERT_TRUE(Host().CloseM4A(w.h()));
    CheckMutagen(MutagenItems(dir, {"a.m4a"})[0], ExpectedTags(""));
    CheckThroughLibrary(dir.Native("a.m4a"), "");
    EXPECT_TRUE(SamePackets(FirstStream(FrameMd5(dir, "a.m4a", &why)), packets, why));

    // A second save: the genre as text replaces the number.
    Handle w2;
    ASSERT_TRUE(w2.Open(dir.Native("a.m4a"), true)) << "WriteM4A status " << w2.info.channels;
    // Only the genre is set, so the checks below also show that the other items survive a save
    // that does not touch them. The atom lines must match exactly, so a gnre left beside the new
    // text would fail.
    ASSERT_TRUE(SetText(w2.h(), 12, "Interop Genre"));
    ASSERT_TRUE(Host().CloseM4A(w2.h()));
    CheckMutagen(MutagenItems(dir, {"a.m4a"})[0], ExpectedTags("Interop Genre"));
    CheckThroughLibrary(dir.Native("a.m4a"), "Interop Genre");
    EXPECT_TRUE(SamePackets(FirstStream(FrameMd5(dir, "a.m4a", &why)), packets, why));
}

INSTANTIATE_TEST_SUITE_P(MovieAtTheEndOrFaststart, FfmpegFile, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // These become part of the test's name, in which gtest allows
                             // letters, digits and underscores.
                             return info.param ? std::string("Faststart")
                                               : std::string("MovieAtTheEnd");
                         });

// ------------------------------------------------------------ (2)

TEST(MutagenTaggedFile, ReadsBackThroughTheExports) {
    REQUIRE_TOOLS(true, true);
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    std::string why;
    for (bool faststart : {false, true}) {
        SCOPED_TRACE(faststart ? "faststart" : "movie at the end");
        // Each round encodes the file anew, so no tag written in the first round can satisfy the
        // second.
        ASSERT_TRUE(Encode(dir, "m.m4a", faststart, &why)) << why;
        // mutagen writes every text item as UTF-8 text; the keys it knows
        // nothing about as well.
        std::string script = "import mutagen.mp4 as m\nf = m.MP4('m.m4a')\n";
        for (int code = 13; code <= 50; ++code) {
            std::string key;
            for (unsigned char c : std::string(kTextTypes[code - 13]))
                key += c == 0xA9 ? std::string("\\xa9") : std::string(1, char(c));
            script += "f['" + key + "'] = [b'" ;
            // The text goes into a bytes literal, each byte as an escape, and is decoded as UTF-8
            // by Python; the bytes C3 A9 become \xc3\xa9. The loop variable is unsigned because a
            // negative char would print as ffffffc3.
            for (unsigned char c : TextFor(code)) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\x%02x", c);
                script += buf;
            }
            script += "'.decode('utf-8')]\n";
        }
        // The covers are a PNG and a JPEG signature followed by words, which is enough because no
        // tool decodes them in this test. The second freeform item has a mean of its own and must
        // still be found by its name alone.
        script +=
            "f['trkn'] = [(7, 15)]\n"
            "f['disk'] = [(2, 3)]\n"
            "f['\\xa9gen'] = ['Mutagen Genre']\n"
            "f['cpil'] = True\n"
            "f['pgap'] = True\n"
            "f['pcst'] = True\n"
            "f['tmpo'] = [99]\n"
            "f['rtng'] = [2]\n"
            "f['stik'] = [9]\n"
            "f['tvsn'] = [11]\n"
            "f['tves'] = [12]\n"
            "f['covr'] = [m.MP4Cover(b'\\x89PNG\\r\\n\\x1a\\nmutagen png', m.MP4Cover.FORMAT_PNG),\n"
            "             m.MP4Cover(b'\\xff\\xd8\\xffmutagen jpeg', m.MP4Cover.FORMAT_JPEG)]\n"
            "f['----:com.apple.iTunes:MUTAGEN ONE'] = [m.MP4FreeForm(b'first value')]\n"
            "f['----:org.example:MUTAGEN TWO'] = [m.MP4FreeForm(b'second value')]\n"
            "f.save()\n";
        WriteAll(dir.Native("tag.py"),
                 Bytes(script.begin(), script.end()));
        std::string err;
        ASSERT_EQ(RunShell(dir, "/usr/bin/python3 tag.py", nullptr, &err), 0) << err;

        Handle r;
        ASSERT_TRUE(r.Open(dir.Native("m.m4a"), false)) << "ReadM4A status " << r.info.channels;
        for (int code = 13; code <= 50; ++code)
            EXPECT_EQ(GetText(r.h(), uint8_t(code)), TextFor(code)) << code;
        EXPECT_EQ(GetNumber(r.h(), 0), std::make_pair(uint16_t(7), uint16_t(15)));
        EXPECT_EQ(GetNumber(r.h(), 1), std::make_pair(uint16_t(2), uint16_t(3)));
        // Codes 4 and 5, for which the script writes no item, are left out of these checks.
        EXPECT_EQ(GetNumber(r.h(), 2).first, 1);
        EXPECT_EQ(GetNumber(r.h(), 3).first, 1);
        EXPECT_EQ(GetNumber(r.h(), 6).first, 2);
        EXPECT_EQ(GetNumber(r.h(), 7).first, 99);
        EXPECT_EQ(GetNumber(r.h(), 8).first, 11);
        EXPECT_EQ(GetNumber(r.h(), 9).first, 12);
        EXPECT_EQ(GetNumber(r.h(), 10).first, 9);
        EXPECT_EQ(GetNumber(r.h(), 11).first, 1);
        predefined_meta_t g;
        std::memset(&g, 0, sizeof(g));
        g.handle = r.h();
        g.type = 12;
        ASSERT_TRUE(Host().GetPredefinedMeta(&g));
        // The length is used only beside a text, since with a null text it holds a genre number.
        EXPECT_EQ(std::string(g.text ? g.text : "", g.text ? g.length : 0), "Mutagen Genre");
        std::free(g.text);
        uint16_t pictures = 0;
        EXPECT_TRUE(Host().GetCoverArtCount(r.h(), &pictures));
        EXPECT_EQ(pictures, 2);
        EXPECT_EQ(GetCustom(r.h(), "cover", 0), std::string("\x89PNG\r\n\x1a\nmutagen png"));
        EXPECT_EQ(GetCustom(r.h(), "cover", 1), std::string("\xff\xd8\xffmutagen jpeg"));
        EXPECT_EQ(GetCustom(r.h(), "MUTAGEN ONE"), "first value");
        EXPECT_EQ(GetCustom(r.h(), "MUTAGEN TWO"), "second value");
        EXPECT_TRUE(Host().CustomHasData(r.h(), "MUTAGEN ONE"));
        EXPECT_TRUE(Host().CloseM4A(r.h()));
    }
}

// ------------------------------------------------------------ (3)

// This library's own view of the tags of a file: every ilst item with the
// values of its children's fields, one line per item.
std::vector<std::string> LibraryItems(const std::string& native, bool* opened) {
    std::vector<std::string> items;
    std::u16string wide = ToUtf16(native);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    *opened = ReadM4A(&info);
    if (!*opened) return items;
    // The handle is taken for an M4AFile to walk its atoms, so ReadM4A and CloseM4A are called
    // directly in this function and not through Host().
    velmor::M4AFile* f = static_cast<velmor::M4AFile*>(info.handle);
    velmor::M4AAtom* ilst = f->FindAtom("moov.udta.meta.ilst");
    // A std::function, because the lambda calls itself for the children. An atom becomes its type
    // in hex and braces around its properties and children; a property named x with the values 1
    // and 2 gives "x=1,2,;".
    std::function<std::string(velmor::M4AAtom*)> describe = [&](velmor::M4AAtom* a) {
        std::string s = Hex(std::string(a->GetType(), 4)) + "{";
        for (uint32_t i = 0; i < a->PropertyCount(); ++i) {
            velmor::M4AProperty* p = a->Property(i);
            s += std::string(p->GetName() ? p->GetName() : "") + "=";
            for (uint32_t k = 0; k < p->GetCount(); ++k) {
                // Integers are written in decimal, bytes and strings in hex, so that no value can
                // break a line or be taken for a separator. A property of another type adds only
                // its name and a comma for each value.
                if (p->IsInteger()) {
                    s += std::to_string(p->GetValue(k));
                } else if (p->GetType() == velmor::kBytes) {
                    auto* b = static_cast<velmor::M4ABytesProperty*>(p);
                    s += Hex(std::string(reinterpret_cast<const char*>(b->GetValueReference(k)),
                                         b->GetValueSize(k)));
                } else if (p->GetType() == velmor::kString) {
                    const char* t = static_cast<velmor::M4AStringProperty*>(p)->GetTypedValue(k);
                    s += Hex(t ? t : "");
                }
                s += ",";
            }
            s += ";";
        }
        for (uint32_t i = 0; i < a->ChildCount(); ++i) s += describe(a->Child(i));
        return s + "}";
    };
    // Without an item list the result is empty although the file opened, so callers need `opened`
    // to tell this from a file that was refused.
    if (ilst) {
        for (uint32_t i = 0; i < ilst->ChildCount(); ++i) items.push_back(describe(ilst->Child(i)));
    }
    EXPECT_TRUE(CloseM4A(info.handle));
    return items;
}

// Whether the movie atom holds a meta atom in the QuickTime form (keyed
// metadata: its hdlr child right at the start, without version and flags):
// mutagen reads every meta as a full atom, so it finds no children in this
// one and stops reading the movie atom there, never seeing a udta behind it.
bool HasQuickTimeMovieMeta(const Bytes& file) {
    velmor_fuzz::Atom root = velmor_fuzz::WalkAtoms(file);
    const velmor_fuzz::Atom* moov = velmor_fuzz::FirstChild(root, "moov");
    const velmor_fuzz::Atom* meta = moov ? velmor_fuzz::FirstChild(*moov, "meta") : nullptr;
    if (!meta) return false;
    uint64_t payload = meta->start + meta->header;
    return payload + 8 <= meta->end && std::memcmp(&file[payload + 4], "hdlr", 4) == 0;
}

bool IsTitle(const std::string& line) {
    return IsAbout(line, "\xA9nam");
}

// The lines of a listing (mutagen's or this library's) without those of the
// title; a file without an item list counts as one with an empty list.
std::vector<std::string> WithoutTitle(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    // LibraryItems puts a brace behind the type where mutagen's lines have a space, so IsTitle
    // does not recognize its title line and it is compared separately.
    const std::string libraryTitle = Hex("\xA9nam") + "{";
    for (const std::string& l : lines) {
        if (IsTitle(l) || l.compare(0, libraryTitle.size(), libraryTitle) == 0) continue;
        // A file without an item list has this line before the save and only a title after it;
        // dropping both makes the two listings equal.
        if (l == "atoms-error KeyError") continue;
        out.push_back(l);
    }
    return out;
}


TEST(CorpusSave, EveryFileThatOpensForSavingTakesANewTitle) {
    REQUIRE_TOOLS(true, true);
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    std::string corpus = VELMOR_CORPUS_DIR;
    std::vector<std::string> files;
    for (const std::string& f : ListFiles(corpus)) {
        std::string base = f.substr(f.rfind('/') + 1);
        // The notes, listings and checksums beside the media.
        if (base == "SHA256SUMS" || (base.size() > 3 && (base.rfind(".md") == base.size() - 3 ||
                                                           base.rfind(".tsv") == base.size() - 4)))
            continue;
        files.push_back(f);
    }
    ASSERT_FALSE(files.empty()) << "no corpus under " << corpus;

    std::vector<std::string> names;
    for (size_t i = 0; i < files.size(); ++i) {
        names.push_back("c" + std::to_string(i) + ".mp4");
        ASSERT_TRUE(CopyAll(corpus + "/" + files[i], dir.Native(names[i]))) << files[i];
    }
    std::vector<std::vector<std::string>> mutagenBefore = MutagenItems(dir, names);
    std::vector<std::string> packets(names.size()), libraryBefore(names.size());
    std::vector<std::vector<std::string>> itemsBefore(names.size());
    std::vector<bool> readable(names.size());
    packets = FrameMd5All(dir, names);
    for (size_t i = 0; i < names.size(); ++i) {
        bool opened = false;
        itemsBefore[i] = LibraryItems(dir.Native(names[i]), &opened);
        readable[i] = opened;
    }

    const std::string title = "Corpus title \xE2\x9C\x93";
    std::vector<size_t> saved;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(files[i]);
        Bytes original = ReadAll(dir.Native(names[i]));
        Handle w;
        if (!w.Open(dir.Native(names[i]), true)) {
            // Refused: and left exactly as it was.
            EXPECT_EQ(ReadAll(dir.Native(names[i])), original);
            continue;
        }
        EXPECT_TRUE(SetText(w.h(), 13, title));
        ASSERT_TRUE(Host().CloseM4A(w.h()));
        saved.push_back(i);
    }
    std::printf("%zu of %zu corpus files opened for saving and were saved\n", saved.size(),
                files.size());
    ASSERT_FALSE(saved.empty());

    std::vector<std::string> savedNames;
    for (size_t i : saved) savedNames.push_back(names[i]);
    std::vector<std::vector<std::string>> mutagenAfter = MutagenItems(dir, savedNames);
    std::vector<std::string> whyNot;
    std::vector<std::string> packetsAfter = FrameMd5All(dir, savedNames, &whyNot);
    for (size_t k = 0; k < saved.size(); ++k) {
        size_t i = saved[k];
        SCOPED_TRACE(files[i]);
        // This library reads the new title and every other item as before.
        Handle r;
        if (readable[i]) {
            ASSERT_TRUE(r.Open(dir.Native(names[i]), false)) << "ReadM4A status " << r.info.channels;
            EXPECT_EQ(GetText(r.h(), 13), title);
            EXPECT_TRUE(Host().CloseM4A(r.h()));
            bool opened = false;
            EXPECT_EQ(WithoutTitle(LibraryItems(dir.Native(names[i]), &opened)),
                      WithoutTitle(itemsBefore[i]));
        }
        // So does mutagen, when it read the original.
        const std::vector<std::string>& mb = mutagenBefore[i];
        const std::vector<std::string>& ma = mutagenAfter[k];
        bool mutagenSeesItems = true;
        if (!itemsBefore[i].empty() || HasQuickTimeMovieMeta(ReadAll(dir.Native(names[i]))))
            mutagenSeesItems = std::find(mb.begin(), mb.end(), "atoms-error KeyError") == mb.end();
        if (!mb.empty() && mb[0].compare(0, 6, "error ") == 0) {
            std::printf("mutagen does not read %s (%s)\n", files[i].c_str(), mb[0].c_str());
        } else if (!mutagenSeesItems) {
            // An item list that mutagen does not find (a meta atom without
            // version and flags): after the save it finds none either, or,
            // where the new items went into a udta of their own before a
            // QuickTime meta in moov, exactly the new title.
            std::printf("mutagen does not see the items of %s\n", files[i].c_str());
            if (Join(ma) != Join(mb)) {
                EXPECT_EQ(Join(WithoutTitle(ma)), "");
                EXPECT_NE(std::find(ma.begin(), ma.end(), TagLine("\xA9nam", 0, "text " + Hex(title))),
                          ma.end())
                    << Join(ma);
            }
        } else {
            EXPECT_EQ(Join(WithoutTitle(ma)), Join(WithoutTitle(mb)));
            EXPECT_NE(std::find(ma.begin(), ma.end(), TagLine("\xA9nam", 0, "text " + Hex(title))),
                      ma.end())
                << Join(ma);
            EXPECT_NE(std::find(ma.begin(), ma.end(), DataLine("\xA9nam", 1, title)), ma.end())
                << Join(ma);
        }
        // Every media packet is unchanged, where ffmpeg read the original.
        if (!packets[i].empty()) {
            EXPECT_TRUE(SamePackets(packetsAfter[k], packets[i], whyNot[k]));
        } else {
            std::printf("ffmpeg does not read %s\n", files[i].c_str());
        }
    }
}

}  // namespace
}  // namespace velmor_interop
