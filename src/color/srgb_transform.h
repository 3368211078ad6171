// Embedded ICC colour profiles turned into sRGB with Little CMS: perceptual
// intent (a profile without perceptual tables falls back to its colorimetric
// ones, as Little CMS does), no black point compensation, 8-bit transforms.
//
// RGB and gray profiles convert a drawn 24-bit raster in place; CMYK profiles
// convert the rows of the JPEG decoder through the TCmykConverter hook. Gray
// profiles become three tables of 256 entries, so a gray picture drawn as
// equal blue, green and red converts exactly as its gray samples would.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/jpegimage.h"

namespace kelprix {

class TBitmap;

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
  // depend on the split.
  void ConvertRaster(TBitmap& raster) const;
  // CMYK profiles: one decoded row into blue, green, red.
  void ConvertRow(uint8_t* cmyk, uint8_t* bgr, uint32_t width, bool inverted) const override;

  // Band conversion on one thread, for the test that holds the split to it.
  void ConvertRasterSingleThreaded(TBitmap& raster) const;

 private:
  void ConvertRows(TBitmap& raster, int32_t first, int32_t count) const;

  TProfileSpace fSpace = TProfileSpace::psOther;
  void* fTransform = nullptr;  // cmsHTRANSFORM: RGB (blue, green, red in and out) or CMYK
  // Gray profiles: the sRGB value of each gray level, per output channel
  // (blue, green, red).
  std::array<std::array<uint8_t, 256>, 3> fGrayTables{};
  bool fNeutral = false;
};

// The sRGB profile converted pixels are in, as bytes to embed in an output file.
const std::vector<uint8_t>& SrgbProfileBytes();

}  // namespace kelprix
