#include "imaging/squeeze.h"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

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

namespace {

// Encodes, on a second thread, a raster that a reader announces while it
// fills it (TBitmap::BeginRowFeed), each row as soon as it is published. When
// the raster drawn from the loaded picture turns out to be those very pixels,
// the encoding is the one the pipeline would make from it, byte for byte (the
// same raster through the same encoder at the same quality), and is taken
// instead of encoding again.
class TEarlyEncoder {
 public:
  explicit TEarlyEncoder(int quality) : fQuality(quality) {}
  ~TEarlyEncoder() { Stop(); }
  TEarlyEncoder(const TEarlyEncoder&) = delete;
  TEarlyEncoder& operator=(const TEarlyEncoder&) = delete;

  // Takes the first announced raster that could be the working raster as it
  // stands: 24 bits, no alpha, one the encoder accepts.
  bool Start(const TBitmap& fed) {
    if (fThread.joinable() || fed.PixelFormat() != TPixelFormat::pf24bit || fed.AlphaMode() != TAlphaMode::amNone ||
        fed.Empty() || fed.Width() > kJpegMaxDimension || fed.Height() > kJpegMaxDimension)
      return false;
    fFed = fed;
    fThread = std::thread([this] {
      try {
        TJPEGImage jpeg;
        jpeg.Assign(fFed);
        jpeg.SetCompressionQuality(fQuality);
        jpeg.Compress();
        fBytes.assign(jpeg.Data().begin(), jpeg.Data().end());
        fEncoded = true;
      } catch (...) {
        // The reader failed, or memory ran out: the pipeline encodes itself.
      }
    });
    return true;
  }

  // The encoding of `raster`, when it is the raster that was encoded here.
  std::optional<std::vector<uint8_t>> Take(const TBitmap& raster) {
    if (!fThread.joinable()) return std::nullopt;
    const bool same = raster.SharesPixelsWith(fFed);
    Stop();
    if (!same || !fEncoded) return std::nullopt;
    return std::move(fBytes);
  }

 private:
  void Stop() {
    if (!fThread.joinable()) return;
    // Rows that will not come end the encoding (nothing changes for rows
    // that were all published).
    fFed.EndRowFeed(false);
    fThread.join();
  }

  const int fQuality;
  TBitmap fFed;
  std::thread fThread;
  std::vector<uint8_t> fBytes;
  bool fEncoded = false;
};

}  // namespace

int64_t SqueezeFile(const std::filesystem::path& path, TPicture& held, TPicture* display, int quality) {
  TBitmap raster;
  TEarlyEncoder early(quality);
  {
    TPicture loaded;
    {
      // Only what the display will show is worth encoding early.
      TRowFeedListener listener([&](const TBitmap& fed) { return display && early.Start(fed); });
      LoadPictureWide(loaded, path);
    }
    const TGraphic& graphic = *loaded.Graphic();
    raster.SetPixelFormat(TPixelFormat::pf24bit);
    raster.SetSize(graphic.Width(), graphic.Height());
    TCanvas canvas(raster);
    canvas.Draw(0, 0, graphic);
    // The source picture goes here, before encoding, so that at most one full
    // copy of the pixels is alive while the encoder runs.
  }
  TJPEGImage jpeg;
  jpeg.Assign(raster);
  // Fail on a raster the encoder refuses before the held picture changes. This
  // check stands in for a throw-away encoding: the encoder's only size-related
  // failure is a side over its maximum, with the same error.
  CheckEncodable(raster);
  held.SetGraphic(&jpeg);
  if (!display) return 0;
  int64_t size;
  if (std::optional<std::vector<uint8_t>> bytes = early.Take(raster)) {
    // As EncodeAndMeasure leaves the picture: these bytes, the raster dropped.
    jpeg.SetCompressionQuality(quality);
    TReadOnlyMemoryStream stream(*bytes);
    jpeg.LoadFromStream(stream);
    size = static_cast<int64_t>(bytes->size());
  } else {
    size = EncodeAndMeasure(jpeg, quality);
  }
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

void ResizeJpeg(TJPEGImage& held, const TRect& r, int filter) {
  TBitmap raster;
  raster.SetPixelFormat(TPixelFormat::pf24bit);
  raster.Assign(held);  // shares the working raster; 32 bits after a rotation
  ResampleBitmap(r.right - r.left, r.bottom - r.top, filter, raster, 0);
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
