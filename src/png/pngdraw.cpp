// Drawing a decoded PNG onto a 24 or 32-bit raster, by its transparency kind,
// and copying it to other pictures.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/compose.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "png/png_p.h"
#include "png/pngcodec.h"

namespace kelprix {

namespace {

// Index of pixel x in a stored row of 1, 4 or 8 bits per pixel.
inline unsigned StoredIndex(const uint8_t* row, uint32_t x, unsigned bits) {
  switch (bits) {
    case 1:
      return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4:
      return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
    default:
      return row[x];
  }
}

// Which stored pixels a tRNS key makes transparent, decided on the samples
// themselves: 16-bit keys compare all 16 bits (high byte in the store, low
// byte in LowBytes), and a key outside the depth's range matches nothing.
struct TKey {
  bool valid = false;
  unsigned index = 0;          // gray: the stored index (or high byte)
  uint8_t low[3] = {0, 0, 0};  // 16-bit: the stored low bytes (blue, green, red order for RGB)
  uint8_t bgr[3] = {0, 0, 0};  // RGB: the stored blue, green, red
};

TKey MakeKey(const TChunkIHDR& header, const TChunktRNS& trns) {
  TKey key;
  const uint8_t* p = trns.Payload();
  const uint8_t depth = header.BitDepth();
  const auto& g = header.DecodeGamma();
  if (header.ColorType() == kPngGray && trns.PayloadSize() >= 2) {
    const unsigned v = png::BE16(p);
    if (depth == 16) {
      key.valid = true;
      key.index = v >> 8;
      key.low[0] = static_cast<uint8_t>(v);
    } else if (v < (1u << depth)) {
      key.valid = true;
      key.index = depth == 2 ? v * 5 : v;
    }
  } else if (header.ColorType() == kPngRGB && trns.PayloadSize() >= 6) {
    const unsigned r = png::BE16(p), gr = png::BE16(p + 2), b = png::BE16(p + 4);
    if (depth == 16) {
      key.valid = true;
      key.bgr[0] = g[b >> 8], key.bgr[1] = g[gr >> 8], key.bgr[2] = g[r >> 8];
      key.low[0] = g[b & 0xFF], key.low[1] = g[gr & 0xFF], key.low[2] = g[r & 0xFF];
    } else if (r < 256 && gr < 256 && b < 256) {
      key.valid = true;
      key.bgr[0] = g[b], key.bgr[1] = g[gr], key.bgr[2] = g[r];
    }
  }
  return key;
}

// One source row as blue, green, red plus alpha per pixel.
class TRowSource {
 public:
  TRowSource(const TPNGObject& png, TTransparencyKind kind) : fHeader(png.HeaderChunk()), fKind(kind) {
    const uint32_t w = fHeader.Width();
    fTrns = png.Chunks().FirstOfClass<TChunktRNS>();
    fPlte = png.Chunks().FirstOfClass<TChunkPLTE>();
    if (fTrns && kind == TTransparencyKind::tkColorKey) fKey = MakeKey(fHeader, *fTrns);
    fColors.resize(size_t{w} * 3);
    fAlpha.resize(w);
    // Colour table padded to 256 entries: indices beyond the used ones are black.
    const TPngColorTable& table = fHeader.ColorTable();
    for (unsigned i = 0; i < table.colorsUsed; ++i) fTable[i] = table.entries[i];
  }

  // Fills the row buffers for picture row y; returns them through the out-parameters.
  void Row(uint32_t y, const uint8_t*& colors, const uint8_t*& alpha);

 private:
  const TChunkIHDR& fHeader;
  TTransparencyKind fKind;
  const TChunktRNS* fTrns = nullptr;
  const TChunkPLTE* fPlte = nullptr;
  TKey fKey;
  TRGBQuad fTable[256] = {};
  std::vector<uint8_t> fColors;
  std::vector<uint8_t> fAlpha;
};

void TRowSource::Row(uint32_t y, const uint8_t*& colors, const uint8_t*& alpha) {
  const uint32_t w = fHeader.Width();
  const uint8_t* src = fHeader.PixelRow(y);
  uint8_t* c = fColors.data();
  uint8_t* a = fAlpha.data();
  switch (fHeader.ColorType()) {
    case kPngRGBA:
      colors = src;
      alpha = fHeader.AlphaRow(y);
      return;
    case kPngGrayAlpha:
      // The stored gray byte itself, not its palette colour.
      for (uint32_t x = 0; x < w; ++x) c[3 * x] = c[3 * x + 1] = c[3 * x + 2] = src[x];
      colors = c;
      alpha = fHeader.AlphaRow(y);
      return;
    case kPngPalette: {
      const unsigned bits = fHeader.StoreBits();
      const uint32_t entries = fPlte ? fPlte->EntryCount() : 0;
      const bool strict = fKind == TTransparencyKind::tkAlpha;
      const auto& entryAlpha = fTrns->EntryAlpha();
      for (uint32_t x = 0; x < w; ++x) {
        const unsigned i = StoredIndex(src, x, bits);
        if (strict && i >= entries) throw EPngError(msg::kPngNoSuchPaletteEntry);
        const TRGBQuad& q = fTable[i];
        c[3 * x] = q.rgbBlue, c[3 * x + 1] = q.rgbGreen, c[3 * x + 2] = q.rgbRed;
        a[x] = entryAlpha[i];
      }
      break;
    }
    case kPngGray: {
      const unsigned bits = fHeader.StoreBits();
      const uint8_t* low = fHeader.LowByteRow(y);
      for (uint32_t x = 0; x < w; ++x) {
        const unsigned i = StoredIndex(src, x, bits);
        const TRGBQuad& q = fTable[i];
        c[3 * x] = q.rgbBlue, c[3 * x + 1] = q.rgbGreen, c[3 * x + 2] = q.rgbRed;
        const bool keyed = fKey.valid && i == fKey.index && (!low || low[x] == fKey.low[0]);
        a[x] = keyed ? 0 : 255;
      }
      break;
    }
    case kPngRGB: {
      const uint8_t* low = fHeader.LowByteRow(y);
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* s = src + size_t{x} * 3;
        bool keyed = fKey.valid && s[0] == fKey.bgr[0] && s[1] == fKey.bgr[1] && s[2] == fKey.bgr[2];
        if (keyed && low) {
          const uint8_t* l = low + size_t{x} * 3;
          keyed = l[0] == fKey.low[0] && l[1] == fKey.low[1] && l[2] == fKey.low[2];
        }
        a[x] = keyed ? 0 : 255;
      }
      colors = src;
      alpha = a;
      return;
    }
    default:
      std::memset(a, 255, w);
  }
  colors = c;
  alpha = a;
}

}  // namespace

TTransparencyKind TPNGObject::TransparencyKind() const {
  const auto* header = dynamic_cast<const TChunkIHDR*>(fChunks.Item(0));
  if (!header) return TTransparencyKind::tkNone;
  const TChunktRNS* trns = fChunks.FirstOfClass<TChunktRNS>();
  switch (header->ColorType()) {
    case kPngGray:
    case kPngRGB:
      return trns ? TTransparencyKind::tkColorKey : TTransparencyKind::tkNone;
    case kPngPalette:
      if (!trns) return TTransparencyKind::tkNone;
      return trns->IsColorKey() ? TTransparencyKind::tkColorKey : TTransparencyKind::tkAlpha;
    case kPngGrayAlpha:
    case kPngRGBA:
      return TTransparencyKind::tkAlpha;
    default:
      return TTransparencyKind::tkNone;
  }
}

uint32_t TPNGObject::TransparentKeyColor() const {
  const auto* header = dynamic_cast<const TChunkIHDR*>(fChunks.Item(0));
  const TChunktRNS* trns = fChunks.FirstOfClass<TChunktRNS>();
  if (!header || !trns) return 0;
  // The payload's bytes as the 256 entries hold them (255 past its end).
  const auto& p = trns->EntryAlpha();
  auto rgb = [](unsigned r, unsigned g, unsigned b) { return (r << 16) | (g << 8) | b; };
  switch (header->ColorType()) {
    case kPngGray: {
      const unsigned v = header->ColorTable().entries[p[1]].rgbRed;
      return rgb(v, v, v);
    }
    case kPngRGB:
      return rgb(fGammaMap[p[1]], fGammaMap[p[3]], fGammaMap[p[5]]);
    case kPngPalette:
      for (uint32_t i = 0; i < trns->PayloadSize(); ++i)
        if (trns->EntryAlpha()[i] == 0) {
          const TRGBQuad& q = header->ColorTable().entries[i];
          return rgb(q.rgbRed, q.rgbGreen, q.rgbBlue);
        }
      return 0;
    default:
      return 0;
  }
}

void TPNGObject::Draw(TCanvas& canvas, const TRect& rect) const {
  if (Empty()) return;
  const auto* header = dynamic_cast<const TChunkIHDR*>(fChunks.Item(0));
  if (!header || !header->HasPixels()) return;
  TRect r = rect;
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  if (r.Width() == 0 || r.Height() == 0) return;

  const TTransparencyKind kind = TransparencyKind();
  std::optional<TRowSource> source;
  if (kind != TTransparencyKind::tkNone) source.emplace(*this, kind);
  // A PNG states its transparency: alpha 0 is transparent even where every
  // pixel has it (unlike the padding byte of 32-bit BMP and Targa pixels).
  if (!source) {
    // The store is a raster with the picture's palette: it draws itself (and
    // an unscaled 24-bit store is shared with the target, not copied).
    header->PixelStore().Draw(canvas, r);
    return;
  }

  TBitmap& target = canvas.Target();
  const unsigned tbits = target.BitsPerPixel();
  if (tbits != 24 && tbits != 32) throw EInvalidGraphic(msg::kInvalidPixelFormat);
  const size_t tbpp = tbits / 8;
  const auto w = static_cast<int32_t>(header->Width()), h = static_cast<int32_t>(header->Height());
  const int32_t x0 = std::max(0, r.left), x1 = std::min(target.Width(), r.right);
  const int32_t y0 = std::max(0, r.top), y1 = std::min(target.Height(), r.bottom);
  if (x0 >= x1 || y0 >= y1) return;

  const bool scaled = r.Width() != w || r.Height() != h;
  std::vector<int32_t> columns(static_cast<size_t>(x1 - x0));
  for (int32_t x = x0; x < x1; ++x)
    columns[static_cast<size_t>(x - x0)] =
        scaled ? static_cast<int32_t>(static_cast<int64_t>(x - r.left) * w / r.Width()) : x - r.left;

  int32_t lastRow = -1;
  const uint8_t* colors = nullptr;
  const uint8_t* alpha = nullptr;
  for (int32_t y = y0; y < y1; ++y) {
    const auto sy = scaled ? static_cast<int32_t>(static_cast<int64_t>(y - r.top) * h / r.Height()) : y - r.top;
    if (sy != lastRow) {
      source->Row(static_cast<uint32_t>(sy), colors, alpha);
      lastRow = sy;
    }
    uint8_t* dst = target.ScanLine(y) + static_cast<size_t>(x0) * tbpp;
    if (!scaled) {
      const auto first = static_cast<size_t>(x0 - r.left);
      const uint8_t* s = colors + first * 3;
      const uint8_t* a = alpha + first;
      for (int32_t n = x1 - x0; n > 0; --n, dst += tbpp, s += 3) ComposeStraight(dst, s, *a++);
      continue;
    }
    for (int32_t x = x0; x < x1; ++x, dst += tbpp) {
      const auto sx = static_cast<size_t>(columns[static_cast<size_t>(x - x0)]);
      ComposeStraight(dst, colors + sx * 3, alpha[sx]);
    }
  }
}

void TPNGObject::Assign(const TGraphic& source) {
  if (const auto* png = dynamic_cast<const TPNGObject*>(&source)) {
    CopyFromObject(*png);
    return;
  }
  TGraphic::Assign(source);
}

bool TPNGObject::AssignTo(TGraphic& dest) const {
  if (auto* png = dynamic_cast<TPNGObject*>(&dest)) {
    png->CopyFromObject(*this);
    return true;
  }
  auto* raster = dynamic_cast<TBitmap*>(&dest);
  if (!raster) return false;
  const TChunkIHDR& header = HeaderChunk();
  const bool indexed = TransparencyKind() != TTransparencyKind::tkAlpha &&
                       (header.ColorType() == kPngPalette || (header.ColorType() == kPngGray && header.BitDepth() < 8));
  if (indexed) {
    // Same packing and palette: the raster takes the store as it is.
    raster->Assign(header.PixelStore());
    return true;
  }
  TBitmap drawn;
  drawn.SetPixelFormat(TPixelFormat::pf24bit);
  drawn.SetSize(Width(), Height());
  TCanvas canvas(drawn);
  canvas.Draw(0, 0, *this);
  raster->Assign(drawn);
  return true;
}

}  // namespace kelprix
