// Rotations and resizes on the command line: applied in order between loading
// and encoding, with the same pixels as the library calls.
#include <gtest/gtest.h>

#include <cstdio>

#include "cli/raster_out.h"
#include "imaging/resample.h"
#include "imaging/rotation.h"
#include "imaging/target_rect.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using test::RunCli;

class CliOps : public ::testing::Test {
 protected:
  void SetUp() override {
    source = test::PatternBitmap(40, 30, TPixelFormat::pf24bit, 5);
    file = dir / "p.bmp";
    source.SaveToFile(file);
  }
  test::TTempDir dir;
  TBitmap source;
  fs::path file;
};

TEST_F(CliOps, OperationsApplyInTheOrderGiven) {
  const struct {
    std::vector<std::string> ops;
    const char* size;
  } cases[] = {
      {{"--rotate", "right", "--width", "20"}, "\"width\": 20, \"height\": 27"},  // 26.67 rounds up
      {{"--width", "20", "--rotate", "right"}, "\"width\": 15, \"height\": 20"},
      {{"--rotate=left", "--rotate=left"}, "\"width\": 40, \"height\": 30"},
      {{"--longest", "10"}, "\"width\": 10, \"height\": 8"},  // 7.5 away from zero
      {{"--height", "60", "--percent", "50"}, "\"width\": 40, \"height\": 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ops));
    std::vector<std::string> args = c.ops;
    args.insert(args.end(), {"--json", file.string()});
    const auto r = RunCli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.size), std::string::npos) << r.out;
  }
}

// A resize whose other side rounds to nothing keeps one pixel there, as
// ImageMagick does (its answer is the expected size when it is installed),
// and writes a real JPEG of that size.
TEST_F(CliOps, ASideThatRoundsToNothingKeepsOnePixel) {
  const std::string convert = test::FindProgram("convert-im6.q16");
  const struct {
    int w, h;
    std::vector<std::string> op;
    const char* geometry;  // the same resize for ImageMagick
    int wantW, wantH;
  } cases[] = {
      {5000, 2, {"--width", "100"}, "100x", 100, 1},
      {2, 5000, {"--height", "100"}, "x100", 1, 100},
      {3000, 4, {"--longest", "50"}, "50x50", 50, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.op) + " on " + std::to_string(c.w) + " x " + std::to_string(c.h));
    const fs::path in = dir / "thin.bmp", out = dir / "thin.jpg";
    fs::remove(out);
    test::PatternBitmap(c.w, c.h, TPixelFormat::pf24bit, 2).SaveToFile(in);
    int wantW = c.wantW, wantH = c.wantH;
    if (!convert.empty()) {
      const auto peer = test::RunProcess(convert, {in.string(), "-resize", c.geometry, "-format", "%w %h", "info:"});
      ASSERT_EQ(peer.status, 0) << peer.err;
      ASSERT_EQ(std::sscanf(peer.out.c_str(), "%d %d", &wantW, &wantH), 2) << peer.out;
    }
    std::vector<std::string> args = c.op;
    args.insert(args.end(), {"--json", "-o", out.string(), in.string()});
    const auto r = RunCli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"width\": " + std::to_string(wantW) + ", \"height\": " + std::to_string(wantH)),
              std::string::npos)
        << r.out;
    TJPEGImage jpeg;
    ASSERT_NO_THROW(jpeg.LoadFromFile(out));
    EXPECT_EQ(jpeg.Width(), wantW);
    EXPECT_EQ(jpeg.Height(), wantH);
  }
}

TEST_F(CliOps, RasterAndJpegAreThoseOfTheLibraryCalls) {
  TBitmap want = source;
  RotateBitmapLeft(want);
  const TRect r = ComputeTargetRect(want, TResizeMode::rmLargest, 25);
  ResampleBitmap(r.Width(), r.Height(), 1, want);
  const fs::path ppm = dir / "w.ppm", jpg = dir / "w.jpg";
  const auto run = RunCli({"--rotate", "left", "--longest", "25", "--filter", "1", "-q", "70", "--raster", ppm.string(),
                           "-o", jpg.string(), file.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> bytes = test::ReadFile(ppm);
  const std::string header = "P6\n" + std::to_string(want.Width()) + " " + std::to_string(want.Height()) + "\n255\n";
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(header.size())), header);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(header.size()), bytes.end()),
            test::ToRgb(want).rgb);
  EXPECT_EQ(test::ReadFile(jpg), EncodeJpeg(want, 70));
}

