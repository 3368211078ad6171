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
// through a converter the caller sets (a colour profile), else by the plain
// formula without colour management.
//
// A picture may carry metadata to write into its encodings (EXIF, XMP, an ICC
// profile); by default it carries none and the output is the bare JFIF stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// Segments written after the JFIF header of an encoding: EXIF as APP1
// ("Exif\0\0" then `exif`, a TIFF structure), XMP as APP1 (Adobe's namespace
// then the packet) and an ICC profile as APP2 chunks. Empty parts are left out,
// and so is a part too large for its segment (kMaxExifBytes, kMaxXmpBytes,
// kMaxIccBytes; whoever fills this record checks them and says so).
struct TJpegMetadata {
  std::vector<uint8_t> exif;
  std::string xmp;
  std::vector<uint8_t> icc;
};
inline constexpr size_t kMaxExifBytes = 65533 - 6;
inline constexpr size_t kMaxXmpBytes = 65533 - 29;
inline constexpr size_t kMaxIccBytes = 255 * (65533 - 14);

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
  // True when the encoded bytes hold a CMYK or YCCK image.
  bool Cmyk() const { return fCmyk; }
  // What decoding the encoded bytes holds beside the rows until the last row
  // is made: every coefficient of the picture (two bytes each, whole MCUs)
  // when the file has several scans (progressive, or components in scans of
  // their own); nothing for a single scan.
  uint64_t CoefficientBufferBytes() const { return fCoefficientBytes; }

  // CMYK and YCCK images decode through `converter` (nullptr: the plain
  // formula). A raster decoded before is dropped so the next use decodes again.
  bool HoldsCmykSamples() const override { return fCmyk; }
  void SetCmykConverter(std::shared_ptr<const TCmykConverter> converter) override;
  // The metadata every encoding writes (nullptr: none). Copies of the picture
  // share it; assigning a raster drops it.
  void SetMetadata(std::shared_ptr<const TJpegMetadata> metadata) { fMetadata = std::move(metadata); }
  const std::shared_ptr<const TJpegMetadata>& Metadata() const { return fMetadata; }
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
  bool fCmyk = false;
  uint64_t fCoefficientBytes = 0;
  std::shared_ptr<const TCmykConverter> fCmykConverter;
  std::shared_ptr<const TJpegMetadata> fMetadata;
};

// Encodes the 24 or 32-bit raster `bitmap` with the configuration above and
// `settings`, writing `metadata` when given. A raster whose rows another
// thread is still filling (its row feed, see TBitmap::BeginRowFeed) is read
// row by row as they are published; rows that will not come raise
// EInvalidGraphic. Exposed for the encoder's own tests and benchmarks and for
// the pipeline.
std::vector<uint8_t> EncodeJpeg(const TBitmap& bitmap, int quality, const TJpegEncodeSettings& settings = {},
                                const TJpegMetadata* metadata = nullptr);

// Decodes a three-component colour JPEG (YCbCr or RGB) exactly as a
// TJPEGImage decodes it, but hands each row of 24-bit BGR to `row`, top to
// bottom, instead of keeping a raster; `start` learns the size first. False,
// with nothing decoded, for any other kind of JPEG.
bool DecodeJpegRows(std::span<const uint8_t> data, const std::function<void(int32_t width, int32_t height)>& start,
                    const std::function<void(int32_t y, const uint8_t* bgr)>& row);

}  // namespace kelprix
