// Composing a pixel that carries alpha over the pixel beneath it. Every
// picture with alpha (rasters, PNG pictures, icons) is drawn through these two
// functions, so one picture gives the same bytes whichever class draws it.
//
// Pixels are blue, green, red; `a` is the source pixel's alpha, 0..255.
#pragma once

#include <cstdint>

namespace kelprix {

// Straight alpha: d := (s a + (255 - a) d + 255) div 256 for each colour.
// Exact at the ends: alpha 0 keeps d, alpha 255 copies s.
inline void ComposeStraight(uint8_t* d, const uint8_t* s, unsigned a) {
  if (a == 255) {
    d[0] = s[0], d[1] = s[1], d[2] = s[2];
  } else if (a != 0) {
    for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>((s[k] * a + (255 - a) * d[k] + 255) >> 8);
  }
}

// Premultiplied alpha: the colour already holds s a / 255, so
// d := (s 255 + (255 - a) d + 255) div 256, the same rounding as above; alpha
// 255 copies s and alpha 0 with a black colour keeps d. A colour brighter than
// its alpha allows (not valid premultiplied data) adds light and is clamped at 255.
inline void ComposePremultiplied(uint8_t* d, const uint8_t* s, unsigned a) {
  if (a == 255) {
    d[0] = s[0], d[1] = s[1], d[2] = s[2];
    return;
  }
  for (int k = 0; k < 3; ++k) {
    const unsigned v = (s[k] * 255u + (255 - a) * d[k] + 255) >> 8;
    d[k] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
}

}  // namespace kelprix
