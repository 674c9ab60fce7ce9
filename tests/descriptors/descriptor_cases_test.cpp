// Every descriptor class read from bytes, checked field by field through
// paths, written back and read again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "descriptors/descriptor.h"
#include "descriptors/field_test_support.h"
#include "properties/descriptor_property.h"

namespace velmor {
namespace test {
namespace {

using namespace fieldio;

// One expectation about one field. The kind decides which of number, bytes and real RunChecks
// compares; the others keep their defaults and are ignored, so build a Check through the helper
// functions below.
struct Check {
    // kInt and kHeld compare the value in the same way but demand opposite omitted states. kFloat
    // and kCount look at the value or the count alone and say nothing about omission.
    enum Kind { kInt, kHeld, kText, kData, kFloat, kCount, kOmitted };
    Check(Kind k, const std::string& p) : kind(k), path(p) {}
    Kind kind;
    std::string path;
    uint64_t number = 0;
    Bytes bytes;
    float real = 0;
};

Check Int(const std::string& path, uint64_t v) {
    Check c{Check::kInt, path};
    c.number = v;
    return c;
}
// A value held by a field that is not in the file (set by the layout).
Check Held(const std::string& path, uint64_t v) {
    Check c{Check::kHeld, path};
    c.number = v;
    return c;
}
// Takes the raw bytes of the string. Two-byte text contains zero bytes, so those cases pass Raw
// with an explicit length, where a plain literal would end at its first zero.
Check Text(const std::string& path, const Bytes& b) {
    Check c{Check::kText, path};
    c.bytes = b;
    return c;
}
Check Text(const std::string& path, const std::string& s) { return Text(path, Str(s)); }
Check Data(const std::string& path, const Bytes& b) {
    Check c{Check::kData, path};
    c.bytes = b;
    return c;
}
// The value is compared exactly, without a tolerance, so choose numbers that a float represents
// exactly, such as 0.25.
Check Real(const std::string& path, float v) {
    Check c{Check::kFloat, path};
    c.real = v;
    return c;
}
// Can be paired with Omitted for the same path: a list that is left out because of a URL is
// expected to be omitted and to have a count of 0.
Check Count(const std::string& path, uint64_t n) {
    Check c{Check::kCount, path};
    c.number = n;
    return c;
}
Check Omitted(const std::string& path) { return Check{Check::kOmitted, path}; }

// One row of the table: input bytes, the tag range of the list that reads them, and what must come
// out. The last two constructor arguments are needed only where the output differs from the input
// or where bytes are left unread. Since an empty written stands for the input, a row cannot expect
// that nothing is written.
struct Case {
    Case(const std::string& n, uint8_t lo, uint8_t hi, const Bytes& in,
         const std::vector<uint8_t>& t, const std::vector<Check>& c,
         const Bytes& out = Bytes(), size_t n_read = SIZE_MAX)
        : name(n), lowest(lo), highest(hi), input(in), tags(t), checks(c),
          written(out), consumed(n_read) {}
    std::string name;
    uint8_t lowest;   // tag range of the list that reads the bytes
    uint8_t highest;
    Bytes input;
    // In reading order. The length doubles as the expected number of descriptors in the list;
    // nested descriptors are not counted here but checked through paths.
    std::vector<uint8_t> tags;  // tags of the descriptors the list holds
    std::vector<Check> checks;
    Bytes written;           // empty: the input itself
    size_t consumed;  // bytes the list reads; SIZE_MAX: all
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing test would print the raw bytes of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Looks up each path and compares what it finds. The ASSERT macros return from this function,
// which is why it returns void: a fatal failure skips the remaining checks of the row, but the
// calling test carries on with its next step.
void RunChecks(M4ADescriptorProperty& list, const std::vector<Check>& checks) {
    for (const Check& c : checks) {
        // The checks share the same source lines, so the path in the trace is what tells which
        // field failed.
        SCOPED_TRACE(c.path);
        uint32_t index = 0;
        // Find reports through index which value of the property the path means. A path without
        // brackets, such as esIds.id, is expected to give the first element, and esIds[1].id the
        // second.
        M4AProperty* p = Find(list, c.path, &index);
        ASSERT_NE(p, nullptr) << "no field at this path";
        switch (c.kind) {
            case Check::kInt:
                // The type is asserted before the value is read, because a value comparison has no
                // meaning for a property of another type.
                ASSERT_TRUE(p->IsInteger());
                EXPECT_FALSE(p->IsOmitted());
                EXPECT_EQ(p->GetValue(index), c.number);
                break;
            case Check::kHeld:
                ASSERT_TRUE(p->IsInteger());
                // The value has to be readable although the field is marked as omitted. This is
                // how settings implied by a predefined configuration are told apart from those
                // stored in the bytes.
                EXPECT_TRUE(p->IsOmitted());
                EXPECT_EQ(p->GetValue(index), c.number);
                break;
            case Check::kText:
                ASSERT_EQ(p->GetType(), kString);
                EXPECT_FALSE(p->IsOmitted());
                // Comparing hex strings keeps zero bytes visible and makes a mismatch readable in
                // the failure message.
                EXPECT_EQ(HexOf(TextOf(p, index)), HexOf(c.bytes));
                break;
            case Check::kData:
                ASSERT_EQ(p->GetType(), kBytes);
                EXPECT_FALSE(p->IsOmitted());
                EXPECT_EQ(HexOf(DataOf(p, index)), HexOf(c.bytes));
                break;
            case Check::kFloat:
                // The unqualified kFloat is the property type. Check::kFloat in the label above is
                // a different constant, which needs its prefix here.
                ASSERT_EQ(p->GetType(), kFloat);
                EXPECT_EQ(AsFloat(p)->GetTypedValue(index), c.real);
                break;
            case Check::kCount:
                EXPECT_EQ(p->GetCount(), c.number);
                break;
            case Check::kOmitted:
                EXPECT_TRUE(p->IsOmitted());
                break;
        }
    }
}

Bytes Repeat(char c, size_t n) { return Bytes(n, uint8_t(c)); }

// Builds the table of rows. In the byte builders, BitPack takes pairs of value and bit width, and
// Desc wraps its parts in a tag and a four-byte size. A Desc holding one U32 is therefore 1 + 4 +
// 4 = 9 bytes long.
std::vector<Case> Cases() {
    std::vector<Case> cases;

    // ---------------------------------------------------- object descriptors
    cases.push_back(Case{
        "InitialObjectDescriptorWithProfiles", 0x10, 0x11,
        Desc(0x10, {BitPack({{1, 10}, {0, 1}, {0, 1}, {15, 4}}), Hex("FF FE 02 FD FC"),
                    Desc(0x0E, {U32(0x101)}), Desc(0x0E, {U32(0x102)}),
                    Desc(0x43, {Str("eng")}), Desc(0x0A, {U8(7)}),
                    Desc(0x80, {Hex("DE AD")})}),
        {0x10},
        {Int("objectDescriptorId", 1), Int("URLFlag", 0), Int("reserved", 15),
         Int("ODProfileLevelId", 0xFF), Int("sceneProfileLevelId", 0xFE),
         Int("audioProfileLevelId", 2), Int("visualProfileLevelId", 0xFD),
         Int("graphicsProfileLevelId", 0xFC), Omitted("URL"), Count("esIds", 2),
         Int("esIds.id", 0x101), Int("esIds[1].id", 0x102),
         Data("ociDescr.languageCode", Str("eng")),
         Int("ipmpDescrPtr.IPMPDescriptorId", 7), Data("extDescr.data", Hex("DE AD"))}});
    // With the URL flag set, a length byte and the URL take the place of the profile levels and
    // the ES list, while extension descriptors may still follow. The leading bits 5, 1, 1, 15 pack
    // into the bytes 01 7F.
    cases.push_back(Case{
        "InitialObjectDescriptorTag2WithUrl", 0x02, 0x02,
        Desc(0x02, {BitPack({{5, 10}, {1, 1}, {1, 1}, {15, 4}}), U8(2), Str("ab"),
                    Desc(0x81, {Hex("01")})}),
        {0x02},
        {Int("objectDescriptorId", 5), Int("URLFlag", 1),
         Int("includeInlineProfileLevelFlag", 1), Text("URL", "ab"),
         Omitted("ODProfileLevelId"), Omitted("graphicsProfileLevelId"), Omitted("esIds"),
         Count("esIds", 0), Omitted("ociDescr"), Data("extDescr.data", Hex("01"))}});
    // This form has no inline-profile flag, so its reserved field is 5 bits wide and 31 sets all
    // of them. Streams are referenced by 16-bit indexes under tag 0x0F, not by 32-bit ids under
    // tag 0x0E. The five date bytes check that a value wider than 32 bits survives.
    cases.push_back(Case{
        "ObjectDescriptorWithStreams", 0x10, 0x11,
        Desc(0x11, {BitPack({{2, 10}, {0, 1}, {31, 5}}), Desc(0x0F, {U16(3)}),
                    Desc(0x0F, {U16(4)}), Desc(0x47, {Hex("12 34 56 78 9A")}),
                    Desc(0x0A, {U8(1)})}),
        {0x11},
        {Int("objectDescriptorId", 2), Int("reserved", 31), Omitted("URL"),
         Count("esIds", 2), Int("esIds.refIndex", 3), Int("esIds[1].refIndex", 4),
         Int("ociDescr.contentCreationDate", 0x123456789AULL),
         Int("ipmpDescrPtr.IPMPDescriptorId", 1), Count("extDescr", 0)}});
    // Tag 0x01 uses the same leading bits as tag 0x11. The URL length byte is 8 and must match the
    // text, or the extension descriptor after it would be read from the wrong place.
    cases.push_back(Case{
        "ObjectDescriptorTag1WithUrl", 0x01, 0x01,
        Desc(0x01, {BitPack({{3, 10}, {1, 1}, {0, 5}}), U8(8), Str("http://x"),
                    Desc(0xFE, {Str("z")})}),
        {0x01},
        {Int("objectDescriptorId", 3), Text("URL", "http://x"), Omitted("esIds"),
         Count("esIds", 0), Omitted("ipmpDescrPtr"), Data("extDescr.data", Str("z"))}});

    // ------------------------------------------------------- ES descriptors
    cases.push_back(Case{
        "ESDescriptorWithDependencyAndClock", 0x03, 0x03,
        Desc(0x03,
             {U16(0x1234), BitPack({{1, 1}, {0, 1}, {1, 1}, {3, 5}}), U16(7), U16(9),
              Desc(0x04, {U8(0x40), BitPack({{5, 6}, {0, 1}, {1, 1}, {0x1800, 24}}),
                          U32(130000), U32(128000), Desc(0x05, {Hex("12 10")}),
                          Desc(0x13, {Hex("01 02 03 04 05 06 07")})}),
              Desc(0x06, {U8(2)})}),
        {0x03},
        {Int("ESID", 0x1234), Int("streamDependenceFlag", 1), Int("URLFlag", 0),
         Int("OCRstreamFlag", 1), Int("streamPriority", 3), Int("dependsOnESID", 7),
         Int("OCRESID", 9), Omitted("URL"), Int("decConfigDescr.objectTypeId", 0x40),
         Int("decConfigDescr.streamType", 5), Int("decConfigDescr.upStream", 0),
         Int("decConfigDescr.reserved", 1), Int("decConfigDescr.bufferSizeDB", 0x1800),
         Int("decConfigDescr.maxBitrate", 130000), Int("decConfigDescr.avgBitrate", 128000),
         Data("decConfigDescr.decSpecificInfo[0].info", Hex("12 10")),
         Int("decConfigDescr.profileLevelIndicationIndexDescr.profileLevelIndicationIndex", 1),
         Int("decConfigDescr.profileLevelIndicationIndexDescr.ODProfileLevelIndication", 2),
         Int("decConfigDescr.profileLevelIndicationIndexDescr.sceneProfileLevelIndication", 3),
         Int("decConfigDescr.profileLevelIndicationIndexDescr.audioProfileLevelIndication", 4),
         Int("decConfigDescr.profileLevelIndicationIndexDescr.visualProfileLevelIndication", 5),
         Int("decConfigDescr.profileLevelIndicationIndexDescr.graphicsProfileLevelIndication", 6),
         Int("decConfigDescr.profileLevelIndicationIndexDescr.MPEGJProfileLevelIndication", 7),
         Int("slConfigDescr.predefined", 2), Held("slConfigDescr.useTimeStampsFlag", 1),
         Omitted("slConfigDescr.timeStampResolution"),
         Omitted("slConfigDescr.startDecodingTimeStamp")}});
    // The decoder configuration is 13 bytes: 1 for the object type, 1 for stream type and flags, 3
    // for the buffer size and 4 for each bitrate. Its second byte, 01, sets just the reserved bit.
    // Predefined value 1 makes the layout supply a resolution of 1000 and a length of 32, so two
    // 32-bit time stamps follow directly. Tags 0x07 and 0x08 land in the same ipIds list, in
    // reading order.
    cases.push_back(Case{
        "ESDescriptorWithUrlAndEverySubDescriptor", 0x03, 0x03,
        Desc(0x03,
             {U16(1), BitPack({{0, 1}, {1, 1}, {0, 1}, {0, 5}}), U8(1), Str("u"),
              Desc(0x04, {Hex("00 01 00 00 00 00 00 00 00 00 00 00 00")}),
              Desc(0x06, {U8(1), U32(0x11111111), U32(0x22222222)}),
              Desc(0x09, {U16(0x0102)}),
              Desc(0x07, {BitPack({{0, 2}, {1, 1}, {1, 1}, {0, 1}, {0, 3}}), U8(5), U8(2),
                          Str("ID42")}),
              Desc(0x08, {Str("eng"), U8(1), Str("T"), U8(2), Str("V1")}),
              Desc(0x0A, {U8(2)}), Desc(0x43, {Str("fra")}),
              Desc(0x0C, {U8(0), Desc(0x01, {U32(100)}), Desc(0x41, {U32(2048)})}),
              Desc(0x0D, {Str("mp4a"), Hex("01 02")}), Desc(0xFE, {Str("x")})}),
        {0x03},
        {Int("URLFlag", 1), Text("URL", "u"), Omitted("dependsOnESID"), Omitted("OCRESID"),
         Int("decConfigDescr.reserved", 1), Count("decConfigDescr.decSpecificInfo", 0),
         Int("slConfigDescr.predefined", 1), Held("slConfigDescr.useTimeStampsFlag", 0),
         Held("slConfigDescr.timeStampResolution", 1000),
         Held("slConfigDescr.timeStampLength", 32),
         Int("slConfigDescr.startDecodingTimeStamp", 0x11111111),
         Int("slConfigDescr.startCompositionTimeStamp", 0x22222222),
         Omitted("slConfigDescr.useAccessUnitStartFlag"), Omitted("slConfigDescr.timeScale"),
         Int("ipiPtr.IPIESId", 0x0102), Count("ipIds", 2),
         Int("ipIds[0].compatibility", 0), Int("ipIds[0].contentTypeFlag", 1),
         Int("ipIds[0].contentIdFlag", 1), Int("ipIds[0].contentType", 5),
         Int("ipIds[0].contentIdType", 2), Data("ipIds[0].contentId", Str("ID42")),
         Data("ipIds[1].languageCode", Str("eng")), Text("ipIds[1].title", "T"),
         Text("ipIds[1].value", "V1"), Int("ipmpDescrPtr.IPMPDescriptorId", 2),
         Data("langDescr.languageCode", Str("fra")), Int("qosDescr.predefined", 0),
         Count("qosDescr.qualifiers", 2), Int("qosDescr.qualifiers.maxDelay", 100),
         Int("qosDescr.qualifiers[1].maxAUSize", 2048),
         Int("regDescr.formatIdentifier", 0x6D703461),
         Data("regDescr.additionalIdentificationInfo", Hex("01 02")),
         Data("extDescr.data", Str("x"))}});

    // ----------------------------------------------- sync-layer configuration
    Bytes slFlags = BitPack({{1, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}});
    // The last flag bit is the duration flag, which brings in the time scale and the two unit
    // durations. The first stamp, 0x100000001, needs its 33rd bit and would become 1 if cut to 32.
    // The second stamp starts one bit into a byte, so an error in the bit position would show
    // there.
    cases.push_back(Case{
        "SyncLayerWith33BitTimeStamps", 0x06, 0x06,
        Desc(0x06, {U8(0), slFlags, U32(90000), U32(0), U8(33), U8(0), U8(0), U8(0),
                    BitPack({{0, 4}, {0, 5}, {0, 5}, {3, 2}}), U32(1000), U16(1), U16(2),
                    BitPack({{0x100000001ULL, 33}, {3, 33}})}),
        {0x06},
        {Int("predefined", 0), Int("useAccessUnitStartFlag", 1),
         Int("useAccessUnitEndFlag", 1), Int("useRandomAccessPointFlag", 0),
         Int("useTimeStampsFlag", 0), Int("durationFlag", 1),
         Int("timeStampResolution", 90000), Int("timeStampLength", 33), Int("reserved", 3),
         Int("timeScale", 1000), Int("accessUnitDuration", 1),
         Int("compositionUnitDuration", 2),
         Int("startDecodingTimeStamp", 0x100000001ULL), Int("startCompositionTimeStamp", 3)}});
    // A reserved value read from the file is replaced by 3; a length above 64
    // gives 64-bit time stamps.
    Bytes slNoDuration = BitPack({{0, 8}});
    // The expected output is spelled out because it differs from the input in the two reserved
    // bits: the packed word is 00 00 when read and 00 03 when written. The length field itself
    // keeps 100; only the width of the stamps is limited to 64 bits.
    cases.push_back(Case{
        "SyncLayerWith64BitTimeStampsAndReservedZero", 0x06, 0x06,
        Desc(0x06, {U8(0), slNoDuration, U32(0), U32(0), U8(100), U8(0), U8(0), U8(0),
                    BitPack({{0, 4}, {0, 5}, {0, 5}, {0, 2}}), U64(0xFFFFFFFFFFFFFFFFULL),
                    U64(1)}),
        {0x06},
        {Int("timeStampLength", 100), Int("reserved", 3), Omitted("timeScale"),
         Omitted("compositionUnitDuration"),
         Int("startDecodingTimeStamp", 0xFFFFFFFFFFFFFFFFULL),
         Int("startCompositionTimeStamp", 1)},
        Desc(0x06, {U8(0), slNoDuration, U32(0), U32(0), U8(100), U8(0), U8(0), U8(0),
                    BitPack({{0, 4}, {0, 5}, {0, 5}, {3, 2}}), U64(0xFFFFFFFFFFFFFFFFULL),
                    U64(1)})});
    // The sixth flag bit is useTimeStampsFlag. When it is set the two start stamps are absent,
    // even though the stamp length is 32, so the payload ends after the packed word.
    cases.push_back(Case{
        "SyncLayerUsingAccessUnitTimeStamps", 0x06, 0x06,
        Desc(0x06, {U8(0), BitPack({{0, 5}, {1, 1}, {0, 2}}), U32(0), U32(0), U8(32), U8(0),
                    U8(0), U8(0), BitPack({{0, 4}, {0, 5}, {0, 5}, {3, 2}})}),
        {0x06},
        {Int("useTimeStampsFlag", 1), Int("timeStampLength", 32),
         Omitted("startDecodingTimeStamp"), Omitted("startCompositionTimeStamp")}});
    // Predefined value 3 neither brings in the explicit fields, as 0 does, nor start stamps, as 1
    // does. The single byte is the whole payload.
    cases.push_back(Case{
        "SyncLayerOtherPredefinedValue", 0x06, 0x06, Desc(0x06, {U8(3)}), {0x06},
        {Int("predefined", 3), Omitted("useAccessUnitStartFlag"), Omitted("reserved"),
         Omitted("startDecodingTimeStamp")}});

    // ------------------------------------------------- content identification
    cases.push_back(Case{"ContentIdWithUnknownCompatibility", 0x07, 0x08,
                         Desc(0x07, {Hex("40")}), {0x07},
                         {Int("compatibility", 1), Int("contentTypeFlag", 0)}});
    // The flag bits pack into 28. The content type flag brings in one byte, and with the id flag
    // clear both id fields stay omitted.
    cases.push_back(Case{
        "ContentIdWithTypeOnly", 0x07, 0x08,
        Desc(0x07, {BitPack({{0, 2}, {1, 1}, {0, 1}, {1, 1}, {0, 3}}), U8(9)}), {0x07},
        {Int("contentTypeFlag", 1), Int("protectedContent", 1), Int("contentType", 9),
         Omitted("contentIdType"), Omitted("contentId")}});
    // The id has no length of its own: it takes what remains of the payload after the id type
    // byte, here the 3 bytes of abc.
    cases.push_back(Case{
        "ContentIdWithIdOnly", 0x07, 0x08,
        Desc(0x07, {BitPack({{0, 2}, {0, 1}, {1, 1}, {0, 1}, {0, 3}}), U8(3), Str("abc")}),
        {0x07},
        {Omitted("contentType"), Int("contentIdType", 3), Data("contentId", Str("abc"))}});
    // A length byte of 0 gives a title that is present and empty. The Text check would fail if the
    // title were marked as omitted.
    cases.push_back(Case{"SupplementaryContentId", 0x07, 0x08,
                         Desc(0x08, {Str("spa"), U8(0), U8(3), Str("val")}), {0x08},
                         {Data("languageCode", Str("spa")), Text("title", ""),
                          Text("value", "val")}});

    // ------------------------------------------- pointers, IPMP, registration
    cases.push_back(Case{"IPIPointer", 0x09, 0x09, Desc(0x09, {U16(0xBEEF)}), {0x09},
                         {Int("IPIESId", 0xBEEF)}});
    // The id takes 1 byte and the type 2, and the data runs to the end of the payload, so its
    // length follows from the size of the descriptor.
    cases.push_back(Case{"IPMPDescriptor", 0x0B, 0x0B,
                         Desc(0x0B, {U8(1), U16(0x0102), Str("data")}), {0x0B},
                         {Int("IPMPDescriptorId", 1), Int("IPMPSType", 0x0102),
                          Data("IPMPData", Str("data"))}});
    // The identifier is four characters read as one big-endian number: a, c, hyphen and 3 give 61
    // 63 2D 33. With nothing left over, the extra info is present but empty, not omitted.
    cases.push_back(Case{"RegistrationWithoutExtraInfo", 0x0D, 0x0D,
                         Desc(0x0D, {Str("ac-3")}), {0x0D},
                         {Int("formatIdentifier", 0x61632D33),
                          Data("additionalIdentificationInfo", Bytes())}});

    // --------------------------------------- object content information
    cases.push_back(Case{"ContentClassification", 0x40, 0x5F,
                         Desc(0x40, {U32(0xAABBCCDD), U16(2), Hex("01 02 03")}), {0x40},
                         {Int("classificationEntity", 0xAABBCCDD),
                          Int("classificationTable", 2),
                          Data("contentClassificationData", Hex("01 02 03"))}});
    // The top bit of the byte after the language selects one-byte characters. The next byte counts
    // the keywords, and each keyword has its own length byte.
    cases.push_back(Case{
        "KeywordsOfOneByteCharacters", 0x40, 0x5F,
        Desc(0x41, {Str("eng"), BitPack({{1, 1}, {0, 7}}), U8(2), U8(2), Str("hi"), U8(3),
                    Str("abc")}),
        {0x41},
        {Int("isUTF8String", 1), Int("keywordCount", 2), Count("keywords", 2),
         Text("keywords.string", "hi"), Text("keywords[1].string", "abc")}});
    // The length byte counts characters, not bytes: with the flag clear, a length of 3 covers 6
    // bytes.
    cases.push_back(Case{
        "KeywordsOfTwoByteCharacters", 0x40, 0x5F,
        Desc(0x41, {Str("eng"), U8(0), U8(1), U8(3), Raw("\0a\0b\0c", 6)}), {0x41},
        {Int("isUTF8String", 0), Text("keywords[0].string", Raw("\0a\0b\0c", 6))}});
    cases.push_back(Case{"Rating", 0x40, 0x5F, Desc(0x42, {U32(7), U16(8), Str("R")}),
                         {0x42},
                         {Int("ratingEntity", 7), Int("ratingCriteria", 8),
                          Data("ratingInfo", Str("R"))}});
    cases.push_back(Case{"Language", 0x40, 0x5F, Desc(0x43, {Str("ita")}), {0x43},
                         {Data("languageCode", Str("ita"))}});
    // Both lengths count two-byte characters, so 1 covers 2 bytes and 2 covers 4. Taking them as
    // byte counts would misplace the second length.
    cases.push_back(Case{
        "ShortTextOfTwoByteCharacters", 0x40, 0x5F,
        Desc(0x44, {Str("deu"), U8(0), U8(1), Raw("\0N", 2), U8(2), Raw("\0T\0x", 4)}),
        {0x44},
        {Data("languageCode", Str("deu")), Text("eventName", Raw("\0N", 2)),
         Text("eventText", Raw("\0T\0x", 4))}});
    // A length byte of FF means that another byte is added to it, so FF 2D stands for 255 + 45 =
    // 300. The second item has an empty description, which must still occupy its place in the
    // list.
    cases.push_back(Case{
        "ExpandedTextWithLongNonItemText", 0x40, 0x5F,
        Desc(0x45, {Str("eng"), U8(0x80), U8(2), U8(1), Str("a"), U8(1), Str("b"), U8(0),
                    U8(2), Str("cd"), Hex("FF 2D"), Repeat('n', 300)}),
        {0x45},
        {Int("itemCount", 2), Text("items[0].itemDescription", "a"),
         Text("items[0].itemText", "b"), Text("items[1].itemDescription", ""),
         Text("items[1].itemText", "cd"), Text("nonItemText", Repeat('n', 300))}});
    // The width flag belongs to each creator, not to the descriptor: Bob takes 3 bytes for 3
    // characters, while the next name takes 4 bytes for 2.
    cases.push_back(Case{
        "ContentCreatorsOfMixedWidths", 0x40, 0x5F,
        Desc(0x46, {U8(2), Str("eng"), U8(0x80), U8(3), Str("Bob"), Str("jpn"), U8(0x00),
                    U8(2), Raw("\0A\0B", 4)}),
        {0x46},
        {Int("creatorCount", 2), Int("creators[0].isUTF8String", 1),
         Text("creators[0].name", "Bob"), Data("creators[1].languageCode", Str("jpn")),
         Int("creators[1].isUTF8String", 0), Text("creators[1].name", Raw("\0A\0B", 4))}});
    // The flag and the 7 reserved bits share one byte, here FF. The reserved bits are kept as
    // read, unlike the reserved field of the sync layer.
    cases.push_back(Case{
        "InformationCreators", 0x40, 0x5F,
        Desc(0x48, {U8(1), Str("fra"), BitPack({{1, 1}, {0x7F, 7}}), U8(1), Str("Z")}),
        {0x48},
        {Int("creators[0].reserved", 0x7F), Text("creators[0].name", "Z")}});
    // The date is a five-byte number, so 2A in the last byte gives 42.
    cases.push_back(Case{"InformationCreationDate", 0x40, 0x5F,
                         Desc(0x49, {Hex("00 00 00 00 2A")}), {0x49},
                         {Int("contentCreationDate", 42)}});
    // The count byte is followed by that many pairs of a one-byte id and a four-byte value, which
    // makes 1 + 2 * 5 = 11 bytes of payload.
    cases.push_back(Case{"SmpteCamera", 0x40, 0x5F,
                         Desc(0x4A, {U8(2), U8(1), U32(10), U8(2), U32(20)}), {0x4A},
                         {Int("parameterCount", 2), Int("parameters[0].id", 1),
                          Int("parameters[0].value", 10), Int("parameters[1].id", 2),
                          Int("parameters[1].value", 20)}});
    // The tag lies within the list's range but has no layout of its own, so the payload is kept
    // unparsed in data and can be written back unchanged.
    cases.push_back(Case{"UnknownObjectContentInformation", 0x40, 0x5F,
                         Desc(0x4F, {Str("xyz")}), {0x4F}, {Data("data", Str("xyz"))}});

    // ---------------------------------------------------------------- QoS
    cases.push_back(Case{
        "QosWithEveryQualifier", 0x0C, 0x0C,
        Desc(0x0C, {U8(1), Desc(0x01, {U32(100)}), Desc(0x02, {U32(50)}),
                    Desc(0x03, {Hex("3E 80 00 00")}), Desc(0x04, {U32(3)}),
                    Desc(0x41, {U32(4096)}), Desc(0x42, {U32(1024)}),
                    Desc(0x43, {U32(30)}), Desc(0x10, {Str("zz")})}),
        {0x0C},
        {Int("predefined", 1), Count("qualifiers", 8), Int("qualifiers.maxDelay", 100),
         Int("qualifiers.prefMaxDelay", 50), Real("qualifiers.lossProb", 0.25f),
         Int("qualifiers.maxGapLoss", 3), Int("qualifiers.maxAUSize", 4096),
         Int("qualifiers.avgAUSize", 1024), Int("qualifiers.maxAURate", 30),
         Data("qualifiers[7].data", Str("zz"))}});

    // ------------------------------------------------------------- unknown
    cases.push_back(Case{"UnknownTag90", 0x80, 0xFE, Desc(0x90, {Hex("01 02 03")}),
                         {0x90}, {Data("data", Hex("01 02 03"))}});

    // -------------------------------------------------- size code and surplus
    // A size is written back in the form it was read with.
    cases.push_back(Case{"OneByteSizeKeepsItsForm", 0x0E, 0x0E,
                         Hex("0E 04 00 00 00 01"), {0x0E}, {Int("id", 1)}});
    // Each size byte carries 7 bits, and its top bit says that another follows: 80 04 is 0 * 128 +
    // 4 = 4. The redundant first byte must survive, or the output would be a byte shorter than the
    // input.
    cases.push_back(Case{"TwoByteSizeKeepsItsForm", 0x0E, 0x0E,
                         Hex("0E 80 04 00 00 00 01"), {0x0E}, {Int("id", 1)}});
    // A size ends after its fourth byte, whatever that byte's top bit says;
    // the stray bit is written back as it was read.
    cases.push_back(Case{"SizeEndsAfterFourthByte", 0x0E, 0x0E,
                         Hex("0E 80 80 80 84 00 00 00 01"), {0x0E}, {Int("id", 1)}});
    // Bytes of the declared payload that no field describes stay inside
    // the descriptor, so that it keeps its length.
    cases.push_back(Case{"SurplusPayloadIsKept", 0x0E, 0x0E,
                         Desc(0x0E, {U32(1), Hex("AA BB")}), {0x0E}, {Int("id", 1)}});
    // Two descriptors of 9 bytes make the 18 bytes consumed. The tag 0F ends the list and must be
    // left unread for whatever follows, so the position is 18 and not 19, and the byte is missing
    // from the output.
    cases.push_back(Case{"ListStopsAtTagOutsideItsRange", 0x0E, 0x0E,
                         Cat({Desc(0x0E, {U32(1)}), Desc(0x0E, {U32(2)}), Hex("0F")}),
                         {0x0E, 0x0E}, {Int("id", 1)},
                         Cat({Desc(0x0E, {U32(1)}), Desc(0x0E, {U32(2)})}), 18});
    return cases;
}

class DescriptorCase : public ::testing::TestWithParam<Case> {};

// Reads the input, checks position, tags and fields, writes the list, and compares the bytes. The
// output is then read into a fresh list, which must show the same fields. This second pass catches
// a writer and a reader that disagree.
TEST_P(DescriptorCase, ReadsChecksWritesAndReadsAgain) {
    const Case& c = GetParam();
    Bytes expected = c.written.empty() ? c.input : c.written;
    // Resolved here because a row cannot refer to its own input size in a default argument.
    size_t consumed = c.consumed == SIZE_MAX ? c.input.size() : c.consumed;

    ByteReader first(c.input);
    M4ADescriptorProperty list(nullptr, c.lowest, c.highest, false, false);
    // Raise turns an error from the read into a result, so the test can stop with an ordinary
    // assertion.
    ErrorInfo e = Raise([&] { list.Read(first.io(), 0); });
    ASSERT_FALSE(e.raised);
    EXPECT_EQ(first.io().status, 0);
    EXPECT_EQ(first.Position(), consumed);
    // This has to be fatal: the loop below uses the list's count to index c.tags, and a longer
    // list would run past its end.
    ASSERT_EQ(list.GetCount(), c.tags.size());
    for (uint32_t i = 0; i < list.GetCount(); ++i)
        EXPECT_EQ(list.Descriptor(i)->GetTag(), c.tags[i]) << "descriptor " << i;
    {
        // The inner braces end this trace before the second read, so a failure names the right
        // pass.
        SCOPED_TRACE("first read");
        RunChecks(list, c.checks);
    }
    // Taken before writing, so that it records the fields as the first read left them.
    std::string fields = Dump(&list);

    Bytes out = WriteWith([&](M4AByteIO& io) { list.Write(io, 0); });
    EXPECT_EQ(HexOf(out), HexOf(expected));

    // Reads what was written, not the original input. For the row that ends at a foreign tag the
    // output lacks that tag, so the whole of it must be consumed.
    ByteReader second(out);
    M4ADescriptorProperty again(nullptr, c.lowest, c.highest, false, false);
    e = Raise([&] { again.Read(second.io(), 0); });
    ASSERT_FALSE(e.raised);
    EXPECT_EQ(second.Position(), out.size());
    // The dump also compares fields for which the row has no check of its own.
    EXPECT_EQ(Dump(&again), fields);
    SCOPED_TRACE("second read");
    RunChecks(again, c.checks);
}

// A descriptor read with a one-byte size that grows past 127 bytes is
// written behind a four-byte size instead: the short form cannot hold it.
TEST(DescriptorSizeForm, OutgrownShortFormIsWrittenInFourBytes) {
    // The single size byte 02 makes the list remember the short form, which is the condition this
    // test needs before the payload grows.
    ByteReader in(Hex("05 02 12 10"));
    M4ADescriptorProperty list(nullptr, 0x05, 0x05, false, false);
    ASSERT_FALSE(Raise([&] { list.Read(in.io(), 0); }).raised);
    ASSERT_EQ(list.GetCount(), 1u);
    M4AProperty* info = nullptr;
    uint32_t index = 0;
    // FindProperty fills info and index, so its result is asserted before info is used.
    ASSERT_TRUE(list.FindProperty("info", &info, &index));
    M4ABytesProperty* bytes = AsBytes(info);
    ASSERT_NE(bytes, nullptr);
    // One size byte holds 7 bits, at most 127, so 200 bytes cannot fit the form that was read.
    Bytes big(200, 0x5A);
    bytes->SetValue(big.data(), static_cast<uint32_t>(big.size()));

    Bytes out = WriteWith([&](M4AByteIO& io) { list.Write(io, 0); });
    // The four size bytes 80 80 81 48 carry 7 bits each: 0, 0, 1 and 72, which gives 1 * 128 + 72
    // = 200.
    Bytes expected = Cat({Hex("05 80 80 81 48"), big});
    EXPECT_EQ(HexOf(out), HexOf(expected));
}

INSTANTIATE_TEST_SUITE_P(EveryClass, DescriptorCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest requires these names to be unique and made of letters,
                             // digits or underscores, so a new row needs a name without spaces or
                             // punctuation.
                             return info.param.name;
                         });

}  // namespace
}  // namespace test
}  // namespace velmor
