// The squeeze pipeline's orientation and colour profiles on formats whose
// readers take part: PNG's gAMA beside an iCCP profile, the Photoshop colour
// profile resource, CMYK TIFF and Photoshop files with a CMYK profile, and
// TIFF orientation. Files are written by Pillow, ImageMagick, exiftool and
// libtiff's tools from a corpus photograph; ImageMagick and Little CMS's
// tificc convert them as the oracles. Tests that need a tool skip, saying
// so, when it is missing.
#include <gtest/gtest.h>

#include "color/srgb_transform.h"
#include "formats/registry.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "readers/psd.h"
#include "readers/real_writers.h"
#include "registration/register_all.h"
#include "support/color_fixtures.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

// The working raster the pipeline makes of `file`.
test::TRgbImage Working(const fs::path& file, const TSqueezeOptions& options = {},
                        std::vector<std::string>* warnings = nullptr) {
  TPicture held;
  SqueezeFile(file, held, nullptr, 90, options, warnings);
  return test::ToRgb(dynamic_cast<const TJPEGImage&>(*held.Graphic()).Bitmap());
}

TSqueezeOptions ColourManagementOff() {
  TSqueezeOptions off;
  off.colorManagement = false;
  return off;
}

class ReaderProfiles : public ::testing::Test {
 protected:
  void SetUp() override { register_all_formats(); }

  // The names of the tools missing among `names`, joined by commas.
  static std::string Missing(std::initializer_list<std::string> names) { return test::MissingTools(names); }
  // Runs a tool that must succeed.
  static void Run(const std::string& program, const std::vector<std::string>& args) {
    const test::TProcessResult r = test::RunProcess(test::FindProgram(program), args);
    ASSERT_EQ(r.status, 0) << program << ": " << r.err;
  }
  // The corpus photograph (227 x 149, no metadata); empty without the corpus.
  fs::path Photo() const {
    const fs::path corpus = test::CorpusDir();
    return corpus.empty() ? fs::path() : corpus / "files/jpg/testorig.jpg";
  }
  fs::path Profile(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const fs::path p = dir / name;
    test::WriteFile(p, bytes);
    return p;
  }
  // ImageMagick's conversion of `file` (its first frame) into sRGB through the
  // file's embedded profile.
  test::TRgbImage MagickToSrgb(const fs::path& file) const {
    const fs::path srgb = Profile("srgb.icc", SrgbProfileBytes()), out = dir / "expected.png";
    test::RunImageMagick({file.string() + "[0]", "-profile", srgb.string(), "png24:" + out.string()});
    return test::ReadPngOracle(out);
  }

  test::TTempDir dir;
};

// A PNG with both iCCP and gAMA (Pillow writes the profile first, exiftool
// adds it after the gamma): under colour management the profile alone
// converts, as ImageMagick does; the gamma applies only when colour
// management is off or the profile cannot be used. Files without iCCP load
// exactly as before.
TEST_F(ReaderProfiles, PngGammaGivesWayToItsProfile) {
  if (const std::string missing = Missing({"pillow", "convert-im6.q16", "exiftool"}); !missing.empty())
    GTEST_SKIP() << "needs " << missing << " (python3-pil, imagemagick, libimage-exiftool-perl); skipping";
  if (Photo().empty()) GTEST_SKIP() << test::kNoCorpus;
  const fs::path adobe = Profile("adobe.icc", test::AdobeRgbProfile());
  std::vector<uint8_t> junk(300, 'A');
  junk[0] = 0, junk[1] = 0, junk[2] = 0x01, junk[3] = 0x2C;  // its size field says 300
  const fs::path broken = Profile("junk.icc", junk);
  // gAMA 55556 is gamma 1/1.8: far enough from 1/2.2 to move samples.
  test::RunPillow(R"(
import struct, sys
from PIL import Image, PngImagePlugin
photo, adobe, junk, folder = sys.argv[1:5]
im = Image.open(photo).convert("RGB")
gamma = PngImagePlugin.PngInfo()
gamma.add(b"gAMA", struct.pack(">I", 55556))
icc = open(adobe, "rb").read()
im.save(folder + "/both.png", icc_profile=icc, pnginfo=gamma)
im.save(folder + "/profile.png", icc_profile=icc)
im.save(folder + "/gamma.png", pnginfo=gamma)
im.save(folder + "/broken.png", icc_profile=open(junk, "rb").read(), pnginfo=gamma)
)",
                  {Photo().string(), adobe.string(), broken.string(), dir.Path().string()});
  fs::copy_file(dir / "gamma.png", dir / "added.png");
  Run("exiftool", {"-q", "-overwrite_original", "-icc_profile<=" + adobe.string(), (dir / "added.png").string()});

  const test::TRgbImage profileOnly = Working(dir / "profile.png");
  const test::TDiff oracle = test::Compare(profileOnly, MagickToSrgb(dir / "both.png"), 8);
  ASSERT_TRUE(oracle.sameSize);
  EXPECT_LT(oracle.meanDiff, 1.5);
  const test::TRgbImage gammaOnly = Working(dir / "gamma.png");
  for (const char* name : {"both.png", "added.png"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> warnings;
    EXPECT_EQ(Working(dir / name, {}, &warnings).rgb, profileOnly.rgb);
    EXPECT_TRUE(warnings.empty());
    // Colour management off: the gamma, as for a file without the profile.
    EXPECT_EQ(Working(dir / name, ColourManagementOff()).rgb, gammaOnly.rgb);
  }
  // The gamma moves samples, and a file without iCCP keeps it either way.
  EXPECT_GT(test::Compare(gammaOnly, Working(dir / "profile.png", ColourManagementOff()), 8).meanDiff, 2.0);
  EXPECT_EQ(Working(dir / "gamma.png", ColourManagementOff()).rgb, gammaOnly.rgb);
  // A broken profile is dropped with a warning, and the gamma comes back.
  std::vector<std::string> warnings;
  EXPECT_EQ(Working(dir / "broken.png", {}, &warnings).rgb, gammaOnly.rgb);
  EXPECT_EQ(warnings.size(), 1u);
}

