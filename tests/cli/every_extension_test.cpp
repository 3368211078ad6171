// kelprix-cli squeezes a file of every registered extension. Each extension
// has a small file written here in its format; extensions whose readers are
// not built yet are listed as pending and must still say so.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "formats/registry.h"
#include "gif/gif_test_util.h"
#include "jpeg/jpegimage.h"
#include "jpeg2000/jpeg2000picture.h"
#include "metafile/metafile_test_util.h"
#include "platform/bitmap.h"
#include "platform/stream.h"
#include "readers/targa.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

constexpr int32_t kW = 5, kH = 3;

TBytes Text(const std::string& s) { return TBytes(s.begin(), s.end()); }
void Append(TBytes& b, const TBytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void PutLE(TBytes& b, uint32_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void PutBE(TBytes& b, uint32_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

TBytes Saved(const TGraphic& graphic) {
  TMemoryStream out;
  graphic.SaveToStream(out);
  return out.Bytes();
}

TBytes Bitmap() { return Saved(test::PatternBitmap(kW, kH)); }

TBytes Jpeg() {
  TJPEGImage jpeg;
  jpeg.Assign(test::PatternBitmap(kW, kH));
  jpeg.Compress();
  return Saved(jpeg);
}

TBytes Targa() {
  TTargaGraphic targa;
  targa.Assign(test::PatternBitmap(kW, kH));
  return Saved(targa);
}

// One 32-bit image with its AND mask.
TBytes Icon() {
  TBytes b;
  PutLE(b, 0, 2);
  PutLE(b, 1, 2);
  PutLE(b, 1, 2);
  const uint32_t maskRow = (kW + 31) / 32 * 4, image = 40 + kW * kH * 4 + maskRow * kH;
  for (uint32_t v : {uint32_t(kW), uint32_t(kH), 0u, 0u}) b.push_back(static_cast<uint8_t>(v));
  PutLE(b, 1, 2);
  PutLE(b, 32, 2);
  PutLE(b, image, 4);
  PutLE(b, 22, 4);
  for (uint32_t v : {40u, uint32_t(kW), uint32_t(2 * kH)}) PutLE(b, v, 4);
  PutLE(b, 1, 2);
  PutLE(b, 32, 2);
  for (int k = 0; k < 6; ++k) PutLE(b, 0, 4);
  for (int i = 0; i < kW * kH; ++i) PutLE(b, 0xFF000000u | (i * 0x0A0B0C), 4);
  b.resize(b.size() + maskRow * kH, 0);
  return b;
}

// An RGB PNG through zlib: signature, IHDR, one IDAT, IEND.
TBytes Png() {
  const auto chunk = [](TBytes& b, const char* type, const TBytes& data) {
    PutBE(b, static_cast<uint32_t>(data.size()), 4);
    TBytes body(type, type + 4);
    Append(body, data);
    Append(b, body);
    PutBE(b, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))), 4);
  };
  TBytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, header, raw;
  PutBE(header, kW, 4);
  PutBE(header, kH, 4);
  Append(header, {8, 2, 0, 0, 0});
  for (int y = 0; y < kH; ++y) {
    raw.push_back(0);
    for (int x = 0; x < kW * 3; ++x) raw.push_back(static_cast<uint8_t>(x * 17 + y * 40));
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  TBytes packed(size);
  compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(size);
  chunk(b, "IHDR", header);
  chunk(b, "IDAT", packed);
  chunk(b, "IEND", {});
  return b;
}

TBytes Ppm() {
  std::string text = "P3\n5 3\n255\n";
  for (int i = 0; i < kW * kH; ++i) text += std::to_string(i * 17) + " 100 " + std::to_string(255 - i * 17) + "\n";
  return Text(text);
}

TBytes Pgm() {
  TBytes b = Text("P5\n5 3\n255\n");
  for (int i = 0; i < kW * kH; ++i) b.push_back(static_cast<uint8_t>(i * 16));
  return b;
}

TBytes Pbm() { return Text("P1\n5 3\n10101\n01010\n11100\n"); }

TBytes Autodesk() {
  TBytes b;
  PutLE(b, 0x9119, 2);
  PutLE(b, kW, 2);
  PutLE(b, kH, 2);
  b.resize(10, 0);
  Append(b, {8, 0});
  b.resize(32 + 768, 30);
  for (int i = 0; i < kW * kH; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TBytes PhotoCD() {
  TBytes b(96 * 2048, 0);
  std::copy_n("PCD_IPI", 7, b.begin() + 2048);
  for (int n = 0; n < 512; n += 2) {
    for (int k = 0; k < 2 * 768; ++k) b.push_back(static_cast<uint8_t>(k + n));
    b.insert(b.end(), 384, 156);
    b.insert(b.end(), 384, 137);
  }
  return b;
}

TBytes DrHalo() {
  TBytes b;
  for (uint32_t v : {uint32_t(kW), uint32_t(kH), 0u}) PutLE(b, v, 2);
  for (int y = 0; y < kH; ++y) Append(b, {4, 0, 0x85, static_cast<uint8_t>(y * 100), 0});
  return b;
}

TBytes Rla() {
  TBytes b(740, 0);
  const auto put16 = [&b](size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
  };
  put16(10, kW - 1);  // active window: right, then top
  put16(14, kH - 1);
  put16(20, 3);
  put16(26, 0xFFFE);
  std::copy_n("rgb", 3, b.begin() + 580);
  put16(658, 8);
  const size_t row = 3 * (2 + 2);
  for (int y = 0; y < kH; ++y) PutBE(b, static_cast<uint32_t>(740 + 4 * kH + y * row), 4);
  for (int y = 0; y < kH; ++y)
    for (int c = 0; c < 3; ++c) Append(b, {0, 2, kW - 1, static_cast<uint8_t>(y * 80 + c * 40)});
  return b;
}

// Version 5 RGB PCX: three planes of each row, run-length packets (bytes
// under 0xC0 stand for themselves).
TBytes Pcx() {
  TBytes b = {10, 5, 1, 8};
  for (uint32_t v : {0u, 0u, uint32_t(kW - 1), uint32_t(kH - 1), 72u, 72u}) PutLE(b, v, 2);
  b.resize(65, 0);
  b.push_back(3);       // planes
  PutLE(b, kW + 1, 2);  // bytes per line, even
  PutLE(b, 1, 2);
  b.resize(128, 0);
  for (int y = 0; y < kH; ++y)
    for (int plane = 0; plane < 3; ++plane)
      for (int x = 0; x < kW + 1; ++x) b.push_back(static_cast<uint8_t>((x * 30 + y * 20 + plane * 50) & 0x7F));
  return b;
}

// The PCX above as the one page of a DCX file: the magic number, the page's
// offset, the zero that ends the table.
TBytes Dcx() {
  TBytes b;
  PutLE(b, 0x3ADE68B1, 4);
  PutLE(b, 12, 4);
  PutLE(b, 0, 4);
  Append(b, Pcx());
  return b;
}

// A PAM of RGB tuples.
TBytes Pam() {
  TBytes b = Text("P7\nWIDTH 5\nHEIGHT 3\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n");
  for (int i = 0; i < kW * kH * 3; ++i) b.push_back(static_cast<uint8_t>(i * 17));
  return b;
}

// The formats decoded by their own libraries: the pattern written as a PNG
// (libpng) and encoded by the format's own tool. Empty when the tool is missing.
TBytes Encoded(const char* tool, const std::vector<std::string>& options, const char* ext) {
  const std::string program = test::FindProgram(tool);
  if (program.empty()) return {};
  test::TTempDir dir;
  const fs::path png = dir / "in.png", out = dir / (std::string("out.") + ext);
  TBytes rgb;
  for (int i = 0; i < kW * kH * 3; ++i) rgb.push_back(static_cast<uint8_t>(i * 17));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kW;
  image.height = kH;
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, png.c_str(), 0, rgb.data(), 0, nullptr)) return {};
  std::vector<std::string> args = options;
  // Each tool names its input and output its own way.
  if (std::string(tool) == "cwebp") {
    args.insert(args.end(), {png.string(), "-o", out.string()});
  } else if (std::string(tool) == "heif-enc") {
    args.insert(args.end(), {"-o", out.string(), png.string()});
  } else {
    args.insert(args.end(), {png.string(), out.string()});
  }
  const test::TProcessResult r = test::RunProcess(program, args);
  if (r.status != 0) return {};
  return test::ReadFile(out);
}
TBytes Heic() { return Encoded("heif-enc", {"-q", "90"}, "heic"); }
TBytes Avif() { return Encoded("avifenc", {"-s", "10"}, "avif"); }
TBytes WebP() { return Encoded("cwebp", {"-quiet", "-lossless"}, "webp"); }
TBytes Jxl() { return Encoded("cjxl", {"-d", "0"}, "jxl"); }

// Stored SGI RGB: the 512-byte header, then each channel's rows bottom up.
TBytes Sgi() {
  TBytes b;
  for (uint32_t v : {474u, 0x0001u, 3u, uint32_t(kW), uint32_t(kH), 3u}) PutBE(b, v, 2);
  PutBE(b, 0, 4);
  PutBE(b, 255, 4);
  b.resize(512, 0);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < kW * kH; ++i) b.push_back(static_cast<uint8_t>(i * 15 + c * 60));
  return b;
}

// Raw RGB Photoshop file with no colour data, resources or layers.
TBytes Psd() {
  TBytes b = Text("8BPS");
  PutBE(b, 1, 2);
  b.resize(b.size() + 6, 0);
  PutBE(b, 3, 2);
  PutBE(b, kH, 4);
  PutBE(b, kW, 4);
  PutBE(b, 8, 2);
  PutBE(b, 3, 2);
  for (int k = 0; k < 3; ++k) PutBE(b, 0, 4);
  PutBE(b, 0, 2);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < kW * kH; ++i) b.push_back(static_cast<uint8_t>(i * 12 + c * 70));
  return b;
}

// Version 5 Paint Shop Pro file: image attributes, then a layer bank with one
// raster layer of three stored colour channels. Blocks are "~BK\0", an id
// and a length; the fields of a block open with their own chunk size.
TBytes Psp() {
  const auto block = [](uint16_t id, const TBytes& data) {
    TBytes b = {'~', 'B', 'K', 0};
    PutLE(b, id, 2);
    PutLE(b, static_cast<uint32_t>(data.size()), 4);
    Append(b, data);
    return b;
  };
  const auto chunk = [](const TBytes& fields) {
    TBytes b;
    PutLE(b, static_cast<uint32_t>(4 + fields.size()), 4);
    Append(b, fields);
    return b;
  };
  TBytes b = Text("Paint Shop Pro Image File\n\x1a");
  b.resize(32, 0);
  PutLE(b, 5, 2);
  PutLE(b, 0, 2);
  TBytes attributes;
  PutLE(attributes, kW, 4);
  PutLE(attributes, kH, 4);
  attributes.resize(attributes.size() + 8, 0);  // resolution (a double)
  attributes.push_back(1);
  PutLE(attributes, 0, 2);   // stored
  PutLE(attributes, 24, 2);  // bits per pixel
  PutLE(attributes, 1, 2);
  PutLE(attributes, 1u << 24, 4);
  attributes.resize(42, 0);
  Append(b, block(0, chunk(attributes)));
  TBytes layer, name;
  PutLE(name, 4, 2);
  Append(name, Text("name"));
  TBytes info(115, 0);
  info[0] = 1;  // raster layer
  Append(name, info);
  layer = chunk(name);
  TBytes counts;
  PutLE(counts, 1, 2);
  PutLE(counts, 3, 2);
  Append(layer, chunk(counts));
  for (uint16_t c = 1; c <= 3; ++c) {
    TBytes plane;
    for (int i = 0; i < kW * kH; ++i) plane.push_back(static_cast<uint8_t>(i * 10 + c * 40));
    TBytes fields;
    PutLE(fields, static_cast<uint32_t>(plane.size()), 4);
    PutLE(fields, static_cast<uint32_t>(plane.size()), 4);
    PutLE(fields, 0, 2);
    PutLE(fields, c, 2);
    TBytes channel = chunk(fields);
    Append(channel, plane);
    Append(layer, block(5, channel));
  }
  Append(b, block(3, block(4, layer)));
  return b;
}

