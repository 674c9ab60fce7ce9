// The save planner (see save_plan.h): the placement policy and the steps.
#include "file/save_plan.h"

#include <cstring>

namespace velmor {
namespace saveplan {

const uint8_t kMark[8] = {'v', 'l', 'm', 'r', 'm', 'o', 'v', 'e'};

uint32_t Get32(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

uint64_t Get64(const uint8_t* b) { return (uint64_t(Get32(b)) << 32) | Get32(b + 4); }

void Put32(uint8_t* b, uint64_t v) {
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

void Put64(uint8_t* b, uint64_t v) {
    Put32(b, v >> 32);
    Put32(b + 4, v);
}

uint64_t SplitSize(uint64_t room, uint64_t least, uint64_t most) {
    if (room > kMax32 || least > most) return 0;
    uint64_t best = 0;
    for (int byte = 0; byte < 4; ++byte) {
        unsigned shift = 8 * unsigned(byte);
        uint64_t others = room & ~(uint64_t(0xFF) << shift);
        // The least value of this byte that reaches `least`.
        uint64_t low = 0;
        if (least > others) low = (least - others + (uint64_t(1) << shift) - 1) >> shift;
        for (uint64_t v = low; v <= 0xFF; ++v) {
            uint64_t m = others | (v << shift);
            if (m < least) continue;
            if (m > most) break;
            if (m < room && (best == 0 || m < best)) best = m;
            break;
        }
    }
    return best;
}

bool Fits(uint64_t room, uint64_t core) {
    return room == core || (room > core && room - core >= 8);
}

namespace {

Step& Add(Plan* plan, StepOp op, uint64_t at, uint64_t length, const char* type,
          bool headerLast = false) {
    Step& s = plan->steps[plan->stepCount++];
    s.op = op;
    s.at = at;
    s.length = length;
    std::memcpy(s.type, type ? type : "\0\0\0\0", 4);
    s.headerLast = headerLast;
    s.noHeader = false;
    if (op == kSync) ++plan->syncs;
    return s;
}

// The first free atom in [from, to) that takes `core` bytes plus `slack`,
// other than the live movie atom; -1 when none.
int FindRoom(const Layout& l, uint64_t from, uint64_t to, uint64_t core, uint64_t slack) {
    if (to > l.fence) to = l.fence;
    for (uint32_t i = 0; i < l.count; ++i) {
        const TopAtom& a = l.atoms[i];
        if (a.kind != kFree || a.start < from || a.start + a.size > to) continue;
        if (!a.shortHeader || a.size > kMax32 || a.size < core + slack) continue;
        if (Fits(a.size, core)) return int(i);
    }
    return -1;
}

const uint64_t kSector = 512;

// Whether the mark lands on the page of the header: a power cut keeps both
// or neither.
bool MarkSharesPage(uint64_t at) { return at % kPage + 8 + kMarkSize <= kPage; }

}  // namespace

namespace {

bool IsFree(const uint8_t* type) {
    return std::memcmp(type, "free", 4) == 0 || std::memcmp(type, "skip", 4) == 0;
}

}  // namespace

uint64_t WriteLength(const Plan& plan) {
    if (plan.place == kEnd) return plan.size;
    return plan.size - plan.padding + (plan.padding ? 8 : 0);
}

void MovieHead(const Plan& plan, const char* type, uint8_t* out) {
    Put32(out, plan.size);
    std::memcpy(out + 4, type, 4);
    Put32(out + 8, kMarkSize);
    std::memcpy(out + 12, "free", 4);
    std::memcpy(out + 16, kMark, 8);
    Put64(out + 24, plan.at);
}

uint64_t MovieTail(const Plan& plan, uint8_t* out) {
    uint64_t length = WriteLength(plan) - (plan.size - plan.padding);
    if (length) std::memset(out, 0, size_t(length));
    if (plan.padding) {
        Put32(out, plan.padding);
        std::memcpy(out + 4, "free", 4);
    }
    return length;
}

bool Children(const uint8_t* movie, uint64_t length, uint64_t* from, uint64_t* to) {
    if (length < 8) return false;
    uint64_t pos = 8;
    uint64_t lastKept = 8;
    bool leading = true;
    *from = 8;
    while (pos < length) {
        uint64_t left = length - pos;
        if (left < 8) return false;
        uint64_t size = Get32(movie + pos);
        if (size == 1) {
            if (left < 16) return false;
            size = Get64(movie + pos + 8);
        } else if (size == 0) {
            size = left;
        }
        if (size < 8 || size > left) return false;
        bool free = IsFree(movie + pos + 4);
        bool mark = free && size >= kMarkSize && std::memcmp(movie + pos + 8, kMark, 8) == 0;
        pos += size;
        if (leading && mark) {
            *from = pos;
            lastKept = pos;
            continue;
        }
        leading = false;
        if (!free) lastKept = pos;
    }
    *to = lastKept;
    return true;
}

bool MakePlan(const Layout& l, uint64_t core, Plan* plan) {
    *plan = Plan();
    if (l.live >= l.count || l.atoms[l.live].kind != kMovie) return false;
    if (core < 8 + kMarkSize) return false;
    const TopAtom& live = l.atoms[l.live];
    bool behind = live.start > l.firstMedia;

    // Where it goes, in this order. For a movie atom behind the media: a
    // free atom before the media that holds it and room to grow (fast start
    // comes back; a smaller one is left alone, since the next growth would
    // lose fast start again), else a free atom behind the media, before the
    // live one first. For one before the media: a free atom before the
    // media (fast start stays), else one behind it. Else the end.
    uint64_t liveEnd = live.start + live.size;
    int room = -1;
    if (behind) {
        room = FindRoom(l, 0, l.firstMedia, core, kFrontSlack);
        if (room >= 0) plan->place = kFront;
        if (room < 0) room = FindRoom(l, l.firstMedia, live.start, core, 0);
        if (room < 0) room = FindRoom(l, liveEnd, l.fileSize, core, 0);
    } else {
        room = FindRoom(l, 0, live.start, core, 0);
        if (room < 0) room = FindRoom(l, liveEnd, l.firstMedia, core, 0);
        if (room < 0) room = FindRoom(l, l.firstMedia, l.fileSize, core, 0);
    }
    if (room >= 0 && plan->place != kFront)
        plan->place = l.atoms[room].start < live.start ? kBefore : kAfter;

    if (room >= 0) {
        const TopAtom& r = l.atoms[room];
        plan->at = r.start;
        plan->size = r.size;
        // Room before the media for this movie atom and the next: split
        // (two places keep fast start), where the header lies in one
        // sector (its switch is one write). Behind the media the old place
        // and the end serve as the two places. So do a free atom before a
        // live movie atom that lies before the media and the live one's
        // place: saves that alternate between two sizes (a change and its
        // undoing) then keep one layout instead of cutting a new place
        // each time.
        uint64_t need = core + kSplitSlack;
        bool twoPlaces = !behind && r.start < live.start;
        if (r.start + r.size <= l.firstMedia && r.size >= 2 * need && !twoPlaces &&
            r.start % kSector + 8 <= kSector) {
            uint64_t m = SplitSize(r.size, need, r.size - need);
            if (m) {
                plan->size = m;
                plan->rest = r.size - m;
            }
        }
    } else if (l.fence != UINT64_MAX) {
        plan->noRoom = true;
        return true;
    } else {
        plan->place = kEnd;
        plan->at = l.endStart;
        plan->size = core + kEndPadding;
        if (plan->size > kMax32) plan->size = core;
    }
    if (plan->size > kMax32) return false;
    plan->padding = plan->size - core;
    plan->fastStart = plan->at < l.firstMedia;

    bool before = plan->place == kFront || plan->place == kBefore;
    // Space that holds nothing at the end is cut off, durably: a movie atom
    // written over its headers could leave a part of them behind it.
    if (plan->place == kEnd && l.fileSize > l.endStart) {
        Add(plan, kTruncate, l.endStart, 0, nullptr);
        Add(plan, kSync, 0, 0, nullptr);
    }
    if (plan->rest) {
        // The copy and the free header of the rest under the old header,
        // which the switch gives the movie atom's size and type.
        Add(plan, kWriteMovie, plan->at, plan->size, "free", true).noHeader = true;
        Add(plan, kWriteFree, plan->at + plan->size, plan->rest, "free");
        Add(plan, kSync, 0, 0, nullptr);
        Add(plan, kSetHeader, plan->at, plan->size, "moov");
        Add(plan, kSync, 0, 0, nullptr);
        Add(plan, kSetType, live.start, 0, "free");
        if (!before) Add(plan, kSync, 0, 0, nullptr);
        return true;
    }
    if (!before && MarkSharesPage(plan->at)) {
        // After the live one: written as a movie atom, which readers find
        // second until the live one is hidden.
        Add(plan, kWriteMovie, plan->at, plan->size, "moov", true);
        Add(plan, kSync, 0, 0, nullptr);
        Add(plan, kSetType, live.start, 0, "free");
        Add(plan, kSync, 0, 0, nullptr);
        return true;
    }
    Add(plan, kWriteMovie, plan->at, plan->size, "free", true);
    Add(plan, kSync, 0, 0, nullptr);
    Add(plan, kSetType, plan->at, 0, "moov");
    Add(plan, kSync, 0, 0, nullptr);
    Add(plan, kSetType, live.start, 0, "free");
    // Before the live one, readers find the new one first whether or not
    // the hide reached the disk; after it, the hide is the switch.
    if (!before) Add(plan, kSync, 0, 0, nullptr);
    return true;
}

}  // namespace saveplan
}  // namespace velmor
