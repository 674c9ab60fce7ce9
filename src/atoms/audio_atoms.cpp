/*
 * Parses MP4 and QuickTime sound sample entries and the codec configuration atoms found inside
 * them. Each constructor lists an atom's fields in file order, and the Read overrides switch
 * fields between omitted and present once the earlier ones show which layout the bytes have. The
 * other methods reach fields by their number in that list, so list order, index constants and
 * omitted flags must agree. Fields that run past the atom make its whole payload stay raw and end
 * the read; otherwise bytes left after the known fields and children are kept as the trailing
 * block.
 */
#include "atoms/audio_atoms.h"

#include <cstring>

#include "atoms/structure_atoms.h"

namespace velmor {

namespace {

// The width is in bits. Neighbouring bit fields share bytes, so the widths of a run must add up to
// whole bytes before a byte-sized field follows.
M4AProperty* Bits(const char* name, uint8_t width) { return new M4ABitsProperty(name, width); }

bool PrintableType(const uint8_t* t) {
    for (int i = 0; i < 4; ++i) {
        uint8_t c = t[i];
        if ((c < 0x20 || c > 0x7E) && c != 0xA9) return false;
    }
    return true;
}

}  // namespace

// ----------------------------------------------------------- sound entries

M4AAudioEntryAtom::M4AAudioEntryAtom(const char* type) : M4AAtom(type, false) {
    // The nine base fields take 28 bytes. Their order fixes the indexes used below: 1 is
    // dataReferenceIndex, 2 soundVersion, 4 channels and 5 samplesize.
    AppendReservedBytes("reserved1", 6);
    AddProperty(new M4AInteger16Property("dataReferenceIndex"));
    AddProperty(new M4AInteger16Property("soundVersion"));
    AppendReservedBytes("reserved2", 6);
    AddProperty(new M4AInteger16Property("channels"));
    AddProperty(new M4AInteger16Property("samplesize"));
    AppendReservedBytes("reserved4", 4);
    AddProperty(new M4AInteger16Property("timeScale"));
    AppendReservedBytes("reserved3", 2);
    // Version 1.
    AddProperty(new M4AInteger32Property("samplesPerPacket"));
    // The four version 1 fields take 16 bytes, the room ReadEntry asks for before it enables them.
    AddProperty(new M4AInteger32Property("bytesPerPacket"));
    AddProperty(new M4AInteger32Property("bytesPerFrame"));
    AddProperty(new M4AInteger32Property("bytesPerSample"));
    // Version 2.
    AddProperty(new M4AInteger32Property("sizeOfStructOnly"));
    // Holds the bit pattern of a double, not an integer rate; GetVersion2Rate converts it. The
    // eight version 2 fields take 36 bytes together.
    AddProperty(new M4AInteger64Property("audioSampleRate"));
    AddProperty(new M4AInteger32Property("numAudioChannels"));
    AppendReservedBytes("reserved5", 4);
    AddProperty(new M4AInteger32Property("constBitsPerChannel"));
    AddProperty(new M4AInteger32Property("formatSpecificFlags"));
    AddProperty(new M4AInteger32Property("constBytesPerAudioPacket"));
    AddProperty(new M4AInteger32Property("constLPCMFramesPerAudioPacket"));
    // A new entry starts with the base layout; ReadEntry brings in one of the two groups when the
    // file has it.
    SetOmittedRange(kVersion1First, kVersion1Fields + kVersion2Fields, true);
}

// The range is cut off at the end of the property list, so a count that reaches too far does no
// harm.
void M4AAudioEntryAtom::SetOmittedRange(uint32_t first, uint32_t count, bool omitted) {
    for (uint32_t i = first; i < first + count && i < properties_.count; ++i)
        properties_.elements[i]->SetOmitted(omitted);
}

uint16_t M4AAudioEntryAtom::GetSoundVersion() const {
    return static_cast<uint16_t>(properties_[2]->GetValue(0));
}

// Returns 0 when the version 2 fields are omitted. Otherwise the 64 bits are copied unchanged into
// a double: 0x40E5888000000000 gives 44100.0. A numeric cast would give a huge, meaningless number
// instead.
double M4AAudioEntryAtom::GetVersion2Rate() const {
    M4AProperty* rate = properties_[kVersion2First + 1];
    if (rate->IsOmitted()) return 0;
    uint64_t bits = rate->GetValue(0);
    double value = 0;
    static_assert(sizeof(value) == sizeof(bits), "a double is 64 bits");
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Peeks at eight bytes to see whether they look like a child's header: a 32-bit big-endian size
// that fits before the atom's end and a printable type. Sizes 0 and 1, which have special meanings
// in a header, fail the test. The position ends at `position`, so a caller standing there can read
// on as if nothing had happened.
bool M4AAudioEntryAtom::ChildStartsAt(uint64_t position) {
    if (position + 8 > endPosition) return false;
    uint8_t header[8];
    file_->SetPosition(position);
    file_->ReadBytes(header, 8);
    file_->SetPosition(position);
    uint64_t size = (uint64_t(header[0]) << 24) | (uint64_t(header[1]) << 16) |
                    (uint64_t(header[2]) << 8) | header[3];
    return size >= 8 && size <= endPosition - position && PrintableType(header + 4);
}

// Reads in three steps: base fields, then whichever version group applies, then children. The
// version must be known before the second step, because it decides which fields that step may
// consume.
void M4AAudioEntryAtom::ReadEntry() {
    if (!file_) return;
    // Starts again from the base layout, so a group enabled by an earlier read cannot linger.
    SetOmittedRange(kVersion1First, kVersion1Fields + kVersion2Fields, true);
    if (!ReadPropertiesOrKeepRaw(0, kBaseFields)) return;
    // QuickTime sound entries of version 1 and 2 carry more fields before
    // their children; an entry of another kind that merely has a nonzero
    // word there goes on with its children.
    uint64_t at = file_->GetPosition();
    // Stays 0 when the position is at or past the end; a plain unsigned subtraction would wrap to
    // a huge room.
    uint64_t room = endPosition > at ? endPosition - at : 0;
    uint16_t version = GetSoundVersion();
    // A version 1 entry beginning with samplesPerPacket 1024 and bytesPerPacket 2 reads as size
    // 1024 and type bytes 0, 0, 0, 2. Those are not printable, so no child is seen and the fields
    // are enabled.
    if (version == 1 && room >= 16 && !ChildStartsAt(at))
        SetOmittedRange(kVersion1First, kVersion1Fields, false);
    else if (version == 2 && room >= 36 && !ChildStartsAt(at))
        SetOmittedRange(kVersion2First, kVersion2Fields, false);
    // The count stops before any fields a derived class has appended, such as the ALAC
    // configuration.
    if (!ReadPropertiesOrKeepRaw(kBaseFields, kVersion1Fields + kVersion2Fields)) return;
    // An entry type that declares no children skips this, and its remaining bytes go to the
    // trailing block.
    if (expectedChildren_.count != 0) ReadChildAtoms();
    KeepTrailingBytes();
}

void M4AAudioEntryAtom::Read() { ReadEntry(); }

// A new entry refers to data reference 1 and describes 16-bit stereo. The general defaults are set
// first so that these values stand.
void M4AAudioEntryAtom::CreateDefaults() {
    M4AAtom::CreateDefaults();
    properties_[1]->SetValue(1, 0);   // dataReferenceIndex
    properties_[4]->SetValue(2, 0);   // channels
    properties_[5]->SetValue(16, 0);  // samplesize
}

// PCM, A-law and mu-law, ADPCM (QuickTime's IMA, and Microsoft's and IMA's
// of WAV files under their WAV format numbers 2 and 0x11), MPEG audio
// layers 1 to 3, and the older codecs of QuickTime.
const char* const kSoundEntryTypes[] = {
    "NONE", "raw ", "twos", "sowt", "lpcm", "in24", "in32", "fl32",  "fl64",
    "ulaw", "alaw", "ima4", "ms\0\x02", "ms\0\x11", ".mp1", ".mp2", ".mp3", "agsm",
    "MAC3", "MAC6", "QDMC", "QDM2", "Qclp",
};
const uint32_t kSoundEntryTypeCount = sizeof(kSoundEntryTypes) / sizeof(kSoundEntryTypes[0]);

// Compares exactly four bytes, so `type` needs no terminator but must have four readable bytes. A
// string comparison would stop at the zero byte in "ms\0\x02" and confuse it with "ms\0\x11". Case
// and the space in "raw " count; null gives false.
bool IsSoundEntryType(const char* type) {
    if (!type) return false;
    for (uint32_t i = 0; i < kSoundEntryTypeCount; ++i)
        if (std::memcmp(type, kSoundEntryTypes[i], 4) == 0) return true;
    return false;
}

// Both children are optional and may occur once. Declaring them is also what makes ReadEntry look
// for children.
M4ASoundEntryAtom::M4ASoundEntryAtom(const char* type) : M4AAudioEntryAtom(type) {
    DeclareChild("wave", false, true);
    DeclareChild("chan", false, true);
}

M4AWaveAtom::M4AWaveAtom() : M4AAtom("wave", false) {
    DeclareChild("frma", false, true);
    DeclareChild("esds", false, true);
}

// ------------------------------------------------------------------ ALAC

M4AAlacAtom::M4AAlacAtom() : M4AAudioEntryAtom("alac") {
    // The configuration form.
    AddProperty(new M4AInteger8Property("version"));
    // These thirteen fields follow the inherited ones, so the entry's indexes stay valid. They
    // cover 28 bytes and stay omitted until Read finds the configuration form.
    AddProperty(new M4AInteger24Property("flags"));
    AddProperty(new M4AInteger32Property("frameLength"));
    AddProperty(new M4AInteger8Property("compatibleVersion"));
    AddProperty(new M4AInteger8Property("bitDepth"));
    AddProperty(new M4AInteger8Property("pb"));
    AddProperty(new M4AInteger8Property("mb"));
    AddProperty(new M4AInteger8Property("kb"));
    AddProperty(new M4AInteger8Property("numChannels"));
    AddProperty(new M4AInteger16Property("maxRun"));
    AddProperty(new M4AInteger32Property("maxFrameBytes"));
    AddProperty(new M4AInteger32Property("avgBitRate"));
    AddProperty(new M4AInteger32Property("sampleRate"));
    for (uint32_t i = kEntryFields; i < kEntryFields + kConfigFields; ++i)
        properties_.elements[i]->SetOmitted(true);
    DeclareChild("alac", false, true);
}

// The type "alac" names both the sound entry and the configuration inside it; an "alac" parent
// tells them apart, so the parent must be set before this runs. The configuration form reads no
// children, which ends the nesting there even though the constructor declares an "alac" child for
// both forms.
void M4AAlacAtom::Read() {
    configuration_ = parent_ && parent_->IsType("alac");
    if (!configuration_) {
        ReadEntry();
        return;
    }
    if (!file_) return;
    for (uint32_t i = 0; i < kEntryFields; ++i) properties_.elements[i]->SetOmitted(true);
    for (uint32_t i = kEntryFields; i < kEntryFields + kConfigFields; ++i)
        properties_.elements[i]->SetOmitted(false);
    if (!ReadPropertiesOrKeepRaw(kEntryFields, kConfigFields)) return;
    KeepTrailingBytes();
}

// The configuration form skips the entry defaults, since channels and samplesize are omitted
// there.
void M4AAlacAtom::CreateDefaults() {
    if (configuration_) {
        M4AAtom::CreateDefaults();
        return;
    }
    M4AAudioEntryAtom::CreateDefaults();
}

// ------------------------------------------------------- other entries

M4AAc3EntryAtom::M4AAc3EntryAtom() : M4AAudioEntryAtom("ac-3") { DeclareChild("dac3", false, true); }

M4AEac3EntryAtom::M4AEac3EntryAtom() : M4AAudioEntryAtom("ec-3") {
    DeclareChild("dec3", false, true);
}

M4AOpusEntryAtom::M4AOpusEntryAtom() : M4AAudioEntryAtom("Opus") {
    DeclareChild("dOps", false, true);
}

M4AFlacEntryAtom::M4AFlacEntryAtom() : M4AAudioEntryAtom("fLaC") {
    DeclareChild("dfLa", false, true);
}

// ------------------------------------------------------- configurations

M4ADac3Atom::M4ADac3Atom() : M4AAtom("dac3", false) {
    // The widths add up to 24 bits. Bytes 10 3D C0 in hex give fscod 0, bsid 8, bsmod 0, acmod 7,
    // lfeon 1 and bitRateCode 14.
    AddProperty(Bits("fscod", 2));
    AddProperty(Bits("bsid", 5));
    AddProperty(Bits("bsmod", 3));
    AddProperty(Bits("acmod", 3));
    AddProperty(Bits("lfeon", 1));
    AddProperty(Bits("bitRateCode", 5));
    AddProperty(Bits("reserved", 5));
}

void M4ADac3Atom::Read() {
    if (!file_) return;
    // Bits left over from an earlier read would shift every field, so the bit reader is cleared
    // first. It is cleared again afterwards, also on failure, so that the next reader starts on a
    // whole byte.
    file_->ResetReadBits();
    bool ok = ReadPropertiesOrKeepRaw();
    file_->ResetReadBits();
    if (ok) KeepTrailingBytes();
}

M4ADec3Atom::M4ADec3Atom() : M4AAtom("dec3", false) {
    AddProperty(Bits("dataRate", 13));
    AddProperty(Bits("numIndSub", 3));
    AddProperty(Bits("fscod", 2));
    AddProperty(Bits("bsid", 5));
    AddProperty(Bits("reserved1", 1));
    AddProperty(Bits("asvc", 1));
    AddProperty(Bits("bsmod", 3));
    AddProperty(Bits("acmod", 3));
    AddProperty(Bits("lfeon", 1));
    AddProperty(Bits("reserved2", 3));
    AddProperty(Bits("numDepSub", 4));
    AddProperty(Bits("chanLoc", 9));
    AddProperty(Bits("reserved3", 1));
    // Without dependent substreams one reserved bit ends the substream.
    properties_[11]->SetOmitted(true);
}

// The first eleven fields take 39 bits. A nonzero numDepSub adds the 9-bit chanLoc, making 6
// bytes; zero adds one reserved bit, making 5. One substream is held as fields, and the bytes of
// further ones stay in the trailing block.
void M4ADec3Atom::Read() {
    if (!file_) return;
    file_->ResetReadBits();
    bool ok = ReadPropertiesOrKeepRaw(0, 11);
    if (ok) {
        bool dependent = properties_[10]->GetValue(0) != 0;
        properties_[11]->SetOmitted(!dependent);
        properties_[12]->SetOmitted(dependent);
        ok = ReadPropertiesOrKeepRaw(11);
    }
    file_->ResetReadBits();
    if (ok) KeepTrailingBytes();
}

M4ADOpsAtom::M4ADOpsAtom() : M4AAtom("dOps", false) {
    AddProperty(new M4AInteger8Property("version"));
    AddProperty(new M4AInteger8Property("outputChannelCount"));
    AddProperty(new M4AInteger16Property("preSkip"));
    AddProperty(new M4AInteger32Property("inputSampleRate"));
    AddProperty(new M4AInteger16Property("outputGain"));
    AddProperty(new M4AInteger8Property("channelMappingFamily"));
    // The channel mapping table, present for families other than 0: one
    // byte per output channel.
    AddProperty(new M4AInteger8Property("streamCount"));
    AddProperty(new M4AInteger8Property("coupledCount"));
    AddProperty(new M4ABytesProperty("channelMapping", 0));
    for (uint32_t i = 6; i < 9; ++i) properties_[i]->SetOmitted(true);
}

// The fixed part is 11 bytes. With a nonzero mapping family and six output channels, two counts
// and six mapping bytes follow, 19 in all. The mapping's size must be set before it is read, since
// it comes from outputChannelCount.
void M4ADOpsAtom::Read() {
    if (!file_) return;
    if (!ReadPropertiesOrKeepRaw(0, 6)) return;
    bool mapped = properties_[5]->GetValue(0) != 0;
    for (uint32_t i = 6; i < 9; ++i) properties_[i]->SetOmitted(!mapped);
    if (mapped) {
        static_cast<M4ABytesProperty*>(properties_[8])
            ->SetReadSize(static_cast<uint32_t>(properties_[1]->GetValue(0)));
        if (!ReadPropertiesOrKeepRaw(6)) return;
    }
    KeepTrailingBytes();
}

M4ADfLaAtom::M4ADfLaAtom() : M4AAtom("dfLa", false) {
    AppendVersionFlags();
    AddProperty(Bits("lastBlock", 1));
    AddProperty(Bits("blockType", 7));
    AddProperty(new M4AInteger24Property("blockLength"));
    AddProperty(new M4AInteger16Property("minBlockSize"));
    AddProperty(new M4AInteger16Property("maxBlockSize"));
    AddProperty(new M4AInteger24Property("minFrameSize"));
    AddProperty(new M4AInteger24Property("maxFrameSize"));
    AddProperty(Bits("sampleRate", 20));
    AddProperty(Bits("channelsMinusOne", 3));
    AddProperty(Bits("bitsPerSampleMinusOne", 5));
    AddProperty(Bits("totalSamples", 36));
    AddProperty(new M4ABytesProperty("md5", 16));
}

// Field 5, minBlockSize, stands for the whole group, because Read switches every field from there
// on together.
bool M4ADfLaAtom::HasStreamInfo() const { return !properties_[5]->IsOmitted() && !keptRaw_; }

void M4ADfLaAtom::Read() {
    if (!file_) return;
    file_->ResetReadBits();
    bool ok = ReadPropertiesOrKeepRaw(0, 5);
    if (ok) {
        // Only the stream information block has these fields.
        bool info = properties_[3]->GetValue(0) == 0 && properties_[4]->GetValue(0) >= 34;
        // The group takes 34 bytes: 10 for the block and frame sizes, 8 for the four bit fields
        // (20 + 3 + 5 + 36 = 64 bits) and 16 for md5. For another block type or a shorter block it
        // is omitted, and the block's body stays in the trailing block, as do any blocks after the
        // first.
        for (uint32_t i = 5; i < properties_.count; ++i) properties_.elements[i]->SetOmitted(!info);
        ok = ReadPropertiesOrKeepRaw(5);
    }
    file_->ResetReadBits();
    if (ok) KeepTrailingBytes();
}

}  // namespace velmor
