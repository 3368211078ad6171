// TClipNote: watches the clipboard for its owner window. Every change of the
// clipboard is reported through OnClipboardChange while Active is on.
#pragma once

#include <QObject>
#include <filesystem>
#include <functional>
#include <vector>

class QMimeData;

namespace kelprix {

class TClipNote : public QObject {
  Q_OBJECT

 public:
  explicit TClipNote(QObject* owner);

  bool Active() const { return fActive; }
  void SetActive(bool on) { fActive = on; }
  std::function<void(TClipNote&)> OnClipboardChange;

 private:
  void ClipboardChanged();
  bool fActive = false;
};

// The first file of a copied file list on the clipboard: text/uri-list, or
// the list file managers write as x-special/gnome-copied-files, byte for byte.
// Empty when the clipboard holds no file list.
std::filesystem::path ClipboardFirstFile(const QMimeData* mime);
// Every local file of such a list, in its order.
std::vector<std::filesystem::path> ClipboardFiles(const QMimeData* mime);
bool HasFileList(const QMimeData* mime);

}  // namespace kelprix
