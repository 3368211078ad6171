// TPPMGraphic: the portable maps. Bitmaps, gray maps and pixel maps in their
// plain (text, P1 to P3) and raw (byte, P4 to P6) forms, and the arbitrary
// maps (P7) of one to four channels. Samples of any maximum value are scaled
// to 8 bits; rows go straight into the raster (1-bit for bitmaps, 8-bit gray
// for gray maps, 24-bit for pixel maps, 32-bit with straight alpha for
// arbitrary maps that carry an alpha channel).
#pragma once

#include "formats/readerbase.h"

namespace kelprix {

class TPPMGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TPPMGraphic)

 public:
  // "P" followed by a kind digit from 1 to 7, with more than 10 bytes present.
  bool AcceptsStream(TStream& stream) const override;
  // False when the data does not start with "P"; raises when the header is
  // damaged or ends early.
  bool FetchImageProperties(TStream& stream, uint32_t imageIndex) override;
  void LoadFromStream(TStream& stream) override;
};

}  // namespace kelprix
