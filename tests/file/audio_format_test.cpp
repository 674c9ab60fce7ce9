// Channels, sample rate and the other summary figures of every codec a
// music library holds, from byte-built configurations: the AAC
// AudioSpecificConfig (channel configurations, program config element,
// explicit rates, SBR and PS signalled either way), the sample entries and
// configuration atoms of ALAC, AC-3, E-AC-3, Opus and FLAC, QuickTime sound
// entries of version 1 and 2 with their wave, QuickTime's PCM and ADPCM
// entries, the first frame of MPEG audio, and fragmented movies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "atoms/atom_test_support.h"
#include "atoms/audio_atoms.h"
#include "file/audio_summary.h"
#include "file/file.h"
#include "file/track_files.h"
#include "velmor.h"

namespace velmor {
namespace test {
namespace {

// Bit fields, most significant bit first, padded with zero bits to whole
// bytes.
Bytes BitFields(std::initializer_list<std::pair<uint64_t, int>> fields) {
    Bytes out;
    uint32_t used = 0;
    for (const auto& f : fields) {
        for (int i = f.second - 1; i >= 0; --i) {
            if (used % 8 == 0) out.push_back(0);
            if ((f.first >> i) & 1u) out.back() |= uint8_t(0x80u >> (used % 8));
            ++used;
        }
    }
    return out;
}

Bytes F64(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(bits));
    return U64(bits);
}

// ------------------------------------------------------------ AAC

struct AscCase {
    const char* name;
    Bytes config;
    bool ok;
    uint32_t objectType, channels, rate;
    bool sbr, ps;
};

TEST(AudioSpecificConfig, ChannelsRatesAndExtensions) {
    // The program config element of a 5.1 stream: centre, front pair, back
    // pair, one LFE.
    Bytes pce = BitFields({{2, 5}, {4, 4}, {0, 4},   // AAC LC, 44100, config 0
                           {0, 1}, {0, 1}, {0, 1},   // frame length, core, extension
                           {0, 4}, {1, 2}, {4, 4},   // tag, profile, index
                           {2, 4}, {0, 4}, {1, 4}, {1, 2}, {0, 3}, {0, 4},
                           {0, 1}, {0, 1}, {0, 1},   // no mixdowns
                           {0, 1}, {0, 4}, {1, 1}, {1, 4},  // front: SCE, CPE
                           {1, 1}, {2, 4},           // back: CPE
                           {0, 4},                   // LFE
                           {0, 3},                   // to the byte: 69 bits so far
                           {0, 8}});                 // no comment
    const AscCase cases[] = {
        {"LC stereo 44100", Hex("12 10"), true, 2, 2, 44100, false, false},
        {"LC mono 44100", BitFields({{2, 5}, {4, 4}, {1, 4}, {0, 3}}), true, 2, 1, 44100, false, false},
        {"LC 5.1 48000", BitFields({{2, 5}, {3, 4}, {6, 4}, {0, 3}}), true, 2, 6, 48000, false, false},
        {"LC 7.1 96000", BitFields({{2, 5}, {0, 4}, {7, 4}, {0, 3}}), true, 2, 8, 96000, false, false},
        {"LC mono 8000", BitFields({{2, 5}, {11, 4}, {1, 4}, {0, 3}}), true, 2, 1, 8000, false, false},
        {"configuration 11 (6.1)", BitFields({{2, 5}, {3, 4}, {11, 4}, {0, 3}}), true, 2, 7, 48000, false, false},
        {"configuration 12 (7.1)", BitFields({{2, 5}, {3, 4}, {12, 4}, {0, 3}}), true, 2, 8, 48000, false, false},
        {"configuration 13 (22.2)", BitFields({{2, 5}, {3, 4}, {13, 4}, {0, 3}}), true, 2, 24, 48000, false, false},
        {"configuration 14", BitFields({{2, 5}, {3, 4}, {14, 4}, {0, 3}}), true, 2, 8, 48000, false, false},
        {"reserved configuration 8", BitFields({{2, 5}, {3, 4}, {8, 4}, {0, 3}}), false, 0, 0, 0, false, false},
        {"program config element", pce, true, 2, 6, 44100, false, false},
        {"explicit rate 50000", BitFields({{2, 5}, {15, 4}, {50000, 24}, {2, 4}, {0, 3}}), true, 2, 2, 50000, false, false},
        {"reserved frequency index 13", BitFields({{2, 5}, {13, 4}, {2, 4}, {0, 3}}), false, 0, 0, 0, false, false},
        {"escaped object type 42", BitFields({{31, 5}, {10, 6}, {4, 4}, {2, 4}}), true, 42, 2, 44100, false, false},
        // Explicit: object type 5 over a 24 kHz core, output 48 kHz.
        {"HE-AAC explicit", BitFields({{5, 5}, {6, 4}, {2, 4}, {3, 4}, {2, 5}, {0, 3}}), true, 5, 2, 48000, true, false},
        // Explicit PS: a mono core that decodes to stereo.
        {"HE-AAC v2 explicit", BitFields({{29, 5}, {6, 4}, {1, 4}, {3, 4}, {2, 5}, {0, 3}}), true, 29, 2, 48000, true, true},
        // Backward compatible: LC first, then the sync word 0x2b7.
        {"HE-AAC backward compatible",
         BitFields({{2, 5}, {6, 4}, {2, 4}, {0, 3}, {0x2b7, 11}, {5, 5}, {1, 1}, {3, 4}}),
         true, 2, 2, 48000, true, false},
        {"HE-AAC v2 backward compatible",
         BitFields({{2, 5}, {7, 4}, {1, 4}, {0, 3}, {0x2b7, 11}, {5, 5}, {1, 1}, {4, 4}, {0x548, 11}, {1, 1}}),
         true, 2, 2, 44100, true, true},
        {"sync word without SBR", BitFields({{2, 5}, {6, 4}, {2, 4}, {0, 3}, {0x2b7, 11}, {5, 5}, {0, 1}}),
         true, 2, 2, 24000, false, false},
        // Cut short: the core's figures are not complete.
        {"one byte", Hex("12"), false, 0, 0, 0, false, false},
        {"explicit rate cut", BitFields({{2, 5}, {15, 4}, {50000, 16}}), false, 0, 0, 0, false, false},
        {"empty", Bytes(), false, 0, 0, 0, false, false},
        // An extension cut inside its rate leaves the core's figures.
        {"extension cut", BitFields({{2, 5}, {6, 4}, {2, 4}, {0, 3}, {0x2b7, 11}, {5, 5}}), true, 2, 2, 24000, false, false},
    };
    for (const AscCase& c : cases) {
        AacConfig a;
        bool ok = ParseAudioSpecificConfig(c.config.data(), uint32_t(c.config.size()), &a);
        ASSERT_EQ(ok, c.ok) << c.name;
        if (!ok) continue;
        EXPECT_EQ(a.objectType, c.objectType) << c.name;
        EXPECT_EQ(a.channels, c.channels) << c.name;
        EXPECT_EQ(a.outputRate, c.rate) << c.name;
        EXPECT_EQ(a.sbr, c.sbr) << c.name;
        EXPECT_EQ(a.ps, c.ps) << c.name;
    }
}

// Every prefix of a long config parses or is refused, never read past.
TEST(AudioSpecificConfig, EveryPrefixIsBoundsChecked) {
    Bytes full = BitFields({{2, 5}, {7, 4}, {1, 4}, {0, 3}, {0x2b7, 11}, {5, 5}, {1, 1},
                            {4, 4}, {0x548, 11}, {1, 1}});
    for (size_t n = 0; n <= full.size(); ++n) {
        Bytes prefix(full.begin(), full.begin() + n);
        AacConfig a;
        // Each prefix lives in a buffer of exactly its size, so that the
        // sanitizer sees any read past it.
        std::vector<uint8_t> exact(prefix);
        bool ok = ParseAudioSpecificConfig(exact.empty() ? nullptr : exact.data(),
                                           uint32_t(exact.size()), &a);
        EXPECT_EQ(ok, n >= 2) << n;
    }
}

// ------------------------------------------------------------ the record

struct Summary {
    bool ok = false;
    velmor_info_t info;
};

Summary ReadRecord(const Bytes& bytes) {
    TempDir dir;
    std::string path = dir.Write("a.m4a", bytes);
    std::u16string wide = Utf16(path);
    Summary s;
    std::memset(&s.info, 0, sizeof(s.info));
    s.info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    s.ok = ReadM4A(&s.info);
    if (s.ok) EXPECT_TRUE(CloseM4A(s.info.handle));
    s.info.path = nullptr;
    return s;
}

Bytes OneTrack(const std::vector<Atom>& entries, uint32_t timeScale = 44100,
               const Bytes& media = Bytes(400, 0x5A)) {
    TrackLayout t = TrackOf(1);
    t.sampleEntries = entries;
    t.timeScale = timeScale;
    t.duration = 2 * uint64_t(timeScale);
    MovieLayout m;
    m.traks = {Trak(t)};
    m.media = media;
    return Movie(m);
}

// A sound sample entry's fields: version 0, 1 or 2, then `extra` (the
// fields of versions 1 and 2).
Bytes SoundFields(uint16_t version, uint16_t channels, uint16_t rate, const Bytes& extra = {}) {
    return Cat({Zeros(6), U16(1), U16(version), Zeros(6), U16(channels), U16(16), Zeros(4),
                U16(rate), U16(0), extra});
}

Atom AlacConfig(uint8_t channels, uint32_t rate) {
    return Atom("alac", Cat({FullHeader(0, 0), U32(4096), U8(0), U8(16), U8(40), U8(10), U8(14),
                             U8(channels), U16(255), U32(0), U32(0), U32(rate)}));
}

Atom Dac3(uint32_t fscod, uint32_t acmod, uint32_t lfe) {
    return Atom("dac3", BitFields({{fscod, 2}, {8, 5}, {0, 3}, {acmod, 3}, {lfe, 1}, {15, 5}, {0, 5}}));
}

// One independent substream; with dependent substreams the location bits.
Atom Dec3(uint32_t fscod, uint32_t acmod, uint32_t lfe, uint32_t dependent, uint32_t locations) {
    if (dependent == 0)
        return Atom("dec3", BitFields({{192, 13}, {0, 3}, {fscod, 2}, {16, 5}, {0, 1}, {0, 1},
                                       {0, 3}, {acmod, 3}, {lfe, 1}, {0, 3}, {0, 4}, {0, 1}}));
    return Atom("dec3", BitFields({{192, 13}, {0, 3}, {fscod, 2}, {16, 5}, {0, 1}, {0, 1}, {0, 3},
                                   {acmod, 3}, {lfe, 1}, {0, 3}, {dependent, 4}, {locations, 9}}));
}

Atom DOps(uint8_t channels, uint32_t inputRate) {
    Bytes body = Cat({U8(0), U8(channels), U16(312), U32(inputRate), U16(0), U8(channels > 2 ? 1 : 0)});
    if (channels > 2) body = Cat({body, U8(4), U8(2), Bytes(channels, 0)});
    return Atom("dOps", body);
}

Atom DfLa(uint32_t rate, uint32_t channels, uint8_t firstBlockType = 0) {
    Bytes info = Cat({U16(4096), U16(4096), U24(0), U24(0),
                      BitFields({{rate, 20}, {channels - 1, 3}, {23, 5}, {96000, 36}}), Zeros(16)});
    return Atom("dfLa", Cat({FullHeader(0, 0), U8(uint8_t(0x80 | firstBlockType)),
                             U24(uint32_t(info.size())), info}));
}

Atom Wave(const EsdsFields& esds) {
    return Atom("wave", {Atom("frma", Str("mp4a")), Atom("mp4a", Zeros(4)), Esds(esds),
                         Atom(std::string(4, '\0'))});
}

struct EntryCase {
    const char* name;
    Atom entry;
    uint16_t channels;
    uint32_t rate;
    uint16_t aacObjectType;
    uint16_t audioObjectTypeId;
};

EsdsFields WithConfig(const Bytes& config) {
    EsdsFields e;
    e.decoderSpecificInfo = config;
    return e;
}

TEST(AudioFormat, ChannelsAndRateOfEveryCodec) {
    const Bytes v1 = Cat({U32(1024), U32(0), U32(4), U32(2)});
    const Bytes v2 = Cat({U32(72), F64(48000.0), U32(6), U32(0x7F000000u), U32(16), U32(0),
                          U32(0), U32(1024)});
    const EntryCase cases[] = {
        // The sample entry holds 2 where ffmpeg writes mono and 5.1 AAC.
        {"AAC mono", Mp4aEntry(2, 44100, WithConfig(Hex("12 08"))), 1, 44100, 2, 0x40},
        {"AAC 5.1", Mp4aEntry(2, 48000, WithConfig(Hex("11 B0"))), 6, 48000, 2, 0x40},
        {"AAC 96 kHz, entry rate 0", Mp4aEntry(2, 0, WithConfig(Hex("10 10"))), 2, 96000, 2, 0x40},
        {"HE-AAC: the output rate", Mp4aEntry(2, 24000, WithConfig(BitFields({{5, 5}, {6, 4}, {2, 4}, {3, 4}, {2, 5}, {0, 3}}))),
         2, 48000, 5, 0x40},
        {"HE-AAC v2: stereo from a mono core", Mp4aEntry(1, 24000, WithConfig(BitFields({{29, 5}, {6, 4}, {1, 4}, {3, 4}, {2, 5}, {0, 3}}))),
         2, 48000, 29, 0x40},
        {"AAC config that does not parse: the entry", Mp4aEntry(2, 32000, WithConfig(Hex("12"))), 2, 32000, 2, 0x40},
        {"MP3 in MP4: the entry", Mp4aEntry(1, 32000, [] { EsdsFields e; e.objectTypeId = 0x6B; e.decoderSpecificInfo = {}; return e; }()),
         1, 32000, 0, 0x6B},
        {"ALAC", Atom("alac", SoundFields(0, 2, 44100), {AlacConfig(6, 96000)}), 6, 96000, 0, 0},
        {"ALAC without its configuration: the entry", Atom("alac", SoundFields(0, 2, 44100)), 2, 44100, 0, 0},
        {"AC-3 5.1 at 44100", Atom("ac-3", SoundFields(0, 2, 48000), {Dac3(1, 7, 1)}), 6, 44100, 0, 0},
        {"AC-3 mono at 32000", Atom("ac-3", SoundFields(0, 2, 48000), {Dac3(2, 1, 0)}), 1, 32000, 0, 0},
        {"AC-3 dual mono", Atom("ac-3", SoundFields(0, 2, 48000), {Dac3(0, 0, 0)}), 2, 48000, 0, 0},
        {"E-AC-3 stereo", Atom("ec-3", SoundFields(0, 2, 44100), {Dec3(0, 2, 0, 0, 0)}), 2, 48000, 0, 0},
        {"E-AC-3 7.1: 5.1 and the back pair", Atom("ec-3", SoundFields(0, 2, 48000), {Dec3(0, 7, 1, 1, 1u << 7)}),
         8, 48000, 0, 0},
        {"E-AC-3 reduced rate: the entry's", Atom("ec-3", SoundFields(0, 2, 24000), {Dec3(3, 2, 0, 0, 0)}), 2, 24000, 0, 0},
        {"Opus 5.1 from 44.1 kHz input", Atom("Opus", SoundFields(0, 2, 48000), {DOps(6, 44100)}), 6, 48000, 0, 0},
        {"Opus mono", Atom("Opus", SoundFields(0, 2, 48000), {DOps(1, 48000)}), 1, 48000, 0, 0},
        {"FLAC 96 kHz", Atom("fLaC", SoundFields(0, 2, 0), {DfLa(96000, 2)}), 2, 96000, 0, 0},
        {"FLAC 3 channels 192 kHz", Atom("fLaC", SoundFields(0, 2, 0), {DfLa(192000, 3)}), 3, 192000, 0, 0},
        {"FLAC whose first block is no stream information: the entry",
         Atom("fLaC", SoundFields(0, 2, 44100), {DfLa(96000, 6, 4)}), 2, 44100, 0, 0},
        // QuickTime: the esds inside wave.
        {"QuickTime version 1", Atom("mp4a", SoundFields(1, 2, 44100, v1), {Wave(WithConfig(Hex("12 08"))), Atom("chan", Zeros(24))}),
         1, 44100, 2, 0x40},
        {"QuickTime version 2 with wave", Atom("mp4a", SoundFields(2, 3, 1, v2), {Wave(WithConfig(Hex("11 B0")))}),
         6, 48000, 2, 0x40},
        // Version 2 without a configuration: its own channel and rate fields.
        {"QuickTime version 2, ALAC without its configuration", Atom("alac", SoundFields(2, 3, 1, v2)), 6, 48000, 0, 0},
        // QuickTime's PCM and ADPCM entries: their own fields, of version 2
        // the 64-bit rate and 32-bit channel count.
        {"sowt 5.1", Atom("sowt", SoundFields(0, 6, 48000), {Atom("chan", Zeros(24))}), 6, 48000, 0, 0},
        {"twos mono", Atom("twos", SoundFields(0, 1, 8000)), 1, 8000, 0, 0},
        {"raw", Atom("raw ", SoundFields(0, 2, 22050)), 2, 22050, 0, 0},
        {"in24 version 1 with wave", Atom("in24", SoundFields(1, 2, 44100, v1), {Atom("wave", {Atom("frma", Str("in24")), Atom("enda", U16(1)), Atom(std::string(4, '\0'))}), Atom("chan", Zeros(24))}),
         2, 44100, 0, 0},
        {"ima4 version 1", Atom("ima4", SoundFields(1, 1, 22050, Cat({U32(64), U32(34), U32(34), U32(2)}))), 1, 22050, 0, 0},
        {"lpcm version 2", Atom("lpcm", SoundFields(2, 3, 1, v2)), 6, 48000, 0, 0},
        {"fl64 version 1", Atom("fl64", SoundFields(1, 2, 44100, v1)), 2, 44100, 0, 0},
        // Microsoft ADPCM: a zero byte inside the type.
        {"ms 2", Atom(std::string("ms\0\x02", 4), SoundFields(1, 2, 22050, v1), {Atom("wave", {Atom("frma", Hex("6D 73 00 02"))})}),
         2, 22050, 0, 0},
        // An entry that says version 1 yet goes on with its children at once
        // has no version fields.
        {"version 1 followed by the esds", Atom("mp4a", SoundFields(1, 2, 44100), {Esds(WithConfig(Hex("12 08")))}),
         1, 44100, 2, 0x40},
    };
    for (const EntryCase& c : cases) {
        Summary s = ReadRecord(OneTrack({c.entry}));
        ASSERT_TRUE(s.ok) << c.name << " status " << s.info.channels;
        EXPECT_EQ(s.info.channels, c.channels) << c.name;
        EXPECT_EQ(s.info.sampleRate, c.rate) << c.name;
        EXPECT_EQ(s.info.aacObjectType, c.aacObjectType) << c.name;
        EXPECT_EQ(s.info.audioObjectTypeId, c.audioObjectTypeId) << c.name;
    }
}

// MP3 in MP4 and MPEG audio in QuickTime take channels and rate from the
// first frame header, at the first chunk's offset: MP4 entries hold 2
// channels whatever the stream is. Bytes that are no frame header leave the
// entry's figures.
TEST(AudioFormat, MpegAudioTakesChannelsAndRateFromItsFirstFrame) {
    EsdsFields mp3;
    mp3.objectTypeId = 0x6B;
    mp3.decoderSpecificInfo = {};
    const struct {
        const char* name;
        Atom entry;
        Bytes frame;
        uint16_t channels;
        uint32_t rate;
    } cases[] = {
        {"MPEG-1 layer 3 mono", Mp4aEntry(2, 44100, mp3), Hex("FF FB 90 C4"), 1, 44100},
        {"MPEG-1 layer 3 joint stereo", Mp4aEntry(2, 44100, mp3), Hex("FF FB 90 44"), 2, 44100},
        {"MPEG-2 layer 3 mono at 22050", Mp4aEntry(2, 44100, mp3), Hex("FF F3 90 C4"), 1, 22050},
        {"MPEG-2.5 at 8000", Mp4aEntry(2, 44100, mp3), Hex("FF E3 98 C4"), 1, 8000},
        {"MPEG-1 layer 2 in QuickTime", Atom(".mp2", SoundFields(1, 2, 48000, Cat({U32(1152), U32(0), U32(0), U32(2)}))),
         Hex("FF FD 84 C4"), 1, 48000},
        {"a free bit rate index 15: the entry", Mp4aEntry(2, 44100, mp3), Hex("FF FB F0 C4"), 2, 44100},
        {"a reserved version: the entry", Mp4aEntry(2, 44100, mp3), Hex("FF EB 90 C4"), 2, 44100},
        {"no sync word: the entry", Mp4aEntry(2, 44100, mp3), Hex("49 44 33 04"), 2, 44100},
    };
    for (const auto& c : cases) {
        Bytes media = Cat({c.frame, Bytes(396, 0x55)});
        Summary s = ReadRecord(OneTrack({c.entry}, 44100, media));
        ASSERT_TRUE(s.ok) << c.name << " status " << s.info.channels;
        EXPECT_EQ(s.info.channels, c.channels) << c.name;
        EXPECT_EQ(s.info.sampleRate, c.rate) << c.name;
    }
    // A first chunk that lies beyond the end of the file reads nothing.
    TrackLayout t = TrackOf(1);
    t.sampleEntries = {Mp4aEntry(2, 44100, mp3)};
    t.chunkOffsets = {1u << 30};
    MovieLayout m;
    m.traks = {Trak(t)};
    m.media = Bytes(400, 0);
    Summary s = ReadRecord(Movie(m));
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.info.channels, 2);
}

// The esds inside a QuickTime entry's wave gives the bit rates too.
TEST(AudioFormat, QuickTimeEntriesReadTheirWave) {
    EsdsFields e = WithConfig(Hex("12 10"));
    e.avgBitrate = 96000;
    e.maxBitrate = 112000;
    const Bytes v1 = Cat({U32(1024), U32(0), U32(4), U32(2)});
    Summary s = ReadRecord(OneTrack({Atom("mp4a", SoundFields(1, 2, 44100, v1), {Wave(e)})}));
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.info.bitrate, 96u);
    EXPECT_EQ(s.info.maxBitrate, 112u);
    EXPECT_EQ(s.info.aacObjectType, 2);
}

