// ReadM4A and CloseM4A as a host calls them: the shared library loaded by
// name, the exports called with the host's record, on byte-built files, on
// malformed ones, and on the real files of the test corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "file/track_files.h"
#include "interface/export_calls.h"
#include "support/host_library.h"
#include "support/scratch.h"

#if defined(_WIN32)
#include <cwchar>
#endif

namespace {

using velmor::test::Atom;
using velmor::test::Bytes;
using velmor::test::Cat;
using velmor::test::EsdsFields;
using velmor::test::FullHeader;
using velmor::test::Hex;
using velmor::test::MediaStart;
using velmor::test::Movie;
using velmor::test::MovieLayout;
using velmor::test::Mp4aEntry;
using velmor::test::Mp4vEntry;
using velmor::test::OpaqueEntry;
using velmor::test::Str;
using velmor::test::TrackLayout;
using velmor::test::TrackOf;
using velmor::test::Trak;
using velmor::test::U16;
using velmor::test::U32;
using velmor::test::U64;
using velmor::test::U8;
using velmor::test::Zeros;

const uint8_t kUnwritten = 0xA5;  // the record's bytes before the call

const velmor_test::HostExports* Library() { return velmor_test::HostLibrary(); }

const velmor_char_t* HostPath(const std::u16string& path) {
    return reinterpret_cast<const velmor_char_t*>(path.c_str());
}

struct Reading {
    bool ok = false;
    velmor_info_t info;
};

// Calls ReadM4A on `path` with a record whose every byte is kUnwritten;
// on success the handle is closed with CloseM4A unless `keep`.
Reading ReadAt(const std::u16string& path, bool keep = false) {
    Reading r;
    std::memset(&r.info, kUnwritten, sizeof r.info);
    const velmor_test::HostExports* e = Library();
    if (!e) return r;
    r.info.path = HostPath(path);
    r.ok = e->ReadM4A(&r.info);
    if (r.ok && !keep) {
        EXPECT_TRUE(e->CloseM4A(r.info.handle));
    }
    if (!r.ok) {
        EXPECT_EQ(r.info.handle, nullptr);
    }
    return r;
}

Reading ReadBytes(const Bytes& bytes, bool keep = false) {
    std::u16string path = velmor_test::ScratchPath();
    EXPECT_TRUE(velmor_test::WriteNativeFile(path, bytes));
    Reading r = ReadAt(path, keep);
    if (!keep) velmor_test::RemoveNative(path);
    return r;
}

TrackLayout Video(uint32_t id, const Atom& entry) {
    TrackLayout t = TrackOf(id, "vide");
    t.sampleEntries = {entry};
    return t;
}

Bytes MovieOf(const std::vector<TrackLayout>& tracks, size_t mediaBytes = 400) {
    MovieLayout m;
    for (const TrackLayout& t : tracks) m.traks.push_back(Trak(t));
    m.media = Bytes(mediaBytes, 0x33);
    return Movie(m);
}

EsdsFields Rates(uint32_t avg, uint32_t max) {
    EsdsFields e;
    e.avgBitrate = avg;
    e.maxBitrate = max;
    return e;
}

// A decoder configuration without an AudioSpecificConfig: the sample
// entry's fields stand.
EsdsFields NoConfig() {
    EsdsFields e;
    e.decoderSpecificInfo = {};
    return e;
}

// ------------------------------------------------------------ the record

TEST(ReadM4A, MissingFileGivesStatus7AndNoHandle) {
    Reading r = ReadAt(velmor_test::ScratchPath(u"does-not-exist.m4a"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.info.handle, nullptr);
    EXPECT_EQ(r.info.channels, 7);
}

TEST(ReadM4A, OneAudioTrackFillsEveryField) {
    Bytes bytes = MovieOf({TrackOf(1)});
    Reading r = ReadBytes(bytes);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.duration, 2.0);  // 88200 ticks at 44100
    EXPECT_EQ(r.info.bitrate, 128u);
    EXPECT_EQ(r.info.fileSize, bytes.size());
    EXPECT_EQ(r.info.channels, 2);
    EXPECT_EQ(r.info.audioTrack, 1);
    EXPECT_EQ(r.info.videoCodec, 0);
    EXPECT_EQ(r.info.videoTrack, 0);
    EXPECT_EQ(r.info.audioObjectTypeId, 0x40);
    EXPECT_EQ(r.info.aacObjectType, 2);
    EXPECT_EQ(r.info.trackCount, 1);
    EXPECT_EQ(r.info.maxBitrate, 130u);
    EXPECT_EQ(r.info.sampleRate, 44100u);
    EXPECT_EQ(r.info.sampleCount, 4u);
    // The alignment gaps are neither read nor written.
    EXPECT_EQ(r.info.reserved1, 0xA5A5);
    EXPECT_EQ(r.info.reserved2, 0xA5A5A5A5u);
}

TEST(ReadM4A, AudioAndVideoTracksArePickedByHandler) {
    EsdsFields visual;
    visual.objectTypeId = 0x20;
    visual.streamType = 4;
    struct Case {
        const char* name;
        std::vector<TrackLayout> tracks;
        uint16_t audioTrack, videoTrack, videoCodec, channels, trackCount;
    } cases[] = {
        {"audio, audio: the first", {TrackOf(1), TrackOf(2)}, 1, 0, 0, 2, 2},
        {"avc1 video, audio", {Video(1, OpaqueEntry("avc1")), TrackOf(2)}, 2, 1, 4082, 2, 2},
        {"mp4v video, audio", {Video(1, Mp4vEntry(visual)), TrackOf(2)}, 2, 1, 32, 2, 2},
        {"entry types ignore case", {Video(1, OpaqueEntry("AVC1")), TrackOf(2)}, 2, 1, 4082, 2, 2},
        {"jpeg", {Video(1, OpaqueEntry("jpeg")), TrackOf(2)}, 2, 1, 108, 2, 2},
        {"drms", {Video(1, OpaqueEntry("drms")), TrackOf(2)}, 2, 1, 4083, 2, 2},
        {"other codec", {Video(1, OpaqueEntry("s263")), TrackOf(2)}, 2, 1, 4081, 2, 2},
        {"two video tracks: the first",
         {Video(1, OpaqueEntry("jpeg")), Video(2, OpaqueEntry("avc1")), TrackOf(3)}, 3, 1, 108, 2, 3},
        // No "soun" track: track 1 is read as the audio track (and found
        // as the video track too).
        {"video only", {Video(1, OpaqueEntry("avc1"))}, 1, 1, 4082, 0, 1},
        // A hint track keeps its place in the list.
        {"hint, audio", {TrackOf(1, "hint"), TrackOf(2)}, 2, 0, 0, 2, 2},
    };
    for (const Case& c : cases) {
        Reading r = ReadBytes(MovieOf(c.tracks));
        ASSERT_TRUE(r.ok) << c.name << " status " << r.info.channels;
        EXPECT_EQ(r.info.audioTrack, c.audioTrack) << c.name;
        EXPECT_EQ(r.info.videoTrack, c.videoTrack) << c.name;
        EXPECT_EQ(r.info.videoCodec, c.videoCodec) << c.name;
        EXPECT_EQ(r.info.channels, c.channels) << c.name;
        EXPECT_EQ(r.info.trackCount, c.trackCount) << c.name;
    }
    // A video entry with two sample descriptions has no single type: 0.
    TrackLayout twoEntries = Video(1, OpaqueEntry("avc1"));
    twoEntries.sampleEntries.push_back(OpaqueEntry("avc1"));
    Reading r = ReadBytes(MovieOf({twoEntries, TrackOf(2)}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.videoTrack, 1);
    EXPECT_EQ(r.info.videoCodec, 0);
}

TEST(ReadM4A, DurationAndRatesOfTheAudioTrack) {
    TrackLayout longTrack = TrackOf(1);
    longTrack.duration = 10000000;
    Reading r = ReadBytes(MovieOf({longTrack}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.duration, 226.0);  // whole seconds, rounded down

    struct Case {
        uint32_t avg, max;
        uint32_t bitrate, maxBitrate;
    } cases[] = {
        {128000, 128499, 128, 128},
        {128000, 128500, 128, 129},
        // The 32-bit sum of the average wraps to 499, so the track's own
        // samples decide; the peak is rounded in 64 bits.
        {0xFFFFFFFFu, 0xFFFFFFFFu, 2, 4294967},
        // No figures in the configuration: the track's own 400 bytes over
        // its 2 s (1600 bit/s), and its fullest second (3200 bit/s); the
        // 100000 bytes of the mdat do not count.
        {0, 0, 2, 3},
        {499, 0, 2, 3},
    };
    for (const Case& c : cases) {
        TrackLayout t = TrackOf(1);
        t.sampleEntries = {Mp4aEntry(2, 44100, Rates(c.avg, c.max))};
        Reading rr = ReadBytes(MovieOf({t}, 100000));
        ASSERT_TRUE(rr.ok);
        EXPECT_EQ(rr.info.bitrate, c.bitrate) << c.avg;
        EXPECT_EQ(rr.info.maxBitrate, c.maxBitrate) << c.max;
    }
}

TEST(ReadM4A, AacFieldsComeOnlyFromAnMp4aEntry) {
    EsdsFields mp3;
    mp3.objectTypeId = 0x6B;
    TrackLayout t = TrackOf(1);
    t.sampleEntries = {Mp4aEntry(1, 32000, mp3)};
    Reading r = ReadBytes(MovieOf({t}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.audioObjectTypeId, 0x6B);
    EXPECT_EQ(r.info.aacObjectType, 0);
    EXPECT_EQ(r.info.channels, 1);

    TrackLayout opaque = TrackOf(1);
    opaque.sampleEntries = {OpaqueEntry("alac")};
    r = ReadBytes(MovieOf({opaque}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.audioObjectTypeId, 0);
    EXPECT_EQ(r.info.aacObjectType, 0);
    EXPECT_EQ(r.info.channels, 0);  // a zero channel field and no configuration
    EXPECT_EQ(r.info.maxBitrate, 3u);  // the fullest second of its own samples
}

// The audio track is asked for its figures by its own track ID, wherever it
// stands. The video track in front carries other figures (6 channels, 8000
// Hz, 7 s), which must not reach the record as the audio's.
TrackLayout DecoyVideo(uint32_t id) {
    TrackLayout video = TrackOf(id, "vide");
    video.sampleEntries = {Mp4aEntry(6, 8000)};
    video.timeScale = 1000;
    video.duration = 7000;
    video.sizes = {10, 10, 10, 10, 10, 10};
    video.stts = {{6, 1000}};
    video.stsc = {{1, 6}};
    return video;
}

TEST(ReadM4A, TheAudioTrackIsFoundByItsOwnIdWhereverItStands) {
    struct Case {
        const char* name;
        std::vector<TrackLayout> tracks;
        uint16_t audioTrack;
        uint16_t videoTrack;
    } cases[] = {
        {"video ID 2 at position 1, audio ID 1 at position 2", {DecoyVideo(2), TrackOf(1)}, 2, 1},
        {"the only audio track has ID 5", {TrackOf(5)}, 1, 0},
        {"video ID 1, audio ID 7", {DecoyVideo(1), TrackOf(7)}, 2, 1},
        {"audio ID 3 in front of video ID 1", {TrackOf(3), DecoyVideo(1)}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading r = ReadBytes(MovieOf(c.tracks));
        ASSERT_TRUE(r.ok) << "status " << r.info.channels;
        EXPECT_EQ(r.info.audioTrack, c.audioTrack);
        EXPECT_EQ(r.info.videoTrack, c.videoTrack);
        // TrackOf's audio: 88200 ticks at 44100 Hz, four samples of 100 bytes,
        // an esds of 128 kbit/s average and 130 kbit/s peak, AAC LC stereo.
        EXPECT_EQ(r.info.duration, 2.0);
        EXPECT_EQ(r.info.channels, 2);
        EXPECT_EQ(r.info.sampleRate, 44100u);
        EXPECT_EQ(r.info.sampleCount, 4u);
        EXPECT_EQ(r.info.bitrate, 128u);
        EXPECT_EQ(r.info.maxBitrate, 130u);
        EXPECT_EQ(r.info.aacObjectType, 2);
    }
}

// Status 13 only where no audio track is found by its own ID: an ID of 0, or
// an ID that an earlier track also carries (the lookup finds that one). A
// later audio track that its ID does find is taken instead.
TEST(ReadM4A, AnAudioTrackNoIdFindsIsRefused) {
    struct Case {
        const char* name;
        std::vector<TrackLayout> tracks;
        bool ok;
        uint16_t audioTrack;
    } cases[] = {
        {"the only audio track has ID 0", {TrackOf(0)}, false, 0},
        {"video ID 1 and audio ID 1", {DecoyVideo(1), TrackOf(1)}, false, 0},
        {"video ID 1, audio ID 1, audio ID 2", {DecoyVideo(1), TrackOf(1), TrackOf(2)}, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading r = ReadBytes(MovieOf(c.tracks));
        ASSERT_EQ(r.ok, c.ok) << "status " << r.info.channels;
        if (!c.ok) {
            EXPECT_EQ(r.info.channels, 13);
            continue;
        }
        EXPECT_EQ(r.info.audioTrack, c.audioTrack);
        EXPECT_EQ(r.info.channels, 2);
        EXPECT_EQ(r.info.sampleRate, 44100u);
    }
}

// WriteM4A describes the same audio track, and the file it saves reads back
// with that track's figures: a host can read again what it wrote.
TEST(WriteM4A, TheSwappedIdFileSavesAndReadsBackWithItsAudioFigures) {
    const velmor_test::HostExports* e = Library();
    ASSERT_NE(e, nullptr);
    std::u16string path = velmor_test::ScratchPath();
    ASSERT_TRUE(velmor_test::WriteNativeFile(path, MovieOf({DecoyVideo(2), TrackOf(1)})));
    velmor_info_t info;
    std::memset(&info, 0, sizeof info);
    info.path = HostPath(path);
    ASSERT_TRUE(e->WriteM4A(&info)) << "status " << info.channels;
    EXPECT_EQ(info.duration, 2.0);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.bitrate, 128u);
    ASSERT_TRUE(velmor_test::SetTitle(*e, info.handle, "swapped"));
    ASSERT_TRUE(e->CloseM4A(info.handle));

    Reading r = ReadAt(path, true);
    ASSERT_TRUE(r.ok) << "status " << r.info.channels;
    EXPECT_EQ(r.info.audioTrack, 2);
    EXPECT_EQ(r.info.duration, 2.0);
    EXPECT_EQ(r.info.sampleRate, 44100u);
    EXPECT_EQ(r.info.sampleCount, 4u);
    predefined_meta_t m;
    std::memset(&m, 0, sizeof m);
    m.handle = r.info.handle;
    m.type = 13;
    ASSERT_TRUE(e->GetPredefinedMeta(&m));
    EXPECT_EQ(std::string(m.text, m.length), "swapped");
    velmor_test::GiveBack(m.text);
    EXPECT_TRUE(e->CloseM4A(r.info.handle));
    velmor_test::RemoveNative(path);
}

// The video codec is asked of the video track by its own ID: a video track
// with ID 3 at position 2 reports its decoder's object type.
TEST(ReadM4A, VideoCodecComesFromTheVideoTrackItself) {
    EsdsFields visual;
    visual.objectTypeId = 0x20;
    TrackLayout video = TrackOf(3, "vide");
    video.sampleEntries = {Mp4vEntry(visual)};
    Reading r = ReadBytes(MovieOf({TrackOf(1), video}));
    ASSERT_TRUE(r.ok) << "status " << r.info.channels;
    EXPECT_EQ(r.info.videoTrack, 2);
    EXPECT_EQ(r.info.videoCodec, 32);
    EXPECT_EQ(r.info.audioTrack, 1);
}

// ------------------------------------------------------------ long tracks

// Media durations beyond 32 bits (a 27-hour audiobook at 44.1 kHz) count in
// full: truncated to 32 bits, 5,000,000,000 ticks would give 15987 s.
TEST(ReadM4A, SixtyFourBitMediaDurationGivesTheWholeDuration) {
    TrackLayout t = TrackOf(1);
    t.version1 = true;
    t.duration = 5000000000ull;
    Reading r = ReadBytes(MovieOf({t}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.duration, 113378.0);
}

// Writes ftyp, an mdat whose payload is `mediaBytes` (a hole in the file,
// not written), and the moov after it; returns the path.
std::u16string WriteLargeFile(const TrackLayout& desc, uint64_t mediaBytes) {
    MovieLayout m;
    m.traks = {Trak(desc)};
    m.hasMdat = false;
    Bytes headOnly = Movie(m);  // ftyp then moov
    size_t ftypSize = MediaStart() - 8;
    Bytes ftyp(headOnly.begin(), headOnly.begin() + ftypSize);
    Bytes moov(headOnly.begin() + ftypSize, headOnly.end());
    std::u16string path = velmor_test::ScratchPath();
#if defined(_WIN32)
    FILE* f = _wfopen(reinterpret_cast<const wchar_t*>(path.c_str()), L"wb");
#else
    FILE* f = std::fopen(velmor_test::ToUtf8(path).c_str(), "wb");
#endif
    EXPECT_NE(f, nullptr);
    if (!f) return path;
    Bytes header = Cat({U32(uint32_t(mediaBytes + 8)), Str("mdat")});
    std::fwrite(ftyp.data(), 1, ftyp.size(), f);
    std::fwrite(header.data(), 1, header.size(), f);
    EXPECT_EQ(std::fseek(f, long(ftypSize + 8 + mediaBytes), SEEK_SET), 0);
    std::fwrite(moov.data(), 1, moov.size(), f);
    std::fclose(f);
    return path;
}

// Without an average in the configuration the bit rate is the audio
// track's own samples over its duration, counted in 64 bits: 600 MiB over
// 1000 s is 5033 kbit/s, not the 738 of a 32-bit count.
TEST(ReadM4A, FallbackBitrateCountsTheTracksOwnBitsInSixtyFourBits) {
    const uint64_t media = 600ull << 20;
    TrackLayout t = TrackOf(1);
    t.duration = 44100ull * 1000;
    t.fixedSize = uint32_t(media / 4);
    t.sampleCount = 4;
    t.sizes = {};
    t.sampleEntries = {Mp4aEntry(2, 44100, Rates(0, 0))};
    std::u16string path = WriteLargeFile(t, media);
    Reading r = ReadAt(path);
    ASSERT_TRUE(r.ok) << r.info.channels;
    EXPECT_EQ(r.info.bitrate, 5033u);

    // With a 64-bit duration the fallback divides by the whole duration too:
    // 5,000,000,000 ticks are 113378 s (44 kbit/s, not 314).
    t.version1 = true;
    t.duration = 5000000000ull;
    velmor_test::RemoveNative(path);
    path = WriteLargeFile(t, media);
    r = ReadAt(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.bitrate, 44u);
    EXPECT_EQ(r.info.duration, 113378.0);
    velmor_test::RemoveNative(path);

    // The media data of the whole file is not the track's: 400 bytes of
    // samples in 600 MiB of media are 2 kbit/s over 2 s, not 2516.
    TrackLayout small = TrackOf(1);
    small.sampleEntries = {Mp4aEntry(2, 44100, Rates(0, 0))};
    path = WriteLargeFile(small, media);
    r = ReadAt(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.bitrate, 2u);
    velmor_test::RemoveNative(path);
}

// ------------------------------------------------------------ sample rates

// 88.2 and 96 kHz do not fit the 16-bit rate of a sample entry; encoders
// write 0 there, and the media time scale is the rate then.
TEST(ReadM4A, SampleRateFallsBackToTheMediaTimeScaleWhenTheEntryHasNone) {
    struct Case {
        const char* name;
        Atom entry;
        uint32_t mediaTimeScale;
        uint32_t sampleRate;
    } cases[] = {
        {"entry 0, media 96000", Mp4aEntry(2, 0, NoConfig()), 96000, 96000},
        {"entry 0, media 88200", Mp4aEntry(2, 0, NoConfig()), 88200, 88200},
        {"entry 44100, media 96000: the entry", Mp4aEntry(2, 44100, NoConfig()), 96000, 44100},
        {"entry 48000, media 1000: the entry", Mp4aEntry(2, 48000, NoConfig()), 1000, 48000},
        // An AudioSpecificConfig says the rate (here 44100) whatever the
        // entry holds.
        {"entry 0, config 44100", Mp4aEntry(2, 0), 96000, 44100},
        {"unknown entry, media 96000", OpaqueEntry("fLaC"), 96000, 96000},
    };
    for (const Case& c : cases) {
        TrackLayout t = TrackOf(1);
        t.sampleEntries = {c.entry};
        t.timeScale = c.mediaTimeScale;
        t.duration = c.mediaTimeScale;
        Reading r = ReadBytes(MovieOf({t}));
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.info.sampleRate, c.sampleRate) << c.name;
        EXPECT_EQ(r.info.duration, 1.0) << c.name;
    }
}

// ------------------------------------------------------------ failures

// A byte-built esds whose decoder configuration declares 1 byte but whose
// fields run on past it.
Atom OverrunEsds() {
    Bytes dcd = Cat({U8(0x40), U8(0x15), Zeros(11)});
    Bytes es = Cat({U16(0), U8(0), U8(0x04), U8(1), dcd});
    return Atom("esds", Cat({FullHeader(0, 0), U8(0x03), U8(uint8_t(es.size())), es}));
}

TEST(ReadM4A, FailuresReportTheirStatus) {
    TrackLayout noSizes = TrackOf(2);
    noSizes.hasStsz = false;
    TrackLayout zeroScale = TrackOf(1);
    zeroScale.timeScale = 0;
    TrackLayout overrun = TrackOf(1);
    overrun.sampleEntries = {Atom("mp4a", Cat({Zeros(6), U16(1), Zeros(8), U16(2), U16(16),
                                               Zeros(4), U16(44100), U16(0)}),
                                  {OverrunEsds()})};
    MovieLayout noHeader;
    noHeader.traks = {Trak(TrackOf(1))};
    noHeader.hasMvhd = false;
    struct Case {
        const char* name;
        Bytes bytes;
        uint16_t status;
    } cases[] = {
        {"no trak", MovieOf({}), 22},
        {"a track that cannot be summed up", MovieOf({noSizes, TrackOf(1)}), 8},
        {"no movie header", Movie(noHeader), 4},
        {"the only audio track has ID 0", MovieOf({TrackOf(0)}), 13},
        {"a descriptor overruns its size", MovieOf({overrun}), 18},
        {"media time scale 0: an error without code", MovieOf({zeroScale}), 21},
        {"empty file", Bytes(), 22},
    };
    for (const Case& c : cases) {
        Reading r = ReadBytes(c.bytes);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.info.handle, nullptr) << c.name;
        EXPECT_EQ(r.info.channels, c.status) << c.name;
    }
}

// ------------------------------------------------------------ closing

TEST(CloseM4A, ReleasesAReadHandleAndWritesNothing) {
    const velmor_test::HostExports* e = Library();
    ASSERT_NE(e, nullptr);
    Bytes bytes = MovieOf({TrackOf(1)});
    std::u16string path = velmor_test::ScratchPath();
    ASSERT_TRUE(velmor_test::WriteNativeFile(path, bytes));
    Reading r = ReadAt(path, true);
    ASSERT_TRUE(r.ok);
    ASSERT_NE(r.info.handle, nullptr);
    EXPECT_TRUE(e->CloseM4A(r.info.handle));
    Bytes after;
    ASSERT_TRUE(velmor_test::ReadNativeFile(path, &after));
    EXPECT_EQ(after, bytes);
    EXPECT_FALSE(e->CloseM4A(nullptr));
    // Two handles on one file live side by side.
    Reading a = ReadAt(path, true);
    Reading b = ReadAt(path, true);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_NE(a.info.handle, b.info.handle);
    EXPECT_TRUE(e->CloseM4A(a.info.handle));
    EXPECT_TRUE(e->CloseM4A(b.info.handle));
    velmor_test::RemoveNative(path);
}

// ------------------------------------------------------------ bad input

bool AllowedFailure(uint16_t status) {
    static const std::set<uint16_t> allowed = {4, 5, 6, 8, 13, 18, 21, 22};
    return allowed.count(status) != 0;
}

// Every prefix of a file, and the file with each byte's bits flipped in
// turn: each read gives a summary or one of the failures the reading names.
TEST(ReadM4ABadInput, CutAndDamagedFilesNeverCrash) {
    Bytes whole = MovieOf({TrackOf(1), Video(2, OpaqueEntry("avc1"))}, 64);
    ASSERT_TRUE(ReadBytes(whole).ok);
    std::map<uint16_t, int> seen;
    for (size_t n = 0; n < whole.size(); ++n) {
        Reading r = ReadBytes(Bytes(whole.begin(), whole.begin() + n));
        if (r.ok) continue;
        EXPECT_TRUE(AllowedFailure(r.info.channels)) << "cut at " << n << ": " << r.info.channels;
        ++seen[r.info.channels];
    }
    // Cut inside the moov, the tree ends early: no track, or a track whose
    // summary is incomplete.
    EXPECT_GT(seen[22] + seen[8] + seen[4], 0);
    for (size_t i = 0; i < whole.size(); ++i) {
        Bytes damaged = whole;
        damaged[i] ^= 0xFF;
        Reading r = ReadBytes(damaged);
        if (!r.ok) {
            EXPECT_TRUE(AllowedFailure(r.info.channels))
                << "byte " << i << ": " << r.info.channels;
        }
    }
}

// Sizes and counts at their extremes, in the places a reader trusts them.
TEST(ReadM4ABadInput, ExtremeSizesAndCounts) {
    Bytes good = MovieOf({TrackOf(1)});
    size_t moovAt = MediaStart() + 400;
    ASSERT_EQ(std::string(good.begin() + moovAt + 4, good.begin() + moovAt + 8), "moov");
    auto withSize = [&](size_t at, const Bytes& size) {
        Bytes b = good;
        for (size_t i = 0; i < size.size(); ++i) b[at + i] = size[i];
        return b;
    };
    auto find = [&](const std::string& type) {
        for (size_t i = 4; i + 4 <= good.size(); ++i)
            if (std::string(good.begin() + i, good.begin() + i + 4) == type) return i - 4;
        ADD_FAILURE() << type;
        return size_t(0);
    };
    // A 64-bit size form inserted by hand: size 1 followed by 2^64 - 1.
    Bytes huge64 = Cat({Bytes(good.begin(), good.begin() + moovAt), U32(1), Str("moov"),
                        U64(~0ull), Bytes(good.begin() + moovAt + 8, good.end())});
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        uint16_t status;
    } cases[] = {
        // Size 0: the moov runs to the end of the file, where it ends anyway.
        {"moov size 0", withSize(moovAt, U32(0)), true, 0},
        // Sizes 1 (64-bit form, here 2^64 - 1), 7 (smaller than a header)
        // and larger than the file: no moov can be read.
        {"moov size 2^64-1", huge64, false, 22},
        {"moov size 7", withSize(moovAt, U32(7)), false, 22},
        {"moov larger than the file", withSize(moovAt, U32(0x7FFFFFFF)), false, 22},
        // A trak larger than its moov: the moov ends before it.
        {"trak larger than moov", withSize(find("trak"), U32(0x00FFFFFF)), false, 22},
        // Counts of 2^32 - 1 in the tables: the table cannot be read, the
        // atom is kept as raw bytes and the track is incomplete.
        {"stts count 2^32-1", withSize(find("stts") + 12, U32(0xFFFFFFFF)), false, 8},
        {"stsz count 2^32-1", withSize(find("stsz") + 16, U32(0xFFFFFFFF)), false, 8},
        {"stsc count 2^32-1", withSize(find("stsc") + 12, U32(0xFFFFFFFF)), false, 8},
        {"stco count 2^32-1", withSize(find("stco") + 12, U32(0xFFFFFFFF)), false, 8},
        // The ES descriptor claims far more bytes than its atom holds: it is
        // read as far as the atom goes.
        {"esds descriptor size past the atom", withSize(find("esds") + 13, U8(0x7F)), true, 0},
    };
    for (const Case& c : cases) {
        Reading r = ReadBytes(c.bytes);
        EXPECT_EQ(r.ok, c.ok) << c.name << " status " << r.info.channels;
        if (!c.ok) {
            EXPECT_EQ(r.info.channels, c.status) << c.name;
        }
    }
}

// 200,000 udta atoms nested in each other under the moov: only the first
// is in a declared place, so the reading neither recurses through them nor
// keeps more than one raw block. A reader that followed every level would
// run out of stack here.
TEST(ReadM4ABadInput, DeepNestingIsReadWithoutTrouble) {
    const uint32_t depth = 200000;
    Bytes nested(size_t(depth) * 8, 0);
    for (uint32_t level = 0; level < depth; ++level) {
        uint32_t size = (depth - level) * 8;
        uint8_t* h = &nested[size_t(level) * 8];
        h[0] = uint8_t(size >> 24);
        h[1] = uint8_t(size >> 16);
        h[2] = uint8_t(size >> 8);
        h[3] = uint8_t(size);
        std::memcpy(h + 4, "udta", 4);
    }
    MovieLayout m;
    m.traks = {Trak(TrackOf(1))};
    m.media = Bytes(16, 0);
    Bytes head = Movie(m);
    // The moov is the last atom: grow it by the nested atoms appended.
    size_t moovAt = MediaStart() + 16;
    uint32_t moovSize = uint32_t(head.size() - moovAt + nested.size());
    for (int i = 0; i < 4; ++i) head[moovAt + i] = uint8_t(moovSize >> (24 - 8 * i));
    head.insert(head.end(), nested.begin(), nested.end());
    Reading r = ReadBytes(head);
    EXPECT_TRUE(r.ok) << r.info.channels;
    EXPECT_EQ(r.info.sampleCount, 4u);
}

// ------------------------------------------------------------ the corpus

std::u16string CorpusPath(const std::string& name) {
    std::string full = std::string(VELMOR_CORPUS_DIR) + "/" + name;
    return std::u16string(full.begin(), full.end());
}

// What this library reports for each file of the corpus. The comment of
// every row that a peer's test also states gives the peer's figures
// (MANIFEST.tsv) and the rule behind each difference:
//  [floor]    duration is the presented duration in whole seconds, rounded
//             down (peers give fractions or round);
//  [mdhd]     duration comes from the media header alone (no stts sum);
//  [elst]     the audio track's edit list is applied: the encoder delay
//             and padding it leaves out do not count (as ffprobe reads
//             it), except in a fragmented movie, whose edit list does not
//             bound its fragments;
//  [track]    with no average bit rate in an esds, the bit rate is the
//             audio track's own sample bits over its duration, rounded to
//             nearest (peers read codec boxes: dec3, the alac cookie);
//  [kbit]     bit rates are kbit/s, the esds average rounded to nearest;
//  [config]   channels and rate come from the codec's configuration (the
//             AudioSpecificConfig, alac, dac3, dec3, dOps, dfLa, the
//             first frame header of MP3); QuickTime sound entries (PCM,
//             raw, ima4...) state them in their own fields; an unknown
//             entry has neither, so 0 channels;
//  [frag]     a fragmented movie's duration is its mvex.mehd, else the
//             fragments' sample durations added; its sample count adds the
//             fragments' samples;
//  [rate0]    a sample entry rate of 0 or none gives the media time scale;
//  [id]       the audio track is asked for its figures by its own track
//             ID, whatever its position among the tracks.
struct CorpusRow {
    const char* file;
    bool ok;
    uint16_t status;  // when !ok
    double duration;
    uint32_t bitrate;
    uint16_t channels;
    uint32_t sampleRate;
    uint32_t sampleCount;
};

const CorpusRow kCorpus[] = {
    // taglib asserts cpil only; no trak at all.
    {"taglib/64bit.mp4", false, 22, 0, 0, 0, 0, 0},
    // taglib: 1 s, 2 ch, 48000 Hz, bitrate > 0. 0 s (994 ms presented)
    // [elst]; same [config].
    {"taglib/ac3.m4a", true, 0, 0, 131, 2, 48000, 32},
    // taglib: 0 s (975 ms), 96 kb/s, 2 ch, 44100 Hz. Same.
    {"taglib/blank_video.m4v", true, 0, 0, 96, 2, 44100, 42},
    // no property figures.
    {"taglib/covr-junk.m4a", true, 0, 3, 3, 2, 44100, 160},
    // taglib: 1 s, 2 ch, 48000 Hz, 128 kb/s. 0 s (994 ms presented)
    // [elst]; 131 kb/s [track: taglib reads dec3].
    {"taglib/eac3.m4a", true, 0, 0, 131, 2, 48000, 32},
    // taglib: 3 s (3705 ms), 3 kb/s, 2 ch, 44100 Hz. Same [track, config].
    {"taglib/empty_alac.m4a", true, 0, 3, 3, 2, 44100, 40},
    // taglib: 1 s, 2 ch, 48000 Hz, bitrate > 0. Same [config].
    {"taglib/flac.m4a", true, 0, 1, 108, 2, 48000, 11},
    // taglib: 1 s, 2 ch, 96000 Hz, bitrate > 0. Same: 96000 from the
    // stream information [config].
    {"taglib/flac96.m4a", true, 0, 1, 848, 2, 96000, 12},
    {"taglib/gnre.m4a", true, 0, 3, 3, 2, 44100, 160},
    // taglib: 3 s (3708 ms), 3 kb/s, 2 ch, 44100 Hz. Same.
    {"taglib/has-tags.m4a", true, 0, 3, 3, 2, 44100, 160},
    // no property figures (no mdat: the bit rate is the esds average).
    {"taglib/ilst-is-last.m4a", true, 0, 65, 160, 2, 44100, 2833},
    // taglib: only "returns".
    {"taglib/infloop.m4a", true, 0, 270, 224, 2, 44100, 11632},
    {"taglib/no-tags.3g2", true, 0, 16, 32, 1, 22050, 352},
    // mutagen (same bytes): 3.7 s, 2914 bps, 2 ch, 44100 Hz. 3 s [floor],
    // 3 kbit/s [kbit].
    {"taglib/no-tags.m4a", true, 0, 3, 3, 2, 44100, 160},
    // taglib: nothing on the stream.
    {"taglib/non-full-meta.m4a", true, 0, 3, 3, 2, 44100, 160},
    // taglib: 1 ch, 32000 Hz. The audio track has ID 3 at position 1 [id];
    // ffprobe: 1.6 s, 50 frames. 1 s [floor].
    {"taglib/nonprintable-atom-type.m4a", true, 0, 1, 48, 1, 32000, 50},
    // taglib: 1 s, 2 ch, 48000 Hz, bitrate > 0. Same [config].
    {"taglib/opus.m4a", true, 0, 1, 122, 2, 48000, 51},
    // taglib: 1115 ms, 22050 Hz. 1 s [floor]; 44100 Hz [config: SBR
    // doubles the core's 22050, as ffprobe reads it].
    {"taglib/zero-length-mdat.m4a", true, 0, 1, 22, 1, 44100, 24},
    // mutagen asserts atom lengths only; no trak.
    {"mutagen/64bit.mp4", false, 22, 0, 0, 0, 0, 0},
    // mutagen: 2 ch, 44100 Hz, 3.7 s, 2764 bps. 3 s [floor], 3 kbit/s
    // [track], 2 ch [config].
    {"mutagen/alac.m4a", true, 0, 3, 3, 2, 44100, 40},
    // mutagen: 2 ch, 44100 Hz, 2914 bps, 3.7 s. 3 s [floor], 3 [kbit].
    {"mutagen/covr-with-name.m4a", true, 0, 3, 3, 2, 44100, 160},
    // mutagen: length unchecked, 125591 bps, 44100 Hz. 126 [kbit].
    {"mutagen/ep7.m4b", true, 0, 2, 126, 2, 44100, 87},
    // mutagen: length unchecked, 61591 bps, 44100 Hz. 62 [kbit].
    {"mutagen/ep9.m4b", true, 0, 2, 62, 2, 44100, 87},
    // mutagen: 2 ch, 44100 Hz, 2914 bps, 3.7 s. 3 s [floor], 3 [kbit].
    {"mutagen/has-tags.m4a", true, 0, 3, 3, 2, 44100, 160},
    // mutagen: 22050 Hz, 32000 bps, 15 s, 2 ch. 16 s and 352 samples
    // [frag]; 1 ch [config, as ffprobe reads it].
    {"mutagen/no-tags.3g2", true, 0, 16, 32, 1, 22050, 352},
    // mutagen: 2914 bps, 3.7 s, 2 ch, 44100 Hz. 3 s [floor], 3 [kbit].
    {"mutagen/no-tags.m4a", true, 0, 3, 3, 2, 44100, 160},
    // mutagen: 128000 bps, 0.325 s, 2 ch, 44100 Hz. 0 s [floor].
    {"mutagen/truncated-64bit.mp4", true, 0, 0, 128, 2, 44100, 14},
    // atomicparsley: must not crash; its mvhd type is damaged.
    {"atomicparsley/issue-32.mp4", false, 4, 0, 0, 0, 0, 0},
    // exiftool: 29.05 s, 2 ch, 44100 Hz. 29 s [floor]; 1 ch, 32000 Hz
    // [config: the AudioSpecificConfig, as ffprobe reads it; the entry says
    // 2 ch, 44100 Hz].
    {"exiftool/QuickTime.m4a", true, 0, 29, 32, 1, 32000, 908},
    // exiftool: 4.97 s; audio 1 ch, 7875 Hz. 4 s [floor]; 1 ch from the
    // raw entry, and its 7875 Hz [config].
    {"exiftool/QuickTime.mov", true, 0, 4, 63, 1, 7875, 39112},
    // Bento4: no assertions; the fragmented files (002, 003) count their
    // fragments [frag].
    {"Bento4/audio-aac-001.mp4", true, 0, 30, 128, 2, 44100, 1294},
    {"Bento4/audio-aac-002.mp4", true, 0, 30, 128, 2, 44100, 1294},
    {"Bento4/audio-aac-003.mp4", true, 0, 30, 128, 2, 44100, 1294},
    {"Bento4/video-h264-001.mp4", true, 0, 3, 16, 1, 22050, 78},
    {"Bento4/video-h264-002.mp4", true, 0, 3, 16, 1, 22050, 78},
    // mp4parse asserts codecs, colours, encryption and sample tables, none
    // of the four figures, except where noted.
    {"mp4parse-rust/amr_nb_1f.3gp", true, 0, 0, 13, 0, 8000, 1},
    {"mp4parse-rust/amr_wb_1f.3gp", true, 0, 0, 24, 0, 16000, 1},
    {"mp4parse-rust/bbb_sunflower_QCIF_30fps_h263_noaudio_1f.3gp", true, 0, 0, 159, 0, 15360, 1},
    {"mp4parse-rust/bbb_sunflower_QCIF_30fps_mp4v_noaudio_1f.mp4", true, 0, 0, 80, 0, 15360, 1},
    // The audio track has ID 2 at position 0 [id]; ffprobe: 2 ch, 22050 Hz.
    // As bipbop_cbcs_audio_init.mp4 [frag].
    {"mp4parse-rust/bipbop-cenc-audioinit.mp4", true, 0, 10, 4, 2, 22050, 0},
    {"mp4parse-rust/bipbop_480wp_1001kbps-cenc-video-key1-init.mp4", true, 0, 1, 0, 0, 90000, 0},
    {"mp4parse-rust/bipbop_cbcs_audio_init.mp4", true, 0, 10, 4, 2, 22050, 0},
    {"mp4parse-rust/bipbop_cbcs_video_init.mp4", true, 0, 9, 0, 0, 90000, 0},
    // mp4parse: a ctts count overflow; nothing here holds a trak.
    {"mp4parse-rust/clusterfuzz-testcase-minimized-mp4-6093954524250112", false, 22, 0, 0, 0, 0, 0},
    {"mp4parse-rust/h264_white_frame_sar_16_9.mp4", true, 0, 0, 159, 0, 12800, 1},
    {"mp4parse-rust/hevc_white_frame.mp4", true, 0, 0, 23, 0, 12800, 1},
    {"mp4parse-rust/invalid_userdata.mp4", true, 0, 231, 48, 2, 48000, 5422},
    {"mp4parse-rust/metadata.mp4", true, 0, 0, 68, 1, 48000, 3},
    {"mp4parse-rust/metadata_gnre.mp4", true, 0, 0, 68, 1, 48000, 3},
    // mp4parse: audio time scale 48000, duration 2944 ticks. Same rate; 0 s.
    {"mp4parse-rust/minimal.mp4", true, 0, 0, 68, 1, 48000, 3},
    // mp4parse: 44100 Hz, 1 ch. Same.
    {"mp4parse-rust/sine-3s-xhe-aac-44khz-mono.mp4", true, 0, 3, 16, 1, 44100, 130},
    {"mp4parse-rust/test_case_1185230.mp4", true, 0, 0, 131, 2, 44100, 21},
    {"mp4parse-rust/tiny_av1.mp4", true, 0, 0, 317, 0, 12288, 1},
    {"mp4parse-rust/video_colr_nclx_and_icc.mp4", true, 0, 0, 49, 0, 12800, 3},
    {"mp4parse-rust/video_colr_nclx_two_colr.mp4", true, 0, 0, 49, 0, 12800, 3},
    // mp4parse: 0.5 s from the edit list. 0 s [mdhd, floor].
    {"mp4parse-rust/afconvert-aac-0.5s.mp4", true, 0, 0, 35, 1, 44100, 24},
    {"mp4parse-rust/av1-clearkey-cbcs-video.mp4", true, 0, 0, 98, 0, 500000, 24},
    // mp4parse: 2 ch, 22050 Hz. Same; 10 s from mvex.mehd [frag].
    {"mp4parse-rust/bipbop_audioinit.mp4", true, 0, 10, 4, 2, 22050, 0},
    {"mp4parse-rust/mp4parse_capi_bipbop_cbcs_video_init.mp4", true, 0, 9, 0, 0, 90000, 0},
    {"mp4parse-rust/bipbop_nonfragment_header.mp4", true, 0, 10, 4, 2, 22050, 216},
    {"mp4parse-rust/chunk_out_of_range.mp4", true, 0, 0, 93, 0, 1200000, 17},
    // A damaged mvhd type.
    {"mp4parse-rust/no_timescale.mp4", false, 4, 0, 0, 0, 0, 0},
    // mp4parse: 1 ch, 48000 Hz. Same [config]; 10 s from mvex.mehd [frag].
    {"mp4parse-rust/opus_audioinit.mp4", true, 0, 10, 75, 1, 48000, 547},
    {"mp4parse-rust/opus_audioinit_two_desc.mp4", true, 0, 10, 75, 1, 48000, 547},
    // mp4parse: audio 2 ch, 44100 Hz. Same: the enca entry's esds says 2
    // [config].
    {"mp4parse-rust/short-cenc.mp4", true, 0, 0, 131, 2, 44100, 21},
    // mp4parse: 44100 Hz, 1 ch. Same.
    {"mp4parse-rust/mp4parse_capi_sine-3s-xhe-aac-44khz-mono.mp4", true, 0, 3, 16, 1, 44100, 130},
    {"mp4parse-rust/video_colr_nclx_hdr10.mp4", true, 0, 0, 49, 0, 12800, 3},
    {"mp4parse-rust/video_colr_nclx_hdr10_full_range.mp4", true, 0, 0, 49, 0, 12800, 3},
    {"mp4parse-rust/video_colr_nclx_hlg.mp4", true, 0, 0, 49, 0, 12800, 3},
    {"mp4parse-rust/video_colr_nclx_hlg_full_range.mp4", true, 0, 0, 49, 0, 12800, 3},
    {"mp4parse-rust/video_colr_nclx_rgb.mp4", true, 0, 0, 49, 0, 12800, 3},
    {"mp4parse-rust/mp4parse_capi_video_colr_nclx_two_colr.mp4", true, 0, 0, 49, 0, 12800, 3},
    {"mp4parse-rust/video_rotation_90.mp4", true, 0, 0, 142, 0, 12288, 1},
    {"mp4parse-rust/white.mp4", true, 0, 10, 7, 0, 3000, 300},
    {"mp4parse-rust/zero_empty_stsc.mp4", true, 0, 41, 128, 2, 48000, 1952},
    // mediafile (same file as full.alac): 1.0 s, 21830 bps, 44100 Hz, 1 ch.
    // Same [track, config].
    {"beets/empty.alac.m4a", true, 0, 1, 22, 1, 44100, 11},
    {"beets/empty.m4a", true, 0, 1, 64, 1, 44100, 46},
    // mediafile: 1.0 s, 21830 bps, 44100 Hz, 1 ch. Same [track, config].
    {"beets/full.alac.m4a", true, 0, 1, 22, 1, 44100, 11},
    // mediafile: 1.0 s, 64000 bps, 44100 Hz, 2 ch. 1 ch [config: the
    // AudioSpecificConfig says mono, as ffprobe reads it; the entry says 2].
    {"beets/full.m4a", true, 0, 1, 64, 1, 44100, 46},
    {"beets/image.m4a", true, 0, 1, 64, 1, 44100, 46},
    {"beets/min.m4a", true, 0, 1, 64, 1, 44100, 46},
    {"beets/partial.m4a", true, 0, 1, 64, 1, 44100, 46},
    {"beets/soundcheck-nonascii.m4a", true, 0, 1, 64, 1, 44100, 46},
    {"beets/t_time.m4a", true, 0, 1, 64, 1, 44100, 46},
    {"beets/unparseable.alac.m4a", true, 0, 1, 22, 1, 44100, 11},
    {"beets/unparseable.m4a", true, 0, 1, 64, 1, 44100, 46},
    {"mediafile/read_only_tag.m4a", true, 0, 1, 64, 1, 44100, 46},
};

TEST(ReadM4ACorpus, EveryFileReadsAsTheTableSays) {
    for (const CorpusRow& row : kCorpus) {
        Reading r = ReadAt(CorpusPath(row.file));
        ASSERT_EQ(r.ok, row.ok) << row.file << " status " << r.info.channels;
        if (!row.ok) {
            EXPECT_EQ(r.info.channels, row.status) << row.file;
            continue;
        }
        EXPECT_EQ(r.info.duration, row.duration) << row.file;
        EXPECT_EQ(r.info.bitrate, row.bitrate) << row.file;
        EXPECT_EQ(r.info.channels, row.channels) << row.file;
        EXPECT_EQ(r.info.sampleRate, row.sampleRate) << row.file;
        EXPECT_EQ(r.info.sampleCount, row.sampleCount) << row.file;
    }
}

// The table covers the whole corpus: a file added to MANIFEST.tsv needs its
// row.
TEST(ReadM4ACorpus, TheTableCoversEveryFileOfTheManifest) {
    std::ifstream manifest(std::string(VELMOR_CORPUS_DIR) + "/MANIFEST.tsv");
    ASSERT_TRUE(manifest.good());
    std::set<std::string> rows;
    for (const CorpusRow& row : kCorpus) rows.insert(row.file);
    std::string line;
    std::getline(manifest, line);  // the heading
    size_t files = 0;
    while (std::getline(manifest, line)) {
        std::string path = line.substr(0, line.find('\t'));
        if (path.empty()) continue;
        ++files;
        EXPECT_TRUE(rows.count(path)) << path;
    }
    EXPECT_EQ(files, rows.size());
}

// The in-memory variants of the peers' own tests: a field zeroed in place.
TEST(ReadM4ACorpus, ZeroedFieldVariants) {
    struct Case {
        const char* file;
        size_t at;
        const char* peer;
        double duration;
        uint32_t bitrate;
    } cases[] = {
        // taglib: 3 kb/s from the mdat size. Same, from the track's own
        // samples [track].
        {"taglib/has-tags.m4a", 1956, "avgBitrate zeroed", 3, 3},
        // taglib: 3707 ms from the sample times. 0 s [mdhd]; the bit rate
        // still comes from the esds.
        {"taglib/no-tags.m4a", 1769, "mdhd duration zeroed", 0, 3},
        // taglib: 2 kb/s. 3 kb/s (2772 bit/s) from the track's own samples
        // [track]: the cookie's bit rate is not read.
        {"taglib/empty_alac.m4a", 470, "alac cookie bit rate zeroed", 3, 3},
    };
    for (const Case& c : cases) {
        Bytes bytes;
        ASSERT_TRUE(velmor_test::ReadNativeFile(CorpusPath(c.file), &bytes)) << c.file;
        ASSERT_GT(bytes.size(), c.at + 4);
        for (size_t i = 0; i < 4; ++i) bytes[c.at + i] = 0;
        Reading r = ReadBytes(bytes);
        ASSERT_TRUE(r.ok) << c.file;
        EXPECT_EQ(r.info.duration, c.duration) << c.file << ": " << c.peer;
        EXPECT_EQ(r.info.bitrate, c.bitrate) << c.file << ": " << c.peer;
    }
}

}  // namespace
