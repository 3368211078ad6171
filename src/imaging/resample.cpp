#include "imaging/resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "imaging/resample_p.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/pixel_memory.h"

namespace kelprix {

namespace {

// The weights' floating-point steps were designed for the x87's extended
// precision: intermediate results are formed in it and rounded to single
// precision where a value is stored. long double is that format on x86, so
// the weights come out the same to the last bit; elsewhere it is at least
// double, which differs only in rare double-rounding cases.
using TReal = long double;

inline float Single(TReal v) { return static_cast<float>(v); }

constexpr TReal kPi = 3.141592653589793238462643383279502884L;

}  // namespace

float NormalizedSinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float y = Single(TReal{x} * kPi);
  return Single(std::sin(TReal{y}) / y);
}

float BoxKernel(float x) { return (x > -0.5f && x <= 0.5f) ? 1.0f : 0.0f; }

float TriangleKernel(float x) {
  const TReal a = std::fabs(TReal{x});
  return a < 1 ? Single(1 - a) : 0.0f;
}

float HermiteKernel(float x) {
  const TReal a = std::fabs(TReal{x});
  return a < 1 ? Single((2 * a - 3) * a * a + 1) : 0.0f;
}

float BellKernel(float x) {
  const TReal a = std::fabs(TReal{x});
  if (a < 0.5L) return Single(0.75L - a * a);
  if (a < 1.5L) return Single(0.5L * (a - 1.5L) * (a - 1.5L));
  return 0.0f;
}

float SplineKernel(float x) {
  const TReal a = std::fabs(TReal{x});
  const TReal t = Single(a * a);
  if (a < 1) return Single(0.5L * t * a - t + 2.0L / 3.0L);
  if (a < 2) return Single((2 - a) * (2 - a) * (2 - a) / 6);
  return 0.0f;
}

float Lanczos3Kernel(float x) {
  const float a = std::fabs(x);
  if (a >= 3.0f) return 0.0f;
  return Single(TReal{NormalizedSinc(a)} * NormalizedSinc(Single(TReal{a} / 3)));
}

float MitchellKernel(float x) {
  const TReal a = std::fabs(TReal{x});
  const TReal t = Single(a * a);
  if (a < 1) return Single((7 * t * a - 12 * t + 16.0L / 3.0L) / 6);
  if (a < 2) return Single((-7.0L / 3.0L * t * a + 12 * t - 20 * a + 32.0L / 3.0L) / 6);
  return 0.0f;
}

namespace {

const TResampleFilter kFilters[kResampleFilterCount] = {
    {BoxKernel, 0.5f, "Box"},          {TriangleKernel, 1.0f, "Triangle"}, {HermiteKernel, 1.0f, "Hermite"},
    {BellKernel, 1.5f, "Bell"},        {SplineKernel, 2.0f, "Spline"},     {Lanczos3Kernel, 3.0f, "Lanczos3"},
    {MitchellKernel, 2.0f, "Mitchell"}};

// How far from 0 the kernel can be non-zero: its default radius for our seven,
// unknown (0) for any other function.
float KernelReach(TFilterKernel kernel) {
  for (const TResampleFilter& f : kFilters)
    if (f.kernel == kernel) return f.radius;
  return 0.0f;
}

// Position j of a line of length n mirrored into the line; where the mirror
// image is still outside (supports wider than the line) the nearest end.
inline int32_t MirrorIntoLine(int64_t j, int32_t n) {
  if (j < 0)
    j = -j;
  else if (j >= n)
    j = int64_t{n} - j + n - 1;
  return static_cast<int32_t>(std::clamp<int64_t>(j, 0, n - 1));
}

// Weights of a mean entry, in units of 1/65536: with 64-bit sums, fine enough
// that their rounding moves no mean by a level, whatever the line's length.
constexpr TReal kMeanUnit = 65536;

// The contributors of target sample i of `targetSize` when all its rounded
// weights are 0. Each target sample stands for an equal share of the line; the
// kernel, stretched to that share, is centred on the share's middle and weighs
// every sample of the line it reaches. The sample is then the kernel-weighted
// mean of the line (a line reduced to one sample: its mean, for any symmetric
// kernel). Positions outside the line are not weighed, so no end of the line
// counts twice.
void AddMeanContributors(TFilterKernel kernel, float radius, float reach, int32_t sourceSize, int32_t targetSize,
                         int32_t i, TContributors& out) {
  const TReal share = static_cast<TReal>(sourceSize) / targetSize;
  const TReal centre = (static_cast<TReal>(i) + 0.5L) * share - 0.5L;
  const TReal support = (reach > 0 ? std::min(radius, reach) : radius) * share;
  const auto first = static_cast<int32_t>(std::max<TReal>(0, std::floor(centre - support)));
  const auto last = static_cast<int32_t>(std::min<TReal>(sourceSize - 1, std::ceil(centre + support)));
  for (int32_t j = first; j <= last; ++j) {
    const TReal k = kernel(Single((centre - j) / share));
    const auto w = static_cast<int32_t>(std::lrint(k * kMeanUnit));
    if (w != 0) out.push_back({j, w});
  }
  // Only a kernel that is 0 across its whole reach gets here.
  if (out.empty()) out.push_back({MirrorIntoLine(std::llrint(centre), sourceSize), 1});
}

}  // namespace

const TResampleFilter& ResampleFilter(int index) {
  if (index < 0 || index >= kResampleFilterCount) throw Exception(Format(msg::kResampleFilter, index));
  return kFilters[index];
}

float ResampleScale(int32_t sourceSize, int32_t targetSize) {
  if (sourceSize == 1 || targetSize == 1) return Single(static_cast<TReal>(targetSize) / sourceSize);
  return Single(static_cast<TReal>(targetSize - 1) / (sourceSize - 1));
}

TContributorList BuildContributors(TFilterKernel kernel, float radius, int32_t sourceSize, int32_t targetSize) {
  TContributorList list(static_cast<size_t>(std::max(targetSize, 0)));
  if (sourceSize <= 0 || targetSize <= 0) return list;
  const float scale = ResampleScale(sourceSize, targetSize);
  const bool reducing = scale < 1.0f;
  const float support = reducing ? Single(TReal{radius} / scale) : radius;
  // Positions farther from the centre than the kernel reaches weigh exactly 0
  // and would be skipped anyway; not visiting them bounds the work when a
  // radius wider than the kernel is asked for. The margin of one sample
  // covers the rounding of the kernel's argument.
  const float reach = KernelReach(kernel);
  const TReal span = reach > 0 ? (reducing ? TReal{reach} / scale : TReal{reach}) + 1 : 0;

  auto argument = [&](float centre, int64_t j) -> float {
    if (reducing) return Single((TReal{centre} - static_cast<TReal>(j)) * scale);
    return Single(TReal{centre} - static_cast<TReal>(j));
  };

  for (int32_t i = 0; i < targetSize; ++i) {
    TContributorEntry& entry = list[static_cast<size_t>(i)];
    const float centre = Single(static_cast<TReal>(i) / scale);
    TReal lo = std::floor(TReal{centre} - support), hi = std::ceil(TReal{centre} + support);
    if (span > 0) {
      lo = std::max(lo, std::floor(TReal{centre} - span));
      hi = std::min(hi, std::ceil(TReal{centre} + span));
    }
    // Only a kernel of unknown reach with an absurd radius gets near these
    // bounds; they keep the conversion to an integer defined.
    constexpr TReal kFar = TReal{1} * (int64_t{1} << 40);
    const auto first = static_cast<int64_t>(std::clamp(lo, -kFar, kFar));
    const auto last = static_cast<int64_t>(std::clamp(hi, -kFar, kFar));
    for (int64_t j = first; j <= last; ++j) {
      const TReal k = kernel(argument(centre, j));
      const auto w = static_cast<int32_t>(std::lrint(reducing ? k * scale * 256 : k * 256));
      if (w != 0) entry.contributors.push_back({MirrorIntoLine(j, sourceSize), w});
    }
    if (entry.contributors.empty()) {
      // Every weight rounded to 0: a reduction of several hundred times.
      entry.mean = true;
      AddMeanContributors(kernel, radius, reach, sourceSize, targetSize, i, entry.contributors);
    }
    entry.count = static_cast<int32_t>(entry.contributors.size());
  }
  return list;
}

