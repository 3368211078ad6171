#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

using test::PatternBitmap;
using test::ToRgb;

const TPixelFormat kAllFormats[] = {TPixelFormat::pf1bit,  TPixelFormat::pf4bit,  TPixelFormat::pf8bit,
                                    TPixelFormat::pf15bit, TPixelFormat::pf16bit, TPixelFormat::pf24bit,
                                    TPixelFormat::pf32bit};

TEST(Bitmap, NewlySizedRasterIsWhiteInEveryFormat) {
  for (TPixelFormat f : kAllFormats) {
    SCOPED_TRACE(static_cast<int>(f));
    TBitmap b;
    b.SetPixelFormat(f);
    b.SetSize(7, 3);
    const test::TRgbImage rgb = ToRgb(b);
    for (uint8_t v : rgb.rgb) ASSERT_EQ(v, 255);
  }
}

TEST(Bitmap, DefaultPalettesFollowThePixelFormat) {
  TBitmap b;
  b.SetPixelFormat(TPixelFormat::pf8bit);
  ASSERT_EQ(b.Palette().size(), 256u);
  EXPECT_EQ(b.Palette(), HalftonePalette());
  EXPECT_EQ(b.Palette()[0], RGBQuad(0, 0, 0));
  EXPECT_EQ(b.Palette()[255], RGBQuad(255, 255, 255));
  b.SetPixelFormat(TPixelFormat::pf4bit);
  EXPECT_EQ(b.Palette(), SystemPalette16());
  EXPECT_EQ(b.Palette()[15], RGBQuad(255, 255, 255));
  b.SetPixelFormat(TPixelFormat::pf1bit);
  EXPECT_EQ(b.Palette(), MonochromePalette());
  // The halftone palette holds the 6x6x6 colour cube.
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int bl = 0; bl < 6; ++bl)
        EXPECT_NE(std::find(HalftonePalette().begin(), HalftonePalette().end(),
                            RGBQuad(uint8_t(r * 51), uint8_t(g * 51), uint8_t(bl * 51))),
                  HalftonePalette().end());
}

TEST(Bitmap, PixelFormatConversionKeepsColours) {
  const TBitmap source = PatternBitmap(33, 9);
  const test::TRgbImage original = ToRgb(source);
  // Lossless: 24 <-> 32.
  TBitmap b = source;
  b.SetPixelFormat(TPixelFormat::pf32bit);
  EXPECT_EQ(b.BitsPerPixel(), 32u);
  b.SetPixelFormat(TPixelFormat::pf24bit);
  EXPECT_EQ(ToRgb(b).rgb, original.rgb);
  // 15 and 16 bits keep the top 5 (6) bits of each channel.
  for (TPixelFormat f : {TPixelFormat::pf15bit, TPixelFormat::pf16bit}) {
    TBitmap c = source;
    c.SetPixelFormat(f);
    const test::TRgbImage rgb = ToRgb(c);
    for (size_t i = 0; i < rgb.rgb.size(); ++i) ASSERT_LE(std::abs(rgb.rgb[i] - original.rgb[i]), 7) << i;
  }
  // Colours that are in the halftone palette survive a trip through 8 bits.
  TBitmap cube;
  cube.SetSize(216, 1);
  for (int i = 0; i < 216; ++i) {
    uint8_t* p = cube.ScanLine(0) + i * 3;
    p[0] = uint8_t(i % 6 * 51), p[1] = uint8_t(i / 6 % 6 * 51), p[2] = uint8_t(i / 36 * 51);
  }
  TBitmap eight = cube;
  eight.SetPixelFormat(TPixelFormat::pf8bit);
  EXPECT_EQ(ToRgb(eight).rgb, ToRgb(cube).rgb);
  EXPECT_FALSE(eight.SharesPixelsWith(cube));
}

TEST(Bitmap, CustomPixelFormatIsRefused) {
  TBitmap b;
  try {
    b.SetPixelFormat(TPixelFormat::pfCustom);
    FAIL();
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), msg::kInvalidPixelFormat);
  }
}

