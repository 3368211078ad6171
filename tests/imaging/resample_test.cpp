// The resampler against a plain reference kept here: contributor lists built
// position by position, channel arrays, a horizontal pass row by row and a
// vertical pass column by column, exactly as the arithmetic is defined. The
// optimised passes (SIMD, threads, merged windows) must give the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "imaging/resample.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

// ---------------------------------------------------------------------------
// The reference.

int32_t RefMirror(int64_t j, int32_t n) {
  if (j < 0)
    j = -j;
  else if (j >= n)
    j = int64_t{n} - j + n - 1;
  if (j < 0) j = 0;  // still outside: the nearest end
  if (j >= n) j = n - 1;
  return static_cast<int32_t>(j);
}

TContributorList RefContributors(TFilterKernel kernel, float radius, int32_t ws, int32_t wt) {
  using R = long double;
  const float sx = (ws == 1 || wt == 1) ? static_cast<float>(static_cast<R>(wt) / ws)
                                        : static_cast<float>(static_cast<R>(wt - 1) / (ws - 1));
  TContributorList list(static_cast<size_t>(wt));
  for (int32_t i = 0; i < wt; ++i) {
    TContributorEntry& e = list[static_cast<size_t>(i)];
    const float c = static_cast<float>(static_cast<R>(i) / sx);
    const float s = sx >= 1 ? radius : static_cast<float>(static_cast<R>(radius) / sx);
    const auto first = static_cast<int64_t>(std::floor(static_cast<R>(c) - s));
    const auto last = static_cast<int64_t>(std::ceil(static_cast<R>(c) + s));
    auto arg = [&](int64_t j) {
      return sx >= 1 ? static_cast<float>(static_cast<R>(c) - static_cast<R>(j))
                     : static_cast<float>((static_cast<R>(c) - static_cast<R>(j)) * sx);
    };
    for (int64_t j = first; j <= last; ++j) {
      const R k = kernel(arg(j));
      const auto w = static_cast<int32_t>(std::lrint(sx >= 1 ? k * 256 : k * sx * 256));
      if (w != 0) e.contributors.push_back({RefMirror(j, ws), w});
    }
    if (e.contributors.empty()) {
      // Every rounded weight 0: the kernel-weighted mean of the line, the
      // kernel stretched over the share of the line the sample stands for,
      // centred on it, weights in units of 1/65536.
      e.mean = true;
      const R share = static_cast<R>(ws) / wt;
      const R centre = (i + 0.5L) * share - 0.5L;
      const R reach = radius * share;
      for (int64_t j = 0; j < ws; ++j) {
        if (j < std::floor(centre - reach) || j > std::ceil(centre + reach)) continue;
        const R k = kernel(static_cast<float>((centre - static_cast<R>(j)) / share));
        const auto w = static_cast<int32_t>(std::lrint(k * 65536));
        if (w != 0) e.contributors.push_back({static_cast<int32_t>(j), w});
      }
    }
    e.count = static_cast<int32_t>(e.contributors.size());
  }
  return list;
}

// WeightedSample exactly as defined, with 32-bit sums that wrap; a mean entry
// with 64-bit sums.
void RefWeighted(const TContributorEntry& e, const std::vector<int32_t>& red, const std::vector<int32_t>& green,
                 const std::vector<int32_t>& blue, uint8_t* bgr) {
  if (e.mean) {
    int64_t sums[3] = {0, 0, 0}, total = 0;
    for (const TContributor& c : e.contributors) {
      const auto p = static_cast<size_t>(c.pixel);
      sums[0] += int64_t{blue[p]} * c.weight;
      sums[1] += int64_t{green[p]} * c.weight;
      sums[2] += int64_t{red[p]} * c.weight;
      total += c.weight;
    }
    for (int k = 0; k < 3; ++k) bgr[k] = static_cast<uint8_t>(std::clamp<int64_t>(sums[k] / total, 0, 255));
    return;
  }
  uint32_t r = 0, g = 0, b = 0, t = 0;
  for (int32_t k = 0; k < e.count; ++k) {
    const TContributor& c = e.contributors[static_cast<size_t>(k)];
    r += static_cast<uint32_t>(red[static_cast<size_t>(c.pixel)]) * static_cast<uint32_t>(c.weight);
    g += static_cast<uint32_t>(green[static_cast<size_t>(c.pixel)]) * static_cast<uint32_t>(c.weight);
    b += static_cast<uint32_t>(blue[static_cast<size_t>(c.pixel)]) * static_cast<uint32_t>(c.weight);
    t += static_cast<uint32_t>(c.weight);
  }
  auto finish = [&](uint32_t sum) {
    int64_t v = t != 0 ? int64_t{static_cast<int32_t>(sum)} / static_cast<int32_t>(t) : int64_t{sum >> 8};
    return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
  };
  bgr[0] = finish(b);
  bgr[1] = finish(g);
  bgr[2] = finish(r);
}

