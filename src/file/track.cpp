#include "file/track.h"

#include <cstring>

#include "atoms/structure_atoms.h"
#include "file/audio_summary.h"
#include "file/file.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "foundation/path.h"

namespace velmor {

namespace {

// Reads the values of an integer column. The 32-bit columns of the sample
// tables are read straight from their storage; any other integer kind goes
// through the generic getter. Positions beyond the column raise the array
// error, as the getter does.
class ColumnReader {
public:
    explicit ColumnReader(const M4AProperty* column) : column_(column) {
        if (column_ && column_->GetType() == kInteger32) {
            const M4AArray<uint32_t>& v =
                static_cast<const M4AInteger32Property*>(column_)->Values();
            values_ = v.elements;
            count_ = v.count;
            direct_ = true;
        } else if (column_) {
            count_ = column_->GetCount();
        }
    }
    uint32_t Count() const { return count_; }
    uint64_t operator[](uint64_t i) const {
        if (i >= count_) ThrowRange("M4AArray::[]");
        if (direct_) return values_[i];
        return column_->GetValue(static_cast<uint32_t>(i));
    }

private:
    const M4AProperty* column_;
    const uint32_t* values_ = nullptr;
    uint32_t count_ = 0;
    bool direct_ = false;
};

uint64_t Value0(const M4AProperty* p) { return p ? p->GetValue(0) : 0; }

// A column of integers read from the bytes the file kept while its table is
// undecoded, else from its decoded values.
class RowsAsRead {
public:
    explicit RowsAsRead(const M4AColumnRef& ref) : ref_(ref) {
        if (ref_.Table()) bytes_ = ref_.Table()->KeptRows(&count_, &width_);
        if (!bytes_) {
            decoded_ = ColumnReader(ref_.get());
            count_ = decoded_.Count();
        }
    }
    uint32_t Count() const { return count_; }
    uint64_t operator[](uint64_t i) const {
        if (i >= count_) ThrowRange("M4AArray::[]");
        if (!bytes_) return decoded_[i];
        const uint8_t* b = bytes_ + i * width_;
        uint64_t v = 0;
        for (uint32_t k = 0; k < width_; ++k) v = (v << 8) | b[k];
        return v;
    }
    // The largest value; 0 for none.
    uint64_t Largest() const {
        uint64_t most = 0;
        if (bytes_ && width_ == 4) {
            // The common case (sample sizes) in a loop the compiler can widen.
            uint32_t m = 0;
            for (uint32_t i = 0; i < count_; ++i) {
                uint32_t v;
                std::memcpy(&v, bytes_ + size_t(i) * 4, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                v = __builtin_bswap32(v);
#elif !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
                const uint8_t* b = bytes_ + size_t(i) * 4;
                v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
#endif
                m = v > m ? v : m;
            }
            return m;
        }
        for (uint32_t i = 0; i < count_; ++i) {
            uint64_t v = (*this)[i];
            if (v > most) most = v;
        }
        return most;
    }

private:
    M4AColumnRef ref_;
    const uint8_t* bytes_ = nullptr;
    uint32_t count_ = 0;
    uint32_t width_ = 0;
    ColumnReader decoded_{nullptr};
};

uint64_t AddSaturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// ------------------------------------------------------------ construction

M4AProperty* M4ATrack::FindOn(M4AAtom* atom, const char* path) const {
    if (!atom) return nullptr;
    M4AProperty* found = nullptr;
    uint32_t index = 0;
    if (!atom->LocateProperty(path, &found, &index)) return nullptr;
    return found;
}

M4AProperty* M4ATrack::FindInteger(const char* path) const {
    M4AProperty* p = FindOn(trakAtom, path);
    return (p && p->IsInteger()) ? p : nullptr;
}

M4AColumnRef M4ATrack::FindIntegerColumn(const char* tablePath, const char* column) const {
    M4AProperty* p = FindOn(trakAtom, tablePath);
    if (!p || p->GetType() != kTable) return M4AColumnRef();
    M4ATableProperty* table = static_cast<M4ATableProperty*>(p);
    uint32_t i = table->FindColumn(column);
    if (i == UINT32_MAX || table->ColumnType(i) > kInteger64) return M4AColumnRef();
    return M4AColumnRef(table, i);
}

M4ATrack::M4ATrack(M4AFile* f, M4AAtom* trak) : file(f), trakAtom(trak) {
    M4AProperty* id = FindInteger("trak.tkhd.trackId");
    if (id) trackId = static_cast<uint32_t>(id->GetValue(0));
    mediaTimeScale = FindInteger("trak.mdia.mdhd.timeScale");
    M4AProperty* trackDuration = FindInteger("trak.tkhd.duration");
    mediaDuration = FindInteger("trak.mdia.mdhd.duration");
    M4AProperty* trackModified = FindInteger("trak.tkhd.modificationTime");
    M4AProperty* mediaModified = FindInteger("trak.mdia.mdhd.modificationTime");
    M4AProperty* handler = FindOn(trakAtom, "trak.mdia.hdlr.handlerType");
    handlerType = (handler && handler->GetType() == kString) ? handler : nullptr;
    fixedSampleSize = FindInteger("trak.mdia.minf.stbl.stsz.sampleSize");
    bool basic = id && mediaTimeScale && trackDuration && mediaDuration &&
                 trackModified && mediaModified && handlerType && fixedSampleSize;

    bool complete;
    if (basic) {
        sampleCount = FindInteger("trak.mdia.minf.stbl.stsz.sampleCount");
        sampleSizes = FindIntegerColumn("trak.mdia.minf.stbl.stsz.entries", "sampleSize");
        stscEntryCount = FindInteger("trak.mdia.minf.stbl.stsc.entryCount");
        stscFirstChunk = FindIntegerColumn("trak.mdia.minf.stbl.stsc.entries", "firstChunk");
        stscSamplesPerChunk =
            FindIntegerColumn("trak.mdia.minf.stbl.stsc.entries", "samplesPerChunk");
        M4AColumnRef descriptionIndex =
            FindIntegerColumn("trak.mdia.minf.stbl.stsc.entries", "sampleDescriptionIndex");
        stscFirstSample = FindIntegerColumn("trak.mdia.minf.stbl.stsc.entries", "firstSample");
        M4AProperty* chunkCount = FindInteger("trak.mdia.minf.stbl.stco.entryCount");
        if (chunkCount) {
            chunkOffsets = FindIntegerColumn("trak.mdia.minf.stbl.stco.entries", "chunkOffset");
        } else {
            chunkCount = FindInteger("trak.mdia.minf.stbl.co64.entryCount");
            chunkOffsets = FindIntegerColumn("trak.mdia.minf.stbl.co64.entries", "chunkOffset");
        }
        sttsEntryCount = FindInteger("trak.mdia.minf.stbl.stts.entryCount");
        sttsSampleCount = FindIntegerColumn("trak.mdia.minf.stbl.stts.entries", "sampleCount");
        sttsSampleDelta = FindIntegerColumn("trak.mdia.minf.stbl.stts.entries", "sampleDelta");
        complete = sampleCount && sampleSizes && stscEntryCount && stscFirstChunk &&
                   stscSamplesPerChunk && descriptionIndex && stscFirstSample &&
                   chunkCount && chunkOffsets && sttsEntryCount && sttsSampleCount &&
                   sttsSampleDelta;
        if (FindInteger("trak.mdia.minf.stbl.ctts.entryCount")) {
            complete = complete &&
                       FindIntegerColumn("trak.mdia.minf.stbl.ctts.entries", "sampleCount") &&
                       FindIntegerColumn("trak.mdia.minf.stbl.ctts.entries", "sampleOffset");
        }
        if (FindInteger("trak.mdia.minf.stbl.stss.entryCount")) {
            complete = complete &&
                       FindIntegerColumn("trak.mdia.minf.stbl.stss.entries", "sampleNumber");
        }
        hasSampleTables_ = complete;
    } else {
        // Tracks other than the first two may come without sample tables.
        complete = trackId >= 3;
    }

    if (M4AAtom* elst = trakAtom ? trakAtom->LocateAtom("trak.edts.elst") : nullptr) {
        elstEntryCount = FindOn(elst, "elst.entryCount");
        elstMediaTime = FindOn(elst, "elst.entries.mediaTime");
        elstSegmentDuration = FindOn(elst, "elst.entries.segmentDuration");
        elstMediaRate = FindOn(elst, "elst.entries.mediaRate");
        elstReserved = FindOn(elst, "elst.entries.reserved");
    }

    if (!complete) ThrowEmpty();
}

M4ATrack::~M4ATrack() {}

// ------------------------------------------------------------ simple values

const char* M4ATrack::GetHandlerType() const {
    if (!handlerType) return nullptr;
    return static_cast<const M4AStringProperty*>(handlerType)->GetTypedValue(0);
}

uint32_t M4ATrack::GetTimeScale() const {
    return static_cast<uint32_t>(Value0(mediaTimeScale));
}

uint32_t M4ATrack::GetChunkCount() const {
    if (!hasSampleTables_) return 0;
    return chunkOffsets->GetCount();
}

uint64_t M4ATrack::SampleLimit() const {
    // Every sample costs the file at least one byte (its media or its size
    // entry), so no real track has more samples than its file has bytes.
    uint64_t a = file ? file->originalSize : 0;
    uint64_t b = file ? file->currentSize : 0;
    return a > b ? a : b;
}

// ------------------------------------------------------------ sample times

void M4ATrack::GetSampleTime(uint64_t sample, uint64_t* time, uint32_t* duration) {
    if (!hasSampleTables_) ThrowEmpty();
    uint32_t n = static_cast<uint32_t>(Value0(sttsEntryCount));
    if (n == 0) ThrowEmpty();
    ColumnReader counts(sttsSampleCount);
    ColumnReader deltas(sttsSampleDelta);

    // Every entry before the cursor ends before the cursor's first sample,
    // so a sample at or after it is found by walking on from there.
    if (!stts_.valid || stts_.entries != n || sample < stts_.first) {
        stts_.valid = true;
        stts_.entries = n;
        stts_.index = 0;
        stts_.first = 1;
        stts_.time = 0;
    }
    uint32_t i = stts_.index;
    uint64_t f = stts_.first;
    uint64_t t = stts_.time;
    for (; i < n; ++i) {
        uint64_t c = counts[i];
        uint64_t d = deltas[i];
        if (sample <= f + c - 1) {
            stts_.index = i;
            stts_.first = f;
            stts_.time = t;
            if (time) *time = t + (sample - f) * d;
            if (duration) *duration = static_cast<uint32_t>(d);
            return;
        }
        t += c * d;
        f += c;
    }
    stts_.index = i;
    stts_.first = f;
    stts_.time = t;
    ThrowEmpty();
}

// ------------------------------------------------------------ chunks

uint32_t M4ATrack::GetChunkEntry(uint32_t chunk) {
    if (!hasSampleTables_) return kNoEntry;
    uint32_t n = static_cast<uint32_t>(Value0(stscEntryCount));
    ColumnReader firstChunk(stscFirstChunk);

    // The entries before the cursor's stop all start at or before the last
    // chunk asked for, hence at or before any later chunk.
    uint32_t i = 0;
    if (stsc_.valid && stsc_.entries == n && chunk >= stsc_.chunk) i = stsc_.stop;
    while (i < n && chunk >= firstChunk[i]) ++i;
    stsc_.valid = true;
    stsc_.entries = n;
    stsc_.chunk = chunk;
    stsc_.stop = i;
    return i == 0 ? kNoEntry : i - 1;
}

uint32_t M4ATrack::SampleSize(uint64_t sample) const {
    uint32_t fixed = static_cast<uint32_t>(Value0(fixedSampleSize));
    if (fixed != 0) return fixed;
    if (sample == 0) ThrowRange("M4AArray::[]");
    return static_cast<uint32_t>(ColumnReader(sampleSizes)[sample - 1]);
}

void M4ATrack::ChunkSamples(uint32_t chunk, uint64_t* first, uint32_t* count) {
    if (!hasSampleTables_) ThrowEmpty();
    uint32_t e = GetChunkEntry(chunk);
    uint64_t firstSample = ColumnReader(stscFirstSample)[e];
    uint64_t firstChunk = ColumnReader(stscFirstChunk)[e];
    uint64_t perChunk = ColumnReader(stscSamplesPerChunk)[e];
    *first = firstSample + (chunk - firstChunk) * perChunk;
    *count = static_cast<uint32_t>(perChunk);
}

uint64_t M4ATrack::GetChunkTime(uint32_t chunk) {
    uint64_t first = 0;
    uint32_t count = 0;
    ChunkSamples(chunk, &first, &count);
    uint64_t time = 0;
    GetSampleTime(first, &time, nullptr);
    return time;
}

uint32_t M4ATrack::GetChunkSize(uint32_t chunk) {
    uint64_t first = 0;
    uint32_t count = 0;
    ChunkSamples(chunk, &first, &count);
    uint32_t fixed = static_cast<uint32_t>(Value0(fixedSampleSize));
    // The 32-bit sum of `count` equal sizes.
    if (fixed != 0) return static_cast<uint32_t>(uint64_t(count) * fixed);
    ColumnReader sizes(sampleSizes);
    // Checked before the loop, so that a count from the file cannot make it
    // run longer than the size table.
    if (count == 0) return 0;
    if (first == 0 || first - 1 + count > sizes.Count()) ThrowRange("M4AArray::[]");
    uint32_t sum = 0;
    for (uint64_t j = first; j < first + count; ++j)
        sum += static_cast<uint32_t>(sizes[j - 1]);
    return sum;
}

// ------------------------------------------------------------ chunk bounds

bool M4ATrack::ChunkOffsetRange(uint32_t* chunks, uint64_t* lowest, uint64_t* highest) {
    if (!hasSampleTables_) return false;
    RowsAsRead offsets(chunkOffsets);
    uint32_t n = offsets.Count();
    if (n == 0) return false;
    uint64_t lo = UINT64_MAX, hi = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t v = offsets[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    *chunks = n;
    *lowest = lo;
    *highest = hi;
    return true;
}

uint64_t M4ATrack::ChunkOffset(uint32_t chunk) {
    if (!hasSampleTables_ || chunk == 0) ThrowRange("M4AArray::[]");
    return RowsAsRead(chunkOffsets)[chunk - 1];
}

uint64_t M4ATrack::ChunkSizeBound() {
    if (!hasSampleTables_) return 0;
    uint64_t perChunk = 0;
    ColumnReader counts(stscSamplesPerChunk);
    for (uint32_t i = 0; i < counts.Count(); ++i)
        if (counts[i] > perChunk) perChunk = counts[i];
    uint64_t fixed = Value0(fixedSampleSize);
    uint64_t largest = fixed != 0 ? fixed : RowsAsRead(sampleSizes).Largest();
    if (perChunk != 0 && largest > UINT64_MAX / perChunk) return UINT64_MAX;
    return perChunk * largest;
}

uint64_t M4ATrack::ChunkBytes(uint32_t chunk) {
    uint64_t first = 0;
    uint32_t count = 0;
    ChunkSamples(chunk, &first, &count);
    uint64_t fixed = Value0(fixedSampleSize);
    if (fixed != 0) return uint64_t(count) * fixed;
    if (count == 0) return 0;
    RowsAsRead sizes(sampleSizes);
    // Checked before the loop, so that a count from the file cannot make it
    // run longer than the size table.
    if (first == 0 || first - 1 + count > sizes.Count()) ThrowRange("M4AArray::[]");
    uint64_t sum = 0;
    for (uint64_t j = first; j < first + count; ++j) sum += sizes[j - 1];
    return sum;
}

// ------------------------------------------------------------ sizes and rates

uint64_t M4ATrack::GetTotalBytes() {
    if (!hasSampleTables_) return 0;
    uint64_t fixed = Value0(fixedSampleSize);
    if (fixed != 0) return fixed * Value0(sampleCount);
    ColumnReader sizes(sampleSizes);
    uint64_t total = 0;
    for (uint32_t i = 0; i < sizes.Count(); ++i) total += sizes[i];
    return total;
}

namespace {

// A 128-bit unsigned number in two halves: enough for bits x time scale,
// which can pass 64 bits on long or dense tracks.
struct Wide {
    uint64_t high = 0;
    uint64_t low = 0;
};

// a x b, with b of at most 32 bits, as a 128-bit number; a itself may be the
// high part of a 128-bit number shifted in by the caller.
Wide MultiplySmall(Wide a, uint32_t b) {
    uint64_t l0 = (a.low & 0xFFFFFFFFu) * b;
    uint64_t l1 = (a.low >> 32) * b + (l0 >> 32);
    Wide r;
    r.low = (l1 << 32) | (l0 & 0xFFFFFFFFu);
    r.high = a.high * b + (l1 >> 32);
    return r;
}

Wide Add(Wide a, uint64_t b) {
    Wide r = a;
    r.low += b;
    if (r.low < b) ++r.high;
    return r;
}

// n / d (d > 0) for a 128-bit n, saturated to 64 bits; bit by bit, since it
// runs once per track.
uint64_t DivideSaturated(Wide n, uint64_t d) {
    if (n.high >= d) return UINT64_MAX;  // the quotient needs more than 64 bits
    uint64_t remainder = n.high;
    uint64_t quotient = 0;
    for (int bit = 63; bit >= 0; --bit) {
        bool carry = (remainder >> 63) != 0;
        remainder = (remainder << 1) | ((n.low >> bit) & 1u);
        quotient <<= 1;
        if (carry || remainder >= d) {
            remainder -= d;
            quotient |= 1u;
        }
    }
    return quotient;
}

uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// bytes x 8 x scale / duration, rounded to nearest (or down), clamped to 32
// bits; 0 without a duration. A time scale of 0 raises, as the media has no
// seconds then.
uint32_t AverageOf(uint64_t bytes, uint32_t scale, uint64_t duration, bool nearest) {
    if (duration == 0) return 0;
    if (scale == 0) ThrowEmpty();
    Wide bits;
    bits.high = bytes >> 61;
    bits.low = bytes << 3;
    Wide product = MultiplySmall(bits, scale);
    if (nearest) product = Add(product, duration / 2);
    return Clamp32(DivideSaturated(product, duration));
}

}  // namespace

M4ATrack::Rates M4ATrack::ComputeRates() {
    Rates r;
    if (!hasSampleTables_) return r;
    uint64_t scale = static_cast<uint32_t>(Value0(mediaTimeScale));
    uint64_t samples = static_cast<uint32_t>(Value0(sampleCount));
    uint64_t duration = Value0(mediaDuration);
    if (samples == 0) return r;
    // Windows of length 0 have no start: the same refusal as the average.
    if (scale == 0) ThrowEmpty();
    if (samples > SampleLimit()) ThrowEmpty();
    uint32_t entries = static_cast<uint32_t>(Value0(sttsEntryCount));
    if (entries == 0) ThrowEmpty();

    ColumnReader counts(sttsSampleCount);
    ColumnReader deltas(sttsSampleDelta);
    ColumnReader sizes(sampleSizes);
    uint64_t fixed = static_cast<uint32_t>(Value0(fixedSampleSize));
    // The size table must hold every sample before the loop trusts it.
    if (fixed == 0 && sizes.Count() < samples) ThrowRange("M4AArray::[]");

    // One pass over stts and the samples: sample j of an entry that starts
    // at time t0 with delta d lies at t0 + (j - first) * d; the windows are
    // whole seconds of media time.
    uint64_t windowStart = 0, windowBytes = 0, peak = 0, total = 0, largest = 0;
    uint64_t j = 1;
    uint64_t entryTime = 0;
    for (uint32_t i = 0; i < entries && j <= samples; ++i) {
        uint64_t c = counts[i];
        uint64_t d = deltas[i];
        uint64_t t = entryTime;
        for (uint64_t k = 0; k < c && j <= samples; ++k, ++j, t += d) {
            uint64_t size = fixed != 0 ? fixed : sizes[j - 1];
            total += size;
            if (size > largest) largest = size;
            if (t >= windowStart + scale) {
                if (windowBytes > peak) peak = windowBytes;
                windowStart = t - (t % scale);
                windowBytes = size;
            } else {
                windowBytes += size;
            }
        }
        entryTime += c * d;
    }
    // The time table ended before the samples did.
    if (j <= samples) ThrowEmpty();
    if (windowBytes > peak) peak = windowBytes;
    r.largestSample = Clamp32(largest);
    r.totalBytes = total;
    r.maxBitrate = static_cast<uint32_t>(peak * 8);
    r.avgBitrate = AverageOf(total, static_cast<uint32_t>(scale), duration, true);
    r.avgBitrateFloor = AverageOf(total, static_cast<uint32_t>(scale), duration, false);
    r.known = duration != 0;
    return r;
}

void M4ATrack::FinishTrack() {
    if (!hasSampleTables_) return;
    // All three values are computed before any is stored: tables that do not
    // add up leave the decoder configuration as it was rather than failing
    // the save half-way.
    Rates rates;
    try {
        rates = ComputeRates();
    } catch (M4AError* e) {
        M4AError::Release(e);
        return;
    }
    if (!rates.known) return;
    struct Field {
        const char* path;
        uint32_t value;
    } const fields[] = {
        {"trak.mdia.minf.stbl.stsd.*.esds.decConfigDescr.bufferSizeDB", rates.largestSample},
        {"trak.mdia.minf.stbl.stsd.*.esds.decConfigDescr.maxBitrate", rates.maxBitrate},
        {"trak.mdia.minf.stbl.stsd.*.esds.decConfigDescr.avgBitrate", rates.avgBitrate},
    };
    M4AProperty* found[3] = {nullptr, nullptr, nullptr};
    uint32_t at[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        M4AProperty* p = nullptr;
        if (trakAtom->LocateProperty(fields[i].path, &p, &at[i]) && p->IsInteger()) found[i] = p;
    }
    // A stored average that is the exact one, rounded either way, says the
    // configuration describes this media: muxers differ in how they round
    // and in what they take for the peak and the buffer, and nothing in the
    // media changed, so their values stay.
    if (found[2]) {
        uint64_t stored = found[2]->GetValue(at[2]);
        if (stored != 0 && (stored == rates.avgBitrate || stored == rates.avgBitrateFloor)) return;
    }
    for (int i = 0; i < 3; ++i)
        if (found[i]) found[i]->SetValue(fields[i].value, at[i]);
}

// ------------------------------------------------------------ edit list

M4ATrack::Presentation M4ATrack::GetPresentation(uint64_t mediaTicks, uint32_t movieScale) const {
    Presentation p;
    p.duration = mediaTicks;
    uint32_t mediaScale = GetTimeScale();
    if (!elstEntryCount || !elstMediaTime || !elstSegmentDuration || movieScale == 0 ||
        mediaScale == 0)
        return p;
    // A fragmented movie's edit list was written before its fragments and
    // does not bound them.
    if (file && file->rootAtom && file->rootAtom->LocateAtom("moov.mvex")) return p;
    // Only the rows that were read: the columns hold no more.
    uint64_t rows = Value0(elstEntryCount);
    if (elstMediaTime->GetCount() < rows) rows = elstMediaTime->GetCount();
    if (elstSegmentDuration->GetCount() < rows) rows = elstSegmentDuration->GetCount();
    if (rows == 0) return p;
    // The media time -1 of an empty edit, in the column's width.
    uint64_t empty = elstMediaTime->GetType() == kInteger64 ? UINT64_MAX : 0xFFFFFFFFu;
    uint64_t total = 0, lastEnd = 0;
    bool any = false;
    for (uint32_t i = 0; i < rows; ++i) {
        uint64_t segment = elstSegmentDuration->GetValue(i);
        uint64_t ticks = ConvertTimeScale(segment, movieScale, mediaScale);
        uint64_t start = elstMediaTime->GetValue(i);
        if (start == empty) {
            total = AddSaturated(total, ticks);
            continue;
        }
        if (start >= mediaTicks) continue;
        uint64_t rest = mediaTicks - start;
        uint64_t length = (segment == 0 || ticks >= rest) ? rest : ticks;
        if (!any) p.delay = start;
        any = true;
        total = AddSaturated(total, length);
        lastEnd = start + length;
    }
    p.edited = true;
    p.duration = total;
    p.padding = any ? mediaTicks - lastEnd : 0;
    return p;
}

// ------------------------------------------------------------ queries by ID

uint64_t M4AFile::GetTrackDurationIn(uint32_t id, uint64_t value, uint32_t newScale) {
    M4ATrack* track = TrackById(id);
    return ConvertTimeScale(value, track->GetTimeScale(), newScale);
}

namespace {

// An integer field below an atom; 0 when there is none.
uint64_t IntegerBelow(M4AAtom* atom, const char* path) {
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    if (!atom || !atom->LocateProperty(path, &p, &index) || !p->IsInteger()) return 0;
    return p->GetValue(index);
}

}  // namespace

uint32_t M4AFile::GetStreamBitrate(uint32_t id, uint64_t durationTicks, uint64_t extraBytes) {
    M4AAtom* esds = EntryEsds(FirstSampleEntry(this, id));
    uint32_t average =
        static_cast<uint32_t>(IntegerBelow(esds, "esds.decConfigDescr.avgBitrate"));
    uint32_t kbits = (average + 500u) / 1000u;
    if (kbits != 0) return kbits;
    // The track's own samples over its duration, never the media data of
    // every track: a movie's video would count as audio.
    M4ATrack* track = TrackById(id);
    uint64_t bits = AverageOf(track->GetTotalBytes() + extraBytes, track->GetTimeScale(),
                              durationTicks, true);
    return static_cast<uint32_t>((bits + 500u) / 1000u);
}

uint8_t M4AFile::GetAacObjectType(uint32_t id) {
    M4AAtom* esds = EntryEsds(FirstSampleEntry(this, id));
    if (IntegerBelow(esds, "esds.decConfigDescr.objectTypeId") != 0x40) return 0;
    M4AProperty* p = nullptr;
    uint32_t index = 0;
    if (!esds->LocateProperty("esds.decConfigDescr.decSpecificInfo[0].info", &p, &index) ||
        p->GetType() != kBytes)
        return 0;
    M4ABytesProperty* info = static_cast<M4ABytesProperty*>(p);
    if (info->GetValueSize(index) == 0 || !info->GetValueReference(index)) return 0;
    // The 5-bit audio object type that opens the audio specific config.
    return static_cast<uint8_t>(info->GetValueReference(index)[0] >> 3);
}

}  // namespace velmor
