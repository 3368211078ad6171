#include "jpeg/jpegimage.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

namespace kelprix {

namespace {

// --- Error handling ----------------------------------------------------------
//
// libjpeg reports fatal errors through error_exit, which must not return. We
// longjmp back to the one function that called setjmp (Guarded below); that
// frame and every frame between it and the library hold only trivially
// destructible objects, so the jump skips no destructor. The caller then turns
// the recorded code into an exception.

enum class TFailure { fNone, fLibrary, fTooManyScans, fNoMemory };

struct TJpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  TFailure failure;
  // The library's own text of a decompressor's fatal error, for the user;
  // empty for the compressor's.
  char text[JMSG_LENGTH_MAX];
};

// Progressive files with thousands of tiny scans take ages to decode; real
// encoders write a dozen or so.
constexpr int kMaxScans = 1000;
// Decoded rows handed on at a time (the encoder takes 16 at a time).
constexpr JDIMENSION kFedRows = 64;

struct TJpegProgress {
  jpeg_progress_mgr pub;
  TJpegError* error;
};

extern "C" void OnErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
  if (err->failure == TFailure::fNone) err->failure = TFailure::fLibrary;
  err->text[0] = '\0';
  if (cinfo->is_decompressor) (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// Warnings and trace messages are dropped.
extern "C" void OnEmitMessage(j_common_ptr, int) {}
extern "C" void OnOutputMessage(j_common_ptr) {}

extern "C" void OnProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* progress = reinterpret_cast<TJpegProgress*>(cinfo->progress);
  if (d->input_scan_number > kMaxScans) {
    progress->error->failure = TFailure::fTooManyScans;
    std::longjmp(progress->error->jump, 1);
  }
}

void InitError(TJpegError& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = OnErrorExit;
  err.pub.emit_message = OnEmitMessage;
  err.pub.output_message = OnOutputMessage;
  err.failure = TFailure::fNone;
  err.text[0] = '\0';
}

// Runs `step` (library calls only) under the error handler. Returns false when
// the library failed.
template <typename F>
bool Guarded(TJpegError& err, F&& step) {
  if (setjmp(err.jump)) return false;
  step();
  return true;
}

[[noreturn]] void RaiseFailure(const TJpegError& err) {
  if (err.failure == TFailure::fTooManyScans)
    throw EInvalidGraphic(Format("Cannot load image. The JPEG file has more than %d scans.", kMaxScans));
  throw EJPEGError(err.pub.msg_code, err.text);
}

// The library's text of a message code that takes no parameters.
std::string LibraryText(int code) {
  jpeg_error_mgr table;
  jpeg_std_error(&table);
  if (code <= 0 || code > table.last_jpeg_message || !table.jpeg_message_table[code]) return {};
  return table.jpeg_message_table[code];
}

// --- Destination: a growing byte vector ---------------------------------------

struct TVectorDestination {
  jpeg_destination_mgr pub;
  std::vector<uint8_t>* out;
  TJpegError* error;
};

constexpr size_t kOutputBlock = 64 * 1024;

// Grows the output; on failure to allocate reports the library's out-of-memory
// error (after the C++ exception is fully handled).
void GrowOutput(j_compress_ptr cinfo, size_t newSize) {
  auto* dest = reinterpret_cast<TVectorDestination*>(cinfo->dest);
  bool ok = true;
  try {
    dest->out->resize(newSize);
  } catch (...) {
    ok = false;
  }
  if (!ok) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 99);
}

extern "C" void DestInit(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<TVectorDestination*>(cinfo->dest);
  GrowOutput(cinfo, kOutputBlock);
  dest->pub.next_output_byte = dest->out->data();
  dest->pub.free_in_buffer = dest->out->size();
}

extern "C" boolean DestEmpty(j_compress_ptr cinfo) {
  // Called when the whole buffer is full, whatever free_in_buffer says.
  auto* dest = reinterpret_cast<TVectorDestination*>(cinfo->dest);
  // The vector grows one block at a time inside the capacity reserved up
  // front, so that only bytes about to be written are ever touched; past it,
  // the capacity doubles.
  const size_t used = dest->out->size();
  if (used + kOutputBlock > dest->out->capacity()) {
    try {
      dest->out->reserve(used * 2);
    } catch (...) {
      // GrowOutput reports it below.
    }
  }
  GrowOutput(cinfo, used + kOutputBlock);
  dest->pub.next_output_byte = dest->out->data() + used;
  dest->pub.free_in_buffer = dest->out->size() - used;
  return TRUE;
}

