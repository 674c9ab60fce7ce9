// User data and metadata atoms: items, their payloads, freeform items, the
// two forms of cprt and the two forms of meta.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atoms/atom_tree_support.h"
#include "atoms/meta_atoms.h"
#include "foundation/error.h"
#include "support/raise.h"

namespace velmor {
namespace test {
namespace {

const std::string kName = "\xA9" "nam";

// Returns the finished bytes of the atom, not an Atom, so that callers can place it inside a raw
// payload at the offset they want. The payload is 4 + 4 + 4 + 4 + 8 + 1 = 25 bytes, the last being
// an empty name, which makes an atom of 33 bytes.
Bytes Handler(const std::string& type = "mdir") {
    return Atom("hdlr", Cat({FullHeader(0, 0), U32(0), Str(type), Str("appl"), Zeros(8), U8(0)}))
        .Serialize();
}
// The fixed part is 8 bytes, version and flags (the flags hold the indicator) and then four zero
// bytes, so a data atom without payload is 16 bytes long. The length cases below rest on this
// number.
Atom Data(uint32_t indicator, const Bytes& payload) {
    return Atom("data", Cat({FullHeader(0, indicator), Zeros(4), payload}));
}
Atom Item(const std::string& type, const std::string& text) {
    return Atom(type, {Data(1, Str(text))});
}
// moov.udta holding the given children.
Bytes UserData(std::vector<Atom> children) {
    return Serialize({Atom("moov", {Atom("udta", std::move(children))})});
}
// moov.udta.meta (full form) holding hdlr and an ilst with the items.
Bytes Tags(std::vector<Atom> items) {
    // The handler goes into the raw payload behind the four bytes of version and flags, and the
    // list follows as a child, because the payload is serialized before the children. The handler
    // thus starts at offset 4, which is what makes this the full form.
    return UserData({Atom("meta", Cat({FullHeader(0, 0), Handler()}),
                          {Atom("ilst", std::move(items))})});
}

// A failed lookup is reported but does not stop the test; the caller then gets an empty string. A
// test that expects empty text still fails, through the check made here.
std::string Text(M4AAtom* atom, const char* path) {
    std::string value;
    EXPECT_TRUE(TextAt(atom, path, &value)) << path;
    return value;
}
// Returned as a string built from the two ends of the buffer, so zero bytes inside a payload
// survive and can be compared.
std::string Payload(M4AAtom* atom, const std::string& path) {
    Bytes value;
    EXPECT_TRUE(BytesAt(atom, path.c_str(), &value)) << path;
    return std::string(value.begin(), value.end());
}

// Both sides are turned into hex dumps so that a mismatch prints readable bytes. The output has
// the same name at each call, so a second call in one test replaces the first result.
void ExpectRoundTrip(const TempDir& dir, const ParsedFile& parsed, const Bytes& bytes) {
    EXPECT_EQ(HexDump(WriteTree(parsed, dir.File("written.mp4"))), HexDump(bytes));
}

// Runs the read and reports whether it raised the library's empty error.
bool ReadRaisesEmptyError(const TempDir& dir, const Bytes& bytes) {
    // The parsed file lives only inside the lambda; what counts is whether building it raises, not
    // what it holds.
    return RaisesEmpty([&] { ParsedFile parsed = ParseBytes(dir, "in.mp4", bytes); });
}

// ------------------------------------------------------------------ items

TEST(ItemList, KnownAndUnknownItemsAreWrittenBackInOrder) {
    TempDir dir;
    Bytes file = Tags({Item(kName, "Title"),
                       Atom("trkn", {Data(0, Cat({U16(0), U16(3), U16(12), U16(0)}))}),
                       Item("sonm", "Sort name")});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4AAtom* ilst = parsed.Find("moov.udta.meta.ilst");
    ASSERT_NE(ilst, nullptr);
    EXPECT_EQ(ChildTypes(ilst), kName + " trkn sonm");
    EXPECT_FALSE(ilst->Child(0)->IsUnknownType());
    EXPECT_FALSE(ilst->Child(1)->IsUnknownType());
    // sonm is not a known type, yet it keeps its place after trkn and has to come back byte for
    // byte in the round trip below.
    EXPECT_TRUE(ilst->Child(2)->IsUnknownType());
    EXPECT_EQ(Payload(parsed.root.get(), "moov.udta.meta.ilst." + kName + ".data.metadata"), "Title");
    uint64_t indicator = 0;
    EXPECT_TRUE(IntegerAt(parsed.root.get(), ("moov.udta.meta.ilst." + kName + ".data.flags").c_str(),
                          &indicator));
    EXPECT_EQ(indicator, 1u);
    // The length is passed because the value holds zero bytes, which would end a plain C string at
    // once. The escapes are octal: \3 is the 3 and \14 is the 12 of the four 16-bit numbers 0, 3,
    // 12, 0.
    EXPECT_EQ(Payload(parsed.root.get(), "moov.udta.meta.ilst.trkn.data.metadata"),
              std::string("\0\0\0\3\0\14\0\0", 8));
    ExpectRoundTrip(dir, parsed, file);
}

TEST(ItemList, ItemTypeOutsideItsDeclaredPlacesIsKeptRaw) {
    TempDir dir;
    // udta declares ©nam but not trkn.
    Bytes file = UserData({Item(kName, "Movie"), Atom("trkn", {Data(0, Zeros(8))})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4AAtom* udta = parsed.Find("moov.udta");
    ASSERT_NE(udta, nullptr);
    EXPECT_FALSE(udta->Child(0)->IsUnknownType());
    // The path is resolved from the atom that is asked, and its first part names that atom itself,
    // so it starts with udta and not with moov.
    EXPECT_EQ(Payload(udta, "udta." + kName + ".data.metadata"), "Movie");
    // In the test above the same type was known inside ilst. Whether a type is recognised depends
    // on the parent holding it, so adding a child to one parent's declarations changes how files
    // are read there.
    EXPECT_TRUE(udta->Child(1)->IsUnknownType());
    ExpectRoundTrip(dir, parsed, file);
}

TEST(ItemList, GenreWithoutDataAndPicturesInFileOrder) {
    TempDir dir;
    Bytes file = Tags({Atom("gnre"), Atom("covr", {Data(13, Str("jpeg-1")), Data(14, Str("png-2")),
                                                   Data(13, Str("jpeg-3"))})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    ASSERT_NE(parsed.Find("moov.udta.meta.ilst.gnre"), nullptr);
    // Reading must not supply a missing data child: gnre is accepted empty and stays empty,
    // otherwise the round trip would grow the file.
    EXPECT_EQ(parsed.Find("moov.udta.meta.ilst.gnre")->ChildCount(), 0u);
    M4AAtom* covr = parsed.Find("moov.udta.meta.ilst.covr");
    ASSERT_NE(covr, nullptr);
    EXPECT_EQ(ChildTypes(covr), "data data data");
    // The index counts from 0 among siblings of the same type. The two picture kinds alternate
    // here, so sorting or grouping them by indicator would show up as a wrong payload.
    EXPECT_EQ(Payload(covr, "covr.data[0].metadata"), "jpeg-1");
    EXPECT_EQ(Payload(covr, "covr.data[1].metadata"), "png-2");
    EXPECT_EQ(Payload(covr, "covr.data[2].metadata"), "jpeg-3");
    ExpectRoundTrip(dir, parsed, file);
}

TEST(ItemList, FreeformItemsAreToldApartByPosition) {
    TempDir dir;
    auto freeform = [](const std::string& name, const std::string& value) {
        return Atom("----", {Atom("mean", Cat({FullHeader(0, 0), Str("com.apple.iTunes")})),
                             Atom("name", Cat({FullHeader(0, 0), Str(name)})),
                             Data(1, Str(value))});
    };
    Bytes file = Tags({freeform("iTunNORM", " 00000001"), Item(kName, "x"),
                       freeform("MusicBrainz Track Id", "8b882575")});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4AAtom* root = parsed.root.get();
    // The second freeform item is the third child of the list, since a title stands between the
    // two. Index 1 still finds it, because only atoms of type ---- are counted.
    EXPECT_EQ(Payload(root, "moov.udta.meta.ilst.----[1].mean.metadata"), "com.apple.iTunes");
    EXPECT_EQ(Payload(root, "moov.udta.meta.ilst.----[0].name.metadata"), "iTunNORM");
    EXPECT_EQ(Payload(root, "moov.udta.meta.ilst.----[1].name.metadata"), "MusicBrainz Track Id");
    EXPECT_EQ(Payload(root, "moov.udta.meta.ilst.----[1].data.metadata"), "8b882575");
    EXPECT_EQ(parsed.Find("moov.udta.meta.ilst.----[2]"), nullptr);
    ExpectRoundTrip(dir, parsed, file);
}

// A data atom read from a file keeps its payload alone until its fields are
// first used; they are then made and read as the tree's reading would have
// made them. A value of kDeferredBytes or more is read with the tree (it
// stays in the file until fetched).
TEST(ItemList, DataFieldsAreMadeWhenFirstUsedAndReadAsTheTreeWould) {
    struct Case {
        const char* name;
        size_t payload;
        // True when the fields must still be unmade after the tree has been read; false when the
        // payload is large enough to be handled together with the tree.
        bool waits;
    };
    const Case cases[] = {
        {"Empty", 0, true},
        {"OneLetter", 1, true},
        {"JustBelowTheDeferredSize", M4ABytesProperty::kDeferredBytes - 1, true},
        {"TheDeferredSize", M4ABytesProperty::kDeferredBytes, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Bytes payload;
        // The letters cycle through the alphabet, so a payload that is read from a shifted
        // position or cut short differs from the expected one, which a constant fill would partly
        // hide.
        for (size_t i = 0; i < c.payload; ++i) payload.push_back(uint8_t('a' + i % 26));
        Bytes file = Tags({Atom("covr", {Data(13, payload), Data(14, Str("png"))})});
        ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
        // Clears the change marks first, so that the IsChanged checks below see only what the late
        // reading and the SetFlags call do.
        parsed.root->ForgetChanges();  // as the file object does once the tree is read
        M4AAtom* data = parsed.Find("moov.udta.meta.ilst.covr.data");
        ASSERT_NE(data, nullptr) << c.name;
        // This has to be asked before any field is touched: the IntegerAt call that follows is
        // itself the first use and ends the waiting.
        EXPECT_EQ(data->ArePropertiesPending(), c.waits) << c.name;
        uint64_t indicator = 0;
        EXPECT_TRUE(IntegerAt(data, "data.flags", &indicator)) << c.name;
        EXPECT_EQ(indicator, 13u) << c.name;
        EXPECT_FALSE(data->ArePropertiesPending()) << c.name;
        EXPECT_EQ(data->PropertyCount(), 4u) << c.name;
        EXPECT_EQ(Payload(data, "data.metadata"), std::string(payload.begin(), payload.end()))
            << c.name;
        // Making the fields late is part of reading, so it must not mark the atom as changed.
        EXPECT_FALSE(data->IsChanged()) << c.name;
        // The second picture, never asked about, is written back as it was.
        ExpectRoundTrip(dir, parsed, file);
        // A field changed after the late reading is written like any other.
        data->SetFlags(1);
        EXPECT_TRUE(data->IsChanged()) << c.name;
        // Only the first picture's indicator differs from the input, 13 having become 1. Its
        // payload and the whole second picture must be as they were.
        Bytes changed = Tags({Atom("covr", {Data(1, payload), Data(14, Str("png"))})});
        ExpectRoundTrip(dir, parsed, changed);
    }
}

// ------------------------------------------------------- payload lengths

struct LengthCase {
    const char* name;
    Bytes file;
    // When true the read itself must raise the empty error, and the path and payloadSize of the
    // case are not looked at.
    bool raises;
    const char* path;     // the payload field, when the read succeeds
    size_t payloadSize;
};

// GoogleTest finds this overload by argument lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as a dump of the object's bytes.
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

// The child stands alone in its freeform item. Reading does not insist on the other two, so each
// length case can look at one atom by itself.
Bytes InFreeform(const Atom& child) { return Tags({Atom("----", {child})}); }

class PayloadLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(PayloadLength, PayloadIsEverythingAfterTheFixedFields) {
    const LengthCase& c = GetParam();
    TempDir dir;
    if (c.raises) {
        EXPECT_TRUE(ReadRaisesEmptyError(dir, c.file));
        return;
    }
    ParsedFile parsed = ParseBytes(dir, "in.mp4", c.file);
    Bytes value;
    ASSERT_TRUE(BytesAt(parsed.root.get(), c.path, &value));
    EXPECT_EQ(value.size(), c.payloadSize);
    ExpectRoundTrip(dir, parsed, c.file);
}

// The cases sit on both sides of the fixed sizes. A data atom has 8 fixed bytes, so 4 + 3 = 7
// raises while 8 gives an empty payload; mean and name have 4, so 3 or 2 bytes raise, and 4 + 5
// bytes leave the 5 of "Label". The case names become part of the test names and must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Atoms, PayloadLength,
    ::testing::Values(
        LengthCase{"DataOfSixteenBytesIsEmpty", Tags({Atom("cpil", {Data(21, Bytes())})}), false,
                   "moov.udta.meta.ilst.cpil.data.metadata", 0},
        LengthCase{"DataWithOnePayloadByte", Tags({Atom("cpil", {Data(21, U8(1))})}), false,
                   "moov.udta.meta.ilst.cpil.data.metadata", 1},
        LengthCase{"DataShorterThanItsFixedFields",
                   Tags({Atom("cpil", {Atom("data", Cat({FullHeader(0, 21), Zeros(3)}))})}), true,
                   "", 0},
        LengthCase{"MeanOfFourBytesIsEmpty", InFreeform(Atom("mean", FullHeader(0, 0))), false,
                   "moov.udta.meta.ilst.----.mean.metadata", 0},
        LengthCase{"MeanShorterThanVersionAndFlags", InFreeform(Atom("mean", Zeros(3))), true, "", 0},
        LengthCase{"NameShorterThanVersionAndFlags", InFreeform(Atom("name", Zeros(2))), true, "", 0},
        LengthCase{"NameWithText", InFreeform(Atom("name", Cat({FullHeader(0, 0), Str("Label")}))),
                   false, "moov.udta.meta.ilst.----.name.metadata", 5}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// --------------------------------------------------------------- defaults

struct DefaultsCase {
    const char* name;
    std::string type;
    const char* children;  // after CreateDefaults
};

void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.name; }

class NewAtom : public ::testing::TestWithParam<DefaultsCase> {};

// A child is created only if its parent declares it both mandatory and single. gnre fails the
// first condition and covr the second, so both start empty, while a freeform item gets its three
// children in declared order.
TEST_P(NewAtom, CreatesItsMandatorySingleChildren) {
    std::unique_ptr<M4AAtom> atom(CreateAtom(nullptr, GetParam().type.c_str()));
    atom->CreateDefaults();
    EXPECT_EQ(ChildTypes(atom.get()), GetParam().children);
}

INSTANTIATE_TEST_SUITE_P(
    Atoms, NewAtom,
    ::testing::Values(DefaultsCase{"TextItem", kName, "data"},
                      DefaultsCase{"TrackNumber", "trkn", "data"},
                      DefaultsCase{"GenreDataNotMandatory", "gnre", ""},
                      DefaultsCase{"CoverDataNotSingle", "covr", ""},
                      DefaultsCase{"CopyrightInMemoryIsItemForm", "cprt", ""},
                      DefaultsCase{"Freeform", "----", "mean name data"},
                      DefaultsCase{"Meta", "meta", "hdlr ilst"},
                      DefaultsCase{"UserData", "udta", ""}),
    [](const ::testing::TestParamInfo<DefaultsCase>& info) { return info.param.name; });

// A plain test may share the name of the parameterized suite, because the instantiated one is
// registered with its prefix, as Atoms/NewAtom.
TEST(NewAtom, DataAndMetaAreWrittenInTheirFullForm) {
    TempDir dir;
    std::unique_ptr<M4AAtom> data(CreateAtom(nullptr, "data"));
    data->CreateDefaults();
    EXPECT_EQ(WriteAtom(data.get(), dir.File("data.mp4")), Cat({U32(16), Str("data"), Zeros(8)}));

    std::unique_ptr<M4AAtom> meta(CreateAtom(nullptr, "meta"));
    meta->CreateDefaults();
    EXPECT_TRUE(static_cast<M4AMetaAtom*>(meta.get())->IsFullForm());
    Bytes written = WriteAtom(meta.get(), dir.File("meta.mp4"));
    // The least possible size is 12 bytes for the meta header with version and flags, 8 for a bare
    // hdlr header and 8 for the empty ilst, together 28. The check must stop the test, as the
    // lines below index into these bytes.
    ASSERT_GE(written.size(), 28u);
    EXPECT_EQ(Bytes(written.begin() + 4, written.begin() + 12), Cat({Str("meta"), Zeros(4)}));
    EXPECT_EQ(Bytes(written.begin() + 16, written.begin() + 20), Str("hdlr"));
    // The handler's size is taken from its own big-endian size field at offset 12, so the test
    // does not depend on how long a default handler is.
    size_t hdlrSize = (size_t(written[12]) << 24) | (size_t(written[13]) << 16) |
                      (size_t(written[14]) << 8) | written[15];
    ASSERT_EQ(written.size(), 12 + hdlrSize + 8);
    EXPECT_EQ(Bytes(written.begin() + 12 + hdlrSize, written.end()), Cat({U32(8), Str("ilst")}));
}

// -------------------------------------------------------------- copyright

TEST(Copyright, FormFollowsTheFirstChild) {
    TempDir dir;
    // The same type appears twice with two layouts: under udta as version, flags, language and
    // text, and in the list as an item that holds a data atom. Both are in one file, so the choice
    // has to be made for each atom.
    Bytes file = Serialize({Atom("moov", {Atom("udta", {Atom("cprt", Cat({FullHeader(0, 0), U16(0), CStr("c")})),
                                                        Atom("meta", Cat({FullHeader(0, 0), Handler()}),
                                                             {Atom("ilst", {Item("cprt", "2024 Someone")})})})})});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4ACprtAtom* notice = static_cast<M4ACprtAtom*>(parsed.Find("moov.udta.cprt"));
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->IsItemForm());
    EXPECT_EQ(Text(notice, "cprt.notice"), "c");
    M4ACprtAtom* item = static_cast<M4ACprtAtom*>(parsed.Find("moov.udta.meta.ilst.cprt"));
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->IsItemForm());
    EXPECT_EQ(Payload(item, "cprt.data.metadata"), "2024 Someone");
    ExpectRoundTrip(dir, parsed, file);
}

TEST(Copyright, WideNoticeKeepsEveryByte) {
    TempDir dir;
    // A UTF-16 notice: its zero bytes end the held text early; the rest is
    // kept behind the fields.
    Bytes file = UserData({Atom("cprt", Cat({FullHeader(0, 0), U16(0x15C7), Hex("fe ff 00 63 00 00")}))});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4AAtom* cprt = parsed.Find("moov.udta.cprt");
    ASSERT_NE(cprt, nullptr);
    uint64_t language = 0;
    EXPECT_TRUE(IntegerAt(cprt, "cprt.language", &language));
    EXPECT_EQ(language, 0x15C7u);
    // The text starts with fe ff and ends at the first zero byte. Of the six bytes the remaining
    // 63 00 00 are left over, which gives the 3.
    EXPECT_EQ(cprt->TrailingSize(), 3u);
    ExpectRoundTrip(dir, parsed, file);
}

TEST(Copyright, LookAheadNeedsTwelveBytesBeforeTheEndOfTheFile) {
    TempDir dir;
    // A complete data atom header and four more bytes, exactly 12 in all. With 11 the type is
    // still readable, but the look-ahead counts as failed and the notice form is taken.
    const Bytes child = Cat({U32(12), Str("data"), Zeros(4)});
    for (size_t size : {11u, 12u}) {
        SCOPED_TRACE(size);
        Bytes bytes(child.begin(), child.begin() + std::min(size, child.size()));
        bytes.resize(size, 0);
        FileIO io(dir.Write("ahead.bin", bytes), 'r');
        ASSERT_TRUE(io.ok());
        M4ACprtAtom cprt(&io);
        EXPECT_EQ(cprt.IsItemForm(), size >= 12);
        // The constructor looks ahead in the file and must return to where it was, or the reading
        // that follows would start inside the atom.
        EXPECT_EQ(io.GetPosition(), 0u);
        // The notice form sets up its four fields in the constructor. The item form has none,
        // since its content lies in a child.
        EXPECT_EQ(cprt.PropertyCount(), size >= 12 ? 0u : 4u);
    }
    // Without a file there is nothing to look at, and the item form is the default.
    M4ACprtAtom inMemory(nullptr);
    EXPECT_TRUE(inMemory.IsItemForm());
}

// ------------------------------------------------------------- meta forms

struct MetaFormCase {
    const char* name;
    Bytes payload;  // of the meta atom
    bool fullForm;
    const char* children;
    bool tagsFound;  // the ©nam text is reachable
};

void PrintTo(const MetaFormCase& c, std::ostream* os) { *os << c.name; }

// Kept as serialized bytes so that it can be joined directly behind a handler or behind version
// and flags.
const Bytes kTitleList = Atom("ilst", {Item("\xA9" "nam", "Title")}).Serialize();

class MetaForm : public ::testing::TestWithParam<MetaFormCase> {};

// The form is the one in which the first child is an hdlr atom that fits; a
// meta of either form is written back in the form it was read.
TEST_P(MetaForm, IsToldByWhereTheHandlerStarts) {
    const MetaFormCase& c = GetParam();
    TempDir dir;
    // The meta is built from the raw payload of the case, with no children declared to the
    // builder, so the case alone decides at which offset the handler starts.
    Bytes file = UserData({Atom("meta", c.payload)});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4AMetaAtom* meta = static_cast<M4AMetaAtom*>(parsed.Find("moov.udta.meta"));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->IsFullForm(), c.fullForm);
    Bytes title;
    // The result of the lookup is compared rather than required, because in some cases not finding
    // the title is the right outcome.
    EXPECT_EQ(BytesAt(parsed.root.get(), "moov.udta.meta.ilst.\xA9" "nam.data.metadata", &title),
              c.tagsFound);
    EXPECT_EQ(ChildTypes(meta), c.children);
    if (c.tagsFound) {
        EXPECT_EQ(std::string(title.begin(), title.end()), "Title");
    }
    if (meta->ChildCount() == 2) {
        EXPECT_EQ(Text(meta, "meta.hdlr.handlerType"), "mdir");
    }
    ExpectRoundTrip(dir, parsed, file);
}

// In the full form the handler's type is found at payload offset 8, in the other form at offset 4.
// HandlerTooLargeToFit has hdlr at offset 4, but its size of 0x1000 is more than the payload
// holds, so it does not count; the full form is assumed, no children result, and the bytes must
// still come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Payloads, MetaForm,
    ::testing::Values(
        MetaFormCase{"Full", Cat({FullHeader(0, 0), Handler(), kTitleList}), true, "hdlr ilst", true},
        MetaFormCase{"QuickTime", Cat({Handler(), kTitleList}), false, "hdlr ilst", true},
        // Without a fitting handler first, the full form is assumed.
        MetaFormCase{"ListFirst", Cat({FullHeader(0, 0), kTitleList}), true, "ilst", true},
        MetaFormCase{"OnlyVersionAndFlags", FullHeader(0, 0), true, "", false},
        MetaFormCase{"HandlerTooLargeToFit",
                     Cat({U32(0x1000), Str("hdlr"), Zeros(25), kTitleList}), true, "", false},
        MetaFormCase{"Empty", Bytes(), true, "", false}),
    [](const ::testing::TestParamInfo<MetaFormCase>& info) { return info.param.name; });

TEST(MetaForm, ChangedQuickTimeMetaIsWrittenInItsOwnForm) {
    TempDir dir;
    Bytes file = UserData({Atom("meta", Cat({Handler(), kTitleList}))});
    ParsedFile parsed = ParseBytes(dir, "in.mp4", file);
    M4ABytesProperty* title = AsBytes(parsed.Property("moov.udta.meta.ilst.\xA9" "nam.data.metadata"));
    ASSERT_NE(title, nullptr);
    // The title grows from 5 to 19 bytes, so the size of each atom around it has to grow by 14 as
    // well. The expected file is built from scratch to check these sizes.
    const std::string longer = "A much longer title";
    title->SetValue(reinterpret_cast<const uint8_t*>(longer.data()), uint32_t(longer.size()));
    Bytes written = WriteTree(parsed, dir.File("changed.mp4"));

    Bytes expected = UserData({Atom("meta", Cat({Handler(), Atom("ilst", {Item("\xA9" "nam", longer)}).Serialize()}))});
    EXPECT_EQ(HexDump(written), HexDump(expected));
    ParsedFile again = ParsePath(dir.File("changed.mp4"));
    M4AMetaAtom* meta = static_cast<M4AMetaAtom*>(again.Find("moov.udta.meta"));
    ASSERT_NE(meta, nullptr);
    EXPECT_FALSE(meta->IsFullForm());
    EXPECT_EQ(Payload(again.root.get(), "moov.udta.meta.ilst.\xA9" "nam.data.metadata"), longer);
}

TEST(MetaForm, QuickTimeMetaOfARealFileShowsItsTags) {
    TempDir dir;
    const std::string path = std::string(VELMOR_CORPUS_DIR) + "/taglib/non-full-meta.m4a";
    ParsedFile parsed = ParsePath(path);
    M4AMetaAtom* meta = static_cast<M4AMetaAtom*>(parsed.Find("moov.udta.meta"));
    ASSERT_NE(meta, nullptr);
    EXPECT_FALSE(meta->IsFullForm());
    M4AAtom* root = parsed.root.get();
    EXPECT_EQ(Payload(root, "moov.udta.meta.ilst.\xA9" "ART.data.metadata"), "Test Artist!!!!");
    EXPECT_EQ(Payload(root, "moov.udta.meta.ilst.\xA9" "too.data.metadata"), "FAAC 1.24");
    // The pictures are checked by length only; the two different lengths also show that their
    // order is kept.
    EXPECT_EQ(Payload(root, "moov.udta.meta.ilst.covr.data[0].metadata").size(), 79u);
    EXPECT_EQ(Payload(root, "moov.udta.meta.ilst.covr.data[1].metadata").size(), 287u);

    // A changed tag is written inside a meta of the same form, readable again.
    M4ABytesProperty* artist = AsBytes(parsed.Property("moov.udta.meta.ilst.\xA9" "ART.data.metadata"));
    ASSERT_NE(artist, nullptr);
    const std::string name = "Another Artist";
    // The new name is 14 bytes and the old one 15, so here the enclosing atoms shrink. The result
    // goes to a temporary file and the corpus file is left alone.
    artist->SetValue(reinterpret_cast<const uint8_t*>(name.data()), uint32_t(name.size()));
    WriteTree(parsed, dir.File("changed.m4a"));
    ParsedFile again = ParsePath(dir.File("changed.m4a"));
    // The pointer is set anew from the second tree, since the earlier one still refers to the atom
    // of the first.
    meta = static_cast<M4AMetaAtom*>(again.Find("moov.udta.meta"));
    ASSERT_NE(meta, nullptr);
    EXPECT_FALSE(meta->IsFullForm());
    EXPECT_EQ(ChildTypes(meta), "hdlr ilst free");
    EXPECT_EQ(Payload(again.root.get(), "moov.udta.meta.ilst.\xA9" "ART.data.metadata"), name);
    EXPECT_EQ(Payload(again.root.get(), "moov.udta.meta.ilst.covr.data[1].metadata").size(), 287u);
}

}  // namespace
}  // namespace test
}  // namespace velmor
