// Drawing frames onto 24 or 32-bit rasters: placement, scaling, tiling and
// transparency.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gif/gif_p.h"
#include "gif/gifcodec.h"
#include "platform/messages.h"

namespace kelprix {

namespace {

TRect Normalized(TRect r) {
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  return r;
}

size_t TargetBytesPerPixel(const TBitmap& target) {
  const unsigned bits = target.BitsPerPixel();
  if (bits != 24 && bits != 32) throw EInvalidGraphic(msg::kInvalidPixelFormat);
  return bits / 8;
}

}  // namespace

int32_t MulDivRound(int64_t a, int64_t b, int64_t c) {
  const int64_t n = a * b;
  int64_t q = n / c;
  const int64_t r = n % c;
  if (2 * (r < 0 ? -r : r) >= (c < 0 ? -c : c)) q += ((n < 0) != (c < 0)) ? -1 : 1;
  return static_cast<int32_t>(std::clamp<int64_t>(q, INT32_MIN, INT32_MAX));
}

void MaskedStretchBlit(TBitmap& target, const TRect& destRect, const TIndexedSource& source) {
  const TRect dest = Normalized(destRect);
  const int32_t sw = source.width, sh = source.height;
  if (dest.Width() <= 0 || dest.Height() <= 0 || sw <= 0 || sh <= 0) return;
  const size_t bpp = TargetBytesPerPixel(target);
  const int32_t x0 = std::max(0, dest.left), x1 = std::min(target.Width(), dest.right);
  const int32_t y0 = std::max(0, dest.top), y1 = std::min(target.Height(), dest.bottom);
  if (x0 >= x1 || y0 >= y1) return;

  // Four bytes per entry so that a pixel can be stored with one copy.
  uint8_t lut[256][4];
  for (int i = 0; i < 256; ++i) {
    const TRGBQuad& q = source.lut[i];
    lut[i][0] = q.rgbBlue, lut[i][1] = q.rgbGreen, lut[i][2] = q.rgbRed, lut[i][3] = 0;
  }
  const bool scaled = dest.Width() != sw || dest.Height() != sh;
  std::vector<int32_t> columns(static_cast<size_t>(x1 - x0));
  for (int32_t x = x0; x < x1; ++x)
    columns[static_cast<size_t>(x - x0)] =
        scaled ? static_cast<int32_t>(static_cast<int64_t>(x - dest.left) * sw / dest.Width()) : x - dest.left;
  const bool keyed = source.mask || source.transparentIndex >= 0;
  const int n = x1 - x0;
  for (int32_t y = y0; y < y1; ++y) {
    const auto sy =
        scaled ? static_cast<int32_t>(static_cast<int64_t>(y - dest.top) * sh / dest.Height()) : y - dest.top;
    const uint8_t* src = source.rows + static_cast<size_t>(sy) * source.stride;
    uint8_t* dst = target.ScanLine(y) + static_cast<size_t>(x0) * bpp;
    if (!keyed && !scaled && bpp == 3) {
      // The common case: a whole frame row onto a 24-bit row. Each copy
      // writes one byte of the next pixel, which that pixel then replaces.
      const uint8_t* s = src + (x0 - dest.left);
      for (int i = 0; i < n - 1; ++i) std::memcpy(dst + 3 * static_cast<size_t>(i), lut[s[i]], 4);
      std::memcpy(dst + 3 * static_cast<size_t>(n - 1), lut[s[n - 1]], 3);
      continue;
    }
    const uint8_t* mask = source.mask ? source.mask + static_cast<size_t>(sy) * source.maskStride : nullptr;
    for (int i = 0; i < n; ++i, dst += bpp) {
      const int32_t sx = columns[static_cast<size_t>(i)];
      const uint8_t index = src[sx];
      if (mask ? (mask[sx >> 3] & (0x80 >> (sx & 7))) != 0 : index == source.transparentIndex) continue;
      std::memcpy(dst, lut[index], 3);
    }
  }
}

void StretchCopy(TBitmap& target, const TRect& destRect, const TBitmap& source, const TRect& srcRect) {
  const TRect dest = Normalized(destRect), from = Normalized(srcRect);
  if (dest.Width() <= 0 || dest.Height() <= 0 || from.Width() <= 0 || from.Height() <= 0 || source.Empty()) return;
  const size_t bpp = TargetBytesPerPixel(target);
  if (&target != &source && dest == Rect(0, 0, target.Width(), target.Height()) &&
      from == Rect(0, 0, source.Width(), source.Height()) && dest.Width() == from.Width() &&
      dest.Height() == from.Height() && target.PixelFormat() == TPixelFormat::pf24bit &&
      source.PixelFormat() == TPixelFormat::pf24bit) {
    // Every pixel replaced by an equal raster's: share its pixels (copied on
    // the first write to either). The composite, the painter's buffers and
    // the target are such copies of one another.
    target = source;
    return;
  }
  const int32_t x0 = std::max(0, dest.left), x1 = std::min(target.Width(), dest.right);
  const int32_t y0 = std::max(0, dest.top), y1 = std::min(target.Height(), dest.bottom);
  if (x0 >= x1 || y0 >= y1) return;
  // Source columns per target column; those outside the source leave the
  // target as it is.
  std::vector<int32_t> columns(static_cast<size_t>(x1 - x0));
  int32_t lo = INT32_MAX, hi = -1;
  for (int32_t x = x0; x < x1; ++x) {
    auto sx = from.left + static_cast<int32_t>(static_cast<int64_t>(x - dest.left) * from.Width() / dest.Width());
    if (sx < 0 || sx >= source.Width()) sx = -1;
    columns[static_cast<size_t>(x - x0)] = sx;
    if (sx >= 0) lo = std::min(lo, sx), hi = std::max(hi, sx);
  }
  if (hi < 0) return;
  // Source pixels lo..hi as blue, green, red.
  std::vector<uint8_t> line(static_cast<size_t>(hi - lo + 1) * 3);
  int32_t lastRow = -1;
  for (int32_t y = y0; y < y1; ++y) {
    const auto sy = from.top + static_cast<int32_t>(static_cast<int64_t>(y - dest.top) * from.Height() / dest.Height());
    if (sy < 0 || sy >= source.Height()) continue;
    if (sy != lastRow) {
      source.RowToBGR(sy, lo, hi - lo + 1, line.data());
      lastRow = sy;
    }
    uint8_t* dst = target.ScanLine(y) + static_cast<size_t>(x0) * bpp;
    for (int32_t x = x0; x < x1; ++x, dst += bpp) {
      const int32_t sx = columns[static_cast<size_t>(x - x0)];
      if (sx >= 0) std::memcpy(dst, &line[static_cast<size_t>(sx - lo) * 3], 3);
    }
  }
}

TRect TGIFImage::FrameTargetRect(const TGIFSubImage& frame, const TRect& rect) const {
  const int32_t w = Width(), h = Height();
  if (w <= 0 || h <= 0) return Rect(rect.left, rect.top, rect.left, rect.top);
  return Rect(rect.left + MulDivRound(frame.Left(), rect.Width(), w),
              rect.top + MulDivRound(frame.Top(), rect.Height(), h),
              rect.left + MulDivRound(int64_t{frame.Left()} + frame.Width(), rect.Width(), w),
              rect.top + MulDivRound(int64_t{frame.Top()} + frame.Height(), rect.Height(), h));
}

void TGIFImage::DrawFrame(TGIFSubImage& frame, TCanvas& canvas, const TRect& rect, bool tile, bool transparent) const {
  if (frame.Empty()) return;
  TIndexedSource source;
  source.width = frame.Width();
  source.height = frame.Height();
  std::shared_ptr<const TBitmap> bitmap;
  std::shared_ptr<const std::vector<uint8_t>> mask;
  TGIFPalette palette;
  {
    std::lock_guard<std::recursive_mutex> lock(fCacheLock);
    const bool masked = transparent && frame.HasTransparency();
    if (frame.fBitmap || UseDither()) {
      // A bitmap made already (or a dithered one, whose indices differ from
      // the frame's) is drawn with its mask.
      if (masked) MaskAvailable(frame);
      bitmap = EnsureFrameBitmapLocked(frame);
      if (!bitmap) return;
      if (masked) mask = frame.fMask;
    } else {
      // Otherwise straight from the frame's indices with the same palette and
      // the same transparent pixels: no second copy of the pixels is made.
      palette = FramePalette(frame);
      if (masked && frame.ControlExtension) source.transparentIndex = frame.TransparentColorIndex();
    }
  }
  // The colour table of the bitmap: the palette, black beyond it.
  TRGBQuad lut[256] = {};
  const TPaletteEntries* entries = bitmap ? &bitmap->Palette() : palette.get();
  if (entries) std::copy_n(entries->begin(), std::min<size_t>(entries->size(), 256), lut);
  source.lut = lut;
  if (bitmap) {
    source.rows = bitmap->ScanLine(0);
    source.stride = bitmap->Stride();
  } else {
    source.rows = frame.PixelData();
    source.stride = static_cast<size_t>(frame.Width());
  }
  if (mask) {
    source.mask = mask->data();
    source.maskStride = (static_cast<size_t>(frame.Width()) + 15) / 16 * 2;
  }

  TBitmap& target = canvas.Target();
  const TRect r = Normalized(rect);
  if (!tile) {
    MaskedStretchBlit(target, FrameTargetRect(frame, r), source);
    return;
  }
  // Copies at the frame's own size, one per picture-sized cell, wherever they
  // start inside the rectangle (and the target).
  const int32_t right = std::min(r.right, target.Width()), bottom = std::min(r.bottom, target.Height());
  for (int64_t y = int64_t{r.top} + frame.Top(); y < bottom; y += Height())
    for (int64_t x = int64_t{r.left} + frame.Left(); x < right; x += Width())
      MaskedStretchBlit(target,
                        Rect(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + frame.Width()),
                             static_cast<int32_t>(y + frame.Height())),
                        source);
}

}  // namespace kelprix
