// kelprix-cli's orientation, colour management and metadata options.
#include <gtest/gtest.h>

#include <algorithm>

#include "jpeg/jpegimage.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "support/color_fixtures.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using test::RunCli;

// The marker codes of a JPEG up to its first scan.
std::vector<uint8_t> MarkerCodes(const std::vector<uint8_t>& jpeg) {
  // Starts past the two start-of-image bytes. Each segment is 0xFF, a code, and a big-endian
  // length that counts its own two bytes but not the marker, so the next marker lies 2 + length
  // further on: an APP0 of length 16 at offset 2 leads to offset 20. The walk stops after 0xDA, at
  // a byte other than 0xFF, or when fewer than four bytes remain.
  std::vector<uint8_t> codes;
  for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF;) {
    codes.push_back(jpeg[i + 1]);
    if (jpeg[i + 1] == 0xDA) break;
    i += 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  }
  return codes;
}

// Tagged() rewrites tagged.jpg in the test's own temporary folder on each call.
class CliMetadata : public ::testing::Test {
 protected:
  // A 40 x 30 JPEG stored sideways (orientation 6) with an Adobe RGB profile.
  fs::path Tagged() {
    const fs::path p = dir / "tagged.jpg";
    test::WriteTaggedJpeg(p, test::PatternBitmap(40, 30),
                          TJpegMetadata{test::OrientationExif(6), {}, test::AdobeRgbProfile()});
    return p;
  }
  test::TTempDir dir;
};

TEST_F(CliMetadata, UprightAndConvertedUnlessToldOtherwise) {
  const fs::path in = Tagged();
  const struct {
    std::vector<std::string> options;
    const char* size;
  } cases[] = {{{}, ": 30 x 40,"}, {{"--no-orient"}, ": 40 x 30,"}, {{"--no-color-management"}, ": 30 x 40,"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.push_back(in.string());
    const auto r = RunCli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.size), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Colour management changes the pixels; turned off it leaves them.
  const fs::path managed = dir / "managed.ppm", plain = dir / "plain.ppm";
  // Both rasters use --no-orient, so colour management is the only difference between them.
  ASSERT_EQ(RunCli({"--no-orient", "--raster", managed.string(), in.string()}).status, 0);
  ASSERT_EQ(RunCli({"--no-orient", "--no-color-management", "--raster", plain.string(), in.string()}).status, 0);
  EXPECT_NE(test::ReadFile(managed), test::ReadFile(plain));
  // --keep-metadata takes no value, so "=yes" is a usage error with status 2.
  EXPECT_EQ(RunCli({"--keep-metadata=yes", in.string()}).status, 2);
}

TEST_F(CliMetadata, MetadataOnlyOnRequest) {
  const fs::path in = Tagged(), bare = dir / "bare.jpg", kept = dir / "kept.jpg";
  ASSERT_EQ(RunCli({"-o", bare.string(), in.string()}).status, 0);
  ASSERT_EQ(RunCli({"--keep-metadata", "-o", kept.string(), in.string()}).status, 0);
  const std::vector<uint8_t> plain = MarkerCodes(test::ReadFile(bare));
  // Without --keep-metadata the output begins with APP0 and holds no APP1 (Exif) or APP2 (ICC)
  // segment.
  EXPECT_EQ(plain.front(), 0xE0);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), 0xE1) + std::count(plain.begin(), plain.end(), 0xE2), 0);
  const std::vector<uint8_t> codes = MarkerCodes(test::ReadFile(kept));
  // With --keep-metadata, APP1 and APP2 follow APP0 directly.
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.begin() + 3), (std::vector<uint8_t>{0xE0, 0xE1, 0xE2}));
}

