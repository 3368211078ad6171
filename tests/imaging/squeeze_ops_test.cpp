// Rotations and resizes of the held picture, as the window's commands run them
// before re-encoding.
#include <gtest/gtest.h>

#include "imaging/resample.h"
#include "imaging/rotation.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/graphic.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

TJPEGImage HeldPicture(const TBitmap& raster) {
  TJPEGImage held;
  held.Assign(raster);
  held.SetCompressionQuality(50);
  held.Compress();  // the state after a load: bytes and the working raster
  return held;
}

TEST(SqueezeOps, RotateRightTurnsTheWorkingRasterAndTheNextEncoding) {
  const TBitmap source = test::PatternBitmap(41, 27);
  TJPEGImage held = HeldPicture(source);
  RotateJpegRight(held);
  EXPECT_FALSE(held.HasData());
  EXPECT_EQ(held.Width(), 27);
  EXPECT_EQ(held.Height(), 41);
  TBitmap want = source;
  RotateBitmapRight(want);
  ASSERT_EQ(held.Bitmap().PixelFormat(), TPixelFormat::pf32bit);
  EXPECT_EQ(test::ToRgb(held.Bitmap()).rgb, test::ToRgb(want).rgb);
  TPicture display;
  const int64_t size = EncodeToView(held, display, 50);
  EXPECT_EQ(size, static_cast<int64_t>(EncodeJpeg(want, 50).size()));
  RotateJpegLeft(held);
  EXPECT_EQ(test::ToRgb(held.Bitmap()).rgb, test::ToRgb(source).rgb);
}

// The window's resizes and the command line's meet here: a side of 0 (a
// size that rounded to nothing) becomes one pixel, and the encoding is a
// real JPEG, not an empty one.
TEST(SqueezeOps, ResizeToASideOfNothingKeepsOnePixel) {
  const struct {
    int w, h;
    TRect r;
    int wantW, wantH;
  } cases[] = {
      {500, 2, Rect(0, 0, 100, 0), 100, 1}, {2, 500, Rect(0, 0, 0, 100), 1, 100}, {4, 4, Rect(0, 0, 0, 0), 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    TJPEGImage held = HeldPicture(test::PatternBitmap(c.w, c.h));
    ResizeJpeg(held, c.r);
    EXPECT_EQ(held.Width(), c.wantW);
    EXPECT_EQ(held.Height(), c.wantH);
    TPicture display;
    EXPECT_GT(EncodeToView(held, display, 50), 0);
    EXPECT_EQ(display.Width(), c.wantW);
  }
}

TEST(SqueezeOps, ResizeResamplesWithLanczos3AlsoAfterARotation) {
  const TBitmap source = test::PatternBitmap(64, 48);
  TJPEGImage held = HeldPicture(source);
  ResizeJpeg(held, Rect(0, 0, 40, 30));
  EXPECT_FALSE(held.HasData());
  TBitmap want = source;
  ResampleBitmap(40, 30, kLanczos3Filter, want);
  ASSERT_EQ(held.Bitmap().PixelFormat(), TPixelFormat::pf24bit);
  EXPECT_EQ(test::ToRgb(held.Bitmap()).rgb, test::ToRgb(want).rgb);

  // The rectangle's size counts, not its place; a 32-bit raster comes back 24.
  RotateJpegLeft(held);
  ResizeJpeg(held, Rect(5, 7, 5 + 60, 7 + 80), 1);
  TBitmap turned = want;
  RotateBitmapLeft(turned);
  ResampleBitmap(60, 80, 1, turned);
  EXPECT_EQ(held.Width(), 60);
  EXPECT_EQ(held.Bitmap().PixelFormat(), TPixelFormat::pf24bit);
  EXPECT_EQ(test::ToRgb(held.Bitmap()).rgb, test::ToRgb(turned).rgb);
}

}  // namespace
}  // namespace kelprix
