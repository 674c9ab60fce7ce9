/*
 * Works out the channel count, sample rate, durations, fragment totals and peak bit rate of one
 * audio track, without changing the atom tree. GetAudioFormat starts from the figures of the
 * sample entry and then lets the codec's configuration overrule them. For AAC the configuration
 * bytes go through ParseAudioSpecificConfig, which draws its fields in order from a BitReader; for
 * MPEG audio four bytes are read from the track's first chunk. GetFragmentTotals walks the movie
 * fragments and gives the sums that WithFragments adds to a media duration. Reads of the file move
 * its shared position, so the old position is put back afterwards.
 */
#include "file/audio_summary.h"

#include <cstring>
#include <typeinfo>

#include "atoms/audio_atoms.h"
#include "atoms/structure_atoms.h"
#include "file/file.h"
#include "file/track.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "foundation/path.h"
#include "properties/property.h"

namespace velmor {

namespace {

// ------------------------------------------------------------ bits

// Reads big-endian bit fields; a read past the end gives 0 and marks the
// reader failed, so that a short config is refused rather than misread.
class BitReader {
public:
    // The bytes are borrowed and must outlive the reader. The size is widened before the
    // multiplication, so the bit count cannot overflow 32 bits.
    BitReader(const uint8_t* bytes, uint32_t size) : bytes_(bytes), bits_(uint64_t(size) * 8) {}
    uint32_t Read(uint32_t n) {
        // position_ never passes bits_, so the subtraction cannot wrap. Once a read has failed,
        // later ones fail too, which lets a parser read a run of fields and test ok() once at the
        // end.
        if (!ok_ || n > 32 || bits_ - position_ < n) {
            ok_ = false;
            return 0;
        }
        uint32_t value = 0;
        for (uint32_t i = 0; i < n; ++i, ++position_) {
            // The high bits of the position pick the byte and the low three the bit, counted from
            // the top. Position 11 is byte 1, shifted right by 4.
            uint32_t bit = (bytes_[position_ >> 3] >> (7 - (position_ & 7))) & 1u;
            value = (value << 1) | bit;
        }
        return value;
    }
    void AlignToByte() {
        uint64_t rest = position_ & 7;
        // Alignment counts from the first byte given to the reader. At position 13 the rest is 5,
        // so 3 bits are skipped; at a multiple of 8 nothing is read.
        if (rest) Read(static_cast<uint32_t>(8 - rest));
    }
    // A failed reader reports nothing left, so a test on the remaining bits also stops optional
    // parsing after a failure.
    uint64_t Left() const { return ok_ ? bits_ - position_ : 0; }
    bool ok() const { return ok_; }

private:
    const uint8_t* bytes_;
    uint64_t bits_;
    uint64_t position_ = 0;
    bool ok_ = true;
};

// The position in the table is the coded index, so the order must not change: index 4 is 44100.
const uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

uint32_t ReadObjectType(BitReader& r) {
    uint32_t type = r.Read(5);
    // 31 is an escape to six more bits. The values 31 and then 7 give type 39.
    if (type == 31) type = 32 + r.Read(6);
    return type;
}

// A frequency index and, for index 15, the explicit 24-bit rate; 0 for the
// reserved indexes.
uint32_t ReadRate(BitReader& r) {
    uint32_t index = r.Read(4);
    if (index == 15) return r.Read(24);
    return index < 13 ? kAacRates[index] : 0;
}

// Channels of a channel configuration; 0 for 0 (a program config element
// says) and for the reserved values.
uint32_t ChannelsOfConfiguration(uint32_t configuration) {
    // The configuration is a code and not a count: 7 means 8 channels, 11 means 7 and 13 means 24.
    static const uint32_t kChannels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8, 0};
    return kChannels[configuration & 15];
}

// The program config element: the channels it places.
uint32_t ReadProgramConfig(BitReader& r) {
    r.Read(4);  // element instance tag
    r.Read(2);  // object type
    r.Read(4);  // frequency index
    // The counts are of elements, not channels, and they come before the elements themselves. They
    // have to be kept until the loops below have consumed the matching bits.
    uint32_t front = r.Read(4), side = r.Read(4), back = r.Read(4);
    uint32_t lfe = r.Read(2), assoc = r.Read(3), cc = r.Read(4);
    if (r.Read(1)) r.Read(4);  // mono mixdown
    if (r.Read(1)) r.Read(4);  // stereo mixdown
    if (r.Read(1)) r.Read(3);  // matrix mixdown
    uint32_t channels = 0;
    for (uint32_t i = 0; i < front + side + back; ++i) {
        // A set bit marks a channel pair. Two front elements (one single, one pair), one back pair
        // and one LFE give 1 + 2 + 2 + 1 = 6 channels.
        channels += r.Read(1) ? 2 : 1;
        r.Read(4);
    }
    channels += lfe;
    // Associated data and coupling elements add no channels, but their bits are consumed so that
    // the reader stays in step.
    for (uint32_t i = 0; i < lfe + assoc; ++i) r.Read(4);
    for (uint32_t i = 0; i < cc; ++i) r.Read(5);
    r.AlignToByte();
    // The comment is skipped byte by byte because further fields, and the backward-compatible
    // extension, can follow it.
    uint32_t comment = r.Read(8);
    for (uint32_t i = 0; i < comment; ++i) r.Read(8);
    return channels;
}

// These types share the config body that ParseAudioSpecificConfig can walk. For other types the
// end of the body is unknown, so no extension is looked for after it.
bool IsGeneralAudio(uint32_t type) {
    switch (type) {
        case 1: case 2: case 3: case 4: case 6: case 7:
        case 17: case 19: case 20: case 21: case 22: case 23:
            return true;
        default:
            return false;
    }
}

// Types for which a two-bit error protection field follows the body.
bool IsErrorResilient(uint32_t type) {
    return (type >= 17 && type <= 27) || type == 39;
}

// ------------------------------------------------------------ properties

// An integer field of an atom by name; false when the atom has none (or it
// was not read: omitted, or the payload kept raw).
bool Field(M4AAtom* atom, const char* name, uint64_t* value) {
    // On failure *value is left untouched. GetFragmentTotals relies on that to keep a default when
    // a header does not override it.
    if (!atom || atom->IsKeptRaw()) return false;
    M4AProperty* p = atom->FindPropertyByName(name);
    if (!p || p->IsOmitted() || !p->IsInteger() || p->GetCount() == 0) return false;
    *value = p->GetValue(0);
    return true;
}

// An absent field and a stored 0 look the same here; callers that must tell them apart use Field.
uint64_t FieldOr0(M4AAtom* atom, const char* name) {
    uint64_t v = 0;
    return Field(atom, name, &v) ? v : 0;
}

// A null atom gives null, so lookups can be nested without a test in between, as EntryEsds does
// with "wave".
M4AAtom* ChildOfType(M4AAtom* atom, const char* type) {
    if (!atom) return nullptr;
    for (uint32_t i = 0; i < atom->ChildCount(); ++i)
        if (atom->Child(i)->IsType(type) && !atom->Child(i)->IsUnknownType()) return atom->Child(i);
    return nullptr;
}

// Indexed by fscod, which can also be 3; callers test for that before they index.
const uint32_t kAc3Rates[3] = {48000, 44100, 32000};
// Channels of an AC-3 audio coding mode (1+1 counts two).
const uint32_t kAc3Channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

// Channels that the location bits of an E-AC-3 dependent substream add,
// from the highest bit: Lc/Rc, Lrs/Rrs, Cs, Ts, Lsd/Rsd, Lw/Rw, Vhl/Vhr,
// Vhc, LFE2.
uint32_t ChannelsOfLocations(uint32_t bits) {
    // The first weight belongs to bit 8 and the last to bit 0. With bits 0x080 set the result is
    // 2, which takes a 5.1 stream (5 + 1) to 8 channels.
    static const uint32_t kWeights[9] = {2, 2, 1, 1, 2, 2, 2, 1, 1};
    uint32_t n = 0;
    for (int i = 0; i < 9; ++i)
        if (bits & (1u << (8 - i))) n += kWeights[i];
    return n;
}

// Channels and rate of an MPEG audio frame header (layers 1 to 3, MPEG-1,
// 2 and 2.5); false when the four bytes are no frame header.
bool ParseMpegAudioHeader(const uint8_t* b, AudioFormat* f) {
    // The sync word is eleven set bits. The bytes FF FB 90 C4 pass it and give version 3, layer
    // code 1, bit rate index 9 and rate index 0, hence 44100 Hz, and their mode 3 means one
    // channel.
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    uint32_t version = (b[1] >> 3) & 3, layer = (b[1] >> 1) & 3;
    uint32_t bitrate = b[2] >> 4, rate = (b[2] >> 2) & 3;
    // These are the reserved or forbidden codes. Rejecting rate 3 also keeps the index inside the
    // three-entry table.
    if (version == 1 || layer == 0 || bitrate == 15 || rate == 3) return false;
    static const uint32_t kRates[3] = {44100, 48000, 32000};
    // MPEG-2 halves the MPEG-1 rates, MPEG-2.5 quarters them.
    f->sampleRate = kRates[rate] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    // Mode 3 is single channel; stereo, joint stereo and dual channel all count as two.
    f->channels = (b[3] >> 6) == 3 ? 1 : 2;
    return true;
}

// The format that the first frame of MPEG audio states, when the track's
// first chunk begins with a frame header; the file position is kept. The
// sample entry of MP3 in MP4 holds template values (always 2 channels).
bool FirstMpegAudioFrame(M4AFile* file, uint32_t id, AudioFormat* f) {
    M4ATrack* track = file->TrackById(id);
    if (!track->HasSampleTables() || track->GetChunkCount() == 0) return false;
    uint64_t offset = track->chunkOffsets->GetValue(0);
    uint64_t size = 0;
    // The offset is compared with the size before the subtraction, which would otherwise wrap for
    // an offset past the end.
    if (!file->stream || !file->stream->Size(&size) || offset > size || size - offset < 4)
        return false;
    uint8_t header[4];
    uint64_t kept = file->GetPosition();
    bool read = false;
    try {
        file->SetPosition(offset);
        read = file->ReadBytes(header, 4) == 4;
    } catch (M4AError* e) {
        // A frame that cannot be read leaves the entry's figures.
        M4AError::Release(e);
    }
    // Reached after a good read and after a caught error alike, so the caller's position is put
    // back in both cases.
    file->SetPosition(kept);
    return read && ParseMpegAudioHeader(header, f);
}

}  // namespace

