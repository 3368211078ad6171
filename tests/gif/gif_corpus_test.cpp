// Real GIF files loaded as the pipeline loads them (through the registry,
// drawn at natural size onto a white 24-bit raster), against the corpus's
// oracle renderings of their first frame over white.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "gif/gif_test_util.h"
#include "gif/gifcodec.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using namespace giftest;

// Files whose first frame leaves part of the logical screen uncovered. We
// leave that part white; the oracle fills it with the background colour. And
// our logical screen grows to hold every frame, the oracle's only to hold the
// first (frame-out-of-bounds.gif: 6 x 5 here, 4 x 2 there). Inside the frame
// both agree.
const std::set<std::string> kUncoveredScreen = {"frame-out-of-bounds.gif", "image-outside-bg.gif",
                                                "missing-pixels.gif"};

std::unique_ptr<TLoaded> LoadFile(const fs::path& file) { return Load(test::ReadFile(file)); }

TEST(GifCorpus, FirstFramesOverWhiteMatchTheOracle) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const auto files = test::CorpusFiles("files", {"gif"});
  ASSERT_FALSE(files.empty());
  size_t uncovered = 0;
  for (const fs::path& f : files) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(f));
    const test::TRgbImage expected = test::ReadPngOracle(test::ExpectedRendering(f));
    if (!kUncoveredScreen.count(name)) {
      const test::TDiff d = test::Compare(ours, expected, 0);
      ASSERT_TRUE(d.sameSize) << ours.width << " x " << ours.height;
      EXPECT_EQ(d.maxDiff, 0);
      continue;
    }
    ++uncovered;
    const auto loaded = LoadFile(f);
    const TRect frame = loaded->gif->Images()[0].BoundsRect();
    for (int y = 0; y < ours.height; ++y)
      for (int x = 0; x < ours.width; ++x) {
        const uint8_t* p = ours.At(x, y);
        if (x >= frame.left && x < frame.right && y >= frame.top && y < frame.bottom) {
          ASSERT_LT(x, expected.width);
          ASSERT_LT(y, expected.height);
          const uint8_t* q = expected.At(x, y);
          EXPECT_TRUE(p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) << x << "," << y;
        } else {
          EXPECT_TRUE(p[0] == 255 && p[1] == 255 && p[2] == 255) << x << "," << y;
        }
      }
  }
  EXPECT_EQ(uncovered, kUncoveredScreen.size()) << "a listed file is missing from the corpus";
}

TEST(GifCorpus, AnimatedFilesKeepEveryFrame) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const std::map<std::string, size_t> frames = {
      {"animated-red-blue.gif", 4}, {"animation.gif", 4},  {"dispose-restore-previous.gif", 5},
      {"dispose_bgnd.gif", 5},      {"muybridge.gif", 15}, {"frame-out-of-bounds.gif", 4}};
  for (const auto& [name, count] : frames) {
    SCOPED_TRACE(name);
    const auto loaded = LoadFile(test::CorpusDir() / "files/gif" / name);
    EXPECT_EQ(loaded->gif->Images().Count(), count);
    EXPECT_TRUE(loaded->warnings.empty());
  }
}

// Malformed files fail with their text or load with warnings; none crashes,
// hangs or deadlocks.
TEST(GifCorpus, MalformedFilesFailCleanlyOrWarn) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const auto files = test::CorpusFiles("bad", {"gif"});
  ASSERT_FALSE(files.empty());
  test::CheckOutcomes(files, {
                                 // A 65535 x 1321 frame at top 65280 on a 32 x 32 screen, the file
                                 // cut after its code size byte: a cut frame is kept as far as its
                                 // data goes, but the picture it grows to (65535 x 66601) is more
                                 // than a raster may hold.
                                 {"gif/decompression_bomb.gif",
                                  "Picture too large: 65535 x 66601 pixels exceeds the limit of 268435456 pixels."},
                                 // Cut inside the image data: the rows present are kept.
                                 {"gif/hippopotamus.interlaced.truncated.gif", nullptr},
                                 // Random bytes after the signature: an empty picture whose
                                 // screen no raster may hold.
                                 {"gif/invalid.1.gif",
                                  "Picture too large: 46565 x 23539 pixels exceeds the limit of 268435456 pixels."},
                                 // Code size 12 (read as 8) and a first code that names no string.
                                 {"gif/overflow-codes.gif", nullptr},
                             });
  const std::map<std::string, std::vector<std::string>> warnings = {
      {"hippopotamus.interlaced.truncated.gif", {msg::kGifPrematureEnd}},
      {"invalid.1.gif", {msg::kGifUnknownBlock, msg::kGifBadTrailer}},
      {"overflow-codes.gif", {msg::kGifBadCode}},
  };
  for (const auto& [name, expected] : warnings) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LoadFile(test::CorpusDir() / "bad/gif" / name)->warnings, expected);
  }
}

}  // namespace
}  // namespace kelprix
