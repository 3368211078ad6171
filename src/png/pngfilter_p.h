// PNG row filters, undone in place. Kept apart so the tests can check the
// fast loops against the plain definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace kelprix::png {

// The Paeth predictor as the format defines it.
inline uint8_t PaethPredict(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

namespace detail {

// One loop per pixel size, so the compiler can keep the bytes of the pixel
// to the left in registers.
template <size_t B>
void UnfilterTyped(uint8_t type, uint8_t* r, const uint8_t* p, size_t n) {
  switch (type) {
    case 1:
      for (size_t i = B; i < n; ++i) r[i] = static_cast<uint8_t>(r[i] + r[i - B]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(r[i] + p[i]);
      break;
    case 3: {
      const size_t head = n < B ? n : B;
      for (size_t i = 0; i < head; ++i) r[i] = static_cast<uint8_t>(r[i] + (p[i] >> 1));
      for (size_t i = B; i < n; ++i) r[i] = static_cast<uint8_t>(r[i] + ((p[i] + r[i - B]) >> 1));
      break;
    }
    case 4: {
      // Left and upper-left are 0 for the first pixel: the predictor is then
      // the byte above.
      const size_t head = n < B ? n : B;
      for (size_t i = 0; i < head; ++i) r[i] = static_cast<uint8_t>(r[i] + p[i]);
      for (size_t i = B; i < n; i += B) {
        for (size_t k = 0; k < B && i + k < n; ++k) {
          const int a = r[i + k - B], b = p[i + k], c = p[i + k - B];
          // Branch-free form of PaethPredict.
          const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          const int pick = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          r[i + k] = static_cast<uint8_t>(r[i + k] + pick);
        }
      }
      break;
    }
    default:
      // Type 0, and types the format does not define: the row is used as it is.
      break;
  }
}

}  // namespace detail

// The instruction sets the vector loops are written for. Which one runs is
// chosen once, at run time, from what the processor has (see UnfilterRow).
enum class TSimd : uint8_t { sPlain, sSSE2, sSSSE3, sAVX2 };

// The best level this processor runs; sPlain where no vector loop exists.
TSimd BestSimd();

// The vector loops for 3 and 4 bytes per pixel (Paeth one pixel per step in
// the lanes of a vector register, Up many bytes per step), at `level` or the
// best level below it that exists. False, with the row untouched, for other
// pixel sizes, the other filter types, or sPlain. Byte for byte the
// definition's result.
bool UnfilterRowSimd(TSimd level, uint8_t type, uint8_t* r, const uint8_t* p, size_t n, unsigned bpp);

// Undoes filter `type` on the `n` data bytes of row `r`, with `p` the previous
// row of the same pass (all zero for a pass's first row) and `bpp` the bytes
// from one pixel to the next (1 for samples below 8 bits).
inline void UnfilterRow(uint8_t type, uint8_t* r, const uint8_t* p, size_t n, unsigned bpp) {
  static const TSimd best = BestSimd();
  if ((bpp == 3 || bpp == 4) && UnfilterRowSimd(best, type, r, p, n, bpp)) return;
  switch (bpp) {
    case 1:
      return detail::UnfilterTyped<1>(type, r, p, n);
    case 2:
      return detail::UnfilterTyped<2>(type, r, p, n);
    case 3:
      return detail::UnfilterTyped<3>(type, r, p, n);
    case 4:
      return detail::UnfilterTyped<4>(type, r, p, n);
    case 6:
      return detail::UnfilterTyped<6>(type, r, p, n);
    default:
      return detail::UnfilterTyped<8>(type, r, p, n);
  }
}

// The definition, byte by byte; the reference the tests hold UnfilterRow to.
inline void UnfilterRowPlain(uint8_t type, uint8_t* r, const uint8_t* p, size_t n, unsigned bpp) {
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? r[i - bpp] : 0, b = p[i], c = i >= bpp ? p[i - bpp] : 0;
    int add = 0;
    switch (type) {
      case 1:
        add = a;
        break;
      case 2:
        add = b;
        break;
      case 3:
        add = (a + b) / 2;
        break;
      case 4:
        add = PaethPredict(a, b, c);
        break;
      default:
        break;
    }
    r[i] = static_cast<uint8_t>(r[i] + add);
  }
}

}  // namespace kelprix::png
