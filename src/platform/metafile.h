// TMetafile: Windows metafiles (.wmf, .emf). Playback is not built yet: the
// class is registered so that the extensions are known, and loading fails with
// a clear message.
#pragma once

#include "platform/graphic.h"

namespace kelprix {

class TMetafile : public TGraphic {
  KX_GRAPHIC_CLASS(TMetafile)

 public:
  int32_t Width() const override { return 0; }
  int32_t Height() const override { return 0; }
  bool Empty() const override { return true; }
  void LoadFromStream(TStream& stream) override;
  void Draw(TCanvas&, const TRect&) const override {}
  void Assign(const TGraphic& source) override;
};

}  // namespace kelprix
