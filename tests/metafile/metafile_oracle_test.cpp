// Metafiles drawn by us and by LibreOffice (an independent renderer, run as
// `libreoffice --headless --convert-to png` when it is installed): the corpus's
// WMF and EMF files and scenes of our own making. LibreOffice puts the picture
// at its natural size (96 pixels per inch) in the middle of an A4 page; the
// test cuts our size out of the page's centre, so a wrong size or placement
// shows as a poor match. Each file's similarity is printed:
//   match  the share of pixels whose channels all lie within 64 levels
//   mean   the mean difference per sample
// The two renderers differ along edges (antialiasing; GDI's rectangles leave
// out their right and bottom edge, which LibreOffice keeps; pen ends): at
// least 95 % of the pixels must match and the mean difference stay under 6.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "metafile/metafile.h"
#include "metafile/metafile_test_util.h"
#include "platform/stream.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using test::TEmfWriter;
using test::TWmfWriter;

// Scenes of our own: shapes (WMF); paths, pens and a bitmap (EMF). Features
// LibreOffice draws its own way are left to the pixel tests of
// metafile_test.cpp: it fills hatched brushes solid, ignores the winding fill
// mode, draws dotted one-pixel pens solid, and draws no text from a WMF that
// selects a font of its own.
std::vector<uint8_t> ShapesWmf() {
  TWmfWriter w;
  w.Objects(6);
  auto pen = [&](int style, int width, uint32_t c) { w.Rec(0x02FA, {style, width, 0, int(c & 0xFFFF), int(c >> 16)}); };
  auto brush = [&](int style, uint32_t c, int hatch) { w.Rec(0x02FC, {style, int(c & 0xFFFF), int(c >> 16), hatch}); };
  brush(0, 0x0000FF, 0);  // 0 red
  pen(0, 3, 0x000000);    // 1 black, 3 wide
  w.Rec(0x012D, {0}).Rec(0x012D, {1});
  w.Rec(0x041B, {70, 90, 10, 10});                         // rectangle
  w.Rec(0x0418, {70, 180, 10, 100});                       // ellipse
  w.Rec(0x061C, {20, 20, 150, 90, 90, 10});                // rounded rectangle
  w.Rec(0x081A, {100, 140, 140, 140, 150, 180, 90, 100});  // pie
  brush(0, 0xFF0000, 0);                                   // 2 blue
  w.Rec(0x012D, {2});
  w.Rec(0x0106, {1});  // alternate
  w.Rec(0x0324, {5, 240, 15, 266, 96, 197, 46, 283, 46, 214, 96});
  w.Rec(0x0324, {6, 200, 110, 280, 110, 290, 150, 240, 180, 210, 170, 200, 110});
  pen(0, 4, 0x008000);  // 3 green, 4 wide
  w.Rec(0x012D, {3});
  w.Rec(0x0214, {190, 10}).Rec(0x0213, {190, 290});
  return w.Bytes(0, 0, 300, 200, 96);
}

std::vector<uint8_t> PathsEmf() {
  TEmfWriter e;
  e.Handles(4);
  e.Rec(17, {8}).Rec(10, {0, 0}).Rec(9, {1000, 1000}).Rec(11, {211, 211});
  e.Rec(39, {1, 0, 0x00A0FF, 0}).Rec(37, {1});                                          // orange brush
  e.Rec(95, {2, 0, 0, 0, 0, 0x00010000 | 0x2000, 16, 0, 0x800000, 0, 0}).Rec(37, {2});  // navy pen, mitred
  e.Rec(59, {});
  e.Rec(27, {100, 500}).Rec(54, {300, 100});
  std::vector<uint8_t> bez;
  for (int i = 0; i < 4; ++i) test::Put32(bez, 0);
  test::Put32(bez, 3);
  for (const int v : {500, -100, 700, 300, 500, 500}) test::Put16(bez, static_cast<uint16_t>(v));
  e.Raw(88, bez);
  e.Rec(61, {}).Rec(60, {}).Rec(63, {0, 0, 0, 0});  // close, end, stroke and fill
  // A 2 x 2 bitmap in the lower right, clipped to a circle's box region.
  TBitmap source;
  source.SetPixelFormat(TPixelFormat::pf24bit);
  source.SetSize(2, 2);
  const uint8_t colours[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 255}};
  for (int i = 0; i < 4; ++i) std::memcpy(source.ScanLine(i / 2) + (i % 2) * 3, colours[i], 3);
  std::vector<uint8_t> bits;
  const std::vector<uint8_t> header = test::PackedDib24(source, &bits);
  std::vector<uint8_t> sd;
  for (const int v : {0, 0, 0, 0, 600, 600, 0, 0, 2, 2}) test::Put32(sd, uint32_t(v));
  for (const uint32_t v :
       {80u, uint32_t(header.size()), uint32_t(80 + header.size()), uint32_t(bits.size()), 0u, 0x00CC0020u, 300u, 300u})
    test::Put32(sd, v);
  sd.insert(sd.end(), header.begin(), header.end());
  sd.insert(sd.end(), bits.begin(), bits.end());
  e.Raw(81, sd);
  // Dashed pen over everything.
  e.Rec(95, {3, 0, 0, 0, 0, 0x00010000 | 0x200 | 1, 10, 0, 0x000000, 0, 0}).Rec(37, {3});
  e.Rec(27, {50, 950}).Rec(54, {950, 950});
  return e.Bytes(0, 0, 5292, 5292);
}

struct TSimilarity {
  double match = 0;
  double mean = 0;
};

// Our picture against the page's centre, allowing LibreOffice's placement to
// be up to two pixels off in each direction (its page centring rounds its own
// way): the best alignment counts.
TSimilarity Similarity(const test::TRgbImage& ours, const test::TRgbImage& page) {
  TSimilarity best;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const int left = (page.width - ours.width) / 2 + dx, top = (page.height - ours.height) / 2 + dy;
      if (left < 0 || top < 0 || left + ours.width > page.width || top + ours.height > page.height) continue;
      size_t matching = 0;
      double sum = 0;
      for (int y = 0; y < ours.height; ++y)
        for (int x = 0; x < ours.width; ++x) {
          const uint8_t* a = ours.At(x, y);
          const uint8_t* b = page.At(left + x, top + y);
          int worst = 0;
          for (int k = 0; k < 3; ++k) {
            worst = std::max(worst, std::abs(a[k] - b[k]));
            sum += std::abs(a[k] - b[k]);
          }
          matching += worst <= 64;
        }
      const double pixels = static_cast<double>(ours.width) * ours.height;
      if (matching / pixels > best.match) best = {matching / pixels, sum / (pixels * 3)};
    }
  return best;
}

TEST(MetafileOracle, LooksLikeLibreOfficesRendering) {
  const std::string office = test::FindProgram("libreoffice");
  if (office.empty()) GTEST_SKIP() << "libreoffice not installed (libreoffice-draw); skipping the comparison";
  register_all_formats();
  // KELPRIX_ORACLE_DIR keeps the files and LibreOffice's pages for a look.
  test::TTempDir temp;
  const char* keep = std::getenv("KELPRIX_ORACLE_DIR");
  const fs::path dir = keep && *keep ? fs::path(keep) : temp.Path();
  fs::create_directories(dir);
  struct TFile {
    std::string name;
    fs::path path;
    double minMatch;
    double maxMean;
  };
  std::vector<TFile> files;
  if (!test::CorpusDir().empty())
    for (const fs::path& f : test::CorpusFiles("files", {"wmf", "emf"})) {
      // Copied under a unique name: LibreOffice names its output after the input.
      const std::string name = "corpus-" + f.parent_path().filename().string() + "-" + f.stem().string();
      fs::copy_file(f, dir / (name + f.extension().string()), fs::copy_options::overwrite_existing);
      files.push_back({name, dir / (name + f.extension().string()), 0.95, 6.0});
    }
  const std::pair<const char*, std::vector<uint8_t>> scenes[] = {{"shapes.wmf", ShapesWmf()},
                                                                 {"paths.emf", PathsEmf()}};
  for (const auto& [name, bytes] : scenes) {
    test::WriteFile(dir / name, bytes);
    files.push_back({fs::path(name).stem().string(), dir / name, 0.95, 6.0});
  }
  std::vector<std::string> args = {"-env:UserInstallation=file://" + (dir / "profile").string(),
                                   "--headless",
                                   "--convert-to",
                                   "png",
                                   "--outdir",
                                   (dir / "out").string()};
  for (const TFile& f : files) args.push_back(f.path.string());
  const test::TProcessResult run = test::RunProcess(office, args);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const TFile& f : files) {
    SCOPED_TRACE(f.name);
    const fs::path rendered = dir / "out" / (f.name + ".png");
    ASSERT_TRUE(fs::exists(rendered)) << run.out << run.err;
    TMemoryStream stream(test::ReadFile(f.path));
    TMetafile metafile;
    metafile.LoadFromStream(stream);
    TBitmap raster;
    raster.SetPixelFormat(TPixelFormat::pf24bit);
    raster.SetSize(metafile.Width(), metafile.Height());
    TCanvas(raster).Draw(0, 0, metafile);
    const TSimilarity s = Similarity(test::ToRgb(raster), test::ReadPngOracle(rendered));
    std::printf("  %-22s %4d x %-4d match %.4f mean %.2f\n", f.name.c_str(), metafile.Width(), metafile.Height(),
                s.match, s.mean);
    RecordProperty(f.name + "_match", std::to_string(s.match));
    EXPECT_GE(s.match, f.minMatch);
    EXPECT_LE(s.mean, f.maxMean);
  }
}

}  // namespace
}  // namespace kelprix
