/*
 * Moves typed values (integers, bit fields, floats, texts and byte blocks) between arrays in
 * memory and a byte stream. Read and Write work on one index at a time and do nothing for an
 * omitted property, so counts and sizes have to be set before Read fills a slot. Replacing a text
 * or byte block compares it with the current value first, so storing the same content again can
 * leave modified_ alone. A large byte block may stay in the file at first: Read notes where it
 * lies, and Load fetches it on first use, from a captured range if one covers it, otherwise from
 * the stream.
 */
#include "properties/property.h"

#include <cstring>

#include "foundation/error.h"
#include "foundation/platform.h"
#include "io/source_bytes.h"

namespace velmor {

namespace {
// Folds ASCII letters only and ignores the locale, so 'Q' becomes 'q' while bytes outside A to Z
// pass through unchanged.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool EqualIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (Lower(*a) != Lower(*b)) return false;
    // At least one text has ended here, so the two are equal only if both have: "name" against
    // "names" compares '\0' with 's' and fails.
    return *a == *b;
}
}  // namespace

bool M4AProperty::FindProperty(const char* path, M4AProperty** property,
                               uint32_t*) {
    // The whole path has to match, not just a prefix. A property without a name is never found
    // here.
    if (!name_ || !path || !EqualIgnoringCase(name_, path)) return false;
    // The caller may pass null to ask only whether the name matches. The index argument is not
    // written, so the caller's value stays as it was.
    if (property) *property = this;
    return true;
}

// Differs from CheckWritableData only in the error raised: this one names the property, the other
// throws the empty error.
void M4AProperty::CheckWritableNumber() const {
    if (readOnly_)
        ThrowFormatted(kErrorAccess, name_, "property is read-only");
}

void M4AProperty::CheckWritableData() const {
    if (readOnly_) ThrowEmpty();
}

// The cast relies on GetType alone, so a class that reports one of these codes must really derive
// from the matching integer property. Other types yield 0, which a caller cannot tell from a
// stored zero.
uint64_t M4AProperty::GetValue(uint32_t index) const {
    switch (GetType()) {
        case kInteger8:
            return static_cast<const M4AInteger8Property*>(this)->GetTypedValue(index);
        case kInteger16:
            return static_cast<const M4AInteger16Property*>(this)->GetTypedValue(index);
        case kInteger24:
            return static_cast<const M4AInteger24Property*>(this)->GetTypedValue(index);
        case kInteger32:
            return static_cast<const M4AInteger32Property*>(this)->GetTypedValue(index);
        case kInteger64:
            return static_cast<const M4AInteger64Property*>(this)->GetTypedValue(index);
        default:
            return 0;
    }
}

// Narrows by dropping high bits, not by clamping: 0x1FF sent to an 8-bit property arrives as 0xFF.
// The 24-bit setter takes a 32-bit argument, so the cast alone does not clear the top byte. Types
// that are not integers ignore the call.
void M4AProperty::SetValue(uint64_t value, uint32_t index) {
    switch (GetType()) {
        case kInteger8:
            static_cast<M4AInteger8Property*>(this)->SetTypedValue(
                static_cast<uint8_t>(value), index);
            break;
        case kInteger16:
            static_cast<M4AInteger16Property*>(this)->SetTypedValue(
                static_cast<uint16_t>(value), index);
            break;
        case kInteger24:
            static_cast<M4AInteger24Property*>(this)->SetTypedValue(
                static_cast<uint32_t>(value), index);
            break;
        case kInteger32:
            static_cast<M4AInteger32Property*>(this)->SetTypedValue(
                static_cast<uint32_t>(value), index);
            break;
        case kInteger64:
            static_cast<M4AInteger64Property*>(this)->SetTypedValue(value, index);
            break;
        default:
            break;
    }
}

// ------------------------------------------------------------------ integers

