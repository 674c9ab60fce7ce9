// The tags this library writes as every tool of the field reads them, and the
// tags those tools write as this library reads them. Tagged through the
// exports: every text code, pictures of each kind, freeform items; read back
// with mutagen, TagLib (a small program of the tests), AtomicParsley,
// exiftool and ffprobe, each value as text, number or picture of the right
// kind. The other way round AtomicParsley, exiftool and TagLib tag a file
// (mutagen's tagging is read back in interop_test.cpp), and the library
// reads their values. Each tool that is missing skips its part.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "interop/tiny_images.h"
#include "interop/host_calls.h"
#include "interop/tool_runner.h"
#include "support/host_library.h"
#include "velmor.h"

namespace velmor_interop {
namespace {

// True only when the command exits with status 0. The check's own output is discarded in the
// shell, so no output strings are passed. A scratch directory that could not be made also counts
// as "not there", and the tests that need the tool then skip instead of failing.
bool Have(const std::string& check) {
    ToolDir dir;
    return dir.ok() && RunShell(dir, check + " >/dev/null 2>&1", nullptr, nullptr, 60) == 0;
}

// The static holds -1 until the first call, then 0 or 1, so the tool is started once per run of
// the test program and later calls reuse the answer. HaveExiftool, HaveFfprobe and HaveTagLib
// cache their answers in the same way.
bool HaveAtomicParsley() {
    static int known = -1;
    if (known < 0) known = Have("/usr/bin/AtomicParsley --version");
    return known == 1;
}

bool HaveExiftool() {
    static int known = -1;
    if (known < 0) known = Have("/usr/bin/exiftool -ver");
    return known == 1;
}

bool HaveFfprobe() {
    static int known = -1;
    if (known < 0) known = Have("/usr/bin/ffprobe -version");
    return known == 1;
}

// The TagLib program, when it was built (Linux, with TagLib found).
std::string TagLibTool() {
#if defined(VELMOR_TAGLIB_TOOL) && !defined(_WIN32)
    return VELMOR_TAGLIB_TOOL;
#else
    // An empty path stands for "no program"; HaveTagLib tests for it before it asks the shell
    // anything.
    return std::string();
#endif
}

bool HaveTagLib() {
    static int known = -1;
    // The && keeps the shell from running a test on an empty path. With a path, the file must also
    // be executable, since a path fixed at build time does not prove that the program is still in
    // place.
    if (known < 0) known = !TagLibTool().empty() && Have("test -x " + Quote(TagLibTool()));
    return known == 1;
}

// Turns each pair of hex digits into one byte, so "a96e" gives the two bytes A9 6E. A single digit
// left at the end is dropped, and an empty string gives an empty string. A pair that is not hex
// becomes a zero byte, because strtol returns 0 for it.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// Works for output with either line ending: "a\r\nb\n" gives "a" and "b". A newline at the very
// end adds no empty line, while empty lines in the middle are kept.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline runs to the end of the text; `at` then lands one past the
        // size and ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// Splits "a b c" at its first `n` spaces.
std::vector<std::string> Fields(const std::string& line, size_t n) {
    // The result has at most n + 1 parts, and the last keeps its own spaces: "k 0 text a b" with n
    // = 3 gives "k", "0", "text", "a b". With fewer spaces the result is shorter, which is why the
    // callers check its size before they index it.
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() < n) {
        size_t space = line.find(' ', at);
        if (space == std::string::npos) break;
        out.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    // The rest is added even when it is empty, so the result has at least one part. `at` is at
    // most the length of the line here, so substr does not throw.
    out.push_back(line.substr(at));
    return out;
}

// ------------------------------------------------------------ the values

// What a tool reports, per item key (the four bytes of the type, or
// "----:<mean>:<name>" for a freeform item): its values in order, each as
// "text <utf-8>", "number <n>", "pair <a> <b>", "picture <kind>" or
// "bytes <hex>" (a payload the tool took for binary data).
typedef std::map<std::string, std::vector<std::string>> View;

// Used in failure messages. The keys are printed in hex because they can hold the byte 0xA9 or,
// for keyed items, zero bytes.
std::string Shown(const View& view) {
    std::string s;
    for (const auto& item : view)
        for (const std::string& v : item.second) s += "  " + HexOf(item.first) + " " + v + "\n";
    return s;
}

// Maps the type indicator stored with a cover to the word used in a View. An indicator outside the
// list keeps its number in the text, so a failed comparison shows what the tool really reported.
std::string PictureKind(int indicator) {
    switch (indicator) {
        case 13: return "jpeg";
        case 14: return "png";
        case 27: return "bmp";
        case 12: return "gif";
        default: return "unknown " + std::to_string(indicator);
    }
}

// The range of the library's codes for text items, both ends included. Code c belongs to
// kTextTypes[c - kFirstText], so 13 is the first entry and 50 the last of the 38; a new code needs
// its entry at the matching place.
const uint8_t kFirstText = 13, kLastText = 50;

// In order of the codes. Some literals are split after \xA9 because a hex escape in C++ takes
// every hex digit that follows: "\xA9" "ART" written as one literal would read the A as part of
// the escape. In "\xA9nam" the n is no hex digit, so no split is needed.
const char* const kTextTypes[] = {
    "\xA9nam", "\xA9" "ART", "\xA9" "alb", "\xA9" "cmt", "\xA9" "day", "\xA9wrt", "\xA9too",
    "\xA9lyr", "\xA9grp", "\xA9url", "\xA9ope", "\xA9" "cpy", "\xA9" "enc", "cprt", "lyrt",
    "olyr", "aART", "cond", "rnam", "furl", "aurl", "surl", "rurl", "burl", "mood", "isrc",
    "labl", "cat#", "desc", "catg", "keyw", "tvnn", "tvsh", "tven", "purd", "purl", "ldes",
    "apID"};

// Each code gets a text of its own, so that two swapped items are noticed. The end is a two-byte
// and a three-byte UTF-8 character, so a reader that takes the bytes for Latin-1 shows something
// else. For code 13 the text is 13 bytes long: 8 of ASCII, then 2 and 3.
std::string TextFor(int code) { return "Text " + std::to_string(code) + " \xC3\xA9\xE2\x82\xAC"; }

const char kGenre[] = "Reader Genre";

// Points at the image bytes without owning them; the strings of tiny_images.h must outlive the
// table. `kind` is the word that follows "picture " in a View.
struct Picture {
    const std::string* bytes;
    const char* kind;
};
// The order is the order of the covers in the tagged file, and it also gives the number in the
// names picture-0.jpg, picture-1.png and so on. The list of indicators in the TagLib writing test
// and the expected covers of the reading tests follow it too, so they change together.
const Picture kPictures[] = {
    {&kTinyJpeg, "jpeg"}, {&kTinyPng, "png"}, {&kTinyBmp, "bmp"}, {&kTinyGif89, "gif"},
    {&kTinyGif87, "gif"},
};

// `total` has a meaning only for codes 0 and 1, the items that hold a pair such as track 3 of 12;
// it is 0 in the other rows.
struct Number {
    uint8_t code;
    const char* type;
    uint16_t value;
    uint16_t total;
};
// The values are chosen so that few of them agree, except for the flags, which can only be set to
// 1. The tests of the single tools repeat these numbers in their options and expectations, so a
// value changed here must be changed there as well.
const Number kNumbers[] = {
    {0, "trkn", 3, 12}, {1, "disk", 1, 2},   {2, "cpil", 1, 0},  {3, "pcst", 1, 0},
    {6, "rtng", 4, 0},  {7, "tmpo", 120, 0}, {8, "tvsn", 5, 0},  {9, "tves", 6, 0},
    {10, "stik", 10, 0}, {11, "pgap", 1, 0},
};

// The library is given only the part after the last colon, here "READER ONE"; the full key is what
// the tools report. A name with a colon in it would be cut at the wrong place by LibraryView.
const char kFreeKey1[] = "----:com.apple.iTunes:READER ONE";
const char kFreeKey2[] = "----:com.apple.iTunes:READER TWO";

// Everything the library writes, as a tool that knows every item reports it.
View Written() {
    // Several tests take this as their base and replace the entries that a tool names or rounds in
    // its own way. The values of one key are in file order, so "covr" holds jpeg, png, bmp, gif,
    // gif.
    View v;
    for (int code = kFirstText; code <= kLastText; ++code)
        v[kTextTypes[code - kFirstText]].push_back("text " + TextFor(code));
    v["\xA9gen"].push_back(std::string("text ") + kGenre);
    for (const Number& n : kNumbers) {
        // Codes 0 and 1 give both numbers, the rest one: "trkn" becomes "pair 3 12" and "tmpo"
        // becomes "number 120".
        v[n.type].push_back(n.code <= 1 ? "pair " + std::to_string(n.value) + " " +
                                              std::to_string(n.total)
                                        : "number " + std::to_string(n.value));
    }
    for (const Picture& p : kPictures) v["covr"].push_back(std::string("picture ") + p.kind);
    v[kFreeKey1].push_back("text first value");
    v[kFreeKey2].push_back("text second value");
    return v;
}

// ------------------------------------------------------------ the exports

struct Handle {
    // One open file of the library, for writing or for reading. info.path points into `path`, so
    // the string is a member and lives as long as info does; a copy of a Handle would still point
    // into the string of the first. There is no destructor that closes the file: whoever opened it
    // calls CloseM4A. After a failed Open the tests print info.channels as the status.
    std::u16string path;
    velmor_info_t info;
    bool Open(const std::string& native, bool forSaving) {
        path = ToUtf16(native);
        std::memset(&info, 0, sizeof(info));
        info.path = reinterpret_cast<const velmor_char_t*>(path.c_str());
        return forSaving ? Host().WriteM4A(&info) : Host().ReadM4A(&info);
    }
    void* h() const { return info.handle; }
};

// Sets one item through the export. Texts pass `text` and leave the numbers at 0; numbers pass a
// null text. The structure is cleared first so that no field holds a stray value. The const_cast
// is there only because the field of the structure is not const.
bool SetPredefined(void* h, uint8_t code, const char* text, uint16_t value = 0,
                   uint16_t total = 0) {
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = h;
    m.type = code;
    m.text = const_cast<char*>(text);
    m.value = value;
    m.total = total;
    return Host().SetPredefinedMeta(&m);
}

// ASSERT_TRUE in a helper leaves only the helper, so after a failure SetUp still goes on to close
// the handle. The failure counts as fatal, and gtest then does not run the body of the test.
void TagEverything(void* h) {
    for (int code = kFirstText; code <= kLastText; ++code)
        ASSERT_TRUE(SetPredefined(h, uint8_t(code), TextFor(code).c_str())) << code;
    // The genre is a text with a code below the range of the loop above, so it is set by itself.
    ASSERT_TRUE(SetPredefined(h, 12, kGenre));
    for (const Number& n : kNumbers)
        ASSERT_TRUE(SetPredefined(h, n.code, nullptr, n.value, n.total)) << n.type;
    // Covers share the name "cover" and are told apart by their index, which counts up from 0 to 4
    // here.
    uint32_t index = 0;
    for (const Picture& p : kPictures)
        ASSERT_TRUE(Host().SetCustom(h, "cover", index++, uint32_t(p.bytes->size()),
                                     p.bytes->data()));
    // The sizes are the bytes of the text without the closing zero: 11 for "first value", 12 for
    // "second value". A text that is changed needs a new size.
    ASSERT_TRUE(Host().SetCustom(h, "READER ONE", 0, 11, "first value"));
    ASSERT_TRUE(Host().SetCustom(h, "READER TWO", 0, 12, "second value"));
}

// What the library reads from a file, in the form of a View, for the items
// of `expected`.
View LibraryView(const std::string& native, const View& expected) {
    // Asks only for the keys of `expected`. An item that the library does not return is left out
    // of the view, so that ExpectItems reports it as missing by its key.
    View v;
    Handle r;
    if (!r.Open(native, false)) {
        // The failure is recorded without leaving the test, and the empty view makes each expected
        // item fail as well; this message is the one that tells the cause.
        ADD_FAILURE() << "ReadM4A status " << r.info.channels;
        return v;
    }
    for (int code = kFirstText; code <= kLastText; ++code) {
        std::string type = kTextTypes[code - kFirstText];
        if (!expected.count(type)) continue;
        predefined_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.handle = r.h();
        m.type = uint32_t(code);
        // The text comes back in memory that the caller must free, and it is copied by its given
        // length, not up to a zero byte. A true result without a text adds nothing to the view.
        if (Host().GetPredefinedMeta(&m) && m.text) {
            v[type].push_back("text " + std::string(m.text, m.length));
            std::free(m.text);
        }
    }
    if (expected.count("\xA9gen")) {
        predefined_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.handle = r.h();
        m.type = 12;
        // A genre can come back without a text; `length` is then reported as a number. An expected
        // "text ..." fails against that, so the two forms are not mixed up. free accepts the null
        // pointer of this case.
        if (Host().GetPredefinedMeta(&m)) {
            v["\xA9gen"].push_back(m.text ? "text " + std::string(m.text, m.length)
                                          : "number " + std::to_string(m.length));
            std::free(m.text);
        }
    }
    for (const Number& n : kNumbers) {
        if (!expected.count(n.type)) continue;
        predefined_meta_t m;
        std::memset(&m, 0, sizeof(m));
        m.handle = r.h();
        m.type = n.code;
        if (!Host().GetPredefinedMeta(&m)) continue;
        // The pairs of codes 0 and 1 use both fields, the others only `value`. A media kind of 99
        // is left out, so a file without that item counts as not having it.
        if (n.code <= 1)
            v[n.type].push_back("pair " + std::to_string(m.value) + " " + std::to_string(m.total));
        else if (!(n.code == 10 && m.value == 99))  // 99: no media kind
            v[n.type].push_back("number " + std::to_string(m.value));
    }
    if (expected.count("covr")) {
        // The count decides how many indexes are asked for. If it is 0, "covr" gets no entry at
        // all and shows up as missing.
        uint16_t count = 0;
        EXPECT_TRUE(Host().GetCoverArtCount(r.h(), &count));
        for (uint16_t i = 0; i < count; ++i) {
            custom_meta_t c;
            std::memset(&c, 0, sizeof(c));
            c.itemName = "cover";
            c.index = i;
            if (!Host().GetCustom(r.h(), &c) || !c.lengthRef) continue;
            std::string bytes(reinterpret_cast<const char*>(c.payload), *c.lengthRef);
            // The kind is found by comparing all the bytes with the test pictures, not from an
            // indicator. A cover that was cut or changed by one byte is therefore "unknown", even
            // if it is still a valid picture.
            std::string kind = "unknown";
            for (const Picture& p : kPictures)
                if (bytes == *p.bytes) kind = p.kind;
            v["covr"].push_back("picture " + kind);
        }
    }
    for (const auto& item : expected) {
        if (item.first.compare(0, 5, "----:") != 0) continue;
        // "----:org.example:READERONE" is asked for as "READERONE", but the answer is stored under
        // the full key so that it meets its expectation. The mean of the item is not checked in
        // this way.
        std::string name = item.first.substr(item.first.rfind(':') + 1);
        custom_meta_t c;
        std::memset(&c, 0, sizeof(c));
        c.itemName = name.c_str();
        if (Host().GetCustom(r.h(), &c) && c.lengthRef)
            v[item.first].push_back(
                "text " + std::string(reinterpret_cast<const char*>(c.payload), *c.lengthRef));
    }
    // Closed only after every value has been copied into the view, so nothing in the result
    // depends on the handle.
    EXPECT_TRUE(Host().CloseM4A(r.h()));
    return v;
}

// ------------------------------------------------------------ the tools

// mutagen, through the listing of tool_runner.
View MutagenView(const ToolDir& dir, const std::string& name) {
    View v;
    // The listing takes a list of files and returns a list of lines for each; with one name the
    // first entry is the whole result.
    std::vector<std::string> lines = MutagenItems(dir, {name})[0];
    for (const std::string& line : lines) {
        if (line.compare(0, 5, "atom ") == 0 || line.compare(0, 12, "atoms-error ") == 0) continue;
        // An error line fails the test, but the lines after it are still read, so that the
        // comparison can also show which items were affected.
        if (line.compare(0, 6, "error ") == 0) {
            ADD_FAILURE() << "mutagen: " << line;
            continue;
        }
        // "<key hex> <position> <kind> <value>"
        std::vector<std::string> f = Fields(line, 3);
        if (f.size() < 4) continue;
        // The key is in hex so that bytes such as 0xA9 pass through the output unchanged: a9415254
        // is \xA9ART.
        std::string key = Unhex(f[0]);
        if (f[2] == "text") {
            v[key].push_back("text " + Unhex(f[3]));
        } else if (f[2] == "int" || f[2] == "bool") {
            // Flags and counts are reported alike, since Written() keeps both as "number".
            v[key].push_back("number " + f[3]);
        } else if (f[2] == "pair") {
            v[key].push_back("pair " + f[3]);
        } else if (f[2] == "cover") {
            std::vector<std::string> c = Fields(f[3], 1);
            v[key].push_back("picture " + PictureKind(std::atoi(c[0].c_str())));
        } else if (f[2] == "free") {
            // The value is a format number, a space and the payload in hex. Format 1 is UTF-8
            // text; with any other the payload stays in hex as "bytes", so a freeform text stored
            // with the wrong indicator does not match.
            std::vector<std::string> c = Fields(f[3], 1);
            v[key].push_back(c[0] == "1" ? "text " + Unhex(c[1]) : "bytes " + c[1]);
        } else {
            v[key].push_back(f[2] + " " + f[3]);
        }
    }
    return v;
}

View TagLibView(const ToolDir& dir, const std::string& name) {
    View v;
    std::string out, err;
    // If the program was built with AddressSanitizer, a leak found at its end would give an exit
    // status other than 0 and fail the test. The option turns off that check alone; memory errors
    // are still reported.
    int rc = RunShell(dir, "ASAN_OPTIONS=detect_leaks=0 " + Quote(TagLibTool()) + " read " +
                               Quote(dir.Unix(name)), &out, &err);
    if (rc != 0) {
        ADD_FAILURE() << "TagLib program exit " << rc << ": " << out << err;
        return v;
    }
    for (const std::string& line : Lines(out)) {
        std::vector<std::string> f = Fields(line, 2);
        if (f.size() < 3) continue;
        std::string key = Unhex(f[0]);
        if (f[1] == "text") {
            v[key].push_back("text " + Unhex(f[2]));
        } else if (f[1] == "picture") {
            v[key].push_back("picture " + PictureKind(std::atoi(f[2].c_str())));
        } else {
            // The other kinds are printed by the program in the form of a View already, such as
            // "number 5" or "pair 3 12", and are taken over as they are.
            v[key].push_back(f[1] + " " + f[2]);
        }
    }
    return v;
}

// AtomicParsley prints the types in UTF-8: the 0xA9 of a type as C2 A9.
std::string TypeOfUtf8(const std::string& s) {
    // UTF-8 writes the characters from 0x80 to 0xBF as C2 and then the same byte, so dropping the
    // C2 gives the type back: C2 A9 6E 61 6D becomes A9 6E 61 6D, which is \xA9nam. A C2 at the
    // very end has nothing to lead and is kept.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (uint8_t(s[i]) == 0xC2 && i + 1 < s.size()) {
            out += s[++i];
        } else {
            out += s[i];
        }
    }
    return out;
}

