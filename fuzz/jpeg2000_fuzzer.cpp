#include "fuzz_common.h"
#include "jpeg2000/jpeg2000picture.h"

// A code stream header of a few dozen bytes may claim a picture up to the
// pixel cap; the library then decodes empty code blocks over all of it. One
// megapixel is far beyond every size the mapping of components depends on.
constexpr uint64_t kJpeg2000FuzzPixels = uint64_t{1} << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Set on every call: the shared harness installs its own cap on its first call.
  kelprix::SetMaxPixels(kJpeg2000FuzzPixels);
  return kelprix::fuzz::LoadAndDraw(kelprix::TJpeg2000Bitmap::StaticClass(), data, size);
}
