// Metafiles written record by record: each scene draws with one family of
// records (shapes, pens and brushes, fill modes, mapping, clipping and saved
// states, text, bitmaps, paths and transforms) and the test reads pixels at
// the centres of what was drawn, away from antialiased edges.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/registry.h"
#include "metafile/metafile.h"
#include "metafile/metafile_test_util.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

using test::TEmfWriter;
using test::TWmfWriter;

struct TRgb {
  int r, g, b;
};
constexpr TRgb kWhite{255, 255, 255}, kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 128, 0}, kBlack{0, 0, 0};
constexpr uint32_t kRefRed = 0x0000FF, kRefBlue = 0xFF0000, kRefGreen = 0x008000, kRefYellow = 0x00FFFF;

TMetafile LoadMetafile(const std::vector<uint8_t>& bytes) {
  TMemoryStream stream(bytes);
  TMetafile metafile;
  metafile.LoadFromStream(stream);
  return metafile;
}

// Drawn as the pipeline does: natural size, onto a white 24-bit raster.
test::TRgbImage Render(const std::vector<uint8_t>& bytes) {
  const TMetafile metafile = LoadMetafile(bytes);
  TBitmap raster;
  raster.SetPixelFormat(TPixelFormat::pf24bit);
  raster.SetSize(metafile.Width(), metafile.Height());
  TCanvas(raster).Draw(0, 0, metafile);
  return test::ToRgb(raster);
}

void ExpectPixel(const test::TRgbImage& image, int x, int y, TRgb want, int tolerance = 8) {
  ASSERT_LT(x, image.width);
  ASSERT_LT(y, image.height);
  const uint8_t* p = image.At(x, y);
  EXPECT_LE(std::abs(p[0] - want.r), tolerance) << "at " << x << "," << y << " red " << int(p[0]);
  EXPECT_LE(std::abs(p[1] - want.g), tolerance) << "at " << x << "," << y << " green " << int(p[1]);
  EXPECT_LE(std::abs(p[2] - want.b), tolerance) << "at " << x << "," << y << " blue " << int(p[2]);
}

// WMF functions used below.
enum : uint16_t {
  kSaveDC = 0x001E,
  kSetBkMode = 0x0102,
  kSetMapMode = 0x0103,
  kSetPolyFillMode = 0x0106,
  kRestoreDC = 0x0127,
  kSelectObject = 0x012D,
  kSetTextAlign = 0x012E,
  kDeleteObject = 0x01F0,
  kSetBkColor = 0x0201,
  kSetTextColor = 0x0209,
  kSetWindowOrg = 0x020B,
  kSetWindowExt = 0x020C,
  kLineTo = 0x0213,
  kMoveTo = 0x0214,
  kCreatePen = 0x02FA,
  kCreateFont = 0x02FB,
  kCreateBrush = 0x02FC,
  kPolygon = 0x0324,
  kExcludeClip = 0x0415,
  kIntersectClip = 0x0416,
  kEllipse = 0x0418,
  kRectangle = 0x041B,
  kTextOut = 0x0521,
  kRoundRect = 0x061C,
  kPie = 0x081A,
  kExtTextOut = 0x0A32,
  kDibStretchBlt = 0x0B41,
  kStretchDib = 0x0F43,
};

void Pen(TWmfWriter& w, int style, int width, uint32_t color) {
  w.Rec(kCreatePen, {style, width, 0, int(color & 0xFFFF), int(color >> 16)});
}
void Brush(TWmfWriter& w, int style, uint32_t color, int hatch = 0) {
  w.Rec(kCreateBrush, {style, int(color & 0xFFFF), int(color >> 16), hatch});
}

// --- WMF ---------------------------------------------------------------------

