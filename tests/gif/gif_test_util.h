// Helpers of the GIF tests: writing small GIF files block by block (with a
// plain LZW encoder of their own, or with codes given one by one), loading
// them with their warnings, and drawing them as the pipeline does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gif/gifcodec.h"
#include "platform/bitmap.h"
#include "platform/stream.h"

namespace kelprix::giftest {

using TBytes = std::vector<uint8_t>;

struct TRGB {
  uint8_t r = 0, g = 0, b = 0;
};

// One LZW code and the width it is written with.
struct TCode {
  int code;
  int width;
};

// GIF's LZW compression of `indices` with initial code size `codeSize`: a
// clear code first, then codes that grow to 12 bits; a full table is cleared
// (or, with `clearWhenFull` false, kept and used as it is). Ends with the end
// code.
inline std::vector<TCode> LzwCodes(const TBytes& indices, int codeSize, bool clearWhenFull = true) {
  const int clear = 1 << codeSize, end = clear + 1;
  std::vector<TCode> out;
  std::map<uint32_t, int> table;
  int next = clear + 2, width = codeSize + 1;
  out.push_back({clear, width});
  if (indices.empty()) {
    out.push_back({end, width});
    return out;
  }
  int prefix = indices[0];
  for (size_t i = 1; i < indices.size(); ++i) {
    const uint32_t key = (static_cast<uint32_t>(prefix) << 8) | indices[i];
    if (const auto hit = table.find(key); hit != table.end()) {
      prefix = hit->second;
      continue;
    }
    out.push_back({prefix, width});
    // The decoder adds its entry one code later than we do.
    if (next < 4096) {
      table[key] = next++;
      if (next > (1 << width) && width < 12) ++width;
    } else if (clearWhenFull) {
      out.push_back({clear, width});
      table.clear();
      next = clear + 2;
      width = codeSize + 1;
    }
    prefix = indices[i];
  }
  out.push_back({prefix, width});
  if (next >= (1 << width) && width < 12) ++width;
  out.push_back({end, width});
  return out;
}

// Codes packed least significant bit first.
inline TBytes PackCodes(const std::vector<TCode>& codes) {
  TBytes out;
  uint32_t bits = 0;
  int count = 0;
  for (const TCode& c : codes) {
    bits |= static_cast<uint32_t>(c.code) << count;
    count += c.width;
    while (count >= 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      count -= 8;
    }
  }
  if (count > 0) out.push_back(static_cast<uint8_t>(bits));
  return out;
}

// Data sub-blocks of at most `blockSize` bytes, with the terminator.
inline TBytes SubBlocks(const TBytes& data, size_t blockSize = 255, bool terminate = true) {
  TBytes out;
  for (size_t at = 0; at < data.size(); at += blockSize) {
    const size_t n = std::min(blockSize, data.size() - at);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
  }
  if (terminate) out.push_back(0);
  return out;
}

// Rows of a `height`-row frame in the order an interlaced file holds them.
inline std::vector<int> InterlaceOrder(int height) {
  std::vector<int> rows;
  for (int start : {0, 4, 2, 1}) {
    const int step = start == 0 ? 8 : start * 2;
    for (int r = start; r < height; r += step) rows.push_back(r);
  }
  return rows;
}

inline std::vector<TRGB> Gray(int count) {
  std::vector<TRGB> colors;
  for (int i = 0; i < count; ++i) {
    const auto v = static_cast<uint8_t>(count > 1 ? i * 255 / (count - 1) : 0);
    colors.push_back({v, v, v});
  }
  return colors;
}

// Size bits of a colour table flag byte for `count` (2..256) entries.
inline uint8_t TableBits(size_t count) {
  uint8_t n = 0;
  while ((size_t{2} << n) < count) ++n;
  return n;
}

class TGifBuilder {
 public:
  TGifBuilder& Header(int width, int height, const std::vector<TRGB>& global = {}, uint8_t background = 0,
                      const char* version = "GIF89a") {
    bytes.insert(bytes.end(), version, version + 6);
    U16(width);
    U16(height);
    bytes.push_back(global.empty() ? 0x00 : static_cast<uint8_t>(0x80 | 0x70 | TableBits(global.size())));
    bytes.push_back(background);
    bytes.push_back(0);
    Table(global);
    return *this;
  }
  // Graphic control extension; transparentIndex < 0: no transparency.
  TGifBuilder& Control(int disposal, int delay, int transparentIndex = -1) {
    bytes.insert(bytes.end(), {0x21, 0xF9, 4});
    bytes.push_back(static_cast<uint8_t>((disposal << 2) | (transparentIndex >= 0 ? 1 : 0)));
    U16(delay);
    bytes.push_back(static_cast<uint8_t>(transparentIndex >= 0 ? transparentIndex : 0));
    bytes.push_back(0);
    return *this;
  }
  TGifBuilder& Loop(int count, const char* identifier = "NETSCAPE2.0") {
    bytes.insert(bytes.end(), {0x21, 0xFF, 11});
    bytes.insert(bytes.end(), identifier, identifier + 11);
    bytes.insert(bytes.end(), {3, 1});
    U16(count);
    bytes.push_back(0);
    return *this;
  }
  TGifBuilder& Comment(const std::string& text) {
    bytes.insert(bytes.end(), {0x21, 0xFE});
    Raw(SubBlocks(TBytes(text.begin(), text.end())));
    return *this;
  }
  // An image of `indices` (row after row, top first), compressed here.
  TGifBuilder& Image(int left, int top, int width, int height, const TBytes& indices, int codeSize = 8,
                     const std::vector<TRGB>& local = {}, bool interlaced = false) {
    TBytes order = indices;
    if (interlaced) {
      order.clear();
      for (int row : InterlaceOrder(height))
        order.insert(order.end(), indices.begin() + row * width, indices.begin() + (row + 1) * width);
    }
    return Codes(left, top, width, height, codeSize, LzwCodes(order, codeSize), local, interlaced);
  }
  // An image whose data are exactly `codes`.
  TGifBuilder& Codes(int left, int top, int width, int height, int codeSize, const std::vector<TCode>& codes,
                     const std::vector<TRGB>& local = {}, bool interlaced = false) {
    Descriptor(left, top, width, height, local, interlaced);
    bytes.push_back(static_cast<uint8_t>(codeSize));
    Raw(SubBlocks(PackCodes(codes)));
    return *this;
  }
  TGifBuilder& Descriptor(int left, int top, int width, int height, const std::vector<TRGB>& local = {},
                          bool interlaced = false) {
    bytes.push_back(0x2C);
    U16(left);
    U16(top);
    U16(width);
    U16(height);
    uint8_t packed = interlaced ? 0x40 : 0x00;
    if (!local.empty()) packed |= static_cast<uint8_t>(0x80 | TableBits(local.size()));
    bytes.push_back(packed);
    Table(local);
    return *this;
  }
  TGifBuilder& Raw(const TBytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  TGifBuilder& Trailer() {
    bytes.push_back(0x3B);
    return *this;
  }

  TBytes bytes;

 private:
  void U16(int v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Table(const std::vector<TRGB>& colors) {
    if (colors.empty()) return;
    const size_t n = size_t{2} << TableBits(colors.size());
    for (size_t i = 0; i < n; ++i) {
      const TRGB c = i < colors.size() ? colors[i] : TRGB{};
      bytes.insert(bytes.end(), {c.r, c.g, c.b});
    }
  }
};

// A picture loaded from `bytes`, its warnings collected in `warnings`.
struct TLoaded {
  std::unique_ptr<TGIFImage> gif = std::make_unique<TGIFImage>();
  std::vector<std::string> warnings;
};

inline std::unique_ptr<TLoaded> Load(const TBytes& bytes) {
  auto loaded = std::make_unique<TLoaded>();
  TLoaded* raw = loaded.get();
  loaded->gif->OnWarning = [raw](TGIFImage&, int severity, const std::string& message) {
    raw->warnings.push_back(severity == 1 ? message : message + " (severity " + std::to_string(severity) + ")");
  };
  TMemoryStream stream(bytes);
  loaded->gif->LoadFromStream(stream);
  return loaded;
}

// The picture drawn at its natural size onto a raster filled with `rgb` (0xRRGGBB).
inline TBitmap DrawOn(const TGraphic& picture, uint32_t rgb = 0xFFFFFF) {
  TBitmap raster;
  raster.SetPixelFormat(TPixelFormat::pf24bit);
  raster.SetSize(picture.Width(), picture.Height());
  TCanvas canvas(raster);
  canvas.FillRect(Rect(0, 0, picture.Width(), picture.Height()), rgb);
  canvas.Draw(0, 0, picture);
  return raster;
}

// Pixel (x, y) of a 24 or 32-bit raster as 0xRRGGBB.
inline uint32_t PixelAt(const TBitmap& raster, int x, int y) {
  const size_t bpp = raster.BitsPerPixel() / 8;
  const uint8_t* p = raster.ScanLine(y) + static_cast<size_t>(x) * bpp;
  return (static_cast<uint32_t>(p[2]) << 16) | (p[1] << 8) | p[0];
}

inline uint32_t Hex(const TRGB& c) { return (static_cast<uint32_t>(c.r) << 16) | (c.g << 8) | c.b; }

}  // namespace kelprix::giftest
