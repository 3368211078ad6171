/*
 * Converts file names between Qt text, URLs and the file system, keeping a path as its native
 * bytes. Only DisplayName decodes those bytes for the eye. PathOfUrl and UrlOfPath percent-encode
 * and decode every byte themselves, so that a name which is not UTF-8 survives a round trip
 * through a URL.
 */
#include "app/names.h"

#include <QByteArray>
#include <QFile>
#include <QLocale>

#include "imaging/naming.h"

namespace kelprix {

namespace fs = std::filesystem;

namespace {

// Views the path's native characters as raw bytes; the multiplication by the character size also
// covers a wide native string.
QByteArray BytesOf(const fs::path& path) {
  const auto& native = path.native();
  return QByteArray(reinterpret_cast<const char*>(native.data()),
                    static_cast<qsizetype>(native.size() * sizeof(native[0])));
}

}  // namespace

fs::path ToPath(const QString& name) { return fs::path(QFile::encodeName(name).toStdString()); }

QString DisplayName(const fs::path& path) { return QFile::decodeName(BytesOf(path)); }

fs::path PathOfUrl(const QUrl& url) {
  if (!url.isLocalFile()) return {};
  // The encoded form keeps a byte that is not UTF-8 as "%E9"; decoding the
  // percent signs ourselves gives the byte back, where QUrl::toLocalFile
  // would make it a replacement character.
  QByteArray bytes;
  const QString host = url.host(QUrl::FullyEncoded);
  // A host other than "localhost" becomes a leading "//host" before the path.
  if (!host.isEmpty() && host.compare("localhost", Qt::CaseInsensitive) != 0) bytes = "//" + host.toLatin1();
  bytes += QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
  return fs::path(bytes.toStdString());
}

QUrl UrlOfPath(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // If the path cannot be made absolute, it is used as given.
  if (ec) absolute = path;
  // Every byte except '/' is percent-encoded, so "caf\xE9" becomes "caf%E9".
  return QUrl::fromEncoded("file://" + BytesOf(absolute).toPercentEncoding("/"));
}

std::vector<fs::path> CommandLineFiles(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  return files;
}

QString KBText(int64_t bytes) {
  const QString point = QLocale().decimalPoint();
  // Only an ASCII decimal point is passed on, so a German locale gives ','; any other point falls
  // back to '.'.
  const char separator = !point.isEmpty() && point[0].unicode() < 128 ? static_cast<char>(point[0].unicode()) : '.';
  return QString::fromStdString(FormatKB(bytes, separator));
}

}  // namespace kelprix
