// Pictures as the pipeline shows them, for comparing readers that carry
// alpha with oracle renderings composed over white.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "formats/registry.h"
#include "platform/bitmap.h"
#include "platform/graphic.h"
#include "registration/register_all.h"
#include "support/test_support.h"

namespace kelprix::test {

// A 32-bit raster with straight alpha composed over white (a raster whose
// alpha is 0 everywhere counts as opaque where the format's fourth byte may
// be padding); other rasters as they draw.
inline TRgbImage ComposeOverWhite(const TBitmap& raster) {
  TRgbImage out = ToRgb(raster);
  if (raster.PixelFormat() != TPixelFormat::pf32bit || raster.AlphaMode() != TAlphaMode::amStraight) return out;
  bool anyAlpha = false;
  for (int32_t y = 0; y < raster.Height() && !anyAlpha; ++y)
    for (int32_t x = 0; x < raster.Width() && !anyAlpha; ++x) anyAlpha = raster.ScanLine(y)[4 * x + 3] != 0;
  if (!anyAlpha && raster.ZeroAlpha() == TZeroAlpha::zaOpaque) return out;
  for (int32_t y = 0; y < raster.Height(); ++y) {
    const uint8_t* row = raster.ScanLine(y);
    for (int32_t x = 0; x < raster.Width(); ++x) {
      const unsigned a = row[4 * x + 3];
      uint8_t* rgb = &out.rgb[(static_cast<size_t>(y) * out.width + x) * 3];
      for (int k = 0; k < 3; ++k) rgb[k] = static_cast<uint8_t>((rgb[k] * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return out;
}

// Loads `file` through the registry and composes it over white as above.
inline TRgbImage LoadComposed(const std::filesystem::path& file) {
  register_all_formats();
  TPicture picture;
  LoadPictureFile(picture, file);
  if (const auto* raster = dynamic_cast<const TBitmap*>(picture.Graphic())) return ComposeOverWhite(*raster);
  return ToRgb(LoadAndDraw(file));
}

// The oracle rendering of a corpus file.
inline TRgbImage Expected(const std::filesystem::path& file) { return ReadPngOracle(ExpectedRendering(file)); }

// Records a graphic's progress notifications as "start 0 Preparing...",
// "row 50", "end 100" and so on.
inline void RecordProgress(TGraphic& graphic, std::vector<std::string>& log) {
  graphic.OnProgress = [&log](TGraphic&, TProgressStage stage, uint8_t percent, bool, const TRect&,
                              const std::string& text) {
    const char* name =
        stage == TProgressStage::psStarting ? "start" : (stage == TProgressStage::psRunning ? "row" : "end");
    log.push_back(std::string(name) + " " + std::to_string(percent) + (text.empty() ? "" : " " + text));
  };
}

}  // namespace kelprix::test
