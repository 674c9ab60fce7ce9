// Saving in place. PlanSave (run by WriteM4A) checks that the file can be
// saved and writes nothing, so a host that never closes its handle leaves the
// file as it was. FinishSave (run by CloseM4A) serialises the new movie atom
// into memory and then moves it into the file by a protocol that keeps the
// file whole at every instant and after a power cut at any instant: the file
// always holds one complete movie atom that readers find first, the old one
// or the new one, and no media byte or byte of another atom changes.
//
// The protocol, for each move of the movie atom:
//  1. The new movie atom is written, under a `free` header of its own size,
//     into space that holds nothing live: a free atom (merged from a run of
//     free atoms and cut to size, the rest staying free after it) or the
//     space past the end of the file. A free atom after it carries a mark
//     naming its position. Sync.
//  2. Its header becomes `moov` (only the type changes). Sync. Until the
//     next step the file holds two complete movie atoms, and readers find
//     the one that comes first (the new one when it lies before the old
//     one); the mark tells a later save that the second one is a leftover
//     of this step, which it turns into free space.
//  3. The old movie atom's header becomes `free` (only the type changes).
//     Sync.
//  4. The space is reclaimed: free atoms next to each other are merged, and
//     free space at the end of the file is cut off.
// A header whose type is half `moov` and half `free` (a write cut short)
// counts as free space. Sizes of free atoms change one byte at a time with a
// sync after each, in an order where every intermediate size lands a reader
// on an atom: on one that exists, or on a free atom written beforehand into
// the free space for that purpose (a bridge).
//
// Where the new movie atom goes, in this order: for a movie atom behind the
// media, a free region before the media that holds it plus 4 KiB (fast start
// comes back, with room left after it for later saves); its own place, the
// start of the run of free atoms around the old one, written there directly
// when the free space before the old one holds it, or else first beside the
// old one (in the free space after it, or past the end of the file) and then
// back into its own place, so that repeated saves leave the layout as it is;
// for a movie atom before the media, another free region before the media;
// the end of the file. No empty mdat is ever written. Where fragments follow
// the movie atom (a moof, mfra, sidx or ssix at the top level), nothing is
// placed behind the end of the movie atom's run of free space: when the new
// one fits nowhere before that, the file is written anew instead
// (file/fragment_rewrite.h).
#include <cstring>

#include "atoms/structure_atoms.h"
#include "file/file.h"
#include "file/fragment_rewrite.h"
#include "file/track.h"
#include "foundation/error.h"

