// The row converters behind TColorManager::TransferRow: one table per family,
// each case a source row, the descriptions and the target bytes it must give.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "color/colormanager.h"
#include "color/rowswap_p.h"
#include "platform/exceptions.h"
#include "platform/messages.h"

namespace kelprix {
namespace {

using TBytes = std::vector<uint8_t>;

// Keeping the target bytes from before the call lets a case show which bytes the converter leaves
// alone.
struct TCase {
  const char* name;
  TColorModel source, target;
  uint8_t s, t;
  TConvertOptions sourceOptions, targetOptions;
  std::vector<TBytes> planes;  // one buffer: interleaved
  uint32_t count;
  // The mask has one bit per pixel, with the most significant bit for pixel 0. Only selected
  // pixels are written, and only they consume source samples: mask 0x40 sends the first source
  // pixel to target pixel 1.
  uint8_t mask;
  TBytes before;  // target bytes before the call
  TBytes after;   // target bytes after it
};

// Runs one case on a fresh manager. A throw from TransferRow would fail the test, so every case is
// expected to get through selection.
void Check(const TCase& c) {
  SCOPED_TRACE(c.name);
  TColorManager m;
  m.SetSourceColorModel(c.source);
  m.SetTargetColorModel(c.target);
  m.SetSourceSampleBits(c.s);
  m.SetTargetSampleBits(c.t);
  m.SetSourceOptions(c.sourceOptions);
  m.SetTargetOptions(c.targetOptions);
  std::vector<const uint8_t*> sources;
  // One pointer makes an interleaved row; several make one plane each.
  for (const TBytes& p : c.planes) sources.push_back(p.data());
  TBytes target = c.before;
  m.TransferRow(TSampleSources(sources), target.data(), c.count, c.mask);
  EXPECT_EQ(target, c.after);
}

// Selects all eight pixels that a mask byte covers.
const uint8_t kAll = 0xFF;

TEST(Converters, PackedIndicesAndGray) {
  // Five 4-bit pixels copy the last byte whole, padding nibble included. 2 to 4 bits multiplies by
  // 5, so 0x1B (values 0 1 2 3) gives 0 5 10 15. 8 to 4 divides by 17 and drops the fraction, so
  // 16 gives 0.
  const TCase cases[] = {
      {"4->4 copies the odd row's last nibble",
       cmIndexed,
       cmIndexed,
       4,
       4,
       0,
       0,
       {{0x12, 0x34, 0x5F}},
       5,
       kAll,
       {0, 0, 0},
       {0x12, 0x34, 0x5F}},
      {"2->4 scales 0 1 2 3", cmIndexed, cmIndexed, 2, 4, 0, 0, {{0x1B}}, 4, kAll, {0, 0}, {0x05, 0xAF}},
      {"1->8 mask AA",
       cmGray,
       cmGray,
       1,
       8,
       0,
       0,
       {{0xB0}},
       8,
       0xAA,
       TBytes(8, 0x77),
       {0xFF, 0x77, 0x00, 0x77, 0xFF, 0x77, 0xFF, 0x77}},
      {"8->1 keeps the other bits", cmGray, cmIndexed, 8, 1, 0, 0, {{255, 0, 255}}, 3, kAll, {0x1F}, {0xBF}},
      {"8->4 scales down", cmIndexed, cmIndexed, 8, 4, 0, 0, {{255, 17, 16}}, 3, kAll, {0, 0}, {0xF1, 0x00}},
      {"8->8 mask 0F consumes only selected",
       cmIndexed,
       cmIndexed,
       8,
       8,
       0,
       0,
       {{1, 2, 3, 4}},
       8,
       0x0F,
       TBytes(8, 9),
       {9, 9, 9, 9, 1, 2, 3, 4}},
      {"3-bit fields straddle bytes",
       cmGray,
       cmGray,
       3,
       8,
       0,
       0,
       {{0b00110011, 0b10000000}},
       3,
       kAll,
       {0, 0, 0},
       {36, 145, 255}},
  };
  // In the 1-bit masked case, 0xB0 starts with 1 0 1 1, and those four bits land in pixels 0, 2, 4
  // and 6. 8 to 1 writes 1 0 1 into the top three bits and keeps the low five bits of 0x1F, giving
  // 0xBF. The 3-bit fields 1, 4 and 7 become 36, 145 and 255: each is multiplied by 255 / 7 and
  // the fraction dropped.
  for (const TCase& c : cases) Check(c);
}

TEST(Converters, GrayAndIndexed16) {
  // 16 to 8 is value * 255 / 65535, in effect a division by 257: 0x1234 gives 18 and 0xFF00 gives
  // 254. 8 to 16 multiplies by 257, so 0x12 becomes 0x1212. Gray-alpha keeps the gray sample and
  // skips the alpha sample.
  const TCase cases[] = {
      // The stored bytes 0x34, 0x12 are big-endian 0x3412: 0x3412 * 255 div 65535 = 51.
      {"16->8 swapped", cmGray, cmGray, 16, 8, cvByteSwap, 0, {{0x34, 0x12}}, 1, kAll, {0}, {51}},
      {"16->8 little-endian", cmGray, cmGray, 16, 8, 0, 0, {{0x34, 0x12}}, 1, kAll, {0}, {18}},
      {"8->16 times 257", cmGray, cmGray, 8, 16, cvByteSwap, 0, {{0x12}}, 1, kAll, {0, 0}, {0x12, 0x12}},
      {"16->16 swapped", cmGray, cmGray, 16, 16, cvByteSwap, 0, {{1, 2}}, 1, kAll, {0, 0}, {2, 1}},
      {"gray alpha drops alpha", cmGrayAlpha, cmGray, 8, 8, 0, 0, {{10, 200, 20, 201}}, 2, kAll, {0, 0}, {10, 20}},
      {"gray alpha 16->8",
       cmGrayAlpha,
       cmGray,
       16,
       8,
       0,
       0,
       {{0, 0xFF, 9, 9, 0, 0x80, 9, 9}},
       2,
       kAll,
       {0, 0},
       {254, 127}},
      {"indexed 16 copy", cmIndexed, cmIndexed, 16, 16, 0, 0, {{1, 2, 3, 4}}, 2, kAll, {0, 0, 0, 0}, {1, 2, 3, 4}},
      {"indexed 16 swap, mask",
       cmIndexed,
       cmIndexed,
       16,
       16,
       cvByteSwap,
       0,
       {{1, 2, 3, 4}},
       2,
       0x40,
       {9, 9, 9, 9},
       {9, 9, 2, 1}},
      {"indexed 16 to 4",
       cmIndexed,
       cmIndexed,
       16,
       4,
       0,
       0,
       {{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80}},
       3,
       kAll,
       {0, 0},
       {0xF0, 0x70}},
      {"indexed 2 to 16 swapped",
       cmIndexed,
       cmIndexed,
       2,
       16,
       cvByteSwap,
       0,
       {{0x6C}},
       2,
       kAll,
       {0, 0, 0, 0},
       {0x55, 0x55, 0xAA, 0xAA}},
  };
  // 0x8000 at 4 bits is 7, since 7.5 loses its fraction. 2-bit values 1 and 2 reach 0x5555 and
  // 0xAAAA at 16 bits, which are the same bytes in either order. With mask 0x40 the first source
  // word goes, swapped, into the second target word.
  for (const TCase& c : cases) Check(c);
}

TEST(Converters, RGBFamily) {
  // Red and blue are copied or exchanged, and alpha is dropped when the target has none. A BGRA
  // target keeps its own alpha byte when the source has no alpha. Target gamma maps 128 to 186 in
  // the colour channels but leaves alpha at 128.
  const TCase cases[] = {
      {"fresh manager RGB -> BGR", cmRGB, cmBGR, 8, 8, 0, 0, {{10, 20, 30}}, 1, kAll, {0, 0, 0}, {30, 20, 10}},
      {"RGB -> RGB", cmRGB, cmRGB, 8, 8, 0, 0, {{10, 20, 30}}, 1, kAll, {0, 0, 0}, {10, 20, 30}},
      {"BGR -> RGB", cmBGR, cmRGB, 8, 8, 0, 0, {{10, 20, 30}}, 1, kAll, {0, 0, 0}, {30, 20, 10}},
      {"gamma on color, not alpha",
       cmRGBA,
       cmBGRA,
       8,
       8,
       0,
       cvApplyGamma,
       {{128, 0, 255, 128}},
       1,
       kAll,
       {0, 0, 0, 0},
       {255, 0, 186, 128}},
      {"RGBA -> BGR drops alpha",
       cmRGBA,
       cmBGR,
       8,
       8,
       0,
       0,
       {{1, 2, 3, 4, 5, 6, 7, 8}},
       2,
       kAll,
       TBytes(6, 0),
       {3, 2, 1, 7, 6, 5}},
      {"RGB -> BGRA keeps target alpha", cmRGB, cmBGRA, 8, 8, 0, 0, {{1, 2, 3}}, 1, kAll, {0, 0, 0, 77}, {3, 2, 1, 77}},
      {"planes", cmRGB, cmBGR, 8, 8, 0, 0, {{1, 4}, {2, 5}, {3, 6}}, 2, kAll, TBytes(6, 0), {3, 2, 1, 6, 5, 4}},
      {"planes with alpha", cmRGBA, cmRGBA, 8, 8, 0, 0, {{1}, {2}, {3}, {4}}, 1, kAll, TBytes(4, 0), {1, 2, 3, 4}},
      {"mask skips target, consumes nothing",
       cmRGB,
       cmBGR,
       8,
       8,
       0,
       0,
       {{1, 2, 3}},
       2,
       0x40,
       TBytes(6, 9),
       {9, 9, 9, 3, 2, 1}},
      {"16 -> 8 swapped",
       cmRGB,
       cmBGR,
       16,
       8,
       cvByteSwap,
       0,
       {{0xFF, 0xFF, 0x80, 0x00, 0x00, 0xFF}},
       1,
       kAll,
       {0, 0, 0},
       {0, 127, 255}},
      {"16 -> 8 little-endian",
       cmRGB,
       cmBGR,
       16,
       8,
       0,
       0,
       {{0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x00}},
       1,
       kAll,
       {0, 0, 0},
       {0, 127, 255}},
      {"8 -> 16 swapped out",
       cmRGBA,
       cmRGBA,
       8,
       16,
       cvByteSwap,
       0,
       {{1, 2, 3, 4}},
       1,
       kAll,
       TBytes(8, 0),
       {1, 1, 2, 2, 3, 3, 4, 4}},
      {"16 -> 16 swapped",
       cmBGR,
       cmRGB,
       16,
       16,
       cvByteSwap,
       0,
       {{1, 2, 3, 4, 5, 6}},
       1,
       kAll,
       TBytes(6, 0),
       {6, 5, 4, 3, 2, 1}},
      {"4-bit samples: no converter writes", cmRGB, cmBGR, 4, 8, 0, 0, {{0x12, 0x34}}, 1, kAll, {9, 9, 9}, {9, 9, 9}},
  };
  // With byte swap, 0x00FF is below one level and gives 0, and 0x8000 gives 127. Byte-swapped 8 to
  // 16 output stores each value in both bytes. A 4-bit RGB source gets through TransferRow with no
  // exception yet leaves the target untouched.
  for (const TCase& c : cases) Check(c);
}

TEST(Converters, CMYKLabAndYCC) {
  // With K at 0 each channel is 255 minus its ink, and full K gives black whatever the inks.
  // Planar C 10, M 20, Y 30 give R 245, G 235, B 225, stored in BGRA order with alpha kept.
  const TCase cases[] = {
      {"CMYK K full is black", cmCMYK, cmBGR, 8, 8, 0, 0, {{0, 0, 0, 255}}, 1, kAll, {9, 9, 9}, {0, 0, 0}},
      {"CMYK K 0 inverts", cmCMYK, cmRGB, 8, 8, 0, 0, {{10, 20, 30, 0}}, 1, kAll, {0, 0, 0}, {245, 235, 225}},
      {"CMYK planes, BGRA alpha untouched",
       cmCMYK,
       cmBGRA,
       8,
       8,
       0,
       0,
       {{10}, {20}, {30}, {0}},
       1,
       kAll,
       {0, 0, 0, 66},
       {225, 235, 245, 66}},
      // X = 0x8000, K = 0x8000: e = 16384, f = 49152 * 255 div 65535 = 191.
      {"CMYK 16 -> 8",
       cmCMYK,
       cmRGB,
       16,
       8,
       0,
       0,
       {{0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80}},
       1,
       kAll,
       {0, 0, 0},
       {64, 64, 64}},
      // Inks 0x00FF stored most significant first are nearly none, not full.
      {"CMYK 16 -> 8 big-endian",
       cmCMYK,
       cmBGR,
       16,
       8,
       cvByteSwap,
       0,
       {{0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0}},
       1,
       kAll,
       {0, 0, 0},
       {255, 255, 255}},
      {"CMYK 16 -> 16 big-endian planes",
       cmCMYK,
       cmRGB,
       16,
       16,
       cvByteSwap,
       0,
       {{0x80, 0}, {0, 0}, {0xFF, 0xFF}, {0, 0}},
       1,
       kAll,
       TBytes(6, 0),
       {0xFF, 0x7F, 0xFF, 0xFF, 0, 0}},
      {"CMYK 8 -> 16",
       cmCMYK,
       cmRGB,
       8,
       16,
       0,
       0,
       {{0, 255, 0, 0}},
       1,
       kAll,
       TBytes(6, 0),
       {0xFF, 0xFF, 0, 0, 0xFF, 0xFF}},
      {"Lab white", cmCIELab, cmBGR, 8, 8, 0, 0, {{100, 0, 0}}, 1, kAll, {0, 0, 0}, {255, 255, 255}},
      {"Lab black", cmCIELab, cmRGB, 8, 8, 0, 0, {{0, 0, 0}}, 1, kAll, {9, 9, 9}, {0, 0, 0}},
      {"Lab byte range and offset",
       cmCIELab,
       cmRGB,
       8,
       8,
       cvLabByteRange | cvLabChromaOffset,
       0,
       {{255, 128, 128}},
       1,
       kAll,
       {0, 0, 0},
       {255, 255, 255}},
      {"YCbCr neutral", cmYCbCr, cmBGR, 8, 8, 0, 0, {{128, 128, 128}}, 1, kAll, {0, 0, 0}, {128, 128, 128}},
      // R = 76 + 178, G = 76 + 15 - 91, B = 76 - 76.
      {"YCbCr red", cmYCbCr, cmRGB, 8, 8, 0, 0, {{76, 85, 255}}, 1, kAll, {0, 0, 0}, {254, 0, 0}},
      {"YCbCr planes to BGR", cmYCbCr, cmBGR, 8, 8, 0, 0, {{76}, {85}, {255}}, 1, kAll, {0, 0, 0}, {0, 0, 254}},
      {"PhotoYCC neutral", cmPhotoYCC, cmBGR, 8, 8, 0, 0, {{90, 156, 137}}, 1, kAll, {0, 0, 0}, {90, 90, 90}},
      // Each sample scaled to 127 first: R = 127 - 1, G = 127 + 0 + 1, B = 127 - 2.
      {"YCbCr 16 -> 8",
       cmYCbCr,
       cmRGB,
       16,
       8,
       0,
       0,
       {{0, 0x80, 0, 0x80, 0, 0x80}},
       1,
       kAll,
       {0, 0, 0},
       {126, 128, 125}},
      {"YCbCr 8 -> 16",
       cmYCbCr,
       cmRGB,
       8,
       16,
       0,
       0,
       {{128, 128, 128}},
       1,
       kAll,
       TBytes(6, 0),
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
      // y = 1.3584 * 10000, c1 = c2 = 0: all three 13584 (0x3510).
      {"YCC 16 -> 16",
       cmPhotoYCC,
       cmRGB,
       16,
       16,
       0,
       0,
       {{0x10, 0x27, 0x9C, 0x9C, 0x89, 0x89}},
       1,
       kAll,
       TBytes(6, 0),
       {0x10, 0x35, 0x10, 0x35, 0x10, 0x35}},
  };
  // The 16-bit CMYK planes are read big-endian (C 0x8000, Y 0xFFFF) but written little-endian,
  // since no target byte swap is set, so red 0x7FFF comes out as FF 7F. PhotoYCC's neutral chroma
  // is 156 and 137, so Y 90 gives gray 90.
  for (const TCase& c : cases) Check(c);
}

// CIE L*a*b* (D50) to sRGB with its curve, 8 and 16-bit, in every stored form
// the readers use. Expected values: ImageMagick's for the grays (convert
// -size 1x1 xc:"cielab(L,0,0)" -colorspace sRGB -depth 16 txt:-), Little CMS's
// transicc -i '*Lab' -o '*sRGB' -t1 for the colours (ImageMagick takes Lab
// relative to D65 and differs there by a few levels). Within one level.
TEST(Converters, LabIsD50ThroughTheSrgbCurve) {
  struct TLabCase {
    const char* name;
    uint8_t bits;
    TConvertOptions options;
    TBytes planes[3];
    double rgb[3];  // 0..255
  } cases[] = {
      {"8-bit L* 50", 8, 0, {{50}, {0}, {0}}, {118.91, 118.91, 118.91}},
      {"8-bit L* 25", 8, 0, {{25}, {0}, {0}}, {59.29, 59.29, 59.29}},
      {"8-bit byte range, offset: L* 74.9",
       8,
       cvLabByteRange | cvLabChromaOffset,
       {{191}, {128}, {128}},
       {184.33, 184.33, 184.33}},
      {"8-bit signed chroma 50 40 -30", 8, 0, {{50}, {40}, {226}}, {165.28, 91.26, 171.10}},
      {"8-bit offset chroma 60 -40 30", 8, cvLabChromaOffset, {{60}, {88}, {158}}, {73.76, 162.32, 88.31}},
      // L* 0x8000 of 0xFFFF is 50.0008, a* = b* = 0 at 0x8000.
      {"16-bit mid gray, big-endian",
       16,
       cvByteSwap | cvLabByteRange | cvLabChromaOffset,
       {{0x80, 0x00}, {0x80, 0x00}, {0x80, 0x00}},
       {118.92, 118.92, 118.92}},
      {"16-bit mid gray, little-endian",
       16,
       cvLabByteRange | cvLabChromaOffset,
       {{0x00, 0x80}, {0x00, 0x80}, {0x00, 0x80}},
       {118.92, 118.92, 118.92}},
      // Signed a*, b* in 256ths: 20 = 0x1400, -50 = 0xCE00; L* 40 = 0x6666 of 0xFFFF.
      {"16-bit signed chroma 40 20 -50",
       16,
       cvByteSwap | cvLabByteRange,
       {{0x66, 0x66}, {0x14, 0x00}, {0xCE, 0x00}},
       {84.85, 85.35, 177.13}},
  };
  for (const TLabCase& c : cases) {
    for (const uint8_t t : {8, 16}) {
      SCOPED_TRACE(std::string(c.name) + (t == 8 ? " to 8 bits" : " to 16 bits"));
      TColorManager m;
      m.SetSourceColorModel(cmCIELab);
      m.SetTargetColorModel(cmRGB);
      m.SetSourceSampleBits(c.bits);
      m.SetTargetSampleBits(t);
      m.SetSourceOptions(c.options);
      // Interleaved and planar sources give the same.
      TBytes interleaved;
      // One or two bytes per sample.
      const size_t sampleBytes = c.bits / 8;
      // Builds L*, a*, b* for each pixel from the three planes, one sample of each in turn.
      for (size_t i = 0; i < c.planes[0].size(); i += sampleBytes)
        for (const TBytes& p : c.planes)
          interleaved.insert(interleaved.end(), p.begin() + i, p.begin() + i + sampleBytes);
      for (const bool planar : {false, true}) {
        TBytes target(6, 0);
        if (planar)
          m.TransferRow({c.planes[0].data(), c.planes[1].data(), c.planes[2].data()}, target.data(), 1, kAll);
        else
          m.TransferRow({interleaved.data()}, target.data(), 1, kAll);
        for (int k = 0; k < 3; ++k) {
          // 16-bit results are read little-endian and divided by 257, putting them on the 0..255
          // scale of the expected values.
          const double got = t == 8 ? target[k] : (target[2 * k] | (target[2 * k + 1] << 8)) / 257.0;
          EXPECT_NEAR(got, c.rgb[k], 1.0) << "channel " << k << (planar ? " planar" : " interleaved");
        }
      }
    }
  }
}

// A masked Lab row converts the selected pixels only and consumes no samples
// for the others; rows longer than one batch convert throughout.
TEST(Converters, LabMaskAndLongRows) {
  TColorManager m;
  m.SetSourceColorModel(cmCIELab);
  m.SetTargetColorModel(cmBGRA);
  m.SetTargetSampleCount(4);
  m.SetSourceOptions(cvLabByteRange | cvLabChromaOffset);
  // Two source pixels: white, then black (L* 0 with neutral chroma).
  const TBytes source = {255, 128, 128, 0, 128, 128};
  TBytes target(16, 7);
  // Mask 0x50 selects pixels 1 and 3, which take the first and second source pixels. Pixels 0 and
  // 2, and every alpha byte, keep their 7.
  m.TransferRow({source.data()}, target.data(), 4, 0x50);
  EXPECT_EQ(target, (TBytes{7, 7, 7, 7, 255, 255, 255, 7, 7, 7, 7, 7, 0, 0, 0, 7}));

  const uint32_t count = 1000;
  TBytes white(3 * count);
  // White in byte range with offset chroma: L* 255, and a* and b* 128.
  for (uint32_t i = 0; i < count; ++i) white[3 * i] = 255, white[3 * i + 1] = white[3 * i + 2] = 128;
  TBytes row(4 * count, 0);
  m.TransferRow({white.data()}, row.data(), count, kAll);
  // Green is checked at every pixel, so a batch boundary anywhere in the 1000 would show.
  for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(row[4 * i + 1], 255) << i;
}

// The block-copy and word-swap paths must give what the per-pixel loop gives,
// for every row length (tails of the four-pixel loop included).
TEST(Converters, FastPathsMatchThePlainLoop) {
  std::mt19937 random(5);
  for (uint32_t count = 0; count < 40; ++count) {
    SCOPED_TRACE(count);
    // Four bytes per pixel plus one, enough for every path's source.
    TBytes in(count * 4 + 1);
    for (uint8_t& b : in) b = static_cast<uint8_t>(random());
    struct TPath {
      TColorModel source, target;
      unsigned inStep, outStep;
      bool exchange;
    } paths[] = {{cmRGB, cmBGR, 3, 3, true},
                 {cmBGR, cmBGR, 3, 3, false},
                 {cmRGBA, cmRGBA, 4, 4, false},
                 {cmRGBA, cmBGRA, 4, 4, true},
                 {cmBGRA, cmRGB, 4, 3, true}};
    for (const TPath& p : paths) {
      TColorManager m;
      m.SetSourceColorModel(p.source);
      m.SetTargetColorModel(p.target);
      // The extra 0xEE byte sits past the row, so comparing the whole buffer catches any write
      // beyond it.
      TBytes fast(count * p.outStep + 1, 0xEE);
      m.TransferRow({in.data()}, fast.data(), count, 0xFF);
      TBytes plain(count * p.outStep + 1, 0xEE);
      for (uint32_t i = 0; i < count; ++i)
        for (unsigned k = 0; k < p.outStep; ++k) {
          // An exchange swaps channels 0 and 2. Channel 1 and a fourth channel are copied
          // straight, and a 3-byte target drops the fourth.
          const unsigned from = p.exchange && (k == 0 || k == 2) ? 2 - k : k;
          plain[i * p.outStep + k] = in[i * p.inStep + from];
        }
      EXPECT_EQ(fast, plain);
    }
  }
}

// Each form of the red-blue exchange (shuffle, words, plain) gives the same
// bytes, whatever the processor picks for the converters.
TEST(Converters, EveryRedBlueExchangeAgrees) {
  using TSwap = void (*)(const uint8_t*, uint8_t*, uint32_t);
  const struct {
    const char* name;
    TSwap swap, plain;
    unsigned size;
  } forms[] = {
      {"3 dispatch", detail::SwapRedBlue3, detail::SwapRedBlue3Plain, 3},
      {"3 words", detail::SwapRedBlue3Words, detail::SwapRedBlue3Plain, 3},
      {"4 dispatch", detail::SwapRedBlue4, detail::SwapRedBlue4Plain, 4},
      {"4 words", detail::SwapRedBlue4Words, detail::SwapRedBlue4Plain, 4},
  };
  std::mt19937 random(8);
  for (const auto& f : forms) {
    for (uint32_t count = 0; count < 70; ++count) {
      SCOPED_TRACE(testing::Message() << f.name << " " << count);
      TBytes in(count * f.size);
      for (uint8_t& b : in) b = static_cast<uint8_t>(random());
      // Exact-size heap buffers: the sanitizer build catches a wide store past the row.
      auto out = std::make_unique<uint8_t[]>(in.size() + 1);
      auto expected = std::make_unique<uint8_t[]>(in.size() + 1);
      // The same input goes through the form under test and through the plain loop, and only the
      // row's bytes are compared.
      f.swap(in.data(), out.get(), count);
      f.plain(in.data(), expected.get(), count);
      EXPECT_EQ(0, std::memcmp(out.get(), expected.get(), in.size()));
    }
  }
}

// Interleaving 8-bit planes gives the plain loop's bytes in every form, and
// the planar RGB converters that use it agree with the interleaved ones.
TEST(Converters, EveryPlaneInterleaveAgrees) {
  std::mt19937 random(9);
  for (uint32_t count = 0; count < 70; ++count) {
    SCOPED_TRACE(count);
    TBytes planes[4];
    for (TBytes& p : planes) {
      p.resize(count);
      for (uint8_t& b : p) b = static_cast<uint8_t>(random());
    }
    for (const unsigned samples : {3u, 4u}) {
      // Exact-size heap buffers: the sanitizer build catches a wide store past the row.
      auto out = std::make_unique<uint8_t[]>(count * samples + 1);
      auto expected = std::make_unique<uint8_t[]>(count * samples + 1);
      if (samples == 3) {
        detail::InterleavePlanes3(planes[0].data(), planes[1].data(), planes[2].data(), out.get(), count);
        detail::InterleavePlanes3Plain(planes[0].data(), planes[1].data(), planes[2].data(), expected.get(), count);
      } else {
        detail::InterleavePlanes4(planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data(), out.get(),
                                  count);
        detail::InterleavePlanes4Plain(planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data(),
                                       expected.get(), count);
      }
      EXPECT_EQ(0, std::memcmp(out.get(), expected.get(), count * samples));
      // Sample 1 of each pixel comes from plane 1, which checks the plain form against the planes
      // themselves.
      for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(expected[i * samples + 1], planes[1][i]);
      // The converters: planes in, the same pixels as from interleaved samples.
      for (const TColorModel target : {cmBGR, cmRGB, cmBGRA, cmRGBA}) {
        const bool alpha = target == cmBGRA || target == cmRGBA;
        // Three samples pair only with targets without alpha, and four only with targets that have
        // it.
        if (alpha != (samples == 4)) continue;
        TColorManager m;
        m.SetSourceColorModel(alpha ? cmRGBA : cmRGB);
        m.SetSourceSampleCount(static_cast<uint8_t>(samples));
        m.SetTargetColorModel(target);
        m.SetTargetSampleCount(static_cast<uint8_t>(samples));
        TBytes viaPlanes(count * samples + 1), viaPixels(count * samples + 1);
        const uint8_t* sources[4] = {planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data()};
        // Planar input, one pointer per sample.
        m.TransferRow(TSampleSources(sources, samples), viaPlanes.data(), count, 0xFF);
        // One pointer: the same pixels as interleaved bytes.
        m.TransferRow({expected.get()}, viaPixels.data(), count, 0xFF);
        EXPECT_EQ(viaPlanes, viaPixels);
      }
    }
  }
}

TEST(Converters, BoundedTransferRowRefusesShortBuffers) {
  TColorManager m;
  const TBytes in(9, 1);
  TBytes out(8, 0);
  const std::span<const uint8_t> planes[] = {in};
  try {
    // RGB to BGR needs 3 pixels × 3 bytes = 9 target bytes. Only 8 are given, so the call raises.
    m.TransferRow(planes, out, 3, 0xFF);
    FAIL();
  } catch (const EColorConversionError& e) {
    EXPECT_STREQ(e.what(), "Color conversion failed. A row buffer holds 8 bytes, 9 are needed.");
  }
  // The check comes before any write, so the target keeps its zeros.
  EXPECT_EQ(out, TBytes(8, 0));
  const std::span<const uint8_t> shortPlanes[] = {std::span<const uint8_t>(in).first(8)};
  TBytes room(9, 0);
  // A source of 8 bytes is short in the same way and also raises.
  EXPECT_THROW(m.TransferRow(shortPlanes, room, 3, 0xFF), EColorConversionError);
  m.TransferRow(planes, room, 3, 0xFF);
  // With both sides at 9 bytes the row converts. All-1 pixels read the same after the red-blue
  // exchange.
  EXPECT_EQ(room, TBytes(9, 1));
}

}  // namespace
}  // namespace kelprix
