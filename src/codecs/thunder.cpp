/*
 * Decodes ThunderScan codes into packed 4-bit rows. DecodeBlock walks the output one row at a
 * time, giving each row a fresh TRowWriter that starts from the value 0. It feeds that writer
 * input codes, dispatched on their top two bits, until the row holds PixelWidth pixels or the
 * input runs out. The writer counts pixels and remembers the last value; Put writes one nibble and
 * Run fills whole bytes. The spans are never advanced.
 */
#include "codecs/thunder.h"

#include <algorithm>

namespace kelprix {

namespace {

// Deltas of the 2-bit and 3-bit fields; the entries marked no-pixel (2 and 4)
// are never applied.
constexpr int kDelta2[4] = {0, 1, 0, -1};
constexpr int kDelta3[8] = {0, 1, 2, 3, 0, -3, -2, -1};
constexpr unsigned kNoPixel2 = 2, kNoPixel3 = 4;

// Writes the pixels of one row into `row` (rowBytes bytes).
class TRowWriter {
 public:
  // rowBytes can be smaller than the width needs when the output ends inside a row; pixels past it
  // are counted but not stored.
  TRowWriter(uint8_t* row, uint64_t rowBytes, uint32_t width) : fRow(row), fRowBytes(rowBytes), fWidth(width) {}

  bool Full() const { return fCount >= fWidth; }
  unsigned Last() const { return fLast; }

  void Put(unsigned value) {
    if (Full()) return;
    // The & 15 makes deltas wrap within a nibble: a last value of 0 plus the delta -1 gives 15.
    fLast = value & 15;
    const uint64_t at = fCount / 2;
    if (at < fRowBytes) {
      // An even count starts a byte in the high nibble and clears the low one; an odd count ORs
      // into the low nibble, so the values 3 and then 5 give 0x35.
      if ((fCount & 1) == 0)
        fRow[at] = static_cast<uint8_t>(fLast << 4);
      else
        fRow[at] = static_cast<uint8_t>(fRow[at] | fLast);
    }
    ++fCount;
  }

  // `count` more pixels of the last value, whole bytes at a time.
  void Run(uint32_t count) {
    // A run longer than the pixels left in the row is cut; the rest of the code is dropped.
    count = std::min(count, fWidth - fCount);
    // A half-filled byte is finished first so the bulk fill starts on a byte boundary.
    if (count && (fCount & 1)) {
      Put(fLast);
      --count;
    }
    const uint32_t pairs = count / 2;
    const uint64_t at = fCount / 2;
    // Example: last value 7, fCount 4, count 5: bytes 2 and 3 become 0x77, fCount becomes 8, and
    // one Put adds pixel 9.
    const uint64_t fill = std::min<uint64_t>(pairs, at < fRowBytes ? fRowBytes - at : 0);
    std::fill_n(fRow + at, fill, static_cast<uint8_t>(fLast << 4 | fLast));
    fCount += 2 * pairs;
    if (count & 1) Put(fLast);
  }

 private:
  uint8_t* fRow;
  uint64_t fRowBytes;
  uint32_t fWidth;
  uint32_t fCount = 0;
  unsigned fLast = 0;
};

}  // namespace

TDecodeStatus TThunderDecoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output,
                                           int32_t inputSize, int32_t outputSize) {
  const size_t inCount = std::min<size_t>(input.size(), static_cast<size_t>(std::max(inputSize, 0)));
  const size_t outCount = std::min<size_t>(output.size(), static_cast<size_t>(std::max(outputSize, 0)));
  // Rounded up, so a width of 5 takes 3 bytes; a zero width consumes nothing.
  const uint64_t rowBytes = (uint64_t{fPixelWidth} + 1) / 2;
  if (rowBytes == 0) return TDecodeStatus::dsComplete;
  const uint8_t* in = input.data();
  const uint8_t* const inEnd = in + inCount;
  for (uint64_t start = 0; start < outCount; start += rowBytes) {
    // Reached only when the input ends before a row starts.
    if (in == inEnd) return TDecodeStatus::dsInputEnded;
    TRowWriter row(output.data() + start, std::min<uint64_t>(rowBytes, outCount - start), fPixelWidth);
    while (!row.Full() && in != inEnd) {
      const unsigned code = *in++;
      switch (code >> 6) {
        case 0:
          row.Run(code & 0x3F);
          break;
        case 1:
          for (const unsigned field : {(code >> 4) & 3u, (code >> 2) & 3u, code & 3u})
            if (field != kNoPixel2) row.Put(static_cast<unsigned>(static_cast<int>(row.Last()) + kDelta2[field]));
          break;
        case 2:
          for (const unsigned field : {(code >> 3) & 7u, code & 7u})
            if (field != kNoPixel3) row.Put(static_cast<unsigned>(static_cast<int>(row.Last()) + kDelta3[field]));
          break;
        default:
          row.Put(code & 15);
          break;
      }
    }
  }
  return TDecodeStatus::dsComplete;
}

}  // namespace kelprix
