// ResampleBitmap and the quarter turns on 24-megapixel rasters (6000 x 4000):
// Lanczos-3 down to 25%, a 2-megapixel raster up to 200%, on every processor
// and on one, with and without SIMD. Whole-process comparisons with Pillow,
// ImageMagick and libvips: bench/compare_resample.py.
#include <benchmark/benchmark.h>

#include <random>

#include "imaging/resample.h"
#include "imaging/rotation.h"
#include "platform/bitmap.h"

namespace kelprix {
namespace {

// Smooth gradients plus noise, as on photographs.
TBitmap PhotoLike(int32_t width, int32_t height) {
  TBitmap b;
  b.SetSize(width, height);
  std::mt19937 rng(42);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int32_t x = 0; x < width; ++x) {
      const int noise = static_cast<int>(rng() % 24) - 12;
      row[x * 3 + 0] = static_cast<uint8_t>(std::clamp((x * 255) / width + noise, 0, 255));
      row[x * 3 + 1] = static_cast<uint8_t>(std::clamp(((x + y) * 255) / (width + height) + noise, 0, 255));
      row[x * 3 + 2] = static_cast<uint8_t>(std::clamp((y * 255) / height + noise, 0, 255));
    }
  }
  return b;
}

const TBitmap& Raster24MP() {
  static const TBitmap b = PhotoLike(6000, 4000);
  return b;
}

const TBitmap& Raster2MP() {
  static const TBitmap b = PhotoLike(1632, 1224);
  return b;
}

// Args: threads (0 = automatic), SIMD (1/0).
TResampleTuning Tuning(const benchmark::State& state) {
  return {static_cast<unsigned>(state.range(0)), state.range(1) != 0};
}

void BM_Resample24MPTo25Percent(benchmark::State& state) {
  const TBitmap& source = Raster24MP();
  const TResampleTuning tuning = Tuning(state);
  for (auto _ : state) {
    TBitmap b = source;
    ResampleBitmap(1500, 1000, kLanczos3Filter, b, 0, tuning);
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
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