void RefResampleInto(TFilterKernel kernel, float radius, const TBitmap& source, TBitmap& target) {
  const int32_t ws = source.Width(), hs = source.Height(), wt = target.Width(), ht = target.Height();
  if (ws == 0 || hs == 0 || wt == 0 || ht == 0) return;
  TBitmap inter;
  inter.SetSize(wt, hs);
  std::vector<int32_t> red(static_cast<size_t>(ws)), green(red), blue(red);
  const TContributorList h = RefContributors(kernel, radius, ws, wt);
  for (int32_t y = 0; y < hs; ++y) {
    const uint8_t* s = source.ScanLine(y);
    for (int32_t x = 0; x < ws; ++x) {
      blue[static_cast<size_t>(x)] = s[x * 3];
      green[static_cast<size_t>(x)] = s[x * 3 + 1];
      red[static_cast<size_t>(x)] = s[x * 3 + 2];
    }
    for (int32_t i = 0; i < wt; ++i)
      RefWeighted(h[static_cast<size_t>(i)], red, green, blue, inter.ScanLine(y) + i * 3);
  }
  red.assign(static_cast<size_t>(hs), 0);
  green = blue = red;
  const TContributorList v = RefContributors(kernel, radius, hs, ht);
  for (int32_t x = 0; x < wt; ++x) {
    for (int32_t y = 0; y < hs; ++y) {
      const uint8_t* p = inter.ScanLine(y) + x * 3;
      blue[static_cast<size_t>(y)] = p[0];
      green[static_cast<size_t>(y)] = p[1];
      red[static_cast<size_t>(y)] = p[2];
    }
    for (int32_t j = 0; j < ht; ++j)
      RefWeighted(v[static_cast<size_t>(j)], red, green, blue, target.ScanLine(j) + x * 3);
  }
}

TBitmap RefResample(const TBitmap& source, int32_t w, int32_t h, int filter, float radius = 0) {
  const TResampleFilter& f = ResampleFilter(filter);
  TBitmap target;
  target.SetSize(w, h);
  TBitmap src = source;
  src.SetPixelFormat(TPixelFormat::pf24bit);
  RefResampleInto(f.kernel, radius == 0 ? f.radius : radius, src, target);
  return target;
}

// ---------------------------------------------------------------------------

TBitmap Noise(int32_t w, int32_t h, uint32_t seed) {
  TBitmap b;
  b.SetSize(w, h);
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t i = 0; i < w * 3; ++i) b.ScanLine(y)[i] = static_cast<uint8_t>(rng());
  return b;
}

