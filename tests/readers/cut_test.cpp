// The Dr. Halo reader on files written here from the layout: width, height
// and two zero bytes, then per row a 16-bit length, run-length packets (bit 7
// set: a run of the next byte; clear: that many bytes follow) and a zero byte;
// the palette file beside it in 512-byte blocks. ImageMagick, which reads the
// format, serves as an oracle for the same files.
#include "readers/cut.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

void Put16(TBytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// One row: its length word, the packets, the closing zero.
TBytes Row(const TBytes& packets) {
  TBytes b;
  b.reserve(packets.size() + 3);
  Put16(b, static_cast<unsigned>(packets.size() + 1));
  for (const uint8_t v : packets) b.push_back(v);
  b.push_back(0);
  return b;
}

TBytes CutFile(uint16_t width, uint16_t height, const std::vector<TBytes>& rows) {
  TBytes b;
  Put16(b, width);
  Put16(b, height);
  Put16(b, 0);
  for (const TBytes& r : rows) b.insert(b.end(), r.begin(), r.end());
  return b;
}

// Rows of indices packed the way a writer would: runs of three or more equal
// bytes, literals between them, packets of at most 127 bytes.
TBytes Encode(const std::vector<TBytes>& rows, uint16_t width) {
  std::vector<TBytes> packed;
  for (const TBytes& row : rows) {
    TBytes p;
    size_t x = 0;
    while (x < row.size()) {
      size_t run = 1;
      while (x + run < row.size() && run < 127 && row[x + run] == row[x]) ++run;
      if (run >= 3) {
        p.push_back(static_cast<uint8_t>(0x80 | run));
        p.push_back(row[x]);
        x += run;
        continue;
      }
      size_t n = 0;
      while (x + n < row.size() && n < 127 &&
             !(x + n + 2 < row.size() && row[x + n] == row[x + n + 1] && row[x + n] == row[x + n + 2]))
        ++n;
      p.push_back(static_cast<uint8_t>(n));
      p.insert(p.end(), row.begin() + static_cast<ptrdiff_t>(x), row.begin() + static_cast<ptrdiff_t>(x + n));
      x += n;
    }
    packed.push_back(Row(p));
  }
  return CutFile(width, static_cast<uint16_t>(rows.size()), packed);
}

// A palette file: "AH", the highest index at offset 12, the largest component
// values at 14, 16 and 18, entries from offset 40 in 512-byte blocks.
TBytes PalFile(unsigned highest, const std::function<TRGBQuad(unsigned)>& color, size_t entries,
               unsigned highByte = 0xAB) {
  TBytes b(40, 0);
  b[0] = 'A';
  b[1] = 'H';
  b[12] = static_cast<uint8_t>(highest);
  b[13] = static_cast<uint8_t>(highest >> 8);
  for (size_t k : {14, 16, 18}) b[k] = 255;
  for (unsigned i = 0; i < entries; ++i) {
    if (b.size() % 512 > 506) b.resize((b.size() / 512 + 1) * 512, 0);
    const TRGBQuad c = color(i);
    // Only the low byte of each value counts.
    for (uint8_t v : {c.rgbRed, c.rgbGreen, c.rgbBlue}) Put16(b, v | highByte << 8);
  }
  b.resize((b.size() + 511) / 512 * 512, 0);
  return b;
}

TRGBQuad EntryColor(unsigned i) {
  return RGBQuad(static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7));
}

TCUTGraphic Load(const TBytes& bytes) {
  TMemoryStream stream(bytes);
  TCUTGraphic cut;
  cut.LoadFromStream(stream);
  return cut;
}

TBytes RowOf(const TBitmap& b, int32_t y) { return TBytes(b.ScanLine(y), b.ScanLine(y) + b.Width()); }

