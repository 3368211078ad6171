// TIFF files written by other software from pictures made here: libtiff's
// tiffcp (every compression it writes, strips, tiles, planes, bit order),
// ImageMagick and Pillow. Each lossless file must decode to exactly the
// picture it was made from. Tests skip, saying so, when a tool is missing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "readers/tiff.h"
#include "readers/tiff_test_util.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using test::kLong;
using test::kShort;
using test::TTiffBuilder;

// A stored source picture: its TIFF and the blue, green, red pixels it shows.
struct TSource {
  std::string name;
  std::vector<uint8_t> tiff;
  std::vector<uint8_t> bgr;
};

// Bilevel (1 = black, min-is-white) from a pixel function.
template <typename F>
TSource Bilevel(const std::string& name, uint32_t width, uint32_t height, F black) {
  const uint32_t rowBytes = (width + 7) / 8;
  std::vector<uint8_t> bits(uint64_t{rowBytes} * height, 0), bgr;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const bool b = black(x, y);
      if (b) bits[y * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      bgr.insert(bgr.end(), 3, b ? 0 : 255);
    }
  TTiffBuilder t;
  t.Picture(width, height, 1, 1, 0).Tag(278, kLong, {height}).Strips({bits});
  return {name, t.Build(), bgr};
}

// 8 or 16-bit gray, RGB or RGBA (unassociated alpha) with smooth gradients
// and noise. Alpha pictures are compared by their samples, not composed.
TSource Continuous(const std::string& name, uint32_t width, uint32_t height, uint32_t samples, uint32_t bits) {
  std::mt19937 rng(width * 31 + samples);
  std::vector<uint8_t> data, bgr;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t top[4];
      for (uint32_t k = 0; k < samples; ++k) {
        const uint32_t v = (x * 400 + y * 700 + k * 20000 + rng() % 3000) % 65536;
        if (bits == 16) {
          data.push_back(static_cast<uint8_t>(v));
          data.push_back(static_cast<uint8_t>(v >> 8));
          top[k] = static_cast<uint8_t>(v * 255 / 65535);
        } else {
          data.push_back(static_cast<uint8_t>(v >> 8));
          top[k] = static_cast<uint8_t>(v >> 8);
        }
      }
      if (samples == 1) {
        bgr.insert(bgr.end(), 3, top[0]);
      } else {
        bgr.insert(bgr.end(), {top[2], top[1], top[0]});
        if (samples == 4) bgr.push_back(top[3]);
      }
    }
  TTiffBuilder t;
  t.Picture(width, height, samples, bits, samples >= 3 ? 2 : 1).Tag(278, kLong, {height}).Strips({data});
  if (samples == 4) t.Tag(338, kShort, {2});
  return {name, t.Build(), bgr};
}

// Blue, green, red (and alpha, for 32-bit rasters) of a loaded picture.
std::vector<uint8_t> Pixels(const TTIFFGraphic& tiff) {
  if (tiff.PixelFormat() != TPixelFormat::pf32bit) return test::BGRPixels(tiff);
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < tiff.Height(); ++y)
    out.insert(out.end(), tiff.ScanLine(y), tiff.ScanLine(y) + 4 * tiff.Width());
  return out;
}

std::vector<uint8_t> LoadFile(const fs::path& path) {
  TTIFFGraphic tiff;
  TFileStream stream(path, TFileStream::TMode::fmOpenRead);
  tiff.LoadFromStream(stream);
  return Pixels(tiff);
}

