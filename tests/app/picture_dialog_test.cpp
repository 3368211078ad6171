// The open and save picture dialogs and their preview pane, on Qt's offscreen
// platform.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "app/dialogs.h"
#include "app/names.h"
#include "app/picture_preview.h"
#include "formats/registry.h"
#include "platform/graphic.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

// A 2 x 2 true-colour Targa, top row first: red, green / blue, white.
const std::vector<uint8_t> kTarga = {0, 0,  2,    0, 0, 0,   0, 0,   0, 0,   0, 0, 2,   0,   2,
                                     0, 24, 0x20, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255};

class PicturePreview : public ::testing::Test {
 protected:
  test::TTempDir dir;
};

TEST_F(PicturePreview, ShowsThePictureItsSizeAndTheFileSize) {
  test::PatternBitmap(300, 100).SaveToFile(dir / "wide.bmp");
  test::WriteFile(dir / "dots.tga", kTarga);
  TPicturePreview preview;
  // Larger pictures are shrunk into the square, keeping their shape.
  preview.SetFile(dir / "wide.bmp");
  EXPECT_EQ(preview.SizeText(), "300 x 100");
  EXPECT_EQ(preview.FileSizeText(), KBText(int64_t(fs::file_size(dir / "wide.bmp"))));
  EXPECT_EQ(preview.Thumbnail().size(), QSize(160, 53));
  // Smaller ones keep their size; the pixels come from our Targa reader.
  preview.SetFile(dir / "dots.tga");
  EXPECT_EQ(preview.SizeText(), "2 x 2");
  EXPECT_EQ(preview.FileSizeText(), KBText(int64_t(kTarga.size())));
  const QImage& dots = preview.Thumbnail();
  ASSERT_EQ(dots.size(), QSize(2, 2));
  EXPECT_EQ(dots.pixel(0, 0), qRgb(255, 0, 0));
  EXPECT_EQ(dots.pixel(1, 0), qRgb(0, 255, 0));
  EXPECT_EQ(dots.pixel(0, 1), qRgb(0, 0, 255));
  EXPECT_EQ(dots.pixel(1, 1), qRgb(255, 255, 255));
}

// Whatever is not a loadable picture shows "(None)"; what is not a regular
// file is never opened, so a pipe named like a picture cannot hang the dialog.
TEST_F(PicturePreview, ShowsNoneForWhatIsNoPicture) {
  test::WriteFile(dir / "dots.tga", kTarga);
  test::WriteFile(dir / "broken.bmp", {'B', 'M', 0});
  test::WriteFile(dir / "notes.txt", {'h', 'i'});
  fs::create_directory(dir / "folder.png");
  ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  TPicturePreview preview;
  for (const char* name : {"broken.bmp", "notes.txt", "folder.png", "pipe.png", "missing.png", ""}) {
    SCOPED_TRACE(name);
    preview.SetFile(dir / "dots.tga");
    ASSERT_FALSE(preview.Thumbnail().isNull());
    preview.SetFile(*name ? dir / name : fs::path());
    EXPECT_EQ(preview.SizeText(), "(None)");
    EXPECT_EQ(preview.FileSizeText(), "");
    EXPECT_TRUE(preview.Thumbnail().isNull());
  }
}

class PictureDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt's own dialog asks with a modal message box; note its text and close it.
    connect = QObject::connect(&watcher, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        warnings << box->text();
        box->close();
      }
    });
    watcher.start(5);
  }
  std::unique_ptr<QFileDialog> Show(QFileDialog::AcceptMode mode) {
    auto dialog =
        MakePictureDialog(nullptr, mode, QString::fromStdString(PictureFilter(TGraphic::StaticClass())), dir.Path());
    dialog->show();
    QApplication::setActiveWindow(dialog.get());
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    // The file list fills in the background; wait until it is there.
    const auto* files = dialog->findChild<QFileSystemModel*>();
    const QModelIndex folder = files->index(QString::fromStdString(dir.Path().string()));
    const auto count = std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator());
    EXPECT_TRUE(QTest::qWaitFor([&] { return files->rowCount(folder) == count; }, 5000));
    return dialog;
  }
  // Types `name` into the dialog's file name field and confirms it.
  static void Type(QFileDialog& dialog, const char* name) {
    auto* edit = dialog.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, name);
    // The list of completions for an existing name would take the key.
    if (QWidget* completions = QApplication::activePopupWidget()) completions->close();
    QTest::keyClick(edit, Qt::Key_Return);
  }

  test::TTempDir dir;
  QTimer watcher;
  QMetaObject::Connection connect;
  QStringList warnings;
};

TEST_F(PictureDialog, OpenTakesOnlyAFileThatExists) {
  test::WriteFile(dir / "dots.tga", kTarga);
  const auto dialog = Show(QFileDialog::AcceptOpen);
  Type(*dialog, "missing.tga");
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_NE(dialog->result(), QDialog::Accepted);
  ASSERT_FALSE(warnings.isEmpty());
  EXPECT_TRUE(warnings.last().contains("File not found")) << warnings.last().toStdString();

  const auto again = Show(QFileDialog::AcceptOpen);
  Type(*again, "dots.tga");
  EXPECT_EQ(again->result(), QDialog::Accepted);
  EXPECT_EQ(ToPath(again->selectedFiles().value(0)), dir / "dots.tga");
  EXPECT_EQ(warnings.size(), 1);
}

TEST_F(PictureDialog, SaveTakesAnyNameAsTypedWithoutAsking) {
  test::WriteFile(dir / "old.jpg", {1, 2, 3});
  for (const char* name : {"new.name", "old.jpg"}) {
    SCOPED_TRACE(name);
    const auto dialog = Show(QFileDialog::AcceptSave);
    Type(*dialog, name);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(ToPath(dialog->selectedFiles().value(0)), dir / name);
  }
  EXPECT_TRUE(warnings.isEmpty());
}

TEST_F(PictureDialog, BothShowAPreviewOfTheCurrentFile) {
  test::WriteFile(dir / "dots.tga", kTarga);
  for (auto mode : {QFileDialog::AcceptOpen, QFileDialog::AcceptSave}) {
    SCOPED_TRACE(mode);
    const auto dialog = Show(mode);
    auto* preview = dialog->findChild<TPicturePreview*>();
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(preview->isVisible());
    EXPECT_EQ(preview->SizeText(), "(None)");
    // A click on the file in the list.
    auto* list = dialog->findChild<QListView*>("listView");
    ASSERT_NE(list, nullptr);
    QModelIndex item;
    for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row)
      if (const QModelIndex i = list->model()->index(row, 0, list->rootIndex()); i.data().toString() == "dots.tga")
        item = i;
    ASSERT_TRUE(item.isValid());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(item).center());
    EXPECT_EQ(preview->SizeText(), "2 x 2");
    EXPECT_EQ(preview->Thumbnail().size(), QSize(2, 2));
  }
}

}  // namespace
}  // namespace kelprix
