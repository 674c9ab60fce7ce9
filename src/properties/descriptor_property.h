// A list of descriptors whose tags fall within an allowed range: how esds and
// iods hold their top descriptor and how descriptors hold sub-descriptors.
#ifndef VELMOR_PROPERTIES_DESCRIPTOR_PROPERTY_H
#define VELMOR_PROPERTIES_DESCRIPTOR_PROPERTY_H

#include "properties/property.h"

namespace velmor {

class M4ADescriptor;

class M4ADescriptorProperty : public M4AProperty {
public:
    // highestTag 0 means the same as lowestTag. A null or empty name makes
    // the list transparent to path lookup.
    M4ADescriptorProperty(const char* name, uint8_t lowestTag,
                          uint8_t highestTag, bool mandatory, bool single);
    ~M4ADescriptorProperty() override;

    void SetParentAtom(M4AAtom* atom) override;
    // Modified when descriptors were added or dropped, or a field of one
    // changed.
    bool IsModified() const override;
    void ForgetModified() override;
    M4APropertyType GetType() const override { return kDescriptor; }
    uint32_t GetCount() const override { return descriptors_.count; }
    // Only shrinking is supported (dropped descriptors are destroyed); a
    // larger count is refused with the empty error, so that no slot is ever
    // left without a descriptor.
    void SetCount(uint32_t n) override;
    void Generate() override;
    void Read(M4AByteIO& file, uint32_t index) override;
    void Write(M4AByteIO& file, uint32_t index) override;
    bool FindProperty(const char* path, M4AProperty** property,
                      uint32_t* index) override;
    virtual M4ADescriptor* CreateDescriptor(uint8_t tag);

    M4ADescriptor* AddDescriptor(uint8_t tag);
    M4ADescriptor* Descriptor(uint32_t i) const { return descriptors_[i]; }
    void SetSizeLimit(uint64_t limit) { sizeLimit_ = limit; }
    uint8_t LowestTag() const { return lowestTag_; }
    uint8_t HighestTag() const { return highestTag_; }

protected:
    uint8_t lowestTag_;
    uint8_t highestTag_;
    uint64_t sizeLimit_ = 0;
    bool mandatory_;
    bool single_;
    M4AArray<M4ADescriptor*> descriptors_;
};

// The QoS descriptor's list of qualifiers: built by the qualifier factory.
class M4AQosQualifierProperty : public M4ADescriptorProperty {
public:
    using M4ADescriptorProperty::M4ADescriptorProperty;
    M4ADescriptor* CreateDescriptor(uint8_t tag) override;
};

}  // namespace velmor

#endif
