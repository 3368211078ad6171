#include "imaging/rotation.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/bitmap.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Four source pixels from `s` as four 32-bit lanes.
template <int kBytes>
inline __m128i LoadFour(const uint8_t* s) {
  if constexpr (kBytes == 4) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  } else {
    return _mm_setr_epi32(static_cast<int>(Pixel<3>(s)), static_cast<int>(Pixel<3>(s + 3)),
                          static_cast<int>(Pixel<3>(s + 6)), static_cast<int>(Pixel<3>(s + 9)));
  }
}
#endif

// D(x, Hs - 1 - r) = S(r, x) when clockwise, D(Ws - 1 - x, r) = S(r, x) when
// counter-clockwise (row first), `rows[i]` being row i of D. Only destination
// rows rowsBegin .. rowsEnd - 1, so that the two halves of a picture can be
// turned side by side; they are finished in order, kTile rows at a time, and
// `finished` hears after each group how many of them are done.
// Tile by tile, so that a tile's source and destination rows stay in the
// first-level cache (whole rows would thrash it: every source row touches
// every destination row); inside a tile, blocks of 4 x 4 pixels are turned in
// vector registers.
template <int kBytes, bool kClockwise, typename TFinished>
void CopyTurned(const TBitmap& src, const std::vector<uint8_t*>& rows, int32_t rowsBegin, int32_t rowsEnd,
                const TFinished& finished) {
  const int32_t ws = src.Width(), hs = src.Height();
  const auto target = [&](int32_t r, int32_t x) {
    return kClockwise ? rows[static_cast<size_t>(x)] + static_cast<size_t>(hs - 1 - r) * 4
                      : rows[static_cast<size_t>(ws - 1 - x)] + static_cast<size_t>(r) * 4;
  };
  for (int32_t d0 = rowsBegin; d0 < rowsEnd; d0 += kTile) {
    const int32_t d1 = std::min(rowsEnd, d0 + kTile);
    // The source columns of destination rows d0 .. d1 - 1.
    const int32_t x0 = kClockwise ? d0 : ws - d1, x1 = kClockwise ? d1 : ws - d0;
    for (int32_t r0 = 0; r0 < hs; r0 += kTile) {
      const int32_t r1 = std::min(hs, r0 + kTile);
      int32_t r = r0;
#if defined(__SSE2__)
      for (; r + 4 <= r1; r += 4) {
        const uint8_t* s[4] = {src.ScanLine(r), src.ScanLine(r + 1), src.ScanLine(r + 2), src.ScanLine(r + 3)};
        int32_t x = x0;
        for (; x + 4 <= x1; x += 4) {
          const size_t at = static_cast<size_t>(x) * kBytes;
          const __m128i p0 = LoadFour<kBytes>(s[0] + at), p1 = LoadFour<kBytes>(s[1] + at);
          const __m128i p2 = LoadFour<kBytes>(s[2] + at), p3 = LoadFour<kBytes>(s[3] + at);
          // Lane k of column m is S(r + k, x + m).
          const __m128i t0 = _mm_unpacklo_epi32(p0, p1), t1 = _mm_unpacklo_epi32(p2, p3);
          const __m128i t2 = _mm_unpackhi_epi32(p0, p1), t3 = _mm_unpackhi_epi32(p2, p3);
          const __m128i column[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                                     _mm_unpackhi_epi64(t2, t3)};
          for (int m = 0; m < 4; ++m) {
            if constexpr (kClockwise) {
              // Source rows run right to left in the destination row.
              _mm_storeu_si128(reinterpret_cast<__m128i*>(target(r + 3, x + m)),
                               _mm_shuffle_epi32(column[m], _MM_SHUFFLE(0, 1, 2, 3)));
            } else {
              _mm_storeu_si128(reinterpret_cast<__m128i*>(target(r, x + m)), column[m]);
            }
          }
        }
        for (; x < x1; ++x)
          for (int k = 0; k < 4; ++k) Store(target(r + k, x), Pixel<kBytes>(s[k] + static_cast<size_t>(x) * kBytes));
      }
#endif
      for (; r < r1; ++r) {
        const uint8_t* s = src.ScanLine(r);
        for (int32_t x = x0; x < x1; ++x) Store(target(r, x), Pixel<kBytes>(s + static_cast<size_t>(x) * kBytes));
      }
    }
    finished(d1 - rowsBegin);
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
  // A 32-bit raster keeps what its fourth byte means.
  if (src.PixelFormat() == TPixelFormat::pf32bit) turned.SetAlphaMode(src.AlphaMode(), src.ZeroAlpha());
  if (!turned.Empty()) {
    // The row addresses are taken before anyone else may share the raster.
    std::vector<uint8_t*> rows(static_cast<size_t>(turned.Height()));
    for (int32_t k = 0; k < turned.Height(); ++k) rows[static_cast<size_t>(k)] = turned.ScanLine(k);
    // Finished rows are handed on from the top (to a file writer, say) while
    // the rest is turned.
    TRowFeedScope feed(turned);
    const int32_t height = turned.Height();
    // A large picture is turned in two halves side by side, each writing
    // (and first touching) destination rows of its own: rows 0 .. half - 1
    // here, the rest on a second thread.
    const int32_t half = static_cast<int64_t>(src.Width()) * src.Height() >= kParallelFrom && height >= 2 * kTile
                             ? height / 2 / kTile * kTile
                             : height;
    // Rows done in each half. Whichever thread moves its count reads the
    // other's after it, so the rows finished by both are always published.
    std::atomic<int32_t> top{0}, bottom{0};
    const auto publish = [&] {
      const int32_t t = top.load();
      feed.Publish(t < half ? t : half + bottom.load());
    };
    const auto copy = [&](int32_t begin, int32_t end, std::atomic<int32_t>& done) {
      const auto finished = [&](int32_t n) {
        done.store(n);
        publish();
      };
      if (src.PixelFormat() == TPixelFormat::pf32bit)
        CopyTurned<4, kClockwise>(src, rows, begin, end, finished);
      else
        CopyTurned<3, kClockwise>(src, rows, begin, end, finished);
    };
    if (half < height) {
      std::thread other([&] { copy(half, height, bottom); });
      copy(0, half, top);
      other.join();
    } else {
      copy(0, height, top);
    }
    feed.Complete();
  }
  bitmap.Assign(turned);
}

}  // namespace

void RotateBitmapRight(TBitmap& bitmap) { Rotate<true>(bitmap); }
void RotateBitmapLeft(TBitmap& bitmap) { Rotate<false>(bitmap); }

}  // namespace kelprix
