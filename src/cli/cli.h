// kelprix-cli: the squeeze pipeline without a window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "imaging/resample.h"
#include "imaging/squeeze.h"
#include "imaging/target_rect.h"

namespace kelprix::cli {

// One rotation or resize, applied to the working raster in command-line order.
struct TOperation {
  enum class TKind : uint8_t { okRotateRight, okRotateLeft, okResize };
  TKind kind = TKind::okResize;
  TResizeMode mode = TResizeMode::rmWidth;  // okResize: as the resize dialog's modes
  int32_t value = 0;                        // pixels, or percent for rmPercent
};

struct TOptions {
  std::vector<std::filesystem::path> files;
  int quality = 50;
  std::optional<std::filesystem::path> output;  // -o: one input only
  bool beside = false;                          // save next to the source
  bool overwrite = false;                       // with beside: NAME.jpg even when it exists
  std::optional<std::filesystem::path> raster;  // write the working raster (.ppm/.png)
  bool json = false;
  bool window = false;                              // print what the window would show
  std::optional<std::filesystem::path> makeSample;  // write a sample picture and stop
  std::vector<TOperation> operations;
  int filter = kLanczos3Filter;  // for the resizes
  TSqueezeOptions squeeze;       // --no-orient, --no-color-management, --keep-metadata
  unsigned jobs = 1;
  bool help = false;
  bool version = false;
};

// Parses the command line; on a usage error returns nothing and puts the reason
// in `error`.
std::optional<TOptions> ParseOptions(const std::vector<std::string>& args, std::string& error);

// What happened to one file.
struct TFileResult {
  std::filesystem::path path;
  bool ok = false;
  std::string error;
  int64_t jpegBytes = 0;
  int64_t sourceBytes = 0;
  int32_t width = 0;
  int32_t height = 0;
  // The picture size the window's caption shows: resizes refresh it, rotations
  // do not.
  int32_t captionWidth = 0;
  int32_t captionHeight = 0;
  std::filesystem::path savedTo;
  std::filesystem::path rasterTo;
  // What the file's metadata could not give (the picture loaded all the same).
  std::vector<std::string> warnings;
};

// Runs the whole command; returns the exit status (0 all done, 1 some file
// failed, 2 usage error).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string HelpText();

// A 640 x 480 24-bit sample picture of our own (gradients and discs), for
// trying the tool without a picture at hand.
void WriteSamplePicture(const std::filesystem::path& path);

}  // namespace kelprix::cli
