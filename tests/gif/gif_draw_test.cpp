// Drawing GIF frames: palettes, placement, scaling, tiling, transparency,
// frame bitmaps and their masks, dithering.
#include <gtest/gtest.h>

#include <random>

#include "gif/gif_test_util.h"
#include "gif/gifcodec.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

using namespace giftest;

// Index 3 is a dark colour unlike the three primaries, so a pixel drawn from it stands apart from
// both the target fill and white.
const std::vector<TRGB> kColors = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};

TEST(GifDraw, TransparentPixelsAndTheRestOfTheScreenKeepTheTarget) {
  // A 2 x 2 frame at (1, 1) of a 4 x 3 screen; index 3 is transparent.
  TGifBuilder b;
  b.Header(4, 3, kColors).Control(0, 0, 3).Image(1, 1, 2, 2, {0, 3, 1, 2}, 2).Trailer();
  const auto loaded = Load(b.bytes);
  const TBitmap raster = DrawOn(*loaded->gif, 0x123456);
  const uint32_t k = 0x123456;
  // Row 1 holds red, then the transparent pixel, and row 2 holds green, then blue, both from x =
  // 1. Everything else keeps the target colour.
  const uint32_t want[3][4] = {{k, k, k, k}, {k, 0xFF0000, k, k}, {k, 0x00FF00, 0x0000FF, k}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(PixelAt(raster, x, y), want[y][x]) << x << "," << y;
  // A mask exists because a pixel actually uses the transparent index.
  EXPECT_TRUE(loaded->gif->MaskAvailable(loaded->gif->Images()[0]));
}

TEST(GifDraw, PalettesComeFromTheLocalTableElseTheGlobalOne) {
  TGifBuilder b;
  // Frame 0 has no local table and takes the global colours, while frame 1 brings its own
  // two-entry table.
  b.Header(2, 1, kColors).Image(0, 0, 2, 1, {0, 1}, 2).Image(0, 0, 2, 1, {0, 1}, 2, {{1, 1, 1}, {2, 2, 2}});
  const auto loaded = Load(b.Trailer().bytes);
  TGIFImage& gif = *loaded->gif;
  // With PlayAnimation cleared, FixedFrame chooses the drawn frame. Until it is set, frame 0 is
  // drawn.
  gif.PaintOptions &= static_cast<uint16_t>(~PlayAnimation);
  EXPECT_EQ(PixelAt(DrawOn(gif), 1, 0), 0x00FF00u);
  gif.FixedFrame = 1;
  EXPECT_EQ(PixelAt(DrawOn(gif), 1, 0), 0x020202u);
  // Indices beyond the table draw black.
  TGifBuilder c;
  // Code size 3 lets a pixel hold index 7, past this two-entry table.
  c.Header(2, 1, {{9, 9, 9}, {8, 8, 8}}).Image(0, 0, 2, 1, {1, 7}, 3).Trailer();
  const TBitmap beyond = DrawOn(*Load(c.bytes)->gif);
  EXPECT_EQ(PixelAt(beyond, 0, 0), 0x080808u);
  EXPECT_EQ(PixelAt(beyond, 1, 0), 0x000000u);
}

TEST(GifDraw, WithoutAnyColorTableDrawingFails) {
  TGifBuilder b;
  // A header with no colour list gives no global table, and the frame has no local one.
  b.Header(2, 1).Image(0, 0, 2, 1, {0, 1}, 2).Trailer();
  const auto loaded = Load(b.bytes);
  try {
    DrawOn(*loaded->gif);
    ADD_FAILURE() << "drawn";
  } catch (const GIFException& e) {
    EXPECT_STREQ(e.what(), msg::kGifNoColorTable);
  }
}

TEST(GifDraw, FramesLandOnTheirShareOfTheRectangle) {
  // 100 x 80 screen, one 50 x 40 frame at (10, 20), drawn into 200 x 160.
  TGifBuilder b;
  b.Header(100, 80, kColors).Image(10, 20, 50, 40, TBytes(50 * 40, 2), 2).Trailer();
  const auto loaded = Load(b.bytes);
  const TGIFImage& gif = *loaded->gif;
  // The screen maps onto the rectangle, so frames scale with it: 200/100 doubles x and 160/80
  // doubles y, turning (10, 20, 60, 60) into (20, 40, 120, 120). In 33 x 16 the x scale is 0.33,
  // so 5 + 3.3 and 5 + 19.8 round to 8 and 25.
  EXPECT_EQ(gif.FrameTargetRect(gif.Images()[0], Rect(0, 0, 200, 160)), Rect(20, 40, 120, 120));
  EXPECT_EQ(gif.FrameTargetRect(gif.Images()[0], Rect(5, 5, 38, 21)), Rect(8, 9, 25, 17));
  TBitmap raster;
  raster.SetSize(200, 160);
  TCanvas canvas(raster);
  canvas.StretchDraw(Rect(0, 0, 200, 160), gif);
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 200; ++x) {
      const bool inside = x >= 20 && x < 120 && y >= 40 && y < 120;
      // Pixels outside the scaled frame stay the raster's initial white.
      ASSERT_EQ(PixelAt(raster, x, y), inside ? 0x0000FFu : 0xFFFFFFu) << x << "," << y;
    }
}

