#include "readers/sgi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/decoders.h"
#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

constexpr size_t kHeaderSize = 512;
constexpr uint16_t kMagic = 474;
constexpr uint8_t kStorageRLE = 1;

// Header fields, byte offsets noted beside them (big-endian). The rest of the
// 512 bytes (pixel range, name, color map ID, padding) is not used.
struct THeader {
  uint16_t magic = 0;           // 0
  uint8_t storage = 0;          // 2: 1 = run-length encoded
  uint8_t bytesPerChannel = 0;  // 3
  uint16_t dimension = 0;       // 4
  uint16_t xSize = 0;           // 6
  uint16_t ySize = 0;           // 8
  uint16_t zSize = 0;           // 10: channels
};

THeader ReadHeader(TByteCursor& cursor) {
  const uint8_t* b = cursor.Take(kHeaderSize);
  auto u16 = [b](size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); };
  THeader h;
  h.magic = u16(0);
  h.storage = b[2];
  h.bytesPerChannel = b[3];
  h.dimension = u16(4);
  h.xSize = u16(6);
  h.ySize = u16(8);
  h.zSize = u16(10);
  return h;
}

uint32_t BE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

const TGraphicClass& TSGIGraphic::StaticClass() {
  static const TGraphicClass cls{"TSGIGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TSGIGraphic>(); }};
  return cls;
}

bool TSGIGraphic::AcceptsStream(TStream& stream) const {
  const int64_t position = stream.Position();
  if (stream.Size() - position <= static_cast<int64_t>(kHeaderSize)) return false;
  THeader h;
  {
    TByteCursor cursor(stream);
    h = ReadHeader(cursor);
  }
  stream.SetPosition(position);
  return h.magic == kMagic && (h.bytesPerChannel == 1 || h.bytesPerChannel == 2) && h.dimension >= 1 &&
         h.dimension <= 3;
}

bool TSGIGraphic::FetchImageProperties(TStream& stream, uint32_t imageIndex) {
  TReaderGraphic::FetchImageProperties(stream, imageIndex);
  THeader h;
  {
    TByteCursor cursor(stream);
    h = ReadHeader(cursor);
  }
  if (h.magic != kMagic) return false;
  TImageProperties& p = fImageProperties;
  p.Flags = ofBigEndian;
  // Depths of more than two bytes stay above 16 bits, which the Color
  // manager refuses.
  p.SampleBits = static_cast<uint8_t>(std::min(8 * h.bytesPerChannel, 255));
  p.SampleCount = static_cast<uint8_t>(h.zSize & 0xFF);
  p.ColorModel = p.SampleCount == 3 ? cmRGB : (p.SampleCount == 4 ? cmRGBA : cmIndexed);
  p.PixelBits = static_cast<uint8_t>(std::min(p.SampleBits * p.SampleCount, 255));
  p.ImageWidth = h.xSize;
  p.ImageHeight = h.ySize;
  p.CompressionKind = h.storage == kStorageRLE ? icRLE : icNone;
  return true;
}

void TSGIGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  if (!FetchImageProperties(stream, 0)) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatSGI);
  const TImageProperties& p = fImageProperties;
  const uint32_t width = p.ImageWidth, height = p.ImageHeight;
  fProgressRect = Rect(0, 0, static_cast<int32_t>(width), 1);
  ProgressStart(msg::kProgressPreparing);
  // The last notification goes out also when the load fails.
  struct TFinalProgress {
    TSGIGraphic& self;
    ~TFinalProgress() {
      try {
        self.Progress(TProgressStage::psEnding, 100, true, self.fProgressRect, "");
      } catch (...) {
      }
    }
  } finalProgress{*this};

  stream.SetPosition(fBasePosition);
  TByteCursor cursor(stream);
  cursor.Skip(kHeaderSize);

  // Depths other than 1 and 2 bytes and channel counts of 0 or above 4 are
  // refused here; two channels (gray and alpha) have no raster format.
  TColorManager& cm = fColorManager;
  cm.SetSourceOptions(cvByteSwap);
  cm.SetSourceSampleBits(p.SampleBits);
  cm.SetTargetSampleBits(8);
  cm.SetSourceSampleCount(p.SampleCount);
  cm.SetTargetSampleCount(p.SampleCount);
  cm.SetSourceColorModel(p.ColorModel);
  cm.SetTargetColorModel(p.ColorModel == cmRGB ? cmBGR : (p.ColorModel == cmRGBA ? cmBGRA : cmIndexed));
  SetPixelFormat(cm.PixelFormatFor(1));

  CheckRasterSize(width, height);
  const size_t sampleBytes = p.SampleBits / 8;
  const size_t rowBytes = size_t{width} * sampleBytes;
  const unsigned channels = p.SampleCount;
  const uint64_t channelRows = uint64_t{height} * channels;
  const bool rle = p.CompressionKind == icRLE;
  std::vector<uint32_t> rowStarts, rowSizes;
  if (rle) {
    // Offsets, then lengths, of every packed channel row, channel by channel.
    cursor.Require(channelRows * 8);
    rowStarts.resize(channelRows);
    rowSizes.resize(channelRows);
    for (std::vector<uint32_t>* table : {&rowStarts, &rowSizes}) {
      const uint8_t* bytes = cursor.Take(static_cast<size_t>(channelRows * 4));
      for (size_t i = 0; i < channelRows; ++i) (*table)[i] = BE32(bytes + 4 * i);
    }
    CheckCompressedCanFill(cursor.Remaining(), rowBytes * channelRows, kSGIMaxExpansion, cursor.Offset());
  } else if (rowBytes > 0 && height > 0) {
    // Stored rows: a file cut short keeps the rows it holds, but it must
    // hold one at least.
    CheckCompressedCanFill(cursor.Remaining(), rowBytes, 1, kHeaderSize);
  }

  SetSize(static_cast<int32_t>(width), static_cast<int32_t>(height));
  if (p.ColorModel == cmIndexed) SetPalette(cm.BuildGrayPalette(false));
  if (p.ColorModel == cmRGBA) SetAlphaMode(TAlphaMode::amStraight);
  Progress(TProgressStage::psEnding, 100, true, fProgressRect, "");
  ProgressStart(msg::kProgressTransfering);
  if (rowBytes == 0) return;

  // One cursor per channel: files that store channel after channel are then
  // read front to back within each channel, instead of one window jumping
  // between the channels for every row.
  const unsigned planes = p.ColorModel == cmRGB ? 3 : (p.ColorModel == cmRGBA ? 4 : 1);
  std::vector<std::unique_ptr<TByteCursor>> cursors;
  for (unsigned c = 0; c < planes; ++c) {
    stream.SetPosition(fBasePosition);
    cursors.push_back(std::make_unique<TByteCursor>(stream));
  }
  // One 8-bit channel goes straight into the raster row; everything else
  // through the Color manager (16-bit gray is scaled to the 8-bit raster).
  const bool direct = planes == 1 && sampleBytes == 1;
  std::vector<uint8_t> buffers(direct ? 0 : planes * rowBytes);
  TSGIRLEDecoder decoder(p.SampleBits);
  // Longest packed row worth reading: even one packet per sample takes no
  // more than this.
  const size_t packedLimit = 2 * (rowBytes + sampleBytes) + sampleBytes;
  const size_t stride = Stride();
  for (uint32_t n = 0; n < height; ++n) {
    uint8_t* line = ScanLine(static_cast<int32_t>(height - 1 - n));
    std::span<const uint8_t> plane[4];
    bool present = true;
    for (unsigned c = 0; c < planes && present; ++c) {
      TByteCursor& in = *cursors[c];
      uint8_t* dest = direct ? line : buffers.data() + c * rowBytes;
      const size_t index = size_t{c} * height + n;
      if (rle) {
        // Rows whose data lies outside the file stay white; damaged packets
        // give wrong pixels, never a read or write out of bounds.
        std::span<const uint8_t> packed;
        if (rowStarts[index] < in.Size()) {
          in.Seek(rowStarts[index]);
          packed = in.TakeUpTo(std::min<size_t>(rowSizes[index], packedLimit));
        }
        present = !packed.empty();
        std::span<uint8_t> output(dest, rowBytes);
        decoder.DecodeBlock(packed, output, static_cast<int32_t>(packed.size()), static_cast<int32_t>(width));
        plane[c] = {dest, rowBytes};
      } else {
        const uint64_t at = kHeaderSize + index * rowBytes;
        present = at + rowBytes <= in.Size();
        if (!present) break;
        in.Seek(at);
        const uint8_t* row = in.Take(rowBytes);
        if (direct) std::memcpy(dest, row, rowBytes);
        plane[c] = {row, rowBytes};
      }
    }
    if (present && !direct) cm.TransferRow(std::span(plane, planes), {line, stride}, width, 0xFF);
    ProgressRow(n, height);
  }
  fSourceStream = nullptr;
}

}  // namespace kelprix