// `AtomicParsley FILE -t`: one line per item, `Atom "TYPE" contains: VALUE`
// (a payload it takes for binary data as "hex 0x..."); the pictures as a
// count, their kinds from the names of the files `-E` extracts them to.
View AtomicParsleyView(const ToolDir& dir, const std::string& name) {
    View v;
    std::string out, err;
    int rc = RunShell(dir, "/usr/bin/AtomicParsley " + Quote(dir.Unix(name)) + " -t", &out, &err);
    if (rc != 0) {
        ADD_FAILURE() << "AtomicParsley exit " << rc << ": " << err;
        return v;
    }
    // A UTF-8 byte order mark before the first line would keep that line from starting with `Atom
    // "`, and its item would be lost.
    if (out.compare(0, 3, "\xEF\xBB\xBF") == 0) out = out.substr(3);
    const std::string contains = " contains: ";
    for (const std::string& line : Lines(out)) {
        if (line.compare(0, 6, "Atom \"") != 0) continue;
        size_t close = line.find('"', 6);
        size_t at = line.find(contains);
        if (close == std::string::npos || at == std::string::npos) continue;
        std::string key = TypeOfUtf8(line.substr(6, close - 6));
        std::string value = line.substr(at + contains.size());
        // A bracket counts only if it stands before " contains: ", so a value that holds " ["
        // itself is not taken for the mean and name.
        size_t bracket = line.find(" [", close);
        if (key == "----" && bracket != std::string::npos && bracket < at) {
            // Atom "----" [mean;name] contains: value
            std::string meanName = line.substr(bracket + 2, line.find(']', bracket) - bracket - 2);
            // "com.apple.iTunes;READER ONE" becomes "----:com.apple.iTunes:READER ONE", the form
            // of the keys used everywhere else here.
            size_t semi = meanName.find(';');
            key = "----:" + meanName.substr(0, semi) + ":" + meanName.substr(semi + 1);
        }
        // Such a payload was stored with an indicator that AtomicParsley does not take for text.
        // Kept as "bytes", it fails against an expected text.
        if (value.compare(0, 6, "hex 0x") == 0) {
            v[key].push_back("bytes " + value.substr(6));
            continue;
        }
        if (key == "covr") continue;  // the count; the kinds come from -E
        if (key == "trkn" || key == "disk") {
            int a = 0, b = 0;
            // "3 of 12" becomes "pair 3 12". If two numbers are not found, the value falls through
            // to the end and is kept as text, where the comparison shows it.
            if (std::sscanf(value.c_str(), "%d of %d", &a, &b) == 2) {
                v[key].push_back("pair " + std::to_string(a) + " " + std::to_string(b));
                continue;
            }
        }
        // The flags are printed as words and turned into 1 or 0 here. Plain numbers are not
        // converted, since the listing does not tell them from text; the reading test therefore
        // expects "text 120" for the tempo.
        if (value == "true" || value == "false") {
            v[key].push_back(std::string("number ") + (value == "true" ? "1" : "0"));
            continue;
        }
        v[key].push_back("text " + value);
    }
    // The pictures are extracted from a copy in a directory of its own, so the new files do not
    // land beside the tagged one. `out` is emptied first, so that the listing above is not
    // searched for artwork.
    out.clear();
    rc = RunShell(dir, "mkdir -p ap-art && cp " + Quote(dir.Unix(name)) +
                           " ap-art/x.m4a && cd ap-art && /usr/bin/AtomicParsley x.m4a -E",
                  &out, &err);
    if (rc != 0) {
        ADD_FAILURE() << "AtomicParsley -E exit " << rc << ": " << err;
        return v;
    }
    for (const std::string& line : Lines(out)) {
        size_t at = line.find("Extracted artwork to file: ");
        if (at == std::string::npos) continue;
        // The file name is what follows the last space. This relies on the short name x.m4a, from
        // which the extracted files get theirs.
        std::string file = line.substr(line.rfind(' ') + 1);
        size_t dot = file.rfind('.');
        // A picture without an extension gives an empty string here and so "picture unknown " with
        // a space at the end; the expected values of the reading test have that space too.
        std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
        v["covr"].push_back(ext == "jpg" ? "picture jpeg"
                            : ext == "png" ? "picture png"
                                           : "picture unknown " + ext);
    }
    // Removed so that a second call in the same directory does not meet the pictures of this one.
    RunShell(dir, "rm -rf ap-art");
    return v;
}

