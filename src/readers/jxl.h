// TJXLGraphic: JPEG XL files (bare code streams and the container), decoded
// by libjxl, opened on first use; its thread pool library is used when it is
// there. The first frame is read, turned upright by the file's orientation
// as libjxl decodes it (an EXIF orientation in the file is therefore not
// applied again). Alpha is kept as the file declares it. Lossy (XYB) files
// are decoded straight to sRGB unless they are HDR; colour the file names by
// its codes goes through TToneMapper, an ICC profile is the picture's own.
#pragma once

#include "formats/readerbase.h"

namespace kelprix {

class TJXLGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TJXLGraphic)

 public:
  // True when the stream starts with a JPEG XL signature.
  bool AcceptsStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;
  bool DecodedUpright() const override { return true; }
};

}  // namespace kelprix
