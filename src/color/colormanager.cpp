/*
 * Converts rows of pixels between color models and sample depths, and builds color and gray
 * palettes from the same settings. Setters record the source and target description and call
 * SetChanged. Whenever fChanged is set, the next TransferRow first runs SelectConverter. It checks
 * that palette and true-color models are not mixed, fixes the alpha option bits, builds chroma
 * tables for the two YCC models and picks one member converter. Each TransferRow hands that
 * converter a row, given as one interleaved buffer or up to four planes, together with an 8-bit
 * pixel mask. A source row holds only the selected pixels back to back, while every pixel keeps
 * its own slot in the target.
 */
#include "color/colormanager.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "color/rowswap_p.h"
#include "color/srgb_transform.h"
#include "platform/exceptions.h"
#include "platform/messages.h"

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace kelprix {

namespace {

// Gray with alpha counts as palette-like on the source side only. SelectConverter rejects any
// pairing where exactly one side is palette-like, so gray-alpha may go to gray or indexed targets,
// and a gray source can never become RGB.
bool IsPaletteLikeSource(TColorModel m) { return m == cmIndexed || m == cmGray || m == cmGrayAlpha; }
bool IsPaletteLikeTarget(TColorModel m) { return m == cmIndexed || m == cmGray; }
bool HasAlpha(TColorModel m) { return m == cmGrayAlpha || m == cmRGBA || m == cmBGRA; }
bool IsRGBOrder(TColorModel m) { return m == cmRGB || m == cmRGBA; }
bool IsBGROrder(TColorModel m) { return m == cmBGR || m == cmBGRA; }

// Samples per pixel in an interleaved row, used by the row-size checks. Every model not listed
// here, such as cmRGB, cmBGR, cmCIELab, cmYCbCr and cmPhotoYCC, counts as three.
unsigned SamplesOf(TColorModel m) {
  switch (m) {
    case cmIndexed:
    case cmGray:
      return 1;
    case cmGrayAlpha:
      return 2;
    case cmRGBA:
    case cmBGRA:
    case cmCMYK:
      return 4;
    default:
      return 3;
  }
}

// Round to nearest, ties to even (the default floating-point rounding mode).
inline int32_t RoundEven(double v) { return static_cast<int32_t>(std::nearbyint(v)); }

// Saturates, so -20 gives 0 and 300 gives 255. The YCC and CMYK paths rely on this because their
// table sums can leave 0..255.
inline uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Pixel i is converted when its bit in the mask is set, with the most significant bit standing for
// pixel 0. The pattern repeats every eight pixels, so pixel 10 tests 0x20, and 0xFF selects every
// pixel.
inline bool Selected(uint8_t mask, uint32_t i) { return (mask & (0x80u >> (i & 7))) != 0; }

// 16-bit samples are little-endian unless the source says big-endian
// (cvByteSwap); reading them byte by byte keeps that independent of the host.
inline uint16_t Load16(const uint8_t* p, bool swap) {
  return swap ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Mirrors Load16: with swap set, the high byte is written first.
inline void Store16(uint8_t* p, uint16_t v, bool swap) {
  if (swap) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  } else {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
}

// 8 <-> 16-bit scaling as 16-bit multiply and truncating divide.
inline uint16_t Up16(uint32_t v) { return static_cast<uint16_t>(v * 65535u / 255u); }
// Example: 255 goes up to 65535 and back to 255, and 128 goes up to 32896 and back to 128. 65534
// drops to 254 because the division truncates.
inline uint8_t Down8(uint32_t v) { return static_cast<uint8_t>(v * 255u / 65535u); }

// An s-bit field (s <= 8) at bit position `bit` of an MSB-first packed row.
// Touches only the bytes the field occupies.
inline unsigned ReadField(const uint8_t* src, uint64_t bit, unsigned s) {
  // Example: s = 3 at bit 6 starts in byte 0 at offset 6. Since 6 + 3 > 8, byte 1 is joined in,
  // and the shift 16 - 3 - 6 = 7 keeps the two low bits of byte 0 and the top bit of byte 1.
  const size_t byte = static_cast<size_t>(bit >> 3);
  const unsigned offset = static_cast<unsigned>(bit & 7);
  unsigned word = static_cast<unsigned>(src[byte]) << 8;
  // The next byte is read only when the field crosses into it, so a field that ends on the row's
  // last byte never reads past it.
  if (offset + s > 8) word |= src[byte + 1];
  return (word >> (16 - s - offset)) & ((1u << s) - 1);
}

// Target field of pixel i in a row of t-bit fields: the byte moves on after
// every 8 div t pixels, counted from the row start.
inline void WriteField(uint8_t* target, uint32_t i, unsigned t, unsigned value) {
  // Fields never straddle bytes here. For t = 3 only two fit per byte, leaving two bits unused,
  // which TargetRowBytes takes into account.
  const unsigned perByte = 8 / t;
  uint8_t& b = target[i / perByte];
  // Example: t = 2, i = 5 gives perByte 4, byte 1, shift 8 - 2 * 2 = 4 and mask 0x30.
  const unsigned shift = 8 - t * (i % perByte + 1);
  const unsigned fieldMask = ((1u << t) - 1) << shift;
  // Only this field's bits change, so fields written earlier and the old values of unselected
  // pixels survive.
  b = static_cast<uint8_t>((b & ~fieldMask) | ((value << shift) & fieldMask));
}

// Where the samples of one pixel come from: interleaved (one pointer, `step`
// bytes per pixel) or planar (one pointer per sample).
struct TSampleReader {
  // Plane pointers; unused ones stay null and Next skips them.
  const uint8_t* p[4] = {nullptr, nullptr, nullptr, nullptr};
  bool planar = false;
  size_t sampleBytes = 1;
  size_t step = 0;

  // Planes are used only when asked for and when more than one source is given. Otherwise
  // source[0] is read as interleaved data with samples * bytes per pixel, for example 4 * 2 = 8
  // for 16-bit RGBA. In planar mode each pointer moves by one sample width.
  TSampleReader(TSampleSources source, unsigned samples, size_t bytes, bool usePlanes) : sampleBytes(bytes) {
    planar = usePlanes && source.size() > 1;
    if (planar) {
      for (size_t k = 0; k < 4 && k < source.size(); ++k) p[k] = source[k];
      step = bytes;
    } else {
      p[0] = source[0];
      step = samples * bytes;
    }
  }
  // Address of sample k of the current pixel.
  const uint8_t* At(unsigned k) const { return planar ? p[k] : p[0] + k * sampleBytes; }
  // Converters call this only after a selected pixel, because source rows hold the selected pixels
  // alone.
  void Next() {
    if (planar) {
      for (auto& q : p)
        if (q) q += step;
    } else {
      p[0] += step;
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Descriptions

TColorManager::TColorManager() { DefineGamma(1.0f, 2.2f); }

// Throws EColorConversionError, so every call to it leaves the calling function.
void TColorManager::RaiseConversionError(const char* message) { throw EColorConversionError(message); }

// An equal value returns before the range check, so nothing is flagged. A depth of 0 or over 16
// throws before it is stored, keeping the old one. Otherwise SetChanged runs, and TransferRow
// reselects the converter while fChanged is set.
void TColorManager::SetSourceSampleBits(uint8_t bits) {
  if (bits == fSourceSampleBits) return;
  if (bits == 0 || bits > 16) RaiseConversionError(msg::kColorDepthInvalid);
  fSourceSampleBits = bits;
  SetChanged();
}

// Same rules as the source depth: no-op on an equal value, throw before store outside 1..16.
void TColorManager::SetTargetSampleBits(uint8_t bits) {
  if (bits == fTargetSampleBits) return;
  if (bits == 0 || bits > 16) RaiseConversionError(msg::kColorDepthInvalid);
  fTargetSampleBits = bits;
  SetChanged();
}

// Counts from 1 to 4 are accepted, with the same no-change shortcut and the same
// throw-before-store order.
void TColorManager::SetSourceSampleCount(uint8_t count) {
  if (count == fSourceSampleCount) return;
  if (count == 0 || count > 4) RaiseConversionError(msg::kSampleCountInvalid);
  fSourceSampleCount = count;
  SetChanged();
}

// Same rules as the source count.
void TColorManager::SetTargetSampleCount(uint8_t count) {
  if (count == fTargetSampleCount) return;
  if (count == 0 || count > 4) RaiseConversionError(msg::kSampleCountInvalid);
  fTargetSampleCount = count;
  SetChanged();
}

// No validity check here. A pairing that cannot be converted surfaces when SelectConverter runs,
// either as kIndexedConversion or as kNoConverter on the next transfer.
void TColorManager::SetSourceColorModel(TColorModel model) {
  if (model == fSourceColorModel) return;
  fSourceColorModel = model;
  SetChanged();
}

void TColorManager::SetTargetColorModel(TColorModel model) {
  if (model == fTargetColorModel) return;
  fTargetColorModel = model;
  SetChanged();
}

// Non-positive gammas fall back to 1 and 2.2. Each entry is pow(i / source, 1 / (main * display))
// scaled to the target maximum and rounded to even. With the defaults and 8-bit depths, entry 128
// is (128/255)^0.4545 * 255 = 186.4, stored as 186. The depths are read when this runs; the
// setters do not rebuild the table.
void TColorManager::DefineGamma(float mainGamma, float displayGamma) {
  fMainGamma = mainGamma > 0 ? mainGamma : 1.0f;
  fDisplayGamma = displayGamma > 0 ? displayGamma : 2.2f;
  const unsigned target = fTargetSampleBits >= 8 ? 255u : (1u << fTargetSampleBits) - 1;
  // A source below 8 bits sizes the table by the target depth; a 16-bit target
  // would ask for 65536 entries, so the table stops at its 256th.
  const unsigned source = fSourceSampleBits >= 8 ? 255u : std::min((1u << fTargetSampleBits) - 1, 255u);
  // With the defaults the exponent is 1 / 2.2 = 0.4545, which brightens mid-tones; equal gammas of
  // 1 give a straight ramp.
  const double exponent = 1.0 / (static_cast<double>(fMainGamma) * fDisplayGamma);
  for (unsigned i = 0; i <= source; ++i)
    fGammaTable[i] = static_cast<uint8_t>(RoundEven(std::pow(static_cast<double>(i) / source, exponent) * target));
}

// Coefficients that are not supplied keep their previous values. Each subsampling factor must be
// 1, 2 or 4, with the horizontal one at least the vertical one, so 2×1 passes and 1×2 throws. Both
// checks run after the coefficients have been stored. BuildChromaTables reads these coefficients
// when SelectConverter runs.
void TColorManager::DefineYCbCr(std::span<const float> coefficients, uint8_t horizontal, uint8_t vertical) {
  if (coefficients.size() > 0) fLumaRed = coefficients[0];
  if (coefficients.size() > 1) fLumaGreen = coefficients[1];
  if (coefficients.size() > 2) fLumaBlue = coefficients[2];
  auto valid = [](uint8_t v) { return v == 1 || v == 2 || v == 4; };
  if (!valid(horizontal) || !valid(vertical)) RaiseConversionError(msg::kSubsamplingInvalid);
  if (horizontal < vertical) RaiseConversionError(msg::kVerticalSubsampling);
  fHorizontalSubsampling = horizontal;
  fVerticalSubsampling = vertical;
}

// A which of 0 means the source description; anything else means the target. Examples: one 4-bit
// sample gives pf4bit, three 5-bit samples give pf15bit and three 8-bit samples give pf24bit. Two
// samples, or one sample of 5 to 7 bits, give pfCustom.
TPixelFormat TColorManager::PixelFormatFor(int which) const {
  const unsigned b = which == 0 ? fSourceSampleBits : fTargetSampleBits;
  const unsigned n = which == 0 ? fSourceSampleCount : fTargetSampleCount;
  if (n == 1) {
    if (b == 1) return TPixelFormat::pf1bit;
    if (b >= 2 && b <= 4) return TPixelFormat::pf4bit;
    if (b >= 8 && b <= 16) return TPixelFormat::pf8bit;
  } else if (n == 3) {
    return b >= 1 && b <= 5 ? TPixelFormat::pf15bit : TPixelFormat::pf24bit;
  } else if (n == 4 && b >= 8) {
    return TPixelFormat::pf32bit;
  }
  return TPixelFormat::pfCustom;
}

// ---------------------------------------------------------------------------
// Selection

void TColorManager::BuildChromaTables(int blueOffset, int redOffset) {
  // The coefficients in single precision, as they are stored; each product and
  // its rounding in double, so that 1.772f * 125 = 221.49999... rounds to 221
  // (a single-precision product would round it up to 221.5, then to 222).
  const float k1 = 2.0f - 2.0f * fLumaRed;
  // k3 and k4 weight the red and blue corrections by the red or blue share of luma over the green
  // share; this is the part green gives back, negated below.
  const float k3 = fLumaRed * k1 / fLumaGreen;
  const float k2 = 2.0f - 2.0f * fLumaBlue;
  const float k4 = fLumaBlue * k2 / fLumaGreen;
  // Each table holds 256 entries indexed by an 8-bit chroma sample. assign also replaces the
  // contents left by an earlier selection.
  fCrToRed.assign(256, 0);
  fCbToBlue.assign(256, 0);
  fCrToGreen.assign(256, 0);
  fCbToGreen.assign(256, 0);
  // With an offset of 128, index 128 gives 0 in every table, so Cb = Cr = 128 yields a gray pixel
  // equal to Y.
  for (int i = 0; i < 256; ++i) {
    const double red = i - redOffset;
    const double blue = i - blueOffset;
    fCrToRed[i] = RoundEven(double{k1} * red);
    fCbToBlue[i] = RoundEven(double{k2} * blue);
    // The green terms are negated after rounding so that ConvertYCC can simply add all the terms
    // to Y.
    fCrToGreen[i] = -RoundEven(double{k3} * red);
    fCbToGreen[i] = -RoundEven(double{k4} * blue);
  }
}

// The converter is cleared first, so a throw or an unsupported pairing leaves none and TransferRow
// raises kNoConverter. fChanged is cleared only at the end, so after a throw the next transfer
// tries again.
void TColorManager::SelectConverter() {
  fRowConverter = nullptr;
  if (IsPaletteLikeSource(fSourceColorModel) != IsPaletteLikeTarget(fTargetColorModel))
    RaiseConversionError(msg::kIndexedConversion);

  // The alpha option bit is forced from the model, overriding whatever the caller set, because
  // converters size pixels from cvAlpha.
  fSourceOptions =
      static_cast<TConvertOptions>(HasAlpha(fSourceColorModel) ? fSourceOptions | cvAlpha : fSourceOptions & ~cvAlpha);
  fTargetOptions =
      static_cast<TConvertOptions>(HasAlpha(fTargetColorModel) ? fTargetOptions | cvAlpha : fTargetOptions & ~cvAlpha);

  const unsigned s = fSourceSampleBits, t = fTargetSampleBits;
  const bool toRGB = IsRGBOrder(fTargetColorModel), toBGR = IsBGROrder(fTargetColorModel);
  switch (fSourceColorModel) {
    case cmIndexed:
      // 16-bit indexes on either side get their own paths. Everything else goes through
      // ConvertPacked, which handles up to 8 bits.
      if (s == 16 && t == 16)
        fRowConverter = &TColorManager::ConvertIndexed16;
      else if (s == 16)
        fRowConverter = &TColorManager::ConvertIndexed16ToPacked;
      else if (t == 16)
        fRowConverter = &TColorManager::ConvertPackedToIndexed16;
      else
        fRowConverter = &TColorManager::ConvertPacked;
      break;
    // Gray with neither side at 16 bits is packed index scaling. A 16-bit side needs the other
    // side at 8 bits or more for ConvertGray. Other pairs, such as 4-bit to 16-bit, leave no
    // converter.
    case cmGray:
      if (s != 16 && t != 16)
        fRowConverter = &TColorManager::ConvertPacked;
      else if (s >= 8 && t >= 8)
        fRowConverter = &TColorManager::ConvertGray;
      break;
    // Gray-alpha is accepted only with 8 or 16 bits on each side.
    case cmGrayAlpha:
      if ((s == 8 || s == 16) && (t == 8 || t == 16)) fRowConverter = &TColorManager::ConvertGray;
      break;
    // True-color sources need a target in RGB or BGR order; any other target leaves no converter.
    case cmRGB:
    case cmRGBA:
      if (toRGB) fRowConverter = &TColorManager::ConvertRGBToRGB;
      if (toBGR) fRowConverter = &TColorManager::ConvertRGBToBGR;
      break;
    case cmBGR:
    case cmBGRA:
      if (toRGB) fRowConverter = &TColorManager::ConvertBGRToRGB;
      if (toBGR) fRowConverter = &TColorManager::ConvertBGRToBGR;
      break;
    case cmCMYK:
      if (toRGB) fRowConverter = &TColorManager::ConvertCMYKToRGB;
      if (toBGR) fRowConverter = &TColorManager::ConvertCMYKToBGR;
      break;
    case cmCIELab:
      if (toRGB) fRowConverter = &TColorManager::ConvertLabToRGB;
      if (toBGR) fRowConverter = &TColorManager::ConvertLabToBGR;
      break;
    case cmYCbCr:
      // Chroma tables are built only when a converter will use them. The two YCC models differ
      // here only in the offsets passed.
      if (toRGB || toBGR) BuildChromaTables(128, 128);
      if (toRGB) fRowConverter = &TColorManager::ConvertYCbCrToRGB;
      if (toBGR) fRowConverter = &TColorManager::ConvertYCbCrToBGR;
      break;
    case cmPhotoYCC:
      if (toRGB || toBGR) BuildChromaTables(156, 137);
      if (toRGB) fRowConverter = &TColorManager::ConvertPhotoYCCToRGB;
      if (toBGR) fRowConverter = &TColorManager::ConvertPhotoYCCToBGR;
      break;
    default:
      break;
  }
  fChanged = false;
}

// Any configuration error is thrown before the empty-row shortcut, so count 0 still reports it.
// Buffer sizes are not checked on this path; the span overload checks them.
void TColorManager::TransferRow(TSampleSources source, uint8_t* target, uint32_t count, uint8_t mask) {
  if (fChanged) SelectConverter();
  if (!fRowConverter) RaiseConversionError(msg::kNoConverter);
  if (count == 0 || source.empty()) return;
  (this->*fRowConverter)(source, target, count, mask);
}

// Gives the bytes one source buffer needs. With planes, each buffer holds one sample per pixel;
// otherwise it holds all samples of the model interleaved. Example: 10 pixels of 4-bit gray need
// (40 + 7) / 8 = 5 bytes, and 10 pixels of 16-bit RGB need 60.
uint64_t TColorManager::SourceRowBytes(uint32_t count, size_t planes) const {
  const uint64_t s = fSourceSampleBits;
  if (planes > 1) return (count * s + 7) / 8;
  return (count * s * SamplesOf(fSourceColorModel) + 7) / 8;
}

// Palette-like targets up to 8 bits pack 8 / t fields per byte, as WriteField does. For t = 3 and
// 5 pixels that is 3 bytes, while the bit count alone would give (15 + 7) / 8 = 2, so the larger
// value wins.
uint64_t TColorManager::TargetRowBytes(uint32_t count) const {
  const uint64_t t = fTargetSampleBits;
  if (t <= 8 && IsPaletteLikeTarget(fTargetColorModel)) {
    const uint64_t perByte = 8 / t;
    return std::max<uint64_t>((count + perByte - 1) / perByte, (count * t + 7) / 8);
  }
  return (count * t * SamplesOf(fTargetColorModel) + 7) / 8;
}

// Every plane and the target are checked before any conversion runs. Sizes are computed for all
// count pixels even when the mask selects fewer, so the check is an upper bound. At most four
// planes are used, and extra spans are ignored.
void TColorManager::TransferRow(std::span<const std::span<const uint8_t>> source, std::span<uint8_t> target,
                                uint32_t count, uint8_t mask) {
  if (fChanged) SelectConverter();
  if (!fRowConverter) RaiseConversionError(msg::kNoConverter);
  const uint8_t* pointers[4] = {nullptr, nullptr, nullptr, nullptr};
  const size_t planes = std::min<size_t>(source.size(), 4);
  const uint64_t needSource = SourceRowBytes(count, planes);
  for (size_t k = 0; k < planes; ++k) {
    if (source[k].size() < needSource)
      throw EColorConversionError(Format(msg::kConversionBuffer, static_cast<unsigned long long>(source[k].size()),
                                         static_cast<unsigned long long>(needSource)));
    pointers[k] = source[k].data();
  }
  const uint64_t needTarget = TargetRowBytes(count);
  if (target.size() < needTarget)
    throw EColorConversionError(Format(msg::kConversionBuffer, static_cast<unsigned long long>(target.size()),
                                       static_cast<unsigned long long>(needTarget)));
  TransferRow(TSampleSources(pointers, planes), target.data(), count, mask);
}

// ---------------------------------------------------------------------------
// Palettes

TPaletteEntries TColorManager::BuildColorPalette(std::span<const std::span<const uint8_t>> data, uint8_t dataFormat,
                                                 uint32_t colorCount, bool blueFirst) const {
  // Entries start black, so colors that are missing or cannot be read stay black.
  TRGBQuad entries[256] = {};
  // At most 256 colors are read, whatever colorCount says.
  uint32_t count = std::min<uint32_t>(colorCount, 256);
  const bool gamma = (fTargetOptions & cvApplyGamma) != 0;
  const bool swap = (fSourceOptions & cvByteSwap) != 0;
  // Gamma follows the target option. 16-bit samples are first reduced with Down8 so they can index
  // the 256-entry table.
  auto from8 = [&](uint8_t v) { return gamma ? fGammaTable[v] : v; };
  auto from16 = [&](const uint8_t* p) {
    const uint8_t v = Down8(Load16(p, swap));
    return gamma ? fGammaTable[v] : v;
  };
  auto set = [&](uint32_t i, uint8_t r, uint8_t g, uint8_t b) { entries[i] = RGBQuad(r, g, b); };

  // Entries past the bytes a buffer holds stay black.
  auto fits = [&](size_t buffer, uint64_t bytes) { return buffer < data.size() && data[buffer].size() >= bytes; };
  // Formats 0, 1, 4 and 5 are interleaved, with three or four samples per color: 8-bit for 0 and
  // 1, 16-bit for 4 and 5, and any fourth sample skipped. Formats 2, 3, 6 and 7 read three
  // separate buffers at 8 or 16 bits. Any other format leaves every entry black.
  switch (dataFormat) {
    case 0:
    case 1:
    case 4:
    case 5: {
      const bool wide = dataFormat >= 4;
      const unsigned values = (dataFormat == 0 || dataFormat == 4) ? 3 : 4;
      const unsigned size = values * (wide ? 2 : 1);
      // Reading stops at the first color whose bytes lie past data[0]; for example, 10 bytes in
      // format 0 give three colors.
      for (uint32_t i = 0; i < count && fits(0, uint64_t{i + 1} * size); ++i) {
        const uint8_t* p = data[0].data() + static_cast<size_t>(i) * size;
        uint8_t c[3];
        for (unsigned k = 0; k < 3; ++k) c[k] = wide ? from16(p + 2 * k) : from8(p[k]);
        // blueFirst applies only to the interleaved formats.
        if (blueFirst)
          set(i, c[2], c[1], c[0]);
        else
          set(i, c[0], c[1], c[2]);
      }
      break;
    }
    case 2:
    case 3:
    case 6:
    case 7: {
      const unsigned size = dataFormat >= 6 ? 2 : 1;
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t need = uint64_t{i + 1} * size;
        // A color is read only while all three buffers still hold it.
        if (!fits(0, need) || !fits(1, need) || !fits(2, need)) break;
        const size_t at = static_cast<size_t>(i) * size;
        if (size == 2)
          set(i, from16(data[0].data() + at), from16(data[1].data() + at), from16(data[2].data() + at));
        else
          set(i, from8(data[0][at]), from8(data[1][at]), from8(data[2][at]));
      }
      break;
    }
    default:
      break;
  }

  // Spread the entries over the target depth, matching ConvertPacked's index
  // scaling. Source indices past the 256 entries (16-bit sources) read black.
  const uint32_t S = (1u << fSourceSampleBits) - 1;
  const uint32_t T = (1u << fTargetSampleBits) - 1;
  if (fTargetSampleBits <= 8 && S != T) {
    auto source = [&](uint32_t j) {
      // Example: a 1-bit source into an 8-bit target gives S = 1 and T = 255. Targets 0..254 take
      // entry 0 and target 255 takes entry 1, matching ConvertPacked, which maps index 1 to 255.
      // An 8-bit source into 4 bits takes entry 17j for each target j.
      const uint64_t index = uint64_t{j} * S / T;
      return index < 256 ? entries[index] : TRGBQuad{};
    };
    // When expanding, index j * S / T is never above j, so walking down from T reads each entry
    // before it is overwritten. When shrinking, the index is at or above j, so walking up is safe.
    if (S < T) {
      for (int64_t j = T; j >= 0; --j) entries[j] = source(static_cast<uint32_t>(j));
    } else {
      for (uint32_t j = 0; j <= T; ++j) entries[j] = source(j);
    }
    // After spreading, the palette always has 2^t entries, whatever colorCount was.
    count = T + 1;
  }
  return TPaletteEntries(entries, entries + count);
}

// The ramp spans target depth times sample count, capped at 8 bits. A 16-bit target therefore
// still gets 256 entries, and a 2-bit one gets 4.
TPaletteEntries TColorManager::BuildGrayPalette(bool minimumIsWhite) const {
  const unsigned bits = std::min<unsigned>(unsigned{fTargetSampleBits} * fTargetSampleCount, 8);
  const unsigned n = 1u << bits;
  const bool gamma = (fTargetOptions & cvApplyGamma) != 0;
  TPaletteEntries entries(n);
  for (unsigned i = 0; i < n; ++i) {
    // i * 255 / (n - 1), rounded: the top of every ramp is white, also for
    // depths such as 3 or 5 bits where 255 is no multiple of the step.
    const unsigned v = (i * 255 + (n - 1) / 2) / (n - 1);
    // Gamma is applied to the ramp value; for 3 bits, entry 1 is (255 + 3) / 7 = 36 before the
    // table.
    const uint8_t g = gamma ? fGammaTable[v] : static_cast<uint8_t>(v);
    // minimumIsWhite reverses the order, so index 0 becomes white.
    entries[minimumIsWhite ? n - 1 - i : i] = RGBQuad(g, g, g);
  }
  return entries;
}

// ---------------------------------------------------------------------------
// Converters

void TColorManager::ConvertPacked(TSampleSources source, uint8_t* target, uint32_t count, uint8_t mask) {
  // Index or gray rows up to 8 bits per sample; deeper depths return without writing.
  const unsigned s = fSourceSampleBits, t = fTargetSampleBits;
  if (s > 8 || t > 8) return;
  const uint8_t* src = source[0];
  // Same depth with every pixel selected is a plain byte copy, and a last partial byte is copied
  // whole.
  if (s == t && mask == 0xFF) {
    std::memcpy(target, src, static_cast<size_t>((uint64_t{count} * s + 7) / 8));
    return;
  }
  const unsigned S = (1u << s) - 1, T = (1u << t) - 1;
  // bit advances only for selected pixels, because the source holds them alone.
  uint64_t bit = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!Selected(mask, i)) continue;
    const unsigned v = ReadField(src, bit, s);
    bit += s;
    // The scale truncates. From 4 to 8 bits, 15 becomes 255 and 7 becomes 119; from 8 bits to 1
    // bit, 127 becomes 0 and only 255 becomes 1.
    WriteField(target, i, t, v * T / S);
  }
}

// Gray with or without alpha, at 8 or 16 bits on each side. Alpha is stepped over and never
// written; the target always gets one sample per pixel, with 16-bit values stored little-endian.
void TColorManager::ConvertGray(TSampleSources source, uint8_t* target, uint32_t count, uint8_t mask) {
  const unsigned s = fSourceSampleBits, t = fTargetSampleBits;
  if ((s != 8 && s != 16) || (t != 8 && t != 16)) return;
  const bool swap = (fSourceOptions & cvByteSwap) != 0;
  // The source step is one or two samples; 16-bit gray-alpha moves 4 bytes per pixel.
  const size_t step = (s / 8) * ((fSourceOptions & cvAlpha) ? 2 : 1);
  const size_t out = t / 8;
  const uint8_t* src = source[0];
  for (uint32_t i = 0; i < count; ++i, target += out) {
    if (!Selected(mask, i)) continue;
    if (s == 8 && t == 8) {
      *target = *src;
    } else if (s == 8) {
      Store16(target, Up16(*src), false);
    } else if (t == 8) {
      *target = Down8(Load16(src, swap));
    } else {
      Store16(target, Load16(src, swap), false);
    }
    src += step;
  }
}

// A plain copy is used when the source is little-endian and every pixel is selected; otherwise
// each value is rewritten little-endian.
void TColorManager::ConvertIndexed16(TSampleSources source, uint8_t* target, uint32_t count, uint8_t mask) {
  if (fSourceSampleBits != 16 || fTargetSampleBits != 16) return;
  const uint8_t* src = source[0];
  const bool swap = (fSourceOptions & cvByteSwap) != 0;
  if (!swap && mask == 0xFF) {
    std::memcpy(target, src, static_cast<size_t>(count) * 2);
    return;
  }
  for (uint32_t i = 0; i < count; ++i, target += 2) {
    if (!Selected(mask, i)) continue;
    Store16(target, Load16(src, swap), false);
    src += 2;
  }
}

// Example with t = 8: 65535 gives 255, 257 gives 1 and 256 gives 0.
void TColorManager::ConvertIndexed16ToPacked(TSampleSources source, uint8_t* target, uint32_t count, uint8_t mask) {
  const unsigned t = fTargetSampleBits;
  if (fSourceSampleBits != 16 || t > 8) return;
  const unsigned T = (1u << t) - 1;
  const bool swap = (fSourceOptions & cvByteSwap) != 0;
  const uint8_t* src = source[0];
  for (uint32_t i = 0; i < count; ++i) {
    if (!Selected(mask, i)) continue;
    WriteField(target, i, t, Load16(src, swap) * T / 65535u);
    src += 2;
  }
}

// Example with s = 4: index 1 becomes 4369 and 15 becomes 65535, stored in the byte order
// cvByteSwap gives.
void TColorManager::ConvertPackedToIndexed16(TSampleSources source, uint8_t* target, uint32_t count, uint8_t mask) {
  const unsigned s = fSourceSampleBits;
  if (s > 8 || fTargetSampleBits != 16) return;
  const unsigned S = (1u << s) - 1;
  const bool swap = (fSourceOptions & cvByteSwap) != 0;
  const uint8_t* src = source[0];
  uint64_t bit = 0;
  for (uint32_t i = 0; i < count; ++i, target += 2) {
    if (!Selected(mask, i)) continue;
    const unsigned v = ReadField(src, bit, s);
    bit += s;
    Store16(target, static_cast<uint16_t>(v * 65535u / S), swap);
  }
}

// The four wrappers differ only in whether red and blue change places: RGB to BGR and BGR to RGB
// swap them, while the other two keep the order.
void TColorManager::ConvertRGBToRGB(TSampleSources s, uint8_t* t, uint32_t n, uint8_t m) {
  ConvertRGBFamily(s, t, n, m, false);
}
void TColorManager::ConvertRGBToBGR(TSampleSources s, uint8_t* t, uint32_t n, uint8_t m) {
  ConvertRGBFamily(s, t, n, m, true);
}
void TColorManager::ConvertBGRToRGB(TSampleSources s, uint8_t* t, uint32_t n, uint8_t m) {
  ConvertRGBFamily(s, t, n, m, true);
}
void TColorManager::ConvertBGRToBGR(TSampleSources s, uint8_t* t, uint32_t n, uint8_t m) {
  ConvertRGBFamily(s, t, n, m, false);
}

namespace detail {

// The common case of every true-color reader: interleaved 8-bit pixels, all
// selected, no gamma, red and blue exchanged. It has to run at memory speed:
// on x86 a byte shuffle moves five pixels per step when the processor has
// SSSE3 (checked once); elsewhere 32-bit words move four pixels per step on
// little-endian hosts. Every path gives the bytes the plain loop gives (a
// test compares them for all row lengths).
void SwapRedBlue3Plain(const uint8_t* src, uint8_t* dst, uint32_t count) {
  // All three bytes are read before any is written, so this loop works with src and dst being the
  // same buffer.
  for (uint32_t i = 0; i < count; ++i, src += 3, dst += 3) {
    const uint8_t r = src[0], g = src[1], b = src[2];
    dst[0] = b;
    dst[1] = g;
    dst[2] = r;
  }
}

// Same as the three-byte loop, with the alpha byte kept in place.
void SwapRedBlue4Plain(const uint8_t* src, uint8_t* dst, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, src += 4, dst += 4) {
    const uint8_t r = src[0], g = src[1], b = src[2], a = src[3];
    dst[0] = b;
    dst[1] = g;
    dst[2] = r;
    dst[3] = a;
  }
}

// On hosts that are not little-endian the loop is compiled out and the plain loop converts the
// whole row.
void SwapRedBlue3Words(const uint8_t* src, uint8_t* dst, uint32_t count) {
  uint32_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 4 <= count; i += 4, src += 12, dst += 12) {
      uint32_t w[3];
      std::memcpy(w, src, 12);
      // w0 = r0 g0 b0 r1, w1 = g1 b1 r2 g2, w2 = b2 r3 g3 b3 (lowest byte first).
      const uint32_t o[3] = {
          ((w[0] >> 16) & 0xFFu) | (w[0] & 0xFF00u) | ((w[0] & 0xFFu) << 16) | ((w[1] & 0xFF00u) << 16),
          (w[1] & 0xFFu) | ((w[0] >> 16) & 0xFF00u) | ((w[2] & 0xFFu) << 16) | (w[1] & 0xFF000000u),
          ((w[1] >> 16) & 0xFFu) | ((w[2] >> 16) & 0xFF00u) | (w[2] & 0xFF0000u) | ((w[2] & 0xFF00u) << 16)};
      // o now holds b0 g0 r0 b1, g1 r1 b2 g2 and r2 b3 g3 r3 in memory order.
      std::memcpy(dst, o, 12);
    }
  }
  // The remaining 0 to 3 pixels go through the plain loop.
  SwapRedBlue3Plain(src, dst, count - i);
}

void SwapRedBlue4Words(const uint8_t* src, uint8_t* dst, uint32_t count) {
  uint32_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i < count; ++i, src += 4, dst += 4) {
      uint32_t w;
      std::memcpy(&w, src, 4);
      // Green and alpha (bytes 1 and 3) stay; bytes 0 and 2 trade places.
      w = (w & 0xFF00FF00u) | ((w >> 16) & 0xFFu) | ((w & 0xFFu) << 16);
      std::memcpy(dst, &w, 4);
    }
  }
  SwapRedBlue4Plain(src, dst, count - i);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KX_HAVE_SSSE3_PATH 1
