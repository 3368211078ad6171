// TPSPGraphic: Paint Shop Pro image files of format version 3 and later. The
// reader walks the file's blocks, takes the palette block if there is one,
// and decodes the channels of the first raster layer of the layer bank into
// the raster. Channel data is stored, run-length encoded or deflate
// compressed. A 24-bit layer with a transparency mask gives a 32-bit raster
// with straight alpha.
#pragma once

#include "formats/readerbase.h"

namespace kelprix {

class TPSPGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TPSPGraphic)

 public:
  bool AcceptsStream(TStream& stream) const override;
  // False unless the signature matches and the major version is 3 or more;
  // raises when the header or the image attributes run past the data.
  bool FetchImageProperties(TStream& stream, uint32_t imageIndex) override;
  void LoadFromStream(TStream& stream) override;

 private:
  struct TLoad;
  void ReadPalette(TLoad& load, uint64_t end);
  // Decodes the first raster layer of the bank; false when none qualifies.
  bool ReadLayerBank(TLoad& load, uint64_t end);
};

}  // namespace kelprix