TEST(GifDraw, TileFillRepeatsFramesAtTheirOwnSize) {
  TGifBuilder b;
  b.Header(4, 4, kColors).Image(1, 1, 2, 2, {0, 1, 2, 0}, 2).Trailer();
  const auto loaded = Load(b.bytes);
  TGIFImage& gif = *loaded->gif;
  gif.PaintOptions |= TileFill;
  TBitmap raster;
  raster.SetSize(10, 6);
  TCanvas canvas(raster);
  canvas.StretchDraw(Rect(0, 0, 10, 6), gif);
  // Copies at (1, 1), (5, 1), (9, 1), (1, 5), (5, 5), (9, 5).
  const size_t frameIndices[4] = {0, 1, 2, 0};
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) {
      // The position inside each 4-pixel repeat is offset by the frame's left and top of 1. For
      // example, x = 6 gives fx = 1, inside a copy.
      const int fx = (x - 1) % 4, fy = (y - 1) % 4;
      uint32_t want = 0xFFFFFF;
      // The x >= 1 and y >= 1 tests are needed because C++ % keeps the sign: x = 0 gives fx = -1,
      // which would pass fx < 2.
      if (x >= 1 && y >= 1 && fx < 2 && fy < 2) want = Hex(kColors[frameIndices[fy * 2 + fx]]);
      ASSERT_EQ(PixelAt(raster, x, y), want) << x << "," << y;
    }
}

// The frame bitmap (with its mask) and the frame's own indices draw alike.
TEST(GifDraw, DrawingFromTheFrameBitmapMatchesDrawingFromTheIndices) {
  // The fixed seed gives the same frame on every run, with indices 0 to 5.
  std::mt19937 random(3);
  TBytes indices(37 * 23);
  for (uint8_t& v : indices) v = static_cast<uint8_t>(random() % 6);
  TGifBuilder b;
  b.Header(41, 29, Gray(8)).Control(0, 0, 4).Image(3, 5, 37, 23, indices, 3).Trailer();
  // The rectangles are the natural size, a stretched one, one partly off the raster, and one whose
  // right and bottom lie before its left and top.
  const TRect rects[] = {Rect(0, 0, 41, 29), Rect(0, 0, 97, 13), Rect(-7, 3, 30, 60), Rect(40, 28, 0, 0)};
  for (const uint16_t options : {uint16_t(kDefaultPaintOptions), uint16_t(kDefaultPaintOptions | TileFill),
                                 uint16_t(kDefaultPaintOptions & ~MaskTransparent)}) {
    for (const TRect& r : rects) {
      SCOPED_TRACE(testing::Message() << options << " " << r.left << "," << r.top << "," << r.right << "," << r.bottom);
      // Each call loads afresh, so a frame bitmap made in one drawing cannot be reused by the
      // other.
      auto draw = [&](bool withBitmap) {
        const auto loaded = Load(b.bytes);
        loaded->gif->PaintOptions = options;
        if (withBitmap) {
          EXPECT_NE(loaded->gif->EnsureFrameBitmap(loaded->gif->Images()[0]), nullptr);
        }
        TBitmap raster;
        raster.SetPixelFormat(TPixelFormat::pf32bit);
        raster.SetSize(60, 40);
        TCanvas(raster).FillRect(Rect(0, 0, 60, 40), 0x336699);
        TCanvas(raster).StretchDraw(r, *loaded->gif);
        return test::ToRgb(raster).rgb;
      };
      EXPECT_EQ(draw(false), draw(true));
    }
  }
}

