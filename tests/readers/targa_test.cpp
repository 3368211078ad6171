// The Targa reader and writer on small hand-made files. Each fixture is an
// 18-byte header (fields named in TargaFile) plus the bytes that follow it.
#include "readers/targa.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

using TBytes = std::vector<uint8_t>;

struct TargaFile {
  uint8_t idLength = 0, mapType = 0, imageType = 2;
  uint16_t mapFirst = 0, mapLength = 0;
  uint8_t mapEntrySize = 0;
  uint16_t width = 1, height = 1;
  uint8_t pixelSize = 24, descriptor = 0;
  TBytes body;  // identifier, map, pixels

  TBytes Bytes() const {
    TBytes b(18 + body.size());
    const uint8_t header[18] = {idLength,
                                mapType,
                                imageType,
                                static_cast<uint8_t>(mapFirst),
                                static_cast<uint8_t>(mapFirst >> 8),
                                static_cast<uint8_t>(mapLength),
                                static_cast<uint8_t>(mapLength >> 8),
                                mapEntrySize,
                                0,
                                0,
                                0,
                                0,
                                static_cast<uint8_t>(width),
                                static_cast<uint8_t>(width >> 8),
                                static_cast<uint8_t>(height),
                                static_cast<uint8_t>(height >> 8),
                                pixelSize,
                                descriptor};
    std::copy(std::begin(header), std::end(header), b.begin());
    std::copy(body.begin(), body.end(), b.begin() + 18);
    return b;
  }
};

// A color-mapped 8-bit file of one pixel.
TargaFile Mapped(uint16_t first, uint16_t length, uint8_t entrySize, TBytes body) {
  TargaFile f;
  f.mapType = 1;
  f.imageType = 1;
  f.mapFirst = first;
  f.mapLength = length;
  f.mapEntrySize = entrySize;
  f.pixelSize = 8;
  f.body = std::move(body);
  return f;
}

TTargaGraphic Load(const TBytes& bytes) {
  TMemoryStream stream(bytes);
  TTargaGraphic targa;
  targa.LoadFromStream(stream);
  return targa;
}

TBytes Row(const TBitmap& b, int32_t y, size_t bytes) { return TBytes(b.ScanLine(y), b.ScanLine(y) + bytes); }

TEST(Targa, RowOrderFollowsTheDescriptor) {
  const TBytes pixels = {1, 2, 3, 4, 5, 6};  // two rows of one 24-bit pixel
  TargaFile f{.width = 1, .height = 2, .body = pixels};
  const TTargaGraphic bottomUp = Load(f.Bytes());
  EXPECT_EQ(Row(bottomUp, 1, 3), (TBytes{1, 2, 3}));  // the file's first row is the bottom row
  EXPECT_EQ(Row(bottomUp, 0, 3), (TBytes{4, 5, 6}));
  f.descriptor = 0x20;
  const TTargaGraphic topDown = Load(f.Bytes());
  EXPECT_EQ(Row(topDown, 0, 3), (TBytes{1, 2, 3}));
  // Right to left: the file's first pixel is the rightmost.
  TargaFile mirrored{.width = 2, .height = 1, .descriptor = 0x30, .body = {1, 2, 3, 4, 5, 6}};
  EXPECT_EQ(Row(Load(mirrored.Bytes()), 0, 6), (TBytes{4, 5, 6, 1, 2, 3}));
}

