/*
 * Converts rows of 8- or 16-bit RGB(A) samples to 8-bit BGR(A) through lookup tables built once in
 * the constructor. The constructor picks the matrix for the primaries code, decides whether
 * rounding alone is enough, and fills the sample-to-8-bit, sample-to-linear and linear-to-sRGB
 * tables. Both Row overloads share the Convert template, which only reads those tables, so one
 * mapper can serve every row of a picture.
 */
#include "readers/tonemap.h"

#include <algorithm>
#include <cmath>

namespace kelprix {

namespace {

// H.273 codes.
constexpr int kPrimariesBT709 = 1;
constexpr int kPrimariesUnspecified = 2;
constexpr int kPrimariesBT2020 = 9;
constexpr int kPrimariesP3DCI = 11;
constexpr int kPrimariesP3D65 = 12;
constexpr int kTransferBT709 = 1;
constexpr int kTransferLinear = 8;
constexpr int kTransferPQ = 16;
constexpr int kTransferHLG = 18;

// Linear values are measured in this white: a PQ sample of 203 cd/m^2 becomes 1.0, and a
// full-scale PQ sample (10000 cd/m^2) becomes about 49.3.
constexpr float kReferenceWhite = 203.0f;  // cd/m^2
constexpr float kPeak = 1000.0f;           // cd/m^2
constexpr int kEncodeSteps = 4096;

// Linear RGB of the primaries (rows) to BT.709's, both with a D65 white.
// From the primaries' chromaticities through XYZ (BT.2087 for BT.2020).
constexpr float kBT2020ToBT709[9] = {1.6605f,  -0.5876f, -0.0728f, -0.1246f, 1.1329f,
                                     -0.0083f, -0.0182f, -0.1006f, 1.1187f};
constexpr float kP3ToBT709[9] = {1.2249f, -0.2247f, 0.0f, -0.0420f, 1.0419f, 0.0f, -0.0197f, -0.0786f, 1.0979f};
constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

float SrgbToLinear(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }
float BT709ToLinear(float v) { return v < 0.081f ? v / 4.5f : std::pow((v + 0.099f) / 1.099f, 1.0f / 0.45f); }
float LinearToSrgb(float v) { return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f; }

// PQ (SMPTE ST 2084): signal 0..1 to cd/m^2.
float PQToNits(float e) {
  constexpr float m1 = 2610.0f / 16384.0f, m2 = 2523.0f / 4096.0f * 128.0f;
  constexpr float c1 = 3424.0f / 4096.0f, c2 = 2413.0f / 4096.0f * 32.0f, c3 = 2392.0f / 4096.0f * 32.0f;
  const float p = std::pow(std::max(e, 0.0f), 1.0f / m2);
  return 10000.0f * std::pow(std::max(p - c1, 0.0f) / (c2 - c3 * p), 1.0f / m1);
}

// HLG (BT.2100): signal 0..1 to scene light 0..1.
float HLGToScene(float e) {
  constexpr float a = 0.17883277f, b = 0.28466892f, c = 0.55991073f;
  // At e = 0.5 both pieces give 1/12, so the curve is continuous; e = 1 gives about 1.0, so a full
  // signal is scene white.
  return e <= 0.5f ? e * e / 3.0f : (std::exp((e - c) / a) + b) / 12.0f;
}

}  // namespace

// fMax is at least 1, so the divisions by it below stay defined; a maxValue of 0 is treated as 1.
TToneMapper::TToneMapper(uint32_t maxValue, int primaries, int transfer) : fMax(std::max<uint32_t>(maxValue, 1)) {
  fHdr = transfer == kTransferPQ || transfer == kTransferHLG;
  const float* matrix = kIdentity;
  if (primaries == kPrimariesBT2020)
    matrix = kBT2020ToBT709;
  else if (primaries == kPrimariesP3D65 || primaries == kPrimariesP3DCI)
    matrix = kP3ToBT709;
  std::copy(matrix, matrix + 9, fMatrix);
  // Any primaries code that has no matrix above keeps the identity and is treated as BT.709
  // already.
  const bool ownPrimaries = primaries == kPrimariesBT709 || primaries == kPrimariesUnspecified || matrix == kIdentity;
  fPlain = !fHdr && transfer != kTransferLinear && ownPrimaries;
  fRound.resize(fMax + 1);
  // Rounds to the nearest value: with fMax 1023, v = 512 gives (130560 + 511) / 1023 = 128. The
  // table is built even when the mapper is not plain, because alpha always goes through it.
  for (uint32_t v = 0; v <= fMax; ++v) fRound[v] = static_cast<uint8_t>((v * 255u + fMax / 2) / fMax);
  // A plain mapper stops here: fLinear and fEncode stay empty, and Convert never reads them on
  // that path.
  if (fPlain) return;
  fLinear.resize(fMax + 1);
  for (uint32_t v = 0; v <= fMax; ++v) {
    const float e = static_cast<float>(v) / static_cast<float>(fMax);
    float l;
    if (transfer == kTransferPQ)
      l = PQToNits(e) / kReferenceWhite;
    else if (transfer == kTransferHLG)
      l = HLGToScene(e);  // the system gamma needs the luminance: applied per pixel
    else if (transfer == kTransferLinear)
      l = e;
    else if (transfer == kTransferBT709)
      l = BT709ToLinear(e);
    else
      l = SrgbToLinear(e);
    fLinear[v] = l;
  }
  fEncode.resize(kEncodeSteps + 1);
  for (int i = 0; i <= kEncodeSteps; ++i)
    fEncode[i] = static_cast<uint8_t>(std::lround(255.0f * LinearToSrgb(static_cast<float>(i) / kEncodeSteps)));
  fHlgGamma = transfer == kTransferHLG;
}

template <typename T>
void TToneMapper::Convert(const T* src, int channels, uint8_t* dest, int destChannels, uint32_t width) const {
  const bool alpha = destChannels == 4;
  if (fPlain) {
    for (uint32_t x = 0; x < width; ++x, src += channels, dest += destChannels) {
      // Source red, green and blue become destination blue, green and red; samples above fMax are
      // clamped before the lookup.
      dest[0] = fRound[std::min<uint32_t>(src[2], fMax)];
      dest[1] = fRound[std::min<uint32_t>(src[1], fMax)];
      dest[2] = fRound[std::min<uint32_t>(src[0], fMax)];
      if (alpha) dest[3] = channels == 4 ? fRound[std::min<uint32_t>(src[3], fMax)] : 255;
    }
    return;
  }
  // W^2 of the extended Reinhard curve, about 24.3 for a 1000 cd/m^2 peak over 203.
  constexpr float kWhite2 = (kPeak / kReferenceWhite) * (kPeak / kReferenceWhite);
  const float* m = fMatrix;
  for (uint32_t x = 0; x < width; ++x, src += channels, dest += destChannels) {
    float r = fLinear[std::min<uint32_t>(src[0], fMax)];
    float g = fLinear[std::min<uint32_t>(src[1], fMax)];
    float b = fLinear[std::min<uint32_t>(src[2], fMax)];
    if (fHlgGamma) {
      // BT.2100's display light for a 1000 cd/m^2 display: scene luminance
      // to the power 0.2 (system gamma 1.2) times the colour, in reference whites.
      const float ys = 0.2627f * r + 0.6780f * g + 0.0593f * b;
      // At scene white (ys = 1) the scale is about 4.93 reference whites, which is the 1000 cd/m^2
      // peak.
      const float scale = ys > 0 ? kPeak / kReferenceWhite * std::pow(ys, 0.2f) : 0.0f;
      r *= scale;
      g *= scale;
      b *= scale;
    }
    float r709 = m[0] * r + m[1] * g + m[2] * b;
    float g709 = m[3] * r + m[4] * g + m[5] * b;
    float b709 = m[6] * r + m[7] * g + m[8] * b;
    // Negative components from the matrix, which are colours outside BT.709, are clipped to zero.
    r709 = std::max(r709, 0.0f);
    g709 = std::max(g709, 0.0f);
    b709 = std::max(b709, 0.0f);
    if (fHdr) {
      const float l = 0.2126f * r709 + 0.7152f * g709 + 0.0722f * b709;
      if (l > 0) {
        // This is L' / L: with L = W (about 4.93) the scale is about 0.203, so the peak lands on
        // 1.0; L = 1 gives about 0.52.
        const float scale = (1.0f + l / kWhite2) / (1.0f + l);
        r709 *= scale;
        g709 *= scale;
        b709 *= scale;
      }
    }
    // Values above 1 clamp to the last step, and v = 0.5 gives index 2048. Components are never
    // negative here, so the index stays within 0..4096.
    const auto encode = [this](float v) { return fEncode[static_cast<int>(std::min(v, 1.0f) * kEncodeSteps + 0.5f)]; };
    dest[0] = encode(b709);
    dest[1] = encode(g709);
    dest[2] = encode(r709);
    if (alpha) dest[3] = channels == 4 ? fRound[std::min<uint32_t>(src[3], fMax)] : 255;
  }
}

void TToneMapper::Row(const uint16_t* src, int channels, uint8_t* dest, int destChannels, uint32_t width) const {
  Convert(src, channels, dest, destChannels, width);
}

void TToneMapper::Row(const uint8_t* src, int channels, uint8_t* dest, int destChannels, uint32_t width) const {
  Convert(src, channels, dest, destChannels, width);
}

}  // namespace kelprix