template <typename V, M4APropertyType Code, unsigned Bytes>
void M4AIntegerProperty<V, Code, Bytes>::Read(M4AByteIO& file, uint32_t index) {
    if (omitted_) return;
    V& slot = values_[index];
    // Bytes is a template constant, so each instantiation takes one fixed branch. It is the width
    // in the file, not in memory: the 24-bit type reads three bytes into a 32-bit slot.
    switch (Bytes) {
        case 1: slot = static_cast<V>(file.ReadUInt8()); break;
        case 2: slot = static_cast<V>(file.ReadUInt16()); break;
        case 3: slot = static_cast<V>(file.ReadUInt24()); break;
        case 4: slot = static_cast<V>(file.ReadUInt32()); break;
        default: slot = static_cast<V>(file.ReadUInt64()); break;
    }
}

template <typename V, M4APropertyType Code, unsigned Bytes>
void M4AIntegerProperty<V, Code, Bytes>::Write(M4AByteIO& file, uint32_t index) {
    if (omitted_) return;
    // Widened to 64 bits so that one variable serves all the widths; each case narrows it again to
    // what its writer takes.
    uint64_t v = values_[index];
    switch (Bytes) {
        case 1: file.WriteUInt8(static_cast<uint8_t>(v)); break;
        case 2: file.WriteUInt16(static_cast<uint16_t>(v)); break;
        case 3: file.WriteUInt24(static_cast<uint32_t>(v)); break;
        case 4: file.WriteUInt32(static_cast<uint32_t>(v)); break;
        default: file.WriteUInt64(v); break;
    }
}

// Read and Write are defined in this source file, so other sources can link only against the
// combinations instantiated here. A further width needs its own line.
template class M4AIntegerProperty<uint8_t, kInteger8, 1>;
template class M4AIntegerProperty<uint16_t, kInteger16, 2>;
template class M4AIntegerProperty<uint32_t, kInteger24, 3>;
template class M4AIntegerProperty<uint32_t, kInteger32, 4>;
template class M4AIntegerProperty<uint64_t, kInteger64, 8>;

// Takes width_ bits, not whole bytes, from the stream. Write must use the same width, or whatever
// follows in the stream would shift.
void M4ABitsProperty::Read(M4AByteIO& file, uint32_t index) {
    if (omitted_) return;
    values_[index] = file.ReadBits(width_);
}

void M4ABitsProperty::Write(M4AByteIO& file, uint32_t index) {
    if (omitted_) return;
    file.WriteBits(values_[index], width_);
}

// --------------------------------------------------------------------- float

void M4AFloatProperty::SetCount(uint32_t n) {
    // The three arrays run in parallel and must keep the same length. New slots start with hasRaw_
    // at 0, so Write encodes their value instead of repeating bits that were never read.
    uint32_t old = values_.count;
    values_.Resize(n);
    raw_.Resize(n);
    hasRaw_.Resize(n);
    for (uint32_t i = old; i < n; ++i) {
        values_.elements[i] = 0.0f;
        raw_.elements[i] = 0;
        hasRaw_.elements[i] = 0;
    }
    if (n != old) modified_ = true;
}

void M4AFloatProperty::Read(M4AByteIO& file, uint32_t index) {
    if (omitted_) return;
    float& slot = values_[index];
    // The encoded bits are kept beside the decoded float, so that Write can put back exactly what
    // was read even where decoding and encoding again might round.
    uint32_t raw = 0;
    if (fixed8_8_) {
        raw = file.ReadUInt16();
        slot = M4AByteIO::Fixed8_8Value(static_cast<uint16_t>(raw));
    } else if (fixed16_16_) {
        raw = file.ReadUInt32();
        slot = M4AByteIO::Fixed16_16Value(raw);
    } else {
        raw = file.ReadUInt32();
        std::memcpy(&slot, &raw, 4);
    }
    raw_[index] = raw;
    hasRaw_[index] = 1;
}

