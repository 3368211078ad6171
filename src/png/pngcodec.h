// TPNGObject: Portable Network Graphics pictures.
//
// A loaded PNG is kept as the ordered list of its chunks, one object per chunk
// read from the file. The header chunk (TChunkIHDR) owns the decoded picture:
// the pixel store (a raster of 1, 4, 8 or 24 bits per pixel, palette indices
// or blue-green-red), and where the file has them an alpha plane and a plane
// of the low bytes of 16-bit samples. The first IDAT chunk decodes the whole
// image into that store when it is read (pngdecode.cpp); drawing composes it
// onto a 24 or 32-bit raster by its transparency kind (pngdraw.cpp).
//
// Every failure raises one of the PNG exception classes (platform/exceptions.h)
// with its fixed text, or EPictureTooLarge when the header asks for more
// pixels than the budget allows. After a failed load the chunks read so far
// stay in the list; the next load starts afresh.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bitmap.h"
#include "platform/graphic.h"

namespace kelprix {

class TByteCursor;
class TPNGObject;
class TChunkIHDR;

enum class TTransparencyKind : uint8_t { tkNone, tkColorKey, tkAlpha };

// PNG colour types.
enum : uint8_t { kPngGray = 0, kPngRGB = 2, kPngPalette = 3, kPngGrayAlpha = 4, kPngRGBA = 6 };

// The four type bytes of a chunk, exactly as in the file (case matters).
using TChunkType = std::array<char, 4>;

// One chunk. Classes without fields of their own keep the payload as read.
class TChunk {
 public:
  explicit TChunk(TPNGObject* owner);
  virtual ~TChunk();
  TChunk(const TChunk&) = delete;
  TChunk& operator=(const TChunk&) = delete;

  // The class's type code ("IHDR"), or empty for the plain chunk class.
  virtual const char* TypeName() const { return ""; }
  // A new, empty chunk of the same class held by `owner`.
  virtual std::unique_ptr<TChunk> NewOfSameClass(TPNGObject* owner) const;
  // Copies another chunk's type code and payload (and fields, in the classes
  // that have some). Classes that need a source of their own class raise
  // EPngError otherwise.
  virtual void CopyFrom(const TChunk& source);
  // Reads the payload of `size` bytes and the CRC that follows it; the cursor
  // stands at the payload. Returns true to go on reading chunks.
  virtual bool ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size);

  void ResizePayload(uint32_t size);
  const uint8_t* Payload() const { return fPayload.data(); }
  uint32_t PayloadSize() const { return fPayloadSize; }
  const TChunkType& ChunkType() const { return fChunkType; }
  void SetChunkType(const TChunkType& type) { fChunkType = type; }
  TPNGObject* OwnerImage() const { return fOwner; }
  // The owner's header chunk (EPNGHeaderNotPresent when the first chunk is none).
  TChunkIHDR& ImageHeader() const;

 protected:
  // Framing shared by every class but IDAT: payload, then CRC over type and payload.
  void ReadFramedPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size);

 private:
  std::vector<uint8_t> fPayload;  // PayloadSize + 1 bytes
  uint32_t fPayloadSize = 0;
  TPNGObject* fOwner;
  TChunkType fChunkType{};
};

// Colour table of the pixel store: the picture's palette or gray ramp.
struct TPngColorTable {
  std::array<TRGBQuad, 256> entries{};
  uint32_t colorsUsed = 0;
};

