// Internals shared by the PNG codec's files.
#pragma once

#include <libdeflate.h>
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

// CRC-32 of PNG (ISO 3309): libdeflate's crc32 is that very function (as
// zlib's is), computed with carry-less multiplication where the processor has it.
inline uint32_t CrcStart(const TChunkType& type) { return libdeflate_crc32(0, type.data(), 4); }
inline uint32_t CrcAdd(uint32_t crc, const uint8_t* data, size_t size) {
  return size ? libdeflate_crc32(crc, data, size) : crc;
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

// Inflating sequential image data into the pixel store's own memory: the
// filtered rows are placed `offset` bytes into it and end `scratch` bytes past
// its last row, so that converting row y never writes over a filtered row not
// yet read. Used for stores of whole bytes per pixel when the scratch is at
// most a sixteenth of the store; otherwise the rows are inflated apart.
struct TInPlaceLayout {
  bool use = false;
  size_t offset = 0;
  size_t scratch = 0;
};
inline TInPlaceLayout InPlaceLayout(uint32_t width, uint32_t height, uint8_t colorType, uint8_t bitDepth,
                                    bool interlaced, unsigned storeBits, size_t stride) {
  TInPlaceLayout layout;
  if (interlaced || storeBits < 8) return layout;
  const uint64_t filteredRow = PackedRowBytes(width, colorType, bitDepth) + 1;
  const uint64_t rows = uint64_t{height} * stride;
  // Row y's store bytes end at (y + 1) * stride, its filtered row starts
  // (once the previous one is read) at offset + y * filteredRow + filteredRow.
  const uint64_t offset = stride > filteredRow ? uint64_t{height} * (stride - filteredRow) : 0;
  const uint64_t end = offset + uint64_t{height} * filteredRow;
  const uint64_t scratch = end > rows ? end - rows : 0;
  layout.use = scratch <= rows / 16;
  layout.offset = static_cast<size_t>(offset);
  layout.scratch = static_cast<size_t>(scratch);
  return layout;
}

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