// `exiftool -j` with the item types ("id", -D) and the numbers as numbers
// (-n), turned into lines by a few lines of Python (which keep the tags
// that share a name, such as the two items named Copyright); the kinds of the
// pictures as exiftool names their indicators in its verbose listing.
View ExiftoolView(const ToolDir& dir, const std::string& name) {
    View v;
    // The Python program stands between single quotes for the shell and so uses only double quotes
    // itself. object_pairs_hook=list turns each JSON object into a list of pairs, which keeps
    // repeated names that a dict would drop. Entries that are not such lists, like the name of the
    // source file, are skipped. The "?" that stands for 0xA9 in an id is put back, and latin-1
    // then makes one byte of each character.
    std::string script =
        "/usr/bin/exiftool -j -a -u -D -n -G1 " + Quote(dir.Unix(name)) +
        " | /usr/bin/python3 -c '\n"
        "import json, sys\n"
        "for group_name, tag in json.load(sys.stdin, object_pairs_hook=list)[0]:\n"
        "    if not isinstance(tag, list) or not group_name.startswith((\"ItemList:\", \"iTunes:\")):\n"
        "        continue\n"
        "    tag = dict(tag)\n"
        "    i = str(tag[\"id\"]).replace(\"?\", \"\\xa9\").encode(\"latin-1\").hex()\n"
        "    val = tag[\"val\"]\n"
        "    if isinstance(val, str) and val.startswith(\"(Binary data\"):\n"
        "        print(i, \"bytes\", val)\n"
        "    elif isinstance(val, (int, float)):\n"
        "        print(i, \"number\", val)\n"
        "    else:\n"
        "        print(i, \"text\", str(val).encode(\"utf-8\").hex())\n"
        "'";
    std::string out, err;
    // The status of a pipe is that of its last command, here Python. If exiftool prints nothing,
    // json.load raises an error, so that case also ends with a status other than 0.
    int rc = RunShell(dir, script, &out, &err);
    if (rc != 0) {
        ADD_FAILURE() << "exiftool exit " << rc << ": " << err;
        return v;
    }
    for (const std::string& line : Lines(out)) {
        std::vector<std::string> f = Fields(line, 2);
        if (f.size() < 3) continue;
        // Four bytes are an item type, any other length is the name of a freeform item. The
        // freeform names of these tests must therefore not be exactly four bytes long.
        std::string key = Unhex(f[0]);
        // A freeform item shows as its name.
        if (key.size() != 4) key = "----:com.apple.iTunes:" + key;
        if (key == "covr") continue;  // from the verbose listing below
        if (f[1] == "text") {
            std::string text = Unhex(f[2]);
            // The pair can come as "3 of 12" or, with plain numbers, as "3 12"; both end as "pair
            // 3 12". A text that fits neither stays a text.
            int a = 0, b = 0;
            if ((key == "trkn" || key == "disk") &&
                (std::sscanf(text.c_str(), "%d of %d", &a, &b) == 2 ||
                 std::sscanf(text.c_str(), "%d %d", &a, &b) == 2)) {
                v[key].push_back("pair " + std::to_string(a) + " " + std::to_string(b));
                continue;
            }
            v[key].push_back("text " + text);
        } else {
            v[key].push_back(f[1] + " " + f[2]);
        }
    }
    out.clear();
    rc = RunShell(dir, "/usr/bin/exiftool -v2 " + Quote(dir.Unix(name)), &out, &err);
    if (rc != 0) {
        ADD_FAILURE() << "exiftool -v2 exit " << rc << ": " << err;
        return v;
    }
    for (const std::string& line : Lines(out)) {
        // "- Tag 'covr', Type='data', Flags=0xe (PNG), ..."
        size_t at = line.find("- Tag 'covr', Type='data', Flags=0x");
        if (at == std::string::npos) continue;
        // strtol is started behind the "0x" and stops at the first character that is no hex digit:
        // "0xe (PNG)" gives 14, which is "png", and "0x1b" gives 27, which is "bmp".
        int flags = int(std::strtol(line.c_str() + line.find("0x", at) + 2, nullptr, 16));
        v["covr"].push_back("picture " + PictureKind(flags));
    }
    return v;
}

