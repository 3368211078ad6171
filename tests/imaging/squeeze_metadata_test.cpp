// The squeeze pipeline's metadata step on real photographs: EXIF orientation,
// embedded colour profiles and kept metadata, checked against ImageMagick,
// exiftool and Little CMS's own tools as independent oracles. Files are made
// from a corpus photograph and tagged with exiftool; tests that need a tool
// skip, saying so, when it is missing.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "color/srgb_transform.h"
#include "formats/registry.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "registration/register_all.h"
#include "support/color_fixtures.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

const TJPEGImage& Jpeg(const TPicture& p) { return dynamic_cast<const TJPEGImage&>(*p.Graphic()); }

// The working raster the pipeline makes of `file`.
test::TRgbImage Working(const fs::path& file, const TSqueezeOptions& options = {},
                        std::vector<std::string>* warnings = nullptr) {
  TPicture held;
  SqueezeFile(file, held, nullptr, 90, options, warnings);
  return test::ToRgb(Jpeg(held).Bitmap());
}

// The names of the tools that are not installed, joined by commas.
std::string Tools(std::initializer_list<std::string> names) {
  std::string missing;
  for (const std::string& n : names) {
    if (!test::FindProgram(n).empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += n;
  }
  return missing;
}

class Metadata : public ::testing::Test {
 protected:
  void SetUp() override { register_all_formats(); }

  // Runs a tool that must succeed.
  void Run(const std::string& program, const std::vector<std::string>& args) {
    const test::TProcessResult r = test::RunProcess(test::FindProgram(program), args);
    ASSERT_EQ(r.status, 0) << program << ": " << r.err;
  }
  // A copy of the corpus photograph (227 x 149, no metadata); empty without the corpus.
  fs::path Photo(const std::string& name) {
    const fs::path corpus = test::CorpusDir();
    if (corpus.empty()) return {};
    const fs::path p = dir / name;
    fs::copy_file(corpus / "files/jpg/testorig.jpg", p);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
  fs::path Profile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path p = dir / name;
    test::WriteFile(p, bytes);
    return p;
  }
  // exiftool's reading of `tags` (-n: numbers as stored), tag name to value.
  std::map<std::string, std::string> ExifTool(const fs::path& file, const std::vector<std::string>& tags) {
    std::vector<std::string> args = {"-n", "-S"};
    for (const std::string& t : tags) args.push_back("-" + t);
    args.push_back(file.string());
    const test::TProcessResult r = test::RunProcess(test::FindProgram("exiftool"), args);
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (const size_t colon = line.find(": "); colon != std::string::npos)
        out[line.substr(0, colon)] = line.substr(colon + 2);
    return out;
  }

  test::TTempDir dir;
};

// ImageMagick's names of the eight orientations.
const char* const kOrientationNames[] = {"",        "TopLeft",  "TopRight",    "BottomRight", "BottomLeft",
                                         "LeftTop", "RightTop", "RightBottom", "LeftBottom"};

// JPEG (APP1 EXIF) and PNG (eXIf) tagged by exiftool with each orientation,
// against ImageMagick's -auto-orient. ImageMagick reads the JPEG's tag itself;
// it ignores a PNG's eXIf, so there it is told the orientation.
TEST_F(Metadata, EightOrientationsMatchImageMagick) {
  if (const std::string missing = Tools({"exiftool", "convert"}); !missing.empty())
    GTEST_SKIP() << "needs " << missing << " (libimage-exiftool-perl, imagemagick); skipping";
  const fs::path photo = Photo("photo.jpg");
  if (photo.empty()) GTEST_SKIP() << test::kNoCorpus;
  const fs::path png = dir / "photo.png";
  Run("convert", {photo.string(), png.string()});
  const test::TRgbImage stored = Working(photo);
  for (int o = 1; o <= 8; ++o) {
    const std::string name = std::string("o").append(std::to_string(o));
    for (const fs::path& base : {photo, png}) fs::copy_file(base, dir / (name + base.extension().string()));
    Run("exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=" + std::to_string(o),
                     (dir / (name + ".jpg")).string(), (dir / (name + ".png")).string()});
    for (const fs::path& base : {photo, png}) {
      SCOPED_TRACE(base.extension().string() + " orientation " + std::to_string(o));
      const fs::path tagged = dir / (name + base.extension().string());
      const fs::path expected = dir / "expected.png";
      if (base == photo)
        Run("convert", {tagged.string(), "-auto-orient", expected.string()});
      else
        Run("convert", {png.string(), "-orient", kOrientationNames[o], "-auto-orient", expected.string()});
      const test::TDiff d = test::Compare(Working(tagged), test::ReadPngOracle(expected), 8);
      ASSERT_TRUE(d.sameSize);
      EXPECT_LT(d.meanDiff, 1.5);
      // Turned off, the picture stays as stored.
      TSqueezeOptions off;
      off.autoOrient = false;
      const test::TDiff asStored = test::Compare(Working(tagged, off), stored, 8);
      ASSERT_TRUE(asStored.sameSize);
      EXPECT_LT(asStored.meanDiff, 1.5);
    }
  }
}

// Pictures tagged with RGB and gray profiles (JPEG APP2 and PNG iCCP), against
// ImageMagick converting them to the same sRGB profile. Profiles built here and
// the free ones Debian installs under /usr/share/color/icc.
TEST_F(Metadata, EmbeddedProfilesMatchImageMagick) {
  if (const std::string missing = Tools({"exiftool", "convert"}); !missing.empty())
    GTEST_SKIP() << "needs " << missing << " (libimage-exiftool-perl, imagemagick); skipping";
  const fs::path photo = Photo("photo.jpg");
  if (photo.empty()) GTEST_SKIP() << test::kNoCorpus;
  const fs::path srgb = Profile("srgb.icc", SrgbProfileBytes());
  const fs::path gray = dir / "gray.jpg";
  Run("convert", {photo.string(), "-colorspace", "Gray", "-type", "Grayscale", gray.string()});
  const fs::path icc = "/usr/share/color/icc";
  const struct {
    std::string name;
    fs::path profile;
    fs::path source;
    const char* container;
  } cases[] = {
      {"Adobe RGB", Profile("adobe.icc", test::AdobeRgbProfile()), photo, ".jpg"},
      {"Adobe RGB", dir / "adobe.icc", photo, ".png"},
      {"Display P3", Profile("p3.icc", test::DisplayP3Profile()), photo, ".jpg"},
      {"Display P3", dir / "p3.icc", photo, ".png"},
      {"gray 1.8", Profile("gray.icc", test::GrayProfile(1.8)), gray, ".jpg"},
      {"gray 1.8", dir / "gray.icc", gray, ".png"},
      {"icc-profiles-free Adobe RGB", icc / "compatibleWithAdobeRGB1998.icc", photo, ".jpg"},
      {"icc-profiles-free gray L*", icc / "Gray-CIE_L.icc", gray, ".jpg"},
      {"colord Adobe RGB", icc / "colord/AdobeRGB1998.icc", photo, ".png"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.container);
    if (!fs::exists(c.profile)) {
      std::cout << "[  NOTE    ] " << c.profile << " not installed (icc-profiles-free, colord-data); row skipped\n";
      continue;
    }
    const fs::path tagged = dir / ("tagged" + std::to_string(n++) + c.container);
    Run("convert", {c.source.string(), tagged.string()});
    Run("exiftool", {"-q", "-overwrite_original", "-icc_profile<=" + c.profile.string(), tagged.string()});
    const fs::path expected = dir / "expected.png";
    Run("convert", {tagged.string(), "-profile", srgb.string(), expected.string()});
    std::vector<std::string> warnings;
    const test::TRgbImage ours = Working(tagged, {}, &warnings);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    const test::TDiff d = test::Compare(ours, test::ReadPngOracle(expected), 8);
    ASSERT_TRUE(d.sameSize);
    EXPECT_LT(d.meanDiff, 1.5);
    // The conversion did something, and turned off it does nothing.
    TSqueezeOptions off;
    off.colorManagement = false;
    const test::TRgbImage stored = Working(tagged, off);
    EXPECT_GT(test::Compare(ours, stored, 8).meanDiff, 2.0);
    TSqueezeOptions none = off;
    none.autoOrient = false;
    EXPECT_EQ(Working(tagged, none).rgb, stored.rgb);
  }
}