TBytes Jp2() {
  TJpeg2000Bitmap picture;
  picture.Assign(test::PatternBitmap(kW, kH));
  picture.LosslessSave = true;
  return Saved(picture);
}

// The code stream inside the JP2 file: what follows the "jp2c" box header.
TBytes CodeStream() {
  const TBytes file = Jp2();
  const char tag[] = "jp2c";
  const auto at = std::search(file.begin(), file.end(), tag, tag + 4);
  EXPECT_NE(at, file.end());
  return TBytes(at + 4, file.end());
}

// A placeable WMF and an EMF of 5 x 3 pixels, each filling a rectangle.
TBytes Wmf() {
  return test::TWmfWriter()
      .Objects(1)
      .Rec(0x02FC, {0, 0x00FF, 0, 0})
      .Rec(0x012D, {0})
      .Rec(0x041B, {3, 5, 0, 0})
      .Bytes(0, 0, 5, 3, 96);
}

TBytes Emf() {
  return test::TEmfWriter().Rec(37, {int64_t{0x80000000} | 4}).Rec(43, {0, 0, 132, 79}).Bytes(0, 0, 132, 79);
}

TBytes Gif() {
  TBytes indices;
  for (int i = 0; i < kW * kH; ++i) indices.push_back(static_cast<uint8_t>(i % 4));
  return giftest::TGifBuilder().Header(kW, kH, giftest::Gray(4)).Image(0, 0, kW, kH, indices, 2).Trailer().bytes;
}