__attribute__((target("ssse3"))) void SwapRedBlue3Ssse3(const uint8_t* src, uint8_t* dst, uint32_t count) {
  // Each output byte names its source byte: blue, green and red for each of five pixels, then byte
  // 15 copied unchanged. That byte belongs to the sixth pixel and is rewritten by the following
  // step.
  const __m128i shuffle = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  uint32_t i = 0;
  // 16 bytes are loaded and stored for every 5 pixels (15 bytes): stop while a
  // sixth pixel still lies ahead, so neither side goes past the row.
  for (; i + 6 <= count; i += 5, src += 15, dst += 15) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(v, shuffle));
  }
  // The remaining pixels, up to five, go through the word path.
  SwapRedBlue3Words(src, dst, count - i);
}

__attribute__((target("ssse3"))) void SwapRedBlue4Ssse3(const uint8_t* src, uint8_t* dst, uint32_t count) {
  // Four whole pixels fit one register exactly, with each alpha byte kept in its place.
  const __m128i shuffle = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4, src += 16, dst += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(v, shuffle));
  }
  SwapRedBlue4Words(src, dst, count - i);
}

// The function-local static runs the processor query once, on the first call, and C++ makes that
// initialization thread-safe.
bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

void InterleavePlanes3Plain(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, uint8_t* dst, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, dst += 3) {
    dst[0] = p0[i];
    dst[1] = p1[i];
    dst[2] = p2[i];
  }
}

