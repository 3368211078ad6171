#include "readers/psp.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/decoders.h"
#include "codecs/lz77.h"
#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

constexpr size_t kFileHeaderSize = 36;  // 32-byte signature, major and minor version
constexpr char kSignature[] = "Paint Shop Pro Image File";
constexpr size_t kSignatureLength = sizeof kSignature - 1;
constexpr size_t kAttributesSize = 42;
constexpr size_t kLayerInfoSize = 115;
constexpr size_t kLayerNameSizeV3 = 256;
constexpr uint8_t kBlockMark = '~';

// Block IDs.
constexpr uint16_t kBlockPalette = 2;
constexpr uint16_t kBlockLayerBank = 3;
constexpr uint16_t kBlockLayer = 4;

// Channel compressions.
constexpr uint16_t kCompressionNone = 0;
constexpr uint16_t kCompressionRLE = 1;
constexpr uint16_t kCompressionLZ77 = 2;
constexpr uint16_t kCompressionJPEG = 3;

// Bitmap types of a channel: the layer's image, or its transparency mask
// (other masks, selections and thumbnails are not read).
constexpr uint16_t kBitmapImage = 0;
constexpr uint16_t kBitmapTransparencyMask = 1;

// Planes a layer's channels fill.
enum TPlane { kComposite, kRed, kGreen, kBlue, kAlpha, kPlaneCount };

struct TFileHeader {
  bool signature = false;
  uint16_t major = 0;
  uint16_t minor = 0;
};

TFileHeader ReadFileHeader(TByteCursor& cursor) {
  const uint8_t* b = cursor.Take(kFileHeaderSize);
  TFileHeader h;
  h.signature = true;
  for (size_t i = 0; i < kSignatureLength; ++i)
    if (std::tolower(b[i]) != std::tolower(static_cast<unsigned char>(kSignature[i]))) h.signature = false;
  h.major = static_cast<uint16_t>(b[32] | (b[33] << 8));
  h.minor = static_cast<uint16_t>(b[34] | (b[35] << 8));
  return h;
}

// Block header: a 4-byte signature of which only the first byte counts, the
// block ID, (version 3 only: the initial data length), and the length of the
// block after the header.
struct TBlock {
  uint8_t mark = 0;
  uint16_t id = 0;
  uint64_t end = 0;  // offset just after the block
};

size_t BlockHeaderSize(uint16_t major) { return major == 3 ? 14 : 10; }

TBlock ReadBlock(TByteCursor& cursor, uint16_t major) {
  TBlock b;
  b.mark = *cursor.Take(4);
  b.id = cursor.U16LE();
  if (major == 3) cursor.Skip(4);
  const uint32_t length = cursor.U32LE();
  b.end = cursor.Offset() + length;
  return b;
}

bool AtBlockSignature(TByteCursor& cursor) {
  return cursor.Remaining() >= 4 && std::memcmp(cursor.Peek(4), "~BK\0", 4) == 0;
}

// The general image attributes, the data of the first block.
struct TAttributes {
  uint32_t width = 0;
  uint32_t height = 0;
  double resolution = 0;
  uint8_t metric = 0;
  uint16_t compression = 0;
  uint16_t bitDepth = 0;
  uint8_t greyscale = 0;
};

TAttributes ReadAttributes(TByteCursor& cursor) {
  const uint8_t* b = cursor.Take(kAttributesSize);
  auto u32 = [b](size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
  };
  TAttributes a;
  a.width = u32(0);
  a.height = u32(4);
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[8 + i];
  std::memcpy(&a.resolution, &bits, sizeof bits);
  a.metric = b[16];
  a.compression = static_cast<uint16_t>(b[17] | (b[18] << 8));
  a.bitDepth = static_cast<uint16_t>(b[19] | (b[20] << 8));
  a.greyscale = b[27];
  return a;
}

// Reads the chunk size that opens a block's data from version 4 on, and
// returns where the chunk ends (the data that follows the chunk's fields).
uint64_t ChunkEnd(TByteCursor& cursor) {
  const uint64_t start = cursor.Offset();
  return start + cursor.U32LE();
}

// Bytes the run-length packets in `input` decode to, up to `limit`.
size_t RLEDecodedLength(std::span<const uint8_t> input, size_t limit) {
  size_t in = 0, out = 0;
  while (out < limit && in < input.size()) {
    const uint8_t h = input[in++];
    if (h < 0x80) {
      const size_t n = std::min<size_t>(h, input.size() - in);
      in += n;
      out += std::min(n, limit - out);
    } else {
      if (in >= input.size()) break;
      ++in;
      out += std::min<size_t>(h - 0x80u, limit - out);
    }
  }
  return out;
}

