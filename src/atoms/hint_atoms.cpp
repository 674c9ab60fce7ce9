/*
 * Builds the RTP hint, movie-fragment and protection atoms from typed properties and declared
 * children, mostly in constructors, and leaves plain reading and writing to the M4AAtom base. Some
 * layouts are known only later: hnti and rtp look at the atoms above them, while tfhd and trun
 * read their flags first and then add the matching fields. Those four remember in a bool that the
 * layout was added, so a repeated call does not add it twice. SDP text passes through a pair of
 * helpers that bound it by the atom's size instead of a terminator.
 */
#include "atoms/hint_atoms.h"

#include <cstring>

#include "foundation/alloc.h"
#include "foundation/error.h"
#include "properties/table.h"

namespace velmor {

namespace {

void AddInteger32(M4AAtom* atom, const char* name) {
    atom->AddProperty(new M4AInteger32Property(name));
}

void AddInteger64(M4AAtom* atom, const char* name) {
    atom->AddProperty(new M4AInteger64Property(name));
}

// Reads the bytes from the position to the end of the atom as `text`. The
// text ends at the first zero byte; whatever follows it (that zero included)
// is kept as the atom's trailing block, so a save writes every byte back.
void ReadTextToEnd(M4AAtom* atom, M4AStringProperty* text) {
    M4AByteIO* file = atom->GetFile();
    uint64_t start = file->GetPosition();
    // A position at or past the end gives 0 here; the bare subtraction would wrap to a huge
    // unsigned length.
    uint64_t length = atom->endPosition > start ? atom->endPosition - start : 0;
    if (length > file->Remaining()) length = file->Remaining();
    // The largest length let through is 0xFFFFFFFE, so n + 1 below still fits in 32 bits with room
    // for the added zero.
    if (length > 0xFFFFFFFEu) ThrowEmpty();
    uint32_t n = static_cast<uint32_t>(length);
    char* buffer = static_cast<char*>(Allocate(n + 1u));
    try {
        file->ReadBytes(buffer, n);
        buffer[n] = '\0';
        text->SetTypedValue(buffer);
    } catch (...) {
        Free(buffer);
        throw;
    }
    // Measured before the buffer is released. For the six payload bytes "v=0", zero, "ab" the
    // result is 3: the position goes back to start + 3 and the zero and "ab" become the trailing
    // block. Without a zero, used equals n and nothing is left over.
    size_t used = std::strlen(buffer);
    Free(buffer);
    file->SetPosition(start + used);
    atom->KeepTrailingBytes();
}

// Writes the atom with `text` carrying no terminator: a text of n bytes is
// written as exactly n bytes (none for an empty text); a missing text is
// written as one zero byte, as the zero-terminated form does.
template <typename WriteBase>
void WriteWithoutTerminator(M4AStringProperty* text, WriteBase writeBase) {
    const char* value = text->GetTypedValue();
    size_t length = value ? std::strlen(value) : 0;
    // The property is reshaped only for the duration of the write. The omitted state is saved and
    // put back, but the fixed length always returns to 0, so `text` must be a property with no
    // fixed length of its own, as both callers' "sdpText" is.
    bool wasOmitted = text->IsOmitted();
    // A fixed length of 0 stands for "no fixed length", so it cannot express an empty text;
    // leaving the property out does. A text "abc" takes the other branch and is written with fixed
    // length 3.
    if (value && length == 0)
        text->SetOmitted(true);
    else if (value)
        text->SetFixedLength(static_cast<uint32_t>(length));
    try {
        writeBase();
    } catch (...) {
        // The same restoration as after a successful write, so a failed save does not leave the
        // property with a temporary length or omitted.
        text->SetFixedLength(0);
        text->SetOmitted(wasOmitted);
        throw;
    }
    text->SetFixedLength(0);
    text->SetOmitted(wasOmitted);
}

// A fixed-length text holds its bytes up to the first zero; bytes after that
// zero would be lost on writing.
bool FixedTextIsExact(const M4AStringProperty* text) {
    const char* value = text->GetTypedValue();
    uint32_t length = text->GetFixedLength();
    if (!value) return true;
    // With length 4, "sdp " has no bytes left to check and passes; "ab" followed by two zeros
    // passes; "ab", zero, "c" fails at index 3. The loop reads beyond the terminator, so it relies
    // on the value's buffer spanning the whole fixed length.
    for (uint32_t i = static_cast<uint32_t>(std::strlen(value)); i < length; ++i)
        if (value[i] != '\0') return false;
    return true;
}

}  // namespace

// ------------------------------------------------------- hint information

M4AHntiAtom::M4AHntiAtom() { SetType("hnti"); }

void M4AHntiAtom::Read() {
    if (!file_) return;
    M4AAtom* grandparent = parent_ ? parent_->GetParent() : nullptr;
    if (!grandparent) {
        // Without a place in the tree the content cannot be told: keep it.
        KeepTrailingBytes();
        return;
    }
    // A second Read must not declare the child again. The choice made on the first read stays,
    // even if the atom is moved afterwards.
    if (!declared_) {
        if (grandparent->IsType("trak"))
            DeclareChild("sdp ", false, true);
        else
            DeclareChild("rtp ", false, true);
        declared_ = true;
    }
    M4AAtom::Read();
}

M4ASdpAtom::M4ASdpAtom() {
    SetType("sdp ");
    AddProperty(new M4AStringProperty("sdpText"));
}

void M4ASdpAtom::Read() {
    if (!file_) return;
    // The text need not end in a zero, so it is read up to the atom's end and not as a
    // zero-terminated string.
    ReadTextToEnd(this, AsString(properties_[0]));
}

void M4ASdpAtom::WriteAtom() {
    WriteWithoutTerminator(AsString(properties_[0]), [this] { M4AAtom::WriteAtom(); });
}

M4ARtpAtom::M4ARtpAtom() { SetType("rtp "); }

bool M4ARtpAtom::AddLayoutForParent() {
    if (!parent_) return false;
    bool entry = parent_->IsType("stsd");
    bool sdp = parent_->IsType("hnti");
    if (!entry && !sdp) return false;
    // Tested after the parent, so an atom that is not yet attached returns false with nothing
    // added and can still get its layout later.
    if (layoutAdded_) return true;
    layoutAdded_ = true;
    if (entry) {
        AppendReservedBytes("reserved1", 6);
        AddProperty(new M4AInteger16Property("dataReferenceIndex"));
        AddProperty(new M4AInteger16Property("hintTrackVersion"));
        AddProperty(new M4AInteger16Property("highestCompatibleVersion"));
        AddInteger32(this, "maxPacketSize");
        DeclareChild("tims", true, true);
        DeclareChild("tsro", false, true);
        DeclareChild("snro", false, true);
    } else {
        // The order matters: Read takes the format as property 0 and the text as property 1.
        M4AStringProperty* format = new M4AStringProperty("descriptionFormat");
        format->SetFixedLength(4);
        AddProperty(format);
        AddProperty(new M4AStringProperty("sdpText"));
    }
    return true;
}

void M4ARtpAtom::CreateDefaults() {
    // The atom must already be attached to its parent, and the fields must exist before the base
    // class fills in defaults; otherwise there is nothing to set.
    if (!AddLayoutForParent()) return;
    M4AAtom::CreateDefaults();
    if (parent_->IsType("stsd")) {
        FindPropertyByName("dataReferenceIndex")->SetValue(1);
        FindPropertyByName("hintTrackVersion")->SetValue(1);
        FindPropertyByName("highestCompatibleVersion")->SetValue(1);
    } else {
        AsString(FindPropertyByName("descriptionFormat"))->SetTypedValue("sdp ");
    }
}

void M4ARtpAtom::Read() {
    if (!file_) return;
    if (!AddLayoutForParent()) {
        // In any other place nothing is parsed; the bytes are kept.
        KeepTrailingBytes();
        return;
    }
    if (parent_->IsType("stsd")) {
        M4AAtom::Read();
        return;
    }
    // Reads the four-byte format alone; the text after it is left for ReadTextToEnd.
    if (!ReadPropertiesOrKeepRaw(0, 1)) return;
    // A format with bytes after an inner zero would lose them on saving, so the whole payload is
    // kept raw instead.
    if (!FixedTextIsExact(AsString(properties_[0]))) {
        KeepPayloadRaw();
        return;
    }
    ReadTextToEnd(this, AsString(properties_[1]));
}

void M4ARtpAtom::WriteAtom() {
    // Without the layout there is no "sdpText" to find, and the sample entry form has none either;
    // both go to the base class.
    if (layoutAdded_ && parent_ && parent_->IsType("hnti")) {
        WriteWithoutTerminator(AsString(FindPropertyByName("sdpText")),
                               [this] { M4AAtom::WriteAtom(); });
        return;
    }
    M4AAtom::WriteAtom();
}

M4ATimsAtom::M4ATimsAtom() {
    SetType("tims");
    AddInteger32(this, "timeScale");
}

M4ATsroAtom::M4ATsroAtom() {
    SetType("tsro");
    AddInteger32(this, "offset");
}

M4ASnroAtom::M4ASnroAtom() {
    SetType("snro");
    AddInteger32(this, "offset");
}

// ------------------------------------------------------- hint statistics

M4AHinfAtom::M4AHinfAtom() {
    SetType("hinf");
    DeclareChild("trpy", false, true);
    DeclareChild("nump", false, true);
    DeclareChild("tpyl", false, true);
    // The last flag is false because a hinf may hold several of these, one for each granularity.
    DeclareChild("maxr", false, false);
    DeclareChild("dmed", false, true);
    DeclareChild("dimm", false, true);
    DeclareChild("drep", false, true);
    DeclareChild("tmin", false, true);
    DeclareChild("tmax", false, true);
    DeclareChild("pmax", false, true);
    DeclareChild("dmax", false, true);
    DeclareChild("payt", false, true);
}

void M4AHinfAtom::CreateDefaults() {
    // One of every statistic, whatever the declaration flags say.
    for (uint32_t i = 0; i < expectedChildren_.count; ++i) {
        M4AAtom* child = CreateAtom(nullptr, expectedChildren_.elements[i].type);
        try {
            AppendChild(child);
        } catch (...) {
            // The child belongs to the tree only once AppendChild succeeds, so it is deleted here
            // and nowhere later.
            delete child;
            throw;
        }
        // Called after attaching, because an atom's defaults may depend on its parent, as those of
        // rtp do.
        child->CreateDefaults();
    }
}

M4ATrpyAtom::M4ATrpyAtom() { SetType("trpy"); AddInteger64(this, "bytes"); }
M4ANumpAtom::M4ANumpAtom() { SetType("nump"); AddInteger64(this, "packets"); }
M4ATpylAtom::M4ATpylAtom() { SetType("tpyl"); AddInteger64(this, "bytes"); }
M4AMaxrAtom::M4AMaxrAtom() {
    SetType("maxr");
    AddInteger32(this, "granularity");
    AddInteger32(this, "bytes");
}
M4ADmedAtom::M4ADmedAtom() { SetType("dmed"); AddInteger64(this, "bytes"); }
M4ADimmAtom::M4ADimmAtom() { SetType("dimm"); AddInteger64(this, "bytes"); }
M4ADrepAtom::M4ADrepAtom() { SetType("drep"); AddInteger64(this, "bytes"); }
M4ATminAtom::M4ATminAtom() { SetType("tmin"); AddInteger32(this, "milliSecs"); }
M4ATmaxAtom::M4ATmaxAtom() { SetType("tmax"); AddInteger32(this, "milliSecs"); }
M4APmaxAtom::M4APmaxAtom() { SetType("pmax"); AddInteger32(this, "bytes"); }
M4ADmaxAtom::M4ADmaxAtom() { SetType("dmax"); AddInteger32(this, "milliSecs"); }

M4APaytAtom::M4APaytAtom() {
    SetType("payt");
    AddInteger32(this, "payloadNumber");
    AddProperty(new M4AStringProperty("rtpMap", true));
}

// --------------------------------------------------------- movie fragments

M4AMvexAtom::M4AMvexAtom() {
    SetType("mvex");
    DeclareChild("trex", true, false);
}

M4ATrexAtom::M4ATrexAtom() {
    SetType("trex");
    AppendVersionFlags();
    AddInteger32(this, "trackId");
    AddInteger32(this, "defaultSampleDesriptionIndex");
    AddInteger32(this, "defaultSampleDuration");
    AddInteger32(this, "defaultSampleSize");
    AddInteger32(this, "defaultSampleFlags");
}

M4AMoofAtom::M4AMoofAtom() {
    SetType("moof");
    DeclareChild("mfhd", true, true);
    DeclareChild("traf", false, false);
}

M4AMfhdAtom::M4AMfhdAtom() {
    SetType("mfhd");
    AppendVersionFlags();
    AddInteger32(this, "sequenceNumber");
}

M4ATrafAtom::M4ATrafAtom() {
    SetType("traf");
    DeclareChild("tfhd", true, true);
    DeclareChild("trun", false, false);
}

M4ATfhdAtom::M4ATfhdAtom() {
    SetType("tfhd");
    AppendVersionFlags();
    AddInteger32(this, "trackId");
}

void M4ATfhdAtom::Read() {
    if (!file_) return;
    // Version, flags and trackId come first, since the flags decide which fields follow.
    if (!ReadPropertiesOrKeepRaw(0, 3)) return;
    if (!optionalAdded_) {
        optionalAdded_ = true;
        uint32_t flags = GetFlags();
        // The order of these tests is the order of the fields in the file. Flags 0x22 add
        // sampleDescriptionIndex and defaultSampleFlags, eight bytes after trackId.
        if (flags & 0x01) AddInteger64(this, "baseDataOffset");
        if (flags & 0x02) AddInteger32(this, "sampleDescriptionIndex");
        if (flags & 0x08) AddInteger32(this, "defaultSampleDuration");
        if (flags & 0x10) AddInteger32(this, "defaultSampleSize");
        if (flags & 0x20) AddInteger32(this, "defaultSampleFlags");
    }
    if (!ReadPropertiesOrKeepRaw(3)) return;
    KeepTrailingBytes();
}

M4ATrunAtom::M4ATrunAtom() {
    SetType("trun");
    AppendVersionFlags();
    AddInteger32(this, "sampleCount");
}

void M4ATrunAtom::Read() {
    if (!file_) return;
    if (!ReadPropertiesOrKeepRaw(0, 3)) return;
    if (!optionalAdded_) {
        optionalAdded_ = true;
        uint32_t flags = GetFlags();
        if (flags & 0x001) AddInteger32(this, "dataOffset");
        if (flags & 0x004) AddInteger32(this, "firstSampleFlags");
        // Property 2 is sampleCount, after version and flags; it gives the table its number of
        // rows.
        M4ATableProperty* samples = new M4ATableProperty("samples", properties_[2]);
        AddProperty(samples);
        // Column order is the order within a row. With flags 0x301 and a sampleCount of 2, a
        // four-byte dataOffset is followed by two rows of duration and size, 20 bytes in total.
        if (flags & 0x100) samples->AddColumn(new M4AInteger32Property("sampleDuration"));
        if (flags & 0x200) samples->AddColumn(new M4AInteger32Property("sampleSize"));
        if (flags & 0x400) samples->AddColumn(new M4AInteger32Property("sampleFlags"));
        if (flags & 0x800)
            samples->AddColumn(new M4AInteger32Property("sampleCompositionTimeOffset"));
    }
    if (!ReadPropertiesOrKeepRaw(3)) return;
    KeepTrailingBytes();
}

// -------------------------------------------------------------- protection

M4ASinfAtom::M4ASinfAtom() {
    SetType("sinf");
    DeclareChild("frma", true, true);
    DeclareChild("schm", true, true);
    DeclareChild("schi", true, true);
}

M4AFrmaAtom::M4AFrmaAtom() {
    SetType("frma");
    // A four-character type held as a number: "mp4a" is 0x6D703461.
    AddInteger32(this, "data-format");
}

M4ASchmAtom::M4ASchmAtom() {
    SetType("schm");
    AppendVersionFlags();
    AddInteger32(this, "scheme_type");
    AddInteger32(this, "scheme_version");
}

M4ASchiAtom::M4ASchiAtom() {
    SetType("schi");
    DeclareChild("iKMS", true, true);
    DeclareChild("iSFM", true, true);
}

M4AIKMSAtom::M4AIKMSAtom() {
    SetType("iKMS");
    AppendVersionFlags();
    AddProperty(new M4AStringProperty("kms_URI"));
}

M4AISFMAtom::M4AISFMAtom() {
    SetType("iSFM");
    AppendVersionFlags();
    // The two bit fields must add up to eight bits so that the fields after them start on a byte
    // boundary.
    AddProperty(new M4ABitsProperty("selective-encryption", 1));
    AddProperty(new M4ABitsProperty("reserved", 7));
    AddProperty(new M4AInteger8Property("key-indicator-length"));
    AddProperty(new M4AInteger8Property("IV-length"));
}

}  // namespace velmor
