/*
 * Rebuilds a file whose movie atom is followed by fragments when a new movie atom takes another
 * size, which shifts everything behind it by one distance. PlanFragmentRewrite fixes the new
 * layout and MovePosition maps old positions onto it. Absolute offsets inside the movie atom are
 * changed in a memory copy, while those in later moof and mfra atoms are collected as patches.
 * RewriteFragmented streams both into a temporary file and puts that in place of the old one.
 * FragmentsCanMove runs the same walk with a plan that shifts nothing, so it tells beforehand
 * whether the offsets can be followed, and writes nothing.
 */
#include "file/fragment_rewrite.h"

#include <cstring>

#include "file/file.h"
#include "file/optimize.h"
#include "foundation/alloc.h"
#include "foundation/error.h"
#include "foundation/platform.h"

namespace velmor {

namespace {

// Reads big-endian: bytes 00 00 01 02 with width 4 give 258. There is no bounds check, so callers
// first make sure `width` bytes are there.
uint64_t Get(const uint8_t* b, uint32_t width) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v = (v << 8) | b[i];
    return v;
}

// Fills from the last byte backwards, the counterpart of Get. High bits that do not fit in `width`
// are dropped silently, so callers check the range beforehand.
void Put(uint8_t* b, uint32_t width, uint64_t v) {
    for (uint32_t i = width; i > 0; --i) {
        b[i - 1] = uint8_t(v);
        v >>= 8;
    }
}

// One child atom of a run of bytes: the payload [body, end).
struct Child {
    // All three are offsets into the byte run handed to NextChild, not file positions; MoveField
    // adds a base where a file position is needed.
    uint64_t start;
    uint64_t body;
    uint64_t end;
    char type[4];
};

// The next child of [*pos, end) of `bytes`; false at the end of the run,
// and sets *broken when the bytes there form no atom.
bool NextChild(const uint8_t* bytes, uint64_t* pos, uint64_t end, Child* c, bool* broken) {
    // A clean end leaves *broken untouched. As NextChild never clears the flag either, one flag
    // can serve several nested loops and be tested once at the end.
    if (*pos >= end) return false;
    uint64_t left = end - *pos;
    if (left < 8) {
        *broken = true;
        return false;
    }
    const uint8_t* h = bytes + *pos;
    uint64_t size = Get(h, 4);
    uint64_t header = 8;
    // Size 1 means that a 64-bit size follows the type, making the header 16 bytes; size 0 means
    // that the atom runs to the end of the enclosing run.
    if (size == 1) {
        if (left < 16) {
            *broken = true;
            return false;
        }
        size = Get(h + 8, 8);
        header = 16;
    } else if (size == 0) {
        size = left;
    }
    // A size below the header would keep the walk from moving past it, and one above `left` would
    // lead reads outside the run. With 20 bytes left, sizes 4 and 24 are both refused.
    if (size < header || size > left) {
        *broken = true;
        return false;
    }
    c->start = *pos;
    c->body = *pos + header;
    c->end = *pos + size;
    std::memcpy(c->type, h + 4, 4);
    *pos = c->end;
    return true;
}

bool Is(const Child& c, const char* type) { return std::memcmp(c.type, type, 4) == 0; }

// Moves the value of `width` bytes at `at` of `bytes` (position `base + at`
// of the old file): into `patches` when given, else in the bytes.
bool MoveField(uint8_t* bytes, uint64_t at, uint32_t width, uint64_t base,
               const FragmentRewrite& plan, M4AArray<OffsetPatch>* patches) {
    uint64_t old = Get(bytes + at, width);
    uint64_t moved = 0;
    // Fails when the old value points into the replaced movie atom or the free space after it, as
    // nothing there has a new position.
    if (!MovePosition(plan, old, &moved)) return false;
    // Fields keep their width, so a 4-byte offset that would land at 4 GiB or beyond makes the
    // whole move fail instead of being cut off.
    if (width == 4 && moved > 0xFFFFFFFFu) return false;
    if (moved == old) return true;
    if (patches) {
        OffsetPatch p = {base + at, moved, width};
        patches->Add(p);
    } else {
        Put(bytes + at, width, moved);
    }
    return true;
}

// A saio atom's offsets (absolute in a sample table).
bool MoveSaio(uint8_t* b, const Child& c, const FragmentRewrite& plan) {
    uint64_t p = c.body;
    // Version and flags take 4 bytes and the entry count another 4, the least a valid payload
    // holds.
    if (c.end - p < 8) return false;
    uint32_t version = b[p];
    uint32_t flags = uint32_t(Get(b + p + 1, 3));
    p += 4;
    // Flag 1 announces an auxiliary type and its parameter, 4 bytes each, ahead of the count. The
    // next check tests c.end < p first, because the subtraction would wrap if this skip ran past
    // the end.
    if (flags & 1) p += 8;
    if (c.end < p || c.end - p < 4) return false;
    uint64_t count = Get(b + p, 4);
    p += 4;
    uint32_t width = version == 0 ? 4 : 8;
    if (count > (c.end - p) / width) return false;
    for (uint64_t i = 0; i < count; ++i, p += width)
        if (!MoveField(b, p, width, 0, plan, nullptr)) return false;
    return true;
}

// A stco or co64 atom's chunk offsets.
bool MoveChunkOffsets(uint8_t* b, const Child& c, uint32_t width, const FragmentRewrite& plan) {
    uint64_t p = c.body;
    if (c.end - p < 8) return false;
    uint64_t count = Get(b + p + 4, 4);
    p += 8;
    // Dividing the room instead of multiplying the count avoids overflow. A 16-byte payload leaves
    // 8 bytes after the fixed part, so a stco may claim at most 2 entries. Should a later entry
    // fail, earlier ones are already changed, which is why callers pass a copy of the movie atom.
    if (count > (c.end - p) / width) return false;
    for (uint64_t i = 0; i < count; ++i, p += width)
        if (!MoveField(b, p, width, 0, plan, nullptr)) return false;
    return true;
}

// The track fragment header's base data offset, when flagged.
bool PatchTfhd(const uint8_t* b, const Child& c, uint64_t start, const FragmentRewrite& plan,
               M4AArray<OffsetPatch>* patches) {
    if (c.end - c.body < 8) return false;
    uint32_t flags = uint32_t(Get(b + c.body + 1, 3));
    // Without flag 1 the header stores no absolute position, so there is nothing to move.
    if (!(flags & 1)) return true;
    if (c.end - c.body < 16) return false;
    // The base offset follows version, flags and track ID. The const_cast holds only while
    // `patches` is not null, since MoveField then leaves the bytes alone.
    return MoveField(const_cast<uint8_t*>(b), c.body + 8, 8, start, plan, patches);
}

// The moof offsets of a track fragment random access atom.
bool PatchTfra(const uint8_t* b, const Child& c, uint64_t start, const FragmentRewrite& plan,
               M4AArray<OffsetPatch>* patches) {
    uint64_t p = c.body;
    if (c.end - p < 16) return false;
    uint32_t version = b[p];
    uint32_t sizes = uint32_t(Get(b + p + 8, 4));
    uint64_t count = Get(b + p + 12, 4);
    p += 16;
    uint32_t width = version == 1 ? 8 : 4;
    // An entry is a time and a moof offset of `width` bytes each, then three numbers whose lengths
    // are stored less one in 2 bits each, hence the + 3. Version 0 with `sizes` 0 gives 8 + 0 + 3
    // = 11 bytes; version 1 with all three at 3 gives 16 + 9 + 3 = 28.
    uint64_t entry = 2 * width + ((sizes >> 4) & 3) + ((sizes >> 2) & 3) + (sizes & 3) + 3;
    if (count > (c.end - p) / entry) return false;
    for (uint64_t i = 0; i < count; ++i, p += entry)
        if (!MoveField(const_cast<uint8_t*>(b), p + width, width, start, plan, patches))
            return false;
    return true;
}

}  // namespace

