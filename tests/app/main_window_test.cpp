// The real window, driven through its widgets on the offscreen platform. Modal
// dialogs are answered through the TDialogs seam.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QImageReader>
#include <QLocalSocket>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QWheelEvent>
#include <QtEndian>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/batch_form.h"
#include "app/dialogs.h"
#include "app/image_rect.h"
#include "app/main_window.h"
#include "app/names.h"
#include "app/one_window.h"
#include "app/resize_dialog.h"
#include "app/work_queue.h"
#include "formats/registry.h"
#include "imaging/batch.h"
#include "imaging/goal.h"
#include "imaging/msssim.h"
#include "imaging/naming.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/targa.h"
#include "support/color_fixtures.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

struct TFakeDialogs : TDialogs {
  fs::path openAnswer;
  QString lastOpenFilter;
  fs::path saveAnswer;
  QString lastSaveFilter;
  fs::path lastSaveFolder;
  fs::path lastSaveProposed;
  bool yesNoAnswer = false;
  QStringList questions;
  QStringList errors;
  std::vector<fs::path> opened;
  std::function<int(TresizeForm&)> resize;

  std::vector<fs::path> openAnswers;  // several files chosen at once
  bool OpenPictures(QWidget* parent, const QString& filter, std::vector<fs::path>* fileNames) override {
    if (openAnswers.empty()) return TDialogs::OpenPictures(parent, filter, fileNames);
    lastOpenFilter = filter;
    *fileNames = openAnswers;
    return true;
  }
  bool OpenPicture(QWidget*, const QString& filter, fs::path* fileName) override {
    lastOpenFilter = filter;
    if (openAnswer.empty()) return false;
    *fileName = openAnswer;
    return true;
  }
  bool SavePicture(QWidget*, const QString& filter, const fs::path& folder, const fs::path& proposed,
                   fs::path* fileName) override {
    lastSaveFilter = filter;
    lastSaveFolder = folder;
    lastSaveProposed = proposed;
    if (saveAnswer.empty()) return false;
    *fileName = saveAnswer;
    return true;
  }
  bool AskYesNo(QWidget*, const QString& text) override {
    questions << text;
    return yesNoAnswer;
  }
  QStringList textAnswers;  // taken one by one; none left: cancelled
  QStringList textLabels;
  bool AskText(QWidget*, const QString&, const QString& label, QString* text) override {
    textLabels << label;
    if (textAnswers.isEmpty()) return false;
    *text = textAnswers.takeFirst();
    return true;
  }
  void ShowError(QWidget*, const QString& text) override { errors << text; }
  int ExecResizeDialog(TresizeForm& dialog) override { return resize ? resize(dialog) : 0; }
  void OpenWithDefaultApplication(const fs::path& path) override { opened.push_back(path); }
};

class Window : public ::testing::Test {
 protected:
  // A window started with `args`, shown and active.
  void Start(const std::vector<fs::path>& args = {}) {
    auto fake = std::make_unique<TFakeDialogs>();
    dialogs = fake.get();
    form = std::make_unique<TForm1>(std::move(fake), args);
    resize = std::make_unique<TresizeForm>(*form);
    form->SetResizeForm(resize.get());
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    Settle();
  }
  // The window's work runs off the GUI thread: wait until it has finished
  // and shown its results.
  void Settle() { form->WaitForWork(); }
  // Copy and Paste write below the user's cache folder: the test's own.
  void SetUp() override {
    oldCache = qgetenv("XDG_CACHE_HOME");
    hadCache = qEnvironmentVariableIsSet("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((dir / "cache").string()));
  }
  void TearDown() override {
    resize.reset();
    form.reset();
    if (hadCache)
      qputenv("XDG_CACHE_HOME", oldCache);
    else
      qunsetenv("XDG_CACHE_HOME");
  }
  fs::path Bmp(const std::string& name, int w = 64, int h = 48, uint32_t seed = 1) {
    const fs::path p = dir / name;
    test::PatternBitmap(w, h, TPixelFormat::pf24bit, seed).SaveToFile(p);
    return p;
  }
  static QString Text(const fs::path& p) { return QString::fromStdString(p.string()); }
  QString Panel(int i) const { return form->TopBar->Panel(i); }
  const TJPEGImage* Shown() const { return dynamic_cast<const TJPEGImage*>(form->Display().Graphic()); }
  void OpenMenu() {
    QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(100, 100), form->mapToGlobal(QPoint(100, 100)));
    QApplication::sendEvent(form.get(), &e);
    EXPECT_TRUE(form->TntPopupMenu1->isVisible());
    form->TntPopupMenu1->close();
    // The offscreen platform gives the activation back only when asked;
    // the window's event loop may run before the next key.
    QApplication::setActiveWindow(form.get());
  }
  void Key(int key, Qt::KeyboardModifiers mods = Qt::ControlModifier) {
    QTest::keyClick(form.get(), static_cast<Qt::Key>(key), mods);
  }
  static QString Kb(int64_t bytes) { return QString::fromStdString(FormatKBForTest(bytes)); }
  static std::string FormatKBForTest(int64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2fKB", static_cast<double>(bytes) / 1024.0);
    std::string s(text);
    const QString point = QLocale().decimalPoint();
    for (char& c : s)
      if (c == '.') c = point.isEmpty() ? '.' : static_cast<char>(point[0].unicode());
    return s;
  }

  test::TTempDir dir;
  QByteArray oldCache;
  bool hadCache = false;
  TFakeDialogs* dialogs = nullptr;
  std::unique_ptr<TForm1> form;
  std::unique_ptr<TresizeForm> resize;
};

TEST_F(Window, StartsEmptyWithTheVersionCaption) {
  Start();
  EXPECT_EQ(form->windowTitle(), "Kelprix v1.1");
  EXPECT_EQ(Panel(0), "50  ");
  EXPECT_EQ(Panel(1), "");
  EXPECT_EQ(Panel(2), "");
  EXPECT_EQ(Panel(3), "");
  EXPECT_EQ(form->size(), QSize(576, 488));
  EXPECT_TRUE(form->windowFlags() & Qt::WindowStaysOnTopHint);
  // Commands that need a picture do nothing.
  for (int key : {Qt::Key_S, Qt::Key_R, Qt::Key_Right, Qt::Key_Z, Qt::Key_C, Qt::Key_O}) Key(key);
  EXPECT_EQ(form->Held().Graphic(), nullptr);
  EXPECT_TRUE(dialogs->errors.isEmpty());
  EXPECT_TRUE(dialogs->opened.empty());
  EXPECT_EQ(fs::directory_iterator(dir.Path()), fs::directory_iterator());
}

TEST_F(Window, LoadsTheFirstArgumentAndShowsBothSizes) {
  const fs::path file = Bmp("photo.bmp", 1000, 800);
  Start({file});
  ASSERT_NE(Shown(), nullptr);
  const int64_t jpeg = int64_t(Shown()->Data().size());
  EXPECT_EQ(jpeg, int64_t(EncodeJpeg(test::PatternBitmap(1000, 800), 50).size()));
  EXPECT_EQ(Panel(1), Kb(jpeg));
  EXPECT_EQ(Panel(2), Kb(int64_t(fs::file_size(file))));
  EXPECT_EQ(Panel(3), Text(file));
  // 1000 x 800 shrunk into the 576 x 456 view: 570 x 456.
  EXPECT_EQ(form->windowTitle(), "570 x 456 (1000 x 800)");
  // Double-click on the view: natural size, not proportional.
  QTest::mouseDClick(form->Image, Qt::LeftButton);
  // QTest's double-click leaves the button down in its own state (Qt 6.4);
  // later presses through the window would carry it.
  QTest::mouseRelease(form->Image, Qt::LeftButton);
  Settle();
  EXPECT_EQ(form->windowTitle(), "1000 x 800 (1000 x 800)");
}

// A picture with alpha goes through the one drawing path: the window holds
// the pixels the command line writes, composed over white.
TEST_F(Window, AlphaPictureHoldsTheCommandLinesPixels) {
  TBitmap pattern = test::PatternBitmap(30, 20, TPixelFormat::pf32bit, 5);
  for (int32_t y = 0; y < pattern.Height(); ++y)
    for (int32_t x = 0; x < pattern.Width(); ++x) pattern.ScanLine(y)[x * 4 + 3] = static_cast<uint8_t>(x * 8 + y);
  TTargaGraphic targa;
  targa.Assign(pattern);
  const fs::path file = dir / "logo.tga";
  targa.SaveToFile(file);
  Start({file});
  const auto* held = dynamic_cast<const TJPEGImage*>(form->Held().Graphic());
  ASSERT_NE(held, nullptr);
  const fs::path raster = dir / "raster.png";
  ASSERT_EQ(test::RunCli({"--raster", raster.string(), file.string()}).status, 0);
  const test::TRgbImage ours = test::ToRgb(held->Bitmap());
  EXPECT_EQ(ours.rgb, test::ReadPngOracle(raster).rgb);
  // Composed, not copied: the top-left pixel has alpha 0 and shows white.
  EXPECT_EQ(std::vector<uint8_t>(ours.At(0, 0), ours.At(0, 0) + 3), std::vector<uint8_t>(3, 255));
}