// ffprobe's format tags, named as ffmpeg names them, and the covers it
// turns into attached picture streams (by codec).
View FfprobeView(const ToolDir& dir, const std::string& name) {
    View v;
    // Keys and texts are passed on in hex, so that spaces or line breaks in a value, such as
    // lyrics, cannot break the lines apart. Only streams marked as attached pictures are listed;
    // the audio stream is passed over.
    std::string script =
        "/usr/bin/ffprobe -v error -show_format -show_streams -of json " + Quote(dir.Unix(name)) +
        " | /usr/bin/python3 -c '\n"
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "for k, val in d[\"format\"].get(\"tags\", {}).items():\n"
        "    print(k.encode(\"utf-8\").hex(), \"text\", val.encode(\"utf-8\").hex())\n"
        "for s in d[\"streams\"]:\n"
        "    if s.get(\"disposition\", {}).get(\"attached_pic\"):\n"
        "        print(\"covr\".encode().hex(), \"picture\", s.get(\"codec_name\", \"\"))\n"
        "'";
    std::string out, err;
    int rc = RunShell(dir, script, &out, &err);
    if (rc != 0) {
        ADD_FAILURE() << "ffprobe exit " << rc << ": " << err;
        return v;
    }
    for (const std::string& line : Lines(out)) {
        std::vector<std::string> f = Fields(line, 2);
        if (f.size() < 3) continue;
        std::string key = Unhex(f[0]);
        // ffmpeg calls its JPEG decoder "mjpeg"; the other codec names that matter here, "png" and
        // "bmp", are already the words of a View.
        if (f[1] == "picture")
            v[key].push_back("picture " + (f[2] == "mjpeg" ? std::string("jpeg") : f[2]));
        else
            v[key].push_back("text " + Unhex(f[2]));
    }
    return v;
}

