/*
 * Wraps libjpeg decompression for JPEG-coded TIFF strips and tiles. TState owns the decompress
 * object, an error manager whose fatal errors longjmp back to Guarded, and a source that serves
 * one memory buffer and then pads it with an end-of-image marker. StartDecoding creates the
 * decompressor once and loads the tables stream. Each DecodeBlock then drops any unfinished image,
 * reads the strip's header, checks it against the directory, picks the colour spaces and reads
 * whole scanlines. TTIFFOldJPEGDecoder wraps bare entropy-coded data in built headers, or passes
 * complete streams through, to an inner decoder, then may convert raw YCbCr to BGR.
 */
#include "codecs/tiffjpeg.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <utility>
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
  // pub must stay first: the library holds a pointer to it, and TiffJpegErrorExit casts that
  // pointer back to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

extern "C" void TiffJpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->jump, 1);
}
// Warnings and trace messages of the library are discarded.
extern "C" void TiffJpegEmitMessage(j_common_ptr, int) {}
extern "C" void TiffJpegOutputMessage(j_common_ptr) {}

template <typename F>
bool Guarded(TJpegError& err, F&& step) {
  // setjmp returns nonzero only when TiffJpegErrorExit jumps back; the frames in between are left
  // without running destructors.
  if (setjmp(err.jump)) return false;
  step();
  return true;
}

// The bytes of one strip (or of the tables). When the library asks for more,
// it gets an end-of-image marker and the strip is marked as cut short.
struct TStripSource {
  // First member, so cinfo->src can be cast back to TStripSource.
  jpeg_source_mgr pub;
  const uint8_t* data;
  size_t size;
  bool ended;
};

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

extern "C" void TiffJpegInitSource(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TStripSource*>(cinfo->src);
  // The whole strip is handed over at once, so fill_input_buffer is called only after the strip is
  // used up.
  src->pub.next_input_byte = src->data;
  src->pub.bytes_in_buffer = src->size;
}

extern "C" boolean TiffJpegFillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TStripSource*>(cinfo->src);
  // The flag makes DecodeBlock warn and report dsInputEnded; the fake marker lets the library end
  // the image instead of failing.
  src->ended = true;
  src->pub.next_input_byte = kEndOfImage;
  src->pub.bytes_in_buffer = 2;
  return TRUE;
}

extern "C" void TiffJpegSkipInput(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<TStripSource*>(cinfo->src);
  if (count <= 0) return;
  // A skip past the buffer is treated as the end of the data.
  if (static_cast<unsigned long>(count) > src->pub.bytes_in_buffer) {
    TiffJpegFillInput(cinfo);
    return;
  }
  src->pub.next_input_byte += count;
  src->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

extern "C" void TiffJpegTermSource(j_decompress_ptr) {}

// The size of the strip (the rows left of it at the picture's end) or tile
// being decoded.
std::pair<uint64_t, uint64_t> UnitSize(const TImageProperties& p) {
  if (p.Flags & ofTiled) return {p.TileSizeX, p.TileSizeY};
  // Example: ImageHeight 100, first StripRows 32, RowIndex 96 gives 4 rows; taking the min with
  // RowIndex keeps the subtraction from wrapping.
  const uint32_t stripRows = p.StripRows.empty() ? p.ImageHeight : p.StripRows.front();
  return {p.ImageWidth, std::min<uint64_t>(p.ImageHeight - std::min(p.RowIndex, p.ImageHeight), stripRows)};
}

}  // namespace

struct TTIFFJPEGDecoder::TState {
  jpeg_decompress_struct cinfo{};
  TJpegError err{};
  TStripSource source{};
  // Whether jpeg_create_decompress has run, so the decompressor is destroyed only once, by
  // FinishDecoding or the destructor.
  bool created = false;
  // A copy of JpegTableData, which the source points into while the header is read.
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
    // Cleared so that nothing of an earlier buffer is served; TiffJpegInitSource sets them from
    // data.
    source.pub.next_input_byte = nullptr;
    source.pub.bytes_in_buffer = 0;
  }
};

TTIFFJPEGDecoder::TTIFFJPEGDecoder(const TImageProperties& properties)
    : fProperties(properties), fState(std::make_unique<TState>()) {}

TTIFFJPEGDecoder::~TTIFFJPEGDecoder() = default;