// A failed load says why: the failure's text after the file name, the whole
// path in the tooltip, and a caption that no longer shows the sizes of the
// picture before.
TEST_F(Window, FailedLoadSaysWhyAndClearsTheCaption) {
  const fs::path good = Bmp("good.bmp");
  Start({good});
  test::WriteFile(dir / "broken.bmp", {'B', 'M', 0});
  std::string reason;
  try {
    TPicture probe;
    LoadPictureWide(probe, dir / "broken.bmp");
  } catch (const std::exception& e) {
    reason = e.what();
  }
  ASSERT_FALSE(reason.empty());
  dialogs->openAnswer = dir / "broken.bmp";
  Key(Qt::Key_L);
  Settle();
  EXPECT_EQ(Panel(3),
            QString::fromUtf8("Image failed to load!  \u2014  broken.bmp: ") + QString::fromStdString(reason));
  EXPECT_EQ(form->TopBar->ToolTip(3), Text(dir / "broken.bmp") + "\n" + QString::fromStdString(reason));
  EXPECT_EQ(Panel(1), "");
  EXPECT_EQ(Panel(2), "");
  EXPECT_EQ(form->Held().Graphic(), nullptr);
  EXPECT_EQ(form->Display().Graphic(), nullptr);
  EXPECT_EQ(form->windowTitle(), "Kelprix v1.1");
  EXPECT_TRUE(dialogs->errors.isEmpty());
  // Reload retries the same path.
  EXPECT_EQ(form->SourcePath(), dialogs->openAnswer);
  // A missing file names the file too.
  dialogs->openAnswer = dir / "gone.png";
  Key(Qt::Key_L);
  Settle();
  EXPECT_TRUE(Panel(3).startsWith(QString::fromUtf8("Image failed to load!  \u2014  gone.png: ")))
      << Panel(3).toStdString();
  // A long name stays readable: the text is cut at its end, not in the middle.
  const std::string longName = "gone_" + std::string(80, 'x') + ".png";
  dialogs->openAnswer = dir / longName;
  Key(Qt::Key_L);
  Settle();
  const QString shown = form->TopBar->PanelLabel(3)->text();
  EXPECT_TRUE(shown.startsWith(QString::fromUtf8("Image failed to load!  \u2014  gone_"))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
}

// The first two entries (zigzag order) of the luminance quantization table of
// a baseline JPEG: the standard table's 16 and 11 scaled by the quality.
std::pair<int, int> LuminanceQuant(const std::vector<uint8_t>& jpeg) {
  for (size_t i = 2; i + 4 < jpeg.size();) {
    if (jpeg[i] != 0xFF) break;
    const uint8_t marker = jpeg[i + 1];
    const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (marker == 0xDB && (jpeg[i + 4] & 0x0F) == 0) return {jpeg[i + 5], jpeg[i + 6]};
    i += 2 + length;
  }
  return {-1, -1};
}
// Annex K's tables scaled as the IJG quality rule says.
std::pair<int, int> ExpectedQuant(int q) {
  const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
  auto entry = [scale](int base) { return std::clamp((base * scale + 50) / 100, 1, 255); };
  return {entry(16), entry(11)};
}

// Keys and the wheel on the slider encode as the mouse does: the picture,
// its size and what Save writes all follow the number shown.
TEST_F(Window, SliderKeysAndWheelEncodeWhatIsSaved) {
  const fs::path file = Bmp("a.bmp", 200, 150);
  Start({file});
  form->OWrite->setChecked(true);
  form->TntTrackBar1->setFocus();
  const auto saved = [&] {
    form->Save1->trigger();
    Settle();
    return test::ReadFile(dir / "a.jpg");
  };
  for (int i = 0; i < 3; ++i) QTest::keyClick(form->TntTrackBar1, Qt::Key_PageDown);
  EXPECT_EQ(Panel(0), "20  ");
  std::vector<uint8_t> bytes = saved();  // waits for the encoding before it
  EXPECT_EQ(LuminanceQuant(bytes), ExpectedQuant(20));
  EXPECT_EQ(Panel(1), Kb(int64_t(bytes.size())));
  EXPECT_EQ(form->EncodedQuality(), 20);

  QTest::keyClick(form->TntTrackBar1, Qt::Key_Home);
  bytes = saved();
  EXPECT_EQ(LuminanceQuant(bytes), ExpectedQuant(1));

  // Two notches of the wheel up.
  const QPoint at(70, 12);
  QWheelEvent wheel(at, form->TntTrackBar1->mapToGlobal(at), QPoint(), QPoint(0, 240), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(form->TntTrackBar1, &wheel);
  const int q = form->TntTrackBar1->value();
  ASSERT_GT(q, 1);
  EXPECT_EQ(Panel(0), QString("%1  ").arg(q));
  bytes = saved();
  EXPECT_EQ(LuminanceQuant(bytes), ExpectedQuant(q));
  EXPECT_EQ(Panel(1), Kb(int64_t(bytes.size())));
  EXPECT_EQ(Shown()->Data().size(), bytes.size());
}

// Releasing the mouse on the slider encodes at its position, even unchanged.
TEST_F(Window, SliderMouseReleaseReencodes) {
  Start({Bmp("a.bmp", 200, 150)});
  const int before = form->Work().Started(TWorkQueue::TKind::wkEncode);
  QTest::mouseClick(form->TntTrackBar1, Qt::LeftButton, {}, QPoint(2, 12));
  Settle();
  EXPECT_GT(form->Work().Started(TWorkQueue::TKind::wkEncode), before);
  const int q = form->TntTrackBar1->value();
  EXPECT_EQ(LuminanceQuant(std::vector<uint8_t>(Shown()->Data().begin(), Shown()->Data().end())), ExpectedQuant(q));
  EXPECT_EQ(Panel(1), Kb(int64_t(Shown()->Data().size())));
}

// Slider steps that arrive while an encoding runs replace each other: only
// the one running and the last one are encoded, and the last is shown.
TEST_F(Window, StaleEncodingsAreDropped) {
  Start({Bmp("big.bmp", 1600, 1200)});
  const int before = form->Work().Started(TWorkQueue::TKind::wkEncode);
  for (int q : {10, 20, 30, 40}) form->TntTrackBar1->setValue(q);
  Settle();
  EXPECT_EQ(form->Work().Started(TWorkQueue::TKind::wkEncode) - before, 2);
  EXPECT_EQ(form->EncodedQuality(), 40);
  EXPECT_EQ(LuminanceQuant(std::vector<uint8_t>(Shown()->Data().begin(), Shown()->Data().end())), ExpectedQuant(40));
}

// A second load cancels the first; the window ends with the second picture
// and nothing of the first.
TEST_F(Window, ANewLoadCancelsTheRunningOne) {
  const fs::path big = Bmp("big.bmp", 2000, 1500), small = Bmp("small.bmp", 30, 20);
  Start();
  form->SetSourcePath(big);
  form->LoadSourceFile(false);
  form->TntTrackBar1->setValue(70);  // queued behind the load, then dropped
  form->SetSourcePath(small);
  form->LoadSourceFile(false);
  Settle();
  EXPECT_EQ(form->Display().Width(), 30);
  EXPECT_EQ(Panel(3), Text(small));
  EXPECT_EQ(form->windowTitle(), "30 x 20 (30 x 20)");
  EXPECT_EQ(LuminanceQuant(std::vector<uint8_t>(Shown()->Data().begin(), Shown()->Data().end())), ExpectedQuant(70));
  EXPECT_TRUE(dialogs->errors.isEmpty());
}

// Work that runs longer than half a second shows the progress bar, with the
// percentage its work reports; it goes when the work ends.
TEST_F(Window, LongWorkShowsTheProgressBar) {
  Start();
  QProgressBar* bar = form->TopBar->ProgressBar();
  EXPECT_FALSE(bar->isVisible());
  std::atomic<bool> release{false};
  form->Work().Submit(
      TWorkQueue::TKind::wkEdit,
      [&]() -> TWorkQueue::TWork {
        return [&](TJobControl& control) -> TWorkQueue::TFinish {
          control.SetProgress(40);
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return {};
        };
      },
      nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar->isVisible(); }, 5000));
  EXPECT_EQ(bar->value(), 40);
  // The window answers meanwhile.
  form->TntTrackBar1->setValue(30);
  EXPECT_EQ(Panel(0), "30  ");
  release = true;
  Settle();
  EXPECT_FALSE(bar->isVisible());
}

// On desktops that open the context menu on the press of the right button,
// the menu must not swallow the release: releasing any button on the slider
// encodes at its position, and the menu still opens.
TEST_F(Window, RightButtonReleaseOnTheSliderReencodesAndOpensTheMenu) {
  Start({Bmp("a.bmp", 200, 150)});
  const QString at50 = Panel(1);
  form->TntTrackBar1->setFocus();
  QTest::keyClick(form->TntTrackBar1, Qt::Key_PageUp);
  Settle();
  ASSERT_EQ(form->TntTrackBar1->value(), 60);
  EXPECT_NE(Panel(1), at50);  // keys encode too
  // Through the window, as the desktop delivers it: the menu is requested on
  // the press.
  const QPoint at = form->TntTrackBar1->mapTo(form.get(), QPoint(70, 12));
  QTest::mousePress(form->windowHandle(), Qt::RightButton, {}, at);
  QTest::mouseRelease(form->windowHandle(), Qt::RightButton, {}, at);
  Settle();
  EXPECT_EQ(Panel(1), Kb(int64_t(EncodeJpeg(test::PatternBitmap(200, 150), 60).size())));
  EXPECT_EQ(form->TntTrackBar1->value(), 60);
  EXPECT_TRUE(form->TntPopupMenu1->isVisible());
  form->TntPopupMenu1->close();
}

// The enabling rule runs only when the menu opens.
TEST_F(Window, ShortcutsFollowTheStateOfTheLastMenuOpening) {
  Start();
  OpenMenu();
  EXPECT_FALSE(form->Save1->isEnabled());
  EXPECT_TRUE(form->Load1->isEnabled());
  const fs::path file = Bmp("photo.bmp");
  dialogs->openAnswer = file;
  Key(Qt::Key_L);
  Settle();
  ASSERT_NE(Shown(), nullptr);
  Key(Qt::Key_S);
  Settle();
  EXPECT_FALSE(fs::exists(dir / "photo.jpg"));
  OpenMenu();
  EXPECT_TRUE(form->Save1->isEnabled());
  Key(Qt::Key_S);
  Settle();
  EXPECT_TRUE(fs::exists(dir / "photo.jpg"));
}

