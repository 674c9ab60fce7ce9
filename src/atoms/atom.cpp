#include "atoms/atom.h"

#include <cstring>

#include "foundation/error.h"
#include "foundation/path.h"
#include "properties/table.h"

namespace velmor {

M4AAtom::M4AAtom() { std::memset(type_, 0, sizeof(type_)); }

M4AAtom::M4AAtom(const char* type, bool unknown) : M4AAtom() {
    SetType(type);
    unknownType_ = unknown;
}

M4AAtom::~M4AAtom() {
    for (uint32_t i = 0; i < properties_.count; ++i) delete properties_.elements[i];
    for (uint32_t i = 0; i < children_.count; ++i) delete children_.elements[i];
    if (extras_) Free(extras_->trailing);
    delete extras_;
}

M4AAtom::ExtraState& M4AAtom::Extras() const {
    if (!extras_) extras_ = new ExtraState();
    return *extras_;
}

const uint8_t* M4AAtom::ExtendedType() const {
    static const uint8_t kNone[16] = {0};
    return extras_ ? extras_->extendedType : kNone;
}

void M4AAtom::SetType(const char* type) {
    std::memset(type_, 0, sizeof(type_));
    changed_ = true;
    if (parent_) parent_->ForgetCursor();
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
    // UINT32_MAX stands for "not a child". The comparison is by address, so an equal atom
    // elsewhere in the tree does not count.
    return UINT32_MAX;
}

M4AAtom* M4AAtom::NthChildOfType(const char* type, uint32_t n) const {
    uint32_t i = 0, rank = 0;
    ExtraState& cursor = Extras();
    if (cursor.cursorChild < children_.count && cursor.cursorRank <= n &&
        std::memcmp(cursor.cursorType, type, 4) == 0) {
        i = cursor.cursorChild;
        rank = cursor.cursorRank;
    }
    for (; i < children_.count; ++i) {
        if (!IsChildType(i, type)) continue;
        if (rank == n) {
            cursor.cursorChild = i;
            cursor.cursorRank = rank;
            std::memcpy(cursor.cursorType, type, 4);
            return Child(i);
        }
        ++rank;
    }
    return nullptr;
}

// ------------------------------------------------------------ item table

const M4AAtom::WaitingChild* M4AAtom::WaitingRow(uint32_t i) const {
    if (children_[i] || !extras_ || i >= extras_->waiting.count) return nullptr;
    return &extras_->waiting.elements[i];
}

bool M4AAtom::IsChildType(uint32_t i, const char* type) const {
    if (const WaitingChild* row = WaitingRow(i)) {
        static const char kNoType[4] = {0, 0, 0, 0};
        return std::memcmp(row->type, type ? type : kNoType, 4) == 0;
    }
    return children_.elements[i]->IsType(type);
}

void M4AAtom::CopyChildType(uint32_t i, char* type) const {
    const WaitingChild* row = WaitingRow(i);
    std::memcpy(type, row ? row->type : children_.elements[i]->type_, 4);
}

bool M4AAtom::IsChildUnknownType(uint32_t i) const {
    if (const WaitingChild* row = WaitingRow(i)) return row->Unknown();
    return children_.elements[i]->IsUnknownType();
}

bool M4AAtom::LetChildWait(M4AAtom* child) {
    if (!DefersChildren() || !file_ || !file_->stream || file_->mode != 'r') return false;
    // Only the plain header: a 64-bit size, a size field of 0 or a uuid's
    // extended type stay with their atom object, as do items of 2 GiB or more.
    if (!child->hasSource_ || child->sourceHeaderSize_ != 8 || child->sizeFieldZero ||
        child->IsType("uuid") || child->sourceEnd_ - child->sourceStart_ >= kUnknownBit)
        return false;
    // A class may look at the first bytes behind the header to choose its
    // form (cprt): they must lie inside the child, so that reading it again
    // from its bytes alone sees the same.
    if (child->payloadSize < 12) return false;
    // Its children must be atoms of described types without children of
    // their own (data, mean, name): a generic atom anywhere below the item
    // stays visible to the walks that look for types by name.
    for (uint32_t i = 0; i < child->children_.count; ++i) {
        const M4AAtom* below = child->children_.elements[i];
        if (!below || below->unknownType_ || below->children_.count != 0) return false;
    }
    ExtraState& x = Extras();
    uint64_t serial = file_->stream->Serial();
    if (x.waiting.count == 0) {
        x.waitingIO = file_;
        x.waitingSerial = serial;
        x.waitingFileSize = file_->GetSize();
    } else if (x.waitingIO != file_ || x.waitingSerial != serial ||
               x.waitingFileSize != file_->GetSize()) {
        return false;
    }
    WaitingChild row;
    std::memcpy(row.type, child->type_, 4);
    row.sizeAndKind = static_cast<uint32_t>(child->sourceEnd_ - child->sourceStart_) |
                      (child->unknownType_ ? kUnknownBit : 0u);
    row.sourceStart = child->sourceStart_;
    row.position = child->sourceStart_;
    // One row per child: the children read before the first that waits get
    // empty rows.
    if (x.waiting.count < children_.count) {
        uint32_t before = x.waiting.count;
        x.waiting.Resize(children_.count);
        std::memset(x.waiting.elements + before, 0,
                    (children_.count - before) * sizeof(WaitingChild));
    }
    x.waiting.Add(row);
    try {
        children_.Add(nullptr);
    } catch (...) {
        x.waiting.Delete(x.waiting.count - 1);
        throw;
    }
    delete child;
    return true;
}

void M4AAtom::LoadDeferredValues() {
    M4AArray<M4AAtom*> pending;
    pending.Add(this);
    while (pending.count > 0) {
        M4AAtom* atom = pending.elements[pending.count - 1];
        pending.Delete(pending.count - 1);
        atom->FetchWaitingValues();
        for (uint32_t i = 0; i < atom->ChildCount(); ++i) pending.Add(atom->Child(i));
    }
}

void M4AAtom::Unbind(M4AByteIO*, M4AByteIO*) { FetchWaitingValues(); }

void M4AAtom::FetchWaitingValues() {
    for (uint32_t i = 0; i < PropertyCount(); ++i) {
        M4AProperty* p = Property(i);
        if (p->GetType() == kTable) static_cast<M4ATableProperty*>(p)->Decode();
        if (p->GetType() == kBytes) static_cast<M4ABytesProperty*>(p)->Load();
    }
}

void M4AAtom::Rebind(M4AByteIO* io, M4AByteIO* view, uint64_t sourceBase,
                     uint64_t positionBase) {
    M4AArray<M4AAtom*> pending;
    pending.Add(this);
    while (pending.count > 0) {
        M4AAtom* atom = pending.elements[pending.count - 1];
        pending.Delete(pending.count - 1);
        // While the positions are still those of the view.
        if (view) atom->Unbind(view, io);
        atom->file_ = io;
        // Unsigned arithmetic: a base "below" the positions wraps back.
        atom->startPosition += positionBase;
        atom->endPosition += positionBase;
        if (atom->hasSource_) {
            atom->sourceStart_ += sourceBase;
            atom->sourceEnd_ += sourceBase;
        }
        if (atom->extras_ && atom->extras_->trailingLength)
            atom->extras_->trailingStart += sourceBase;
        for (uint32_t i = 0; i < atom->children_.count; ++i)
            if (atom->children_.elements[i]) pending.Add(atom->children_.elements[i]);
    }
}

M4AAtom* M4AAtom::ReadWaiting(const WaitingChild& row) const {
    M4AAtom* self = const_cast<M4AAtom*>(this);
    uint32_t size = row.Size();
    const M4ASourceBytes* source = TreeSourceBytes();
    const uint8_t* kept = source ? source->Find(row.sourceStart, size) : nullptr;
    uint64_t end = endPosition;
    M4AAtom* child = nullptr;
    if (kept) {
        // The file may have been written over since: read the kept bytes
        // through a stream in memory, fetch everything the child left in
        // it, then give the child the file's positions.
        M4AStream memory(kept, size);
        M4AByteIO view;
        view.mode = 'r';
        view.stream = &memory;
        // The file's size as it was, seen from the child's first byte: a
        // size field of 0 below it measures what it measured then.
        uint64_t fileSize = extras_ ? extras_->waitingFileSize : 0;
        view.currentSize = fileSize > row.sourceStart ? fileSize - row.sourceStart : size;
        self->endPosition = size;
        try {
            child = ReadNextAtom(&view, self);
            if (child) child->Rebind(file_, &view, row.sourceStart, row.position);
        } catch (...) {
            delete child;
            self->endPosition = end;
            view.stream = nullptr;
            throw;
        }
        self->endPosition = end;
        view.stream = nullptr;
    } else {
        // From the file, which nothing has written over yet (a save keeps
        // the bytes it writes over, or makes every waiting child first).
        M4AByteIO* io = extras_ ? extras_->waitingIO : nullptr;
        if (!io || !io->stream || io->stream->Serial() != extras_->waitingSerial) ThrowEmpty();
        uint64_t back = io->GetPosition();
        uint64_t limit = io->readLimit;
        char mode = io->mode;
        uint64_t size = io->currentSize;
        auto restore = [&] {
            self->endPosition = end;
            io->readLimit = limit;
            io->mode = mode;
            io->currentSize = size;
            io->SetPosition(back);
        };
        self->endPosition = sourceEnd_;
        io->readLimit = UINT64_MAX;
        // Read as when the tree was read (a file opened for writing since
        // would give its position for its size).
        io->currentSize = extras_->waitingFileSize;
        io->mode = 'r';
        try {
            io->SetPosition(row.sourceStart);
            child = ReadNextAtom(io, self);
            // Bound to the file this atom writes to now, as its siblings are.
            if (child) child->Rebind(file_, nullptr, 0, row.position - row.sourceStart);
        } catch (...) {
            delete child;
            restore();
            throw;
        }
        restore();
    }
    // The same bytes read as before: they fit then, so they fit now.
    if (!child) ThrowEmpty();
    // What reading settles is no change, as with the rest of the tree.
    child->ForgetChanges();
    return child;
}

M4AAtom* M4AAtom::MakeWaitingChild(uint32_t i) const {
    const WaitingChild* row = WaitingRow(i);
    if (!row) ThrowRange("M4AArray::[]");
    M4AAtom* child = ReadWaiting(*row);
    children_.elements[i] = child;
    return child;
}

M4AAtom* M4AAtom::ReadChildCopy(uint32_t i) const {
    const WaitingChild* row = WaitingRow(i);
    return row ? ReadWaiting(*row) : nullptr;
}

namespace {

void WriteSourceRange(M4AByteIO* file, const uint8_t* bytes, uint64_t length) {
    while (length > 0) {
        // WriteBytes gets a 32-bit count, so long ranges go out in pieces of at most 1 GiB: 2.5
        // GiB takes three calls.
        uint32_t n = length > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(length);
        file->WriteBytes(bytes, n);
        bytes += n;
        length -= n;
    }
}

}  // namespace

bool M4AAtom::WriteWaiting(uint32_t i) {
    const WaitingChild* row = WaitingRow(i);
    if (!row) return false;
    const M4ASourceBytes* source = TreeSourceBytes();
    const uint8_t* kept = source ? source->Find(row->sourceStart, row->Size()) : nullptr;
    if (!kept) return false;
    uint64_t at = file_->GetPosition();
    WriteSourceRange(file_, kept, row->Size());
    extras_->waiting.elements[i].position = at;
    return true;
}

M4AProperty* M4AAtom::FindPropertyByName(const char* name) const {
    PrepareProperties();
    for (uint32_t i = 0; i < properties_.count; ++i) {
        const char* n = properties_.elements[i]->GetName();
        if (n && std::strcmp(n, name) == 0) return properties_.elements[i];
    }
    return nullptr;
}

// ------------------------------------------------------------ construction

void M4AAtom::AddProperty(M4AProperty* property) {
    if (!property) return;
    if (propertiesPending_) {
        try {
            PrepareProperties();
        } catch (...) {
            delete property;
            throw;
        }
    }
    try {
        properties_.Add(property);
    } catch (...) {
        delete property;
        throw;
    }
    property->SetParentAtom(this);
}

// These two must be the first properties added: the version accessors look at index 0 and the
// flags accessors at index 1, and nowhere else.
void M4AAtom::AppendVersionFlags() {
    AddProperty(new M4AInteger8Property("version"));
    AddProperty(new M4AInteger24Property("flags"));
}

M4ABytesProperty* M4AAtom::AppendReservedBytes(const char* name, uint32_t size) {
    M4ABytesProperty* p = new M4ABytesProperty(name, size);
    AddProperty(p);
    p->SetReadOnly(true);
    // The pointer is for further setup; the atom still owns the property.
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
    if (extras_ && extras_->waiting.count != 0) {
        WaitingChild empty;
        std::memset(&empty, 0, sizeof(empty));
        try {
            extras_->waiting.Insert(empty, index);
        } catch (...) {
            children_.Delete(index);
            throw;
        }
    }
    ForgetCursor();
    changed_ = true;
}

void M4AAtom::AppendChild(M4AAtom* child) { InsertChildAt(child, children_.count); }

void M4AAtom::DetachChild(M4AAtom* child) {
    uint32_t i = IndexOfChild(child);
    if (i != UINT32_MAX) {
        children_.Delete(i);
        if (extras_ && extras_->waiting.count != 0) extras_->waiting.Delete(i);
        ForgetCursor();
        changed_ = true;
    }
}

void M4AAtom::DestroyChildren(const M4AArray<uint8_t>& drop) {
    if (drop.count != children_.count) ThrowRange("M4AArray::[]");
    uint32_t kept = 0;
    bool rows = extras_ && extras_->waiting.count != 0;
    for (uint32_t i = 0; i < children_.count; ++i) {
        M4AAtom* child = children_.elements[i];
        if (drop.elements[i]) {
            delete child;
            changed_ = true;
        } else {
            if (rows) extras_->waiting.elements[kept] = extras_->waiting.elements[i];
            children_.elements[kept++] = child;
        }
    }
    children_.count = kept;
    if (rows) extras_->waiting.count = kept;
    ForgetCursor();
}

uint8_t M4AAtom::GetVersion() const {
    PrepareProperties();
    M4AProperty* p = properties_[0];
    const char* n = p->GetName();
    if (n && std::strcmp(n, "version") == 0) return static_cast<uint8_t>(p->GetValue(0));
    return 0;
}

void M4AAtom::SetVersion(uint8_t value) {
    PrepareProperties();
    M4AProperty* p = properties_[0];
    const char* n = p->GetName();
    if (n && std::strcmp(n, "version") == 0) p->SetValue(value, 0);
}

uint32_t M4AAtom::GetFlags() const {
    PrepareProperties();
    M4AProperty* p = properties_[1];
    const char* n = p->GetName();
    if (n && std::strcmp(n, "flags") == 0) return static_cast<uint32_t>(p->GetValue(0));
    return 0;
}

void M4AAtom::SetFlags(uint32_t value) {
    PrepareProperties();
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
        if (uuid) std::memcpy(atom->Extras().extendedType, extended, 16);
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
    // Comparing with end - first avoids overflow in first + count. With 5 properties, first 3 and
    // count 4, end stays 5; with count 1 it becomes 4.
    if (count != kAll && count < end - first) end = first + count;
    for (uint32_t i = first; i < end; ++i) {
        properties_.elements[i]->Read(*file_, 0);
        // Running past the atom's end means the fields do not fit the payload, so the values read
        // so far cannot be relied on.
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
    PrepareProperties();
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
        bool waits = false;
        try {
            waits = LetChildWait(child);
            if (!waits) {
                children_.Add(child);
                if (extras_ && extras_->waiting.count != 0) {
                    WaitingChild empty;
                    std::memset(&empty, 0, sizeof(empty));
                    extras_->waiting.Add(empty);
                }
            }
        } catch (...) {
            if (!waits) {
                if (children_.count && children_.elements[children_.count - 1] == child) {
                    children_.Delete(children_.count - 1);
                }
                delete child;
            }
            throw;
        }
        if (waits) {
            pos = file_->GetPosition();
            continue;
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
    ExtraState& x = Extras();
    Free(x.trailing);
    x.trailing = nullptr;
    x.trailingSize = 0;
    x.trailingStart = from;
    x.trailingLength = endPosition > from ? endPosition - from : 0;
    if (x.trailingLength == 0 || trailingByPositionOnly_) return;
    if (x.trailingLength > 0xFFFFFFFFu) ThrowEmpty();
    uint32_t n = static_cast<uint32_t>(x.trailingLength);
    x.trailing = static_cast<uint8_t*>(Allocate(n));
    file_->SetPosition(from);
    file_->ReadBytes(x.trailing, n);
    x.trailingSize = n;
}

void M4AAtom::SetRawPayload(const uint8_t* data, uint32_t size) {
    uint8_t* copy = size ? static_cast<uint8_t*>(Allocate(size)) : nullptr;
    if (size) std::memcpy(copy, data, size);
    ExtraState& x = Extras();
    Free(x.trailing);
    x.trailing = copy;
    x.trailingSize = size;
    changed_ = true;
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
    if (extras_) extras_->waiting.count = 0;
    ForgetCursor();
    file_->ResetReadBits();
    CaptureTrailing(startPosition + headerSize);
    SeekToEnd();
}

void M4AAtom::Read() {
    if (!file_) return;
    if (!ReadPropertiesOrKeepRaw()) return;
    // Without declared children, everything after the properties becomes the trailing block.
    // WriteAtom puts the parts out in this same order.
    if (expectedChildren_.count != 0) ReadChildAtoms();
    KeepTrailingBytes();
}

// ------------------------------------------------------------------ defaults

void M4AAtom::CreateDefaults() {
    PrepareProperties();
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
        file_->WriteBytes(ExtendedType(), 16);
        headerSize += 16;
    }
}

// The argument is ignored: the width follows from the headerSize that StartWrite set, 16 or 32
// being the 64-bit forms. From 1000 to 1100 with an 8-byte header, the size is 100 and the payload
// 92.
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
    // Back to the end after patching the size, so that the next atom follows this one and does not
    // overwrite it.
    file_->SetPosition(endPosition);
    payloadSize -= headerSize;
}

void M4AAtom::WriteTrailing() {
    if (extras_ && extras_->trailing && extras_->trailingSize)
        file_->WriteBytes(extras_->trailing, extras_->trailingSize);
}

bool M4AAtom::IsChanged() const {
    // An atom without a source counts as changed for good, since there are no original bytes to
    // copy.
    if (changed_ || !hasSource_) return true;
    for (uint32_t i = 0; i < properties_.count; ++i)
        if (properties_.elements[i]->IsModified()) return true;
    return false;
}

// A child waiting in the item table has not changed: it is not even made.
bool M4AAtom::IsSubtreeChanged() const {
    if (IsChanged()) return true;
    for (uint32_t i = 0; i < children_.count; ++i)
        if (children_.elements[i] && children_.elements[i]->IsSubtreeChanged()) return true;
    return false;
}

void M4AAtom::ForgetChanges() {
    changed_ = false;
    for (uint32_t i = 0; i < properties_.count; ++i) properties_.elements[i]->ForgetModified();
    for (uint32_t i = 0; i < children_.count; ++i)
        if (children_.elements[i]) children_.elements[i]->ForgetChanges();
}

const M4ASourceBytes* M4AAtom::TreeSourceBytes() const {
    const M4AAtom* atom = this;
    while (atom->parent_) atom = atom->parent_;
    return atom->extras_ ? atom->extras_->sourceBytes : nullptr;
}

void M4AAtom::ShiftPositions(uint64_t newStart) {
    uint64_t length = sourceEnd_ - sourceStart_;
    startPosition = newStart;
    endPosition = newStart + length;
    for (uint32_t i = 0; i < children_.count; ++i) {
        M4AAtom* child = children_.elements[i];
        if (!child) {
            WaitingChild& row = extras_->waiting.elements[i];
            row.position = newStart + (row.sourceStart - sourceStart_);
        } else if (child->HasSource()) {
            child->ShiftPositions(newStart + (child->SourceStart() - sourceStart_));
        }
    }
}

// A waiting child had a plain header: no size field of 0.
bool M4AAtom::HoldsSizeFieldZero() const {
    if (sizeFieldZero) return true;
    for (uint32_t i = 0; i < children_.count; ++i)
        if (children_.elements[i] && children_.elements[i]->HoldsSizeFieldZero()) return true;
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
        childrenChanged = children_.elements[i] && (children_.elements[i]->IsSubtreeChanged() ||
                                                    children_.elements[i]->HoldsSizeFieldZero());
    if (!childrenChanged) {
        bool wide = sourceHeaderSize_ == 16 || sourceHeaderSize_ == 32;
        // Its own size field of 0 becomes its length (a 32-bit field that
        // cannot hold it is written field by field instead).
        if (sizeFieldZero && !wide && sourceEnd_ - sourceStart_ > 0xFFFFFFFFu) return false;
        WriteSourceRange(file_, bytes, sourceEnd_ - sourceStart_);
        ShiftPositions(at);
        headerSize = sourceHeaderSize_;
        payloadSize = (sourceEnd_ - sourceStart_) - headerSize;
        if (sizeFieldZero) EndWrite(wide);
        return true;
    }

    // Only descendants changed: the bytes between the children stay as they
    // were read, which needs the children in their order of the source.
    uint64_t cursor = sourceStart_ + sourceHeaderSize_;
    for (uint32_t i = 0; i < children_.count; ++i) {
        uint64_t start, end;
        if (!ChildSource(i, &start, &end) || start < cursor || end > sourceEnd_) return false;
        cursor = end;
    }
    bool wide = sourceHeaderSize_ == 16 || sourceHeaderSize_ == 32;
    StartWrite(wide);
    cursor = sourceStart_ + sourceHeaderSize_;
    for (uint32_t i = 0; i < children_.count; ++i) {
        uint64_t start = 0, end = 0;
        ChildSource(i, &start, &end);
        WriteSourceRange(file_, bytes + (cursor - sourceStart_), start - cursor);
        WriteChild(i);
        cursor = end;
    }
    WriteSourceRange(file_, bytes + (cursor - sourceStart_), sourceEnd_ - cursor);
    EndWrite(wide);
    return true;
}

bool M4AAtom::ChildSource(uint32_t i, uint64_t* start, uint64_t* end) const {
    if (const WaitingChild* row = WaitingRow(i)) {
        *start = row->sourceStart;
        *end = row->sourceStart + row->Size();
        return true;
    }
    const M4AAtom* child = children_.elements[i];
    *start = child->sourceStart_;
    *end = child->sourceEnd_;
    return child->hasSource_;
}

void M4AAtom::WriteChild(uint32_t i) {
    if (children_.elements[i]) {
        children_.elements[i]->Write();
    } else if (!WriteWaiting(i)) {
        // Without kept bytes the child is made from the file, then written.
        Child(i)->Write();
    }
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
        for (uint32_t i = 0; i < children_.count; ++i) WriteChild(i);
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
    return TypeMatches(type_, unknownType_, path);
}

bool M4AAtom::ChildMatches(uint32_t i, const char* path) const {
    if (const WaitingChild* row = WaitingRow(i)) {
        char type[5] = {row->type[0], row->type[1], row->type[2], row->type[3], 0};
        return TypeMatches(type, row->Unknown(), path);
    }
    return children_.elements[i]->MatchesType(path);
}

bool M4AAtom::TypeMatches(const char* type, bool unknown, const char* path) {
    // "*" names every type, also one whose first byte is zero (a key index),
    // which no spelled-out component can name.
    if (path && *path == '*') return true;
    if (!MatchComponent(type, path)) return false;
    // A zero byte ends the type as text, yet it is one of the four bytes:
    // no path component can spell it, so a component that goes on past it
    // names another type.
    size_t length = 0;
    while (length < 4 && type[length]) ++length;
    size_t component = 0;
    while (path[component] && path[component] != '[' && path[component] != '.') ++component;
    if (length < 4 && component > length) return false;
    // A generic atom's type is only bytes, matched as they are: "Ilst" is
    // not the item list "ilst", and items placed in it would be lost with its
    // raw payload.
    if (unknown) {
        size_t span = component < length ? component : length;
        if (std::memcmp(path, type, span) != 0) return false;
    }
    return true;
}

M4AAtom* M4AAtom::LocateAtom(const char* path) {
    if (!path || !*path) return nullptr;
    // The root has no name in a path and uses up no component. Other atoms must match the first
    // one and drop it; if nothing is left, this atom is the target.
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
        if (!ChildMatches(i, path)) continue;
        if (n == 0) return Child(i)->LocateAtom(path);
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
        // A path that ends at an atom names no property.
        if (!path) return false;
    }
    return LocateChildProperty(path, property, index);
}

bool M4AAtom::LocateChildProperty(const char* path, M4AProperty** property,
                                  uint32_t* index) {
    // The fields of a payload kept raw were not read: they answer to nothing.
    PrepareProperties();
    if (!keptRaw_) {
        for (uint32_t i = 0; i < properties_.count; ++i)
            if (properties_.elements[i]->FindProperty(path, property, index))
                return true;
    }
    uint32_t n = 0;
    ParseIndex(path, &n);
    for (uint32_t i = 0; i < children_.count; ++i) {
        if (!ChildMatches(i, path)) continue;
        if (n == 0) return Child(i)->LocateProperty(path, property, index);
        --n;
    }
    return false;
}

}  // namespace velmor