TColorModel TTIFFJPEGDecoder::OutputColorModel(const TImageProperties& p) {
  // With planar mode 2 each strip holds one component, so it stays in the picture's own model.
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
        // Set inside the guarded step, right after creation, so the object is still destroyed if a
        // later step fails.
        s.created = true;
        c.src = &s.source.pub;
        // A cap on the library's working memory beside the pixel budget.
        c.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(MaxPixels() * 8 + (64u << 20), LONG_MAX));
      }))
    s.Raise();
  // Without tables, each strip must carry its own.
  if (s.tables.empty()) return;
  s.SetSource(s.tables.data(), s.tables.size());
  int result = 0;
  // FALSE accepts a stream that holds only tables, and the result says which kind of stream was
  // read.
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
        // Returns the decompressor to its start state, keeping the loaded tables; an earlier block
        // may have left an image unfinished through an error or a short output.
        jpeg_abort_decompress(&c);
        jpeg_read_header(&c, TRUE);
      }))
    s.Raise();

  // The stream must be exactly the strip (or tile) the directory describes.
  const std::pair<uint64_t, uint64_t> unit = UnitSize(p);
  const uint64_t width = unit.first, height = unit.second;
  // The last strip may be coded whole, taller than the rows the picture has
  // left: only those rows are read.
  const bool lastStripWhole = !(p.Flags & ofTiled) && c.image_height > height &&
                              c.image_height <= (p.StripRows.empty() ? p.ImageHeight : p.StripRows.front());
  if (c.image_width != width || (c.image_height != height && !lastStripWhole))
    throw EGraphicCompression(msg::kTiffJpegStripSize);
  const int components = p.PlanarMode == 2 ? 1 : p.SampleCount;
  if (c.num_components != components) throw EGraphicCompression(msg::kTiffJpegComponents);
  if (c.data_precision != p.SampleBits) throw EGraphicCompression(msg::kTiffJpegPrecision);
  // Without the tag both factors default to 1.
  const int chromaH = p.ChromaSubsampling.size() >= 2 ? p.ChromaSubsampling[0] : 1;
  const int chromaV = p.ChromaSubsampling.size() >= 2 ? p.ChromaSubsampling[1] : 1;
  if (components > 1) {
    // Component 0 must carry the tag's factors and every other component 1 by 1.
    bool ok = c.comp_info[0].h_samp_factor == chromaH && c.comp_info[0].v_samp_factor == chromaV;
    for (int i = 1; i < components; ++i)
      ok = ok && c.comp_info[i].h_samp_factor == 1 && c.comp_info[i].v_samp_factor == 1;
    // Only the chroma of YCbCr data is subsampled, and the library reads
    // the factors from the stream: when they differ from the tag the
    // stream's are followed.
    if (!ok && !fSamplingWarned && OnWarning) OnWarning(msg::kTiffJpegSamplingDiffers);
    fSamplingWarned = fSamplingWarned || !ok;
  }

  // Raw YCbCr is honoured only for three components, which leaves the library no colour conversion
  // to do.
  switch (fRawYCbCr && components == 3 ? cmYCbCr : OutputColorModel(p)) {
    case cmYCbCr:
      c.jpeg_color_space = JCS_YCbCr;
      c.out_color_space = JCS_YCbCr;
      break;
    case cmBGR:
      c.jpeg_color_space = p.ColorModel == cmYCbCr ? JCS_YCbCr : JCS_RGB;
      // JCS_EXT_BGR is a libjpeg-turbo extension that writes the converted pixels blue first.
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
        // With JCS_UNKNOWN on both sides the components are passed through unconverted.
        c.jpeg_color_space = JCS_UNKNOWN;
        c.out_color_space = JCS_UNKNOWN;
      }
      break;
  }
  c.raw_data_out = FALSE;
  c.do_fancy_upsampling = fFancyUpsampling ? TRUE : FALSE;

  if (!Guarded(s.err, [&] { jpeg_start_decompress(&c); })) s.Raise();
  // Example: an output width of 640 in BGR gives 1920 bytes a line; an output of 3840 bytes is two
  // lines, while 3000 raises.
  const uint64_t lineBytes = uint64_t{c.output_width} * static_cast<uint64_t>(c.output_components);
  if (lineBytes == 0 || outCount % lineBytes != 0) throw EGraphicCompression(msg::kTiffJpegFractional);

  uint8_t* const first = output.data();
  const uint64_t lines = outCount / lineBytes;
  if (!Guarded(s.err, [&] {
        // The loop stops when the output is full or the image ends, whichever comes first.
        for (uint64_t i = 0; i < lines && c.output_scanline < c.output_height; ++i) {
          JSAMPROW row = first + i * lineBytes;
          if (jpeg_read_scanlines(&c, &row, 1) != 1) break;
        }
        // Finishing needs every scanline read; otherwise the image is aborted, which also readies
        // the object for the next header.
        if (c.output_scanline == c.output_height)
          jpeg_finish_decompress(&c);
        else
          jpeg_abort_decompress(&c);
      }))
    s.Raise();
  if (s.source.ended && OnWarning) OnWarning(msg::kTiffJpegEndOfInput);
  return s.source.ended ? TDecodeStatus::dsInputEnded : TDecodeStatus::dsComplete;
}

