// TIFF reader on fixtures built here field by field: header and directory
// reading, layouts, alpha, the compression table, the JPEG strip checks, and
// files that lie about their strips. Files written by libtiff, ImageMagick
// and Pillow are in tiff_tools_test.cpp, the real-file corpus in
// tiff_corpus_test.cpp.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <tuple>

#include "formats/readerbase.h"
#include "jpeg/jpegimage.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "readers/tiff.h"
#include "readers/tiff_test_util.h"
#include "support/color_fixtures.h"

namespace kelprix {
namespace {

using test::kLong;
using test::kRational;
using test::kShort;
using test::TTiffBuilder;

// Sample (x, y, k) of the test pictures: smooth enough to compress, every
// byte value in play.
uint8_t SampleAt(uint32_t x, uint32_t y, uint32_t k) { return static_cast<uint8_t>(x * 7 + y * 13 + k * 71 + (x ^ y)); }

// Interleaved 8-bit samples of a picture, rows [y0, y0 + rows).
std::vector<uint8_t> Samples8(uint32_t width, uint32_t y0, uint32_t rows, uint32_t samples) {
  std::vector<uint8_t> out;
  for (uint32_t y = y0; y < y0 + rows; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t k = 0; k < samples; ++k) out.push_back(SampleAt(x, y, k));
  return out;
}

// The BGR pixels an RGB picture of Samples8 must give.
std::vector<uint8_t> ExpectedBGR(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t k = 3; k-- > 0;) out.push_back(SampleAt(x, y, k));
  return out;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6);
  out.resize(size);
  return out;
}

// A stored RGB picture in strips of `rowsPerStrip` rows.
TTiffBuilder StoredRGB(uint32_t width, uint32_t height, uint32_t rowsPerStrip, bool big = false) {
  TTiffBuilder b(big);
  b.Picture(width, height, 3, 8, 2).Tag(278, kLong, {rowsPerStrip});
  std::vector<std::vector<uint8_t>> strips;
  for (uint32_t y = 0; y < height; y += rowsPerStrip)
    strips.push_back(Samples8(width, y, std::min(rowsPerStrip, height - y), 3));
  b.Strips(strips);
  return b;
}

std::string LoadError(const std::vector<uint8_t>& bytes) {
  TTIFFGraphic tiff;
  try {
    test::LoadTiff(tiff, bytes);
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

const std::string kRefused = "Cannot load image. The compression scheme is not supported for TIF/TIFF files.";
const std::string kInvalid = "Cannot load image. Invalid or unexpected TIF/TIFF image format.";

TEST(TIFF, StoredRGBInEitherByteOrder) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, StoredRGB(37, 23, 5, big).Build());
    EXPECT_EQ(tiff.PixelFormat(), TPixelFormat::pf24bit);
    EXPECT_EQ(test::BGRPixels(tiff), ExpectedBGR(37, 23));
    EXPECT_EQ((tiff.ImageProperties().Flags & ofBigEndian) != 0, big);
  }
}

TEST(TIFF, BilevelMinIsWhiteIsAnInvertedTwoEntryPalette) {
  // One row of 10 pixels, 1 bit each: 0xC0 0x40 sets pixels 0, 1 and 9.
  for (const bool big : {false, true}) {
    TTiffBuilder b(big);
    b.Picture(10, 1, 1, 1, 0).Strips({{0xC0, 0x40}});
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, b.Build());
    ASSERT_EQ(tiff.PixelFormat(), TPixelFormat::pf1bit);
    ASSERT_EQ(tiff.Palette().size(), 2u);
    EXPECT_EQ(tiff.Palette()[0], RGBQuad(255, 255, 255));
    EXPECT_EQ(tiff.Palette()[1], RGBQuad(0, 0, 0));
    EXPECT_EQ(tiff.ScanLine(0)[0], 0xC0);
    EXPECT_EQ(tiff.ScanLine(0)[1] & 0xC0, 0x40);
  }
}

TEST(TIFF, DirectoryValues) {
  // YCbCrSubSampling 2, 1 reads horizontal 2, vertical 1 in both byte
  // orders; ResolutionUnit 3 turns 100 pixels per centimetre into 254 dpi;
  // RowsPerStrip absent, 2^32 - 1 or 0 mean one strip.
  for (const bool big : {false, true}) {
    for (const int64_t rows : {int64_t{-1}, int64_t{0xFFFFFFFF}, int64_t{0}}) {
      TTiffBuilder b(big);
      b.Picture(4, 3, 3, 8, 6).Tag(530, kShort, {2, 1}).Tag(282, kRational, {100, 1}).Tag(296, kShort, {3});
      if (rows >= 0) b.Tag(278, kLong, {static_cast<uint32_t>(rows)});
      b.Strips({std::vector<uint8_t>(36)});
      const std::vector<uint8_t> bytes = b.Build();
      TReadOnlyMemoryStream stream(bytes);
      TTIFFGraphic tiff;
      ASSERT_TRUE(tiff.FetchImageProperties(stream, 0));
      const TImageProperties& p = tiff.ImageProperties();
      EXPECT_EQ(p.ChromaSubsampling, (TByteArray{2, 1}));
      EXPECT_FLOAT_EQ(p.DpiX, 254.0f);
      EXPECT_EQ(p.StripRows, (TCardinalArray{3}));
      EXPECT_EQ(p.ColorModel, cmYCbCr);
      EXPECT_EQ(p.FileVersion, 42u);
    }
  }
}

