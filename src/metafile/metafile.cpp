/*
 * Keeps a metafile as its raw bytes plus the header facts that mf::ReadMetafileInfo reads, in one
 * block shared by copies and by Assign. Drawing plays the records onto an ARGB surface, as EMF or
 * WMF according to the header. The surface is the size of the part of the rectangle that lies
 * inside the target, and is then composed over a 24 or 32-bit target.
 */
#include "metafile/metafile.h"

#include <algorithm>
#include <cstring>

#include "metafile/metafile_p.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

// Never changed once published: LoadFromStream fills a new block and swaps it in, so pictures
// still sharing the old block keep their bytes.
struct TMetafile::TData {
  std::vector<uint8_t> bytes;
  mf::TMetafileInfo info;
};

namespace {

// These release the surface and context through the Cairo table on every way out of Draw,
// including an exception from a player.
struct TSurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct TContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

}  // namespace

const TGraphicClass& TMetafile::StaticClass() {
  static const TGraphicClass cls{"TMetafile", &TGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TMetafile>(); }};
  return cls;
}

TMetafile::TMetafile() : fData(std::make_shared<TData>()) {}
TMetafile::TMetafile(const TMetafile& other) : TGraphic(), fData(other.fData) {}
TMetafile::~TMetafile() = default;

int32_t TMetafile::Width() const { return fData->info.width; }
int32_t TMetafile::Height() const { return fData->info.height; }
bool TMetafile::Empty() const { return fData->bytes.empty(); }
bool TMetafile::Enhanced() const { return fData->info.enhanced; }

void TMetafile::LoadFromStream(TStream& stream) {
  auto data = std::make_shared<TData>();
  // Takes the bytes from the position to the end, and a position past the end gives zero. Where
  // size_t is narrower than 64 bits, an oversized stream is refused rather than truncated.
  const int64_t left = std::max<int64_t>(stream.Size() - stream.Position(), 0);
  if (static_cast<uint64_t>(left) > SIZE_MAX) throw EInvalidGraphic(msg::kMetafileInvalid);
  data->bytes.resize(static_cast<size_t>(left));
  // Trimmed to what Read returned, in case the stream delivers less than its size announced.
  data->bytes.resize(stream.Read(data->bytes.data(), data->bytes.size()));
  // Runs before fData is replaced, which is how a failure leaves the picture as it was.
  data->info = mf::ReadMetafileInfo(data->bytes);
  fData = std::move(data);
  Changed();
}

void TMetafile::SaveToStream(TStream& stream) const { stream.WriteBuffer(fData->bytes); }

void TMetafile::Assign(const TGraphic& source) {
  if (const auto* other = dynamic_cast<const TMetafile*>(&source)) {
    fData = other->fData;
    Changed();
    return;
  }
  TGraphic::Assign(source);
}

void TMetafile::Draw(TCanvas& canvas, const TRect& rect) const {
  TBitmap& target = canvas.Target();
  if (Empty() || rect.Width() <= 0 || rect.Height() <= 0) return;
  const unsigned bits = target.BitsPerPixel();
  if (bits != 24 && bits != 32) throw EInvalidGraphic(msg::kInvalidPixelFormat);
  // Only the part of the rectangle inside the target is rendered.
  const int32_t x0 = std::max(0, rect.left), x1 = std::min(target.Width(), rect.right);
  const int32_t y0 = std::max(0, rect.top), y1 = std::min(target.Height(), rect.bottom);
  if (x0 >= x1 || y0 >= y1) return;
  CheckRasterSize(x1 - x0, y1 - y0);
  std::unique_ptr<cairo_surface_t, TSurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, x1 - x0, y1 - y0));
  // If Cairo could not create the surface, the target is left untouched and nothing is raised.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return;
  // The players draw with (0, 0) at the rectangle's corner, which may lie
  // outside the target.
  cairo_surface_set_device_offset(surface.get(), rect.left - x0, rect.top - y0);
  {
    std::unique_ptr<cairo_t, TContextDeleter> cr(cairo_create(surface.get()));
    const mf::TMetafileInfo& info = fData->info;
    if (info.enhanced)
      mf::PlayEmf(fData->bytes, info, cr.get(), rect.Width(), rect.Height());
    else
      mf::PlayWmf(fData->bytes, info, cr.get(), rect.Width(), rect.Height());
  }
  cairo_surface_flush(surface.get());
  // Compose the premultiplied surface over the target.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  // This is 3 or 4; in a 32-bit target the fourth byte of each pixel is left as it was.
  const size_t bpp = bits / 8;
  for (int32_t y = y0; y < y1; ++y) {
    const auto* src = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y - y0) * stride);
    uint8_t* dst = target.ScanLine(y) + static_cast<size_t>(x0) * bpp;
    for (int32_t x = 0; x < x1 - x0; ++x, dst += bpp) {
      // In Cairo's ARGB32 word, alpha is in the top byte, followed by red, green and blue; the
      // target bytes run blue, green, red.
      const uint32_t p = src[x];
      const unsigned a = p >> 24;
      if (a == 0) continue;
      const unsigned keep = 255 - a;
      // The result is the premultiplied colour plus the target scaled by 255 - alpha, rounded.
      // Half-transparent red (a = 128, red 128) over white gives red 128 + 127 = 255, and green
      // and blue 0 + 127 = 127. The sum never passes 255, because each component is at most alpha.
      dst[0] = static_cast<uint8_t>((p & 0xFF) + (dst[0] * keep + 127) / 255);
      dst[1] = static_cast<uint8_t>(((p >> 8) & 0xFF) + (dst[1] * keep + 127) / 255);
      dst[2] = static_cast<uint8_t>(((p >> 16) & 0xFF) + (dst[2] * keep + 127) / 255);
    }
  }
}

}  // namespace kelprix