// A placeable file whose units are pixels: 200 x 100 at 96 units per inch.
TEST(Metafile, WmfShapesPensAndBrushes) {
  TWmfWriter w;
  w.Objects(8);
  Brush(w, 0, kRefRed);  // 0
  Pen(w, 5, 0, 0);       // 1: no pen
  w.Rec(kSelectObject, {0}).Rec(kSelectObject, {1});
  w.Rec(kRectangle, {40, 50, 10, 10});
  Brush(w, 0, kRefBlue);  // 2
  w.Rec(kSelectObject, {2});
  w.Rec(kEllipse, {50, 100, 10, 60});
  Pen(w, 0, 5, kRefGreen);  // 3: 5 units wide
  Brush(w, 1, 0);           // 4: hollow
  w.Rec(kSelectObject, {3}).Rec(kSelectObject, {4});
  w.Rec(kMoveTo, {20, 110}).Rec(kLineTo, {20, 190});
  // A pie: the right half of the box (110,40)-(190,96), counter-clockwise
  // from its bottom to its top.
  Brush(w, 0, kRefRed);  // 5
  Pen(w, 5, 0, 0);       // 6
  w.Rec(kSelectObject, {5}).Rec(kSelectObject, {6});
  w.Rec(kPie, {40, 150, 96, 150, 96, 190, 40, 110});
  w.Rec(kRoundRect, {30, 30, 95, 40, 60, 10});
  const test::TRgbImage image = Render(w.Bytes(0, 0, 200, 100, 96));
  ASSERT_EQ(image.width, 200);
  ASSERT_EQ(image.height, 100);
  ExpectPixel(image, 30, 25, kRed);
  ExpectPixel(image, 80, 30, kBlue);
  ExpectPixel(image, 62, 12, kWhite);  // outside the ellipse, inside its box
  ExpectPixel(image, 150, 20, kGreen);
  ExpectPixel(image, 150, 21, kGreen);
  ExpectPixel(image, 150, 26, kWhite);
  ExpectPixel(image, 170, 68, kRed);    // the pie's right half
  ExpectPixel(image, 130, 68, kWhite);  // not its left half
  ExpectPixel(image, 25, 77, kRed);     // the rounded rectangle
  ExpectPixel(image, 11, 61, kWhite);   // its rounded corner
  ExpectPixel(image, 5, 5, kWhite);
}

// A pentagram filled twice: alternate leaves its centre empty, winding fills it.
TEST(Metafile, WmfPolygonFillModes) {
  TWmfWriter w;
  w.Objects(2);
  Brush(w, 0, kRefBlue);
  Pen(w, 5, 0, 0);
  w.Rec(kSelectObject, {0}).Rec(kSelectObject, {1});
  for (const int mode : {1, 2}) {
    const int cx = mode == 1 ? 50 : 150, cy = 50;
    std::initializer_list<int> star = {5,       cx,      cy - 45, cx + 26, cy + 36, cx - 43,
                                       cy - 14, cx + 43, cy - 14, cx - 26, cy + 36};
    w.Rec(kSetPolyFillMode, {mode});
    w.Rec(kPolygon, star);
  }
  const test::TRgbImage image = Render(w.Bytes(0, 0, 200, 100, 96));
  ExpectPixel(image, 50, 52, kWhite);
  ExpectPixel(image, 150, 52, kBlue);
  ExpectPixel(image, 50, 15, kBlue);  // a point of the star
  ExpectPixel(image, 150, 15, kBlue);
}

// The file's window is mapped onto the picture: a window twice as large as
// the picture halves every coordinate; a negative extent turns it upside down.
TEST(Metafile, WmfWindowMapping) {
  TWmfWriter w;
  w.Objects(2);
  Brush(w, 0, kRefRed);
  Pen(w, 5, 0, 0);
  w.Rec(kSelectObject, {0}).Rec(kSelectObject, {1});
  w.Rec(kSetMapMode, {8});
  w.Rec(kSetWindowOrg, {0, 0}).Rec(kSetWindowExt, {200, 400});
  w.Rec(kRectangle, {100, 400, 0, 200});  // logical (200,0)-(400,100): top right quarter
  w.Rec(kSetWindowOrg, {200, 0}).Rec(kSetWindowExt, {-200, 400});
  w.Rec(kRectangle, {100, 200, 0, 0});  // logical (0,0)-(200,100), y up from the bottom
  const test::TRgbImage image = Render(w.Bytes(0, 0, 400, 200, 192));
  ASSERT_EQ(image.width, 200);
  ASSERT_EQ(image.height, 100);
  ExpectPixel(image, 150, 25, kRed);
  ExpectPixel(image, 50, 25, kWhite);
  ExpectPixel(image, 50, 75, kRed);
  ExpectPixel(image, 150, 75, kWhite);
}

