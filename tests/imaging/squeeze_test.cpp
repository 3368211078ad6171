#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <functional>
#include <iostream>
#include <thread>
#include <tuple>

#include "cli/raster_out.h"
#include "gif/gif_test_util.h"
#include "imaging/naming.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "png/png_test_util.h"
#include "readers/real_writers.h"
#include "readers/tiff.h"
#include "readers/tiff_test_util.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

namespace fs = std::filesystem;

class Squeeze : public ::testing::Test {
 protected:
  void SetUp() override { register_all_formats(); }
  fs::path SaveBmp(const TBitmap& b, const std::string& name) {
    const fs::path p = dir / name;
    b.SaveToFile(p);
    return p;
  }
  test::TTempDir dir;
};

const TJPEGImage& Jpeg(const TPicture& p) { return dynamic_cast<const TJPEGImage&>(*p.Graphic()); }

TEST_F(Squeeze, HeldKeepsTheRasterAndDisplayShowsExactlyTheEncodedBytes) {
  const TBitmap source = test::PatternBitmap(41, 27);
  const fs::path file = SaveBmp(source, "photo.bmp");
  TPicture held, display;
  const int64_t size = SqueezeFile(file, held, &display, 50);
  ASSERT_NE(held.Graphic(), nullptr);
  ASSERT_NE(display.Graphic(), nullptr);
  const TJPEGImage& h = Jpeg(held);
  const TJPEGImage& d = Jpeg(display);
  ASSERT_TRUE(h.HasBitmap());
  EXPECT_EQ(h.Bitmap().PixelFormat(), TPixelFormat::pf24bit);
  EXPECT_EQ(test::ToRgb(h.Bitmap()).rgb, test::ToRgb(source).rgb);
  EXPECT_FALSE(d.HasBitmap());
  const std::vector<uint8_t> expected = EncodeJpeg(source, 50);
  EXPECT_EQ(size, static_cast<int64_t>(expected.size()));
  EXPECT_EQ(std::vector<uint8_t>(d.Data().begin(), d.Data().end()), expected);
  EXPECT_EQ(display.Width(), 41);
  EXPECT_EQ(display.Height(), 27);
  // Without a display picture nothing is encoded.
  TPicture held2;
  EXPECT_EQ(SqueezeFile(file, held2, nullptr, 50), 0);
  EXPECT_FALSE(Jpeg(held2).HasData());
}

// The encode settings given to the load hold for the held picture's later
// encodings, after a rotation too.
TEST_F(Squeeze, EncodeSettingsHoldForEveryLaterEncoding) {
  const TBitmap source = test::PatternBitmap(41, 27);
  const fs::path file = SaveBmp(source, "photo.bmp");
  const TJpegEncodeSettings settings{false, true, TChromaSampling::cs422};
  TSqueezeOptions options;
  options.encode = settings;
  TPicture held, display;
  const int64_t size = SqueezeFile(file, held, &display, 70, options);
  const std::vector<uint8_t> expected = EncodeJpeg(source, 70, settings);
  EXPECT_EQ(size, int64_t(expected.size()));
  EXPECT_EQ(std::vector<uint8_t>(Jpeg(display).Data().begin(), Jpeg(display).Data().end()), expected);
  auto& h = dynamic_cast<TJPEGImage&>(*held.Graphic());
  RotateJpegRight(h);
  EncodeToView(h, display, 40);
  EXPECT_EQ(std::vector<uint8_t>(Jpeg(display).Data().begin(), Jpeg(display).Data().end()),
            EncodeJpeg(h.Bitmap(), 40, settings));
  EXPECT_NE(EncodeJpeg(h.Bitmap(), 40, settings), EncodeJpeg(h.Bitmap(), 40));
}

TEST_F(Squeeze, ReencodingStartsFromTheWorkingRasterEveryTime) {
  const fs::path file = SaveBmp(test::PatternBitmap(64, 48), "a.bmp");
  TPicture held, display;
  const int64_t first = SqueezeFile(file, held, &display, 50);
  auto& h = dynamic_cast<TJPEGImage&>(*held.Graphic());
  const int64_t at10 = EncodeToView(h, display, 10);
  const int64_t again = EncodeToView(h, display, 50);
  EXPECT_LT(at10, first);
  EXPECT_EQ(again, first);
  EXPECT_EQ(static_cast<int64_t>(Jpeg(display).Data().size()), again);
  // Quality 1 and 100 both encode.
  EXPECT_GT(EncodeToView(h, display, 1), 0);
  EXPECT_GT(EncodeToView(h, display, 100), again);
}

TEST_F(Squeeze, EncodeToViewGivesAnEmptyDisplayANewPicture) {
  TJPEGImage held;
  held.Assign(test::PatternBitmap(8, 8));
  TPicture display;
  const int64_t size = EncodeToView(held, display, 75);
  ASSERT_NE(display.Graphic(), nullptr);
  EXPECT_EQ(static_cast<int64_t>(Jpeg(display).Data().size()), size);
}

