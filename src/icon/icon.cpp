#include "icon/icon.h"

#include <algorithm>
#include <cstring>

#include "bmp/dib_p.h"
#include "platform/compose.h"
#include "platform/cursor.h"
#include "platform/embedded.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

struct TIcon::TImage {
  int32_t width = 0;
  int32_t height = 0;
  // Bitmap entries: colour in 32 bits (fourth byte = alpha when useAlpha), and
  // one byte per pixel that is 1 where the AND mask makes the pixel transparent.
  TBitmap color;
  std::vector<uint8_t> transparent;
  bool useAlpha = false;
  // PNG entries: the decoded picture, which draws itself.
  std::unique_ptr<TGraphic> embedded;
  // The file as loaded, for SaveToStream.
  std::vector<uint8_t> fileBytes;
};

namespace {

constexpr uint16_t kTypeIcon = 1;
constexpr uint16_t kTypeCursor = 2;
constexpr size_t kDirEntrySize = 16;
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

struct TEntry {
  uint32_t width;  // 0 in the directory means 256
  uint32_t height;
  uint32_t bits;
  uint32_t offset;
  uint32_t size;
};

// Depth of an entry: the directory's bit count when it gives one, else taken
// from the image's own header, else from the colour count.
uint32_t EntryBits(TByteCursor& cursor, uint32_t dirBits, uint32_t colorCount, uint32_t offset) {
  if (dirBits != 0) return dirBits;
  if (offset <= cursor.Size() && cursor.Size() - offset >= 16) {
    cursor.Seek(offset);
    const uint8_t* p = cursor.Peek(16);
    if (std::memcmp(p, kPngSignature, 8) == 0) return 32;
    return static_cast<uint32_t>(p[14] | (p[15] << 8));
  }
  if (colorCount == 0) return 8;
  uint32_t bits = 1;
  while ((1u << bits) < colorCount && bits < 8) ++bits;
  return bits;
}

void DecodeBitmapEntry(TByteCursor& cursor, TIcon::TImage& img) {
  dib::THeader h = dib::ReadHeader(cursor);
  // The header's height covers the colour rows and the AND mask rows.
  const int32_t rows = std::max(1, h.height / 2);
  const TPaletteEntries palette = dib::ReadPalette(cursor, h, dib::PaletteCountFromHeader(h));
  h.topDown = false;
  TBitmap colors;
  dib::DecodePixels(cursor, h, palette, rows, colors);
  img.useAlpha = false;
  if (h.bitCount == 32) {
    // Alpha counts only when some pixel uses it; all-zero alpha means the
    // mask decides, as in icons from before alpha channels.
    for (int32_t y = 0; y < rows && !img.useAlpha; ++y) {
      const uint8_t* row = colors.ScanLine(y);
      for (int32_t x = 0; x < h.width; ++x)
        if (row[x * 4 + 3] != 0) {
          img.useAlpha = true;
          break;
        }
    }
  }
  colors.SetPixelFormat(TPixelFormat::pf32bit);
  img.width = h.width;
  img.height = rows;
  img.transparent.assign(static_cast<size_t>(h.width) * static_cast<size_t>(rows), 0);
  // The AND mask: 1 bit per pixel, rows bottom-up, padded to 4 bytes. Icons
  // with an alpha channel may leave it out; a missing mask means opaque.
  const auto maskStride = static_cast<size_t>(RowBytes(static_cast<uint64_t>(h.width), 1, 4));
  if (cursor.Remaining() >= maskStride * static_cast<size_t>(rows)) {
    for (int32_t r = 0; r < rows; ++r) {
      const uint8_t* bits = cursor.Take(maskStride);
      uint8_t* out = img.transparent.data() + static_cast<size_t>(rows - 1 - r) * static_cast<size_t>(h.width);
      for (int32_t x = 0; x < h.width; ++x) out[x] = (bits[x >> 3] >> (7 - (x & 7))) & 1;
    }
  }
  img.color = std::move(colors);
}

}  // namespace

const TGraphicClass& TIcon::StaticClass() {
  static const TGraphicClass cls{"TIcon", &TGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TIcon>(); }};
  return cls;
}

TIcon::TIcon() : fImage(std::make_shared<TImage>()) {}
TIcon::TIcon(const TIcon& other) : TGraphic(), fImage(other.fImage) {}
TIcon::~TIcon() = default;

int32_t TIcon::Width() const { return fImage->width; }
int32_t TIcon::Height() const { return fImage->height; }
bool TIcon::Empty() const { return fImage->width == 0 || fImage->height == 0; }

