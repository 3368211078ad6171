#include "imaging/squeeze.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "color/srgb_transform.h"
#include "formats/registry.h"
#include "imaging/metadata.h"
#include "imaging/orientation.h"
#include "imaging/rotation.h"
#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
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

// Rows converted at a time; the encoder takes each band once it is published.
constexpr int32_t kConvertedRows = 32;

// Streamed rows: the reader runs at most this many bytes of rows (and at
// least kStreamedRows rows) ahead of the encoder.
constexpr size_t kStreamedBytes = size_t{4} << 20;
constexpr int32_t kStreamedRows = 64;

// Raised when streamed rows turned out not to be the working raster's: their
// memory is gone, and the squeeze starts again without streaming.
struct TStreamedRowsLost {};

// The one encoder of a squeeze. While a stage runs under Listen(), the first
// raster that stage announces (TBitmap::BeginRowFeed) and that can be encoded
// as it stands is encoded on a second thread, each row once the stage
// publishes it. Take() gives the bytes of the working raster: that encoding
// when the working raster is the raster encoded (the stage was the last to
// touch its rows), else an encoding made there and then.
class TEncoderSink {
 public:
  // `metadata` gives what an encoding of a raster of the given size carries.
  using TMetadataFor = std::function<std::shared_ptr<const TJpegMetadata>(int32_t width, int32_t height)>;

  // `stream`: the rows the encoder takes are released (TBitmap::StreamRows).
  TEncoderSink(int quality, const TJpegEncodeSettings& settings, TMetadataFor metadata, bool stream)
      : fQuality(quality), fSettings(settings), fMetadataFor(std::move(metadata)), fStream(stream) {}
  ~TEncoderSink() { Join(); }
  TEncoderSink(const TEncoderSink&) = delete;
  TEncoderSink& operator=(const TEncoderSink&) = delete;

  // Runs `stage` while listening on this thread. `final(raster)` answers, when
  // the stage announces `raster`, whether the rows it will publish are final.
  void Listen(const std::function<void()>& stage, const std::function<bool(const TBitmap&)>& final) {
    TRowFeedListener listener([&](const TBitmap& fed) { return final(fed) && Start(fed); });
    stage();
  }

  // True when the rows of the raster encoded went back as they were encoded.
  bool Streamed() const { return fStreamed; }

  std::vector<uint8_t> Take(const TBitmap& working) {
    Join();
    const bool same = fEncoded && working.SharesPixelsWith(fFed);
    fFed = TBitmap();
    if (same) return std::move(fBytes);
    if (fStreamed) throw TStreamedRowsLost();
    // Nothing ran beside the last stage, or the rows encoded were not those
    // drawn: a reader announced rows as final that drawing then composed
    // (a transparency chunk after the image data).
    return EncodeJpeg(working, fQuality, fSettings, fMetadataFor(working.Width(), working.Height()).get());
  }

 private:
  bool Start(const TBitmap& fed) {
    if (fThread.joinable() || fed.PixelFormat() != TPixelFormat::pf24bit || fed.AlphaMode() != TAlphaMode::amNone ||
        fed.Empty() || fed.Width() > kJpegMaxDimension || fed.Height() > kJpegMaxDimension)
      return false;
    fFed = fed;
    fMetadata = fMetadataFor(fed.Width(), fed.Height());
    if (fStream && fed.PixelFormat() == TPixelFormat::pf24bit) {
      const size_t stride = fed.Stride();
      fed.StreamRows(
          static_cast<int32_t>(std::max<size_t>(kStreamedRows, kStreamedBytes / std::max<size_t>(stride, 1))));
      fStreamed = fed.RowsStreamed();
      // The band between reader and encoder, and the buffers around them.
      if (fStreamed) NoteMemoryNeed(2 * kStreamedBytes + (size_t{24} << 20));
    }
    try {
      fThread = std::thread([this] {
        try {
          fBytes = EncodeJpeg(fFed, fQuality, fSettings, fMetadata.get());
          fEncoded = true;
        } catch (...) {
          // The stage failed (its rows will not come) or memory ran out:
          // Take() encodes, or the stage's own error goes on.
        }
      });
    } catch (const std::system_error&) {
      fFed = TBitmap();  // no thread to be had: the stage goes on unheard
      fed.EndConsuming();
      fStreamed = false;
      return false;
    }
    return true;
  }