// Clipping rectangles narrow what is drawn until the saved state returns.
TEST(Metafile, WmfClippingAndSavedStates) {
  TWmfWriter w;
  w.Objects(3);
  Brush(w, 0, kRefRed);
  Pen(w, 5, 0, 0);
  Brush(w, 0, kRefBlue);
  w.Rec(kSelectObject, {0}).Rec(kSelectObject, {1});
  w.Rec(kSaveDC, {});
  w.Rec(kIntersectClip, {100, 100, 0, 0});
  w.Rec(kExcludeClip, {60, 60, 40, 40});
  w.Rec(kSelectObject, {2});
  w.Rec(kSelectObject, {0});
  w.Rec(kRectangle, {100, 200, 0, 0});
  w.Rec(kSelectObject, {2});
  w.Rec(kRestoreDC, {-1});
  // Restored: no clip, and the red brush selected before the save.
  w.Rec(kRectangle, {90, 190, 10, 150});
  const test::TRgbImage image = Render(w.Bytes(0, 0, 200, 100, 96));
  ExpectPixel(image, 20, 20, kRed);
  ExpectPixel(image, 50, 50, kWhite);
  ExpectPixel(image, 120, 50, kWhite);
  ExpectPixel(image, 170, 50, kRed);
}

// Text in a font found through fontconfig: ink inside the text's box, none
// outside; an opaque rectangle in the background colour.
TEST(Metafile, WmfTextWithFonts) {
  TWmfWriter w;
  w.Objects(1);
  std::vector<uint8_t> font;
  for (const int v : {-40, 0, 0, 0, 700}) test::Put16(font, static_cast<uint16_t>(v));
  for (const int b : {0, 0, 0, 0, 0, 0, 0, 0}) font.push_back(static_cast<uint8_t>(b));
  const std::string face = "DejaVu Sans";
  font.insert(font.end(), face.begin(), face.end());
  font.resize(font.size() + 32 - face.size(), 0);
  w.Raw(kCreateFont, font);
  w.Rec(kSelectObject, {0});
  w.Rec(kSetTextColor, {0, 0});
  w.Rec(kSetBkMode, {1});
  w.Rec(kSetTextAlign, {0});
  std::vector<uint8_t> text;
  test::Put16(text, 2);
  text.push_back('H'), text.push_back('H');
  test::Put16(text, 10);  // y
  test::Put16(text, 10);  // x
  w.Raw(kTextOut, text);
  // ExtTextOut, opaque: the rectangle is filled with the background colour.
  w.Rec(kSetBkColor, {int(kRefYellow & 0xFFFF), int(kRefYellow >> 16)});
  std::vector<uint8_t> ext;
  for (const int v : {20, 130, 1, 2, 120, 5, 195, 95}) test::Put16(ext, static_cast<uint16_t>(v));
  ext.push_back('I'), ext.push_back(0);
  w.Raw(kExtTextOut, ext);
  const test::TRgbImage image = Render(w.Bytes(0, 0, 200, 100, 96));
  int ink = 0, stray = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 115; ++x) {
      const bool dark = image.At(x, y)[0] < 128;
      const bool inBox = x >= 10 && x < 95 && y >= 10 && y < 60;
      (inBox ? ink : stray) += dark;
    }
  EXPECT_GT(ink, 200);  // two bold capitals of 40 pixels
  EXPECT_EQ(stray, 0);
  ExpectPixel(image, 190, 90, {255, 255, 0});
  ExpectPixel(image, 125, 10, {255, 255, 0});
}

