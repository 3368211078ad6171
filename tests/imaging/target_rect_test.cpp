/*
 * Checks that ComputeTargetRect scales a picture's size to a given width, height, largest side or
 * percentage, rounding halves away from zero, and that MulDiv gives the rounded, overflowing and
 * divide-by-zero results those sizes depend on.
 */
#include <gtest/gtest.h>

#include "imaging/target_rect.h"
#include "platform/bitmap.h"

namespace kelprix {
namespace {

TEST(TargetRect, ModesAndRounding) {
  using enum TResizeMode;
  // Each row holds a source size, a mode and its number, then the expected target width and
  // height; the expected rect always starts at 0,0.
  const struct {
    int32_t w, h;
    TResizeMode mode;
    int32_t n, tw, th;
  } cases[] = {
      {4000, 3000, rmWidth, 600, 600, 450},
      {3000, 4000, rmLargest, 600, 450, 600},
      {4000, 3000, rmLargest, 600, 600, 450},
      {1000, 999, rmWidth, 500, 500, 500},   // 499.5 -> 500
      {1001, 999, rmPercent, 50, 501, 500},  // 500.5 and 499.5 away from zero
      {500, 400, rmWidth, 600, 600, 480},
      {400, 300, rmPercent, 200, 800, 600},
      {4000, 3000, rmHeight, 600, 800, 600},
      {800, 800, rmLargest, 100, 100, 100},  // a square is landscape
      {3, 1000, rmHeight, 100, 0, 100},
      {1000, 3, rmWidth, 100, 100, 0},
      {0, 0, rmPercent, 50, 0, 0},
      {0, 10, rmWidth, 600, 600, -1},  // MulDiv by 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComputeTargetRect(c.w, c.h, c.mode, c.n), Rect(0, 0, c.tw, c.th))
        << c.w << "x" << c.h << " mode " << int(c.mode) << " " << c.n;
  // The bitmap overload must agree with passing its width and height: 1000x999 at width 500 gives
  // 500x500.
  TBitmap b;
  b.SetSize(1000, 999);
  EXPECT_EQ(ComputeTargetRect(b, rmWidth, 500), Rect(0, 0, 500, 500));
}

TEST(TargetRect, MulDiv) {
  // 65536*65536/65536 gives 65536, so the product is kept wider than 32 bits; a zero divisor or a
  // quotient past int32 range, as 2147483647*2, gives -1; negative halves round away from zero,
  // -2.5 to -3.
  const struct {
    int32_t a, b, c, r;
  } cases[] = {{999, 500, 1000, 500},
               {-999, 500, 1000, -500},
               {999, -500, 1000, -500},
               {999, 500, -1000, -500},
               {5, 1, 2, 3},
               {-5, 1, 2, -3},
               {7, 1, 3, 2},
               {8, 1, 3, 3},
               {1, 1, 0, -1},
               {2147483647, 2, 1, -1},
               {2147483647, 2, 2, 2147483647},
               {65536, 65536, 65536, 65536}};
  for (const auto& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.r) << c.a << " * " << c.b << " / " << c.c;
}

}  // namespace
}  // namespace kelprix
