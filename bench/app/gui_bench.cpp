// The window's two costs after a slider release on a 24-megapixel picture: the
// re-encode into the display picture, and the first paint of the view, which
// decodes the new JPEG once and draws it scaled into the view. Later paints
// reuse the decoded raster.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>
#include <random>

#include "app/image_rect.h"
#include "bench_support.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/graphic.h"
#include "platform/stream.h"

namespace kelprix {
namespace {

TJPEGImage HeldPicture() {
  const TBitmap b = bench::PhotoLike(6000, 4000, 7);
  TJPEGImage held;
  held.Assign(b);
  return held;
}

void BM_SliderReencode24MP(benchmark::State& state) {
  TJPEGImage held = HeldPicture();
  TPicture display;
  int quality = 40;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeToView(held, display, quality));
    quality = quality == 40 ? 60 : 40;
  }
}
BENCHMARK(BM_SliderReencode24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// The display picture of a 24-megapixel encoding and a view of the window's
// start size on it.
struct TShownPicture {
  TPicture display;
  tTNTImageRect view{display, nullptr};
  TShownPicture() {
    TJPEGImage held = HeldPicture();
    EncodeToView(held, display, 50);
    view.resize(576, 456);
  }
};

void BM_FirstPaint24MP(benchmark::State& state) {
  TShownPicture shownPicture;
  TPicture& display = shownPicture.display;
  tTNTImageRect& view = shownPicture.view;
  auto* shown = dynamic_cast<TJPEGImage*>(display.Graphic());
  const std::vector<uint8_t> bytes(shown->Data().begin(), shown->Data().end());
  for (auto _ : state) {
    state.PauseTiming();
    TMemoryStream stream(bytes);  // new bytes: the decoded raster is dropped
    shown->LoadFromStream(stream);
    state.ResumeTiming();
    benchmark::DoNotOptimize(view.grab());
  }
}
BENCHMARK(BM_FirstPaint24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RepaintAfterFirst24MP(benchmark::State& state) {
  TShownPicture shownPicture;
  tTNTImageRect& view = shownPicture.view;
  view.grab();
  for (auto _ : state) benchmark::DoNotOptimize(view.grab());
}
BENCHMARK(BM_RepaintAfterFirst24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelprix

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
