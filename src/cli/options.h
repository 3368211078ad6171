// The command line of kelprix-cli: what it asks for, and its help.
#pragma once

#include <cstdint>
#include <filesystem>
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
  std::vector<std::filesystem::path> files;  // files and folders, as given
  int quality = 50;
  bool qualityGiven = false;  // -q was given
  // --max-size: the highest quality whose JPEG takes at most this many bytes.
  std::optional<int64_t> maxBytes;
  // When no quality fits --max-size: with --shrink-to-fit the picture is
  // resized to the largest size that fits at --floor-quality; otherwise the
  // file fails, saying which size would fit.
  bool shrinkToFit = false;
  std::optional<int> floorQuality;  // default 40
  // --auto-quality: the lowest quality whose JPEG keeps this perceptual
  // score; with --max-size the lower of the two qualities.
  std::optional<double> autoScore;
  std::optional<std::filesystem::path> output;  // -o: one input only
  bool beside = false;                          // save next to the source
  // With beside: NAME.jpg even when it exists. With every output: replace an
  // input file, or a file whose name has no JPEG extension.
  bool overwrite = false;
  std::optional<std::filesystem::path> raster;  // write the working raster (.ppm/.png)
  bool json = false;
  bool window = false;                              // print what the window would show
  std::optional<std::filesystem::path> makeSample;  // write a sample picture and stop
  std::vector<TOperation> operations;
  int filter = kLanczos3Filter;  // for the resizes
  // --no-orient, --no-color-management, --keep-metadata; the encoder's
  // --progressive, --optimize, --sampling
  TSqueezeOptions squeeze;
  unsigned jobs = 0;  // 0: one per processor
  // --memory: what the workers' pictures may take together (default: half
  // of the physical memory).
  std::optional<int64_t> memory;
  bool help = false;
  bool version = false;

  // Batches and safe output.
  bool recurse = false;                         // -r: the folders below given folders too
  std::optional<std::filesystem::path> outDir;  // mirror each given folder's tree below it
  bool skipExisting = false;                    // leave an output that exists, squeeze nothing
  bool skipIfLarger = false;                    // keep the source's bytes when nothing is saved
  std::optional<double> minSavings;             // percent the squeeze must save, else as above
  bool keepDates = false;                       // outputs take the source's modification time
  bool dryRun = false;                          // write nothing, report what would be written
  bool quiet = false;                           // no progress line, no lines for files done well
};

// Parses the command line; on a usage error returns nothing and puts the reason
// in `error`.
std::optional<TOptions> ParseOptions(const std::vector<std::string>& args, std::string& error);

std::string HelpText();

}  // namespace kelprix::cli