TEST_F(Squeeze, FailureLeavesHeldUnchanged) {
  const fs::path good = SaveBmp(test::PatternBitmap(5, 5), "good.bmp");
  TPicture held, display;
  SqueezeFile(good, held, &display, 50);
  const TGraphic* before = held.Graphic();
  test::WriteFile(dir / "broken.bmp", {'B', 'M', 1, 2});
  EXPECT_THROW(SqueezeFile(dir / "broken.bmp", held, &display, 50), Exception);
  EXPECT_THROW(SqueezeFile(dir / "notes.txt", held, &display, 50), EInvalidGraphic);
  EXPECT_EQ(held.Graphic(), before);
}

// The size check that replaces the throw-away encoding at quality 90 must end
// the load with the same error the encoder gives, before Held changes.
TEST_F(Squeeze, OversizedPictureFailsWithTheEncodersErrorBeforeHeldChanges) {
  TBitmap wide;
  wide.SetPixelFormat(TPixelFormat::pf1bit);
  wide.SetSize(kJpegMaxDimension + 1, 2);
  const fs::path file = SaveBmp(wide, "wide.bmp");
  int encoderCode = 0;
  try {
    TBitmap raster;
    raster.SetSize(wide.Width(), wide.Height());
    EncodeJpeg(raster, 90);
  } catch (const EJPEGError& e) {
    encoderCode = e.Code();
  }
  ASSERT_NE(encoderCode, 0);
  TPicture held, display;
  try {
    SqueezeFile(file, held, &display, 50);
    FAIL();
  } catch (const EJPEGError& e) {
    EXPECT_EQ(e.Code(), encoderCode);
  }
  EXPECT_EQ(held.Graphic(), nullptr);
  EXPECT_EQ(display.Graphic(), nullptr);
}

// Pictures whose reader hands rows on while it reads them are encoded on a
// second thread as the rows come: the bytes are those of encoding the drawn
// raster afterwards, whether the early encoding is taken (24-bit bitmaps,
// pixel maps and PNG files, large enough for many blocks of rows) or not (a
// 32-bit bitmap).
TEST_F(Squeeze, EncodingWhileReadingGivesTheSameBytes) {
  const TBitmap photo = test::PatternBitmap(1203, 811, TPixelFormat::pf24bit, 9);
  std::vector<uint8_t> ppm;
  const std::string head = "P6\n1203 811\n255\n";
  ppm.assign(head.begin(), head.end());
  for (int32_t y = 0; y < photo.Height(); ++y)
    for (int32_t x = 0; x < photo.Width(); ++x) {
      const uint8_t* p = photo.ScanLine(y) + x * 3;
      ppm.insert(ppm.end(), {p[2], p[1], p[0]});
    }
  test::WriteFile(dir / "photo.ppm", ppm);
  TBitmap wide = photo;
  wide.SetPixelFormat(TPixelFormat::pf32bit);
  WriteRasterFile(photo, dir / "photo.png");
  for (const fs::path& file :
       {SaveBmp(photo, "photo.bmp"), dir / "photo.ppm", dir / "photo.png", SaveBmp(wide, "photo32.bmp")}) {
    SCOPED_TRACE(file.filename().string());
    for (int pass = 0; pass < 3; ++pass) {
      TPicture held, display;
      const int64_t size = SqueezeFile(file, held, &display, 50);
      const std::vector<uint8_t> expected = EncodeJpeg(test::LoadAndDraw(file), 50);
      ASSERT_EQ(std::vector<uint8_t>(Jpeg(display).Data().begin(), Jpeg(display).Data().end()), expected);
      EXPECT_EQ(size, static_cast<int64_t>(expected.size()));
      EXPECT_EQ(test::ToRgb(Jpeg(held).Bitmap()).rgb, test::ToRgb(photo).rgb);
    }
  }
}

// A PNG whose transparency chunk comes after its image data is announced as
// a raster drawn as it stands, but is composed over white when drawn: the
// early encoding is not the one shown, and the pipeline encodes the drawn
// raster itself.
TEST_F(Squeeze, AnEarlyEncodingOfOtherPixelsIsNotTaken) {
  const uint32_t w = 300, h = 200;
  std::vector<uint16_t> samples(size_t{w} * h * 3);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i / 3 % 7 == 0 ? 0 : i % 251);
  const pngtest::TBytes file =
      pngtest::Concat({pngtest::Signature(), pngtest::Ihdr(w, h, 8, 2),
                       pngtest::Chunk("IDAT", pngtest::Deflate(pngtest::RawImage(samples, w, h, 2, 8, false))),
                       pngtest::Chunk("tRNS", {0, 0, 0, 0, 0, 0}), pngtest::Chunk("IEND", {})});
  test::WriteFile(dir / "late.png", file);
  TPicture held, display;
  SqueezeFile(dir / "late.png", held, &display, 50);
  const TBitmap drawn = test::LoadAndDraw(dir / "late.png");
  EXPECT_EQ(std::vector<uint8_t>(Jpeg(display).Data().begin(), Jpeg(display).Data().end()), EncodeJpeg(drawn, 50));
  EXPECT_EQ(drawn.ScanLine(0)[0], 255);  // the keyed black is white
}