TBitmap Flat(int32_t w, int32_t h, uint8_t b, uint8_t g, uint8_t r) {
  TBitmap bmp;
  bmp.SetSize(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = bmp.ScanLine(y) + x * 3;
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
  return bmp;
}

TBitmap Resampled(const TBitmap& source, int32_t w, int32_t h, int filter, const TResampleTuning& tuning = {},
                  float radius = 0) {
  TBitmap b = source;
  ResampleBitmap(w, h, filter, b, radius, tuning);
  return b;
}

std::vector<uint8_t> Bytes(const TBitmap& b) { return test::ToRgb(b).rgb; }

TEST(Resample, OptimisedPassesMatchThePlainReferenceForEveryFilter) {
  struct TCase {
    int32_t ws, hs, wt, ht;
  };
  // Odd sizes up, down, mixed, to and from one pixel, and a reduction far
  // beyond 1/512 in one direction.
  const TCase cases[] = {{37, 23, 101, 57}, {101, 57, 13, 7}, {53, 41, 17, 93},   {29, 31, 29, 31},
                         {19, 1, 7, 5},     {1, 17, 9, 3},    {23, 29, 1, 1},     {5, 3, 2, 2},
                         {1500, 3, 2, 2},   {3, 1300, 5, 2},  {257, 131, 79, 301}};
  const TResampleTuning tunings[] = {{0, true}, {3, true}, {1, false}, {2, false}};
  uint32_t seed = 7;
  for (const TCase& c : cases) {
    const TBitmap source = Noise(c.ws, c.hs, seed++);
    for (int filter = 0; filter < kResampleFilterCount; ++filter) {
      SCOPED_TRACE(testing::Message() << c.ws << "x" << c.hs << " -> " << c.wt << "x" << c.ht << " filter " << filter);
      const std::vector<uint8_t> expected = Bytes(RefResample(source, c.wt, c.ht, filter));
      for (const TResampleTuning& t : tunings) {
        SCOPED_TRACE(testing::Message() << "threads " << t.threads << " vector " << t.vector);
        const TBitmap got = Resampled(source, c.wt, c.ht, filter, t);
        ASSERT_EQ(got.Width(), c.wt);
        ASSERT_EQ(got.Height(), c.ht);
        ASSERT_EQ(got.PixelFormat(), TPixelFormat::pf24bit);
        ASSERT_EQ(Bytes(got), expected);
      }
    }
  }
}

// Many small random cases, with radii narrower and wider than the kernels.
TEST(Resample, RandomSizesAndRadiiMatchTheReference) {
  std::mt19937 rng(2024);
  for (int n = 0; n < 300; ++n) {
    const auto ws = static_cast<int32_t>(1 + rng() % 40), hs = static_cast<int32_t>(1 + rng() % 40);
    const auto wt = static_cast<int32_t>(1 + rng() % 60), ht = static_cast<int32_t>(1 + rng() % 60);
    const int filter = static_cast<int>(rng() % kResampleFilterCount);
    const float radius = rng() % 3 == 0 ? 0.0f : 0.25f + static_cast<float>(rng() % 24) * 0.25f;
    SCOPED_TRACE(testing::Message() << ws << "x" << hs << " -> " << wt << "x" << ht << " filter " << filter
                                    << " radius " << radius);
    const TBitmap source = Noise(ws, hs, rng());
    const std::vector<uint8_t> expected = Bytes(RefResample(source, wt, ht, filter, radius));
    ASSERT_EQ(Bytes(Resampled(source, wt, ht, filter, {2, true}, radius)), expected);
    ASSERT_EQ(Bytes(Resampled(source, wt, ht, filter, {1, false}, radius)), expected);
  }
}

TEST(Resample, ContributorsMatchTheReferenceAlsoForRadiiWiderThanTheKernel) {
  const struct {
    int32_t ws, wt;
    float radius;
  } cases[] = {{40, 90, 3.0f}, {90, 40, 3.0f}, {40, 90, 11.5f}, {90, 13, 9.0f}, {7, 3, 40.0f}, {3, 2, 2.0f}};
  for (int filter = 0; filter < kResampleFilterCount; ++filter)
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "filter " << filter << " " << c.ws << " -> " << c.wt << " r " << c.radius);
      const TFilterKernel k = ResampleFilter(filter).kernel;
      const TContributorList got = BuildContributors(k, c.radius, c.ws, c.wt);
      const TContributorList want = RefContributors(k, c.radius, c.ws, c.wt);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].count, want[i].count) << "entry " << i;
        for (int32_t n = 0; n < got[i].count; ++n) {
          EXPECT_EQ(got[i].contributors[static_cast<size_t>(n)].pixel,
                    want[i].contributors[static_cast<size_t>(n)].pixel);
          EXPECT_EQ(got[i].contributors[static_cast<size_t>(n)].weight,
                    want[i].contributors[static_cast<size_t>(n)].weight);
        }
      }
    }
}

TEST(Resample, SameSizeGivesIdenticalPixels) {
  const TBitmap source = Noise(45, 33, 3);
  for (int filter : {0, 1, 5}) {
    SCOPED_TRACE(filter);
    EXPECT_EQ(Bytes(Resampled(source, 45, 33, filter)), Bytes(source));
  }
  // At scale 1 Lanczos-3 weighs the centre 256 and every other position 0.
  const TContributorList list = BuildContributors(Lanczos3Kernel, 3.0f, 10, 10);
  for (size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(list[i].count, 1);
    EXPECT_EQ(list[i].contributors[0].pixel, static_cast<int32_t>(i));
    EXPECT_EQ(list[i].contributors[0].weight, 256);
  }
}

TEST(Resample, TriangleKeepsTheCornersWhenEnlarging) {
  TBitmap source;
  source.SetSize(2, 2);
  const uint8_t px[4][3] = {{10, 20, 30}, {200, 100, 50}, {0, 255, 128}, {77, 1, 254}};
  for (int i = 0; i < 4; ++i) std::memcpy(source.ScanLine(i / 2) + (i % 2) * 3, px[i], 3);
  const TBitmap big = Resampled(source, 4, 4, 1);
  EXPECT_EQ(std::memcmp(big.ScanLine(0), px[0], 3), 0);
  EXPECT_EQ(std::memcmp(big.ScanLine(0) + 9, px[1], 3), 0);
  EXPECT_EQ(std::memcmp(big.ScanLine(3), px[2], 3), 0);
  EXPECT_EQ(std::memcmp(big.ScanLine(3) + 9, px[3], 3), 0);
}

TEST(Resample, ScalesUseThePlainRatioWhenASideIsOne) {
  const struct {
    int32_t s, t;
    float scale;
  } cases[] = {{1, 5, 5.0f},  {5, 1, 0.2f},  {3, 1, 1.0f / 3.0f}, {1, 1, 1.0f},
               {11, 6, 0.5f}, {6, 11, 2.0f}, {4, 4, 1.0f}};
  for (const auto& c : cases) EXPECT_EQ(ResampleScale(c.s, c.t), c.scale) << c.s << " -> " << c.t;
  // A one-pixel-wide source spreads its pixel over the whole width.
  const TBitmap column = Noise(1, 9, 5);
  const TBitmap wide = Resampled(column, 6, 9, 5);
  for (int32_t y = 0; y < 9; ++y)
    for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(std::memcmp(wide.ScanLine(y) + x * 3, column.ScanLine(y), 3), 0);
}

TEST(Resample, ZeroSizesLeaveTheTargetAsCreated) {
  const TBitmap source = Noise(12, 8, 9);
  TBitmap b = Resampled(source, 0, 5, 5);
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 5);
  b = Resampled(source, 7, 0, 5);
  EXPECT_EQ(b.Height(), 0);
  TBitmap empty;
  b = Resampled(empty, 3, 2, 5);
  ASSERT_EQ(b.Width(), 3);
  EXPECT_EQ(Bytes(b), std::vector<uint8_t>(18, 255));
  // ResampleInto with an empty source leaves the target alone.
  TBitmap target = Noise(4, 4, 2);
  const std::vector<uint8_t> before = Bytes(target);
  ResampleInto(Lanczos3Kernel, 3.0f, empty, target);
  EXPECT_EQ(Bytes(target), before);
}

TEST(Resample, RadiusZeroMeansTheFiltersDefault) {
  const TBitmap source = Noise(31, 17, 4);
  for (int filter = 0; filter < kResampleFilterCount; ++filter) {
    SCOPED_TRACE(filter);
    EXPECT_EQ(Bytes(Resampled(source, 12, 40, filter)),
              Bytes(Resampled(source, 12, 40, filter, {}, ResampleFilter(filter).radius)));
  }
  EXPECT_EQ(ResampleFilter(kLanczos3Filter).radius, 3.0f);
  EXPECT_EQ(ResampleFilter(kLanczos3Filter).kernel, &Lanczos3Kernel);
}

TEST(Resample, FlatPicturesStayFlatUnderEveryKernel) {
  const TBitmap flat = Flat(37, 29, 12, 130, 251);
  const struct { int32_t w, h; } sizes[] = {{80, 70}, {9, 5}, {2, 2}, {1, 1}, {37, 29}};
  for (int filter = 0; filter < kResampleFilterCount; ++filter)
    for (const auto& s : sizes) {
      SCOPED_TRACE(testing::Message() << "filter " << filter << " " << s.w << "x" << s.h);
      EXPECT_EQ(Bytes(Resampled(flat, s.w, s.h, filter)), Bytes(Flat(s.w, s.h, 12, 130, 251)));
    }
}

// Reducing by more than about 512 times rounds every scaled weight to 0; the
// picture must still average its pixels instead of turning black.
TEST(Resample, ExtremeReductionsAverageInsteadOfTurningBlack) {
  const TBitmap wide = Flat(3000, 2, 100, 150, 200);
  for (int filter = 0; filter < kResampleFilterCount; ++filter) {
    SCOPED_TRACE(filter);
    EXPECT_EQ(Bytes(Resampled(wide, 3, 2, filter)), Bytes(Flat(3, 2, 100, 150, 200)));
  }
  // Half black, half white: the middle of three samples is a mid gray.
  TBitmap halves = Flat(4000, 1, 255, 255, 255);
  std::memset(halves.ScanLine(0), 0, 2000 * 3);
  const TBitmap small = Resampled(halves, 3, 1, kLanczos3Filter);
  EXPECT_EQ(small.ScanLine(0)[0], 0);
  EXPECT_NEAR(small.ScanLine(0)[3], 128, 2);
  EXPECT_EQ(small.ScanLine(0)[6], 255);
}

// A ramp from 0 at the first row to 255 at the last.
TBitmap VerticalRamp(int32_t w, int32_t h) {
  TBitmap b;
  b.SetSize(w, h);
  for (int32_t y = 0; y < h; ++y) std::memset(b.ScanLine(y), y * 255 / (h - 1), static_cast<size_t>(w) * 3);
  return b;
}

// Lines of 200 to 20,000 samples reduced to one and two samples under every
// kernel. Where every rounded weight is 0 (from about 512 samples per target
// sample on) each sample must be the kernel-weighted mean of the line, found
// here in double precision: the kernel stretched over the sample's share of the
// line and centred on it. Elsewhere the plain reference holds bit for bit.
TEST(Resample, ExtremeReductionsGiveTheKernelWeightedMeanOfTheLine) {
  const int32_t lengths[] = {200, 511, 1000, 1500, 4999, 20000};
  for (const int32_t length : lengths) {
    // Blue a symmetric ramp, green a step from black to white at a third of
    // the line, red noise.
    TBitmap line = Noise(length, 1, static_cast<uint32_t>(length));
    uint8_t* px = line.ScanLine(0);
    for (int32_t x = 0; x < length; ++x) {
      px[x * 3] = static_cast<uint8_t>(x * 255 / (length - 1));
      px[x * 3 + 1] = x < length / 3 ? 0 : 255;
    }
    for (int filter = 0; filter < kResampleFilterCount; ++filter)
      for (const int32_t target : {1, 2}) {
        SCOPED_TRACE(testing::Message() << length << " -> " << target << " filter " << filter);
        const TResampleFilter& f = ResampleFilter(filter);
        const TBitmap got = Resampled(line, target, 1, filter);
        const TContributorList ref = RefContributors(f.kernel, f.radius, length, target);
        const bool extreme = ref[0].mean;
        // The largest weight is the kernel's peak at the sample's centre, a
        // source position: every weight rounds to 0 once that peak, times the
        // scale, falls below half of 1/256.
        const double scale = target == 1 ? 1.0 / length : 1.0 / (length - 1);
        EXPECT_EQ(extreme, f.kernel(0.0f) * scale * 256 < 0.5);
        if (length >= 1000) {
          EXPECT_TRUE(extreme);
        }
        if (!extreme) {
          EXPECT_EQ(Bytes(got), Bytes(RefResample(line, target, 1, filter)));
          continue;
        }
        const double share = static_cast<double>(length) / target;
        for (int32_t i = 0; i < target; ++i) {
          const double centre = (i + 0.5) * share - 0.5;
          double sums[3] = {0, 0, 0}, total = 0;
          for (int32_t j = 0; j < length; ++j) {
            const double k = f.kernel(static_cast<float>((centre - j) / share));
            for (int c = 0; c < 3; ++c) sums[c] += k * px[j * 3 + c];
            total += k;
          }
          for (int c = 0; c < 3; ++c) {
            const double mean = std::clamp(sums[c] / total, 0.0, 255.0);
            EXPECT_NEAR(got.ScanLine(0)[i * 3 + c], mean, 1.0) << "sample " << i << " channel " << c;
          }
        }
        // One sample of a symmetric ramp is the ramp's mean.
        if (target == 1) {
          EXPECT_NEAR(got.ScanLine(0)[0], 127.5, 1.0);
        }
      }
  }
}

