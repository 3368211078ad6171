/*
 * Runs each fuzz input through the shared load-and-draw harness as TBitmap.
 */
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelprix::fuzz::LoadAndDraw(kelprix::TBitmap::StaticClass(), data, size);
}
