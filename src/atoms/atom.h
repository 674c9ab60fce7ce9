// The atom base: header, properties, expected children, children; reading a
// subtree, writing it back, defaults for new atoms, and search by path.
#ifndef VELMOR_ATOMS_ATOM_H
#define VELMOR_ATOMS_ATOM_H

#include <cstdint>

#include "io/byte_io.h"
#include "io/source_bytes.h"
#include "foundation/array.h"
#include "properties/property.h"

namespace velmor {

// Six bytes, held by value: an atom's list of them needs no heap block per
// entry (and none at all for one entry).
struct M4AExpectedChild {
    char type[4];  // the four bytes, not terminated
    bool mandatory;
    bool onlyOne;
};

class M4AAtom {
public:
    M4AAtom();
    // A generic atom of the given type (unknownType set).
    explicit M4AAtom(const char* type, bool unknown);
    virtual ~M4AAtom();
    M4AAtom(const M4AAtom&) = delete;
    M4AAtom& operator=(const M4AAtom&) = delete;

    virtual void CreateDefaults();
    // Reads the body; the header has been consumed and the positions set.
    virtual void Read();
    virtual void StartWrite(bool use64);
    // Writes the atom at the current position. An atom read from the file
    // whose fields, children and raw bytes nobody changed is written back
    // byte for byte from the source bytes of its tree (sizes in the form they
    // had, counts as they stood); one whose only changes lie in its
    // descendants keeps its own bytes around the children and gets a new
    // size. Everything else is written field by field (WriteAtom).
    void Write();
    virtual void EndWrite(bool use64);

    // Whether this atom itself changed since it was read: a field of its
    // property list, its children (added, removed, reordered) or its type.
    // New atoms, which were never read, count as changed.
    bool IsChanged() const;
    // Whether this atom or anything below it changed.
    bool IsSubtreeChanged() const;
    // Records a change that no setter saw (children, type, raw bytes).
    void MarkChanged() { changed_ = true; }
    // Forgets every change recorded in the subtree: what was read counts as
    // unchanged (the file object calls it once the tree is read).
    void ForgetChanges();
    // The range the atom was read from, when it was.
    bool HasSource() const { return hasSource_; }
    uint64_t SourceStart() const { return sourceStart_; }
    uint64_t SourceEnd() const { return sourceEnd_; }
    // The root's copy of the source bytes (not owned), through which clean
    // atoms are written back; null leaves every atom written field by field.
    void SetSourceBytes(const M4ASourceBytes* bytes) { Extras().sourceBytes = bytes; }

    // Decodes every table of the subtree whose rows wait to be decoded and
    // fetches every payload left in the file (waiting items made), walked
    // with an explicit stack so that a deep tree cannot exhaust the call
    // stack: afterwards nothing of the subtree needs its file.
    void LoadDeferredValues();
    // The same for this atom alone: its fields, tables' rows, large values.
    void FetchWaitingValues();

    // Reads one atom at the current position as a child of `parent`; null
    // when no atom fits there (end of file, a size smaller than the header,
    // or an end beyond the parent's end).
    static M4AAtom* ReadNextAtom(M4AByteIO* file, M4AAtom* parent);

    // Reads `count` properties from `first`; false once a read carried the
    // position past the end of the atom.
    bool ReadProperties(uint32_t first = 0, uint32_t count = kAll);
    void WriteProperties(uint32_t first = 0, uint32_t count = kAll);
    bool ReadChildAtoms();
    void SeekToEnd();

    // For Read overrides: reads properties like ReadProperties; when they run
    // past the atom, the whole payload is kept as raw bytes instead (written
    // back unchanged) and false is returned.
    bool ReadPropertiesOrKeepRaw(uint32_t first = 0, uint32_t count = kAll);
    // For Read overrides: keeps any bytes between the position and the end
    // of the atom as its trailing raw block, then moves to the end.
    void KeepTrailingBytes();

