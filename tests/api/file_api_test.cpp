// The C++ interface against the twelve exports: every corpus file opened by
// both, summaries, predefined tags and pictures compared; round trips of
// items through saving; the errors and their status codes; the atom tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/corpus.h"
#include "support/fault_harness.h"
#include "support/mp4_builder.h"
#include "tags/text_tags.h"
#include "velmor.h"
#include "velmor/velmor.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using velmor::test::Atom;
using velmor::test::AudioFile;
using velmor::test::AudioFileOptions;
using velmor::test::Bytes;
using velmor::test::Cat;
using velmor::test::FullHeader;
using velmor::test::Str;
using velmor::test::TempDir;
using velmor::test::U32;

// The export's text copy, given back as velmor.h says.
void FreeText(char* text) {
#if defined(_WIN32)
    // The copy has to go back to the allocator it came from, which is the process heap here, so
    // the release differs by platform. A null pointer is skipped.
    if (text) HeapFree(GetProcessHeap(), 0, text);
#else
    // free accepts null, so callers can pass `m.text` without first checking whether the code gave
    // a text.
    std::free(text);
#endif
}

// `info.path` points into `path`, so the two must live together. Copying or moving an Exported
// after ReadByExports could leave the copy's `info.path` pointing at the old object's string.
// `info` has no initial value and must not be read before ReadByExports fills it.
struct Exported {
    bool ok = false;
    velmor_info_t info;
    std::u16string path;
};

// ReadM4A on the file; the handle stays open for the caller.
void ReadByExports(const std::string& file, Exported* e) {
    // The order matters: the string is stored first, then the record is zeroed, then the pointer
    // to the stored string goes in. Zeroing last would wipe the pointer, and assigning `path`
    // later could leave it dangling.
    e->path = velmor::test::Utf16(file);
    std::memset(&e->info, 0, sizeof(e->info));
    e->info.path = reinterpret_cast<const velmor_char_t*>(e->path.c_str());
    // A failed call still leaves something to read. The tests take the status from `info.channels`
    // when `ok` is false, so the record is not cleared here.
    e->ok = ReadM4A(&e->info);
}

// Status of a failed opening through the interface, or Ok.
velmor::Status OpenStatus(const std::string& file, velmor::File::Mode mode) {
    // The File lives only inside the try block, so whatever it holds on the path is released
    // before the function returns. Exceptions other than velmor::Error are not turned into a
    // status; they escape and fail the calling test.
    try {
        velmor::File f(file, mode);
    } catch (const velmor::Error& e) {
        return e.code();
    }
    return velmor::Status::Ok;
}

// GetPredefinedMeta of one code on the handle.
bool ExportedTag(void* handle, uint32_t code, predefined_meta_t* m) {
    // Zeroing the record first means that a text pointer or number found in it afterwards was put
    // there by the call and is not left over from an earlier code. Callers test `m.text` against
    // null on that basis.
    std::memset(m, 0, sizeof(*m));
    m->handle = handle;
    m->type = uint8_t(code);
    return GetPredefinedMeta(m);
}

// An item without values and an item whose first value is empty both give "". The corpus test
// relies on this when the export reports no text. Further values are ignored.
std::string ItemText(const velmor::Item& item) {
    return item.values.empty() ? std::string() : item.values[0].bytes;
}

