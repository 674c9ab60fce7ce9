// MPEG-4 descriptors: a tag, a size, and a payload of fields held as
// properties. The base reads with size accounting and writes with freshly
// computed sizes.
#ifndef VELMOR_DESCRIPTORS_DESCRIPTOR_H
#define VELMOR_DESCRIPTORS_DESCRIPTOR_H

#include <cstdint>

#include "io/byte_io.h"
#include "foundation/array.h"
#include "properties/property.h"

namespace velmor {

class M4AAtom;

class M4ADescriptor {
public:
    explicit M4ADescriptor(uint8_t tag) : tag_(tag) {}
    virtual ~M4ADescriptor();
    M4ADescriptor(const M4ADescriptor&) = delete;
    M4ADescriptor& operator=(const M4ADescriptor&) = delete;

    // Default: every property's Generate, in order.
    virtual void Generate();
    // Default: header, the properties before the read split, UpdateLayout,
    // the rest, then the bit reader is reset.
    virtual void Read(M4AByteIO& file);
    // UpdateLayout, tag, a 4-byte size placeholder, the properties, zero
    // padding of a partial byte, then the real size patched in.
    virtual void Write(M4AByteIO& file);
    virtual void UpdateLayout() {}

    void AddProperty(M4AProperty* property);
    void SetParentAtom(M4AAtom* atom);
    // Whether a field changed since the descriptor was read.
    bool IsModified() const;
    void ForgetModified();
    // After Read: bytes of the declared payload that the layout did not
    // read are kept (and written back after the fields), and the position
    // moves to the declared end, so that the descriptor keeps its length.
    void KeepSurplus(M4AByteIO& file);
    bool FindProperty(const char* path, M4AProperty** property, uint32_t* index);
    // Tag, size and start. The bit reader is reset first: a descriptor
    // starts on a byte of its own, whatever bits an earlier descriptor that
    // ended inside a byte left unread.
    void ReadHeader(M4AByteIO& file);
    // Reads `count` properties from `first` ("all" = UINT32_MAX), checking
    // before each that reading has not gone past the declared size (status
    // 18 and the empty error otherwise); a descriptor list past the end is
    // skipped. Once a read has carried the position past the end of the
    // atom (a length that asked for more bytes than remain), no further
    // property is read: the atom detects the failure.
    void ReadProperties(M4AByteIO& file, uint32_t first, uint32_t count);

    uint8_t GetTag() const { return tag_; }
    uint32_t GetSize() const { return size_; }
    uint32_t PropertyCount() const { return properties_.count; }
    M4AProperty* Property(uint32_t i) const { return properties_[i]; }
    M4AAtom* GetParentAtom() const { return parentAtom_; }
    void SetReadSplit(uint32_t n) { readSplit_ = n; }

    static const uint32_t kAll = UINT32_MAX;

protected:
    // Typed access to the fields by their position in the list.
    uint64_t FieldValue(uint32_t i) const { return properties_[i]->GetValue(0); }
    void SetFieldValue(uint32_t i, uint64_t value) {
        properties_[i]->SetValue(value, 0);
    }
    // Marks fields first..last (inclusive) omitted or present.
    void SetFieldsOmitted(uint32_t first, uint32_t last, bool omitted);
    // Gives the bytes field at i the length its read fills. A negative
    // length (a declared size smaller than the fixed fields before the
    // field) fails with the empty error; nothing is allocated until the
    // field's read has checked the length against the bytes that remain.
    void SizeBytesField(uint32_t i, int64_t length);

    uint8_t tag_;
    M4AAtom* parentAtom_ = nullptr;
    uint64_t start_ = 0;
    uint32_t size_ = 0;
    // Bytes of the size field as read (1 to 4); 0 for a new descriptor. A
    // descriptor is written with the size form it was read with, as long as
    // its length fits.
    uint32_t sizeWidth_ = 0;
    uint8_t* surplus_ = nullptr;
    uint32_t surplusSize_ = 0;
    // Bytes the read took from the start of the payload (the declared size,
    // or more where a sub-descriptor ran past it); UINT64_MAX for a new
    // descriptor. A payload written back at that length gets the size
    // field as it was read, so that an unchanged layout keeps its bytes.
    uint64_t consumed_ = UINT64_MAX;
    // The size field's bytes as read (its last byte may carry a stray
    // continuation bit).
    uint8_t sizeBytes_[4] = {0, 0, 0, 0};
    M4AArray<M4AProperty*> properties_;
    uint32_t readSplit_ = 0;
};

// Keeps the whole payload as opaque bytes in "data" (tags 0x80 to 0xFE and
// the fallbacks of the factories).
class M4AUnknownDescriptor : public M4ADescriptor {
public:
    explicit M4AUnknownDescriptor(uint8_t tag);
    void Read(M4AByteIO& file) override;
};

// The descriptor factory: a new descriptor for the tag, or null.
M4ADescriptor* CreateDescriptor(uint8_t tag);
// The object content information factory (tags 0x40 to 0x5F).
M4ADescriptor* CreateOciDescriptor(uint8_t tag);
// The QoS qualifier factory (unknown tags give an unknown descriptor).
M4ADescriptor* CreateQosQualifier(uint8_t tag);

}  // namespace velmor

#endif
