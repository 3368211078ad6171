// The JPEG 2000 picture on files whose samples the tests choose: encoded here
// by OpenJPEG (losslessly, so every sample comes back as written), then loaded
// and checked byte by byte; the failure texts; saving by round trip; and files
// written by OpenJPEG's own command-line encoder compared with its decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "formats/registry.h"
#include "jpeg2000/jpeg2000_test_util.h"
#include "jpeg2000/jpeg2000picture.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "registration/register_all.h"

namespace kelprix {
namespace {

using test::EncodeJ2k;
using test::TJ2kComponent;
using test::TJ2kPicture;
using TBytes = std::vector<uint8_t>;

TJpeg2000Bitmap Load(const std::vector<uint8_t>& bytes) {
  TMemoryStream stream(bytes);
  TJpeg2000Bitmap picture;
  picture.LoadFromStream(stream);
  return picture;
}

// Samples 0, 1, 2 ... (times `step`, plus `base`) over a component of w x h.
std::vector<int32_t> Ramp(uint32_t w, uint32_t h, int32_t base = 0, int32_t step = 1, int32_t modulo = 256) {
  std::vector<int32_t> s(size_t{w} * h);
  for (size_t i = 0; i < s.size(); ++i) s[i] = base + static_cast<int32_t>(i * step % modulo);
  return s;
}

TJ2kComponent Component(std::vector<int32_t> samples, uint32_t precision = 8, bool isSigned = false) {
  TJ2kComponent c;
  c.samples = std::move(samples);
  c.precision = precision;
  c.isSigned = isSigned;
  return c;
}

// --- Where samples go -----------------------------------------------------

TEST(Jpeg2000, RawCodeStreamOfThreeComponentsFillsRedGreenBlue) {
  TJ2kPicture p{7, 5, 0, {}, false};
  for (int k = 0; k < 3; ++k) p.components.push_back(Component(Ramp(7, 5, 10 * k, 3)));
  const TJpeg2000Bitmap j2k = Load(EncodeJ2k(p));
  ASSERT_EQ(j2k.PixelFormat(), TPixelFormat::pf24bit);
  ASSERT_EQ(j2k.Width(), 7);
  ASSERT_EQ(j2k.Height(), 5);
  EXPECT_EQ(j2k.AlphaMode(), TAlphaMode::amNone);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 7; ++x) {
      const uint8_t* px = j2k.ScanLine(y) + x * 3;
      const size_t i = static_cast<size_t>(y) * 7 + x;
      EXPECT_EQ(px[2], p.components[0].samples[i]);
      EXPECT_EQ(px[1], p.components[1].samples[i]);
      EXPECT_EQ(px[0], p.components[2].samples[i]);
    }
}

// One gray component of any depth: an 8-bit raster with a gray ramp, samples
// scaled by 255 / max and truncated; signed samples are offset first.
TEST(Jpeg2000, GrayComponentsOfEveryDepthScaleToTheGrayRamp) {
  struct TCase {
    uint32_t precision;
    bool isSigned;
    std::vector<int32_t> samples;
    std::vector<uint8_t> expected;
  };
  const TCase cases[] = {
      {8, false, {0, 1, 128, 255}, {0, 1, 128, 255}},
      {12, false, {0, 2048, 4095, 17}, {0, 127, 255, 1}},
      {8, true, {-128, -1, 0, 127}, {0, 127, 128, 255}},
      {16, false, {65535, 257, 256, 0}, {255, 1, 0, 0}},
      {16, true, {-32768, 0, 32767, 1}, {0, 127, 255, 127}},
      {4, false, {15, 8, 7, 1}, {255, 136, 119, 17}},
      {20, false, {(1 << 20) - 1, 1 << 19, 8192, 0}, {255, 127, 1, 0}},
  };
  for (const bool jp2 : {true, false})
    for (const TCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "precision " << c.precision << (c.isSigned ? " signed" : "")
                                      << (jp2 ? " jp2" : " j2k"));
      const TJ2kPicture p{2, 2, 2, {Component(c.samples, c.precision, c.isSigned)}, jp2};
      const TJpeg2000Bitmap j2k = Load(EncodeJ2k(p));
      ASSERT_EQ(j2k.PixelFormat(), TPixelFormat::pf8bit);
      ASSERT_EQ(j2k.Palette().size(), 256u);
      for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(j2k.Palette()[i], RGBQuad(i, i, i));
      EXPECT_EQ(j2k.ScanLine(0)[0], c.expected[0]);
      EXPECT_EQ(j2k.ScanLine(0)[1], c.expected[1]);
      EXPECT_EQ(j2k.ScanLine(1)[0], c.expected[2]);
      EXPECT_EQ(j2k.ScanLine(1)[1], c.expected[3]);
    }
}

