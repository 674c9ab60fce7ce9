// Shared pieces of the fuzz targets and of the test that replays their
// findings: the input as a file (the library takes paths), tag reads through
// the exports, the media chunks of a file, and the check each target makes.
#ifndef VELMOR_FUZZ_SUPPORT_H
#define VELMOR_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "velmor.h"

namespace velmor_fuzz {

typedef std::vector<uint8_t> Bytes;

// The folder of the scratch files. Unless set, a private folder made on first
// use in the system's temporary folder.
void SetScratchDir(const std::string& dir);
// A file name inside the scratch folder.
std::string ScratchPath(const char* name);
bool WriteBytes(const std::string& path, const uint8_t* data, size_t size);
Bytes ReadBytes(const std::string& path);
// The library's UTF-16 form of a path (the scratch paths are ASCII).
std::u16string Wide(const std::string& path);

// A file object with its atom tree read, as WriteM4A reads it but without the
// track checks of ReadM4A, usable as a handle by the get exports; null when
// the tree does not read. CloseTree releases it without saving.
void* OpenTree(const std::string& path);
void CloseTree(void* handle);

// Calls every get export on an open handle (all 51 codes, every picture, the
// freeform names found in the file), touching every byte they hand out.
void ReadEveryTag(void* handle, const std::string& path);

// The bytes of every chunk that lies inside a top-level mdat, by track
// position and chunk number; false when the file does not open. (Chunks whose
// offsets point elsewhere, into the movie atom say, are not media: a save may
// change those bytes.) With `otherThanTextById`, by track ID instead of
// position and without the text tracks, which a chapter change replaces.
typedef std::map<std::pair<uint32_t, uint32_t>, Bytes> Chunks;
bool CollectChunks(const std::string& path, Chunks* chunks, bool otherThanTextById = false);
// Whether every chunk of `before` is in `after` with the same bytes.
bool SameMedia(const Chunks& before, const Chunks& after);

// ------------------------------------------------ an independent atom walker

// The checks read the files they compare with this small walker of their
// own, not with the library's tree, so that a fault of the reading code
// cannot hide a fault of the writing code.
struct Atom {
    uint64_t start = 0;      // the atom's bytes in the file
    uint64_t end = 0;
    uint32_t header = 0;     // 8, or 16 for a 64-bit size; 16 more for a uuid
    char type[4] = {0, 0, 0, 0};
    bool wide = false;       // the size is in the 64-bit field
    bool sizeZero = false;   // a size field of 0: the atom runs to the end of the file
    bool container = false;  // its children were walked
    uint64_t body = 0;       // where the children start (after a meta's version and flags)
    uint64_t trailing = 0;   // the bytes [trailing, end) after the children form no atom
    std::vector<Atom> children;
    bool Is(const char* t) const;
    std::string Type() const;
};

// The whole file as the root, whose children are the top-level atoms. An
// atom whose size is below its header or reaches past its parent's end ends
// the walk of that parent: it and the bytes after it are the trailing bytes;
// so does a size of 0 below the top level (at the top level, a size of 0 in
// the 32-bit or the 64-bit field runs to the end of the file).
// The container types walked: moov, trak, mdia, minf, dinf, stbl, edts,
// mvex, udta and meta (a meta whose first child, an hdlr, starts right after
// its header has no version and flags).
Atom WalkAtoms(const Bytes& file);
// The first child of a type, or null.
const Atom* FirstChild(const Atom& parent, const char* type);

// The chunks of one track as its sample tables say: offsets and sizes. The
// tables are those of trak.mdia.minf.stbl, or, when that path does not walk,
// the first atoms of their types found by type inside the trak. `known` is
// false when the tables are missing, do not parse or name more samples in
// chunks than the sample sizes hold (as far as the bytes of their table go).
struct TrackChunks {
    bool known = false;
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> sizes;
};
// One entry per trak child of the movie atom, in order.
std::vector<TrackChunks> WalkChunks(const Bytes& file, const Atom& moov);

// What differs where the file `after` must have kept the file `before`; an
// empty text when nothing does.
// After a save of tags: every atom outside moov.udta.meta.ilst (the first of
// each) is byte-identical, apart from the size fields of the ilst's
// ancestors, the modification time in mvhd, the buffer size and bit rates of
// the esds decoder configurations (with the lengths of the descriptors around
// them that claim more bytes than there are), the size fields of 0 below the
// movie atom, the handler type that the meta's hdlr is
// stamped with and the free space; the top-level atoms
// other than moov and free space are kept in order (the size field of one
// that ran to the end of the file, or was cut off there, may be set); every
// chunk that lay in a top-level mdat has its bytes where the new tables say.
std::string KeptBySave(const Bytes& before, const Bytes& after);
// After an optimize: ftyp, moov, the top-level udta atoms and the other
// top-level atoms that are neither mdat nor free space, in that order, each
// byte-identical apart from the modification time in mvhd and the entries of
// stco and co64; then one mdat, then the bytes after the last atom of the
// source; every chunk of the source has its bytes where the new tables say.
std::string KeptByOptimize(const Bytes& before, const Bytes& after);

// The check of each target on one input, given as bytes. Each returns what
// went wrong, or an empty text. Crashes, leaks and hangs show through the
// sanitizers and the fuzzer; these checks add what the library must keep:
// read: ReadM4A, every get and CloseM4A, or every get through the tree when
//   ReadM4A refuses (nothing to report but a crash);
// save: a refused WriteM4A leaves the file as it was; a save reads back with
//   the values just set, every media chunk unchanged and everything else
//   kept as KeptBySave says;
// optimize: a refused OptimizeM4A leaves the source as it was; a done one
//   keeps every media chunk and every tag, and everything KeptByOptimize
//   says.
std::string CheckRead(const uint8_t* data, size_t size);
std::string CheckSave(const uint8_t* data, size_t size);
std::string CheckOptimize(const uint8_t* data, size_t size);

}  // namespace velmor_fuzz

#endif
