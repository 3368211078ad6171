// The common reader base: image properties, Assign, the header probes, the
// load skeleton's progress notifications and its failure state.
#include "formats/readerbase.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <tuple>

#include "formats/pending.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/pcx.h"
#include "readers/targa.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

// A reader whose header fills the arrays, to see the base release them.
class TProbeReader : public TReaderGraphic {
 public:
  // The probe reports the base class's descriptor as its own class.
  const TGraphicClass& ClassType() const override { return TReaderGraphic::StaticClass(); }
  void LoadFromStream(TStream&) override {}
  // The base fetch runs first and the arrays and scalars are filled after it, so the true result
  // and the three strip rows show the override ran; CallBaseFetch must then empty them again.
  bool FetchImageProperties(TStream& stream, uint32_t index) override {
    TReaderGraphic::FetchImageProperties(stream, index);
    fImageProperties.StripRows = {1, 2, 3};
    fImageProperties.JpegTableData = {9};
    fImageProperties.ImageWidth = 7;
    fImageProperties.Gamma = 2.0f;
    return true;
  }
  // Calls only the base fetch, not the override, so the test sees exactly what the base resets.
  void CallBaseFetch(TStream& stream) { TReaderGraphic::FetchImageProperties(stream, 0); }
};

// A 24-bit stored Targa of `rows` rows, 2 pixels wide, top row first.
std::vector<uint8_t> SmallTarga(int rows) {
  // An 18-byte Targa header: image type 2 (uncompressed true colour), width 2 in bytes 12 and 13,
  // height in byte 14 (so rows must stay below 256), 24 bits per pixel in byte 16, and descriptor
  // 0x20 for top row first.
  std::vector<uint8_t> file = {0, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0, 2, 0, static_cast<uint8_t>(rows), 0, 24, 0x20};
  // Pixel bytes count 0, 1, 2 and so on; a row is 2 pixels of 3 bytes, so row 1 starts with the
  // value 6.
  for (int i = 0; i < rows * 6; ++i) file.push_back(static_cast<uint8_t>(i));
  return file;
}

TEST(ReaderBase, BaseFetchClearsEverythingButGamma) {
  TMemoryStream stream;
  TProbeReader reader;
  EXPECT_TRUE(reader.FetchImageProperties(stream, 0));
  EXPECT_EQ(reader.ImageProperties().StripRows.size(), 3u);
  reader.CallBaseFetch(stream);
  // After the base fetch the properties equal a default TImageProperties; Gamma is back to 1.0,
  // not the probe's 2.0.
  EXPECT_EQ(reader.ImageProperties(), TImageProperties{});
  EXPECT_FLOAT_EQ(reader.ImageProperties().Gamma, 1.0f);
  EXPECT_TRUE(reader.ImageProperties().StripRows.empty());
  EXPECT_TRUE(reader.ImageProperties().JpegTableData.empty());

  TTargaGraphic targa;
  // Called directly on a real reader with an empty stream, the base fetch returns false.
  EXPECT_FALSE(targa.TReaderGraphic::FetchImageProperties(stream, 0));
  // The base accepts no stream; every reader brings its own probe.
  TMemoryStream some(SmallTarga(1));
  // TProbeReader inherits the base probe, so even a valid Targa is refused, while TTargaGraphic's
  // own probe accepts it.
  EXPECT_FALSE(reader.AcceptsStream(some));
  EXPECT_TRUE(targa.AcceptsStream(some));
}

TEST(ReaderBase, AssignCopiesPropertiesOnlyFromReaders) {
  TMemoryStream stream(SmallTarga(3));
  TTargaGraphic loaded;
  loaded.LoadFromStream(stream);
  ASSERT_EQ(loaded.ImageProperties().ImageHeight, 3u);

  TTargaGraphic fromReader;
  fromReader.Assign(loaded);
  EXPECT_EQ(fromReader.ImageProperties(), loaded.ImageProperties());
  EXPECT_EQ(fromReader.Height(), 3);

  TTargaGraphic fromBitmap;
  fromBitmap.Assign(loaded);
  const TBitmap plain = test::PatternBitmap(5, 4);
  fromBitmap.Assign(plain);
  EXPECT_EQ(fromBitmap.ImageProperties(), loaded.ImageProperties());  // kept
  EXPECT_EQ(fromBitmap.Width(), 5);
  EXPECT_EQ(fromBitmap.Height(), 4);

  // Clone goes through the class's virtual constructor and Assign.
  const std::unique_ptr<TGraphic> copy = loaded.Clone();
  EXPECT_EQ(&copy->ClassType(), &TTargaGraphic::StaticClass());
  EXPECT_EQ(static_cast<TTargaGraphic&>(*copy).ImageProperties(), loaded.ImageProperties());
}

// Counts the entries in /proc/self/fd, which include "." and ".." and the descriptor the open
// directory holds; these extras are the same on every call, so only a difference between two
// counts means anything.
size_t OpenFiles() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(ReaderBase, AcceptsFileLeavesNoFileOpen) {
  test::TTempDir dir;
  test::PatternBitmap(3, 2).SaveToFile(dir / "other.bmp");
  test::WriteFile(dir / "small.tga", SmallTarga(2));
  TTargaGraphic targa;
  const size_t before = OpenFiles();
  EXPECT_FALSE(targa.AcceptsFile(dir / "other.bmp"));
  EXPECT_TRUE(targa.AcceptsFile(dir / "small.tga"));
  EXPECT_EQ(OpenFiles(), before);
  // A missing file throws EFOpenError, and the count after it shows the failed open keeps no
  // descriptor.
  EXPECT_THROW(targa.AcceptsFile(dir / "missing.tga"), EFOpenError);
  EXPECT_EQ(OpenFiles(), before);
}

TEST(ReaderBase, FailedHeaderLeavesAnEmptyImage) {
  // Pixel size 12: the Color manager refuses the sample count before any size is set.
  std::vector<uint8_t> file = SmallTarga(2);
  // Byte 16 is the pixel size; 12 makes the load fail before any width or height is set.
  file[16] = 12;
  TMemoryStream stream(file);
  TTargaGraphic targa;
  // Starting from a 4 by 4 image shows that the failed load empties the graphic rather than
  // keeping the old picture.
  targa.Assign(test::PatternBitmap(4, 4));
  try {
    targa.LoadFromStream(stream);
    FAIL();
  } catch (const EColorConversionError& e) {
    EXPECT_STREQ(e.what(), msg::kSampleCountInvalid);
  }
  EXPECT_EQ(targa.Width(), 0);
  EXPECT_EQ(targa.Height(), 0);
  EXPECT_TRUE(targa.Empty());
}

TEST(ReaderBase, ProgressStagesTextsAndPercents) {
  using TEvent = std::tuple<TProgressStage, int, bool, TRect, std::string>;
  std::vector<TEvent> events;
  TMemoryStream stream(SmallTarga(10));
  TTargaGraphic targa;
  targa.OnProgress = [&](TGraphic&, TProgressStage stage, uint8_t percent, bool redraw, const TRect& rect,
                         const std::string& text) { events.emplace_back(stage, percent, redraw, rect, text); };
  targa.LoadFromStream(stream);
  // 14 events: Preparing starts and ends (2), Transfering starts (1), one running event for each
  // of the 10 rows, then one ending.
  ASSERT_EQ(events.size(), 14u);
  const auto S = TProgressStage::psStarting, R = TProgressStage::psRunning, E = TProgressStage::psEnding;
  // The starting rectangle is the image width, 2, by one row.
  EXPECT_EQ(events[0], TEvent(S, 0, false, Rect(0, 0, 2, 1), "Preparing..."));
  EXPECT_EQ(std::get<0>(events[1]), E);
  EXPECT_EQ(events[2], TEvent(S, 0, false, Rect(0, 0, 2, 1), "Transfering..."));
  for (int r = 0; r < 10; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(std::get<0>(events[3 + r]), R);
    // The percent is given before row r is done: r*100/10, so the last row reports 90.
    EXPECT_EQ(std::get<1>(events[3 + r]), r * 10);  // 0 .. 90, never 100
    EXPECT_TRUE(std::get<2>(events[3 + r]));
    // Each running event's rectangle covers only row r.
    EXPECT_EQ(std::get<3>(events[3 + r]), Rect(0, r, 2, r + 1));
  }
  EXPECT_EQ(std::get<0>(events[13]), E);
  EXPECT_EQ(std::get<1>(events[13]), 0);
}

TEST(ReaderBase, OffsetsCountFromWhereTheLoadStarted) {
  // 37 junk bytes lie before the Targa and 5 after it; the stream starts at 37, inside the data.
  std::vector<uint8_t> bytes(37, 0xAB);
  const std::vector<uint8_t> targa = SmallTarga(2);
  bytes.insert(bytes.end(), targa.begin(), targa.end());
  bytes.resize(bytes.size() + 5, 0xCD);
  TMemoryStream stream(bytes);
  stream.SetPosition(37);
  TTargaGraphic reader;
  reader.LoadFromStream(stream);
  // BasePosition holds the stream position at which the load began, so the file's offsets are read
  // from byte 37.
  EXPECT_EQ(reader.BasePosition(), 37);
  EXPECT_EQ(reader.Width(), 2);
  // The first byte of row 1 is 6, as SmallTarga numbers its pixel bytes.
  EXPECT_EQ(reader.ScanLine(1)[0], 6);
}

TEST(ReaderBase, ErrorRoutinesAndClassTree) {
  try {
    // The format name goes into the message text; the second call also fills in the unsupported
    // feature.
    TReaderGraphic::RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatPCX);
    FAIL();
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), "Cannot load image. Invalid or unexpected PCX or SCR image format.");
  }
  try {
    TReaderGraphic::RaiseFormatError(msg::kReaderNotSupported, "Compression scheme 7", msg::kFormatTIFF);
    FAIL();
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), "Cannot load image. Compression scheme 7 not supported for TIF/TIFF files.");
  }
  EXPECT_THROW(TReaderGraphic::RaiseGraphicError(msg::kReaderCriticalChunk), EInvalidGraphic);
  // The pending lookup returns the same class descriptor as TReaderGraphic.
  EXPECT_EQ(&pending::ReaderGraphic(), &TReaderGraphic::StaticClass());
  EXPECT_TRUE(TTargaGraphic::StaticClass().InheritsFrom(TReaderGraphic::StaticClass()));
  EXPECT_TRUE(TReaderGraphic::StaticClass().InheritsFrom(TBitmap::StaticClass()));
  EXPECT_TRUE(TPCXGraphic::StaticClass().InheritsFrom(TReaderGraphic::StaticClass()));
}

}  // namespace
}  // namespace kelprix
