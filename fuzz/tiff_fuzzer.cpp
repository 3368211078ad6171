#include "fuzz_common.h"
#include "readers/tiff.h"

// Fax data may claim eight rows per input byte and stored data 64 bytes per
// byte, so small inputs can ask for large blank rasters; two megapixels keep
// the runs fast and still reach the strip threads (4 MB of decoded rows).
constexpr uint64_t kTiffFuzzPixels = uint64_t{2} << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelprix::SetMaxPixels(kTiffFuzzPixels);
  // The last byte chooses between decoding on this thread and on three.
  kelprix::TTIFFGraphic::SetDecodeThreads(size && (data[size - 1] & 1) ? 3 : 1);
  return kelprix::fuzz::LoadAndDraw(kelprix::TTIFFGraphic::StaticClass(), data, size);
}
