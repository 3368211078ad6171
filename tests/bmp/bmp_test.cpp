// Hand-made bitmap files for the cases the corpus does not pin down.
#include <gtest/gtest.h>

#include "icon/icon.h"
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

// A one-row bitmap with an info header of `headerSize` bytes (40, 52, 56, 108
// or 124). Headers of 52 bytes and more hold the red, green and blue masks,
// from 56 bytes the alpha mask too; after a 40-byte header BI_BITFIELDS puts
// three masks and BI_ALPHABITFIELDS four.
std::vector<uint8_t> MaskedBitmap(uint32_t headerSize, int32_t width, unsigned bits, uint32_t compression,
                                  const uint32_t (&masks)[4], std::initializer_list<uint8_t> pixels) {
  const uint32_t after = headerSize == 40 ? (compression == 3 ? 12 : compression == 6 ? 16 : 0) : 0;
  TBytes b;
  b.u16(0x4D42).u32(0).u32(0).u32(14 + headerSize + after);
  b.u32(headerSize).u32(uint32_t(width)).u32(1).u16(1).u16(bits).u32(compression).u32(0).u32(0).u32(0);
  b.u32(0).u32(0);
  for (uint32_t k = 0; k < 4 && 40 + 4 * k < headerSize; ++k) b.u32(masks[k]);
  while (b.v.size() < 14 + headerSize) b.u8(0);
  for (uint32_t k = 0; k < after / 4; ++k) b.u32(masks[k]);
  b.raw(pixels);
  return b.v;
}

