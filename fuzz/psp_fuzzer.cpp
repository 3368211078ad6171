#include "fuzz_common.h"
#include "readers/psp.h"

// A short header may claim a large picture whose rows then stay blank, so
// small inputs would spend the run filling and drawing big white rasters.
// One megapixel is far beyond every size the reader's arithmetic depends on.
constexpr uint64_t kFuzzPixels = uint64_t{1} << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Set on every call: the shared harness installs its own cap on its first call.
  kelprix::SetMaxPixels(kFuzzPixels);
  return kelprix::fuzz::LoadAndDraw(kelprix::TPSPGraphic::StaticClass(), data, size);
}
