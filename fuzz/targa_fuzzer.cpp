#include "fuzz_common.h"
#include "readers/targa.h"

// An 18-byte Targa header may claim a raster up to the pixel cap with no data
// behind it (image types without pixels are drawn white at their full size),
// so tiny inputs would spend the run filling and drawing huge blank rasters.
// One megapixel is far beyond every size the reader's arithmetic depends on.
constexpr uint64_t kTargaFuzzPixels = uint64_t{1} << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Set on every call: the shared harness installs its own cap on its first call.
  kelprix::SetMaxPixels(kTargaFuzzPixels);
  return kelprix::fuzz::LoadAndDraw(kelprix::TTargaGraphic::StaticClass(), data, size);
}
