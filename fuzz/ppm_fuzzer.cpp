/*
 * Runs each fuzz input through the shared load-and-draw harness as TPPMGraphic.
 */
#include "fuzz_common.h"
#include "readers/ppm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelprix::fuzz::LoadAndDraw(kelprix::TPPMGraphic::StaticClass(), data, size);
}
