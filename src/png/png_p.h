// Internals shared by the PNG codec's files.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "png/pngcodec.h"

namespace kelprix::png {

inline constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// PNG limits each side to 65535 pixels in this codec (not the format's 2^31 - 1).
inline constexpr uint32_t kMaxSide = 65535;
// Chunk lengths are 31-bit counts in the format; larger ones can only be corrupt.
inline constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
// The inflater's input block: never more than one chunk's payload at a time.
inline constexpr uint32_t kInputBlock = 65535;

inline bool SameType(const TChunkType& type, const char* code) { return std::memcmp(type.data(), code, 4) == 0; }

inline uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// CRC-32 of PNG (ISO 3309): zlib's crc32 is that very function.
inline uint32_t CrcStart(const TChunkType& type) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4));
}
inline uint32_t CrcAdd(uint32_t crc, const uint8_t* data, size_t size) {
  while (size > 0) {
    const auto n = static_cast<uInt>(size > 0x40000000 ? 0x40000000 : size);
    crc = static_cast<uint32_t>(crc32(crc, data, n));
    data += n;
    size -= n;
  }
  return crc;
}

// One zlib inflate stream, ended with its owner.
class TInflater {
 public:
  TInflater() {
    std::memset(&fStream, 0, sizeof fStream);
    fResult = inflateInit(&fStream);
  }
  ~TInflater() {
    if (fResult == Z_OK) inflateEnd(&fStream);
  }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;
  // zlib's result of the initialisation.
  int InitResult() const { return fResult; }
  z_stream& Stream() { return fStream; }

 private:
  z_stream fStream;
  int fResult;
};

// Row data of the pixel store: bytes per pass row without the filter byte.
uint64_t PackedRowBytes(uint64_t pixels, uint8_t colorType, uint8_t bitDepth);

// Bytes the inflated image data of a whole picture holds: every row of every
// pass with its filter byte.
uint64_t FilteredImageBytes(uint32_t width, uint32_t height, uint8_t colorType, uint8_t bitDepth, bool interlaced);

// What the chunks from the cursor's position hold of image data: the payload
// bytes present in the first run of IDAT chunks, counted until there are
// `enough`, and whether IEND comes before any IDAT. Reads chunk headers only
// and leaves the cursor where it was.
struct TImageDataScan {
  uint64_t bytes = 0;
  bool endsWithoutData = false;
};
TImageDataScan ScanImageData(TByteCursor& cursor, uint64_t enough);

}  // namespace kelprix::png
