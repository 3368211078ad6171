// TTIFFJPEGDecoder: JPEG-compressed TIFF strips and tiles (compression 7)
// through libjpeg-turbo.
#pragma once

#include <functional>
#include <memory>
#include <vector>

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
  // raises EGraphicCompression with the matching text (except a last strip
  // coded whole, which is cut to the picture, and sampling factors that
  // differ from the tag, which are followed after a warning); an output that is not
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

  // Chroma upsampling by interpolation (the library's default) or by
  // repeating each sample over its block, as libtiff shows old-style JPEG.
  void SetFancyUpsampling(bool fancy) { fFancyUpsampling = fancy; }
  // Three-component data delivered as Y, Cb, Cr samples (no colour
  // conversion) instead of blue, green, red.
  void SetRawYCbCr(bool raw) { fRawYCbCr = raw; }

 private:
  struct TState;
  const TImageProperties& fProperties;
  std::unique_ptr<TState> fState;
  bool fSamplingWarned = false;  // the sampling warning goes out once per load
  bool fFancyUpsampling = true;
  bool fRawYCbCr = false;
};

// Old-style JPEG (compression 6) through the decoder above, as libtiff reads
// it. The tables come from JPEGQTables, JPEGDCTables and JPEGACTables (the
// reader makes them an abbreviated tables stream, JpegTableData); each strip
// or tile then holds the entropy-coded data of its own scan, which gets a
// frame and scan header made from the directory (size, components,
// YCbCrSubSampling, JPEGRestartInterval). A strip that holds a JPEG stream of
// its own (a JPEGInterchangeFormat stream) is decoded as it is.
class TTIFFOldJPEGDecoder : public TDecoder {
 public:
  // `restartInterval` is the JPEGRestartInterval value (0 for none); the
  // table counts say how many quantization, DC and AC tables the tables
  // stream holds (component i uses table i, or the last one);
  // `referenceBlackWhite` and `coefficients` are the ReferenceBlackWhite and
  // YCbCrCoefficients fields (empty when absent). The output is that of the
  // new-style decoder; YCbCr data is converted to blue, green, red here,
  // from the ReferenceBlackWhite range, as libtiff shows it.
  TTIFFOldJPEGDecoder(const TImageProperties& properties, uint32_t restartInterval, uint32_t quantizationTables,
                      uint32_t dcTables, uint32_t acTables, const std::vector<float>& referenceBlackWhite,
                      const std::vector<float>& coefficients);

  void StartDecoding() override { fInner.StartDecoding(); }
  void FinishDecoding() override { fInner.FinishDecoding(); }
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
  void EncodeBlock(std::span<const uint8_t>, std::span<uint8_t>, uint32_t, uint32_t& bytesWritten) override {
    bytesWritten = 0;
  }

  // The abbreviated tables stream (SOI, DQT, DHT, EOI) of the tables the
  // directory lists: each quantization table (64 bytes) and each Huffman
  // table (16 code counts, then the values) as the file holds it, numbered
  // from 0 in the order given.
  static std::vector<uint8_t> TablesStream(const std::vector<std::vector<uint8_t>>& quantization,
                                           const std::vector<std::vector<uint8_t>>& dc,
                                           const std::vector<std::vector<uint8_t>>& ac);

  std::function<void(const char* message)>& OnWarning() { return fInner.OnWarning; }

 private:
  const TImageProperties& fProperties;
  uint32_t fRestartInterval;
  uint32_t fQuantizationTables, fDcTables, fAcTables;
  TTIFFJPEGDecoder fInner;
  std::vector<uint8_t> fStream;
  // Y, Cb, Cr samples to blue, green, red.
  void Scale(std::span<uint8_t> output, int32_t outputSize) const;
  bool fConvert = false;
  float fLuma[3] = {};
  float fLevel[3][256] = {};  // Y, Cb, Cr scaled from the ReferenceBlackWhite range
};

}  // namespace kelprix
