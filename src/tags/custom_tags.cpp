#include "tags/custom_tags.h"

#include <cstring>
#include <memory>

#include "atoms/item_catalogue.h"
#include "foundation/error.h"
#include "tags/keyed_tags.h"
#include "tags/tag_support.h"
#include "tags/text_tags.h"

namespace velmor {

namespace {

// The export code of the comment item (velmor.h: 16, \xA9cmt).
const uint32_t kCommentCode = 16;

}  // namespace

const char kFreeformMean[] = "com.apple.iTunes";

namespace {

const char kCoverPath[] = "moov.udta.meta.ilst." VELMOR_COVER_TYPE;
const char kItemListPath[] = "moov.udta.meta.ilst";

// ------------------------------------------------------------- pictures

uint32_t PictureCount(const M4AAtom* covr) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < covr->ChildCount(); ++i)
        if (covr->Child(i)->IsType("data")) ++count;
    return count;
}

// The data child number `k` of covr, counting only data children.
M4AAtom* Picture(const M4AAtom* covr, uint32_t k) { return covr->NthChildOfType("data", k); }

// The first picture's payload, or null (no covr, no data child, or a data
// child whose fields could not be read).
M4ABytesProperty* FirstPicturePayload(M4AFile& file, uint32_t* index) {
    *index = 0;
    M4AAtom* covr = file.FindAtom(kCoverPath);
    if (!covr) return nullptr;
    return tags::LocateBytes(Picture(covr, 0), "data.metadata", index);
}

// Hands out references to a stored payload; false when the payload has a
// size but no storage to refer to.
bool Refer(M4ABytesProperty* payload, uint32_t index, const uint8_t** bytes,
           const uint32_t** lengthRef) {
    const uint8_t* stored = payload->GetValueReference(index);
    if (!stored && payload->GetValueSize(index) > 0) return false;
    *bytes = stored;
    *lengthRef = payload->GetSizeReference(index);
    return true;
}

// -------------------------------------------------------- freeform items

// Walks the "----" children of ilst in order, as the paths
// "moov.udta.meta.ilst.----[n].name" do, without looking each one up anew.
class FreeformWalk {
public:
    explicit FreeformWalk(M4AFile& file) : ilst_(file.FindAtom(kItemListPath)) {}

    // Moves to the next "----" item; false at the end of the list. `item()`
    // is then null.
    bool Next() {
        if (item_) {
            ++position_;
            ++child_;
        }
        item_ = nullptr;
        if (!ilst_) return false;
        for (; child_ < ilst_->ChildCount(); ++child_) {
            if (ilst_->IsChildType(child_, kFreeformType)) {
                item_ = ilst_->Child(child_);
                return true;
            }
        }
        return false;
    }

    M4AAtom* item() const { return item_; }
    // Position of the current item among the "----" items; after the end,
    // the number of them.
    uint32_t position() const { return position_; }
    M4AAtom* NameAtom() const { return item_ ? item_->LocateChildAtom("name") : nullptr; }

private:
    M4AAtom* ilst_;
    M4AAtom* item_ = nullptr;
    uint32_t child_ = 0;
    uint32_t position_ = 0;
};

// Whether the stored name is non-empty and begins with the requested bytes.
bool NameMatches(M4AAtom* nameAtom, const char* request, size_t requestLength) {
    uint32_t index = 0;
    M4ABytesProperty* stored = tags::LocateBytes(nameAtom, "name.metadata", &index);
    if (!stored) return false;
    uint32_t size = stored->GetValueSize(index);
    const uint8_t* bytes = stored->GetValueReference(index);
    if (size == 0 || !bytes || size < requestLength) return false;
    return std::memcmp(bytes, request, requestLength) == 0;
}

M4ABytesProperty* ItemPayload(M4AAtom* item, uint32_t* index) {
    return tags::LocateBytes(item, VELMOR_FREEFORM_TYPE ".data.metadata", index);
}

void SetChildPayload(M4AAtom* item, const char* path, const uint8_t* bytes,
                     uint32_t length) {
    uint32_t index = 0;
    M4ABytesProperty* property = tags::LocateBytes(item, path, &index);
    if (property) tags::StorePayload(property, index, bytes, length);
}

}  // namespace

uint16_t CountCoverArt(M4AFile& file) {
    M4AAtom* covr = file.FindAtom(kCoverPath);
    if (!covr) return 0;
    uint32_t count = PictureCount(covr);
    return count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count);
}

bool GetCoverArt(M4AFile& file, uint16_t index, const uint8_t** bytes,
                 const uint32_t** lengthRef) {
    *bytes = nullptr;
    *lengthRef = nullptr;
    M4AAtom* covr = file.FindAtom(kCoverPath);
    if (!covr) return false;
    uint32_t at = 0;
    M4ABytesProperty* payload = tags::LocateBytes(Picture(covr, index), "data.metadata", &at);
    if (!payload) return false;
    return Refer(payload, at, bytes, lengthRef);
}