// tiff2rgba's reading of `in` (through `rgba`), as RGB bytes row by row.
std::vector<uint8_t> Tiff2RgbaPixels(const fs::path& in, const fs::path& rgba) {
  const test::TProcessResult r = test::RunProcess("tiff2rgba", {"-c", "none", in.string(), rgba.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return {};
  TTIFFGraphic oracle;
  TFileStream b(rgba, TFileStream::TMode::fmOpenRead);
  oracle.LoadFromStream(b);
  std::vector<uint8_t> want;
  for (int32_t y = 0; y < oracle.Height(); ++y)
    for (int32_t x = 0; x < oracle.Width(); ++x)
      want.insert(want.end(), oracle.ScanLine(y) + 4 * x, oracle.ScanLine(y) + 4 * x + 3);
  return want;
}

TEST(TIFFFromLibtiff, EveryCompressionAndLayoutTiffcpWrites) {
  if (test::FindProgram("tiffcp").empty()) GTEST_SKIP() << test::kNoTiffcp;
  // Row i: white i, black 2601 - i, white to the end: every run length of
  // both colours from 0 to 2601, each code of the T.4 tables.
  const TSource runs = Bilevel("runs", 2700, 2602, [](uint32_t x, uint32_t y) { return x >= y && x < 2601; });
  // Noise in clusters: pass, vertical and horizontal modes of every kind.
  std::mt19937 rng(3);
  std::vector<uint8_t> noiseBits(301 * 97);
  for (size_t i = 0; i < noiseBits.size(); ++i)
    noiseBits[i] = static_cast<uint8_t>(i && rng() % 5 ? noiseBits[i - 1] : rng() % 2);
  const TSource noise = Bilevel("noise", 301, 97, [&](uint32_t x, uint32_t y) { return noiseBits[y * 301 + x] != 0; });
  const std::vector<TSource> continuous = {
      Continuous("gray", 257, 93, 1, 8), Continuous("rgb", 301, 77, 3, 8),    Continuous("rgb16", 123, 45, 3, 16),
      Continuous("rgba", 130, 61, 4, 8), Continuous("gray16", 99, 50, 1, 16),
  };
  struct TVariant {
    std::vector<std::string> args;
    bool bilevel;
    bool eightBitOnly = false;  // tiffcp makes planes of 8-bit samples only
  };
  const TVariant variants[] = {
      {{"-c", "g3"}, true},
      {{"-c", "g3:2d"}, true},
      {{"-c", "g3:fill"}, true},
      {{"-c", "g3:2d:fill", "-r", "16"}, true},
      {{"-c", "g4"}, true},
      {{"-c", "g4", "-r", "10"}, true},
      {{"-c", "g4", "-f", "lsb2msb"}, true},
      {{"-c", "g3:2d", "-f", "lsb2msb"}, true},
      {{"-c", "packbits"}, true},
      {{"-c", "lzw"}, true},
      // Fill order 2 reverses the bits of every strip byte, stored or not.
      {{"-c", "none", "-f", "lsb2msb"}, true},
      {{"-c", "packbits", "-f", "lsb2msb"}, true},
      {{"-c", "lzw", "-f", "lsb2msb"}, true},
      {{"-c", "none", "-f", "lsb2msb"}, false},
      {{"-c", "zip:2", "-f", "lsb2msb"}, false},
      // BigTIFF: 64-bit offsets and counts, in either byte order.
      {{"-8", "-c", "g4"}, true},
      {{"-8", "-c", "g3:2d", "-f", "lsb2msb", "-r", "16"}, true},
      {{"-8", "-c", "none", "-r", "7"}, false},
      {{"-8", "-B", "-c", "lzw:2", "-r", "5"}, false},
      {{"-8", "-c", "zip:2", "-t", "-w", "32", "-l", "16"}, false},
      {{"-8", "-B", "-c", "lzw:2", "-p", "separate"}, false, true},
      {{"-c", "none", "-r", "7"}, false},
      {{"-c", "lzw"}, false},
      {{"-c", "lzw:2"}, false},
      {{"-c", "zip"}, false},
      {{"-c", "zip:2", "-r", "3"}, false},
      {{"-c", "packbits"}, false},
      {{"-c", "lzw:2", "-t", "-w", "32", "-l", "16"}, false},
      {{"-c", "none", "-t", "-w", "48", "-l", "32"}, false},
      {{"-c", "lzw:2", "-p", "separate"}, false, true},
      {{"-c", "zip:2", "-p", "separate", "-t", "-w", "16", "-l", "16"}, false, true},
  };
  test::TTempDir dir;
  auto check = [&](const TSource& source, const TVariant& v) {
    std::string label = source.name;
    for (const std::string& a : v.args) label += " " + a;
    SCOPED_TRACE(label);
    test::WriteFile(dir / "in.tif", source.tiff);
    if (!test::Tiffcp(v.args, dir / "in.tif", dir / "out.tif")) return;
    EXPECT_EQ(LoadFile(dir / "out.tif"), source.bgr);
  };
  for (const TVariant& v : variants) {
    if (v.bilevel) {
      check(runs, v);
      check(noise, v);
    } else {
      for (const TSource& s : continuous)
        if (!v.eightBitOnly || s.name.find("16") == std::string::npos) check(s, v);
    }
  }
}

TEST(TIFFFromLibtiff, JpegStripsAndTiles) {
  if (test::FindProgram("tiffcp").empty() || test::FindProgram("tiff2rgba").empty()) GTEST_SKIP() << test::kNoTiffcp;
  // The oracle is libtiff's own decoding (tiff2rgba, through libjpeg as
  // ours is), written as a stored RGBA file.
  test::TTempDir dir;
  for (const TSource& source : {Continuous("rgb", 301, 77, 3, 8), Continuous("gray", 257, 93, 1, 8)}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "jpeg:90", "-r", "16"}, std::vector<std::string>{"-c", "jpeg:75", "-r", "64"},
          std::vector<std::string>{"-c", "jpeg:90", "-t", "-w", "64", "-l", "32"}}) {
      SCOPED_TRACE(source.name + " " + args[1] + " " + args.back());
      test::WriteFile(dir / "in.tif", source.tiff);
      if (!test::Tiffcp(args, dir / "in.tif", dir / "out.tif")) continue;
      const test::TProcessResult r =
          test::RunProcess("tiff2rgba", {"-c", "none", (dir / "out.tif").string(), (dir / "rgba.tif").string()});
      ASSERT_EQ(r.status, 0) << r.err;
      TTIFFGraphic ours, oracle;
      TFileStream a(dir / "out.tif", TFileStream::TMode::fmOpenRead),
          b(dir / "rgba.tif", TFileStream::TMode::fmOpenRead);
      ours.LoadFromStream(a);
      oracle.LoadFromStream(b);
      const std::vector<uint8_t> got = test::BGRPixels(ours), want = test::BGRPixels(oracle);
      ASSERT_EQ(got.size(), want.size());
      int worst = 0;
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
      EXPECT_LE(worst, 1);
    }
  }
}

