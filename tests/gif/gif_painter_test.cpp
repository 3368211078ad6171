// Animated GIFs: the painter thread, its hand-over of canvas work to the
// drawing thread, disposal methods, loops, delays, errors and stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "gif/gif_test_util.h"
#include "gif/gifcodec.h"
#include "gif/gifpainter.h"
#include "platform/messages.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

using namespace giftest;
using TClock = std::chrono::steady_clock;

const std::vector<TRGB> kColors = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};

double SecondsSince(TClock::time_point start) { return std::chrono::duration<double>(TClock::now() - start).count(); }

// Runs the painters' steps in this thread until `done` or the time is up.
bool PlayUntil(const TGIFImage& gif, const std::function<bool()>& done, double seconds = 30) {
  const auto start = TClock::now();
  while (!done()) {
    if (SecondsSince(start) > seconds) return false;
    if (gif.ProcessPainterSteps() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// 3 x 2 screen; frame 0 covers it, frame 1 is a transparent-keyed 1 x 1.
TBytes TwoFrames(int delay = 1, int loops = -1) {
  TGifBuilder b;
  b.Header(3, 2, kColors);
  if (loops >= 0) b.Loop(loops);
  b.Control(1, delay, 3).Image(0, 0, 3, 2, {0, 1, 3, 2, 3, 1}, 2);
  b.Control(1, delay).Image(1, 1, 1, 1, {2}, 2);
  return b.Trailer().bytes;
}

TEST(GifPainter, OneDrawShowsTheFirstFrameAsTheStillRouteDoes) {
  const TBytes bytes = TwoFrames(100);
  const auto animated = Load(bytes);
  const TBitmap drawn = DrawOn(*animated->gif, 0x445566);
  // The painter lives on after Draw has returned, until the picture goes.
  EXPECT_TRUE(animated->gif->PainterRunning());
  const auto still = Load(bytes);
  still->gif->PaintOptions &= static_cast<uint16_t>(~PlayAnimation);
  EXPECT_FALSE(still->gif->PainterRunning());
  EXPECT_EQ(test::ToRgb(drawn).rgb, test::ToRgb(DrawOn(*still->gif, 0x445566)).rgb);
  EXPECT_EQ(PixelAt(drawn, 0, 0), 0xFF0000u);
  EXPECT_EQ(PixelAt(drawn, 2, 0), 0x445566u);
  EXPECT_EQ(PixelAt(drawn, 1, 1), 0x445566u);
  animated->gif->StopAllPainters();
  EXPECT_FALSE(animated->gif->PainterRunning());
}

TEST(GifPainter, FreeingDuringALongDelayReturnsAtOnce) {
  // Frame 0's delay is 10 seconds; the painter waits in it.
  auto loaded = Load(TwoFrames(1000));
  DrawOn(*loaded->gif);
  ASSERT_TRUE(loaded->gif->PainterRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = TClock::now();
  loaded.reset();
  EXPECT_LT(SecondsSince(start), 2.0);
}

TEST(GifPainter, ManyAnimatedPicturesInARow) {
  const TBytes bytes = TwoFrames(5);
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const auto loaded = Load(bytes);
    const TBitmap drawn = DrawOn(*loaded->gif);
    ASSERT_EQ(PixelAt(drawn, 0, 0), 0xFF0000u);
    if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(70));  // into frame 1's steps
  }
}

TEST(GifPainter, LoopCountPlaysThatManyPassesWithCallbacksInTheDrawingThread) {
  const auto loaded = Load(TwoFrames(1, 3));
  TGIFImage& gif = *loaded->gif;
  const std::thread::id self = std::this_thread::get_id();
  int starts = 0, paints = 0, afters = 0, loops = 0, ends = 0;
  bool elsewhere = false;
  auto count = [&](int& counter) {
    return [&](TGIFPainter&) {
      ++counter;
      elsewhere = elsewhere || std::this_thread::get_id() != self;
    };
  };
  gif.OnStartPaint = count(starts);
  gif.OnPaint = count(paints);
  gif.OnAfterPaint = count(afters);
  gif.OnLoop = count(loops);
  gif.OnEndPaint = count(ends);
  DrawOn(gif);
  ASSERT_TRUE(PlayUntil(gif, [&] { return ends == 1; }));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(paints, 6);
  EXPECT_EQ(afters, 6);
  EXPECT_EQ(loops, 2);
  EXPECT_FALSE(elsewhere);
  EXPECT_TRUE(PlayUntil(gif, [&] { return !gif.PainterRunning(); }));
}

TEST(GifPainter, LoopCountZeroRepeatsUntilStopped) {
  const auto loaded = Load(TwoFrames(1, 0));
  TGIFImage& gif = *loaded->gif;
  int loops = 0;
  gif.OnLoop = [&](TGIFPainter&) { ++loops; };
  DrawOn(gif);
  ASSERT_TRUE(PlayUntil(gif, [&] { return loops >= 3; }));
  gif.StopAllPainters();
  EXPECT_FALSE(gif.PainterRunning());
}

TEST(GifPainter, ShortDelaysAreRaisedToThreeUnits) {
  // A delay of 1 (10 ms) plays as 3 units of 12 ms (36 ms), not 12 ms. The
  // painter takes half of its own overhead off each delay, so single
  // intervals vary a little around that; their mean does not.
  const auto loaded = Load(TwoFrames(1, 0));
  TGIFImage& gif = *loaded->gif;
  std::vector<TClock::time_point> paints;
  gif.OnPaint = [&](TGIFPainter&) { paints.push_back(TClock::now()); };
  DrawOn(gif);
  ASSERT_TRUE(PlayUntil(gif, [&] { return paints.size() >= 9; }));
  gif.StopAllPainters();
  const double mean = std::chrono::duration<double, std::milli>(paints.back() - paints[1]).count() /
                      static_cast<double>(paints.size() - 2);
  EXPECT_GE(mean, 30.0);
}

// What the composite shows after each frame, seen through Draw.
std::vector<std::vector<uint32_t>> PlayAndWatch(TGIFImage& gif, size_t frames) {
  std::vector<std::vector<uint32_t>> shown;
  gif.OnAfterPaint = [&](TGIFPainter&) {
    const TBitmap now = DrawOn(gif);
    std::vector<uint32_t> row;
    for (int x = 0; x < gif.Width(); ++x) row.push_back(PixelAt(now, x, 0));
    shown.push_back(row);
  };
  DrawOn(gif);
  EXPECT_TRUE(PlayUntil(gif, [&] { return shown.size() >= frames; }));
  gif.StopAllPainters();
  return shown;
}

TEST(GifPainter, DisposalMethods) {
  // Frame 0 fills the screen red; frame 1 (green at x 1) is disposed to the
  // background, frame 2 (blue at x 2) to what was there before it; frame 3
  // stays. Reserved methods (5) are drawn like method 1.
  for (int reserved : {1, 5}) {
    SCOPED_TRACE(reserved);
    TGifBuilder b;
    b.Header(3, 1, kColors).Loop(1);
    b.Control(reserved, 1).Image(0, 0, 3, 1, {0, 0, 0}, 2);
    b.Control(2, 1).Image(1, 0, 1, 1, {1}, 2);
    b.Control(3, 1).Image(2, 0, 1, 1, {2}, 2);
    b.Control(reserved, 1).Image(0, 0, 1, 1, {3}, 2);
    const auto loaded = Load(b.Trailer().bytes);
    const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF, K = Hex(kColors[3]);
    const std::vector<std::vector<uint32_t>> want = {{R, R, R}, {R, G, R}, {R, W, B}, {K, W, R}};
    EXPECT_EQ(PlayAndWatch(*loaded->gif, 4), want);
    EXPECT_EQ(loaded->gif->LastPainterError(), nullptr);
  }
}

TEST(GifPainter, ErrorsStayInThePainter) {
  // A callback that throws ends the painter; Draw still returns normally.
  const auto loaded = Load(TwoFrames(1));
  loaded->gif->OnPaint = [](TGIFPainter&) { throw std::runtime_error("callback failed"); };
  const TBitmap drawn = DrawOn(*loaded->gif, 0x010203);
  EXPECT_EQ(PixelAt(drawn, 0, 0), 0x010203u);
  ASSERT_TRUE(PlayUntil(*loaded->gif, [&] { return loaded->gif->LastPainterError() != nullptr; }));
  try {
    std::rethrow_exception(loaded->gif->LastPainterError());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "callback failed");
  }

  // Frame 1's bitmap, made on the painter's thread before its delay, fails:
  // dithered, it needs colours, and neither it nor the screen has a table.
  TGifBuilder b;
  b.Header(2, 1).Control(1, 1).Image(0, 0, 2, 1, {0, 1}, 2, kColors).Control(1, 1).Image(0, 0, 1, 1, {1}, 2);
  const auto bare = Load(b.Trailer().bytes);
  bare->gif->PaintOptions &= static_cast<uint16_t>(~DitherOnlyOnPaletteDisplays);
  EXPECT_EQ(PixelAt(DrawOn(*bare->gif), 0, 0), 0xFF0000u);
  ASSERT_TRUE(PlayUntil(*bare->gif, [&] { return !bare->gif->PainterRunning(); }));
  try {
    std::rethrow_exception(bare->gif->LastPainterError());
  } catch (const GIFException& e) {
    EXPECT_STREQ(e.what(), msg::kGifEmptyColorTable);
  }
}

TEST(GifPainter, WithoutAThreadThePainterPlaysToTheEndInsideDraw) {
  const auto loaded = Load(TwoFrames(1));
  TGIFImage& gif = *loaded->gif;
  gif.PaintOptions &= static_cast<uint16_t>(~ThreadedPaint);
  int paints = 0;
  gif.OnPaint = [&](TGIFPainter&) { ++paints; };
  const TBitmap drawn = DrawOn(gif);
  EXPECT_EQ(paints, 2);
  EXPECT_FALSE(gif.PainterRunning());
  // The composite shows where the animation ended: frame 1 over frame 0.
  EXPECT_EQ(PixelAt(drawn, 1, 1), 0x0000FFu);
  EXPECT_EQ(PixelAt(drawn, 0, 0), 0xFF0000u);
}

TEST(GifPainter, PaintingOnTheTargetHappensWhenTheStepsRun) {
  const auto loaded = Load(TwoFrames(1000));
  TGIFImage& gif = *loaded->gif;
  gif.PaintOptions |= PaintOnTarget;
  TBitmap raster;
  raster.SetSize(3, 2);
  TCanvas canvas(raster);
  canvas.Draw(0, 0, gif);
  EXPECT_EQ(PixelAt(raster, 0, 0), 0xFFFFFFu);
  ASSERT_TRUE(PlayUntil(gif, [&] { return PixelAt(raster, 0, 0) == 0xFF0000u; }));
  gif.StopAllPainters();
}

TEST(GifPainter, ANewRectangleStartsANewPainter) {
  const auto loaded = Load(TwoFrames(1000));
  TGIFImage& gif = *loaded->gif;
  gif.PaintOptions |= PaintOnTarget;
  TBitmap raster;
  raster.SetSize(6, 4);
  TCanvas canvas(raster);
  canvas.StretchDraw(Rect(0, 0, 3, 2), gif);
  ASSERT_TRUE(PlayUntil(gif, [&] { return PixelAt(raster, 0, 0) == 0xFF0000u; }));
  canvas.StretchDraw(Rect(0, 0, 6, 4), gif);
  ASSERT_TRUE(PlayUntil(gif, [&] { return PixelAt(raster, 5, 3) == 0x00FF00u; }));
  gif.StopAllPainters();
}

}  // namespace
}  // namespace kelprix