    const M4AExpectedChild* LookupExpectedChild(const char* type) const;
    void AddProperty(M4AProperty* property);
    void AppendVersionFlags();
    M4ABytesProperty* AppendReservedBytes(const char* name, uint32_t size);
    void DeclareChild(const char* type, bool mandatory, bool onlyOne);
    void InsertChildAt(M4AAtom* child, uint32_t index);
    void AppendChild(M4AAtom* child);
    void DetachChild(M4AAtom* child);
    // Destroys, in one pass, the children whose entry in `drop` (one per
    // child) is nonzero.
    void DestroyChildren(const M4AArray<uint8_t>& drop);
    // Takes the four bytes at `type` as they are, zero bytes included (null
    // gives four zero bytes).
    void SetType(const char* type);

    uint8_t GetVersion() const;
    void SetVersion(uint8_t value);
    uint32_t GetFlags() const;
    void SetFlags(uint32_t value);

    M4AAtom* LocateAtom(const char* path);
    bool LocateProperty(const char* path, M4AProperty** property,
                        uint32_t* index);
    M4AAtom* LocateChildAtom(const char* path);
    bool LocateChildProperty(const char* path, M4AProperty** property,
                             uint32_t* index);
    // Does the first component of `path` name this atom's type? As
    // MatchComponent, except that a type holding a zero byte (a damaged
    // header) is not named by a longer component ("udta" does not name
    // "udt\0"), and the type of a generic atom is matched with letter case
    // ("ilst" does not name "Ilst"). A component "*" names every type.
    bool MatchesType(const char* path) const;

    // Accessors.
    const char* GetType() const { return type_; }
    // Exact comparison with the four bytes at `type`, zero bytes included.
    bool IsType(const char* type) const;
    bool IsUnknownType() const { return unknownType_; }
    M4AAtom* GetParent() const { return parent_; }
    void SetParent(M4AAtom* parent) { parent_ = parent; }
    M4AByteIO* GetFile() const { return file_; }
    void SetFile(M4AByteIO* file) { file_ = file; }
    uint32_t ChildCount() const { return children_.count; }
    // The child at `i`; a child still waiting in the item table (see
    // DefersChildren) is made from its bytes now and kept.
    M4AAtom* Child(uint32_t i) const {
        M4AAtom* child = children_[i];
        return child ? child : MakeWaitingChild(i);
    }
    // The child at `i` when it is an atom object already; null while it
    // waits in the item table.
    M4AAtom* LoadedChild(uint32_t i) const { return children_[i]; }
    // Whether the child at `i` is a generic atom, and whether its type is
    // exactly the four bytes at `type`, without making it.
    bool IsChildUnknownType(uint32_t i) const;
    // Copies the four type bytes of the child at `i` to `type`, without
    // making it.
    void CopyChildType(uint32_t i, char* type) const;
    bool IsChildType(uint32_t i, const char* type) const;
    // A copy of the child at `i` made from its bytes for a caller that reads
    // it once (owned by the caller, whose parent is this atom but which is
    // not among its children); null when the child is already an atom
    // object (LoadedChild gives it). Walking a long item list this way keeps
    // one item at a time.
    M4AAtom* ReadChildCopy(uint32_t i) const;
    uint32_t IndexOfChild(const M4AAtom* child) const;  // UINT32_MAX if absent
    // The child number `n` among the children of exactly the four bytes
    // `type`, or null. The last one found is remembered, so that walking
    // them in order (the pictures of covr) takes one pass, not one per call.
    M4AAtom* NthChildOfType(const char* type, uint32_t n) const;
    uint32_t PropertyCount() const {
        PrepareProperties();
        return properties_.count;
    }
    M4AProperty* Property(uint32_t i) const {
        PrepareProperties();
        return properties_[i];
    }
    // Whether the property list waits to be made (see BuildProperties).
    bool ArePropertiesPending() const { return propertiesPending_; }
    M4AProperty* FindPropertyByName(const char* name) const;
    const uint8_t* ExtendedType() const;
    // Bytes the layout does not describe, written back after the children.
    uint32_t TrailingSize() const { return extras_ ? extras_->trailingSize : 0; }
    const uint8_t* TrailingBytes() const { return extras_ ? extras_->trailing : nullptr; }
    // True when the payload could not be parsed and is kept as raw bytes.
    bool IsKeptRaw() const { return keptRaw_; }
    // Gives a new generic atom (one whose layout nobody describes) its
    // payload, written after its header as the trailing block.
    void SetRawPayload(const uint8_t* data, uint32_t size);

