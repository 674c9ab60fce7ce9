// Properties: the named, typed fields of atoms and descriptors. Each holds an
// array of values so that the same object can serve as a table column.
#ifndef VELMOR_PROPERTIES_PROPERTY_H
#define VELMOR_PROPERTIES_PROPERTY_H

#include <cstdint>
#include <cstring>

#include "io/byte_io.h"
#include "foundation/array.h"

namespace velmor {

class M4AAtom;

enum M4APropertyType : uint32_t {
    kInteger8 = 0,
    kInteger16 = 1,
    kInteger24 = 2,
    kInteger32 = 3,
    kInteger64 = 4,  // also the bit fields
    kFloat = 5,
    kString = 6,
    kBytes = 7,
    kTable = 8,
    kDescriptor = 9,
};

class M4AProperty {
public:
    explicit M4AProperty(const char* name) : name_(name) {}
    virtual ~M4AProperty() {}
    M4AProperty(const M4AProperty&) = delete;
    M4AProperty& operator=(const M4AProperty&) = delete;

    virtual void SetParentAtom(M4AAtom* atom) { parentAtom_ = atom; }
    virtual M4APropertyType GetType() const = 0;
    virtual uint32_t GetCount() const = 0;
    virtual void SetCount(uint32_t n) = 0;
    virtual void Generate() {}
    virtual void Read(M4AByteIO& file, uint32_t index) = 0;
    virtual void Write(M4AByteIO& file, uint32_t index) = 0;
    // Matches when the whole remaining path equals the name, ignoring case.
    virtual bool FindProperty(const char* path, M4AProperty** property,
                              uint32_t* index);
    // The least number of bytes one value occupies on disk; tables use it to
    // check a row count against the bytes that remain before allocating.
    virtual uint64_t MinimumBytes() const { return 0; }
    // The same in bits, so that rows of bit fields are not counted as empty.
    virtual uint64_t MinimumBits() const { return MinimumBytes() * 8; }

    const char* GetName() const { return name_; }
    M4AAtom* GetParentAtom() const { return parentAtom_; }
    bool IsReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value) { readOnly_ = value; }
    bool IsOmitted() const { return omitted_; }
    void SetOmitted(bool value) { omitted_ = value; }

    // Whether a setter has changed a value since the last ForgetModified (an
    // atom's reading ends with one): an atom none of whose fields changed is
    // written back from the bytes it was read from. Storing the value that is
    // already there changes nothing.
    virtual bool IsModified() const { return modified_; }
    virtual void ForgetModified() { modified_ = false; }

    bool IsInteger() const { return GetType() <= kInteger64; }
    // Generic integer access for the integer family (type codes 0 to 4):
    // values widen to 64 bits; the setter stores the low bits of the width.
    uint64_t GetValue(uint32_t index = 0) const;
    void SetValue(uint64_t value, uint32_t index = 0);

protected:
    // Integer, bits and float setters refuse with error 13 and the name.
    void CheckWritableNumber() const;
    // String and bytes setters refuse with the empty error.
    void CheckWritableData() const;

    const char* name_;
    M4AAtom* parentAtom_ = nullptr;
    bool readOnly_ = false;
    bool omitted_ = false;
    bool modified_ = false;
};

// Integers of 8, 16, 24, 32 and 64 bits, stored in the type V.
template <typename V, M4APropertyType Code, unsigned Bytes>
class M4AIntegerProperty : public M4AProperty {
public:
    explicit M4AIntegerProperty(const char* name) : M4AProperty(name) {
        values_.Resize(1);
        values_.elements[0] = 0;
    }
    M4APropertyType GetType() const override { return Code; }
    uint32_t GetCount() const override { return values_.count; }
    void SetCount(uint32_t n) override {
        uint32_t old = values_.count;
        values_.Resize(n);
        for (uint32_t i = old; i < n; ++i) values_.elements[i] = 0;
        if (n != old) modified_ = true;
    }
    uint64_t MinimumBytes() const override { return Bytes; }
    void Read(M4AByteIO& file, uint32_t index) override;
    void Write(M4AByteIO& file, uint32_t index) override;

