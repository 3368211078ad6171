// What the metadata library (exiv2) finds in a picture file, read from the
// file itself whatever its format (JPEG, PNG, TIFF, Photoshop, JPEG 2000 ...):
// the EXIF orientation, the embedded ICC profile, and the EXIF and XMP to keep
// in the output JPEG. The readers need know nothing of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kelprix {

struct TSourceMetadata {
  int orientation = 1;              // 1..8; 1 when absent or not a valid value
  std::vector<uint8_t> iccProfile;  // empty when there is none
  // Prepared for the output JPEG when asked for (see ReadSourceMetadata).
  std::vector<uint8_t> exif;  // a TIFF structure, as the EXIF segment holds it
  std::string xmp;            // the packet
};

// Reads the metadata of the file at `path`. With `keep`, also prepares its EXIF
// and XMP for the output: orientation 1, no thumbnail, none of the tags that
// describe the stored pixels of the source (strips, samples, compression, the
// embedded profile); EXIF or XMP that cannot fit a JPEG segment is left out.
// Never raises for the file's content: a file the library does not know gives
// the defaults, one it cannot read gives the defaults and a warning in
// `warnings`. Files that are no regular files are not opened again.
TSourceMetadata ReadSourceMetadata(const std::filesystem::path& path, bool keep, std::vector<std::string>& warnings);

// `exif` (prepared as above) with its pixel dimensions, where it has them, set
// to width x height, and with `srgb` its colour space tag, where it has one,
// set to sRGB. EXIF the library cannot parse again comes back unchanged.
std::vector<uint8_t> AdjustedExif(std::span<const uint8_t> exif, int32_t width, int32_t height, bool srgb);

}  // namespace kelprix
