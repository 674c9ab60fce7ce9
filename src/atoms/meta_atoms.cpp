#include "atoms/meta_atoms.h"

#include <cstring>

#include "atoms/item_catalogue.h"
#include "foundation/error.h"
#include "io/source_bytes.h"

namespace velmor {

namespace {

uint32_t BigEndian32(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) |
           (uint32_t(b[2]) << 8) | b[3];
}

// Whether `b` holds the header of an hdlr atom with a 32-bit size that fits
// in `room` bytes.
bool IsFittingHandler(const uint8_t* b, uint64_t room) {
    if (std::memcmp(b + 4, "hdlr", 4) != 0) return false;
    uint32_t size = BigEndian32(b);
    return size >= 8 && size <= room;
}

// Gives the last property (a bytes field) the size of the payload less the
// `fixed` bytes that precede it; a shorter payload fails the read.
void SizeTrailingBytesField(M4AAtom* atom, uint64_t fixed) {
    if (atom->payloadSize < fixed) ThrowEmpty();
    uint64_t length = atom->payloadSize - fixed;
    if (length > 0xFFFFFFFFu) ThrowEmpty();
    M4ABytesProperty* field = AsBytes(atom->Property(atom->PropertyCount() - 1));
    // Drop the old buffer first, so that nothing is allocated for the new
    // size before the bytes are known to be there.
    field->SetValue(nullptr, 0);
    field->SetValueSize(static_cast<uint32_t>(length));
}

}  // namespace

// ------------------------------------------------------------- user data

M4AUdtaAtom::M4AUdtaAtom() {
    SetType("udta");
    DeclareChild("cprt", false, false);
    DeclareChild("hnti", false, true);
    DeclareChild("meta", false, true);
    DeclareChild("\xA9" "cpy", false, true);
    DeclareChild("\xA9" "des", false, true);
    DeclareChild("\xA9" "nam", false, true);
    DeclareChild("\xA9" "cmt", false, true);
    DeclareChild("\xA9" "prd", false, true);
    DeclareChild("chpl", false, true);
}

void M4AUdtaAtom::Read() {
    if (parent_ && parent_->IsType("trak") && !trackChildDeclared_) {
        DeclareChild("hinf", false, true);
        trackChildDeclared_ = true;
    }
    M4AAtom::Read();
}

// ------------------------------------------------------------------ meta

M4AMetaAtom::M4AMetaAtom() {
    SetType("meta");
    AppendVersionFlags();
    DeclareChild("hdlr", true, true);
    DeclareChild("ilst", true, true);
}

void M4AMetaAtom::Read() {
    if (!file_) return;
    // The form is the one in which the first child is an hdlr atom that
    // fits: at payload offset 0 without version and flags, at offset 4 with
    // them. Anything else is read as the full form.
    uint64_t position = file_->GetPosition();
    uint64_t room = endPosition > position ? endPosition - position : 0;
    uint8_t head[12] = {0};
    uint32_t n = room < 12 ? static_cast<uint32_t>(room) : 12u;
    if (n > 0) file_->PeekBytes(head, n);
    bool quickTime = n >= 8 && IsFittingHandler(head, room) &&
                     !(n >= 12 && IsFittingHandler(head + 4, room - 4));
    properties_[0]->SetOmitted(quickTime);
    properties_[1]->SetOmitted(quickTime);
    M4AAtom::Read();
}

M4AIlstAtom::M4AIlstAtom() {
    SetType("ilst");
    for (const ItemInfo& item : kItemCatalogue) {
        if (item.atom == ItemAtom::kNone) continue;
        bool many = item.atom == ItemAtom::kManyData || item.atom == ItemAtom::kFreeform;
        DeclareChild(item.type, false, !many);
    }
}

// ------------------------------------------------------------- item data

M4ADataAtom::M4ADataAtom() {
    SetType("data");
    propertiesPending_ = true;
}

void M4ADataAtom::DeclareLayout() {
    AppendVersionFlags();
    AppendReservedBytes("reserved2", 4);
    M4ABytesProperty* value = new M4ABytesProperty("metadata", 0);
    AddProperty(value);
    // A picture stays in the file until it is asked for.
    value->AllowDeferredValue();
}

void M4ADataAtom::ReadLayout() {
    SizeTrailingBytesField(this, 8);
    M4AAtom::Read();
}

void M4ADataAtom::Read() {
    if (!file_) return;
    // Only a payload whose fields cannot fail to read waits: the fixed eight
    // bytes are there, and the value is one that would be read at once.
    if (propertiesPending_ && file_->stream &&
        file_->GetPosition() == startPosition + headerSize && payloadSize >= 8 &&
        payloadSize - 8 < M4ABytesProperty::kDeferredBytes) {
        waits_ = true;
        sourceIO_ = file_;
        streamSerial_ = file_->stream->Serial();
        SeekToEnd();
        return;
    }
    PrepareProperties();
    ReadLayout();
}

