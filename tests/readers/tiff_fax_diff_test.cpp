// Fax pages from independent encoders, decoded by us and by libtiff, equal
// row for row. Random bilevel pages (text-like clusters of short runs, long
// runs, blank and black rows; widths from 1 to 5000) are encoded at run time
// by libtiff's tiffcp (every T4/T6 option it writes, and as BigTIFF),
// Ghostscript's tiffg3,
// tiffg32d, tiffg4 and tiffcrle devices (both fill orders) and netpbm's
// pbmtog3 (plain, byte and word aligned, reversed bits). The oracle is
// libtiff's decoding of each file (tiffcp -c none). Each encoder that is
// missing is skipped with a message.
#include <gtest/gtest.h>

#include <random>

#include "platform/bitmap.h"
#include "platform/stream.h"
#include "readers/tiff.h"
#include "readers/tiff_test_util.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using test::kLong;
using test::kShort;

struct TPage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bits;  // packed rows, 1 = black
  uint32_t RowBytes() const { return (width + 7) / 8; }
};

TPage RandomPage(uint32_t width, uint32_t height, uint32_t seed) {
  std::mt19937 rng(seed);
  TPage p{width, height, std::vector<uint8_t>(uint64_t{(width + 7) / 8} * height, 0)};
  auto set = [&](uint32_t x, uint32_t y) {
    p.bits[uint64_t{y} * p.RowBytes() + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  };
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t kind = rng() % 10;
    if (kind == 0) continue;  // blank
    if (kind == 1) {          // black, or one long run
      const uint32_t a = rng() % width, b = a + rng() % (width - a + 1);
      for (uint32_t x = (rng() % 2 ? 0 : a); x < (rng() % 2 ? width : b); ++x) set(x, y);
      continue;
    }
    // Text-like: clusters of short runs that drift a little from row to row.
    bool black = rng() % 2;
    for (uint32_t x = 0; x < width;) {
      const uint32_t run = rng() % 4 == 0 ? rng() % 300 : 1 + rng() % 6;
      for (uint32_t k = 0; k < run && x < width; ++k, ++x)
        if (black) set(x, y);
      black = !black;
    }
    if (y > 0 && rng() % 2) {
      // Repeat most of the row above (vertical modes against it).
      for (uint32_t i = 0; i < p.RowBytes(); ++i)
        if (rng() % 8) p.bits[uint64_t{y} * p.RowBytes() + i] = p.bits[uint64_t{y - 1} * p.RowBytes() + i];
    }
  }
  // Clear the padding bits of each row.
  if (width % 8)
    for (uint32_t y = 0; y < height; ++y)
      p.bits[uint64_t{y} * p.RowBytes() + p.RowBytes() - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
  return p;
}

std::vector<uint8_t> StoredTiff(const TPage& p) {
  test::TTiffBuilder t;
  t.Picture(p.width, p.height, 1, 1, 0).Tag(278, kLong, {p.height}).Strips({p.bits});
  return t.Build();
}

std::vector<uint8_t> Pbm(const TPage& p) {
  const std::string header = "P4\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), p.bits.begin(), p.bits.end());
  return out;
}

// A PostScript page that paints the picture one device pixel per sample (at
// 72 dpi): image samples are 1 for white, so the bits go in inverted.
std::string PostScriptPage(const TPage& p) {
  std::string ps = "<< /PageSize [" + std::to_string(p.width) + " " + std::to_string(p.height) +
                   "] >> setpagedevice\n" + std::to_string(p.width) + " " + std::to_string(p.height) + " scale " +
                   std::to_string(p.width) + " " + std::to_string(p.height) + " 1 [" + std::to_string(p.width) +
                   " 0 0 -" + std::to_string(p.height) + " 0 " + std::to_string(p.height) +
                   "] currentfile /ASCIIHexDecode filter image\n";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < p.bits.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(~p.bits[i]);
    ps += hex[b >> 4];
    ps += hex[b & 15];
    if (i % 40 == 39) ps += '\n';
  }
  ps += ">\nshowpage\n";
  return ps;
}

// Our pixels and libtiff's (its stored, most significant bit first copy of
// the file) must agree row for row.
void CompareWithLibtiff(const fs::path& file, const fs::path& scratch, const std::string& label) {
  SCOPED_TRACE(label);
  const test::TProcessResult r =
      test::RunProcess("tiffcp", {"-c", "none", "-f", "msb2lsb", file.string(), scratch.string()});
  ASSERT_EQ(r.status, 0) << "libtiff could not decode it: " << r.err;
  TTIFFGraphic ours, oracle;
  {
    TFileStream a(file, TFileStream::TMode::fmOpenRead);
    ours.LoadFromStream(a);
    TFileStream b(scratch, TFileStream::TMode::fmOpenRead);
    oracle.LoadFromStream(b);
  }
  ASSERT_EQ(ours.Width(), oracle.Width());
  ASSERT_EQ(ours.Height(), oracle.Height());
  const std::vector<uint8_t> got = test::BGRPixels(ours), want = test::BGRPixels(oracle);
  const size_t rowSize = size_t{3} * static_cast<uint32_t>(ours.Width());
  for (int32_t y = 0; y < ours.Height(); ++y)
    ASSERT_TRUE(std::equal(got.begin() + y * rowSize, got.begin() + (y + 1) * rowSize, want.begin() + y * rowSize))
        << "first differing row " << y;
}

std::vector<TPage> Pages() {
  std::vector<TPage> pages;
  uint32_t seed = 11;
  for (const uint32_t width : {1u, 13u, 203u, 1728u, 2561u, 5000u}) pages.push_back(RandomPage(width, 61, seed++));
  return pages;
}

