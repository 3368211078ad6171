#include "cli/memory_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/graphic.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix::cli {
namespace {

// Requests are granted in the order made, each once it fits beside what is
// held; one larger than the whole budget waits until nothing is held and
// then holds the budget alone; a grant that shrinks lets the next ones in.
TEST(MemoryBudget, GrantsInOrderWhatFits) {
  TBudgetQueue q(1000);
  const uint64_t a = q.Ask(600);
  const uint64_t b = q.Ask(300);
  const uint64_t c = q.Ask(500);  // 600 + 300 + 500 is over
  const uint64_t d = q.Ask(50);   // would fit, but c came first
  EXPECT_TRUE(q.Granted(a));
  EXPECT_TRUE(q.Granted(b));
  EXPECT_FALSE(q.Granted(c));
  EXPECT_FALSE(q.Granted(d));
  EXPECT_EQ(q.InUse(), 900u);
  q.Shrink(a, 100);  // a streams its rows: 100 + 300 + 500 + 50 fit
  EXPECT_TRUE(q.Granted(c));
  EXPECT_TRUE(q.Granted(d));
  EXPECT_EQ(q.InUse(), 950u);
  q.Shrink(d, 80);  // never grows
  EXPECT_EQ(q.InUse(), 950u);

  const uint64_t huge = q.Ask(5000);
  const uint64_t after = q.Ask(10);
  for (const uint64_t t : {a, b, c}) {
    q.Release(t);
    EXPECT_FALSE(q.Granted(huge));
  }
  q.Release(d);
  EXPECT_TRUE(q.Granted(huge));  // alone
  EXPECT_FALSE(q.Granted(after));
  q.Release(huge);
  EXPECT_TRUE(q.Granted(after));
  q.Release(after);
  EXPECT_EQ(q.InUse(), 0u);

  // A waiting request that is given up lets the ones behind it in.
  const uint64_t e = q.Ask(900);
  const uint64_t f = q.Ask(900);
  const uint64_t g = q.Ask(100);
  q.Release(f);
  EXPECT_TRUE(q.Granted(e));
  EXPECT_TRUE(q.Granted(g));
}

// Workers that ask for more than fits together wait for each other; the
// threads end in an order the budget decides, without timing.
TEST(MemoryBudget, WorkersWaitForRoom) {
  TMemoryBudget budget(1000);
  TMemoryBudget::TGrant first = budget.Acquire(700);
  std::vector<int> order;
  std::mutex lock;
  std::thread second([&] {
    TMemoryBudget::TGrant g = budget.Acquire(700);
    std::lock_guard<std::mutex> l(lock);
    order.push_back(2);
  });
  std::thread alone([&] {
    TMemoryBudget::TGrant g = budget.Acquire(4000);  // over the whole budget
    std::lock_guard<std::mutex> l(lock);
    order.push_back(3);
  });
  {
    std::lock_guard<std::mutex> l(lock);
    order.push_back(1);
  }
  first.Release();
  second.join();
  alone.join();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], 1);  // nobody ran while the first held 700 of 1000
}

TEST(MemoryBudget, MemoryOption) {
  std::string error;
  auto opt = ParseOptions({"--memory", "1G", "-j", "8", "a.png"}, error);
  ASSERT_TRUE(opt) << error;
  EXPECT_EQ(opt->memory, int64_t{1} << 30);
  EXPECT_FALSE(ParseOptions({"--memory", "lots", "a.png"}, error));
  EXPECT_NE(error.find("memory"), std::string::npos);
  EXPECT_GT(DefaultMemoryBudget(), 0u);
}

// A batch whose pictures are each larger than the whole budget still
// completes: they run one at a time, with the bytes of a run without a budget.
TEST(MemoryBudget, PicturesLargerThanTheBudgetRunAlone) {
  test::TTempDir dir;
  std::filesystem::create_directory(dir / "in");
  for (int i = 0; i < 4; ++i)
    test::PatternBitmap(300 + i, 200, TPixelFormat::pf24bit, static_cast<uint32_t>(i))
        .SaveToFile(dir / "in" / ("p" + std::to_string(i) + ".bmp"));
  const auto tiny =
      test::RunCli({"-j", "4", "--memory", "1K", "--out-dir", (dir / "tiny").string(), (dir / "in").string()});
  ASSERT_EQ(tiny.status, 0) << tiny.err;
  const auto free = test::RunCli({"-j", "4", "--out-dir", (dir / "free").string(), (dir / "in").string()});
  ASSERT_EQ(free.status, 0) << free.err;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    EXPECT_EQ(test::ReadFile(dir / "tiny" / name), test::ReadFile(dir / "free" / name)) << name;
  }
}