class TChunkIHDR : public TChunk {
 public:
  using TChunk::TChunk;
  ~TChunkIHDR() override;
  const char* TypeName() const override { return "IHDR"; }
  std::unique_ptr<TChunk> NewOfSameClass(TPNGObject* owner) const override;
  void CopyFrom(const TChunk& source) override;
  bool ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) override;

  uint32_t Width() const { return fWidth; }
  uint32_t Height() const { return fHeight; }
  uint8_t BitDepth() const { return fBitDepth; }
  uint8_t ColorType() const { return fColorType; }
  uint8_t CompressionMethod() const { return fCompressionMethod; }
  uint8_t FilterMethod() const { return fFilterMethod; }
  uint8_t InterlaceMethod() const { return fInterlaceMethod; }
  bool UsesPalette() const { return fUsesPalette; }
  // Bits per pixel of the pixel store (1, 4, 8 or 24).
  unsigned StoreBits() const { return fStoreBits; }
  size_t Stride() const { return fPixels.Stride(); }
  bool HasPixels() const { return !fPixels.Empty(); }

  // Row `y` of the picture (0 = top) in each plane. AlphaRow is null without
  // an alpha plane, LowByteRow without 16-bit samples.
  uint8_t* PixelRow(uint32_t y) { return fPixels.ScanLine(static_cast<int32_t>(y)); }
  const uint8_t* PixelRow(uint32_t y) const { return fPixels.ScanLine(static_cast<int32_t>(y)); }
  uint8_t* AlphaRow(uint32_t y) { return fAlpha.empty() ? nullptr : fAlpha.data() + size_t{y} * fWidth; }
  const uint8_t* AlphaRow(uint32_t y) const { return fAlpha.empty() ? nullptr : fAlpha.data() + size_t{y} * fWidth; }
  uint8_t* LowByteRow(uint32_t y) { return fLowBytes.empty() ? nullptr : fLowBytes.data() + y * Stride(); }
  const uint8_t* LowByteRow(uint32_t y) const { return fLowBytes.empty() ? nullptr : fLowBytes.data() + y * Stride(); }

  const TPngColorTable& ColorTable() const { return fColorTable; }
  // The pixel store as a raster (its palette is the colour table).
  const TBitmap& PixelStore() const { return fPixels; }
  TBitmap& PixelStore() { return fPixels; }

  // Sets up to 256 entries of the colour table, when the store holds indices.
  void SyncColorTable(const std::vector<TRGBQuad>& palette);
  // The gray palette of n = 2^depth entries (256 for depth 16) through the
  // owner's gamma map.
  std::vector<TRGBQuad> MakeGrayRamp(unsigned depth) const;
  void AllocatePixelStore();
  void FreePixelStore();
  // Resizes the store to width x height keeping the overlapping top-left
  // part: new pixels 0, new alpha 255, new low bytes 0.
  void ChangeStoreSize(uint32_t width, uint32_t height);

  // The gamma map in force when the image data was decoded.
  const std::array<uint8_t, 256>& DecodeGamma() const { return fDecodeGamma; }
  void SetDecodeGamma(const std::array<uint8_t, 256>& map) { fDecodeGamma = map; }

 private:
  void ReadFields();
  void ApplyColorTable();

  TBitmap fPixels;
  std::vector<uint8_t> fAlpha;
  std::vector<uint8_t> fLowBytes;
  TPngColorTable fColorTable;
  std::array<uint8_t, 256> fDecodeGamma{};
  uint32_t fWidth = 0, fHeight = 0;
  uint8_t fBitDepth = 0, fColorType = 0, fCompressionMethod = 0, fFilterMethod = 0, fInterlaceMethod = 0;
  bool fUsesPalette = false;
  unsigned fStoreBits = 0;
};

class TChunkIEND : public TChunk {
 public:
  using TChunk::TChunk;
  const char* TypeName() const override { return "IEND"; }
  std::unique_ptr<TChunk> NewOfSameClass(TPNGObject* owner) const override;
};

// Decodes the image data of the whole IDAT sequence into the header's store.
class TChunkIDAT : public TChunk {
 public:
  using TChunk::TChunk;
  const char* TypeName() const override { return "IDAT"; }
  std::unique_ptr<TChunk> NewOfSameClass(TPNGObject* owner) const override;
  bool ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) override;
};

class TChunkPLTE : public TChunk {
 public:
  using TChunk::TChunk;
  const char* TypeName() const override { return "PLTE"; }
  std::unique_ptr<TChunk> NewOfSameClass(TPNGObject* owner) const override;
  void CopyFrom(const TChunk& source) override;
  bool ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) override;

  uint32_t EntryCount() const { return fEntryCount; }
  // Entry `i` of the header's colour table as 0x00RRGGBB; EPngError beyond
  // the palette.
  uint32_t EntryColor(uint32_t i) const;

 private:
  uint32_t fEntryCount = 0;
};

class TChunktRNS : public TChunk {
 public:
  using TChunk::TChunk;
  const char* TypeName() const override { return "tRNS"; }
  std::unique_ptr<TChunk> NewOfSameClass(TPNGObject* owner) const override;
  void CopyFrom(const TChunk& source) override;
  bool ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) override;

  bool IsColorKey() const { return fIsColorKey; }
  const std::array<uint8_t, 256>& EntryAlpha() const { return fEntryAlpha; }

 private:
  bool fIsColorKey = false;
  std::array<uint8_t, 256> fEntryAlpha{};
};

class TChunkgAMA : public TChunk {
 public:
  using TChunk::TChunk;
  const char* TypeName() const override { return "gAMA"; }
  std::unique_ptr<TChunk> NewOfSameClass(TPNGObject* owner) const override;
  void CopyFrom(const TChunk& source) override;
  bool ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) override;
  // The stored value (gamma × 100000); 0 when the payload is not 4 bytes.
  uint32_t Gamma() const;
};

class TChunkpHYs : public TChunk {
 public:
  using TChunk::TChunk;
  const char* TypeName() const override { return "pHYs"; }
  std::unique_ptr<TChunk> NewOfSameClass(TPNGObject* owner) const override;
  void CopyFrom(const TChunk& source) override;
  bool ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) override;

  uint32_t PixelsPerUnitX = 0, PixelsPerUnitY = 0;
  uint8_t UnitSpecifier = 0;
};

class TChunktIME : public TChunk {
 public:
  using TChunk::TChunk;
  const char* TypeName() const override { return "tIME"; }
  std::unique_ptr<TChunk> NewOfSameClass(TPNGObject* owner) const override;
  void CopyFrom(const TChunk& source) override;
  bool ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) override;

  uint16_t Year = 0;
  uint8_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

