#include "imaging/squeeze.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "color/srgb_transform.h"
#include "formats/registry.h"
#include "imaging/metadata.h"
#include "imaging/orientation.h"
#include "imaging/rotation.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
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

// The colour profile that describes the output's pixels, to keep with the
// metadata: sRGB after a conversion (the source's own when it is sRGB already),
// the source's RGB profile when colours were left as stored, else none (a gray
// or CMYK profile does not describe three-channel output).
std::vector<uint8_t> ProfileOfOutput(const TSrgbTransform* transform, const std::vector<uint8_t>& source,
                                     bool colorManagement, bool cmyk) {
  if (transform) {
    if (transform->Neutral() && transform->Space() == TProfileSpace::psRGB) return source;
    return SrgbProfileBytes();
  }
  if (!colorManagement && !cmyk && !source.empty() && ProfileSpace(source) == TProfileSpace::psRGB) return source;
  return {};
}

// Kept metadata after the working raster changed size.
std::shared_ptr<const TJpegMetadata> Resized(const std::shared_ptr<const TJpegMetadata>& metadata, int32_t width,
                                             int32_t height) {
  if (!metadata || metadata->exif.empty()) return metadata;
  auto resized = std::make_shared<TJpegMetadata>(*metadata);
  resized->exif = AdjustedExif(metadata->exif, width, height, false);
  return resized;
}

// Rows converted ahead of the encoder at a time.
constexpr int32_t kConvertedRowsAhead = 32;

// Encodes `raster` (24 bits, a buffer of its own) at `quality` while a second
// thread converts its rows top to bottom through `transform`; the encoder waits
// for rows not converted yet. The bytes are those of converting first and
// encoding after; the raster ends converted.
std::vector<uint8_t> EncodeWhileConverting(const TSrgbTransform& transform, TBitmap& raster, int quality,
                                           const TJpegEncodeSettings& settings, const TJpegMetadata* metadata) {
  uint8_t* const top = raster.ScanLine(0);
  const size_t stride = raster.Stride();
  const int32_t width = raster.Width(), height = raster.Height();
  std::mutex lock;
  std::condition_variable converted;
  int32_t done = 0;
  std::thread worker;
  try {
    worker = std::thread([&] {
      for (int32_t y = 0; y < height; y += kConvertedRowsAhead) {
        const int32_t rows = std::min(kConvertedRowsAhead, height - y);
        transform.ConvertPixels(top + static_cast<size_t>(y) * stride, stride, width, rows);
        {
          std::lock_guard<std::mutex> g(lock);
          done = y + rows;
        }
        converted.notify_one();
      }
    });
  } catch (const std::system_error&) {
    transform.ConvertRaster(raster);  // no thread to be had: one after the other
    return EncodeJpeg(raster, quality, settings, metadata);
  }
  // The worker finishes its rows whatever the encoder does.
  struct TJoin {
    std::thread& thread;
    ~TJoin() { thread.join(); }
  } join{worker};
  const TRowsReady ready = [&](int32_t rows) {
    std::unique_lock<std::mutex> g(lock);
    converted.wait(g, [&] { return done >= rows; });
    return true;
  };
  return EncodeJpeg(raster, quality, settings, metadata, &ready);
}

// Encodes, on a second thread, a raster that a reader announces while it
// fills it (TBitmap::BeginRowFeed), each row as soon as it is published. When
// the raster drawn from the loaded picture turns out to be those very pixels,
// with nothing to turn, convert or attach, the encoding is the one the
// pipeline would make from it, byte for byte (the same raster through the same
// encoder with the same quality and settings), and is taken instead of
// encoding again.
class TEarlyEncoder {
 public:
  TEarlyEncoder(int quality, const TJpegEncodeSettings& settings) : fQuality(quality), fSettings(settings) {}
  ~TEarlyEncoder() { Abandon(); }
  TEarlyEncoder(const TEarlyEncoder&) = delete;
  TEarlyEncoder& operator=(const TEarlyEncoder&) = delete;