void M4ADataAtom::ReadLayoutFrom(M4AByteIO* io, uint64_t start, uint64_t length) {
    M4AByteIO* file = file_;
    uint64_t oldStart = startPosition, oldEnd = endPosition, oldPayload = payloadSize;
    uint32_t oldHeader = headerSize;
    uint64_t oldLimit = io->readLimit;
    auto restore = [&] {
        file_ = file;
        startPosition = oldStart;
        endPosition = oldEnd;
        payloadSize = oldPayload;
        headerSize = oldHeader;
        io->readLimit = oldLimit;
    };
    file_ = io;
    startPosition = start;
    endPosition = start + length;
    payloadSize = length;
    headerSize = 0;
    io->readLimit = endPosition;
    try {
        io->SetPosition(start);
        ReadLayout();
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

void M4ADataAtom::BuildProperties() {
    propertiesPending_ = false;
    if (!waits_) {
        DeclareLayout();
        return;
    }
    try {
        DeclareLayout();
        ReadWaitingFields();
    } catch (...) {
        // Still waiting: no field is left with a value it was never given.
        for (uint32_t i = 0; i < properties_.count; ++i) delete properties_.elements[i];
        properties_.count = 0;
        propertiesPending_ = true;
        throw;
    }
    waits_ = false;
    // Reading the fields is no change, as when they are read with the tree.
    for (uint32_t i = 0; i < properties_.count; ++i) properties_.elements[i]->ForgetModified();
}

void M4ADataAtom::Unbind(M4AByteIO* view, M4AByteIO* io) {
    if (waits_ && propertiesPending_ && sourceIO_ == view && io && io->capturedBytes) {
        sourceIO_ = io;
        return;
    }
    M4AAtom::Unbind(view, io);
}

void M4ADataAtom::ReadWaitingFields() {
    // Where it was read from: the positions may since have moved with a save.
    uint64_t start = sourceStart_ + sourceHeaderSize_;
    uint64_t length = sourceEnd_ - start;
    M4AByteIO* io = sourceIO_;
    const uint8_t* kept = io->capturedBytes ? io->capturedBytes->Find(start, length) : nullptr;
    if (kept) {
        // From the kept bytes, through a stream in memory that holds them.
        M4AStream memory(kept, static_cast<size_t>(length));
        M4AByteIO view;
        view.mode = 'r';
        view.stream = &memory;
        view.currentSize = length;
        try {
            ReadLayoutFrom(&view, 0, length);
        } catch (...) {
            view.stream = nullptr;
            throw;
        }
        view.stream = nullptr;
    } else {
        // From the file, which nothing has written yet (a save keeps the
        // bytes it writes over, or reads every waiting field first).
        if (!io->stream || io->stream->Serial() != streamSerial_) ThrowEmpty();
        uint64_t position = io->GetPosition();
        ReadLayoutFrom(io, start, length);
        io->SetPosition(position);
    }
}

M4AMeanAtom::M4AMeanAtom() {
    SetType("mean");
    AppendVersionFlags();
    AddProperty(new M4ABytesProperty("metadata", 0));
}

void M4AMeanAtom::Read() {
    if (!file_) return;
    SizeTrailingBytesField(this, 4);
    M4AAtom::Read();
}

M4ANameAtom::M4ANameAtom() {
    SetType("name");
    AppendVersionFlags();
    AddProperty(new M4ABytesProperty("metadata", 0));
}

void M4ANameAtom::Read() {
    if (!file_) return;
    SizeTrailingBytesField(this, 4);
    M4AAtom::Read();
}

M4AFreeformAtom::M4AFreeformAtom() {
    SetType(kFreeformType);
    DeclareChild("mean", true, true);
    DeclareChild("name", true, true);
    DeclareChild("data", true, true);
}

// ------------------------------------------------------------- copyright

M4ACprtAtom::M4ACprtAtom(M4AByteIO* file) {
    SetType("cprt");
    bool itemForm = true;
    if (file) {
        // The position is just behind the header of the atom being read.
        uint64_t position = file->GetPosition();
        uint64_t size = file->GetSize();
        itemForm = false;
        if (size > position && size - position >= 12) {
            uint8_t head[8];
            file->PeekBytes(head, 8);
            itemForm = std::memcmp(head + 4, "data", 4) == 0;
        }
    }
    if (itemForm) {
        DeclareChild("data", true, false);
        return;
    }
    AppendVersionFlags();
    AddProperty(new M4AInteger16Property("language"));
    AddProperty(new M4AStringProperty("notice"));
}

// ------------------------------------------------------------------ items

M4AItemAtom::M4AItemAtom(const char* type, bool dataMandatory, bool dataOnlyOne) {
    SetType(type);
    DeclareChild("data", dataMandatory, dataOnlyOne);
}

}  // namespace velmor
