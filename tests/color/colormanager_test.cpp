// The Color manager's descriptions, converter selection, pixel formats,
// gamma, chroma and palette builders.
#include "color/colormanager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/exceptions.h"
#include "platform/messages.h"

namespace kelprix {
namespace {

// Runs `action` and returns the EColorConversionError text, or "" when it did not raise.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EColorConversionError& e) {
    return e.what();
  }
  return "";
}

// The border cases bracket depths from 1 to 16 bits and sample counts from 1 to 4.
TEST(ColorManager, PropertySettersCheckTheirRange) {
  struct TCase {
    const char* name;
    std::function<void(TColorManager&)> set;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"source bits 0", [](TColorManager& m) { m.SetSourceSampleBits(0); }, msg::kColorDepthInvalid},
      {"source bits 12", [](TColorManager& m) { m.SetSourceSampleBits(12); }, nullptr},
      {"source bits 16", [](TColorManager& m) { m.SetSourceSampleBits(16); }, nullptr},
      {"source bits 17", [](TColorManager& m) { m.SetSourceSampleBits(17); }, msg::kColorDepthInvalid},
      {"target bits 0", [](TColorManager& m) { m.SetTargetSampleBits(0); }, msg::kColorDepthInvalid},
      {"target bits 3", [](TColorManager& m) { m.SetTargetSampleBits(3); }, nullptr},
      {"source count 0", [](TColorManager& m) { m.SetSourceSampleCount(0); }, msg::kSampleCountInvalid},
      {"source count 4", [](TColorManager& m) { m.SetSourceSampleCount(4); }, nullptr},
      {"source count 5", [](TColorManager& m) { m.SetSourceSampleCount(5); }, msg::kSampleCountInvalid},
      {"target count 0", [](TColorManager& m) { m.SetTargetSampleCount(0); }, msg::kSampleCountInvalid},
      {"target count 1", [](TColorManager& m) { m.SetTargetSampleCount(1); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TColorManager m;
    const std::string error = ErrorOf([&] { c.set(m); });
    // A null error turns into the empty text ErrorOf returns on success, because comparing a
    // std::string with a null pointer is undefined.
    EXPECT_EQ(error, c.error ? c.error : "");
    if (c.error) {
      // A refused value leaves the description as it was.
      EXPECT_EQ(m.SourceSampleBits(), 8);
      EXPECT_EQ(m.TargetSampleBits(), 8);
      EXPECT_EQ(m.SourceSampleCount(), 3);
      EXPECT_EQ(m.TargetSampleCount(), 3);
    }
  }
}

TEST(ColorManager, OnlyANewValueMarksTheDescriptionsChanged) {
  TColorManager m;
  const uint8_t in[3] = {1, 2, 3};
  uint8_t out[3];
  // A first transfer runs the converter selection, and Changed is expected to be false afterwards.
  // The one-element braces make a single interleaved source.
  m.TransferRow({in}, out, 1, 0xFF);
  EXPECT_FALSE(m.Changed());
  m.SetSourceSampleBits(8);
  // BGR is the fresh target model and 8 the fresh depth, so these calls repeat values already
  // held. The test expects none of them, nor the option and gamma calls, to count as a change.
  m.SetTargetColorModel(cmBGR);
  m.SetSourceOptions(cvApplyGamma);
  m.SetTargetOptions(cvApplyGamma);
  m.DefineGamma(1.5f, 2.0f);
  EXPECT_FALSE(m.Changed());
  // RGB differs from the BGR held, so this is the one call here that changes the description.
  m.SetTargetColorModel(cmRGB);
  EXPECT_TRUE(m.Changed());
}

struct TSelection {
  TColorModel source, target;
  uint8_t s, t;
  const char* error;  // nullptr: a converter is found
};

TEST(ColorManager, SelectionFindsAConverterOrSaysWhyNot) {
  // Gray to gray-alpha and YCbCr to gray are refused with the indexed-conversion text. A 16-bit
  // side paired with a side below 8 bits finds no converter. Gray and indexed pairs take any
  // depths, even 1 to 16.
  const TSelection cases[] = {
      {cmRGB, cmBGR, 8, 8, nullptr},
      {cmGray, cmGrayAlpha, 8, 8, msg::kIndexedConversion},
      {cmGrayAlpha, cmGray, 8, 8, nullptr},
      {cmGrayAlpha, cmGray, 16, 8, nullptr},
      {cmGrayAlpha, cmGray, 4, 8, msg::kNoConverter},
      {cmIndexed, cmBGR, 8, 8, msg::kIndexedConversion},
      {cmRGB, cmIndexed, 8, 8, msg::kIndexedConversion},
      {cmCMY, cmBGR, 8, 8, msg::kNoConverter},
      {cmUnknown, cmBGR, 8, 8, msg::kNoConverter},
      {cmRGB, cmCMYK, 8, 8, msg::kNoConverter},
      {cmGray, cmGray, 16, 4, msg::kNoConverter},  // one side 16, the other below 8
      {cmGray, cmGray, 16, 8, nullptr},
      {cmGray, cmIndexed, 4, 8, nullptr},  // palette-like pairs go by depth alone
      {cmIndexed, cmGray, 16, 16, nullptr},
      {cmIndexed, cmIndexed, 16, 2, nullptr},
      {cmIndexed, cmIndexed, 1, 16, nullptr},
      {cmCMYK, cmRGBA, 8, 8, nullptr},
      {cmCIELab, cmBGR, 16, 8, nullptr},
      {cmYCbCr, cmRGB, 8, 16, nullptr},
      {cmPhotoYCC, cmBGRA, 8, 8, nullptr},
      {cmYCbCr, cmGray, 8, 8, msg::kIndexedConversion},
  };
  for (const TSelection& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.source) << " -> " << int(c.target) << " " << int(c.s) << "/" << int(c.t));
    TColorManager m;
    m.SetSourceColorModel(c.source);
    m.SetTargetColorModel(c.target);
    m.SetSourceSampleBits(c.s);
    m.SetTargetSampleBits(c.t);
    // Sixteen bytes cover one pixel of up to four 16-bit samples, which is more than any case here
    // reads or writes.
    uint8_t in[16] = {}, out[16] = {};
    // Selection happens inside TransferRow, so a missing converter shows up as this call's
    // exception.
    EXPECT_EQ(ErrorOf([&] { m.TransferRow({in}, out, 1, 0xFF); }), c.error ? c.error : "");
  }
}