// Bitmaps through StretchDIB and DIBStretchBlt: each source pixel covers a
// cell of the destination, its centre of the pixel's colour.
TEST(Metafile, WmfBitmaps) {
  TBitmap source;
  source.SetPixelFormat(TPixelFormat::pf24bit);
  source.SetSize(4, 2);
  const TRgb colours[2][4] = {{kRed, kGreen, kBlue, kBlack}, {kWhite, kBlue, kRed, kGreen}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = source.ScanLine(y) + x * 3;
      p[0] = uint8_t(colours[y][x].b), p[1] = uint8_t(colours[y][x].g), p[2] = uint8_t(colours[y][x].r);
    }
  const std::vector<uint8_t> dib = test::PackedDib24(source);
  TWmfWriter w;
  std::vector<uint8_t> stretch;
  test::Put32(stretch, 0x00CC0020);  // SRCCOPY
  for (const int v : {0, 2, 4, 0, 0, 40, 80, 10, 10}) test::Put16(stretch, static_cast<uint16_t>(v));
  stretch.insert(stretch.end(), dib.begin(), dib.end());
  w.Raw(kStretchDib, stretch);
  std::vector<uint8_t> blt;
  test::Put32(blt, 0x00CC0020);
  for (const int v : {2, 4, 0, 0, 40, 80, 50, 110}) test::Put16(blt, static_cast<uint16_t>(v));
  blt.insert(blt.end(), dib.begin(), dib.end());
  w.Raw(kDibStretchBlt, blt);
  const test::TRgbImage image = Render(w.Bytes(0, 0, 200, 100, 96));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE(testing::Message() << "cell " << x << "," << y);
      // Enlarged smoothly: half a pixel from a cell's centre its neighbours
      // weigh in by a few per cent.
      ExpectPixel(image, 10 + 20 * x + 10, 10 + 20 * y + 10, colours[y][x], 16);
      ExpectPixel(image, 110 + 20 * x + 10, 50 + 20 * y + 10, colours[y][x], 16);
    }
  ExpectPixel(image, 5, 5, kWhite);
  ExpectPixel(image, 100, 95, kWhite);
}

// A plain WMF (no placeable header) takes its size from the window it sets.
TEST(Metafile, PlainWmfTakesItsSizeFromItsWindow) {
  TWmfWriter w;
  w.Objects(1);
  w.Rec(kSetWindowOrg, {0, 0}).Rec(kSetWindowExt, {150, 300});
  Brush(w, 0, kRefBlue);
  w.Rec(kSelectObject, {0});
  w.Rec(kRectangle, {150, 300, 75, 150});
  const std::vector<uint8_t> bytes = w.Bytes(0, 0, 0, 0, 0);
  const TMetafile metafile = LoadMetafile(bytes);
  EXPECT_FALSE(metafile.Enhanced());
  EXPECT_EQ(metafile.Width(), 300);
  EXPECT_EQ(metafile.Height(), 150);
  const test::TRgbImage image = Render(bytes);
  ExpectPixel(image, 225, 112, kBlue);
  ExpectPixel(image, 75, 40, kWhite);
}

// --- EMF ---------------------------------------------------------------------

// EMF record types used below.
enum : uint32_t {
  kEmfSetWindowExt = 9,
  kEmfSetWindowOrg = 10,
  kEmfSetViewportExt = 11,
  kEmfSetMapMode = 17,
  kEmfSetBkMode = 18,
  kEmfSetTextColor = 24,
  kEmfMoveTo = 27,
  kEmfIntersectClip = 30,
  kEmfSaveDC = 33,
  kEmfRestoreDC = 34,
  kEmfSetWorldTransform = 35,
  kEmfSelectObject = 37,
  kEmfCreateBrush = 39,
  kEmfLineTo = 54,
  kEmfBeginPath = 59,
  kEmfEndPath = 60,
  kEmfCloseFigure = 61,
  kEmfFillPath = 62,
  kEmfExtSelectClipRgn = 75,
  kEmfStretchDIBits = 81,
  kEmfCreateFont = 82,
  kEmfTextOutW = 84,
  kEmfPolyBezierTo16 = 88,
  kEmfPolyPolygon16 = 91,
  kEmfExtCreatePen = 95,
};