TEST(Bitmap, ResizingKeepsTheTopLeftAndWhitensTheRest) {
  for (TPixelFormat f : kAllFormats) {
    SCOPED_TRACE(static_cast<int>(f));
    TBitmap b = PatternBitmap(9, 4, f);
    const test::TRgbImage before = ToRgb(b);
    b.SetSize(13, 6);
    const test::TRgbImage after = ToRgb(b);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 13; ++x)
        for (int c = 0; c < 3; ++c) {
          const uint8_t want = (x < 9 && y < 4) ? before.At(x, y)[c] : 255;
          ASSERT_EQ(after.At(x, y)[c], want) << x << "," << y;
        }
  }
}

// A reader that writes every row asks for its memory without the white fill:
// only the padding after each row's pixels is set (white), and the raster is
// sized afresh in the format it has.
TEST(Bitmap, SizingForOverwriteWhitensOnlyThePadding) {
  for (const TPixelFormat format : kAllFormats) {
    SCOPED_TRACE(PixelFormatBits(format));
    TBitmap b;
    b.SetPixelFormat(format);
    b.SetSize(3, 2);
    b.SetSizeForOverwrite(5, 3);
    ASSERT_EQ(b.Width(), 5);
    ASSERT_EQ(b.Height(), 3);
    EXPECT_EQ(b.PixelFormat(), format);
    const size_t used = static_cast<size_t>(RowBytes(5, PixelFormatBits(format), 1));
    for (int32_t y = 0; y < 3; ++y) {
      std::memset(b.ScanLine(y), 0x11, used);
      for (size_t i = used; i < b.Stride(); ++i) EXPECT_EQ(b.ScanLine(y)[i], 0xFF) << "row " << y << " byte " << i;
    }
  }
  TPixelBudgetScope budget(100);
  TBitmap big;
  EXPECT_THROW(big.SetSizeForOverwrite(20, 20), EPictureTooLarge);
}

// Rows handed from a filling thread to a reading one: waits end when the rows
// are published, when the feed completes, or (false) when it fails; a
// raster that no listener took, or that is not being filled, never waits.
TEST(Bitmap, RowFeedHandsOnPublishedRows) {
  TBitmap filled;
  filled.SetSize(4, 100);
  EXPECT_TRUE(filled.WaitForRows(100));
  { TRowFeedScope nobodyListens(filled); }
  EXPECT_TRUE(filled.WaitForRows(100));

  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete);
    TBitmap raster;
    raster.SetSize(4, 100);
    TBitmap fed;
    std::atomic<int> waitResult{-1};
    std::thread reader;
    {
      TRowFeedListener listener([&](const TBitmap& b) {
        fed = b;
        return true;
      });
      TRowFeedScope feed(raster);
      ASSERT_TRUE(fed.SharesPixelsWith(raster));
      reader = std::thread([&] { waitResult = fed.WaitForRows(60) ? 1 : 0; });
      feed.Publish(59);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(waitResult, -1);  // row 59 is not published yet
      EXPECT_TRUE(fed.WaitForRows(59));
      if (complete) feed.Complete();
    }
    reader.join();
    EXPECT_EQ(waitResult, complete ? 1 : 0);
    EXPECT_EQ(fed.WaitForRows(100), complete);
    EXPECT_TRUE(fed.WaitForRows(59));
  }

  // A listener that declines leaves the raster as if nobody listened.
  TBitmap declined;
  declined.SetSize(4, 10);
  {
    TRowFeedListener listener([](const TBitmap&) { return false; });
    TRowFeedScope feed(declined);
  }
  EXPECT_TRUE(declined.WaitForRows(10));
}

