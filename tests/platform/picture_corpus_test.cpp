// Real bitmaps, icons and JPEG files written by other software, loaded through
// the registry and drawn onto a white raster as the pipeline does, compared
// with the corpus's oracle renderings (Pillow or ImageMagick, composed over
// white). Every difference allowed here is explained beside it.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <map>

#include "formats/registry.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

// How a file is checked when the plain comparison does not apply.
enum class TRule {
  kCompare,             // compare with the oracle within the tolerance
  kFullScaleMasks,      // the oracle shifts short mask channels left; we widen them to full scale
  kShortAlphaChannels,  // the same for a picture with alpha: checked against the file's own channels
  kOracleIgnoresAlpha,  // the oracle shows the colours of a picture whose header declares alpha
  kRunSpills,           // the oracle spills run-length runs past the row end into the next row
  kUnsupportedByLib,    // a JPEG process the library build does not decode
  kSameAs,              // no oracle; must equal the oracle rendering of a sibling file
};

struct TCase {
  TRule rule;
  int tolerance;      // largest sample difference allowed
  double mean;        // largest mean difference allowed
  const char* other;  // kSameAs: sibling in the corpus (expected/ rendering used)
};

// Alpha composed over white: the oracles round s a / 255 + 255 (1 - a / 255);
// we compose as PNG pictures are drawn, (s a + (255 - a) 255 + 255) div 256.
// The two differ by at most one level.
constexpr int kComposeTolerance = 1;

// Our formula over white, for the checks that build their own expectation.
int OverWhite(unsigned colour, unsigned alpha) {
  return static_cast<int>((colour * alpha + (255 - alpha) * 255 + 255) >> 8);
}

// Tolerances by format. JPEG: the oracle decodes with libjpeg's default
// integer IDCT and no block smoothing, we with the floating-point IDCT and
// block smoothing, so samples differ by a few levels.
TCase DefaultCase(const std::string& rel) {
  if (rel.rfind("jpg/", 0) == 0 || rel.rfind("jpeg/", 0) == 0) return {TRule::kCompare, 3, 0.15, nullptr};
  return {TRule::kCompare, 0, 0, nullptr};
}

const std::map<std::string, TCase>& SpecialCases() {
  static const std::map<std::string, TCase> cases = {
      // 5 and 6-bit channels are widened by repeating their high bits; Pillow
      // rounds v * 255 / max. The two differ by at most one level.
      {"bmp/rgb16.bmp", {TRule::kCompare, 1, 0.5, nullptr}},
      {"bmp/rgb16-565.bmp", {TRule::kCompare, 1, 0.5, nullptr}},
      {"bmp/rgb16-565pal.bmp", {TRule::kCompare, 1, 0.5, nullptr}},
      // 11 and 10-bit channels rounded to 8 bits: ImageMagick truncates.
      {"bmp/rgb32-111110.bmp", {TRule::kCompare, 1, 0.7, nullptr}},
      {"bmp/rgb16-231.bmp", {TRule::kFullScaleMasks, 0, 0, nullptr}},
      {"bmp/rgba16-4444.bmp", {TRule::kShortAlphaChannels, 0, 0, nullptr}},
      // 32-bit pixels with an alpha mask (V5 and 56-byte headers).
      {"bmp/rgba32.bmp", {TRule::kCompare, kComposeTolerance, 0.5, nullptr}},
      {"bmp/rgba32h56.bmp", {TRule::kCompare, kComposeTolerance, 0.5, nullptr}},
      // BI_RGB pixels under a V5 header whose alpha mask names the fourth byte:
      // Pillow ignores the mask (the source repository's own reference
      // rendering composes it, as we do).
      {"bmp/V5_A8_R8_G8_B8_Rgb.bmp", {TRule::kOracleIgnoresAlpha, 0, 0, nullptr}},
      // Icons with an alpha channel, composed by the same formula.
      {"ico/bmp-32bpp-alpha.ico", {TRule::kCompare, kComposeTolerance, 0.5, nullptr}},
      {"ico/multiple_entries_with_different_bit_depth.ico", {TRule::kCompare, kComposeTolerance, 0.5, nullptr}},
      {"ico/python.ico", {TRule::kCompare, kComposeTolerance, 0.5, nullptr}},
      {"rle/blauesglas_4.rle", {TRule::kRunSpills, 0, 0, nullptr}},
      // 12-bit and lossless JPEG: libjpeg-turbo as Debian builds it decodes 8-bit DCT only.
      {"jpg/monkey12.jpg", {TRule::kUnsupportedByLib, 0, 0, nullptr}},
      {"jpg/testimg_rgb.jpg", {TRule::kUnsupportedByLib, 0, 0, nullptr}},
      // A gray JPEG is dithered to 236 levels: single levels move by up to 2.
      {"jpg/hopper_gray.jpg", {TRule::kCompare, 3, 0.5, nullptr}},
      // No oracle decodes these; bmpsuite draws the same picture in each.
      {"bmp/pal8oversizepal.bmp", {TRule::kSameAs, 0, 0, "bmp/pal8.bmp"}},
      {"bmp/rgba32abf.bmp", {TRule::kSameAs, -1, 0, "bmp/rgba32.bmp"}},
      // Embedded JPEG: compression artefacts against the lossless original.
      {"bmp/rgb24jpeg.bmp", {TRule::kSameAs, 80, 4.0, "bmp/rgb24.bmp"}},
      // Embedded PNG: lossless, so exactly the plain file's picture.
      {"bmp/rgb24png.bmp", {TRule::kSameAs, 0, 0, "bmp/rgb24.bmp"}},
  };
  return cases;
}

