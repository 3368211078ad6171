// Reading and writing Windows bitmap files (.bmp, .dib, .rle).
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "bmp/dib_p.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/cursor.h"
#include "platform/embedded.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {
namespace dib {

constexpr uint16_t kFileSignature = 0x4D42;  // "BM"

// Headers longer than V5 would be later extensions of it; anything beyond a
// few hundred bytes is not a bitmap header at all.
constexpr uint32_t kLargestHeader = 1024;

// Rows that are read from the file into the raster as one block.
constexpr size_t kDirectBlockBytes = 512 * 1024;

bool IsKnownHeaderSize(uint32_t size) {
  return size == kCoreHeader || (size >= 16 && size <= kOS2V2MaxHeader) || size == kV4Header ||
         (size >= kV5Header && size <= kLargestHeader);
}

namespace {

// A colour channel described by a bit mask, widened to 8 bits with rounding.
struct TChannel {
  uint32_t mask = 0;
  unsigned shift = 0;
  uint32_t max = 0;
  explicit TChannel(uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = static_cast<unsigned>(std::countr_zero(m));
    // A mask with holes counts as the span from its lowest to its highest bit.
    max = m >> shift;
  }
  uint8_t operator()(uint32_t pixel) const {
    if (max == 0) return 0;
    const uint64_t v = (pixel & mask) >> shift;
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
  }
};

// Expands a row of `bits`-per-pixel indices to one byte (pf8bit) or nibble
// (pf4bit, for 2-bit data) per pixel.
void Expand2BitRow(const uint8_t* src, int32_t width, uint8_t* dst) {
  std::memset(dst, 0, static_cast<size_t>((width + 1) / 2));
  for (int32_t x = 0; x < width; ++x) {
    const unsigned v = (src[x >> 2] >> (6 - 2 * (x & 3))) & 3;
    dst[x >> 1] |= static_cast<uint8_t>(v << ((x & 1) ? 0 : 4));
  }
}

// Whether the fourth byte of the decoded 32-bit pixels is alpha. Bit masks
// say so with an alpha mask (56-byte, V4 and V5 headers, or BI_ALPHABITFIELDS
// after a 40-byte header). Plain 32-bit pixels (BI_RGB) leave their fourth
// byte unused, unless a header with an alpha mask names that byte as alpha.
bool DeclaresAlpha(const THeader& h) {
  if (h.compression == kBI_BITFIELDS || h.compression == kBI_ALPHABITFIELDS) return h.masks[3] != 0;
  return h.compression == kBI_RGB && h.bitCount == 32 && h.headerSize >= kV3Header && !h.os2 &&
         h.masks[3] == 0xFF000000;
}

void DecodeMaskedRow(const uint8_t* src, int32_t width, unsigned bits, const TChannel (&ch)[4], bool alpha,
                     uint8_t* dst) {
  const size_t step = alpha ? 4 : 3;
  for (int32_t x = 0; x < width; ++x, dst += step) {
    uint32_t p;
    if (bits == 16) {
      p = static_cast<uint32_t>(src[x * 2] | (src[x * 2 + 1] << 8));
    } else {
      const uint8_t* s = src + static_cast<size_t>(x) * 4;
      p = static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) | (static_cast<uint32_t>(s[2]) << 16) |
          (static_cast<uint32_t>(s[3]) << 24);
    }
    dst[0] = ch[2](p);
    dst[1] = ch[1](p);
    dst[2] = ch[0](p);
    if (alpha) dst[3] = ch[3](p);
  }
}

// Run-length data (RLE8, RLE4) into an 8 or 4-bit raster. Pixels the data
// never sets (skipped by a delta or an early end of line or bitmap) keep
// palette index 0. Runs that would cross the end of a row are cut there;
// data after the last row is ignored.
void DecodeRunLength(TByteCursor& cursor, const THeader& h, const TPaletteEntries& palette, int32_t rows,
                     TBitmap& out) {
  const bool four = h.compression == kBI_RLE4;
  const int32_t width = h.width;
  std::vector<uint8_t> index(static_cast<size_t>(width) * static_cast<size_t>(rows), 0);

  // x, y in file order: y = 0 is the first stored row (the bottom one unless top-down).
  int32_t x = 0, y = 0;
  auto put = [&](unsigned value) {
    if (x < width)
      index[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = static_cast<uint8_t>(value);
    ++x;
  };
  while (y < rows) {
    const unsigned count = cursor.U8();
    const unsigned code = cursor.U8();
    if (count > 0) {  // encoded run: `count` pixels of `code` (RLE4: two alternating nibbles)
      for (unsigned i = 0; i < count && x < width; ++i) put(four ? ((i & 1) ? (code & 0x0F) : (code >> 4)) : code);
    } else if (code == 0) {  // end of line
      x = 0;
      ++y;
    } else if (code == 1) {  // end of bitmap
      break;
    } else if (code == 2) {  // delta: move right and up
      const unsigned dx = cursor.U8();
      const unsigned dy = cursor.U8();
      x += static_cast<int32_t>(dx);
      y += static_cast<int32_t>(dy);
    } else {  // literal run of `code` pixels, padded to a 16-bit boundary
      const unsigned bytes = four ? (code + 1) / 2 : code;
      const uint8_t* data = cursor.Take(bytes + (bytes & 1));
      for (unsigned i = 0; i < code && x < width; ++i)
        put(four ? ((i & 1) ? (data[i / 2] & 0x0F) : (data[i / 2] >> 4)) : data[i]);
    }
  }

  out.SetPixelFormat(four ? TPixelFormat::pf4bit : TPixelFormat::pf8bit);
  out.SetSize(width, rows);
  out.SetPalette(palette);
  for (int32_t r = 0; r < rows; ++r) {
    uint8_t* dst = out.ScanLine(h.topDown ? r : rows - 1 - r);
    const uint8_t* src = index.data() + static_cast<size_t>(r) * static_cast<size_t>(width);
    if (four) {
      std::memset(dst, 0, out.Stride());
      for (int32_t i = 0; i < width; ++i) dst[i >> 1] |= static_cast<uint8_t>(src[i] << ((i & 1) ? 0 : 4));
    } else {
      std::memcpy(dst, src, static_cast<size_t>(width));
    }
  }
}

// Rows stored as the raster stores them (same bits per pixel, rows padded to
// 4 bytes alike): read from the file straight into the raster, in blocks of
// whole rows, the top block first, so that the rows can be handed on top down
// while the rest is read (TRowFeedScope). A bottom-up file's block is read in
// one call that puts each row in its place. Each row's padding stays
// white, as the raster's own, whatever the file holds there; the last row of
// the data may lack its padding.
void ReadDirectRows(TByteCursor& cursor, const THeader& h, size_t stride, size_t usedBytes, int32_t rows,
                    TBitmap& out) {
  uint8_t* const base = out.ScanLine(0);
  const uint64_t start = cursor.Offset();
  // What the last row of the data holds: at least its pixels (checked by the caller).
  const size_t lastRow = static_cast<size_t>(
      std::min<uint64_t>(stride, cursor.Remaining() - static_cast<uint64_t>(stride) * static_cast<uint64_t>(rows - 1)));
  const int32_t blockRows = static_cast<int32_t>(std::max<size_t>(1, kDirectBlockBytes / stride));
  std::vector<std::pair<uint8_t*, size_t>> pieces;
  TRowFeedScope feed(out);
  for (int32_t top = 0; top < rows; top += blockRows) {
    const int32_t count = std::min(blockRows, rows - top);
    // File rows of raster rows top .. top + count - 1.
    const int32_t first = h.topDown ? top : rows - top - count;
    const bool holdsLast = first + count == rows;
    uint8_t* block = base + static_cast<size_t>(top) * stride;
    cursor.Seek(start + static_cast<uint64_t>(first) * stride);
    // Each file row straight to its raster row: a bottom-up file's rows go
    // to the block's rows from the last to the first.
    pieces.clear();
    for (int32_t i = 0; i < count; ++i) {
      const int32_t row = h.topDown ? i : count - 1 - i;
      const bool last = holdsLast && i == count - 1;
      pieces.emplace_back(block + static_cast<size_t>(row) * stride, last ? lastRow : stride);
    }
    cursor.ReadPieces(pieces);
    if (usedBytes < stride)
      for (int32_t i = 0; i < count; ++i)
        std::memset(block + static_cast<size_t>(i) * stride + usedBytes, 0xFF, stride - usedBytes);
    feed.Publish(top + count);
  }
  // The cursor ends where reading the rows in file order would have left it.
  cursor.Seek(start + static_cast<uint64_t>(stride) * static_cast<uint64_t>(rows - 1) + lastRow);
  feed.Complete();
}

}  // namespace

THeader ReadHeader(TByteCursor& cursor) {
  THeader h;
  const uint64_t start = cursor.Offset();
  h.headerSize = cursor.U32LE();
  if (!IsKnownHeaderSize(h.headerSize)) throw EInvalidGraphic(Format(msg::kBitmapHeaderSize, h.headerSize));
  int64_t width = 0, height = 0;
  if (h.headerSize == kCoreHeader) {
    width = cursor.U16LE();
    height = cursor.U16LE();
    h.planes = cursor.U16LE();
    h.bitCount = cursor.U16LE();
    h.os2 = true;
    h.paletteEntrySize = 3;
  } else {
    // Later fields of short OS/2 2.x headers read as zero.
    uint8_t raw[kInfoHeader] = {};
    const uint32_t have = std::min<uint32_t>(h.headerSize, kInfoHeader) - 4;
    cursor.Read(raw + 4, have);
    auto u32 = [&](int at) {
      return static_cast<uint32_t>(raw[at]) | (static_cast<uint32_t>(raw[at + 1]) << 8) |
             (static_cast<uint32_t>(raw[at + 2]) << 16) | (static_cast<uint32_t>(raw[at + 3]) << 24);
    };
    auto u16 = [&](int at) { return static_cast<uint16_t>(raw[at] | (raw[at + 1] << 8)); };
    width = static_cast<int32_t>(u32(4));
    height = static_cast<int32_t>(u32(8));
    h.planes = u16(12);
    h.bitCount = u16(14);
    h.compression = u32(16);
    h.imageSize = u32(20);
    h.colorsUsed = u32(32);
    h.os2 = h.headerSize < kInfoHeader || h.headerSize == kOS2V2MaxHeader ||
            (h.headerSize > kInfoHeader && h.headerSize < kOS2V2MaxHeader && h.headerSize != kV2Header &&
             h.headerSize != kV3Header);
    if (h.headerSize >= kV2Header && !h.os2) {
      h.masks[0] = cursor.U32LE();
      h.masks[1] = cursor.U32LE();
      h.masks[2] = cursor.U32LE();
      if (h.headerSize >= kV3Header) h.masks[3] = cursor.U32LE();
    }
    cursor.Seek(start);
    cursor.Skip(h.headerSize);
    if (h.headerSize == kInfoHeader && (h.compression == kBI_BITFIELDS || h.compression == kBI_ALPHABITFIELDS)) {
      h.masks[0] = cursor.U32LE();
      h.masks[1] = cursor.U32LE();
      h.masks[2] = cursor.U32LE();
      if (h.compression == kBI_ALPHABITFIELDS) h.masks[3] = cursor.U32LE();
    }
  }
  if (width <= 0 || height == 0 || height == INT32_MIN) throw EInvalidGraphic(msg::kBitmapInvalid);
  h.width = static_cast<int32_t>(width);
  h.topDown = height < 0;
  h.height = static_cast<int32_t>(height < 0 ? -height : height);

  if (h.os2 && h.compression != kBI_RGB && h.compression != kBI_RLE8 && h.compression != kBI_RLE4)
    throw EInvalidGraphic(Format(msg::kBitmapCompression, h.compression, h.bitCount));
  switch (h.compression) {
    case kBI_RGB:
      if (h.bitCount != 1 && h.bitCount != 2 && h.bitCount != 4 && h.bitCount != 8 && h.bitCount != 16 &&
          h.bitCount != 24 && h.bitCount != 32)
        throw EInvalidGraphic(Format(msg::kBitmapBitCount, h.bitCount));
      break;
    case kBI_RLE8:
      if (h.bitCount != 8) throw EInvalidGraphic(Format(msg::kBitmapCompression, h.compression, h.bitCount));
      break;
    case kBI_RLE4:
      if (h.bitCount != 4) throw EInvalidGraphic(Format(msg::kBitmapCompression, h.compression, h.bitCount));
      break;
    case kBI_BITFIELDS:
    case kBI_ALPHABITFIELDS:
      if (h.bitCount != 16 && h.bitCount != 32)
        throw EInvalidGraphic(Format(msg::kBitmapCompression, h.compression, h.bitCount));
      if ((h.masks[0] | h.masks[1] | h.masks[2]) == 0) throw EInvalidGraphic(msg::kBitmapMasks);
      break;
    case kBI_JPEG:
    case kBI_PNG:
      break;
    default:
      throw EInvalidGraphic(Format(msg::kBitmapCompression, h.compression, h.bitCount));
  }
  return h;
}

uint32_t PaletteCountFromHeader(const THeader& h) {
  if (h.bitCount > 8) return h.os2 ? 0 : h.colorsUsed;
  const uint32_t full = 1u << h.bitCount;
  if (h.headerSize == kCoreHeader || h.colorsUsed == 0) return full;
  return h.colorsUsed;
}

TPaletteEntries ReadPalette(TByteCursor& cursor, const THeader& h, uint32_t count) {
  const uint32_t keep = std::min<uint32_t>(count, h.bitCount <= 8 ? (1u << h.bitCount) : 0);
  TPaletteEntries palette(keep);
  for (uint32_t i = 0; i < keep; ++i) {
    const uint8_t* p = cursor.Take(h.paletteEntrySize);
    palette[i] = TRGBQuad{p[0], p[1], p[2], 0};
  }
  cursor.Skip(static_cast<uint64_t>(count - keep) * h.paletteEntrySize);
  return palette;
}

void DecodePixels(TByteCursor& cursor, const THeader& h, const TPaletteEntries& palette, int32_t rows, TBitmap& out) {
  // Embedded JPEG or PNG data is the caller's to draw (a bitmap file does);
  // where a caller has none (an icon's entry), its bit count, often 0, says
  // nothing of the rows.
  if (h.compression == kBI_JPEG || h.compression == kBI_PNG)
    throw EInvalidGraphic(Format(msg::kBitmapCompression, h.compression, h.bitCount));
  CheckRasterSize(h.width, rows);
  if (h.compression == kBI_RLE4 || h.compression == kBI_RLE8) {
    DecodeRunLength(cursor, h, palette, rows, out);
    return;
  }
  const auto fileStride = static_cast<size_t>(RowBytes(static_cast<uint64_t>(h.width), h.bitCount, 4));
  const auto usedBytes = static_cast<size_t>(RowBytes(static_cast<uint64_t>(h.width), h.bitCount, 1));
  // Refuse before allocating when the file cannot hold the rows it claims (the
  // last row's padding may be missing).
  cursor.Require(static_cast<uint64_t>(fileStride) * static_cast<uint64_t>(rows - 1) + usedBytes);

  const bool masked = h.compression == kBI_BITFIELDS || h.compression == kBI_ALPHABITFIELDS;
  TPixelFormat format;
  bool direct = true;  // rows copy straight into the raster
  switch (h.bitCount) {
    case 1:
      format = TPixelFormat::pf1bit;
      break;
    case 2:
      format = TPixelFormat::pf4bit;
      direct = false;
      break;
    case 4:
      format = TPixelFormat::pf4bit;
      break;
    case 8:
      format = TPixelFormat::pf8bit;
      break;
    case 16:
      if (!masked || (h.masks[0] == 0x7C00 && h.masks[1] == 0x03E0 && h.masks[2] == 0x001F && h.masks[3] == 0)) {
        format = TPixelFormat::pf15bit;
      } else if (h.masks[0] == 0xF800 && h.masks[1] == 0x07E0 && h.masks[2] == 0x001F && h.masks[3] == 0) {
        format = TPixelFormat::pf16bit;
      } else {
        format = h.masks[3] ? TPixelFormat::pf32bit : TPixelFormat::pf24bit;
        direct = false;
      }
      break;
    case 24:
      format = TPixelFormat::pf24bit;
      break;
    default:  // 32
      format = TPixelFormat::pf32bit;
      if (masked && !(h.masks[0] == 0x00FF0000 && h.masks[1] == 0x0000FF00 && h.masks[2] == 0x000000FF &&
                      (h.masks[3] == 0 || h.masks[3] == 0xFF000000)))
        direct = false;
      break;
  }

  out.SetPixelFormat(format);
  // Every row below is written in full: no white fill first.
  out.SetSizeForOverwrite(h.width, rows);
  if (h.bitCount <= 8) out.SetPalette(palette);

  if (direct) {
    ReadDirectRows(cursor, h, fileStride, usedBytes, rows, out);
  } else {
    const TChannel channels[4] = {TChannel(h.masks[0]), TChannel(h.masks[1]), TChannel(h.masks[2]),
                                  TChannel(h.masks[3])};
    for (int32_t r = 0; r < rows; ++r) {
      const size_t take = r == rows - 1 ? std::min<size_t>(fileStride, cursor.Remaining()) : fileStride;
      const uint8_t* src = cursor.Take(take);
      uint8_t* dst = out.ScanLine(h.topDown ? r : rows - 1 - r);
      if (h.bitCount == 2)
        Expand2BitRow(src, h.width, dst);
      else
        DecodeMaskedRow(src, h.width, h.bitCount, channels, format == TPixelFormat::pf32bit, dst);
    }
  }
  // Writers fill the alpha mask's byte with 0 where they mean no alpha at all.
  if (format == TPixelFormat::pf32bit && DeclaresAlpha(h))
    out.SetAlphaMode(TAlphaMode::amStraight, TZeroAlpha::zaOpaque);
}

}  // namespace dib