void InterleavePlanes4Plain(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3, uint8_t* dst,
                            uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, dst += 4) {
    dst[0] = p0[i];
    dst[1] = p1[i];
    dst[2] = p2[i];
    dst[3] = p3[i];
  }
}

#ifdef KX_HAVE_SSSE3_PATH
// Sixteen pixels a step: each of the 48 output bytes is shuffled out of its
// plane's 16 bytes, the other two planes' shuffles leaving zeros there.
__attribute__((target("ssse3"))) void InterleavePlanes3Ssse3(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                                                             uint8_t* dst, uint32_t count) {
  // Example: output byte 16 (part 1, j = 0) has 16 % 3 = 1, so plane 1 supplies its byte 5. The
  // other planes get -128, whose set high bit makes the shuffle write zero there, so the three
  // results can be OR-ed together.
  alignas(16) int8_t masks[3][3][16];
  for (int part = 0; part < 3; ++part)
    for (int plane = 0; plane < 3; ++plane)
      for (int j = 0; j < 16; ++j) {
        const int byte = 16 * part + j;
        masks[part][plane][j] = static_cast<int8_t>(byte % 3 == plane ? byte / 3 : -128);
      }
  __m128i m[3][3];
  for (int part = 0; part < 3; ++part)
    for (int plane = 0; plane < 3; ++plane)
      m[part][plane] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[part][plane]));
  uint32_t i = 0;
  // Each step loads 16 bytes per plane, so the loop runs only while 16 pixels remain.
  for (; i + 16 <= count; i += 16, dst += 48) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + i));
    for (int part = 0; part < 3; ++part) {
      const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m[part][0]), _mm_shuffle_epi8(b, m[part][1])),
                                     _mm_shuffle_epi8(c, m[part][2]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * part), v);
    }
  }
  InterleavePlanes3Plain(p0 + i, p1 + i, p2 + i, dst, count - i);
}

