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
#include "file/file.h"
#include "file/track.h"
#include "io/byte_io.h"
#include "foundation/error.h"
#include "foundation/platform.h"
#include "properties/descriptor_property.h"
#include "properties/table.h"
#include "tags/tag_support.h"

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

// ------------------------------------------------- items of an open handle

namespace {

uint32_t Be32(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

void PutBe32(std::string* out, uint32_t v) {
    out->push_back(char(v >> 24));
    out->push_back(char(v >> 16));
    out->push_back(char(v >> 8));
    out->push_back(char(v));
}

// The payload bytes of an atom whose fields were not parsed: a generic atom
// holds them in its one bytes field, an atom kept raw as its trailing block.
bool RawPayload(M4AAtom* atom, const uint8_t** bytes, uint64_t* size) {
    *bytes = nullptr;
    *size = 0;
    if (atom->IsKeptRaw()) {
        *bytes = atom->TrailingBytes();
        *size = atom->TrailingSize();
        return true;
    }
    if (atom->IsUnknownType()) {
        if (atom->PropertyCount() == 0) return true;  // an empty payload
        M4ABytesProperty* b = AsBytes(atom->Property(0));
        if (!b) return false;
        *bytes = b->GetValueReference(0);
        *size = b->GetValueSize(0);
        return true;
    }
    return false;
}

std::string BytesOf(M4AProperty* p) {
    M4ABytesProperty* b = p ? AsBytes(p) : nullptr;
    if (!b || !b->GetValueReference(0)) return std::string();
    return std::string(reinterpret_cast<const char*>(b->GetValueReference(0)), b->GetValueSize(0));
}

// The body of a data, mean or name atom (behind its header) into the item.
// False when the body is too short for its fixed fields.
bool TakeBody(const char* type, const uint8_t* body, uint64_t n, Item* item) {
    if (std::memcmp(type, "data", 4) == 0) {
        if (n < 8) return false;
        ItemValue v;
        v.indicator = Be32(body) & 0xFFFFFFu;
        v.bytes.assign(reinterpret_cast<const char*>(body + 8), size_t(n - 8));
        item->values.push_back(std::move(v));
        return true;
    }
    bool mean = std::memcmp(type, "mean", 4) == 0;
    if (mean || std::memcmp(type, "name", 4) == 0) {
        if (n < 4) return false;
        (mean ? item->mean : item->name)
            .assign(reinterpret_cast<const char*>(body + 4), size_t(n - 4));
        if (!mean) item->hasName = true;
    }
    return true;  // other children (an "itif" and the like) hold no value
}

// Child atoms from raw payload bytes, every size checked against the bytes
// that remain.
void ParseChildren(const uint8_t* p, uint64_t n, Item* item) {
    uint64_t pos = 0;
    while (pos < n) {
        if (n - pos < 8) {
            item->damaged = true;
            return;
        }
        uint64_t size = Be32(p + pos);
        uint64_t header = 8;
        if (size == 1) {
            if (n - pos < 16) {
                item->damaged = true;
                return;
            }
            size = (uint64_t(Be32(p + pos + 8)) << 32) | Be32(p + pos + 12);
            header = 16;
        } else if (size == 0) {
            size = n - pos;
        }
        if (size < header || size > n - pos) {
            item->damaged = true;
            return;
        }
        char type[4];
        std::memcpy(type, p + pos + 4, 4);
        if (!TakeBody(type, p + pos + header, size - header, item)) item->damaged = true;
        pos += size;
    }
}

void ReadItem(M4AAtom* atom, Item* item) {
    item->type.assign(atom->GetType(), 4);
    item->freeform = item->type == "----";
    const uint8_t* raw = nullptr;
    uint64_t size = 0;
    if (RawPayload(atom, &raw, &size)) {
        if (raw || size == 0) ParseChildren(raw, size, item);
        else item->damaged = true;
        return;
    }
    for (uint32_t i = 0; i < atom->ChildCount(); ++i) {
        M4AAtom* child = atom->Child(i);
        if (RawPayload(child, &raw, &size)) {
            if (!TakeBody(child->GetType(), raw, raw ? size : 0, item)) item->damaged = true;
            continue;
        }
        if (child->IsType("data")) {
            ItemValue v;
            v.indicator = child->GetFlags() & 0xFFFFFFu;
            v.bytes = BytesOf(child->FindPropertyByName("metadata"));
            item->values.push_back(std::move(v));
        } else if (child->IsType("mean")) {
            item->mean = BytesOf(child->FindPropertyByName("metadata"));
        } else if (child->IsType("name")) {
            item->name = BytesOf(child->FindPropertyByName("metadata"));
            item->hasName = true;
        }
    }
}

M4AFile* FileOf(void* handle) { return static_cast<M4AFile*>(handle); }

// Runs `work` and turns what the core throws into false.
template <typename Work>
bool Guard(Work&& work, std::string* error) {
    try {
        return work();
    } catch (M4AError* e) {
        M4AError::Release(e);
    } catch (...) {
    }
    if (error && error->empty()) *error = "the item list could not be changed";
    return false;
}

// A data atom with the value, as bytes.
void AppendData(std::string* out, const ItemValue& v) {
    PutBe32(out, uint32_t(16 + v.bytes.size()));
    out->append("data", 4);
    PutBe32(out, v.indicator & 0xFFFFFFu);
    PutBe32(out, 0);
    out->append(v.bytes);
}

void AppendText(std::string* out, const char* type, const std::string& text) {
    PutBe32(out, uint32_t(12 + text.size()));
    out->append(type, 4);
    PutBe32(out, 0);
    out->append(text);
}

// The item list of the file, created when `create` is set; null when there
// is none or it cannot take children.
M4AAtom* ItemList(M4AFile* file, bool create, std::string* error) {
    M4AAtom* ilst = file->FindAtom("moov.udta.meta.ilst");
    if (!ilst && create) ilst = file->AddAtomPathUnder("moov", "udta.meta.ilst");
    if (ilst && (ilst->IsKeptRaw() || ilst->IsUnknownType())) {
        *error = "the item list is damaged and kept as raw bytes";
        return nullptr;
    }
    if (!ilst && create) *error = "the file has no movie atom to hold the items";
    return ilst;
}

// Puts a new item with `payload` in place of the item `at`, or at the end of
// the list when `at` is null.
bool PlaceItem(M4AFile* file, M4AAtom* ilst, const std::string& type, const std::string& payload,
               M4AAtom* at) {
    if (payload.size() > 0xFFFFFFF0u) return false;
    std::unique_ptr<M4AAtom> item(new M4AAtom(type.c_str(), true));
    M4ABytesProperty* body = new M4ABytesProperty("data", 0);
    item->AddProperty(body);
    body->SetValue(reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size()));
    uint32_t index = at ? ilst->IndexOfChild(at) : ilst->ChildCount();
    if (at) {
        ilst->DetachChild(at);
        delete at;
    } else {
        tags::StampHandler(*file);  // as the library does for every new item
    }
    ilst->InsertChildAt(item.get(), index);
    item.release();
    return true;
}

bool Replace(void* handle, const std::string& type, const std::string* mean,
             const std::string* name, const std::vector<ItemValue>& values,
             std::string* error) {
    M4AFile* file = FileOf(handle);
    return Guard(
        [&] {
            file->CheckWritable("items");
            M4AAtom* ilst = ItemList(file, !values.empty(), error);
            if (!ilst) return values.empty() && error->empty();
            std::vector<M4AAtom*> matches;
            for (uint32_t i = 0; i < ilst->ChildCount(); ++i) {
                M4AAtom* child = ilst->Child(i);
                if (std::memcmp(child->GetType(), type.data(), 4) != 0) continue;
                if (mean) {
                    Item it;
                    ReadItem(child, &it);
                    if (it.mean != *mean || it.name != *name) continue;
                }
                matches.push_back(child);
            }
            if (values.empty()) {
                for (M4AAtom* old : matches) {
                    ilst->DetachChild(old);
                    delete old;
                }
                return true;
            }
            std::string payload;
            if (mean) {
                AppendText(&payload, "mean", *mean);
                AppendText(&payload, "name", *name);
            }
            for (const ItemValue& v : values) AppendData(&payload, v);
            // Only the first match is replaced: later duplicates stay as
            // they are, as other tools read the first.
            return PlaceItem(file, ilst, type, payload, matches.empty() ? nullptr : matches[0]);
        },
        error);
}

// Reads a number of `bits` bits, most significant first; false past the end.
struct BitReader {
    const uint8_t* p;
    uint32_t size;
    uint64_t pos = 0;
    bool Take(unsigned bits, uint32_t* out) {
        if (pos + bits > uint64_t(size) * 8) return false;
        uint32_t v = 0;
        for (unsigned i = 0; i < bits; ++i, ++pos)
            v = (v << 1) | ((p[pos / 8] >> (7 - pos % 8)) & 1u);
        *out = v;
        return true;
    }
    uint64_t Left() const { return uint64_t(size) * 8 - pos; }
};

bool TakeObjectType(BitReader* r, uint32_t* type) {
    if (!r->Take(5, type)) return false;
    if (*type != 31) return true;
    uint32_t more = 0;
    if (!r->Take(6, &more)) return false;
    *type = 32 + more;
    return true;
}

bool TakeFrequency(BitReader* r) {
    uint32_t index = 0, rate = 0;
    if (!r->Take(4, &index)) return false;
    return index != 15 || r->Take(24, &rate);
}

// The audio object type an AAC decoder configuration amounts to: 5 or 29
// when it signals SBR or PS, explicitly or by the extension behind the
// configuration of the core.
unsigned AudioObjectType(const uint8_t* p, uint32_t size) {
    BitReader r{p, size};
    uint32_t type = 0, channels = 0, flag = 0;
    if (!TakeObjectType(&r, &type) || !TakeFrequency(&r) || !r.Take(4, &channels)) return 0;
    if (type == 5 || type == 29) return type;
    // The extension follows the core's configuration, which for AAC LC with
    // a channel configuration is three flags (and a 14-bit delay).
    if (type != 2 || channels == 0) return type;
    uint32_t frameLength = 0, dependsOnCore = 0, delay = 0;
    if (!r.Take(1, &frameLength) || !r.Take(1, &dependsOnCore)) return type;
    if (dependsOnCore && !r.Take(14, &delay)) return type;
    if (!r.Take(1, &flag)) return type;
    uint32_t sync = 0, extension = 0, present = 0;
    if (r.Left() < 16 || !r.Take(11, &sync) || sync != 0x2B7) return type;
    if (!TakeObjectType(&r, &extension) || extension != 5) return type;
    if (!r.Take(1, &present) || !present) return type;
    if (!TakeFrequency(&r)) return 5;
    if (r.Left() >= 12 && r.Take(11, &sync) && sync == 0x548 && r.Take(1, &present) && present)
        return 29;
    return 5;
}

uint64_t IntegerAt(M4AAtom* atom, const char* path) {
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    if (!atom->LocateProperty(path, &p, &index) || !p || !p->IsInteger()) return 0;
    return p->GetValue(index);
}

}  // namespace

