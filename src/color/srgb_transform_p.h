// The table form of a matrix-shaper conversion to sRGB (srgb_transform.cpp):
// Little CMS computes every entry; a pixel then costs three table reads, two
// additions of three numbers, a clamp and three reads of the output curve.
// Private to the colour code and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelprix::srgb_detail {

// Linear light in steps of 1/kLinearSteps of white.
inline constexpr int32_t kLinearSteps = 16384;

struct TMatrixTables {
  // in[c][v]: what sample value v of input channel c (blue, green, red)
  // contributes to the linear blue, green and red of sRGB, in steps; the
  // black of the source is folded into channel 0. The fourth lane is 0.
  alignas(16) int32_t in[3][256][4];
  // The sRGB code of each linear step (the same curve for the three channels).
  uint8_t out[kLinearSteps + 1];
};

// Converts `width` blue, green, red pixels in place. Both give the same bytes.
void MatrixRowPlain(const TMatrixTables& t, uint8_t* row, size_t width);
void MatrixRowSse41(const TMatrixTables& t, uint8_t* row, size_t width);
// True when this processor runs MatrixRowSse41.
bool HaveSse41();

}  // namespace kelprix::srgb_detail
