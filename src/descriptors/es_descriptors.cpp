/*
 * Each payload is described by a list of properties that the base class walks for reading and
 * writing. Where a flag decides which later fields exist, the read split falls after that flag,
 * and UpdateLayout then marks fields omitted or present before the rest is read. Write runs
 * UpdateLayout as well, so changing a flag in memory changes what is written. Classes with a byte
 * field that runs to the payload's end replace Read and size that field from the declared size,
 * which ReadHeader has to fill first.
 */
#include "descriptors/es_descriptors.h"

#include "properties/descriptor_property.h"

namespace velmor {

namespace {

M4AProperty* Bits(const char* name, uint8_t width) {
    return new M4ABitsProperty(name, width);
}
M4AProperty* U8(const char* name) { return new M4AInteger8Property(name); }
M4AProperty* U16(const char* name) { return new M4AInteger16Property(name); }
M4AProperty* U32(const char* name) { return new M4AInteger32Property(name); }
M4AProperty* Counted(const char* name) {
    return new M4AStringProperty(name, true, false);
}
// Both ends of the tag range are inclusive: a list for one kind of sub-descriptor gives the same
// tag twice.
M4AProperty* List(const char* name, uint8_t lowest, uint8_t highest,
                  bool mandatory = false, bool single = false) {
    return new M4ADescriptorProperty(name, lowest, highest, mandatory, single);
}

}  // namespace

// ------------------------------------------------- initial object descriptor

namespace {
// Positions in the property list. They have to match the order of the AddProperty calls below; a
// field inserted there without an entry here would shift the later names onto the wrong
// properties.
enum : uint32_t {
    kIodId, kIodUrlFlag, kIodInlineFlag, kIodReserved, kIodUrl,
    kIodOdProfile, kIodSceneProfile, kIodAudioProfile, kIodVisualProfile,
    kIodGraphicsProfile, kIodEsIds, kIodOci, kIodIpmp, kIodExt
};
}  // namespace

M4AInitialObjectDescriptor::M4AInitialObjectDescriptor(uint8_t tag)
    : M4ADescriptor(tag) {
    AddProperty(Bits("objectDescriptorId", 10));
    AddProperty(Bits("URLFlag", 1));
    AddProperty(Bits("includeInlineProfileLevelFlag", 1));
    AddProperty(Bits("reserved", 4));
    AddProperty(Counted("URL"));
    AddProperty(U8("ODProfileLevelId"));
    AddProperty(U8("sceneProfileLevelId"));
    AddProperty(U8("audioProfileLevelId"));
    AddProperty(U8("visualProfileLevelId"));
    AddProperty(U8("graphicsProfileLevelId"));
    // Tag 0x0E entries carry a 32-bit id, while the plain object descriptor uses the same name for
    // 16-bit references with tag 0x0F.
    AddProperty(List("esIds", 0x0E, 0x0E, true, false));
    AddProperty(List("ociDescr", 0x40, 0x5F));
    AddProperty(List("ipmpDescrPtr", 0x0A, 0x0A));
    AddProperty(List("extDescr", 0x80, 0xFE));
    // The first two properties, 11 bits, are read before UpdateLayout, just enough to know
    // URLFlag. A split of 1 would choose the layout from a flag not yet read.
    SetReadSplit(2);
}

// Replaces the base's pass over the properties. 15 sets all four reserved bits, and the loop
// relies on the five profile positions being consecutive, 5 to 9.
void M4AInitialObjectDescriptor::Generate() {
    SetFieldValue(kIodId, 1);
    SetFieldValue(kIodReserved, 15);
    for (uint32_t i = kIodOdProfile; i <= kIodGraphicsProfile; ++i)
        SetFieldValue(i, 255);
}

// With URLFlag 1 the URL at position 4 is present and positions 5 to 12, the profiles through
// ipmpDescrPtr, are omitted; with 0 it is the reverse. extDescr at 13 lies outside both ranges and
// stays in either form.
void M4AInitialObjectDescriptor::UpdateLayout() {
    bool url = FieldValue(kIodUrlFlag) != 0;
    SetFieldsOmitted(kIodUrl, kIodUrl, !url);
    SetFieldsOmitted(kIodOdProfile, kIodIpmp, url);
}

// --------------------------------------------------------- object descriptor

namespace {
enum : uint32_t { kOdId, kOdUrlFlag, kOdReserved, kOdUrl, kOdEsIds, kOdOci,
                  kOdIpmp, kOdExt };
}  // namespace

M4AObjectDescriptor::M4AObjectDescriptor(uint8_t tag) : M4ADescriptor(tag) {
    AddProperty(Bits("objectDescriptorId", 10));
    AddProperty(Bits("URLFlag", 1));
    AddProperty(Bits("reserved", 5));
    AddProperty(Counted("URL"));
    AddProperty(List("esIds", 0x0F, 0x0F, true, false));
    AddProperty(List("ociDescr", 0x40, 0x5F));
    AddProperty(List("ipmpDescrPtr", 0x0A, 0x0A));
    AddProperty(List("extDescr", 0x80, 0xFE));
    SetReadSplit(2);
}

void M4AObjectDescriptor::Generate() { SetFieldValue(kOdReserved, 31); }

// The same choice with other positions: the URL is at 3, the fields it replaces are at 4 to 6, and
// extDescr at 7 is left alone.
void M4AObjectDescriptor::UpdateLayout() {
    bool url = FieldValue(kOdUrlFlag) != 0;
    SetFieldsOmitted(kOdUrl, kOdUrl, !url);
    SetFieldsOmitted(kOdEsIds, kOdIpmp, url);
}

// ----------------------------------------------------------- ES descriptor

namespace {
enum : uint32_t { kEsId, kEsDependenceFlag, kEsUrlFlag, kEsOcrFlag,
                  kEsPriority, kEsDependsOn, kEsUrl, kEsOcrId };
}  // namespace

M4AESDescriptor::M4AESDescriptor() : M4ADescriptor(0x03) {
    AddProperty(U16("ESID"));
    AddProperty(Bits("streamDependenceFlag", 1));
    AddProperty(Bits("URLFlag", 1));
    AddProperty(Bits("OCRstreamFlag", 1));
    AddProperty(Bits("streamPriority", 5));
    AddProperty(U16("dependsOnESID"));
    AddProperty(Counted("URL"));
    AddProperty(U16("OCRESID"));
    AddProperty(List("decConfigDescr", 0x04, 0x04, true, true));
    AddProperty(List("slConfigDescr", 0x06, 0x06, true, true));
    AddProperty(List("ipiPtr", 0x09, 0x09, false, true));
    AddProperty(List("ipIds", 0x07, 0x08));
    AddProperty(List("ipmpDescrPtr", 0x0A, 0x0A));
    AddProperty(List("langDescr", 0x43, 0x43));
    AddProperty(List("qosDescr", 0x0C, 0x0C, false, true));
    AddProperty(List("regDescr", 0x0D, 0x0D, false, true));
    AddProperty(List("extDescr", 0x80, 0xFE));
    // Five properties make 16 + 1 + 1 + 1 + 5 = 24 bits, so all three flags are known, at a byte
    // boundary, when UpdateLayout runs.
    SetReadSplit(5);
}

// Each flag governs one field on its own. With only the dependence and OCR flags set, the
// sub-descriptors start after 3 + 2 + 2 = 7 bytes.
void M4AESDescriptor::UpdateLayout() {
    SetFieldsOmitted(kEsDependsOn, kEsDependsOn, FieldValue(kEsDependenceFlag) == 0);
    SetFieldsOmitted(kEsUrl, kEsUrl, FieldValue(kEsUrlFlag) == 0);
    SetFieldsOmitted(kEsOcrId, kEsOcrId, FieldValue(kEsOcrFlag) == 0);
}

// ------------------------------------------------- decoder configuration

namespace {
enum : uint32_t { kDcReserved = 3 };
}  // namespace

// The fixed part takes 1 + 1 + 3 + 4 + 4 = 13 bytes. No field's presence depends on another, so no
// read split is set.
M4ADecoderConfigDescriptor::M4ADecoderConfigDescriptor() : M4ADescriptor(0x04) {
    AddProperty(U8("objectTypeId"));
    AddProperty(Bits("streamType", 6));
    AddProperty(Bits("upStream", 1));
    AddProperty(Bits("reserved", 1));
    AddProperty(Bits("bufferSizeDB", 24));
    AddProperty(U32("maxBitrate"));
    AddProperty(U32("avgBitrate"));
    AddProperty(List("decSpecificInfo", 0x05, 0x05, false, true));
    AddProperty(List("profileLevelIndicationIndexDescr", 0x13, 0x13));
}

void M4ADecoderConfigDescriptor::Generate() { SetFieldValue(kDcReserved, 1); }

// ------------------------------------------------ decoder-specific information

M4ADecSpecificInfoDescriptor::M4ADecSpecificInfoDescriptor() : M4ADescriptor(0x05) {
    AddProperty(new M4ABytesProperty("info", 0));
}

// The bytes have no length of their own, so the declared size serves. Sizing has to come between
// the header, which supplies size_, and the read, which would otherwise take no bytes.
void M4ADecSpecificInfoDescriptor::Read(M4AByteIO& file) {
    ReadHeader(file);
    SizeBytesField(0, size_);
    ReadProperties(file, 0, kAll);
}

// ------------------------------------------------- sync-layer configuration

namespace {
enum : uint32_t {
    kSlPredefined = 0,
    kSlFirstFlag = 1,
    kSlUseTimeStamps = 6,
    kSlDurationFlag = 8,
    kSlTimeStampResolution = 9,
    kSlTimeStampLength = 11,
    kSlReserved = 18,
    kSlTimeScale = 19,
    kSlCompositionUnitDuration = 21,
    kSlStartDecoding = 22,
    kSlStartComposition = 23,
};
}  // namespace

// With predefined 0, the part up to "reserved" takes 16 bytes: predefined, eight flags in one
// byte, two 32-bit resolutions, four length bytes, and 4 + 5 + 5 + 2 bits in two more.
M4ASLConfigDescriptor::M4ASLConfigDescriptor() : M4ADescriptor(0x06) {
    AddProperty(U8("predefined"));
    AddProperty(Bits("useAccessUnitStartFlag", 1));
    AddProperty(Bits("useAccessUnitEndFlag", 1));
    AddProperty(Bits("useRandomAccessPointFlag", 1));
    AddProperty(Bits("hasRandomAccessUnitsOnlyFlag", 1));
    AddProperty(Bits("usePaddingFlag", 1));
    AddProperty(Bits("useTimeStampsFlag", 1));
    AddProperty(Bits("useIdleFlag", 1));
    AddProperty(Bits("durationFlag", 1));
    AddProperty(U32("timeStampResolution"));
    AddProperty(U32("OCRResolution"));
    AddProperty(U8("timeStampLength"));
    AddProperty(U8("OCRLength"));
    AddProperty(U8("AULength"));
    AddProperty(U8("instantBitrateLength"));
    AddProperty(Bits("degradationPriortyLength", 4));
    AddProperty(Bits("AUSeqNumLength", 5));
    AddProperty(Bits("packetSeqNumLength", 5));
    AddProperty(Bits("reserved", 2));
    AddProperty(U32("timeScale"));
    AddProperty(U16("accessUnitDuration"));
    AddProperty(U16("compositionUnitDuration"));
    AddProperty(Bits("startDecodingTimeStamp", 64));
    AddProperty(Bits("startCompositionTimeStamp", 64));
}

void M4ASLConfigDescriptor::Generate() {
    SetFieldValue(kSlPredefined, 2);
    SetFieldValue(kSlUseTimeStamps, 1);
    SetFieldValue(kSlReserved, 3);
}

// Reads in three steps, since each part decides the next: predefined tells whether flags and
// lengths follow, and those tell whether durations and time stamps do. One read split could not
// express this.
void M4ASLConfigDescriptor::Read(M4AByteIO& file) {
    ReadHeader(file);
    ReadProperties(file, kSlPredefined, 1);
    if (FieldValue(kSlPredefined) == 0) {
        SetFieldsOmitted(kSlFirstFlag, kSlReserved, false);
        ReadProperties(file, kSlFirstFlag, kSlReserved - kSlFirstFlag + 1);
    }
    UpdateLayout();
    // The time stamps need not end on a byte; the bits left over are
    // dropped when the next descriptor starts.
    ReadProperties(file, kSlTimeScale, kAll);
}

void M4ASLConfigDescriptor::UpdateLayout() {
    uint64_t predefined = FieldValue(kSlPredefined);
    if (predefined != 0) {
        // Hides everything after predefined first; the steps below then decide again about the
        // durations and time stamps, which a predefined form may still have.
        SetFieldsOmitted(kSlFirstFlag, kSlStartComposition, true);
        if (predefined == 1) {
            // The implied values are stored in omitted fields because the steps below take the
            // flag and length from there. Form 1 thus gets two 32-bit stamps: with durationFlag 0
            // its payload is 1 + 4 + 4 = 9 bytes.
            SetFieldValue(kSlUseTimeStamps, 0);
            SetFieldValue(kSlTimeStampResolution, 1000);
            SetFieldValue(kSlTimeStampLength, 32);
        } else if (predefined == 2) {
            SetFieldValue(kSlUseTimeStamps, 1);
        }
    } else {
        SetFieldsOmitted(kSlFirstFlag, kSlReserved, false);
        SetFieldValue(kSlReserved, 3);
    }
    SetFieldsOmitted(kSlTimeScale, kSlCompositionUnitDuration,
                     FieldValue(kSlDurationFlag) == 0);
    uint64_t width = FieldValue(kSlTimeStampLength);
    // The length is a byte and can say up to 255, but a field value holds 64 bits. A length of 200
    // gives stamps of 64 bits, while the length field keeps its 200.
    if (width > 64) width = 64;
    // The flag works in reverse: start stamps are present when useTimeStampsFlag is 0, provided
    // that their width is not 0.
    bool absent = FieldValue(kSlUseTimeStamps) != 0 || width == 0;
    for (uint32_t i = kSlStartDecoding; i <= kSlStartComposition; ++i) {
        // The cast relies on the constructor having made both positions with Bits.
        static_cast<M4ABitsProperty*>(properties_[i])->SetWidth(
            static_cast<uint8_t>(width));
        properties_[i]->SetOmitted(absent);
    }
}

// ------------------------------------------------- content identification

namespace {
enum : uint32_t { kCiCompatibility, kCiTypeFlag, kCiIdFlag, kCiProtected,
                  kCiReserved, kCiType, kCiIdType, kCiId };
}  // namespace

M4AContentIdDescriptor::M4AContentIdDescriptor() : M4ADescriptor(0x07) {
    AddProperty(Bits("compatibility", 2));
    AddProperty(Bits("contentTypeFlag", 1));
    AddProperty(Bits("contentIdFlag", 1));
    AddProperty(Bits("protectedContent", 1));
    AddProperty(Bits("reserved", 3));
    AddProperty(U8("contentType"));
    AddProperty(U8("contentIdType"));
    AddProperty(new M4ABytesProperty("contentId", 0));
}

void M4AContentIdDescriptor::Read(M4AByteIO& file) {
    ReadHeader(file);
    ReadProperties(file, kCiCompatibility, 1);
    // Another compatibility value announces a layout this reader does not
    // know: nothing more of the payload is read.
    if (FieldValue(kCiCompatibility) != 0) return;
    ReadProperties(file, kCiTypeFlag, kCiReserved - kCiTypeFlag + 1);
    UpdateLayout();
    // contentId takes what is left after the flag byte, contentIdType and, if flagged,
    // contentType: a size of 10 with contentTypeFlag 1 leaves 10 - 3 = 7 bytes. Without
    // contentIdFlag the sizing is skipped, because a payload of just the flag byte would give 1 -
    // 2 = -1 and fail.
    if (FieldValue(kCiIdFlag) != 0)
        SizeBytesField(kCiId, int64_t(size_) - (FieldValue(kCiTypeFlag) ? 3 : 2));
    ReadProperties(file, kCiType, kAll);
}

void M4AContentIdDescriptor::UpdateLayout() {
    SetFieldsOmitted(kCiType, kCiType, FieldValue(kCiTypeFlag) == 0);
    SetFieldsOmitted(kCiIdType, kCiId, FieldValue(kCiIdFlag) == 0);
}

// -------------------------------------- supplementary content identification

M4ASupplContentIdDescriptor::M4ASupplContentIdDescriptor() : M4ADescriptor(0x08) {
    AddProperty(new M4ABytesProperty("languageCode", 3));
    AddProperty(Counted("title"));
    AddProperty(Counted("value"));
}

// ----------------------------------------------------- IP and IPMP pointers

M4AIPIPointerDescriptor::M4AIPIPointerDescriptor() : M4ADescriptor(0x09) {
    AddProperty(U16("IPIESId"));
}

M4AIPMPPointerDescriptor::M4AIPMPPointerDescriptor() : M4ADescriptor(0x0A) {
    AddProperty(U8("IPMPDescriptorId"));
}

M4AIPMPDescriptor::M4AIPMPDescriptor() : M4ADescriptor(0x0B) {
    AddProperty(U8("IPMPDescriptorId"));
    AddProperty(U16("IPMPSType"));
    AddProperty(new M4ABytesProperty("IPMPData", 0));
}

// IPMPData gets what remains after 1 + 2 fixed bytes: a size of 3 leaves it empty, and a size of 2
// gives -1, which SizeBytesField rejects. The cast matters, as 2 - 3 in unsigned 32-bit arithmetic
// would wrap to 4294967295.
void M4AIPMPDescriptor::Read(M4AByteIO& file) {
    ReadHeader(file);
    SizeBytesField(2, int64_t(size_) - 3);
    ReadProperties(file, 0, kAll);
}

// ------------------------------------------------------------- registration

M4ARegistrationDescriptor::M4ARegistrationDescriptor() : M4ADescriptor(0x0D) {
    AddProperty(U32("formatIdentifier"));
    AddProperty(new M4ABytesProperty("additionalIdentificationInfo", 0));
}

// The 4 bytes of formatIdentifier come off the declared size, so a size of 12 leaves 8. A size
// below 4 fails before any field is read.
void M4ARegistrationDescriptor::Read(M4AByteIO& file) {
    ReadHeader(file);
    SizeBytesField(1, int64_t(size_) - 4);
    ReadProperties(file, 0, kAll);
}

// ---------------------------------------------------------- ES references

M4AESIDIncDescriptor::M4AESIDIncDescriptor() : M4ADescriptor(0x0E) {
    AddProperty(U32("id"));
}

M4AESIDRefDescriptor::M4AESIDRefDescriptor() : M4ADescriptor(0x0F) {
    AddProperty(U16("refIndex"));
}

// ------------------------------------------ profile-level indication index

M4AProfileLevelIndexDescriptor::M4AProfileLevelIndexDescriptor()
    : M4ADescriptor(0x13) {
    // Seven single bytes without flags or variable lengths, so the base's Read serves as it is.
    AddProperty(U8("profileLevelIndicationIndex"));
    AddProperty(U8("ODProfileLevelIndication"));
    AddProperty(U8("sceneProfileLevelIndication"));
    AddProperty(U8("audioProfileLevelIndication"));
    AddProperty(U8("visualProfileLevelIndication"));
    AddProperty(U8("graphicsProfileLevelIndication"));
    AddProperty(U8("MPEGJProfileLevelIndication"));
}

}  // namespace velmor
