// Pictures, freeform items and the removal of all tags on the tree in memory,
// with covr items that hold other atoms besides pictures and freeform items
// that lack their parts.
#include <gtest/gtest.h>

#include <string>

#include "tags/custom_tags.h"
#include "tags/tag_test_support.h"
#include "tags/text_tags.h"

namespace velmor {
namespace test {
namespace {

const char kCovr[] = "moov.udta.meta.ilst.covr";

// The step of 31 is odd, so the values repeat only after 256 bytes, and a shifted or truncated
// copy shows up. Seed 3 gives 3, 34, 65.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31);
    return b;
}

// Picture `index` as bytes, or "absent" when GetCoverArt fails (it must then
// leave both references empty).
struct Got {
    // True with empty bytes means that the entry exists but holds nothing, which the tests keep
    // apart from an absent one.
    bool ok = false;
    Bytes bytes;
};

Got Picture(TagFile& t, uint16_t index) {
    Got g;
    // Both references start at a non-null placeholder, so the null checks below prove that a
    // failing call cleared them instead of leaving them alone.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&g);
    const uint32_t* length = reinterpret_cast<const uint32_t*>(&g);
    g.ok = GetCoverArt(t.file(), index, &bytes, &length);
    if (!g.ok) {
        EXPECT_EQ(bytes, nullptr);
        EXPECT_EQ(length, nullptr);
        return g;
    }
    EXPECT_NE(length, nullptr);
    // For an empty picture the length reference must still be valid and point at zero; the bytes
    // reference is not checked then.
    if (length && *length) {
        EXPECT_NE(bytes, nullptr);
        if (bytes) g.bytes.assign(bytes, bytes + *length);
    }
    return g;
}

// Works as Picture does, with the same placeholder start, but looks the entry up by name.
Got ReadFreeform(TagFile& t, const char* name) {
    Got g;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&g);
    const uint32_t* length = reinterpret_cast<const uint32_t*>(&g);
    g.ok = GetFreeformItem(t.file(), name, &bytes, &length);
    if (!g.ok) {
        EXPECT_EQ(bytes, nullptr);
        EXPECT_EQ(length, nullptr);
        return g;
    }
    EXPECT_NE(length, nullptr);
    if (length && *length) g.bytes.assign(bytes, bytes + *length);
    return g;
}

Atom Covr(const std::vector<Atom>& children) { return Atom("covr", children); }
// The text follows four zero bytes of version and flags and has no terminator: "label" makes an
// atom of 8 + 4 + 5 = 17 bytes.
Atom NameAtom(const std::string& text) { return Atom("name", Cat({FullHeader(0, 0), Str(text)})); }

// ------------------------------------------------------------- pictures

TEST(CoverArt, TheFirstPictureCreatesCovrWithOneDataChild) {
    TagFile t(UntaggedFile());
    ASSERT_TRUE(t.ok());
    Bytes image = Pattern(1000, 3);
    ASSERT_TRUE(SetCoverArt(t.file(), 0, 1000, image.data()));
    EXPECT_EQ(t.Children(kCovr), "data");
    EXPECT_EQ(t.Flags("moov.udta.meta.ilst.covr.data"), 0u);
    EXPECT_EQ(CountCoverArt(t.file()), 1);
    Got g = Picture(t, 0);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.bytes, image);
    // Comparing the whole written meta also catches a stray atom or a wrong size, which the reads
    // above would miss.
    EXPECT_EQ(t.WriteAtom("moov.udta.meta"), Of(Meta({Covr({Data(image)})})));
}

TEST(CoverArt, AFirstPictureFillsTheNewCovrWhateverTheIndex) {
    // With no picture stored yet the index does not choose a position: 1, 5 and 255 all end up as
    // picture 0, and no empty pictures are put in front.
    for (uint8_t index : {1, 5, 255}) {
        SCOPED_TRACE(int(index));
        TagFile t(UntaggedFile());
        ASSERT_TRUE(t.ok());
        Bytes image = Pattern(10, index);
        ASSERT_TRUE(SetCoverArt(t.file(), index, 10, image.data()));
        EXPECT_EQ(CountCoverArt(t.file()), 1);
        EXPECT_EQ(Picture(t, 0).bytes, image);
        EXPECT_FALSE(Picture(t, 1).ok);
    }
}