// Every corpus file: the interface opens exactly the files ReadM4A opens,
// with the same status where both fail, and reports what the exports report.
TEST(FileApi, CorpusAgreesWithTheExports) {
    // The check that follows keeps the test from passing without comparing anything when the
    // corpus directory is empty or not found.
    std::vector<std::string> files = velmor::test::CorpusFiles();
    ASSERT_FALSE(files.empty());
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        std::string file = velmor::test::CorpusDir() + "/" + name;
        Exported e;
        ReadByExports(file, &e);
        if (!e.ok) {
            // On failure the record's `channels` field carries the status code, but only when it
            // is above 1. With 0 or 1 there the record names no status, and the interface is
            // expected to report ReadError.
            velmor::Status expected = e.info.channels > 1
                                          ? static_cast<velmor::Status>(e.info.channels)
                                          : velmor::Status::ReadError;
            EXPECT_EQ(OpenStatus(file, velmor::File::Mode::Read), expected);
            // No handle came from the failed call, so there is nothing to close or compare for
            // this file.
            continue;
        }
        void* h = e.info.handle;
        // Closes the export's handle at the end of each round, and also when an ASSERT leaves the
        // test early. It is declared before `f` and so destroyed after it. The destructor uses
        // EXPECT because a fatal assertion cannot stand in a destructor.
        struct Closer {
            void* handle;
            ~Closer() { EXPECT_TRUE(CloseM4A(handle)); }
        } closer{h};
        velmor::File f(file);
        velmor::Summary s = f.GetSummary();
        EXPECT_EQ(s.wholeSeconds, uint32_t(e.info.duration));
        EXPECT_EQ(s.bitrate, e.info.bitrate);
        // The record's size field is compared with the low 32 bits of the summary's 64-bit size. A
        // file of 5368709120 bytes would show 1073741824 here, so the next line checks the full
        // size against the bytes on disk.
        EXPECT_EQ(uint32_t(s.fileSize), e.info.fileSize);
        EXPECT_EQ(s.fileSize, uint64_t(velmor::test::ReadFile(file).size()));
        EXPECT_EQ(s.channels, e.info.channels);
        EXPECT_EQ(s.audioTrack, e.info.audioTrack);
        EXPECT_EQ(s.videoTrack, e.info.videoTrack);
        EXPECT_EQ(s.videoCodec, e.info.videoCodec);
        EXPECT_EQ(s.audioObjectTypeId, e.info.audioObjectTypeId);
        EXPECT_EQ(s.aacObjectType, e.info.aacObjectType);
        EXPECT_EQ(s.trackCount, e.info.trackCount);
        EXPECT_EQ(s.maxBitrate, e.info.maxBitrate);
        EXPECT_EQ(s.sampleRate, e.info.sampleRate);
        EXPECT_EQ(s.sampleCount, e.info.sampleCount);
        // The presented duration rounds down to the export's whole seconds.
        if (s.timeScale) EXPECT_EQ(uint32_t(s.presentedSeconds), s.wholeSeconds);
        EXPECT_EQ(f.Tracks().size(), size_t(e.info.trackCount));
        // The summary that hands over its tracks: the same summary, and the
        // tracks Tracks() gives.
        std::vector<velmor::Track> tracks;
        velmor::Summary again = f.GetSummary(&tracks);
        EXPECT_EQ(again.audioTrack, s.audioTrack);
        EXPECT_EQ(again.timeScale, s.timeScale);
        EXPECT_EQ(again.exactTicks, s.exactTicks);
        EXPECT_EQ(again.presentedSeconds, s.presentedSeconds);
        EXPECT_EQ(again.codec.name, s.codec.name);
        std::vector<velmor::Track> alone = f.Tracks();
        // This has to be fatal, because the loop below indexes both vectors by the same counter.
        ASSERT_EQ(tracks.size(), alone.size());
        for (size_t t = 0; t < tracks.size(); ++t) {
            EXPECT_EQ(tracks[t].id, alone[t].id);
            EXPECT_EQ(tracks[t].handler, alone[t].handler);
            EXPECT_EQ(tracks[t].duration, alone[t].duration);
            EXPECT_EQ(tracks[t].presented, alone[t].presented);
            EXPECT_EQ(tracks[t].codec.name, alone[t].codec.name);
        }

        std::vector<velmor::Item> items = f.Items();
        for (uint32_t code = velmor::kFirstTextCode; code <= velmor::kLastTextCode; ++code) {
            SCOPED_TRACE(code);
            predefined_meta_t m;
            bool got = ExportedTag(h, code, &m);
            // The type is four bytes with its length given explicitly. The pointer is not null,
            // since the loop stays inside the codes 13 to 50 for which TextTagType has an answer.
            std::string type(velmor::TextTagType(code), 4);
            // The search stops at the first item of the type, so when a file repeats an item, the
            // first one is what the export's text is compared with.
            const velmor::Item* item = nullptr;
            for (const velmor::Item& i : items)
                if (i.type == type) {
                    item = &i;
                    break;
                }
            if (got) {
                ASSERT_NE(item, nullptr);
                EXPECT_EQ(std::string(m.text, m.length), ItemText(*item));
                FreeText(m.text);
            } else if (item) {
                // GetTextTag, as its header describes it, fails for an empty payload as well as
                // for an absent item. An item may therefore exist although the export gave
                // nothing, but then its first value must be empty.
                EXPECT_EQ(ItemText(*item), "");
            }
        }
        for (uint32_t code : {0u, 1u}) {  // trkn and disk: number and total
            predefined_meta_t m;
            std::memset(&m, 0, sizeof(m));
            m.handle = h;
            m.type = uint8_t(code);
            velmor::Item item;
            bool found = f.FindItem(code == 0 ? "trkn" : "disk", &item);
            bool got = GetPredefinedMeta(&m);
            if (got && !found) {
                // An absent item reads as 0 of 0.
                EXPECT_EQ(m.value, 0);
                EXPECT_EQ(m.total, 0);
            } else if (got) {
                const std::string& b = item.values.at(0).bytes;
                ASSERT_GE(b.size(), 6u);
                // The number sits in bytes 2 and 3 and the total in bytes 4 and 5, each
                // big-endian. The payload 00 00 00 03 00 0C reads as 3 of 12. The casts to uint8_t
                // keep a byte of 0x80 or more from being sign-extended when char is signed.
                EXPECT_EQ(m.value, (uint8_t(b[2]) << 8) | uint8_t(b[3]));
                EXPECT_EQ(m.total, (uint8_t(b[4]) << 8) | uint8_t(b[5]));
            }
        }
        // Every item seen in place is the item copied.
        size_t seen = 0;
        // The visitor returns true to go on. `items` was read from the same unchanged file, so the
        // view at position `seen` must match the item at that index.
        f.VisitItems([&](const velmor::ItemView& view) -> bool {
            velmor::Item copy = view.Copy();
            // ASSERT cannot be used in a lambda that returns bool, so the failure is recorded here
            // and the `if` below keeps the index in range.
            EXPECT_LT(seen, items.size());
            if (seen < items.size()) {
                const velmor::Item& i = items[seen];
                EXPECT_EQ(copy.type, i.type);
                EXPECT_EQ(copy.mean, i.mean);
                EXPECT_EQ(copy.name, i.name);
                EXPECT_EQ(copy.key, i.key);
                EXPECT_EQ(copy.damaged, i.damaged);
                EXPECT_EQ(copy.values.size(), i.values.size());
                // The loop is bounded by both sizes: the size check above does not stop the test,
                // and a mismatch must not read past the shorter vector.
                for (size_t v = 0; v < i.values.size() && v < copy.values.size(); ++v) {
                    EXPECT_EQ(copy.values[v].indicator, i.values[v].indicator);
                    EXPECT_EQ(copy.values[v].bytes, i.values[v].bytes);
                }
            }
            ++seen;
            return true;
        });
        // Catches a visit that ends early, which the comparisons inside the visitor would not
        // notice.
        EXPECT_EQ(seen, items.size());
        // Every predefined code reads through the interface as through
        // GetPredefinedMeta.
        for (uint32_t code = 0; code <= 50; ++code) {
            SCOPED_TRACE(code);
            predefined_meta_t m;
            bool got = ExportedTag(h, code, &m);
            velmor::Predefined tag;
            EXPECT_EQ(f.GetPredefined(code, &tag), got);
            // Both sides have just been found to agree that the code has no value, so the two
            // outputs hold nothing to compare.
            if (!got) continue;
            EXPECT_EQ(tag.hasText, m.text != nullptr);
            if (m.text) EXPECT_EQ(tag.text, std::string(m.text, m.length));
            // Code 12 is special in the record: without a text, `length` holds the genre number
            // and not a byte count. For the same reason `value` and `total` are compared for the
            // other codes only.
            if (code == 12 && !m.text) EXPECT_EQ(tag.number, m.length);
            if (code != 12) {
                EXPECT_EQ(tag.value, m.value);
                EXPECT_EQ(tag.total, m.total);
            }
            // Runs for numeric codes too, where `m.text` is null and the release does nothing.
            FreeText(m.text);
        }
        uint16_t count = 0;
        std::vector<velmor::Picture> pictures = f.Pictures();
        if (GetCoverArtCount(h, &count)) {
            EXPECT_EQ(f.PictureCount(), unsigned(count));
            EXPECT_EQ(pictures.size(), size_t(count));
            // The export's index is a uint16_t, so the counter has that type. The second bound
            // protects `pictures[i]` if the size check above failed without stopping the test.
            for (uint16_t i = 0; i < count && i < pictures.size(); ++i) {
                custom_meta_t c;
                std::memset(&c, 0, sizeof(c));
                c.itemName = "cover";
                c.index = i;
                ASSERT_TRUE(GetCustom(h, &c));
                // The export gives the payload length through a pointer, hence the dereference.
                // The payload is binary and may contain zero bytes, so the string is built from
                // pointer and length.
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.payload), *c.lengthRef),
                          pictures[i].bytes);
                std::string_view shown;
                ASSERT_TRUE(f.GetPicture(i, &shown));
                EXPECT_EQ(std::string(shown), pictures[i].bytes);
            }
        }
    }
}

