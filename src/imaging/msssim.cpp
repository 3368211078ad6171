#include "imaging/msssim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

#include "platform/bitmap.h"

namespace kelprix {

namespace {

constexpr int kWindow = 11;
constexpr int kRadius = kWindow / 2;
constexpr double kC1 = (0.01 * 255) * (0.01 * 255);
constexpr double kC2 = (0.03 * 255) * (0.03 * 255);
constexpr std::array<double, 5> kExponents = {0.0448, 0.2856, 0.3001, 0.2363, 0.1333};
// Samples are taken about this value, so that squares keep their precision
// in single floats (the variances do not depend on it).
constexpr float kMid = 128.0f;

// The normalised 11-tap Gaussian of sigma 1.5.
std::array<float, kWindow> GaussianTaps() {
  std::array<double, kWindow> g{};
  double sum = 0;
  for (int i = 0; i < kWindow; ++i) {
    const double d = i - kRadius;
    g[i] = std::exp(-d * d / (2 * 1.5 * 1.5));
    sum += g[i];
  }
  std::array<float, kWindow> taps{};
  for (int i = 0; i < kWindow; ++i) taps[i] = static_cast<float>(g[i] / sum);
  return taps;
}

// One window over the whole of two small planes, uniformly weighted.
TSsimMeans WholePlane(const TPlane& a, const TPlane& b) {
  const size_t n = a.samples.size();
  if (n == 0) return {};
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += a.samples[i];
    mb += b.samples[i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double va = 0, vb = 0, cov = 0;
  for (size_t i = 0; i < n; ++i) {
    const double da = a.samples[i] - ma, db = b.samples[i] - mb;
    va += da * da;
    vb += db * db;
    cov += da * db;
  }
  va /= static_cast<double>(n);
  vb /= static_cast<double>(n);
  cov /= static_cast<double>(n);
  const double cs = (2 * cov + kC2) / (va + vb + kC2);
  const double l = (2 * ma * mb + kC1) / (ma * ma + mb * mb + kC1);
  return {l * cs, cs};
}

}  // namespace

// Compiled twice where the processor may have AVX2: the loops below run on
// vectors of 8 floats there (of 4 without). Each sample is computed by the
// same operations in the same order either way and in the scalar tail of a
// row (no fused multiply-add, no reordered sums), so the scores are the same
// bytes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KX_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KX_AVX2_CLONES
#endif

// The helpers below are inlined into each copy, so that each copy's vectors
// are its own width (the values passed are never seen across a call).
#define KX_INLINE inline __attribute__((always_inline))
// GCC warns of the vector types' calling convention at the end of the file
// whatever is pushed and popped around them: off for the whole file.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using TFloats = float __attribute__((vector_size(32)));
using TDoubles = double __attribute__((vector_size(32)));
constexpr int kLanes = 8;

template <typename V>
KX_INLINE V LoadAs(const float* p) {
  if constexpr (std::is_same_v<V, float>) {
    return *p;
  } else {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

template <typename V>
KX_INLINE void StoreAs(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// The 11 taps over rows[0..10] at `i` (the taps are symmetric: the pairs
// at equal distance from the centre are added first).
template <typename V>
KX_INLINE V Filter(const float* const* rows, size_t i, const float* taps) {
  V sum = LoadAs<V>(rows[kRadius] + i) * taps[kRadius];
#pragma GCC unroll 5
  for (int k = kRadius - 1; k >= 0; --k)
    sum += (LoadAs<V>(rows[k] + i) + LoadAs<V>(rows[kWindow - 1 - k] + i)) * taps[k];
  return sum;
}

// The same along a row: the 11 samples from p[0].
template <typename V>
KX_INLINE V Filter(const float* p, const float* taps) {
  V sum = LoadAs<V>(p + kRadius) * taps[kRadius];
#pragma GCC unroll 5
  for (int k = kRadius - 1; k >= 0; --k) sum += (LoadAs<V>(p + k) + LoadAs<V>(p + kWindow - 1 - k)) * taps[k];
  return sum;
}

// Contrast-structure and SSIM of windows from their weighted moments (the
// samples taken about kMid).
template <typename V>
KX_INLINE void Window(V ma, V mb, V saa, V sbb, V sab, V& cs, V& ssim) {
  constexpr float c1 = static_cast<float>(kC1), c2 = static_cast<float>(kC2);
  const V va = saa - ma * ma, vb = sbb - mb * mb, cov = sab - ma * mb;
  cs = (cov + cov + c2) / (va + vb + c2);
  const V pa = ma + kMid, pb = mb + kMid;
  const V l = (pa * pb + pa * pb + c1) / (pa * pa + pb * pb + c1);
  ssim = l * cs;
}

KX_INLINE void Accumulate(TFloats v, TDoubles& sum) {
  sum += __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), TDoubles) +
         __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), TDoubles);
}

}  // namespace

