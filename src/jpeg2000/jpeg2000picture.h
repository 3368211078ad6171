// TJpeg2000Bitmap: JPEG 2000 pictures (JP2 files and raw code streams) through
// the OpenJPEG library.
//
// Loading decodes the file and writes its components into the raster's own
// pixels: three components give 24 bits per pixel, four give 32, one (or a
// count we cannot place) gives an 8-bit gray ramp from the first component.
// Each component goes to the byte its channel type names (the JP2 channel
// definition box; raw code streams have none). Opacity goes to the fourth byte
// and sets the raster's alpha mode, so the picture is composed over white;
// gray with opacity becomes a 32-bit gray raster with alpha. sYCC pictures are
// converted to RGB. Everything else (drawing, size, assignment) is the raster's.
//
// The library runs on every core and reports nothing; a failure raises
// EJpeg2000Error with one of the fixed texts of messages.h. After a failed load
// the raster keeps its former content.
#pragma once

#include "platform/bitmap.h"
#include "platform/exceptions.h"

namespace kelprix {

class EJpeg2000Error : public EInvalidGraphic {
 public:
  using EInvalidGraphic::EInvalidGraphic;
};

class TJpeg2000Bitmap : public TBitmap {
  KX_GRAPHIC_CLASS(TJpeg2000Bitmap)

 public:
  TJpeg2000Bitmap() = default;

  // Decodes from the stream's position to its end. The stream is left after
  // the last byte the decoder used.
  void LoadFromStream(TStream& stream) override;
  // Writes the raster as a JP2 file: 24 and 32-bit rasters directly (the
  // fourth byte as an opacity channel), any other format through a 24-bit copy.
  void SaveToStream(TStream& stream) const override;

  // Saving only: reversible (lossless) coding, or the quality (1..100) that
  // sets the compression ratio.
  bool LosslessSave = false;
  int SaveQuality = 80;
};

}  // namespace kelprix