// Streamed rows: the filling thread never runs more than the window ahead of
// the rows the consumer released, the released rows' memory goes back (whole
// pages read zero afterwards), and a consumer that stops early lets the
// filler finish.
TEST(Bitmap, StreamedRowsStayWithinTheWindow) {
  constexpr int32_t kWidth = 1024, kHeight = 2000, kWindow = 16;  // rows of 3 KiB
  for (const bool stopEarly : {false, true}) {
    SCOPED_TRACE(stopEarly);
    TBitmap raster;
    raster.SetSizeForOverwrite(kWidth, kHeight);
    uint8_t* const top = raster.ScanLine(0);
    const size_t stride = raster.Stride();
    TBitmap fed;
    std::atomic<int32_t> publisherAt{0};
    std::thread consumer;
    int32_t furthestAhead = 0;
    {
      TRowFeedListener listener([&](const TBitmap& b) {
        fed = b;
        b.StreamRows(kWindow);
        return true;
      });
      TRowFeedScope feed(raster);
      ASSERT_TRUE(fed.RowsStreamed());
      consumer = std::thread([&] {
        for (int32_t y = 0; y < kHeight && fed.WaitForRows(y + 1); ++y) {
          // Rows 0 .. y - 1 are released: the filler may be at most the
          // window beyond them.
          furthestAhead = std::max(furthestAhead, publisherAt.load() - y);
          if (stopEarly && y == 100) break;
          fed.ReleaseRows(y + 1);
        }
        fed.EndConsuming();
      });
      for (int32_t y = 0; y < kHeight; ++y) {
        std::memset(top + static_cast<size_t>(y) * stride, 0x55, stride);
        feed.Publish(y + 1);
        publisherAt = y + 1;
      }
      feed.Complete();
    }
    consumer.join();
    EXPECT_LE(furthestAhead, kWindow);
    const uint8_t* released = top + 50 * stride;
    const uint8_t* kept = top + static_cast<size_t>(kHeight - 1) * stride;
    EXPECT_EQ(*std::max_element(released, released + stride), 0);  // its page went back
    if (stopEarly) EXPECT_EQ(kept[0], 0x55);                       // never released
  }
}

TEST(Bitmap, CopiesSharePixelsUntilOneWrites) {
  TBitmap a = PatternBitmap(10, 10);
  TBitmap b = a;
  EXPECT_TRUE(a.SharesPixelsWith(b));
  const uint8_t before = a.ScanLine(3)[0];
  b.ScanLine(3)[0] = static_cast<uint8_t>(before + 1);
  EXPECT_FALSE(a.SharesPixelsWith(b));
  EXPECT_EQ(std::as_const(a).ScanLine(3)[0], before);
}

TEST(Bitmap, SizeBeyondTheBudgetFailsBeforeAllocating) {
  TPixelBudgetScope budget(1000);
  TBitmap b;
  try {
    b.SetSize(60000, 60000);
    FAIL();
  } catch (const EPictureTooLarge& e) {
    EXPECT_STREQ(e.what(), "Picture too large: 60000 x 60000 pixels exceeds the limit of 1000 pixels.");
  }
  EXPECT_TRUE(b.Empty());
  EXPECT_NO_THROW(b.SetSize(40, 25));
  EXPECT_THROW(b.SetSize(-1, 5), EInvalidGraphic);
}

TEST(Bitmap, DrawCopiesThroughThePaletteAndClipsToTheTarget) {
  TBitmap pal;
  pal.SetPixelFormat(TPixelFormat::pf8bit);
  pal.SetSize(2, 2);
  pal.SetPalette(std::vector<TRGBQuad>{RGBQuad(10, 20, 30), RGBQuad(40, 50, 60)});
  pal.ScanLine(0)[0] = 0, pal.ScanLine(0)[1] = 1, pal.ScanLine(1)[0] = 1, pal.ScanLine(1)[1] = 7;
  TBitmap target;
  target.SetSize(3, 3);
  TCanvas canvas(target);
  canvas.Draw(2, 1, pal);  // only column 0 of the source fits
  const test::TRgbImage rgb = ToRgb(target);
  EXPECT_EQ(std::vector<uint8_t>(rgb.At(2, 1), rgb.At(2, 1) + 3), (std::vector<uint8_t>{10, 20, 30}));
  EXPECT_EQ(std::vector<uint8_t>(rgb.At(2, 2), rgb.At(2, 2) + 3), (std::vector<uint8_t>{40, 50, 60}));
  EXPECT_EQ(rgb.At(1, 1)[0], 255);
  EXPECT_EQ(rgb.At(2, 0)[0], 255);
  // Index 7 lies past the two-entry palette and reads black.
  TBitmap whole;
  whole.SetSize(2, 2);
  TCanvas(whole).Draw(0, 0, pal);
  EXPECT_EQ(ToRgb(whole).At(1, 1)[0], 0);
}