// CMYK and YCCK JPEGs, Adobe-inverted or plain, with a profile of half a
// megabyte (eight APP2 segments), against Little CMS's jpgicc, which reads the
// Adobe marker as we do, and ImageMagick where it agrees on the samples.
TEST_F(Metadata, CmykJpegsConvertThroughTheirProfile) {
  if (const std::string missing = Tools({"jpgicc", "convert"}); !missing.empty())
    GTEST_SKIP() << "needs " << missing << " (liblcms2-utils, imagemagick); skipping";
  const fs::path photo = Photo("photo.jpg");
  if (photo.empty()) GTEST_SKIP() << test::kNoCorpus;
  TBitmap raster;
  {
    TJPEGImage j;
    j.LoadFromFile(photo);
    raster.Assign(j.Bitmap());
  }
  const std::vector<uint8_t> cmyk = test::CmykProfile();
  const fs::path srgb = Profile("srgb.icc", SrgbProfileBytes());
  const struct {
    const char* name;
    bool ycck, adobe;
  } cases[] = {{"Adobe CMYK", false, true}, {"Adobe YCCK", true, true}, {"plain CMYK", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "cmyk.jpg", bare = dir / "bare.jpg";
    test::WriteCmykJpeg(file, raster, c.ycck, c.adobe, cmyk);
    test::WriteCmykJpeg(bare, raster, c.ycck, c.adobe, {});
    std::vector<std::string> warnings;
    const test::TRgbImage ours = Working(file, {}, &warnings);
    EXPECT_TRUE(warnings.empty());
    // jpgicc writes JPEG only: at quality 100 its loss stays far below the
    // tolerance.
    const fs::path expected = dir / "expected.jpg", expectedPng = dir / "expected.png";
    Run("jpgicc", {"-t0", "-q100", "-o" + srgb.string(), file.string(), expected.string()});
    Run("convert", {expected.string(), expectedPng.string()});
    const test::TDiff d = test::Compare(ours, test::ReadPngOracle(expectedPng), 8);
    ASSERT_TRUE(d.sameSize);
    EXPECT_LT(d.meanDiff, 1.5);
    if (c.adobe) {
      Run("convert", {file.string(), "-profile", srgb.string(), expectedPng.string()});
      EXPECT_LT(test::Compare(ours, test::ReadPngOracle(expectedPng), 8).meanDiff, 1.5);
    }
    // The profile's darker inks show: the plain formula is far off, and it is
    // what colour management turned off gives.
    const test::TRgbImage formula = Working(bare);
    EXPECT_GT(test::Compare(ours, formula, 8).meanDiff, 5.0);
    TSqueezeOptions off;
    off.colorManagement = false;
    EXPECT_EQ(Working(file, off).rgb, formula.rgb);
  }
}

// A profile that cannot be used is dropped with a warning; the picture loads
// exactly as it would without one.
TEST_F(Metadata, BrokenOrUnsuitableProfilesLoadWithAWarning) {
  const TBitmap raster = test::PatternBitmap(64, 40, TPixelFormat::pf24bit, 5);
  std::vector<uint8_t> junk(300, 'A');
  junk[0] = 0, junk[1] = 0, junk[2] = 0x01, junk[3] = 0x2C;  // its size field says 300
  const std::vector<uint8_t> adobe = test::AdobeRgbProfile();
  const std::vector<uint8_t> cutShort(adobe.begin(), adobe.end() - 100);
  const struct {
    const char* name;
    bool cmyk;
    std::vector<uint8_t> profile;
    std::string warningStart;
  } cases[] = {
      {"junk", false, junk, msg::kProfileDamaged},
      {"cut short", false, cutShort, "The picture's metadata could not be read ("},
      {"CMYK profile on RGB", false, test::CmykProfile(), Format(msg::kProfileUnsuitable, "CMYK")},
      {"RGB profile on CMYK", true, adobe, Format(msg::kProfileUnsuitable, "RGB")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "broken.jpg", bare = dir / "bare.jpg";
    if (c.cmyk) {
      test::WriteCmykJpeg(file, raster, false, true, c.profile);
      test::WriteCmykJpeg(bare, raster, false, true, {});
    } else {
      test::WriteTaggedJpeg(file, raster, TJpegMetadata{{}, {}, c.profile});
      test::WriteTaggedJpeg(bare, raster, TJpegMetadata{});
    }
    std::vector<std::string> warnings;
    const test::TRgbImage loaded = Working(file, {}, &warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].substr(0, c.warningStart.size()), c.warningStart);
    EXPECT_EQ(loaded.rgb, Working(bare).rgb);
  }
}

// With a display picture the rows convert on a second thread while the
// encoder runs; the bytes and the working raster are those of converting
// first and encoding after, with the encoder's settings too, which the held
// picture keeps for its later encodings.
TEST_F(Metadata, ConvertingBesideTheEncoderChangesNoByte) {
  const fs::path file = dir / "adobe.jpg";
  test::WriteTaggedJpeg(file, test::PatternBitmap(301, 517, TPixelFormat::pf24bit, 4),
                        TJpegMetadata{test::OrientationExif(8), {}, test::AdobeRgbProfile()});
  const struct {
    bool keep;
    TJpegEncodeSettings encode;
  } cases[] = {{false, {}},
               {true, {}},
               {true, {true, false, TChromaSampling::cs444}},
               {false, {false, true, TChromaSampling::cs422}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keep << " " << c.encode.progressive << c.encode.optimizeHuffman
                                      << static_cast<int>(c.encode.sampling));
    TSqueezeOptions options;
    options.keepMetadata = c.keep;
    options.encode = c.encode;
    TPicture held, display, alone;
    const int64_t size = SqueezeFile(file, held, &display, 60, options);
    SqueezeFile(file, alone, nullptr, 60, options);
    const TJPEGImage& h = Jpeg(held);
    EXPECT_EQ(test::ToRgb(h.Bitmap()).rgb, test::ToRgb(Jpeg(alone).Bitmap()).rgb);
    EXPECT_EQ(h.Bitmap().Width(), 517);
    const std::vector<uint8_t> expected = EncodeJpeg(Jpeg(alone).Bitmap(), 60, c.encode, Jpeg(alone).Metadata().get());
    EXPECT_EQ(std::vector<uint8_t>(Jpeg(display).Data().begin(), Jpeg(display).Data().end()), expected);
    EXPECT_EQ(size, static_cast<int64_t>(expected.size()));
    EXPECT_FALSE(Jpeg(display).HasBitmap());
    EXPECT_EQ(h.Metadata() != nullptr, c.keep);
    EXPECT_EQ(h.EncodeSettings(), c.encode);
    EXPECT_EQ(Jpeg(alone).EncodeSettings(), c.encode);
  }
}

// A reader whose format the metadata library does not see into hands over
// the profile it found itself (as the Photoshop reader does with its image
// resource 1039): here a bitmap class that always reports a gray profile.
class TProfiledBitmap : public TBitmap {
  KX_GRAPHIC_CLASS(TProfiledBitmap)
 public:
  std::span<const uint8_t> EmbeddedIccProfile() const override {
    static const std::vector<uint8_t> profile = test::GrayProfile(1.8);
    return profile;
  }
};

const TGraphicClass& TProfiledBitmap::StaticClass() {
  static const TGraphicClass cls{"TProfiledBitmap", &TBitmap::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TProfiledBitmap>(); }};
  return cls;
}