namespace {

// The key names of a keys atom (version and flags, a count, then entries of
// size, namespace and name), as far as its bytes hold whole entries.
std::vector<std::string> KeyNames(M4AAtom* meta) {
    std::vector<std::string> names;
    M4AAtom* keys = nullptr;
    for (uint32_t i = 0; meta && i < meta->ChildCount() && !keys; ++i)
        if (meta->Child(i)->IsType("keys")) keys = meta->Child(i);
    const uint8_t* p = nullptr;
    uint64_t n = 0;
    if (!keys || !RawPayload(keys, &p, &n) || !p || n < 8) return names;
    uint32_t count = Be32(p + 4);
    uint64_t pos = 8;
    while (names.size() < count && n - pos >= 8) {
        uint32_t size = Be32(p + pos);
        if (size < 8 || size > n - pos) break;
        names.push_back(std::string(reinterpret_cast<const char*>(p + pos + 8), size - 8));
        pos += size;
    }
    return names;
}

}  // namespace

std::vector<Item> ListItems(void* handle) {
    std::vector<Item> items;
    std::string error;
    Guard(
        [&] {
            M4AAtom* ilst = FileOf(handle)->FindAtom("moov.udta.meta.ilst");
            if (!ilst) return true;
            const uint8_t* raw = nullptr;
            uint64_t size = 0;
            if (RawPayload(ilst, &raw, &size)) return true;  // no items to tell
            std::vector<std::string> keys = KeyNames(ilst->GetParent());
            for (uint32_t i = 0; i < ilst->ChildCount(); ++i) {
                Item item;
                ReadItem(ilst->Child(i), &item);
                uint32_t index = Be32(reinterpret_cast<const uint8_t*>(item.type.data()));
                if (index >= 1 && index <= keys.size()) item.key = keys[index - 1];
                items.push_back(std::move(item));
            }
            return true;
        },
        &error);
    return items;
}

