// Samples of more than 8 bits, wide gamuts and high dynamic range brought to
// 8-bit sRGB, for the decoders of the newer formats (HEIF, AVIF, JPEG XL).
//
// The colour of the samples is named by the codes of ITU-T H.273 (the nclx
// codes these files carry): primaries and transfer characteristics.
//  - Standard range with BT.709/sRGB primaries: the samples are rounded to
//    8 bits (v * 255 / max, to the nearest), nothing else; this is what the
//    formats' own tools write to an 8-bit PNG.
//  - Standard range with other primaries (Display P3, BT.2020 ...): the
//    samples are made linear (sRGB curve, BT.709's for its own code, plain
//    linear for code 8), taken to BT.709 primaries, clipped and sRGB-encoded.
//  - PQ (code 16) and HLG (code 18): made linear in display light (PQ's
//    inverse curve in cd/m^2; HLG's inverse curve and its system gamma of
//    1.2 for a 1000 cd/m^2 display), divided by the reference white of
//    203 cd/m^2 (ITU-R BT.2408), taken to BT.709 primaries, then the
//    luminance is compressed by the extended Reinhard curve
//    L' = L (1 + L / W^2) / (1 + L), with W the 1000 cd/m^2 peak over the
//    reference white, the colour scaled by L' / L, and sRGB-encoded.
#pragma once

#include <cstdint>
#include <vector>

namespace kelprix {

class TToneMapper {
 public:
  // Samples from 0 to `maxValue` (255 for 8 bits, 1023 for 10 ...).
  TToneMapper(uint32_t maxValue, int primaries, int transfer);

  // True when the samples only need rounding to 8 bits.
  bool Plain() const { return fPlain; }
  bool HighDynamicRange() const { return fHdr; }

  // `width` pixels of `channels` samples each (red, green, blue first) to
  // blue, green, red, and alpha when `destChannels` is 4 (the fourth sample
  // rounded as it is, or 255 when `channels` is 3).
  void Row(const uint16_t* src, int channels, uint8_t* dest, int destChannels, uint32_t width) const;
  void Row(const uint8_t* src, int channels, uint8_t* dest, int destChannels, uint32_t width) const;

 private:
  template <typename T>
  void Convert(const T* src, int channels, uint8_t* dest, int destChannels, uint32_t width) const;

  uint32_t fMax;
  bool fPlain = true;
  bool fHdr = false;
  float fMatrix[9];              // the primaries' linear RGB to BT.709's
  std::vector<float> fLinear;    // sample value -> linear light (1.0 = reference white)
  std::vector<uint8_t> fRound;   // sample value -> 8 bits, rounded
  std::vector<uint8_t> fEncode;  // linear 0..1 in 4096 steps -> sRGB 8 bits
  bool fHlgGamma = false;
};

}  // namespace kelprix