// Which headers make the fourth byte alpha, and the raster they give: two
// pixels, as the raster holds them (blue, green, red, alpha).
TEST(BmpReader, AlphaWhereTheHeaderDeclaresIt) {
  constexpr uint32_t kRGB = 0, kBitfields = 3, kAlphaBitfields = 6;
  const uint32_t bgra[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  const uint32_t bgrx[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
  const uint32_t rgba[4] = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
  const uint32_t argb4444[4] = {0x0F00, 0x00F0, 0x000F, 0xF000};
  const std::initializer_list<uint8_t> pixels = {1, 2, 3, 0, 4, 5, 6, 128};
  const std::vector<uint8_t> same = {1, 2, 3, 0, 4, 5, 6, 128};
  struct TCase {
    const char* name;
    std::vector<uint8_t> file;
    TPixelFormat format;
    TAlphaMode mode;
    std::vector<uint8_t> row;
  } cases[] = {
      {"40-byte BI_RGB leaves the fourth byte unused", MaskedBitmap(40, 2, 32, kRGB, bgra, pixels),
       TPixelFormat::pf32bit, TAlphaMode::amNone, same},
      {"40-byte BI_BITFIELDS has no alpha mask", MaskedBitmap(40, 2, 32, kBitfields, bgra, pixels),
       TPixelFormat::pf32bit, TAlphaMode::amNone, same},
      {"40-byte BI_ALPHABITFIELDS", MaskedBitmap(40, 2, 32, kAlphaBitfields, bgra, pixels), TPixelFormat::pf32bit,
       TAlphaMode::amStraight, same},
      {"52-byte header has no alpha mask", MaskedBitmap(52, 2, 32, kBitfields, bgra, pixels), TPixelFormat::pf32bit,
       TAlphaMode::amNone, same},
      {"56-byte header", MaskedBitmap(56, 2, 32, kBitfields, bgra, pixels), TPixelFormat::pf32bit,
       TAlphaMode::amStraight, same},
      {"V4 header", MaskedBitmap(108, 2, 32, kBitfields, bgra, pixels), TPixelFormat::pf32bit, TAlphaMode::amStraight,
       same},
      {"V5 header", MaskedBitmap(124, 2, 32, kBitfields, bgra, pixels), TPixelFormat::pf32bit, TAlphaMode::amStraight,
       same},
      {"V5 header, alpha mask 0", MaskedBitmap(124, 2, 32, kBitfields, bgrx, pixels), TPixelFormat::pf32bit,
       TAlphaMode::amNone, same},
      {"V5 header with BI_RGB pixels naming the fourth byte alpha", MaskedBitmap(124, 2, 32, kRGB, bgra, pixels),
       TPixelFormat::pf32bit, TAlphaMode::amStraight, same},
      {"V5 header with BI_RGB pixels and no alpha mask", MaskedBitmap(124, 2, 32, kRGB, bgrx, pixels),
       TPixelFormat::pf32bit, TAlphaMode::amNone, same},
      {"V4 header, channels in another order",
       MaskedBitmap(108, 2, 32, kBitfields, rgba, pixels),
       TPixelFormat::pf32bit,
       TAlphaMode::amStraight,
       {3, 2, 1, 0, 6, 5, 4, 128}},
      // 0xF80F: alpha 15, red 8, green 0, blue 15; 0x7000: alpha 7, black.
      // 4-bit channels widen to full scale: v * 255 / 15.
      {"16-bit 4-4-4-4",
       MaskedBitmap(124, 2, 16, kBitfields, argb4444, {0x0F, 0xF8, 0x00, 0x70}),
       TPixelFormat::pf32bit,
       TAlphaMode::amStraight,
       {255, 0, 136, 255, 0, 0, 0, 119}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TBitmap bmp = Load(c.file);
    EXPECT_EQ(bmp.PixelFormat(), c.format);
    EXPECT_EQ(bmp.AlphaMode(), c.mode);
    EXPECT_EQ(std::vector<uint8_t>(bmp.ScanLine(0), bmp.ScanLine(0) + c.row.size()), c.row);
  }
}

// Drawn as the pipeline draws, onto white: declared alpha composed, a fourth
// byte that is 0 everywhere drawn opaque, and an undeclared one ignored.
TEST(BmpReader, DeclaredAlphaIsComposedOverWhite) {
  const uint32_t bgra[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  auto drawn = [](const std::vector<uint8_t>& file) {
    const TBitmap bmp = Load(file);
    TBitmap white;
    white.SetSize(bmp.Width(), 1);
    TCanvas(white).Draw(0, 0, bmp);
    return std::vector<uint8_t>(white.ScanLine(0), white.ScanLine(0) + 6);
  };
  const uint8_t white = (255 * 127 + 255) >> 8, red = (200 * 128 + 255 * 127 + 255) >> 8;
  // Red 200 at alpha 128, then black at alpha 0.
  EXPECT_EQ(drawn(MaskedBitmap(124, 2, 32, 3, bgra, {0, 0, 200, 128, 0, 0, 0, 0})),
            (std::vector<uint8_t>{white, white, red, 255, 255, 255}));
  EXPECT_EQ(drawn(MaskedBitmap(124, 2, 32, 3, bgra, {0, 0, 200, 0, 7, 8, 9, 0})),
            (std::vector<uint8_t>{0, 0, 200, 7, 8, 9}));
  EXPECT_EQ(drawn(MaskedBitmap(40, 2, 32, 0, bgra, {0, 0, 200, 128, 7, 8, 9, 0})),
            (std::vector<uint8_t>{0, 0, 200, 7, 8, 9}));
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

// Uncompressed rows that the reader reads straight into the raster, block by
// block (a bottom-up file's blocks put in order in place): every row lands
// where the file's order puts it, whatever the padding bytes of the file hold
// the raster's padding stays white, and a last row without its padding still
// loads. The pictures are large enough for several blocks of rows, and are
// read from a file as well as from memory.
TEST(BmpReader, StoredRowsLandInOrderWithWhitePadding) {
  struct {
    unsigned bits;
    int32_t width, height;
    bool topDown, lastPaddingCut;
  } cases[] = {
      {24, 1001, 700, false, false}, {24, 1001, 700, true, false}, {24, 1002, 523, false, true},
      {24, 1, 3, false, true},       {8, 4099, 300, false, false}, {32, 700, 300, true, false},
      {1, 9000, 600, false, true},   {4, 333, 2000, true, true},
  };
  test::TTempDir dir;
  uint32_t seed = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits " << c.width << " x " << c.height
                                    << (c.topDown ? " top-down" : " bottom-up") << (c.lastPaddingCut ? " cut" : ""));
    const size_t used = (static_cast<size_t>(c.width) * c.bits + 7) / 8, stride = (used + 3) & ~size_t{3};
    const unsigned colors = c.bits <= 8 ? 1u << c.bits : 0;
    const uint32_t offset = 54 + colors * 4;
    TBytes file = InfoHeader(c.width, c.topDown ? -c.height : c.height, c.bits, 0, 0, offset);
    for (unsigned i = 0; i < colors; ++i) file.u8(i).u8(255 - i).u8(i / 2).u8(0);
    std::vector<std::vector<uint8_t>> stored(static_cast<size_t>(c.height));  // in file order
    for (auto& row : stored) {
      row.resize(stride);
      for (auto& b : row) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
      file.v.insert(file.v.end(), row.begin(), row.end());
    }
    if (c.lastPaddingCut) file.v.resize(file.v.size() - (stride - used));
    const std::filesystem::path path = dir / "rows.bmp";
    test::WriteFile(path, file.v);
    TBitmap fromFile;
    fromFile.LoadFromFile(path);
    for (const TBitmap& b : {Load(file.v), fromFile}) {
      ASSERT_EQ(b.Width(), c.width);
      ASSERT_EQ(b.Height(), c.height);
      ASSERT_EQ(b.Stride(), stride);
      for (int32_t y = 0; y < c.height; ++y) {
        const std::vector<uint8_t>& row = stored[static_cast<size_t>(c.topDown ? y : c.height - 1 - y)];
        std::vector<uint8_t> expected(row.begin(), row.begin() + static_cast<ptrdiff_t>(used));
        expected.resize(stride, 0xFF);
        ASSERT_EQ(std::vector<uint8_t>(b.ScanLine(y), b.ScanLine(y) + stride), expected) << "row " << y;
      }
    }
  }
}

// An icon entry whose bitmap header names embedded PNG (or JPEG) data, with
// a bit count of 0, fails with the compression text. Found by fuzzing:
// the row size came from the bit count, 0 bytes, and was divided by.
TEST(IconEntry, EmbeddedFormatCompressionFailsWithItsText) {
  TBytes ico;
  ico.u16(0).u16(1).u16(1);                                      // icon directory, one entry
  ico.u8(16).u8(16).u8(2).u8(0).u16(1).u16(1).u32(176).u32(22);  // 16 x 16, at offset 22
  ico.u32(40).u32(16).u32(32).u16(1).u16(0).u32(5);              // BI_PNG, 0 bits per pixel
  ico.v.resize(ico.v.size() + 24 + 64, 0);
  for (const uint32_t compression : {5u, 4u}) {
    SCOPED_TRACE(compression);
    ico.v[22 + 16] = static_cast<uint8_t>(compression);
    TMemoryStream s(ico.v);
    TIcon icon;
    try {
      icon.LoadFromStream(s);
      ADD_FAILURE() << "loaded";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot load image. Bitmap compression " + std::to_string(compression) +
                                           " is not supported with 0 bits per pixel.");
    }
  }
}

}  // namespace
}  // namespace kelprix
