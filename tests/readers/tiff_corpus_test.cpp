// Real TIFF, fax and EPS files written by other software, loaded through the
// registry as the pipeline does and compared with the corpus's oracle
// renderings (Pillow or ImageMagick over libtiff, composed over white). Every
// difference allowed here is explained beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/eps.h"
#include "readers/tiff.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kFolders = {"tif", "tiff", "fax", "eps"};

const char* const kRefused = "Cannot load image. The compression scheme is not supported for TIF/TIFF files.";
const char* const kNotTIFF = "Cannot load image. Invalid or unexpected TIF/TIFF image format.";
const char* const kNotEPS = "Cannot load image. Invalid or unexpected EPS image format.";

enum class TRule {
  kCompare,       // within one level (16-bit and 12-bit samples, CMYK, JPEG rounding)
  kAlpha,         // the raster keeps its alpha; composed over white it is the oracle
  kAlphaLibtiff,  // the same, against libtiff's own rendering (tiff2rgba)
  kThunder,       // see the table
  kFaxNoEOL,      // see the table
  kOldJpeg,       // see the table
};

struct TCase {
  TRule rule = TRule::kCompare;
  const char* failure = nullptr;  // the text the load must fail with
};

const std::map<std::string, TCase>& Cases() {
  static const std::map<std::string, TCase> cases = {
      // Old-style JPEG with per-strip (per-tile) tables and a limited
      // ReferenceBlackWhite range: libtiff converts Y, Cb, Cr through
      // fixed-point tables, we through floating point; within 3 levels.
      {"tif/zackthecat.tif", {TRule::kOldJpeg}},
      {"tiff/ojpeg_single_strip_no_rowsperstrip.tiff", {TRule::kOldJpeg}},
      // PostScript without the binary header that points to a TIFF preview.
      {"eps/zero_bb.eps", {TRule::kCompare, kNotEPS}},
      {"tiff/seq-4c-8b-rgba.tiff", {TRule::kAlpha}},
      {"tiff/seq-4c-8b-rgba-unassoc.tiff", {TRule::kAlpha}},
      // Gray and associated alpha in planes. The oracle (ImageMagick) shows
      // transparent pixels black and changes the gray levels (133 becomes
      // 220); libtiff's tiff2rgba gives the samples as stored.
      {"tiff/minisblack-2c-8b-alpha.tiff", {TRule::kAlphaLibtiff}},
      // ThunderScan, 4-bit min-is-white. The oracle (ImageMagick) shows the
      // samples uninverted (libtiff's own tiff2rgba agrees with us), and only
      // rows 0-319 are meaningful (libtiff fails on the last strip). Where a
      // run crosses the row end libtiff drops the whole run; we keep its
      // pixels up to the end, so the last columns are left out.
      {"tif/text.tif", {TRule::kThunder}},
      // Group 3 without end-of-line codes: libtiff finds none and gives up;
      // the oracle has rows 0-109 (ImageMagick stopped there), the rest of
      // our page is checked for its text.
      {"tif/testfax3_bug54_1dnoEOL.tif", {TRule::kFaxNoEOL}},
  };
  return cases;
}

// The file loaded with its own reader class (so that the alpha stays).
std::unique_ptr<TTIFFGraphic> LoadRaw(const fs::path& file) {
  auto tiff =
      file.parent_path().filename() == "eps" ? std::make_unique<TEPSGraphic>() : std::make_unique<TTIFFGraphic>();
  TFileStream stream(file, TFileStream::TMode::fmOpenRead);
  tiff->LoadFromStream(stream);
  return tiff;
}

// A 32-bit raster with alpha composed over white, as red, green, blue.
test::TRgbImage OverWhite(const TBitmap& raster) {
  test::TRgbImage out;
  out.width = raster.Width();
  out.height = raster.Height();
  const bool premultiplied = raster.AlphaMode() == TAlphaMode::amPremultiplied;
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.width; ++x) {
      const uint8_t* px = raster.ScanLine(y) + 4 * x;
      const int a = px[3];
      for (int k = 0; k < 3; ++k) {
        const int color = px[2 - k];
        const int over = premultiplied ? color + (255 - a) : (color * a + 255 * (255 - a) + 127) / 255;
        out.rgb.push_back(static_cast<uint8_t>(std::min(over, 255)));
      }
    }
  return out;
}

