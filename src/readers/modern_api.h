// The decoding libraries of the newer picture formats (WebP, HEIF and AVIF,
// JPEG XL), opened on first use. Their headers give the types and
// prototypes; the functions are entries of a table per library, filled from
// the library the first time a file of its format is read, so a process that
// reads none of them loads none of them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include <jxl/decode.h>
#include <jxl/resizable_parallel_runner.h>
#include <libheif/heif.h>
#include <webp/decode.h>
#include <webp/demux.h>

#define KX_WEBP_FUNCTIONS(X) \
  X(WebPGetFeaturesInternal) \
  X(WebPDecodeBGRAInto)      \
  X(WebPDecodeBGRInto)

#define KX_WEBPDEMUX_FUNCTIONS(X)       \
  X(WebPAnimDecoderOptionsInitInternal) \
  X(WebPAnimDecoderNewInternal)         \
  X(WebPAnimDecoderGetInfo)             \
  X(WebPAnimDecoderGetNext)             \
  X(WebPAnimDecoderDelete)              \
  X(WebPDemuxInternal)                  \
  X(WebPDemuxGetChunk)                  \
  X(WebPDemuxReleaseChunkIterator)      \
  X(WebPDemuxDelete)

#define KX_HEIF_FUNCTIONS(X)                      \
  X(heif_init)                                    \
  X(heif_context_alloc)                           \
  X(heif_context_set_maximum_image_size_limit)    \
  X(heif_context_free)                            \
  X(heif_context_read_from_memory_without_copy)   \
  X(heif_context_get_primary_image_handle)        \
  X(heif_image_handle_release)                    \
  X(heif_image_handle_get_width)                  \
  X(heif_image_handle_get_height)                 \
  X(heif_image_handle_has_alpha_channel)          \
  X(heif_image_handle_is_premultiplied_alpha)     \
  X(heif_image_handle_get_luma_bits_per_pixel)    \
  X(heif_image_handle_get_color_profile_type)     \
  X(heif_image_handle_get_raw_color_profile_size) \
  X(heif_image_handle_get_raw_color_profile)      \
  X(heif_image_handle_get_nclx_color_profile)     \
  X(heif_nclx_color_profile_free)                 \
  X(heif_decoding_options_alloc)                  \
  X(heif_decoding_options_free)                   \
  X(heif_decode_image)                            \
  X(heif_image_get_width)                         \
  X(heif_image_get_height)                        \
  X(heif_image_get_plane_readonly)                \
  X(heif_image_release)

#define KX_JXL_FUNCTIONS(X)             \
  X(JxlSignatureCheck)                  \
  X(JxlDecoderCreate)                   \
  X(JxlDecoderDestroy)                  \
  X(JxlDecoderSubscribeEvents)          \
  X(JxlDecoderSetInput)                 \
  X(JxlDecoderCloseInput)               \
  X(JxlDecoderProcessInput)             \
  X(JxlDecoderGetBasicInfo)             \
  X(JxlDecoderGetColorAsEncodedProfile) \
  X(JxlDecoderGetICCProfileSize)        \
  X(JxlDecoderGetColorAsICCProfile)     \
  X(JxlDecoderSetPreferredColorProfile) \
  X(JxlDecoderImageOutBufferSize)       \
  X(JxlDecoderSetImageOutBuffer)        \
  X(JxlDecoderSetParallelRunner)

// libjxl's threads live in a library of their own; without it the decoder
// runs on the calling thread.
#define KX_JXL_THREADS_FUNCTIONS(X)    \
  X(JxlResizableParallelRunner)        \
  X(JxlResizableParallelRunnerCreate)  \
  X(JxlResizableParallelRunnerDestroy) \
  X(JxlResizableParallelRunnerSetThreads)

namespace kelprix {

#define KX_API_ENTRY(name) decltype(&::name) name;
struct TWebPApi {
  KX_WEBP_FUNCTIONS(KX_API_ENTRY)
  // Present when the demux library is (animated files need it; still ones
  // read their colour profile through it when it is there).
  bool demux = false;
  KX_WEBPDEMUX_FUNCTIONS(KX_API_ENTRY)
};
struct THeifApi {
  KX_HEIF_FUNCTIONS(KX_API_ENTRY)
};
struct TJxlApi {
  KX_JXL_FUNCTIONS(KX_API_ENTRY)
  bool threads = false;
  KX_JXL_THREADS_FUNCTIONS(KX_API_ENTRY)
};
#undef KX_API_ENTRY

// The tables, loaded once per process (thread-safe). Each raises
// EInvalidGraphic with kLibraryMissing, naming the library, when it or one of
// its functions is not there; the next call tries again.
const TWebPApi& WebPApi();
const THeifApi& HeifApi();
const TJxlApi& JxlApi();

class TStream;
class TSharedLibrary;

// The first of `names` that opens (kept open by the caller for the process's
// life; `opened`, when given, receives its name). Raises EInvalidGraphic with
// kLibraryMissing naming `format` and the system's reason when none does.
std::unique_ptr<TSharedLibrary> OpenLibrary(const char* format, std::initializer_list<const char*> names,
                                            const char** opened = nullptr);

// The bytes from the stream's position to its end: a view of the stream's
// memory when it has some, else read into `storage`. These libraries take
// the whole file at once.
std::span<const uint8_t> RemainingBytes(TStream& stream, std::vector<uint8_t>& storage);

}  // namespace kelprix
