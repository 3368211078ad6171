// Picture classes whose readers are not built yet. Each has its own class
// descriptor, so the registry, the filters and the mask are already complete;
// loading a file of such a class fails with a clear message naming the format.
// A reader that lands replaces its descriptor here with the real class.
#pragma once

#include "platform/graphic.h"

namespace kelprix::pending {

// Base of the raster reader family: the real TReaderGraphic descriptor.
const TGraphicClass& ReaderGraphic();

const TGraphicClass& PCXGraphic();
const TGraphicClass& RLAGraphic();
const TGraphicClass& SGIGraphic();
const TGraphicClass& PSDGraphic();
const TGraphicClass& PPMGraphic();
const TGraphicClass& AutodeskGraphic();
const TGraphicClass& PCDGraphic();
const TGraphicClass& CUTGraphic();
const TGraphicClass& PSPGraphic();
const TGraphicClass& PNGGraphic();  // the reader family's own PNG class
const TGraphicClass& Jpeg2000Bitmap();
const TGraphicClass& GIFImage();

}  // namespace kelprix::pending
