// Private to the resampler: the per-pass plan its optimised loops run on, and
// the SIMD passes (resample_avx2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/resample.h"

namespace kelprix::resample_detail {

// One target sample of a pass: its contributors merged into a dense run of
// weights over the source samples start .. start + length - 1. Integer sums
// wrap modulo 2^32 whatever the order of their terms, so merging contributors
// that read the same sample and summing in another order keep the exact value.
struct TWindow {
  int32_t start = 0;
  int32_t length = 0;
  int32_t total = 0;     // the weights' sum
  float reciprocal = 0;  // 1 / total, for the SIMD division
  size_t offset = 0;     // first weight in TPassPlan::weights
  // A mean entry's window: 64-bit sums, WeightedMean, and this total.
  bool mean = false;
  int64_t meanTotal = 0;
};

struct TPassPlan {
  std::vector<TWindow> windows;
  std::vector<int32_t> weights;
  // True when every window can use 16-bit weights and the reciprocal division
  // (see PlanPass); the SIMD passes run only then.
  bool fast = true;
  // True when some window is a mean window.
  bool mean = false;
  // Multiply-adds of one line of the pass (the sum of the window lengths).
  uint64_t work = 0;
};

TPassPlan PlanPass(const TContributorList& list);

// Added to a quotient before truncation. See PlanPass for why it is exact.
inline constexpr float kQuotientBias = 1.0f / 8192.0f;

bool HaveAvx2();

struct THorizontalArgs {
  const TPassPlan* plan = nullptr;
  // Per group of four samples of a window, 16 weights laid out for the
  // multiply-add: w0 w1 four times, then w2 w3 four times.
  const int16_t* packed = nullptr;
  const size_t* packedOffset = nullptr;  // per window, its first packed weight
  const uint8_t* const* srcRows = nullptr;
  int32_t srcWidth = 0;
  uint8_t* inter = nullptr;
  size_t interStride = 0;  // at least 3 * target width + 1
};

// Two rows of the intermediate raster and their weights as the 16-bit pair
// (weight of rowA in the low half) the multiply-add takes. A window's odd row
// out is paired with itself at weight 0.
struct TRowPair {
  int32_t rowA = 0;
  int32_t rowB = 0;
  int32_t weights = 0;
};

struct TVerticalArgs {
  const TPassPlan* plan = nullptr;  // windows over rows of the intermediate raster
  const TRowPair* pairs = nullptr;
  const size_t* pairOffset = nullptr;  // target row j uses pairs[pairOffset[j] .. pairOffset[j + 1])
  const uint8_t* inter = nullptr;
  size_t interStride = 0;  // a multiple of 32
  int32_t rowBytes = 0;    // 3 * target width
  uint8_t* const* dstRows = nullptr;
};

// Bytes of scratch one worker of HorizontalRowsAvx2 needs.
size_t HorizontalScratchBytes(int32_t srcWidth);

void HorizontalRowsAvx2(const THorizontalArgs& args, int32_t y0, int32_t y1, uint8_t* scratch);
void VerticalRowsAvx2(const TVerticalArgs& args, int32_t j0, int32_t j1);

}  // namespace kelprix::resample_detail