KX_AVX2_CLONES TSsimMeans SsimMeans(const TPlane& a, const TPlane& b) {
  if (a.width < kWindow || a.height < kWindow) return WholePlane(a, b);
  static const std::array<float, kWindow> tapArray = GaussianTaps();
  const float* const taps = tapArray.data();
  const int32_t w = a.width, h = a.height, ow = w - 2 * kRadius;
  // The plane is taken in strips of at most kStrip windows across, top to
  // bottom, so that the rows a window's vertical pass reads stay in the
  // processor's nearest caches.
  constexpr int32_t kStrip = 256;
  constexpr int kMoments = 5;
  // The five moments of a strip's row (samples about kMid), and their
  // horizontal pass, kept for the last kWindow rows.
  std::vector<float> moments(static_cast<size_t>(kMoments) * (kStrip + 2 * kRadius));
  std::vector<float> ring(static_cast<size_t>(kWindow) * kMoments * kStrip);
  TDoubles sumSsim{}, sumCs{};
  double tailSsim = 0, tailCs = 0;
  for (int32_t x0 = 0; x0 < ow; x0 += kStrip) {
    const int32_t sw = std::min(kStrip, ow - x0), iw = sw + 2 * kRadius;
    const int32_t vectorEnd = sw - sw % kLanes;
    for (int32_t y = 0; y < h; ++y) {
      const float* ra = &a.samples[static_cast<size_t>(y) * w + x0];
      const float* rb = &b.samples[static_cast<size_t>(y) * w + x0];
      float* mA = moments.data();
      float* mB = mA + iw;
      float* mAA = mB + iw;
      float* mBB = mAA + iw;
      float* mAB = mBB + iw;
      const auto products = [&]<typename V>(int32_t x) {
        const V pa = LoadAs<V>(ra + x) - kMid, pb = LoadAs<V>(rb + x) - kMid;
        StoreAs(mA + x, pa);
        StoreAs(mB + x, pb);
        StoreAs(mAA + x, pa * pa);
        StoreAs(mBB + x, pb * pb);
        StoreAs(mAB + x, pa * pb);
      };
      int32_t x = 0;
      for (; x + kLanes <= iw; x += kLanes) products.template operator()<TFloats>(x);
      for (; x < iw; ++x) products.template operator()<float>(x);
      float* slot = &ring[static_cast<size_t>(y % kWindow) * kMoments * kStrip];
      for (int m = 0; m < kMoments; ++m) {
        const float* in = moments.data() + static_cast<size_t>(m) * iw;
        float* out = slot + static_cast<size_t>(m) * kStrip;
        for (x = 0; x < vectorEnd; x += kLanes) StoreAs(out + x, Filter<TFloats>(in + x, taps));
        for (; x < sw; ++x) out[x] = Filter<float>(in + x, taps);
      }
      if (y < kWindow - 1) continue;
      // The vertical pass for the windows whose last row is y, and their
      // terms.
      const float* rows[kMoments][kWindow];
      for (int k = 0; k < kWindow; ++k) {
        const float* row = &ring[static_cast<size_t>((y - kWindow + 1 + k) % kWindow) * kMoments * kStrip];
        for (int m = 0; m < kMoments; ++m) rows[m][k] = row + static_cast<size_t>(m) * kStrip;
      }
      for (x = 0; x < vectorEnd; x += kLanes) {
        TFloats cs, ssim;
        Window(Filter<TFloats>(rows[0], x, taps), Filter<TFloats>(rows[1], x, taps), Filter<TFloats>(rows[2], x, taps),
               Filter<TFloats>(rows[3], x, taps), Filter<TFloats>(rows[4], x, taps), cs, ssim);
        Accumulate(cs, sumCs);
        Accumulate(ssim, sumSsim);
      }
      for (; x < sw; ++x) {
        float cs, ssim;
        Window(Filter<float>(rows[0], x, taps), Filter<float>(rows[1], x, taps), Filter<float>(rows[2], x, taps),
               Filter<float>(rows[3], x, taps), Filter<float>(rows[4], x, taps), cs, ssim);
        tailCs += cs;
        tailSsim += ssim;
      }
    }
  }
  const double n = static_cast<double>(ow) * static_cast<double>(h - 2 * kRadius);
  const double totalSsim = sumSsim[0] + sumSsim[1] + sumSsim[2] + sumSsim[3] + tailSsim;
  const double totalCs = sumCs[0] + sumCs[1] + sumCs[2] + sumCs[3] + tailCs;
  return {totalSsim / n, totalCs / n};
}

