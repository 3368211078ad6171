// TReaderGraphic: the base of every raster reader (TIFF, Targa, PCX, ...).
//
// A reader is itself a raster: it decodes straight into its own rows and
// palette, and the pipeline draws it like any TBitmap. The base adds the
// Color manager the reader configures for each load, the image properties it
// fills from the file header, the stream position the load started at
// (BasePosition: every header offset of a format counts from it, so a picture
// can sit inside a larger stream), the progress rectangle, the header probes
// and the error and progress conventions every reader shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "color/colormanager.h"
#include "platform/bitmap.h"

namespace kelprix {

class TStream;

// Compression of the pixel data. Only some kinds have a decoder; the rest let
// a reader name what it cannot read.
enum TImageCompression : uint8_t {
  icUnknown,
  icNone,
  icRLE,
  icPackBits,
  icLZW,
  icFax3,
  icCCITTRLE,
  icFax4,
  icCCITTRLEW,
  icLZ77,
  icJPEG,
  icOldJPEG,
  icThunderScan,
  icNeXT,
  icIT8CTPAD,
  icIT8LW,
  icIT8MP,
  icIT8BL,
  icPixarFilm,
  icPixarLog,
  icDCS,
  icJBIG,
  icPCDHuffman,
};

// Bits of TImageProperties::Flags.
enum TImageFlag : uint8_t {
  ofTiled = 1 << 0,         // TIFF tiles present
  ofBigEndian = 1 << 1,     // multi-byte samples are big-endian
  ofMinIsWhite = 1 << 2,    // sample 0 means white
  ofReversedBits = 1 << 3,  // bits filled least significant first
  ofGammaApplied = 1 << 4,  // gamma correction set up from the file gamma
};

// Largest number of output bytes one input byte can become, per compression:
// with these a reader tells whether the compressed data present could fill
// the picture its header claims (a decompression bomb cannot).
inline constexpr uint64_t kDeflateMaxExpansion = 1032;  // deflate's longest match over one code
inline constexpr uint64_t kPackBitsMaxExpansion = 64;   // two bytes repeat one byte 128 times
inline constexpr uint64_t kLzwMaxExpansion = 2731;      // a 12-bit code (1.5 bytes) names up to 4096 bytes
inline constexpr uint64_t kCUTMaxExpansion = 64;        // two bytes repeat one byte 127 times
inline constexpr uint64_t kRLAMaxExpansion = 64;        // two bytes repeat one byte 128 times
inline constexpr uint64_t kPCXMaxExpansion = 32;        // two bytes repeat one byte 63 times
inline constexpr uint64_t kSGIMaxExpansion = 64;        // a count and one sample repeat that sample 127 times
inline constexpr uint64_t kPSPMaxExpansion = 64;        // two bytes repeat one byte 127 times

// A Huffman-coded 8x8 JPEG block takes at least two bits.
inline constexpr uint64_t kJpegMaxExpansion = 1024;
// A ThunderScan run code repeats a 4-bit pixel 63 times.
inline constexpr uint64_t kThunderScanMaxExpansion = 32;
// Fax data counts in rows, not bytes: a two-dimensional row can take one bit.
inline constexpr uint64_t kFaxMaxRowsPerByte = 8;

// True when `available` compressed bytes could decode to `needed` bytes at
// an expansion of at most `maxExpansion` output bytes per input byte.
bool CompressedDataCanFill(uint64_t available, uint64_t needed, uint64_t maxExpansion);

using TCardinalArray = std::vector<uint32_t>;
using TByteArray = std::vector<uint8_t>;

// What a reader learns from the file header before decoding. All zero after
// the base's FetchImageProperties, except Gamma (1.0).
struct TImageProperties {
  uint32_t FileVersion = 0;
  uint8_t Flags = 0;
  uint32_t ImageWidth = 0;
  uint32_t ImageHeight = 0;
  TColorModel ColorModel = cmUnknown;
  uint8_t SampleBits = 0;
  uint8_t SampleCount = 0;
  uint8_t PixelBits = 0;
  TImageCompression CompressionKind = icUnknown;
  float Gamma = 1.0f;
  float DpiX = 0;
  float DpiY = 0;
  bool IsInterlaced = false;
  bool AlphaPresent = false;
  uint32_t FirstDirectory = 0;
  uint32_t PlanarMode = 0;
  uint32_t RowIndex = 0;
  uint32_t TileSizeX = 0;
  uint32_t TileSizeY = 0;
  uint32_t RowBytes = 0;
  TCardinalArray StripRows;
  TByteArray ChromaSubsampling;
  TByteArray JpegTableData;
  uint32_t JpegColorConversion = 0;
  uint32_t JpegTableMode = 0;
  uint32_t StripIndex = 0;
  uint32_t StripTotal = 0;
  uint32_t PredictorKind = 0;
  bool IsOverview = false;
  uint8_t Rotation = 0;
  uint16_t SubImageCount = 0;
  bool OwnPalette = false;
  bool RowsBottomUp = false;
  uint8_t ChannelCount = 0;
  uint8_t PngFilterMethod = 0;