TEST(CoverArt, SmallIndexesReplaceLargerOnesAppendAtTheEnd) {
    Bytes a = Pattern(5, 1), b = Pattern(6, 2), c = Pattern(7, 3), d = Pattern(8, 4);
    // The two type indicators differ from each other and from 0, the value of a new picture, so
    // the flags tell which atom was reused.
    TagFile t(FileWithItems({Covr({Data(a, 13), Data(b, 14)})}));
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(CountCoverArt(t.file()), 2);

    // Index 7 lies past the two pictures, so the new one becomes picture 2 and leaves no gap.
    ASSERT_TRUE(SetCoverArt(t.file(), 7, uint32_t(c.size()), c.data()));
    EXPECT_EQ(CountCoverArt(t.file()), 3);
    EXPECT_EQ(Picture(t, 2).bytes, c);
    // Path indexes count from zero among atoms of the same type, so data[2] is the picture just
    // appended.
    EXPECT_EQ(t.Flags("moov.udta.meta.ilst.covr.data[2]"), 0u);

    // Index 0 is taken, so the count stays at 3 and the neighbour keeps its bytes.
    ASSERT_TRUE(SetCoverArt(t.file(), 0, uint32_t(d.size()), d.data()));
    EXPECT_EQ(CountCoverArt(t.file()), 3);
    EXPECT_EQ(Picture(t, 0).bytes, d);
    EXPECT_EQ(Picture(t, 1).bytes, b);
    // A replaced picture keeps the type indicator it was read with.
    EXPECT_EQ(t.Flags("moov.udta.meta.ilst.covr.data"), 13u);
    EXPECT_FALSE(Picture(t, 3).ok);

    // Index 3 equals the count, the lowest index that appends instead of replacing.
    ASSERT_TRUE(SetCoverArt(t.file(), 3, uint32_t(a.size()), a.data()));
    EXPECT_EQ(CountCoverArt(t.file()), 4);
    EXPECT_EQ(Picture(t, 3).bytes, a);
}

TEST(CoverArt, LengthZeroRemovesAPictureAndKeepsTheEmptyCovr) {
    Bytes a = Pattern(5, 1), b = Pattern(6, 2);
    TagFile t(FileWithItems({Covr({Data(a), Data(b)})}));
    ASSERT_TRUE(t.ok());
    // The later picture moves down: b becomes picture 0, which is why the second removal uses
    // index 0 again.
    ASSERT_TRUE(SetCoverArt(t.file(), 0, 0, nullptr));
    EXPECT_EQ(CountCoverArt(t.file()), 1);
    EXPECT_EQ(Picture(t, 0).bytes, b);
    ASSERT_TRUE(SetCoverArt(t.file(), 0, 0, nullptr));
    EXPECT_EQ(CountCoverArt(t.file()), 0);
    // What remains is a bare header: the size 8 and the four letters of "covr".
    EXPECT_EQ(t.WriteAtom(kCovr), Hex("00 00 00 08 63 6F 76 72"));
    // Nothing left to remove, and nothing is created.
    EXPECT_TRUE(SetCoverArt(t.file(), 0, 0, nullptr));
    EXPECT_TRUE(SetCoverArt(t.file(), 3, 0, nullptr));
    EXPECT_EQ(t.Children(kCovr), "");
}

TEST(CoverArt, RemovingBeyondThePicturesRaisesTheArrayError) {
    TagFile t(FileWithItems({Covr({Data(Pattern(4, 1))})}));
    ASSERT_TRUE(t.ok());
    // As long as a picture exists, an index past the end is an error. Index 1 is the boundary, one
    // past the only picture; the empty covr in the test above accepts 3 without complaint.
    EXPECT_TRUE(RaisesLibraryError([&] { SetCoverArt(t.file(), 3, 0, nullptr); }));
    EXPECT_TRUE(RaisesLibraryError([&] { SetCoverArt(t.file(), 1, 0, nullptr); }));
    EXPECT_EQ(CountCoverArt(t.file()), 1);
}

TEST(CoverArt, WithoutAnyPictureRemovingCreatesNothing) {
    TagFile t(UntaggedFile());
    ASSERT_TRUE(t.ok());
    // Removal must not build the path to the item list on its way: moov still has no udta
    // afterwards.
    EXPECT_TRUE(SetCoverArt(t.file(), 3, 0, nullptr));
    EXPECT_EQ(t.Children("moov"), "mvhd trak");
    EXPECT_EQ(CountCoverArt(t.file()), 0);
    EXPECT_FALSE(Picture(t, 0).ok);
}

