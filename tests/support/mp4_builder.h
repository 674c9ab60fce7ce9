// Builds MP4 byte streams from nested atoms, so that each test states its
// file in a few lines, and gives tests temporary files and byte I/O on them.
#ifndef VELMOR_TESTS_SUPPORT_MP4_BUILDER_H
#define VELMOR_TESTS_SUPPORT_MP4_BUILDER_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "io/byte_io.h"

namespace velmor {
namespace test {

typedef std::vector<uint8_t> Bytes;

// Big-endian pieces.
Bytes U8(uint8_t v);
Bytes U16(uint16_t v);
Bytes U24(uint32_t v);
Bytes U32(uint32_t v);
Bytes U64(uint64_t v);
Bytes Str(const std::string& s);              // the bytes, no terminator
Bytes CStr(const std::string& s);             // the bytes and a zero byte
Bytes Zeros(size_t n);
Bytes Hex(const std::string& hex);            // "03 80 80 80 1B" or "038080"
Bytes Cat(std::initializer_list<Bytes> parts);
// version (1 byte) and flags (3 bytes) of a full atom.
Bytes FullHeader(uint8_t version, uint32_t flags);

// An atom: type, payload bytes, then children. Serialized with a 32-bit size
// unless `largeSize` asks for the 64-bit form; `sizeOverride` writes a given
// size field instead of the real one (for malformed inputs).
struct Atom {
    std::string type;
    Bytes payload;
    std::vector<Atom> children;
    bool largeSize = false;
    bool overrideSize = false;
    uint64_t sizeOverride = 0;

    Atom(std::string t, Bytes p = {}, std::vector<Atom> c = {})
        : type(std::move(t)), payload(std::move(p)), children(std::move(c)) {}
    Atom(std::string t, std::vector<Atom> c)
        : type(std::move(t)), children(std::move(c)) {}
    Bytes Serialize() const;
};

Bytes Serialize(const std::vector<Atom>& atoms);

// A minimal playable-looking audio file: ftyp, moov (mvhd, one trak with an
// mp4a entry and sample tables), mdat with `samples` samples of `sampleSize`
// bytes. Options change the pieces tests care about.
struct AudioFileOptions {
    uint32_t timeScale = 44100;
    uint32_t duration = 44100 * 2;  // media duration in ticks
    uint32_t sampleCount = 4;
    uint32_t sampleSize = 100;
    uint32_t sampleDelta = 1024;
    uint16_t channels = 2;
    uint16_t sampleRate = 44100;
    uint32_t avgBitrate = 128000;
    uint32_t maxBitrate = 130000;
    uint32_t trackId = 1;
    bool moovFirst = true;
    std::vector<Atom> udta;  // children of moov.udta (none: no udta)
};
Bytes AudioFile(const AudioFileOptions& options = AudioFileOptions());
Atom AudioTrak(const AudioFileOptions& options, uint64_t chunkOffset);

// A temporary directory removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    // Writes the bytes to a file in the directory and returns its path.
    std::string Write(const std::string& name, const Bytes& bytes) const;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
bool CopyFile(const std::string& from, const std::string& to);
// UTF-8 to the UTF-16 text the library takes for paths.
std::u16string Utf16(const std::string& utf8);

// Byte I/O on a file, for tests of atoms, properties and descriptors.
class FileIO : public M4AByteIO {
public:
    // mode 'r' opens "rb" and sets the size; 'w' opens "wb"; 'u' opens "rb+"
    // for reading (mode 'r').
    FileIO(const std::string& path, char mode);
    ~FileIO() override;
    bool ok() const { return stream != nullptr; }
    void Close();
};

}  // namespace test
}  // namespace velmor

#endif
