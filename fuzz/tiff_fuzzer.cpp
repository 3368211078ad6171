#include "fuzz_common.h"
#include "readers/tiff.h"

// Fax data may claim eight rows per input byte and stored data 64 bytes per
// byte, so small inputs can ask for large blank rasters whose drawing would
// dominate the run. The last byte chooses: decoding on three threads with a
// one-megapixel cap (which still reaches the strip threads: 4 MB of decoded
// rows at four bytes or more per pixel), or on this thread with a quarter of
// that.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool threads = size && (data[size - 1] & 1);
  kelprix::SetMaxPixels(threads ? uint64_t{1} << 20 : uint64_t{1} << 18);
  kelprix::TTIFFGraphic::SetDecodeThreads(threads ? 3 : 1);
  return kelprix::fuzz::LoadAndDraw(kelprix::TTIFFGraphic::StaticClass(), data, size);
}
