/*
 * Turns a held JPEG picture a quarter turn either way, or rescales it, by drawing it into a
 * bitmap, building the result in a second bitmap and assigning that back to the same TJPEGImage.
 */
#include "app/ops_stub.h"

#include <cstring>

#include "platform/bitmap.h"
#include "platform/jpegimage.h"

namespace kelprix {
namespace {
void Turn(TJPEGImage& held, bool right) {
  TBitmap b;
  b.Assign(held);
  // Both rasters are 32-bit, so each pixel moves as one 4-byte copy.
  b.SetPixelFormat(TPixelFormat::pf32bit);
  TBitmap d;
  d.SetPixelFormat(TPixelFormat::pf32bit);
  d.SetSize(b.Height(), b.Width());
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      // A right turn sends source (x, y) to (H-1-y, x): in a 3 wide, 2 high picture the top-left
      // pixel lands at (1, 0), the new top-right corner; a left turn sends it to (0, 2), the
      // bottom-left.
      const int dx = right ? b.Height() - 1 - y : y, dy = right ? x : b.Width() - 1 - x;
      std::memcpy(d.ScanLine(dy) + dx * 4, b.ScanLine(y) + x * 4, 4);
    }
  held.Assign(d);
}
}  // namespace
void RotateJpegRight(TJPEGImage& held) { Turn(held, true); }
void RotateJpegLeft(TJPEGImage& held) { Turn(held, false); }
void ResizeJpeg(TJPEGImage& held, const TRect& r) {
  TBitmap b;
  b.Assign(held);
  TBitmap t;
  t.SetSize(r.Width(), r.Height());
  TCanvas(t).StretchDraw(Rect(0, 0, r.Width(), r.Height()), b);
  held.Assign(t);
}
}  // namespace kelprix
