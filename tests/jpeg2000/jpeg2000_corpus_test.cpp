// Real JPEG 2000 files written by other software, loaded through the registry
// and composed over white, compared with the corpus's oracle renderings
// (Pillow or ImageMagick over white). Every difference allowed is explained.
#include <gtest/gtest.h>

#include <map>

#include "formats/registry.h"
#include "jpeg2000/jpeg2000_test_util.h"
#include "jpeg2000/jpeg2000picture.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kFolders = {"jp2", "j2k", "jpc"};

struct TCase {
  int tolerance;  // largest sample difference allowed
  double mean;    // largest mean difference allowed
  // The oracle shows the first component at its own (subsampled) size; we
  // show the picture at its size on the reference grid, each sample repeated
  // over the pixels it covers. Our first column must equal the oracle's.
  bool oracleIsOneColumn = false;
  int outliers = 0;  // pixels allowed beyond the tolerance (explained per file)
};

const std::map<std::string, TCase>& Cases() {
  static const std::map<std::string, TCase> cases = {
      // 9 and 16-bit samples: we scale by 255 / max and truncate; the
      // oracles round (Pillow through 16 bits, ImageMagick by its quantum).
      // One 9-bit sample at full scale reads 0 in Pillow (its rounding wraps
      // past 255); we show 255.
      {"j2k/9bit.j2k", {1, 1.05, false, 1}},
      {"j2k/16bit.cropped.j2k", {1, 1.0}},
      {"jp2/16bit.cropped.jp2", {1, 1.0}},
      // Opacity over white: the oracle rounds its composition its own way.
      {"j2k/testcard_rgba.j2k", {1, 0.1}},
      {"jp2/rgb_trns_ycbc.jp2", {1, 0.1}},
      // Conformance files with a horizontally subsampled first component.
      {"jp2/00r0_gray_l.jp2", {0, 0, true}},
      {"jp2/00r1_graya_la.jp2", {1, 0.5, true}},
  };
  return cases;
}

TEST(Jpeg2000Corpus, EveryFileMatchesTheOracle) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  register_all_formats();
  const auto files = test::CorpusFiles("files", kFolders);
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    const std::string rel = test::CorpusRel(file);
    SCOPED_TRACE(rel);
    TPicture picture;
    LoadPictureFile(picture, file);
    const auto* j2k = dynamic_cast<const TJpeg2000Bitmap*>(picture.Graphic());
    ASSERT_NE(j2k, nullptr);
    const test::TRgbImage ours = test::ComposedOverWhite(*j2k);
    const test::TRgbImage expected = test::ReadPngOracle(test::ExpectedRendering(file));
    const auto found = Cases().find(rel);
    const TCase c = found != Cases().end() ? found->second : TCase{0, 0};
    if (c.oracleIsOneColumn) {
      ASSERT_EQ(ours.height, expected.height);
      ASSERT_EQ(expected.width, 1);
      test::TRgbImage column{1, ours.height, {}};
      for (int32_t y = 0; y < ours.height; ++y) column.rgb.insert(column.rgb.end(), ours.At(0, y), ours.At(0, y) + 3);
      const test::TDiff d = test::Compare(column, expected, c.tolerance);
      EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
      continue;
    }
    ASSERT_EQ(ours.width, expected.width);
    ASSERT_EQ(ours.height, expected.height);
    const test::TDiff d = test::Compare(ours, expected, c.tolerance);
    EXPECT_LE(d.fractionOver * ours.width * ours.height * 3, c.outliers * 3 + 1e-6)
        << "max difference " << d.maxDiff << " mean " << d.meanDiff;
    EXPECT_LE(d.meanDiff, c.mean);
  }
}

// Malformed files: each either fails with the message given, or (nullptr)
// decodes to a picture.
TEST(Jpeg2000Corpus, MalformedFilesFailCleanly) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const std::map<std::string, const char*> outcome = {
      // A JP2 file under a code stream's extension: the content decides, and
      // the gray and opacity picture in it decodes.
      {"j2k/crash-4fb02745.j2k", nullptr},
      {"j2k/zero_height.j2k", "JPEG 2000 image decoding failed"},
      {"jp2/unbound_variable.jp2", "JPEG 2000 image decoding failed"},
  };
  const auto files = test::CorpusFiles("bad", kFolders);
  ASSERT_FALSE(files.empty());
  test::CheckOutcomes(files, outcome);
}

}  // namespace
}  // namespace kelprix
