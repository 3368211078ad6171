// TPicturePreview: the preview pane of the open and save picture dialogs. It
// loads the current file through the registered picture classes, as a load of
// the window would, and shows it shrunk into a square (never enlarged) with its
// size in pixels and the file's size. A file that is not a loadable picture
// (and anything that is not a regular file, which is never opened) shows
// "(None)".
#pragma once

#include <QImage>
#include <QWidget>
#include <filesystem>

class QLabel;

namespace kelprix {

class TPicturePreview : public QWidget {
  Q_OBJECT

 public:
  // The side of the square the thumbnail is fitted into.
  static constexpr int kSide = 160;

  explicit TPicturePreview(QWidget* parent = nullptr);

  void SetFile(const std::filesystem::path& file);

  // What is shown: the thumbnail (null when none), "W x H" or "(None)", and
  // the file's size in kilobytes (empty when none).
  const QImage& Thumbnail() const { return fThumbnail; }
  QString SizeText() const;
  QString FileSizeText() const;

 private:
  void Clear();

  QImage fThumbnail;
  QLabel* fPicture;
  QLabel* fSize;
  QLabel* fFileSize;
};

}  // namespace kelprix
