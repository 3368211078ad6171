// The Autodesk reader: files written here from the layout (a 32-byte header,
// 256 palette entries of three 6-bit components, rows of 8-bit indices), and
// the corpus files.
#include "readers/autodesk.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

// Lays out a cel: little-endian magic, width and height in bytes 0 to 5, bits at byte 10 and
// compression at byte 11, with the rest of the 32-byte header zero. Then come the 768-byte palette
// and the pixels as given. Entry i holds i mod 64, 63 - i mod 64 and i div 4, so entry 63 is (63,
// 0, 15), with every component within 6 bits.
TBytes CelFile(uint16_t width, uint16_t height, const TBytes& pixels, uint8_t bits = 8, uint8_t compression = 0,
               uint16_t magic = 0x9119) {
  TBytes b(32, 0);
  b[0] = static_cast<uint8_t>(magic);
  b[1] = static_cast<uint8_t>(magic >> 8);
  b[2] = static_cast<uint8_t>(width);
  b[3] = static_cast<uint8_t>(width >> 8);
  b[4] = static_cast<uint8_t>(height);
  b[5] = static_cast<uint8_t>(height >> 8);
  b[10] = bits;
  b[11] = compression;
  for (int i = 0; i < 256; ++i) {
    b.push_back(static_cast<uint8_t>(i % 64));
    b.push_back(static_cast<uint8_t>(63 - i % 64));
    b.push_back(static_cast<uint8_t>(i / 4));
  }
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// Keeps the first n bytes; it is used here only to cut files short.
TBytes Prefix(TBytes bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

TAutodeskGraphic Load(const TBytes& bytes) {
  TMemoryStream stream(bytes);
  TAutodeskGraphic cel;
  cel.LoadFromStream(stream);
  return cel;
}

TEST(Autodesk, PaletteAndRows) {
  // Three pixels per row at one byte each with no padding, so the second row starts at the fourth
  // pixel byte.
  const TAutodeskGraphic cel = Load(CelFile(3, 2, {0, 1, 2, 63, 64, 255}));
  ASSERT_EQ(cel.Width(), 3);
  ASSERT_EQ(cel.Height(), 2);
  EXPECT_EQ(cel.PixelFormat(), TPixelFormat::pf8bit);
  // Components run 0 .. 63 and are multiplied by 4: 63 gives 252.
  ASSERT_EQ(cel.Palette().size(), 256u);
  // Entry 0 is stored as (0, 63, 0) and entry 255 as (63, 0, 63), each component multiplied by 4.
  EXPECT_EQ(cel.Palette()[0], RGBQuad(0, 252, 0));
  EXPECT_EQ(cel.Palette()[63], RGBQuad(252, 0, 60));
  EXPECT_EQ(cel.Palette()[255], RGBQuad(252, 0, 252));
  // Top row first.
  EXPECT_EQ(TBytes(cel.ScanLine(0), cel.ScanLine(0) + 3), (TBytes{0, 1, 2}));
  EXPECT_EQ(TBytes(cel.ScanLine(1), cel.ScanLine(1) + 3), (TBytes{63, 64, 255}));
  const TImageProperties& p = cel.ImageProperties();
  EXPECT_EQ(p.ColorModel, cmIndexed);
  EXPECT_EQ(p.PixelBits, 8);
  EXPECT_EQ(p.CompressionKind, icNone);
}

TEST(Autodesk, Errors) {
  const std::string invalid = Format(msg::kReaderInvalidFormat, msg::kFormatAutodesk);
  // Offsets count from the file start: the palette sits at 32 and the rows at 32 + 768 = 800. Rows
  // of 300 x 200 need 60000 bytes, and a 100-byte prefix leaves 68 after the header.
  struct TCase {
    const char* name;
    TBytes file;
    std::string error;
  } cases[] = {
      {"another magic (Animator Pro)", CelFile(1, 1, {0}, 8, 0, 0xAF12), invalid},
      {"rows missing", CelFile(300, 200, TBytes(299, 0)),
       "Unexpected end of file: 60000 bytes needed at offset 800, 299 left."},
      {"palette cut short", Prefix(CelFile(1, 1, {0}), 100),
       "Unexpected end of file: 768 bytes needed at offset 32, 68 left."},
      {"header cut short", TBytes{0x19, 0x91, 1}, "Unexpected end of file: 32 bytes needed at offset 0, 3 left."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream(c.file);
    TAutodeskGraphic cel;
    try {
      cel.LoadFromStream(stream);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // A failed load must leave the graphic empty, with no partial size kept.
    EXPECT_EQ(cel.Width(), 0);
  }
}

TEST(Autodesk, AcceptsStreamWantsEightBitsStored) {
  struct TCase {
    const char* name;
    TBytes file;
    bool accepted;
  } cases[] = {
      {"8 bits stored", CelFile(1, 1, {0}), true},
      {"4 bits", CelFile(1, 1, {0}, 4), false},
      {"compressed", CelFile(1, 1, {0}, 8, 1), false},
      {"other magic", CelFile(1, 1, {0}, 8, 0, 0x1991), false},
      {"header alone", Prefix(CelFile(1, 1, {}), 32), false},
  };
  // 0x1991 is the magic with its two bytes swapped, and a bare header without its palette must be
  // refused too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A leading 0xAA byte and a start at position 1 check that the header is read from the current
    // position, not from offset 0. The position must be the same afterwards whether the answer is
    // yes or no.
    TBytes bytes = {0xAA};
    bytes.insert(bytes.end(), c.file.begin(), c.file.end());
    TMemoryStream stream(bytes);
    stream.SetPosition(1);
    EXPECT_EQ(TAutodeskGraphic().AcceptsStream(stream), c.accepted);
    EXPECT_EQ(stream.Position(), 1);
  }
}

// No oracle reads these files: each pixel must show the color of its index
// in the file's own palette, read here straight from the bytes.
TEST(AutodeskCorpus, EveryFileShowsItsPalette) {
  // Needs the external corpus and skips without it.
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  // Animator Pro cels (magic 0xAF12) are another format under the same extension.
  const std::map<std::string, const char*> rejected = {
      {"cel/LOGO.cel", "Cannot load image. Invalid or unexpected Autodesk image format."},
      {"cel/RED.cel", "Cannot load image. Invalid or unexpected Autodesk image format."},
  };
  const auto files = test::CorpusFiles("files", {"cel", "pic"});
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    const std::string rel = test::CorpusRel(f);
    SCOPED_TRACE(rel);
    // Listed files must fail with their message instead of being drawn and compared.
    if (const auto it = rejected.find(rel); it != rejected.end()) {
      test::CheckOutcomes({f}, rejected);
      continue;
    }
    const TBytes bytes = test::ReadFile(f);
    // Width and height are little-endian 16-bit values from header bytes 2 to 5.
    const int32_t width = bytes[2] | bytes[3] << 8, height = bytes[4] | bytes[5] << 8;
    const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(f));
    ASSERT_EQ(ours.width, width);
    ASSERT_EQ(ours.height, height);
    // The exact size of header, palette and unpadded rows keeps every index and palette read below
    // inside the file.
    ASSERT_EQ(bytes.size(), 32u + 768u + size_t(width) * height);
    int wrong = 0;
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t index = bytes[800 + size_t(y) * width + x];
        // Each channel that differs counts once. The expected value is the stored 6-bit component
        // times 4, as in the synthetic test.
        for (int k = 0; k < 3; ++k) wrong += ours.At(x, y)[k] != bytes[32 + 3 * index + k] * 4;
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(AutodeskCorpus, MalformedFilesFailCleanly) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const std::map<std::string, const char*> outcome = {
      {"cel/TEST.cel", "Cannot load image. Invalid or unexpected Autodesk image format."},
      // A Softimage picture under the same extension.
      {"pic/4x4-simple-color.pic", "Cannot load image. Invalid or unexpected Autodesk image format."},
  };
  // Each file under "bad" is checked against its listed outcome.
  test::CheckOutcomes(test::CorpusFiles("bad", {"cel", "pic"}), outcome);
}

}  // namespace
}  // namespace kelprix
