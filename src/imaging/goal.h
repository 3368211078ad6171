// Squeezing to a goal instead of a quality: the highest quality whose JPEG
// fits under a byte budget, and, when not even quality 1 fits, the largest
// Lanczos-3 size that fits at a floor quality.
//
// Every answer comes from real encodings of the working raster with the held
// picture's encoder settings and metadata, the same bytes EncodeToView makes;
// a size model only chooses which qualities to try first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jpeg/jpegimage.h"

namespace kelprix {

class TBitmap;

struct TGoalTuning {
  // Candidate encodings made at once: 0 for one per processor (at most 8).
  unsigned threads = 0;
  // Guess the first candidates from encodings of a sample of the raster's
  // rows (large rasters only). Off: plain many-way bisection from the start.
  bool sizeModel = true;
  // Called on the calling thread after each round of candidates, with the
  // number of encodings made so far. It may throw to end the search: the
  // exception leaves the search.
  std::function<void(int encodes)> onRound;
};

// The result of a search for the highest quality that fits.
struct TSizeFit {
  bool fits = false;  // some quality 1..100 fits
  // The quality found, and the bytes of its encoding; with `fits` false, quality
  // 1 and its encoding, which is too large.
  int quality = 0;
  std::vector<uint8_t> bytes;
  int encodes = 0;  // full encodings made
};

// The highest quality 1..100 whose encoding of `raster` with `settings` and
// `metadata` takes at most `maxBytes` bytes. Sizes need not grow with every
// step of the quality; what is found is always a boundary: the quality found
// fits and the next one (when there is one) does not. A raster without pixels
// encodes to nothing and fits at 100.
TSizeFit FitQualityToSize(const TBitmap& raster, int64_t maxBytes, const TJpegEncodeSettings& settings = {},
                          const TJpegMetadata* metadata = nullptr, const TGoalTuning& tuning = {});

// The same for the held picture's working raster, encode settings and metadata.
TSizeFit FitQualityToSize(const TJPEGImage& held, int64_t maxBytes, const TGoalTuning& tuning = {});

// The result of a search for the lowest quality that keeps a score.
struct TScoreFit {
  bool reached = false;  // some quality up to the top reaches the threshold
  // The quality found, its score and the bytes of its encoding; with
  // `reached` false, the top quality's.
  int quality = 0;
  double score = 0;
  std::vector<uint8_t> bytes;
  int encodes = 0;
};

// The lowest quality 1..`top` whose decoded encoding of `raster` (with
// `settings` and `metadata`) scores at least `threshold` against it
// (PerceptualScore). What is found is a boundary: it reaches the threshold
// and the quality below it (when there is one) does not.
TScoreFit FitQualityToScore(const TBitmap& raster, double threshold, int top = 100,
                            const TJpegEncodeSettings& settings = {}, const TJpegMetadata* metadata = nullptr,
                            const TGoalTuning& tuning = {});
TScoreFit FitQualityToScore(const TJPEGImage& held, double threshold, int top = 100, const TGoalTuning& tuning = {});

inline constexpr int kDefaultFloorQuality = 40;

// A byte budget as people write it: a whole number of bytes, or a number with
// K/KB, M/MB or G/GB (either case) for 1024, 1048576 or 1073741824 bytes
// (1.5M allowed).
// Nothing for anything else or for less than one byte.
std::optional<int64_t> ParseByteSize(const std::string& text);

// The result of a search for the largest size that fits.
struct TScaleFit {
  bool fits = false;  // some size fits (1 pixel wide at worst)
  int32_t width = 0;  // the largest width that fits, and the height that goes with it
  int32_t height = 0;
  int64_t bytes = 0;  // the size of that encoding
  int encodes = 0;
};

// The height that goes with `width` for a picture of `fullWidth` x
// `fullHeight`: the aspect ratio kept, rounded, at least 1.
int32_t HeightForWidth(int32_t width, int32_t fullWidth, int32_t fullHeight);

// The largest width (with its height, HeightForWidth) at which the held
// picture's working raster, resized with Lanczos-3 as ResizeJpeg does,
// encodes at `quality` into at most `maxBytes`. Widths are searched as
// qualities are: the width found fits, and one pixel more does not (or it is
// the full width).
TScaleFit FitScaleToSize(const TJPEGImage& held, int64_t maxBytes, int quality = kDefaultFloorQuality,
                         const TGoalTuning& tuning = {});

}  // namespace kelprix
