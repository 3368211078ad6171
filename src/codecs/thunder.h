// TThunderDecoder: ThunderScan 4-bit data (TIFF compression 32809).
#pragma once

#include "codecs/decoders.h"

namespace kelprix {

// Two 4-bit pixels per output byte, high nibble first; each row takes
// ceil(PixelWidth / 2) bytes of the output and starts from the value 0. Input
// bytes are codes, by their top two bits: a run of the last value (0 to 63
// more pixels), three 2-bit or two 3-bit deltas to it, or a new value. A row
// ends after PixelWidth pixels (the rest of a code that crosses it is
// dropped) or when the input runs out; rows are decoded while the output has
// room. Input that ends early leaves the rest of the output as it was.
class TThunderDecoder : public TDecoder {
 public:
  explicit TThunderDecoder(uint32_t pixelWidth) : fPixelWidth(pixelWidth) {}
  uint32_t PixelWidth() const { return fPixelWidth; }

  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
  void EncodeBlock(std::span<const uint8_t>, std::span<uint8_t>, uint32_t, uint32_t& bytesWritten) override {
    bytesWritten = 0;
  }

 private:
  uint32_t fPixelWidth;
};

}  // namespace kelprix
