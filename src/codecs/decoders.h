// TDecoder: the block decoder interface of the raster readers, and the
// run-length decoders (plus the Targa encoder).
//
// Every decoder takes a bounded input and a bounded output: `input` holds the
// packed bytes available, `output` the room available. No decoder reads past
// the end of `input` or writes past the end of `output`, whatever the data
// says. The sizes passed beside them are the amounts the format asks for (the
// unit is the decoder's: bytes as a rule, pixels for Targa); a decoder that
// does not consult one of them is still held to the spans.
//
// Damaged run-length data gives wrong pixels, not an exception. What happened
// is returned as a TDecodeStatus, so a reader that cares can tell a clean
// block from one whose data ran out or whose packet was cut at the output end.
// Decoders keep no pointer to caller memory between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelprix {

enum class TDecodeStatus : uint8_t {
  dsComplete,    // the block decoded within both bounds
  dsInputEnded,  // the input ended before the output wanted (or the row's end mark) was reached
  dsOutputFull,  // a packet would have written past the output: it was cut there
};

class TDecoder {
 public:
  virtual ~TDecoder() = default;

  // Decoders that advance the caller's input (Targa, Dr. Halo) shrink `input`
  // from the front by the bytes they consumed; the others leave both spans as
  // they were.
  virtual TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                                    int32_t outputSize) = 0;
  virtual void FinishDecoding() {}
  virtual void StartDecoding() {}
  // Encodes `count` units of `input` into `output`; `bytesWritten` receives
  // the bytes written (never more than output.size()).
  virtual void EncodeBlock(std::span<const uint8_t> input, std::span<uint8_t> output, uint32_t count,
                           uint32_t& bytesWritten) = 0;
  virtual void StartEncoding() {}
  virtual void FinishEncoding() {}
};

// Truevision run-length packets; `outputSize` counts pixels, `inputSize` is
// not consulted. A packet that runs past the pixels wanted is not lost: the
// rest of it opens the next call (files whose packets cross rows are common).
class TTargaRLEDecoder : public TDecoder {
 public:
  explicit TTargaRLEDecoder(uint32_t pixelDepth) : fPixelDepth(pixelDepth) {}
  uint32_t PixelDepth() const { return fPixelDepth; }

  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
  // `count` pixels of (PixelDepth + 1) div 8 bytes each into run and raw packets.
  void EncodeBlock(std::span<const uint8_t> input, std::span<uint8_t> output, uint32_t count,
                   uint32_t& bytesWritten) override;

 private:
  uint32_t fPixelDepth;
  // A packet left unfinished by the previous call.
  uint32_t fPendingCount = 0;
  bool fPendingRun = false;
  uint8_t fPendingPixel[4] = {0, 0, 0, 0};
};

// Run-length decoders without an encoder: their EncodeBlock writes nothing.
class TRunLengthDecoder : public TDecoder {
 public:
  void EncodeBlock(std::span<const uint8_t>, std::span<uint8_t>, uint32_t, uint32_t& bytesWritten) override {
    bytesWritten = 0;
  }
};

// PackBits (TIFF, Photoshop): both sizes in bytes, both bound the loop.
class TPackbitsRLEDecoder : public TRunLengthDecoder {
 public:
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
};

// ZSoft PCX packets: `outputSize` in bytes bounds the loop.
class TPCXRLEDecoder : public TRunLengthDecoder {
 public:
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
};

// SGI rows of 8 or 16-bit samples; a row ends at a zero count. 16-bit samples
// are copied in file (big-endian) order.
class TSGIRLEDecoder : public TRunLengthDecoder {
 public:
  explicit TSGIRLEDecoder(uint8_t sampleDepth) : fSampleDepth(sampleDepth) {}
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;

 private:
  uint8_t fSampleDepth;
};

// Dr. Halo rows: a length word, packets, a zero byte. Advances `input` past
// the row, so consecutive calls walk through consecutive rows.
class TCUTRLEDecoder : public TRunLengthDecoder {
 public:
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
};

// Paint Shop Pro run-length data: `inputSize` in bytes bounds the loop.
class TPSPRLEDecoder : public TRunLengthDecoder {
 public:
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
};

// Wavefront RLA run-length data: `inputSize` in bytes bounds the loop.
class TRLADecoder : public TRunLengthDecoder {
 public:
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
};

}  // namespace kelprix