class TChunktEXt : public TChunk {
 public:
  using TChunk::TChunk;
  const char* TypeName() const override { return "tEXt"; }
  std::unique_ptr<TChunk> NewOfSameClass(TPNGObject* owner) const override;
  void CopyFrom(const TChunk& source) override;
  bool ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) override;

  std::string Keyword, Text;
};

class TChunkzTXt : public TChunktEXt {
 public:
  using TChunktEXt::TChunktEXt;
  const char* TypeName() const override { return "zTXt"; }
  std::unique_ptr<TChunk> NewOfSameClass(TPNGObject* owner) const override;
  bool ReadPayload(TByteCursor& cursor, const TChunkType& type, uint32_t size) override;
};

// The chunk list in file order.
class TPNGList {
 public:
  size_t Count() const { return fItems.size(); }
  // Chunk `i`, or null beyond the list.
  TChunk* Item(size_t i) const { return i < fItems.size() ? fItems[i].get() : nullptr; }
  void Add(std::unique_ptr<TChunk> chunk) { fItems.push_back(std::move(chunk)); }
  void Clear() { fItems.clear(); }
  // The first chunk of class C or of a class derived from it.
  template <class C>
  C* FirstOfClass() const {
    for (const auto& c : fItems)
      if (auto* hit = dynamic_cast<C*>(c.get())) return hit;
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<TChunk>> fItems;
};

// A new chunk object of the class registered for `type`, or a plain TChunk.
std::unique_ptr<TChunk> CreateChunk(const TChunkType& type, TPNGObject* owner);

class TPNGObject : public TGraphic {
  KX_GRAPHIC_CLASS(TPNGObject)

 public:
  // Caps on what one file may make us hold, whatever its chunks claim.
  static constexpr size_t kMaxChunks = 65536;
  static constexpr size_t kMaxTextBytes = size_t{1} << 20;       // one zTXt chunk, inflated
  static constexpr size_t kMaxTotalTextBytes = size_t{8} << 20;  // all zTXt chunks of a file

  TPNGObject();
  ~TPNGObject() override;

  void LoadFromStream(TStream& stream) override;
  void Draw(TCanvas& canvas, const TRect& rect) const override;
  int32_t Width() const override;
  int32_t Height() const override;
  bool Empty() const override { return fChunks.Count() == 0; }

  void Assign(const TGraphic& source) override;
  bool AssignTo(TGraphic& dest) const override;

  // Resizes the picture, keeping its top-left part. EPNGInvalidNewSize below
  // 1 x 1; EPNGHeaderNotPresent without a header.
  void ChangeSize(int32_t width, int32_t height);

  // The first chunk when it is a header; EPNGHeaderNotPresent otherwise.
  TChunkIHDR& HeaderChunk() const;
  void ResetChunks();
  const TPNGList& Chunks() const { return fChunks; }

  TTransparencyKind TransparencyKind() const;
  bool Transparent() const { return TransparencyKind() != TTransparencyKind::tkNone; }
  // 0x00RRGGBB of the key colour (black when there is none).
  uint32_t TransparentKeyColor() const;

  // Without a gAMA chunk, or with one left out, the maps are the identity.
  // A gAMA is left out when an iCCP chunk comes before the palette and the
  // image data and SetProfileSupersedesGamma's question, asked then, answers
  // yes: the profile describes the stored samples, gamma included.
  using TGraphic::SetProfileSupersedesGamma;
  void SetProfileSupersedesGamma(std::function<bool()> supersedes) override {
    fProfileSupersedesGamma = std::move(supersedes);
  }
  bool GammaLeftOut() const override { return fGammaLeftOut; }

  uint8_t DecodeInterlace() const { return fDecodeInterlace; }
  const std::array<uint8_t, 256>& GammaMap() const { return fGammaMap; }
  const std::array<uint8_t, 256>& InverseGammaMap() const { return fInverseGammaMap; }

  // Writer settings, kept for copies; nothing here writes PNG files.
  uint8_t DeflateLevel = 7;
  int32_t IdatChunkSize() const { return fIdatChunkSize; }
  void SetIdatChunkSize(int32_t size) { fIdatChunkSize = size < 65535 ? 65535 : size; }

 private:
  friend class TChunkIHDR;
  friend class TChunkgAMA;
  friend class TChunkzTXt;
  void CopyFromObject(const TPNGObject& source);

  TPNGList fChunks;
  // Back to the identity maps.
  void ResetGamma();

  std::array<uint8_t, 256> fGammaMap{};
  std::array<uint8_t, 256> fInverseGammaMap{};
  std::function<bool()> fProfileSupersedesGamma;
  bool fProfileSeen = false;  // an iCCP chunk that supersedes gAMA in this load
  bool fGammaLeftOut = false;
  uint8_t fDecodeInterlace = 0;
  int32_t fIdatChunkSize = 65535;
  size_t fTextBytes = 0;  // inflated zTXt bytes of the current load
};

}  // namespace kelprix
