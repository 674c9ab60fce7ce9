// The seven tag exports as a host calls them: the shared library loaded by
// name, handles from ReadM4A and WriteM4A, the records of the predefined and
// custom tags, and the text copies given back to the process heap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interface/export_calls.h"
#include "support/host_library.h"
#include "support/mp4_builder.h"
#include "tags/tag_test_support.h"

namespace {

using velmor::test::Atom;
using velmor::test::Bytes;
using velmor::test::Cat;
using velmor::test::Data;
using velmor::test::FileWithItems;
using velmor::test::Freeform;
using velmor::test::FullHeader;
using velmor::test::Hex;
using velmor::test::Item;
using velmor::test::Str;
using velmor::test::TempDir;
using velmor::test::UntaggedFile;
using velmor::test::Zeros;
using velmor_test::HostExports;

// A null result means the library is not available. Open turns it into a failed open, and tests
// that call the exports directly assert the pointer first.
const HostExports* Library() { return velmor_test::HostLibrary(); }

using velmor_test::GiveBack;

// A file in a temporary folder, opened through the library by ReadM4A (or
// WriteM4A) and closed at the end.
class HostFile {
public:
    // The outcome of Open is not reported here, so a test has to check handle() before it uses the
    // file. The helpers below go through e_ without checking it. With forSaving the same bytes are
    // opened by WriteM4A instead of ReadM4A.
    HostFile(const Bytes& bytes, bool forSaving = false) {
        e_ = Library();
        path_ = dir_.Write("host.m4a", bytes);
        Open(forSaving);
    }
    // Runs before the members are destroyed, so the handle is closed while dir_ still exists.
    // After an explicit successful Close this does nothing.
    ~HostFile() { Close(); }

    // Can be called again on the same path once Close has succeeded, which is how the save tests
    // read their results back. It overwrites handle_ without closing it, so an open handle must be
    // closed first.
    bool Open(bool forSaving) {
        if (!e_) return false;
        // Kept in a member because info_.path points into this string. A local string would leave
        // that pointer dangling after the return.
        wide_ = velmor::test::Utf16(path_);
        // Clears what an earlier open left, so statusField() after a failure shows what this call
        // wrote, or zero.
        std::memset(&info_, 0, sizeof info_);
        info_.path = reinterpret_cast<const velmor_char_t*>(wide_.c_str());
        bool ok = forSaving ? e_->WriteM4A(&info_) : e_->ReadM4A(&info_);
        handle_ = ok ? info_.handle : nullptr;
        return ok;
    }
    // With nothing open this counts as success. If the export fails, the handle is kept and the
    // destructor tries once more.
    bool Close() {
        if (!handle_) return true;
        bool ok = e_->CloseM4A(handle_);
        if (ok) handle_ = nullptr;
        return ok;
    }

    const HostExports& e() const { return *e_; }
    void* handle() const { return handle_; }
    const std::string& path() const { return path_; }
    // Reads the channels field of the open record. The save tests print it as the status when
    // WriteM4A gives no handle.
    uint16_t statusField() const { return info_.channels; }

    // GetPredefinedMeta with the record preset: text, length and total hold
    // markers that tell whether the call wrote them.
    struct Get {
        bool ok = false;
        uint16_t value = 0;
        uint16_t total = 0;
        // True when the text pointer changed at all, even to null. A genre number sets this but
        // not hasText, which needs a non-null pointer.
        bool textWritten = false;
        bool lengthWritten = false;
        bool hasText = false;
        std::string text;
        uint32_t length = 0;
    };
    // Returns the fields whether or not the call succeeded, because the tests also check what a
    // failed get leaves behind. A value of 0x4444 or a total of 0x5555 in the result means the
    // call did not touch that field.
    Get GetMeta(uint32_t code) {
        // Static, so its address cannot be that of a heap copy from the library. Comparing
        // pointers is then enough to tell whether text was written.
        static char marker[] = "marker";
        predefined_meta_t m;
        std::memset(&m, 0x5A, sizeof m);
        m.handle = handle_;
        // The record holds the code in one byte, so codes up to 255 arrive unchanged and 256 would
        // become 0.
        m.type = static_cast<uint8_t>(code);
        m.text = marker;
        m.length = 0x12345678;
        m.value = 0x4444;
        m.total = 0x5555;
        Get g;
        g.ok = e_->GetPredefinedMeta(&m);
        g.value = m.value;
        g.total = m.total;
        g.textWritten = m.text != marker;
        g.lengthWritten = m.length != 0x12345678;
        g.length = m.length;
        if (g.textWritten && m.text) {
            g.hasText = true;
            // Reads one byte past the reported length, so the copy must hold length + 1 bytes. For
            // "Rock" that is m.text[4].
            EXPECT_EQ(m.text[m.length], 0) << "the copy ends in a zero byte";
            g.text.assign(m.text, m.length);
            // The text belongs to the caller after a get. It is copied into g.text first, because
            // m.text must not be read once it is given back.
            GiveBack(m.text);
        }
        return g;
    }
    // Unused record fields are zero here, unlike in GetMeta, since nothing is read back from the
    // record. The cast only fits the record's non-const text field, which serves both directions.
    bool SetMeta(uint32_t code, uint16_t value, uint16_t total, const char* text) {
        predefined_meta_t m;
        std::memset(&m, 0, sizeof m);
        m.handle = handle_;
        m.type = static_cast<uint8_t>(code);
        m.text = const_cast<char*>(text);
        m.value = value;
        m.total = total;
        return e_->SetPredefinedMeta(&m);
    }

