#include "codecs/tiffjpeg.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"

extern "C" {
#include <jpeglib.h>
}

namespace kelprix {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it
// jumps back to Guarded, whose frame (like every frame between it and the
// library) holds only trivially destructible objects. The caller then raises.
struct TJpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

extern "C" void TiffJpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->jump, 1);
}
extern "C" void TiffJpegEmitMessage(j_common_ptr, int) {}
extern "C" void TiffJpegOutputMessage(j_common_ptr) {}

template <typename F>
bool Guarded(TJpegError& err, F&& step) {
  if (setjmp(err.jump)) return false;
  step();
  return true;
}

// The bytes of one strip (or of the tables). When the library asks for more,
// it gets an end-of-image marker and the strip is marked as cut short.
struct TStripSource {
  jpeg_source_mgr pub;
  const uint8_t* data;
  size_t size;
  bool ended;
};

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

extern "C" void TiffJpegInitSource(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TStripSource*>(cinfo->src);
  src->pub.next_input_byte = src->data;
  src->pub.bytes_in_buffer = src->size;
}

extern "C" boolean TiffJpegFillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TStripSource*>(cinfo->src);
  src->ended = true;
  src->pub.next_input_byte = kEndOfImage;
  src->pub.bytes_in_buffer = 2;
  return TRUE;
}

extern "C" void TiffJpegSkipInput(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<TStripSource*>(cinfo->src);
  if (count <= 0) return;
  if (static_cast<unsigned long>(count) > src->pub.bytes_in_buffer) {
    TiffJpegFillInput(cinfo);
    return;
  }
  src->pub.next_input_byte += count;
  src->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

extern "C" void TiffJpegTermSource(j_decompress_ptr) {}

}  // namespace

struct TTIFFJPEGDecoder::TState {
  jpeg_decompress_struct cinfo{};
  TJpegError err{};
  TStripSource source{};
  bool created = false;
  std::vector<uint8_t> tables;

  TState() {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = TiffJpegErrorExit;
    err.pub.emit_message = TiffJpegEmitMessage;
    err.pub.output_message = TiffJpegOutputMessage;
    cinfo.err = &err.pub;
    source.pub.init_source = TiffJpegInitSource;
    source.pub.fill_input_buffer = TiffJpegFillInput;
    source.pub.skip_input_data = TiffJpegSkipInput;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = TiffJpegTermSource;
  }
  ~TState() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  [[noreturn]] void Raise() const { throw EInvalidGraphic(Format(msg::kJpegError, err.pub.msg_code)); }
  void SetSource(const uint8_t* data, size_t size) {
    source.data = data;
    source.size = size;
    source.ended = false;
    source.pub.next_input_byte = nullptr;
    source.pub.bytes_in_buffer = 0;
  }
};

TTIFFJPEGDecoder::TTIFFJPEGDecoder(const TImageProperties& properties)
    : fProperties(properties), fState(std::make_unique<TState>()) {}

TTIFFJPEGDecoder::~TTIFFJPEGDecoder() = default;

TColorModel TTIFFJPEGDecoder::OutputColorModel(const TImageProperties& p) {
  const bool interleaved = p.PlanarMode != 2 && p.SampleCount == 3;
  if (interleaved && (p.ColorModel == cmYCbCr || p.ColorModel == cmRGB)) return cmBGR;
  return p.ColorModel;
}

void TTIFFJPEGDecoder::StartDecoding() {
  TState& s = *fState;
  if (s.created) return;
  s.tables = fProperties.JpegTableData;
  jpeg_decompress_struct& c = s.cinfo;
  if (!Guarded(s.err, [&] {
        jpeg_create_decompress(&c);
        s.created = true;
        c.src = &s.source.pub;
        // A cap on the library's working memory beside the pixel budget.
        c.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(MaxPixels() * 8 + (64u << 20), LONG_MAX));
      }))
    s.Raise();
  if (s.tables.empty()) return;
  s.SetSource(s.tables.data(), s.tables.size());
  int result = 0;
  if (!Guarded(s.err, [&] { result = jpeg_read_header(&c, FALSE); })) s.Raise();
  if (result != JPEG_HEADER_TABLES_ONLY) throw EGraphicCompression(msg::kTiffJpegBogusTables);
}

void TTIFFJPEGDecoder::FinishDecoding() {
  TState& s = *fState;
  if (!s.created) return;
  s.created = false;
  jpeg_destroy_decompress(&s.cinfo);
}

