// Row conversion through the Color manager on a 24-megapixel picture
// (6000 x 4000), row by row into a raster, against a plain memcpy of the same
// bytes into the same rows: the peer that sets memory speed. Compare
// BM_Convert/<path> with BM_Memcpy/<bytes per pixel> in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "color/colormanager.h"
#include "platform/bitmap.h"

namespace kelprix {
namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

struct TPath {
  const char* name;
  TColorModel source, target;
  uint8_t bits;        // per sample, source and target
  unsigned pixelBits;  // bits per pixel, source and target
  TPixelFormat format;
};

const TPath kPaths[] = {
    {"rgb8_to_bgr8", cmRGB, cmBGR, 8, 24, TPixelFormat::pf24bit},
    {"bgr8_to_bgr8", cmBGR, cmBGR, 8, 24, TPixelFormat::pf24bit},
    {"rgba8_to_bgra8", cmRGBA, cmBGRA, 8, 32, TPixelFormat::pf32bit},
    {"indexed8", cmIndexed, cmIndexed, 8, 8, TPixelFormat::pf8bit},
    {"indexed4", cmIndexed, cmIndexed, 4, 4, TPixelFormat::pf4bit},
    {"gray8", cmGray, cmGray, 8, 8, TPixelFormat::pf8bit},
};

std::vector<uint8_t> Samples(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  std::mt19937 rng(7);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

size_t RowBytesOf(unsigned pixelBits) { return (static_cast<size_t>(kWidth) * pixelBits + 7) / 8; }

void BM_Convert(benchmark::State& state) {
  const TPath& path = kPaths[state.range(0)];
  state.SetLabel(path.name);
  const size_t rowBytes = RowBytesOf(path.pixelBits);
  const std::vector<uint8_t> source = Samples(rowBytes * kHeight);
  TBitmap raster;
  raster.SetPixelFormat(path.format);
  raster.SetSize(kWidth, kHeight);
  TColorManager manager;
  manager.SetSourceColorModel(path.source);
  manager.SetTargetColorModel(path.target);
  manager.SetSourceSampleBits(path.bits);
  manager.SetTargetSampleBits(path.bits);
  for (auto _ : state) {
    for (int32_t y = 0; y < kHeight; ++y)
      manager.TransferRow({source.data() + rowBytes * y}, raster.ScanLine(y), kWidth, 0xFF);
    benchmark::DoNotOptimize(raster.ScanLine(kHeight - 1));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rowBytes * kHeight));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}

// The same rows copied with memcpy: range(0) is bits per pixel.
void BM_Memcpy(benchmark::State& state) {
  const auto pixelBits = static_cast<unsigned>(state.range(0));
  const size_t rowBytes = RowBytesOf(pixelBits);
  const std::vector<uint8_t> source = Samples(rowBytes * kHeight);
  TBitmap raster;
  raster.SetPixelFormat(pixelBits == 24   ? TPixelFormat::pf24bit
                        : pixelBits == 32 ? TPixelFormat::pf32bit
                        : pixelBits == 8  ? TPixelFormat::pf8bit
                                          : TPixelFormat::pf4bit);
  raster.SetSize(kWidth, kHeight);
  for (auto _ : state) {
    for (int32_t y = 0; y < kHeight; ++y) std::memcpy(raster.ScanLine(y), source.data() + rowBytes * y, rowBytes);
    benchmark::DoNotOptimize(raster.ScanLine(kHeight - 1));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rowBytes * kHeight));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}

BENCHMARK(BM_Convert)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(24)->Arg(32)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelprix
