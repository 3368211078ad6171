// File names and sizes between Qt and the file system. A file name is kept as
// the bytes the file system uses (std::filesystem::path), so that names which
// are not valid UTF-8, such as old Latin-1 names, still open, save and reload;
// only the text shown to the user is decoded.
#pragma once

#include <QString>
#include <QUrl>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kelprix {

// A name typed or chosen in a Qt widget, as the file system wants it.
std::filesystem::path ToPath(const QString& name);

// A file name for the eye; bytes that do not decode show as replacement
// characters.
QString DisplayName(const std::filesystem::path& path);

// The file of a local file URL, byte for byte: percent-encoded bytes that are
// not UTF-8 ("file:///pics/caf%E9.png") come back as they were. Empty for
// other URLs.
std::filesystem::path PathOfUrl(const QUrl& url);
// The file URL of `path` (made absolute), every byte kept.
QUrl UrlOfPath(const std::filesystem::path& path);

// The program's arguments after its name, byte for byte (call after
// QApplication has taken out its own options).
std::vector<std::filesystem::path> CommandLineFiles(int argc, char** argv);

// A byte count in kilobytes with the locale's decimal separator: "150.00KB".
QString KBText(int64_t bytes);

}  // namespace kelprix