// Writes a binary PNM (P4, P5, P6, or P7 with RGB_ALPHA) of a source's pixels.
std::vector<uint8_t> Pnm(const TSource& s, uint32_t width, uint32_t height, int kind) {
  std::string header;
  std::vector<uint8_t> body;
  const size_t n = uint64_t{width} * height;
  switch (kind) {
    case 4: {
      header = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
      const uint32_t rowBytes = (width + 7) / 8;
      body.assign(uint64_t{rowBytes} * height, 0);
      for (size_t i = 0; i < n; ++i)
        if (s.bgr[3 * i] == 0)
          body[(i / width) * rowBytes + (i % width) / 8] |= static_cast<uint8_t>(0x80 >> (i % width % 8));
      break;
    }
    case 5:
      header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
      for (size_t i = 0; i < n; ++i) body.push_back(s.bgr[3 * i]);
      break;
    case 6:
      header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
      for (size_t i = 0; i < n; ++i) body.insert(body.end(), {s.bgr[3 * i + 2], s.bgr[3 * i + 1], s.bgr[3 * i]});
      break;
    default:
      header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
               "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
      for (size_t i = 0; i < n; ++i)
        body.insert(body.end(), {s.bgr[4 * i + 2], s.bgr[4 * i + 1], s.bgr[4 * i], s.bgr[4 * i + 3]});
      break;
  }
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(TIFFFromImageMagick, LosslessCompressionsAndAlpha) {
  const std::string convert = test::FindProgram("convert-im6.q16");
  if (convert.empty()) GTEST_SKIP() << "convert-im6.q16 (imagemagick) not found; skipping";
  const TSource rgb = Continuous("rgb", 201, 67, 3, 8), gray = Continuous("gray", 133, 41, 1, 8),
                rgba = Continuous("rgba", 90, 33, 4, 8);
  std::mt19937 rng(5);
  const TSource bilevel = Bilevel("bilevel", 203, 61, [&](uint32_t, uint32_t) { return rng() % 3 == 0; });
  struct TCase {
    const TSource* source;
    uint32_t width, height;
    int pnm;
    std::vector<std::string> options;
  };
  const TCase cases[] = {
      {&rgb, 201, 67, 6, {"-compress", "None"}},
      {&rgb, 201, 67, 6, {"-compress", "LZW"}},
      {&rgb, 201, 67, 6, {"-compress", "Zip"}},
      {&rgb, 201, 67, 6, {"-compress", "RLE"}},
      {&rgb, 201, 67, 6, {"-endian", "MSB", "-compress", "LZW"}},
      {&rgb, 201, 67, 6, {"-interlace", "Plane", "-compress", "Zip"}},
      {&gray, 133, 41, 5, {"-compress", "LZW"}},
      {&bilevel, 203, 61, 4, {"-compress", "Group4"}},
      {&bilevel, 203, 61, 4, {"-compress", "Fax"}},
      {&rgba, 90, 33, 7, {"-compress", "LZW"}},
  };
  test::TTempDir dir;
  for (const TCase& c : cases) {
    std::string label = c.source->name;
    for (const std::string& o : c.options) label += " " + o;
    SCOPED_TRACE(label);
    test::WriteFile(dir / "in.pnm", Pnm(*c.source, c.width, c.height, c.pnm));
    std::vector<std::string> args = {(dir / "in.pnm").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back((dir / "out.tif").string());
    const test::TProcessResult r = test::RunProcess(convert, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LoadFile(dir / "out.tif"), c.source->bgr);
  }
}

TEST(TIFFFromPillow, ModesAndCompressions) {
  if (test::FindProgram("python3").empty()) GTEST_SKIP() << "python3 not found; skipping";
  // Pillow writes each file and a plain RGBA reference of what it holds.
  test::TTempDir dir;
  const std::string script = R"(
import sys
from PIL import Image
folder = sys.argv[1]
base = Image.radial_gradient("L").resize((97, 61))
rgb = Image.merge("RGB", (base, base.transpose(Image.Transpose.FLIP_LEFT_RIGHT), Image.linear_gradient("L").resize((97, 61))))
alpha = base.point(lambda v: 255 - v)
pictures = {
    "rgb": rgb, "l": base, "1": base.point(lambda v: 255 if v > 128 else 0).convert("1"),
    "p": rgb.convert("P", palette=Image.Palette.ADAPTIVE, colors=200),
    "rgba": Image.merge("RGBA", rgb.split() + (alpha,)), "cmyk": rgb.convert("CMYK"),
    "i16": base.convert("I").point(lambda v: v * 257).convert("I;16"),
}
for name, im in pictures.items():
    for compression in ("raw", "tiff_lzw", "tiff_adobe_deflate", "packbits", "group4"):
        if compression == "group4" and name != "1":
            continue
        im.save("%s/%s-%s.tif" % (folder, name, compression), compression=compression)
    # 16-bit gray v * 257 narrows back to v.
    reference = (base if name == "i16" else im.convert("RGB") if name == "cmyk" else im).convert("RGBA")
    reference.save("%s/%s.png" % (folder, name))
)";
  const test::TProcessResult r = test::RunProcess("/usr/bin/python3", {"-c", script, dir.Path().string()});
  if (r.status != 0) GTEST_SKIP() << "Pillow could not write the files: " << r.err;
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    if (entry.path().extension() != ".tif") continue;
    const std::string stem = entry.path().stem().string();
    const std::string name = stem.substr(0, stem.find('-'));
    SCOPED_TRACE(stem);
    const test::TRgbImage expected = test::ReadPngOracle(dir / (name + ".png"));
    // Drawn as the pipeline draws (alpha is checked by sample below).
    const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(entry.path()));
    if (name == "rgba") {
      TTIFFGraphic tiff;
      TFileStream stream(entry.path(), TFileStream::TMode::fmOpenRead);
      tiff.LoadFromStream(stream);
      EXPECT_EQ(tiff.AlphaMode(), TAlphaMode::amStraight);
      // ReadPngOracle composes over white; compare our colours where opaque.
      for (int32_t y = 0; y < ours.height; ++y)
        for (int32_t x = 0; x < ours.width; ++x)
          if (tiff.ScanLine(y)[4 * x + 3] == 255) {
            for (int k = 0; k < 3; ++k) ASSERT_EQ(ours.At(x, y)[k], expected.At(x, y)[k]) << x << "," << y;
          }
    } else {
      // Pillow stores colour map values as v * 256, which read back one
      // level lower (v * 256 * 255 / 65535); CMYK is converted without
      // colour management by both. Within one level.
      const test::TDiff d = test::Compare(ours, expected, name == "cmyk" || name == "p" ? 1 : 0);
      EXPECT_TRUE(d.sameSize);
      EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 29);
}