TEST(Bitmap, DrawOfAnEqualRasterSharesItsPixels) {
  const TBitmap source = PatternBitmap(20, 10);
  TBitmap target;
  target.SetSize(20, 10);
  TCanvas(target).Draw(0, 0, source);
  EXPECT_TRUE(target.SharesPixelsWith(source));
  EXPECT_EQ(ToRgb(target).rgb, ToRgb(source).rgb);
  // A 32-bit source is copied with its fourth byte dropped.
  TBitmap wide = source;
  wide.SetPixelFormat(TPixelFormat::pf32bit);
  TBitmap target2;
  target2.SetSize(20, 10);
  TCanvas(target2).Draw(0, 0, wide);
  EXPECT_EQ(ToRgb(target2).rgb, ToRgb(source).rgb);
}

TEST(Bitmap, StretchDrawPicksNearestPixels) {
  TBitmap src;
  src.SetSize(2, 1);
  src.ScanLine(0)[0] = 0;    // left pixel blue channel 0
  src.ScanLine(0)[3] = 200;  // right pixel blue channel 200
  TBitmap target;
  target.SetSize(4, 2);
  TCanvas(target).StretchDraw(Rect(0, 0, 4, 2), src);
  const test::TRgbImage rgb = ToRgb(target);
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(rgb.At(0, y)[2], 0);
    EXPECT_EQ(rgb.At(1, y)[2], 0);
    EXPECT_EQ(rgb.At(2, y)[2], 200);
    EXPECT_EQ(rgb.At(3, y)[2], 200);
  }
}

