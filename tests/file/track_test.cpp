// Track summaries: sample and chunk times and sizes against a plain
// from-the-start reading of the tables, totals and bit rates, incomplete
// tracks, chunk copying, and the file object's queries by track ID.
#include "file/track.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/track_files.h"
#include "foundation/alloc.h"
#include "foundation/error.h"

namespace velmor {
namespace test {
namespace {

// The number starts at -1 so that a call that raises nothing cannot be mistaken for one that
// raised the empty error, whose number is 0.
struct Outcome {
    bool raised = false;
    int32_t number = -1;
};

// Errors are thrown as pointers, so the handler has to release them itself, and the number is
// copied out first because the error must not be read after Release. An exception of another type
// is not caught here and fails the test.
Outcome Attempt(const std::function<void()>& action) {
    Outcome o;
    try {
        action();
    } catch (M4AError* e) {
        o.raised = true;
        o.number = e->errorNumber;
        M4AError::Release(e);
    }
    return o;
}

// ------------------------------------------------------------ reference

// The tables read from the start for every question, as the plain
// definitions put it. nullopt-like results are "raises".
struct Reference {
    std::vector<std::pair<uint32_t, uint32_t>> stts;
    std::vector<std::pair<uint32_t, uint32_t>> stsc;
    std::vector<uint32_t> firstSample;  // derived like stsc's own reading
    std::vector<uint32_t> sizes;
    uint32_t fixed = 0;
    uint32_t sampleCount = 0;
    uint32_t timeScale = 0;