void M4AFloatProperty::Write(M4AByteIO& file, uint32_t index) {
    if (omitted_) return;
    // Compared in place: a copy through the x87 registers of a 32-bit build
    // would turn a signalling NaN quiet and so write other bits.
    const float& v = values_[index];
    // The raw bits are used only while they still decode to the current value. A setter therefore
    // need not clear hasRaw_: once the value differs, the comparison fails and the new value is
    // encoded below.
    if (hasRaw_[index]) {
        uint32_t raw = raw_[index];
        float decoded;
        if (fixed8_8_)
            decoded = M4AByteIO::Fixed8_8Value(static_cast<uint16_t>(raw));
        else if (fixed16_16_)
            decoded = M4AByteIO::Fixed16_16Value(raw);
        else
            std::memcpy(&decoded, &raw, 4);
        // Compares bits rather than using ==, so a NaN counts as unchanged and 0.0 is kept apart
        // from -0.0.
        if (std::memcmp(&decoded, &v, 4) == 0) {
            if (fixed8_8_)
                file.WriteUInt16(static_cast<uint16_t>(raw));
            else
                file.WriteUInt32(raw);
            return;
        }
    }
    if (fixed8_8_)
        file.WriteFixed8_8(v);
    else if (fixed16_16_)
        file.WriteFixed16_16(v);
    else
        file.WriteFloat(v);
}

// -------------------------------------------------------------------- string

M4AStringProperty::M4AStringProperty(const char* name, bool counted,
                                     bool wideCharacters)
    : M4AProperty(name), counted_(counted), wide_(wideCharacters) {
    // A text property starts with one value, which is null with length 0.
    values_.Resize(1);
    values_.elements[0] = nullptr;
    lengths_.Resize(1);
    lengths_.elements[0] = 0;
}

M4AStringProperty::~M4AStringProperty() {
    for (uint32_t i = 0; i < values_.count; ++i) Free(values_.elements[i]);
}

void M4AStringProperty::SetCount(uint32_t n) {
    uint32_t old = values_.count;
    // Texts dropped by shrinking are freed so that nothing leaks.
    for (uint32_t i = n; i < old; ++i) {
        Free(values_.elements[i]);
        values_.elements[i] = nullptr;
    }
    values_.Resize(n);
    lengths_.Resize(n);
    // New slots must be null, because Store and the destructor pass whatever a slot holds to Free.
    for (uint32_t i = old; i < n; ++i) {
        values_.elements[i] = nullptr;
        lengths_.elements[i] = 0;
    }
    if (n != old) modified_ = true;
}

// A lower bound for one value in the file. A fixed-length text takes its full width whatever it
// holds. The counted test comes first, as in Read and Write, so fixedLength_ has no say for
// counted texts.
uint64_t M4AStringProperty::MinimumBytes() const {
    if (counted_) return 1;
    if (fixedLength_ > 0) return fixedLength_;
    return 1;
}

// Takes ownership of `text`, which must come from the allocator that Free belongs to, and releases
// the old text. It leaves modified_ alone, so Read can use it without marking the property as
// changed.
void M4AStringProperty::Store(char* text, uint32_t length, uint32_t index) {
    char*& slot = values_[index];
    uint32_t& size = lengths_[index];
    Free(slot);
    slot = text;
    size = length;
}

// A null text is passed on as null with length 0, which is not the same as "": without a fixed
// length, null clears the slot while "" stores an empty text.
void M4AStringProperty::SetTypedValue(const char* text, uint32_t index) {
    CheckWritableData();
    SetTypedBytes(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0,
                  index);
}

