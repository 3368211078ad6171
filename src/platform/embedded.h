// Pictures stored inside other pictures (PNG images inside icons and bitmaps)
// are decoded by whichever class the format registry holds for their kind.
// The registry installs the lookup when it registers the formats; until then,
// or when no class reads the kind, the container fails with a clear message.
#pragma once

#include <memory>
#include <string_view>

namespace kelprix {

class TGraphic;

using TEmbeddedGraphicFactory = std::unique_ptr<TGraphic> (*)(std::string_view extension);

void SetEmbeddedGraphicFactory(TEmbeddedGraphicFactory factory);

// A new, empty picture of the class that reads `extension` ("png"). Raises
// EInvalidGraphic naming `container` when there is none.
std::unique_ptr<TGraphic> CreateEmbeddedGraphic(std::string_view extension, const char* container);

}  // namespace kelprix
