// kelprix-cli: the squeeze pipeline without a window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "imaging/resample.h"
#include "imaging/squeeze.h"
#include "imaging/target_rect.h"
#include "jpeg/jpegimage.h"
#include "platform/fileinfo.h"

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

// The files the command reads, known by identity (device and inode): no output
// may replace one of them, whatever name, symlink or hard link leads to it,
// unless --overwrite is given.
class TInputFiles {
 public:
  TInputFiles() = default;
  explicit TInputFiles(const std::vector<std::filesystem::path>& files);
  void Add(const std::filesystem::path& file);
  // True when `path` names one of the files added.
  bool Contains(const std::filesystem::path& path) const;

 private:
  std::vector<std::filesystem::path> fFiles;
  std::set<TFileId> fIds;
};

// Raises EFCreateError unless `target` may be written: without `overwrite`
// it must not be an input file, and when it receives JPEG data (`jpegData`)
// an existing file there must have a JPEG extension (.jpg .jpeg .jpe .jfif).
void CheckOutputTarget(const std::filesystem::path& target, bool jpegData, const TInputFiles& inputs, bool overwrite);

// Runs the whole command; returns the exit status (0 all done, 1 some file
// failed, 2 usage error). With `errIsTerminal` a batch draws its progress
// line on `err`.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool errIsTerminal = false);

std::string HelpText();

// A 640 x 480 24-bit sample picture of our own (gradients and discs), for
// trying the tool without a picture at hand.
void WriteSamplePicture(const std::filesystem::path& path);

}  // namespace kelprix::cli