// Sixteen pixels a step by unpacking bytes, then 16-bit pairs (SSE2).
void InterleavePlanes4Sse2(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3, uint8_t* dst,
                           uint32_t count) {
  uint32_t i = 0;
  for (; i + 16 <= count; i += 16, dst += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p3 + i));
    // The byte unpacks pair a with b and c with d (a0 b0 a1 b1 ...). The 16-bit unpacks then join
    // these pairs into a0 b0 c0 d0 pixels, four per store.
    const __m128i abLow = _mm_unpacklo_epi8(a, b), abHigh = _mm_unpackhi_epi8(a, b);
    const __m128i cdLow = _mm_unpacklo_epi8(c, d), cdHigh = _mm_unpackhi_epi8(c, d);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(abLow, cdLow));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi16(abLow, cdLow));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_unpacklo_epi16(abHigh, cdHigh));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), _mm_unpackhi_epi16(abHigh, cdHigh));
  }
  InterleavePlanes4Plain(p0 + i, p1 + i, p2 + i, p3 + i, dst, count - i);
}
#endif

void InterleavePlanes3(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, uint8_t* dst, uint32_t count) {
#ifdef KX_HAVE_SSSE3_PATH
  if (HasSsse3()) return InterleavePlanes3Ssse3(p0, p1, p2, dst, count);
#endif
  InterleavePlanes3Plain(p0, p1, p2, dst, count);
}

