// Real PCX files written by other software, loaded through the registry and
// compared with the corpus's oracle renderings. Every difference allowed
// here is explained beside it.
#include <gtest/gtest.h>

#include <map>

#include "platform/messages.h"
#include "readers/composed.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPcxFolders = {"pcx", "pcc", "scr"};

// True when `ours` is `expected` with its colors exchanged one for one: the
// same picture under another palette.
bool SamePictureOtherPalette(const test::TRgbImage& ours, const test::TRgbImage& expected) {
  std::map<uint32_t, uint32_t> forward, backward;
  auto color = [](const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; };
  for (int32_t y = 0; y < ours.height; ++y)
    for (int32_t x = 0; x < ours.width; ++x) {
      const uint32_t a = color(expected.At(x, y)), b = color(ours.At(x, y));
      if (forward.emplace(a, b).first->second != b || backward.emplace(b, a).first->second != a) return false;
    }
  return true;
}

TEST(PcxCorpus, EveryFileMatchesTheOracle) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const auto files = test::CorpusFiles("files", kPcxFolders);
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    const std::string rel = test::CorpusRel(file);
    SCOPED_TRACE(rel);
    const test::TRgbImage ours = test::LoadComposed(file);
    const test::TRgbImage expected = test::Expected(file);
    ASSERT_EQ(ours.width, expected.width);
    ASSERT_EQ(ours.height, expected.height);
    if (rel == "pcx/animals.pcx") {
      // Version 3 files carry no palette: the reader shows the 16 system
      // colors, the oracle the header's leftover bytes.
      EXPECT_TRUE(SamePictureOtherPalette(ours, expected));
      EXPECT_EQ(ours.At(0, 0)[0], 192);  // index 7 of the system colors, silver
      continue;
    }
    if (rel == "pcx/p_4_planes.pcx") {
      // Planes 0 and 1 set: index 3, red in the header palette (as ImageMagick
      // shows it; Pillow's rendering is black).
      EXPECT_EQ(ours.rgb, (std::vector<uint8_t>{255, 0, 0}));
      continue;
    }
    // The four-plane file's alpha is composed over white as the oracle did.
    const int tolerance = rel == "pcx/dice_rgba.pcx" ? 1 : 0;
    const test::TDiff d = test::Compare(ours, expected, tolerance);
    EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
  }
}

TEST(PcxCorpus, MalformedFilesFailCleanly) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const std::map<std::string, const char*> outcome = {
      {"pcx/01r_00.pcx", "Cannot load image. 12 bytes per line cannot hold a row of 88 pixels in the PCX file."},
      // Two 1-bit planes.
      {"pcx/ossfuzz-4836216264589312.pcx", "Invalid color format in PCX file."},
  };
  const auto files = test::CorpusFiles("bad", kPcxFolders);
  ASSERT_FALSE(files.empty());
  test::CheckOutcomes(files, outcome);
}

}  // namespace
}  // namespace kelprix
