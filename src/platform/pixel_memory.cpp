#include "platform/pixel_memory.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelprix {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
// Below this the gain is small and the rounding to whole huge pages is not.
constexpr size_t kAdviseFrom = size_t{4} << 20;
}  // namespace

std::unique_ptr<uint8_t[]> AllocatePixelBuffer(size_t bytes) {
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kAdviseFrom) {
    // Only the whole huge pages inside the block; the advice is a hint, and
    // its failure changes nothing but speed.
    const auto start = reinterpret_cast<uintptr_t>(buffer.get());
    const uintptr_t first = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    const uintptr_t last = (start + bytes) & ~uintptr_t{kHugePage - 1};
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
  return buffer;
}

}  // namespace kelprix
