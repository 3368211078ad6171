// The PNG object, its chunk list and every chunk class but the image data
// (pngdecode.cpp) and drawing (pngdraw.cpp).
#include <algorithm>
#include <cmath>
#include <string>
#include <typeinfo>

#include "formats/readerbase.h"
#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "png/png_p.h"
#include "png/pngcodec.h"

namespace kelprix {

using png::BE16;
using png::BE32;
using png::SameType;

namespace png {

uint64_t PackedRowBytes(uint64_t pixels, uint8_t colorType, uint8_t bitDepth) {
  const uint64_t b = pixels * bitDepth;
  switch (colorType) {
    case kPngGray:
    case kPngPalette:
      return (b + 7) / 8;
    case kPngRGB:
      return b * 3 / 8;
    case kPngGrayAlpha:
      return b * 2 / 8;
    case kPngRGBA:
      return b * 4 / 8;
    default:
      return 0;
  }
}

}  // namespace png

namespace {

// Bits per pixel of the pixel store for a colour type and depth; 0 for the
// combinations PNG does not define (they have no row converter).
unsigned StoreBitsFor(uint8_t colorType, uint8_t depth) {
  switch (colorType) {
    case kPngGray:
      if (depth == 1 || depth == 4 || depth == 8) return depth;
      if (depth == 2) return 4;
      if (depth == 16) return 8;
      return 0;
    case kPngPalette:
      if (depth == 1 || depth == 4 || depth == 8) return depth;
      if (depth == 2) return 4;
      return 0;
    case kPngGrayAlpha:
      return depth == 8 || depth == 16 ? 8 : 0;
    case kPngRGB:
    case kPngRGBA:
      return depth == 8 || depth == 16 ? 24 : 0;
    default:
      return 0;
  }
}

TPixelFormat FormatForBits(unsigned bits) {
  switch (bits) {
    case 1:
      return TPixelFormat::pf1bit;
    case 4:
      return TPixelFormat::pf4bit;
    case 8:
      return TPixelFormat::pf8bit;
    default:
      return TPixelFormat::pf24bit;
  }
}

// The registered chunk classes, in registration order.
struct TChunkClass {
  const char* type;
  std::unique_ptr<TChunk> (*create)(TPNGObject*);
};
template <class C>
std::unique_ptr<TChunk> Make(TPNGObject* owner) {
  return std::make_unique<C>(owner);
}
const TChunkClass kChunkClasses[] = {
    {"IEND", Make<TChunkIEND>}, {"IHDR", Make<TChunkIHDR>}, {"IDAT", Make<TChunkIDAT>}, {"PLTE", Make<TChunkPLTE>},
    {"gAMA", Make<TChunkgAMA>}, {"tRNS", Make<TChunktRNS>}, {"pHYs", Make<TChunkpHYs>}, {"tIME", Make<TChunktIME>},
    {"tEXt", Make<TChunktEXt>}, {"zTXt", Make<TChunkzTXt>},
};

template <class C>
const C& SameClass(const TChunk& source) {
  const auto* s = dynamic_cast<const C*>(&source);
  if (!s) throw EPngError(msg::kPngIncompatibleChunks);
  return *s;
}

}  // namespace

std::unique_ptr<TChunk> CreateChunk(const TChunkType& type, TPNGObject* owner) {
  for (const TChunkClass& c : kChunkClasses)
    if (SameType(type, c.type)) return c.create(owner);
  return std::make_unique<TChunk>(owner);
}

// ---------------------------------------------------------------------------
// TChunk

TChunk::TChunk(TPNGObject* owner) : fPayload(1, 0), fOwner(owner) {}
TChunk::~TChunk() = default;

std::unique_ptr<TChunk> TChunk::NewOfSameClass(TPNGObject* owner) const { return std::make_unique<TChunk>(owner); }

void TChunk::CopyFrom(const TChunk& source) {
  fChunkType = source.fChunkType;
  fPayload = source.fPayload;
  fPayloadSize = source.fPayloadSize;
}

void TChunk::ResizePayload(uint32_t size) {
  fPayloadSize = size;
  fPayload.assign(size_t{size} + 1, 0);
}

TChunkIHDR& TChunk::ImageHeader() const { return fOwner->HeaderChunk(); }

void TChunk::ReadFramedPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) {
  // The length was checked against the file before we got here; checking
  // again keeps this safe for any caller.
  if (uint64_t{size} + 4 > cursor.Remaining()) throw EPngUnexpectedEnd();
  ResizePayload(size);
  cursor.Read(fPayload.data(), size);
  const uint32_t stored = cursor.U32BE();
  if (png::CrcAdd(png::CrcStart(type), fPayload.data(), size) != stored) throw EPngInvalidCRC();
}

