// The save planner: a pure function from the layout of a file's top-level
// atoms and the size of the new movie atom to the list of steps that move the
// new movie atom into the file. It reads and writes nothing; the executor
// (save_exec.h) runs the steps through the io layer.
//
// The rules every plan follows:
//  - The new movie atom fills the place it is given: a free atom (8-byte
//    header) keeps its size and becomes the movie atom, the room the movie
//    atom does not need being a free atom inside it, at its end (padding that
//    later saves grow into). No top-level size field changes, so a write cut
//    short or lost in a power cut never leaves a size that lands on no atom.
//  - Its first child is a free atom carrying the mark and the movie atom's
//    own position: it tells a later save that a second movie atom, or an
//    atom whose type is half "moov" and half "free", is a leftover of a save.
//  - The bytes are written once, then synced before they become live; the
//    switch is one type write of one header, then synced. A movie atom that
//    lies before the live one is written under a "free" header and switched
//    to "moov" (readers find it first from then on); the live one is hidden
//    afterwards without a sync of its own, since readers find the new one
//    first whether or not the hide reached the disk. A movie atom that lies
//    after the live one is written as "moov" directly (readers still find
//    the live one first), and the switch is the hide of the live one; where
//    its mark would not share a page with its header (a power cut could keep
//    one without the other) it is written under "free" and switched instead,
//    with a third sync.
//  - The place of the live movie atom is not written in this save: only its
//    header's type changes. Readers that began before the save read its
//    bytes as they were; a later save may reuse the place. So the file
//    alternates between two places for the movie atom.
//  - A free atom before the media that holds two movie atoms with room to
//    grow is split: the
//    new movie atom takes its start, and a free header written into its
//    payload beforehand (synced with the copy) makes the rest a free atom
//    for the next save. The switch then changes the header's size with its
//    type, in one write of 8 bytes inside one sector, to a size that differs
//    from the old one in a single byte, so that a write cut short leaves the
//    old free atom, a free atom of the new size (followed by the rest), or a
//    type half switched; never a size that lands on no atom. This keeps two
//    places before the media, and fast start, through repeated saves. A
//    free atom before a live movie atom that lies before the media is not
//    split: it and the live one's place are the two places, and saves that
//    alternate between two sizes (a change and its undoing) keep one
//    layout.
//  - Space at the end of the file that holds nothing is cut off (and the
//    cut synced) before a movie atom is written there, so that the write
//    begins at the end of the file and any part of it that a stop leaves is
//    space that holds nothing (its header, written last, still zero). A save finds such space only when one before it
//    stopped, or when the movie atom outgrew the free atom left at the end.
#ifndef VELMOR_FILE_SAVE_PLAN_H
#define VELMOR_FILE_SAVE_PLAN_H

#include <cstdint>

