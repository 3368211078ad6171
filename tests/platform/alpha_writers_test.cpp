// Pictures with alpha as other software writes them: bitmaps and Targa files
// made by ImageMagick and Pillow from one RGBA picture, loaded and drawn onto
// white as the pipeline does, and compared with Pillow's own reading of each
// file composed over white. (ImageMagick 6 serves as a writer only: its Targa
// reader turns top-down files over.)
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

// Writes the source picture and Pillow's files into the folder given as the
// first argument; then, for every further argument, a rendering of that file
// composed over white as "<file>.white.png".
constexpr const char* kPillowScript = R"(
import sys
from PIL import Image
folder = sys.argv[1]
if len(sys.argv) == 2:
    w, h = 37, 23
    im = Image.new('RGBA', (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            # Every level of alpha across a row; rows of 0 and 255 in turn.
            a = (x * 255 // (w - 1)) if y % 5 else (0 if x % 2 else 255)
            px[x, y] = ((x * 7) % 256, (y * 11) % 256, (x * y) % 256, a)
    im.save(folder + '/source.png')
    im.save(folder + '/pillow_rgba.tga')
    im.save(folder + '/pillow_rgba_rle.tga', compression='tga_rle')
    im.convert('LA').save(folder + '/pillow_la.tga')
    im.convert('LA').save(folder + '/pillow_la_rle.tga', compression='tga_rle')
    im.save(folder + '/pillow_rgba.bmp')
else:
    for name in sys.argv[2:]:
        im = Image.open(folder + '/' + name).convert('RGBA')
        white = Image.new('RGBA', im.size, (255, 255, 255, 255))
        Image.alpha_composite(white, im).convert('RGB').save(folder + '/' + name + '.white.png')
)";

struct TWritten {
  const char* name;
  std::vector<std::string> convert;  // ImageMagick's options before the output; empty: written by Pillow
};

TEST(AlphaWriters, FilesFromImageMagickAndPillowMatchPillowsRendering) {
  const std::string python = "/usr/bin/python3";
  if (!fs::exists(python) || test::RunProcess(python, {"-c", "import PIL"}).status != 0)
    GTEST_SKIP() << "needs Debian's python3 with Pillow (python3-pil)";
  const std::string convert = test::FindProgram("convert-im6.q16");

  test::TTempDir dir;
  const std::string folder = dir.Path().string();
  ASSERT_EQ(test::RunProcess(python, {"-c", kPillowScript, folder}).status, 0);

  const TWritten files[] = {
      // V5 header, BI_BITFIELDS with an alpha mask.
      {"magick_v5.bmp", {}},
      // The 40-byte header: alpha dropped when written.
      {"magick_bmp3.bmp", {}},
      {"magick_rgba.tga", {}},
      {"magick_rgba_rle.tga", {"-compress", "RLE"}},
      {"magick_gray_alpha.tga", {"-colorspace", "gray", "-type", "GrayscaleAlpha"}},
      // 32 bits with a 40-byte BI_RGB header: the fourth byte is not alpha,
      // for Pillow's reader as for ours.
      {"pillow_rgba.bmp", {}},
      {"pillow_rgba.tga", {}},
      {"pillow_rgba_rle.tga", {}},
      {"pillow_la.tga", {}},
      {"pillow_la_rle.tga", {}},
  };
  std::vector<std::string> names;
  for (const TWritten& f : files) {
    const std::string name = f.name;
    if (name.rfind("magick_", 0) == 0) {
      if (convert.empty()) continue;
      std::vector<std::string> args = {folder + "/source.png"};
      args.insert(args.end(), f.convert.begin(), f.convert.end());
      const std::string prefix = name == "magick_bmp3.bmp" ? "BMP3:" : "";
      args.push_back(prefix + folder + "/" + name);
      ASSERT_EQ(test::RunProcess(convert, args).status, 0) << name;
    }
    names.push_back(name);
  }
  std::vector<std::string> args = {"-c", kPillowScript, folder};
  args.insert(args.end(), names.begin(), names.end());
  ASSERT_EQ(test::RunProcess(python, args).status, 0);

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(dir.Path() / name));
    const test::TRgbImage theirs = test::ReadPngOracle(dir.Path() / (name + ".white.png"));
    // Pillow rounds s a / 255 + 255 (1 - a / 255); we compose as PNG pictures
    // are drawn, (s a + (255 - a) 255 + 255) div 256: one level apart at most.
    const test::TDiff d = test::Compare(ours, theirs, 1);
    ASSERT_TRUE(d.sameSize);
    EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
  }
  if (convert.empty()) GTEST_SKIP() << "ImageMagick's files skipped: needs convert-im6.q16 (imagemagick)";
}

}  // namespace
}  // namespace kelprix