// Opacity: the channel definition box names it (JP2), or a fourth component
// of a raw code stream is taken as it. The raster carries it as straight alpha.
TEST(Jpeg2000, OpacityGoesToTheFourthByteWithStraightAlpha) {
  for (const bool jp2 : {true, false}) {
    SCOPED_TRACE(jp2 ? "jp2" : "j2k");
    TJ2kPicture p{4, 3, 1, {}, jp2};
    for (int k = 0; k < 4; ++k) p.components.push_back(Component(Ramp(4, 3, 40 * k, 7)));
    p.components[3].alpha = jp2 ? 1 : 0;
    const TJpeg2000Bitmap j2k = Load(EncodeJ2k(p));
    ASSERT_EQ(j2k.PixelFormat(), TPixelFormat::pf32bit);
    EXPECT_EQ(j2k.AlphaMode(), TAlphaMode::amStraight);
    for (size_t i = 0; i < 12; ++i) {
      const uint8_t* px = j2k.ScanLine(static_cast<int32_t>(i / 4)) + (i % 4) * 4;
      EXPECT_EQ(px[2], p.components[0].samples[i]);
      EXPECT_EQ(px[1], p.components[1].samples[i]);
      EXPECT_EQ(px[0], p.components[2].samples[i]);
      EXPECT_EQ(px[3], p.components[3].samples[i]);
    }
  }
}

// Gray with opacity: a 32-bit gray raster with alpha, so the picture is
// composed over white rather than shown without its transparency.
TEST(Jpeg2000, GrayWithOpacityKeepsItsAlpha) {
  TJ2kPicture p{3, 2, 2, {Component({0, 100, 200, 255, 50, 9}), Component({255, 0, 128, 255, 1, 77})}};
  p.components[1].alpha = 1;
  const TJpeg2000Bitmap j2k = Load(EncodeJ2k(p));
  ASSERT_EQ(j2k.PixelFormat(), TPixelFormat::pf32bit);
  EXPECT_EQ(j2k.AlphaMode(), TAlphaMode::amStraight);
  for (size_t i = 0; i < 6; ++i) {
    const uint8_t* px = j2k.ScanLine(static_cast<int32_t>(i / 3)) + (i % 3) * 4;
    const uint8_t gray = static_cast<uint8_t>(p.components[0].samples[i]);
    EXPECT_EQ(px[0], gray);
    EXPECT_EQ(px[1], gray);
    EXPECT_EQ(px[2], gray);
    EXPECT_EQ(px[3], p.components[1].samples[i]);
  }
  const test::TRgbImage composed = test::ComposedOverWhite(j2k);
  EXPECT_EQ(composed.At(1, 0)[0], 255);  // alpha 0: white
  EXPECT_EQ(composed.At(0, 1)[0], 255);  // gray 255, opaque
  EXPECT_EQ(composed.At(0, 0)[0], 0);    // black, opaque
}

