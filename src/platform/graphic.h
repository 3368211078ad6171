// The graphic base class every picture class derives from, the class
// descriptors the format registry stores, the canvas pictures draw onto, and
// the picture holder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace kelprix {

class TStream;
class TGraphic;
class TBitmap;

struct TRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool operator==(const TRect&) const = default;
};

inline TRect Rect(int32_t left, int32_t top, int32_t right, int32_t bottom) { return {left, top, right, bottom}; }

// A class reference as the registry keeps it: name, parent and a virtual
// constructor. Descriptors are static objects; identity is their address.
struct TGraphicClass {
  const char* name;
  const TGraphicClass* parent;
  std::unique_ptr<TGraphic> (*create)();

  // True when this class is `other` or derives from it.
  bool InheritsFrom(const TGraphicClass& other) const;
};

// Progress of a load, as readers and codecs report it. Nothing in the program
// listens; the notifications exist so that their order and texts are fixed.
enum class TProgressStage : uint8_t { psStarting, psRunning, psEnding };
using TProgressEvent = std::function<void(TGraphic& sender, TProgressStage stage, uint8_t percentDone, bool redrawNow,
                                          const TRect& rect, const std::string& message)>;

// Drawing surface of a raster. Targets used by the program are 24 or 32 bits
// per pixel; drawing onto other formats goes through a 32-bit copy.
class TCanvas {
 public:
  explicit TCanvas(TBitmap& target) : fTarget(target) {}
  TBitmap& Target() const { return fTarget; }

  // Draws `graphic` at its natural size with its top-left corner at (x, y).
  void Draw(int32_t x, int32_t y, const TGraphic& graphic);
  // Draws `graphic` scaled into `rect`.
  void StretchDraw(const TRect& rect, const TGraphic& graphic);
  // Fills `rect` (clipped to the target) with an opaque colour given as 0xRRGGBB.
  void FillRect(const TRect& rect, uint32_t rgb);

 private:
  TBitmap& fTarget;
};

// Turns one row of 8-bit CMYK samples into blue, green, red. `inverted`: the
// samples are stored as Adobe applications store them (255 = no ink). The row
// of samples may be overwritten.
class TCmykConverter {
 public:
  virtual ~TCmykConverter() = default;
  virtual void ConvertRow(uint8_t* cmyk, uint8_t* bgr, uint32_t width, bool inverted) const = 0;
};

class TGraphic {
 public:
  virtual ~TGraphic() = default;

  static const TGraphicClass& StaticClass();
  virtual const TGraphicClass& ClassType() const = 0;

  virtual void LoadFromStream(TStream& stream) = 0;
  // Raises EInvalidGraphic for classes that cannot write.
  virtual void SaveToStream(TStream& stream) const;
  // Opens the file and loads it as a stream; a class may open files its own way.
  virtual void LoadFromFile(const std::filesystem::path& path);
  // Writes a temporary file beside `path`, then renames it over `path`.
  void SaveToFile(const std::filesystem::path& path) const;

  // Draws the picture into `rect` of the canvas's raster, scaling when `rect`
  // differs from the natural size. Transparent parts leave the target as it was.
  virtual void Draw(TCanvas& canvas, const TRect& rect) const = 0;

  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual bool Empty() const = 0;

  // Makes this graphic a copy of `source`. The default asks `source` to
  // AssignTo this graphic and raises EConvertError when it cannot.
  virtual void Assign(const TGraphic& source);
  // Counterpart of Assign for conversions the source class knows about.
  virtual bool AssignTo(TGraphic& dest) const;

  // A new graphic of the same class assigned from this one.
  std::unique_ptr<TGraphic> Clone() const;

  // The ICC colour profile of the loaded file, for a reader that keeps it
  // because the metadata library does not find it in the reader's format
  // (the pipeline asks the library otherwise). Empty by default.
  virtual std::span<const uint8_t> EmbeddedIccProfile() const { return {}; }
  // True when the format's decoder has already turned the picture upright by
  // the file's own transformations (HEIF's rotation and mirror, JPEG XL's
  // orientation): an EXIF orientation the file also holds describes the
  // stored pixels and is not applied again. False by default.
  virtual bool DecodedUpright() const { return false; }
  // A picture whose pixels come from CMYK samples it has not turned into RGB
  // through a profile yet says so here, and takes the converter of the file's
  // CMYK profile to use instead of its plain formula: a JPEG when it is drawn,
  // a reader's raster at once. Others ignore it.
  virtual bool HoldsCmykSamples() const { return false; }
  virtual void SetCmykConverter(std::shared_ptr<const TCmykConverter>) {}
  // Told before a load by a caller that converts the file's embedded ICC
  // profile itself: a format that also stores a plain gamma, which such a
  // profile supersedes (PNG's gAMA beside iCCP), leaves that gamma out of the
  // samples. The question is asked during the load, and only of a file that
  // holds both, so a caller may still be finding its answer when the load
  // starts. GammaLeftOut() says after the load whether the gamma was left out.
  virtual void SetProfileSupersedesGamma(std::function<bool()>) {}
  void SetProfileSupersedesGamma(bool supersedes) {
    SetProfileSupersedesGamma(std::function<bool()>([supersedes] { return supersedes; }));
  }
  virtual bool GammaLeftOut() const { return false; }

  TProgressEvent OnProgress;
  std::function<void(TGraphic&)> OnChange;
  // Receives the warnings of a load that goes on (data cut short, a tag that
  // disagrees with the data), as the text the user should see. A reader
  // with a handler of its own gives it the warnings first.
  std::function<void(const std::string& message)> OnLoadWarning;

 protected:
  TGraphic() = default;
  TGraphic(const TGraphic&) = default;
  TGraphic& operator=(const TGraphic&) = default;

  void Progress(TProgressStage stage, uint8_t percentDone, bool redrawNow, const TRect& rect,
                const std::string& message);
  void Changed();
};

// Declares the class descriptor plumbing of a concrete (or abstract) graphic class.
#define KX_GRAPHIC_CLASS(Type)                          \
 public:                                                \
  static const ::kelprix::TGraphicClass& StaticClass(); \
  const ::kelprix::TGraphicClass& ClassType() const override { return StaticClass(); }

// Holder of one graphic of any registered class.
class TPicture {
 public:
  TPicture() = default;
  TPicture(const TPicture&) = delete;
  TPicture& operator=(const TPicture&) = delete;

  TGraphic* Graphic() const { return fGraphic.get(); }
  // Stores a copy of `graphic` (a new object of its class assigned from it);
  // nullptr frees the held graphic. The caller keeps its own object.
  void SetGraphic(const TGraphic* graphic);
  // Takes ownership of an already loaded graphic.
  void TakeGraphic(std::unique_ptr<TGraphic> graphic);

  int32_t Width() const { return fGraphic ? fGraphic->Width() : 0; }
  int32_t Height() const { return fGraphic ? fGraphic->Height() : 0; }

  // Writes the held graphic's own stream to `path` (temporary file, then rename).
  // Nothing is written when the picture is empty.
  void SaveToFile(const std::filesystem::path& path) const;

  std::function<void(TPicture&)> OnChange;

 private:
  std::unique_ptr<TGraphic> fGraphic;
};

}  // namespace kelprix