// Subsampled YCbCr without JPEG: w x h pixels, chroma factors hs x vs, in
// strips of `rows` rows; interleaved (blocks of hs x vs luma samples, then Cb
// and Cr) or in planes (the chroma planes hold one sample per block).
std::vector<uint8_t> SubsampledYCbCr(uint32_t w, uint32_t h, uint32_t hs, uint32_t vs, uint32_t rows, bool planar,
                                     bool deflate) {
  auto luma = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * 17 + y * 31) % 256); };
  auto cb = [](uint32_t bx, uint32_t by) { return static_cast<uint8_t>((100 + bx * 13 + by * 7) % 256); };
  auto cr = [](uint32_t bx, uint32_t by) { return static_cast<uint8_t>((150 - bx * 5 + by * 11) % 256); };
  const uint32_t across = (w + hs - 1) / hs;
  std::vector<std::vector<uint8_t>> strips;
  for (int plane = 0; plane < (planar ? 3 : 1); ++plane)
    for (uint32_t y0 = 0; y0 < h; y0 += rows) {
      const uint32_t y1 = std::min(h, y0 + rows);
      std::vector<uint8_t> d;
      if (planar && plane == 0) {
        for (uint32_t y = y0; y < y1; ++y)
          for (uint32_t x = 0; x < w; ++x) d.push_back(luma(x, y));
      } else {
        for (uint32_t by = y0 / vs; by < (y1 + vs - 1) / vs; ++by)
          for (uint32_t bx = 0; bx < across; ++bx) {
            if (planar) {
              d.push_back(plane == 1 ? cb(bx, by) : cr(bx, by));
              continue;
            }
            // Luma past the picture's edge repeats the last column or row.
            for (uint32_t j = 0; j < vs; ++j)
              for (uint32_t i = 0; i < hs; ++i)
                d.push_back(luma(std::min(bx * hs + i, w - 1), std::min(by * vs + j, h - 1)));
            d.push_back(cb(bx, by));
            d.push_back(cr(bx, by));
          }
      }
      if (deflate) {
        uLongf size = compressBound(static_cast<uLong>(d.size()));
        std::vector<uint8_t> z(size);
        compress2(z.data(), &size, d.data(), static_cast<uLong>(d.size()), 6);
        z.resize(size);
        d = z;
      }
      strips.push_back(d);
    }
  TTiffBuilder t;
  t.Picture(w, h, 3, 8, 6, deflate ? 8 : 1)
      .Tag(278, kLong, {rows})
      .Tag(284, kShort, {planar ? 2u : 1u})
      .Tag(530, kShort, {hs, vs})
      .Strips(strips);
  return t.Build();
}

