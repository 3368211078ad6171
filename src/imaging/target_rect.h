// Target sizes of the resize dialog (a pure function, so the command line and
// the window compute the same sizes).
#pragma once

#include <cstdint>

#include "platform/graphic.h"

namespace kelprix {

enum class TResizeMode { rmWidth = 0, rmHeight = 1, rmLargest = 2, rmPercent = 3 };

// a * b / c with a 64-bit product, rounded to nearest with halves away from
// zero; -1 when c is 0 or the result does not fit in 32 bits.
int32_t MulDiv(int32_t a, int32_t b, int32_t c);

// (0, 0, width, height) for a picture of w x h in `mode` with value n.
TRect ComputeTargetRect(int32_t w, int32_t h, TResizeMode mode, int32_t n);

}  // namespace kelprix
