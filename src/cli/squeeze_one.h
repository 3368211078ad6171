// One file of the command line: squeezed, its output named and checked, and
// written (or, in a dry run, only named).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "imaging/batch.h"

namespace kelprix::cli {

// What became of one file's output.
enum class TOutcome : uint8_t {
  ocMeasured,  // squeezed and measured; no output was asked for
  ocWritten,   // the JPEG was written
  ocCopied,    // the JPEG saved too little: the source's own JPEG bytes were copied
  ocKept,      // the JPEG saved too little and the source stays as it is: nothing written
  ocSkipped,   // --skip-existing: the output was there already; nothing squeezed
};

// What happened to one file.
struct TFileResult {
  std::filesystem::path path;
  bool ok = false;
  std::string error;
  TOutcome outcome = TOutcome::ocMeasured;
  std::filesystem::path target;  // where the output went (or would go with --dry-run)
  int64_t jpegBytes = 0;
  int quality = 0;              // the quality of the JPEG: -q, or the one --max-size found
  bool shrunk = false;          // --shrink-to-fit resized the picture
  std::optional<double> score;  // --auto-quality: the JPEG's perceptual score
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

// The output's name when it is known before squeezing: -o, --out-dir, and
// --beside when it does not number (NAME.jpg with --overwrite, and with
// --skip-existing, whose question is whether NAME.jpg is there). Empty
// otherwise.
std::filesystem::path FixedTarget(const TBatchItem& item, const TOptions& opt);

// Squeezes one file of the batch and writes what `opt` asks for; a failure
// is reported in the result, never thrown. `workers`: how many files are
// squeezed at once. `earlier`: the input before this one in the batch whose
// output has the same name, and where that output went (empty when it wrote
// nothing). An output of a name fixed before squeezing is refused when an
// earlier input wrote it, with --overwrite too: no output of the batch
// replaces another.
TFileResult SqueezeOne(const TBatchItem& item, const TOptions& opt, unsigned workers, const TInputFiles& inputs,
                       const std::filesystem::path& earlier, const std::filesystem::path& earlierOutput);

}  // namespace kelprix::cli