TEST(TIFFFromLibtiff, SubsampledYCbCrWithoutJpeg) {
  if (test::FindProgram("tiff2rgba").empty()) GTEST_SKIP() << test::kNoTiffcp;
  // Interleaved blocks against libtiff's rendering (tiff2rgba, which spreads
  // the chroma of a block over its pixels as we do); libtiff renders no
  // planar subsampled data, which must give the same pixels as interleaved.
  test::TTempDir dir;
  for (const auto& [hs, vs] : {std::pair{2u, 2u}, std::pair{2u, 1u}, std::pair{4u, 4u}, std::pair{1u, 2u}})
    for (const bool deflate : {false, true}) {
      SCOPED_TRACE(testing::Message() << hs << "x" << vs << (deflate ? " deflate" : ""));
      const uint32_t rows = vs == 4 ? 8 : 4;
      test::WriteFile(dir / "in.tif", SubsampledYCbCr(13, 9, hs, vs, rows, false, deflate));
      const std::vector<uint8_t> want = Tiff2RgbaPixels(dir / "in.tif", dir / "rgba.tif");
      ASSERT_FALSE(::testing::Test::HasFailure());
      const std::vector<uint8_t> ours = LoadFile(dir / "in.tif");
      ASSERT_EQ(ours.size(), want.size());
      for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], want[i], 2) << "byte " << i;
      test::WriteFile(dir / "planar.tif", SubsampledYCbCr(13, 9, hs, vs, rows, true, deflate));
      EXPECT_EQ(LoadFile(dir / "planar.tif"), ours);
    }
}

