// The Nero chapter list (moov.udta.chpl): a start time in units of 100
// nanoseconds and a title of up to 255 bytes for each chapter.
#ifndef VELMOR_ATOMS_CHAPTER_ATOMS_H
#define VELMOR_ATOMS_CHAPTER_ATOMS_H

#include "atoms/structure_atoms.h"

namespace velmor {

// Version 1 (what every writer of the list writes) has four reserved bytes
// between the flags and the 8-bit chapter count; other versions have the
// count right after the flags. A new list is version 1.
class M4AChplAtom : public M4AVersionedAtom {
public:
    M4AChplAtom();

    // Ticks per second of the start times.
    static const uint64_t kTimeScale = 10000000;
    static const uint32_t kMaxTitle = 255;
    static const uint32_t kMaxChapters = 255;

    // The table (startTime, title), null for a list kept as raw bytes.
    M4ATableProperty* Chapters() const { return IsKeptRaw() ? nullptr : chapters_; }

protected:
    void AddLayout(bool wide) override;
    uint8_t DefaultVersion() const override { return 1; }

private:
    M4AProperty* count_ = nullptr;
    M4ATableProperty* chapters_ = nullptr;  // null until the layout is known
};

}  // namespace velmor

#endif