namespace velmor {

namespace {

const uint64_t kMax32 = 0xFFFFFFFFu;
const uint64_t kSector = 512;
// The free atom after a placed movie atom: its header and the mark.
const uint64_t kTail = 24;
// Free space that a movie atom coming back before the media must leave
// after itself, for the growth of later saves.
const uint64_t kFrontSlack = 4096;
const uint8_t kMark[8] = {'v', 'l', 'm', 'r', 'm', 'o', 'v', 'e'};

uint32_t Get32(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) |
           uint32_t(b[3]);
}

uint64_t Get64(const uint8_t* b) { return (uint64_t(Get32(b)) << 32) | Get32(b + 4); }

void Put32(uint8_t* b, uint32_t v) {
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

void Put64(uint8_t* b, uint64_t v) {
    Put32(b, uint32_t(v >> 32));
    Put32(b + 4, uint32_t(v));
}

bool IsFreeType(const char* t) {
    return std::memcmp(t, "free", 4) == 0 || std::memcmp(t, "skip", 4) == 0;
}

bool IsMovieType(const char* t) { return std::memcmp(t, "moov", 4) == 0; }

// What a switch of one header between "moov" and "free" leaves when only
// some of its bytes reached the disk: the atom holds nothing live.
bool IsSwitchRemnant(const char* t) {
    if (IsMovieType(t)) return false;
    for (int i = 0; i < 4; ++i)
        if (t[i] != "moov"[i] && t[i] != "free"[i]) return false;
    return true;
}



struct Box {
    uint64_t start;
    uint64_t end;
    char type[4];
    uint32_t header;
};

struct Bridge {
    uint64_t at;
    uint64_t size;
};

// One size change of a free atom: the bytes in the order they are written,
// and the bridges written before.
struct Resize {
    uint64_t at = 0;
    uint8_t bytes[4] = {0, 0, 0, 0};  // the new size field
    int order[4] = {0, 0, 0, 0};      // indexes of the bytes that change
    int steps = 0;
    Bridge bridges[4];
    int bridgeCount = 0;
};

class Protocol {
public:
    Protocol(M4AFile& file, const uint8_t* movie, uint64_t size)
        : f_(file), new_(movie), n_(size) {}

    // ------------------------------------------------------------ layout
    M4AArray<Box> boxes;
    uint64_t fileSize = 0;
    uint64_t trailStart = 0;     // bytes from here on form no atom
    bool trailContent = false;   // they are a cut-off atom holding content
    bool trailWide = false;

    void Scan();
    uint32_t MovieCount() const {
        uint32_t n = 0;
        for (uint32_t i = 0; i < boxes.count; ++i)
            if (IsMovieType(boxes.elements[i].type)) ++n;
        return n;
    }
    int Movie(uint32_t nth) const {
        for (uint32_t i = 0; i < boxes.count; ++i)
            if (IsMovieType(boxes.elements[i].type) && nth-- == 0) return int(i);
        return -1;
    }
    // Free space: free and skip atoms, and the remnant of a switch cut short
    // where a mark shows that a save was at work (elsewhere such a type is
    // only an unknown atom, kept like any other).
    bool Dead(uint32_t i) const {
        const char* t = boxes.elements[i].type;
        return IsFreeType(t) || (IsSwitchRemnant(t) && marksSeen);
    }
    bool marksSeen = false;  // a free atom carries the mark of a move
    uint64_t FirstMedia() const;
    // The run of dead boxes around box i: indexes [lo, hi] (box i included
    // whatever it is), and whether only dead bytes follow it.
    void RunAround(uint32_t i, uint32_t* lo, uint32_t* hi, bool* open) const;
    uint64_t LastLiveEnd() const;
    // Where space that holds nothing live begins at the end of the file:
    // after the last atom that is not free space.
    uint64_t EndStart() const { return trailContent ? fileSize : LastLiveEnd(); }
    // True when two movie atoms stand and the mark names one of them.
    bool InterruptedMove();

    // ------------------------------------------------------------ steps
    void Read(uint64_t at, void* b, uint32_t n) {
        std::memset(b, 0, n);
        f_.SetPosition(at);
        f_.ReadBytes(b, n);
    }
    void Write(uint64_t at, const void* b, uint64_t n) {
        f_.SetPosition(at);
        const uint8_t* p = static_cast<const uint8_t*>(b);
        while (n > 0) {
            uint32_t chunk = n > 0x10000000u ? 0x10000000u : uint32_t(n);
            f_.WriteBytes(p, chunk);
            p += chunk;
            n -= chunk;
        }
    }
    // Writes only the 4 KiB pages of [at, at + n) whose bytes differ from
    // what the file holds there: a movie atom written back over an earlier
    // copy of itself rewrites only the pages that changed. Pages at or past
    // the end of the file are written whole.
    void WriteChanged(uint64_t at, const uint8_t* b, uint64_t n) {
        const uint64_t kPage = 4096;
        uint64_t size = 0;
        if (!f_.stream->Size(&size)) size = 0;
        uint8_t held[4096];
        uint64_t pos = at;
        uint64_t end = at + n;
        while (pos < end) {
            uint64_t next = (pos / kPage + 1) * kPage;
            uint32_t len = uint32_t((next < end ? next : end) - pos);
            const uint8_t* want = b + (pos - at);
            bool same = pos + len <= size;
            if (same) {
                Read(pos, held, len);
                same = std::memcmp(held, want, len) == 0;
            }
            if (!same) Write(pos, want, len);
            pos += len;
        }
    }
    void Sync() { f_.stream->Flush(); }
    void SetType(uint64_t at, const char* type);
    void WriteFreeHeader(uint64_t at, uint64_t size, bool mark, uint64_t movieAt);
    bool PlanResize(uint64_t at, uint64_t regionEnd, uint64_t newSize, uint64_t extra,
                    Resize* out) const;
    void DoResize(const Resize& r);
    bool ResizeFree(uint64_t at, uint64_t regionEnd, uint64_t newSize, uint64_t extra);
    bool MergeRun(uint32_t lo, uint32_t hi);
    bool CanPlaceIn(uint32_t lo, uint32_t hi, uint64_t end);
    int BoxAt(uint64_t at) const;
    bool PlaceIn(uint32_t lo, uint32_t hi, uint64_t end, uint64_t oldMovie);
    void PlaceAtEnd(uint64_t gap, uint64_t oldMovie);
    bool TryOwnPlace();
    bool TryHome(uint64_t home);
    bool TryRegionBefore(uint64_t limit, uint64_t need);
    bool TryBeside();
    void PrepareEnd();
    // Sets the size field (`width` bytes at `field`) of the cut-off atom at
    // the end to `value`, the `length` it really has, so that every state a
    // power cut can leave is the file as it was or the whole atom.
    void SetCutOffSize(uint64_t field, const uint8_t* value, uint32_t width, uint64_t length);
    void ToEnd();
    bool LiveMarked();
    void Reclaim();
    void Run();
    // A fragmented file: the movie atom stays in its run of free space,
    // before the first fragment; when it does not fit there, the run
    // ends with noRoom set, having written nothing but merges of free atoms.
    bool fenced = false;
    bool noRoom = false;

private:
    bool Overlaps(uint64_t at, uint64_t length, uint64_t from, uint64_t to) const;
    bool BoundaryIn(uint64_t at, uint64_t from, uint64_t to, uint64_t extra) const;

    M4AFile& f_;
    const uint8_t* new_;
    uint64_t n_;
};

void Protocol::Scan() {
    boxes.count = 0;
    trailContent = false;
    trailWide = false;
    uint64_t size = 0;
    if (!f_.stream->Size(&size)) ThrowEmpty();
    fileSize = size;
    uint64_t pos = 0;
    while (fileSize - pos >= 8) {
        uint64_t left = fileSize - pos;
        uint8_t h[16];
        Read(pos, h, left >= 16 ? 16 : 8);
        uint64_t length = Get32(h);
        uint32_t header = 8;
        if (length == 1) {
            if (left < 16) break;
            length = Get64(h + 8);
            header = 16;
            if (length == 0) length = left;  // a 64-bit size of 0 runs to the end too
        } else if (length == 0) {
            length = left;
        }
        if (std::memcmp(h + 4, "uuid", 4) == 0) header += 16;
        if (length < header || length > left) break;
        Box b;
        b.start = pos;
        b.end = pos + length;
        std::memcpy(b.type, h + 4, 4);
        b.header = header;
        boxes.Add(b);
        pos += length;
    }
    trailStart = pos;
    marksSeen = false;
    for (uint32_t i = 0; i < boxes.count && !marksSeen; ++i) {
        const Box& b = boxes.elements[i];
        if (!IsFreeType(b.type) || b.header != 8 || b.end - b.start < kTail) continue;
        uint8_t m[8];
        Read(b.start + 8, m, 8);
        marksSeen = std::memcmp(m, kMark, 8) == 0;
    }
    // Bytes at the end that form no atom. When they can be made an atom of
    // their real length by setting their size field (a cut-off media block),
    // they are content. Fewer bytes than their own header needs and a
    // cut-off free or movie atom (made whole, it would be a second movie
    // atom) are free space.
    uint64_t left = fileSize - pos;
    if (left >= 8) {
        uint8_t h[16];
        Read(pos, h, left >= 16 ? 16 : 8);
        bool wide = Get32(h) == 1 && left >= 16;
        uint64_t headerLength = wide ? 16 : 8;
        if (std::memcmp(h + 4, "uuid", 4) == 0) headerLength += 16;
        char type[4];
        std::memcpy(type, h + 4, 4);
        // Four zero bytes name no atom type: such bytes are what a failed
        // attempt's cut-off write (or a hole) left, and made whole they
        // would be an atom of type 0 that no reader or later save accepts.
        static const char kNoType[4] = {0, 0, 0, 0};
        bool dead = IsFreeType(type) || IsMovieType(type) ||
                    (IsSwitchRemnant(type) && marksSeen) || std::memcmp(type, kNoType, 4) == 0;
        if (left >= headerLength && !dead) {
            if (!wide && left > kMax32) ThrowEmpty();
            trailContent = true;
            trailWide = wide;
        }
    }
}

uint64_t Protocol::FirstMedia() const {
    for (uint32_t i = 0; i < boxes.count; ++i) {
        const Box& b = boxes.elements[i];
        if (std::memcmp(b.type, "mdat", 4) == 0 && b.end - b.start > b.header) return b.start;
    }
    return trailContent ? trailStart : fileSize;
}

void Protocol::RunAround(uint32_t i, uint32_t* lo, uint32_t* hi, bool* open) const {
    *lo = i;
    while (*lo > 0 && Dead(*lo - 1)) --*lo;
    *hi = i;
    while (*hi + 1 < boxes.count && Dead(*hi + 1)) ++*hi;
    *open = *hi + 1 == boxes.count && !trailContent;
}

uint64_t Protocol::LastLiveEnd() const {
    for (uint32_t i = boxes.count; i > 0; --i)
        if (!Dead(i - 1)) return boxes.elements[i - 1].end;
    return 0;
}

bool Protocol::InterruptedMove() {
    if (MovieCount() != 2) return false;
    uint64_t first = boxes.elements[Movie(0)].start;
    uint64_t second = boxes.elements[Movie(1)].start;
    for (uint32_t i = 0; i < boxes.count; ++i) {
        const Box& b = boxes.elements[i];
        if (!IsFreeType(b.type) || b.header != 8 || b.end - b.start < kTail) continue;
        uint8_t m[16];
        Read(b.start + 8, m, 16);
        if (std::memcmp(m, kMark, 8) != 0) continue;
        uint64_t at = Get64(m + 8);
        if (at == first || at == second) return true;
    }
    return false;
}

void Protocol::SetType(uint64_t at, const char* type) {
    uint8_t h[8];
    Read(at, h, 8);
    std::memcpy(h + 4, type, 4);
    // The whole header when it lies in one sector, else the type alone; the
    // size stays, so that any part of the write leaves a valid file.
    if (at % kSector + 8 <= kSector)
        Write(at, h, 8);
    else
        Write(at + 4, h + 4, 4);
    Sync();
}

void Protocol::WriteFreeHeader(uint64_t at, uint64_t size, bool mark, uint64_t movieAt) {
    uint8_t h[24];
    Put32(h, uint32_t(size));
    std::memcpy(h + 4, "free", 4);
    std::memcpy(h + 8, kMark, 8);
    Put64(h + 16, movieAt);
    Write(at, h, mark ? 24 : 8);
}

bool Protocol::Overlaps(uint64_t at, uint64_t length, uint64_t from, uint64_t to) const {
    // Does [at, at + length) meet a header of a box in [from, to)?
    for (uint32_t i = 0; i < boxes.count; ++i) {
        const Box& b = boxes.elements[i];
        if (b.start < from || b.start >= to) continue;
        if (at < b.start + b.header && b.start < at + length) return true;
    }
    return false;
}

bool Protocol::BoundaryIn(uint64_t at, uint64_t from, uint64_t to, uint64_t extra) const {
    if (at == to || at == extra) return true;
    for (uint32_t i = 0; i < boxes.count; ++i) {
        const Box& b = boxes.elements[i];
        if (b.start > from && b.start < to && b.start == at) return true;
    }
    return false;
}

// The free atom at `at` (an 8-byte header; the region [at, regionEnd) holds
// only free atoms) gets the size newSize. `extra` is a position where a
// header has been written beforehand (0: none). Finds an order of the
// changing bytes, and bridges, such that every intermediate size lands on an
// atom; false when there is none.
bool Protocol::PlanResize(uint64_t at, uint64_t regionEnd, uint64_t newSize, uint64_t extra,
                          Resize* out) const {
    if (newSize > kMax32 || newSize < 8 || at + newSize > regionEnd) return false;
    Resize r;
    r.at = at;
    uint8_t h[8];
    const_cast<Protocol*>(this)->Read(at, h, 8);
    if (Get32(h) < 8) return false;  // a wide or broken header
    Put32(r.bytes, uint32_t(newSize));
    int changing[4];
    int count = 0;
    for (int i = 0; i < 4; ++i)
        if (h[i] != r.bytes[i]) changing[count++] = i;
    if (count == 0) {
        *out = r;
        return true;
    }
    // Every order of the changing bytes, until one works.
    int perm[4] = {0, 1, 2, 3};
    int permutations = 1;
    for (int i = 2; i <= count; ++i) permutations *= i;
    for (int p = 0; p < permutations; ++p) {
        // The p-th permutation of [0, count).
        int pool[4] = {0, 1, 2, 3};
        int left = count;
        int code = p;
        for (int i = 0; i < count; ++i) {
            int k = code % left;
            code /= left;
            perm[i] = pool[k];
            for (int j = k; j + 1 < left; ++j) pool[j] = pool[j + 1];
            --left;
        }
        Resize t = r;
        bool ok = true;
        uint8_t value[4] = {h[0], h[1], h[2], h[3]};
        for (int s = 0; s + 1 < count && ok; ++s) {
            int byte = changing[perm[s]];
            value[byte] = r.bytes[byte];
            uint64_t v = Get32(value);
            uint64_t landing = at + v;
            if (v < 8 || landing > regionEnd) {
                ok = false;
                break;
            }
            if (BoundaryIn(landing, at, regionEnd, extra)) continue;
            bool known = false;
            for (int k = 0; k < t.bridgeCount; ++k)
                if (t.bridges[k].at == landing) known = true;
            if (known) continue;
            // A bridge: a free header at the landing, up to the next atom.
            if (landing + 8 > regionEnd || Overlaps(landing, 8, at, regionEnd) ||
                (extra && landing < extra + kTail && extra < landing + 8)) {
                ok = false;
                break;
            }
            for (int k = 0; k < t.bridgeCount; ++k)
                if (landing < t.bridges[k].at + 8 && t.bridges[k].at < landing + 8) ok = false;
            if (!ok) break;
            uint64_t next = regionEnd;
            for (uint32_t i = 0; i < boxes.count; ++i) {
                uint64_t b = boxes.elements[i].start;
                if (b >= landing + 8 && b < next && b > at) next = b;
            }
            if (extra && extra >= landing + 8 && extra < next) next = extra;
            for (int k = 0; k < t.bridgeCount; ++k)
                if (t.bridges[k].at >= landing + 8 && t.bridges[k].at < next)
                    next = t.bridges[k].at;
            t.bridges[t.bridgeCount].at = landing;
            t.bridges[t.bridgeCount].size = next - landing;
            ++t.bridgeCount;
        }
        if (!ok) continue;
        // A bridge must not break the chain of another: one that ends at a
        // later bridge is fine, one that covers it is not.
        for (int a = 0; a < t.bridgeCount && ok; ++a)
            for (int b = 0; b < t.bridgeCount; ++b)
                if (t.bridges[b].at > t.bridges[a].at &&
                    t.bridges[b].at < t.bridges[a].at + t.bridges[a].size)
                    ok = false;
        if (!ok) continue;
        t.steps = count;
        for (int s = 0; s < count; ++s) t.order[s] = changing[perm[s]];
        *out = t;
        return true;
    }
    return false;
}

void Protocol::DoResize(const Resize& r) {
    if (r.steps == 0) return;
    for (int k = 0; k < r.bridgeCount; ++k)
        WriteFreeHeader(r.bridges[k].at, r.bridges[k].size, false, 0);
    if (r.bridgeCount) Sync();
    for (int s = 0; s < r.steps; ++s) {
        Write(r.at + uint64_t(r.order[s]), &r.bytes[r.order[s]], 1);
        Sync();
    }
}

// Gives the free atom at `at` the size newSize, directly or, when no order of
// the bytes is safe, through an intermediate size that changes one byte
// first and leads to a free atom written for it. False when neither works;
// the file is whole either way.
bool Protocol::ResizeFree(uint64_t at, uint64_t regionEnd, uint64_t newSize, uint64_t extra) {
    Resize r;
    if (PlanResize(at, regionEnd, newSize, extra, &r)) {
        DoResize(r);
        return true;
    }
    uint8_t h[8];
    Read(at, h, 8);
    uint8_t to[4];
    Put32(to, uint32_t(newSize));
    for (int i = 3; i >= 0; --i) {
        if (h[i] == to[i]) continue;
        uint8_t via[4] = {h[0], h[1], h[2], h[3]};
        via[i] = to[i];
        uint64_t x = Get32(via);
        uint64_t mid = at + x;
        if (x < 8 || mid + 8 > regionEnd || Overlaps(mid, 8, at, regionEnd) ||
            (extra && mid < extra + kTail && extra < mid + 8))
            continue;
        uint64_t next = regionEnd;
        for (uint32_t k = 0; k < boxes.count; ++k) {
            uint64_t b = boxes.elements[k].start;
            if (b >= mid + 8 && b < next) next = b;
        }
        if (extra && extra >= mid + 8 && extra < next) next = extra;
        Resize first;
        if (!PlanResize(at, regionEnd, x, mid, &first)) continue;
        WriteFreeHeader(mid, next - mid, false, 0);
        Sync();
        DoResize(first);
        Scan();
        Resize second;
        if (!PlanResize(at, regionEnd, newSize, extra, &second)) return false;
        DoResize(second);
        return true;
    }
    return false;
}

// Makes the dead boxes [lo, hi] one free atom; false (nothing written) when
// that cannot be done safely.
bool Protocol::MergeRun(uint32_t lo, uint32_t hi) {
    if (lo >= hi) return true;
    const Box& first = boxes.elements[lo];
    uint64_t end = boxes.elements[hi].end;
    if (first.header != 8 || !IsFreeType(first.type)) return false;
    return ResizeFree(first.start, end, end - first.start, 0);
}

// Whether a mark names the live movie atom (it was placed by a save, which
// may be cut short before its next move without a mark of its own).
bool Protocol::LiveMarked() {
    int m = Movie(0);
    if (m < 0) return false;
    uint64_t at = boxes.elements[m].start;
    for (uint32_t i = 0; i < boxes.count; ++i) {
        const Box& b = boxes.elements[i];
        if (!IsFreeType(b.type) || b.header != 8 || b.end - b.start < kTail) continue;
        uint8_t mark[16];
        Read(b.start + 8, mark, 16);
        if (std::memcmp(mark, kMark, 8) == 0 && Get64(mark + 8) == at) return true;
    }
    return false;
}

// Whether the dead boxes [lo, hi], ending at `end`, take the new movie atom
// and a free atom with the mark after it; or, when a mark names the live
// movie atom (it tells the leftover of a stop apart), the new one exactly or
// with a free atom too short for a mark.
bool Protocol::CanPlaceIn(uint32_t lo, uint32_t hi, uint64_t end) {
    const Box& first = boxes.elements[lo];
    if (first.header != 8) return false;
    uint64_t room = end - first.start;
    if (room < n_ + kTail && !((room == n_ || room >= n_ + 8) && LiveMarked())) return false;
    for (uint32_t i = lo; i <= hi; ++i)
        if (!Dead(i)) return false;
    return true;
}

int Protocol::BoxAt(uint64_t at) const {
    for (uint32_t i = 0; i < boxes.count; ++i)
        if (boxes.elements[i].start == at) return int(i);
    return -1;
}

// Moves the movie atom into the dead boxes [lo, hi] (which end at `end`),
// at their start, with the rest of them free after it; then the old movie
// atom at oldMovie becomes free. False, with the old movie atom still the
// live one, when a size change cannot be made safely.
bool Protocol::PlaceIn(uint32_t lo, uint32_t hi, uint64_t end, uint64_t oldMovie) {
    if (!CanPlaceIn(lo, hi, end)) return false;
    uint64_t at = boxes.elements[lo].start;
    if (!IsFreeType(boxes.elements[lo].type)) SetType(at, "free");
    // The free atom after the new movie atom (with the mark), then the free
    // atom at `at` cut to the movie atom's size. Several free atoms are made
    // one first when that free atom would lie on a header of theirs.
    uint64_t tail = at + n_;
    if (tail == end) {
        // An exact fit: the free atoms made one, of the movie atom's size.
        if (hi > lo && !MergeRun(lo, hi)) return false;
        WriteChanged(at + 8, new_ + 8, n_ - 8);
        Sync();
        SetType(at, "moov");
        SetType(oldMovie, "free");
        Scan();
        return true;
    }
    if (hi > lo && Overlaps(tail, kTail, at + 1, end)) {
        if (!MergeRun(lo, hi)) return false;
        Scan();
    }
    // Too short for the mark only where a mark elsewhere names the live one.
    bool mark = end - tail >= kTail;
    WriteFreeHeader(tail, end - tail, mark, at);
    Sync();
    if (!ResizeFree(at, end, n_, tail)) {
        // One free atom over the whole region first, then the cut again
        // (the merge's bridges may have covered the free atom after it).
        Scan();
        int first = BoxAt(at);
        int last = first;
        while (last >= 0 && uint32_t(last) + 1 < boxes.count &&
               boxes.elements[last + 1].start < end)
            ++last;
        if (first < 0 || last == first || !MergeRun(uint32_t(first), uint32_t(last)))
            return false;
        Scan();
        WriteFreeHeader(tail, end - tail, mark, at);
        Sync();
        if (!ResizeFree(at, end, n_, tail)) return false;
    }
    WriteChanged(at + 8, new_ + 8, n_ - 8);
    Sync();
    SetType(at, "moov");
    SetType(oldMovie, "free");
    Scan();
    return true;
}

// Moves the movie atom past the end of the file (after `gap` bytes of free
// space), with a free atom and the mark after it. Whatever part of these
// writes a power cut keeps lies behind the last atom: free atoms, cut-off
// ones or zeros, all of which hold nothing.
void Protocol::PlaceAtEnd(uint64_t gap, uint64_t oldMovie) {
    PrepareEnd();
    uint64_t from = EndStart();
    uint64_t at = from + gap;
    if (gap > kMax32) ThrowEmpty();
    if (gap) WriteFreeHeader(from, gap, false, 0);
    WriteFreeHeader(at, n_, false, 0);
    WriteFreeHeader(at + n_, kTail, true, at);
    Write(at + 8, new_ + 8, n_ - 8);
    Sync();
    SetType(at, "moov");
    SetType(oldMovie, "free");
    Scan();
}

// Free space at the end of the file is cut off; runs of free atoms are
// merged where that can be done safely.
void Protocol::Reclaim() {
    Scan();
    uint64_t live = LastLiveEnd();
    if (!trailContent && live < fileSize) {
        f_.stream->SetSize(live);
        Sync();
        Scan();
    }
    for (uint32_t i = 0; i < boxes.count; ++i) {
        if (!Dead(i)) continue;
        uint32_t hi = i;
        while (hi + 1 < boxes.count && Dead(hi + 1)) ++hi;
        if (hi > i && MergeRun(i, hi)) {
            Scan();
            continue;
        }
        i = hi;
    }
}

// The movie atom's own place: the dead boxes before it in its run.
bool Protocol::TryOwnPlace() {
    uint32_t m = uint32_t(Movie(0));
    uint32_t lo, hi;
    bool open;
    RunAround(m, &lo, &hi, &open);
    if (lo == m) return false;
    return PlaceIn(lo, m - 1, boxes.elements[m].start, boxes.elements[m].start);
}

// The run of dead boxes that begins at `home`, where the movie atom stood
// before a move beside it.
bool Protocol::TryHome(uint64_t home) {
    if (MovieCount() != 1) ThrowEmpty();
    int i = BoxAt(home);
    if (i < 0 || !Dead(uint32_t(i))) return false;
    uint32_t j = uint32_t(i);
    while (j + 1 < boxes.count && Dead(j + 1)) ++j;
    return PlaceIn(uint32_t(i), j, boxes.elements[j].end, boxes.elements[Movie(0)].start);
}

// A run of dead boxes that ends before `limit`, other than the movie atom's
// own, holding `need` bytes.
bool Protocol::TryRegionBefore(uint64_t limit, uint64_t need) {
    uint32_t m = uint32_t(Movie(0));
    uint64_t a = boxes.elements[m].start;
    for (uint32_t i = 0; i < boxes.count; ++i) {
        if (!Dead(i) || boxes.elements[i].start >= limit) continue;
        uint32_t j = i;
        while (j + 1 < boxes.count && Dead(j + 1)) ++j;
        uint64_t end = boxes.elements[j].end;
        if (i != m + 1 && j + 1 != m && end <= limit &&
            end - boxes.elements[i].start >= need && PlaceIn(i, j, end, a))
            return true;
        i = j;
    }
    return false;
}

// Beside the movie atom, in the free space after it or past the end of the
// file, far enough from the start of its run that the run holds the new one
// there afterwards.
bool Protocol::TryBeside() {
    uint32_t m = uint32_t(Movie(0));
    uint32_t lo, hi;
    bool open;
    RunAround(m, &lo, &hi, &open);
    uint64_t a = boxes.elements[m].start;
    uint64_t back = boxes.elements[m].end;
    uint64_t want = boxes.elements[lo].start + n_ + kTail;
    if (open && !fenced) {
        uint64_t from = EndStart();
        uint64_t gap = want > from ? want - from : 0;
        if (gap > 0 && gap < 8) gap = 8;
        PlaceAtEnd(gap, a);
        return true;
    }
    uint64_t end = boxes.elements[hi].end;
    uint64_t cut = want > back ? (want < back + 8 ? back + 8 : want) : back;
    if (hi > m && cut > back && cut + n_ + kTail <= end && CanPlaceIn(m + 1, hi, end) &&
        MergeRun(m + 1, hi)) {
        // A free atom [back, cut) first, then the movie atom at cut.
        Scan();
        WriteFreeHeader(cut, end - cut, false, 0);
        Sync();
        if (ResizeFree(back, end, cut - back, cut)) {
            Scan();
            int k = BoxAt(cut);
            if (k >= 0 && PlaceIn(uint32_t(k), uint32_t(k), end, a)) return true;
        }
        Scan();
        m = uint32_t(Movie(0));
        RunAround(m, &lo, &hi, &open);
    }
    if (hi > m && PlaceIn(m + 1, hi, boxes.elements[hi].end, a)) return true;
    // Past the end of the file, when its own place holds the new movie atom
    // once the old one is free.
    m = uint32_t(Movie(0));
    RunAround(m, &lo, &hi, &open);
    uint64_t home = boxes.elements[hi].end - boxes.elements[lo].start;
    if (home != n_ && home < n_ + 8) return false;
    if (fenced) return false;
    PlaceAtEnd(0, boxes.elements[Movie(0)].start);
    return true;
}

// Before anything is written past the end: the atom there says where it
// ends.
void Protocol::PrepareEnd() {
    // A size field of another atom is set in one write, which must lie in
    // one sector to reach the disk whole or not at all.
    if (trailContent) {
        // A cut-off atom at the end gets its real length first.
        uint64_t length = fileSize - trailStart;
        uint64_t field = trailWide ? trailStart + 8 : trailStart;
        uint32_t width = trailWide ? 8 : 4;
        uint8_t b[8];
        if (trailWide)
            Put64(b, length);
        else
            Put32(b, uint32_t(length));
        SetCutOffSize(field, b, width, length);
        Scan();
    } else if (boxes.count > 0 && !Dead(boxes.count - 1)) {
        // An atom whose size field is 0 (running to the end), the movie atom
        // too, says its length before anything follows it.
        const Box& last = boxes.elements[boxes.count - 1];
        uint8_t h[16];
        Read(last.start, h, 16);
        uint64_t length = last.end - last.start;
        if (Get32(h) == 0) {
            if (length > kMax32 || last.start % kSector + 4 > kSector) ThrowEmpty();
            Put32(h, uint32_t(length));
            Write(last.start, h, 4);
            Sync();
            Scan();
        } else if (Get32(h) == 1 && Get64(h + 8) == 0) {
            if ((last.start + 8) % kSector + 8 > kSector) ThrowEmpty();
            Put64(h + 8, length);
            Write(last.start + 8, h + 8, 8);
            Sync();
            Scan();
        }
    }
}

void Protocol::SetCutOffSize(uint64_t field, const uint8_t* value, uint32_t width,
                             uint64_t length) {
    uint8_t old[8];
    Read(field, old, width);
    // Only the bytes that change are written: often they lie in one sector
    // although the field does not.
    uint32_t first = 0;
    while (first < width && old[first] == value[first]) ++first;
    if (first == width) return;
    uint32_t last = width;
    while (old[last - 1] == value[last - 1]) --last;
    uint64_t from = field + first;
    uint64_t to = field + last;
    if (from / kSector == (to - 1) / kSector) {
        Write(from, value + first, last - first);
        Sync();
        return;
    }
    // Across a sector boundary the field changes in two writes, each in one
    // sector, with a sync between. The value between them must still be
    // more than the bytes that are there, so that what stands at the end
    // stays a cut-off atom (as before) whatever reaches the disk.
    uint32_t split = uint32_t((from / kSector + 1) * kSector - field);
    auto valueOf = [&](const uint8_t* high, const uint8_t* low) {
        uint64_t v = 0;
        for (uint32_t i = 0; i < width; ++i) v = (v << 8) | (i < split ? high[i] : low[i]);
        return v;
    };
    if (valueOf(old, value) > length) {
        Write(field + split, value + split, last - split);
        Sync();
        Write(from, value + first, split - first);
        Sync();
    } else if (valueOf(value, old) > length) {
        Write(from, value + first, split - first);
        Sync();
        Write(field + split, value + split, last - split);
        Sync();
    } else {
        ThrowEmpty();
    }
}

void Protocol::ToEnd() { PlaceAtEnd(0, boxes.elements[Movie(0)].start); }

void Protocol::Run() {
    Scan();
    if (InterruptedMove()) {
        // A save stopped between showing the new movie atom and hiding the
        // old one: the one that readers find first stays.
        SetType(boxes.elements[Movie(1)].start, "free");
        Scan();
    }
    if (MovieCount() != 1) ThrowEmpty();
    if (n_ > kMax32 || n_ < 8) ThrowEmpty();
    // Bytes at the end that form no atom and hold nothing (a cut-off free
    // atom, a broken header) are cut off first: written into, what is left
    // of them behind the new headers could read as atoms.
    if (!trailContent && trailStart < fileSize && trailStart >= LastLiveEnd()) {
        f_.stream->SetSize(trailStart);
        Sync();
        Scan();
    }

    uint64_t a = boxes.elements[Movie(0)].start;
    uint64_t media = FirstMedia();
    if (fenced) {
        // Nothing goes behind the end of the movie atom's run.
        uint32_t lo, hi;
        bool open;
        RunAround(uint32_t(Movie(0)), &lo, &hi, &open);
        if (boxes.elements[hi].end < media) media = boxes.elements[hi].end;
    }
    bool done = false;
    // Behind the media: a free region before it that holds the movie atom
    // and 4 KiB to grow brings fast start back.
    if (a > media) done = TryRegionBefore(media, n_ + kTail + kFrontSlack);
    if (!done) done = TryOwnPlace();
    if (!done) {
        uint32_t lo, hi;
        bool open;
        RunAround(uint32_t(Movie(0)), &lo, &hi, &open);
        uint64_t home = boxes.elements[lo].start;
        if (TryBeside()) {
            // Back into its own place, which holds it now.
            TryHome(home);
            done = true;
        }
    }
    if (!done && a < media) done = TryRegionBefore(media, n_ + kTail);
    if (!done && fenced) {
        noRoom = true;
        return;
    }
    if (!done) ToEnd();
    Reclaim();
}

// Whether every chunk of every track whose tables can be followed lies inside
// a top-level atom that holds content (anything but the movie atom and free
// space), or inside the bytes at the end that the save makes such an atom
// (behind the size field it sets):
// a save writes only into free space, the movie atom's place and past the
// end, so a chunk reaching into any of those could be written over.
bool MediaInsideContent(M4AFile& file, const Protocol& layout) {
    struct Range {
        uint64_t start, end;
    };
    M4AArray<Range> content;
    for (uint32_t i = 0; i < layout.boxes.count; ++i) {
        const Box& b = layout.boxes.elements[i];
        if (layout.Dead(i) || IsMovieType(b.type)) continue;
        Range r = {b.start, b.end};
        content.Add(r);
    }
    if (layout.trailContent) {
        // Its size field is written: bytes of a chunk there (media that only
        // looks like an atom header) would be changed.
        Range r = {layout.trailStart + (layout.trailWide ? 16 : 4), layout.fileSize};
        content.Add(r);
    }
    for (uint32_t t = 0; t < file.tracks.count; ++t) {
        M4ATrack* track = file.tracks.elements[t];
        if (!track) continue;
        try {
            uint32_t chunks = track->GetChunkCount();
            uint32_t at = 0;  // the range of the last chunk: media is mostly in order
            for (uint32_t c = 1; c <= chunks; ++c) {
                if (!track->chunkOffsets) break;
                uint64_t offset = track->chunkOffsets->GetValue(c - 1);
                uint64_t size = track->GetChunkSize(c);
                if (size == 0) continue;
                bool inside = false;
                for (uint32_t k = 0; k < content.count && !inside; ++k) {
                    const Range& r = content.elements[(at + k) % content.count];
                    if (offset >= r.start && offset <= r.end && size <= r.end - offset) {
                        inside = true;
                        at = (at + k) % content.count;
                    }
                }
                if (!inside) return false;
            }
        } catch (M4AError* error) {
            // Tables that cannot be followed locate no media to protect.
            M4AError::Release(error);
        }
    }
    return true;
}

}  // namespace

bool M4AFile::MovieBeforeMedia() {
    if (!stream) return false;
    Protocol layout(*this, nullptr, 0);
    layout.Scan();
    int movie = layout.Movie(0);
    return movie >= 0 && layout.boxes.elements[movie].start < layout.FirstMedia();
}

bool M4AFile::PlanSave() {
    if (!rootAtom || !stream) ThrowEmpty();
    mode = 'w';
    // Before anything moves: the atoms nobody changes are written back from
    // these bytes.
    CaptureSourceBytes();
    SavePlan plan;
    plan.movie = FindAtom("moov");
    Protocol layout(*this, nullptr, 0);
    layout.Scan();
    uint32_t movies = layout.MovieCount();
    if (movies == 0 || !plan.movie) {
        status = kStatusNoMovie;
        return false;
    }
    // A second movie atom is refused unless a save left it, stopped between
    // showing the new one and hiding the old one.
    if (movies > 1 && !layout.InterruptedMove()) {
        status = kStatusSecondMovie;
        return false;
    }
    // Fragments: the movie atom stays before them, in place or in a new
    // file whose positions of media are moved (file/fragment_rewrite.h).
    uint32_t m = uint32_t(layout.Movie(0));
    plan.fragmented = false;
    for (uint32_t i = 0; i < layout.boxes.count; ++i)
        if (IsFragmentBox(layout.boxes.elements[i].type)) plan.fragmented = true;
    if (plan.fragmented && !FragmentsCanMove(*this)) return false;
    if (!MediaInsideContent(*this, layout)) {
        status = kStatusMediaOutside;
        return false;
    }
    // Every free atom is space the save may write its movie atom into: what
    // another program writes there before the close stops the save.
    for (uint32_t i = 0; i < layout.boxes.count; ++i)
        if (layout.Dead(i))
            saveGuard.AddFreeSpace(layout.boxes.elements[i].start, layout.boxes.elements[i].end);
    plan.movieStart = layout.boxes.elements[m].start;
    plan.movieEnd = layout.boxes.elements[m].end;
    plan.markerPosition = layout.EndStart();
    plan.sizeAtPlan = layout.fileSize;
    // A size field the save may set: that of an atom at the end which runs
    // to the end of the file or is cut off.
    if (layout.trailContent) {
        plan.patchSize = true;
        plan.patchPosition = layout.trailStart;
    } else {
        const Box& last = layout.boxes.elements[layout.boxes.count - 1];
        uint8_t h[16];
        layout.Read(last.start, h, 16);
        if (Get32(h) == 0 || (Get32(h) == 1 && Get64(h + 8) == 0)) {
            plan.patchSize = true;
            plan.patchPosition = last.start;
        }
    }
    plan.prepared = true;
    savePlan = plan;
    return true;
}

namespace {

// Cuts off what a failed attempt of this save wrote past the size the file
// had when the save was planned, while the movie atom readers find first
// lies before that size: those bytes hold nothing live.
void GiveBackFailedAttemptOf(M4AFile& file, Protocol& layout) {
    const M4AFile::SavePlan& plan = file.savePlan;
    layout.Scan();
    int first = layout.Movie(0);
    if (layout.fileSize > plan.sizeAtPlan && first >= 0 &&
        layout.boxes.elements[first].end <= plan.sizeAtPlan) {
        file.stream->SetSize(plan.sizeAtPlan);
        file.stream->Flush();
    }
}

}  // namespace

void M4AFile::FinishSave() {
    const SavePlan& plan = savePlan;
    if (!plan.prepared) return;
    if (!stream) {
        // A close that failed after an earlier attempt let the stream go.
        platform::File* f = platform::Open(path, "rb+");
        if (!f) {
            status = kStatusOpenFailed;
            ThrowEmpty();
        }
        try {
            stream = new M4AStream(f);
        } catch (...) {
            platform::Close(f);
            throw;
        }
    }

    // The decoder configurations get the bit rates of the tracks as they
    // are. A track whose tables do not allow the computation keeps the
    // values it had; that is no reason to lose the tags.
    for (uint32_t i = 0; i < tracks.count; ++i) {
        M4ATrack* track = tracks.elements[i];
        if (!track) continue;
        try {
            track->FinishTrack();
        } catch (M4AError* error) {
            M4AError::Release(error);
        }
    }

    // The new movie atom, in memory first: its size decides where it goes.
    M4AStream memory(nullptr);
    M4AStream* fileStream = stream;
    uint64_t keptSize = currentSize;
    stream = &memory;
    try {
        plan.movie->Write();
    } catch (...) {
        stream = fileStream;
        currentSize = keptSize;
        throw;
    }
    stream = fileStream;
    currentSize = keptSize;

    // The protocol switches 8-byte headers: a movie atom copied with a
    // 16-byte one (its size needs no more than 32 bits) gets the short form.
    const uint8_t* bytes = memory.Data();
    uint64_t length = memory.MemoryLength();
    if (length >= 16 && Get32(bytes) == 1 && Get64(bytes + 8) == length &&
        length - 8 <= kMax32) {
        uint8_t header[8];
        Put32(header, uint32_t(length - 8));
        std::memcpy(header + 4, "moov", 4);
        memory.Seek(8);
        memory.Write(header, 8);
        bytes = memory.Data() + 8;
        length -= 8;
    }

    // Bytes a failed earlier attempt left in the buffer are not written.
    stream->Discard();
    Protocol protocol(*this, bytes, length);
    protocol.fenced = plan.fragmented;
    try {
        // What a failed earlier attempt of this handle wrote past the end of
        // the file, while the movie atom readers find first lies before it,
        // holds nothing live: it goes.
        GiveBackFailedAttemptOf(*this, protocol);
        protocol.Run();
    } catch (...) {
        stream->Discard();
        // What this attempt wrote past the end goes at once: a handle that
        // is never closed again (a tool that gives up) must not leave it
        // for the next save to take for a cut-off atom.
        try {
            Protocol after(*this, nullptr, 0);
            GiveBackFailedAttemptOf(*this, after);
        } catch (M4AError* error) {
            M4AError::Release(error);
        } catch (...) {
        }
        throw;
    }
    // Failures of the system surface here, while the handle is still open.
    stream->Flush();
    if (protocol.noRoom) {
        // The new movie atom does not fit before the fragments: a new file
        // takes the old one's place, written while no handle of this save
        // is open on the old one (a file with an open handle cannot be
        // replaced on Windows).
        if (!CloseStream()) ThrowEmpty();
        if (!RewriteFragmented(*this, bytes, length)) ThrowEmpty();
    }
}

}  // namespace velmor