TEST_F(CliMetadata, WarningsGoToTheErrorOutputAndTheLoadGoesOn) {
  const fs::path in = dir / "broken.jpg";
  std::vector<uint8_t> junk(300, 'A');
  // The first four bytes give the length 0x0000012C = 300, matching the buffer, as an ICC header's
  // size field does. The rest is filler, so the profile loads as damaged rather than short.
  junk[0] = 0, junk[1] = 0, junk[2] = 0x01, junk[3] = 0x2C;
  test::WriteTaggedJpeg(in, test::PatternBitmap(40, 30), TJpegMetadata{{}, {}, junk});
  auto r = RunCli({in.string()});
  // The load goes on with status 0 at 40 x 30, since this file carries no orientation. The warning
  // appears in each form: one stderr line, the JSON "warnings" array, and a panel line in the
  // window transcript.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(": 40 x 30,"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "kelprix-cli: " + in.string() + ": warning: " + msg::kProfileDamaged + "\n");
  r = RunCli({"--json", in.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(std::string("\"warnings\": [\"") + msg::kProfileDamaged + "\"]"), std::string::npos) << r.out;
  r = RunCli({"--window", in.string()});
  EXPECT_NE(r.out.find("panel 3: " + in.string() + "  \u2014  " + msg::kProfileDamaged + "\n"), std::string::npos)
      << r.out;
  // Without colour management the profile is never looked at.
  r = RunCli({"--no-color-management", in.string()});
  EXPECT_EQ(r.err, "");
}

// The batch options meet these: workers convert and orient each file as one
// run would, --out-dir outputs keep the metadata, and the encoder's options
// still apply.
TEST_F(CliMetadata, BatchWorkersOrientConvertAndKeepMetadata) {
  // -r walks the tree, so sub/c.jpg and sub/d.jpg keep their subfolder under --out-dir, and -j 2
  // splits the files between two workers.
  const fs::path in = dir / "in", out = dir / "out", single = dir / "single";
  fs::create_directories(in / "sub");
  fs::create_directories(single);
  const std::vector<std::string> names = {"a.jpg", "b.jpg", "sub/c.jpg", "sub/d.jpg"};
  // Each file is one pixel wider than the last and has its own pattern seed, so a mix-up between
  // files would show. Orientations alternate between 8 and 6, both quarter turns, so every upright
  // result is 30 wide.
  for (size_t i = 0; i < names.size(); ++i)
    test::WriteTaggedJpeg(in / names[i], test::PatternBitmap(40 + int(i), 30, TPixelFormat::pf24bit, uint32_t(i + 1)),
                          TJpegMetadata{test::OrientationExif(i % 2 ? 6 : 8), {}, test::AdobeRgbProfile()});
  const std::vector<std::string> encoding = {"--keep-metadata", "--progressive", "--sampling", "444"};
  std::vector<std::string> args = {"-r", "-j", "2", "--out-dir", out.string()};
  args.insert(args.end(), encoding.begin(), encoding.end());
  args.push_back(in.string());
  const auto r = RunCli(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::vector<uint8_t> batch = test::ReadFile(out / fs::path(names[i]));
    // One file alone, with the same options, gives the same bytes.
    const fs::path alone = single / ("f" + std::to_string(i) + ".jpg");
    std::vector<std::string> one = encoding;
    one.insert(one.end(), {"-o", alone.string(), (in / names[i]).string()});
    ASSERT_EQ(RunCli(one).status, 0);
    // A worker's output must be byte-identical to a single run of the same file with the same
    // encoding options.
    EXPECT_EQ(batch, test::ReadFile(alone));
    const std::vector<uint8_t> codes = MarkerCodes(batch);
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.begin() + 3), (std::vector<uint8_t>{0xE0, 0xE1, 0xE2}));
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0xC2), codes.end());  // progressive
    // Decoding checks the stored size: 30 x (40 + i) once turned upright.
    TJPEGImage jpeg;
    TMemoryStream stream(batch);
    jpeg.LoadFromStream(stream);
    EXPECT_EQ(jpeg.Width(), 30);  // upright
    EXPECT_EQ(jpeg.Height(), 40 + int(i));
  }
}

}  // namespace
}  // namespace kelprix
