// Animated GIFs through the command line: each worker thread draws its own
// pictures (and so runs their painters' steps), many files in a row.
#include <gtest/gtest.h>

#include "gif/gif_test_util.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

using namespace giftest;

TEST(GifCli, ABatchOfAnimatedPicturesOnSeveralThreads) {
  test::TTempDir dir;
  std::vector<std::string> args = {"-j", "2"};
  for (int i = 0; i < 16; ++i) {
    TGifBuilder b;
    b.Header(30 + i, 20, {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}}).Loop(0);
    b.Control(i % 4, 2 + i, 2).Image(0, 0, 30 + i, 20, TBytes(static_cast<size_t>(30 + i) * 20, i % 2), 2);
    b.Control(1, 3).Image(1, 1, 5, 5, TBytes(25, 2), 2);
    const std::string name = (dir / ("anim" + std::to_string(i) + ".gif")).string();
    test::WriteFile(name, b.Trailer().bytes);
    args.push_back(name);
  }
  const test::TProcessResult r = test::RunCli(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;

  // The working raster of one of them is its first frame.
  const test::TProcessResult one =
      test::RunCli({"--raster", (dir / "frame0.png").string(), (dir / "anim3.gif").string()});
  ASSERT_EQ(one.status, 0) << one.err;
  const test::TRgbImage raster = test::ReadPngOracle(dir / "frame0.png");
  ASSERT_EQ(raster.width, 33);
  EXPECT_EQ(raster.At(2, 2)[2], 255);  // blue, not frame 1's green
  EXPECT_EQ(raster.At(2, 2)[1], 0);
}

}  // namespace
}  // namespace kelprix