  // Takes the first announced raster that could be the working raster as it
  // stands: 24 bits, no alpha, one the encoder accepts.
  bool Start(const TBitmap& fed) {
    if (fThread.joinable() || fed.PixelFormat() != TPixelFormat::pf24bit || fed.AlphaMode() != TAlphaMode::amNone ||
        fed.Empty() || fed.Width() > kJpegMaxDimension || fed.Height() > kJpegMaxDimension)
      return false;
    fFed = fed;
    try {
      fThread = std::thread([this] {
        try {
          const TRowsReady wanted = [this](int32_t) { return !fAbandoned.load(std::memory_order_relaxed); };
          fBytes = EncodeJpeg(fFed, fQuality, fSettings, nullptr, &wanted);
          fEncoded = true;
        } catch (...) {
          // The reader failed, the encoding was abandoned, or memory ran
          // out: the pipeline encodes itself.
        }
      });
    } catch (const std::system_error&) {
      fFed = TBitmap();  // no thread to be had: the reader fills as if unheard
      return false;
    }
    return true;
  }

  // The encoding of `raster`, when it is the raster that was encoded here.
  std::optional<std::vector<uint8_t>> Take(const TBitmap& raster) {
    if (!fThread.joinable()) return std::nullopt;
    const bool same = raster.SharesPixelsWith(fFed);
    if (!same) fAbandoned = true;
    Stop();
    if (!same || !fEncoded) return std::nullopt;
    return std::move(fBytes);
  }

  // Ends an encoding whose bytes will not be taken at its next rows, and lets
  // go of the pixels it shares, so that changing them copies nothing.
  void Abandon() {
    fAbandoned = true;
    Stop();
    fFed = TBitmap();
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
  const TJpegEncodeSettings fSettings;
  TBitmap fFed;
  std::thread fThread;
  std::atomic<bool> fAbandoned{false};
  std::vector<uint8_t> fBytes;
  bool fEncoded = false;
};

}  // namespace