// Compares exactly four bytes, so `type` needs no terminator. sidx and ssix count as fragment
// boxes here although CollectFragmentPatches takes patches from moof and mfra alone.
bool IsFragmentBox(const char* type) {
    return std::memcmp(type, "moof", 4) == 0 || std::memcmp(type, "mfra", 4) == 0 ||
           std::memcmp(type, "sidx", 4) == 0 || std::memcmp(type, "ssix", 4) == 0;
}

bool PlanFragmentRewrite(const TopBox* boxes, uint32_t count, uint64_t fileSize,
                         uint64_t newMovieSize, FragmentRewrite* out) {
    uint32_t m = 0;
    while (m < count && std::memcmp(boxes[m].type, "moov", 4) != 0) {
        // What precedes the movie atom stays put while what follows shifts, so a fragment box in
        // front of it rules out the plan.
        if (IsFragmentBox(boxes[m].type)) return false;
        ++m;
    }
    if (m == count) return false;
    uint32_t next = m + 1;
    // Free space directly behind the movie atom is not carried over; the new padding takes its
    // place.
    while (next < count && (std::memcmp(boxes[next].type, "free", 4) == 0 ||
                            std::memcmp(boxes[next].type, "skip", 4) == 0))
        ++next;
    FragmentRewrite plan;
    plan.movieStart = boxes[m].start;
    plan.restStart = next < count ? boxes[next].start : boxes[m].end;
    if (next == count && count > 0 && boxes[count - 1].end > plan.restStart)
        plan.restStart = boxes[count - 1].end;
    plan.fileSize = fileSize;
    plan.movieSize = newMovieSize;
    const uint64_t kBlock = 4096;
    uint64_t at = plan.movieStart + newMovieSize + kFragmentPadding;
    // Adds up to 4095 bytes so that the rest keeps its offset within a 4096-byte block. If `at` is
    // 1000 into a block and restStart 300, (300 + 4096 - 1000) % 4096 = 3396 is added, and 1000 +
    // 3396 = 4396 is again 300 into a block. Adding kBlock first keeps the subtraction from
    // wrapping.
    plan.padding = kFragmentPadding + (plan.restStart % kBlock + kBlock - at % kBlock) % kBlock;
    plan.newRestStart = plan.movieStart + newMovieSize + plan.padding;
    *out = plan;
    return true;
}

// With restStart 5000 and newRestStart 9096, position 5100 becomes 9196. Positions before
// movieStart stay, and those from movieStart up to restStart fail.
bool MovePosition(const FragmentRewrite& plan, uint64_t position, uint64_t* moved) {
    if (position < plan.movieStart) {
        *moved = position;
        return true;
    }
    if (position < plan.restStart) return false;
    uint64_t shifted = position - plan.restStart;
    if (shifted > UINT64_MAX - plan.newRestStart) return false;
    *moved = plan.newRestStart + shifted;
    return true;
}

bool CollectFragmentPatches(const uint8_t* bytes, uint64_t length, uint64_t start,
                            const FragmentRewrite& plan, M4AArray<OffsetPatch>* patches) {
    uint64_t pos = 0;
    bool broken = false;
    Child top;
    // `bytes` must hold exactly one top-level atom, and `start` is its position in the old file.
    if (!NextChild(bytes, &pos, length, &top, &broken) || top.end != length) return false;
    bool moof = Is(top, "moof");
    if (!moof && !Is(top, "mfra")) return true;
    pos = top.body;
    Child c;
    while (NextChild(bytes, &pos, top.end, &c, &broken)) {
        if (moof && Is(c, "traf")) {
            uint64_t in = c.body;
            Child t;
            while (NextChild(bytes, &in, c.end, &t, &broken))
                if (Is(t, "tfhd") && !PatchTfhd(bytes, t, start, plan, patches)) return false;
        } else if (!moof && Is(c, "tfra")) {
            if (!PatchTfra(bytes, c, start, plan, patches)) return false;
        }
    }
    // Also catches damage inside a traf, because the inner loop sets the same flag.
    return !broken;
}

