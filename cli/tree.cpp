#include "cli/tree.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "atoms/atom.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/text.h"
#include "descriptors/descriptor.h"
#include "io/byte_io.h"
#include "foundation/error.h"
#include "foundation/platform.h"
#include "properties/descriptor_property.h"
#include "properties/table.h"

namespace velmor_cli {

using namespace velmor;

namespace {

class Reader : public M4AByteIO {
public:
    ~Reader() override {
        if (stream) {
            stream->Close();
            delete stream;
        }
    }
};

// Reads the whole tree of a file; null with a message on failure.
std::unique_ptr<M4AAtom> ReadTree(const std::u16string& path, Reader* io,
                                  std::string* error) {
    platform::File* f =
        platform::Open(reinterpret_cast<const PathChar*>(path.c_str()), "rb");
    if (!f) {
        if (error) *error = "the file could not be opened";
        return nullptr;
    }
    io->stream = new M4AStream(f);
    io->mode = 'r';
    uint64_t size = 0;
    if (!io->stream->Size(&size)) {
        if (error) *error = "the file size is not available";
        return nullptr;
    }
    io->currentSize = size;
    std::unique_ptr<M4AAtom> root(CreateAtom(io, nullptr));
    root->SetFile(io);
    root->startPosition = 0;
    root->endPosition = size;
    root->payloadSize = size;
    try {
        io->SetPosition(0);
        root->Read();
    } catch (M4AError* e) {
        M4AError::Release(e);
        if (error) *error = "the file is damaged or not an MPEG-4 file";
        return nullptr;
    } catch (...) {
        if (error) *error = "the file could not be read";
        return nullptr;
    }
    return root;
}

std::string TypeText(const char* type) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = static_cast<unsigned char>(type[i]);
        if (c == 0xA9) {
            out += "\xC2\xA9";  // the copyright sign, shown as UTF-8
        } else if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string Shorten(const uint8_t* p, uint32_t n) {
    std::string out;
    uint32_t shown = n < 16 ? n : 16;
    for (uint32_t i = 0; i < shown; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof(buf), "%s%02X", i ? " " : "", p ? p[i] : 0);
        out += buf;
    }
    if (n > shown) out += " ...";
    char buf[32];
    std::snprintf(buf, sizeof(buf), " (%u bytes)", n);
    return out + buf;
}

// A field's value, as the plain listing shows it and as a JSON value.
struct FieldValue {
    std::string text;
    std::string json;
};

FieldValue ValueText(M4AProperty* p, uint32_t index) {
    char buf[64];
    switch (p->GetType()) {
        case kInteger8:
        case kInteger16:
        case kInteger24:
        case kInteger32:
        case kInteger64:
            std::snprintf(buf, sizeof(buf), "%" PRIu64, p->GetValue(index));
            return {buf, buf};
        case kFloat:
            std::snprintf(buf, sizeof(buf), "%g",
                          static_cast<M4AFloatProperty*>(p)->GetTypedValue(index));
            return {buf, buf};
        case kString: {
            const char* t = static_cast<M4AStringProperty*>(p)->GetTypedValue(index);
            if (!t) return {"(none)", "null"};
            return {"\"" + std::string(t) + "\"", JsonString(t)};
        }
        case kBytes: {
            M4ABytesProperty* b = static_cast<M4ABytesProperty*>(p);
            std::string shown = Shorten(b->GetValueReference(index), b->GetValueSize(index));
            return {shown, JsonString(shown)};
        }
        default:
            return {"", "null"};
    }
}

struct Printer {
    bool fields = false;
    bool json = false;
    bool first = true;
    std::vector<std::pair<std::string, std::string>> pending;

    void Field(const std::string& path, const FieldValue& value) {
        if (json) {
            pending.push_back({path, value.json});
        } else {
            std::printf("    %s = ", path.c_str());
            PrintBytes(value.text);
            std::printf("\n");
        }
    }

    void Property(const std::string& base, M4AProperty* p);