TEST_F(Window, SaveBesideTheSourceNumberedOrOverwriting) {
  const fs::path file = Bmp("photo.bmp");
  Start({file});
  test::WriteFile(dir / "photo.jpg", {'o', 'l', 'd'});
  test::WriteFile(dir / "photo[1].jpg", {'o', 'l', 'd'});
  form->Save1->trigger();
  Settle();
  const std::vector<uint8_t> bytes(Shown()->Data().begin(), Shown()->Data().end());
  EXPECT_EQ(test::ReadFile(dir / "photo[2].jpg"), bytes);
  EXPECT_EQ(test::ReadFile(dir / "photo.jpg"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  form->OWrite->trigger();
  Settle();
  ASSERT_TRUE(form->OWrite->isChecked());
  form->Save1->trigger();
  Settle();
  EXPECT_EQ(test::ReadFile(dir / "photo.jpg"), bytes);
  EXPECT_FALSE(fs::exists(dir / "photo[3].jpg"));
}

TEST_F(Window, SaveAsOffersTheJpegFilterInTheSourceFolder) {
  const fs::path file = Bmp("photo.bmp");
  Start({file});
  dialogs->saveAnswer = dir / "picked.name";
  form->Saveas1->trigger();
  Settle();
  EXPECT_EQ(dialogs->lastSaveFilter.left(5), "All (");
  EXPECT_TRUE(dialogs->lastSaveFilter.endsWith("|JPEG Image File (*.jpeg)|*.jpeg"));
  EXPECT_EQ(dialogs->lastSaveFolder.native(), dir.Path().native() + "/");
  // The name is used as chosen: JPEG bytes whatever the extension.
  EXPECT_EQ(test::ReadFile(dir / "picked.name"), std::vector<uint8_t>(Shown()->Data().begin(), Shown()->Data().end()));
  // A failed save reaches the error report and changes nothing.
  dialogs->saveAnswer = dir / "missing" / "x.jpg";
  form->Saveas1->trigger();
  Settle();
  ASSERT_EQ(dialogs->errors.size(), 1);
  EXPECT_TRUE(dialogs->errors[0].startsWith("Cannot create file"));
  // The open dialog offers every registered format, "All" first.
  dialogs->openAnswer.clear();
  form->Load1->trigger();
  Settle();
  EXPECT_TRUE(dialogs->lastOpenFilter.startsWith("All (*.png;*.gif;"));
}

TEST_F(Window, RotateKeepsTheCaptionAndResizeRefreshesIt) {
  Start({Bmp("a.bmp", 300, 100)});
  const QString caption = form->windowTitle();
  EXPECT_EQ(caption, "300 x 100 (300 x 100)");
  form->Rotateright1->trigger();
  Settle();
  EXPECT_EQ(form->Display().Width(), 100);
  EXPECT_EQ(form->Display().Height(), 300);
  EXPECT_EQ(form->windowTitle(), caption);
  EXPECT_EQ(Panel(1), Kb(int64_t(Shown()->Data().size())));
  form->Rotateleft1->trigger();
  Settle();
  EXPECT_EQ(form->Display().Width(), 300);
  // Resize to the view: a 100-high picture fits, so the view is its own size.
  form->Resizetoview1->trigger();
  Settle();
  EXPECT_EQ(form->Display().Width(), 300);
  EXPECT_EQ(form->Display().Height(), 100);
}

// The encoding submenu's settings hold for every encoding the window makes:
// at once when an item is clicked, after a rotation, a reload, the resize
// dialog's reload of the source, and in the saved file.
TEST_F(Window, EncodingMenuSettingsHoldForEveryEncoding) {
  Start();
  const QList<QAction*> items = form->TntPopupMenu1->actions();
  EXPECT_TRUE(items.contains(form->Encoding1->menuAction()));
  EXPECT_EQ(form->Encoding1->title(), "JPEG encoding");
  EXPECT_FALSE(form->Progressive1->isChecked());
  EXPECT_FALSE(form->Optimize1->isChecked());
  EXPECT_TRUE(form->Sampling420->isChecked());
  // Nothing loaded: a click only changes the setting.
  form->Sampling444->trigger();
  Settle();
  EXPECT_TRUE(form->Sampling444->isChecked());
  EXPECT_FALSE(form->Sampling420->isChecked());
  EXPECT_TRUE(dialogs->errors.isEmpty());

  const TBitmap raster = test::PatternBitmap(200, 150);
  const fs::path file = dir / "a.bmp";
  raster.SaveToFile(file);
  dialogs->openAnswer = file;
  form->Load1->trigger();
  Settle();
  const auto shown = [&] { return std::vector<uint8_t>(Shown()->Data().begin(), Shown()->Data().end()); };
  TJpegEncodeSettings settings{false, false, TChromaSampling::cs444};
  EXPECT_EQ(shown(), EncodeJpeg(raster, 50, settings));
  form->Progressive1->trigger();
  Settle();
  settings.progressive = true;
  EXPECT_EQ(shown(), EncodeJpeg(raster, 50, settings));
  EXPECT_EQ(Panel(1), Kb(int64_t(shown().size())));
  form->Sampling422->trigger();
  Settle();
  settings.sampling = TChromaSampling::cs422;
  EXPECT_EQ(shown(), EncodeJpeg(raster, 50, settings));

  form->Rotateright1->trigger();
  Settle();
  const auto& held = dynamic_cast<const TJPEGImage&>(*form->Held().Graphic());
  EXPECT_EQ(shown(), EncodeJpeg(held.Bitmap(), 50, settings));
  form->Reload1->trigger();
  Settle();
  EXPECT_EQ(shown(), EncodeJpeg(raster, 50, settings));
  // Shrink, then enlarge with the source reloaded by the dialog.
  dialogs->yesNoAnswer = true;
  for (int width : {100, 150}) {
    dialogs->resize = [width](TresizeForm& d) {
      d.WBtn->setChecked(true);
      d.PixSize->setValue(width);
      d.Button1->click();
      return d.result();
    };
    form->Resizeto1->trigger();
    Settle();
    EXPECT_EQ(form->Display().Width(), width);
    const auto& now = dynamic_cast<const TJPEGImage&>(*form->Held().Graphic());
    EXPECT_EQ(now.EncodeSettings(), settings);
    EXPECT_EQ(shown(), EncodeJpeg(now.Bitmap(), 50, settings));
  }
  form->Save1->trigger();
  Settle();
  EXPECT_EQ(test::ReadFile(dir / "a.jpg"), shown());
}

TEST_F(Window, ResizeDialogAsksBeforeEnlargingAndUsesTheAnswer) {
  const fs::path file = Bmp("big.bmp", 800, 600);
  Start({file});
  // First shrink to 400 wide.
  dialogs->resize = [](TresizeForm& d) {
    d.WBtn->setChecked(true);
    d.PixSize->setValue(400);
    d.Button1->click();
    return d.result();
  };
  form->Resizeto1->trigger();
  Settle();
  EXPECT_EQ(form->Display().Width(), 400);
  EXPECT_EQ(form->Display().Height(), 300);
  EXPECT_TRUE(dialogs->questions.isEmpty());
  EXPECT_EQ(form->windowTitle(), "400 x 300 (400 x 300)");
  // Then 600 wide: larger than the held picture, so the dialog asks. No
  // enlarges the 400-wide raster, Yes resamples the reloaded 800-wide source:
  // the same size, other pixels.
  std::vector<uint8_t> enlarged;
  for (bool answer : {false, true}) {
    SCOPED_TRACE(answer);
    dialogs->yesNoAnswer = answer;
    dialogs->questions.clear();
    dialogs->resize = [](TresizeForm& d) {
      d.PixSize->setValue(600);
      d.Button1->click();
      return d.result();
    };
    form->Resizeto1->trigger();
    Settle();
    ASSERT_EQ(dialogs->questions.size(), 1);
    EXPECT_EQ(dialogs->questions[0], "Current image is smaller than new size! Do you want to reload?");
    EXPECT_EQ(form->Display().Width(), 600);
    EXPECT_EQ(form->Display().Height(), 450);
    const std::vector<uint8_t> bytes(Shown()->Data().begin(), Shown()->Data().end());
    if (answer) {
      EXPECT_NE(bytes, enlarged);
    }
    enlarged = bytes;
    if (!answer) {
      // Shrink again for the next round.
      dialogs->resize = [](TresizeForm& d) {
        d.PixSize->setValue(400);
        d.Button1->click();
        return d.result();
      };
      form->Resizeto1->trigger();
      Settle();
    }
  }
  // Closing the dialog without OK does nothing.
  dialogs->resize = [](TresizeForm&) { return 0; };
  form->Resizeto1->trigger();
  Settle();
  EXPECT_EQ(form->Display().Width(), 600);
}

TEST_F(Window, ResizeDialogModes) {
  const fs::path file = Bmp("p.bmp", 1001, 999);
  Start({file});
  TresizeForm& d = *resize;
  EXPECT_TRUE(d.WBtn->isChecked());
  EXPECT_EQ(d.PixSize->value(), 600);
  EXPECT_EQ(d.pSize->value(), 50);
  d.pBox->click();
  EXPECT_FALSE(d.WBtn->isEnabled());
  EXPECT_EQ(d.Mode(), TResizeMode::rmPercent);
  d.pBox->click();
  EXPECT_TRUE(d.lBtn->isEnabled());
  d.lBtn->setChecked(true);
  EXPECT_EQ(d.Mode(), TResizeMode::rmLargest);
  // Percent 50 of 1001 x 999: both halves round away from zero.
  dialogs->resize = [](TresizeForm& dlg) {
    dlg.pBox->setChecked(true);
    dlg.pSize->setValue(50);
    dlg.Button1->click();
    return dlg.result();
  };
  form->Resizeto1->trigger();
  Settle();
  EXPECT_EQ(form->ResizeRect, Rect(0, 0, 501, 500));
}

// The number fields read what was typed: a number outside the range is pulled
// into it, and an empty field or one without a number reads as the minimum.
TEST_F(Window, ResizeDialogReadsTypedNumbers) {
  Start({Bmp("p.bmp", 640, 480)});
  const struct {
    bool percent;
    const char* typed;
    int value;
    TRect target;
  } cases[] = {
      {false, "50", 100, Rect(0, 0, 100, 75)},
      {false, "", 100, Rect(0, 0, 100, 75)},
      {false, "7000", 5000, Rect(0, 0, 5000, 3750)},
      {false, "250", 250, Rect(0, 0, 250, 188)},
      {true, "600", 500, Rect(0, 0, 3200, 2400)},
      {true, "0", 1, Rect(0, 0, 6, 5)},
      {true, "", 1, Rect(0, 0, 6, 5)},
      {true, "x2y5", 25, Rect(0, 0, 160, 120)},  // letters refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.percent ? "percent " : "pixels ") << '"' << c.typed << '"');
    form->ResizeRect = Rect(0, 0, 0, 0);
    dialogs->resize = [&](TresizeForm& d) {
      d.show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(&d));
      d.WBtn->setChecked(true);
      d.pBox->setChecked(c.percent);
      TSpinEdit* field = c.percent ? d.pSize : d.PixSize;
      field->setFocus();
      field->selectAll();
      QTest::keyClick(field, Qt::Key_Backspace);
      QTest::keyClicks(field, c.typed);
      QTest::mouseClick(d.Button1, Qt::LeftButton);
      EXPECT_EQ(field->text(), QString::number(c.value));
      EXPECT_FALSE(d.isVisible());
      return 0;  // only the target is looked at here
    };
    form->Resizeto1->trigger();
    Settle();
    EXPECT_EQ(form->ResizeRect, c.target);
  }
  // Confirmed: "50" pixels wide resizes the 640 x 480 picture to 100 x 75.
  dialogs->resize = [](TresizeForm& d) {
    d.pBox->setChecked(false);
    d.PixSize->selectAll();
    QTest::keyClicks(d.PixSize, "50");
    d.Button1->click();
    return d.result();
  };
  form->Resizeto1->trigger();
  Settle();
  EXPECT_EQ(form->Display().Width(), 100);
  EXPECT_EQ(form->Display().Height(), 75);
}

TEST_F(Window, WatchedClipboardLoadsTheFirstCopiedFile) {
  const fs::path a = Bmp("a.bmp"), b = Bmp("b.bmp", 30, 20);
  Start();
  auto copyFiles = [this](const std::vector<fs::path>& files) {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const fs::path& f : files) urls << QUrl::fromLocalFile(Text(f));
    mime->setUrls(urls);
    QGuiApplication::clipboard()->setMimeData(mime);
    QCoreApplication::processEvents();
    Settle();
  };
  copyFiles({a});
  EXPECT_EQ(form->Held().Graphic(), nullptr);  // not watching
  form->Clipboard1->trigger();
  Settle();
  copyFiles({b, a});
  EXPECT_EQ(form->SourcePath(), b);
  EXPECT_EQ(form->Display().Width(), 30);
  // The file managers' own format.
  auto* gnome = new QMimeData;
  gnome->setData("x-special/gnome-copied-files", ("copy\n" + QUrl::fromLocalFile(Text(a)).toString() + "\n").toUtf8());
  QGuiApplication::clipboard()->setMimeData(gnome);
  QCoreApplication::processEvents();
  Settle();
  EXPECT_EQ(form->SourcePath(), a);
  // Our own Copy puts an image there, which never loads anything.
  const fs::path before = form->SourcePath();
  form->Copy1->trigger();
  Settle();
  QCoreApplication::processEvents();
  Settle();
  EXPECT_FALSE(QGuiApplication::clipboard()->image().isNull());
  EXPECT_EQ(form->SourcePath(), before);
  form->Clipboard1->trigger();
  Settle();
  copyFiles({b});
  EXPECT_EQ(form->SourcePath(), a);
}

