/*
 * Checks the picture-format registry after register_all_formats has run: the file masks and
 * open/save filter strings built from its registrations, lookup by extension, how LoadPictureFile
 * reports unknown extensions, and that a failed load leaves the picture's graphic in place. The
 * Registry fixture reads the process-wide list from GetFileFormats. The FormatList fixture pairs a
 * TFileFormatList with a private TFileFormatsList, so registrations, replacements, unregistering
 * and clearing can be checked without touching that global list. Expected strings are written out
 * whole, so any change of order, duplicate or description fails a test.
 */
#include <gtest/gtest.h>

#include "formats/formatlist.h"
#include "formats/registry.h"
#include "icon/icon.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

class Registry : public ::testing::Test {
 protected:
  // Runs before each Registry test, so every test here sees the full set of registrations. The
  // exact masks below hold only if repeated calls across tests add no further entries.
  void SetUp() override { register_all_formats(); }
};

// The mask joins every registered extension with ';', newest registration first. Repeats such as
// *.png, *.jpg and *.bmp are kept, not merged, and the earliest entries (jpg, jpeg, bmp, ico, emf,
// wmf) come last.
const char* kMask =
    "*.png;*.gif;*.jpc;*.j2k;*.jp2;*.png;*.psp;*.cut;*.pcd;*.pic;*.cel;*.pbm;*.pgm;*.ppm;*.pdd;*.psd;*.bw;"
    "*.rgb;*.rgba;*.sgi;*.rla;*.rpf;*.scr;*.pcc;*.pcx;*.eps;*.fax;*.tif;*.tiff;*.icb;*.tga;*.vda;*.vst;*.win;"
    "*.dib;*.rle;*.jpeg;*.jpe;*.jpg;*.jfif;*.emf;*.wmf;*.ico;*.bmp;*.jpg;*.jpeg;*.bmp;*.ico;*.emf;*.wmf";

TEST_F(Registry, FileMaskListsEveryRegistrationFromLastToFirst) {
  // Every class derives from TGraphic, so passing it selects every registration.
  EXPECT_EQ(PictureFileMask(TGraphic::StaticClass()), kMask);
}

TEST_F(Registry, SaveFilterListsTheJpegEntries) {
  // With TJPEGImage only its own entries are kept. The 'All' group joins their extensions, then
  // comes one 'Description (*.ext)|*.ext' pair per entry in the same newest-first order, so the
  // four JPEG rows precede the two 'JPEG Image File' rows.
  EXPECT_EQ(PictureFilter(TJPEGImage::StaticClass()),
            "All (*.jpeg;*.jpe;*.jpg;*.jfif;*.jpg;*.jpeg)|*.jpeg;*.jpe;*.jpg;*.jfif;*.jpg;*.jpeg|"
            "JPEG images (*.jpeg)|*.jpeg|JPE images (*.jpe)|*.jpe|JPG images (*.jpg)|*.jpg|"
            "JFIF images (*.jfif)|*.jfif|JPEG Image File (*.jpg)|*.jpg|JPEG Image File (*.jpeg)|*.jpeg");
}

TEST_F(Registry, OpenFilterHasAllThenFiftyEntries) {
  // The 50 rows from last to first, each "Description (*.ext)|*.ext".
  const char* rows[][2] = {{"Portable Network Graphics", "png"},
                           {"GIF Image", "gif"},
                           {"JPEG 2000 Image", "jpc"},
                           {"JPEG 2000 Image", "j2k"},
                           {"JPEG 2000 Image", "jp2"},
                           {"Portable network graphic images", "png"},
                           {"Paintshop Pro images", "psp"},
                           {"Dr. Halo images", "cut"},
                           {"Kodak Photo-CD images", "pcd"},
                           {"Autodesk images", "pic"},
                           {"Autodesk images", "cel"},
                           {"Portable bitmap images", "pbm"},
                           {"Portable gray map images", "pgm"},
                           {"Portable pixel map images", "ppm"},
                           {"Photoshop images", "pdd"},
                           {"Photoshop images", "psd"},
                           {"SGI black/white images", "bw"},
                           {"SGI true color images", "rgb"},
                           {"SGI true color images with alpha", "rgba"},
                           {"SGI true color images", "sgi"},
                           {"Alias/Wavefront images", "rla"},
                           {"Alias/Wavefront images", "rpf"},
                           {"Word 5.x screen capture images", "scr"},
                           {"ZSoft Paintbrush images", "pcc"},
                           {"ZSoft Paintbrush images", "pcx"},
                           {"Encapsulated Postscript images", "eps"},
                           {"GFI fax images", "fax"},
                           {"PC TIF images", "tif"},
                           {"Macintosh TIFF images", "tiff"},
                           {"Truevision images", "icb"},
                           {"Truevision images", "tga"},
                           {"Truevision images", "vda"},
                           {"Truevision images", "vst"},
                           {"Truevision images", "win"},
                           {"Device independant Windows bitmaps", "dib"},
                           {"Run length encoded Windows bitmaps", "rle"},
                           {"JPEG images", "jpeg"},
                           {"JPE images", "jpe"},
                           {"JPG images", "jpg"},
                           {"JFIF images", "jfif"},
                           {"Windows enhanced meta files", "emf"},
                           {"Windows metafiles", "wmf"},
                           {"Windows icons", "ico"},
                           {"Windows bitmaps", "bmp"},
                           {"JPEG Image File", "jpg"},
                           {"JPEG Image File", "jpeg"},
                           {"Bitmaps", "bmp"},
                           {"Icons", "ico"},
                           {"Enhanced Metafiles", "emf"},
                           {"Metafiles", "wmf"}};
  // The full mask serves as both the visible text and the pattern of the 'All' pair. The rows
  // array must stay in kMask's order for this string to match.
  std::string expected = std::string("All (") + kMask + ")|" + kMask;
  for (const auto& r : rows) expected += std::string("|") + r[0] + " (*." + r[1] + ")|*." + r[1];
  EXPECT_EQ(PictureFilter(TGraphic::StaticClass()), expected);
}

