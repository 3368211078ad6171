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
  kCompare,           // compare with the oracle within the tolerance
  kAlphaIgnored,      // the oracle composes the alpha channel; our bitmaps draw it as plain colour
  kFullScaleMasks,    // the oracle shifts short mask channels left; we widen them to full scale
  kRunSpills,         // the oracle spills run-length runs past the row end into the next row
  kUnsupportedByLib,  // a JPEG process the library build does not decode
  kSameAs,            // no oracle; must equal the oracle rendering of a sibling file
};

struct TCase {
  TRule rule;
  int tolerance;      // largest sample difference allowed
  double mean;        // largest mean difference allowed
  const char* other;  // kSameAs: sibling in the corpus (expected/ rendering used)
  // ImageMagick widens an n-bit channel (alpha too) by shifting it left, so
  // full scale reads 256 - 2^(8-n); ours repeats the bits and reaches 255.
  int oracleShiftBits = 0;
};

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
      {"bmp/rgba16-4444.bmp", {TRule::kAlphaIgnored, 1, 0, nullptr, 4}},
      {"bmp/rgba32.bmp", {TRule::kAlphaIgnored, 1, 0, nullptr}},
      {"bmp/rgba32h56.bmp", {TRule::kAlphaIgnored, 1, 0, nullptr}},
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

// Per-pixel alpha of a 16 or 32-bit bitmap with an alpha mask (V3+ header),
// rows top to bottom, scaled to 0..255 (or shifted left, as the oracle does,
// when `shifted`).
std::vector<uint8_t> AlphaOfBitmap(const fs::path& path, bool shifted) {
  const std::vector<uint8_t> d = test::ReadFile(path);
  auto u32 = [&](size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
  };
  const uint32_t offset = u32(10);
  const int32_t w = int32_t(u32(18)), h = int32_t(u32(22));
  const unsigned bits = d[28];
  const uint32_t mask = u32(14 + 52);
  unsigned shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const uint32_t max = mask >> shift;
  const size_t stride = (size_t(w) * bits / 8 + 3) / 4 * 4;
  std::vector<uint8_t> alpha(size_t(w) * size_t(h));
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const size_t at = offset + size_t(h - 1 - y) * stride + size_t(x) * bits / 8;
      const uint32_t px = bits == 16 ? uint32_t(d[at] | d[at + 1] << 8) : u32(at);
      const uint32_t v = (px & mask) >> shift;
      alpha[size_t(y) * w + x] = uint8_t(shifted ? v << (8 - std::bit_width(max)) : v * 255 / max);
    }
  return alpha;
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
    case TRule::kAlphaIgnored: {
      // Our colour composed over white with the file's own alpha must give the
      // oracle's pixel; where alpha is full the two are equal outright.
      const std::vector<uint8_t> alpha = AlphaOfBitmap(file, c.oracleShiftBits != 0);
      const unsigned keep = 0xFF00u >> c.oracleShiftBits & 0xFF;
      int worst = 0;
      for (int32_t y = 0; y < ours.height; ++y)
        for (int32_t x = 0; x < ours.width; ++x) {
          const unsigned a = alpha[size_t(y) * ours.width + x];
          for (int k = 0; k < 3; ++k) {
            const unsigned colour = c.oracleShiftBits ? (ours.At(x, y)[k] & keep) : ours.At(x, y)[k];
            const int composed = int((colour * a + 255 * (255 - a) + 127) / 255);
            worst = std::max(worst, std::abs(composed - expected.At(x, y)[k]));
          }
        }
      EXPECT_LE(worst, c.tolerance);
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
      {"jpg/CVE-2017-2862.jpg", "JPEG error #27"},
      {"jpg/broken-sos-before-sof.jpg", "JPEG error #62"},
      {"jpg/issue205.jpg", "Picture too large: 64250 x 64250 pixels exceeds the limit of 268435456 pixels."},
      {"jpg/truncated_jpeg.jpg", nullptr},
  };
  const auto files = test::CorpusFiles("bad", {"bmp", "dib", "rle", "ico", "jpg", "jpeg", "jpe", "jfif"});
  ASSERT_FALSE(files.empty());
  test::CheckOutcomes(files, outcome);
}

}  // namespace
}  // namespace kelprix
