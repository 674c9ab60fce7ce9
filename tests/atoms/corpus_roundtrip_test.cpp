// Every file of the test corpus (tests/corpus) is read whole and written to a
// new file field by field, as an atom that changed is written; the tree read
// from that file must equal the first one (types, order, field values), and
// every atom must be byte-identical except for what the field-by-field
// writer settles anew:
// - descriptor size fields keep their form unless the length outgrew it;
// - the sync-layer "reserved" bits written as 3;
// - a counted hdlr name written zero-terminated;
// - the entry counts of dref and stsd set to their number of children;
// - size-0 headers written with their real size (headers are not compared;
//   their sizes follow from the contents).
// Atoms that did not change are not written this way at all: they are copied
// from their source bytes (tests/file/unchanged_atoms_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "atoms/atom_tree_support.h"
#include "support/corpus.h"
#include "descriptors/descriptor.h"
#include "foundation/error.h"
#include "properties/descriptor_property.h"
#include "properties/table.h"
#include "support/atom_file.h"

namespace velmor {
namespace test {
namespace {

std::string Hex(const uint8_t* data, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::string TypeText(const M4AAtom* atom) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = static_cast<unsigned char>(atom->GetType()[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\x%02x", c);
            out += buffer;
        }
    }
    return out;
}

// Collects the differences between two trees, with the path to each.
class TreeComparison {
public:
    TreeComparison(const Bytes& before, const Bytes& after) : before_(before), after_(after) {}

    void Atoms(const M4AAtom* a, const M4AAtom* b, const std::string& path);
    const std::vector<std::string>& Differences() const { return differences_; }

private:
    void Note(const std::string& path, const std::string& what) {
        differences_.push_back(path + ": " + what);
    }
    void Properties(const M4AAtom* a, const M4AAtom* b, const std::string& path);
    void Property(const M4AProperty* a, const M4AProperty* b, const std::string& path,
                  const M4AAtom* atomB, int descriptorTag);
    void Descriptors(const M4ADescriptorProperty* a, const M4ADescriptorProperty* b,
                     const std::string& path, const M4AAtom* atomB);
    void OwnBytes(const M4AAtom* a, const M4AAtom* b, const std::string& path);
    static std::string Values(const M4AProperty* p);

