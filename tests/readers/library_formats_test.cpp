// WebP, HEIF (HEIC and AVIF) and JPEG XL files written at test time by the
// formats' own tools (cwebp, img2webp, heif-enc, avifenc, cjxl) from pictures
// Pillow and ImageMagick write, compared with the same libraries' own
// decoders (dwebp, heif-convert, avifdec, djxl) within one level; the EXIF
// orientation and the HEIF rotation, the embedded ICC profile and the nclx
// colour through the squeeze pipeline; bad and cut files. Tests that need a
// tool skip, saying so, when it is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <map>

#include "formats/registry.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/shared_library.h"
#include "platform/stream.h"
#include "readers/heif.h"
#include "readers/jxl.h"
#include "readers/modern_api.h"
#include "readers/real_writers.h"
#include "readers/tonemap.h"
#include "readers/webp.h"
#include "registration/register_all.h"
#include "support/color_fixtures.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

// The tools each package brings (Debian packages in parentheses).
const char* PackageOf(const std::string& tool) {
  static const std::map<std::string, const char*> packages = {{"cwebp", "webp"},
                                                              {"dwebp", "webp"},
                                                              {"img2webp", "webp"},
                                                              {"webpmux", "webp"},
                                                              {"heif-enc", "libheif-examples"},
                                                              {"heif-convert", "libheif-examples"},
                                                              {"avifenc", "libavif-bin"},
                                                              {"avifdec", "libavif-bin"},
                                                              {"cjxl", "libjxl-tools"},
                                                              {"djxl", "libjxl-tools"},
                                                              {"convert-im6.q16", "imagemagick"},
                                                              {"exiftool", "libimage-exiftool-perl"}};
  const auto it = packages.find(tool);
  return it == packages.end() ? "" : it->second;
}

// Adds an irot property (argument 2: quarter turns anticlockwise) to the
// primary item of a HEIF file whose media data follows its meta box, as a
// phone's camera writes it, moving the file offsets of its items. heif-enc
// has no option for it.
constexpr const char* kAddHeifRotation = R"(
import struct, sys
path, angle = sys.argv[1], int(sys.argv[2])
data = bytearray(open(path, 'rb').read())
def boxes(buf, start, end):
    pos = start
    while pos < end:
        size, kind = struct.unpack('>I4s', buf[pos:pos + 8])
        yield pos, size, kind.decode('latin-1')
        pos += size
top = list(boxes(data, 0, len(data)))
mpos, msize, _ = next(b for b in top if b[2] == 'meta')
meta = bytearray(data[mpos:mpos + msize])
kids = list(boxes(meta, 12, len(meta)))
pitm = next(b for b in kids if b[2] == 'pitm')
primary = struct.unpack('>H', meta[pitm[0] + 12:pitm[0] + 14])[0]
ipos, isize, _ = next(b for b in kids if b[2] == 'iprp')
iprp = meta[ipos:ipos + isize]
parts = list(boxes(iprp, 8, len(iprp)))
cpos, csize, _ = next(b for b in parts if b[2] == 'ipco')
ipco = bytearray(iprp[cpos:cpos + csize])
count = len(list(boxes(ipco, 8, len(ipco))))
ipco += struct.pack('>I4sB', 9, b'irot', angle)
struct.pack_into('>I', ipco, 0, len(ipco))
apos, asize, _ = next(b for b in parts if b[2] == 'ipma')
ipma = bytearray(iprp[apos:apos + asize])
version, flags = ipma[8], int.from_bytes(ipma[9:12], 'big')
n = struct.unpack('>I', ipma[12:16])[0]
out = bytearray(ipma[:16]); p = 16
for _ in range(n):
    if version < 1: item = struct.unpack('>H', ipma[p:p + 2])[0]; head = 2
    else: item = struct.unpack('>I', ipma[p:p + 4])[0]; head = 4
    k = ipma[p + head]; width = 2 if flags & 1 else 1
    entries = ipma[p + head + 1:p + head + 1 + k * width]
    if item == primary:
        k += 1
        entries += struct.pack('>H', 0x8000 | (count + 1)) if width == 2 else bytes([0x80 | (count + 1)])
    out += ipma[p:p + head] + bytes([k]) + entries
    p += head + 1 + (k - (1 if item == primary else 0)) * width
