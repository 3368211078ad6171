#include "imaging/msssim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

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
// vectors of 8 floats there. Each sample is computed by the same operations
// in the same order either way (no fused multiply-add, no reordered sums),
// so the scores are the same bytes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KX_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KX_AVX2_CLONES
#endif
KX_AVX2_CLONES TSsimMeans SsimMeans(const TPlane& a, const TPlane& b) {
  if (a.width < kWindow || a.height < kWindow) return WholePlane(a, b);
  static const std::array<float, kWindow> taps = GaussianTaps();
  const int32_t w = a.width, h = a.height, ow = w - 2 * kRadius;
  // The horizontal pass of the five moments of each row, kept for the last
  // kWindow rows.
  constexpr int kMoments = 5;
  std::vector<float> ring(static_cast<size_t>(kWindow) * kMoments * ow);
  std::vector<float> da(w), db(w);
  double sumSsim = 0, sumCs = 0;
  std::vector<float> v(static_cast<size_t>(kMoments) * ow);
  for (int32_t y = 0; y < h; ++y) {
    const float* ra = &a.samples[static_cast<size_t>(y) * w];
    const float* rb = &b.samples[static_cast<size_t>(y) * w];
    for (int32_t x = 0; x < w; ++x) {
      da[x] = ra[x] - kMid;
      db[x] = rb[x] - kMid;
    }
    float* slot = &ring[static_cast<size_t>(y % kWindow) * kMoments * ow];
    float* hA = slot;
    float* hB = slot + ow;
    float* hAA = slot + 2 * ow;
    float* hBB = slot + 3 * ow;
    float* hAB = slot + 4 * ow;
    // Each sum in registers, tap by tap; the taps unrolled, so that the loop
    // over the row runs on vectors.
    for (int32_t x = 0; x < ow; ++x) {
      float sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
#pragma GCC unroll 11
      for (int k = 0; k < kWindow; ++k) {
        const float pa = da[x + k], pb = db[x + k];
        const float ta = taps[k] * pa, tb = taps[k] * pb;
        sa += ta;
        sb += tb;
        saa += ta * pa;
        sbb += tb * pb;
        sab += ta * pb;
      }
      hA[x] = sa;
      hB[x] = sb;
      hAA[x] = saa;
      hBB[x] = sbb;
      hAB[x] = sab;
    }
    if (y < kWindow - 1) continue;
    // The vertical pass for the output row whose window ends at row y.
    const float* rows[kWindow];
    for (int k = 0; k < kWindow; ++k)
      rows[k] = &ring[static_cast<size_t>((y - kWindow + 1 + k) % kWindow) * kMoments * ow];
    for (size_t i = 0; i < v.size(); ++i) {
      float sum = 0;
#pragma GCC unroll 11
      for (int k = 0; k < kWindow; ++k) sum += taps[k] * rows[k][i];
      v[i] = sum;
    }
    for (int32_t x = 0; x < ow; ++x) {
      const double ma = v[x], mb = v[ow + x];
      const double va = v[2 * ow + x] - ma * ma, vb = v[3 * ow + x] - mb * mb, cov = v[4 * ow + x] - ma * mb;
      const double cs = (2 * cov + kC2) / (va + vb + kC2);
      const double pa = ma + kMid, pb = mb + kMid;
      const double l = (2 * pa * pb + kC1) / (pa * pa + pb * pb + kC1);
      sumCs += cs;
      sumSsim += l * cs;
    }
  }
  const double n = static_cast<double>(ow) * static_cast<double>(h - 2 * kRadius);
  return {sumSsim / n, sumCs / n};
}

TPlane HalvePlane(const TPlane& plane) {
  TPlane half;
  half.width = plane.width / 2;
  half.height = plane.height / 2;
  half.samples.resize(static_cast<size_t>(half.width) * half.height);
  for (int32_t y = 0; y < half.height; ++y) {
    const float* r0 = &plane.samples[static_cast<size_t>(2 * y) * plane.width];
    const float* r1 = r0 + plane.width;
    float* out = &half.samples[static_cast<size_t>(y) * half.width];
    for (int32_t x = 0; x < half.width; ++x) out[x] = (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) * 0.25f;
  }
  return half;
}

double MsSsim(const TPlane& a, const TPlane& b) {
  // The scales that have room for a window: each halving keeps both sides
  // at least kWindow.
  int scales = 1;
  for (int32_t w = a.width / 2, h = a.height / 2; scales < 5 && w >= kWindow && h >= kWindow; w /= 2, h /= 2) ++scales;
  double weightSum = 0;
  for (int s = 0; s < scales; ++s) weightSum += kExponents[s];
  const double total = kExponents[0] + kExponents[1] + kExponents[2] + kExponents[3] + kExponents[4];
  double score = 1;
  std::optional<TPlane> ha, hb;
  const TPlane* pa = &a;
  const TPlane* pb = &b;
  for (int s = 0; s < scales; ++s) {
    const TSsimMeans m = SsimMeans(*pa, *pb);
    // Negative terms (anti-correlated structure) count as no similarity.
    const double term = std::max(0.0, s + 1 == scales ? m.ssim : m.cs);
    score *= std::pow(term, kExponents[s] * total / weightSum);
    if (s + 1 < scales) {
      TPlane na = HalvePlane(*pa), nb = HalvePlane(*pb);
      ha = std::move(na);
      hb = std::move(nb);
      pa = &*ha;
      pb = &*hb;
    }
  }
  return score;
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

TPerceptualReference::TPerceptualReference(const TBitmap& original) { SplitPlanes(original, fLuma, fCb, fCr); }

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
  SplitPlanes(candidate, scratch->luma, scratch->cb, scratch->cr);
  double score = 0;
  if (scratch->luma.width == fLuma.width && scratch->luma.height == fLuma.height) {
    score = fLuma.samples.empty()
                ? 1.0
                : 0.8 * MsSsim(fLuma, scratch->luma) + 0.1 * MsSsim(fCb, scratch->cb) + 0.1 * MsSsim(fCr, scratch->cr);
  }
  const std::lock_guard<std::mutex> lock(fScratchLock);
  fScratch.push_back(std::move(scratch));
  return score;
}

double PerceptualScore(const TBitmap& original, const TBitmap& candidate) {
  return TPerceptualReference(original).Score(candidate);
}

}  // namespace kelprix