// Kept metadata goes before the first row, so it rides along with an
// encoding made while the reader hands its rows on (a stored TIFF with an
// XMP packet): the bytes are those of encoding the held picture afterwards,
// metadata and all.
TEST_F(Squeeze, KeptMetadataGoesIntoTheEncodingMadeWhileReading) {
  const int32_t w = 640, h = 480;
  const TBitmap photo = test::PatternBitmap(w, h, TPixelFormat::pf24bit, 3);
  std::vector<uint8_t> rgb;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = photo.ScanLine(y) + x * 3;
      rgb.insert(rgb.end(), {p[2], p[1], p[0]});
    }
  const std::string xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt>"
      "<rdf:li xml:lang='x-default'>Harbour</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>";
  test::TTiffBuilder tiff;
  tiff.Picture(w, h, 3, 8, 2)
      .Raw(700, test::kByte, std::vector<uint8_t>(xmp.begin(), xmp.end()), static_cast<uint32_t>(xmp.size()))
      .Strips({rgb});
  test::WriteFile(dir / "tagged.tif", tiff.Build());
  TSqueezeOptions keep;
  keep.keepMetadata = true;
  TPicture held, display;
  const int64_t size = SqueezeFile(dir / "tagged.tif", held, &display, 70, keep);
  const TJPEGImage& kept = Jpeg(held);
  ASSERT_NE(kept.Metadata(), nullptr);
  EXPECT_NE(kept.Metadata()->xmp.find("Harbour"), std::string::npos);
  EXPECT_EQ(test::ToRgb(kept.Bitmap()).rgb, test::ToRgb(photo).rgb);
  const std::vector<uint8_t> expected = EncodeJpeg(kept.Bitmap(), 70, {}, kept.Metadata().get());
  EXPECT_EQ(std::vector<uint8_t>(Jpeg(display).Data().begin(), Jpeg(display).Data().end()), expected);
  EXPECT_EQ(size, static_cast<int64_t>(expected.size()));
}

// A reader that fails after handing on some rows ends the early encoding:
// the load fails with the reader's own error, and nothing waits for rows
// that will not come.
TEST_F(Squeeze, AReaderFailingMidwayEndsTheEarlyEncoding) {
  std::string text = "P3\n64 400\n255\n";
  for (int i = 0; i < 64 * 3 * 100; ++i) text += "7 ";
  text += std::string(64 * 3 * 300 * 2, 'x');  // enough bytes, but no numbers
  test::WriteFile(dir / "broken.ppm", std::vector<uint8_t>(text.begin(), text.end()));
  std::string expected;
  try {
    test::LoadAndDraw(dir / "broken.ppm");
  } catch (const Exception& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  TPicture held, display;
  try {
    SqueezeFile(dir / "broken.ppm", held, &display, 50);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), expected);
  }
  EXPECT_EQ(held.Graphic(), nullptr);
}

// Copies each row of a raster announced on this thread the moment it is
// published, to show that no row is handed on before its pixels are final.
class TRowSpy {
 public:
  TRowSpy()
      : fListener([this](const TBitmap& fed) {
          fAnnounced = true;
          fFed = fed;
          fThread = std::thread([this] {
            const auto bytes = static_cast<size_t>(fFed.Width()) * 3;
            for (int32_t y = 0; y < fFed.Height() && fFed.WaitForRows(y + 1); ++y)
              fRows.emplace_back(fFed.ConstScanLine(y), fFed.ConstScanLine(y) + bytes);
          });
          return true;
        }) {}
  ~TRowSpy() { Join(); }
  void Join() {
    if (fThread.joinable()) fThread.join();
  }
  bool Announced() const { return fAnnounced; }
  // The rows copied, after Join.
  const std::vector<std::vector<uint8_t>>& Rows() const { return fRows; }

 private:
  bool fAnnounced = false;
  TBitmap fFed;
  std::vector<std::vector<uint8_t>> fRows;
  std::thread fThread;
  TRowFeedListener fListener;
};

