// TGIFImage: GIF pictures, still and animated.
//
// Loading turns the file into an object tree: the header (signature, logical
// screen, global colour table), the list of frames (TGIFSubImage), each frame
// owning the extensions read before its image descriptor, its local colour
// table and its decoded colour indices (PixelData, one byte per pixel). The
// LZW data of every frame is decoded while the file is read (giflzw.cpp);
// frame bitmaps, palettes and transparency masks are made later, on demand
// (gifbitmap.cpp).
//
// A first frame read while a row-feed listener lives on the thread (the
// squeeze's encoder, see TRowFeedListener) is drawn as it decodes, when its
// rows come in order: onto a white 24-bit raster of the logical screen as
// the file's first frames know it, each row handed on once it is drawn. Its
// indices are not kept: the picture draws that raster instead (and keeps
// drawing it whatever the paint options later say).
//
// Drawing (gifdraw.cpp, gifpainter.cpp) takes two routes. A picture of one frame, or any
// picture with PlayAnimation off, draws one frame directly. A picture of
// several frames starts a painter (gifpainter.cpp): a thread that plays the
// animation into an off-screen composite. Every canvas operation and callback
// of a painter runs in the thread that uses the picture (the one that calls
// Draw, frees the picture or stops its painters): the painter hands each such
// step over and waits for it. Draw waits for the first paint, so one Draw
// puts frame 0 on the target exactly as the still route would. Those steps run
// only while that thread is inside Draw, a stop operation or
// ProcessPainterSteps; freeing or reloading the picture halts its painters at
// once (steps not yet taken are dropped) and waits for their threads.
//
// Failures raise GIFException with one of the fixed texts of messages.h (or a
// stream, size-limit or truncation error of the platform). Warnings go to
// OnWarning when it is set and never stop a load. After a failed load the
// frames read so far stay; the next load starts afresh.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/graphic.h"

namespace kelprix {

class TGIFImage;
class TGIFSubImage;
class TGIFStream;
class TGIFPainter;

class GIFException : public EInvalidGraphic {
 public:
  using EInvalidGraphic::EInvalidGraphic;
};

// No memory for a frame bitmap's pixels.
class EGIFOutOfMemory : public GIFException {
 public:
  using GIFException::GIFException;
};

// A colour as the colour tables answer it: red + green * 256 + blue * 65536.
using TGIFColor = uint32_t;
// "No colour": PaintBackground's default.
inline constexpr TGIFColor clNone = 0x1FFFFFFF;

// Bits of TGIFImage::PaintOptions.
enum TGIFPaintOption : uint16_t {
  ThreadedPaint = 0x0001,                // painters run in their own thread
  MaskTransparent = 0x0002,              // transparent pixels are not drawn
  PlayAnimation = 0x0004,                // a picture of several frames is animated
  RepeatPlay = 0x0008,                   // passes repeat while the loop count allows
  RepeatForever = 0x0010,                // passes repeat whatever the loop count
  CheckCanvasHandle = 0x0020,            // no effect here: our canvases have no device handle
  PaintOnTarget = 0x0040,                // paint on the target itself, not on the composite
  ResetEachRound = 0x0080,               // restore the first frame's area at each pass
  TileFill = 0x0100,                     // repeat frames over the target instead of scaling
  DitherColors = 0x0200,                 // frame bitmaps may be dithered to the colour cube
  DitherOnlyOnPaletteDisplays = 0x0400,  // ... only on displays of 8 bits or less
};
inline constexpr uint16_t kDefaultPaintOptions = 0x068F;

// Displays of 8 bits per pixel or less need palettes. Never true here: the
// rasters we draw on hold 24 or 32 bits per pixel.
inline constexpr bool PaletteDisplay = false;

// Receives the codec's warnings (severity 1 on the reading path).
using TGIFWarningEvent = std::function<void(TGIFImage& sender, int severity, const std::string& message)>;
using TGIFPainterEvent = std::function<void(TGIFPainter& painter)>;
// A palette as the frame bitmaps use it; shared, never changed once made.
using TGIFPalette = std::shared_ptr<const TPaletteEntries>;

// Base of header, frames, extensions and trailer.
class TGIFItem {
 public:
  explicit TGIFItem(TGIFImage* image) : fImage(image) {}
  virtual ~TGIFItem() = default;
  TGIFItem(const TGIFItem&) = delete;
  TGIFItem& operator=(const TGIFItem&) = delete;

