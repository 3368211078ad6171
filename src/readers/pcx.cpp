#include "readers/pcx.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "codecs/decoders.h"
#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

constexpr size_t kHeaderSize = 128;
constexpr uint8_t kManufacturerPaintbrush = 10;
constexpr uint8_t kManufacturerScreenCapture = 205;
constexpr uint8_t kVersionNoPalette = 3;  // files of this version carry no palette of their own
constexpr uint8_t kEncodingRLE = 1;
constexpr uint16_t kPaletteTypeGray = 2;
// A 256-color palette closes the file: a marker byte, then 256 red, green,
// blue triples.
constexpr uint8_t kPaletteMarker = 12;
constexpr size_t kPaletteBlockSize = 1 + 256 * 3;

// Header fields, byte offsets noted beside them (little-endian).
struct THeader {
  uint8_t manufacturer = 0;   // 0
  uint8_t version = 0;        // 1
  uint8_t encoding = 0;       // 2
  uint8_t bitsPerPixel = 0;   // 3: per plane
  uint16_t xMin = 0;          // 4
  uint16_t yMin = 0;          // 6
  uint16_t xMax = 0;          // 8
  uint16_t yMax = 0;          // 10
  uint16_t hDpi = 0;          // 12
  uint16_t vDpi = 0;          // 14
  uint8_t palette[48] = {};   // 16: 16 red, green, blue triples
  uint8_t planes = 0;         // 65 (64 is reserved)
  uint16_t bytesPerLine = 0;  // 66: per plane
  uint16_t paletteType = 0;   // 68
};

THeader ReadHeader(TByteCursor& cursor) {
  THeader h;
  const uint8_t* b = cursor.Take(kHeaderSize);
  auto u16 = [b](size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); };
  h.manufacturer = b[0];
  h.version = b[1];
  h.encoding = b[2];
  h.bitsPerPixel = b[3];
  h.xMin = u16(4);
  h.yMin = u16(6);
  h.xMax = u16(8);
  h.yMax = u16(10);
  h.hDpi = u16(12);
  h.vDpi = u16(14);
  std::memcpy(h.palette, b + 16, sizeof h.palette);
  h.planes = b[65];
  h.bytesPerLine = u16(66);
  h.paletteType = u16(68);
  return h;
}

// Width and height from the window corners; negative when the corners are swapped.
int64_t HeaderWidth(const THeader& h) { return int64_t{h.xMax} - h.xMin + 1; }
int64_t HeaderHeight(const THeader& h) { return int64_t{h.yMax} - h.yMin + 1; }

// The plane layouts the reader converts.
enum class TLayout {
  kPacked,     // one plane of 1, 2, 4 or 8-bit indices
  kBitPlanes,  // three or four 1-bit planes forming 3 or 4-bit indices
  kRGB,        // red, green and blue planes of 8 bits
  kRGBA,       // the same and an alpha plane
  kNone,
};

TLayout LayoutOf(uint8_t bits, uint8_t planes) {
  if (planes == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8)) return TLayout::kPacked;
  if (bits == 1 && (planes == 3 || planes == 4)) return TLayout::kBitPlanes;
  if (bits == 8 && planes == 3) return TLayout::kRGB;
  if (bits == 8 && planes == 4) return TLayout::kRGBA;
  return TLayout::kNone;
}

// Bytes the packets in `input` decode to, up to `limit`: how far a decode
// that ran out of data got.
size_t DecodedLength(std::span<const uint8_t> input, size_t limit) {
  size_t in = 0, out = 0;
  while (out < limit && in < input.size()) {
    const uint8_t v = input[in++];
    if (v < 0xC0) {
      ++out;
    } else {
      if (in >= input.size()) break;
      ++in;
      out += std::min<size_t>(v & 0x3Fu, limit - out);
    }
  }
  return out;
}

// One row of 1-bit planes (each `stride` bytes) into 4-bit pixels: a pixel's
// value takes its bit of plane k as bit k.
void MergeBitPlanes(const uint8_t* row, size_t stride, unsigned planes, uint32_t width, uint8_t* out) {
  auto pixel = [&](size_t x) {
    unsigned v = 0;
    for (unsigned k = 0; k < planes; ++k) v |= ((row[k * stride + (x >> 3)] >> (7 - (x & 7))) & 1u) << k;
    return v;
  };
  for (size_t x = 0; x < width; x += 2) {
    const unsigned high = pixel(x);
    const unsigned low = x + 1 < width ? pixel(x + 1) : 0;
    out[x / 2] = static_cast<uint8_t>((high << 4) | low);
  }
}

}  // namespace