bool TChunk::ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) {
  ReadFramedPayload(cursor, type, size);
  return true;
}

// ---------------------------------------------------------------------------
// IEND

std::unique_ptr<TChunk> TChunkIEND::NewOfSameClass(TPNGObject* owner) const {
  return std::make_unique<TChunkIEND>(owner);
}

// ---------------------------------------------------------------------------
// IHDR

TChunkIHDR::~TChunkIHDR() = default;

std::unique_ptr<TChunk> TChunkIHDR::NewOfSameClass(TPNGObject* owner) const {
  return std::make_unique<TChunkIHDR>(owner);
}

void TChunkIHDR::ReadFields() {
  const uint8_t* p = Payload();
  fWidth = BE32(p);
  fHeight = BE32(p + 4);
  fBitDepth = p[8];
  fColorType = p[9];
  fCompressionMethod = p[10];
  fFilterMethod = p[11];
  fInterlaceMethod = p[12];
}

bool TChunkIHDR::ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) {
  ReadFramedPayload(cursor, type, size);
  if (PayloadSize() < 13) throw EPngInvalidIHDR();
  ReadFields();
  if (fWidth > png::kMaxSide || fHeight > png::kMaxSide) throw EPNGSizeExceeds();
  if (fCompressionMethod != 0) throw EPNGUnknownCompression();
  if (fInterlaceMethod != 0 && fInterlaceMethod != 1) throw EPNGUnknownInterlace();
  // An empty picture or a colour type / depth PNG does not define has no
  // pixels we could decode: the header itself is corrupt.
  if (fWidth == 0 || fHeight == 0 || StoreBitsFor(fColorType, fBitDepth) == 0) throw EPngInvalidIHDR();
  // Only the first header is ever decoded into: a repeated one must neither
  // change how its data is walked nor hold a second store.
  if (OwnerImage()->Chunks().Item(0) != this) return true;
  // Before the store is allocated: the image data present in the file must
  // be able to fill it. A file of a few dozen bytes whose header claims
  // 16000 x 16000 pixels fails here rather than holding 768 MB of nothing;
  // data that ends after real rows passes and keeps its rows.
  const uint64_t needed = png::FilteredImageBytes(fWidth, fHeight, fColorType, fBitDepth, fInterlaceMethod == 1);
  const uint64_t enough = needed / kDeflateMaxExpansion + (needed % kDeflateMaxExpansion != 0 ? 1 : 0);
  const png::TImageDataScan data = png::ScanImageData(cursor, enough);
  if (data.endsWithoutData) throw EPNGNoImageData();
  if (!CompressedDataCanFill(data.bytes, needed, kDeflateMaxExpansion)) throw EPngUnexpectedEnd();
  OwnerImage()->fDecodeInterlace = fInterlaceMethod;
  AllocatePixelStore();
  return true;
}

void TChunkIHDR::FreePixelStore() {
  fPixels = TBitmap();
  fAlpha = {};
  fLowBytes = {};
}