TEST(CoverArt, AMissingPayloadWithALengthChangesNothing) {
    TagFile t(FileWithItems({Covr({Data(Pattern(4, 1))})}));
    ASSERT_TRUE(t.ok());
    // A length without bytes is refused by the return value, not by an error, both where the index
    // would replace (0) and where it would append (9).
    EXPECT_FALSE(SetCoverArt(t.file(), 0, 4, nullptr));
    EXPECT_FALSE(SetCoverArt(t.file(), 9, 4, nullptr));
    EXPECT_EQ(CountCoverArt(t.file()), 1);
    EXPECT_EQ(Picture(t, 0).bytes, Pattern(4, 1));

    TagFile untagged(UntaggedFile());
    ASSERT_TRUE(untagged.ok());
    // The refusal has to come before the tree is touched, otherwise empty udta and meta atoms
    // would be left behind.
    EXPECT_FALSE(SetCoverArt(untagged.file(), 0, 4, nullptr));
    EXPECT_EQ(untagged.Children("moov"), "mvhd trak");
}

TEST(CoverArt, AnEmptyPictureReadsWithLengthZero) {
    TagFile t(FileWithItems({Covr({Data(Bytes()), Data(Pattern(3, 9))})}));
    ASSERT_TRUE(t.ok());
    Got g = Picture(t, 0);
    EXPECT_TRUE(g.ok);
    EXPECT_TRUE(g.bytes.empty());
    // The read succeeds, yet an empty first picture does not count as a cover, even though the
    // second one holds three bytes.
    EXPECT_FALSE(HasCustomData(t.file(), "cover"));
    EXPECT_FALSE(HasCustomData(t.file(), "cover art"));
}

TEST(CoverArt, OtherChildrenOfCovrAreNotPictures) {
    Bytes a = Pattern(5, 1), b = Pattern(6, 2);
    // data, name, data, and a generic atom: two pictures.
    Atom odd("abcd", Str("junk"));
    // The pictures sit at child positions 0 and 2, so a child index used as a picture index would
    // go wrong from picture 1 on.
    TagFile t(FileWithItems({Covr({Data(a), NameAtom("label"), Data(b), odd})}));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(CountCoverArt(t.file()), 2);
    EXPECT_EQ(Picture(t, 0).bytes, a);
    EXPECT_EQ(Picture(t, 1).bytes, b);
    EXPECT_FALSE(Picture(t, 2).ok);
    EXPECT_FALSE(Picture(t, 3).ok);

    // Appending lands after everything; replacing and removing address the
    // pictures only; the other children stay where they are.
    Bytes c = Pattern(7, 3);
    // Index 2 equals the number of pictures, not of children (four), so this appends, and the new
    // data atom goes behind abcd.
    ASSERT_TRUE(SetCoverArt(t.file(), 2, uint32_t(c.size()), c.data()));
    EXPECT_EQ(t.Children(kCovr), "data name data abcd data");
    EXPECT_EQ(CountCoverArt(t.file()), 3);
    EXPECT_EQ(Picture(t, 2).bytes, c);

    // Picture 1 is the third child, behind the name atom. The replacement and the removal after it
    // must both reach that child.
    ASSERT_TRUE(SetCoverArt(t.file(), 1, uint32_t(a.size()), a.data()));
    EXPECT_EQ(Picture(t, 1).bytes, a);
    ASSERT_TRUE(SetCoverArt(t.file(), 1, 0, nullptr));
    EXPECT_EQ(t.Children(kCovr), "data name abcd data");
    // Two pictures are left among four children, so index 2 is out of range although a child
    // stands at that position.
    EXPECT_TRUE(RaisesLibraryError([&] { SetCoverArt(t.file(), 2, 0, nullptr); }));
    EXPECT_EQ(t.WriteAtom("moov.udta.meta.ilst.covr.name"), Of(NameAtom("label")));
}

TEST(CoverArt, ACovrWithoutPicturesTakesTheFirstInANewDataChild) {
    TagFile t(FileWithItems({Covr({NameAtom("label")})}));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(CountCoverArt(t.file()), 0);
    EXPECT_FALSE(HasCustomData(t.file(), "cover"));
    // A covr holding nothing but a name behaves like an empty one: removing from it succeeds and
    // changes nothing.
    EXPECT_TRUE(SetCoverArt(t.file(), 0, 0, nullptr));
    Bytes image = Pattern(9, 4);
    // Index 4 is past the end of zero pictures, so the image becomes picture 0, placed after the
    // existing name atom.
    ASSERT_TRUE(SetCoverArt(t.file(), 4, uint32_t(image.size()), image.data()));
    EXPECT_EQ(t.Children(kCovr), "name data");
    EXPECT_EQ(CountCoverArt(t.file()), 1);
    EXPECT_EQ(Picture(t, 0).bytes, image);
}

