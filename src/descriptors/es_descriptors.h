// Object descriptors and the elementary-stream descriptor with its decoder
// configuration, decoder-specific information and sync-layer configuration,
// and the small descriptors that may follow them. Each constructor builds the
// field list in on-disk order; only the classes whose reading differs from
// the base replace Read.
#ifndef VELMOR_DESCRIPTORS_ES_DESCRIPTORS_H
#define VELMOR_DESCRIPTORS_ES_DESCRIPTORS_H

#include "descriptors/descriptor.h"

namespace velmor {

// Tags 16 (and 2): identifier, URL or profile levels, and sub-descriptors.
class M4AInitialObjectDescriptor : public M4ADescriptor {
public:
    explicit M4AInitialObjectDescriptor(uint8_t tag = 16);
    void Generate() override;
    void UpdateLayout() override;
};

// Tags 17 (and 1).
class M4AObjectDescriptor : public M4ADescriptor {
public:
    explicit M4AObjectDescriptor(uint8_t tag = 17);
    void Generate() override;
    void UpdateLayout() override;
};

// Tag 3.
class M4AESDescriptor : public M4ADescriptor {
public:
    M4AESDescriptor();
    void UpdateLayout() override;
};

// Tag 4.
class M4ADecoderConfigDescriptor : public M4ADescriptor {
public:
    M4ADecoderConfigDescriptor();
    void Generate() override;
};

// Tag 5: the whole payload as the opaque bytes "info".
class M4ADecSpecificInfoDescriptor : public M4ADescriptor {
public:
    M4ADecSpecificInfoDescriptor();
    void Read(M4AByteIO& file) override;
};

// Tag 6: a predefined form, or flags, lengths and time stamps whose width
// comes from "timeStampLength".
class M4ASLConfigDescriptor : public M4ADescriptor {
public:
    M4ASLConfigDescriptor();
    void Generate() override;
    void Read(M4AByteIO& file) override;
    void UpdateLayout() override;
};

// Tag 7: a compatibility field that, when not 0, ends the payload.
class M4AContentIdDescriptor : public M4ADescriptor {
public:
    M4AContentIdDescriptor();
    void Read(M4AByteIO& file) override;
    void UpdateLayout() override;
};

// Tag 8.
class M4ASupplContentIdDescriptor : public M4ADescriptor {
public:
    M4ASupplContentIdDescriptor();
};

// Tag 9.
class M4AIPIPointerDescriptor : public M4ADescriptor {
public:
    M4AIPIPointerDescriptor();
};

// Tag 10.
class M4AIPMPPointerDescriptor : public M4ADescriptor {
public:
    M4AIPMPPointerDescriptor();
};

// Tag 11: identifier, type, and the rest of the payload as bytes.
class M4AIPMPDescriptor : public M4ADescriptor {
public:
    M4AIPMPDescriptor();
    void Read(M4AByteIO& file) override;
};

// Tag 13: a format identifier and the rest of the payload as bytes.
class M4ARegistrationDescriptor : public M4ADescriptor {
public:
    M4ARegistrationDescriptor();
    void Read(M4AByteIO& file) override;
};

// Tag 14.
class M4AESIDIncDescriptor : public M4ADescriptor {
public:
    M4AESIDIncDescriptor();
};

// Tag 15.
class M4AESIDRefDescriptor : public M4ADescriptor {
public:
    M4AESIDRefDescriptor();
};

// Tag 19.
class M4AProfileLevelIndexDescriptor : public M4ADescriptor {
public:
    M4AProfileLevelIndexDescriptor();
};

}  // namespace velmor

#endif