// The parts of a baseline JPEG that an old-style JPEG TIFF keeps apart: the
// quantization and Huffman tables (by number) and the entropy-coded scan.
struct TJpegParts {
  std::map<int, std::vector<uint8_t>> quantization, dc, ac;
  std::vector<uint8_t> scan;
};

TJpegParts SplitJpeg(const std::vector<uint8_t>& jpeg) {
  TJpegParts parts;
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const uint8_t marker = jpeg[i + 1];
    const size_t length = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    const size_t body = i + 4, end = i + 2 + length;
    if (marker == 0xDB) {
      for (size_t k = body; k + 65 <= end; k += 65)
        parts.quantization[jpeg[k] & 15].assign(jpeg.begin() + k + 1, jpeg.begin() + k + 65);
    } else if (marker == 0xC4) {
      for (size_t k = body; k + 17 <= end;) {
        size_t values = 0;
        for (int n = 0; n < 16; ++n) values += jpeg[k + 1 + n];
        auto& table = (jpeg[k] >> 4) == 0 ? parts.dc : parts.ac;
        table[jpeg[k] & 15].assign(jpeg.begin() + k + 1, jpeg.begin() + k + 17 + values);
        k += 17 + values;
      }
    } else if (marker == 0xDA) {
      parts.scan.assign(jpeg.begin() + end, jpeg.end() - 2);  // up to the end-of-image marker
      break;
    }
    i = end;
  }
  return parts;
}