    struct Custom {
        bool ok = false;
        bool empty = false;  // both references none
        Bytes bytes;
    };
    Custom GetCustom(const char* name, uint16_t index = 0) {
        custom_meta_t m;
        // Fills the record with non-zero bytes, so null references afterwards show that the call
        // itself wrote them.
        std::memset(&m, 0xA5, sizeof m);
        m.itemName = name;
        m.index = index;
        Custom c;
        c.ok = e_->GetCustom(handle_, &m);
        c.empty = m.lengthRef == nullptr && m.payload == nullptr;
        if (c.ok && m.lengthRef) {
            // The length is reached through a pointer, so it is read only after a successful call
            // with a non-null reference. The bytes are copied at once, so the result stays usable
            // when a later set changes the item. Nothing is given back to the heap here, unlike
            // the text in GetMeta.
            uint32_t n = *m.lengthRef;
            if (n) c.bytes.assign(m.payload, m.payload + n);
        }
        return c;
    }
    // Empty bytes are passed as length 0 with a null pointer, which the tests use to remove an
    // item. The index is 32 bits wide here but 16 in GetCustom, so a set can carry values such as
    // 0x100 to show which bits count.
    bool SetCustom(const char* name, uint32_t index, const Bytes& bytes) {
        return e_->SetCustom(handle_, name, index, static_cast<uint32_t>(bytes.size()),
                             bytes.empty() ? nullptr : bytes.data());
    }
    // Gives -1 when the call fails, which no real count can equal. A call that returned true
    // without writing would show up as 48879, the starting 0xBEEF.
    int Count() {
        uint16_t count = 0xBEEF;
        if (!e_->GetCoverArtCount(handle_, &count)) return -1;
        return count;
    }

private:
    const HostExports* e_ = nullptr;
    // Declared as a member so the folder lives as long as the fixture, which lets a test reopen or
    // read the file after Close.
    TempDir dir_;
    std::string path_;
    std::u16string wide_;
    velmor_info_t info_;
    void* handle_ = nullptr;
};

// ------------------------------------------------------- predefined tags

enum class Kind { kPair, kFlagOrValue, kValueClearsTotal, kMediaKind, kGenre, kText };

// One row per tag code: what to set, what to expect back and how to clear it. The kind decides how
// the total behaves on a get: pairs return it, kValueClearsTotal writes 0, and flags and the media
// kind leave the caller's number in place. Genre and text rows are checked by their text instead.
struct CodeCase {
    uint32_t code;
    Kind kind;
    uint16_t value;  // set
    uint16_t total;
    // Differs from value where the stored form is narrower. Code 5 is set to 300 and reads 44,
    // since 300 - 256 = 44, and code 2 is set to 0x0101 and reads 1.
    uint16_t readValue;  // what a get yields afterwards
    const char* text;
    // The number that removes the tag: 99 for the media kind, because 0 does not stand for absent
    // there, and 0 for the other rows.
    uint16_t clearValue;
};

std::vector<CodeCase> AllCodes() {
    std::vector<CodeCase> cases = {
        {0, Kind::kPair, 7, 9, 7, nullptr, 0},
        {1, Kind::kPair, 2, 3, 2, nullptr, 0},
        {2, Kind::kFlagOrValue, 0x0101, 0, 1, nullptr, 0},
        {3, Kind::kFlagOrValue, 1, 0, 1, nullptr, 0},
        {4, Kind::kValueClearsTotal, 2, 0, 2, nullptr, 0},
        {5, Kind::kValueClearsTotal, 300, 0, 44, nullptr, 0},
        {6, Kind::kValueClearsTotal, 4, 0, 4, nullptr, 0},
        {7, Kind::kFlagOrValue, 120, 0, 120, nullptr, 0},
        {8, Kind::kValueClearsTotal, 4, 0, 4, nullptr, 0},
        {9, Kind::kValueClearsTotal, 12, 0, 12, nullptr, 0},
        {10, Kind::kMediaKind, 21, 0, 21, nullptr, 99},
        {11, Kind::kValueClearsTotal, 1, 0, 1, nullptr, 0},
        {12, Kind::kGenre, 0, 0, 0, "Jazz", 0},
    };
    // Codes 13 to 50 behave alike, so 38 generated rows join the 13 written out above, 51 in all.
    for (uint32_t code = 13; code <= 50; ++code)
        cases.push_back({code, Kind::kText, 0, 0, 0, "text of a tag", 0});
    return cases;
}

// Checks what a get of an absent tag leaves in the record.
void ExpectAbsent(const CodeCase& c, const HostFile::Get& g) {
    // Absence looks different by kind. Only text tags make the call return false; the others
    // succeed and report a default number.
    switch (c.kind) {
        case Kind::kText:
            EXPECT_FALSE(g.ok);
            EXPECT_FALSE(g.textWritten);
            EXPECT_FALSE(g.lengthWritten);
            // The record started at 0x4444, so a 0 here shows that the value is written even
            // though the call fails.
            EXPECT_EQ(g.value, 0);
            break;
        case Kind::kGenre:
            // An absent genre still returns true, so a host can tell it from a present one only by
            // the untouched text and length.
            EXPECT_TRUE(g.ok);
            EXPECT_FALSE(g.textWritten);
            EXPECT_FALSE(g.lengthWritten);
            EXPECT_EQ(g.value, 0);
            break;
        case Kind::kMediaKind:
            EXPECT_TRUE(g.ok);
            // The default for a missing media kind is 99, the same number that clears it when set.
            EXPECT_EQ(g.value, 99);
            EXPECT_EQ(g.total, 0x5555);
            break;
        default:
            EXPECT_TRUE(g.ok);
            EXPECT_EQ(g.value, 0);
            EXPECT_EQ(g.total, 0x5555) << "a failed read leaves the total";
            break;
    }
}

TEST(PredefinedMetaExports, EveryCodeGetsSetsAndClears) {
    std::vector<CodeCase> cases = AllCodes();
    ASSERT_EQ(cases.size(), 51u);
    // One file serves all the codes, and each is cleared before the next begins. A set that also
    // touched the tag of a later code would therefore fail that code's first absent check.
    HostFile f(UntaggedFile());
    ASSERT_NE(f.handle(), nullptr);
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.code);
        ExpectAbsent(c, f.GetMeta(c.code));

