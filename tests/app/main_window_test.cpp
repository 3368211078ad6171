// The real window, driven through its widgets on the offscreen platform. Modal
// dialogs are answered through the TDialogs seam.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QUrl>
#include <functional>

#include "app/dialogs.h"
#include "app/image_rect.h"
#include "app/main_window.h"
#include "app/resize_dialog.h"
#include "platform/jpegimage.h"
#include "readers/targa.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

struct TFakeDialogs : TDialogs {
  QString openAnswer;
  QString lastOpenFilter;
  QString saveAnswer;
  QString lastSaveFilter, lastSaveFolder;
  bool yesNoAnswer = false;
  QStringList questions;
  QStringList errors;
  QStringList opened;
  std::function<int(TresizeForm&)> resize;

  bool OpenPicture(QWidget*, const QString& filter, QString* fileName) override {
    lastOpenFilter = filter;
    if (openAnswer.isEmpty()) return false;
    *fileName = openAnswer;
    return true;
  }
  bool SavePicture(QWidget*, const QString& filter, const QString& folder, QString* fileName) override {
    lastSaveFilter = filter;
    lastSaveFolder = folder;
    if (saveAnswer.isEmpty()) return false;
    *fileName = saveAnswer;
    return true;
  }
  bool AskYesNo(QWidget*, const QString& text) override {
    questions << text;
    return yesNoAnswer;
  }
  void ShowError(QWidget*, const QString& text) override { errors << text; }
  int ExecResizeDialog(TresizeForm& dialog) override { return resize ? resize(dialog) : 0; }
  void OpenWithDefaultApplication(const QString& path) override { opened << path; }
};

class Window : public ::testing::Test {
 protected:
  // A window started with `args`, shown and active.
  void Start(const QStringList& args = {}) {
    auto fake = std::make_unique<TFakeDialogs>();
    dialogs = fake.get();
    form = std::make_unique<TForm1>(std::move(fake), args);
    resize = std::make_unique<TresizeForm>(*form);
    form->SetResizeForm(resize.get());
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  }
  void TearDown() override {
    resize.reset();
    form.reset();
  }
  QString Bmp(const std::string& name, int w = 64, int h = 48, uint32_t seed = 1) {
    const fs::path p = dir / name;
    test::PatternBitmap(w, h, TPixelFormat::pf24bit, seed).SaveToFile(p);
    return QString::fromStdString(p.string());
  }
  QString Panel(int i) const { return form->TopBar->Panel(i); }
  const TJPEGImage* Shown() const { return dynamic_cast<const TJPEGImage*>(form->Display().Graphic()); }
  void OpenMenu() {
    QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(100, 100), form->mapToGlobal(QPoint(100, 100)));
    QApplication::sendEvent(form.get(), &e);
    EXPECT_TRUE(form->TntPopupMenu1->isVisible());
    form->TntPopupMenu1->close();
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
  EXPECT_TRUE(dialogs->opened.isEmpty());
  EXPECT_EQ(fs::directory_iterator(dir.Path()), fs::directory_iterator());
}

TEST_F(Window, LoadsTheFirstArgumentAndShowsBothSizes) {
  const QString file = Bmp("photo.bmp", 1000, 800);
  Start({file});
  ASSERT_NE(Shown(), nullptr);
  const int64_t jpeg = int64_t(Shown()->Data().size());
  EXPECT_EQ(jpeg, int64_t(EncodeJpeg(test::PatternBitmap(1000, 800), 50).size()));
  EXPECT_EQ(Panel(1), Kb(jpeg));
  EXPECT_EQ(Panel(2), Kb(int64_t(fs::file_size(file.toStdString()))));
  EXPECT_EQ(Panel(3), file);
  // 1000 x 800 shrunk into the 576 x 456 view: 570 x 456.
  EXPECT_EQ(form->windowTitle(), "570 x 456 (1000 x 800)");
  // Double-click on the view: natural size, not proportional.
  QTest::mouseDClick(form->Image, Qt::LeftButton);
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
  Start({QString::fromStdString(file.string())});
  const auto* held = dynamic_cast<const TJPEGImage*>(form->Held().Graphic());
  ASSERT_NE(held, nullptr);
  const fs::path raster = dir / "raster.png";
  ASSERT_EQ(test::RunCli({"--raster", raster.string(), file.string()}).status, 0);
  const test::TRgbImage ours = test::ToRgb(held->Bitmap());
  EXPECT_EQ(ours.rgb, test::ReadPngOracle(raster).rgb);
  // Composed, not copied: the top-left pixel has alpha 0 and shows white.
  EXPECT_EQ(std::vector<uint8_t>(ours.At(0, 0), ours.At(0, 0) + 3), std::vector<uint8_t>(3, 255));
}