TEST(GifDraw, BitmapsMasksAndTheirPalettes) {
  TGifBuilder b;
  b.Header(3, 2, kColors).Control(0, 0, 1).Image(0, 0, 3, 2, {0, 1, 2, 1, 0, 3}, 2).Trailer();
  const auto loaded = Load(b.bytes);
  TGIFImage& gif = *loaded->gif;
  TGIFSubImage& frame = gif.Images()[0];
  const auto bitmap = gif.EnsureFrameBitmap(frame);
  ASSERT_NE(bitmap, nullptr);
  // A second call returns the same bitmap instead of building a new one.
  EXPECT_EQ(bitmap, gif.EnsureFrameBitmap(frame));  // made once
  EXPECT_EQ(bitmap->PixelFormat(), TPixelFormat::pf8bit);
  // The bitmap palette has 256 entries, and those past the four global colours are black.
  ASSERT_EQ(bitmap->Palette().size(), 256u);
  EXPECT_EQ(bitmap->Palette()[2], RGBQuad(0, 0, 255));
  EXPECT_EQ(bitmap->Palette()[200], RGBQuad(0, 0, 0));
  EXPECT_EQ(bitmap->ScanLine(1)[2], 3);
  // Mask rows are whole 16-bit words; bits set where the index is 1.
  EXPECT_TRUE(gif.MaskAvailable(frame));
  // The frame is 3 wide, so each mask row is one 16-bit word (2 bytes). Index 1 sits at x = 1 in
  // row 0 and x = 0 in row 1, giving 0x40 and 0x80, counting from the top bit.
  EXPECT_EQ(gif.TransparencyMask(frame), (TBytes{0x40, 0x00, 0x80, 0x00}));
  ASSERT_NE(gif.FramePalette(frame), nullptr);
  // The frame palette holds just the four global colours.
  EXPECT_EQ(gif.FramePalette(frame)->size(), 4u);

  // A transparent index that no pixel uses gives no mask.
  TGifBuilder unused;
  unused.Header(2, 1, kColors).Control(0, 0, 3).Image(0, 0, 2, 1, {0, 1}, 2).Trailer();
  const auto other = Load(unused.bytes);
  EXPECT_FALSE(other->gif->MaskAvailable(other->gif->Images()[0]));
}

TEST(GifDraw, LargeFramesDrawLikeSmallOnes) {
  // Above 500,000 pixels.
  const int w = 1000, h = 600;
  TBytes indices(static_cast<size_t>(w) * h);
  // The pattern changes every 7 pixels and shifts every 1000, so all four colours spread across
  // rows and columns.
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>((i / 7 + i / 1000) % 4);
  TGifBuilder b;
  b.Header(w, h, kColors).Image(0, 0, w, h, indices, 2).Trailer();
  const TBitmap raster = DrawOn(*Load(b.bytes)->gif);
  // Samples every 37th row and 13th column rather than all 600,000 pixels.
  for (int y = 0; y < h; y += 37)
    for (int x = 0; x < w; x += 13)
      ASSERT_EQ(PixelAt(raster, x, y), Hex(kColors[indices[static_cast<size_t>(y) * w + x]])) << x << "," << y;
}

