// Pictures whose alpha is 0 on every pixel, as real writers make them, drawn
// onto white as the pipeline draws. Formats that state their alpha show
// nothing (white, as Pillow and ImageMagick show these files); formats whose
// fourth byte may be unused padding (32-bit Targa and BMP pixels) show their
// colours, since old writers leave that byte 0 in pictures without alpha.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "readers/real_writers.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

// Pillow writes every picture of 5 x 3 pixels of colour (200, 100, 50) with
// alpha 0, in the ways each format stores transparency.
constexpr const char* kPillowScript = R"(
import sys
from PIL import Image
d = sys.argv[1]
rgba = Image.new('RGBA', (5, 3), (200, 100, 50, 0))
rgba.save(d + '/rgba.png')
rgba.convert('LA').save(d + '/la.png')
p = Image.new('P', (5, 3), 0)
p.putpalette([200, 100, 50, 1, 2, 3])
p.save(d + '/palette-trns.png', transparency=0)
p.save(d + '/all-transparent.gif', transparency=0)
Image.new('RGB', (5, 3), (200, 100, 50)).save(d + '/rgb-key.png', transparency=(200, 100, 50))
Image.new('L', (5, 3), 90).save(d + '/gray-key.png', transparency=90)
rgba.save(d + '/rgba.tif')
rgba.save(d + '/rgba.tga')
)";

TEST(ZeroAlpha, TransparentWhereTheFormatStatesAlphaOpaqueWhereItMayBePadding) {
  if (!test::HavePillow()) GTEST_SKIP() << "Pillow (python3-pil) not found; skipping";
  test::TTempDir dir;
  test::RunPillow(kPillowScript, {dir.Path().string()});
  struct TFile {
    std::string name;
    std::vector<std::string> magick;  // ImageMagick's conversion of rgba.png; empty: Pillow's file
    bool transparent;
  };
  std::vector<TFile> files = {
      {"rgba.png", {}, true},
      {"la.png", {}, true},
      {"palette-trns.png", {}, true},
      {"rgb-key.png", {}, true},
      {"gray-key.png", {}, true},
      {"all-transparent.gif", {}, true},
      {"rgba.tif", {}, true},
      {"rgba.tga", {}, false},
      {"rgba.psd", {"rgba.psd"}, true},
      {"rgba.sgi", {"rgba.sgi"}, true},
      {"rgba-pam.ppm", {"PAM:rgba-pam.ppm"}, true},
      {"v5.bmp", {"BMP:v5.bmp"}, false},
  };
  const std::string magick = test::ImageMagick();
  const std::string compress = test::FindProgram("opj_compress");
  for (const TFile& f : files) {
    SCOPED_TRACE(f.name);
    if (!f.magick.empty()) {
      if (magick.empty()) continue;
      const std::string out = f.magick[0];
      const size_t colon = out.find(':');
      const std::string target = colon == std::string::npos
                                     ? (dir / out).string()
                                     : out.substr(0, colon + 1) + (dir / out.substr(colon + 1)).string();
      test::RunImageMagick({(dir / "rgba.png").string(), target});
    }
    const TBitmap drawn = test::LoadAndDraw(dir / f.name);
    ASSERT_EQ(drawn.Width(), 5);
    ASSERT_EQ(drawn.Height(), 3);
    const uint8_t* first = drawn.ScanLine(0);
    const uint8_t* last = drawn.ScanLine(2) + 4 * 3;
    if (f.transparent) {
      EXPECT_EQ(std::vector<uint8_t>(first, first + 3), std::vector<uint8_t>(3, 255));
      EXPECT_EQ(std::vector<uint8_t>(last, last + 3), std::vector<uint8_t>(3, 255));
    } else {
      EXPECT_EQ(std::vector<uint8_t>(first, first + 3), (std::vector<uint8_t>{50, 100, 200}));
      EXPECT_EQ(std::vector<uint8_t>(last, last + 3), (std::vector<uint8_t>{50, 100, 200}));
    }
  }
  // JPEG 2000 with an opacity component (opj_compress keeps the PNG's alpha).
  if (compress.empty()) return;
  for (const char* name : {"rgba.jp2", "rgba.j2k"}) {
    SCOPED_TRACE(name);
    const test::TProcessResult r =
        test::RunProcess(compress, {"-i", (dir / "rgba.png").string(), "-o", (dir / name).string(), "-n", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const TBitmap drawn = test::LoadAndDraw(dir / name);
    ASSERT_EQ(drawn.Width(), 5);
    EXPECT_EQ(std::vector<uint8_t>(drawn.ScanLine(1), drawn.ScanLine(1) + 15), std::vector<uint8_t>(15, 255));
  }
}

}  // namespace
}  // namespace kelprix
