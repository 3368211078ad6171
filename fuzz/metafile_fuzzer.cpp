#include "fuzz_common.h"
#include "metafile/metafile.h"

// A header of a few dozen bytes may claim a frame up to the metafile cap;
// playback then fills and composes a surface of that size for every input.
// A quarter megapixel is far beyond what the record player's logic depends on.
constexpr uint64_t kMetafileFuzzPixels = uint64_t{1} << 18;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Set on every call: the shared harness installs its own cap on its first call.
  kelprix::SetMaxPixels(kMetafileFuzzPixels);
  return kelprix::fuzz::LoadAndDraw(kelprix::TMetafile::StaticClass(), data, size);
}