// Frame 52.92 mm square: 200 output pixels, 211.68 device pixels (4 per mm).
// With MM_ANISOTROPIC and a window of 1000 units on a viewport of the frame's
// device size, one unit is 0.2 output pixels.
TEmfWriter Scaled() {
  TEmfWriter e;
  e.Rec(kEmfSetMapMode, {8});
  e.Rec(kEmfSetWindowOrg, {0, 0}).Rec(kEmfSetWindowExt, {1000, 1000});
  e.Rec(kEmfSetViewportExt, {211, 211});
  return e;
}
const int kFrame = 5292;

// Paths: a figure of lines and Bézier curves filled, under a world transform.
TEST(Metafile, EmfPathsAndWorldTransform) {
  TEmfWriter e = Scaled();
  e.Handles(2);
  e.Rec(kEmfCreateBrush, {1, 0, kRefRed, 0}).Rec(kEmfSelectObject, {1});
  e.Rec(kEmfSelectObject, {0x80000008});  // NULL_PEN
  // World: scale 2, then move 500 units right.
  std::vector<uint8_t> xf;
  for (const float f : {2.0f, 0.0f, 0.0f, 2.0f, 500.0f, 0.0f}) test::PutF32(xf, f);
  e.Raw(kEmfSetWorldTransform, xf);
  e.Rec(kEmfBeginPath, {});
  e.Rec(kEmfMoveTo, {0, 0}).Rec(kEmfLineTo, {200, 0});
  // A curve from (200,0) bulging right down to (200,200).
  std::vector<uint8_t> bez;
  for (const int v : {0, 0, 0, 0}) test::Put32(bez, static_cast<uint32_t>(v));  // bounds
  test::Put32(bez, 3);
  for (const int v : {240, 0, 240, 200, 200, 200}) test::Put16(bez, static_cast<uint16_t>(v));
  e.Raw(kEmfPolyBezierTo16, bez);
  e.Rec(kEmfLineTo, {0, 200});
  e.Rec(kEmfCloseFigure, {}).Rec(kEmfEndPath, {});
  e.Rec(kEmfFillPath, {0, 0, 0, 0});
  const std::vector<uint8_t> bytes = e.Bytes(0, 0, kFrame, kFrame);
  const TMetafile metafile = LoadMetafile(bytes);
  EXPECT_TRUE(metafile.Enhanced());
  ASSERT_EQ(metafile.Width(), 200);
  const test::TRgbImage image = Render(bytes);
  // Logical (0..230, 0..200) -> world (500..960, 0..400) -> pixels (100..192, 0..80).
  ExpectPixel(image, 140, 40, kRed);
  ExpectPixel(image, 185, 40, kRed);  // inside the curve's bulge
  ExpectPixel(image, 60, 40, kWhite);
  ExpectPixel(image, 140, 120, kWhite);
}