bool SetCoverArt(M4AFile& file, uint8_t index, uint32_t length, const uint8_t* bytes) {
    if (length > 0 && !bytes) return false;

    M4AAtom* covr = file.FindAtom(kCoverPath);
    bool created = false;
    if (!covr || !Picture(covr, 0)) {
        if (length == 0) return true;
        if (!CreateTagItem(file, kCoverType)) return false;
        created = true;
        covr = file.FindAtom(kCoverPath);
        if (!covr) return false;
    }

    M4AAtom* picture = nullptr;
    bool fresh = created;
    if (created) {
        // The data child just created is the only picture: it takes this
        // one, whatever the index, so that no empty picture is left behind.
        picture = Picture(covr, 0);
        if (!picture) return false;
    } else {
        uint32_t count = PictureCount(covr);
        if (length > 0 && index >= count) {
            picture = file.AppendAtom(covr, "data");
            fresh = true;
        } else {
            picture = Picture(covr, index);
            if (!picture) ThrowRange("M4AArray::[]");
        }
    }

    if (length == 0) {
        covr->DetachChild(picture);
        delete picture;
        return true;
    }
    uint32_t at = 0;
    M4ABytesProperty* payload = tags::LocateBytes(picture, "data.metadata", &at);
    if (!payload) return false;
    tags::StorePayload(payload, at, bytes, length);
    // The indicator names the format of the new bytes; bytes of no known
    // format leave a replaced picture's indicator and give a new one 0.
    uint32_t indicator = tags::PictureIndicator(bytes, length);
    if (indicator != 0 || fresh) tags::SetIndicator(picture, indicator);
    return true;
}

bool GetFreeformItem(M4AFile& file, const char* name, const uint8_t** bytes,
                     const uint32_t** lengthRef) {
    *bytes = nullptr;
    *lengthRef = nullptr;
    if (!name) return false;
    size_t requestLength = std::strlen(name);
    FreeformWalk walk(file);
    while (walk.Next()) {
        M4AAtom* nameAtom = walk.NameAtom();
        if (!nameAtom) return false;
        if (!NameMatches(nameAtom, name, requestLength)) continue;
        uint32_t index = 0;
        M4ABytesProperty* payload = ItemPayload(walk.item(), &index);
        if (payload && Refer(payload, index, bytes, lengthRef)) return true;
    }
    return false;
}

bool SetFreeformItem(M4AFile& file, const char* name, uint32_t length,
                     const uint8_t* bytes) {
    if (!name) return false;
    if (length > 0 && !bytes) return false;
    size_t requestLength = std::strlen(name);

    char path[tags::kPathSize];
    FreeformWalk walk(file);
    while (walk.Next()) {
        M4AAtom* nameAtom = walk.NameAtom();
        if (!nameAtom) break;
        if (!NameMatches(nameAtom, name, requestLength)) continue;
        if (length > 0) {
            tags::FormatPath(path, "moov.udta.meta.ilst." VELMOR_FREEFORM_TYPE "[%u].data.metadata",
                             walk.position());
            M4ABytesProperty* found = nullptr;
            uint32_t at = 0;
            if (!file.FindBytesProperty(path, &found, &at)) {
                // A matching item without a payload: it receives a data child
                // (text type), so that the value set can be read back.
                file.CheckWritable("SetBytesProperty");
                tags::FormatPath(path, "moov.udta.meta.ilst." VELMOR_FREEFORM_TYPE "[%u]", walk.position());
                M4AAtom* item = file.FindAtom(path);
                if (!item) return false;
                M4AAtom* data = file.AppendAtom(item, "data");
                if (!data) return false;
                data->SetFlags(1);
                tags::FormatPath(path, "moov.udta.meta.ilst." VELMOR_FREEFORM_TYPE "[%u].data.metadata",
                                 walk.position());
                if (!file.FindBytesProperty(path, &found, &at)) return false;
            }
            file.SetBytesProperty(path, bytes, length);
            return true;
        }
        tags::FormatPath(path, VELMOR_FREEFORM_TYPE "[%u]", walk.position());
        return RemoveTagItem(file, path);
    }
    if (length == 0) return true;

    // A new item at the end, or the item without a name at which the search
    // stopped.
    tags::FormatPath(path, "udta.meta.ilst." VELMOR_FREEFORM_TYPE "[%u]", walk.position());
    tags::SeparateKeyedMeta(file);
    M4AAtom* item = file.AddAtomPathUnder("moov", path);
    if (!item) return false;
    M4AAtom* data = item->LocateChildAtom("data");
    if (!data) return false;
    data->SetFlags(1);
    tags::StampHandler(file);

    SetChildPayload(item, VELMOR_FREEFORM_TYPE ".data.metadata", bytes, length);

    if (!item->LocateChildAtom("name")) {
        // An item without a name could never be found again; give it one,
        // after its mean when it has one.
        M4AAtom* mean = item->LocateChildAtom("mean");
        uint32_t at = mean ? item->IndexOfChild(mean) + 1 : 0;
        file.InsertAtom(item, "name", at);
    }
    uint64_t nameLength = requestLength;
    if (nameLength > 0xFFFFFFFFu) ThrowEmpty();
    SetChildPayload(item, VELMOR_FREEFORM_TYPE ".name.metadata", reinterpret_cast<const uint8_t*>(name),
                    static_cast<uint32_t>(nameLength));
    SetChildPayload(item, VELMOR_FREEFORM_TYPE ".mean.metadata",
                    reinterpret_cast<const uint8_t*>(kFreeformMean),
                    static_cast<uint32_t>(sizeof kFreeformMean - 1));
    return true;
}

