// Quarter turns of a raster in place. The result always has 32 bits per pixel
// (blue, green, red and a fourth byte that carries no meaning): a 24-bit
// source gets a fourth byte of 0, a 32-bit source keeps its own, and other
// formats pass through the raster's own conversion to 32 bits first.
#pragma once

namespace kelprix {

class TBitmap;

// Clockwise: the bottom row becomes the left column, read top to bottom.
// A raster of Ws x Hs pixels comes back Hs x Ws.
void RotateBitmapRight(TBitmap& bitmap);

// Counter-clockwise: the top row becomes the left column, read bottom to top.
void RotateBitmapLeft(TBitmap& bitmap);

}  // namespace kelprix
