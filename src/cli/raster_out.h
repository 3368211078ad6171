// Writing a working raster for inspection: binary PPM, or PNG through zlib.
#pragma once

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/bitmap.h"

namespace kelprix {

// Writes `raster` as 8-bit RGB, choosing the format by the extension of `path`
// (".ppm" or ".png", any case). Raises EInvalidGraphic for other extensions and
// the stream errors of a failed write; the file is replaced only on success.
void WriteRasterFile(const TBitmap& raster, const std::filesystem::path& path);

// WriteRasterFile on a thread of its own, started at construction, while the
// caller goes on (encoding the same raster, or still making its rows: rows of
// a raster that is being filled are written as they are published); the file
// is put in place only at Commit(), so it appears exactly when writing it at
// that point would have made it appear. Commit() waits for the writing and raises its error.
// Destroyed without Commit(), the writer leaves nothing behind.
class TRasterFileWriter {
 public:
  TRasterFileWriter(const TBitmap& raster, std::filesystem::path path);
  ~TRasterFileWriter();
  TRasterFileWriter(const TRasterFileWriter&) = delete;
  TRasterFileWriter& operator=(const TRasterFileWriter&) = delete;

  void Commit();

 private:
  enum class TDecision { dPending, dCommit, dAbandon };
  void Decide(TDecision decision);

  TBitmap fRaster;
  std::filesystem::path fPath;
  std::mutex fLock;
  std::condition_variable fDecided;
  TDecision fDecision = TDecision::dPending;
  std::exception_ptr fError;
  std::thread fThread;
};

}  // namespace kelprix
