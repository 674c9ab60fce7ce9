// The atom tree of the C++ interface: any file read into atoms by the
// factory, with no check of its movie, and every atom's fields as text.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "atoms/atom.h"
#include "descriptors/descriptor.h"
#include "foundation/error.h"
#include "interface/api_internal.h"
#include "io/byte_io.h"
#include "properties/descriptor_property.h"
#include "properties/table.h"
#include "velmor/atoms.h"

namespace velmor {

namespace {

// The stream of a tree read on its own, closed when the reading ends.
class TreeReader : public M4AByteIO {
public:
    // Runs on every way out of ReadAtomTree, thrown errors included, so no path there closes the
    // stream itself. The null test covers a failed open, which throws before a stream is set.
    ~TreeReader() override {
        if (stream) {
            stream->Close();
            delete stream;
        }
    }
};

// The first 16 bytes in hex and the count.
std::string Shorten(const uint8_t* p, uint32_t n) {
    // For 20 bytes the result is 16 hex pairs, then " ..." and " (20 bytes)". For none it is just
    // " (0 bytes)", with its leading space.
    std::string out;
    uint32_t shown = n < 16 ? n : 16;
    for (uint32_t i = 0; i < shown; ++i) {
        // Exactly enough for a space, two hex digits and the terminator.
        char buf[4];
        std::snprintf(buf, sizeof(buf), "%s%02X", i ? " " : "", p ? p[i] : 0);
        out += buf;
    }
    if (n > shown) out += " ...";
    char buf[32];
    std::snprintf(buf, sizeof(buf), " (%u bytes)", n);
    return out + buf;
}

// `index` is the row for a table column and 0 for a property that stands alone. A type without a
// case returns a Field with only its path set.
Field ValueOf(const std::string& path, M4AProperty* p, uint32_t index) {
    Field f;
    f.path = path;
    char buf[64];
    switch (p->GetType()) {
        case kInteger8:
        case kInteger16:
        case kInteger24:
        case kInteger32:
        case kInteger64:
            std::snprintf(buf, sizeof(buf), "%" PRIu64, p->GetValue(index));
            f.kind = Field::Number;
            f.value = buf;
            break;
        case kFloat:
            // %g keeps six significant digits, so 0.1234567 becomes "0.123457": the text is for
            // display and does not round-trip.
            std::snprintf(buf, sizeof(buf), "%g",
                          static_cast<M4AFloatProperty*>(p)->GetTypedValue(index));
            f.kind = Field::Number;
            f.value = buf;
            break;
        case kString: {
            const char* t = static_cast<M4AStringProperty*>(p)->GetTypedValue(index);
            // A null string is reported as NoText, which keeps it apart from an empty one,
            // reported as Text with an empty value.
            f.kind = t ? Field::Text : Field::NoText;
            if (t) f.value = t;
            break;
        }
        case kBytes: {
            M4ABytesProperty* b = static_cast<M4ABytesProperty*>(p);
            f.kind = Field::Bytes;
            f.value = Shorten(b->GetValueReference(index), b->GetValueSize(index));
            break;
        }
        default:
            break;
    }
    return f;
}

// Declared ahead because AddDescriptors and AddProperty call each other: a descriptor's properties
// may themselves be descriptor lists.
void AddProperty(std::vector<Field>* out, const std::string& base, M4AProperty* p);

void AddDescriptors(std::vector<Field>* out, const std::string& base,
                    M4ADescriptorProperty* list) {
    for (uint32_t d = 0; d < list->GetCount(); ++d) {
        M4ADescriptor* desc = list->Descriptor(d);
        std::string path = base;
        // A list without a name adds no step to the path, so its descriptors' properties appear
        // directly under `base`.
        if (list->GetName() && *list->GetName()) {
            char buf[16];
            std::snprintf(buf, sizeof(buf), "[%u]", d);
            path += std::string(".") + list->GetName() + buf;
        }
        for (uint32_t i = 0; i < desc->PropertyCount(); ++i)
            AddProperty(out, path, desc->Property(i));
    }
}

void AddProperty(std::vector<Field>* out, const std::string& base, M4AProperty* p) {
    if (p->IsOmitted()) return;
    std::string name = p->GetName() ? p->GetName() : "";
    std::string path = name.empty() ? base : base + "." + name;
    if (p->GetType() == kDescriptor) {
        // A descriptor list names its descriptors itself: "decConfigDescr[0]".
        AddDescriptors(out, base, static_cast<M4ADescriptorProperty*>(p));
        return;
    }
    if (p->GetType() == kTable) {
        M4ATableProperty* t = static_cast<M4ATableProperty*>(p);
        uint32_t rows = t->GetCount();
        // At most 8 rows are listed. A table of 100 rows gives rows 0 to 7 and then a Note reading
        // "... 100 rows", which is the total and not the number left out.
        uint32_t shown = rows < 8 ? rows : 8;
        for (uint32_t r = 0; r < shown; ++r)
            for (uint32_t c = 0; c < t->ColumnCount(); ++c) {
                M4AProperty* col = t->Column(c);
                // An omitted column is skipped unless it is firstSample, which is listed even
                // then.
                if (col->IsOmitted() && std::strcmp(col->GetName(), "firstSample") != 0)
                    continue;
                // A column may hold fewer values than the table has rows; reading past its count
                // is avoided here.
                if (r >= col->GetCount()) continue;
                char buf[16];
                std::snprintf(buf, sizeof(buf), "[%u].", r);
                out->push_back(ValueOf(path + buf + col->GetName(), col, r));
            }
        if (rows > shown) {
            Field more;
            more.path = path;
            more.kind = Field::Note;
            more.value = "... " + std::to_string(rows) + " rows";
            out->push_back(std::move(more));
        }
        return;
    }
    out->push_back(ValueOf(path, p, 0));
}

// The children of `atom`, each with its path below `parentPath`. The depth
// of the tree is bounded by the atom reader, which stops nesting.
void Collect(M4AAtom* atom, const std::string& parentPath, bool fields, std::vector<Atom>* out) {
    for (uint32_t i = 0; i < atom->ChildCount(); ++i) {
        M4AAtom* child = atom->Child(i);
        // Counts earlier siblings of the same type, so three trak atoms become "trak", "trak[1]"
        // and "trak[2]": the first carries no index. All four type bytes are compared, with no
        // reliance on a terminator.
        uint32_t same = 0;
        for (uint32_t k = 0; k < i; ++k)
            if (std::memcmp(atom->Child(k)->GetType(), child->GetType(), 4) == 0) ++same;
        Atom a;
        a.type.assign(child->GetType(), 4);
        std::string name = a.type;
        if (same) name += "[" + std::to_string(same) + "]";
        a.path = parentPath.empty() ? name : parentPath + "." + name;
        a.offset = child->startPosition;
        a.size = child->endPosition - child->startPosition;
        a.keptRaw = child->IsKeptRaw();
        a.trailing = child->TrailingLength();
        // An atom kept raw gets no fields, but its children, if it has any, are still collected
        // below.
        if (fields && !a.keptRaw)
            for (uint32_t p = 0; p < child->PropertyCount(); ++p)
                AddProperty(&a.fields, a.path, child->Property(p));
        // Must come before the push_back, which moves `a` away along with its path and children.
        Collect(child, a.path, fields, &a.children);
        out->push_back(std::move(a));
    }
}

}  // namespace

// Failures to open, measure or parse the file arrive as Error with a matching Status. The returned
// tree holds copies only and does not depend on the atoms or the stream, both gone by the time the
// caller has it.
AtomTree ReadAtomTree(const std::string& path, bool fields) {
    std::basic_string<PathChar> systemPath = api::SystemPath(path);
    TreeReader io;
    platform::File* f = platform::Open(systemPath.c_str(), "rb");
    if (!f) throw Error(Status::OpenFailed, "the file could not be opened");
    // From here the reader owns the stream, so the throws below need no cleanup of their own.
    io.stream = new M4AStream(f);
    io.mode = 'r';
    uint64_t size = 0;
    if (!io.stream->Size(&size)) throw Error(Status::NoSize, "the file size is not available");
    io.currentSize = size;
    AtomTree tree;
    tree.fileSize = size;
    try {
        std::unique_ptr<M4AAtom> root(CreateAtom(&io, nullptr));
        root->SetFile(&io);
        // The root stands for the whole file and has no header to read its extent from, so it is
        // set by hand before Read: for a 1000-byte file, start 0, end 1000 and payload 1000.
        root->startPosition = 0;
        root->endPosition = size;
        root->payloadSize = size;
        io.SetPosition(0);
        root->Read();
        // Has to happen inside the try block, since `root` and every atom under it are destroyed
        // when the block ends.
        Collect(root.get(), "", fields, &tree.atoms);
        tree.trailing = root->TrailingLength();
        tree.trailingStart = root->TrailingStart();
    } catch (M4AError* e) {
        // The library throws its errors by pointer, so this one is released before the public
        // Error replaces it. Other exceptions, such as std::bad_alloc, pass through unchanged.
        M4AError::Release(e);
        throw Error(Status::ReadError, "the file is damaged or not an MPEG-4 file");
    }
    return tree;
}

}  // namespace velmor
