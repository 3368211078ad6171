// Real Photoshop files written by other software, loaded through the
// registry and compared with the corpus's oracle renderings (alpha composed
// over white). Every difference allowed here is explained beside it.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "readers/composed.h"
#include "readers/real_writers.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPsdFolders = {"psd", "pdd"};

TEST(PsdCorpus, EveryFileMatchesTheOracle) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const auto files = test::CorpusFiles("files", kPsdFolders);
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    const std::string rel = test::CorpusRel(file);
    SCOPED_TRACE(rel);
    if (rel == "psd/32bit5x5.psd") {
      // 32-bit float channels are beyond the depths the Color manager converts.
      try {
        test::LoadComposed(file);
        FAIL() << "decoded";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), msg::kColorDepthInvalid);
      }
      continue;
    }
    const test::TRgbImage ours = test::LoadComposed(file);
    test::TRgbImage expected = test::Expected(file);
    ASSERT_EQ(ours.width, expected.width);
    ASSERT_EQ(ours.height, expected.height);
    if (rel == "psd/Layers_8bit_RGB.psd") {
      // The file has layers and a positive layer count: its fourth merged
      // channel is not the picture's transparency, and the picture shows as
      // ImageMagick shows it. The oracle (Pillow) took it as alpha, all 0,
      // and rendered white.
      int white = 0;
      for (const uint8_t v : ours.rgb) white += v == 255;
      EXPECT_LT(white, static_cast<int>(ours.rgb.size()) / 2);
      continue;
    }
    int tolerance = 0;
    if (rel == "psd/pattern2-8-lab.psd") {
      // The corpus's oracle (ImageMagick) takes Lab relative to D65 and
      // centres 8-bit a*, b* on 127.5, where the file means D50 and 128 (see
      // Psd.LabFilesMatchLittleCmsAndImageMagick): off by up to 33 levels in
      // saturated greens. Pillow's reading converted by Little CMS (its
      // ImageCms, Lab D50 to sRGB, without the precalculated table that costs
      // up to 14 levels) is the oracle instead.
      if (!test::HavePillow()) {
        std::cout << "[  SKIPPED ] " << rel << ": Pillow (python3-pil) not found\n";
        continue;
      }
      test::TTempDir dir;
      test::RunPillow(R"(
import sys
from PIL import Image, ImageCms
t = ImageCms.buildTransform(ImageCms.createProfile('LAB'), ImageCms.createProfile('sRGB'), 'LAB', 'RGB',
                           flags=ImageCms.FLAGS['NOTPRECALC'])
ImageCms.applyTransform(Image.open(sys.argv[1]), t).save(sys.argv[2])
)",
                      {file.string(), (dir / "lab.png").string()});
      expected = test::ReadPngOracle(dir / "lab.png");
      tolerance = 1;
    }
    // CMYK: 255 - (X + K - X * K / 255) truncates where the oracle rounds.
    if (rel == "psd/pattern2-8-cmyk.psd") tolerance = 1;
    const test::TDiff d = test::Compare(ours, expected, tolerance);
    EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
  }
}

// Malformed files: each either fails with the message given, or (nullptr)
// decodes to a picture of the size its header claims.
TEST(PsdCorpus, MalformedFilesFailCleanlyOrDegradeGracefully) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const std::map<std::string, const char*> outcome = {
      // The layer section claims more bytes than the file holds.
      {"psd/combined_larger_than_size.psd", "Unexpected end of file: 49210 bytes needed at offset 80, 205 left."},
      {"psd/crash-bomb-30000.psd", "Picture too large: 30000 x 30000 pixels exceeds the limit of 268435456 pixels."},
      {"psd/crash-eofstring.psd", "Unexpected end of file: 16777237 bytes needed at offset 17554, 735 left."},
      // One pixel whose merged data is sound; only its layer records are damaged.
      {"psd/psd-oob-write-x.psd", nullptr},
      // Rows whose packed data is missing stay white.
      {"psd/short-packbits.psd", nullptr},
  };
  const auto files = test::CorpusFiles("bad", kPsdFolders);
  ASSERT_FALSE(files.empty());
  test::CheckOutcomes(files, outcome);
}

}  // namespace
}  // namespace kelprix