TEST_F(Window, DroppedFilesLoadTheFirstPictureOnly) {
  const fs::path a = Bmp("a.bmp", 40, 30), b = Bmp("b.bmp"), c = Bmp("c.bmp");
  test::WriteFile(dir / "notes.txt", {'h', 'i'});
  test::WriteFile(dir / "x.p", {'h', 'i'});
  Start();
  auto drop = [&](const std::vector<fs::path>& files) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const fs::path& f : files) urls << QUrl::fromLocalFile(Text(f));
    mime.setUrls(urls);
    // Straight to the window's event handler: outside a real drag, Qt's
    // dispatcher has no drop target to hand the event to.
    QDropEvent event(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject*>(form.get())->event(&event);
    Settle();
  };
  drop({a, b, c});
  EXPECT_EQ(form->SourcePath(), a);
  EXPECT_EQ(form->Display().Width(), 40);
  drop({dir / "notes.txt"});
  EXPECT_EQ(form->SourcePath(), a);
  // x.p passes the extension test (.p is part of the mask) and fails to load.
  drop({dir / "x.p"});
  EXPECT_EQ(form->SourcePath(), dir / "x.p");
  EXPECT_TRUE(Panel(3).startsWith("Image failed to load!")) << Panel(3).toStdString();
}

TEST_F(Window, AutoSaveWritesTheJpegAtOnce) {
  const fs::path a = Bmp("a.bmp");
  Start();
  form->Autosave1->trigger();
  Settle();
  form->LoadDroppedFile(a);
  Settle();
  EXPECT_TRUE(fs::exists(dir / "a.jpg"));
}

// A folder of the name the save would take is never replaced, not even an
// empty one, whatever "Allow overwrite" says.
TEST_F(Window, SaveNeverReplacesAFolder) {
  Start({Bmp("photo.bmp")});
  fs::create_directory(dir / "photo.jpg");
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    dialogs->errors.clear();
    form->OWrite->setChecked(overwrite);
    form->Save1->trigger();
    Settle();
    ASSERT_EQ(dialogs->errors.size(), 1);
    EXPECT_TRUE(dialogs->errors[0].startsWith("Cannot create file")) << dialogs->errors[0].toStdString();
    EXPECT_TRUE(fs::is_directory(dir / "photo.jpg"));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

// File names are bytes: a Latin-1 name (not valid UTF-8) loads from the
// command line, a drop, the clipboard and the dialogs, and saves beside
// itself under its own bytes.
TEST_F(Window, NamesThatAreNotUtf8KeepTheirBytes) {
  const std::string latin1 = "caf\xe9";
  const fs::path file = Bmp(latin1 + ".bmp", 30, 20);
  const std::string fileBytes = file.native();
  char program[] = "kelprix";
  std::vector<char> argument(fileBytes.begin(), fileBytes.end());
  argument.push_back('\0');
  char* argv[] = {program, argument.data(), nullptr};
  const std::vector<fs::path> args = CommandLineFiles(2, argv);
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0].native(), fileBytes);
  Start(args);
  ASSERT_NE(Shown(), nullptr);
  EXPECT_EQ(form->Display().Width(), 30);
  EXPECT_EQ(Panel(3), DisplayName(file));
  form->Save1->trigger();
  Settle();
  EXPECT_TRUE(fs::exists(dir / (latin1 + ".jpg")));
  form->Opensourcefile1->trigger();
  Settle();
  ASSERT_EQ(dialogs->opened.size(), 1u);
  EXPECT_EQ(dialogs->opened[0], file);

  // The URL a file manager puts in a drag or on the clipboard.
  const QUrl url(QString::fromStdString("file://" + dir.Path().string() + "/caf%E9.bmp"));
  auto reset = [&] {
    form->SetSourcePath({});
    form->Held().SetGraphic(nullptr);
  };
  reset();
  QMimeData dropped;
  dropped.setUrls({url});
  QDropEvent event(QPointF(50, 50), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
  static_cast<QObject*>(form.get())->event(&event);
  Settle();
  EXPECT_EQ(form->SourcePath(), file);
  EXPECT_NE(form->Held().Graphic(), nullptr);

  form->Clipboard1->trigger();
  Settle();
  for (bool gnome : {false, true}) {
    SCOPED_TRACE(gnome);
    reset();
    auto* mime = new QMimeData;
    if (gnome)
      mime->setData("x-special/gnome-copied-files", "copy\n" + url.toEncoded() + "\n");
    else
      mime->setUrls({url});
    QGuiApplication::clipboard()->setMimeData(mime);
    QCoreApplication::processEvents();
    Settle();
    EXPECT_EQ(form->SourcePath(), file);
    EXPECT_NE(form->Held().Graphic(), nullptr);
  }
  form->Clipboard1->trigger();
  Settle();

  // The dialogs hand over and receive names as bytes too.
  reset();
  const fs::path folder = dir / ("d\xe9j\xe0");
  fs::create_directory(folder);
  fs::copy_file(file, folder / "x.bmp");
  dialogs->openAnswer = folder / "x.bmp";
  form->Load1->trigger();
  Settle();
  EXPECT_EQ(form->SourcePath(), folder / "x.bmp");
  ASSERT_NE(Shown(), nullptr);
  dialogs->saveAnswer = folder / (latin1 + ".jpg");
  form->Saveas1->trigger();
  Settle();
  EXPECT_EQ(dialogs->lastSaveFolder.native(), folder.native() + "/");
  EXPECT_TRUE(fs::exists(folder / (latin1 + ".jpg")));
}

// The three load settings: in the menu after "Allow overwrite", orientation
// and colour management on at start, metadata off; a change loads the picture
// again with it.
TEST_F(Window, LoadSettingsStartUprightColourTrueWithoutMetadata) {
  const fs::path file = dir / "sideways.jpg";
  test::WriteTaggedJpeg(file, test::PatternBitmap(80, 40),
                        TJpegMetadata{test::OrientationExif(6), {}, test::AdobeRgbProfile()});
  Start({file});
  const QList<QAction*> items = form->TntPopupMenu1->actions();
  const qsizetype at = items.indexOf(form->OWrite);
  ASSERT_GE(at, 0);
  ASSERT_GT(items.size(), at + 4);
  const struct {
    QAction* item;
    const char* caption;
    bool checked;
  } settings[] = {{form->AutoOrient1, "Auto-orient", true},
                  {form->ColorManagement1, "Colour management", true},
                  {form->KeepMetadata1, "Keep metadata", false}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(items[at + 1 + i], settings[i].item);
    EXPECT_EQ(settings[i].item->text(), settings[i].caption);
    EXPECT_TRUE(settings[i].item->isCheckable());
    EXPECT_EQ(settings[i].item->isChecked(), settings[i].checked);
  }
  EXPECT_EQ(items[at + 4], form->EXIT1);
  EXPECT_EQ(form->windowTitle(), "40 x 80 (40 x 80)");
  EXPECT_EQ(Panel(3), Text(file));

  form->AutoOrient1->trigger();  // reloads as stored
  Settle();
  EXPECT_EQ(form->windowTitle(), "80 x 40 (80 x 40)");
  const std::vector<uint8_t> managed(Shown()->Data().begin(), Shown()->Data().end());
  form->ColorManagement1->trigger();
  Settle();
  const std::vector<uint8_t> plain(Shown()->Data().begin(), Shown()->Data().end());
  EXPECT_NE(plain, managed);
  EXPECT_EQ(plain, EncodeJpeg(dynamic_cast<const TJPEGImage&>(*form->Held().Graphic()).Bitmap(), 50));
  form->KeepMetadata1->trigger();
  Settle();
  EXPECT_GT(Shown()->Data().size(), plain.size());  // EXIF and the profile
}

// The resize dialog's reload at full size loads as the window does: upright.
TEST_F(Window, ResizeDialogReloadsTheSourceUpright) {
  const fs::path file = dir / "sideways.jpg";
  test::WriteTaggedJpeg(file, test::PatternBitmap(800, 400), TJpegMetadata{test::OrientationExif(6), {}, {}});
  Start({file});
  TJPEGImage upright(dynamic_cast<const TJPEGImage&>(*form->Held().Graphic()));
  for (int width : {100, 150}) {
    dialogs->yesNoAnswer = true;
    dialogs->resize = [width](TresizeForm& d) {
      d.WBtn->setChecked(true);
      d.PixSize->setValue(width);
      d.Button1->click();
      return d.result();
    };
    form->Resizeto1->trigger();
    Settle();
  }
  ASSERT_EQ(dialogs->questions.size(), 1);  // 150 is wider than 100: reloaded
  ResizeJpeg(upright, Rect(0, 0, 150, 300));
  const TBitmap& held = dynamic_cast<const TJPEGImage&>(*form->Held().Graphic()).Bitmap();
  EXPECT_EQ(test::ToRgb(held).rgb, test::ToRgb(upright.Bitmap()).rgb);
}