    // Must run once stsc is filled and before a chunk question is asked, since ChunkFirst indexes
    // firstSample by stsc entry. Rows {1,2} and {4,3} give first samples 1 and 7: chunks 1 to 3
    // hold two samples each, so 1 + (4 - 1) * 2 = 7.
    void Derive() {
        firstSample.assign(stsc.size(), 0);
        uint32_t s = 1;
        for (size_t i = 0; i < stsc.size(); ++i) {
            firstSample[i] = s;
            // The arithmetic is unsigned 32-bit on purpose of the comparison: when a first chunk
            // goes backwards the difference wraps instead of turning negative. Rows {5,2} and
            // {3,1} give 1 + (3 - 5) * 2, which is 4294967293.
            if (i + 1 < stsc.size()) s = s + (stsc[i + 1].first - stsc[i].first) * stsc[i].second;
        }
    }
    // Walks the runs with f as the number of the run's first sample and t as its start time. With
    // runs {4,10} and {4,20}, sample 6 is past the first run (6 > 4), so f becomes 5 and t 40, and
    // the answer is 40 + (6 - 5) * 20 = 60. A false result stands for a raise and leaves the time
    // untouched.
    bool SampleTime(uint64_t sample, uint64_t* time) const {
        if (stts.empty()) return false;
        uint64_t f = 1, t = 0;
        for (const auto& e : stts) {
            // A run with count 0 ends at f - 1 and is passed over by sample numbers from 1 up.
            // Sample 0 always matches the first run, where sample - f wraps, so its time is minus
            // one delta modulo 2^64 and not a refusal.
            if (sample <= f + e.first - 1) {
                *time = t + (sample - f) * e.second;
                return true;
            }
            t += uint64_t(e.first) * e.second;
            f += e.first;
        }
        return false;
    }
    // Stops at the first entry that begins after the chunk and returns the one before it, or -1
    // when the chunk lies before the first entry. The stop matters for tables that go backwards:
    // with first chunks 1, 4, 2, chunk 3 belongs to entry 0, although entry 2 begins at chunk 2.
    int64_t ChunkEntry(uint32_t chunk) const {
        size_t i = 0;
        while (i < stsc.size() && chunk >= stsc[i].first) ++i;
        return int64_t(i) - 1;
    }
    // The last entry has no end, so a chunk number beyond the chunk offsets still gets an answer.
    // The product is taken in 64 bits: the single row {1,2} puts the first sample of chunk 3 at 1
    // + 2 * 2 = 5.
    bool ChunkFirst(uint32_t chunk, uint64_t* first, uint32_t* count) const {
        int64_t e = ChunkEntry(chunk);
        if (e < 0) return false;
        *first = firstSample[e] + uint64_t(chunk - stsc[e].first) * stsc[e].second;
        *count = stsc[e].second;
        return true;
    }
    bool ChunkTime(uint32_t chunk, uint64_t* time) const {
        uint64_t first;
        uint32_t count;
        return ChunkFirst(chunk, &first, &count) && SampleTime(first, time);
    }
    bool Size(uint64_t j, uint32_t* size) const {
        // With a constant size the sample number is not checked at all, so a chunk that runs past
        // the sample count still has a size. With stored sizes the same chunk is refused.
        if (fixed) {
            *size = fixed;
            return true;
        }
        if (j == 0 || j > sizes.size()) return false;
        *size = sizes[j - 1];
        return true;
    }
    // Refused as soon as one sample of the chunk has no size; the sum then holds a partial value
    // that callers must ignore. The sum is 32-bit and wraps, while j is 64-bit so that first +
    // count cannot.
    bool ChunkSize(uint32_t chunk, uint32_t* sum) const {
        uint64_t first;
        uint32_t count;
        if (!ChunkFirst(chunk, &first, &count)) return false;
        *sum = 0;
        for (uint64_t j = first; j < first + count; ++j) {
            uint32_t s;
            if (!Size(j, &s)) return false;
            *sum += s;
        }
        return true;
    }
    // Adds up the bytes of one-second windows and keeps the fullest. No samples give rate 0 and
    // count as an answer, but one sample without a size or a time refuses the whole result. The
    // time scale must not be 0, as it is used as a divisor.
    bool MaxBitrate(uint32_t* rate) const {
        uint64_t N = sampleCount;
        if (N == 0) {
            *rate = 0;
            return true;
        }
        uint64_t T = timeScale, ws = 0, wb = 0, peak = 0;
        for (uint64_t j = 1; j <= N; ++j) {
            uint32_t size;
            uint64_t t;
            if (!Size(j, &size) || !SampleTime(j, &t)) return false;
            if (t >= ws + T) {
                peak = std::max(peak, wb);
                // A new window begins at the whole second that holds the sample, not at the sample
                // itself, so windows stay aligned after a gap. At 1000 ticks a second, a sample at
                // 3700 opens the window at 3000 and the next one opens at 4000 or later.
                ws = t - t % T;
                wb = size;
            } else {
                wb += size;
            }
        }
        *rate = uint32_t(std::max(peak, wb) * 8);
        return true;
    }
};

// Holds one open file at a time. A track returned by Load belongs with the file held then, so it
// must not be used after the next Load or after the file is reset.
class Tracks : public ::testing::Test {
protected:
    // Reads a one-track movie and returns its track (the file stays open).
    M4ATrack* Load(const TrackLayout& desc, const Bytes& media = Bytes(64, 1)) {
        MovieLayout m;
        m.traks = {Trak(desc)};
        m.media = media;
        // Every load gets a file name of its own, because the previous file may still be open:
        // some tests load again without closing, and the old object is replaced only after
        // OpenRead has returned.
        path = dir.Write("t" + std::to_string(++n) + ".m4a", Movie(m));
        file = OpenRead(path);
        if (file->status != 0 || file->tracks.count != 1) return nullptr;
        return file->tracks[0];
    }
    void TearDown() override {
        // The pointer is null when a test has reset it or never loaded a file. Several tests have
        // closed the stream already, so CloseStream must bear a second call.
        if (file) file->CloseStream();
    }
    // Declared before the file so that it is destroyed after it: members go in reverse order, and
    // the directory should outlive the object reading from it.
    TempDir dir;
    std::string path;
    std::unique_ptr<M4AFile> file;
    int n = 0;
};

TrackLayout FromReference(const Reference& r, uint32_t chunks) {
    TrackLayout t;
    t.stts = r.stts;
    t.stsc = r.stsc;
    t.fixedSize = r.fixed;
    t.sampleCount = r.sampleCount;
    t.sizes = r.sizes;
    t.timeScale = r.timeScale;
    // All chunks share one offset, since the comparison asks for times, sizes and rates from the
    // tables and reads no media. What counts here is how many chunks there are.
    t.chunkOffsets.assign(chunks, MediaStart());
    return t;
}

// ------------------------------------------------------------ cursors

// Tables of every shape (zero counts and deltas, gaps between chunk runs,
// first chunks that go backwards, samples the times do not cover), asked in
// increasing, decreasing and random order: the cursors must agree with the
// from-the-start reading on every answer and on every refusal.
TEST_F(Tracks, CursorsAgreeWithReadingFromTheStartInAnyOrder) {
    // The fixed seed makes a failure repeatable with the same standard library, and the round
    // number in each message tells which tables failed.
    std::mt19937 rng(20261222);
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    for (int round = 0; round < 12; ++round) {
        Reference r;
        r.timeScale = pick(1, 3) * 1000;
        uint32_t total = 0;
        for (uint32_t i = 0, n = pick(1, 40); i < n; ++i) {
            r.stts.push_back({pick(0, 6), pick(0, 1500)});
            total += r.stts.back().first;
        }
        uint32_t chunk = 1;
        for (uint32_t i = 0, n = pick(1, 25); i < n; ++i) {
            // Happens in rounds 3, 7 and 11 only, and the guard keeps chunk at 2 or more. After an
            // entry at 5, a step of 1 and this step back give 4, a step of 2 repeats 5, and a step
            // of 3 still moves on to 6.
            if (round % 4 == 3 && pick(0, 5) == 0 && chunk > 3) chunk -= 2;  // malformed
            r.stsc.push_back({chunk, pick(1, 4)});
            chunk += pick(1, 3);
        }
        r.Derive();
        // In rounds 2, 5, 8 and 11 the last three samples have no time, so the peak rate must be
        // refused there. Rounds 5 and 11 combine this with a constant size, the others with stored
        // sizes.
        uint32_t samples = total + (round % 3 == 2 ? 3 : 0);  // some beyond stts
        if (round % 2) {
            r.fixed = pick(1, 500);
            r.sampleCount = samples;
        } else {
            for (uint32_t i = 0; i < samples; ++i) r.sizes.push_back(pick(0, 900));
            r.sampleCount = samples;
        }
        uint32_t chunks = chunk + 4;
        M4ATrack* track = Load(FromReference(r, chunks));
        ASSERT_NE(track, nullptr) << "round " << round;

        std::vector<uint32_t> order;
        // Starts at chunk 0, which lies before the first entry and must be refused, and goes two
        // past the last chunk offset, where the last entry still answers.
        for (uint32_t c = 0; c <= chunks + 2; ++c) order.push_back(c);
        std::vector<uint32_t> backwards(order.rbegin(), order.rend());
        std::vector<uint32_t> shuffled = order;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        // The increasing order is asked a second time at the end, so that it starts from wherever
        // the random pass left the cursors instead of from a fresh track.
        for (const auto* seq : {&order, &backwards, &shuffled, &order}) {
            for (uint32_t c : *seq) {
                int64_t entry = r.ChunkEntry(c);
                EXPECT_EQ(track->GetChunkEntry(c),
                          entry < 0 ? M4ATrack::kNoEntry : uint32_t(entry))
                    << "round " << round << " chunk " << c;
                uint64_t expectedTime = 0, time = 0;
                bool timeOk = r.ChunkTime(c, &expectedTime);
                Outcome o = Attempt([&] { time = track->GetChunkTime(c); });
                // Checked in both directions: raising where the tables have an answer is as wrong
                // as answering where they have none. As the loop goes on after a refusal, a raise
                // must also leave the cursors fit for the next question.
                EXPECT_EQ(!o.raised, timeOk) << "round " << round << " chunk " << c;
                if (timeOk) {
                    EXPECT_EQ(time, expectedTime) << "round " << round << " chunk " << c;
                }
                uint32_t expectedSize = 0, size = 0;
                bool sizeOk = r.ChunkSize(c, &expectedSize);
                o = Attempt([&] { size = track->GetChunkSize(c); });
                EXPECT_EQ(!o.raised, sizeOk) << "round " << round << " chunk " << c;
                if (sizeOk) {
                    EXPECT_EQ(size, expectedSize) << "round " << round << " chunk " << c;
                }
            }
        }
        std::vector<uint64_t> sampleOrder;
        for (uint64_t s = 0; s <= samples + 2; ++s) sampleOrder.push_back(s);
        // The first half stays in increasing order and the rest is random, so one pass covers both
        // the steady walk and jumps back. The list has three more elements than there are samples,
        // so the start of the shuffle is in range even with no samples.
        std::shuffle(sampleOrder.begin() + samples / 2, sampleOrder.end(), rng);
        for (uint64_t s : sampleOrder) {
            uint64_t expected = 0, time = 0;
            bool ok = r.SampleTime(s, &expected);
            // The delta is not wanted here, and a null pointer for it must be accepted without a
            // raise.
            Outcome o = Attempt([&] { track->GetSampleTime(s, &time, nullptr); });
            EXPECT_EQ(!o.raised, ok) << "round " << round << " sample " << s;
            if (ok) {
                EXPECT_EQ(time, expected) << "round " << round << " sample " << s;
            }
        }
        uint32_t expectedRate = 0, rate = 0;
        bool rateOk = r.MaxBitrate(&expectedRate);
        // Asked after the random questions, so the rates must not depend on where the earlier
        // calls left the cursors.
        Outcome o = Attempt([&] { rate = track->ComputeRates().maxBitrate; });
        EXPECT_EQ(!o.raised, rateOk) << "round " << round;
        if (rateOk) {
            EXPECT_EQ(rate, expectedRate) << "round " << round;
        }
        file->CloseStream();
        file.reset();
    }
}

// ------------------------------------------------------------ examples

// Reading the file and building the summary decodes no large table; the
// first question that needs one decodes it, stsc's first samples included.
TEST_F(Tracks, LargeTablesWaitForTheFirstQuestionThatNeedsThem) {
    TrackLayout t;
    const uint32_t samples = 3000, perChunk = 3, chunks = samples / perChunk;
    t.stts = {{samples, 1024}};
    t.sizes.clear();
    for (uint32_t i = 0; i < samples; ++i) t.sizes.push_back(10 + i % 7);
    t.stsc.clear();
    // One stsc row per chunk, so that stsc too is large.
    for (uint32_t c = 1; c <= chunks; ++c) t.stsc.push_back({c, perChunk});
    t.chunkOffsets.assign(chunks, MediaStart());
    M4ATrack* track = Load(t);
    ASSERT_NE(track, nullptr);
    for (M4ATableProperty* table :
         {track->sampleSizes.Table(), track->stscFirstChunk.Table(), track->chunkOffsets.Table()})
        EXPECT_TRUE(table->IsDeferred());
    uint64_t total = 0;
    for (uint32_t s : t.sizes) total += s;
    // The order of the calls is the test: the total needs the sizes alone, so stsc has to be still
    // deferred afterwards, and the chunk size further down is what first calls for it.
    EXPECT_EQ(track->GetTotalBytes(), total);
    EXPECT_FALSE(track->sampleSizes.Table()->IsDeferred());
    EXPECT_TRUE(track->stscFirstChunk.Table()->IsDeferred());
    // Chunk 500 holds samples 1498 to 1500 (0-based 1497 to 1499).
    EXPECT_EQ(track->GetChunkSize(500), t.sizes[1497] + t.sizes[1498] + t.sizes[1499]);
    // Row 499 is chunk 500, and with three samples in each earlier chunk its first sample is 499 *
    // 3 + 1 = 1498.
    EXPECT_EQ(track->stscFirstSample->GetValue(499), 1498u);
    EXPECT_EQ(track->GetChunkCount(), chunks);
}

TEST_F(Tracks, ConstantSampleSizeGivesTotalAndLargest) {
    TrackLayout t;
    t.fixedSize = 4;
    t.sampleCount = 1000;
    t.sizes = {};
    t.stts = {{1000, 1024}};
    t.stsc = {{1, 1000}};
    M4ATrack* track = Load(t, Bytes(4000, 7));
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->GetTotalBytes(), 4000u);
    EXPECT_EQ(track->ComputeRates().largestSample, 4u);
    EXPECT_EQ(track->GetChunkSize(1), 4000u);
}

TEST_F(Tracks, VaryingSizesGiveSumAndLargest) {
    TrackLayout t;
    t.sizes = {10, 300, 20, 7};
    M4ATrack* track = Load(t);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->GetTotalBytes(), 337u);
    EXPECT_EQ(track->ComputeRates().largestSample, 300u);
}

// The average is the bits over the exact duration, rounded to nearest: a
// count of whole seconds rounded up made a 30.02-second file 124001 bit/s
// instead of 128035.
TEST_F(Tracks, AverageBitrateIsTheBitsOverTheExactDuration) {
    struct Case {
        uint64_t duration;
        uint32_t expected;  // 400 bytes = 3200 bits at 44100 ticks a second
    } cases[] = {
        {441001, 320},        // 319.9993 rounds to 320 (whole seconds gave 290)
        {441000, 320},
        {1323000, 107},       // 106.67
        {2646000, 53},        // 53.33
        {1, 141120000},       // 3200 x 44100
        {0, 0},               // no duration, no rate
    };
    for (const Case& c : cases) {
        TrackLayout t;
        t.duration = c.duration;
        M4ATrack* track = Load(t);
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->ComputeRates().avgBitrate, c.expected) << c.duration;
        file->CloseStream();
    }
}

