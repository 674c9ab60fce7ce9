// The save executor (see save_exec.h).
#include "file/save_exec.h"

#include <cstring>

#include "file/fragment_rewrite.h"
#include "foundation/error.h"

namespace velmor {

using saveplan::Get32;
using saveplan::Get64;
using saveplan::Put32;
using saveplan::Put64;

namespace {

const uint64_t kSector = 512;
// The free atom that earlier saves put after a placed movie atom: its
// header, the mark and the position of the movie atom.
const uint64_t kTailMark = 24;

bool IsFreeType(const char* t) {
    return std::memcmp(t, "free", 4) == 0 || std::memcmp(t, "skip", 4) == 0;
}

bool IsMovieType(const char* t) { return std::memcmp(t, "moov", 4) == 0; }

// What a switch of one header between "moov" and "free" leaves when only
// some of its bytes reached the disk.
bool IsSwitchRemnant(const char* t) {
    if (IsMovieType(t)) return false;
    for (int i = 0; i < 4; ++i)
        if (t[i] != "moov"[i] && t[i] != "free"[i]) return false;
    return true;
}

void WriteAt(M4AStream& s, uint64_t at, const uint8_t* p, uint64_t n) {
    s.Seek(at);
    while (n > 0) {
        size_t chunk = n > 0x10000000u ? 0x10000000u : size_t(n);
        s.Write(p, chunk);
        p += chunk;
        n -= chunk;
    }
}

}  // namespace

// ------------------------------------------------------------------ layout

void SaveLayout::Read(uint64_t at, void* b, uint32_t n) {
    std::memset(b, 0, n);
    s_.Seek(at);
    s_.Read(b, n);
}

void SaveLayout::Scan() {
    boxes.count = 0;
    trailContent = false;
    trailWide = false;
    trailFragment = false;
    uint64_t size = 0;
    if (!s_.Size(&size)) ThrowEmpty();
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
        uint64_t names = 0;
        if (IsFreeType(b.type) && TailMark(b, &names)) marksSeen = true;
        if ((IsMovieType(b.type) || IsSwitchRemnant(b.type)) && MarkedAt(b)) marksSeen = true;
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
            if (!wide && left > saveplan::kMax32) ThrowEmpty();
            trailContent = true;
            trailWide = wide;
            trailFragment = IsFragmentBox(type);
        }
    }
}

bool SaveLayout::MarkedAt(const Box& b) {
    if (b.header != 8 || b.end - b.start < saveplan::kHead) return false;
    uint8_t m[saveplan::kMarkSize];
    Read(b.start + 8, m, uint32_t(saveplan::kMarkSize));
    return Get32(m) == saveplan::kMarkSize && IsFreeType(reinterpret_cast<char*>(m + 4)) &&
           std::memcmp(m + 8, saveplan::kMark, 8) == 0 && Get64(m + 16) == b.start;
}

bool SaveLayout::TailMark(const Box& b, uint64_t* names) {
    if (b.header != 8 || b.end - b.start < kTailMark) return false;
    uint8_t m[16];
    Read(b.start + 8, m, 16);
    if (std::memcmp(m, saveplan::kMark, 8) != 0) return false;
    *names = Get64(m + 8);
    return true;
}

uint32_t SaveLayout::MovieCount() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < boxes.count; ++i)
        if (IsMovieType(boxes.elements[i].type)) ++n;
    return n;
}

int SaveLayout::Movie(uint32_t nth) const {
    for (uint32_t i = 0; i < boxes.count; ++i)
        if (IsMovieType(boxes.elements[i].type) && nth-- == 0) return int(i);
    return -1;
}

bool SaveLayout::Dead(uint32_t i) const {
    // An atom of type four zero bytes names no type: it holds nothing a
    // reader takes, and setting its size would make an atom of type 0.
    static const char kNoType[4] = {0, 0, 0, 0};
    const char* t = boxes.elements[i].type;
    return IsFreeType(t) || (IsSwitchRemnant(t) && marksSeen) || std::memcmp(t, kNoType, 4) == 0;
}

uint64_t SaveLayout::FirstMedia() const {
    for (uint32_t i = 0; i < boxes.count; ++i) {
        const Box& b = boxes.elements[i];
        if (std::memcmp(b.type, "mdat", 4) == 0 && b.end - b.start > b.header) return b.start;
    }
    return trailContent ? trailStart : fileSize;
}

uint64_t SaveLayout::LastLiveEnd() const {
    for (uint32_t i = boxes.count; i > 0; --i)
        if (!Dead(i - 1)) return boxes.elements[i - 1].end;
    return 0;
}

bool SaveLayout::InterruptedMove() {
    if (MovieCount() != 2) return false;
    const Box& first = boxes.elements[Movie(0)];
    const Box& second = boxes.elements[Movie(1)];
    if (MarkedAt(first) || MarkedAt(second)) return true;
    for (uint32_t i = 0; i < boxes.count; ++i) {
        uint64_t names = 0;
        if (IsFreeType(boxes.elements[i].type) && TailMark(boxes.elements[i], &names) &&
            (names == first.start || names == second.start))
            return true;
    }
    return false;
}

