#include "jpeg2000/jpeg2000picture.h"

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "jpeg2000/jp2boxes_p.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

// ---------------------------------------------------------------------------
// Library handles, each released once.

struct TCodecDeleter {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct TStreamDeleter {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct TImageDeleter {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
using TCodec = std::unique_ptr<opj_codec_t, TCodecDeleter>;
using TOpjStream = std::unique_ptr<opj_stream_t, TStreamDeleter>;
using TOpjImage = std::unique_ptr<opj_image_t, TImageDeleter>;

void Silent(const char*, void*) {}

void Silence(opj_codec_t* codec) {
  opj_set_info_handler(codec, Silent, nullptr);
  opj_set_warning_handler(codec, Silent, nullptr);
  opj_set_error_handler(codec, Silent, nullptr);
}

[[noreturn]] void Fail(const char* text) { throw EJpeg2000Error(text); }

// ---------------------------------------------------------------------------
// The decoder reads our stream through these callbacks, from the position the
// load started at to the stream's end. Bytes lying in memory are read in
// place; a file is read as the decoder asks, so it is never held whole.

struct TSource {
  TStream* stream = nullptr;
  std::span<const uint8_t> memory;  // the rest of the stream, when in memory
  int64_t start = 0;
  uint64_t length = 0;
  uint64_t pos = 0;
  uint64_t furthest = 0;  // bytes consumed, as the stream is left afterwards
};

OPJ_SIZE_T SourceRead(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* s = static_cast<TSource*>(user);
  const uint64_t n = std::min<uint64_t>(count, s->length - std::min(s->pos, s->length));
  if (n == 0) return static_cast<OPJ_SIZE_T>(-1);
  if (!s->memory.empty()) {
    std::memcpy(buffer, s->memory.data() + s->pos, static_cast<size_t>(n));
  } else {
    s->stream->SetPosition(s->start + static_cast<int64_t>(s->pos));
    const size_t got = s->stream->Read(buffer, static_cast<size_t>(n));
    if (got == 0) return static_cast<OPJ_SIZE_T>(-1);
    s->pos += got;
    s->furthest = std::max(s->furthest, s->pos);
    return got;
  }
  s->pos += n;
  s->furthest = std::max(s->furthest, s->pos);
  return static_cast<OPJ_SIZE_T>(n);
}

OPJ_OFF_T SourceSkip(OPJ_OFF_T count, void* user) {
  auto* s = static_cast<TSource*>(user);
  if (count < 0) {
    const uint64_t back = std::min<uint64_t>(static_cast<uint64_t>(-count), s->pos);
    s->pos -= back;
    return -static_cast<OPJ_OFF_T>(back);
  }
  const uint64_t ahead = std::min<uint64_t>(static_cast<uint64_t>(count), s->length - std::min(s->pos, s->length));
  s->pos += ahead;
  return static_cast<OPJ_OFF_T>(ahead);
}

OPJ_BOOL SourceSeek(OPJ_OFF_T offset, void* user) {
  auto* s = static_cast<TSource*>(user);
  if (offset < 0 || static_cast<uint64_t>(offset) > s->length) return OPJ_FALSE;
  s->pos = static_cast<uint64_t>(offset);
  return OPJ_TRUE;
}

TOpjStream OpenSource(TSource& source) {
  TOpjStream stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
  if (!stream) Fail(msg::kJpeg2000DecodeFailed);
  opj_stream_set_user_data(stream.get(), &source, nullptr);
  opj_stream_set_user_data_length(stream.get(), source.length);
  opj_stream_set_read_function(stream.get(), SourceRead);
  opj_stream_set_skip_function(stream.get(), SourceSkip);
  opj_stream_set_seek_function(stream.get(), SourceSeek);
  return stream;
}

// ---------------------------------------------------------------------------
// Where each component goes.

// Channel types of a component. ctPremultiplied is ours: the channel
// definition box's premultiplied opacity, kept apart from plain opacity.
enum TChannelType : uint8_t {
  ctUnspecified = 0,
  ctRed = 1,
  ctGreen = 2,
  ctBlue = 3,
  ctLuminance = 4,
  ctChromaBlue = 5,
  ctChromaRed = 6,
  ctOpacity = 7,
  ctPremultiplied = 8,
};

// The image's colour space: 1 sRGB, 2 greyscale, 3 sYCC, 0 a raw code stream
// (nothing said), -1 any other. Read from the file's colour specification box.
int ColorSpaceOf(bool jp2, uint32_t enumerated) {
  if (!jp2) return 0;
  switch (enumerated) {
    case 16:
      return 1;
    case 17:
      return 2;
    case 18:
      return 3;
    default:
      return -1;
  }
}

uint8_t TypeFromDefinition(uint16_t type, uint16_t association, int colorSpace) {
  if (association == 0 && type == 1) return ctOpacity;
  if (association == 0 && type == 2) return ctPremultiplied;
  if (type != 0 || association == 0 || association == 65535) return ctUnspecified;
  if (colorSpace == 1 && association <= 3) return static_cast<uint8_t>(association);  // red, green, blue
  if (colorSpace == 2 && association == 1) return ctLuminance;
  if (colorSpace == 3 && association <= 3) return static_cast<uint8_t>(ctLuminance + association - 1);
  return ctUnspecified;
}

struct TChannelMap {
  uint32_t component = 0;
  uint8_t type = ctUnspecified;
  uint8_t positions[3] = {0, 0, 0};  // bytes of the pixel this component fills
  uint8_t positionCount = 0;
  uint32_t precision = 8;
  bool isSigned = false;
  int64_t maxValue = 255;
  int64_t signedOffset = 0;
};

struct TPlan {
  TPixelFormat format = TPixelFormat::pf8bit;
  unsigned bytesPerPixel = 1;
  std::vector<TChannelMap> maps;
  TAlphaMode alpha = TAlphaMode::amNone;
  bool sycc = false;
};

// Byte of the pixel for a channel type; `used` components are placed.
int Position(uint8_t type, int colorSpace, uint32_t index, uint32_t used) {
  switch (type) {
    case ctRed:
      return 2;
    case ctGreen:
      return 1;
    case ctBlue:
      return 0;
    case ctLuminance:
      return colorSpace == 3 ? 2 : 0;
    case ctChromaBlue:
      return 1;
    case ctChromaRed:
      return 0;
    case ctOpacity:
    case ctPremultiplied:
      return 3;
    default:
      // Nothing said: red, green, blue from the first component, and a
      // fourth component is opacity.
      if (used == 4) return index < 3 ? static_cast<int>(2 - index) : 3;
      return static_cast<int>(used - 1 - index);
  }
}

bool IsOpacity(uint8_t type) { return type == ctOpacity || type == ctPremultiplied; }

TChannelMap MapOf(const opj_image_comp_t& comp, uint32_t index, uint8_t type) {
  TChannelMap m;
  m.component = index;
  m.type = type;
  m.precision = comp.prec;
  m.isSigned = comp.sgnd != 0;
  m.maxValue = (int64_t{1} << comp.prec) - 1;
  m.signedOffset = m.isSigned ? int64_t{1} << (comp.prec - 1) : 0;
  return m;
}

TPlan MakePlan(const opj_image_t& image, const std::vector<uint8_t>& types, int colorSpace) {
  const uint32_t n = image.numcomps;
  TPlan plan;
  // Gray with opacity: a 32-bit gray raster carrying the alpha.
  if (n == 2 &&
      (IsOpacity(types[1]) || (types[0] == ctUnspecified && types[1] == ctUnspecified) || IsOpacity(types[0]))) {
    const uint32_t alpha = IsOpacity(types[0]) && !IsOpacity(types[1]) ? 0 : 1;
    plan.format = TPixelFormat::pf32bit;
    plan.bytesPerPixel = 4;
    TChannelMap gray = MapOf(image.comps[1 - alpha], 1 - alpha, types[1 - alpha]);
    gray.positions[0] = 0, gray.positions[1] = 1, gray.positions[2] = 2;
    gray.positionCount = 3;
    TChannelMap opacity = MapOf(image.comps[alpha], alpha, types[alpha]);
    opacity.positions[0] = 3;
    opacity.positionCount = 1;
    plan.maps = {gray, opacity};
    plan.alpha = types[alpha] == ctPremultiplied ? TAlphaMode::amPremultiplied : TAlphaMode::amStraight;
    return plan;
  }
  const uint32_t used = n == 3 || n == 4 ? n : 1;
  plan.format = used == 3 ? TPixelFormat::pf24bit : used == 4 ? TPixelFormat::pf32bit : TPixelFormat::pf8bit;
  plan.bytesPerPixel = used == 1 ? 1 : used;
  for (uint32_t i = 0; i < used; ++i) {
    const int pos = Position(types[i], colorSpace, i, used);
    if (pos < 0 || static_cast<unsigned>(pos) >= plan.bytesPerPixel) continue;  // not inside the pixel: skipped
    TChannelMap m = MapOf(image.comps[i], i, types[i]);
    m.positions[0] = static_cast<uint8_t>(pos);
    m.positionCount = 1;
    // A later component on the same byte overwrites an earlier one entirely.
    std::erase_if(plan.maps, [&](const TChannelMap& o) { return o.positions[0] == pos; });
    plan.maps.push_back(m);
    if (pos == 3)
      plan.alpha = m.type == ctPremultiplied                          ? TAlphaMode::amPremultiplied
                   : (m.type == ctOpacity || m.type == ctUnspecified) ? TAlphaMode::amStraight
                                                                      : TAlphaMode::amNone;
  }
  plan.sycc = colorSpace == 3 && (used == 3 || used == 4);
  return plan;
}

// ---------------------------------------------------------------------------
// Component samples to pixel bytes.

// Samples as the library hands them over: 1, 2 or 4 bytes each, signed or not.
struct TSamples {
  const uint8_t* data = nullptr;
  unsigned size = 4;
  bool isSigned = true;
  int64_t At(size_t i) const {
    switch (size) {
      case 1:
        return isSigned ? static_cast<int8_t>(data[i]) : data[i];
      case 2: {
        uint16_t v;
        std::memcpy(&v, data + i * 2, 2);
        return isSigned ? static_cast<int16_t>(v) : v;
      }
      default: {
        int32_t v;
        std::memcpy(&v, data + i * 4, 4);
        return v;
      }
    }
  }
};

inline uint8_t SampleToByte(int64_t sample, const TChannelMap& m) {
  const int64_t v = sample + m.signedOffset;
  if (m.precision == 8) return static_cast<uint8_t>(v & 0xFF);
  return static_cast<uint8_t>((v * 255 / m.maxValue) & 0xFF);
}

// Writes a block of a component: `cols` x `rows` samples (`samplesPerRow`
// apart) whose first lies at component column `col0`, row `row0`. Sample j of
// component row i goes to pixel (j * dx, i * dy) and is repeated over the
// dx x dy pixels that follow inside the raster.
void CopyComponent(TBitmap& out, const TPlan& plan, const TChannelMap& m, const TSamples& samples, size_t samplesPerRow,
                   uint32_t col0, uint32_t row0, uint32_t cols, uint32_t rows, uint32_t dx, uint32_t dy) {
  const uint64_t width = static_cast<uint64_t>(out.Width()), height = static_cast<uint64_t>(out.Height());
  const unsigned bpp = plan.bytesPerPixel;
  std::vector<uint8_t> bytes(cols);
  // Lookup table for samples of one or two bytes.
  std::vector<uint8_t> table;
  if (samples.size <= 2) {
    const size_t entries = size_t{1} << (8 * samples.size);
    table.resize(entries);
    for (size_t raw = 0; raw < entries; ++raw) {
      int64_t v = static_cast<int64_t>(raw);
      if (samples.isSigned) v = samples.size == 1 ? static_cast<int8_t>(raw) : static_cast<int16_t>(raw);
      table[raw] = SampleToByte(v, m);
    }
  }
  for (uint32_t r = 0; r < rows; ++r) {
    const uint64_t y0 = (static_cast<uint64_t>(row0) + r) * dy;
    if (y0 >= height) break;
    const size_t first = r * samplesPerRow;
    if (samples.size == 1) {
      for (uint32_t j = 0; j < cols; ++j) bytes[j] = table[samples.data[first + j]];
    } else if (samples.size == 2) {
      for (uint32_t j = 0; j < cols; ++j) {
        uint16_t v;
        std::memcpy(&v, samples.data + (first + j) * 2, 2);
        bytes[j] = table[v];
      }
    } else {
      for (uint32_t j = 0; j < cols; ++j) bytes[j] = SampleToByte(samples.At(first + j), m);
    }
    const uint64_t y1 = std::min<uint64_t>(y0 + dy, height);
    for (uint64_t y = y0; y < y1; ++y) {
      uint8_t* row = out.ScanLine(static_cast<int32_t>(y));
      for (unsigned p = 0; p < m.positionCount; ++p) {
        uint8_t* dst = row + m.positions[p];
        if (dx == 1) {
          const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(col0) + cols, width);
          for (uint64_t x = col0; x < end; ++x) dst[x * bpp] = bytes[x - col0];
          continue;
        }
        for (uint32_t j = 0; j < cols; ++j) {
          const uint64_t x0 = (static_cast<uint64_t>(col0) + j) * dx;
          if (x0 >= width) break;
          const uint64_t x1 = std::min<uint64_t>(x0 + dx, width);
          for (uint64_t x = x0; x < x1; ++x) dst[x * bpp] = bytes[j];
        }
      }
    }
  }
}

// sYCC to RGB: Y in byte 2, Cb in byte 1, Cr in byte 0.
void ConvertSyccPixels(TBitmap& out, unsigned bpp) {
  auto clamp = [](long double v) { return static_cast<uint8_t>(std::clamp<long>(std::lrint(v), 0, 255)); };
  for (int32_t y = 0; y < out.Height(); ++y) {
    uint8_t* p = out.ScanLine(y);
    for (int32_t x = 0; x < out.Width(); ++x, p += bpp) {
      const long double Y = p[2], cb = p[1] - 128.0L, cr = p[0] - 128.0L;
      p[2] = clamp(Y + 1.402L * cr);
      p[1] = clamp(Y - 0.34414L * cb - 0.71414L * cr);
      p[0] = clamp(Y + 1.772L * cb);
    }
  }
}

TPaletteEntries GrayRampPalette() {
  TPaletteEntries ramp(256);
  for (unsigned i = 0; i < 256; ++i)
    ramp[i] = RGBQuad(static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i));
  return ramp;
}

void PrepareRaster(TBitmap& out, const TPlan& plan, const opj_image_t& image) {
  const int64_t width = static_cast<int64_t>(image.x1) - image.x0;
  const int64_t height = static_cast<int64_t>(image.y1) - image.y0;
  if (width <= 0 || height <= 0) Fail(msg::kJpeg2000DecodeFailed);
  CheckRasterSize(width, height);
  out.SetPixelFormat(plan.format);
  if (plan.format == TPixelFormat::pf8bit) {
    const TPaletteEntries ramp = GrayRampPalette();
    out.SetPalette(ramp);
  }
  out.SetSize(static_cast<int32_t>(width), static_cast<int32_t>(height));
}

uint32_t CeilDiv(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} + b - 1) / b); }