// Decodes one channel's data into its plane; returns the bytes it gave.
size_t DecodeChannel(TImageCompression compression, std::span<const uint8_t> data, std::span<uint8_t> plane) {
  std::span<const uint8_t> in = data;
  std::span<uint8_t> out = plane;
  const auto inSize = static_cast<int32_t>(std::min<size_t>(data.size(), INT32_MAX));
  const auto outSize = static_cast<int32_t>(std::min<size_t>(plane.size(), INT32_MAX));
  switch (compression) {
    case icNone: {
      const size_t n = std::min(data.size(), plane.size());
      std::memcpy(plane.data(), data.data(), n);
      return n;
    }
    case icRLE: {
      TPSPRLEDecoder decoder;
      decoder.DecodeBlock(in, out, inSize, outSize);
      return RLEDecodedLength(data, plane.size());
    }
    default: {
      // One zlib stream per channel, inflated in one call.
      TLZ77Decoder decoder(Z_FINISH, false);
      decoder.StartDecoding();
      decoder.DecodeBlock(in, out, inSize, outSize);
      // Data that ends early keeps what it gave; data that is not deflate is an error.
      if (decoder.LastResult() == Z_DATA_ERROR || decoder.LastResult() == Z_NEED_DICT)
        throw EGraphicCompression(msg::kLZ77Error);
      decoder.FinishDecoding();
      return plane.size() - out.size();
    }
  }
}

float ToFloat(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<float>(std::clamp(v, -double{FLT_MAX}, double{FLT_MAX}));
}

}  // namespace

// State of one load shared by the block readers.
struct TPSPGraphic::TLoad {
  TByteCursor& cursor;
  uint16_t major;
  size_t planeRowBytes;
  std::vector<uint8_t> planes[kPlaneCount];
  uint64_t planeRows[kPlaneCount] = {};  // rows each plane holds in full
};

const TGraphicClass& TPSPGraphic::StaticClass() {
  static const TGraphicClass cls{"TPSPGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TPSPGraphic>(); }};
  return cls;
}

bool TPSPGraphic::AcceptsStream(TStream& stream) const {
  const int64_t position = stream.Position();
  if (stream.Size() - position <= static_cast<int64_t>(kFileHeaderSize)) return false;
  TFileHeader h;
  {
    TByteCursor cursor(stream);
    h = ReadFileHeader(cursor);
  }
  stream.SetPosition(position);
  return h.signature && h.major >= 3;
}

bool TPSPGraphic::FetchImageProperties(TStream& stream, uint32_t imageIndex) {
  TReaderGraphic::FetchImageProperties(stream, imageIndex);
  TByteCursor cursor(stream);
  const TFileHeader h = ReadFileHeader(cursor);
  if (!h.signature || h.major <= 2) return false;
  const TBlock block = ReadBlock(cursor, h.major);
  if (h.major >= 4) cursor.Skip(4);  // chunk size
  const TAttributes a = ReadAttributes(cursor);
  cursor.Seek(block.end);

  TImageProperties& p = fImageProperties;
  p.FileVersion = h.major;
  p.ImageWidth = a.width;
  p.ImageHeight = a.height;
  const double dpi = a.metric == 2 ? a.resolution * 2.54 : a.resolution;
  p.DpiX = p.DpiY = ToFloat(dpi);
  switch (a.compression) {
    case kCompressionNone:
      p.CompressionKind = icNone;
      break;
    case kCompressionRLE:
      p.CompressionKind = icRLE;
      break;
    case kCompressionLZ77:
      p.CompressionKind = icLZ77;
      break;
    case kCompressionJPEG:
      p.CompressionKind = icJPEG;
      break;
    default:
      p.CompressionKind = icUnknown;
      break;
  }
  if (a.bitDepth == 24) {
    p.SampleBits = 8;
    p.SampleCount = 3;
    p.ColorModel = cmRGB;
  } else {
    p.SampleBits = static_cast<uint8_t>(std::min<unsigned>(a.bitDepth, 255));
    p.SampleCount = 1;
    p.ColorModel = a.greyscale != 0 ? cmGray : cmIndexed;
  }
  p.PixelBits = static_cast<uint8_t>(std::min(p.SampleBits * p.SampleCount, 255));
  return true;
}

void TPSPGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  if (!FetchImageProperties(stream, 0)) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatPSP);
  stream.SetPosition(fBasePosition);
  TByteCursor cursor(stream);
  const TImageProperties& p = fImageProperties;
  const uint16_t major = static_cast<uint16_t>(p.FileVersion);
  const uint32_t width = p.ImageWidth, height = p.ImageHeight;
  fProgressRect = Rect(0, 0, static_cast<int32_t>(width), 1);
  ProgressStart(msg::kProgressPreparing);
  cursor.Skip(kFileHeaderSize);
  cursor.Seek(ReadBlock(cursor, major).end);

  // 1, 4 and 8-bit palette or gray images, and 24-bit color.
  size_t planeRowBytes = 0;
  switch (p.PixelBits) {
    case 1:
      planeRowBytes = (size_t{width} + 7) / 8;
      break;
    case 4:
      planeRowBytes = width / 2 + 1;
      break;
    case 8:
    case 24:
      planeRowBytes = width;
      break;
    default:
      RaiseFormatError(msg::kReaderInvalidColor, msg::kFormatPSP);
  }
  TColorManager& cm = fColorManager;
  cm.SetSourceOptions(0);
  cm.SetSourceSampleBits(p.SampleBits);
  cm.SetTargetSampleBits(p.SampleBits);
  cm.SetSourceSampleCount(p.SampleCount);
  cm.SetTargetSampleCount(p.SampleCount);
  cm.SetSourceColorModel(p.ColorModel);
  cm.SetTargetColorModel(p.ColorModel == cmRGB ? cmBGR : p.ColorModel);
  SetPixelFormat(cm.PixelFormatFor(1));
  CheckRasterSize(width, height);
  // Gray values need a gray ramp; a palette block in the file replaces it.
  if (p.ColorModel == cmGray) SetPalette(cm.BuildGrayPalette(false));
  ProgressEnd();

  TLoad load{cursor, major, planeRowBytes, {}, {}};
  const size_t headerSize = BlockHeaderSize(major);
  bool decoded = false;
  while (cursor.Remaining() >= headerSize) {
    const TBlock block = ReadBlock(cursor, major);
    if (block.mark != kBlockMark) break;
    // A block cut short by the end of the file ends there.
    const uint64_t end = std::min(block.end, cursor.Size());
    if (block.id == kBlockPalette) ReadPalette(load, end);
    if (block.id == kBlockLayerBank) decoded |= ReadLayerBank(load, end);
    cursor.Seek(end);
  }
  // A file without a decodable layer is a blank picture of its size.
  if (!decoded) SetSize(static_cast<int32_t>(width), static_cast<int32_t>(height));
  fSourceStream = nullptr;
}