void TChunkIHDR::AllocatePixelStore() {
  FreePixelStore();
  fColorTable = {};
  fUsesPalette = fColorType == kPngGray || fColorType == kPngPalette || fColorType == kPngGrayAlpha;
  fStoreBits = StoreBitsFor(fColorType, fBitDepth);
  const auto w = static_cast<int32_t>(fWidth), h = static_cast<int32_t>(fHeight);
  CheckRasterSize(w, h);
  fPixels.SetPixelFormat(FormatForBits(fStoreBits));
  // Stores of whole bytes per pixel get every row written by the decoder (or
  // whitened after a failure): no white fill first.
  if (fStoreBits >= 8) {
    const size_t stride = static_cast<size_t>(RowBytes(fWidth, fStoreBits, 4));
    const png::TInPlaceLayout layout =
        png::InPlaceLayout(fWidth, fHeight, fColorType, fBitDepth, fInterlaceMethod == 1, fStoreBits, stride);
    fPixels.SetSizeForOverwrite(w, h, layout.use ? layout.scratch : 0);
  } else {
    fPixels.SetSize(w, h);
  }
  if (fColorType == kPngGrayAlpha || fColorType == kPngRGBA) fAlpha.assign(size_t{fWidth} * fHeight, 0);
  if (fBitDepth == 16) fLowBytes.assign(Stride() * fHeight, 0);
  if (fUsesPalette) {
    std::vector<TRGBQuad> entries;
    if (fColorType == kPngPalette) {
      // A placeholder until the PLTE chunk arrives.
      const TPaletteEntries& halftone = HalftonePalette();
      entries.assign(halftone.begin(), halftone.begin() + (size_t{1} << fStoreBits));
    } else {
      entries = MakeGrayRamp(fStoreBits);
    }
    SyncColorTable(entries);
  }
}

void TChunkIHDR::ChangeStoreSize(uint32_t width, uint32_t height) {
  const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  CheckRasterSize(w, h);
  TBitmap pixels;
  pixels.SetPixelFormat(fPixels.PixelFormat());
  pixels.SetSize(w, h);
  pixels.SetPalette(fPixels.Palette());
  const uint32_t rows = std::min(height, fHeight), columns = std::min(width, fWidth);
  // The kept pixels' bytes only: the old rows' padding is no picture.
  const size_t stride = pixels.Stride(), keep = static_cast<size_t>(RowBytes(columns, fStoreBits, 1));
  std::vector<uint8_t> alpha(fAlpha.empty() ? 0 : size_t{width} * height, 255);
  std::vector<uint8_t> low(fLowBytes.empty() ? 0 : stride * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = pixels.ScanLine(static_cast<int32_t>(y));
    std::memset(row, 0, stride);
    if (y >= rows) continue;
    std::memcpy(row, PixelRow(y), keep);
    if (!alpha.empty()) std::memcpy(&alpha[size_t{y} * width], AlphaRow(y), columns);
    if (!low.empty()) std::memcpy(&low[size_t{y} * stride], LowByteRow(y), keep);
  }
  fPixels = std::move(pixels);
  fAlpha = std::move(alpha);
  fLowBytes = std::move(low);
  fWidth = width;
  fHeight = height;
}

std::vector<TRGBQuad> TChunkIHDR::MakeGrayRamp(unsigned depth) const {
  const unsigned n = depth >= 8 ? 256 : 1u << depth;
  const auto& gamma = OwnerImage()->GammaMap();
  std::vector<TRGBQuad> ramp(n);
  // 255 is a multiple of n - 1 for every n here: the division is exact.
  for (unsigned k = 0; k < n; ++k) {
    const uint8_t v = gamma[k * 255 / (n - 1)];
    ramp[k] = RGBQuad(v, v, v);
  }
  return ramp;
}

void TChunkIHDR::SyncColorTable(const std::vector<TRGBQuad>& palette) {
  const size_t n = std::min<size_t>(palette.size(), 256);
  fColorTable.colorsUsed = static_cast<uint32_t>(n);
  std::copy_n(palette.begin(), n, fColorTable.entries.begin());
  ApplyColorTable();
}

