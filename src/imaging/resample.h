// Separable filtered resampling of 24-bit rasters: a horizontal pass from the
// source into an intermediate raster of the target width and the source
// height, then a vertical pass into the target. Weights are computed in
// floating point once per target column and row, then applied as integers in
// units of 1/256 and divided by their own sum, so flat areas keep their exact
// value under every kernel.
//
// The arithmetic is fixed: every target pixel is the clamped quotient of
// 32-bit integer sums described at WeightedSample below. The optimised passes
// (SIMD where the processor has it, several threads for large rasters) give
// the same bytes as the plain loops; tests/imaging/resample_test.cpp keeps a
// plain reference and compares them.
#pragma once

#include <cstdint>
#include <vector>

namespace kelprix {

class TBitmap;

using TFilterKernel = float (*)(float x);

// sin(pi x) / (pi x), each step rounded to single precision; 1 at exactly 0.
float NormalizedSinc(float x);

// The seven kernels. Each is 0 outside its default radius.
float BoxKernel(float x);       // 0.5
float TriangleKernel(float x);  // 1
float HermiteKernel(float x);   // 1
float BellKernel(float x);      // 1.5
float SplineKernel(float x);    // 2, cubic B-spline
float Lanczos3Kernel(float x);  // 3
float MitchellKernel(float x);  // 2, B = C = 1/3

struct TResampleFilter {
  TFilterKernel kernel;
  float radius;  // default radius
  const char* name;
};

inline constexpr int kResampleFilterCount = 7;
inline constexpr int kLanczos3Filter = 5;

// Filter 0..6 in the order above; raises Exception for another index.
const TResampleFilter& ResampleFilter(int index);

// One source sample of one target sample: its index, already inside the line,
// and its weight in units of 1/256.
struct TContributor {
  int32_t pixel = 0;
  int32_t weight = 0;
};
using TContributors = std::vector<TContributor>;
struct TContributorEntry {
  int32_t count = 0;
  TContributors contributors;  // the first `count` are used
  // A mean entry: every rounded weight was 0 (see BuildContributors). Its
  // weights are in units of 1/65536, its sums are taken in 64 bits, and its
  // sample is WeightedMean of them.
  bool mean = false;
};
using TContributorList = std::vector<TContributorEntry>;

// Scale of one direction: target / source when either size is 1, else
// (target - 1) / (source - 1), so the first and last pixels map onto each
// other. Both sizes must be at least 1.
float ResampleScale(int32_t sourceSize, int32_t targetSize);

// The contributors of each of the `targetSize` target samples of a line of
// `sourceSize` samples: positions within the kernel's support with a non-zero
// rounded weight, mirrored at the ends of the line (position -1 reads sample 1,
// position L reads sample L - 1). Where the support is wider than the line a
// mirrored position can still fall outside it; such positions read the nearest
// end sample instead.
//
// Reducing by several hundred times (about 512 for Lanczos-3) rounds every
// weight of a target sample to 0. Such a sample becomes a mean entry: the
// kernel-weighted mean of the line, with the kernel stretched over the share
// of the line the sample stands for and centred on it, so that reducing a line
// to one sample gives its mean under every kernel. Samples with any non-zero
// rounded weight keep the arithmetic above exactly.
TContributorList BuildContributors(TFilterKernel kernel, float radius, int32_t sourceSize, int32_t targetSize);

// The value of one channel of one target sample from its 32-bit sum and the
// sum of its weights: sum / total (truncating toward zero) when total is not 0,
// else the sum shifted right by 8 bits as an unsigned value; then clamped to
// 0..255.
uint8_t WeightedSample(int32_t sum, int32_t total);

// The sample of a mean entry from its 64-bit sum and weight total: sum / total
// truncated toward zero (0 when total is 0), clamped to 0..255.
uint8_t WeightedMean(int64_t sum, int64_t total);

// Tuning for tests and benchmarks; the program uses the defaults.
struct TResampleTuning {
  unsigned threads = 0;  // 0: one per processor (at most 8) for large rasters
  bool vector = true;    // false: the portable loops, even where SIMD is available
};

// Writes the resampled image of `source` into `target`, which is already sized
// (24 bits per pixel; other formats are converted first). Does nothing when
// either raster has a zero side. `radius` must be a positive finite number.
void ResampleInto(TFilterKernel kernel, float radius, const TBitmap& source, TBitmap& target,
                  const TResampleTuning& tuning = {});

// Replaces `source` by its resampled image of newWidth x newHeight pixels,
// 24 bits per pixel, with filter 0..6. Radius 0 means the filter's default.
// The new raster starts white, so an empty source gives a white raster.
void ResampleBitmap(int32_t newWidth, int32_t newHeight, int filter, TBitmap& source, float radius = 0,
                    const TResampleTuning& tuning = {});

}  // namespace kelprix
