// TAutodeskGraphic: Autodesk Animator cel and pic files: a 32-byte header, a
// palette of 256 six-bit colors and 8-bit rows, top row first.
#pragma once

#include "formats/readerbase.h"

namespace kelprix {

class TAutodeskGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TAutodeskGraphic)

 public:
  // The magic with 8 bits per pixel and no compression, more than 32 bytes present.
  bool AcceptsStream(TStream& stream) const override;
  // False unless the magic matches.
  bool FetchImageProperties(TStream& stream, uint32_t imageIndex) override;
  void LoadFromStream(TStream& stream) override;
};

}  // namespace kelprix