void HalvePlane(const TPlane& plane, TPlane& half) {
  half.width = plane.width / 2;
  half.height = plane.height / 2;
  half.samples.resize(static_cast<size_t>(half.width) * half.height);
  for (int32_t y = 0; y < half.height; ++y) {
    const float* r0 = &plane.samples[static_cast<size_t>(2 * y) * plane.width];
    const float* r1 = r0 + plane.width;
    float* out = &half.samples[static_cast<size_t>(y) * half.width];
    for (int32_t x = 0; x < half.width; ++x) out[x] = (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) * 0.25f;
  }
}

TPlane HalvePlane(const TPlane& plane) {
  TPlane half;
  HalvePlane(plane, half);
  return half;
}

namespace {

// The scales of a plane that have room for a window: each halving keeps
// both sides at least kWindow.
int Scales(const TPlane& plane) {
  int scales = 1;
  for (int32_t w = plane.width / 2, h = plane.height / 2; scales < 5 && w >= kWindow && h >= kWindow; w /= 2, h /= 2)
    ++scales;
  return scales;
}

// A plane and its halvings, as many as it has scales (the first level is
// the plane itself, not kept here).
void BuildPyramid(const TPlane& plane, std::vector<TPlane>& halvings) {
  halvings.resize(static_cast<size_t>(Scales(plane) - 1));
  const TPlane* previous = &plane;
  for (TPlane& level : halvings) {
    HalvePlane(*previous, level);
    previous = &level;
  }
}

double MsSsim(const TPlane& a, const std::vector<TPlane>& aHalvings, const TPlane& b,
              const std::vector<TPlane>& bHalvings) {
  const int scales = static_cast<int>(aHalvings.size()) + 1;
  double weightSum = 0;
  for (int s = 0; s < scales; ++s) weightSum += kExponents[s];
  const double total = kExponents[0] + kExponents[1] + kExponents[2] + kExponents[3] + kExponents[4];
  double score = 1;
  for (int s = 0; s < scales; ++s) {
    const TSsimMeans m = s == 0 ? SsimMeans(a, b) : SsimMeans(aHalvings[s - 1], bHalvings[s - 1]);
    // Negative terms (anti-correlated structure) count as no similarity.
    const double term = std::max(0.0, s + 1 == scales ? m.ssim : m.cs);
    score *= std::pow(term, kExponents[s] * total / weightSum);
  }
  return score;
}

}  // namespace

double MsSsim(const TPlane& a, const TPlane& b) {
  std::vector<TPlane> ha, hb;
  BuildPyramid(a, ha);
  BuildPyramid(b, hb);
  return MsSsim(a, ha, b, hb);
}