// Formats registered beyond the fixed table are found by their extensions and
// offered after the table's strings, which stay as they are (the tests above).
TEST_F(Registry, FurtherFormatsComeAfterTheTablesStrings) {
  // Each extension must resolve to the named class. Upper-case queries such as J2C and HEIC show
  // that lookup ignores case.
  const struct {
    const char* ext;
    const char* cls;
  } cases[] = {{"jph", "TJpeg2000Bitmap"}, {"J2C", "TJpeg2000Bitmap"}, {"pam", "TPPMGraphic"},
               {"pnm", "TPPMGraphic"},     {"dcx", "TDCXGraphic"},     {"HEIC", "THEIFGraphic"},
               {"heif", "THEIFGraphic"},   {"hif", "THEIFGraphic"},    {"avif", "THEIFGraphic"},
               {"webp", "TWebPGraphic"},   {"jxl", "TJXLGraphic"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const TGraphicClass* cls = GetFileFormats().FindByExtension(c.ext);
    ASSERT_NE(cls, nullptr);
    EXPECT_STREQ(cls->name, c.cls);
  }
  // Further extensions appear lower-cased in the masks even when looked up in upper case, in the
  // order of the cases above.
  const std::string further = "*.jph;*.j2c;*.pam;*.pnm;*.dcx;*.heic;*.heif;*.hif;*.avif;*.webp;*.jxl";
  // The further extensions follow the table's mask after a single ';', so the table part stays
  // exactly kMask.
  EXPECT_EQ(AcceptedFileMask(), std::string(kMask) + ";" + further);
  // The full TGraphic filter is kept unchanged, followed by a 'More formats' group and one pair
  // per further extension.
  EXPECT_EQ(OpenPictureFilter(),
            PictureFilter(TGraphic::StaticClass()) + "|More formats (" + further + ")|" + further +
                "|High-throughput JPEG 2000 Image (*.jph)|*.jph|JPEG 2000 Image (*.j2c)|*.j2c|"
                "Portable arbitrary map images (*.pam)|*.pam|Portable any map images (*.pnm)|*.pnm|"
                "Multi-page ZSoft Paintbrush images (first page) (*.dcx)|*.dcx|"
                "HEIF images (HEVC) (*.heic)|*.heic|HEIF images (*.heif)|*.heif|HEIF images (*.hif)|*.hif|"
                "AVIF images (*.avif)|*.avif|WebP images (*.webp)|*.webp|JPEG XL images (*.jxl)|*.jxl");
}

// Where an extension has several registrations (png, jpg, jpeg, bmp, ico), the newest one's class
// is returned.
TEST_F(Registry, LookupByExtensionTakesTheLastRegistration) {
  const TFileFormatsList& formats = GetFileFormats();
  struct {
    const char* ext;
    const char* cls;
  } cases[] = {{"PNG", "TPNGObject"},    {"png", "TPNGObject"},     {"JPG", "TJPEGImage"},    {"jpeg", "TJPEGImage"},
               {"jfif", "TJPEGImage"},   {"jpe", "TJPEGImage"},     {"tga", "TTargaGraphic"}, {"vst", "TTargaGraphic"},
               {"icb", "TTargaGraphic"}, {"bmp", "TBitmap"},        {"rle", "TBitmap"},       {"dib", "TBitmap"},
               {"ico", "TIcon"},         {"wmf", "TMetafile"},      {"gif", "TGIFImage"},     {"tiff", "TTIFFGraphic"},
               {"rgba", "TSGIGraphic"},  {"j2k", "TJpeg2000Bitmap"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const TGraphicClass* cls = formats.FindByExtension(c.ext);
    ASSERT_NE(cls, nullptr);
    EXPECT_STREQ(cls->name, c.cls);
  }
  // An extension no format registered yields nullptr rather than throwing.
  EXPECT_EQ(formats.FindByExtension("txt"), nullptr);
}

TEST_F(Registry, UnknownExtensionNamesItAsWritten) {
  test::TTempDir dir;
  // The cases are a lower-case and an upper-case unknown extension, a name with no dot, and a dot
  // only in the folder name. The last two report an empty extension, so the dot in my.pics is not
  // taken as the file's.
  for (const char* name : {"notes.txt", "NOTES.TXT", "scan", "my.pics/scan"}) {
    SCOPED_TRACE(name);
    const fs::path p = dir / name;
    TPicture picture;
    try {
      // None of these files exists, so EInvalidGraphic shows the extension is checked before any
      // open is tried.
      LoadPictureFile(picture, p);
      FAIL();
    } catch (const EInvalidGraphic& e) {
      // The message keeps the case as written: 'notes.txt' gives (.txt), 'NOTES.TXT' gives (.TXT),
      // and names with no dot in the file part give (.).
      const std::string ext = std::string(name).find(".TXT") != std::string::npos   ? "TXT"
                              : std::string(name).find(".txt") != std::string::npos ? "txt"
                                                                                    : "";
      EXPECT_EQ(std::string(e.what()), "Unknown picture file extension (." + ext + ")");
    }
  }
}

TEST_F(Registry, FailedLoadKeepsThePicturesGraphic) {
  test::TTempDir dir;
  TBitmap b = test::PatternBitmap(3, 2);
  b.SaveToFile(dir / "good.bmp");
  // Four bytes that are not a bitmap, under a known extension, so the BMP reader itself rejects
  // them.
  test::WriteFile(dir / "bad.bmp", {'n', 'o', 'p', 'e'});
  // A PCX file cut after four bytes, so its reader runs out of data and raises ETruncatedData.
  test::WriteFile(dir / "short.pcx", {10, 5, 1, 8});
  test::WriteFile(dir / "later.jp2", {0, 0, 0, 12});
  TPicture picture;
  LoadPictureFile(picture, dir / "good.bmp");
  // The pointer is kept to show that each failed load below leaves this same object in the
  // picture.
  TGraphic* before = picture.Graphic();
  ASSERT_NE(before, nullptr);
  EXPECT_THROW(LoadPictureFile(picture, dir / "bad.bmp"), Exception);
  EXPECT_EQ(picture.Graphic(), before);
  EXPECT_THROW(LoadPictureFile(picture, dir / "short.pcx"), ETruncatedData);
  EXPECT_EQ(picture.Graphic(), before);
  // A codec's own failure reaches the caller as it is.
  try {
    LoadPictureFile(picture, dir / "later.jp2");
    FAIL();
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), "Unknown JPEG 2000 file type");
  }
  EXPECT_EQ(picture.Graphic(), before);
  // A known extension with no file behind it fails at the open with EFOpenError, not the
  // unknown-extension error.
  EXPECT_THROW(LoadPictureFile(picture, dir / "missing.bmp"), EFOpenError);
  EXPECT_EQ(picture.Graphic(), before);
}