// A 32-bit raster with alpha drawn over a gray target: composed by its alpha
// mode, whether the target has 24 or 32 bits and whether the drawing is
// stretched. Pixel 0 is (10, 20, 200) at alpha 128, pixel 1 (50, 60, 70) at
// alpha 0; the target is 100 gray.
TEST(Bitmap, DrawComposesAlphaByTheRastersMode) {
  const auto straight = [](unsigned s, unsigned a) { return uint8_t((s * a + (255 - a) * 100 + 255) >> 8); };
  const auto premultiplied = [](unsigned s, unsigned a) {
    return uint8_t(std::min(255u, (s * 255 + (255 - a) * 100 + 255) >> 8));
  };
  struct TCase {
    const char* name;
    TAlphaMode mode;
    uint8_t alpha0, alpha1;
    std::vector<uint8_t> row;  // the two drawn pixels, blue, green, red
    TZeroAlpha zero = TZeroAlpha::zaTransparent;
  } cases[] = {
      {"alpha ignored", TAlphaMode::amNone, 128, 0, {10, 20, 200, 50, 60, 70}},
      {"straight",
       TAlphaMode::amStraight,
       128,
       0,
       {straight(10, 128), straight(20, 128), straight(200, 128), 100, 100, 100}},
      {"straight, alpha 255 copies", TAlphaMode::amStraight, 255, 255, {10, 20, 200, 50, 60, 70}},
      // With alpha 0 a premultiplied colour adds light (here it is not black).
      {"premultiplied",
       TAlphaMode::amPremultiplied,
       128,
       0,
       {premultiplied(10, 128), premultiplied(20, 128), premultiplied(200, 128), premultiplied(50, 0),
        premultiplied(60, 0), premultiplied(70, 0)}},
      // Alpha 0 everywhere: padding where the format's fourth byte may be
      // unused, a fully transparent picture where the format states alpha.
      {"alpha 0 everywhere as padding draws opaque",
       TAlphaMode::amStraight,
       0,
       0,
       {10, 20, 200, 50, 60, 70},
       TZeroAlpha::zaOpaque},
      {"alpha 0 everywhere as padding draws opaque, premultiplied",
       TAlphaMode::amPremultiplied,
       0,
       0,
       {10, 20, 200, 50, 60, 70},
       TZeroAlpha::zaOpaque},
      {"alpha 0 everywhere, stated: transparent", TAlphaMode::amStraight, 0, 0, {100, 100, 100, 100, 100, 100}},
  };
  for (const auto& c : cases) {
    TBitmap source;
    source.SetPixelFormat(TPixelFormat::pf32bit);
    source.SetSize(2, 1);
    const uint8_t px[8] = {10, 20, 200, c.alpha0, 50, 60, 70, c.alpha1};
    std::memcpy(source.ScanLine(0), px, 8);
    source.SetAlphaMode(c.mode, c.zero);
    EXPECT_EQ(source.DrawsWithAlpha(),
              c.mode != TAlphaMode::amNone && ((c.alpha0 | c.alpha1) != 0 || c.zero == TZeroAlpha::zaTransparent))
        << c.name;
    for (const TPixelFormat format : {TPixelFormat::pf24bit, TPixelFormat::pf32bit})
      for (const int stretch : {1, 2}) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << PixelFormatBits(format) << " bits, x" << stretch);
        TBitmap target;
        target.SetPixelFormat(format);
        target.SetSize(2 * stretch, 2);
        TCanvas canvas(target);
        canvas.FillRect(Rect(0, 0, 2 * stretch, 2), 0x646464);
        canvas.StretchDraw(Rect(0, 0, 2 * stretch, 1), source);
        std::vector<uint8_t> drawn;
        for (int32_t x = 0; x < 2 * stretch; x += stretch) {
          const uint8_t* p = target.ScanLine(0) + x * PixelFormatBits(format) / 8;
          drawn.insert(drawn.end(), p, p + 3);
          EXPECT_EQ(std::memcmp(p, target.ScanLine(0) + (x + stretch - 1) * PixelFormatBits(format) / 8, 3), 0);
        }
        EXPECT_EQ(drawn, c.row);
        EXPECT_EQ(target.ScanLine(1)[0], 100);  // outside the rectangle
      }
  }
}

TEST(Bitmap, AlphaModeBelongsTo32BitPixels) {
  TBitmap b = PatternBitmap(4, 3, TPixelFormat::pf32bit);
  b.SetAlphaMode(TAlphaMode::amPremultiplied);
  TBitmap copy;
  copy.Assign(b);
  EXPECT_EQ(copy.AlphaMode(), TAlphaMode::amPremultiplied);
  // Another pixel format drops the fourth byte, and with it the mode.
  b.SetPixelFormat(TPixelFormat::pf24bit);
  EXPECT_EQ(b.AlphaMode(), TAlphaMode::amNone);
  b.SetPixelFormat(TPixelFormat::pf32bit);
  EXPECT_FALSE(b.DrawsWithAlpha());
  copy.ReleaseImage();
  EXPECT_EQ(copy.AlphaMode(), TAlphaMode::amNone);
}

// Rasters of every format written as BMP read back identically, palette included.
TEST(Bitmap, BmpRoundTripInEveryFormat) {
  for (TPixelFormat f : kAllFormats) {
    SCOPED_TRACE(static_cast<int>(f));
    TBitmap b = PatternBitmap(13, 5, f, 7);
    if (PixelFormatBits(f) <= 8) {
      std::vector<TRGBQuad> pal;
      for (int i = 0; i < (1 << PixelFormatBits(f)); ++i)
        pal.push_back(RGBQuad(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)));
      b.SetPalette(pal);
    }
    TMemoryStream stream;
    b.SaveToStream(stream);
    stream.SetPosition(0);
    TBitmap back;
    back.LoadFromStream(stream);
    EXPECT_EQ(back.PixelFormat(), f);
    EXPECT_EQ(ToRgb(back).rgb, ToRgb(b).rgb);
  }
}

}  // namespace
}  // namespace kelprix
