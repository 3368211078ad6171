#include "color/srgb_transform.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "color/srgb_transform_p.h"
#include "platform/bitmap.h"
#include "platform/messages.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KX_HAVE_SSE41_PATH 1
#define KX_SSE41 __attribute__((target("sse4.1")))
#endif

namespace kelprix {

namespace {

// Owns an open profile.
struct TProfileHandle {
  cmsHPROFILE h = nullptr;
  explicit TProfileHandle(cmsHPROFILE profile) : h(profile) {}
  ~TProfileHandle() {
    if (h) cmsCloseProfile(h);
  }
  TProfileHandle(const TProfileHandle&) = delete;
  TProfileHandle& operator=(const TProfileHandle&) = delete;
};

cmsHPROFILE OpenProfile(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
  return cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
}

// What kind of profile `h` is, for the pipeline's choice and for the warning
// naming a profile that does not fit.
TProfileSpace SpaceOf(cmsHPROFILE h) {
  const cmsProfileClassSignature cls = cmsGetDeviceClass(h);
  if (cls == cmsSigLinkClass || cls == cmsSigAbstractClass || cls == cmsSigNamedColorClass)
    return TProfileSpace::psOther;
  switch (cmsGetColorSpace(h)) {
    case cmsSigRgbData:
      return TProfileSpace::psRGB;
    case cmsSigGrayData:
      return TProfileSpace::psGray;
    case cmsSigCmykData:
      return TProfileSpace::psCMYK;
    default:
      return TProfileSpace::psOther;
  }
}

std::string KindName(cmsHPROFILE h) {
  switch (cmsGetDeviceClass(h)) {
    case cmsSigLinkClass:
      return "device link";
    case cmsSigAbstractClass:
      return "abstract";
    case cmsSigNamedColorClass:
      return "named colours";
    default:
      break;
  }
  // The colour space signature, four characters padded with spaces.
  const uint32_t sig = cmsGetColorSpace(h);
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((sig >> shift) & 0xFF);
    if (c >= '!' && c <= '~') name += c;
  }
  return name.empty() ? "unknown" : name;
}

// The sRGB profile every transform ends in. Little CMS's own: the IEC 61966-2.1
// primaries and curve.
cmsHPROFILE NewSrgb() { return cmsCreate_sRGBProfile(); }

constexpr cmsUInt32Number kFlags = cmsFLAGS_NOCACHE;  // transforms are shared between threads

// Samples that show whether an RGB transform changes anything: every gray
// level, every level of each primary alone, and a grid of 16 levels a side.
std::vector<uint8_t> NeutralityProbe() {
  std::vector<uint8_t> bgr;
  bgr.reserve((256 * 4 + 16 * 16 * 16) * 3);
  for (int v = 0; v < 256; ++v) {
    const auto b = static_cast<uint8_t>(v);
    bgr.insert(bgr.end(), {b, b, b, b, 0, 0, 0, b, 0, 0, 0, b});
  }
  for (int b = 0; b < 256; b += 17)
    for (int g = 0; g < 256; g += 17)
      for (int r = 0; r < 256; r += 17)
        bgr.insert(bgr.end(), {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)});
  return bgr;
}

bool WithinOneLevel(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (std::abs(int{a[i]} - int{b[i]}) > 1) return false;
  return true;
}

// Below this many pixels a raster converts on the calling thread alone.
constexpr int64_t kPixelsPerBand = 1 << 20;

using srgb_detail::kLinearSteps;
using srgb_detail::TMatrixTables;

struct TTransformHandle {
  cmsHTRANSFORM h = nullptr;
  explicit TTransformHandle(cmsHTRANSFORM t) : h(t) {}
  ~TTransformHandle() {
    if (h) cmsDeleteTransform(h);
  }
  TTransformHandle(const TTransformHandle&) = delete;
  TTransformHandle& operator=(const TTransformHandle&) = delete;
};

