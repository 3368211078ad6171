/*
 * Decodes a JPEG XL file from memory with libjxl into a 24- or 32-bit bitmap through TToneMapper.
 * LoadFromStream first checks the signature without the library, so a stream of another kind is
 * refused before libjxl is opened, then checks it again with the library. One decoder loop handles
 * three events. Basic info gives the size. The colour event picks the output colour and records
 * its codes or ICC profile. The buffer request chooses 8- or 16-bit samples from both. The filled
 * buffer is then tone-mapped row by row into the scanlines.
 */
#include "readers/jxl.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/modern_api.h"
#include "readers/tonemap.h"

namespace kelprix {

namespace {

// H.273 codes of JPEG XL's enumerated colour.
int PrimariesCode(const JxlColorEncoding& c) {
  // Only the enumerated primaries named here get a code of their own. P3 splits on white point:
  // DCI white gives 11 and any other gives 12. Every other set, custom ones included, becomes 2.
  switch (c.primaries) {
    case JXL_PRIMARIES_SRGB:
      return 1;
    case JXL_PRIMARIES_2100:
      return 9;
    case JXL_PRIMARIES_P3:
      return c.white_point == JXL_WHITE_POINT_DCI ? 11 : 12;
    default:
      return 2;
  }
}

// Transfer functions not in the switch, sRGB among them, map to 13, the code heif.cpp names
// kTransferSrgb. The wide-output test in LoadFromStream compares against 8, 16 and 18 from here.
int TransferCode(const JxlColorEncoding& c) {
  switch (c.transfer_function) {
    case JXL_TRANSFER_FUNCTION_709:
      return 1;
    case JXL_TRANSFER_FUNCTION_LINEAR:
      return 8;
    case JXL_TRANSFER_FUNCTION_PQ:
      return 16;
    case JXL_TRANSFER_FUNCTION_HLG:
      return 18;
    default:
      return 13;
  }
}

// PQ and HLG pictures are kept in their own colour for the tone mapper rather than decoded to
// sRGB.
bool IsHdr(const JxlColorEncoding& c) {
  return c.transfer_function == JXL_TRANSFER_FUNCTION_PQ || c.transfer_function == JXL_TRANSFER_FUNCTION_HLG;
}

// With a table, libjxl's own check decides, and a partial or invalid signature gives false. With
// nullptr, only the two fixed byte patterns below are compared, so AcceptsStream needs no library.
bool HasSignature(const TJxlApi* api, std::span<const uint8_t> data) {
  if (api) {
    const JxlSignature s = api->JxlSignatureCheck(data.data(), data.size());
    return s == JXL_SIG_CODESTREAM || s == JXL_SIG_CONTAINER;
  }
  // Without the library: the code stream's two bytes, or the container's signature box.
  static constexpr uint8_t kContainer[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  return (data.size() >= 2 && data[0] == 0xFF && data[1] == 0x0A) ||
         (data.size() >= 12 && std::memcmp(data.data(), kContainer, 12) == 0);
}

}  // namespace

const TGraphicClass& TJXLGraphic::StaticClass() {
  static const TGraphicClass cls{"TJXLGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TJXLGraphic>(); }};
  return cls;
}

// Only the first 12 bytes are peeked, enough for the container box; a shorter stream can still
// match a bare code stream by its two bytes. The position is restored before answering.
bool TJXLGraphic::AcceptsStream(TStream& stream) const {
  const int64_t base = stream.Position();
  uint8_t head[12];
  const size_t got = stream.Read(head, sizeof head);
  stream.SetPosition(base);
  return HasSignature(nullptr, {head, got});
}

void TJXLGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  std::vector<uint8_t> storage;
  const std::span<const uint8_t> data = RemainingBytes(stream, storage);
  // Checked before JxlApi(), so a file of another kind never opens the library or raises its
  // missing-library error.
  if (!HasSignature(nullptr, data)) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatJXL);
  const TJxlApi& api = JxlApi();
  if (!HasSignature(&api, data)) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatJXL);