TEST(TIFF, VersionOtherThan42IsNotTIFF) {
  std::vector<uint8_t> bytes = StoredRGB(4, 4, 4).Build();
  // 44, and BigTIFF's 43 without its header (offset size 8, then 0).
  for (const uint8_t version : {44, 43}) {
    bytes[2] = version;
    TReadOnlyMemoryStream stream(bytes);
    TTIFFGraphic tiff;
    EXPECT_FALSE(tiff.AcceptsStream(stream));
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_FALSE(tiff.FetchImageProperties(stream, 0));
    EXPECT_EQ(LoadError(bytes), kInvalid);
  }
  TTIFFGraphic tiff;
  bytes[2] = 42;
  TReadOnlyMemoryStream good(bytes);
  EXPECT_TRUE(tiff.AcceptsStream(good));
}

TEST(TIFF, ImageIndexWalksTheDirectoryChain) {
  // Two directories: the second one's offset is patched into the first's
  // "next" field. A chain that points back to itself ends the walk.
  std::vector<uint8_t> first = StoredRGB(4, 4, 4).Build();
  const std::vector<uint8_t> second = StoredRGB(6, 2, 2).Build();
  const uint32_t ifd1 = first[4] | first[5] << 8 | first[6] << 16 | uint32_t{first[7]} << 24;
  const uint32_t next1 = ifd1 + 2 + 12 * (first[ifd1] | first[ifd1 + 1] << 8);
  const uint32_t base = static_cast<uint32_t>(first.size());
  const uint32_t ifd2 = second[4] | second[5] << 8 | second[6] << 16 | uint32_t{second[7]} << 24;
  // The second file's offsets shift by `base` when appended: rewrite its
  // directory's offsets would be work; its width and height are inline, which
  // is all this test reads.
  first.insert(first.end(), second.begin(), second.end());
  const uint32_t at = base + ifd2;
  for (int k = 0; k < 4; ++k) first[next1 + k] = static_cast<uint8_t>(at >> (8 * k));
  TTIFFGraphic tiff;
  {
    TReadOnlyMemoryStream stream(first);
    ASSERT_TRUE(tiff.FetchImageProperties(stream, 1));
    EXPECT_EQ(tiff.ImageProperties().ImageWidth, 6u);
  }
  {
    TReadOnlyMemoryStream stream(first);
    EXPECT_FALSE(tiff.FetchImageProperties(stream, 2));
  }
  for (int k = 0; k < 4; ++k) first[next1 + k] = static_cast<uint8_t>(ifd1 >> (8 * k));
  TReadOnlyMemoryStream loop(first);
  EXPECT_FALSE(tiff.FetchImageProperties(loop, 5));
}

TEST(TIFF, ExtraSamplesDeclareAlpha) {
  struct TCase {
    uint32_t photometric, samples, extra;
    TPixelFormat format;
    TAlphaMode mode;
  };
  const TCase cases[] = {
      {2, 4, 2, TPixelFormat::pf32bit, TAlphaMode::amStraight},
      {2, 4, 1, TPixelFormat::pf32bit, TAlphaMode::amPremultiplied},
      // Unspecified extra data is not alpha: the fourth sample is dropped.
      {2, 4, 0, TPixelFormat::pf24bit, TAlphaMode::amNone},
      {2, 4, 3, TPixelFormat::pf24bit, TAlphaMode::amNone},
      {1, 2, 2, TPixelFormat::pf32bit, TAlphaMode::amStraight},
      {1, 2, 0, TPixelFormat::pf8bit, TAlphaMode::amNone},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.photometric << "/" << c.samples << "/" << c.extra);
    TTiffBuilder b;
    b.Picture(5, 3, c.samples, 8, c.photometric).Tag(338, kShort, {c.extra}).Strips({Samples8(5, 0, 3, c.samples)});
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, b.Build());
    EXPECT_EQ(tiff.PixelFormat(), c.format);
    EXPECT_EQ(tiff.AlphaMode(), c.mode);
    EXPECT_EQ(tiff.ImageProperties().AlphaPresent, c.mode != TAlphaMode::amNone);
    for (uint32_t y = 0; y < 3; ++y)
      for (uint32_t x = 0; x < 5; ++x) {
        const uint8_t* px = tiff.ScanLine(static_cast<int32_t>(y)) + x * (c.format == TPixelFormat::pf32bit ? 4 : 3);
        if (c.format == TPixelFormat::pf8bit) {
          EXPECT_EQ(tiff.ScanLine(static_cast<int32_t>(y))[x], SampleAt(x, y, 0));
          continue;
        }
        const bool gray = c.photometric == 1;
        EXPECT_EQ(px[0], SampleAt(x, y, gray ? 0 : 2));
        EXPECT_EQ(px[2], SampleAt(x, y, 0));
        if (c.format == TPixelFormat::pf32bit) {
          EXPECT_EQ(px[3], SampleAt(x, y, gray ? 1 : 3));
        }
      }
  }
}

TEST(TIFF, CompressionsWithoutDecoderAreRefused) {
  for (const uint32_t compression : {32766u, 32895u, 32908u, 32909u, 32947u, 34661u, 99u}) {
    SCOPED_TRACE(compression);
    TTiffBuilder b;
    b.Picture(4, 4, 3, 8, 2, compression).Strips({std::vector<uint8_t>(48)});
    EXPECT_EQ(LoadError(b.Build()), kRefused);
  }
}

