// TTargaGraphic: Truevision Targa files (color-mapped, true-color and gray,
// stored or run-length encoded), and the one reader that also writes its
// format. Rows go straight into the raster in the file's own blue, green, red
// (alpha) order; the Color manager only chooses the pixel format and builds
// palettes. A file with alpha (32-bit pixels or map entries, gray and alpha,
// or a declared attribute bit) gives a 32-bit raster whose alpha mode says
// how Draw composes it.
#pragma once

#include <array>
#include <cstdint>

#include "formats/readerbase.h"

namespace kelprix {

class TByteCursor;

class TTargaGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TTargaGraphic)

 public:
  bool AcceptsStream(TStream& stream) const override;
  // Takes every header (returns true); raises only when fewer than 18 bytes remain.
  bool FetchImageProperties(TStream& stream, uint32_t imageIndex) override;
  void LoadFromStream(TStream& stream) override;

  // Writes the raster as a run-length encoded Targa file: 8-bit rasters with
  // their palette as a color map (1 and 4-bit rasters widened to 8 bits first),
  // 15 and 16-bit rasters as 16-bit pixels, 24 and 32-bit rasters as they are.
  void SaveToStream(TStream& stream) const override;
  // The same with stored (uncompressed) rows when `compressed` is false.
  void SaveTarga(TStream& stream, bool compressed) const;

 private:
  // Turns the loaded 8-bit (color-mapped) or 15-bit raster into 32 bits with
  // alpha: from `mapAlpha` by pixel value, or from the top bit of each 16-bit
  // pixel when `mapAlpha` is null.
  void WidenWithAlpha(const std::array<uint8_t, 256>* mapAlpha, bool premultiplied);
  // Reads the 24-bit rows of a raster taken for overwriting from the top row
  // down, whatever the file's row order, handing them on as they come.
  void ReadRowsInOrder(TByteCursor& cursor, bool rle, bool topDown, bool rightToLeft);
};

}  // namespace kelprix
