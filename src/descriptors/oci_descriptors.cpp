/*
 * Lays out the content information descriptors and the QoS descriptor with its qualifiers as
 * property lists for the base class to read and write. In the keyword, short-text and
 * expanded-text classes one flag sets the character width of the texts, so it is read before the
 * split and UpdateLayout passes it on to the strings and table columns. The classification and
 * rating classes instead size a trailing byte field from the declared size. Repeated entries are
 * tables tied to a count property that stands before them in the list.
 */
#include "descriptors/oci_descriptors.h"

#include "properties/descriptor_property.h"
#include "properties/table.h"

namespace velmor {

namespace {

M4AProperty* Bits(const char* name, uint8_t width) {
    return new M4ABitsProperty(name, width);
}
// Returns the string type, not the base type, because the expanded text constructor calls a string
// method on the result.
M4AStringProperty* Counted(const char* name) {
    return new M4AStringProperty(name, true, false);
}
M4AProperty* LanguageCode() { return new M4ABytesProperty("languageCode", 3); }

// Texts are two bytes a character exactly when "isUTF8String" is 0.
void SetWidth(M4AProperty* text, uint64_t isUtf8) {
    M4AStringProperty* s = AsString(text);
    // A property that AsString does not recognise as a string is left unchanged.
    if (s) s->SetWideCharacters(isUtf8 == 0);
}

// Fields shared by the keyword, short-text and expanded-text descriptors.
enum : uint32_t { kLanguageCode, kIsUtf8, kTextReserved, kTextRest };

}  // namespace

// --------------------------------------------------- content classification

M4AContentClassificationDescriptor::M4AContentClassificationDescriptor()
    : M4ADescriptor(0x40) {
    AddProperty(new M4AInteger32Property("classificationEntity"));
    AddProperty(new M4AInteger16Property("classificationTable"));
    AddProperty(new M4ABytesProperty("contentClassificationData", 0));
}

// The fixed fields take 4 + 2 = 6 bytes, so a size of 10 leaves 4 for the data. A size of 5 gives
// -1 and fails before any field is read.
void M4AContentClassificationDescriptor::Read(M4AByteIO& file) {
    ReadHeader(file);
    SizeBytesField(2, int64_t(size_) - 6);
    ReadProperties(file, 0, kAll);
}

// ------------------------------------------------------------------ keyword

M4AKeywordDescriptor::M4AKeywordDescriptor() : M4ADescriptor(0x41) {
    AddProperty(LanguageCode());
    AddProperty(Bits("isUTF8String", 1));
    AddProperty(Bits("reserved", 7));
    // The count is both a field of its own and the table's row count. It has to be added before
    // the table, so that it is read first.
    M4AProperty* count = new M4AInteger8Property("keywordCount");
    AddProperty(count);
    M4ATableProperty* keywords = new M4ATableProperty("keywords", count);
    AddProperty(keywords);
    keywords->AddColumn(Counted("string"));
    // Reading pauses after the language code and isUTF8String, because the character width must be
    // set before any keyword is read.
    SetReadSplit(2);
}

void M4AKeywordDescriptor::UpdateLayout() {
    // The cast and the index 4 depend on the constructor's order: language code, flag, reserved
    // bits, count, table. The width is set on the column, so one call covers the keywords of all
    // rows.
    M4ATableProperty* keywords = static_cast<M4ATableProperty*>(properties_[4]);
    SetWidth(keywords->Column(0), FieldValue(kIsUtf8));
}

// ------------------------------------------------------------------- rating

M4ARatingDescriptor::M4ARatingDescriptor() : M4ADescriptor(0x42) {
    AddProperty(new M4AInteger32Property("ratingEntity"));
    AddProperty(new M4AInteger16Property("ratingCriteria"));
    AddProperty(new M4ABytesProperty("ratingInfo", 0));
}

// Sized like the classification data: ratingInfo gets the declared size less 4 + 2 bytes.
void M4ARatingDescriptor::Read(M4AByteIO& file) {
    ReadHeader(file);
    SizeBytesField(2, int64_t(size_) - 6);
    ReadProperties(file, 0, kAll);
}

// ----------------------------------------------------------------- language

M4ALanguageDescriptor::M4ALanguageDescriptor() : M4ADescriptor(0x43) {
    AddProperty(LanguageCode());
}

// --------------------------------------------------------------- short text

M4AShortTextDescriptor::M4AShortTextDescriptor() : M4ADescriptor(0x44) {
    AddProperty(LanguageCode());
    AddProperty(Bits("isUTF8String", 1));
    AddProperty(Bits("reserved", 7));
    AddProperty(Counted("eventName"));
    AddProperty(Counted("eventText"));
    SetReadSplit(2);
}

// Both texts follow the one flag. They stand at positions 3 and 4, directly after the reserved
// bits.
void M4AShortTextDescriptor::UpdateLayout() {
    uint64_t isUtf8 = FieldValue(kIsUtf8);
    SetWidth(properties_[kTextRest], isUtf8);
    SetWidth(properties_[kTextRest + 1], isUtf8);
}

// ------------------------------------------------------------ expanded text

M4AExpandedTextDescriptor::M4AExpandedTextDescriptor() : M4ADescriptor(0x45) {
    AddProperty(LanguageCode());
    AddProperty(Bits("isUTF8String", 1));
    AddProperty(Bits("reserved", 7));
    M4AProperty* count = new M4AInteger8Property("itemCount");
    AddProperty(count);
    M4ATableProperty* items = new M4ATableProperty("items", count);
    AddProperty(items);
    items->AddColumn(Counted("itemDescription"));
    items->AddColumn(Counted("itemText"));
    M4AStringProperty* nonItem = Counted("nonItemText");
    // Of the texts built here, this is the one given an extended count.
    nonItem->SetExtendedCount(true);
    AddProperty(nonItem);
    SetReadSplit(2);
}

// The flag reaches three places: both columns of the table at position 4 and the separate text at
// position 5. A text added to the constructor needs a SetWidth call here too.
void M4AExpandedTextDescriptor::UpdateLayout() {
    uint64_t isUtf8 = FieldValue(kIsUtf8);
    M4ATableProperty* items = static_cast<M4ATableProperty*>(properties_[4]);
    SetWidth(items->Column(0), isUtf8);
    SetWidth(items->Column(1), isUtf8);
    SetWidth(properties_[5], isUtf8);
}

// ------------------------------------------------------------------ creator

M4ACreatorDescriptor::M4ACreatorDescriptor(uint8_t tag) : M4ADescriptor(tag) {
    M4AProperty* count = new M4AInteger8Property("creatorCount");
    AddProperty(count);
    // The UTF-8 flag is a column here, so each creator carries its own and one width set for the
    // whole table would not fit. This is why the rows need a table class of their own.
    M4ATableProperty* creators = new M4ACreatorTableProperty("creators", count);
    AddProperty(creators);
    creators->AddColumn(LanguageCode());
    creators->AddColumn(Bits("isUTF8String", 1));
    creators->AddColumn(Bits("reserved", 7));
    creators->AddColumn(Counted("name"));
}

// ------------------------------------------------------------ creation date

M4ACreationDateDescriptor::M4ACreationDateDescriptor(uint8_t tag)
    : M4ADescriptor(tag) {
    // 40 bits make a payload of 5 bytes.
    AddProperty(Bits("contentCreationDate", 40));
}

// ------------------------------------------------------------- SMPTE camera

M4ASmpteCameraDescriptor::M4ASmpteCameraDescriptor() : M4ADescriptor(0x4A) {
    M4AProperty* count = new M4AInteger8Property("parameterCount");
    AddProperty(count);
    // A row takes 1 + 4 = 5 bytes, so three parameters make a payload of 1 + 3 * 5 = 16 bytes.
    M4ATableProperty* parameters = new M4ATableProperty("parameters", count);
    AddProperty(parameters);
    parameters->AddColumn(new M4AInteger8Property("id"));
    parameters->AddColumn(new M4AInteger32Property("value"));
}

// ---------------------------------------------------------------------- QoS

M4AQosDescriptor::M4AQosDescriptor() : M4ADescriptor(0x0C) {
    AddProperty(new M4AInteger8Property("predefined"));
    AddProperty(new M4AQosQualifierProperty("qualifiers", 1, 255, false, false));
}

namespace {
struct QualifierField {
    uint8_t tag;
    const char* name;
};
// The field of each qualifier; "lossProb" (tag 3) is a float, the others
// are 32-bit integers.
const QualifierField kQualifierFields[] = {
    {0x01, "maxDelay"},  {0x02, "prefMaxDelay"}, {0x03, "lossProb"},
    {0x04, "maxGapLoss"}, {0x41, "maxAUSize"},   {0x42, "avgAUSize"},
    {0x43, "maxAURate"},
};
}  // namespace

// Searches the same table as the constructor, so a new row makes a tag known and gives it its
// field at once. CreateQosQualifier asks this before it constructs a qualifier.
bool M4AQosQualifier::IsKnownTag(uint8_t tag) {
    for (const QualifierField& f : kQualifierFields)
        if (f.tag == tag) return true;
    return false;
}

// Adds the one field that belongs to the tag. A tag outside the table would leave the list empty.
M4AQosQualifier::M4AQosQualifier(uint8_t tag) : M4ADescriptor(tag) {
    for (const QualifierField& f : kQualifierFields) {
        if (f.tag != tag) continue;
        if (tag == 0x03)
            AddProperty(new M4AFloatProperty(f.name));
        else
            AddProperty(new M4AInteger32Property(f.name));
        break;
    }
}

}  // namespace velmor
