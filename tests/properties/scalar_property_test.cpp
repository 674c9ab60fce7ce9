// Scalar properties as bytes: the encoding of each class and form, read
// back into a fresh property, and the flags and errors around them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "descriptors/field_test_support.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "properties/property.h"

namespace velmor {
namespace test {
namespace {

using namespace fieldio;

// The factories below return raw pointers from `new`, so the tests wrap each result in an Owned at
// once; nothing else deletes it.
typedef std::unique_ptr<M4AProperty> Owned;

// ------------------------------------------------------------- encodings

struct Encoding {
    // Also becomes the last part of the gtest test name, so it has to be unique in the list and
    // made of letters, digits and underscores.
    const char* name;
    // A property of the class and form under test; with `value` it holds the
    // value to write, without it is fresh.
    std::function<M4AProperty*(bool value)> make;
    Bytes bytes;           // what the value is written as
    // Differs from the value set where the encoding loses something: "abcdef" in a fixed length of
    // 4 comes back as "abcd".
    std::string readBack;  // Dump() of a fresh property that reads the bytes
};

// gtest finds this by argument-dependent lookup and prints the case name in failure messages;
// without it the parameter would be shown as a dump of its raw memory.
void PrintTo(const Encoding& e, std::ostream* os) { *os << e.name; }

// P has to be named by the caller while V is deduced from the argument, which is why the cases
// cast their literals to the exact value type, such as uint8_t(0xAB).
template <typename P, typename V>
std::function<M4AProperty*(bool)> Integer(V v) {
    return [v](bool value) {
        P* p = new P("v");
        if (value) p->SetTypedValue(v);
        return p;
    };
}

// `v` may have more bits than `width`; it is passed on uncut, so that the cases can show what the
// write does with the surplus.
std::function<M4AProperty*(bool)> BitField(uint8_t width, uint64_t v) {
    return [width, v](bool value) {
        M4ABitsProperty* p = new M4ABitsProperty("v", width);
        if (value) p->SetTypedValue(v);
        return p;
    };
}

// With neither flag the value is written as a 4-byte float. With both, 8.8 wins: 2.25 is written
// as the two bytes 02 40.
std::function<M4AProperty*(bool)> Real(float v, bool f88, bool f1616) {
    return [=](bool value) {
        M4AFloatProperty* p = new M4AFloatProperty("v");
        p->SetFixed8_8(f88);
        p->SetFixed16_16(f1616);
        if (value) p->SetTypedValue(v);
        return p;
    };
}

// A text property; `fixed` > 0 gives the fixed-length form.
std::function<M4AProperty*(bool)> Text(const Bytes& text, bool has, bool counted,
                                       bool wide = false, bool extended = false,
                                       uint32_t fixed = 0) {
    // The capture by value copies the bytes behind the `text` reference. The cases pass
    // temporaries that are gone before the function is called, so a capture by reference would
    // dangle.
    return [=](bool value) {
        M4AStringProperty* p = new M4AStringProperty("v", counted, wide);
        p->SetExtendedCount(extended);
        p->SetFixedLength(fixed);
        // The size handed over is in bytes even for wide text: 00 61 00 62 goes in as 4 and is
        // written with a count of 2 characters. With `has` false no setter is called at all, which
        // tests a property that never got a text.
        if (value && has)
            p->SetTypedBytes(reinterpret_cast<const char*>(text.data()),
                             static_cast<uint32_t>(text.size()));
        return p;
    };
}

// `initial` also matters to the fresh property: these bytes carry no count of their own, so the
// size given to the constructor decides how many the read takes. It must therefore equal the size
// of the expected bytes.
std::function<M4AProperty*(bool)> Data(const Bytes& data, uint32_t initial) {
    return [=](bool value) {
        M4ABytesProperty* p = new M4ABytesProperty("v", initial);
        if (value && !data.empty())
            p->SetValue(data.data(), static_cast<uint32_t>(data.size()));
        return p;
    };
}

// Builds the form in which Dump() shows a text, its bytes in hex between quotes. The "v" has to
// match the name the factories give their properties.
std::string Quoted(const Bytes& b) { return "v=\"" + HexOf(b) + "\""; }
Bytes Many(size_t n) { return Bytes(n, 'x'); }

class EncodingTest : public ::testing::TestWithParam<Encoding> {};

// The two directions are tested apart: the read starts from the expected bytes and not from `out`,
// so a writer and a reader that share the same mistake cannot cancel each other out.
TEST_P(EncodingTest, WritesItsBytesAndReadsThemBack) {
    const Encoding& c = GetParam();
    Owned written(c.make(true));
    Bytes out = WriteWith([&](M4AByteIO& io) { written->Write(io, 0); });
    EXPECT_EQ(HexOf(out), HexOf(c.bytes));

    ByteReader r(c.bytes);
    Owned read(c.make(false));
    read->Read(r.io(), 0);
    EXPECT_EQ(Dump(read.get()), c.readBack);
    // Catches a read that gives the right value but stops early or late, for example before the 00
    // that ends a terminated text or before the padding of a fixed-length one.
    EXPECT_EQ(r.Position(), c.bytes.size());
    EXPECT_FALSE(r.ReadFailed());
}

// Worked values: 1.5 in 8.8 is 1.5 * 256 = 384 = 0x0180. In an extended count, a byte of 255 says
// that another follows and the bytes are summed: 300 is FF 2D (255 + 45), and an exact multiple
// such as 510 needs a closing 00, FF FF 00. The closing lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    EveryClass, EncodingTest,
    ::testing::Values(
        Encoding{"Integer8", Integer<M4AInteger8Property>(uint8_t(0xAB)), Hex("AB"), "v=171"},
        Encoding{"Integer16", Integer<M4AInteger16Property>(uint16_t(0x1234)), Hex("12 34"),
                 "v=4660"},
        Encoding{"Integer24", Integer<M4AInteger24Property>(uint32_t(0x010203)),
                 Hex("01 02 03"), "v=66051"},
        // Only the low 24 bits of a larger value reach the file.
        Encoding{"Integer24AboveRange", Integer<M4AInteger24Property>(uint32_t(0x1000005)),
                 Hex("00 00 05"), "v=5"},
        Encoding{"Integer24Masked", Integer<M4AInteger24Property>(uint32_t(0x01020304)),
                 Hex("02 03 04"), "v=131844"},
        Encoding{"Integer32", Integer<M4AInteger32Property>(uint32_t(0xDEADBEEF)),
                 Hex("DE AD BE EF"), "v=3735928559"},
        Encoding{"Integer64", Integer<M4AInteger64Property>(uint64_t(0x0102030405060708ULL)),
                 Hex("01 02 03 04 05 06 07 08"), "v=72623859790382856"},
        // Four one bits of 0x1F, then the padding of the byte.
        Encoding{"Bits4", BitField(4, 0x1F), Hex("F0"), "v=15"},
        Encoding{"Bits12", BitField(12, 0xABC), Hex("AB C0"), "v=2748"},
        Encoding{"Bits64", BitField(64, ~0ULL), Hex("FF FF FF FF FF FF FF FF"),
                 "v=18446744073709551615"},
        Encoding{"Fixed8_8", Real(1.5f, true, false), Hex("01 80"), "v=1.5"},
        Encoding{"Fixed8_8Largest", Real(255.99609375f, true, false), Hex("FF FF"),
                 "v=255.996094"},
        Encoding{"Fixed16_16", Real(65535.5f, false, true), Hex("FF FF 80 00"), "v=65535.5"},
        Encoding{"Float", Real(0.25f, false, false), Hex("3E 80 00 00"), "v=0.25"},
        Encoding{"BothFixedFlagsMeans8_8", Real(2.25f, true, true), Hex("02 40"), "v=2.25"},
        Encoding{"TerminatedText", Text(Str("abc"), true, false), Hex("61 62 63 00"),
                 Quoted(Str("abc"))},
        Encoding{"TerminatedNoText", Text({}, false, false), Hex("00"), Quoted({})},
        Encoding{"CountedText", Text(Str("abc"), true, true), Hex("03 61 62 63"),
                 Quoted(Str("abc"))},
        Encoding{"CountedNoText", Text({}, false, true), Hex("00"), Quoted({})},
        // Two-byte characters keep their zero bytes and their count.
        Encoding{"CountedWideText", Text(Hex("00 61 00 62"), true, true, true),
                 Hex("02 00 61 00 62"), Quoted(Hex("00 61 00 62"))},
        Encoding{"ExtendedCount300", Text(Many(300), true, true, false, true),
                 Cat({Hex("FF 2D"), Many(300)}), Quoted(Many(300))},
        Encoding{"ExtendedCount255", Text(Many(255), true, true, false, true),
                 Cat({Hex("FF 00"), Many(255)}), Quoted(Many(255))},
        Encoding{"ExtendedCount510", Text(Many(510), true, true, false, true),
                 Cat({Hex("FF FF 00"), Many(510)}), Quoted(Many(510))},
        Encoding{"ExtendedCountZero", Text({}, false, true, false, true), Hex("00"),
                 Quoted({})},
        Encoding{"FixedLengthCut", Text(Str("abcdef"), true, false, false, false, 4),
                 Str("abcd"), Quoted(Str("abcd"))},
        Encoding{"FixedLengthPadded", Text(Str("ab"), true, false, false, false, 4),
                 Hex("61 62 00 00"), Quoted(Str("ab"))},
        Encoding{"FixedLengthNoText", Text({}, false, false, false, false, 4),
                 Hex("00 00 00 00"), Quoted({})},
        Encoding{"Bytes", Data(Hex("01 02 03"), 3), Hex("01 02 03"), "v=[01 02 03]"},
        Encoding{"BytesOfInitialSize", Data({}, 2), Hex("00 00"), "v=[00 00]"}),
    [](const ::testing::TestParamInfo<Encoding>& info) { return info.param.name; });

// 10 + 1 + 1 + 4 bits make 16. The bits 1010101011, 1, 0 and 1001 join up as AA E9, so the first
// field crosses a byte boundary and the other three share the second byte with its last two bits.
// `b` is never set and supplies the 0.
TEST(BitsProperty, ConsecutiveFieldsPackIntoTheSameBytes) {
    M4ABitsProperty id("id", 10), a("a", 1), b("b", 1), rest("rest", 4);
    id.SetTypedValue(0x2AB);
    a.SetTypedValue(1);
    rest.SetTypedValue(0x9);
    Bytes out = WriteWith([&](M4AByteIO& io) {
        id.Write(io, 0);
        a.Write(io, 0);
        b.Write(io, 0);
        rest.Write(io, 0);
        // Looked at inside the callback, while the bits still pending can be seen. Afterwards a
        // partial byte comes out padded, as in the Bits4 case, and looks like a whole one.
        EXPECT_EQ(io.writeBitCount, 0) << "the four fields fill two bytes exactly";
    });
    EXPECT_EQ(HexOf(out), HexOf(BitPack({{0x2AB, 10}, {1, 1}, {0, 1}, {9, 4}})));

    // The fields have to be read in the order and with the widths they were written with, since
    // nothing in the bytes marks where one ends.
    ByteReader r(out);
    M4ABitsProperty id2("id", 10), a2("a", 1), b2("b", 1), rest2("rest", 4);
    id2.Read(r.io(), 0);
    a2.Read(r.io(), 0);
    b2.Read(r.io(), 0);
    rest2.Read(r.io(), 0);
    EXPECT_EQ(id2.GetTypedValue(), 0x2ABu);
    EXPECT_EQ(a2.GetTypedValue(), 1u);
    EXPECT_EQ(b2.GetTypedValue(), 0u);
    EXPECT_EQ(rest2.GetTypedValue(), 9u);
    EXPECT_EQ(r.Position(), 2u);
}

// Values the file object cannot code fail the write and leave no byte.
TEST(ScalarWrite, ValuesOutOfRangeFailAndWriteNothing) {
    struct Failing {
        const char* name;
        std::function<M4AProperty*()> make;
    };
    // Each value is the first one too large for its form: 256 * 256 = 65536 needs 17 bits, 65536 *
    // 65536 = 2^32 needs 33, and a single count byte ends at 255. The wide text has 512 bytes
    // because its limit is on characters, 512 / 2 = 256.
    const std::vector<Failing> cases = {
        {"Fixed8_8 of 256", [] { return Real(256.0f, true, false)(true); }},
        {"Fixed16_16 of 65536", [] { return Real(65536.0f, false, true)(true); }},
        {"counted text of 256 characters", [] { return Text(Many(256), true, true)(true); }},
        {"wide counted text of 256 characters",
         [] { return Text(Many(512), true, true, true)(true); }},
    };
    for (const Failing& c : cases) {
        SCOPED_TRACE(c.name);
        Owned p(c.make());
        ErrorInfo e;
        // Raise sits inside the WriteWith callback so that the error is caught there and WriteWith
        // still returns what was written. Nested the other way round, the error would take the
        // output with it.
        Bytes out = WriteWith([&](M4AByteIO& io) { e = Raise([&] { p->Write(io, 0); }); });
        EXPECT_TRUE(e.raised);
        EXPECT_TRUE(e.empty);
        EXPECT_TRUE(out.empty()) << HexOf(out);
    }
}

// A value read and left unchanged is written back as the bits it came from:
// a float cannot hold every 16.16 value, and the floating-point registers
// of a 32-bit x86 build turn a signalling NaN into a quiet one when a float
// passes through them.
TEST(FloatProperty, UnchangedValuesAreWrittenBackAsTheirBits) {
    struct Case {
        const char* name;
        bool fixed8_8;
        bool fixed16_16;
        Bytes bytes;
    };
    // 0x12345679 needs 29 significant bits and a float has 24, so going through a float would give
    // 12 34 56 80. In 7F A0 00 01 the top mantissa bit is clear, which makes the NaN signalling;
    // made quiet it would become 7F E0 00 01.
    const Case cases[] = {
        {"16.16 finer than a float", false, true, Hex("12 34 56 79")},
        {"8.8", true, false, Hex("AB CD")},
        {"signalling NaN", false, false, Hex("7F A0 00 01")},
        {"negative quiet NaN with a payload", false, false, Hex("FF C1 23 45")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader r(c.bytes);
        // Made without a value, so the bytes written below can only come from the read.
        Owned p(Real(0.0f, c.fixed8_8, c.fixed16_16)(false));
        p->Read(r.io(), 0);
        EXPECT_FALSE(r.ReadFailed());
        Bytes out = WriteWith([&](M4AByteIO& io) { p->Write(io, 0); });
        EXPECT_EQ(HexOf(out), HexOf(c.bytes));
    }
}

// ------------------------------------------------------------ reading

TEST(StringRead, CountedTextLongerThanTheRestFailsWithoutAllocating) {
    // The count byte C8 announces 200 characters, but three bytes follow.
    ByteReader r(Hex("C8 61 62 63"));
    M4AStringProperty p("v", true, false);
    p.Read(r.io(), 0);
    EXPECT_TRUE(r.ReadFailed());
    // After the failed read the text is empty and not null, unlike a slot that SetCount adds,
    // which is null until it is set.
    ASSERT_NE(p.GetTypedValue(), nullptr);
    EXPECT_EQ(p.GetTypedLength(), 0u);
}

TEST(StringRead, CountedTextIsCheckedAgainstTheReadLimit) {
    // The stream holds all five characters and ten bytes more, so the end of the data cannot cause
    // the failure; only the limit of 4 can, as the count and its text need 6.
    ByteReader r(Cat({Hex("05 61 62 63 64 65"), Bytes(10, 0)}));
    M4AReadLimitScope scope(&r.io(), 4);
    M4AStringProperty p("v", true, false);
    p.Read(r.io(), 0);
    EXPECT_TRUE(r.ReadFailed());
    EXPECT_EQ(p.GetTypedLength(), 0u);
}

TEST(StringRead, ExtendedCountStopsAtTheEndOfTheAtom) {
    // Count bytes of 255 up to the limit: the count is checked, not looped.
    ByteReader r(Cat({Bytes(6, 0xFF), Hex("00")}));
    M4AReadLimitScope scope(&r.io(), 4);
    M4AStringProperty p("v", true, false);
    p.SetExtendedCount(true);
    p.Read(r.io(), 0);
    EXPECT_TRUE(r.ReadFailed());
    EXPECT_EQ(p.GetTypedLength(), 0u);
}

// The four bytes taken hold no zero, and a fifth character follows them in the stream. The string
// comparison only works if the read adds a terminator of its own.
TEST(StringRead, FixedLengthTextIsAlwaysTerminated) {
    ByteReader r(Hex("61 62 63 64 65"));
    M4AStringProperty p("v");
    p.SetFixedLength(4);
    p.Read(r.io(), 0);
    EXPECT_STREQ(p.GetTypedValue(), "abcd");
    EXPECT_EQ(r.Position(), 4u);
}

// The failed read also discards the old value: the size drops from 1000 to 0 and the reference
// becomes null, so a later write puts out nothing instead of stale or padded bytes.
TEST(BytesRead, SizeLargerThanTheRestAllocatesNothingAndEmptiesTheValue) {
    ByteReader r(Hex("01 02 03"));
    M4ABytesProperty p("v", 2);
    p.SetValueSize(1000);
    p.Read(r.io(), 0);
    EXPECT_TRUE(r.ReadFailed());
    EXPECT_EQ(p.GetValueSize(), 0u);
    EXPECT_EQ(p.GetValueReference(), nullptr);
    Bytes out = WriteWith([&](M4AByteIO& io) { p.Write(io, 0); });
    EXPECT_TRUE(out.empty());
}

TEST(BytesValue, SizesAndReadSizes) {
    M4ABytesProperty p("v", 2);
    const uint8_t data[] = {1, 2, 3};
    p.SetValue(data, 3);
    // Growing keeps the bytes there are and fills up with zeros; shrinking keeps the front.
    p.SetValueSize(5);
    EXPECT_EQ(HexOf(DataOf(&p)), "01 02 03 00 00");
    p.SetValueSize(2);
    EXPECT_EQ(HexOf(DataOf(&p)), "01 02");

    // A read size keeps no old buffer: the read allocates.
    p.SetReadSize(3);
    // Between SetReadSize and the read the size is already 3 while the reference is null, so a
    // size above zero does not prove that there are bytes to look at.
    EXPECT_EQ(p.GetValueReference(), nullptr);
    EXPECT_EQ(p.GetValueSize(), 3u);
    ByteReader r(Hex("07 08 09"));
    p.Read(r.io(), 0);
    EXPECT_EQ(HexOf(DataOf(&p)), "07 08 09");

    // A null pointer empties the value, whatever size comes with it.
    p.SetValue(nullptr, 7);
    EXPECT_EQ(p.GetValueSize(), 0u);
}

// -------------------------------------------------------------- omitted

TEST(OmittedProperty, NeitherReadsNorWritesAndKeepsItsValue) {
    std::vector<Owned> props;
    props.emplace_back(Integer<M4AInteger32Property>(uint32_t(7))(true));
    props.emplace_back(BitField(3, 5)(true));
    props.emplace_back(Real(1.5f, true, false)(true));
    props.emplace_back(Text(Str("ab"), true, true)(true));
    props.emplace_back(Data(Hex("01 02"), 2)(true));
    for (Owned& p : props) {
        p->SetOmitted(true);
        std::string before = Dump(p.get());
        Bytes out = WriteWith([&](M4AByteIO& io) { p->Write(io, 0); });
        EXPECT_TRUE(out.empty()) << before;
        // None of the values below is all one bits, so a property that did read would show it in
        // its dump as well as in the position.
        ByteReader r(Hex("FF FF FF FF FF FF"));
        p->Read(r.io(), 0);
        EXPECT_EQ(r.Position(), 0u) << before;
        EXPECT_EQ(Dump(p.get()), before);
    }
}

// ------------------------------------------------------------ read-only

TEST(ReadOnlyProperty, NumberSettersRefuseWithError13) {
    // `set` casts down to the class that `make` creates, so the two have to be changed together.
    struct Setter {
        const char* name;
        std::function<M4AProperty*()> make;
        std::function<void(M4AProperty*)> set;
    };
    const std::vector<Setter> cases = {
        {"Integer32", [] { return new M4AInteger32Property("entryCount"); },
         [](M4AProperty* p) { static_cast<M4AInteger32Property*>(p)->SetTypedValue(9); }},
        {"generic setter", [] { return new M4AInteger8Property("entryCount"); },
         [](M4AProperty* p) { p->SetValue(9); }},
        {"Bits", [] { return new M4ABitsProperty("entryCount", 4); },
         [](M4AProperty* p) { static_cast<M4ABitsProperty*>(p)->SetTypedValue(9); }},
        {"Float", [] { return new M4AFloatProperty("entryCount"); },
         [](M4AProperty* p) { static_cast<M4AFloatProperty*>(p)->SetTypedValue(9.0f); }},
    };
    // Each setter runs twice, first refused and then with the flag taken off. The second run shows
    // that the flag alone caused the refusal. The 9 fits the 4-bit field and differs from the
    // fresh value, so the last check can see the change.
    for (const Setter& c : cases) {
        SCOPED_TRACE(c.name);
        Owned p(c.make());
        p->SetReadOnly(true);
        std::string before = Dump(p.get());
        ErrorInfo e = Raise([&] { c.set(p.get()); });
        EXPECT_TRUE(e.raised);
        EXPECT_EQ(e.number, 13);
        EXPECT_EQ(e.text, "property is read-only");
        // The error's place carries the name of the property, not that of a class or method.
        EXPECT_EQ(e.place, "entryCount");
        EXPECT_EQ(Dump(p.get()), before);
        p->SetReadOnly(false);
        EXPECT_FALSE(Raise([&] { c.set(p.get()); }).raised);
        EXPECT_NE(Dump(p.get()), before);
    }
}

TEST(ReadOnlyProperty, TextAndBytesSettersRefuseWithTheEmptyError) {
    M4AStringProperty s("name");
    s.SetTypedValue("old");
    s.SetReadOnly(true);
    ErrorInfo e = Raise([&] { s.SetTypedValue("new"); });
    EXPECT_TRUE(e.raised);
    EXPECT_TRUE(e.empty);
    EXPECT_STREQ(s.GetTypedValue(), "old");

    M4ABytesProperty b("reserved", 2);
    b.SetReadOnly(true);
    const uint8_t data[] = {1};
    e = Raise([&] { b.SetValue(data, 1); });
    EXPECT_TRUE(e.raised);
    EXPECT_TRUE(e.empty);
    // Still the size from the constructor: the refused call did not take over the new size of 1.
    EXPECT_EQ(b.GetValueSize(), 2u);
    // The size of a read is not guarded; reading fills the value.
    b.SetValueSize(1);
    ByteReader r(Hex("0A"));
    b.Read(r.io(), 0);
    EXPECT_EQ(HexOf(DataOf(&b)), "0A");
}

// ------------------------------------------------- generic integer access

TEST(GenericInteger, SetterKeepsTheLowBitsOfEachWidth) {
    struct Width {
        std::function<M4AProperty*()> make;
        uint64_t set, expected;
    };
    // The integer classes cut to their width in memory, 0x12345 to 0x2345. The bits class does
    // not: a 3-bit field gives back 0xFF whole, and the surplus is dropped when it is written, as
    // in the Bits4 case.
    const std::vector<Width> cases = {
        {[] { return new M4AInteger8Property("v"); }, 0x1FF, 0xFF},
        {[] { return new M4AInteger16Property("v"); }, 0x12345, 0x2345},
        // The 24-bit class keeps 32 bits in memory.
        {[] { return new M4AInteger24Property("v"); }, 0x101000005ULL, 0x01000005},
        {[] { return new M4AInteger32Property("v"); }, 0x1FFFFFFFFULL, 0xFFFFFFFF},
        {[] { return new M4AInteger64Property("v"); }, ~0ULL, ~0ULL},
        {[] { return new M4ABitsProperty("v", 3); }, 0xFF, 0xFF},
    };
    for (const Width& c : cases) {
        Owned p(c.make());
        ASSERT_TRUE(p->IsInteger());
        p->SetValue(c.set);
        EXPECT_EQ(p->GetValue(), c.expected) << p->GetType();
    }
    M4AStringProperty s("v");
    s.SetTypedValue("x");
    // On a text or a float the generic setter does nothing and the getter gives 0, both without an
    // error. Code that needs to tell this from a real 0 has to ask IsInteger() first.
    s.SetValue(5);
    EXPECT_STREQ(s.GetTypedValue(), "x");
    EXPECT_EQ(s.GetValue(), 0u);
    M4AFloatProperty f("v");
    f.SetTypedValue(2.0f);
    EXPECT_EQ(f.GetValue(), 0u);
    // The type reported is that of the 64-bit value, whatever the width of the field.
    EXPECT_EQ(M4ABitsProperty("v", 3).GetType(), kInteger64);
}

// ----------------------------------------------------- counts and lookup

TEST(ScalarProperty, FreshValuesAndSetCount) {
    // A scalar property starts with one value, not none, so index 0 can be used without a call to
    // SetCount.
    M4AInteger32Property i("v");
    EXPECT_EQ(i.GetCount(), 1u);
    EXPECT_EQ(i.GetTypedValue(), 0u);
    i.SetCount(3);
    EXPECT_EQ(i.GetCount(), 3u);
    i.SetTypedValue(5, 2);
    i.SetCount(1);
    EXPECT_EQ(i.GetCount(), 1u);

    M4AStringProperty s("v");
    s.SetTypedValue("a");
    s.SetCount(3);
    EXPECT_STREQ(s.GetTypedValue(0), "a");
    EXPECT_EQ(s.GetTypedValue(2), nullptr);

    M4ABytesProperty b("v", 3);
    b.SetCount(2);
    // An added value gets the size given to the constructor, three zero bytes here, and not an
    // empty one.
    EXPECT_EQ(HexOf(DataOf(&b, 1)), "00 00 00");
    b.SetCount(0);
    EXPECT_EQ(b.GetCount(), 0u);
}

// With one value, index 1 is the first beyond the end. Setters, getters and reads do not grow the
// property; SetCount has to come first. The place named is the array's, so this error does not
// tell which property was meant.
TEST(ScalarProperty, IndexBeyondTheValuesIsTheArrayError) {
    M4AInteger16Property p("v");
    ErrorInfo e = Raise([&] { p.GetTypedValue(1); });
    EXPECT_EQ(e.number, 34);
    EXPECT_EQ(e.place, "M4AArray::[]");
    ByteReader r(Hex("00 01"));
    e = Raise([&] { p.Read(r.io(), 1); });
    EXPECT_EQ(e.number, 34);
    M4ABytesProperty b("v");
    e = Raise([&] { b.SetValueSize(4, 1); });
    EXPECT_EQ(e.number, 34);
    M4AStringProperty s("v");
    e = Raise([&] { s.SetTypedValue("x", 1); });
    EXPECT_EQ(e.number, 34);
}

TEST(ScalarProperty, FindPropertyMatchesTheWholeNameInAnyCase) {
    M4AInteger32Property p("entryCount");
    M4AProperty* found = nullptr;
    // An arbitrary start value: a scalar match leaves the index alone, so a caller must not take
    // it as set after a successful search.
    uint32_t index = 77;
    EXPECT_TRUE(p.FindProperty("ENTRYCOUNT", &found, &index));
    EXPECT_EQ(found, &p);
    EXPECT_EQ(index, 77u);
    // Cleared so that the null check after the three failed searches proves that none of them
    // wrote to it.
    found = nullptr;
    EXPECT_FALSE(p.FindProperty("entryCount.more", &found, &index));
    EXPECT_FALSE(p.FindProperty("entry", &found, &index));
    EXPECT_FALSE(p.FindProperty("entryCounts", &found, &index));
    EXPECT_EQ(found, nullptr);
    // A property without a name is not found by an empty path either.
    M4AInteger32Property unnamed(nullptr);
    EXPECT_FALSE(unnamed.FindProperty("", &found, &index));
}

}  // namespace
}  // namespace test
}  // namespace velmor