TTIFFOldJPEGDecoder::TTIFFOldJPEGDecoder(const TImageProperties& properties, uint32_t restartInterval,
                                         uint32_t quantizationTables, uint32_t dcTables, uint32_t acTables,
                                         const std::vector<float>& referenceBlackWhite,
                                         const std::vector<float>& coefficients)
    : fProperties(properties),
      fRestartInterval(restartInterval),
      fQuantizationTables(quantizationTables),
      fDcTables(dcTables),
      fAcTables(acTables),
      fInner(properties) {
  // Libtiff repeats each chroma sample over its block.
  fInner.SetFancyUpsampling(false);
  if (TTIFFJPEGDecoder::OutputColorModel(properties) != cmBGR || properties.ColorModel != cmYCbCr) return;
  // Y, Cb and Cr come from the library as they are and are converted here as
  // libtiff converts them: Y scaled from [black, white] to [0, 255], Cb and
  // Cr from [black, white] to [0, 127] around 0, then the YCbCr
  // coefficients.
  fInner.SetRawYCbCr(true);
  fConvert = true;
  // Black and white for Y, Cb and Cr when ReferenceBlackWhite has fewer than six values.
  const float defaults[6] = {0, 255, 128, 255, 128, 255};
  const bool given = referenceBlackWhite.size() >= 6;
  const float red = coefficients.size() >= 3 ? coefficients[0] : 0.299f;
  // A zero green coefficient is replaced, because Scale divides by it.
  const float green = coefficients.size() >= 3 && coefficients[1] != 0 ? coefficients[1] : 0.587f;
  const float blue = coefficients.size() >= 3 ? coefficients[2] : 0.114f;
  fLuma[0] = red;
  fLuma[1] = green;
  fLuma[2] = blue;
  for (int k = 0; k < 3; ++k) {
    const float black = given ? referenceBlackWhite[2 * k] : defaults[2 * k];
    const float white = given ? referenceBlackWhite[2 * k + 1] : defaults[2 * k + 1];
    // A zero range is taken as 1, so the division below stays defined.
    const float range = white - black != 0 ? white - black : 1;
    // Example: Cb with black 128 and white 255 maps 255 to 127, 128 to 0 and 0 to -128; Y with 0
    // and 255 maps each value to itself.
    for (int v = 0; v < 256; ++v) fLevel[k][v] = (static_cast<float>(v) - black) * (k == 0 ? 255 : 127) / range;
  }
}