// sYCC with chroma subsampled 2 x 2: luminance at full size, each chroma
// sample repeated over its 2 x 2 pixels, then converted to RGB.
TEST(Jpeg2000, SyccWithSubsampledChromaIsConvertedToRgb) {
  const uint32_t w = 5, h = 3;  // odd sizes: the last chroma samples cover one column and one row
  TJ2kPicture p{w, h, 3, {Component(Ramp(w, h, 30, 13))}};
  TJ2kComponent cb = Component({90, 140, 200, 60, 128, 255});
  TJ2kComponent cr = Component({200, 100, 128, 0, 180, 40});
  cb.dx = cb.dy = cr.dx = cr.dy = 2;
  p.components.push_back(cb);
  p.components.push_back(cr);
  const TJpeg2000Bitmap j2k = Load(EncodeJ2k(p));
  ASSERT_EQ(j2k.PixelFormat(), TPixelFormat::pf24bit);
  ASSERT_EQ(j2k.Width(), 5);
  ASSERT_EQ(j2k.Height(), 3);
  auto clamp = [](double v) { return static_cast<int>(std::clamp(std::nearbyint(v), 0.0, 255.0)); };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      const double Y = p.components[0].samples[y * w + x];
      const double b = cb.samples[(y / 2) * 3 + x / 2] - 128.0, r = cr.samples[(y / 2) * 3 + x / 2] - 128.0;
      const uint8_t* px = j2k.ScanLine(static_cast<int32_t>(y)) + x * 3;
      EXPECT_EQ(px[2], clamp(Y + 1.402 * r));
      EXPECT_EQ(px[1], clamp(Y - 0.34414 * b - 0.71414 * r));
      EXPECT_EQ(px[0], clamp(Y + 1.772 * b));
    }
}

// A picture in several tiles (decoded tile by tile) gives the same raster as
// the same picture in one tile (decoded whole), also with subsampled and
// deeper components and with tiles that do not divide the picture.
TEST(Jpeg2000, TiledPicturesMatchTheSamePictureInOneTile) {
  struct TCase {
    const char* name;
    int colorSpace;
    uint32_t chromaStep;
    uint32_t precision;
    uint32_t components;
  };
  const TCase cases[] = {
      {"rgb", 1, 1, 8, 3},         {"rgba", 1, 1, 8, 4},         {"sycc 2x2", 3, 2, 8, 3},
      {"rgb 12-bit", 1, 1, 12, 3}, {"gray 16-bit", 2, 1, 16, 1},
  };
  const uint32_t w = 75, h = 49;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TJ2kPicture p{w, h, c.colorSpace, {}};
    for (uint32_t k = 0; k < c.components; ++k) {
      const uint32_t step = k == 0 ? 1 : c.chromaStep;
      TJ2kComponent comp = Component(
          Ramp((w + step - 1) / step, (h + step - 1) / step, 0, 5 + static_cast<int32_t>(k), 1 << c.precision),
          c.precision);
      comp.dx = comp.dy = step;
      p.components.push_back(comp);
    }
    const TJpeg2000Bitmap whole = Load(EncodeJ2k(p));
    p.tileWidth = 32;
    p.tileHeight = 16;
    const std::vector<uint8_t> tiledBytes = EncodeJ2k(p);
    const TJpeg2000Bitmap tiled = Load(tiledBytes);
    ASSERT_EQ(tiled.PixelFormat(), whole.PixelFormat());
    ASSERT_EQ(tiled.Width(), whole.Width());
    ASSERT_EQ(tiled.Height(), whole.Height());
    EXPECT_EQ(tiled.AlphaMode(), whole.AlphaMode());
    const size_t rowBytes = static_cast<size_t>(w) * whole.BitsPerPixel() / 8;
    for (int32_t y = 0; y < whole.Height(); ++y)
      ASSERT_EQ(0, std::memcmp(tiled.ScanLine(y), whole.ScanLine(y), rowBytes)) << "row " << y;
  }
}

