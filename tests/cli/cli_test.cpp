// kelprix-cli as scripts use it: run as a separate process.
#include <gtest/gtest.h>

#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/version.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using test::RunCli;

TEST(Version, CaptionFromTheFileVersion) {
  EXPECT_EQ(VersionCaption(), "Kelprix v1.1");
  EXPECT_EQ(VersionCaption(0xFFFFFFFFu), "Kelprix v65535.65535");
  EXPECT_EQ(VersionString(), "1.1.2.0");
}

class Cli : public ::testing::Test {
 protected:
  fs::path Bmp(const std::string& name, int w = 40, int h = 30, uint32_t seed = 1) {
    const fs::path p = dir / name;
    test::PatternBitmap(w, h, TPixelFormat::pf24bit, seed).SaveToFile(p);
    return p;
  }
  test::TTempDir dir;
};

// Status 2 marks a usage error, apart from the 1 of a file that fails. Each bad line must give 2
// and a message starting with the program's name: no paths, quality 0 or 101 or not a number, an
// unknown switch, one -o for two inputs, --overwrite alone, zero jobs, and -q with no value.
TEST_F(Cli, VersionHelpAndUsageErrors) {
  auto r = RunCli({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Kelprix v1.1\n");
  r = RunCli({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: kelprix-cli [options] PATH..."), std::string::npos);
  const std::vector<std::vector<std::string>> bad = {{},
                                                     {"-q", "0", "x.bmp"},
                                                     {"-q", "101", "x.bmp"},
                                                     {"--quality=abc", "x.bmp"},
                                                     {"--frobnicate", "x.bmp"},
                                                     {"-o", "out.jpg", "a.bmp", "b.bmp"},
                                                     {"--overwrite", "a.bmp"},
                                                     {"-j", "0", "a.bmp"},
                                                     {"-q"}};
  for (const auto& args : bad) {
    r = RunCli(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("kelprix-cli: "), std::string::npos);
  }
}

// For every 24-bit raster the bytes equal libjpeg-turbo's own command-line
// encoder with the floating-point DCT and forced baseline tables.
TEST_F(Cli, OutputIsByteIdenticalToCjpeg) {
  const std::string cjpeg = test::FindProgram("cjpeg");
  if (cjpeg.empty()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) not installed";
  // The sizes include 1 x 1 and sides that are not multiples of 8 or 16, so the encoder must
  // handle partial edge blocks. The seed is the width, so each raster has its own pixels.
  const struct { int w, h; } sizes[] = {{1, 1}, {17, 9}, {64, 64}, {333, 211}};
  for (const auto& s : sizes) {
    const TBitmap raster = test::PatternBitmap(s.w, s.h, TPixelFormat::pf24bit, uint32_t(s.w));
    const fs::path bmp = dir / "in.bmp", ppm = dir / "in.ppm";
    raster.SaveToFile(bmp);
    // --raster writes the raster the command line works from as a PPM. cjpeg then encodes exactly
    // the pixels that kelprix-cli read from the BMP.
    ASSERT_EQ(RunCli({"--raster", ppm.string(), bmp.string()}).status, 0);
    for (int q : {1, 10, 50, 90, 100}) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " q" + std::to_string(q));
      const fs::path ours = dir / "ours.jpg", theirs = dir / "theirs.jpg";
      auto r = RunCli({"-q", std::to_string(q), "-o", ours.string(), bmp.string()});
      ASSERT_EQ(r.status, 0) << r.err;
      // The comparison covers whole files, headers and tables included. -dct float and -baseline
      // are needed for cjpeg to take the same path as kelprix-cli.
      r = test::RunProcess(cjpeg, {"-dct", "float", "-baseline", "-quality", std::to_string(q), "-outfile",
                                   theirs.string(), ppm.string()});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(test::ReadFile(ours), test::ReadFile(theirs));
    }
  }
}

// Each encoder option gives the bytes of cjpeg's own switch for it.
TEST_F(Cli, EncoderOptionsAreByteIdenticalToCjpeg) {
  const std::string cjpeg = test::FindProgram("cjpeg");
  if (cjpeg.empty()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) not installed";
  const TBitmap raster = test::PatternBitmap(333, 211, TPixelFormat::pf24bit, 7);
  const fs::path bmp = dir / "in.bmp", ppm = dir / "in.ppm";
  raster.SaveToFile(bmp);
  ASSERT_EQ(RunCli({"--raster", ppm.string(), bmp.string()}).status, 0);
  // Each case pairs kelprix-cli switches with cjpeg's. 4:2:0 needs no cjpeg switch because it is
  // cjpeg's default sampling for colour input.
  const struct {
    std::vector<std::string> ours, theirs;
  } cases[] = {
      {{"--progressive"}, {"-progressive"}},
      {{"--optimize"}, {"-optimize"}},
      {{"--sampling", "444"}, {"-sample", "1x1"}},
      {{"--sampling", "422"}, {"-sample", "2x1"}},
      {{"--sampling", "420"}, {}},
      {{"--progressive", "--sampling", "444"}, {"-progressive", "-sample", "1x1"}},
      {{"--optimize", "--sampling=422"}, {"-optimize", "-sample", "2x1"}},
  };
  for (const auto& c : cases) {
    for (int q : {20, 90}) {
      SCOPED_TRACE(::testing::PrintToString(c.ours) + " q" + std::to_string(q));
      const fs::path ours = dir / "ours.jpg", theirs = dir / "theirs.jpg";
      // ours.jpg is reused by every iteration, so --overwrite is passed with -o.
      std::vector<std::string> args = {"-q", std::to_string(q), "-o", ours.string(), "--overwrite"};
      args.insert(args.end(), c.ours.begin(), c.ours.end());
      args.push_back(bmp.string());
      auto r = RunCli(args);
      ASSERT_EQ(r.status, 0) << r.err;
      args = {"-dct", "float", "-baseline", "-quality", std::to_string(q)};
      args.insert(args.end(), c.theirs.begin(), c.theirs.end());
      args.insert(args.end(), {"-outfile", theirs.string(), ppm.string()});
      r = test::RunProcess(cjpeg, args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(test::ReadFile(ours), test::ReadFile(theirs));
    }
  }
}

TEST_F(Cli, ReportsSizesLikeTheWindow) {
  const fs::path in = Bmp("photo.bmp");
  const auto r = RunCli({"-q", "50", in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected size comes from encoding the same 40 x 30 pattern at quality 50 in this process.
  // Sizes print in KB with two decimals: 1536 bytes shows as 1.50KB.
  const int64_t jpeg = int64_t(EncodeJpeg(test::PatternBitmap(40, 30), 50).size());
  char expected[256];
  std::snprintf(expected, sizeof expected, "%s: 40 x 30, JPEG %.2fKB at quality 50, source %.2fKB\n", in.c_str(),
                jpeg / 1024.0, fs::file_size(in) / 1024.0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, OneBadFileDoesNotStopTheBatch) {
  // b.bmp is a single byte, so its reader fails. notes.txt is never written, and its extension
  // belongs to no format. Both fail while a and c still succeed, so the batch ends with status 1
  // and not 0.
  const fs::path a = Bmp("a.bmp"), c = Bmp("c.bmp");
  test::WriteFile(dir / "b.bmp", {'x'});
  // One worker and three workers must both give the same results in the same order.
  for (const char* jobs : {"1", "3"}) {
    const auto r =
        RunCli({"-j", jobs, "--json", a.string(), (dir / "b.bmp").string(), c.string(), (dir / "notes.txt").string()});
    EXPECT_EQ(r.status, 1);
    // Results come in command-line order whatever the number of workers.
    const size_t pa = r.out.find("a.bmp\", \"ok\": true"), pb = r.out.find("b.bmp\", \"ok\": false"),
                 pc = r.out.find("c.bmp\", \"ok\": true"), pn = r.out.find("notes.txt\", \"ok\": false");
    ASSERT_NE(pa, std::string::npos) << r.out;
    ASSERT_NE(pb, std::string::npos) << r.out;
    ASSERT_NE(pc, std::string::npos) << r.out;
    ASSERT_NE(pn, std::string::npos) << r.out;
    EXPECT_TRUE(pa < pb && pb < pc && pc < pn);
    EXPECT_NE(r.out.find("\"error\": \"Unknown picture file extension (.txt)\""), std::string::npos);
    EXPECT_NE(r.err.find("notes.txt: Unknown picture file extension (.txt)"), std::string::npos);
    // With --json, standard output is a single JSON array. Each failure is also reported on
    // standard error.
    EXPECT_EQ(r.out.front(), '[');
  }
}

TEST_F(Cli, SavesBesideTheSourceNumberedOrOverwriting) {
  // photo.jpg and photo[1].jpg are taken, so --beside picks the next free name, photo[2].jpg, and
  // leaves both old files alone. With --overwrite it writes photo.jpg itself and makes no
  // photo[3].jpg.
  const fs::path in = Bmp("photo.bmp");
  test::WriteFile(dir / "photo.jpg", {'o', 'l', 'd'});
  test::WriteFile(dir / "photo[1].jpg", {'o', 'l', 'd'});
  auto r = RunCli({"--beside", in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("saved " + (dir / "photo[2].jpg").string()), std::string::npos);
  const auto fresh = test::ReadFile(dir / "photo[2].jpg");
  // Run with no -q, kelprix-cli gives the same bytes as an encode at quality 50.
  EXPECT_EQ(fresh, EncodeJpeg(test::PatternBitmap(40, 30), 50));
  EXPECT_EQ(test::ReadFile(dir / "photo.jpg"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  r = RunCli({"--beside", "--overwrite", in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::ReadFile(dir / "photo.jpg"), fresh);
  EXPECT_FALSE(fs::exists(dir / "photo[3].jpg"));
  // Nothing but the JPEG files is left behind (no temporary files).
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.Path())) files += e.is_regular_file();
  // The four files are photo.bmp, photo.jpg, photo[1].jpg and photo[2].jpg.
  EXPECT_EQ(files, 4);
}

TEST_F(Cli, WritesTheWorkingRasterAsPpmOrPng) {
  const TBitmap raster = test::PatternBitmap(23, 11);
  const fs::path in = dir / "in.bmp";
  raster.SaveToFile(in);
  auto r = RunCli({"--raster", (dir / "r.png").string(), in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The PNG must give the raster's pixels through the separate test reader and through the
  // program's own PNG reader.
  EXPECT_EQ(test::ReadPngOracle(dir / "r.png").rgb, test::ToRgb(raster).rgb);
  // Our own PNG reader takes it too, every chunk checksum included.
  EXPECT_EQ(test::ToRgb(test::LoadAndDraw(dir / "r.png")).rgb, test::ToRgb(raster).rgb);
  r = RunCli({"--raster", (dir / "r.ppm").string(), in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto ppm = test::ReadFile(dir / "r.ppm");
  // The PPM is binary P6, with width, height and maximum 255 each on its own line. The RGB bytes
  // follow row by row with no padding.
  const std::string head = "P6\n23 11\n255\n";
  ASSERT_GT(ppm.size(), head.size());
  EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + head.size()), head);
  EXPECT_EQ(std::vector<uint8_t>(ppm.begin() + head.size(), ppm.end()), test::ToRgb(raster).rgb);
  // A .gif raster is refused as a failure of this file (status 1), not as a usage error (status
  // 2).
  r = RunCli({"--raster", (dir / "r.gif").string(), in.string()});
  EXPECT_EQ(r.status, 1);
}

TEST_F(Cli, UnwritableOutputIsAFailureOfThatFile) {
  const fs::path in = Bmp("a.bmp");
  // The output path's directories do not exist. kelprix-cli does not create them, so this file
  // fails with status 1 and reports "Cannot create file".
  const auto r = RunCli({"-o", (dir / "no" / "such" / "dir" / "x.jpg").string(), in.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot create file"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kelprix
