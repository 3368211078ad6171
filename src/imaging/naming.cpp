#include "imaging/naming.h"

#include <clocale>
#include <cstdio>
#include <system_error>

#include "platform/exceptions.h"
#include "platform/paths.h"

namespace kelprix {

namespace fs = std::filesystem;

namespace {

// Any directory entry but a folder: also a symlink, whatever it points at
// (or when it points nowhere), a FIFO or a device. The entry itself is looked
// at, as a save would meet it: a dangling symlink is a name that is taken.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

fs::path ChangeExt(const fs::path& path, const std::string& ext) {
  const std::string name = path.string();
  return fs::path(name.substr(0, ExtensionStart(name)) + ext);
}

fs::path NumberedJpegName(const fs::path& path, const std::string& ext) {
  const fs::path name = ChangeExt(path, ext);
  if (!IsFile(name)) return name;
  for (long n = 1;; ++n) {
    const fs::path candidate = ChangeExt(name, Format("[%ld]%s", n, ext.c_str()));
    if (!Exists(candidate)) return candidate;
  }
}

int64_t SourceFileSize(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return 0;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

char LocaleDecimalSeparator() {
  const std::lconv* conv = std::localeconv();
  return conv && conv->decimal_point && conv->decimal_point[0] ? conv->decimal_point[0] : '.';
}

std::string FormatKB(int64_t bytes, char decimalSeparator) {
  const long double kb = static_cast<long double>(bytes) / 1024.0L;
  char text[64];
  std::snprintf(text, sizeof text, "%.2Lf", kb);
  std::string s(text);
  // snprintf used the C library's current locale; put the wanted separator in.
  for (char& c : s)
    if (c == '.' || c == ',') c = decimalSeparator;
  return s + "KB";
}

}  // namespace kelprix
