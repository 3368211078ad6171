#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "imaging/rotation.h"
#include "platform/bitmap.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

uint32_t PixelAt(const TBitmap& b, int32_t x, int32_t y) {
  uint32_t v;
  std::memcpy(&v, b.ScanLine(y) + x * 4, 4);
  return v;
}

// The turn pixel by pixel from its definition, on a 32-bit copy.
TBitmap NaiveTurn(const TBitmap& source, bool clockwise) {
  TBitmap s = source;
  s.SetPixelFormat(TPixelFormat::pf32bit);
  TBitmap d;
  d.SetPixelFormat(TPixelFormat::pf32bit);
  d.SetSize(s.Height(), s.Width());
  for (int32_t r = 0; r < s.Height(); ++r)
    for (int32_t x = 0; x < s.Width(); ++x) {
      const uint8_t* p = s.ScanLine(r) + x * 4;
      uint8_t* q = clockwise ? d.ScanLine(x) + (s.Height() - 1 - r) * 4 : d.ScanLine(s.Width() - 1 - x) + r * 4;
      std::memcpy(q, p, 4);
    }
  return d;
}

std::vector<uint8_t> Pixels32(const TBitmap& b) {
  std::vector<uint8_t> v;
  for (int32_t y = 0; y < b.Height(); ++y) v.insert(v.end(), b.ScanLine(y), b.ScanLine(y) + b.Width() * 4);
  return v;
}

TEST(Rotation, ThreeByTwoExample) {
  // a b c / d e f, each pixel a distinct colour; 24 bits in, 32 bits out.
  TBitmap s;
  s.SetSize(3, 2);
  for (int i = 0; i < 6; ++i) {
    uint8_t* p = s.ScanLine(i / 3) + (i % 3) * 3;
    p[0] = static_cast<uint8_t>(10 + i);
    p[1] = static_cast<uint8_t>(20 + i);
    p[2] = static_cast<uint8_t>(30 + i);
  }
  auto px = [](int i) { return uint32_t(10 + i) | (uint32_t(20 + i) << 8) | (uint32_t(30 + i) << 16); };
  const int a = 0, b = 1, c = 2, d = 3, e = 4, f = 5;
  const struct {
    bool clockwise;
    int rows[3][2];
  } cases[] = {{true, {{d, a}, {e, b}, {f, c}}}, {false, {{c, f}, {b, e}, {a, d}}}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.clockwise ? "right" : "left");
    TBitmap r = s;
    t.clockwise ? RotateBitmapRight(r) : RotateBitmapLeft(r);
    ASSERT_EQ(r.PixelFormat(), TPixelFormat::pf32bit);
    ASSERT_EQ(r.Width(), 2);
    ASSERT_EQ(r.Height(), 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 2; ++x) EXPECT_EQ(PixelAt(r, x, y), px(t.rows[y][x])) << x << "," << y;
  }
}

// Sizes around the 64-pixel tiles and the 4 x 4 blocks, up to pictures that
// are turned in two halves side by side, in every source format the raster has.
TEST(Rotation, MatchesThePixelByPixelTurn) {
  const struct {
    int32_t w, h;
  } sizes[] = {{1, 1}, {1, 7}, {9, 1}, {6, 5}, {64, 64}, {65, 63}, {131, 70}, {200, 129}, {1031, 1027}, {4099, 257}};
  const TPixelFormat formats[] = {TPixelFormat::pf24bit, TPixelFormat::pf32bit, TPixelFormat::pf8bit,
                                  TPixelFormat::pf16bit, TPixelFormat::pf1bit};
  uint32_t seed = 1;
  for (const auto& s : sizes)
    for (TPixelFormat f : formats) {
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " bits " << PixelFormatBits(f));
      const TBitmap source = test::PatternBitmap(s.w, s.h, f, seed++);
      for (bool clockwise : {true, false}) {
        TBitmap r = source;
        clockwise ? RotateBitmapRight(r) : RotateBitmapLeft(r);
        const TBitmap want = NaiveTurn(source, clockwise);
        ASSERT_EQ(r.Width(), s.h);
        ASSERT_EQ(r.Height(), s.w);
        ASSERT_EQ(r.PixelFormat(), TPixelFormat::pf32bit);
        EXPECT_EQ(Pixels32(r), Pixels32(want));
      }
    }
}

TEST(Rotation, TurnsUndoEachOther) {
  const TBitmap source = test::PatternBitmap(97, 66, TPixelFormat::pf32bit, 3);
  TBitmap b = source;
  for (int i = 0; i < 4; ++i) RotateBitmapRight(b);
  EXPECT_EQ(Pixels32(b), Pixels32(source));
  RotateBitmapRight(b);
  RotateBitmapLeft(b);
  EXPECT_EQ(Pixels32(b), Pixels32(source));
  // The source raster shared with another holder is left alone.
  TBitmap shared = source;
  RotateBitmapLeft(shared);
  EXPECT_EQ(source.Width(), 97);
  EXPECT_EQ(Pixels32(b), Pixels32(source));
}

// A listener hears the turned raster before its rows are made and may read
// each row as soon as it is published, from another thread: what it reads
// then is final. Pictures large enough to be turned in two halves, with
// sides that are not whole tiles.
TEST(Rotation, RowsAreHandedOnFinishedAndInOrder) {
  const struct {
    int32_t w, h;
    TPixelFormat format;
    bool clockwise;
  } cases[] = {{1100, 1013, TPixelFormat::pf24bit, true},
               {1013, 1100, TPixelFormat::pf24bit, false},
               {1201, 900, TPixelFormat::pf32bit, true},
               {901, 1201, TPixelFormat::pf32bit, false},
               {70, 40, TPixelFormat::pf24bit, true}};  // one thread
  for (const auto& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.w << " x " << t.h << (t.clockwise ? " right" : " left"));
    const TBitmap source = test::PatternBitmap(t.w, t.h, t.format, 11);
    const TBitmap want = NaiveTurn(source, t.clockwise);
    std::thread reader;
    int32_t checkedRows = 0, wrongRows = 0;
    {
      TRowFeedListener listener([&](const TBitmap& fed) {
        reader = std::thread([&, fed] {
          for (int32_t y = 0; y < fed.Height(); ++y) {
            if (!fed.WaitForRows(y + 1)) return;
            if (std::memcmp(fed.ScanLine(y), want.ScanLine(y), static_cast<size_t>(fed.Width()) * 4) != 0) ++wrongRows;
            ++checkedRows;
          }
        });
        return true;
      });
      TBitmap b = source;
      t.clockwise ? RotateBitmapRight(b) : RotateBitmapLeft(b);
      EXPECT_EQ(Pixels32(b), Pixels32(want));
    }
    ASSERT_TRUE(reader.joinable());
    reader.join();
    EXPECT_EQ(checkedRows, t.w);
    EXPECT_EQ(wrongRows, 0);
  }
}

TEST(Rotation, EmptyRastersSwapTheirSides) {
  TBitmap b;
  b.SetSize(0, 5);
  RotateBitmapRight(b);
  EXPECT_EQ(b.Width(), 5);
  EXPECT_EQ(b.Height(), 0);
  EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf32bit);
}

}  // namespace
}  // namespace kelprix