TEST(TIFF, PlanarAndTiledLayouts) {
  const uint32_t w = 37, h = 21;
  // Planar: one plane of strips after the other.
  {
    TTiffBuilder b;
    b.Picture(w, h, 3, 8, 2).Tag(284, kShort, {2}).Tag(278, kLong, {8});
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t k = 0; k < 3; ++k)
      for (uint32_t y = 0; y < h; y += 8) {
        std::vector<uint8_t> plane;
        for (uint32_t yy = y; yy < std::min(h, y + 8); ++yy)
          for (uint32_t x = 0; x < w; ++x) plane.push_back(SampleAt(x, yy, k));
        strips.push_back(plane);
      }
    b.Strips(strips);
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, b.Build());
    EXPECT_EQ(test::BGRPixels(tiff), ExpectedBGR(w, h));
  }
  // Tiles of 16 x 16, deflate with the predictor; the edge tiles are padded.
  {
    TTiffBuilder b;
    b.Picture(w, h, 3, 8, 2, 8).Tag(317, kShort, {2}).Tag(322, kShort, {16}).Tag(323, kShort, {16});
    std::vector<std::vector<uint8_t>> tiles;
    for (uint32_t ty = 0; ty < h; ty += 16)
      for (uint32_t tx = 0; tx < w; tx += 16) {
        std::vector<uint8_t> tile;
        for (uint32_t y = ty; y < ty + 16; ++y) {
          std::vector<uint8_t> row;
          for (uint32_t x = tx; x < tx + 16; ++x)
            for (uint32_t k = 0; k < 3; ++k) row.push_back(SampleAt(x, y, k));
          for (size_t i = row.size(); i-- > 3;) row[i] = static_cast<uint8_t>(row[i] - row[i - 3]);
          tile.insert(tile.end(), row.begin(), row.end());
        }
        tiles.push_back(Deflate(tile));
      }
    b.Strips(tiles, true);
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, b.Build());
    EXPECT_TRUE(tiff.ImageProperties().Flags & ofTiled);
    EXPECT_EQ(test::BGRPixels(tiff), ExpectedBGR(w, h));
  }
}

TEST(TIFF, PredictorOnSixteenBitSamplesWorksOnWholeSamples) {
  // 16-bit gray, deflate, predictor 2: a carry from the low byte into the
  // high byte must be kept (a byte-wise predictor loses it).
  const uint32_t w = 300;
  for (const bool big : {false, true}) {
    std::vector<uint8_t> row;
    uint16_t previous = 0;
    for (uint32_t x = 0; x < w; ++x) {
      const auto v = static_cast<uint16_t>(x * 211);
      const auto d = static_cast<uint16_t>(x ? v - previous : v);
      previous = v;
      row.push_back(static_cast<uint8_t>(big ? d >> 8 : d));
      row.push_back(static_cast<uint8_t>(big ? d : d >> 8));
    }
    TTiffBuilder b(big);
    b.Picture(w, 1, 1, 16, 1, 8).Tag(317, kShort, {2}).Strips({Deflate(row)});
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, b.Build());
    for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(tiff.ScanLine(0)[x], ((x * 211) & 0xFFFF) * 255 / 65535) << x;
  }
}

TEST(TIFF, PaletteFromTheColorMap) {
  // A 4-bit palette picture (16 entries of 16-bit planes, big-endian) and a
  // 16-bit one whose map (3 x 65536 values) is far larger than a raster's
  // palette: its first 256 entries are used.
  for (const uint32_t bits : {4u, 16u}) {
    SCOPED_TRACE(bits);
    const uint32_t entries = 1u << bits;
    std::vector<uint32_t> map(3 * entries);
    for (uint32_t i = 0; i < entries; ++i) {
      map[i] = (i * 4099) & 0xFFFF;
      map[entries + i] = 0xFFFF - map[i];
      map[2 * entries + i] = i % 2 ? 0xFFFF : 0;
    }
    std::vector<uint8_t> pixels;
    for (uint32_t x = 0; x < 16; ++x) {
      if (bits == 4) {
        if (x % 2 == 0) pixels.push_back(static_cast<uint8_t>(x << 4 | (x + 1)));
      } else {
        pixels.push_back(0);
        pixels.push_back(static_cast<uint8_t>(x));
      }
    }
    TTiffBuilder b(true);
    b.Picture(16, 1, 1, bits, 3).Tag(320, kShort, map).Strips({pixels});
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, b.Build());
    std::vector<uint8_t> bgr(16 * 3);
    tiff.RowToBGR(0, 0, 16, bgr.data());
    for (uint32_t x = 0; x < 16; ++x) {
      EXPECT_EQ(bgr[3 * x + 2], map[x] * 255 / 65535) << x;
      EXPECT_EQ(bgr[3 * x + 1], map[entries + x] * 255 / 65535) << x;
      EXPECT_EQ(bgr[3 * x], x % 2 ? 255 : 0) << x;
    }
  }
}

TEST(TIFF, DepthsTheRasterHasNoFormatForAreWidened) {
  // 12-bit gray (a bit stream, most significant bit first) and 4-bit RGB.
  {
    std::vector<uint8_t> row;
    const uint16_t values[4] = {0, 4095, 2048, 100};
    for (int i = 0; i < 4; i += 2) {
      row.push_back(static_cast<uint8_t>(values[i] >> 4));
      row.push_back(static_cast<uint8_t>((values[i] & 15) << 4 | values[i + 1] >> 8));
      row.push_back(static_cast<uint8_t>(values[i + 1]));
    }
    TTiffBuilder b(true);
    b.Picture(4, 1, 1, 12, 1).Strips({row});
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, b.Build());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tiff.ScanLine(0)[i], (values[i] * 255 + 2047) / 4095) << i;
  }
  {
    TTiffBuilder b;
    b.Picture(2, 1, 3, 4, 2).Strips({{0x0F, 0x84, 0x21}});  // (0, 15, 8), (4, 2, 1)
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, b.Build());
    EXPECT_EQ(test::BGRPixels(tiff), (std::vector<uint8_t>{136, 255, 0, 17, 34, 68}));
  }
}