// Each entry and configuration atom is described field by field: written
// from its property list, it gives back the bytes it was read from.
TEST(AudioFormat, EntriesAndConfigurationsWriteBackFieldByField) {
    const Bytes v1 = Cat({U32(1024), U32(0), U32(4), U32(2)});
    const Bytes v2 = Cat({U32(72), F64(44100.0), U32(2), U32(0x7F000000u), U32(16), U32(0),
                          U32(0), U32(1024)});
    const std::vector<Atom> entries = {
        Atom("alac", SoundFields(0, 2, 44100), {AlacConfig(2, 44100), Atom("btrt", Zeros(12))}),
        Atom("ac-3", SoundFields(0, 2, 48000), {Dac3(1, 7, 1)}),
        Atom("ec-3", SoundFields(0, 2, 48000), {Dec3(0, 7, 1, 1, 1u << 7)}),
        Atom("ec-3", SoundFields(0, 2, 48000), {Dec3(0, 2, 0, 0, 0)}),
        Atom("Opus", SoundFields(0, 2, 48000), {DOps(6, 44100)}),
        Atom("fLaC", SoundFields(0, 2, 0), {DfLa(96000, 2)}),
        Atom("fLaC", SoundFields(0, 2, 0), {DfLa(96000, 2, 4)}),
        Atom("mp4a", SoundFields(1, 2, 44100, v1), {Wave(EsdsFields()), Atom("chan", Zeros(24))}),
        Atom("mp4a", SoundFields(2, 3, 1, v2), {Wave(EsdsFields())}),
        Atom("sowt", SoundFields(0, 6, 48000), {Atom("chan", Zeros(24))}),
        Atom("lpcm", SoundFields(2, 3, 1, v2), {Atom("chan", Zeros(24))}),
        Atom("ima4", SoundFields(1, 2, 44100, v1)),
    };
    for (const Atom& entry : entries) {
        Bytes stbl = Atom("stsd", Cat({FullHeader(0, 0), U32(1)}), {entry}).Serialize();
        Bytes file = Atom("moov", {Atom("trak", {Atom("mdia", {Atom("minf", {Atom("stbl", stbl)})})})}).Serialize();
        atomio::ReadTree t(file);
        M4AAtom* e = t.At("moov.trak.mdia.minf.stbl.stsd." + entry.type);
        ASSERT_NE(e, nullptr) << entry.type;
        EXPECT_FALSE(e->IsUnknownType()) << entry.type;
        EXPECT_FALSE(e->IsKeptRaw()) << entry.type;
        EXPECT_EQ(e->TrailingSize(), 0u) << entry.type;
        for (uint32_t i = 0; i < e->ChildCount(); ++i) {
            const M4AAtom* child = e->Child(i);
            if (child->IsType("btrt") || child->IsType("chan")) continue;
            EXPECT_FALSE(child->IsUnknownType()) << entry.type << " " << child->GetType();
            // Only a FLAC configuration whose first block is no stream
            // information keeps bytes its fields do not describe.
            const M4ADfLaAtom* flac = dynamic_cast<const M4ADfLaAtom*>(child);
            if (!flac || flac->HasStreamInfo())
                EXPECT_EQ(child->TrailingSize(), 0u) << entry.type << " " << child->GetType();
        }
        EXPECT_EQ(atomio::HexOf(atomio::WriteAtom(t.At("moov"))), atomio::HexOf(file)) << entry.type;
    }
}

// Untrusted entries: every byte of each entry and its configuration set to
// 0x00 and to 0xFF in turn reads without a crash or a read past the atom,
// and whatever reads gives a record.
TEST(AudioFormat, DamagedEntriesReadSafely) {
    const Bytes v1 = Cat({U32(1024), U32(0), U32(4), U32(2)});
    const Bytes v2 = Cat({U32(72), F64(48000.0), U32(6), U32(0x7F000000u), U32(16), U32(0),
                          U32(0), U32(1024)});
    const std::vector<Atom> entries = {
        Atom("alac", SoundFields(0, 2, 44100), {AlacConfig(2, 44100)}),
        Atom("ac-3", SoundFields(0, 2, 48000), {Dac3(1, 7, 1)}),
        Atom("ec-3", SoundFields(0, 2, 48000), {Dec3(0, 7, 1, 1, 1u << 7)}),
        Atom("Opus", SoundFields(0, 2, 48000), {DOps(6, 44100)}),
        Atom("fLaC", SoundFields(0, 2, 0), {DfLa(96000, 2)}),
        Atom("mp4a", SoundFields(1, 2, 44100, v1), {Wave(WithConfig(Hex("12 08")))}),
        Atom("mp4a", SoundFields(2, 3, 1, v2), {Wave(WithConfig(Hex("11 B0")))}),
        Mp4aEntry(2, 44100, WithConfig(BitFields({{2, 5}, {6, 4}, {2, 4}, {0, 3}, {0x2b7, 11}, {5, 5}, {1, 1}, {3, 4}}))),
        Atom("in24", SoundFields(1, 2, 44100, v1), {Atom("wave", {Atom("frma", Str("in24")), Atom("enda", U16(1))})}),
        Atom("lpcm", SoundFields(2, 3, 1, v2)),
    };
    TempDir dir;
    for (const Atom& entry : entries) {
        Bytes file = OneTrack({entry});
        Bytes serialized = entry.Serialize();
        auto at = std::search(file.begin(), file.end(), serialized.begin(), serialized.end());
        ASSERT_NE(at, file.end()) << entry.type;
        size_t start = size_t(at - file.begin());
        for (size_t i = start; i < start + serialized.size(); ++i) {
            for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF)}) {
                Bytes damaged = file;
                damaged[i] = value;
                std::string path = dir.Write("d.m4a", damaged);
                std::u16string wide = Utf16(path);
                velmor_info_t info;
                std::memset(&info, 0, sizeof(info));
                info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
                if (ReadM4A(&info)) EXPECT_TRUE(CloseM4A(info.handle));
            }
        }
    }
}

