#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "jpeg/jpegimage.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "support/color_fixtures.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

struct TMarker {
  uint8_t code;
  std::vector<uint8_t> body;
};

// Splits a JPEG into its markers up to the first scan.
std::vector<TMarker> Markers(std::span<const uint8_t> jpeg) {
  std::vector<TMarker> out;
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const uint8_t code = jpeg[i + 1];
    const size_t len = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    out.push_back({code, std::vector<uint8_t>(jpeg.begin() + i + 4, jpeg.begin() + i + 2 + len)});
    if (code == 0xDA) break;
    i += 2 + len;
  }
  return out;
}

TEST(JpegEncoder, WritesTheFixedConfiguration) {
  const std::vector<uint8_t> jpeg = EncodeJpeg(test::PatternBitmap(37, 21), 75);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  const std::vector<TMarker> m = Markers(jpeg);
  std::vector<uint8_t> codes;
  for (const TMarker& k : m) codes.push_back(k.code);
  // JFIF, two quantization tables, baseline frame, four Huffman tables, one scan;
  // no Adobe marker, no comment, no restart interval.
  EXPECT_EQ(codes, (std::vector<uint8_t>{0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
  EXPECT_EQ(m[0].body, (std::vector<uint8_t>{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  const std::vector<uint8_t>& sof = m[3].body;
  EXPECT_EQ(sof[0], 8);                   // precision
  EXPECT_EQ((sof[1] << 8) | sof[2], 21);  // height
  EXPECT_EQ((sof[3] << 8) | sof[4], 37);  // width
  ASSERT_EQ(sof[5], 3);
  EXPECT_EQ(sof[7], 0x22);  // Y 2x2
  EXPECT_EQ(sof[8], 0);
  EXPECT_EQ(sof[10], 0x11);  // Cb 1x1
  EXPECT_EQ(sof[11], 1);
  EXPECT_EQ(sof[13], 0x11);  // Cr 1x1
  EXPECT_EQ(sof[14], 1);
  EXPECT_EQ(m.back().body[0], 3);  // one scan with all three components
}

// Each opt-in setting changes what it names and nothing else: the frame type,
// the luminance sampling, the Huffman tables; the quantization tables and the
// JFIF header stay, and the picture decodes no worse than with the defaults.
TEST(JpegEncoder, EncodeSettingsChangeWhatTheyName) {
  const TBitmap source = test::PatternBitmap(53, 37);
  const std::vector<uint8_t> plain = EncodeJpeg(source, 75);
  const auto meanError = [&](const std::vector<uint8_t>& jpeg) {
    TMemoryStream stream(jpeg);
    TJPEGImage decoded;
    decoded.LoadFromStream(stream);
    const test::TDiff diff = test::Compare(test::ToRgb(decoded.Bitmap()), test::ToRgb(source), 48);
    EXPECT_TRUE(diff.sameSize);
    return diff.meanDiff;
  };
  const double plainError = meanError(plain);
  const std::vector<TMarker> plainMarkers = Markers(plain);
  const struct {
    const char* what;
    TJpegEncodeSettings settings;
    uint8_t frame;     // SOF0 baseline, SOF2 progressive
    uint8_t sampling;  // luminance h << 4 | v
    bool standardHuffman;
  } cases[] = {
      {"defaults", {}, 0xC0, 0x22, true},
      {"optimized", {false, true, TChromaSampling::cs420}, 0xC0, 0x22, false},
      {"progressive", {true, false, TChromaSampling::cs420}, 0xC2, 0x22, false},
      {"4:2:2", {false, false, TChromaSampling::cs422}, 0xC0, 0x21, true},
      {"4:4:4", {false, false, TChromaSampling::cs444}, 0xC0, 0x11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> jpeg = EncodeJpeg(source, 75, c.settings);
    const std::vector<TMarker> m = Markers(jpeg);
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> byCode;
    for (const TMarker& k : m) byCode[k.code].push_back(k.body);
    ASSERT_EQ(byCode[c.frame].size(), 1u);
    const std::vector<uint8_t>& sof = byCode[c.frame][0];
    EXPECT_EQ(sof[7], c.sampling);
    EXPECT_EQ(sof[10], 0x11);
    EXPECT_EQ(sof[13], 0x11);
    EXPECT_EQ(m[0].body, plainMarkers[0].body);  // JFIF
    EXPECT_EQ(byCode[0xDB].size(), 2u);
    EXPECT_EQ(byCode[0xDB][0], plainMarkers[1].body);
    EXPECT_EQ(byCode[0xDB][1], plainMarkers[2].body);
    // The first Huffman tables of the file: the standard ones or not.
    EXPECT_EQ(byCode[0xC4][0] == plainMarkers[4].body, c.standardHuffman);
    if (c.settings == TJpegEncodeSettings{}) {
      EXPECT_EQ(jpeg, plain);
    }
    EXPECT_LE(meanError(jpeg), plainError + 0.5);
  }
  // Progressive scans always carry optimized tables.
  EXPECT_EQ(EncodeJpeg(source, 75, {true, false, TChromaSampling::cs420}),
            EncodeJpeg(source, 75, {true, true, TChromaSampling::cs420}));
}

// The settings belong to the picture, like its quality: copies, assignments
// and a new raster keep them, so every later encoding uses them.
TEST(JpegImage, EncodeSettingsStayWithThePicture) {
  const TJpegEncodeSettings settings{true, false, TChromaSampling::cs444};
  const TBitmap raster = test::PatternBitmap(30, 20), turned = test::PatternBitmap(20, 30, TPixelFormat::pf24bit, 4);
  TJPEGImage a;
  a.SetEncodeSettings(settings);
  a.Assign(raster);
  a.SetCompressionQuality(60);
  TJPEGImage copied(a), assigned;
  assigned.Assign(a);
  for (TJPEGImage* j : {&a, &copied, &assigned}) {
    j->Compress();
    EXPECT_EQ(std::vector<uint8_t>(j->Data().begin(), j->Data().end()), EncodeJpeg(raster, 60, settings));
    j->Assign(turned);
    TMemoryStream out;
    j->SaveToStream(out);
    EXPECT_EQ(out.Bytes(), EncodeJpeg(turned, 60, settings));
  }
}

TEST(JpegEncoder, QuantizationFollowsTheQuality) {
  // Quality 100: every entry 1. Quality 1: scale 5000, entries capped at 255.
  for (int q : {1, 100}) {
    SCOPED_TRACE(q);
    const std::vector<uint8_t> jpeg = EncodeJpeg(test::PatternBitmap(16, 16), q);
    for (const TMarker& k : Markers(jpeg)) {
      if (k.code != 0xDB) continue;
      ASSERT_EQ(k.body.size(), 65u);
      EXPECT_EQ(k.body[0] >> 4, 0);  // 8-bit entries
      for (size_t i = 1; i < 65; ++i) EXPECT_EQ(k.body[i], q == 100 ? 1 : 255);
    }
  }
  // Quality 50 is the standard table itself: luminance DC 16.
  const std::vector<TMarker> m = Markers(EncodeJpeg(test::PatternBitmap(16, 16), 50));
  EXPECT_EQ(m[1].body[1], 16);
  EXPECT_EQ(m[2].body[1], 17);
}

TEST(JpegEncoder, ThirtyTwoBitRastersEncodeLikeTheirTwentyFourBitCopy) {
  const TBitmap b24 = test::PatternBitmap(45, 31);
  TBitmap b32 = b24;
  b32.SetPixelFormat(TPixelFormat::pf32bit);
  for (int y = 0; y < b32.Height(); ++y)
    for (int x = 0; x < b32.Width(); ++x) b32.ScanLine(y)[x * 4 + 3] = uint8_t(x * 13 + y);
  EXPECT_EQ(EncodeJpeg(b32, 60), EncodeJpeg(b24, 60));
  TBitmap b8 = b24;
  b8.SetPixelFormat(TPixelFormat::pf8bit);
  TBitmap b8as24 = b8;
  b8as24.SetPixelFormat(TPixelFormat::pf24bit);
  EXPECT_EQ(EncodeJpeg(b8, 60), EncodeJpeg(b8as24, 60));
}

TEST(JpegEncoder, EmptyRasterGivesNoBytes) {
  TBitmap b;
  b.SetSize(0, 10);
  EXPECT_TRUE(EncodeJpeg(b, 50).empty());
}

// The encoder refuses a side over 65500 with the library's own code; the
// pipeline's early size check must raise exactly the same error.
TEST(JpegEncoder, OversizedRasterRaisesTheLibraryError) {
  TBitmap b;
  b.SetSize(kJpegMaxDimension + 1, 1);
  try {
    EncodeJpeg(b, 50);
    FAIL();
  } catch (const EJPEGError& e) {
    EXPECT_EQ(e.Code(), JpegImageTooBigCode());
    EXPECT_EQ(std::string(e.what()), "JPEG error #" + std::to_string(JpegImageTooBigCode()));
  }
  b.SetSize(kJpegMaxDimension, 1);
  EXPECT_FALSE(EncodeJpeg(b, 50).empty());
}

TEST(JpegImage, EncodedBytesAreSharedAndNeverChangedUnderACopy) {
  TJPEGImage a;
  a.Assign(test::PatternBitmap(30, 20));
  EXPECT_FALSE(a.HasData());
  a.SetCompressionQuality(40);
  a.Compress();
  TJPEGImage b;
  b.Assign(a);
  EXPECT_TRUE(b.SharesDataWith(a));
  const std::vector<uint8_t> before(b.Data().begin(), b.Data().end());
  a.SetCompressionQuality(90);
  a.Compress();
  EXPECT_FALSE(b.SharesDataWith(a));
  EXPECT_EQ(std::vector<uint8_t>(b.Data().begin(), b.Data().end()), before);
}

TEST(JpegImage, LoadKeepsTheBytesAndReadsTheSize) {
  const std::vector<uint8_t> bytes = EncodeJpeg(test::PatternBitmap(30, 20), 50);
  TMemoryStream s(bytes);
  TJPEGImage j;
  j.LoadFromStream(s);
  EXPECT_EQ(j.Width(), 30);
  EXPECT_EQ(j.Height(), 20);
  EXPECT_FALSE(j.HasBitmap());
  std::vector<uint8_t> saved;
  TMemoryStream out;
  j.SaveToStream(out);
  EXPECT_EQ(out.Bytes(), bytes);
  EXPECT_EQ(j.Bitmap().PixelFormat(), TPixelFormat::pf24bit);
}

// A load that fails says the library's code and, after it, the library's
// own text of the failure: the text libjpeg-turbo's djpeg prints for the
// same file (its last line: warnings come before the error).
TEST(JpegImage, LoadFailuresCarryTheLibrarysText) {
  const std::string djpeg = test::FindProgram("djpeg");
  if (djpeg.empty()) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) not found";
  const std::vector<uint8_t> whole = EncodeJpeg(test::PatternBitmap(30, 20), 50);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"an empty file", {}},
      {"a GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}},
      {"start and end of image only", {0xFF, 0xD8, 0xFF, 0xD9}},
      {"cut inside its header", std::vector<uint8_t>(whole.begin(), whole.begin() + 30)},
  };
  test::TTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path file = dir / "bad.jpg";
    test::WriteFile(file, c.bytes);
    const auto peer = test::RunProcess(djpeg, {"-outfile", (dir / "out.ppm").string(), file.string()});
    ASSERT_NE(peer.status, 0);
    std::string text = peer.err;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text = text.substr(text.rfind('\n') + 1);  // npos + 1 is 0
    if (text.rfind("djpeg: ", 0) == 0) text = text.substr(7);
    TJPEGImage j;
    try {
      j.LoadFromFile(file);
      FAIL();
    } catch (const EJPEGError& e) {
      EXPECT_GT(e.Code(), 0);
      EXPECT_EQ(std::string(e.what()), "JPEG error #" + std::to_string(e.Code()) + ": " + text);
    }
  }
}

// Gray sources go through the library's one-pass quantizer: 8 bits per pixel,
// at most 236 gray levels, dithered.
TEST(JpegImage, GrayscaleDecodesToTwoHundredThirtySixDitheredLevels) {
  TBitmap ramp;
  ramp.SetSize(256, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 256; ++x) std::memset(ramp.ScanLine(y) + x * 3, x, 3);
  // Encode a true gray JPEG through the test's own oracle path: cjpeg -grayscale.
  const std::string cjpeg = test::FindProgram("cjpeg");
  if (cjpeg.empty()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) not installed";
  test::TTempDir dir;
  TBitmap copy = ramp;
  TMemoryStream bmp;
  copy.SaveToStream(bmp);
  test::WriteFile(dir / "ramp.bmp", bmp.Bytes());
  const auto r = test::RunProcess(
      cjpeg, {"-grayscale", "-quality", "95", "-outfile", (dir / "gray.jpg").string(), (dir / "ramp.bmp").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  TJPEGImage j;
  j.LoadFromFile(dir / "gray.jpg");
  EXPECT_TRUE(j.Grayscale());
  const TBitmap& decoded = j.Bitmap();
  ASSERT_EQ(decoded.PixelFormat(), TPixelFormat::pf8bit);
  EXPECT_LE(decoded.Palette().size(), 236u);
  EXPECT_GE(decoded.Palette().size(), 200u);
  for (const TRGBQuad& q : decoded.Palette()) {
    EXPECT_EQ(q.rgbRed, q.rgbGreen);
    EXPECT_EQ(q.rgbGreen, q.rgbBlue);
  }
  const test::TRgbImage rgb = test::ToRgb(decoded);
  for (int x = 0; x < 256; ++x) EXPECT_NEAR(rgb.At(x, 4)[0], x, 4) << x;
}

// Kept metadata: EXIF and XMP as APP1, the profile as numbered APP2 chunks,
// all after the JFIF header; the rest of the file is the bare encoding's.
TEST(JpegEncoder, WritesKeptMetadataAfterTheJfifHeader) {
  const TBitmap raster = test::PatternBitmap(37, 21);
  TJpegMetadata meta;
  meta.exif = test::OrientationExif(1);
  meta.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  meta.icc.resize(70000);
  for (size_t i = 0; i < meta.icc.size(); ++i) meta.icc[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> bare = EncodeJpeg(raster, 75);
  const std::vector<uint8_t> kept = EncodeJpeg(raster, 75, {}, &meta);
  const std::vector<TMarker> m = Markers(kept);
  ASSERT_GE(m.size(), 5u);
  EXPECT_EQ(m[0].code, 0xE0);
  auto starts = [](const std::vector<uint8_t>& body, std::string_view head) {
    return body.size() >= head.size() && std::equal(head.begin(), head.end(), body.begin());
  };
  EXPECT_EQ(m[1].code, 0xE1);
  ASSERT_TRUE(starts(m[1].body, std::string_view("Exif\0\0", 6)));
  EXPECT_EQ(std::vector<uint8_t>(m[1].body.begin() + 6, m[1].body.end()), meta.exif);
  EXPECT_EQ(m[2].code, 0xE1);
  ASSERT_TRUE(starts(m[2].body, std::string_view("http://ns.adobe.com/xap/1.0/\0", 29)));
  EXPECT_EQ(std::string(m[2].body.begin() + 29, m[2].body.end()), meta.xmp);
  std::vector<uint8_t> icc;
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(m[i].code, 0xE2);
    ASSERT_TRUE(starts(m[i].body, std::string_view("ICC_PROFILE\0", 12)));
    EXPECT_EQ(m[i].body[12], i - 2);  // chunk number, then the count
    EXPECT_EQ(m[i].body[13], 2);
    icc.insert(icc.end(), m[i].body.begin() + 14, m[i].body.end());
  }
  EXPECT_EQ(icc, meta.icc);
  EXPECT_EQ(m[5].code, 0xDB);
  // Taking the segments out gives the bare encoding back.
  size_t segments = 0;
  for (size_t i = 1; i < 5; ++i) segments += 4 + m[i].body.size();
  std::vector<uint8_t> stripped = kept;
  const size_t after = 2 + 4 + m[0].body.size();
  stripped.erase(stripped.begin() + after, stripped.begin() + after + segments);
  EXPECT_EQ(stripped, bare);

  // Parts too large for their segment are left out; an empty record writes nothing.
  TJpegMetadata huge;
  huge.exif.assign(kMaxExifBytes + 1, 0);
  huge.xmp.assign(kMaxXmpBytes + 1, ' ');
  EXPECT_EQ(EncodeJpeg(raster, 75, {}, &huge), bare);
  const TJpegMetadata none;
  EXPECT_EQ(EncodeJpeg(raster, 75, {}, &none), bare);
}

// A raster filled on another thread (its row feed) is encoded row by row as
// its rows are published, into the bytes of encoding it afterwards; rows that
// never come end the encoding with an error.
TEST(JpegEncoder, FollowsARasterWhileItsRowsArePublished) {
  const TBitmap pattern = test::PatternBitmap(40, 75);
  const std::vector<uint8_t> plain = EncodeJpeg(pattern, 50);
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete);
    TBitmap raster;
    raster.SetPixelFormat(TPixelFormat::pf24bit);
    raster.SetSize(40, 75);
    uint8_t* const top = raster.ScanLine(0);
    TBitmap fed;
    std::optional<TRowFeedScope> feed;
    {
      TRowFeedListener listener([&](const TBitmap& b) {
        fed = b;
        return true;
      });
      feed.emplace(raster);
    }
    std::vector<uint8_t> bytes;
    bool failed = false;
    std::thread encoder([&] {
      try {
        bytes = EncodeJpeg(fed, 50);
      } catch (const EInvalidGraphic&) {
        failed = true;
      }
    });
    for (int32_t y = 0; y < (complete ? 75 : 40); ++y) {
      std::memcpy(top + static_cast<size_t>(y) * raster.Stride(), pattern.ScanLine(y), 40 * 3);
      feed->Publish(y + 1);
    }
    if (complete) feed->Complete();
    feed.reset();
    encoder.join();
    EXPECT_EQ(failed, !complete);
    if (complete) {
      EXPECT_EQ(bytes, plain);
    }
  }
}

TEST(JpegImage, MetadataTravelsWithCopiesAndLeavesWithANewRaster) {
  TJPEGImage a;
  a.Assign(test::PatternBitmap(30, 20));
  auto meta = std::make_shared<TJpegMetadata>();
  meta->exif = test::OrientationExif(1);
  a.SetMetadata(meta);
  a.Compress();
  EXPECT_EQ(Markers(a.Data())[1].code, 0xE1);
  TJPEGImage b(a), c;
  c.Assign(a);
  EXPECT_EQ(b.Metadata(), meta);
  EXPECT_EQ(c.Metadata(), meta);
  c.Assign(test::PatternBitmap(5, 5));
  EXPECT_EQ(c.Metadata(), nullptr);
}

// Records what the decoder hands over and paints every pixel one colour.
struct TFakeCmyk : TCmykConverter {
  mutable int rows = 0;
  mutable bool sawInverted = false;
  void ConvertRow(uint8_t*, uint8_t* bgr, uint32_t width, bool inverted) const override {
    ++rows;
    sawInverted = inverted;
    for (uint32_t x = 0; x < width; ++x) bgr[x * 3] = 10, bgr[x * 3 + 1] = 20, bgr[x * 3 + 2] = 30;
  }
};

TEST(JpegImage, CmykDecodesThroughTheConverterOnceOneIsSet) {
  test::TTempDir dir;
  for (const bool adobe : {true, false}) {
    SCOPED_TRACE(adobe ? "Adobe" : "plain");
    test::WriteCmykJpeg(dir / "cmyk.jpg", test::PatternBitmap(12, 7), false, adobe, {});
    TJPEGImage j;
    j.LoadFromFile(dir / "cmyk.jpg");
    EXPECT_TRUE(j.Cmyk());
    const test::TRgbImage formula = test::ToRgb(j.Bitmap());
    // Setting a converter drops the raster decoded by the formula.
    auto fake = std::make_shared<TFakeCmyk>();
    j.SetCmykConverter(fake);
    const test::TRgbImage converted = test::ToRgb(j.Bitmap());
    EXPECT_EQ(fake->rows, 7);
    EXPECT_EQ(fake->sawInverted, adobe);
    EXPECT_EQ(std::vector<uint8_t>(converted.rgb.begin(), converted.rgb.begin() + 3),
              (std::vector<uint8_t>{30, 20, 10}));
    j.SetCmykConverter(nullptr);
    EXPECT_EQ(test::ToRgb(j.Bitmap()).rgb, formula.rgb);
  }
  // RGB pictures never reach it.
  TMemoryStream s(EncodeJpeg(test::PatternBitmap(12, 7), 50));
  TJPEGImage rgb;
  rgb.LoadFromStream(s);
  EXPECT_FALSE(rgb.Cmyk());
  auto fake = std::make_shared<TFakeCmyk>();
  rgb.SetCmykConverter(fake);
  rgb.Bitmap();
  EXPECT_EQ(fake->rows, 0);
}

}  // namespace
}  // namespace kelprix