TEST_F(Tracks, PeakBitrateIsTheFullestSecondOfMediaTime) {
    // 100-byte samples at 0, 0.5, 1.0 and 1.2 s: two windows of 200 bytes.
    TrackLayout t;
    t.timeScale = 1000;
    // Each delta leads to the next sample, so the starts are 0, 500, 1000 and 1200, and the last
    // delta plays no part. The sample at exactly 1000 belongs to the second window; 200 bytes * 8
    // gives 1600.
    t.stts = {{1, 500}, {1, 500}, {1, 200}, {1, 100}};
    M4ATrack* track = Load(t);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->ComputeRates().maxBitrate, 1600u);

    TrackLayout empty;
    empty.sizes = {};
    empty.stts = {};
    track = Load(empty);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->ComputeRates().maxBitrate, 0u);
}

TEST_F(Tracks, ChunksFindTheirFirstSampleThroughStsc) {
    TrackLayout t;
    t.sizes = {1, 2, 3, 4, 5, 6, 7, 8};
    t.stts = {{8, 10}};
    // One row serves all four chunks. Chunk 3 begins at sample 1 + (3 - 1) * 2 = 5, whose time is
    // 4 * 10 = 40, and its sizes are 5 + 6 = 11.
    t.stsc = {{1, 2}};
    t.chunkOffsets = {0, 0, 0, 0};
    M4ATrack* track = Load(t);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->GetChunkCount(), 4u);
    EXPECT_EQ(track->GetChunkEntry(3), 0u);
    EXPECT_EQ(track->GetChunkTime(3), 40u);  // sample 5
    EXPECT_EQ(track->GetChunkSize(3), 11u);  // samples 5 and 6
    uint64_t time = 0;
    uint32_t delta = 0;
    track->GetSampleTime(8, &time, &delta);
    EXPECT_EQ(time, 70u);
    EXPECT_EQ(delta, 10u);
}

