// --max-size and --auto-quality: the quality chosen for each file of a batch
// is the boundary of its goal, measured with cjpeg on the same raster.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/raster_out.h"
#include "imaging/goal.h"
#include "platform/bitmap.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using test::RunCli;

// Each text goes through ParseByteSize, and a bytes value of 0 marks a refusal; no accepted text
// gives zero, since "0" itself is refused. K, M and G, with or without B and in either case, count
// in powers of 1024: "1.5M" is 1.5 x 1048576 = 1572864. A bare fraction ("1.5"), a negative, a
// space before the unit, and "0.0001K" (0.1024 bytes) are all refused.
TEST(CliGoalOptions, ByteSizes) {
  const struct {
    const char* text;
    int64_t bytes;  // 0: refused
  } cases[] = {
      {"500000", 500000},
      {"500K", 512000},
      {"500kb", 512000},
      {"1.5M", 1572864},
      {"2MB", 2097152},
      {"300B", 300},
      {"1", 1},
      {"", 0},
      {"0", 0},
      {"K", 0},
      {"1.5", 0},
      {"12Q", 0},
      {"-5K", 0},
      {"5 K", 0},
      {"0.0001K", 0},
      {"1G", 1073741824},
      {"1.5gb", 1610612736},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<int64_t> bytes = ParseByteSize(c.text);
    // A refusal must give an empty optional. Comparing the optional with c.bytes would also fail
    // on an empty one, so both branches catch a wrong result.
    if (c.bytes == 0)
      EXPECT_FALSE(bytes.has_value());
    else
      EXPECT_EQ(bytes, c.bytes);
  }
}

// A bare --auto-quality takes the score 0.99 and leaves the following "a.bmp" as a file rather
// than reading it as its value. Values may follow with a space or with "=".
TEST(CliGoalOptions, Combinations) {
  std::string error;
  auto opt = cli::ParseOptions({"--auto-quality", "a.bmp"}, error);
  ASSERT_TRUE(opt) << error;
  EXPECT_DOUBLE_EQ(*opt->autoScore, 0.99);
  EXPECT_EQ(opt->files, std::vector<fs::path>{"a.bmp"});
  opt = cli::ParseOptions({"--auto-quality", "0.995", "--max-size", "20K", "a.bmp"}, error);
  ASSERT_TRUE(opt) << error;
  EXPECT_DOUBLE_EQ(*opt->autoScore, 0.995);
  EXPECT_EQ(*opt->maxBytes, 20480);
  opt = cli::ParseOptions({"--auto-quality=0.9", "--max-size=1M", "--shrink-to-fit", "--floor-quality", "30", "a.bmp"},
                          error);
  ASSERT_TRUE(opt) << error;
  EXPECT_DOUBLE_EQ(*opt->autoScore, 0.9);
  EXPECT_EQ(*opt->floorQuality, 30);
  EXPECT_TRUE(opt->shrinkToFit);
  // -q is refused together with either goal option. The scores 1.5 and 0 are refused.
  // --shrink-to-fit and --floor-quality are refused when no goal option is given, and so is an
  // unreadable size. Each refusal must also leave a non-empty error text.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"-q", "50", "--max-size", "1M", "a.bmp"},
                                              {"--auto-quality", "-q", "50", "a.bmp"},
                                              {"--auto-quality=1.5", "a.bmp"},
                                              {"--auto-quality=0", "a.bmp"},
                                              {"--shrink-to-fit", "a.bmp"},
                                              {"--floor-quality", "30", "a.bmp"},
                                              {"--max-size", "12Q", "a.bmp"}}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_FALSE(cli::ParseOptions(bad, error));
    EXPECT_FALSE(error.empty());
  }
}