// Poly-polygons, a dashed geometric pen, a clip region and saved states.
TEST(Metafile, EmfPolyPolygonsPensAndClipRegions) {
  TEmfWriter e = Scaled();
  e.Handles(3);
  e.Rec(kEmfCreateBrush, {1, 0, kRefBlue, 0}).Rec(kEmfSelectObject, {1});
  e.Rec(kEmfSelectObject, {0x80000008});
  e.Rec(kEmfSaveDC, {});
  // Clip region in device units: the left half of the frame.
  std::vector<uint8_t> rgn;
  test::Put32(rgn, 48);                                                              // size
  test::Put32(rgn, 5);                                                               // mode: copy
  for (const int v : {32, 1, 1, 16, 0, 0, 105, 212}) test::Put32(rgn, uint32_t(v));  // RGNDATAHEADER
  for (const int v : {0, 0, 105, 212}) test::Put32(rgn, uint32_t(v));
  e.Raw(kEmfExtSelectClipRgn, rgn);
  // Two squares in one record: (100,100)-(400,400) and (600,100)-(900,400).
  std::vector<uint8_t> pp;
  for (const int v : {0, 0, 0, 0}) test::Put32(pp, uint32_t(v));
  test::Put32(pp, 2);
  test::Put32(pp, 8);
  test::Put32(pp, 4);
  test::Put32(pp, 4);
  for (const int v : {100, 100, 400, 100, 400, 400, 100, 400, 600, 100, 900, 100, 900, 400, 600, 400})
    test::Put16(pp, uint16_t(v));
  e.Raw(kEmfPolyPolygon16, pp);
  e.Rec(kEmfRestoreDC, {-1});
  // Restored, unclipped: the same squares 500 units lower.
  std::vector<uint8_t> pp2(pp);
  for (size_t i = 32; i < pp2.size(); i += 4) {
    const uint16_t y = uint16_t(pp2[i + 2] | pp2[i + 3] << 8) + 500;
    pp2[i + 2] = uint8_t(y), pp2[i + 3] = uint8_t(y >> 8);
  }
  e.Raw(kEmfPolyPolygon16, pp2);
  // A dashed green pen 20 units wide along y = 975.
  e.Rec(kEmfExtCreatePen, {2, 0, 0, 0, 0, 0x00010000 | 0x200 | 1, 20, 0, kRefGreen, 0, 0});
  e.Rec(kEmfSelectObject, {2});
  e.Rec(kEmfMoveTo, {0, 975}).Rec(kEmfLineTo, {1000, 975});
  const test::TRgbImage image = Render(e.Bytes(0, 0, kFrame, kFrame));
  ExpectPixel(image, 50, 50, kBlue);
  ExpectPixel(image, 150, 50, kWhite);  // clipped away
  ExpectPixel(image, 50, 150, kBlue);
  ExpectPixel(image, 150, 150, kBlue);
  ExpectPixel(image, 100, 50, kWhite);  // between the squares
  // Dashes: both green and white along the line.
  int green = 0, white = 0;
  for (int x = 0; x < 200; ++x) {
    const uint8_t* p = image.At(x, 195);
    green += p[1] > 100 && p[0] < 60;
    white += p[0] > 240 && p[1] > 240;
  }
  EXPECT_GT(green, 40);
  EXPECT_GT(white, 20);
}

