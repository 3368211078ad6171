// TTIFFJPEGDecoder: JPEG-compressed TIFF strips and tiles (compression 7)
// through libjpeg-turbo.
#pragma once

#include <functional>
#include <memory>

#include "codecs/decoders.h"
#include "formats/readerbase.h"

namespace kelprix {

class TTIFFJPEGDecoder : public TDecoder {
 public:
  // Borrows the reader's image properties for the life of the decoder: the
  // JPEG tables, the sizes each strip must have (ImageWidth, ImageHeight,
  // RowIndex and StripRows, or the tile size when ofTiled is set), the
  // samples, the planar mode and the chroma subsampling.
  explicit TTIFFJPEGDecoder(const TImageProperties& properties);
  ~TTIFFJPEGDecoder() override;

  // Creates the decompressor and loads the JPEG tables, which serve every
  // strip. Tables that are not a tables-only stream raise EGraphicCompression
  // "Bogus JPEG tables field.".
  void StartDecoding() override;
  void FinishDecoding() override;

  // Decodes one strip (or tile) into whole lines of `output`. A stream whose
  // size, component count, precision or sampling does not match the TIFF's
  // raises EGraphicCompression with the matching text; an output that is not
  // a whole number of lines raises "Fractional JPEG scanline unsupported.";
  // errors of the library raise EInvalidGraphic "JPEG error #<code>". Data
  // that ends early ends the picture as an end-of-image marker would, after a
  // warning through OnWarning. The spans are not advanced.
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
  void EncodeBlock(std::span<const uint8_t>, std::span<uint8_t>, uint32_t, uint32_t& bytesWritten) override {
    bytesWritten = 0;
  }

  // How the decoded lines hold their samples: blue, green, red (cmBGR) for
  // YCbCr and RGB pictures of interleaved samples, otherwise the samples as
  // stored, in the picture's own colour model (gray, CMYK, ...).
  static TColorModel OutputColorModel(const TImageProperties& properties);

  // Receives warnings (the data of a strip ended early); optional.
  std::function<void(const char* message)> OnWarning;

 private:
  struct TState;
  const TImageProperties& fProperties;
  std::unique_ptr<TState> fState;
};

}  // namespace kelprix