struct.pack_into('>I', out, 0, len(out))
new_parts = b''
for pos, size, kind in parts:
    new_parts += ipco if kind == 'ipco' else out if kind == 'ipma' else iprp[pos:pos + size]
new_iprp = struct.pack('>I4s', 8 + len(new_parts), b'iprp') + new_parts
delta = len(new_iprp) - isize
# iloc offsets into the file move by delta.
lpos, lsize, _ = next(b for b in kids if b[2] == 'iloc')
iloc = meta[lpos:lpos + lsize]
v = iloc[8]; q = 12
osz, lsz = iloc[q] >> 4, iloc[q] & 15; bsz, xsz = iloc[q + 1] >> 4, (iloc[q + 1] & 15) if v in (1, 2) else 0
q += 2
cnt = struct.unpack('>H', iloc[q:q + 2])[0] if v < 2 else struct.unpack('>I', iloc[q:q + 4])[0]
q += 2 if v < 2 else 4
def bump(off, size):
    if size == 0: return
    val = int.from_bytes(iloc[off:off + size], 'big')
    iloc[off:off + size] = (val + delta).to_bytes(size, 'big')
for _ in range(cnt):
    q += 2 if v < 2 else 4
    method = 0
    if v in (1, 2): method = struct.unpack('>H', iloc[q:q + 2])[0] & 15; q += 2
    q += 2
    base = q; q += bsz
    ext = struct.unpack('>H', iloc[q:q + 2])[0]; q += 2
    if method == 0 and bsz: bump(base, bsz)
    for _ in range(ext):
        q += xsz
        if method == 0 and not bsz: bump(q, osz)
        q += osz + lsz
new_kids = b''
for pos, size, kind in kids:
    new_kids += new_iprp if kind == 'iprp' else iloc if kind == 'iloc' else meta[pos:pos + size]
new_meta = struct.pack('>I4s', 12 + len(new_kids), b'meta') + meta[8:12] + new_kids
assert all(b[0] > mpos for b in top if b[2] == 'mdat')
data = data[:mpos] + new_meta + data[mpos + msize:]
open(path, 'wb').write(data)
)";

class LibraryFormats : public ::testing::Test {
 protected:
  void SetUp() override { register_all_formats(); }

  // The tools missing among `names` with their packages, or empty.
  static std::string Missing(std::initializer_list<std::string> names) { return test::MissingTools(names, PackageOf); }
  // Runs a tool that must succeed; IN and OUT in `args` become the paths.
  void Run(const std::string& tool, std::vector<std::string> args, const fs::path& in = {},
           const fs::path& out = {}) const {
    for (std::string& a : args) {
      if (a == "IN") a = in.string();
      if (a == "OUT") a = out.string();
    }
    const test::TProcessResult r = test::RunProcess(test::FindProgram(tool), args);
    ASSERT_EQ(r.status, 0) << tool << ": " << r.err;
  }
  // source.png (37 x 23 RGB) and source-alpha.png (graded and clear areas),
  // and source16.png, the first at 16 bits a sample.
  void WriteSources() const {
    test::WriteSources(dir.Path());
    test::RunImageMagick({(dir / "source.png").string(), "-depth", "16", "png48:" + (dir / "source16.png").string()});
  }

  test::TTempDir dir;
};

// The working raster the pipeline makes of `file`.
test::TRgbImage Working(const fs::path& file, const TSqueezeOptions& options = {}) {
  TPicture held;
  SqueezeFile(file, held, nullptr, 90, options, nullptr);
  return test::ToRgb(dynamic_cast<const TJPEGImage&>(*held.Graphic()).Bitmap());
}