const TGraphicClass& TPCXGraphic::StaticClass() {
  static const TGraphicClass cls{"TPCXGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TPCXGraphic>(); }};
  return cls;
}

bool TPCXGraphic::AcceptsStream(TStream& stream) const {
  const int64_t position = stream.Position();
  if (stream.Size() - position <= static_cast<int64_t>(kHeaderSize)) return false;
  THeader h;
  {
    TByteCursor cursor(stream);
    h = ReadHeader(cursor);
  }
  stream.SetPosition(position);
  const bool manufacturer = h.manufacturer == kManufacturerPaintbrush || h.manufacturer == kManufacturerScreenCapture;
  const uint8_t v = h.version;
  return manufacturer && (v == 0 || v == 2 || v == 3 || v == 5) && h.encoding <= 1;
}

bool TPCXGraphic::FetchImageProperties(TStream& stream, uint32_t imageIndex) {
  TReaderGraphic::FetchImageProperties(stream, imageIndex);
  THeader h;
  {
    TByteCursor cursor(stream);
    h = ReadHeader(cursor);
  }
  if (h.manufacturer != kManufacturerPaintbrush && h.manufacturer != kManufacturerScreenCapture) return false;
  TImageProperties& p = fImageProperties;
  p.ImageWidth = static_cast<uint32_t>(std::max<int64_t>(HeaderWidth(h), 0));
  p.ImageHeight = static_cast<uint32_t>(std::max<int64_t>(HeaderHeight(h), 0));
  p.SampleBits = h.bitsPerPixel;
  p.SampleCount = h.planes;
  p.PixelBits = static_cast<uint8_t>(p.SampleBits * p.SampleCount);
  p.ColorModel = p.SampleBits * p.SampleCount <= 8 ? cmIndexed : cmRGB;
  p.CompressionKind = h.encoding == kEncodingRLE ? icRLE : icNone;
  p.DpiX = h.hDpi;
  p.DpiY = h.vDpi;
  return true;
}

void TPCXGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  if (!FetchImageProperties(stream, 0)) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatPCX);
  stream.SetPosition(fBasePosition);
  TByteCursor cursor(stream);
  const THeader h = ReadHeader(cursor);
  const TImageProperties& p = fImageProperties;
  fProgressRect = Rect(0, 0, static_cast<int32_t>(p.ImageWidth), 1);
  ProgressStart(msg::kProgressPreparing);

  // The Color manager refuses depths of 0 or above 16 and plane counts of 0
  // or above 4.
  TColorManager& cm = fColorManager;
  cm.SetSourceOptions(0);
  cm.SetSourceColorModel(p.ColorModel);
  cm.SetSourceSampleBits(p.SampleBits);
  cm.SetSourceSampleCount(p.SampleCount);
  cm.SetTargetColorModel(p.ColorModel == cmIndexed ? cmIndexed : cmBGR);
  cm.SetTargetSampleBits(p.PixelBits == 2 ? 4 : p.SampleBits);
  cm.SetTargetSampleCount(p.SampleCount);

  const TLayout layout = LayoutOf(p.SampleBits, p.SampleCount);
  TPixelFormat format = TPixelFormat::pfCustom;
  switch (layout) {
    case TLayout::kPacked:
      format = cm.PixelFormatFor(1);
      break;
    case TLayout::kBitPlanes:
      format = TPixelFormat::pf4bit;
      break;
    case TLayout::kRGB:
      format = TPixelFormat::pf24bit;
      break;
    case TLayout::kRGBA:
      // The fourth plane is alpha, straight.
      cm.SetSourceColorModel(cmRGBA);
      cm.SetTargetColorModel(cmBGRA);
      format = TPixelFormat::pf32bit;
      break;
    case TLayout::kNone:
      break;
  }
  if (format == TPixelFormat::pfCustom) RaiseFormatError(msg::kReaderInvalidColor, msg::kFormatPCXShort);
  SetPixelFormat(format);

  // The palette block sits at the very end of 256-color files; without its
  // marker the bytes there are pixel data.
  const uint64_t fileSize = cursor.Size();
  bool paletteBlock = false;
  if (format == TPixelFormat::pf8bit && fileSize >= kHeaderSize + kPaletteBlockSize) {
    cursor.Seek(fileSize - kPaletteBlockSize);
    paletteBlock = cursor.U8() == kPaletteMarker;
  }

  if (format != TPixelFormat::pf24bit && format != TPixelFormat::pf32bit) {
    if (h.version == kVersionNoPalette && format != TPixelFormat::pf1bit) {
      SetPalette(SystemPalette16());
    } else if (format == TPixelFormat::pf1bit) {
      SetPalette(cm.BuildGrayPalette(false));
    } else if (format == TPixelFormat::pf4bit) {
      // Two-bit files: the Color manager spreads their four colors over the
      // sixteen entries, as it spreads the indices.
      SetPalette(h.paletteType == kPaletteTypeGray
                     ? cm.BuildGrayPalette(false)
                     : cm.BuildColorPalette({std::span<const uint8_t>(h.palette, sizeof h.palette)}, 0, 16, false));
    } else if (paletteBlock) {
      SetPalette(cm.BuildColorPalette({std::span<const uint8_t>(cursor.Take(256 * 3), 256 * 3)}, 0, 256, false));
    } else if (h.paletteType == kPaletteTypeGray) {
      SetPalette(cm.BuildGrayPalette(false));
    }
  }

  const uint32_t width = p.ImageWidth, height = p.ImageHeight;
  CheckRasterSize(HeaderWidth(h), HeaderHeight(h));
  // Each plane's line must hold the row's pixels; the line's padding is
  // decoded too, so the padded line counts against the pixel budget.
  const uint64_t lineBytes = h.bytesPerLine;
  if (lineBytes * 8 < uint64_t{width} * p.SampleBits)
    RaiseGraphicError(Format(msg::kPCXLineTooShort, unsigned{h.bytesPerLine}, width));
  CheckRasterSize(std::max<uint64_t>(width, lineBytes * 8 / p.SampleBits), height);
  const uint64_t rowBytes = lineBytes * p.SampleCount;
  const uint64_t needed = rowBytes * height;

  cursor.Seek(kHeaderSize);
  const uint64_t dataSize = fileSize - kHeaderSize - (paletteBlock ? kPaletteBlockSize : 0);
  std::vector<uint8_t> decoded;
  const uint8_t* pixels = nullptr;
  uint64_t rows = width > 0 ? height : 0;  // rows the data holds in full
  if (rows > 0) {
    if (p.CompressionKind == icRLE) {
      CheckCompressedCanFill(dataSize, needed, kPCXMaxExpansion, kHeaderSize);
      const std::span<const uint8_t> input(cursor.Take(static_cast<size_t>(dataSize)), static_cast<size_t>(dataSize));
      decoded.resize(static_cast<size_t>(needed));
      std::span<const uint8_t> in = input;
      std::span<uint8_t> out(decoded);
      TPCXRLEDecoder decoder;
      const TDecodeStatus status =
          decoder.DecodeBlock(in, out, static_cast<int32_t>(std::min<uint64_t>(dataSize, INT32_MAX)),
                              static_cast<int32_t>(std::min<uint64_t>(needed, INT32_MAX)));
      if (status == TDecodeStatus::dsInputEnded) rows = DecodedLength(input, decoded.size()) / rowBytes;
      pixels = decoded.data();
    } else {
      // Stored rows: a file cut short keeps the rows it holds, but it must
      // hold one at least.
      CheckCompressedCanFill(dataSize, rowBytes, 1, kHeaderSize);
      rows = std::min<uint64_t>(height, dataSize / rowBytes);
      pixels = cursor.Take(static_cast<size_t>(rows * rowBytes));
    }
  }
  SetSize(static_cast<int32_t>(width), static_cast<int32_t>(height));
  if (layout == TLayout::kRGBA) SetAlphaMode(TAlphaMode::amStraight);
  ProgressEnd();

  ProgressStart(msg::kProgressTransfering);
  const size_t stride = Stride();
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* row = pixels + r * rowBytes;
    uint8_t* line = ScanLine(static_cast<int32_t>(r));
    std::span<const uint8_t> plane[4];
    for (unsigned k = 0; k < p.SampleCount; ++k) plane[k] = {row + k * lineBytes, static_cast<size_t>(lineBytes)};
    switch (layout) {
      case TLayout::kBitPlanes:
        MergeBitPlanes(row, static_cast<size_t>(lineBytes), p.SampleCount, width, line);
        break;
      case TLayout::kRGB:
        cm.TransferRow(std::span(plane, 3), {line, stride}, width, 0xFF);
        break;
      case TLayout::kRGBA:
        cm.TransferRow(std::span(plane, 4), {line, stride}, width, 0xFF);
        break;
      default:
        cm.TransferRow(std::span(plane, 1), {line, stride}, width, 0xFF);
        break;
    }
    ProgressRow(r, height);
  }
  ProgressEnd();
  fSourceStream = nullptr;
}

}  // namespace kelprix
