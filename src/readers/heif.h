// THEIFGraphic: HEIF files (HEIC from phones and cameras, AVIF), decoded by
// libheif (with its HEVC and AV1 decoders), opened on first use. The primary
// image is read, turned upright by the file's own transformations (rotation,
// mirror, clean aperture) as libheif decodes it; an EXIF orientation the
// file also holds is therefore not applied again. Alpha is kept as the file
// declares it. An ICC profile is the picture's own (the pipeline converts by
// it); nclx colour and samples of more than 8 bits go through TToneMapper.
#pragma once

#include "formats/readerbase.h"

namespace kelprix {

class THEIFGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(THEIFGraphic)

 public:
  // True when the stream starts with an ftyp box.
  bool AcceptsStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;
  bool DecodedUpright() const override { return true; }
};

}  // namespace kelprix
