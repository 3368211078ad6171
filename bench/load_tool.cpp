// kelprix_load [--load-only] FILE: loads one picture through the registry and
// draws it onto a white 24-bit raster, as the squeeze pipeline does before
// encoding, then exits; with --load-only it stops after loading. The
// benchmark scripts time this process against other decoders.
#include <cstdio>
#include <cstring>
#include <exception>

#include "formats/registry.h"
#include "platform/bitmap.h"
#include "platform/graphic.h"
#include "registration/register_all.h"

int main(int argc, char** argv) {
  const bool loadOnly = argc == 3 && std::strcmp(argv[1], "--load-only") == 0;
  if (argc != 2 && !loadOnly) {
    std::fprintf(stderr, "usage: kelprix_load [--load-only] FILE\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  try {
    kelprix::register_all_formats();
    kelprix::TBitmap raster;
    {
      kelprix::TPicture picture;
      kelprix::LoadPictureFile(picture, path);
      if (loadOnly) {
        std::printf("%dx%d\n", picture.Width(), picture.Height());
        return 0;
      }
      raster.SetPixelFormat(kelprix::TPixelFormat::pf24bit);
      raster.SetSize(picture.Width(), picture.Height());
      kelprix::TCanvas(raster).Draw(0, 0, *picture.Graphic());
    }
    unsigned sum = 0;
    for (int32_t y = 0; y < raster.Height(); y += 97) sum += raster.ScanLine(y)[0];
    std::printf("%dx%d %u\n", raster.Width(), raster.Height(), sum);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelprix_load: %s\n", e.what());
    return 1;
  }
  return 0;
}
