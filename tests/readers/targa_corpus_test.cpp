// Real Targa files written by other software, loaded through the registry and
// drawn onto a white raster as the pipeline does, compared with the corpus's
// oracle renderings (Pillow or ImageMagick, composed over white). Every
// difference allowed here is explained beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "formats/registry.h"
#include "platform/bitmap.h"
#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "readers/targa.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kTargaFolders = {"tga", "win", "vst", "vda", "icb"};

// The alpha byte of every pixel of a 32-bit (or 16-bit gray and alpha) Targa,
// top row first, read straight from the file as an independent check.
std::vector<uint8_t> AlphaOf(const fs::path& file) {
  TFileStream stream(file, TFileStream::TMode::fmOpenRead);
  TTargaGraphic targa;
  targa.LoadFromStream(stream);
  std::vector<uint8_t> alpha;
  for (int32_t y = 0; y < targa.Height(); ++y)
    for (int32_t x = 0; x < targa.Width(); ++x) alpha.push_back(targa.ScanLine(y)[x * 4 + 3]);
  return alpha;
}

// The 8-bit indices of a color-mapped Targa (top row first) and its color map
// entries as stored (`entryBytes` each), read with our reader and the file.
struct TIndexed {
  std::vector<uint8_t> indices;
  std::vector<uint8_t> map;
};

TIndexed IndexedOf(const fs::path& file, size_t entryBytes) {
  TFileStream stream(file, TFileStream::TMode::fmOpenRead);
  TTargaGraphic targa;
  targa.LoadFromStream(stream);
  TIndexed out;
  for (int32_t y = 0; y < targa.Height(); ++y)
    for (int32_t x = 0; x < targa.Width(); ++x) out.indices.push_back(targa.ScanLine(y)[x]);
  const std::vector<uint8_t> bytes = test::ReadFile(file);
  const size_t length = bytes[5] | bytes[6] << 8;
  const auto start = bytes.begin() + 18 + bytes[0];
  out.map.assign(start, start + static_cast<ptrdiff_t>(length * entryBytes));
  return out;
}

enum class TRule {
  kCompare,              // within the tolerance
  kAlphaIgnored,         // the oracle composes alpha over white; the raster keeps alpha and draws plain color
  kPaletteAlphaIgnored,  // the same for the alpha byte of 32-bit color map entries
  kOracleGray,           // the oracle misreads the 15-bit map (gray, unlike the source's reference)
};

struct TCase {
  TRule rule;
  int tolerance;
};

const std::map<std::string, TCase>& SpecialCases() {
  static const std::map<std::string, TCase> cases = {
      // 15 and 16-bit map entries keep their 5-bit values in the top bits
      // (full scale reads 248); the oracle widens them to 255.
      {"tga/b5-cmap.tga", {TRule::kOracleGray, 0}},
      {"tga/p_16.tga", {TRule::kCompare, 7}},
      {"tga/ucm8.tga", {TRule::kCompare, 7}},
      // 16-bit pixels: the raster widens 5-bit channels by repeating their
      // high bits, the oracle rounds v * 255 / 31: at most one level apart.
      {"tga/rgba16.tga", {TRule::kCompare, 1}},
      {"tga/utc16.tga", {TRule::kCompare, 1}},
      {"tga/200x32_la_bl_rle.tga", {TRule::kAlphaIgnored, 1}},
      {"tga/200x32_la_tl_raw.tga", {TRule::kAlphaIgnored, 1}},
      {"tga/200x32_rgba_bl_raw.tga", {TRule::kAlphaIgnored, 1}},
      {"tga/200x32_rgba_tl_rle.tga", {TRule::kAlphaIgnored, 1}},
      {"tga/bwa.tga", {TRule::kAlphaIgnored, 1}},
      {"tga/rgb32rle_top_right.tga", {TRule::kAlphaIgnored, 1}},
      {"tga/colormapped.tga", {TRule::kPaletteAlphaIgnored, 0}},
  };
  return cases;
}

void CheckFile(const fs::path& file) {
  const std::string rel = test::CorpusRel(file);
  SCOPED_TRACE(rel);
  const auto special = SpecialCases().find(rel);
  const TCase c = special != SpecialCases().end() ? special->second : TCase{TRule::kCompare, 0};
  const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(file));
  if (c.rule == TRule::kOracleGray) {
    // Each pixel must show its map entry, 5-bit channels in the top bits.
    const TIndexed data = IndexedOf(file, 2);
    for (size_t i = 0; i < data.indices.size(); ++i) {
      const unsigned v = data.map[2 * data.indices[i]] | data.map[2 * data.indices[i] + 1] << 8;
      const uint8_t rgb[3] = {static_cast<uint8_t>((v >> 10 & 31) << 3), static_cast<uint8_t>((v >> 5 & 31) << 3),
                              static_cast<uint8_t>((v & 31) << 3)};
      EXPECT_EQ(0, std::memcmp(&ours.rgb[3 * i], rgb, 3)) << "pixel " << i;
    }
    return;
  }
  const fs::path expectedPath = test::ExpectedRendering(file);
  ASSERT_TRUE(fs::exists(expectedPath));
  const test::TRgbImage expected = test::ReadPngOracle(expectedPath);
  ASSERT_EQ(ours.width, expected.width);
  ASSERT_EQ(ours.height, expected.height);
  if (c.rule == TRule::kCompare) {
    const test::TDiff d = test::Compare(ours, expected, c.tolerance);
    EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
    return;
  }
  // Our color composed over white with the file's own alpha must give the
  // oracle's pixel.
  std::vector<uint8_t> alpha;
  if (c.rule == TRule::kPaletteAlphaIgnored) {
    const TIndexed data = IndexedOf(file, 4);
    for (const uint8_t index : data.indices) alpha.push_back(data.map[4 * index + 3]);
  } else {
    alpha = AlphaOf(file);
  }
  int worst = 0;
  for (int32_t y = 0; y < ours.height; ++y)
    for (int32_t x = 0; x < ours.width; ++x) {
      const unsigned a = alpha[static_cast<size_t>(y) * ours.width + x];
      for (int k = 0; k < 3; ++k) {
        const int composed = static_cast<int>((ours.At(x, y)[k] * a + 255 * (255 - a) + 127) / 255);
        worst = std::max(worst, std::abs(composed - expected.At(x, y)[k]));
      }
    }
  EXPECT_LE(worst, c.tolerance);
}

TEST(TargaCorpus, EveryFileMatchesTheOracle) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const auto files = test::CorpusFiles("files", kTargaFolders);
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) CheckFile(f);
}

// Malformed files: each either fails with the message given, or (nullptr)
// decodes to a picture of the size its header claims.
TEST(TargaCorpus, MalformedFilesFailCleanlyOrDegradeGracefully) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const std::map<std::string, const char*> outcome = {
      // No map: the raster keeps its default palette.
      {"tga/colormap-image-without-colormap.tga", nullptr},
      {"tga/crash-bomb-65535.tga", "Picture too large: 65535 x 65535 pixels exceeds the limit of 268435456 pixels."},
      {"tga/crash1.tga", "Picture too large: 16072 x 46865 pixels exceeds the limit of 268435456 pixels."},
      // Packets stop where the data ends; the rows not reached stay white.
      {"tga/cross_scan_line_truncated.tga", nullptr},
      {"tga/overflow.tga", "Picture too large: 22627 x 26435 pixels exceeds the limit of 268435456 pixels."},
  };
  const auto files = test::CorpusFiles("bad", kTargaFolders);
  ASSERT_FALSE(files.empty());
  test::CheckOutcomes(files, outcome);
}

}  // namespace
}  // namespace kelprix