// A file with one track and an item list of the given items.
Bytes TaggedFile(std::vector<Atom> items, bool moovFirst = true) {
    // Builds udta, meta, then hdlr and ilst. meta starts with its own version and flags before its
    // children, and hdlr names the handler "mdir" and ends in a single zero byte as an empty name.
    // With `moovFirst` false the media data comes before the movie atom.
    AudioFileOptions o;
    o.moovFirst = moovFirst;
    o.udta = {Atom("meta", FullHeader(0, 0),
                   {Atom("hdlr", Cat({FullHeader(0, 0), U32(0), Str("mdir"), Str("appl"),
                                      U32(0), U32(0), Bytes{0}})),
                    Atom("ilst", std::move(items))})};
    return AudioFile(o);
}

// The payload is the four-byte type indicator, four zero bytes, then the value. Data(1, "T") has a
// payload of 00 00 00 01 00 00 00 00 54, which is nine bytes, or seventeen with the atom header.
Atom Data(uint32_t indicator, const std::string& bytes) {
    return Atom("data", Cat({U32(indicator), U32(0), Str(bytes)}));
}

// Four zero bytes for version and flags come before the text, the same layout that the "mean" atom
// gets where it is built by hand.
Atom Named(const std::string& bytes) {
    return Atom("name", Cat({U32(0), Str(bytes)}));
}

TEST(FileApi, ItemsInFileOrderWithAllValues) {
    TempDir dir;
    std::string path = dir.Write(
        "a.m4a",
        TaggedFile({Atom("\xA9nam", {Data(1, "Title")}),
                    Atom("----", {Atom("mean", Cat({U32(0), Str("com.apple.iTunes")})),
                                  Named("MOOD"), Data(1, "calm"), Data(1, "warm")}),
                    Atom("covr", {Data(13, "\xFF\xD8\xFF jpeg"), Data(14, "\x89PNG png")}),
                    Atom("tmpo", {Data(21, std::string("\x00\x78", 2))})}));
    // The fixture covers the shapes an item can take: one text, a freeform item with two values,
    // two pictures in a single covr, and a binary integer. The checks by index also pin the order
    // of the items to that of the file.
    velmor::File f(path);
    std::vector<velmor::Item> items = f.Items();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].type, "\xA9nam");
    EXPECT_EQ(items[0].Text(), "Title");
    EXPECT_TRUE(items[1].IsFreeform());
    EXPECT_EQ(items[1].mean, "com.apple.iTunes");
    EXPECT_EQ(items[1].name, "MOOD");
    ASSERT_EQ(items[1].values.size(), 2u);
    EXPECT_EQ(items[1].values[1].bytes, "warm");
    // One covr item with two data atoms must come out as two pictures, each keeping the indicator
    // of its own atom.
    std::vector<velmor::Picture> pictures = f.Pictures();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0].indicator, 13u);
    EXPECT_EQ(pictures[1].indicator, 14u);
    int64_t tempo = 0;
    // The two bytes 00 78 are a big-endian integer: 0x78 is 120.
    ASSERT_TRUE(items[3].values[0].AsInteger(&tempo));
    EXPECT_EQ(tempo, 120);
    velmor::Item mood;
    EXPECT_TRUE(f.FindFreeform("com.apple.iTunes", "MOOD", &mood));
    // The name is matched with regard to case, so "mood" does not find "MOOD". A null output is
    // allowed when only the presence of the item matters.
    EXPECT_FALSE(f.FindFreeform("com.apple.iTunes", "mood", nullptr));
}

TEST(FileApi, KeyedItemsByKey) {
    // After the version, flags and the count of 2, each entry starts with its own size: 8 bytes
    // for the size and namespace fields plus the key. The keys have 25 and 26 characters, which
    // gives sizes of 33 and 34.
    Bytes keys = Cat({FullHeader(0, 0), U32(2), U32(8 + 25), Str("mdta"),
                      Str("com.apple.quicktime.title"), U32(8 + 26), Str("mdta"),
                      Str("com.apple.quicktime.artist")});
    AudioFileOptions k;
    // The type of an item in this list is a number counting from 1 into "keys". The item with
    // number 2 is stored first on purpose: a lookup that paired keys and items by position would
    // return "Someone" for the title.
    k.udta = {Atom("meta", FullHeader(0, 0),
                   {Atom("hdlr", Cat({FullHeader(0, 0), U32(0), Str("mdta"), U32(0), U32(0),
                                      U32(0), Bytes{0}})),
                    Atom("keys", keys),
                    Atom("ilst", {Atom(std::string("\0\0\0\2", 4), {Data(1, "Someone")}),
                                  Atom(std::string("\0\0\0\1", 4), {Data(1, "A title")})})})};
    TempDir dir;
    std::string path = dir.Write("k.m4a", AudioFile(k));
    velmor::File f(path);
    velmor::Item item;
    ASSERT_TRUE(f.FindKeyed("com.apple.quicktime.title", &item));
    EXPECT_EQ(item.Text(), "A title");
    ASSERT_TRUE(f.FindKeyed("com.apple.quicktime.artist", &item));
    EXPECT_EQ(item.Text(), "Someone");
    EXPECT_FALSE(f.FindKeyed("com.apple.quicktime.album", nullptr));
}

// A visit ends when it is told to, and its views are the stored bytes.
TEST(FileApi, VisitStopsWhenAsked) {
    TempDir dir;
    // The literals are split after \xA9 because a hex escape takes in every hex digit that
    // follows. In "\xA9ART" the A would become part of the escape. "\xA9nam" needs no split, since
    // n is not a hex digit.
    std::string path = dir.Write("v.m4a", TaggedFile({Atom("\xA9nam", {Data(1, "One")}),
                                                       Atom("\xA9" "ART", {Data(1, "Two")}),
                                                       Atom("\xA9" "alb", {Data(1, "Three")})}));
    velmor::File f(path);
    std::vector<std::string> texts;
    // After "One" the vector holds 1 text, 1 < 2 is true and the visit goes on. After "Two" it
    // holds 2, the lambda returns false, and "Three" must not be visited.
    f.VisitItems([&](const velmor::ItemView& item) {
        // The view's bytes belong to the file, so the text is copied into a string of its own
        // before it is kept.
        texts.push_back(std::string(item.values.at(0).bytes));
        return texts.size() < 2;
    });
    EXPECT_EQ(texts, (std::vector<std::string>{"One", "Two"}));
    // What the visitor throws is its own.
    EXPECT_THROW(f.VisitItems([](const velmor::ItemView&) -> bool { throw std::logic_error("x"); }),
                 std::logic_error);
}

