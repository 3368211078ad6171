#include "imaging/orientation.h"

#include <gtest/gtest.h>

#include <string>

#include "imaging/rotation.h"
#include "platform/bitmap.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

// A raster whose pixels are letters (in the blue byte), row by row.
TBitmap Letters(int32_t w, int32_t h, const std::string& letters) {
  TBitmap b;
  b.SetSize(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = b.ScanLine(y) + x * 3;
      p[0] = static_cast<uint8_t>(letters[static_cast<size_t>(y * w + x)]);
      p[1] = static_cast<uint8_t>(x);
      p[2] = static_cast<uint8_t>(y);
    }
  return b;
}

std::string Read(const TBitmap& b) {
  std::string s;
  for (int32_t y = 0; y < b.Height(); ++y) {
    if (y) s += '/';
    for (int32_t x = 0; x < b.Width(); ++x) s += static_cast<char>(b.ScanLine(y)[x * 3]);
  }
  return s;
}

// Stored as abc/def, as each value of the tag means it.
TEST(Orientation, EveryValueTurnsTheStoredRasterUpright) {
  const struct {
    int orientation;
    const char* upright;
  } cases[] = {
      {1, "abc/def"},  {2, "cba/fed"},  {3, "fed/cba"}, {4, "def/abc"}, {5, "ad/be/cf"}, {6, "da/eb/fc"},
      {7, "fc/eb/da"}, {8, "cf/be/ad"}, {0, "abc/def"}, {9, "abc/def"},  // not orientations: left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    TBitmap b = Letters(3, 2, "abcdef");
    ApplyOrientation(b, c.orientation);
    EXPECT_EQ(Read(b), c.upright);
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf24bit);
  }
}

// Across many tiles and with odd sizes, the turning orientations agree with
// the quarter-turn routines (whose result has a fourth byte) and the mirrors
// with mirrored rows.
TEST(Orientation, LargeRastersMatchTheQuarterTurns) {
  const TBitmap source = test::PatternBitmap(203, 131, TPixelFormat::pf24bit, 7);
  auto turned = [&](int quarterTurnsRight) {
    TBitmap b = source;
    for (int i = 0; i < quarterTurnsRight; ++i) RotateBitmapRight(b);
    b.SetPixelFormat(TPixelFormat::pf24bit);
    return test::ToRgb(b);
  };
  const struct {
    int orientation;
    int quarterTurnsRight;
  } cases[] = {{3, 2}, {6, 1}, {8, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    TBitmap b = source;
    ApplyOrientation(b, c.orientation);
    const test::TDiff d = test::Compare(test::ToRgb(b), turned(c.quarterTurnsRight), 0);
    EXPECT_TRUE(d.sameSize);
    EXPECT_EQ(d.maxDiff, 0);
  }
  // 5 is 2 then 8; 7 is 2 then 6.
  for (const auto& [orientation, then] : {std::pair{5, 8}, std::pair{7, 6}}) {
    SCOPED_TRACE(orientation);
    TBitmap direct = source, twoSteps = source;
    ApplyOrientation(direct, orientation);
    ApplyOrientation(twoSteps, 2);
    ApplyOrientation(twoSteps, then);
    EXPECT_EQ(test::Compare(test::ToRgb(direct), test::ToRgb(twoSteps), 0).maxDiff, 0);
    EXPECT_EQ(direct.Width(), 131);
  }
}

TEST(Orientation, EmptyRasterKeepsItsTurnedSize) {
  TBitmap b;
  b.SetSize(0, 5);
  ApplyOrientation(b, 6);
  EXPECT_EQ(b.Width(), 5);
  EXPECT_EQ(b.Height(), 0);
}

}  // namespace
}  // namespace kelprix
