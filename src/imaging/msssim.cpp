#include "imaging/msssim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/pixel_memory.h"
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

// Sizes a plane's samples for n. A larger block is taken afresh and offered
// to huge pages before it is filled: the planes of a large picture would
// otherwise take tens of thousands of page faults.
void SizeSamples(std::vector<float>& samples, size_t n) {
  if (samples.capacity() < n) {
    std::vector<float>().swap(samples);
    samples.reserve(n);
    AdviseHugePages(samples.data(), n * sizeof(float));
  }
  samples.resize(n);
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

// The output columns taken at a time: the ring of one strip's moments
// (kWindow rows of kMoments x kStrip floats) stays in the core's own cache
// instead of streaming a whole row's from memory for every output row.
constexpr int32_t kStrip = 1024;
constexpr int kMoments = 5;
// The distance between the moments' rows (a multiple of 4 KiB would put
// every row in the same cache sets), and between the ring's rows of
// moments: constants, so that the vertical pass needs one pointer for its
// kWindow rows.
constexpr size_t kStride = kStrip + 16;
constexpr size_t kRingRow = kMoments * kStride;
constexpr size_t kRingRows = 3 * kWindow;

using TFloat4 = float __attribute__((vector_size(16)));
using TFloat8 = float __attribute__((vector_size(32)));
// Four doubles (two vectors of two without AVX).
using TDouble4 = double __attribute__((vector_size(32)));
constexpr size_t kLanes = 8;

const std::array<float, kWindow> kTaps = GaussianTaps();

// Each step of the window below is a small function of its own, so that
// its loop keeps its pointers and taps in registers.

// The five products of n pairs of samples (each taken about kMid) into
// `out`: a, b, a * a, b * b, a * b, `stride` apart.
KX_AVX2_CLONES void Products(const float* __restrict a, const float* __restrict b, int32_t n, float* __restrict out,
                             size_t stride) {
  float* __restrict pA = out;
  float* __restrict pB = out + stride;
  float* __restrict pAA = out + 2 * stride;
  float* __restrict pBB = out + 3 * stride;
  float* __restrict pAB = out + 4 * stride;
  for (int32_t x = 0; x < n; ++x) {
    const float da = a[x] - kMid, db = b[x] - kMid;
    pA[x] = da;
    pB[x] = db;
    pAA[x] = da * da;
    pBB[x] = db * db;
    pAB[x] = da * db;
  }
}

// The window's taps are symmetric: each pair of samples as far either side
// of the centre is added before its one product, the centre's product first.
inline float Taps(const std::array<float, kWindow>& t, float c, float s0, float s1, float s2, float s3, float s4) {
  return t[kRadius] * c + t[0] * s0 + t[1] * s1 + t[2] * s2 + t[3] * s3 + t[4] * s4;
}

// The horizontal pass over n windows of a row of kWindow - 1 + n samples.
KX_AVX2_CLONES void Horizontal(const float* __restrict in, int32_t n, float* __restrict out) {
  const std::array<float, kWindow> taps = kTaps;
  for (int32_t x = 0; x < n; ++x) {
    const float* p = in + x;
    out[x] = Taps(taps, p[5], p[0] + p[10], p[1] + p[9], p[2] + p[8], p[3] + p[7], p[4] + p[6]);
  }
}

// The vertical pass of n sums over kWindow rows (from `top`, kRingRow
// apart) into `out`. Four vectors of sums at a time, to keep the adder busy.
KX_AVX2_CLONES void Vertical(const float* top, size_t n, float* __restrict out) {
  const auto r = [top](int k) { return top + k * kRingRow; };
  TFloat8 t0, t1, t2, t3, t4, t5;
  // Each tap in every lane (through a reference: a vector returned by value
  // would change the call's conventions between the two builds).
  const auto broadcast = [](float t, TFloat8& v) { v = TFloat8{t, t, t, t, t, t, t, t}; };
  broadcast(kTaps[0], t0);
  broadcast(kTaps[1], t1);
  broadcast(kTaps[2], t2);
  broadcast(kTaps[3], t3);
  broadcast(kTaps[4], t4);
  broadcast(kTaps[5], t5);
  const auto load = [](const float* p, TFloat8& v) { std::memcpy(&v, p, sizeof v); };
  size_t i = 0;
  for (; i + 4 * kLanes <= n; i += 4 * kLanes) {
    TFloat8 sum[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const size_t o = i + j * kLanes;
      TFloat8 v[kWindow];
#pragma GCC unroll 11
      for (int k = 0; k < kWindow; ++k) load(r(k) + o, v[k]);
      sum[j] = t5 * v[5] + t0 * (v[0] + v[10]) + t1 * (v[1] + v[9]) + t2 * (v[2] + v[8]) + t3 * (v[3] + v[7]) +
               t4 * (v[4] + v[6]);
    }
    std::memcpy(out + i, sum, sizeof sum);
  }
  const std::array<float, kWindow> taps = kTaps;
  for (; i < n; ++i)
    out[i] = Taps(taps, r(5)[i], r(0)[i] + r(10)[i], r(1)[i] + r(9)[i], r(2)[i] + r(8)[i], r(3)[i] + r(7)[i],
                  r(4)[i] + r(6)[i]);
}

// The SSIM and contrast-structure terms of n windows from their moments
// (`v`: a, b, aa, bb, ab, `stride` apart), added to `sums`: four running
// sums of each, one per lane (the windows' terms are added in four
// interleaved orders instead of one: a difference in the last bits of a
// double only), then the SSIM's tail, then the contrast-structure's.
KX_AVX2_CLONES void Terms(const float* __restrict v, size_t stride, int32_t n, double* __restrict sums) {
  const float* vA = v;
  const float* vB = v + stride;
  const float* vAA = v + 2 * stride;
  const float* vBB = v + 3 * stride;
  const float* vAB = v + 4 * stride;
  TDouble4 sumSsim, sumCs;
  std::memcpy(&sumSsim, sums, sizeof sumSsim);
  std::memcpy(&sumCs, sums + 4, sizeof sumCs);
  const TDouble4 c1 = {kC1, kC1, kC1, kC1}, c2 = {kC2, kC2, kC2, kC2};
  const TDouble4 mid = {kMid, kMid, kMid, kMid};
  // Four floats widened (through a reference: a vector returned by value
  // would change the call's conventions between the two builds).
  const auto load = [](const float* p, TDouble4& out) {
    TFloat4 f;
    std::memcpy(&f, p, sizeof f);
    out = __builtin_convertvector(f, TDouble4);
  };
  int32_t x = 0;
  for (; x + 4 <= n; x += 4) {
    TDouble4 ma, mb, aa, bb, ab;
    load(vA + x, ma);
    load(vB + x, mb);
    load(vAA + x, aa);
    load(vBB + x, bb);
    load(vAB + x, ab);
    const TDouble4 va = aa - ma * ma, vb = bb - mb * mb, cov = ab - ma * mb;
    const TDouble4 cs = (2 * cov + c2) / (va + vb + c2);
    const TDouble4 pa = ma + mid, pb = mb + mid;
    const TDouble4 l = (2 * pa * pb + c1) / (pa * pa + pb * pb + c1);
    sumCs += cs;
    sumSsim += l * cs;
  }
  std::memcpy(sums, &sumSsim, sizeof sumSsim);
  std::memcpy(sums + 4, &sumCs, sizeof sumCs);
  for (; x < n; ++x) {
    const double ma = vA[x], mb = vB[x];
    const double va = vAA[x] - ma * ma, vb = vBB[x] - mb * mb, cov = vAB[x] - ma * mb;
    const double cs = (2 * cov + kC2) / (va + vb + kC2);
    const double pa = ma + kMid, pb = mb + kMid;
    const double l = (2 * pa * pb + kC1) / (pa * pa + pb * pb + kC1);
    sums[8] += l * cs;
    sums[9] += cs;
  }
}

TSsimSums SsimSums(const TPlane& a, const TPlane& b, int32_t first, int32_t end) {
  const int32_t w = a.width, ow = w - 2 * kRadius;
  const int32_t sw = std::min(ow, kStrip);
  // The horizontal pass of the five moments of each row of a strip, one row
  // after another; the last kWindow - 1 rows go back to the start when it
  // is full.
  std::vector<float> ring(kRingRows * kRingRow);
  // One row's products (Products), kWindow - 1 + sw of each.
  const size_t ps = static_cast<size_t>(sw) + kWindow - 1 + 16;
  std::vector<float> products(kMoments * ps);
  std::vector<float> v(kMoments * kStride);
  double sums[10] = {};
  for (int32_t x0 = 0; x0 < ow; x0 += sw) {
    const int32_t n = std::min(sw, ow - x0);
    size_t next = 0;
    for (int32_t y = first; y < end + kWindow - 1; ++y) {
      if (next == kRingRows) {
        std::copy(ring.end() - (kWindow - 1) * kRingRow, ring.end(), ring.begin());
        next = kWindow - 1;
      }
      Products(&a.samples[static_cast<size_t>(y) * w + x0], &b.samples[static_cast<size_t>(y) * w + x0],
               n + kWindow - 1, products.data(), ps);
      float* row = &ring[next++ * kRingRow];
      for (int m = 0; m < kMoments; ++m) Horizontal(&products[m * ps], n, row + m * kStride);
      if (y < first + kWindow - 1) continue;
      // The vertical pass for the output row whose window ends at row y.
      const float* top = &ring[(next - kWindow) * kRingRow];
      for (int m = 0; m < kMoments; ++m) Vertical(top + m * kStride, static_cast<size_t>(n), &v[m * kStride]);
      Terms(v.data(), kStride, n, sums);
    }
  }
  return {sums[0] + sums[1] + sums[2] + sums[3] + sums[8], sums[4] + sums[5] + sums[6] + sums[7] + sums[9]};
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
  SizeSamples(half.samples, static_cast<size_t>(half.width) * half.height);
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
    SizeSamples(luma.samples, static_cast<size_t>(w) * h);
    // A picture of one row or column keeps its chroma at full size.
    fHalve = w >= 2 && h >= 2;
    const int32_t cw = fHalve ? w / 2 : w, ch = fHalve ? h / 2 : h;
    for (TPlane* plane : {&cb, &cr}) {
      plane->width = cw;
      plane->height = ch;
      SizeSamples(plane->samples, static_cast<size_t>(cw) * ch);
    }
  }

  // Row y of 24 or 32-bit pixels (`bpp` bytes each), rows in order.
  void Row(int32_t y, const uint8_t* p, int bpp) {
    float* out = &fLuma.samples[static_cast<size_t>(y) * fWidth];
    // The pixel's size a constant in each loop, so that it runs on vectors.
    if (bpp == 3)
      Luma<3>(p, out, fWidth);
    else
      Luma<4>(p, out, fWidth);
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
  // Each channel's weighted value, looked up (the same floats as the
  // products: a sample is one of 256 values).
  struct TLumaTables {
    std::array<float, 256> r, g, b;
    TLumaTables() {
      for (int v = 0; v < 256; ++v) {
        r[v] = 0.299f * v;
        g[v] = 0.587f * v;
        b[v] = 0.114f * v;
      }
    }
  };

  template <int kBpp>
  static void Luma(const uint8_t* __restrict p, float* __restrict out, int32_t w) {
    static const TLumaTables tables;
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* q = p + static_cast<size_t>(x) * kBpp;
      out[x] = tables.r[q[2]] + tables.g[q[1]] + tables.b[q[0]];
    }
  }

  // Chroma is linear in the samples: the chroma of each 2 x 2 block's mean
  // colour is the mean of its chroma.
  void Chroma(int32_t y, const uint8_t* r0, const uint8_t* r1, int bpp) {
    const int32_t cw = fCb.width;
    float* outCb = &fCb.samples[static_cast<size_t>(y) * cw];
    float* outCr = &fCr.samples[static_cast<size_t>(y) * cw];
    if (!fHalve)
      bpp == 3 ? ChromaRow<3, false>(r0, r1, outCb, outCr, cw) : ChromaRow<4, false>(r0, r1, outCb, outCr, cw);
    else if (bpp == 3)
      ChromaRow<3, true>(r0, r1, outCb, outCr, cw);
    else
      ChromaRow<4, true>(r0, r1, outCb, outCr, cw);
  }

  template <int kBpp, bool kHalve>
  static void ChromaRow(const uint8_t* __restrict r0, const uint8_t* __restrict r1, float* __restrict outCb,
                        float* __restrict outCr, int32_t cw) {
    constexpr int step = kHalve ? 2 : 1;
    constexpr float scale = kHalve ? 0.25f : 1.0f;
    for (int32_t x = 0; x < cw; ++x) {
      const size_t i = static_cast<size_t>(x) * step * kBpp, j = i + static_cast<size_t>(step - 1) * kBpp;
      const float b = (kHalve ? r0[i] + r0[j] + r1[i] + r1[j] : r0[i]) * scale;
      const float g = (kHalve ? r0[i + 1] + r0[j + 1] + r1[i + 1] + r1[j + 1] : r0[i + 1]) * scale;
      const float r = (kHalve ? r0[i + 2] + r0[j + 2] + r1[i + 2] + r1[j + 2] : r0[i + 2]) * scale;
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
