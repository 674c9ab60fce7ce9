// Tables: rows of a record held as column properties, whose row count is the
// value of a separate count property that precedes the table. A large table
// of whole-byte integers (the sample tables) may leave its rows undecoded
// until they are first used; one nobody uses is written back from the bytes
// it was read from.
#ifndef VELMOR_PROPERTIES_TABLE_H
#define VELMOR_PROPERTIES_TABLE_H

#include <cstddef>

#include "properties/property.h"

namespace velmor {

class M4ATableProperty : public M4AProperty {
public:
    // Accepts an 8-bit or 32-bit count property and marks it read-only; any
    // other class leaves the table without a count (such a table is unused).
    M4ATableProperty(const char* name, M4AProperty* countProperty);
    ~M4ATableProperty() override;

    // Lets Read leave rows of whole-byte integers undecoded when they take
    // kDeferredBytes or more: Read then keeps where they lie and moves past
    // them. The rows are decoded on first access: a column, a value, a path
    // into the rows, a change of the row count, or a write that cannot use
    // the bytes as read.
    void AllowDeferredRows() { deferrable_ = true; }
    static const uint32_t kDeferredBytes = 1024;
    // Whether rows are waiting to be decoded.
    bool IsDeferred() const { return deferred_; }
    // Decodes deferred rows now; nothing when there are none. Raises the
    // empty error when their bytes can no longer be had: neither kept nor
    // in the stream they were read from.
    void Decode() const;
    // The rows of a table with one column that is read, while they are still
    // undecoded and the file keeps their bytes in memory: the bytes, the
    // rows and the bytes of one row (a big-endian integer). Null otherwise.
    // Reading through them decodes nothing and changes nothing.
    const uint8_t* KeptRows(uint32_t* rows, uint32_t* rowBytes) const;

    void SetParentAtom(M4AAtom* atom) override;
    // A table is modified when its rows were resized or any column changed.
    bool IsModified() const override;
    void ForgetModified() override;
    M4APropertyType GetType() const override { return kTable; }
    uint32_t GetCount() const override;
    void SetCount(uint32_t n) override;
    // Reads every row; a row count that asks for more bytes than remain
    // before the end of the atom allocates nothing and fails the read.
    void Read(M4AByteIO& file, uint32_t index) override;
    void Write(M4AByteIO& file, uint32_t index) override;
    // A path into the rows or columns decodes deferred rows; the path of
    // the table itself does not.
    bool FindProperty(const char* path, M4AProperty** property,
                      uint32_t* index) override;
    uint64_t MinimumBytes() const override;
    // The least bits of one row: the sum over the columns that are read.
    uint64_t MinimumBits() const override;
    virtual void ReadEntry(M4AByteIO& file, uint32_t row);
    virtual void WriteEntry(M4AByteIO& file, uint32_t row);

    // Ignores a missing column and tables or descriptor lists.
    void AddColumn(M4AProperty* column);
    uint32_t ColumnCount() const { return columns_.count; }
    // The column, its rows decoded.
    M4AProperty* Column(uint32_t i) const {
        Decode();
        return columns_[i];
    }
    // The position of the column of that name (letter case ignored), and
    // its kind, without decoding anything; UINT32_MAX when there is none.
    uint32_t FindColumn(const char* name) const;
    M4APropertyType ColumnType(uint32_t i) const { return columns_[i]->GetType(); }
    M4AProperty* CountProperty() const { return count_; }
    // Appends a row whose values the caller then sets column by column:
    // grows every column by one and raises the count directly.
    uint32_t AddRow();
    // Sets the row count directly (owners only: the count is read-only to
    // the path interface), resizing every column.
    void SetRowCount(uint32_t n);

protected:
    // Called once rows have been decoded from bytes (at the read, or when
    // deferred rows are first used): owners fill derived columns here.
    virtual void RowsDecoded() {}
    // Reads all n rows at once when every column that is read is a
    // whole-byte integer; false (nothing read) otherwise. The rows come
    // from `bytes` when not null, else from the file.
    bool ReadIntegerRows(M4AByteIO* file, const uint8_t* bytes, uint32_t n);
    // Writes all n rows at once in the same case; false (nothing written)
    // otherwise.
    bool WriteIntegerRows(M4AByteIO& file, uint32_t n);

    M4AProperty* count_ = nullptr;
    M4AArray<M4AProperty*> columns_;
    // False for tables whose rows must pass through their own ReadEntry.
    bool readRowsAtOnce_ = true;

private:
    // Bytes of one row when every column that is read is a whole-byte
    // integer; 0 otherwise.
    uint32_t IntegerRowBytes() const;
    void DecodeDeferred();
    void DropDeferred();

    bool deferrable_ = false;
    bool deferred_ = false;
    uint32_t deferredRows_ = 0;
    uint64_t deferredStart_ = 0;   // file position of the first row
    uint64_t deferredLength_ = 0;  // bytes of all rows
    // The byte I/O the rows were read from and the serial of its stream
    // then: the rows are read again only from that very stream.
    M4AByteIO* deferredIO_ = nullptr;
    uint64_t deferredSerial_ = 0;
};

// A column of a table reached by its place: holding one decodes nothing;
// using it (->, get, the conversion) decodes the table's deferred rows.
class M4AColumnRef {
public:
    M4AColumnRef() = default;
    M4AColumnRef(std::nullptr_t) {}
    M4AColumnRef(M4ATableProperty* table, uint32_t column) : table_(table), column_(column) {}
    explicit operator bool() const { return table_ != nullptr; }
    M4AProperty* get() const { return table_ ? table_->Column(column_) : nullptr; }
    operator M4AProperty*() const { return get(); }
    M4AProperty* operator->() const { return get(); }
    M4ATableProperty* Table() const { return table_; }

private:
    M4ATableProperty* table_ = nullptr;
    uint32_t column_ = 0;
};

// The table of content creators: each row carries its own character width.
class M4ACreatorTableProperty : public M4ATableProperty {
public:
    M4ACreatorTableProperty(const char* name, M4AProperty* countProperty)
        : M4ATableProperty(name, countProperty) {
        readRowsAtOnce_ = false;
    }
    void ReadEntry(M4AByteIO& file, uint32_t row) override;
    void WriteEntry(M4AByteIO& file, uint32_t row) override;
};

}  // namespace velmor

#endif
