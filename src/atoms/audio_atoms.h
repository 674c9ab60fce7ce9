// Audio sample entries and their codec configurations: the entry layout
// shared by every sound codec (with the extra fields of QuickTime sound
// entries of version 1 and 2), the QuickTime "wave" container that holds an
// mp4a entry's esds in .mov files, and the entries of ALAC, AC-3, E-AC-3,
// Opus and FLAC with the atoms that configure them.
#ifndef VELMOR_ATOMS_AUDIO_ATOMS_H
#define VELMOR_ATOMS_AUDIO_ATOMS_H

#include "atoms/atom.h"

namespace velmor {

// The audio sample entry. Its fields, in order: reserved1 (6 bytes),
// dataReferenceIndex, soundVersion, reserved2 (revision and vendor, 6
// bytes), channels, samplesize, reserved4 (4 bytes), timeScale (the integer
// part of the 16.16 rate), reserved3 (2 bytes); then the fields of a
// version 1 entry (samplesPerPacket, bytesPerPacket, bytesPerFrame,
// bytesPerSample) and those of a version 2 entry (sizeOfStructOnly,
// audioSampleRate as the bits of a 64-bit float, numAudioChannels,
// reserved5, constBitsPerChannel, formatSpecificFlags,
// constBytesPerAudioPacket, constLPCMFramesPerAudioPacket). The version
// fields are read and written only when soundVersion names them and the
// entry has room for them; then come the children.
class M4AAudioEntryAtom : public M4AAtom {
public:
    void Read() override;
    void CreateDefaults() override;

    // The sample rate of a version 2 entry (0 for other versions).
    double GetVersion2Rate() const;
    uint16_t GetSoundVersion() const;

protected:
    explicit M4AAudioEntryAtom(const char* type);
    // Reads the entry's fields and children.
    void ReadEntry();

    static const uint32_t kBaseFields = 9;
    static const uint32_t kVersion1Fields = 4;
    static const uint32_t kVersion2Fields = 8;
    // Property positions.
    static const uint32_t kVersion1First = kBaseFields;
    static const uint32_t kVersion2First = kVersion1First + kVersion1Fields;
    static const uint32_t kEntryFields = kVersion2First + kVersion2Fields;

private:
    // Whether a child atom starts at `position` and fits in the entry: then
    // the bytes after the base fields are children, not version fields.
    bool ChildStartsAt(uint64_t position);
    void SetOmittedRange(uint32_t first, uint32_t count, bool omitted);
};

// A QuickTime sound entry whose codec needs no configuration atom of its
// own: PCM (sowt, twos, lpcm, in24, in32, fl32, fl64, raw, NONE), A-law and
// mu-law, IMA ADPCM (ima4) and the other codecs of QuickTime's sound
// descriptions. Channels, sample size and rate are the entry's fields (of
// version 2 the 64-bit rate and 32-bit channel count); the children are the
// decompression parameters ("wave") and the channel layout ("chan").
class M4ASoundEntryAtom : public M4AAudioEntryAtom {
public:
    explicit M4ASoundEntryAtom(const char* type);
};

// The types of those entries, for the factory and the sample description.
extern const char* const kSoundEntryTypes[];
extern const uint32_t kSoundEntryTypeCount;
// Whether the four bytes at `type` (zero bytes included) name one of them.
bool IsSoundEntryType(const char* type);

// QuickTime's decompression parameters inside a sound entry: the original
// format, the codec's own atoms (the esds of AAC) and a terminator.
class M4AWaveAtom : public M4AAtom {
public:
    M4AWaveAtom();
};

// "alac" is both the sample entry (under stsd) and the ALAC configuration
// inside that entry; the atom takes the form its parent selects. The
// configuration: version and flags, frameLength, compatibleVersion,
// bitDepth, pb, mb, kb, numChannels, maxRun, maxFrameBytes, avgBitRate,
// sampleRate.
class M4AAlacAtom : public M4AAudioEntryAtom {
public:
    M4AAlacAtom();
    void Read() override;
    void CreateDefaults() override;
    // True for the configuration inside an entry.
    bool IsConfiguration() const { return configuration_; }

private:
    static const uint32_t kConfigFields = 13;
    bool configuration_ = false;
};

class M4AAc3EntryAtom : public M4AAudioEntryAtom {
public:
    M4AAc3EntryAtom();
};

class M4AEac3EntryAtom : public M4AAudioEntryAtom {
public:
    M4AEac3EntryAtom();
};

class M4AOpusEntryAtom : public M4AAudioEntryAtom {
public:
    M4AOpusEntryAtom();
};

class M4AFlacEntryAtom : public M4AAudioEntryAtom {
public:
    M4AFlacEntryAtom();
};

// AC-3 configuration, three bytes of bit fields: fscod, bsid, bsmod, acmod,
// lfeon, bitRateCode, reserved.
class M4ADac3Atom : public M4AAtom {
public:
    M4ADac3Atom();
    void Read() override;
};

// E-AC-3 configuration: dataRate and numIndSub, then the first independent
// substream (fscod, bsid, reserved1, asvc, bsmod, acmod, lfeon, reserved2,
// numDepSub, and chanLoc when it has dependent substreams, else the bit
// reserved3); further substreams stay as trailing bytes.
class M4ADec3Atom : public M4AAtom {
public:
    M4ADec3Atom();
    void Read() override;
};

// Opus configuration: version, outputChannelCount, preSkip,
// inputSampleRate, outputGain, channelMappingFamily, and for a family other
// than 0 the mapping table: streamCount, coupledCount and channelMapping
// (one byte per output channel).
class M4ADOpsAtom : public M4AAtom {
public:
    M4ADOpsAtom();
    void Read() override;
};

// FLAC configuration: version and flags, then the first metadata block's
// header (lastBlock, blockType, blockLength) and, when it is the stream
// information, its fields: minBlockSize, maxBlockSize, minFrameSize,
// maxFrameSize, sampleRate, channelsMinusOne, bitsPerSampleMinusOne,
// totalSamples, md5. Later blocks stay as trailing bytes.
class M4ADfLaAtom : public M4AAtom {
public:
    M4ADfLaAtom();
    void Read() override;
    // Whether the stream information fields were read.
    bool HasStreamInfo() const;
};

}  // namespace velmor

#endif