// A decoder's PNG (8 or 16 bits, alpha or not) as an 8-bit RGB picture:
// composed over white by its alpha and rounded to 8 bits by ImageMagick, the
// plain way the pipeline composes (libpng's own composition works in linear
// light).
test::TRgbImage Flattened(const fs::path& png) {
  const fs::path flat = png.parent_path() / ("flat-" + png.filename().string());
  test::RunImageMagick({png.string(), "-background", "white", "-alpha", "remove", "-alpha", "off", "-depth", "8",
                        "png24:" + flat.string()});
  return test::ReadPngOracle(flat);
}

void ExpectWithinLevels(const test::TRgbImage& ours, const test::TRgbImage& oracle, int levels = 1) {
  const test::TDiff d = test::Compare(ours, oracle, levels);
  ASSERT_TRUE(d.sameSize) << ours.width << " x " << ours.height << " against " << oracle.width << " x "
                          << oracle.height;
  EXPECT_LE(d.maxDiff, levels);
}

// Every kind of file the formats' encoders write, read as their own decoders
// read it (alpha composed over white on both sides).
TEST_F(LibraryFormats, FilesMatchTheLibrariesOwnDecoders) {
  const struct {
    const char* name;
    const char* source;
    const char* encoder;
    std::vector<std::string> encode;
    const char* decoder;
    std::vector<std::string> decode;
  } cases[] = {
      {"lossy.webp",
       "source.png",
       "cwebp",
       {"-quiet", "-q", "80", "IN", "-o", "OUT"},
       "dwebp",
       {"-quiet", "IN", "-o", "OUT"}},
      {"lossy-alpha.webp",
       "source-alpha.png",
       "cwebp",
       {"-quiet", "-q", "70", "IN", "-o", "OUT"},
       "dwebp",
       {"-quiet", "IN", "-o", "OUT"}},
      {"lossless-alpha.webp",
       "source-alpha.png",
       "cwebp",
       {"-quiet", "-lossless", "IN", "-o", "OUT"},
       "dwebp",
       {"-quiet", "IN", "-o", "OUT"}},
      {"photo.heic", "source.png", "heif-enc", {"-q", "80", "-o", "OUT", "IN"}, "heif-convert", {"IN", "OUT"}},
      {"alpha.heic", "source-alpha.png", "heif-enc", {"-q", "80", "-o", "OUT", "IN"}, "heif-convert", {"IN", "OUT"}},
      {"ten-bit.heic",
       "source16.png",
       "heif-enc",
       {"-b", "10", "-q", "80", "-o", "OUT", "IN"},
       "heif-convert",
       {"IN", "OUT"}},
      {"eight-bit.avif", "source.png", "avifenc", {"-s", "10", "IN", "OUT"}, "avifdec", {"IN", "OUT"}},
      {"ten-bit-alpha.avif",
       "source-alpha.png",
       "avifenc",
       {"-s", "10", "-d", "10", "IN", "OUT"},
       "avifdec",
       {"-d", "16", "IN", "OUT"}},
      {"twelve-bit.avif",
       "source.png",
       "avifenc",
       {"-s", "10", "-d", "12", "IN", "OUT"},
       "avifdec",
       {"-d", "16", "IN", "OUT"}},
      {"lossless-alpha.jxl", "source-alpha.png", "cjxl", {"-d", "0", "IN", "OUT"}, "djxl", {"IN", "OUT"}},
      {"lossy.jxl", "source.png", "cjxl", {"-d", "1.5", "IN", "OUT"}, "djxl", {"IN", "OUT"}},
  };
  if (const std::string missing = Missing({"pillow", "convert-im6.q16"}); !missing.empty())
    GTEST_SKIP() << "needs " << missing << "; skipping";
  WriteSources();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (const std::string missing = Missing({c.encoder, c.decoder}); !missing.empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": needs " << missing << "\n";
      continue;
    }
    const fs::path file = dir / c.name, oracle = dir / (std::string(c.name) + ".png");
    Run(c.encoder, c.encode, dir / c.source, file);
    Run(c.decoder, c.decode, file, oracle);
    // 10-bit colour and alpha are each rounded to 8 bits before they are
    // composed; the oracle composes its 16-bit samples: one more level.
    const bool deepAlpha = std::string(c.name) == "ten-bit-alpha.avif";
    ExpectWithinLevels(test::ToRgb(test::LoadAndDraw(file)), Flattened(oracle), deepAlpha ? 2 : 1);
  }
}

