// The items of the item list as the C++ interface gives them: every child of
// moov.udta.meta.ilst with all its data atoms, decoded from the parsed atoms
// or, for an item whose atoms were kept as raw bytes, from those bytes; and
// the replacement of an item by a new one built from its values.
#include <cstring>
#include <memory>

#include "atoms/atom.h"
#include "file/file.h"
#include "foundation/error.h"
#include "interface/api_internal.h"
#include "properties/property.h"
#include "tags/keyed_tags.h"
#include "tags/tag_support.h"

namespace velmor {
namespace api {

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

std::string_view ViewOf(M4AProperty* p) {
    M4ABytesProperty* b = p ? AsBytes(p) : nullptr;
    if (!b || !b->GetValueReference(0)) return std::string_view();
    return std::string_view(reinterpret_cast<const char*>(b->GetValueReference(0)),
                            b->GetValueSize(0));
}

std::string_view ViewOf(const uint8_t* bytes, uint64_t n) {
    return std::string_view(reinterpret_cast<const char*>(bytes), size_t(n));
}

// The body of a data, mean or name atom (behind its header) into the item.
// False when the body is too short for its fixed fields.
bool TakeBody(const char* type, const uint8_t* body, uint64_t n, ItemView* item) {
    if (std::memcmp(type, "data", 4) == 0) {
        if (n < 8) return false;
        ValueView v;
        v.indicator = Be32(body) & 0xFFFFFFu;
        v.bytes = ViewOf(body + 8, n - 8);
        item->values.push_back(v);
        return true;
    }
    bool mean = std::memcmp(type, "mean", 4) == 0;
    if (mean || std::memcmp(type, "name", 4) == 0) {
        if (n < 4) return false;
        (mean ? item->mean : item->name) = ViewOf(body + 4, n - 4);
        if (!mean) item->hasName = true;
    }
    return true;  // other children (an "itif" and the like) hold no value
}

// Child atoms from raw payload bytes, every size checked against the bytes
// that remain.
void ParseChildren(const uint8_t* p, uint64_t n, ItemView* item) {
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

// The item `atom` into `item`, which is cleared first (its block of values
// is kept for the next item).
void ReadItem(M4AAtom* atom, ItemView* item) {
    item->values.clear();
    item->mean = item->name = item->key = std::string_view();
    item->hasName = item->damaged = false;
    item->keyCode = 0;
    item->type = std::string_view(atom->GetType(), 4);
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
            ValueView v;
            v.indicator = child->GetFlags() & 0xFFFFFFu;
            v.bytes = ViewOf(child->FindPropertyByName("metadata"));
            item->values.push_back(v);
        } else if (child->IsType("mean")) {
            item->mean = ViewOf(child->FindPropertyByName("metadata"));
        } else if (child->IsType("name")) {
            item->name = ViewOf(child->FindPropertyByName("metadata"));
            item->hasName = true;
        }
    }
}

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

void AppendData(std::string* out, const Value& v) {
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
// is none.
M4AAtom* ItemList(M4AFile* file, bool create) {
    // Items of the iTunes kind never go into a list of keyed metadata.
    if (create) tags::SeparateKeyedMeta(*file);
    M4AAtom* ilst = file->FindAtom("moov.udta.meta.ilst");
    if (!ilst && create) ilst = file->AddAtomPathUnder("moov", "udta.meta.ilst");
    if (ilst && (ilst->IsKeptRaw() || ilst->IsUnknownType()))
        Fail(Status::ReadError, "the item list is damaged and kept as raw bytes");
    if (!ilst && create) Fail(Status::NoMovie, "the file has no movie atom to hold the items");
    return ilst;
}

// Puts a new item with `payload` in place of the item `at`, or at the end of
// the list when `at` is null.
void PlaceItem(M4AFile* file, M4AAtom* ilst, const std::string& type, const std::string& payload,
               M4AAtom* at) {
    if (payload.size() > 0xFFFFFFF0u) Fail(Status::ReadError, "the item is too large");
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
}

}  // namespace

namespace {

// The items of one item list, with the key names of its meta when it holds
// keyed metadata, to `visit`; false when it asked to stop.
bool VisitItemsOf(M4AFile* file, M4AAtom* ilst, ItemView* item, const ItemVisitor& visit) {
    const uint8_t* raw = nullptr;
    uint64_t size = 0;
    if (!ilst || RawPayload(ilst, &raw, &size)) return true;  // no items to tell
    std::vector<std::string> keys = KeyNames(ilst->GetParent());
    // Items still waiting in the list's table are made for their visit
    // alone: a list of a million is read one item at a time.
    return tags::VisitItems(*file, ilst, [&](M4AAtom* child) {
        ReadItem(child, item);
        uint32_t index = Be32(reinterpret_cast<const uint8_t*>(item->type.data()));
        if (index >= 1 && index <= keys.size()) {
            const std::string& key = keys[index - 1];
            item->key = key;
            item->keyCode = unsigned(tags::KeyedTextCode(key.data(), key.size()));
        }
        return visit(*item);
    });
}

}  // namespace

void VisitItems(M4AFile* file, const ItemVisitor& visit) {
    ItemView item;  // one block of values, reused from item to item
    M4AAtom* moov = file->FindAtom("moov");
    M4AAtom* first = file->FindAtom("moov.udta.meta.ilst");
    if (!VisitItemsOf(file, first, &item, visit)) return;
    // Keyed metadata in a meta of its own: the others of udta, and one
    // directly in moov as phones write it.
    M4AAtom* udta = file->FindAtom("moov.udta");
    for (M4AAtom* parent : {udta, moov})
        for (uint32_t m = 0; parent && m < parent->ChildCount(); ++m) {
            M4AAtom* meta = parent->Child(m);
            if (!meta->IsType("meta") || !tags::IsKeyedMeta(meta)) continue;
            for (uint32_t c = 0; c < meta->ChildCount(); ++c)
                if (meta->Child(c)->IsType("ilst") && meta->Child(c) != first &&
                    !VisitItemsOf(file, meta->Child(c), &item, visit))
                    return;
        }
}

std::vector<Item> ReadItems(M4AFile* file) {
    std::vector<Item> items;
    VisitItems(file, [&](const ItemView& item) {
        items.push_back(item.Copy());
        return true;
    });
    return items;
}

void WriteItem(M4AFile* file, const Item& item) {
    if (item.type.size() != 4) Fail(Status::ReadError, "an item type is four bytes");
    file->CheckWritable("items");
    bool freeform = item.IsFreeform();
    M4AAtom* ilst = ItemList(file, !item.values.empty());
    if (!ilst) return;  // nothing to remove
    std::vector<M4AAtom*> matches;
    // One flag per child, for removing every match in one pass.
    M4AArray<uint8_t> drop;
    drop.Resize(ilst->ChildCount());
    for (uint32_t i = 0; i < ilst->ChildCount(); ++i) {
        drop.elements[i] = 0;
        // Compared in the item table first: only items of the type are made.
        if (!ilst->IsChildType(i, item.type.data())) continue;
        M4AAtom* child = ilst->Child(i);
        if (freeform) {
            ItemView it;
            ReadItem(child, &it);
            if (it.mean != item.mean || it.name != item.name) continue;
        }
        matches.push_back(child);
        drop.elements[i] = 1;
    }
    if (item.values.empty()) {
        if (!matches.empty()) ilst->DestroyChildren(drop);
        return;
    }
    std::string payload;
    if (freeform) {
        AppendText(&payload, "mean", item.mean);
        AppendText(&payload, "name", item.name);
    }
    for (const Value& v : item.values) AppendData(&payload, v);
    // Only the first match is replaced: later duplicates stay as they are,
    // as other tools read the first.
    PlaceItem(file, ilst, item.type, payload, matches.empty() ? nullptr : matches[0]);
}

}  // namespace api
}  // namespace velmor
