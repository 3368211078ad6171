#include "imaging/rotation.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/bitmap.h"

namespace kelprix {

namespace {

// Square tiles of 64 x 64 pixels: 16 KB of 32-bit destination rows plus at most
// 16 KB of source rows, so a tile's reads and writes stay in the first-level
// cache while whole rows would thrash it (every source row touches every
// destination row).
constexpr int32_t kTile = 64;

// Pictures of at least this many pixels are turned on two threads.
constexpr int64_t kParallelFrom = int64_t{1} << 20;

// One source pixel as the 32-bit value the destination stores.
template <int kBytes>
inline uint32_t Pixel(const uint8_t* p) {
  if constexpr (kBytes == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    // Bytes in memory: blue, green, red, then 0 (the value a 24-bit raster's
    // own conversion to 32 bits gives the fourth byte).
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
  }
}

inline void Store(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 4);
  } else {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }
}

// D(Hs - 1 - r, x) = S(x, r) when clockwise, D(r, Ws - 1 - x) = S(x, r) when
// counter-clockwise. `rows[k]` points at the next pixel to write in row k of D.
// Tile by tile; each source row fills the next column of the destination rows
// its tile covers. Tiles are visited so that every destination row still
// receives its pixels from left to right, which the running pointers need:
// source rows bottom-up when clockwise, top-down when counter-clockwise.
// Only source columns columnsBegin .. columnsEnd - 1 (destination rows of
// their own): the two halves of a picture can be turned side by side.
template <int kBytes, bool kClockwise>
void CopyTurned(const TBitmap& src, std::vector<uint8_t*>& next, int32_t columnsBegin, int32_t columnsEnd) {
  const int32_t ws = src.Width(), hs = src.Height();
  for (int32_t block = 0; block < hs; block += kTile) {
    const int32_t count = std::min(kTile, hs - block);
    for (int32_t x0 = columnsBegin; x0 < columnsEnd; x0 += kTile) {
      const int32_t x1 = std::min(columnsEnd, x0 + kTile);
      for (int32_t i = 0; i < count; ++i) {
        const int32_t r = kClockwise ? hs - 1 - block - i : block + i;
        const uint8_t* s = src.ScanLine(r) + static_cast<size_t>(x0) * kBytes;
        for (int32_t x = x0; x < x1; ++x, s += kBytes) {
          uint8_t*& d = next[static_cast<size_t>(kClockwise ? x : ws - 1 - x)];
          Store(d, Pixel<kBytes>(s));
          d += 4;
        }
      }
    }
  }
}

template <bool kClockwise>
void Rotate(TBitmap& bitmap) {
  // 24 and 32 bits are read as they are; other formats through the raster's
  // own conversion, which gives the same 32-bit pixels.
  const TPixelFormat format = bitmap.PixelFormat();
  if (format != TPixelFormat::pf24bit && format != TPixelFormat::pf32bit) bitmap.SetPixelFormat(TPixelFormat::pf32bit);
  const TBitmap& src = bitmap;
  TBitmap turned;
  turned.SetPixelFormat(TPixelFormat::pf32bit);
  // Every byte of every row is written below (32-bit rows have no padding).
  turned.SetSizeForOverwrite(src.Height(), src.Width());
  if (!turned.Empty()) {
    std::vector<uint8_t*> rows(static_cast<size_t>(turned.Height()));
    for (int32_t k = 0; k < turned.Height(); ++k) rows[static_cast<size_t>(k)] = turned.ScanLine(k);
    const auto copy = [&](int32_t begin, int32_t end) {
      if (src.PixelFormat() == TPixelFormat::pf32bit)
        CopyTurned<4, kClockwise>(src, rows, begin, end);
      else
        CopyTurned<3, kClockwise>(src, rows, begin, end);
    };
    // A large picture is turned in two halves side by side, each writing
    // (and first touching) destination rows of its own.
    const int32_t ws = src.Width();
    if (static_cast<int64_t>(ws) * src.Height() >= kParallelFrom && ws >= 2 * kTile) {
      const int32_t half = ws / 2 / kTile * kTile;
      std::thread other([&] { copy(half, ws); });
      copy(0, half);
      other.join();
    } else {
      copy(0, ws);
    }
  }
  // A 32-bit raster keeps what its fourth byte means.
  if (src.PixelFormat() == TPixelFormat::pf32bit) turned.SetAlphaMode(src.AlphaMode());
  bitmap.Assign(turned);
}

}  // namespace

void RotateBitmapRight(TBitmap& bitmap) { Rotate<true>(bitmap); }
void RotateBitmapLeft(TBitmap& bitmap) { Rotate<false>(bitmap); }

}  // namespace kelprix
