// Writing a working raster for inspection: binary PPM, or PNG through zlib.
#pragma once

#include <filesystem>

namespace kelprix {

class TBitmap;

// Writes `raster` as 8-bit RGB, choosing the format by the extension of `path`
// (".ppm" or ".png", any case). Raises EInvalidGraphic for other extensions and
// the stream errors of a failed write; the file is replaced only on success.
void WriteRasterFile(const TBitmap& raster, const std::filesystem::path& path);

}  // namespace kelprix
