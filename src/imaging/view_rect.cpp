/*
 * Scales a w x h picture into a cw x ch client area (fully when stretching, down only when
 * proportional and it overflows), keeping its aspect when proportional, then centres it by half
 * the leftover space.
 */
#include "imaging/view_rect.h"

namespace kelprix {

TRect ComputeViewRect(int32_t w, int32_t h, int32_t cw, int32_t ch, const TViewSettings& s) {
  if (s.stretch || (s.proportional && (w > cw || h > ch))) {
    if (s.proportional && w > 0 && h > 0) {
      // Extended precision for the divisions and products, then truncation.
      const double aspect = static_cast<double>(w) / static_cast<double>(h);
      // Example: 800 x 400 in 576 x 456 gives aspect 2, so w = 576 and h = 288, which fits.
      if (w > h) {
        w = cw;
        h = static_cast<int32_t>(static_cast<long double>(cw) / aspect);
        if (h > ch) {
          h = ch;
          w = static_cast<int32_t>(static_cast<long double>(ch) * aspect);
        }
      } else {
        h = ch;
        w = static_cast<int32_t>(static_cast<long double>(ch) * aspect);
        if (w > cw) {
          w = cw;
          h = static_cast<int32_t>(static_cast<long double>(cw) / aspect);
        }
      }
    } else {
      w = cw;
      h = ch;
    }
  }
  TRect r = Rect(0, 0, w, h);
  if (s.center) {
    // A picture larger than the client gives negative offsets, so it is centred past the edges.
    const int32_t dx = (cw - w) / 2, dy = (ch - h) / 2;
    r = Rect(r.left + dx, r.top + dy, r.right + dx, r.bottom + dy);
  }
  return r;
}

}  // namespace kelprix
