#include "platform/pixel_memory.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelprix {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
// Below this the gain is small and the rounding to whole huge pages is not.
constexpr size_t kAdviseFrom = size_t{4} << 20;
}  // namespace

void AdviseHugePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data && bytes >= kAdviseFrom) {
    // Only the whole huge pages inside the block; the advice is a hint, and
    // its failure changes nothing but speed.
    const auto start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    const uintptr_t last = (start + bytes) & ~uintptr_t{kHugePage - 1};
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

std::unique_ptr<uint8_t[]> AllocatePixelBuffer(size_t bytes) {
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(bytes);
  AdviseHugePages(buffer.get(), bytes);
  return buffer;
}

void ReleasePixelPages(uint8_t* buffer, size_t from, size_t to) {
#if defined(__linux__)
  const auto page = static_cast<uintptr_t>(4096);
  const auto base = reinterpret_cast<uintptr_t>(buffer);
  // The page that holds byte `from` is all released bytes before it (or
  // someone else's memory, before the buffer's first whole page).
  const uintptr_t first = std::max((base + page - 1) & ~(page - 1), (base + from) & ~(page - 1));
  const uintptr_t last = (base + to) & ~(page - 1);
  // Advice only: where it fails, the pages stay as they are.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
  (void)buffer;
  (void)from;
  (void)to;
#endif
}

namespace {
// Worth a thread: a few hundred pages or more.
constexpr size_t kPrefaultFrom = size_t{4} << 20;
// Pages made present per call, so that a stop request is seen soon.
constexpr size_t kPrefaultStep = size_t{2} << 20;
}  // namespace

TPrefault::TPrefault(std::initializer_list<std::pair<uint8_t*, size_t>> ranges) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  size_t total = 0;
  for (const auto& range : ranges) {
    if (!range.first || range.second == 0) continue;
    fRanges.push_back(range);
    total += range.second;
  }
  if (total < kPrefaultFrom) return;
  fThread = std::thread([this] {
    const auto page = static_cast<uintptr_t>(4096);
    for (const auto& [data, bytes] : fRanges) {
      // Whole pages inside the range (the pages at its ends may hold
      // someone else's bytes, which populating leaves as they are anyway).
      uintptr_t at = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
      const uintptr_t end = reinterpret_cast<uintptr_t>(data) + bytes;
      while (at < end && !fStop.load(std::memory_order_relaxed)) {
        const size_t n = static_cast<size_t>(std::min<uintptr_t>(kPrefaultStep, end - at));
        // Fails (and stops) where the system has no such request.
        if (madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) return;
        at += n;
      }
    }
  });
#else
  (void)ranges;
#endif
}

TPrefault::~TPrefault() {
  fStop.store(true, std::memory_order_relaxed);
  if (fThread.joinable()) fThread.join();
}

}  // namespace kelprix
