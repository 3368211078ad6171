#include "color/srgb_transform.h"

#include "color/srgb_transform_p.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/bitmap.h"
#include "platform/messages.h"
#include "support/color_fixtures.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

// A device link (RGB to RGB): a real profile, but no description of a picture's colours.
std::vector<uint8_t> DeviceLink() {
  cmsHPROFILE a = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_RGB_8, a, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  cmsHPROFILE link = cmsTransform2DeviceLink(t, 4.3, 0);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(link, nullptr, &size);
  std::vector<uint8_t> out(size);
  cmsSaveProfileToMem(link, out.data(), &size);
  cmsCloseProfile(link);
  cmsDeleteTransform(t);
  cmsCloseProfile(a);
  return out;
}

TEST(SrgbTransform, ProfilesThatCannotBeUsedSayWhy) {
  std::vector<uint8_t> garbled = test::AdobeRgbProfile();
  // Keep the header and the tag table, point every tag past the end: the
  // profile opens, its tags do not read.
  const size_t tags = size_t(garbled[130]) << 8 | garbled[131];
  for (size_t i = 0; i < tags; ++i) std::memset(&garbled[132 + 12 * i + 4], 0x7F, 4);
  const std::string unsuitable = msg::kProfileUnsuitable;
  const struct {
    const char* name;
    std::vector<uint8_t> profile;
    bool cmykPicture;
    std::string text;
  } cases[] = {
      {"empty", {}, false, msg::kProfileDamaged},
      {"not a profile", std::vector<uint8_t>(300, 0x41), false, msg::kProfileDamaged},
      {"garbled tags", garbled, false, msg::kProfileDamaged},
      {"CMYK profile, RGB picture", test::CmykProfile(), false, Format(unsuitable.c_str(), "CMYK")},
      {"RGB profile, CMYK picture", test::AdobeRgbProfile(), true, Format(unsuitable.c_str(), "RGB")},
      {"gray profile, CMYK picture", test::GrayProfile(), true, Format(unsuitable.c_str(), "GRAY")},
      {"device link", DeviceLink(), false, Format(unsuitable.c_str(), "device link")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TSrgbTransform t(c.profile, c.cmykPicture);
      ADD_FAILURE() << "accepted";
    } catch (const EColorProfileError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

TEST(SrgbTransform, SrgbProfilesChangeNothingOthersDo) {
  EXPECT_TRUE(TSrgbTransform(test::SrgbProfile(), false).Neutral());
  EXPECT_TRUE(TSrgbTransform(SrgbProfileBytes(), false).Neutral());
  EXPECT_FALSE(TSrgbTransform(test::AdobeRgbProfile(), false).Neutral());
  EXPECT_FALSE(TSrgbTransform(test::DisplayP3Profile(), false).Neutral());
  EXPECT_FALSE(TSrgbTransform(test::GrayProfile(1.8), false).Neutral());
  EXPECT_EQ(ProfileSpace(test::CmykProfile()), TProfileSpace::psCMYK);
  EXPECT_EQ(ProfileSpace(test::GrayProfile()), TProfileSpace::psGray);
  EXPECT_EQ(ProfileSpace(DeviceLink()), TProfileSpace::psOther);
  EXPECT_EQ(ProfileSpace({}), TProfileSpace::psOther);
}

// Known colours: Adobe RGB's pure green lies outside sRGB and clips; its
// white and black stay; a gray profile keeps grays gray.
TEST(SrgbTransform, ConvertsKnownColours) {
  TBitmap b;
  b.SetSize(3, 1);
  uint8_t* p = b.ScanLine(0);
  const uint8_t in[9] = {255, 255, 255, 0, 0, 0, 0, 255, 0};  // white, black, green (blue, green, red)
  std::memcpy(p, in, 9);
  TSrgbTransform(test::AdobeRgbProfile(), false).ConvertRaster(b);
  p = b.ScanLine(0);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 6), (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));
  EXPECT_LE(p[6], 80);   // blue
  EXPECT_EQ(p[7], 255);  // green
  EXPECT_LE(p[8], 10);   // red

  TBitmap gray;
  gray.SetSize(256, 1);
  for (int v = 0; v < 256; ++v) std::memset(gray.ScanLine(0) + v * 3, v, 3);
  TSrgbTransform(test::GrayProfile(1.8), false).ConvertRaster(gray);
  const uint8_t* g = gray.ScanLine(0);
  for (int v = 0; v < 256; ++v) {
    EXPECT_LE(std::abs(g[v * 3] - g[v * 3 + 1]), 1) << v;
    EXPECT_LE(std::abs(g[v * 3] - g[v * 3 + 2]), 1) << v;
  }
  // A gamma 1.8 code means more light than the same sRGB code: 128 holds
  // (128/255)^1.8 = 0.289 of white, which sRGB codes as 146. The ends stay.
  EXPECT_EQ(g[0], 0);
  EXPECT_EQ(g[255 * 3], 255);
  EXPECT_NEAR(g[128 * 3], 146, 2);
}

// Bands converted at the same time give what one thread gives.
TEST(SrgbTransform, BandsGiveTheSameAsOneThread) {
  const TBitmap source = test::PatternBitmap(1500, 1401, TPixelFormat::pf24bit, 3);
  for (const auto& profile : {test::DisplayP3Profile(), test::GrayProfile(2.6)}) {
    const TSrgbTransform t(profile, false);
    TBitmap banded = source, single = source;
    t.ConvertRaster(banded);
    t.ConvertRasterSingleThreaded(single);
    EXPECT_EQ(test::Compare(test::ToRgb(banded), test::ToRgb(single), 0).maxDiff, 0);
    EXPECT_GT(test::Compare(test::ToRgb(banded), test::ToRgb(source), 0).maxDiff, 3);
  }
}

// Matrix-shaper profiles convert through tables Little CMS fills: within a
// level of its own 8-bit transform on every gray and on random colours, for
// profiles built here and the ones Debian installs.
TEST(SrgbTransform, TablesStayWithinALevelOfLittleCms) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> profiles = {{"Adobe RGB", test::AdobeRgbProfile()},
                                                                        {"Display P3", test::DisplayP3Profile()}};
  for (const char* file : {"/usr/share/color/icc/compatibleWithAdobeRGB1998.icc",
                           "/usr/share/color/icc/colord/ProPhotoRGB.icc", "/usr/share/color/icc/colord/BestRGB.icc"})
    if (std::filesystem::exists(file)) profiles.emplace_back(file, test::ReadFile(file));
  TBitmap sample;
  sample.SetSize(512, 512);
  std::mt19937 rng(11);
  for (int32_t y = 0; y < 512; ++y)
    for (int32_t x = 0; x < 512 * 3; ++x) sample.ScanLine(y)[x] = static_cast<uint8_t>(y == 0 ? x / 6 : rng());
  for (const auto& [name, bytes] : profiles) {
    SCOPED_TRACE(name);
    const TSrgbTransform t(bytes, false);
    EXPECT_TRUE(t.UsesTables());
    TBitmap ours = sample;
    t.ConvertRaster(ours);
    cmsHPROFILE in = cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    cmsHTRANSFORM direct = cmsCreateTransform(in, TYPE_BGR_8, out, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
    TBitmap theirs = sample;
    for (int32_t y = 0; y < 512; ++y) cmsDoTransform(direct, theirs.ScanLine(y), theirs.ScanLine(y), 512);
    cmsDeleteTransform(direct);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
    const test::TDiff d = test::Compare(test::ToRgb(ours), test::ToRgb(theirs), 0);
    EXPECT_LE(d.maxDiff, 1);
    EXPECT_LT(d.meanDiff, 0.05);
  }
  // A profile with tables of its own goes through Little CMS's transform.
  EXPECT_FALSE(TSrgbTransform(test::CmykProfile(), true).UsesTables());
}

// The SSE4.1 rows give the plain rows' bytes.
TEST(SrgbTransform, FastRowsMatchThePlainRows) {
  if (!srgb_detail::HaveSse41()) GTEST_SKIP() << "no SSE4.1 on this processor; the plain rows are the only ones";
  auto tables = std::make_unique<srgb_detail::TMatrixTables>();
  std::mt19937 rng(5);
  for (auto& channel : tables->in)
    for (auto& entry : channel)
      for (int k = 0; k < 3; ++k) entry[k] = static_cast<int32_t>(rng() % 24000) - 4000;
  for (uint8_t& v : tables->out) v = static_cast<uint8_t>(rng());
  for (size_t width : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<uint8_t> plain(width * 3);
    for (uint8_t& v : plain) v = static_cast<uint8_t>(rng());
    std::vector<uint8_t> fast = plain;
    srgb_detail::MatrixRowPlain(*tables, plain.data(), width);
    srgb_detail::MatrixRowSse41(*tables, fast.data(), width);
    EXPECT_EQ(fast, plain) << width;
  }
}

// Inverted samples (Adobe's way) convert like the plain ones they stand for.
TEST(SrgbTransform, InvertedCmykRowsConvertLikePlainOnes) {
  const TSrgbTransform t(test::CmykProfile(), true);
  std::vector<uint8_t> plain, inverted;
  for (int i = 0; i < 64; ++i)
    for (int c = 0; c < 4; ++c) {
      const auto v = static_cast<uint8_t>((i * 37 + c * 61) & 0xFF);
      plain.push_back(v);
      inverted.push_back(static_cast<uint8_t>(255 - v));
    }
  std::vector<uint8_t> a(64 * 3), b(64 * 3);
  t.ConvertRow(plain.data(), a.data(), 64, false);
  t.ConvertRow(inverted.data(), b.data(), 64, true);
  EXPECT_EQ(a, b);
  // No ink is white paper; all ink is black.
  uint8_t none[4] = {0, 0, 0, 0}, all[4] = {255, 255, 255, 255}, white[3], black[3];
  t.ConvertRow(none, white, 1, false);
  t.ConvertRow(all, black, 1, false);
  EXPECT_GE(white[0] + white[1] + white[2], 3 * 253);
  EXPECT_LE(black[0] + black[1] + black[2], 3 * 2);
}

TEST(SrgbTransform, EmbeddedSrgbProfileIsStable) {
  const std::vector<uint8_t>& srgb = SrgbProfileBytes();
  ASSERT_GT(srgb.size(), 128u);
  EXPECT_EQ(ProfileSpace(srgb), TProfileSpace::psRGB);
  // The creation time is fixed, so outputs that carry it are reproducible.
  EXPECT_EQ(std::vector<uint8_t>(srgb.begin() + 24, srgb.begin() + 30), (std::vector<uint8_t>{0x07, 0xE8, 0, 1, 0, 1}));
}

}  // namespace
}  // namespace kelprix