    V GetTypedValue(uint32_t index = 0) const { return values_[index]; }
    void SetTypedValue(V value, uint32_t index = 0) {
        CheckWritableNumber();
        V& slot = values_[index];
        if (slot == value) return;
        slot = value;
        modified_ = true;
    }
    // Direct access for owners that fill whole columns (sample tables).
    M4AArray<V>& Values() { return values_; }
    const M4AArray<V>& Values() const { return values_; }

protected:
    M4AArray<V> values_;
};

typedef M4AIntegerProperty<uint8_t, kInteger8, 1> M4AInteger8Property;
typedef M4AIntegerProperty<uint16_t, kInteger16, 2> M4AInteger16Property;
typedef M4AIntegerProperty<uint32_t, kInteger24, 3> M4AInteger24Property;
typedef M4AIntegerProperty<uint32_t, kInteger32, 4> M4AInteger32Property;
typedef M4AIntegerProperty<uint64_t, kInteger64, 8> M4AInteger64Property;

// A bit field of 1 to 64 bits, read and written through the shared bit
// reader and writer; it reports the type code of the 64-bit integer.
class M4ABitsProperty : public M4AInteger64Property {
public:
    M4ABitsProperty(const char* name, uint8_t width)
        : M4AInteger64Property(name), width_(width) {}
    void SetWidth(uint8_t width) { width_ = width; }
    uint64_t MinimumBytes() const override { return 0; }
    uint64_t MinimumBits() const override { return width_; }
    void Read(M4AByteIO& file, uint32_t index) override;
    void Write(M4AByteIO& file, uint32_t index) override;

private:
    uint8_t width_;
};

class M4AFloatProperty : public M4AProperty {
public:
    explicit M4AFloatProperty(const char* name) : M4AProperty(name) {
        values_.Resize(1);
        values_.elements[0] = 0.0f;
        raw_.Resize(1);
        raw_.elements[0] = 0;
        hasRaw_.Resize(1);
        hasRaw_.elements[0] = 0;
    }
    M4APropertyType GetType() const override { return kFloat; }
    uint32_t GetCount() const override { return values_.count; }
    void SetCount(uint32_t n) override;
    uint64_t MinimumBytes() const override { return fixed8_8_ ? 2 : 4; }
    void Read(M4AByteIO& file, uint32_t index) override;
    void Write(M4AByteIO& file, uint32_t index) override;

    float GetTypedValue(uint32_t index = 0) const { return values_[index]; }
    void SetTypedValue(float value, uint32_t index = 0) {
        CheckWritableNumber();
        float& slot = values_[index];
        if (std::memcmp(&slot, &value, sizeof(float)) == 0) return;
        slot = value;
        modified_ = true;
    }
    void SetFixed8_8(bool v) { fixed8_8_ = v; }
    void SetFixed16_16(bool v) { fixed16_16_ = v; }

private:
    M4AArray<float> values_;
    // The word each value was read from: a value that has not been changed
    // is written back as those exact bits, since a float cannot hold every
    // 16.16 value.
    M4AArray<uint32_t> raw_;
    M4AArray<uint8_t> hasRaw_;
    bool fixed8_8_ = false;
    bool fixed16_16_ = false;
};

// Text: zero-terminated, counted (one or more count bytes) or of a fixed
// length. Values are owned heap texts, or null for none. Each value also
// keeps its byte length, so that a counted text whose characters contain zero
// bytes (two-byte characters) is written back with the count it was read
// with.
class M4AStringProperty : public M4AProperty {
public:
    M4AStringProperty(const char* name, bool counted = false,
                      bool wideCharacters = false);
    ~M4AStringProperty() override;
    M4APropertyType GetType() const override { return kString; }
    uint32_t GetCount() const override { return values_.count; }
    void SetCount(uint32_t n) override;
    uint64_t MinimumBytes() const override;
    void Read(M4AByteIO& file, uint32_t index) override;
    void Write(M4AByteIO& file, uint32_t index) override;

