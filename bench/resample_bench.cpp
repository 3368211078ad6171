// ResampleBitmap and the quarter turns on 24-megapixel rasters (6000 x 4000):
// Lanczos-3 down to 25%, a 2-megapixel raster up to 200%, on every processor
// and on one, with and without SIMD. Whole-process comparisons with Pillow,
// ImageMagick and libvips: bench/compare_resample.py.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "imaging/resample.h"
#include "imaging/rotation.h"
#include "platform/bitmap.h"

namespace kelprix {
namespace {

using bench::PhotoLike;

// Built once on first use and shared by the resample and rotation benchmarks.
const TBitmap& Raster24MP() {
  static const TBitmap b = PhotoLike(6000, 4000);
  return b;
}

// 1632 x 1224 is about 2 megapixels; doubling gives 3264 x 2448.
const TBitmap& Raster2MP() {
  static const TBitmap b = PhotoLike(1632, 1224);
  return b;
}

// Args: threads (0 = automatic), SIMD (1/0).
TResampleTuning Tuning(const benchmark::State& state) {
  // range(0) is the thread count and range(1) is nonzero for SIMD, matching the ArgNames order.
  return {static_cast<unsigned>(state.range(0)), state.range(1) != 0};
}

void BM_Resample24MPTo25Percent(benchmark::State& state) {
  const TBitmap& source = Raster24MP();
  const TResampleTuning tuning = Tuning(state);
  for (auto _ : state) {
    // Copying inside the loop makes every pass start from the full 6000 x 4000 source; the copy is
    // part of the timed work.
    TBitmap b = source;
    ResampleBitmap(1500, 1000, kLanczos3Filter, b, 0, tuning);
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
  // Items count source pixels here, 24 million per pass.
  state.SetItemsProcessed(state.iterations() * int64_t{6000} * 4000);
}
BENCHMARK(BM_Resample24MPTo25Percent)
    ->ArgNames({"threads", "simd"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Resample2MPTo200Percent(benchmark::State& state) {
  const TBitmap& source = Raster2MP();
  const TResampleTuning tuning = Tuning(state);
  for (auto _ : state) {
    TBitmap b = source;
    ResampleBitmap(3264, 2448, kLanczos3Filter, b, 0, tuning);
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
  // Items here count output pixels, 3264 x 2448 per pass.
  state.SetItemsProcessed(state.iterations() * int64_t{3264} * 2448);
}
BENCHMARK(BM_Resample2MPTo200Percent)
    ->ArgNames({"threads", "simd"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arg: 24 or 32 bits per pixel of the source.
void BM_RotateRight24MP(benchmark::State& state) {
  // A local copy, so converting it to 32 bits leaves the shared raster at 24 bits for the other
  // benchmarks.
  TBitmap source = Raster24MP();
  if (state.range(0) == 32) source.SetPixelFormat(TPixelFormat::pf32bit);
  for (auto _ : state) {
    TBitmap b = source;
    RotateBitmapRight(b);
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
  state.SetItemsProcessed(state.iterations() * int64_t{6000} * 4000);
}
BENCHMARK(BM_RotateRight24MP)->ArgName("bits")->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RotateLeft24MP(benchmark::State& state) {
  const TBitmap& source = Raster24MP();
  for (auto _ : state) {
    TBitmap b = source;
    RotateBitmapLeft(b);
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
  state.SetItemsProcessed(state.iterations() * int64_t{6000} * 4000);
}
BENCHMARK(BM_RotateLeft24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelprix
