// LZW decoding of frame data: every code size, interlacing, sub-block
// layouts, full tables, and data that is short, long or corrupt.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <thread>

#include "gif/gif_test_util.h"
#include "gif/gifcodec.h"
#include "platform/exceptions.h"
#include "platform/messages.h"

namespace kelprix {
namespace {

using namespace giftest;

TBytes Indices(const TGIFSubImage& frame) {
  return TBytes(frame.PixelData(), frame.PixelData() + frame.PixelDataSize());
}

TBytes RandomIndices(size_t count, int values, uint32_t seed, int runLength = 1) {
  std::mt19937 random(seed);
  TBytes out;
  while (out.size() < count) {
    const auto v = static_cast<uint8_t>(random() % static_cast<uint32_t>(values));
    const size_t run = 1 + random() % static_cast<uint32_t>(runLength);
    for (size_t i = 0; i < run && out.size() < count; ++i) out.push_back(v);
  }
  return out;
}

TEST(GifLzw, RoundTripsEveryCodeSizeLayoutAndTableState) {
  struct TCase {
    int codeSize, width, height;
    bool interlaced;
    size_t blockSize;
    bool clearWhenFull;
    int runLength;
  };
  const TCase cases[] = {
      {2, 7, 5, false, 255, true, 1},      {2, 16, 16, false, 255, true, 3},     {3, 9, 9, true, 1, true, 2},
      {4, 33, 7, false, 17, true, 1},      {5, 20, 20, true, 255, true, 4},      {6, 64, 3, false, 2, true, 1},
      {7, 50, 50, false, 255, true, 8},    {8, 200, 150, false, 255, true, 1},   {8, 200, 150, true, 255, true, 5},
      {8, 300, 300, false, 255, false, 1}, {2, 400, 200, false, 255, false, 50}, {8, 1, 1000, true, 3, true, 1},
      {9, 40, 30, false, 255, true, 2},    {10, 64, 64, true, 255, true, 1},     {11, 100, 100, false, 255, true, 3},
      {11, 120, 90, false, 255, false, 1},
  };
  uint32_t seed = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "code size " << c.codeSize << ", " << c.width << " x " << c.height
                                    << (c.interlaced ? " interlaced" : "") << ", blocks of " << c.blockSize
                                    << (c.clearWhenFull ? "" : ", table never cleared"));
    const int values = std::min(1 << c.codeSize, 256);
    const TBytes indices = RandomIndices(static_cast<size_t>(c.width) * c.height, values, seed++, c.runLength);
    TBytes order = indices;
    if (c.interlaced) {
      order.clear();
      for (int row : InterlaceOrder(c.height))
        order.insert(order.end(), indices.begin() + row * c.width, indices.begin() + (row + 1) * c.width);
    }
    TGifBuilder b;
    b.Header(c.width, c.height, Gray(256));
    b.Descriptor(0, 0, c.width, c.height, {}, c.interlaced);
    b.Raw({static_cast<uint8_t>(c.codeSize)});
    b.Raw(SubBlocks(PackCodes(LzwCodes(order, c.codeSize, c.clearWhenFull)), c.blockSize));
    b.Comment("after").Trailer();
    const auto loaded = Load(b.bytes);
    ASSERT_EQ(loaded->gif->Images().Count(), 2u);
    EXPECT_EQ(Indices(loaded->gif->Images()[0]), indices);
    EXPECT_TRUE(loaded->warnings.empty());
  }
}

TEST(GifLzw, SmallestFrame) {
  // Code size 2: clear, 1, end. The next block is read where it should be.
  TGifBuilder b;
  b.Header(1, 1, Gray(4)).Codes(0, 0, 1, 1, 2, {{4, 3}, {1, 3}, {5, 3}}).Comment("next").Trailer();
  const auto loaded = Load(b.bytes);
  ASSERT_EQ(loaded->gif->Images().Count(), 2u);
  EXPECT_EQ(Indices(loaded->gif->Images()[0]), TBytes{1});
  EXPECT_TRUE(loaded->warnings.empty());
}

TEST(GifLzw, CodeSizesFromTwelveOnAreReadAsEight) {
  const TBytes indices = RandomIndices(60, 256, 7);
  for (uint8_t size : {12, 13, 255}) {
    SCOPED_TRACE(int{size});
    TGifBuilder b;
    b.Header(10, 6, Gray(256)).Descriptor(0, 0, 10, 6).Raw({size}).Raw(SubBlocks(PackCodes(LzwCodes(indices, 8))));
    EXPECT_EQ(Indices(Load(b.Trailer().bytes)->gif->Images()[0]), indices);
  }
}

TEST(GifLzw, InterlacedRowsAreEachFilledOnceInPassOrder) {
  for (int height : {1, 2, 3, 5, 8, 9, 17}) {
    SCOPED_TRACE(height);
    // Each row holds its own number: the rows arrive in pass order.
    TBytes indices;
    for (int row = 0; row < height; ++row) indices.insert(indices.end(), 3, static_cast<uint8_t>(row));
    TGifBuilder b;
    b.Header(3, height, Gray(32)).Image(0, 0, 3, height, indices, 5, {}, true).Trailer();
    EXPECT_EQ(Indices(Load(b.bytes)->gif->Images()[0]), indices);
  }
}

TEST(GifLzw, CodeOfTheNextFreeEntryRepeatsThePreviousString) {
  // Code size 2 (clear 4, end 5): 1, then 6 (not in the table yet) = "1 1".
  TGifBuilder b;
  b.Header(3, 1, Gray(4)).Codes(0, 0, 3, 1, 2, {{4, 3}, {1, 3}, {6, 3}, {5, 3}}).Trailer();
  EXPECT_EQ(Indices(Load(b.bytes)->gif->Images()[0]), (TBytes{1, 1, 1}));
}

TEST(GifLzw, ShortDataLeavesTheFillValueAndWarns) {
  // Code size 3 (clear 8): three of six pixels in exactly two bytes, then the
  // zero-size block.
  const std::vector<TCode> codes = {{8, 4}, {1, 4}, {2, 4}, {3, 4}};
  for (int transparent : {-1, 5}) {
    SCOPED_TRACE(transparent);
    TGifBuilder b;
    b.Header(3, 2, Gray(8)).Control(1, 0, transparent).Codes(0, 0, 3, 2, 3, codes).Trailer();
    const auto loaded = Load(b.bytes);
    const uint8_t fill = transparent < 0 ? 0 : static_cast<uint8_t>(transparent);
    EXPECT_EQ(Indices(loaded->gif->Images()[0]), (TBytes{1, 2, 3, fill, fill, fill}));
    EXPECT_EQ(loaded->warnings, std::vector<std::string>{msg::kGifUnderrun});
  }
  // The same in an interlaced frame of four rows (read as rows 0, 2, 1, 3).
  TGifBuilder b;
  b.Header(1, 4, Gray(8)).Control(1, 0, 5).Codes(0, 0, 1, 4, 3, codes, {}, true).Trailer();
  EXPECT_EQ(Indices(Load(b.bytes)->gif->Images()[0]), (TBytes{1, 3, 2, 5}));
}

TEST(GifLzw, SubBlockLongerThanTheFileKeepsWhatItHolds) {
  TGifBuilder b;
  b.Header(4, 4, Gray(4)).Descriptor(0, 0, 4, 4).Raw({2});
  const TBytes data = PackCodes(LzwCodes({1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0}, 2));
  b.Raw({200}).Raw(TBytes(data.begin(), data.begin() + 3));
  const auto loaded = Load(b.bytes);
  const TBytes got = Indices(loaded->gif->Images()[0]);
  EXPECT_EQ(TBytes(got.begin(), got.begin() + 4), (TBytes{1, 2, 3, 0}));
  EXPECT_EQ(loaded->warnings, std::vector<std::string>{msg::kGifPrematureEnd});
}

TEST(GifLzw, DataBeyondTheFrameIsCut) {
  // Twenty pixels of data for a 2 x 2 frame, then a second frame.
  const TBytes twenty = RandomIndices(20, 4, 3);
  TGifBuilder b;
  b.Header(2, 2, Gray(4));
  b.Descriptor(0, 0, 2, 2).Raw({2}).Raw(SubBlocks(PackCodes(LzwCodes(twenty, 2)), 2));
  b.Image(0, 0, 2, 2, {3, 3, 3, 3}, 2).Trailer();
  const auto loaded = Load(b.bytes);
  ASSERT_EQ(loaded->gif->Images().Count(), 2u);
  EXPECT_EQ(Indices(loaded->gif->Images()[0]), TBytes(twenty.begin(), twenty.begin() + 4));
  EXPECT_EQ(Indices(loaded->gif->Images()[1]), (TBytes{3, 3, 3, 3}));
  EXPECT_TRUE(loaded->warnings.empty());
}