// Integers as other tools read them: 21 signed, 22 unsigned, of 1, 2, 3, 4
// or 8 bytes.
TEST(FileApi, IntegerValuesByIndicatorAndWidth) {
    // Three bytes 80 00 00 are 8388608 unsigned and, less 16777216, -8388608 signed. Indicator 0
    // is read as signed. An unsigned value above INT64_MAX fails because it does not fit the
    // int64_t output, and so do a width of 5 bytes and an empty value. Lengths are given
    // explicitly because the bytes contain zeros.
    struct Case {
        uint32_t indicator;
        std::string bytes;
        bool ok;
        int64_t number;
    } cases[] = {
        {21, std::string("\xFF", 1), true, -1},
        {22, std::string("\xFF", 1), true, 255},
        {21, std::string("\x80\x00\x00", 3), true, -8388608},
        {22, std::string("\x80\x00\x00", 3), true, 8388608},
        {21, std::string("\x00\x78", 2), true, 120},
        {0, std::string("\xFF\xFE", 2), true, -2},
        {22, std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), true, INT64_MAX},
        {22, std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8), false, 0},
        {21, std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8), true, INT64_MIN},
        {21, std::string("\x00\x00\x00\x00\x01", 5), false, 0},
        {21, std::string(), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.indicator);
        SCOPED_TRACE(c.bytes.size());
        velmor::Value v{c.indicator, c.bytes};
        // No row expects 12345, so a call that returned true without storing a number would fail
        // the comparison.
        int64_t n = 12345;
        EXPECT_EQ(v.AsInteger(&n), c.ok);
        if (c.ok) EXPECT_EQ(n, c.number);
        // The owning Value and the ValueView must decode alike, so each row goes through both. The
        // view refers to the row's own string, which outlives it.
        velmor::ValueView view;
        view.indicator = c.indicator;
        view.bytes = c.bytes;
        int64_t m = 12345;
        EXPECT_EQ(view.AsInteger(&m), c.ok);
        if (c.ok) EXPECT_EQ(m, c.number);
    }
}

// The predefined codes set through the interface are what the exports read.
TEST(FileApi, PredefinedTagsByCode) {
    TempDir dir;
    std::string path = dir.Write("p.m4a", TaggedFile({Atom("\xA9nam", {Data(1, "Old")}),
                                                       Atom("\xA9" "gen", {Data(1, "Rock")})}));
    {
        // The changes stay in memory until Save, and the block ends the File's life before the
        // path is opened again. What is read below therefore comes from the disk.
        velmor::File f(path, velmor::File::Mode::Save);
        velmor::Predefined title;
        title.text = "New";
        EXPECT_TRUE(f.SetPredefined(13, title));
        velmor::Predefined track;
        track.value = 3;
        track.total = 12;
        EXPECT_TRUE(f.SetPredefined(0, track));
        velmor::Predefined genre;
        genre.number = 18;  // ID3 17, Rock, as a gnre number
        EXPECT_TRUE(f.SetPredefined(12, genre));
        velmor::Predefined tempo;
        tempo.value = 128;
        EXPECT_TRUE(f.SetPredefined(7, tempo));
        // A code past 50 is answered with false, not with an exception, unlike a change to a file
        // opened for reading, which throws at the end of this test.
        EXPECT_FALSE(f.SetPredefined(51, title));
        f.Save();
    }
    velmor::File f(path);
    velmor::Predefined tag;
    ASSERT_TRUE(f.GetPredefined(13, &tag));
    EXPECT_TRUE(tag.hasText);
    EXPECT_EQ(tag.text, "New");
    ASSERT_TRUE(f.GetPredefined(0, &tag));
    EXPECT_EQ(tag.value, 3);
    EXPECT_EQ(tag.total, 12);
    ASSERT_TRUE(f.GetPredefined(12, &tag));
    EXPECT_FALSE(tag.hasText);
    EXPECT_EQ(tag.number, 18u);
    ASSERT_TRUE(f.GetPredefined(7, &tag));
    EXPECT_EQ(tag.value, 128);
    EXPECT_FALSE(f.GetPredefined(14, &tag));  // no artist
    // Passing null asks only whether the item exists.
    EXPECT_FALSE(f.FindItem("\xA9" "gen", nullptr));  // the number replaced the text
    EXPECT_THROW(f.SetPredefined(13, tag), velmor::Error);  // opened for reading
}

TEST(FileApi, PicturesByIndexInPlace) {
    TempDir dir;
    std::string path = dir.Write("c.m4a", TaggedFile({Atom("covr", {Data(13, "\xFF\xD8\xFF one"),
                                                                     Data(14, "\x89PNG two")})}));
    {
        velmor::File f(path, velmor::File::Mode::Save);
        EXPECT_EQ(f.PictureCount(), 2u);
        // Removing index 0 moves the PNG down to index 0. The next call names index 5 of a list
        // that now has one picture, so the new one is appended as index 1 and no gap is left.
        EXPECT_TRUE(f.SetPicture(0, ""));                     // the first goes
        EXPECT_TRUE(f.SetPicture(5, "\xFF\xD8\xFF three"));  // past the end: appended
        f.Save();
    }
    velmor::File f(path);
    ASSERT_EQ(f.PictureCount(), 2u);
    std::string_view bytes;
    ASSERT_TRUE(f.GetPicture(0, &bytes));
    EXPECT_EQ(bytes, "\x89PNG two");
    ASSERT_TRUE(f.GetPicture(1, &bytes));
    EXPECT_EQ(bytes, "\xFF\xD8\xFF three");
    // With two pictures the valid indexes are 0 and 1, so 2 is the first that must be refused.
    EXPECT_FALSE(f.GetPicture(2, &bytes));
    std::vector<velmor::Picture> pictures = f.Pictures();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[1].indicator, 13u);  // from its bytes
}

#if !defined(_WIN32)
// A POSIX name that is not UTF-8 still names its file.
TEST(FileApi, PathBytesThatAreNotUtf8) {
    // The byte 0xFF never occurs in UTF-8, and 0xC3 starts a two-byte sequence that the following
    // dot does not complete, so the name is invalid in two ways.
    TempDir dir;
    // Written by its bytes: the test's own path helpers take UTF-8 only.
    std::string path = dir.File("\xFFname\xC3.m4a");
    Bytes bytes = TaggedFile({Atom("\xA9nam", {Data(1, "T")})});
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    // fwrite may only have filled the stream's buffer, so a write error can first show up at
    // fclose. Checking it keeps a truncated fixture from being mistaken for a fault of the
    // library.
    ASSERT_EQ(std::fclose(out), 0);
    {
        velmor::File f(path);
        EXPECT_EQ(f.Items().at(0).Text(), "T");
    }
    ::unlink(path.c_str());
}