// The tables of a profile whose conversion Little CMS itself makes of curves
// and a matrix (a matrix-shaper profile without tables for the intent). Its
// linear light is then a sum of what each channel contributes alone, so three
// ramps through Little CMS (unbounded, in double precision, into sRGB with
// straight curves) and one ramp back out through sRGB's curve describe every
// colour. nullptr for any other profile, and for one whose tables miss Little
// CMS's own 8-bit transform `direct` by more than a level on the probe colours.
std::unique_ptr<TMatrixTables> MatrixTables(cmsHPROFILE source, cmsHTRANSFORM direct) {
  if (!cmsIsMatrixShaper(source) || cmsIsCLUT(source, INTENT_PERCEPTUAL, LCMS_USED_AS_INPUT)) return nullptr;
  // sRGB's own colorants with straight curves: linear light on the same axes.
  TProfileHandle linear(NewSrgb());
  TProfileHandle srgb(NewSrgb());
  cmsToneCurve* straight = cmsBuildGamma(nullptr, 1.0);
  if (!linear.h || !srgb.h || !straight) {
    if (straight) cmsFreeToneCurve(straight);
    return nullptr;
  }
  const bool written = cmsWriteTag(linear.h, cmsSigRedTRCTag, straight) &&
                       cmsWriteTag(linear.h, cmsSigGreenTRCTag, straight) &&
                       cmsWriteTag(linear.h, cmsSigBlueTRCTag, straight);
  cmsFreeToneCurve(straight);
  if (!written) return nullptr;
  TTransformHandle toLinear(cmsCreateTransform(source, TYPE_BGR_8, linear.h, TYPE_BGR_DBL, INTENT_PERCEPTUAL, kFlags));
  TTransformHandle encode(cmsCreateTransform(linear.h, TYPE_BGR_DBL, srgb.h, TYPE_BGR_8, INTENT_PERCEPTUAL, kFlags));
  if (!toLinear.h || !encode.h) return nullptr;

  auto t = std::make_unique<TMatrixTables>();
  uint8_t black[3] = {0, 0, 0};
  double base[3];
  cmsDoTransform(toLinear.h, black, base, 1);
  for (int c = 0; c < 3; ++c) {
    uint8_t ramp[256][3] = {};
    double light[256][3];
    for (int v = 0; v < 256; ++v) ramp[v][c] = static_cast<uint8_t>(v);
    cmsDoTransform(toLinear.h, ramp, light, 256);
    for (int v = 0; v < 256; ++v) {
      for (int k = 0; k < 3; ++k) {
        const double alone = light[v][k] - base[k] + (c == 0 ? base[k] : 0.0);
        // Far outside any real gamut; such a profile is better left to Little CMS.
        if (!(std::abs(alone) < 64.0)) return nullptr;
        t->in[c][v][k] = static_cast<int32_t>(std::lround(alone * kLinearSteps));
      }
      t->in[c][v][3] = 0;
    }
  }
  std::vector<double> steps((kLinearSteps + 1) * 3);
  for (int i = 0; i <= kLinearSteps; ++i)
    steps[static_cast<size_t>(i) * 3] = steps[static_cast<size_t>(i) * 3 + 1] = steps[static_cast<size_t>(i) * 3 + 2] =
        static_cast<double>(i) / kLinearSteps;
  std::vector<uint8_t> codes(steps.size());
  cmsDoTransform(encode.h, steps.data(), codes.data(), kLinearSteps + 1);
  for (int i = 0; i <= kLinearSteps; ++i) {
    const uint8_t* c = &codes[static_cast<size_t>(i) * 3];
    if (c[0] != c[1] || c[1] != c[2]) return nullptr;  // sRGB's curves are one curve
    t->out[i] = c[0];
  }

  // The tables against Little CMS's own 8-bit transform.
  std::vector<uint8_t> probe = NeutralityProbe();
  std::vector<uint8_t> expected(probe.size());
  cmsDoTransform(direct, probe.data(), expected.data(), static_cast<cmsUInt32Number>(probe.size() / 3));
  srgb_detail::MatrixRowPlain(*t, probe.data(), probe.size() / 3);
  if (!WithinOneLevel(probe, expected)) return nullptr;
  return t;
}

}  // namespace

namespace srgb_detail {

void MatrixRowPlain(const TMatrixTables& t, uint8_t* row, size_t width) {
  for (size_t x = 0; x < width; ++x, row += 3) {
    const int32_t* b = t.in[0][row[0]];
    const int32_t* g = t.in[1][row[1]];
    const int32_t* r = t.in[2][row[2]];
    for (int k = 0; k < 3; ++k) row[k] = t.out[std::clamp(b[k] + g[k] + r[k], 0, kLinearSteps)];
  }
}

#ifdef KX_HAVE_SSE41_PATH

bool HaveSse41() {
  static const bool has = __builtin_cpu_supports("sse4.1");
  return has;
}

namespace {

KX_SSE41 inline __m128i Linear(const TMatrixTables& t, const uint8_t* p) {
  const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(t.in[0][p[0]])),
                                                  _mm_load_si128(reinterpret_cast<const __m128i*>(t.in[1][p[1]]))),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(t.in[2][p[2]])));
  return _mm_min_epi32(_mm_max_epi32(sum, _mm_setzero_si128()), _mm_set1_epi32(kLinearSteps));
}