// The Photoshop reader hands over the profile of image resource 1039, which
// the metadata library does not read: ImageMagick's Adobe RGB file converts
// as ImageMagick converts it.
TEST_F(ReaderProfiles, PhotoshopProfileResourceConverts) {
  if (const std::string missing = Missing({"convert-im6.q16"}); !missing.empty())
    GTEST_SKIP() << "needs " << missing << " (imagemagick); skipping";
  if (Photo().empty()) GTEST_SKIP() << test::kNoCorpus;
  const std::vector<uint8_t> adobe = test::AdobeRgbProfile();
  const fs::path file = dir / "adobe.psd";
  test::RunImageMagick({Photo().string(), "-profile", Profile("adobe.icc", adobe).string(), file.string()});
  TPSDGraphic psd;
  psd.LoadFromFile(file);
  const std::span<const uint8_t> kept = psd.EmbeddedIccProfile();
  EXPECT_EQ(std::vector<uint8_t>(kept.begin(), kept.end()), adobe);

  std::vector<std::string> warnings;
  const test::TRgbImage ours = Working(file, {}, &warnings);
  EXPECT_TRUE(warnings.empty());
  const test::TDiff d = test::Compare(ours, MagickToSrgb(file), 8);
  ASSERT_TRUE(d.sameSize);
  EXPECT_LT(d.meanDiff, 1.5);
  EXPECT_GT(test::Compare(ours, Working(file, ColourManagementOff()), 8).meanDiff, 2.0);
}