TEST(ColorManager, AFailedSelectionKeepsFailingUntilADescriptionChanges) {
  TColorManager m;
  m.SetSourceColorModel(cmCMY);
  uint8_t in[3] = {}, out[3] = {};
  // Every call with the same descriptions raises the same text; the failed selection never turns
  // into a success by itself.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ErrorOf([&] { m.TransferRow({in}, out, 1, 0xFF); }), msg::kNoConverter);
  // Changing a description lets the next call select again, and RGB to the default BGR succeeds.
  m.SetSourceColorModel(cmRGB);
  EXPECT_EQ(ErrorOf([&] { m.TransferRow({in}, out, 1, 0xFF); }), "");
}

TEST(ColorManager, SelectionSetsTheAlphaOptionFromTheModels) {
  TColorManager m;
  m.SetSourceOptions(cvAlpha | cvByteSwap);
  m.SetTargetOptions(cvAlpha);
  uint8_t in[4] = {}, out[4] = {};
  m.TransferRow({in}, out, 1, 0xFF);  // RGB -> BGR: neither has alpha
  // The alpha bit follows the models, and neither RGB nor BGR has alpha. The byte-swap bit is kept
  // as it was set.
  EXPECT_EQ(m.SourceOptions(), cvByteSwap);
  EXPECT_EQ(m.TargetOptions(), 0);
  m.SetSourceColorModel(cmRGBA);
  m.SetTargetColorModel(cmBGRA);
  m.TransferRow({in}, out, 1, 0xFF);
  // With RGBA and BGRA both sides have alpha, so the alpha bit comes back on both.
  EXPECT_EQ(m.SourceOptions(), cvAlpha | cvByteSwap);
  EXPECT_EQ(m.TargetOptions(), cvAlpha);
}

