// Real SGI files written by other software, loaded through the registry and
// compared with the corpus's oracle renderings (alpha composed over white).
#include <gtest/gtest.h>

#include <map>

#include "readers/composed.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kSgiFolders = {"sgi", "rgb", "rgba", "bw"};

TEST(SgiCorpus, EveryFileMatchesTheOracle) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  // 16 bits scale to 8 by v * 255 / 65535, truncated; the oracle rounds.
  const std::map<std::string, int> tolerance = {
      {"rgb/hopper16.rgb", 1},
      {"sgi/rle-16.sgi", 1},
  };
  const auto files = test::CorpusFiles("files", kSgiFolders);
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    const std::string rel = test::CorpusRel(file);
    SCOPED_TRACE(rel);
    const test::TRgbImage ours = test::LoadComposed(file);
    const test::TRgbImage expected = test::Expected(file);
    ASSERT_EQ(ours.width, expected.width);
    ASSERT_EQ(ours.height, expected.height);
    const auto allowed = tolerance.find(rel);
    const test::TDiff d = test::Compare(ours, expected, allowed == tolerance.end() ? 0 : allowed->second);
    EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
  }
}

// Malformed files: each either fails with the message given, or (nullptr)
// decodes to a picture of the size its header claims.
TEST(SgiCorpus, MalformedFilesFailCleanlyOrDegradeGracefully) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const std::map<std::string, const char*> outcome = {
      {"sgi/bomb-65535.sgi", "Picture too large: 65535 x 65535 pixels exceeds the limit of 268435456 pixels."},
      // Damaged packets give wrong pixels, within the row.
      {"sgi/broken01.sgi", nullptr},
      // The row tables run past the end of the file.
      {"sgi/crash-6b7f2244.sgi", "Unexpected end of file: 11520 bytes needed at offset 512, 6461 left."},
      {"sgi/crash-754d9c7e.sgi", nullptr},
      // The row tables run past the end of the file.
      {"sgi/ossfuzz-5730089102868480.sgi", "Unexpected end of file: 16360 bytes needed at offset 512, 18 left."},
  };
  const auto files = test::CorpusFiles("bad", kSgiFolders);
  ASSERT_FALSE(files.empty());
  test::CheckOutcomes(files, outcome);
}

}  // namespace
}  // namespace kelprix