// Five or more components: the first is shown as gray. The encoder's
// multi-component transform over the first three must be undone first, so
// the gray is the first component's samples as written, in one tile or many.
TEST(Jpeg2000, FiveOrMoreComponentsShowTheFirstAsWritten) {
  const uint32_t w = 24, h = 16;
  for (const uint32_t components : {5u, 6u})
    for (const bool jp2 : {true, false})
      for (const uint32_t tile : {0u, 8u}) {
        SCOPED_TRACE(testing::Message() << components << " components, " << (jp2 ? "jp2" : "j2k") << ", tile " << tile);
        TJ2kPicture p{w, h, 1, {}, jp2, tile, tile, true};
        for (uint32_t k = 0; k < components; ++k)
          p.components.push_back(Component(Ramp(w, h, static_cast<int32_t>(40 * k), static_cast<int32_t>(3 + 2 * k),
                                                static_cast<int32_t>(256 - 40 * k))));
        const TJpeg2000Bitmap j2k = Load(EncodeJ2k(p));
        ASSERT_EQ(j2k.PixelFormat(), TPixelFormat::pf8bit);
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x)
            ASSERT_EQ(j2k.ScanLine(static_cast<int32_t>(y))[x], p.components[0].samples[y * w + x]) << x << "," << y;
      }
}

// The channel definition box replaced by one of `entries` (channel, type,
// association), the JP2 header box's length following.
std::vector<uint8_t> WithChannelDefinitions(std::vector<uint8_t> file,
                                            const std::vector<std::array<uint16_t, 3>>& entries) {
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(file[at]) << 24 | static_cast<uint32_t>(file[at + 1]) << 16 |
           static_cast<uint32_t>(file[at + 2]) << 8 | file[at + 3];
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) file[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  };
  size_t header = 0;
  while (std::memcmp(&file[header + 4], "jp2h", 4) != 0) header += u32(header);
  size_t box = header + 8;
  while (std::memcmp(&file[box + 4], "cdef", 4) != 0) box += u32(box);
  std::vector<uint8_t> cdef = {0, 0, 0, 0, 'c', 'd', 'e', 'f', 0, static_cast<uint8_t>(entries.size())};
  for (const auto& e : entries)
    for (const uint16_t v : e) cdef.insert(cdef.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  const uint32_t oldLength = u32(box);
  const uint32_t headerLength = u32(header);
  file.erase(file.begin() + static_cast<ptrdiff_t>(box), file.begin() + static_cast<ptrdiff_t>(box + oldLength));
  file.insert(file.begin() + static_cast<ptrdiff_t>(box), cdef.begin(), cdef.end());
  put32(box, static_cast<uint32_t>(cdef.size()));
  put32(header, static_cast<uint32_t>(headerLength - oldLength + cdef.size()));
  return file;
}

// Channel definitions the library's own checks refuse: we read them by our
// rules (entries past the component count ignored, unknown associations
// unspecified, components without an entry unspecified), in one tile as in
// many, and the picture shows red, green, blue and its opacity.
TEST(Jpeg2000, ChannelDefinitionsReadByOurRulesInOneTileAndMany) {
  const uint32_t w = 16, h = 12;
  const struct {
    const char* name;
    std::vector<std::array<uint16_t, 3>> entries;
  } cases[] = {
      {"an entry past the component count", {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}, {7, 0, 1}}},
      {"an association of 5", {{0, 0, 1}, {1, 0, 2}, {2, 0, 5}, {3, 1, 0}}},
      {"the opacity entry alone", {{3, 1, 0}}},
  };
  for (const auto& c : cases)
    for (const uint32_t tile : {0u, 8u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", tile " << tile);
      TJ2kPicture p{w, h, 1, {}, true, tile, tile};
      for (int k = 0; k < 4; ++k) p.components.push_back(Component(Ramp(w, h, 0, 3 + 2 * k)));
      p.components[3].alpha = 1;
      const TJpeg2000Bitmap j2k = Load(WithChannelDefinitions(EncodeJ2k(p), c.entries));
      ASSERT_EQ(j2k.PixelFormat(), TPixelFormat::pf32bit);
      EXPECT_EQ(j2k.AlphaMode(), TAlphaMode::amStraight);
      for (size_t i = 0; i < size_t{w} * h; ++i) {
        const uint8_t* px = j2k.ScanLine(static_cast<int32_t>(i / w)) + (i % w) * 4;
        ASSERT_EQ(TBytes(px, px + 4), (TBytes{static_cast<uint8_t>(p.components[2].samples[i]),
                                              static_cast<uint8_t>(p.components[1].samples[i]),
                                              static_cast<uint8_t>(p.components[0].samples[i]),
                                              static_cast<uint8_t>(p.components[3].samples[i])}))
            << i;
      }
    }
}

