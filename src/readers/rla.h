// TRLAGraphic: Wavefront RLA files: a 740-byte header, a table of row
// offsets, and per row one run-length record for each channel (red, green,
// blue, then the matte, which becomes the raster's alpha). Channels of 8 or
// 16 bits; the file's gamma, when it states one, is applied.
#pragma once

#include "formats/readerbase.h"

namespace kelprix {

class TRLAGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TRLAGraphic)

 public:
  // Revision 0xFFFE and the channel space "rgb" or "xyz", more than 740 bytes present.
  bool AcceptsStream(TStream& stream) const override;
  // False for the channel space "xyz"; any other space than "rgb" leaves the
  // color model unknown.
  bool FetchImageProperties(TStream& stream, uint32_t imageIndex) override;
  void LoadFromStream(TStream& stream) override;
};

}  // namespace kelprix
