// Hand-made bitmap files for the cases the corpus does not pin down.
#include <gtest/gtest.h>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

struct TBytes {
  std::vector<uint8_t> v;
  TBytes& u8(unsigned x) {
    v.push_back(uint8_t(x));
    return *this;
  }
  TBytes& u16(unsigned x) { return u8(x & 0xFF).u8(x >> 8); }
  TBytes& u32(uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
  TBytes& raw(std::initializer_list<uint8_t> b) {
    v.insert(v.end(), b);
    return *this;
  }
};

// "BM" file header plus a 40-byte info header.
TBytes InfoHeader(int32_t width, int32_t height, unsigned bits, uint32_t compression, uint32_t colors,
                  uint32_t pixelOffset) {
  TBytes b;
  b.u16(0x4D42).u32(0).u32(0).u32(pixelOffset);
  b.u32(40).u32(uint32_t(width)).u32(uint32_t(height)).u16(1).u16(bits).u32(compression).u32(0).u32(0).u32(0);
  b.u32(colors).u32(0);
  return b;
}

TBitmap Load(const std::vector<uint8_t>& bytes) {
  TMemoryStream s(bytes);
  TBitmap b;
  b.LoadFromStream(s);
  return b;
}

// RLE8, 4 x 2, two colours. Row 0 (bottom) holds a run of 6 pixels, which is
// cut at the row end; row 1 (top) starts with a delta of 2, so its first two
// pixels keep index 0.
TEST(BmpReader, RunLengthRunsAreCutAtTheRowEndAndSkippedPixelsKeepIndexZero) {
  TBytes b = InfoHeader(4, 2, 8, 1, 2, 14 + 40 + 8);
  b.raw({10, 20, 30, 0, 40, 50, 60, 0});        // palette: 0 = (30,20,10), 1 = (60,50,40)
  b.raw({6, 1, 0, 0, 0, 2, 2, 0, 2, 1, 0, 1});  // run; EOL; delta(2,0); run of 2; EOB
  const TBitmap bmp = Load(b.v);
  ASSERT_EQ(bmp.PixelFormat(), TPixelFormat::pf8bit);
  EXPECT_EQ(std::vector<uint8_t>(bmp.ScanLine(1), bmp.ScanLine(1) + 4), (std::vector<uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(std::vector<uint8_t>(bmp.ScanLine(0), bmp.ScanLine(0) + 4), (std::vector<uint8_t>{0, 0, 1, 1}));
}

// An RLE4 literal run of 3 pixels takes 2 data bytes, padded to 4.
TEST(BmpReader, RunLength4LiteralRunsArePaddedToWords) {
  TBytes b = InfoHeader(4, 1, 4, 2, 16, 14 + 40 + 64);
  for (int i = 0; i < 16; ++i) b.u8(i).u8(i).u8(i).u8(0);
  b.raw({0, 3, 0x12, 0x30, 1, 0x70, 0, 1});  // literal 1,2,3 (+pad), run of one 7, EOB
  const TBitmap bmp = Load(b.v);
  ASSERT_EQ(bmp.PixelFormat(), TPixelFormat::pf4bit);
  EXPECT_EQ(bmp.ScanLine(0)[0], 0x12);
  EXPECT_EQ(bmp.ScanLine(0)[1], 0x37);
}

TEST(BmpReader, OS2CoreHeaderWithThreeBytePalette) {
  TBytes b;
  b.u16(0x4D42).u32(0).u32(0).u32(14 + 12 + 6);
  b.u32(12).u16(2).u16(1).u16(1).u16(1);
  b.raw({0, 0, 255, 255, 0, 0});  // red, blue (BGR triples)
  b.raw({0x40, 0, 0, 0});         // pixels 0,1
  const test::TRgbImage rgb = test::ToRgb(Load(b.v));
  EXPECT_EQ(std::vector<uint8_t>(rgb.rgb.begin(), rgb.rgb.end()), (std::vector<uint8_t>{255, 0, 0, 0, 0, 255}));
}

// A packed DIB (clipboard format) has no file header: pixels follow the palette.
TEST(BmpReader, PackedDibWithoutFileHeader) {
  TBytes b;
  b.u32(40).u32(1).u32(1).u16(1).u16(24).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
  b.raw({1, 2, 3, 0});
  const TBitmap bmp = Load(b.v);
  EXPECT_EQ(bmp.Width(), 1);
  EXPECT_EQ(std::vector<uint8_t>(bmp.ScanLine(0), bmp.ScanLine(0) + 3), (std::vector<uint8_t>{1, 2, 3}));
}

struct TBadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* message;
};

TEST(BmpReader, MalformedFilesFailWithClearMessages) {
  auto header = [](int32_t w, int32_t h, unsigned bits, uint32_t comp) {
    return InfoHeader(w, h, bits, comp, 0, 54).v;
  };
  std::vector<uint8_t> truncated = header(4, 4, 24, 0);
  truncated.resize(truncated.size() + 20);
  std::vector<uint8_t> oddHeader = header(4, 4, 24, 0);
  oddHeader[14] = 80;
  const TBadCase cases[] = {
      {"not a bitmap", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Bitmap image is not valid"},
      {"header size 80", oddHeader, "Cannot load image. Unknown bitmap header size 80."},
      {"zero width", header(0, 4, 24, 0), "Bitmap image is not valid"},
      {"negative width", header(-4, 4, 24, 0), "Bitmap image is not valid"},
      {"bit count 7", header(4, 4, 7, 0), "Cannot load image. Bitmaps with 7 bits per pixel are not supported."},
      {"RLE8 with 24 bits", header(4, 4, 24, 1),
       "Cannot load image. Bitmap compression 1 is not supported with 24 bits per pixel."},
      {"bitfields without masks", InfoHeader(4, 4, 16, 3, 0, 66).v, nullptr},
      {"truncated pixels", truncated, "Unexpected end of file: 48 bytes needed at offset 54, 20 left."},
      // 60000 x 60000 at 24 bits would be 10 GB: refused from the header alone.
      {"decompression bomb", header(60000, 60000, 24, 0),
       "Picture too large: 60000 x 60000 pixels exceeds the limit of 268435456 pixels."},
      {"decompression bomb, RLE", header(60000, 60000, 8, 1),
       "Picture too large: 60000 x 60000 pixels exceeds the limit of 268435456 pixels."},
      // Within the budget, but the file cannot hold the rows: refused before allocating.
      {"header without pixels", header(10000, 10000, 24, 0),
       "Unexpected end of file: 300000000 bytes needed at offset 54, 0 left."},
  };
  for (const TBadCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Load(c.bytes);
      ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace kelprix
