// TTIFFLZWDecoder: LZW data of TIFF strips and tiles (compression 5), as the
// TIFF 6.0 specification describes it: codes of 9 to 12 bits, most
// significant bit first, Clear 256, EndOfInformation 257, and the code width
// growing one code early. Streams written by old libraries (least significant
// bit first, widths growing on time) are recognised by their first bytes and
// decoded as well.
#pragma once

#include <memory>

#include "codecs/decoders.h"

namespace kelprix {

class TTIFFLZWDecoder : public TDecoder {
 public:
  // With `resetEachBlock` every DecodeBlock starts a new code stream (one
  // strip per call); without it the reader calls Reset() at each strip and
  // may take a strip's output in several blocks.
  explicit TTIFFLZWDecoder(bool resetEachBlock = true);

  void Reset();

  // Decodes into `output` until it is full, the input ends, the stream ends
  // (EndOfInformation) or a code is invalid. Both spans shrink from the front
  // by the bytes consumed and produced. A string that does not fit opens the
  // next block. Damage is not an exception: decoding stops there and the rest
  // of the output keeps what it held (dsInputEnded).
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
  void EncodeBlock(std::span<const uint8_t>, std::span<uint8_t>, uint32_t, uint32_t& bytesWritten) override {
    bytesWritten = 0;
  }

  // The stream ended: EndOfInformation or an invalid code.
  bool Ended() const { return fEnded; }
  // The stream ended on an invalid code.
  bool Damaged() const { return fDamaged; }

 private:
  // The string table. A string is the string of its prefix code plus its
  // suffix byte; its first eight bytes are also kept packed (first byte
  // lowest), so that most strings take one 8-byte store. `link` holds the
  // length (bits 20-31, at most 3839), the suffix (bits 12-19) and the
  // prefix code (bits 0-11).
  struct TTable {
    uint64_t head[4096];
    uint32_t link[4096];
  };
  static uint32_t Length(uint32_t link) { return link >> 20; }
  static uint8_t Suffix(uint32_t link) { return static_cast<uint8_t>(link >> 12); }
  static uint32_t Prefix(uint32_t link) { return link & 0xFFF; }

  // Writes bytes [from, from + count) of the string of `code` to `dest`.
  void WriteString(uint32_t code, uint32_t from, uint32_t count, uint8_t* dest) const;
  // The decoding loop for one bit order.
  template <bool kLsbFirst>
  void Run(const uint8_t*& in, const uint8_t* inEnd, uint8_t*& out, uint8_t* outEnd);

  std::unique_ptr<TTable> fTable;
  bool fResetEachBlock;
  bool fStarted = false;
  bool fLsbFirst = false;
  bool fEnded = false;
  bool fDamaged = false;
  uint32_t fNextFree = 258;
  uint32_t fWidth = 9;
  int32_t fOldCode = -1;
  uint64_t fBits = 0;
  uint32_t fBitCount = 0;
  // A string the previous block had no room to finish.
  uint32_t fPendingCode = 0;
  uint32_t fPendingDone = 0;
  uint32_t fPendingLength = 0;
};

}  // namespace kelprix
