// An animated GIF in the real window (offscreen): the window's thread draws
// it, the painter hands its first paint to that thread, and the window shows
// frame 0. Closing the picture stops the painter; nothing hangs.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "gif/gif_test_util.h"
#include "jpeg/jpegimage.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

using namespace giftest;

struct TNoDialogs : TDialogs {
  QStringList errors;
  bool OpenPicture(QWidget*, const QString&, std::filesystem::path*) override { return false; }
  bool SavePicture(QWidget*, const QString&, const std::filesystem::path&, const std::filesystem::path&,
                   std::filesystem::path*) override {
    return false;
  }
  bool AskYesNo(QWidget*, const QString&) override { return false; }
  void ShowError(QWidget*, const QString& text) override { errors << text; }
  int ExecResizeDialog(TresizeForm&) override { return 0; }
  void OpenWithDefaultApplication(const std::filesystem::path&) override {}
};

TEST(GifWindow, AnAnimatedGifShowsItsFirstFrame) {
  // 40 x 30: frame 0 red with a transparent corner, frame 1 blue, 10 s apart.
  TBytes first(40 * 30, 0);
  first[0] = 2;
  TGifBuilder b;
  b.Header(40, 30, {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}}).Loop(0);
  b.Control(1, 1000, 2).Image(0, 0, 40, 30, first, 2).Control(1, 1000).Image(0, 0, 40, 30, TBytes(40 * 30, 1), 2);
  test::TTempDir dir;
  const std::filesystem::path file = dir / "animated.gif";
  test::WriteFile(file, b.Trailer().bytes);

  auto dialogs = std::make_unique<TNoDialogs>();
  TNoDialogs* seen = dialogs.get();
  TForm1 form(std::move(dialogs), {file});
  form.show();
  form.WaitForWork();
  EXPECT_EQ(form.TopBar->Panel(3), QString::fromStdString(file.string()));
  EXPECT_TRUE(form.windowTitle().endsWith("(40 x 30)")) << form.windowTitle().toStdString();
  auto* held = dynamic_cast<TJPEGImage*>(form.Held().Graphic());
  ASSERT_NE(held, nullptr);
  const TBitmap& raster = held->Bitmap();
  EXPECT_EQ(PixelAt(raster, 0, 0), 0xFFFFFFu);
  EXPECT_EQ(PixelAt(raster, 20, 15), 0xFF0000u);
  EXPECT_TRUE(seen->errors.isEmpty());
}

}  // namespace
}  // namespace kelprix
