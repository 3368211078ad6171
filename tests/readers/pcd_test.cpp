// The Photo-CD reader: image packs written here from the layout of the
// format, files written by ImageMagick, and the corpus file.
#include "readers/pcd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;
using TPlane = std::function<uint8_t(uint32_t x, uint32_t y)>;

constexpr size_t kSector = 2048;
constexpr uint32_t kW = 768, kH = 512;

// An image pack (or an overview file): the signature, the rotation code at
// byte 3586, and the Base image from sector 96 (overview: 5): per pair of
// rows two luma rows of 768 bytes, then a row of each chroma plane (384 bytes).
TBytes PcdFile(uint8_t rotation, const TPlane& luma, const TPlane& chroma1, const TPlane& chroma2,
               bool overview = false) {
  const size_t start = (overview ? 5 : 96) * kSector;
  TBytes b(start, 0);
  if (overview) {
    const char sig[] = "PCD_OPA";
    std::copy(sig, sig + 7, b.begin());
    b[10] = 0x01;
    b[11] = 0x02;  // 258 images
  } else {
    const char sig[] = "PCD_IPI";
    std::copy(sig, sig + 7, b.begin() + kSector);
  }
  b[kSector + 1538] = rotation;
  for (uint32_t n = 0; n < kH; n += 2) {
    for (uint32_t y : {n, n + 1})
      for (uint32_t x = 0; x < kW; ++x) b.push_back(luma(x, y));
    for (uint32_t x = 0; x < kW / 2; ++x) b.push_back(chroma1(x, n / 2));
    for (uint32_t x = 0; x < kW / 2; ++x) b.push_back(chroma2(x, n / 2));
  }
  return b;
}

uint8_t Luma(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x + 3 * y); }
// Chroma at the PhotoYCC neutral point: the pixels are the luma values.
uint8_t Neutral1(uint32_t, uint32_t) { return 156; }
uint8_t Neutral2(uint32_t, uint32_t) { return 137; }

TPCDGraphic Load(const TBytes& bytes) {
  TMemoryStream stream(bytes);
  TPCDGraphic pcd;
  pcd.LoadFromStream(stream);
  return pcd;
}

TEST(Pcd, RotationCodesTurnThePicture) {
  struct TCase {
    uint8_t rotation;
    int32_t width, height;
    // The luma sample that raster pixel (column, row) shows.
    std::function<uint8_t(uint32_t, uint32_t)> shows;
  } cases[] = {
      {0, 768, 512, [](uint32_t c, uint32_t r) { return Luma(c, r); }},
      // Upside down is not turned.
      {2, 768, 512, [](uint32_t c, uint32_t r) { return Luma(c, r); }},
      // Against the clock: the first luma row becomes the first column, read from the bottom up.
      {1, 512, 768, [](uint32_t c, uint32_t r) { return Luma(767 - r, c); }},
      {3, 512, 768, [](uint32_t c, uint32_t r) { return Luma(r, 511 - c); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.rotation));
    const TPCDGraphic pcd = Load(PcdFile(c.rotation, Luma, Neutral1, Neutral2));
    ASSERT_EQ(pcd.Width(), c.width);
    ASSERT_EQ(pcd.Height(), c.height);
    EXPECT_EQ(pcd.PixelFormat(), TPixelFormat::pf24bit);
    int wrong = 0;
    for (int32_t r = 0; r < pcd.Height(); ++r) {
      const uint8_t* row = pcd.ScanLine(r);
      for (int32_t x = 0; x < pcd.Width(); ++x) {
        const uint8_t v = c.shows(static_cast<uint32_t>(x), static_cast<uint32_t>(r));
        wrong += row[3 * x] != v || row[3 * x + 1] != v || row[3 * x + 2] != v;
      }
    }
    EXPECT_EQ(wrong, 0);
    // The record describes the Base image as stored.
    EXPECT_EQ(pcd.ImageProperties().ImageWidth, 768u);
    EXPECT_EQ(pcd.ImageProperties().ImageHeight, 512u);
    EXPECT_EQ(pcd.ImageProperties().Rotation, c.rotation);
  }
}

TEST(Pcd, OverviewFilesAreReadFromSectorFive) {
  const TPCDGraphic pcd = Load(PcdFile(0, Luma, Neutral1, Neutral2, true));
  ASSERT_EQ(pcd.Width(), 768);
  EXPECT_EQ(pcd.ScanLine(5)[3 * 7], Luma(7, 5));
  EXPECT_TRUE(pcd.ImageProperties().IsOverview);
  EXPECT_EQ(pcd.ImageProperties().SubImageCount, 258);
}

// One chroma sample off the neutral point colors the pixels it covers after
// doubling: it sits at twice its position, and its neighbours blend with it.
TEST(Pcd, ChromaSamplesLandAtTwiceTheirPosition) {
  const auto chroma1 = [](uint32_t x, uint32_t y) -> uint8_t { return x == 20 && y == 10 ? 220 : 156; };
  const TPCDGraphic pcd = Load(PcdFile(
      0, [](uint32_t, uint32_t) -> uint8_t { return 100; }, chroma1, Neutral2));
  const auto blue = [&](int32_t x, int32_t y) { return pcd.ScanLine(y)[3 * x]; };
  const auto gray = [&](int32_t x, int32_t y) {
    const uint8_t* p = pcd.ScanLine(y) + 3 * x;
    return p[0] == 100 && p[1] == 100 && p[2] == 100;
  };
  EXPECT_GT(blue(40, 20), 200);               // the sample itself
  EXPECT_GT(blue(41, 20), 100);               // halfway to its right neighbour
  EXPECT_GT(blue(40, 21), 100);               // halfway to the row below
  EXPECT_LT(blue(41, 21), blue(41, 20));      // a quarter of it diagonally
  EXPECT_TRUE(gray(38, 20) && gray(42, 20));  // two columns away
  EXPECT_TRUE(gray(40, 18) && gray(40, 22));  // two rows away
  EXPECT_TRUE(gray(20, 10) && gray(40, 10));  // not where the sample is stored
}

