// Picture classes whose readers are not built yet. Each has its own class
// descriptor, so the registry, the filters and the mask are already complete;
// loading a file of such a class fails with a clear message naming the format.
// A reader that lands replaces its descriptor here with the real class.
#pragma once

#include "platform/graphic.h"

namespace kelprix::pending {

// Base of the raster reader family: the real TReaderGraphic descriptor.
const TGraphicClass& ReaderGraphic();

const TGraphicClass& PNGGraphic();  // the reader family's own PNG class

}  // namespace kelprix::pending