bool HasCustomData(M4AFile& file, const char* name) {
    if (!name) return false;
    uint32_t index = 0;
    if (std::strncmp(name, "cover", 5) == 0) {
        M4ABytesProperty* payload = FirstPicturePayload(file, &index);
        return payload && payload->GetValueSize(index) > 0;
    }
    if (std::strncmp(name, "comment", 7) == 0) {
        // The comment item, by its code in the item catalogue.
        char path[tags::kPathSize];
        tags::FormatPath(path, "moov.udta.meta.ilst.%s.data.metadata", TextTagType(kCommentCode));
        M4ABytesProperty* payload = tags::FindBytes(file, path, &index);
        return payload && payload->GetValueSize(index) > 0;
    }
    size_t requestLength = std::strlen(name);
    FreeformWalk walk(file);
    while (walk.Next()) {
        M4AAtom* nameAtom = walk.NameAtom();
        if (!nameAtom) return false;
        if (!NameMatches(nameAtom, name, requestLength)) continue;
        M4ABytesProperty* payload = ItemPayload(walk.item(), &index);
        if (!payload) return false;
        if (payload->GetValueSize(index) > 0) return true;
    }
    return false;
}

namespace {

// Whether a child of the item list is a tag: a declared item, or an atom
// whose payload starts with an atom of an item's parts (data, mean, name)
// or is too short to say. Anything else is not a tag and no one asked for it
// to go: ffmpeg, for one, takes an "alac" atom there for the decoder
// configuration of an ALAC track that has none of its own.
bool IsTagItem(M4AAtom* child) {
    if (!child->IsUnknownType()) return true;
    M4ABytesProperty* raw = AsBytes(child->FindPropertyByName("data"));
    if (!raw || raw->GetCount() == 0 || raw->GetValueSize(0) < 8) return true;
    const uint8_t* b = raw->GetValueReference(0);
    if (!b) return true;
    uint32_t size = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    if (size < 8 || size > raw->GetValueSize(0)) return false;
    return std::memcmp(b + 4, "data", 4) == 0 || std::memcmp(b + 4, "mean", 4) == 0 ||
           std::memcmp(b + 4, "name", 4) == 0;
}

}  // namespace

bool RemoveMeta(M4AFile& file) {
    M4AAtom* meta = file.FindAtom("moov.udta.meta");
    if (!meta) return false;
    // An item list holding atoms that are not tags keeps them (and the meta
    // around them); only the tags go.
    if (M4AAtom* ilst = file.FindAtom(kItemListPath)) {
        M4AArray<uint8_t> drop;
        drop.Resize(ilst->ChildCount());
        bool keepSome = false, dropSome = false;
        for (uint32_t i = 0; i < ilst->ChildCount(); ++i) {
            // An item of a described type is a tag; a generic one is looked
            // at, from a copy when it waits in the item table.
            bool tag = !ilst->IsChildUnknownType(i);
            if (!tag) {
                M4AAtom* child = ilst->LoadedChild(i);
                std::unique_ptr<M4AAtom> copy(child ? nullptr : ilst->ReadChildCopy(i));
                tag = IsTagItem(child ? child : copy.get());
            }
            drop.elements[i] = tag ? 1 : 0;
            keepSome = keepSome || !drop.elements[i];
            dropSome = dropSome || drop.elements[i];
        }
        if (keepSome) {
            ilst->DestroyChildren(drop);
            return dropSome;
        }
    }
    if (M4AAtom* parent = meta->GetParent()) parent->DetachChild(meta);
    delete meta;
    return true;
}

}  // namespace velmor