KX_SSE41 inline void Store(const TMatrixTables& t, __m128i v, uint8_t* p) {
  p[0] = t.out[_mm_cvtsi128_si32(v)];
  p[1] = t.out[_mm_extract_epi32(v, 1)];
  p[2] = t.out[_mm_extract_epi32(v, 2)];
}

}  // namespace

// Two pixels at a time: their table reads overlap.
KX_SSE41 void MatrixRowSse41(const TMatrixTables& t, uint8_t* row, size_t width) {
  size_t x = 0;
  for (; x + 2 <= width; x += 2, row += 6) {
    const __m128i a = Linear(t, row);
    const __m128i b = Linear(t, row + 3);
    Store(t, a, row);
    Store(t, b, row + 3);
  }
  if (x < width) Store(t, Linear(t, row), row);
}

#else

bool HaveSse41() { return false; }
void MatrixRowSse41(const TMatrixTables& t, uint8_t* row, size_t width) { MatrixRowPlain(t, row, width); }

#endif

}  // namespace srgb_detail

TProfileSpace ProfileSpace(std::span<const uint8_t> profile) {
  TProfileHandle h(OpenProfile(profile));
  return h.h ? SpaceOf(h.h) : TProfileSpace::psOther;
}

TSrgbTransform::TSrgbTransform(std::span<const uint8_t> profile, bool cmykPicture) {
  TProfileHandle source(OpenProfile(profile));
  if (!source.h) throw EColorProfileError(msg::kProfileDamaged);
  fSpace = SpaceOf(source.h);
  const bool fits =
      cmykPicture ? fSpace == TProfileSpace::psCMYK : fSpace == TProfileSpace::psRGB || fSpace == TProfileSpace::psGray;
  if (!fits) throw EColorProfileError(Format(msg::kProfileUnsuitable, KindName(source.h).c_str()));

  TProfileHandle srgb(NewSrgb());
  const cmsUInt32Number input = fSpace == TProfileSpace::psCMYK   ? TYPE_CMYK_8
                                : fSpace == TProfileSpace::psGray ? TYPE_GRAY_8
                                                                  : TYPE_BGR_8;
  cmsHTRANSFORM t = cmsCreateTransform(source.h, input, srgb.h, TYPE_BGR_8, INTENT_PERCEPTUAL, kFlags);
  if (!t) throw EColorProfileError(msg::kProfileDamaged);

  if (fSpace == TProfileSpace::psGray) {
    // Three tables, then the transform is no longer needed.
    uint8_t levels[256], bgr[256 * 3];
    for (int v = 0; v < 256; ++v) levels[v] = static_cast<uint8_t>(v);
    cmsDoTransform(t, levels, bgr, 256);
    cmsDeleteTransform(t);
    fNeutral = true;
    for (int v = 0; v < 256; ++v)
      for (int c = 0; c < 3; ++c) {
        fGrayTables[static_cast<size_t>(c)][static_cast<size_t>(v)] = bgr[v * 3 + c];
        if (std::abs(int{bgr[v * 3 + c]} - v) > 1) fNeutral = false;
      }
    return;
  }
  fTransform = t;
  if (fSpace == TProfileSpace::psRGB) {
    const std::vector<uint8_t> probe = NeutralityProbe();
    std::vector<uint8_t> converted(probe.size());
    cmsDoTransform(t, probe.data(), converted.data(), static_cast<cmsUInt32Number>(probe.size() / 3));
    fNeutral = WithinOneLevel(probe, converted);
    if (!fNeutral) fMatrix = MatrixTables(source.h, t);
  }
}

TSrgbTransform::~TSrgbTransform() {
  if (fTransform) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(fTransform));
}

void TSrgbTransform::ConvertPixels(uint8_t* top, size_t stride, int32_t width, int32_t rows) const {
  if (rows <= 0 || width <= 0 || fSpace == TProfileSpace::psCMYK) return;
  const auto w = static_cast<size_t>(width);
  if (fSpace == TProfileSpace::psGray) {
    const auto& [tb, tg, tr] = fGrayTables;
    for (int32_t y = 0; y < rows; ++y) {
      uint8_t* p = top + static_cast<size_t>(y) * stride;
      for (size_t x = 0; x < w; ++x, p += 3) {
        p[0] = tb[p[0]];
        p[1] = tg[p[1]];
        p[2] = tr[p[2]];
      }
    }
    return;
  }
  if (fMatrix) {
    const auto convert = srgb_detail::HaveSse41() ? srgb_detail::MatrixRowSse41 : srgb_detail::MatrixRowPlain;
    for (int32_t y = 0; y < rows; ++y) convert(*fMatrix, top + static_cast<size_t>(y) * stride, w);
    return;
  }
  const auto s = static_cast<cmsUInt32Number>(stride);
  cmsDoTransformLineStride(static_cast<cmsHTRANSFORM>(fTransform), top, top, static_cast<cmsUInt32Number>(w),
                           static_cast<cmsUInt32Number>(rows), s, s, 0, 0);
}

