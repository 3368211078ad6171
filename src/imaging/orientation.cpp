#include "imaging/orientation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/bitmap.h"

namespace kelprix {

namespace {

// Mirrors every row left to right in place.
void MirrorRows(TBitmap& raster) {
  const int32_t w = raster.Width();
  for (int32_t y = 0; y < raster.Height(); ++y) {
    uint8_t* left = raster.ScanLine(y);
    uint8_t* right = left + static_cast<size_t>(w - 1) * 3;
    for (; left < right; left += 3, right -= 3) {
      std::swap(left[0], right[0]);
      std::swap(left[1], right[1]);
      std::swap(left[2], right[2]);
    }
  }
}

// Exchanges rows top to bottom in place.
void MirrorColumns(TBitmap& raster) {
  const size_t bytes = static_cast<size_t>(raster.Width()) * 3;
  for (int32_t top = 0, bottom = raster.Height() - 1; top < bottom; ++top, --bottom)
    std::swap_ranges(raster.ScanLine(top), raster.ScanLine(top) + bytes, raster.ScanLine(bottom));
}

// Square tiles keep a tile's source and destination rows in the first-level
// cache while the transposition scatters each source row over many rows.
constexpr int32_t kTile = 64;

// The four orientations that exchange the axes. Source pixel (sx, sy) of a
// Ws x Hs raster lands at dx = sy or Hs-1-sy, dy = sx or Ws-1-sx.
void Transpose(TBitmap& raster, bool flipX, bool flipY) {
  const int32_t ws = raster.Width(), hs = raster.Height();
  TBitmap turned;
  turned.SetPixelFormat(TPixelFormat::pf24bit);
  turned.SetSize(hs, ws);
  const TBitmap& src = raster;
  std::vector<uint8_t*> rows(static_cast<size_t>(ws));
  for (int32_t k = 0; k < ws; ++k) rows[static_cast<size_t>(k)] = turned.ScanLine(k);
  for (int32_t y0 = 0; y0 < hs; y0 += kTile) {
    const int32_t y1 = std::min(hs, y0 + kTile);
    for (int32_t x0 = 0; x0 < ws; x0 += kTile) {
      const int32_t x1 = std::min(ws, x0 + kTile);
      for (int32_t sy = y0; sy < y1; ++sy) {
        const uint8_t* s = src.ScanLine(sy) + static_cast<size_t>(x0) * 3;
        const auto dx = static_cast<size_t>(flipX ? hs - 1 - sy : sy) * 3;
        for (int32_t sx = x0; sx < x1; ++sx, s += 3) {
          uint8_t* d = rows[static_cast<size_t>(flipY ? ws - 1 - sx : sx)] + dx;
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
        }
      }
    }
  }
  raster.Assign(turned);
}

}  // namespace

void ApplyOrientation(TBitmap& raster, int orientation) {
  if (!OrientationMovesPixels(orientation)) return;
  if (raster.PixelFormat() != TPixelFormat::pf24bit) raster.SetPixelFormat(TPixelFormat::pf24bit);
  if (raster.Empty()) {
    if (orientation >= 5) raster.SetSize(raster.Height(), raster.Width());
    return;
  }
  switch (orientation) {
    case 2:
      MirrorRows(raster);
      break;
    case 3:
      MirrorRows(raster);
      MirrorColumns(raster);
      break;
    case 4:
      MirrorColumns(raster);
      break;
    case 5:
      Transpose(raster, false, false);
      break;
    case 6:
      Transpose(raster, true, false);
      break;
    case 7:
      Transpose(raster, true, true);
      break;
    case 8:
      Transpose(raster, false, true);
      break;
  }
}

}  // namespace kelprix
