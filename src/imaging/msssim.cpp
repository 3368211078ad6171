#include "imaging/msssim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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
namespace {

// The sums of SSIM and of contrast-structure over the windows whose top row
// is in [first, end), of planes at least kWindow on each side.
struct TSsimSums {
  double ssim = 0;
  double cs = 0;
};

KX_AVX2_CLONES TSsimSums SsimSums(const TPlane& a, const TPlane& b, int32_t first, int32_t end) {
  static const std::array<float, kWindow> taps = GaussianTaps();
  const int32_t w = a.width, ow = w - 2 * kRadius;
  // The horizontal pass of the five moments of each row, kept for the last
  // kWindow rows.
  constexpr int kMoments = 5;
  std::vector<float> ring(static_cast<size_t>(kWindow) * kMoments * ow);
  std::vector<float> da(w), db(w);
  double sumSsim = 0, sumCs = 0;
  std::vector<float> v(static_cast<size_t>(kMoments) * ow);
  for (int32_t y = first; y < end + kWindow - 1; ++y) {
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
    if (y < first + kWindow - 1) continue;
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
  return {sumSsim, sumCs};
}

// The number of windows in planes of this size (at least kWindow each side).
double Windows(const TPlane& a) {
  return static_cast<double>(a.width - 2 * kRadius) * static_cast<double>(a.height - 2 * kRadius);
}

}  // namespace

TSsimMeans SsimMeans(const TPlane& a, const TPlane& b) {
  if (a.width < kWindow || a.height < kWindow) return WholePlane(a, b);
  const TSsimSums sums = SsimSums(a, b, 0, a.height - 2 * kRadius);
  const double n = Windows(a);
  return {sums.ssim / n, sums.cs / n};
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

// The multi-scale score from each scale's means, the first scale first.
double Combine(const std::vector<TSsimMeans>& means) {
  const int scales = static_cast<int>(means.size());
  double weightSum = 0;
  for (int s = 0; s < scales; ++s) weightSum += kExponents[s];
  const double total = kExponents[0] + kExponents[1] + kExponents[2] + kExponents[3] + kExponents[4];
  double score = 1;
  for (int s = 0; s < scales; ++s) {
    // Negative terms (anti-correlated structure) count as no similarity.
    const double term = std::max(0.0, s + 1 == scales ? means[s].ssim : means[s].cs);
    score *= std::pow(term, kExponents[s] * total / weightSum);
  }
  return score;
}

}  // namespace

double MsSsim(const TPlane& a, const TPlane& b) {
  std::vector<TPlane> ha, hb;
  BuildPyramid(a, ha);
  BuildPyramid(b, hb);
  std::vector<TSsimMeans> means;
  for (size_t s = 0; s <= ha.size(); ++s) means.push_back(s == 0 ? SsimMeans(a, b) : SsimMeans(ha[s - 1], hb[s - 1]));
  return Combine(means);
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
  const TBitmap* raster = &TrueColourRaster(source, converted);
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

namespace {

// One piece of a score's work: the windows of a pair of planes whose top
// row is in [first, end), or a pair too small for a window (`whole`).
struct TPart {
  const TPlane* a = nullptr;
  const TPlane* b = nullptr;
  int32_t first = 0;
  int32_t end = 0;
  bool whole = false;
  TSsimMeans means;  // of a whole pair
  TSsimSums sums;
  double Cost() const { return whole ? 0 : static_cast<double>(end - first) * a->width; }
  void Run() {
    if (whole)
      means = WholePlane(*a, *b);
    else
      sums = SsimSums(*a, *b, first, end);
  }
};

// Runs the parts on `threads` threads (the calling one among them), the
// largest first, each to the thread with the least work so far. Each part's
// sums are its own: the results do not depend on the threads.
void RunParts(std::vector<TPart>& parts, unsigned threads) {
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(parts.size())));
  std::vector<size_t> order(parts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return parts[x].Cost() > parts[y].Cost(); });
  std::vector<std::vector<size_t>> lists(threads);
  std::vector<double> load(threads, 0);
  for (const size_t i : order) {
    const size_t t = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    lists[t].push_back(i);
    load[t] += parts[i].Cost() + 1;
  }
  std::vector<std::exception_ptr> failures(threads);
  const auto run = [&](size_t t) {
    try {
      for (const size_t i : lists[t]) parts[i].Run();
    } catch (...) {
      failures[t] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(run, t);
    } catch (const std::system_error&) {
      run(t);  // no thread to be had: here, in turn
    }
  }
  run(0);
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

double TPerceptualReference::Compare(std::unique_ptr<TScratch> scratch, unsigned threads) const {
  double score = 0;
  if (scratch->luma.plane.width == fLuma.plane.width && scratch->luma.plane.height == fLuma.plane.height) {
    if (fLuma.plane.samples.empty()) {
      score = 1.0;
    } else {
      // Every scale of every plane is a part; the full-size luma, the
      // largest, is two (its upper and lower windows), whatever the threads.
      const std::array<std::pair<const TPyramid*, TPyramid*>, 3> pairs = {
          std::pair{&fLuma, &scratch->luma}, std::pair{&fCb, &scratch->cb}, std::pair{&fCr, &scratch->cr}};
      std::vector<TPart> parts;
      std::array<std::vector<std::pair<size_t, size_t>>, 3> partsOf;  // per plane, per scale: [begin, end) of parts
      for (size_t p = 0; p < pairs.size(); ++p) {
        const auto [reference, other] = pairs[p];
        BuildPyramid(other->plane, other->halvings);
        for (size_t s = 0; s <= reference->halvings.size(); ++s) {
          const TPlane* a = s == 0 ? &reference->plane : &reference->halvings[s - 1];
          const TPlane* b = s == 0 ? &other->plane : &other->halvings[s - 1];
          const size_t begin = parts.size();
          if (a->width < kWindow || a->height < kWindow) {
            parts.push_back({a, b, 0, 0, true});
          } else {
            const int32_t rows = a->height - 2 * kRadius;
            const int32_t split = p == 0 && s == 0 ? rows / 2 : 0;
            if (split > 0) parts.push_back({a, b, 0, split});
            parts.push_back({a, b, split, rows});
          }
          partsOf[p].emplace_back(begin, parts.size());
        }
      }
      RunParts(parts, threads);
      const double weights[3] = {0.8, 0.1, 0.1};
      for (size_t p = 0; p < pairs.size(); ++p) {
        std::vector<TSsimMeans> means;
        for (const auto [begin, end] : partsOf[p]) {
          if (parts[begin].whole) {
            means.push_back(parts[begin].means);
            continue;
          }
          TSsimSums sums;
          for (size_t i = begin; i < end; ++i) {
            sums.ssim += parts[i].sums.ssim;
            sums.cs += parts[i].sums.cs;
          }
          const double n = Windows(*parts[begin].a);
          means.push_back({sums.ssim / n, sums.cs / n});
        }
        score += weights[p] * Combine(means);
      }
    }
  }
  const std::lock_guard<std::mutex> lock(fScratchLock);
  fScratch.push_back(std::move(scratch));
  return score;
}

double TPerceptualReference::Score(const TBitmap& candidate, unsigned threads) const {
  std::unique_ptr<TScratch> scratch = TakeScratch();
  SplitPlanes(candidate, scratch->luma.plane, scratch->cb.plane, scratch->cr.plane);
  return Compare(std::move(scratch), threads);
}

double TPerceptualReference::ScoreJpeg(std::span<const uint8_t> jpeg, unsigned threads) const {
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
  return Compare(std::move(scratch), threads);
}

double PerceptualScore(const TBitmap& original, const TBitmap& candidate) {
  return TPerceptualReference(original).Score(candidate);
}

}  // namespace kelprix
