// The automatic quality's parts on a 24 MP photo-like raster: one score of a
// JPEG's bytes against the reference (one and two threads), the reference
// itself, and the whole search. Whole-process figures against a plain
// squeeze and the peers: bench/compare_goal.py.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_support.h"
#include "imaging/goal.h"
#include "imaging/msssim.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"

namespace kelprix {
namespace {

const TBitmap& Picture24() {
  static const TBitmap picture = bench::PhotoLike(6000, 4000);
  return picture;
}

void BM_PerceptualReference(benchmark::State& state) {
  const TBitmap& picture = Picture24();
  for (auto _ : state) {
    const TPerceptualReference reference(picture);
    benchmark::DoNotOptimize(&reference);
  }
}
BENCHMARK(BM_PerceptualReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScoreJpeg(benchmark::State& state) {
  const TBitmap& picture = Picture24();
  const TPerceptualReference reference(picture);
  const std::vector<uint8_t> jpeg = EncodeJpeg(picture, 66);
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(reference.ScoreJpeg(jpeg, threads));
}
BENCHMARK(BM_ScoreJpeg)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FitQualityToScore(benchmark::State& state) {
  const TBitmap& picture = Picture24();
  for (auto _ : state) {
    const TScoreFit fit = FitQualityToScore(picture, kDefaultAutoScore);
    state.counters["quality"] = fit.quality;
    state.counters["encodes"] = fit.encodes;
  }
}
BENCHMARK(BM_FitQualityToScore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace kelprix
