// The stream summary: the bit rates a save writes into the decoder
// configuration, and the record that ReadM4A and WriteM4A fill (duration,
// bit rates, channels and sample rate of every codec a music library holds),
// on byte-built files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/track.h"
#include "file/track_files.h"
#include "foundation/error.h"
#include "velmor.h"

namespace velmor {
namespace test {
namespace {

const std::string kConfig = "mdia.minf.stbl.stsd.*.esds.decConfigDescr.";

uint64_t Config(M4AFile* f, const char* field) {
    return f->GetTrackInteger(1, (kConfig + field).c_str());
}

class Summary : public ::testing::Test {
protected:
    std::string WriteMovie(const std::vector<TrackLayout>& tracks, const Bytes& media = Bytes(64, 1),
                           std::vector<Atom> moovExtra = {}) {
        MovieLayout m;
        for (const TrackLayout& t : tracks) m.traks.push_back(Trak(t));
        m.media = media;
        m.moovExtra = std::move(moovExtra);
        return dir.Write("s" + std::to_string(++n) + ".m4a", Movie(m));
    }
    // Reads a one-track movie and returns its track (the file stays open).
    M4ATrack* Load(const TrackLayout& desc, const Bytes& media = Bytes(64, 1)) {
        file = OpenRead(WriteMovie({desc}, media));
        if (file->status != 0 || file->tracks.count != 1) return nullptr;
        return file->tracks[0];
    }
    void TearDown() override {
        if (file) file->CloseStream();
    }
    TempDir dir;
    std::unique_ptr<M4AFile> file;
    int n = 0;
};

// ------------------------------------------------------------ bit rates

// bits x time scale passes 64 bits here (1.37e20): the average is still
// exact, 137438953440 bits over 1000 s.
TEST_F(Summary, AverageBitrateDoesNotOverflowSixtyFourBits) {
    TrackLayout t;
    t.version1 = true;
    t.timeScale = 1000000000u;
    t.duration = 1000ull * 1000000000u;
    t.fixedSize = 0xFFFFFFFFu;
    t.sampleCount = 4;
    t.sizes = {};
    t.stts = {{4, 250000000u}};
    M4ATrack* track = Load(t);
    ASSERT_NE(track, nullptr);
    M4ATrack::Rates r = track->ComputeRates();
    EXPECT_EQ(r.avgBitrate, 137438953u);
    EXPECT_EQ(r.totalBytes, 4ull * 0xFFFFFFFFu);
    EXPECT_EQ(r.largestSample, 0xFFFFFFFFu);

    // A rate beyond 32 bits is clamped, not wrapped.
    t.duration = 1;
    t.version1 = false;
    track = Load(t);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->ComputeRates().avgBitrate, 0xFFFFFFFFu);
}

// The one pass gives the largest sample, the total, and both rates.
TEST_F(Summary, OnePassGivesEveryFigure) {
    TrackLayout t;
    t.timeScale = 1000;
    t.duration = 1900;
    t.sizes = {10, 300, 20, 7, 90, 5};
    t.stts = {{2, 400}, {1, 300}, {3, 350}};
    t.stsc = {{1, 6}};
    M4ATrack* track = Load(t);
    ASSERT_NE(track, nullptr);
    M4ATrack::Rates r = track->ComputeRates();
    EXPECT_EQ(r.largestSample, 300u);
    EXPECT_EQ(r.totalBytes, 432u);
    EXPECT_EQ(r.totalBytes, track->GetTotalBytes());
    // Samples at 0, 400, 800, 1100, 1450, 1800 ms: 330 then 102 bytes.
    EXPECT_EQ(r.maxBitrate, 330u * 8);
    EXPECT_EQ(r.avgBitrate, 1819u);  // 432 x 8 x 1000 / 1900 = 1818.95
}

// A configuration whose average is the media's own, rounded either way, is
// left as it stands with its peak and buffer size (other muxers take other
// figures for those); any other is replaced by the computed three.
TEST_F(Summary, FinishTrackKeepsAConfigurationThatDescribesTheMedia) {
    // 400 bytes over 2.5 s: 1280 bit/s exactly; over 3 s 1066.67.
    struct Case {
        const char* name;
        uint64_t duration;
        uint32_t storedAvg;
        bool kept;
        uint32_t avg;  // after FinishTrack
    } cases[] = {
        {"exact", 2500, 1280, true, 1280},
        {"rounded down", 3000, 1066, true, 1066},
        {"rounded to nearest", 3000, 1067, true, 1067},
        {"off by two", 3000, 1068, false, 1067},
        {"none stored", 3000, 0, false, 1067},
        {"stale", 2500, 128000, false, 1280},
    };
    for (const Case& c : cases) {
        EsdsFields e;
        e.avgBitrate = c.storedAvg;
        e.maxBitrate = 777;
        e.bufferSizeDB = 0;
        TrackLayout t;
        t.timeScale = 1000;
        t.duration = c.duration;
        t.stts = {{4, 500}};
        t.sampleEntries = {Mp4aEntry(2, 44100, e)};
        M4ATrack* track = Load(t);
        ASSERT_NE(track, nullptr) << c.name;
        track->FinishTrack();
        EXPECT_EQ(Config(file.get(), "avgBitrate"), c.avg) << c.name;
        EXPECT_EQ(Config(file.get(), "maxBitrate"), c.kept ? 777u : 200u * 8) << c.name;
        EXPECT_EQ(Config(file.get(), "bufferSizeDB"), c.kept ? 0u : 100u) << c.name;
        EXPECT_EQ(track->trakAtom->IsSubtreeChanged(), !c.kept) << c.name;
        file->CloseStream();
    }
}


// ------------------------------------------------------------ the record

// ReadM4A or WriteM4A on a file; the handle is closed again.
velmor_info_t Record(const std::string& path, bool forSaving) {
    std::u16string wide = Utf16(path);
    velmor_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.path = reinterpret_cast<const velmor_char_t*>(wide.c_str());
    bool ok = forSaving ? WriteM4A(&info) : ReadM4A(&info);
    EXPECT_TRUE(ok) << (forSaving ? "WriteM4A" : "ReadM4A") << " status " << info.channels;
    if (ok) EXPECT_TRUE(CloseM4A(info.handle));
    info.path = nullptr;
    info.handle = nullptr;
    return info;
}

// 5,000,000,000 ticks at 44.1 kHz are 113378 s (a 31-hour audiobook); cut
// to 32 bits they were 15987 s in WriteM4A's record.
TEST_F(Summary, WriteM4AKeepsTheWholeSixtyFourBitDuration) {
    TrackLayout t = TrackOf(1);
    t.version1 = true;
    t.duration = 5000000000ull;
    // The media atom holds the track's 400 bytes, as a save requires.
    std::string path = WriteMovie({t}, Bytes(400, 1));
    for (bool forSaving : {false, true}) {
        velmor_info_t info = Record(path, forSaving);
        EXPECT_EQ(info.duration, 113378.0) << forSaving;
    }
}


// Both records take the bit rate from the same place: without an average in
// the decoder configuration, the track's own 400 bytes over 2 s (2 kbit/s),
// not its bytes plus the file's size, nor the media data of every track.
TEST_F(Summary, BothRecordsGiveTheSameFallbackBitrate) {
    EsdsFields e;
    e.avgBitrate = 0;
    TrackLayout t = TrackOf(1);
    t.sampleEntries = {Mp4aEntry(2, 44100, e)};
    TrackLayout video = TrackOf(2, "vide");
    video.sizes = {50000, 50000, 50000, 50000};
    std::string path = WriteMovie({t, video}, Bytes(200400, 1));
    for (bool forSaving : {false, true}) {
        velmor_info_t info = Record(path, forSaving);
        EXPECT_EQ(info.bitrate, 2u) << forSaving;
    }
}

// The edit list shapes the presented duration: the encoder delay before the
// first edit and the padding after the last are left out, a pause counts,
// a segment is cut at the media's end and one of length 0 runs to it. The
// records' whole seconds follow it (media of 2 s at 44.1 kHz, movie time
// scale 1000).
TEST_F(Summary, TheEditListShapesThePresentedDuration) {
    const uint64_t kEmpty32 = 0xFFFFFFFFu, kEmpty64 = UINT64_MAX;
    struct Case {
        const char* what;
        std::vector<TrackLayout::Edit> edits;
        bool version1;
        uint64_t presented, delay, padding;
        double seconds;
    };
    const Case cases[] = {
        {"no edit list", {}, false, 88200, 0, 0, 2},
        {"the whole media", {{2000, 0}}, false, 88200, 0, 0, 2},
        {"delay and padding", {{1900, 2112}}, false, 83790, 2112, 2298, 1},
        {"a segment past the end", {{5000, 1024}}, false, 87176, 1024, 0, 1},
        {"length 0 runs to the end", {{0, 1024}}, false, 87176, 1024, 0, 1},
        {"a pause first", {{500, kEmpty32}, {2000, 0}}, false, 110250, 0, 0, 2},
        {"64-bit fields", {{500, kEmpty64}, {1000, 4410}}, true, 66150, 4410, 39690, 1},
        {"two segments", {{500, 0}, {500, 44100}}, false, 44100, 0, 22050, 1},
        {"a start past the end", {{1000, 90000}}, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrackLayout t = TrackOf(1);
        t.edits = c.edits;
        t.elstVersion1 = c.version1;
        std::string path = WriteMovie({t}, Bytes(400, 1));
        M4ATrack* track = Load(t, Bytes(400, 1));
        ASSERT_NE(track, nullptr);
        M4ATrack::Presentation p = track->GetPresentation(88200, 1000);
        EXPECT_EQ(p.edited, !c.edits.empty());
        EXPECT_EQ(p.duration, c.presented);
        EXPECT_EQ(p.delay, c.delay);
        EXPECT_EQ(p.padding, c.padding);
        for (bool forSaving : {false, true})
            EXPECT_EQ(Record(path, forSaving).duration, c.seconds) << forSaving;
    }
}

// Rows the columns do not hold are not read, and sums of huge segments
// saturate instead of wrapping.
TEST_F(Summary, AnEditListOfHugeSegmentsSaturates) {
    TrackLayout t = TrackOf(1);
    t.elstVersion1 = true;
    t.edits = {{UINT64_MAX / 2, UINT64_MAX}, {UINT64_MAX / 2, UINT64_MAX}, {UINT64_MAX, 0}};
    M4ATrack* track = Load(t, Bytes(400, 1));
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->GetPresentation(88200, 1).duration, UINT64_MAX);
}

}  // namespace
}  // namespace test
}  // namespace velmor