TEST(TIFF, ColourModelsWithoutConversionFailInTheColorManager) {
  TTiffBuilder b;
  b.Picture(2, 2, 1, 8, 4).Strips({std::vector<uint8_t>(4)});  // transparency mask
  EXPECT_EQ(LoadError(b.Build()), msg::kNoConverter);
  // Stored YCbCr: full-resolution samples convert; so do subsampled blocks
  // of 8-bit samples (tiff_tools_test.cpp), but not those of 16-bit ones.
  TTiffBuilder ycc;
  ycc.Picture(2, 1, 3, 8, 6).Tag(530, kShort, {1, 1}).Strips({{128, 128, 128, 200, 128, 128}});
  TTIFFGraphic tiff;
  test::LoadTiff(tiff, ycc.Build());
  EXPECT_EQ(test::BGRPixels(tiff), (std::vector<uint8_t>{128, 128, 128, 200, 200, 200}));
  TTiffBuilder deep;
  deep.Picture(2, 1, 3, 16, 6).Tag(530, kShort, {2, 1}).Strips({std::vector<uint8_t>(8, 128)});
  EXPECT_EQ(LoadError(deep.Build()), msg::kNoConverter);
}

// --- Files that lie ----------------------------------------------------------

TEST(TIFF, StripsAreReadOnlyWhereTheFileHoldsThem) {
  TPixelBudgetScope budget(uint64_t{1} << 24);
  const std::vector<uint8_t> expected = ExpectedBGR(40, 30);
  struct TCase {
    const char* name;
    TTiffBuilder builder;
    int whiteFromRow;  // rows from here on have no data
  };
  const TCase cases[] = {
      // The directory claims a billion strips: the three the picture needs
      // are read.
      {"a billion strip offsets and counts", StoredRGB(40, 30, 10).Count(273, 1000000000).Count(279, 1000000000), 30},
      {"one strip past the end of the file", StoredRGB(40, 30, 10).Tag(273, kLong, {8, 0xFFFFFF00u, 8 + 2400}), 10},
      {"byte counts larger than the file", StoredRGB(40, 30, 10).Tag(279, kLong, {1u << 30, 1u << 30, 1u << 30}), 30},
      {"no byte counts", StoredRGB(40, 30, 10).Remove(279), 30},
      {"fewer offsets than strips", StoredRGB(40, 30, 10).Count(273, 2), 20},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, c.builder.Build());
    const std::vector<uint8_t> got = test::BGRPixels(tiff);
    ASSERT_EQ(got.size(), expected.size());
    const auto split = static_cast<ptrdiff_t>(c.whiteFromRow) * 40 * 3;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + split, expected.begin()));
    // Rows [10, 20) of the case above have no data; the rest is the picture.
    const ptrdiff_t end = std::string(c.name) == "one strip past the end of the file" ? 20 * 40 * 3 : got.size();
    EXPECT_TRUE(std::all_of(got.begin() + split, got.begin() + end, [](uint8_t v) { return v == 255; }));
    EXPECT_TRUE(std::equal(got.begin() + end, got.end(), expected.begin() + end));
  }
  // Without any data the picture is refused before its raster is allocated.
  try {
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, StoredRGB(40, 30, 10).Tag(273, kLong, {0xFFFFFF00u, 0xFFFFFF00u, 0xFFFFFF00u}).Build());
    ADD_FAILURE() << "loaded";
  } catch (const ETruncatedData&) {
  }
}

TEST(TIFF, AFileCutShortKeepsTheRowsItHolds) {
  // Directory first, strips of 20 rows; the file ends halfway through the
  // second strip.
  for (const uint32_t compression : {1u, 8u, 32773u}) {
    SCOPED_TRACE(compression);
    std::vector<std::vector<uint8_t>> strips = {Samples8(64, 0, 20, 3), Samples8(64, 20, 20, 3)};
    if (compression == 8)
      for (auto& s : strips) s = Deflate(s);
    if (compression == 32773)
      for (auto& s : strips) {
        // PackBits literal packets of 128 bytes.
        std::vector<uint8_t> packed;
        for (size_t i = 0; i < s.size(); i += 128) {
          const size_t n = std::min<size_t>(128, s.size() - i);
          packed.push_back(static_cast<uint8_t>(n - 1));
          packed.insert(packed.end(), s.begin() + static_cast<ptrdiff_t>(i), s.begin() + static_cast<ptrdiff_t>(i + n));
        }
        s = packed;
      }
    TTiffBuilder b;
    b.Picture(64, 40, 3, 8, 2, compression).Tag(278, kLong, {20}).Strips(strips).DirectoryFirst();
    std::vector<uint8_t> bytes = b.Build();
    bytes.resize(bytes.size() - strips[1].size() / 2 - (strips[1].size() & 1));
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, bytes);
    const std::vector<uint8_t> got = test::BGRPixels(tiff);
    const std::vector<uint8_t> expected = ExpectedBGR(64, 40);
    // The first strip and the first rows of the second are there.
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 25 * 64 * 3, expected.begin()));
    if (compression != 32773) {
      // Stored and deflate data say where they end: the last row stays white.
      EXPECT_TRUE(std::all_of(got.end() - 64 * 3, got.end(), [](uint8_t v) { return v == 255; }));
    }
  }
}

