#include "app/clip_note.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

namespace kelprix {

namespace {
const char* const kGnomeCopiedFiles = "x-special/gnome-copied-files";
}

TClipNote::TClipNote(QObject* owner) : QObject(owner) {
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &TClipNote::ClipboardChanged);
}

void TClipNote::ClipboardChanged() {
  if (fActive && OnClipboardChange) OnClipboardChange(*this);
}

bool HasFileList(const QMimeData* mime) { return mime && (mime->hasUrls() || mime->hasFormat(kGnomeCopiedFiles)); }

QString ClipboardFirstFile(const QMimeData* mime) {
  if (!mime) return {};
  if (mime->hasUrls()) {
    const QList<QUrl> urls = mime->urls();
    return urls.isEmpty() ? QString() : urls.first().toLocalFile();
  }
  if (mime->hasFormat(kGnomeCopiedFiles)) {
    // "copy" or "cut" on the first line, then one URL per line.
    const QStringList lines = QString::fromUtf8(mime->data(kGnomeCopiedFiles)).split('\n', Qt::SkipEmptyParts);
    for (qsizetype i = 1; i < lines.size(); ++i)
      if (const QString file = QUrl(lines[i].trimmed()).toLocalFile(); !file.isEmpty()) return file;
  }
  return {};
}

}  // namespace kelprix