TEST(FaxFromOtherEncoders, TiffcpEveryT4AndT6Option) {
  if (test::FindProgram("tiffcp").empty()) GTEST_SKIP() << test::kNoTiffcp;
  const std::vector<std::vector<std::string>> variants = {
      {"-c", "g3"},
      {"-c", "g3:1d"},
      {"-c", "g3:2d"},
      {"-c", "g3:fill"},
      {"-c", "g3:1d:fill", "-r", "9"},
      {"-c", "g3:2d:fill"},
      {"-c", "g3:2d", "-f", "lsb2msb", "-r", "16"},
      {"-c", "g4"},
      {"-c", "g4", "-r", "5"},
      {"-c", "g4", "-f", "lsb2msb"},
      {"-8", "-c", "g4", "-r", "7"},
      {"-8", "-B", "-c", "g3:2d:fill", "-f", "lsb2msb"},
  };
  test::TTempDir dir;
  for (const TPage& page : Pages()) {
    test::WriteFile(dir / "in.tif", StoredTiff(page));
    for (const auto& args : variants) {
      std::string label = std::to_string(page.width) + " wide, tiffcp";
      for (const std::string& a : args) label += " " + a;
      if (!test::Tiffcp(args, dir / "in.tif", dir / "out.tif")) continue;
      CompareWithLibtiff(dir / "out.tif", dir / "oracle.tif", label);
    }
  }
}

TEST(FaxFromOtherEncoders, GhostscriptFaxDevices) {
  if (test::FindProgram("tiffcp").empty()) GTEST_SKIP() << test::kNoTiffcp;
  const std::string gs = test::FindProgram("gs");
  if (gs.empty()) GTEST_SKIP() << "gs (ghostscript) not found; skipping";
  const std::vector<TPage> pages = Pages();
  test::TTempDir dir;
  // One PostScript file of every page; each device run writes one file per page.
  std::string ps = "%!PS\n";
  for (const TPage& p : pages) ps += PostScriptPage(p);
  const std::string psText = ps;
  test::WriteFile(dir / "pages.ps", std::vector<uint8_t>(psText.begin(), psText.end()));
  const std::vector<std::vector<std::string>> variants = {
      {"-sDEVICE=tiffg3"},
      {"-sDEVICE=tiffg32d"},
      {"-sDEVICE=tiffg4"},
      {"-sDEVICE=tiffcrle"},
      {"-sDEVICE=tiffg3", "-dFillOrder=2", "-dMaxStripSize=300"},
      {"-sDEVICE=tiffg32d", "-dFillOrder=2"},
      {"-sDEVICE=tiffg4", "-dFillOrder=2", "-dMaxStripSize=200"},
      {"-sDEVICE=tiffcrle", "-dFillOrder=2"},
  };
  for (const auto& v : variants) {
    std::string label = "gs";
    for (const std::string& a : v) label += " " + a;
    std::vector<std::string> args = {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-r72"};
    args.insert(args.end(), v.begin(), v.end());
    args.push_back("-sOutputFile=" + (dir / "page%d.tif").string());
    args.push_back((dir / "pages.ps").string());
    const test::TProcessResult r = test::RunProcess(gs, args);
    ASSERT_EQ(r.status, 0) << label << ": " << r.err;
    for (size_t i = 0; i < pages.size(); ++i) {
      const fs::path file = dir / ("page" + std::to_string(i + 1) + ".tif");
      CompareWithLibtiff(file, dir / "oracle.tif", label + ", " + std::to_string(pages[i].width) + " wide");
      fs::remove(file);
    }
  }
}

TEST(FaxFromOtherEncoders, Pbmtog3Streams) {
  if (test::FindProgram("tiffcp").empty()) GTEST_SKIP() << test::kNoTiffcp;
  if (test::FindProgram("pbmtog3").empty()) GTEST_SKIP() << "pbmtog3 (netpbm) not found; skipping";
  // pbmtog3 writes a bare Group 3 stream (end-of-line codes, the return to
  // control at the end); it goes into a TIFF strip as is. Without
  // -nofixedwidth every row is cut or padded to 1728 pixels.
  struct TVariant {
    std::vector<std::string> args;
    uint32_t t4Options = 0;
    uint32_t fillOrder = 1;
  };
  const TVariant variants[] = {
      {{"-nofixedwidth"}},
      {{}},
      {{"-nofixedwidth", "-align8"}, 4},
      {{"-nofixedwidth", "-align16"}, 4},
      {{"-align8"}, 4},
      {{"-nofixedwidth", "-reversebits"}, 0, 2},
  };
  test::TTempDir dir;
  for (const TPage& page : Pages()) {
    test::WriteFile(dir / "in.pbm", Pbm(page));
    for (const TVariant& v : variants) {
      std::string label = std::to_string(page.width) + " wide, pbmtog3";
      for (const std::string& a : v.args) label += " " + a;
      std::vector<std::string> args = v.args;
      args.push_back((dir / "in.pbm").string());
      const test::TProcessResult r = test::RunProcess("pbmtog3", args);
      ASSERT_EQ(r.status, 0) << label << ": " << r.err;
      const bool fixed = std::find(v.args.begin(), v.args.end(), "-nofixedwidth") == v.args.end();
      const uint32_t width = fixed ? 1728 : page.width;
      test::TTiffBuilder t;
      t.Picture(width, page.height, 1, 1, 0, 3)
          .Tag(266, kShort, {v.fillOrder})
          .Tag(278, kLong, {page.height})
          .Tag(292, kLong, {v.t4Options})
          .Strips({std::vector<uint8_t>(r.out.begin(), r.out.end())});
      test::WriteFile(dir / "g3.tif", t.Build());
      CompareWithLibtiff(dir / "g3.tif", dir / "oracle.tif", label);
    }
  }
}

}  // namespace
}  // namespace kelprix