// Changes `movie` in place and may stop halfway, so after false the bytes must be discarded.
bool MoveMovieOffsets(uint8_t* movie, uint64_t length, const FragmentRewrite& plan) {
    // Containers down to the sample tables: moov, trak, mdia, minf, stbl.
    static const char* const kPath[] = {"trak", "mdia", "minf", "stbl"};
    uint64_t pos = 0;
    bool broken = false;
    Child moov;
    if (!NextChild(movie, &pos, length, &moov, &broken)) return false;
    // Index 0 is the moov and index 4 an stbl. Each cursor already stands behind the child being
    // entered, so going back up a level resumes at the next sibling without recursion.
    Child level[5];
    uint64_t cursor[5];
    level[0] = moov;
    cursor[0] = moov.body;
    int depth = 0;
    while (depth >= 0) {
        Child c;
        if (!NextChild(movie, &cursor[depth], level[depth].end, &c, &broken)) {
            if (broken) return false;
            --depth;
            continue;
        }
        if (depth < 4 && Is(c, kPath[depth])) {
            ++depth;
            level[depth] = c;
            cursor[depth] = c.body;
        } else if (depth == 4) {
            // Tables are handled at the stbl level only; children off the path are stepped over
            // whole.
            if (Is(c, "stco") && !MoveChunkOffsets(movie, c, 4, plan)) return false;
            if (Is(c, "co64") && !MoveChunkOffsets(movie, c, 8, plan)) return false;
            if (Is(c, "saio") && !MoveSaio(movie, c, plan)) return false;
        }
    }
    return true;
}

namespace {

// The top-level atoms of an open file, read header by header.
void ScanTop(platform::File* f, uint64_t size, M4AArray<TopBox>* boxes) {
    uint64_t pos = 0;
    // Fewer than 8 bytes at the end cannot hold a header and are not listed. RewriteFragmented
    // still copies them, since it copies up to the file size.
    while (size - pos >= 8) {
        uint8_t h[16];
        uint64_t left = size - pos;
        size_t n = left >= 16 ? 16 : 8;
        if (!platform::Seek(f, pos) || platform::Read(f, h, n) != static_cast<long long>(n))
            ThrowEmpty();
        uint64_t length = Get(h, 4);
        uint64_t header = 8;
        if (length == 1) {
            if (left < 16) break;
            length = Get(h + 8, 8);
            header = 16;
            if (length == 0) length = left;
        } else if (length == 0) {
            length = left;
        }
        // A size that cannot be right ends the scan, leaving the atoms found so far in the list.
        if (length < header || length > left) break;
        TopBox b;
        b.start = pos;
        b.end = pos + length;
        std::memcpy(b.type, h + 4, 4);
        boxes->Add(b);
        pos = b.end;
    }
}

// Bytes of the file read into memory of their own, freed with the object.
struct Held {
    uint8_t* bytes = nullptr;
    ~Held() { Free(bytes); }
    void Read(platform::File* f, uint64_t at, uint64_t length) {
        // Frees the previous bytes and clears the pointer first, so a throw further down cannot
        // make the destructor free them twice.
        Free(bytes);
        bytes = nullptr;
        if (length > 0xFFFFFFFFu) ThrowEmpty();
        bytes = static_cast<uint8_t*>(Allocate(static_cast<size_t>(length ? length : 1)));
        if (!platform::Seek(f, at) ||
            platform::Read(f, bytes, static_cast<size_t>(length)) != static_cast<long long>(length))
            ThrowEmpty();
    }
};

// Every patch the fragments after the movie atom need.
bool CollectAll(platform::File* f, const M4AArray<TopBox>& boxes, const FragmentRewrite& plan,
                M4AArray<OffsetPatch>* patches) {
    // One buffer serves each atom in turn. Going through the boxes in file order also yields
    // patches in rising position, which the copy loop of RewriteFragmented depends on.
    Held held;
    for (uint32_t i = 0; i < boxes.count; ++i) {
        const TopBox& b = boxes.elements[i];
        if (b.start < plan.restStart) continue;
        if (std::memcmp(b.type, "moof", 4) != 0 && std::memcmp(b.type, "mfra", 4) != 0) continue;
        held.Read(f, b.start, b.end - b.start);
        if (!CollectFragmentPatches(held.bytes, b.end - b.start, b.start, plan, patches))
            return false;
    }
    return true;
}

// A file of its own on the path, closed with the object.
struct OpenFile {
    platform::File* f = nullptr;
    ~OpenFile() {
        if (f) platform::Close(f);
    }
};

}  // namespace