    const char* GetTypedValue(uint32_t index = 0) const { return values_[index]; }
    void SetTypedValue(const char* text, uint32_t index = 0);
    // Stores `length` raw bytes (which may contain zero bytes) as the text;
    // a zero byte is kept after them. Guarded like SetTypedValue.
    void SetTypedBytes(const char* data, uint32_t length, uint32_t index = 0);
    // The byte length of the text at index: as read, or as set.
    uint32_t GetTypedLength(uint32_t index = 0) const { return lengths_[index]; }

    bool IsCounted() const { return counted_; }
    void SetCounted(bool v) { counted_ = v; }
    void SetExtendedCount(bool v) { extendedCount_ = v; }
    void SetWideCharacters(bool v) { wide_ = v; }
    bool IsWideCharacters() const { return wide_; }
    uint32_t GetFixedLength() const { return fixedLength_; }
    void SetFixedLength(uint32_t n) { fixedLength_ = n; }

private:
    void Store(char* text, uint32_t length, uint32_t index);

    M4AArray<char*> values_;
    M4AArray<uint32_t> lengths_;
    bool counted_;
    bool extendedCount_ = false;
    bool wide_;
    uint32_t fixedLength_ = 0;
};

// Opaque bytes: each value is an owned buffer with its size. A large single
// value whose owner allows it may be left unread until first used (the raw
// payloads of atoms kept as they are): its size is known, its bytes are
// fetched by the first access, and bytes nobody used are written back from
// where they were read.
class M4ABytesProperty : public M4AProperty {
public:
    M4ABytesProperty(const char* name, uint32_t initialSize = 0);
    ~M4ABytesProperty() override;
    // Lets Read leave a value of kDeferredBytes or more unread.
    void AllowDeferredValue() { deferrable_ = true; }
    static const uint32_t kDeferredBytes = 4 * 1024;
    bool IsDeferred() const { return deferred_; }
    // Fetches a deferred value now: from the file's kept bytes, else from
    // the stream it was read from while that is still the same stream;
    // raises the empty error otherwise.
    void Load() const;
    M4APropertyType GetType() const override { return kBytes; }
    uint32_t GetCount() const override { return values_.count; }
    void SetCount(uint32_t n) override;
    uint64_t MinimumBytes() const override { return initialSize_; }
    // Reads exactly the size entry of bytes; a size larger than the bytes
    // that remain allocates nothing, leaves the value empty (size 0) and
    // fails the read.
    void Read(M4AByteIO& file, uint32_t index) override;
    void Write(M4AByteIO& file, uint32_t index) override;

    void SetValue(const uint8_t* data, uint32_t size, uint32_t index = 0);
    // Resizes the buffer, keeping its leading bytes; not guarded.
    void SetValueSize(uint32_t size, uint32_t index = 0);
    // Drops the buffer at index and records the size that the next Read
    // fills, so that nothing is allocated before Read has checked the size
    // against the bytes that remain; not guarded.
    void SetReadSize(uint32_t size, uint32_t index = 0);
    // References to the stored bytes and the stored size (not copies).
    const uint8_t* GetValueReference(uint32_t index = 0) const {
        Load();
        return values_[index];
    }
    const uint32_t* GetSizeReference(uint32_t index = 0) const {
        return &sizes_[index];
    }
    uint32_t GetValueSize(uint32_t index = 0) const { return sizes_[index]; }

private:
    void LoadDeferred();
    void DropDeferred() { deferred_ = false; deferredIO_ = nullptr; }

    M4AArray<uint8_t*> values_;
    M4AArray<uint32_t> sizes_;
    uint32_t initialSize_;
    bool deferrable_ = false;
    bool deferred_ = false;       // value 0 is still in the file
    uint64_t deferredStart_ = 0;  // where it lies
    M4AByteIO* deferredIO_ = nullptr;
    uint64_t deferredSerial_ = 0;
};

// Casts a found property to a class after checking its type code; null when
// it is some other kind.
M4AStringProperty* AsString(M4AProperty* p);
M4ABytesProperty* AsBytes(M4AProperty* p);
M4AFloatProperty* AsFloat(M4AProperty* p);

}  // namespace velmor

#endif
