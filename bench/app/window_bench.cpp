// The window's responsiveness on a 24-megapixel picture, measured on the
// running window (Qt's offscreen platform unless the environment names
// another):
//   live preview  time from one slider step to the new size in the status
//                 bar (encode and decode on the worker, results shown), median
//                 and 95th percentile over a run of steps;
//   load stall    the longest gap between two ticks of a 1 ms timer on the
//                 GUI thread while a 24-megapixel JPEG and a 24-megapixel Targa (a reader that reports progress)
//                 load, draw, encode and show: the longest time the window
//                 could not answer.
// Not a test: it prints figures. Usage: kelprix_window_bench [steps]
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/dialogs.h"
#include "app/image_rect.h"
#include "app/main_window.h"
#include "bench_support.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "readers/targa.h"
#include "registration/register_all.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

struct TNoDialogs : TDialogs {
  bool OpenPicture(QWidget*, const QString&, fs::path*) override { return false; }
  bool SavePicture(QWidget*, const QString&, const fs::path&, const fs::path&, fs::path*) override { return false; }
  bool AskYesNo(QWidget*, const QString&) override { return false; }
  void ShowError(QWidget*, const QString& text) override { std::fprintf(stderr, "error: %s\n", qPrintable(text)); }
  int ExecResizeDialog(TresizeForm&) override { return 0; }
  void OpenWithDefaultApplication(const fs::path&) override {}
};

// The longest gap between ticks of a 1 ms timer while `run` goes on.
template <typename F>
double LongestStallMs(F&& run) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed(), longest = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  tick.start();
  run();
  const qint64 now = clock.nsecsElapsed();
  longest = std::max(longest, now - last);
  return longest / 1e6;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

int Run(int steps) {
  const fs::path dir = fs::temp_directory_path() / "kelprix_window_bench";
  fs::create_directories(dir);
  const TBitmap photo = bench::PhotoLike(6000, 4000, 7);
  const fs::path jpeg = dir / "photo24mp.jpg", targa = dir / "photo24mp.tga";
  {
    const std::vector<uint8_t> bytes = EncodeJpeg(photo, 90);
    FILE* f = std::fopen(jpeg.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    TTargaGraphic t;
    t.Assign(photo);
    t.SaveToFile(targa);
  }

  TForm1 form(std::make_unique<TNoDialogs>(), {});
  form.show();
  QApplication::processEvents();

  for (const fs::path& file : {jpeg, targa}) {
    QElapsedTimer total;
    total.start();
    const double stall = LongestStallMs([&] {
      form.SetSourcePath(file);
      form.LoadSourceFile(false);
      form.WaitForWork();
      form.Image->repaint();
    });
    std::printf("load %-16s open to shown %7.1f ms, longest GUI stall %6.1f ms (target < 50 ms)\n",
                file.filename().c_str(), double(total.nsecsElapsed()) / 1e6, stall);
  }

  // Slider steps, one at a time: the step, then the new size shown.
  std::vector<double> latency;
  double worstStall = 0;
  for (int i = 0; i < steps; ++i) {
    const int q = 40 + (i % 2 ? 5 : -5) + i % 3;
    QElapsedTimer t;
    const double stall = LongestStallMs([&] {
      t.start();
      form.TntTrackBar1->setValue(q);
      form.WaitForWork();
      latency.push_back(double(t.nsecsElapsed()) / 1e6);
      form.Image->repaint();
    });
    worstStall = std::max(worstStall, stall);
  }
  std::printf("live preview, %d steps: median %.1f ms, p95 %.1f ms (step to new size); longest GUI stall %.1f ms\n",
              steps, Percentile(latency, 0.5), Percentile(latency, 0.95), worstStall);
  fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace kelprix

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  kelprix::register_all_formats();
  return kelprix::Run(argc > 1 ? std::max(2, std::atoi(argv[1])) : 20);
}
