// TJPEGImage: a JPEG picture over libjpeg-turbo.
//
// It holds encoded bytes (a complete JFIF file, shared copy-on-write between
// copies: encoding and loading give a picture a new block, never change a shared
// one) and optionally a raster beside them. Encoding uses one fixed
// configuration, so byte counts are reproducible:
//   8-bit baseline, YCbCr 4:2:0, floating-point DCT, the standard quantization
//   tables scaled by the quality (entries capped at 255), the standard Huffman
//   tables, no restart markers, no smoothing, a JFIF 1.01 header with density
//   1:1 and unit 0, nothing else.
// The encode settings below can opt into progressive scans, optimized Huffman
// tables and other chroma sampling; their defaults are that configuration.
// Decoding uses the floating-point inverse DCT with fancy upsampling and block
// smoothing into a 24-bit raster; a grayscale JPEG is decoded through the
// library's one-pass quantizer (236 levels, Floyd-Steinberg) into an 8-bit
// raster with the quantizer's palette. CMYK and YCCK files are converted to RGB
// without colour management.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/bitmap.h"
#include "platform/graphic.h"

namespace kelprix {

// Chroma subsampling of the encoder: 4:2:0 (chroma halved both ways), 4:2:2
// (halved across) or 4:4:4 (full resolution).
enum class TChromaSampling : uint8_t { cs420, cs422, cs444 };

// Encoder choices beyond the quality. The defaults give the fixed baseline
// configuration, byte for byte. Progressive scans always come with optimized
// Huffman tables (the library computes tables per scan).
struct TJpegEncodeSettings {
  bool progressive = false;
  bool optimizeHuffman = false;
  TChromaSampling sampling = TChromaSampling::cs420;
  bool operator==(const TJpegEncodeSettings&) const = default;
};

// The library's message code of "image too big" (dimension over 65500).
int JpegImageTooBigCode();
// The largest width or height the encoder accepts.
inline constexpr int32_t kJpegMaxDimension = 65500;

class TJPEGImage : public TGraphic {
  KX_GRAPHIC_CLASS(TJPEGImage)

 public:
  TJPEGImage();
  TJPEGImage(const TJPEGImage& other);
  ~TJPEGImage() override;

  int32_t Width() const override;
  int32_t Height() const override;
  bool Empty() const override;

  int CompressionQuality() const { return fQuality; }
  // 1..100; values outside are clamped.
  void SetCompressionQuality(int quality);

  // Used by every later encoding; kept through assignments and copies, as
  // the quality is.
  const TJpegEncodeSettings& EncodeSettings() const { return fEncodeSettings; }
  void SetEncodeSettings(const TJpegEncodeSettings& settings) { fEncodeSettings = settings; }

  // Replaces the encoded bytes with an encoding of the raster at the current
  // quality. A raster of zero width or height gives empty encoded bytes.
  // Raises EJPEGError when the library fails (for example a side over 65500).
  void Compress();

  // Takes every byte from the stream's position to its end as the encoded
  // bytes, drops the raster and reads the size from the header. No bytes at
  // all give an empty picture; other bytes that are no JPEG raise EJPEGError.
  void LoadFromStream(TStream& stream) override;
  // As LoadFromStream, but an empty file raises (it is no JPEG file).
  void LoadFromFile(const std::filesystem::path& path) override;
  // Writes the encoded bytes, encoding first when there are none.
  void SaveToStream(TStream& stream) const override;

  void Assign(const TGraphic& source) override;
  bool AssignTo(TGraphic& dest) const override;
  void Draw(TCanvas& canvas, const TRect& rect) const override;

  // The encoded bytes (empty when there are none).
  std::span<const uint8_t> Data() const;
  bool HasData() const { return fData != nullptr; }
  bool HasBitmap() const { return fBitmap.has_value(); }
  // The raster, decoding the encoded bytes first when there is none.
  const TBitmap& Bitmap() const;
  // True when the encoded bytes hold a single-component (gray) image.
  bool Grayscale() const { return fComponents == 1; }
  // True when both pictures hold the same block of encoded bytes.
  bool SharesDataWith(const TJPEGImage& other) const { return fData && fData == other.fData; }

 private:
  void SetData(std::shared_ptr<const std::vector<uint8_t>> data);
  void Decode() const;

  std::shared_ptr<const std::vector<uint8_t>> fData;
  mutable std::optional<TBitmap> fBitmap;
  int fQuality = 90;
  TJpegEncodeSettings fEncodeSettings;
  int32_t fHeaderWidth = 0;
  int32_t fHeaderHeight = 0;
  int fComponents = 0;
};

// Encodes the 24 or 32-bit raster `bitmap` with the configuration above and
// `settings`. Exposed for the encoder's own tests and benchmarks.
std::vector<uint8_t> EncodeJpeg(const TBitmap& bitmap, int quality, const TJpegEncodeSettings& settings = {});

}  // namespace kelprix
