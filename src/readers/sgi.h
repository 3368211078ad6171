// TSGIGraphic: Silicon Graphics image files: gray, RGB and RGBA with 1 or 2
// bytes per channel, stored channel after channel or run-length encoded per
// channel row. Rows are stored bottom row first; for each file row the reader
// fetches that row of every channel and hands the planes to the Color
// manager. RGBA files give a 32-bit raster with straight alpha.
#pragma once

#include "formats/readerbase.h"

namespace kelprix {

class TSGIGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TSGIGraphic)

 public:
  bool AcceptsStream(TStream& stream) const override;
  // False unless the magic number is 474; raises when fewer than 512 bytes remain.
  bool FetchImageProperties(TStream& stream, uint32_t imageIndex) override;
  void LoadFromStream(TStream& stream) override;
};

}  // namespace kelprix