TEST(TIFF, CompressedDataThatCannotFillThePictureIsRefusedBeforeAllocating) {
  // 15000 x 15000 RGB (675 MB decoded) from a few hundred bytes of deflate,
  // LZW or PackBits data.
  TPixelBudgetScope budget(uint64_t{1} << 28);
  for (const uint32_t compression : {8u, 5u, 32773u, 7u, 4u}) {
    SCOPED_TRACE(compression);
    TTiffBuilder b;
    b.Picture(15000, 15000, compression == 4 ? 1 : 3, compression == 4 ? 1 : 8, compression == 4 ? 0 : 2, compression)
        .Strips({std::vector<uint8_t>(300, 0x55)});
    TTIFFGraphic tiff;
    try {
      test::LoadTiff(tiff, b.Build());
      ADD_FAILURE() << "loaded";
    } catch (const ETruncatedData& e) {
      EXPECT_NE(std::string(e.what()).find("Unexpected end of file"), std::string::npos) << e.what();
    }
    EXPECT_EQ(tiff.Width(), 0);
  }
}

TEST(TIFF, EveryTruncationFailsCleanlyOrLoads) {
  // Cut points all through files of each compression; whatever the reader
  // makes of them, it raises one of our exceptions or loads a picture.
  std::vector<std::vector<uint8_t>> files;
  files.push_back(StoredRGB(20, 20, 7).Build());
  {
    TTiffBuilder b;
    b.Picture(20, 20, 3, 8, 2, 8).Tag(278, kLong, {7});
    b.Strips({Deflate(Samples8(20, 0, 7, 3)), Deflate(Samples8(20, 7, 7, 3)), Deflate(Samples8(20, 14, 6, 3))});
    files.push_back(b.Build());
  }
  {
    TBitmap strip = test::PatternBitmap(32, 16);
    TTiffBuilder b;
    b.Picture(32, 16, 3, 8, 6, 7).Strips({EncodeJpeg(strip, 75)});
    files.push_back(b.Build());
  }
  for (const std::vector<uint8_t>& file : files)
    for (size_t cut = 0; cut < file.size(); cut += 3) {
      const std::vector<uint8_t> part(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut));
      TTIFFGraphic tiff;
      try {
        test::LoadTiff(tiff, part);
      } catch (const Exception&) {
      }
    }
}

// --- JPEG strips ---------------------------------------------------------------

// A YCbCr JPEG-in-TIFF picture of `strips` strips of 16 rows, each strip a
// whole JPEG stream (tables included), 4:2:0 as the encoder writes it.
TTiffBuilder JpegTiff(uint32_t width, uint32_t strips, uint32_t lastHeight = 16) {
  TTiffBuilder b;
  const uint32_t height = 16 * (strips - 1) + lastHeight;
  b.Picture(width, height, 3, 8, 6, 7).Tag(278, kLong, {16});
  std::vector<std::vector<uint8_t>> data;
  for (uint32_t s = 0; s < strips; ++s)
    data.push_back(EncodeJpeg(test::PatternBitmap(static_cast<int32_t>(width), s + 1 < strips ? 16 : lastHeight,
                                                  TPixelFormat::pf24bit, s + 1),
                              80));
  b.Strips(data);
  return b;
}

TEST(TIFF, JpegStripsMustMatchTheDirectory) {
  // The last strip of 100 rows in strips of 16 is 4 rows high.
  {
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, JpegTiff(40, 7, 4).Build());
    EXPECT_EQ(tiff.Height(), 100);
  }
  struct TCase {
    const char* name;
    TTiffBuilder builder;
    const char* message;
  };
  const std::vector<uint8_t> picture = EncodeJpeg(test::PatternBitmap(8, 8), 50);
  const TCase cases[] = {
      {"a width one pixel off", JpegTiff(40, 2).Tag(256, kLong, {39}), msg::kTiffJpegStripSize},
      {"component count", JpegTiff(40, 2).Tag(277, kShort, {1}).Tag(258, kShort, {8}), msg::kTiffJpegComponents},
      {"data precision", JpegTiff(40, 2).Tag(258, kShort, {12, 12, 12}), msg::kTiffJpegPrecision},
      // JPEGTables holding a whole picture is not a tables-only stream.
      {"tables with an image", JpegTiff(40, 2).Raw(347, 7, picture, static_cast<uint32_t>(picture.size())),
       msg::kTiffJpegBogusTables},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadError(c.builder.Build()), c.message);
  }
}

TEST(TIFF, AJpegStripCutShortWarnsAndLoads) {
  // The stream loses its last quarter: the header and most rows remain.
  TTiffBuilder b = JpegTiff(256, 1);
  std::vector<uint8_t> strip = EncodeJpeg(test::PatternBitmap(256, 16, TPixelFormat::pf24bit, 1), 80);
  strip.resize(strip.size() * 3 / 4);
  b.Strips({strip});
  std::vector<std::pair<std::string, std::string>> warnings;
  TTIFFGraphic tiff;
  tiff.OnWarning = [&](const char* caption, const char* message) { warnings.emplace_back(caption, message); };
  test::LoadTiff(tiff, b.Build());
  EXPECT_EQ(tiff.Width(), 256);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], std::make_pair(std::string("Warning"), std::string(msg::kTiffJpegEndOfInput)));
  // Without a warning handler the text travels as a progress notification.
  TTIFFGraphic quiet;
  std::vector<std::string> texts;
  quiet.OnProgress = [&](TGraphic&, TProgressStage, uint8_t, bool, const TRect&, const std::string& text) {
    texts.push_back(text);
  };
  test::LoadTiff(quiet, b.Build());
  EXPECT_NE(std::find(texts.begin(), texts.end(), std::string("Warning: ") + msg::kTiffJpegEndOfInput), texts.end());
}