void CheckFile(const fs::path& file) {
  const std::string rel = test::CorpusRel(file);
  SCOPED_TRACE(rel);
  const auto special = Cases().find(rel);
  const TCase c = special != Cases().end() ? special->second : TCase{};
  if (c.failure) {
    try {
      test::LoadAndDraw(file);
      ADD_FAILURE() << "decoded, expected: " << c.failure;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.failure);
    }
    return;
  }
  const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(file));
  const fs::path expectedPath = test::ExpectedRendering(file);
  ASSERT_TRUE(fs::exists(expectedPath));
  const test::TRgbImage expected = test::ReadPngOracle(expectedPath);
  ASSERT_EQ(ours.width, expected.width);
  ASSERT_EQ(ours.height, expected.height);

  switch (c.rule) {
    case TRule::kCompare:
    case TRule::kOldJpeg: {
      const test::TDiff d = test::Compare(ours, expected, c.rule == TRule::kOldJpeg ? 3 : 1);
      EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
      return;
    }
    case TRule::kAlpha:
    case TRule::kAlphaLibtiff: {
      const std::unique_ptr<TTIFFGraphic> tiff = LoadRaw(file);
      ASSERT_EQ(tiff->PixelFormat(), TPixelFormat::pf32bit);
      ASSERT_NE(tiff->AlphaMode(), TAlphaMode::amNone);
      test::TRgbImage reference = expected;
      if (c.rule == TRule::kAlphaLibtiff) {
        if (test::FindProgram("tiff2rgba").empty()) {
          std::printf("tiff2rgba (libtiff-tools) not found; %s not compared\n", rel.c_str());
          return;
        }
        // tiff2rgba writes a stored RGBA file with associated alpha.
        test::TTempDir dir;
        const test::TProcessResult r =
            test::RunProcess("tiff2rgba", {"-c", "none", file.string(), (dir / "rgba.tif").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        reference = OverWhite(*LoadRaw(dir / "rgba.tif"));
      }
      const test::TDiff d = test::Compare(OverWhite(*tiff), reference, 1);
      EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
      return;
    }
    case TRule::kThunder: {
      int worst = 0;
      for (int32_t y = 0; y < 320; ++y)
        for (int32_t x = 0; x < 1450; ++x)
          for (int k = 0; k < 3; ++k)
            worst = std::max(worst, std::abs(ours.At(x, y)[k] - (255 - expected.At(x, y)[k])));
      EXPECT_LE(worst, 1);
      return;
    }
    case TRule::kFaxNoEOL: {
      for (int32_t y = 0; y < 110; ++y)
        for (int32_t x = 0; x < ours.width; ++x) ASSERT_EQ(ours.At(x, y)[0], expected.At(x, y)[0]) << x << "," << y;
      // The page's body text starts around row 620 and its rules run to the
      // bottom: every band of 200 rows below has ink.
      for (int32_t band = 600; band + 200 <= ours.height; band += 200) {
        int black = 0;
        for (int32_t y = band; y < band + 200; ++y)
          for (int32_t x = 0; x < ours.width; ++x) black += ours.At(x, y)[0] == 0;
        EXPECT_GT(black, 1000) << "rows " << band;
      }
      return;
    }
  }
}

TEST(TIFFCorpus, EveryFileMatchesTheOracleOrFailsWithItsText) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const auto files = test::CorpusFiles("files", kFolders);
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) CheckFile(f);
}

// Malformed files: each either fails with the message given, or (nullptr)
// decodes to a picture.
TEST(TIFFCorpus, MalformedFilesFailCleanlyOrDegradeGracefully) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const std::map<std::string, const char*> outcome = {
      // JPEG-in-TIFF whose strips all lie past the end of the file.
      {"tif/crash-0c7e0e8e.tif", "Unexpected end of file: 507 bytes needed at offset 3309, 0 left."},
      {"tif/crash-1152ec2d.tif", "Unexpected end of file: 198 bytes needed at offset 4909, 0 left."},
      // Group 4 data with 2 bits per sample: decoded as far as it goes.
      {"tif/crash-0da013a1.tif", nullptr},
      {"tif/divide_by_zero-000003.tif", kNotTIFF},
      // 65535 samples per pixel.
      {"tif/libtiff_segfault.tif", msg::kSampleCountInvalid},
      {"tif/oom-225817ca.tif", msg::kSampleCountInvalid},
      {"tif/seek_too_large.tif", kNotTIFF},
      // Directory chains that loop: only the first directory is read.
      {"tif/test_ifd_loop_to_first.tif", nullptr},
      {"tif/test_ifd_loop_to_self.tif", nullptr},
      {"tiff/bug784903-overflow-dimensions.tiff", kRefused},
      {"eps/timeout-d6757035.eps", nullptr},
      // A raw Group 3 stream without a TIFF header.
      {"fax/miniswhite-1c-1b.g3.fax", kNotTIFF},
  };
  const auto files = test::CorpusFiles("bad", kFolders);
  ASSERT_FALSE(files.empty());
  test::CheckOutcomes(files, outcome);
}

// A Group 4 page written by a commercial imaging toolkit, not by libtiff: some
// rows start with a horizontal mode of two empty runs, and the rows below are
// coded against that empty pair. Every row must match libtiff's rendering.
TEST(TIFFFixtures, Group4PageWithEmptyRunPairsMatchesLibtiff) {
  const fs::path dir = test::FixturesDir();
  if (dir.empty() || !fs::exists(dir / "testfax4.tiff")) GTEST_SKIP() << test::kNoFixtures;
  const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(dir / "testfax4.tiff"));
  const test::TRgbImage expected = test::ReadPngOracle(dir / "testfax4.tiff.expected.png");
  ASSERT_EQ(ours.width, expected.width);
  ASSERT_EQ(ours.height, expected.height);
  for (int32_t y = 0; y < ours.height; ++y)
    for (int32_t x = 0; x < ours.width; ++x) ASSERT_EQ(ours.At(x, y)[0], expected.At(x, y)[0]) << x << "," << y;
}

}  // namespace
}  // namespace kelprix
