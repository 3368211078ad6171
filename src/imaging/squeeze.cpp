#include "imaging/squeeze.h"

#include <memory>

#include "formats/registry.h"
#include "imaging/rotation.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/jpegimage.h"
#include "platform/stream.h"

namespace kelprix {

void CheckEncodable(const TBitmap& raster) {
  // The encoder gives a raster without pixels empty bytes before it looks at
  // the size, so 0 x 65535 encodes (to nothing) while 1 x 65535 does not.
  if (raster.Width() <= 0 || raster.Height() <= 0) return;
  if (raster.Width() > kJpegMaxDimension || raster.Height() > kJpegMaxDimension)
    throw EJPEGError(JpegImageTooBigCode());
}

int64_t SqueezeFile(const std::filesystem::path& path, TPicture& held, TPicture* display, int quality) {
  return SqueezeFile(path, held, display, quality, TJpegEncodeSettings{});
}

int64_t SqueezeFile(const std::filesystem::path& path, TPicture& held, TPicture* display, int quality,
                    const TJpegEncodeSettings& encode) {
  TBitmap raster;
  {
    TPicture loaded;
    LoadPictureWide(loaded, path);
    const TGraphic& graphic = *loaded.Graphic();
    raster.SetPixelFormat(TPixelFormat::pf24bit);
    raster.SetSize(graphic.Width(), graphic.Height());
    TCanvas canvas(raster);
    canvas.Draw(0, 0, graphic);
    // The source picture goes here, before encoding, so that at most one full
    // copy of the pixels is alive while the encoder runs.
  }
  TJPEGImage jpeg;
  jpeg.SetEncodeSettings(encode);
  jpeg.Assign(raster);
  // Fail on a raster the encoder refuses before the held picture changes. This
  // check stands in for a throw-away encoding: the encoder's only size-related
  // failure is a side over its maximum, with the same error.
  CheckEncodable(raster);
  held.SetGraphic(&jpeg);
  if (!display) return 0;
  const int64_t size = EncodeAndMeasure(jpeg, quality);
  display->SetGraphic(&jpeg);
  return size;
}

int64_t EncodeAndMeasure(TJPEGImage& jpeg, int quality) {
  jpeg.SetCompressionQuality(quality);
  jpeg.Compress();
  TMemoryStream stream;
  jpeg.SaveToStream(stream);
  stream.SetPosition(0);
  jpeg.LoadFromStream(stream);
  return stream.Size();
}

int64_t EncodeToView(TJPEGImage& held, TPicture& display, int quality) {
  held.SetCompressionQuality(quality);
  held.Compress();
  TMemoryStream stream;
  held.SaveToStream(stream);
  stream.SetPosition(0);
  if (auto* shown = dynamic_cast<TJPEGImage*>(display.Graphic())) {
    shown->LoadFromStream(stream);
  } else {
    auto fresh = std::make_unique<TJPEGImage>();
    fresh->LoadFromStream(stream);
    display.TakeGraphic(std::move(fresh));
  }
  return stream.Size();
}

void ResizeJpeg(TJPEGImage& held, const TRect& r, int filter, const TResampleTuning& tuning) {
  TBitmap raster;
  raster.SetPixelFormat(TPixelFormat::pf24bit);
  raster.Assign(held);  // shares the working raster; 32 bits after a rotation
  ResampleBitmap(r.right - r.left, r.bottom - r.top, filter, raster, 0, tuning);
  held.Assign(raster);
}

void RotateJpegRight(TJPEGImage& held) {
  TBitmap raster;
  raster.SetPixelFormat(TPixelFormat::pf24bit);
  raster.Assign(held);
  RotateBitmapRight(raster);
  held.Assign(raster);
}

void RotateJpegLeft(TJPEGImage& held) {
  TBitmap raster;
  raster.SetPixelFormat(TPixelFormat::pf24bit);
  raster.Assign(held);
  RotateBitmapLeft(raster);
  held.Assign(raster);
}

}  // namespace kelprix