  // The encoder ends by itself: a stage that fails ends its row feed
  // incomplete (TRowFeedScope), which ends the encoding.
  void Join() {
    if (fThread.joinable()) fThread.join();
  }

  const int fQuality;
  const TJpegEncodeSettings fSettings;
  const TMetadataFor fMetadataFor;
  const bool fStream;
  bool fStreamed = false;
  TBitmap fFed;
  std::shared_ptr<const TJpegMetadata> fMetadata;
  std::thread fThread;
  std::vector<uint8_t> fBytes;
  bool fEncoded = false;
};

// Converts the 24-bit `raster` in place through `transform`, band by band
// from the top, publishing each band (TRowFeedScope) so that an encoder can
// follow.
void ConvertRowsInOrder(const TSrgbTransform& transform, TBitmap& raster) {
  if (raster.Empty()) return;
  // Rows are written through the first row's address, taken before anyone
  // else may share the pixels.
  uint8_t* const top = raster.ScanLine(0);
  const size_t stride = raster.Stride();
  const int32_t width = raster.Width(), height = raster.Height();
  TRowFeedScope feed(raster);
  for (int32_t y = 0; y < height; y += kConvertedRows) {
    const int32_t rows = std::min(kConvertedRows, height - y);
    transform.ConvertPixels(top + static_cast<size_t>(y) * stride, stride, width, rows);
    feed.Publish(y + rows);
  }
  feed.Complete();
}

// What orient and convert will do to the rows of one squeeze, and so which
// stage makes the final rows.
struct TPlan {
  std::shared_ptr<TSrgbTransform> transform;
  bool cmyk = false;  // inks that convert while they decode (or the reader converts again)
  bool convert = false;
  // The last stage that makes final rows. The encoder runs beside the load
  // and the conversion, and after the drawing (inks converted as they draw)
  // and the orientation.
  enum class TLast : uint8_t { lLoad, lDraw, lOrient, lConvert } last = TLast::lLoad;
};

// One squeeze of one file. The stages run in SqueezeFile's order; each says
// what it does to the rows:
//   metadata  orientation, colour profile, EXIF and XMP   no rows
//   load      the reader fills its raster                 makes rows (some readers hand them on)
//   draw      onto a white 24-bit raster; a plain 24-bit  shares the rows, or composes them
//             raster is taken as it stands
//   orient    the EXIF orientation                        moves rows: all of them first
//   convert   the profile's transform                     rewrites rows in place, in order
//   attach    kept metadata; held and display pictures    no rows
// The plan (what orient and convert will do) is made as soon as the reader
// has read its header, so the one encoder (TEncoderSink) runs beside the last
// stage that makes final rows when that stage hands its rows on (the load of
// a reader that does, the conversion), and encodes the finished raster
// otherwise.
class TSqueeze {
 public:
  TSqueeze(const std::filesystem::path& path, const TSqueezeOptions& options, int quality, bool encode,
           const TLoadProgress& progress)
      : fPath(path),
        fOptions(options),
        fProgress(progress),
        fEncode(encode),
        fSink(
            quality, options.encode, [this](int32_t w, int32_t h) { return KeptMetadata(w, h); },
            encode && options.streamRows) {}

  ~TSqueeze() {
    if (fMetadataThread.joinable()) fMetadataThread.join();
  }
  TSqueeze(const TSqueeze&) = delete;
  TSqueeze& operator=(const TSqueeze&) = delete;