TEST(Targa, PixelSizesAndTheirRasters) {
  struct TCase {
    const char* name;
    uint8_t type, pixelSize;
    TBytes pixels;  // one pixel
    TPixelFormat format;
    TBytes row;
    TColorModel model;
    uint8_t sampleBits, sampleCount;
  } cases[] = {
      {"8 indexed", 1, 8, {7}, TPixelFormat::pf8bit, {7}, cmIndexed, 8, 1},
      {"8 gray", 3, 8, {7}, TPixelFormat::pf8bit, {7}, cmGray, 8, 1},
      {"15 reads two bytes", 2, 15, {0x1F, 0x7C}, TPixelFormat::pf15bit, {0x1F, 0x7C}, cmRGB, 5, 3},
      {"16 goes as it is", 2, 16, {0x1F, 0xFC}, TPixelFormat::pf15bit, {0x1F, 0xFC}, cmRGB, 5, 3},
      {"24", 2, 24, {1, 2, 3}, TPixelFormat::pf24bit, {1, 2, 3}, cmRGB, 8, 3},
      {"32 keeps alpha", 2, 32, {1, 2, 3, 4}, TPixelFormat::pf32bit, {1, 2, 3, 4}, cmRGBA, 8, 4},
      {"16 gray is gray and alpha", 3, 16, {9, 200}, TPixelFormat::pf32bit, {9, 9, 9, 200}, cmGrayAlpha, 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargaFile f{.imageType = c.type, .pixelSize = c.pixelSize, .body = c.pixels};
    const TTargaGraphic t = Load(f.Bytes());
    EXPECT_EQ(t.PixelFormat(), c.format);
    EXPECT_EQ(Row(t, 0, c.row.size()), c.row);
    EXPECT_EQ(t.ImageProperties().ColorModel, c.model);
    EXPECT_EQ(t.ImageProperties().SampleBits, c.sampleBits);
    EXPECT_EQ(t.ImageProperties().SampleCount, c.sampleCount);
    EXPECT_EQ(t.ImageProperties().CompressionKind, icNone);
  }
  // A gray file gets a 256-step ramp.
  TargaFile gray{.imageType = 3, .pixelSize = 8, .body = {0}};
  const TTargaGraphic g = Load(gray.Bytes());
  ASSERT_EQ(g.Palette().size(), 256u);
  EXPECT_EQ(g.Palette()[200], RGBQuad(200, 200, 200));
}

TEST(Targa, UnknownPixelSizeIsRefusedByTheColorManager) {
  TargaFile f{.pixelSize = 12, .body = {1, 2}};
  try {
    Load(f.Bytes());
    FAIL();
  } catch (const EColorConversionError& e) {
    EXPECT_STREQ(e.what(), msg::kSampleCountInvalid);
  }
}

TEST(Targa, ColorMaps) {
  struct TCase {
    const char* name;
    TargaFile file;
    std::vector<std::pair<size_t, TRGBQuad>> entries;
  } cases[] = {
      // 5-bit channels widened by repeating their high bits: full scale is 255.
      {"16-bit entry 0x7FFF is white",
       Mapped(0, 3, 16, {0xFF, 0x7F, 0x00, 0x7C, 0x10, 0x02, 1}),
       {{0, RGBQuad(255, 255, 255)}, {1, RGBQuad(255, 0, 0)}, {2, RGBQuad(0, 132, 132)}}},
      {"15-bit entries alike", Mapped(0, 1, 15, {0xFF, 0x7F, 0}), {{0, RGBQuad(255, 255, 255)}}},
      {"24-bit entries are blue first", Mapped(0, 1, 24, {1, 2, 3, 0}), {{0, RGBQuad(3, 2, 1)}}},
      {"the first entry index places the map",
       Mapped(5, 1, 24, {1, 2, 3, 5}),
       {{5, RGBQuad(3, 2, 1)}, {0, TRGBQuad{}}}},
      {"maps over 256 entries are read past", Mapped(0, 300, 24, {}), {{255, RGBQuad(0, 0, 255)}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.mapLength == 300) {
      c.file.body.assign(300 * 3, 0);
      c.file.body[255 * 3] = 255;
      c.file.body.push_back(9);  // the pixel after the whole map
    }
    const TTargaGraphic t = Load(c.file.Bytes());
    for (const auto& [index, color] : c.entries) {
      ASSERT_LT(index, t.Palette().size());
      EXPECT_EQ(t.Palette()[index], color) << "entry " << index;
    }
    EXPECT_EQ(t.ScanLine(0)[0], c.file.body.back());
  }
  // A gray file's map is passed over: the pixel is the byte after it.
  TargaFile gray{
      .mapType = 1, .imageType = 3, .mapLength = 2, .mapEntrySize = 24, .pixelSize = 8, .body = {1, 2, 3, 4, 5, 6, 77}};
  const TTargaGraphic g = Load(gray.Bytes());
  EXPECT_EQ(g.ScanLine(0)[0], 77);
  EXPECT_EQ(g.Palette()[77], RGBQuad(77, 77, 77));
}

// The file with a version 2 extension area whose attribute type is
// `attribute`, and the footer that points to it.
TBytes WithExtension(TBytes file, uint8_t attribute) {
  const auto offset = static_cast<uint32_t>(file.size());
  TBytes extension(495, 0);
  extension[0] = 495 & 0xFF;
  extension[1] = 495 >> 8;
  extension[494] = attribute;
  file.insert(file.end(), extension.begin(), extension.end());
  // Extension area offset, developer directory offset (none), signature.
  const char signature[] = "TRUEVISION-XFILE.";  // 18 bytes with its terminating zero
  TBytes footer = {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8), 0, 0, 0, 0, 0, 0};
  footer.insert(footer.end(), signature, signature + sizeof signature);
  file.insert(file.end(), std::begin(footer), std::end(footer));
  return file;
}

// A row of two pixels of image type `type`.
TargaFile PixelRow(uint8_t type, uint8_t pixelSize, uint8_t descriptor, TBytes body) {
  TargaFile f;
  f.imageType = type;
  f.pixelSize = pixelSize;
  f.descriptor = descriptor;
  f.width = 2;
  f.body = std::move(body);
  return f;
}

// A color-mapped row of `width` pixels with a two-entry map.
TargaFile MappedRow(uint8_t entrySize, uint8_t descriptor, uint16_t width, TBytes body) {
  TargaFile f = Mapped(0, 2, entrySize, std::move(body));
  f.width = width;
  f.descriptor = descriptor;
  return f;
}

// Where files keep alpha, and what the raster makes of it: a row of pixels as
// the raster holds them (blue, green, red, alpha for 32 bits).
TEST(Targa, AlphaWhereTheFileKeepsIt) {
  constexpr int kNone = -1;  // no extension area
  constexpr TPixelFormat k32 = TPixelFormat::pf32bit, k15 = TPixelFormat::pf15bit;
  constexpr TAlphaMode kStraight = TAlphaMode::amStraight, kIgnored = TAlphaMode::amNone;
  const TBytes bgra = {1, 2, 3, 0, 4, 5, 6, 128};
  // 0x7FFF: white with the attribute bit clear; 0x801F: blue with it set.
  const TBytes color16 = {0xFF, 0x7F, 0x1F, 0x80};
  const TBytes white0Blue255 = {255, 255, 255, 0, 255, 0, 0, 255};
  struct TCase {
    const char* name;
    TargaFile file;
    int attribute;  // the extension area's attribute type
    TPixelFormat format;
    TAlphaMode mode;
    TBytes row;
  } cases[] = {
      {"32-bit, descriptor counts 8 alpha bits", PixelRow(2, 32, 8, bgra), kNone, k32, kStraight, bgra},
      // Writers that count no alpha bits still put alpha in the fourth byte.
      {"32-bit, descriptor counts none", PixelRow(2, 32, 0, bgra), kNone, k32, kStraight, bgra},
      {"32-bit, attribute type 4: premultiplied", PixelRow(2, 32, 8, bgra), 4, k32, TAlphaMode::amPremultiplied, bgra},
      {"RLE 32-bit", PixelRow(10, 32, 8, {0x81, 4, 5, 6, 128}), kNone, k32, kStraight, {4, 5, 6, 128, 4, 5, 6, 128}},
      {"16-bit gray and alpha",
       PixelRow(3, 16, 8, {9, 200, 10, 0}),
       kNone,
       k32,
       kStraight,
       {9, 9, 9, 200, 10, 10, 10, 0}},
      {"16-bit gray and premultiplied alpha",
       PixelRow(3, 16, 8, {9, 200, 10, 0}),
       4,
       k32,
       TAlphaMode::amPremultiplied,
       {9, 9, 9, 200, 10, 10, 10, 0}},
      {"16-bit color, descriptor counts the attribute bit", PixelRow(2, 16, 1, color16), kNone, k32, kStraight,
       white0Blue255},
      {"16-bit color, attribute type 3", PixelRow(2, 16, 0, color16), 3, k32, kStraight, white0Blue255},
      {"16-bit color, right to left",
       PixelRow(2, 16, 0x11, color16),
       kNone,
       k32,
       kStraight,
       {255, 0, 0, 255, 255, 255, 255, 0}},
      {"16-bit color, attribute type 2 (undefined data)", PixelRow(2, 16, 0, color16), 2, k15, kIgnored, color16},
      {"15-bit color has no attribute bit", PixelRow(2, 15, 1, color16), kNone, k15, kIgnored, color16},
      {"24-bit color has no room for alpha",
       PixelRow(2, 24, 8, {1, 2, 3, 4, 5, 6}),
       kNone,
       TPixelFormat::pf24bit,
       kIgnored,
       {1, 2, 3, 4, 5, 6}},
      // Pixel 2 lies past the map: opaque black.
      {"32-bit map entries",
       MappedRow(32, 0, 3, {1, 2, 3, 0, 4, 5, 6, 77, 1, 0, 2}),
       kNone,
       k32,
       kStraight,
       {4, 5, 6, 77, 1, 2, 3, 0, 0, 0, 0, 255}},
      {"16-bit map entries, descriptor counts the attribute bit", MappedRow(16, 1, 2, {0xFF, 0x7F, 0x1F, 0x80, 0, 1}),
       kNone, k32, kStraight, white0Blue255},
      {"16-bit map entries without alpha stay indexed",
       MappedRow(16, 0, 2, {0xFF, 0x7F, 0x1F, 0x80, 0, 1}),
       kNone,
       TPixelFormat::pf8bit,
       kIgnored,
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes bytes = c.file.Bytes();
    if (c.attribute != kNone) bytes = WithExtension(bytes, static_cast<uint8_t>(c.attribute));
    const TTargaGraphic t = Load(bytes);
    EXPECT_EQ(t.PixelFormat(), c.format);
    EXPECT_EQ(t.AlphaMode(), c.mode);
    EXPECT_EQ(Row(t, 0, c.row.size()), c.row);
  }
}

// The footer is looked for only where it must be: a signature anywhere else,
// or one pointing past the file, leaves the file without an extension area.
TEST(Targa, BrokenFootersAreIgnored) {
  const TargaFile f{.width = 1, .pixelSize = 16, .body = {0xFF, 0x7F}};
  TBytes pointsPast = WithExtension(f.Bytes(), 3);
  pointsPast[pointsPast.size() - 26] = 0xF0;  // the extension area's offset
  TBytes shortArea = WithExtension(f.Bytes(), 3);
  shortArea[20] = 10;  // the area's own size field
  for (const TBytes& bytes : {pointsPast, shortArea}) {
    const TTargaGraphic t = Load(bytes);
    EXPECT_EQ(t.PixelFormat(), TPixelFormat::pf15bit);
    EXPECT_EQ(t.AlphaMode(), TAlphaMode::amNone);
  }
}

// Drawn onto white as the pipeline draws: straight and premultiplied alpha
// composed, and a fourth byte that is 0 everywhere drawn opaque.
TEST(Targa, AlphaIsComposedOverWhite) {
  auto drawn = [](const TBytes& bytes) {
    const TTargaGraphic t = Load(bytes);
    TBitmap white;
    white.SetSize(t.Width(), t.Height());
    TCanvas(white).Draw(0, 0, t);
    return Row(white, 0, static_cast<size_t>(t.Width()) * 3);
  };
  // Red 200 at alpha 128, then a fully transparent pixel.
  const TargaFile straight{.width = 2, .pixelSize = 32, .descriptor = 8, .body = {0, 0, 200, 128, 9, 9, 9, 0}};
  const uint8_t white = (255 * 127 + 255) >> 8, red = (200 * 128 + 255 * 127 + 255) >> 8;
  EXPECT_EQ(drawn(straight.Bytes()), (TBytes{white, white, red, 255, 255, 255}));
  // The same colour premultiplied: red 100 at alpha 128.
  const TargaFile premultiplied{.width = 2, .pixelSize = 32, .descriptor = 8, .body = {0, 0, 100, 128, 0, 0, 0, 0}};
  const uint8_t redPremultiplied = (100 * 255 + 255 * 127 + 255) >> 8;
  EXPECT_EQ(drawn(WithExtension(premultiplied.Bytes(), 4)), (TBytes{white, white, redPremultiplied, 255, 255, 255}));
  // Alpha 0 throughout: an old writer's unused byte.
  const TargaFile unused{.width = 2, .pixelSize = 32, .descriptor = 8, .body = {1, 2, 3, 0, 4, 5, 6, 0}};
  EXPECT_EQ(drawn(unused.Bytes()), (TBytes{1, 2, 3, 4, 5, 6}));
  // Gray and alpha: gray 0 at alpha 255, gray 0 at alpha 0.
  const TargaFile grayAlpha{.imageType = 3, .width = 2, .pixelSize = 16, .descriptor = 8, .body = {0, 255, 0, 0}};
  EXPECT_EQ(drawn(grayAlpha.Bytes()), (TBytes{0, 0, 0, 255, 255, 255}));
}

TEST(Targa, RunLengthRows) {
  // 2 x 2 gray: one run of 3 crossing from the first row into the second, then a raw pixel.
  TargaFile f{.imageType = 11, .width = 2, .height = 2, .pixelSize = 8, .descriptor = 0x20, .body = {0x82, 5, 0x00, 9}};
  const TTargaGraphic t = Load(f.Bytes());
  EXPECT_EQ(Row(t, 0, 2), (TBytes{5, 5}));
  EXPECT_EQ(Row(t, 1, 2), (TBytes{5, 9}));
  EXPECT_EQ(t.ImageProperties().CompressionKind, icRLE);

  // Data that ends early: the rows not reached stay white.
  TargaFile cut{.imageType = 10, .width = 2, .height = 3, .descriptor = 0x20, .body = {0x81, 1, 2, 3, 0x80, 4}};
  const TTargaGraphic c = Load(cut.Bytes());
  EXPECT_EQ(Row(c, 0, 6), (TBytes{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(Row(c, 2, 6), TBytes(6, 0xFF));
}

TEST(Targa, LyingSizesFailBeforeAllocating) {
  struct TCase {
    const char* name;
    TargaFile file;
    const char* error;
  } cases[] = {
      {"stored rows missing",
       {.width = 4000, .height = 4000, .body = {1, 2, 3}},
       "Unexpected end of file: 48000000 bytes needed at offset 18, 3 left."},
      {"RLE far too short",
       {.imageType = 10, .width = 4000, .height = 4000, .body = {0xFF, 1, 2, 3}},
       "Unexpected end of file: 500000 bytes needed at offset 18, 4 left."},
      {"header cut short", {}, "Unexpected end of file: 2 bytes needed at offset 10, 0 left."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes bytes = c.file.Bytes();
    if (std::string(c.name) == "header cut short") bytes.resize(10);
    TMemoryStream stream(bytes);
    TTargaGraphic t;
    try {
      t.LoadFromStream(stream);
      FAIL();
    } catch (const ETruncatedData& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(t.Width(), 0);
  }
}

TEST(Targa, AcceptsStreamChecksTheHeaderAndRestoresThePosition) {
  struct TCase {
    const char* name;
    TargaFile file;
    bool accepted;
  } cases[] = {
      {"24-bit", {.mapEntrySize = 24, .body = {1, 2, 3}}, true},
      {"RLE gray", {.imageType = 11, .mapEntrySize = 15, .pixelSize = 8, .body = {0}}, true},
      {"entry size 0", {.mapEntrySize = 0, .body = {1, 2, 3}}, false},
      {"image type 4", {.imageType = 4, .mapEntrySize = 24, .body = {1, 2, 3}}, false},
      {"map type 2", {.mapType = 2, .mapEntrySize = 24, .body = {1, 2, 3}}, false},
      {"pixel size 12", {.mapEntrySize = 24, .pixelSize = 12, .body = {1, 2, 3}}, false},
      {"header alone", {.mapEntrySize = 24, .body = {}}, false},  // strictly more than 18 bytes must remain
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes bytes = {0xAA, 0xBB};
    const TBytes file = c.file.Bytes();
    bytes.insert(bytes.end(), file.begin(), file.end());
    TMemoryStream stream(bytes);
    stream.SetPosition(2);
    EXPECT_EQ(TTargaGraphic().AcceptsStream(stream), c.accepted);
    EXPECT_EQ(stream.Position(), 2);
  }
}

TEST(Targa, SavedHeaderDescribesTheRaster) {
  struct TCase {
    TPixelFormat format;
    uint8_t mapType, imageType, pixelSize;
    size_t mapBytes;
  } cases[] = {
      {TPixelFormat::pf24bit, 0, 10, 24, 0}, {TPixelFormat::pf32bit, 0, 10, 32, 0},
      {TPixelFormat::pf15bit, 0, 10, 16, 0}, {TPixelFormat::pf16bit, 0, 10, 16, 0},
      {TPixelFormat::pf8bit, 1, 9, 8, 768},  {TPixelFormat::pf1bit, 1, 9, 8, 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(PixelFormatBits(c.format));
    TTargaGraphic t;
    t.Assign(test::PatternBitmap(3, 2, c.format));
    TMemoryStream out;
    t.SaveToStream(out);
    const TBytes& b = out.Bytes();
    ASSERT_GT(b.size(), 18 + c.mapBytes);
    const TBytes header(b.begin(), b.begin() + 18);
    EXPECT_EQ(header, (TBytes{0, c.mapType, c.imageType, 0, 0, 0, 1, 24, 0, 0, 0, 0, 3, 0, 2, 0, c.pixelSize, 0x20}));
  }
  // An empty raster writes nothing.
  TMemoryStream empty;
  TTargaGraphic().SaveToStream(empty);
  EXPECT_EQ(empty.Size(), 0);
}

// Colors of a raster, row by row, as blue, green, red.
TBytes Colors(const TBitmap& b) {
  TBytes all(static_cast<size_t>(b.Width()) * b.Height() * 3);
  for (int32_t y = 0; y < b.Height(); ++y) b.RowToBGR(y, 0, b.Width(), &all[static_cast<size_t>(y) * b.Width() * 3]);
  return all;
}

// Rasters of every pixel format, with runs and noise, written and read back.
TEST(Targa, EveryPixelFormatRoundTrips) {
  const TPixelFormat formats[] = {TPixelFormat::pf1bit,  TPixelFormat::pf4bit,  TPixelFormat::pf8bit,
                                  TPixelFormat::pf15bit, TPixelFormat::pf16bit, TPixelFormat::pf24bit,
                                  TPixelFormat::pf32bit};
  std::mt19937 random(3);
  for (const TPixelFormat format : formats) {
    for (const bool compressed : {true, false}) {
      SCOPED_TRACE(testing::Message() << PixelFormatBits(format) << (compressed ? " rle" : " stored"));
      TBitmap source = test::PatternBitmap(301, 7, format, 9);
      if (format == TPixelFormat::pf1bit || format == TPixelFormat::pf4bit || format == TPixelFormat::pf8bit) {
        TPaletteEntries palette(size_t{1} << PixelFormatBits(format));
        for (auto& q : palette) q = RGBQuad(random() & 0xFF, random() & 0xFF, random() & 0xFF);
        source.SetPalette(palette);
      }
      // Long runs as well as noise: rows 0 and 1 constant.
      const size_t used = (static_cast<size_t>(source.Width()) * PixelFormatBits(format) + 7) / 8;
      for (int32_t y = 0; y < 2; ++y) std::fill_n(source.ScanLine(y), used, static_cast<uint8_t>(0x42));
      TTargaGraphic writer;
      writer.Assign(source);
      TMemoryStream out;
      writer.SaveTarga(out, compressed);
      out.SetPosition(0);
      TTargaGraphic back;
      back.LoadFromStream(out);
      ASSERT_EQ(back.Width(), source.Width());
      ASSERT_EQ(back.Height(), source.Height());
      TBitmap expected = source;
      // Targa's 16-bit pixels are 1-5-5-5: a 5-6-5 raster comes back as 15 bits.
      if (format == TPixelFormat::pf16bit) expected.SetPixelFormat(TPixelFormat::pf15bit);
      EXPECT_EQ(Colors(back), Colors(expected));
      if (PixelFormatBits(format) >= 15) {
        // Same bytes, alpha of 32-bit rasters included.
        for (int32_t y = 0; y < back.Height(); ++y)
          EXPECT_EQ(Row(back, y, back.Width() * PixelFormatBits(format) / 8),
                    Row(expected, y, back.Width() * PixelFormatBits(format) / 8));
      }
    }
  }
}

// Every truncation of a good file either loads or fails with our exception.
TEST(Targa, TruncationsFailCleanly) {
  TTargaGraphic writer;
  writer.Assign(test::PatternBitmap(9, 5, TPixelFormat::pf8bit, 4));
  TMemoryStream out;
  writer.SaveToStream(out);
  const TBytes full = out.Bytes();
  test::LoadEveryTruncation<TTargaGraphic>(full);
}

}  // namespace
}  // namespace kelprix
