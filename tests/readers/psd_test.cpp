// The Photoshop reader on small hand-made files and on files written by
// ImageMagick and libvips. Each fixture is the 26-byte header (fields named
// in PsdFile), the three length-prefixed sections, the compression code and
// the merged image's channel rows (with PackBits, after their byte counts).
#include "readers/psd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/composed.h"
#include "readers/real_writers.h"
#include "support/color_fixtures.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

using TBytes = std::vector<uint8_t>;

void Append16(TBytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void Append32(TBytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// A layer and mask section whose layer info holds only a layer count.
TBytes LayerCount(int16_t count) {
  TBytes b;
  Append32(b, 2);
  Append16(b, static_cast<uint16_t>(count));
  return b;
}

// A layer and mask section as 16-bit files have it: empty layer info and
// global mask, then tagged blocks, the layers in "Lr16".
TBytes TaggedLayerCount(int16_t count) {
  TBytes b;
  Append32(b, 0);
  Append32(b, 0);
  for (const char* key : {"Patt", "Lr16"}) {
    b.insert(b.end(), {'8', 'B', 'I', 'M'});
    b.insert(b.end(), key, key + 4);
    Append32(b, std::string(key) == "Lr16" ? 2 : 0);
  }
  Append16(b, static_cast<uint16_t>(count));
  return b;
}

struct PsdFile {
  std::string signature = "8BPS";
  uint16_t version = 1, channels = 3;
  uint32_t width = 1, height = 1;
  uint16_t depth = 8, mode = 3;
  TBytes modeData{}, resources{}, layers{};
  uint16_t compression = 0;
  std::vector<TBytes> rows{};  // channel c, row r at [c * height + r], as stored

  TBytes Header() const {
    TBytes b(signature.begin(), signature.end());
    Append16(b, version);
    b.insert(b.end(), 6, 0);
    Append16(b, channels);
    Append32(b, height);
    Append32(b, width);
    Append16(b, depth);
    Append16(b, mode);
    for (const TBytes* section : {&modeData, &resources, &layers}) {
      Append32(b, static_cast<uint32_t>(section->size()));
      b.insert(b.end(), section->begin(), section->end());
    }
    Append16(b, compression);
    return b;
  }

  TBytes Bytes() const {
    TBytes b = Header();
    if (compression != 1) {
      for (const TBytes& row : rows) b.insert(b.end(), row.begin(), row.end());
      return b;
    }
    std::vector<TBytes> packed;
    for (const TBytes& row : rows) packed.push_back(PackBits(row));
    for (const TBytes& p : packed) Append16(b, static_cast<unsigned>(p.size()));
    for (const TBytes& p : packed) b.insert(b.end(), p.begin(), p.end());
    return b;
  }

  // Runs of three or more equal bytes, literals otherwise, 128 at most each.
  static TBytes PackBits(const TBytes& row) {
    TBytes out;
    for (size_t i = 0; i < row.size();) {
      size_t run = 1;
      while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
      if (run >= 3) {
        out.push_back(static_cast<uint8_t>(1 - static_cast<int>(run)));
        out.push_back(row[i]);
        i += run;
        continue;
      }
      size_t literal = 0;
      while (i + literal < row.size() && literal < 128 &&
             !(i + literal + 2 < row.size() && row[i + literal] == row[i + literal + 1] &&
               row[i + literal] == row[i + literal + 2]))
        ++literal;
      out.push_back(static_cast<uint8_t>(literal - 1));
      out.insert(out.end(), row.begin() + static_cast<ptrdiff_t>(i), row.begin() + static_cast<ptrdiff_t>(i + literal));
      i += literal;
    }
    return out;
  }
};

TPSDGraphic Load(const TBytes& bytes) {
  TMemoryStream stream(bytes);
  TPSDGraphic psd;
  psd.LoadFromStream(stream);
  return psd;
}

TBytes Row(const TBitmap& b, int32_t y, size_t bytes) { return TBytes(b.ScanLine(y), b.ScanLine(y) + bytes); }

// A palette in the file's form: 256 red values, then green, then blue.
TBytes ModePalette() {
  TBytes b(768);
  for (int i = 0; i < 256; ++i) {
    b[i] = static_cast<uint8_t>(i);
    b[256 + i] = static_cast<uint8_t>(255 - i);
    b[512 + i] = 7;
  }
  return b;
}

TEST(Psd, ColorModesStoredAndPacked) {
  struct TCase {
    const char* name;
    PsdFile file;  // two pixels wide, one row
    TPixelFormat format;
    TBytes row;
    TAlphaMode alpha;
  } cases[] = {
      {"bitmap",
       {.channels = 1, .width = 10, .depth = 1, .mode = 0, .rows = {{0xA0, 0x40}}},
       TPixelFormat::pf1bit,
       {0xA0, 0x40},
       TAlphaMode::amNone},
      {"gray", {.channels = 1, .mode = 1, .rows = {{7, 200}}}, TPixelFormat::pf8bit, {7, 200}, TAlphaMode::amNone},
      {"gray 16",
       {.channels = 1, .depth = 16, .mode = 1, .rows = {{0xFF, 0, 1, 1}}},
       TPixelFormat::pf8bit,
       {254, 1},
       TAlphaMode::amNone},
      // Duotone data is gray; its color mode data (the inks) is skipped.
      {"duotone",
       {.channels = 1, .mode = 8, .modeData = TBytes(10, 0xEE), .rows = {{7, 200}}},
       TPixelFormat::pf8bit,
       {7, 200},
       TAlphaMode::amNone},
      // Gray and its transparency: a 32-bit raster.
      {"gray and alpha",
       {.channels = 2, .mode = 1, .rows = {{7, 200}, {0, 128}}},
       TPixelFormat::pf32bit,
       {7, 7, 7, 0, 200, 200, 200, 128},
       TAlphaMode::amStraight},
      {"gray 16 and alpha",
       {.channels = 2, .depth = 16, .mode = 1, .rows = {{0xFF, 0, 1, 1}, {0, 0, 0xFF, 0xFF}}},
       TPixelFormat::pf32bit,
       {254, 254, 254, 0, 1, 1, 1, 255},
       TAlphaMode::amStraight},
      // With layers of a positive count the extra channel is not alpha: the
      // gray channel alone.
      {"gray and a channel, positive layer count",
       {.channels = 2, .mode = 1, .layers = LayerCount(1), .rows = {{7, 200}, {0, 128}}},
       TPixelFormat::pf8bit,
       {7, 200},
       TAlphaMode::amNone},
      {"indexed",
       {.channels = 1, .mode = 2, .modeData = ModePalette(), .rows = {{3, 250}}},
       TPixelFormat::pf8bit,
       {3, 250},
       TAlphaMode::amNone},
      {"RGB",
       {.rows = {{10, 11}, {20, 21}, {30, 31}}},
       TPixelFormat::pf24bit,
       {30, 20, 10, 31, 21, 11},
       TAlphaMode::amNone},
      {"multichannel of three",
       {.mode = 7, .rows = {{10, 11}, {20, 21}, {30, 31}}},
       TPixelFormat::pf24bit,
       {30, 20, 10, 31, 21, 11},
       TAlphaMode::amNone},
      {"RGB 16",
       {.depth = 16, .rows = {{0x12, 0x34, 0, 0}, {0xFF, 0xFF, 0, 1}, {0x80, 0, 0, 0}}},
       TPixelFormat::pf24bit,
       {127, 255, 18, 0, 0, 0},
       TAlphaMode::amNone},
      // A flat file's fourth channel is its transparency.
      {"RGBA",
       {.channels = 4, .rows = {{10, 11}, {20, 21}, {30, 31}, {0, 128}}},
       TPixelFormat::pf32bit,
       {30, 20, 10, 0, 31, 21, 11, 128},
       TAlphaMode::amStraight},
      {"RGBA, negative layer count",
       {.channels = 4, .layers = LayerCount(-1), .rows = {{10, 11}, {20, 21}, {30, 31}, {0, 128}}},
       TPixelFormat::pf32bit,
       {30, 20, 10, 0, 31, 21, 11, 128},
       TAlphaMode::amStraight},
      // With layers and a positive count the fourth channel is something
      // else (a saved selection): carried, but not drawn as alpha.
      {"RGB and a channel, positive layer count",
       {.channels = 4, .layers = LayerCount(2), .rows = {{10, 11}, {20, 21}, {30, 31}, {0, 128}}},
       TPixelFormat::pf32bit,
       {30, 20, 10, 0, 31, 21, 11, 128},
       TAlphaMode::amNone},
      {"16-bit layers in a tagged block",
       {.channels = 4,
        .depth = 16,
        .layers = TaggedLayerCount(2),
        .rows = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0xFF, 0xFF}}},
       TPixelFormat::pf32bit,
       {0, 0, 0, 0, 0, 0, 0, 255},
       TAlphaMode::amNone},
      {"RGBA and a fifth channel",
       {.channels = 5, .rows = {{10, 11}, {20, 21}, {30, 31}, {0, 128}, {9, 9}}},
       TPixelFormat::pf32bit,
       {30, 20, 10, 0, 31, 21, 11, 128},
       TAlphaMode::amStraight},
      // CMYK files store 255 for no ink: no ink is white, full cyan is
      // (0, 255, 255). A fifth channel is read past.
      {"CMYK",
       {.channels = 5, .mode = 4, .rows = {{255, 0}, {255, 255}, {255, 255}, {255, 255}, {1, 2}}},
       TPixelFormat::pf24bit,
       {255, 255, 255, 255, 255, 0},
       TAlphaMode::amNone},
      // L* 0..255 for 0..100, a* and b* offset by 128.
      {"Lab",
       {.mode = 9, .rows = {{255, 0}, {128, 128}, {128, 128}}},
       TPixelFormat::pf24bit,
       {255, 255, 255, 0, 0, 0},
       TAlphaMode::amNone},
  };
  for (const auto& c : cases) {
    for (const uint16_t compression : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << (compression ? " packbits" : " stored"));
      PsdFile f = c.file;
      if (f.width == 1) f.width = 2;
      f.compression = compression;
      const TPSDGraphic psd = Load(f.Bytes());
      EXPECT_EQ(psd.PixelFormat(), c.format);
      EXPECT_EQ(Row(psd, 0, c.row.size()), c.row);
      EXPECT_EQ(psd.AlphaMode(), c.alpha);
      const TImageProperties& p = psd.ImageProperties();
      EXPECT_EQ(p.CompressionKind, compression ? icPackBits : icNone);
      EXPECT_EQ(p.ChannelCount, f.channels);
    }
  }
}

