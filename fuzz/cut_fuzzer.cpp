/*
 * Runs each fuzz input through the shared load-and-draw harness as TCUTGraphic.
 */
#include "fuzz_common.h"
#include "readers/cut.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelprix::fuzz::LoadAndDraw(kelprix::TCUTGraphic::StaticClass(), data, size);
}
