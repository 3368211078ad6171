#include "readers/pcd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

constexpr uint64_t kSector = 2048;
// The first three sectors hold everything the header tells.
constexpr size_t kHeaderBytes = 3 * kSector;
// Bytes the probe looks at: the image pack signature ends at 2051.
constexpr size_t kProbeBytes = 2051;
constexpr char kOverviewSignature[] = "PCD_OPA";  // at byte 0 of an overview file
constexpr char kPackSignature[] = "PCD";          // at byte 2048 of an image pack
constexpr size_t kSubImageCountOffset = 10;       // big-endian 16-bit
constexpr size_t kRotationOffset = kSector + 1538;
// Where the Base image starts, in sectors, in an image pack and an overview file.
constexpr uint64_t kPackBaseSector = 96;
constexpr uint64_t kOverviewBaseSector = 5;
constexpr uint32_t kMaxResolution = 5;
constexpr uint32_t kBaseResolution = 2;

constexpr uint32_t kBaseWidth = 768;
constexpr uint32_t kBaseHeight = 512;
constexpr uint32_t kChromaWidth = kBaseWidth / 2;
// Two luma rows, then a row of each chroma plane, per pair of rows.
constexpr uint64_t kBaseBytes = uint64_t{kBaseHeight} / 2 * (2 * kBaseWidth + 2 * kChromaWidth);

// Rotation codes: how the picture must be turned to stand upright.
constexpr uint8_t kTurnLeft = 1;   // a quarter turn against the clock
constexpr uint8_t kTurnRight = 3;  // a quarter turn with the clock

bool HasSignature(const uint8_t* bytes, size_t size, bool& overview) {
  overview = size >= sizeof kOverviewSignature - 1 &&
             std::memcmp(bytes, kOverviewSignature, sizeof kOverviewSignature - 1) == 0;
  const bool pack = size >= kSector + sizeof kPackSignature - 1 &&
                    std::memcmp(bytes + kSector, kPackSignature, sizeof kPackSignature - 1) == 0;
  return overview || pack;
}

}  // namespace

const TGraphicClass& TPCDGraphic::StaticClass() {
  static const TGraphicClass cls{"TPCDGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TPCDGraphic>(); }};
  return cls;
}

bool TPCDGraphic::AcceptsStream(TStream& stream) const {
  const int64_t position = stream.Position();
  if (stream.Size() - position <= static_cast<int64_t>(kHeaderBytes)) return false;
  bool accepted;
  {
    TByteCursor cursor(stream);
    bool overview;
    accepted = HasSignature(cursor.Take(kProbeBytes), kProbeBytes, overview);
  }
  stream.SetPosition(position);
  return accepted;
}

bool TPCDGraphic::FetchImageProperties(TStream& stream, uint32_t imageIndex) {
  TReaderGraphic::FetchImageProperties(stream, imageIndex);
  std::array<uint8_t, kHeaderBytes> header;
  {
    TByteCursor cursor(stream);
    cursor.Read(header.data(), header.size());
  }
  bool overview;
  if (!HasSignature(header.data(), header.size(), overview)) return false;
  TImageProperties& p = fImageProperties;
  const uint32_t index = overview ? 0 : std::min(imageIndex, kMaxResolution);
  p.IsOverview = overview;
  p.Rotation = header[kRotationOffset] & 3;
  p.ImageWidth = 192u << index;
  p.ImageHeight = 128u << index;
  if (p.Rotation == kTurnLeft || p.Rotation == kTurnRight) std::swap(p.ImageWidth, p.ImageHeight);
  p.ColorModel = cmPhotoYCC;
  p.SampleBits = 8;
  p.SampleCount = 3;
  p.PixelBits = 24;
  // Resolutions above the Base one are Huffman coded.
  p.CompressionKind = index <= kBaseResolution ? icNone : icPCDHuffman;
  p.SubImageCount = static_cast<uint16_t>((header[kSubImageCountOffset] << 8) | header[kSubImageCountOffset + 1]);
  return true;
}

void TPCDGraphic::UpsampleTwice(uint32_t width, uint32_t height, uint32_t stride, std::span<uint8_t> plane) {
  if (width < 2 || height < 2 || stride < 2 * width) return;
  if (plane.size() < (2 * size_t{height} - 1) * stride + 2 * width) return;
  uint8_t* p = plane.data();
  const size_t w = width, h = height, s = stride;
  // Even rows, from the last source row up and each right to left, so that no
  // sample is overwritten before it is read: source row y becomes row 2y.
  for (size_t y = h; y-- > 0;) {
    const uint8_t* src = p + y * s;
    uint8_t* dst = p + 2 * y * s;
    dst[2 * w - 1] = src[w - 1];
    dst[2 * w - 2] = src[w - 1];
    for (size_t x = w - 1; x-- > 0;) {
      dst[2 * x + 1] = static_cast<uint8_t>((src[x] + src[x + 1] + 1) / 2);
      dst[2 * x] = src[x];
    }
  }
  // Odd rows between two even ones.
  for (size_t y = 0; y + 1 < h; ++y) {
    const uint8_t* a = p + 2 * y * s;
    const uint8_t* b = a + 2 * s;
    uint8_t* dst = p + (2 * y + 1) * s;
    for (size_t x = 0; x + 1 < w; ++x) {
      dst[2 * x] = static_cast<uint8_t>((a[2 * x] + b[2 * x] + 1) / 2);
      dst[2 * x + 1] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 2] + b[2 * x] + b[2 * x + 2] + 2) / 4);
    }
    dst[2 * w - 2] = static_cast<uint8_t>((a[2 * w - 2] + b[2 * w - 2] + 1) / 2);
    dst[2 * w - 1] = static_cast<uint8_t>((a[2 * w - 1] + b[2 * w - 1] + 1) / 2);
  }
  std::memcpy(p + (2 * h - 1) * s, p + (2 * h - 2) * s, 2 * w);
}

void TPCDGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  if (!FetchImageProperties(stream, kBaseResolution)) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatPCD);
  stream.SetPosition(fBasePosition);
  TByteCursor cursor(stream);
  TImageProperties& p = fImageProperties;
  const uint8_t rotation = p.Rotation;
  const bool turned = rotation == kTurnLeft || rotation == kTurnRight;
  const int32_t rasterWidth = turned ? kBaseHeight : kBaseWidth;
  const int32_t rasterHeight = turned ? kBaseWidth : kBaseHeight;

  fProgressRect = Rect(0, 0, rasterWidth, 1);
  ProgressStart(msg::kProgressPreparing);
  p.ImageWidth = kBaseWidth;
  p.ImageHeight = kBaseHeight;
  cursor.Seek((p.IsOverview ? kOverviewBaseSector : kPackBaseSector) * kSector);
  cursor.Require(kBaseBytes);

  TColorManager& cm = fColorManager;
  cm.SetSourceColorModel(cmPhotoYCC);
  cm.SetSourceSampleBits(8);
  cm.SetSourceSampleCount(3);
  cm.SetTargetColorModel(cmBGR);
  cm.SetTargetSampleBits(8);
  cm.SetTargetSampleCount(3);
  cm.SetSourceOptions(0);
  cm.SetTargetOptions(0);
  SetPixelFormat(cm.PixelFormatFor(1));
  static constexpr float kLuma[] = {0.2125f, 0.7154f, 0.0721f};
  cm.DefineYCbCr(kLuma, 2, 2);
  ProgressEnd();

  // Full-size planes: the chroma rows are read at their half size, one plane
  // row apart, and doubled in place.
  const size_t planeBytes = size_t{kBaseWidth} * kBaseHeight;
  std::vector<uint8_t> luma(planeBytes), chroma1(planeBytes), chroma2(planeBytes);
  ProgressStart(msg::kProgressLoading);
  for (uint32_t n = 0; n < kBaseHeight; n += 2) {
    Progress(TProgressStage::psRunning, static_cast<uint8_t>((n * 100 + kBaseHeight / 2) / kBaseHeight), false,
             fProgressRect, "");
    cursor.Read(&luma[size_t{n} * kBaseWidth], 2 * kBaseWidth);
    cursor.Read(&chroma1[size_t{n / 2} * kBaseWidth], kChromaWidth);
    cursor.Read(&chroma2[size_t{n / 2} * kBaseWidth], kChromaWidth);
  }
  ProgressEnd();

  ProgressStart(msg::kProgressUpsampling);
  Progress(TProgressStage::psRunning, 80, false, fProgressRect, "");
  UpsampleTwice(kChromaWidth, kBaseHeight / 2, kBaseWidth, chroma1);
  Progress(TProgressStage::psRunning, 100, false, fProgressRect, "");
  UpsampleTwice(kChromaWidth, kBaseHeight / 2, kBaseWidth, chroma2);
  ProgressEnd();

  ProgressStart(msg::kProgressTransfering);
  SetSize(rasterWidth, rasterHeight);
  std::vector<uint8_t> row(turned ? size_t{kBaseWidth} * 3 : 0);
  for (uint32_t y = 0; y < kBaseHeight; ++y) {
    const size_t at = size_t{y} * kBaseWidth;
    const uint8_t* planes[] = {&luma[at], &chroma1[at], &chroma2[at]};
    if (!turned) {
      cm.TransferRow(planes, ScanLine(static_cast<int32_t>(y)), kBaseWidth, 0xFF);
    } else {
      cm.TransferRow(planes, row.data(), kBaseWidth, 0xFF);
      for (uint32_t x = 0; x < kBaseWidth; ++x) {
        // Against the clock, plane row y becomes raster column y read from
        // the bottom up; with the clock, column 511 - y read downwards.
        const int32_t rasterRow = static_cast<int32_t>(rotation == kTurnLeft ? kBaseWidth - 1 - x : x);
        const size_t column = rotation == kTurnLeft ? y : kBaseHeight - 1 - y;
        std::memcpy(ScanLine(rasterRow) + 3 * column, &row[3 * size_t{x}], 3);
      }
    }
    ProgressRow(y, kBaseHeight);
  }
  ProgressEnd();
  fSourceStream = nullptr;
}

}  // namespace kelprix