// Loads `file` with a spy on the rows it hands on: they come when `fed` says
// so, and then each holds the drawn raster's final pixels and the squeeze
// gives the bytes of encoding the drawn raster, on every pass.
void ExpectRowsHandedOnAsDrawn(const fs::path& file, bool fed) {
  const TBitmap drawn = test::LoadAndDraw(file);
  {
    TRowSpy spy;
    test::LoadAndDraw(file);
    spy.Join();
    EXPECT_EQ(spy.Announced(), fed);
    if (!fed) return;
    ASSERT_EQ(spy.Rows().size(), static_cast<size_t>(drawn.Height()));
    for (int32_t y = 0; y < drawn.Height(); ++y)
      ASSERT_TRUE(std::equal(spy.Rows()[y].begin(), spy.Rows()[y].end(), drawn.ScanLine(y))) << "row " << y;
  }
  const std::vector<uint8_t> expected = EncodeJpeg(drawn, 50);
  for (int pass = 0; pass < 3; ++pass) {
    TPicture held, display;
    const int64_t size = SqueezeFile(file, held, &display, 50);
    ASSERT_EQ(std::vector<uint8_t>(Jpeg(display).Data().begin(), Jpeg(display).Data().end()), expected);
    EXPECT_EQ(size, static_cast<int64_t>(expected.size()));
  }
}

// TIFF strips (stored, deflate, LZW with the predictor) and tiles are handed
// on as they decode, also when the worker threads finish strips out of order
// and when a damaged strip in the middle keeps only part of its rows: each
// row published holds its final pixels, and the squeeze gives the bytes of
// encoding the drawn raster afterwards. Pictures drawn otherwise than as they
// stand (alpha, gray) or whose rows change after decoding (CMYK inks kept for
// their colour profile) are not handed on at all; CMYK without a profile is.
TEST_F(Squeeze, TiffRowsAreEncodedWhileLaterStripsDecode) {
  using test::kLong;
  using test::kShort;
  // 4.5 MB of pixels in many strips: enough for the decoding threads, which
  // are more than the strips need to come out of order.
  const int32_t w = 1501, h = 1003;
  const TBitmap photo = test::PatternBitmap(w, h, TPixelFormat::pf24bit, 5);
  auto rgb = [&](uint32_t y0, uint32_t rows) {
    std::vector<uint8_t> out;
    for (uint32_t y = y0; y < y0 + rows && y < static_cast<uint32_t>(h); ++y)
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t* p = photo.ScanLine(static_cast<int32_t>(y)) + x * 3;
        out.insert(out.end(), {p[2], p[1], p[0]});
      }
    return out;
  };
  auto deflate = [](const std::vector<uint8_t>& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(size);
    return out;
  };
  auto strips = [&](uint32_t rows, bool compressed) {
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t y = 0; y < static_cast<uint32_t>(h); y += rows)
      out.push_back(compressed ? deflate(rgb(y, rows)) : rgb(y, rows));
    return out;
  };
  test::TTiffBuilder stored;
  stored.Picture(w, h, 3, 8, 2).Tag(278, kLong, {64}).Strips(strips(64, false));
  test::WriteFile(dir / "stored.tif", stored.Build());
  // Strips of 16 rows: strip 20 is cut in half, the second half of strip 40
  // is noise.
  std::vector<std::vector<uint8_t>> damaged = strips(16, true);
  damaged[20].resize(damaged[20].size() / 2);
  for (size_t i = damaged[40].size() / 2; i < damaged[40].size(); ++i) damaged[40][i] = static_cast<uint8_t>(i * 37);
  test::TTiffBuilder broken;
  broken.Picture(w, h, 3, 8, 2, 8).Tag(278, kLong, {16}).Strips(damaged);
  test::WriteFile(dir / "damaged.tif", broken.Build());
  test::TTiffBuilder alpha, gray, cmyk, inks;
  alpha.Picture(64, 64, 4, 8, 2).Tag(338, kShort, {2}).Strips({std::vector<uint8_t>(64 * 64 * 4, 100)});
  gray.Picture(64, 64, 1, 8, 1).Strips({std::vector<uint8_t>(64 * 64, 100)});
  cmyk.Picture(64, 64, 4, 8, 5)
      .Raw(34675, test::kUndefined, {1, 2, 3, 4}, 4)
      .Strips({std::vector<uint8_t>(64 * 64 * 4)});
  test::WriteFile(dir / "alpha.tif", alpha.Build());
  test::WriteFile(dir / "gray.tif", gray.Build());
  test::WriteFile(dir / "cmyk.tif", cmyk.Build());
  inks.Picture(64, 64, 4, 8, 5).Strips({std::vector<uint8_t>(64 * 64 * 4, 30)});
  test::WriteFile(dir / "inks.tif", inks.Build());

  std::vector<std::pair<std::string, bool>> files = {{"stored.tif", true}, {"damaged.tif", true}, {"alpha.tif", false},
                                                     {"gray.tif", false},  {"cmyk.tif", false},   {"inks.tif", true}};
  if (test::FindProgram("tiffcp").empty()) {
    std::cout << test::kNoTiffcp << " (the files it writes)\n";
  } else {
    const std::pair<const char*, std::vector<std::string>> written[] = {
        {"zip16.tif", {"-c", "zip", "-r", "16"}},
        {"lzw.tif", {"-c", "lzw:2", "-r", "16"}},
        {"zip1.tif", {"-c", "zip", "-r", "1"}},
        {"tiles.tif", {"-c", "zip", "-t", "-w", "256", "-l", "128"}}};
    for (const auto& [name, args] : written)
      if (test::Tiffcp(args, dir / "stored.tif", dir / name)) files.emplace_back(name, true);
  }

  struct TThreads {
    TThreads() { TTIFFGraphic::SetDecodeThreads(3); }
    ~TThreads() { TTIFFGraphic::SetDecodeThreads(0); }
  } threads;
  for (const auto& [name, fed] : files) {
    SCOPED_TRACE(name);
    ExpectRowsHandedOnAsDrawn(dir / name, fed);
  }
  // The strip cut short keeps its first rows; the rest of them are white.
  const TBitmap damagedDrawn = test::LoadAndDraw(dir / "damaged.tif");
  const auto row = [&](const TBitmap& b, int32_t y) {
    return std::vector<uint8_t>(b.ScanLine(y), b.ScanLine(y) + 3 * w);
  };
  EXPECT_EQ(row(damagedDrawn, 20 * 16), row(photo, 20 * 16));
  EXPECT_EQ(row(damagedDrawn, 20 * 16 + 15), std::vector<uint8_t>(3 * w, 255));
  EXPECT_NE(row(damagedDrawn, 40 * 16 + 15), row(photo, 40 * 16 + 15));
  EXPECT_EQ(row(damagedDrawn, h - 1), row(photo, h - 1));
}