  // metadata: read by the metadata library, only when something asks for it,
  // on a second thread while the file loads; the plan waits for it. A file
  // that no picture class reads fails at its load without it.
  void ReadMetadata() {
    if (!GetFileFormats().FindByExtension(ExtractExtension(fPath))) return;
    if (!fOptions.autoOrient && !fOptions.colorManagement && !fOptions.keepMetadata) return;
    const auto read = [this] {
      try {
        fSource = ReadSourceMetadata(fPath, fOptions.keepMetadata, fMetadataNotes);
      } catch (...) {
        fMetadataFailure = std::current_exception();  // out of memory, say
      }
    };
    try {
      fMetadataThread = std::thread(read);
    } catch (const std::system_error&) {
      read();  // no thread to be had: before the load
    }
  }

  // load and draw: the new working raster. What the metadata and the profile
  // could not give goes to `warnings` once the file has loaded.
  TBitmap LoadAndDraw(std::vector<std::string>& warnings) {
    TPicture loaded;
    const TGraphic* loading = nullptr;
    const auto load = [&] {
      LoadPictureWide(loaded, fPath, [&](TGraphic& g) {
        loading = &g;
        // The reader's warnings reach the user beside the pipeline's own.
        g.OnLoadWarning = [this](const std::string& message) { fNotes.push_back(message); };
        // An embedded profile that will convert the colours stands for the
        // plain gamma a format may store beside it.
        g.SetProfileSupersedesGamma([this] { return fOptions.colorManagement && MetadataRgbTransform(); });
        if (fProgress)
          g.OnProgress = [this](TGraphic&, TProgressStage stage, uint8_t percent, bool, const TRect&,
                                const std::string&) {
            if (stage != TProgressStage::psEnding) fProgress(percent);
          };
      });
    };
    if (fEncode)
      fSink.Listen(load, [&](const TBitmap&) { return loading && Plan(*loading).last == TPlan::TLast::lLoad; });
    else
      load();
    TGraphic& graphic = *loaded.Graphic();
    const TPlan& plan = Plan(graphic);
    TakeNotes(warnings);
    // CMYK samples never reach the raster through the plain formula: they
    // convert while they decode, or the reader converts its rows again.
    if (plan.transform && plan.cmyk) graphic.SetCmykConverter(plan.transform);
    TBitmap raster;
    raster.SetPixelFormat(TPixelFormat::pf24bit);
    raster.SetSize(graphic.Width(), graphic.Height());
    TCanvas canvas(raster);
    // A picture that decodes while it draws (a JPEG) hands its rows on as
    // they decode: the encoder follows on the second core when they are final.
    const bool drawnFinal = plan.last == TPlan::TLast::lLoad || plan.last == TPlan::TLast::lDraw;
    if (fEncode && drawnFinal)
      fSink.Listen([&] { canvas.Draw(0, 0, graphic); }, [](const TBitmap&) { return true; });
    else
      canvas.Draw(0, 0, graphic);
    // The source picture goes when this returns, before anything is
    // encoded after it, so that at most one full copy of the pixels is alive
    // while the encoder runs.
    return raster;
  }

  // orient: moves the pixels; the conversion comes after it so that it can
  // run beside the encoder.
  void Orient(TBitmap& raster) {
    if (fOptions.autoOrient) ApplyOrientation(raster, Metadata().orientation);
  }

  // convert: beside the encoder when there is an encoding to make.
  void Convert(TBitmap& raster) {
    if (!fPlan->convert) return;
    if (fEncode)
      fSink.Listen([&] { ConvertRowsInOrder(*fPlan->transform, raster); }, [](const TBitmap&) { return true; });
    else
      fPlan->transform->ConvertRaster(raster);
  }

