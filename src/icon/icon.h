// TIcon: Windows icon files (.ico; cursors read the same way).
//
// A file holds several images; the icon shows the largest, and among equally
// large ones the deepest. Bitmap entries are drawn through their AND mask
// (masked pixels leave the target as it was), 32-bit entries with an alpha
// channel are alpha-blended onto the target. PNG-compressed entries are decoded
// by the PNG picture class of the format registry.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bitmap.h"
#include "platform/graphic.h"

namespace kelprix {

class TIcon : public TGraphic {
  KX_GRAPHIC_CLASS(TIcon)

 public:
  TIcon();
  TIcon(const TIcon& other);
  ~TIcon() override;

  int32_t Width() const override;
  int32_t Height() const override;
  bool Empty() const override;

  void LoadFromStream(TStream& stream) override;
  // Writes the icon file as it was loaded.
  void SaveToStream(TStream& stream) const override;

  void Assign(const TGraphic& source) override;
  void Draw(TCanvas& canvas, const TRect& rect) const override;

  struct TImage;

 private:
  std::shared_ptr<const TImage> fImage;
};

}  // namespace kelprix