void InterleavePlanes4(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3, uint8_t* dst,
                       uint32_t count) {
#ifdef KX_HAVE_SSSE3_PATH
  // No processor check is needed: SSE2 is part of every x86-64 processor.
  return InterleavePlanes4Sse2(p0, p1, p2, p3, dst, count);
#else
  InterleavePlanes4Plain(p0, p1, p2, p3, dst, count);
#endif
}

void SwapRedBlue3(const uint8_t* src, uint8_t* dst, uint32_t count) {
#ifdef KX_HAVE_SSSE3_PATH
  if (HasSsse3()) return SwapRedBlue3Ssse3(src, dst, count);
#endif
  SwapRedBlue3Words(src, dst, count);
}

void SwapRedBlue4(const uint8_t* src, uint8_t* dst, uint32_t count) {
#ifdef KX_HAVE_SSSE3_PATH
  if (HasSsse3()) return SwapRedBlue4Ssse3(src, dst, count);
#endif
  SwapRedBlue4Words(src, dst, count);
}

}  // namespace detail

// Handles both color orders at 8 or 16 bits, interleaved or planar, with optional alpha and gamma.
// swapOrder exchanges the first and third color samples.
void TColorManager::ConvertRGBFamily(TSampleSources source, uint8_t* target, uint32_t count, uint8_t mask,
                                     bool swapOrder) {
  const unsigned s = fSourceSampleBits, t = fTargetSampleBits;
  if ((s != 8 && s != 16) || (t != 8 && t != 16)) return;
  const bool srcAlpha = (fSourceOptions & cvAlpha) != 0;
  const bool dstAlpha = (fTargetOptions & cvAlpha) != 0;
  const bool copyAlpha = srcAlpha && dstAlpha;
  const bool gamma = (fTargetOptions & cvApplyGamma) != 0;
  const bool swap = (fSourceOptions & cvByteSwap) != 0;
  const bool planar = source.size() > 1;
  const unsigned dstSamples = dstAlpha ? 4 : 3;

  // The fast paths need 8-bit interleaved data, every pixel selected, no gamma, and alpha on both
  // sides or neither. Mixed alpha goes to the general loop.
  if (s == 8 && t == 8 && !planar && mask == 0xFF && !gamma) {
    if (!srcAlpha && !dstAlpha) {
      if (swapOrder)
        detail::SwapRedBlue3(source[0], target, count);
      else
        std::memcpy(target, source[0], static_cast<size_t>(count) * 3);
      return;
    }
    if (srcAlpha && dstAlpha) {
      if (swapOrder)
        detail::SwapRedBlue4(source[0], target, count);
      else
        std::memcpy(target, source[0], static_cast<size_t>(count) * 4);
      return;
    }
  }

  // Color sample k of the target comes from source sample order[k].
  const unsigned order[3] = {swapOrder ? 2u : 0u, 1u, swapOrder ? 0u : 2u};
  // The planar fast path picks color planes by order, always taking green from plane 1 and alpha
  // from plane 3. It needs three planes, or four when alpha is copied.
  if (s == 8 && t == 8 && planar && mask == 0xFF && !gamma && (copyAlpha || !dstAlpha) &&
      source.size() >= (copyAlpha ? 4u : 3u)) {
    if (copyAlpha)
      detail::InterleavePlanes4(source[order[0]], source[1], source[order[2]], source[3], target, count);
    else
      detail::InterleavePlanes3(source[order[0]], source[1], source[order[2]], target, count);
    return;
  }
  // Gamma acts only through this 8-bit table, so 16-bit to 16-bit samples pass unchanged, and
  // alpha never goes through it.
  std::array<uint8_t, 256> lut;
  if (gamma) {
    lut = fGammaTable;
  } else {
    for (unsigned i = 0; i < 256; ++i) lut[i] = static_cast<uint8_t>(i);
  }
  // The source pixel has 3 or 4 samples, depending on the alpha option; planes are used when more
  // than one is given.
  TSampleReader in(source, srcAlpha ? 4 : 3, s / 8, true);
  // A target with alpha always gets a fourth slot per pixel; without source alpha that slot is not
  // written.
  const size_t outStep = dstSamples * (t / 8);
  for (uint32_t i = 0; i < count; ++i, target += outStep) {
    if (!Selected(mask, i)) continue;
    for (unsigned k = 0; k < 3; ++k) {
      const uint8_t* p = in.At(order[k]);
      if (s == 8 && t == 8) {
        target[k] = lut[*p];
      } else if (s == 8) {
        Store16(target + 2 * k, Up16(lut[*p]), swap);
      } else if (t == 8) {
        target[k] = lut[Down8(Load16(p, swap))];
      } else {
        Store16(target + 2 * k, Load16(p, swap), false);
      }
    }
    // Alpha changes only in depth, without gamma.
    if (copyAlpha) {
      const uint8_t* p = in.At(3);
      if (s == 8 && t == 8)
        target[3] = *p;
      else if (s == 8)
        Store16(target + 6, Up16(*p), swap);
      else if (t == 8)
        target[3] = Down8(Load16(p, swap));
      else
        Store16(target + 6, Load16(p, swap), false);
    }
    in.Next();
  }
}

