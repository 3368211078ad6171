// GIF files written by other software (Pillow, ImageMagick, giflib's tools),
// checked against netpbm's giftopnm as an independent decoder: every frame's
// colours, and the first frame as the pipeline draws it over white.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "gif/gif_test_util.h"
#include "gif/gifcodec.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using namespace giftest;

// A binary PBM, PGM or PPM (maxval 255) as 1 or 3 samples per pixel; PBM
// bits become 0 (black) and 255 (white).
struct TPnm {
  // Dimensions and channel count stay zero for a default-constructed value, and the test takes a
  // zero mask width to mean that a frame has no transparency mask.
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> samples;
};

// Reads only a binary PBM, PGM or PPM header of magic, width, height and maxval. PBM has no
// maxval, so maxval stays 1 for it and is checked only on the PGM/PPM path.
TPnm ReadPnm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  in >> magic;
  TPnm out;
  int maxval = 1;
  in >> out.width >> out.height;
  if (magic != "P4") in >> maxval;
  // Consumes the single whitespace byte that separates the header from the raster.
  in.get();
  if (magic == "P4") {
    out.channels = 1;
    // PBM rows are padded to whole bytes, so a width of 33 takes 5 bytes per row.
    const size_t stride = (static_cast<size_t>(out.width) + 7) / 8;
    std::vector<char> bits(stride * static_cast<size_t>(out.height));
    in.read(bits.data(), static_cast<std::streamsize>(bits.size()));
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x)
        out.samples.push_back((bits[y * stride + x / 8] >> (7 - x % 8)) & 1 ? 0 : 255);
    return out;
  }
  EXPECT_EQ(maxval, 255) << path;
  out.channels = magic == "P6" ? 3 : 1;
  out.samples.resize(static_cast<size_t>(out.width) * out.height * out.channels);
  in.read(reinterpret_cast<char*>(out.samples.data()), static_cast<std::streamsize>(out.samples.size()));
  return out;
}

// Packs a pixel as 0xRRGGBB, the same layout the test builds from palette entries. A gray sample
// is copied into all three channels, so 0x80 gives 0x808080.
uint32_t PnmPixel(const TPnm& p, int x, int y) {
  const uint8_t* s = &p.samples[(static_cast<size_t>(y) * p.width + x) * p.channels];
  return p.channels == 3 ? (uint32_t{s[0]} << 16) | (s[1] << 8) | s[2] : (uint32_t{s[0]} << 16) | (s[0] << 8) | s[0];
}

// Adds a non-fatal failure with the command and its stderr when the exit status is non-zero, and
// also returns success so callers can stop with ASSERT.
bool Shell(const std::string& command) {
  const test::TProcessResult r = test::RunProcess("/bin/sh", {"-c", command});
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.status == 0;
}