TEST_F(Tracks, RefusalsOfTheTables) {
    TrackLayout t;
    t.stsc = {{2, 4}};
    t.stts = {{4, 1024}};
    M4ATrack* track = Load(t);
    ASSERT_NE(track, nullptr);
    // A chunk before the first stsc entry has no entry; its time and size
    // raise the array error.
    EXPECT_EQ(track->GetChunkEntry(1), M4ATrack::kNoEntry);
    EXPECT_EQ(Attempt([&] { track->GetChunkTime(1); }).number, kErrorRange);
    EXPECT_EQ(Attempt([&] { track->GetChunkSize(1); }).number, kErrorRange);
    // A sample past the time table raises the empty error.
    Outcome past = Attempt([&] { track->GetSampleTime(5, nullptr, nullptr); });
    EXPECT_TRUE(past.raised);
    EXPECT_EQ(past.number, 0);

    TrackLayout noTimes;
    noTimes.stts = {};
    track = Load(noTimes);
    ASSERT_NE(track, nullptr);
    Outcome none = Attempt([&] { track->GetSampleTime(1, nullptr, nullptr); });
    EXPECT_TRUE(none.raised);
    EXPECT_EQ(none.number, 0);
    // Four samples without any times make the rates raise, unlike a track with no samples at all,
    // whose peak is simply 0.
    EXPECT_TRUE(Attempt([&] { track->ComputeRates(); }).raised);
}

