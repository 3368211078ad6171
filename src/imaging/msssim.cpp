#include "imaging/msssim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/stream.h"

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

// JPEG's YCbCr of a raster, row by row: luma at full size, chroma at half
// size.
class TPlaneSplitter {
 public:
  TPlaneSplitter(int32_t w, int32_t h, TPlane& luma, TPlane& cb, TPlane& cr)
      : fWidth(w), fLuma(luma), fCb(cb), fCr(cr) {
    luma.width = w;
    luma.height = h;
    luma.samples.resize(static_cast<size_t>(w) * h);
    // A picture of one row or column keeps its chroma at full size.
    fHalve = w >= 2 && h >= 2;
    const int32_t cw = fHalve ? w / 2 : w, ch = fHalve ? h / 2 : h;
    for (TPlane* plane : {&cb, &cr}) {
      plane->width = cw;
      plane->height = ch;
      plane->samples.resize(static_cast<size_t>(cw) * ch);
    }
  }

  // Row y of 24 or 32-bit pixels (`bpp` bytes each), rows in order.
  void Row(int32_t y, const uint8_t* p, int bpp) {
    float* out = &fLuma.samples[static_cast<size_t>(y) * fWidth];
    const uint8_t* q = p;
    for (int32_t x = 0; x < fWidth; ++x, q += bpp) out[x] = 0.299f * q[2] + 0.587f * q[1] + 0.114f * q[0];
    if (!fHalve) {
      Chroma(y, p, p, bpp);
    } else if (y % 2 == 0) {
      // Kept: the caller's rows need not outlive the call.
      fPrevious.assign(p, p + static_cast<size_t>(fWidth) * bpp);
    } else if (y / 2 < fCb.height) {
      Chroma(y / 2, fPrevious.data(), p, bpp);
    }
  }

 private:
  // Chroma is linear in the samples: the chroma of each 2 x 2 block's mean
  // colour is the mean of its chroma.
  void Chroma(int32_t y, const uint8_t* r0, const uint8_t* r1, int bpp) {
    const int32_t cw = fCb.width, step = fHalve ? 2 : 1;
    float* outCb = &fCb.samples[static_cast<size_t>(y) * cw];
    float* outCr = &fCr.samples[static_cast<size_t>(y) * cw];
    for (int32_t x = 0; x < cw; ++x) {
      const size_t i = static_cast<size_t>(x) * step * bpp, j = i + static_cast<size_t>(step - 1) * bpp;
      const float scale = fHalve ? 0.25f : 1.0f;
      const float b = (fHalve ? r0[i] + r0[j] + r1[i] + r1[j] : r0[i]) * scale;
      const float g = (fHalve ? r0[i + 1] + r0[j + 1] + r1[i + 1] + r1[j + 1] : r0[i + 1]) * scale;
      const float r = (fHalve ? r0[i + 2] + r0[j + 2] + r1[i + 2] + r1[j + 2] : r0[i + 2]) * scale;
      outCb[x] = -0.168736f * r - 0.331264f * g + 0.5f * b + 128.0f;
      outCr[x] = 0.5f * r - 0.418688f * g - 0.081312f * b + 128.0f;
    }
  }

  const int32_t fWidth;
  TPlane& fLuma;
  TPlane& fCb;
  TPlane& fCr;
  bool fHalve = false;
  std::vector<uint8_t> fPrevious;
};

void SplitPlanes(const TBitmap& source, TPlane& luma, TPlane& cb, TPlane& cr) {
  std::optional<TBitmap> converted;
  const TBitmap* raster = &source;
  if (source.PixelFormat() != TPixelFormat::pf24bit && source.PixelFormat() != TPixelFormat::pf32bit) {
    converted.emplace(source);
    converted->SetPixelFormat(TPixelFormat::pf24bit);
    raster = &*converted;
  }
  const int bpp = raster->PixelFormat() == TPixelFormat::pf32bit ? 4 : 3;
  TPlaneSplitter splitter(raster->Width(), raster->Height(), luma, cb, cr);
  for (int32_t y = 0; y < raster->Height(); ++y) splitter.Row(y, raster->ScanLine(y), bpp);
}

}  // namespace

TPerceptualReference::TPerceptualReference(const TBitmap& original) {
  SplitPlanes(original, fLuma.plane, fCb.plane, fCr.plane);
  for (TPyramid* p : {&fLuma, &fCb, &fCr}) BuildPyramid(p->plane, p->halvings);
}

std::unique_ptr<TPerceptualReference::TScratch> TPerceptualReference::TakeScratch() const {
  {
    const std::lock_guard<std::mutex> lock(fScratchLock);
    if (!fScratch.empty()) {
      std::unique_ptr<TScratch> scratch = std::move(fScratch.back());
      fScratch.pop_back();
      return scratch;
    }
  }
  return std::make_unique<TScratch>();
}

double TPerceptualReference::Compare(std::unique_ptr<TScratch> scratch) const {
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

double TPerceptualReference::Score(const TBitmap& candidate) const {
  std::unique_ptr<TScratch> scratch = TakeScratch();
  SplitPlanes(candidate, scratch->luma.plane, scratch->cb.plane, scratch->cr.plane);
  return Compare(std::move(scratch));
}

double TPerceptualReference::ScoreJpeg(std::span<const uint8_t> jpeg) const {
  std::unique_ptr<TScratch> scratch = TakeScratch();
  std::optional<TPlaneSplitter> splitter;
  const bool decoded = DecodeJpegRows(
      jpeg,
      [&](int32_t w, int32_t h) { splitter.emplace(w, h, scratch->luma.plane, scratch->cb.plane, scratch->cr.plane); },
      [&](int32_t y, const uint8_t* bgr) { splitter->Row(y, bgr, 3); });
  if (!decoded) {
    // Not a colour JPEG: through a raster.
    TMemoryStream stream(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
    TJPEGImage image;
    image.LoadFromStream(stream);
    SplitPlanes(image.Bitmap(), scratch->luma.plane, scratch->cb.plane, scratch->cr.plane);
  }
  return Compare(std::move(scratch));
}

double PerceptualScore(const TBitmap& original, const TBitmap& candidate) {
  return TPerceptualReference(original).Score(candidate);
}

}  // namespace kelprix