// Little-endian stored RGB TIFF: one directory of nine entries, the bits per
// sample after it, then the pixels in one strip.
TBytes Tiff() {
  TBytes b = {'I', 'I', 42, 0};
  PutLE(b, 8, 4);
  const uint32_t bitsAt = 8 + 2 + 9 * 12 + 4, pixelsAt = bitsAt + 6, pixels = kW * kH * 3;
  const auto entry = [&b](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    PutLE(b, tag, 2);
    PutLE(b, type, 2);
    PutLE(b, count, 4);
    PutLE(b, value, 4);
  };
  PutLE(b, 9, 2);
  entry(256, 3, 1, kW);
  entry(257, 3, 1, kH);
  entry(258, 3, 3, bitsAt);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 2);
  entry(273, 4, 1, pixelsAt);
  entry(277, 3, 1, 3);
  entry(278, 3, 1, kH);
  entry(279, 4, 1, pixels);
  PutLE(b, 0, 4);
  for (int k = 0; k < 3; ++k) PutLE(b, 8, 2);
  for (uint32_t i = 0; i < pixels; ++i) b.push_back(static_cast<uint8_t>(i * 5));
  return b;
}

// EPS with a binary header whose TIFF preview is the file above.
TBytes Eps() {
  const TBytes tiff = Tiff(), ps = Text("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 5 3\n");
  TBytes b = {0xC5, 0xD0, 0xD3, 0xC6};
  for (uint32_t v : {30u, uint32_t(ps.size()), 0u, 0u, uint32_t(30 + ps.size()), uint32_t(tiff.size())}) PutLE(b, v, 4);
  PutLE(b, 0xFFFF, 2);
  Append(b, ps);
  Append(b, tiff);
  return b;
}

using TMaker = std::function<TBytes()>;

// Every registered extension: a maker, or nullptr while its reader is pending.
const std::map<std::string, TMaker>& Fixtures() {
  static const std::map<std::string, TMaker> fixtures = {
      {"bmp", Bitmap},
      {"dib", Bitmap},
      {"rle", Bitmap},
      {"ico", Icon},
      {"jpg", Jpeg},
      {"jpeg", Jpeg},
      {"jpe", Jpeg},
      {"jfif", Jpeg},
      {"tga", Targa},
      {"win", Targa},
      {"vst", Targa},
      {"vda", Targa},
      {"icb", Targa},
      {"png", Png},
      {"ppm", Ppm},
      {"pgm", Pgm},
      {"pbm", Pbm},
      {"cel", Autodesk},
      {"pic", Autodesk},
      {"pcd", PhotoCD},
      {"cut", DrHalo},
      {"rla", Rla},
      {"rpf", Rla},
      {"pcx", Pcx},
      {"pcc", Pcx},
      {"scr", Pcx},
      {"psd", Psd},
      {"pdd", Psd},
      {"psp", Psp},
      {"sgi", Sgi},
      {"rgb", Sgi},
      {"rgba", Sgi},
      {"bw", Sgi},
      {"jp2", Jp2},
      {"j2k", CodeStream},
      {"jpc", CodeStream},
      {"wmf", Wmf},
      {"emf", Emf},
      {"gif", Gif},
      {"tiff", Tiff},
      {"tif", Tiff},
      {"fax", Tiff},
      {"eps", Eps},
      // Beyond the fixed table.
      {"jph", Jp2},
      {"j2c", CodeStream},
      {"pam", Pam},
      {"pnm", Ppm},
      {"dcx", Dcx},
      {"heic", Heic},
      {"heif", Heic},
      {"hif", Heic},
      {"avif", Avif},
      {"webp", WebP},
      {"jxl", Jxl},
  };
  return fixtures;
}

TEST(EveryExtension, TheTableCoversTheRegistry) {
  register_all_formats();
  std::set<std::string> registered;
  for (const TFileFormat& f : GetFileFormats().Entries()) registered.insert(f.extension);
  std::set<std::string> listed;
  for (const auto& [ext, maker] : Fixtures()) listed.insert(ext);
  EXPECT_EQ(registered, listed);
}

TEST(EveryExtension, CliSqueezesAFileOfEachExtension) {
  test::TTempDir dir;
  for (const auto& [ext, maker] : Fixtures()) {
    SCOPED_TRACE(ext);
    const fs::path in = dir / ("picture." + ext), out = dir / ("picture-" + ext + ".jpg");
    const TBytes bytes = maker ? maker() : Text("not yet readable");
    if (bytes.empty()) {
      std::cout << "[  SKIPPED ] ." << ext << ": its encoding tool is not installed or failed\n";
      continue;
    }
    test::WriteFile(in, bytes);
    const test::TProcessResult r = test::RunCli({"-q", "60", "-o", out.string(), in.string()});
    if (!maker) {
      // When a reader lands here, give its extension a fixture above.
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find("not supported in this build"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const bool photoCD = ext == "pcd";
    const std::string size = photoCD ? ": 768 x 512," : ": 5 x 3,";
    EXPECT_NE(r.out.find(size), std::string::npos) << r.out;
    const TBytes jpeg = test::ReadFile(out);
    ASSERT_GT(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
  }
}

}  // namespace
}  // namespace kelprix
