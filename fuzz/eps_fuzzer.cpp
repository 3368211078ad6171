#include "fuzz_common.h"
#include "readers/eps.h"

// The TIFF preview is read by the TIFF reader: the same cap as its target.
constexpr uint64_t kEpsFuzzPixels = uint64_t{2} << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelprix::SetMaxPixels(kEpsFuzzPixels);
  return kelprix::fuzz::LoadAndDraw(kelprix::TEPSGraphic::StaticClass(), data, size);
}