  TGIFImage* Image() const { return fImage; }
  // 1 = GIF87a, 2 = GIF89a: what writing the item would need.
  virtual int Version() const { return 1; }
  virtual void ReportWarning(int severity, const std::string& message) const;
  virtual void LoadFromStream(TGIFStream& stream) = 0;

 private:
  TGIFImage* fImage;
};

struct TGIFRGB {
  uint8_t Red = 0, Green = 0, Blue = 0;
  bool operator==(const TGIFRGB&) const = default;
};

class TGIFColorMap {
 public:
  explicit TGIFColorMap(const TGIFItem* owner) : fOwner(owner) {}
  virtual ~TGIFColorMap() = default;

  // Clears the table and reads `count` entries (2..256).
  void LoadFromStream(TGIFStream& stream, int count);
  void Clear() { fCount = 0; }
  void Assign(const TGIFColorMap& source);

  int EntryCount() const { return fCount; }
  const TGIFRGB& Entry(int index) const { return fEntries[static_cast<size_t>(index)]; }
  const std::array<TGIFRGB, 256>& Entries() const { return fEntries; }
  // The colour at `index`; outside the table warns and takes index 0, and an
  // empty table raises "Color table is empty".
  TGIFColor Color(int index) const;
  // One palette entry per table entry.
  TPaletteEntries MakePalette() const;

  bool SortedByUse = false;

 private:
  const TGIFItem* fOwner;
  std::array<TGIFRGB, 256> fEntries{};
  int fCount = 0;
};

class TGIFGlobalColorMap : public TGIFColorMap {
 public:
  using TGIFColorMap::TGIFColorMap;
};

class TGIFLocalColorMap : public TGIFColorMap {
 public:
  using TGIFColorMap::TGIFColorMap;
};

// The logical screen descriptor as read. Width and height are the picture's
// and grow to hold every frame (so they may exceed the file's 16-bit fields).
struct TGIFLogicalScreen {
  int32_t ScreenWidth = 0;
  int32_t ScreenHeight = 0;
  uint8_t PackedFields = 0;
  uint8_t BackgroundColorIndex = 0;
  uint8_t AspectRatio = 0;
};

class TGIFHeader : public TGIFItem {
 public:
  explicit TGIFHeader(TGIFImage* image) : TGIFItem(image), ColorMap(this) {}
  void LoadFromStream(TGIFStream& stream) override;
  void Clear();
  TGIFColor BackgroundColor() const { return ColorMap.Color(LogicalScreen.BackgroundColorIndex); }

  TGIFLogicalScreen LogicalScreen;
  TGIFGlobalColorMap ColorMap;
};

class TGIFTrailer : public TGIFItem {
 public:
  using TGIFItem::TGIFItem;
  void LoadFromStream(TGIFStream& stream) override;
};

// ---------------------------------------------------------------------------
// Extensions

class TGIFExtension;

// A class of extension as the two process-wide registries keep it. Resolve
// may read ahead in the stream to pick a more specific class; it answers the
// class itself when it has nothing better, nullptr when no class fits.
struct TGIFExtensionClass {
  const char* name;
  uint8_t label;
  const TGIFExtensionClass* (*resolve)(const TGIFExtensionClass& self, TGIFStream& stream);
  std::unique_ptr<TGIFExtension> (*create)(TGIFSubImage* frame);
};

// The class for the extension whose label byte is next in `stream`, refined
// as far as the classes can tell; the stream is left where it was.
const TGIFExtensionClass* FindExtensionClass(TGIFStream& stream);

class TGIFExtension : public TGIFItem {
 public:
  explicit TGIFExtension(TGIFSubImage* frame);
  // A copy of this extension for `frame`.
  virtual std::unique_ptr<TGIFExtension> Clone(TGIFSubImage* frame) const = 0;
  virtual uint8_t ExtensionLabel() const = 0;
  virtual const TGIFExtensionClass& ExtensionClass() const = 0;
  TGIFSubImage* Frame() const { return fFrame; }
  int Version() const override { return 2; }
  // Reads introducer and label, then the body.
  void LoadFromStream(TGIFStream& stream) override;

 protected:
  virtual void LoadBody(TGIFStream& stream) = 0;

 private:
  TGIFSubImage* fFrame;
};

// Delay, disposal and transparency of the frame it precedes.
class TGIFGraphicControlExtension : public TGIFExtension {
 public:
  static const TGIFExtensionClass& Class();
  explicit TGIFGraphicControlExtension(TGIFSubImage* frame);
  ~TGIFGraphicControlExtension() override;
  std::unique_ptr<TGIFExtension> Clone(TGIFSubImage* frame) const override;
  uint8_t ExtensionLabel() const override { return 0xF9; }
  const TGIFExtensionClass& ExtensionClass() const override { return Class(); }

  // The record after the label, as read (fields not read stay 0).
  struct TRecord {
    uint8_t BlockSize = 0;
    uint8_t PackedFields = 0;
    uint16_t DelayTime = 0;  // hundredths of a second
    uint8_t TransparentColorIndex = 0;
    uint8_t Terminator = 0;
  } Record;

  bool Transparent() const { return (Record.PackedFields & 0x01) != 0; }
  bool UserInput() const { return (Record.PackedFields & 0x02) != 0; }
  int Disposal() const { return (Record.PackedFields >> 2) & 0x07; }
  int Delay() const { return Record.DelayTime; }
  int TransparentColorIndex() const { return Record.TransparentColorIndex; }

 protected:
  void LoadBody(TGIFStream& stream) override;
};

class TGIFTextExtension : public TGIFExtension {
 public:
  static const TGIFExtensionClass& Class();
  using TGIFExtension::TGIFExtension;
  std::unique_ptr<TGIFExtension> Clone(TGIFSubImage* frame) const override;
  uint8_t ExtensionLabel() const override { return 0x01; }
  const TGIFExtensionClass& ExtensionClass() const override { return Class(); }

  struct TRecord {
    uint8_t BlockSize = 0;
    uint16_t Left = 0, Top = 0, Width = 0, Height = 0;
    uint8_t CellWidth = 0, CellHeight = 0;
    uint8_t TextFGColorIndex = 0, TextBGColorIndex = 0;
  } Record;
  std::vector<std::string> Lines;

 protected:
  void LoadBody(TGIFStream& stream) override;
};

class TGIFCommentExtension : public TGIFExtension {
 public:
  static const TGIFExtensionClass& Class();
  using TGIFExtension::TGIFExtension;
  std::unique_ptr<TGIFExtension> Clone(TGIFSubImage* frame) const override;
  uint8_t ExtensionLabel() const override { return 0xFE; }
  const TGIFExtensionClass& ExtensionClass() const override { return Class(); }
  std::vector<std::string> Lines;

 protected:
  void LoadBody(TGIFStream& stream) override;
};

// Application extensions: an 11-byte identifier (8 bytes of name, 3 of
// authentication code) and data sub-blocks that the identifier's class reads.
// This base class only serves identifiers whose block size is not 10 or 11,
// which fail to load.
class TGIFApplicationExtension : public TGIFExtension {
 public:
  static const TGIFExtensionClass& Class();
  using TGIFExtension::TGIFExtension;
  std::unique_ptr<TGIFExtension> Clone(TGIFSubImage* frame) const override;
  uint8_t ExtensionLabel() const override { return 0xFF; }
  const TGIFExtensionClass& ExtensionClass() const override { return Class(); }

  std::array<char, 11> AppIdentifier{};

 protected:
  void LoadBody(TGIFStream& stream) override;
  // Reads the data sub-blocks; the base skips them.
  virtual void ReadAppData(TGIFStream& stream);
};

// "NETSCAPE2.0" and "ANIMEXTS1.0": how often the animation plays.
class TGIFAppExtNSLoop : public TGIFApplicationExtension {
 public:
  static const TGIFExtensionClass& Class();
  explicit TGIFAppExtNSLoop(TGIFSubImage* frame);
  std::unique_ptr<TGIFExtension> Clone(TGIFSubImage* frame) const override;
  const TGIFExtensionClass& ExtensionClass() const override { return Class(); }

