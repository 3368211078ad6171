#include "cli/memory_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "platform/bitmap.h"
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

}  // namespace
}  // namespace kelprix::cli