namespace velmor {
namespace saveplan {

// The free atom that begins every placed movie atom: header, mark, position.
const uint64_t kMarkSize = 24;
extern const uint8_t kMark[8];
// A movie atom that comes back before the media leaves this much room inside
// itself for the growth of later saves; a smaller free atom there is not
// taken (the file would lose fast start again at the next growth).
const uint64_t kFrontSlack = 4096;
// The padding of a movie atom placed at the end of the file.
const uint64_t kEndPadding = 4096;
// A split free atom leaves at least this much room inside the new movie
// atom, and the rest takes at least a movie atom of the same size.
const uint64_t kSplitSlack = 1024;
// The unit a power cut keeps or loses.
const uint64_t kPage = 4096;
const uint64_t kMax32 = 0xFFFFFFFFu;

enum AtomKind : uint8_t {
    kContent,  // anything that is neither free space nor a movie atom
    kFree,     // free space: free, skip, or a remnant of a switch cut short
    kMovie,
};

struct TopAtom {
    uint64_t start;
    uint64_t size;
    AtomKind kind;
    // An 8-byte header whose size field gives the atom's size: a movie atom
    // goes there without a change of any size field (a 16-byte header would
    // need one).
    bool shortHeader;
};

struct Layout {
    const TopAtom* atoms = nullptr;
    uint32_t count = 0;
    uint32_t live = 0;        // index of the live movie atom (the first one)
    uint64_t fileSize = 0;
    uint64_t firstMedia = 0;  // start of the first atom holding media, or the file's size
    // Where the space that holds nothing at the end of the file begins
    // (after the last atom that is not free space, or the file's size when
    // the file ends in a cut-off atom holding content).
    uint64_t endStart = 0;
    // Where fragments follow the movie atom: no movie atom is placed at or
    // after this position, nor at the end of the file (readers must meet it
    // before the first fragment).
    uint64_t fence = UINT64_MAX;
};

enum StepOp : uint8_t {
    kTruncate,   // the file's size becomes `at`
    kWriteMovie, // the new movie atom at `at`, `length` bytes, header type `type`
    kSync,
    kSetType,    // the header at `at` gets the type `type` (its size stays)
    kWriteFree,  // a free header at `at` of size `length`, into free space
    kSetHeader,  // the header at `at` gets the size `length` and the type `type`
};

struct Step {
    StepOp op;
    uint64_t at;
    uint64_t length;
    char type[4];
    // kWriteMovie: the header goes in last. Inside the file a write cut
    // short leaves the mark and the old header, or a type half switched;
    // past its end it leaves eight zero bytes (an atom that runs to the end
    // of the file and names no type), which every reader passes over, where
    // a header written first would leave a movie atom cut off that some
    // readers refuse the whole file for.
    bool headerLast;
    // kWriteMovie: the header is not written (a split: the switch sets it).
    bool noHeader;
};

enum Place : uint8_t {
    kFront,   // before the media, for a movie atom that lay behind it
    kBefore,  // a free atom before the live movie atom
    kAfter,   // a free atom after the live movie atom
    kEnd,     // the end of the file
};

const uint32_t kMaxSteps = 10;

struct Plan {
    Place place = kEnd;
    uint64_t at = 0;
    uint64_t size = 0;        // the new movie atom, its padding included
    uint64_t padding = 0;     // the free atom at its end (0: none)
    uint64_t rest = 0;        // a split: the free atom after it (0: none)
    bool fastStart = false;   // the new movie atom lies before the media
    // Fenced by fragments and no free atom before the fence holds it: the
    // plan has no steps, and the file is to be written anew.
    bool noRoom = false;
    uint32_t syncs = 0;
    Step steps[kMaxSteps];
    uint32_t stepCount = 0;
};

// Big-endian fields of headers.
uint32_t Get32(const uint8_t* b);
uint64_t Get64(const uint8_t* b);
void Put32(uint8_t* b, uint64_t v);  // the low 32 bits of v
void Put64(uint8_t* b, uint64_t v);

// The size a split gives the movie atom in a free atom of `room` bytes: the
// least in [least, most], below `room`, that differs from `room` in a single
// byte of its 32-bit size field; 0 when there is none.
uint64_t SplitSize(uint64_t room, uint64_t least, uint64_t most);

// Whether a place of `room` bytes takes a movie atom of `core` bytes (its
// mark included, no padding): exactly, or with a free atom of at least 8
// bytes after it.
bool Fits(uint64_t room, uint64_t core);

// How many bytes the write of the movie atom puts into the file: all of it
// up to the header of its padding, whose payload is left as it is inside
// the file and written (zeros) past its end.
uint64_t WriteLength(const Plan& plan);

// The bytes of that write, in three parts: the head (the header, of size
// plan.size and type `type`, and the mark with the position: 8 + kMarkSize
// bytes), the new movie atom's children (from Children), and the tail (the
// padding's header, with zeros up to WriteLength: at most kMaxTail bytes),
// whose length MovieTail returns.
const uint64_t kHead = 8 + kMarkSize;
const uint64_t kMaxTail = kEndPadding;
void MovieHead(const Plan& plan, const char* type, uint8_t* out);
uint64_t MovieTail(const Plan& plan, uint8_t* out);

// The children of a serialised movie atom without what an earlier save
// added: a free atom with the mark at their start and the free atoms at
// their end. `movie` begins with its 8-byte header; false when its children
// do not fill it.
bool Children(const uint8_t* movie, uint64_t length, uint64_t* from, uint64_t* to);

// The plan for a new movie atom of `core` bytes (header, mark and children,
// no padding). False when the layout gives it no place (a size beyond 32
// bits): nothing is to be written.
bool MakePlan(const Layout& layout, uint64_t core, Plan* plan);

}  // namespace saveplan
}  // namespace velmor

#endif