TEST(CoverArt, CorpusCovrWithATrailingNameHoldsTwoPictures) {
    for (const char* name : {"taglib/covr-junk.m4a", "mutagen/covr-with-name.m4a",
                             "taglib/has-tags.m4a"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<TagFile> t = TagFile::FromCorpus(name);
        ASSERT_TRUE(t->ok());
        EXPECT_EQ(CountCoverArt(t->file()), 2);
        Got png = Picture(*t, 0);
        Got jpeg = Picture(*t, 1);
        ASSERT_TRUE(png.ok);
        ASSERT_TRUE(jpeg.ok);
        EXPECT_EQ(png.bytes.size(), 79u);
        // The opening bytes of the PNG signature, and below those of a JPEG stream, show that the
        // two pictures come in file order.
        EXPECT_EQ(Bytes(png.bytes.begin(), png.bytes.begin() + 4), Hex("89 50 4E 47"));
        EXPECT_EQ(jpeg.bytes.size(), 287u);
        EXPECT_EQ(Bytes(jpeg.bytes.begin(), jpeg.bytes.begin() + 3), Hex("FF D8 FF"));
        EXPECT_FALSE(Picture(*t, 2).ok);
        EXPECT_TRUE(HasCustomData(t->file(), "cover"));

        // Appending keeps the two and any trailing atom; the tree written
        // back reads the same.
        Bytes foo = Str("foo");
        t->Writable();
        ASSERT_TRUE(SetCoverArt(t->file(), 2, 3, foo.data()));
        // Taken after the append, so the comparison covers the new picture and whatever trailing
        // atom the particular file carries.
        std::string before = t->Children(kCovr);
        std::unique_ptr<TagFile> back = t->Rewritten();
        ASSERT_TRUE(back->ok());
        EXPECT_EQ(back->Children(kCovr), before);
        EXPECT_EQ(CountCoverArt(back->file()), 3);
        EXPECT_EQ(Picture(*back, 0).bytes, png.bytes);
        EXPECT_EQ(Picture(*back, 1).bytes, jpeg.bytes);
        EXPECT_EQ(Picture(*back, 2).bytes, foo);
    }
}

TEST(CoverArt, CorpusCovrWithAnEmptyPayload) {
    // A real file with the same case as the empty picture built above: it is counted and readable,
    // but is no cover for HasCustomData.
    std::unique_ptr<TagFile> t = TagFile::FromCorpus("taglib/ilst-is-last.m4a");
    ASSERT_TRUE(t->ok());
    EXPECT_EQ(CountCoverArt(t->file()), 1);
    Got g = Picture(*t, 0);
    EXPECT_TRUE(g.ok);
    EXPECT_TRUE(g.bytes.empty());
    EXPECT_FALSE(HasCustomData(t->file(), "cover"));
}

TEST(CoverArt, ReferencesPointAtTheStoredPicture) {
    TagFile t(UntaggedFile());
    ASSERT_TRUE(t.ok());
    Bytes image = Pattern(20, 7);
    ASSERT_TRUE(SetCoverArt(t.file(), 0, 20, image.data()));
    const uint8_t* bytes = nullptr;
    const uint32_t* length = nullptr;
    ASSERT_TRUE(GetCoverArt(t.file(), 0, &bytes, &length));
    M4ABytesProperty* stored = nullptr;
    uint32_t index = 0;
    // The lookup yields the property and the value's index in it; both are needed to ask for the
    // stored addresses.
    ASSERT_TRUE(t->FindBytesProperty("moov.udta.meta.ilst.covr.data.metadata", &stored, &index));
    // Addresses are compared, not contents: the caller receives pointers into the property's own
    // storage, not a copy.
    EXPECT_EQ(bytes, stored->GetValueReference(index));
    EXPECT_EQ(length, stored->GetSizeReference(index));
    EXPECT_EQ(*length, 20u);
}

// -------------------------------------------------------- freeform items

TEST(FreeformItems, ANewNameCreatesTheWholeItem) {
    TagFile t(UntaggedFile());
    ASSERT_TRUE(t.ok());
    Bytes value = Str("12345");
    ASSERT_TRUE(SetFreeformItem(t.file(), "REMIXEDBY", 5, value.data()));
    // The caller passes a name and a value; the mean atom is filled in by the library, and this
    // comparison fixes its text and the order of the three children.
    EXPECT_EQ(t.WriteAtom("moov.udta.meta"),
              Of(Meta({Freeform("com.apple.iTunes", "REMIXEDBY", value)})));
    EXPECT_EQ(ReadFreeform(t, "REMIXEDBY").bytes, value);
    EXPECT_TRUE(HasCustomData(t.file(), "REMIXEDBY"));
}

TEST(FreeformItems, NamesMatchByCaseSensitivePrefix) {
    TagFile t(FileWithItems({Freeform("com.apple.iTunes", "ABCD", Str("v"))}));
    ASSERT_TRUE(t.ok());
    // The requested name has to be a prefix of the stored one, not the reverse: "AB" finds "ABCD",
    // "ABCDE" does not, and "BCD" fails because it does not match from the start.
    EXPECT_TRUE(ReadFreeform(t, "AB").ok);
    EXPECT_TRUE(ReadFreeform(t, "ABCD").ok);
    EXPECT_FALSE(ReadFreeform(t, "ABCDE").ok);
    EXPECT_FALSE(ReadFreeform(t, "abcd").ok);
    EXPECT_FALSE(ReadFreeform(t, "BCD").ok);
    EXPECT_TRUE(HasCustomData(t.file(), "A"));
    EXPECT_FALSE(HasCustomData(t.file(), "ABCDE"));
}

TEST(FreeformItems, TheFirstOfTwoEqualNamesIsAddressed) {
    // The title item in front makes the search pass over another type, and the differing mean
    // texts show that mean takes no part in the match.
    TagFile t(FileWithItems({Item("\xA9" "nam", Str("x"), 1),
                             Freeform("com.apple.iTunes", "Same", Str("first")),
                             Freeform("org.example", "Same", Str("second"))}));
    ASSERT_TRUE(t.ok());
    // Replacing an existing item is refused on a handle in mode 'r', so the file is made writable
    // first.
    t.Writable();
    EXPECT_EQ(ReadFreeform(t, "Same").bytes, Str("first"));
    Bytes value = Str("new");
    ASSERT_TRUE(SetFreeformItem(t.file(), "Same", 3, value.data()));
    // The index counts the freeform atoms alone, so the title item before them does not shift it.
    EXPECT_EQ(t.Payload("moov.udta.meta.ilst.----[0].data.metadata"), value);
    EXPECT_EQ(t.Payload("moov.udta.meta.ilst.----[1].data.metadata"), Str("second"));
    // Removing takes the first; the second is then found.
    ASSERT_TRUE(SetFreeformItem(t.file(), "Same", 0, nullptr));
    EXPECT_EQ(ReadFreeform(t, "Same").bytes, Str("second"));
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), "\xA9" "nam ----");
}

