// TWebPGraphic: WebP files (lossy, lossless, with or without alpha), decoded
// by libwebp, opened on first use. An animated file gives its first frame on
// the full canvas (libwebp's demux library). Alpha is kept as the file
// declares it; the ICCP chunk's profile is the picture's own. The EXIF
// orientation is the pipeline's to apply: WebP stores no transformation.
#pragma once

#include "formats/readerbase.h"

namespace kelprix {

class TWebPGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TWebPGraphic)

 public:
  // True when the stream starts with a RIFF header of form type WEBP.
  bool AcceptsStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;
};

}  // namespace kelprix
