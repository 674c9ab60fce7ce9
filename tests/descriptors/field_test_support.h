// Byte-built fixtures for the tests of properties and descriptors: reading a
// byte string through the byte I/O of a temporary file, writing through it
// and getting the bytes back, and a printable form of every field.
#ifndef VELMOR_TESTS_DESCRIPTORS_FIELD_TEST_SUPPORT_H
#define VELMOR_TESTS_DESCRIPTORS_FIELD_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "properties/descriptor_property.h"
#include "properties/property.h"
#include "support/mp4_builder.h"
#include "support/raise.h"

namespace velmor {
namespace test {
namespace fieldio {

// A file holding `bytes`, open for reading at position 0.
class ByteReader {
public:
    explicit ByteReader(const Bytes& bytes);
    FileIO& io() { return *io_; }
    uint64_t Position() { return io_->GetPosition(); }
    // Whether a read was marked as having run past the end (the position
    // lies beyond the file or the read limit).
    bool ReadFailed();

private:
    TempDir dir_;
    std::unique_ptr<FileIO> io_;
};

// Runs `write` on the byte I/O of a new file, closes it and returns the
// file's bytes. A partly written byte of bit fields is padded with zeros.
Bytes WriteWith(const std::function<void(M4AByteIO&)>& write);

// What an action raised (the error itself is released).
using test::ErrorInfo;
using test::Raise;

// A descriptor record with the 4-byte size form: tag, size, payload parts.
Bytes Desc(uint8_t tag, std::initializer_list<Bytes> payload);
// The size code of `n` in the 4-byte form (80 80 80 05 for 5).
Bytes Size4(uint32_t n);
// Bit fields {value, width} packed most significant bit first, the last
// byte padded with zero bits.
Bytes BitPack(std::initializer_list<std::pair<uint64_t, int>> fields);
// Raw bytes of a text given with its length (texts may contain zeros).
Bytes Raw(const char* text, size_t n);

std::string HexOf(const Bytes& bytes);

// Every field below a property, names, omitted flags and values, in order;
// used to compare two reads of the same bytes.
std::string Dump(M4AProperty* property);

// The property at `path` in an (unnamed) descriptor list; null when absent.
M4AProperty* Find(M4ADescriptorProperty& list, const std::string& path,
                  uint32_t* index = nullptr);

// The bytes of a text property's value (with its length as held).
Bytes TextOf(M4AProperty* property, uint32_t index = 0);
// The bytes of a bytes property's value.
Bytes DataOf(M4AProperty* property, uint32_t index = 0);

}  // namespace fieldio
}  // namespace test
}  // namespace velmor

#endif
