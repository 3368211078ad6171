// TBitmap: the raster image every reader decodes into and the pipeline draws onto.
//
// Rows are addressed by visual index (row 0 at the top) and lie top-down in
// memory, each padded to 4 bytes. 24-bit pixels are blue, green, red; 32-bit
// pixels blue, green, red and a fourth byte. Palettes hold up to 256 entries.
//
// A newly sized raster is white (every bit set, which is also the white entry of
// the default palettes). Switching to 8 bits per pixel starts with the 256-colour
// halftone palette, to 4 bits with the 16 system colours, to 1 bit with black
// and white, until a palette is set.
//
// Pixels are shared copy-on-write: copies and Assign share the buffer, and the
// first writable ScanLine() of a sharer takes a private copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/graphic.h"

namespace kelprix {

enum class TPixelFormat : uint8_t { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

struct TRGBQuad {
  uint8_t rgbBlue = 0, rgbGreen = 0, rgbRed = 0, rgbReserved = 0;
  bool operator==(const TRGBQuad&) const = default;
};

inline TRGBQuad RGBQuad(uint8_t r, uint8_t g, uint8_t b) { return {b, g, r, 0}; }

using TPaletteEntries = std::vector<TRGBQuad>;

// 5 and 6-bit colour channels widened to 8 bits by repeating their high bits,
// so that full scale gives 255.
inline uint8_t Expand5(unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
inline uint8_t Expand6(unsigned v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

// How the fourth byte of a 32-bit raster is meant when the raster is drawn:
// ignored (amNone, the default), straight alpha, or alpha premultiplied into
// the colours. A reader sets it when its file declares real alpha; drawing
// composes such a raster over its target by that alpha.
enum class TAlphaMode : uint8_t { amNone, amStraight, amPremultiplied };

// What alpha 0 on every pixel of a raster with alpha means. Formats whose
// fourth byte may be unused padding (32-bit BMP and Targa pixels, icons) mean
// a picture without alpha: zaOpaque draws it opaque. Formats that state their
// alpha explicitly (PNG, GIF, TIFF extra samples, Photoshop, SGI, PAM,
// JPEG 2000 and the other readers) mean a fully transparent picture:
// zaTransparent, the default.
enum class TZeroAlpha : uint8_t { zaTransparent, zaOpaque };

// Bits per pixel of a format; 0 for pfCustom. pfDevice counts as 24 bits.
unsigned PixelFormatBits(TPixelFormat format);

// The default palettes named above.
const TPaletteEntries& HalftonePalette();
const TPaletteEntries& SystemPalette16();
const TPaletteEntries& MonochromePalette();

class TBitmap : public TGraphic {
  KX_GRAPHIC_CLASS(TBitmap)

 public:
  TBitmap();
  TBitmap(const TBitmap& other);
  TBitmap& operator=(const TBitmap& other);
  ~TBitmap() override;

  int32_t Width() const override;
  int32_t Height() const override;
  bool Empty() const override;

  TPixelFormat PixelFormat() const;
  // Converts the pixels to `format` (colours kept; mapping to a palette takes
  // the nearest entry). pfDevice means 24 bits; pfCustom raises "Invalid pixel format".
  void SetPixelFormat(TPixelFormat format);
  unsigned BitsPerPixel() const { return PixelFormatBits(PixelFormat()); }

  // Resizing keeps the top-left content; new area is white. Sizes are checked
  // against the pixel budget before anything is allocated.
  void SetWidth(int32_t width);
  void SetHeight(int32_t height);
  void SetSize(int32_t width, int32_t height);
  // For a reader that writes the pixels of every row itself before anyone
  // reads them: sizes the raster afresh (nothing of the old content is kept)
  // and takes its pixel memory without the white fill, so that every page is
  // first touched by the reader's own writes. Only each row's padding after
  // its pixels is made white. Checked against the pixel budget like SetSize.
  // `scratchBytes` more bytes after the last row are the reader's to use
  // while it fills the rows (from ScanLine(0) on); the raster never reads them.
  void SetSizeForOverwrite(int32_t width, int32_t height, size_t scratchBytes = 0);

  // Drops the pixels and the palette: width and height become 0. The pixel
  // format is kept; the alpha mode returns to amNone.
  void ReleaseImage();

  // Meaning of the fourth byte of 32-bit pixels; other formats ignore it, and
  // converting to another pixel format returns it to amNone.
  TAlphaMode AlphaMode() const { return fAlphaMode; }
  TZeroAlpha ZeroAlpha() const { return fZeroAlpha; }
  void SetAlphaMode(TAlphaMode mode, TZeroAlpha zero = TZeroAlpha::zaTransparent) {
    fAlphaMode = mode;
    fZeroAlpha = zero;
  }
  // True when Draw composes this raster by its alpha: 32 bits per pixel, a
  // straight or premultiplied alpha mode, and, for zaOpaque, some pixel's
  // alpha not 0.
  bool DrawsWithAlpha() const;

  size_t Stride() const;
  // Writable row `row` (0 = top); takes a private copy of shared pixels first.
  uint8_t* ScanLine(int32_t row);
  const uint8_t* ScanLine(int32_t row) const;
  const uint8_t* ConstScanLine(int32_t row) const { return ScanLine(row); }

  const TPaletteEntries& Palette() const;
  // Sets up to 256 entries (more are ignored).
  void SetPalette(std::span<const TRGBQuad> entries);

  // Converts `count` pixels of `row` starting at column `x` to blue, green, red
  // bytes. Palette indices beyond the palette read black.
  void RowToBGR(int32_t row, int32_t x, int32_t count, uint8_t* dest) const;

  void Assign(const TGraphic& source) override;
  // Draws the raster stretched into `rect` of a 24 or 32-bit target, each
  // target pixel taking one source pixel. A raster that DrawsWithAlpha is
  // composed over the target (see platform/compose.h); any other raster
  // replaces the target's pixels.
  void Draw(TCanvas& canvas, const TRect& rect) const override;

  // Windows bitmap files (.bmp with file header, or a packed DIB).
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;

  // True when both rasters use the same pixel memory (copy-on-write not yet broken).
  bool SharesPixelsWith(const TBitmap& other) const;

  // Rows handed on while they are filled: a reader that fills the raster top
  // down on one thread publishes the rows it has finished, and another thread
  // holding a copy (the encoder) reads each row once it is published.
  // BeginRowFeed takes the pixel memory; write the rows through pointers
  // taken before the feed began (a writable ScanLine of a shared raster would
  // copy the pixels). The announcement goes to the listener of the calling
  // thread, if any (TRowFeedListener). EndRowFeed(true) publishes every row,
  // EndRowFeed(false) tells the readers that the fill failed; only the first
  // ending counts.
  void BeginRowFeed();
  // True once a listener has taken this raster's row feed.
  bool RowFeedTaken() const;
  void PublishRows(int32_t rows);
  void EndRowFeed(bool complete);
  // Waits until rows 0 .. rows - 1 are published; true at once for a raster
  // that is not being filled, false when its fill failed.
  bool WaitForRows(int32_t rows) const;
  // Streamed rows: the one consumer of a row feed (the encoder) reads each
  // row once and nobody reads the rows after it. The consumer releases the
  // rows it has taken (ReleaseRows), whose memory goes back to the system
  // (they read as zero afterwards), and the filling thread's PublishRows
  // waits while more than `window` rows are published but not released, so
  // that only a band of the raster is ever resident. EndConsuming (also on
  // failure) ends that wait for good. Without a row feed, or for a raster
  // not taken for overwriting (SetSizeForOverwrite: its pages come as the
  // rows are written), these do nothing.
  void StreamRows(int32_t window) const;
  bool RowsStreamed() const;
  void ReleaseRows(int32_t rows) const;
  void EndConsuming() const;

  struct TImage;

 private:
  void Detach();
  void MakeImage(int32_t width, int32_t height, TPixelFormat format, const TPaletteEntries* palette);

  std::shared_ptr<TImage> fImage;
  TAlphaMode fAlphaMode = TAlphaMode::amNone;
  TZeroAlpha fZeroAlpha = TZeroAlpha::zaTransparent;
};

// Receives the rasters that readers on the constructing thread announce with
// BeginRowFeed, for as long as it lives (listeners nest; the innermost hears).
// `onFeed` answers whether it takes the raster; a raster it declines is
// filled as if nobody listened. A listener that declines must keep no copy of
// the raster.
class TRowFeedListener {
 public:
  explicit TRowFeedListener(std::function<bool(const TBitmap&)> onFeed);
  ~TRowFeedListener();
  TRowFeedListener(const TRowFeedListener&) = delete;
  // True when a listener lives on the calling thread (a feed begun there
  // would be offered to it).
  static bool Listening();
  TRowFeedListener& operator=(const TRowFeedListener&) = delete;

 private:
  friend class TBitmap;
  std::function<bool(const TBitmap&)> fOnFeed;
  TRowFeedListener* fOuter;
};

// Ends a row feed when it goes out of scope: a reader that throws tells the
// waiting encoder that the rows will not come.
// The feed follows the raster's pixels, whatever the bitmap it began on holds
// afterwards. Without a listener on the thread it does nothing at all.
class TRowFeedScope {
 public:
  explicit TRowFeedScope(const TBitmap& bitmap) : fFed(bitmap) { fFed.BeginRowFeed(); }
  ~TRowFeedScope() { fFed.EndRowFeed(fComplete); }
  TRowFeedScope(const TRowFeedScope&) = delete;
  TRowFeedScope& operator=(const TRowFeedScope&) = delete;
  void Publish(int32_t rows) { fFed.PublishRows(rows); }
  // True when a listener took the rows.
  bool Taken() const { return fFed.RowFeedTaken(); }
  // Every row is final: the feed ends complete when the scope closes.
  void Complete() { fComplete = true; }

 private:
  TBitmap fFed;
  bool fComplete = false;
};

// `source` itself when it holds 24- or 32-bit pixels, else a 24-bit copy of
// it made in `copy`: the two forms the encoder and the perceptual score read.
const TBitmap& TrueColourRaster(const TBitmap& source, std::optional<TBitmap>& copy);

}  // namespace kelprix