// The encoding submenu and the load settings together: a reload for a load
// setting keeps the encoder's settings, and a click in the submenu keeps the
// metadata and the orientation of the load.
TEST_F(Window, EncodingSettingsAndLoadSettingsHoldTogether) {
  const fs::path file = dir / "sideways.jpg";
  test::WriteTaggedJpeg(file, test::PatternBitmap(80, 40),
                        TJpegMetadata{test::OrientationExif(6), {}, test::AdobeRgbProfile()});
  Start({file});
  const auto shown = [&] { return std::vector<uint8_t>(Shown()->Data().begin(), Shown()->Data().end()); };
  const auto expected = [&] {
    const auto& held = dynamic_cast<const TJPEGImage&>(*form->Held().Graphic());
    return EncodeJpeg(held.Bitmap(), 50, held.EncodeSettings(), held.Metadata().get());
  };
  form->Progressive1->trigger();
  Settle();
  form->Sampling444->trigger();
  Settle();
  const TJpegEncodeSettings settings{true, false, TChromaSampling::cs444};
  form->KeepMetadata1->trigger();  // reloads
  Settle();
  auto& held = dynamic_cast<const TJPEGImage&>(*form->Held().Graphic());
  EXPECT_EQ(held.EncodeSettings(), settings);
  ASSERT_NE(held.Metadata(), nullptr);
  EXPECT_EQ(shown(), expected());
  EXPECT_EQ(form->windowTitle(), "40 x 80 (40 x 80)");
  form->Optimize1->trigger();
  Settle();
  EXPECT_NE(dynamic_cast<const TJPEGImage&>(*form->Held().Graphic()).Metadata(), nullptr);
  EXPECT_EQ(shown(), expected());
  form->AutoOrient1->trigger();  // reloads as stored, the submenu's settings kept
  Settle();
  EXPECT_EQ(form->windowTitle(), "80 x 40 (80 x 40)");
  EXPECT_EQ(dynamic_cast<const TJPEGImage&>(*form->Held().Graphic()).EncodeSettings(),
            (TJpegEncodeSettings{true, true, TChromaSampling::cs444}));
  EXPECT_EQ(shown(), expected());
  form->Save1->trigger();
  Settle();
  EXPECT_EQ(test::ReadFile(dir / "sideways[1].jpg"), shown());
}

// What the metadata could not give follows the path in the last panel.
TEST_F(Window, MetadataWarningsFollowThePath) {
  const fs::path file = dir / "broken.jpg";
  std::vector<uint8_t> junk(300, 'A');
  junk[0] = 0, junk[1] = 0, junk[2] = 0x01, junk[3] = 0x2C;
  test::WriteTaggedJpeg(file, test::PatternBitmap(40, 30), TJpegMetadata{{}, {}, junk});
  Start({file});
  ASSERT_NE(Shown(), nullptr);
  EXPECT_EQ(Panel(3), Text(file) + QString::fromUtf8("  \u2014  ") + msg::kProfileDamaged);
}

// Save says which name it wrote; Save as proposes NAME.jpg in the source's
// folder and gives a name typed without an extension ".jpg".
TEST_F(Window, SaveNamesTheFileAndSaveAsProposesAJpegName) {
  const fs::path file = Bmp("photo.bmp");
  Start({file});
  test::WriteFile(dir / "photo.jpg", {'o', 'l', 'd'});
  test::WriteFile(dir / "photo[1].jpg", {'o', 'l', 'd'});
  form->Save1->trigger();
  Settle();
  EXPECT_TRUE(fs::exists(dir / "photo[2].jpg"));
  EXPECT_EQ(Panel(3), Text(file) + QString::fromUtf8("  \u2014  Saved photo[2].jpg"));
  EXPECT_TRUE(form->TopBar->ToolTip(3).endsWith("Saved " + Text(dir / "photo[2].jpg")));
  const std::vector<uint8_t> bytes(Shown()->Data().begin(), Shown()->Data().end());
  const struct {
    const char* typed;
    const char* written;
  } cases[] = {{"mine", "mine.jpg"}, {"other.jpeg", "other.jpeg"}, {"keep.name", "keep.name"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    dialogs->saveAnswer = dir / c.typed;
    form->Saveas1->trigger();
    Settle();
    EXPECT_EQ(dialogs->lastSaveProposed, fs::path("photo.jpg"));
    EXPECT_EQ(dialogs->lastSaveFolder.native(), dir.Path().native() + "/");
    EXPECT_EQ(test::ReadFile(dir / c.written), bytes);
    EXPECT_TRUE(Panel(3).endsWith(QString("Saved ") + c.written));
  }
  EXPECT_FALSE(fs::exists(dir / "mine"));
}

// The first three panels grow to fit their text (80 pixels at least); the
// path panel shows both ends of a long path, the whole of it as tooltip.
TEST_F(Window, PanelsFitTheirTextAndThePathElidesInTheMiddle) {
  const fs::path deep = dir / std::string(120, 'f') / "the-end";
  fs::create_directories(deep);
  const fs::path file = deep / "photo.bmp";
  test::PatternBitmap(40, 30).SaveToFile(file);
  Start({file});
  const QLabel* size = form->TopBar->PanelLabel(2);
  EXPECT_EQ(size->width(), 80);
  form->TopBar->SetPanel(2, "234375.02KB");
  const QFontMetrics metrics(size->font());
  EXPECT_GE(size->contentsRect().width(), metrics.horizontalAdvance("234375.02KB"));
  EXPECT_GT(size->width(), 80);
  const QLabel* path = form->TopBar->PanelLabel(3);
  EXPECT_EQ(Panel(3), Text(file));
  EXPECT_EQ(path->toolTip(), Text(file));
  EXPECT_TRUE(path->text().contains(QChar(0x2026))) << path->text().toStdString();
  EXPECT_TRUE(path->text().endsWith("photo.bmp"));
  EXPECT_LE(metrics.horizontalAdvance(path->text()), path->width());
  // Message boxes may break a long name after its separators.
  EXPECT_EQ(WrappableText("/a/b_c.jpg"), QString::fromUtf8("/\u200ba/\u200bb_\u200bc.\u200bjpg"));
}

// The hint is there only while nothing is loaded.
TEST_F(Window, EmptyWindowShowsTheHint) {
  Start();
  EXPECT_TRUE(form->Image->HintShown());
  const QImage empty = form->Image->grab().toImage();
  const QRgb background = empty.pixel(2, 2);
  bool drawn = false;
  for (int x = 0; x < empty.width() && !drawn; ++x) drawn = empty.pixel(x, empty.height() / 2) != background;
  EXPECT_TRUE(drawn);
  EXPECT_STREQ(tTNTImageRect::kHint, "Drop a picture here or right-click to open");
  dialogs->openAnswer = Bmp("a.bmp");
  Key(Qt::Key_L);
  Settle();
  EXPECT_FALSE(form->Image->HintShown());
}

// The compare views: split (before left of the divider, after right of it),
// the flip key, and the difference heat map; "% saved" in the status bar.
TEST_F(Window, CompareViewsShowBeforeAfterAndTheirDifference) {
  const fs::path file = Bmp("a.bmp", 200, 150, 7);
  Start({file});
  form->TntTrackBar1->setValue(1);  // artefacts large enough to tell apart
  Settle();
  const QImage before = ImageOfGraphic(*form->Held().Graphic()).copy();
  const QImage after = ImageOfGraphic(*Shown()).copy();
  ASSERT_NE(before, after);
  tTNTImageRect* view = form->Image;
  const TRect r = view->ViewRect();  // natural size, centred
  auto shownAt = [&](int px, int py) { return view->grab().toImage().pixel(r.left + px, r.top + py) & 0xFFFFFF; };
  auto differing = [&](int fromX, int toX) {
    for (int y = 0; y < 150; ++y)
      for (int x = fromX; x < toX; ++x)
        if (before.pixel(x, y) != after.pixel(x, y)) return QPoint(x, y);
    return QPoint(-1, -1);
  };
  EXPECT_EQ(form->TopBar->CompareText(), "");
  Key(Qt::Key_V, Qt::NoModifier);
  EXPECT_EQ(view->Compare(), tTNTImageRect::TCompare::cpSplit);
  const double saved = 100.0 * (1.0 - double(Shown()->Data().size()) / double(fs::file_size(file)));
  EXPECT_EQ(form->TopBar->CompareText(), QString("%1% saved").arg(saved, 0, 'f', 1));
  EXPECT_TRUE(view->Indicator().contains("Split"));
  // Divider at the view's middle: picture column 88 is left of it.
  const int middle = view->width() / 2 - r.left;
  const QPoint left = differing(0, middle - 4), right = differing(middle + 4, 200);
  ASSERT_GE(left.x(), 0);
  ASSERT_GE(right.x(), 0);
  EXPECT_EQ(shownAt(left.x(), left.y()), before.pixel(left) & 0xFFFFFF);
  EXPECT_EQ(shownAt(right.x(), right.y()), after.pixel(right) & 0xFFFFFF);
  // Dragging the divider to the right edge shows before everywhere.
  const int y = view->height() / 2;
  QTest::mousePress(view, Qt::LeftButton, {}, QPoint(view->width() / 2, y));
  QTest::mouseMove(view, QPoint(view->width() - 1, y));
  QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(view->width() - 1, y));
  EXPECT_GT(view->Divider(), 0.99);
  EXPECT_EQ(shownAt(right.x(), right.y()), before.pixel(right) & 0xFFFFFF);
  Key(Qt::Key_V, Qt::NoModifier);  // off again
  Settle();
  EXPECT_EQ(view->Compare(), tTNTImageRect::TCompare::cpNone);
  EXPECT_EQ(shownAt(left.x(), left.y()), after.pixel(left) & 0xFFFFFF);

  // The flip key blinks between the two.
  Key(Qt::Key_B, Qt::NoModifier);
  EXPECT_EQ(shownAt(left.x(), left.y()), before.pixel(left) & 0xFFFFFF);
  Key(Qt::Key_B, Qt::NoModifier);
  EXPECT_EQ(shownAt(left.x(), left.y()), after.pixel(left) & 0xFFFFFF);

  // The difference: the largest channel difference, times 4, on a black, red,
  // yellow, white ramp.
  Key(Qt::Key_X, Qt::NoModifier);
  EXPECT_EQ(view->Compare(), tTNTImageRect::TCompare::cpDifference);
  for (const QPoint p : {left, right, QPoint(0, 0)}) {
    const QRgb a = before.pixel(p), b = after.pixel(p);
    const int d =
        std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
    const int v = std::min(255, 4 * d) * 3;
    const QRgb heat = qRgb(std::min(v, 255), std::clamp(v - 255, 0, 255), std::clamp(v - 510, 0, 255));
    EXPECT_EQ(shownAt(p.x(), p.y()), heat & 0xFFFFFF) << p.x() << "," << p.y();
  }
  Key(Qt::Key_X, Qt::NoModifier);
  EXPECT_EQ(form->TopBar->CompareText(), "");
}