// --- Failures -------------------------------------------------------------

std::vector<uint8_t> SmallRgb(bool jp2) {
  TJ2kPicture p{16, 8, 1, {}, jp2};
  for (int k = 0; k < 3; ++k) p.components.push_back(Component(Ramp(16, 8, k, 11)));
  return EncodeJ2k(p);
}

TEST(Jpeg2000, UnrecognisedStartsFailWithTheFileTypeText) {
  const std::vector<std::vector<uint8_t>> inputs = {
      {},
      {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x2F},  // code stream start, but only 6 bytes
      {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20},
      {0xFF, 0x4F, 0xFF, 0x52, 0, 0, 0, 0},  // start of code stream without the size marker
      {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0},
  };
  for (const auto& bytes : inputs) {
    SCOPED_TRACE(bytes.size());
    try {
      Load(bytes);
      ADD_FAILURE() << "loaded";
    } catch (const EJpeg2000Error& e) {
      EXPECT_STREQ(e.what(), msg::kJpeg2000UnknownType);
    }
  }
}

// Broken data behind a good start: the decoding-failed text, never a crash;
// and the raster keeps what it held before the failed load.
TEST(Jpeg2000, BrokenDataFailsAndKeepsThePreviousPicture) {
  const uint8_t jp2Start[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  std::vector<uint8_t> jp2Garbage(64, 0x5A);
  std::copy(std::begin(jp2Start), std::end(jp2Start), jp2Garbage.begin());
  const uint8_t j2kStart[] = {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x29};
  std::vector<uint8_t> j2kGarbage(64, 0xA5);
  std::copy(std::begin(j2kStart), std::end(j2kStart), j2kGarbage.begin());
  TJpeg2000Bitmap picture;
  TMemoryStream good(SmallRgb(true));
  picture.LoadFromStream(good);
  const std::vector<uint8_t> before(picture.ScanLine(3), picture.ScanLine(3) + 48);
  for (const auto* bytes : {&jp2Garbage, &j2kGarbage}) {
    TMemoryStream stream(*bytes);
    try {
      picture.LoadFromStream(stream);
      ADD_FAILURE() << "loaded";
    } catch (const EJpeg2000Error& e) {
      EXPECT_STREQ(e.what(), msg::kJpeg2000DecodeFailed);
    }
    ASSERT_EQ(picture.Width(), 16);
    EXPECT_EQ(0, std::memcmp(before.data(), picture.ScanLine(3), before.size()));
  }
}

// A tile-part that claims far more bytes than its tile could need (a fuzzed
// file claimed 3.3 GB in a 74 KB file) is refused before the decoder
// allocates what it claims.
TEST(Jpeg2000, LyingTilePartLengthIsRefused) {
  TJ2kPicture p{64, 64, 1, {}, false};
  p.tileWidth = p.tileHeight = 32;
  for (int k = 0; k < 3; ++k) p.components.push_back(Component(Ramp(64, 64, k, 7)));
  std::vector<uint8_t> bytes = EncodeJ2k(p);
  // The third tile-part's length (Psot) after its SOT marker FF 90 00 0A and tile index.
  static const uint8_t kSot[4] = {0xFF, 0x90, 0x00, 0x0A};
  auto sot = bytes.begin();
  for (int found = 0; found < 3; ++found) {
    sot = std::search(found ? sot + 1 : sot, bytes.end(), std::begin(kSot), std::end(kSot));
    ASSERT_NE(sot, bytes.end());
  }
  const uint8_t lie[4] = {0xC6, 0x00, 0x00, 0x64};
  std::memcpy(&*(sot + 6), lie, 4);
  try {
    Load(bytes);
    ADD_FAILURE() << "loaded";
  } catch (const EJpeg2000Error& e) {
    EXPECT_STREQ(e.what(), msg::kJpeg2000DecodeFailed);
  }
}

// The size in the header is held against the pixel budget before anything is
// decoded, in one tile as in many: a header with no tile data after it gets
// the size error, not a decoding failure after the decoder has taken the
// memory of the whole claimed picture.
TEST(Jpeg2000, HeaderSizeIsCheckedBeforeDecoding) {
  const TPixelBudgetScope budget(4096);
  for (const uint32_t tile : {0u, 32u}) {
    SCOPED_TRACE(testing::Message() << "tile " << tile);
    TJ2kPicture p{100, 100, 1, {}, false, tile, tile};
    for (int k = 0; k < 3; ++k) p.components.push_back(Component(Ramp(100, 100, k, 7)));
    std::vector<uint8_t> bytes = EncodeJ2k(p);
    // The main header alone: cut at the first tile-part (SOT, FF 90 00 0A).
    static const uint8_t kSot[4] = {0xFF, 0x90, 0x00, 0x0A};
    bytes.erase(std::search(bytes.begin(), bytes.end(), std::begin(kSot), std::end(kSot)), bytes.end());
    try {
      Load(bytes);
      ADD_FAILURE() << "loaded";
    } catch (const EPictureTooLarge& e) {
      EXPECT_STREQ(e.what(), "Picture too large: 100 x 100 pixels exceeds the limit of 4096 pixels.");
    }
  }
  // A size within the budget cut into a million tiles of one pixel: the
  // decoder's records of every tile alone would take gigabytes.
  const TPixelBudgetScope wider(uint64_t{1} << 20);
  std::vector<uint8_t> tiles = SmallRgb(false);
  // SIZ after SOC: marker, Lsiz, Rsiz, then Xsiz, Ysiz (bytes 8, 12), the
  // offsets, XTsiz, YTsiz (bytes 24, 28).
  for (const size_t at : {8u, 12u, 24u, 28u}) {
    const uint32_t v = at < 24 ? 1000 : 1;
    for (int k = 0; k < 4; ++k) tiles[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  }
  try {
    Load(tiles);
    ADD_FAILURE() << "loaded";
  } catch (const EJpeg2000Error& e) {
    EXPECT_STREQ(e.what(), msg::kJpeg2000DecodeFailed);
  }
}

// What the decoder would allocate is bounded by the budget too: a picture
// within the pixel budget whose header asks for precincts of 2 x 2 and code
// blocks of 4 x 4 makes the decoder keep records for every few samples. It
// loads under the default budget and is refused under a lowered one.
TEST(Jpeg2000, DecoderMemoryIsBoundedByTheBudget) {
  TJ2kPicture p{256, 256, 1, {}, false};
  p.precinct = 2;
  p.codeBlock = 4;
  for (int k = 0; k < 3; ++k) p.components.push_back(Component(Ramp(256, 256, k, 5)));
  const std::vector<uint8_t> bytes = EncodeJ2k(p);
  const TJpeg2000Bitmap loaded = Load(bytes);
  ASSERT_EQ(loaded.Width(), 256);
  EXPECT_EQ(loaded.ScanLine(1)[2], p.components[0].samples[256]);
  const TPixelBudgetScope budget(uint64_t{1} << 20);
  try {
    Load(bytes);
    ADD_FAILURE() << "loaded";
  } catch (const EJpeg2000Error& e) {
    EXPECT_STREQ(e.what(), msg::kJpeg2000DecodeFailed);
  }
}

// Every cut of a good file either loads (the decoder keeps what is there) or
// fails with one of our texts.
TEST(Jpeg2000, TruncatedFilesLoadWhatIsThereOrFailCleanly) {
  for (const bool jp2 : {true, false}) {
    const std::vector<uint8_t> bytes = SmallRgb(jp2);
    for (size_t cut = 0; cut < bytes.size(); cut += 3) {
      SCOPED_TRACE(cut);
      const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
      try {
        const TJpeg2000Bitmap j2k = Load(part);
        EXPECT_EQ(j2k.Width(), 16);
      } catch (const EJpeg2000Error& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text == msg::kJpeg2000UnknownType || text == msg::kJpeg2000DecodeFailed) << text;
      }
    }
  }
}

// The picture may sit inside a larger stream: loading starts at the stream's
// position and reads nothing before it.
TEST(Jpeg2000, LoadsFromTheStreamsPosition) {
  std::vector<uint8_t> bytes(37, 0xEE);
  const std::vector<uint8_t> file = SmallRgb(true);
  bytes.insert(bytes.end(), file.begin(), file.end());
  TMemoryStream stream(bytes);
  stream.SetPosition(37);
  TJpeg2000Bitmap picture;
  picture.LoadFromStream(stream);
  EXPECT_EQ(picture.Width(), 16);
  EXPECT_GT(stream.Position(), 37);
  EXPECT_LE(stream.Position(), static_cast<int64_t>(bytes.size()));
}

TEST(Jpeg2000, RegisteredForItsThreeExtensions) {
  register_all_formats();
  for (const char* ext : {"jp2", "j2k", "jpc", "JP2"})
    EXPECT_EQ(GetFileFormats().FindByExtension(ext), &TJpeg2000Bitmap::StaticClass()) << ext;
}

// --- Saving ---------------------------------------------------------------

TEST(Jpeg2000, LosslessSaveRoundTripsEveryByte) {
  struct TCase {
    TPixelFormat format;
    int32_t width, height;
  };
  const TCase cases[] = {{TPixelFormat::pf24bit, 61, 40},
                         {TPixelFormat::pf32bit, 33, 17},
                         {TPixelFormat::pf24bit, 1, 1},
                         {TPixelFormat::pf24bit, 3, 200}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << PixelFormatBits(c.format) << " bits " << c.width << "x" << c.height);
    TJpeg2000Bitmap original;
    original.Assign(test::PatternBitmap(c.width, c.height, c.format, 7));
    original.LosslessSave = true;
    TMemoryStream stream;
    original.SaveToStream(stream);
    stream.SetPosition(0);
    TJpeg2000Bitmap loaded;
    loaded.LoadFromStream(stream);
    ASSERT_EQ(loaded.PixelFormat(), c.format);
    ASSERT_EQ(loaded.Width(), c.width);
    ASSERT_EQ(loaded.Height(), c.height);
    EXPECT_EQ(loaded.AlphaMode(), c.format == TPixelFormat::pf32bit ? TAlphaMode::amStraight : TAlphaMode::amNone);
    const size_t rowBytes = static_cast<size_t>(c.width) * PixelFormatBits(c.format) / 8;
    for (int32_t y = 0; y < c.height; ++y)
      ASSERT_EQ(0, std::memcmp(loaded.ScanLine(y), original.ScanLine(y), rowBytes)) << "row " << y;
  }
}