  // attach: the held picture keeps the working raster and its metadata; the
  // display picture (when given) the bytes of its encoding.
  int64_t Attach(const TBitmap& raster, TPicture& held, TPicture* display, int quality,
                 std::vector<std::string>& warnings) {
    TJPEGImage jpeg;
    jpeg.SetEncodeSettings(fOptions.encode);
    if (fSink.Streamed() && display) {
      // The rows went back as they were encoded: both pictures hold the bytes.
      TMemoryStream stream(fSink.Take(raster));
      jpeg.SetCompressionQuality(quality);
      jpeg.LoadFromStream(stream);
      jpeg.SetMetadata(KeptMetadata(raster.Width(), raster.Height()));
      TakeNotes(warnings);
      held.SetGraphic(&jpeg);
      display->SetGraphic(&jpeg);
      return stream.Size();
    }
    jpeg.Assign(raster);
    jpeg.SetMetadata(KeptMetadata(raster.Width(), raster.Height()));
    TakeNotes(warnings);
    held.SetGraphic(&jpeg);
    if (!display) return 0;
    // As EncodeAndMeasure leaves the picture: these bytes, the raster dropped.
    TMemoryStream stream(fSink.Take(raster));
    jpeg.SetCompressionQuality(quality);
    jpeg.LoadFromStream(stream);
    display->SetGraphic(&jpeg);
    return stream.Size();
  }

 private:
  // Made once, from the metadata and from what the reader knows of its
  // picture (its own profile, kept inks) once it has read the header: when
  // it announces its rows, or after the load when it announces none.
  const TPlan& Plan(const TGraphic& graphic) {
    if (fPlan) return *fPlan;
    Metadata();
    TPlan& plan = fPlan.emplace();
    plan.cmyk = graphic.HoldsCmykSamples();
    if (graphic.DecodedUpright()) fSource.orientation = 1;
    if (const std::span<const uint8_t> own = graphic.EmbeddedIccProfile(); !own.empty())
      fSource.iccProfile.assign(own.begin(), own.end());
    else if (!plan.cmyk && fRgbTried)
      plan.transform = fRgbTransform;  // the one the load was prepared for
    if (fOptions.colorManagement && !fSource.iccProfile.empty() && !plan.transform) {
      try {
        plan.transform = std::make_shared<TSrgbTransform>(fSource.iccProfile, plan.cmyk);
      } catch (const EColorProfileError& e) {
        fNotes.emplace_back(e.what());
      }
    }
    plan.convert = plan.transform && !plan.cmyk && !plan.transform->Neutral();
    if (plan.convert)
      plan.last = TPlan::TLast::lConvert;
    else if (fOptions.autoOrient && OrientationMovesPixels(fSource.orientation))
      plan.last = TPlan::TLast::lOrient;
    else if (plan.transform && plan.cmyk)
      plan.last = TPlan::TLast::lDraw;
    return plan;
  }

  // The transform of the metadata's profile for a picture of RGB or gray
  // samples, made once (before the load, which needs to know whether there
  // is one); nullptr when there is no usable profile.
  const TSrgbTransform* MetadataRgbTransform() {
    if (!fRgbTried && !Metadata().iccProfile.empty()) {
      fRgbTried = true;
      try {
        fRgbTransform = std::make_shared<TSrgbTransform>(fSource.iccProfile, false);
      } catch (const EColorProfileError&) {
        // Reported by the plan, if it is the profile the picture needs.
      }
    }
    return fRgbTransform.get();
  }

  // The metadata kept in the encodings of a working raster of `width` x
  // `height` (nullptr when nothing is kept).
  std::shared_ptr<const TJpegMetadata> KeptMetadata(int32_t width, int32_t height) {
    if (!fOptions.keepMetadata || !fPlan) return nullptr;
    if (fKept && fKeptWidth == width && fKeptHeight == height) return *fKept;
    if (!fKeptIcc) {
      fKeptIcc = ProfileOfOutput(fPlan->transform.get(), fSource.iccProfile, fOptions.colorManagement, fPlan->cmyk);
      if (fKeptIcc->size() > kMaxIccBytes) {
        fNotes.push_back(Format(msg::kProfileTooLarge, static_cast<unsigned long long>(fKeptIcc->size())));
        fKeptIcc->clear();
      }
    }
    auto meta = std::make_shared<TJpegMetadata>();
    meta->icc = *fKeptIcc;
    meta->exif = AdjustedExif(fSource.exif, width, height, fPlan->transform != nullptr);
    meta->xmp = fSource.xmp;
    fKept = (!meta->exif.empty() || !meta->xmp.empty() || !meta->icc.empty())
                ? std::shared_ptr<const TJpegMetadata>(std::move(meta))
                : nullptr;
    fKeptWidth = width;
    fKeptHeight = height;
    return *fKept;
  }