TEST_F(Window, FailedLoadShowsOnlyTheFailureText) {
  const QString good = Bmp("good.bmp");
  Start({good});
  const QString caption = form->windowTitle();
  test::WriteFile(dir / "broken.bmp", {'B', 'M', 0});
  dialogs->openAnswer = QString::fromStdString((dir / "broken.bmp").string());
  Key(Qt::Key_L);
  EXPECT_EQ(Panel(3), "Image failed to load!");
  EXPECT_EQ(Panel(1), "");
  EXPECT_EQ(Panel(2), "");
  EXPECT_EQ(form->Held().Graphic(), nullptr);
  EXPECT_EQ(form->Display().Graphic(), nullptr);
  EXPECT_EQ(form->windowTitle(), caption);
  EXPECT_TRUE(dialogs->errors.isEmpty());
  // Reload retries the same path.
  EXPECT_EQ(form->SourcePath(), dialogs->openAnswer);
}

TEST_F(Window, SliderKeysChangeTheNumberOnlyAndMouseReleaseReencodes) {
  Start({Bmp("a.bmp", 200, 150)});
  const QString at50 = Panel(1);
  form->TntTrackBar1->setFocus();
  QTest::keyClick(form->TntTrackBar1, Qt::Key_Home);
  EXPECT_EQ(form->TntTrackBar1->value(), 1);
  EXPECT_EQ(Panel(0), "1  ");
  EXPECT_EQ(Panel(1), at50);
  // Releasing the mouse on the slider encodes at its position.
  QTest::mouseClick(form->TntTrackBar1, Qt::LeftButton, {}, QPoint(2, 12));
  const int q = form->TntTrackBar1->value();
  EXPECT_EQ(Panel(1), Kb(int64_t(EncodeJpeg(test::PatternBitmap(200, 150), q).size())));
  EXPECT_NE(Panel(1), at50);
}

// The enabling rule runs only when the menu opens.
TEST_F(Window, ShortcutsFollowTheStateOfTheLastMenuOpening) {
  Start();
  OpenMenu();
  EXPECT_FALSE(form->Save1->isEnabled());
  EXPECT_TRUE(form->Load1->isEnabled());
  const QString file = Bmp("photo.bmp");
  dialogs->openAnswer = file;
  Key(Qt::Key_L);
  ASSERT_NE(Shown(), nullptr);
  Key(Qt::Key_S);
  EXPECT_FALSE(fs::exists(dir / "photo.jpg"));
  OpenMenu();
  Key(Qt::Key_S);
  EXPECT_TRUE(fs::exists(dir / "photo.jpg"));
}

TEST_F(Window, SaveBesideTheSourceNumberedOrOverwriting) {
  const QString file = Bmp("photo.bmp");
  Start({file});
  test::WriteFile(dir / "photo.jpg", {'o', 'l', 'd'});
  test::WriteFile(dir / "photo[1].jpg", {'o', 'l', 'd'});
  form->Save1->trigger();
  const std::vector<uint8_t> bytes(Shown()->Data().begin(), Shown()->Data().end());
  EXPECT_EQ(test::ReadFile(dir / "photo[2].jpg"), bytes);
  EXPECT_EQ(test::ReadFile(dir / "photo.jpg"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  form->OWrite->trigger();
  ASSERT_TRUE(form->OWrite->isChecked());
  form->Save1->trigger();
  EXPECT_EQ(test::ReadFile(dir / "photo.jpg"), bytes);
  EXPECT_FALSE(fs::exists(dir / "photo[3].jpg"));
}

TEST_F(Window, SaveAsOffersTheJpegFilterInTheSourceFolder) {
  const QString file = Bmp("photo.bmp");
  Start({file});
  dialogs->saveAnswer = QString::fromStdString((dir / "picked.name").string());
  form->Saveas1->trigger();
  EXPECT_EQ(dialogs->lastSaveFilter.left(5), "All (");
  EXPECT_TRUE(dialogs->lastSaveFilter.endsWith("|JPEG Image File (*.jpeg)|*.jpeg"));
  EXPECT_EQ(dialogs->lastSaveFolder, QString::fromStdString(dir.Path().string()) + "/");
  // The name is used as chosen: JPEG bytes whatever the extension.
  EXPECT_EQ(test::ReadFile(dir / "picked.name"), std::vector<uint8_t>(Shown()->Data().begin(), Shown()->Data().end()));
  // A failed save reaches the error report and changes nothing.
  dialogs->saveAnswer = QString::fromStdString((dir / "missing" / "x.jpg").string());
  form->Saveas1->trigger();
  ASSERT_EQ(dialogs->errors.size(), 1);
  EXPECT_TRUE(dialogs->errors[0].startsWith("Cannot create file"));
  // The open dialog offers every registered format, "All" first.
  dialogs->openAnswer.clear();
  form->Load1->trigger();
  EXPECT_TRUE(dialogs->lastOpenFilter.startsWith("All (*.png;*.gif;"));
}

TEST_F(Window, RotateKeepsTheCaptionAndResizeRefreshesIt) {
  Start({Bmp("a.bmp", 300, 100)});
  const QString caption = form->windowTitle();
  EXPECT_EQ(caption, "300 x 100 (300 x 100)");
  form->Rotateright1->trigger();
  EXPECT_EQ(form->Display().Width(), 100);
  EXPECT_EQ(form->Display().Height(), 300);
  EXPECT_EQ(form->windowTitle(), caption);
  EXPECT_EQ(Panel(1), Kb(int64_t(Shown()->Data().size())));
  form->Rotateleft1->trigger();
  EXPECT_EQ(form->Display().Width(), 300);
  // Resize to the view: a 100-high picture fits, so the view is its own size.
  form->Resizetoview1->trigger();
  EXPECT_EQ(form->Display().Width(), 300);
  EXPECT_EQ(form->Display().Height(), 100);
}

TEST_F(Window, ResizeDialogAsksBeforeEnlargingAndUsesTheAnswer) {
  const QString file = Bmp("big.bmp", 800, 600);
  Start({file});
  // First shrink to 400 wide.
  dialogs->resize = [](TresizeForm& d) {
    d.WBtn->setChecked(true);
    d.PixSize->setValue(400);
    d.Button1->click();
    return d.result();
  };
  form->Resizeto1->trigger();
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
    }
  }
  // Closing the dialog without OK does nothing.
  dialogs->resize = [](TresizeForm&) { return 0; };
  form->Resizeto1->trigger();
  EXPECT_EQ(form->Display().Width(), 600);
}