        ASSERT_TRUE(f.SetMeta(c.code, c.value, c.total, c.text));
        HostFile::Get g = f.GetMeta(c.code);
        EXPECT_TRUE(g.ok);
        switch (c.kind) {
            case Kind::kPair:
                EXPECT_EQ(g.value, c.readValue);
                EXPECT_EQ(g.total, c.total);
                break;
            case Kind::kValueClearsTotal:
                EXPECT_EQ(g.value, c.readValue);
                // The marker 0x5555 must be gone: for a present tag of this kind the get writes a
                // zero total, while for an absent one it leaves the total alone.
                EXPECT_EQ(g.total, 0);
                break;
            case Kind::kFlagOrValue:
            case Kind::kMediaKind:
                EXPECT_EQ(g.value, c.readValue);
                EXPECT_EQ(g.total, 0x5555) << "the total is left alone";
                break;
            case Kind::kGenre:
            case Kind::kText:
                EXPECT_TRUE(g.hasText);
                EXPECT_EQ(g.text, c.text);
                EXPECT_EQ(g.length, std::strlen(c.text));
                EXPECT_EQ(g.value, 0);
                break;
        }

        // The clearing value removes the tag; clearing again succeeds.
        const char* clearText = (c.code % 2) ? "" : nullptr;
        // Odd codes clear with an empty string and even codes with null, so the text tags cover
        // both forms: 13 uses "" and 14 uses null.
        ASSERT_TRUE(f.SetMeta(c.code, c.clearValue, 0, clearText));
        ExpectAbsent(c, f.GetMeta(c.code));
        ASSERT_TRUE(f.SetMeta(c.code, c.clearValue, 0, clearText));
        ExpectAbsent(c, f.GetMeta(c.code));
    }
}