TEST(FreeformItems, RemovingAnAbsentNameCreatesNothing) {
    TagFile t(UntaggedFile());
    ASSERT_TRUE(t.ok());
    // Removing what is not there counts as success, and as with pictures no udta is created for
    // it.
    EXPECT_TRUE(SetFreeformItem(t.file(), "none", 0, nullptr));
    EXPECT_EQ(t.Children("moov"), "mvhd trak");
    EXPECT_FALSE(ReadFreeform(t, "none").ok);
    EXPECT_FALSE(HasCustomData(t.file(), "none"));
}

TEST(FreeformItems, ReplacingThroughAReadOnlyHandleIsRefusedCreatingIsNot) {
    TagFile t(FileWithItems({Freeform("com.apple.iTunes", "iTunNORM", Str("old"))}));
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->mode, 'r');
    Bytes value = Str("new");
    // The refusal is raised as an error and also recorded in the handle's status; the old value
    // must survive it.
    EXPECT_TRUE(RaisesLibraryError([&] { SetFreeformItem(t.file(), "iTunNORM", 3, value.data()); }));
    EXPECT_EQ(t->status, kStatusReadOnlyMode);
    EXPECT_EQ(ReadFreeform(t, "iTunNORM").bytes, Str("old"));

    // Cleared by hand, so that the check after the next set shows that creating an item records no
    // status of its own.
    t->status = kStatusNone;
    EXPECT_TRUE(SetFreeformItem(t.file(), "Other", 3, value.data()));
    EXPECT_EQ(t->status, kStatusNone);
    EXPECT_EQ(ReadFreeform(t, "Other").bytes, value);
    // Removal does not ask the mode either.
    EXPECT_TRUE(SetFreeformItem(t.file(), "iTunNORM", 0, nullptr));
    EXPECT_FALSE(ReadFreeform(t, "iTunNORM").ok);
}