bool FragmentsCanMove(M4AFile& file) {
    OpenFile source;
    source.f = platform::Open(file.path, "rb");
    uint64_t size = 0;
    if (!source.f || !platform::Size(source.f, &size)) {
        file.status = kStatusOpenFailed;
        return false;
    }
    M4AArray<TopBox> boxes;
    ScanTop(source.f, size, &boxes);
    uint32_t m = 0;
    while (m < boxes.count && std::memcmp(boxes.elements[m].type, "moov", 4) != 0) ++m;
    FragmentRewrite plan;
    bool ok = m < boxes.count &&
              PlanFragmentRewrite(boxes.elements, boxes.count, size,
                                  boxes.elements[m].end - boxes.elements[m].start, &plan);
    if (ok) {
        // As if the new movie atom took the old one's place and the free
        // space after it: every position stays, and each must have a place.
        plan.movieSize = plan.restStart - plan.movieStart;
        plan.padding = 0;
        // Old and new start being equal, MovePosition returns each accepted position unchanged. No
        // patches arise, and failure can only come from malformed atoms or offsets into the
        // replaced range.
        plan.newRestStart = plan.restStart;
        Held movie;
        const TopBox& b = boxes.elements[m];
        movie.Read(source.f, b.start, b.end - b.start);
        M4AArray<OffsetPatch> patches;
        ok = MoveMovieOffsets(movie.bytes, b.end - b.start, plan) &&
             CollectAll(source.f, boxes, plan, &patches);
    }
    if (!ok) file.status = kStatusFragmentsFollow;
    return ok;
}