TEST(PredefinedMetaExports, CodesAboveFiftySelectNothing) {
    HostFile f(FileWithItems({Item("\xA9" "nam", Str("Title"), 1)}));
    ASSERT_NE(f.handle(), nullptr);
    // All four fit in the record's one-byte type, so none of them wraps round to a valid code. 51
    // is the first code past the last row of AllCodes.
    for (uint32_t code : {51u, 60u, 128u, 255u}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(f.SetMeta(code, 1, 1, "x"));
        HostFile::Get g = f.GetMeta(code);
        EXPECT_FALSE(g.ok);
        EXPECT_EQ(g.value, 0);
        EXPECT_EQ(g.total, 0x5555);
        EXPECT_FALSE(g.textWritten);
        EXPECT_FALSE(g.lengthWritten);
    }
    // The refused sets must not have reached the title that was in the file from the start.
    EXPECT_EQ(f.GetMeta(13).text, "Title");
}

TEST(PredefinedMetaExports, GenreNumberAndText) {
    // The two payload bytes are a big-endian number, 0x0011 = 17, which the get returns in the
    // length field with a null text pointer.
    HostFile f(FileWithItems({Item("gnre", Hex("00 11"))}));
    ASSERT_NE(f.handle(), nullptr);
    HostFile::Get g = f.GetMeta(12);
    EXPECT_TRUE(g.ok);
    EXPECT_TRUE(g.textWritten);
    EXPECT_FALSE(g.hasText) << "a number comes without text";
    EXPECT_EQ(g.length, 17u);

    ASSERT_TRUE(f.SetMeta(12, 0, 0, "Rock"));
    g = f.GetMeta(12);
    EXPECT_EQ(g.text, "Rock");
    EXPECT_EQ(g.length, 4u);
    // When both a number and a text are given, the number wins: 22 replaces "Rock" and the text is
    // dropped.
    ASSERT_TRUE(f.SetMeta(12, 22, 0, "ignored"));
    g = f.GetMeta(12);
    EXPECT_FALSE(g.hasText);
    EXPECT_EQ(g.length, 22u);
}

TEST(PredefinedMetaExports, ReadsTheValuesOfATaggedFile) {
    // In trkn the second pair of bytes is the track and the third is the total, so 00 03 and 00 0C
    // read as 3 of 12. The stik byte 0x17 reads as 23.
    HostFile f(FileWithItems({Item("cpil", Hex("01"), 21), Item("trkn", Hex("00 00 00 03 00 0C 00 00")),
                              Item("stik", Hex("17")), Item("aART", Str("Band"))}));
    ASSERT_NE(f.handle(), nullptr);
    HostFile::Get g = f.GetMeta(2);
    EXPECT_EQ(g.value, 1);
    EXPECT_EQ(g.total, 0x5555);
    g = f.GetMeta(0);
    EXPECT_EQ(g.value, 3);
    EXPECT_EQ(g.total, 12);
    EXPECT_EQ(f.GetMeta(10).value, 23);
    EXPECT_EQ(f.GetMeta(29).text, "Band");
}

TEST(PredefinedMetaExports, MediaKindsAboveOneByteAreRefused) {
    HostFile f(FileWithItems({Item("stik", Hex("01"))}));
    ASSERT_NE(f.handle(), nullptr);
    // 256 is refused outright instead of being cut to its low byte, as code 5 does with 300, so
    // the stored 1 must survive. 255 is the largest value accepted.
    EXPECT_FALSE(f.SetMeta(10, 256, 0, nullptr));
    EXPECT_EQ(f.GetMeta(10).value, 1);
    EXPECT_TRUE(f.SetMeta(10, 255, 0, nullptr));
    EXPECT_EQ(f.GetMeta(10).value, 255);
}

TEST(PredefinedMetaExports, NullRecordsAndHandlesGiveFalse) {
    const HostExports* e = Library();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->GetPredefinedMeta(nullptr));
    EXPECT_FALSE(e->SetPredefinedMeta(nullptr));
    predefined_meta_t m;
    std::memset(&m, 0, sizeof m);
    // With a valid type and text in the record, the null handle is the only reason left for both
    // calls to fail.
    m.type = 13;
    m.text = const_cast<char*>("x");
    EXPECT_FALSE(e->SetPredefinedMeta(&m));
    EXPECT_FALSE(e->GetPredefinedMeta(&m));
}