std::vector<uint8_t> TTIFFOldJPEGDecoder::TablesStream(const std::vector<std::vector<uint8_t>>& quantization,
                                                       const std::vector<std::vector<uint8_t>>& dc,
                                                       const std::vector<std::vector<uint8_t>>& ac) {
  std::vector<uint8_t> out = {0xFF, 0xD8};
  const auto segment = [&out](uint8_t marker, const std::vector<uint8_t>& body) {
    // The length counts its own two bytes, so a 64-byte table after the id byte gives 67.
    const size_t length = body.size() + 2;
    out.insert(out.end(), {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    out.insert(out.end(), body.begin(), body.end());
  };
  // JPEG table ids run from 0 to 3, so tables beyond four are ignored.
  for (size_t i = 0; i < quantization.size() && i < 4; ++i) {
    std::vector<uint8_t> body = {static_cast<uint8_t>(i)};  // 8-bit entries, table i
    body.insert(body.end(), quantization[i].begin(), quantization[i].end());
    segment(0xDB, body);
  }
  for (int kind = 0; kind < 2; ++kind) {
    const std::vector<std::vector<uint8_t>>& tables = kind == 0 ? dc : ac;
    for (size_t i = 0; i < tables.size() && i < 4; ++i) {
      // The table class goes in the high nibble (0 for DC, 1 for AC) and the id in the low nibble.
      std::vector<uint8_t> body = {static_cast<uint8_t>(kind << 4 | i)};
      body.insert(body.end(), tables[i].begin(), tables[i].end());
      segment(0xC4, body);
    }
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

TDecodeStatus TTIFFOldJPEGDecoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output,
                                               int32_t inputSize, int32_t outputSize) {
  const size_t inCount = std::min<size_t>(input.size(), static_cast<size_t>(std::max(inputSize, 0)));
  // A strip starting with SOI is a complete stream of its own.
  if (inCount >= 2 && input[0] == 0xFF && input[1] == 0xD8) {
    const TDecodeStatus status = fInner.DecodeBlock(input, output, inputSize, outputSize);
    Scale(output, outputSize);
    return status;
  }
  // The frame and scan headers of this strip (or tile), then its data.
  const TImageProperties& p = fProperties;
  const std::pair<uint64_t, uint64_t> unit = UnitSize(p);
  const uint64_t width = unit.first, height = unit.second;
  const int components = p.PlanarMode == 2 ? 1 : std::clamp<int>(p.SampleCount, 1, 4);
  const bool chroma = components == 3 && p.ColorModel == cmYCbCr && p.ChromaSubsampling.size() >= 2;
  fStream.assign({0xFF, 0xD8});
  const auto segment = [this](uint8_t marker, std::initializer_list<uint8_t> body, size_t extra = 0) {
    // The length also counts `extra` bytes that the caller appends after the body, which are the
    // per-component entries.
    const size_t length = body.size() + extra + 2;
    fStream.insert(fStream.end(), {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    fStream.insert(fStream.end(), body);
  };
  // DRI is written only for a nonzero interval, as a 16-bit big-endian value.
  if (fRestartInterval)
    segment(0xDD, {static_cast<uint8_t>(fRestartInterval >> 8), static_cast<uint8_t>(fRestartInterval)});
  // SOF0: precision, height, width, then per component its id, sampling
  // factors and quantization table (the component's own, as libtiff numbers
  // them).
  segment(0xC0,
          {static_cast<uint8_t>(p.SampleBits), static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
           static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), static_cast<uint8_t>(components)},
          3 * static_cast<size_t>(components));
  for (int i = 0; i < components; ++i) {
    // Only the first component gets the subsampling factors, so 2 and 2 give 0x22; every other
    // component gets 0x11.
    const uint8_t sampling =
        i == 0 && chroma ? static_cast<uint8_t>(p.ChromaSubsampling[0] << 4 | p.ChromaSubsampling[1]) : uint8_t{0x11};
    // Component i uses table i, capped at the last table; with two tables component 2 uses table
    // 1, and a count of 0 counts as 1.
    const auto table = static_cast<uint8_t>(std::min<uint32_t>(i, std::max<uint32_t>(fQuantizationTables, 1) - 1));
    fStream.insert(fStream.end(), {static_cast<uint8_t>(i + 1), sampling, table});
  }
  // SOS: each component with its own DC and AC tables, the whole spectrum.
  segment(0xDA, {static_cast<uint8_t>(components)}, 2 * static_cast<size_t>(components) + 3);
  for (int i = 0; i < components; ++i)
    fStream.insert(fStream.end(),
                   {static_cast<uint8_t>(i + 1),
                    static_cast<uint8_t>(std::min<uint32_t>(i, std::max<uint32_t>(fDcTables, 1) - 1) << 4 |
                                         std::min<uint32_t>(i, std::max<uint32_t>(fAcTables, 1) - 1))});
  // Spectral selection 0 to 63 and no successive approximation: a sequential scan.
  fStream.insert(fStream.end(), {0, 63, 0});
  fStream.insert(fStream.end(), input.begin(), input.begin() + static_cast<ptrdiff_t>(inCount));
  fStream.insert(fStream.end(), {0xFF, 0xD9});
  std::span<const uint8_t> stream(fStream);
  const TDecodeStatus status =
      fInner.DecodeBlock(stream, output, static_cast<int32_t>(std::min<size_t>(fStream.size(), INT32_MAX)), outputSize);
  Scale(output, outputSize);
  return status;
}

void TTIFFOldJPEGDecoder::Scale(std::span<uint8_t> output, int32_t outputSize) const {
  if (!fConvert) return;
  // Only whole three-byte pixels are converted.
  const size_t n = std::min<size_t>(output.size(), static_cast<size_t>(std::max(outputSize, 0))) / 3 * 3;
  const auto byte = [](float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  for (size_t i = 0; i < n; i += 3) {
    const float y = fLevel[0][output[i]], cb = fLevel[1][output[i + 1]], cr = fLevel[2][output[i + 2]];
    // From Y = Kr·R + Kg·G + Kb·B: Y 100 with Cb and Cr 0 gives R, G and B all 100.
    const float r = y + cr * 2 * (1 - fLuma[0]), b = y + cb * 2 * (1 - fLuma[2]);
    const float g = (y - fLuma[2] * b - fLuma[0] * r) / fLuma[1];
    // Written back blue, green, red, in the order of cmBGR.
    output[i] = byte(b);
    output[i + 1] = byte(g);
    output[i + 2] = byte(r);
  }
}

}  // namespace kelprix
