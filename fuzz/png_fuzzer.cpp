/*
 * Runs each fuzz input through the shared load-and-draw harness as TPNGObject.
 */
#include "fuzz_common.h"
#include "png/pngcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelprix::fuzz::LoadAndDraw(kelprix::TPNGObject::StaticClass(), data, size);
}