TEST(FreeformItems, AnItemWithoutANameEndsTheSearch) {
    // The trailing arguments choose which of mean, name and data are present; here the name is
    // left out.
    TagFile t(FileWithItems({Freeform("com.apple.iTunes", "", Str("lost"), true, false),
                             Freeform("com.apple.iTunes", "Later", Str("v"))}));
    ASSERT_TRUE(t.ok());
    // The second item is complete and would match, but the search stops at the nameless one before
    // reaching it.
    EXPECT_FALSE(ReadFreeform(t, "Later").ok);
    EXPECT_FALSE(HasCustomData(t.file(), "Later"));

    // A set fills the nameless item and gives it the name, so that it can
    // be found again.
    Bytes value = Str("found");
    ASSERT_TRUE(SetFreeformItem(t.file(), "Fresh", 5, value.data()));
    // Still two items: the set used the nameless one and did not add a third.
    EXPECT_EQ(t.Children("moov.udta.meta.ilst"), "---- ----");
    // The new name goes between mean and data, not at the end.
    EXPECT_EQ(t.Children("moov.udta.meta.ilst.----"), "mean name data");
    EXPECT_EQ(ReadFreeform(t, "Fresh").bytes, value);
    EXPECT_EQ(t.Payload("moov.udta.meta.ilst.----.mean.metadata"), Str("com.apple.iTunes"));
    EXPECT_EQ(t.Flags("moov.udta.meta.ilst.----.data"), 1u);
    // With its name in place the first item no longer stops the search, so the second can be
    // reached.
    EXPECT_EQ(ReadFreeform(t, "Later").bytes, Str("v"));
}

TEST(FreeformItems, AnItemWithoutMeanIsStillFoundByName) {
    TagFile t(FileWithItems({Freeform("", "NoMean", Str("v"), false)}));
    ASSERT_TRUE(t.ok());
    t.Writable();
    EXPECT_EQ(ReadFreeform(t, "NoMean").bytes, Str("v"));
    Bytes value = Str("w");
    ASSERT_TRUE(SetFreeformItem(t.file(), "NoMean", 1, value.data()));
    // The set replaces the value and does not add the missing mean.
    EXPECT_EQ(t.Children("moov.udta.meta.ilst.----"), "name data");
    EXPECT_EQ(ReadFreeform(t, "NoMean").bytes, value);
}

TEST(FreeformItems, AnItemWithoutDataIsSkippedByTheGetAndEndsHasCustomData) {
    TagFile t(FileWithItems({Freeform("m", "Name", Bytes(), true, true, false),
                             Freeform("m", "Name", Str("later"))}));
    ASSERT_TRUE(t.ok());
    // The get passes over the first match, which has nothing to return, and goes on to the second;
    // HasCustomData gives its answer at the first and reports false.
    EXPECT_EQ(ReadFreeform(t, "Name").bytes, Str("later"));
    EXPECT_FALSE(HasCustomData(t.file(), "Name"));
}

// Setting a value on the first matching item, which has no data child,
// gives it one: the value set is the value read back (it used to report
// success and store nothing).
TEST(FreeformItems, SettingAnItemWithoutDataGivesItAPayload) {
    TagFile t(FileWithItems({Freeform("m", "Name", Bytes(), true, true, false),
                             Freeform("m", "Name", Str("later"))}));
    ASSERT_TRUE(t.ok());
    t.Writable();
    Bytes value = Str("new value");
    ASSERT_TRUE(SetFreeformItem(t.file(), "Name", uint32_t(value.size()), value.data()));
    // The path without an index names the first item, so the value went there and not into the
    // second, which already had a data atom.
    EXPECT_EQ(t.Children("moov.udta.meta.ilst.----"), "mean name data");
    // The get skipped this item while it had no data; now that it has some, it hides "later".
    EXPECT_EQ(ReadFreeform(t, "Name").bytes, value);
    EXPECT_TRUE(HasCustomData(t.file(), "Name"));
}

TEST(FreeformItems, AnEmptyPayloadIsSkippedByHasCustomData) {
    TagFile t(FileWithItems({Freeform("m", "Name", Bytes()), Freeform("m", "Name", Str("x"))}));
    ASSERT_TRUE(t.ok());
    // An empty data atom is treated differently from a missing one: here HasCustomData moves on
    // and finds "x", while the get stops at the first item and returns it empty.
    EXPECT_TRUE(HasCustomData(t.file(), "Name"));
    Got g = ReadFreeform(t, "Name");
    EXPECT_TRUE(g.ok);
    EXPECT_TRUE(g.bytes.empty());
}

TEST(FreeformItems, StoredNamesAreComparedWithinTheirLength) {
    // Names fill their atom without a terminator; an empty stored name never
    // matches, not even an empty request.
    TagFile t(FileWithItems({Freeform("m", "", Str("empty")), Freeform("m", "AB", Str("ab"))}));
    ASSERT_TRUE(t.ok());
    // An empty request is a prefix of any stored name that is not empty, so the first item is
    // passed over and "AB" is returned.
    EXPECT_EQ(ReadFreeform(t, "").bytes, Str("ab"));
    EXPECT_FALSE(ReadFreeform(t, "ABC").ok);
    // A request much longer than the two stored bytes must fail without comparing beyond the end
    // of the stored name.
    EXPECT_FALSE(ReadFreeform(t, "ABCDEFGHIJKLMNOPQRSTUVWXYZ").ok);
    EXPECT_EQ(ReadFreeform(t, "A").bytes, Str("ab"));
}

