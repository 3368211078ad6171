// Real PNG files (the PngSuite among them) loaded as the pipeline loads them:
// through the registry, drawn at natural size onto a white 24-bit raster.
//
// The oracle renderings in expected/ ignore gAMA; our codec maps colour
// samples through the gamma map a gAMA chunk defines. Files whose gAMA gives a
// map other than the identity are listed below and checked against the
// rendering derived from the rule instead (pngtest::RuleRendering: libpng's
// raw samples through the map, composed over white by our formula).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "formats/registry.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "png/png_test_util.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

// Files with gAMA 100000 (gamma 1.0): GammaMap[i] = round(255 (i/255)^(1/2.2)),
// so G[64] = 136 and G[128] = 186. Gray with alpha is drawn from its stored
// gray byte, so gray-alpha-16-linear.png and basn4a* still match the oracle,
// but they are checked by the rule like the rest of this list.
const std::set<std::string> kGammaFiles = {"basn0g01.png",  "basn0g02.png",
                                           "basn0g04.png",  "basn0g08.png",
                                           "basn0g16.png",  "basn2c08.png",
                                           "basn2c16.png",  "basn3p01.png",
                                           "basn3p02.png",  "basn3p04.png",
                                           "basn3p08.png",  "basn4a08.png",
                                           "basn4a16.png",  "basn6a08.png",
                                           "basn6a16.png",  "ftbbn2c16.png",
                                           "ftbbn3p08.png", "ftbgn3p08.png",
                                           "ftbrn2c08.png", "ftbwn0g16.png",
                                           "ftbyn3p08.png", "ftp0n0g08.png",
                                           "ftp0n2c08.png", "ftp0n3p08.png",
                                           "ftp1n3p08.png", "gray-alpha-16-linear.png",
                                           "oi9n2c16.png",  "s01i3p01.png",
                                           "s35n3p04.png"};

// Differences allowed against the oracle. Alpha composed over white: the
// oracle rounds s a / 255 + 255 (1 - a / 255), we use (s a + (255 - a) 255 + 255)
// div 256; they differ by at most one level.
const std::map<std::string, int> kTolerance = {
    {"ibasn4a08.png", 1}, {"ibasn6a16.png", 1}, {"palette-8-sRGB-tRNS.png", 1}, {"delay.png", 1}};

TEST(PngCorpus, EveryFileMatchesTheOracleOrTheGammaRule) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const auto files = test::CorpusFiles("files", {"png"});
  ASSERT_FALSE(files.empty());
  size_t gammaChecked = 0;
  for (const fs::path& f : files) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(f));
    if (kGammaFiles.count(name)) {
      ++gammaChecked;
      const test::TRgbImage rule = pngtest::RuleRendering(test::ReadFile(f), 100000);
      ASSERT_GT(rule.width, 0);
      const test::TDiff d = test::Compare(ours, rule, 0);
      ASSERT_TRUE(d.sameSize);
      EXPECT_EQ(d.maxDiff, 0);
      continue;
    }
    const test::TRgbImage expected = test::ReadPngOracle(test::CorpusDir() / "expected/png" / (name + ".png"));
    const auto tolerance = kTolerance.find(name);
    const test::TDiff d = test::Compare(ours, expected, tolerance == kTolerance.end() ? 0 : tolerance->second);
    ASSERT_TRUE(d.sameSize);
    EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
  }
  EXPECT_EQ(gammaChecked, kGammaFiles.size()) << "a listed file is missing from the corpus";
}

// Malformed files: each fails with its exception's text; none crashes or hangs.
TEST(PngCorpus, MalformedFilesFailWithTheirMessage) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const std::map<std::string, std::string> outcome = {
      // The Adler-32 after the last row is checked: zlib reports a data error.
      {"badadler.png", std::string(msg::kPngZlibError) + "data error (-3)"},
      {"badcrc.png", msg::kPngInvalidCRC},
      {"bug793470-crasher.png", msg::kPngSizeExceeds},
      // The IDAT claims 1 GB; the file holds 40 bytes after it.
      {"huge_IDAT.png", msg::kPngUnexpectedEnd},
      // Colour type 1, and RGB of depth 0: no such pixels.
      {"xc1n0g08.png", msg::kPngInvalidIHDR},
      {"xd0n2c08.png", msg::kPngInvalidIHDR},
      {"xdtn0g01.png", msg::kPngNoImageData},
  };
  const auto files = test::CorpusFiles("bad", {"png"});
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    const auto it = outcome.find(name);
    ASSERT_NE(it, outcome.end()) << "new bad file: add its outcome to the table";
    try {
      test::LoadAndDraw(f);
      ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), it->second);
    }
  }
}

}  // namespace
}  // namespace kelprix