TEST(TIFF, JpegStripsThatLibtiffTolerates) {
  // A last strip coded whole (16 rows) where the picture has 4 rows left:
  // those rows are the first 4 of the strip's decoding.
  TTIFFGraphic whole, cut;
  test::LoadTiff(whole, JpegTiff(40, 2).Build());
  test::LoadTiff(cut, JpegTiff(40, 2).Tag(257, kLong, {20}).Build());
  ASSERT_EQ(cut.Height(), 20);
  const std::vector<uint8_t> a = test::BGRPixels(whole), b = test::BGRPixels(cut);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin()));
  // Sampling factors that differ from YCbCrSubSampling (the stream is
  // 2 x 2, the tag says 1 x 1): the stream's are followed, after a warning.
  TTIFFGraphic tagged;
  std::vector<std::string> warnings;
  tagged.OnWarning = [&](const char*, const char* message) { warnings.emplace_back(message); };
  test::LoadTiff(tagged, JpegTiff(40, 2).Tag(530, kShort, {1, 1}).Build());
  EXPECT_EQ(test::BGRPixels(tagged), a);
  EXPECT_EQ(warnings, std::vector<std::string>{msg::kTiffJpegSamplingDiffers});
}

// --- What other writers leave ---------------------------------------------------

TEST(TIFF, FillOrderTwoAppliesToEveryStrip) {
  // Fill order 2 keeps the first bit in the least significant position of
  // each byte of the strip, whatever the compression (as libtiff reads it):
  // 0x01 0x80 are rows 0x80 0x01 of a min-is-white picture, stored or
  // behind PackBits (the literal header 0x01 is stored as 0x80 too).
  for (const uint32_t compression : {1u, 32773u}) {
    SCOPED_TRACE(compression);
    const std::vector<uint8_t> strip =
        compression == 1 ? std::vector<uint8_t>{0x01, 0x80} : std::vector<uint8_t>{0x80, 0x01, 0x80};
    TTiffBuilder b;
    b.Picture(8, 2, 1, 1, 0, compression).Tag(266, kShort, {2}).Strips({strip});
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, b.Build());
    const std::vector<uint8_t> got = test::BGRPixels(tiff);
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 8; ++x) {
        const bool black = (y == 0 && x == 0) || (y == 1 && x == 7);
        EXPECT_EQ(got[(y * 8 + x) * 3], black ? 0 : 255) << x << "," << y;
      }
  }
}

TEST(TIFF, AStoredStripIsReadWholeWhateverItsByteCount) {
  // A byte count of 100 for a strip of 40 x 30 RGB (3600 bytes), which the
  // file holds whole: libtiff, Pillow and ImageMagick read all of it.
  TTIFFGraphic tiff;
  test::LoadTiff(tiff, StoredRGB(40, 30, 30).Tag(279, kLong, {100}).Build());
  EXPECT_EQ(test::BGRPixels(tiff), ExpectedBGR(40, 30));
}

TEST(TIFF, ThePartOfARowTheDataDoesNotReachStaysWhite) {
  // 8-bit gray (0 is black) of 10 x 4 whose only strip holds 24 bytes: row 2
  // has its first 4 pixels; the rest of it, like row 3, stays white.
  std::vector<uint8_t> data(24);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(10 * i);
  TTiffBuilder b;
  // The count says 40; the file ends after the 24 bytes.
  b.Picture(10, 4, 1, 8, 1).Strips({data}).Tag(279, kLong, {40}).DirectoryFirst();
  TTIFFGraphic tiff;
  test::LoadTiff(tiff, b.Build());
  const std::vector<uint8_t> got = test::BGRPixels(tiff);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(got[3 * i], i < 24 ? data[i] : 255) << i;
}

TEST(TIFF, CmykWithAlphaKeepsTheAlpha) {
  // Ink samples with a fifth one marked as unassociated alpha: the inks
  // convert as without alpha (white, cyan, black, red), the fifth sample is
  // the alpha.
  const std::vector<uint8_t> samples = {0, 0, 0, 0, 255, 255, 0, 0, 0, 128, 0, 0, 0, 255, 0, 0, 255, 255, 0, 7};
  for (const uint32_t extra : {1u, 2u}) {
    SCOPED_TRACE(extra);
    TTiffBuilder b;
    b.Picture(4, 1, 5, 8, 5).Tag(338, kShort, {extra}).Strips({samples});
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, b.Build());
    ASSERT_EQ(tiff.PixelFormat(), TPixelFormat::pf32bit);
    EXPECT_EQ(tiff.AlphaMode(), extra == 1 ? TAlphaMode::amPremultiplied : TAlphaMode::amStraight);
    const uint8_t* row = tiff.ScanLine(0);
    const std::vector<uint8_t> expected = {255, 255, 255, 255, 255, 255, 0, 128, 0, 0, 0, 0, 0, 0, 255, 7};
    EXPECT_EQ(std::vector<uint8_t>(row, row + 16), expected);
  }
}

TEST(TIFF, TooLargeATileIsNamedAsTheTile) {
  TTiffBuilder b;
  b.Picture(100, 100, 1, 8, 1).Tag(322, kLong, {65536}).Tag(323, kLong, {65536}).Strips({{0, 0, 0, 0}}, true);
  EXPECT_EQ(LoadError(b.Build()),
            Format(msg::kTileTooLarge, 65536u, 65536u, static_cast<unsigned long long>(MaxPixels())));
}

TEST(TIFF, AMissingCompressionTagMeansStored) {
  TTIFFGraphic tiff;
  test::LoadTiff(tiff, StoredRGB(40, 30, 10).Remove(259).Build());
  EXPECT_EQ(test::BGRPixels(tiff), ExpectedBGR(40, 30));
}