// ------------------------------------------------------ custom exports

TEST(CustomExports, APictureOnAnUntaggedFile) {
    HostFile f(UntaggedFile());
    ASSERT_NE(f.handle(), nullptr);
    EXPECT_EQ(f.Count(), 0);
    Bytes image(300);
    // The values wrap modulo 256, so bytes 0 and 256 are both zero. An export that treated the
    // picture as a C string would cut it short.
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    ASSERT_TRUE(f.SetCustom("cover", 0, image));
    EXPECT_EQ(f.Count(), 1);
    HostFile::Custom c = f.GetCustom("cover", 0);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, image);
    EXPECT_TRUE(f.e().CustomHasData(f.handle(), "cover"));

    c = f.GetCustom("cover", 1);
    EXPECT_FALSE(c.ok);
    EXPECT_TRUE(c.empty);
}

TEST(CustomExports, PictureIndexesUseTheirLowEightBits) {
    HostFile f(FileWithItems({Atom("covr", {Data(Str("one")), Data(Str("two"))})}));
    ASSERT_NE(f.handle(), nullptr);
    ASSERT_EQ(f.Count(), 2);
    // 0x100 has low eight bits of 0, so this replaces the first picture and the count stays 2.
    ASSERT_TRUE(f.SetCustom("cover", 0x100, Str("new first")));
    EXPECT_EQ(f.Count(), 2);
    EXPECT_EQ(f.GetCustom("cover", 0).bytes, Str("new first"));
    // Index 9 lies past the two pictures, so the set appends, and the new one lands at index 2
    // rather than 9. The names here and in the next get also show that the start "cover" is enough
    // to select the pictures.
    ASSERT_TRUE(f.SetCustom("coverart", 9, Str("three")));
    EXPECT_EQ(f.Count(), 3);
    EXPECT_EQ(f.GetCustom("cover-whatever", 2).bytes, Str("three"));
    // Removal beyond the pictures fails, and changes nothing.
    EXPECT_FALSE(f.SetCustom("cover", 5, Bytes()));
    EXPECT_EQ(f.Count(), 3);
    // Removing picture 1 moves the later ones down, so "three" goes from index 2 to index 1.
    EXPECT_TRUE(f.SetCustom("cover", 1, Bytes()));
    EXPECT_EQ(f.Count(), 2);
    EXPECT_EQ(f.GetCustom("cover", 1).bytes, Str("three"));
}

// With more than 128 pictures the eighth bit counts and the ninth does not:
// 0x80 is picture 128 (not 0, as seven bits would make it), and 0x17F is
// picture 127 (not 383, which is beyond the pictures).
TEST(CustomExports, PictureIndexesKeepTheEighthBitAndDropTheNinth) {
    // Must stay above 128, so that index 0x80 names an existing picture and is not just an append
    // past the end.
    const int kPictures = 130;
    std::vector<Atom> pictures;
    // Each payload spells its own index, so a misplaced write or removal shows which picture was
    // hit.
    for (int i = 0; i < kPictures; ++i) pictures.push_back(Data(Str("p" + std::to_string(i))));
    HostFile f(FileWithItems({Atom("covr", pictures)}));
    ASSERT_NE(f.handle(), nullptr);
    ASSERT_EQ(f.Count(), kPictures);

    ASSERT_TRUE(f.SetCustom("cover", 0x80, Str("new 128")));
    EXPECT_EQ(f.Count(), kPictures);
    EXPECT_EQ(f.GetCustom("cover", 128).bytes, Str("new 128"));
    EXPECT_EQ(f.GetCustom("cover", 0).bytes, Str("p0"));

    ASSERT_TRUE(f.SetCustom("cover", 0x17F, Bytes()));  // removes picture 127
    EXPECT_EQ(f.Count(), kPictures - 1);
    EXPECT_EQ(f.GetCustom("cover", 126).bytes, Str("p126"));
    // Picture 128 has moved into the gap at 127, while 126, below the gap, stays where it was.
    EXPECT_EQ(f.GetCustom("cover", 127).bytes, Str("new 128"));
}