saveplan::Layout SaveLayout::ForPlanner(M4AArray<saveplan::TopAtom>* atoms) const {
    atoms->count = 0;
    for (uint32_t i = 0; i < boxes.count; ++i) {
        const Box& b = boxes.elements[i];
        saveplan::TopAtom a;
        a.start = b.start;
        a.size = b.end - b.start;
        a.kind = IsMovieType(b.type) ? saveplan::kMovie
                 : Dead(i)           ? saveplan::kFree
                                     : saveplan::kContent;
        a.shortHeader = b.header == 8;
        atoms->Add(a);
    }
    saveplan::Layout l;
    l.atoms = atoms->elements;
    l.count = atoms->count;
    int live = Movie(0);
    l.live = live < 0 ? atoms->count : uint32_t(live);
    l.fileSize = fileSize;
    l.firstMedia = FirstMedia();
    l.endStart = EndStart();
    return l;
}

// ------------------------------------------------------------------ running

namespace {

// The header at `at` gets `type`; its size stays. The whole header when it
// lies in one sector, else the type alone, so that any part of the write
// leaves a valid file.
void SetType(SaveLayout& layout, M4AStream& s, uint64_t at, const char* type) {
    uint8_t h[8];
    layout.Read(at, h, 8);
    std::memcpy(h + 4, type, 4);
    if (at % kSector + 8 <= kSector)
        WriteAt(s, at, h, 8);
    else
        WriteAt(s, at + 4, h + 4, 4);
}

// Sets the size field (`width` bytes at `field`) of the cut-off atom at the
// end to `value`, the `length` it really has, so that every state a power
// cut can leave is the file as it was or the whole atom.
void SetCutOffSize(SaveLayout& layout, M4AStream& s, uint64_t field, const uint8_t* value,
                   uint32_t width, uint64_t length) {
    uint8_t old[8];
    layout.Read(field, old, width);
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
        WriteAt(s, from, value + first, last - first);
        s.Flush();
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
        WriteAt(s, field + split, value + split, last - split);
        s.Flush();
        WriteAt(s, from, value + first, split - first);
        s.Flush();
    } else if (valueOf(value, old) > length) {
        WriteAt(s, from, value + first, split - first);
        s.Flush();
        WriteAt(s, field + split, value + split, last - split);
        s.Flush();
    } else {
        ThrowEmpty();
    }
}

// Before anything is written past the end, the atom there says where it
// ends: a cut-off atom holding content gets its real length, and one whose
// size field is 0 (running to the end) its length, set in one write inside
// one sector, so that it reaches the disk whole or not at all.
void PrepareEnd(SaveLayout& layout, M4AStream& s) {
    uint8_t b[16];
    if (layout.trailContent) {
        uint64_t length = layout.fileSize - layout.trailStart;
        bool wide = layout.trailWide;
        if (wide)
            Put64(b, length);
        else
            Put32(b, length);
        SetCutOffSize(layout, s, wide ? layout.trailStart + 8 : layout.trailStart, b,
                      wide ? 8 : 4, length);
    } else if (layout.boxes.count > 0 && !layout.Dead(layout.boxes.count - 1)) {
        const SaveLayout::Box& last = layout.boxes.elements[layout.boxes.count - 1];
        layout.Read(last.start, b, 16);
        uint64_t length = last.end - last.start;
        if (Get32(b) == 0) {
            if (length > saveplan::kMax32 || last.start % kSector + 4 > kSector) ThrowEmpty();
            Put32(b, length);
            WriteAt(s, last.start, b, 4);
        } else if (Get32(b) == 1 && Get64(b + 8) == 0) {
            if ((last.start + 8) % kSector + 8 > kSector) ThrowEmpty();
            Put64(b + 8, length);
            WriteAt(s, last.start + 8, b + 8, 8);
        } else {
            return;
        }
        s.Flush();
    } else {
        return;
    }
    layout.Scan();
}

}  // namespace

namespace {

// Where the first fragment after the live movie atom begins; no limit when
// none follows it.
uint64_t FragmentFence(const SaveLayout& layout) {
    int live = layout.Movie(0);
    for (uint32_t i = live < 0 ? 0 : uint32_t(live) + 1; i < layout.boxes.count; ++i)
        if (IsFragmentBox(layout.boxes.elements[i].type)) return layout.boxes.elements[i].start;
    // A fragment cut off at the end fences the end off all the same: a movie
    // atom after it would follow a fragment.
    if (layout.trailContent && layout.trailFragment) return layout.trailStart;
    return UINT64_MAX;
}

}  // namespace

bool SaveMovieAtom(M4AStream& stream, const uint8_t* movie, uint64_t length,
                   saveplan::Plan* planOut, bool fenced) {
    uint64_t from = 0, to = 0;
    if (length < 8 || Get32(movie) != length || !saveplan::Children(movie, length, &from, &to))
        ThrowEmpty();
    const uint8_t* children = movie + from;
    uint64_t childrenLength = to - from;
    // A last child whose size field is 0 ran to the end of the movie atom;
    // the mark and padding the save puts around the children would make it
    // swallow the padding, so it says its real length (in a copy).
    M4AArray<uint8_t> sized;
    uint64_t last = 0;
    bool zero32 = false, zero64 = false;
    for (uint64_t pos = 0; childrenLength - pos >= 8;) {
        uint64_t size = Get32(children + pos);
        bool wide = size == 1 && childrenLength - pos >= 16;
        if (wide) size = Get64(children + pos + 8);
        if (size == 0) {
            last = pos;
            zero32 = !wide;
            zero64 = wide;
            break;
        }
        if (size < 8 || size > childrenLength - pos) break;
        pos += size;
    }
    if (zero32 || zero64) {
        uint64_t real = childrenLength - last;
        if (zero32 && real > saveplan::kMax32) ThrowEmpty();
        if (childrenLength > 0xFFFFFFFFu) ThrowEmpty();
        sized.Resize(uint32_t(childrenLength));
        std::memcpy(sized.elements, children, size_t(childrenLength));
        if (zero32)
            Put32(sized.elements + last, real);
        else
            saveplan::Put64(sized.elements + last + 8, real);
        children = sized.elements;
    }

    SaveLayout layout(stream);
    layout.Scan();
    if (layout.InterruptedMove()) {
        // A save stopped between showing the new movie atom and hiding the
        // old one: the one that readers find first stays.
        SetType(layout, stream, layout.boxes.elements[layout.Movie(1)].start, "free");
        stream.Flush();
        layout.Scan();
    }
    if (layout.MovieCount() != 1) ThrowEmpty();

    M4AArray<saveplan::TopAtom> atoms;
    saveplan::Layout l = layout.ForPlanner(&atoms);
    if (fenced) l.fence = FragmentFence(layout);
    saveplan::Plan plan;
    if (!saveplan::MakePlan(l, saveplan::kHead + childrenLength, &plan)) ThrowEmpty();
    if (plan.noRoom) {
        if (planOut) *planOut = plan;
        return false;
    }
    if (plan.place == saveplan::kEnd) {
        PrepareEnd(layout, stream);
        l = layout.ForPlanner(&atoms);
        if (!saveplan::MakePlan(l, saveplan::kHead + childrenLength, &plan) ||
            plan.place != saveplan::kEnd)
            ThrowEmpty();
    }

    uint8_t head[saveplan::kHead];
    static const uint32_t kTailBuffer = uint32_t(saveplan::kMaxTail);
    uint8_t* tail = static_cast<uint8_t*>(Allocate(kTailBuffer));
    try {
        for (uint32_t k = 0; k < plan.stepCount; ++k) {
            const saveplan::Step& step = plan.steps[k];
            switch (step.op) {
            case saveplan::kTruncate:
                stream.SetSize(step.at);
                break;
            case saveplan::kSync:
                stream.Flush();
                break;
            case saveplan::kSetType:
                SetType(layout, stream, step.at, step.type);
                break;
            case saveplan::kWriteFree:
            case saveplan::kSetHeader: {
                uint8_t h[8];
                Put32(h, step.length);
                std::memcpy(h + 4, step.type, 4);
                WriteAt(stream, step.at, h, 8);
                break;
            }
            case saveplan::kWriteMovie: {
                saveplan::MovieHead(plan, step.type, head);
                uint64_t tailLength = saveplan::MovieTail(plan, tail);
                uint64_t at = step.at;
                uint64_t body = saveplan::kHead + childrenLength;
                // The header last, in the file and past its end alike.
                bool header = !step.noHeader;
                if (header && !step.headerLast) WriteAt(stream, at, head, 8);
                WriteAt(stream, at + 8, head + 8, saveplan::kMarkSize);
                WriteAt(stream, at + saveplan::kHead, children, childrenLength);
                WriteAt(stream, at + body, tail, tailLength);
                if (header && step.headerLast) {
                    // Out to the system before the header, which must not
                    // reach the file first.
                    stream.WriteOut();
                    WriteAt(stream, at, head, 8);
                }
                break;
            }
            }
        }
        // What the plan left unsynced (the hide of a movie atom that readers
        // now find second) goes to the system without a wait for the disk.
        stream.WriteOut();
    } catch (...) {
        Free(tail);
        throw;
    }
    Free(tail);
    if (planOut) *planOut = plan;
    return true;
}

void SetTopType(SaveLayout& layout, M4AStream& stream, uint64_t at, const char* type) {
    SetType(layout, stream, at, type);
}

void WriteTopBytes(M4AStream& stream, uint64_t at, const uint8_t* bytes, uint64_t n) {
    WriteAt(stream, at, bytes, n);
}

void PrepareAppend(SaveLayout& layout, M4AStream& stream) {
    PrepareEnd(layout, stream);
    uint64_t end = layout.EndStart();
    if (layout.fileSize > end) {
        stream.SetSize(end);
        stream.Flush();
        layout.Scan();
    }
}

}  // namespace velmor
