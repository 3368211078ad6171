// Inputs shared by the benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

#include "platform/bitmap.h"

namespace kelprix::bench {

// A photo-like 24-bit raster: smooth gradients plus noise, so encoders and
// filters work as on real pictures (flat or random data would flatter or
// punish them).
inline TBitmap PhotoLike(int32_t width, int32_t height, uint32_t seed = 42) {
  TBitmap b;
  b.SetSize(width, height);
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int32_t x = 0; x < width; ++x) {
      const int noise = static_cast<int>(rng() % 24) - 12;
      row[x * 3 + 0] = static_cast<uint8_t>(std::clamp((x * 255) / width + noise, 0, 255));
      row[x * 3 + 1] = static_cast<uint8_t>(std::clamp(((x + y) * 255) / (width + height) + noise, 0, 255));
      row[x * 3 + 2] = static_cast<uint8_t>(std::clamp((y * 255) / height + noise, 0, 255));
    }
  }
  return b;
}

}  // namespace kelprix::bench