// A JPEG decodes while it draws; its colour rows are handed on as they come
// out of the library, so that the encoder follows on another thread. Each row
// handed on holds its final pixels and the squeeze gives the bytes of
// encoding the drawn raster afterwards (baseline, progressive and 4:4:4
// sources, and a file cut short, whose missing rows the library fills).
TEST_F(Squeeze, JpegRowsAreEncodedWhileTheyDecode) {
  const TBitmap photo = test::PatternBitmap(1001, 677, TPixelFormat::pf24bit, 7);
  TJpegEncodeSettings progressive, full;
  progressive.progressive = true;
  full.sampling = TChromaSampling::cs444;
  std::vector<uint8_t> cut = EncodeJpeg(photo, 90);
  cut.resize(cut.size() * 2 / 3);
  const std::pair<std::string, std::vector<uint8_t>> files[] = {{"baseline.jpg", EncodeJpeg(photo, 90)},
                                                                {"progressive.jpg", EncodeJpeg(photo, 80, progressive)},
                                                                {"full.jpg", EncodeJpeg(photo, 95, full)},
                                                                {"cut.jpg", cut}};
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const fs::path file = dir / name;
    test::WriteFile(file, bytes);
    ExpectRowsHandedOnAsDrawn(file, true);
  }
}

// Streamed rows give the bytes of the whole-raster squeeze, for readers whose
// rows stream (JPEG, PNG, pixel map, TIFF strips, stored and compressed, whole
// or damaged, Targa but for bottom-up run-length rows, GIF first frames but
// interlaced ones; taller than the band the reader may run ahead) and for
// those whose rows do not (a 32-bit bitmap, TIFF tiles, bottom-up run-length
// Targa, an interlaced GIF). The held picture then holds those
// bytes, no raster. A PNG whose transparency comes after its rows streamed
// them for nothing: the squeeze starts again with the whole raster.
TEST_F(Squeeze, StreamedRowsGiveTheSameBytes) {
  const TBitmap photo = test::PatternBitmap(701, 4003, TPixelFormat::pf24bit, 11);
  test::WriteFile(dir / "photo.jpg", EncodeJpeg(photo, 90));
  WriteRasterFile(photo, dir / "photo.png");
  WriteRasterFile(photo, dir / "photo.ppm");
  // TIFF strips of 32 rows, stored; in the damaged copy strip 10 is cut in
  // half (its last rows white, the row the data ends in white from there)
  // and strip 30 has no data at all (white).
  std::vector<std::vector<uint8_t>> strips;
  for (int32_t y0 = 0; y0 < photo.Height(); y0 += 32) {
    std::vector<uint8_t>& strip = strips.emplace_back();
    for (int32_t y = y0; y < std::min(y0 + 32, photo.Height()); ++y)
      for (int32_t x = 0; x < photo.Width(); ++x) {
        const uint8_t* p = photo.ScanLine(y) + 3 * x;
        strip.insert(strip.end(), {p[2], p[1], p[0]});
      }
  }
  test::TTiffBuilder stored;
  stored.Picture(701, 4003, 3, 8, 2).Tag(278, test::kLong, {32}).Strips(strips);
  test::WriteFile(dir / "stored.tif", stored.Build());
  strips[10].resize(strips[10].size() / 2 + 100);
  strips[30].clear();
  test::TTiffBuilder damaged;
  damaged.Picture(701, 4003, 3, 8, 2).Tag(278, test::kLong, {32}).Strips(strips);
  test::WriteFile(dir / "damaged.tif", damaged.Build());
  // Targa, its rows stored or in raw packets of up to 128 pixels, top-down
  // or bottom-up; a run-length file cut short has white rows after its data.
  const auto targa = [&](bool topDown, bool rle) {
    const int32_t w = photo.Width(), h = photo.Height();
    std::vector<uint8_t> out = {0,
                                0,
                                static_cast<uint8_t>(rle ? 10 : 2),
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                static_cast<uint8_t>(w),
                                static_cast<uint8_t>(w >> 8),
                                static_cast<uint8_t>(h),
                                static_cast<uint8_t>(h >> 8),
                                24,
                                static_cast<uint8_t>(topDown ? 0x20 : 0)};
    for (int32_t i = 0; i < h; ++i) {
      const uint8_t* row = photo.ScanLine(topDown ? i : h - 1 - i);
      for (int32_t x = 0; x < w; x += 128) {
        const int32_t n = std::min(128, w - x);
        if (rle) out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), row + 3 * x, row + 3 * (x + n));
      }
    }
    return out;
  };
  const std::tuple<const char*, bool, bool> targas[] = {
      {"down.tga", true, false}, {"up.tga", false, false}, {"downrle.tga", true, true}, {"uprle.tga", false, true}};
  for (const auto& [name, topDown, rle] : targas) {
    SCOPED_TRACE(name);
    test::WriteFile(dir / name, targa(topDown, rle));
    const TBitmap drawn = test::LoadAndDraw(dir / name);
    ASSERT_EQ(drawn.Height(), photo.Height());
    for (int32_t y = 0; y < photo.Height(); ++y)
      ASSERT_TRUE(std::equal(photo.ScanLine(y), photo.ScanLine(y) + 3 * photo.Width(), drawn.ScanLine(y))) << y;
  }
  std::vector<uint8_t> cut = targa(true, true);
  cut.resize(cut.size() / 2);
  test::WriteFile(dir / "cut.tga", cut);
  {
    const TBitmap drawn = test::LoadAndDraw(dir / "cut.tga");
    const int32_t y = photo.Height() / 2 + 2, last = photo.Height() - 1;
    EXPECT_TRUE(std::equal(photo.ScanLine(10), photo.ScanLine(10) + 3 * photo.Width(), drawn.ScanLine(10)));
    EXPECT_EQ(std::vector<uint8_t>(drawn.ScanLine(y), drawn.ScanLine(y) + 3 * photo.Width()),
              std::vector<uint8_t>(3 * photo.Width(), 255));
    EXPECT_EQ(std::vector<uint8_t>(drawn.ScanLine(last), drawn.ScanLine(last) + 3 * photo.Width()),
              std::vector<uint8_t>(3 * photo.Width(), 255));
  }
  TBitmap wide = photo;
  wide.SetPixelFormat(TPixelFormat::pf32bit);
  const uint32_t w = 300, h = 2000;
  std::vector<uint16_t> samples(size_t{w} * h * 3);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i / 3 % 7 == 0 ? 0 : i % 251);
  test::WriteFile(
      dir / "late.png",
      pngtest::Concat({pngtest::Signature(), pngtest::Ihdr(w, h, 8, 2),
                       pngtest::Chunk("IDAT", pngtest::Deflate(pngtest::RawImage(samples, w, h, 2, 8, false))),
                       pngtest::Chunk("tRNS", {0, 0, 0, 0, 0, 0}), pngtest::Chunk("IEND", {})}));
  TSqueezeOptions streamed;
  streamed.streamRows = true;
  std::vector<std::pair<fs::path, bool>> files = {{dir / "photo.jpg", true},
                                                  {dir / "photo.png", true},
                                                  {dir / "photo.ppm", true},
                                                  {dir / "stored.tif", true},
                                                  {dir / "damaged.tif", true},
                                                  {dir / "down.tga", true},
                                                  {dir / "up.tga", true},
                                                  {dir / "downrle.tga", true},
                                                  {dir / "uprle.tga", false},
                                                  {dir / "cut.tga", true},
                                                  {SaveBmp(wide, "photo32.bmp"), false},
                                                  {dir / "late.png", false}};
  if (test::FindProgram("tiffcp").empty()) {
    std::cout << test::kNoTiffcp << " (the compressed TIFF files)\n";
  } else {
    // LZW with the predictor in strips of 16 rows (decoded on several
    // threads), deflate in one strip (decoded a piece at a time), and tiles.
    const std::tuple<const char*, std::vector<std::string>, bool> written[] = {
        {"lzw.tif", {"-c", "lzw:2", "-r", "16"}, true},
        {"zip1.tif", {"-c", "zip", "-r", "4003"}, true},
        {"tiles.tif", {"-c", "zip", "-t", "-w", "256", "-l", "256"}, false}};
    for (const auto& [name, args, streams] : written)
      if (test::Tiffcp(args, dir / "stored.tif", dir / name)) files.emplace_back(dir / name, streams);
  }
  if (const std::string missing = test::MissingTools({"convert-im6.q16", "pillow"}); !missing.empty()) {
    std::cout << "needs " << missing << " (imagemagick, python3-pil) for the GIF files\n";
  } else {
    // GIF: the photo in 256 colours; a part of it at an offset on a larger
    // screen; interlaced (its rows keep the raster); in 64 colours with a
    // transparent one (white); the first and last of them cut in half (the
    // rows after the data in the fill index: colour 0, or transparent).
    const std::string ppm = (dir / "photo.ppm").string();
    test::RunImageMagick({ppm, (dir / "photo.gif").string()});
    test::RunImageMagick(
        {ppm, "-crop", "500x3000+0+0", "+repage", "-page", "701x4003+100+500", (dir / "offset.gif").string()});
    test::RunImageMagick({ppm, "-interlace", "GIF", (dir / "interlaced.gif").string()});
    test::RunPillow(R"(
import sys
from PIL import Image
Image.open(sys.argv[1]).quantize(64).save(sys.argv[2], transparency=5, interlace=False)
)",
                    {ppm, (dir / "transparent.gif").string()});
    for (const char* name : {"photo.gif", "transparent.gif"}) {
      std::vector<uint8_t> bytes = test::ReadFile(dir / name);
      bytes.resize(bytes.size() / 2);
      test::WriteFile(dir / (std::string("cut-") + name), bytes);
    }
    for (const char* name : {"photo.gif", "offset.gif", "transparent.gif", "cut-photo.gif", "cut-transparent.gif"})
      files.emplace_back(dir / name, true);
    files.emplace_back(dir / "interlaced.gif", false);
  }
  // An animation whose first frame covers the screen streams that frame;
  // one whose later frame makes the screen larger streamed rows of the wrong
  // size: the squeeze starts again with the whole raster.
  const giftest::TBytes indices = test::ReadFile(dir / "photo.ppm");
  const auto frame = [&](size_t offset, int32_t width, int32_t height) {
    return giftest::TBytes(indices.end() - static_cast<ptrdiff_t>(offset + size_t(width) * height),
                           indices.end() - static_cast<ptrdiff_t>(offset));
  };
  giftest::TGifBuilder animated, grown;
  animated.Header(300, 200, giftest::Gray(256)).Image(0, 0, 300, 200, frame(0, 300, 200));
  animated.Control(1, 10).Image(20, 20, 100, 50, frame(100000, 100, 50)).Trailer();
  grown.Header(300, 200, giftest::Gray(256)).Image(0, 0, 300, 200, frame(0, 300, 200));
  grown.Control(1, 10).Image(250, 180, 100, 50, frame(100000, 100, 50)).Trailer();
  test::WriteFile(dir / "animated.gif", animated.bytes);
  test::WriteFile(dir / "grown.gif", grown.bytes);
  files.emplace_back(dir / "animated.gif", true);
  files.emplace_back(dir / "grown.gif", false);
  for (const auto& [file, streams] : files) {
    SCOPED_TRACE(file.filename().string());
    const std::vector<uint8_t> expected = EncodeJpeg(test::LoadAndDraw(file), 50);
    TPicture held, display;
    std::vector<std::string> warnings;
    const int64_t size = SqueezeFile(file, held, &display, 50, streamed, &warnings);
    ASSERT_EQ(std::vector<uint8_t>(Jpeg(display).Data().begin(), Jpeg(display).Data().end()), expected);
    EXPECT_EQ(size, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(Jpeg(held).Width(), Jpeg(display).Width());
    // Streamed: the held picture holds the bytes shown; otherwise its raster.
    EXPECT_EQ(Jpeg(held).HasBitmap(), !streams);
    EXPECT_EQ(Jpeg(held).SharesDataWith(Jpeg(display)), streams);
  }
}