void TPSPGraphic::ReadPalette(TLoad& load, uint64_t end) {
  TByteCursor& cursor = load.cursor;
  const uint64_t chunkEnd = load.major >= 4 ? ChunkEnd(cursor) : 0;
  const uint32_t count = cursor.U32LE();
  if (load.major >= 4 && chunkEnd > cursor.Offset() && chunkEnd <= end) cursor.Seek(chunkEnd);
  // Blue, green, red and an unused byte per entry; a palette holds 256 at most.
  const uint64_t room = end > cursor.Offset() ? (end - cursor.Offset()) / 4 : 0;
  const size_t used = static_cast<size_t>(std::min<uint64_t>({count, 256, room}));
  const uint8_t* entries = cursor.Take(used * 4);
  SetPalette(fColorManager.BuildColorPalette({{entries, used * 4}}, 1, static_cast<uint32_t>(used), true));
}

bool TPSPGraphic::ReadLayerBank(TLoad& load, uint64_t bankEnd) {
  TByteCursor& cursor = load.cursor;
  const TImageProperties& p = fImageProperties;
  const uint32_t width = p.ImageWidth, height = p.ImageHeight;
  const size_t headerSize = BlockHeaderSize(load.major);
  while (cursor.Offset() + headerSize <= bankEnd) {
    ProgressStart(msg::kProgressLoading);
    const TBlock layer = ReadBlock(cursor, load.major);
    if (layer.id != kBlockLayer) return false;
    const uint64_t layerEnd = std::min(layer.end, bankEnd);

    // Layer information: its first byte is the layer type. Version 3 reads
    // normal layers (0), later versions raster layers (0 and 1); vector,
    // adjustment and other layers are passed over.
    uint8_t info[kLayerInfoSize];
    uint16_t channelCount = 0;
    if (load.major == 3) {
      cursor.Skip(kLayerNameSizeV3);
      cursor.Read(info, sizeof info);
      if (info[0] != 0) {
        cursor.Seek(layerEnd);
        continue;
      }
      cursor.Skip(2);  // bitmap count
      channelCount = cursor.U16LE();
    } else {
      const uint64_t infoEnd = ChunkEnd(cursor);
      cursor.Skip(cursor.U16LE());  // name
      cursor.Read(info, sizeof info);
      cursor.Seek(infoEnd);
      if (info[0] > 1) {
        cursor.Seek(layerEnd);
        continue;
      }
      // Later versions put sub-blocks of their own (layer extensions)
      // before the bitmap information.
      while (cursor.Offset() < layerEnd && AtBlockSignature(cursor)) cursor.Seek(ReadBlock(cursor, load.major).end);
      const uint64_t bitmapEnd = ChunkEnd(cursor);
      cursor.Skip(2);  // bitmap count
      channelCount = cursor.U16LE();
      cursor.Seek(bitmapEnd);
    }

    // Channel sub-blocks, each one plane of the layer.
    for (uint16_t c = 0; c < channelCount && cursor.Offset() + headerSize <= layerEnd; ++c) {
      const TBlock channel = ReadBlock(cursor, load.major);
      const uint64_t channelEnd = std::min(channel.end, layerEnd);
      const uint64_t chunkEnd = load.major >= 4 ? ChunkEnd(cursor) : 0;
      const uint32_t compressedSize = cursor.U32LE();
      cursor.Skip(4);  // uncompressed size: the plane's size is the picture's
      const uint16_t bitmapType = cursor.U16LE();
      const uint16_t channelType = cursor.U16LE();
      if (load.major >= 4 && chunkEnd > cursor.Offset() && chunkEnd <= channelEnd) cursor.Seek(chunkEnd);
      int plane = -1;
      if (bitmapType == kBitmapImage && channelType <= 3) plane = channelType;
      if (bitmapType == kBitmapTransparencyMask && channelType == 0) plane = kAlpha;
      if (plane < 0) {
        cursor.Seek(channelEnd);
        continue;
      }
      if (p.CompressionKind != icNone && p.CompressionKind != icRLE && p.CompressionKind != icLZ77)
        RaiseFormatError(msg::kReaderNotSupported, msg::kReaderCompressionScheme, msg::kFormatPSP);

      const uint64_t needed = uint64_t{load.planeRowBytes} * height;
      const uint64_t available = std::min<uint64_t>(compressedSize, channelEnd - std::min(channelEnd, cursor.Offset()));
      const uint64_t expansion =
          p.CompressionKind == icNone ? 1 : (p.CompressionKind == icRLE ? kPSPMaxExpansion : kDeflateMaxExpansion);
      // Stored data need only hold one row: a file cut short keeps its rows.
      CheckCompressedCanFill(available,
                             p.CompressionKind == icNone ? std::min(needed, uint64_t{load.planeRowBytes}) : needed,
                             expansion, cursor.Offset());
      std::vector<uint8_t>& buffer = load.planes[plane];
      buffer.assign(static_cast<size_t>(needed), 0);
      const std::span<const uint8_t> data(cursor.Take(static_cast<size_t>(available)), static_cast<size_t>(available));
      const size_t produced = buffer.empty() ? 0 : DecodeChannel(p.CompressionKind, data, buffer);
      load.planeRows[plane] = load.planeRowBytes > 0 ? produced / load.planeRowBytes : 0;
      cursor.Seek(channelEnd);
    }

    // The layer's channels are in: set up the raster and convert the rows.
    TColorManager& cm = fColorManager;
    const bool color = p.ColorModel == cmRGB;
    const bool alpha = color && !load.planes[kAlpha].empty();
    if (color && channelCount > 3) {
      // A fourth channel makes a 32-bit raster; only a transparency mask
      // fills its alpha.
      cm.SetSourceColorModel(alpha ? cmRGBA : cmRGB);
      cm.SetSourceSampleCount(alpha ? 4 : 3);
      cm.SetTargetColorModel(cmBGRA);
      cm.SetTargetSampleCount(4);
      SetPixelFormat(TPixelFormat::pf32bit);
    }
    SetSize(static_cast<int32_t>(width), static_cast<int32_t>(height));
    if (alpha) SetAlphaMode(TAlphaMode::amStraight);
    ProgressEnd();

    ProgressStart(msg::kProgressTransfering);
    const TPlane used[4] = {kRed, kGreen, kBlue, kAlpha};
    const unsigned count = color ? (alpha ? 4 : 3) : 1;
    const size_t stride = Stride();
    for (uint32_t r = 0; r < height; ++r) {
      std::span<const uint8_t> rows[4];
      bool present = true;
      for (unsigned k = 0; k < count; ++k) {
        const TPlane plane = color ? used[k] : kComposite;
        present = present && load.planeRows[plane] > r;
        if (present) rows[k] = {load.planes[plane].data() + size_t{r} * load.planeRowBytes, load.planeRowBytes};
      }
      // Rows a channel did not reach stay white.
      if (present) cm.TransferRow(std::span(rows, count), {ScanLine(static_cast<int32_t>(r)), stride}, width, 0xFF);
      ProgressRow(r, height);
    }
    ProgressEnd();
    return true;
  }
  return false;
}

}  // namespace kelprix