    const Bytes& before_;
    const Bytes& after_;
    std::vector<std::string> differences_;
};

std::string TreeComparison::Values(const M4AProperty* p) {
    std::ostringstream out;
    if (p->IsOmitted()) out << "(omitted) ";
    uint32_t n = p->GetCount();
    for (uint32_t i = 0; i < n; ++i) {
        if (i) out << ',';
        switch (p->GetType()) {
            case kInteger8: case kInteger16: case kInteger24: case kInteger32: case kInteger64:
                out << p->GetValue(i);
                break;
            case kFloat: {
                float f = static_cast<const M4AFloatProperty*>(p)->GetTypedValue(i);
                uint8_t raw[4];
                std::memcpy(raw, &f, 4);
                out << Hex(raw, 4);
                break;
            }
            case kString: {
                const M4AStringProperty* s = static_cast<const M4AStringProperty*>(p);
                const char* text = s->GetTypedValue(i);
                if (!text) out << "(none)";
                else out << '"' << Hex(reinterpret_cast<const uint8_t*>(text), s->GetTypedLength(i)) << '"';
                break;
            }
            case kBytes: {
                const M4ABytesProperty* b = static_cast<const M4ABytesProperty*>(p);
                const uint8_t* data = b->GetValueReference(i);
                uint32_t size = b->GetValueSize(i);
                out << size << ':' << (data ? Hex(data, size) : std::string("(none)"));
                break;
            }
            default:
                break;
        }
    }
    return out.str();
}

void TreeComparison::Property(const M4AProperty* a, const M4AProperty* b,
                              const std::string& path, const M4AAtom* atomB,
                              int descriptorTag) {
    const char* name = a->GetName() ? a->GetName() : "";
    std::string here = path + "." + (*name ? name : "(list)");
    if (a->GetType() != b->GetType() ||
        std::strcmp(name, b->GetName() ? b->GetName() : "") != 0) {
        Note(here, "property kind or name differs");
        return;
    }
    if (a->GetType() == kTable) {
        const M4ATableProperty* ta = static_cast<const M4ATableProperty*>(a);
        const M4ATableProperty* tb = static_cast<const M4ATableProperty*>(b);
        if (ta->GetCount() != tb->GetCount() || ta->ColumnCount() != tb->ColumnCount()) {
            Note(here, "table shape differs");
            return;
        }
        for (uint32_t i = 0; i < ta->ColumnCount(); ++i)
            Property(ta->Column(i), tb->Column(i), here, atomB, descriptorTag);
        return;
    }
    if (a->GetType() == kDescriptor) {
        Descriptors(static_cast<const M4ADescriptorProperty*>(a),
                    static_cast<const M4ADescriptorProperty*>(b), here, atomB);
        return;
    }
    std::string va = Values(a), vb = Values(b);
    if (va == vb) return;
    // Allowed: the entry counts of dref and stsd follow the children.
    if (std::strcmp(name, "entryCount") == 0 && (atomB->IsType("stsd") || atomB->IsType("dref")) &&
        b->GetValue(0) == atomB->ChildCount())
        return;
    // Allowed: the sync-layer reserved bits are written as 3.
    if (descriptorTag == 0x06 && std::strcmp(name, "reserved") == 0 && b->GetValue(0) == 3) return;
    Note(here, "value " + va.substr(0, 80) + " became " + vb.substr(0, 80));
}

void TreeComparison::Descriptors(const M4ADescriptorProperty* a, const M4ADescriptorProperty* b,
                                 const std::string& path, const M4AAtom* atomB) {
    if (a->GetCount() != b->GetCount()) {
        Note(path, "descriptor count differs");
        return;
    }
    for (uint32_t i = 0; i < a->GetCount(); ++i) {
        const M4ADescriptor* da = a->Descriptor(i);
        const M4ADescriptor* db = b->Descriptor(i);
        std::string here = path + "[" + std::to_string(i) + "]";
        if (da->GetTag() != db->GetTag() || da->PropertyCount() != db->PropertyCount()) {
            Note(here, "descriptor tag or shape differs");
            continue;
        }
        for (uint32_t j = 0; j < da->PropertyCount(); ++j)
            Property(da->Property(j), db->Property(j), here, atomB, da->GetTag());
    }
}

void TreeComparison::Properties(const M4AAtom* a, const M4AAtom* b, const std::string& path) {
    if (a->PropertyCount() != b->PropertyCount()) {
        Note(path, "property count " + std::to_string(a->PropertyCount()) + " became " +
                       std::to_string(b->PropertyCount()));
        return;
    }
    if (a->IsKeptRaw()) return;  // the fields were not read; the bytes count
    for (uint32_t i = 0; i < a->PropertyCount(); ++i)
        Property(a->Property(i), b->Property(i), path, b, -1);
}

// The bytes of an atom that belong to it rather than to a child: from the
// end of the header to the first child (or the end), and after the last
// child.
void TreeComparison::OwnBytes(const M4AAtom* a, const M4AAtom* b, const std::string& path) {
    auto region = [](const Bytes& file, const M4AAtom* atom) {
        uint64_t start = atom->startPosition + atom->headerSize;
        uint64_t end = atom->ChildCount() ? atom->Child(0)->startPosition : atom->endPosition;
        Bytes out(file.begin() + static_cast<std::ptrdiff_t>(start),
                  file.begin() + static_cast<std::ptrdiff_t>(end));
        if (atom->ChildCount()) {
            uint64_t last = atom->Child(atom->ChildCount() - 1)->endPosition;
            out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(last),
                       file.begin() + static_cast<std::ptrdiff_t>(atom->endPosition));
        }
        return out;
    };
    Bytes ra = region(before_, a), rb = region(after_, b);
    if (ra == rb) return;
    // Descriptor sizes and the sync-layer reserved bits may change; their
    // fields are compared by value.
    if (a->IsType("esds") || a->IsType("iods")) return;
    if ((a->IsType("stsd") || a->IsType("dref")) && ra.size() == rb.size() && ra.size() >= 8) {
        Bytes ma = ra, mb = rb;
        std::memset(ma.data() + 4, 0, 4);
        std::memset(mb.data() + 4, 0, 4);
        if (ma == mb) return;
    }
    if (a->IsType("hdlr") && ra.size() == rb.size() && ra.size() > 24 &&
        std::equal(ra.begin(), ra.begin() + 24, rb.begin()) && ra[24] == ra.size() - 25 &&
        std::equal(ra.begin() + 25, ra.end(), rb.begin() + 24) && rb.back() == 0)
        return;  // a counted name, written zero-terminated
    size_t at = 0;
    while (at < ra.size() && at < rb.size() && ra[at] == rb[at]) ++at;
    auto window = [at](const Bytes& r) {
        size_t from = at >= 8 ? at - 8 : 0;
        size_t to = std::min(r.size(), at + 16);
        return from < to ? Hex(r.data() + from, to - from) : std::string();
    };
    Note(path, "own bytes (" + std::to_string(ra.size()) + " became " + std::to_string(rb.size()) +
                   ") differ at payload offset " + std::to_string(at) + ": " + window(ra) + " became " +
                   window(rb));
}

void TreeComparison::Atoms(const M4AAtom* a, const M4AAtom* b, const std::string& path) {
    if (std::memcmp(a->GetType(), b->GetType(), 4) != 0) {
        Note(path, "type became " + TypeText(b));
        return;
    }
    if (a->IsUnknownType() != b->IsUnknownType() || a->IsKeptRaw() != b->IsKeptRaw()) {
        Note(path, "generic or raw state differs");
        return;
    }
    if (a->IsType("uuid") && std::memcmp(a->ExtendedType(), b->ExtendedType(), 16) != 0)
        Note(path, "extended type differs");
    Properties(a, b, path);
    if (a->TrailingSize() != b->TrailingSize() ||
        (a->TrailingSize() && std::memcmp(a->TrailingBytes(), b->TrailingBytes(), a->TrailingSize()) != 0))
        Note(path, "trailing block differs");
    if (a->GetParent()) OwnBytes(a, b, path);
    if (a->ChildCount() != b->ChildCount()) {
        Note(path, "children " + ChildTypes(a) + " became " + ChildTypes(b));
        return;
    }
    for (uint32_t i = 0; i < a->ChildCount(); ++i)
        Atoms(a->Child(i), b->Child(i),
              path + (path.empty() ? "" : ".") + TypeText(a->Child(i)) + "#" + std::to_string(i));
}

std::string CaseName(const ::testing::TestParamInfo<std::string>& info) {
    return CorpusCaseName(info.param);
}

class CorpusRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusRoundTrip, WrittenTreeReadsBackTheSame) {
    const std::string source = CorpusDir() + "/" + GetParam();
    const Bytes original = ReadFile(source);
    ASSERT_FALSE(original.empty()) << "cannot read " << source;
    TempDir dir;
    // Read from a copy, so that nothing can touch the corpus.
    const std::string copy = dir.Write("original", original);

