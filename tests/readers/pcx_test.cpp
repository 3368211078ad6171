// The PCX reader on small hand-made files and on files written by Pillow and
// ImageMagick. Each fixture is a 128-byte header (fields named in PcxFile)
// plus the pixel data and, for 256-color files, the palette block.
#include "readers/pcx.h"
#include "readers/dcx.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/composed.h"
#include "readers/real_writers.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

using TBytes = std::vector<uint8_t>;

struct PcxFile {
  uint8_t manufacturer = 10, version = 5, encoding = 0, bits = 8;
  uint16_t xMin = 0, yMin = 0, width = 1, height = 1;
  TBytes palette{};  // header palette, up to 48 bytes
  uint8_t planes = 1;
  uint16_t bytesPerLine = 0;  // 0: the least the width needs
  uint16_t paletteType = 1;
  TBytes data{};     // rows, plane after plane within each row (stored form)
  TBytes trailer{};  // after the pixel data: a palette block

  uint16_t LineBytes() const { return bytesPerLine ? bytesPerLine : static_cast<uint16_t>((width * bits + 7) / 8); }

  TBytes Bytes() const {
    TBytes b(128, 0);
    auto put16 = [&b](size_t at, unsigned v) {
      b[at] = static_cast<uint8_t>(v);
      b[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    b[0] = manufacturer;
    b[1] = version;
    b[2] = encoding;
    b[3] = bits;
    put16(4, xMin);
    put16(6, yMin);
    put16(8, xMin + width - 1u);
    put16(10, yMin + height - 1u);
    put16(12, 300);
    put16(14, 150);
    std::copy(palette.begin(), palette.end(), b.begin() + 16);
    b[65] = planes;
    put16(66, LineBytes());
    put16(68, paletteType);
    const TBytes pixels = encoding == 1 ? Rle(data) : data;
    b.insert(b.end(), pixels.begin(), pixels.end());
    b.insert(b.end(), trailer.begin(), trailer.end());
    return b;
  }

  // Runs of up to 63 bytes; single bytes below 0xC0 stand for themselves.
  static TBytes Rle(const TBytes& raw) {
    TBytes out;
    for (size_t i = 0; i < raw.size();) {
      size_t n = 1;
      while (i + n < raw.size() && raw[i + n] == raw[i] && n < 63) ++n;
      if (n > 1 || raw[i] >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 | n));
      out.push_back(raw[i]);
      i += n;
    }
    return out;
  }
};

// A 256-color palette block: entry i is (i, 255 - i, i / 2).
TBytes PaletteBlock() {
  TBytes b = {12};
  for (int i = 0; i < 256; ++i) b.insert(b.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  return b;
}

// Sixteen header colors: entry i is (16 i, 100, 255 - 16 i).
TBytes HeaderPalette() {
  TBytes b;
  for (int i = 0; i < 16; ++i) b.insert(b.end(), {uint8_t(16 * i), 100, uint8_t(255 - 16 * i)});
  return b;
}

TPCXGraphic Load(const TBytes& bytes) {
  TMemoryStream stream(bytes);
  TPCXGraphic pcx;
  pcx.LoadFromStream(stream);
  return pcx;
}

TBytes Row(const TBitmap& b, int32_t y, size_t bytes) { return TBytes(b.ScanLine(y), b.ScanLine(y) + bytes); }

TEST(Pcx, PlaneLayoutsStoredAndEncoded) {
  struct TCase {
    const char* name;
    uint8_t bits, planes;
    uint16_t width;
    TBytes data;  // one row
    TPixelFormat format;
    TBytes row;  // raster bytes of the row
  } cases[] = {
      {"1 bit", 1, 1, 10, {0xA0, 0x40}, TPixelFormat::pf1bit, {0xA0, 0x40}},
      // Two-bit values 0..3 become 0, 5, 10, 15 of a 4-bit raster.
      {"2 bits", 2, 1, 4, {0x1B}, TPixelFormat::pf4bit, {0x05, 0xAF}},
      {"4 bits", 4, 1, 3, {0x3C, 0xD0}, TPixelFormat::pf4bit, {0x3C, 0xD0}},
      {"8 bits", 8, 1, 3, {7, 200, 0xC5}, TPixelFormat::pf8bit, {7, 200, 0xC5}},
      // Planes 0 to 3 give bits 0 to 3 of each pixel.
      {"four 1-bit planes",
       1,
       4,
       9,
       {0x80, 0x80, 0xC0, 0x00, 0x00, 0x00, 0x01, 0x80},
       TPixelFormat::pf4bit,
       {0x32, 0x00, 0x00, 0x08, 0x90}},
      {"three 1-bit planes", 1, 3, 3, {0x80, 0x40, 0xE0}, TPixelFormat::pf4bit, {0x56, 0x40}},
      {"three 8-bit planes", 8, 3, 2, {10, 11, 20, 21, 30, 31}, TPixelFormat::pf24bit, {30, 20, 10, 31, 21, 11}},
      {"four 8-bit planes",
       8,
       4,
       2,
       {10, 11, 20, 21, 30, 31, 0, 128},
       TPixelFormat::pf32bit,
       {30, 20, 10, 0, 31, 21, 11, 128}},
  };
  for (const auto& c : cases) {
    for (const uint8_t encoding : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << (encoding ? " rle" : " stored"));
      PcxFile f{.encoding = encoding, .bits = c.bits, .width = c.width, .planes = c.planes, .data = c.data};
      const TPCXGraphic pcx = Load(f.Bytes());
      EXPECT_EQ(pcx.PixelFormat(), c.format);
      EXPECT_EQ(pcx.Width(), c.width);
      EXPECT_EQ(Row(pcx, 0, c.row.size()), c.row);
      EXPECT_EQ(pcx.AlphaMode(), c.planes == 4 && c.bits == 8 ? TAlphaMode::amStraight : TAlphaMode::amNone);
      EXPECT_EQ(pcx.ImageProperties().CompressionKind, encoding ? icRLE : icNone);
    }
  }
}

TEST(Pcx, RowsAndHeaderProperties) {
  // Two rows of two planes' worth (three 8-bit planes), the file's first row on top.
  PcxFile f{.manufacturer = 205, .encoding = 1, .xMin = 3, .yMin = 7, .width = 1, .height = 2, .planes = 3};
  f.data = {1, 2, 3, 4, 5, 6};
  const TPCXGraphic pcx = Load(f.Bytes());
  EXPECT_EQ(Row(pcx, 0, 3), (TBytes{3, 2, 1}));
  EXPECT_EQ(Row(pcx, 1, 3), (TBytes{6, 5, 4}));
  const TImageProperties& p = pcx.ImageProperties();
  EXPECT_EQ(p.ImageWidth, 1u);
  EXPECT_EQ(p.ImageHeight, 2u);
  EXPECT_EQ(p.ColorModel, cmRGB);
  EXPECT_EQ(p.SampleBits, 8);
  EXPECT_EQ(p.SampleCount, 3);
  EXPECT_EQ(p.PixelBits, 24);
  EXPECT_EQ(p.DpiX, 300);
  EXPECT_EQ(p.DpiY, 150);
}

TEST(Pcx, Palettes) {
  const TBytes header = HeaderPalette();
  struct TCase {
    const char* name;
    PcxFile file;
    TPaletteEntries expected;  // leading entries
  } cases[] = {
      {"256 colors from the closing block",
       {.data = {0}, .trailer = PaletteBlock()},
       {RGBQuad(0, 255, 0), RGBQuad(1, 254, 0), RGBQuad(2, 253, 1)}},
      {"no block, gray palette type", {.paletteType = 2, .data = {0}}, {RGBQuad(0, 0, 0), RGBQuad(1, 1, 1)}},
      {"no block: the new raster's palette",
       {.data = {0}},
       TPaletteEntries(HalftonePalette().begin(), HalftonePalette().begin() + 3)},
      {"16 header colors", {.bits = 4, .palette = header, .data = {0}}, {RGBQuad(0, 100, 255), RGBQuad(16, 100, 239)}},
      {"4 bits, gray palette type",
       {.bits = 4, .palette = header, .paletteType = 2, .data = {0}},
       {RGBQuad(0, 0, 0), RGBQuad(17, 17, 17)}},
      // Version 3 files have no palette: the 16 system colors, whatever the header holds.
      {"version 3", {.version = 3, .bits = 4, .palette = header, .data = {0}}, SystemPalette16()},
      // Four colors spread over 16 entries as the indices are: entry j has color j * 3 / 15.
      {"2 bits",
       {.bits = 2, .palette = header, .data = {0}},
       {RGBQuad(0, 100, 255), RGBQuad(0, 100, 255), RGBQuad(0, 100, 255), RGBQuad(0, 100, 255), RGBQuad(0, 100, 255),
        RGBQuad(16, 100, 239)}},
      {"1 bit is black and white",
       {.bits = 1, .palette = header, .data = {0}},
       {RGBQuad(0, 0, 0), RGBQuad(255, 255, 255)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TPCXGraphic pcx = Load(c.file.Bytes());
    ASSERT_GE(pcx.Palette().size(), c.expected.size());
    EXPECT_EQ(TPaletteEntries(pcx.Palette().begin(), pcx.Palette().begin() + c.expected.size()), c.expected);
  }
  // 2-bit files: the fourth color lands on entry 15.
  PcxFile two{.bits = 2, .palette = header, .data = {0}};
  EXPECT_EQ(Load(two.Bytes()).Palette()[15], RGBQuad(48, 100, 207));
}

// A stored 256-color file without a palette block keeps its last bytes as
// pixels: only a marked block at the end is a palette.
TEST(Pcx, StoredDataAtTheEndIsPixelsWithoutAPaletteMarker) {
  PcxFile f{.width = 40, .height = 40, .paletteType = 2};
  for (int i = 0; i < 1600; ++i) f.data.push_back(static_cast<uint8_t>(i % 251));
  const TPCXGraphic pcx = Load(f.Bytes());
  EXPECT_EQ(Row(pcx, 39, 40), TBytes(f.data.end() - 40, f.data.end()));
}

TEST(Pcx, FilesCutShortKeepTheirRows) {
  for (const uint8_t encoding : {0, 1}) {
    SCOPED_TRACE(encoding ? "rle" : "stored");
    PcxFile f{.encoding = encoding, .width = 4, .height = 4, .paletteType = 2};
    for (int i = 0; i < 16; ++i) f.data.push_back(static_cast<uint8_t>(10 + i));
    TBytes bytes = f.Bytes();
    bytes.resize(128 + (encoding ? 10 : 9));  // two whole rows and a bit of the third
    const TPCXGraphic pcx = Load(bytes);
    EXPECT_EQ(Row(pcx, 1, 4), (TBytes{14, 15, 16, 17}));
    EXPECT_EQ(Row(pcx, 2, 4), TBytes(4, 0xFF));  // not reached: white
    EXPECT_EQ(Row(pcx, 3, 4), TBytes(4, 0xFF));
  }
}

TEST(Pcx, Errors) {
  struct TCase {
    const char* name;
    PcxFile file;
    const char* message;
  } cases[] = {
      {"manufacturer",
       {.manufacturer = 12, .data = {0}},
       "Cannot load image. Invalid or unexpected PCX or SCR image format."},
      {"two 1-bit planes", {.bits = 1, .planes = 2, .data = {0, 0}}, "Invalid color format in PCX file."},
      {"three 4-bit planes", {.bits = 4, .planes = 3, .data = {0, 0, 0}}, "Invalid color format in PCX file."},
      {"depth 0", {.bits = 0, .bytesPerLine = 1, .data = {0}}, msg::kColorDepthInvalid},
      {"five planes", {.planes = 5, .data = {0, 0, 0, 0, 0}}, msg::kSampleCountInvalid},
      {"line shorter than the row",
       {.width = 9, .bytesPerLine = 8, .data = TBytes(8)},
       "Cannot load image. 8 bytes per line cannot hold a row of 9 pixels in the PCX file."},
      {"swapped corners", {.xMin = 5, .width = 0xFFFF, .data = {0}}, "Cannot load image. Invalid picture size -1 x 1."},
      // Run-length data that could not fill the picture, however it is read.
      {"run-length far too short",
       {.encoding = 1, .width = 4000, .height = 4000, .data = {0xFF, 1}},
       "Unexpected end of file: 500000 bytes needed at offset 128, 2 left."},
      {"stored data without a whole row",
       {.width = 40, .height = 4000, .data = TBytes(39)},
       "Unexpected end of file: 40 bytes needed at offset 128, 39 left."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes bytes = c.file.Bytes();
    if (std::string(c.name) == "run-length far too short") bytes.resize(130);
    TMemoryStream stream(bytes);
    TPCXGraphic pcx;
    try {
      pcx.LoadFromStream(stream);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(pcx.Width(), 0);
  }
}

TEST(Pcx, AcceptsStreamChecksTheHeaderAndRestoresThePosition) {
  struct TCase {
    const char* name;
    PcxFile file;
    bool accepted;
  } cases[] = {
      {"Paintbrush", {.data = {0}}, true},
      {"screen capture", {.manufacturer = 205, .data = {0}}, true},
      {"version 0", {.version = 0, .data = {0}}, true},
      {"version 4", {.version = 4, .data = {0}}, false},
      {"encoding 2", {.encoding = 2, .data = {0}}, false},
      {"manufacturer 12", {.manufacturer = 12, .data = {0}}, false},
      {"header alone", {}, false},  // strictly more than 128 bytes must remain
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes bytes = {0xAA, 0xBB};
    const TBytes file = c.file.Bytes();
    bytes.insert(bytes.end(), file.begin(), file.end());
    TMemoryStream stream(bytes);
    stream.SetPosition(2);
    EXPECT_EQ(TPCXGraphic().AcceptsStream(stream), c.accepted);
    EXPECT_EQ(stream.Position(), 2);
  }
}

// Every truncation of good files either loads or fails with our exception.
TEST(Pcx, TruncationsFailCleanly) {
  for (const uint8_t planes : {1, 3, 4}) {
    PcxFile f{
        .encoding = 1, .width = 7, .height = 5, .planes = planes, .trailer = planes == 1 ? PaletteBlock() : TBytes{}};
    for (int i = 0; i < 7 * 5 * planes; ++i) f.data.push_back(static_cast<uint8_t>(i * 37 % 7 == 0 ? 0xD0 : i));
    const TBytes full = f.Bytes();
    test::LoadEveryTruncation<TPCXGraphic>(full);
  }
}

// Files written by Pillow and ImageMagick match the same tool's reading of them.
TEST(Pcx, FilesOfOtherWriters) {
  if (!test::HavePillow()) GTEST_SKIP() << "Pillow (python3-pil) not found; skipping";
  const std::string magick = test::ImageMagick();
  if (magick.empty()) GTEST_SKIP() << "ImageMagick (convert-im6.q16) not found; skipping";
  test::TTempDir dir;
  test::WriteSources(dir.Path());
  const std::string src = (dir / "source.png").string();
  // Pillow writes 1-bit, 8-bit gray and palette, and 24-bit files.
  test::RunPillow(R"(
import sys
from PIL import Image
src, out = sys.argv[1], sys.argv[2]
im = Image.open(src)
for mode, name in (("1", "pil-1"), ("L", "pil-l"), ("P", "pil-p"), ("RGB", "pil-rgb")):
    im.convert(mode).save(out + "/" + name + ".pcx")
    Image.open(out + "/" + name + ".pcx").convert("RGB").save(out + "/" + name + ".pcx.png")
)",
                  {src, dir.Path().string()});
  const std::vector<std::pair<std::string, std::vector<std::string>>> magickFiles = {
      {"im-rgb", {}},
      {"im-palette", {"-type", "Palette"}},
      {"im-bilevel", {"-type", "Bilevel"}},
  };
  for (const auto& [name, options] : magickFiles) {
    std::vector<std::string> args = {src};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back((dir / (name + ".pcx")).string());
    test::RunImageMagick(args);
    test::RunImageMagick({(dir / (name + ".pcx")).string(), "png24:" + (dir / (name + ".pcx.png")).string()});
  }
  for (const char* name : {"pil-1", "pil-l", "pil-p", "pil-rgb", "im-rgb", "im-palette", "im-bilevel"}) {
    SCOPED_TRACE(name);
    const auto file = dir / (std::string(name) + ".pcx");
    const test::TRgbImage ours = test::LoadComposed(file);
    const test::TRgbImage theirs = test::ReadPngOracle(dir / (std::string(name) + ".pcx.png"));
    const test::TDiff d = test::Compare(ours, theirs, 0);
    EXPECT_TRUE(d.sameSize);
    EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
  }
}

// A two-page DCX written by ImageMagick reads as its first page, as
// ImageMagick reads that page; the page's offset counts from the file's start
// also inside a larger stream.
TEST(Pcx, DcxFilesReadTheirFirstPage) {
  const std::string magick = test::ImageMagick();
  if (magick.empty()) GTEST_SKIP() << "ImageMagick (convert-im6.q16) not found; skipping";
  if (!test::HavePillow()) GTEST_SKIP() << "Pillow (python3-pil) not found; skipping";
  test::TTempDir dir;
  test::WriteSources(dir.Path());
  const std::string src = (dir / "source.png").string(), dcx = (dir / "two.dcx").string();
  test::RunImageMagick({src, "-size", "20x10", "xc:green", dcx});
  test::RunImageMagick({dcx + "[0]", "png24:" + (dir / "first.png").string()});
  const test::TRgbImage theirs = test::ReadPngOracle(dir / "first.png");
  const test::TDiff d = test::Compare(test::LoadComposed(dir / "two.dcx"), theirs, 0);
  EXPECT_TRUE(d.sameSize);
  EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;

  TBytes inside = {'j', 'u', 'n', 'k'};
  const TBytes file = test::ReadFile(dcx);
  inside.insert(inside.end(), file.begin(), file.end());
  TMemoryStream stream(inside);
  stream.SetPosition(4);
  TDCXGraphic reader;
  EXPECT_TRUE(reader.AcceptsStream(stream));
  reader.LoadFromStream(stream);
  EXPECT_EQ(reader.Width(), theirs.width);
  EXPECT_EQ(reader.Height(), theirs.height);

  // No magic number, or a first offset outside the file: not a DCX file.
  for (const TBytes& bad : {TBytes(file.begin() + 4, file.end()), TBytes{0xB1, 0x68, 0xDE, 0x3A, 0xFF, 0xFF, 0, 0}}) {
    TMemoryStream s(bad);
    TDCXGraphic r;
    EXPECT_FALSE(r.AcceptsStream(s));
    try {
      r.LoadFromStream(s);
      ADD_FAILURE() << "loaded";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(std::string(e.what()), Format(msg::kReaderInvalidFormat, msg::kFormatDCX));
    }
  }
}

TEST(Pcx, ProgressNotifications) {
  const TBytes bytes = PcxFile{.encoding = 1, .height = 2, .data = {1, 2}}.Bytes();
  TMemoryStream stream(bytes);
  TPCXGraphic reader;
  std::vector<std::string> log;
  test::RecordProgress(reader, log);
  reader.LoadFromStream(stream);
  EXPECT_EQ(log, (std::vector<std::string>{"start 0 Preparing...", "end 0", "start 0 Transfering...", "row 0", "row 50",
                                           "end 0"}));
}

// The command-line tool squeezes a file under each of the format's extensions.
TEST(Pcx, CommandLineSqueezesEveryExtension) {
  PcxFile f{.encoding = 1, .width = 3, .height = 2, .planes = 3, .data = TBytes(18, 77)};
  const TBytes bytes = f.Bytes();
  test::TTempDir dir;
  for (const char* extension : {"pcx", "pcc", "scr"}) {
    SCOPED_TRACE(extension);
    const auto file = dir / (std::string("picture.") + extension);
    test::WriteFile(file, bytes);
    const test::TProcessResult r = test::RunCli({file.string(), "-o", (dir / "out.jpg").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 x 2"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace kelprix