void TChunkIHDR::ApplyColorTable() {
  // The store's palette is exactly the table's used entries: indices beyond
  // them draw black.
  if (!fPixels.Empty() && fUsesPalette)
    fPixels.SetPalette(std::span<const TRGBQuad>(fColorTable.entries.data(), fColorTable.colorsUsed));
}

void TChunkIHDR::CopyFrom(const TChunk& source) {
  const TChunkIHDR& s = SameClass<TChunkIHDR>(source);
  TChunk::CopyFrom(source);
  fWidth = s.fWidth;
  fHeight = s.fHeight;
  fBitDepth = s.fBitDepth;
  fColorType = s.fColorType;
  fCompressionMethod = s.fCompressionMethod;
  fFilterMethod = s.fFilterMethod;
  fInterlaceMethod = s.fInterlaceMethod;
  fUsesPalette = s.fUsesPalette;
  fStoreBits = s.fStoreBits;
  fColorTable = s.fColorTable;
  fDecodeGamma = s.fDecodeGamma;
  // Rasters share their pixels copy-on-write; the planes are copied.
  fPixels = s.fPixels;
  fAlpha = s.fAlpha;
  fLowBytes = s.fLowBytes;
}

// ---------------------------------------------------------------------------
// IDAT: construction only; decoding is in pngdecode.cpp.

std::unique_ptr<TChunk> TChunkIDAT::NewOfSameClass(TPNGObject* owner) const {
  return std::make_unique<TChunkIDAT>(owner);
}

// ---------------------------------------------------------------------------
// PLTE

std::unique_ptr<TChunk> TChunkPLTE::NewOfSameClass(TPNGObject* owner) const {
  return std::make_unique<TChunkPLTE>(owner);
}

void TChunkPLTE::CopyFrom(const TChunk& source) {
  const TChunkPLTE& s = SameClass<TChunkPLTE>(source);
  TChunk::CopyFrom(source);
  fEntryCount = s.fEntryCount;
}

bool TChunkPLTE::ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) {
  ReadFramedPayload(cursor, type, size);
  if (PayloadSize() % 3 != 0 || PayloadSize() > 256 * 3) throw EPNGInvalidPalette();
  fEntryCount = PayloadSize() / 3;
  const auto& gamma = OwnerImage()->GammaMap();
  std::vector<TRGBQuad> entries(fEntryCount);
  const uint8_t* p = Payload();
  for (uint32_t i = 0; i < fEntryCount; ++i, p += 3) entries[i] = RGBQuad(gamma[p[0]], gamma[p[1]], gamma[p[2]]);
  // Gray pictures keep their ramp: a palette there is at most a suggestion
  // for displays with few colours.
  TChunkIHDR& header = ImageHeader();
  if (header.ColorType() == kPngPalette) header.SyncColorTable(entries);
  return true;
}

uint32_t TChunkPLTE::EntryColor(uint32_t i) const {
  if (i >= fEntryCount) throw EPngError(msg::kPngNoSuchPaletteEntry);
  const TRGBQuad& q = ImageHeader().ColorTable().entries[i];
  return (uint32_t{q.rgbRed} << 16) | (uint32_t{q.rgbGreen} << 8) | q.rgbBlue;
}

// ---------------------------------------------------------------------------
// tRNS

std::unique_ptr<TChunk> TChunktRNS::NewOfSameClass(TPNGObject* owner) const {
  return std::make_unique<TChunktRNS>(owner);
}

void TChunktRNS::CopyFrom(const TChunk& source) {
  TChunk::CopyFrom(source);
  if (const auto* s = dynamic_cast<const TChunktRNS*>(&source)) {
    fIsColorKey = s->fIsColorKey;
    fEntryAlpha = s->fEntryAlpha;
  }
}