// The channels of a 16 or 32-bit bitmap with a V3 or later header, read
// straight from the file: per pixel (rows top to bottom) red, green, blue and
// alpha as stored (0 .. 2^n - 1 for an n-bit mask) with the masks' widths.
struct TMaskedPixels {
  int32_t width = 0, height = 0;
  unsigned bits[4] = {0, 0, 0, 0};
  std::vector<uint32_t> values;  // 4 per pixel
};

TMaskedPixels MaskedPixels(const fs::path& path) {
  const std::vector<uint8_t> d = test::ReadFile(path);
  auto u32 = [&](size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
  };
  TMaskedPixels out;
  const uint32_t offset = u32(10);
  const auto height = static_cast<int32_t>(u32(22));
  out.width = int32_t(u32(18));
  out.height = std::abs(height);
  const unsigned bpp = d[28];
  const bool plain = u32(30) == 0;  // BI_RGB: the fixed 8-bit layout
  uint32_t masks[4] = {plain ? 0x00FF0000u : u32(54), plain ? 0x0000FF00u : u32(58), plain ? 0x000000FFu : u32(62),
                       u32(66)};
  const size_t stride = (size_t(out.width) * bpp / 8 + 3) / 4 * 4;
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.width; ++x) {
      const size_t row = height < 0 ? size_t(y) : size_t(out.height - 1 - y);
      const size_t at = offset + row * stride + size_t(x) * bpp / 8;
      const uint32_t px = bpp == 16 ? uint32_t(d[at] | d[at + 1] << 8) : u32(at);
      for (int k = 0; k < 4; ++k) {
        const unsigned shift = masks[k] ? unsigned(std::countr_zero(masks[k])) : 0;
        out.bits[k] = unsigned(std::popcount(masks[k]));
        out.values.push_back((px & masks[k]) >> shift);
      }
    }
  return out;
}

