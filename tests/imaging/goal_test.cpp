// Squeezing to a byte budget: the quality found is the boundary (it fits, the
// next does not), and the width found when no quality fits is the boundary of
// the sizes. Sizes are taken from cjpeg (libjpeg-turbo's own encoder, which
// writes the same bytes as ours with the floating-point DCT and baseline
// tables) on the same raster.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/raster_out.h"
#include "imaging/goal.h"
#include "imaging/msssim.h"
#include "imaging/resample.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

// Flat shapes in a few colours, as drawings and charts are.
TBitmap Graphics(int32_t w, int32_t h) {
  TBitmap b;
  b.SetPixelFormat(TPixelFormat::pf24bit);
  b.SetSize(w, h);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int32_t x = 0; x < w; ++x) {
      const int dx = x - w / 3, dy = y - h / 2;
      const bool disc = dx * dx + dy * dy < (h / 4) * (h / 4);
      const bool bar = x > w / 2 && x < w / 2 + w / 6 && y > h / 5;
      const bool stripe = (x / 24 + y / 24) % 7 == 0;
      row[x * 3 + 0] = disc ? 40 : bar ? 200 : stripe ? 90 : 250;
      row[x * 3 + 1] = disc ? 60 : bar ? 120 : stripe ? 200 : 245;
      row[x * 3 + 2] = disc ? 220 : bar ? 30 : stripe ? 90 : 240;
    }
  }
  return b;
}

// Black strokes in lines of "words" on white, as a text screenshot.
TBitmap Text(int32_t w, int32_t h) {
  TBitmap b;
  b.SetPixelFormat(TPixelFormat::pf24bit);
  b.SetSize(w, h);
  uint32_t seed = 12345;
  const auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int32_t line = 8; line + 12 < h; line += 18)
    for (int32_t x = 6; x + 8 < w;) {
      const int32_t glyph = 4 + static_cast<int32_t>(next() % 5);
      const uint32_t shape = next();
      for (int32_t gx = 0; gx < glyph; ++gx)
        for (int32_t gy = 0; gy < 11; ++gy)
          if ((shape >> ((gx * 3 + gy) % 15)) & 1 && (gx == 0 || gy % 5 == 0 || gx == glyph - 1)) {
            uint8_t* p = b.ScanLine(line + gy) + (x + gx) * 3;
            p[0] = p[1] = p[2] = 20;
          }
      x += glyph + 2 + ((next() % 6 == 0) ? 6 : 0);
    }
  return b;
}

// A photograph-like raster: smooth gradients, edges and grain. Tall enough
// (over 1024 rows) for the search's size model to be used.
TBitmap PhotoLike(int32_t w, int32_t h) {
  TBitmap b;
  b.SetPixelFormat(TPixelFormat::pf24bit);
  b.SetSize(w, h);
  uint32_t seed = 99;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>((seed >> 24) % 23) - 11;
      const int sky = y < h / 3 + (x % 200) / 4;
      const int base = sky ? 180 - y / 8 : 60 + ((x * 7 + y * 3) / 11) % 90;
      row[x * 3 + 0] = static_cast<uint8_t>(std::clamp(base + 40 * sky + grain, 0, 255));
      row[x * 3 + 1] = static_cast<uint8_t>(std::clamp(base + grain / 2, 0, 255));
      row[x * 3 + 2] = static_cast<uint8_t>(std::clamp(base - 30 * sky + grain, 0, 255));
    }
  }
  return b;
}