  // The metadata, once its read has ended. What it could not give goes
  // before any other warning.
  const TSourceMetadata& Metadata() {
    if (fMetadataThread.joinable()) fMetadataThread.join();
    fNotes.insert(fNotes.begin(), fMetadataNotes.begin(), fMetadataNotes.end());
    fMetadataNotes.clear();
    if (fMetadataFailure) std::rethrow_exception(std::exchange(fMetadataFailure, nullptr));
    return fSource;
  }

  void TakeNotes(std::vector<std::string>& warnings) {
    for (std::string& note : fNotes) warnings.push_back(std::move(note));
    fNotes.clear();
  }

  const std::filesystem::path& fPath;
  const TSqueezeOptions& fOptions;
  const TLoadProgress& fProgress;
  const bool fEncode;
  TSourceMetadata fSource;
  std::vector<std::string> fNotes;
  std::thread fMetadataThread;
  std::vector<std::string> fMetadataNotes;
  std::exception_ptr fMetadataFailure;
  std::optional<TPlan> fPlan;
  bool fRgbTried = false;
  std::shared_ptr<TSrgbTransform> fRgbTransform;
  std::optional<std::vector<uint8_t>> fKeptIcc;
  std::optional<std::shared_ptr<const TJpegMetadata>> fKept;
  int32_t fKeptWidth = 0, fKeptHeight = 0;
  TEncoderSink fSink;
};

}  // namespace

namespace {

int64_t SqueezeOnce(const std::filesystem::path& path, TPicture& held, TPicture* display, int quality,
                    const TSqueezeOptions& options, std::vector<std::string>& warn, const TLoadProgress& progress) {
  TSqueeze squeeze(path, options, quality, display != nullptr, progress);
  squeeze.ReadMetadata();
  TBitmap raster = squeeze.LoadAndDraw(warn);
  squeeze.Orient(raster);
  // Fail on a raster the encoder refuses before the held picture changes. This
  // check stands in for a throw-away encoding: the encoder's only size-related
  // failure is a side over its maximum, with the same error.
  CheckEncodable(raster);
  squeeze.Convert(raster);
  return squeeze.Attach(raster, held, display, quality, warn);
}

}  // namespace

int64_t SqueezeFile(const std::filesystem::path& path, TPicture& held, TPicture* display, int quality,
                    const TSqueezeOptions& options, std::vector<std::string>* warnings, const TLoadProgress& progress) {
  std::vector<std::string> ignored;
  std::vector<std::string>& warn = warnings ? *warnings : ignored;
  if (!options.streamRows || !display) return SqueezeOnce(path, held, display, quality, options, warn, progress);
  std::vector<std::string> streamedWarnings;
  try {
    const int64_t bytes = SqueezeOnce(path, held, display, quality, options, streamedWarnings, progress);
    warn.insert(warn.end(), streamedWarnings.begin(), streamedWarnings.end());
    return bytes;
  } catch (const TStreamedRowsLost&) {
    // Rows handed on as final were drawn otherwise after all (a transparency
    // chunk after a PNG's image data): once more, with the whole raster.
  }
  TSqueezeOptions whole = options;
  whole.streamRows = false;
  return SqueezeOnce(path, held, display, quality, whole, warn, progress);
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
  // A side that rounds to nothing (5000 x 2 at width 100) keeps one pixel, as
  // other resizers do: an empty raster would encode to no JPEG at all.
  const auto side = [](int32_t n) { return n == 0 ? 1 : n; };
  ResampleBitmap(side(r.right - r.left), side(r.bottom - r.top), filter, raster, 0, tuning);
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
