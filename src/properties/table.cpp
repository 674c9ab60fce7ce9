#include "properties/table.h"

#include <cstring>

#include "foundation/alloc.h"
#include "foundation/error.h"
#include "foundation/path.h"
#include "foundation/platform.h"
#include "io/source_bytes.h"

namespace velmor {

M4ATableProperty::M4ATableProperty(const char* name, M4AProperty* countProperty)
    : M4AProperty(name) {
    if (countProperty && (countProperty->GetType() == kInteger8 ||
                          countProperty->GetType() == kInteger32)) {
        count_ = countProperty;
        count_->SetReadOnly(true);
    }
}

M4ATableProperty::~M4ATableProperty() {
    for (uint32_t i = 0; i < columns_.count; ++i) delete columns_.elements[i];
}

uint32_t M4ATableProperty::FindColumn(const char* name) const {
    for (uint32_t i = 0; i < columns_.count; ++i)
        if (columns_.elements[i]->FindProperty(name, nullptr, nullptr)) return i;
    return UINT32_MAX;
}

void M4ATableProperty::SetParentAtom(M4AAtom* atom) {
    parentAtom_ = atom;
    for (uint32_t i = 0; i < columns_.count; ++i)
        columns_.elements[i]->SetParentAtom(atom);
}

bool M4ATableProperty::IsModified() const {
    if (modified_) return true;
    for (uint32_t i = 0; i < columns_.count; ++i)
        if (columns_.elements[i]->IsModified()) return true;
    return false;
}

void M4ATableProperty::ForgetModified() {
    modified_ = false;
    for (uint32_t i = 0; i < columns_.count; ++i) columns_.elements[i]->ForgetModified();
}

uint32_t M4ATableProperty::GetCount() const {
    if (!count_) return 0;
    return static_cast<uint32_t>(count_->GetValue(0));
}

void M4ATableProperty::SetCount(uint32_t n) {
    Decode();
    if (!count_) ThrowEmpty();
    count_->SetValue(n, 0);  // refused: the count is read-only
}

void M4ATableProperty::AddColumn(M4AProperty* column) {
    if (!column || column->GetType() == kTable ||
        column->GetType() == kDescriptor)
        return;
    columns_.Add(column);
    column->SetParentAtom(parentAtom_);
    column->SetCount(0);
}

uint64_t M4ATableProperty::MinimumBytes() const { return MinimumBits() / 8; }

uint64_t M4ATableProperty::MinimumBits() const {
    uint64_t row = 0;
    for (uint32_t i = 0; i < columns_.count; ++i)
        if (!columns_.elements[i]->IsOmitted())
            row += columns_.elements[i]->MinimumBits();
    return row;
}

void M4ATableProperty::SetRowCount(uint32_t n) {
    Decode();
    for (uint32_t i = 0; i < columns_.count; ++i)
        columns_.elements[i]->SetCount(n);
    if (count_) {
        bool ro = count_->IsReadOnly();
        count_->SetReadOnly(false);
        count_->SetValue(n, 0);
        count_->SetReadOnly(ro);
    }
}

uint32_t M4ATableProperty::AddRow() {
    Decode();
    uint32_t old = GetCount();
    for (uint32_t i = 0; i < columns_.count; ++i)
        columns_.elements[i]->SetCount(old + 1);
    if (count_) {
        bool ro = count_->IsReadOnly();
        count_->SetReadOnly(false);
        count_->SetValue(uint64_t(old) + 1, 0);
        count_->SetReadOnly(ro);
    }
    return old;
}

void M4ATableProperty::Read(M4AByteIO& file, uint32_t) {
    if (omitted_ || columns_.count == 0) return;
    DropDeferred();
    uint32_t n = GetCount();
    // Rows are checked against the bytes that remain in bits, so that rows
    // of bit fields count for what they occupy; a row that may occupy
    // nothing at all counts as one byte, so that no count can ask for more
    // rows than there are bytes.
    uint64_t rowBits = MinimumBits();
    if (rowBits == 0) rowBits = 8;
    if ((uint64_t(n) * rowBits + 7) / 8 > file.Remaining()) {
        // More rows than the atom has bytes for: allocate nothing, keep the
        // count in step with the empty columns, and fail the read the way a
        // field that runs past its atom does.
        SetRowCount(0);
        file.FailRead();
        return;
    }
    uint32_t rowBytes = readRowsAtOnce_ && deferrable_ ? IntegerRowBytes() : 0;
    if (rowBytes != 0 && file.stream && uint64_t(n) * rowBytes >= kDeferredBytes) {
        // Left for the first use: where the rows lie, and the position
        // moved past them as reading them would have.
        uint64_t length = uint64_t(n) * rowBytes;
        uint64_t at = file.GetPosition();
        file.SetPosition(at + length);
        deferredRows_ = n;
        deferredStart_ = at;
        deferredLength_ = length;
        deferredIO_ = &file;
        deferredSerial_ = file.stream->Serial();
        deferred_ = true;
        return;
    }
    if (readRowsAtOnce_ && ReadIntegerRows(&file, nullptr, n)) {
        RowsDecoded();
        return;
    }
    for (uint32_t i = 0; i < columns_.count; ++i)
        columns_.elements[i]->SetCount(n);
    for (uint32_t r = 0; r < n; ++r) ReadEntry(file, r);
    RowsDecoded();
}

void M4ATableProperty::DropDeferred() {
    deferred_ = false;
    deferredIO_ = nullptr;
}

void M4ATableProperty::Decode() const {
    if (deferred_) const_cast<M4ATableProperty*>(this)->DecodeDeferred();
}

const uint8_t* M4ATableProperty::KeptRows(uint32_t* rows, uint32_t* rowBytes) const {
    if (!deferred_ || !deferredIO_ || !deferredIO_->capturedBytes) return nullptr;
    uint32_t read = 0;
    for (uint32_t i = 0; i < columns_.count; ++i)
        if (!columns_.elements[i]->IsOmitted()) ++read;
    uint32_t width = IntegerRowBytes();
    if (read != 1 || width == 0 || width > 8 || uint64_t(deferredRows_) * width != deferredLength_)
        return nullptr;
    const uint8_t* bytes = deferredIO_->capturedBytes->Find(deferredStart_, deferredLength_);
    if (!bytes) return nullptr;
    *rows = deferredRows_;
    *rowBytes = width;
    return bytes;
}

void M4ATableProperty::DecodeDeferred() {
    // The bytes as read: the file's kept bytes, else the stream they were
    // read from, as long as it is still that stream.
    const uint8_t* bytes = nullptr;
    M4AByteIO* io = deferredIO_;
    if (io && io->capturedBytes)
        bytes = io->capturedBytes->Find(deferredStart_, deferredLength_);
    if (!bytes && (!io || !io->stream || io->stream->Serial() != deferredSerial_))
        ThrowEmpty();
    if (bytes) {
        ReadIntegerRows(nullptr, bytes, deferredRows_);
    } else {
        // Read where they lie, the position and the read limit given back
        // afterwards: a first use may come in the middle of another read.
        uint64_t back = io->GetPosition();
        uint64_t limit = io->readLimit;
        io->readLimit = UINT64_MAX;
        try {
            io->SetPosition(deferredStart_);
            ReadIntegerRows(io, nullptr, deferredRows_);
        } catch (...) {
            io->readLimit = limit;
            io->SetPosition(back);
            throw;
        }
        io->readLimit = limit;
        io->SetPosition(back);
    }
    DropDeferred();
    // Nobody has changed the rows: decoding them is no change.
    for (uint32_t i = 0; i < columns_.count; ++i) columns_.elements[i]->ForgetModified();
    RowsDecoded();
}

namespace {

// Whether a column is a whole-byte big-endian integer that its own Read
// would fetch with one ReadUInt8 ... ReadUInt64 (bit fields occupy no whole
// bytes and are left out).
bool IsByteInteger(const M4AProperty* column) {
    return column->GetType() <= kInteger64 && column->MinimumBytes() > 0 &&
           column->MinimumBits() == column->MinimumBytes() * 8;
}

// Big-endian values of 1 to 8 bytes, written out so that the compiler sees a
// load and a byte swap.
template <unsigned Bytes>
uint64_t Load(const uint8_t* b);
template <>
uint64_t Load<1>(const uint8_t* b) { return b[0]; }
template <>
uint64_t Load<2>(const uint8_t* b) { return uint64_t(uint16_t((b[0] << 8) | b[1])); }
template <>
uint64_t Load<3>(const uint8_t* b) {
    return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
}
template <>
uint64_t Load<4>(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
template <>
uint64_t Load<8>(const uint8_t* b) {
    return (uint64_t(Load<4>(b)) << 32) | Load<4>(b + 4);
}

template <typename V, unsigned Bytes>
void DecodeColumn(const uint8_t* rows, uint32_t rowBytes, uint32_t count, V* out) {
    for (uint32_t r = 0; r < count; ++r, rows += rowBytes)
        out[r] = static_cast<V>(Load<Bytes>(rows));
}

// Turns values that hold the file's big-endian bytes into numbers, in place.
template <typename V>
void DecodeInPlace(V* values, uint32_t count) {
    for (uint32_t r = 0; r < count; ++r) {
        uint8_t bytes[sizeof(V)];
        std::memcpy(bytes, values + r, sizeof(V));
        values[r] = static_cast<V>(Load<sizeof(V)>(bytes));
    }
}

// Where rows come from: bytes in memory, or the file (zeros past its end).
struct RowSource {
    M4AByteIO* file;
    const uint8_t* bytes;
    void Take(void* into, uint32_t n) {
        if (bytes) {
            std::memcpy(into, bytes, n);
            bytes += n;
            return;
        }
        if (!file->stream) std::memset(into, 0, n);
        file->ReadBytes(into, n);
    }
};

// Reads count values of a table's only column straight into its storage.
template <typename V>
void ReadWholeColumn(RowSource& file, V* values, uint32_t count) {
    // One read for the whole column (pieces of 1 GiB for ReadBytes' count):
    // decoding smaller pieces while they are in the cache costs more in
    // reads than it saves.
    const uint32_t kPiece = (1u << 30) / sizeof(V);  // rows per ReadBytes
    for (uint32_t first = 0; first < count; first += kPiece) {
        uint32_t rows = count - first < kPiece ? count - first : kPiece;
        uint32_t bytes = rows * static_cast<uint32_t>(sizeof(V));
        file.Take(values + first, bytes);
        DecodeInPlace(values + first, rows);
    }
}

// Gives a column room for n values that the read is about to fill, all its
// pages at once.
template <typename P>
void SizeForReading(P* column, uint32_t n) {
    column->Values().Resize(n);
    platform::Prefault(column->Values().elements, size_t(n) * sizeof(column->Values().elements[0]));
}

}  // namespace

uint32_t M4ATableProperty::IntegerRowBytes() const {
    uint32_t rowBytes = 0;
    for (uint32_t i = 0; i < columns_.count; ++i) {
        const M4AProperty* column = columns_.elements[i];
        if (column->IsOmitted()) continue;
        if (!IsByteInteger(column)) return 0;
        rowBytes += static_cast<uint32_t>(column->MinimumBytes());
    }
    return rowBytes;
}

bool M4ATableProperty::ReadIntegerRows(M4AByteIO* io, const uint8_t* source, uint32_t n) {
    RowSource file = {io, source};
    // Sample tables hold up to millions of rows of whole-byte integers: they
    // are read in blocks of rows and decoded column by column (a table of one
    // 32- or 64-bit column straight into its storage), which yields the
    // values, the position and the zeros past the end of the file that
    // reading row by row and field by field would.
    uint32_t rowBytes = 0;
    uint32_t readColumns = 0;
    M4AProperty* only = nullptr;
    for (uint32_t i = 0; i < columns_.count; ++i) {
        M4AProperty* column = columns_.elements[i];
        if (column->IsOmitted()) continue;
        if (!IsByteInteger(column)) return false;
        rowBytes += static_cast<uint32_t>(column->MinimumBytes());
        ++readColumns;
        only = column;
    }
    if (rowBytes == 0) return false;
    // Omitted columns get their zeros; the others are filled below, every
    // value of them.
    for (uint32_t i = 0; i < columns_.count; ++i) {
        M4AProperty* column = columns_.elements[i];
        if (column->IsOmitted()) {
            column->SetCount(n);
            continue;
        }
        switch (column->GetType()) {
            case kInteger8: SizeForReading(static_cast<M4AInteger8Property*>(column), n); break;
            case kInteger16: SizeForReading(static_cast<M4AInteger16Property*>(column), n); break;
            case kInteger24: SizeForReading(static_cast<M4AInteger24Property*>(column), n); break;
            case kInteger32: SizeForReading(static_cast<M4AInteger32Property*>(column), n); break;
            default: SizeForReading(static_cast<M4AInteger64Property*>(column), n); break;
        }
    }
    if (n == 0) return true;
    if (readColumns == 1 && only->GetType() == kInteger32) {
        ReadWholeColumn(file, static_cast<M4AInteger32Property*>(only)->Values().elements, n);
        return true;
    }
    if (readColumns == 1 && only->GetType() == kInteger64) {
        ReadWholeColumn(file, static_cast<M4AInteger64Property*>(only)->Values().elements, n);
        return true;
    }
    // Small enough for the stack of a deeply nested read.
    const uint32_t kBlockBytes = 8 * 1024;
    uint32_t rowsPerBlock = kBlockBytes / rowBytes;
    if (rowsPerBlock == 0) rowsPerBlock = 1;
    uint8_t small[kBlockBytes];
    uint8_t* block = small;
    if (rowBytes > kBlockBytes) block = static_cast<uint8_t*>(Allocate(rowBytes));
    try {
        for (uint32_t first = 0; first < n; first += rowsPerBlock) {
            uint32_t rows = n - first < rowsPerBlock ? n - first : rowsPerBlock;
            file.Take(block, rows * rowBytes);
            uint32_t offset = 0;
            for (uint32_t i = 0; i < columns_.count; ++i) {
                M4AProperty* column = columns_.elements[i];
                if (column->IsOmitted()) continue;
                const uint8_t* at = block + offset;
                switch (column->GetType()) {
                    case kInteger8:
                        DecodeColumn<uint8_t, 1>(at, rowBytes, rows,
                            static_cast<M4AInteger8Property*>(column)->Values().elements + first);
                        break;
                    case kInteger16:
                        DecodeColumn<uint16_t, 2>(at, rowBytes, rows,
                            static_cast<M4AInteger16Property*>(column)->Values().elements + first);
                        break;
                    case kInteger24:
                        DecodeColumn<uint32_t, 3>(at, rowBytes, rows,
                            static_cast<M4AInteger24Property*>(column)->Values().elements + first);
                        break;
                    case kInteger32:
                        DecodeColumn<uint32_t, 4>(at, rowBytes, rows,
                            static_cast<M4AInteger32Property*>(column)->Values().elements + first);
                        break;
                    default:
                        DecodeColumn<uint64_t, 8>(at, rowBytes, rows,
                            static_cast<M4AInteger64Property*>(column)->Values().elements + first);
                        break;
                }
                offset += static_cast<uint32_t>(column->MinimumBytes());
            }
        }
    } catch (...) {
        if (block != small) Free(block);
        throw;
    }
    if (block != small) Free(block);
    return true;
}

void M4ATableProperty::Write(M4AByteIO& file, uint32_t) {
    if (omitted_ || columns_.count == 0) return;
    uint32_t n = GetCount();
    if (deferred_ && n == deferredRows_) {
        // Untouched rows go out as the bytes they were read from, when those
        // are at hand; otherwise they are decoded and written as usual.
        const uint8_t* bytes = nullptr;
        if (deferredIO_ && deferredIO_->capturedBytes)
            bytes = deferredIO_->capturedBytes->Find(deferredStart_, deferredLength_);
        if (bytes) {
            for (uint64_t done = 0; done < deferredLength_;) {
                uint64_t piece = deferredLength_ - done < (1u << 30) ? deferredLength_ - done
                                                                     : (1u << 30);
                file.WriteBytes(bytes + done, static_cast<uint32_t>(piece));
                done += piece;
            }
            return;
        }
    }
    Decode();
    if (readRowsAtOnce_ && WriteIntegerRows(file, n)) return;
    for (uint32_t r = 0; r < n; ++r) WriteEntry(file, r);
}

namespace {

// The big-endian bytes of a value, the low `Bytes` bytes of it.
template <unsigned Bytes>
void Store(uint8_t* b, uint64_t v) {
    for (unsigned i = 0; i < Bytes; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (Bytes - 1 - i)));
}

template <typename V, unsigned Bytes>
void EncodeColumn(const V* values, uint32_t count, uint32_t rowBytes, uint8_t* rows) {
    for (uint32_t r = 0; r < count; ++r, rows += rowBytes) Store<Bytes>(rows, values[r]);
}

}  // namespace

bool M4ATableProperty::WriteIntegerRows(M4AByteIO& file, uint32_t n) {
    // The mirror of ReadIntegerRows: rows are encoded into blocks column by
    // column and written a block at a time, the same bytes in the same order
    // as writing them row by row and field by field. A column with fewer
    // values than rows is left to that path, which raises at the missing row.
    uint32_t rowBytes = 0;
    for (uint32_t i = 0; i < columns_.count; ++i) {
        M4AProperty* column = columns_.elements[i];
        if (column->IsOmitted()) continue;
        if (!IsByteInteger(column) || column->GetCount() < n) return false;
        rowBytes += static_cast<uint32_t>(column->MinimumBytes());
    }
    if (rowBytes == 0) return false;
    const uint32_t kBlockBytes = 8 * 1024;
    if (rowBytes > kBlockBytes) return false;
    uint32_t rowsPerBlock = kBlockBytes / rowBytes;
    uint8_t block[kBlockBytes];
    for (uint32_t first = 0; first < n; first += rowsPerBlock) {
        uint32_t rows = n - first < rowsPerBlock ? n - first : rowsPerBlock;
        uint32_t offset = 0;
        for (uint32_t i = 0; i < columns_.count; ++i) {
            M4AProperty* column = columns_.elements[i];
            if (column->IsOmitted()) continue;
            uint8_t* at = block + offset;
            switch (column->GetType()) {
                case kInteger8:
                    EncodeColumn<uint8_t, 1>(
                        static_cast<M4AInteger8Property*>(column)->Values().elements + first,
                        rows, rowBytes, at);
                    break;
                case kInteger16:
                    EncodeColumn<uint16_t, 2>(
                        static_cast<M4AInteger16Property*>(column)->Values().elements + first,
                        rows, rowBytes, at);
                    break;
                case kInteger24:
                    EncodeColumn<uint32_t, 3>(
                        static_cast<M4AInteger24Property*>(column)->Values().elements + first,
                        rows, rowBytes, at);
                    break;
                case kInteger32:
                    EncodeColumn<uint32_t, 4>(
                        static_cast<M4AInteger32Property*>(column)->Values().elements + first,
                        rows, rowBytes, at);
                    break;
                default:
                    EncodeColumn<uint64_t, 8>(
                        static_cast<M4AInteger64Property*>(column)->Values().elements + first,
                        rows, rowBytes, at);
                    break;
            }
            offset += static_cast<uint32_t>(column->MinimumBytes());
        }
        file.WriteBytes(block, rows * rowBytes);
    }
    return true;
}

void M4ATableProperty::ReadEntry(M4AByteIO& file, uint32_t row) {
    for (uint32_t i = 0; i < columns_.count; ++i)
        columns_.elements[i]->Read(file, row);
}

void M4ATableProperty::WriteEntry(M4AByteIO& file, uint32_t row) {
    for (uint32_t i = 0; i < columns_.count; ++i)
        columns_.elements[i]->Write(file, row);
}

bool M4ATableProperty::FindProperty(const char* path, M4AProperty** property,
                                    uint32_t* index) {
    if (!name_ || !*name_) return false;
    if (!MatchComponent(name_, path)) return false;
    uint32_t n = 0;
    bool hasIndex = ParseIndex(path, &n);
    const char* rest = NextComponent(path);
    if (hasIndex || rest) Decode();
    if (hasIndex) {
        if (n >= GetCount()) return false;
        if (index) *index = n;
    }
    if (rest) {
        for (uint32_t i = 0; i < columns_.count; ++i)
            if (columns_.elements[i]->FindProperty(rest, property, index))
                return true;
        return false;
    }
    if (hasIndex) return false;
    if (property) *property = this;
    return true;
}

// Columns: "languageCode", "isUTF8String", "reserved", "name".
void M4ACreatorTableProperty::ReadEntry(M4AByteIO& file, uint32_t row) {
    if (columns_.count < 4) {
        M4ATableProperty::ReadEntry(file, row);
        return;
    }
    columns_.elements[0]->Read(file, row);
    columns_.elements[1]->Read(file, row);
    M4AStringProperty* name = AsString(columns_.elements[3]);
    if (name) name->SetWideCharacters(columns_.elements[1]->GetValue(row) == 0);
    columns_.elements[2]->Read(file, row);
    columns_.elements[3]->Read(file, row);
}

void M4ACreatorTableProperty::WriteEntry(M4AByteIO& file, uint32_t row) {
    if (columns_.count >= 4) {
        M4AStringProperty* name = AsString(columns_.elements[3]);
        if (name)
            name->SetWideCharacters(columns_.elements[1]->GetValue(row) == 0);
    }
    M4ATableProperty::WriteEntry(file, row);
}

}  // namespace velmor
