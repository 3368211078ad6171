// TByteCursor: the one way picture readers take bytes from their input.
//
// It knows where the data ends and raises ETruncatedData, naming the offset and
// the bytes missing, when asked for bytes that are not there; it never hands out
// zeros for missing data. Integers are read with an explicit byte order.
//
// Offsets are relative to where the cursor started (the stream position when a
// picture's load began), so a picture can sit inside a larger stream.
// Over a memory stream or a byte span it reads in place; over a file it keeps a
// window of the file in a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kelprix {

class TStream;

class TByteCursor {
 public:
  // Reads `stream` from its current position to its end. When the cursor is
  // destroyed the stream is left just after the last byte consumed.
  explicit TByteCursor(TStream& stream);
  // Reads a byte span owned by the caller; the bytes must outlive the cursor.
  explicit TByteCursor(std::span<const uint8_t> bytes);
  ~TByteCursor();
  TByteCursor(const TByteCursor&) = delete;
  TByteCursor& operator=(const TByteCursor&) = delete;

  uint64_t Offset() const { return fOffset; }
  uint64_t Size() const { return fSize; }
  uint64_t Remaining() const { return fSize - fOffset; }
  bool AtEnd() const { return fOffset >= fSize; }

  // Moves to `offset` (0 .. Size()); further raises ETruncatedData.
  void Seek(uint64_t offset);
  void Skip(uint64_t count);

  uint8_t U8() { return *Take(1); }
  uint16_t U16LE();
  uint32_t U32LE();
  int32_t I32LE() { return static_cast<int32_t>(U32LE()); }
  uint16_t U16BE();
  uint32_t U32BE();
  int32_t I32BE() { return static_cast<int32_t>(U32BE()); }

  // Copies `count` bytes to `dest`.
  void Read(void* dest, size_t count);
  // Copies consecutive bytes into several places, each filled in turn (the
  // rows of a picture stored in another order than the raster's).
  void ReadPieces(std::span<const std::pair<uint8_t*, size_t>> pieces);
  // Returns `count` contiguous bytes, valid until the next call on the cursor.
  const uint8_t* Take(size_t count);
  // Like Take but without consuming the bytes.
  const uint8_t* Peek(size_t count);
  // Up to `count` bytes without raising: fewer when the data ends sooner.
  std::span<const uint8_t> TakeUpTo(size_t count);

  // Raises ETruncatedData unless `count` bytes remain.
  void Require(uint64_t count) const;

 private:
  [[noreturn]] void Truncated(uint64_t needed) const;
  const uint8_t* Window(size_t count);

  TStream* fStream = nullptr;
  int64_t fBase = 0;
  uint64_t fSize = 0;
  uint64_t fOffset = 0;
  // Bytes in memory: the whole input (memory mode) or a window of the file.
  const uint8_t* fMemory = nullptr;
  std::vector<uint8_t> fBuffer;
  uint64_t fBufferStart = 0;
  size_t fBufferLength = 0;
};

}  // namespace kelprix