void CheckFile(const fs::path& file) {
  const std::string rel = test::CorpusRel(file);
  SCOPED_TRACE(rel);
  const auto special = SpecialCases().find(rel);
  const TCase c = special != SpecialCases().end() ? special->second : DefaultCase(rel);

  if (c.rule == TRule::kUnsupportedByLib) {
    try {
      test::LoadAndDraw(file);
      ADD_FAILURE() << "loaded";
    } catch (const EJPEGError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("JPEG error #", 0), 0u);
    }
    return;
  }

  const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(file));
  if (c.rule == TRule::kSameAs) {
    const fs::path sibling = test::CorpusDir() / "files" / c.other;
    const test::TRgbImage other = c.tolerance < 0 ? test::ToRgb(test::LoadAndDraw(sibling))
                                                  : test::ReadPngOracle(test::ExpectedRendering(sibling));
    const test::TDiff d = test::Compare(ours, other, std::max(c.tolerance, 0));
    ASSERT_TRUE(d.sameSize);
    EXPECT_EQ(d.fractionOver, 0) << "max " << d.maxDiff;
    EXPECT_LE(d.meanDiff, c.mean);
    return;
  }

  const fs::path expectedPath = test::ExpectedRendering(file);
  if (!fs::exists(expectedPath)) {
    // No oracle could decode it: loading without error is what we can check.
    EXPECT_GT(ours.width, 0);
    return;
  }
  const test::TRgbImage expected = test::ReadPngOracle(expectedPath);
  ASSERT_EQ(ours.width, expected.width);
  ASSERT_EQ(ours.height, expected.height);

  switch (c.rule) {
    case TRule::kCompare: {
      const test::TDiff d = test::Compare(ours, expected, c.tolerance);
      EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
      EXPECT_LE(d.meanDiff, c.mean);
      break;
    }
    case TRule::kShortAlphaChannels: {
      // 4-bit colour and alpha. The oracle widens each by shifting it left (so
      // full scale reads 240) and composes that; we widen to full scale
      // (v * 255 / 15) and compose. Both are rebuilt from the file's channels:
      // the oracle's model must give its pixels, ours must give ours.
      const TMaskedPixels px = MaskedPixels(file);
      int oracleWorst = 0, oursWorst = 0;
      for (int32_t y = 0; y < ours.height; ++y)
        for (int32_t x = 0; x < ours.width; ++x) {
          const uint32_t* v = &px.values[(size_t(y) * px.width + x) * 4];
          const unsigned max[4] = {(1u << px.bits[0]) - 1, (1u << px.bits[1]) - 1, (1u << px.bits[2]) - 1,
                                   (1u << px.bits[3]) - 1};
          const unsigned alphaShifted = v[3] << (8 - px.bits[3]), alphaFull = (v[3] * 255 + max[3] / 2) / max[3];
          for (int k = 0; k < 3; ++k) {
            const unsigned shifted = v[k] << (8 - px.bits[k]), full = (v[k] * 255 + max[k] / 2) / max[k];
            const int theirs = int((shifted * alphaShifted + 255 * (255 - alphaShifted) + 127) / 255);
            oracleWorst = std::max(oracleWorst, std::abs(theirs - expected.At(x, y)[k]));
            oursWorst = std::max(oursWorst, std::abs(OverWhite(full, alphaFull) - ours.At(x, y)[k]));
          }
        }
      EXPECT_LE(oracleWorst, kComposeTolerance);
      EXPECT_EQ(oursWorst, 0);
      break;
    }
    case TRule::kOracleIgnoresAlpha: {
      // The oracle's pixel is the stored colour; ours is that colour composed
      // over white by the stored alpha. Where alpha is full the two agree.
      const TMaskedPixels px = MaskedPixels(file);
      int worst = 0, translucent = 0;
      for (int32_t y = 0; y < ours.height; ++y)
        for (int32_t x = 0; x < ours.width; ++x) {
          const unsigned a = px.values[(size_t(y) * px.width + x) * 4 + 3];
          translucent += a != 255;
          for (int k = 0; k < 3; ++k)
            worst = std::max(worst, std::abs(OverWhite(expected.At(x, y)[k], a) - ours.At(x, y)[k]));
        }
      EXPECT_EQ(worst, 0);
      EXPECT_GT(translucent, 0) << "the file has no alpha to compose";
      break;
    }
    case TRule::kFullScaleMasks: {
      // Red 2 bits, green 3, blue 1: the oracle keeps the value in the top bits
      // (v << (8 - n)); ours repeats it down to the last bit. Clearing our low
      // bits must give the oracle's value.
      const uint8_t keep[3] = {0xC0, 0xE0, 0x80};
      for (size_t i = 0; i < ours.rgb.size(); ++i)
        ASSERT_EQ(ours.rgb[i] & keep[i % 3], expected.rgb[i]) << "sample " << i;
      break;
    }
    case TRule::kRunSpills: {
      // Rows whose data runs past the right edge: the oracle writes the extra
      // pixel into the first column of the next row, which the file then skips
      // with a delta. We cut the run at the edge. Only column 0 may differ.
      int differing = 0;
      for (int32_t y = 0; y < ours.height; ++y)
        for (int32_t x = 0; x < ours.width; ++x)
          if (std::memcmp(ours.At(x, y), expected.At(x, y), 3) != 0) {
            ASSERT_EQ(x, 0) << "row " << y;
            ++differing;
          }
      EXPECT_LT(differing, ours.height / 2);
      break;
    }
    default:
      break;
  }
}