void TIcon::LoadFromStream(TStream& stream) {
  TByteCursor cursor(stream);
  const uint16_t reserved = cursor.U16LE();
  const uint16_t type = cursor.U16LE();
  const uint16_t count = cursor.U16LE();
  if (reserved != 0 || (type != kTypeIcon && type != kTypeCursor)) throw EInvalidGraphic(msg::kIconInvalid);
  if (count == 0) throw EInvalidGraphic(msg::kIconNoImages);
  cursor.Require(static_cast<uint64_t>(count) * kDirEntrySize);

  std::vector<TEntry> entries;
  for (uint16_t i = 0; i < count; ++i) {
    cursor.Seek(6 + static_cast<uint64_t>(i) * kDirEntrySize);
    const uint8_t* e = cursor.Take(kDirEntrySize);
    TEntry entry{};
    entry.width = e[0] ? e[0] : 256;
    entry.height = e[1] ? e[1] : 256;
    const uint32_t colorCount = e[2];
    const uint32_t dirBits = type == kTypeIcon ? static_cast<uint32_t>(e[6] | (e[7] << 8)) : 0;
    entry.size = static_cast<uint32_t>(e[8] | (e[9] << 8) | (e[10] << 16)) | (static_cast<uint32_t>(e[11]) << 24);
    entry.offset = static_cast<uint32_t>(e[12] | (e[13] << 8) | (e[14] << 16)) | (static_cast<uint32_t>(e[15]) << 24);
    entry.bits = EntryBits(cursor, dirBits, colorCount, entry.offset);
    entries.push_back(entry);
  }
  const TEntry best = *std::max_element(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
    const uint64_t areaA = uint64_t{a.width} * a.height, areaB = uint64_t{b.width} * b.height;
    return areaA != areaB ? areaA < areaB : a.bits < b.bits;
  });

  auto img = std::make_shared<TImage>();
  cursor.Seek(std::min<uint64_t>(best.offset, cursor.Size()));
  if (best.offset > cursor.Size()) cursor.Require(best.offset - cursor.Offset());
  if (cursor.Remaining() >= 8 && std::memcmp(cursor.Peek(8), kPngSignature, 8) == 0) {
    // The directory's size is the only bound a PNG entry has; a bogus one
    // falls back to the rest of the file.
    const uint64_t length = best.size && best.size <= cursor.Remaining() ? best.size : cursor.Remaining();
    const uint8_t* data = cursor.Take(static_cast<size_t>(length));
    TReadOnlyMemoryStream png({data, static_cast<size_t>(length)});
    img->embedded = CreateEmbeddedGraphic("png", "icon");
    img->embedded->LoadFromStream(png);
    img->width = img->embedded->Width();
    img->height = img->embedded->Height();
  } else {
    DecodeBitmapEntry(cursor, *img);
  }
  cursor.Seek(0);
  img->fileBytes.resize(static_cast<size_t>(cursor.Size()));
  cursor.Read(img->fileBytes.data(), img->fileBytes.size());
  fImage = std::move(img);
  Changed();
}

void TIcon::SaveToStream(TStream& stream) const { stream.WriteBuffer(fImage->fileBytes); }

void TIcon::Assign(const TGraphic& source) {
  if (const auto* icon = dynamic_cast<const TIcon*>(&source)) {
    fImage = icon->fImage;
    Changed();
    return;
  }
  TGraphic::Assign(source);
}

void TIcon::Draw(TCanvas& canvas, const TRect& rect) const {
  const TImage& img = *fImage;
  if (img.embedded) {
    img.embedded->Draw(canvas, rect);
    return;
  }
  if (Empty() || rect.Width() <= 0 || rect.Height() <= 0) return;
  TBitmap& target = canvas.Target();
  const unsigned tbits = target.BitsPerPixel();
  if (tbits != 24 && tbits != 32) throw EInvalidGraphic(msg::kInvalidPixelFormat);
  const size_t tbpp = tbits / 8;
  const int32_t x0 = std::max(0, rect.left), x1 = std::min(target.Width(), rect.right);
  const int32_t y0 = std::max(0, rect.top), y1 = std::min(target.Height(), rect.bottom);
  for (int32_t y = y0; y < y1; ++y) {
    const auto sy = static_cast<int32_t>(static_cast<int64_t>(y - rect.top) * img.height / rect.Height());
    const uint8_t* src = img.color.ScanLine(sy);
    const uint8_t* mask = img.transparent.data() + static_cast<size_t>(sy) * static_cast<size_t>(img.width);
    uint8_t* dst = target.ScanLine(y);
    for (int32_t x = x0; x < x1; ++x) {
      const auto sx = static_cast<int32_t>(static_cast<int64_t>(x - rect.left) * img.width / rect.Width());
      const uint8_t* s = src + static_cast<size_t>(sx) * 4;
      uint8_t* d = dst + static_cast<size_t>(x) * tbpp;
      if (img.useAlpha)
        ComposeStraight(d, s, s[3]);
      else if (!mask[sx])
        std::memcpy(d, s, 3);
    }
  }
}

}  // namespace kelprix
