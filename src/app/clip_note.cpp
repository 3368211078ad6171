/*
 * Connects the application clipboard to its owner and reads file lists from clipboard data.
 * TClipNote forwards each of Qt's dataChanged signals to OnClipboardChange, but only while active.
 * The free functions accept standard URL lists or the GNOME copied-files format.
 */
#include "app/clip_note.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include "app/names.h"

namespace kelprix {

namespace {
const char* const kGnomeCopiedFiles = "x-special/gnome-copied-files";
}

TClipNote::TClipNote(QObject* owner) : QObject(owner) {
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &TClipNote::ClipboardChanged);
}

void TClipNote::ClipboardChanged() {
  // An unset callback is allowed; changes are then ignored.
  if (fActive && OnClipboardChange) OnClipboardChange(*this);
}

bool HasFileList(const QMimeData* mime) { return mime && (mime->hasUrls() || mime->hasFormat(kGnomeCopiedFiles)); }

std::vector<std::filesystem::path> ClipboardFiles(const QMimeData* mime) {
  std::vector<std::filesystem::path> files;
  if (!mime) return files;
  // A URL list takes precedence; the GNOME format is read only when no URLs are present.
  if (mime->hasUrls()) {
    for (const QUrl& url : mime->urls())
      if (std::filesystem::path file = PathOfUrl(url); !file.empty()) files.push_back(std::move(file));
    return files;
  }
  if (mime->hasFormat(kGnomeCopiedFiles)) {
    // "copy" or "cut" on the first line, then one URL per line.
    const QStringList lines = QString::fromUtf8(mime->data(kGnomeCopiedFiles)).split('\n', Qt::SkipEmptyParts);
    // Starts at 1 to skip the verb line; empty lines were already dropped by the split.
    for (qsizetype i = 1; i < lines.size(); ++i)
      if (std::filesystem::path file = PathOfUrl(QUrl(lines[i].trimmed())); !file.empty()) files.push_back(file);
  }
  return files;
}

std::filesystem::path ClipboardFirstFile(const QMimeData* mime) {
  if (!mime) return {};
  if (mime->hasUrls()) {
    const QList<QUrl> urls = mime->urls();
    // Unlike ClipboardFiles, this takes the first URL as it stands, without skipping URLs whose
    // path is empty.
    return urls.isEmpty() ? std::filesystem::path() : PathOfUrl(urls.first());
  }
  const std::vector<std::filesystem::path> files = ClipboardFiles(mime);
  return files.empty() ? std::filesystem::path() : files.front();
}

}  // namespace kelprix