// Every item of `expected` is in `got` with exactly these values.
void ExpectItems(const View& got, const View& expected, const std::string& tool) {
    // The check goes one way: items that only the tool shows, such as the encoder tag of ffmpeg,
    // are ignored. For an expected key the whole list must agree in number and order, so a second
    // value left behind fails. A missing key prints all that the tool showed, and the loop goes on
    // to the next.
    for (const auto& item : expected) {
        auto found = got.find(item.first);
        if (found == got.end()) {
            ADD_FAILURE() << tool << " does not show " << HexOf(item.first) << " ("
                          << item.first << ")\n" << tool << " shows:\n" << Shown(got);
            continue;
        }
        EXPECT_EQ(found->second, item.second)
            << tool << ", item " << HexOf(item.first) << " (" << item.first << ")";
    }
}

// Makes one second of a sine tone as AAC. `why` is written only on failure, with the exit status
// and the messages of ffmpeg, so that the callers can add it to their assertion.
bool EncodeAudio(const ToolDir& dir, const std::string& name, std::string* why) {
    std::string err;
    int rc = RunShell(dir,
                      "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                      "sine=frequency=440:duration=1 -c:a aac -b:a 64k -y " +
                          Quote(dir.Unix(name)),
                      nullptr, &err);
    if (rc != 0) *why = "ffmpeg exit " + std::to_string(rc) + ": " + err;
    return rc == 0;
}

// gtest makes a new fixture for each test, so each one has its own directory and its own freshly
// tagged file, and a test that writes to the file again does not disturb the others. A skip in
// SetUp also keeps the test body from running.
class TaggedByTheLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
        ASSERT_TRUE(dir.ok());
        std::string why;
        ASSERT_TRUE(EncodeAudio(dir, "tagged.m4a", &why)) << why;
        Handle w;
        ASSERT_TRUE(w.Open(dir.Native("tagged.m4a"), true)) << "WriteM4A status "
                                                           << w.info.channels;
        TagEverything(w.h());
        // The handle is closed before any tool looks at the file.
        ASSERT_TRUE(Host().CloseM4A(w.h()));
    }
    ToolDir dir;
};

// ------------------------------------------------------------ reading

TEST_F(TaggedByTheLibrary, MutagenReadsEveryValueAsItsKind) {
    if (!HaveMutagen()) GTEST_SKIP() << "/usr/bin/python3 with mutagen is not available";
    // Only the kinds are adjusted below, not the number of covers: all five must still be listed,
    // in their order.
    View expected = Written();
    // mutagen knows two picture formats and calls every other one a JPEG.
    expected["covr"] = {"picture jpeg", "picture png", "picture jpeg", "picture jpeg",
                        "picture jpeg"};
    ExpectItems(MutagenView(dir, "tagged.m4a"), expected, "mutagen");
}

