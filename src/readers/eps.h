// TEPSGraphic: Encapsulated PostScript files that begin with the 30-byte
// binary header of DOS EPS files pointing to a TIFF preview. Only the preview
// is read, by the TIFF reader, from where the header says it starts.
#pragma once

#include "readers/tiff.h"

namespace kelprix {

class TEPSGraphic : public TTIFFGraphic {
  KX_GRAPHIC_CLASS(TEPSGraphic)

 public:
  bool AcceptsStream(TStream& stream) const override;
  // A file without the binary header, or whose header names no TIFF preview,
  // raises "Cannot load image. Invalid or unexpected EPS image format.";
  // errors of the preview are the TIFF reader's.
  void LoadFromStream(TStream& stream) override;
};

}  // namespace kelprix
