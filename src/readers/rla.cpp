#include "readers/rla.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/decoders.h"
#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

// Header, 740 bytes, big-endian; the offsets of the fields the reader uses.
constexpr uint32_t kHeaderSize = 740;
constexpr size_t kActiveWindowOffset = 8;  // left, right, bottom, top: signed 16-bit each
constexpr size_t kColorChannelsOffset = 20;
constexpr size_t kMatteChannelsOffset = 22;
constexpr size_t kRevisionOffset = 26;
constexpr size_t kGammaOffset = 28;  // text, 16 bytes
constexpr size_t kGammaBytes = 16;
constexpr size_t kChannelSpaceOffset = 580;  // text, 32 bytes
constexpr size_t kChannelSpaceBytes = 32;
constexpr size_t kChannelBitsOffset = 658;
constexpr uint16_t kRevision = 0xFFFE;

// The color channels the reader maps: red, green, blue.
constexpr uint32_t kColorChannels = 3;

struct THeader {
  int32_t left = 0, right = 0, bottom = 0, top = 0;
  int16_t colorChannels = 0;
  int16_t matteChannels = 0;
  uint16_t revision = 0;
  std::string gamma;
  std::string channelSpace;  // lower case
  uint16_t channelBits = 0;

  int64_t Width() const { return int64_t{right} - left + 1; }
  int64_t Height() const { return (bottom > top ? int64_t{bottom} - top : int64_t{top} - bottom) + 1; }
  bool HasMatte() const { return matteChannels > 0; }
};

int16_t I16(const uint8_t* p) { return static_cast<int16_t>((p[0] << 8) | p[1]); }

// A text field up to its first zero byte.
std::string Text(const uint8_t* p, size_t size) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(p, 0, size));
  return std::string(reinterpret_cast<const char*>(p), end ? static_cast<size_t>(end - p) : size);
}

THeader ReadHeader(TByteCursor& cursor) {
  const uint8_t* b = cursor.Take(kHeaderSize);
  THeader h;
  h.left = I16(b + kActiveWindowOffset);
  h.right = I16(b + kActiveWindowOffset + 2);
  h.bottom = I16(b + kActiveWindowOffset + 4);
  h.top = I16(b + kActiveWindowOffset + 6);
  h.colorChannels = I16(b + kColorChannelsOffset);
  h.matteChannels = I16(b + kMatteChannelsOffset);
  h.revision = static_cast<uint16_t>(I16(b + kRevisionOffset));
  h.gamma = Text(b + kGammaOffset, kGammaBytes);
  h.channelSpace = Text(b + kChannelSpaceOffset, kChannelSpaceBytes);
  for (char& c : h.channelSpace) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  h.channelBits = static_cast<uint16_t>(I16(b + kChannelBitsOffset));
  return h;
}

// The gamma text as a number; 1.0 when it is not one.
float ParseGamma(const std::string& text) {
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  float value = 1.0f;
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || error != std::errc() || end != t.data() + t.size() || !(value > 0)) return 1.0f;
  return value;
}

}  // namespace

