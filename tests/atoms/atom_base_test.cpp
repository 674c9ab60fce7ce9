/*
 * Feeds hand-built byte strings to the atom reader and checks the resulting tree, the lookups in
 * it and the bytes it writes back. Most tests follow one path: Cat and Atom assemble the bytes,
 * ReadTree parses them, the tree is inspected, and WriteAtom or WriteAtoms must then give the
 * input again, compared as hex. Damaged or misplaced atoms take that path too, so their bytes have
 * to survive as raw payload or as a trailing block. The remaining tests work on atoms made in
 * memory: ranked child lookup while the children change, and the children that CreateDefaults
 * adds. A few write tests point a parsed atom at another file for a while and must point it back
 * before that file object goes away.
 */
#include "atoms/atom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "atoms/atom_test_support.h"
#include "foundation/error.h"

namespace velmor {
namespace test {
namespace {

using namespace atomio;

// Collects the root's children for WriteAtoms. The pointers are the tree's own, so the list is
// usable only while the ReadTree exists.
std::vector<M4AAtom*> TopLevel(const ReadTree& t) {
    std::vector<M4AAtom*> out;
    for (uint32_t i = 0; i < t.root()->ChildCount(); ++i) out.push_back(t.root()->Child(i));
    return out;
}

// The payload of a version 0 movie header. The 600 is the time scale that later tests read back as
// moov.mvhd.timeScale, which tells a parsed mvhd from one kept raw.
Bytes Mvhd() {
    return Cat({Full(), U32(1), U32(2), U32(600), U32(1200), U32(0x00010000), U16(0x0100),
                Zeros(70), U32(3)});
}

// ------------------------------------------------------------ the header

TEST(AtomHeader, TopLevelSizesAndForms) {
    // The last two fields describe whichever atom was read last. In the cases where the second
    // atom is rejected that is the leading ftyp, hence their 8 and 8.
    struct Case {
        const char* name;
        Bytes file;
        std::string types;        // types of the top-level atoms read
        uint64_t rootTrailing;    // bytes after the last atom that form none
        uint64_t lastPayload;     // payload size of the last atom read
        uint32_t lastHeader;      // its header length
    };
    // 8 bytes of header, 4 of brand and 4 of version make the 16, so the atom under test starts at
    // offset 16 in each case.
    const Bytes ftyp = Atom("ftyp", Cat({Str("M4A "), U32(0)})).Serialize();  // 16 bytes
    // Accepted sizes count the header: 19 is 16 + 3 payload bytes, and the uuid form has a 24-byte
    // header, 8 + 16. A rejected atom leaves everything from its first byte as trailing: for size
    // 7 that is 4 + 4 + 4 = 12. The size 2^64-1 matters because adding it to the start offset 16
    // wraps round to 15, so an end computed that way would seem to lie inside the file.
    const Case cases[] = {
        {"size 0 runs to the end of the file",
         Cat({ftyp, U32(0), Str("abcd"), Hex("01 02 03 04 05")}), "ftyp abcd", 0, 5, 8},
        {"size 1 takes the 64-bit size",
         Cat({ftyp, U32(1), Str("abcd"), U64(19), Hex("0a 0b 0c")}), "ftyp abcd", 0, 3, 16},
        {"uuid carries 16 bytes of extended type",
         Cat({ftyp, U32(8 + 16 + 2), Str("uuid"), Hex("00112233445566778899aabbccddeeff"),
              Hex("7e 7f")}),
         "ftyp uuid", 0, 2, 24},
        {"size 7 is smaller than the header", Cat({ftyp, U32(7), Str("abcd"), Zeros(4)}),
         "ftyp", 12, 8, 8},
        {"64-bit size smaller than its 16-byte header",
         Cat({ftyp, U32(1), Str("abcd"), U64(15), Zeros(4)}), "ftyp", 20, 8, 8},
        {"64-bit size 2^64-1 runs past the file",
         Cat({ftyp, U32(1), Str("abcd"), U64(UINT64_MAX), Zeros(4)}), "ftyp", 20, 8, 8},
        {"32-bit size past the end of the file", Cat({ftyp, U32(0xFFFFFFFFu), Str("abcd")}),
         "ftyp", 8, 8, 8},
        {"fewer than 8 bytes left", Cat({ftyp, Hex("00 00 00")}), "ftyp", 3, 8, 8},
        {"file cut inside a 64-bit size", Cat({ftyp, U32(1), Str("abcd"), Hex("00 00")}),
         "ftyp", 10, 8, 8},
        {"file cut inside a uuid's extended type",
         Cat({ftyp, U32(40), Str("uuid"), Hex("0011")}), "ftyp", 10, 8, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadTree t(c.file);
        std::string types = ChildTypes(t.root());
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(t.root()->TrailingLength(), c.rootTrailing);
        // Without trailing bytes the start position has no set meaning here, so it is compared
        // only when there are some. For size 7 the file has 28 bytes and the block starts at 28 -
        // 12 = 16, right behind ftyp.
        if (t.root()->TrailingLength()) {
            EXPECT_EQ(t.root()->TrailingStart(), c.file.size() - c.rootTrailing);
        }
        // The root keeps its trailing block by position only.
        EXPECT_EQ(t.root()->TrailingSize(), 0u);
        // The index is unsigned and would wrap if nothing had been read; the valid ftyp at the
        // front of each case prevents that.
        M4AAtom* last = t.root()->Child(t.root()->ChildCount() - 1);
        EXPECT_EQ(last->payloadSize, c.lastPayload);
        EXPECT_EQ(last->headerSize, c.lastHeader);
        // For the 64-bit case this is 16 + 16 + 3 = 35, the length of the file.
        EXPECT_EQ(last->endPosition, last->startPosition + last->headerSize + last->payloadSize);
    }
}

// A header keeps the form it was read in (64-bit, uuid) when its atom is
// written field by field; a size of 0 ("to the end of the file") becomes
// the real size, since the atom may no longer end the file.
TEST(AtomHeader, WrittenBackInTheFormTheyHadWithTheirPayload) {
    const Bytes large = Cat({U32(1), Str("abcd"), U64(19), Hex("0a 0b 0c")});
    const Bytes zero = Cat({U32(0), Str("wxyz"), Hex("01 02")});
    const Bytes uuid = Cat({U32(26), Str("uuid"), Hex("00112233445566778899aabbccddeeff"),
                            Hex("7e 7f")});
    {
        // Both forms with an explicit size fit in one file. The atom of size 0 needs a tree of its
        // own, since it would swallow whatever came after it.
        ReadTree t(Cat({uuid, large}));
        EXPECT_EQ(HexOf(WriteAtoms(TopLevel(t))), HexOf(Cat({uuid, large})));
        // Compared as 16 raw bytes: the first one is zero, so a comparison as text would stop
        // before looking at anything.
        EXPECT_EQ(std::memcmp(t.root()->Child(0)->ExtendedType(),
                              Hex("00112233445566778899aabbccddeeff").data(), 16),
                  0);
    }
    {
        ReadTree t(zero);
        ASSERT_EQ(t.root()->ChildCount(), 1u);
        // The flag records how the size was stored, while the written header carries the computed
        // one: 8 + 2 = 10.
        EXPECT_TRUE(t.root()->Child(0)->sizeFieldZero);
        EXPECT_EQ(HexOf(WriteAtoms(TopLevel(t))), HexOf(Cat({U32(10), Str("wxyz"), Hex("01 02")})));
    }
}

TEST(AtomHeader, ChildOfSizeZeroIsAcceptedOnlyWhenItsParentEndsTheFile) {
    const Bytes child = Cat({U32(0), Str("abcd"), Hex("01 02 03")});
    // The child has 11 bytes, so moov declares 19 and ends exactly where the file does.
    const Bytes moovLast = Cat({U32(8 + child.size()), Str("moov"), child});
    {
        ReadTree t(moovLast);
        M4AAtom* moov = t.At("moov");
        EXPECT_EQ(ChildTypes(moov), "abcd");
        EXPECT_EQ(moov->Child(0)->payloadSize, 3u);
    }
    {
        // Followed by another atom, the child would reach past its parent.
        ReadTree t(Cat({moovLast, Atom("free").Serialize()}));
        // The 8 bytes of free now lie between the end of moov and the end of the file. The child's
        // size 0 is refused, and its 11 bytes, header included, become moov's trailing block.
        M4AAtom* moov = t.At("moov");
        EXPECT_EQ(moov->ChildCount(), 0u);
        EXPECT_EQ(moov->TrailingSize(), child.size());
        // A refused child must not disturb its parent's siblings: reading goes on at the end that
        // moov declares.
        EXPECT_EQ(ChildTypes(t.root()), "moov free");
        EXPECT_EQ(HexOf(WriteAtom(moov)), HexOf(moovLast));
    }
}

// Moves the write position instead of writing the data, so the size limit is reached without
// producing 4 GiB of payload.
TEST(AtomHeader, FourGibibytesOrMoreInThe32BitFormRaises) {
    ReadTree t(Atom("abcd", Hex("01")).Serialize());
    M4AAtom* a = t.root()->Child(0);
    TempDir dir;
    FileIO out(dir.File("big"), 'w');
    a->SetFile(&out);
    a->StartWrite(false);
    // The atom started at position 0, so its size would be 2^32, one more than a 32-bit field can
    // hold.
    out.SetPosition(0x100000000ull);
    ErrorInfo e = Raise([&] { a->EndWrite(false); });
    EXPECT_TRUE(e.raised);
    EXPECT_TRUE(e.empty);
    // The output file is declared after the tree and is destroyed first; the atom must not be left
    // pointing at it.
    a->SetFile(&t.io());
}

// The atom was read with an 8-byte header and is written with a 16-byte one. The three write calls
// belong in this order, and both header calls get the same flag.
TEST(AtomHeader, Use64WritesTheSixteenByteForm) {
    ReadTree t(Atom("abcd", Hex("01 02")).Serialize());
    M4AAtom* a = t.root()->Child(0);
    TempDir dir;
    std::string path = dir.File("wide");
    {
        // The inner scope closes the file before it is read back for the comparison.
        FileIO out(path, 'w');
        a->SetFile(&out);
        a->StartWrite(true);
        a->WriteProperties();
        a->EndWrite(true);
        // The wider header must not be counted as payload: 18 bytes in all, less 16, leaves 2.
        EXPECT_EQ(a->payloadSize, 2u);
        a->SetFile(&t.io());
    }
    EXPECT_EQ(HexOf(ReadFile(path)), HexOf(Cat({U32(1), Str("abcd"), U64(18), Hex("01 02")})));
}

// ------------------------------------------------------ generic atoms

TEST(GenericAtom, KeptByteForByteWherever) {
    // The type is made of a control byte, a byte above 0x7f, a delete character and a space, none
    // of which may be altered or cause the atom to be refused.
    const Bytes odd = Cat({U32(11), Hex("01 ff 7f 20"), Hex("aa bb cc")});
    const Bytes empty = Atom("zzzz").Serialize();
    const Bytes capital = Atom("Moov", {Atom("mvhd", Mvhd())}).Serialize();
    const Bytes inMoov = Atom("moov", {Atom("mvhd", Mvhd()), Atom("xtra", Hex("010203")),
                                       Atom("zzzz")})
                             .Serialize();
    ReadTree t(Cat({odd, empty, capital, inMoov}));
    ASSERT_EQ(t.root()->ChildCount(), 4u);
    M4AAtom* a = t.root()->Child(0);
    EXPECT_TRUE(a->IsUnknownType());
    EXPECT_EQ(std::memcmp(a->GetType(), "\x01\xff\x7f\x20", 4), 0);
    ASSERT_EQ(a->PropertyCount(), 1u);
    EXPECT_STREQ(a->Property(0)->GetName(), "data");
    // An empty payload gets no "data" property.
    EXPECT_EQ(t.root()->Child(1)->PropertyCount(), 0u);
    // The factory compares types exactly: a capital M is no movie atom.
    EXPECT_TRUE(t.root()->Child(2)->IsUnknownType());
    // The mvhd inside is well formed, but under an unknown parent it stays part of the raw
    // payload.
    EXPECT_EQ(t.root()->Child(2)->ChildCount(), 0u);
    // Paths ignore letter case, so "moov" would find the capital one first.
    EXPECT_EQ(ChildTypes(t.root()->Child(3)), "mvhd xtra zzzz");
    EXPECT_EQ(HexOf(WriteAtoms(TopLevel(t))), HexOf(Cat({odd, empty, capital, inMoov})));
}

// Whether an atom is parsed depends on its parent as well as its type. The same tkhd and mvhd
// bytes appear in places where they belong and in places where they don't, so only the place can
// explain the difference.
TEST(GenericAtom, KnownTypeInAnUndeclaredPlaceIsKeptRawWithoutDescending) {
    const Bytes tkhd = Cat({Full(), U32(0), U32(0), U32(9), Zeros(4), U32(0), Zeros(12),
                            U16(0), Zeros(38), U32(0), U32(0)});
    const Bytes strayTrak = Atom("trak", {Atom("tkhd", tkhd)}).Serialize();
    const Bytes strayMvhd = Atom("mvhd", Mvhd()).Serialize();
    // mvhd inside a trak is also out of place.
    const Bytes moov = Atom("moov", {Atom("mvhd", Mvhd()),
                                     Atom("trak", {Atom("tkhd", tkhd), Atom("mvhd", Mvhd())})})
                           .Serialize();
    ReadTree t(Cat({strayTrak, strayMvhd, moov}));
    EXPECT_EQ(ChildTypes(t.root()), "trak mvhd moov");
    for (uint32_t i = 0; i < 2; ++i) {
        M4AAtom* a = t.root()->Child(i);
        EXPECT_TRUE(a->IsUnknownType()) << i;
        EXPECT_EQ(a->ChildCount(), 0u) << i;
    }
    // Lookups can't reach into a raw atom: the bytes of tkhd are there, but no child was made from
    // them.
    EXPECT_EQ(t.root()->LocateAtom("trak.tkhd"), nullptr);
    EXPECT_EQ(t.Prop("mvhd.timeScale"), nullptr);
    EXPECT_EQ(t.Int("moov.mvhd.timeScale"), 600u);
    EXPECT_TRUE(t.At("moov.trak.mvhd")->IsUnknownType());
    EXPECT_EQ(t.Int("moov.trak.tkhd.trackId"), 9u);
    EXPECT_EQ(HexOf(WriteAtoms(TopLevel(t))), HexOf(Cat({strayTrak, strayMvhd, moov})));
}

// ------------------------------------------------- bytes the layout skips

TEST(TrailingBytes, KeptAfterPropertiesAndAfterChildren) {
    // Each case puts its damage inside moov and names the atom expected to hold the leftover
    // bytes, which is moov itself or the mvhd in it.
    struct Case {
        const char* name;
        Bytes moovPayload;     // the payload of a top-level moov
        const char* path;      // the atom that keeps the block
        uint32_t trailing;     // its size
        std::string children;  // what was read as its children
    };
    const Bytes mvhd = Atom("mvhd", Mvhd()).Serialize();
    // Reading children stops at the first bad one, with no attempt to find the next. With size 4
    // in front, the sound mvhd behind it is therefore not read either, and the block is 8 + the
    // whole mvhd. An oversized child leaves its header and the rest: 4 + 4 + 8 = 16.
    const Case cases[] = {
        {"bytes after the last property", Atom("mvhd", Cat({Mvhd(), Hex("ee ff")})).Serialize(),
         "moov.mvhd", 2, ""},
        {"zero bytes after the last child", Cat({mvhd, Zeros(4)}), "moov", 4, "mvhd"},
        {"a child larger than its parent", Cat({mvhd, U32(1000), Str("trak"), Zeros(8)}),
         "moov", 16, "mvhd"},
        {"a child whose size is smaller than its header", Cat({U32(4), Str("abcd"), mvhd}),
         "moov", uint32_t(8 + mvhd.size()), ""},
        {"a child header cut by the parent's end", Cat({mvhd, Hex("00 00 00 10 74 72")}),
         "moov", 6, "mvhd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand because the payload is deliberately not a clean list of atoms; the size
        // field is still right, so moov itself is accepted.
        const Bytes moov = Cat({U32(uint32_t(8 + c.moovPayload.size())), Str("moov"), c.moovPayload});
        // Another atom follows, so that nothing runs to the end of the file.
        ReadTree t(Cat({moov, Atom("free").Serialize()}));
        EXPECT_EQ(ChildTypes(t.root()), "moov free");
        M4AAtom* a = t.At(c.path);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->TrailingSize(), c.trailing);
        EXPECT_EQ(ChildTypes(a), c.children);
        EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(moov));
    }
}

// Covers a payload that ends before the declared properties do, at two depths: an smhd of two
// bytes and a version 1 mvhd cut after its time scale.
TEST(TrailingBytes, PropertiesRunningPastTheAtomKeepThePayloadRaw) {
    const Bytes shortMvhd = Atom("mvhd", Cat({Full(1), U64(1), U64(2), U32(600)})).Serialize();
    const Bytes moov =
        Cat({Atom("moov", {Atom("mvhd", Cat({Full(1), U64(1), U64(2), U32(600)})),
                           Atom("trak", {Atom("mdia", {Atom("minf", {Atom("smhd", Hex("00 00"))})})})})
                 .Serialize()});
    ReadTree t(moov);
    M4AAtom* smhd = t.At("moov.trak.mdia.minf.smhd");
    EXPECT_TRUE(smhd->IsKeptRaw());
    EXPECT_FALSE(t.Prop("moov.trak.mdia.minf.smhd.version"));
    M4AAtom* mvhd = t.At("moov.mvhd");
    EXPECT_TRUE(mvhd->IsKeptRaw());
    // The time scale lies wholly within the short payload and is still not offered: an atom is
    // kept raw as a whole, not parsed up to the cut.
    EXPECT_FALSE(t.Prop("moov.mvhd.timeScale"));
    EXPECT_EQ(HexOf(WriteAtom(t.At("moov"))), HexOf(moov));
    EXPECT_EQ(HexOf(WriteAtom(mvhd)), HexOf(shortMvhd));
}

// ------------------------------------------------------------ path search

// The children of one type by rank, asked in any order and after every kind
// of change to the children, agree with counting from the first child.
TEST(ChildrenByType, RankedLookupAgreesWithCountingAfterEveryChange) {
    // At the start "data" stands at indexes 0, 2, 3 and 5, and "name" only at 1.
    M4AAtom parent("covr", true);
    const char* const types[] = {"data", "name", "data", "data", "free", "data"};
    for (const char* t : types) parent.AppendChild(new M4AAtom(t, true));
    // The plain count that serves as the reference. The rank drops only on a child of the right
    // type, because && skips n-- for the others: for "data" and 2 the children 0 and 2 use it up
    // and child 3 is returned.
    auto counted = [&](const char* type, uint32_t n) -> M4AAtom* {
        for (uint32_t i = 0; i < parent.ChildCount(); ++i)
            if (parent.Child(i)->IsType(type) && n-- == 0) return parent.Child(i);
        return nullptr;
    };
    // Compares both lookups over many ranks. It leaves the remembered place wherever its last
    // calls put it, which is why each change below is preceded by a lookup that sets the place
    // anew.
    auto agree = [&](const char* step) {
        SCOPED_TRACE(step);
        // Forwards, backwards, skipping, past the end, and another type in
        // between (which moves the remembered place).
        const uint32_t order[] = {0, 1, 2, 3, 4, 3, 1, 0, 2, 2, 9};
        for (uint32_t n : order) {
            EXPECT_EQ(parent.NthChildOfType("data", n), counted("data", n)) << n;
            // The remainder alternates between rank 0 and rank 1, so the lookup of the other type
            // also asks for a rank past its single match.
            EXPECT_EQ(parent.NthChildOfType("name", n % 2), counted("name", n % 2)) << n;
        }
    };
    agree("as built");
    // Rank 3 is found at index 5. The insert at index 1 then shifts that child to 6 and its rank
    // to 4, so a place remembered from before would give a wrong answer.
    parent.NthChildOfType("data", 3);
    M4AAtom* inserted = new M4AAtom("data", true);
    parent.InsertChildAt(inserted, 1);
    agree("after an insert in front of the last one found");
    parent.NthChildOfType("data", 3);
    M4AAtom* first = parent.Child(0);
    parent.DetachChild(first);
    // Once detached, the child no longer belongs to the parent, so the test has to delete it.
    delete first;
    agree("after a detach in front of it");
    parent.NthChildOfType("data", 2);
    // By now child 1 is the one of type "name", so lookups of that type must find nothing at any
    // rank.
    parent.Child(1)->SetType("free");
    agree("after a child's type changed");
    parent.NthChildOfType("data", 1);
    parent.Child(3)->SetType("data");
    agree("after a child became one of the type");
}

// Gives each path test a fresh tree with two tracks. Their ids, 1 and 7, differ from their
// indexes, 0 and 1, so a mix-up of the two shows.
class PathSearch : public ::testing::Test {
protected:
    // Makes one stts row for each delta, with a sample count of 1: {20, 30, 40} gives three rows,
    // and the entry count is taken from the same list so that it agrees with them.
    static Atom Trak(uint32_t id, std::vector<uint32_t> deltas) {
        Bytes rows;
        for (uint32_t d : deltas) rows = Cat({rows, U32(1), U32(d)});
        Bytes tkhd = Cat({Full(), U32(0), U32(0), U32(id), Zeros(4), U32(0), Zeros(12), U16(0),
                          Zeros(38), U32(0), U32(0)});
        return Atom("trak",
                    {Atom("tkhd", tkhd),
                     Atom("mdia", {Atom("minf", {Atom("stbl", {Atom("stts", Cat({Full(), U32(uint32_t(deltas.size())), rows}))})})})});
    }
    PathSearch()
        : tree(Cat({Atom("ftyp", Cat({Str("M4A "), U32(0)})).Serialize(),
                    Atom("moov", {Atom("mvhd", Mvhd()), Trak(1, {10}), Trak(7, {20, 30, 40})})
                        .Serialize()})) {}
    ReadTree tree;
};

TEST_F(PathSearch, AtomsByNameIndexAndWildcard) {
    M4AAtom* moov = tree.At("moov");
    M4AAtom* trak0 = moov->Child(1);
    M4AAtom* trak1 = moov->Child(2);
    struct Case {
        const char* path;
        M4AAtom* expected;
    };
    // An index counts only the children that match the name, from 0, and a missing index means 0.
    // The wildcard matches every child, so moov.*[1] is the first trak, after mvhd at 0.
    const Case cases[] = {
        {"moov", moov},
        {"moov.trak", trak0},
        {"moov.trak[0]", trak0},
        {"moov.trak[1]", trak1},
        {"moov.trak[2]", nullptr},
        {"MOOV.Trak[1]", trak1},
        {"moov.*[1]", trak0},
        {"moov.*", moov->Child(0)},
        {"moov.trak[1].tkhd", trak1->Child(0)},
        {"moov.trak.nope", nullptr},
        {"nope", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(tree.root()->LocateAtom(c.path), c.expected) << c.path;
    // Applied to an atom other than the root, the path names that atom first.
    EXPECT_EQ(trak1->LocateAtom("trak.tkhd"), trak1->Child(0));
    EXPECT_EQ(trak1->LocateAtom("*.tkhd"), trak1->Child(0));
    // The first name is matched against the starting atom, a trak, and not against its children.
    EXPECT_EQ(trak1->LocateAtom("tkhd"), nullptr);
    EXPECT_EQ(trak1->LocateAtom("trak"), trak1);
}

// Damaged types that resemble known ones: a zero byte ends a type as text
// but not as four bytes, and a generic atom's type is bytes matched with their
// letter case. The known names do not reach them, so tags are not written into
// a raw atom that cannot keep them.
TEST(PathSearchDamagedTypes, KnownNamesDoNotReachLookalikes) {
    // Each lookalike stands before the real udta, so a lookup that matched too loosely would stop
    // at the wrong atom.
    ReadTree t(Cat({Atom("ftyp", Cat({Str("M4A "), U32(0)})).Serialize(),
                    Atom("moov", {Atom("mvhd", Mvhd()), Atom(std::string("udt\0", 4), Bytes{1, 2}),
                                  Atom(std::string("t\0\0\0", 4), Bytes{3}),
                                  Atom("Udta", Bytes{4}), Atom("XTRA", Bytes{5}),
                                  Atom("udta", {Atom("Meta", Bytes{6})})})
                        .Serialize()}));
    M4AAtom* moov = t.At("moov");
    M4AAtom* udt = moov->Child(1);
    M4AAtom* t1 = moov->Child(2);
    M4AAtom* upper = moov->Child(3);
    M4AAtom* xtra = moov->Child(4);
    M4AAtom* udta = moov->Child(5);
    // The cases below mean something only if this udta was parsed as a known type.
    ASSERT_FALSE(udta->IsUnknownType());
    struct Case {
        const char* path;
        M4AAtom* expected;
    };
    // The first matching child wins. A shorter name matches the start of a type, so "udt" finds
    // the damaged atom at index 1. "UDT" can't, as a generic type is compared with its letter
    // case, and goes on to the known udta, where case is ignored. In the same way "Udta" stops at
    // the generic atom at index 3, before udta at 5.
    const Case cases[] = {
        {"moov.udta", udta},      {"moov.UDTA", udta},      {"moov.udta[1]", nullptr},
        {"moov.udta.meta", nullptr}, {"moov.trak", nullptr}, {"moov.udt", udt},
        {"moov.UDT[0]", udta},    {"moov.t", t1},           {"moov.u", udt},
        {"moov.U", upper},        {"moov.Udta", upper},     {"moov.XTRA", xtra},
        {"moov.xtra", nullptr},   {"moov.*[1]", udt},       {"moov.*[3]", upper},
    };
    for (const Case& c : cases) EXPECT_EQ(t.root()->LocateAtom(c.path), c.expected) << c.path;
    EXPECT_FALSE(udt->MatchesType("udta"));
    // Only the part of a path before the dot is compared.
    EXPECT_TRUE(udt->MatchesType("udt.x"));
    EXPECT_FALSE(upper->MatchesType("udta.x"));
    EXPECT_TRUE(upper->MatchesType("Udta"));  // its own bytes
    EXPECT_TRUE(moov->MatchesType("moov5"));  // four characters: the shorter rule holds
    EXPECT_TRUE(moov->MatchesType("mo.x"));
    // The raw payload property belongs to the damaged atom alone; asking for it under the proper
    // name must not lead there.
    EXPECT_EQ(t.Prop("moov.udta.data"), nullptr);
    EXPECT_NE(t.Prop("moov.udt.data"), nullptr);
}

TEST_F(PathSearch, PropertiesAndTableRows) {
    EXPECT_EQ(tree.Int("moov.mvhd.timeScale"), 600u);
    EXPECT_EQ(tree.Int("moov.trak[1].tkhd.trackId"), 7u);
    EXPECT_EQ(tree.Int("moov.trak.tkhd.TRACKID"), 1u);
    // Starts at a value that is no row of the table, so that the 2 expected below must have come
    // from the lookup.
    uint32_t row = 99;
    // Row indexes start at 0: the deltas are 20, 30 and 40, so entries[2] is 40 and entries[3] is
    // past the end.
    M4AProperty* p = tree.Prop("moov.trak[1].mdia.minf.stbl.stts.entries[2].sampleDelta", &row);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(row, 2u);
    EXPECT_EQ(p->GetValue(row), 40u);
    EXPECT_EQ(tree.Prop("moov.trak[1].mdia.minf.stbl.stts.entries[3].sampleDelta"), nullptr);
    // A path that ends at an atom names no property.
    EXPECT_EQ(tree.Prop("moov.trak"), nullptr);
    EXPECT_EQ(tree.Prop("moov"), nullptr);
    EXPECT_EQ(tree.Prop("moov.trak[2].tkhd.trackId"), nullptr);
    M4AAtom* tkhd = tree.At("moov.trak[1].tkhd");
    M4AProperty* found = nullptr;
    // A caller that has no use for the row index passes null for it.
    EXPECT_FALSE(tkhd->LocateProperty("tkhd", &found, nullptr));
    EXPECT_TRUE(tkhd->LocateProperty("tkhd.trackId", &found, nullptr));
    EXPECT_FALSE(tkhd->LocateProperty("mdhd.trackId", &found, nullptr));
}

// -------------------------------------------------------------- defaults

TEST(CreateDefaults, MandatorySingleChildrenInDeclarationOrder) {
    struct Case {
        const char* type;
        const char* path;
        std::string children;
    };
    // Optional or repeatable children are left out: a new moov has no trak, and a new dref is
    // empty.
    const Case cases[] = {
        {"trak", "trak", "tkhd mdia"},
        {"trak", "trak.mdia", "mdhd hdlr minf"},
        {"trak", "trak.mdia.minf", "dinf stbl"},
        {"trak", "trak.mdia.minf.dinf", "dref"},
        {"trak", "trak.mdia.minf.dinf.dref", ""},
        {"moov", "moov", "mvhd iods"},
        {"edts", "edts", "elst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The atom is created without a file, so the defaults can't depend on one.
        std::unique_ptr<M4AAtom> a(CreateAtom(nullptr, c.type));
        a->CreateDefaults();
        M4AAtom* at = a->LocateAtom(c.path);
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(ChildTypes(at), c.children);
        for (uint32_t i = 0; i < at->ChildCount(); ++i) EXPECT_EQ(at->Child(i)->GetParent(), at);
    }
}

// An unknown type declares neither children nor properties, so there is nothing to fill in, not
// even the "data" property of a generic atom read with a payload.
TEST(CreateDefaults, GenericAtomGetsNothing) {
    std::unique_ptr<M4AAtom> a(CreateAtom(nullptr, "abcd"));
    a->CreateDefaults();
    EXPECT_TRUE(a->IsUnknownType());
    EXPECT_EQ(a->PropertyCount(), 0u);
    EXPECT_EQ(a->ChildCount(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace velmor
