// Descriptor lists: tag ranges, size limits, the end of the file, Generate,
// path lookup through named and unnamed lists, and the parent atom.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "descriptors/descriptor.h"
#include "descriptors/field_test_support.h"
#include "properties/descriptor_property.h"

namespace velmor {
namespace test {
namespace {

using namespace fieldio;

// Each call gives nine bytes: the tag, a length coded in four bytes and the four-byte id. The
// positions and limits of 9 and 18 in the tests below rest on that size.
Bytes Inc(uint32_t id) { return Desc(0x0E, {U32(id)}); }

// A highest tag of 0 narrows the range to the lowest tag alone, here 14. The third descriptor has
// tag 0x0F, which is 15 and just out of range. The list may look at that byte but must leave it
// for the next reader, so the position stays at 2 * 9 = 18.
TEST(DescriptorList, ReadsWhileTagsAreInRangeAndLeavesTheFirstOtherByte) {
    ByteReader r(Cat({Inc(1), Inc(2), Hex("0F 80 80 80 02 00 01")}));
    M4ADescriptorProperty list("esIds", 14, 0, false, false);
    EXPECT_EQ(list.HighestTag(), 14);
    list.Read(r.io(), 0);
    EXPECT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(r.Position(), 18u);
}

// The second descriptor has a tag in range as well, so only the limit can end this list. The first
// one uses up exactly 9 bytes, which means the list has to stop on reaching the limit, not just on
// passing it.
TEST(DescriptorList, SizeLimitReachedExactlyStops) {
    ByteReader r(Cat({Inc(1), Inc(2)}));
    M4ADescriptorProperty list("esIds", 14, 14, false, false);
    list.SetSizeLimit(9);
    list.Read(r.io(), 0);
    EXPECT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(r.Position(), 9u);
}

// Covers an empty file and a nine-byte file positioned after its last byte. Looking for a tag
// where no byte is left has to count as an empty list, not as a failed read.
TEST(DescriptorList, AtTheEndOfTheFileHoldsNothingAndRaisesNothing) {
    for (const Bytes& bytes : {Bytes(), Inc(1)}) {
        ByteReader r(bytes);
        r.io().SetPosition(bytes.size());
        M4ADescriptorProperty list("esIds", 14, 14, false, false);
        EXPECT_FALSE(Raise([&] { list.Read(r.io(), 0); }).raised);
        EXPECT_EQ(list.GetCount(), 0u);
    }
}

// The nine bytes behind the limit form a valid descriptor with a tag in range. A list that checked
// only for the end of the file would run on into them and count two.
TEST(DescriptorList, EndsAtTheEndOfTheAtom) {
    ByteReader r(Cat({Inc(1), Inc(2)}));
    M4AReadLimitScope scope(&r.io(), 9);
    M4ADescriptorProperty list(nullptr, 14, 14, false, false);
    list.Read(r.io(), 0);
    EXPECT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(r.Position(), 9u);
}

// Being in range is not enough: tag 0x20 lies between 0x12 and 0x3F, yet no descriptor can be
// created for it.
TEST(DescriptorList, InRangeTagWithoutAClassEndsTheList) {
    ByteReader r(Hex("20 01 00"));
    M4ADescriptorProperty list(nullptr, 0x12, 0x3F, false, false);
    EXPECT_FALSE(Raise([&] { list.Read(r.io(), 0); }).raised);
    EXPECT_EQ(list.GetCount(), 0u);
    // Both refusals return null, one for a tag without a class and one for 0x11, which is below
    // the range. The count of 1 at the end shows that neither left a slot behind.
    EXPECT_EQ(list.AddDescriptor(0x20), nullptr);
    EXPECT_EQ(list.AddDescriptor(0x11), nullptr);
    EXPECT_NE(list.AddDescriptor(0x13), nullptr);
    EXPECT_EQ(list.GetCount(), 1u);
}

TEST(DescriptorList, OmittedListReadsAndWritesNothing) {
    ByteReader r(Inc(1));
    M4ADescriptorProperty list("esIds", 14, 14, false, false);
    list.SetOmitted(true);
    list.Read(r.io(), 0);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(r.Position(), 0u);
    list.SetOmitted(false);
    // The list must hold a descriptor before it is omitted again; otherwise the empty output would
    // prove nothing about the flag.
    list.AddDescriptor(14);
    list.SetOmitted(true);
    EXPECT_TRUE(WriteWith([&](M4AByteIO& io) { list.Write(io, 0); }).empty());
}

// Only the shape with both flags set gets a descriptor, and it takes the lowest tag of its range:
// 16 from 16 to 17.
TEST(DescriptorList, GenerateCreatesOneOnlyForMandatorySingleLists) {
    struct Shape {
        uint8_t lowest, highest;
        bool mandatory, single;
        uint32_t count;
    };
    for (const Shape& s : {Shape{16, 17, true, true, 1}, Shape{4, 4, true, false, 0},
                           Shape{4, 4, false, true, 0}, Shape{4, 4, false, false, 0}}) {
        M4ADescriptorProperty list("l", s.lowest, s.highest, s.mandatory, s.single);
        list.Generate();
        ASSERT_EQ(list.GetCount(), s.count);
        if (s.count) {
            EXPECT_EQ(list.Descriptor(0)->GetTag(), s.lowest);
        }
    }
}

// Growing by count cannot work because a new slot would need a tag to create its descriptor. The
// request for 3 raises the empty error and the two existing descriptors stay; shrinking to 1 keeps
// the first.
TEST(DescriptorList, SetCountShrinksButNeverLeavesAnEmptySlot) {
    M4ADescriptorProperty list("esIds", 14, 14, false, false);
    list.AddDescriptor(14);
    list.AddDescriptor(14);
    ErrorInfo e = Raise([&] { list.SetCount(3); });
    EXPECT_TRUE(e.raised);
    EXPECT_TRUE(e.empty);
    EXPECT_EQ(list.GetCount(), 2u);
    list.SetCount(1);
    EXPECT_EQ(list.GetCount(), 1u);
    EXPECT_NE(list.Descriptor(0), nullptr);
}

// A generated ES descriptor with one decoder-specific information, as the
// esds atom holds it: through its unnamed list.
struct Esds {
    M4ADescriptorProperty list{nullptr, 3, 3, true, true};
    Esds() {
        // Generate has to run first, since it creates the descriptor that the path is looked up
        // in. It leaves decSpecificInfo empty, so that descriptor is added by hand.
        list.Generate();
        static_cast<M4ADescriptorProperty*>(
            Find(list, "decConfigDescr.decSpecificInfo"))->AddDescriptor(5);
    }
};

// A list without a name takes no part in the path, so the lookup starts directly with the names
// inside its descriptor. The index pointer may be null.
TEST(DescriptorListPath, UnnamedListIsTransparent) {
    Esds esds;
    M4AProperty* found = nullptr;
    ASSERT_TRUE(esds.list.FindProperty("decConfigDescr", &found, nullptr));
    EXPECT_EQ(found->GetType(), kDescriptor);
    EXPECT_STREQ(found->GetName(), "decConfigDescr");
    EXPECT_TRUE(esds.list.FindProperty("decConfigDescr.decSpecificInfo[0].info", &found,
                                       nullptr));
    EXPECT_STREQ(found->GetName(), "info");
    // Cleared so that the check after the failed lookup shows that a miss does not write to the
    // result.
    found = nullptr;
    EXPECT_FALSE(esds.list.FindProperty("decConfigDescr.decSpecificInfo[1].info", &found,
                                        nullptr));
    EXPECT_EQ(found, nullptr);
    EXPECT_FALSE(esds.list.FindProperty("decConfigDescr.nothing", &found, nullptr));
}

TEST(DescriptorListPath, NamedListWithAndWithoutIndex) {
    Esds esds;
    M4ADescriptorProperty* dc =
        static_cast<M4ADescriptorProperty*>(Find(esds.list, "decConfigDescr"));
    M4AProperty* found = nullptr;
    // An arbitrary start value, there to reveal any write to the index.
    uint32_t index = 77;
    EXPECT_TRUE(dc->FindProperty("decConfigDescr[0].avgBitrate", &found, &index));
    EXPECT_STREQ(found->GetName(), "avgBitrate");
    EXPECT_EQ(index, 77u) << "a list does not set the index";
    EXPECT_TRUE(dc->FindProperty("DECCONFIGDESCR.bufferSizeDB", &found, &index));
    EXPECT_STREQ(found->GetName(), "bufferSizeDB");
    EXPECT_TRUE(dc->FindProperty("decConfigDescr", &found, &index));
    EXPECT_EQ(found, dc);
    // An index has to be followed by a field name. The bare name finds the list itself, but the
    // name with an index and nothing after it finds nothing.
    EXPECT_FALSE(dc->FindProperty("decConfigDescr[0]", &found, &index));
    EXPECT_FALSE(dc->FindProperty("decConfigDescr[1].avgBitrate", &found, &index));
    EXPECT_FALSE(dc->FindProperty("slConfigDescr.predefined", &found, &index));
}

// The ids 1, 2 and 3 tell the descriptors apart: index 2 finds id 3, a path without an index falls
// back to the first descriptor, and index 3 is one past the end.
TEST(DescriptorListPath, IndexSelectsOneDescriptorOfSeveral) {
    ByteReader r(Cat({Inc(1), Inc(2), Inc(3)}));
    M4ADescriptorProperty list("esIds", 14, 14, false, false);
    list.Read(r.io(), 0);
    M4AProperty* found = nullptr;
    ASSERT_TRUE(list.FindProperty("esIds[2].id", &found, nullptr));
    EXPECT_EQ(found->GetValue(), 3u);
    ASSERT_TRUE(list.FindProperty("esIds.id", &found, nullptr));
    EXPECT_EQ(found->GetValue(), 1u);
    EXPECT_FALSE(list.FindProperty("esIds[3].id", &found, nullptr));
}

TEST(DescriptorList, ParentAtomReachesEveryNestedField) {
    int dummy = 0;
    // The pointer serves only as an identity to compare. There is no atom behind it, so nothing
    // reached from here may dereference it.
    M4AAtom* atom = reinterpret_cast<M4AAtom*>(&dummy);
    Esds esds;
    // Set after the whole tree exists, so the call has to descend through each nested list to
    // reach the fields checked below.
    esds.list.SetParentAtom(atom);
    EXPECT_EQ(esds.list.Descriptor(0)->GetParentAtom(), atom);
    EXPECT_EQ(Find(esds.list, "decConfigDescr.avgBitrate")->GetParentAtom(), atom);
    EXPECT_EQ(Find(esds.list, "decConfigDescr.decSpecificInfo.info")->GetParentAtom(), atom);
    // Descriptors added later receive the atom as well.
    M4ADescriptorProperty* ext = static_cast<M4ADescriptorProperty*>(Find(esds.list, "extDescr"));
    M4ADescriptor* d = ext->AddDescriptor(0x90);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetParentAtom(), atom);
    EXPECT_EQ(d->Property(0)->GetParentAtom(), atom);
}

// Tag 0x20 gets a descriptor here, unlike in the plain list above, because this class creates its
// own kind by tag. Zero lies below the range 1 to 255 and ends the list unread: 1 + 4 + 4 = 9
// bytes, then 1 + 4 + 1 = 6.
TEST(QosQualifierList, BuildsQualifiersAndStopsAtAZeroByte) {
    ByteReader r(Cat({Desc(0x01, {U32(5)}), Desc(0x20, {Hex("AB")}), Hex("00 01")}));
    M4AQosQualifierProperty list("qualifiers", 1, 255, false, false);
    list.Read(r.io(), 0);
    ASSERT_EQ(list.GetCount(), 2u);
    EXPECT_STREQ(list.Descriptor(0)->Property(0)->GetName(), "maxDelay");
    EXPECT_STREQ(list.Descriptor(1)->Property(0)->GetName(), "data");
    EXPECT_EQ(r.Position(), 9u + 6u);
}

}  // namespace
}  // namespace test
}  // namespace velmor
