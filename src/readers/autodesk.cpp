/*
 * Reads Autodesk Animator pictures through one 32-byte little-endian header that ReadHeader
 * decodes. AcceptsStream peeks at the header and puts the stream back where it found it.
 * FetchImageProperties reads the header again and fills the shared image properties.
 * LoadFromStream rewinds to fBasePosition, reads the header a third time, then reads the 256-entry
 * palette and the 8-bit rows into the raster.
 */
#include "readers/autodesk.h"

#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

// Header, 32 bytes, little-endian.
constexpr uint32_t kHeaderSize = 32;
constexpr uint16_t kMagic = 0x9119;  // offset 0
// Offsets 2 and 4: width and height; 10: bits per pixel; 11: compression.
constexpr size_t kBitsOffset = 10;
constexpr size_t kCompressionOffset = 11;
constexpr uint32_t kPaletteEntries = 256;  // three 6-bit components each, after the header

struct THeader {
  uint16_t magic = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t bits = 0;
  uint8_t compression = 0;
};

THeader ReadHeader(TByteCursor& cursor) {
  const uint8_t* b = cursor.Take(kHeaderSize);
  THeader h;
  // Each 16-bit field is low byte first: bytes 0x19, 0x91 give the magic 0x9119.
  h.magic = static_cast<uint16_t>(b[0] | b[1] << 8);
  h.width = static_cast<uint16_t>(b[2] | b[3] << 8);
  h.height = static_cast<uint16_t>(b[4] | b[5] << 8);
  h.bits = b[kBitsOffset];
  h.compression = b[kCompressionOffset];
  return h;
}

}  // namespace

const TGraphicClass& TAutodeskGraphic::StaticClass() {
  static const TGraphicClass cls{"TAutodeskGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TAutodeskGraphic>(); }};
  return cls;
}

bool TAutodeskGraphic::AcceptsStream(TStream& stream) const {
  const int64_t position = stream.Position();
  // The stream must hold strictly more than the header, so a stream of exactly 32 bytes is
  // refused.
  if (stream.Size() - position <= static_cast<int64_t>(kHeaderSize)) return false;
  THeader h;
  {
    TByteCursor cursor(stream);
    h = ReadHeader(cursor);
  }
  // Rewinds so that checking a stream does not consume it.
  stream.SetPosition(position);
  return h.magic == kMagic && h.bits == 8 && h.compression == 0;
}

bool TAutodeskGraphic::FetchImageProperties(TStream& stream, uint32_t imageIndex) {
  TReaderGraphic::FetchImageProperties(stream, imageIndex);
  THeader h;
  {
    TByteCursor cursor(stream);
    h = ReadHeader(cursor);
  }
  // Only the magic is checked here; unlike AcceptsStream, the bit depth and compression bytes are
  // not checked.
  if (h.magic != kMagic) return false;
  TImageProperties& p = fImageProperties;
  p.ColorModel = cmIndexed;
  p.SampleBits = 8;
  p.SampleCount = 1;
  p.PixelBits = 8;
  p.CompressionKind = icNone;
  p.ImageWidth = h.width;
  p.ImageHeight = h.height;
  return true;
}

void TAutodeskGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  if (!FetchImageProperties(stream, 0)) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatAutodesk);
  // FetchImageProperties has already read past the header, so the stream is rewound before the
  // header is read again.
  stream.SetPosition(fBasePosition);
  TByteCursor cursor(stream);
  const THeader h = ReadHeader(cursor);

  fProgressRect = Rect(0, 0, h.width, 1);
  ProgressStart(msg::kProgressTransfering);

  // Components run from 0 to 63.
  const uint8_t* map = cursor.Take(kPaletteEntries * 3);
  TPaletteEntries palette(kPaletteEntries);
  // Scaling by 4 maps the 6-bit range onto bytes: 63 becomes 252.
  for (uint32_t i = 0; i < kPaletteEntries; ++i)
    palette[i] = RGBQuad(static_cast<uint8_t>(map[3 * i] * 4), static_cast<uint8_t>(map[3 * i + 1] * 4),
                         static_cast<uint8_t>(map[3 * i + 2] * 4));
  SetPixelFormat(TPixelFormat::pf8bit);
  SetPalette(palette);

  // Stored rows: the file must hold them all before the raster is allocated.
  CheckRasterSize(h.width, h.height);
  // The product is taken in 64 bits, so 65535 by 65535 does not overflow.
  cursor.Require(uint64_t{h.width} * h.height);
  SetSize(h.width, h.height);
  for (int32_t r = 0; r < h.height; ++r) {
    // Stored rows are exactly width bytes each, with no padding between them.
    cursor.Read(ScanLine(r), h.width);
    ProgressRow(static_cast<uint32_t>(r), h.height);
  }
  ProgressEnd();
  fSourceStream = nullptr;
}

}  // namespace kelprix