  bool operator==(const TImageProperties&) const = default;
};

class TReaderGraphic : public TBitmap {
  KX_GRAPHIC_CLASS(TReaderGraphic)

 public:
  TReaderGraphic();
  TReaderGraphic(const TReaderGraphic& other);
  ~TReaderGraphic() override;

  // Copies the image properties too when `source` is a reader; any other
  // source leaves them as they were. The raster is copied in every case.
  void Assign(const TGraphic& source) override;

  // Header probes: look at the bytes from the stream's current position and
  // restore it before returning. Nothing in the load path calls them (the
  // registry chooses by extension). AcceptsFile opens the file read-only and
  // asks AcceptsStream; a file that cannot be opened raises EFOpenError.
  bool AcceptsFile(const std::filesystem::path& fileName) const;
  virtual bool AcceptsStream(TStream& stream) const;

  // Base: clears ImageProperties (Gamma 1.0) and returns false. A reader
  // calls the base, reads its header at the stream's position and returns
  // true when the header is one of its format; the position is not restored.
  virtual bool FetchImageProperties(TStream& stream, uint32_t imageIndex);

  void LoadFromStream(TStream& stream) override = 0;

  // The ICC profile a reader found in the file (empty when it looks for none
  // or found none).
  std::span<const uint8_t> EmbeddedIccProfile() const override { return fIccProfile; }
  // A CMYK file with a colour profile keeps its ink samples beside the raster
  // (whose colours come from the plain formula) until a converter for the
  // profile is set: it turns them into the raster's colours and frees them.
  bool HoldsCmykSamples() const override { return !fCmykSamples.empty(); }
  void SetCmykConverter(std::shared_ptr<const TCmykConverter> converter) override;

  TColorManager& ColorManager() { return fColorManager; }
  const TImageProperties& ImageProperties() const { return fImageProperties; }
  int64_t BasePosition() const { return fBasePosition; }
  const TRect& ProgressRect() const { return fProgressRect; }

  // Raise EInvalidGraphic with `message`, or with `format` filled in.
  [[noreturn]] static void RaiseGraphicError(const std::string& message);
  [[noreturn]] static void RaiseFormatError(const char* format, const char* argument);
  [[noreturn]] static void RaiseFormatError(const char* format, const char* argument1, const char* argument2);

  // The plausibility rule for compressed pixel data, checked before the
  // picture is allocated: raises ETruncatedData with the unexpected-end text
  // when `available` bytes from `offset` cannot decode to `needed` bytes at
  // `maxExpansion` (see CompressedDataCanFill). A file cut short after real
  // rows passes, and keeps the tolerant behaviour of its reader.
  static void CheckCompressedCanFill(uint64_t available, uint64_t needed, uint64_t maxExpansion, uint64_t offset);

 protected:
  // Steps every load begins with: release the image (width, height and
  // palette empty) and remember where the picture starts.
  void BeginLoad(TStream& stream);

  // Progress conventions shared by the readers.
  void ProgressStart(const char* text);
  void ProgressEnd();
  // After raster row `row` (counted from 0) of `height`: percent rounded,
  // redraw requested; the rectangle moves down one row.
  void ProgressRow(uint32_t row, uint32_t height);

  // After SetSize, for a CMYK picture with a profile on a 24-bit raster:
  // room for its ink samples, 8 bits each, four per pixel, row after row.
  // `inverted`: 255 means no ink, as Adobe applications store them. Nothing
  // is kept for other rasters, or when the room cannot be had.
  void KeepCmykSamples(bool inverted);
  // Where row `y`'s samples go; nullptr when none are kept.
  uint8_t* CmykSampleRow(uint32_t y);

  TColorManager fColorManager;
  TImageProperties fImageProperties;
  int64_t fBasePosition = 0;
  TStream* fSourceStream = nullptr;  // not owned; only during a load
  TRect fProgressRect;
  std::vector<uint8_t> fIccProfile;  // cleared by BeginLoad

 private:
  std::vector<uint8_t> fCmykSamples;
  bool fCmykInverted = false;
};

}  // namespace kelprix