// Sizes of cjpeg's encodings of one raster, by quality.
class TCjpegSizes {
 public:
  TCjpegSizes(const std::string& cjpeg, const TBitmap& raster, const test::TTempDir& dir)
      : fCjpeg(cjpeg), fPpm(dir / "raster.ppm"), fJpeg(dir / "out.jpg") {
    WriteRasterFile(raster, fPpm);
  }
  int64_t operator()(int q) {
    if (auto it = fSizes.find(q); it != fSizes.end()) return it->second;
    const test::TProcessResult r = test::RunProcess(
        fCjpeg,
        {"-dct", "float", "-baseline", "-quality", std::to_string(q), "-outfile", fJpeg.string(), fPpm.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return fSizes[q] = static_cast<int64_t>(fs::file_size(fJpeg));
  }

 private:
  std::string fCjpeg;
  fs::path fPpm, fJpeg;
  std::map<int, int64_t> fSizes;
};

class Goal : public ::testing::Test {
 protected:
  void SetUp() override {
    register_all_formats();
    cjpeg = test::FindProgram("cjpeg");
    if (cjpeg.empty()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) not installed";
  }
  std::string cjpeg;
};

TEST_F(Goal, QualityFoundIsTheBoundaryOfTheBudget) {
  std::vector<std::pair<std::string, TBitmap>> pictures = {
      {"graphics 640x480", Graphics(640, 480)},
      {"text 800x600", Text(800, 600)},
      {"photo-like 1200x1100", PhotoLike(1200, 1100)},
  };
  const fs::path corpus = test::CorpusDir();
  if (corpus.empty()) {
    std::fprintf(stderr, "%s\n", test::kNoCorpus);
  } else {
    // Photographs, text and screenshots, drawings (the tall one is searched
    // with the size model).
    for (const char* rel :
         {"files/jpg/testorig.jpg", "files/pcd/hopper.pcd", "files/pdd/birthday.pdd", "files/tif/text.tif",
          "files/dib/clipboard.dib", "files/jp2/test-card-lossy-tiled.jp2", "files/eps/illu10_preview.eps"})
      pictures.emplace_back(rel, test::LoadAndDraw(corpus / rel));
    if (const fs::path corpus = test::CorpusDir(); !corpus.empty()) {
      // Enlarged, so smooth that its row sample scores far above the whole
      // raster: the whole raster's boundary lies many qualities from the
      // sample's.
      TBitmap enlarged = test::LoadAndDraw(corpus / "files/pcd/hopper.pcd");
      ResampleBitmap(enlarged.Width() * 2, enlarged.Height() * 2, kLanczos3Filter, enlarged);
      pictures.emplace_back("files/pcd/hopper.pcd enlarged twice", enlarged);
    }
  }
  const TGoalTuning plain{1, false};
  for (const auto& [name, raster] : pictures) {
    test::TTempDir dir;
    TCjpegSizes size(cjpeg, raster, dir);
    // Budgets on and around sizes at several qualities, below quality 1 and
    // above quality 100.
    const int64_t budgets[] = {size(1) - 1, size(1),      (size(30) + size(31)) / 2,
                               size(62),    size(75) - 1, size(95) + 1,
                               size(100),   size(100) * 2};
    for (const int64_t budget : budgets) {
      for (const TGoalTuning& tuning : {TGoalTuning{}, plain}) {
        SCOPED_TRACE(name + ", budget " + std::to_string(budget) + (tuning.sizeModel ? "" : ", plain bisection"));
        const TSizeFit fit = FitQualityToSize(raster, budget, {}, nullptr, tuning);
        if (!fit.fits) {
          EXPECT_GT(size(1), budget);
          EXPECT_EQ(fit.quality, 1);
          EXPECT_EQ(static_cast<int64_t>(fit.bytes.size()), size(1));
          continue;
        }
        ASSERT_GE(fit.quality, 1);
        ASSERT_LE(fit.quality, 100);
        EXPECT_LE(size(fit.quality), budget);
        if (fit.quality < 100) {
          EXPECT_GT(size(fit.quality + 1), budget) << "quality " << fit.quality;
        }
        EXPECT_EQ(static_cast<int64_t>(fit.bytes.size()), size(fit.quality));
      }
    }
  }
}

// The bytes of the fit are those of an encoding at the quality found, with
// the encoder's settings and metadata counted.
TEST_F(Goal, FitCountsSettingsAndMetadata) {
  const TBitmap raster = Graphics(320, 240);
  TJpegMetadata meta;
  meta.xmp = std::string(3000, 'x');
  const TJpegEncodeSettings progressive{true, true, TChromaSampling::cs444};
  const int64_t budget = static_cast<int64_t>(EncodeJpeg(raster, 60, progressive, &meta).size());
  const TSizeFit fit = FitQualityToSize(raster, budget, progressive, &meta);
  ASSERT_TRUE(fit.fits);
  EXPECT_EQ(fit.bytes, EncodeJpeg(raster, fit.quality, progressive, &meta));
  if (fit.quality < 100) {
    EXPECT_GT(static_cast<int64_t>(EncodeJpeg(raster, fit.quality + 1, progressive, &meta).size()), budget);
  }
  // Without the 3000 bytes of metadata the same budget takes a higher quality.
  EXPECT_GT(FitQualityToSize(raster, budget, progressive).quality, fit.quality);
}

// The score at the quality found reaches the threshold and the score one
// quality lower does not; both are scores of cjpeg's encodings, decoded.
TEST_F(Goal, QualityFoundIsTheBoundaryOfTheScore) {
  std::vector<std::pair<std::string, TBitmap>> pictures = {
      {"graphics 640x480", Graphics(640, 480)},
      {"text 800x600", Text(800, 600)},
      {"photo-like 600x500", PhotoLike(600, 500)},
      // Tall enough to be searched on a sample of its rows first.
      {"photo-like 500x1100", PhotoLike(500, 1100)},
      // The same as a 32-bit raster, whose sample keeps its pixel format.
      {"photo-like 500x1100, 32-bit",
       [] {
         TBitmap b = PhotoLike(500, 1100);
         b.SetPixelFormat(TPixelFormat::pf32bit);
         return b;
       }()},
  };
  if (const fs::path corpus = test::CorpusDir(); !corpus.empty())
    for (const char* rel : {"files/pcd/hopper.pcd", "files/tif/text.tif", "files/dib/clipboard.dib"})
      pictures.emplace_back(rel, test::LoadAndDraw(corpus / rel));
  if (const fs::path corpus = test::CorpusDir(); !corpus.empty()) {
    // Enlarged, so smooth that its row sample scores far above the whole
    // raster: the whole raster's boundary lies many qualities from the
    // sample's.
    TBitmap enlarged = test::LoadAndDraw(corpus / "files/pcd/hopper.pcd");
    ResampleBitmap(enlarged.Width() * 2, enlarged.Height() * 2, kLanczos3Filter, enlarged);
    pictures.emplace_back("files/pcd/hopper.pcd enlarged twice", enlarged);
  }
  for (const auto& [name, raster] : pictures) {
    test::TTempDir dir;
    WriteRasterFile(raster, dir / "raster.ppm");
    const TPerceptualReference reference(raster);
    const auto scoreAt = [&](int q) {
      const test::TProcessResult r =
          test::RunProcess(cjpeg, {"-dct", "float", "-baseline", "-quality", std::to_string(q), "-outfile",
                                   (dir / "out.jpg").string(), (dir / "raster.ppm").string()});
      EXPECT_EQ(r.status, 0) << r.err;
      TJPEGImage jpeg;
      jpeg.LoadFromFile(dir / "out.jpg");
      return reference.Score(jpeg.Bitmap());
    };
    for (const double threshold : {0.9, kDefaultAutoScore, 0.995}) {
      for (const int top : {100, 60}) {
        SCOPED_TRACE(name + ", score " + std::to_string(threshold) + ", up to quality " + std::to_string(top));
        const TScoreFit fit = FitQualityToScore(raster, threshold, top);
        ASSERT_GE(fit.quality, 1);
        ASSERT_LE(fit.quality, top);
        EXPECT_DOUBLE_EQ(fit.score, scoreAt(fit.quality));
        if (!fit.reached) {
          EXPECT_EQ(fit.quality, top);
          EXPECT_LT(fit.score, threshold);
          continue;
        }
        EXPECT_GE(fit.score, threshold);
        if (fit.quality > 1) {
          EXPECT_LT(scoreAt(fit.quality - 1), threshold) << "quality " << fit.quality;
        }
      }
    }
  }
}

// Each search reports every round with the encodings made so far, and a
// report that throws ends the search there (how the window cancels one).
TEST(GoalRounds, EachRoundIsReportedAndAThrowEndsTheSearch) {
  const TBitmap raster = PhotoLike(300, 200);
  TJPEGImage held;
  held.Assign(raster);
  const int64_t budget = static_cast<int64_t>(EncodeJpeg(raster, 50).size());
  struct TStop {};
  const struct {
    const char* name;
    std::function<int(const TGoalTuning&)> run;  // the search's encodings
  } searches[] = {
      {"size", [&](const TGoalTuning& t) { return FitQualityToSize(raster, budget, {}, nullptr, t).encodes; }},
      {"score", [&](const TGoalTuning& t) { return FitQualityToScore(raster, 0.99, 100, {}, nullptr, t).encodes; }},
      {"width", [&](const TGoalTuning& t) { return FitScaleToSize(held, budget / 4, 40, t).encodes; }},
  };
  for (const auto& search : searches) {
    SCOPED_TRACE(search.name);
    std::vector<int> reports;
    TGoalTuning tuning;
    tuning.onRound = [&](int encodes) { reports.push_back(encodes); };
    const int encodes = search.run(tuning);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(std::adjacent_find(reports.begin(), reports.end()), reports.end());
    EXPECT_EQ(reports.back(), encodes);
    int calls = 0;
    tuning.onRound = [&](int) {
      ++calls;
      throw TStop();
    };
    EXPECT_THROW(search.run(tuning), TStop);
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(Goal, WidthFoundIsTheBoundaryWhenNoQualityFits) {
  const TBitmap raster = PhotoLike(640, 480);
  TJPEGImage held;
  held.Assign(raster);
  test::TTempDir dir;
  TCjpegSizes full(cjpeg, raster, dir);
  // A third of quality 1's size: no quality fits at full size.
  const int64_t budget = full(1) / 3;
  EXPECT_FALSE(FitQualityToSize(held, budget).fits);
  for (const int floor : {kDefaultFloorQuality, 10}) {
    SCOPED_TRACE("floor quality " + std::to_string(floor));
    const TScaleFit fit = FitScaleToSize(held, budget, floor);
    ASSERT_TRUE(fit.fits);
    ASSERT_LT(fit.width, 640);
    EXPECT_EQ(fit.height, HeightForWidth(fit.width, 640, 480));
    // The sizes of cjpeg's encodings of our Lanczos-3 resizes at the width
    // found and one pixel wider.
    const auto sizeAt = [&](int32_t w) {
      TJPEGImage copy(held);
      ResizeJpeg(copy, Rect(0, 0, w, HeightForWidth(w, 640, 480)));
      test::TTempDir d;
      return TCjpegSizes(cjpeg, copy.Bitmap(), d)(floor);
    };
    EXPECT_LE(sizeAt(fit.width), budget);
    EXPECT_EQ(sizeAt(fit.width), fit.bytes);
    EXPECT_GT(sizeAt(fit.width + 1), budget);
  }
  // Fewer bytes than the headers of any JPEG: no size fits.
  EXPECT_FALSE(FitScaleToSize(held, 100).fits);
}

}  // namespace
}  // namespace kelprix