TEST_F(Tracks, ZeroMediaTimeScaleIsRefusedByTheRates) {
    TrackLayout t;
    t.timeScale = 0;
    M4ATrack* track = Load(t);
    ASSERT_NE(track, nullptr);
    EXPECT_TRUE(Attempt([&] { track->ComputeRates(); }).raised);
}

// Counts from the file never drive a loop longer than the file allows.
TEST_F(Tracks, HugeCountsAreRefusedAtOnce) {
    TrackLayout manySamples;
    manySamples.fixedSize = 1;
    manySamples.sampleCount = 0xFFFFFFFFu;
    manySamples.sizes = {};
    manySamples.stts = {{0xFFFFFFFFu, 1}};
    manySamples.stsc = {{1, 0xFFFFFFFFu}};
    M4ATrack* track = Load(manySamples);
    ASSERT_NE(track, nullptr);
    // The clock runs over both halves of the test, the second load included. The limit of two
    // seconds is what shows that no call stepped through some four billion samples one by one.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Attempt([&] { track->ComputeRates(); }).raised);
    EXPECT_EQ(track->GetTotalBytes(), 0xFFFFFFFFull);
    EXPECT_EQ(track->GetChunkSize(1), 0xFFFFFFFFu);  // the 32-bit sum
    file->CloseStream();

    TrackLayout longChunk;
    // The chunk claims far more samples than the default layout's four stored sizes, so the sum
    // must stop with the array error at the first sample that has none.
    longChunk.stsc = {{1, 0xFFFFFFFFu}};
    track = Load(longChunk);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(Attempt([&] { track->GetChunkSize(1); }).number, kErrorRange);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// ------------------------------------------------------------ completeness

TEST_F(Tracks, OptionalTablesAndTheTrackWithoutTables) {
    TrackLayout withSync;
    withSync.hasStss = true;
    withSync.extraStbl = {Atom("ctts", Cat({FullHeader(0, 0), U32(1), U32(4), U32(0)}))};
    EXPECT_NE(Load(withSync), nullptr);
    file->CloseStream();

    // Track ID 3 without stsz: accepted, every query 0, FinishTrack changes
    // nothing.
    TrackLayout bare;
    // An ID other than 1 shows that the query below finds the track by its ID and not by its
    // position, which is 0 in the track list.
    bare.trackId = 3;
    bare.hasStsz = false;
    M4ATrack* track = Load(bare);
    ASSERT_NE(track, nullptr);
    EXPECT_FALSE(track->HasSampleTables());
    EXPECT_EQ(track->GetTimeScale(), 44100u);
    EXPECT_EQ(track->GetChunkCount(), 0u);
    EXPECT_EQ(track->GetTotalBytes(), 0u);
    M4ATrack::Rates rates = track->ComputeRates();
    EXPECT_EQ(rates.largestSample, 0u);
    EXPECT_EQ(rates.avgBitrate, 0u);
    EXPECT_EQ(rates.maxBitrate, 0u);
    // The exception among the zero answers: 0 would be a valid entry index, so having no entry
    // needs a value of its own.
    EXPECT_EQ(track->GetChunkEntry(1), M4ATrack::kNoEntry);
    track->FinishTrack();
    const char* avg = "mdia.minf.stbl.stsd.*.esds.decConfigDescr.avgBitrate";
    EXPECT_EQ(file->GetTrackInteger(3, avg), 128000u);
}

TEST_F(Tracks, Co64OffsetsAreSixtyFourBit) {
    TrackLayout t;
    t.co64 = true;
    // Needs more than 32 bits: an offset cut to its low half would read as 5.
    t.chunkOffsets = {0x100000000ull + 5};
    M4ATrack* track = Load(t);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->chunkOffsets->GetValue(0), 0x100000005ull);
}

