// The descriptor base and factories: generated defaults, size accounting,
// lengths from untrusted files, the bit reader between descriptors, and the
// bound on nesting.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "descriptors/descriptor.h"
#include "descriptors/es_descriptors.h"
#include "descriptors/field_test_support.h"
#include "descriptors/oci_descriptors.h"
#include "io/byte_io.h"
#include "properties/descriptor_property.h"
#include "properties/table.h"

namespace velmor {
namespace test {
namespace {

using namespace fieldio;

Bytes Written(M4ADescriptorProperty& list) {
    return WriteWith([&](M4AByteIO& io) { list.Write(io, 0); });
}

// ------------------------------------------------------------- generation

TEST(DescriptorGenerate, EsdsContentsAreTheDocumentedBytes) {
    M4ADescriptorProperty list(nullptr, 3, 3, true, true);
    list.Generate();
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(HexOf(Written(list)),
              HexOf(Hex("03 80 80 80 1B 00 00 00 "
                        "04 80 80 80 0D 00 01 00 00 00 00 00 00 00 00 00 00 00 "
                        "06 80 80 80 01 02")));
    // The generated values are those of a fresh ES descriptor.
    M4AProperty* p = Find(list, "slConfigDescr.predefined");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetValue(), 2u);
    EXPECT_EQ(Find(list, "decConfigDescr.decSpecificInfo")->GetCount(), 0u);
    EXPECT_EQ(Find(list, "ipiPtr")->GetCount(), 0u);
}

TEST(DescriptorGenerate, InitialObjectDescriptorHasProfilesAndNoSubDescriptors) {
    M4ADescriptorProperty list(nullptr, 0x10, 0x11, true, true);
    list.Generate();
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(list.Descriptor(0)->GetTag(), 0x10);
    EXPECT_EQ(Find(list, "esIds")->GetCount(), 0u);
    EXPECT_EQ(HexOf(Written(list)), HexOf(Hex("10 80 80 80 07 00 4F FF FF FF FF FF")));
}

TEST(DescriptorGenerate, ObjectDescriptorSetsOnlyReserved) {
    M4AObjectDescriptor od;
    od.Generate();
    M4AProperty* p = nullptr;
    ASSERT_TRUE(od.FindProperty("reserved", &p, nullptr));
    EXPECT_EQ(p->GetValue(), 31u);
    ASSERT_TRUE(od.FindProperty("objectDescriptorId", &p, nullptr));
    EXPECT_EQ(p->GetValue(), 0u);
    ASSERT_TRUE(od.FindProperty("esIds", &p, nullptr));
    EXPECT_EQ(p->GetCount(), 0u);
}

// Changing a flag through a path changes which fields are written.
TEST(DescriptorLayout, FlagSetThroughPathAddsItsFieldOnWrite) {
    M4ADescriptorProperty list(nullptr, 3, 3, true, true);
    list.Generate();
    Find(list, "URLFlag")->SetValue(1);
    AsString(Find(list, "URL"))->SetTypedValue("ab");
    Find(list, "OCRstreamFlag")->SetValue(1);
    Find(list, "OCRESID")->SetValue(0x0102);
    Bytes out = Written(list);
    Bytes es = Cat({Hex("00 00"), BitPack({{0, 1}, {1, 1}, {1, 1}, {0, 5}}), Hex("02 61 62"),
                    Hex("01 02")});
    ASSERT_GE(out.size(), 5 + es.size());
    EXPECT_EQ(HexOf(Bytes(out.begin() + 5, out.begin() + 5 + es.size())), HexOf(es));
    EXPECT_EQ(out[4], 0x1B + 5);
}

// ----------------------------------------------------- size accounting

TEST(DescriptorSize, FieldStartingAfterDeclaredEndFailsWithStatus18) {
    // An ES descriptor declaring one payload byte: the identifier starts
    // inside the payload, the flags after it.
    ByteReader r(Hex("03 01 12 34 80 00"));
    M4ADescriptorProperty list(nullptr, 3, 3, false, false);
    ErrorInfo e = Raise([&] { list.Read(r.io(), 0); });
    EXPECT_TRUE(e.raised);
    EXPECT_TRUE(e.empty);
    EXPECT_EQ(r.io().status, kStatusDescriptorOverrun);
    // The descriptor keeps what it read.
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(Find(list, "ESID")->GetValue(), 0x1234u);
}

TEST(DescriptorSize, FieldAtDeclaredEndIsReadAndListsThereAreSkipped) {
    // Three payload bytes: identifier and flags; the sub-descriptors that
    // follow lie outside the payload and are not read as part of it.
    Bytes dc = Desc(0x04, {Hex("40 15 00 00 00 00 00 00 00 00 00 00 00")});
    ByteReader r(Cat({Hex("03 03 00 05 05"), dc}));
    M4ADescriptorProperty list(nullptr, 3, 3, false, false);
    ErrorInfo e = Raise([&] { list.Read(r.io(), 0); });
    ASSERT_FALSE(e.raised);
    EXPECT_EQ(r.io().status, 0);
    EXPECT_EQ(r.Position(), 5u);
    EXPECT_EQ(Find(list, "ESID")->GetValue(), 5u);
    EXPECT_EQ(Find(list, "streamPriority")->GetValue(), 5u);
    EXPECT_EQ(Find(list, "decConfigDescr")->GetCount(), 0u);
}

TEST(DescriptorSize, BitFieldsEndingInsideAByteArePaddedAndCounted) {
    M4ASLConfigDescriptor sl;
    M4AProperty* p = nullptr;
    ASSERT_TRUE(sl.FindProperty("timeStampLength", &p, nullptr));
    p->SetValue(1);
    ASSERT_TRUE(sl.FindProperty("startDecodingTimeStamp", &p, nullptr));
    p->SetValue(1);
    Bytes out = WriteWith([&](M4AByteIO& io) { sl.Write(io); });
    // predefined, flags, 2 x 4 resolutions, 4 lengths, 2 bytes of lengths
    // and reserved, then two 1-bit time stamps in one padded byte.
    ASSERT_EQ(out.size(), 5u + 17u);
    EXPECT_EQ(out[4], 17);
    EXPECT_EQ(out.back(), 0x80);
}

// --------------------------------------------------- untrusted lengths

// A declared size smaller than the fixed fields before a sized bytes field
// fails with the empty error and no status.
struct NegativeLength {
    const char* name;
    Bytes bytes;
    uint8_t lowest, highest;
};

void PrintTo(const NegativeLength& c, std::ostream* os) { *os << c.name; }

class NegativeLengthTest : public ::testing::TestWithParam<NegativeLength> {};

TEST_P(NegativeLengthTest, FailsWithTheEmptyError) {
    const NegativeLength& c = GetParam();
    ByteReader r(c.bytes);
    M4ADescriptorProperty list(nullptr, c.lowest, c.highest, false, false);
    ErrorInfo e = Raise([&] { list.Read(r.io(), 0); });
    EXPECT_TRUE(e.raised);
    EXPECT_TRUE(e.empty);
    EXPECT_EQ(r.io().status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    SizedBytes, NegativeLengthTest,
    ::testing::Values(
        NegativeLength{"IPMP", Hex("0B 02 01 00 AA AA AA"), 0x0B, 0x0B},
        NegativeLength{"Registration", Hex("0D 03 6D 70 34 AA"), 0x0D, 0x0D},
        NegativeLength{"Classification", Hex("40 05 00 00 00 01 00 AA"), 0x40, 0x5F},
        NegativeLength{"Rating", Hex("42 00 AA AA AA AA AA AA"), 0x40, 0x5F},
        NegativeLength{"ContentIdWithId", Hex("07 01 10 AA AA"), 0x07, 0x08},
        NegativeLength{"ContentIdWithTypeAndId", Hex("07 02 30 05 AA"), 0x07, 0x08}),
    [](const ::testing::TestParamInfo<NegativeLength>& info) { return info.param.name; });

// A length or count that asks for more bytes than the file holds allocates
// nothing for them, leaves the field empty and marks the read as failed,
// without an error.
struct OversizedLength {
    const char* name;
    Bytes bytes;
    uint8_t lowest, highest;
    const char* path;  // the field that stays empty
};

void PrintTo(const OversizedLength& c, std::ostream* os) { *os << c.name; }

class OversizedLengthTest : public ::testing::TestWithParam<OversizedLength> {};

TEST_P(OversizedLengthTest, AllocatesNothingAndFailsTheRead) {
    const OversizedLength& c = GetParam();
    ByteReader r(c.bytes);
    M4ADescriptorProperty list(nullptr, c.lowest, c.highest, false, false);
    ErrorInfo e = Raise([&] { list.Read(r.io(), 0); });
    EXPECT_FALSE(e.raised);
    EXPECT_EQ(r.io().status, 0);
    EXPECT_TRUE(r.ReadFailed());
    M4AProperty* p = Find(list, c.path);
    ASSERT_NE(p, nullptr);
    switch (p->GetType()) {
        case kBytes:
            EXPECT_EQ(AsBytes(p)->GetValueSize(), 0u);
            EXPECT_EQ(AsBytes(p)->GetValueReference(), nullptr);
            break;
        case kTable:
            EXPECT_EQ(p->GetCount(), 0u);
            EXPECT_EQ(static_cast<M4ATableProperty*>(p)->Column(0)->GetCount(), 0u);
            break;
        case kString:
            EXPECT_EQ(AsString(p)->GetTypedLength(), 0u);
            break;
        default:
            ADD_FAILURE() << "unexpected field type";
    }
    // Writing what was read emits no bytes for the empty field.
    Bytes out = Written(list);
    EXPECT_LT(out.size(), 64u);
}

INSTANTIATE_TEST_SUITE_P(
    UntrustedInput, OversizedLengthTest,
    ::testing::Values(
        OversizedLength{"DecSpecificInfo", Hex("05 FF FF FF 7F 01 02"), 5, 5, "info"},
        OversizedLength{"Unknown", Hex("90 FF FF FF 7F 01 02"), 0x80, 0xFE, "data"},
        OversizedLength{"IPMPData", Hex("0B 80 80 82 00 01 00 02 AA"), 0x0B, 0x0B,
                        "IPMPData"},
        OversizedLength{"RegistrationInfo", Hex("0D FF 7F 6D 70 34 61 00"), 0x0D, 0x0D,
                        "additionalIdentificationInfo"},
        OversizedLength{"Keywords", Hex("41 0A 65 6E 67 80 FF 01 61 01 62 63"), 0x40, 0x5F,
                        "keywords"},
        OversizedLength{"Creators", Hex("46 20 C8 65 6E 67 80 01 61"), 0x40, 0x5F,
                        "creators"},
        OversizedLength{"CameraParameters", Hex("4A 10 FF 01 00 00 00 01"), 0x40, 0x5F,
                        "parameters"},
        OversizedLength{"CountedTitle", Hex("08 06 65 6E 67 C8 61 62"), 0x07, 0x08,
                        "title"}),
    [](const ::testing::TestParamInfo<OversizedLength>& info) { return info.param.name; });

// A table that fails inside a descriptor stops the descriptor's reading: the
// text after it is not checked against the declared size (which the failed
// read has passed) and no status is recorded.
TEST(DescriptorUntrusted, FailedTableStopsTheRestOfTheDescriptor) {
    ByteReader r(Hex("45 08 65 6E 67 80 32 01 61 62"));
    M4ADescriptorProperty list(nullptr, 0x40, 0x5F, false, false);
    ErrorInfo e = Raise([&] { list.Read(r.io(), 0); });
    EXPECT_FALSE(e.raised);
    EXPECT_EQ(r.io().status, 0);
    EXPECT_TRUE(r.ReadFailed());
    EXPECT_EQ(Find(list, "items")->GetCount(), 0u);
}

// A length inside the atom's bytes but beyond its end (the read limit) is
// refused just the same.
TEST(DescriptorUntrusted, LengthsAreCheckedAgainstTheAtomEnd) {
    Bytes bytes = Cat({Hex("05 80 80 80 08 01 02 03 04 05 06 07 08"), Bytes(16, 0xEE)});
    ByteReader r(bytes);
    M4AReadLimitScope scope(&r.io(), 9);
    M4ADescriptorProperty list(nullptr, 5, 5, false, false);
    ErrorInfo e = Raise([&] { list.Read(r.io(), 0); });
    EXPECT_FALSE(e.raised);
    EXPECT_TRUE(r.ReadFailed());
    EXPECT_EQ(AsBytes(Find(list, "info"))->GetValueSize(), 0u);
}

// ------------------------------------------------ bit reader boundaries

// A content identification descriptor of another compatibility reads only
// two bits of its first byte; the next descriptor starts on its own byte.
TEST(DescriptorBits, NextDescriptorDoesNotReadLeftOverBits) {
    Bytes second = Desc(0x07, {BitPack({{0, 2}, {1, 1}, {1, 1}, {0, 1}, {0, 3}}), U8(5),
                               U8(2), Str("ab")});
    ByteReader r(Cat({Desc(0x07, {Hex("7F")}), second}));
    M4ADescriptorProperty list(nullptr, 7, 8, false, false);
    ASSERT_FALSE(Raise([&] { list.Read(r.io(), 0); }).raised);
    ASSERT_EQ(list.GetCount(), 2u);
    M4AProperty* p = nullptr;
    M4ADescriptor* d = list.Descriptor(1);
    ASSERT_TRUE(d->FindProperty("contentTypeFlag", &p, nullptr));
    EXPECT_EQ(p->GetValue(), 1u);
    ASSERT_TRUE(d->FindProperty("contentType", &p, nullptr));
    EXPECT_EQ(p->GetValue(), 5u);
    ASSERT_TRUE(d->FindProperty("contentId", &p, nullptr));
    EXPECT_EQ(HexOf(DataOf(p)), HexOf(Str("ab")));
    EXPECT_EQ(r.Position(), 6u + second.size());
}

// Time stamps that end inside a byte are followed by a descriptor whose bit
// fields start on the next byte.
TEST(DescriptorBits, TimeStampsEndingInsideAByteDoNotShiftTheNextDescriptor) {
    Bytes sl = Desc(0x06, {U8(0), BitPack({{0, 8}}), U32(0), U32(0), U8(3), U8(0), U8(0),
                           U8(0), BitPack({{0, 4}, {0, 5}, {0, 5}, {3, 2}}),
                           BitPack({{5, 3}, {2, 3}})});
    Bytes cid = Desc(0x07, {BitPack({{0, 2}, {1, 1}, {0, 1}, {1, 1}, {0, 3}}), U8(0x42)});
    Bytes es = Desc(0x03, {U16(1), U8(0), Desc(0x04, {Hex("00 01 00 00 00 00 00 00 00 00 00 00 00")}),
                           sl, cid});
    ByteReader r(es);
    M4ADescriptorProperty list(nullptr, 3, 3, false, false);
    ASSERT_FALSE(Raise([&] { list.Read(r.io(), 0); }).raised);
    EXPECT_EQ(Find(list, "slConfigDescr.startDecodingTimeStamp")->GetValue(), 5u);
    EXPECT_EQ(Find(list, "slConfigDescr.startCompositionTimeStamp")->GetValue(), 2u);
    EXPECT_EQ(Find(list, "ipIds.protectedContent")->GetValue(), 1u);
    EXPECT_EQ(Find(list, "ipIds.contentType")->GetValue(), 0x42u);
    EXPECT_EQ(HexOf(Written(list)), HexOf(es));
}

// ----------------------------------------------------------- factories

// What each factory builds for a tag; null marks tags without a class.
TEST(DescriptorFactory, EveryTagGivesItsClassWithThatTag) {
    struct Range {
        int lowest, highest;
        std::function<bool(M4ADescriptor*)> is;
    };
    auto none = [](M4ADescriptor* d) { return d == nullptr; };
    const std::vector<Range> ranges = {
        {0x00, 0x00, none},
        {0x01, 0x01, [](M4ADescriptor* d) { return dynamic_cast<M4AObjectDescriptor*>(d); }},
        {0x02, 0x02, [](M4ADescriptor* d) { return dynamic_cast<M4AInitialObjectDescriptor*>(d); }},
        {0x03, 0x03, [](M4ADescriptor* d) { return dynamic_cast<M4AESDescriptor*>(d); }},
        {0x04, 0x04, [](M4ADescriptor* d) { return dynamic_cast<M4ADecoderConfigDescriptor*>(d); }},
        {0x05, 0x05, [](M4ADescriptor* d) { return dynamic_cast<M4ADecSpecificInfoDescriptor*>(d); }},
        {0x06, 0x06, [](M4ADescriptor* d) { return dynamic_cast<M4ASLConfigDescriptor*>(d); }},
        {0x07, 0x07, [](M4ADescriptor* d) { return dynamic_cast<M4AContentIdDescriptor*>(d); }},
        {0x08, 0x08, [](M4ADescriptor* d) { return dynamic_cast<M4ASupplContentIdDescriptor*>(d); }},
        {0x09, 0x09, [](M4ADescriptor* d) { return dynamic_cast<M4AIPIPointerDescriptor*>(d); }},
        {0x0A, 0x0A, [](M4ADescriptor* d) { return dynamic_cast<M4AIPMPPointerDescriptor*>(d); }},
        {0x0B, 0x0B, [](M4ADescriptor* d) { return dynamic_cast<M4AIPMPDescriptor*>(d); }},
        {0x0C, 0x0C, [](M4ADescriptor* d) { return dynamic_cast<M4AQosDescriptor*>(d); }},
        {0x0D, 0x0D, [](M4ADescriptor* d) { return dynamic_cast<M4ARegistrationDescriptor*>(d); }},
        {0x0E, 0x0E, [](M4ADescriptor* d) { return dynamic_cast<M4AESIDIncDescriptor*>(d); }},
        {0x0F, 0x0F, [](M4ADescriptor* d) { return dynamic_cast<M4AESIDRefDescriptor*>(d); }},
        {0x10, 0x10, [](M4ADescriptor* d) { return dynamic_cast<M4AInitialObjectDescriptor*>(d); }},
        {0x11, 0x11, [](M4ADescriptor* d) { return dynamic_cast<M4AObjectDescriptor*>(d); }},
        {0x12, 0x12, none},
        {0x13, 0x13, [](M4ADescriptor* d) { return dynamic_cast<M4AProfileLevelIndexDescriptor*>(d); }},
        {0x14, 0x3F, none},
        {0x40, 0x40, [](M4ADescriptor* d) { return dynamic_cast<M4AContentClassificationDescriptor*>(d); }},
        {0x41, 0x41, [](M4ADescriptor* d) { return dynamic_cast<M4AKeywordDescriptor*>(d); }},
        {0x42, 0x42, [](M4ADescriptor* d) { return dynamic_cast<M4ARatingDescriptor*>(d); }},
        {0x43, 0x43, [](M4ADescriptor* d) { return dynamic_cast<M4ALanguageDescriptor*>(d); }},
        {0x44, 0x44, [](M4ADescriptor* d) { return dynamic_cast<M4AShortTextDescriptor*>(d); }},
        {0x45, 0x45, [](M4ADescriptor* d) { return dynamic_cast<M4AExpandedTextDescriptor*>(d); }},
        {0x46, 0x46, [](M4ADescriptor* d) { return dynamic_cast<M4ACreatorDescriptor*>(d); }},
        {0x47, 0x47, [](M4ADescriptor* d) { return dynamic_cast<M4ACreationDateDescriptor*>(d); }},
        {0x48, 0x48, [](M4ADescriptor* d) { return dynamic_cast<M4ACreatorDescriptor*>(d); }},
        {0x49, 0x49, [](M4ADescriptor* d) { return dynamic_cast<M4ACreationDateDescriptor*>(d); }},
        {0x4A, 0x4A, [](M4ADescriptor* d) { return dynamic_cast<M4ASmpteCameraDescriptor*>(d); }},
        {0x4B, 0x5F, [](M4ADescriptor* d) { return dynamic_cast<M4AUnknownDescriptor*>(d); }},
        {0x60, 0x7F, none},
        {0x80, 0xFE, [](M4ADescriptor* d) { return dynamic_cast<M4AUnknownDescriptor*>(d); }},
        {0xFF, 0xFF, none},
    };
    int next = 0;
    for (const Range& range : ranges) {
        ASSERT_EQ(range.lowest, next) << "the ranges cover every tag once";
        for (int tag = range.lowest; tag <= range.highest; ++tag) {
            std::unique_ptr<M4ADescriptor> d(CreateDescriptor(uint8_t(tag)));
            EXPECT_TRUE(range.is(d.get())) << "tag " << tag;
            if (d) {
                EXPECT_EQ(d->GetTag(), tag);
            }
            std::unique_ptr<M4ADescriptor> oci(CreateOciDescriptor(uint8_t(tag)));
            if (tag >= 0x40 && tag <= 0x5F) {
                EXPECT_TRUE(range.is(oci.get())) << "tag " << tag;
                if (oci) {
                    EXPECT_EQ(oci->GetTag(), tag);
                }
            } else {
                EXPECT_EQ(oci, nullptr) << "tag " << tag;
            }
        }
        next = range.highest + 1;
    }
    EXPECT_EQ(next, 256);
}

TEST(DescriptorFactory, QosQualifiersAndTheirFallback) {
    const std::vector<std::pair<uint8_t, const char*>> known = {
        {0x01, "maxDelay"},  {0x02, "prefMaxDelay"}, {0x03, "lossProb"}, {0x04, "maxGapLoss"},
        {0x41, "maxAUSize"}, {0x42, "avgAUSize"},    {0x43, "maxAURate"}};
    for (int tag = 0; tag < 256; ++tag) {
        std::unique_ptr<M4ADescriptor> d(CreateQosQualifier(uint8_t(tag)));
        ASSERT_NE(d, nullptr) << tag;
        EXPECT_EQ(d->GetTag(), tag);
        const char* field = "data";
        for (const auto& k : known)
            if (k.first == tag) field = k.second;
        ASSERT_EQ(d->PropertyCount(), 1u) << tag;
        EXPECT_STREQ(d->Property(0)->GetName(), field) << tag;
        EXPECT_EQ(dynamic_cast<M4AUnknownDescriptor*>(d.get()) != nullptr,
                  std::string(field) == "data")
            << tag;
    }
    std::unique_ptr<M4ADescriptor> loss(CreateQosQualifier(3));
    EXPECT_EQ(loss->Property(0)->GetType(), kFloat);
}

// Every list of every class accepts only tags whose descriptors nest less
// deeply than their parents, so no file can make reading recurse without
// bound: from the lists of the esds and iods atoms, at most three levels.
int NestingDepth(M4ADescriptor* d, int level) {
    if (level > 16) return level;
    int deepest = level;
    for (uint32_t i = 0; i < d->PropertyCount(); ++i) {
        if (d->Property(i)->GetType() != kDescriptor) continue;
        M4ADescriptorProperty* list = static_cast<M4ADescriptorProperty*>(d->Property(i));
        for (int tag = list->LowestTag(); tag <= list->HighestTag(); ++tag) {
            std::unique_ptr<M4ADescriptor> child(list->CreateDescriptor(uint8_t(tag)));
            if (child) deepest = std::max(deepest, NestingDepth(child.get(), level + 1));
        }
    }
    return deepest;
}

TEST(DescriptorFactory, NestingIsBoundedByTheTagRanges) {
    int deepest = 0;
    for (int tag = 0; tag < 256; ++tag) {
        std::unique_ptr<M4ADescriptor> d(CreateDescriptor(uint8_t(tag)));
        if (d) deepest = std::max(deepest, NestingDepth(d.get(), 1));
    }
    EXPECT_EQ(deepest, 3);  // ES descriptor, decoder configuration, its info
}

}  // namespace
}  // namespace test
}  // namespace velmor