// A list of our own over a private platform list, so registrations can be tried
// without touching the process-wide one.
class FormatList : public ::testing::Test {
 protected:
  // Declared before list, so it is built first and destroyed last. list is constructed from it and
  // mirrors registrations into it.
  TFileFormatsList platform;
  TFileFormatList list{platform};
};

TEST_F(FormatList, RegisteringTwiceRaisesUnlessReplacing) {
  list.RegisterFormat("abc", "ABC images", "", fkRaster, false, TBitmap::StaticClass());
  try {
    // Extensions compare without case, so 'ABC' repeats 'abc'. Without replace, it throws and adds
    // no platform entry.
    list.RegisterFormat("ABC", "", "", fkRaster, false, TIcon::StaticClass());
    FAIL();
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), "Attempt to register ABC twice.");
  }
  EXPECT_EQ(platform.Entries().size(), 1u);
  // Replace moves the extension to the new class here and still appends a
  // platform entry, which then wins the lookup.
  list.RegisterFormat("abc", "Icon things", "", fkRaster, true, TIcon::StaticClass());
  ASSERT_EQ(list.Extensions().size(), 1u);
  EXPECT_EQ(list.Extensions()[0]->classEntry->graphicClass, &TIcon::StaticClass());
  // TBitmap's class entry counted one extension. Replacing dropped that count to 0, which removed
  // the class entry.
  EXPECT_EQ(list.IndexOfClass(TBitmap::StaticClass()), -1);  // its count reached 0
  ASSERT_EQ(platform.Entries().size(), 2u);
  EXPECT_EQ(platform.Entries()[1].description, "Icon things");
  // Lookup returns the later entry at index 1, while TBitmap's entry at index 0 stays in the
  // platform list.
  EXPECT_EQ(platform.FindByExtension("abc"), &TIcon::StaticClass());
  // An empty extension does nothing at all.
  list.RegisterFormat("", "x", "y", fkRaster, false, TBitmap::StaticClass());
  // Even with non-empty descriptions, an empty extension adds nothing.
  EXPECT_EQ(platform.Entries().size(), 2u);
}

