// The Wavefront RLA reader: files written here from the layout (a 740-byte
// big-endian header, a table of row offsets, per row a length-prefixed
// run-length record for each channel), files written by OpenImageIO, and the
// corpus.
#include "readers/rla.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

void Put16(TBytes& b, size_t at, unsigned v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Run-length records of plain bytes: literal packets of up to 128 bytes.
TBytes Literals(const TBytes& bytes) {
  TBytes out;
  for (size_t at = 0; at < bytes.size(); at += 128) {
    const size_t n = std::min<size_t>(128, bytes.size() - at);
    out.push_back(static_cast<uint8_t>(256 - n));
    out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + n));
  }
  return out;
}

struct RlaFile {
  int16_t left = 0, right = 0, bottom = 0, top = 0;  // active window
  int16_t channels = 3, mattes = 0;
  uint16_t bits = 8;
  std::string space = "rgb";
  std::string gamma;
  // Per file row, per channel: the run-length record (length word added here).
  std::vector<std::vector<TBytes>> rows;

  TBytes Bytes() const {
    TBytes b(740, 0);
    for (size_t k = 0; k < 4; ++k) Put16(b, k * 2, 0);
    Put16(b, 8, static_cast<uint16_t>(left));
    Put16(b, 10, static_cast<uint16_t>(right));
    Put16(b, 12, static_cast<uint16_t>(bottom));
    Put16(b, 14, static_cast<uint16_t>(top));
    Put16(b, 20, static_cast<uint16_t>(channels));
    Put16(b, 22, static_cast<uint16_t>(mattes));
    Put16(b, 26, 0xFFFE);
    std::memcpy(&b[28], gamma.data(), std::min<size_t>(gamma.size(), 16));
    std::memcpy(&b[580], space.data(), std::min<size_t>(space.size(), 32));
    Put16(b, 658, bits);
    const size_t table = b.size();
    b.resize(table + 4 * rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t at = b.size();
      for (int k = 0; k < 4; ++k) b[table + 4 * i + k] = static_cast<uint8_t>(at >> (24 - 8 * k));
      for (const TBytes& record : rows[i]) {
        b.push_back(static_cast<uint8_t>(record.size() >> 8));
        b.push_back(static_cast<uint8_t>(record.size()));
        b.insert(b.end(), record.begin(), record.end());
      }
    }
    return b;
  }
};

// A picture `width` wide whose file rows hold `planes` (one byte string per
// channel and row) as literal records.
RlaFile Picture(int16_t width, const std::vector<std::vector<TBytes>>& planes) {
  RlaFile f;
  f.right = static_cast<int16_t>(width - 1);
  f.top = static_cast<int16_t>(planes.size() - 1);
  for (const auto& row : planes) {
    std::vector<TBytes> records;
    for (const TBytes& channel : row) records.push_back(Literals(channel));
    f.rows.push_back(records);
  }
  return f;
}