TEST(PictureCorpus, BitmapsIconsAndJpegsMatchTheOracle) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const auto files = test::CorpusFiles("files", {"bmp", "dib", "rle", "ico", "jpg", "jpeg", "jpe", "jfif"});
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) CheckFile(f);
}

// Malformed files: each either fails with the message given, or (nullptr)
// decodes to a picture of the size its header claims, as the oracles do.
TEST(PictureCorpus, MalformedFilesFailCleanlyOrDegradeGracefully) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const std::map<std::string, const char*> outcome = {
      {"bmp/bad-y.bmp", "Unexpected end of file: 1011 bytes needed at offset 67, 0 left."},
      {"bmp/badbitcount.bmp", "Cannot load image. Bitmaps with 30000 bits per pixel are not supported."},
      {"bmp/badbitssize.bmp", nullptr},
      {"bmp/baddens1.bmp", nullptr},
      {"bmp/baddens2.bmp", nullptr},
      {"bmp/badfilesize.bmp", nullptr},
      {"bmp/badheadersize.bmp", "Cannot load image. Unknown bitmap header size 66."},
      {"bmp/badpalettesize.bmp", nullptr},  // colour count beyond the file: palette cut to its room
      {"bmp/badplanes.bmp", nullptr},
      {"bmp/badrle.bmp", nullptr},  // runs past the row end are cut
      {"bmp/badwidth.bmp", "Bitmap image is not valid"},
      {"bmp/bomb-65535.bmp", "Picture too large: 65535 x 65535 pixels exceeds the limit of 268435456 pixels."},
      {"bmp/cve-2015-4491.bmp", "Picture too large: 1 x 1509949441 pixels exceeds the limit of 268435456 pixels."},
      {"bmp/huge-width.bmp", "Unexpected end of file: 992 bytes needed at offset 86, 0 left."},
      {"bmp/pal8badindex.bmp", nullptr},  // indices past the palette read black
      {"bmp/reallybig.bmp", "Picture too large: 3000000 x 2000000 pixels exceeds the limit of 268435456 pixels."},
      {"bmp/rletopdown.bmp", nullptr},
      {"bmp/shortfile.bmp", "Unexpected end of file: 1024 bytes needed at offset 62, 211 left."},
      {"ico/Bad_smile-incorrect-image-length.ico", nullptr},  // the directory's length is not needed
      {"ico/bad1.ico", "Unexpected end of file: 4096 bytes needed at offset 6, 63 left."},
      {"ico/bug779012.ico", "Unexpected end of file: 2147483505 bytes needed at offset 142, 0 left."},
      {"jpeg/peacock.default.truncated.jpeg", nullptr},  // the library fills the missing rows
      // After the code, the library's text for it (djpeg, asking for another
      // output colour space, meets another error in this file first).
      {"jpg/CVE-2017-2862.jpg", "JPEG error #27: Unsupported color conversion request"},
      {"jpg/broken-sos-before-sof.jpg", "JPEG error #62: Invalid JPEG file structure: SOS before SOF"},
      {"jpg/issue205.jpg", "Picture too large: 64250 x 64250 pixels exceeds the limit of 268435456 pixels."},
      {"jpg/truncated_jpeg.jpg", nullptr},
  };
  const auto files = test::CorpusFiles("bad", {"bmp", "dib", "rle", "ico", "jpg", "jpeg", "jpe", "jfif"});
  ASSERT_FALSE(files.empty());
  test::CheckOutcomes(files, outcome);
}

}  // namespace
}  // namespace kelprix
