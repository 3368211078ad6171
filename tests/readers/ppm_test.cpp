// The portable map reader: small files written here, files made by netpbm,
// ImageMagick and Pillow, and the real files of the corpus.
#include "readers/ppm.h"

#include <gtest/gtest.h>

#include <map>
#include <string_view>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/real_writers.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

// Returns the header text's characters as bytes, followed by the binary tail. A case can then
// write its header as readable text and its raw samples as numbers, for example Bytes("P5\n4
// 2\n255\n", {0, 1, ...}).
TBytes Bytes(std::string_view text, const TBytes& tail = {}) {
  TBytes b(text.begin(), text.end());
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Reads the whole buffer through a memory stream into a fresh graphic. Any exception from
// LoadFromStream reaches the caller, so EXPECT_NO_THROW(Load(full)) in the truncation test checks
// that complete files load.
TPPMGraphic Load(const TBytes& bytes) {
  TMemoryStream stream(bytes);
  TPPMGraphic ppm;
  ppm.LoadFromStream(stream);
  return ppm;
}

// Every pixel as 0xRRGGBB, row by row.
std::vector<uint32_t> Colors(const TBitmap& b) {
  std::vector<uint32_t> out;
  // Holds one row of blue, green, red bytes. The width is cast to size_t before multiplying by 3,
  // so the buffer size is computed without int arithmetic.
  std::vector<uint8_t> row(static_cast<size_t>(b.Width()) * 3);
  for (int32_t y = 0; y < b.Height(); ++y) {
    b.RowToBGR(y, 0, b.Width(), row.data());
    // RowToBGR stores blue at 3x and red at 3x+2, so red is shifted up 16 to give 0xRRGGBB; row
    // bytes {3, 2, 1} become 0x010203.
    for (int32_t x = 0; x < b.Width(); ++x) out.push_back(row[3 * x + 2] << 16 | row[3 * x + 1] << 8 | row[3 * x]);
  }
  return out;
}

// Table-driven checks of each map kind. Scaled values are rounded: P2 with maximum 15 maps 7 to
// 7*255/15 = 119 = 0x77. P6 with maximum 100 maps 50 to 127.5, rounded to 0x80. P5 at 16 bits
// reads 0x8000 = 32768, giving 127.5, rounded to 0x80. P4 byte 0xAA alternates black and white,
// and 0xC0 gives two blacks whose low six bits are row padding.
TEST(Ppm, KindsDepthsAndComments) {
  struct TCase {
    const char* name;
    TBytes file;
    TPixelFormat format;
    std::vector<uint32_t> colors;
  } cases[] = {
      {"P1 width 10: a full byte, then two bits at the top of the next",
       Bytes("P1\n10 1\n1 0 1 0 1 0 1 0 1 1\n"),
       TPixelFormat::pf1bit,
       {0, 0xFFFFFF, 0, 0xFFFFFF, 0, 0xFFFFFF, 0, 0xFFFFFF, 0, 0}},
      {"P1 pixels need no separator; comments anywhere",
       Bytes("P1\n# the letter\n4 2\n0110\n10#x\n01"),
       TPixelFormat::pf1bit,
       {0xFFFFFF, 0, 0, 0xFFFFFF, 0, 0xFFFFFF, 0xFFFFFF, 0}},
      {"P2 with maximum 15 scales to the full range",
       Bytes("P2\n3 1\n15\n0 7 15\n"),
       TPixelFormat::pf8bit,
       {0, 0x777777, 0xFFFFFF}},
      {"P3 with comments between values; values above the maximum count as the maximum",
       Bytes("P3\n2 1 # size\n255\n255 0 0 # red\n0 300 0\n"),
       TPixelFormat::pf24bit,
       {0xFF0000, 0x00FF00}},
      {"P4 rows of whole bytes",
       Bytes("P4\n10 2\n", {0xAA, 0xC0, 0x00, 0x3F}),
       TPixelFormat::pf1bit,
       {0,        0xFFFFFF, 0,        0xFFFFFF, 0,        0xFFFFFF, 0,        0xFFFFFF, 0,        0,
        0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF}},
      {"P5 after a comment line",
       Bytes("P5\n# made by hand\n4 2\n255\n", {0, 1, 2, 3, 252, 253, 254, 255}),
       TPixelFormat::pf8bit,
       {0, 0x010101, 0x020202, 0x030303, 0xFCFCFC, 0xFDFDFD, 0xFEFEFE, 0xFFFFFF}},
      {"P5 of 16 bits, most significant byte first",
       Bytes("P5\n3 1\n65535\n", {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x80}),
       TPixelFormat::pf8bit,
       {0xFFFFFF, 0x808080, 0}},
      {"P5 of 10 bits", Bytes("P5\n2 1\n1023\n", {0x03, 0xFF, 0x02, 0x00}), TPixelFormat::pf8bit, {0xFFFFFF, 0x808080}},
      {"P6 with the whole header on its first line",
       Bytes("P6 2 1 255\n", {1, 2, 3, 4, 5, 6}),
       TPixelFormat::pf24bit,
       {0x010203, 0x040506}},
      {"P6 with carriage returns and line feeds",
       Bytes("P6\r\n1 1\r\n255\r", {7, 8, 9}),
       TPixelFormat::pf24bit,
       {0x070809}},
      {"P6 with maximum 100", Bytes("P6\n1 1\n100\n", {100, 50, 0}), TPixelFormat::pf24bit, {0xFF8000}},
      {"P6 with a comment straight after the maximum",
       Bytes("P6\n1 1\n255#x\n", {1, 2, 3}),
       TPixelFormat::pf24bit,
       {0x010203}},
      {"P7 black and white",
       Bytes("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n", {0, 1}),
       TPixelFormat::pf8bit,
       {0, 0xFFFFFF}},
      {"P7 RGB in any keyword order, with a comment",
       Bytes("P7\n# x\nTUPLTYPE RGB\nMAXVAL 255\nDEPTH 3\nHEIGHT 1\nWIDTH 1\nENDHDR\n", {9, 8, 7}),
       TPixelFormat::pf24bit,
       {0x090807}},
  };
  // Each case must give its pixel format and every pixel's color, and none of these kinds may
  // report alpha.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TPPMGraphic ppm = Load(c.file);
    EXPECT_EQ(ppm.PixelFormat(), c.format);
    EXPECT_EQ(Colors(ppm), c.colors);
    EXPECT_EQ(ppm.AlphaMode(), TAlphaMode::amNone);
  }
  // Bitmaps: entry 0 white, entry 1 black, bits stored as they are.
  const TPPMGraphic bits = Load(Bytes("P4\n10 1\n", {0xAA, 0xC0}));
  // In PBM a 1 bit is black. Palette entry 1 is black, so raw bits index the palette without being
  // inverted.
  EXPECT_EQ(bits.Palette(), (TPaletteEntries{RGBQuad(255, 255, 255), RGBQuad(0, 0, 0)}));
  // The second byte of the raster row keeps the file's 0xC0, which shows that P4 rows are copied
  // byte for byte.
  EXPECT_EQ(bits.ScanLine(0)[1], 0xC0);
}