// An animated WebP gives its first frame (webpmux takes it out for dwebp).
TEST_F(LibraryFormats, AnimatedWebPGivesItsFirstFrame) {
  if (const std::string missing = Missing({"pillow", "convert-im6.q16", "img2webp", "webpmux", "dwebp"});
      !missing.empty())
    GTEST_SKIP() << "needs " << missing << "; skipping";
  WriteSources();
  const fs::path anim = dir / "anim.webp", first = dir / "first.webp", oracle = dir / "first.png";
  Run("img2webp", {"-lossy", (dir / "source.png").string(), (dir / "source-alpha.png").string(), "-o", anim.string()});
  Run("webpmux", {"-get", "frame", "1", anim.string(), "-o", first.string()});
  Run("dwebp", {"-quiet", first.string(), "-o", oracle.string()});
  ExpectWithinLevels(test::ToRgb(test::LoadAndDraw(anim)), Flattened(oracle));
}

// The orientation is applied once: the EXIF orientation of a WebP by the
// pipeline; a phone-style HEIC (an EXIF orientation and the rotation property
// that says the same) and a JPEG XL (its orientation field, plus an Exif box
// exiftool adds) by the library, the EXIF one then left alone. 37 x 23
// pictures turn to 23 x 37 as the libraries' own decoders, with ImageMagick
// turning dwebp's output, show them.
TEST_F(LibraryFormats, OrientationIsAppliedOnce) {
  if (const std::string missing = Missing({"pillow", "convert-im6.q16", "exiftool"}); !missing.empty())
    GTEST_SKIP() << "needs " << missing << "; skipping";
  WriteSources();
  const fs::path source = dir / "source.png";
  if (Missing({"cwebp", "dwebp"}).empty()) {
    SCOPED_TRACE("webp");
    const fs::path file = dir / "turned.webp", plain = dir / "webp.png", oracle = dir / "webp-turned.png";
    Run("cwebp", {"-quiet", "-lossless", source.string(), "-o", file.string()});
    Run("exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=6", file.string()});
    Run("dwebp", {"-quiet", file.string(), "-o", plain.string()});
    test::RunImageMagick({plain.string(), "-rotate", "90", oracle.string()});
    ExpectWithinLevels(Working(file), test::ReadPngOracle(oracle));
  }
  if (Missing({"heif-enc", "heif-convert"}).empty()) {
    SCOPED_TRACE("heic");
    const fs::path file = dir / "phone.heic", oracle = dir / "heic.png";
    Run("heif-enc", {"-L", "-p", "chroma=444", "-o", file.string(), source.string()});
    Run("exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=6", file.string()});
    test::RunPillow(kAddHeifRotation, {file.string(), "3"});
    Run("heif-convert", {file.string(), oracle.string()});
    const test::TRgbImage expected = test::ReadPngOracle(oracle);
    EXPECT_EQ(expected.width, 23);
    ExpectWithinLevels(Working(file), expected);
  }
  if (Missing({"cjxl", "djxl"}).empty()) {
    SCOPED_TRACE("jxl");
    const fs::path tagged = dir / "tagged.png", file = dir / "turned.jxl", oracle = dir / "jxl.png";
    fs::copy_file(source, tagged);
    Run("exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=6", tagged.string()});
    Run("cjxl", {"-d", "0", tagged.string(), file.string()});
    Run("exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=6", file.string()});
    Run("djxl", {file.string(), oracle.string()});
    const test::TRgbImage expected = test::ReadPngOracle(oracle);
    EXPECT_EQ(expected.width, 23);
    ExpectWithinLevels(Working(file), expected);
  }
}

