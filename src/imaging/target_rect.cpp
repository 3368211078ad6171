#include "imaging/target_rect.h"

#include <cstdlib>

namespace kelprix {

int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  const int64_t p = int64_t{a} * b;
  const int64_t q = (std::llabs(p) + std::llabs(int64_t{c}) / 2) / std::llabs(int64_t{c});
  const int64_t r = ((p < 0) != (c < 0)) ? -q : q;
  if (r > INT32_MAX || r < INT32_MIN) return -1;
  return static_cast<int32_t>(r);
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

}  // namespace kelprix