// Found by fuzzing: a picture without columns has no row memory to write.
TEST(Ppm, PicturesWithoutColumnsOrRowsAreEmpty) {
  // Each header has no samples after it, and each has a zero width or a zero height. Loading must
  // not throw and must leave one side at zero. P1 "0 9" shows that bitmaps have no maximum line.
  for (const char* header : {"P5\n0 65000\n255\n", "P6\n7 0\n255\n", "P1\n0 9\n", "P3\n0 0\n255\n"}) {
    SCOPED_TRACE(header);
    const TPPMGraphic ppm = Load(Bytes(header));
    EXPECT_TRUE(ppm.Width() == 0 || ppm.Height() == 0);
  }
}

// Arbitrary maps with an alpha channel: 32-bit rasters with straight alpha.
TEST(Ppm, ArbitraryMapsWithAlpha) {
  struct TCase {
    const char* name;
    TBytes file;
    // The raster's byte order for each pixel, which is what the expectation below is written in.
    TBytes pixels;  // blue, green, red, alpha
  } cases[] = {
      {"RGB_ALPHA",
       Bytes("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
             {10, 20, 30, 40, 50, 60, 70, 80}),
       {30, 20, 10, 40, 70, 60, 50, 80}},
      {"GRAYSCALE_ALPHA of 16 bits",
       Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", {0x80, 0, 0xFF, 0xFF}),
       {128, 128, 128, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TPPMGraphic ppm = Load(c.file);
    EXPECT_EQ(ppm.PixelFormat(), TPixelFormat::pf32bit);
    EXPECT_EQ(ppm.AlphaMode(), TAlphaMode::amStraight);
    // The first ScanLine bytes are compared directly. RGBA in the file becomes BGRA in the raster:
    // {10, 20, 30, 40} turns into {30, 20, 10, 40}. The 16-bit gray 0x8000 scales to 128, and
    // alpha 0xFFFF scales to 255.
    EXPECT_EQ(TBytes(ppm.ScanLine(0), ppm.ScanLine(0) + c.pixels.size()), c.pixels);
    EXPECT_TRUE(ppm.ImageProperties().AlphaPresent);
  }
}

// FetchImageProperties reads the header only. P5 with maximum 4095 reports 16 sample bits, because
// each sample takes two bytes. P7 with depth 4 and no TUPLTYPE reports RGBA.
TEST(Ppm, ImageProperties) {
  struct TCase {
    TBytes file;
    TColorModel model;
    uint8_t bits, count, pixelBits;
  } cases[] = {
      {Bytes("P1\n1 1\n0"), cmIndexed, 1, 1, 1},
      {Bytes("P5\n1 1\n255\n", {0}), cmIndexed, 8, 1, 8},
      {Bytes("P5\n1 1\n4095\n", {0, 0}), cmIndexed, 16, 1, 16},
      {Bytes("P3\n1 1\n255\n1 2 3"), cmRGB, 8, 3, 24},
      {Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR\n", {1, 2, 3, 4}), cmRGBA, 8, 4, 32},
  };
  for (const auto& c : cases) {
    // The trace label is the first two bytes of the file, which is its kind such as "P5".
    SCOPED_TRACE(std::string(c.file.begin(), c.file.begin() + 2));
    TMemoryStream stream(c.file);
    TPPMGraphic ppm;
    ASSERT_TRUE(ppm.FetchImageProperties(stream, 0));
    const TImageProperties& p = ppm.ImageProperties();
    EXPECT_EQ(p.ColorModel, c.model);
    EXPECT_EQ(p.SampleBits, c.bits);
    EXPECT_EQ(p.SampleCount, c.count);
    EXPECT_EQ(p.PixelBits, c.pixelBits);
    EXPECT_EQ(p.CompressionKind, icNone);
    EXPECT_EQ(p.ImageWidth, 1u);
  }
  TMemoryStream other(Bytes("GIF89a"));
  // A stream that is not a portable map makes FetchImageProperties return false rather than throw.
  EXPECT_FALSE(TPPMGraphic().FetchImageProperties(other, 0));
}

// Damaged files fail with the format's texts, and before the raster is
// allocated whenever the header already shows the fault.
TEST(Ppm, Errors) {
  // The expected texts are built from the same message templates as the reader's. A change to a
  // template therefore only breaks the cases whose wording is checked literally.
  const std::string invalid = Format(msg::kReaderInvalidFormat, msg::kFormatPPM);
  const std::string readError = Format(msg::kReaderStreamRead, msg::kFormatPPMShort);
  struct TCase {
    const char* name;
    TBytes file;
    std::string error;
  } cases[] = {
      {"not a portable map", Bytes("GIF89a......"), invalid},
      {"kind 8", Bytes("P8\n1 1\n255\n\0"), invalid},
      {"kind letter", Bytes("PX\n1 1\n255\n\0"), invalid},
      {"maximum 0", Bytes("P5\n1 1\n0\n", {0}), Format(msg::kPpmMaxValue, "0")},
      {"maximum 65536", Bytes("P5\n1 1\n65536\n", {0, 0}), Format(msg::kPpmMaxValue, "65536")},
      {"empty", {}, readError},
      {"header ends early", Bytes("P6\n3"), readError},
      {"raw rows missing", Bytes("P6\n4000 4000\n255\n", {1, 2, 3}), readError},
      {"16-bit rows need two bytes a sample", Bytes("P5\n2 1\n65535\n", {1, 2, 3}), readError},
      {"plain rows missing", Bytes("P2\n3000 3000\n255\n1 2 3\n"), readError},
      {"arbitrary map without MAXVAL", Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nENDHDR\n", {1, 2, 3}), invalid},
      {"arbitrary map of depth 5", Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n", {1, 2, 3, 4, 5}),
       Format(msg::kReaderInvalidColor, msg::kFormatPPMShort)},
      {"arbitrary map of an unknown tuple type",
       Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE YCbCr\nENDHDR\n", {1, 2, 3}),
       Format(msg::kPamTupleType, "YCbCr")},
      {"arbitrary map whose depth does not fit its tuple type",
       Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", {1, 2, 3, 4}),
       Format(msg::kPamTupleDepth, "RGB", 3u, 4u)},
      {"over the pixel budget", Bytes("P4\n100000 100000\n"),
       "Picture too large: 100000 x 100000 pixels exceeds the limit of 268435456 pixels."},
      {"sides beyond 32 bits", Bytes("P4\n99999999999 1\n"),
       "Picture too large: 4294967295 x 1 pixels exceeds the limit of 268435456 pixels."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream(c.file);
    TPPMGraphic ppm;
    try {
      ppm.LoadFromStream(stream);
      // FAIL() returns from the test body, so a case that wrongly loads ends the loop. Exceptions
      // of any other type escape the catch and are reported by gtest.
      FAIL() << "loaded";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // After every failure the graphic must still be empty; no partly loaded raster is left behind.
    EXPECT_EQ(ppm.Width(), 0);
  }
}

// Every prefix of a good file loads or fails with our exception.
TEST(Ppm, TruncationsFailCleanly) {
  // These files cover a plain map with a comment and a 16-bit raw map (2*2*3 samples of 2 bytes =
  // 24). They also cover an arbitrary map with no TUPLTYPE and a plain bitmap, so cuts fall inside
  // every parser path.
  const TBytes files[] = {
      Bytes("P3\n# c\n2 2\n255\n1 2 3 4 5 6\n7 8 9 10 11 12\n"),
      Bytes("P6\n2 2\n65535\n", TBytes(24, 0x81)),
      Bytes("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nENDHDR\n", {1, 2, 3, 4}),
      Bytes("P1\n3 2\n1 0 1\n0 1 0\n"),
  };
  for (const TBytes& full : files) {
    test::LoadEveryTruncation<TPPMGraphic>(full);
    // The untruncated file must load, which proves the cases above are valid inputs and not
    // failures by design.
    EXPECT_NO_THROW(Load(full));
  }
}

TEST(Ppm, AcceptsStreamLooksAtTheKindAndRestoresThePosition) {
  struct TCase {
    std::string_view bytes;
    bool accepted;
  } cases[] = {
      {"P6\n1 1\n255\n...", true},  {"P1\n1 1\n1         ", true}, {"P7\nWIDTH 1\n", true},
      {"P8\n1 1\n255\n...", false}, {"P0\n1 1\n255\n...", false},  {"Q6\n1 1\n255\n...", false},
      {"P6\n1 1\n25", false},  // strictly more than 10 bytes must remain
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Two leading bytes, with the stream set to position 2, check that AcceptsStream reads from
    // the current position rather than from the start. Position() must then be back at 2
    // afterwards.
    TBytes bytes = {0xAA, 0xBB};
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    TMemoryStream stream(bytes);
    stream.SetPosition(2);
    EXPECT_EQ(TPPMGraphic().AcceptsStream(stream), c.accepted);
    EXPECT_EQ(stream.Position(), 2);
  }
}

// ---------------------------------------------------------------------------
// Files written by other software

// A color and a gray pattern with odd sizes, written here as raw maps (the
// one form whose writer is trivial), then turned into the other forms by the
// tools.
constexpr int32_t kWidth = 37, kHeight = 23;

uint32_t PatternColor(int32_t x, int32_t y) {
  // Each channel stays below 256. For example (3, 2) gives red 21, green 22 and blue 6, which is
  // 0x151606. The blue product x*y varies in both directions, so swapped rows or columns show up.
  return static_cast<uint32_t>((x * 7 % 256) << 16 | (y * 11 % 256) << 8 | (x * y % 256));
}
uint8_t PatternGray(int32_t x, int32_t y) { return static_cast<uint8_t>((x * 13 + y * 5) % 256); }
// True means black, matching PBM's set bit.
bool PatternBit(int32_t x, int32_t y) { return (x + y) % 3 == 0 || x == y; }

// Builds the pixels expected for pattern 'c', 'g' or bits, in row order like Colors. Gray is
// multiplied by 0x010101 to copy it into all three channels.
std::vector<uint32_t> Expected(char kind) {
  std::vector<uint32_t> out;
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x)
      out.push_back(kind == 'c'   ? PatternColor(x, y)
                    : kind == 'g' ? PatternGray(x, y) * 0x010101u
                                  : (PatternBit(x, y) ? 0 : 0xFFFFFF));
  return out;
}

void WritePatterns(const test::TTempDir& dir) {
  const std::string size = std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n";
  // Each form gets its own header. The bitmap has no maximum line, and P6 and P5 use maximum 255,
  // so the pattern bytes go into the file unchanged.
  TBytes color = Bytes("P6\n" + size + "255\n"), gray = Bytes("P5\n" + size + "255\n"), bits = Bytes("P4\n" + size);
  TBytes alpha = Bytes("P7\nWIDTH " + std::to_string(kWidth) + "\nHEIGHT " + std::to_string(kHeight) +
                       "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n");
  for (int32_t y = 0; y < kHeight; ++y) {
    uint8_t byte = 0;
    for (int32_t x = 0; x < kWidth; ++x) {
      const uint32_t c = PatternColor(x, y);
      for (int shift : {16, 8, 0}) color.push_back(static_cast<uint8_t>(c >> shift));
      for (int shift : {16, 8, 0}) alpha.push_back(static_cast<uint8_t>(c >> shift));
      // Alpha ramps across the row: x = 0 gives 0, x = 36 gives 255 and x = 18 gives 127. The tool
      // test checks against the same formula.
      alpha.push_back(static_cast<uint8_t>(x * 255 / (kWidth - 1)));
      gray.push_back(PatternGray(x, y));
      // Bits are shifted in from the right, so the first pixel ends up in the most significant
      // bit.
      byte = static_cast<uint8_t>(byte << 1 | (PatternBit(x, y) ? 1 : 0));
      if (x % 8 == 7 || x == kWidth - 1) {
        // A byte is written after every eighth pixel and at the row's end. With width 37 the last
        // byte holds 5 bits (x = 36, 36 % 8 = 4) and is shifted left by 3 to the top, so each row
        // is 5 bytes with zero padding.
        bits.push_back(static_cast<uint8_t>(byte << (x % 8 == 7 ? 0 : 7 - x % 8)));
        byte = 0;
      }
    }
  }
  test::WriteFile(dir / "color.ppm", color);
  test::WriteFile(dir / "gray.pgm", gray);
  test::WriteFile(dir / "bits.pbm", bits);
  test::WriteFile(dir / "alpha.pam", alpha);
}

struct TToolCase {
  const char* name;
  const char* program;
  // Each argument is replaced with a whole path before the run; placeholders inside a longer
  // argument stay as they are.
  std::vector<std::string> args;  // "{in}" and "{out}" are replaced; without "{out}" the output is stdout
  // A file that WritePatterns creates in the temporary folder.
  const char* input;
  // The name of the tool's result in the same folder. For stdout tools, the captured output is
  // written there.
  const char* output;
  char pattern;  // 'c' color, 'g' gray, 'b' bits, 'a' color with alpha
};

// Each tool's file must give the pattern back exactly: every rescaling here
// maps 8-bit values to a finer scale, so rounding back recovers them.
TEST(Ppm, FilesMadeByOtherSoftware) {
  // Every tool run starts from the raw files written here. Each case's output file must decode
  // back to its pattern.
  const TToolCase cases[] = {
      {"netpbm plain pixel map", "pnmtoplainpnm", {"{in}"}, "color.ppm", "p3.ppm", 'c'},
      {"netpbm plain gray map", "pnmtoplainpnm", {"{in}"}, "gray.pgm", "p2.pgm", 'g'},
      {"netpbm plain bitmap", "pnmtoplainpnm", {"{in}"}, "bits.pbm", "p1.pbm", 'b'},
      {"netpbm 16-bit pixel map", "pamdepth", {"65535", "{in}"}, "color.ppm", "d16.ppm", 'c'},
      {"netpbm gray map of maximum 1000", "pamdepth", {"1000", "{in}"}, "gray.pgm", "d1000.pgm", 'g'},
      // Arbitrary maps of each tuple type netpbm names: BLACKANDWHITE (0
      // black), GRAYSCALE (RGB below).
      {"netpbm arbitrary map of a bitmap",
       "pamchannel",
       {"-infile", "{in}", "-tupletype", "BLACKANDWHITE", "0"},
       "bits.pbm",
       "bw_pam.pbm",
       'b'},
      {"netpbm arbitrary map of a gray map",
       "pamchannel",
       {"-infile", "{in}", "-tupletype", "GRAYSCALE", "0"},
       "gray.pgm",
       "gray_pam.pgm",
       'g'},
      {"netpbm arbitrary map",
       "pamchannel",
       {"-infile", "{in}", "-tupletype", "RGB", "0", "1", "2"},
       "color.ppm",
       "rgb.ppm",
       'c'},
      {"ImageMagick plain pixel map",
       "convert-im6.q16",
       {"{in}", "-compress", "none", "{out}"},
       "color.ppm",
       "im_p3.ppm",
       'c'},
      {"ImageMagick 16-bit pixel map",
       "convert-im6.q16",
       {"{in}", "-depth", "16", "{out}"},
       "color.ppm",
       "im_16.ppm",
       'c'},
      {"ImageMagick plain 16-bit gray map",
       "convert-im6.q16",
       {"{in}", "-depth", "16", "-compress", "none", "{out}"},
       "gray.pgm",
       "im_p2.pgm",
       'g'},
      {"ImageMagick arbitrary map with alpha, 16 bits",
       "convert-im6.q16",
       {"{in}", "-depth", "16", "{out}"},
       "alpha.pam",
       "im_alpha.pam",
       'a'},
      {"Pillow pixel map",
       "/usr/bin/python3",
       {"-c", "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], 'PPM')", "{in}", "{out}"},
       "color.ppm",
       "pil.ppm",
       'c'},
      {"Pillow gray map",
       "/usr/bin/python3",
       {"-c", "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], 'PPM')", "{in}", "{out}"},
       "gray.pgm",
       "pil.pgm",
       'g'},
      {"Pillow bitmap",
       "/usr/bin/python3",
       {"-c", "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], 'PPM')", "{in}", "{out}"},
       "bits.pbm",
       "pil.pbm",
       'b'},
  };
  test::TTempDir dir;
  WritePatterns(dir);
  for (const TToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The Python interpreter is looked up by its fixed path, while other tools are searched for
    // with FindProgram. A missing program skips the case instead of failing it.
    const bool python = std::string_view(c.program) == "/usr/bin/python3";
    if ((python && !fs::exists(c.program)) || (!python && test::FindProgram(c.program).empty())) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << c.program << " not installed (scripts/deps.sh test)\n";
      continue;
    }
    std::vector<std::string> args;
    // Stays true unless an argument is "{out}", in which case the tool writes the file itself.
    bool toStdout = true;
    for (std::string a : c.args) {
      if (a == "{in}") a = (dir / c.input).string();
      if (a == "{out}") {
        a = (dir / c.output).string();
        toStdout = false;
      }
      args.push_back(a);
    }
    const test::TProcessResult r = test::RunProcess(c.program, args);
    // A Python run that fails only because PIL cannot be imported is a skip; any other non-zero
    // status fails below with the tool's error text.
    if (python && r.status != 0 && r.err.find("No module named 'PIL'") != std::string::npos) {
      std::cout << "[  SKIPPED ] " << c.name << ": Pillow not installed (scripts/deps.sh test)\n";
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output is saved as the output file, so every case below reads its result from disk.
    if (toStdout) test::WriteFile(dir / c.output, TBytes(r.out.begin(), r.out.end()));
    if (c.pattern == 'a') {
      // No registered extension names arbitrary maps: read it with the
      // reader, and compare the raster's bytes, alpha included.
      TPPMGraphic pam;
      TFileStream stream(dir / c.output, TFileStream::TMode::fmOpenRead);
      pam.LoadFromStream(stream);
      ASSERT_EQ(pam.Width(), kWidth);
      ASSERT_EQ(pam.Height(), kHeight);
      ASSERT_EQ(pam.AlphaMode(), TAlphaMode::amStraight);
      for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
          const uint8_t* p = pam.ScanLine(y) + 4 * x;
          // Blue, green and red from the raster are repacked as 0xRRGGBB to compare with the
          // pattern. The 16-bit samples must scale back to the exact 8-bit values.
          ASSERT_EQ(uint32_t(p[2] << 16 | p[1] << 8 | p[0]), PatternColor(x, y)) << x << "," << y;
          // Alpha must match the ramp written in WritePatterns, which checks that straight alpha
          // is kept and not premultiplied.
          ASSERT_EQ(p[3], x * 255 / (kWidth - 1));
        }
      continue;
    }
    const TBitmap picture = test::LoadAndDraw(dir / c.output);
    ASSERT_EQ(picture.Width(), kWidth);
    ASSERT_EQ(picture.Height(), kHeight);
    // Every pixel must match exactly, with no tolerance.
    EXPECT_EQ(Colors(picture), Expected(c.pattern));
  }
}

// Arbitrary maps by their tuple type. Inks (TUPLTYPE CMYK, as ImageMagick
// writes them) go through the CMYK conversion and match ImageMagick's own
// rendering of the file; gray and alpha matches the gray source it came from.
TEST(Ppm, TupleTypes) {
  struct TCase {
    const char* name;
    TBytes file;
    TPixelFormat format;
    // Only the first pixel's bytes are checked, in raster order.
    TBytes firstPixel;  // blue, green, red (and alpha)
  } cases[] = {
      // Full black ink; full cyan ink only. Maximum 1000 is full ink.
      {"CMYK black",
       Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n", {0, 0, 0, 255}),
       TPixelFormat::pf24bit,
       {0, 0, 0}},
      {"CMYK cyan",
       Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 1000\nTUPLTYPE CMYK\nENDHDR\n", {3, 232, 0, 0, 0, 0, 0, 0}),
       TPixelFormat::pf24bit,
       {255, 255, 0}},
      {"RGB_ALPHA",
       Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", {1, 2, 3, 4}),
       TPixelFormat::pf32bit,
       {3, 2, 1, 4}},
      {"BLACKANDWHITE_ALPHA",
       Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n", {1, 1}),
       TPixelFormat::pf32bit,
       {255, 255, 255, 255}},
      {"spaces around the tuple type",
       Bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE  RGB_ALPHA  \nENDHDR\n", {1, 2, 3, 4}),
       TPixelFormat::pf32bit,
       {3, 2, 1, 4}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TPPMGraphic pam = Load(c.file);
    ASSERT_EQ(pam.PixelFormat(), c.format);
    EXPECT_EQ(TBytes(pam.ScanLine(0), pam.ScanLine(0) + c.firstPixel.size()), c.firstPixel);
    // Only 32-bit results carry alpha, and it is straight.
    EXPECT_EQ(pam.AlphaMode(), c.format == TPixelFormat::pf32bit ? TAlphaMode::amStraight : TAlphaMode::amNone);
  }

  // The table cases above still run; GTEST_SKIP here skips only the ImageMagick comparisons that
  // follow.
  if (test::FindProgram("convert-im6.q16").empty()) GTEST_SKIP() << "ImageMagick (convert-im6.q16) not found";
  test::TTempDir dir;
  WritePatterns(dir);
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "16 bits" : "8 bits");
    const auto cmyk = dir / "cmyk.pam";
    std::vector<std::string> args = {(dir / "color.ppm").string(), "-colorspace", "CMYK"};
    // The 16-bit pass makes the reader scale two-byte inks, and the 8-bit pass scales single
    // bytes.
    if (wide) args.insert(args.end(), {"-depth", "16"});
    args.push_back(cmyk.string());
    test::RunImageMagick(args);
    const std::string text(reinterpret_cast<const char*>(test::ReadFile(cmyk).data()), 80);
    // Checks that the written file really declares CMYK, so the comparison exercises the CMYK
    // conversion and not an RGB path.
    ASSERT_NE(text.find("TUPLTYPE CMYK"), std::string::npos);
    // The same CMYK file rendered by ImageMagick to PNG serves as the reference.
    test::RunImageMagick({cmyk.string(), "png24:" + (dir / "cmyk.png").string()});
    TPPMGraphic pam;
    TFileStream stream(cmyk, TFileStream::TMode::fmOpenRead);
    pam.LoadFromStream(stream);
    // A difference of at most 1 per channel is allowed between the reader's conversion and the
    // reference. No pixel may go over it.
    const test::TDiff d = test::Compare(test::ToRgb(pam), test::ReadPngOracle(dir / "cmyk.png"), 1);
    EXPECT_TRUE(d.sameSize);
    EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
  }
  // Gray and alpha: the gray of the source where alpha is 255 (ImageMagick
  // writes the gray source with an opaque alpha channel).
  const auto grayAlpha = dir / "gray-alpha.pam";
  test::RunImageMagick({(dir / "gray.pgm").string(), "-alpha", "on", grayAlpha.string()});
  TPPMGraphic pam;
  TFileStream stream(grayAlpha, TFileStream::TMode::fmOpenRead);
  pam.LoadFromStream(stream);
  ASSERT_EQ(pam.PixelFormat(), TPixelFormat::pf32bit);
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      const uint8_t* p = pam.ScanLine(y) + 4 * x;
      // Gray goes into blue, green and red alike, and alpha is opaque.
      ASSERT_EQ(TBytes(p, p + 4), (TBytes{PatternGray(x, y), PatternGray(x, y), PatternGray(x, y), 255})) << x;
    }
}

// ---------------------------------------------------------------------------
// Real files of the corpus

const std::vector<std::string> kFolders = {"ppm", "pgm", "pbm"};

TEST(PpmCorpus, EveryFileMatchesTheOracle) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  // The oracle of this 12-bit file (ImageMagick) rounds twice, through its
  // 16-bit scale; the reader scales v * 255 / 4095 once, rounded.
  const std::map<std::string, int> tolerance = {{"pgm/feep16.pgm", 1}};
  // Collects the corpus files from the ppm, pgm and pbm folders. An empty result fails, so a
  // corpus with no matching files cannot pass silently.
  const auto files = test::CorpusFiles("files", kFolders);
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    const std::string rel = test::CorpusRel(f);
    SCOPED_TRACE(rel);
    const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(f));
    const test::TRgbImage expected = test::ReadPngOracle(test::ExpectedRendering(f));
    const auto t = tolerance.find(rel);
    // Files not listed in the tolerance map must match their PNG reference exactly.
    const test::TDiff d = test::Compare(ours, expected, t == tolerance.end() ? 0 : t->second);
    EXPECT_TRUE(d.sameSize);
    EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
  }
}

TEST(PpmCorpus, MalformedFilesFailCleanly) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  // Maps each bad file's relative path to the exact message expected when it is loaded.
  const std::map<std::string, const char*> outcome = {
      // 255 is followed by a comment; the 300 pixel bytes are not there.
      {"ppm/invalid.1.ppm", "Stream read error in PPM file."},
      {"pgm/bad-4552.pgm", "Stream read error in PPM file."},
      {"pgm/bomb-65000.pgm", "Picture too large: 65000 x 65000 pixels exceeds the limit of 268435456 pixels."},
  };
  test::CheckOutcomes(test::CorpusFiles("bad", kFolders), outcome);
}

}  // namespace
}  // namespace kelprix