// A JPEG reader that says its decoder turned the picture upright, as the
// HEIF and JPEG XL readers do, registered under an extension of its own for
// the test below.
class TUprightJpeg : public TJPEGImage {
  KX_GRAPHIC_CLASS(TUprightJpeg)

 public:
  bool DecodedUpright() const override { return true; }
};

const TGraphicClass& TUprightJpeg::StaticClass() {
  static const TGraphicClass cls{"TUprightJpeg", &TJPEGImage::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TUprightJpeg>(); }};
  return cls;
}

// The pipeline leaves the EXIF orientation the metadata library reads alone
// when the reader's decoder has already turned the picture upright (whatever
// this build's metadata library finds in HEIF and JPEG XL files).
TEST_F(LibraryFormats, DecodedUprightPicturesAreNotTurnedAgain) {
  const TBitmap raster = test::PatternBitmap(37, 23);
  const fs::path tagged = dir / "tagged.jpg", upright = dir / "tagged.upright";
  test::WriteTaggedJpeg(tagged, raster, TJpegMetadata{test::OrientationExif(6), {}, {}});
  fs::copy_file(tagged, upright);
  GetFileFormats().AddFurtherFormat("upright", "Upright test pictures", TUprightJpeg::StaticClass());
  const test::TRgbImage turned = Working(tagged), kept = Working(upright);
  GetFileFormats().RemoveClass(TUprightJpeg::StaticClass());
  EXPECT_EQ(turned.width, 23);  // the metadata library reads the orientation
  EXPECT_EQ(kept.width, 37);
  EXPECT_EQ(kept.rgb, Working(tagged,
                              [] {
                                TSqueezeOptions o;
                                o.autoOrient = false;
                                return o;
                              }())
                          .rgb);
}

// An embedded ICC profile (Display P3) converts to sRGB as ImageMagick
// converts the library decoder's own output through the same profile; so
// does an AVIF that names P3 by its nclx codes instead (its samples as
// libheif's heif-convert decodes them: avifdec's YCbCr conversion may differ
// by a level, which the conversion to sRGB can make several).
TEST_F(LibraryFormats, EmbeddedColourConvertsToSrgb) {
  if (const std::string missing = Missing({"pillow", "convert-im6.q16"}); !missing.empty())
    GTEST_SKIP() << "needs " << missing << "; skipping";
  WriteSources();
  const fs::path p3 = dir / "p3.icc", srgb = dir / "srgb.icc", tagged = dir / "p3.png";
  test::WriteFile(p3, test::DisplayP3Profile());
  test::WriteFile(srgb, test::SrgbProfile());
  test::RunPillow(R"(
import sys
from PIL import Image
Image.open(sys.argv[1]).save(sys.argv[2], icc_profile=open(sys.argv[3], "rb").read())
)",
                  {(dir / "source.png").string(), tagged.string(), p3.string()});
  const struct {
    const char* name;
    const char* encoder;
    std::vector<std::string> encode;
    const char* decoder;
    std::vector<std::string> decode;
  } cases[] = {
      {"icc.heic", "heif-enc", {"-L", "-p", "chroma=444", "-o", "OUT", "IN"}, "heif-convert", {"IN", "OUT"}},
      {"nclx.avif",
       "avifenc",
       {"-s", "10", "-y", "444", "--cicp", "12/13/1", (dir / "source.png").string(), "OUT"},
       "heif-convert",
       {"IN", "OUT"}},
      {"icc.webp",
       "cwebp",
       {"-quiet", "-lossless", "-metadata", "icc", "IN", "-o", "OUT"},
       "dwebp",
       {"-quiet", "IN", "-o", "OUT"}},
      {"icc.jxl", "cjxl", {"-d", "0", "IN", "OUT"}, "djxl", {"IN", "OUT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (const std::string missing = Missing({c.encoder, c.decoder}); !missing.empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": needs " << missing << "\n";
      continue;
    }
    const fs::path file = dir / c.name, raw = dir / (std::string(c.name) + ".png"),
                   oracle = dir / (std::string(c.name) + "-srgb.png");
    Run(c.encoder, c.encode, tagged, file);
    Run(c.decoder, c.decode, file, raw);
    test::RunImageMagick({raw.string(), "+profile", "*", "-profile", p3.string(), "-profile", srgb.string(),
                          "png24:" + oracle.string()});
    const test::TRgbImage expected = test::ReadPngOracle(oracle);
    const test::TDiff d = test::Compare(Working(file), expected, 2);
    ASSERT_TRUE(d.sameSize);
    EXPECT_LE(d.maxDiff, 2);
    // The conversion moved the colours: the raw samples differ.
    EXPECT_GT(test::Compare(test::ReadPngOracle(raw), expected, 2).maxDiff, 4);
  }
}

