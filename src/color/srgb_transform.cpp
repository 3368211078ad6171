#include "color/srgb_transform.h"

#include <lcms2.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/bitmap.h"
#include "platform/messages.h"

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

}  // namespace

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
  }
}

TSrgbTransform::~TSrgbTransform() {
  if (fTransform) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(fTransform));
}

void TSrgbTransform::ConvertRows(TBitmap& raster, int32_t first, int32_t count) const {
  if (count <= 0) return;
  const auto width = static_cast<size_t>(raster.Width());
  if (fSpace == TProfileSpace::psGray) {
    const auto& [tb, tg, tr] = fGrayTables;
    for (int32_t y = first; y < first + count; ++y) {
      uint8_t* p = raster.ScanLine(y);
      for (size_t x = 0; x < width; ++x, p += 3) {
        p[0] = tb[p[0]];
        p[1] = tg[p[1]];
        p[2] = tr[p[2]];
      }
    }
    return;
  }
  // Rows lie top-down in memory at a fixed stride: one call for the band.
  uint8_t* top = raster.ScanLine(first);
  const auto stride = static_cast<cmsUInt32Number>(raster.Stride());
  cmsDoTransformLineStride(static_cast<cmsHTRANSFORM>(fTransform), top, top, static_cast<cmsUInt32Number>(width),
                           static_cast<cmsUInt32Number>(count), stride, stride, 0, 0);
}

void TSrgbTransform::ConvertRasterSingleThreaded(TBitmap& raster) const {
  if (raster.Empty() || fSpace == TProfileSpace::psCMYK) return;
  if (raster.PixelFormat() != TPixelFormat::pf24bit) raster.SetPixelFormat(TPixelFormat::pf24bit);
  raster.ScanLine(0);  // a shared buffer becomes private before any band writes
  ConvertRows(raster, 0, raster.Height());
}

void TSrgbTransform::ConvertRaster(TBitmap& raster) const {
  if (raster.Empty() || fSpace == TProfileSpace::psCMYK) return;
  if (raster.PixelFormat() != TPixelFormat::pf24bit) raster.SetPixelFormat(TPixelFormat::pf24bit);
  const int32_t height = raster.Height();
  const int64_t pixels = int64_t{raster.Width()} * height;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto bands = static_cast<int32_t>(
      std::clamp<int64_t>(std::min<int64_t>(pixels / kPixelsPerBand, cores), 1, std::min(height, 8)));
  raster.ScanLine(0);  // a shared buffer becomes private here, not in the bands
  if (bands == 1) {
    ConvertRows(raster, 0, height);
    return;
  }
  const int32_t rows = (height + bands - 1) / bands;
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<size_t>(bands));
  for (int32_t first = rows; first < height; first += rows) {
    const int32_t count = std::min(rows, height - first);
    try {
      helpers.emplace_back([this, &raster, first, count] { ConvertRows(raster, first, count); });
    } catch (const std::system_error&) {
      ConvertRows(raster, first, count);  // no thread to be had: this one does it
    }
  }
  ConvertRows(raster, 0, std::min(rows, height));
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

}  // namespace kelprix
