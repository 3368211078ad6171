// The progress line of a batch on a terminal: files done, bytes in and out,
// the share saved and the time left, redrawn in place with a carriage return.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace kelprix::cli {

struct TProgressFigures {
  size_t filesDone = 0;
  size_t files = 0;
  int64_t bytesIn = 0;      // source bytes of the files done
  int64_t bytesOut = 0;     // what they came to
  double secondsLeft = -1;  // negative: not known yet
};

// The line's text, cut to `width` characters (0: no limit):
// "12/40 files  3.1 MB -> 620 KB  80% saved  0:05 left".
std::string ProgressText(const TProgressFigures& figures, size_t width);

// Byte counts as people read them: 980 B, 12 KB, 3.1 MB, 1.25 GB (powers of
// 1024, the user's decimal separator).
std::string HumanBytes(int64_t bytes);

// "0:05", "12:34", "1:02:03".
std::string Duration(double seconds);

class TProgressLine {
 public:
  // Draws on `terminal` when `enabled`; otherwise every call does nothing.
  // `totalBytes` is the size of all inputs, for the time left.
  TProgressLine(std::ostream& terminal, bool enabled, size_t files, int64_t totalBytes);

  // Counts one file as done; safe from any thread. `listedBytes`, its size
  // when the batch was listed, counts towards the time left; `bytesIn` and
  // `bytesOut` towards the share saved (both 0 for a file that failed or was
  // skipped).
  void FileDone(int64_t listedBytes, int64_t bytesIn, int64_t bytesOut);

  // Redraws the line, at most ten times a second unless `force`. Call from
  // one thread only.
  void Draw(bool force = false);
  // Removes the line, so that other output starts at the left margin; the
  // next Draw puts it back.
  void Clear();

 private:
  std::ostream& fTerminal;
  const bool fEnabled;
  const size_t fFiles;
  const int64_t fTotalBytes;
  const std::chrono::steady_clock::time_point fStart = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point fLastDraw{};
  bool fShown = false;
  std::atomic<size_t> fDone{0};
  std::atomic<int64_t> fIn{0};
  std::atomic<int64_t> fOut{0};
  std::atomic<int64_t> fListed{0};
};

// The width of the terminal on standard error, 0 when unknown.
size_t TerminalColumns();

}  // namespace kelprix::cli
