// Device-independent bitmap decoding, shared by the bitmap and icon classes.
// Private to the platform layer.
#pragma once

#include <cstdint>

#include "platform/bitmap.h"

namespace kelprix {

class TByteCursor;

namespace dib {

// Header sizes that name a layout.
enum : uint32_t {
  kCoreHeader = 12,      // OS/2 1.x: 16-bit sizes, 3-byte palette entries
  kInfoHeader = 40,      // BITMAPINFOHEADER
  kV2Header = 52,        // + red, green, blue masks
  kV3Header = 56,        // + alpha mask
  kOS2V2MaxHeader = 64,  // OS/2 2.x: 16..64 bytes, fields past the size read as zero
  kV4Header = 108,
  kV5Header = 124,
};

enum : uint32_t {
  kBI_RGB = 0,
  kBI_RLE8 = 1,
  kBI_RLE4 = 2,
  kBI_BITFIELDS = 3,
  kBI_JPEG = 4,
  kBI_PNG = 5,
  kBI_ALPHABITFIELDS = 6,
};

// True for the header sizes we can read (the first field of every DIB).
bool IsKnownHeaderSize(uint32_t size);

struct THeader {
  uint32_t headerSize = 0;
  int32_t width = 0;
  int32_t height = 0;  // rows, always positive here
  bool topDown = false;
  uint16_t planes = 1;
  uint16_t bitCount = 0;
  uint32_t compression = kBI_RGB;
  uint32_t imageSize = 0;
  uint32_t colorsUsed = 0;
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  bool os2 = false;                  // OS/2 header: compression values differ
  unsigned paletteEntrySize = 4;
};

// Reads the info header and, where the layout keeps them after it, the colour
// masks. The cursor is left at the first palette entry. Raises EInvalidGraphic
// for layouts we cannot read.
THeader ReadHeader(TByteCursor& cursor);

// Number of palette entries stored after the header, from the header alone.
uint32_t PaletteCountFromHeader(const THeader& header);

// Reads `count` palette entries (at most 256 are kept; the rest are skipped).
TPaletteEntries ReadPalette(TByteCursor& cursor, const THeader& header, uint32_t count);

// Decodes the pixel data at the cursor into `out` (sized header.width x
// `rows`, which for icons is half the header's height). Skipped pixels of run-
// length data keep palette index 0.
void DecodePixels(TByteCursor& cursor, const THeader& header, const TPaletteEntries& palette, int32_t rows,
                  TBitmap& out);

}  // namespace dib
}  // namespace kelprix