  uint16_t RepeatCount = 0;  // 0: forever
  uint32_t StreamBufferSize = 0;

 protected:
  void ReadAppData(TGIFStream& stream) override;
};

// Any other identifier: the data sub-blocks are kept as they were read.
class TGIFUnknownAppExtension : public TGIFApplicationExtension {
 public:
  static const TGIFExtensionClass& Class();
  using TGIFApplicationExtension::TGIFApplicationExtension;
  std::unique_ptr<TGIFExtension> Clone(TGIFSubImage* frame) const override;
  const TGIFExtensionClass& ExtensionClass() const override { return Class(); }

  std::vector<std::vector<uint8_t>> RawBlocks;

 protected:
  void ReadAppData(TGIFStream& stream) override;
};

class TGIFExtensionList {
 public:
  explicit TGIFExtensionList(TGIFSubImage* frame) : fFrame(frame) {}
  ~TGIFExtensionList();
  void LoadFromStream(TGIFStream& stream);

  size_t Count() const { return fItems.size(); }
  TGIFExtension& Item(size_t i) const { return *fItems[i]; }
  void Add(std::unique_ptr<TGIFExtension> extension) { fItems.push_back(std::move(extension)); }
  // Frees extension `i` (a graphic control extension unlinks itself from the frame).
  void Delete(size_t i);
  void Clear();

 private:
  TGIFSubImage* fFrame;
  std::vector<std::unique_ptr<TGIFExtension>> fItems;
};

// ---------------------------------------------------------------------------
// Frames

struct TGIFImageDescriptor {
  uint8_t Separator = 0;
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  uint8_t PackedFields = 0;
};

class TGIFSubImage : public TGIFItem {
 public:
  explicit TGIFSubImage(TGIFImage* image);
  ~TGIFSubImage() override;

  void LoadFromStream(TGIFStream& stream) override;
  void Clear();
  // Copies pixels, tables and extensions of `source` (not its bitmap).
  void Assign(const TGIFSubImage& source);

  int32_t Left() const { return Descriptor.Left; }
  int32_t Top() const { return Descriptor.Top; }
  int32_t Width() const { return Descriptor.Width; }
  int32_t Height() const { return Descriptor.Height; }
  TRect BoundsRect() const { return Rect(Left(), Top(), Left() + Width(), Top() + Height()); }
  bool Interlaced() const { return (Descriptor.PackedFields & 0x40) != 0; }
  // No pixels: nothing decoded, or width or height 0.
  bool Empty() const { return !fPixels || Width() == 0 || Height() == 0; }
  bool HasTransparency() const { return fHasTransparency; }
  void SetHasTransparency(bool value) { fHasTransparency = value; }
  // The transparent index of ControlExtension; -1 without one.
  int TransparentColorIndex() const;

  // The decoded indices, Width() per row, top row first (null when Empty()).
  const uint8_t* PixelData() const { return fPixels.get(); }
  uint64_t PixelDataSize() const { return fPixelBytes; }
  // Row `row` of the indices: "Image is empty" without pixels, "Invalid pixel
  // coordinates" outside the frame.
  const uint8_t* ScanLine(int32_t row) const;
  uint8_t Pixel(int32_t x, int32_t y) const;

  TGIFImageDescriptor Descriptor;
  TGIFLocalColorMap ColorMap;
  TGIFExtensionList Extensions;
  // The first graphic control extension of the frame, or null.
  TGIFGraphicControlExtension* ControlExtension = nullptr;

 private:
  friend class TGIFImage;
  friend class TGIFLzwDecoder;
  void DecodePixels(TGIFStream& stream);
  // The first frame drawn while it decodes (see the top of this file); false,
  // with nothing read, when it is not drawn so.
  bool DecodeOntoScreen(TGIFStream& stream, uint8_t codeSize, bool endReported, int fill);
  void ReleaseBitmap();

  std::unique_ptr<uint8_t[]> fPixels;
  uint64_t fPixelBytes = 0;
  bool fHasTransparency = false;

