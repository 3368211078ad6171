// TMetafile: Windows metafiles, .wmf (placeable or plain) and .emf.
//
// Loading reads the header and keeps the file's bytes; drawing plays the
// records (our own player, metafile_records.cpp) onto a transparent surface
// through Cairo, antialiased, with fonts found by fontconfig, and composes it
// over the target, so the parts the picture does not draw keep the target's
// pixels (white in the pipeline). The natural size comes from the header: the
// EMF frame (or bounds), the placeable bounding box and its units per inch, or
// the window a plain WMF sets up, at 96 pixels per inch, the longer side capped
// at kMaxMetafileSide and the area at the pixel budget. Unknown records are skipped; one too short for its own
// fields is skipped too; a picture without a drawing record is blank.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphic.h"

namespace kelprix {

// Largest natural size we give a metafile, whatever its header claims: about
// 17 megapixels, 4096 pixels on the longer side.
inline constexpr int32_t kMaxMetafileSide = 4096;

class TMetafile : public TGraphic {
  KX_GRAPHIC_CLASS(TMetafile)

 public:
  TMetafile();
  TMetafile(const TMetafile& other);
  ~TMetafile() override;

  int32_t Width() const override;
  int32_t Height() const override;
  bool Empty() const override;
  // True for an enhanced metafile (EMF), false for a WMF.
  bool Enhanced() const;

  // Raises EInvalidGraphic ("Metafile is not valid") for bytes that are no
  // metafile; the picture then keeps what it held.
  void LoadFromStream(TStream& stream) override;
  // Writes the metafile as it was loaded.
  void SaveToStream(TStream& stream) const override;
  void Draw(TCanvas& canvas, const TRect& rect) const override;
  void Assign(const TGraphic& source) override;

  struct TData;

 private:
  std::shared_ptr<const TData> fData;
};

}  // namespace kelprix