TEST(FreeformItems, CommentAndCoverNamesAskTheirOwnTags) {
    TagFile t(FileWithItems({Item("\xA9" "cmt", Str("a comment"), 1),
                             Freeform("m", "comment", Bytes()), Covr({Data(Str("img"))})}));
    ASSERT_TRUE(t.ok());
    // The freeform item called "comment" is empty, so this result has to come from the comment
    // tag.
    EXPECT_TRUE(HasCustomData(t.file(), "comment"));
    // Names that begin with "comment" or "cover" are sent to those tags too. The shorter "comm"
    // and "cove" further down are looked up as freeform names.
    EXPECT_TRUE(HasCustomData(t.file(), "comments"));
    EXPECT_TRUE(HasCustomData(t.file(), "cover"));
    EXPECT_TRUE(HasCustomData(t.file(), "coverart"));
    EXPECT_FALSE(HasCustomData(t.file(), "comm"));  // the freeform item is empty
    EXPECT_FALSE(HasCustomData(t.file(), "cove"));

    TagFile empty(FileWithItems({Item("\xA9" "cmt", Bytes(), 1)}));
    ASSERT_TRUE(empty.ok());
    // An empty comment tag counts as no data, just like an empty picture.
    EXPECT_FALSE(HasCustomData(empty.file(), "comment"));
    EXPECT_FALSE(HasCustomData(empty.file(), "cover"));
}

