// Embedded ICC colour profiles turned into sRGB with Little CMS: perceptual
// intent (a profile without perceptual tables falls back to its colorimetric
// ones, and version 4 profiles get Little CMS's black point compensation, as
// Little CMS does for this intent), 8-bit transforms.
//
// RGB and gray profiles convert a drawn 24-bit raster in place; CMYK profiles
// convert the rows of a CMYK picture (the JPEG decoder) as it decodes, through
// the TCmykConverter hook. Gray profiles become three tables of 256 entries,
// so a gray picture drawn as equal blue, green and red converts exactly as its
// gray samples would.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/graphic.h"

namespace kelprix {

class TBitmap;
namespace srgb_detail {
struct TMatrixTables;
}

// A profile that cannot be used: damaged, or one that does not describe the
// picture's colours. The text is one of the colour-management warnings; the
// pipeline reports it and goes on without the profile.
class EColorProfileError : public Exception {
 public:
  using Exception::Exception;
};

enum class TProfileSpace : uint8_t { psRGB, psGray, psCMYK, psOther };

// The colour space a profile declares, read without building a transform;
// psOther for any other space, a device link or abstract profile, and a
// profile that does not open.
TProfileSpace ProfileSpace(std::span<const uint8_t> profile);

class TSrgbTransform final : public TCmykConverter {
 public:
  // Opens `profile` and prepares its conversion into sRGB. `cmykPicture`: the
  // picture holds CMYK samples (a CMYK profile is wanted), else RGB or gray
  // ones (an RGB or gray profile is wanted). Raises EColorProfileError.
  TSrgbTransform(std::span<const uint8_t> profile, bool cmykPicture);
  ~TSrgbTransform() override;
  TSrgbTransform(const TSrgbTransform&) = delete;
  TSrgbTransform& operator=(const TSrgbTransform&) = delete;

  TProfileSpace Space() const { return fSpace; }
  // True when the conversion moves no colour by more than one level: the
  // profile describes sRGB, or as good as, and the pixels may stay as stored.
  bool Neutral() const { return fNeutral; }

  // RGB and gray profiles: converts a 24-bit raster in place. Large rasters
  // are split into bands converted at the same time; the result does not
  // depend on the split. Matrix-shaper profiles (most RGB ones) convert
  // through tables that Little CMS fills, within one level of its own 8-bit
  // transform and several times faster; other profiles through that transform.
  void ConvertRaster(TBitmap& raster) const;
  // The same for `rows` rows of `width` blue, green, red pixels from `top`,
  // `stride` bytes apart, on the calling thread (for a caller that converts
  // rows as it goes).
  void ConvertPixels(uint8_t* top, size_t stride, int32_t width, int32_t rows) const;
  // CMYK profiles: one decoded row into blue, green, red.
  void ConvertRow(uint8_t* cmyk, uint8_t* bgr, uint32_t width, bool inverted) const override;

  // True when the conversion runs through the matrix-shaper tables.
  bool UsesTables() const { return fMatrix != nullptr; }

  // Band conversion on one thread, for the test that holds the split to it.
  void ConvertRasterSingleThreaded(TBitmap& raster) const;

 private:
  // The raster as 24 bits with a buffer of its own: its first row, or nullptr
  // when there is nothing to convert.
  uint8_t* PrepareRaster(TBitmap& raster) const;

  TProfileSpace fSpace = TProfileSpace::psOther;
  void* fTransform = nullptr;  // cmsHTRANSFORM: RGB (blue, green, red in and out) or CMYK
  // Matrix-shaper RGB profiles: the same conversion as tables (srgb_transform_p.h).
  std::unique_ptr<srgb_detail::TMatrixTables> fMatrix;
  // Gray profiles: the sRGB value of each gray level, per output channel
  // (blue, green, red).
  std::array<std::array<uint8_t, 256>, 3> fGrayTables{};
  bool fNeutral = false;
};

// The sRGB profile converted pixels are in, as bytes to embed in an output file.
const std::vector<uint8_t>& SrgbProfileBytes();

// CIE L*a*b* relative to D50 (the white of ICC profiles, which Photoshop and
// TIFF files use) to sRGB with its transfer curve, through Little CMS:
// `count` pixels of L* (0..100), a*, b* in, red, green, blue of 0..65535 out
// (colours outside sRGB clipped). Safe to call from any thread.
void LabToSrgb16(const double* lab, uint16_t* rgb, size_t count);

}  // namespace kelprix