// Files that are not what their extension says, and real files cut short,
// fail with the format's texts; every shorter prefix of a small file fails
// cleanly.
TEST_F(LibraryFormats, BadAndCutFilesFailClearly) {
  if (const std::string missing = Missing({"pillow", "convert-im6.q16"}); !missing.empty())
    GTEST_SKIP() << "needs " << missing << "; skipping";
  WriteSources();
  const struct {
    const char* name;
    const char* encoder;
    std::vector<std::string> encode;
    const TGraphicClass& cls;
    const char* format;
  } cases[] = {
      {"cut.webp", "cwebp", {"-quiet", "-q", "80", "IN", "-o", "OUT"}, TWebPGraphic::StaticClass(), msg::kFormatWebP},
      {"cut.heic", "heif-enc", {"-q", "80", "-o", "OUT", "IN"}, THEIFGraphic::StaticClass(), msg::kFormatHEIF},
      {"cut.avif", "avifenc", {"-s", "10", "IN", "OUT"}, THEIFGraphic::StaticClass(), msg::kFormatHEIF},
      {"cut.jxl", "cjxl", {"-d", "1", "IN", "OUT"}, TJXLGraphic::StaticClass(), msg::kFormatJXL},
  };
  const auto failure = [](const TGraphicClass& cls, const std::vector<uint8_t>& bytes) -> std::string {
    std::unique_ptr<TGraphic> g = cls.create();
    TMemoryStream stream(bytes);
    try {
      g->LoadFromStream(stream);
    } catch (const EInvalidGraphic& e) {
      return e.what();
    }
    return "loaded";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not a file of the format at all.
    EXPECT_EQ(failure(c.cls, std::vector<uint8_t>(64, 'x')), Format(msg::kReaderInvalidFormat, c.format));
    if (const std::string missing = Missing({c.encoder}); !missing.empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": needs " << missing << "\n";
      continue;
    }
    const fs::path file = dir / c.name;
    Run(c.encoder, c.encode, dir / "source.png", file);
    std::vector<uint8_t> bytes = test::ReadFile(file);
    ASSERT_EQ(failure(c.cls, bytes), "loaded");
    bytes.resize(bytes.size() * 3 / 4);
    EXPECT_EQ(failure(c.cls, bytes), Format(msg::kReaderCutShort, c.format));
    if (&c.cls == &TWebPGraphic::StaticClass()) test::LoadEveryTruncation<TWebPGraphic>(test::ReadFile(file));
    if (&c.cls == &THEIFGraphic::StaticClass()) test::LoadEveryTruncation<THEIFGraphic>(test::ReadFile(file));
    if (&c.cls == &TJXLGraphic::StaticClass()) test::LoadEveryTruncation<TJXLGraphic>(test::ReadFile(file));
  }
}

