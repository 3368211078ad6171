// Vector loops for undoing PNG row filters on 3 and 4-byte pixels, held to
// the byte-by-byte definition (UnfilterRowPlain) by the tests.
//
// Paeth depends on the pixel to the left, so it goes one pixel per step: the
// pixel's bytes widened to 16-bit lanes, all its channels at once. Up has no
// such chain and goes 16 or 32 bytes per step. (Sub and Average stay with the
// plain loops, which are faster for their single add.) Each level
// is compiled for its own instruction set, function by function, so the rest
// of the program keeps the baseline one; BestSimd decides at run time.
#include <cstring>

#include "png/pngfilter_p.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KX_PNG_SIMD 1
#define KX_SSSE3 __attribute__((target("ssse3")))
#define KX_AVX2 __attribute__((target("avx2")))
#endif

namespace kelprix::png {

#ifdef KX_PNG_SIMD

namespace {

// One pixel of kBpp bytes (3 or 4) into the low 16-bit lanes; reads no byte
// beyond the pixel.
template <unsigned kBpp>
inline __m128i Load(const uint8_t* s) {
  // Put together in a register: bytes stored to memory and read back as one
  // word would stall the load on every pixel.
  uint32_t v = uint32_t{s[0]} | (uint32_t{s[1]} << 8) | (uint32_t{s[2]} << 16);
  if constexpr (kBpp == 4) v |= uint32_t{s[3]} << 24;
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

// The low lanes back to kBpp bytes; writes no byte beyond the pixel.
template <unsigned kBpp>
inline void Store(uint8_t* d, __m128i v) {
  const auto packed = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
  std::memcpy(d, &packed, kBpp);
}

// x + y per byte (modulo 256), in 16-bit lanes.
inline __m128i AddBytes(__m128i x, __m128i y) { return _mm_and_si128(_mm_add_epi16(x, y), _mm_set1_epi16(0xFF)); }

inline __m128i AbsSse2(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
KX_SSSE3 inline __m128i AbsSsse3(__m128i v) { return _mm_abs_epi16(v); }

// The Paeth predictor of each lane from the distances pa = |b - c|,
// pb = |a - c|, pc = |a + b - 2c|: a unless pa > pb or pa > pc; then b unless
// pb > pc; else c.
inline __m128i PaethPick(__m128i a, __m128i b, __m128i c, __m128i pa, __m128i pb, __m128i pc) {
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i notB = _mm_cmpgt_epi16(pb, pc);
  const __m128i bOrC = _mm_or_si128(_mm_and_si128(notB, c), _mm_andnot_si128(notB, b));
  return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
}

// Paeth, one pixel per step; the same body for each instruction set, which
// differ in the absolute value.
#define KX_UNFILTER_PAETH(NAME, ATTRIBUTES, ABS)                                         \
  template <unsigned bpp>                                                                \
  ATTRIBUTES void NAME(uint8_t* r, const uint8_t* p, size_t n) {                         \
    /* The pixel to the left and the one above it start as zeros. */                     \
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();                            \
    size_t i = 0;                                                                        \
    for (; i + bpp <= n; i += bpp) {                                                     \
      const __m128i x = Load<bpp>(r + i), b = Load<bpp>(p + i);                          \
      const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);                  \
      a = AddBytes(x, PaethPick(a, b, c, ABS(bc), ABS(ac), ABS(_mm_add_epi16(bc, ac)))); \
      c = b;                                                                             \
      Store<bpp>(r + i, a);                                                              \
    }                                                                                    \
    /* A row that is not a whole number of pixels ends byte by byte. */                  \
    for (; i < n; ++i) {                                                                 \
      const int left = i >= bpp ? r[i - bpp] : 0, upLeft = i >= bpp ? p[i - bpp] : 0;    \
      r[i] = static_cast<uint8_t>(r[i] + PaethPredict(left, p[i], upLeft));              \
    }                                                                                    \
  }

KX_UNFILTER_PAETH(UnfilterPaethSse2, , AbsSse2)
KX_UNFILTER_PAETH(UnfilterPaethSsse3, KX_SSSE3, AbsSsse3)

#undef KX_UNFILTER_PAETH

void UnfilterUpSse2(uint8_t* r, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i), _mm_add_epi8(x, y));
  }
  for (; i < n; ++i) r[i] = static_cast<uint8_t>(r[i] + p[i]);
}

KX_AVX2 void UnfilterUpAvx2(uint8_t* r, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + i), _mm256_add_epi8(x, y));
  }
  for (; i < n; ++i) r[i] = static_cast<uint8_t>(r[i] + p[i]);
}

}  // namespace

TSimd BestSimd() {
  if (__builtin_cpu_supports("avx2")) return TSimd::sAVX2;
  if (__builtin_cpu_supports("ssse3")) return TSimd::sSSSE3;
  return TSimd::sSSE2;
}

bool UnfilterRowSimd(TSimd level, uint8_t type, uint8_t* r, const uint8_t* p, size_t n, unsigned bpp) {
  if (level == TSimd::sPlain || (bpp != 3 && bpp != 4) || type < 1 || type > 4) return false;
  // Sub and Average are a single add (and shift) per byte: the plain loops,
  // three or four chains side by side, beat a pixel per vector step. Paeth's
  // longer chain of comparisons is where the lanes pay.
  if (type == 1 || type == 3) return false;
  if (type == 2) {
    if (level == TSimd::sAVX2)
      UnfilterUpAvx2(r, p, n);
    else
      UnfilterUpSse2(r, p, n);
  } else if (level >= TSimd::sSSSE3) {
    bpp == 3 ? UnfilterPaethSsse3<3>(r, p, n) : UnfilterPaethSsse3<4>(r, p, n);
  } else {
    bpp == 3 ? UnfilterPaethSse2<3>(r, p, n) : UnfilterPaethSse2<4>(r, p, n);
  }
  return true;
}

#else

TSimd BestSimd() { return TSimd::sPlain; }

bool UnfilterRowSimd(TSimd, uint8_t, uint8_t*, const uint8_t*, size_t, unsigned) { return false; }

#endif

}  // namespace kelprix::png