// ------------------------------------------------------------ AAC

bool ParseAudioSpecificConfig(const uint8_t* bytes, uint32_t size, AacConfig* config) {
    if (!bytes || size == 0 || !config) return false;
    BitReader r(bytes, size);
    // Everything is gathered in a local, so *config keeps its old contents whenever false is
    // returned.
    AacConfig c;
    uint32_t type = ReadObjectType(r);
    // With explicit signalling this stays 5 or 29, while the local `type` moves on to the core's
    // type, which decides how the body is read.
    c.objectType = type;
    c.coreRate = ReadRate(r);
    uint32_t channelConfiguration = r.Read(4);
    uint32_t extensionRate = 0;
    bool explicitExtension = false;
    if (type == 5 || type == 29) {
        // Explicit signalling: the extension's rate, then the core's type.
        explicitExtension = true;
        c.sbr = true;
        c.ps = type == 29;
        extensionRate = ReadRate(r);
        type = ReadObjectType(r);
        // Type 22 has one more channel configuration here; it is consumed and not used.
        if (type == 22) r.Read(4);
    }
    // A reserved index gives rate 0 and is refused, as are bytes that ended early.
    if (!r.ok() || c.coreRate == 0) return false;

    uint32_t pceChannels = 0;
    bool parsedBody = false;
    if (IsGeneralAudio(type)) {
        // The body's values are mostly discarded, but their widths matter: one bit too many or too
        // few would shift everything read later, including the extension marker.
        r.Read(1);                  // frame length
        if (r.Read(1)) r.Read(14);  // core coder delay
        bool extension = r.Read(1) != 0;
        if (channelConfiguration == 0) pceChannels = ReadProgramConfig(r);
        if (type == 6 || type == 20) r.Read(3);
        if (extension) {
            if (type == 22) r.Read(16);
            if (type == 17 || type == 19 || type == 20 || type == 23) r.Read(3);
            r.Read(1);
        }
        parsedBody = true;
        if (IsErrorResilient(type)) {
            uint32_t ep = r.Read(2);
            // The protection config is not parsed, so the reader would not stand at the end of the
            // core's config. Clearing the flag keeps the search below from matching stray bits.
            if (ep == 2 || ep == 3) parsedBody = false;  // protection config follows
        }
    }
    if (!r.ok()) return false;
    c.channels = channelConfiguration == 0 ? pceChannels : ChannelsOfConfiguration(channelConfiguration);
    if (c.channels == 0) return false;

    // Backward-compatible signalling after the core's config.
    if (!explicitExtension && parsedBody && r.Left() >= 16) {
        // The 16 bits asked for above are this 11-bit marker and a 5-bit type. The bytes 13 10 56
        // E5 98 give type 2 at 24000 Hz with 2 channels, then the marker, type 5, the SBR bit and
        // index 3, so the output rate is 48000.
        if (r.Read(11) == 0x2b7) {
            uint32_t extensionType = ReadObjectType(r);
            if (extensionType == 5) {
                if (r.Read(1)) {
                    c.sbr = true;
                    extensionRate = ReadRate(r);
                    // The length is tested first (11 bits and the flag), so a config that simply
                    // stops after the SBR rate does not fail the reader and lose its SBR result.
                    if (r.Left() >= 12 && r.Read(11) == 0x548 && r.Read(1)) c.ps = true;
                }
            } else if (extensionType == 22) {
                if (r.Read(1)) {
                    c.sbr = true;
                    extensionRate = ReadRate(r);
                }
                r.Read(4);
            }
            // An extension cut short says nothing; the core's figures stand.
            if (!r.ok()) {
                c.sbr = false;
                c.ps = false;
                extensionRate = 0;
            }
        }
    }
    // An extension rate of 0, from a reserved index, falls back to the core's rate.
    c.outputRate = (c.sbr && extensionRate != 0) ? extensionRate : c.coreRate;
    // Parametric stereo turns a mono core into two output channels, so the core's count is
    // replaced.
    if (c.ps) c.channels = 2;
    *config = c;
    return true;
}

