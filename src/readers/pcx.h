// TPCXGraphic: ZSoft Paintbrush files and the screen captures that share
// their layout: 1, 2, 4 and 8-bit palette images, three or four 1-bit planes
// (8 and 16 colors), and three or four 8-bit planes (true color, the fourth
// plane alpha), stored or run-length encoded. The pixel area is read (and
// decoded) whole, then converted row by row into the raster.
#pragma once

#include "formats/readerbase.h"

namespace kelprix {

class TPCXGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TPCXGraphic)

 public:
  bool AcceptsStream(TStream& stream) const override;
  // False unless the manufacturer byte is 10 (Paintbrush) or 205 (screen
  // capture); raises when fewer than 128 bytes remain.
  bool FetchImageProperties(TStream& stream, uint32_t imageIndex) override;
  void LoadFromStream(TStream& stream) override;
};

}  // namespace kelprix