// A worker's need: the whole-raster need, or the raster and what the reader
// holds when that is more; the turns and resizes after the squeeze, each
// holding the raster it works on beside what it makes (a turn a 32-bit
// raster; a resize a 24-bit copy of a 32-bit raster, the intermediate of the
// new width and old height, and the new raster), plus their buffers; once
// the rows stream, what they need and what the reader holds.
TEST(MemoryBudget, NeedCountsWhatTheReaderHoldsAndTheRastersOfTurnsAndResizes) {
  constexpr uint64_t kBuffers = uint64_t{8} << 20, kOperationBuffers = uint64_t{16} << 20;
  const auto turn = [] { return TOperation{TOperation::TKind::okRotateRight, TResizeMode::rmWidth, 0}; };
  const auto resize = [](TResizeMode mode, int32_t value) {
    return TOperation{TOperation::TKind::okResize, mode, value};
  };
  TPictureNeed plain;
  EXPECT_EQ(plain.Whole(6000, 4000), 108'000'000 + kBuffers);
  plain.ReaderHolds(5000);
  plain.ReaderHolds(700);
  EXPECT_EQ(plain.Whole(6000, 4000), 108'000'000 + kBuffers);  // within the guess
  EXPECT_EQ(plain.Streamed(1'000'000), 1'005'700u);
  plain.ReaderHolds(72'000'000);  // the coefficients of 24 MP in 4:4:4
  EXPECT_EQ(plain.Whole(6000, 4000), 72'000'000 + 72'005'700 + kBuffers);
  EXPECT_EQ(plain.Streamed(1'000'000), 73'005'700u);
  // 72 MB turned into 96 MB.
  EXPECT_EQ(TPictureNeed({turn()}).Whole(6000, 4000), 168'000'000 + kOperationBuffers);
  // Halved: 72 MB, the 3000 x 4000 intermediate, the 3000 x 2000 result.
  EXPECT_EQ(TPictureNeed({resize(TResizeMode::rmPercent, 50)}).Whole(6000, 4000), 126'000'000 + kOperationBuffers);
  // Turned (4000 x 6000, 32-bit), then 1000 wide: its 24-bit copy, the
  // 1000 x 6000 intermediate, the 1000 x 1500 result.
  EXPECT_EQ(TPictureNeed({turn(), resize(TResizeMode::rmWidth, 1000)}).Whole(6000, 4000),
            96'000'000 + 72'000'000 + 18'000'000 + 4'500'000 + kOperationBuffers);
  // A small result needs less than the load.
  EXPECT_EQ(TPictureNeed({resize(TResizeMode::rmLargest, 100)}).Whole(6000, 4000), 108'000'000 + kBuffers);
}

// A JPEG of several scans keeps every coefficient (two bytes each, whole
// MCUs) while it decodes: its reader says so with its file's bytes, before
// the first raster, and the worker's grant keeps them when the rows stream.
TEST(MemoryBudget, AJpegOfSeveralScansCountsItsCoefficients) {
  register_all_formats();
  test::TTempDir dir;
  const TBitmap photo = test::PatternBitmap(3200, 3000, TPixelFormat::pf24bit, 5);
  TJpegEncodeSettings progressive;
  progressive.progressive = true;
  TJpegEncodeSettings full = progressive;
  full.sampling = TChromaSampling::cs444;
  test::WriteFile(dir / "baseline.jpg", EncodeJpeg(photo, 90));
  test::WriteFile(dir / "progressive.jpg", EncodeJpeg(photo, 90, progressive));
  test::WriteFile(dir / "full.jpg", EncodeJpeg(photo, 90, full));
  // 4:2:0 in 16 x 16 MCUs: 400 x 376 luma blocks, 200 x 188 of each chroma;
  // 4:4:4 in 8 x 8 MCUs: 400 x 375 blocks of each component. (The picture
  // is large enough that the streamed need is below the whole one.)
  const struct {
    const char* name;
    uint64_t coefficients;
  } cases[] = {
      {"baseline.jpg", 0}, {"progressive.jpg", (400 * 376 + 2 * 200 * 188) * 128}, {"full.jpg", 3 * 400 * 375 * 128}};
  std::map<std::string, uint64_t> streamed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / c.name;
    const uint64_t store = std::filesystem::file_size(file) + c.coefficients;
    TJPEGImage jpeg;
    jpeg.LoadFromFile(file);
    EXPECT_EQ(jpeg.CoefficientBufferBytes(), c.coefficients);
    if (c.name == std::string("full.jpg")) continue;
    for (const bool stream : {false, true}) {
      TMemoryBudget budget(uint64_t{1} << 40);
      TSqueezeOptions options;
      options.streamRows = stream;
      TPicture held, display;
      {
        TBudgetWatch watch(budget);
        SqueezeFile(file, held, &display, 50, options);
        if (!stream)
          EXPECT_EQ(budget.InUse(), std::max(WholeRasterNeed(3200 * 3000), 3200 * 3000 * 3 + store + (8 << 20)));
        else
          streamed[c.name] = budget.InUse() - store;
      }
      EXPECT_EQ(budget.InUse(), 0u);
    }
  }
  // Streamed, the rest is the same band and buffers whatever the JPEG.
  EXPECT_LT(streamed["baseline.jpg"], WholeRasterNeed(3200 * 3000));
  EXPECT_EQ(streamed["progressive.jpg"], streamed["baseline.jpg"]);
}

}  // namespace
}  // namespace kelprix::cli
