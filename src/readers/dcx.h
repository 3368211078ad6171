// TDCXGraphic: multi-page ZSoft Paintbrush files (fax software wrote them): a
// table of page offsets, each page a PCX file. The first page is read.
#pragma once

#include "readers/pcx.h"

namespace kelprix {

class TDCXGraphic : public TPCXGraphic {
  KX_GRAPHIC_CLASS(TDCXGraphic)

 public:
  // True when the stream starts with the DCX magic number and its first page
  // is a PCX image.
  bool AcceptsStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;
};

}  // namespace kelprix
