// Frame bitmaps: palettes, transparency masks, and the 8-bit rasters (plain
// or dithered to the 216-colour cube) made from a frame's indices.
//
// Everything here may run in the drawing thread or in a painter's thread; the
// picture's cache lock keeps two threads from making the same things at once.
#include <algorithm>
#include <cstring>
#include <new>

#include "gif/gif_p.h"
#include "gif/gifcodec.h"
#include "gif/gifpainter.h"
#include "platform/limits.h"
#include "platform/messages.h"

namespace kelprix {

namespace {

// 216 entries: number 36 r + 6 g + b has red 51 r, green 51 g, blue 51 b.
TGIFPalette ColorCubePalette() {
  // A function-local static is initialised once, even when first calls come from several threads.
  // Entry 215 (r = g = b = 5) is white (255, 255, 255), and entry 0 is black.
  static const TGIFPalette cube = [] {
    auto p = std::make_shared<TPaletteEntries>();
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 6; ++g)
        for (int b = 0; b < 6; ++b)
          p->push_back(
              RGBQuad(static_cast<uint8_t>(51 * r), static_cast<uint8_t>(51 * g), static_cast<uint8_t>(51 * b)));
    return p;
  }();
  return cube;
}

// Writes an 8-bit (or 24-bit) device-independent raster into `target`: a
// 256-entry colour table holding the palette and black beyond it, rows
// addressed from the top.
class TDIBWriter {
 public:
  TDIBWriter(TBitmap& target, const TGIFPalette& palette, int32_t height, int32_t width, TPixelFormat format)
      : fTarget(target), fHeight(height) {
    // Only 8-bit and 24-bit rasters are supported, and a zero width or height is rejected before
    // any memory is touched.
    if (format != TPixelFormat::pf8bit && format != TPixelFormat::pf24bit) ThrowGIF(msg::kGifUnsupportedPixelFormat);
    if (width == 0 || height == 0) ThrowGIF(msg::kGifInvalidDimensions);
    try {
      target.SetPixelFormat(format);
      if (format == TPixelFormat::pf8bit) {
        TPaletteEntries table(256);
        // At most 256 entries are copied from the palette. The rest of the table keeps the
        // value-initialised entries, and a null palette leaves all 256 that way.
        if (palette) std::copy_n(palette->begin(), std::min<size_t>(palette->size(), 256), table.begin());
        target.SetPalette(table);
      }
      target.SetSize(width, height);
      fRow0 = target.ScanLine(0);  // takes the pixel memory
    } catch (const std::bad_alloc&) {
      // Allocation failures anywhere in the setup come out as EGIFOutOfMemory rather than
      // std::bad_alloc.
      throw EGIFOutOfMemory(msg::kGifDibMemory);
    }
  }

  uint8_t* ScanLine(int32_t row) {
    if (!fRow0) ThrowGIF(msg::kGifNoDib);
    // Rows are bounds-checked against the height the writer was built with, not against the
    // bitmap.
    if (row < 0 || row >= fHeight) throw EInvalidGraphic(msg::kScanLineRange);
    return fRow0 + static_cast<size_t>(row) * fTarget.Stride();
  }

  // After Release, any further ScanLine call raises the "no DIB" error instead of writing through
  // a stale pointer.
  void Release() { fRow0 = nullptr; }

 private:
  TBitmap& fTarget;
  int32_t fHeight;
  uint8_t* fRow0 = nullptr;
};

// Sets the mask bit of pixel x in a row of whole 16-bit words, most significant bit first.
inline void SetMaskBit(uint8_t* row, int32_t x) { row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7)); }

// Each row is padded to whole 16-bit words: a width of 20 gives (20 + 15) / 16 * 2 = 4 bytes. In
// SetMaskBit, x = 9 sets row[1] |= 0x40.
size_t MaskStride(int32_t width) { return (static_cast<size_t>(width) + 15) / 16 * 2; }

}  // namespace

void TGIFImage::ReportRendering(TProgressStage stage, uint8_t percent) const {
  // Progress listeners belong to the drawing thread, so painter threads stay silent; the
  // const_cast is there because Progress is not const.
  if (InPainterThread()) return;
  const_cast<TGIFImage&>(*this).Progress(stage, percent, false, TRect{}, msg::kGifRendering);
}

void TGIFImage::RenderingChangedPalette() const {
  if (!InPainterThread()) const_cast<TGIFImage&>(*this).Changed();
}

