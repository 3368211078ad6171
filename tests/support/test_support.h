// Helpers shared by the tests: the real-file corpus, reading its expected
// renderings (PNG, through libpng as an independent oracle), comparing rasters
// and running the command-line tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

namespace kelprix::test {

// The corpus folder: $KELPRIX_CORPUS, else ../shared/corpus beside the project.
// Empty when it does not exist (tests then skip, saying so).
std::filesystem::path CorpusDir();
inline constexpr const char* kNoCorpus =
    "corpus not found: set KELPRIX_CORPUS or place it at ../shared/corpus; skipping";

// Real files that an issue names, kept apart from the corpus:
// $KELPRIX_FIXTURES, else ../shared/fixtures beside the project. Empty when
// it does not exist.
std::filesystem::path FixturesDir();
inline constexpr const char* kNoFixtures =
    "fixtures not found: set KELPRIX_FIXTURES or place them at ../shared/fixtures; skipping";

struct TManifestRow {
  std::string path;  // relative to the corpus: files/bmp/x.bmp
  std::string format;
  std::string oracle;
  std::string note;
};
std::vector<TManifestRow> ReadManifest();

// Files of the corpus under `sub` ("files" or "bad") whose folder is one of `exts`.
std::vector<std::filesystem::path> CorpusFiles(const std::string& sub, const std::vector<std::string>& exts);

// Loads a file as the pipeline does (by extension, through the registry) and
// draws it at natural size onto a white 24-bit raster.
TBitmap LoadAndDraw(const std::filesystem::path& path);
// The oracle rendering of a corpus file: expected/<folder>/<name>.png.
std::filesystem::path ExpectedRendering(const std::filesystem::path& file);
// "<folder>/<name>" of a corpus file, as the tests' tables name files.
std::string CorpusRel(const std::filesystem::path& file);
// Loads every file and checks its outcome in `outcome` (keyed by CorpusRel):
// the exact failure text, or nullptr for a file that must decode to a picture.
void CheckOutcomes(const std::vector<std::filesystem::path>& files, const std::map<std::string, const char*>& outcome);

// An 8-bit RGB image (row-major, 3 bytes per pixel).
struct TRgbImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* At(int32_t x, int32_t y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Reads a PNG with libpng (any colour type, composited over white).
TRgbImage ReadPngOracle(const std::filesystem::path& path);
TRgbImage ToRgb(const TBitmap& raster);

struct TDiff {
  bool sameSize = false;
  int maxDiff = 0;
  double meanDiff = 0;
  double fractionOver = 0;  // fraction of samples differing by more than the threshold
};
TDiff Compare(const TRgbImage& a, const TRgbImage& b, int threshold);

// A raster of the given format filled with a deterministic pattern.
TBitmap PatternBitmap(int32_t width, int32_t height, TPixelFormat format = TPixelFormat::pf24bit, uint32_t seed = 1);

// A fresh temporary folder, removed with the object.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  const std::filesystem::path& Path() const { return fPath; }
  std::filesystem::path operator/(const std::string& name) const { return fPath / name; }

 private:
  std::filesystem::path fPath;
};

struct TProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs `program` with `args` (no shell), capturing both outputs.
TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args);
TProcessResult RunCli(const std::vector<std::string>& args);

// Finds a program on PATH; empty when missing.
std::string FindProgram(const std::string& name);

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::filesystem::path& path);

// Loads every proper prefix of `file` (lengths 0 .. size - 1) into a fresh
// `TGraphicClass`: each must load or raise one of our exceptions, never
// crash, hang or throw anything else.
template <class TGraphicClass>
void LoadEveryTruncation(const std::vector<uint8_t>& file) {
  for (size_t n = 0; n < file.size(); ++n) {
    TMemoryStream stream(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)));
    TGraphicClass graphic;
    try {
      graphic.LoadFromStream(stream);
    } catch (const Exception&) {
      // Failing cleanly is one of the two right outcomes.
    }
  }
}

}  // namespace kelprix::test