void M4AStringProperty::SetTypedBytes(const char* data, uint32_t length,
                                      uint32_t index) {
    CheckWritableData();
    // Check the index before anything is allocated.
    const char* current = values_[index];
    uint32_t currentLength = lengths_[index];
    // Without a fixed length, null equals only null, and the length is compared before the bytes,
    // so embedded zeros count as content.
    if (fixedLength_ == 0) {
        bool same = data ? current && currentLength == length &&
                               std::memcmp(current, data, length) == 0
                         : !current;
        if (same) return;
    } else if (current && data) {
        // Compares what would be stored after cutting: with a fixed length of 4, setting "abcdef"
        // over "abcd" changes nothing.
        uint32_t n = length > fixedLength_ ? fixedLength_ : length;
        if (currentLength == n && std::memcmp(current, data, n) == 0) return;
    }
    char* replacement = nullptr;
    uint32_t stored = 0;
    if (fixedLength_ > 0) {
        // One byte more than the fixed length, all zero, so that even a text filling the whole
        // width stays terminated.
        replacement = static_cast<char*>(AllocateZeroed(fixedLength_ + 1u));
        if (data) {
            stored = length > fixedLength_ ? fixedLength_ : length;
            std::memcpy(replacement, data, stored);
        }
    } else if (data) {
        replacement = static_cast<char*>(Allocate(size_t(length) + 1u));
        std::memcpy(replacement, data, length);
        replacement[length] = '\0';
        stored = length;
    }
    // The old text is freed only now, after the copy, so `data` may point into the text being
    // replaced.
    Store(replacement, stored, index);
    modified_ = true;
}

void M4AStringProperty::Read(M4AByteIO& file, uint32_t index) {
    if (omitted_) return;
    (void)values_[index];
    char* text = nullptr;
    if (counted_) {
        uint32_t length = 0;
        // The length comes from the reader and not from strlen, so a counted text may contain zero
        // bytes.
        text = file.ReadCountedString(wide_ ? 2 : 1, extendedCount_, &length);
        Store(text, length, index);
        return;
    }
    if (fixedLength_ > 0) {
        text = static_cast<char*>(AllocateZeroed(fixedLength_ + 1u));
        file.ReadBytes(text, fixedLength_);
    } else {
        text = file.ReadString();
    }
    // For a fixed-length field the length stops at the first zero: a width of 4 holding 'a', 'b',
    // 0, 0 gives 2.
    Store(text, static_cast<uint32_t>(std::strlen(text)), index);
}

void M4AStringProperty::Write(M4AByteIO& file, uint32_t index) {
    if (omitted_) return;
    const char* text = values_[index];
    if (counted_) {
        file.WriteCountedString(text, lengths_[index], wide_ ? 2 : 1, extendedCount_);
    } else if (fixedLength_ > 0) {
        // The field always fills its width: "ab" in a width of 4 goes out as 'a', 'b', 0, 0, and a
        // null text as all zeros. A text that fills the width gets no terminator in the file.
        char* padded = static_cast<char*>(AllocateZeroed(fixedLength_));
        if (text) {
            size_t n = std::strlen(text);
            if (n > fixedLength_) n = fixedLength_;
            std::memcpy(padded, text, n);
        }
        try {
            file.WriteBytes(padded, fixedLength_);
        } catch (...) {
            Free(padded);
            throw;
        }
        Free(padded);
    } else {
        file.WriteString(text);
    }
}

// --------------------------------------------------------------------- bytes

M4ABytesProperty::M4ABytesProperty(const char* name, uint32_t initialSize)
    : M4AProperty(name), initialSize_(initialSize) {
    // Starts with one value of initialSize zero bytes, a buffer that Read can fill directly if the
    // size stays the same.
    values_.Resize(1);
    values_.elements[0] = nullptr;
    sizes_.Resize(1);
    sizes_.elements[0] = 0;
    values_.elements[0] = static_cast<uint8_t*>(AllocateZeroed(initialSize));
    sizes_.elements[0] = initialSize;
}

M4ABytesProperty::~M4ABytesProperty() {
    for (uint32_t i = 0; i < values_.count; ++i) Free(values_.elements[i]);
}

void M4ABytesProperty::Load() const {
    if (deferred_) const_cast<M4ABytesProperty*>(this)->LoadDeferred();
}