TEST(Pcd, UpsampleTwiceAveragesNeighbours) {
  // 2 x 2 samples in a buffer of 4 x 4.
  TBytes plane = {10, 20, 0, 0, 30, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  TPCDGraphic::UpsampleTwice(2, 2, 4, plane);
  EXPECT_EQ(plane, (TBytes{10, 15, 20, 20, 20, 25, 30, 30, 30, 35, 40, 40, 30, 35, 40, 40}));
  // Arguments the buffer cannot hold leave it untouched.
  const TBytes before = plane;
  TPCDGraphic::UpsampleTwice(2, 2, 3, plane);                                // stride under twice the width
  TPCDGraphic::UpsampleTwice(1, 2, 4, plane);                                // too narrow
  TPCDGraphic::UpsampleTwice(2, 2, 4, std::span<uint8_t>(plane).first(13));  // too short
  EXPECT_EQ(plane, before);
}

TEST(Pcd, ResolutionsInTheRecord) {
  struct TCase {
    uint32_t index;
    uint8_t rotation;
    bool overview;
    uint32_t width, height;
    TImageCompression compression;
  } cases[] = {
      {0, 0, false, 192, 128, icNone},         {2, 0, false, 768, 512, icNone},
      {3, 0, false, 1536, 1024, icPCDHuffman}, {5, 0, false, 6144, 4096, icPCDHuffman},
      {9, 0, false, 6144, 4096, icPCDHuffman},  // at most 5
      {2, 1, false, 512, 768, icNone},         {2, 3, false, 512, 768, icNone},
      {2, 0, true, 192, 128, icNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << " " << int(c.rotation) << " " << c.overview);
    TBytes header(3 * kSector, 0);
    std::copy_n(c.overview ? "PCD_OPA" : "PCD_IPI", 7, header.begin() + (c.overview ? 0 : kSector));
    header[kSector + 1538] = c.rotation;
    TMemoryStream stream(header);
    TPCDGraphic pcd;
    ASSERT_TRUE(pcd.FetchImageProperties(stream, c.index));
    const TImageProperties& p = pcd.ImageProperties();
    EXPECT_EQ(p.ImageWidth, c.width);
    EXPECT_EQ(p.ImageHeight, c.height);
    EXPECT_EQ(p.CompressionKind, c.compression);
    EXPECT_EQ(p.ColorModel, cmPhotoYCC);
    EXPECT_EQ(p.PixelBits, 24);
  }
}

TEST(Pcd, Errors) {
  // Not a Photo-CD file: an error, not an empty picture.
  try {
    Load(TBytes(100000, 0x55));
    FAIL();
  } catch (const EInvalidGraphic& e) {
    EXPECT_EQ(e.what(), Format(msg::kReaderInvalidFormat, msg::kFormatPCD));
  }
  // Short of the Base image, or of the header: the unexpected-end error, and no raster.
  TBytes cut = PcdFile(0, Luma, Neutral1, Neutral2);
  cut.resize(cut.size() - 1);
  for (const TBytes& bytes : {cut, TBytes(cut.begin(), cut.begin() + 5000)}) {
    TMemoryStream stream(bytes);
    TPCDGraphic pcd;
    EXPECT_THROW(pcd.LoadFromStream(stream), ETruncatedData);
    EXPECT_EQ(pcd.Width(), 0);
  }
}

TEST(Pcd, AcceptsStreamLooksForEitherSignature) {
  struct TCase {
    const char* name;
    size_t at;
    const char* signature;
    size_t size;
    bool accepted;
  } cases[] = {
      {"image pack", kSector, "PCD", 6145, true},
      {"overview", 0, "PCD_OPA", 6145, true},
      {"three sectors exactly", kSector, "PCD", 6144, false},
      {"no signature", kSector, "PDC", 6145, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes bytes(2 + c.size, 0);
    std::copy_n(c.signature, std::strlen(c.signature), bytes.begin() + 2 + static_cast<ptrdiff_t>(c.at));
    TMemoryStream stream(bytes);
    stream.SetPosition(2);
    EXPECT_EQ(TPCDGraphic().AcceptsStream(stream), c.accepted);
    EXPECT_EQ(stream.Position(), 2);
  }
}

TEST(Pcd, ProgressStages) {
  std::vector<std::string> stages;
  TMemoryStream stream(PcdFile(0, Luma, Neutral1, Neutral2));
  TPCDGraphic pcd;
  pcd.OnProgress = [&](TGraphic&, TProgressStage stage, uint8_t, bool, const TRect&, const std::string& text) {
    if (stage == TProgressStage::psStarting) stages.push_back(text);
  };
  pcd.LoadFromStream(stream);
  EXPECT_EQ(stages, (std::vector<std::string>{"Preparing...", "Loading data...", "Upsampling...", "Transfering..."}));
}

// Per-channel correlation of two pictures of the same size.
std::array<double, 3> Correlation(const test::TRgbImage& a, const test::TRgbImage& b) {
  std::array<double, 3> out{};
  const size_t n = a.rgb.size() / 3;
  for (int k = 0; k < 3; ++k) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (size_t i = 0; i < n; ++i) {
      const double x = a.rgb[3 * i + k], y = b.rgb[3 * i + k];
      sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
    }
    out[k] = (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
  }
  return out;
}

// ImageMagick writes image packs of its own; its reading of them and ours
// differ in the PhotoYCC arithmetic only (ours: the Color manager's chroma
// tables from the luma weights 0.2125, 0.7154, 0.0721 and unscaled luma;
// ImageMagick: its own YCC matrix), never in where a sample lands.
TEST(Pcd, FilesWrittenByImageMagick) {
  const std::string convert = test::FindProgram("convert-im6.q16");
  if (convert.empty()) GTEST_SKIP() << "convert-im6.q16 (imagemagick) not installed";
  test::TTempDir dir;
  // A photo-like pattern: smooth gradients, a few edges.
  TBytes ppm;
  const std::string header = "P6\n768 512\n255\n";
  ppm.assign(header.begin(), header.end());
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const bool box = x > 200 && x < 400 && y > 100 && y < 300;
      ppm.push_back(static_cast<uint8_t>(box ? 220 : x / 3));
      ppm.push_back(static_cast<uint8_t>(box ? 40 : y / 2));
      ppm.push_back(static_cast<uint8_t>(box ? 60 : 128 + (x + y) / 20));
    }
  test::WriteFile(dir / "in.ppm", ppm);
  for (const char* rotation : {"0", "90"}) {
    SCOPED_TRACE(rotation);
    const fs::path pcd = dir / (std::string("r") + rotation + ".pcd"), png = dir / "im.png";
    ASSERT_EQ(test::RunProcess(convert, {(dir / "in.ppm").string(), "-rotate", rotation, pcd.string()}).status, 0);
    const auto r = test::RunProcess(convert, {pcd.string(), "-depth", "8", png.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(pcd));
    const test::TRgbImage theirs = test::ReadPngOracle(png);
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    const test::TDiff d = test::Compare(ours, theirs, 40);
    EXPECT_EQ(d.fractionOver, 0) << "max " << d.maxDiff;
    EXPECT_LT(d.meanDiff, 12);
    for (const double c : Correlation(ours, theirs)) EXPECT_GT(c, 0.97);
  }
}

// The corpus file's oracle (Pillow) converts PhotoYCC with luma scaled by
// 1.3584 and its own chroma weights: a different color rule, the same
// picture. Red and blue follow the oracle closely; green, which both rules
// clamp heavily on this file's unusual colors, loosely.
TEST(PcdCorpus, EveryFileMatchesTheOracle) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const auto files = test::CorpusFiles("files", {"pcd"});
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    SCOPED_TRACE(test::CorpusRel(f));
    const test::TRgbImage ours = test::ToRgb(test::LoadAndDraw(f));
    const test::TRgbImage expected = test::ReadPngOracle(test::ExpectedRendering(f));
    ASSERT_EQ(ours.width, expected.width);
    ASSERT_EQ(ours.height, expected.height);
    const std::array<double, 3> c = Correlation(ours, expected);
    EXPECT_GT(c[0], 0.97);
    EXPECT_GT(c[1], 0.8);
    EXPECT_GT(c[2], 0.97);
  }
}

}  // namespace
}  // namespace kelprix
