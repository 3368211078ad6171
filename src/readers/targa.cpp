#include "readers/targa.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "codecs/decoders.h"
#include "platform/bitmap.h"
#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/targa_p.h"

namespace kelprix {

using namespace targa;

namespace {

THeader ReadHeader(TByteCursor& cursor) {
  THeader h;
  h.idLength = cursor.U8();
  h.colorMapType = cursor.U8();
  h.imageType = cursor.U8();
  h.colorMapFirst = cursor.U16LE();
  h.colorMapLength = cursor.U16LE();
  h.colorMapEntrySize = cursor.U8();
  h.xOrigin = cursor.U16LE();
  h.yOrigin = cursor.U16LE();
  h.width = cursor.U16LE();
  h.height = cursor.U16LE();
  h.pixelSize = cursor.U8();
  h.descriptor = cursor.U8();
  return h;
}

bool IsGrayType(uint8_t type) { return type == kTypeGray || type == kTypeRLEGray; }
bool IsRLEType(uint8_t type) { return type >= kTypeRLEColorMapped && type <= kTypeRLEGray; }
bool IsStoredType(uint8_t type) { return type >= kTypeColorMapped && type <= kTypeGray; }

// Gray files with 16-bit pixels hold gray and alpha bytes, not 1-5-5-5 color.
bool IsGrayAlpha(const THeader& h) { return IsGrayType(h.imageType) && h.pixelSize == 16; }

// Bytes per pixel of the file (15-bit pixels take two bytes).
size_t PixelBytes(uint8_t pixelSize) { return (pixelSize + 1u) / 8; }

// Bytes of rows read (or decoded) before they are handed on.
constexpr size_t kBlockBytes = size_t{1} << 20;

// A color map in palette order, with the alpha of each entry (255 where
// entries carry none). Entries go to pixel values from the map's first entry
// index on: entry k belongs to pixel value first + k.
struct TColorMap {
  TColorMap() { alpha.fill(255); }
  TPaletteEntries entries;
  std::array<uint8_t, 256> alpha;
};

TColorMap ReadColorMap(TByteCursor& cursor, const THeader& h, TColorManager& manager) {
  const size_t entryBytes = (h.colorMapEntrySize + 7u) / 8;
  const size_t length = h.colorMapLength;
  const uint8_t* map = cursor.Take(length * entryBytes);
  // Entries beyond the 256 a palette holds are read past and ignored.
  const size_t used = std::min<size_t>(length, 256);
  TColorMap out;
  TPaletteEntries& entries = out.entries;
  uint8_t alpha[256];
  std::fill(std::begin(alpha), std::end(alpha), uint8_t{255});
  switch (h.colorMapEntrySize) {
    case 24:
      entries =
          manager.BuildColorPalette({std::span<const uint8_t>(map, used * 3)}, 0, static_cast<uint32_t>(used), true);
      break;
    case 32:
      entries =
          manager.BuildColorPalette({std::span<const uint8_t>(map, used * 4)}, 1, static_cast<uint32_t>(used), true);
      for (size_t i = 0; i < used; ++i) alpha[i] = map[4 * i + 3];
      break;
    case 15:
    case 16:
      // 5-bit channels widened to full scale; the top bit is the attribute bit.
      for (size_t i = 0; i < used; ++i) {
        const unsigned v = map[2 * i] | (map[2 * i + 1] << 8);
        entries.push_back(RGBQuad(Expand5((v >> 10) & 31), Expand5((v >> 5) & 31), Expand5(v & 31)));
        alpha[i] = (v & 0x8000) ? 255 : 0;
      }
      break;
    default:
      // Entry sizes the format does not define: skipped, no palette.
      return out;
  }
  const size_t first = std::min<size_t>(h.colorMapFirst, 256);
  const size_t kept = std::min(entries.size(), 256 - first);
  std::copy_n(alpha, kept, out.alpha.begin() + static_cast<ptrdiff_t>(first));
  if (first > 0) {
    TPaletteEntries shifted(first + kept);
    std::copy_n(entries.begin(), kept, shifted.begin() + static_cast<ptrdiff_t>(first));
    entries = std::move(shifted);
  }
  return out;
}

// The attribute type of a version 2 file's extension area, or -1 for files
// without one. Leaves the cursor anywhere.
int ExtensionAttributeType(TByteCursor& cursor) {
  const uint64_t size = cursor.Size();
  if (size < kHeaderSize + kFooterSize) return -1;
  cursor.Seek(size - kFooterSize);
  const uint64_t extension = cursor.U32LE();
  cursor.Skip(4);  // developer directory
  if (std::memcmp(cursor.Take(kFooterSignatureSize), kFooterSignature, kFooterSignatureSize) != 0) return -1;
  if (extension < kHeaderSize || extension + kExtensionSize > size - kFooterSize) return -1;
  cursor.Seek(extension);
  if (cursor.U16LE() < kExtensionSize) return -1;
  cursor.Seek(extension + kAttributeTypeOffset);
  return cursor.U8();
}

// Where the file keeps alpha, if anywhere.
enum class TAlphaSource { asNone, asPixelByte, asPixelBit, asMap };

// 32-bit pixels and map entries keep 8 attribute bits beside their color, and
// writers put alpha there whether or not the descriptor counts them (a byte
// left 0 throughout draws opaque); 16-bit gray pixels are gray and alpha. The
// one attribute bit of 16-bit color pixels and map entries is alpha only when
// the descriptor or the extension area says the file has alpha.
TAlphaSource AlphaSourceOf(const THeader& h, int attributeType) {
  const bool declared = (h.descriptor & kAttributeBits) != 0 || attributeType == kAttributeAlpha ||
                        attributeType == kAttributePremultiplied;
  switch (h.pixelSize) {
    case 32:
      return TAlphaSource::asPixelByte;
    case 16:
      return IsGrayAlpha(h) ? TAlphaSource::asPixelByte : declared ? TAlphaSource::asPixelBit : TAlphaSource::asNone;
    case 8:
      if (IsGrayType(h.imageType) || h.colorMapType != 1) return TAlphaSource::asNone;
      if (h.colorMapEntrySize == 32 || (h.colorMapEntrySize == 16 && declared)) return TAlphaSource::asMap;
      return TAlphaSource::asNone;
    default:
      return TAlphaSource::asNone;
  }
}

void MirrorRow(uint8_t* row, size_t width, size_t bpp) {
  if (width < 2) return;
  uint8_t tmp[4];
  for (size_t a = 0, b = width - 1; a < b; ++a, --b) {
    std::memcpy(tmp, row + a * bpp, bpp);
    std::memcpy(row + a * bpp, row + b * bpp, bpp);
    std::memcpy(row + b * bpp, tmp, bpp);
  }
}

// Gray and alpha byte pairs into blue, green, red, alpha pixels.
void ExpandGrayAlpha(const uint8_t* src, uint8_t* dst, size_t width) {
  for (size_t x = 0; x < width; ++x, src += 2, dst += 4) {
    dst[0] = dst[1] = dst[2] = src[0];
    dst[3] = src[1];
  }
}

// Decodes one row of run-length packets into `row` (`rowBytes` bytes of
// `width` pixels) and leaves the cursor after the packets it used. Twice the
// row holds every row of well-formed packets, even one raw or run packet per
// pixel.
void DecodeRleRow(TByteCursor& cursor, TTargaRLEDecoder& decoder, uint8_t* row, size_t rowBytes, size_t width) {
  const uint64_t start = cursor.Offset();
  std::span<const uint8_t> input = cursor.TakeUpTo(2 * rowBytes);
  const size_t taken = input.size();
  std::span<uint8_t> output(row, rowBytes);
  decoder.DecodeBlock(input, output, static_cast<int32_t>(taken), static_cast<int32_t>(width));
  cursor.Seek(start + (taken - input.size()));
}

}  // namespace

const TGraphicClass& TTargaGraphic::StaticClass() {
  static const TGraphicClass cls{"TTargaGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TTargaGraphic>(); }};
  return cls;
}

bool TTargaGraphic::AcceptsStream(TStream& stream) const {
  const int64_t position = stream.Position();
  if (stream.Size() - position <= static_cast<int64_t>(kHeaderSize)) return false;
  THeader h;
  {
    TByteCursor cursor(stream);
    h = ReadHeader(cursor);
  }
  stream.SetPosition(position);
  const bool typeOk = h.imageType <= kTypeGray || (h.imageType >= kTypeRLEColorMapped && h.imageType <= kTypeRLEGray);
  const uint8_t e = h.colorMapEntrySize, p = h.pixelSize;
  return typeOk && h.colorMapType <= 1 && (e == 15 || e == 16 || e == 24 || e == 32) &&
         (p == 8 || p == 15 || p == 16 || p == 24 || p == 32);
}

bool TTargaGraphic::FetchImageProperties(TStream& stream, uint32_t imageIndex) {
  TReaderGraphic::FetchImageProperties(stream, imageIndex);
  THeader h;
  {
    TByteCursor cursor(stream);
    h = ReadHeader(cursor);
  }
  TImageProperties& p = fImageProperties;
  p.SampleBits = 8;
  switch (h.pixelSize) {
    case 8:
      p.ColorModel = IsGrayType(h.imageType) ? cmGray : cmIndexed;
      p.SampleCount = 1;
      break;
    case 15:
    case 16:
      if (IsGrayAlpha(h)) {
        p.ColorModel = cmGrayAlpha;
        p.SampleCount = 2;
      } else {
        p.ColorModel = cmRGB;
        p.SampleBits = 5;
        p.SampleCount = 3;
      }
      break;
    case 24:
      p.ColorModel = cmRGB;
      p.SampleCount = 3;
      break;
    case 32:
      p.ColorModel = cmRGBA;
      p.SampleCount = 4;
      break;
    default:
      p.ColorModel = cmUnknown;
      p.SampleCount = 0;
      break;
  }
  p.PixelBits = static_cast<uint8_t>(p.SampleCount * p.SampleBits);
  p.ImageWidth = h.width;
  p.ImageHeight = h.height;
  p.CompressionKind = IsRLEType(h.imageType) ? icRLE : icNone;
  return true;
}

void TTargaGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  if (!FetchImageProperties(stream, 0)) return;
  stream.SetPosition(fBasePosition);
  TByteCursor cursor(stream);

  const THeader h = ReadHeader(cursor);
  const TImageProperties& p = fImageProperties;
  const bool topDown = (h.descriptor & kTopDown) != 0;
  const bool rightToLeft = (h.descriptor & kRightToLeft) != 0;
  const bool grayAlpha = IsGrayAlpha(h);
  const int attributeType = ExtensionAttributeType(cursor);
  const TAlphaSource alphaSource = AlphaSourceOf(h, attributeType);
  cursor.Seek(kHeaderSize);
  cursor.Skip(h.idLength);

  fProgressRect = Rect(0, 0, h.width, 1);
  ProgressStart(msg::kProgressPreparing);

  // A pixel size the format does not have leaves SampleCount 0, which the
  // Color manager refuses.
  TColorManager& cm = fColorManager;
  cm.SetSourceSampleCount(p.SampleCount);
  cm.SetTargetSampleCount(p.SampleCount);
  cm.SetSourceColorModel(p.ColorModel);
  cm.SetSourceOptions(0);
  cm.SetTargetColorModel(cmBGR);
  cm.SetSourceSampleBits(p.SampleBits);
  cm.SetTargetSampleBits(p.SampleBits);
  SetPixelFormat(grayAlpha ? TPixelFormat::pf32bit : cm.PixelFormatFor(1));

  TColorMap map;
  if (IsGrayType(h.imageType) && !grayAlpha) {
    // A color map in a gray file is not used, but its bytes come before the pixels.
    if (h.colorMapType == 1) cursor.Skip(uint64_t{h.colorMapLength} * ((h.colorMapEntrySize + 7u) / 8));
    SetPalette(cm.BuildGrayPalette(false));
  } else if (h.colorMapType == 1) {
    map = ReadColorMap(cursor, h, cm);
    if (!map.entries.empty()) SetPalette(map.entries);
  }

  const size_t width = h.width, height = h.height;
  const size_t fileBpp = PixelBytes(h.pixelSize);
  const size_t rowBytes = width * fileBpp;
  // Check the claimed size, and that the file can hold that many pixels,
  // before the raster is allocated: a lying header fails here, not in memory.
  CheckRasterSize(h.width, h.height);
  const uint64_t pixels = uint64_t{width} * height;
  if (IsStoredType(h.imageType)) {
    cursor.Require(pixels * fileBpp);
  } else if (IsRLEType(h.imageType)) {
    // The densest packet, a run of 128 pixels, takes a header byte and one pixel.
    cursor.Require((pixels + 127) / 128 * (1 + fileBpp));
  }
  // A 24-bit picture, drawn as it stands, is written from the top row down
  // (a bottom-up stored file a block of rows at a time, each row to its
  // place; a bottom-up RLE file decodes only from the bottom): its raster is
  // taken without the white fill, and its rows are handed on while the rest
  // is read (TRowFeedScope).
  const bool inOrder = (IsStoredType(h.imageType) || (IsRLEType(h.imageType) && topDown)) && width > 0 && height > 0 &&
                       !grayAlpha && alphaSource == TAlphaSource::asNone && PixelFormat() == TPixelFormat::pf24bit &&
                       h.pixelSize == 24;
  if (inOrder)
    SetSizeForOverwrite(h.width, h.height);
  else
    SetSize(h.width, h.height);
  ProgressEnd();

  ProgressStart(msg::kProgressTransfering);
  if (inOrder) {
    ReadRowsInOrder(cursor, IsRLEType(h.imageType), topDown, rightToLeft);
  } else if (IsStoredType(h.imageType) || IsRLEType(h.imageType)) {
    const bool rle = IsRLEType(h.imageType);
    TTargaRLEDecoder decoder(h.pixelSize);
    // Gray and alpha pairs are widened into the row after decoding.
    std::vector<uint8_t> pairs(grayAlpha ? rowBytes : 0);
    for (size_t r = 0; r < height; ++r) {
      const auto row = static_cast<int32_t>(topDown ? r : height - 1 - r);
      uint8_t* line = ScanLine(row);
      uint8_t* dest = grayAlpha ? pairs.data() : line;
      if (rle) {
        DecodeRleRow(cursor, decoder, dest, rowBytes, width);
      } else {
        cursor.Read(dest, rowBytes);
      }
      if (grayAlpha) ExpandGrayAlpha(pairs.data(), line, width);
      if (rightToLeft) MirrorRow(line, width, grayAlpha ? 4 : fileBpp);
      ProgressRow(static_cast<uint32_t>(r), static_cast<uint32_t>(height));
    }
  }
  switch (alphaSource) {
    case TAlphaSource::asNone:
      break;
    case TAlphaSource::asPixelByte:
      // A byte left 0 throughout is padding (see AlphaSourceOf).
      SetAlphaMode(attributeType == kAttributePremultiplied ? TAlphaMode::amPremultiplied : TAlphaMode::amStraight,
                   TZeroAlpha::zaOpaque);
      break;
    case TAlphaSource::asPixelBit:
    case TAlphaSource::asMap:
      WidenWithAlpha(alphaSource == TAlphaSource::asMap ? &map.alpha : nullptr,
                     attributeType == kAttributePremultiplied);
      break;
  }
  ProgressEnd();
  fSourceStream = nullptr;
}

void TTargaGraphic::ReadRowsInOrder(TByteCursor& cursor, bool rle, bool topDown, bool rightToLeft) {
  const auto width = static_cast<size_t>(Width()), height = static_cast<size_t>(Height());
  const size_t rowBytes = width * 3;
  // Rows are written through the first row's address, taken before anyone
  // else may share the pixels.
  uint8_t* const base = ScanLine(0);
  const size_t stride = Stride();
  const size_t blockRows = std::max<size_t>(1, kBlockBytes / rowBytes);
  const uint64_t start = cursor.Offset();
  TTargaRLEDecoder decoder(24);
  std::vector<std::pair<uint8_t*, size_t>> pieces;
  size_t written = 0;  // rows 0 .. written - 1 hold their pixels
  TRowFeedScope feed(*this);
  try {
    for (size_t top = 0; top < height; top += blockRows) {
      const size_t count = std::min(blockRows, height - top);
      uint8_t* const block = base + top * stride;
      if (rle) {
        for (size_t i = 0; i < count; ++i) {
          // The pixels the packets do not reach stay white.
          uint8_t* line = block + i * stride;
          std::memset(line, 0xFF, rowBytes);
          DecodeRleRow(cursor, decoder, line, rowBytes, width);
        }
      } else {
        // File rows of raster rows top .. top + count - 1, in file order.
        const size_t first = topDown ? top : height - top - count;
        cursor.Seek(start + uint64_t{first} * rowBytes);
        pieces.clear();
        for (size_t i = 0; i < count; ++i)
          pieces.emplace_back(block + (topDown ? i : count - 1 - i) * stride, rowBytes);
        cursor.ReadPieces(pieces);
      }
      for (size_t i = 0; i < count; ++i) {
        if (rightToLeft) MirrorRow(block + i * stride, width, 3);
        written = top + i + 1;
        ProgressRow(static_cast<uint32_t>(top + i), static_cast<uint32_t>(height));
      }
      feed.Publish(static_cast<int32_t>(written));
    }
  } catch (...) {
    // Rows never written are white, as those of a raster whitened first.
    for (size_t y = written; y < height; ++y) std::memset(base + y * stride, 0xFF, stride);
    throw;
  }
  // The cursor ends where reading the rows in file order leaves it.
  if (!rle) cursor.Seek(start + uint64_t{height} * rowBytes);
  feed.Complete();
}

void TTargaGraphic::WidenWithAlpha(const std::array<uint8_t, 256>* mapAlpha, bool premultiplied) {
  // The raster converts itself (palette colors, or 5-bit channels widened to
  // full scale); the alpha comes from the stored pixels kept aside.
  const TBitmap stored = *this;
  SetPixelFormat(TPixelFormat::pf32bit);
  const int32_t width = Width();
  for (int32_t y = 0; y < Height(); ++y) {
    const uint8_t* src = stored.ScanLine(y);
    uint8_t* dst = ScanLine(y);
    for (int32_t x = 0; x < width; ++x)
      dst[static_cast<size_t>(x) * 4 + 3] = mapAlpha ? (*mapAlpha)[src[x]] : (src[2 * x + 1] & 0x80) ? 255 : 0;
  }
  SetAlphaMode(premultiplied ? TAlphaMode::amPremultiplied : TAlphaMode::amStraight, TZeroAlpha::zaOpaque);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// A 1 or 4-bit raster as 8-bit indices with the same palette, so that no
// color is remapped on the way.
TBitmap WidenIndices(const TBitmap& source) {
  TBitmap wide;
  wide.SetPixelFormat(TPixelFormat::pf8bit);
  wide.SetPalette(source.Palette());
  wide.SetSize(source.Width(), source.Height());
  const unsigned bits = source.BitsPerPixel();
  for (int32_t y = 0; y < source.Height(); ++y) {
    const uint8_t* src = source.ScanLine(y);
    uint8_t* dst = wide.ScanLine(y);
    for (int32_t x = 0; x < source.Width(); ++x)
      dst[x] = bits == 1 ? (src[x >> 3] >> (7 - (x & 7))) & 1 : (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
  }
  return wide;
}

void Put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void TTargaGraphic::SaveToStream(TStream& stream) const { SaveTarga(stream, true); }

void TTargaGraphic::SaveTarga(TStream& stream, bool compressed) const {
  // Progress is a notification only; sending it does not change the picture.
  auto& self = const_cast<TTargaGraphic&>(*this);
  self.fProgressRect = Rect(0, 0, Width(), 1);
  self.ProgressStart(msg::kProgressPreparing);

  TBitmap raster = *this;
  size_t b;
  switch (raster.PixelFormat()) {
    case TPixelFormat::pf1bit:
    case TPixelFormat::pf4bit:
      raster = WidenIndices(raster);
      b = 1;
      break;
    case TPixelFormat::pf8bit:
      b = 1;
      break;
    case TPixelFormat::pf16bit:
      // Targa's 16-bit pixels are 1-5-5-5: a 5-6-5 raster is converted so its
      // colors survive, instead of being written bit for bit.
      raster.SetPixelFormat(TPixelFormat::pf15bit);
      b = 2;
      break;
    case TPixelFormat::pf15bit:
      b = 2;
      break;
    case TPixelFormat::pf32bit:
      b = 4;
      break;
    default:
      b = 3;
      break;
  }
  if (raster.Empty()) return;

  uint8_t header[kHeaderSize] = {};
  header[1] = b == 1 ? 1 : 0;
  header[2] =
      compressed ? (b == 1 ? kTypeRLEColorMapped : kTypeRLETrueColor) : (b == 1 ? kTypeColorMapped : kTypeTrueColor);
  Put16(header + 5, 256);
  header[7] = 24;
  Put16(header + 12, static_cast<unsigned>(raster.Width()));
  Put16(header + 14, static_cast<unsigned>(raster.Height()));
  header[16] = static_cast<uint8_t>(8 * b);
  // Rows are written from the top row down, so the file says top row first.
  header[17] = kTopDown;
  stream.WriteBuffer(header, sizeof header);

  if (b == 1) {
    uint8_t map[256 * 3] = {};
    const TPaletteEntries& palette = raster.Palette();
    for (size_t i = 0; i < std::min<size_t>(palette.size(), 256); ++i) {
      map[3 * i] = palette[i].rgbBlue;
      map[3 * i + 1] = palette[i].rgbGreen;
      map[3 * i + 2] = palette[i].rgbRed;
    }
    stream.WriteBuffer(map, sizeof map);
  }
  self.ProgressEnd();
  self.ProgressStart(msg::kProgressTransfering);

  const size_t width = static_cast<size_t>(raster.Width());
  const size_t rowBytes = width * b;
  TTargaRLEDecoder encoder(static_cast<uint32_t>(8 * b));
  std::vector<uint8_t> buffer(compressed ? 2 * rowBytes + 2 : 0);
  for (int32_t y = 0; y < raster.Height(); ++y) {
    const uint8_t* row = raster.ScanLine(y);
    if (compressed) {
      uint32_t written = 0;
      encoder.EncodeBlock({row, rowBytes}, buffer, static_cast<uint32_t>(width), written);
      stream.WriteBuffer(buffer.data(), written);
    } else {
      stream.WriteBuffer(row, rowBytes);
    }
    self.Progress(TProgressStage::psRunning, 0, true, fProgressRect, "");
    self.fProgressRect.top += 1;
    self.fProgressRect.bottom += 1;
  }
  self.ProgressEnd();
}

}  // namespace kelprix
