// The resampler's passes with AVX2: 16-bit weights through the multiply-add of
// pairs (vpmaddwd) and the division by the weights' sum as a multiplication by
// its reciprocal in single precision (exact for the windows PlanPass accepts).
// Compiled for AVX2 function by function, so the rest of the program keeps the
// baseline instruction set; HaveAvx2 decides at run time.
#include <cstring>

#include "imaging/resample_p.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KX_HAVE_AVX2_PATH 1
#define KX_AVX2 __attribute__((target("avx2")))
#endif

namespace kelprix::resample_detail {

size_t HorizontalScratchBytes(int32_t srcWidth) {
  // The source row widened to 4 bytes per pixel, plus four pixels of zeros:
  // the last group of a window reads up to three pixels past its end.
  return (static_cast<size_t>(srcWidth) + 8) * 4;
}

#ifdef KX_HAVE_AVX2_PATH

bool HaveAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

namespace {

// Blue, green, red of four 24-bit pixels into four 32-bit pixels (fourth byte 0).
KX_AVX2 inline void WidenRow(const uint8_t* src, int32_t width, uint8_t* dst) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  int32_t x = 0;
  // 16-byte loads of which 12 are used: stop while a whole load stays in the row.
  for (; x + 6 <= width; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<size_t>(x) * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<size_t>(x) * 4), _mm_shuffle_epi8(v, spread));
  }
  for (; x < width; ++x) {
    const uint8_t* s = src + static_cast<size_t>(x) * 3;
    uint8_t* d = dst + static_cast<size_t>(x) * 4;
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = 0;
  }
}

// 32-bit sums to their quotients by the lanes' reciprocals (see PlanPass).
KX_AVX2 inline __m256i Quotients(__m256i sums, __m256 reciprocals) {
  const __m256 q = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sums), reciprocals), _mm256_set1_ps(kQuotientBias));
  return _mm256_cvttps_epi32(q);
}

}  // namespace

KX_AVX2 void HorizontalRowsAvx2(const THorizontalArgs& a, int32_t y0, int32_t y1, uint8_t* scratch) {
  const TPassPlan& plan = *a.plan;
  const size_t count = plan.windows.size();
  std::memset(scratch, 0, HorizontalScratchBytes(a.srcWidth));
  // Within each 128-bit lane: pixels p and p + 1 of the lane's half of the
  // load, as 16-bit pairs (blue p, blue p+1, green p, green p+1, ...).
  const __m256i pairs = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,  //
                                         8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
  for (int32_t y = y0; y < y1; ++y) {
    WidenRow(a.srcRows[y], a.srcWidth, scratch);
    uint8_t* out = a.inter + static_cast<size_t>(y) * a.interStride;
    __m128i held = _mm_setzero_si128();
    for (size_t i = 0; i < count; ++i) {
      const TWindow& w = plan.windows[i];
      const int16_t* weights = a.packed + a.packedOffset[i];
      const uint8_t* p = scratch + static_cast<size_t>(w.start) * 4;
      __m256i acc = _mm256_setzero_si256();
      for (int32_t g = 0; g < w.length; g += 4, p += 16, weights += 16) {
        const __m256i px = _mm256_shuffle_epi8(
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), pairs);
        acc =
            _mm256_add_epi32(acc, _mm256_madd_epi16(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights))));
      }
      const __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
      if ((i & 1) == 0 && i + 1 < count) {
        held = sum;
        continue;
      }
      // Two pixels at a time (or the last one alone).
      const bool pair = (i & 1) != 0;
      const __m128i first = pair ? held : sum;
      const float r0 = pair ? plan.windows[i - 1].reciprocal : w.reciprocal;
      const __m256 reciprocals = _mm256_setr_m128(_mm_set1_ps(r0), _mm_set1_ps(w.reciprocal));
      const __m256i q = Quotients(_mm256_setr_m128i(first, sum), reciprocals);
      const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(q, q), _mm256_setzero_si256());
      const uint32_t lo = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(bytes)));
      const uint32_t hi = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1)));
      // Whole 32-bit stores: the next pixel's store, or the row's spare byte,
      // covers the fourth byte.
      uint8_t* d = out + (pair ? i - 1 : i) * 3;
      if (pair) {
        std::memcpy(d, &lo, 4);
        std::memcpy(d + 3, &hi, 4);
      } else {
        std::memcpy(d, &hi, 4);
      }
    }
  }
}

KX_AVX2 void VerticalRowsAvx2(const TVerticalArgs& a, int32_t j0, int32_t j1) {
  const TPassPlan& plan = *a.plan;
  const __m256i zero = _mm256_setzero_si256();
  for (int32_t j = j0; j < j1; ++j) {
    const TWindow& w = plan.windows[static_cast<size_t>(j)];
    const size_t first = a.pairOffset[j], last = a.pairOffset[j + 1];
    const __m256 reciprocal = _mm256_set1_ps(w.reciprocal);
    uint8_t* out = a.dstRows[j];
    for (int32_t x = 0; x < a.rowBytes; x += 32) {
      __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
      for (size_t k = first; k < last; ++k) {
        const TRowPair& pair = a.pairs[k];
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
            a.inter + static_cast<size_t>(pair.rowA) * a.interStride + static_cast<size_t>(x)));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
            a.inter + static_cast<size_t>(pair.rowB) * a.interStride + static_cast<size_t>(x)));
        const __m256i weight = _mm256_set1_epi32(pair.weights);
        const __m256i alo = _mm256_unpacklo_epi8(va, zero), ahi = _mm256_unpackhi_epi8(va, zero);
        const __m256i blo = _mm256_unpacklo_epi8(vb, zero), bhi = _mm256_unpackhi_epi8(vb, zero);
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_unpacklo_epi16(alo, blo), weight));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_unpackhi_epi16(alo, blo), weight));
        s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_unpacklo_epi16(ahi, bhi), weight));
        s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_unpackhi_epi16(ahi, bhi), weight));
      }
      // Lane by lane the unpacks above split bytes 0-7 and 8-15 of each lane
      // into four groups of four; the packs put them back in order.
      const __m256i bytes =
          _mm256_packus_epi16(_mm256_packs_epi32(Quotients(s0, reciprocal), Quotients(s1, reciprocal)),
                              _mm256_packs_epi32(Quotients(s2, reciprocal), Quotients(s3, reciprocal)));
      if (x + 32 <= a.rowBytes) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), bytes);
      } else {
        alignas(32) uint8_t tail[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(tail), bytes);
        std::memcpy(out + x, tail, static_cast<size_t>(a.rowBytes - x));
      }
    }
  }
}

#else

bool HaveAvx2() { return false; }
void HorizontalRowsAvx2(const THorizontalArgs&, int32_t, int32_t, uint8_t*) {}
void VerticalRowsAvx2(const TVerticalArgs&, int32_t, int32_t) {}

#endif

}  // namespace kelprix::resample_detail
