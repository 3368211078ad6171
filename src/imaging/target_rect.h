// The target size of "Resize to...": a width, a height or a longest side in
// pixels with the aspect ratio kept, or a percentage of the current size. A pure
// function of the picture's size, shared by the resize dialog and kelprix-cli.
#pragma once

#include <cstdint>

#include "platform/graphic.h"

namespace kelprix {

// The numbers are the dialog's radio button tags (percent has no button).
enum class TResizeMode : uint8_t { rmWidth = 0, rmHeight = 1, rmLargest = 2, rmPercent = 3 };

// a * b / c with a 64-bit intermediate product, rounded to the nearest integer
// with halves away from zero; -1 when c is 0 or the result does not fit in 32
// bits (the desktop platform's MulDiv, which the sizes must match).
int32_t MulDiv(int32_t a, int32_t b, int32_t c);

// Rect(0, 0, width, height) for a picture of w x h pixels:
//   rmWidth:   N x MulDiv(h, N, w)
//   rmHeight:  MulDiv(w, N, h) x N
//   rmLargest: as rmHeight when h > w, else as rmWidth (a square counts as landscape)
//   rmPercent: MulDiv(w, N, 100) x MulDiv(h, N, 100)
// An empty picture gives -1 for the side that divides by its zero size; the
// resampler then refuses the negative size.
TRect ComputeTargetRect(int32_t w, int32_t h, TResizeMode mode, int32_t n);
TRect ComputeTargetRect(const TGraphic& graphic, TResizeMode mode, int32_t n);

}  // namespace kelprix