// ------------------------------------------------------------ fragments

struct Fragment {
    uint32_t trackId = 1;
    bool tfhdDuration = true;  // tfhd carries the default duration
    uint32_t defaultDuration = 1024;
    uint32_t defaultSize = 10;
    std::vector<uint32_t> durations;  // per-sample durations; empty: none
    std::vector<uint32_t> sizes;      // per-sample sizes; empty: none
    uint32_t samples = 0;             // without per-sample columns
};

Atom Moof(const std::vector<Fragment>& trafs) {
    std::vector<Atom> children = {Atom("mfhd", Cat({FullHeader(0, 0), U32(1)}))};
    for (const Fragment& f : trafs) {
        uint32_t flags = 0x10 | (f.tfhdDuration ? 0x08 : 0);
        Bytes tfhd = Cat({FullHeader(0, flags), U32(f.trackId)});
        if (f.tfhdDuration) tfhd = Cat({tfhd, U32(f.defaultDuration)});
        tfhd = Cat({tfhd, U32(f.defaultSize)});
        uint32_t trunFlags = (f.durations.empty() ? 0 : 0x100) | (f.sizes.empty() ? 0 : 0x200);
        uint32_t count = f.durations.empty() ? (f.sizes.empty() ? f.samples : uint32_t(f.sizes.size()))
                                             : uint32_t(f.durations.size());
        Bytes trun = Cat({FullHeader(0, trunFlags), U32(count)});
        for (uint32_t i = 0; i < count; ++i) {
            if (!f.durations.empty()) trun = Cat({trun, U32(f.durations[i])});
            if (!f.sizes.empty()) trun = Cat({trun, U32(f.sizes[i])});
        }
        children.push_back(Atom("traf", {Atom("tfhd", tfhd), Atom("trun", trun)}));
    }
    return Atom("moof", children);
}

