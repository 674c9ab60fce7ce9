// Object content information descriptors (tags 0x40 to 0x5F), the QoS
// descriptor and its qualifiers. The system keeps their fields reachable by
// path and writes them back; it interprets none of them.
#ifndef VELMOR_DESCRIPTORS_OCI_DESCRIPTORS_H
#define VELMOR_DESCRIPTORS_OCI_DESCRIPTORS_H

#include "descriptors/descriptor.h"

namespace velmor {

// Tag 0x40: entity, table, and the rest of the payload as bytes.
class M4AContentClassificationDescriptor : public M4ADescriptor {
public:
    M4AContentClassificationDescriptor();
    void Read(M4AByteIO& file) override;
};

// Tag 0x41: a table of keywords whose width follows "isUTF8String".
class M4AKeywordDescriptor : public M4ADescriptor {
public:
    M4AKeywordDescriptor();
    void UpdateLayout() override;
};

// Tag 0x42: entity, criteria, and the rest of the payload as bytes.
class M4ARatingDescriptor : public M4ADescriptor {
public:
    M4ARatingDescriptor();
    void Read(M4AByteIO& file) override;
};

// Tag 0x43.
class M4ALanguageDescriptor : public M4ADescriptor {
public:
    M4ALanguageDescriptor();
};

// Tag 0x44: an event name and text whose width follows "isUTF8String".
class M4AShortTextDescriptor : public M4ADescriptor {
public:
    M4AShortTextDescriptor();
    void UpdateLayout() override;
};

// Tag 0x45: items of description and text, then a text with an extended
// count.
class M4AExpandedTextDescriptor : public M4ADescriptor {
public:
    M4AExpandedTextDescriptor();
    void UpdateLayout() override;
};

// Tags 0x46 and 0x48: creator names, each row with its own width.
class M4ACreatorDescriptor : public M4ADescriptor {
public:
    explicit M4ACreatorDescriptor(uint8_t tag);
};

// Tags 0x47 and 0x49: a 40-bit date.
class M4ACreationDateDescriptor : public M4ADescriptor {
public:
    explicit M4ACreationDateDescriptor(uint8_t tag);
};

// Tag 0x4A: a table of camera parameters.
class M4ASmpteCameraDescriptor : public M4ADescriptor {
public:
    M4ASmpteCameraDescriptor();
};

// Tag 12: a predefined value and a list of QoS qualifiers.
class M4AQosDescriptor : public M4ADescriptor {
public:
    M4AQosDescriptor();
};

// The QoS qualifiers of tags 1 to 4 and 0x41 to 0x43, one field each.
class M4AQosQualifier : public M4ADescriptor {
public:
    explicit M4AQosQualifier(uint8_t tag);
    // Whether the tag names a qualifier of this class.
    static bool IsKnownTag(uint8_t tag);
};

}  // namespace velmor

#endif