TBytes Prefix(TBytes bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

TRLAGraphic Load(const TBytes& bytes) {
  TMemoryStream stream(bytes);
  TRLAGraphic rla;
  rla.LoadFromStream(stream);
  return rla;
}

TBytes RowBytes(const TBitmap& b, int32_t y, size_t count) { return TBytes(b.ScanLine(y), b.ScanLine(y) + count); }

TEST(Rla, RowOrderFollowsTheActiveWindow) {
  // File row 0 holds red 1 .. 2, file row 1 red 3 .. 4.
  RlaFile f = Picture(2, {{{1, 2}, {10, 20}, {100, 200}}, {{3, 4}, {30, 40}, {150, 250}}});
  // bottom < top: the first file row is the bottom row.
  const TRLAGraphic up = Load(f.Bytes());
  ASSERT_EQ(up.PixelFormat(), TPixelFormat::pf24bit);
  EXPECT_EQ(RowBytes(up, 1, 6), (TBytes{100, 10, 1, 200, 20, 2}));
  EXPECT_EQ(RowBytes(up, 0, 6), (TBytes{150, 30, 3, 250, 40, 4}));
  EXPECT_TRUE(up.ImageProperties().RowsBottomUp);
  std::swap(f.bottom, f.top);
  const TRLAGraphic down = Load(f.Bytes());
  EXPECT_EQ(RowBytes(down, 0, 6), (TBytes{100, 10, 1, 200, 20, 2}));
  EXPECT_FALSE(down.ImageProperties().RowsBottomUp);
  // The window may lie anywhere: width right - left + 1, height |bottom - top| + 1.
  f.left = -5;
  f.right = -4;
  f.bottom = 7;
  f.top = 6;
  EXPECT_EQ(Load(f.Bytes()).Width(), 2);
  EXPECT_EQ(Load(f.Bytes()).Height(), 2);
}

TEST(Rla, MatteBecomesPremultipliedAlpha) {
  const RlaFile f = [] {
    RlaFile m = Picture(2, {{{1, 2}, {3, 4}, {5, 6}, {0, 200}}});
    m.mattes = 1;
    return m;
  }();
  const TRLAGraphic rla = Load(f.Bytes());
  ASSERT_EQ(rla.PixelFormat(), TPixelFormat::pf32bit);
  EXPECT_EQ(rla.AlphaMode(), TAlphaMode::amPremultiplied);
  EXPECT_EQ(RowBytes(rla, 0, 8), (TBytes{5, 3, 1, 0, 6, 4, 2, 200}));
  EXPECT_EQ(rla.ImageProperties().SampleCount, 4);
  EXPECT_EQ(rla.ImageProperties().ColorModel, cmRGBA);
  // Without a matte the fourth byte is not there to mean anything.
  EXPECT_EQ(Load(Picture(1, {{{1}, {2}, {3}}}).Bytes()).AlphaMode(), TAlphaMode::amNone);
}

// 16-bit channels: each record holds the row's high bytes, then its low bytes.
TEST(Rla, SixteenBitChannels) {
  RlaFile f =
      Picture(2, {{{0xFF, 0x80, 0xFF, 0x00}, {0x12, 0x00, 0x34, 0x00}, {0, 0, 0, 0}, {0xFF, 0x01, 0xFF, 0x02}}});
  f.bits = 16;
  f.mattes = 1;
  const TRLAGraphic rla = Load(f.Bytes());
  // v * 255 / 65535, truncated: 0xFFFF is 255, 0x8000 127, 0x1234 18, 0x0102 1.
  EXPECT_EQ(RowBytes(rla, 0, 8), (TBytes{0, 0x12, 255, 255, 0, 0, 127, 1}));
}

TEST(Rla, Gamma) {
  struct TCase {
    const char* text;
    bool applied;
  } cases[] = {{"2.2", true}, {" 1.8  ", true}, {"1.0", false}, {"", false}, {"2.2 2.2", false}, {"-1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RlaFile f = Picture(1, {{{128}, {64}, {255}}});
    f.gamma = c.text;
    const TRLAGraphic rla = Load(f.Bytes());
    EXPECT_EQ((rla.ImageProperties().Flags & ofGammaApplied) != 0, c.applied);
    if (c.applied) {
      // The Color manager's table for the file gamma against a display gamma of 2.2.
      const double g = std::stod(c.text);
      EXPECT_EQ(rla.ScanLine(0)[2], std::lround(std::pow(128 / 255.0, 1 / (g * 2.2)) * 255));
      EXPECT_EQ(rla.ScanLine(0)[0], 255);
    } else {
      EXPECT_EQ(RowBytes(rla, 0, 3), (TBytes{255, 64, 128}));
    }
  }
}

TEST(Rla, DamagedRowsKeepWhatTheyHold) {
  RlaFile f = Picture(2, {{{1, 2}, {3, 4}, {5, 6}}, {{7, 8}, {9, 10}, {11, 12}}, {{13, 14}, {15, 16}, {17, 18}}});
  std::swap(f.bottom, f.top);  // top row first
  TBytes bytes = f.Bytes();
  // Row 1 points past the end of the file; row 2 loses its blue record.
  const size_t table = 740;
  for (int k = 0; k < 4; ++k) bytes[table + 4 + k] = 0x7F;
  bytes.resize(bytes.size() - 4);
  const TRLAGraphic rla = Load(bytes);
  EXPECT_EQ(RowBytes(rla, 0, 6), (TBytes{5, 3, 1, 6, 4, 2}));
  EXPECT_EQ(RowBytes(rla, 1, 6), TBytes(6, 0xFF));
  EXPECT_EQ(RowBytes(rla, 2, 6), (TBytes{0, 15, 13, 0, 16, 14}));
}

TEST(Rla, Errors) {
  const auto with = [](auto change) {
    RlaFile f = Picture(2, {{{1, 2}, {3, 4}, {5, 6}}});
    change(f);
    return f.Bytes();
  };
  // A hundred rows of two pixels whose window claims 30001 pixels a row:
  // two bytes of a run record repeat at most 128 bytes.
  RlaFile wide = Picture(2, std::vector<std::vector<TBytes>>(100, {{1, 2}, {3, 4}, {5, 6}}));
  wide.right = 30000;
  struct TCase {
    const char* name;
    TBytes file;
    std::string error;
  } cases[] = {
      {"XYZ channel space", with([](RlaFile& f) { f.space = "XYZ"; }),
       "Cannot load image. The XYZ channel space is not supported for RLA files."},
      {"unknown channel space", with([](RlaFile& f) { f.space = "cmy"; }), msg::kNoConverter},
      {"one color channel", with([](RlaFile& f) { f.channels = 1; }), "Invalid color format in RLA file."},
      {"12-bit channels", with([](RlaFile& f) { f.bits = 12; }), "Invalid color format in RLA file."},
      {"32-bit channels", with([](RlaFile& f) { f.bits = 32; }), msg::kColorDepthInvalid},
      {"empty window", with([](RlaFile& f) { f.right = -3; }), "Cannot load image. Invalid picture size -2 x 1."},
      {"rows cannot fill the window", wide.Bytes(),
       "Unexpected end of file: 140630 bytes needed at offset 1140, 1500 left."},
      {"offset table cut short", Prefix(with([](RlaFile&) {}), 742),
       "Unexpected end of file: 4 bytes needed at offset 740, 2 left."},
      {"header cut short", TBytes(100, 0), "Unexpected end of file: 740 bytes needed at offset 0, 100 left."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream(c.file);
    TRLAGraphic rla;
    try {
      rla.LoadFromStream(stream);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // The unknown channel space is found at the first row, the others before the raster exists.
    if (std::string(c.name) != "unknown channel space") {
      EXPECT_EQ(rla.Width(), 0);
    }
  }
}

TEST(Rla, AcceptsStreamWantsTheRevisionAndAChannelSpace) {
  struct TCase {
    const char* name;
    std::string space;
    uint16_t revision;
    bool accepted;
  } cases[] = {
      {"rgb", "rgb", 0xFFFE, true},
      {"XYZ", "XYZ", 0xFFFE, true},
      {"old revision", "rgb", 0, false},
      {"cmy", "cmy", 0xFFFE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RlaFile f = Picture(1, {{{1}, {2}, {3}}});
    f.space = c.space;
    TBytes bytes = f.Bytes();
    Put16(bytes, 26, c.revision);
    bytes.insert(bytes.begin(), 0xAA);
    TMemoryStream stream(bytes);
    stream.SetPosition(1);
    EXPECT_EQ(TRLAGraphic().AcceptsStream(stream), c.accepted);
    EXPECT_EQ(stream.Position(), 1);
  }
}

// ---------------------------------------------------------------------------
// Files written by OpenImageIO (data/rla/README.md)

fs::path DataFile(const std::string& name) { return fs::path(KELPRIX_SOURCE_DIR) / "tests/readers/data/rla" / name; }

TEST(Rla, FilesWrittenByOpenImageIO) {
  constexpr int32_t kWidth = 23, kHeight = 11;
  TRLAGraphic rgb, rgba, deep;
  for (auto [graphic, name] : {std::pair{&rgb, "rgb8.rla"}, {&rgba, "rgba8.rla"}, {&deep, "rgb16.rla"}}) {
    TFileStream stream(DataFile(name), TFileStream::TMode::fmOpenRead);
    graphic->LoadFromStream(stream);
    ASSERT_EQ(graphic->Width(), kWidth) << name;
    ASSERT_EQ(graphic->Height(), kHeight) << name;
  }
  ASSERT_EQ(rgba.PixelFormat(), TPixelFormat::pf32bit);
  int wrong = 0;
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      const int red = x * 11 % 256, green = y * 23 % 256, blue = x * y * 3 % 256, alpha = x * 255 / 22;
      const uint8_t* p = rgb.ScanLine(y) + 3 * x;
      wrong += p[0] != blue || p[1] != green || p[2] != red;
      // Colors premultiplied by the writer, rounded its own way.
      const uint8_t* q = rgba.ScanLine(y) + 4 * x;
      wrong += q[3] != alpha || std::abs(q[0] - blue * alpha / 255.0) > 1 ||
               std::abs(q[1] - green * alpha / 255.0) > 1 || std::abs(q[2] - red * alpha / 255.0) > 1;
      const uint8_t* d = deep.ScanLine(y) + 3 * x;
      const unsigned r16 = (x * 2851 + y * 977) % 65536, g16 = (x * 131 + y * 7919) % 65536, b16 = x * y * 613 % 65536;
      // The writer's float path moves a few 16-bit values by one, which may
      // move the 8-bit result by one.
      wrong += std::abs(d[0] - int(b16 * 255 / 65535)) > 1 || std::abs(d[1] - int(g16 * 255 / 65535)) > 1 ||
               std::abs(d[2] - int(r16 * 255 / 65535)) > 1;
    }
  EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------
// The corpus: no oracle of the corpus reads its RLA file; OpenImageIO's reading
// of it is kept beside the tests.

TEST(RlaCorpus, EveryFileMatchesOpenImageIO) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const auto files = test::CorpusFiles("files", {"rla", "rpf"});
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    SCOPED_TRACE(test::CorpusRel(f));
    const fs::path oracle = DataFile(f.filename().string() + ".png");
    ASSERT_TRUE(fs::exists(oracle)) << "add OpenImageIO's reading of the new file";
    const test::TDiff d = test::Compare(test::ToRgb(test::LoadAndDraw(f)), test::ReadPngOracle(oracle), 0);
    EXPECT_TRUE(d.sameSize);
    EXPECT_EQ(d.maxDiff, 0);
  }
}

TEST(RlaCorpus, MalformedFilesFailCleanly) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const std::map<std::string, const char*> outcome = {
      // 32-bit float channels.
      {"rla/bomb.rla", "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16."},
      // A JPEG under the extension, and fuzzed headers.
      {"rla/crash-1.rla", "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16."},
      {"rla/crash-badrle.rla", "Color depth is invalid. Bits per sample must be 1, 2, 4, 8 or 16."},
  };
  test::CheckOutcomes(test::CorpusFiles("bad", {"rla", "rpf"}), outcome);
}

}  // namespace
}  // namespace kelprix