TEST_F(Metadata, ReadersCanHandOverTheirOwnProfile) {
  GetFileFormats().AddFormat("kxprofiled", "Bitmap with a profile", TProfiledBitmap::StaticClass());
  struct TUnregister {
    ~TUnregister() { GetFileFormats().RemoveClass(TProfiledBitmap::StaticClass()); }
  } unregister;
  const TBitmap raster = test::PatternBitmap(40, 30, TPixelFormat::pf24bit, 2);
  raster.SaveToFile(dir / "gray.kxprofiled");
  TBitmap expected = raster;
  TSrgbTransform(test::GrayProfile(1.8), false).ConvertRaster(expected);
  EXPECT_EQ(Working(dir / "gray.kxprofiled").rgb, test::ToRgb(expected).rgb);
  EXPECT_NE(test::ToRgb(expected).rgb, test::ToRgb(raster).rgb);
}

// The common case stays exact: an sRGB profile changes nothing, and with every
// option off the metadata library is not even asked.
TEST_F(Metadata, SrgbTaggedAndUntaggedPicturesLoadAlike) {
  const TBitmap raster = test::PatternBitmap(50, 30, TPixelFormat::pf24bit, 9);
  const fs::path tagged = dir / "srgb.jpg", bare = dir / "bare.jpg";
  test::WriteTaggedJpeg(tagged, raster, TJpegMetadata{{}, {}, test::SrgbProfile()});
  test::WriteTaggedJpeg(bare, raster, TJpegMetadata{});
  std::vector<std::string> warnings;
  EXPECT_EQ(Working(tagged, {}, &warnings).rgb, Working(bare).rgb);
  EXPECT_TRUE(warnings.empty());
  TSqueezeOptions off{false, false, false, {}};
  EXPECT_EQ(Working(tagged, off).rgb, Working(bare).rgb);
}