TEST_F(Squeeze, EmptyPictureEncodesToZeroBytes) {
  TJPEGImage held;
  TBitmap empty;
  empty.SetSize(0, 0);
  held.Assign(empty);
  TPicture display;
  EXPECT_EQ(EncodeToView(held, display, 50), 0);
  EXPECT_EQ(FormatKB(0, '.'), "0.00KB");
}

// A picture without pixels encodes to nothing, whatever its other side: the
// size limit of the encoder never sees it.
TEST_F(Squeeze, ZeroAreaPictureEncodesToNothingEvenWithALongSide) {
  const struct { uint16_t width, height; } cases[] = {{0, 65535}, {65535, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    // A true-colour Targa header and no pixels.
    test::WriteFile(dir / "empty.tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(c.width),
                                        static_cast<uint8_t>(c.width >> 8), static_cast<uint8_t>(c.height),
                                        static_cast<uint8_t>(c.height >> 8), 24, 0});
    TPicture held, display;
    EXPECT_EQ(SqueezeFile(dir / "empty.tga", held, &display, 50), 0);
    ASSERT_NE(held.Graphic(), nullptr);
    EXPECT_EQ(Jpeg(display).Data().size(), 0u);
  }
  // One pixel wide is over the limit all the same.
  std::vector<uint8_t> thin = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xFF, 0xFF, 24, 0};
  thin.resize(thin.size() + 65535 * 3, 0x80);
  test::WriteFile(dir / "thin.tga", thin);
  TPicture held, display;
  EXPECT_THROW(SqueezeFile(dir / "thin.tga", held, &display, 50), EJPEGError);
}

