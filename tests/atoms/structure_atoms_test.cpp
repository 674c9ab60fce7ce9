/*
 * Checks the atoms that give a movie file its structure, from the versioned headers to the root
 * that writes them out. Small builders put together payloads and nest them in containers; the
 * bytes are read into a ReadTree, fields are asked for by dotted path, and the written bytes are
 * compared with expected ones. Atoms created without a file show the defaults instead. Tests that
 * write through a FileIO of their own lend it to the atoms, and must hand back the tree's file, or
 * nullptr, before that object goes out of scope.
 */
#include "atoms/structure_atoms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "atoms/atom_test_support.h"
#include "foundation/path.h"
#include "properties/table.h"
#include "support/atom_file.h"

namespace velmor {
namespace test {
namespace {

using namespace atomio;

// Wraps `inner` in containers, outermost first: Nest({"moov", "trak"}, a).
Atom Nest(const std::vector<std::string>& outer, Atom inner) {
    // Works from the last name to the first, so the innermost container is wrapped first. The
    // index runs one ahead because it is unsigned and could not go below zero; an empty list
    // returns the atom as it came.
    for (size_t i = outer.size(); i > 0; --i) inner = Atom(outer[i - 1], {inner});
    return inner;
}

const std::vector<std::string> kTrak = {"moov", "trak"};
const std::vector<std::string> kMdia = {"moov", "trak", "mdia"};
const std::vector<std::string> kMinf = {"moov", "trak", "mdia", "minf"};

// Nine 32-bit numbers, 36 bytes, in the order in which the header stores them. This is the unity
// matrix: the first two ones are in 16.16 fixed point and the last in 2.30, hence the different
// constant.
Bytes Matrix() {
    return Cat({U32(0x00010000), U32(0), U32(0), U32(0), U32(0x00010000), U32(0), U32(0), U32(0),
                U32(0x40000000)});
}

// A time field of the width the version asks for.
Bytes T(bool wide, uint64_t v) { return wide ? U64(v) : U32(uint32_t(v)); }

// Only version 1 has 64-bit times; versions such as 2 use the narrow layout. The payload is 100
// bytes when narrow and 112 when wide. The rate 0x00018000 is 1.5 in 16.16 and the volume 0x0080
// is 0.5 in 8.8, and the modification time is one more than the creation time so that swapped
// fields are noticed.
Bytes MvhdPayload(uint8_t version, uint64_t created, uint32_t scale, uint64_t duration) {
    bool w = version == 1;
    return Cat({Full(version), T(w, created), T(w, created + 1), U32(scale), T(w, duration),
                U32(0x00018000), U16(0x0080), Zeros(10), Matrix(), Zeros(24), U32(5)});
}

// The flags are 7 so that a test can tell them from the default. The volume 0x0100 is 1.0 in 8.8,
// and the width and height are 320 and 240 in 16.16: 0x01400000 / 65536 = 320. The payload is 84
// bytes when narrow and 96 when wide.
Bytes TkhdPayload(uint8_t version, uint64_t created, uint32_t id, uint64_t duration) {
    bool w = version == 1;
    return Cat({Full(version, 7), T(w, created), T(w, created + 1), U32(id), Zeros(4),
                T(w, duration), Zeros(12), U16(0x0100), Zeros(2), Matrix(), U32(0x01400000),
                U32(0x00F00000)});
}

Bytes MdhdPayload(uint8_t version, uint64_t created, uint32_t scale, uint64_t duration) {
    bool w = version == 1;
    return Cat({Full(version), T(w, created), T(w, created + 1), U32(scale), T(w, duration),
                U16(0x55C4), U16(0)});
}

// The 24 bytes of a handler before its name. Tests append the name, in whatever form they need, or
// nothing.
Bytes HdlrHead(const char* type = "soun") { return Cat({Full(), Zeros(4), Str(type), Zeros(12)}); }

// The bytes of the subtree of `atom` written alone.
Bytes Written(const ReadTree& t, const std::string& path) { return WriteAtom(t.At(path)); }

// Each container adds its name and a dot, so {"moov"} and "mvhd" give "moov.mvhd", and an empty
// list gives the last name alone.
std::string PathOf(const std::vector<std::string>& outer, const std::string& last) {
    std::string p;
    for (const std::string& s : outer) p += s + ".";
    return p + last;
}

// ---------------------------------------------------- version-dependent

TEST(VersionedHeaders, TimesAndDurationsFollowTheVersion) {
    struct Case {
        const char* type;
        std::vector<std::string> outer;
        uint8_t version;
        Bytes payload;
        const char* scaleField;  // a 32-bit field after the first times
        uint64_t scale;
    };
    // The low half is 2, the value the narrow cases use. A wide field cut to 32 bits would
    // therefore read as a plausible 2, and the comparison with the full number catches it.
    const uint64_t big = 0x100000002ull;  // needs 64 bits
    // Versions 2 and 255 are there to show that an unknown version is read with the layout of
    // version 0 and is not refused or kept raw.
    const Case cases[] = {
        {"mvhd", {"moov"}, 0, MvhdPayload(0, 2, 600, 1200), "timeScale", 600},
        {"mvhd", {"moov"}, 1, MvhdPayload(1, big, 600, big + 5), "timeScale", 600},
        {"mvhd", {"moov"}, 2, MvhdPayload(2, 2, 600, 1200), "timeScale", 600},
        {"tkhd", kTrak, 0, TkhdPayload(0, 2, 3, 1200), "trackId", 3},
        {"tkhd", kTrak, 1, TkhdPayload(1, big, 3, big + 5), "trackId", 3},
        {"tkhd", kTrak, 255, TkhdPayload(255, 2, 3, 1200), "trackId", 3},
        {"mdhd", kMdia, 0, MdhdPayload(0, 2, 44100, 1200), "timeScale", 44100},
        {"mdhd", kMdia, 1, MdhdPayload(1, big, 44100, big + 5), "timeScale", 44100},
        {"mdhd", kMdia, 2, MdhdPayload(2, 2, 44100, 1200), "timeScale", 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " version " + std::to_string(c.version));
        Bytes file = Nest(c.outer, Atom(c.type, c.payload)).Serialize();
        ReadTree t(file);
        std::string base = PathOf(c.outer, c.type);
        M4AAtom* a = t.At(base);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->IsKeptRaw());
        // No trailing bytes means that the fields took up the payload exactly. A time field of the
        // wrong width would leave bytes over or run past the end.
        EXPECT_EQ(a->TrailingSize(), 0u);
        EXPECT_EQ(a->GetVersion(), c.version);
        bool wide = c.version == 1;
        for (const char* field : {"creationTime", "modificationTime", "duration"}) {
            M4AProperty* p = t.Prop(base + "." + field);
            ASSERT_NE(p, nullptr) << field;
            EXPECT_EQ(p->GetType(), wide ? kInteger64 : kInteger32) << field;
        }
        EXPECT_EQ(t.Int(base + ".creationTime"), wide ? big : 2u);
        EXPECT_EQ(t.Int(base + ".modificationTime"), wide ? big + 1 : 3u);
        EXPECT_EQ(t.Int(base + ".duration"), wide ? big + 5 : 1200u);
        EXPECT_EQ(t.Int(base + "." + c.scaleField), c.scale);
        // The outermost container is written, so the sizes of the containers are compared along
        // with the header itself.
        EXPECT_EQ(HexOf(WriteAtom(t.At(c.outer[0]))), HexOf(file));
    }
}

TEST(VersionedHeaders, FixedPointFieldsOfTheHeaders) {
    Bytes file = Atom("moov", {Atom("mvhd", MvhdPayload(0, 2, 600, 1200)),
                               Atom("trak", {Atom("tkhd", TkhdPayload(0, 2, 3, 1200))})})
                     .Serialize();
    ReadTree t(file);
    struct Case {
        const char* path;
        float value;
    };
    // The expected values are sums of powers of two and exact in a float, so they can be compared
    // for equality.
    const Case cases[] = {
        {"moov.mvhd.rate", 1.5f},
        {"moov.mvhd.volume", 0.5f},
        {"moov.trak.tkhd.volume", 1.0f},
        {"moov.trak.tkhd.width", 320.0f},
        {"moov.trak.tkhd.height", 240.0f},
    };
    for (const Case& c : cases) {
        M4AFloatProperty* p = AsFloat(t.Prop(c.path));
        ASSERT_NE(p, nullptr) << c.path;
        EXPECT_EQ(p->GetTypedValue(), c.value) << c.path;
    }
    EXPECT_EQ(t.Int("moov.mvhd.nextTrackId"), 5u);
    EXPECT_EQ(t.Int("moov.trak.tkhd.flags"), 7u);
}

TEST(VersionedHeaders, EditListColumnsFollowTheVersion) {
    for (uint8_t version : {0, 1}) {
        SCOPED_TRACE(int(version));
        bool w = version == 1;
        // A row has 4 + 4 + 2 + 2 = 12 bytes in version 0 and 8 + 8 + 2 + 2 = 20 in version 1. The
        // first media time has its bits set throughout, which must come back as an unsigned number
        // of the column's width, not widened or sign-extended.
        Bytes rows = Cat({T(w, 1000), T(w, w ? 0xFFFFFFFFFFFFFFFFull : 0xFFFFFFFFu), U16(1),
                          U16(0), T(w, w ? 0x200000000ull : 2000), T(w, 512), U16(1), U16(7)});
        Bytes file = Nest({"moov", "trak", "edts"}, Atom("elst", Cat({Full(version), U32(2), rows})))
                         .Serialize();
        ReadTree t(file);
        const std::string base = "moov.trak.edts.elst.entries";
        // Without an index the path leads to the column, whose type holds for its rows. Only the
        // first two columns change with the version; the rate stays at 16 bits.
        EXPECT_EQ(t.Prop(base + ".segmentDuration")->GetType(), w ? kInteger64 : kInteger32);
        EXPECT_EQ(t.Prop(base + ".mediaTime")->GetType(), w ? kInteger64 : kInteger32);
        EXPECT_EQ(t.Prop(base + ".mediaRate")->GetType(), kInteger16);
        EXPECT_EQ(t.Int(base + "[1].segmentDuration"), w ? 0x200000000ull : 2000u);
        EXPECT_EQ(t.Int(base + "[0].mediaTime"), w ? 0xFFFFFFFFFFFFFFFFull : 0xFFFFFFFFu);
        EXPECT_EQ(t.Int(base + "[1].reserved"), 7u);
        EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
    }
}

TEST(VersionedHeaders, DefaultsAreVersionZeroWithTheirValues) {
    // The clock is read before and after the defaults are made, and the stored times must lie
    // between the two. Both readings are cut to 32 bits because that is the width a version 0
    // field keeps.
    uint64_t before = GetMp4Time() & 0xFFFFFFFFu;
    std::unique_ptr<M4AAtom> mvhd(CreateAtom(nullptr, "mvhd"));
    std::unique_ptr<M4AAtom> tkhd(CreateAtom(nullptr, "tkhd"));
    std::unique_ptr<M4AAtom> mdhd(CreateAtom(nullptr, "mdhd"));
    std::unique_ptr<M4AAtom> elst(CreateAtom(nullptr, "elst"));
    // Before reading or defaults only version and flags exist.
    EXPECT_EQ(mvhd->PropertyCount(), 2u);
    // The layout depends on the version, which is not settled yet, so a field such as timeScale
    // cannot be found at this point.
    EXPECT_EQ(mvhd->LocateProperty("mvhd.timeScale", nullptr, nullptr), false);
    for (M4AAtom* a : {mvhd.get(), tkhd.get(), mdhd.get(), elst.get()}) a->CreateDefaults();
    uint64_t after = GetMp4Time() & 0xFFFFFFFFu;
    // The edit list is left out here because it has no times of its own.
    for (M4AAtom* a : {mvhd.get(), tkhd.get(), mdhd.get()}) {
        SCOPED_TRACE(a->GetType());
        for (const char* f : {"creationTime", "modificationTime"}) {
            M4AProperty* p = a->FindPropertyByName(f);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->GetType(), kInteger32);
            EXPECT_GE(p->GetValue(0), before);
            EXPECT_LE(p->GetValue(0), after);
        }
    }
    // Stamp the times so that the bytes can be compared whole.
    for (M4AAtom* a : {mvhd.get(), tkhd.get(), mdhd.get()}) {
        a->FindPropertyByName("creationTime")->SetValue(0x11);
        a->FindPropertyByName("modificationTime")->SetValue(0x22);
    }
    // The defaults that are not zero are the time scale of 1000, the rate 1.0 (0x00010000), the
    // volume 1.0 (0x0100), the matrix and the next track id 1.
    EXPECT_EQ(HexOf(WriteAtom(mvhd.get())),
              HexOf(Atom("mvhd", Cat({Full(), U32(0x11), U32(0x22), U32(1000), U32(0),
                                      U32(0x00010000), U16(0x0100), Zeros(10), Matrix(),
                                      Zeros(24), U32(1)}))
                        .Serialize()));
    EXPECT_EQ(HexOf(WriteAtom(tkhd.get())),
              HexOf(Atom("tkhd", Cat({Full(), U32(0x11), U32(0x22), U32(0), Zeros(4), U32(0),
                                      Zeros(12), U16(0), Zeros(2), Matrix(), U32(0), U32(0)}))
                        .Serialize()));
    EXPECT_EQ(HexOf(WriteAtom(mdhd.get())),
              HexOf(Atom("mdhd", Cat({Full(), U32(0x11), U32(0x22), U32(0), U32(0), U16(0),
                                      U16(0)}))
                        .Serialize()));
    EXPECT_EQ(HexOf(WriteAtom(elst.get())), HexOf(Atom("elst", Cat({Full(), U32(0)})).Serialize()));
    M4ATableProperty* entries =
        static_cast<M4ATableProperty*>(elst->FindPropertyByName("entries"));
    // The columns exist although the table has no rows, so rows can be added to a new edit list,
    // with the version 0 widths.
    EXPECT_EQ(entries->ColumnCount(), 4u);
    EXPECT_EQ(entries->Column(0)->GetType(), kInteger32);
    // The layout is added once per object.
    uint32_t count = mvhd->PropertyCount();
    mvhd->CreateDefaults();
    elst->CreateDefaults();
    EXPECT_EQ(mvhd->PropertyCount(), count);
    EXPECT_EQ(entries->ColumnCount(), 4u);
}

TEST(VersionedHeaders, ReservedFieldsAreReadOnly) {
    std::unique_ptr<M4AAtom> mvhd(CreateAtom(nullptr, "mvhd"));
    mvhd->CreateDefaults();
    M4ABytesProperty* reserved = AsBytes(mvhd->FindPropertyByName("reserved1"));
    ASSERT_NE(reserved, nullptr);
    const uint8_t one[1] = {1};
    ErrorInfo e = Raise([&] { reserved->SetValue(one, 1); });
    EXPECT_TRUE(e.raised);
    EXPECT_TRUE(e.empty);
    // The field spans 10 reserved bytes, the 36 of the matrix and 24 more, which makes 70.
    // Offering one byte would have changed this size, so the unchanged 70 shows that nothing was
    // stored.
    EXPECT_EQ(reserved->GetValueSize(), 70u);
}

// ----------------------------------------------------------------- handler

TEST(Handler, NameForms) {
    struct Case {
        const char* name;
        // What the file holds from the first byte of the name to the end of the atom.
        Bytes tail;        // after handlerType and reserved2
        std::string text;  // the name read
        // Differs from the input only for the counted form, which is written back as
        // zero-terminated text.
        Bytes written;     // the tail written back
        uint32_t trailing;
    };
    // A name counts as length-prefixed only if its first byte equals the number of bytes after it.
    // 12 followed by 12 letters does; 5 followed by three bytes does not, so the 5 becomes part of
    // the text. In the last case the S is 83 and only three bytes follow, so the text runs to the
    // end of the atom and no terminator is added on writing.
    const Case cases[] = {
        {"zero-terminated", CStr("SoundHandler"), "SoundHandler", CStr("SoundHandler"), 0},
        {"counted, filling the atom", Cat({U8(12), Str("SoundHandler")}), "SoundHandler",
         CStr("SoundHandler"), 0},
        {"counted empty name", U8(0), "", U8(0), 0},
        {"length byte not filling the atom", Cat({U8(5), Str("ab"), U8(0)}), "\x05" "ab",
         Cat({U8(5), Str("ab"), U8(0)}), 0},
        {"bytes after the name", Cat({CStr("abc"), Hex("78 79")}), "abc",
         Cat({CStr("abc"), Hex("78 79")}), 2},
        {"no name at all", {}, "<none>", {}, 0},
        // Some writers fill the atom with the name and no terminator.
        {"unterminated name filling the atom", Str("Soun"), "Soun", Str("Soun"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = Nest(kMdia, Atom("hdlr", Cat({HdlrHead(), c.tail}))).Serialize();
        ReadTree t(file);
        const std::string base = "moov.trak.mdia.hdlr";
        EXPECT_FALSE(t.At(base)->IsKeptRaw());
        EXPECT_EQ(t.Text(base + ".handlerType"), "soun");
        EXPECT_EQ(t.Text(base + ".name"), c.text);
        EXPECT_EQ(t.At(base)->TrailingSize(), c.trailing);
        EXPECT_EQ(HexOf(Written(t, base)), HexOf(Atom("hdlr", Cat({HdlrHead(), c.written})).Serialize()));
    }
}


TEST(Handler, NameSetOnAHandlerWithoutOneIsWritten) {
    ReadTree t(Nest(kMdia, Atom("hdlr", HdlrHead("vide"))).Serialize());
    // The name field exists even if the atom was too short to hold one; it has no value and writes
    // nothing. Once set, it is written with its terminator.
    AsString(t.Prop("moov.trak.mdia.hdlr.name"))->SetTypedValue("Video");
    EXPECT_EQ(HexOf(Written(t, "moov.trak.mdia.hdlr")),
              HexOf(Atom("hdlr", Cat({HdlrHead("vide"), CStr("Video")})).Serialize()));
}

// --------------------------------------------------------------- file type

TEST(FileType, BrandsFillThePayload) {
    struct Case {
        const char* name;
        Bytes payload;
        uint32_t brands;
        uint32_t trailing;
        bool raw;
    };
    // The number of brands is what fits behind the 8 bytes of brand and version: a payload of 18
    // leaves 10, so 2 brands and 2 trailing bytes. The last payload is 5 bytes, less than 8, and
    // the atom is kept raw.
    const Case cases[] = {
        {"no compatible brands", Cat({Str("M4A "), U32(0x200)}), 0, 0, false},
        {"two brands", Cat({Str("M4A "), U32(0x200), Str("mp42"), Str("isom")}), 2, 0, false},
        {"two brands and two bytes",
         Cat({Str("M4A "), U32(0x200), Str("mp42"), Str("isom"), Hex("00 01")}), 2, 2, false},
        {"shorter than brand and version", Str("M4A  "), 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = Atom("ftyp", c.payload).Serialize();
        // A movie atom follows, so that the ftyp does not end the file.
        ReadTree t(Cat({file, Atom("moov").Serialize()}));
        M4AAtom* ftyp = t.At("ftyp");
        EXPECT_EQ(ftyp->IsKeptRaw(), c.raw);
        // An atom kept raw holds its whole payload as trailing bytes, which is how it can still be
        // written back unchanged.
        EXPECT_EQ(ftyp->TrailingSize(), c.raw ? c.payload.size() : c.trailing);
        if (!c.raw) {
            EXPECT_EQ(t.Text("ftyp.majorBrand"), "M4A ");
            EXPECT_EQ(t.Int("ftyp.compatibleBrandsCount"), c.brands);
            EXPECT_EQ(t.Int("ftyp.minorVersion"), 0x200u);
        }
        if (c.brands == 2) {
            EXPECT_EQ(t.Text("ftyp.compatibleBrands[0].brand"), "mp42");
            EXPECT_EQ(t.Text("ftyp.compatibleBrands[1].brand"), "isom");
        }
        EXPECT_EQ(HexOf(WriteAtom(ftyp)), HexOf(file));
    }
}

TEST(FileType, DefaultsAndReadOnlyCount) {
    std::unique_ptr<M4AAtom> ftyp(CreateAtom(nullptr, "ftyp"));
    ftyp->CreateDefaults();
    // The major brand appears again among the compatible ones, followed by isom, with a minor
    // version of 0.
    EXPECT_EQ(HexOf(WriteAtom(ftyp.get())),
              HexOf(Atom("ftyp", Cat({Str("mp42"), U32(0), Str("mp42"), Str("isom")})).Serialize()));
    M4AProperty* count = nullptr;
    ASSERT_TRUE(ftyp->LocateProperty("ftyp.compatibleBrandsCount", &count, nullptr));
    ErrorInfo e = Raise([&] { count->SetValue(5, 0); });
    // The count is derived from the table, so setting it is refused with an access error and the 2
    // default brands still count as 2.
    EXPECT_EQ(e.number, kErrorAccess);
    EXPECT_EQ(count->GetValue(0), 2u);
}

// ------------------------------------------------------- data references

TEST(DataReference, EntriesAndTheirLocations) {
    // With flag bit 0 set the entry has no location and ends after its flags. The next entry has
    // the flags 0x000100, where bit 0 is clear, and so carries a text.
    const Bytes urlSelf = Atom("url ", Full(0, 1)).Serialize();
    const Bytes urlThere = Atom("url ", Cat({Full(0, 0x000100), CStr("http://a/b")})).Serialize();
    const Bytes urn = Atom("urn ", Cat({Full(), CStr("urn:x"), CStr("loc")})).Serialize();
    const Bytes urnNameOnly = Atom("urn ", Cat({Full(), CStr("urn:y")})).Serialize();
    const Bytes dref = Cat({Full(), U32(4), urlSelf, urlThere, urn, urnNameOnly});
    const Bytes file = Nest({"moov", "trak", "mdia", "minf", "dinf"}, Atom("dref", dref)).Serialize();
    ReadTree t(file);
    const std::string base = "moov.trak.mdia.minf.dinf.dref";
    // These types are four characters with a space at the end. Next to the separator this gives
    // two spaces between names, and in a path the index comes after the space, as in "url [1]".
    EXPECT_EQ(ChildTypes(t.At(base)), "url  url  urn  urn ");
    EXPECT_EQ(t.Int(base + ".entryCount"), 4u);
    EXPECT_EQ(t.Text(base + ".url [0].location"), "<none>");
    EXPECT_EQ(t.Text(base + ".url [1].location"), "http://a/b");
    EXPECT_EQ(t.Text(base + ".urn .name"), "urn:x");
    EXPECT_EQ(t.Text(base + ".urn .location"), "loc");
    // The location is optional in a urn entry. One that ends after the name reads as having none
    // and must not gain an empty text when written.
    EXPECT_EQ(t.Text(base + ".urn [1].location"), "<none>");
    EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
}

TEST(DataReference, EntryCountFollowsTheChildren) {
    // The stored count says 2 but only one child is present, so the number read from the file and
    // the number of children can be told apart.
    Bytes dref = Atom("dref", Cat({Full(), U32(2)}), {Atom("url ", Full(0, 1))}).Serialize();
    Bytes file = Nest({"moov", "trak", "mdia", "minf"}, Atom("dinf", dref)).Serialize();
    ReadTree t(file);
    const std::string base = "moov.trak.mdia.minf.dinf.dref";
    // The children decide. The count reads as 1, cannot be set, and is written as 1, so this
    // damaged atom does not come back byte for byte.
    EXPECT_EQ(t.Int(base + ".entryCount"), 1u);
    ErrorInfo e = Raise([&] { t.Prop(base + ".entryCount")->SetValue(3, 0); });
    EXPECT_EQ(e.number, kErrorAccess);
    EXPECT_EQ(HexOf(Written(t, base)),
              HexOf(Atom("dref", Cat({Full(), U32(1)}), {Atom("url ", Full(0, 1))}).Serialize()));
}

TEST(DataReference, SettingOrClearingALocationSwitchesFlagBitZero) {
    Bytes file = Nest({"moov", "trak", "mdia", "minf"},
                      Atom("dinf", Atom("dref", Cat({Full(), U32(2)}),
                                        {Atom("url ", Full(0, 0x000301)),
                                         Atom("url ", Cat({Full(0, 0x000300), CStr("x")}))})
                                       .Serialize()))
                     .Serialize();
    ReadTree t(file);
    const std::string base = "moov.trak.mdia.minf.dinf.dref";
    // Setting a location clears bit 0 and leaves the rest of the flags, so 0x301 becomes 0x300.
    // Clearing it with nullptr sets the bit again and takes the text out, turning 0x300 into
    // 0x301.
    AsString(t.Prop(base + ".url [0].location"))->SetTypedValue("file:a");
    AsString(t.Prop(base + ".url [1].location"))->SetTypedValue(nullptr);
    EXPECT_EQ(HexOf(Written(t, base + ".url [0]")),
              HexOf(Atom("url ", Cat({Full(0, 0x000300), CStr("file:a")})).Serialize()));
    EXPECT_EQ(HexOf(Written(t, base + ".url [1]")), HexOf(Atom("url ", Full(0, 0x000301)).Serialize()));
    // An empty text is a location too.
    AsString(t.Prop(base + ".url [1].location"))->SetTypedValue("");
    EXPECT_EQ(HexOf(Written(t, base + ".url [1]")),
              HexOf(Atom("url ", Cat({Full(0, 0x000300), U8(0)})).Serialize()));
}

TEST(DataReference, UrnWithoutLocationGainsOneWhenSet) {
    Bytes dref = Atom("dref", Cat({Full(), U32(1)}), {Atom("urn ", Cat({Full(), CStr("n")}))}).Serialize();
    ReadTree t(Nest({"moov", "trak", "mdia", "minf"}, Atom("dinf", dref)).Serialize());
    const std::string urn = "moov.trak.mdia.minf.dinf.dref.urn ";
    EXPECT_EQ(HexOf(Written(t, urn)), HexOf(Atom("urn ", Cat({Full(), CStr("n")})).Serialize()));
    // A urn entry has no flag for its location; the text is simply appended after the name, and
    // the flags stay zero.
    AsString(t.Prop(urn + ".location"))->SetTypedValue("l");
    EXPECT_EQ(HexOf(Written(t, urn)), HexOf(Atom("urn ", Cat({Full(), CStr("n"), CStr("l")})).Serialize()));
}

// ------------------------------------------------------- track references

TEST(TrackReference, IdsFillThePayload) {
    struct Case {
        const char* type;
        Bytes payload;
        std::vector<uint32_t> ids;
        uint32_t trailing;
    };
    // There is no stored count: the ids are as many whole 32-bit numbers as the payload holds. Ten
    // bytes give 2 ids and 2 trailing bytes; three bytes give no id and 3 trailing bytes, and both
    // are written back in full.
    const Case cases[] = {
        {"hint", Cat({U32(1), U32(2), U32(0xFFFFFFFFu)}), {1, 2, 0xFFFFFFFFu}, 0},
        {"sync", Cat({U32(4), U32(5), Hex("ab cd")}), {4, 5}, 2},
        {"dpnd", {}, {}, 0},
        {"mpod", Hex("01 02 03"), {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Bytes file = Nest({"moov", "trak", "tref"}, Atom(c.type, c.payload)).Serialize();
        ReadTree t(file);
        const std::string base = std::string("moov.trak.tref.") + c.type;
        EXPECT_EQ(t.At(base)->TrailingSize(), c.trailing);
        EXPECT_EQ(t.Int(base + ".entryCount"), c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i)
            EXPECT_EQ(t.Int(base + ".entries[" + std::to_string(i) + "].trackId"), c.ids[i]);
        EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(file));
    }
}

// ------------------------------------------------------ media information

TEST(MediaInformation, HeadersAndDefaults) {
    // The five values are all different, so two fields read in the wrong order or with the wrong
    // width would be noticed.
    Bytes minf = Nest(kMinf, Atom("hmhd", Cat({Full(), U16(1), U16(2), U32(3), U32(4), U32(5)})))
                     .Serialize();
    ReadTree t(minf);
    const std::string hmhd = "moov.trak.mdia.minf.hmhd";
    EXPECT_EQ(t.Int(hmhd + ".maxPduSize"), 1u);
    EXPECT_EQ(t.Int(hmhd + ".avgPduSize"), 2u);
    EXPECT_EQ(t.Int(hmhd + ".maxBitRate"), 3u);
    EXPECT_EQ(t.Int(hmhd + ".avgBitRate"), 4u);
    EXPECT_EQ(t.Int(hmhd + ".slidingAvgBitRate"), 5u);
    EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(minf));

    struct Case {
        const char* type;
        Bytes written;
    };
    // The video header is the only one of these with a default flag, the value 1; the rest of the
    // written bytes are zeros of the fixed length.
    const Case cases[] = {
        {"vmhd", Atom("vmhd", Cat({Full(0, 1), Zeros(8)})).Serialize()},
        {"smhd", Atom("smhd", Cat({Full(), Zeros(4)})).Serialize()},
        {"nmhd", Atom("nmhd", Full()).Serialize()},
        {"hmhd", Atom("hmhd", Cat({Full(), Zeros(16)})).Serialize()},
    };
    for (const Case& c : cases) {
        std::unique_ptr<M4AAtom> a(CreateAtom(nullptr, c.type));
        a->CreateDefaults();
        EXPECT_EQ(HexOf(WriteAtom(a.get())), HexOf(c.written)) << c.type;
    }
}

TEST(MediaInformation, SampleTableDefaultsAddChunkOffsets) {
    std::unique_ptr<M4AAtom> stbl(CreateAtom(nullptr, "stbl"));
    stbl->CreateDefaults();
    EXPECT_EQ(ChildTypes(stbl.get()), "stsd stts stsz stsc stco");
    // The chunk offset table comes after the four other children and must be linked to its parent
    // like any child, or walking up from it would fail.
    EXPECT_EQ(stbl->Child(4)->GetParent(), stbl.get());
}

// ---------------------------------------------------- media data and free

TEST(MediaData, NeitherReadNorWrittenFromMemory) {
    // The media bytes stay in the file. After reading, the atom knows only their number, and Write
    // puts out nothing, not even a header.
    Bytes media = Bytes(1000, 0x5A);
    Bytes file = Cat({Atom("ftyp", Cat({Str("M4A "), U32(0)})).Serialize(), Atom("mdat", media).Serialize()});
    ReadTree t(file);
    M4AAtom* mdat = t.At("mdat");
    EXPECT_EQ(mdat->PropertyCount(), 0u);
    EXPECT_EQ(mdat->payloadSize, 1000u);
    EXPECT_EQ(mdat->TrailingSize(), 0u);
    EXPECT_EQ(WriteAtom(mdat).size(), 0u);
    // The saving code writes and patches its header around the media bytes.
    TempDir dir;
    std::string path = dir.File("m");
    {
        FileIO out(path, 'w');
        mdat->SetFile(&out);
        // StartWrite puts out a header whose size is not known yet, the caller writes the media,
        // and EndWrite goes back to enter the real size. Three bytes written here make an atom of
        // 11 bytes and replace the payload size of 1000 that came from the reading.
        mdat->StartWrite(false);
        out.WriteBytes(media.data(), 3);
        mdat->EndWrite(false);
        EXPECT_EQ(mdat->payloadSize, 3u);
        // Done inside the block, because out is closed at its end and the atom would be left with
        // a pointer to a dead object. The written file is read only after that, when it is closed.
        mdat->SetFile(&t.io());
    }
    EXPECT_EQ(HexOf(ReadFile(path)), HexOf(Atom("mdat", Hex("5a 5a 5a")).Serialize()));
}

TEST(FreeSpace, WrittenAsAHeaderAndAGap) {
    TempDir dir;
    // Over existing bytes the gap keeps them.
    std::string path = dir.Write("over", Bytes(20, 0x41));
    std::unique_ptr<M4AAtom> free(CreateAtom(nullptr, "free"));
    // The size of the gap is set by hand, since the atom has no fields from which it could be
    // computed.
    free->payloadSize = 4;
    {
        FileIO io(path, 'u');
        free->SetFile(&io);
        io.SetPosition(2);
        free->Write();
        // Starting at 2, the header takes 8 bytes and the gap 4, so the position is 14. The bytes
        // from 10 on are the old ones: the gap is stepped over and not cleared, which is why ten
        // of the twenty remain at the end.
        EXPECT_EQ(io.GetPosition(), 14u);
        free->SetFile(nullptr);
    }
    EXPECT_EQ(HexOf(ReadFile(path)),
              HexOf(Cat({Bytes(2, 0x41), U32(12), Str("free"), Bytes(10, 0x41)})));

    // At the end of a new file the file is made to hold the whole atom.
    std::unique_ptr<M4AAtom> skip(CreateAtom(nullptr, "skip"));
    // skip is handled like free but has to keep its own type, or a file would not come back as it
    // was.
    EXPECT_STREQ(skip->GetType(), "skip");
    skip->payloadSize = 100;
    std::string fresh = dir.File("fresh");
    {
        FileIO io(fresh, 'w');
        skip->SetFile(&io);
        skip->Write();
        EXPECT_EQ(io.GetPosition(), 108u);
        EXPECT_EQ(skip->payloadSize, 100u);
        skip->SetFile(nullptr);
    }
    Bytes written = ReadFile(fresh);
    ASSERT_EQ(written.size(), 108u);
    // Only the header is compared. What the gap contains is not promised; the file merely has to
    // reach 108 bytes, so that later writes find the room.
    EXPECT_EQ(HexOf(Slice(written, 0, 8)), HexOf(Cat({U32(108), Str("skip")})));
}

TEST(FreeSpace, ReadWithoutItsPayload) {
    Bytes file = Cat({Atom("free", Bytes(50, 0x33)).Serialize(), Atom("skip").Serialize()});
    ReadTree t(file);
    EXPECT_EQ(ChildTypes(t.root()), "free skip");
    // The size is remembered although the 50 bytes are not loaded, so the atom can be skipped or
    // written as a gap of the same length.
    EXPECT_EQ(t.root()->Child(0)->payloadSize, 50u);
    EXPECT_EQ(t.root()->Child(0)->PropertyCount(), 0u);
    EXPECT_EQ(t.root()->Child(0)->TrailingSize(), 0u);
    EXPECT_FALSE(t.root()->Child(1)->IsUnknownType());
}

// -------------------------------------------------------------------- root

class RootWriting : public ::testing::Test {
protected:
    static Bytes Ftyp() { return Atom("ftyp", Cat({Str("M4A "), U32(0), Str("mp42")})).Serialize(); }
    // The table has one 32-bit offset, so the result has the same length for each value of it.
    // That lets a movie be written first and rewritten in place when the real offset is known.
    static Bytes Moov(uint32_t offset) {
        return Nest({"moov", "trak", "mdia", "minf", "stbl"},
                    Atom("stco", Cat({Full(), U32(1), U32(offset)})))
            .Serialize();
    }
};

TEST_F(RootWriting, IndexOfLastMdatAndItsAbsence) {
    ReadTree with(Cat({Ftyp(), Atom("mdat", Hex("01")).Serialize(), Moov(0),
                       Atom("mdat", Hex("02")).Serialize(), Atom("free").Serialize()}));
    // The children are ftyp, mdat, moov, mdat, free, so the last mdat is number 3; the index is
    // among the children of the root, not among the mdat atoms.
    EXPECT_EQ(static_cast<M4ARootAtom*>(with.root())->IndexOfLastMdat(), 3);
    ReadTree without(Cat({Ftyp(), Moov(0)}));
    M4ARootAtom* root = static_cast<M4ARootAtom*>(without.root());
    EXPECT_EQ(root->IndexOfLastMdat(), -1);
    TempDir dir;
    FileIO out(dir.File("o"), 'w');
    test::SetFileRecursive(root, &out);
    // The plus turns each lambda into a plain function pointer. The lambdas have different types,
    // and without it the list would have no common element type.
    for (auto op : {+[](M4ARootAtom* r) { r->StartWrite(false); },
                    +[](M4ARootAtom* r) { r->EndWrite(false); },
                    +[](M4ARootAtom* r) { r->FinishMediaAndRewriteMovie(); }}) {
        ErrorInfo e = Raise([&] { op(root); });
        // Each of the three calls uses the index of the last mdat without a fallback. With none
        // present it is -1, and the array access raises the range error, so a caller must make
        // sure that there is an mdat.
        EXPECT_EQ(e.number, kErrorRange);
        EXPECT_EQ(e.place, "M4AArray::[]");
    }
    test::SetFileRecursive(root, &without.io());
}

TEST_F(RootWriting, SaveWritesAroundTheLastMdat) {
    // The offset is 16 going in and coming out: this way of saving does not adjust chunk offsets,
    // that is left to the caller.
    const Bytes moov = Moov(16);
    const Bytes other = Atom("xtra", Hex("01 02")).Serialize();
    ReadTree t(Cat({Ftyp(), Atom("mdat", Bytes(40, 7)).Serialize(), moov, other}));
    M4ARootAtom* root = static_cast<M4ARootAtom*>(t.root());
    TempDir dir;
    std::string path = dir.File("saved");
    {
        FileIO out(path, 'w');
        test::SetFileRecursive(root, &out);
        // The three calls have to come in this order. Between the first and the last the caller
        // would write the media; here none is written, so the mdat is a bare header of 8 bytes and
        // the 40 bytes of the input do not appear. The atoms before and after it keep their
        // places.
        root->StartWrite(false);
        root->Write();  // writes nothing
        root->EndWrite(false);
        test::SetFileRecursive(root, &t.io());
    }
    EXPECT_EQ(HexOf(ReadFile(path)), HexOf(Cat({Ftyp(), Atom("mdat").Serialize(), moov, other})));
}

TEST_F(RootWriting, OptimizeLayoutRewritesTheMovieInPlace) {
    const Bytes udta = Atom("udta", {Atom("xyzw", Hex("09"))}).Serialize();
    // The MOOV in capitals and the free atom are decoys: types are matched exactly, and atoms that
    // are not asked for by type do not reach the output.
    ReadTree t(Cat({Ftyp(), Atom("mdat", Bytes(40, 7)).Serialize(), Moov(16), udta,
                    Atom("MOOV", Hex("00")).Serialize(), Atom("free", Bytes(4, 0)).Serialize()}));
    M4ARootAtom* root = static_cast<M4ARootAtom*>(t.root());
    TempDir dir;
    std::string path = dir.File("optimized");
    const Bytes media = Hex("aa bb cc");
    uint32_t mediaStart = 0;
    {
        FileIO out(path, 'w');
        test::SetFileRecursive(root, &out);
        // As optimizing writes them: ftyp, the movie, user data, then the
        // header of the last mdat.
        root->WriteChildrenOfType("ftyp", false);
        root->WriteChildrenOfType("moov", true);
        root->WriteChildrenOfType("udta", false);
        // Only the header is written, as the last thing before the media, so the position after it
        // is the offset at which the media begins.
        root->Child(uint32_t(root->IndexOfLastMdat()))->StartWrite(false);
        mediaStart = uint32_t(out.GetPosition());
        out.WriteBytes(media.data(), uint32_t(media.size()));
        // The movie already written still holds the old offset 16. The new value is set in the
        // tree now and reaches the file with the call below, which also enters the final mdat
        // size.
        t.Prop("moov.trak.mdia.minf.stbl.stco.entries.chunkOffset")->SetValue(mediaStart, 0);
        root->FinishMediaAndRewriteMovie();
        test::SetFileRecursive(root, &t.io());
    }
    Bytes head = Cat({Ftyp(), Moov(0), udta});
    // The offset given to Moov does not matter here, only its length. ftyp is 20 bytes, the movie
    // 60 and the user data 17, together 97, and the 8 bytes of the mdat header put the media at
    // 105.
    EXPECT_EQ(mediaStart, head.size() + 8);
    EXPECT_EQ(HexOf(ReadFile(path)),
              HexOf(Cat({Ftyp(), Moov(mediaStart), udta, Atom("mdat", media).Serialize()})));
}

TEST_F(RootWriting, RewriteWithoutMovieRaisesAndWritesNothing) {
    ReadTree t(Cat({Ftyp(), Atom("mdat", Bytes(4, 7)).Serialize()}));
    M4ARootAtom* root = static_cast<M4ARootAtom*>(t.root());
    TempDir dir;
    std::string path = dir.File("none");
    {
        FileIO out(path, 'w');
        test::SetFileRecursive(root, &out);
        ErrorInfo e = Raise([&] { root->FinishMediaAndRewriteMovie(); });
        EXPECT_TRUE(e.raised);
        EXPECT_TRUE(e.empty);
        test::SetFileRecursive(root, &t.io());
    }
    // The missing movie has to be found before the mdat header is patched. If the order were
    // turned round, a failed call would leave bytes in the file.
    EXPECT_EQ(ReadFile(path).size(), 0u);
}

TEST(RootAtom, DefaultsAndDeclaredChildren) {
    std::unique_ptr<M4AAtom> root(CreateAtom(nullptr, nullptr));
    // The root's type is four zero bytes, so it is compared as memory; a string comparison would
    // stop at the first one and accept any type starting with zero.
    EXPECT_EQ(std::memcmp(root->GetType(), "\0\0\0\0", 4), 0);
    root->CreateDefaults();
    EXPECT_EQ(ChildTypes(root.get()), "ftyp moov");
    // These are the types the root recognises, more than the two it creates by default. A trak
    // belongs inside a movie, so it is not declared here.
    for (const char* type : {"ftyp", "moov", "mdat", "free", "skip", "udta", "moof"})
        EXPECT_NE(root->LookupExpectedChild(type), nullptr) << type;
    EXPECT_EQ(root->LookupExpectedChild("trak"), nullptr);
}

// ------------------------------------------------------ a whole movie

// A movie that uses every structure and sample table atom (descriptor atoms
// aside) survives a read and a write byte for byte.
TEST(MovieRoundTrip, EveryAtomBackAsRead) {
    // The length byte, the four letters and the 27 zeros fill the fixed 32-byte field of the
    // compressor name, so the numbers after it stay at their offsets. Changing the name means
    // changing the zeros with it.
    Bytes mp4v = Cat({Zeros(6), U16(1), Zeros(16), U16(320), U16(240), Hex("0048000000480000"),
                      Zeros(4), U16(1), U8(4), Str("abcd"), Zeros(27), U16(0x18), U16(0xFFFF)});
    // Mixes a version 1 track header with a version 0 media header, and has 64-bit chunk offsets.
    // The zzzz reference, the abcd inside mp4v and the avc1 of two bytes stand for content that
    // must come back even where its fields cannot be made out.
    Atom videoTrak(
        "trak",
        {Atom("tkhd", TkhdPayload(1, 1ull << 33, 1, 1ull << 34)),
         Atom("tref", {Atom("hint", Cat({U32(2)})), Atom("zzzz", Hex("01"))}),
         Atom("edts", {Atom("elst", Cat({Full(), U32(1), U32(100), U32(0), U16(1), U16(0)}))}),
         Atom("mdia",
              {Atom("mdhd", MdhdPayload(0, 5, 90000, 900000)), Atom("hdlr", Cat({HdlrHead("vide"), CStr("Video")})),
               Atom("minf",
                    {Atom("vmhd", Cat({Full(0, 1), Zeros(8)})),
                     Atom("dinf", {Atom("dref", Cat({Full(), U32(2)}),
                                        {Atom("url ", Full(0, 1)), Atom("urn ", Cat({Full(), CStr("n"), CStr("l")}))})}),
                     Atom("stbl",
                          {Atom("stsd", Cat({Full(), U32(2)}),
                                {Atom("mp4v", mp4v, {Atom("abcd", Hex("ff"))}), Atom("avc1", Hex("0102"))}),
                           Atom("stts", Cat({Full(), U32(2), U32(3), U32(3000), U32(1), U32(1500)})),
                           Atom("ctts", Cat({Full(), U32(1), U32(4), U32(0xFFFFFFFFu)})),
                           Atom("stsz", Cat({Full(), U32(0), U32(4), U32(10), U32(20), U32(30), U32(40)})),
                           Atom("stsc", Cat({Full(), U32(2), U32(1), U32(3), U32(1), U32(2), U32(1), U32(1)})),
                           Atom("co64", Cat({Full(), U32(2), U64(1ull << 32), U64(5)})),
                           Atom("stss", Cat({Full(), U32(1), U32(1)})),
                           Atom("stsh", Cat({Full(), U32(1), U32(3), U32(1)})),
                           Atom("stdp", Cat({Full(), U16(1), U16(2), U16(3), U16(4)}))})})})});
    Bytes mp4a = Cat({Zeros(6), U16(1), Zeros(8), U16(2), U16(16), Zeros(4), U16(44100), U16(0)});
    // The versions are the other way round from the video track. The sample sizes are one fixed
    // value, 200, with a count of 2 and no table, and the chunk offsets are 32 bits wide.
    Atom audioTrak(
        "trak",
        {Atom("tkhd", TkhdPayload(0, 1, 2, 100)),
         Atom("mdia",
              {Atom("mdhd", MdhdPayload(1, 1, 44100, 1ull << 40)), Atom("hdlr", Cat({HdlrHead(), CStr("")})),
               Atom("minf",
                    {Atom("smhd", Cat({Full(), Zeros(4)})),
                     Atom("dinf", {Atom("dref", Cat({Full(), U32(1)}), {Atom("url ", Full(0, 1))})}),
                     Atom("stbl",
                          {Atom("stsd", Cat({Full(), U32(1)}), {Atom("mp4a", mp4a)}),
                           Atom("stts", Cat({Full(), U32(1), U32(2), U32(1024)})),
                           Atom("stsz", Cat({Full(), U32(200), U32(2)})),
                           Atom("stsc", Cat({Full(), U32(1), U32(1), U32(2), U32(1)})),
                           Atom("stco", Cat({Full(), U32(1), U32(64)}))})})})});
    // This track has no sample table and its handler name is a single zero byte. Reading must not
    // add the missing parts, or the comparison at the end would fail.
    Atom hintTrak("trak", {Atom("tkhd", TkhdPayload(0, 1, 3, 100)),
                           Atom("mdia", {Atom("mdhd", MdhdPayload(0, 1, 1000, 0)),
                                         Atom("hdlr", Cat({HdlrHead("hint"), Hex("00")})),
                                         Atom("minf", {Atom("hmhd", Cat({Full(), Zeros(16)})),
                                                       Atom("nmhd", Full())})})});
    Bytes file = Cat({Atom("ftyp", Cat({Str("mp42"), U32(1), Str("mp42"), Str("isom")})).Serialize(),
                      Atom("moov", {Atom("mvhd", MvhdPayload(0, 1, 1000, 2000)), videoTrak, audioTrak,
                                    hintTrak})
                          .Serialize(),
                      Atom("free", Zeros(3)).Serialize()});
    ReadTree t(file);
    EXPECT_EQ(ChildTypes(t.At("moov")), "mvhd trak trak trak");
    // The length byte 4 is part of the text that is read here, unlike in a counted handler name,
    // where it is dropped. The literal is split because the letter a is a hex digit.
    EXPECT_EQ(t.Text("moov.trak.mdia.minf.stbl.stsd.mp4v.compressorName"), "\x04" "abcd");
    EXPECT_EQ(t.Int("moov.trak.mdia.minf.stbl.co64.entries[0].chunkOffset"), 1ull << 32);
    // The star stands for a child of whatever type, so the first sample entry is reached without
    // naming its codec.
    EXPECT_EQ(t.Int("moov.trak[1].mdia.minf.stbl.stsd.*[0].channels"), 2u);
    EXPECT_EQ(t.Int("moov.trak[1].mdia.minf.stbl.stsz.sampleSize"), 200u);
    EXPECT_EQ(t.Int("moov.trak[1].mdia.mdhd.duration"), 1ull << 40);
    EXPECT_EQ(t.Text("moov.trak[2].mdia.hdlr.name"), "");
    // The free atom at the end, 8 + 3 = 11 bytes, is not among the two atoms written, so the same
    // number is cut from the expected bytes.
    EXPECT_EQ(HexOf(WriteAtoms({t.At("ftyp"), t.At("moov")})),
              HexOf(Slice(file, 0, file.size() - 11)));
}

}  // namespace
}  // namespace test
}  // namespace velmor