TEST(TIFF, SignedAndFloatingPointSamples) {
  // Gray samples of each kind, little- and big-endian. Signed samples run
  // from their least value (black) to their greatest (white), zero in the
  // middle; floating point ones from 0 (black) to 1 (white), clamped.
  struct TCase {
    const char* name;
    uint32_t bits, format;
    std::vector<uint32_t> values;  // raw samples
    std::vector<uint8_t> gray;
  };
  const TCase cases[] = {
      {"signed 8", 8, 2, {0x80, 0xFF, 0x00, 0x7F}, {0, 127, 128, 255}},
      {"signed 16", 16, 2, {0x8000, 0xFFFF, 0x0000, 0x7FFF}, {0, 127, 128, 255}},
      // IEEE half: 0, 0.5, 1, 2 (clamped), -1 (clamped), 0.25.
      {"half", 16, 3, {0x0000, 0x3800, 0x3C00, 0x4000, 0xBC00, 0x3400}, {0, 128, 255, 255, 0, 64}},
      // 24 bits (sign, 7 exponent bits of bias 64, 16 mantissa bits):
      // 0.5, 1, 0.25, 0.75.
      {"float 24", 24, 3, {0x3F0000, 0x400000, 0x3E0000, 0x3F8000}, {128, 255, 64, 191}},
      // IEEE single: 0.1, 0.9, 1e30, -0.
      {"float 32", 32, 3, {0x3DCCCCCD, 0x3F666666, 0x7149F2CA, 0x80000000}, {26, 229, 255, 0}},
  };
  for (const TCase& c : cases)
    for (const bool bigEndian : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (bigEndian ? " big-endian" : ""));
      std::vector<uint8_t> strip;
      for (const uint32_t v : c.values)
        for (uint32_t b = 0; b < c.bits / 8; ++b)
          strip.push_back(static_cast<uint8_t>(v >> (8 * (bigEndian ? c.bits / 8 - 1 - b : b))));
      TTiffBuilder t(bigEndian);
      t.Picture(static_cast<uint32_t>(c.values.size()), 1, 1, c.bits, 1).Tag(339, kShort, {c.format}).Strips({strip});
      TTIFFGraphic tiff;
      test::LoadTiff(tiff, t.Build());
      const std::vector<uint8_t> got = test::BGRPixels(tiff);
      for (size_t i = 0; i < c.gray.size(); ++i) EXPECT_NEAR(got[3 * i], c.gray[i], 1) << i;
    }
}

// --- Threads -------------------------------------------------------------------

class TDecodeThreadsScope {
 public:
  explicit TDecodeThreadsScope(unsigned threads) { TTIFFGraphic::SetDecodeThreads(threads); }
  ~TDecodeThreadsScope() { TTIFFGraphic::SetDecodeThreads(0); }
};

TEST(TIFF, StripsDecodedOnSeveralThreadsGiveTheSamePicture) {
  // 1200 x 1200 RGB in strips of 7 rows (deflate with predictor, JPEG), large
  // enough for the worker threads.
  std::vector<std::vector<uint8_t>> files;
  {
    TTiffBuilder b;
    b.Picture(1200, 1200, 3, 8, 2, 8).Tag(278, kLong, {7}).Tag(317, kShort, {2});
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t y = 0; y < 1200; y += 7) {
      std::vector<uint8_t> s = Samples8(1200, y, std::min(7u, 1200 - y), 3);
      for (size_t r = 0; r < s.size(); r += 3600)
        for (size_t i = 3599; i >= 3; --i) s[r + i] = static_cast<uint8_t>(s[r + i] - s[r + i - 3]);
      strips.push_back(Deflate(s));
    }
    b.Strips(strips);
    files.push_back(b.Build());
  }
  files.push_back(JpegTiff(1200, 75).Build());
  for (const std::vector<uint8_t>& file : files) {
    std::vector<uint8_t> one, many;
    {
      TDecodeThreadsScope threads(1);
      TTIFFGraphic tiff;
      test::LoadTiff(tiff, file);
      one = test::BGRPixels(tiff);
    }
    {
      TDecodeThreadsScope threads(3);
      TTIFFGraphic tiff;
      test::LoadTiff(tiff, file);
      many = test::BGRPixels(tiff);
    }
    EXPECT_EQ(one, many);
  }
  EXPECT_EQ(std::vector<uint8_t>(ExpectedBGR(1200, 1200)), [&] {
    TTIFFGraphic tiff;
    test::LoadTiff(tiff, files[0]);
    return test::BGRPixels(tiff);
  }());
}

