// Memory for large pixel buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelprix {

// An uninitialised buffer of `bytes` bytes. Buffers of several megabytes are
// offered to the system's transparent huge pages where it has them (Linux
// "madvise" mode): a 24-megapixel raster then takes a few dozen page faults
// instead of tens of thousands, which on virtual machines costs more than
// filling the pixels.
std::unique_ptr<uint8_t[]> AllocatePixelBuffer(size_t bytes);

}  // namespace kelprix