extern "C" void DestTerm(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<TVectorDestination*>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);
}

// --- Owners of the library's objects ------------------------------------------

struct TCompressor {
  jpeg_compress_struct cinfo{};
  TJpegError err{};
  bool created = false;
  TCompressor() {
    InitError(err);
    cinfo.err = &err.pub;
  }
  ~TCompressor() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

struct TDecompressor {
  jpeg_decompress_struct cinfo{};
  TJpegError err{};
  TJpegProgress progress{};
  bool created = false;
  TDecompressor() {
    InitError(err);
    cinfo.err = &err.pub;
    progress.pub.progress_monitor = OnProgress;
    progress.error = &err;
  }
  ~TDecompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  // Creates the object and reads the header of `data`.
  void Open(std::span<const uint8_t> data) {
    const bool ok = Guarded(err, [&] {
      jpeg_create_decompress(&cinfo);
      created = true;
      cinfo.progress = &progress.pub;
      // A cap on the library's working memory as a second line behind the pixel
      // budget (progressive files keep every coefficient of the image).
      cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(MaxPixels() * 8 + (64u << 20), LONG_MAX));
      jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
      jpeg_read_header(&cinfo, TRUE);
    });
    if (!ok) RaiseFailure(err);
  }
};

// CMYK as Adobe applications store it is inverted (255 = no ink). Converted
// without colour management: each channel is what its ink and the black ink
// leave of white, (255 - ink) * (255 - black) / 255, rounded.
inline uint8_t InkLeft(int ink, int black) {
  const int paper = 255 - black;
  const int t = ink * paper + 128;
  return static_cast<uint8_t>(paper - (((t >> 8) + t) >> 8));
}

void CmykRowToBGR(const uint8_t* cmyk, uint32_t width, bool inverted, uint8_t* bgr) {
  const int flip = inverted ? 255 : 0;
  for (uint32_t x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    const int k = cmyk[3] ^ flip;
    bgr[0] = InkLeft(cmyk[2] ^ flip, k);
    bgr[1] = InkLeft(cmyk[1] ^ flip, k);
    bgr[2] = InkLeft(cmyk[0] ^ flip, k);
  }
}

TBitmap DecodeJpeg(std::span<const uint8_t> data, const TCmykConverter* converter) {
  TDecompressor d;
  d.Open(data);
  jpeg_decompress_struct& c = d.cinfo;

  const bool gray = c.jpeg_color_space == JCS_GRAYSCALE || c.num_components == 1;
  const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  c.dct_method = JDCT_FLOAT;
  c.do_fancy_upsampling = TRUE;
  c.do_block_smoothing = TRUE;
  c.scale_num = 1;
  c.scale_denom = 1;
  if (gray) {
    c.out_color_space = JCS_GRAYSCALE;
    c.quantize_colors = TRUE;
    c.desired_number_of_colors = 236;
    c.two_pass_quantize = FALSE;
    c.dither_mode = JDITHER_FS;
  } else if (cmyk) {
    c.out_color_space = JCS_CMYK;
  } else {
    c.out_color_space = JCS_EXT_BGR;
  }
  // Refuse oversized pictures before the library allocates anything for them.
  CheckRasterSize(c.image_width, c.image_height);

  if (!Guarded(d.err, [&] { jpeg_start_decompress(&c); })) RaiseFailure(d.err);

  TBitmap bitmap;
  bitmap.SetPixelFormat(gray ? TPixelFormat::pf8bit : TPixelFormat::pf24bit);
  // The library writes every colour row (rows after damage too), so the
  // raster's memory is taken as it is written, not whitened first.
  if (gray)
    bitmap.SetSize(static_cast<int32_t>(c.output_width), static_cast<int32_t>(c.output_height));
  else
    bitmap.SetSizeForOverwrite(static_cast<int32_t>(c.output_width), static_cast<int32_t>(c.output_height));
  if (gray) {
    TPaletteEntries palette(static_cast<size_t>(c.actual_number_of_colors));
    for (size_t i = 0; i < palette.size(); ++i) {
      const uint8_t v = c.colormap[0][i];
      palette[i] = RGBQuad(v, v, v);
    }
    bitmap.SetPalette(palette);
  }
  std::vector<uint8_t> cmykRow(cmyk ? static_cast<size_t>(c.output_width) * 4 : 0);
  const bool inverted = c.saw_Adobe_marker;
  // Raw row pointers only: nothing with a destructor lives in the guarded frames.
  uint8_t* const first = c.output_height ? bitmap.ScanLine(0) : nullptr;
  const size_t stride = bitmap.Stride();
  uint8_t* const rowBuffer = cmykRow.data();
  // Colour rows are final as they come out of the library: they are handed on
  // (TRowFeedScope) in bands while the rest decodes, so that an encoder can
  // follow on another thread. Dithered gray rows are no 24-bit raster.
  std::optional<TRowFeedScope> feedScope;
  if (!gray && first) feedScope.emplace(bitmap);
  TRowFeedScope* const feed = feedScope ? &*feedScope : nullptr;
  const bool ok = Guarded(d.err, [&] {
    while (c.output_scanline < c.output_height) {
      uint8_t* dst = first + static_cast<size_t>(c.output_scanline) * stride;
      JSAMPROW row = cmyk ? rowBuffer : dst;
      if (jpeg_read_scanlines(&c, &row, 1) != 1) break;
      if (cmyk) {
        if (converter)
          converter->ConvertRow(rowBuffer, dst, c.output_width, inverted);
        else
          CmykRowToBGR(rowBuffer, c.output_width, inverted, dst);
      }
      if (feed && c.output_scanline % kFedRows == 0) feed->Publish(static_cast<int32_t>(c.output_scanline));
    }
    jpeg_finish_decompress(&c);
  });
  if (!ok) RaiseFailure(d.err);
  // Rows the library did not give are white.
  for (JDIMENSION y = c.output_scanline; !gray && y < c.output_height; ++y)
    std::memset(first + static_cast<size_t>(y) * stride, 0xFF, static_cast<size_t>(c.output_width) * 3);
  if (feed) feed->Complete();
  return bitmap;
}