bool ComponentsValid(const opj_image_t& image) {
  if (image.numcomps == 0 || !image.comps) return false;
  for (uint32_t i = 0; i < image.numcomps; ++i) {
    const opj_image_comp_t& c = image.comps[i];
    if (c.dx == 0 || c.dy == 0 || c.prec == 0 || c.prec > 31) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The two ways through the library. A picture is decoded tile by tile (one
// tile or many), so only one tile's samples are held at a time and the JP2
// boxes are read by our rules; only a picture whose palette the library must
// expand is decoded whole.

void DecodeByTiles(opj_codec_t* codec, opj_stream_t* stream, const opj_image_t& header, const TPlan& plan,
                   TBitmap& out) {
  std::vector<uint8_t> buffer;
  for (;;) {
    OPJ_UINT32 index = 0, size = 0, comps = 0;
    OPJ_INT32 tx0 = 0, ty0 = 0, tx1 = 0, ty1 = 0;
    OPJ_BOOL goOn = OPJ_FALSE;
    if (!opj_read_tile_header(codec, stream, &index, &size, &tx0, &ty0, &tx1, &ty1, &comps, &goOn))
      Fail(msg::kJpeg2000DecodeFailed);
    if (!goOn) break;
    if (comps != header.numcomps || tx0 < 0 || ty0 < 0 || tx1 < tx0 || ty1 < ty0) Fail(msg::kJpeg2000DecodeFailed);
    buffer.assign(size, 0);
    if (!opj_decode_tile_data(codec, index, buffer.data(), size, stream)) Fail(msg::kJpeg2000DecodeFailed);
    uint64_t offset = 0;
    for (uint32_t c = 0; c < header.numcomps; ++c) {
      const opj_image_comp_t& comp = header.comps[c];
      const uint32_t cx0 = CeilDiv(static_cast<uint32_t>(tx0), comp.dx);
      const uint32_t cy0 = CeilDiv(static_cast<uint32_t>(ty0), comp.dy);
      const uint32_t cols = CeilDiv(static_cast<uint32_t>(tx1), comp.dx) - cx0;
      const uint32_t rows = CeilDiv(static_cast<uint32_t>(ty1), comp.dy) - cy0;
      unsigned sampleSize = (comp.prec + 7) / 8;
      if (sampleSize == 3) sampleSize = 4;
      const uint64_t bytes = uint64_t{cols} * rows * sampleSize;
      if (bytes > size - offset) Fail(msg::kJpeg2000DecodeFailed);
      for (const TChannelMap& m : plan.maps) {
        if (m.component != c) continue;
        const TSamples samples{buffer.data() + offset, sampleSize, comp.sgnd != 0};
        const uint32_t originX = CeilDiv(header.x0, comp.dx), originY = CeilDiv(header.y0, comp.dy);
        CopyComponent(out, plan, m, samples, cols, cx0 - std::min(cx0, originX), cy0 - std::min(cy0, originY), cols,
                      rows, comp.dx, comp.dy);
      }
      offset += bytes;
    }
  }
}

void CopyWholeImage(const opj_image_t& image, const TPlan& plan, TBitmap& out) {
  for (const TChannelMap& m : plan.maps) {
    const opj_image_comp_t& comp = image.comps[m.component];
    if (!comp.data) Fail(msg::kJpeg2000DecodeFailed);
    const TSamples samples{reinterpret_cast<const uint8_t*>(comp.data), 4, true};
    CopyComponent(out, plan, m, samples, comp.w, 0, 0, comp.w, comp.h, comp.dx, comp.dy);
  }
}

// Channel types after a whole-image decode: the library has applied the
// channel definitions (components in association order, opacity flagged).
std::vector<uint8_t> TypesFromLibrary(const opj_image_t& image, bool hasDefinitions, int colorSpace) {
  std::vector<uint8_t> types(image.numcomps, ctUnspecified);
  for (uint32_t i = 0; i < image.numcomps; ++i) {
    if (image.comps[i].alpha == 1)
      types[i] = ctOpacity;
    else if (image.comps[i].alpha == 2)
      types[i] = ctPremultiplied;
    else if (hasDefinitions && i < 65534)
      types[i] = TypeFromDefinition(0, static_cast<uint16_t>(i + 1), colorSpace);
  }
  return types;
}

// What the decoder may allocate for a file: its samples as 32-bit numbers
// (of one tile at a time, or of the whole picture) and the bookkeeping of
// every precinct and code block in them, which dominates when a header asks
// for tiny precincts or code blocks over a large picture. The smallest
// precincts and code blocks any coding style names count for every
// component. Counted in floating point: a lying header's numbers would
// overflow 64 bits.
double DecoderBytes(const opj_image_t& image, const jp2box::TCodeStreamLimits& limits, bool byTiles) {
  // Rough sizes of the decoder's own records: a code block with its segment
  // list, and a precinct's band with its two tag trees.
  constexpr double kBlockBytes = 1024, kPrecinctBytes = 256;
  const uint64_t width = byTiles ? limits.tileWidth : limits.width;
  const uint64_t height = byTiles ? limits.tileHeight : limits.height;
  auto ceilShift = [](uint64_t v, uint32_t shift) { return (v + (uint64_t{1} << shift) - 1) >> shift; };
  const uint32_t levels = std::min<uint32_t>(limits.levels, 33);
  double bytes = 0;
  for (uint32_t c = 0; c < image.numcomps; ++c) {
    const uint64_t w = (width + image.comps[c].dx - 1) / image.comps[c].dx;
    const uint64_t h = (height + image.comps[c].dy - 1) / image.comps[c].dy;
    bytes += 4.0 * static_cast<double>(w) * static_cast<double>(h);
    for (uint32_t r = 0; r < levels; ++r) {
      const uint32_t shift = std::min<uint32_t>(levels - 1 - r, 40);
      const uint64_t rw = ceilShift(w, shift), rh = ceilShift(h, shift);
      const uint32_t pw = r == 0 ? limits.precinctWidth0 : limits.precinctWidth;
      const uint32_t ph = r == 0 ? limits.precinctHeight0 : limits.precinctHeight;
      const double bands = r == 0 ? 1 : 3;
      const uint64_t precincts = ceilShift(rw, pw) * ceilShift(rh, ph);
      // Code blocks are no larger than a precinct's band.
      const uint32_t bw = std::min(limits.blockWidth, r == 0 ? pw : std::max<uint32_t>(pw, 1) - 1);
      const uint32_t bh = std::min(limits.blockHeight, r == 0 ? ph : std::max<uint32_t>(ph, 1) - 1);
      const uint64_t bandWidth = r == 0 ? rw : (rw + 1) / 2, bandHeight = r == 0 ? rh : (rh + 1) / 2;
      const uint64_t blocks = std::max(precincts, ceilShift(bandWidth, bw) * ceilShift(bandHeight, bh));
      bytes += bands * (static_cast<double>(precincts) * kPrecinctBytes + static_cast<double>(blocks) * kBlockBytes);
    }
  }
  return bytes;
}

// Rough sizes of what the decoder keeps for every tile, and for every
// component of every tile, from the moment it reads the header.
constexpr uint64_t kTileRecordBytes = 8192, kTileComponentRecordBytes = 2048;

// The most the decoder may take for one file: 16 bytes for each pixel of the
// budget (four components' 32-bit samples of a picture at the budget), and
// no less than 64 MiB, so a lowered budget still admits small pictures.
uint64_t DecoderBudget() {
  const uint64_t pixels = std::min<uint64_t>(MaxPixels(), UINT64_MAX / 16);
  return std::max<uint64_t>(pixels * 16, uint64_t{64} << 20);
}

}  // namespace

// ---------------------------------------------------------------------------

const TGraphicClass& TJpeg2000Bitmap::StaticClass() {
  static const TGraphicClass cls{"TJpeg2000Bitmap", &TBitmap::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TJpeg2000Bitmap>(); }};
  return cls;
}

void TJpeg2000Bitmap::LoadFromStream(TStream& stream) {
  const int64_t start = stream.Position();
  const int64_t total = stream.Size();
  // The container: the JP2 signature box, or a code stream's start and size markers.
  uint8_t head[8];
  const size_t got = stream.Read(head, sizeof head);
  stream.SetPosition(start);
  static const uint8_t kJp2Signature[8] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
  static const uint8_t kCodeStream[4] = {0xFF, 0x4F, 0xFF, 0x51};
  bool jp2;
  if (got == 8 && std::memcmp(head, kJp2Signature, 8) == 0)
    jp2 = true;
  else if (got == 8 && std::memcmp(head, kCodeStream, 4) == 0)
    jp2 = false;
  else
    Fail(msg::kJpeg2000UnknownType);

  TSource source;
  source.stream = &stream;
  source.start = start;
  source.length = static_cast<uint64_t>(std::max<int64_t>(total - start, 0));
  if (const std::span<const uint8_t> view = stream.MemoryView(); !view.empty())
    source.memory = view.subspan(static_cast<size_t>(std::min<int64_t>(start, static_cast<int64_t>(view.size()))));

  // The JP2 header boxes the library does not hand over.
  jp2box::THeaderBoxes boxes;
  if (jp2) boxes = jp2box::ReadHeaderBoxes(stream, start, source.length);

  // The claimed size against the budgets before the decoder reads the header
  // and allocates its records of every tile.
  const jp2box::TCodeStreamLimits limits = jp2box::ReadCodeStreamLimits(stream, start, boxes.codeStreamOffset);
  if (limits.valid) {
    CheckRasterSize(static_cast<int64_t>(limits.width), static_cast<int64_t>(limits.height));
    const uint64_t perTile = kTileRecordBytes + uint64_t{limits.components} * kTileComponentRecordBytes;
    if (limits.tiles > DecoderBudget() / perTile) Fail(msg::kJpeg2000DecodeFailed);
  }

  TBitmap out;
  TPlan plan;
  {
    TCodec codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!codec) Fail(msg::kJpeg2000DecodeFailed);
    Silence(codec.get());
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    TOpjStream input = OpenSource(source);
    struct TRestore {  // the stream is left after the bytes the decoder used
      TStream& stream;
      const TSource& source;
      ~TRestore() { stream.SetPosition(source.start + static_cast<int64_t>(source.furthest)); }
    } restore{stream, source};

    if (!opj_setup_decoder(codec.get(), &parameters)) Fail(msg::kJpeg2000DecodeFailed);
    // The library's strict mode stays on: a code stream cut short fails
    // rather than decoding in part, since this library version's partial
    // decoding crashed in its worker threads on fuzzed input.
    if (opj_has_thread_support())
      opj_codec_set_threads(codec.get(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    opj_image_t* raw = nullptr;
    if (!opj_read_header(input.get(), codec.get(), &raw)) {
      opj_image_destroy(raw);
      Fail(msg::kJpeg2000DecodeFailed);
    }
    TOpjImage image(raw);
    if (!image || !ComponentsValid(*image)) Fail(msg::kJpeg2000DecodeFailed);
    // The picture's size against the pixel budget before anything is decoded:
    // the decoder would fill a claimed size with empty code blocks.
    CheckRasterSize(static_cast<int64_t>(image->x1) - image->x0, static_cast<int64_t>(image->y1) - image->y0);
    const int colorSpace = ColorSpaceOf(jp2, boxes.enumeratedColorSpace);

    opj_codestream_info_v2_t* info = opj_get_cstr_info(codec.get());
    if (!info) Fail(msg::kJpeg2000DecodeFailed);
    // A palette is expanded by the library's whole-image decode alone; every
    // other picture goes tile by tile (one tile or many), so the channel
    // definitions are read by our rules, not the library's checks.
    const bool byTiles = !boxes.hasPalette;
    // No tile-part can need more bytes than twice its tile's samples (coded
    // data barely grows even when nothing compresses): a larger claim is a lie
    // the decoder would allocate before finding the data missing.
    const uint64_t tileWidth = std::min<uint64_t>(info->tdx, image->x1 - image->x0);
    const uint64_t tileHeight = std::min<uint64_t>(info->tdy, image->y1 - image->y0);
    uint64_t tileBytes = 0;
    for (uint32_t c = 0; c < image->numcomps; ++c)
      tileBytes += tileWidth * tileHeight / (uint64_t{image->comps[c].dx} * image->comps[c].dy) *
                   ((image->comps[c].prec + 7) / 8);
    // The sizes for the decoder's allocations come from our own reading of
    // the headers; where that found no code stream the library did, from
    // what the library read, with precincts as large as they come.
    jp2box::TCodeStreamLimits measured = limits;
    if (!measured.valid) {
      measured.width = image->x1 - image->x0;
      measured.height = image->y1 - image->y0;
      measured.tileWidth = tileWidth;
      measured.tileHeight = tileHeight;
      const opj_tccp_info_t* tccp = info->m_default_tile_info.tccp_info;
      for (uint32_t c = 0; tccp && c < image->numcomps; ++c) {
        measured.levels = std::max(measured.levels, tccp[c].numresolutions);
        measured.blockWidth = std::min(measured.blockWidth, tccp[c].cblkw);
        measured.blockHeight = std::min(measured.blockHeight, tccp[c].cblkh);
      }
    }
    opj_destroy_cstr_info(&info);
    if (jp2box::LargestTilePart(stream, start, boxes.codeStreamOffset) > 2 * tileBytes + (uint64_t{1} << 16))
      Fail(msg::kJpeg2000DecodeFailed);
    if (DecoderBytes(*image, measured, byTiles) > static_cast<double>(DecoderBudget()))
      Fail(msg::kJpeg2000DecodeFailed);

    if (byTiles) {
      // Every component is decoded (a picture of five or more shows its first
      // alone, but the multi-component transform needs the first three).
      std::vector<uint8_t> types(image->numcomps, ctUnspecified);
      for (const jp2box::TChannelDefinition& d : boxes.definitions)
        if (d.channel < types.size()) types[d.channel] = TypeFromDefinition(d.type, d.association, colorSpace);
      plan = MakePlan(*image, types, colorSpace);
      PrepareRaster(out, plan, *image);
      DecodeByTiles(codec.get(), input.get(), *image, plan, out);
      opj_end_decompress(codec.get(), input.get());
    } else {
      if (!opj_decode(codec.get(), input.get(), image.get()) || !ComponentsValid(*image))
        Fail(msg::kJpeg2000DecodeFailed);
      opj_end_decompress(codec.get(), input.get());
      const std::vector<uint8_t> types = TypesFromLibrary(*image, !boxes.definitions.empty(), colorSpace);
      plan = MakePlan(*image, types, colorSpace);
      PrepareRaster(out, plan, *image);
      // The decoded image is released as soon as its samples are in the raster.
      CopyWholeImage(*image, plan, out);
    }
  }
  if (plan.sycc) ConvertSyccPixels(out, plan.bytesPerPixel);
  Assign(out);
  SetAlphaMode(plan.format == TPixelFormat::pf32bit ? plan.alpha : TAlphaMode::amNone);
}

// ---------------------------------------------------------------------------
// Saving.

namespace {

// The encoder writes forward only, except that the JP2 writer goes back to
// fill in box lengths: keep a write position of our own.
struct TSink {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

OPJ_SIZE_T SinkWriteAt(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* s = static_cast<TSink*>(user);
  if (s->pos + count > s->bytes.size()) s->bytes.resize(s->pos + count);
  std::memcpy(s->bytes.data() + s->pos, buffer, count);
  s->pos += count;
  return count;
}

OPJ_OFF_T SinkSkipAt(OPJ_OFF_T count, void* user) {
  auto* s = static_cast<TSink*>(user);
  if (count < 0 && static_cast<uint64_t>(-count) > s->pos) return -1;
  s->pos = static_cast<size_t>(static_cast<int64_t>(s->pos) + count);
  if (s->pos > s->bytes.size()) s->bytes.resize(s->pos);
  return count;
}

OPJ_BOOL SinkSeekAt(OPJ_OFF_T offset, void* user) {
  auto* s = static_cast<TSink*>(user);
  if (offset < 0) return OPJ_FALSE;
  s->pos = static_cast<size_t>(offset);
  if (s->pos > s->bytes.size()) s->bytes.resize(s->pos);
  return OPJ_TRUE;
}

}  // namespace

void TJpeg2000Bitmap::SaveToStream(TStream& stream) const {
  // 24 and 32-bit rasters are encoded as they are; others through a 24-bit copy.
  TBitmap copy;
  const TBitmap* source = this;
  if (PixelFormat() != TPixelFormat::pf24bit && PixelFormat() != TPixelFormat::pf32bit) {
    copy.Assign(*this);
    copy.SetPixelFormat(TPixelFormat::pf24bit);
    source = &copy;
  }
  const uint32_t n = source->PixelFormat() == TPixelFormat::pf32bit ? 4 : 3;
  const uint32_t width = static_cast<uint32_t>(source->Width()), height = static_cast<uint32_t>(source->Height());

  std::vector<opj_image_cmptparm_t> params(n);
  for (opj_image_cmptparm_t& p : params) {
    std::memset(&p, 0, sizeof p);
    p.dx = p.dy = 1;
    p.w = width;
    p.h = height;
    p.prec = 8;
    p.sgnd = 0;
  }
  TOpjImage image(width && height ? opj_image_create(n, params.data(), OPJ_CLRSPC_SRGB) : nullptr);
  if (!image) Fail(msg::kJpeg2000CreateFailed);
  image->x0 = image->y0 = 0;
  image->x1 = width;
  image->y1 = height;
  if (n == 4) image->comps[3].alpha = 1;

  TCodec codec(opj_create_compress(OPJ_CODEC_JP2));
  if (!codec) Fail(msg::kJpeg2000EncodeFailed);
  Silence(codec.get());
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.cp_disto_alloc = 1;
  parameters.tcp_numlayers = 1;
  // Six resolution levels, fewer where the picture is too small for them.
  int levels = 6;
  while (levels > 1 && (std::min(width, height) >> (levels - 1)) == 0) --levels;
  parameters.numresolution = levels;
  parameters.tcp_mct = 1;
  if (LosslessSave) {
    parameters.tcp_rates[0] = 0;
  } else {
    const float x = static_cast<float>(width) * static_cast<float>(height) * static_cast<float>(n);
    const float q = static_cast<float>(115 - SaveQuality);
    parameters.tcp_rates[0] = x / (x * 100.0f / (q * q) + 550.0f + 142.0f * static_cast<float>(n - 1));
  }
  if (!opj_setup_encoder(codec.get(), &parameters, image.get())) Fail(msg::kJpeg2000EncodeFailed);

  static const int kBytes[4] = {2, 1, 0, 3};  // red, green, blue, opacity
  for (uint32_t c = 0; c < n; ++c) {
    OPJ_INT32* dst = image->comps[c].data;
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = source->ScanLine(static_cast<int32_t>(y));
      for (uint32_t x = 0; x < width; ++x) *dst++ = row[x * n + static_cast<unsigned>(kBytes[c])];
    }
  }

  TSink sink;
  TOpjStream output(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE));
  if (!output) Fail(msg::kJpeg2000EncodeFailed);
  opj_stream_set_user_data(output.get(), &sink, nullptr);
  opj_stream_set_write_function(output.get(), SinkWriteAt);
  opj_stream_set_skip_function(output.get(), SinkSkipAt);
  opj_stream_set_seek_function(output.get(), SinkSeekAt);
  if (!opj_start_compress(codec.get(), image.get(), output.get()) || !opj_encode(codec.get(), output.get()) ||
      !opj_end_compress(codec.get(), output.get()))
    Fail(msg::kJpeg2000EncodeFailed);
  output.reset();
  stream.WriteBuffer(sink.bytes);
}

}  // namespace kelprix
