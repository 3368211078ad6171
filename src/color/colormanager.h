// TColorManager: turns rows of stored samples (any supported color model,
// depth, byte order, interleaved or planar) into rows of the raster's pixel
// layout, and builds the palettes of indexed and gray images.
//
// A reader describes the source and the target, asks PixelFormatFor() which
// raster format the target needs, and hands each decoded row to TransferRow().
// The converter is chosen once after the descriptions change (on the next
// row), never per row or per pixel. Failures raise EColorConversionError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "platform/bitmap.h"

namespace kelprix {

// The samples of one pixel.
enum TColorModel : uint8_t {
  cmUnknown,
  cmIndexed,
  cmGray,
  cmGrayAlpha,
  cmRGB,
  cmRGBA,
  cmBGR,  // the raster's own order
  cmBGRA,
  cmCMY,
  cmCMYK,
  cmCIELab,
  cmYCbCr,
  cmPhotoYCC,
};

// Bits of SourceOptions / TargetOptions.
enum TConvertOption : uint8_t {
  cvAlpha = 1 << 0,            // set by the selection from the color models, never by callers
  cvApplyGamma = 1 << 1,       // target: color samples go through GammaTable
  cvByteSwap = 1 << 2,         // source: 16-bit samples are big-endian
  cvLabByteRange = 1 << 3,     // source: L* 0..100 stored over the sample's range (0..255, 0..65535)
  cvLabChromaOffset = 1 << 4,  // source: a*, b* stored with 128 (16 bits: 32768) added, else signed
};
using TConvertOptions = uint8_t;

// Sample buffers of one row: one pointer for interleaved samples, or one plane
// per sample in the order of the source model's samples.
using TSampleSources = std::span<const uint8_t* const>;

class TColorManager {
 public:
  TColorManager();

  // Depth setters refuse 0 and values above 16; count setters 0 and above 4.
  // Storing a different value marks the descriptions changed.
  uint8_t SourceSampleBits() const { return fSourceSampleBits; }
  void SetSourceSampleBits(uint8_t bits);
  uint8_t TargetSampleBits() const { return fTargetSampleBits; }
  void SetTargetSampleBits(uint8_t bits);
  uint8_t SourceSampleCount() const { return fSourceSampleCount; }
  void SetSourceSampleCount(uint8_t count);
  uint8_t TargetSampleCount() const { return fTargetSampleCount; }
  void SetTargetSampleCount(uint8_t count);
  TColorModel SourceColorModel() const { return fSourceColorModel; }
  void SetSourceColorModel(TColorModel model);
  TColorModel TargetColorModel() const { return fTargetColorModel; }
  void SetTargetColorModel(TColorModel model);

  // Plain assignment: does not mark the descriptions changed.
  TConvertOptions SourceOptions() const { return fSourceOptions; }
  void SetSourceOptions(TConvertOptions options) { fSourceOptions = options; }
  TConvertOptions TargetOptions() const { return fTargetOptions; }
  void SetTargetOptions(TConvertOptions options) { fTargetOptions = options; }

  bool Changed() const { return fChanged; }
  float MainGamma() const { return fMainGamma; }
  float DisplayGamma() const { return fDisplayGamma; }
  const std::array<uint8_t, 256>& GammaTable() const { return fGammaTable; }
  uint8_t HorizontalSubsampling() const { return fHorizontalSubsampling; }
  uint8_t VerticalSubsampling() const { return fVerticalSubsampling; }
  float LumaRed() const { return fLumaRed; }
  float LumaGreen() const { return fLumaGreen; }
  float LumaBlue() const { return fLumaBlue; }

  // Converts `count` pixels. Pixel i is converted when bit (7 - i mod 8) of
  // `mask` is set; an unselected pixel consumes no source samples but its
  // target pixel is skipped. Selects the converter first when the
  // descriptions changed; raises when no converter fits them.
  //
  // The caller guarantees that every source buffer holds the samples of
  // `count` pixels and `target` room for `count` pixels (see SourceRowBytes and
  // TargetRowBytes); the checked overload below verifies it.
  void TransferRow(TSampleSources source, uint8_t* target, uint32_t count, uint8_t mask);
  void TransferRow(std::initializer_list<const uint8_t*> source, uint8_t* target, uint32_t count, uint8_t mask) {
    TransferRow(TSampleSources(source.begin(), source.size()), target, count, mask);
  }
  // Bounded form: raises EColorConversionError when a buffer is too short for
  // `count` pixels, before anything is written.
  void TransferRow(std::span<const std::span<const uint8_t>> source, std::span<uint8_t> target, uint32_t count,
                   uint8_t mask);

