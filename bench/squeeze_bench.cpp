// The whole squeeze of a BMP file (read, draw onto the working raster, encode
// at quality 50, reload the bytes) and the encoder alone, at 12 and 24
// megapixels. Whole-process comparisons with cjpeg: bench/compare_cjpeg.py.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench_support.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/graphic.h"
#include "registration/register_all.h"

namespace kelprix {
namespace {

using bench::PhotoLike;

namespace fs = std::filesystem;

// Sizes: 4000 x 3000 (12 MP) and 6000 x 4000 (24 MP).
void Dimensions(int64_t megapixels, int32_t& w, int32_t& h) {
  // Any value other than 12 gives the 24-megapixel size.
  w = megapixels == 12 ? 4000 : 6000;
  h = megapixels == 12 ? 3000 : 4000;
}

// Writes a temporary BMP once per size and caches its path in a static slot: slot 0 for 12, slot 1
// for anything else. Later calls return the cached path without writing.
const fs::path& BmpFile(int64_t megapixels) {
  static fs::path files[2];
  fs::path& file = files[megapixels == 12 ? 0 : 1];
  if (file.empty()) {
    int32_t w, h;
    Dimensions(megapixels, w, h);
    file = fs::temp_directory_path() / ("kelprix-bench-" + std::to_string(megapixels) + "mp.bmp");
    PhotoLike(w, h).SaveToFile(file);
  }
  return file;
}

void BM_SqueezeFile(benchmark::State& state) {
  // Formats are registered before SqueezeFile runs on each benchmark invocation.
  register_all_formats();
  const fs::path& file = BmpFile(state.range(0));
  int64_t size = 0;
  for (auto _ : state) {
    TPicture held, display;
    size = SqueezeFile(file, held, &display, 50);
    benchmark::DoNotOptimize(size);
  }
  int32_t w, h;
  Dimensions(state.range(0), w, h);
  state.SetItemsProcessed(state.iterations() * int64_t{w} * h);
  // Reports the output size from the last pass; every pass gets the same input and quality.
  state.counters["jpeg_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SqueezeFile)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeJpeg(benchmark::State& state) {
  int32_t w, h;
  Dimensions(state.range(0), w, h);
  const TBitmap raster = PhotoLike(w, h);
  // Times the encoder alone, with no file reading or drawing.
  for (auto _ : state) benchmark::DoNotOptimize(EncodeJpeg(raster, 50));
  state.SetItemsProcessed(state.iterations() * int64_t{w} * h);
}
BENCHMARK(BM_EncodeJpeg)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadBmp(benchmark::State& state) {
  const fs::path& file = BmpFile(state.range(0));
  for (auto _ : state) {
    TBitmap b;
    b.LoadFromFile(file);
    benchmark::DoNotOptimize(b.ScanLine(0));
  }
}
BENCHMARK(BM_LoadBmp)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelprix
