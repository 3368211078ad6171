// The whole squeeze of a BMP file (read, draw onto the working raster, encode
// at quality 50, reload the bytes) and the encoder alone, at 12 and 24
// megapixels. Whole-process comparisons with cjpeg: bench/compare_cjpeg.py.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "formats/register_all.h"
#include "imaging/squeeze.h"
#include "platform/bitmap.h"
#include "platform/graphic.h"
#include "platform/jpegimage.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

// A photo-like raster: smooth gradients plus noise, so the encoder works as on
// real pictures (flat or random data would flatter or punish it).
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

// Sizes: 4000 x 3000 (12 MP) and 6000 x 4000 (24 MP).
void Dimensions(int64_t megapixels, int32_t& w, int32_t& h) {
  w = megapixels == 12 ? 4000 : 6000;
  h = megapixels == 12 ? 3000 : 4000;
}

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
  state.counters["jpeg_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SqueezeFile)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeJpeg(benchmark::State& state) {
  int32_t w, h;
  Dimensions(state.range(0), w, h);
  const TBitmap raster = PhotoLike(w, h);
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
