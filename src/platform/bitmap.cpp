#include "platform/bitmap.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/compose.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/pixel_memory.h"

namespace kelprix {

namespace {

// Rows of a raster published while it is filled (see TBitmap::BeginRowFeed).
// When the rows are streamed (TBitmap::StreamRows), the reader that publishes
// them waits while more than a window of rows is published but not yet taken
// by the one consumer, and the consumer's Release gives their memory back.
class TRowGate {
 public:
  void Publish(int32_t rows) {
    {
      std::unique_lock<std::mutex> lock(fLock);
      if (fEnded || rows <= fRows.load(std::memory_order_relaxed)) return;
      fRows.store(rows, std::memory_order_release);
      fChanged.notify_all();
      if (fWindow > 0) fChanged.wait(lock, [&] { return fConsumerGone || rows - fReleased <= fWindow; });
    }
  }
  void Stream(int32_t window) {
    std::lock_guard<std::mutex> lock(fLock);
    fWindow.store(std::max(window, 1));
  }
  bool Streamed() const { return fWindow > 0; }
  // The consumer has taken rows 0 .. rows - 1; returns the rows taken before.
  int32_t Release(int32_t rows) {
    int32_t before;
    {
      std::lock_guard<std::mutex> lock(fLock);
      before = fReleased;
      if (rows <= fReleased) return before;
      fReleased = rows;
    }
    fChanged.notify_all();
    return before;
  }
  // The consumer takes no more rows: the reader no longer waits for it.
  void ConsumerGone() {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fConsumerGone = true;
    }
    fChanged.notify_all();
  }
  void End(bool complete) {
    {
      std::lock_guard<std::mutex> lock(fLock);
      if (fEnded) return;
      fEnded = true;
      fFailed = !complete;
      if (complete) fRows.store(INT32_MAX, std::memory_order_release);
    }
    fChanged.notify_all();
  }
  bool Wait(int32_t rows) {
    if (fRows.load(std::memory_order_acquire) >= rows) return true;
    std::unique_lock<std::mutex> lock(fLock);
    fChanged.wait(lock, [&] { return fEnded || fRows.load(std::memory_order_relaxed) >= rows; });
    return !fFailed || fRows.load(std::memory_order_relaxed) >= rows;
  }

 private:
  std::atomic<int32_t> fRows{0};
  std::mutex fLock;
  std::condition_variable fChanged;
  bool fEnded = false;
  bool fFailed = false;
  // Streamed rows: the window (0: not streamed), the rows released.
  std::atomic<int32_t> fWindow{0};
  int32_t fReleased = 0;
  bool fConsumerGone = false;
};

thread_local TRowFeedListener* tFeedListener = nullptr;

}  // namespace

// A raster's pixels and palette. The pixel memory of a new raster is only
// taken (and filled white) when a row is first asked for, so a raster that is
// replaced before anyone looks at it costs nothing.
struct TBitmap::TImage {
  int32_t width = 0;
  int32_t height = 0;
  TPixelFormat format = TPixelFormat::pf24bit;
  size_t stride = 0;
  TPaletteEntries palette;
  // Taken for a reader that writes every row: only the row padding is filled.
  bool forOverwrite = false;
  // Memory after the last row that the filling reader may use as scratch.
  size_t scratch = 0;
  // Set while the rows are being filled and handed on (BeginRowFeed).
  std::shared_ptr<TRowGate> gate;

  size_t Bytes() const { return stride * static_cast<size_t>(height); }
  bool Allocated() const { return ready.load(std::memory_order_acquire); }
  uint8_t* Bits() const {
    if (!Allocated()) Allocate(nullptr);
    return bits.get();
  }
  // Allocates the pixel memory, white or as a copy of `from` (of equal size).
  void Allocate(const uint8_t* from) const {
    std::call_once(once, [&] {
      if (const size_t n = Bytes()) {
        bits = AllocatePixelBuffer(from ? n : n + scratch);
        if (from)
          std::memcpy(bits.get(), from, n);
        else if (!forOverwrite)
          std::memset(bits.get(), 0xFF, n);
        else if (const size_t used =
                     static_cast<size_t>(RowBytes(static_cast<uint64_t>(width), PixelFormatBits(format), 1));
                 used < stride)
          for (int32_t y = 0; y < height; ++y)
            std::memset(bits.get() + static_cast<size_t>(y) * stride + used, 0xFF, stride - used);
      }
      ready.store(true, std::memory_order_release);
    });
  }

