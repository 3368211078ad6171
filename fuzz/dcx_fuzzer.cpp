#include "fuzz_common.h"
#include "readers/dcx.h"

// The first page is a PCX file: the same cap as the PCX target's.
constexpr uint64_t kFuzzPixels = uint64_t{1} << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelprix::SetMaxPixels(kFuzzPixels);
  return kelprix::fuzz::LoadAndDraw(kelprix::TDCXGraphic::StaticClass(), data, size);
}