TEST_F(Squeeze, TransparentIconPixelsComeOutWhite) {
  // A 2x1 32-bit icon: left pixel opaque red, right pixel fully transparent.
  std::vector<uint8_t> ico = {0, 0, 1, 0, 1, 0, 2, 1, 0, 0, 1, 0, 32, 0, 48, 0, 0, 0, 22, 0, 0, 0};
  const uint8_t header[] = {40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0};
  ico.insert(ico.end(), header, header + 16);
  ico.resize(ico.size() + 24, 0);
  ico.insert(ico.end(), {0, 0, 255, 255, 9, 9, 9, 0});  // BGRA pixels
  ico.insert(ico.end(), {0x40, 0, 0, 0});               // AND mask: right pixel masked
  test::WriteFile(dir / "dot.ico", ico);
  TPicture held, display;
  SqueezeFile(dir / "dot.ico", held, &display, 90);
  const test::TRgbImage rgb = test::ToRgb(Jpeg(held).Bitmap());
  EXPECT_EQ(std::vector<uint8_t>(rgb.rgb.begin(), rgb.rgb.end()), (std::vector<uint8_t>{255, 0, 0, 255, 255, 255}));
}

TEST(Naming, ChangeExtUsesTheLastDotOfTheName) {
  EXPECT_EQ(ChangeExt("/pics/photo.png", ".jpg"), fs::path("/pics/photo.jpg"));
  EXPECT_EQ(ChangeExt("/pics/scan", ".jpg"), fs::path("/pics/scan.jpg"));
  EXPECT_EQ(ChangeExt("/my.pics/scan", ".jpg"), fs::path("/my.pics/scan.jpg"));
  EXPECT_EQ(ChangeExt("/pics/a.b.tiff", ".jpg"), fs::path("/pics/a.b.jpg"));
}