TEST(ColorManager, PixelFormatForEveryDepthAndCount) {
  // n is the sample count and b the bits per sample. One sample of 2 to 4 bits maps to pf4bit, and
  // three samples of up to 5 bits map to pf15bit. Two samples, or four samples of 4 bits, map to
  // pfCustom.
  struct TCase {
    uint8_t n, b;
    TPixelFormat format;
  } cases[] = {
      {1, 1, TPixelFormat::pf1bit},  {1, 2, TPixelFormat::pf4bit},   {1, 3, TPixelFormat::pf4bit},
      {1, 4, TPixelFormat::pf4bit},  {1, 5, TPixelFormat::pfCustom}, {1, 7, TPixelFormat::pfCustom},
      {1, 8, TPixelFormat::pf8bit},  {1, 16, TPixelFormat::pf8bit},  {2, 8, TPixelFormat::pfCustom},
      {3, 1, TPixelFormat::pf15bit}, {3, 5, TPixelFormat::pf15bit},  {3, 6, TPixelFormat::pf24bit},
      {3, 8, TPixelFormat::pf24bit}, {3, 16, TPixelFormat::pf24bit}, {4, 4, TPixelFormat::pfCustom},
      {4, 8, TPixelFormat::pf32bit}, {4, 16, TPixelFormat::pf32bit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << int(c.n) << " b " << int(c.b));
    TColorManager m;
    m.SetSourceSampleCount(c.n);
    m.SetSourceSampleBits(c.b);
    m.SetTargetSampleCount(c.n);
    m.SetTargetSampleBits(c.b);
    EXPECT_EQ(m.PixelFormatFor(0), c.format);
    EXPECT_EQ(m.PixelFormatFor(1), c.format);
  }
  // Which = 0 is the source, anything else the target.
  TColorManager m;
  m.SetSourceSampleCount(1);
  m.SetSourceSampleBits(1);
  EXPECT_EQ(m.PixelFormatFor(0), TPixelFormat::pf1bit);
  // The target was left at the fresh 3 samples of 8 bits, hence pf24bit for any Which other than
  // 0.
  EXPECT_EQ(m.PixelFormatFor(7), TPixelFormat::pf24bit);
}

TEST(ColorManager, GammaTableFollowsTheDepths) {
  TColorManager m;
  EXPECT_EQ(m.GammaTable()[128], 186);  // Round((128/255)^(1/2.2) * 255)
  EXPECT_EQ(m.GammaTable()[0], 0);
  EXPECT_EQ(m.GammaTable()[255], 255);

  // Values not above 0 fall back to the defaults.
  m.DefineGamma(0, -1);
  EXPECT_FLOAT_EQ(m.MainGamma(), 1.0f);
  EXPECT_FLOAT_EQ(m.DisplayGamma(), 2.2f);

  // 4-bit source and target: a 16-entry table on the 0..15 scale; entries
  // above keep their previous values.
  TColorManager four;
  four.SetSourceSampleBits(4);
  four.SetTargetSampleBits(4);
  four.DefineGamma(1.0f, 1.0f);
  // Gamma 1.0 over 1.0 gives the identity on the 0..15 scale.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(four.GammaTable()[i], i);
  // Entry 128 still holds 186, the value a fresh manager's table has there.
  EXPECT_EQ(four.GammaTable()[128], 186);

  // A source below 8 bits with a 16-bit target would ask for 65536 entries:
  // the table stops at 256 (the sanitizer build checks nothing is written past it).
  TColorManager wide;
  wide.SetSourceSampleBits(2);
  wide.SetTargetSampleBits(16);
  wide.DefineGamma(1.0f, 1.0f);
  EXPECT_EQ(wide.GammaTable()[255], 255);
}

