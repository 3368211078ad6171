// TLZ77Decoder: deflate (zlib stream) data through zlib, for TIFF strips
// (compression 8 and 32946) and Paint Shop Pro channels.
#pragma once

#include <memory>

#include "codecs/decoders.h"

namespace kelprix {

class TLZ77Decoder : public TDecoder {
 public:
  // `inflateFlush` is passed to every inflate call (Z_PARTIAL_FLUSH for TIFF
  // strips, Z_FINISH for a channel decoded in one block); with
  // `resetEachBlock` every block starts a fresh zlib stream.
  TLZ77Decoder(int inflateFlush, bool resetEachBlock);
  ~TLZ77Decoder() override;

  // Raises EGraphicCompression "LZ77 decompression error." when zlib cannot
  // start or end its stream.
  void StartDecoding() override;
  void FinishDecoding() override;
  // With whole blocks on, every block holds one complete zlib stream (its
  // input and all of its output): it is decoded in one pass by libdeflate,
  // and by zlib (as without whole blocks, from a fresh stream) when
  // libdeflate cannot finish it, so damaged or oversized data decodes exactly
  // as far as zlib gets.
  void SetWholeBlocks(bool whole) { fWholeBlocks = whole; }

  // Starts a new zlib stream without reallocating the decoder's state: for a
  // reader that takes one stream's output in several blocks (resetEachBlock
  // off) and begins each stream itself. Opens the stream when needed.
  void Reset();

  // Inflates `input` into `output` once. Both spans shrink from the front by
  // the bytes consumed and produced. Corrupt data is not reported as an
  // error: the output keeps what it held, and without resetEachBlock every
  // later block is skipped. The status says dsComplete when the output was
  // filled or the stream ended, dsInputEnded otherwise.
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
  void EncodeBlock(std::span<const uint8_t>, std::span<uint8_t>, uint32_t, uint32_t& bytesWritten) override {
    bytesWritten = 0;
  }

  // zlib's result of the last call (0 = Z_OK, 1 = Z_STREAM_END).
  int LastResult() const { return fLastResult; }
  // Input bytes the last block left unread.
  size_t AvailableInput() const { return fAvailableInput; }

 private:
  struct TState;
  std::unique_ptr<TState> fState;
  int fInflateFlush;
  bool fResetEachBlock;
  bool fWholeBlocks = false;
  int fLastResult = 0;
  size_t fAvailableInput = 0;
};

}  // namespace kelprix