  // Made on demand, under the picture's cache lock.
  std::shared_ptr<TBitmap> fBitmap;
  TGIFPalette fBitmapPalette;  // the palette fBitmap was made with
  // 1 bit per pixel, rows of whole 16-bit words, set where transparent; null
  // when no pixel is.
  std::shared_ptr<const std::vector<uint8_t>> fMask;
  bool fMaskPending = true;
  TGIFPalette fCachedPalette;
};

class TGIFImageList {
 public:
  explicit TGIFImageList(TGIFImage* image) : fImage(image) {}
  void LoadFromStream(TGIFStream& stream);

  size_t Count() const { return fItems.size(); }
  TGIFSubImage& Item(size_t i) const { return *fItems[i]; }
  TGIFSubImage& operator[](size_t i) const { return *fItems[i]; }
  void Add(std::unique_ptr<TGIFSubImage> frame) { fItems.push_back(std::move(frame)); }
  void Clear() { fItems.clear(); }

 private:
  TGIFImage* fImage;
  std::vector<std::unique_ptr<TGIFSubImage>> fItems;
};

// ---------------------------------------------------------------------------
// The picture

class TGIFImage : public TGraphic {
  KX_GRAPHIC_CLASS(TGIFImage)

 public:
  // Caps on what one file may make us hold, whatever it claims: blocks
  // (frames and extensions together), and the decoded indices of all frames,
  // in rasters' worth of the pixel budget (1 GiB at the default budget).
  static constexpr size_t kMaxBlocks = size_t{1} << 18;
  static constexpr uint64_t kFrameBudgetRasters = 4;

  TGIFImage();
  ~TGIFImage() override;

  void LoadFromStream(TStream& stream) override;
  void Draw(TCanvas& canvas, const TRect& rect) const override;
  int32_t Width() const override { return fHeader.LogicalScreen.ScreenWidth; }
  int32_t Height() const override { return fHeader.LogicalScreen.ScreenHeight; }
  bool Empty() const override { return fImages.Count() == 0; }

  void Assign(const TGraphic& source) override;
  // A raster receives the first frame drawn at its place on a white 24-bit
  // raster of the picture's size.
  bool AssignTo(TGraphic& dest) const override;

  // Stops the painters and frees frames, tables and cached palettes.
  void Clear();

  TGIFHeader& Header() { return fHeader; }
  const TGIFHeader& Header() const { return fHeader; }
  const TGIFImageList& Images() const { return fImages; }
  TGIFImageList& Images() { return fImages; }

  // Calls OnWarning when it is set.
  void ReportWarning(int severity, const std::string& message) const;

  // The palette for frames without a local colour table: see gifbitmap.cpp.
  // Raises "No global or local color table defined" when there is none.
  TGIFPalette GetPalette() const;
  // The palette of `frame`'s bitmap.
  TGIFPalette FramePalette(TGIFSubImage& frame) const;
  // The frame's 8-bit raster, made on first use (null for an empty frame).
  std::shared_ptr<const TBitmap> EnsureFrameBitmap(TGIFSubImage& frame) const;
  // True when the frame has a transparency mask (made with its bitmap).
  bool MaskAvailable(TGIFSubImage& frame) const;
  // The frame's mask rows (1 bit per pixel, set where transparent), empty without one.
  std::vector<uint8_t> TransparencyMask(TGIFSubImage& frame) const;
  bool UseDither() const;
  // The colours of `frame`'s indices: its local table, else the global one
  // (else the empty local table).
  const TGIFColorMap& EffectiveColorMap(const TGIFSubImage& frame) const;

  // Draws `frame` into `rect` of the canvas (rect stands for the whole logical
  // screen): scaled to its share of rect, or with `tile` repeated at its own
  // size; with `transparent` its transparent pixels keep the target.
  void DrawFrame(TGIFSubImage& frame, TCanvas& canvas, const TRect& rect, bool tile, bool transparent) const;
  // Where `frame` lands when the logical screen is drawn into `rect`.
  TRect FrameTargetRect(const TGIFSubImage& frame, const TRect& rect) const;