// ------------------------------------------------------------ entries

M4AAtom* FirstSampleEntry(M4AFile* file, uint32_t id) {
    M4AAtom* stsd = file->FindAtom(file->TrackPath(id, "mdia.minf.stbl.stsd"));
    if (!stsd || stsd->ChildCount() == 0) return nullptr;
    return stsd->Child(0);
}

M4AAtom* EntryEsds(M4AAtom* entry) {
    if (!entry) return nullptr;
    if (M4AAtom* esds = ChildOfType(entry, "esds")) return esds;
    // When there is no "wave" the inner call returns null and the outer one passes it on.
    return ChildOfType(ChildOfType(entry, "wave"), "esds");
}

AudioFormat GetAudioFormat(M4AFile* file, uint32_t id) {
    AudioFormat f;
    M4AAtom* entry = FirstSampleEntry(file, id);
    if (!entry) return f;
    // These are starting values. Each codec branch below replaces them just where its
    // configuration can be read, so a damaged configuration leaves the entry's figures.
    f.channels = static_cast<uint32_t>(FieldOr0(entry, "channels"));
    f.sampleRate = static_cast<uint32_t>(FieldOr0(entry, "timeScale"));
    if (M4AAudioEntryAtom* sound = dynamic_cast<M4AAudioEntryAtom*>(entry)) {
        // A version 2 entry keeps fixed values in the old fields.
        uint64_t channels = 0;
        if (Field(entry, "numAudioChannels", &channels)) {
            f.channels = static_cast<uint32_t>(channels);
            double rate = sound->GetVersion2Rate();
            // The range is tested before the cast because converting a double that does not fit is
            // undefined; a NaN fails the test too and gives 0. Otherwise it rounds to nearest, so
            // 44099.6 becomes 44100.
            f.sampleRate = (rate >= 1 && rate < 4294967295.0) ? static_cast<uint32_t>(rate + 0.5) : 0;
        }
    }

    if (M4AAtom* esds = EntryEsds(entry)) {
        M4AProperty* type = nullptr;
        uint32_t at = 0;
        // LocateProperty yields the property and the row in it; the row must be used when the
        // value is read.
        if (esds->LocateProperty("esds.decConfigDescr.objectTypeId", &type, &at) &&
            type->IsInteger()) {
            uint64_t t = type->GetValue(at);
            M4AProperty* info = nullptr;
            at = 0;
            // These object types carry an AudioSpecificConfig; the two tested further down are
            // MPEG audio, whose own frame header is read instead.
            if ((t == 0x40 || (t >= 0x66 && t <= 0x68)) &&
                esds->LocateProperty("esds.decConfigDescr.decSpecificInfo[0].info", &info, &at) &&
                info->GetType() == kBytes) {
                M4ABytesProperty* bytes = static_cast<M4ABytesProperty*>(info);
                AacConfig c;
                if (ParseAudioSpecificConfig(bytes->GetValueReference(at), bytes->GetValueSize(at), &c)) {
                    f.channels = c.channels;
                    f.sampleRate = c.outputRate;
                }
            } else if (t == 0x69 || t == 0x6B) {
                FirstMpegAudioFrame(file, id, &f);
            }
        }
        // An entry with an esds ends here even when its configuration could not be read; the
        // branches below serve entries without one.
        return f;
    }
    if (entry->IsType(".mp3") || entry->IsType(".mp2") || entry->IsType(".mp1")) {
        FirstMpegAudioFrame(file, id, &f);
        return f;
    }

    if (entry->IsType("alac")) {
        M4AAtom* config = ChildOfType(entry, "alac");
        uint64_t channels = 0, rate = 0;
        if (Field(config, "numChannels", &channels) && channels != 0) f.channels = uint32_t(channels);
        if (Field(config, "sampleRate", &rate) && rate != 0) f.sampleRate = uint32_t(rate);
    } else if (entry->IsType("ac-3")) {
        M4AAtom* config = ChildOfType(entry, "dac3");
        uint64_t fscod = 0, acmod = 0, lfe = 0;
        // The three fields are taken together or not at all, so the channels never come from a
        // half-read configuration.
        if (Field(config, "fscod", &fscod) && Field(config, "acmod", &acmod) &&
            Field(config, "lfeon", &lfe)) {
            f.channels = kAc3Channels[acmod & 7] + uint32_t(lfe & 1);
            if (fscod < 3) f.sampleRate = kAc3Rates[fscod];
        }
    } else if (entry->IsType("ec-3")) {
        M4AAtom* config = ChildOfType(entry, "dec3");
        uint64_t fscod = 0, acmod = 0, lfe = 0;
        if (Field(config, "fscod", &fscod) && Field(config, "acmod", &acmod) &&
            Field(config, "lfeon", &lfe)) {
            f.channels = kAc3Channels[acmod & 7] + uint32_t(lfe & 1) +
                         ChannelsOfLocations(uint32_t(FieldOr0(config, "chanLoc")));
            // Index 3 names the reduced rates, which the configuration does
            // not spell out: the entry's rate stands.
            if (fscod < 3) f.sampleRate = kAc3Rates[fscod];
        }
    } else if (entry->IsType("Opus")) {
        uint64_t channels = 0;
        if (Field(ChildOfType(entry, "dOps"), "outputChannelCount", &channels) && channels != 0) {
            f.channels = uint32_t(channels);
            // Opus always decodes at 48 kHz; the input rate is a note.
            f.sampleRate = 48000;
        }
    } else if (entry->IsType("fLaC")) {
        M4AAtom* config = ChildOfType(entry, "dfLa");
        M4ADfLaAtom* flac = dynamic_cast<M4ADfLaAtom*>(config);
        uint64_t rate = 0, channels = 0;
        if (flac && flac->HasStreamInfo() && Field(config, "sampleRate", &rate) &&
            Field(config, "channelsMinusOne", &channels) && rate != 0) {
            f.sampleRate = uint32_t(rate);
            f.channels = uint32_t(channels) + 1;
        }
    }
    return f;
}