TEST_F(TaggedByTheLibrary, TagLibReadsEveryValueAsItsKind) {
    if (!HaveTagLib()) GTEST_SKIP() << "the TagLib program was not built";
    ExpectItems(TagLibView(dir, "tagged.m4a"), Written(), "TagLib");
}

TEST_F(TaggedByTheLibrary, AtomicParsleyShowsEveryValueAsText) {
    if (!HaveAtomicParsley()) GTEST_SKIP() << "/usr/bin/AtomicParsley is not available";
    // The flags, the pairs and the texts stay as Written() has them, because AtomicParsleyView
    // brings those into the common form. Only what it passes on as plain text or cannot name is
    // replaced.
    View expected = Written();
    // AtomicParsley prints its own names of the media kind and the rating,
    // and extracts JPEG and PNG pictures under their names, any other kind
    // without one.
    expected["stik"] = {"text TV Show"};
    expected["rtng"] = {"text Explicit Content"};
    expected["tmpo"] = {"text 120"};
    expected["tvsn"] = {"text 5"};
    expected["tves"] = {"text 6"};
    expected["covr"] = {"picture jpeg", "picture png", "picture unknown ", "picture unknown ",
                        "picture unknown "};
    ExpectItems(AtomicParsleyView(dir, "tagged.m4a"), expected, "AtomicParsley");
}

TEST_F(TaggedByTheLibrary, ExiftoolReadsEveryValueAsItsKind) {
    if (!HaveExiftool()) GTEST_SKIP() << "/usr/bin/exiftool is not available";
    // exiftool shows a text outside ASCII in an item it has no name for as
    // binary data whatever its indicator: here the texts are set again as
    // ASCII, so that only the indicator decides.
    Handle w;
    ASSERT_TRUE(w.Open(dir.Native("tagged.m4a"), true)) << "WriteM4A status " << w.info.channels;
    View expected = Written();
    // Replaces the 38 texts only. The genre, the numbers, the pictures and the freeform items are
    // still those from SetUp, so the test also shows that they survive a second writing.
    for (int code = kFirstText; code <= kLastText; ++code) {
        std::string text = "Text " + std::to_string(code);
        ASSERT_TRUE(SetPredefined(w.h(), uint8_t(code), text.c_str()));
        expected[kTextTypes[code - kFirstText]] = {"text " + text};
    }
    ASSERT_TRUE(Host().CloseM4A(w.h()));
    // exiftool names both \xA9cpy and cprt Copyright, and its JSON keeps one.
    expected.erase("\xA9" "cpy");
    ExpectItems(ExiftoolView(dir, "tagged.m4a"), expected, "exiftool");
}

TEST_F(TaggedByTheLibrary, FfprobeShowsTheTagsAndEveryCoverItDecodes) {
    if (!HaveFfprobe()) GTEST_SKIP() << "/usr/bin/ffprobe is not available";
    // ffmpeg's names of the items it knows; pictures of the three kinds it
    // decodes from their indicators (it has no GIF).
    View expected;
    // The keys are ffmpeg's names, not item types, and the numbers are the codes whose text each
    // name should show. Items for which ffmpeg has no name are not listed, and ExpectItems would
    // not notice them.
    const std::pair<const char*, int> named[] = {
        {"title", 13},     {"artist", 14},     {"album", 15},        {"comment", 16},
        {"date", 17},      {"composer", 18},   {"encoder", 25},      {"lyrics", 20},
        {"grouping", 21},  {"copyright", 26},  {"album_artist", 29}, {"description", 41},
        {"network", 44},   {"show", 45},       {"episode_id", 46},   {"synopsis", 49},
    };
    // ffmpeg names both \xA9too and \xA9enc "encoder": the later item wins.
    for (const auto& n : named) expected[n.first] = {"text " + TextFor(n.second)};
    expected["genre"] = {std::string("text ") + kGenre};
    // ffprobe gives every tag as text, so pairs appear as "3/12" and the numbers and flags as
    // their digits.
    expected["track"] = {"text 3/12"};
    expected["disc"] = {"text 1/2"};
    expected["compilation"] = {"text 1"};
    expected["gapless_playback"] = {"text 1"};
    expected["season_number"] = {"text 5"};
    expected["episode_sort"] = {"text 6"};
    expected["media_type"] = {"text 10"};
    // Exactly three covers are expected: the two GIF pictures produce no attached picture stream.
    expected["covr"] = {"picture jpeg", "picture png", "picture bmp"};
    ExpectItems(FfprobeView(dir, "tagged.m4a"), expected, "ffprobe");
}

// ------------------------------------------------------------ writing

class TaggedByATool : public ::testing::Test {
protected:
    // Prepares an untagged file and the pictures for the tools to use. Unlike the fixture above,
    // nothing is tagged here; each test runs its own tool first.
    void SetUp() override {
        if (!HaveFfmpeg()) GTEST_SKIP() << "/usr/bin/ffmpeg is not available";
        ASSERT_TRUE(dir.ok());
        std::string why;
        ASSERT_TRUE(EncodeAudio(dir, "tool.m4a", &why)) << why;
        for (const Picture& p : kPictures) {
            // The number is the place in kPictures and the extension is the kind, with "jpg" for
            // JPEG: picture-0.jpg, picture-1.png, picture-2.bmp, picture-3.gif, picture-4.gif. The
            // scripts below use the first two by these names.
            std::string file = std::string("picture-") + std::to_string(&p - kPictures) + "." +
                               (std::strcmp(p.kind, "jpeg") == 0 ? "jpg" : p.kind);
            ASSERT_TRUE(WriteAll(dir.Native(file), Bytes(p.bytes->begin(), p.bytes->end())));
        }
    }
    // The assertion leaves only this function. The callers wrap it in ASSERT_NO_FATAL_FAILURE,
    // since otherwise they would go on and compare a file that the tool did not tag.
    void Run(const std::string& script) {
        std::string out, err;
        int rc = RunShell(dir, script, &out, &err);
        ASSERT_EQ(rc, 0) << script << "\n" << out << err;
    }
    ToolDir dir;
};