// A photograph-like raster of `w` x `h` with grain of its own `seed`.
TBitmap Grainy(int32_t w, int32_t h, uint32_t seed) {
  TBitmap b;
  b.SetPixelFormat(TPixelFormat::pf24bit);
  b.SetSize(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // A linear congruential step; uint32_t arithmetic wraps mod 2^32. The top seven bits
      // (0..127) mod 31 give 0..30, and after subtracting 15 the grain lies in -15..15.
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>((seed >> 25) % 31) - 15;
      uint8_t* p = b.ScanLine(y) + x * 3;
      // The first byte rises along x (60 at x = 0, 273 at x = 639, clamped to 255). The second is
      // a 20-pixel checkerboard of 60 and 140. The third falls with y from 200. Each has grain
      // added and is clamped to 0..255.
      p[0] = static_cast<uint8_t>(std::clamp(60 + x / 3 + grain, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(((x / 20 + y / 20) % 2) * 80 + 60 + grain, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(200 - y / 2 + grain, 0, 255));
    }
  return b;
}

// SetUp skips every test of the fixture when cjpeg is missing, because each expected size comes
// from running it.
class CliGoal : public ::testing::Test {
 protected:
  void SetUp() override {
    cjpeg = test::FindProgram("cjpeg");
    if (cjpeg.empty()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) not installed";
  }
  // Writes the raster as a BMP to squeeze and as a PPM for cjpeg.
  fs::path Picture(const std::string& name, const TBitmap& raster) {
    // The same raster goes to a BMP for kelprix-cli and to a PPM for cjpeg, so both encoders start
    // from identical pixels. The BMP path is returned.
    raster.SaveToFile(dir / (name + ".bmp"));
    WriteRasterFile(raster, dir / (name + ".ppm"));
    return dir / (name + ".bmp");
  }
  int64_t CjpegSize(const std::string& name, int q) {
    const fs::path out = dir / "cjpeg.jpg";
    // Each call overwrites the same cjpeg.jpg and returns its size. The tests require jpeg_bytes
    // to equal this size, so they expect kelprix-cli to encode as cjpeg does with a float DCT and
    // baseline output.
    const auto r = test::RunProcess(cjpeg, {"-dct", "float", "-baseline", "-quality", std::to_string(q), "-outfile",
                                            out.string(), (dir / (name + ".ppm")).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return static_cast<int64_t>(fs::file_size(out));
  }
  // Prepends --json and parses stdout even when a failure status is expected, since failed files
  // still get a record with "ok" false. Stderr is kept in lastErr.
  nlohmann::json Run(const std::vector<std::string>& args, int status = 0) {
    std::vector<std::string> all = {"--json"};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = RunCli(all);
    EXPECT_EQ(r.status, status) << r.err;
    nlohmann::json report;
    EXPECT_NO_THROW(report = nlohmann::json::parse(r.out)) << r.out;
    lastErr = r.err;
    return report;
  }
  test::TTempDir dir;
  std::string cjpeg;
  std::string lastErr;
};

// All three files run as one batch for each budget, each batch with its own --out-dir so batches
// never share outputs. For example, "20K" is parsed to 20480.
TEST_F(CliGoal, MaxSizeChoosesTheBoundaryForEachFile) {
  const std::vector<std::string> names = {"a", "b", "c"};
  const fs::path a = Picture("a", Grainy(300, 200, 1));
  const fs::path b = Picture("b", Grainy(500, 400, 2));
  const fs::path c = Picture("c", Grainy(640, 480, 3));
  for (const std::string budget : {"20K", "40000", "0.1M"}) {
    SCOPED_TRACE(budget);
    const int64_t bytes = *ParseByteSize(budget);
    const nlohmann::json report =
        Run({"--max-size", budget, "--out-dir", (dir / ("out" + budget)).string(), a.string(), b.string(), c.string()});
    // One entry beyond the three file records.
    ASSERT_EQ(report.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
      const nlohmann::json& rec = report[i];
      SCOPED_TRACE(names[i]);
      ASSERT_TRUE(rec["ok"].get<bool>()) << rec.dump();
      const int q = rec["quality"];
      EXPECT_EQ(rec["max_bytes"], bytes);
      // The reported size must be cjpeg's at the chosen quality, and the quality must be the
      // boundary: q fits the budget, and q + 1 (when q is below 100) does not.
      EXPECT_EQ(rec["jpeg_bytes"].get<int64_t>(), CjpegSize(names[i], q));
      EXPECT_LE(CjpegSize(names[i], q), bytes);
      if (q < 100) {
        EXPECT_GT(CjpegSize(names[i], q + 1), bytes) << "quality " << q;
      }
      // The file actually saved has the reported size.
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(rec["saved"].get<std::string>())), rec["jpeg_bytes"].get<int64_t>());
    }
  }
}

TEST_F(CliGoal, NoQualityFits) {
  const fs::path a = Picture("a", Grainy(640, 480, 4));
  // A quarter of the smallest quality's size, so no quality can fit without shrinking.
  const int64_t budget = CjpegSize("a", 1) / 4;
  nlohmann::json report = Run({"--max-size", std::to_string(budget), a.string()}, 1);
  EXPECT_FALSE(report[0]["ok"].get<bool>());
  EXPECT_NE(report[0]["error"].get<std::string>().find("Does not fit in " + std::to_string(budget) + " bytes"),
            std::string::npos)
      << report[0].dump();
  for (const int floor : {40, 20}) {
    SCOPED_TRACE(floor);
    // Shrinking holds the quality at the floor and reduces the width below 640 until the size
    // fits. --overwrite lets the second floor replace the first floor's out.jpg.
    report = Run({"--max-size", std::to_string(budget), "--shrink-to-fit", "--floor-quality", std::to_string(floor),
                  "-o", (dir / "out.jpg").string(), "--overwrite", a.string()});
    const nlohmann::json& rec = report[0];
    ASSERT_TRUE(rec["ok"].get<bool>()) << rec.dump();
    EXPECT_TRUE(rec["shrunk"].get<bool>());
    EXPECT_EQ(rec["quality"], floor);
    EXPECT_LT(rec["width"].get<int>(), 640);
    EXPECT_LE(rec["jpeg_bytes"].get<int64_t>(), budget);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir / "out.jpg")), rec["jpeg_bytes"].get<int64_t>());
  }
  // Less than any JPEG's headers.
  report = Run({"--max-size", "100", "--shrink-to-fit", a.string()}, 1);
  EXPECT_FALSE(report[0]["ok"].get<bool>());
}