// The rows of a colour JPEG with DecodeJpeg's settings, handed on in groups.
bool DecodeRows(std::span<const uint8_t> data, const std::function<void(int32_t, int32_t)>& start,
                const std::function<void(int32_t, const uint8_t*)>& row) {
  TDecompressor d;
  d.Open(data);
  jpeg_decompress_struct& c = d.cinfo;
  if (c.num_components != 3 || (c.jpeg_color_space != JCS_YCbCr && c.jpeg_color_space != JCS_RGB)) return false;
  c.dct_method = JDCT_FLOAT;
  c.do_fancy_upsampling = TRUE;
  c.do_block_smoothing = TRUE;
  c.scale_num = 1;
  c.scale_denom = 1;
  c.out_color_space = JCS_EXT_BGR;
  CheckRasterSize(c.image_width, c.image_height);
  if (!Guarded(d.err, [&] { jpeg_start_decompress(&c); })) RaiseFailure(d.err);
  start(static_cast<int32_t>(c.output_width), static_cast<int32_t>(c.output_height));
  constexpr JDIMENSION kGroup = 16;
  const size_t stride = static_cast<size_t>(c.output_width) * 3;
  std::vector<uint8_t> buffer(stride * kGroup);
  uint8_t* const first = buffer.data();
  // The rows are handed on outside the guarded frames.
  while (c.output_scanline < c.output_height) {
    const JDIMENSION top = c.output_scanline;
    JDIMENSION got = 0;
    const bool ok = Guarded(d.err, [&] {
      JSAMPROW rows[kGroup];
      for (JDIMENSION i = 0; i < kGroup; ++i) rows[i] = first + i * stride;
      while (got < kGroup && c.output_scanline < c.output_height) {
        const JDIMENSION n = jpeg_read_scanlines(&c, rows + got, kGroup - got);
        if (n == 0) break;
        got += n;
      }
    });
    if (!ok) RaiseFailure(d.err);
    if (got == 0) break;
    for (JDIMENSION i = 0; i < got; ++i) row(static_cast<int32_t>(top + i), first + i * stride);
  }
  if (!Guarded(d.err, [&] { jpeg_finish_decompress(&c); })) RaiseFailure(d.err);
  return true;
}

// The opt-in encoder settings, on top of the library defaults and the quality.
// Nothing here changes when every setting has its default.
void ApplyEncodeSettings(jpeg_compress_struct& c, const TJpegEncodeSettings& settings) {
  switch (settings.sampling) {
    case TChromaSampling::cs420:
      break;  // the library default: luminance 2 x 2
    case TChromaSampling::cs422:
      c.comp_info[0].h_samp_factor = 2;
      c.comp_info[0].v_samp_factor = 1;
      break;
    case TChromaSampling::cs444:
      c.comp_info[0].h_samp_factor = 1;
      c.comp_info[0].v_samp_factor = 1;
      break;
  }
  if (settings.optimizeHuffman) c.optimize_coding = TRUE;
  if (settings.progressive) jpeg_simple_progression(&c);
}

// One marker segment's payload: `header` then `body`.
std::vector<uint8_t> Segment(std::string_view header, std::span<const uint8_t> body) {
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

int JpegImageTooBigCode() { return JERR_IMAGE_TOO_BIG; }

bool DecodeJpegRows(std::span<const uint8_t> data, const std::function<void(int32_t width, int32_t height)>& start,
                    const std::function<void(int32_t y, const uint8_t* bgr)>& row) {
  return DecodeRows(data, start, row);
}

std::vector<uint8_t> EncodeJpeg(const TBitmap& source, int quality, const TJpegEncodeSettings& settings,
                                const TJpegMetadata* metadata) {
  std::vector<uint8_t> out;
  if (source.Width() <= 0 || source.Height() <= 0) return out;

  // 24-bit rasters are read in place, 32-bit ones as BGRX; any other format
  // goes through a temporary 24-bit copy.
  std::optional<TBitmap> converted;
  const TBitmap* raster = &TrueColourRaster(source, converted);
  const bool bgrx = raster->PixelFormat() == TPixelFormat::pf32bit;
  // A rough guess that saves most regrowing of the output.
  out.reserve(
      std::max<size_t>(kOutputBlock, static_cast<size_t>(raster->Width()) * static_cast<size_t>(raster->Height()) / 8));

  TCompressor comp;
  TVectorDestination dest{};
  dest.pub.init_destination = DestInit;
  dest.pub.empty_output_buffer = DestEmpty;
  dest.pub.term_destination = DestTerm;
  dest.out = &out;
  dest.error = &comp.err;

  // The metadata segments are made here: nothing with a destructor may live in
  // the guarded frames.
  std::vector<uint8_t> exifSegment, xmpSegment;
  std::span<const uint8_t> icc;
  if (metadata) {
    if (!metadata->exif.empty() && metadata->exif.size() <= kMaxExifBytes)
      exifSegment = Segment(std::string_view("Exif\0\0", 6), metadata->exif);
    if (!metadata->xmp.empty() && metadata->xmp.size() <= kMaxXmpBytes)
      xmpSegment = Segment(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29),
                           std::span(reinterpret_cast<const uint8_t*>(metadata->xmp.data()), metadata->xmp.size()));
    if (metadata->icc.size() <= kMaxIccBytes) icc = metadata->icc;
  }
  const uint8_t* const exifData = exifSegment.data();
  const size_t exifSize = exifSegment.size();
  const uint8_t* const xmpData = xmpSegment.data();
  const size_t xmpSize = xmpSegment.size();

  const uint8_t* const first = raster->ScanLine(0);
  const size_t stride = raster->Stride();
  bool rowsMissing = false;
  // Streamed rows go back as soon as the library has taken them; the filler
  // stops waiting for this encoder when it ends, however it ends.
  struct TConsumer {
    const TBitmap& raster;
    ~TConsumer() { raster.EndConsuming(); }
  } consumer{*raster};
  const TBitmap* const fed = raster;
  jpeg_compress_struct& c = comp.cinfo;
  const bool ok = Guarded(comp.err, [&] {
    jpeg_create_compress(&c);
    comp.created = true;
    c.dest = &dest.pub;
    c.image_width = static_cast<JDIMENSION>(raster->Width());
    c.image_height = static_cast<JDIMENSION>(raster->Height());
    c.input_components = bgrx ? 4 : 3;
    c.in_color_space = bgrx ? JCS_EXT_BGRX : JCS_EXT_BGR;
    // Library defaults: YCbCr 4:2:0, standard tables, JFIF 1.01, density 1:1
    // with unit 0, no smoothing, no restarts, no optimized Huffman tables.
    jpeg_set_defaults(&c);
    c.dct_method = JDCT_FLOAT;
    jpeg_set_quality(&c, quality, TRUE);
    ApplyEncodeSettings(c, settings);
    jpeg_start_compress(&c, TRUE);
    if (exifSize) jpeg_write_marker(&c, JPEG_APP0 + 1, exifData, static_cast<unsigned>(exifSize));
    if (xmpSize) jpeg_write_marker(&c, JPEG_APP0 + 1, xmpData, static_cast<unsigned>(xmpSize));
    if (!icc.empty()) jpeg_write_icc_profile(&c, icc.data(), static_cast<unsigned>(icc.size()));
    JSAMPROW rows[16];
    while (c.next_scanline < c.image_height) {
      const JDIMENSION n = std::min<JDIMENSION>(16, c.image_height - c.next_scanline);
      // A raster still being filled on another thread hands on its rows as
      // they are finished (its row feed); rows that will not come end the
      // encoding.
      if (!raster->WaitForRows(static_cast<int32_t>(c.next_scanline + n))) {
        rowsMissing = true;
        break;
      }
      for (JDIMENSION i = 0; i < n; ++i)
        rows[i] = const_cast<uint8_t*>(first + static_cast<size_t>(c.next_scanline + i) * stride);
      jpeg_write_scanlines(&c, rows, n);
      fed->ReleaseRows(static_cast<int32_t>(c.next_scanline));
    }
    if (!rowsMissing) jpeg_finish_compress(&c);
  });
  if (!ok) RaiseFailure(comp.err);
  if (rowsMissing) throw EInvalidGraphic(msg::kRowsNotFilled);
  return out;
}