TEST(CustomExports, FreeformItemsByName) {
    HostFile f(UntaggedFile());
    ASSERT_NE(f.handle(), nullptr);
    ASSERT_TRUE(f.SetCustom("REMIXEDBY", 0, Str("abcde")));
    EXPECT_TRUE(f.e().CustomHasData(f.handle(), "REMIXEDBY"));
    EXPECT_EQ(f.GetCustom("REMIXEDBY").bytes, Str("abcde"));
    // A shorter name finds the item by its beginning, but the match is case-sensitive, as the
    // lower-case lookup below shows.
    EXPECT_EQ(f.GetCustom("REMI").bytes, Str("abcde"));
    HostFile::Custom none = f.GetCustom("remixedby");
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(none.empty);

    ASSERT_TRUE(f.SetCustom("REMIXEDBY", 0, Bytes()));
    EXPECT_FALSE(f.e().CustomHasData(f.handle(), "REMIXEDBY"));
    EXPECT_FALSE(f.GetCustom("REMIXEDBY").ok);
}

TEST(CustomExports, CommentIsAskedThroughItsTextTag) {
    HostFile f(FileWithItems({Item("\xA9" "cmt", Str("a comment"), 1)}));
    ASSERT_NE(f.handle(), nullptr);
    EXPECT_TRUE(f.e().CustomHasData(f.handle(), "comment"));
    EXPECT_FALSE(f.GetCustom("comment").ok) << "GetCustom has no comment case";
}

TEST(CustomExports, DeleteMetaOnceThenNothing) {
    HostFile f(FileWithItems({Item("\xA9" "nam", Str("T"), 1), Atom("covr", {Data(Str("i"))})}));
    ASSERT_NE(f.handle(), nullptr);
    EXPECT_TRUE(f.e().DeleteMeta(f.handle()));
    // The second call has nothing left to delete and reports that with false.
    EXPECT_FALSE(f.e().DeleteMeta(f.handle()));
    EXPECT_EQ(f.Count(), 0);
    EXPECT_FALSE(f.GetMeta(13).ok);
}

TEST(CustomExports, NullArgumentsGiveFalse) {
    HostFile f(UntaggedFile());
    ASSERT_NE(f.handle(), nullptr);
    const HostExports& e = f.e();
    EXPECT_FALSE(e.GetCustom(f.handle(), nullptr));
    custom_meta_t m;
    std::memset(&m, 0, sizeof m);
    // The record is valid but its itemName is null, a separate case from the null record above.
    EXPECT_FALSE(e.GetCustom(f.handle(), &m));
    EXPECT_FALSE(e.CustomHasData(f.handle(), nullptr));
    EXPECT_FALSE(e.SetCustom(f.handle(), nullptr, 0, 1, "x"));
    EXPECT_FALSE(e.GetCoverArtCount(f.handle(), nullptr));
    // A non-zero length with null data is refused. It is not taken as a removal, nor does it add
    // an empty picture, as the count below confirms.
    EXPECT_FALSE(e.SetCustom(f.handle(), "cover", 0, 4, nullptr));
    EXPECT_EQ(f.Count(), 0);
}

TEST(CustomExports, AReadHandleRefusesReplacingAFreeformPayloadOnly) {
    Bytes bytes = FileWithItems({Freeform("com.apple.iTunes", "iTunNORM", Str("old"))});
    HostFile f(bytes);
    ASSERT_NE(f.handle(), nullptr);
    // Only replacing the existing payload is refused on a read handle. The sets below, of a title
    // and of a new freeform name, succeed in memory, yet the file keeps its bytes after Close.
    EXPECT_FALSE(f.SetCustom("iTunNORM", 0, Str("new")));
    EXPECT_EQ(f.GetCustom("iTunNORM").bytes, Str("old"));
    EXPECT_TRUE(f.SetMeta(13, 0, 0, "title"));
    EXPECT_TRUE(f.SetCustom("Other", 0, Str("v")));
    ASSERT_TRUE(f.Close());
    EXPECT_EQ(velmor::test::ReadFile(f.path()), bytes) << "a read handle writes nothing";
}

TEST(CustomExports, CorpusPicturesBesideOtherCovrChildren) {
    for (const char* name : {"taglib/covr-junk.m4a", "mutagen/covr-with-name.m4a"}) {
        SCOPED_TRACE(name);
        Bytes bytes = velmor::test::ReadFile(velmor::test::CorpusPath(name));
        ASSERT_FALSE(bytes.empty());
        HostFile f(bytes);
        ASSERT_NE(f.handle(), nullptr);
        // Only the data children count as pictures, and their indexes run on without gaps past the
        // other children of covr.
        EXPECT_EQ(f.Count(), 2);
        EXPECT_EQ(f.GetCustom("cover", 0).bytes.size(), 79u);
        EXPECT_EQ(f.GetCustom("cover", 1).bytes.size(), 287u);
        EXPECT_FALSE(f.GetCustom("cover", 2).ok);
        EXPECT_TRUE(f.e().CustomHasData(f.handle(), "cover"));
        EXPECT_TRUE(f.e().CustomHasData(f.handle(), "iTunNORM"));
        EXPECT_EQ(f.GetMeta(14).text, "Test Artist");
    }
}