const TGraphicClass& TRLAGraphic::StaticClass() {
  static const TGraphicClass cls{"TRLAGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TRLAGraphic>(); }};
  return cls;
}

bool TRLAGraphic::AcceptsStream(TStream& stream) const {
  const int64_t position = stream.Position();
  if (stream.Size() - position <= static_cast<int64_t>(kHeaderSize)) return false;
  THeader h;
  {
    TByteCursor cursor(stream);
    h = ReadHeader(cursor);
  }
  stream.SetPosition(position);
  return h.revision == kRevision && (h.channelSpace == "rgb" || h.channelSpace == "xyz");
}

bool TRLAGraphic::FetchImageProperties(TStream& stream, uint32_t imageIndex) {
  TReaderGraphic::FetchImageProperties(stream, imageIndex);
  THeader h;
  {
    TByteCursor cursor(stream);
    h = ReadHeader(cursor);
  }
  if (h.channelSpace == "xyz") return false;
  TImageProperties& p = fImageProperties;
  p.Flags = ofBigEndian;
  p.ImageWidth = static_cast<uint32_t>(h.Width());
  p.ImageHeight = static_cast<uint32_t>(h.Height());
  p.RowsBottomUp = h.bottom < h.top;
  // Every matte channel after the first is passed over: one becomes alpha.
  p.SampleCount = static_cast<uint8_t>(h.colorChannels + (h.HasMatte() ? 1 : 0));
  p.ColorModel = h.channelSpace == "rgb" ? (h.HasMatte() ? cmRGBA : cmRGB) : cmUnknown;
  p.SampleBits = static_cast<uint8_t>(h.channelBits);
  p.PixelBits = static_cast<uint8_t>(p.SampleBits * p.SampleCount);
  p.CompressionKind = icRLE;
  p.Gamma = ParseGamma(h.gamma);
  return true;
}

void TRLAGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  if (!FetchImageProperties(stream, 0))
    RaiseFormatError(msg::kReaderNotSupported, msg::kRlaChannelSpace, msg::kFormatRLA);
  stream.SetPosition(fBasePosition);
  TByteCursor cursor(stream);
  const THeader h = ReadHeader(cursor);
  TImageProperties& p = fImageProperties;

  fProgressRect = Rect(0, 0, static_cast<int32_t>(std::clamp<int64_t>(h.Width(), 0, INT32_MAX)), 1);
  ProgressStart(msg::kProgressTransfering);

  // Red, green and blue planes (and the matte) of 8 or 16 bits are all the
  // reader maps; other layouts would not fit the planes it decodes.
  TColorManager& cm = fColorManager;
  cm.SetSourceSampleBits(p.SampleBits);
  if (h.colorChannels != static_cast<int16_t>(kColorChannels) || (p.SampleBits != 8 && p.SampleBits != 16))
    RaiseFormatError(msg::kReaderInvalidColor, msg::kFormatRLA);
  const bool matte = p.ColorModel == cmRGBA;
  const size_t planes = kColorChannels + (matte ? 1 : 0);
  const size_t sampleBytes = p.SampleBits / 8;
  cm.SetSourceSampleCount(static_cast<uint8_t>(planes));
  cm.SetTargetSampleCount(static_cast<uint8_t>(planes));
  cm.SetTargetSampleBits(8);
  cm.SetSourceColorModel(p.ColorModel);
  cm.SetTargetColorModel(matte ? cmBGRA : cmBGR);
  // 16-bit samples are put together most significant byte first.
  cm.SetSourceOptions(sampleBytes == 2 ? cvByteSwap : 0);
  cm.SetTargetOptions(0);
  SetPixelFormat(cm.PixelFormatFor(1));
  if (p.Gamma != 1.0f) {
    cm.DefineGamma(p.Gamma, 2.2f);
    cm.SetTargetOptions(cvApplyGamma);
    p.Flags |= ofGammaApplied;
  }

  const int64_t width = h.Width(), height = h.Height();
  CheckRasterSize(width, height);
  // The row offsets are stored as they are; the rows, run-length coded, must
  // be able to fill the picture before it is allocated.
  std::vector<uint32_t> offsets(static_cast<size_t>(height));
  cursor.Require(offsets.size() * 4);
  for (uint32_t& offset : offsets) offset = cursor.U32BE();
  const uint64_t needed = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * planes * sampleBytes;
  CheckCompressedCanFill(cursor.Remaining(), needed, kRLAMaxExpansion, cursor.Offset());
  SetSize(static_cast<int32_t>(width), static_cast<int32_t>(height));
  // Colors are premultiplied by the matte, as renderers write them.
  if (matte) SetAlphaMode(TAlphaMode::amPremultiplied);

  // One decoded record per plane: 16-bit channels hold all the high bytes of
  // the row, then all the low bytes, which are put together afterwards.
  const size_t w = static_cast<size_t>(width);
  std::vector<std::vector<uint8_t>> channel(planes, std::vector<uint8_t>(w * sampleBytes));
  std::vector<uint8_t> record(sampleBytes == 2 ? w * 2 : 0);
  TRLADecoder decoder;
  for (size_t i = 0; i < offsets.size(); ++i) {
    const auto row = static_cast<int32_t>(p.RowsBottomUp ? offsets.size() - 1 - i : i);
    // A row whose data lies beyond the end of the file stays as the new
    // raster is; one cut short keeps the channels it holds.
    if (offsets[i] <= cursor.Size()) {
      cursor.Seek(offsets[i]);
      for (std::vector<uint8_t>& plane : channel) {
        std::span<uint8_t> output = sampleBytes == 2 ? std::span<uint8_t>(record) : std::span<uint8_t>(plane);
        std::fill(output.begin(), output.end(), 0);
        std::span<const uint8_t> input;
        if (cursor.Remaining() >= 2) input = cursor.TakeUpTo(cursor.U16BE());
        decoder.DecodeBlock(input, output, static_cast<int32_t>(input.size()), static_cast<int32_t>(output.size()));
        if (sampleBytes == 2) {
          for (size_t x = 0; x < w; ++x) {
            plane[2 * x] = record[x];
            plane[2 * x + 1] = record[w + x];
          }
        }
      }
      const uint8_t* sources[] = {channel[0].data(), channel[1].data(), channel[2].data(),
                                  matte ? channel[3].data() : nullptr};
      cm.TransferRow(TSampleSources(sources, planes), ScanLine(row), static_cast<uint32_t>(w), 0xFF);
    }
    ProgressRow(static_cast<uint32_t>(i), static_cast<uint32_t>(height));
  }
  ProgressEnd();
  fSourceStream = nullptr;
}

}  // namespace kelprix