TEST(ColorManager, DefineYCbCrChecksSubsamplingAfterStoringCoefficients) {
  TColorManager m;
  const float coefficients[] = {0.299f, 0.587f, 0.114f};
  // Vertical 4 is refused with its own text, and the subsampling keeps its default of 1 by 1.
  EXPECT_EQ(ErrorOf([&] { m.DefineYCbCr(coefficients, 2, 4); }), msg::kVerticalSubsampling);
  EXPECT_EQ(m.HorizontalSubsampling(), 1);
  EXPECT_EQ(m.VerticalSubsampling(), 1);

  const float one[] = {0.25f};
  // Horizontal 3 is refused. Only one coefficient is given, so red is replaced while green keeps
  // the 0.587 stored by the failed call above, which shows that coefficients are kept even when
  // the call raises.
  EXPECT_EQ(ErrorOf([&] { m.DefineYCbCr(one, 3, 1); }), msg::kSubsamplingInvalid);
  EXPECT_FLOAT_EQ(m.LumaRed(), 0.25f);     // stored before the check
  EXPECT_FLOAT_EQ(m.LumaGreen(), 0.587f);  // missing ones keep their values
  // With no coefficients, vertical 3 gets the general subsampling text rather than the vertical
  // one.
  EXPECT_EQ(ErrorOf([&] { m.DefineYCbCr({}, 1, 3); }), msg::kSubsamplingInvalid);

  // 4 by 2 is accepted and stored.
  EXPECT_EQ(ErrorOf([&] { m.DefineYCbCr(coefficients, 4, 2); }), "");
  EXPECT_EQ(m.HorizontalSubsampling(), 4);
  EXPECT_EQ(m.VerticalSubsampling(), 2);
}

TEST(ColorManager, ChromaTablesUseTheModelsOffsets) {
  struct TCase {
    TColorModel model;
    int crToRed255, cbToBlue0, crToGreen255, cbToGreen0, neutralBlue, neutralRed;
  } cases[] = {
      // Round(1.402 * 127) = 178, Round(1.772 * -128) = -227,
      // -Round(0.71414 * 127) = -91, -Round(0.34414 * -128) = 44.
      {cmYCbCr, 178, -227, -91, 44, 128, 128},
      // PhotoYCC centres chroma 1 on 156 and chroma 2 on 137.
      {cmPhotoYCC, 165, -276, -84, 54, 156, 137},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.model));
    TColorManager m;
    m.SetSourceColorModel(c.model);
    uint8_t in[3] = {0, 0, 0}, out[3];
    // The chroma tables are read after a transfer, so the selection for this model has run.
    m.TransferRow({in}, out, 1, 0xFF);
    EXPECT_EQ(m.CrToRed()[255], c.crToRed255);
    EXPECT_EQ(m.CbToBlue()[0], c.cbToBlue0);
    EXPECT_EQ(m.CrToGreen()[255], c.crToGreen255);
    EXPECT_EQ(m.CbToGreen()[0], c.cbToGreen0);
    // At the model's neutral chroma index the blue and red terms are 0, so neutral chroma adds no
    // colour.
    EXPECT_EQ(m.CbToBlue()[c.neutralBlue], 0);
    EXPECT_EQ(m.CrToRed()[c.neutralRed], 0);
  }
}

// k2 = 1.772 is stored in single precision (1.77199995...), and its product
// with +-125 is 221.49999... in double: it rounds to 221. A single-precision
// product would give exactly 221.5 and round to 222. These are the only
// entries of the four tables, in either model, where the two differ.
TEST(ColorManager, ChromaProductsAreRoundedInDoublePrecision) {
  struct TCase {
    TColorModel model;
    int index, cbToBlue;
  } cases[] = {{cmYCbCr, 253, 221}, {cmYCbCr, 3, -221}, {cmPhotoYCC, 31, -221}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.model) << " [" << c.index << "]");
    TColorManager m;
    m.SetSourceColorModel(c.model);
    m.SetTargetColorModel(cmRGB);
    uint8_t in[3] = {20, 128, 128}, out[3];
    m.TransferRow({in}, out, 1, 0xFF);
    EXPECT_EQ(m.CbToBlue()[c.index], c.cbToBlue);
  }
  // The pixel: Y 20, Cb 253, Cr 128 gives blue 20 + 221.
  TColorManager m;
  m.SetSourceColorModel(cmYCbCr);
  m.SetTargetColorModel(cmRGB);
  uint8_t in[3] = {20, 253, 128}, out[3];
  m.TransferRow({in}, out, 1, 0xFF);
  // out[2] is blue in an RGB target: 20 + 221 = 241. A single-precision product would round to 222
  // and give 242.
  EXPECT_EQ(out[2], 241);
}