TEST(TIFFFromLibtiff, OldStyleJpeg) {
  if (test::FindProgram("tiff2rgba").empty()) GTEST_SKIP() << test::kNoTiffcp;
  // A 48 x 40 picture coded as three JPEG strips (16, 16 and 8 rows, 4:2:0)
  // by libjpeg, stored in both layouts libtiff reads: per-strip tables
  // (JPEGQTables, JPEGDCTables, JPEGACTables point to the tables, one per
  // component; each strip holds its scan data) and, for one strip, a whole
  // JPEG stream that JPEGInterchangeFormat points to. Libtiff's rendering
  // (tiff2rgba) is the oracle.
  test::TTempDir dir;
  const TBitmap picture = test::PatternBitmap(48, 40, TPixelFormat::pf24bit, 7);
  auto check = [&](const std::string& label, const std::vector<uint8_t>& file) {
    SCOPED_TRACE(label);
    test::WriteFile(dir / "old.tif", file);
    const std::vector<uint8_t> want = Tiff2RgbaPixels(dir / "old.tif", dir / "rgba.tif");
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::vector<uint8_t> ours = LoadFile(dir / "old.tif");
    ASSERT_EQ(ours.size(), want.size());
    // Libtiff shows old-style JPEG with each chroma sample repeated over
    // its block, through the same library: within one level.
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], want[i], 1) << "byte " << i;
  };
  auto base = [](uint32_t rows) {
    TTiffBuilder t;
    t.Picture(48, 40, 3, 8, 6, 6).Tag(278, kLong, {rows}).Tag(530, kShort, {2, 2}).Tag(512, kShort, {1});
    return t;
  };

  // Per-strip tables: the tables sit in a field of their own; their offsets
  // are found in a first build and set in a second of the same layout.
  std::vector<std::vector<uint8_t>> scans;
  TJpegParts parts;
  for (int32_t y0 = 0; y0 < 40; y0 += 16) {
    TBitmap strip;
    strip.SetPixelFormat(TPixelFormat::pf24bit);
    strip.SetSize(48, std::min(16, 40 - y0));
    for (int32_t y = 0; y < strip.Height(); ++y) std::memcpy(strip.ScanLine(y), picture.ScanLine(y0 + y), 48 * 3);
    parts = SplitJpeg(EncodeJpeg(strip, 85));
    scans.push_back(parts.scan);
  }
  ASSERT_EQ(parts.quantization.size(), 2u);
  // Y uses table 0, Cb and Cr table 1 (libjpeg's numbering).
  std::vector<uint8_t> blob;
  std::vector<uint32_t> at[3];
  const std::map<int, std::vector<uint8_t>>* kinds[3] = {&parts.quantization, &parts.dc, &parts.ac};
  for (int k = 0; k < 3; ++k)
    for (const int table : {0, 1, 1}) {
      at[k].push_back(static_cast<uint32_t>(blob.size()));
      blob.insert(blob.end(), kinds[k]->at(table).begin(), kinds[k]->at(table).end());
    }
  auto perStrip = [&](uint32_t blobAt) {
    TTiffBuilder t = base(16);
    t.Strips(scans).Raw(65000, 7, blob, static_cast<uint32_t>(blob.size())).DirectoryFirst();
    const uint16_t tags[3] = {519, 520, 521};
    for (int k = 0; k < 3; ++k) {
      std::vector<uint32_t> offsets = at[k];
      for (uint32_t& o : offsets) o += blobAt;
      t.Tag(tags[k], kLong, offsets);
    }
    return t.Build();
  };
  const std::vector<uint8_t> first = perStrip(0);
  const auto found = std::search(first.begin(), first.end(), blob.begin(), blob.end());
  ASSERT_NE(found, first.end());
  check("per-strip tables", perStrip(static_cast<uint32_t>(found - first.begin())));

  // JPEGInterchangeFormat: one strip that is a whole JPEG stream.
  const std::vector<uint8_t> whole = EncodeJpeg(picture, 85);
  TTiffBuilder t = base(40);
  t.Strips({whole}).Tag(514, kLong, {static_cast<uint32_t>(whole.size())}).Tag(513, kLong, {8});
  check("interchange format", t.Build());
}

TEST(TIFFFromPillow, FloatSamplesScaleFromZeroToOne) {
  if (test::FindProgram("tiffcp").empty()) GTEST_SKIP() << test::kNoTiffcp;
  // A 32-bit float ramp from 0 to 0.98 with values below 0 and above 1 on
  // the second row, written by Pillow; then as tiffcp writes it with the
  // floating point predictor (3) behind LZW and deflate, in either byte
  // order. Each value v shows as v * 255, clamped to 0..255.
  test::TTempDir dir;
  const std::string script = R"(
import sys
from PIL import Image
im = Image.new("F", (200, 2))
values = [0.98 * x / 199 for x in range(200)] + [-2.0 + 4.0 * x / 199 for x in range(200)]
im.putdata(values)
im.save(sys.argv[1] + "/f.tif")
print(" ".join("%.9g" % v for v in values))
)";
  const test::TProcessResult r = test::RunProcess("/usr/bin/python3", {"-c", script, dir.Path().string()});
  if (r.status != 0) GTEST_SKIP() << "Pillow could not write the file: " << r.err;
  std::vector<int> expected;
  std::istringstream values(r.out);
  for (double v; values >> v;) expected.push_back(static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)));
  ASSERT_EQ(expected.size(), 400u);
  const std::vector<std::vector<std::string>> variants = {
      {}, {"-c", "lzw:3"}, {"-c", "zip:3", "-r", "1"}, {"-c", "none", "-B"}};
  for (const auto& args : variants) {
    std::string label = "tiffcp";
    for (const std::string& a : args) label += " " + a;
    SCOPED_TRACE(label);
    fs::path file = dir / "f.tif";
    if (!args.empty()) {
      if (!test::Tiffcp(args, dir / "f.tif", dir / "out.tif")) continue;
      file = dir / "out.tif";
    }
    const std::vector<uint8_t> got = LoadFile(file);
    ASSERT_EQ(got.size(), 3 * expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(got[3 * i], expected[i], 1) << "pixel " << i;
  }
}

}  // namespace
}  // namespace kelprix