// A palette raster is saved through a 24-bit copy: the colours survive.
TEST(Jpeg2000, PaletteRasterIsSavedInColour) {
  TJpeg2000Bitmap original;
  original.Assign(test::PatternBitmap(20, 10, TPixelFormat::pf8bit, 3));
  original.LosslessSave = true;
  TMemoryStream stream;
  original.SaveToStream(stream);
  stream.SetPosition(0);
  TJpeg2000Bitmap loaded;
  loaded.LoadFromStream(stream);
  ASSERT_EQ(loaded.PixelFormat(), TPixelFormat::pf24bit);
  const test::TDiff d = test::Compare(test::ToRgb(loaded), test::ToRgb(original), 0);
  EXPECT_TRUE(d.sameSize);
  EXPECT_EQ(d.fractionOver, 0);
}

// Lossy saving: smaller than lossless, higher quality larger, and close to the
// original picture.
TEST(Jpeg2000, LossySaveFollowsTheQuality) {
  TJpeg2000Bitmap original;
  original.Assign(test::PatternBitmap(128, 96, TPixelFormat::pf24bit, 5));
  auto saved = [&](bool lossless, int quality) {
    original.LosslessSave = lossless;
    original.SaveQuality = quality;
    TMemoryStream stream;
    original.SaveToStream(stream);
    return stream.TakeBytes();
  };
  const std::vector<uint8_t> lossless = saved(true, 80), q80 = saved(false, 80), q20 = saved(false, 20);
  EXPECT_LT(q80.size(), lossless.size());
  EXPECT_LT(q20.size(), q80.size());
  const TJpeg2000Bitmap loaded = Load(q80);
  const test::TDiff d = test::Compare(test::ToRgb(loaded), test::ToRgb(original), 64);
  EXPECT_TRUE(d.sameSize);
  EXPECT_LT(d.meanDiff, 20.0);
}