TEST_F(Window, ResizeDialogModes) {
  const QString file = Bmp("p.bmp", 1001, 999);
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
  EXPECT_EQ(form->ResizeRect, Rect(0, 0, 501, 500));
}

TEST_F(Window, WatchedClipboardLoadsTheFirstCopiedFile) {
  const QString a = Bmp("a.bmp"), b = Bmp("b.bmp", 30, 20);
  Start();
  auto copyFiles = [](const QStringList& files) {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& f : files) urls << QUrl::fromLocalFile(f);
    mime->setUrls(urls);
    QGuiApplication::clipboard()->setMimeData(mime);
    QCoreApplication::processEvents();
  };
  copyFiles({a});
  EXPECT_EQ(form->Held().Graphic(), nullptr);  // not watching
  form->Clipboard1->trigger();
  copyFiles({b, a});
  EXPECT_EQ(form->SourcePath(), b);
  EXPECT_EQ(form->Display().Width(), 30);
  // The file managers' own format.
  auto* gnome = new QMimeData;
  gnome->setData("x-special/gnome-copied-files", ("copy\n" + QUrl::fromLocalFile(a).toString() + "\n").toUtf8());
  QGuiApplication::clipboard()->setMimeData(gnome);
  QCoreApplication::processEvents();
  EXPECT_EQ(form->SourcePath(), a);
  // Our own Copy puts an image there, which never loads anything.
  const QString before = form->SourcePath();
  form->Copy1->trigger();
  QCoreApplication::processEvents();
  EXPECT_FALSE(QGuiApplication::clipboard()->image().isNull());
  EXPECT_EQ(form->SourcePath(), before);
  form->Clipboard1->trigger();
  copyFiles({b});
  EXPECT_EQ(form->SourcePath(), a);
}

TEST_F(Window, DroppedFilesLoadTheFirstPictureOnly) {
  const QString a = Bmp("a.bmp", 40, 30), b = Bmp("b.bmp"), c = Bmp("c.bmp");
  test::WriteFile(dir / "notes.txt", {'h', 'i'});
  test::WriteFile(dir / "x.p", {'h', 'i'});
  Start();
  auto drop = [&](const QStringList& files) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& f : files) urls << QUrl::fromLocalFile(f);
    mime.setUrls(urls);
    // Straight to the window's event handler: outside a real drag, Qt's
    // dispatcher has no drop target to hand the event to.
    QDropEvent event(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject*>(form.get())->event(&event);
  };
  drop({a, b, c});
  EXPECT_EQ(form->SourcePath(), a);
  EXPECT_EQ(form->Display().Width(), 40);
  drop({QString::fromStdString((dir / "notes.txt").string())});
  EXPECT_EQ(form->SourcePath(), a);
  // x.p passes the extension test (.p is part of the mask) and fails to load.
  drop({QString::fromStdString((dir / "x.p").string())});
  EXPECT_TRUE(form->SourcePath().endsWith("x.p"));
  EXPECT_EQ(Panel(3), "Image failed to load!");
}

TEST_F(Window, AutoSaveWritesTheJpegAtOnce) {
  const QString a = Bmp("a.bmp");
  Start();
  form->Autosave1->trigger();
  form->LoadDroppedFile(a);
  EXPECT_TRUE(fs::exists(dir / "a.jpg"));
}

TEST(PictureExtension, PlainSubstringTestAgainstTheMask) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"/pics/Photo.PNG", true}, {"/a/b.jpg", true}, {"/a/x.p", true},         {"/a/x.jp", true},
               {"/a/notes.txt", false},   {"/a/scan", false}, {"/my.pics/scan", false}, {"/a/b.tga", true}};
  for (const auto& c : cases) EXPECT_EQ(HasPictureExtension(c.name), c.ok) << c.name;
}

TEST(QtFilters, RegistryFilterBecomesQtNameFilters) {
  EXPECT_EQ(QtNameFilters("All (*.a;*.b)|*.a;*.b|A images (*.a)|*.a|B (*.b)|*.b"),
            "All (*.a *.b);;A images (*.a);;B (*.b)");
}

}  // namespace
}  // namespace kelprix
