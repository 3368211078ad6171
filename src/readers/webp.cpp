/*
 * Recognises WebP data by its RIFF header and decodes the whole remaining stream through the
 * libwebp entry points that WebPApi supplies. A still picture is decoded straight into the
 * raster's rows. An animated picture goes through the animation decoder, and its first composited
 * canvas is copied in row by row. A decoder failure becomes a cut-short error when the RIFF size
 * exceeds the bytes held, and an invalid-format error otherwise.
 */
#include "readers/webp.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/modern_api.h"

namespace kelprix {

namespace {

// "RIFF", the size of what follows, "WEBP".
constexpr size_t kRiffHeader = 12;

bool IsWebP(std::span<const uint8_t> data) {
  return data.size() >= kRiffHeader && std::memcmp(data.data(), "RIFF", 4) == 0 &&
         std::memcmp(data.data() + 8, "WEBP", 4) == 0;
}

// True when the RIFF header promises more bytes than the file holds.
bool CutShort(std::span<const uint8_t> data) {
  // The RIFF size is little-endian at bytes 4 to 7 and counts what follows it; callers have
  // already checked the 12-byte header, so these reads are in range.
  const uint64_t declared = static_cast<uint64_t>(data[4]) | static_cast<uint64_t>(data[5]) << 8 |
                            static_cast<uint64_t>(data[6]) << 16 | static_cast<uint64_t>(data[7]) << 24;
  // The 8 covers the "RIFF" tag and the size field itself: a declared 1000 in a 900-byte file
  // gives 1008 > 900, so the file is cut short.
  return declared + 8 > data.size();
}

[[noreturn]] void RaiseCutShortOrInvalid(std::span<const uint8_t> data) {
  if (CutShort(data)) TReaderGraphic::RaiseFormatError(msg::kReaderCutShort, msg::kFormatWebP);
  TReaderGraphic::RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatWebP);
}

// The ICCP chunk's profile, when the demux library is there to find it.
std::vector<uint8_t> IccProfile(const TWebPApi& api, std::span<const uint8_t> data) {
  std::vector<uint8_t> profile;
  // Without the demux library the picture simply has no profile, and no error is raised.
  if (!api.demux) return profile;
  const WebPData whole{data.data(), data.size()};
  WebPDemuxer* demux = api.WebPDemuxInternal(&whole, 0, nullptr, WEBP_DEMUX_ABI_VERSION);
  if (!demux) return profile;
  WebPChunkIterator chunk;
  // Chunk number 1 is the first ICCP chunk; its bytes are copied out before the iterator and the
  // demuxer are released.
  if (api.WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
    profile.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    api.WebPDemuxReleaseChunkIterator(&chunk);
  }
  api.WebPDemuxDelete(demux);
  return profile;
}

}  // namespace

const TGraphicClass& TWebPGraphic::StaticClass() {
  static const TGraphicClass cls{"TWebPGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TWebPGraphic>(); }};
  return cls;
}

bool TWebPGraphic::AcceptsStream(TStream& stream) const {
  const int64_t base = stream.Position();
  uint8_t head[kRiffHeader];
  // A stream shorter than 12 bytes gives a short read, which IsWebP rejects; the position is
  // restored either way.
  const size_t got = stream.Read(head, sizeof head);
  stream.SetPosition(base);
  return IsWebP({head, got});
}

void TWebPGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  std::vector<uint8_t> storage;
  const std::span<const uint8_t> data = RemainingBytes(stream, storage);
  if (!IsWebP(data)) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatWebP);
  const TWebPApi& api = WebPApi();

  WebPBitstreamFeatures features;
  const VP8StatusCode status =
      api.WebPGetFeaturesInternal(data.data(), data.size(), &features, WEBP_DECODER_ABI_VERSION);
  // Too little data for the headers is reported as cut short directly; other failures are told
  // apart by the RIFF size.
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) RaiseFormatError(msg::kReaderCutShort, msg::kFormatWebP);
  if (status != VP8_STATUS_OK) RaiseCutShortOrInvalid(data);
  CheckRasterSize(features.width, features.height);
  fImageProperties.ImageWidth = static_cast<uint32_t>(features.width);
  fImageProperties.ImageHeight = static_cast<uint32_t>(features.height);
  fImageProperties.AlphaPresent = features.has_alpha != 0;
  fImageProperties.SampleBits = 8;
  fIccProfile = IccProfile(api, data);
  fProgressRect = Rect(0, 0, features.width, features.height);
  ProgressStart(msg::kProgressTransfering);

  if (features.has_animation) {
    if (!api.demux) RaiseGraphicError(Format(msg::kLibraryMissing, "WebP demux", "needed for animated files"));
    WebPAnimDecoderOptions options;
    if (!api.WebPAnimDecoderOptionsInitInternal(&options, WEBP_DEMUX_ABI_VERSION))
      RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatWebP);
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    const WebPData whole{data.data(), data.size()};
    // The unique_ptr deletes the decoder on every exit, including the errors raised below.
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(
        api.WebPAnimDecoderNewInternal(&whole, &options, WEBP_DEMUX_ABI_VERSION), api.WebPAnimDecoderDelete);
    if (!decoder) RaiseCutShortOrInvalid(data);
    WebPAnimInfo info;
    if (!api.WebPAnimDecoderGetInfo(decoder.get(), &info)) RaiseCutShortOrInvalid(data);
    // The raster is sized from the animation canvas, not from the features' width and height.
    CheckRasterSize(info.canvas_width, info.canvas_height);
    uint8_t* frame = nullptr;
    int timestamp = 0;
    // The first call yields the first frame composed on the full canvas as tightly packed BGRA
    // rows. That buffer belongs to the decoder, so it is copied before the decoder is destroyed.
    if (!api.WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) RaiseCutShortOrInvalid(data);
    const int32_t width = static_cast<int32_t>(info.canvas_width), height = static_cast<int32_t>(info.canvas_height);
    SetPixelFormat(TPixelFormat::pf32bit);
    SetSizeForOverwrite(width, height);
    SetAlphaMode(TAlphaMode::amStraight);
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    // Rows are copied one at a time because the raster's stride may differ from width * 4.
    for (int32_t y = 0; y < height; ++y) std::memcpy(ScanLine(y), frame + rowBytes * static_cast<size_t>(y), rowBytes);
  } else {
    const bool alpha = features.has_alpha != 0;
    SetPixelFormat(alpha ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
    SetSizeForOverwrite(features.width, features.height);
    if (alpha) SetAlphaMode(TAlphaMode::amStraight);
    // The rows follow one another at the raster's stride, top row first.
    uint8_t* top = ScanLine(0);
    const size_t stride = Stride();
    // The decoder writes into the raster itself, and bytes tells it how much room the rows take.
    const size_t bytes = stride * static_cast<size_t>(features.height);
    const int istride = static_cast<int>(stride);
    const uint8_t* decoded = alpha ? api.WebPDecodeBGRAInto(data.data(), data.size(), top, bytes, istride)
                                   : api.WebPDecodeBGRInto(data.data(), data.size(), top, bytes, istride);
    if (!decoded) {
      // The partly written raster is released before the error is raised.
      ReleaseImage();
      RaiseCutShortOrInvalid(data);
    }
  }
  ProgressEnd();
}

}  // namespace kelprix