TDecodeStatus TTIFFJPEGDecoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output,
                                            int32_t inputSize, int32_t outputSize) {
  if (!fState->created) StartDecoding();
  TState& s = *fState;
  jpeg_decompress_struct& c = s.cinfo;
  const TImageProperties& p = fProperties;
  const size_t inCount = std::min<size_t>(input.size(), static_cast<size_t>(std::max(inputSize, 0)));
  const size_t outCount = std::min<size_t>(output.size(), static_cast<size_t>(std::max(outputSize, 0)));

  // A strip abandoned by an error is dropped first; the tables stay loaded.
  s.SetSource(input.data(), inCount);
  if (!Guarded(s.err, [&] {
        jpeg_abort_decompress(&c);
        jpeg_read_header(&c, TRUE);
      }))
    s.Raise();

  // The stream must be exactly the strip (or tile) the directory describes.
  uint64_t width, height;
  if (p.Flags & ofTiled) {
    width = p.TileSizeX;
    height = p.TileSizeY;
  } else {
    const uint32_t stripRows = p.StripRows.empty() ? p.ImageHeight : p.StripRows.front();
    width = p.ImageWidth;
    height = std::min<uint64_t>(p.ImageHeight - std::min(p.RowIndex, p.ImageHeight), stripRows);
  }
  if (c.image_width != width || c.image_height != height) throw EGraphicCompression(msg::kTiffJpegStripSize);
  const int components = p.PlanarMode == 2 ? 1 : p.SampleCount;
  if (c.num_components != components) throw EGraphicCompression(msg::kTiffJpegComponents);
  if (c.data_precision != p.SampleBits) throw EGraphicCompression(msg::kTiffJpegPrecision);
  const int chromaH = p.ChromaSubsampling.size() >= 2 ? p.ChromaSubsampling[0] : 1;
  const int chromaV = p.ChromaSubsampling.size() >= 2 ? p.ChromaSubsampling[1] : 1;
  if (components > 1) {
    bool ok = c.comp_info[0].h_samp_factor == chromaH && c.comp_info[0].v_samp_factor == chromaV;
    for (int i = 1; i < components; ++i)
      ok = ok && c.comp_info[i].h_samp_factor == 1 && c.comp_info[i].v_samp_factor == 1;
    if (!ok) throw EGraphicCompression(msg::kTiffJpegSampling);
  }

  switch (OutputColorModel(p)) {
    case cmBGR:
      c.jpeg_color_space = p.ColorModel == cmYCbCr ? JCS_YCbCr : JCS_RGB;
      c.out_color_space = JCS_EXT_BGR;
      break;
    case cmCMYK:
      // CMYK as the TIFF stores it (not inverted, whatever an Adobe marker says).
      c.jpeg_color_space = JCS_CMYK;
      c.out_color_space = JCS_CMYK;
      break;
    default:
      if (components == 1) {
        c.jpeg_color_space = JCS_GRAYSCALE;
        c.out_color_space = JCS_GRAYSCALE;
      } else {
        c.jpeg_color_space = JCS_UNKNOWN;
        c.out_color_space = JCS_UNKNOWN;
      }
      break;
  }
  c.raw_data_out = FALSE;

  if (!Guarded(s.err, [&] { jpeg_start_decompress(&c); })) s.Raise();
  const uint64_t lineBytes = uint64_t{c.output_width} * static_cast<uint64_t>(c.output_components);
  if (lineBytes == 0 || outCount % lineBytes != 0) throw EGraphicCompression(msg::kTiffJpegFractional);

  uint8_t* const first = output.data();
  const uint64_t lines = outCount / lineBytes;
  if (!Guarded(s.err, [&] {
        for (uint64_t i = 0; i < lines && c.output_scanline < c.output_height; ++i) {
          JSAMPROW row = first + i * lineBytes;
          if (jpeg_read_scanlines(&c, &row, 1) != 1) break;
        }
        if (c.output_scanline == c.output_height)
          jpeg_finish_decompress(&c);
        else
          jpeg_abort_decompress(&c);
      }))
    s.Raise();
  if (s.source.ended && OnWarning) OnWarning(msg::kTiffJpegEndOfInput);
  return s.source.ended ? TDecodeStatus::dsInputEnded : TDecodeStatus::dsComplete;
}

}  // namespace kelprix
