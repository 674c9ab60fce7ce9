// The save executor: reads the layout of a file's top-level atoms for the
// planner (save_plan.h) and runs a plan's steps through the io layer. It is
// the one commit routine of every layout: the planner decides, this writes.
#ifndef VELMOR_FILE_SAVE_EXEC_H
#define VELMOR_FILE_SAVE_EXEC_H

#include <cstdint>

#include "file/save_plan.h"
#include "foundation/array.h"
#include "io/byte_io.h"

namespace velmor {

// The top-level atoms of a file as a save sees them.
class SaveLayout {
public:
    struct Box {
        uint64_t start;
        uint64_t end;
        char type[4];
        uint32_t header;
    };

    explicit SaveLayout(M4AStream& stream) : s_(stream) {}

    M4AArray<Box> boxes;
    uint64_t fileSize = 0;
    uint64_t trailStart = 0;    // bytes from here on form no atom
    bool trailContent = false;  // they are a cut-off atom holding content
    bool trailWide = false;
    bool trailFragment = false;  // and that atom is a fragment (moof, say)
    // A save was at work: a mark stands in the file (a movie atom's, naming
    // its own position, or a free atom's after it as earlier saves left it).
    bool marksSeen = false;

    void Scan();
    void Read(uint64_t at, void* b, uint32_t n);
    uint32_t MovieCount() const;
    int Movie(uint32_t nth) const;
    // Free space: free and skip atoms, and the remnant of a switch cut short
    // where a mark shows that a save was at work (elsewhere such a type is
    // only an unknown atom, kept like any other).
    bool Dead(uint32_t i) const;
    uint64_t FirstMedia() const;
    uint64_t LastLiveEnd() const;
    // Where space that holds nothing at the end of the file begins.
    uint64_t EndStart() const { return trailContent ? fileSize : LastLiveEnd(); }
    // True when two movie atoms stand and a mark shows a save left them.
    bool InterruptedMove();
    // The layout for the planner; `atoms` holds its atoms.
    saveplan::Layout ForPlanner(M4AArray<saveplan::TopAtom>* atoms) const;

private:
    // Whether the atom at `at` begins with the mark naming its own position.
    bool MarkedAt(const Box& b);
    // Whether a free atom carries the mark of an earlier save, and the
    // position it names.
    bool TailMark(const Box& b, uint64_t* names);

    M4AStream& s_;
};

// A top-level header's type becomes `type`, its size staying, in one write
// where the header lies in one sector (else the type alone).
void SetTopType(SaveLayout& layout, M4AStream& stream, uint64_t at, const char* type);
// Writes `n` bytes at `at`.
void WriteTopBytes(M4AStream& stream, uint64_t at, const uint8_t* bytes, uint64_t n);
// Readies the end of the file for bytes written past it, as a movie atom
// placed at the end has it: the atom at the end says its real length (one
// cut off or running to the end would swallow them), and the space that
// holds nothing at the end is cut off, synced. The layout is scanned again.
void PrepareAppend(SaveLayout& layout, M4AStream& stream);

// Saves the movie atom `movie` (`length` bytes, serialised with an 8-byte
// header) into the file of `stream`: finishes what a stopped save left,
// plans, and runs the plan. Raises the empty error when the file gives the
// movie atom no place or a write fails; the file is whole either way. With
// `planOut` the plan that ran is handed back. Where fragments follow the
// movie atom (`fenced`), nothing is placed at or after the first of them:
// false when the movie atom fits nowhere before it, with nothing written but
// what a stopped save left to finish.
bool SaveMovieAtom(M4AStream& stream, const uint8_t* movie, uint64_t length,
                   saveplan::Plan* planOut = nullptr, bool fenced = false);

}  // namespace velmor

#endif
