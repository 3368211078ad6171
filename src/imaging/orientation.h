// Turning a picture upright by its EXIF orientation (1 to 8: the position of
// the stored rows and columns as the camera saw them).
#pragma once

namespace kelprix {

class TBitmap;

// Applies `orientation` to a 24-bit raster: 1 leaves it as it is, 2 mirrors it
// left to right, 3 turns it half round, 4 mirrors it top to bottom, 5 mirrors
// it along the main diagonal (transpose), 6 turns it a quarter clockwise, 7
// mirrors it along the other diagonal, 8 turns it a quarter counter-clockwise.
// 5 to 8 exchange width and height. Other values leave the raster as it is.
// The result has 24 bits per pixel.
void ApplyOrientation(TBitmap& raster, int orientation);

// True for the orientations that change the raster (2 to 8).
inline bool OrientationMovesPixels(int orientation) { return orientation >= 2 && orientation <= 8; }

}  // namespace kelprix