bool TChunktRNS::ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) {
  ReadFramedPayload(cursor, type, size);
  if (PayloadSize() > 256) throw EPNGInvalidPalette();
  fEntryAlpha.fill(255);
  std::copy_n(Payload(), PayloadSize(), fEntryAlpha.begin());
  switch (ImageHeader().ColorType()) {
    case kPngGray:
    case kPngRGB:
      fIsColorKey = true;
      break;
    case kPngPalette:
      fIsColorKey = std::count_if(Payload(), Payload() + PayloadSize(), [](uint8_t a) { return a != 255; }) == 1;
      break;
    default:
      fIsColorKey = false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// gAMA

std::unique_ptr<TChunk> TChunkgAMA::NewOfSameClass(TPNGObject* owner) const {
  return std::make_unique<TChunkgAMA>(owner);
}

void TChunkgAMA::CopyFrom(const TChunk& source) {
  SameClass<TChunkgAMA>(source);
  TChunk::CopyFrom(source);
}

uint32_t TChunkgAMA::Gamma() const { return PayloadSize() == 4 ? BE32(Payload()) : 0; }

bool TChunkgAMA::ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) {
  ReadFramedPayload(cursor, type, size);
  // A payload of another size carries no value we could trust: no change.
  const uint32_t g = Gamma();
  if (g == 0) return true;
  TPNGObject& owner = *OwnerImage();
  const double exponent = 1.0 / ((g / 100000.0) * 2.2);
  std::array<uint8_t, 256> map;
  for (int i = 0; i < 256; ++i) {
    // nearbyint rounds to nearest, ties to even, in the default rounding mode.
    const double v = std::nearbyint(255.0 * std::pow(i / 255.0, exponent));
    map[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  if (owner.fProfileSeen) {
    // The profile before it stands for the gamma too.
    for (int i = 0; i < 256; ++i) owner.fGammaLeftOut = owner.fGammaLeftOut || map[static_cast<size_t>(i)] != i;
    return true;
  }
  owner.fGammaMap = map;
  for (int i = 0; i < 256; ++i) owner.fInverseGammaMap[map[static_cast<size_t>(i)]] = static_cast<uint8_t>(i);
  return true;
}

// ---------------------------------------------------------------------------
// pHYs, tIME

std::unique_ptr<TChunk> TChunkpHYs::NewOfSameClass(TPNGObject* owner) const {
  return std::make_unique<TChunkpHYs>(owner);
}

void TChunkpHYs::CopyFrom(const TChunk& source) {
  TChunk::CopyFrom(source);
  if (const auto* s = dynamic_cast<const TChunkpHYs*>(&source)) {
    PixelsPerUnitX = s->PixelsPerUnitX;
    PixelsPerUnitY = s->PixelsPerUnitY;
    UnitSpecifier = s->UnitSpecifier;
  }
}

bool TChunkpHYs::ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) {
  ReadFramedPayload(cursor, type, size);
  if (PayloadSize() == 9) {
    PixelsPerUnitX = BE32(Payload());
    PixelsPerUnitY = BE32(Payload() + 4);
    UnitSpecifier = Payload()[8];
  }
  return true;
}

std::unique_ptr<TChunk> TChunktIME::NewOfSameClass(TPNGObject* owner) const {
  return std::make_unique<TChunktIME>(owner);
}

void TChunktIME::CopyFrom(const TChunk& source) {
  TChunk::CopyFrom(source);
  if (const auto* s = dynamic_cast<const TChunktIME*>(&source)) {
    Year = s->Year;
    Month = s->Month;
    Day = s->Day;
    Hour = s->Hour;
    Minute = s->Minute;
    Second = s->Second;
  }
}

bool TChunktIME::ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) {
  ReadFramedPayload(cursor, type, size);
  if (PayloadSize() == 7) {
    const uint8_t* p = Payload();
    Year = BE16(p);
    Month = p[2];
    Day = p[3];
    Hour = p[4];
    Minute = p[5];
    Second = p[6];
  }
  return true;
}

// ---------------------------------------------------------------------------
// tEXt, zTXt

std::unique_ptr<TChunk> TChunktEXt::NewOfSameClass(TPNGObject* owner) const {
  return std::make_unique<TChunktEXt>(owner);
}

void TChunktEXt::CopyFrom(const TChunk& source) {
  TChunk::CopyFrom(source);
  if (const auto* s = dynamic_cast<const TChunktEXt*>(&source)) {
    Keyword = s->Keyword;
    Text = s->Text;
  }
}

bool TChunktEXt::ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) {
  ReadFramedPayload(cursor, type, size);
  if (PayloadSize() > 2) {
    const auto* p = reinterpret_cast<const char*>(Payload());
    const size_t n = PayloadSize();
    const size_t keyLength = std::find(p, p + n, '\0') - p;
    Keyword.assign(p, keyLength);
    Text = keyLength < n ? std::string(p + keyLength + 1, n - keyLength - 1) : std::string();
  }
  return true;
}