uint8_t* TSrgbTransform::PrepareRaster(TBitmap& raster) const {
  if (raster.Empty() || fSpace == TProfileSpace::psCMYK) return nullptr;
  if (raster.PixelFormat() != TPixelFormat::pf24bit) raster.SetPixelFormat(TPixelFormat::pf24bit);
  return raster.ScanLine(0);  // a shared buffer becomes private here, before any row is written
}

void TSrgbTransform::ConvertRasterSingleThreaded(TBitmap& raster) const {
  if (uint8_t* top = PrepareRaster(raster)) ConvertPixels(top, raster.Stride(), raster.Width(), raster.Height());
}

void TSrgbTransform::ConvertRaster(TBitmap& raster) const {
  uint8_t* const top = PrepareRaster(raster);
  if (!top) return;
  const int32_t width = raster.Width(), height = raster.Height();
  const size_t stride = raster.Stride();
  const int64_t pixels = int64_t{width} * height;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto bands = static_cast<int32_t>(
      std::clamp<int64_t>(std::min<int64_t>(pixels / kPixelsPerBand, cores), 1, std::min(height, 8)));
  const int32_t rows = (height + bands - 1) / bands;
  auto band = [=, this](int32_t first) {
    ConvertPixels(top + static_cast<size_t>(first) * stride, stride, width, std::min(rows, height - first));
  };
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<size_t>(bands));
  for (int32_t first = rows; first < height; first += rows) {
    try {
      helpers.emplace_back(band, first);
    } catch (const std::system_error&) {
      band(first);  // no thread to be had: this one does it
    }
  }
  band(0);
  for (std::thread& t : helpers) t.join();
}

void TSrgbTransform::ConvertRow(uint8_t* cmyk, uint8_t* bgr, uint32_t width, bool inverted) const {
  if (fSpace != TProfileSpace::psCMYK) return;
  if (inverted)
    for (size_t i = 0; i < size_t{width} * 4; ++i) cmyk[i] = static_cast<uint8_t>(cmyk[i] ^ 0xFF);
  cmsDoTransform(static_cast<cmsHTRANSFORM>(fTransform), cmyk, bgr, width);
}

const std::vector<uint8_t>& SrgbProfileBytes() {
  static const std::vector<uint8_t> bytes = [] {
    TProfileHandle srgb(NewSrgb());
    cmsUInt32Number size = 0;
    std::vector<uint8_t> out;
    if (srgb.h && cmsSaveProfileToMem(srgb.h, nullptr, &size) && size) {
      out.resize(size);
      if (!cmsSaveProfileToMem(srgb.h, out.data(), &size)) out.clear();
    }
    // The header's creation time (six big-endian numbers at byte 24) is the
    // moment of the call; a fixed one keeps every output file reproducible.
    static constexpr uint8_t kCreated[12] = {0x07, 0xE8, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};  // 2024-01-01 00:00:00
    if (out.size() >= 36) std::copy(std::begin(kCreated), std::end(kCreated), out.begin() + 24);
    return out;
  }();
  return bytes;
}

void LabToSrgb16(const double* lab, uint16_t* rgb, size_t count) {
  // One transform for the process: it keeps no cache (kFlags), so threads
  // may share it.
  static const TTransformHandle transform = [] {
    TProfileHandle labProfile(cmsCreateLab4Profile(nullptr));  // D50
    TProfileHandle srgb(NewSrgb());
    if (!labProfile.h || !srgb.h) return TTransformHandle(nullptr);
    return TTransformHandle(
        cmsCreateTransform(labProfile.h, TYPE_Lab_DBL, srgb.h, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, kFlags));
  }();
  if (!transform.h) throw EColorConversionError(msg::kNoConverter);
  constexpr size_t kChunk = 1u << 16;
  while (count > 0) {
    const size_t n = std::min(count, kChunk);
    cmsDoTransform(transform.h, lab, rgb, static_cast<cmsUInt32Number>(n));
    lab += 3 * n;
    rgb += 3 * n;
    count -= n;
  }
}

}  // namespace kelprix
