#include "readers/heif.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/modern_api.h"
#include "readers/tonemap.h"

namespace kelprix {

namespace {

// The longest side libheif may allocate for: the side of a square picture of
// the default pixel budget.
constexpr int kHeifMaxSide = 1 << 14;

constexpr int kPrimariesBT709 = 1;
constexpr int kTransferSrgb = 13;

// A library error as the user sees it: data that ends early, a file of
// another kind, or the library's own text.
[[noreturn]] void RaiseHeifError(const heif_error& error) {
  if (error.code == heif_error_Invalid_input && error.subcode == heif_suberror_End_of_data)
    TReaderGraphic::RaiseFormatError(msg::kReaderCutShort, msg::kFormatHEIF);
  if (error.code == heif_error_Unsupported_filetype ||
      (error.code == heif_error_Invalid_input && error.subcode == heif_suberror_No_ftyp_box))
    TReaderGraphic::RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatHEIF);
  TReaderGraphic::RaiseFormatError(msg::kReaderDecoderError, msg::kFormatHEIF,
                                   error.message && *error.message ? error.message : "unknown error");
}

bool StartsWithFtyp(std::span<const uint8_t> data) {
  return data.size() >= 12 && std::memcmp(data.data() + 4, "ftyp", 4) == 0;
}

}  // namespace

const TGraphicClass& THEIFGraphic::StaticClass() {
  static const TGraphicClass cls{"THEIFGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<THEIFGraphic>(); }};
  return cls;
}

bool THEIFGraphic::AcceptsStream(TStream& stream) const {
  const int64_t base = stream.Position();
  uint8_t head[12];
  const size_t got = stream.Read(head, sizeof head);
  stream.SetPosition(base);
  return StartsWithFtyp({head, got});
}

void THEIFGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  std::vector<uint8_t> storage;
  const std::span<const uint8_t> data = RemainingBytes(stream, storage);
  if (!StartsWithFtyp(data)) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatHEIF);
  const THeifApi& api = HeifApi();

  std::unique_ptr<heif_context, void (*)(heif_context*)> context(api.heif_context_alloc(), api.heif_context_free);
  if (!context) throw std::bad_alloc();
  // The library sizes its buffers by what the coded streams declare, which
  // may be far more than the picture's own box says: it refuses sides above
  // a square picture of the pixel budget would have instead of allocating.
  api.heif_context_set_maximum_image_size_limit(context.get(), kHeifMaxSide);
  heif_error error = api.heif_context_read_from_memory_without_copy(context.get(), data.data(), data.size(), nullptr);
  if (error.code != heif_error_Ok) RaiseHeifError(error);
  heif_image_handle* rawHandle = nullptr;
  error = api.heif_context_get_primary_image_handle(context.get(), &rawHandle);
  if (error.code != heif_error_Ok) RaiseHeifError(error);
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(rawHandle,
                                                                                api.heif_image_handle_release);
  // The size after the transformations, checked before anything is decoded.
  CheckRasterSize(api.heif_image_handle_get_width(handle.get()), api.heif_image_handle_get_height(handle.get()));
  const bool alpha = api.heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const int bits = std::max(api.heif_image_handle_get_luma_bits_per_pixel(handle.get()), 8);

  // The colour: an ICC profile the pipeline converts by, or nclx codes.
  int primaries = kPrimariesBT709, transfer = kTransferSrgb;
  const heif_color_profile_type profileType = api.heif_image_handle_get_color_profile_type(handle.get());
  if (profileType == heif_color_profile_type_prof || profileType == heif_color_profile_type_rICC) {
    fIccProfile.resize(api.heif_image_handle_get_raw_color_profile_size(handle.get()));
    if (!fIccProfile.empty() &&
        api.heif_image_handle_get_raw_color_profile(handle.get(), fIccProfile.data()).code != heif_error_Ok)
      fIccProfile.clear();
  } else {
    // The codes are freed whatever the answer: the library may hand them
    // out with an error about their values.
    heif_color_profile_nclx* nclx = nullptr;
    const bool known = api.heif_image_handle_get_nclx_color_profile(handle.get(), &nclx).code == heif_error_Ok;
    if (known && nclx) {
      primaries = nclx->color_primaries;
      transfer = nclx->transfer_characteristics;
    }
    if (nclx) api.heif_nclx_color_profile_free(nclx);
  }

  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(api.heif_decoding_options_alloc(),
                                                                                   api.heif_decoding_options_free);
  if (!options) throw std::bad_alloc();
  options->convert_hdr_to_8bit = 0;  // the tone mapper takes every bit
  const bool wide = bits > 8;
  const heif_chroma chroma = wide ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                  : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  fProgressRect = Rect(0, 0, api.heif_image_handle_get_width(handle.get()), 1);
  ProgressStart(msg::kProgressTransfering);
  heif_image* rawImage = nullptr;
  error = api.heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, options.get());
  if (error.code != heif_error_Ok) RaiseHeifError(error);
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(rawImage, api.heif_image_release);
  const int width = api.heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = api.heif_image_get_height(image.get(), heif_channel_interleaved);
  int planeStride = 0;
  const uint8_t* plane = api.heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &planeStride);
  if (!plane || width <= 0 || height <= 0) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatHEIF);
  CheckRasterSize(width, height);

  fImageProperties.ImageWidth = static_cast<uint32_t>(width);
  fImageProperties.ImageHeight = static_cast<uint32_t>(height);
  fImageProperties.AlphaPresent = alpha;
  fImageProperties.SampleBits = static_cast<uint8_t>(bits);
  SetPixelFormat(alpha ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
  SetSizeForOverwrite(width, height);
  if (alpha)
    SetAlphaMode(api.heif_image_handle_is_premultiplied_alpha(handle.get()) ? TAlphaMode::amPremultiplied
                                                                            : TAlphaMode::amStraight);
  const TToneMapper mapper(wide ? (1u << std::min(bits, 16)) - 1 : 255, primaries, transfer);
  const int channels = alpha ? 4 : 3;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = plane + static_cast<size_t>(y) * static_cast<size_t>(planeStride);
    if (wide)
      mapper.Row(reinterpret_cast<const uint16_t*>(row), channels, ScanLine(y), channels, static_cast<uint32_t>(width));
    else
      mapper.Row(row, channels, ScanLine(y), channels, static_cast<uint32_t>(width));
  }
  ProgressEnd();
}

}  // namespace kelprix
