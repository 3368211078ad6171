// Private to the GIF codec: the byte stream the loaders read through, block
// constants, and the raster helpers the drawing code shares.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "gif/gifcodec.h"
#include "platform/cursor.h"

namespace kelprix::gif {

// Block introducers and labels.
enum : uint8_t {
  kExtensionIntroducer = 0x21,
  kImageSeparator = 0x2C,
  kTrailer = 0x3B,
  kLabelPlainText = 0x01,
  kLabelGraphicControl = 0xF9,
  kLabelComment = 0xFE,
  kLabelApplication = 0xFF,
};

// Sizes of the fixed records.
enum : size_t {
  kSignatureBytes = 6,
  kScreenDescriptorBytes = 7,
  kImageDescriptorBytes = 10,
  kGraphicControlBytes = 6,  // block size, packed, delay, index, terminator
  kPlainTextBytes = 13,
  kAppIdentifierBytes = 11,
  kSignaturePrefixBytes = 4,  // a GIF may follow this many bytes of something else
};

// Colour of a table entry as TGIFColor.
inline TGIFColor ColorOf(const TGIFRGB& c) { return c.Red | (c.Green << 8) | (c.Blue << 16); }
// TGIFColor as the 0xRRGGBB value the canvas fills with.
inline uint32_t CanvasColor(TGIFColor c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }

}  // namespace kelprix::gif

namespace kelprix {

// The stream every part of the GIF loader reads: the bounded cursor plus the
// operations the block grammar is written in (read a byte or learn that the
// data ended, step back, read a record or fail with "Premature end of data").
// Positions count from where the picture's load began.
class TGIFStream {
 public:
  explicit TGIFStream(TByteCursor& cursor) : fCursor(cursor) {}

  uint64_t Position() const { return fCursor.Offset(); }
  uint64_t Size() const { return fCursor.Size(); }
  uint64_t Remaining() const { return fCursor.Remaining(); }
  void SetPosition(uint64_t position) { fCursor.Seek(position < Size() ? position : Size()); }

  // One byte; false (and nothing consumed) at the end of the data.
  bool ReadByte(uint8_t& value) {
    if (fCursor.AtEnd()) return false;
    value = fCursor.U8();
    return true;
  }
  // Steps back `count` bytes (never before the start).
  void Back(uint64_t count) { fCursor.Seek(count < Position() ? Position() - count : 0); }
  // Moves `count` bytes on, stopping at the end of the data as a file does
  // (reads there find nothing).
  void Skip(uint64_t count) { SetPosition(count < Remaining() ? Position() + count : Size()); }
  // `count` bytes, valid until the next read; fewer raise "Premature end of data".
  const uint8_t* ReadExact(size_t count);
  uint16_t ReadU16() {
    const uint8_t* p = ReadExact(2);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }
  uint32_t ReadU32() {
    const uint8_t* p = ReadExact(4);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
  }
  // Up to `count` bytes without failing; fewer when the data ends sooner.
  std::span<const uint8_t> ReadUpTo(size_t count) { return fCursor.TakeUpTo(count); }

 private:
  TByteCursor& fCursor;
};

[[noreturn]] void ThrowGIF(const char* message);

// Nearest-neighbour copy of `source` (indices through `lut`) into `dest` of
// the target, clipped to the target. Pixels whose mask bit is set (or, without
// a mask, whose index is `transparentIndex`) keep the target's pixel; with
// neither it is the plain stretched copy.
struct TIndexedSource {
  const uint8_t* rows = nullptr;  // 8-bit indices
  size_t stride = 0;
  int32_t width = 0, height = 0;
  const TRGBQuad* lut = nullptr;  // 256 entries
  const uint8_t* mask = nullptr;  // 1 bit per pixel, most significant first
  size_t maskStride = 0;
  int transparentIndex = -1;  // without a mask: pixels of this index keep the target
};
void MaskedStretchBlit(TBitmap& target, const TRect& dest, const TIndexedSource& source);
// Copies `srcRect` of `source` (24 or 32 bits) scaled into `destRect` of `target`.
void StretchCopy(TBitmap& target, const TRect& destRect, const TBitmap& source, const TRect& srcRect);

// Rounds a * b / c to the nearest integer, halves away from zero (c != 0).
int32_t MulDivRound(int64_t a, int64_t b, int64_t c);

}  // namespace kelprix