// One image resource: signature, number, Pascal name padded to an even
// length, data length, data padded to an even length.
TBytes Resource(const char* signature, uint16_t id, const std::string& name, const TBytes& data) {
  TBytes b(signature, signature + 4);
  Append16(b, id);
  b.push_back(static_cast<uint8_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  if (name.size() % 2 == 0) b.push_back(0);
  Append32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() % 2) b.push_back(0);
  return b;
}

TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes b;
  for (const TBytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The colour profile is resource 1039, wherever it stands among the others;
// a resource that runs past its section ends the search and the load goes on.
TEST(Psd, ColourProfileResource) {
  const TBytes icc = {'a', 'c', 's', 'p', 1, 2, 3};
  const TBytes before = Resource("8BIM", 1005, "ab", {1, 2, 3, 4, 5});
  const TBytes odd = Resource("8BIM", 1036, "", {9, 9, 9});
  TBytes cut = Resource("8BIM", 1039, "", icc);
  cut.erase(cut.end() - 3, cut.end());
  const struct {
    const char* name;
    TBytes resources;
    TBytes expected;
  } cases[] = {
      {"no resources", {}, {}},
      {"alone", Resource("8BIM", 1039, "", icc), icc},
      {"after odd names and lengths", Cat({before, odd, Resource("8BIM", 1039, "x", icc), before}), icc},
      {"another signature", Resource("MeSa", 1039, "", icc), {}},
      {"another number", Resource("8BIM", 1040, "", icc), {}},
      {"running past the section", Cat({before, cut}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PsdFile f{.width = 2, .rows = {{10, 11}, {20, 21}, {30, 31}}};
    f.resources = c.resources;
    const TPSDGraphic psd = Load(f.Bytes());
    const std::span<const uint8_t> profile = psd.EmbeddedIccProfile();
    EXPECT_EQ(TBytes(profile.begin(), profile.end()), c.expected);
    EXPECT_EQ(Row(psd, 0, 6), (TBytes{30, 20, 10, 31, 21, 11}));
    EXPECT_FALSE(psd.HoldsCmykSamples());
  }
}

// A CMYK file with a profile keeps its inks (8 bits, 0 for no ink, 16-bit
// samples rounded) until the profile's converter redoes the raster with
// them; without a profile it holds none and a converter changes nothing.
TEST(Psd, CmykWithAProfileKeepsItsInksForTheConverter) {
  // Two pixels, each channel's samples as stored (255 = no ink), and the
  // inks the converter must see.
  const struct {
    uint16_t depth;
    std::vector<TBytes> rows;
    TBytes inks;
  } cases[] = {
      {8, {{255, 0}, {200, 55}, {0, 255}, {128, 127}, {1, 2}}, {0, 55, 255, 127, 255, 200, 0, 128}},
      {16,
       {{0xFF, 0xFF, 0, 0}, {0x80, 0x80, 0x7F, 0x7F}, {0, 0, 0xFF, 0xFF}, {0x12, 0x34, 0xFE, 0xFF}, {0, 1, 2, 3}},
       {0, 127, 255, 237, 255, 128, 0, 1}},
  };
  for (const auto& c : cases)
    for (const bool profile : {false, true})
      for (const uint16_t compression : {0, 1}) {
        SCOPED_TRACE(testing::Message() << c.depth << " bits, profile " << profile << ", compression " << compression);
        PsdFile f{.channels = 5, .width = 2, .depth = c.depth, .mode = 4, .compression = compression, .rows = c.rows};
        if (profile) f.resources = Resource("8BIM", 1039, "", {'a', 'c', 's', 'p'});
        TPSDGraphic psd = Load(f.Bytes());
        const TBytes plain = Row(psd, 0, 6);
        EXPECT_EQ(psd.HoldsCmykSamples(), profile);
        auto converter = std::make_shared<test::TRecordingCmykConverter>();
        psd.SetCmykConverter(converter);
        EXPECT_FALSE(psd.HoldsCmykSamples());
        if (!profile) {
          EXPECT_TRUE(converter->rows.empty());
          EXPECT_EQ(Row(psd, 0, 6), plain);
          continue;
        }
        ASSERT_EQ(converter->rows.size(), 1u);
        EXPECT_EQ(converter->rows[0], c.inks);
        // Blue = cyan, green = magenta, red = black, as the converter writes.
        const TBytes& k = c.inks;
        EXPECT_EQ(Row(psd, 0, 6), (TBytes{k[0], k[1], k[3], k[4], k[5], k[7]}));
      }
}

TEST(Psd, Palettes) {
  PsdFile bitmap{.channels = 1, .depth = 1, .mode = 0, .rows = {{0}}};
  const TPSDGraphic b = Load(bitmap.Bytes());
  EXPECT_EQ(b.Palette(), (TPaletteEntries{RGBQuad(255, 255, 255), RGBQuad(0, 0, 0)}));
  EXPECT_EQ(b.ImageProperties().Flags, ofBigEndian | ofMinIsWhite);
  PsdFile gray{.channels = 1, .mode = 1, .rows = {{0}}};
  const TPSDGraphic g = Load(gray.Bytes());
  ASSERT_EQ(g.Palette().size(), 256u);
  EXPECT_EQ(g.Palette()[9], RGBQuad(9, 9, 9));
  PsdFile indexed{.channels = 1, .mode = 2, .modeData = ModePalette(), .rows = {{0}}};
  const TPSDGraphic i = Load(indexed.Bytes());
  ASSERT_EQ(i.Palette().size(), 256u);
  EXPECT_EQ(i.Palette()[3], RGBQuad(3, 252, 7));
  // Longer color mode data: the first 256 entries of each plane, as the
  // format lays them out; the rest is not the palette's.
  PsdFile longer = indexed;
  longer.modeData.resize(900, 1);
  const TPSDGraphic l = Load(longer.Bytes());
  ASSERT_EQ(l.Palette().size(), 256u);
  EXPECT_EQ(l.Palette()[3], RGBQuad(3, 252, 7));
  EXPECT_EQ(l.Palette()[255], RGBQuad(255, 0, 7));
  // Shorter data: three equal planes.
  PsdFile shorter = indexed;
  shorter.modeData = {10, 11, 20, 21, 30, 31};
  EXPECT_EQ(Load(shorter.Bytes()).Palette()[1], RGBQuad(11, 21, 31));
}

TEST(Psd, RowsTopFirstAcrossChannels) {
  // 2 x 3 RGB: each channel's rows follow each other, top row first.
  PsdFile f{.width = 2, .height = 3};
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) f.rows.push_back(TBytes(2, static_cast<uint8_t>(10 * c + r)));
  for (const uint16_t compression : {0, 1}) {
    f.compression = compression;
    const TPSDGraphic psd = Load(f.Bytes());
    for (int r = 0; r < 3; ++r) EXPECT_EQ(Row(psd, r, 3), (TBytes{uint8_t(20 + r), uint8_t(10 + r), uint8_t(r)}));
  }
}

TEST(Psd, FilesCutShortKeepTheirRows) {
  // RGB 4 x 4, cut inside the blue channel's third row: the top two rows are whole.
  PsdFile f{.width = 4, .height = 4};
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 4; ++r) f.rows.push_back({uint8_t(40 * c + r), 1, 2, uint8_t(40 * c + r)});
  for (const uint16_t compression : {0, 1}) {
    SCOPED_TRACE(compression ? "packbits" : "stored");
    f.compression = compression;
    TBytes bytes = f.Bytes();
    bytes.resize(bytes.size() - (compression ? 5 + 3 : 4 + 3));  // each packed row takes 5 bytes
    const TPSDGraphic psd = Load(bytes);
    EXPECT_EQ(Row(psd, 1, 3), (TBytes{81, 41, 1}));
    EXPECT_EQ(Row(psd, 2, 3), TBytes(3, 0xFF));
    EXPECT_EQ(Row(psd, 3, 3), TBytes(3, 0xFF));
  }
  // Packed rows that end early: a color row stays white; a gray row keeps
  // what it decoded.
  for (const uint16_t channels : {3, 1}) {
    SCOPED_TRACE(channels == 3 ? "RGB" : "gray");
    PsdFile shortRows{
        .channels = channels, .width = 3, .height = 2, .mode = uint16_t(channels == 3 ? 3 : 1), .compression = 1};
    TBytes b = shortRows.Header();
    for (int c = 0; c < channels; ++c)
      for (const unsigned count : {4u, 2u}) Append16(b, count);
    for (int c = 0; c < channels; ++c) b.insert(b.end(), {2, 9, 9, 9, 0, 5});
    const TPSDGraphic psd = Load(b);
    const size_t bytes = channels == 3 ? 9 : 3;
    EXPECT_EQ(Row(psd, 0, bytes), TBytes(bytes, 9));
    EXPECT_EQ(Row(psd, 1, bytes), channels == 3 ? TBytes(9, 0xFF) : (TBytes{5, 0xFF, 0xFF}));
  }
}

TEST(Psd, Errors) {
  struct TCase {
    const char* name;
    PsdFile file;
    const char* message;
  } cases[] = {
      {"signature",
       {.signature = "8bps", .rows = {{0}, {0}, {0}}},
       "Cannot load image. Invalid or unexpected PSD or PDD image format."},
      {"large document format",
       {.version = 2, .rows = {{0}, {0}, {0}}},
       "Cannot load image. Invalid or unexpected PSD or PDD image format."},
      {"unknown color mode",
       {.mode = 5, .rows = {{0}, {0}, {0}}},
       "Cannot load image. Invalid or unexpected PSD or PDD image format."},
      {"32-bit channels", {.depth = 32, .rows = {TBytes(4), TBytes(4), TBytes(4)}}, msg::kColorDepthInvalid},
      {"4-bit color", {.depth = 4, .rows = {{0}, {0}, {0}}}, msg::kColorDepthInvalid},
      {"no channels", {.channels = 0}, msg::kSampleCountInvalid},
      {"RGB of two channels",
       {.channels = 2, .rows = {{0}, {0}}},
       "Cannot load image. The Photoshop file has 2 channels, its color mode needs at least 3."},
      {"CMYK of three channels",
       {.channels = 3, .mode = 4, .rows = {{0}, {0}, {0}}},
       "Cannot load image. The Photoshop file has 3 channels, its color mode needs at least 4."},
      {"section past the end", {.resources = TBytes(4), .rows = {{0}, {0}, {0}}}, nullptr},
      {"byte counts cut short",
       {.width = 300, .height = 300, .compression = 1},
       "Unexpected end of file: 1800 bytes needed at offset 40, 0 left."},
      {"stored data without a whole row",
       {.width = 300, .height = 300, .rows = {TBytes(299)}},
       "Unexpected end of file: 300 bytes needed at offset 40, 299 left."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes bytes = c.file.compression ? c.file.Header() : c.file.Bytes();
    const char* message = c.message;
    if (!message) {
      // The resources claim 100 bytes where 4 are.
      bytes[26 + 4 + 3] = 100;
      message = "Unexpected end of file: 100 bytes needed at offset 34, 13 left.";
    }
    TMemoryStream stream(bytes);
    TPSDGraphic psd;
    try {
      psd.LoadFromStream(stream);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_EQ(psd.Width(), 0);
  }
  // Byte counts promising rows the data cannot hold: refused before the
  // raster is allocated.
  PsdFile bomb{.width = 6000, .height = 4000, .compression = 1};
  TBytes b = bomb.Header();
  for (int i = 0; i < 3 * 4000; ++i) Append16(b, 2);
  b.insert(b.end(), {0x81, 0});
  TMemoryStream stream(b);
  try {
    TPSDGraphic().LoadFromStream(stream);
    FAIL();
  } catch (const ETruncatedData& e) {
    EXPECT_STREQ(e.what(), "Unexpected end of file: 1125000 bytes needed at offset 24040, 2 left.");
  }
}

TEST(Psd, AcceptsStreamChecksTheHeaderAndRestoresThePosition) {
  struct TCase {
    const char* name;
    PsdFile file;
    bool accepted;
  } cases[] = {
      {"RGB", {.rows = {{0}, {0}, {0}}}, true},
      {"signature in lower case", {.signature = "8bps", .rows = {{0}, {0}, {0}}}, true},
      {"version 2", {.version = 2, .rows = {{0}, {0}, {0}}}, false},
      {"signature", {.signature = "8BPX", .rows = {{0}, {0}, {0}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes bytes = {0xAA, 0xBB};
    const TBytes file = c.file.Bytes();
    bytes.insert(bytes.end(), file.begin(), file.end());
    TMemoryStream stream(bytes);
    stream.SetPosition(2);
    EXPECT_EQ(TPSDGraphic().AcceptsStream(stream), c.accepted);
    EXPECT_EQ(stream.Position(), 2);
  }
  // Strictly more than 26 bytes must remain.
  const TBytes header = PsdFile{}.Header();
  TMemoryStream alone(TBytes(header.begin(), header.begin() + 26));
  EXPECT_FALSE(TPSDGraphic().AcceptsStream(alone));
}

// Every truncation of good files either loads or fails with our exception.
TEST(Psd, TruncationsFailCleanly) {
  for (const uint16_t mode : {1, 2, 3, 4, 9}) {
    for (const uint16_t compression : {0, 1}) {
      const uint16_t channels = mode == 4 ? 5 : (mode == 3 ? 4 : (mode == 9 ? 3 : (mode == 1 ? 2 : 1)));
      PsdFile f{.channels = channels,
                .width = 5,
                .height = 3,
                .mode = mode,
                .layers = LayerCount(-1),
                .compression = compression};
      if (mode == 2) f.modeData = ModePalette();
      for (int i = 0; i < channels * 3; ++i) f.rows.push_back({uint8_t(i), 9, 9, 9, uint8_t(i * 7)});
      const TBytes full = f.Bytes();
      test::LoadEveryTruncation<TPSDGraphic>(full);
    }
  }
}

// Files written by ImageMagick and libvips match an independent reading of
// them: Pillow's for 8-bit files, ImageMagick's for 16-bit ones (Pillow
// reads no 16-bit files), the source itself for alpha that Pillow does not
// read (ImageMagick 6 misplaces the merged alpha of files with layers). Alpha is composed over
// white in plain 8-bit arithmetic on both sides.
TEST(Psd, FilesOfOtherWriters) {
  if (!test::HavePillow()) GTEST_SKIP() << "Pillow (python3-pil) not found; skipping";
  const std::string magick = test::ImageMagick();
  if (magick.empty()) GTEST_SKIP() << "ImageMagick (convert-im6.q16) not found; skipping";
  test::TTempDir dir;
  test::WriteSources(dir.Path());
  const std::string src = (dir / "source.png").string(), srcAlpha = (dir / "source-alpha.png").string();
  struct TFile {
    std::string name;
    std::vector<std::string> magickArgs;  // empty: written by libvips
    std::string oracle;                   // "pillow", "magick", or a source picture
  };
  std::vector<TFile> files = {
      {"im-rgb-rle", {src, "-compress", "RLE"}, "pillow"},
      {"im-rgb-raw", {src, "-compress", "None"}, "pillow"},
      {"im-rgba-rle", {srcAlpha, "-compress", "RLE"}, "pillow"},
      {"im-rgba-raw", {srcAlpha, "-compress", "None"}, "pillow"},
      {"im-gray", {src, "-colorspace", "Gray"}, "pillow"},
      // Pillow reads no gray and alpha files: ImageMagick's own conversion of the source.
      {"im-gray-alpha", {srcAlpha, "-colorspace", "Gray"}, "source gray"},
      {"im-cmyk", {src, "-colorspace", "CMYK"}, "pillow"},
      {"im-palette", {src, "-type", "Palette"}, "pillow"},
      {"im-rgb16", {src, "-depth", "16"}, "magick"},
      // 16-bit inks are stored most significant byte first like every sample.
      {"im-cmyk16-rle", {src, "-colorspace", "CMYK", "-depth", "16", "-compress", "RLE"}, "magick"},
      {"im-cmyk16-raw", {src, "-colorspace", "CMYK", "-depth", "16", "-compress", "None"}, "magick"},
  };
  const std::string vips = test::FindProgram("vips");
  if (!vips.empty()) {
    files.push_back({"vips-rgb", {}, "magick"});
    files.push_back({"vips-rgba", {}, srcAlpha});
  }
  for (const TFile& f : files) {
    SCOPED_TRACE(f.name);
    const auto file = dir / (f.name + ".psd");
    const auto oracle = dir / (f.name + ".psd.png");
    if (!f.magickArgs.empty()) {
      std::vector<std::string> args = f.magickArgs;
      args.push_back(file.string());
      test::RunImageMagick(args);
    } else {
      const test::TProcessResult r =
          test::RunProcess(vips, {"magicksave", f.oracle == "magick" ? src : srcAlpha, file.string()});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    if (f.oracle == "source gray") {
      test::RunImageMagick({srcAlpha, "-colorspace", "Gray", "-background", "white", "-alpha", "remove", "-alpha",
                            "off", "png24:" + oracle.string()});
    } else if (f.oracle == "magick") {
      // The merged image is ImageMagick's first frame.
      test::RunImageMagick({file.string() + "[0]", "-background", "white", "-alpha", "remove", "-alpha", "off",
                            "png24:" + oracle.string()});
    } else {
      test::RunPillow(R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGBA")
Image.alpha_composite(Image.new("RGBA", im.size, "white"), im).convert("RGB").save(sys.argv[2])
)",
                      {f.oracle == "pillow" ? file.string() : f.oracle, oracle.string()});
    }
    const test::TRgbImage ours = test::LoadComposed(file);
    const test::TRgbImage theirs = test::ReadPngOracle(oracle);
    // 16 bits scale down by truncation here, by rounding there.
    const test::TDiff d = test::Compare(ours, theirs, 1);
    EXPECT_TRUE(d.sameSize);
    EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
  }
}

// Lab files, 8 and 16 bits, stored and packed: no writer at hand makes them
// (ImageMagick 6 writes its Lab pictures as RGB files), so they are built
// here. L* is stored over the sample's range, a* and b* with 128 (32768)
// added. Every pixel matches Little CMS's transicc (Lab relative to D50, as
// Photoshop means it) within one level; the grays match ImageMagick's
// rendering within one level too. (ImageMagick takes Lab relative to D65, so
// its colours differ by a few levels, and centres 8-bit a*, b* on 127.5, so it
// is given the 16-bit file, which holds the same values.)
TEST(Psd, LabFilesMatchLittleCmsAndImageMagick) {
  const std::string transicc = test::FindProgram("transicc");
  if (test::ImageMagick().empty() || transicc.empty())
    GTEST_SKIP() << "ImageMagick (convert-im6.q16) or transicc (liblcms2-utils) not found; skipping";
  // Columns: L* 0, 10 .. 100; rows: a*, b* of (0, 0) and seven colours.
  const int kChroma[][2] = {{0, 0}, {20, 0}, {0, -20}, {-30, 30}, {40, -30}, {15, 45}, {-20, -25}, {50, 10}};
  const uint32_t width = 11, height = 8;
  test::TTempDir dir;
  // The Lab value of each pixel as the files hold it, and transicc's sRGB of it.
  std::string labText;
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t x = 0; x < width; ++x) {
      const double L = std::round(x * 10 * 255 / 100.0) * 100 / 255;  // as the 8-bit file holds it
      labText += std::to_string(L) + " " + std::to_string(kChroma[r][0]) + " " + std::to_string(kChroma[r][1]) + "\n";
    }
  test::WriteFile(dir / "lab.txt", TBytes(labText.begin(), labText.end()));
  const test::TProcessResult cms = test::RunProcess(
      "/bin/sh", {"-c", "\"$0\" -i '*Lab' -o '*sRGB' -t1 -n < \"$1\"", transicc, (dir / "lab.txt").string()});
  ASSERT_EQ(cms.status, 0) << cms.err;
  std::vector<double> expected;
  {
    std::istringstream in(cms.out);
    for (double v; in >> v;) expected.push_back(std::clamp(v, 0.0, 255.0));  // colours outside sRGB clip
  }
  ASSERT_EQ(expected.size(), size_t{width} * height * 3);

  for (const uint16_t depth : {8, 16}) {
    for (const uint16_t compression : {0, 1}) {
      SCOPED_TRACE(std::to_string(depth) + (compression ? "-bit packed" : "-bit stored"));
      PsdFile f{.width = width, .height = height, .depth = depth, .mode = 9, .compression = compression};
      for (int c = 0; c < 3; ++c)
        for (uint32_t r = 0; r < height; ++r) {
          TBytes row;
          for (uint32_t x = 0; x < width; ++x) {
            // 8-bit values, widened to 16 bits as the same Lab value.
            const unsigned L = static_cast<unsigned>(std::lround(x * 10 * 255 / 100.0));
            const unsigned v = c == 0 ? L : static_cast<unsigned>(128 + kChroma[r][c - 1]);
            if (depth == 16)
              Append16(row, c == 0 ? v * 257 : v * 256);
            else
              row.push_back(static_cast<uint8_t>(v));
          }
          f.rows.push_back(row);
        }
      const auto file = dir / ("lab" + std::to_string(depth) + "-" + std::to_string(compression) + ".psd");
      test::WriteFile(file, f.Bytes());
      const test::TRgbImage ours = test::LoadComposed(file);
      ASSERT_EQ(ours.rgb.size(), expected.size());
      for (size_t i = 0; i < ours.rgb.size(); ++i)
        ASSERT_NEAR(ours.rgb[i], expected[i], 1.0) << "pixel " << i / 3 << " channel " << i % 3;
      if (depth == 16) {
        const auto oracle = dir / "oracle.png";
        test::RunImageMagick({file.string() + "[0]", "png24:" + oracle.string()});
        const test::TRgbImage theirs = test::ReadPngOracle(oracle);
        ASSERT_EQ(theirs.rgb.size(), ours.rgb.size());
        for (size_t i = 0; i < 3 * width; ++i)
          EXPECT_NEAR(ours.rgb[i], theirs.rgb[i], 1) << "gray pixel " << i / 3 << " channel " << i % 3;
      }
      // L* 50 of the gray row: 119 in sRGB.
      EXPECT_NEAR(ours.rgb[3 * 5], 119, 1);
    }
  }
}

TEST(Psd, ProgressNotifications) {
  const TBytes bytes = PsdFile{.height = 2, .rows = {{1}, {2}, {3}, {4}, {5}, {6}}}.Bytes();
  TMemoryStream stream(bytes);
  TPSDGraphic reader;
  std::vector<std::string> log;
  test::RecordProgress(reader, log);
  reader.LoadFromStream(stream);
  EXPECT_EQ(log, (std::vector<std::string>{"start 0 Preparing...", "end 0", "start 0 Loading data...", "end 0",
                                           "start 0 Transfering...", "row 0", "row 50", "end 0"}));
}

// The command-line tool squeezes a file under each of the format's extensions.
TEST(Psd, CommandLineSqueezesEveryExtension) {
  PsdFile f{.width = 3, .height = 2, .compression = 1, .rows = std::vector<TBytes>(6, TBytes(3, 77))};
  const TBytes bytes = f.Bytes();
  test::TTempDir dir;
  for (const char* extension : {"psd", "pdd"}) {
    SCOPED_TRACE(extension);
    const auto file = dir / (std::string("picture.") + extension);
    test::WriteFile(file, bytes);
    const test::TProcessResult r = test::RunCli({file.string(), "-o", (dir / "out.jpg").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 x 2"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace kelprix