void TColorManager::ConvertCMYKToRGB(TSampleSources s, uint8_t* t, uint32_t n, uint8_t m) {
  ConvertCMYK(s, t, n, m, false);
}
void TColorManager::ConvertCMYKToBGR(TSampleSources s, uint8_t* t, uint32_t n, uint8_t m) {
  ConvertCMYK(s, t, n, m, true);
}

// Each color is full scale minus the union of its ink and black, x + k - x * k / 255. Example: x =
// 128 and k = 64 give 128 * 64 / 255 = 32, a union of 160 and a color of 95. A 16-bit target
// stores 95 * 257 = 24415. Output is written in RGB or BGR order.
void TColorManager::ConvertCMYK(TSampleSources source, uint8_t* target, uint32_t count, uint8_t mask, bool targetBGR) {
  const unsigned s = fSourceSampleBits, t = fTargetSampleBits;
  if ((s != 8 && s != 16) || (t != 8 && t != 16)) return;
  // Planes are used only when exactly four are given; otherwise only the first buffer is read,
  // interleaved as C, M, Y, K.
  const bool planar = source.size() == 4;
  // 16-bit inks follow the source's byte order like every other sample
  // (Photoshop and big-endian TIFF files store them most significant first).
  const bool swap = (fSourceOptions & cvByteSwap) != 0;
  TSampleReader in(planar ? source : source.first(1), 4, s / 8, planar);
  const size_t outStep = ((fTargetOptions & cvAlpha) ? 4 : 3) * (t / 8);
  for (uint32_t i = 0; i < count; ++i, target += outStep) {
    if (!Selected(mask, i)) continue;
    uint32_t rgb[3];
    if (s == 8) {
      const uint32_t k = *in.At(3);
      for (unsigned c = 0; c < 3; ++c) {
        const uint32_t x = *in.At(c);
        const int32_t v = Clamp8(255 - static_cast<int32_t>(x + k - x * k / 255));
        rgb[c] = t == 8 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v) * 257;
      }
    } else {
      const uint32_t k = Load16(in.At(3), swap);
      for (unsigned c = 0; c < 3; ++c) {
        const uint32_t x = Load16(in.At(c), swap);
        if (t == 8) {
          // 16-bit inks are reduced to 8 bits only after the union, so the truncation happens
          // once. x * k is at most 65535 * 65535, which still fits in 32 bits.
          const uint32_t e = x * k / 65535;
          const uint32_t f = (x + k - e) * 255 / 65535;
          rgb[c] = Clamp8(255 - static_cast<int32_t>(f));
        } else {
          rgb[c] = static_cast<uint16_t>(65535 - (x + k - x * k / 65535));
        }
      }
    }
    for (unsigned c = 0; c < 3; ++c) {
      // A BGR target receives the colors in reverse slot order, so red lands last.
      const unsigned at = targetBGR ? 2 - c : c;
      if (t == 8)
        target[at] = static_cast<uint8_t>(rgb[c]);
      else
        Store16(target + 2 * at, static_cast<uint16_t>(rgb[c]), false);
    }
    in.Next();
  }
}