// A library that is not there fails the load with a text naming the format
// and the system's reason (which names the file it looked for).
TEST(LibraryLoading, AMissingLibraryIsNamed) {
  try {
    OpenLibrary("WebP", {"libkelprix-no-such-library.so.0"});
    ADD_FAILURE() << "opened";
  } catch (const EInvalidGraphic& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Cannot load image: the WebP library is not available (", 0), 0u) << text;
    EXPECT_NE(text.find("libkelprix-no-such-library.so.0"), std::string::npos) << text;
  }
}

// High bit depths and HDR brought to 8 bits by the documented rules: plain
// rounding for BT.709 primaries; P3 colours taken to BT.709 and clipped;
// PQ's reference white (203 cd/m^2) at L' = (1 + 1 / W^2) / 2 of white and
// its 1000 cd/m^2 peak exactly at white (W = 1000 / 203), nothing above it
// clipped below the peak; HLG's full signal at the same peak.
TEST(ToneMapper, FollowsTheDocumentedRules) {
  const auto pixel = [](uint32_t max, int primaries, int transfer, uint16_t r, uint16_t g, uint16_t b) {
    const TToneMapper mapper(max, primaries, transfer);
    const uint16_t src[3] = {r, g, b};
    uint8_t bgr[3];
    mapper.Row(src, 3, bgr, 3, 1);
    return std::array<int, 3>{bgr[2], bgr[1], bgr[0]};
  };
  const auto srgb = [](double linear) {
    const double v = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return static_cast<int>(std::lround(255 * v));
  };
  const auto pq = [](double nits) {  // SMPTE ST 2084's encoding, 10 bits
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                 c3 = 2392.0 / 4096 * 32;
    const double y = std::pow(nits / 10000, m1);
    return static_cast<uint16_t>(std::lround(1023 * std::pow((c1 + c2 * y) / (1 + c3 * y), m2)));
  };
  const double w = 1000.0 / 203;
  const int white = srgb((1 + 1 / (w * w)) / 2);
  const struct {
    const char* what;
    std::array<int, 3> got, expected;
    int tolerance;
  } cases[] = {
      {"10-bit rounding", pixel(1023, 1, 13, 1023, 512, 0), {255, 128, 0}, 0},
      {"12-bit rounding", pixel(4095, 2, 1, 2048, 16, 4095), {128, 1, 255}, 0},
      {"P3 red clips to sRGB red", pixel(255, 12, 13, 255, 0, 0), {255, 0, 0}, 0},
      {"P3 gray stays gray", pixel(255, 12, 13, 128, 128, 128), {128, 128, 128}, 1},
      {"PQ black", pixel(1023, 9, 16, 0, 0, 0), {0, 0, 0}, 0},
      {"PQ reference white", pixel(1023, 9, 16, pq(203), pq(203), pq(203)), {white, white, white}, 2},
      {"PQ peak", pixel(1023, 9, 16, pq(1000), pq(1000), pq(1000)), {255, 255, 255}, 1},
      {"HLG full signal", pixel(1023, 9, 18, 1023, 1023, 1023), {255, 255, 255}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(c.got[k], c.expected[k], c.tolerance) << k;
  }
  // A PQ ramp up to the peak keeps rising: not clipped short of it.
  const TToneMapper mapper(1023, 9, 16);
  int previous = -1, distinctAboveWhite = 0;
  for (int nits = 203; nits <= 1000; nits += 20) {
    const uint16_t v = pq(nits), src[3] = {v, v, v};
    uint8_t bgr[3];
    mapper.Row(src, 3, bgr, 3, 1);
    EXPECT_GE(bgr[1], previous) << nits;
    if (bgr[1] > previous) ++distinctAboveWhite;
    previous = bgr[1];
  }
  EXPECT_GT(distinctAboveWhite, 20);
}

}  // namespace
}  // namespace kelprix