// A save whose optimize is refused (a second hard link) is still a save:
// the report says fast start was lost, and why; nothing throws.
TEST(FileApi, RefusedOptimizeAfterASaveIsReported) {
    TempDir dir;
    std::string path = dir.Write("h.m4a", TaggedFile({Atom("\xA9nam", {Data(1, "T")})}));
    std::string other = path + ".link";
    // With a second name for the same file, replacing the path by a new file would part the two
    // names. The optimize step is expected to refuse that, while the save itself still succeeds.
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    velmor::File f(path, velmor::File::Mode::Save);
    // The picture has 3 + 65536 bytes, far more than the room around the movie atom, so the save
    // has to move that atom behind the media and an optimize becomes necessary.
    f.SetPictures({{13, "\xFF\xD8\xFF" + std::string(64 * 1024, 'p')}});
    velmor::SaveReport r = f.Save();
    EXPECT_TRUE(r.written);
    EXPECT_FALSE(r.optimized);
    EXPECT_TRUE(r.optimizeRefused);
    EXPECT_EQ(r.optimizeStatus, velmor::Status::ReplaceFailed);
    EXPECT_TRUE(r.movieAfterMedia);
    EXPECT_EQ(velmor::File(path).Pictures().size(), 1u);
    EXPECT_EQ(velmor::File(other).Pictures().size(), 1u);  // one file, saved in place
    ::unlink(other.c_str());
}
#endif

TEST(FileApi, SetSaveReopen) {
    TempDir dir;
    std::string path = dir.Write("s.m4a", TaggedFile({Atom("\xA9nam", {Data(1, "Old")}),
                                                       Atom("\xA9" "ART", {Data(1, "Gone")})}));
    {
        // The four edits give one change of each sort the report knows: a changed text, two added
        // items (freeform and covr) and one removal.
        velmor::File f(path, velmor::File::Mode::Save);
        f.SetText("\xA9nam", "New title");
        f.RemoveItem("\xA9" "ART");
        velmor::Item mood;
        mood.type = "----";
        mood.mean = "com.apple.iTunes";
        mood.name = "MOOD";
        mood.values = {velmor::Value::Text("calm")};
        f.SetItem(mood);
        f.SetPictures({{13, "\xFF\xD8\xFF picture"}});
        velmor::SaveReport r = f.Save();
        EXPECT_TRUE(r.written);
        // A save that wrote closes the File, whereas a dry run leaves it open. The report is the
        // caller's own and can be read after that.
        EXPECT_FALSE(f.IsOpen());
        // Changed and added items come first and removals last. The removed item stood second in
        // the file, yet it is reported at index 3, with its old text.
        ASSERT_EQ(r.changes.size(), 4u);
        EXPECT_EQ(r.changes[0].kind, velmor::SaveReport::Change::Changed);
        EXPECT_EQ(r.changes[1].kind, velmor::SaveReport::Change::Added);
        EXPECT_EQ(r.changes[2].kind, velmor::SaveReport::Change::Added);
        EXPECT_EQ(r.changes[3].kind, velmor::SaveReport::Change::Removed);
        EXPECT_EQ(r.changes[3].item.Text(), "Gone");
    }
    velmor::File again(path);
    std::vector<velmor::Item> items = again.Items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].Text(), "New title");
    EXPECT_EQ(items[1].name, "MOOD");
    EXPECT_EQ(items[1].Text(), "calm");
    ASSERT_EQ(again.Pictures().size(), 1u);
    EXPECT_EQ(again.Pictures()[0].bytes, "\xFF\xD8\xFF picture");

    // The exports read what the interface wrote.
    Exported e;
    // `again` is still open here, so this also shows that a reader through the interface and one
    // through the exports can share a file.
    ReadByExports(path, &e);
    ASSERT_TRUE(e.ok);
    predefined_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.handle = e.info.handle;
    m.type = 13;
    ASSERT_TRUE(GetPredefinedMeta(&m));
    EXPECT_EQ(std::string(m.text, m.length), "New title");
    FreeText(m.text);
    EXPECT_TRUE(CloseM4A(e.info.handle));
}

// The report matches repeated identities by their order and tells long
// values (a length of more than one byte in the kept form) exactly.
TEST(FileApi, SaveReportOfRepeatedItemsAndLongValues) {
    TempDir dir;
    // The lengths are 300 and 301, or 0x012C and 0x012D, so both need two bytes. The texts differ
    // only by the last character, which a comparison of shortened values would miss.
    std::string long1(300, 'x'), long2 = long1 + "y";
    std::string path = dir.Write(
        "r.m4a", TaggedFile({Atom("\xA9" "cmt", {Data(1, "a")}), Atom("\xA9" "cmt", {Data(1, "b")}),
                             Atom("\xA9" "cmt", {Data(1, "c")}), Atom("\xA9nam", {Data(1, long1)})}));
    velmor::File f(path, velmor::File::Mode::Save);
    velmor::SaveOptions dry;
    dry.dryRun = true;
    // Nothing has been edited yet, so a report that lists a change here would have mistaken stored
    // items for new ones.
    EXPECT_TRUE(f.Save(dry).changes.empty());
    // A single call removes all three items of the type, and the report below must list each of
    // them separately.
    f.RemoveItem("\xA9" "cmt");
    f.SetText("\xA9nam", long2);
    velmor::SaveReport r = f.Save(dry);
    ASSERT_EQ(r.changes.size(), 4u);
    EXPECT_EQ(r.changes[0].kind, velmor::SaveReport::Change::Changed);
    EXPECT_EQ(r.changes[0].item.Text(), long2);
    // The removals follow the one change, at indexes 1 to 3, in the order the items had in the
    // file. All three have the same type, so only their texts can show that the order was kept.
    const char* gone[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.changes[1 + i].kind, velmor::SaveReport::Change::Removed);
        EXPECT_EQ(r.changes[1 + i].item.Text(), gone[i]);
    }
}

TEST(FileApi, DryRunAndDiscardWriteNothing) {
    TempDir dir;
    std::string path = dir.Write("d.m4a", TaggedFile({Atom("\xA9nam", {Data(1, "Old")})}));
    // Taken before the file is opened for saving, so the later comparison would also catch bytes
    // changed by the opening itself.
    Bytes before = velmor::test::ReadFile(path);
    {
        velmor::File f(path, velmor::File::Mode::Save);
        f.SetText("\xA9nam", "Other");
        velmor::SaveOptions dry;
        dry.dryRun = true;
        velmor::SaveReport r = f.Save(dry);
        EXPECT_FALSE(r.written);
        EXPECT_TRUE(f.IsOpen());
        ASSERT_EQ(r.changes.size(), 1u);
        EXPECT_EQ(r.changes[0].kind, velmor::SaveReport::Change::Changed);
        EXPECT_EQ(r.changes[0].item.Text(), "Other");
        // Destroyed unsaved: the change is dropped.
    }
    EXPECT_EQ(velmor::test::ReadFile(path), before);
    // If the first object still held the file, this opening would throw OpenFailed, as
    // ErrorsCarryTheStatus shows for two savers at once. The empty list of changes also proves
    // that the dropped edit left no trace.
    velmor::File f(path, velmor::File::Mode::Save);  // the lock went with the object
    EXPECT_TRUE(f.Save().changes.empty());
}