TEST_F(FormatList, DescriptionsComeFromTheIndividualOrTheClassText) {
  list.RegisterFormat("win", "Truevision images", "", fkRaster, false, TBitmap::StaticClass());
  list.RegisterFormat("vst", "", "", fkRaster, false, TBitmap::StaticClass());
  list.RegisterFormat("tga", "", "Targa", fkRaster, false, TBitmap::StaticClass());
  ASSERT_EQ(platform.Entries().size(), 3u);
  // With no individual description, vst's entry reuses the class's earlier text 'Truevision
  // images'. tga's class text 'Targa' is used when given.
  EXPECT_EQ(platform.Entries()[1].description, "Truevision images");
  EXPECT_EQ(platform.Entries()[2].description, "Targa");
  // All three extensions share one class entry, whose count is 3.
  EXPECT_EQ(list.Classes().size(), 1u);
  EXPECT_EQ(list.Classes()[0]->count, 3);
  // Indices follow registration order (win 0, vst 1, tga 2), and the lookup ignores case.
  EXPECT_EQ(list.IndexOfExtension("VST"), 1);
  // An empty extension matches nothing and gives -1.
  EXPECT_EQ(list.IndexOfExtension(""), -1);
}

TEST_F(FormatList, UnregisteringByExtensionAndByClass) {
  list.RegisterFormat("aaa", "A", "", fkRaster, false, TBitmap::StaticClass());
  list.RegisterFormat("bbb", "", "", fkRaster, false, TBitmap::StaticClass());
  list.RegisterFormat("ccc", "C", "", fkRaster, false, TIcon::StaticClass());
  // One of two extensions: the class stays, and so do its platform entries.
  list.UnregisterFormat("aaa", TBitmap::StaticClass());
  EXPECT_EQ(list.IndexOfExtension("aaa"), -1);
  // All three platform entries remain, aaa's included, because TBitmap still has bbb.
  EXPECT_EQ(platform.Entries().size(), 3u);
  // The last one: the class leaves the platform list.
  list.UnregisterFormat("bbb", TBitmap::StaticClass());
  // Removing a class's last extension removes the class and all its platform entries, so aaa is no
  // longer found either.
  EXPECT_EQ(list.IndexOfClass(TBitmap::StaticClass()), -1);
  EXPECT_EQ(platform.FindByExtension("aaa"), nullptr);
  // By class, without an extension.
  list.UnregisterFormat("", TIcon::StaticClass());
  // An empty extension removes the whole TIcon class, leaving both lists empty.
  EXPECT_TRUE(list.Extensions().empty());
  EXPECT_TRUE(platform.Entries().empty());
  list.UnregisterFormat("zzz", TIcon::StaticClass());  // not registered: nothing
}

TEST_F(FormatList, ClearRemovesEveryClassFromThePlatformList) {
  // Added directly to the platform list, so list does not own it and ClearFormats must leave it.
  platform.AddFormat("keep", "Kept", TJPEGImage::StaticClass());
  list.RegisterFormat("aaa", "A", "", fkRaster, false, TBitmap::StaticClass());
  list.RegisterFormat("ccc", "C", "", fkRaster, false, TIcon::StaticClass());
  // Removes each class list registered, with its platform entries, and nothing else.
  list.ClearFormats();
  ASSERT_EQ(platform.Entries().size(), 1u);
  EXPECT_EQ(platform.Entries()[0].extension, "keep");
}

}  // namespace
}  // namespace kelprix
