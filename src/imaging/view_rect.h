// Where the picture view shows a picture: the display rectangle computed from
// the picture's size, the view's client size and its Stretch, Proportional and
// Center settings. The window paints the picture into exactly this rectangle,
// and "Resize to current view" resamples to its size.
#pragma once

#include <cstdint>

#include "platform/graphic.h"

namespace kelprix {

struct TViewSettings {
  bool stretch = false;
  bool proportional = true;
  bool center = true;
};

// w, h: picture size (0, 0 when empty); cw, ch: client size.
TRect ComputeViewRect(int32_t w, int32_t h, int32_t cw, int32_t ch, const TViewSettings& settings);

// The main window's view at its start size: 576 x 488 less the 32-pixel
// status bar.
inline constexpr int32_t kDefaultViewWidth = 576;
inline constexpr int32_t kDefaultViewHeight = 488 - 32;

}  // namespace kelprix