TEST(ColorManager, GrayPaletteRamps) {
  struct TCase {
    uint8_t bits, count;
    bool minimumIsWhite;
    size_t entries;
    uint8_t first, second, last;
  } cases[] = {
      {4, 1, false, 16, 0, 17, 255},
      {4, 1, true, 16, 255, 238, 0},
      {1, 1, false, 2, 0, 255, 255},
      {2, 1, false, 4, 0, 85, 255},
      {8, 1, false, 256, 0, 1, 255},
      {16, 1, false, 256, 0, 1, 255},
      {4, 2, false, 256, 0, 1, 255},  // bits times samples, capped at 8
      // Depths whose step does not divide 255 still end at white.
      {3, 1, false, 8, 0, 36, 255},
      {5, 1, false, 32, 0, 8, 255},
      {7, 1, true, 128, 255, 253, 0},
  };
  // k * 255 / (entries - 1) comes to 36.4 for k = 1 at 3 bits and 8.2 at 5 bits, and both show as
  // their whole part. At 7 bits, inverted, the second entry is 255 - 2 = 253.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.bits) << "x" << int(c.count) << (c.minimumIsWhite ? " white" : ""));
    TColorManager m;
    m.SetTargetSampleBits(c.bits);
    m.SetTargetSampleCount(c.count);
    const TPaletteEntries p = m.BuildGrayPalette(c.minimumIsWhite);
    ASSERT_EQ(p.size(), c.entries);
    EXPECT_EQ(p[0], RGBQuad(c.first, c.first, c.first));
    EXPECT_EQ(p[1], RGBQuad(c.second, c.second, c.second));
    EXPECT_EQ(p.back(), RGBQuad(c.last, c.last, c.last));
  }
  TColorManager m;
  m.SetTargetSampleCount(1);
  m.SetTargetOptions(cvApplyGamma);
  // Target gamma applies to the ramp, so entry 128 takes the gamma table's 186.
  EXPECT_EQ(m.BuildGrayPalette(false)[128], RGBQuad(186, 186, 186));
}

