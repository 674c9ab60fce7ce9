// Scratch files for tests: a private temporary folder per test program,
// UTF-16 paths in it, and native helpers to make and inspect files without
// going through the library's own file functions.
#ifndef VELMOR_TESTS_SCRATCH_H
#define VELMOR_TESTS_SCRATCH_H

#include <cstdint>
#include <string>
#include <vector>

namespace velmor_test {

typedef std::vector<uint8_t> Bytes;

// The program's scratch folder (created on first use, removed with its
// contents when the program ends), without a trailing separator.
const std::u16string& ScratchDir();

// A path in the scratch folder. Names are unique per call unless `name` is
// given, in which case the path is ScratchDir() + separator + name.
std::u16string ScratchPath(const std::u16string& name = u"");

// UTF-16 to UTF-8; a surrogate pair becomes one four-byte sequence.
std::string ToUtf8(const std::u16string& text);
// Appends the UTF-8 form of one code point.
void AppendUtf8(uint32_t code, std::string* out);
// UTF-8 to UTF-16, without validation: a lead byte says how many
// continuation bytes follow, and the sequence may end early.
std::u16string FromUtf8(const std::string& text);

// A new, empty, uniquely named folder in the system's temporary folder; empty
// when none could be made.
std::u16string MakeTempFolder();
// Removes a folder with everything in it, read-only entries included.
void RemoveNativeTree(const std::u16string& path);

// Native file helpers; each returns false on failure.
bool WriteNativeFile(const std::u16string& path, const Bytes& bytes);
bool ReadNativeFile(const std::u16string& path, Bytes* bytes);
bool NativeExists(const std::u16string& path);
bool MakeNativeDirectory(const std::u16string& path);
bool SetNativeReadOnly(const std::u16string& path, bool readOnly);
void RemoveNative(const std::u16string& path);

}  // namespace velmor_test

#endif
