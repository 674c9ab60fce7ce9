/*
 * Reads, holds and writes an MPEG-4 descriptor: a tag byte, a size of one to four bytes carrying 7
 * bits each, and a payload made of properties. Read takes the first properties, lets UpdateLayout
 * adjust the later ones, then reads those. KeepSurplus stores payload bytes that no property took.
 * Write goes by the size form and consumed length remembered from reading, so a payload of
 * unchanged length gets its old size field back.
 */
#include "descriptors/descriptor.h"

#include "foundation/alloc.h"
#include "foundation/error.h"
#include "properties/descriptor_property.h"

namespace velmor {

M4ADescriptor::~M4ADescriptor() {
    for (uint32_t i = 0; i < properties_.count; ++i) delete properties_.elements[i];
    Free(surplus_);
}

void M4ADescriptor::KeepSurplus(M4AByteIO& file) {
    file.ResetReadBits();
    uint64_t at = file.GetPosition();
    uint64_t end = start_ + size_;
    // The payload length as really read, which Write compares with its own. UINT64_MAX matches no
    // length, since Write refuses anything above 0x0FFFFFFF.
    consumed_ = at >= start_ ? at - start_ : UINT64_MAX;
    // With start_ 100, size_ 20 and the position at 115, 5 bytes are kept and consumed_ goes from
    // 15 to 20. A position of 120 or more keeps none.
    if (at >= end || end - at > file.Remaining() || end - at > 0xFFFFFFFFu) return;
    uint32_t n = static_cast<uint32_t>(end - at);
    uint8_t* bytes = static_cast<uint8_t*>(Allocate(n));
    if (file.ReadBytes(bytes, n) != n) {
        Free(bytes);
        file.SetPosition(at);
        return;
    }
    Free(surplus_);
    surplus_ = bytes;
    surplusSize_ = n;
    consumed_ = end - start_;
}

// Takes ownership even on failure: if the list cannot take the property, it is deleted here before
// the error goes on.
void M4ADescriptor::AddProperty(M4AProperty* property) {
    if (!property) return;
    try {
        properties_.Add(property);
    } catch (...) {
        delete property;
        throw;
    }
    property->SetParentAtom(parentAtom_);
}

void M4ADescriptor::SetParentAtom(M4AAtom* atom) {
    parentAtom_ = atom;
    for (uint32_t i = 0; i < properties_.count; ++i)
        properties_.elements[i]->SetParentAtom(atom);
}

bool M4ADescriptor::IsModified() const {
    for (uint32_t i = 0; i < properties_.count; ++i)
        if (properties_.elements[i]->IsModified()) return true;
    return false;
}

void M4ADescriptor::ForgetModified() {
    for (uint32_t i = 0; i < properties_.count; ++i) properties_.elements[i]->ForgetModified();
}

bool M4ADescriptor::FindProperty(const char* path, M4AProperty** property,
                                 uint32_t* index) {
    for (uint32_t i = 0; i < properties_.count; ++i)
        if (properties_.elements[i]->FindProperty(path, property, index))
            return true;
    return false;
}

void M4ADescriptor::Generate() {
    for (uint32_t i = 0; i < properties_.count; ++i)
        properties_.elements[i]->Generate();
}

namespace {
// True once a read has moved the position past the end of the atom being
// read (or of the file), which is how a failed length marks its read.
bool ReadHasFailed(M4AByteIO& file) {
    uint64_t limit = file.readLimit;
    // Without a limit set, the file size serves instead, but only in read mode; in other modes no
    // read counts as failed.
    if (limit == UINT64_MAX) {
        if (file.mode != 'r') return false;
        limit = file.currentSize;
    }
    return file.GetPosition() > limit;
}
}  // namespace

void M4ADescriptor::SetFieldsOmitted(uint32_t first, uint32_t last, bool omitted) {
    for (uint32_t i = first; i <= last && i < properties_.count; ++i)
        properties_.elements[i]->SetOmitted(omitted);
}

// The length is signed so that a size found by subtraction and gone below zero raises an error
// instead of wrapping to a huge read.
void M4ADescriptor::SizeBytesField(uint32_t i, int64_t length) {
    M4ABytesProperty* field = AsBytes(properties_[i]);
    if (!field || length < 0 || length > int64_t(UINT32_MAX)) ThrowEmpty();
    field->SetReadSize(static_cast<uint32_t>(length));
}

void M4ADescriptor::ReadHeader(M4AByteIO& file) {
    file.ResetReadBits();
    tag_ = file.ReadUInt8();
    uint64_t sizeAt = file.GetPosition();
    size_ = file.ReadMpegLength();
    start_ = file.GetPosition();
    // Zero marks a size field that did not take 1 to 4 bytes; Write then uses 4. For the bytes 80
    // 80 80 05 the width is 4 and the size 5.
    sizeWidth_ = start_ > sizeAt && start_ - sizeAt <= 4 ? uint32_t(start_ - sizeAt) : 0;
    if (sizeWidth_) {
        file.SetPosition(sizeAt);
        file.ReadBytes(sizeBytes_, sizeWidth_);
        file.SetPosition(start_);
    }
}

void M4ADescriptor::ReadProperties(M4AByteIO& file, uint32_t first,
                                   uint32_t count) {
    uint32_t end = properties_.count;
    if (first >= end) return;
    if (count != kAll && count < end - first) end = first + count;
    for (uint32_t i = first; i < end; ++i) {
        if (ReadHasFailed(file)) return;
        M4AProperty* p = properties_.elements[i];
        uint64_t pos = file.GetPosition();
        uint64_t declaredEnd = start_ + size_;
        if (p->GetType() == kDescriptor) {
            // A sub-descriptor with no bytes left is skipped as absent, while another property
            // starting past the end is an error. With the end at 30 and the position at 25 the
            // limit is 5.
            if (declaredEnd > pos) {
                static_cast<M4ADescriptorProperty*>(p)->SetSizeLimit(declaredEnd - pos);
                p->Read(file, 0);
            }
        } else {
            if (pos > declaredEnd) {
                file.status = kStatusDescriptorOverrun;
                ThrowEmpty();
            }
            p->Read(file, 0);
        }
    }
}

void M4ADescriptor::Read(M4AByteIO& file) {
    ReadHeader(file);
    ReadProperties(file, 0, readSplit_);
    // Has to run between the two reads, so that the layout of the later fields can follow from
    // what the first ones hold.
    UpdateLayout();
    ReadProperties(file, readSplit_, kAll);
    file.ResetReadBits();
}

void M4ADescriptor::Write(M4AByteIO& file) {
    UpdateLayout();
    file.WriteUInt8(tag_);
    uint64_t sizeAt = file.GetPosition();
    // The size form it was read with (4 bytes for a new descriptor); when
    // the length has outgrown that form, the payload is written again
    // behind a 4-byte size.
    uint32_t width = sizeWidth_ ? sizeWidth_ : 4;
    for (;;) {
        file.SetPosition(sizeAt);
        file.WriteMpegLengthOfWidth(0, width);
        uint64_t payloadAt = file.GetPosition();
        for (uint32_t i = 0; i < properties_.count; ++i)
            properties_.elements[i]->Write(file, 0);
        file.PadWriteBits(false);
        if (surplus_) file.WriteBytes(surplus_, surplusSize_);
        uint64_t endAt = file.GetPosition();
        uint64_t length = endAt - payloadAt;
        if (length > 0x0FFFFFFFu) ThrowEmpty();
        // Width 1 holds lengths up to 127. At 130 the loop starts again with width 4, which holds
        // every length up to 0x0FFFFFFF, so it runs at most twice.
        if (length < (uint64_t(1) << (7 * width))) {
            // The same length as read: the size field as it was, also where
            // it did not count a sub-descriptor that ran past it.
            file.SetPosition(sizeAt);
            if (sizeWidth_ && width == sizeWidth_ && length == consumed_)
                file.WriteBytes(sizeBytes_, width);
            else
                file.WriteMpegLengthOfWidth(static_cast<uint32_t>(length), width);
            file.SetPosition(endAt);
            return;
        }
        width = 4;
    }
}

M4AUnknownDescriptor::M4AUnknownDescriptor(uint8_t tag) : M4ADescriptor(tag) {
    AddProperty(new M4ABytesProperty("data", 0));
}

void M4AUnknownDescriptor::Read(M4AByteIO& file) {
    ReadHeader(file);
    // The property was created with length 0, so it must be given the payload size before the
    // read.
    SizeBytesField(0, size_);
    ReadProperties(file, 0, kAll);
}

}  // namespace velmor