// Metadata on request: EXIF without thumbnail and with orientation 1, pixel
// sizes of the output, XMP, and the profile of the output's pixels, read back
// by exiftool. Without the request the output carries none of it.
TEST_F(Metadata, KeptMetadataReadsBackWithExiftool) {
  if (const std::string missing = Tools({"exiftool", "convert"}); !missing.empty())
    GTEST_SKIP() << "needs " << missing << " (libimage-exiftool-perl, imagemagick); skipping";
  const fs::path photo = Photo("photo.jpg");
  if (photo.empty()) GTEST_SKIP() << test::kNoCorpus;
  const fs::path thumb = dir / "thumb.jpg", adobe = Profile("adobe.icc", test::AdobeRgbProfile());
  Run("convert", {photo.string(), "-resize", "40x", thumb.string()});
  Run("exiftool",
      {"-q", "-overwrite_original", "-n", "-Orientation=6", "-Make=Kelprix Test", "-Model=Camera One",
       "-DateTimeOriginal=2024:05:06 07:08:09", "-GPSLatitude=48.5", "-GPSLatitudeRef=N", "-ExifImageWidth=227",
       "-ExifImageHeight=149", "-ColorSpace=65535", "-XMP-dc:Title=Harbour", "-XMP-tiff:Orientation=6",
       "-ThumbnailImage<=" + thumb.string(), "-icc_profile<=" + adobe.string(), photo.string()});
  // (exiftool names tags without their group: XMP's orientation is read apart.)
  const std::vector<std::string> tags = {"IFD0:Orientation",
                                         "Make",
                                         "Model",
                                         "DateTimeOriginal",
                                         "GPSLatitude",
                                         "ExifImageWidth",
                                         "ExifImageHeight",
                                         "ExifIFD:ColorSpace",
                                         "XMP-dc:Title",
                                         "ThumbnailImage",
                                         "ProfileDescription"};
  auto squeeze = [&](const TSqueezeOptions& options, const fs::path& out) {
    TPicture held, display;
    std::vector<std::string> warnings;
    SqueezeFile(photo, held, &display, 80, options, &warnings);
    EXPECT_TRUE(warnings.empty());
    display.SaveToFile(out);
    return ExifTool(out, tags);
  };
  TSqueezeOptions keep;
  keep.keepMetadata = true;
  auto m = squeeze(keep, dir / "kept.jpg");
  EXPECT_EQ(m["Orientation"], "1");
  EXPECT_EQ(m["Make"], "Kelprix Test");
  EXPECT_EQ(m["Model"], "Camera One");
  EXPECT_EQ(m["DateTimeOriginal"], "2024:05:06 07:08:09");
  EXPECT_EQ(m["GPSLatitude"].substr(0, 4), "48.5");
  EXPECT_EQ(m["ExifImageWidth"], "149");  // upright now
  EXPECT_EQ(m["ExifImageHeight"], "227");
  EXPECT_EQ(m["ColorSpace"], "1");  // converted to sRGB
  EXPECT_EQ(m["Title"], "Harbour");
  EXPECT_EQ(ExifTool(dir / "kept.jpg", {"XMP-tiff:Orientation"})["Orientation"], "1");
  EXPECT_EQ(m.count("ThumbnailImage"), 0u);
  EXPECT_EQ(m["ProfileDescription"], "sRGB built-in");

  // Colours left as stored keep their own profile; the tag keeps its value.
  TSqueezeOptions stored = keep;
  stored.colorManagement = false;
  m = squeeze(stored, dir / "stored.jpg");
  EXPECT_EQ(m["ProfileDescription"], "Adobe RGB (1998), built for tests");
  EXPECT_EQ(m["ColorSpace"], "65535");

  // Resizes and quarter turns keep the metadata, with the new pixel size.
  {
    TPicture held, display;
    SqueezeFile(photo, held, &display, 80, keep);
    auto& h = dynamic_cast<TJPEGImage&>(*held.Graphic());
    RotateJpegRight(h);
    ResizeJpeg(h, Rect(0, 0, 100, 66));
    EncodeToView(h, display, 80);
    display.SaveToFile(dir / "edited.jpg");
    m = ExifTool(dir / "edited.jpg", tags);
    EXPECT_EQ(m["ExifImageWidth"], "100");
    EXPECT_EQ(m["ExifImageHeight"], "66");
    EXPECT_EQ(m["Make"], "Kelprix Test");
  }

  // By default: nothing.
  m = squeeze({}, dir / "bare.jpg");
  for (const std::string& t : tags) EXPECT_EQ(m.count(t.substr(t.find(':') + 1)), 0u) << t;
  const test::TProcessResult all = test::RunProcess(
      test::FindProgram("exiftool"), {"-S", "-EXIF:all", "-XMP:all", "-ICC_Profile:all", (dir / "bare.jpg").string()});
  EXPECT_EQ(all.out, "");
}

}  // namespace
}  // namespace kelprix
