#include "imaging/target_rect.h"

#include <limits>

namespace kelprix {

int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  const int64_t product = int64_t{a} * b;
  int64_t q = product / c;
  const int64_t r = product % c;
  // |r| * 2 >= |c|: the remainder is half the divisor or more, so the result
  // moves one step away from zero (r carries the sign of the product).
  const int64_t twice = (r < 0 ? -r : r) * 2;
  const int64_t divisor = c < 0 ? -int64_t{c} : int64_t{c};
  if (twice >= divisor) q += ((product < 0) != (c < 0)) ? -1 : 1;
  if (q < std::numeric_limits<int32_t>::min() || q > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(q);
}

TRect ComputeTargetRect(int32_t w, int32_t h, TResizeMode mode, int32_t n) {
  switch (mode) {
    case TResizeMode::rmWidth:
      return Rect(0, 0, n, MulDiv(h, n, w));
    case TResizeMode::rmHeight:
      return Rect(0, 0, MulDiv(w, n, h), n);
    case TResizeMode::rmLargest:
      if (h > w) return Rect(0, 0, MulDiv(w, n, h), n);
      return Rect(0, 0, n, MulDiv(h, n, w));
    case TResizeMode::rmPercent:
      return Rect(0, 0, MulDiv(w, n, 100), MulDiv(h, n, 100));
  }
  return Rect(0, 0, 0, 0);
}

TRect ComputeTargetRect(const TGraphic& graphic, TResizeMode mode, int32_t n) {
  return ComputeTargetRect(graphic.Width(), graphic.Height(), mode, n);
}

}  // namespace kelprix