// ---------------------------------------------------------- bad input

TEST(TagExportsOnBadInput, DamagedItemsReadAsAbsent) {
    // Payloads of wrong lengths, an item without data, a covr child that is
    // not data, and freeform items missing their mean or name.
    HostFile f(FileWithItems({Item("trkn", Hex("00 00 00 03 00 0C")), Item("cpil", Hex("01 01")),
                              Item("tmpo", Hex("78")), Atom("\xA9" "nam"),
                              Item("gnre", Hex("11")), Item("\xA9" "gen", Str("Jazz"), 1),
                              Atom("covr", {Atom("name", Cat({FullHeader(0, 0), Str("x")}))}),
                              Freeform("", "NoMean", Str("v"), false),
                              Freeform("m", "", Str("lost"), true, false),
                              Freeform("m", "Unreachable", Str("u"))}));
    ASSERT_NE(f.handle(), nullptr);
    HostFile::Get g = f.GetMeta(0);
    // A six-byte trkn is treated like a missing one: the call succeeds, the value is 0 and the
    // total keeps its marker.
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.value, 0);
    EXPECT_EQ(g.total, 0x5555);
    // The flag payload is one byte too long and the tempo payload one byte too short, and both
    // read as 0 rather than as a partial number.
    EXPECT_EQ(f.GetMeta(2).value, 0);
    EXPECT_EQ(f.GetMeta(7).value, 0);
    EXPECT_FALSE(f.GetMeta(13).ok);
    g = f.GetMeta(12);
    EXPECT_TRUE(g.ok);
    EXPECT_FALSE(g.textWritten) << "a one-byte gnre hides the text genre";
    EXPECT_EQ(f.Count(), 0);
    EXPECT_FALSE(f.GetCustom("cover", 0).ok);
    EXPECT_FALSE(f.e().CustomHasData(f.handle(), "cover"));
    // A freeform item without a mean is still found by its name.
    EXPECT_EQ(f.GetCustom("NoMean").bytes, Str("v"));
    // This item has both mean and name, but it follows one that lacks a name, and the lookup does
    // not get to it.
    EXPECT_FALSE(f.GetCustom("Unreachable").ok);
}

TEST(TagExportsOnBadInput, ShortDataAtomsFailTheRead) {
    // The payloads are 0, 1 and 7 bytes long, all shorter than the 8 bytes that precede the value
    // in a data atom. Here the whole open fails, whereas the damaged items above only read as
    // absent.
    for (const Bytes& payload : {Bytes(), Hex("00"), Hex("00 00 00 01 00 00 00")}) {
        SCOPED_TRACE(payload.size());
        HostFile f(FileWithItems({Atom("\xA9" "nam", {Atom("data", payload)})}));
        EXPECT_EQ(f.handle(), nullptr);
    }
}

// -------------------------------------------------------------- saving

TEST(TagExportsThroughASave, TagsSetOnAWriteHandleAreInTheFileAfterClosing) {
    HostFile f(UntaggedFile(), true);
    ASSERT_NE(f.handle(), nullptr) << "status " << f.statusField();
    ASSERT_TRUE(f.SetMeta(13, 0, 0, "Saved title"));
    ASSERT_TRUE(f.SetMeta(0, 4, 10, nullptr));
    ASSERT_TRUE(f.SetMeta(12, 0, 0, "Genre"));
    ASSERT_TRUE(f.SetCustom("cover", 0, Str("picture bytes")));
    ASSERT_TRUE(f.SetCustom("MusicBrainz Album Id", 0, Str("9e873859")));
    // Closing a write handle is what puts the tags in the file, so it must succeed before the
    // reopen below.
    ASSERT_TRUE(f.Close());

    ASSERT_TRUE(f.Open(false));
    EXPECT_EQ(f.GetMeta(13).text, "Saved title");
    HostFile::Get g = f.GetMeta(0);
    EXPECT_EQ(g.value, 4);
    EXPECT_EQ(g.total, 10);
    EXPECT_EQ(f.GetMeta(12).text, "Genre");
    EXPECT_EQ(f.Count(), 1);
    EXPECT_EQ(f.GetCustom("cover", 0).bytes, Str("picture bytes"));
    EXPECT_EQ(f.GetCustom("MusicBrainz Album Id").bytes, Str("9e873859"));
}