bool TGIFImage::UseDither() const {
  // PaletteDisplay is always false, so DitherOnlyOnPaletteDisplays switches dithering off. The
  // default options 0x068F set both 0x0200 and 0x0400, so by default frames are not dithered.
  return (PaintOptions & DitherColors) && (!(PaintOptions & DitherOnlyOnPaletteDisplays) || PaletteDisplay);
}

const TGIFColorMap& TGIFImage::EffectiveColorMap(const TGIFSubImage& frame) const {
  // An empty global table sends back the empty local table, so callers always get a table
  // reference, possibly with 0 entries.
  if (frame.ColorMap.EntryCount() > 0 || fHeader.ColorMap.EntryCount() == 0) return frame.ColorMap;
  return fHeader.ColorMap;
}

void TGIFSubImage::ReleaseBitmap() {
  fBitmap.reset();
  fBitmapPalette.reset();
  fMask.reset();
  // Setting the mask back to pending makes the next bitmap build compute the mask again.
  fMaskPending = true;
}

TGIFPalette TGIFImage::GetPalette() const {
  std::lock_guard<std::recursive_mutex> lock(fCacheLock);
  return GetPaletteLocked();
}

TGIFPalette TGIFImage::GetPaletteLocked() const {
  // Asked again while answering: neither the global table nor the first
  // frame's local table can give one.
  if (fInPaletteQuery) ThrowGIF(msg::kGifNoColorTable);
  // The flag breaks a cycle: GetPaletteLocked may call FramePalette for frame 0, which may call
  // back here. The second entry finds the flag set and throws instead of recursing.
  fInPaletteQuery = true;
  struct TReset {
    bool& flag;
    ~TReset() { flag = false; }
  } reset{fInPaletteQuery};
  // Precedence: the composite palette, then the cached shared one, then the colour cube when
  // dithering, then the global table (cached), and finally frame 0's palette.
  if (fCompositePalette) return fCompositePalette;
  if (fSharedPalette) return fSharedPalette;
  if (UseDither()) return fSharedPalette = ColorCubePalette();
  if (fHeader.ColorMap.EntryCount() > 0)
    return fSharedPalette = std::make_shared<const TPaletteEntries>(fHeader.ColorMap.MakePalette());
  if (fImages.Count() > 0) return FramePalette(fImages[0]);
  return nullptr;
}

TGIFPalette TGIFImage::FramePalette(TGIFSubImage& frame) const {
  std::lock_guard<std::recursive_mutex> lock(fCacheLock);
  // While the bitmap exists, its own palette is answered, so callers see the colours the bitmap
  // was actually made with.
  if (frame.fBitmap && frame.fBitmapPalette) return frame.fBitmapPalette;
  if (frame.fCachedPalette) return frame.fCachedPalette;
  if (UseDither()) return frame.fCachedPalette = ColorCubePalette();
  if (frame.ColorMap.EntryCount() > 0)
    return frame.fCachedPalette = std::make_shared<const TPaletteEntries>(frame.ColorMap.MakePalette());
  // A frame without a local table falls back to the picture-wide palette; the recursive mutex
  // allows that nested lock.
  return GetPaletteLocked();
}

std::shared_ptr<const TBitmap> TGIFImage::EnsureFrameBitmap(TGIFSubImage& frame) const {
  std::lock_guard<std::recursive_mutex> lock(fCacheLock);
  return EnsureFrameBitmapLocked(frame);
}

std::shared_ptr<const TBitmap> TGIFImage::EnsureFrameBitmapLocked(TGIFSubImage& frame) const {
  if (frame.fBitmap) return frame.fBitmap;
  if (frame.Empty()) return nullptr;
  ReportRendering(TProgressStage::psStarting, 0);
  // Making the bitmap may fill fSharedPalette through FramePalette and GetPaletteLocked; comparing
  // against this copy detects that case afterwards.
  const TGIFPalette sharedBefore = fSharedPalette;
  try {
    if (UseDither())
      MakeDitheredFrameBitmap(frame);
    else
      MakeFrameBitmap(frame);
  } catch (...) {
    // On failure the progress is still closed, at 0 percent, before the exception is rethrown.
    ReportRendering(TProgressStage::psEnding, 0);
    throw;
  }
  ReportRendering(TProgressStage::psEnding, 100);
  if (fSharedPalette != sharedBefore) RenderingChangedPalette();
  return frame.fBitmap;
}