TEST(ColorManager, ColorPaletteReadsEveryDataFormat) {
  const uint8_t rgb3[] = {1, 2, 3, 4, 5, 6};
  const uint8_t rgb4[] = {1, 2, 3, 99, 4, 5, 6, 99};
  const uint8_t red[] = {1, 4}, green[] = {2, 5}, blue[] = {3, 6};
  // 16-bit values 0x0100 * v little-endian; 0xFFFF scales to 255.
  const uint8_t wide3[] = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80};
  const uint8_t wideRed[] = {0xFF, 0xFF}, wideGreen[] = {0x00, 0x00}, wideBlue[] = {0x00, 0x80};
  struct TCase {
    const char* name;
    std::vector<std::span<const uint8_t>> data;
    uint8_t format;
    uint32_t count;
    bool blueFirst;
    TConvertOptions source;
    std::vector<TRGBQuad> expected;
  } cases[] = {
      {"0 rgb", {rgb3}, 0, 2, false, 0, {RGBQuad(1, 2, 3), RGBQuad(4, 5, 6)}},
      {"0 bgr", {rgb3}, 0, 2, true, 0, {RGBQuad(3, 2, 1), RGBQuad(6, 5, 4)}},
      {"1 bgr", {rgb4}, 1, 2, true, 0, {RGBQuad(3, 2, 1), RGBQuad(6, 5, 4)}},
      {"2 planes", {red, green, blue}, 2, 2, false, 0, {RGBQuad(1, 2, 3), RGBQuad(4, 5, 6)}},
      {"3 planes", {red, green, blue}, 3, 1, false, 0, {RGBQuad(1, 2, 3)}},
      {"4 wide", {wide3}, 4, 1, false, 0, {RGBQuad(255, 0, 127)}},
      {"4 wide swapped", {wide3}, 4, 1, false, cvByteSwap, {RGBQuad(255, 0, 0)}},
      {"6 wide planes", {wideRed, wideGreen, wideBlue}, 6, 1, false, 0, {RGBQuad(255, 0, 127)}},
      {"8 none", {rgb3}, 8, 2, false, 0, {TRGBQuad{}, TRGBQuad{}}},
      // More entries than the data holds: the rest stay black.
      {"short data", {rgb3}, 0, 3, false, 0, {RGBQuad(1, 2, 3), RGBQuad(4, 5, 6), TRGBQuad{}}},
  };
  // The cases use these formats: 0 packed triples, 1 quads whose fourth byte is ignored, 2 and 3
  // separate planes, 4 16-bit triples, 6 16-bit planes and 8 no data. 0x8000 reads as 127, and
  // byte-swapped as 0x0080 it reads as 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TColorManager m;
    m.SetSourceOptions(c.source);
    EXPECT_EQ(m.BuildColorPalette(c.data, c.format, c.count, c.blueFirst), c.expected);
  }

  TColorManager m;
  std::vector<uint8_t> big(300 * 3, 7);
  // The 300 entries are cut to the 256 that an 8-bit target holds.
  EXPECT_EQ(m.BuildColorPalette({big}, 0, 300, false).size(), 256u);
  m.SetTargetOptions(cvApplyGamma);
  const uint8_t mid[] = {128, 0, 255};
  // Target gamma maps each channel: 128 becomes 186, while 0 and 255 stay as they are.
  EXPECT_EQ(m.BuildColorPalette({mid}, 0, 1, false)[0], RGBQuad(186, 0, 255));
}

TEST(ColorManager, ColorPaletteIsSpreadOverTheTargetDepth) {
  const TRGBQuad A = RGBQuad(10, 0, 0), B = RGBQuad(20, 0, 0), C = RGBQuad(30, 0, 0), D = RGBQuad(40, 0, 0);
  const uint8_t four[] = {10, 0, 0, 20, 0, 0, 30, 0, 0, 40, 0, 0};
  TColorManager up;
  up.SetSourceSampleBits(2);
  up.SetTargetSampleBits(4);
  // A 2-bit source has 4 entries and a 4-bit target has 16, so each source entry repeats over
  // about a quarter of the target.
  const TPaletteEntries p = up.BuildColorPalette({four}, 0, 4, false);
  ASSERT_EQ(p.size(), 16u);
  for (size_t j = 0; j < 16; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(p[j], j < 5 ? A : j < 10 ? B : j < 15 ? C : D);  // index j * 3 div 15
  }

  // Down: target index j takes source index j * 255 div 15 = 17 j.
  std::vector<uint8_t> ramp(256 * 3, 0);
  for (int i = 0; i < 256; ++i) ramp[i * 3] = static_cast<uint8_t>(i);
  TColorManager down;
  down.SetTargetSampleBits(4);
  const TPaletteEntries q = down.BuildColorPalette({ramp}, 0, 256, false);
  ASSERT_EQ(q.size(), 16u);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(q[j].rgbRed, 17 * j);

  // A 16-bit source names indices far past the 256 entries: they read black.
  TColorManager deep;
  deep.SetSourceSampleBits(16);
  // Target index j reads source index j * 65535 / 255 = 257 j, so index 1 already reads entry 257,
  // past the 256 given.
  const TPaletteEntries r = deep.BuildColorPalette({ramp}, 0, 256, false);
  ASSERT_EQ(r.size(), 256u);
  EXPECT_EQ(r[0].rgbRed, 0);
  EXPECT_EQ(r[1], TRGBQuad{});
}

}  // namespace
}  // namespace kelprix