TrackDetails GetTrackDetails(void* handle, unsigned trackPosition) {
    TrackDetails d;
    std::string error;
    Guard(
        [&] {
            if (trackPosition == 0) return false;
            char path[32];
            std::snprintf(path, sizeof(path), "moov.trak[%u]", trackPosition - 1);
            M4AAtom* trak = FileOf(handle)->FindAtom(path);
            if (!trak) return false;
            d.found = true;
            d.timeScale = uint32_t(IntegerAt(trak, "trak.mdia.mdhd.timeScale"));
            d.duration = IntegerAt(trak, "trak.mdia.mdhd.duration");
            d.presented = d.duration;
            M4AFile* file = FileOf(handle);
            // The track the summary queries by this ID (looked up without
            // the file's status: a miss only leaves the edit list out).
            M4ATrack* track = nullptr;
            for (uint32_t i = 0; i < file->tracks.count && !track; ++i)
                if (file->tracks.elements[i] && file->tracks.elements[i]->trackId == trackPosition)
                    track = file->tracks.elements[i];
            if (track) {
                uint32_t movieScale = file->movieTimeScale
                                          ? uint32_t(file->movieTimeScale->GetValue(0))
                                          : 0;
                M4ATrack::Presentation p = track->GetPresentation(d.duration, movieScale);
                d.edited = p.edited;
                d.presented = p.duration;
                d.delay = p.delay;
                d.padding = p.padding;
            }
            M4AAtom* stsd = trak->LocateAtom("trak.mdia.minf.stbl.stsd");
            if (!stsd || stsd->ChildCount() == 0) return true;
            M4AAtom* entry = stsd->Child(0);
            d.entry.assign(entry->GetType(), 4);
            d.objectTypeId = unsigned(IntegerAt(trak, "trak.mdia.minf.stbl.stsd.*[0].esds."
                                                      "decConfigDescr.objectTypeId"));
            M4AProperty* p = nullptr;
            uint32_t index = 0;
            if (d.objectTypeId == 0x40 &&
                trak->LocateProperty("trak.mdia.minf.stbl.stsd.*[0].esds.decConfigDescr."
                                     "decSpecificInfo[0].info",
                                     &p, &index) &&
                p && p->GetType() == kBytes) {
                M4ABytesProperty* b = static_cast<M4ABytesProperty*>(p);
                if (b->GetValueReference(index))
                    d.audioObjectType =
                        AudioObjectType(b->GetValueReference(index), b->GetValueSize(index));
            }
            return true;
        },
        &error);
    return d;
}

bool WriteItem(void* handle, const std::string& type, const std::vector<ItemValue>& values,
               std::string* error) {
    if (type.size() != 4 || type == "----") return false;
    return Replace(handle, type, nullptr, nullptr, values, error);
}

bool WriteFreeform(void* handle, const std::string& mean, const std::string& name,
                   const std::vector<ItemValue>& values, std::string* error) {
    return Replace(handle, "----", &mean, &name, values, error);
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
