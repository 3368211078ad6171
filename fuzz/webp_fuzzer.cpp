#include "fuzz_common.h"
#include "readers/webp.h"

// The library decodes the whole picture at once: a small cap keeps each run short.
constexpr uint64_t kFuzzPixels = uint64_t{1} << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelprix::SetMaxPixels(kFuzzPixels);
  return kelprix::fuzz::LoadAndDraw(kelprix::TWebPGraphic::StaticClass(), data, size);
}