 private:
  mutable std::unique_ptr<uint8_t[]> bits;
  mutable std::once_flag once;
  mutable std::atomic<bool> ready{false};
};

namespace {

TPaletteEntries MakeSystem16() {
  static const uint8_t rgb[16][3] = {{0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
                                     {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xC0, 0xC0, 0xC0},
                                     {0x80, 0x80, 0x80}, {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0xFF, 0xFF, 0x00},
                                     {0x00, 0x00, 0xFF}, {0xFF, 0x00, 0xFF}, {0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}};
  TPaletteEntries p;
  for (const auto& c : rgb) p.push_back(RGBQuad(c[0], c[1], c[2]));
  return p;
}

// The halftone palette: the 20 static system colours at both ends (10 each),
// the 6x6x6 colour cube, and a ramp of grays between. Index 255 is white and
// index 0 black, so a white-filled 8-bit raster shows white.
TPaletteEntries MakeHalftone() {
  static const uint8_t low[10][3] = {{0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
                                     {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xC0, 0xC0, 0xC0},
                                     {0xC0, 0xDC, 0xC0}, {0xA6, 0xCA, 0xF0}};
  static const uint8_t high[10][3] = {{0xFF, 0xFB, 0xF0}, {0xA0, 0xA0, 0xA4}, {0x80, 0x80, 0x80}, {0xFF, 0x00, 0x00},
                                      {0x00, 0xFF, 0x00}, {0xFF, 0xFF, 0x00}, {0x00, 0x00, 0xFF}, {0xFF, 0x00, 0xFF},
                                      {0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}};
  TPaletteEntries p;
  for (const auto& c : low) p.push_back(RGBQuad(c[0], c[1], c[2]));
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b)
        p.push_back(
            RGBQuad(static_cast<uint8_t>(r * 0x33), static_cast<uint8_t>(g * 0x33), static_cast<uint8_t>(b * 0x33)));
  // 20 grays that are not already on the cube's diagonal.
  for (int i = 0; i < 20; ++i) {
    const auto v = static_cast<uint8_t>(0x08 + i * 0x0C + (i >= 4 ? 4 : 0));
    p.push_back(RGBQuad(v, v, v));
  }
  for (const auto& c : high) p.push_back(RGBQuad(c[0], c[1], c[2]));
  return p;
}

const TPaletteEntries* DefaultPalette(TPixelFormat format) {
  switch (format) {
    case TPixelFormat::pf1bit:
      return &MonochromePalette();
    case TPixelFormat::pf4bit:
      return &SystemPalette16();
    case TPixelFormat::pf8bit:
      return &HalftonePalette();
    default:
      return nullptr;
  }
}

TPixelFormat Normalize(TPixelFormat f) {
  if (f == TPixelFormat::pfDevice) return TPixelFormat::pf24bit;
  if (f == TPixelFormat::pfCustom) throw EInvalidGraphic(msg::kInvalidPixelFormat);
  return f;
}

// Palette padded to 256 entries: indices past the real palette read black.
struct TLookup {
  TRGBQuad entries[256];
  explicit TLookup(const TPaletteEntries& palette) {
    std::fill(std::begin(entries), std::end(entries), TRGBQuad{});
    std::copy_n(palette.begin(), std::min<size_t>(palette.size(), 256), entries);
  }
};

// Row of `count` pixels from column x to blue, green, red, alpha (alpha is the
// fourth byte of 32-bit pixels and 0 otherwise).
void RowToBGRA(const TBitmap::TImage& img, int32_t row, int32_t x, int32_t count, uint8_t* out);

// Writes a row of blue, green, red, alpha pixels into `img`.
class TRowWriter {
 public:
  explicit TRowWriter(TBitmap::TImage& img) : fImg(img) {}
  void Write(int32_t row, const uint8_t* bgra);

 private:
  uint8_t Nearest(uint8_t b, uint8_t g, uint8_t r);
  TBitmap::TImage& fImg;
  std::unordered_map<uint32_t, uint8_t> fCache;
};

}  // namespace

const TPaletteEntries& HalftonePalette() {
  static const TPaletteEntries p = MakeHalftone();
  return p;
}

const TPaletteEntries& SystemPalette16() {
  static const TPaletteEntries p = MakeSystem16();
  return p;
}

const TPaletteEntries& MonochromePalette() {
  static const TPaletteEntries p = {RGBQuad(0, 0, 0), RGBQuad(255, 255, 255)};
  return p;
}

unsigned PixelFormatBits(TPixelFormat format) {
  switch (format) {
    case TPixelFormat::pf1bit:
      return 1;
    case TPixelFormat::pf4bit:
      return 4;
    case TPixelFormat::pf8bit:
      return 8;
    case TPixelFormat::pf15bit:
    case TPixelFormat::pf16bit:
      return 16;
    case TPixelFormat::pfDevice:
    case TPixelFormat::pf24bit:
      return 24;
    case TPixelFormat::pf32bit:
      return 32;
    case TPixelFormat::pfCustom:
      return 0;
  }
  return 0;
}

namespace {

void RowToBGRA(const TBitmap::TImage& img, int32_t row, int32_t x, int32_t count, uint8_t* out) {
  const uint8_t* src = img.Bits() + static_cast<size_t>(row) * img.stride;
  switch (img.format) {
    case TPixelFormat::pf1bit:
    case TPixelFormat::pf4bit:
    case TPixelFormat::pf8bit: {
      const TLookup lut(img.palette);
      for (int32_t i = 0; i < count; ++i) {
        const int32_t px = x + i;
        unsigned index;
        if (img.format == TPixelFormat::pf8bit)
          index = src[px];
        else if (img.format == TPixelFormat::pf4bit)
          index = (src[px >> 1] >> ((px & 1) ? 0 : 4)) & 0x0F;
        else
          index = (src[px >> 3] >> (7 - (px & 7))) & 1;
        const TRGBQuad& q = lut.entries[index];
        out[0] = q.rgbBlue;
        out[1] = q.rgbGreen;
        out[2] = q.rgbRed;
        out[3] = 0;
        out += 4;
      }
      break;
    }
    case TPixelFormat::pf15bit:
    case TPixelFormat::pf16bit: {
      const bool is565 = img.format == TPixelFormat::pf16bit;
      for (int32_t i = 0; i < count; ++i) {
        const unsigned v = src[(x + i) * 2] | (src[(x + i) * 2 + 1] << 8);
        if (is565) {
          out[2] = Expand5((v >> 11) & 31);
          out[1] = Expand6((v >> 5) & 63);
        } else {
          out[2] = Expand5((v >> 10) & 31);
          out[1] = Expand5((v >> 5) & 31);
        }
        out[0] = Expand5(v & 31);
        out[3] = 0;
        out += 4;
      }
      break;
    }
    case TPixelFormat::pf24bit:
    case TPixelFormat::pfDevice:
      src += static_cast<size_t>(x) * 3;
      for (int32_t i = 0; i < count; ++i) {
        out[0] = src[0];
        out[1] = src[1];
        out[2] = src[2];
        out[3] = 0;
        src += 3;
        out += 4;
      }
      break;
    case TPixelFormat::pf32bit:
      std::memcpy(out, src + static_cast<size_t>(x) * 4, static_cast<size_t>(count) * 4);
      break;
    case TPixelFormat::pfCustom:
      break;
  }
}

uint8_t TRowWriter::Nearest(uint8_t b, uint8_t g, uint8_t r) {
  const uint32_t key = (static_cast<uint32_t>(r) << 16) | (g << 8) | b;
  if (auto it = fCache.find(key); it != fCache.end()) return it->second;
  const size_t limit = std::min<size_t>(fImg.palette.size(), size_t{1} << PixelFormatBits(fImg.format));
  uint8_t best = 0;
  long bestDist = -1;
  for (size_t i = 0; i < limit; ++i) {
    const TRGBQuad& q = fImg.palette[i];
    const long dr = q.rgbRed - r, dg = q.rgbGreen - g, db = q.rgbBlue - b;
    const long d = dr * dr + dg * dg + db * db;
    if (bestDist < 0 || d < bestDist) {
      bestDist = d;
      best = static_cast<uint8_t>(i);
    }
  }
  fCache.emplace(key, best);
  return best;
}

void TRowWriter::Write(int32_t row, const uint8_t* in) {
  uint8_t* dst = fImg.Bits() + static_cast<size_t>(row) * fImg.stride;
  const int32_t w = fImg.width;
  switch (fImg.format) {
    case TPixelFormat::pf1bit:
    case TPixelFormat::pf4bit:
    case TPixelFormat::pf8bit:
      std::memset(dst, 0, fImg.stride);
      for (int32_t x = 0; x < w; ++x, in += 4) {
        const uint8_t idx = Nearest(in[0], in[1], in[2]);
        if (fImg.format == TPixelFormat::pf8bit)
          dst[x] = idx;
        else if (fImg.format == TPixelFormat::pf4bit)
          dst[x >> 1] |= static_cast<uint8_t>((idx & 0x0F) << ((x & 1) ? 0 : 4));
        else
          dst[x >> 3] |= static_cast<uint8_t>((idx & 1) << (7 - (x & 7)));
      }
      break;
    case TPixelFormat::pf15bit:
      for (int32_t x = 0; x < w; ++x, in += 4) {
        const unsigned v = ((in[2] >> 3) << 10) | ((in[1] >> 3) << 5) | (in[0] >> 3);
        dst[x * 2] = static_cast<uint8_t>(v);
        dst[x * 2 + 1] = static_cast<uint8_t>(v >> 8);
      }
      break;
    case TPixelFormat::pf16bit:
      for (int32_t x = 0; x < w; ++x, in += 4) {
        const unsigned v = ((in[2] >> 3) << 11) | ((in[1] >> 2) << 5) | (in[0] >> 3);
        dst[x * 2] = static_cast<uint8_t>(v);
        dst[x * 2 + 1] = static_cast<uint8_t>(v >> 8);
      }
      break;
    case TPixelFormat::pf24bit:
    case TPixelFormat::pfDevice:
      for (int32_t x = 0; x < w; ++x, in += 4, dst += 3) {
        dst[0] = in[0];
        dst[1] = in[1];
        dst[2] = in[2];
      }
      break;
    case TPixelFormat::pf32bit:
      std::memcpy(dst, in, static_cast<size_t>(w) * 4);
      break;
    case TPixelFormat::pfCustom:
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

const TGraphicClass& TBitmap::StaticClass() {
  static const TGraphicClass cls{"TBitmap", &TGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TBitmap>(); }};
  return cls;
}

TBitmap::TBitmap() : fImage(std::make_shared<TImage>()) {}

TBitmap::TBitmap(const TBitmap& other)
    : TGraphic(), fImage(other.fImage), fAlphaMode(other.fAlphaMode), fZeroAlpha(other.fZeroAlpha) {}

TBitmap& TBitmap::operator=(const TBitmap& other) {
  fImage = other.fImage;
  fAlphaMode = other.fAlphaMode;
  fZeroAlpha = other.fZeroAlpha;
  return *this;
}

TBitmap::~TBitmap() = default;

int32_t TBitmap::Width() const { return fImage->width; }
int32_t TBitmap::Height() const { return fImage->height; }
bool TBitmap::Empty() const { return fImage->width == 0 || fImage->height == 0; }
TPixelFormat TBitmap::PixelFormat() const { return fImage->format; }
size_t TBitmap::Stride() const { return fImage->stride; }
const TPaletteEntries& TBitmap::Palette() const { return fImage->palette; }

bool TBitmap::SharesPixelsWith(const TBitmap& other) const { return fImage == other.fImage; }

void TBitmap::MakeImage(int32_t width, int32_t height, TPixelFormat format, const TPaletteEntries* palette) {
  CheckRasterSize(width, height);
  auto img = std::make_shared<TImage>();
  img->width = width;
  img->height = height;
  img->format = format;
  img->stride = static_cast<size_t>(RowBytes(static_cast<uint64_t>(width), PixelFormatBits(format), 4));
  if (palette)
    img->palette = *palette;
  else if (const TPaletteEntries* def = DefaultPalette(format))
    img->palette = *def;
  fImage = std::move(img);
}

void TBitmap::Detach() {
  if (fImage.use_count() == 1) return;
  auto copy = std::make_shared<TImage>();
  copy->width = fImage->width;
  copy->height = fImage->height;
  copy->format = fImage->format;
  copy->stride = fImage->stride;
  copy->palette = fImage->palette;
  // A raster nobody has drawn on yet is still white: the copy can wait too.
  if (fImage->Allocated()) copy->Allocate(fImage->Bits());
  fImage = std::move(copy);
}

uint8_t* TBitmap::ScanLine(int32_t row) {
  Detach();
  return fImage->Bits() + static_cast<size_t>(row) * fImage->stride;
}

const uint8_t* TBitmap::ScanLine(int32_t row) const {
  return fImage->Bits() + static_cast<size_t>(row) * fImage->stride;
}

void TBitmap::SetPalette(std::span<const TRGBQuad> entries) {
  const size_t n = std::min<size_t>(entries.size(), 256);
  if (fImage.use_count() != 1) {
    // Share the pixels but not the palette: copy the record around the same bits.
    Detach();
  }
  fImage->palette.assign(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(n));
  Changed();
}

void TBitmap::ReleaseImage() {
  auto img = std::make_shared<TImage>();
  img->format = fImage->format;
  fImage = std::move(img);
  SetAlphaMode(TAlphaMode::amNone);
}

void TBitmap::SetWidth(int32_t width) { SetSize(width, Height()); }
void TBitmap::SetHeight(int32_t height) { SetSize(Width(), height); }

void TBitmap::SetSize(int32_t width, int32_t height) {
  if (width == Width() && height == Height()) return;
  std::shared_ptr<TImage> old = fImage;
  const TPixelFormat format = old->format;
  MakeImage(width, height, format, old->palette.empty() ? nullptr : &old->palette);
  // Keep the overlapping top-left part of the old content.
  const int32_t rows = std::min(old->height, height);
  if (rows > 0 && old->Allocated()) {
    const size_t bytes = std::min(old->stride, fImage->stride);
    const uint64_t usedBits = static_cast<uint64_t>(std::min(old->width, width)) * PixelFormatBits(format);
    const size_t whole = static_cast<size_t>(usedBits / 8);
    for (int32_t y = 0; y < rows; ++y) {
      uint8_t* d = fImage->Bits() + static_cast<size_t>(y) * fImage->stride;
      const uint8_t* s = old->Bits() + static_cast<size_t>(y) * old->stride;
      std::memcpy(d, s, std::min(whole, bytes));
      if (const unsigned rest = static_cast<unsigned>(usedBits % 8)) {
        const uint8_t keep = static_cast<uint8_t>(0xFF00u >> rest);
        d[whole] = static_cast<uint8_t>((s[whole] & keep) | (d[whole] & ~keep));
      }
    }
  }
  Changed();
}

void TBitmap::SetSizeForOverwrite(int32_t width, int32_t height, size_t scratchBytes) {
  const TPaletteEntries* palette = fImage->palette.empty() ? nullptr : &fImage->palette;
  const TPaletteEntries kept = palette ? *palette : TPaletteEntries{};
  MakeImage(width, height, fImage->format, palette ? &kept : nullptr);
  fImage->forOverwrite = true;
  fImage->scratch = scratchBytes;
  Changed();
}

void TBitmap::BeginRowFeed() {
  TRowFeedListener* listener = tFeedListener;
  if (!listener || fImage->gate) return;
  fImage->Bits();  // the pixel memory exists before anyone else holds the raster
  // The gate is in place before the listener copies the raster. A listener
  // that declines keeps no copy, so the gate goes again and a later stage
  // may hand the same pixels on (a conversion in place, say).
  fImage->gate = std::make_shared<TRowGate>();
  if (!listener->fOnFeed(*this)) fImage->gate.reset();
}

bool TBitmap::RowFeedTaken() const { return fImage->gate != nullptr; }

void TBitmap::PublishRows(int32_t rows) {
  if (fImage->gate) fImage->gate->Publish(rows);
}

void TBitmap::EndRowFeed(bool complete) {
  if (fImage->gate) fImage->gate->End(complete);
}

void TBitmap::StreamRows(int32_t window) const {
  // A raster whitened first holds all its pages already: streaming its rows
  // would save nothing.
  if (fImage->gate && fImage->forOverwrite) fImage->gate->Stream(window);
}

bool TBitmap::RowsStreamed() const { return fImage->gate && fImage->gate->Streamed(); }

void TBitmap::ReleaseRows(int32_t rows) const {
  TRowGate* gate = fImage->gate.get();
  if (!gate || !gate->Streamed()) return;
  rows = std::min(rows, fImage->height);
  const int32_t before = gate->Release(rows);
  if (rows <= before) return;
  ReleasePixelPages(fImage->Bits(), static_cast<size_t>(before) * fImage->stride,
                    static_cast<size_t>(rows) * fImage->stride);
}

void TBitmap::EndConsuming() const {
  if (fImage->gate) fImage->gate->ConsumerGone();
}

bool TBitmap::WaitForRows(int32_t rows) const {
  // The gate is set before any other thread holds the raster and removed
  // only when the listener declined it (no other thread holds it then), so
  // reading the pointer needs no lock.
  return !fImage->gate || fImage->gate->Wait(rows);
}

TRowFeedListener::TRowFeedListener(std::function<bool(const TBitmap&)> onFeed)
    : fOnFeed(std::move(onFeed)), fOuter(tFeedListener) {
  tFeedListener = this;
}

TRowFeedListener::~TRowFeedListener() { tFeedListener = fOuter; }

bool TRowFeedListener::Listening() { return tFeedListener != nullptr; }

void TBitmap::SetPixelFormat(TPixelFormat format) {
  format = Normalize(format);
  if (format == fImage->format) return;
  SetAlphaMode(TAlphaMode::amNone);
  std::shared_ptr<TImage> old = fImage;
  if (old->width == 0 || old->height == 0) {
    auto img = std::make_shared<TImage>();
    img->format = format;
    if (const TPaletteEntries* def = DefaultPalette(format)) img->palette = *def;
    fImage = std::move(img);
    return;
  }
  MakeImage(old->width, old->height, format, nullptr);
  std::vector<uint8_t> row(static_cast<size_t>(old->width) * 4);
  TRowWriter writer(*fImage);
  for (int32_t y = 0; y < old->height; ++y) {
    RowToBGRA(*old, y, 0, old->width, row.data());
    writer.Write(y, row.data());
  }
  Changed();
}

void TBitmap::RowToBGR(int32_t row, int32_t x, int32_t count, uint8_t* dest) const {
  const TImage& img = *fImage;
  if (img.format == TPixelFormat::pf24bit) {
    std::memcpy(dest, ScanLine(row) + static_cast<size_t>(x) * 3, static_cast<size_t>(count) * 3);
    return;
  }
  if (img.format == TPixelFormat::pf32bit) {
    const uint8_t* s = ScanLine(row) + static_cast<size_t>(x) * 4;
    for (int32_t i = 0; i < count; ++i, s += 4, dest += 3) {
      dest[0] = s[0];
      dest[1] = s[1];
      dest[2] = s[2];
    }
    return;
  }
  // Other formats through a small BGRA strip.
  uint8_t strip[4 * 256];
  while (count > 0) {
    const int32_t n = std::min(count, 256);
    RowToBGRA(img, row, x, n, strip);
    for (int32_t i = 0; i < n; ++i, dest += 3) {
      dest[0] = strip[i * 4];
      dest[1] = strip[i * 4 + 1];
      dest[2] = strip[i * 4 + 2];
    }
    x += n;
    count -= n;
  }
}

void TBitmap::Assign(const TGraphic& source) {
  if (&source == this) return;
  if (const auto* bmp = dynamic_cast<const TBitmap*>(&source)) {
    fImage = bmp->fImage;
    fAlphaMode = bmp->fAlphaMode;
    fZeroAlpha = bmp->fZeroAlpha;
    Changed();
    return;
  }
  TGraphic::Assign(source);
}

bool TBitmap::DrawsWithAlpha() const {
  const TImage& img = *fImage;
  if (fAlphaMode == TAlphaMode::amNone || img.format != TPixelFormat::pf32bit) return false;
  if (fZeroAlpha == TZeroAlpha::zaTransparent) return true;
  // Alpha 0 everywhere means a writer that left the byte unused: opaque. The
  // first pixel that shows any alpha ends the search, which for a real alpha
  // channel comes within its first rows.
  for (int32_t y = 0; y < img.height; ++y) {
    const uint8_t* row = img.Bits() + static_cast<size_t>(y) * img.stride;
    for (int32_t x = 0; x < img.width; ++x)
      if (row[static_cast<size_t>(x) * 4 + 3] != 0) return true;
  }
  return false;
}

void TBitmap::Draw(TCanvas& canvas, const TRect& rect) const {
  TBitmap& target = canvas.Target();
  const int32_t w = Width(), h = Height();
  if (w == 0 || h == 0 || rect.Width() <= 0 || rect.Height() <= 0) return;

  // Drawing a 24-bit raster over the whole of an equally sized 24-bit target
  // replaces every pixel: share the pixels instead of copying them.
  if (&target != this && rect == Rect(0, 0, w, h) && target.Width() == w && target.Height() == h &&
      PixelFormat() == TPixelFormat::pf24bit && target.PixelFormat() == TPixelFormat::pf24bit) {
    target.fImage = fImage;
    target.Changed();
    return;
  }

  const unsigned tbits = target.BitsPerPixel();
  if (tbits != 24 && tbits != 32) throw EInvalidGraphic(msg::kInvalidPixelFormat);
  const size_t tbpp = tbits / 8;
  const int32_t x0 = std::max(0, rect.left), x1 = std::min(target.Width(), rect.right);
  const int32_t y0 = std::max(0, rect.top), y1 = std::min(target.Height(), rect.bottom);
  if (x0 >= x1 || y0 >= y1) return;

  // A raster drawn onto itself must read its pixels before they change.
  const TBitmap source = *this;
  const bool scaled = rect.Width() != w || rect.Height() != h;
  // Source column of each target column (each target pixel takes one source
  // pixel, no averaging).
  std::vector<int32_t> columns(static_cast<size_t>(x1 - x0));
  for (int32_t x = x0; x < x1; ++x)
    columns[static_cast<size_t>(x - x0)] =
        scaled ? static_cast<int32_t>(static_cast<int64_t>(x - rect.left) * w / rect.Width()) : x - rect.left;
  auto sourceRow = [&](int32_t y) {
    return scaled ? static_cast<int32_t>(static_cast<int64_t>(y - rect.top) * h / rect.Height()) : y - rect.top;
  };

  if (DrawsWithAlpha()) {
    auto composeRows = [&](auto compose) {
      for (int32_t y = y0; y < y1; ++y) {
        const uint8_t* src = source.ScanLine(sourceRow(y));
        uint8_t* dst = target.ScanLine(y) + static_cast<size_t>(x0) * tbpp;
        for (const int32_t sx : columns) {
          const uint8_t* s = src + static_cast<size_t>(sx) * 4;
          compose(dst, s, s[3]);
          dst += tbpp;
        }
      }
    };
    if (fAlphaMode == TAlphaMode::amPremultiplied)
      composeRows([](uint8_t* d, const uint8_t* s, unsigned a) { ComposePremultiplied(d, s, a); });
    else
      composeRows([](uint8_t* d, const uint8_t* s, unsigned a) { ComposeStraight(d, s, a); });
    target.Changed();
    return;
  }

  std::vector<uint8_t> line(static_cast<size_t>(w) * 3);
  int32_t lastRow = -1;
  for (int32_t y = y0; y < y1; ++y) {
    uint8_t* dst = target.ScanLine(y) + static_cast<size_t>(x0) * tbpp;
    if (!scaled) {
      const int32_t sy = y - rect.top;
      if (tbpp == 3) {
        source.RowToBGR(sy, x0 - rect.left, x1 - x0, dst);
      } else {
        source.RowToBGR(sy, x0 - rect.left, x1 - x0, line.data());
        for (int32_t i = 0; i < x1 - x0; ++i) std::memcpy(dst + i * 4, &line[static_cast<size_t>(i) * 3], 3);
      }
      continue;
    }
    const int32_t sy = sourceRow(y);
    if (sy != lastRow) {
      source.RowToBGR(sy, 0, w, line.data());
      lastRow = sy;
    }
    for (int32_t i = 0; i < x1 - x0; ++i)
      std::memcpy(dst + static_cast<size_t>(i) * tbpp, &line[static_cast<size_t>(columns[static_cast<size_t>(i)]) * 3],
                  3);
  }
  target.Changed();
}

const TBitmap& TrueColourRaster(const TBitmap& source, std::optional<TBitmap>& copy) {
  if (source.PixelFormat() == TPixelFormat::pf24bit || source.PixelFormat() == TPixelFormat::pf32bit) return source;
  copy.emplace(source);
  copy->SetPixelFormat(TPixelFormat::pf24bit);
  return *copy;
}

}  // namespace kelprix