TEST(FileApi, MovedFileKeepsItsHandle) {
    TempDir dir;
    std::string path = dir.Write("m.m4a", TaggedFile({Atom("\xA9nam", {Data(1, "T")})}));
    velmor::File a(path);
    // The handle passes to `b`, and `a` must know that it no longer has one. Its methods then
    // throw instead of working on a handle that `b` will close.
    velmor::File b(std::move(a));
    EXPECT_FALSE(a.IsOpen());
    ASSERT_TRUE(b.IsOpen());
    EXPECT_EQ(b.Items().size(), 1u);
    EXPECT_THROW(a.Items(), velmor::Error);
}

// One row per failure: how it is made and the status it must report.
TEST(FileApi, ErrorsCarryTheStatus) {
    TempDir dir;
    struct Case {
        const char* name;
        Bytes bytes;
        velmor::Status expected;
    } cases[] = {
        {"empty", {}, velmor::Status::NoTrack},
        {"ftyp only", Atom("ftyp", Str("M4A \0\0\0\0")).Serialize(), velmor::Status::NoTrack},
        {"text", Str("plain text, no atoms at all"), velmor::Status::NoTrack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.Write("bad.m4a", c.bytes);
        Exported e;
        ReadByExports(path, &e);
        ASSERT_FALSE(e.ok);
        velmor::Status got = OpenStatus(path, velmor::File::Mode::Read);
        // The numeric value of the status has to equal the code in the record. When the record has
        // none, 21 is expected. The next line then pins the status by name.
        EXPECT_EQ(static_cast<uint16_t>(got), e.info.channels > 1 ? e.info.channels : 21);
        EXPECT_EQ(got, c.expected);
    }
    EXPECT_EQ(OpenStatus(dir.File("missing.m4a"), velmor::File::Mode::Read),
              velmor::Status::OpenFailed);
    // The path of a directory exists but cannot be opened as a file, so it must give the same
    // status as a missing one.
    EXPECT_EQ(OpenStatus(dir.path(), velmor::File::Mode::Save), velmor::Status::OpenFailed);

    std::string good = dir.Write("good.m4a", TaggedFile({}));
    // This reader stays open to the end of the test, so the saver opened further down also shows
    // that a reader does not keep a file from being opened for saving.
    velmor::File reading(good);
    try {
        reading.SetText("\xA9nam", "x");
        // Without this line a change that was accepted would skip the catch block and the test
        // would pass.
        ADD_FAILURE() << "a change to a file opened for reading was accepted";
    } catch (const velmor::Error& e) {
        EXPECT_EQ(e.code(), velmor::Status::ReadOnlyMode);
        EXPECT_STRNE(e.what(), "");
    }
    // A second save of the same file is refused while the first holds it.
    velmor::File saving(good, velmor::File::Mode::Save);
    // `saving` is still alive at this point. Ending its life earlier would free the file and let
    // this second opening succeed.
    EXPECT_EQ(OpenStatus(good, velmor::File::Mode::Save), velmor::Status::OpenFailed);
}

TEST(FileApi, FastStartKeptOrReported) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        TempDir dir;
        std::string path = dir.Write("f.m4a", TaggedFile({Atom("\xA9nam", {Data(1, "T")})}));
        velmor::File f(path, velmor::File::Mode::Save);
        // Far larger than any free space of the fixture: the movie atom moves.
        f.SetPictures({{13, "\xFF\xD8\xFF" + std::string(64 * 1024, 'p')}});
        velmor::SaveOptions o;
        o.keepFastStart = keep;
        velmor::SaveReport r = f.Save(o);
        EXPECT_TRUE(r.written);
        // The two reports are opposites here: with fast start kept, the save is followed by an
        // optimize and the movie is back in front; without it, the movie stays behind the media.
        EXPECT_EQ(r.optimized, keep);
        EXPECT_EQ(r.movieAfterMedia, !keep);
        velmor::AtomTree tree = velmor::ReadAtomTree(path);
        // Only the two atoms whose order matters are collected, so free space or other atoms
        // between them do not disturb the comparison.
        std::string order;
        for (const velmor::Atom& a : tree.atoms)
            if (a.type == "moov" || a.type == "mdat") order += a.type;
        EXPECT_EQ(order, keep ? "moovmdat" : "mdatmoov");
        EXPECT_EQ(velmor::File(path).Pictures().size(), 1u);
    }
}

TEST(FileApi, OptimizePutsTheMovieFirst) {
    TempDir dir;
    // The false puts the media data before the movie atom, so Optimize really has something to
    // reorder.
    std::string path = dir.Write("o.m4a", TaggedFile({Atom("\xA9nam", {Data(1, "T")})}, false));
    velmor::Optimize(path);
    velmor::AtomTree tree = velmor::ReadAtomTree(path);
    ASSERT_GE(tree.atoms.size(), 2u);
    EXPECT_EQ(tree.atoms[0].type, "ftyp");
    EXPECT_EQ(tree.atoms[1].type, "moov");
    EXPECT_EQ(velmor::File(path).Items().at(0).Text(), "T");
    try {
        velmor::Optimize(dir.File("missing.m4a"));
        ADD_FAILURE() << "optimizing a missing file succeeded";
    } catch (const velmor::Error& e) {
        EXPECT_EQ(e.code(), velmor::Status::OpenFailed);
    }
}