// ---------------------------------------------------------------------------
// TBitmap file I/O

void TBitmap::LoadFromStream(TStream& stream) {
  TByteCursor cursor(stream);
  // A .bmp starts with a 14-byte file header; a packed DIB (.dib from the
  // clipboard) starts straight with the info header.
  uint64_t pixelOffset = 0;
  bool haveOffset = false;
  if (cursor.Size() >= 2 && (cursor.Peek(2)[0] | (cursor.Peek(2)[1] << 8)) == dib::kFileSignature) {
    cursor.Skip(10);
    pixelOffset = cursor.U32LE();
    haveOffset = true;
  }
  // Without the file header's signature, only a plausible info header makes
  // this a bitmap at all.
  if (!haveOffset &&
      (cursor.Size() < 4 || !dib::IsKnownHeaderSize(cursor.Peek(4)[0] | cursor.Peek(4)[1] << 8 |
                                                    cursor.Peek(4)[2] << 16 | uint32_t{cursor.Peek(4)[3]} << 24)))
    throw EInvalidGraphic(msg::kBitmapInvalid);
  const dib::THeader h = dib::ReadHeader(cursor);

  uint32_t paletteCount = dib::PaletteCountFromHeader(h);
  if (haveOffset && pixelOffset >= cursor.Offset()) {
    // The pixel offset bounds the palette: a short OS/2 palette, or a colour
    // count larger than the space the file leaves for it.
    const uint64_t room = (pixelOffset - cursor.Offset()) / h.paletteEntrySize;
    if (room < paletteCount) paletteCount = static_cast<uint32_t>(room);
  }
  if (static_cast<uint64_t>(paletteCount) * h.paletteEntrySize > cursor.Remaining())
    throw EInvalidGraphic(Format(msg::kBitmapPalette, paletteCount));
  const TPaletteEntries palette = dib::ReadPalette(cursor, h, paletteCount);

  // Pixel data starts at the file header's offset when that points past the
  // palette; otherwise right after the palette.
  if (haveOffset && pixelOffset >= cursor.Offset()) cursor.Seek(std::min<uint64_t>(pixelOffset, cursor.Size()));
  if (haveOffset && pixelOffset > cursor.Size()) cursor.Require(pixelOffset - cursor.Offset());

  if (h.compression == dib::kBI_JPEG || h.compression == dib::kBI_PNG) {
    const uint64_t length = h.imageSize && h.imageSize <= cursor.Remaining() ? h.imageSize : cursor.Remaining();
    const uint8_t* data = cursor.Take(static_cast<size_t>(length));
    TReadOnlyMemoryStream embedded({data, static_cast<size_t>(length)});
    std::unique_ptr<TGraphic> picture;
    if (h.compression == dib::kBI_JPEG)
      picture = std::make_unique<TJPEGImage>();
    else
      picture = CreateEmbeddedGraphic("png", "Windows bitmap");
    picture->LoadFromStream(embedded);
    TBitmap raster;
    raster.SetPixelFormat(TPixelFormat::pf24bit);
    raster.SetSize(picture->Width(), picture->Height());
    TCanvas canvas(raster);
    canvas.Draw(0, 0, *picture);
    Assign(raster);
    return;
  }

  TBitmap loaded;
  dib::DecodePixels(cursor, h, palette, h.height, loaded);
  Assign(loaded);
}