// The stricter goal wins: with both, the lower of the two qualities.
TEST_F(CliGoal, AutoQualityWithMaxSize) {
  // The budget is cjpeg's size at ten qualities below or above the score's own quality qAuto.
  // Below, the size goal is stricter, so the result falls under qAuto. Above, qAuto already fits,
  // so it stays.
  const fs::path a = Picture("a", Grainy(400, 300, 5));
  const nlohmann::json autoOnly = Run({"--auto-quality", "0.97", a.string()});
  ASSERT_TRUE(autoOnly[0]["ok"].get<bool>()) << autoOnly.dump();
  const int qAuto = autoOnly[0]["quality"];
  EXPECT_GE(autoOnly[0]["score"].get<double>(), 0.97);
  for (const int qSize : {qAuto - 10, qAuto + 10}) {
    SCOPED_TRACE(qSize);
    // Keeps qSize within the quality range before it is passed to cjpeg.
    ASSERT_GE(qSize, 1);
    const int64_t budget = CjpegSize("a", qSize);
    const nlohmann::json both = Run({"--auto-quality", "0.97", "--max-size", std::to_string(budget), a.string()});
    ASSERT_TRUE(both[0]["ok"].get<bool>()) << both.dump();
    const int q = both[0]["quality"];
    EXPECT_LE(both[0]["jpeg_bytes"].get<int64_t>(), budget);
    // The size's own quality is at least qSize (sizes may repeat).
    if (qSize < qAuto)
      EXPECT_LT(q, qAuto);
    else
      EXPECT_EQ(q, qAuto);
  }
}

}  // namespace
}  // namespace kelprix
