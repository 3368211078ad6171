// TPCDGraphic: Kodak Photo-CD image packs (and overview files). Always the
// Base resolution, 768 x 512: the luma plane and the two chroma planes at
// half resolution are read from their fixed place, the chroma planes doubled
// in both directions, and the PhotoYCC samples converted to blue, green, red
// rows, turned a quarter turn when the file says the picture stands upright.
#pragma once

#include <cstdint>
#include <span>

#include "formats/readerbase.h"

namespace kelprix {

class TPCDGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TPCDGraphic)

 public:
  // "PCD_OPA" at the start or "PCD" at byte 2048, with more than three
  // sectors present.
  bool AcceptsStream(TStream& stream) const override;
  // Reads the first three sectors. `imageIndex` picks the resolution (0 is
  // 192 x 128, each step doubles both sides, at most 5); overview files have
  // only the first. False when the signature is missing.
  bool FetchImageProperties(TStream& stream, uint32_t imageIndex) override;
  // Raises the invalid-format error for a stream that is not a Photo-CD file.
  void LoadFromStream(TStream& stream) override;

  // Doubles the `width` x `height` samples at the start of `plane`, whose rows
  // lie `stride` bytes apart, in place: new samples are the rounded averages
  // of their neighbours, the last column and row repeat the ones before.
  // Does nothing unless width and height are at least 2, stride at least
  // 2 x width, and the plane holds 2 x height rows.
  static void UpsampleTwice(uint32_t width, uint32_t height, uint32_t stride, std::span<uint8_t> plane);
};

}  // namespace kelprix