int64_t SqueezeFile(const std::filesystem::path& path, TPicture& held, TPicture* display, int quality,
                    const TSqueezeOptions& options, std::vector<std::string>* warnings) {
  std::vector<std::string> ignored;
  std::vector<std::string>& warn = warnings ? *warnings : ignored;
  TBitmap raster;
  TSourceMetadata source;
  std::shared_ptr<TSrgbTransform> transform;
  bool cmyk = false;
  // Started while the file is read; its bytes are taken only when nothing
  // turns or converts the rows and no metadata goes before them.
  TEarlyEncoder early(quality, options.encode);
  {
    TPicture loaded;
    {
      // Only what the display will show is worth encoding early.
      TRowFeedListener listener(
          [&](const TBitmap& fed) { return display && !options.keepMetadata && early.Start(fed); });
      // Under colour management an embedded profile stands for the plain
      // gamma a format may store beside it.
      LoadPictureWide(loaded, path, [&](TGraphic& g) { g.SetProfileSupersedesGamma(options.colorManagement); });
    }
    // The metadata step: the file is read a second time by the metadata
    // library only when something asks for it.
    if (options.autoOrient || options.colorManagement || options.keepMetadata)
      source = ReadSourceMetadata(path, options.keepMetadata, warn);
    if (const std::span<const uint8_t> own = loaded.Graphic()->EmbeddedIccProfile(); !own.empty())
      source.iccProfile.assign(own.begin(), own.end());
    cmyk = loaded.Graphic()->HoldsCmykSamples();
    if (options.colorManagement && !source.iccProfile.empty()) {
      try {
        transform = std::make_shared<TSrgbTransform>(source.iccProfile, cmyk);
      } catch (const EColorProfileError& e) {
        warn.emplace_back(e.what());
      }
    }
    // A gamma left out for a profile that turned out unusable (or that the
    // metadata library could not find) comes back with a second load.
    const bool reload = !transform && loaded.Graphic()->GammaLeftOut();
    // Rows that will be turned, converted or read again make the early
    // encoding useless: it stops now, before the work it would slow down.
    if (reload || (options.autoOrient && OrientationMovesPixels(source.orientation)) ||
        (transform && (cmyk || !transform->Neutral())))
      early.Abandon();
    if (reload) LoadPictureWide(loaded, path);
    TGraphic& graphic = *loaded.Graphic();
    // CMYK samples never reach the raster through the plain formula: they
    // convert while they decode, or the reader converts its rows again.
    if (transform && cmyk) graphic.SetCmykConverter(transform);
    raster.SetPixelFormat(TPixelFormat::pf24bit);
    raster.SetSize(graphic.Width(), graphic.Height());
    TCanvas canvas(raster);
    canvas.Draw(0, 0, graphic);
    // The source picture goes here, before encoding, so that at most one full
    // copy of the pixels is alive while the encoder runs.
  }
  // Orientation moves pixels, the colour conversion changes each in place: the
  // conversion comes last so it can run beside the encoder.
  if (options.autoOrient) ApplyOrientation(raster, source.orientation);
  const bool convert = transform && !cmyk && !transform->Neutral();

  std::shared_ptr<const TJpegMetadata> kept;
  if (options.keepMetadata) {
    auto meta = std::make_shared<TJpegMetadata>();
    meta->icc = ProfileOfOutput(transform.get(), source.iccProfile, options.colorManagement, cmyk);
    if (meta->icc.size() > kMaxIccBytes) {
      warn.push_back(Format(msg::kProfileTooLarge, static_cast<unsigned long long>(meta->icc.size())));
      meta->icc.clear();
    }
    meta->exif = AdjustedExif(source.exif, raster.Width(), raster.Height(), transform != nullptr);
    meta->xmp = std::move(source.xmp);
    if (!meta->exif.empty() || !meta->xmp.empty() || !meta->icc.empty()) kept = std::move(meta);
  }
  // Fail on a raster the encoder refuses before the held picture changes. This
  // check stands in for a throw-away encoding: the encoder's only size-related
  // failure is a side over its maximum, with the same error.
  CheckEncodable(raster);

  TJPEGImage jpeg;
  if (convert && display && !raster.Empty()) {
    // The encoding for the display is made while the rows convert, then the
    // held and display pictures take what EncodeAndMeasure would have left.
    std::vector<uint8_t> bytes = EncodeWhileConverting(*transform, raster, quality, options.encode, kept.get());
    jpeg.SetEncodeSettings(options.encode);
    jpeg.Assign(raster);
    jpeg.SetMetadata(kept);
    held.SetGraphic(&jpeg);
    jpeg.SetCompressionQuality(quality);
    TMemoryStream stream(std::move(bytes));
    jpeg.LoadFromStream(stream);
    display->SetGraphic(&jpeg);
    return stream.Size();
  }
  if (convert) transform->ConvertRaster(raster);
  jpeg.SetEncodeSettings(options.encode);
  jpeg.Assign(raster);
  jpeg.SetMetadata(kept);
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

void ResizeJpeg(TJPEGImage& held, const TRect& r, int filter, const TResampleTuning& tuning) {
  TBitmap raster;
  raster.SetPixelFormat(TPixelFormat::pf24bit);
  raster.Assign(held);  // shares the working raster; 32 bits after a rotation
  ResampleBitmap(r.right - r.left, r.bottom - r.top, filter, raster, 0, tuning);
  std::shared_ptr<const TJpegMetadata> metadata = held.Metadata();
  held.Assign(raster);
  held.SetMetadata(Resized(metadata, raster.Width(), raster.Height()));
}

void RotateJpegRight(TJPEGImage& held) {
  TBitmap raster;
  raster.SetPixelFormat(TPixelFormat::pf24bit);
  raster.Assign(held);
  RotateBitmapRight(raster);
  std::shared_ptr<const TJpegMetadata> metadata = held.Metadata();
  held.Assign(raster);
  held.SetMetadata(Resized(metadata, raster.Width(), raster.Height()));
}

void RotateJpegLeft(TJPEGImage& held) {
  TBitmap raster;
  raster.SetPixelFormat(TPixelFormat::pf24bit);
  raster.Assign(held);
  RotateBitmapLeft(raster);
  std::shared_ptr<const TJpegMetadata> metadata = held.Metadata();
  held.Assign(raster);
  held.SetMetadata(Resized(metadata, raster.Width(), raster.Height()));
}

}  // namespace kelprix