  std::unique_ptr<JxlDecoder, void (*)(JxlDecoder*)> decoder(api.JxlDecoderCreate(nullptr), api.JxlDecoderDestroy);
  if (!decoder) throw std::bad_alloc();
  // An empty holder with a no-op deleter, so the same variable can own a runner when the threads
  // library is loaded and hold nothing otherwise.
  std::unique_ptr<void, void (*)(void*)> runner(nullptr, [](void*) {});
  if (api.threads) {
    runner = std::unique_ptr<void, void (*)(void*)>(api.JxlResizableParallelRunnerCreate(nullptr),
                                                    api.JxlResizableParallelRunnerDestroy);
    if (runner) {
      // hardware_concurrency() may return 0 when the count is unknown; the max keeps at least one
      // thread.
      api.JxlResizableParallelRunnerSetThreads(runner.get(), std::max(1u, std::thread::hardware_concurrency()));
      api.JxlDecoderSetParallelRunner(decoder.get(), api.JxlResizableParallelRunner, runner.get());
    }
  }
  JxlDecoder* dec = decoder.get();
  if (api.JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) !=
          JXL_DEC_SUCCESS ||
      api.JxlDecoderSetInput(dec, data.data(), data.size()) != JXL_DEC_SUCCESS)
    RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatJXL);
  // The input is left open: a file that ends early asks for more.
  JxlBasicInfo info{};
  // Three 8-bit channels in native order, with align 0 meaning rows are packed with no padding.
  // Channel count and type are reset when the buffer is requested.
  JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  // The sRGB codes stand until the colour event replaces them, so a picture whose output colour
  // comes only as an ICC profile is mapped with these.
  int primaries = 1, transfer = 13;
  std::vector<uint8_t> pixels;
  bool done = false;
  while (!done) {
    const JxlDecoderStatus status = api.JxlDecoderProcessInput(dec);
    switch (status) {
      case JXL_DEC_BASIC_INFO: {
        if (api.JxlDecoderGetBasicInfo(dec, &info) != JXL_DEC_SUCCESS)
          RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatJXL);
        // Refuses an oversized picture before any pixel buffer is sized from it.
        CheckRasterSize(info.xsize, info.ysize);
        break;
      }
      case JXL_DEC_COLOR_ENCODING: {
        JxlColorEncoding encoding{};
        // Succeeds only when the file names its colour by enumerated values rather than by an ICC
        // profile; `encoding` is then read by IsHdr.
        const bool named = api.JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                                                  &encoding) == JXL_DEC_SUCCESS;
        // XYB pictures are made in any colour asked for: sRGB, unless they
        // are HDR (their range is the tone mapper's to bring down).
        if (!info.uses_original_profile && !(named && IsHdr(encoding))) {
          JxlColorEncoding srgb{};
          srgb.color_space = info.num_color_channels == 1 ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
          srgb.white_point = JXL_WHITE_POINT_D65;
          srgb.primaries = JXL_PRIMARIES_SRGB;
          srgb.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
          srgb.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
          // Set during this event, before pixels are decoded. A gray picture asks for gray so the
          // colour space matches its channel count.
          api.JxlDecoderSetPreferredColorProfile(dec, &srgb);
        }
        // TARGET_DATA is the colour the output pixels will be in, after any preferred profile set
        // above, so these codes describe what the tone mapper receives.
        if (api.JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) ==
            JXL_DEC_SUCCESS) {
          primaries = PrimariesCode(encoding);
          transfer = TransferCode(encoding);
        } else {
          // When the output colour cannot be named by codes, its ICC profile is kept for the
          // pipeline. A failed read leaves no profile rather than a half-filled one.
          size_t size = 0;
          if (api.JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) == JXL_DEC_SUCCESS &&
              size > 0) {
            fIccProfile.resize(size);
            if (api.JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, fIccProfile.data(),
                                                   size) != JXL_DEC_SUCCESS)
              fIccProfile.clear();
          }
        }
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        // Linear, PQ and HLG output is asked for in 16 bits even from 8-bit files, so the tone
        // mapper gets more than 8 bits of precision for those curves.
        const bool wide = info.bits_per_sample > 8 || transfer == 16 || transfer == 18 || transfer == 8;
        format.num_channels = info.alpha_bits > 0 ? 4 : 3;
        format.data_type = wide ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8;
        size_t size = 0;
        if (api.JxlDecoderImageOutBufferSize(dec, &format, &size) != JXL_DEC_SUCCESS)
          RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatJXL);
        // The size comes from libjxl for this exact format, so the buffer always fits what the
        // decoder will write.
        pixels.resize(size);
        if (api.JxlDecoderSetImageOutBuffer(dec, &format, pixels.data(), pixels.size()) != JXL_DEC_SUCCESS)
          RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatJXL);
        fProgressRect = Rect(0, 0, static_cast<int32_t>(info.xsize), 1);
        ProgressStart(msg::kProgressTransfering);
        break;
      }
      // Ending here leaves any later frames of an animation undecoded.
      case JXL_DEC_FULL_IMAGE:  // the first frame is all that is read
      case JXL_DEC_SUCCESS:
        done = true;
        break;
      // All input was given at once, so a request for more means the file ends early.
      case JXL_DEC_NEED_MORE_INPUT:
        RaiseFormatError(msg::kReaderCutShort, msg::kFormatJXL);
      default:
        // JXL_DEC_ERROR and any other event end the load.
        RaiseFormatError(msg::kReaderDecoderError, msg::kFormatJXL, "the code stream is not valid");
    }
  }
  // A decoder that reports success without ever asking for a buffer produced no pixels; this is
  // treated as a truncated file.
  if (pixels.empty()) RaiseFormatError(msg::kReaderCutShort, msg::kFormatJXL);

  const int32_t width = static_cast<int32_t>(info.xsize), height = static_cast<int32_t>(info.ysize);
  const bool alpha = format.num_channels == 4;
  fImageProperties.ImageWidth = info.xsize;
  fImageProperties.ImageHeight = info.ysize;
  fImageProperties.AlphaPresent = alpha;
  // Records the file's own depth, which may differ from the 8 or 16 bits the buffer was decoded
  // in.
  fImageProperties.SampleBits = static_cast<uint8_t>(info.bits_per_sample);
  SetPixelFormat(alpha ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
  SetSizeForOverwrite(width, height);
  if (alpha) SetAlphaMode(info.alpha_premultiplied ? TAlphaMode::amPremultiplied : TAlphaMode::amStraight);
  const bool wide = format.data_type == JXL_TYPE_UINT16;
  // libjxl spreads 16-bit output over the full range, so the maximum is 65535 whatever the file's
  // depth; 8-bit output uses 255.
  const TToneMapper mapper(wide ? 65535 : 255, primaries, transfer);
  // Matches the packed layout of align 0: for example, width 100 with 4 channels at 16 bits gives
  // 100*4*2 = 800 bytes per row.
  const size_t rowBytes = static_cast<size_t>(width) * format.num_channels * (wide ? 2 : 1);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = pixels.data() + rowBytes * static_cast<size_t>(y);
    if (wide)
      mapper.Row(reinterpret_cast<const uint16_t*>(row), static_cast<int>(format.num_channels), ScanLine(y),
                 alpha ? 4 : 3, static_cast<uint32_t>(width));
    else
      mapper.Row(row, static_cast<int>(format.num_channels), ScanLine(y), alpha ? 4 : 3, static_cast<uint32_t>(width));
  }
  ProgressEnd();
}

}  // namespace kelprix