std::unique_ptr<TChunk> TChunkzTXt::NewOfSameClass(TPNGObject* owner) const {
  return std::make_unique<TChunkzTXt>(owner);
}

namespace {

// Inflates a whole zlib stream, at most `limit` bytes of output. False when
// zlib fails, the stream does not end within the input, or it would exceed
// the limit (a text bomb is a failed text, not an exhausted machine).
bool InflateText(const uint8_t* data, size_t size, size_t limit, std::string& out) {
  png::TInflater inflater;
  if (inflater.InitResult() != Z_OK) return false;
  z_stream& z = inflater.Stream();
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  uint8_t window[4096];
  for (;;) {
    z.next_out = window;
    z.avail_out = sizeof window;
    const int result = inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof window - z.avail_out;
    if (out.size() + produced > limit) return false;
    out.append(reinterpret_cast<const char*>(window), produced);
    if (result == Z_STREAM_END) return true;
    // Z_BUF_ERROR: the input ended first; Z_NEED_DICT: no dictionary to give.
    if (result != Z_OK) return false;
  }
}

}  // namespace

bool TChunkzTXt::ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) {
  TChunktEXt::ReadPayload(cursor, type, size);
  if (PayloadSize() < 4) return true;
  const auto* p = reinterpret_cast<const char*>(Payload());
  const size_t n = PayloadSize();
  const size_t keyLength = std::find(p, p + n, '\0') - p;
  Keyword.assign(p, keyLength);
  Text.clear();
  // The method byte must lie inside the payload: without a terminated keyword
  // there is no compressed text.
  if (keyLength + 1 >= n || Payload()[keyLength + 1] != 0) return true;
  TPNGObject& owner = *OwnerImage();
  const size_t budget = std::min(TPNGObject::kMaxTextBytes, TPNGObject::kMaxTotalTextBytes - owner.fTextBytes);
  std::string text;
  if (InflateText(Payload() + keyLength + 2, n - keyLength - 2, budget, text)) {
    owner.fTextBytes += text.size();
    Text = std::move(text);
  }
  return true;
}

// ---------------------------------------------------------------------------
// TPNGObject

const TGraphicClass& TPNGObject::StaticClass() {
  static const TGraphicClass cls{"TPNGObject", &TGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TPNGObject>(); }};
  return cls;
}

TPNGObject::TPNGObject() { ResetChunks(); }
TPNGObject::~TPNGObject() = default;

