// Fixtures for orientation, colour profile and metadata tests: ICC profiles
// built with Little CMS, EXIF made by hand, and JPEG files written with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"

namespace kelprix::test {

// RGB profiles with the primaries and white of their standards: Adobe RGB
// (1998) with its gamma of 563/256, Display P3 with the sRGB curve.
std::vector<uint8_t> AdobeRgbProfile();
std::vector<uint8_t> DisplayP3Profile();
// A gray profile with a plain gamma curve (1.8 is far enough from sRGB to show).
std::vector<uint8_t> GrayProfile(double gamma = 1.8);
// A CMYK printer profile (CMYK to Lab table, 17 points a side: about half a
// megabyte, so it needs several APP2 segments). Its inks are darker than the
// plain formula's, so a decoder that ignores the profile shows it.
std::vector<uint8_t> CmykProfile();
// Little CMS's own sRGB profile.
std::vector<uint8_t> SrgbProfile();

// A minimal EXIF TIFF structure (big-endian) holding only an orientation:
//   4D 4D 00 2A 00 00 00 08   "MM", 42, first directory at 8
//   00 01                     one entry
//   01 12 00 03 00 00 00 01   tag 274 (Orientation), SHORT, one value
//   00 0N 00 00               the value, padded
//   00 00 00 00               no next directory
std::vector<uint8_t> OrientationExif(int orientation);

// Writes `raster` as a JPEG (quality 95) with `metadata` (EXIF, XMP, ICC).
void WriteTaggedJpeg(const std::filesystem::path& path, const TBitmap& raster, const TJpegMetadata& metadata);

// Writes the colours of `raster` as a CMYK (or YCCK) JPEG at quality 95. The
// inks come from the plain formula backwards (black = 255 - the largest of
// red, green, blue). `adobe`: an Adobe marker and inverted samples, as Adobe
// applications store them; otherwise no Adobe marker and plain samples. An
// empty `icc` writes no profile.
void WriteCmykJpeg(const std::filesystem::path& path, const TBitmap& raster, bool ycck, bool adobe,
                   const std::vector<uint8_t>& icc);

// A CMYK converter that records the rows it is given, with 0 meaning no ink
// whatever the caller's convention, and writes blue = cyan, green = magenta,
// red = black, so a test sees both what went in and where the output went.
class TRecordingCmykConverter : public TCmykConverter {
 public:
  void ConvertRow(uint8_t* cmyk, uint8_t* bgr, uint32_t width, bool inverted) const override {
    std::vector<uint8_t> row(cmyk, cmyk + size_t{width} * 4);
    if (inverted)
      for (uint8_t& v : row) v = static_cast<uint8_t>(255 - v);
    for (uint32_t x = 0; x < width; ++x) {
      bgr[3 * x] = row[4 * x];
      bgr[3 * x + 1] = row[4 * x + 1];
      bgr[3 * x + 2] = row[4 * x + 3];
    }
    rows.push_back(std::move(row));
  }
  mutable std::vector<std::vector<uint8_t>> rows;
};

}  // namespace kelprix::test