// A set that gives an item what it holds changes nothing, so that a host
// that writes back what it read loses nothing (a second artist another tool
// stored, a text's type indicator) and the save writes no byte; a set of
// anything else changes the file as before.
TEST(TagExportsThroughASave, WritingBackWhatAnItemHoldsChangesNothing) {
    Atom twoArtists = Atom("\xA9" "ART", {Data(Str("One"), 1), Data(Str("Two"), 1)});
    Atom trackOf12 = Item("trkn", Hex("00 00 00 03 00 0C 00 00"));
    Atom textGenre = Item("\xA9" "gen", Str("Jazz"), 1);
    Atom numberGenre = Item("gnre", Hex("00 08"));
    // Each row names the items in the file, the single set made on it and whether the saved bytes
    // should then differ.
    struct Case {
        const char* name;
        std::vector<Atom> items;
        uint32_t code;
        uint16_t value;
        uint16_t total;
        const char* text;
        // A matching value is not always enough for false. Setting genre 8 over a gnre of 8
        // changes nothing, but with a text genre beside it the same set alters the file. Likewise
        // only the first of two artists is compared, so setting "Two" is a change.
        bool changes;
    } cases[] = {
        {"the first of two artists", {twoArtists}, 14, 0, 0, "One", false},
        {"the second of two artists", {twoArtists}, 14, 0, 0, "Two", true},
        {"the first artist with one more byte", {twoArtists}, 14, 0, 0, "One ", true},
        {"a title of indicator 0", {Item("\xA9" "nam", Str("T"), 0)}, 13, 0, 0, "T", false},
        {"track 3 of 12", {trackOf12}, 0, 3, 12, nullptr, false},
        {"track 3 of 13", {trackOf12}, 0, 3, 13, nullptr, true},
        {"a tempo of 120", {Item("tmpo", Hex("00 78"), 21)}, 7, 120, 0, nullptr, false},
        {"a one-byte rating read as 1", {Item("rtng", Hex("01"), 21)}, 6, 1, 0, nullptr, false},
        {"no media kind, written as 99", {}, 10, 99, 0, nullptr, false},
        {"a text genre", {textGenre}, 12, 0, 0, "Jazz", false},
        {"a gnre number", {numberGenre}, 12, 8, 0, nullptr, false},
        {"a gnre number beside a text genre", {numberGenre, textGenre}, 12, 8, 0, nullptr, true},
        {"a text genre beside a gnre of 0", {Item("gnre", Hex("00 00")), textGenre}, 12, 0, 0,
         "Jazz", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes original = FileWithItems(c.items);
        HostFile f(original, true);
        ASSERT_NE(f.handle(), nullptr) << "status " << f.statusField();
        // The set has to return true even when it changes nothing, so the return value does not
        // tell a host whether the file will differ.
        ASSERT_TRUE(f.SetMeta(c.code, c.value, c.total, c.text));
        ASSERT_TRUE(f.Close());
        // Read only after Close, when the save is done, and compared whole, so a rewrite that kept
        // the tags but moved other bytes would also be caught.
        Bytes after = velmor::test::ReadFile(f.path());
        if (c.changes) {
            EXPECT_FALSE(after == original);
        } else {
            EXPECT_TRUE(after == original) << "the file changed";
        }
    }
}

TEST(TagExportsThroughASave, ReplacingAFreeformPayloadWorksOnAWriteHandle) {
    HostFile f(FileWithItems({Freeform("com.apple.iTunes", "iTunNORM", Str("old"))}), true);
    ASSERT_NE(f.handle(), nullptr) << "status " << f.statusField();
    // The same replacement that a read handle refuses succeeds here. The delete and second set
    // that follow show that the name can be added afresh in the same session, and only that last
    // value is in the saved file.
    ASSERT_TRUE(f.SetCustom("iTunNORM", 0, Str("new value")));
    ASSERT_TRUE(f.e().DeleteMeta(f.handle()));
    ASSERT_TRUE(f.SetCustom("iTunNORM", 0, Str("again")));
    ASSERT_TRUE(f.Close());
    ASSERT_TRUE(f.Open(false));
    EXPECT_EQ(f.GetCustom("iTunNORM").bytes, Str("again"));
    EXPECT_FALSE(f.GetMeta(13).ok);
}

}  // namespace