// ------------------------------------------------------------ duration

uint32_t PresentedSeconds(M4AFile* file, uint32_t id, uint64_t mediaTicks) {
    M4ATrack* track = file->TrackById(id);
    uint32_t movieScale =
        file->movieTimeScale ? static_cast<uint32_t>(file->movieTimeScale->GetValue(0)) : 0;
    // The edit list is applied in media ticks first. The second call converts to a scale of 1,
    // which is whole seconds.
    uint64_t ticks = track->GetPresentation(mediaTicks, movieScale).duration;
    return static_cast<uint32_t>(file->GetTrackDurationIn(id, ticks, 1));
}

// ------------------------------------------------------------ fragments

FragmentTotals GetFragmentTotals(M4AFile* file, uint32_t id) {
    FragmentTotals t;
    M4AAtom* root = file->rootAtom;
    M4AAtom* mvex = root ? root->LocateAtom("moov.mvex") : nullptr;
    // Without an mvex the totals stay zero, so WithFragments returns the media duration unchanged.
    if (!mvex) return t;
    t.fragmented = true;
    M4ATrack* track = file->TrackById(id);
    uint32_t mediaScale = track->GetTimeScale();

    // The fragment duration of the whole movie, in the movie's time scale.
    if (M4AAtom* mehd = mvex->LocateAtom("mvex.mehd")) {
        M4AProperty* data = mehd->FindPropertyByName("data");
        uint64_t parsed = 0;
        uint32_t movieScale =
            file->movieTimeScale ? static_cast<uint32_t>(file->movieTimeScale->GetValue(0)) : 0;
        // The duration can come from a parsed field or, when the atom is of unknown type, from its
        // raw bytes below. Both need nonzero time scales for the conversion.
        if (!mehd->IsUnknownType() && Field(mehd, "fragmentDuration", &parsed) && parsed != 0 &&
            movieScale != 0 && mediaScale != 0) {
            t.duration = ConvertTimeScale(parsed, movieScale, mediaScale);
            t.headerDuration = true;
        } else if (data && data->GetType() == kBytes && mehd->IsUnknownType()) {
            M4ABytesProperty* b = static_cast<M4ABytesProperty*>(data);
            const uint8_t* p = b->GetValueReference(0);
            uint32_t n = b->GetValueSize(0);
            uint64_t d = 0;
            bool ok = false;
            // Version 1 holds 4 bytes of version and flags and a 64-bit duration, 12 in all;
            // version 0 has a 32-bit one, 8 in all. The version 0 bytes 00 00 27 10 after the
            // flags are 10000, which at a movie scale of 1000 and a media scale of 44100 becomes
            // 441000.
            if (p && n >= 12 && p[0] == 1) {
                for (int i = 4; i < 12; ++i) d = (d << 8) | p[i];
                ok = true;
            } else if (p && n >= 8 && p[0] == 0) {
                for (int i = 4; i < 8; ++i) d = (d << 8) | p[i];
                ok = true;
            }
            // A duration of 0 counts as not stated, and the sum over the fragments is used
            // instead.
            if (ok && d != 0 && movieScale != 0 && mediaScale != 0) {
                t.duration = ConvertTimeScale(d, movieScale, mediaScale);
                t.headerDuration = true;
            }
        }
    }

    // The defaults of the track's samples.
    uint64_t defaultDuration = 0, defaultSize = 0;
    for (uint32_t i = 0; i < mvex->ChildCount(); ++i) {
        M4AAtom* trex = mvex->Child(i);
        // The defaults are kept per track, so the first trex with this ID supplies them.
        if (!trex->IsType("trex") || FieldOr0(trex, "trackId") != id) continue;
        defaultDuration = FieldOr0(trex, "defaultSampleDuration");
        defaultSize = FieldOr0(trex, "defaultSampleSize");
        break;
    }

    uint64_t duration = 0;
    for (uint32_t m = 0; m < root->ChildCount(); ++m) {
        M4AAtom* moof = root->Child(m);
        if (!moof->IsType("moof") || moof->IsUnknownType()) continue;
        for (uint32_t f = 0; f < moof->ChildCount(); ++f) {
            M4AAtom* traf = moof->Child(f);
            if (!traf->IsType("traf") || traf->IsUnknownType()) continue;
            M4AAtom* tfhd = ChildOfType(traf, "tfhd");
            if (!tfhd || FieldOr0(tfhd, "trackId") != id) continue;
            // Defaults are layered: the trex value, replaced by the tfhd's where present, and
            // neither is used for a run that has its own column.
            uint64_t sampleDuration = defaultDuration, sampleSize = defaultSize;
            Field(tfhd, "defaultSampleDuration", &sampleDuration);
            Field(tfhd, "defaultSampleSize", &sampleSize);
            for (uint32_t r = 0; r < traf->ChildCount(); ++r) {
                M4AAtom* trun = traf->Child(r);
                if (!trun->IsType("trun") || trun->IsUnknownType() || trun->IsKeptRaw()) continue;
                uint64_t count = FieldOr0(trun, "sampleCount");
                t.samples += count;
                M4AProperty* durations = nullptr;
                M4AProperty* sizes = nullptr;
                uint32_t at = 0;
                bool haveDurations =
                    trun->LocateProperty("trun.samples.sampleDuration", &durations, &at);
                at = 0;
                bool haveSizes = trun->LocateProperty("trun.samples.sampleSize", &sizes, &at);
                // The per-sample columns hold as many rows as were read.
                if (haveDurations) {
                    for (uint32_t i = 0; i < durations->GetCount(); ++i) duration += durations->GetValue(i);
                } else {
                    // Without a column the run's count stands for its samples: 10 samples of 1024
                    // ticks add 10240.
                    duration += count * sampleDuration;
                }
                if (haveSizes) {
                    for (uint32_t i = 0; i < sizes->GetCount(); ++i) t.bytes += sizes->GetValue(i);
                } else {
                    t.bytes += count * sampleSize;
                }
            }
        }
    }
    // A duration from mehd wins over the sum; the sample and byte totals come from the fragments
    // in either case.
    if (!t.headerDuration) t.duration = duration;
    return t;
}

uint32_t GetComputedPeakBitrate(M4AFile* file, uint32_t id) {
    M4ATrack* track = file->TrackById(id);
    // Tables that cannot be evaluated raise an error, which is released here and reported as 0.
    try {
        return track->ComputeRates().maxBitrate;
    } catch (M4AError* e) {
        M4AError::Release(e);
        return 0;
    }
}

}  // namespace velmor