namespace {

// JPEG's YCbCr of a raster: luma at full size, chroma at half size.
void SplitPlanes(const TBitmap& source, TPlane& luma, TPlane& cb, TPlane& cr) {
  std::optional<TBitmap> converted;
  const TBitmap* raster = &source;
  if (source.PixelFormat() != TPixelFormat::pf24bit && source.PixelFormat() != TPixelFormat::pf32bit) {
    converted.emplace(source);
    converted->SetPixelFormat(TPixelFormat::pf24bit);
    raster = &*converted;
  }
  const int bpp = raster->PixelFormat() == TPixelFormat::pf32bit ? 4 : 3;
  const int32_t w = raster->Width(), h = raster->Height();
  luma.width = w;
  luma.height = h;
  luma.samples.resize(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* p = raster->ScanLine(y);
    float* out = &luma.samples[static_cast<size_t>(y) * w];
    for (int32_t x = 0; x < w; ++x, p += bpp) out[x] = 0.299f * p[2] + 0.587f * p[1] + 0.114f * p[0];
  }
  // Chroma is linear in the samples: the chroma of each 2 x 2 block's mean
  // colour is the mean of its chroma. A picture of one row or column keeps
  // its chroma at full size.
  const bool halve = w >= 2 && h >= 2;
  const int32_t cw = halve ? w / 2 : w, ch = halve ? h / 2 : h, step = halve ? 2 : 1;
  for (TPlane* plane : {&cb, &cr}) {
    plane->width = cw;
    plane->height = ch;
    plane->samples.resize(static_cast<size_t>(cw) * ch);
  }
  for (int32_t y = 0; y < ch; ++y) {
    const uint8_t* r0 = raster->ScanLine(y * step);
    const uint8_t* r1 = raster->ScanLine(y * step + step - 1);
    float* outCb = &cb.samples[static_cast<size_t>(y) * cw];
    float* outCr = &cr.samples[static_cast<size_t>(y) * cw];
    for (int32_t x = 0; x < cw; ++x) {
      const size_t i = static_cast<size_t>(x) * step * bpp, j = i + static_cast<size_t>(step - 1) * bpp;
      const float scale = halve ? 0.25f : 1.0f;
      const float b = (halve ? r0[i] + r0[j] + r1[i] + r1[j] : r0[i]) * scale;
      const float g = (halve ? r0[i + 1] + r0[j + 1] + r1[i + 1] + r1[j + 1] : r0[i + 1]) * scale;
      const float r = (halve ? r0[i + 2] + r0[j + 2] + r1[i + 2] + r1[j + 2] : r0[i + 2]) * scale;
      outCb[x] = -0.168736f * r - 0.331264f * g + 0.5f * b + 128.0f;
      outCr[x] = 0.5f * r - 0.418688f * g - 0.081312f * b + 128.0f;
    }
  }
}

}  // namespace

TPerceptualReference::TPerceptualReference(const TBitmap& original) {
  SplitPlanes(original, fLuma.plane, fCb.plane, fCr.plane);
  for (TPyramid* p : {&fLuma, &fCb, &fCr}) BuildPyramid(p->plane, p->halvings);
}

double TPerceptualReference::Score(const TBitmap& candidate) const {
  std::unique_ptr<TScratch> scratch;
  {
    const std::lock_guard<std::mutex> lock(fScratchLock);
    if (!fScratch.empty()) {
      scratch = std::move(fScratch.back());
      fScratch.pop_back();
    }
  }
  if (!scratch) scratch = std::make_unique<TScratch>();
  SplitPlanes(candidate, scratch->luma.plane, scratch->cb.plane, scratch->cr.plane);
  double score = 0;
  if (scratch->luma.plane.width == fLuma.plane.width && scratch->luma.plane.height == fLuma.plane.height) {
    if (fLuma.plane.samples.empty()) {
      score = 1.0;
    } else {
      const auto compare = [](const TPyramid& reference, TPyramid& other) {
        BuildPyramid(other.plane, other.halvings);
        return MsSsim(reference.plane, reference.halvings, other.plane, other.halvings);
      };
      score = 0.8 * compare(fLuma, scratch->luma) + 0.1 * compare(fCb, scratch->cb) + 0.1 * compare(fCr, scratch->cr);
    }
  }
  const std::lock_guard<std::mutex> lock(fScratchLock);
  fScratch.push_back(std::move(scratch));
  return score;
}

double PerceptualScore(const TBitmap& original, const TBitmap& candidate) {
  return TPerceptualReference(original).Score(candidate);
}

}  // namespace kelprix