// Fetches the deferred bytes into index 0, the only slot that can be deferred. Captured bytes are
// tried first, since they stay usable when the stream has been replaced or its file overwritten.
void M4ABytesProperty::LoadDeferred() {
    uint32_t n = sizes_[0];
    M4AByteIO* io = deferredIO_;
    const uint8_t* kept =
        io && io->capturedBytes ? io->capturedBytes->Find(deferredStart_, n) : nullptr;
    // The saved offset means something only in the stream it was taken from. If the serial
    // differs, the load fails rather than reading unrelated bytes.
    if (!kept && (!io || !io->stream || io->stream->Serial() != deferredSerial_)) ThrowEmpty();
    uint8_t* buffer = static_cast<uint8_t*>(Allocate(n));
    // All its pages at once, as a payload read at once gets them.
    platform::Prefault(buffer, n);
    try {
        if (kept) {
            std::memcpy(buffer, kept, n);
        } else {
            // Read where it lies, the position given back: a first use may
            // come in the middle of another read. Bytes no longer in the
            // file read as zeros.
            uint64_t back = io->GetPosition();
            try {
                io->SetPosition(deferredStart_);
                io->ReadBytes(buffer, n);
            } catch (...) {
                io->SetPosition(back);
                throw;
            }
            io->SetPosition(back);
        }
    } catch (...) {
        Free(buffer);
        throw;
    }
    // Nothing in the property changes until the bytes have arrived. After a throw above, the value
    // is still deferred and can be loaded again.
    Free(values_.elements[0]);
    values_.elements[0] = buffer;
    DropDeferred();
}

void M4ABytesProperty::SetCount(uint32_t n) {
    // Deferral covers a property with exactly one value, so the bytes are brought in before the
    // count changes.
    Load();
    uint32_t old = values_.count;
    for (uint32_t i = n; i < old; ++i) {
        Free(values_.elements[i]);
        values_.elements[i] = nullptr;
    }
    values_.Resize(n);
    sizes_.Resize(n);
    // All new slots become null and empty before any buffer is allocated. Should an allocation
    // throw halfway, the destructor still finds only pointers it can free.
    for (uint32_t i = old; i < n; ++i) {
        values_.elements[i] = nullptr;
        sizes_.elements[i] = 0;
    }
    for (uint32_t i = old; i < n; ++i) {
        values_.elements[i] = static_cast<uint8_t*>(AllocateZeroed(initialSize_));
        sizes_.elements[i] = initialSize_;
    }
    if (n != old) modified_ = true;
}

void M4ABytesProperty::SetValue(const uint8_t* data, uint32_t size,
                                uint32_t index) {
    CheckWritableData();
    // Needed even though the value is about to be replaced: the comparison looks at the old bytes,
    // and a deferral left standing would let a later Load overwrite the new value with those from
    // the file.
    Load();
    uint8_t*& slot = values_[index];
    uint32_t newSize = data ? size : 0;
    if (sizes_[index] == newSize &&
        (newSize == 0 || (slot && std::memcmp(slot, data, newSize) == 0)))
        return;
    uint8_t* copy = nullptr;
    if (data && size > 0) {
        copy = static_cast<uint8_t*>(Allocate(size));
        std::memcpy(copy, data, size);
    }
    // Freed after the copy is made, so `data` may point into the old value.
    Free(slot);
    slot = copy;
    sizes_[index] = newSize;
    modified_ = true;
}

// Keeps the bytes that still fit and zeroes any growth: going from 4 to 10 clears bytes 4 to 9.
void M4ABytesProperty::SetValueSize(uint32_t size, uint32_t index) {
    Load();
    uint8_t*& slot = values_[index];
    uint32_t old = sizes_[index];
    if (slot) {
        uint8_t* resized = static_cast<uint8_t*>(Reallocate(slot, size));
        if (resized && size > old) std::memset(resized + old, 0, size - old);
        slot = resized;
    }
    // Without a buffer only the size is recorded: the buffer is allocated by
    // Read once the size has been checked against the bytes that remain.
    sizes_[index] = size;
    if (size != old) modified_ = true;
}

