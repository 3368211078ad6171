/*
 * Builds and draws the one-line progress display of a batch. Worker threads call FileDone, which
 * adds to atomic counters. A single thread calls Draw, which limits how often it redraws, copies
 * the counters, estimates the time left and rewrites the line after a carriage return. Clear
 * removes the line before other output is written.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <ostream>

#include "imaging/naming.h"

#if !defined(_WIN32)
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace kelprix::cli {

namespace {

// One decimal below 10 units, none above: "3.1 MB", "620 KB".
std::string Scaled(double value, const char* unit) {
  char text[48];
  // The threshold is 9.95 so that 9.97 prints "10 MB" rather than "10.0 MB", while 3.14 prints
  // "3.1 MB".
  std::snprintf(text, sizeof text, value < 9.95 ? "%.1f %s" : "%.0f %s", value, unit);
  std::string s = text;
  const char separator = LocaleDecimalSeparator();
  // The unit strings hold no '.', so only the number's point is replaced.
  for (char& c : s)
    if (c == '.') c = separator;
  return s;
}

// ANSI: erase from the cursor to the end of the line.
constexpr const char* kEraseToEnd = "\x1b[K";

}  // namespace

std::string HumanBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // The threshold is 1023.5 so that no value prints as "1024". 1048100 bytes is 1023.54 KB, so it
  // becomes 0.9995 and prints "1.0 MB". The scaling stops at TB.
  while (value >= 1023.5 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return Scaled(value, units[unit]);
}

std::string Duration(double seconds) {
  // Negative times are clamped to zero, and the rest rounded to whole seconds. 3725.4 becomes
  // "1:02:05".
  const long total = std::lround(std::max(0.0, seconds));
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

std::string ProgressText(const TProgressFigures& f, size_t width) {
  std::string s = std::to_string(f.filesDone) + "/" + std::to_string(f.files) + " files";
  s += "  " + HumanBytes(f.bytesIn) + " -> " + HumanBytes(f.bytesOut);
  if (f.bytesIn > 0) {
    // This can be negative when the outputs are larger than the inputs, as in "-20% saved". The
    // enclosing check on bytesIn avoids dividing by zero.
    const double saved = 100.0 * static_cast<double>(f.bytesIn - f.bytesOut) / static_cast<double>(f.bytesIn);
    char text[32];
    std::snprintf(text, sizeof text, "  %.0f%% saved", saved);
    s += text;
  }
  s += "  " + (f.secondsLeft < 0 ? std::string("--:--") : Duration(f.secondsLeft)) + " left";
  // A line longer than the terminal wraps, and the carriage return then
  // redraws only its last part.
  if (width > 0 && s.size() >= width) s.resize(width - 1);
  return s;
}

size_t TerminalColumns() {
#if !defined(_WIN32)
  winsize size{};
  // Returns 0 on Windows, or when the ioctl fails, for example when standard error is not a
  // terminal.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
#endif
  return 0;
}

TProgressLine::TProgressLine(std::ostream& terminal, bool enabled, size_t files, int64_t totalBytes)
    : fTerminal(terminal), fEnabled(enabled), fFiles(files), fTotalBytes(totalBytes) {}

void TProgressLine::FileDone(int64_t listedBytes, int64_t bytesIn, int64_t bytesOut) {
  fListed.fetch_add(listedBytes, std::memory_order_relaxed);
  fIn.fetch_add(bytesIn, std::memory_order_relaxed);
  fOut.fetch_add(bytesOut, std::memory_order_relaxed);
  // This increment is a release, paired with the acquire load in Draw, so the byte counts of every
  // file counted in that load are visible.
  fDone.fetch_add(1, std::memory_order_release);
}

void TProgressLine::Draw(bool force) {
  if (!fEnabled) return;
  const auto now = std::chrono::steady_clock::now();
  // The first Draw, and the first Draw after Clear, always draw because fShown is false.
  if (!force && fShown && now - fLastDraw < std::chrono::milliseconds(100)) return;
  fLastDraw = now;
  TProgressFigures f;
  f.filesDone = fDone.load(std::memory_order_acquire);
  f.files = fFiles;
  f.bytesIn = fIn.load(std::memory_order_relaxed);
  f.bytesOut = fOut.load(std::memory_order_relaxed);
  const double elapsed = std::chrono::duration<double>(now - fStart).count();
  const int64_t listed = fListed.load(std::memory_order_relaxed);
  // By bytes, which track the work better than a count of files of any size;
  // by files when the inputs are all empty.
  if (f.filesDone >= fFiles)
    f.secondsLeft = 0;
  else if (listed > 0 && fTotalBytes > 0)
    f.secondsLeft = elapsed * static_cast<double>(std::max<int64_t>(0, fTotalBytes - listed)) / listed;
  else if (f.filesDone > 0 && fTotalBytes == 0)
    f.secondsLeft = elapsed * static_cast<double>(fFiles - f.filesDone) / static_cast<double>(f.filesDone);
  fTerminal << '\r' << ProgressText(f, TerminalColumns()) << kEraseToEnd;
  fTerminal.flush();
  fShown = true;
}

void TProgressLine::Clear() {
  if (!fEnabled || !fShown) return;
  // Returning to the margin and erasing the line leaves the cursor at column 0 for the next
  // output.
  fTerminal << '\r' << kEraseToEnd;
  fTerminal.flush();
  fShown = false;
}

}  // namespace kelprix::cli
