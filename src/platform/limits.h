// Overflow-safe size arithmetic and the pixel budget. Every raster allocation
// passes through CheckRasterSize, so a header that claims a gigantic picture
// fails with a clear message before any memory is taken.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelprix {

// Largest number of pixels a raster may hold. The default (2^28, about 268
// megapixels, 0.8 GB at 24 bits) leaves room for panoramas while refusing the
// decompression bombs found in the wild. Tests and fuzzers lower it.
inline constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;

// Longest side accepted for any raster: keeps row arithmetic inside 32 bits.
inline constexpr uint32_t kMaxRasterSide = 1u << 20;

uint64_t MaxPixels();
void SetMaxPixels(uint64_t pixels);

// Restores the previous budget when it goes out of scope (tests, fuzzers).
class TPixelBudgetScope {
 public:
  explicit TPixelBudgetScope(uint64_t pixels);
  ~TPixelBudgetScope();
  TPixelBudgetScope(const TPixelBudgetScope&) = delete;
  TPixelBudgetScope& operator=(const TPixelBudgetScope&) = delete;

 private:
  uint64_t fSaved;
};

// Throws EPictureTooLarge when width x height breaks the budget or a side is
// over kMaxRasterSide; negative sizes throw EInvalidGraphic. Zero is accepted
// (an empty raster).
void CheckRasterSize(int64_t width, int64_t height);

// Hears, on the thread that creates it and for as long as it lives, what the
// work there is about to need: the size of each raster that passed
// CheckRasterSize, before its memory is taken; what a reader holds beside
// the picture's rows while it reads them (NoteReaderStore); and from work
// that found it needs no whole raster (rows streamed into an encoder) the
// bytes it needs instead (NoteMemoryNeed). It may make the thread wait.
// Watches nest; the innermost hears.
class TMemoryWatch {
 public:
  TMemoryWatch();
  virtual ~TMemoryWatch();
  TMemoryWatch(const TMemoryWatch&) = delete;
  TMemoryWatch& operator=(const TMemoryWatch&) = delete;
  virtual void RasterChecked(uint64_t width, uint64_t height) = 0;
  virtual void ReaderHolds(uint64_t bytes) = 0;
  virtual void NeedsOnly(uint64_t bytes) = 0;

 private:
  TMemoryWatch* fOuter;
};

// Tells the watch of this thread, if any, that the work needs only `bytes`
// bytes from now on.
void NoteMemoryNeed(uint64_t bytes);

// Tells the watch of this thread, if any, that the reader of the picture
// being loaded holds `bytes` bytes beside the picture's rows until they are
// all made, whether or not the rows stream (a JPEG's file and, when it has
// several scans, every coefficient of the picture). Told before the
// picture's first raster, it counts in the whole need too.
void NoteReaderStore(uint64_t bytes);

// Checked arithmetic on 64-bit sizes: false on overflow.
bool CheckedMul(uint64_t a, uint64_t b, uint64_t* out);
bool CheckedAdd(uint64_t a, uint64_t b, uint64_t* out);

// Bytes of one row of `width` pixels at `bits` per pixel, padded to `align` bytes.
uint64_t RowBytes(uint64_t width, unsigned bits, unsigned align);

}  // namespace kelprix