// Prepares a slot for a Read of `size` bytes. Unlike SetValueSize it throws the old content away,
// so deferred bytes are not fetched just to be lost. Until that Read, Write would emit `size`
// zeros.
void M4ABytesProperty::SetReadSize(uint32_t size, uint32_t index) {
    DropDeferred();
    uint8_t*& slot = values_[index];
    Free(slot);
    slot = nullptr;
    sizes_[index] = size;
    modified_ = true;
}

void M4ABytesProperty::Read(M4AByteIO& file, uint32_t index) {
    if (omitted_) return;
    // A new read replaces the value, so an earlier deferral must not be loaded over it later.
    DropDeferred();
    uint8_t*& slot = values_[index];
    uint32_t n = sizes_[index];
    if (n > file.Remaining()) {
        // The length asks for more bytes than the atom has left: allocate
        // nothing, leave the value empty so that writing it emits nothing,
        // and fail the read of the atom.
        Free(slot);
        slot = nullptr;
        sizes_[index] = 0;
        file.FailRead();
        return;
    }
    // There is one set of deferred fields per property, so only a lone value at index 0 qualifies,
    // and only from kDeferredBytes upwards.
    if (deferrable_ && index == 0 && values_.count == 1 && n >= kDeferredBytes && file.stream) {
        // Left in the file until first used: the position moves past the
        // bytes as reading them would have.
        Free(slot);
        slot = nullptr;
        deferredStart_ = file.GetPosition();
        // Only the address is kept, so the M4AByteIO object must stay alive for as long as the
        // value is deferred.
        deferredIO_ = &file;
        deferredSerial_ = file.stream->Serial();
        deferred_ = true;
        file.SetPosition(deferredStart_ + n);
        return;
    }
    if (slot && n > 0) {
        // The buffer made for this size when the property was created takes
        // the bytes; no second buffer is needed.
        platform::Prefault(slot, n);
        file.ReadBytes(slot, n);
        return;
    }
    uint8_t* buffer = static_cast<uint8_t*>(Allocate(n));
    platform::Prefault(buffer, n);
    file.ReadBytes(buffer, n);
    Free(slot);
    slot = buffer;
}

void M4ABytesProperty::Write(M4AByteIO& file, uint32_t index) {
    if (omitted_) return;
    if (deferred_ && index == 0) {
        // Unused bytes go out as kept, or are fetched first.
        const uint8_t* kept = deferredIO_ && deferredIO_->capturedBytes
                                  ? deferredIO_->capturedBytes->Find(deferredStart_, sizes_[0])
                                  : nullptr;
        if (kept) {
            // The value stays deferred here: captured bytes go straight out without a buffer of
            // their own.
            file.WriteBytes(kept, sizes_[0]);
            return;
        }
        Load();
    }
    uint32_t n = sizes_[index];
    const uint8_t* data = values_[index];
    // An empty value emits nothing, whether or not it has a buffer.
    if (n == 0) return;
    if (data) {
        file.WriteBytes(data, n);
    } else {
        // A value with a size but no buffer is written as zero bytes.
        uint8_t zeros[256] = {0};
        while (n > 0) {
            // Sent in pieces of at most 256 bytes, so no large buffer is needed: 600 bytes go out
            // as 256, 256 and 88.
            uint32_t step = n > sizeof(zeros) ? uint32_t(sizeof(zeros)) : n;
            file.WriteBytes(zeros, step);
            n -= step;
        }
    }
}

// ----------------------------------------------------------------- checkers

M4AStringProperty* AsString(M4AProperty* p) {
    // Null for a null property as well as for another type, so the result of a lookup can be
    // passed in unchecked. The type code decides the cast, here and in the two checkers below.
    return p && p->GetType() == kString ? static_cast<M4AStringProperty*>(p)
                                        : nullptr;
}
M4ABytesProperty* AsBytes(M4AProperty* p) {
    return p && p->GetType() == kBytes ? static_cast<M4ABytesProperty*>(p)
                                       : nullptr;
}
M4AFloatProperty* AsFloat(M4AProperty* p) {
    return p && p->GetType() == kFloat ? static_cast<M4AFloatProperty*>(p)
                                       : nullptr;
}

}  // namespace velmor