void TBitmap::SaveToStream(TStream& stream) const {
  const TPixelFormat format = PixelFormat();
  const unsigned bits = BitsPerPixel();
  const bool indexed = bits <= 8;
  const uint32_t paletteCount = indexed ? (1u << bits) : 0;
  const bool fields = format == TPixelFormat::pf16bit;
  const uint32_t rowBytes = static_cast<uint32_t>(RowBytes(static_cast<uint64_t>(Width()), bits, 4));
  const uint32_t headerBytes = 14 + 40 + (fields ? 12 : 0) + paletteCount * 4;
  const uint64_t imageBytes = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(Height());

  std::vector<uint8_t> head;
  auto u16 = [&](uint32_t v) {
    head.push_back(static_cast<uint8_t>(v));
    head.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  u16(dib::kFileSignature);
  u32(static_cast<uint32_t>(std::min<uint64_t>(headerBytes + imageBytes, UINT32_MAX)));
  u32(0);
  u32(headerBytes);
  u32(40);
  u32(static_cast<uint32_t>(Width()));
  u32(static_cast<uint32_t>(Height()));
  u16(1);
  u16(bits);
  u32(fields ? dib::kBI_BITFIELDS : dib::kBI_RGB);
  u32(static_cast<uint32_t>(std::min<uint64_t>(imageBytes, UINT32_MAX)));
  u32(2835);  // 72 dpi
  u32(2835);
  u32(paletteCount);
  u32(0);
  if (fields) {
    u32(0xF800);
    u32(0x07E0);
    u32(0x001F);
  }
  for (uint32_t i = 0; i < paletteCount; ++i) {
    const TRGBQuad q = i < Palette().size() ? Palette()[i] : TRGBQuad{};
    head.insert(head.end(), {q.rgbBlue, q.rgbGreen, q.rgbRed, 0});
  }
  stream.WriteBuffer(head.data(), head.size());
  for (int32_t y = Height() - 1; y >= 0; --y) stream.WriteBuffer(ScanLine(y), rowBytes);
}

}  // namespace kelprix