void TColorManager::ConvertLabToRGB(TSampleSources s, uint8_t* t, uint32_t n, uint8_t m) {
  ConvertLab(s, t, n, m, false);
}
void TColorManager::ConvertLabToBGR(TSampleSources s, uint8_t* t, uint32_t n, uint8_t m) {
  ConvertLab(s, t, n, m, true);
}

// Reads L*, a* and b* in one of four encodings set by the source options, then converts runs of
// selected pixels at once. The 16-bit sRGB results are scaled or copied to the target depth.
void TColorManager::ConvertLab(TSampleSources source, uint8_t* target, uint32_t count, uint8_t mask, bool targetBGR) {
  const unsigned s = fSourceSampleBits, t = fTargetSampleBits;
  if ((s != 8 && s != 16) || (t != 8 && t != 16)) return;
  // cvLabByteRange and cvLabChromaOffset choose how L* and the chroma samples are encoded.
  const bool byteRange = (fSourceOptions & cvLabByteRange) != 0;
  const bool chromaOffset = (fSourceOptions & cvLabChromaOffset) != 0;
  const bool swap = (fSourceOptions & cvByteSwap) != 0;
  TSampleReader in(source, 3, s / 8, true);
  const size_t outStep = ((fTargetOptions & cvAlpha) ? 4 : 3) * (t / 8);
  // The selected pixels of a run go to Little CMS together: L*, a*, b* in,
  // 16-bit sRGB out, then into the target pixel each came from.
  constexpr uint32_t kRun = 256;
  // Runs of 256 keep these stack buffers at a fixed size, under 9 KB.
  double lab[3 * kRun];
  uint16_t rgb[3 * kRun];
  // at records each buffered pixel's position in the row, so every result lands in its own slot
  // even when the mask skips pixels.
  uint32_t at[kRun];
  for (uint32_t first = 0; first < count; first += kRun) {
    const uint32_t end = std::min(count, first + kRun);
    uint32_t n = 0;
    for (uint32_t i = first; i < end; ++i) {
      if (!Selected(mask, i)) continue;
      double* v = lab + 3 * n;
      if (s == 8) {
        // L* as 0..100, or over the byte's range; a*, b* signed, or with 128 added.
        v[0] = byteRange ? *in.At(0) * (100.0 / 255.0) : *in.At(0);
        for (unsigned k = 1; k < 3; ++k) v[k] = chromaOffset ? *in.At(k) - 128.0 : static_cast<int8_t>(*in.At(k));
      } else {
        // The same with 8 more bits of fraction: L* over the full 16-bit range
        // (or 256 steps per unit), a*, b* in 256ths, signed or with 32768 added.
        const uint16_t L = Load16(in.At(0), swap);
        // Example: L = 25600 gives 100 at 256 steps per unit.
        v[0] = byteRange ? L * (100.0 / 65535.0) : L / 256.0;
        for (unsigned k = 1; k < 3; ++k) {
          const uint16_t c = Load16(in.At(k), swap);
          v[k] = (chromaOffset ? c - 32768.0 : static_cast<int16_t>(c)) / 256.0;
        }
      }
      at[n++] = i;
      in.Next();
    }
    LabToSrgb16(lab, rgb, n);
    for (uint32_t j = 0; j < n; ++j) {
      uint8_t* pixel = target + size_t{at[j]} * outStep;
      for (unsigned c = 0; c < 3; ++c) {
        const unsigned to = targetBGR ? 2 - c : c;
        const uint32_t v = rgb[3 * j + c];
        // Rounds to nearest: 65535 gives 255, and 32896 gives (8388480 + 32767) / 65535 = 128.
        if (t == 8)
          pixel[to] = static_cast<uint8_t>((v * 255 + 32767) / 65535);
        else
          Store16(pixel + 2 * to, static_cast<uint16_t>(v), false);
      }
    }
  }
}

