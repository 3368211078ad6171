// Shared body of the fuzz targets: load the input as one picture class, draw it
// the way the pipeline does and touch every output pixel. Our own exceptions
// are the expected outcome for most inputs; anything else (a crash, a
// sanitizer report, another exception type) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/graphic.h"
#include "platform/limits.h"
#include "platform/stream.h"
#include "registration/register_all.h"

namespace kelprix::fuzz {

// 16 megapixels: big enough for every real fixture, small enough that a lying
// header cannot drown real findings in out-of-memory reports.
inline constexpr uint64_t kFuzzMaxPixels = uint64_t{16} << 20;

inline int LoadAndDraw(const TGraphicClass& cls, const uint8_t* data, size_t size) {
  static const bool ready = [] {
    register_all_formats();
    SetMaxPixels(kFuzzMaxPixels);
    return true;
  }();
  (void)ready;
  TReadOnlyMemoryStream stream({data, size});
  std::unique_ptr<TGraphic> graphic = cls.create();
  try {
    graphic->LoadFromStream(stream);
    TBitmap raster;
    raster.SetSize(graphic->Width(), graphic->Height());
    TCanvas canvas(raster);
    canvas.Draw(0, 0, *graphic);
    unsigned sum = 0;
    for (int32_t y = 0; y < raster.Height(); ++y) {
      const uint8_t* row = raster.ScanLine(y);
      for (size_t i = 0; i < static_cast<size_t>(raster.Width()) * 3; ++i) sum += row[i];
    }
    volatile unsigned sink = sum;
    (void)sink;
  } catch (const Exception&) {
  }
  return 0;
}

}  // namespace kelprix::fuzz
