// Tables: rows of a record held as column properties, whose row count is the
// value of a separate count property that precedes the table.
#ifndef VELMOR_PROPERTIES_TABLE_H
#define VELMOR_PROPERTIES_TABLE_H

#include "properties/property.h"

namespace velmor {

class M4ATableProperty : public M4AProperty {
public:
    // Accepts an 8-bit or 32-bit count property and marks it read-only; any
    // other class leaves the table without a count (such a table is unused).
    M4ATableProperty(const char* name, M4AProperty* countProperty);
    ~M4ATableProperty() override;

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
    M4AProperty* Column(uint32_t i) const { return columns_[i]; }
    M4AProperty* CountProperty() const { return count_; }
    // Appends a row whose values the caller then sets column by column:
    // grows every column by one and raises the count directly.
    uint32_t AddRow();
    // Sets the row count directly (owners only: the count is read-only to
    // the path interface), resizing every column.
    void SetRowCount(uint32_t n);

protected:
    // Reads all n rows at once when every column that is read is a
    // whole-byte integer; false (nothing read) otherwise.
    bool ReadIntegerRows(M4AByteIO& file, uint32_t n);
    // Writes all n rows at once in the same case; false (nothing written)
    // otherwise.
    bool WriteIntegerRows(M4AByteIO& file, uint32_t n);

    M4AProperty* count_ = nullptr;
    M4AArray<M4AProperty*> columns_;
    // False for tables whose rows must pass through their own ReadEntry.
    bool readRowsAtOnce_ = true;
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
