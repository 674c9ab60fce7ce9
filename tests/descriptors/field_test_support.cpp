/*
 * Carries test bytes to and from the library's file I/O by way of temporary files, builds small
 * binary records, and renders property trees as text. Input bytes are written to a file and then
 * opened through FileIO, while output goes through FileIO into a file that is read back once
 * closed. Dump hands a string to a recursive helper that appends to it at every level and takes
 * text and byte values from TextOf and DataOf.
 */
#include "descriptors/field_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "descriptors/descriptor.h"
#include "foundation/error.h"
#include "properties/table.h"

namespace velmor {
namespace test {
namespace fieldio {

// Members are destroyed in reverse order of declaration, so io_ goes before the dir_ that holds
// its file. Keep dir_ declared first.
ByteReader::ByteReader(const Bytes& bytes) {
    std::string path = dir_.Write("in.bin", bytes);
    io_.reset(new FileIO(path, 'r'));
    EXPECT_TRUE(io_->ok()) << path;
}

bool ByteReader::ReadFailed() {
    uint64_t limit = io_->readLimit;
    // UINT64_MAX stands for no limit set, so the end of the file is the bound instead.
    if (limit == UINT64_MAX) limit = io_->currentSize;
    // Ending exactly on the limit is a complete read: with 4 bytes, position 4 passes and position
    // 5 counts as failed.
    return io_->GetPosition() > limit;
}

Bytes WriteWith(const std::function<void(M4AByteIO&)>& write) {
    TempDir dir;
    std::string path = dir.File("out.bin");
    {
        FileIO io(path, 'w');
        EXPECT_TRUE(io.ok()) << path;
        // EXPECT_TRUE records the failure but does not stop, so this return keeps the callback off
        // an unopened file.
        if (!io.ok()) return Bytes();
        write(io);
        // Bits still pending must be filled up to a byte before Close, or the last partial byte
        // would be missing from the result.
        io.PadWriteBits(false);
        io.Close();
    }
    return ReadFile(path);
}

// Seven bits per byte, with the high bit set on all but the last: 300 gives 80 80 82 2C. Only the
// low 28 bits of n are kept.
Bytes Size4(uint32_t n) {
    return Bytes{uint8_t(0x80 | ((n >> 21) & 0x7F)), uint8_t(0x80 | ((n >> 14) & 0x7F)),
                 uint8_t(0x80 | ((n >> 7) & 0x7F)), uint8_t(n & 0x7F)};
}

Bytes Desc(uint8_t tag, std::initializer_list<Bytes> payload) {
    Bytes body;
    for (const Bytes& p : payload) body.insert(body.end(), p.begin(), p.end());
    Bytes out{tag};
    // The size counts the payload alone, without the tag or the four size bytes.
    Bytes size = Size4(static_cast<uint32_t>(body.size()));
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes BitPack(std::initializer_list<std::pair<uint64_t, int>> fields) {
    Bytes out;
    int used = 0;  // bits placed in the last byte
    for (const auto& f : fields) {
        for (int i = f.second - 1; i >= 0; --i) {
            // Each new byte starts as zero, so only one bits need setting and the tail is already
            // padded. {2, 5} then {4, 4} gives 00010 0100, stored as 12 00.
            if (used == 0) out.push_back(0);
            if ((f.first >> i) & 1u) out.back() |= uint8_t(0x80u >> used);
            used = (used + 1) % 8;
        }
    }
    return out;
}

Bytes Raw(const char* text, size_t n) {
    return Bytes(reinterpret_cast<const uint8_t*>(text),
                 reinterpret_cast<const uint8_t*>(text) + n);
}

std::string HexOf(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof(buf), "%02X", b);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}

Bytes TextOf(M4AProperty* property, uint32_t index) {
    M4AStringProperty* s = AsString(property);
    // A missing value and an empty text both come back as empty bytes; DumpInto checks the pointer
    // itself to tell them apart.
    if (!s || !s->GetTypedValue(index)) return Bytes();
    return Raw(s->GetTypedValue(index), s->GetTypedLength(index));
}

Bytes DataOf(M4AProperty* property, uint32_t index) {
    M4ABytesProperty* b = AsBytes(property);
    if (!b) return Bytes();
    const uint8_t* data = b->GetValueReference(index);
    uint32_t n = b->GetValueSize(index);
    // A null value with a nonzero size becomes that many zero bytes, so its length still shows in
    // a comparison.
    if (!data) return Bytes(n, 0);
    return Bytes(data, data + n);
}

namespace {

void DumpInto(M4AProperty* p, std::string& out) {
    out += p->GetName() ? p->GetName() : "<unnamed>";
    if (p->IsOmitted()) out += "(omitted)";
    out += "=";
    char buf[64];
    // There is no default case: a type not listed here adds only its name, the omitted flag and
    // the equals sign.
    switch (p->GetType()) {
        case kInteger8:
        case kInteger16:
        case kInteger24:
        case kInteger32:
        case kInteger64:
            for (uint32_t i = 0; i < p->GetCount(); ++i) {
                std::snprintf(buf, sizeof(buf), "%s%llu", i ? "," : "",
                              static_cast<unsigned long long>(p->GetValue(i)));
                out += buf;
            }
            break;
        case kFloat:
            for (uint32_t i = 0; i < p->GetCount(); ++i) {
                // Nine significant digits are enough to tell any two different float values apart.
                std::snprintf(buf, sizeof(buf), "%s%.9g", i ? "," : "",
                              double(AsFloat(p)->GetTypedValue(i)));
                out += buf;
            }
            break;
        case kString:
            for (uint32_t i = 0; i < p->GetCount(); ++i) {
                out += i ? ",\"" : "\"";
                out += AsString(p)->GetTypedValue(i) ? HexOf(TextOf(p, i)) : "<none>";
                out += "\"";
            }
            break;
        case kBytes:
            for (uint32_t i = 0; i < p->GetCount(); ++i) {
                out += i ? ",[" : "[";
                out += HexOf(DataOf(p, i));
                out += "]";
            }
            break;
        case kTable: {
            M4ATableProperty* t = static_cast<M4ATableProperty*>(p);
            out += "{";
            // Tables are printed column by column, each column listing its values for all rows.
            for (uint32_t c = 0; c < t->ColumnCount(); ++c) {
                if (c) out += " ";
                DumpInto(t->Column(c), out);
            }
            out += "}";
            break;
        }
        case kDescriptor: {
            M4ADescriptorProperty* list = static_cast<M4ADescriptorProperty*>(p);
            out += "(";
            for (uint32_t i = 0; i < list->GetCount(); ++i) {
                M4ADescriptor* d = list->Descriptor(i);
                std::snprintf(buf, sizeof(buf), "%s<%02X:", i ? " " : "", d->GetTag());
                out += buf;
                for (uint32_t k = 0; k < d->PropertyCount(); ++k) {
                    out += " ";
                    DumpInto(d->Property(k), out);
                }
                out += ">";
            }
            out += ")";
            break;
        }
    }
}

}  // namespace

std::string Dump(M4AProperty* property) {
    std::string out;
    DumpInto(property, out);
    return out;
}

M4AProperty* Find(M4ADescriptorProperty& list, const std::string& path,
                  uint32_t* index) {
    M4AProperty* found = nullptr;
    if (!list.FindProperty(path.c_str(), &found, index)) return nullptr;
    return found;
}

}  // namespace fieldio
}  // namespace test
}  // namespace velmor
