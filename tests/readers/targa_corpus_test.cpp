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

// The 8-bit indices of a color-mapped Targa (top row first), read with our
// reader, and its color map entries as stored (`entryBytes` each), read from
// the file.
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
  kCompare,           // within the tolerance
  kOracleGray,        // the oracle misreads the 15-bit map (gray, unlike the source's reference)
  kOracleIgnoresBit,  // the oracle ignores the alpha bit of 16-bit pixels that the descriptor declares
};

struct TCase {
  TRule rule;
  int tolerance;
};

// Alpha composed over white: the oracle rounds s a / 255 + 255 (1 - a / 255);
// we compose as PNG pictures are drawn, (s a + (255 - a) 255 + 255) div 256.
// They differ by at most one level.
constexpr int kComposeTolerance = 1;

const std::map<std::string, TCase>& SpecialCases() {
  static const std::map<std::string, TCase> cases = {
      {"tga/b5-cmap.tga", {TRule::kOracleGray, 0}},
      // 5-bit channels (map entries and pixels): we repeat their high bits, the
      // oracle computes v * 255 / 31 and truncates. At most one level apart.
      {"tga/p_16.tga", {TRule::kCompare, 1}},
      {"tga/ucm8.tga", {TRule::kCompare, 1}},
      {"tga/utc16.tga", {TRule::kCompare, 1}},  // declares an alpha bit that is 0 everywhere: opaque
      {"tga/rgba16.tga", {TRule::kOracleIgnoresBit, 1}},
      // Gray and alpha, and 32-bit pixels or map entries with alpha.
      {"tga/200x32_la_bl_rle.tga", {TRule::kCompare, kComposeTolerance}},
      {"tga/200x32_la_tl_raw.tga", {TRule::kCompare, kComposeTolerance}},
      {"tga/200x32_rgba_bl_raw.tga", {TRule::kCompare, kComposeTolerance}},
      {"tga/200x32_rgba_tl_rle.tga", {TRule::kCompare, kComposeTolerance}},
      {"tga/bwa.tga", {TRule::kCompare, kComposeTolerance}},
      {"tga/colormapped.tga", {TRule::kCompare, kComposeTolerance}},
      // Its descriptor counts no alpha bits and its extension area says "no
      // alpha", yet the fourth byte is a real alpha channel, which every
      // oracle composes, as we do for every 32-bit pixel.
      {"tga/rgb32rle_top_right.tga", {TRule::kCompare, kComposeTolerance}},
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
    // Each pixel must show its map entry, 5-bit channels widened to full scale.
    const TIndexed data = IndexedOf(file, 2);
    auto widen = [](unsigned v) { return static_cast<uint8_t>(v << 3 | v >> 2); };
    for (size_t i = 0; i < data.indices.size(); ++i) {
      const unsigned v = data.map[2 * data.indices[i]] | data.map[2 * data.indices[i] + 1] << 8;
      const uint8_t rgb[3] = {widen(v >> 10 & 31), widen(v >> 5 & 31), widen(v & 31)};
      EXPECT_EQ(0, std::memcmp(&ours.rgb[3 * i], rgb, 3)) << "pixel " << i;
    }
    return;
  }
  const fs::path expectedPath = test::ExpectedRendering(file);
  ASSERT_TRUE(fs::exists(expectedPath));
  test::TRgbImage expected = test::ReadPngOracle(expectedPath);
  ASSERT_EQ(ours.width, expected.width);
  ASSERT_EQ(ours.height, expected.height);
  if (c.rule == TRule::kOracleIgnoresBit) {
    // Stored bottom row first: a pixel whose top bit is 0 is transparent and
    // shows the white beneath it; the others are the oracle's.
    const std::vector<uint8_t> bytes = test::ReadFile(file);
    const uint8_t* pixels = bytes.data() + 18 + bytes[0];
    int transparent = 0;
    for (int32_t y = 0; y < ours.height; ++y)
      for (int32_t x = 0; x < ours.width; ++x) {
        const size_t at = (static_cast<size_t>(ours.height - 1 - y) * ours.width + x) * 2;
        if (pixels[at + 1] & 0x80) continue;
        ++transparent;
        std::memset(&expected.rgb[(static_cast<size_t>(y) * ours.width + x) * 3], 255, 3);
      }
    EXPECT_GT(transparent, 0);
  }
  const test::TDiff d = test::Compare(ours, expected, c.tolerance);
  EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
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