TEST(GifLzw, CodesThatNameNothingAfterAClear) {
  // The end code right after a clear ends the data; a code above it names no
  // string yet and stops decoding with a warning. Either way the pixels keep
  // their fill value and the next frame is read.
  struct TCase {
    std::vector<TCode> codes;
    std::vector<std::string> warnings;
  };
  const TCase cases[] = {{{{4, 3}, {5, 3}}, {}}, {{{4, 3}, {7, 3}, {1, 3}, {5, 3}}, {msg::kGifBadCode}}};
  for (const TCase& c : cases) {
    TGifBuilder b;
    b.Header(2, 1, Gray(4)).Codes(0, 0, 2, 1, 2, c.codes).Image(0, 0, 1, 1, {2}, 2).Trailer();
    const auto loaded = Load(b.bytes);
    ASSERT_EQ(loaded->gif->Images().Count(), 2u);
    EXPECT_EQ(Indices(loaded->gif->Images()[0]), (TBytes{0, 0}));
    EXPECT_EQ(loaded->warnings, c.warnings);
  }
}

TEST(GifLzw, CircularTablesFailTheLoad) {
  // Code size 3 (clear 8, end 9). Codes above the next free entry make
  // entries that point at themselves or at each other.
  const std::vector<TCode> self = {{8, 4}, {0, 4}, {11, 4}, {1, 4}, {11, 4}, {9, 4}};
  const std::vector<TCode> pair = {{8, 4}, {0, 4}, {12, 4}, {11, 4}, {0, 4}, {11, 4}, {9, 4}};
  for (const auto* codes : {&self, &pair}) {
    TGifBuilder b;
    b.Header(50, 1, Gray(8)).Codes(0, 0, 50, 1, 3, *codes).Trailer();
    try {
      Load(b.bytes);
      ADD_FAILURE() << "loaded";
    } catch (const GIFException& e) {
      EXPECT_STREQ(e.what(), msg::kGifCircularTable);
    }
  }
}

TEST(GifLzw, FramesTheDataCannotFillFailBeforeTheirPixelsAreTaken) {
  // 65535 x 65535 claimed, a few bytes present: no 4 GB allocation.
  TGifBuilder bomb;
  bomb.Header(1, 1, Gray(2)).Descriptor(0, 0, 65535, 65535).Raw({2, 2, 0x4C, 0x01, 0}).Trailer();
  try {
    Load(bomb.bytes);
    ADD_FAILURE() << "loaded";
  } catch (const ETruncatedData& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unexpected end of file", 0), 0u) << e.what();
  }
  // A real frame cut short keeps its first rows.
  const TBytes indices = RandomIndices(300 * 200, 256, 11);
  TGifBuilder real;
  real.Header(300, 200, Gray(256)).Image(0, 0, 300, 200, indices, 8);
  const TBytes cut(real.bytes.begin(), real.bytes.begin() + static_cast<ptrdiff_t>(real.bytes.size() / 2));
  const auto loaded = Load(cut);
  const TBytes got = Indices(loaded->gif->Images()[0]);
  EXPECT_EQ(TBytes(got.begin(), got.begin() + 300 * 50), TBytes(indices.begin(), indices.begin() + 300 * 50));
  EXPECT_EQ(loaded->warnings, std::vector<std::string>{msg::kGifPrematureEnd});
}

