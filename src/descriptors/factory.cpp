// The descriptor factories: tags to classes, each by one table of tag ranges.
#include "descriptors/descriptor.h"
#include "descriptors/es_descriptors.h"
#include "descriptors/oci_descriptors.h"

namespace velmor {

namespace {

// One signature for all makers, so that a table row can hold any of them, whether or not the class
// needs the tag.
typedef M4ADescriptor* (*Maker)(uint8_t tag);

// An inclusive range of tags; a row for one tag has both ends equal.
struct TagRange {
    uint8_t lowest;
    uint8_t highest;
    Maker make;
};

// For classes whose constructor fixes the tag; the argument is ignored.
template <typename T>
M4ADescriptor* Make(uint8_t) {
    return new T();
}
// For classes that serve several tags. The object must be told which one it has: tags 0x01 and
// 0x11 share a class whose default is 17.
template <typename T>
M4ADescriptor* MakeWithTag(uint8_t tag) {
    return new T(tag);
}
M4ADescriptor* MakeOci(uint8_t tag) { return CreateOciDescriptor(tag); }

// The first matching row wins, so ranges that overlapped would depend on their order. Tag 0x45
// matches the 0x40 to 0x5F row of the main table, whose maker searches the second table and finds
// the expanded text class.
M4ADescriptor* FromTable(const TagRange* table, size_t n, uint8_t tag) {
    for (size_t i = 0; i < n; ++i)
        if (tag >= table[i].lowest && tag <= table[i].highest)
            return table[i].make(tag);
    return nullptr;
}

// Tags 0, 18, 0x14 to 0x3F, 0x60 to 0x7F and 0xFF have no class.
const TagRange kDescriptors[] = {
    {0x01, 0x01, MakeWithTag<M4AObjectDescriptor>},
    {0x02, 0x02, MakeWithTag<M4AInitialObjectDescriptor>},
    {0x03, 0x03, Make<M4AESDescriptor>},
    {0x04, 0x04, Make<M4ADecoderConfigDescriptor>},
    {0x05, 0x05, Make<M4ADecSpecificInfoDescriptor>},
    {0x06, 0x06, Make<M4ASLConfigDescriptor>},
    {0x07, 0x07, Make<M4AContentIdDescriptor>},
    {0x08, 0x08, Make<M4ASupplContentIdDescriptor>},
    {0x09, 0x09, Make<M4AIPIPointerDescriptor>},
    {0x0A, 0x0A, Make<M4AIPMPPointerDescriptor>},
    {0x0B, 0x0B, Make<M4AIPMPDescriptor>},
    {0x0C, 0x0C, Make<M4AQosDescriptor>},
    {0x0D, 0x0D, Make<M4ARegistrationDescriptor>},
    {0x0E, 0x0E, Make<M4AESIDIncDescriptor>},
    {0x0F, 0x0F, Make<M4AESIDRefDescriptor>},
    {0x10, 0x10, MakeWithTag<M4AInitialObjectDescriptor>},
    {0x11, 0x11, MakeWithTag<M4AObjectDescriptor>},
    {0x13, 0x13, Make<M4AProfileLevelIndexDescriptor>},
    {0x40, 0x5F, MakeOci},
    {0x80, 0xFE, MakeWithTag<M4AUnknownDescriptor>},
};

// Tags 0x4B to 0x5F are kept as opaque payloads.
const TagRange kOciDescriptors[] = {
    {0x40, 0x40, Make<M4AContentClassificationDescriptor>},
    {0x41, 0x41, Make<M4AKeywordDescriptor>},
    {0x42, 0x42, Make<M4ARatingDescriptor>},
    {0x43, 0x43, Make<M4ALanguageDescriptor>},
    {0x44, 0x44, Make<M4AShortTextDescriptor>},
    {0x45, 0x45, Make<M4AExpandedTextDescriptor>},
    {0x46, 0x46, MakeWithTag<M4ACreatorDescriptor>},
    {0x47, 0x47, MakeWithTag<M4ACreationDateDescriptor>},
    {0x48, 0x48, MakeWithTag<M4ACreatorDescriptor>},
    {0x49, 0x49, MakeWithTag<M4ACreationDateDescriptor>},
    {0x4A, 0x4A, Make<M4ASmpteCameraDescriptor>},
    {0x4B, 0x5F, MakeWithTag<M4AUnknownDescriptor>},
};

}  // namespace

M4ADescriptor* CreateDescriptor(uint8_t tag) {
    return FromTable(kDescriptors, sizeof(kDescriptors) / sizeof(kDescriptors[0]),
                     tag);
}

// Gives null outside 0x40 to 0x5F; inside that range the rows leave no gap.
M4ADescriptor* CreateOciDescriptor(uint8_t tag) {
    return FromTable(kOciDescriptors,
                     sizeof(kOciDescriptors) / sizeof(kOciDescriptors[0]), tag);
}

// Qualifier tags are numbered apart from descriptor tags: 0x41 is "maxAUSize" here but a keyword
// descriptor in the tables above. The result is never null, unlike that of the other two
// factories.
M4ADescriptor* CreateQosQualifier(uint8_t tag) {
    if (M4AQosQualifier::IsKnownTag(tag)) return new M4AQosQualifier(tag);
    return new M4AUnknownDescriptor(tag);
}

}  // namespace velmor