// Unicode text and StretchDIBits.
TEST(Metafile, EmfTextAndStretchDIBits) {
  TEmfWriter e = Scaled();
  e.Handles(2);
  std::vector<uint8_t> font;
  test::Put32(font, 1);
  for (const int v : {-200, 0, 0, 0, 400}) test::Put32(font, uint32_t(v));
  for (int i = 0; i < 8; ++i) font.push_back(0);
  for (const char c : std::string("DejaVu Sans")) test::Put16(font, uint8_t(c));
  font.resize(12 + 28 + 64, 0);
  e.Raw(kEmfCreateFont, font).Rec(kEmfSelectObject, {1});
  e.Rec(kEmfSetBkMode, {1}).Rec(kEmfSetTextColor, {0});
  std::vector<uint8_t> text;
  for (const int v : {0, 0, 0, 0, 1}) test::Put32(text, uint32_t(v));  // bounds, graphics mode
  test::PutF32(text, 1), test::PutF32(text, 1);
  for (const int v : {50, 50, 2, 76, 0, 0, 0, 0, 0, 0}) test::Put32(text, uint32_t(v));  // offDx 0
  test::Put16(text, 0x00C9), test::Put16(text, 'W');                                     // É W
  e.Raw(kEmfTextOutW, text);
  // A 2 x 2 bitmap stretched over (500,500)-(900,900).
  TBitmap source;
  source.SetPixelFormat(TPixelFormat::pf24bit);
  source.SetSize(2, 2);
  const TRgb colours[2][2] = {{kRed, kBlue}, {kGreen, kBlack}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      uint8_t* p = source.ScanLine(y) + x * 3;
      p[0] = uint8_t(colours[y][x].b), p[1] = uint8_t(colours[y][x].g), p[2] = uint8_t(colours[y][x].r);
    }
  std::vector<uint8_t> bits;
  const std::vector<uint8_t> header = test::PackedDib24(source, &bits);
  std::vector<uint8_t> sd;
  for (const int v : {0, 0, 0, 0, 500, 500, 0, 0, 2, 2}) test::Put32(sd, uint32_t(v));
  test::Put32(sd, 80);
  test::Put32(sd, uint32_t(header.size()));
  test::Put32(sd, uint32_t(80 + header.size()));
  test::Put32(sd, uint32_t(bits.size()));
  test::Put32(sd, 0);
  test::Put32(sd, 0x00CC0020);
  test::Put32(sd, 400);
  test::Put32(sd, 400);
  sd.insert(sd.end(), header.begin(), header.end());
  sd.insert(sd.end(), bits.begin(), bits.end());
  e.Raw(kEmfStretchDIBits, sd);
  const test::TRgbImage image = Render(e.Bytes(0, 0, kFrame, kFrame));
  int ink = 0, stray = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      const bool dark = image.At(x, y)[0] < 128;
      (x >= 8 && x < 90 && y >= 8 && y < 60 ? ink : stray) += dark;
    }
  EXPECT_GT(ink, 60);
  EXPECT_EQ(stray, 0);
  ExpectPixel(image, 120, 120, kRed);
  ExpectPixel(image, 160, 120, kBlue);
  ExpectPixel(image, 120, 160, kGreen);
  ExpectPixel(image, 160, 160, kBlack);
}

// --- Sizes, blank pictures and bad files ---------------------------------------

TEST(Metafile, NaturalSizesFromTheHeaders) {
  struct TCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t width, height;
  };
  const TCase cases[] = {
      {"placeable, 1440 per inch", TWmfWriter().Bytes(0, 0, 2880, 1440, 1440), 192, 96},
      {"placeable, offset box", TWmfWriter().Bytes(-100, 50, 100, 150, 96), 200, 100},
      {"emf, 10 x 5 cm", TEmfWriter().Bytes(0, 0, 10000, 5000), 378, 189},
      // A header may claim anything: the longer side is capped, the aspect kept.
      {"emf, 10 x 5 m", TEmfWriter().Bytes(0, 0, 1000000, 500000), kMaxMetafileSide, kMaxMetafileSide / 2},
      {"placeable, 32767 units at 1 per inch", TWmfWriter().Bytes(0, 0, 32767, 10, 1), kMaxMetafileSide, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TMetafile metafile = LoadMetafile(c.bytes);
    EXPECT_EQ(metafile.Width(), c.width);
    EXPECT_EQ(metafile.Height(), c.height);
  }
}

// No drawing record: a white picture of the header's size, not an error.
TEST(Metafile, NothingToDrawGivesAWhitePicture) {
  TEmfWriter e;
  e.Rec(kEmfSetMapMode, {8}).Rec(kEmfSaveDC, {}).Rec(4000, {1, 2, 3});  // an unknown record too
  for (const auto& bytes : {e.Bytes(0, 0, 2646, 1323), TWmfWriter().Bytes(0, 0, 100, 50, 96)}) {
    const test::TRgbImage image = Render(bytes);
    ASSERT_EQ(image.width, 100);
    ASSERT_EQ(image.height, 50);
    for (const uint8_t v : image.rgb) ASSERT_EQ(v, 255);
  }
}