// Writes the test files into `dir`: each maker's files only when its tool is there.
std::vector<fs::path> MakeFiles(const fs::path& dir, std::string& missing) {
  const std::string d = dir.string() + "/";
  // The script is run by this absolute path, so finding python3 somewhere on the search path is
  // not enough.
  if (test::FindProgram("python3").empty() || !fs::exists("/usr/bin/python3")) {
    missing += " python3";
  } else {
    // The script is passed inside single quotes to sh -c, so it must not contain a single quote.
    const char* script = R"(
import sys, random
from PIL import Image
d = sys.argv[1]
random.seed(4)
def palette(n):
    return [random.randrange(256) for _ in range(3 * n)]
def noisy(w, h, colors, run=1):
    im = Image.new("P", (w, h))
    im.putpalette(palette(colors))
    px, v = [], 0
    for i in range(w * h):
        if i % run == 0:
            v = random.randrange(colors)
        px.append(v)
    im.putdata(px)
    return im
noisy(73, 41, 256).save(d + "pil-random.gif")
noisy(64, 37, 256, 5).save(d + "pil-interlaced.gif", interlace=True)
noisy(50, 30, 16, 3).save(d + "pil-transparent.gif", transparency=5)
noisy(33, 17, 2).save(d + "pil-two-colors.gif")
Image.linear_gradient("L").resize((200, 120)).save(d + "pil-gray.gif")
Image.effect_mandelbrot((640, 480), (-2, -1.2, 1, 1.2), 100).convert("RGB").quantize(200).save(d + "pil-large.gif")
frames = [noisy(40, 30, 8, 7) for _ in range(4)]
for f in frames[1:]:
    f.putpalette(frames[0].getpalette())
frames[0].save(d + "pil-animated.gif", save_all=True, append_images=frames[1:], duration=[30, 40, 50, 60],
               loop=0, disposal=[1, 2, 3, 1], transparency=2)
)";
    Shell("/usr/bin/python3 -c '" + std::string(script) + "' " + d);
  }
  if (test::FindProgram("convert-im6.q16").empty()) {
    missing += " convert-im6.q16";
  } else {
    const std::string im = "convert-im6.q16 ";
    Shell(im + "-seed 7 -size 120x90 plasma:fractal " + d + "im-plasma.gif");
    Shell(im + "-seed 8 -size 95x70 plasma:fractal -interlace GIF " + d + "im-interlaced.gif");
    Shell(im + "-seed 9 -size 64x48 plasma:fractal -colors 16 " + d + "im-sixteen.gif");
    Shell(im + "-size 60x40 gradient:white-black -monochrome " + d + "im-monochrome.gif");
    Shell(im + "-size 40x30 xc:none -fill red -draw 'circle 20,15 20,5' " + d + "im-transparent.gif");
    Shell(im +
          "-delay 5 -size 40x30 xc:gold '(' -size 40x30 xc:gold -fill navy -draw 'rectangle 5,5 15,20' ')' "
          "'(' -size 40x30 xc:gold -fill green -draw 'circle 30,15 30,8' ')' -layers OptimizeTransparency -loop 0 " +
          d + "im-optimized.gif");
  }
  if (test::FindProgram("gif2rgb").empty() || test::FindProgram("gifbuild").empty() ||
      test::FindProgram("giftool").empty()) {
    missing += " giflib-tools";
  } else {
    // A 70 x 45 RGB ramp. Every channel stays within a byte: x * 3 reaches at most 207 and y * 5
    // at most 220.
    std::vector<uint8_t> rgb;
    for (int y = 0; y < 45; ++y)
      for (int x = 0; x < 70; ++x) rgb.insert(rgb.end(), {uint8_t(x * 3), uint8_t(y * 5), uint8_t((x * y) % 256)});
    test::WriteFile(dir / "raw.rgb", rgb);
    // Raw RGB carries no size, so the size is given on the command line.
    Shell("gif2rgb -1 -c 6 -s 70 45 < " + d + "raw.rgb > " + d + "gl-quantized.gif");
    // Both giflib derivatives start from the Pillow file, so they are made only when python3 could
    // write it.
    if (fs::exists(dir / "pil-random.gif")) {
      // gifbuild -d dumps the GIF as text, and the second gifbuild rebuilds a GIF from that text.
      Shell("gifbuild -d " + d + "pil-random.gif > " + d + "rebuilt.txt && gifbuild " + d + "rebuilt.txt > " + d +
            "gl-rebuilt.gif");
      Shell("giftool -i on < " + d + "pil-random.gif > " + d + "gl-interlaced.gif");
    }
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".gif" && entry.file_size() > 0) files.push_back(entry.path());
  // Directory order is unspecified, and sorting keeps the file order, and so the traces, the same
  // between runs.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(GifOracle, FilesOfOtherWritersDecodeAsGiftopnmDecodesThem) {
  if (test::FindProgram("giftopnm").empty()) GTEST_SKIP() << "giftopnm (netpbm) not found; skipping";
  test::TTempDir dir;
  std::string missing;
  const std::vector<fs::path> files = MakeFiles(dir.Path(), missing);
  if (!missing.empty()) std::cout << "[ SKIPPED  ] makers not found:" << missing << "\n";
  if (files.empty()) GTEST_SKIP() << "no file could be made";
  if (missing.empty()) {
    // Seven Pillow files, six ImageMagick files and three giflib files.
    EXPECT_EQ(files.size(), 16u);
  }
  size_t transparentFiles = 0, animatedFiles = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const auto loaded = Load(test::ReadFile(file));
    TGIFImage& gif = *loaded->gif;
    // These files are well formed, so any warning counts as a decoding difference.
    EXPECT_TRUE(loaded->warnings.empty());
    ASSERT_FALSE(gif.Empty());
    animatedFiles += gif.Images().Count() > 1;
    // Every frame's colours, transparent pixels included.
    for (size_t i = 0; i < gif.Images().Count(); ++i) {
      SCOPED_TRACE(i);
      TGIFSubImage& frame = gif.Images()[i];
      const fs::path ppm = dir / "frame.ppm", alpha = dir / "alpha.pbm";
      // A mask written for an earlier frame or file must not be taken for this one when giftopnm
      // writes none.
      fs::remove(alpha);
      // giftopnm numbers images from 1.
      ASSERT_TRUE(Shell("giftopnm -image=" + std::to_string(i + 1) + " -alphaout=" + alpha.string() + " " +
                        file.string() + " > " + ppm.string()));
      const TPnm oracle = ReadPnm(ppm);
      ASSERT_EQ(oracle.width, frame.Width());
      ASSERT_EQ(oracle.height, frame.Height());
      const TGIFPalette palette = gif.FramePalette(frame);
      for (int y = 0; y < frame.Height(); ++y)
        for (int x = 0; x < frame.Width(); ++x) {
          // Compares the palette colour of each decoded index against the oracle, so transparent
          // pixels are checked by their stored colour.
          const TRGBQuad c = (*palette)[frame.Pixel(x, y)];
          const uint32_t ours = (uint32_t{c.rgbRed} << 16) | (c.rgbGreen << 8) | c.rgbBlue;
          ASSERT_EQ(ours, PnmPixel(oracle, x, y)) << x << "," << y;
        }
      if (i != 0) continue;
      // The first frame over white, as the pipeline draws it.
      const TPnm mask = fs::exists(alpha) ? ReadPnm(alpha) : TPnm{};
      // A zero sample in the mask marks a transparent pixel.
      transparentFiles += std::count(mask.samples.begin(), mask.samples.end(), 0) > 0;
      const TBitmap drawn = test::LoadAndDraw(file);
      // The drawn bitmap covers the whole logical screen, and the first frame sits at its bounds
      // inside it.
      ASSERT_EQ(drawn.Width(), gif.Width());
      const TRect r = frame.BoundsRect();
      for (int y = 0; y < drawn.Height(); ++y)
        for (int x = 0; x < drawn.Width(); ++x) {
          // White is expected outside the frame and wherever the mask marks a pixel transparent.
          uint32_t want = 0xFFFFFF;
          if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
            const int fx = x - r.left, fy = y - r.top;
            // Without a mask, every pixel of the frame is opaque.
            const bool opaque = mask.width == 0 || mask.samples[static_cast<size_t>(fy) * mask.width + fx] != 0;
            if (opaque) want = PnmPixel(oracle, fx, fy);
          }
          ASSERT_EQ(PixelAt(drawn, x, y), want) << x << "," << y;
        }
    }
  }
  if (missing.empty()) {
    EXPECT_EQ(transparentFiles, 3u);  // the first frame of im-optimized.gif is opaque
    // Two files are expected to have more than one frame: the Pillow animation and the ImageMagick
    // optimized animation.
    EXPECT_EQ(animatedFiles, 2u);
  }
}

}  // namespace
}  // namespace kelprix