// The fill check is the frame's own: a file cut inside a frame keeps the
// frames before it whole and that frame as far as its data goes (the rest its
// fill value), with one warning; a frame whose whole data could never fill it
// is dropped after intact frames, which stay. Expected indices are the ones
// encoded.
TEST(GifLzw, AFrameTheDataCannotFillCostsOnlyThatFrame) {
  const TBytes first = RandomIndices(40 * 30, 256, 21);
  TGifBuilder start;
  start.Header(1000, 1000, Gray(256)).Image(0, 0, 40, 30, first, 8);
  const size_t firstEnds = start.bytes.size();

  // Cut 50 bytes into a 1000 x 1000 frame of noise.
  TGifBuilder cut = start;
  cut.Image(0, 0, 1000, 1000, RandomIndices(1000 * 1000, 256, 22), 8);
  const TBytes cutFile(cut.bytes.begin(), cut.bytes.begin() + static_cast<ptrdiff_t>(firstEnds + 10 + 1 + 50));
  // Cut right after the second frame's descriptor.
  TGifBuilder bare = start;
  bare.Descriptor(0, 0, 1000, 1000);
  // Whole data of a few bytes for a 65535 x 65535 frame, then more.
  TGifBuilder lying = start;
  lying.Descriptor(0, 0, 65535, 65535).Raw({2, 2, 0x4C, 0x01, 0}).Image(0, 0, 40, 30, first, 8).Trailer();

  const struct {
    const char* what;
    TBytes file;
    size_t frames;
  } cases[] = {
      {"cut inside the second frame's data", cutFile, 2},
      {"cut after the second frame's descriptor", bare.bytes, 2},
      {"a second frame its data could never fill", lying.bytes, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TLoaded> loaded;
    ASSERT_NO_THROW(loaded = Load(c.file));
    ASSERT_EQ(loaded->gif->Images().Count(), c.frames);
    EXPECT_EQ(Indices(loaded->gif->Images()[0]), first);
    EXPECT_EQ(loaded->warnings, std::vector<std::string>{msg::kGifPrematureEnd});
    if (c.frames == 2) {
      const TBytes second = Indices(loaded->gif->Images()[1]);
      ASSERT_EQ(second.size(), 1000u * 1000u);
      EXPECT_EQ(second.back(), 0);  // the fill value
    }
  }
  // A file whose only frame is cut right after its descriptor: a frame of
  // the fill value.
  TGifBuilder only;
  only.Header(30, 20, Gray(4)).Descriptor(0, 0, 30, 20);
  std::unique_ptr<TLoaded> loaded;
  ASSERT_NO_THROW(loaded = Load(only.bytes));
  ASSERT_EQ(loaded->gif->Images().Count(), 1u);
  EXPECT_EQ(Indices(loaded->gif->Images()[0]), TBytes(30 * 20, 0));
  EXPECT_EQ(loaded->warnings, std::vector<std::string>{msg::kGifPrematureEnd});
}

TEST(GifLzw, RandomDataNeverReadsOrWritesOutOfBounds) {
  // Any code size, any codes: decoding ends with pixels, a warning or a
  // GIF error, never anything else.
  std::mt19937 random(5);
  for (int round = 0; round < 400; ++round) {
    const int codeSize = static_cast<int>(random() % 14);
    TBytes data(1 + random() % 600);
    for (uint8_t& v : data) v = static_cast<uint8_t>(random());
    TGifBuilder b;
    b.Header(37, 23, Gray(256)).Descriptor(0, 0, 37, 23, {}, round % 2 == 1);
    b.Raw({static_cast<uint8_t>(codeSize)}).Raw(SubBlocks(data, 1 + random() % 255)).Trailer();
    try {
      const auto loaded = Load(b.bytes);
      DrawOn(*loaded->gif);
    } catch (const GIFException&) {
    }
  }
}

// While a row-feed listener takes the rows (the squeeze's encoder), the
// first frame is drawn as it decodes, in a window of indices that moves on:
// the picture draws exactly what drawing its indices afterwards gives, with
// the same warnings. Interlaced first frames keep their indices.
TEST(GifLzw, FirstFrameDrawnWhileItDecodesMatchesTheFrameDrawnAfter) {
  const std::vector<TRGB> colors = {{200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {90, 90, 90}};
  const auto frame = [](int width, int height, int values, uint32_t seed, int run = 1) {
    return RandomIndices(static_cast<size_t>(width) * height, values, seed, run);
  };
  TGifBuilder plain;
  plain.Header(400, 300, Gray(256)).Image(0, 0, 400, 300, frame(400, 300, 256, 1)).Trailer();
  // Smaller than the screen at an offset, its own table with indices past
  // its end (black), transparent pixels; a second frame.
  TGifBuilder offset;
  offset.Header(300, 200, Gray(4)).Control(1, 0, 2).Image(40, 30, 150, 100, frame(150, 100, 8, 2), 3, colors);
  offset.Image(0, 0, 10, 10, frame(10, 10, 4, 3), 2).Trailer();
  // A later frame reaches past the screen the first frame knew.
  TGifBuilder grown;
  grown.Header(120, 80, colors).Image(10, 5, 100, 70, frame(100, 70, 4, 4), 2);
  grown.Control(0, 10).Image(100, 60, 90, 50, frame(90, 50, 4, 5), 2).Trailer();
  // Data that stops early: the rest keeps the fill value (the transparent
  // index, else 0), with the underrun warning.
  TGifBuilder shortData, shortTransparent;
  std::vector<TCode> few = LzwCodes(frame(333, 10, 4, 6), 2);
  few.pop_back();  // no end code: the data just stops
  shortData.Header(333, 40, colors).Codes(0, 0, 333, 40, 2, few).Trailer();
  shortTransparent.Header(333, 40, colors).Control(0, 0, 1).Codes(0, 5, 333, 30, 2, few).Trailer();
  // A file cut inside the frame's data.
  TGifBuilder cut;
  cut.Header(500, 400, colors).Control(0, 0, 3).Image(0, 0, 500, 400, frame(500, 400, 4, 7, 3), 2);
  cut.bytes.resize(cut.bytes.size() / 2);
  // After some rows, a clear code and a code past the next free entry (the
  // table is spelled out from there until the next clear), or a code that
  // names nothing after a clear (decoding stops with a warning).
  const auto then = [&](std::vector<TCode> codes, std::initializer_list<TCode> more) {
    const int width = codes.back().width;
    codes.back() = {4, width};  // a clear code where the end code was
    codes.insert(codes.end(), more);
    return codes;
  };
  std::vector<TCode> odd = then(LzwCodes(frame(64, 20, 4, 8), 2), {{1, 3}, {11, 3}});
  const std::vector<TCode> rest = LzwCodes(frame(64, 44, 4, 9), 2);
  odd.insert(odd.end(), rest.begin(), rest.end());
  TGifBuilder oddCodes, badCode;
  oddCodes.Header(64, 64, colors).Codes(0, 0, 64, 64, 2, odd).Trailer();
  badCode.Header(64, 64, colors).Codes(0, 0, 64, 64, 2, then(LzwCodes(frame(64, 20, 4, 10), 2), {{7, 3}})).Trailer();
  // Frames of more indices than the window holds, the table never cleared:
  // strings come from entries made at the start, long gone from the window;
  // short strings of noise and long ones of runs.
  TGifBuilder noise, runs;
  noise.Header(3000, 3100, colors).Codes(0, 0, 3000, 3100, 2, LzwCodes(frame(3000, 3100, 4, 10), 2, false)).Trailer();
  runs.Header(3001, 3000, colors)
      .Codes(0, 0, 3001, 3000, 2, LzwCodes(frame(3001, 3000, 4, 11, 200), 2, false))
      .Trailer();
  TGifBuilder interlaced;
  interlaced.Header(90, 70, colors).Image(0, 0, 90, 70, frame(90, 70, 4, 12), 2, {}, true).Trailer();
  const struct {
    const char* name;
    const TBytes& bytes;
    bool drawn;
  } cases[] = {{"plain", plain.bytes, true},
               {"offset", offset.bytes, true},
               {"grown", grown.bytes, true},
               {"short", shortData.bytes, true},
               {"short transparent", shortTransparent.bytes, true},
               {"cut", cut.bytes, true},
               {"odd codes", oddCodes.bytes, true},
               {"bad code", badCode.bytes, true},
               {"noise", noise.bytes, true},
               {"runs", runs.bytes, true},
               {"interlaced", interlaced.bytes, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto after = Load(c.bytes);
    ASSERT_FALSE(after->gif->FirstFrameDrawn());
    int fed = 0;
    std::unique_ptr<TLoaded> drawing;
    {
      TRowFeedListener listener([&](const TBitmap&) { return ++fed > 0; });
      drawing = Load(c.bytes);
    }
    EXPECT_EQ(drawing->gif->FirstFrameDrawn(), c.drawn);
    EXPECT_EQ(fed, c.drawn ? 1 : 0);
    EXPECT_EQ(drawing->warnings, after->warnings);
    ASSERT_EQ(drawing->gif->Images().Count(), after->gif->Images().Count());
    const TBitmap expected = DrawOn(*after->gif), got = DrawOn(*drawing->gif);
    ASSERT_EQ(got.Width(), expected.Width());
    ASSERT_EQ(got.Height(), expected.Height());
    for (int32_t y = 0; y < got.Height(); ++y)
      ASSERT_TRUE(std::equal(got.ScanLine(y), got.ScanLine(y) + 3 * got.Width(), expected.ScanLine(y))) << y;
    TBitmap assigned;
    assigned.Assign(*drawing->gif);
    for (int32_t y = 0; y < got.Height(); ++y)
      ASSERT_TRUE(std::equal(got.ScanLine(y), got.ScanLine(y) + 3 * got.Width(), assigned.ScanLine(y))) << y;
  }
  // A listener that declines the rows leaves the frame its indices.
  TRowFeedListener declines([](const TBitmap&) { return false; });
  const auto declined = Load(plain.bytes);
  EXPECT_FALSE(declined->gif->FirstFrameDrawn());
  EXPECT_NE(declined->gif->Images()[0].PixelData(), nullptr);
}

// Damaged files (bytes changed, cut short) load and draw the same whether
// the first frame is drawn while it decodes or from its indices afterwards:
// the same error, or the same warnings and pixels.
TEST(GifLzw, DamagedFirstFramesDrawTheSameEitherWay) {
  TGifBuilder b;
  b.Header(160, 120, Gray(16)).Control(0, 0, 3);
  b.Image(10, 6, 140, 100, RandomIndices(140 * 100, 16, 21, 4), 4, Gray(8));
  b.Control(1, 5).Image(0, 0, 50, 40, RandomIndices(50 * 40, 16, 22), 4).Trailer();
  const auto outcome = [](const TBytes& bytes, bool listen) {
    std::optional<TRowFeedListener> listener;
    if (listen) listener.emplace([](const TBitmap&) { return true; });
    std::string result;
    try {
      const auto loaded = Load(bytes);
      listener.reset();
      for (const std::string& w : loaded->warnings) result += w + "\n";
      const TBitmap drawn = DrawOn(*loaded->gif);
      for (int32_t y = 0; y < drawn.Height(); ++y)
        result.append(reinterpret_cast<const char*>(drawn.ScanLine(y)), static_cast<size_t>(drawn.Width()) * 3);
    } catch (const Exception& e) {
      result = std::string("error: ") + e.what();
    }
    return result;
  };
  std::mt19937 random(7);
  int drawnWhileDecoding = 0;
  for (int round = 0; round < 300; ++round) {
    TBytes bytes = b.bytes;
    // Bytes after the header and tables changed, sometimes the file cut.
    for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n)
      bytes[60 + random() % (bytes.size() - 60)] = static_cast<uint8_t>(random());
    if (round % 3 == 0) bytes.resize(60 + random() % (bytes.size() - 60));
    SCOPED_TRACE(round);
    EXPECT_EQ(outcome(bytes, true), outcome(bytes, false));
    {
      TRowFeedListener listener([](const TBitmap&) { return true; });
      try {
        drawnWhileDecoding += Load(bytes)->gif->FirstFrameDrawn() ? 1 : 0;
      } catch (const Exception&) {
      }
    }
  }
  EXPECT_GT(drawnWhileDecoding, 100);
}

// The rows of a first frame drawn while it decodes are final when they are
// handed on, and the reader never reads them back: a consumer that streams
// them (one row ahead at most, each given back once copied, so that it reads
// as zero) gets the picture. Here the data stops after 100 rows; the rows
// after them are all the fill colour.
TEST(GifLzw, FirstFrameRowsAreFinalWhenHandedOnAndNeverReadBack) {
  const std::vector<TRGB> colors = {{200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {90, 90, 90}};
  std::vector<TCode> codes = LzwCodes(RandomIndices(333 * 100, 4, 31), 2);
  codes.pop_back();  // no end code: the data just stops
  TGifBuilder b;
  b.Header(333, 3000, colors).Codes(0, 0, 333, 3000, 2, codes).Trailer();
  std::vector<uint8_t> copied;
  std::thread consumer;
  std::unique_ptr<TLoaded> drawing;
  {
    TRowFeedListener listener([&](const TBitmap& fed) {
      fed.StreamRows(1);
      consumer = std::thread([&copied, raster = fed] {
        const size_t bytes = static_cast<size_t>(raster.Width()) * 3;
        for (int32_t y = 0; y < raster.Height() && raster.WaitForRows(y + 1); ++y) {
          copied.insert(copied.end(), raster.ScanLine(y), raster.ScanLine(y) + bytes);
          raster.ReleaseRows(y + 1);
        }
        raster.EndConsuming();
      });
      return true;
    });
    drawing = Load(b.bytes);
  }
  consumer.join();
  EXPECT_TRUE(drawing->gif->FirstFrameDrawn());
  const TBitmap expected = DrawOn(*Load(b.bytes)->gif);
  ASSERT_EQ(copied.size(), size_t{333} * 3 * 3000);
  for (int32_t y = 0; y < expected.Height(); ++y)
    ASSERT_TRUE(std::equal(expected.ScanLine(y), expected.ScanLine(y) + 333 * 3, copied.data() + size_t(y) * 333 * 3))
        << y;
}

}  // namespace
}  // namespace kelprix
