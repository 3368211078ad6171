// EPS reader: the 30-byte binary header of DOS EPS files and the TIFF
// preview it points to.
#include <gtest/gtest.h>

#include "formats/registry.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "readers/eps.h"
#include "readers/tiff_test_util.h"
#include "registration/register_all.h"

namespace kelprix {
namespace {

using test::kLong;

// A DOS EPS file: the header, `gap` bytes of PostScript, then the TIFF.
std::vector<uint8_t> Eps(const std::vector<uint8_t>& tiff, uint32_t gap, uint32_t tiffOffset = 0,
                         uint32_t tiffLength = 0, uint32_t magic = 0xC6D3D0C5) {
  // The 30-byte header starts zeroed, so any field not set below stays zero.
  std::vector<uint8_t> out(30, 0);
  // Writes `v` little-endian, low byte first, at byte `at`.
  auto put = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  put(0, magic);
  put(4, 30);
  put(8, gap);
  // A zero argument means "right after the PostScript", so a gap of 70 puts the preview at 30 + 70
  // = 100. A non-zero argument lets a case point the header anywhere.
  put(20, tiffOffset ? tiffOffset : 30 + gap);
  // Zero falls back to the real preview size, so an empty preview gives length 0 either way.
  put(24, tiffLength ? tiffLength : static_cast<uint32_t>(tiff.size()));
  const std::string postscript = "%!PS-Adobe-3.0 EPSF-3.0\n";
  // Fills the gap by repeating the PostScript line, so its bytes are text and not TIFF.
  for (uint32_t i = 0; i < gap; ++i) out.push_back(static_cast<uint8_t>(postscript[i % postscript.size()]));
  out.insert(out.end(), tiff.begin(), tiff.end());
  return out;
}

std::vector<uint8_t> Preview() {
  test::TTiffBuilder b;
  // One strip of six bytes, filled row by row, makes 250 the third pixel of the second row.
  b.Picture(3, 2, 1, 8, 1).Strips({{0, 50, 100, 150, 200, 250}});
  return b.Build();
}

TEST(EPS, ThePreviewIsReadWhereTheHeaderSays) {
  // A preview at byte 100: its offsets count from there.
  const std::vector<uint8_t> file = Eps(Preview(), 70);
  TReadOnlyMemoryStream stream(file);
  TEPSGraphic eps;
  EXPECT_TRUE(eps.AcceptsStream(stream));
  // The probe must leave the stream where it found it, so that the load reads from the start.
  EXPECT_EQ(stream.Position(), 0);
  eps.LoadFromStream(stream);
  // 30 header bytes + 70 gap bytes.
  EXPECT_EQ(eps.BasePosition(), 100);
  ASSERT_EQ(eps.Width(), 3);
  ASSERT_EQ(eps.Height(), 2);
  EXPECT_EQ(eps.ScanLine(1)[2], 250);
}

TEST(EPS, FilesWithoutAPreviewAreRefused) {
  const std::string invalid = Format(msg::kReaderInvalidFormat, msg::kFormatEPS);
  struct TCase {
    const char* name;
    std::vector<uint8_t> file;
    bool accepted;
    std::string failure;
  };
  const std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 0 0\nshowpage\n";
  // Each case's `accepted` flag says whether the probe alone lets the file through. Whatever the
  // probe says, every case must then fail to load.
  const TCase cases[] = {
      {"plain PostScript", std::vector<uint8_t>(text.begin(), text.end()), false, invalid},
      {"no TIFF preview (length 0)", Eps({}, 40, 0, 0), false, invalid},
      {"a preview offset inside the header", Eps(Preview(), 10, 12, 100), false, invalid},
      {"a preview offset past the end", Eps(Preview(), 10, 100000, 100), true, invalid},
      {"another magic", Eps(Preview(), 10, 0, 0, 0xC5D0D3C6), false, invalid},
      // The header points at PostScript, not TIFF: the TIFF reader's text.
      {"a preview that is not TIFF", Eps(Preview(), 40, 31, 50), true,
       Format(msg::kReaderInvalidFormat, msg::kFormatTIFF)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TReadOnlyMemoryStream stream(c.file);
    TEPSGraphic eps;
    EXPECT_EQ(eps.AcceptsStream(stream), c.accepted);
    try {
      eps.LoadFromStream(stream);
      ADD_FAILURE() << "loaded";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(e.what(), c.failure);
    }
    // A failed load leaves the graphic empty.
    EXPECT_TRUE(eps.Empty());
  }
}

TEST(EPS, RegisteredForTheExtension) {
  register_all_formats();
  EXPECT_EQ(GetFileFormats().FindByExtension("eps"), &TEPSGraphic::StaticClass());
  EXPECT_EQ(GetFileFormats().FindByExtension("tif"), &TTIFFGraphic::StaticClass());
  EXPECT_EQ(GetFileFormats().FindByExtension("fax"), &TTIFFGraphic::StaticClass());
  // EPS is registered as a subclass of the TIFF reader, so a preview that is not TIFF fails with
  // the TIFF reader's text.
  EXPECT_TRUE(TEPSGraphic::StaticClass().InheritsFrom(TTIFFGraphic::StaticClass()));
}

}  // namespace
}  // namespace kelprix