bool TGIFImage::MaskAvailable(TGIFSubImage& frame) const {
  std::lock_guard<std::recursive_mutex> lock(fCacheLock);
  if (frame.fMaskPending && frame.HasTransparency()) {
    // A bitmap made while no mask was pending lacks a mask, so it is dropped and rebuilt, which
    // computes the mask at the same time.
    frame.ReleaseBitmap();
    EnsureFrameBitmapLocked(frame);
  }
  return frame.fMask != nullptr;
}

std::vector<uint8_t> TGIFImage::TransparencyMask(TGIFSubImage& frame) const {
  std::lock_guard<std::recursive_mutex> lock(fCacheLock);
  return frame.fMask ? *frame.fMask : std::vector<uint8_t>{};
}

void TGIFImage::MakeFrameBitmap(TGIFSubImage& frame) const {
  const TGIFPalette palette = FramePalette(frame);
  const int32_t w = frame.Width(), h = frame.Height();
  auto bitmap = std::make_shared<TBitmap>();
  TDIBWriter writer(*bitmap, palette, h, w, TPixelFormat::pf8bit);
  // The mask needs both the transparency flag and a control extension to supply the index; without
  // an extension TransparentColorIndex is -1, which no byte equals.
  const bool computeMask = frame.fMaskPending && frame.HasTransparency() && frame.ControlExtension;
  const int transparent = frame.TransparentColorIndex();
  frame.fMaskPending = false;
  const size_t maskStride = MaskStride(w);
  std::vector<uint8_t> mask(computeMask ? maskStride * static_cast<size_t>(h) : 0);
  bool anyTransparent = false;
  for (int32_t y = 0; y < h; ++y) {
    // Progress is reported every 32 rows: row 32 of 100 reports 32 percent.
    if (y % 32 == 0) ReportRendering(TProgressStage::psRunning, static_cast<uint8_t>(int64_t{y} * 100 / h));
    const uint8_t* src = frame.PixelData() + static_cast<size_t>(y) * static_cast<size_t>(w);
    // Frame indices are copied to the 8-bit raster unchanged, because the bitmap's palette is the
    // frame's own table.
    std::memcpy(writer.ScanLine(y), src, static_cast<size_t>(w));
    if (!computeMask) continue;
    uint8_t* m = mask.data() + static_cast<size_t>(y) * maskStride;
    for (int32_t x = 0; x < w; ++x)
      if (src[x] == transparent) {
        SetMaskBit(m, x);
        anyTransparent = true;
      }
  }
  writer.Release();
  // A mask in which no bit is set is not kept, so fMask is null whenever no pixel is transparent.
  frame.fMask = anyTransparent ? std::make_shared<const std::vector<uint8_t>>(std::move(mask)) : nullptr;
  frame.fBitmap = std::move(bitmap);
  frame.fBitmapPalette = palette;
}

