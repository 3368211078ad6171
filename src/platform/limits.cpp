/*
 * Holds the process-wide pixel budget in a relaxed atomic and a per-thread stack of memory watches
 * linked through fOuter. CheckRasterSize rejects sizes against the budget and then tells the
 * innermost watch.
 */
#include "platform/limits.h"

#include <atomic>

#include "platform/exceptions.h"
#include "platform/messages.h"

namespace kelprix {

namespace {
std::atomic<uint64_t> gMaxPixels{kDefaultMaxPixels};
// Top of this thread's watch stack: the constructor pushes, the destructor pops, so watches must
// end in reverse order of creation.
thread_local TMemoryWatch* tMemoryWatch = nullptr;
}  // namespace

TMemoryWatch::TMemoryWatch() : fOuter(tMemoryWatch) { tMemoryWatch = this; }

TMemoryWatch::~TMemoryWatch() { tMemoryWatch = fOuter; }

void NoteMemoryNeed(uint64_t bytes) {
  if (tMemoryWatch) tMemoryWatch->NeedsOnly(bytes);
}

void NoteReaderStore(uint64_t bytes) {
  if (tMemoryWatch) tMemoryWatch->ReaderHolds(bytes);
}

uint64_t MaxPixels() { return gMaxPixels.load(std::memory_order_relaxed); }

void SetMaxPixels(uint64_t pixels) { gMaxPixels.store(pixels, std::memory_order_relaxed); }

TPixelBudgetScope::TPixelBudgetScope(uint64_t pixels) : fSaved(MaxPixels()) { SetMaxPixels(pixels); }

TPixelBudgetScope::~TPixelBudgetScope() { SetMaxPixels(fSaved); }

void CheckRasterSize(int64_t width, int64_t height) {
  // Negative sizes are caught first, so the unsigned casts below see only non-negative values.
  if (width < 0 || height < 0)
    throw EInvalidGraphic(
        Format(msg::kPictureDimensionsInvalid, static_cast<long long>(width), static_cast<long long>(height)));
  uint64_t pixels = 0;
  const uint64_t limit = MaxPixels();
  // With the default budget, 20000 x 20000 = 400,000,000 pixels exceeds 268,435,456 and throws
  // EPictureTooLarge.
  if (static_cast<uint64_t>(width) > kMaxRasterSide || static_cast<uint64_t>(height) > kMaxRasterSide ||
      !CheckedMul(static_cast<uint64_t>(width), static_cast<uint64_t>(height), &pixels) || pixels > limit)
    throw EPictureTooLarge(Format(msg::kPictureTooLarge, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  static_cast<unsigned long long>(limit)));
  // Empty rasters are not reported to the watch.
  if (tMemoryWatch && pixels > 0)
    tMemoryWatch->RasterChecked(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
}

bool CheckedMul(uint64_t a, uint64_t b, uint64_t* out) {
  // a = 0 skips the division and gives 0.
  if (a != 0 && b > UINT64_MAX / a) return false;
  *out = a * b;
  return true;
}

bool CheckedAdd(uint64_t a, uint64_t b, uint64_t* out) {
  if (b > UINT64_MAX - a) return false;
  *out = a + b;
  return true;
}

uint64_t RowBytes(uint64_t width, unsigned bits, unsigned align) {
  // width is bounded by kMaxRasterSide or a 32-bit header field: no overflow here.
  const uint64_t bytes = (width * bits + 7) / 8;
  // Rounds up to a multiple of align, which must not be zero: width 3 at 24 bits is 72 bits, 9
  // bytes, padded to 12 at align 4.
  return (bytes + align - 1) / align * align;
}

}  // namespace kelprix