TEST(FileApi, AtomTreeWithFields) {
    TempDir dir;
    std::string path = dir.Write("t.m4a", TaggedFile({Atom("\xA9nam", {Data(1, "Title")})}));
    // The second argument asks for the decoded fields as well, which the checks on mdhd and data
    // below need.
    velmor::AtomTree tree = velmor::ReadAtomTree(path, true);
    ASSERT_FALSE(tree.atoms.empty());
    // The top-level atoms must cover the file without gap or overlap: each starts where the one
    // before ended, the first at 0, and the last end is the file size.
    uint64_t end = 0;
    for (const velmor::Atom& a : tree.atoms) {
        EXPECT_EQ(a.offset, end);
        end = a.offset + a.size;
    }
    EXPECT_EQ(end, tree.fileSize);
    const velmor::Atom* mdhd = nullptr;
    const velmor::Atom* data = nullptr;
    // A stack of pointers walks the whole tree without recursion. The pointers refer to atoms
    // inside `tree`, which must stay unchanged while they are in use.
    std::vector<const velmor::Atom*> stack;
    for (const velmor::Atom& a : tree.atoms) stack.push_back(&a);
    while (!stack.empty()) {
        const velmor::Atom* a = stack.back();
        stack.pop_back();
        if (a->path == "moov.trak.mdia.mdhd") mdhd = a;
        if (a->path == "moov.udta.meta.ilst.\xA9nam.data") data = a;
        for (const velmor::Atom& c : a->children) stack.push_back(&c);
    }
    ASSERT_NE(mdhd, nullptr);
    // The checks inside the loop run only if the field turns up. The flag makes the test fail when
    // the field is missing.
    bool scale = false;
    for (const velmor::Field& f : mdhd->fields)
        if (f.path == "moov.trak.mdia.mdhd.timeScale") {
            scale = true;
            EXPECT_EQ(f.kind, velmor::Field::Number);
            EXPECT_EQ(f.value, "44100");
        }
    EXPECT_TRUE(scale);
    ASSERT_NE(data, nullptr);
    bool payload = false;
    for (const velmor::Field& f : data->fields)
        if (f.path == "moov.udta.meta.ilst.\xA9nam.data.metadata") {
            EXPECT_EQ(f.kind, velmor::Field::Bytes);
            payload = true;
            // The value is shown as hex bytes followed by the count: 54 69 74 6C 65 are the five
            // letters of "Title".
            EXPECT_EQ(f.value, "54 69 74 6C 65 (5 bytes)");
        }
    EXPECT_TRUE(payload);
    // A file of zero bytes gives an empty tree and no exception, although opening it as a File
    // fails with NoTrack.
    EXPECT_TRUE(velmor::ReadAtomTree(dir.Write("e", {})).atoms.empty());
}

}  // namespace

namespace {

// A QuickTime sound entry keeps its decoder configuration inside "wave"
// (ffmpeg's mov muxer, AAC): the codec is named from it, as ReadM4A finds it.
TEST(FileApi, CodecOfAQuickTimeSoundEntry) {
    std::string path = std::string(VELMOR_FIXTURES_DIR) + "/api/aac-in-wave.mov";
    velmor::File f(path);
    velmor::Summary s = f.GetSummary();
    EXPECT_EQ(s.codec.entry, "mp4a");
    EXPECT_EQ(s.codec.objectTypeId, 0x40u);
    EXPECT_EQ(s.audioObjectTypeId, 0x40u);
    EXPECT_EQ(s.codec.audioObjectType, 2u);
    EXPECT_EQ(s.codec.name, "AAC LC");
}

// A decoder configuration cut short after its first field still names its
// object type, as the record's aacObjectType reads it.
TEST(FileApi, ShortDecoderConfigurationKeepsItsType) {
    std::string path = velmor::test::CorpusDir() + "/mutagen/ep7.m4b";
    velmor::File f(path);
    velmor::Summary s = f.GetSummary();
    EXPECT_EQ(s.codec.audioObjectType, s.aacObjectType);
    EXPECT_EQ(s.codec.name, "AAC LC");
}

}  // namespace

namespace {

// A save stopped at each of its writes in turn: Error is thrown, the File
// stays open, the file reads with its old title or the new one, and the
// same File saves once the writes succeed again.
TEST(FileApi, FailedSaveKeepsTheFileOpenForAnotherTry) {
    TempDir dir;
    Bytes original = TaggedFile({Atom("\xA9nam", {Data(1, "Old")})});
    // The save's own writes: the optimize that follows a save which moved
    // the movie atom behind the media is not part of it.
    velmor::SaveOptions saveOnly;
    // Both the counting run and the interrupted runs use these options, so write number n is the
    // same step of the save in each.
    saveOnly.keepFastStart = false;
    uint32_t writes = 0;
    {
        std::string path = dir.Write("count.m4a", original);
        // The harness is created before the File and so outlives it, and its count covers what the
        // File writes from opening to saving.
        velmor::test::FaultHarness harness;
        harness.SkipSystemSyncs(true);
        velmor::File f(path, velmor::File::Mode::Save);
        f.SetText("\xA9nam", "New");
        f.Save(saveOnly);
        writes = harness.writes();
    }
    ASSERT_GT(writes, 0u);
    // Writes are counted from 1, and the loop includes the last one, so the save is stopped once
    // before each write of the counted run. Each round starts from a fresh copy of the original.
    for (uint32_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE(n);
        std::string path = dir.Write("stop.m4a", original);
        velmor::File f(path, velmor::File::Mode::Save);
        f.SetText("\xA9nam", "New");
        {
            // The harness has a block of its own inside the File's lifetime. When the block ends,
            // writes succeed again while `f` is still open, which the second attempt needs.
            velmor::test::FaultHarness harness;
            harness.SkipSystemSyncs(true);
            harness.StopBeforeWrite(n);
            EXPECT_THROW(f.Save(saveOnly), velmor::Error);
        }
        ASSERT_TRUE(f.IsOpen());
        // A separate File reads what the interrupted save left on disk, since `f` itself would
        // show the edited tree in memory. Either title is accepted, depending on how far the save
        // came, but the file must be readable.
        std::string title = velmor::File(path).Items().at(0).Text();
        EXPECT_TRUE(title == "Old" || title == "New") << title;
        EXPECT_TRUE(f.Save().written);
        EXPECT_EQ(velmor::File(path).Items().at(0).Text(), "New");
    }
}

}  // namespace