  // Halts the painter Draw started and waits for it; frees the composite.
  void StopActivePainter() const;
  // Halts every painter of the picture and waits for them; frees the composite.
  void StopAllPainters() const;

  TGIFWarningEvent OnWarning;

  uint16_t PaintOptions = kDefaultPaintOptions;
  int PlaybackSpeed = 100;  // percent
  int FixedFrame = -1;      // frame drawn without animation; -1: the first
  TGIFColor PaintBackground = clNone;
  // Kept for callers; std::thread offers no portable thread priority.
  int PainterPriority = 0;
  TGIFPainterEvent OnStartPaint, OnPaint, OnAfterPaint, OnLoop, OnEndPaint;

  // Writer settings, kept for copies; nothing here writes GIF files.
  int ReductionMethod = 6;
  int ReductionDepth = 8;
  int DitherKind = 0;
  int EncoderKind = 0;

  // Runs the steps the painters have handed over (call it from the thread
  // that draws, to keep an animation playing between draws); returns how many ran.
  int ProcessPainterSteps() const;

  // True when the first frame was drawn while it decoded (and so keeps no
  // indices).
  bool FirstFrameDrawn() const { return !fDrawnFirst.Empty(); }

  // True while a painter of this picture is alive.
  bool PainterRunning() const;
  // The error that ended the last threaded painter, if any (it never leaves
  // the painter's thread otherwise).
  std::exception_ptr LastPainterError() const;

 private:
  friend class TGIFSubImage;
  friend class TGIFPainter;
  friend class TGIFImageList;
  friend class TGIFExtensionList;

  TGIFPalette GetPaletteLocked() const;
  std::shared_ptr<const TBitmap> EnsureFrameBitmapLocked(TGIFSubImage& frame) const;
  void MakeFrameBitmap(TGIFSubImage& frame) const;
  void MakeDitheredFrameBitmap(TGIFSubImage& frame) const;
  // "Rendering..." progress and the changed notification of bitmap making;
  // silent in painter threads, whose listeners belong to the drawing thread.
  void ReportRendering(TProgressStage stage, uint8_t percent) const;
  void RenderingChangedPalette() const;
  // Accounts `pixels` more decoded indices against the frame budget.
  void ChargeFramePixels(uint64_t pixels);
  void CountBlock();

  // Painters and composite (gifpainter.cpp).
  TGIFPainter* CreatePainter(TGIFPainter** slot, TCanvas& canvas, uint16_t options, const TRect& rect) const;
  void PainterFinished(TGIFPainter& painter) const;
  void JoinFinishedPainters() const;
  TBitmap* EnsureCompositeBitmap() const;
  TBitmap* NewCompositeBitmap() const;
  void FreeCompositeBitmap() const;
  void PaintComposite(TCanvas& canvas, const TRect& rect, const TBitmap& bitmap) const;
  // Runs queued painter steps until `done` answers true.
  void RunStepsUntil(const std::function<bool()>& done) const;
  // Draws fDrawnFirst into `rect`, which stands for the whole logical screen.
  void DrawDrawnFirst(TCanvas& canvas, const TRect& rect) const;

  TGIFHeader fHeader;
  TGIFImageList fImages;
  size_t fBlocks = 0;
  uint64_t fFramePixels = 0;
  // The first frame as drawn while it decoded, on white; empty otherwise.
  TBitmap fDrawnFirst;

  // Frame bitmaps, masks and cached palettes are made by the drawing thread
  // and by painter threads; this lock keeps two threads from making them at
  // once. It is taken after fPainterLock, never before.
  mutable std::recursive_mutex fCacheLock;
  mutable TGIFPalette fSharedPalette;
  mutable TGIFPalette fCompositePalette;
  mutable bool fInPaletteQuery = false;
  mutable std::mutex fWarningLock;

  // Painters: the list of live painters and the active one, under its lock.
  struct TPainters;
  std::unique_ptr<TPainters> fPainters;
  mutable std::unique_ptr<TBitmap> fComposite;
  mutable std::unique_ptr<TCanvas> fCompositeCanvas;
  mutable bool fDrawing = false;
};

}  // namespace kelprix
