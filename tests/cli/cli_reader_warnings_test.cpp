// A reader's warnings (here a JPEG-in-TIFF strip cut short) reach the user as
// the pipeline's own do: the squeeze's warning list, the command line's error
// output, its --json record and the window's status panel.
#include <gtest/gtest.h>

#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/messages.h"
#include "readers/tiff_test_util.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;
using test::RunCli;

// A 256 x 16 YCbCr JPEG-in-TIFF whose only strip loses its last quarter.
fs::path CutJpegTiff(const fs::path& dir) {
  std::vector<uint8_t> strip = EncodeJpeg(test::PatternBitmap(256, 16), 80);
  strip.resize(strip.size() * 3 / 4);
  test::TTiffBuilder b;
  b.Picture(256, 16, 3, 8, 6, 7).Tag(278, test::kLong, {16}).Strips({strip});
  const fs::path path = dir / "cut.tif";
  test::WriteFile(path, b.Build());
  return path;
}

TEST(ReaderWarnings, ReachTheSqueezeTheCommandLineAndTheWindow) {
  register_all_formats();
  test::TTempDir dir;
  const fs::path in = CutJpegTiff(dir.Path());
  const std::string text = msg::kTiffJpegEndOfInput;

  TPicture held, display;
  std::vector<std::string> warnings;
  EXPECT_GT(SqueezeFile(in, held, &display, 50, {}, &warnings), 0);
  EXPECT_EQ(warnings, std::vector<std::string>{text});

  auto r = RunCli({in.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "kelprix-cli: " + in.string() + ": warning: " + text + "\n");
  r = RunCli({"--json", in.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"warnings\": [\"" + text + "\"]"), std::string::npos) << r.out;
  r = RunCli({"--window", in.string()});
  EXPECT_NE(r.out.find("panel 3: " + in.string() + "  \u2014  " + text + "\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelprix
