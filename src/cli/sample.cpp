/*
 * Paints a 640 x 480 test picture, a gradient with three shaded discs, and saves it to `path`
 * through TBitmap's SaveToFile.
 */
#include "cli/cli.h"

#include "platform/bitmap.h"

namespace kelprix::cli {

void WriteSamplePicture(const std::filesystem::path& path) {
  constexpr int32_t kWidth = 640, kHeight = 480;
  TBitmap sample;
  sample.SetSize(kWidth, kHeight);
  struct TDisc {
    int cx, cy, r;
    uint8_t b, g, r8;
  };
  const TDisc discs[] = {{200, 220, 120, 40, 60, 230}, {420, 200, 140, 220, 120, 30}, {330, 360, 90, 60, 210, 90}};
  for (int32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = sample.ScanLine(y);
    for (int32_t x = 0; x < kWidth; ++x) {
      // Three bytes per pixel, filled in blue, green, red order to match TDisc. Blue falls down
      // the rows, e.g. 255 - 479*255/480 = 1 on the last row.
      uint8_t* p = row + x * 3;
      p[0] = static_cast<uint8_t>(255 - y * 255 / kHeight);
      p[1] = static_cast<uint8_t>((x + y) * 255 / (kWidth + kHeight));
      p[2] = static_cast<uint8_t>(x * 255 / kWidth);
      for (const TDisc& d : discs) {
        const int dx = x - d.cx, dy = y - d.cy;
        if (dx * dx + dy * dy <= d.r * d.r) {
          // Shade toward the rim so the encoder has detail to work on.
          const int shade = 255 - (dx * dx + dy * dy) * 96 / (d.r * d.r);
          p[0] = static_cast<uint8_t>(d.b * shade / 255);
          p[1] = static_cast<uint8_t>(d.g * shade / 255);
          p[2] = static_cast<uint8_t>(d.r8 * shade / 255);
        }
      }
    }
  }
  sample.SaveToFile(path);
}

}  // namespace kelprix::cli