// Zoom: 1:1, the wheel around the cursor, panning by dragging, fit again;
// the caption follows what the view shows, and the double-click keeps its
// meaning.
TEST_F(Window, ZoomAndPan) {
  Start({Bmp("big.bmp", 1000, 800)});
  tTNTImageRect* view = form->Image;
  EXPECT_EQ(form->windowTitle(), "570 x 456 (1000 x 800)");
  EXPECT_EQ(view->Indicator(), "");
  Key(Qt::Key_1, Qt::NoModifier);
  EXPECT_DOUBLE_EQ(view->Scale(), 1.0);
  EXPECT_EQ(view->Indicator(), QString::fromUtf8("1:1 \u00b7 After"));
  EXPECT_EQ(form->windowTitle(), "1000 x 800 (1000 x 800)");
  // The wheel zooms around the cursor: the picture point under it stays.
  const QPoint at(100, 80);
  const TRect r0 = view->ViewRect();
  const double px = (at.x() - r0.left) / view->Scale(), py = (at.y() - r0.top) / view->Scale();
  QWheelEvent wheel(at, view->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(view, &wheel);
  EXPECT_DOUBLE_EQ(view->Scale(), 1.25);
  const TRect r1 = view->ViewRect();
  EXPECT_NEAR(r1.left + px * 1.25, at.x(), 1.0);
  EXPECT_NEAR(r1.top + py * 1.25, at.y(), 1.0);
  EXPECT_EQ(form->windowTitle(), "1250 x 1000 (1000 x 800)");
  // Dragging pans by the distance moved.
  QTest::mousePress(view, Qt::LeftButton, {}, QPoint(200, 200));
  QTest::mouseMove(view, QPoint(230, 190));
  QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(230, 190));
  const TRect r2 = view->ViewRect();
  EXPECT_EQ(r2.left - r1.left, 30);
  EXPECT_EQ(r2.top - r1.top, -10);
  // In the split view both halves keep one geometry: the same rectangle.
  Key(Qt::Key_V, Qt::NoModifier);
  EXPECT_EQ(view->ViewRect(), r2);
  Key(Qt::Key_V, Qt::NoModifier);
  // Fit again: the plain view.
  Key(Qt::Key_F, Qt::NoModifier);
  EXPECT_EQ(view->ViewRect(), Rect(3, 0, 573, 456));
  EXPECT_EQ(view->Indicator(), "");
  EXPECT_EQ(form->windowTitle(), "570 x 456 (1000 x 800)");
  // The double-click still switches between fit and natural size.
  QTest::mouseDClick(view, Qt::LeftButton);
  QTest::mouseRelease(view, Qt::LeftButton);
  EXPECT_EQ(form->windowTitle(), "1000 x 800 (1000 x 800)");
  EXPECT_EQ(view->Indicator(), QString::fromUtf8("1:1 \u00b7 After"));
}

// A smooth picture with edges, as photographs are, saved as a BMP.
fs::path SmoothBmp(const fs::path& p, int32_t w, int32_t h) {
  TBitmap b;
  b.SetPixelFormat(TPixelFormat::pf24bit);
  b.SetSize(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* q = b.ScanLine(y) + x * 3;
      q[0] = static_cast<uint8_t>(40 + x * 150 / w);
      q[1] = static_cast<uint8_t>(((x / 30 + y / 30) % 2) ? 200 : 70);
      q[2] = static_cast<uint8_t>(220 - y * 150 / h + ((x * y) % 7));
    }
  b.SaveToFile(p);
  return p;
}

// "Fit to size..." asks for a size and moves the slider to the highest
// quality whose encoding fits it, showing that encoding.
TEST_F(Window, FitToSizeMovesTheSliderToTheHighestQualityThatFits) {
  Start({SmoothBmp(dir / "a.bmp", 320, 240)});
  EXPECT_EQ(form->FitToSize1->text(), "Fit to size...");
  EXPECT_TRUE(form->TntPopupMenu1->actions().contains(form->FitToSize1));
  const TBitmap raster = dynamic_cast<const TJPEGImage&>(*form->Held().Graphic()).Bitmap();
  const auto size = [&](int q) { return static_cast<int64_t>(EncodeJpeg(raster, q).size()); };
  for (const int64_t budget : {size(37) + 5, size(80), size(95) - 1}) {
    SCOPED_TRACE(budget);
    dialogs->textAnswers = {QString::number(budget)};
    form->FitToSize1->trigger();
    Settle();
    const int q = form->TntTrackBar1->value();
    EXPECT_LE(size(q), budget);
    if (q < 100) {
      EXPECT_GT(size(q + 1), budget);
    }
    EXPECT_EQ(Panel(0), QString("%1  ").arg(q));
    EXPECT_EQ(form->EncodedQuality(), q);
    ASSERT_TRUE(Shown());
    EXPECT_EQ(std::vector<uint8_t>(Shown()->Data().begin(), Shown()->Data().end()), EncodeJpeg(raster, q));
    EXPECT_EQ(Panel(1), Kb(size(q)));
    EXPECT_TRUE(Panel(3).contains(QString("Quality %1 fits").arg(q))) << Panel(3).toStdString();
  }
  // The slider goes on from there as ever.
  form->TntTrackBar1->setValue(12);
  Settle();
  EXPECT_EQ(int64_t(Shown()->Data().size()), size(12));
  // A size that is none is refused; cancelling does nothing.
  dialogs->textAnswers = {"lots"};
  form->FitToSize1->trigger();
  Settle();
  ASSERT_EQ(dialogs->errors.size(), 1);
  EXPECT_TRUE(dialogs->errors[0].contains("is no size"));
  form->FitToSize1->trigger();
  Settle();
  EXPECT_EQ(form->TntTrackBar1->value(), 12);
}

// When not even quality 1 fits, the window asks for a quality and makes the
// picture as large as fits at it.
TEST_F(Window, FitToSizeOffersTheLargestSizeThatFits) {
  Start({SmoothBmp(dir / "a.bmp", 320, 240)});
  const TBitmap raster = dynamic_cast<const TJPEGImage&>(*form->Held().Graphic()).Bitmap();
  const int64_t budget = static_cast<int64_t>(EncodeJpeg(raster, 1).size()) / 3;
  dialogs->textAnswers = {QString::number(budget), "30"};
  form->FitToSize1->trigger();
  Settle();
  ASSERT_EQ(dialogs->textLabels.size(), 2);
  EXPECT_TRUE(dialogs->textLabels[1].contains("Not even quality 1 fits")) << dialogs->textLabels[1].toStdString();
  EXPECT_EQ(form->TntTrackBar1->value(), 30);
  EXPECT_LT(form->Display().Width(), 320);
  EXPECT_EQ(form->Held().Width(), form->Display().Width());
  EXPECT_LE(int64_t(Shown()->Data().size()), budget);
  EXPECT_TRUE(Panel(3).contains("fits at quality 30")) << Panel(3).toStdString();
}

// "Auto quality" moves the slider to the lowest quality whose encoding keeps
// the perceptual score, and shows quality and score.
TEST_F(Window, AutoQualityMovesTheSliderToTheLowestQualityThatKeepsTheScore) {
  Start({SmoothBmp(dir / "a.bmp", 320, 240)});
  EXPECT_EQ(form->AutoQuality1->text(), "Auto quality");
  const TBitmap raster = dynamic_cast<const TJPEGImage&>(*form->Held().Graphic()).Bitmap();
  form->AutoQuality1->trigger();
  Settle();
  const int q = form->TntTrackBar1->value();
  const auto score = [&](int quality) {
    TMemoryStream stream(EncodeJpeg(raster, quality));
    TJPEGImage jpeg;
    jpeg.LoadFromStream(stream);
    return PerceptualScore(raster, jpeg.Bitmap());
  };
  EXPECT_GE(score(q), kDefaultAutoScore);
  if (q > 1) {
    EXPECT_LT(score(q - 1), kDefaultAutoScore);
  }
  EXPECT_EQ(int64_t(Shown()->Data().size()), int64_t(EncodeJpeg(raster, q).size()));
  EXPECT_EQ(Panel(0), QString("%1  ").arg(q));
  EXPECT_TRUE(Panel(3).contains(QString("Auto quality %1, score %2").arg(q).arg(score(q), 0, 'f', 4)))
      << Panel(3).toStdString();
}

// ---------------------------------------------------------------------------
// Paste, copy as a file, the batch list and the hand-over between starts

// Drops, the clipboard and the files the window writes there.
class ClipWindow : public Window {
 protected:
  void SetClipboard(QMimeData* mime) {
    QGuiApplication::clipboard()->setMimeData(mime);
    QCoreApplication::processEvents();
  }
  void Drop(const std::vector<fs::path>& files) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const fs::path& f : files) urls << QUrl::fromLocalFile(Text(f));
    mime.setUrls(urls);
    QDropEvent event(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject*>(form.get())->event(&event);
  }
  // The size Qt's own JPEG reader finds in a file; empty when it cannot read it.
  static QSize JpegSize(const fs::path& file) {
    QImageReader reader(Text(file), "jpeg");
    const QImage image = reader.read();
    return image.isNull() ? QSize() : image.size();
  }
  static bool CanReadJpeg() { return QImageReader::supportedImageFormats().contains("jpeg"); }
  void FinishBatch() {
    ASSERT_NE(form->BatchForm(), nullptr);
    form->BatchForm()->WaitDone();
    Settle();
  }
};