uint8_t WeightedSample(int32_t sum, int32_t total) {
  int64_t v;
  if (total != 0)
    v = int64_t{sum} / total;
  else
    v = static_cast<uint32_t>(sum) >> 8;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

uint8_t WeightedMean(int64_t sum, int64_t total) {
  const int64_t v = total != 0 ? sum / total : 0;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

namespace resample_detail {

// A window qualifies for the SIMD passes when
//  - every merged weight fits in 16 bits (the multiply-add takes 16-bit pairs);
//  - its positive and its negative weights, times 255, each stay below 2^24,
//    so every sum is exact as a float;
//  - its total lies in 1 .. 4096.
// Then q = sum / total is found as trunc(sum * (1/total) + 2^-13) in single
// precision: for the quotients that survive the clamp (below 256) the two
// roundings move q by less than 2^-15 * 1.5, the bias lifts exact integers
// clear of that error, and a fraction of at least 1/total >= 2^-12 below the
// next integer stays below it. Negative quotients come out below 1 and clamp
// to 0; those of 256 and more stay at 256 or more and clamp to 255.
TPassPlan PlanPass(const TContributorList& list) {
  TPassPlan plan;
  plan.windows.resize(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const TContributorEntry& entry = list[i];
    TWindow& w = plan.windows[i];
    int32_t lo = std::numeric_limits<int32_t>::max(), hi = -1;
    for (int32_t k = 0; k < entry.count; ++k) {
      lo = std::min(lo, entry.contributors[static_cast<size_t>(k)].pixel);
      hi = std::max(hi, entry.contributors[static_cast<size_t>(k)].pixel);
    }
    if (hi < lo) {
      // No contributors: an empty window with total 0 (sum 0).
      w.start = 0;
      w.length = 0;
      w.offset = plan.weights.size();
      plan.fast = false;
      continue;
    }
    w.start = lo;
    w.length = hi - lo + 1;
    w.offset = plan.weights.size();
    plan.weights.resize(w.offset + static_cast<size_t>(w.length), 0);
    uint32_t total = 0;
    for (int32_t k = 0; k < entry.count; ++k) {
      const TContributor& c = entry.contributors[static_cast<size_t>(k)];
      int32_t& slot = plan.weights[w.offset + static_cast<size_t>(c.pixel - lo)];
      slot = static_cast<int32_t>(static_cast<uint32_t>(slot) + static_cast<uint32_t>(c.weight));
      total += static_cast<uint32_t>(c.weight);
    }
    w.total = static_cast<int32_t>(total);
    if (entry.mean) {
      // Mean windows take the portable loops with their 64-bit sums.
      w.mean = true;
      for (int32_t k = 0; k < entry.count; ++k) w.meanTotal += entry.contributors[static_cast<size_t>(k)].weight;
      plan.mean = true;
      plan.fast = false;
      plan.work += static_cast<uint64_t>(w.length);
      continue;
    }
    int64_t positive = 0, negative = 0;
    bool narrow = true;
    for (int32_t k = 0; k < w.length; ++k) {
      const int32_t v = plan.weights[w.offset + static_cast<size_t>(k)];
      narrow = narrow && v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max();
      (v > 0 ? positive : negative) += v > 0 ? v : -int64_t{v};
    }
    const bool fast = narrow && w.total >= 1 && w.total <= 4096 && positive * 255 < (int64_t{1} << 24) &&
                      negative * 255 < (int64_t{1} << 24);
    plan.fast = plan.fast && fast;
    w.reciprocal = fast ? static_cast<float>(1.0 / w.total) : 0.0f;
    plan.work += static_cast<uint64_t>(w.length);
  }
  return plan;
}

}  // namespace resample_detail

namespace {

using namespace resample_detail;

// Runs body(worker, begin, end) over [0, count) in chunks of `chunk` items on
// `threads` workers, the calling thread being worker 0. When a thread cannot
// be started the others share its part.
template <class Body>
void ForEachChunk(int32_t count, int32_t chunk, unsigned threads, const Body& body) {
  std::atomic<int32_t> next{0};
  auto work = [&](unsigned worker) {
    for (;;) {
      const int32_t begin = next.fetch_add(chunk);
      if (begin >= count) return;
      body(worker, begin, std::min(count, begin + chunk));
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work, t);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::thread& t : helpers) t.join();
}

// Workers for a pass of `work` multiply-adds: threads pay off from a few
// million on.
unsigned WorkersFor(uint64_t work, const TResampleTuning& tuning) {
  unsigned n = tuning.threads;
  if (n == 0) {
    n = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    if (work < (uint64_t{1} << 21)) n = 1;
  }
  return std::max(1u, n);
}

// The portable horizontal pass over rows y0 .. y1 - 1.
void HorizontalRows(const TPassPlan& plan, const uint8_t* const* srcRows, uint8_t* inter, size_t interStride,
                    int32_t y0, int32_t y1) {
  for (int32_t y = y0; y < y1; ++y) {
    const uint8_t* src = srcRows[y];
    uint8_t* out = inter + static_cast<size_t>(y) * interStride;
    for (const TWindow& w : plan.windows) {
      const int32_t* weight = plan.weights.data() + w.offset;
      const uint8_t* p = src + static_cast<size_t>(w.start) * 3;
      if (w.mean) {
        int64_t b = 0, g = 0, r = 0;
        for (int32_t k = 0; k < w.length; ++k, p += 3) {
          b += int64_t{p[0]} * weight[k];
          g += int64_t{p[1]} * weight[k];
          r += int64_t{p[2]} * weight[k];
        }
        out[0] = WeightedMean(b, w.meanTotal);
        out[1] = WeightedMean(g, w.meanTotal);
        out[2] = WeightedMean(r, w.meanTotal);
        out += 3;
        continue;
      }
      uint32_t b = 0, g = 0, r = 0;
      for (int32_t k = 0; k < w.length; ++k, p += 3) {
        const auto wk = static_cast<uint32_t>(weight[k]);
        b += p[0] * wk;
        g += p[1] * wk;
        r += p[2] * wk;
      }
      out[0] = WeightedSample(static_cast<int32_t>(b), w.total);
      out[1] = WeightedSample(static_cast<int32_t>(g), w.total);
      out[2] = WeightedSample(static_cast<int32_t>(r), w.total);
      out += 3;
    }
  }
}

// The portable vertical pass over target rows j0 .. j1 - 1; `sums` holds one
// row of 32-bit sums, `meanSums` (needed when the plan has mean windows) one
// row of 64-bit sums.
void VerticalRows(const TPassPlan& plan, const uint8_t* inter, size_t interStride, int32_t rowBytes,
                  uint8_t* const* dstRows, int32_t j0, int32_t j1, uint32_t* sums, int64_t* meanSums) {
  for (int32_t j = j0; j < j1; ++j) {
    const TWindow& w = plan.windows[static_cast<size_t>(j)];
    if (w.mean) {
      std::fill(meanSums, meanSums + rowBytes, int64_t{0});
      for (int32_t k = 0; k < w.length; ++k) {
        const int64_t wk = plan.weights[w.offset + static_cast<size_t>(k)];
        if (wk == 0) continue;
        const uint8_t* row = inter + static_cast<size_t>(w.start + k) * interStride;
        for (int32_t x = 0; x < rowBytes; ++x) meanSums[x] += row[x] * wk;
      }
      uint8_t* out = dstRows[j];
      for (int32_t x = 0; x < rowBytes; ++x) out[x] = WeightedMean(meanSums[x], w.meanTotal);
      continue;
    }
    std::fill(sums, sums + rowBytes, 0u);
    for (int32_t k = 0; k < w.length; ++k) {
      const auto wk = static_cast<uint32_t>(plan.weights[w.offset + static_cast<size_t>(k)]);
      if (wk == 0) continue;
      const uint8_t* row = inter + static_cast<size_t>(w.start + k) * interStride;
      for (int32_t x = 0; x < rowBytes; ++x) sums[x] += row[x] * wk;
    }
    uint8_t* out = dstRows[j];
    for (int32_t x = 0; x < rowBytes; ++x) out[x] = WeightedSample(static_cast<int32_t>(sums[x]), w.total);
  }
}

std::vector<int16_t> PackHorizontalWeights(const TPassPlan& plan, std::vector<size_t>& offsets) {
  std::vector<int16_t> packed;
  offsets.resize(plan.windows.size());
  for (size_t i = 0; i < plan.windows.size(); ++i) {
    const TWindow& w = plan.windows[i];
    offsets[i] = packed.size();
    for (int32_t g = 0; g < w.length; g += 4) {
      int16_t q[4];
      for (int32_t k = 0; k < 4; ++k)
        q[k] = g + k < w.length ? static_cast<int16_t>(plan.weights[w.offset + static_cast<size_t>(g + k)]) : 0;
      for (int half = 0; half < 2; ++half)
        for (int rep = 0; rep < 4; ++rep) {
          packed.push_back(q[half * 2]);
          packed.push_back(q[half * 2 + 1]);
        }
    }
  }
  return packed;
}

// The non-zero weights of each window of a vertical pass, paired.
void PairRows(const TPassPlan& plan, std::vector<TRowPair>& pairs, std::vector<size_t>& offsets) {
  offsets.assign(plan.windows.size() + 1, 0);
  for (size_t j = 0; j < plan.windows.size(); ++j) {
    const TWindow& w = plan.windows[j];
    offsets[j] = pairs.size();
    bool open = false;
    for (int32_t k = 0; k < w.length; ++k) {
      const int32_t wk = plan.weights[w.offset + static_cast<size_t>(k)];
      if (wk == 0) continue;
      const int32_t row = w.start + k;
      const uint32_t half = static_cast<uint32_t>(wk) & 0xFFFF;
      if (!open) {
        pairs.push_back({row, row, static_cast<int32_t>(half)});
      } else {
        TRowPair& p = pairs.back();
        p.rowB = row;
        p.weights = static_cast<int32_t>(static_cast<uint32_t>(p.weights) | (half << 16));
      }
      open = !open;
    }
  }
  offsets.back() = pairs.size();
}

constexpr int32_t kRowChunk = 8;

}  // namespace

void ResampleInto(TFilterKernel kernel, float radius, const TBitmap& source, TBitmap& target,
                  const TResampleTuning& tuning) {
  if (!(radius > 0.0f) || !std::isfinite(radius)) throw Exception(Format(msg::kResampleRadius, double{radius}));
  const int32_t ws = source.Width(), hs = source.Height();
  const int32_t wt = target.Width(), ht = target.Height();
  if (ws == 0 || hs == 0 || wt == 0 || ht == 0) return;

  TBitmap src = source;  // shares the pixels unless a conversion is needed
  src.SetPixelFormat(TPixelFormat::pf24bit);
  target.SetPixelFormat(TPixelFormat::pf24bit);

  const bool simd = tuning.vector && HaveAvx2();

  // The intermediate raster, Wt x Hs, in a buffer of our own: rows padded to
  // 32 bytes with at least one spare byte, which the SIMD passes use to store
  // whole 32-bit pixels and read whole vectors.
  CheckRasterSize(wt, hs);
  const size_t rowBytes = static_cast<size_t>(wt) * 3;
  const size_t interStride = (rowBytes + 1 + 31) / 32 * 32;
  uint64_t interBytes = 0;
  if (!CheckedMul(interStride, static_cast<uint64_t>(hs), &interBytes))
    throw EPictureTooLarge(
        Format(msg::kPictureTooLarge, unsigned(wt), unsigned(hs), static_cast<unsigned long long>(MaxPixels())));
  auto inter = AllocatePixelBuffer(static_cast<size_t>(interBytes));

  std::vector<const uint8_t*> srcRows(static_cast<size_t>(hs));
  for (int32_t y = 0; y < hs; ++y) srcRows[static_cast<size_t>(y)] = src.ConstScanLine(y);

  {
    const TPassPlan plan = PlanPass(BuildContributors(kernel, radius, ws, wt));
    const unsigned workers = WorkersFor(plan.work * static_cast<uint64_t>(hs), tuning);
    if (simd && plan.fast) {
      std::vector<size_t> offsets;
      const std::vector<int16_t> packed = PackHorizontalWeights(plan, offsets);
      THorizontalArgs args;
      args.plan = &plan;
      args.packed = packed.data();
      args.packedOffset = offsets.data();
      args.srcRows = srcRows.data();
      args.srcWidth = ws;
      args.inter = inter.get();
      args.interStride = interStride;
      const size_t scratchBytes = HorizontalScratchBytes(ws);
      std::vector<std::unique_ptr<uint8_t[]>> scratch(workers);
      for (auto& s : scratch) s = std::make_unique<uint8_t[]>(scratchBytes);
      ForEachChunk(hs, kRowChunk, workers, [&](unsigned worker, int32_t y0, int32_t y1) {
        HorizontalRowsAvx2(args, y0, y1, scratch[worker].get());
      });
    } else {
      ForEachChunk(hs, kRowChunk, workers, [&](unsigned, int32_t y0, int32_t y1) {
        HorizontalRows(plan, srcRows.data(), inter.get(), interStride, y0, y1);
      });
    }
    // The padding is read by the vertical SIMD pass; give it defined bytes.
    for (int32_t y = 0; y < hs; ++y)
      std::fill(inter.get() + static_cast<size_t>(y) * interStride + rowBytes,
                inter.get() + static_cast<size_t>(y + 1) * interStride, uint8_t{0});
  }
  src = TBitmap();
  srcRows.clear();

  std::vector<uint8_t*> dstRows(static_cast<size_t>(ht));
  for (int32_t j = 0; j < ht; ++j) dstRows[static_cast<size_t>(j)] = target.ScanLine(j);
  const TPassPlan plan = PlanPass(BuildContributors(kernel, radius, hs, ht));
  const unsigned workers = WorkersFor(plan.work * rowBytes, tuning);
  if (simd && plan.fast) {
    std::vector<TRowPair> pairs;
    std::vector<size_t> offsets;
    PairRows(plan, pairs, offsets);
    TVerticalArgs args;
    args.plan = &plan;
    args.pairs = pairs.data();
    args.pairOffset = offsets.data();
    args.inter = inter.get();
    args.interStride = interStride;
    args.rowBytes = static_cast<int32_t>(rowBytes);
    args.dstRows = dstRows.data();
    ForEachChunk(ht, kRowChunk, workers, [&](unsigned, int32_t j0, int32_t j1) { VerticalRowsAvx2(args, j0, j1); });
  } else {
    std::vector<std::unique_ptr<uint32_t[]>> sums(workers);
    std::vector<std::unique_ptr<int64_t[]>> meanSums(workers);
    for (auto& s : sums) s = std::make_unique_for_overwrite<uint32_t[]>(rowBytes);
    if (plan.mean)
      for (auto& s : meanSums) s = std::make_unique_for_overwrite<int64_t[]>(rowBytes);
    ForEachChunk(ht, kRowChunk, workers, [&](unsigned worker, int32_t j0, int32_t j1) {
      VerticalRows(plan, inter.get(), interStride, static_cast<int32_t>(rowBytes), dstRows.data(), j0, j1,
                   sums[worker].get(), meanSums[worker].get());
    });
  }
}

void ResampleBitmap(int32_t newWidth, int32_t newHeight, int filter, TBitmap& source, float radius,
                    const TResampleTuning& tuning) {
  const TResampleFilter& f = ResampleFilter(filter);
  if (radius == 0.0f) radius = f.radius;
  TBitmap target;
  target.SetPixelFormat(TPixelFormat::pf24bit);
  target.SetSize(newWidth, newHeight);
  source.SetPixelFormat(TPixelFormat::pf24bit);
  ResampleInto(f.kernel, radius, source, target, tuning);
  source.Assign(target);
}

}  // namespace kelprix