namespace {

// The views of a handle take only a live one: a handle CloseM4A released
// (its memory freed), null, or a pointer the library never issued throws
// instead of being read.
TEST(FileApi, HandleViewsTakeOnlyLiveHandles) {
    TempDir dir;
    std::string path = dir.Write("h.m4a", TaggedFile({Atom("\xA9nam", {Data(1, "T")})}));
    Exported e;
    ReadByExports(path, &e);
    ASSERT_TRUE(e.ok);
    // The pointer is kept on its own because it is used again after the close, as a value to be
    // refused.
    void* handle = e.info.handle;
    EXPECT_EQ(velmor::HandleItems(handle).size(), 1u);
    EXPECT_FALSE(velmor::HandleTracks(handle).empty());
    ASSERT_TRUE(CloseM4A(handle));
    // The address of this local is valid memory but was not issued by the library. It shows that a
    // handle is checked by identity and not merely for null.
    int never = 0;
    // The item is complete and valid, so an exception from HandleSetItem must come from the handle
    // and not from the item.
    velmor::Item item;
    item.type = "\xA9" "alb";
    item.values.push_back(velmor::Value::Text("A"));
    for (void* h : {handle, static_cast<void*>(nullptr), static_cast<void*>(&never)}) {
        EXPECT_THROW(velmor::HandleItems(h), velmor::Error);
        EXPECT_THROW(velmor::HandleTracks(h), velmor::Error);
        EXPECT_THROW(velmor::HandleSetItem(h, item), velmor::Error);
    }
}

// The names of codecs and of video codes, and whether samples are frames,
// as the tool prints them.
TEST(FileApi, CodecNames) {
    // `entry` is a std::string because one type contains a zero byte, and a plain literal would
    // end at "ms". That short form is a row of its own and must be unknown. Unknown entries count
    // as frames, while the PCM and law entries do not.
    struct Case {
        std::string entry;
        unsigned objectTypeId, audioObjectType;
        const char* name;
        bool frames;
    } cases[] = {
        {"mp4a", 0x40, 2, "AAC LC", true},
        {"mp4a", 0x40, 29, "HE-AAC v2", true},
        {"mp4a", 0x40, 0, "MPEG-4 audio", true},
        {"mp4a", 0x6B, 0, "MP3", true},
        {"mp4a", 0, 0, "unknown (no decoder configuration)", true},
        {"enca", 0x40, 5, "HE-AAC, protected", true},
        {"alac", 0, 0, "ALAC", true},
        {"sowt", 0, 0, "PCM (little-endian)", false},
        {"ulaw", 0, 0, "\xC2\xB5-law", false},
        {"raw ", 0, 0, "PCM (8-bit unsigned)", false},
        {"fl64", 0, 0, "PCM (64-bit float)", false},
        {std::string("ms\0\x11", 4), 0, 0, "IMA ADPCM (WAV)", true},
        {"ms", 0, 0, "unknown", true},
        {"zzzz", 0, 0, "unknown", true},
        {"", 0, 0, "unknown (no sample entry)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velmor::CodecName(c.entry, c.objectTypeId, c.audioObjectType), c.name);
        EXPECT_EQ(velmor::CountsFrames(c.entry), c.frames);
    }
    EXPECT_EQ(velmor::ObjectTypeName(0x40), "MPEG-4 audio");
    EXPECT_EQ(velmor::ObjectTypeName(0x67), "MPEG-2 AAC LC");
    EXPECT_EQ(velmor::ObjectTypeName(0), "none");
    EXPECT_EQ(velmor::ObjectTypeName(0x20), "other");
    EXPECT_EQ(velmor::VideoCodecName(33), "H.264");
    EXPECT_EQ(velmor::VideoCodecName(velmor::kVideoAvc1), "H.264 (avc1)");
    EXPECT_EQ(velmor::VideoCodecName(velmor::kVideoDrms), "protected (drms)");
    EXPECT_EQ(velmor::VideoCodecName(velmor::kVideoOther), "other");
    EXPECT_EQ(velmor::VideoCodecName(34), "object type");
}

// Every status code has a message of its own; a number that is no code gets
// the general one.
TEST(FileApi, EveryStatusHasItsMessage) {
    // The general message is fetched through a number that is not a status, so the loop can
    // compare against the pointer's text and need not repeat it.
    const char* general = velmor::StatusMessage(static_cast<velmor::Status>(14));
    EXPECT_STREQ(general, "the file could not be read");
    std::vector<std::string> seen;
    for (unsigned code = 0; code <= 23; ++code) {
        const char* m = velmor::StatusMessage(static_cast<velmor::Status>(code));
        ASSERT_NE(m, nullptr);
        // These four numbers in the range 0 to 23 are not statuses. The other 20 must each have a
        // message that is neither the general one nor one already seen.
        if (code == 14 || code == 17 || code == 19 || code == 20) {
            EXPECT_STREQ(m, general) << code;
            continue;
        }
        EXPECT_STRNE(m, general) << code;
        // `seen` holds strings, so the search compares text. Two codes that shared the same words
        // in different literals would still be caught.
        EXPECT_EQ(std::find(seen.begin(), seen.end(), m), seen.end()) << code << ": " << m;
        seen.push_back(m);
    }
}

}  // namespace

namespace {

// The public catalogue is the library's table row for row, and finds an item
// by its four bytes.
TEST(FileApi, ItemCatalogue) {
    const std::vector<velmor::CatalogueItem>& rows = velmor::ItemCatalogue();
    ASSERT_FALSE(rows.empty());
    // A code of -1 marks an item that has no predefined code. Among these rows a maximum other
    // than 0 occurs only for the Number form.
    struct Case {
        std::string type;
        int code;
        velmor::ItemForm form;
        unsigned maximum;
        const char* name;
    } cases[] = {
        {"\xA9nam", 13, velmor::ItemForm::Text, 0, "title"},
        {"trkn", 0, velmor::ItemForm::Pair, 0, "track"},
        {"cpil", 2, velmor::ItemForm::Number, 1, "compilation"},
        {"stik", 10, velmor::ItemForm::Number, 255, "media-kind"},
        {"tmpo", 7, velmor::ItemForm::Number, 65535, "tempo"},
        {"gnre", 12, velmor::ItemForm::Genre, 0, "genre"},
        {"covr", -1, velmor::ItemForm::Picture, 0, "picture"},
        {"----", -1, velmor::ItemForm::Freeform, 0, "freeform"},
        {"soar", -1, velmor::ItemForm::Bytes, 0, "sort-artist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const velmor::CatalogueItem* item = velmor::FindCatalogueItem(c.type);
        ASSERT_NE(item, nullptr);
        // The length is given because the type is taken as exactly four bytes, without relying on
        // a zero byte after it.
        EXPECT_EQ(std::string(item->type, 4), c.type);
        EXPECT_EQ(item->code, c.code);
        EXPECT_EQ(item->form, c.form);
        EXPECT_EQ(item->maximum, c.maximum);
        EXPECT_STREQ(item->name, c.name);
        // The result must point into the catalogue itself, from the first row up to but not
        // including the end, and not to a copy.
        EXPECT_GE(item, rows.data());
        EXPECT_LT(item, rows.data() + rows.size());
    }
    EXPECT_EQ(velmor::FindCatalogueItem("zzzz"), nullptr);
    // A lookup needs all four bytes. "nam" is the tail of a known type and must not match it, and
    // neither may the empty string.
    EXPECT_EQ(velmor::FindCatalogueItem("nam"), nullptr);
    EXPECT_EQ(velmor::FindCatalogueItem(""), nullptr);
    // Every text code from 13 to 50 once, in code order.
    int next = 13;
    for (const velmor::CatalogueItem& r : rows)
        if (r.code >= 13) EXPECT_EQ(r.code, next++) << r.name;
    // `next` starts at 13 and moves on once per row with such a code. Ending at 51 means 38 rows,
    // and a gap, a repeat or a wrong order would already have failed inside the loop.
    EXPECT_EQ(next, 51);
}

}  // namespace