// ---------------------------------------------------------------------------
// TJPEGImage

const TGraphicClass& TJPEGImage::StaticClass() {
  static const TGraphicClass cls{"TJPEGImage", &TGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TJPEGImage>(); }};
  return cls;
}

TJPEGImage::TJPEGImage() = default;

TJPEGImage::TJPEGImage(const TJPEGImage& other)
    : TGraphic(),
      fData(other.fData),
      fBitmap(other.fBitmap),
      fQuality(other.fQuality),
      fEncodeSettings(other.fEncodeSettings),
      fHeaderWidth(other.fHeaderWidth),
      fHeaderHeight(other.fHeaderHeight),
      fComponents(other.fComponents),
      fCmyk(other.fCmyk),
      fCmykConverter(other.fCmykConverter),
      fMetadata(other.fMetadata) {}

TJPEGImage::~TJPEGImage() = default;

int32_t TJPEGImage::Width() const { return fBitmap ? fBitmap->Width() : fHeaderWidth; }
int32_t TJPEGImage::Height() const { return fBitmap ? fBitmap->Height() : fHeaderHeight; }
bool TJPEGImage::Empty() const { return !fData && (!fBitmap || fBitmap->Empty()); }

void TJPEGImage::SetCompressionQuality(int quality) { fQuality = std::clamp(quality, 1, 100); }

std::span<const uint8_t> TJPEGImage::Data() const {
  if (!fData) return {};
  return *fData;
}

void TJPEGImage::SetData(std::shared_ptr<const std::vector<uint8_t>> data) {
  fData = std::move(data);
  fHeaderWidth = fHeaderHeight = 0;
  fComponents = 0;
  fCmyk = false;
  fCoefficientBytes = 0;
  if (fData && !fData->empty()) {
    TDecompressor d;
    d.Open(*fData);
    const jpeg_decompress_struct& c = d.cinfo;
    fHeaderWidth = static_cast<int32_t>(c.image_width);
    fHeaderHeight = static_cast<int32_t>(c.image_height);
    fComponents = c.num_components;
    fCmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
    // The library keeps the whole picture's coefficients when the first scan
    // does not hold every component at full precision: one block array per
    // component, its sides rounded up to whole MCUs.
    if (c.progressive_mode || c.comps_in_scan < c.num_components)
      for (int i = 0; i < c.num_components; ++i) {
        const jpeg_component_info& component = c.comp_info[i];
        const auto roundUp = [](uint64_t n, uint64_t to) { return (n + to - 1) / to * to; };
        fCoefficientBytes += roundUp(component.width_in_blocks, static_cast<uint64_t>(component.h_samp_factor)) *
                             roundUp(component.height_in_blocks, static_cast<uint64_t>(component.v_samp_factor)) *
                             sizeof(JBLOCK);
      }
  }
}