// The pictures that showed the fault: a 1500 x 1500 vertical ramp reduced to
// one pixel gave 66 under Lanczos-3 instead of its mean. A 640 x 427 ramp to
// 2 x 1 rounds every horizontal weight to 0 (each row is flat, so the two
// columns keep the row's value exactly); its 427 rows to 1 keep non-zero rounded
// weights under all but the Bell and spline kernels, and with them the
// reference arithmetic.
TEST(Resample, RampsReducedToAPixelOrTwo) {
  const TBitmap square = VerticalRamp(1500, 1500);
  const TBitmap wide = VerticalRamp(640, 427);
  for (int filter = 0; filter < kResampleFilterCount; ++filter) {
    SCOPED_TRACE(filter);
    EXPECT_NEAR(Resampled(square, 1, 1, filter).ScanLine(0)[0], 127, 1);
    const TBitmap small = Resampled(wide, 2, 1, filter);
    EXPECT_EQ(Bytes(small), Bytes(RefResample(wide, 2, 1, filter)));
    if (filter == 3 || filter == 4) {
      EXPECT_NEAR(small.ScanLine(0)[0], 127, 1);
    }
  }
}

TEST(Resample, WeightedSampleDividesTruncatesAndClamps) {
  const struct {
    int32_t sum, total;
    uint8_t value;
  } cases[] = {{256 * 100, 256, 100},  {256 * 100 + 255, 256, 100},
               {-5, 256, 0},           {-300, 256, 0},
               {300 * 256, 256, 255},  {1000, 0, 3},
               {-512, 0, 255},         {0, 0, 0},
               {-100 * 256, -256, 100}};
  for (const auto& c : cases) EXPECT_EQ(WeightedSample(c.sum, c.total), c.value) << c.sum << " / " << c.total;
}

TEST(Resample, KernelValues) {
  const struct {
    TFilterKernel kernel;
    float x, value;
  } cases[] = {{BoxKernel, -0.5f, 0.0f},         {BoxKernel, 0.5f, 1.0f},       {BoxKernel, 0.0f, 1.0f},
               {TriangleKernel, 0.25f, 0.75f},   {TriangleKernel, -1.0f, 0.0f}, {HermiteKernel, 0.5f, 0.5f},
               {BellKernel, 0.0f, 0.75f},        {BellKernel, 1.0f, 0.125f},    {SplineKernel, 0.0f, 2.0f / 3.0f},
               {SplineKernel, 1.0f, 1.0f / 6},   {Lanczos3Kernel, 0.0f, 1.0f},  {Lanczos3Kernel, 3.0f, 0.0f},
               {MitchellKernel, 0.0f, 8.0f / 9}, {MitchellKernel, 2.0f, 0.0f},  {NormalizedSinc, 0.0f, 1.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(c.kernel(c.x), c.value) << c.x;
  EXPECT_NEAR(Lanczos3Kernel(1.0f), 0.0f, 1e-6);
  EXPECT_NEAR(NormalizedSinc(0.5f), 2.0 / M_PI, 1e-6);
  EXPECT_LT(Lanczos3Kernel(1.5f), 0.0f);  // the negative lobe
}

TEST(Resample, ThirtyTwoBitSourcesDropTheFourthByte) {
  TBitmap source = Noise(21, 14, 6);
  const TBitmap expected = Resampled(source, 30, 9, 5);
  source.SetPixelFormat(TPixelFormat::pf32bit);
  for (int32_t y = 0; y < 14; ++y)
    for (int32_t x = 0; x < 21; ++x) source.ScanLine(y)[x * 4 + 3] = static_cast<uint8_t>(x * 7 + y);
  EXPECT_EQ(Bytes(Resampled(source, 30, 9, 5)), Bytes(expected));
}

TEST(Resample, BadArgumentsAndOversizedIntermediatesRaise) {
  TBitmap b = Noise(4, 4, 1);
  try {
    ResampleBitmap(3, 3, 7, b);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), Format(msg::kResampleFilter, 7).c_str());
  }
  EXPECT_THROW(ResampleBitmap(3, 3, -1, b), Exception);
  EXPECT_THROW(ResampleBitmap(3, 3, 5, b, -1.0f), Exception);
  EXPECT_THROW(ResampleBitmap(3, 3, 5, b, NAN), Exception);
  EXPECT_THROW(ResampleBitmap(-3, 3, 5, b), EInvalidGraphic);
  EXPECT_EQ(b.Width(), 4);
  // Widening a tall picture needs an intermediate of target width x source
  // height, which may break the pixel budget though both ends keep it.
  TPixelBudgetScope budget(5000);
  TBitmap tall = Noise(10, 400, 2);
  EXPECT_THROW(ResampleBitmap(400, 10, 5, tall), EPictureTooLarge);
}

}  // namespace
}  // namespace kelprix