Bytes FragmentedMovie(const std::vector<Atom>& mvex, const std::vector<Atom>& moofs,
                      uint32_t avgBitrate = 128000) {
    TrackLayout t = TrackOf(1);
    EsdsFields e;
    e.avgBitrate = avgBitrate;
    e.maxBitrate = avgBitrate;
    t.sampleEntries = {Mp4aEntry(2, 44100, e)};
    t.duration = 0;
    t.stts = {};
    t.sizes = {};
    t.stsc = {};
    t.chunkOffsets = {};
    MovieLayout m;
    m.traks = {Trak(t)};
    m.moovExtra = {Atom("mvex", mvex)};
    m.media = Bytes(64, 0);
    Bytes out = Movie(m);
    for (const Atom& moof : moofs) out = Cat({out, moof.Serialize()});
    return out;
}

Atom Trex(uint32_t trackId, uint32_t duration, uint32_t size) {
    return Atom("trex", Cat({FullHeader(0, 0), U32(trackId), U32(1), U32(duration), U32(size), U32(0)}));
}

TEST(AudioFormat, FragmentedMoviesTakeTheirDurationFromMehdOrTheFragments) {
    Fragment plain;  // 100 samples of 1024 ticks, 10 bytes each
    plain.samples = 100;
    Fragment perSample;
    perSample.durations = std::vector<uint32_t>(50, 2048);
    perSample.sizes = std::vector<uint32_t>(50, 30);
    Fragment otherTrack = plain;
    otherTrack.trackId = 2;
    otherTrack.samples = 100000;
    Fragment fromTrex;
    fromTrex.tfhdDuration = false;
    fromTrex.samples = 10;
    struct Case {
        const char* name;
        std::vector<Atom> mvex;
        std::vector<Atom> moofs;
        double duration;
        uint32_t samples;
    } cases[] = {
        // mvex.mehd in the movie's time scale (1000): 7.5 s.
        {"mehd version 0", {Atom("mehd", Cat({FullHeader(0, 0), U32(7500)})), Trex(1, 1024, 0)},
         {Moof({plain})}, 7, 100},
        {"mehd version 1", {Atom("mehd", Cat({FullHeader(1, 0), U64(12345678ull)})), Trex(1, 1024, 0)},
         {Moof({plain})}, 12345, 100},
        // Without mehd: 102400 + 102400 ticks = 4.64 s; the other track's
        // fragment does not count.
        {"the fragments", {Trex(1, 1024, 0)}, {Moof({plain, otherTrack}), Moof({perSample})}, 4, 150},
        // The trex default where the tfhd has none: 10 x 8192 = 1.86 s.
        {"trex default", {Trex(1, 8192, 0)}, {Moof({fromTrex})}, 1, 10},
        {"no fragments", {Trex(1, 1024, 0)}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        Summary s = ReadRecord(FragmentedMovie(c.mvex, c.moofs));
        ASSERT_TRUE(s.ok) << c.name << " status " << s.info.channels;
        EXPECT_EQ(s.info.duration, c.duration) << c.name;
        EXPECT_EQ(s.info.sampleCount, c.samples) << c.name;
    }

    // Without an average in the esds, the bit rate is the fragments' bytes
    // over their duration: (1000 + 1500) x 8 over 4.64 s = 4.3 kbit/s.
    Summary s = ReadRecord(FragmentedMovie({Trex(1, 1024, 0)}, {Moof({plain}), Moof({perSample})}, 0));
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.info.bitrate, 4u);
}

// A fragmented movie saves (its movie atom staying before the fragments)
// and keeps the figures its fragments give.
TEST(AudioFormat, FragmentedMoviesSaveAndKeepTheirFragmentsFigures) {
    Fragment plain;
    plain.samples = 100;
    TempDir dir;
    std::string path = dir.Write("f.m4a", FragmentedMovie({Trex(1, 1024, 0)}, {Moof({plain})}));
    std::u16string wide = Utf16(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    ASSERT_TRUE(WriteM4A(&info)) << "status " << info.channels;
    ASSERT_TRUE(CloseM4A(info.handle));
    Summary s = ReadRecord(ReadFile(path));
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.info.sampleCount, 100u);
    EXPECT_EQ(s.info.duration, 2u);  // 102400 ticks at 44.1 kHz: 2.32 s
}

}  // namespace
}  // namespace test
}  // namespace velmor
