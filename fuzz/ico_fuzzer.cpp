/*
 * Runs each fuzz input through the shared load-and-draw harness as TIcon.
 */
#include "fuzz_common.h"
#include "icon/icon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelprix::fuzz::LoadAndDraw(kelprix::TIcon::StaticClass(), data, size);
}
