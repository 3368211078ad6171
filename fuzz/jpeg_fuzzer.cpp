/*
 * Runs each fuzz input through the shared load-and-draw harness as TJPEGImage.
 */
#include "fuzz_common.h"
#include "jpeg/jpegimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelprix::fuzz::LoadAndDraw(kelprix::TJPEGImage::StaticClass(), data, size);
}