// CMYK TIFF and Photoshop files with a CMYK profile convert through it, in
// every layout and depth the writers give, against ImageMagick (and Little
// CMS's tificc where it reads the file); the plain formula, far off for
// this profile's darker inks, is what colour management turned off gives.
TEST_F(ReaderProfiles, CmykTiffAndPhotoshopConvertThroughTheirProfile) {
  if (const std::string missing = Missing({"convert-im6.q16", "exiftool", "tiffcp", "tificc"}); !missing.empty())
    GTEST_SKIP() << "needs " << missing << " (imagemagick, libimage-exiftool-perl, libtiff-tools, liblcms2-utils); "
                 << "skipping";
  if (Photo().empty()) GTEST_SKIP() << test::kNoCorpus;
  const fs::path cmykIcc = Profile("cmyk.icc", test::CmykProfile());
  const fs::path srgb = Profile("srgb.icc", SrgbProfileBytes());
  // Plain-formula CMYK from ImageMagick, then the profile attached by
  // exiftool; the other files come from that one.
  const fs::path base = dir / "cmyk.tif", base16 = dir / "cmyk16.tif";
  test::RunImageMagick({Photo().string(), "-colorspace", "CMYK", "-compress", "None", base.string()});
  test::RunImageMagick({Photo().string(), "-colorspace", "CMYK", "-depth", "16", "-compress", "Zip", base16.string()});
  for (const fs::path& f : {base, base16})
    Run("exiftool", {"-q", "-overwrite_original", "-icc_profile<=" + cmykIcc.string(), f.string()});
  const struct {
    const char* name;
    std::vector<std::string> tiffcp;  // from the 8-bit file; empty: as named below
    bool tificc;                      // Little CMS's tool reads it too
  } cases[] = {
      {"cmyk.tif", {}, true},
      {"cmyk16.tif", {}, false},
      {"planar-lzw.tif", {"-p", "separate", "-c", "lzw"}, false},
      {"jpeg.tif", {"-c", "jpeg:95", "-r", "16"}, false},
      {"cmyk.psd", {}, false},
      {"cmyk16.psd", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    if (!c.tiffcp.empty()) {
      std::vector<std::string> args = c.tiffcp;
      args.insert(args.end(), {base.string(), file.string()});
      Run("tiffcp", args);
    } else if (file.extension() == ".psd") {
      test::RunImageMagick({(file.stem() == "cmyk16" ? base16 : base).string(), file.string()});
    }
    std::vector<std::string> warnings;
    const test::TRgbImage ours = Working(file, {}, &warnings);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    const test::TDiff d = test::Compare(ours, MagickToSrgb(file), 8);
    ASSERT_TRUE(d.sameSize);
    EXPECT_LT(d.meanDiff, 1.5);
    if (c.tificc) {
      const fs::path converted = dir / "tificc.tif", png = dir / "tificc.png";
      Run("tificc", {"-t0", "-o" + srgb.string(), file.string(), converted.string()});
      test::RunImageMagick({converted.string(), "png24:" + png.string()});
      EXPECT_LT(test::Compare(ours, test::ReadPngOracle(png), 8).meanDiff, 1.5);
    }
    EXPECT_GT(test::Compare(ours, Working(file, ColourManagementOff()), 8).meanDiff, 5.0);
  }
}

// TIFF orientation and colour profiles come from the file's first directory
// through the metadata library: the eight orientations set by tiffset against
// ImageMagick's -auto-orient, and an Adobe RGB profile added by exiftool
// against ImageMagick's conversion, also on a turned CMYK file.
TEST_F(ReaderProfiles, TiffOrientationAndProfilesApply) {
  if (const std::string missing = Missing({"convert-im6.q16", "exiftool", "tiffset"}); !missing.empty())
    GTEST_SKIP() << "needs " << missing << " (imagemagick, libimage-exiftool-perl, libtiff-tools); skipping";
  if (Photo().empty()) GTEST_SKIP() << test::kNoCorpus;
  const fs::path plain = dir / "plain.tif";
  test::RunImageMagick({Photo().string(), "-compress", "LZW", plain.string()});
  const test::TRgbImage stored = Working(plain);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    const fs::path file = dir / ("o" + std::to_string(o) + ".tif");
    fs::copy_file(plain, file);
    Run("tiffset", {"-s", "274", std::to_string(o), file.string()});
    const fs::path expected = dir / "expected.png";
    test::RunImageMagick({file.string(), "-auto-orient", "png24:" + expected.string()});
    const test::TDiff d = test::Compare(Working(file), test::ReadPngOracle(expected), 8);
    ASSERT_TRUE(d.sameSize);
    EXPECT_LT(d.meanDiff, 1.5);
    TSqueezeOptions asStored;
    asStored.autoOrient = false;
    EXPECT_EQ(Working(file, asStored).rgb, stored.rgb);
  }

  const fs::path adobe = dir / "adobe.tif";
  fs::copy_file(plain, adobe);
  Run("exiftool", {"-q", "-overwrite_original",
                   "-icc_profile<=" + Profile("adobe.icc", test::AdobeRgbProfile()).string(), adobe.string()});
  const test::TRgbImage converted = Working(adobe);
  const test::TDiff d = test::Compare(converted, MagickToSrgb(adobe), 8);
  ASSERT_TRUE(d.sameSize);
  EXPECT_LT(d.meanDiff, 1.5);
  EXPECT_GT(test::Compare(converted, stored, 8).meanDiff, 2.0);

  // A CMYK file turned a quarter: converted through its profile, then upright.
  const fs::path cmyk = dir / "cmyk6.tif";
  test::RunImageMagick({Photo().string(), "-colorspace", "CMYK", cmyk.string()});
  Run("exiftool", {"-q", "-overwrite_original", "-icc_profile<=" + Profile("cmyk.icc", test::CmykProfile()).string(),
                   cmyk.string()});
  Run("tiffset", {"-s", "274", "6", cmyk.string()});
  const fs::path expected = dir / "expected.png";
  test::RunImageMagick({cmyk.string(), "-profile", Profile("srgb.icc", SrgbProfileBytes()).string(), "-auto-orient",
                        "png24:" + expected.string()});
  const test::TDiff turned = test::Compare(Working(cmyk), test::ReadPngOracle(expected), 8);
  ASSERT_TRUE(turned.sameSize);
  EXPECT_LT(turned.meanDiff, 1.5);
}

}  // namespace
}  // namespace kelprix