    void Descriptors(const std::string& base, M4ADescriptorProperty* list) {
        for (uint32_t d = 0; d < list->GetCount(); ++d) {
            M4ADescriptor* desc = list->Descriptor(d);
            std::string path = base;
            if (list->GetName() && *list->GetName()) {
                char buf[16];
                std::snprintf(buf, sizeof(buf), "[%u]", d);
                path += std::string(".") + list->GetName() + buf;
            }
            for (uint32_t i = 0; i < desc->PropertyCount(); ++i)
                Property(path, desc->Property(i));
        }
    }
};

void Printer::Property(const std::string& base, M4AProperty* p) {
    if (p->IsOmitted()) return;
    std::string name = p->GetName() ? p->GetName() : "";
    std::string path = name.empty() ? base : base + "." + name;
    if (p->GetType() == kDescriptor) {
        // A descriptor list names its descriptors itself: "decConfigDescr[0]".
        Descriptors(base, static_cast<M4ADescriptorProperty*>(p));
        return;
    }
    if (p->GetType() == kTable) {
        M4ATableProperty* t = static_cast<M4ATableProperty*>(p);
        uint32_t rows = t->GetCount();
        uint32_t shown = rows < 8 ? rows : 8;
        for (uint32_t r = 0; r < shown; ++r)
            for (uint32_t c = 0; c < t->ColumnCount(); ++c) {
                M4AProperty* col = t->Column(c);
                if (col->IsOmitted() && std::strcmp(col->GetName(), "firstSample") != 0)
                    continue;
                if (r >= col->GetCount()) continue;
                char buf[16];
                std::snprintf(buf, sizeof(buf), "[%u].", r);
                Field(path + buf + col->GetName(), ValueText(col, r));
            }
        if (rows > shown) {
            std::string more = "... " + std::to_string(rows) + " rows";
            Field(path, {more, JsonString(more)});
        }
        return;
    }
    Field(path, ValueText(p, 0));
}

void Walk(Printer& out, M4AAtom* atom, const std::string& parentPath, int depth) {
    for (uint32_t i = 0; i < atom->ChildCount(); ++i) {
        M4AAtom* child = atom->Child(i);
        uint32_t same = 0;
        for (uint32_t k = 0; k < i; ++k)
            if (std::memcmp(atom->Child(k)->GetType(), child->GetType(), 4) == 0) ++same;
        std::string name = TypeText(child->GetType());
        if (same) name += "[" + std::to_string(same) + "]";
        std::string path = parentPath.empty() ? name : parentPath + "." + name;
        uint64_t size = child->endPosition - child->startPosition;
        if (out.json) {
            out.pending.clear();
            if (out.fields && !child->IsKeptRaw())
                for (uint32_t p = 0; p < child->PropertyCount(); ++p)
                    out.Property(path, child->Property(p));
            std::printf("%s{\"path\": %s, \"type\": %s, \"offset\": %" PRIu64
                        ", \"size\": %" PRIu64,
                        out.first ? " " : ",", JsonString(path).c_str(),
                        JsonString(TypeText(child->GetType())).c_str(), child->startPosition, size);
            if (out.fields) {
                std::printf(", \"fields\": [");
                for (size_t f = 0; f < out.pending.size(); ++f)
                    std::printf("%s{\"path\": %s, \"value\": %s}", f ? ", " : "",
                                JsonString(out.pending[f].first).c_str(),
                                out.pending[f].second.c_str());
                std::printf("]");
            }
            std::printf("}\n");
            out.first = false;
        } else {
            std::printf("%*s%s  offset %" PRIu64 "  size %" PRIu64 "  %s%s\n", depth * 2, "",
                        TypeText(child->GetType()).c_str(), child->startPosition, size,
                        path.c_str(), child->IsKeptRaw() ? "  (kept raw: malformed)" : "");
            if (out.fields && !child->IsKeptRaw())
                for (uint32_t p = 0; p < child->PropertyCount(); ++p)
                    out.Property(path, child->Property(p));
            if (child->TrailingLength())
                std::printf("%*s  + %" PRIu64 " bytes not described by the layout\n",
                            depth * 2, "", child->TrailingLength());
        }
        Walk(out, child, path, depth + 1);
    }
}

}  // namespace

bool PrintTree(const std::string& file, bool fields, bool json, std::string* error) {
    Reader io;
    std::unique_ptr<M4AAtom> root = ReadTree(Utf16(file), &io, error);
    if (!root) return false;
    if (root->ChildCount() == 0) {
        // Nothing in the file has the form of an atom.
        if (error)
            *error = io.currentSize == 0 ? "the file is empty"
                                         : "not an MPEG-4 file: no atom found";
        return false;
    }
    Printer out;
    out.fields = fields;
    out.json = json;
    if (json) std::printf("[\n");
    Walk(out, root.get(), "", 0);
    if (json) std::printf("]\n");
    else if (root->TrailingLength())
        std::printf("+ %" PRIu64 " bytes at offset %" PRIu64 " form no atom\n",
                    root->TrailingLength(), root->TrailingStart());
    return true;
}

std::vector<std::string> FreeformNames(const std::u16string& path) {
    std::vector<std::string> names;
    Reader io;
    std::unique_ptr<M4AAtom> root = ReadTree(path, &io, nullptr);
    if (!root) return names;
    M4AAtom* ilst = root->LocateAtom("moov.udta.meta.ilst");
    if (!ilst) return names;
    // The same walk as the library's search by name: every `----` item in
    // order, up to the first one without a `name` child.
    for (uint32_t i = 0; i < ilst->ChildCount(); ++i) {
        M4AAtom* item = ilst->Child(i);
        if (!item->IsType("----")) continue;
        M4AAtom* nameAtom = nullptr;
        for (uint32_t k = 0; k < item->ChildCount() && !nameAtom; ++k)
            if (item->Child(k)->IsType("name")) nameAtom = item->Child(k);
        if (!nameAtom) break;
        M4AProperty* p = nullptr;
        if (!nameAtom->LocateProperty("name.metadata", &p, nullptr) || !p ||
            p->GetType() != kBytes)
            continue;
        M4ABytesProperty* b = static_cast<M4ABytesProperty*>(p);
        const uint8_t* d = b->GetValueReference(0);
        uint32_t n = b->GetValueSize(0);
        if (d && n) names.push_back(std::string(reinterpret_cast<const char*>(d), n));
    }
    return names;
}

namespace {

const char* kTreeHelp =
    "usage: velmor tree FILE [--fields] [--json]\n"
    "\n"
    "Prints every atom with its offset, size and path (the dotted path the\n"
    "library uses; [N] counts equal siblings from 0). --fields adds every\n"
    "field by its path and value: numbers, texts in quotes, bytes as hex (the\n"
    "first 16 and the count). Atoms kept as raw bytes and bytes that no layout\n"
    "describes are marked.\n"
    "\n"
    "--json prints an array with one object per atom, in file order, with the\n"
    "keys path, type (the four bytes; the copyright sign as UTF-8, other bytes\n"
    "outside printable ASCII as \\xNN), offset and size (bytes), and with\n"
    "--fields also fields: an array of {\"path\": string, \"value\": V} where V\n"
    "is a number, a string (texts, and bytes in the hex form above) or null.\n";

}  // namespace

int TreeCommand(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    std::vector<bool> flags;
    if (int status = FilesAndFlags(args, {"--json", "--fields"}, &files, &flags)) return status;
    if (files.size() != 1) return Usage("tree takes one file");
    const std::string& file = files[0];
    if (RefuseDirectory(file)) return 1;
    std::string error;
    if (!PrintTree(file, flags[1], flags[0], &error)) {
        Fail(file, error);
        return 1;
    }
    return 0;
}

void TreeHelp() { std::fputs(kTreeHelp, stdout); }

}  // namespace velmor_cli