TEST(Jpeg2000, SavingAnEmptyPictureFails) {
  TJpeg2000Bitmap empty;
  TMemoryStream stream;
  try {
    empty.SaveToStream(stream);
    ADD_FAILURE() << "saved";
  } catch (const EJpeg2000Error& e) {
    EXPECT_STREQ(e.what(), msg::kJpeg2000CreateFailed);
  }
}

// --- Files from OpenJPEG's command-line encoder ----------------------------

// Pictures written by opj_compress with the options real files use (tiles,
// irreversible wavelet, rate limits, progression orders, precincts,
// subsampling), loaded by us and by opj_decompress: the same library decodes
// both, so the samples must be identical.
TEST(Jpeg2000, FilesFromTheReferenceEncoderMatchItsDecoder) {
  const std::string compress = test::FindProgram("opj_compress"), decompress = test::FindProgram("opj_decompress");
  if (compress.empty() || decompress.empty())
    GTEST_SKIP() << "opj_compress/opj_decompress not installed (libopenjp2-tools)";
  test::TTempDir dir;
  // A 24-bit picture with some structure, written as PPM.
  const TBitmap source = test::PatternBitmap(301, 203, TPixelFormat::pf24bit, 11);
  {
    std::vector<uint8_t> ppm;
    const std::string header = "P6\n301 203\n255\n";
    ppm.assign(header.begin(), header.end());
    for (int32_t y = 0; y < 203; ++y)
      for (int32_t x = 0; x < 301; ++x) {
        const uint8_t* p = source.ScanLine(y) + x * 3;
        ppm.insert(ppm.end(), {p[2], p[1], p[0]});
      }
    test::WriteFile(dir / "in.ppm", ppm);
  }
  struct TCase {
    const char* name;
    std::vector<std::string> options;
  };
  const TCase cases[] = {
      {"plain.jp2", {}},
      {"tiles.jp2", {"-t", "64,48"}},
      {"lossy.j2k", {"-I", "-r", "20"}},
      {"layers-rpcl.jp2", {"-r", "40,10,1", "-p", "RPCL", "-t", "128,128"}},
      {"precincts.jpc", {"-c", "[64,64],[32,32]", "-b", "16,16", "-n", "4"}},
      {"sop-eph.j2k", {"-SOP", "-EPH", "-t", "100,100"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-i", (dir / "in.ppm").string(), "-o", (dir / c.name).string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(test::RunProcess(compress, args).status, 0);
    ASSERT_EQ(test::RunProcess(decompress, {"-i", (dir / c.name).string(), "-o", (dir / "out.ppm").string()}).status,
              0);
    // The decoder's PPM: a header (with a comment), then the samples.
    const std::vector<uint8_t> ppm = test::ReadFile(dir / "out.ppm");
    const size_t samples = 301u * 203u * 3u;
    ASSERT_GT(ppm.size(), samples);
    const TJpeg2000Bitmap ours = Load(test::ReadFile(dir / c.name));
    ASSERT_EQ(ours.Width(), 301);
    ASSERT_EQ(ours.Height(), 203);
    const test::TRgbImage rgb = test::ToRgb(ours);
    ASSERT_EQ(rgb.rgb.size(), samples);
    EXPECT_EQ(0, std::memcmp(rgb.rgb.data(), ppm.data() + (ppm.size() - samples), samples));
  }
}

}  // namespace
}  // namespace kelprix