// ------------------------------------------------------------ FinishTrack

TEST_F(Tracks, FinishTrackWritesTheComputedRatesIntoTheDecoderConfiguration) {
    TrackLayout t;
    t.timeScale = 1000;
    t.duration = 2000;
    // Samples start at 0, 500, 1000 and 1500, so the two seconds hold 350 and 200 bytes. The peak
    // is 350 * 8 = 2800, the average 550 * 8 bits over 2 s = 2200, and the buffer size is the
    // largest sample, 250.
    t.sizes = {100, 250, 100, 100};
    t.stts = {{4, 500}};
    M4ATrack* track = Load(t);
    ASSERT_NE(track, nullptr);
    track->FinishTrack();
    const std::string base = "mdia.minf.stbl.stsd.*.esds.decConfigDescr.";
    EXPECT_EQ(file->GetTrackInteger(1, (base + "bufferSizeDB").c_str()), 250u);
    EXPECT_EQ(file->GetTrackInteger(1, (base + "maxBitrate").c_str()), 350u * 8);
    EXPECT_EQ(file->GetTrackInteger(1, (base + "avgBitrate").c_str()), 550u * 8 / 2);
}

TEST_F(Tracks, FinishTrackLeavesTheConfigurationWhenTheTablesDoNotAddUp) {
    TrackLayout t;
    t.stts = {{2, 1024}};  // four samples, times for two
    M4ATrack* track = Load(t);
    ASSERT_NE(track, nullptr);
    // ComputeRates cannot succeed here because sample 3 has no time, but FinishTrack must keep
    // that error to itself. It writes all three figures or none: the largest sample could be told
    // from the sizes alone, yet bufferSizeDB stays 0.
    EXPECT_FALSE(Attempt([&] { track->FinishTrack(); }).raised);
    const std::string base = "mdia.minf.stbl.stsd.*.esds.decConfigDescr.";
    EXPECT_EQ(file->GetTrackInteger(1, (base + "bufferSizeDB").c_str()), 0u);
    EXPECT_EQ(file->GetTrackInteger(1, (base + "maxBitrate").c_str()), 130000u);
    EXPECT_EQ(file->GetTrackInteger(1, (base + "avgBitrate").c_str()), 128000u);
}