TEST_F(ClipWindow, PasteLoadsCopiedFilesLikeADropAndBitmapsAsPictures) {
  const fs::path a = Bmp("a.bmp", 40, 30), b = Bmp("b.bmp", 30, 20);
  Start();
  // A file list, in either format, loads its picture.
  const struct {
    const char* format;
    QByteArray data;
    fs::path loads;
  } lists[] = {
      {"text/uri-list", QUrl::fromLocalFile(Text(a)).toEncoded() + "\r\n", a},
      {"x-special/gnome-copied-files", "copy\n" + QUrl::fromLocalFile(Text(b)).toEncoded(), b},
  };
  for (const auto& list : lists) {
    auto* mime = new QMimeData;
    mime->setData(list.format, list.data);
    SetClipboard(mime);
    form->Paste1->trigger();
    Settle();
    EXPECT_EQ(form->SourcePath(), list.loads) << list.format;
    EXPECT_EQ(form->Display().Width(), list.loads == a ? 40 : 30) << list.format;
  }
  // A bitmap: its pixels are the working raster's.
  QImage image(24, 16, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x * 10, y * 15, 200 - x * 5));
  auto* bitmap = new QMimeData;
  bitmap->setImageData(image);
  SetClipboard(bitmap);
  form->Paste1->trigger();
  Settle();
  const auto* held = dynamic_cast<const TJPEGImage*>(form->Held().Graphic());
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->Width(), 24);
  ASSERT_EQ(held->Height(), 16);
  const TBitmap& raster = held->Bitmap();
  for (int y = 0; y < 16; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(raster.ScanLine(y));
    for (int x = 0; x < 24; ++x) {
      const QRgb want = image.pixel(x, y);
      ASSERT_EQ((std::array<int, 3>{row[3 * x + 2], row[3 * x + 1], row[3 * x]}),
                (std::array<int, 3>{qRed(want), qGreen(want), qBlue(want)}))
          << x << "," << y;
    }
  }
  // A pasted picture has no folder: Save asks where.
  dialogs->saveAnswer = dir / "kept.jpg";
  form->Save1->trigger();
  Settle();
  EXPECT_TRUE(fs::exists(dir / "kept.jpg"));
  EXPECT_EQ(dialogs->lastSaveProposed, fs::path("Pasted.jpg"));
  // Nothing that loads: a plain note, no dialog.
  auto* words = new QMimeData;
  words->setText("just words");
  SetClipboard(words);
  form->Paste1->trigger();
  Settle();
  EXPECT_TRUE(Panel(3).contains("Nothing to paste")) << Panel(3).toStdString();
  auto* notes = new QMimeData;
  notes->setUrls({QUrl::fromLocalFile(Text(dir / "notes.txt"))});
  SetClipboard(notes);
  form->Paste1->trigger();
  Settle();
  EXPECT_TRUE(Panel(3).contains("Nothing to paste")) << Panel(3).toStdString();
  EXPECT_TRUE(dialogs->errors.isEmpty()) << dialogs->errors.join("\n").toStdString();
}

TEST_F(ClipWindow, CopyOffersTheJpegAsAFileRemovedAtExit) {
  const fs::path photo = Bmp("holiday.photo.bmp", 64, 48);
  // Clip folders of earlier windows: one whose process has ended goes, one
  // of a running process stays.
  QProcess ended;
  ended.start("/bin/true");
  ASSERT_TRUE(ended.waitForStarted());
  const qint64 endedPid = ended.processId();
  ASSERT_TRUE(ended.waitForFinished());
  const fs::path clips = dir / "cache" / "kelprix_gui_tests" / "kelprix";
  const fs::path stale = clips / ("clip-" + std::to_string(endedPid)), running = clips / "clip-1";
  for (const fs::path& folder : {stale, running}) {
    fs::create_directories(folder);
    test::WriteFile(folder / "old.jpg", {'o', 'l', 'd'});
  }
  Start({photo});
  form->Clipboard1->trigger();  // the watcher must not take our own file for a new one
  Settle();
  form->Copy1->trigger();
  Settle();
  QCoreApplication::processEvents();
  Settle();
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(mime, nullptr);
  EXPECT_TRUE(mime->hasImage());
  ASSERT_EQ(mime->urls().size(), 1);
  const fs::path file = PathOfUrl(mime->urls().first());
  EXPECT_EQ(file.filename(), fs::path("holiday.photo.jpg"));
  EXPECT_EQ(file.parent_path().parent_path(), clips) << file.string();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(running / "old.jpg"));
  EXPECT_TRUE(QString::fromUtf8(mime->data("x-special/gnome-copied-files"))
                  .startsWith("copy\n" + mime->urls().first().toString()));
  // The file is the encoding shown, and a JPEG Qt's reader reads.
  const std::vector<uint8_t> shown(Shown()->Data().begin(), Shown()->Data().end());
  EXPECT_EQ(test::ReadFile(file), shown);
  if (CanReadJpeg()) {
    EXPECT_EQ(JpegSize(file), QSize(64, 48));
  }
  EXPECT_EQ(form->SourcePath(), photo);
  EXPECT_EQ(form->BatchForm(), nullptr);
  // Another quality, another copy: the same name holds the new bytes.
  form->TntTrackBar1->setValue(90);
  Settle();
  form->Copy1->trigger();
  Settle();
  EXPECT_EQ(test::ReadFile(file), std::vector<uint8_t>(Shown()->Data().begin(), Shown()->Data().end()));
  EXPECT_NE(test::ReadFile(file), shown);
  resize.reset();
  form.reset();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

