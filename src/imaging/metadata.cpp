#include "imaging/metadata.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "imaging/metadata_module.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/shared_library.h"

namespace kelprix {

namespace {

// The metadata module, opened once: beside the program, in the library
// folder of an installed program, or, for a program of the build tree
// (tests, benchmarks), where the build put it.
struct TMetadataModule {
  TReadSourceMetadataEntry read = nullptr;
  TAdjustedExifEntry adjust = nullptr;
  std::string error;  // why the module is not there
};

TMetadataModule OpenModule() {
  TMetadataModule module;
  const std::filesystem::path program = ProgramFolder();
  std::vector<std::filesystem::path> places;
  if (!program.empty()) {
    places.push_back(program / kMetadataModule);
    places.push_back(program.parent_path() / "lib" / "kelprix" / kMetadataModule);
  }
#if defined(KELPRIX_MODULE_DIR)
  const std::filesystem::path build(KELPRIX_MODULE_DIR);
  if (!program.empty() &&
      std::mismatch(build.begin(), build.end(), program.begin(), program.end()).first == build.end())
    places.push_back(build / kMetadataModule);
#endif
  for (const std::filesystem::path& place : places) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(place, ec)) continue;
    const TSharedLibrary library(place);  // stays loaded (see TSharedLibrary)
    module.read = reinterpret_cast<TReadSourceMetadataEntry>(library.Symbol(kReadSourceMetadataEntry));
    module.adjust = reinterpret_cast<TAdjustedExifEntry>(library.Symbol(kAdjustedExifEntry));
    if (module.read && module.adjust) return module;
    module = {};
    module.error = library ? place.string() + ": not a metadata module" : library.Error();
    return module;
  }
  module.error = std::string(kMetadataModule) + " not found";
  return module;
}

const TMetadataModule& Module() {
  static const TMetadataModule module = OpenModule();
  return module;
}

// Files whose format holds no metadata the library reads (bitmaps, GIF and
// the Netpbm family: it finds at most their size in them, or does not know
// them), told by their first bytes. Everything else goes to the library.
bool HoldsNoMetadata(const std::filesystem::path& path) {
  std::FILE* file = nullptr;
#if defined(_WIN32)
  file = _wfopen(path.c_str(), L"rb");
#else
  file = std::fopen(path.c_str(), "rb");
#endif
  if (!file) return false;
  unsigned char head[4] = {};
  const size_t n = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  if (n >= 2 && head[0] == 'B' && head[1] == 'M') return true;
  if (n >= 4 && head[0] == 'G' && head[1] == 'I' && head[2] == 'F' && head[3] == '8') return true;
  return n >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7';
}

}  // namespace

TSourceMetadata ReadSourceMetadata(const std::filesystem::path& path, bool keep, std::vector<std::string>& warnings) {
  TSourceMetadata result;
  // A pipe or device was read once by the picture's reader and cannot be
  // read again.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || HoldsNoMetadata(path)) return result;
  const TMetadataModule& module = Module();
  if (!module.read) {
    warnings.push_back(Format(msg::kMetadataUnreadable, module.error.c_str()));
    return result;
  }
  const TMetadataRequest request{&path, keep};
  module.read(&request, &result, &warnings);
  return result;
}

std::vector<uint8_t> AdjustedExif(std::span<const uint8_t> exif, int32_t width, int32_t height, bool srgb) {
  std::vector<uint8_t> result(exif.begin(), exif.end());
  if (exif.empty()) return result;
  const TMetadataModule& module = Module();
  if (!module.adjust) return result;
  const TExifRequest request{exif, width, height, srgb};
  module.adjust(&request, &result);
  return result;
}

}  // namespace kelprix
