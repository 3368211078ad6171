// Libraries that only some files need (exiv2 for metadata, Cairo for
// metafiles) are opened when such a file comes, not when the program starts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "imaging/metadata_module.h"
#include "jpeg/jpegimage.h"
#include "metafile/metafile_test_util.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "support/color_fixtures.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

TEST(CliLibraries, OpenedOnlyForTheFilesThatNeedThem) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the library trace comes from glibc's loader";
#else
  test::TTempDir dir;
  const fs::path bmp = dir / "sample.bmp", ppm = dir / "sample.ppm", gif = dir / "sample.gif";
  const fs::path jpg = dir / "tagged.jpg", wmf = dir / "drawing.wmf";
  ASSERT_EQ(test::RunCli({"--make-sample", bmp.string()}).status, 0);
  ASSERT_EQ(test::RunCli({"--raster", ppm.string(), bmp.string()}).status, 0);
  test::WriteFile(gif, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0,    0, 0, 255, 255,
                        255, ',', 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x44, 1, 0, ';'});
  test::WriteTaggedJpeg(jpg, test::PatternBitmap(40, 30),
                        TJpegMetadata{test::OrientationExif(6), {}, test::AdobeRgbProfile()});
  test::WriteFile(wmf, test::TWmfWriter().Bytes(0, 0, 100, 50, 96));

  const struct {
    fs::path file;
    const char* size;  // the squeezed picture, as the result line gives it
    bool exiv2, cairo;
  } cases[] = {
      {bmp, ": 640 x 480,", false, false}, {ppm, ": 640 x 480,", false, false},
      {gif, ": 1 x 1,", false, false},     {jpg, ": 30 x 40,", true, false},  // upright: the metadata was read
      {wmf, ": 100 x 50,", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    setenv("LD_DEBUG", "files", 1);
    const test::TProcessResult r = test::RunCli({"-o", (dir / "out.jpg").string(), "--overwrite", c.file.string()});
    unsetenv("LD_DEBUG");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.size), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("libexiv2") != std::string::npos, c.exiv2);
    EXPECT_EQ(r.err.find("libcairo") != std::string::npos, c.cairo);
  }
#endif
}

// A program without its metadata module still squeezes, as if the file had
// none, and says why.
TEST(CliLibraries, WithoutTheMetadataModuleTheSqueezeGoesOnWithAWarning) {
  test::TTempDir dir;
  const fs::path cli = dir / "kelprix-cli", jpg = dir / "tagged.jpg";
  fs::copy_file(KELPRIX_CLI_PATH, cli);  // outside the build tree, alone
  test::WriteTaggedJpeg(jpg, test::PatternBitmap(40, 30),
                        TJpegMetadata{test::OrientationExif(6), {}, test::AdobeRgbProfile()});
  const test::TProcessResult r = test::RunProcess(cli.string(), {"-o", (dir / "out.jpg").string(), jpg.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(": 40 x 30,"), std::string::npos) << r.out;  // not turned upright
  EXPECT_EQ(r.err, "kelprix-cli: " + jpg.string() + ": warning: " +
                       Format(msg::kMetadataUnreadable, (std::string(kMetadataModule) + " not found").c_str()) + "\n");
}

}  // namespace
}  // namespace kelprix