// Several files or a folder open the batch list: files in the order given
// (a folder's in name order), each saved beside its source, numbered, never
// over an input; one file dropped loads as before.
TEST_F(ClipWindow, BatchSavesEachFileBesideItsSourceByTheSaveRules) {
  struct TCase {
    bool overwrite;
    // The outputs of b.bmp, a.bmp, a.dib, c.jpg.
    const char* outputs[4];
  } cases[] = {
      {false, {"b.jpg", "a[1].jpg", "a[2].jpg", "c[1].jpg"}},
      // "Allow overwrite" replaces a NAME.jpg that was there, but neither an
      // input nor an earlier file's output of the batch.
      {true, {"b.jpg", "a.jpg", "a[1].jpg", "c[1].jpg"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.overwrite);
    const fs::path folder = dir / (c.overwrite ? "over" : "plain");
    fs::create_directory(folder);
    std::vector<fs::path> inputs;
    const int sizes[4][2] = {{40, 30}, {50, 20}, {20, 50}, {33, 17}};
    const char* names[4] = {"b.bmp", "a.bmp", "a.dib", "c.jpg"};
    for (int i = 0; i < 4; ++i) {
      const fs::path p = folder / names[i];
      if (i == 3)
        test::WriteTaggedJpeg(p, test::PatternBitmap(sizes[i][0], sizes[i][1]), TJpegMetadata{});
      else
        test::PatternBitmap(sizes[i][0], sizes[i][1], TPixelFormat::pf24bit, i + 1).SaveToFile(p);
      inputs.push_back(p);
    }
    test::WriteFile(folder / "a.jpg", {'o', 'l', 'd'});
    const std::vector<uint8_t> cBytes = test::ReadFile(folder / "c.jpg");
    Start();
    if (c.overwrite) form->OWrite->trigger();
    form->TntTrackBar1->setValue(70);
    Settle();
    Drop(inputs);
    FinishBatch();
    const TBatchForm& batch = *form->BatchForm();
    ASSERT_EQ(batch.Rows().size(), 4u);
    for (int i = 0; i < 4; ++i) {
      const TBatchForm::TRow& row = batch.Rows()[i];
      EXPECT_EQ(row.file, inputs[i]);
      EXPECT_EQ(row.state, TBatchForm::TState::bsSaved) << row.error;
      EXPECT_EQ(row.savedTo, folder / c.outputs[i]);
      EXPECT_EQ(row.sourceBytes, static_cast<int64_t>(fs::file_size(inputs[i])));
      EXPECT_EQ(row.resultBytes, static_cast<int64_t>(fs::file_size(folder / c.outputs[i])));
      if (CanReadJpeg()) {
        EXPECT_EQ(JpegSize(folder / c.outputs[i]), QSize(sizes[i][0], sizes[i][1])) << i;
      }
      EXPECT_EQ(batch.Table->item(i, 2)->text(), Kb(row.resultBytes));
      EXPECT_EQ(batch.Table->item(i, 3)->text(), QString("Saved ") + c.outputs[i]);
    }
    EXPECT_EQ(test::ReadFile(folder / "c.jpg"), cBytes);
    if (!c.overwrite) {
      EXPECT_EQ(test::ReadFile(folder / "a.jpg"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    }
    EXPECT_EQ(batch.Progress->value(), 4);
    EXPECT_EQ(batch.CancelButton->text(), "Close");
    // The first file shows in the window, whose Save would write what the
    // batch wrote (the same quality and options); choosing a row shows that
    // one.
    EXPECT_EQ(form->SourcePath(), inputs[0]);
    EXPECT_EQ(test::ReadFile(folder / c.outputs[0]),
              std::vector<uint8_t>(Shown()->Data().begin(), Shown()->Data().end()));
    form->BatchForm()->Table->selectRow(2);
    Settle();
    EXPECT_EQ(form->SourcePath(), inputs[2]);
    EXPECT_EQ(form->Display().Width(), 20);
    EXPECT_TRUE(dialogs->errors.isEmpty());
    resize.reset();
    form.reset();
  }
}

TEST_F(ClipWindow, FoldersAndTheOpenDialogFillTheBatchListInOrder) {
  const fs::path folder = dir / "pics";
  fs::create_directory(folder);
  for (const char* name : {"z.bmp", "m.bmp", "B.bmp"}) test::PatternBitmap(16, 12).SaveToFile(folder / name);
  test::WriteFile(folder / "notes.txt", {'h', 'i'});
  fs::create_directory(folder / "deeper");
  test::PatternBitmap(16, 12).SaveToFile(folder / "deeper" / "x.bmp");
  Start();
  Drop({folder});
  FinishBatch();
  std::vector<fs::path> listed;
  for (const TBatchForm::TRow& row : form->BatchForm()->Rows()) listed.push_back(row.file);
  EXPECT_EQ(listed, (std::vector<fs::path>{folder / "B.bmp", folder / "m.bmp", folder / "z.bmp"}));
  // Several files chosen in the open dialog, in the order given.
  const fs::path one = Bmp("one.bmp"), two = Bmp("two.bmp");
  dialogs->openAnswers = {two, one};
  form->Load1->trigger();
  FinishBatch();
  listed.clear();
  for (const TBatchForm::TRow& row : form->BatchForm()->Rows()) listed.push_back(row.file);
  EXPECT_EQ(listed, (std::vector<fs::path>{two, one}));
  EXPECT_EQ(form->BatchForm()->Table->rowCount(), 2);
  EXPECT_TRUE(fs::exists(dir / "one.jpg"));
  EXPECT_TRUE(fs::exists(dir / "two.jpg"));
}

TEST_F(ClipWindow, CancelledBatchWritesNothingMore) {
  std::vector<fs::path> inputs;
  // Several rounds of files for the processors: the cancel comes while some
  // still wait.
  const int count = 4 * static_cast<int>(DefaultJobs()) + 4;
  for (int i = 0; i < count; ++i)
    inputs.push_back(Bmp("big" + std::to_string(100 + i) + ".bmp", 900, 700, static_cast<uint32_t>(i + 1)));
  Start();
  Drop(inputs);
  ASSERT_NE(form->BatchForm(), nullptr);
  EXPECT_TRUE(form->BatchForm()->Running());
  form->BatchForm()->CancelButton->click();
  FinishBatch();
  const TBatchForm& batch = *form->BatchForm();
  size_t cancelled = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TBatchForm::TRow& row = batch.Rows()[i];
    ASSERT_TRUE(row.state == TBatchForm::TState::bsSaved || row.state == TBatchForm::TState::bsCancelled) << row.error;
    const bool written = fs::exists(ChangeExt(inputs[i], ".jpg"));
    EXPECT_EQ(written, row.state == TBatchForm::TState::bsSaved) << i;
    if (row.state == TBatchForm::TState::bsCancelled) {
      ++cancelled;
      EXPECT_EQ(batch.Table->item(static_cast<int>(i), 3)->text(), "Cancelled");
    }
  }
  EXPECT_GT(cancelled, 0u);
  EXPECT_TRUE(batch.Summary->text().startsWith("Cancelled.")) << batch.Summary->text().toStdString();
  // No file but the JPEGs of the saved rows, no temporary one left.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.Path())) files += entry.is_regular_file();
  EXPECT_EQ(files, inputs.size() + inputs.size() - cancelled);
}

TEST(OneWindowMessage, OnlyCompleteListsOfAbsolutePathsAreTaken) {
  const std::vector<fs::path> paths{"/pics/a.png", std::string("/pics/caf\xe9.bmp"), "/x y/z\nw.jpg"};
  const QByteArray good = OpenMessage(paths);
  std::vector<fs::path> got;
  ASSERT_EQ(ParseOpenMessage(good, &got), TMessageState::msComplete);
  EXPECT_EQ(got, paths);
  got.clear();
  ASSERT_EQ(ParseOpenMessage(OpenMessage({}), &got), TMessageState::msComplete);
  EXPECT_TRUE(got.empty());
  for (qsizetype cut : {qsizetype(0), qsizetype(5), qsizetype(15), qsizetype(20), good.size() - 1})
    EXPECT_EQ(ParseOpenMessage(good.left(cut), nullptr), TMessageState::msIncomplete) << cut;
  auto number = [](quint32 n) {
    QByteArray b(4, 0);
    qToBigEndian(n, b.data());
    return b;
  };
  const QByteArray head = "kelprix-open 1\n";
  const struct {
    const char* what;
    QByteArray message;
  } bad[] = {
      {"other magic", "kelprix-open 2\n" + number(0)},
      {"no magic", "GET / HTTP/1.1\r\n\r\n"},
      {"relative path", head + number(1) + number(5) + "a.png"},
      {"empty path", head + number(1) + number(0)},
      {"NUL in a path", head + number(1) + number(6) + QByteArray("/a\0.bmp", 6)},
      {"too many files", head + number(kMaxOpenFiles + 1)},
      {"path too long", head + number(1) + number(kMaxOpenPath + 1)},
      {"bytes after the end", OpenMessage({"/a.png"}) + "x"},
      {"too long", OpenMessage({"/a.png"}) + QByteArray(kMaxOpenMessage, 'x')},
  };
  for (const auto& b : bad) EXPECT_EQ(ParseOpenMessage(b.message, nullptr), TMessageState::msInvalid) << b.what;
}

// The socket lives where the tests say: a display and runtime folder of their
// own, so that no other window on the machine answers.
class OneWindow : public Window {
 protected:
  void SetUp() override {
    Window::SetUp();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
      saved.emplace_back(name, qEnvironmentVariableIsSet(name), qgetenv(name));
    qputenv("DISPLAY", QByteArray(":kelprix-test-") + QByteArray::number(QCoreApplication::applicationPid()));
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir.Path().string()));
    fs::permissions(dir.Path(), fs::perms::owner_all);  // as a runtime folder is
  }
  void TearDown() override {
    Window::TearDown();
    for (const auto& [name, set, value] : saved)
      if (set)
        qputenv(name, value);
      else
        qunsetenv(name);
  }
  // Runs the program with `args` in the test folder while this process
  // keeps serving; its exit code, or -1 when it is still running after
  // `waitMs` (it is then ended).
  int RunSecond(const QStringList& args, int waitMs) {
    QProcess second;
    second.setWorkingDirectory(Text(dir.Path()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    second.setProcessEnvironment(env);
    second.start(KELPRIX_GUI_PATH, args);
    if (!second.waitForStarted(10000)) return -2;
    QElapsedTimer clock;
    clock.start();
    while (second.state() != QProcess::NotRunning && clock.elapsed() < waitMs)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (second.state() != QProcess::NotRunning) {
      second.kill();
      second.waitForFinished(5000);
      return -1;
    }
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -3;
  }

  std::vector<std::tuple<const char*, bool, QByteArray>> saved;
};

TEST_F(OneWindow, ASecondStartHandsItsFilesToTheRunningWindow) {
  const fs::path photo = Bmp("photo.bmp", 40, 30);
  Start();
  TOneWindowServer server;
  ASSERT_TRUE(server.Listen(OneWindowServerName()));
  EXPECT_TRUE(OneWindowServerName().startsWith(Text(dir.Path()) + "/kelprix-"));
  QObject::connect(&server, &TOneWindowServer::filesArrived, form.get(),
                   [this](const std::vector<fs::path>& files) { form->OpenHandedFiles(files); });
  QSignalSpy handed(&server, &TOneWindowServer::filesArrived);
  // A relative name, made absolute by the second start.
  EXPECT_EQ(RunSecond({"photo.bmp"}, 60000), 0);
  Settle();
  ASSERT_EQ(handed.size(), 1);
  EXPECT_EQ(form->SourcePath(), photo);
  EXPECT_EQ(form->Display().Width(), 40);
  // Garbage on the socket is dropped with its connection.
  QLocalSocket junk;
  junk.connectToServer(OneWindowServerName());
  ASSERT_TRUE(junk.waitForConnected(5000));
  junk.write("open /etc/passwd please\n");
  junk.flush();
  QElapsedTimer clock;
  clock.start();
  while (junk.state() != QLocalSocket::UnconnectedState && clock.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(junk.state(), QLocalSocket::UnconnectedState);
  EXPECT_EQ(handed.size(), 1);
  // --new-window starts a window of its own, which runs until it is ended.
  const fs::path other = Bmp("other.bmp");
  EXPECT_EQ(RunSecond({"--new-window", "other.bmp"}, 1500), -1);
  EXPECT_EQ(handed.size(), 1);
  EXPECT_EQ(form->SourcePath(), photo);
}

// Two starts of the program itself: the first serves (over a socket file
// left behind by a window that ended), the second hands over two files,
// which the first squeezes as a batch beside their sources.
TEST_F(OneWindow, TheFirstStartServesTheNext) {
  Bmp("one.bmp", 20, 10);
  Bmp("two.bmp", 10, 20);
  const fs::path socket = ToPath(OneWindowServerName());
  test::WriteFile(socket, {'o', 'l', 'd'});
  QProcess first;
  first.setWorkingDirectory(Text(dir.Path()));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  first.setProcessEnvironment(env);
  first.start(KELPRIX_GUI_PATH, {});
  ASSERT_TRUE(first.waitForStarted(10000));
  // It serves once a hand-over of nothing is taken.
  QElapsedTimer clock;
  clock.start();
  bool served = false;
  while (!served && clock.elapsed() < 60000 && first.state() == QProcess::Running) {
    served = HandToRunningWindow(OneWindowServerName(), {});
    if (!served) QThread::msleep(50);
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(RunSecond({"one.bmp", "two.bmp"}, 60000), 0);
  clock.restart();
  while (!(fs::exists(dir / "one.jpg") && fs::exists(dir / "two.jpg")) && clock.elapsed() < 60000) QThread::msleep(50);
  EXPECT_TRUE(fs::exists(dir / "one.jpg"));
  EXPECT_TRUE(fs::exists(dir / "two.jpg"));
  first.kill();
  first.waitForFinished(5000);
}

TEST(FileUrls, LocalNamesSurviveTheRoundTripByteForByte) {
  for (const char* name : {"/pics/caf\xe9.bmp", "/pics/100% real.png", "/pics/\xc3\xa9t\xc3\xa9.png", "/a#b?c.png",
                           "/pics/sp ace/x.tga"}) {
    SCOPED_TRACE(name);
    const fs::path path(name);
    const QUrl url = UrlOfPath(path);
    EXPECT_TRUE(url.isLocalFile());
    EXPECT_EQ(PathOfUrl(url).native(), path.native());
  }
  // A UTF-8 name gives the URL everybody else writes for it.
  EXPECT_EQ(UrlOfPath("/pics/\xc3\xa9.png"), QUrl::fromLocalFile(QString::fromUtf8("/pics/\xc3\xa9.png")));
  EXPECT_TRUE(PathOfUrl(QUrl("https://example.org/a.png")).empty());
}

TEST(PictureExtension, PlainSubstringTestAgainstTheMask) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"/pics/Photo.PNG", true},
               {"/a/b.jpg", true},
               {"/a/x.p", true},
               {"/a/x.jp", true},
               {"/a/notes.txt", false},
               {"/a/scan", false},
               {"/my.pics/scan", false},
               {"/a/b.tga", true},
               {"/a/caf\xe9.PNG", true},
               {"/a/b\xe9.p\xe9", false},
               // The formats registered after the fixed table are taken too.
               {"/a/fax.DCX", true},
               {"/a/x.pam", true},
               {"/a/x.jph", true},
               {"/a/IMG_0001.HEIC", true},
               {"/a/x.avif", true},
               {"/a/x.webp", true},
               {"/a/x.jxl", true}};
  for (const auto& c : cases) EXPECT_EQ(HasPictureExtension(c.name), c.ok) << c.name;
}

TEST(QtFilters, RegistryFilterBecomesQtNameFilters) {
  EXPECT_EQ(QtNameFilters("All (*.a;*.b)|*.a;*.b|A images (*.a)|*.a|B (*.b)|*.b"),
            "All (*.a *.b);;A images (*.a);;B (*.b)");
}

}  // namespace
}  // namespace kelprix