void TJPEGImage::Compress() {
  if (!fBitmap) return;
  auto bytes = std::make_shared<std::vector<uint8_t>>(EncodeJpeg(*fBitmap, fQuality, fEncodeSettings, fMetadata.get()));
  fData = std::move(bytes);
  fHeaderWidth = fBitmap->Width();
  fHeaderHeight = fBitmap->Height();
  fComponents = 3;
  fCmyk = false;
  fCoefficientBytes = 0;
}

void TJPEGImage::LoadFromStream(TStream& stream) {
  const int64_t pos = stream.Position();
  const int64_t size = stream.Size();
  std::vector<uint8_t> bytes(static_cast<size_t>(size > pos ? size - pos : 0));
  stream.ReadBuffer(bytes.data(), bytes.size());
  // No bytes is the encoding of an empty raster: an empty picture, no error.
  auto data = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  TJPEGImage loaded;
  loaded.SetData(std::move(data));
  fData = std::move(loaded.fData);
  fHeaderWidth = loaded.fHeaderWidth;
  fHeaderHeight = loaded.fHeaderHeight;
  fComponents = loaded.fComponents;
  fCmyk = loaded.fCmyk;
  fCoefficientBytes = loaded.fCoefficientBytes;
  fBitmap.reset();
  // The bytes stay while the picture decodes, and so do the coefficients of
  // several scans, however its rows are taken.
  NoteReaderStore(fData->size() + fCoefficientBytes);
  Changed();
}

void TJPEGImage::LoadFromFile(const std::filesystem::path& path) {
  TFileStream file(path, TFileStream::TMode::fmOpenRead);
  // An empty file is not a picture, even though empty encoded bytes are.
  if (file.Size() == 0) throw EJPEGError(JERR_INPUT_EMPTY, LibraryText(JERR_INPUT_EMPTY));
  LoadFromStream(file);
}

void TJPEGImage::SaveToStream(TStream& stream) const {
  if (fData) {
    stream.WriteBuffer(*fData);
  } else if (fBitmap) {
    stream.WriteBuffer(EncodeJpeg(*fBitmap, fQuality, fEncodeSettings, fMetadata.get()));
  }
}

void TJPEGImage::Assign(const TGraphic& source) {
  if (&source == this) return;
  if (const auto* jpeg = dynamic_cast<const TJPEGImage*>(&source)) {
    fData = jpeg->fData;
    fBitmap = jpeg->fBitmap;
    fQuality = jpeg->fQuality;
    fEncodeSettings = jpeg->fEncodeSettings;
    fHeaderWidth = jpeg->fHeaderWidth;
    fHeaderHeight = jpeg->fHeaderHeight;
    fComponents = jpeg->fComponents;
    fCmyk = jpeg->fCmyk;
    fCoefficientBytes = jpeg->fCoefficientBytes;
    fCmykConverter = jpeg->fCmykConverter;
    fMetadata = jpeg->fMetadata;
    Changed();
    return;
  }
  if (const auto* bmp = dynamic_cast<const TBitmap*>(&source)) {
    fData.reset();
    fBitmap.emplace(*bmp);
    fHeaderWidth = fHeaderHeight = 0;
    fComponents = 0;
    fCmyk = false;
    fCoefficientBytes = 0;
    fMetadata.reset();
    Changed();
    return;
  }
  TGraphic::Assign(source);
}

bool TJPEGImage::AssignTo(TGraphic& dest) const {
  if (auto* bmp = dynamic_cast<TBitmap*>(&dest)) {
    bmp->Assign(Bitmap());
    return true;
  }
  return false;
}

void TJPEGImage::Decode() const {
  if (fBitmap) return;
  if (!fData || fData->empty()) {
    fBitmap.emplace();
    return;
  }
  fBitmap.emplace(DecodeJpeg(*fData, fCmykConverter.get()));
}

void TJPEGImage::SetCmykConverter(std::shared_ptr<const TCmykConverter> converter) {
  fCmykConverter = std::move(converter);
  if (fData && fCmyk) fBitmap.reset();
}

const TBitmap& TJPEGImage::Bitmap() const {
  Decode();
  return *fBitmap;
}

void TJPEGImage::Draw(TCanvas& canvas, const TRect& rect) const { Bitmap().Draw(canvas, rect); }

}  // namespace kelprix