// A final quarter turn hands its rows to the raster file as they are made:
// the file holds the same pixels, as PPM and as PNG, on a picture large
// enough to be turned on two threads.
TEST_F(CliOps, RasterOfAFinalTurnIsWrittenWhileTheRowsAreMade) {
  const TBitmap large = test::PatternBitmap(1230, 1001, TPixelFormat::pf24bit, 9);
  const fs::path bmp = dir / "large.bmp";
  large.SaveToFile(bmp);
  TBitmap want = large;
  RotateBitmapRight(want);
  RotateBitmapRight(want);
  RotateBitmapLeft(want);
  const std::vector<uint8_t> rgb = test::ToRgb(want).rgb;
  for (const char* name : {"t.ppm", "t.png"}) {
    SCOPED_TRACE(name);
    const fs::path raster = dir / name, jpg = dir / "t.jpg";
    const auto run = RunCli({"--rotate", "right", "--rotate", "right", "--rotate", "left", "-q", "60", "--raster",
                             raster.string(), "-o", jpg.string(), bmp.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    if (raster.extension() == ".ppm") {
      const std::vector<uint8_t> bytes = test::ReadFile(raster);
      const std::string header = "P6\n1001 1230\n255\n";
      ASSERT_GT(bytes.size(), header.size());
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(header.size())), header);
      EXPECT_TRUE(
          std::equal(bytes.begin() + static_cast<ptrdiff_t>(header.size()), bytes.end(), rgb.begin(), rgb.end()));
    } else {
      const test::TRgbImage png = test::ReadPngOracle(raster);
      EXPECT_EQ(png.width, 1001);
      EXPECT_EQ(png.height, 1230);
      EXPECT_TRUE(png.rgb == rgb);
    }
    EXPECT_EQ(test::ReadFile(jpg), EncodeJpeg(want, 60));
  }
}

// A rotation leaves the caption's picture size as it was; a resize refreshes it.
TEST_F(CliOps, WindowCaptionFollowsTheLastRefresh) {
  auto r = RunCli({"--window", "--rotate", "right", file.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("caption: 40 x 30 (40 x 30)\n"), std::string::npos) << r.out;
  r = RunCli({"--window", "--rotate", "right", "--percent", "100", file.string()});
  EXPECT_NE(r.out.find("caption: 30 x 40 (30 x 40)\n"), std::string::npos) << r.out;
}

TEST_F(CliOps, UsageErrors) {
  const std::vector<std::vector<std::string>> bad = {{"--rotate", "up"},    {"--rotate"},       {"--width", "0"},
                                                     {"--height", "65501"}, {"--percent", "0"}, {"--percent", "1001"},
                                                     {"--longest", "x"},    {"--filter", "7"},  {"--filter", "-1"}};
  for (auto args : bad) {
    if (args.size() > 1) args.push_back(file.string());
    const auto r = RunCli(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("kelprix-cli: "), std::string::npos);
  }
}

}  // namespace
}  // namespace kelprix

namespace kelprix {
namespace {

// The raster file written beside the encoding appears only when committed,
// with the bytes WriteRasterFile writes; abandoned, it leaves no file and no
// temporary behind; its errors come at the commit, as they would have come
// from writing there.
TEST(RasterFileWriter, AppearsOnlyWhenCommitted) {
  test::TTempDir dir;
  const TBitmap raster = test::PatternBitmap(300, 200, TPixelFormat::pf32bit, 3);
  WriteRasterFile(raster, dir / "plain.ppm");
  {
    TRasterFileWriter writer(raster, dir / "written.ppm");
    writer.Commit();
  }
  EXPECT_EQ(test::ReadFile(dir / "written.ppm"), test::ReadFile(dir / "plain.ppm"));
  { TRasterFileWriter abandoned(raster, dir / "abandoned.ppm"); }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / "abandoned.ppm"));
  TRasterFileWriter wrongName(raster, dir / "raster.txt");
  try {
    wrongName.Commit();
    FAIL();
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), "Cannot write the raster: the file name must end in .ppm or .png.");
  }
}

}  // namespace
}  // namespace kelprix