// Refusals return false with a status set, while read and write errors are thrown. In both cases
// the temporary is closed and file.stream is back to what it was.
bool RewriteFragmented(M4AFile& file, const uint8_t* movie, uint64_t length) {
    OpenFile source;
    source.f = platform::Open(file.path, "rb");
    platform::FileIdentity identity;
    platform::FileIdentity opened;
    uint64_t size = 0;
    // The path is opened anew, so its file must be proved the same one the save guard recorded;
    // otherwise the copy would come from another file.
    if (!source.f || !platform::Identify(source.f, &identity) ||
        !file.saveGuard.Opened(&opened) || !platform::SameFile(identity, opened) ||
        !platform::Size(source.f, &size)) {
        file.status = kStatusOpenFailed;
        return false;
    }
    M4AArray<TopBox> boxes;
    ScanTop(source.f, size, &boxes);
    FragmentRewrite plan;
    if (!PlanFragmentRewrite(boxes.elements, boxes.count, size, length, &plan)) {
        file.status = kStatusFragmentsFollow;
        return false;
    }
    Held newMovie;
    newMovie.bytes = static_cast<uint8_t*>(Allocate(static_cast<size_t>(length)));
    // The offsets are edited in this copy, so the caller's movie atom stays as it was if the
    // rewrite is refused.
    std::memcpy(newMovie.bytes, movie, static_cast<size_t>(length));
    M4AArray<OffsetPatch> patches;
    // The padding becomes one free atom with a 4-byte size field, hence its upper limit.
    if (!MoveMovieOffsets(newMovie.bytes, length, plan) ||
        !CollectAll(source.f, boxes, plan, &patches) || plan.padding > 0xFFFFFFFFu) {
        file.status = kStatusFragmentsFollow;
        return false;
    }

    // The copy's buffer: runs are copied in pieces of at most 4 MiB.
    const uint32_t kBuffer = 4u << 20;
    uint64_t largest = plan.movieStart > size - plan.restStart ? plan.movieStart
                                                               : size - plan.restStart;
    uint32_t bufferSize =
        largest < kBuffer ? static_cast<uint32_t>(largest ? largest : 1) : kBuffer;
    Held buffer;
    buffer.bytes = static_cast<uint8_t*>(Allocate(bufferSize));

    platform::Temporary* temporary = platform::CreateTemporaryBeside(file.path);
    if (!temporary) {
        file.status = kStatusOpenFailed;
        return false;
    }
    bool replaced = false;
    // CopyRange is given the file object, so the temporary's stream stands in for file.stream
    // during the copy and the original must be put back on every way out.
    M4AStream* kept = file.stream;
    try {
        platform::File* made = platform::OpenTemporary(temporary);
        if (!made) {
            file.status = kStatusOpenFailed;
            platform::CloseTemporary(temporary, true);
            return false;
        }
        try {
            file.stream = new M4AStream(made);
        } catch (...) {
            // Until the stream object exists nothing else would close `made`; afterwards
            // CloseStream does.
            platform::Close(made);
            throw;
        }
        CopyRange(&file, source.f, 0, plan.movieStart, buffer.bytes, bufferSize);
        file.stream->Write(newMovie.bytes, static_cast<size_t>(length));
        uint8_t header[8];
        Put(header, 4, plan.padding);
        std::memcpy(header + 4, "free", 4);
        file.stream->Write(header, 8);
        uint8_t zeros[4096];
        std::memset(zeros, 0, sizeof zeros);
        // The free atom's size includes its 8-byte header, so only the remainder is zeros. The
        // padding must be at least 8, or `left` would wrap.
        for (uint64_t left = plan.padding - 8; left > 0;) {
            size_t n = left < sizeof zeros ? static_cast<size_t>(left) : sizeof zeros;
            file.stream->Write(zeros, n);
            left -= n;
        }
        // What follows, with the patched fields written over as it goes
        // (the patches come in the order of their positions).
        uint64_t pos = plan.restStart;
        for (uint32_t i = 0; i < patches.count; ++i) {
            const OffsetPatch& p = patches.elements[i];
            // Patch positions refer to the old file. With pos 5000 and an 8-byte patch at 5040, 40
            // bytes are copied, the new value is written, and copying resumes at 5048.
            CopyRange(&file, source.f, pos, p.at - pos, buffer.bytes, bufferSize);
            uint8_t value[8];
            Put(value, p.width, p.value);
            file.stream->Write(value, p.width);
            pos = p.at + p.width;
        }
        CopyRange(&file, source.f, pos, size - pos, buffer.bytes, bufferSize);
        // On disk before it replaces the old file.
        file.stream->Flush();
        bool closed = file.CloseStream();
        // Restored before the result is tested, so that the handler below finds nothing left to
        // close when this throws.
        file.stream = kept;
        if (!closed) ThrowEmpty();
        // Needs the source still open, so it comes before the close below.
        if (!platform::CopyIdentity(source.f, temporary)) {
            file.status = kStatusReplaceFailed;
            platform::CloseTemporary(temporary, true);
            return false;
        }
        platform::Close(source.f);
        // Cleared so that the destructor does not close the handle a second time.
        source.f = nullptr;
        switch (platform::ReplaceWithTemporary(temporary, file.path, identity, &file.saveLock)) {
        case platform::ReplaceOutcome::kReplaced:
            replaced = true;
            break;
        // Another program changed the file meanwhile; sourceChanged tells the caller that the
        // handle is to be released, not tried again.
        case platform::ReplaceOutcome::kSourceChanged:
            file.sourceChanged = true;
            file.status = kStatusOpenFailed;
            break;
        case platform::ReplaceOutcome::kFailed:
            file.status = kStatusReplaceFailed;
            break;
        }
    } catch (...) {
        // True only if the failure came while the temporary's stream was installed.
        if (file.stream != kept) {
            file.CloseStream();
            file.stream = kept;
        }
        platform::CloseTemporary(temporary, true);
        throw;
    }
    platform::CloseTemporary(temporary, !replaced);
    if (!replaced) return false;
    // The save's checks after the last write look for the new file.
    platform::FileIdentity now;
    // If the path cannot be identified, the old identity stays recorded and the rewrite still
    // counts as done.
    if (platform::IdentifyPath(file.path, &now)) file.saveGuard.SetOpened(now);
    return true;
}

}  // namespace velmor
