// Hint, fragment and protection atoms: fields read by place and by flags,
// and payloads written back byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atoms/atom_tree_support.h"
#include "atoms/hint_atoms.h"
#include "foundation/error.h"
#include "properties/table.h"

namespace velmor {
namespace test {
namespace {

Atom Moov(std::vector<Atom> children) { return Atom("moov", std::move(children)); }
Atom MovieUdta(std::vector<Atom> children) {
    return Moov({Atom("udta", std::move(children))});
}
Atom TrackUdta(std::vector<Atom> children) {
    return Moov({Atom("trak", {Atom("udta", std::move(children))})});
}
// Nests the entries where the parser looks for them, moov.trak.mdia.minf.stbl.stsd. The stsd
// payload starts with version and flags and a 32-bit entry count, and the entries follow as child
// atoms.
Atom SampleDescriptions(std::vector<Atom> entries) {
    // The count is taken before the atom is built. The order in which the arguments below are
    // evaluated is unspecified, so calling entries.size() beside std::move(entries) could see an
    // emptied vector and write 0.
    uint32_t count = uint32_t(entries.size());
    return Moov({Atom("trak",
                      {Atom("mdia",
                            {Atom("minf",
                                  {Atom("stbl",
                                        {Atom("stsd", Cat({FullHeader(0, 0),
                                                           U32(count)}),
                                              std::move(entries))})})})})});
}
// Gives the fragment an mfhd with sequence number 1 ahead of its single traf, so a test passes
// only the atoms it is about.
Atom Fragment(std::vector<Atom> trafChildren) {
    return Atom("moof", {Atom("mfhd", Cat({FullHeader(0, 0), U32(1)})),
                         Atom("traf", std::move(trafChildren))});
}
// The 28 bytes of an audio sample entry before its children.
Bytes AudioEntryFields() {
    // The widths add up as 6 + 2 + 8 + 2 + 2 + 4 + 2 + 2 = 28. The last two values are the whole
    // and fractional halves of a 16.16 sample rate, so 44100 is followed by 0. Child atoms are
    // found right after these bytes, so a wrong sum here would shift where the parser looks for
    // sinf.
    return Cat({Zeros(6), U16(1), Zeros(8), U16(2), U16(16), Zeros(4), U16(44100),
                U16(0)});
}

// Uses EXPECT because the ASSERT macros cannot return from a function that has a value. A failed
// lookup is recorded with its path and gives an empty string, and the calling test goes on.
std::string Text(M4AAtom* root, const char* path) {
    std::string value;
    EXPECT_TRUE(TextAt(root, path, &value)) << path;
    return value;
}
// Works as Text does for numbers: a failed lookup marks the test as failed and returns 0.
uint64_t Integer(M4AAtom* root, const char* path) {
    uint64_t value = 0;
    EXPECT_TRUE(IntegerAt(root, path, &value)) << path;
    return value;
}

// Reads the bytes, writes the tree to a new file and expects the same bytes.
void ExpectRoundTrip(const TempDir& dir, const ParsedFile& parsed, const Bytes& bytes) {
    // The name differs from the in.mp4 that the tests parse in the same directory, so input and
    // output stay two separate files. Both sides are compared as hex dumps, which makes a
    // differing byte readable in the failure message.
    Bytes written = WriteTree(parsed, dir.File("written.mp4"));
    EXPECT_EQ(HexDump(written), HexDump(bytes));
}

// ------------------------------------------------------- hint information

TEST(HintInformation, ChildDependsOnWhereTheUserDataIs) {
    TempDir dir;
    // Both layouts sit in one file. The movie's hnti holds an rtp atom with a four-character
    // format before the text, while the track's hnti holds an sdp atom that is nothing but text.
    Bytes file = Serialize(
        {Moov({Atom("udta", {Atom("hnti", {Atom("rtp ", Cat({Str("sdp "),
                                                            Str("v=0\r\ns=movie\r\n")}))})}),
               Atom("trak", {Atom("udta", {Atom("hnti", {Atom("sdp ",
                                                              Str("m=audio 0\r\n"))})})})})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);

    // Atom types are four characters long, so the space after rtp belongs to the name and stays in
    // the path, also when a dot and a field name follow it.
    M4AAtom* movieRtp = parsed.Find("moov.udta.hnti.rtp ");
    ASSERT_NE(movieRtp, nullptr);
    EXPECT_FALSE(movieRtp->IsUnknownType());
    EXPECT_EQ(Text(parsed.root.get(), "moov.udta.hnti.rtp .descriptionFormat"), "sdp ");
    EXPECT_EQ(Text(parsed.root.get(), "moov.udta.hnti.rtp .sdpText"), "v=0\r\ns=movie\r\n");

    M4AAtom* trackSdp = parsed.Find("moov.trak.udta.hnti.sdp ");
    ASSERT_NE(trackSdp, nullptr);
    EXPECT_FALSE(trackSdp->IsUnknownType());
    EXPECT_EQ(Text(parsed.root.get(), "moov.trak.udta.hnti.sdp .sdpText"), "m=audio 0\r\n");

    ExpectRoundTrip(dir, parsed, file);
}

TEST(HintInformation, ChildOfTheOtherPlaceIsKeptRaw) {
    TempDir dir;
    // The two children are swapped: sdp sits at movie level and rtp in the track. Neither is
    // declared there, so each is expected as an unknown type that can still be found by its path
    // and is written back unchanged.
    Bytes file = Serialize(
        {Moov({Atom("udta", {Atom("hnti", {Atom("sdp ", Str("movie level"))})}),
               Atom("trak", {Atom("udta", {Atom("hnti", {Atom("rtp ", Str("sdp track"))})})})})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    ASSERT_NE(parsed.Find("moov.udta.hnti.sdp "), nullptr);
    EXPECT_TRUE(parsed.Find("moov.udta.hnti.sdp ")->IsUnknownType());
    ASSERT_NE(parsed.Find("moov.trak.udta.hnti.rtp "), nullptr);
    EXPECT_TRUE(parsed.Find("moov.trak.udta.hnti.rtp ")->IsUnknownType());
    ExpectRoundTrip(dir, parsed, file);
}

struct SdpCase {
    const char* name;
    Bytes text;        // the bytes of the text in the file
    // Differs from the bytes of text when these hold a zero: the five bytes of "ab", zero, "cd"
    // are held as "ab".
    std::string held;  // the text as held after reading
};

// GoogleTest finds this overload through the type's namespace and prints the case by name in
// messages instead of dumping the bytes of the struct.
void PrintTo(const SdpCase& c, std::ostream* os) { *os << c.name; }

class SdpText : public ::testing::TestWithParam<SdpCase> {};

// Track SDP text and movie SDP text (after its format) both run to the end of
// the atom without a terminator; a zero byte inside ends the held text but
// every byte is written back.
TEST_P(SdpText, ReadsToTheEndAndWritesTheSameBytes) {
    const SdpCase& c = GetParam();
    TempDir dir;
    // The same text goes into both atoms, once behind the four-byte format and once alone, so one
    // case covers both layouts and shows that the format does not change where the text ends.
    Bytes file = Serialize({Moov({Atom("udta", {Atom("hnti", {Atom("rtp ", Cat({Str("sdp "), c.text}))})}),
                                  Atom("trak", {Atom("udta", {Atom("hnti", {Atom("sdp ", c.text)})})})})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    EXPECT_EQ(Text(parsed.root.get(), "moov.trak.udta.hnti.sdp .sdpText"), c.held);
    EXPECT_EQ(Text(parsed.root.get(), "moov.udta.hnti.rtp .sdpText"), c.held);
    ExpectRoundTrip(dir, parsed, file);
}

// In the Empty case the track atom is a bare 8-byte header and the movie atom holds only its
// format. Both must be written back without gaining a terminator. The lambda turns each name into
// part of the test's name, so names must be unique and are kept to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Payloads, SdpText,
    ::testing::Values(SdpCase{"Plain", Str("v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\n"),
                              "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\n"},
                      SdpCase{"Empty", Bytes(), ""},
                      SdpCase{"ZeroInside", Cat({Str("ab"), U8(0), Str("cd")}), "ab"},
                      SdpCase{"TerminatedByZero", Cat({Str("v=0"), U8(0)}), "v=0"}),
    [](const ::testing::TestParamInfo<SdpCase>& info) { return info.param.name; });

TEST(HintInformation, MovieSdpWithATornFormatIsKeptRaw) {
    TempDir dir;
    // The payload has two bytes where the format takes four, so the fields cannot be read. The
    // type itself is declared at this place, which is why the check is for a raw payload and not
    // for an unknown type.
    Bytes file = Serialize({MovieUdta({Atom("hnti", {Atom("rtp ", Str("sd"))})})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    ASSERT_NE(parsed.Find("moov.udta.hnti.rtp "), nullptr);
    EXPECT_TRUE(parsed.Find("moov.udta.hnti.rtp ")->IsKeptRaw());
    ExpectRoundTrip(dir, parsed, file);
}

TEST(HintInformation, NewSdpTextIsWrittenWithoutTerminator) {
    TempDir dir;
    // A new atom without text is written as 9 bytes: the 8-byte header and one zero byte. This
    // differs from an empty text that was read from a file, which the Empty case above expects
    // back with no payload at all.
    std::unique_ptr<M4AAtom> sdp(CreateAtom(nullptr, "sdp "));
    EXPECT_EQ(WriteAtom(sdp.get(), dir.File("empty.mp4")),
              Cat({U32(9), Str("sdp "), U8(0)}));

    // With text set, the size is 8 + 3 = 11 and no zero byte follows.
    AsString(sdp->Property(0))->SetTypedValue("abc");
    EXPECT_EQ(WriteAtom(sdp.get(), dir.File("text.mp4")), Cat({U32(11), Str("sdp abc")}));
    // The fixed length used for the write is not left behind.
    EXPECT_EQ(AsString(sdp->Property(0))->GetFixedLength(), 0u);
}

TEST(HintInformation, NewRtpTakesItsLayoutFromItsParent) {
    TempDir dir;
    std::unique_ptr<M4AAtom> hnti(CreateAtom(nullptr, "hnti"));
    M4AAtom* movieRtp = CreateAtom(nullptr, "rtp ");
    // The atom must be appended before CreateDefaults is called, because the parent decides which
    // properties it gets. The type "rtp " alone does not settle the layout.
    hnti->AppendChild(movieRtp);
    movieRtp->CreateDefaults();
    EXPECT_EQ(PropertyNames(movieRtp), "descriptionFormat sdpText");
    EXPECT_EQ(Text(movieRtp, "rtp .descriptionFormat"), "sdp ");
    AsString(movieRtp->FindPropertyByName("sdpText"))->SetTypedValue("v=0");
    // The size is 8 for the header, 4 for the default format and 3 for the text, 15 in all, again
    // without a terminator.
    EXPECT_EQ(WriteAtom(movieRtp, dir.File("movie.mp4")), Cat({U32(15), Str("rtp sdp v=0")}));

    // Under stsd the same type becomes a hint sample entry, with numeric fields and a tims child
    // created along with it. The index and both versions start at 1, the maximum packet size at 0.
    std::unique_ptr<M4AAtom> stsd(CreateAtom(nullptr, "stsd"));
    M4AAtom* entry = CreateAtom(nullptr, "rtp ");
    stsd->AppendChild(entry);
    entry->CreateDefaults();
    EXPECT_EQ(PropertyNames(entry),
              "reserved1 dataReferenceIndex hintTrackVersion highestCompatibleVersion "
              "maxPacketSize");
    EXPECT_EQ(ChildTypes(entry), "tims");
    EXPECT_EQ(Integer(entry, "rtp .dataReferenceIndex"), 1u);
    EXPECT_EQ(Integer(entry, "rtp .hintTrackVersion"), 1u);
    EXPECT_EQ(Integer(entry, "rtp .highestCompatibleVersion"), 1u);
    EXPECT_EQ(Integer(entry, "rtp .maxPacketSize"), 0u);

    // A parent that is neither hnti nor stsd gives no layout, so CreateDefaults leaves the atom
    // without properties and children.
    std::unique_ptr<M4AAtom> other(CreateAtom(nullptr, "abcd"));
    M4AAtom* stray = CreateAtom(nullptr, "rtp ");
    other->AppendChild(stray);
    stray->CreateDefaults();
    EXPECT_EQ(stray->PropertyCount(), 0u);
    EXPECT_EQ(stray->ChildCount(), 0u);
}

TEST(HintSampleEntry, ReadsItsFieldsAndChildren) {
    TempDir dir;
    // The fields take 6 + 2 + 2 + 2 + 4 = 16 bytes, and the children begin right after them. The
    // large values have their top bit set, so they would come out wrong if they were widened to 64
    // bits as signed numbers.
    Bytes file = Serialize({SampleDescriptions(
        {Atom("rtp ", Cat({Zeros(6), U16(1), U16(1), U16(1), U32(0x89ABCDEF)}),
              {Atom("tims", U32(90000)), Atom("tsro", U32(0xFFFFFFF0))})})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4AAtom* entry = parsed.Find("moov.trak.mdia.minf.stbl.stsd.rtp ");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(ChildTypes(entry), "tims tsro");
    EXPECT_EQ(Integer(entry, "rtp .maxPacketSize"), 0x89ABCDEFu);
    EXPECT_EQ(Integer(entry, "rtp .tims.timeScale"), 90000u);
    EXPECT_EQ(Integer(entry, "rtp .tsro.offset"), 0xFFFFFFF0u);
    ExpectRoundTrip(dir, parsed, file);
}

// ------------------------------------------------------- hint statistics

TEST(HintStatistics, ReadInsideATrackOnly) {
    TempDir dir;
    // The same atom is copied into the movie's and the track's user data, so a difference in how
    // it is read can come only from its place. The trpy value has both 32-bit halves set, so
    // reading just one half would show. In payt, 21 is the count byte and equals the length of the
    // text behind it.
    Atom hinf("hinf", {Atom("trpy", U64(0x0000000100000002ull)), Atom("maxr", Cat({U32(1000), U32(1500)})),
                       Atom("maxr", Cat({U32(2000), U32(2500)})),
                       Atom("payt", Cat({U32(96), U8(21), Str("mpeg4-generic/44100/2")}))});
    Bytes file = Serialize({Moov({Atom("udta", {hinf}), Atom("trak", {Atom("udta", {hinf})})})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);

    M4AAtom* trackHinf = parsed.Find("moov.trak.udta.hinf");
    ASSERT_NE(trackHinf, nullptr);
    EXPECT_FALSE(trackHinf->IsUnknownType());
    EXPECT_EQ(ChildTypes(trackHinf), "trpy maxr maxr payt");
    EXPECT_EQ(Integer(trackHinf, "hinf.trpy.bytes"), 0x0000000100000002ull);
    // The index counts from zero among atoms of the same type. The second maxr is picked, and
    // bytes is the second of its two 32-bit fields, hence 2500 and not 2000 or 1500.
    EXPECT_EQ(Integer(trackHinf, "hinf.maxr[1].bytes"), 2500u);
    EXPECT_EQ(Integer(trackHinf, "hinf.payt.payloadNumber"), 96u);
    EXPECT_EQ(Text(trackHinf, "hinf.payt.rtpMap"), "mpeg4-generic/44100/2");

    // The user data of the movie does not declare hint statistics.
    ASSERT_NE(parsed.Find("moov.udta.hinf"), nullptr);
    EXPECT_TRUE(parsed.Find("moov.udta.hinf")->IsUnknownType());
    ExpectRoundTrip(dir, parsed, file);
}

TEST(HintStatistics, NewOneHoldsEveryStatistic) {
    std::unique_ptr<M4AAtom> hinf(CreateAtom(nullptr, "hinf"));
    hinf->CreateDefaults();
    // The list fixes the order of creation as well as the contents. A new hinf gets a single maxr,
    // although a parsed one may hold several.
    EXPECT_EQ(ChildTypes(hinf.get()),
              "trpy nump tpyl maxr dmed dimm drep tmin tmax pmax dmax payt");
}

TEST(HintStatistics, PayloadMapLongerThanACountByteCannotBeWritten) {
    TempDir dir;
    std::unique_ptr<M4AAtom> payt(CreateAtom(nullptr, "payt"));
    AsString(payt->FindPropertyByName("rtpMap"))->SetTypedValue(std::string(255, 'm').c_str());
    // The payload is a 32-bit number, a count byte and the text without a terminator. A text of
    // 255 characters is the longest that one byte can count.
    EXPECT_EQ(WriteAtom(payt.get(), dir.File("255.mp4")).size(), 8u + 4u + 1u + 255u);

    // One character more no longer fits the count, since 256 needs nine bits. The write has to
    // fail rather than store a wrapped count of 0.
    AsString(payt->FindPropertyByName("rtpMap"))->SetTypedValue(std::string(256, 'm').c_str());
    bool raised = false;
    try {
        WriteAtom(payt.get(), dir.File("256.mp4"));
    } catch (M4AError* e) {
        raised = true;
        // Errors are thrown as pointers, so the catching code has to hand them to Release.
        // EXPECT_THROW would drop the pointer, which is why the test uses its own try block and a
        // flag.
        M4AError::Release(e);
    }
    EXPECT_TRUE(raised);
}

TEST(HintStatistics, PayloadMapHoldingAZeroByteKeepsItsCount) {
    TempDir dir;
    // The count of 5 covers "ab", the zero byte and "cd". Unlike SDP text, the map is measured by
    // its count, so the zero does not cut it to two characters.
    Bytes file = Serialize({TrackUdta({Atom("hinf", {Atom("payt", Cat({U32(1), U8(5), Str("ab"),
                                                                      U8(0), Str("cd")}))})})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4AStringProperty* map = AsString(parsed.Property("moov.trak.udta.hinf.payt.rtpMap"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->GetTypedLength(), 5u);
    ExpectRoundTrip(dir, parsed, file);
}

// ------------------------------------------------------ field layouts

struct LayoutCase {
    const char* name;
    // A plain function pointer, so the InTrackHinf, InMvex and InMoof helpers below fit it
    // directly. Each takes one atom and returns the top-level atom that contains it.
    Atom (*wrap)(Atom);  // places the atom where it is declared
    // Must describe the same nesting that wrap builds, or the lookup fails.
    const char* prefix;  // path from the root to the atom's parent
    Atom atom;
    const char* field;   // path below the atom
    uint64_t value;
};

Atom InTrackHinf(Atom a) { return TrackUdta({Atom("hinf", {std::move(a)})}); }
Atom InMvex(Atom a) { return Moov({Atom("mvex", {std::move(a)})}); }
Atom InMoof(Atom a) { return Atom("moof", {std::move(a)}); }

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class FieldLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FieldLayout, FieldHasItsWidthAndPlace) {
    const LayoutCase& c = GetParam();
    TempDir dir;
    Bytes file = Serialize({c.wrap(c.atom)});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    // Joins the parent path, the type and the field, as in moov.trak.udta.hinf.nump.packets.
    std::string path = std::string(c.prefix) + "." + c.atom.type + "." + c.field;
    EXPECT_EQ(Integer(parsed.root.get(), path.c_str()), c.value);
    // Every byte of the payload is a field: nothing is left over or missing.
    M4AAtom* atom = parsed.Find((std::string(c.prefix) + "." + c.atom.type).c_str());
    ASSERT_NE(atom, nullptr);
    EXPECT_EQ(atom->TrailingSize(), 0u);
    EXPECT_FALSE(atom->IsKeptRaw());
    ExpectRoundTrip(dir, parsed, file);
}

// Several values are chosen to expose a wrong width or place. 0x123456789A and 1 << 40 do not fit
// in 32 bits. The maxr and trex cases check the last field, so an earlier field of the wrong size
// would move it: the trex flags start at byte 20, after version and flags and four 32-bit values.
INSTANTIATE_TEST_SUITE_P(
    Atoms, FieldLayout,
    ::testing::Values(
        LayoutCase{"nump", InTrackHinf, "moov.trak.udta.hinf",
                   Atom("nump", U64(0x123456789Aull)), "packets", 0x123456789Aull},
        LayoutCase{"tpyl", InTrackHinf, "moov.trak.udta.hinf", Atom("tpyl", U64(7)), "bytes", 7},
        LayoutCase{"maxr", InTrackHinf, "moov.trak.udta.hinf",
                   Atom("maxr", Cat({U32(1000), U32(0xFEDCBA98)})), "bytes", 0xFEDCBA98u},
        LayoutCase{"dmed", InTrackHinf, "moov.trak.udta.hinf", Atom("dmed", U64(1ull << 40)), "bytes", 1ull << 40},
        LayoutCase{"dimm", InTrackHinf, "moov.trak.udta.hinf", Atom("dimm", U64(9)), "bytes", 9},
        LayoutCase{"drep", InTrackHinf, "moov.trak.udta.hinf", Atom("drep", U64(10)), "bytes", 10},
        LayoutCase{"tmin", InTrackHinf, "moov.trak.udta.hinf", Atom("tmin", U32(11)), "milliSecs", 11},
        LayoutCase{"tmax", InTrackHinf, "moov.trak.udta.hinf", Atom("tmax", U32(12)), "milliSecs", 12},
        LayoutCase{"pmax", InTrackHinf, "moov.trak.udta.hinf", Atom("pmax", U32(13)), "bytes", 13},
        LayoutCase{"dmax", InTrackHinf, "moov.trak.udta.hinf", Atom("dmax", U32(14)), "milliSecs", 14},
        LayoutCase{"trex", InMvex, "moov.mvex",
                   Atom("trex", Cat({FullHeader(0, 0), U32(1), U32(2), U32(3), U32(4),
                                     U32(0x01010000)})),
                   "defaultSampleFlags", 0x01010000u},
        LayoutCase{"mfhd", InMoof, "moof", Atom("mfhd", Cat({FullHeader(0, 0), U32(42)})),
                   "sequenceNumber", 42}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// ------------------------------------------------------ movie fragments

struct FlagsCase {
    const char* name;
    const char* type;  // "tfhd" or "trun"
    // In a tfhd, 0x1 adds the 64-bit base offset, 0x2 the description index, and 0x8, 0x10 and
    // 0x20 the default duration, size and flags. In a trun, 0x1 adds the data offset and 0x4 the
    // first sample flags, while 0x100, 0x200, 0x400 and 0x800 each add a table column.
    uint32_t flags;
    Bytes rest;        // the payload after version and flags
    // Names in reading order, separated by single spaces and including version and flags. The
    // comparison is exact, so an extra or reordered property fails too.
    const char* properties;
    const char* columns;  // of the trun "samples" table
    const char* field;    // a field to check, below the atom
    uint64_t value;
};

void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }

class FlagDependentLayout : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(FlagDependentLayout, FlagsChooseTheFields) {
    const FlagsCase& c = GetParam();
    TempDir dir;
    Atom atom(c.type, Cat({FullHeader(0, c.flags), c.rest}));
    std::vector<Atom> traf;
    // A trun case gets a minimal tfhd ahead of it, with no flags and therefore only a track id. A
    // tfhd case is that atom itself and needs nothing added.
    if (std::string(c.type) == "trun") traf.push_back(Atom("tfhd", Cat({FullHeader(0, 0), U32(1)})));
    traf.push_back(atom);
    Bytes file = Serialize({Fragment(traf)});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4AAtom* found = parsed.Find((std::string("moof.traf.") + c.type).c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_FALSE(found->IsKeptRaw());
    EXPECT_EQ(PropertyNames(found), c.properties);
    if (std::string(c.type) == "trun") {
        // The table is present even when no flag asks for a column; only its columns vary. They
        // are joined with spaces so that one string comparison checks both their names and their
        // order.
        M4ATableProperty* samples =
            static_cast<M4ATableProperty*>(found->FindPropertyByName("samples"));
        ASSERT_NE(samples, nullptr);
        std::string columns;
        for (uint32_t i = 0; i < samples->ColumnCount(); ++i)
            columns += std::string(i ? " " : "") + samples->Column(i)->GetName();
        EXPECT_EQ(columns, c.columns);
    }
    EXPECT_EQ(found->TrailingSize(), 0u);
    EXPECT_EQ(Integer(found, (std::string(c.type) + "." + c.field).c_str()), c.value);
    ExpectRoundTrip(dir, parsed, file);
}

// Flags 0x39 are 0x1 + 0x8 + 0x10 + 0x20, so the description index is absent. For trun flags 0x301
// the count of 2 is followed by the offset 64 and the rows 1024, 200 and 1024, 300, which makes
// samples[1].sampleSize 300. With flags 0 a count of 3 stands for three rows of no bytes. The
// composition offset 0xFFFFFC00 is expected as an unsigned number, not as -1024.
INSTANTIATE_TEST_SUITE_P(
    Fragments, FlagDependentLayout,
    ::testing::Values(
        FlagsCase{"TfhdBaseOffsetAndDefaults", "tfhd", 0x000039,
                  Cat({U32(1), U64(0x100000000ull), U32(1024), U32(371), U32(0x02000000)}),
                  "version flags trackId baseDataOffset defaultSampleDuration "
                  "defaultSampleSize defaultSampleFlags",
                  "", "baseDataOffset", 0x100000000ull},
        FlagsCase{"TfhdBitFourAddsNothing", "tfhd", 0x000004, U32(3), "version flags trackId", "",
                  "trackId", 3},
        FlagsCase{"TfhdDescriptionIndex", "tfhd", 0x020002, Cat({U32(1), U32(2)}),
                  "version flags trackId sampleDescriptionIndex", "", "sampleDescriptionIndex", 2},
        FlagsCase{"TrunOffsetDurationSize", "trun", 0x000301,
                  Cat({U32(2), U32(64), U32(1024), U32(200), U32(1024), U32(300)}),
                  "version flags sampleCount dataOffset samples", "sampleDuration sampleSize",
                  "samples[1].sampleSize", 300},
        FlagsCase{"TrunEveryField", "trun", 0x000F05,
                  Cat({U32(1), U32(8), U32(0x02000000), U32(1), U32(2), U32(3), U32(4)}),
                  "version flags sampleCount dataOffset firstSampleFlags samples",
                  "sampleDuration sampleSize sampleFlags sampleCompositionTimeOffset",
                  "samples[0].sampleCompositionTimeOffset", 4},
        FlagsCase{"TrunNoColumnsOccupiesNoBytes", "trun", 0x000000, U32(3),
                  "version flags sampleCount samples", "", "sampleCount", 3},
        FlagsCase{"TrunCompositionOffsetsOnly", "trun", 0x000800,
                  Cat({U32(2), U32(0xFFFFFC00), U32(512)}), "version flags sampleCount samples",
                  "sampleCompositionTimeOffset", "samples[0].sampleCompositionTimeOffset",
                  0xFFFFFC00u}),
    [](const ::testing::TestParamInfo<FlagsCase>& info) { return info.param.name; });

TEST(FragmentRun, SampleCountIsReadOnlyFromOutside) {
    TempDir dir;
    // Flag 0x200 gives the table one column, and the count of 1 gives it a single row holding 5.
    Bytes file = Serialize({Fragment({Atom("trun", Cat({FullHeader(0, 0x200), U32(1), U32(5)}))})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4AProperty* count = parsed.Property("moof.traf.trun.sampleCount");
    ASSERT_NE(count, nullptr);
    bool refused = false;
    try {
        // The count describes the rows of the samples table. Setting it alone would make the two
        // disagree, so the call has to be refused with an access error.
        count->SetValue(2);
    } catch (M4AError* e) {
        // The error number is read before Release, because the error must not be used afterwards.
        refused = e->errorNumber == kErrorAccess;
        M4AError::Release(e);
    }
    EXPECT_TRUE(refused);
    // A refused call must also leave the old value in place.
    EXPECT_EQ(count->GetValue(), 1u);
}

struct TornFragment {
    const char* name;
    Atom atom;
};

void PrintTo(const TornFragment& c, std::ostream* os) { *os << c.name; }

class TornFragmentPayload : public ::testing::TestWithParam<TornFragment> {};

// Fields that the flags promise but the payload does not hold: the payload is
// kept as read, without allocating for the claimed rows.
TEST_P(TornFragmentPayload, IsKeptRawAndWrittenBack) {
    // At the end of the file, and with another atom after it.
    for (bool last : {true, false}) {
        SCOPED_TRACE(last ? "last in the file" : "followed by an atom");
        TempDir dir;
        std::vector<Atom> top = {Fragment({GetParam().atom})};
        // The two passes catch different mistakes. At the end of the file, reading past the
        // payload runs out of bytes. With a free atom behind it, the same read would succeed and
        // take that atom's header for the promised fields.
        if (!last) top.push_back(Atom("free"));
        Bytes file = Serialize(top);
        ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
        M4AAtom* found = parsed.Find((std::string("moof.traf.") + GetParam().atom.type).c_str());
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(found->IsKeptRaw());
        ExpectRoundTrip(dir, parsed, file);
    }
}

// The huge count claims 4294967295 rows of 8 bytes, about 32 GiB, while a single row is present.
// The other cases break off earlier: no data offset after the count, four bytes where the base
// offset takes eight, and no track id at all.
INSTANTIATE_TEST_SUITE_P(
    Fragments, TornFragmentPayload,
    ::testing::Values(
        TornFragment{"TrunHugeCount",
                     Atom("trun", Cat({FullHeader(0, 0x300), U32(0xFFFFFFFF), U32(1), U32(2)}))},
        TornFragment{"TrunMissingDataOffset", Atom("trun", Cat({FullHeader(0, 0x001), U32(0)}))},
        TornFragment{"TfhdMissingBaseOffset", Atom("tfhd", Cat({FullHeader(0, 0x01), U32(1), U32(7)}))},
        TornFragment{"TfhdWithoutTrackId", Atom("tfhd", FullHeader(0, 0)) }),
    [](const ::testing::TestParamInfo<TornFragment>& info) { return info.param.name; });

// ------------------------------------------------------------- protection

TEST(Protection, SchemeInformationOfAnEncryptedEntrySurvives) {
    TempDir dir;
    // The fields and children cover the original format, the scheme and the scheme's own data. The
    // scheme URI is written with CStr, so its terminator is part of the schm payload.
    Atom sinf("sinf", {Atom("frma", Str("mp4a")),
                       Atom("schm", Cat({FullHeader(0, 1), Str("iAEC"), U32(1),
                                         CStr("http://example.com/s")})),
                       Atom("schi", {Atom("iKMS", Cat({FullHeader(0, 0), CStr("kms://key")})),
                                     Atom("iSFM", Cat({FullHeader(0, 0), U8(0x80), U8(4), U8(8)}))})});
    Bytes file = Serialize({SampleDescriptions({Atom("enca", AudioEntryFields(), {sinf})})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4AAtom* found = parsed.Find("moov.trak.mdia.minf.stbl.stsd.enca.sinf");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(ChildTypes(found), "frma schm schi");
    // Four-character codes are read as big-endian integers: "mp4a" is the bytes 6D 70 34 61, and
    // "iAEC" below is 69 41 45 43.
    EXPECT_EQ(Integer(found, "sinf.frma.data-format"), 0x6D703461u);
    EXPECT_EQ(Integer(found, "sinf.schm.scheme_type"), 0x69414543u);
    EXPECT_EQ(Integer(found, "sinf.schm.scheme_version"), 1u);
    // The scheme URI has no field; it is kept behind the fields.
    EXPECT_EQ(found->LocateAtom("sinf.schm")->TrailingSize(), 21u);
    EXPECT_EQ(Text(found, "sinf.schi.iKMS.kms_URI"), "kms://key");
    // The byte 0x80 is split into its top bit, which gives 1, and the lower seven bits, which give
    // 0.
    EXPECT_EQ(Integer(found, "sinf.schi.iSFM.selective-encryption"), 1u);
    EXPECT_EQ(Integer(found, "sinf.schi.iSFM.reserved"), 0u);
    EXPECT_EQ(Integer(found, "sinf.schi.iSFM.key-indicator-length"), 4u);
    EXPECT_EQ(Integer(found, "sinf.schi.iSFM.IV-length"), 8u);
    ExpectRoundTrip(dir, parsed, file);
}

TEST(Protection, SelectiveEncryptionBitsShareOneByte) {
    TempDir dir;
    // 0x7F is the complement of the 0x80 used above: the top bit is 0 and the seven reserved bits
    // are all set. Together the two tests fix which end of the byte holds the flag.
    Bytes file = Serialize({SampleDescriptions({Atom(
        "enca", AudioEntryFields(),
        {Atom("sinf", {Atom("schi", {Atom("iSFM", Cat({FullHeader(0, 0), U8(0x7F), U8(1), U8(2)}))})})})})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4AAtom* isfm = parsed.Find("moov.trak.mdia.minf.stbl.stsd.enca.sinf.schi.iSFM");
    ASSERT_NE(isfm, nullptr);
    EXPECT_EQ(Integer(isfm, "iSFM.selective-encryption"), 0u);
    EXPECT_EQ(Integer(isfm, "iSFM.reserved"), 0x7Fu);
    EXPECT_EQ(Integer(isfm, "iSFM.key-indicator-length"), 1u);
    EXPECT_EQ(Integer(isfm, "iSFM.IV-length"), 2u);
    ExpectRoundTrip(dir, parsed, file);
}

TEST(Protection, KeyServiceUriWithoutTerminatorIsKeptAsRead) {
    TempDir dir;
    // The URI is written with Str and so ends with the atom, without a zero byte. SDP text may end
    // that way, but this field needs its terminator, so the payload is kept raw.
    Bytes file = Serialize({SampleDescriptions({Atom(
        "enca", AudioEntryFields(),
        {Atom("sinf", {Atom("schi", {Atom("iKMS", Cat({FullHeader(0, 0), Str("kms://cut")}))})})})})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4AAtom* ikms = parsed.Find("moov.trak.mdia.minf.stbl.stsd.enca.sinf.schi.iKMS");
    ASSERT_NE(ikms, nullptr);
    EXPECT_TRUE(ikms->IsKeptRaw());
    ExpectRoundTrip(dir, parsed, file);
}

}  // namespace
}  // namespace test
}  // namespace velmor