void TPNGObject::ResetGamma() {
  for (int i = 0; i < 256; ++i)
    fGammaMap[static_cast<size_t>(i)] = fInverseGammaMap[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
}

void TPNGObject::ResetChunks() {
  ResetGamma();
  fProfileSeen = fGammaLeftOut = false;
  fChunks.Clear();
  fTextBytes = 0;
}

TChunkIHDR& TPNGObject::HeaderChunk() const {
  auto* header = dynamic_cast<TChunkIHDR*>(fChunks.Item(0));
  if (!header) throw EPNGHeaderNotPresent();
  return *header;
}

int32_t TPNGObject::Width() const {
  const auto* header = dynamic_cast<const TChunkIHDR*>(fChunks.Item(0));
  return header ? static_cast<int32_t>(header->Width()) : 0;
}

int32_t TPNGObject::Height() const {
  const auto* header = dynamic_cast<const TChunkIHDR*>(fChunks.Item(0));
  return header ? static_cast<int32_t>(header->Height()) : 0;
}

void TPNGObject::LoadFromStream(TStream& stream) {
  ResetChunks();
  TByteCursor cursor(stream);
  if (cursor.Remaining() < 8 || std::memcmp(cursor.Take(8), png::kSignature, 8) != 0) throw EPNGInvalidFileHeader();

  bool imageDataRead = false;
  TChunkType type{};
  do {
    // Fewer bytes than a chunk's length and type: the file was cut short.
    if (cursor.Remaining() < 8) throw EPngUnexpectedEnd();
    const uint32_t length = cursor.U32BE();
    std::memcpy(type.data(), cursor.Take(4), 4);
    if (fChunks.Count() == 0 && !SameType(type, "IHDR")) throw EPNGIHDRNotFirst();
    // A length the file cannot hold (the format caps lengths at 2^31 - 1)
    // is checked before anything is skipped or allocated.
    if (length > png::kMaxChunkLength || uint64_t{length} + 4 > cursor.Remaining()) throw EPngUnexpectedEnd();
    // Chromaticities are not used; image data after the first IDAT sequence
    // belongs to no picture we show.
    if (SameType(type, "cHRM") || (imageDataRead && SameType(type, "IDAT"))) {
      cursor.Skip(uint64_t{length} + 4);
      continue;
    }
    if (fChunks.Count() >= kMaxChunks) throw EPNGTooManyChunks(static_cast<unsigned>(kMaxChunks));
    std::unique_ptr<TChunk> chunk = CreateChunk(type, this);
    chunk->SetChunkType(type);
    TChunk& added = *chunk;
    fChunks.Add(std::move(chunk));
    const bool plain = typeid(added) == typeid(TChunk);
    if (plain && (static_cast<uint8_t>(type[0]) & 0x20) == 0) throw EPNGUnknownCriticalChunk();
    const bool goOn = added.ReadPayload(cursor, type, length);
    if (SameType(type, "iCCP") && !imageDataRead && !fChunks.FirstOfClass<TChunkPLTE>() && fProfileSupersedesGamma &&
        fProfileSupersedesGamma()) {
      // No sample has gone through the map yet: a gamma read before goes.
      fProfileSeen = true;
      for (int i = 0; i < 256; ++i) fGammaLeftOut = fGammaLeftOut || fGammaMap[static_cast<size_t>(i)] != i;
      ResetGamma();
    }
    if (SameType(type, "IDAT")) imageDataRead = true;
    if (!goOn) break;
  } while (!SameType(type, "IEND"));
  if (!imageDataRead) throw EPNGNoImageData();
  Changed();
}

void TPNGObject::ChangeSize(int32_t width, int32_t height) {
  TChunkIHDR& header = HeaderChunk();
  if (width < 1 || height < 1) throw EPNGInvalidNewSize();
  header.ChangeStoreSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  Changed();
}

void TPNGObject::CopyFromObject(const TPNGObject& source) {
  if (&source == this) return;
  ResetChunks();
  fDecodeInterlace = source.fDecodeInterlace;
  fIdatChunkSize = source.fIdatChunkSize;
  DeflateLevel = source.DeflateLevel;
  fGammaMap = source.fGammaMap;
  fInverseGammaMap = source.fInverseGammaMap;
  fProfileSupersedesGamma = source.fProfileSupersedesGamma;
  fProfileSeen = source.fProfileSeen;
  fGammaLeftOut = source.fGammaLeftOut;
  for (size_t i = 0; i < source.fChunks.Count(); ++i) {
    const TChunk& from = *source.fChunks.Item(i);
    std::unique_ptr<TChunk> copy = from.NewOfSameClass(this);
    copy->CopyFrom(from);
    fChunks.Add(std::move(copy));
  }
  Changed();
}

}  // namespace kelprix