// Tables with no samples (a fragmented file's movie atom) or no duration
// tell nothing of the media: the stored figures stay as they are.
TEST_F(Tracks, FinishTrackKeepsTheConfigurationWhenTheRatesCannotBeComputed) {
    // In the last case only the average is out of reach: all samples fall at time 0, so a largest
    // sample of 100 and a peak of 3200 could be had. The stored figures must still stay as one
    // set.
    struct Case {
        const char* what;
        uint64_t duration;
        std::vector<std::pair<uint32_t, uint32_t>> stts;
        std::vector<uint32_t> sizes;
    } cases[] = {
        {"no samples", 0, {}, {}},
        {"no samples but a duration", 88200, {}, {}},
        {"samples without a duration", 0, {{4, 0}}, {100, 100, 100, 100}},
    };
    const std::string base = "mdia.minf.stbl.stsd.*.esds.decConfigDescr.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrackLayout t;
        t.duration = c.duration;
        t.stts = c.stts;
        t.sizes = c.sizes;
        // The chunk tables are emptied together with the sizes, so that a track without samples
        // does not claim chunks that hold some.
        t.stsc = c.sizes.empty() ? std::vector<std::pair<uint32_t, uint32_t>>{}
                                 : std::vector<std::pair<uint32_t, uint32_t>>{{1, 4}};
        t.chunkOffsets = c.sizes.empty() ? std::vector<uint64_t>{} : std::vector<uint64_t>{0};
        M4ATrack* track = Load(t);
        ASSERT_NE(track, nullptr);
        EXPECT_FALSE(Attempt([&] { track->FinishTrack(); }).raised);
        EXPECT_EQ(file->GetTrackInteger(1, (base + "bufferSizeDB").c_str()), 0u);
        EXPECT_EQ(file->GetTrackInteger(1, (base + "maxBitrate").c_str()), 130000u);
        EXPECT_EQ(file->GetTrackInteger(1, (base + "avgBitrate").c_str()), 128000u);
    }
}

// ------------------------------------------------------------ queries by ID

