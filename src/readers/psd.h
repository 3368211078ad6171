// TPSDGraphic: the merged (flattened) image of Adobe Photoshop files:
// bitmap, gray, duotone, indexed, RGB, multichannel, CMYK and Lab images of
// 1, 8 or 16 bits per channel, stored or PackBits compressed. Layers are not
// read: the reader skips the layer section and takes the composite image at
// the end of the file, row by row, each channel's row from its own place in
// the file, so no more than a few rows are held besides the raster.
//
// An RGB file with a fourth channel gives a 32-bit raster carrying that
// channel; it is straight alpha (AlphaMode set) unless the file has layers
// and does not mark the channel as the merged image's transparency. A gray
// file's second channel is its alpha by the same rule.
//
// The colour profile (image resource 1039) is kept for EmbeddedIccProfile(),
// since the metadata library does not read it; a CMYK file with one keeps
// its inks for the profile's converter (see TReaderGraphic).
#pragma once

#include "formats/readerbase.h"

namespace kelprix {

class TPSDGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TPSDGraphic)

 public:
  bool AcceptsStream(TStream& stream) const override;
  // False unless the file starts with "8BPS" and version 1; raises when the
  // header or the sections it skips run past the end of the data.
  bool FetchImageProperties(TStream& stream, uint32_t imageIndex) override;
  void LoadFromStream(TStream& stream) override;
};

}  // namespace kelprix