TEST(FreeformItems, CorpusItemsAreFoundByName) {
    struct Case {
        const char* file;
        const char* name;
        // Enough to recognise the value; bytes after it are not compared.
        const char* prefix;  // leading bytes of the payload
    } cases[] = {
        {"taglib/has-tags.m4a", "iTunNORM", " 00000"},
        {"taglib/covr-junk.m4a", "iTunNORM", " 00000"},
        {"taglib/ilst-is-last.m4a", "replaygain_track_minmax", "82,164"},
        {"beets/full.m4a", "Label", "the label"},
        {"beets/full.m4a", "MusicBrainz Track Id", "8b882575-08a5-4452-a7a7-cbb8a1531f9e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.name);
        std::unique_ptr<TagFile> t = TagFile::FromCorpus(c.file);
        ASSERT_TRUE(t->ok());
        Got g = ReadFreeform(*t, c.name);
        ASSERT_TRUE(g.ok);
        std::string prefix = c.prefix;
        // Has to stop the test when the payload is too short, since the next line builds a range
        // of that length from it.
        ASSERT_GE(g.bytes.size(), prefix.size());
        EXPECT_EQ(std::string(g.bytes.begin(), g.bytes.begin() + prefix.size()), prefix);
        EXPECT_TRUE(HasCustomData(t->file(), c.name));
    }
}

TEST(FreeformItems, SurviveWritingTheTreeAndReadingItBack) {
    std::unique_ptr<TagFile> t = TagFile::FromCorpus("taglib/has-tags.m4a");
    ASSERT_TRUE(t->ok());
    t->Writable();
    Bytes value = Str("Bar");
    // One item is created and another removed before a single rewrite, so the file read back must
    // show both changes, with the two pictures untouched.
    ASSERT_TRUE(SetFreeformItem(t->file(), "Foo", 3, value.data()));
    ASSERT_TRUE(SetFreeformItem(t->file(), "iTunNORM", 0, nullptr));
    std::unique_ptr<TagFile> back = t->Rewritten();
    ASSERT_TRUE(back->ok());
    EXPECT_EQ(ReadFreeform(*back, "Foo").bytes, value);
    EXPECT_FALSE(ReadFreeform(*back, "iTunNORM").ok);
    EXPECT_EQ(CountCoverArt(back->file()), 2);
}

// -------------------------------------------------------------- removal

TEST(RemoveMeta, RemovesMetaAndLeavesTheRestOfUdta) {
    // Four bytes of version and flags, two zero bytes and a terminated text: 4 + 2 + 7 = 13 bytes
    // of payload. It stands beside meta and must outlive it.
    Atom notice("cprt", Cat({FullHeader(0, 0), U16(0), CStr("notice")}));
    TagFile t(FileWithUdta({notice, Meta({Item("\xA9" "nam", Str("x"), 1), Covr({Data(Str("i"))}),
                                          Freeform("m", "n", Str("v"))})}));
    ASSERT_TRUE(t.ok());
    // One call takes away text, picture and freeform items together with the meta that holds them.
    EXPECT_TRUE(RemoveMeta(t.file()));
    EXPECT_EQ(t.Children("moov.udta"), "cprt");
    EXPECT_EQ(CountCoverArt(t.file()), 0);
    EXPECT_FALSE(HasCustomData(t.file(), "n"));
    // The result says whether something was removed, so a second call returns false.
    EXPECT_FALSE(RemoveMeta(t.file()));

    std::unique_ptr<TagFile> back = t.Rewritten();
    ASSERT_TRUE(back->ok());
    EXPECT_EQ(back->Children("moov.udta"), "cprt");
    // The notice has to be identical after writing and reading, and the size of udta must have
    // shrunk to fit it alone.
    EXPECT_EQ(back->WriteAtom("moov.udta"), Of(Atom("udta", {notice})));
}

// Atoms of the item list that are not tags (no data, mean or name inside)
// stay where they are, byte for byte, and so does the meta around them; an
// atom of a type nobody declares that holds a data atom is a tag all the same.
TEST(RemoveMeta, AtomsOfTheItemListThatAreNotTagsStay) {
    // An ALAC decoder configuration, which ffmpeg takes from here.
    const Atom alac("alac", Cat({U32(0), U32(0x1000), Bytes{0, 0x10, 0x28, 0x0A, 0x0E, 0x01}}));
    // Three bytes are too few even for the 8-byte header of a child atom, yet such an atom is
    // removed like a tag.
    const Atom shortRaw("xyz1", Str("abc"));
    // Its data child is what makes it a tag, whatever its type.
    const Atom sortAlbum("soal", {Data(Str("s"), 1)});
    struct Case {
        const char* what;
        std::vector<Atom> items;
        bool removed;          // what RemoveMeta says
        const char* children;  // of moov.udta afterwards
        const char* left;      // of the item list afterwards, when it stays
    } cases[] = {
        {"tags only", {Item("\xA9" "nam", Str("x"), 1), sortAlbum}, true, "", nullptr},
        {"a short raw atom counts as a tag", {shortRaw}, true, "", nullptr},
        {"tags around a configuration",
         {Item("\xA9" "nam", Str("x"), 1), alac, sortAlbum, Covr({Data(Str("i"))})}, true, "meta",
         "alac"},
        {"the configuration alone", {alac}, false, "meta", "alac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TagFile t(FileWithUdta({Meta(c.items)}));
        ASSERT_TRUE(t.ok());
        // The result reports removed tags, not a removed meta: with tags around the configuration
        // it is true although meta stays, and with the configuration alone it is false.
        EXPECT_EQ(RemoveMeta(t.file()), c.removed);
        EXPECT_EQ(t.Children("moov.udta"), c.children);
        // A null here means that meta itself is gone, so there is no item list to look into.
        if (!c.left) continue;
        EXPECT_EQ(t.Children("moov.udta.meta.ilst"), c.left);
        EXPECT_EQ(CountCoverArt(t.file()), 0);
        std::unique_ptr<TagFile> back = t.Rewritten();
        ASSERT_TRUE(back->ok());
        // Checked on the file read back, so the configuration must survive serialization byte for
        // byte as well as the removal.
        EXPECT_EQ(back->WriteAtom("moov.udta.meta.ilst.alac"), Of(alac));
    }
}

TEST(RemoveMeta, AFileWithoutMetaHasNothingToRemove) {
    // This udta has a child but no meta; the call must report false and leave that child alone.
    TagFile t(FileWithUdta({Atom("\xA9" "inf", Str("x"))}));
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(RemoveMeta(t.file()));
    EXPECT_EQ(t.Children("moov.udta"), "\xA9" "inf");
}

TEST(RemoveMeta, TagsCanBeSetAgainAfterwards) {
    std::unique_ptr<TagFile> t = TagFile::FromCorpus("taglib/has-tags.m4a");
    ASSERT_TRUE(t->ok());
    ASSERT_TRUE(RemoveMeta(t->file()));
    // Removal took the whole meta, so setting one text tag has to rebuild the handler and the item
    // list before it can add the item.
    ASSERT_TRUE(SetTextTag(t->file(), 13, "again"));
    EXPECT_EQ(t->Children("moov.udta.meta"), "hdlr ilst");
    // The title is alone in the list: none of the corpus file's earlier items came back.
    EXPECT_EQ(t->Children("moov.udta.meta.ilst"), "\xA9" "nam");
}

}  // namespace
}  // namespace test
}  // namespace velmor
