#include <gtest/gtest.h>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

TEST(Bitmap, NewRasterIsWhite) {
  TBitmap b;
  b.SetSize(5, 3);
  EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf24bit);
  std::vector<uint8_t> row(15);
  for (int y = 0; y < 3; ++y) {
    b.RowToBGR(y, 0, 5, row.data());
    for (uint8_t v : row) EXPECT_EQ(v, 255);
  }
}

}  // namespace
}  // namespace kelprix