TEST(Naming, NumberedNameTakesTheFirstFreeNumber) {
  test::TTempDir dir;
  const fs::path src = dir / "photo.png";
  EXPECT_EQ(NumberedJpegName(src, ".jpg"), dir / "photo.jpg");
  test::WriteFile(dir / "photo.jpg", {1});
  EXPECT_EQ(NumberedJpegName(src, ".jpg"), dir / "photo[1].jpg");
  test::WriteFile(dir / "photo[1].jpg", {1});
  EXPECT_EQ(NumberedJpegName(src, ".jpg"), dir / "photo[2].jpg");
}

// NAME.jpg is taken by any directory entry but a folder, looked at as the
// entry itself: a symlink that points nowhere, or at a folder, is taken too.
TEST(Naming, NumberedNameCountsEveryEntryButAFolderAsTaken) {
  test::TTempDir dir;
  const fs::path src = dir / "photo.png";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* expected;
  } cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "photo.jpg"},
      {"a regular file", [](const fs::path& p) { test::WriteFile(p, {1}); }, "photo[1].jpg"},
      {"a dangling symlink", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere.jpg", p); }, "photo[1].jpg"},
      {"a symlink to a folder",
       [&](const fs::path& p) {
         fs::create_directory(dir / "sub");
         fs::create_directory_symlink(dir / "sub", p);
       },
       "photo[1].jpg"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "photo[1].jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir.Path())) fs::remove_all(e.path());
    c.make(dir / "photo.jpg");
    EXPECT_EQ(NumberedJpegName(src, ".jpg"), dir / c.expected);
  }
}

TEST(Naming, SizesInKilobytes) {
  EXPECT_EQ(FormatKB(153600, '.'), "150.00KB");
  EXPECT_EQ(FormatKB(1000, '.'), "0.98KB");
  EXPECT_EQ(FormatKB(1000, ','), "0,98KB");
  EXPECT_EQ(FormatKB(1024LL * 1024 * 1024 * 5, '.'), "5242880.00KB");
  EXPECT_EQ(SourceFileSize("/nonexistent/kelprix/file"), 0);
}

}  // namespace
}  // namespace kelprix