    uint64_t startPosition = 0;
    uint64_t endPosition = 0;
    uint64_t payloadSize = 0;
    uint32_t headerSize = 0;  // bytes of the header as read (8, 16, 24, 32)
    // The size field read was 0: the atom ran to the end of the file.
    bool sizeFieldZero = false;

    static const uint32_t kAll = UINT32_MAX;

protected:
    // The field-by-field write: header, properties, children, trailing
    // bytes, then the size.
    virtual void WriteAtom();
    // Whether a clean copy of this atom from its source bytes may stand for
    // it (false where the bytes are not the atom's own: the media data).
    virtual bool CopiesSourceBytes() const { return true; }
    // Whether the children read from a file are kept only as a row of the
    // item table (type, place, size) until something asks for them: an item
    // list of a million items keeps no atom objects for items nobody asks
    // about, and writes those back from their source bytes.
    virtual bool DefersChildren() const { return false; }
    // Before a subtree read from `view`, a stream in memory about to go, is
    // bound to `io`: fetches whatever of this atom waits in the view (its
    // fields, its tables' rows, its large values). An override may leave its
    // fields waiting instead, where the kept bytes of `io` hold them.
    virtual void Unbind(M4AByteIO* view, M4AByteIO* io);
    // An atom whose propertiesPending_ is set makes its property list, and
    // reads into it whatever it kept of its payload, only when the list is
    // first used (any access to the properties goes through
    // PrepareProperties): an atom nobody asks about keeps no field objects.
    // The override clears propertiesPending_.
    virtual void BuildProperties() { propertiesPending_ = false; }
    void PrepareProperties() const {
        if (propertiesPending_) const_cast<M4AAtom*>(this)->BuildProperties();
    }

    // Keeps [from, endPosition) as the trailing block.
    void CaptureTrailing(uint64_t from);
    // Discards the parsed state and keeps the whole payload raw.
    void KeepPayloadRaw();
    void WriteTrailing();

    // A child that is not an atom object yet: its four type bytes, its
    // length (an 8-byte header with a 32-bit size field, under 2 GiB), with
    // kUnknownBit set when the factory makes it a generic atom, where it was
    // read from and where it lies now (a save moves it).
    struct WaitingChild {
        char type[4];
        uint32_t sizeAndKind;
        uint64_t sourceStart;
        uint64_t position;
        uint32_t Size() const { return sizeAndKind & ~kUnknownBit; }
        bool Unknown() const { return (sizeAndKind & kUnknownBit) != 0; }
    };
    static const uint32_t kUnknownBit = 0x80000000u;

    // What few atoms have (a uuid's extended type, trailing bytes, the
    // root's source bytes, a search cursor) lives in a block of its own,
    // made when first needed: an item list holds a million atoms of which
    // nearly none needs these.
    struct ExtraState {
        uint8_t extendedType[16] = {0};
        uint8_t* trailing = nullptr;
        uint32_t trailingSize = 0;
        uint64_t trailingStart = 0;
        uint64_t trailingLength = 0;
        const M4ASourceBytes* sourceBytes = nullptr;
        // NthChildOfType's last answer: the child's place and its rank among
        // those of cursorType; cursorChild is kNoCursor once the children (or
        // a child's type) changed.
        uint32_t cursorChild = UINT32_MAX;
        uint32_t cursorRank = 0;
        char cursorType[4] = {0, 0, 0, 0};
        // The item table: empty, or one row per child, whose row is live
        // where the child's pointer is null.
        M4AArray<WaitingChild> waiting;
        // What the waiting children were read from (not owned), and its
        // stream then.
        M4AByteIO* waitingIO = nullptr;
        uint64_t waitingSerial = 0;
        // The file's size then, which a header with a size field of 0 below
        // an item is measured against.
        uint64_t waitingFileSize = 0;
    };
    ExtraState& Extras() const;
    void ForgetCursor() {
        if (extras_) extras_->cursorChild = kNoCursor;
    }

