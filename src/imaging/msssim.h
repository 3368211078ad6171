// A perceptual score of a squeezed picture against its working raster:
// multi-scale structural similarity (MS-SSIM, after Wang, Simoncelli and
// Bovik, "Multi-scale structural similarity for image quality assessment",
// 2003), on the luma and the two chroma planes of JPEG's own YCbCr.
//
// Each plane is compared at five scales, halving it (2 x 2 means) from one
// scale to the next. At every scale an 11 x 11 Gaussian window (sigma 1.5)
// that lies wholly inside the plane gives the local means, variances and
// covariance, from which contrast-structure  (2 s_xy + C2) / (s_x^2 + s_y^2 +
// C2)  and luminance  (2 m_x m_y + C1) / (m_x^2 + m_y^2 + C1)  follow, with
// C1 = (0.01 * 255)^2 and C2 = (0.03 * 255)^2. The plane's score is the
// product of the mean contrast-structure of scales 1 to 4 and the mean
// SSIM (luminance times contrast-structure) of scale 5, raised to the
// published exponents 0.0448, 0.2856, 0.3001, 0.2363 and 0.1333. A plane too
// small for five scales (a side under 176 pixels) uses the scales it has,
// their exponents scaled to the same sum; one too small for a single window
// is compared as one window over the whole plane.
//
// The chroma planes start at half size (2 x 2 means, as the encoder's 4:2:0
// sampling sees them). The score is 0.8 x luma + 0.1 x each chroma plane:
// 1 for identical pictures, lower the more they differ.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kelprix {

class TBitmap;

// A plane of samples (0..255 scale), row-major.
struct TPlane {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<float> samples;
  float At(int32_t x, int32_t y) const { return samples[static_cast<size_t>(y) * width + x]; }
};

// The mean of SSIM and of contrast-structure over every 11 x 11 window that
// lies wholly in both planes (of the same size).
struct TSsimMeans {
  double ssim = 1;
  double cs = 1;
};
TSsimMeans SsimMeans(const TPlane& a, const TPlane& b);

// MS-SSIM of two planes of the same size.
double MsSsim(const TPlane& a, const TPlane& b);

// Halves a plane: each sample the mean of a 2 x 2 block (a last odd row or
// column is dropped).
TPlane HalvePlane(const TPlane& plane);
// The same into `half`, whose storage is reused.
void HalvePlane(const TPlane& plane, TPlane& half);

// The original's planes, kept to score many candidates against it.
class TPerceptualReference {
 public:
  // `original`: a 24 or 32-bit raster (other formats are converted).
  explicit TPerceptualReference(const TBitmap& original);
  // The score of `candidate` (same size as the original) against it. Safe
  // to call from several threads at once. `threads`: how many threads the
  // score may use (the score is the same for any number).
  double Score(const TBitmap& candidate, unsigned threads = 1) const;
  // The same for a JPEG's bytes, decoded as TJPEGImage decodes them (the
  // same score as Score of its raster) but without keeping the raster.
  double ScoreJpeg(std::span<const uint8_t> jpeg, unsigned threads = 1) const;

 private:
  // A plane and its halvings for the smaller scales.
  struct TPyramid {
    TPlane plane;
    std::vector<TPlane> halvings;
  };
  // A candidate's planes. Kept for the next candidate: planes of a large
  // picture cost more to allocate afresh (the system clears every page)
  // than to fill.
  struct TScratch {
    TPyramid luma, cb, cr;
  };
  std::unique_ptr<TScratch> TakeScratch() const;
  // The score of the planes in `scratch`, which is kept for the next candidate.
  double Compare(std::unique_ptr<TScratch> scratch, unsigned threads) const;
  // The original's, made once.
  TPyramid fLuma, fCb, fCr;
  mutable std::mutex fScratchLock;
  mutable std::vector<std::unique_ptr<TScratch>> fScratch;
};

// The score of `candidate` against `original`.
double PerceptualScore(const TBitmap& original, const TBitmap& candidate);

// The default threshold of the automatic quality: meant as "hard to tell
// apart at 1:1". It is our own choice, not a threshold published with the
// metric; on the photographs we tried it lands on qualities 34 to 54 (4:2:0)
// and wants checking against viewers.
inline constexpr double kDefaultAutoScore = 0.99;

}  // namespace kelprix
