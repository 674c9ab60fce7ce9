/*
 * Builds, reads and writes the structural atoms of an MP4 file, from the root down to the sample
 * table container. Constructors fix the order of the fields and the child types that are declared;
 * reading, writing and default creation then work through that list by index, so the field order
 * is the file layout. Where a count or a field's presence is not stored directly, the atom works
 * it out from the payload size or the flags before the shared base code runs. Atoms with
 * version-dependent widths add their layout only once the version is known. The root writes in
 * stages: file type and media header first, then the media's final size and the atoms behind it.
 */
#include "atoms/structure_atoms.h"

#include <cstring>

#include "foundation/error.h"
#include "foundation/path.h"
#include "properties/descriptor_property.h"

namespace velmor {

// Values 0 and 4 are 0x00010000, which is 1.0 in 16.16 fixed point. The last value is 0x40000000,
// which is 1.0 in 2.30 fixed point, the form the matrix's third column uses.
const uint8_t kUnityMatrix[36] = {
    0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
    0,    0,    0,    0,    0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0,
    0,    0,    0,    0,    0, 0, 0, 0, 0x40, 0x00, 0x00, 0x00,
};

// The earlier read-only state is put back rather than forced on, so this also works for a property
// that is still writable, such as a brand count before any read.
void SetGuardedInteger(M4AProperty* property, uint64_t value) {
    bool readOnly = property->IsReadOnly();
    property->SetReadOnly(false);
    property->SetValue(value, 0);
    property->SetReadOnly(readOnly);
}

// Does nothing when the property is not a bytes property. Otherwise it lifts the read-only state
// for the one assignment and then restores it.
void SetReservedBytes(M4AProperty* property, const uint8_t* data, uint32_t size) {
    M4ABytesProperty* bytes = AsBytes(property);
    if (!bytes) return;
    bool readOnly = bytes->IsReadOnly();
    bytes->SetReadOnly(false);
    bytes->SetValue(data, size, 0);
    bytes->SetReadOnly(readOnly);
}

namespace {

M4AFloatProperty* Fixed16_16(const char* name) {
    M4AFloatProperty* p = new M4AFloatProperty(name);
    p->SetFixed16_16(true);
    return p;
}

M4AFloatProperty* Fixed8_8(const char* name) {
    M4AFloatProperty* p = new M4AFloatProperty(name);
    p->SetFixed8_8(true);
    return p;
}

M4AStringProperty* FixedText(const char* name, uint32_t length) {
    M4AStringProperty* p = new M4AStringProperty(name);
    p->SetFixedLength(length);
    return p;
}

// A count computed from the payload size, clipped to 32 bits (a table of
// more rows than that can never fit the atom and fails its read anyway).
uint32_t ClipCount(uint64_t n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(n); }

// The current time in seconds since 1904, as the 32-bit fields of version 0
// hold it.
uint32_t Now32() { return static_cast<uint32_t>(GetMp4Time()); }

}  // namespace

// -------------------------------------------------------------------- root

M4ARootAtom::M4ARootAtom() {
    trailingByPositionOnly_ = true;
    DeclareChild("ftyp", true, true);
    DeclareChild("moov", true, true);
    DeclareChild("mdat", false, false);
    DeclareChild("free", false, false);
    DeclareChild("skip", false, false);
    DeclareChild("udta", false, false);
    DeclareChild("moof", false, false);
}

// Scans backwards with i one above the index, so the unsigned counter can stop at 0 without
// wrapping.
int32_t M4ARootAtom::IndexOfLastMdat() const {
    for (uint32_t i = children_.count; i > 0; --i)
        if (std::strcmp(children_.elements[i - 1]->GetType(), "mdat") == 0)
            return static_cast<int32_t>(i - 1);
    return -1;
}

// With no mdat, the -1 becomes 0xFFFFFFFF, which the checked operator[] rejects with the array
// error. Going through children_.elements here would lose that check.
M4AAtom* M4ARootAtom::LastMdat() {
    return children_[static_cast<uint32_t>(IndexOfLastMdat())];
}

// Children go out in list order. No match writes nothing and raises no error.
void M4ARootAtom::WriteChildrenOfType(const char* type, bool firstOnly) {
    for (uint32_t i = 0; i < children_.count; ++i) {
        M4AAtom* child = children_.elements[i];
        if (std::strcmp(child->GetType(), type) != 0) continue;
        child->Write();
        if (firstOnly) return;
    }
}

// Leaves the file ready for the media bytes: only the first ftyp is written, then the last mdat is
// opened with a 32-bit size. The caller's own choice of size form is ignored. Children other than
// these two have to be written separately.
void M4ARootAtom::StartWrite(bool) {
    WriteChildrenOfType("ftyp", true);
    LastMdat()->StartWrite(false);
}

void M4ARootAtom::WriteAtom() {}

// Closes the mdat before anything is written behind it. Only children after the last mdat follow:
// with ftyp, mdat, moov, free, last is 1 and moov and free are written. Children in front of the
// mdat are left to the caller.
void M4ARootAtom::EndWrite(bool) {
    uint32_t last = static_cast<uint32_t>(IndexOfLastMdat());
    children_[last]->EndWrite(false);
    for (uint32_t i = last + 1; i < children_.count; ++i) children_.elements[i]->Write();
}

// The moov is looked up before the mdat is touched, so a missing moov raises the error while the
// file is still unchanged.
void M4ARootAtom::FinishMediaAndRewriteMovie() {
    M4AAtom* moov = nullptr;
    for (uint32_t i = 0; i < children_.count && !moov; ++i)
        if (std::strcmp(children_.elements[i]->GetType(), "moov") == 0)
            moov = children_.elements[i];
    if (!moov) ThrowEmpty();
    LastMdat()->EndWrite(false);
    // Relies on startPosition from the moov's first writing. The second writing has to come out at
    // the same length, because whatever follows the moov in the file is not moved.
    file_->SetPosition(moov->startPosition);
    moov->Write();
}

// -------------------------------------------------------------------- ftyp

M4AFtypAtom::M4AFtypAtom() : M4AAtom("ftyp", false) {
    AddProperty(FixedText("majorBrand", 4));
    AddProperty(new M4AInteger32Property("minorVersion"));
    // The file stores no brand count. The property exists only to give the table its row count, so
    // it is omitted from reading and writing.
    brandCount_ = new M4AInteger32Property("compatibleBrandsCount");
    brandCount_->SetOmitted(true);
    AddProperty(brandCount_);
    brands_ = new M4ATableProperty("compatibleBrands", brandCount_);
    AddProperty(brands_);
    brands_->AddColumn(FixedText("brand", 4));
}

void M4AFtypAtom::Read() {
    // The major brand and minor version take 8 bytes and each brand takes 4: a payload of 20 gives
    // (20 - 8) / 4 = 3 brands. A payload under 8 gives 0 instead of wrapping. The count must be
    // set before the base read, which fills the table from it.
    uint64_t brands = payloadSize >= 8 ? (payloadSize - 8) / 4 : 0;
    SetGuardedInteger(brandCount_, ClipCount(brands));
    brandCount_->SetReadOnly(true);
    M4AAtom::Read();
}

void M4AFtypAtom::CreateDefaults() {
    M4AAtom::CreateDefaults();
    AsString(properties_[0])->SetTypedValue("mp42");
    M4AStringProperty* brand = AsString(brands_->Column(0));
    const char* defaults[2] = {"mp42", "isom"};
    // AddRow supplies the index of the row that receives the brand. The count set below must match
    // the number of defaults.
    for (const char* b : defaults) brand->SetTypedValue(b, brands_->AddRow());
    SetGuardedInteger(brandCount_, 2);
}

// ------------------------------------------------------ movie and track

M4AMoovAtom::M4AMoovAtom() : M4AAtom("moov", false) {
    DeclareChild("mvhd", true, true);
    DeclareChild("iods", true, true);
    DeclareChild("trak", true, false);
    DeclareChild("udta", false, false);
    DeclareChild("mvex", false, true);
}

M4AVersionedAtom::M4AVersionedAtom(const char* type) : M4AAtom(type, false) {
    AppendVersionFlags();
}

M4AProperty* M4AVersionedAtom::Time(const char* name, bool wide) {
    if (wide) return new M4AInteger64Property(name);
    return new M4AInteger32Property(name);
}

// Runs its body once per object, so a second read or a later CreateDefaults cannot append the
// fields twice. The first version seen therefore fixes the widths; only version 1 selects 64 bits.
void M4AVersionedAtom::EnsureLayout(uint8_t version) {
    if (layoutAdded_) return;
    layoutAdded_ = true;
    AddLayout(version == 1);
}

void M4AVersionedAtom::Read() {
    if (!file_) return;
    // Property 0 is the version, which has to be read alone because the width of the later fields
    // depends on it. The second read starts at property 1, the flags, and takes in whatever
    // AddLayout has just added.
    if (!ReadPropertiesOrKeepRaw(0, 1)) return;
    EnsureLayout(GetVersion());
    if (!ReadPropertiesOrKeepRaw(1, kAll)) return;
    KeepTrailingBytes();
}

void M4AVersionedAtom::CreateDefaults() {
    SetVersion(0);
    // The layout must exist before the base generates default values, and SetDefaults must come
    // last, or the generated values would replace its own.
    EnsureLayout(0);
    M4AAtom::CreateDefaults();
    SetDefaults();
}

M4AMvhdAtom::M4AMvhdAtom() : M4AVersionedAtom("mvhd") {}

void M4AMvhdAtom::AddLayout(bool wide) {
    AddProperty(Time("creationTime", wide));
    AddProperty(Time("modificationTime", wide));
    AddProperty(new M4AInteger32Property("timeScale"));
    AddProperty(Time("duration", wide));
    AddProperty(Fixed16_16("rate"));
    AddProperty(Fixed8_8("volume"));
    // These 70 bytes hold 10 reserved bytes, the 36-byte matrix and 24 further bytes. SetDefaults
    // depends on this split.
    AppendReservedBytes("reserved1", 70);
    AddProperty(new M4AInteger32Property("nextTrackId"));
}

void M4AMvhdAtom::SetDefaults() {
    uint32_t now = Now32();
    FindPropertyByName("creationTime")->SetValue(now);
    FindPropertyByName("modificationTime")->SetValue(now);
    // 1000 units per second, so movie durations count milliseconds.
    FindPropertyByName("timeScale")->SetValue(1000);
    AsFloat(FindPropertyByName("rate"))->SetTypedValue(1.0f);
    AsFloat(FindPropertyByName("volume"))->SetTypedValue(1.0f);
    uint8_t reserved[70] = {0};
    // The matrix occupies bytes 10 to 45 of the block; the 24 bytes behind it stay zero.
    std::memcpy(reserved + 10, kUnityMatrix, sizeof(kUnityMatrix));
    SetReservedBytes(FindPropertyByName("reserved1"), reserved, sizeof(reserved));
    FindPropertyByName("nextTrackId")->SetValue(1);
}

M4AIodsAtom::M4AIodsAtom() : M4AAtom("iods", false) {
    AppendVersionFlags();
    AddProperty(new M4ADescriptorProperty(nullptr, 0x10, 0x11, true, true));
}

M4ATrakAtom::M4ATrakAtom() : M4AAtom("trak", false) {
    DeclareChild("tkhd", true, true);
    DeclareChild("tref", false, true);
    DeclareChild("edts", false, true);
    DeclareChild("mdia", true, true);
    DeclareChild("udta", false, false);
}

M4ATkhdAtom::M4ATkhdAtom() : M4AVersionedAtom("tkhd") {}

void M4ATkhdAtom::AddLayout(bool wide) {
    AddProperty(Time("creationTime", wide));
    AddProperty(Time("modificationTime", wide));
    AddProperty(new M4AInteger32Property("trackId"));
    AppendReservedBytes("reserved1", 4);
    AddProperty(Time("duration", wide));
    AppendReservedBytes("reserved2", 12);
    AddProperty(Fixed8_8("volume"));
    // Two reserved bytes followed by the 36-byte matrix, 38 in all.
    AppendReservedBytes("reserved3", 38);
    AddProperty(Fixed16_16("width"));
    AddProperty(Fixed16_16("height"));
}

void M4ATkhdAtom::SetDefaults() {
    uint32_t now = Now32();
    FindPropertyByName("creationTime")->SetValue(now);
    FindPropertyByName("modificationTime")->SetValue(now);
    uint8_t reserved[38] = {0};
    // Offset 2 plus 36 bytes fills the block exactly, so a change to its length in AddLayout must
    // be matched here.
    std::memcpy(reserved + 2, kUnityMatrix, sizeof(kUnityMatrix));
    SetReservedBytes(FindPropertyByName("reserved3"), reserved, sizeof(reserved));
}

// ------------------------------------------------------- track references

M4ATrefAtom::M4ATrefAtom() : M4AAtom("tref", false) {
    DeclareChild("dpnd", false, true);
    DeclareChild("hint", false, true);
    DeclareChild("ipir", false, true);
    DeclareChild("mpod", false, true);
    DeclareChild("sync", false, true);
}

M4ATrackReferenceTypeAtom::M4ATrackReferenceTypeAtom(const char* type)
    : M4AAtom(type, false) {
    entryCount_ = new M4AInteger32Property("entryCount");
    // As with the brands in ftyp, the count is not in the file and only sizes the table.
    entryCount_->SetOmitted(true);
    AddProperty(entryCount_);
    M4ATableProperty* entries = new M4ATableProperty("entries", entryCount_);
    AddProperty(entries);
    entries->AddColumn(new M4AInteger32Property("trackId"));
}

void M4ATrackReferenceTypeAtom::Read() {
    // Each track ID takes 4 bytes, so a payload of 12 gives 3 rows. This has to precede the base
    // read, which uses the count.
    SetGuardedInteger(entryCount_, ClipCount(payloadSize / 4));
    entryCount_->SetReadOnly(true);
    M4AAtom::Read();
}

// --------------------------------------------------------------- edit list

M4AEdtsAtom::M4AEdtsAtom() : M4AAtom("edts", false) { DeclareChild("elst", true, true); }

M4AElstAtom::M4AElstAtom() : M4AVersionedAtom("elst") {
    M4AProperty* count = new M4AInteger32Property("entryCount");
    AddProperty(count);
    // The table starts without columns, since their widths depend on the version. AddLayout
    // supplies them after the version is read and before the rows are.
    entries_ = new M4ATableProperty("entries", count);
    AddProperty(entries_);
}

// A row takes 4 + 4 + 2 + 2 = 12 bytes in the narrow form and 8 + 8 + 2 + 2 = 20 in the wide one.
void M4AElstAtom::AddLayout(bool wide) {
    entries_->AddColumn(Time("segmentDuration", wide));
    entries_->AddColumn(Time("mediaTime", wide));
    entries_->AddColumn(new M4AInteger16Property("mediaRate"));
    entries_->AddColumn(new M4AInteger16Property("reserved"));
}

// ------------------------------------------------------------------- media

M4AMdiaAtom::M4AMdiaAtom() : M4AAtom("mdia", false) {
    DeclareChild("mdhd", true, true);
    DeclareChild("hdlr", true, true);
    DeclareChild("minf", true, true);
}

M4AMdhdAtom::M4AMdhdAtom() : M4AVersionedAtom("mdhd") {}

void M4AMdhdAtom::AddLayout(bool wide) {
    AddProperty(Time("creationTime", wide));
    AddProperty(Time("modificationTime", wide));
    AddProperty(new M4AInteger32Property("timeScale"));
    AddProperty(Time("duration", wide));
    AddProperty(new M4AInteger16Property("language"));
    AppendReservedBytes("reserved", 2);
}

// Only the two times are set here; time scale, duration and language keep what the base generated.
void M4AMdhdAtom::SetDefaults() {
    uint32_t now = Now32();
    FindPropertyByName("creationTime")->SetValue(now);
    FindPropertyByName("modificationTime")->SetValue(now);
}

M4AHdlrAtom::M4AHdlrAtom() : M4AAtom("hdlr", false) {
    AppendVersionFlags();
    AppendReservedBytes("reserved1", 4);
    AddProperty(FixedText("handlerType", 4));
    AppendReservedBytes("reserved2", 12);
    name_ = new M4AStringProperty("name");
    AddProperty(name_);
}

void M4AHdlrAtom::Read() {
    if (!file_) return;
    // Properties 0 to 4 are everything before the name, which is property 5. Adding a field in the
    // constructor shifts these indexes.
    if (!ReadPropertiesOrKeepRaw(0, 5)) return;
    uint64_t pos = file_->GetPosition();
    if (pos >= endPosition) {
        // No name at all: none is written back either, until one is set.
        name_->SetOmitted(true);
        SeekToEnd();
        return;
    }
    uint8_t n = 0;
    // Peeking leaves the position at the start of the name, so either form below can still read it
    // from there. With 6 bytes left and a first byte of 5, the name is counted; any other first
    // byte means plain text.
    file_->PeekBytes(&n, 1);
    if (endPosition - pos == uint64_t(n) + 1) {
        // A length byte followed by exactly the rest of the atom.
        name_->SetCounted(true);
        bool ok = ReadPropertiesOrKeepRaw(5, 1);
        // Cleared whether or not the read succeeded, so the counted form applies to this one read
        // only.
        name_->SetCounted(false);
        if (!ok) return;
    } else if (!ReadProperties(5, 1)) {
        // A name that fills the rest of the atom without a terminator is
        // read as a text of that fixed length and written back the same way.
        uint64_t rest = endPosition - pos;
        if (rest > 0xFFFFFFFFu) {
            KeepPayloadRaw();
            return;
        }
        // The failed attempt may have moved the position, so the name is read again from its first
        // byte.
        file_->SetPosition(pos);
        name_->SetFixedLength(static_cast<uint32_t>(rest));
        if (!ReadPropertiesOrKeepRaw(5, 1)) return;
    }
    KeepTrailingBytes();
}

void M4AHdlrAtom::WriteAtom() {
    // A name set after a read that found none makes the field present again. Without this the new
    // name would not be written.
    if (name_->IsOmitted() && name_->GetTypedValue()) name_->SetOmitted(false);
    M4AAtom::WriteAtom();
}

// ------------------------------------------------------ media information

M4AMinfAtom::M4AMinfAtom() : M4AAtom("minf", false) {
    DeclareChild("vmhd", false, true);
    DeclareChild("smhd", false, true);
    DeclareChild("hmhd", false, true);
    DeclareChild("nmhd", false, true);
    DeclareChild("dinf", true, true);
    DeclareChild("stbl", true, true);
}

M4AVmhdAtom::M4AVmhdAtom() : M4AAtom("vmhd", false) {
    AppendVersionFlags();
    AppendReservedBytes("reserved", 8);
}

void M4AVmhdAtom::CreateDefaults() {
    M4AAtom::CreateDefaults();
    // The standard requires flag value 1 for this header. It is set after the base defaults so
    // that they cannot overwrite it.
    SetFlags(1);
}

M4ASmhdAtom::M4ASmhdAtom() : M4AAtom("smhd", false) {
    AppendVersionFlags();
    AppendReservedBytes("reserved", 4);
}

M4AHmhdAtom::M4AHmhdAtom() : M4AAtom("hmhd", false) {
    AppendVersionFlags();
    AddProperty(new M4AInteger16Property("maxPduSize"));
    AddProperty(new M4AInteger16Property("avgPduSize"));
    AddProperty(new M4AInteger32Property("maxBitRate"));
    AddProperty(new M4AInteger32Property("avgBitRate"));
    AddProperty(new M4AInteger32Property("slidingAvgBitRate"));
}

M4ANmhdAtom::M4ANmhdAtom() : M4AAtom("nmhd", false) { AppendVersionFlags(); }

// -------------------------------------------------------- data references

M4ADinfAtom::M4ADinfAtom() : M4AAtom("dinf", false) { DeclareChild("dref", true, true); }

M4ADrefAtom::M4ADrefAtom() : M4AAtom("dref", false) {
    AppendVersionFlags();
    M4AProperty* count = new M4AInteger32Property("entryCount");
    AddProperty(count);
    count->SetReadOnly(true);
    DeclareChild("url ", false, false);
    DeclareChild("urn ", false, false);
}

void M4ADrefAtom::Read() {
    M4AAtom::Read();
    // With the payload kept raw, the count and children do not describe it, so they are left
    // alone.
    if (keptRaw_) return;
    M4AProperty* count = properties_[2];
    // Property 2 follows version and flags. The number of children actually read wins over the
    // stored count, and a count that already agrees is not set again.
    if (count->GetValue(0) != children_.count) SetGuardedInteger(count, children_.count);
}

M4AUrlAtom::M4AUrlAtom() : M4AAtom("url ", false) {
    AppendVersionFlags();
    location_ = new M4AStringProperty("location");
    AddProperty(location_);
}

void M4AUrlAtom::Read() {
    if (!file_) return;
    if (!ReadPropertiesOrKeepRaw(0, 2)) return;
    // Flag bit 0: the media is in this file and no location follows.
    if ((GetFlags() & 1) == 0 && !ReadPropertiesOrKeepRaw(2, 1)) return;
    KeepTrailingBytes();
}

void M4AUrlAtom::WriteAtom() {
    // The flag follows the location, not the reverse: setting a location on an atom with flags 1
    // writes flags 0 plus the text, and having none writes bit 0 and no text. Other flag bits are
    // kept. A raw payload skips this because its fields are not what gets written.
    if (!keptRaw_) {
        uint32_t flags = GetFlags();
        if (location_->GetTypedValue()) {
            SetFlags(flags & ~1u);
            location_->SetOmitted(false);
        } else {
            SetFlags(flags | 1u);
            location_->SetOmitted(true);
        }
    }
    M4AAtom::WriteAtom();
}

M4AUrnAtom::M4AUrnAtom() : M4AAtom("urn ", false) {
    AppendVersionFlags();
    AddProperty(new M4AStringProperty("name"));
    location_ = new M4AStringProperty("location");
    AddProperty(location_);
}

void M4AUrnAtom::Read() {
    if (!file_) return;
    // Version, flags and name. Whether property 3, the location, exists is decided by the bytes
    // that remain.
    if (!ReadPropertiesOrKeepRaw(0, 3)) return;
    if (file_->GetPosition() < endPosition) {
        if (!ReadPropertiesOrKeepRaw(3, 1)) return;
    } else {
        // The location is optional: without one in the file none is
        // written back, until one is set.
        location_->SetOmitted(true);
    }
    KeepTrailingBytes();
}

void M4AUrnAtom::WriteAtom() {
    if (location_->IsOmitted() && location_->GetTypedValue()) location_->SetOmitted(false);
    M4AAtom::WriteAtom();
}

// ------------------------------------------------------------ sample table

M4AStblAtom::M4AStblAtom() : M4AAtom("stbl", false) {
    DeclareChild("stsd", true, true);
    DeclareChild("stts", true, true);
    DeclareChild("ctts", false, true);
    DeclareChild("stsz", true, true);
    DeclareChild("stsc", true, true);
    // Chunk offsets may be 32-bit in stco or 64-bit in co64, so neither is declared as required.
    DeclareChild("stco", false, true);
    DeclareChild("co64", false, true);
    DeclareChild("stss", false, true);
    DeclareChild("stsh", false, true);
    DeclareChild("stdp", false, true);
}

void M4AStblAtom::CreateDefaults() {
    M4AAtom::CreateDefaults();
    // Because stco is not a required child, a new table gets one explicitly.
    M4AAtom* stco = CreateAtom(nullptr, "stco");
    try {
        AppendChild(stco);
    } catch (...) {
        // Until AppendChild succeeds this method still owns the atom and must delete it. The
        // defaults are made outside the try block because the atom then belongs to the tree.
        delete stco;
        throw;
    }
    stco->CreateDefaults();
}

// ------------------------------------------------------ media data, free

M4AMdatAtom::M4AMdatAtom() : M4AAtom("mdat", false) {}

void M4AMdatAtom::Read() {
    // Skips the media without loading it; an atom with no file has nothing to skip.
    if (file_) SeekToEnd();
}

void M4AMdatAtom::WriteAtom() {}

M4AFreeAtom::M4AFreeAtom() : M4AAtom("free", false) {}

void M4AFreeAtom::Read() {
    if (file_) SeekToEnd();
}

void M4AFreeAtom::WriteAtom() {
    if (!file_) return;
    // A 32-bit size counts its own 8-byte header, so the largest payload it can express is
    // 0xFFFFFFFF - 8 = 0xFFFFFFF7. One byte more needs the 64-bit form.
    bool use64 = payloadSize > 0xFFFFFFF7u;
    StartWrite(use64);
    uint64_t end = file_->GetPosition() + payloadSize;
    // The payload is a gap that keeps whatever bytes the file holds there.
    // Where the gap runs past the end of the file, its last byte is written
    // so that the file holds the whole atom (the rest reads as zeros).
    uint64_t size = 0;
    // If the payload starts at 108 with 100 bytes and the file ends at 150, end is 208 and a zero
    // at 207 extends the file to 208. An empty payload is excluded because end - 1 would then be
    // the header's last byte.
    if (payloadSize > 0 && file_->stream && file_->stream->Size(&size) && end > size) {
        file_->SetPosition(end - 1);
        file_->WriteUInt8(0);
    }
    // Needed on both paths, so that the atom is closed at the end of its gap and the next one
    // starts there. EndWrite must get the same use64 as StartWrite, since that fixed the header's
    // form.
    file_->SetPosition(end);
    EndWrite(use64);
}

}  // namespace velmor