TEST_F(TaggedByATool, TheLibraryReadsWhatTagLibWrote) {
    if (!HaveTagLib()) GTEST_SKIP() << "the TagLib program was not built";
    View written = Written();
    // Each argument is the key in hex, "=", a kind and a value. The hex form lets 0xA9, spaces and
    // picture bytes go through the shell without quoting.
    std::string script = "ASAN_OPTIONS=detect_leaks=0 " + Quote(TagLibTool()) + " write " +
                         Quote(dir.Unix("tool.m4a"));
    for (int code = kFirstText; code <= kLastText; ++code)
        script += " " + HexOf(kTextTypes[code - kFirstText]) + "=text:" + HexOf(TextFor(code));
    script += " " + HexOf("\xA9gen") + "=text:" + HexOf(kGenre);
    script += " " + HexOf("trkn") + "=pair:3,12 " + HexOf("disk") + "=pair:1,2";
    // The kind differs from item to item (bool, int, uint, byte), but both views report each of
    // them as a plain "number", so the expectations of Written() hold unchanged.
    script += " " + HexOf("cpil") + "=bool:1 " + HexOf("pcst") + "=bool:1 " + HexOf("pgap") +
              "=bool:1";
    script += " " + HexOf("tmpo") + "=int:120 " + HexOf("tvsn") + "=uint:5 " + HexOf("tves") +
              "=uint:6";
    script += " " + HexOf("stik") + "=byte:10 " + HexOf("rtng") + "=byte:4";
    // One indicator for each entry of kPictures, in the same order; both GIF pictures have 12. A
    // picture added to the table needs its indicator here, as the loop runs over the size of that
    // table.
    const int formats[] = {13, 14, 27, 12, 12};
    for (size_t i = 0; i < sizeof kPictures / sizeof kPictures[0]; ++i)
        script += " " + HexOf("covr") + "=picture:" + std::to_string(formats[i]) + ":" +
                  HexOf(*kPictures[i].bytes);
    script += " " + HexOf(kFreeKey1) + "=text:" + HexOf("first value");
    script += " " + HexOf(kFreeKey2) + "=text:" + HexOf("second value");
    ASSERT_NO_FATAL_FAILURE(Run(script));
    // TagLib itself reads back what it wrote, and so does the library.
    ExpectItems(TagLibView(dir, "tool.m4a"), written, "TagLib");
    ExpectItems(LibraryView(dir.Native("tool.m4a"), written), written, "the library");
}

TEST_F(TaggedByATool, TheLibraryReadsWhatAtomicParsleyWrote) {
    if (!HaveAtomicParsley()) GTEST_SKIP() << "/usr/bin/AtomicParsley is not available";
    // AtomicParsley's options for the items it writes, by code.
    const std::pair<const char*, int> options[] = {
        {"--title", 13},       {"--artist", 14},      {"--album", 15},
        {"--comment", 16},     {"--year", 17},        {"--composer", 18},
        {"--encodingTool", 19}, {"--lyrics", 20},     {"--grouping", 21},
        {"--encodedBy", 25},   {"--copyright", 26},   {"--albumArtist", 29},
        {"--description", 41}, {"--category", 42},    {"--keyword", 43},
        {"--TVNetwork", 44},   {"--TVShowName", 45},  {"--TVEpisode", 46},
        {"--podcastURL", 48},  {"--longdesc", 49},    {"--apID", 50},
    };
    // Built from nothing instead of from Written(), because AtomicParsley has options for only a
    // part of the items.
    View expected;
    std::string script = "/usr/bin/AtomicParsley " + Quote(dir.Unix("tool.m4a")) + " --overWrite";
    // The command and the expectation grow from the same row, so they cannot drift apart. Quote
    // keeps each text, with its spaces, one argument for the shell.
    for (const auto& o : options) {
        script += std::string(" ") + o.first + " " + Quote(TextFor(o.second));
        expected[kTextTypes[o.second - kFirstText]] = {"text " + TextFor(o.second)};
    }
    script += " --genre " + Quote(kGenre) + " --tracknum 3/12 --disk 1/2 --compilation true"
              " --podcastFlag true --bpm 120 --TVSeasonNum 5 --TVEpisodeNum 6"
              " --stik 'TV Show' --gapless true"
              " --artwork picture-0.jpg --artwork picture-1.png"
              " --rDNSatom 'first value' name=READERONE domain=org.example";
    expected["\xA9gen"] = {std::string("text ") + kGenre};
    expected["trkn"] = {"pair 3 12"};
    expected["disk"] = {"pair 1 2"};
    // The words "true" in the options are stored as the value 1, which is what the library
    // returns.
    for (const char* flag : {"cpil", "pcst", "pgap"}) expected[flag] = {"number 1"};
    expected["tmpo"] = {"number 120"};
    expected["tvsn"] = {"number 5"};
    expected["tves"] = {"number 6"};
    // AtomicParsley takes the media kind by name; "TV Show" is stored as 10, the same number that
    // the library writes for it in the other tests.
    expected["stik"] = {"number 10"};
    expected["covr"] = {"picture jpeg", "picture png"};
    // AtomicParsley keeps the mean "com.apple.iTunes" to itself and takes
    // names without spaces; the library finds a freeform item by its name
    // whatever its mean.
    expected["----:org.example:READERONE"] = {"text first value"};
    ASSERT_NO_FATAL_FAILURE(Run(script));
    ExpectItems(LibraryView(dir.Native("tool.m4a"), expected), expected, "the library");
}