TEST(Cut, RunLengthRowsTopRowFirst) {
  const TCUTGraphic cut = Load(CutFile(5, 3,
                                       {
                                           Row({0x05, 1, 2, 3, 4, 5}),
                                           Row({0x85, 9}),
                                           Row({0x82, 7, 0x03, 1, 2, 3}),
                                       }));
  ASSERT_EQ(cut.Width(), 5);
  ASSERT_EQ(cut.Height(), 3);
  EXPECT_EQ(cut.PixelFormat(), TPixelFormat::pf8bit);
  EXPECT_EQ(RowOf(cut, 0), (TBytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(RowOf(cut, 1), (TBytes{9, 9, 9, 9, 9}));
  EXPECT_EQ(RowOf(cut, 2), (TBytes{7, 7, 1, 2, 3}));
  // No palette file: a 256-step gray ramp.
  ASSERT_EQ(cut.Palette().size(), 256u);
  EXPECT_EQ(cut.Palette()[200], RGBQuad(200, 200, 200));
  EXPECT_EQ(cut.ImageProperties().CompressionKind, icRLE);
}

TEST(Cut, DamagedRowsStayInside) {
  // A run longer than the row is cut at its end; the next row starts at its
  // own length word all the same.
  const TCUTGraphic over = Load(CutFile(3, 2, {Row({0x87, 4}), Row({0x03, 1, 2, 3})}));
  EXPECT_EQ(RowOf(over, 0), (TBytes{4, 4, 4}));
  EXPECT_EQ(RowOf(over, 1), (TBytes{1, 2, 3}));
  // Data that ends early keeps the rows it holds; the rest stay white.
  const TCUTGraphic cut = Load(CutFile(3, 3, {Row({0x83, 4}), {0x02, 0x00, 0x01, 5}}));
  EXPECT_EQ(RowOf(cut, 0), (TBytes{4, 4, 4}));
  EXPECT_EQ(RowOf(cut, 1)[0], 5);
  EXPECT_EQ(RowOf(cut, 2), (TBytes{255, 255, 255}));
}

TEST(Cut, PaletteFiles) {
  struct TCase {
    const char* name;
    unsigned highest;
    size_t written;  // entries in the file
    size_t size;     // entries in the palette
  } cases[] = {
      {"sixteen colors", 15, 16, 16},
      {"entries move to the next block after offset 506", 100, 101, 101},
      {"at most 256 entries are read", 300, 256, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TTempDir dir;
    test::WriteFile(dir / "pic.cut", CutFile(2, 1, {Row({0x02, 0, 78})}));
    test::WriteFile(dir / "pic.pal", PalFile(c.highest, EntryColor, c.written));
    TCUTGraphic cut;
    cut.LoadFromFile(dir / "pic.cut");
    EXPECT_EQ(cut.PaletteFileName(), dir / "pic.pal");
    ASSERT_EQ(cut.Palette().size(), c.size);
    for (size_t i = 0; i < c.size; ++i) ASSERT_EQ(cut.Palette()[i], EntryColor(static_cast<unsigned>(i))) << i;
  }
  // An upper-case palette name is found too.
  test::TTempDir dir;
  test::WriteFile(dir / "OLD.CUT", CutFile(1, 1, {Row({0x01, 3})}));
  test::WriteFile(dir / "OLD.PAL", PalFile(3, EntryColor, 4));
  const TBitmap drawn = test::LoadAndDraw(dir / "OLD.CUT");
  TBytes bgr(3);
  drawn.RowToBGR(0, 0, 1, bgr.data());
  EXPECT_EQ(bgr, (TBytes{21, 252, 3}));
  // A palette file too short for the entries it announces.
  test::WriteFile(dir / "short.cut", CutFile(1, 1, {Row({0x01, 3})}));
  TBytes pal = PalFile(15, EntryColor, 16);
  pal.resize(60);
  test::WriteFile(dir / "short.pal", pal);
  TCUTGraphic cut;
  EXPECT_THROW(cut.LoadFromFile(dir / "short.cut"), ETruncatedData);
}

TEST(Cut, Errors) {
  struct TCase {
    const char* name;
    TBytes file;
    const char* error;
  } cases[] = {
      // Before the raster is allocated: two bytes of packets repeat at most
      // 127 bytes, so 8 bytes cannot fill 4000 x 4000 pixels.
      {"too little data for the size", CutFile(4000, 4000, {Row({0xFF, 1, 0xFF, 1, 0xFF})}),
       "Unexpected end of file: 250000 bytes needed at offset 6, 8 left."},
      {"header cut short", TBytes{1, 0, 1}, "Unexpected end of file: 2 bytes needed at offset 2, 1 left."},
      {"over the pixel budget", CutFile(65535, 65535, {TBytes(100000, 0xFF)}),
       "Picture too large: 65535 x 65535 pixels exceeds the limit of 268435456 pixels."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream(c.file);
    TCUTGraphic cut;
    try {
      cut.LoadFromStream(stream);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(cut.Width(), 0);
  }
  // A picture without columns reads no rows.
  EXPECT_EQ(Load(CutFile(0, 3, {Row({0x83, 1}), Row({0x05, 1, 2, 3, 4, 5})})).Height(), 3);
  // The format has no signature to probe.
  TMemoryStream stream(CutFile(1, 1, {Row({0x01, 3})}));
  EXPECT_FALSE(TCUTGraphic().AcceptsStream(stream));
}

// ImageMagick reads the same files with and without their palette file.
TEST(Cut, MatchesImageMagick) {
  const std::string convert = test::FindProgram("convert-im6.q16");
  if (convert.empty()) GTEST_SKIP() << "convert-im6.q16 (imagemagick) not installed";
  constexpr uint16_t kWidth = 301, kHeight = 19;
  std::vector<TBytes> rows;
  for (uint32_t y = 0; y < kHeight; ++y) {
    TBytes row;
    for (uint32_t x = 0; x < kWidth; ++x) row.push_back(static_cast<uint8_t>(x < 150 ? (x * y) % 256 : x / 40 * 30));
    rows.push_back(row);
  }
  for (const bool withPalette : {true, false}) {
    SCOPED_TRACE(withPalette ? "palette file" : "gray");
    test::TTempDir dir;
    test::WriteFile(dir / "x.cut", Encode(rows, kWidth));
    // ImageMagick scales whole values by the largest ones the header names
    // (255 here), so the high bytes are left 0 for it.
    if (withPalette) test::WriteFile(dir / "x.pal", PalFile(255, EntryColor, 256, 0));
    const fs::path png = dir / "im.png";
    const auto r = test::RunProcess(convert, {(dir / "x.cut").string(), "-depth", "8", png.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const test::TDiff d = test::Compare(test::ToRgb(test::LoadAndDraw(dir / "x.cut")), test::ReadPngOracle(png), 0);
    EXPECT_TRUE(d.sameSize);
    EXPECT_EQ(d.maxDiff, 0);
  }
}

}  // namespace
}  // namespace kelprix