    M4AByteIO* file_ = nullptr;
    M4AAtom* parent_ = nullptr;
    M4AArray<M4AProperty*> properties_;
    M4AArray<M4AExpectedChild> expectedChildren_;
    M4AArray<M4AAtom*> children_;
    mutable ExtraState* extras_ = nullptr;
    uint64_t sourceStart_ = 0;
    uint64_t sourceEnd_ = 0;
    uint32_t sourceHeaderSize_ = 0;
    char type_[5];
    bool unknownType_ = false;
    bool keptRaw_ = false;
    // The root records its trailing bytes by position only (they may be a
    // large cut-off media block); everything else keeps them in memory.
    bool trailingByPositionOnly_ = false;
    bool changed_ = false;
    bool hasSource_ = false;
    bool propertiesPending_ = false;
    static const uint32_t kNoCursor = UINT32_MAX;

private:
    const M4ASourceBytes* TreeSourceBytes() const;
    // The row of the item table for the child at `i`, or null when the child
    // is an atom object.
    const WaitingChild* WaitingRow(uint32_t i) const;
    // Reads the child of row `row` from its bytes (the kept source bytes, or
    // else the stream it was read from while that is still the same stream),
    // placed where the row says it lies now; the caller owns it.
    M4AAtom* ReadWaiting(const WaitingChild& row) const;
    M4AAtom* MakeWaitingChild(uint32_t i) const;
    // After a child read at `p` into `child`: keeps it as a row of the item
    // table instead when it may wait there; true when it was dropped.
    bool LetChildWait(M4AAtom* child);
    // Writes a waiting child back from its source bytes at the position;
    // false when those are not kept (the caller then makes it and writes it).
    bool WriteWaiting(uint32_t i);
    // Gives the atoms of a subtree copied whole the positions they now have.
    void ShiftPositions(uint64_t newStart);
    // The source range of the child at `i`; false when it was not read.
    bool ChildSource(uint32_t i, uint64_t* start, uint64_t* end) const;
    // Writes the child at `i`, a waiting one from its source bytes.
    void WriteChild(uint32_t i);
    bool ChildMatches(uint32_t i, const char* path) const;
    static bool TypeMatches(const char* type, bool unknown, const char* path);
    // Moves every position and source position of a subtree read from a
    // view of its bytes (`view`, or null when it was read from the file) to
    // those of the file, and binds it to `io`; what waits in the view is
    // fetched first or, where the kept bytes of `io` hold it, left waiting
    // there (Unbind).
    void Rebind(M4AByteIO* io, M4AByteIO* view, uint64_t sourceBase, uint64_t positionBase);
    // Whether this atom or one below it was read with a size field of 0.
    bool HoldsSizeFieldZero() const;
    // Writes the atom from its source bytes, wholly or around its children;
    // false when that is not possible and nothing was written.
    bool WriteFromSource();

public:
    // Position and length of the trailing block as read (all atoms).
    uint64_t TrailingStart() const { return extras_ ? extras_->trailingStart : 0; }
    uint64_t TrailingLength() const { return extras_ ? extras_->trailingLength : 0; }
};

// The factory: a new atom for the first four bytes of `type` (the root for a
// null type); unknown types give a generic atom. `file` is used only by the
// cprt atom, which looks ahead to choose between its two layouts.
M4AAtom* CreateAtom(M4AByteIO* file, const char* type);

}  // namespace velmor

#endif