TEST_F(TaggedByATool, TheLibraryReadsWhatExiftoolWrote) {
    if (!HaveExiftool()) GTEST_SKIP() << "/usr/bin/exiftool is not available";
    // exiftool's names of the items it writes, by code (its Description
    // goes to \xA9des, and its date takes only a date).
    const std::pair<const char*, int> names[] = {
        {"Title", 13},         {"Artist", 14},      {"Album", 15},
        {"Comment", 16},       {"Composer", 18},    {"Encoder", 19},
        {"Lyrics", 20},        {"Grouping", 21},    {"EncodedBy", 25},
        {"Copyright", 26},     {"AlbumArtist", 29}, {"Category", 42},
        {"Keyword", 43},       {"TVNetworkName", 44}, {"TVShow", 45},
        {"TVEpisodeID", 46},   {"PodcastURL", 48},  {"LongDescription", 49},
    };
    View expected;
    // -overwrite_original keeps exiftool from leaving a backup copy beside the file. With -n the
    // values are taken as stored, so the media kind and the rating can be given as 10 and 4
    // instead of by name.
    std::string script = "/usr/bin/exiftool -overwrite_original -n";
    for (const auto& n : names) {
        script += std::string(" -ItemList:") + n.first + "=" + Quote(TextFor(n.second));
        expected[kTextTypes[n.second - kFirstText]] = {"text " + TextFor(n.second)};
    }
    // "<=" makes exiftool read the value from the named file. That argument is in quotes because
    // the shell would otherwise take the "<" as a redirection; the pairs are in quotes for their
    // space.
    script += " -ItemList:Genre=" + Quote(kGenre) +
              " '-ItemList:TrackNumber=3 12' '-ItemList:DiskNumber=1 2' -ItemList:Compilation=1"
              " -ItemList:Podcast=1 -ItemList:PlayGap=1 -ItemList:BeatsPerMinute=120"
              " -ItemList:TVSeason=5 -ItemList:TVEpisode=6 -ItemList:MediaType=10"
              " -ItemList:Rating=4 '-ItemList:CoverArt<=picture-1.png' " +
              Quote(dir.Unix("tool.m4a"));
    expected["\xA9gen"] = {std::string("text ") + kGenre};
    expected["trkn"] = {"pair 3 12"};
    expected["disk"] = {"pair 1 2"};
    for (const char* flag : {"cpil", "pcst", "pgap"}) expected[flag] = {"number 1"};
    expected["tmpo"] = {"number 120"};
    expected["tvsn"] = {"number 5"};
    expected["tves"] = {"number 6"};
    expected["stik"] = {"number 10"};
    expected["rtng"] = {"number 4"};
    expected["covr"] = {"picture png"};
    ASSERT_NO_FATAL_FAILURE(Run(script));
    // exiftool reads back what it wrote, and so does the library.
    ExpectItems(ExiftoolView(dir, "tool.m4a"), expected, "exiftool");
    ExpectItems(LibraryView(dir.Native("tool.m4a"), expected), expected, "the library");
}

// ------------------------------------------------------------ replacing

// mutagen stores two artists; setting the artist through the exports leaves
// one, for every reader.
TEST_F(TaggedByATool, SettingATextReplacesEveryValueAnotherToolStored) {
    if (!HaveMutagen()) GTEST_SKIP() << "/usr/bin/python3 with mutagen is not available";
    // Here \xa9ART needs no split as in C++: the escape in Python takes exactly two digits.
    // Assigning a list of two strings makes mutagen store two values under one item.
    ASSERT_NO_FATAL_FAILURE(Run(
        "/usr/bin/python3 -c 'import mutagen.mp4 as m\n"
        "f = m.MP4(\"tool.m4a\")\n"
        "f[\"\\xa9ART\"] = [\"One\", \"Two\"]\n"
        "f[\"aART\"] = [\"Band one\", \"Band two\"]\n"
        "f.save()'"));
    // Checked before anything is replaced. Without two values in the file at the start, the end of
    // the test would prove nothing.
    View two;
    two["\xA9" "ART"] = {"text One", "text Two"};
    two["aART"] = {"text Band one", "text Band two"};
    ExpectItems(MutagenView(dir, "tool.m4a"), two, "mutagen");
    // The library reads the first value.
    View first;
    first["\xA9" "ART"] = {"text One"};
    first["aART"] = {"text Band one"};
    ExpectItems(LibraryView(dir.Native("tool.m4a"), first), first, "the library");

    Handle w;
    ASSERT_TRUE(w.Open(dir.Native("tool.m4a"), true)) << "WriteM4A status " << w.info.channels;
    // Codes 14 and 29 are \xA9ART and aART, the two items that mutagen filled above.
    ASSERT_TRUE(SetPredefined(w.h(), 14, "Solo"));
    ASSERT_TRUE(SetPredefined(w.h(), 29, "Band"));
    ASSERT_TRUE(Host().CloseM4A(w.h()));
    // Each list must hold exactly one value, so a "Two" or "Band two" still in the file fails for
    // any reader that lists all values. This is why mutagen and the other tools are asked as well,
    // and not only the library, which reads just the first.
    View one;
    one["\xA9" "ART"] = {"text Solo"};
    one["aART"] = {"text Band"};
    ExpectItems(MutagenView(dir, "tool.m4a"), one, "mutagen");
    ExpectItems(LibraryView(dir.Native("tool.m4a"), one), one, "the library");
    if (HaveTagLib()) ExpectItems(TagLibView(dir, "tool.m4a"), one, "TagLib");
    if (HaveAtomicParsley()) ExpectItems(AtomicParsleyView(dir, "tool.m4a"), one, "AtomicParsley");
    if (HaveExiftool()) ExpectItems(ExiftoolView(dir, "tool.m4a"), one, "exiftool");
    // ffprobe reports under ffmpeg's names, so it needs an expectation of its own with the same
    // two values.
    if (HaveFfprobe()) {
        View names;
        names["artist"] = {"text Solo"};
        names["album_artist"] = {"text Band"};
        ExpectItems(FfprobeView(dir, "tool.m4a"), names, "ffprobe");
    }
}

// ------------------------------------------------------------ keyed items

// ffmpeg's keyed metadata: a keys atom, items typed by key index
// (00 00 00 01 ...) and the handler "mdta". A title set through the exports
// (the file has no title key) goes into a meta of its own before them, and
// ffprobe still finds every key.
TEST_F(TaggedByATool, KeyedMetadataKeepsItsKeysWhenATitleIsSet) {
    if (!HaveFfprobe()) GTEST_SKIP() << "/usr/bin/ffprobe is not available";
    ASSERT_NO_FATAL_FAILURE(
        Run("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i sine=d=1"
            " -metadata custom_key=v -metadata other_key=w -movflags +use_metadata_tags -y "
            "keyed.m4a"));
    View before;
    before["custom_key"] = {"text v"};
    before["other_key"] = {"text w"};
    ExpectItems(FfprobeView(dir, "keyed.m4a"), before, "ffprobe");

    Handle w;
    ASSERT_TRUE(w.Open(dir.Native("keyed.m4a"), true)) << "WriteM4A status " << w.info.channels;
    ASSERT_TRUE(SetPredefined(w.h(), 13, "Keyed title"));
    ASSERT_TRUE(Host().CloseM4A(w.h()));

    View after = before;
    after["title"] = {"text Keyed title"};
    ExpectItems(FfprobeView(dir, "keyed.m4a"), after, "ffprobe");
    // mutagen reads the first meta of udta: the one of four-character items
    // that now stands before the keyed one.
    View types;
    types["\xA9nam"] = {"text Keyed title"};
    if (HaveMutagen()) ExpectItems(MutagenView(dir, "keyed.m4a"), types, "mutagen");
    if (HaveExiftool()) ExpectItems(ExiftoolView(dir, "keyed.m4a"), types, "exiftool");
}

}  // namespace
}  // namespace velmor_interop
