// Helpers of the PNG tests: writing small PNG files byte by byte (chunks with
// their CRCs, image data through zlib), loading them, and the rendering our
// drawing rules give for a file, derived from libpng's raw samples.
#pragma once

#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/stream.h"
#include "png/pngcodec.h"
#include "support/test_support.h"

namespace kelprix::pngtest {

using TBytes = std::vector<uint8_t>;

inline void Put32(TBytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// A chunk with its length and CRC (the CRC made wrong when asked).
inline TBytes Chunk(const char* type, const TBytes& payload, bool badCrc = false) {
  TBytes out;
  out.reserve(payload.size() + 12);
  Put32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  // zlib answers a null buffer with its initial value: empty payloads add nothing.
  if (!payload.empty()) crc = crc32(crc, payload.data(), static_cast<uInt>(payload.size()));
  Put32(out, static_cast<uint32_t>(crc) ^ (badCrc ? 1u : 0u));
  return out;
}

inline TBytes Signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

inline TBytes Ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType, uint8_t interlace = 0,
                   uint8_t compression = 0) {
  TBytes p;
  Put32(p, w);
  Put32(p, h);
  p.insert(p.end(), {depth, colorType, compression, 0, interlace});
  return Chunk("IHDR", p);
}

inline TBytes Deflate(const TBytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  TBytes out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

inline size_t Channels(uint8_t colorType) {
  switch (colorType) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

// Packs samples (one per channel per pixel, row-major, each < 2^depth) into
// PNG rows of the given pixel range, each row led by filter type 0.
inline void PackRows(const std::vector<uint16_t>& samples, uint32_t w, uint32_t h, uint8_t ct, uint8_t depth,
                     uint32_t x0, uint32_t dx, uint32_t y0, uint32_t dy, TBytes& out) {
  const size_t ch = Channels(ct);
  for (uint32_t y = y0; y < h; y += dy) {
    if (x0 >= w) return;
    out.push_back(0);
    unsigned acc = 0, bits = 0;
    for (uint32_t x = x0; x < w; x += dx)
      for (size_t c = 0; c < ch; ++c) {
        const uint16_t v = samples[(size_t{y} * w + x) * ch + c];
        if (depth == 16) {
          out.push_back(static_cast<uint8_t>(v >> 8));
          out.push_back(static_cast<uint8_t>(v));
        } else if (depth == 8) {
          out.push_back(static_cast<uint8_t>(v));
        } else {
          acc = (acc << depth) | v;
          bits += depth;
          if (bits == 8) out.push_back(static_cast<uint8_t>(acc)), acc = 0, bits = 0;
        }
      }
    if (bits) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
  }
}

// The raw (filter type 0) image data of a picture, sequential or Adam7.
inline TBytes RawImage(const std::vector<uint16_t>& samples, uint32_t w, uint32_t h, uint8_t ct, uint8_t depth,
                       bool interlaced) {
  TBytes raw;
  if (!interlaced) {
    PackRows(samples, w, h, ct, depth, 0, 1, 0, 1, raw);
    return raw;
  }
  const uint32_t pass[7][4] = {{0, 0, 8, 8}, {0, 4, 8, 8}, {4, 0, 8, 4}, {0, 2, 4, 4},
                               {2, 0, 4, 2}, {0, 1, 2, 2}, {1, 0, 2, 1}};
  for (const auto& p : pass) PackRows(samples, w, h, ct, depth, p[1], p[3], p[0], p[2], raw);
  return raw;
}

inline TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A whole file: header, the given chunks before the image data, one IDAT, IEND.
inline TBytes File(uint32_t w, uint32_t h, uint8_t depth, uint8_t ct, const TBytes& raw, const TBytes& before = {},
                   uint8_t interlace = 0) {
  return Concat(
      {Signature(), Ihdr(w, h, depth, ct, interlace), before, Chunk("IDAT", Deflate(raw)), Chunk("IEND", {})});
}

inline void Load(TPNGObject& png, const TBytes& bytes) {
  TReadOnlyMemoryStream stream({bytes.data(), bytes.size()});
  png.LoadFromStream(stream);
}

// Drawn at natural size onto a raster filled with `background` (0xRRGGBB).
inline TBitmap Draw(const TPNGObject& png, uint32_t background = 0xFFFFFF) {
  TBitmap raster;
  raster.SetPixelFormat(TPixelFormat::pf24bit);
  raster.SetSize(png.Width(), png.Height());
  TCanvas canvas(raster);
  canvas.FillRect(Rect(0, 0, png.Width(), png.Height()), background);
  canvas.Draw(0, 0, png);
  return raster;
}

// The gamma map of a gAMA value by the rule: round(255 (i/255)^(1/(g/100000 * 2.2))).
inline std::vector<uint8_t> GammaMapFor(uint32_t g) {
  std::vector<uint8_t> map(256);
  for (int i = 0; i < 256; ++i)
    map[static_cast<size_t>(i)] =
        g == 0 ? static_cast<uint8_t>(i)
               : static_cast<uint8_t>(std::nearbyint(255.0 * std::pow(i / 255.0, 1.0 / (g / 100000.0 * 2.2))));
  return map;
}

// The picture our rules give for a PNG file, over white: libpng supplies the
// raw samples (palette expanded, tRNS turned into alpha by comparing whole
// samples, 16-bit samples cut to their high byte, no gamma); colour samples
// then go through the gamma map of the file's gAMA value `gamma` (gray with
// alpha excepted: its gray is drawn as stored), and alpha composes as
// (s a + (255 - a) d + 255) div 256.
inline test::TRgbImage RuleRendering(const TBytes& file, uint32_t gamma) {
  test::TRgbImage out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  struct TSource {
    const TBytes* bytes;
    size_t pos;
  } source{&file, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
  }
  png_set_read_fn(png, &source, [](png_structp p, png_bytep data, png_size_t n) {
    auto* s = static_cast<TSource*>(png_get_io_ptr(p));
    if (s->pos + n > s->bytes->size()) png_error(p, "short");
    std::memcpy(data, s->bytes->data() + s->pos, n);
    s->pos += n;
  });
  png_read_png(png, info, PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_STRIP_16, nullptr);
  const uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const size_t ch = png_get_channels(png, info);
  png_bytepp rows = png_get_rows(png, info);
  const std::vector<uint8_t> g = GammaMapFor(gamma);
  out.width = static_cast<int32_t>(w);
  out.height = static_cast<int32_t>(h);
  out.rgb.resize(size_t{w} * h * 3);
  // The file's own colour type: libpng reports the expanded one.
  const bool grayAlpha = file.size() > 25 && file[25] == 4;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* s = rows[y] + x * ch;
      const bool gray = ch <= 2;
      const unsigned a = (ch == 2 || ch == 4) ? s[ch - 1] : 255;
      for (int k = 0; k < 3; ++k) {
        const unsigned raw = gray ? s[0] : s[k];
        const unsigned v = grayAlpha ? raw : g[raw];
        out.rgb[(size_t{y} * w + x) * 3 + static_cast<size_t>(k)] =
            static_cast<uint8_t>((v * a + (255 - a) * 255 + 255) >> 8);
      }
    }
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

}  // namespace kelprix::pngtest