// A CMYK picture with a colour profile (tag 34675) keeps its inks at 8 bits
// (0 for no ink, as TIFF stores them; deeper samples rounded) for the
// profile's converter, whatever the layout; without one it keeps none.
TEST(TIFF, CmykWithAProfileKeepsItsInksForTheConverter) {
  // Two pixels: (0, 55, 255, 127) and (255, 200, 0, 128) at 8 bits.
  const std::vector<uint8_t> inks8 = {0, 55, 255, 127, 255, 200, 0, 128};
  // 16-bit samples 0, 0x7F7F, 0xFFFF, 0xEDCB and 0xFFFF, 0x8080, 0, 0x0100.
  const std::vector<uint8_t> inks16 = {0, 127, 255, 237, 255, 128, 0, 1};
  const std::vector<uint8_t> little16 = {0, 0, 0x7F, 0x7F, 0xFF, 0xFF, 0xCB, 0xED, 0xFF, 0xFF, 0x80, 0x80, 0, 0, 0, 1};
  std::vector<uint8_t> big16 = little16;
  for (size_t i = 0; i < big16.size(); i += 2) std::swap(big16[i], big16[i + 1]);
  const struct {
    const char* name;
    TTiffBuilder file;
    std::vector<uint8_t> inks;
  } cases[] = {
      {"8 bits", TTiffBuilder().Picture(2, 1, 4, 8, 5).Strips({inks8}), inks8},
      {"8 bits and an extra sample",
       TTiffBuilder().Picture(2, 1, 5, 8, 5).Strips({{0, 55, 255, 127, 9, 255, 200, 0, 128, 9}}), inks8},
      {"8 bits in planes",
       TTiffBuilder().Picture(2, 1, 4, 8, 5).Tag(284, kShort, {2}).Strips({{0, 255}, {55, 200}, {255, 0}, {127, 128}}),
       inks8},
      {"4 bits",
       TTiffBuilder().Picture(2, 1, 4, 4, 5).Strips({{0x05, 0xF8, 0xFA, 0x07}}),
       {0, 85, 255, 136, 255, 170, 0, 119}},
      {"16 bits, little-endian", TTiffBuilder().Picture(2, 1, 4, 16, 5).Strips({little16}), inks16},
      {"16 bits, big-endian", TTiffBuilder(true).Picture(2, 1, 4, 16, 5).Strips({big16}), inks16},
  };
  for (const auto& c : cases)
    for (const bool profile : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << ", profile " << profile);
      TTiffBuilder b = c.file;
      if (profile) b.Raw(34675, 7, {'a', 'c', 's', 'p', 0, 1}, 6);
      TTIFFGraphic tiff;
      test::LoadTiff(tiff, b.Build());
      EXPECT_EQ(tiff.HoldsCmykSamples(), profile);
      const std::vector<uint8_t> plain = test::BGRPixels(tiff);
      auto converter = std::make_shared<test::TRecordingCmykConverter>();
      tiff.SetCmykConverter(converter);
      EXPECT_FALSE(tiff.HoldsCmykSamples());
      if (!profile) {
        EXPECT_TRUE(converter->rows.empty());
        EXPECT_EQ(test::BGRPixels(tiff), plain);
        continue;
      }
      ASSERT_EQ(converter->rows.size(), 1u);
      EXPECT_EQ(converter->rows[0], c.inks);
      const std::vector<uint8_t>& k = c.inks;
      EXPECT_EQ(test::BGRPixels(tiff), (std::vector<uint8_t>{k[0], k[1], k[3], k[4], k[5], k[7]}));
    }
  // Strips decoded on several threads keep their inks in place.
  TTiffBuilder b;
  b.Picture(900, 900, 4, 8, 5, 8).Tag(278, kLong, {5}).Raw(34675, 7, {'a', 'c', 's', 'p'}, 4);
  std::vector<std::vector<uint8_t>> strips;
  for (uint32_t y = 0; y < 900; y += 5) strips.push_back(Deflate(Samples8(900, y, 5, 4)));
  b.Strips(strips);
  TDecodeThreadsScope threads(3);
  TTIFFGraphic tiff;
  test::LoadTiff(tiff, b.Build());
  auto converter = std::make_shared<test::TRecordingCmykConverter>();
  tiff.SetCmykConverter(converter);
  std::vector<uint8_t> seen;
  for (const auto& row : converter->rows) seen.insert(seen.end(), row.begin(), row.end());
  EXPECT_EQ(seen, Samples8(900, 0, 900, 4));
}

TEST(TIFF, AFailingStripReportsTheSameErrorOnAnyNumberOfThreads) {
  // Strip 40 of 75 is 8 rows high instead of 16.
  TTiffBuilder b = JpegTiff(1200, 75);
  std::vector<std::vector<uint8_t>> strips;
  for (uint32_t s = 0; s < 75; ++s)
    strips.push_back(EncodeJpeg(test::PatternBitmap(1200, s == 40 ? 8 : 16, TPixelFormat::pf24bit, s + 1), 80));
  b.Strips(strips);
  for (const unsigned threads : {1u, 2u, 4u}) {
    TDecodeThreadsScope scope(threads);
    TTIFFGraphic tiff;
    std::vector<int> percents;
    tiff.OnProgress = [&](TGraphic&, TProgressStage stage, uint8_t percent, bool, const TRect&, const std::string&) {
      if (stage == TProgressStage::psRunning) percents.push_back(percent);
    };
    EXPECT_EQ(LoadError(b.Build()), msg::kTiffJpegStripSize);
    try {
      test::LoadTiff(tiff, b.Build());
    } catch (const EGraphicCompression&) {
    }
    // Progress reached the failing strip's first row, in order.
    ASSERT_EQ(percents.size(), 640u) << threads;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  }
}

TEST(TIFF, ProgressStagesTextsAndPercents) {
  using TEvent = std::tuple<TProgressStage, int, bool, TRect, std::string>;
  std::vector<TEvent> events;
  TTIFFGraphic tiff;
  tiff.OnProgress = [&](TGraphic&, TProgressStage stage, uint8_t percent, bool redraw, const TRect& rect,
                        const std::string& text) { events.emplace_back(stage, percent, redraw, rect, text); };
  test::LoadTiff(tiff, StoredRGB(3, 10, 4).Build());
  ASSERT_EQ(events.size(), 14u);
  const auto S = TProgressStage::psStarting, R = TProgressStage::psRunning, E = TProgressStage::psEnding;
  EXPECT_EQ(events[0], TEvent(S, 0, false, Rect(0, 0, 0, 1), "Preparing..."));
  EXPECT_EQ(std::get<0>(events[1]), E);
  EXPECT_EQ(events[2], TEvent(S, 0, false, Rect(0, 0, 3, 1), "Transfering..."));
  for (int r = 0; r < 10; ++r) {
    SCOPED_TRACE(r);
    // Counted after the row: 10 .. 100.
    EXPECT_EQ(events[3 + r], TEvent(R, (r + 1) * 10, true, Rect(0, r, 3, r + 1), ""));
  }
  EXPECT_EQ(std::get<0>(events[13]), E);
}

}  // namespace
}  // namespace kelprix