TEST(GifDraw, DitheringMapsToTheColorCube) {
  // Without DitherOnlyOnPaletteDisplays frame bitmaps are dithered.
  TBytes indices(64 * 16);
  // The left half uses index 0, a cube colour (each channel a multiple of 51). The right half uses
  // gray 128, between the cube levels 102 and 153.
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = i % 64 < 32 ? 0 : 1;
  indices[5] = 2;
  TGifBuilder b;
  b.Header(64, 16, {{51, 102, 255}, {128, 128, 128}, {0, 0, 0}}).Control(0, 0, 2).Image(0, 0, 64, 16, indices, 2);
  const auto loaded = Load(b.Trailer().bytes);
  TGIFImage& gif = *loaded->gif;
  // The default options keep DitherOnlyOnPaletteDisplays set, so dithering is off until that flag
  // is cleared.
  EXPECT_FALSE(gif.UseDither());
  gif.PaintOptions &= static_cast<uint16_t>(~DitherOnlyOnPaletteDisplays);
  EXPECT_TRUE(gif.UseDither());
  TGIFSubImage& frame = gif.Images()[0];
  const auto bitmap = gif.EnsureFrameBitmap(frame);
  // The dithered frame palette is a 6 x 6 x 6 cube, 216 entries.
  EXPECT_EQ(gif.FramePalette(frame)->size(), 216u);
  const TBitmap raster = DrawOn(gif, 0xABCDEF);
  // A cube colour stays exact; a gray between two cube levels averages out.
  long sum = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x) {
      if (x == 5 && y == 0) continue;
      const uint32_t p = PixelAt(raster, x, y);
      if (x < 32) {
        ASSERT_EQ(p, 0x3366FFu) << x << "," << y;
      } else {
        ASSERT_TRUE((p & 0xFF) % 51 == 0) << std::hex << p;
        sum += p & 0xFF;
      }
    }
  // Dithering mixes 102 and 153 for the gray, and their mean over the 512 right-half pixels must
  // stay within 3 of 128.
  EXPECT_NEAR(static_cast<double>(sum) / (32 * 16), 128.0, 3.0);
  // The transparent pixel keeps the target, through the mask.
  EXPECT_EQ(PixelAt(raster, 5, 0), 0xABCDEFu);
  // x = 5 is bit 0x04 of row 0's first mask byte, counting from the top bit.
  EXPECT_EQ(gif.TransparencyMask(frame)[0], 0x04);
}

TEST(GifDraw, RastersReceiveTheFirstFrameOverWhite) {
  TGifBuilder b;
  // Frame 0 covers only x = 1 to 2, while frame 1 would paint the whole screen blue, so any
  // blue-free result shows only the first frame was drawn.
  b.Header(3, 2, kColors).Control(0, 0, 0).Image(1, 0, 2, 2, {0, 1, 2, 3}, 2).Image(0, 0, 3, 2, TBytes(6, 2), 2);
  const auto loaded = Load(b.Trailer().bytes);
  TBitmap raster;
  raster.Assign(*loaded->gif);
  EXPECT_EQ(raster.PixelFormat(), TPixelFormat::pf24bit);
  // Column 0 lies outside frame 0, and (1, 0) holds the transparent index 0, so both show the
  // white background.
  EXPECT_EQ(PixelAt(raster, 0, 0), 0xFFFFFFu);
  EXPECT_EQ(PixelAt(raster, 1, 0), 0xFFFFFFu);
  EXPECT_EQ(PixelAt(raster, 2, 0), 0x00FF00u);
  // Index 3 is not transparent in this frame, so it draws its own colour.
  EXPECT_EQ(PixelAt(raster, 2, 1), Hex(kColors[3]));
}

}  // namespace
}  // namespace kelprix
