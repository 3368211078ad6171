#include "fuzz_common.h"
#include "readers/eps.h"

// The preview is read by the TIFF reader; its large blank rasters would
// dominate the run as in the TIFF target.
constexpr uint64_t kEpsFuzzPixels = uint64_t{1} << 18;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelprix::SetMaxPixels(kEpsFuzzPixels);
  kelprix::TTIFFGraphic::SetDecodeThreads(1);
  return kelprix::fuzz::LoadAndDraw(kelprix::TEPSGraphic::StaticClass(), data, size);
}
