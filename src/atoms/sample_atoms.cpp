/*
 * Sets up the atoms that describe a track's samples: the sample description with its entry types,
 * the sample tables, and the elementary stream atom. Constructors state the layout by adding
 * properties and columns in file order and declaring children, and the base class reads and writes
 * from that statement. Read is overridden where a count or the presence of a table must be worked
 * out, and CreateDefaults where a new entry needs values other than zero. The table rows are
 * deferred, so work that depends on them hangs on their decoding and not on the atom's read.
 */
#include "atoms/sample_atoms.h"

#include "atoms/structure_atoms.h"
#include "properties/descriptor_property.h"

namespace velmor {

// ------------------------------------------------------ sample description

M4AStsdAtom::M4AStsdAtom() : M4AAtom("stsd", false) {
    AppendVersionFlags();
    M4AProperty* count = new M4AInteger32Property("entryCount");
    AddProperty(count);
    count->SetReadOnly(true);
    // Each entry type is optional and may occur more than once, so a description can hold several
    // entries of one format.
    DeclareChild("mp4a", false, false);
    DeclareChild("enca", false, false);
    DeclareChild("mp4s", false, false);
    DeclareChild("mp4v", false, false);
    DeclareChild("encv", false, false);
    DeclareChild("rtp ", false, false);
    DeclareChild("alac", false, false);
    DeclareChild("ac-3", false, false);
    DeclareChild("ec-3", false, false);
    DeclareChild("Opus", false, false);
    DeclareChild("fLaC", false, false);
    for (uint32_t i = 0; i < kSoundEntryTypeCount; ++i)
        DeclareChild(kSoundEntryTypes[i], false, false);
}

// Makes entryCount agree with the children really read: a stored count of 3 with two entries found
// becomes 2. An atom kept as raw bytes is left as it is.
void M4AStsdAtom::Read() {
    M4AAtom::Read();
    if (keptRaw_) return;
    // Version and flags take indexes 0 and 1, which puts entryCount at 2.
    M4AProperty* count = properties_[2];
    if (count->GetValue(0) != children_.count) SetGuardedInteger(count, children_.count);
}

// ----------------------------------------------------------- sample tables

namespace {

// The rows of stsc, whose omitted fourth column "firstSample" is the number
// of each entry's first sample: filled in one pass over the rows, in
// unsigned 32-bit arithmetic, whenever rows are decoded from the file.
class M4AChunkRunTable : public M4ATableProperty {
public:
    M4AChunkRunTable(const char* name, M4AProperty* count) : M4ATableProperty(name, count) {}

protected:
    // Relies on the column order set up by M4AStscAtom: 0 first chunk, 1 samples per chunk, 3
    // first sample.
    void RowsDecoded() override {
        if (columns_.count < 4) return;
        M4AArray<uint32_t>& firstChunk =
            static_cast<M4AInteger32Property*>(columns_.elements[0])->Values();
        M4AArray<uint32_t>& perChunk =
            static_cast<M4AInteger32Property*>(columns_.elements[1])->Values();
        M4AArray<uint32_t>& firstSample =
            static_cast<M4AInteger32Property*>(columns_.elements[3])->Values();
        uint32_t n = firstSample.count;
        // The source columns must cover each row to be filled, or the loop would read past their
        // ends.
        if (firstChunk.count < n || perChunk.count < n) return;
        // Samples count from 1. With first chunks 1, 3, 4 and 10, 5, 2 samples per chunk, the
        // results are 1, then 1 + 2 * 10 = 21, then 21 + 1 * 5 = 26. The last row has no
        // successor, so its run adds nothing.
        uint32_t s = 1;
        for (uint32_t i = 0; i < n; ++i) {
            firstSample.elements[i] = s;
            if (i + 1 < n)
                s += (firstChunk.elements[i + 1] - firstChunk.elements[i]) *
                     perChunk.elements[i];
        }
    }
};

}  // namespace

// The table takes its row count from entryCount, which therefore comes before it. Derived
// constructors add the columns; chunkRuns picks the table that also computes first samples.
M4ASampleTableAtom::M4ASampleTableAtom(const char* type, bool chunkRuns)
    : M4AAtom(type, false) {
    AppendVersionFlags();
    entryCount_ = new M4AInteger32Property("entryCount");
    AddProperty(entryCount_);
    entries_ = chunkRuns ? new M4AChunkRunTable("entries", entryCount_)
                         : new M4ATableProperty("entries", entryCount_);
    AddProperty(entries_);
    // Sample tables run to millions of rows that a read mostly never uses.
    entries_->AllowDeferredRows();
}

M4ASttsAtom::M4ASttsAtom() : M4ASampleTableAtom("stts") {
    entries_->AddColumn(new M4AInteger32Property("sampleCount"));
    entries_->AddColumn(new M4AInteger32Property("sampleDelta"));
}

M4ACttsAtom::M4ACttsAtom() : M4ASampleTableAtom("ctts") {
    entries_->AddColumn(new M4AInteger32Property("sampleCount"));
    entries_->AddColumn(new M4AInteger32Property("sampleOffset"));
}

M4AStszAtom::M4AStszAtom() : M4AAtom("stsz", false) {
    AppendVersionFlags();
    sampleSize_ = new M4AInteger32Property("sampleSize");
    AddProperty(sampleSize_);
    M4AProperty* count = new M4AInteger32Property("sampleCount");
    AddProperty(count);
    entries_ = new M4ATableProperty("entries", count);
    AddProperty(entries_);
    entries_->AllowDeferredRows();
    entries_->AddColumn(new M4AInteger32Property("sampleSize"));
}

// Reads in two steps, because the sample size decides whether a table follows. Properties 0 to 3
// are version, flags, sampleSize and sampleCount; property 4 is the table. A size of 1024 omits
// the table, while 0 means that each sample has its own row.
void M4AStszAtom::Read() {
    if (!file_) return;
    if (!ReadPropertiesOrKeepRaw(0, 4)) return;
    // A common sample size leaves no size table in the file.
    entries_->SetOmitted(sampleSize_->GetValue(0) != 0);
    if (!ReadPropertiesOrKeepRaw(4, kAll)) return;
    KeepTrailingBytes();
}

// Decides again on writing, since sampleSize may have been set after the read or on an atom that
// was never read.
void M4AStszAtom::WriteAtom() {
    entries_->SetOmitted(sampleSize_->GetValue(0) != 0);
    M4AAtom::WriteAtom();
}

M4AStscAtom::M4AStscAtom() : M4ASampleTableAtom("stsc", true) {
    entries_->AddColumn(new M4AInteger32Property("firstChunk"));
    entries_->AddColumn(new M4AInteger32Property("samplesPerChunk"));
    entries_->AddColumn(new M4AInteger32Property("sampleDescriptionIndex"));
    M4AProperty* firstSample = new M4AInteger32Property("firstSample");
    // This column is computed and not stored, so a row in the file has only the three fields
    // above.
    firstSample->SetOmitted(true);
    entries_->AddColumn(firstSample);
}

M4AStcoAtom::M4AStcoAtom() : M4ASampleTableAtom("stco") {
    entries_->AddColumn(new M4AInteger32Property("chunkOffset"));
}

// Differs from stco in its 64-bit column, for chunk offsets that do not fit in 32 bits.
M4ACo64Atom::M4ACo64Atom() : M4ASampleTableAtom("co64") {
    entries_->AddColumn(new M4AInteger64Property("chunkOffset"));
}

M4AStssAtom::M4AStssAtom() : M4ASampleTableAtom("stss") {
    entries_->AddColumn(new M4AInteger32Property("sampleNumber"));
}

M4AStshAtom::M4AStshAtom() : M4ASampleTableAtom("stsh") {
    entries_->AddColumn(new M4AInteger32Property("shadowedSampleNumber"));
    entries_->AddColumn(new M4AInteger32Property("syncSampleNumber"));
}

M4AStdpAtom::M4AStdpAtom() : M4ASampleTableAtom("stdp") {
    // The file stores no count for this table; the property exists only to give the table its row
    // count.
    entryCount_->SetOmitted(true);
    entries_->AddColumn(new M4AInteger16Property("priority"));
}

void M4AStdpAtom::Read() {
    // The priorities fill the payload after version and flags.
    uint64_t n = payloadSize >= 4 ? (payloadSize - 4) / 2 : 0;
    // Must come before the base read, which needs the row count. A payload of 10 bytes gives (10 -
    // 4) / 2 = 3 rows, one under 4 bytes gives none, and larger results are capped at the 32-bit
    // maximum.
    SetGuardedInteger(entryCount_, n > 0xFFFFFFFFu ? 0xFFFFFFFFu : n);
    entryCount_->SetReadOnly(true);
    M4AAtom::Read();
}

// ----------------------------------------------------------- sample entries

namespace {

// The name must be that of a property the atom's constructor added, as the lookup result is used
// directly.
void SetNamed(M4AAtom* atom, const char* name, uint64_t value) {
    atom->FindPropertyByName(name)->SetValue(value, 0);
}

}  // namespace

M4AMp4aAtom::M4AMp4aAtom() : M4AAudioEntryAtom("mp4a") {
    DeclareChild("esds", true, true);
    DeclareChild("wave", false, true);
}

M4AEncaAtom::M4AEncaAtom() : M4AAtom("enca", false) {
    AppendReservedBytes("reserved1", 6);
    AddProperty(new M4AInteger16Property("dataReferenceIndex"));
    AppendReservedBytes("reserved2", 16);
    // The upper half of the 16.16 fixed-point sample rate; the two reserved bytes after it are the
    // fraction.
    AddProperty(new M4AInteger16Property("timeScale"));
    AppendReservedBytes("reserved3", 2);
    DeclareChild("esds", true, true);
    DeclareChild("sinf", true, true);
}

void M4AEncaAtom::CreateDefaults() {
    M4AAtom::CreateDefaults();
    // Data reference indexes count from 1, so this points to the first entry.
    SetNamed(this, "dataReferenceIndex", 1);
    // Channel count 2 and sample size 16 inside the reserved block.
    const uint8_t reserved[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x10, 0, 0, 0, 0};
    SetReservedBytes(FindPropertyByName("reserved2"), reserved, sizeof(reserved));
}

M4AMp4sAtom::M4AMp4sAtom() : M4AAtom("mp4s", false) {
    AppendReservedBytes("reserved1", 6);
    AddProperty(new M4AInteger16Property("dataReferenceIndex"));
    DeclareChild("esds", true, true);
}

void M4AMp4sAtom::CreateDefaults() {
    M4AAtom::CreateDefaults();
    SetNamed(this, "dataReferenceIndex", 1);
}

M4AMp4vAtom::M4AMp4vAtom() : M4AMp4vAtom("mp4v") {}

// The layout shared by mp4v and encv, which differ in type and in the sinf child.
M4AMp4vAtom::M4AMp4vAtom(const char* type) : M4AAtom(type, false) {
    AppendReservedBytes("reserved1", 6);
    AddProperty(new M4AInteger16Property("dataReferenceIndex"));
    AppendReservedBytes("reserved2", 16);
    AddProperty(new M4AInteger16Property("width"));
    AddProperty(new M4AInteger16Property("height"));
    AppendReservedBytes("reserved3", 14);
    M4AStringProperty* compressor = new M4AStringProperty("compressorName");
    // The name takes 32 bytes whatever its length, which keeps the fields behind it at their
    // offsets.
    compressor->SetFixedLength(32);
    AddProperty(compressor);
    AppendReservedBytes("reserved4", 4);
    DeclareChild("esds", true, true);
}

void M4AMp4vAtom::CreateDefaults() {
    M4AAtom::CreateDefaults();
    SetNamed(this, "dataReferenceIndex", 1);
    // 72 dots per inch both ways, a reserved word, one frame per sample.
    const uint8_t resolution[14] = {0x00, 0x48, 0x00, 0x00, 0x00, 0x48, 0x00,
                                    0x00, 0,    0,    0,    0,    0x00, 0x01};
    // The resolutions are 16.16 fixed point: 0x00480000 is 72.0.
    SetReservedBytes(FindPropertyByName("reserved3"), resolution, sizeof(resolution));
    // Depth 24, pre-defined -1.
    const uint8_t depth[4] = {0x00, 0x18, 0xFF, 0xFF};
    SetReservedBytes(FindPropertyByName("reserved4"), depth, sizeof(depth));
}

M4AEncvAtom::M4AEncvAtom() : M4AMp4vAtom("encv") { DeclareChild("sinf", true, true); }

// --------------------------------------------------- elementary stream

M4AEsdsAtom::M4AEsdsAtom() : M4AAtom("esds", false) {
    AppendVersionFlags();
    // 0x03 is the tag of the ES descriptor in MPEG-4 Systems, which follows version and flags.
    AddProperty(new M4ADescriptorProperty(nullptr, 0x03, 0x03, true, true));
}

}  // namespace velmor