TEST(Metafile, BytesThatAreNoMetafileFail) {
  std::vector<uint8_t> badSignature = TEmfWriter().Bytes(0, 0, 100, 100);
  badSignature[40] = 'X';
  std::vector<uint8_t> badVersion = TWmfWriter().Bytes(0, 0, 100, 100, 96);
  badVersion[22 + 4] = 0x77;
  const std::vector<uint8_t> inputs[] = {
      {},
      std::vector<uint8_t>(17, 0),
      badSignature,
      badVersion,
      TWmfWriter().Bytes(10, 10, 10, 90, 96),                                               // an empty box
      {0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0, 0, 0, 100, 0, 100, 0, 96, 0, 0, 0, 0, 0, 0, 0},  // placeable, no header
  };
  for (const auto& bytes : inputs) {
    SCOPED_TRACE(bytes.size());
    try {
      LoadMetafile(bytes);
      ADD_FAILURE() << "loaded";
    } catch (const EInvalidGraphic& e) {
      EXPECT_STREQ(e.what(), msg::kMetafileInvalid);
    }
  }
}

// Records that lie about their size or counts are skipped (or end playback)
// without reading past them; records after a skipped one still play.
TEST(Metafile, LyingRecordsAreSkipped) {
  TWmfWriter w;
  w.Objects(2);
  Brush(w, 0, kRefRed);
  Pen(w, 5, 0, 0);
  w.Rec(kSelectObject, {0}).Rec(kSelectObject, {1});
  w.Rec(kPolygon, {30000, 0, 0, 10, 10});  // claims 30000 points, holds 2
  w.Rec(kRectangle, {90});                 // too short
  w.Rec(kTextOut, {500, 'A'});             // a string longer than the record
  w.Rec(0x0F43, {0, 0});                   // a bitmap record without a bitmap
  w.Rec(kRectangle, {90, 190, 10, 10});    // good: drawn
  const std::vector<uint8_t> good = w.Bytes(0, 0, 200, 100, 96);
  const test::TRgbImage image = Render(good);
  ExpectPixel(image, 100, 50, kRed);
  // Every cut of the file either loads and draws or fails with our text.
  for (size_t cut = 0; cut <= good.size(); cut += 5) {
    const std::vector<uint8_t> part(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
    try {
      Render(part);
    } catch (const EInvalidGraphic& e) {
      EXPECT_STREQ(e.what(), msg::kMetafileInvalid);
    }
  }
}

TEST(Metafile, SavesTheBytesItLoadedAndIsRegistered) {
  const std::vector<uint8_t> bytes = TEmfWriter().Bytes(0, 0, 1000, 1000);
  TMetafile metafile = LoadMetafile(bytes);
  TMemoryStream out;
  metafile.SaveToStream(out);
  EXPECT_EQ(out.Bytes(), bytes);
  register_all_formats();
  EXPECT_EQ(GetFileFormats().FindByExtension("wmf"), &TMetafile::StaticClass());
  EXPECT_EQ(GetFileFormats().FindByExtension("EMF"), &TMetafile::StaticClass());
}

}  // namespace
}  // namespace kelprix

namespace kelprix {
namespace {

// The corpus's metafiles load through the registry and draw something. The
// oracle renderings (ImageMagick) are at 72 pixels per inch, ours at 96: the
// sizes must agree at that ratio. LibreOffice's rendering is compared in
// metafile_oracle_test.cpp.
TEST(MetafileCorpus, EveryFileLoadsAtItsSizeAndDraws) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const auto files = test::CorpusFiles("files", {"wmf", "emf"});
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(test::CorpusRel(file));
    const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(file));
    size_t ink = 0;
    for (const uint8_t v : ours.rgb) ink += v < 200;
    EXPECT_GT(ink, ours.rgb.size() / 10);
    const auto expectedPath = test::ExpectedRendering(file);
    if (!std::filesystem::exists(expectedPath)) continue;
    const test::TRgbImage expected = test::ReadPngOracle(expectedPath);
    EXPECT_NEAR(ours.width, expected.width * 96.0 / 72.0, 1.0);
    EXPECT_NEAR(ours.height, expected.height * 96.0 / 72.0, 1.0);
  }
}

}  // namespace
}  // namespace kelprix