  // Bytes one source buffer (plane or interleaved row) must hold for `count`
  // pixels, and the bytes the target must offer, under the current descriptions.
  uint64_t SourceRowBytes(uint32_t count, size_t planes) const;
  uint64_t TargetRowBytes(uint32_t count) const;

  // Raster format for the source (which = 0) or the target (any other value).
  TPixelFormat PixelFormatFor(int which) const;

  // Palette from a raw color map. `data` holds one buffer (interleaved entries)
  // or three (red, green, blue planes); `dataFormat` 0/1 interleaved 8-bit
  // entries of 3/4 bytes, 2/3 8-bit planes, 4/5 interleaved 16-bit entries of
  // 3/4 values, 6/7 16-bit planes; other formats leave the entries black.
  // Entries the buffers do not hold stay black. The entries are then spread
  // over the target depth when it differs from the source depth.
  TPaletteEntries BuildColorPalette(std::span<const std::span<const uint8_t>> data, uint8_t dataFormat,
                                    uint32_t colorCount, bool blueFirst) const;
  TPaletteEntries BuildColorPalette(std::initializer_list<std::span<const uint8_t>> data, uint8_t dataFormat,
                                    uint32_t colorCount, bool blueFirst) const {
    return BuildColorPalette(std::span<const std::span<const uint8_t>>(data.begin(), data.size()), dataFormat,
                             colorCount, blueFirst);
  }
  // Gray ramp for the target depth, black first (or white first).
  TPaletteEntries BuildGrayPalette(bool minimumIsWhite) const;

  // Values not above 0 fall back to 1.0 and 2.2. Rebuilds the gamma table.
  void DefineGamma(float mainGamma, float displayGamma);
  // Coefficients replace LumaRed, LumaGreen, LumaBlue in turn (fewer keep the
  // rest); they are stored even when the subsampling check then fails.
  void DefineYCbCr(std::span<const float> coefficients, uint8_t horizontal, uint8_t vertical);

  [[noreturn]] static void RaiseConversionError(const char* message);

  // Chroma lookup (built at selection for YCbCr and PhotoYCC sources).
  const std::vector<int32_t>& CrToRed() const { return fCrToRed; }
  const std::vector<int32_t>& CbToBlue() const { return fCbToBlue; }
  const std::vector<int32_t>& CrToGreen() const { return fCrToGreen; }
  const std::vector<int32_t>& CbToGreen() const { return fCbToGreen; }

 private:
  using TRowConverter = void (TColorManager::*)(TSampleSources, uint8_t*, uint32_t, uint8_t);

  void SelectConverter();
  void BuildChromaTables(int blueOffset, int redOffset);
  void SetChanged() { fChanged = true; }

  void ConvertPacked(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertGray(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertIndexed16(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertIndexed16ToPacked(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertPackedToIndexed16(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertRGBToRGB(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertRGBToBGR(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertBGRToRGB(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertBGRToBGR(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertCMYKToRGB(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertCMYKToBGR(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertLabToRGB(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertLabToBGR(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertYCbCrToRGB(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertYCbCrToBGR(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertPhotoYCCToRGB(TSampleSources, uint8_t*, uint32_t, uint8_t);
  void ConvertPhotoYCCToBGR(TSampleSources, uint8_t*, uint32_t, uint8_t);

  // Shared bodies; `swapOrder` exchanges the first and third color samples.
  void ConvertRGBFamily(TSampleSources, uint8_t*, uint32_t, uint8_t, bool swapOrder);
  void ConvertCMYK(TSampleSources, uint8_t*, uint32_t, uint8_t, bool targetBGR);
  void ConvertLab(TSampleSources, uint8_t*, uint32_t, uint8_t, bool targetBGR);
  void ConvertYCC(TSampleSources, uint8_t*, uint32_t, uint8_t, bool targetBGR);

  bool fChanged = true;
  uint8_t fSourceSampleBits = 8;
  uint8_t fTargetSampleBits = 8;
  uint8_t fSourceSampleCount = 3;
  uint8_t fTargetSampleCount = 3;
  float fMainGamma = 1.0f;
  float fDisplayGamma = 2.2f;
  std::array<uint8_t, 256> fGammaTable{};
  float fLumaRed = 0.299f;
  float fLumaGreen = 0.587f;
  float fLumaBlue = 0.114f;
  uint8_t fHorizontalSubsampling = 1;
  uint8_t fVerticalSubsampling = 1;
  std::vector<int32_t> fCrToRed, fCbToBlue, fCrToGreen, fCbToGreen;
  TColorModel fSourceColorModel = cmRGB;
  TColorModel fTargetColorModel = cmBGR;
  TRowConverter fRowConverter = nullptr;
  TConvertOptions fSourceOptions = 0;
  TConvertOptions fTargetOptions = 0;
};

}  // namespace kelprix