// The two models share ConvertYCC; they differ only in the chroma tables SelectConverter built for
// them.
void TColorManager::ConvertYCbCrToRGB(TSampleSources s, uint8_t* t, uint32_t n, uint8_t m) {
  ConvertYCC(s, t, n, m, false);
}
void TColorManager::ConvertYCbCrToBGR(TSampleSources s, uint8_t* t, uint32_t n, uint8_t m) {
  ConvertYCC(s, t, n, m, true);
}
void TColorManager::ConvertPhotoYCCToRGB(TSampleSources s, uint8_t* t, uint32_t n, uint8_t m) {
  ConvertYCC(s, t, n, m, false);
}
void TColorManager::ConvertPhotoYCCToBGR(TSampleSources s, uint8_t* t, uint32_t n, uint8_t m) {
  ConvertYCC(s, t, n, m, true);
}

void TColorManager::ConvertYCC(TSampleSources source, uint8_t* target, uint32_t count, uint8_t mask, bool targetBGR) {
  const unsigned s = fSourceSampleBits, t = fTargetSampleBits;
  if ((s != 8 && s != 16) || (t != 8 && t != 16)) return;
  // The tables exist whenever this converter was selected; guard anyway.
  if (fCrToRed.size() != 256) return;
  TSampleReader in(source, 3, s / 8, true);
  const size_t outStep = ((fTargetOptions & cvAlpha) ? 4 : 3) * (t / 8);
  // Red and blue slot indices depend on the target order; green always sits in slot 1.
  const unsigned red = targetBGR ? 2 : 0, blue = targetBGR ? 0 : 2;
  for (uint32_t i = 0; i < count; ++i, target += outStep) {
    if (!Selected(mask, i)) continue;
    // 16-bit input and output use fixed coefficients applied to the samples directly, not the
    // chroma tables. The samples are read little-endian whatever cvByteSwap says.
    if (s == 16 && t == 16) {
      const double y = 1.3584 * Load16(in.At(0), false);
      const double c1 = Load16(in.At(1), false) - 40092.0;
      const double c2 = Load16(in.At(2), false) - 35209.0;
      Store16(target + 2 * blue, static_cast<uint16_t>(RoundEven(y + 2.2179 * c1)), false);
      Store16(target + 2, static_cast<uint16_t>(RoundEven(y - 0.4302726 * c1 - 0.9271435 * c2)), false);
      Store16(target + 2 * red, static_cast<uint16_t>(RoundEven(y + 1.8215 * c2)), false);
    } else {
      int32_t y, c1, c2;
      // Every other depth pair passes through 8 bits: 16-bit samples are reduced with Down8 so
      // they can index the 256-entry tables.
      if (s == 8) {
        y = *in.At(0);
        c1 = *in.At(1);
        c2 = *in.At(2);
      } else {
        y = Down8(Load16(in.At(0), false));
        c1 = Down8(Load16(in.At(1), false));
        c2 = Down8(Load16(in.At(2), false));
      }
      // Example with offset 128: Y = 100 and Cb = Cr = 128 give 100 in all three channels. A
      // 16-bit target stores 100 * 257 = 25700.
      const uint8_t B = Clamp8(y + fCbToBlue[c1]);
      const uint8_t G = Clamp8(y + fCbToGreen[c1] + fCrToGreen[c2]);
      const uint8_t R = Clamp8(y + fCrToRed[c2]);
      if (t == 8) {
        target[blue] = B;
        target[1] = G;
        target[red] = R;
      } else {
        Store16(target + 2 * blue, static_cast<uint16_t>(B * 257), false);
        Store16(target + 2, static_cast<uint16_t>(G * 257), false);
        Store16(target + 2 * red, static_cast<uint16_t>(R * 257), false);
      }
    }
    // The reader advances only after a selected pixel, matching a source that holds the selected
    // pixels alone.
    in.Next();
  }
}

}  // namespace kelprix
