#include "atoms/atom.h"

#include <cstring>

#include "foundation/error.h"
#include "foundation/path.h"

namespace velmor {

M4AAtom::M4AAtom() {
    std::memset(type_, 0, sizeof(type_));
    std::memset(extendedType_, 0, sizeof(extendedType_));
}

M4AAtom::M4AAtom(const char* type, bool unknown) : M4AAtom() {
    SetType(type);
    unknownType_ = unknown;
}

M4AAtom::~M4AAtom() {
    for (uint32_t i = 0; i < properties_.count; ++i) delete properties_.elements[i];
    for (uint32_t i = 0; i < children_.count; ++i) delete children_.elements[i];
    Free(trailing_);
}

void M4AAtom::SetType(const char* type) {
    std::memset(type_, 0, sizeof(type_));
    changed_ = true;
    if (parent_) parent_->cursorChild_ = kNoCursor;
    // All four bytes, zero bytes included: the items of QuickTime keyed
    // metadata are typed by key index (00 00 00 01, ...).
    if (type) std::memcpy(type_, type, 4);
}

bool M4AAtom::IsType(const char* type) const {
    static const char kNoType[4] = {0, 0, 0, 0};
    return std::memcmp(type_, type ? type : kNoType, 4) == 0;
}

uint32_t M4AAtom::IndexOfChild(const M4AAtom* child) const {
    for (uint32_t i = 0; i < children_.count; ++i)
        if (children_.elements[i] == child) return i;
    return UINT32_MAX;
}

M4AAtom* M4AAtom::NthChildOfType(const char* type, uint32_t n) const {
    uint32_t i = 0, rank = 0;
    if (cursorChild_ < children_.count && cursorRank_ <= n &&
        std::memcmp(cursorType_, type, 4) == 0) {
        i = cursorChild_;
        rank = cursorRank_;
    }
    for (; i < children_.count; ++i) {
        M4AAtom* child = children_.elements[i];
        if (!child->IsType(type)) continue;
        if (rank == n) {
            cursorChild_ = i;
            cursorRank_ = rank;
            std::memcpy(cursorType_, type, 4);
            return child;
        }
        ++rank;
    }
    return nullptr;
}

M4AProperty* M4AAtom::FindPropertyByName(const char* name) const {
    for (uint32_t i = 0; i < properties_.count; ++i) {
        const char* n = properties_.elements[i]->GetName();
        if (n && std::strcmp(n, name) == 0) return properties_.elements[i];
    }
    return nullptr;
}

// ------------------------------------------------------------ construction

void M4AAtom::AddProperty(M4AProperty* property) {
    if (!property) return;
    try {
        properties_.Add(property);
    } catch (...) {
        delete property;
        throw;
    }
    property->SetParentAtom(this);
}

void M4AAtom::AppendVersionFlags() {
    AddProperty(new M4AInteger8Property("version"));
    AddProperty(new M4AInteger24Property("flags"));
}

M4ABytesProperty* M4AAtom::AppendReservedBytes(const char* name, uint32_t size) {
    M4ABytesProperty* p = new M4ABytesProperty(name, size);
    AddProperty(p);
    p->SetReadOnly(true);
    return p;
}

void M4AAtom::DeclareChild(const char* type, bool mandatory, bool onlyOne) {
    M4AExpectedChild e;
    std::memcpy(e.type, type, 4);
    e.mandatory = mandatory;
    e.onlyOne = onlyOne;
    expectedChildren_.Add(e);
}

const M4AExpectedChild* M4AAtom::LookupExpectedChild(const char* type) const {
    for (uint32_t i = 0; i < expectedChildren_.count; ++i)
        if (std::memcmp(expectedChildren_.elements[i].type, type, 4) == 0)
            return &expectedChildren_.elements[i];
    return nullptr;
}

void M4AAtom::InsertChildAt(M4AAtom* child, uint32_t index) {
    if (index > children_.count) ThrowRange("M4AArray::Insert");
    child->parent_ = this;
    child->file_ = file_;
    children_.Insert(child, index);
    cursorChild_ = kNoCursor;
    changed_ = true;
}

void M4AAtom::AppendChild(M4AAtom* child) { InsertChildAt(child, children_.count); }

void M4AAtom::DetachChild(M4AAtom* child) {
    uint32_t i = IndexOfChild(child);
    if (i != UINT32_MAX) {
        children_.Delete(i);
        cursorChild_ = kNoCursor;
        changed_ = true;
    }
}

void M4AAtom::DestroyChildren(const M4AArray<uint8_t>& drop) {
    if (drop.count != children_.count) ThrowRange("M4AArray::[]");
    uint32_t kept = 0;
    for (uint32_t i = 0; i < children_.count; ++i) {
        M4AAtom* child = children_.elements[i];
        if (drop.elements[i]) {
            delete child;
            changed_ = true;
        } else {
            children_.elements[kept++] = child;
        }
    }
    children_.count = kept;
    cursorChild_ = kNoCursor;
}

uint8_t M4AAtom::GetVersion() const {
    M4AProperty* p = properties_[0];
    const char* n = p->GetName();
    if (n && std::strcmp(n, "version") == 0) return static_cast<uint8_t>(p->GetValue(0));
    return 0;
}

void M4AAtom::SetVersion(uint8_t value) {
    M4AProperty* p = properties_[0];
    const char* n = p->GetName();
    if (n && std::strcmp(n, "version") == 0) p->SetValue(value, 0);
}

uint32_t M4AAtom::GetFlags() const {
    M4AProperty* p = properties_[1];
    const char* n = p->GetName();
    if (n && std::strcmp(n, "flags") == 0) return static_cast<uint32_t>(p->GetValue(0));
    return 0;
}

void M4AAtom::SetFlags(uint32_t value) {
    M4AProperty* p = properties_[1];
    const char* n = p->GetName();
    if (n && std::strcmp(n, "flags") == 0) p->SetValue(value, 0);
}

// ------------------------------------------------------------------- reading

M4AAtom* M4AAtom::ReadNextAtom(M4AByteIO* file, M4AAtom* parent) {
    uint64_t p = file->GetPosition();
    uint64_t parentEnd = parent->endPosition;
    if (parentEnd < p || parentEnd - p < 8) return nullptr;
    uint8_t header[8];
    if (file->ReadBytes(header, 8) == 0) return nullptr;
    uint64_t size = (uint64_t(header[0]) << 24) | (uint64_t(header[1]) << 16) |
                    (uint64_t(header[2]) << 8) | header[3];
    char type[5] = {char(header[4]), char(header[5]), char(header[6]),
                    char(header[7]), 0};
    uint32_t h = 8;
    if (size == 1) {
        if (parentEnd - p < 16) return nullptr;
        size = file->ReadUInt64();
        h = 16;
    }
    uint8_t extended[16];
    bool uuid = std::memcmp(type, "uuid", 4) == 0;
    if (uuid) {
        if (parentEnd - p < uint64_t(h) + 16) return nullptr;
        if (file->ReadBytes(extended, 16) == 0) return nullptr;
        h += 16;
    }
    bool zero = (size == 0);
    if (size == 0) {
        uint64_t fileSize = file->GetSize();
        size = fileSize > p ? fileSize - p : 0;
    }
    // A size smaller than the header, or an end beyond the parent's end,
    // makes the atom malformed: no atom fits here.
    if (size < h || size > parentEnd - p) return nullptr;

    M4AAtom* atom = CreateAtom(file, type);
    if (!atom->unknownType_ && !parent->LookupExpectedChild(type)) {
        // A known type in a place its parent does not declare is kept as a
        // generic atom with its raw payload, so it survives a save and the
        // reading never recurses through undeclared places.
        delete atom;
        atom = new M4AAtom(type, true);
    }
    try {
        atom->startPosition = p;
        atom->endPosition = p + size;
        atom->payloadSize = size - h;
        atom->headerSize = h;
        atom->sizeFieldZero = zero;
        atom->hasSource_ = true;
        atom->sourceStart_ = p;
        atom->sourceEnd_ = p + size;
        atom->sourceHeaderSize_ = h;
        atom->file_ = file;
        if (uuid) std::memcpy(atom->extendedType_, extended, 16);
        if (atom->unknownType_ && atom->payloadSize != 0) {
            if (atom->payloadSize > 0xFFFFFFFFu) ThrowEmpty();
            // The payload is only kept: a large one stays in the file until
            // it is first used, and is allocated only then.
            M4ABytesProperty* data = new M4ABytesProperty("data");
            atom->AddProperty(data);
            data->SetReadSize(static_cast<uint32_t>(atom->payloadSize));
            data->AllowDeferredValue();
        }
        atom->parent_ = parent;
        M4AReadLimitScope scope(file, atom->endPosition);
        atom->Read();
    } catch (...) {
        delete atom;
        throw;
    }
    return atom;
}

bool M4AAtom::ReadProperties(uint32_t first, uint32_t count) {
    uint32_t end = properties_.count;
    if (first >= end) return true;
    if (count != kAll && count < end - first) end = first + count;
    for (uint32_t i = first; i < end; ++i) {
        properties_.elements[i]->Read(*file_, 0);
        if (file_->GetPosition() > endPosition) return false;
    }
    return true;
}

bool M4AAtom::ReadPropertiesOrKeepRaw(uint32_t first, uint32_t count) {
    if (ReadProperties(first, count)) return true;
    KeepPayloadRaw();
    return false;
}

void M4AAtom::WriteProperties(uint32_t first, uint32_t count) {
    uint32_t end = properties_.count;
    if (first >= end) return;
    if (count != kAll && count < end - first) end = first + count;
    for (uint32_t i = first; i < end; ++i) properties_.elements[i]->Write(*file_, 0);
}

bool M4AAtom::ReadChildAtoms() {
    uint64_t pos = file_->GetPosition();
    while (pos < endPosition) {
        M4AAtom* child = ReadNextAtom(file_, this);
        if (!child) {
            // The rest of this atom's bytes form no child: they become the
            // trailing raw block.
            file_->SetPosition(pos);
            break;
        }
        try {
            children_.Add(child);
        } catch (...) {
            delete child;
            throw;
        }
        child->file_ = file_;
        child->parent_ = this;
        pos = file_->GetPosition();
    }
    return true;
}

void M4AAtom::SeekToEnd() {
    if (file_->GetPosition() != endPosition) file_->SetPosition(endPosition);
}

void M4AAtom::CaptureTrailing(uint64_t from) {
    Free(trailing_);
    trailing_ = nullptr;
    trailingSize_ = 0;
    trailingStart_ = from;
    trailingLength_ = endPosition > from ? endPosition - from : 0;
    if (trailingLength_ == 0 || trailingByPositionOnly_) return;
    if (trailingLength_ > 0xFFFFFFFFu) ThrowEmpty();
    uint32_t n = static_cast<uint32_t>(trailingLength_);
    trailing_ = static_cast<uint8_t*>(Allocate(n));
    file_->SetPosition(from);
    file_->ReadBytes(trailing_, n);
    trailingSize_ = n;
}

void M4AAtom::KeepTrailingBytes() {
    uint64_t pos = file_->GetPosition();
    if (pos < endPosition) CaptureTrailing(pos);
    SeekToEnd();
}

void M4AAtom::KeepPayloadRaw() {
    keptRaw_ = true;
    for (uint32_t i = 0; i < children_.count; ++i) delete children_.elements[i];
    children_.count = 0;
    cursorChild_ = kNoCursor;
    file_->ResetReadBits();
    CaptureTrailing(startPosition + headerSize);
    SeekToEnd();
}

void M4AAtom::Read() {
    if (!file_) return;
    if (!ReadPropertiesOrKeepRaw()) return;
    if (expectedChildren_.count != 0) ReadChildAtoms();
    KeepTrailingBytes();
}

// ------------------------------------------------------------------ defaults

void M4AAtom::CreateDefaults() {
    for (uint32_t i = 0; i < properties_.count; ++i) properties_.elements[i]->Generate();
    for (uint32_t i = 0; i < expectedChildren_.count; ++i) {
        const M4AExpectedChild& e = expectedChildren_.elements[i];
        if (!e.mandatory || !e.onlyOne) continue;
        M4AAtom* child = CreateAtom(nullptr, e.type);
        try {
            AppendChild(child);
        } catch (...) {
            delete child;
            throw;
        }
        child->CreateDefaults();
    }
}

// ------------------------------------------------------------------- writing

void M4AAtom::StartWrite(bool use64) {
    startPosition = file_->GetPosition();
    if (use64) {
        file_->WriteUInt32(1);
        file_->WriteBytes(type_, 4);
        file_->WriteUInt64(0);
        headerSize = 16;
    } else {
        file_->WriteUInt32(0);
        file_->WriteBytes(type_, 4);
        headerSize = 8;
    }
    if (IsType("uuid")) {
        file_->WriteBytes(extendedType_, 16);
        headerSize += 16;
    }
}

void M4AAtom::EndWrite(bool) {
    endPosition = file_->GetPosition();
    uint64_t total = endPosition - startPosition;
    payloadSize = total;
    bool wide = (headerSize == 16 || headerSize == 32);
    if (wide) {
        file_->SetPosition(startPosition + 8);
        file_->WriteUInt64(total);
    } else {
        // The 32-bit form cannot hold 4 GiB or more.
        if (total > 0xFFFFFFFFu) ThrowEmpty();
        file_->SetPosition(startPosition);
        file_->WriteUInt32(static_cast<uint32_t>(total));
    }
    file_->SetPosition(endPosition);
    payloadSize -= headerSize;
}

void M4AAtom::WriteTrailing() {
    if (trailing_ && trailingSize_) file_->WriteBytes(trailing_, trailingSize_);
}

bool M4AAtom::IsChanged() const {
    if (changed_ || !hasSource_) return true;
    for (uint32_t i = 0; i < properties_.count; ++i)
        if (properties_.elements[i]->IsModified()) return true;
    return false;
}

bool M4AAtom::IsSubtreeChanged() const {
    if (IsChanged()) return true;
    for (uint32_t i = 0; i < children_.count; ++i)
        if (children_.elements[i]->IsSubtreeChanged()) return true;
    return false;
}

void M4AAtom::ForgetChanges() {
    changed_ = false;
    for (uint32_t i = 0; i < properties_.count; ++i) properties_.elements[i]->ForgetModified();
    for (uint32_t i = 0; i < children_.count; ++i) children_.elements[i]->ForgetChanges();
}

const M4ASourceBytes* M4AAtom::TreeSourceBytes() const {
    const M4AAtom* atom = this;
    while (atom->parent_) atom = atom->parent_;
    return atom->sourceBytes_;
}

namespace {

void WriteSourceRange(M4AByteIO* file, const uint8_t* bytes, uint64_t length) {
    while (length > 0) {
        uint32_t n = length > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(length);
        file->WriteBytes(bytes, n);
        bytes += n;
        length -= n;
    }
}

// Gives the atoms of a subtree copied whole the positions they now have.
void ShiftPositions(M4AAtom* atom, uint64_t newStart) {
    uint64_t length = atom->SourceEnd() - atom->SourceStart();
    atom->startPosition = newStart;
    atom->endPosition = newStart + length;
    for (uint32_t i = 0; i < atom->ChildCount(); ++i) {
        M4AAtom* child = atom->Child(i);
        if (child->HasSource())
            ShiftPositions(child, newStart + (child->SourceStart() - atom->SourceStart()));
    }
}

}  // namespace

bool M4AAtom::HoldsSizeFieldZero() const {
    if (sizeFieldZero) return true;
    for (uint32_t i = 0; i < children_.count; ++i)
        if (children_.elements[i]->HoldsSizeFieldZero()) return true;
    return false;
}

bool M4AAtom::WriteFromSource() {
    if (!hasSource_ || changed_ || !CopiesSourceBytes()) return false;
    for (uint32_t i = 0; i < properties_.count; ++i)
        if (properties_.elements[i]->IsModified()) return false;
    const M4ASourceBytes* source = TreeSourceBytes();
    if (!source || sourceEnd_ < sourceStart_ + sourceHeaderSize_) return false;
    const uint8_t* bytes = source->Find(sourceStart_, sourceEnd_ - sourceStart_);
    if (!bytes) return false;
    uint64_t at = file_->GetPosition();

    bool childrenChanged = false;
    // A child whose size field was 0 ran to the end of the file; written
    // elsewhere it must say its length, so its parent is written around it.
    for (uint32_t i = 0; i < children_.count && !childrenChanged; ++i)
        childrenChanged = children_.elements[i]->IsSubtreeChanged() ||
                          children_.elements[i]->HoldsSizeFieldZero();
    if (!childrenChanged) {
        bool wide = sourceHeaderSize_ == 16 || sourceHeaderSize_ == 32;
        // Its own size field of 0 becomes its length (a 32-bit field that
        // cannot hold it is written field by field instead).
        if (sizeFieldZero && !wide && sourceEnd_ - sourceStart_ > 0xFFFFFFFFu) return false;
        WriteSourceRange(file_, bytes, sourceEnd_ - sourceStart_);
        ShiftPositions(this, at);
        headerSize = sourceHeaderSize_;
        payloadSize = (sourceEnd_ - sourceStart_) - headerSize;
        if (sizeFieldZero) EndWrite(wide);
        return true;
    }

    // Only descendants changed: the bytes between the children stay as they
    // were read, which needs the children in their order of the source.
    uint64_t cursor = sourceStart_ + sourceHeaderSize_;
    for (uint32_t i = 0; i < children_.count; ++i) {
        const M4AAtom* child = children_.elements[i];
        if (!child->hasSource_ || child->sourceStart_ < cursor || child->sourceEnd_ > sourceEnd_)
            return false;
        cursor = child->sourceEnd_;
    }
    bool wide = sourceHeaderSize_ == 16 || sourceHeaderSize_ == 32;
    StartWrite(wide);
    cursor = sourceStart_ + sourceHeaderSize_;
    for (uint32_t i = 0; i < children_.count; ++i) {
        M4AAtom* child = children_.elements[i];
        WriteSourceRange(file_, bytes + (cursor - sourceStart_), child->sourceStart_ - cursor);
        child->Write();
        cursor = child->sourceEnd_;
    }
    WriteSourceRange(file_, bytes + (cursor - sourceStart_), sourceEnd_ - cursor);
    EndWrite(wide);
    return true;
}

void M4AAtom::Write() {
    if (!file_) return;
    if (WriteFromSource()) return;
    WriteAtom();
}

void M4AAtom::WriteAtom() {
    if (!file_) return;
    // A header read in the 64-bit form keeps it.
    StartWrite(hasSource_ && (sourceHeaderSize_ == 16 || sourceHeaderSize_ == 32));
    if (!keptRaw_) {
        WriteProperties();
        for (uint32_t i = 0; i < children_.count; ++i) children_.elements[i]->Write();
    }
    WriteTrailing();
    EndWrite(false);
}

// -------------------------------------------------------------------- search

namespace {
bool IsRootType(const char* type) {
    return type[0] == 0 && type[1] == 0 && type[2] == 0 && type[3] == 0;
}
}  // namespace

bool M4AAtom::MatchesType(const char* path) const {
    // "*" names every type, also one whose first byte is zero (a key index),
    // which no spelled-out component can name.
    if (path && *path == '*') return true;
    if (!MatchComponent(type_, path)) return false;
    // A zero byte ends the type as text, yet it is one of the four bytes:
    // no path component can spell it, so a component that goes on past it
    // names another type.
    size_t length = 0;
    while (length < 4 && type_[length]) ++length;
    size_t component = 0;
    while (path[component] && path[component] != '[' && path[component] != '.') ++component;
    if (length < 4 && component > length) return false;
    // A generic atom's type is only bytes, matched as they are: "Ilst" is
    // not the item list "ilst", and items placed in it would be lost with its
    // raw payload.
    if (unknownType_) {
        size_t span = component < length ? component : length;
        if (std::memcmp(path, type_, span) != 0) return false;
    }
    return true;
}

M4AAtom* M4AAtom::LocateAtom(const char* path) {
    if (!path || !*path) return nullptr;
    if (!IsRootType(type_)) {
        if (!MatchesType(path)) return nullptr;
        path = NextComponent(path);
        if (!path) return this;
    }
    return LocateChildAtom(path);
}

M4AAtom* M4AAtom::LocateChildAtom(const char* path) {
    uint32_t n = 0;
    ParseIndex(path, &n);
    for (uint32_t i = 0; i < children_.count; ++i) {
        M4AAtom* child = children_.elements[i];
        if (!child->MatchesType(path)) continue;
        if (n == 0) return child->LocateAtom(path);
        --n;
    }
    return nullptr;
}

bool M4AAtom::LocateProperty(const char* path, M4AProperty** property,
                             uint32_t* index) {
    if (!path || !*path) return false;
    if (!IsRootType(type_)) {
        if (!MatchesType(path)) return false;
        path = NextComponent(path);
        if (!path) return false;
    }
    return LocateChildProperty(path, property, index);
}

bool M4AAtom::LocateChildProperty(const char* path, M4AProperty** property,
                                  uint32_t* index) {
    // The fields of a payload kept raw were not read: they answer to nothing.
    if (!keptRaw_) {
        for (uint32_t i = 0; i < properties_.count; ++i)
            if (properties_.elements[i]->FindProperty(path, property, index))
                return true;
    }
    uint32_t n = 0;
    ParseIndex(path, &n);
    for (uint32_t i = 0; i < children_.count; ++i) {
        M4AAtom* child = children_.elements[i];
        if (!child->MatchesType(path)) continue;
        if (n == 0) return child->LocateProperty(path, property, index);
        --n;
    }
    return false;
}

}  // namespace velmor
