// The process the whole-process comparisons run (bench/compare_resample.py):
// read a picture through the squeeze pipeline's loader, apply rotations and
// resizes as kelprix-cli does, and write the working raster as PPM, without
// the JPEG encoding the command line would add (the peers do not encode either).
//
//   kelprix_op make WIDTH HEIGHT OUT.bmp      a photo-like 24-bit test picture
//   kelprix_op [--threads N] IN OUT.ppm OPTIONS...
//
// OPTIONS are kelprix-cli's --rotate, --width, --height, --longest, --percent
// and --filter. --threads 1 keeps the resampler on one thread.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cli/cli.h"
#include "cli/raster_out.h"
#include "imaging/resample.h"
#include "imaging/squeeze.h"
#include "imaging/target_rect.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/graphic.h"
#include "registration/register_all.h"

namespace {

using namespace kelprix;

void MakePicture(int32_t width, int32_t height, const std::string& path) {
  bench::PhotoLike(width, height).SaveToFile(path);
}

int Run(std::vector<std::string> args) {
  if (args.size() == 4 && args[0] == "make") {
    MakePicture(std::stoi(args[1]), std::stoi(args[2]), args[3]);
    return 0;
  }
  TResampleTuning tuning;
  if (args.size() >= 2 && args[0] == "--threads") {
    tuning.threads = static_cast<unsigned>(std::stoul(args[1]));
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) {
    std::fputs("usage: kelprix_op make W H OUT.bmp | kelprix_op [--threads N] IN OUT.ppm OPTIONS...\n", stderr);
    return 2;
  }
  const std::string in = args[0], out = args[1];
  std::vector<std::string> cliArgs(args.begin() + 2, args.end());
  cliArgs.push_back(in);
  std::string error;
  const auto options = cli::ParseOptions(cliArgs, error);
  if (!options) {
    std::fprintf(stderr, "kelprix_op: %s\n", error.c_str());
    return 2;
  }
  register_all_formats();
  TPicture held;
  SqueezeFile(in, held, nullptr, options->quality);
  auto& jpeg = dynamic_cast<TJPEGImage&>(*held.Graphic());
  for (const cli::TOperation& op : options->operations) {
    switch (op.kind) {
      case cli::TOperation::TKind::okRotateRight:
        RotateJpegRight(jpeg);
        break;
      case cli::TOperation::TKind::okRotateLeft:
        RotateJpegLeft(jpeg);
        break;
      case cli::TOperation::TKind::okResize: {
        // ResizeJpeg with the chosen thread count.
        const TRect r = ComputeTargetRect(jpeg, op.mode, op.value);
        TBitmap raster;
        raster.Assign(jpeg);
        ResampleBitmap(r.Width(), r.Height(), options->filter, raster, 0, tuning);
        jpeg.Assign(raster);
        break;
      }
    }
  }
  WriteRasterFile(jpeg.Bitmap(), out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelprix_op: %s\n", e.what());
    return 1;
  }
}