    ParsedFile first;
    try {
        first = ParsePath(copy);
    } catch (M4AError* e) {
        int32_t number = e->errorNumber;
        M4AError::Release(e);
        FAIL() << "reading the file raised error " << number;
    }
    Bytes written = WriteTree(first, dir.File("written"));
    test::SetFileRecursive(first.root.get(), first.io.get());

    ParsedFile second;
    try {
        second = ParsePath(dir.File("written"));
    } catch (M4AError* e) {
        int32_t number = e->errorNumber;
        M4AError::Release(e);
        FAIL() << "reading the written file raised error " << number;
    }
    // The first tree's positions now describe the written file; read the
    // original again for the byte comparison.
    ParsedFile again = ParsePath(copy);
    TreeComparison comparison(original, written);
    comparison.Atoms(again.root.get(), second.root.get(), "");
    if (again.root->TrailingLength() != second.root->TrailingLength())
        ADD_FAILURE() << "bytes after the last atom: " << again.root->TrailingLength()
                      << " became " << second.root->TrailingLength();
    const std::vector<std::string>& differences = comparison.Differences();
    std::string report;
    for (size_t i = 0; i < differences.size() && i < 20; ++i) report += "\n  " + differences[i];
    EXPECT_TRUE(differences.empty()) << differences.size() << " differences:" << report;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusRoundTrip, ::testing::ValuesIn(CorpusFiles()), CaseName);

// An empty or missing manifest would make the suite above vanish silently.
TEST(CorpusManifest, NamesTheCorpusFiles) {
    EXPECT_FALSE(CorpusFiles().empty()) << "no files in " << CorpusDir() << "/MANIFEST.tsv";
}

}  // namespace
}  // namespace test
}  // namespace velmor