TEST_F(Tracks, StreamBitrateFromTheConfigurationOrTheTracksOwnSamples) {
    struct Case {
        uint32_t avgBitrate;
        uint64_t ticks;
        uint32_t expected;
    } cases[] = {
        {128000, 88200, 128},
        {128499, 88200, 128},
        {128500, 88200, 129},
        // Below 500 the configuration gives 0 and the track's own 400 bytes
        // decide (1600 bit/s over 2 s), not the 100000 of the mdat.
        {499, 88200, 2},
        {0, 88200, 2},
        // Over 10 ticks the same bytes are 14112 kbit/s.
        {0, 10, 14112},
        // No duration, no rate.
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        TrackLayout t;
        // The function is called on the spot to change a single field and leave the other fields
        // at their defaults.
        t.sampleEntries = {Mp4aEntry(2, 44100, [&] {
            EsdsFields e;
            e.avgBitrate = c.avgBitrate;
            return e;
        }())};
        // The media is far larger than the track's own samples: counting its 100000 bytes would
        // give 400 kbit/s over 2 s instead of 2.
        ASSERT_NE(Load(t, Bytes(100000, 0)), nullptr);
        EXPECT_EQ(file->GetStreamBitrate(1, c.ticks, 0), c.expected) << c.avgBitrate;
        file->CloseStream();
    }

    // Bytes of the track outside its tables (its fragments) add to its own:
    // 1400 bytes over 2 s.
    MovieLayout m;
    TrackLayout t;
    t.sampleEntries = {Mp4aEntry(2, 44100, [] {
        EsdsFields e;
        e.avgBitrate = 0;
        return e;
    }())};
    m.traks = {Trak(t)};
    m.hasMdat = false;
    file = OpenRead(dir.Write("nomdat.m4a", Movie(m)));
    ASSERT_EQ(file->status, 0);
    // 1400 bytes are 11200 bits, over 2 s 5600 bit/s, which rounds to 6 kbit/s.
    EXPECT_EQ(file->GetStreamBitrate(1, 88200, 1000), 6u);
    // The file has only track 1. An unknown ID must both raise and leave its reason in the status,
    // which was 0 until here.
    EXPECT_TRUE(Attempt([&] { file->GetStreamBitrate(2, 88200, 1000); }).raised);
    EXPECT_EQ(file->status, kStatusNoSuchTrack);
}

TEST_F(Tracks, DurationInAnotherScale) {
    ASSERT_NE(Load(TrackLayout()), nullptr);
    EXPECT_EQ(file->GetTrackDurationIn(1, 88200, 1), 2u);
    EXPECT_EQ(file->GetTrackDurationIn(1, 88200, 1000), 2000u);
    // The exact value is 226.76, so durations are cut down to whole units, while the bit rates are
    // rounded to nearest.
    EXPECT_EQ(file->GetTrackDurationIn(1, 10000000, 1), 226u);
}

TEST_F(Tracks, AacObjectTypeFromTheAudioSpecificConfig) {
    // The expected type is the top five bits of the first byte: 0x12 shifted right by three is 2,
    // 0x2B gives 5 and 0xF8 gives 31. A result of 0 means that there is no AAC configuration to
    // read, and it is not an error.
    struct Case {
        uint8_t objectTypeId;
        Bytes info;
        uint8_t expected;
    } cases[] = {
        {0x40, Hex("12 10"), 2},
        {0x40, Hex("2B 8A"), 5},
        {0x40, Hex("F8 00"), 31},  // the escape value, taken as it stands
        {0x40, Bytes(), 0},        // no decoder specific information
        {0x6B, Hex("12 10"), 0},   // MPEG-1 audio: no AAC configuration
    };
    for (const Case& c : cases) {
        EsdsFields e;
        e.objectTypeId = c.objectTypeId;
        e.decoderSpecificInfo = c.info;
        TrackLayout t;
        t.sampleEntries = {Mp4aEntry(2, 44100, e)};
        ASSERT_NE(Load(t), nullptr);
        EXPECT_EQ(file->GetAacObjectType(1), c.expected) << c.info.size() << " info bytes";
        file->CloseStream();
    }
}

}  // namespace
}  // namespace test
}  // namespace velmor