void TGIFImage::MakeDitheredFrameBitmap(TGIFSubImage& frame) const {
  const TGIFPalette palette = ColorCubePalette();
  const int32_t w = frame.Width(), h = frame.Height();
  const TGIFColorMap& map = EffectiveColorMap(frame);
  if (map.EntryCount() == 0) ThrowGIF(msg::kGifEmptyColorTable);
  // Indices beyond the table take entry 0, as a colour lookup does; one
  // warning for the frame rather than one per pixel.
  std::array<TGIFRGB, 256> colors;
  // Indices at or beyond the table's end take entry 0. A 4-entry table maps index 200 to entry 0.
  for (int i = 0; i < 256; ++i) colors[static_cast<size_t>(i)] = map.Entry(i < map.EntryCount() ? i : 0);
  bool outside = false;

  auto bitmap = std::make_shared<TBitmap>();
  TDIBWriter writer(*bitmap, palette, h, w, TPixelFormat::pf8bit);
  const bool transparentFrame = frame.HasTransparency() && frame.ControlExtension;
  const int transparent = frame.TransparentColorIndex();
  const bool computeMask = frame.fMaskPending && transparentFrame;
  frame.fMaskPending = false;
  const size_t maskStride = MaskStride(w);
  std::vector<uint8_t> mask(computeMask ? maskStride * static_cast<size_t>(h) : 0);
  bool anyTransparent = false;

  // What transparent pixels hold (they are masked out when drawn).
  uint8_t transparentFill = 0;
  if (transparentFrame) {
    const TGIFColor c = map.Color(transparent);
    const int r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
    const int rounded = (r * 36 + 25) / 51 + (g * 6 + 25) / 51 + b / 51 + 1;
    transparentFill = static_cast<uint8_t>(rounded % 256);
  }

  // Floyd-Steinberg error diffusion, rows alternately left to right and right
  // to left. Error rows carry one guard entry at each end.
  struct TErr {
    int r = 0, g = 0, b = 0;
  };
  std::vector<TErr> current(static_cast<size_t>(w) + 2), below(static_cast<size_t>(w) + 2);
  auto share = [](int error, int weight) { return (error * weight + 8) / 16; };
  auto level = [](int v) { return (v + 3) / 51; };
  for (int32_t y = 0; y < h; ++y) {
    if (y % 32 == 0) ReportRendering(TProgressStage::psRunning, static_cast<uint8_t>(int64_t{y} * 100 / h));
    // After the swap, current holds the error that earlier rows pushed into this row, and below
    // starts clear for the next row.
    std::swap(current, below);
    std::fill(below.begin(), below.end(), TErr{});
    const uint8_t* src = frame.PixelData() + static_cast<size_t>(y) * static_cast<size_t>(w);
    uint8_t* dst = writer.ScanLine(y);
    // The whole row is prefilled, so transparent pixels, which the loop skips, end up holding
    // transparentFill.
    if (transparentFrame) std::memset(dst, transparentFill, static_cast<size_t>(w));
    uint8_t* m = computeMask ? mask.data() + static_cast<size_t>(y) * maskStride : nullptr;
    // Even rows run left to right and odd rows run right to left (serpentine scanning).
    const int dir = (y % 2 == 0) ? 1 : -1;
    for (int32_t i = 0; i < w; ++i) {
      const int32_t x = dir > 0 ? i : w - 1 - i;
      const uint8_t index = src[x];
      if (transparentFrame && index == transparent) {
        if (m) SetMaskBit(m, x);
        anyTransparent = true;
        continue;
      }
      if (index >= map.EntryCount()) outside = true;
      const TGIFRGB& c = colors[index];
      // Error index e is x + 1, so the neighbours at x - 1 and x + 1 land on the guard entries 0
      // and w + 1 at the row ends.
      const size_t e = static_cast<size_t>(x) + 1;
      const int r = std::clamp(c.Red + current[e].r, 0, 255);
      const int g = std::clamp(c.Green + current[e].g, 0, 255);
      const int b = std::clamp(c.Blue + current[e].b, 0, 255);
      // A channel value is snapped to one of the six cube levels: (v + 3) / 51 gives 5 for 255, 1
      // for 48 and 0 for 47. The remainder r - 51 * lr is the error passed on, and can be negative
      // (48 leaves -3).
      const int lr = level(r), lg = level(g), lb = level(b);
      dst[x] = static_cast<uint8_t>(36 * lr + 6 * lg + lb);
      const int er = r - 51 * lr, eg = g - 51 * lg, eb = b - 51 * lb;
      // Adding static_cast<size_t>(-1) wraps around and steps one entry to the left, so the
      // right-to-left rows reuse the same expressions.
      const size_t ahead = e + static_cast<size_t>(dir), behind = e - static_cast<size_t>(dir);
      // The error is split 7/16 ahead, 3/16 below-behind, 5/16 below and 1/16 below-ahead, each
      // rounded: an error of 20 sends (140 + 8) / 16 = 9 ahead.
      current[ahead].r += share(er, 7), current[ahead].g += share(eg, 7), current[ahead].b += share(eb, 7);
      below[behind].r += share(er, 3), below[behind].g += share(eg, 3), below[behind].b += share(eb, 3);
      below[e].r += share(er, 5), below[e].g += share(eg, 5), below[e].b += share(eb, 5);
      below[ahead].r += share(er, 1), below[ahead].g += share(eg, 1), below[ahead].b += share(eb, 1);
    }
  }
  writer.Release();
  // A single warning covers the whole frame, however many pixels had an index outside the table.
  if (outside) frame.ReportWarning(1, msg::kGifBadColorIndex);
  frame.fMask = computeMask && anyTransparent ? std::make_shared<const std::vector<uint8_t>>(std::move(mask)) : nullptr;
  frame.fBitmap = std::move(bitmap);
  frame.fBitmapPalette = palette;
}

}  // namespace kelprix
