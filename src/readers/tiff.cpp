#include "readers/tiff.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "codecs/ccitt.h"
#include "codecs/decoders.h"
#include "codecs/lz77.h"
#include "codecs/lzw.h"
#include "codecs/thunder.h"
#include "codecs/tiffjpeg.h"
#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/tiff_p.h"

namespace kelprix {

using namespace tiff;

namespace {

uint16_t Get16(const uint8_t* p, bool bigEndian) {
  return bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t Get32(const uint8_t* p, bool bigEndian) {
  return bigEndian ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                   : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

uint64_t Get64(const uint8_t* p, bool bigEndian) {
  const uint64_t a = Get32(p, bigEndian), b = Get32(p + 4, bigEndian);
  return bigEndian ? (a << 32 | b) : (b << 32 | a);
}

TColorModel ModelOfPhotometric(uint32_t photometric, uint8_t samples) {
  switch (photometric) {
    case 0:
    case 1:
      return cmGray;
    case 2:
      return samples < 4 ? cmRGB : cmRGBA;
    case 3:
      return cmIndexed;
    case 5:
      return cmCMYK;
    case 6:
      return cmYCbCr;
    case 8:
      return cmCIELab;
    default:
      return cmUnknown;
  }
}

TImageCompression CompressionOfTag(uint32_t tag) {
  switch (tag) {
    case ctNone:
      return icNone;
    case ctCCITTRLE:
      return icCCITTRLE;
    case ctFax3:
      return icFax3;
    case ctFax4:
      return icFax4;
    case ctLZW:
      return icLZW;
    case ctOldJPEG:
      return icOldJPEG;
    case ctJPEG:
      return icJPEG;
    case ctDeflate:
    case ctDeflateOld:
      return icLZ77;
    case ctNeXT:
      return icNeXT;
    case ctCCITTRLEW:
      return icCCITTRLEW;
    case ctPackBits:
      return icPackBits;
    case ctThunderScan:
      return icThunderScan;
    case ctIT8CTPAD:
      return icIT8CTPAD;
    case ctIT8LW:
      return icIT8LW;
    case ctIT8MP:
      return icIT8MP;
    case ctIT8BL:
      return icIT8BL;
    case ctPixarFilm:
      return icPixarFilm;
    case ctPixarLog:
      return icPixarLog;
    case ctDCS:
      return icDCS;
    case ctJBIG:
      return icJBIG;
    default:
      return icUnknown;
  }
}

// Stored data cannot expand, but a file cut short keeps the rows it holds:
// only a file holding less than one byte in this many of the picture it
// claims is refused before the raster is allocated.
constexpr uint64_t kStoredShortfall = 64;

// Decoded bytes taken from a strip at a time (stored, deflate and LZW
// strips): a picture stored as one huge strip needs no second copy of itself.
constexpr uint64_t kChunkBytes = 1u << 20;
// Compressed bytes fed to a decoder at a time.
constexpr size_t kInputPiece = 256 * 1024;
// Strips up to this size decode whole, in one block.
constexpr uint64_t kWholeStripBytes = 16u << 20;
// Pictures from this size on decode their strips on several threads, with
// at most this many compressed bytes waiting for a thread.
constexpr uint64_t kParallelBytes = 4u << 20;
constexpr uint64_t kQueueBytes = 2u << 20;
// Compressed bytes handed to a thread at a time (whole strips).
constexpr uint64_t kJobBytes = 256u << 10;
// Finished rows are handed on (TRowFeedScope) in about this many portions
// of the picture, each a whole number of the encoder's 16-row steps: an
// encoder that keeps up with the decoding wakes a few times per picture
// rather than at every strip (which costs the decoding threads far more time
// than it saves), and is left with little to do once the last strip is in.
constexpr uint32_t kFeedPortions = 16;
constexpr uint32_t kFeedStep = 16;
// Rows that stream into the encoder (TBitmap::StreamRows) are handed on in
// portions of about this many bytes instead: the reader may run only a band
// of rows ahead of the encoder, and portions as large as that band would
// make the two take turns rather than work side by side.
constexpr uint64_t kStreamedFeedBytes = 1u << 20;

std::atomic<unsigned> gDecodeThreads{0};

// Threads that decode the strips of one picture: as set, or one per
// processor (at most four).
unsigned DecodeThreads() {
  const unsigned set = gDecodeThreads.load(std::memory_order_relaxed);
  if (set) return set;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// Reverses the bit order of every byte (fill order 2: the first pixel in the
// least significant bit).
void ReverseBits(uint8_t* data, size_t size) {
  const uint8_t* table = ccitt::ReversedBytes();
  for (size_t i = 0; i < size; ++i) data[i] = table[data[i]];
}

// One strip or tile: where its data lies, cut to what the file holds.
struct TUnit {
  uint64_t offset = 0;
  uint64_t count = 0;  // 0: no data
};

// The TIFF horizontal predictor: each sample was stored as the difference to
// the same sample of the pixel on its left.
void UndoPredictor(uint8_t* row, uint64_t pixels, unsigned samples, unsigned bits, bool bigEndian) {
  if (pixels < 2) return;
  const uint64_t count = (pixels - 1) * samples;
  if (bits == 8) {
    // Running sums stay in registers for the common sample counts.
    if (samples == 3) {
      uint8_t r = row[0], g = row[1], b = row[2];
      for (uint8_t *p = row + 3, *end = row + 3 * pixels; p != end; p += 3) {
        p[0] = r = static_cast<uint8_t>(r + p[0]);
        p[1] = g = static_cast<uint8_t>(g + p[1]);
        p[2] = b = static_cast<uint8_t>(b + p[2]);
      }
    } else if (samples == 1) {
      uint8_t v = row[0];
      for (uint8_t *p = row + 1, *end = row + pixels; p != end; ++p) *p = v = static_cast<uint8_t>(v + *p);
    } else {
      uint8_t* p = row + samples;
      for (uint64_t i = 0; i < count; ++i) p[i] = static_cast<uint8_t>(p[i] + row[i]);  // row[i] is p[i - samples]
    }
  } else if (bits == 16) {
    uint8_t* p = row + 2 * samples;
    const size_t back = 2 * samples;
    for (uint64_t i = 0; i < count; ++i, p += 2) {
      const auto v = static_cast<uint16_t>(Get16(p, bigEndian) + Get16(p - back, bigEndian));
      p[bigEndian ? 0 : 1] = static_cast<uint8_t>(v >> 8);
      p[bigEndian ? 1 : 0] = static_cast<uint8_t>(v);
    }
  } else if (bits == 32) {
    uint8_t* p = row + 4 * samples;
    const size_t back = 4 * samples;
    for (uint64_t i = 0; i < count; ++i, p += 4) {
      const uint32_t v = Get32(p, bigEndian) + Get32(p - back, bigEndian);
      for (int k = 0; k < 4; ++k) p[bigEndian ? 3 - k : k] = static_cast<uint8_t>(v >> (8 * k));
    }
  }
}

// The floating point predictor: each row holds the bytes of its samples
// split by significance (all most significant bytes first), stored as
// differences to the byte `samples` places before. Puts the samples back
// together, in the file's byte order.
void UndoFloatPredictor(uint8_t* row, uint64_t pixels, unsigned samples, unsigned bytes, bool bigEndian,
                        std::vector<uint8_t>& scratch) {
  const uint64_t count = pixels * samples, size = count * bytes;
  for (uint64_t i = samples; i < size; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - samples]);
  scratch.assign(row, row + size);
  for (uint64_t k = 0; k < count; ++k)
    for (unsigned b = 0; b < bytes; ++b) row[k * bytes + (bigEndian ? b : bytes - 1 - b)] = scratch[b * count + k];
}

// Floating point samples of 16 (IEEE half), 24 (1 sign, 7 exponent bits of
// bias 64, 16 mantissa bits) and 32 bits (IEEE single) as numbers.
double FloatOf(uint32_t v, unsigned bits) {
  switch (bits) {
    case 16:
    case 24: {
      const unsigned mantissaBits = bits == 16 ? 10 : 16, exponentBits = bits == 16 ? 5 : 7;
      const int bias = bits == 16 ? 15 : 64;
      const bool negative = (v >> (bits - 1)) & 1;
      const uint32_t exponent = (v >> mantissaBits) & ((1u << exponentBits) - 1);
      const uint32_t mantissa = v & ((1u << mantissaBits) - 1);
      double f;
      if (exponent == (1u << exponentBits) - 1)
        f = mantissa ? std::nan("") : HUGE_VAL;
      else if (exponent == 0)
        f = std::ldexp(static_cast<double>(mantissa), 1 - bias - static_cast<int>(mantissaBits));
      else
        f = std::ldexp(static_cast<double>(mantissa | (1u << mantissaBits)),
                       static_cast<int>(exponent) - bias - static_cast<int>(mantissaBits));
      return negative ? -f : f;
    }
    default:
      return std::bit_cast<float>(v);
  }
}

// Sample `index` of a row of `bits`-bit samples: whole bytes in the file's
// byte order, narrower samples as a bit stream, most significant bit first.
uint32_t SampleAt(const uint8_t* row, uint64_t index, unsigned bits, bool bigEndian) {
  switch (bits) {
    case 8:
      return row[index];
    case 16:
      return Get16(row + 2 * index, bigEndian);
    case 24: {
      const uint8_t* p = row + 3 * index;
      return bigEndian ? (uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2])
                       : (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
    }
    case 32:
      return Get32(row + 4 * index, bigEndian);
    default: {
      const uint64_t bit = index * bits;
      const uint8_t* p = row + (bit >> 3);
      const unsigned shift = static_cast<unsigned>(bit & 7);
      const unsigned bytes = (shift + bits + 7) >> 3;
      uint64_t v = 0;
      for (unsigned i = 0; i < bytes; ++i) v = v << 8 | p[i];
      return static_cast<uint32_t>((v >> (bytes * 8 - shift - bits)) & ((uint64_t{1} << bits) - 1));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Probe, directory and entries

const TGraphicClass& TTIFFGraphic::StaticClass() {
  static const TGraphicClass cls{"TTIFFGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TTIFFGraphic>(); }};
  return cls;
}

bool TTIFFGraphic::AcceptsStream(TStream& stream) const {
  const int64_t position = stream.Position();
  if (stream.Size() - position <= static_cast<int64_t>(kHeaderSize)) return false;
  uint8_t h[kHeaderSize];
  {
    TByteCursor cursor(stream);
    cursor.Read(h, sizeof h);
  }
  stream.SetPosition(position);
  const bool little = h[0] == 'I' && h[1] == 'I', big = h[0] == 'M' && h[1] == 'M';
  if (!little && !big) return false;
  const uint16_t version = Get16(h + 2, big);
  if (version == kBigVersion) {
    // BigTIFF: offsets of 8 bytes, then the 64-bit offset of the first directory.
    if (Get16(h + 4, big) != 8 || Get16(h + 6, big) != 0) return false;
    if (stream.Size() - position < static_cast<int64_t>(kBigHeaderSize)) return false;
    uint8_t first[8];
    {
      TByteCursor cursor(stream);
      cursor.Seek(kHeaderSize);
      cursor.Read(first, sizeof first);
    }
    stream.SetPosition(position);
    return Get64(first, big) < static_cast<uint64_t>(stream.Size() - position);
  }
  const auto offset = static_cast<int32_t>(Get32(h + 4, big));
  return version == kVersion && offset < stream.Size() - position;
}

bool TTIFFGraphic::FetchImageProperties(TStream& stream, uint32_t imageIndex) {
  const bool none = TReaderGraphic::FetchImageProperties(stream, imageIndex);
  fDirectoryEntries.clear();
  fChromaCoefficients.clear();
  fChromaPositioning = 1;
  fExtraSample = 0;
  fBigTiff = false;
  TByteCursor cursor(stream);
  if (cursor.Remaining() < kHeaderSize) return none;
  TImageProperties& p = fImageProperties;
  const uint8_t* h = cursor.Take(kHeaderSize);
  const bool big = h[0] == 'M' && h[1] == 'M';
  if (big) p.Flags |= ofBigEndian;
  p.FileVersion = Get16(h + 2, big);
  uint64_t offset = Get32(h + 4, big);
  if (p.FileVersion == kBigVersion) {
    // BigTIFF: the offset size (8) and a 0 stand where the offset would be.
    if (offset != (big ? 0x00080000u : 8u) || cursor.Remaining() < 8) return none;
    fBigTiff = true;
    offset = Get64(cursor.Take(8), big);
  } else if (p.FileVersion != kVersion) {
    return none;
  }
  p.FirstDirectory = static_cast<uint32_t>(std::min<uint64_t>(offset, UINT32_MAX));
  const uint64_t countSize = fBigTiff ? 8 : 2, entrySize = fBigTiff ? kBigEntrySize : kEntrySize,
                 linkSize = fBigTiff ? 8 : 4;
  const auto readNumber = [&](uint64_t size) -> uint64_t {
    switch (size) {
      case 2:
        return big ? cursor.U16BE() : cursor.U16LE();
      case 4:
        return big ? cursor.U32BE() : cursor.U32LE();
      default:
        return Get64(cursor.Take(8), big);
    }
  };

  // Walk to the directory asked for; a chain that loops or runs out of the
  // file ends the walk.
  std::set<uint64_t> seen;
  uint64_t count = 0;
  for (;;) {
    if (offset > cursor.Size() || cursor.Size() - offset < countSize) return none;
    cursor.Seek(offset);
    count = readNumber(countSize);
    if (imageIndex == 0) break;
    --imageIndex;
    const uint64_t room = (cursor.Size() - offset - countSize) / entrySize;
    if (count > room) return none;
    const uint64_t next = offset + countSize + count * entrySize;
    if (next + linkSize > cursor.Size()) return none;
    cursor.Seek(next);
    const uint64_t following = readNumber(linkSize);
    seen.insert(offset);
    if (following == 0 || seen.count(following) || seen.size() >= kMaxDirectoryWalk) return none;
    offset = following;
  }
  // A directory cut short by the end of the file keeps its whole entries.
  const uint64_t entries = std::min<uint64_t>(count, cursor.Remaining() / entrySize);
  fDirectoryEntries.resize(entries);
  for (TDirectoryEntry& e : fDirectoryEntries) {
    const uint8_t* b = cursor.Take(entrySize);
    e.Tag = Get16(b, big);
    e.FieldType = Get16(b + 2, big);
    if (fBigTiff) {
      e.ValueCount = Get64(b + 4, big);
      e.ValueOffset = Get64(b + 12, big);
      std::memcpy(e.Inline, b + 12, 8);
    } else {
      e.ValueCount = Get32(b + 4, big);
      e.ValueOffset = Get32(b + 8, big);
      std::memcpy(e.Inline, b + 8, 4);
    }
  }
  std::stable_sort(fDirectoryEntries.begin(), fDirectoryEntries.end(),
                   [](const TDirectoryEntry& a, const TDirectoryEntry& b) { return a.Tag < b.Tag; });

  p.ImageWidth = ReadValue(tgImageWidth, 0);
  p.ImageHeight = ReadValue(tgImageLength, 0);
  if (p.ImageWidth == 0 || p.ImageHeight == 0) return none;

  p.StripRows = ReadCardinalArray(cursor, tgRowsPerStrip, 1);
  // Absent, "all rows" (2^32 - 1) or 0 (which would make endless strips):
  // one strip holds the picture.
  if (p.StripRows.empty() || p.StripRows.front() == 0xFFFFFFFFu || p.StripRows.front() == 0)
    p.StripRows = {p.ImageHeight};
  p.SampleCount = static_cast<uint8_t>(std::min<uint32_t>(ReadValue(tgSamplesPerPixel, 1), 255));
  const TCardinalArray bits = ReadCardinalArray(cursor, tgBitsPerSample, 1);
  p.SampleBits = bits.empty() ? 1 : static_cast<uint8_t>(bits.front());
  p.TileSizeX = ReadValue(tgTileWidth, 0);
  p.TileSizeY = ReadValue(tgTileLength, 0);
  if (p.TileSizeX > 0 && p.TileSizeY > 0) p.Flags |= ofTiled;
  const uint32_t photometric = ReadValue(tgPhotometric, 0);
  p.ColorModel = ModelOfPhotometric(photometric, p.SampleCount);
  if (photometric == 0) p.Flags |= ofMinIsWhite;
  // Alpha is what the file declares: the first extra sample marked as
  // associated or unassociated alpha (an unspecified extra sample is not).
  const TCardinalArray extra = ReadCardinalArray(cursor, tgExtraSamples, 1);
  fExtraSample = extra.empty() ? 0 : extra.front();
  p.AlphaPresent = fExtraSample == kExtraAssociatedAlpha || fExtraSample == kExtraUnassociatedAlpha;
  p.PixelBits = static_cast<uint8_t>(p.SampleBits * p.SampleCount);
  // A file without a Compression tag holds its pixels stored, as TIFF 6.0
  // makes the default.
  p.CompressionKind = CompressionOfTag(ReadValue(tgCompression, ctNone));
  p.JpegColorConversion = 0;
  p.JpegTableMode = 3;
  p.PlanarMode = ReadValue(tgPlanarConfiguration, 1);
  p.DpiX = ReadFloatValue(cursor, tgXResolution, 0);
  p.DpiY = ReadFloatValue(cursor, tgYResolution, 0);
  if (ReadValue(tgResolutionUnit, 2) == 3) {
    p.DpiX *= 2.54f;
    p.DpiY *= 2.54f;
  }
  p.PredictorKind = ReadValue(tgPredictor, 0);
  if (ReadValue(tgFillOrder, 1) == 2) p.Flags |= ofReversedBits;
  if (photometric == 6) {
    p.ChromaSubsampling = ReadByteArray(cursor, tgYCbCrSubSampling, 2);
    if (p.ChromaSubsampling.size() < 2) p.ChromaSubsampling = {2, 2};
    fChromaPositioning = ReadValue(tgYCbCrPositioning, 1);
    fChromaCoefficients = ReadFloatArray(cursor, tgYCbCrCoefficients);
    if (fChromaCoefficients.empty()) fChromaCoefficients = {0.299f, 0.587f, 0.114f};
  }
  return true;
}

bool TTIFFGraphic::FindEntry(uint16_t tag, size_t& index) const {
  const auto it = std::lower_bound(fDirectoryEntries.begin(), fDirectoryEntries.end(), tag,
                                   [](const TDirectoryEntry& e, uint16_t t) { return e.Tag < t; });
  if (it == fDirectoryEntries.end() || it->Tag != tag) return false;
  index = static_cast<size_t>(it - fDirectoryEntries.begin());
  return true;
}

uint32_t TTIFFGraphic::Item(const uint8_t* bytes, uint16_t fieldType) const {
  return static_cast<uint32_t>(std::min<uint64_t>(Item64(bytes, fieldType), UINT32_MAX));
}

uint64_t TTIFFGraphic::Item64(const uint8_t* bytes, uint16_t fieldType) const {
  const bool big = (fImageProperties.Flags & ofBigEndian) != 0;
  switch (fieldType) {
    case ftLong8:
    case ftSLong8:
    case ftIFD8:
      return Get64(bytes, big);
    default:
      break;
  }
  switch (FieldTypeSize(fieldType)) {
    case 1:
      return bytes[0];
    case 2:
      return Get16(bytes, big);
    default:
      return Get32(bytes, big);
  }
}

uint32_t TTIFFGraphic::ReadValue(uint16_t tag, uint32_t defaultValue) const {
  uint32_t count;
  return ReadValueAndCount(tag, count, defaultValue);
}

uint32_t TTIFFGraphic::ReadValueAndCount(uint16_t tag, uint32_t& count, uint32_t defaultValue) const {
  size_t i;
  count = 0;
  if (!FindEntry(tag, i)) return defaultValue;
  const TDirectoryEntry& e = fDirectoryEntries[i];
  count = static_cast<uint32_t>(std::min<uint64_t>(e.ValueCount, UINT32_MAX));
  const uint32_t size = FieldTypeSize(e.FieldType);
  if (e.ValueCount != 1) {
    // Several values (or none): the value field itself, with inline 16-bit
    // items each in machine order.
    if (size == 2 && e.ValueCount <= 2) return Item(e.Inline, e.FieldType) | Item(e.Inline + 2, e.FieldType) << 16;
    return static_cast<uint32_t>(e.ValueOffset);
  }
  switch (e.FieldType) {
    case ftByte:
    case ftShort:
    case ftSShort:
    case ftLong:
    case ftSLong:
    case ftLong8:
    case ftSLong8:
      return Item(e.Inline, e.FieldType);
    default:
      return defaultValue;
  }
}

std::vector<uint8_t> TTIFFGraphic::ReadRawItems(TByteCursor& cursor, const TDirectoryEntry& e, uint64_t first,
                                                uint64_t count) const {
  const uint64_t size = FieldTypeSize(e.FieldType);
  if (size == 0 || first >= e.ValueCount) return {};
  count = std::min<uint64_t>(count, e.ValueCount - first);
  if (e.ValueCount <= InlineBytes() / size)
    return std::vector<uint8_t>(e.Inline + first * size, e.Inline + (first + count) * size);
  if (e.ValueOffset >= cursor.Size()) return {};
  const uint64_t start = e.ValueOffset + first * size;
  if (start >= cursor.Size()) return {};
  count = std::min<uint64_t>(count, (cursor.Size() - start) / size);
  cursor.Seek(start);
  const uint8_t* bytes = cursor.Take(static_cast<size_t>(count * size));
  return std::vector<uint8_t>(bytes, bytes + count * size);
}

TCardinalArray TTIFFGraphic::ReadCardinalArray(TByteCursor& cursor, uint16_t tag, uint64_t maxCount) const {
  // The 64-bit values, each held to 32 bits as Item does.
  const std::vector<uint64_t> wide = ReadOffsetArray(cursor, tag, maxCount);
  TCardinalArray values(wide.size());
  for (size_t k = 0; k < wide.size(); ++k) values[k] = static_cast<uint32_t>(std::min<uint64_t>(wide[k], UINT32_MAX));
  return values;
}

std::vector<uint64_t> TTIFFGraphic::ReadOffsetArray(TByteCursor& cursor, uint16_t tag, uint64_t maxCount) const {
  size_t i;
  if (!FindEntry(tag, i)) return {};
  const TDirectoryEntry& e = fDirectoryEntries[i];
  switch (e.FieldType) {
    case ftByte:
    case ftShort:
    case ftSShort:
    case ftLong:
    case ftSLong:
    case ftIFD:
    case ftLong8:
    case ftSLong8:
    case ftIFD8:
      break;
    default:
      return {};
  }
  const std::vector<uint8_t> raw = ReadRawItems(cursor, e, 0, maxCount);
  const size_t size = FieldTypeSize(e.FieldType);
  std::vector<uint64_t> values(raw.size() / size);
  for (size_t k = 0; k < values.size(); ++k) values[k] = Item64(raw.data() + k * size, e.FieldType);
  return values;
}

TByteArray TTIFFGraphic::ReadByteArray(TByteCursor& cursor, uint16_t tag, uint64_t maxCount) const {
  size_t i;
  if (!FindEntry(tag, i)) return {};
  const TDirectoryEntry& e = fDirectoryEntries[i];
  const size_t size = FieldTypeSize(e.FieldType);
  if (size == 0 || size > 4) return {};
  const std::vector<uint8_t> raw = ReadRawItems(cursor, e, 0, maxCount);
  if (size == 1) return raw;
  TByteArray values(raw.size() / size);
  for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<uint8_t>(Item(raw.data() + k * size, e.FieldType));
  return values;
}

std::vector<float> TTIFFGraphic::ReadFloatArray(TByteCursor& cursor, uint16_t tag) const {
  size_t i;
  if (!FindEntry(tag, i)) return {};
  const TDirectoryEntry& e = fDirectoryEntries[i];
  const bool big = (fImageProperties.Flags & ofBigEndian) != 0;
  // YCbCrCoefficients holds three values; nothing the reader uses holds more.
  const std::vector<uint8_t> raw = ReadRawItems(cursor, e, 0, 16);
  const size_t size = FieldTypeSize(e.FieldType);
  std::vector<float> values;
  for (size_t k = 0; size && k + 1 <= raw.size() / size; ++k) {
    const uint8_t* b = raw.data() + k * size;
    switch (e.FieldType) {
      case ftRational:
      case ftSRational: {
        const uint32_t den = Get32(b + 4, big);
        values.push_back(den ? static_cast<float>(static_cast<double>(Get32(b, big)) / den) : 0.0f);
        break;
      }
      case ftFloat:
        values.push_back(std::bit_cast<float>(Get32(b, big)));
        break;
      case ftDouble:
        values.push_back(static_cast<float>(std::bit_cast<double>(Get64(b, big))));
        break;
      case ftByte:
      case ftShort:
      case ftLong:
        values.push_back(static_cast<float>(Item(b, e.FieldType)));
        break;
      default:
        return {};
    }
  }
  return values;
}

float TTIFFGraphic::ReadFloatValue(TByteCursor& cursor, uint16_t tag, float defaultValue) const {
  size_t i;
  if (!FindEntry(tag, i) || fDirectoryEntries[i].ValueCount != 1) return defaultValue;
  const TDirectoryEntry& e = fDirectoryEntries[i];
  switch (e.FieldType) {
    case ftByte:
    case ftShort:
    case ftLong:
    case ftSShort:
    case ftSLong:
      return static_cast<float>(Item(e.Inline, e.FieldType));
    case ftRational:
    case ftSRational:
    case ftFloat:
    case ftDouble: {
      const std::vector<float> v = ReadFloatArray(cursor, tag);
      // A zero denominator gives no resolution rather than infinity.
      return v.empty() || (v.front() == 0 && e.FieldType != ftFloat && e.FieldType != ftDouble) ? defaultValue
                                                                                                : v.front();
    }
    default:
      return defaultValue;
  }
}

void TTIFFGraphic::Warn(const char* message) {
  if (OnWarning) {
    OnWarning(msg::kWarningCaption, message);
    return;
  }
  if (OnLoadWarning) {
    OnLoadWarning(message);
    return;
  }
  Progress(TProgressStage::psRunning, 0, false, fProgressRect, std::string(msg::kWarningCaption) + ": " + message);
}

// ---------------------------------------------------------------------------
// Loading

// The state of one load: the layout of strips or tiles, the decoder, and the
// way decoded rows reach the raster.
struct TTIFFGraphic::TLoad {
  enum class TPath : uint8_t {
    pDirect,     // decoded rows go to the Color manager as they are
    pPlanes,     // planar rows go to the Color manager plane by plane
    pRepack,     // the samples used are gathered (and widened) first
    pGrayAlpha,  // gray and alpha become blue, green, red and alpha here
  };

  // What decoding a strip needs, once per thread: the decoder (bound to the
  // image properties it reads), the Color manager and the buffers.
  struct TContext {
    TImageProperties* props = nullptr;
    std::unique_ptr<TDecoder> decoder;
    TLZ77Decoder* lz77 = nullptr;
    TTIFFLZWDecoder* lzw = nullptr;
    TColorManager* cm = nullptr;
    std::vector<std::vector<uint8_t>> buffers;  // one per plane
    std::vector<uint8_t> repacked;
    std::vector<const uint8_t*> rows;
    std::vector<const char*> warnings;  // kept by worker threads until the end
    std::vector<uint8_t> reversed;      // input bytes in the reversed bit order
    std::vector<uint8_t> saved;         // a raster row before a partial row is converted
    std::vector<uint8_t> scratch;       // a row's bytes for the floating point predictor
    std::vector<uint8_t> blocks;        // subsampled YCbCr blocks before they are spread

    void BeginUnit() {
      if (lz77) lz77->Reset();
      if (lzw) lzw->Reset();
    }
  };

  TTIFFGraphic& g;
  TImageProperties& p;
  TByteCursor& cursor;
  bool big;

  // Layout.
  uint32_t width = 0, height = 0;
  uint32_t samples = 0, bits = 0;
  bool planar = false, tiled = false;
  uint32_t planes = 1;
  uint32_t unitSamples = 0;  // samples per pixel of one decoded row
  uint32_t unitWidth = 0, unitHeight = 0;
  uint64_t unitRowBytes = 0;
  uint32_t unitsAcross = 1, unitsDown = 0;
  std::vector<TUnit> units;
  uint64_t firstOffset = 0;
  TUnit Unit(uint64_t index) const { return index < units.size() ? units[index] : TUnit{}; }

  // Old-style JPEG: how many quantization, DC and AC tables the tables
  // stream holds; and a JPEGInterchangeFormat stream that stands for the
  // only strip or tile (offset, length).
  uint32_t oldJpegTables[3] = {};
  TUnit interchange;
  void ReadOldJpegTables();

  // Decoding, on the loading thread.
  TContext main;
  bool predictor = false;
  // Fill order 2 for data the decoder reads as bytes (the fax decoders take
  // the bit order themselves; JPEG data has its own byte layout).
  bool reverseBits = false;
  // The input of a decoder, in the bit order it reads.
  std::span<const uint8_t> InputOf(TContext& c, std::span<const uint8_t> input) const {
    if (!reverseBits) return input;
    c.reversed.assign(input.begin(), input.end());
    ReverseBits(c.reversed.data(), c.reversed.size());
    return c.reversed;
  }

  // Conversion.
  TPath path = TPath::pDirect;
  TColorModel model = cmUnknown;  // of the decoded samples
  std::vector<uint32_t> used;     // samples handed on, in order
  unsigned depth = 0;             // their bits
  bool scaleToByte = true;        // widened samples are scaled (palette indices are not)
  bool minIsWhite = false;
  uint8_t* raster = nullptr;  // row 0 of the raster; rows follow each other
  size_t stride = 0;
  uint32_t nextRow = 0;
  // Set when finished rows are handed on while the rest decodes: rows
  // 0 .. fedRows - 1 are published (under the workers' lock while they run).
  TRowFeedScope* feed = nullptr;
  uint32_t fedRows = 0;
  // Set when the raster was taken without its white (strips, which write
  // every row in order): each row is made white before it is converted, and
  // rows no data reaches are made white as their strip comes. Rows
  // 0 .. writtenRows - 1 are written; with strips decoded in parallel,
  // stripsDone marks the strips written instead.
  bool overwrite = false;
  uint32_t writtenRows = 0;
  bool parallel = false;
  std::vector<bool> stripsDone;
  // Rows from .. to - 1 back to white (when the raster was not white).
  void Whiten(uint64_t from, uint64_t to) const {
    if (!overwrite) return;
    for (uint64_t y = from; y < std::min<uint64_t>(to, height); ++y) std::memset(raster + y * stride, 0xFF, stride);
  }
  // After a failed load, the rows not written become white, as a raster
  // whitened first would show them.
  void WhitenUnwritten() const {
    if (!parallel) {
      Whiten(writtenRows, height);
      return;
    }
    for (uint32_t s = 0; s < unitsDown; ++s)
      if (s >= stripsDone.size() || !stripsDone[s]) Whiten(uint64_t{s} * unitHeight, uint64_t{s + 1} * unitHeight);
  }

  TLoad(TTIFFGraphic& graphic, TByteCursor& c)
      : g(graphic), p(graphic.fImageProperties), cursor(c), big((p.Flags & ofBigEndian) != 0) {
    main.props = &p;
    main.cm = &g.fColorManager;
  }

  void Layout();
  // A decoder for the compression, reading `props`; raises for compressions
  // without one.
  std::unique_ptr<TDecoder> NewDecoder(TImageProperties& props);
  void SetDecoder(TContext& c, std::unique_ptr<TDecoder> decoder) const;
  void ChooseConversion();
  void ReadUnits();
  void CheckDataCanFill() const;
  void DecodeStrips();
  void DecodeStripsInParallel(unsigned threads);
  void DecodeTiles();
  void FlushWarnings(TContext& c);

  // Decodes one strip or tile from its bytes into `out` (zeroed first);
  // returns the bytes that hold data.
  uint64_t DecodeUnit(TContext& c, std::span<const uint8_t> input, std::span<uint8_t> out) const;
  uint64_t DecodeUnit(TContext& c, const TUnit& unit, std::span<uint8_t> out);
  // Predictor and conversion of the rows of a decoded strip (each plane's
  // rows in c.buffers) that `bytes` of decoded data reach into raster rows
  // y0, y0 + 1, ... A last row the data covers only in part keeps the
  // pixels it holds; the rest stays white, as the rows up to y0 + rows - 1
  // that the data does not reach do.
  void ConvertRows(TContext& c, uint32_t y0, uint64_t bytes, uint32_t rows) const;
  // Sample format: signed integers and floating point numbers are turned
  // into unsigned samples of the same size before the conversion.
  uint32_t sampleFormat = kFormatUnsigned;
  bool floatPredictor = false;
  void Predict(TContext& c, uint8_t* row) const {
    if (floatPredictor)
      UndoFloatPredictor(row, unitWidth, unitSamples, bits / 8, big, c.scratch);
    else if (predictor)
      UndoPredictor(row, unitWidth, unitSamples, bits, big);
    if (sampleFormat != kFormatUnsigned) ToUnsigned(row);
  }
  void ToUnsigned(uint8_t* row) const;
  // Converts image row `y` from its decoded rows (one per plane), and keeps
  // its inks when the picture keeps them.
  void Convert(TContext& c, uint32_t y, const uint8_t* const* rows) const;
  void ConvertColors(TContext& c, uint32_t y, const uint8_t* const* rows) const;
  void KeepInks(const TContext& c, uint32_t y, const uint8_t* const* rows) const;
  bool keepsInks = false;
  // Subsampled YCbCr (not JPEG): chroma factors, 0 when the samples are not
  // subsampled. Interleaved data comes in blocks of chromaH x chromaV luma
  // samples and one Cb and Cr each, which ExpandBlocks spreads into rows of
  // Y, Cb, Cr per pixel; in planes, ExpandChroma spreads the chroma planes.
  uint32_t chromaH = 0, chromaV = 0;
  uint64_t BlocksAcross() const { return (uint64_t{unitWidth} + chromaH - 1) / chromaH; }
  // Bytes of the blocks that hold `rows` rows.
  uint64_t BlockBytes(uint64_t rows) const {
    return (rows + chromaV - 1) / chromaV * BlocksAcross() * (uint64_t{chromaH} * chromaV + 2);
  }
  // Spreads `have` bytes of blocks into the rows of `out`; returns the bytes
  // of rows the blocks fill.
  uint64_t ExpandBlocks(const uint8_t* blocks, uint64_t have, std::span<uint8_t> out) const;
  void ExpandChroma(uint8_t* plane, uint64_t rows) const;

  // CMYK with alpha: the sample after the inks is the raster's fourth byte.
  bool cmykAlpha = false;
  void CopyCmykAlpha(uint8_t* target, const uint8_t* const* rows) const;
  // Image rows up to `y` (exclusive) are done: progress for each, and the
  // rows are handed on.
  void Advance(uint32_t y);
  // Rows up to `y` (exclusive) hold their final pixels: they are published,
  // a portion of the picture at a time.
  void Feed(uint32_t y) {
    if (const uint32_t rows = Claim(y)) feed->Publish(static_cast<int32_t>(rows));
  }
  // The rows to publish now that rows up to `y` are final (0: none yet),
  // counted as published; the caller publishes them.
  uint32_t Claim(uint32_t y);
  uint32_t portion = kFeedStep;  // rows published at a time
  void ChoosePortion(bool streamed) {
    const uint64_t rows = streamed ? kStreamedFeedBytes / std::max<size_t>(stride, 1) : height / kFeedPortions;
    portion = static_cast<uint32_t>(std::max<uint64_t>(kFeedStep, (rows + kFeedStep - 1) / kFeedStep * kFeedStep));
  }
};

void TTIFFGraphic::TLoad::Layout() {
  width = p.ImageWidth;
  height = p.ImageHeight;
  samples = p.SampleCount;
  bits = p.SampleBits;
  // Depths and sample counts the conversion cannot take are refused with the
  // Color manager's own texts, before anything is allocated.
  if (bits == 0 || bits > 32) TColorManager::RaiseConversionError(msg::kColorDepthInvalid);
  if (samples == 0 || samples > kMaxSamplesPerPixel) TColorManager::RaiseConversionError(msg::kSampleCountInvalid);
  planar = p.PlanarMode == 2 && samples > 1;
  planes = planar ? samples : 1;
  unitSamples = planar ? 1 : samples;
  tiled = (p.Flags & ofTiled) != 0;
  if (tiled) {
    unitWidth = p.TileSizeX;
    unitHeight = p.TileSizeY;
    // Tiles are allocated whole: they must fit the budget as a raster would
    // (the error names the tile).
    try {
      CheckRasterSize(unitWidth, unitHeight);
    } catch (const EPictureTooLarge&) {
      throw EPictureTooLarge(
          Format(msg::kTileTooLarge, unitWidth, unitHeight, static_cast<unsigned long long>(MaxPixels())));
    }
    unitsAcross = static_cast<uint32_t>((uint64_t{width} + unitWidth - 1) / unitWidth);
  } else {
    unitWidth = width;
    unitHeight = std::min(p.StripRows.front(), height);
  }
  unitsDown = static_cast<uint32_t>((uint64_t{height} + unitHeight - 1) / unitHeight);
  const uint64_t unitBits = uint64_t{unitWidth} * unitSamples * bits;
  // Tiles sit side by side in whole bytes.
  if (tiled && unitBits % 8 != 0) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatTIFF);
  unitRowBytes = (unitBits + 7) / 8;
  if (p.ColorModel == cmYCbCr && p.CompressionKind != icJPEG && p.CompressionKind != icOldJPEG && samples == 3 &&
      bits == 8 && p.ChromaSubsampling.size() >= 2) {
    const uint32_t h = p.ChromaSubsampling[0], v = p.ChromaSubsampling[1];
    const auto factor = [](uint32_t f) { return f == 1 || f == 2 || f == 4; };
    if ((h != 1 || v != 1) && factor(h) && factor(v)) {
      chromaH = h;
      chromaV = v;
    }
  }
  p.RowBytes = static_cast<uint32_t>(std::min<uint64_t>((uint64_t{p.PixelBits} * width + 7) / 8, UINT32_MAX));
}

std::unique_ptr<TDecoder> TTIFFGraphic::TLoad::NewDecoder(TImageProperties& props) {
  const bool reversed = (props.Flags & ofReversedBits) != 0;
  switch (props.CompressionKind) {
    case icNone:
      return nullptr;
    case icPackBits:
      return std::make_unique<TPackbitsRLEDecoder>();
    case icFax3:
      return std::make_unique<TCCITTFax3Decoder>(g.ReadValue(tgT4Options, 0), reversed, unitWidth);
    case icCCITTRLE:
    case icCCITTRLEW:
      return std::make_unique<TCCITTMHDecoder>(g.ReadValue(tgT4Options, 0), reversed,
                                               props.CompressionKind == icCCITTRLEW, unitWidth);
    case icFax4:
      return std::make_unique<TCCITTFax4Decoder>(g.ReadValue(tgT6Options, 0), reversed, unitWidth);
    case icLZ77:
      // Each strip is its own zlib stream, reset here at every strip, so
      // that a strip's output can also be taken in pieces.
      return std::make_unique<TLZ77Decoder>(Z_PARTIAL_FLUSH, false);
    case icLZW:
      return std::make_unique<TTIFFLZWDecoder>(false);
    case icJPEG:
      return std::make_unique<TTIFFJPEGDecoder>(props);
    case icOldJPEG:
      return std::make_unique<TTIFFOldJPEGDecoder>(
          props, g.ReadValue(tgJPEGRestartInterval, 0), oldJpegTables[0], oldJpegTables[1], oldJpegTables[2],
          g.ReadFloatArray(cursor, tgReferenceBlackWhite), g.fChromaCoefficients);
    case icThunderScan:
      return std::make_unique<TThunderDecoder>(unitWidth);
    default:
      RaiseFormatError(msg::kReaderNotSupported, msg::kReaderCompressionScheme, msg::kFormatTIFF);
  }
}

void TTIFFGraphic::TLoad::SetDecoder(TContext& c, std::unique_ptr<TDecoder> decoder) const {
  c.decoder = std::move(decoder);
  c.lz77 = dynamic_cast<TLZ77Decoder*>(c.decoder.get());
  c.lzw = dynamic_cast<TTIFFLZWDecoder*>(c.decoder.get());
  if (auto* jpeg = dynamic_cast<TTIFFJPEGDecoder*>(c.decoder.get()))
    jpeg->OnWarning = [&c](const char* message) { c.warnings.push_back(message); };
  if (auto* old = dynamic_cast<TTIFFOldJPEGDecoder*>(c.decoder.get()))
    old->OnWarning() = [&c](const char* message) { c.warnings.push_back(message); };
}

void TTIFFGraphic::TLoad::ChooseConversion() {
  TColorManager& cm = g.fColorManager;
  model = p.CompressionKind == icJPEG || p.CompressionKind == icOldJPEG ? TTIFFJPEGDecoder::OutputColorModel(p)
                                                                        : p.ColorModel;
  minIsWhite = (p.Flags & ofMinIsWhite) != 0;
  if (model == cmBGR) {
    // The JPEG decoder delivers blue, green, red bytes.
    samples = unitSamples = 3;
    bits = 8;
  }
  // Color samples of the model, then the alpha sample when the file has one.
  uint32_t colors;
  switch (model) {
    case cmGray:
    case cmIndexed:
      colors = 1;
      break;
    case cmCMYK:
      colors = 4;
      break;
    case cmRGB:
    case cmRGBA:
    case cmBGR:
    case cmYCbCr:
    case cmCIELab:
      colors = 3;
      break;
    default:
      colors = std::min<uint32_t>(samples, 4);
      break;
  }
  const bool alpha =
      p.AlphaPresent && samples > colors && (model == cmGray || model == cmRGB || model == cmRGBA || model == cmCMYK);
  // The Color manager turns the inks into blue, green and red; the alpha
  // sample that follows them is copied in here (see ConvertColors).
  cmykAlpha = alpha && model == cmCMYK;
  if (model == cmRGBA) model = cmRGB;
  if (samples < colors) colors = samples;  // the Color manager refuses the count below
  used.clear();
  for (uint32_t k = 0; k < colors + (alpha && !cmykAlpha ? 1 : 0); ++k) used.push_back(k);
  // Palette indices of 16 bits are narrowed here (the Color manager would
  // scale them like samples).
  const bool wholeBytes = bits == 8 || (bits == 16 && model != cmIndexed);
  const bool packedSingle = (model == cmGray || model == cmIndexed) && samples == 1 && bits <= 8;

  if (model == cmGray && alpha) {
    path = TPath::pGrayAlpha;
    depth = 8;
  } else if (!planar && (wholeBytes || packedSingle) && used.size() == samples) {
    path = TPath::pDirect;
    depth = bits;
  } else if (planar && wholeBytes && model != cmGray && model != cmIndexed && model != cmUnknown) {
    path = TPath::pPlanes;
    depth = bits;
  } else {
    path = TPath::pRepack;
    depth = wholeBytes ? bits : 8;
    scaleToByte = model != cmIndexed;
  }
  if (path == TPath::pRepack || path == TPath::pGrayAlpha)
    main.repacked.resize(uint64_t{width} * used.size() * (depth / 8));

  // The alpha mode belongs to the pixel format: set it once the format is.
  const TAlphaMode alphaMode = !alpha                                    ? TAlphaMode::amNone
                               : g.fExtraSample == kExtraAssociatedAlpha ? TAlphaMode::amPremultiplied
                                                                         : TAlphaMode::amStraight;
  if (path == TPath::pGrayAlpha) {
    g.SetPixelFormat(TPixelFormat::pf32bit);
    g.SetAlphaMode(alphaMode);
    return;
  }

  // Big-endian files: 16-bit samples and the 16-bit colour map are swapped.
  TConvertOptions options = big ? cvByteSwap : 0;
  if (model == cmCIELab) options |= cvLabByteRange;
  cm.SetSourceOptions(options);
  cm.SetTargetOptions(0);
  cm.SetSourceSampleBits(static_cast<uint8_t>(depth));
  cm.SetSourceSampleCount(static_cast<uint8_t>(std::min<size_t>(used.size(), 4)));
  const bool withAlpha = alpha && model == cmRGB;
  cm.SetSourceColorModel(withAlpha ? cmRGBA : model);
  switch (model) {
    case cmGray:
    case cmIndexed: {
      // 2 to 4-bit samples go into a 4-bit raster, deeper ones into 8 bits.
      const uint8_t target = depth <= 1 ? 1 : depth <= 4 ? 4 : 8;
      cm.SetTargetColorModel(model);
      cm.SetTargetSampleBits(target);
      cm.SetTargetSampleCount(1);
      break;
    }
    case cmUnknown:
      cm.SetTargetColorModel(cmUnknown);
      cm.SetTargetSampleBits(8);
      cm.SetTargetSampleCount(cm.SourceSampleCount());
      break;
    default:
      // CMYK with alpha: the converter leaves the fourth byte to us.
      cm.SetTargetColorModel(withAlpha || cmykAlpha ? cmBGRA : cmBGR);
      cm.SetTargetSampleBits(8);
      cm.SetTargetSampleCount(withAlpha || cmykAlpha ? 4 : 3);
      break;
  }
  g.SetPixelFormat(cm.PixelFormatFor(1));
  g.SetAlphaMode(alphaMode);

  if (model == cmIndexed) {
    // Three planes of 16-bit values (red, green, blue), each 2^bits long;
    // the raster holds the first 256 entries.
    uint32_t count = 0;
    size_t index;
    if (g.FindEntry(tgColorMap, index))
      count = static_cast<uint32_t>(std::min<uint64_t>(g.fDirectoryEntries[index].ValueCount, UINT32_MAX));
    const uint64_t plane = count / 3;
    if (plane > 0) {
      const uint64_t entries = std::min<uint64_t>(plane, 256);
      const TDirectoryEntry& e = g.fDirectoryEntries[index];
      std::vector<uint8_t> red = g.ReadRawItems(cursor, e, 0, entries);
      std::vector<uint8_t> green = g.ReadRawItems(cursor, e, plane, entries);
      std::vector<uint8_t> blue = g.ReadRawItems(cursor, e, 2 * plane, entries);
      if (e.FieldType == ftShort) {
        // Planes the file does not hold in full read black.
        red.resize(entries * 2);
        green.resize(entries * 2);
        blue.resize(entries * 2);
        g.SetPalette(cm.BuildColorPalette({red, green, blue}, 6, static_cast<uint32_t>(entries), false));
      }
    }
  } else if (model == cmGray) {
    g.SetPalette(cm.BuildGrayPalette(minIsWhite));
  } else if (model == cmYCbCr) {
    const uint8_t h = p.ChromaSubsampling.size() >= 2 ? p.ChromaSubsampling[0] : 2;
    const uint8_t v = p.ChromaSubsampling.size() >= 2 ? p.ChromaSubsampling[1] : 2;
    // Subsampled samples reach the converter spread to every pixel (see
    // ExpandBlocks and ExpandChroma).
    cm.DefineYCbCr(g.fChromaCoefficients, chromaH ? 1 : h, chromaH ? 1 : v);
    // Subsampling the spreading does not take (other factors, samples other
    // than 8-bit Y, Cb, Cr) is refused rather than shown scrambled.
    if ((h != 1 || v != 1) && p.CompressionKind != icJPEG && p.CompressionKind != icOldJPEG && !chromaH)
      TColorManager::RaiseConversionError(msg::kNoConverter);
  }
}

void TTIFFGraphic::TLoad::ReadUnits() {
  const uint64_t count = uint64_t{unitsAcross} * unitsDown * planes;
  const std::vector<uint64_t> offsets = g.ReadOffsetArray(cursor, tiled ? tgTileOffsets : tgStripOffsets, count);
  const std::vector<uint64_t> counts = g.ReadOffsetArray(cursor, tiled ? tgTileByteCounts : tgStripByteCounts, count);
  p.StripTotal = static_cast<uint32_t>(offsets.size());
  firstOffset = offsets.empty() ? 0 : offsets.front();
  const uint64_t fileSize = cursor.Size();
  // Where a byte count is missing the data runs to the next unit's data (or
  // the end of the file); stored data needs no more than its rows.
  std::vector<uint64_t> starts(offsets.begin(), offsets.end());
  std::sort(starts.begin(), starts.end());
  // Only units the directory gives offsets for are kept (the offsets are
  // in the file, so a lying count cannot make this table large); the others
  // have no data.
  units.assign(offsets.size(), TUnit{});
  for (uint64_t i = 0; i < offsets.size(); ++i) {
    const uint64_t offset = offsets[i];
    if (offset >= fileSize) continue;
    uint64_t length;
    if (i < counts.size() && counts[i] > 0) {
      length = counts[i];
      // A count smaller than a stored strip (a "bogus" count some writers
      // leave) does not cut it short: the strip is read to its end where
      // the file holds it.
      if (p.CompressionKind == icNone) length = std::max<uint64_t>(length, uint64_t{unitHeight} * unitRowBytes);
    } else if (p.CompressionKind == icNone) {
      length = uint64_t{unitHeight} * unitRowBytes;
    } else {
      const auto next = std::upper_bound(starts.begin(), starts.end(), offset);
      length = (next == starts.end() ? fileSize : std::min<uint64_t>(*next, fileSize)) - offset;
    }
    units[i] = {offset, std::min(length, fileSize - offset)};
  }
  // An old-style JPEG picture of one strip or tile whose whole JPEG stream
  // JPEGInterchangeFormat points to.
  if (interchange.count && units.size() == 1) units[0] = interchange;
}

void TTIFFGraphic::TLoad::ReadOldJpegTables() {
  // Lossless JPEG (JPEGProc 14) is not read.
  if (g.ReadValue(tgJPEGProc, 1) != 1)
    RaiseFormatError(msg::kReaderNotSupported, msg::kReaderCompressionScheme, msg::kFormatTIFF);
  const uint64_t fileSize = cursor.Size();
  const uint64_t at = g.ReadValue(tgJPEGInterchangeFormat, 0);
  if (at > 0 && at + 2 <= fileSize) {
    uint64_t length = g.ReadValue(tgJPEGInterchangeFormatLength, 0);
    if (length == 0 || length > fileSize - at) length = fileSize - at;
    cursor.Seek(at);
    const uint8_t* soi = cursor.Take(2);
    if (soi[0] == 0xFF && soi[1] == 0xD8) interchange = {at, length};
  }
  // Quantization tables of 64 bytes; Huffman tables of 16 code counts and
  // as many values as they add up to.
  std::vector<std::vector<uint8_t>> tables[3];
  const uint16_t tags[3] = {tgJPEGQTables, tgJPEGDCTables, tgJPEGACTables};
  for (int k = 0; k < 3; ++k) {
    for (const uint64_t offset : g.ReadOffsetArray(cursor, tags[k], 4)) {
      if (offset >= fileSize || fileSize - offset < (k == 0 ? 64u : 16u)) break;
      cursor.Seek(offset);
      std::vector<uint8_t> table;
      if (k == 0) {
        const uint8_t* q = cursor.Take(64);
        table.assign(q, q + 64);
      } else {
        const uint8_t* counts = cursor.Take(16);
        table.assign(counts, counts + 16);
        size_t values = 0;
        for (int i = 0; i < 16; ++i) values += counts[i];
        if (values > 256 || cursor.Remaining() < values) break;
        const uint8_t* v = cursor.Take(values);
        table.insert(table.end(), v, v + values);
      }
      tables[k].push_back(std::move(table));
    }
    oldJpegTables[k] = static_cast<uint32_t>(tables[k].size());
  }
  if (!tables[0].empty() && !tables[1].empty() && !tables[2].empty())
    p.JpegTableData = TTIFFOldJPEGDecoder::TablesStream(tables[0], tables[1], tables[2]);
  else if (!interchange.count)
    RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatTIFF);
}

void TTIFFGraphic::TLoad::CheckDataCanFill() const {
  // The offset named in the error: where the first data is, or is claimed to be.
  uint64_t available = 0, first = firstOffset;
  bool any = false;
  for (const TUnit& u : units) {
    available += u.count;
    if (u.count && !any) {
      first = u.offset;
      any = true;
    }
  }
  available = std::min<uint64_t>(available, cursor.Size());
  // Decoded bytes (or, for fax data, rows) the units must deliver.
  const uint64_t rows = tiled ? uint64_t{unitsDown} * unitHeight : height;
  const uint64_t rowBytes = tiled ? unitRowBytes * unitsAcross : unitRowBytes;
  const uint64_t bytes = rows * rowBytes * planes;
  switch (p.CompressionKind) {
    case icNone:
      CheckCompressedCanFill(available, bytes, kStoredShortfall, first);
      break;
    case icPackBits:
      CheckCompressedCanFill(available, bytes, kPackBitsMaxExpansion, first);
      break;
    case icLZW:
      CheckCompressedCanFill(available, bytes, kLzwMaxExpansion, first);
      break;
    case icLZ77:
      CheckCompressedCanFill(available, bytes, kDeflateMaxExpansion, first);
      break;
    case icJPEG:
    case icOldJPEG:
      CheckCompressedCanFill(available, bytes, kJpegMaxExpansion, first);
      break;
    case icThunderScan:
      CheckCompressedCanFill(available, bytes, kThunderScanMaxExpansion, first);
      break;
    default:
      CheckCompressedCanFill(available, rows * unitsAcross * planes, kFaxMaxRowsPerByte, first);
      break;
  }
}

uint64_t TTIFFGraphic::TLoad::ExpandBlocks(const uint8_t* blocks, uint64_t have, std::span<uint8_t> out) const {
  const uint64_t rows = out.size() / unitRowBytes, across = BlocksAcross();
  const uint64_t blockSize = uint64_t{chromaH} * chromaV + 2;
  const uint64_t whole = have / blockSize;  // blocks the data holds whole
  for (uint64_t b = 0; b < whole; ++b) {
    const uint64_t bx = b % across, by = b / across;
    const uint8_t* block = blocks + b * blockSize;
    const uint8_t cb = block[blockSize - 2], cr = block[blockSize - 1];
    for (uint32_t j = 0; j < chromaV; ++j) {
      const uint64_t y = by * chromaV + j;
      if (y >= rows) break;
      for (uint32_t i = 0; i < chromaH; ++i) {
        const uint64_t x = bx * chromaH + i;
        if (x >= unitWidth) break;
        uint8_t* px = out.data() + y * unitRowBytes + 3 * x;
        px[0] = block[j * chromaH + i];
        px[1] = cb;
        px[2] = cr;
      }
    }
  }
  // Rows whose blocks all came.
  return std::min<uint64_t>(whole / std::max<uint64_t>(across, 1) * chromaV, rows) * unitRowBytes;
}

void TTIFFGraphic::TLoad::ExpandChroma(uint8_t* plane, uint64_t rows) const {
  // From the last pixel back: every pixel reads its block's sample, which
  // lies at or before it and is not yet overwritten.
  const uint64_t across = BlocksAcross();
  for (uint64_t y = rows; y-- > 0;)
    for (uint64_t x = unitWidth; x-- > 0;) plane[y * unitRowBytes + x] = plane[y / chromaV * across + x / chromaH];
}

uint64_t TTIFFGraphic::TLoad::DecodeUnit(TContext& c, std::span<const uint8_t> input, std::span<uint8_t> out) const {
  std::fill(out.begin(), out.end(), uint8_t{0});
  if (input.empty()) return 0;
  if (chromaH && !planar) {
    // Blocks decode on their own, then spread into rows.
    c.blocks.assign(BlockBytes(out.size() / unitRowBytes), 0);
    uint64_t have;
    if (!c.decoder) {
      have = std::min<uint64_t>(input.size(), c.blocks.size());
      std::memcpy(c.blocks.data(), input.data(), have);
      if (reverseBits) ReverseBits(c.blocks.data(), have);
    } else {
      c.BeginUnit();
      input = InputOf(c, input);
      std::span<uint8_t> output = c.blocks;
      c.decoder->DecodeBlock(input, output, static_cast<int32_t>(std::min<uint64_t>(input.size(), INT32_MAX)),
                             static_cast<int32_t>(std::min<uint64_t>(output.size(), INT32_MAX)));
      have = (c.lz77 || c.lzw) ? c.blocks.size() - output.size() : c.blocks.size();
    }
    return ExpandBlocks(c.blocks.data(), have, out);
  }
  if (!c.decoder) {
    const size_t n = std::min(input.size(), out.size());
    std::memcpy(out.data(), input.data(), n);
    if (reverseBits) ReverseBits(out.data(), n);
    return n;
  }
  c.BeginUnit();
  input = InputOf(c, input);
  std::span<uint8_t> output = out;
  c.decoder->DecodeBlock(input, output, static_cast<int32_t>(std::min<uint64_t>(input.size(), INT32_MAX)),
                         static_cast<int32_t>(std::min<uint64_t>(output.size(), INT32_MAX)));
  // Deflate and LZW say how far they got; the other decoders fill their block.
  return (c.lz77 || c.lzw) ? out.size() - output.size() : out.size();
}

uint64_t TTIFFGraphic::TLoad::DecodeUnit(TContext& c, const TUnit& unit, std::span<uint8_t> out) {
  if (unit.count == 0) return DecodeUnit(c, std::span<const uint8_t>(), out);
  cursor.Seek(unit.offset);
  if (!c.decoder && !(chromaH && !planar)) {
    // Stored data goes straight from the file into the buffer.
    std::fill(out.begin(), out.end(), uint8_t{0});
    const auto n = static_cast<size_t>(std::min<uint64_t>(unit.count, out.size()));
    cursor.Read(out.data(), n);
    if (reverseBits) ReverseBits(out.data(), n);
    return n;
  }
  const auto count = static_cast<size_t>(unit.count);
  return DecodeUnit(c, {cursor.Take(count), count}, out);
}

void TTIFFGraphic::TLoad::ToUnsigned(uint8_t* row) const {
  const uint64_t count = uint64_t{unitWidth} * unitSamples;
  const unsigned bytes = bits / 8;
  if (sampleFormat == kFormatSigned) {
    // Two's complement to offset binary: the least value becomes 0, zero
    // the middle of the range, the greatest value the top.
    const unsigned top = big ? 0 : bytes - 1;
    for (uint64_t k = 0; k < count; ++k) row[k * bytes + top] ^= 0x80;
    return;
  }
  // Floating point: 0 to 1 spans the range of unsigned samples of the same
  // size, values outside it are clamped (not-a-number gives 0).
  const double max = static_cast<double>((uint64_t{1} << bits) - 1);
  for (uint64_t k = 0; k < count; ++k) {
    uint8_t* p = row + k * bytes;
    const double f = FloatOf(SampleAt(row, k, bits, big), bits);
    const uint64_t v = f > 0 ? static_cast<uint64_t>(std::min(f, 1.0) * max + 0.5) : 0;
    for (unsigned b = 0; b < bytes; ++b) p[big ? bytes - 1 - b : b] = static_cast<uint8_t>(v >> (8 * b));
  }
}

void TTIFFGraphic::TLoad::ConvertRows(TContext& c, uint32_t y0, uint64_t bytes, uint32_t rows) const {
  const uint64_t count = std::min<uint64_t>((bytes + unitRowBytes - 1) / unitRowBytes, rows);
  const uint64_t partial = planes == 1 ? bytes % unitRowBytes : 0;
  for (uint64_t r = 0; r < count; ++r) {
    // Whatever the conversion leaves of the row is white.
    Whiten(y0 + r, y0 + r + 1);
    for (uint32_t q = 0; q < planes; ++q) {
      uint8_t* row = c.buffers[q].data() + r * unitRowBytes;
      Predict(c, row);
      c.rows[q] = row;
    }
    const auto y = static_cast<uint32_t>(y0 + r);
    if (r + 1 < count || partial == 0) {
      Convert(c, y, c.rows.data());
      continue;
    }
    // The pixels the data covers whole are converted; the raster keeps its
    // white beyond them.
    const uint64_t pixels = partial * 8 / (uint64_t{unitSamples} * bits);
    uint8_t* target = raster + y * stride;
    c.saved.assign(target, target + stride);
    Convert(c, y, c.rows.data());
    const uint64_t bpp = g.BitsPerPixel(), from = pixels * bpp, end = uint64_t{width} * bpp;
    for (uint64_t bit = from; bit < end;) {
      if ((bit & 7) == 0 && end - bit >= 8) {
        const uint64_t n = (end - bit) / 8;
        std::memcpy(target + bit / 8, c.saved.data() + bit / 8, n);
        bit += n * 8;
        continue;
      }
      const auto mask = static_cast<uint8_t>(0x80u >> (bit & 7));
      target[bit / 8] = static_cast<uint8_t>((target[bit / 8] & ~mask) | (c.saved[bit / 8] & mask));
      ++bit;
    }
  }
  Whiten(y0 + count, uint64_t{y0} + rows);
}

void TTIFFGraphic::TLoad::Convert(TContext& c, uint32_t y, const uint8_t* const* rows) const {
  ConvertColors(c, y, rows);
  if (cmykAlpha) CopyCmykAlpha(raster + y * stride, rows);
  if (keepsInks) KeepInks(c, y, rows);
}

void TTIFFGraphic::TLoad::CopyCmykAlpha(uint8_t* target, const uint8_t* const* rows) const {
  const uint64_t max = (uint64_t{1} << bits) - 1;
  for (uint32_t x = 0; x < width; ++x) {
    const uint64_t v =
        planar ? SampleAt(rows[4], x, bits, big) : SampleAt(rows[0], uint64_t{x} * samples + 4, bits, big);
    target[4 * uint64_t{x} + 3] = static_cast<uint8_t>((v * 255 + max / 2) / max);
  }
}

void TTIFFGraphic::TLoad::KeepInks(const TContext& c, uint32_t y, const uint8_t* const* rows) const {
  uint8_t* inks = g.CmykSampleRow(y);
  if (!inks) return;
  // The four inks where the conversion took them: gathered (at `depth`
  // bits), in planes or interleaved (at the file's 8 or 16 bits).
  const bool gathered = path == TPath::pRepack;
  const unsigned bytes = (gathered ? depth : bits) / 8;
  for (uint32_t x = 0; x < width; ++x)
    for (unsigned k = 0; k < 4; ++k) {
      const uint8_t* s = gathered ? c.repacked.data() + (uint64_t{x} * used.size() + k) * bytes
                         : planar ? rows[used[k]] + uint64_t{x} * bytes
                                  : rows[0] + (uint64_t{x} * samples + used[k]) * bytes;
      uint8_t ink = s[0];
      if (bytes == 2) {
        const uint32_t v = big ? (uint32_t{s[0]} << 8 | s[1]) : (uint32_t{s[1]} << 8 | s[0]);
        ink = static_cast<uint8_t>((v * 255 + 32767) / 65535);
      }
      *inks++ = ink;
    }
}

void TTIFFGraphic::TLoad::ConvertColors(TContext& c, uint32_t y, const uint8_t* const* rows) const {
  TColorManager& cm = *c.cm;
  uint8_t* target = raster + y * stride;
  const std::span<uint8_t> targetSpan(target, stride);
  const uint64_t unitBytes = (uint64_t{width} * unitSamples * bits + 7) / 8;
  switch (path) {
    case TPath::pDirect: {
      const std::span<const uint8_t> source[1] = {{rows[0], static_cast<size_t>(unitBytes)}};
      cm.TransferRow(source, targetSpan, width, 0xFF);
      return;
    }
    case TPath::pPlanes: {
      std::span<const uint8_t> source[4];
      for (size_t k = 0; k < used.size() && k < 4; ++k) source[k] = {rows[used[k]], static_cast<size_t>(unitBytes)};
      cm.TransferRow(std::span<const std::span<const uint8_t>>(source, std::min<size_t>(used.size(), 4)), targetSpan,
                     width, 0xFF);
      return;
    }
    default:
      break;
  }

  // Gather the samples used into one interleaved row.
  const size_t n = used.size();
  uint8_t* out = c.repacked.data();
  if (depth == 8 && bits == 8) {
    for (uint32_t x = 0; x < width; ++x)
      for (size_t k = 0; k < n; ++k) *out++ = planar ? rows[used[k]][x] : rows[0][uint64_t{x} * samples + used[k]];
  } else if (depth == 16) {
    for (uint32_t x = 0; x < width; ++x)
      for (size_t k = 0; k < n; ++k, out += 2) {
        const uint8_t* s = planar ? rows[used[k]] + 2 * uint64_t{x} : rows[0] + 2 * (uint64_t{x} * samples + used[k]);
        out[0] = s[0];
        out[1] = s[1];
      }
  } else {
    const uint64_t max = (uint64_t{1} << bits) - 1;
    for (uint32_t x = 0; x < width; ++x)
      for (size_t k = 0; k < n; ++k) {
        const uint64_t v = planar ? SampleAt(rows[used[k]], x, bits, big)
                                  : SampleAt(rows[0], uint64_t{x} * samples + used[k], bits, big);
        *out++ = static_cast<uint8_t>(scaleToByte ? (v * 255 + max / 2) / max : std::min<uint64_t>(v, 255));
      }
  }

  if (path == TPath::pGrayAlpha) {
    const uint8_t flip = minIsWhite ? 0xFF : 0;
    const uint8_t* s = c.repacked.data();
    for (uint32_t x = 0; x < width; ++x, s += 2, target += 4) {
      const auto gray = static_cast<uint8_t>(s[0] ^ flip);
      target[0] = target[1] = target[2] = gray;
      target[3] = s[1];
    }
    return;
  }
  const std::span<const uint8_t> source[1] = {c.repacked};
  cm.TransferRow(source, targetSpan, width, 0xFF);
}

void TTIFFGraphic::TLoad::Advance(uint32_t y) {
  for (; nextRow < y; ++nextRow) {
    p.RowIndex = nextRow + 1;
    g.ProgressRow(nextRow + 1, height);
  }
  Feed(y);
}

uint32_t TTIFFGraphic::TLoad::Claim(uint32_t y) {
  if (!feed || y <= fedRows || (y - fedRows < portion && y < height)) return 0;
  fedRows = y;
  return y;
}

void TTIFFGraphic::TLoad::DecodeStrips() {
  TContext& c = main;
  const uint64_t stripBytes = uint64_t{unitHeight} * unitRowBytes;
  // Strips of moderate size decode in one block (deflate in one pass through
  // libdeflate); stored strips, and larger deflate or LZW strips, are taken a
  // piece at a time, so that a picture stored as one huge strip needs no
  // second copy of itself.
  const bool whole = stripBytes <= kWholeStripBytes;
  if (c.lz77 && whole) c.lz77->SetWholeBlocks(true);
  const bool pieces = !chromaH && (!c.decoder || ((c.lz77 || c.lzw) && !whole && planes == 1));
  if (!pieces && c.decoder) {
    const unsigned threads = DecodeThreads();
    if (threads > 1 && unitsDown >= 2 * threads && uint64_t{height} * unitRowBytes * planes >= kParallelBytes) {
      DecodeStripsInParallel(threads);
      return;
    }
  }
  const uint64_t pieceRows =
      pieces ? std::clamp<uint64_t>(kChunkBytes / std::max<uint64_t>(unitRowBytes, 1), 1, unitHeight) : unitHeight;
  c.buffers.assign(planes, std::vector<uint8_t>(pieceRows * unitRowBytes));
  c.rows.resize(planes);

  for (uint32_t s = 0; s < unitsDown; ++s) {
    const uint32_t y0 = s * unitHeight;
    const uint32_t count = std::min(unitHeight, height - y0);
    p.RowIndex = y0;
    p.StripIndex = s;
    if (!pieces) {
      // One block per strip and plane.
      uint64_t bytesWithData = 0;
      for (uint32_t q = 0; q < planes; ++q) {
        const uint64_t got =
            DecodeUnit(c, Unit(s + uint64_t{q} * unitsDown), {c.buffers[q].data(), count * unitRowBytes});
        if (chromaH && q > 0) ExpandChroma(c.buffers[q].data(), count);
        bytesWithData = std::max(bytesWithData, got);
      }
      FlushWarnings(c);
      ConvertRows(c, y0, bytesWithData, count);
      writtenRows = y0 + count;
      Advance(y0 + count);
      continue;
    }

    // A piece at a time: stored strips (each plane read where its rows lie)
    // and the single plane of a deflate or LZW strip.
    const TUnit first = Unit(s);
    uint64_t taken = 0;              // input bytes handed to the decoder
    std::span<const uint8_t> input;  // the input piece being decoded
    if (c.decoder) c.BeginUnit();
    for (uint32_t done = 0; done < count;) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(pieceRows, count - done));
      const uint64_t bytes = n * unitRowBytes;
      uint64_t got = 0;
      if (!c.decoder) {
        const uint64_t from = uint64_t{done} * unitRowBytes;
        for (uint32_t q = 0; q < planes; ++q) {
          const TUnit unit = Unit(s + uint64_t{q} * unitsDown);
          uint8_t* out = c.buffers[q].data();
          const uint64_t have = unit.count > from ? std::min(bytes, unit.count - from) : 0;
          if (have) {
            cursor.Seek(unit.offset + from);
            cursor.Read(out, static_cast<size_t>(have));
            if (reverseBits) ReverseBits(out, static_cast<size_t>(have));
          }
          std::fill(out + have, out + bytes, uint8_t{0});
          got = std::max(got, have);
        }
      } else {
        std::span<uint8_t> output(c.buffers[0].data(), static_cast<size_t>(bytes));
        while (!output.empty()) {
          if (input.empty()) {
            if (taken >= first.count) break;
            const auto piece = static_cast<size_t>(std::min<uint64_t>(kInputPiece, first.count - taken));
            cursor.Seek(first.offset + taken);
            input = InputOf(c, {cursor.Take(piece), piece});
            taken += piece;
          }
          const size_t before = input.size() + output.size();
          c.decoder->DecodeBlock(input, output, static_cast<int32_t>(input.size()),
                                 static_cast<int32_t>(output.size()));
          // A decoder that has stopped (its stream ended, or damage) takes no more.
          if (input.size() + output.size() == before || (c.lzw && c.lzw->Ended())) break;
        }
        got = bytes - output.size();
        std::fill(c.buffers[0].data() + got, c.buffers[0].data() + bytes, uint8_t{0});
      }
      ConvertRows(c, y0 + done, got, n);
      done += n;
      writtenRows = y0 + done;
      Advance(y0 + done);
      if (got < bytes && c.decoder) {
        // The strip's data ended: its remaining rows stay white.
        Whiten(y0 + done, y0 + count);
        writtenRows = y0 + count;
        Advance(y0 + count);
        break;
      }
    }
  }
}

void TTIFFGraphic::TLoad::DecodeStripsInParallel(unsigned threads) {
  // The loading thread reads the strips in order and queues their bytes;
  // each worker decodes whole strips with its own decoder, Color manager and
  // buffers into the raster rows of its strips, which no other thread
  // touches. A failure is reported for the first failing strip, as a
  // sequential load would; progress and warnings follow in row order once
  // the workers are done. When rows are handed on, the rows of the strips
  // finished without a gap from the top are published as they grow, by the
  // worker that finishes the strip that closes the gap.
  struct TWorker {
    TImageProperties props;
    TColorManager cm;
    TContext c;
  };
  // Consecutive strips, their bytes one after the other.
  struct TJob {
    uint32_t first = 0, end = 0;                   // strips [first, end)
    std::vector<uint8_t> data;                     // every strip's bytes, plane by plane
    std::vector<std::pair<size_t, size_t>> parts;  // (start, size) per strip and plane
    uint64_t bytes = 0;
  };
  std::mutex mutex;
  std::condition_variable ready, space;
  std::deque<TJob> jobs;
  uint64_t queued = 0;
  bool closed = false;
  uint32_t failedStrip = UINT32_MAX;
  std::exception_ptr failure;
  std::vector<std::pair<uint32_t, const char*>> warnings;
  // Byte buffers of finished jobs, handed back for the next ones (fresh
  // large allocations would cost a page fault per 4 KB).
  std::vector<std::vector<uint8_t>> spare;
  // Strips whose rows are final, and how many of them follow each other
  // from the first (kept only when rows are handed on).
  std::vector<bool>& finished = stripsDone;
  finished.assign(feed || overwrite ? unitsDown : 0, false);
  parallel = true;
  uint32_t finishedRun = 0;

  std::vector<std::unique_ptr<TWorker>> workers;
  for (unsigned i = 0; i < threads; ++i) {
    auto w = std::make_unique<TWorker>();
    w->props = p;
    w->cm = *main.cm;
    w->c.props = &w->props;
    w->c.cm = &w->cm;
    SetDecoder(w->c, NewDecoder(w->props));
    if (w->c.lz77) w->c.lz77->SetWholeBlocks(true);
    w->c.decoder->StartDecoding();
    w->c.buffers.assign(planes, std::vector<uint8_t>(uint64_t{unitHeight} * unitRowBytes));
    w->c.rows.resize(planes);
    w->c.repacked.resize(main.repacked.size());
    workers.push_back(std::move(w));
  }

  auto work = [&](TWorker& w) {
    for (;;) {
      TJob job;
      uint32_t stopAt;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !jobs.empty() || closed; });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        queued -= job.bytes;
        stopAt = failedStrip;
      }
      space.notify_one();
      for (uint32_t s = job.first; s < job.end && s <= stopAt; ++s) {
        try {
          const uint32_t y0 = s * unitHeight;
          const uint32_t count = std::min(unitHeight, height - y0);
          w.props.RowIndex = y0;
          w.props.StripIndex = s;
          uint64_t bytesWithData = 0;
          for (uint32_t q = 0; q < planes; ++q) {
            const auto [start, size] = job.parts[(s - job.first) * planes + q];
            const uint64_t got =
                DecodeUnit(w.c, {job.data.data() + start, size}, {w.c.buffers[q].data(), count * unitRowBytes});
            if (chromaH && q > 0) ExpandChroma(w.c.buffers[q].data(), count);
            bytesWithData = std::max(bytesWithData, got);
          }
          ConvertRows(w.c, y0, bytesWithData, count);
          uint32_t publish = 0;
          if (feed || overwrite) {
            std::lock_guard lock(mutex);
            finished[s] = true;
            while (finishedRun < unitsDown && finished[finishedRun]) ++finishedRun;
            publish = Claim(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{finishedRun} * unitHeight, height)));
          }
          // Outside the lock: publishing streamed rows waits for the encoder,
          // while the other workers go on.
          if (publish) feed->Publish(static_cast<int32_t>(publish));
        } catch (...) {
          std::lock_guard lock(mutex);
          if (s < failedStrip) {
            failedStrip = s;
            failure = std::current_exception();
          }
          stopAt = s;
        }
        if (!w.c.warnings.empty()) {
          std::lock_guard lock(mutex);
          for (const char* message : w.c.warnings) warnings.emplace_back(s, message);
          w.c.warnings.clear();
        }
      }
      std::lock_guard lock(mutex);
      job.data.clear();
      spare.push_back(std::move(job.data));
    }
  };

  std::vector<std::thread> pool;
  // Whatever happens on this thread, the workers are stopped and joined.
  struct TJoin {
    std::mutex& mutex;
    bool& closed;
    std::condition_variable& ready;
    std::vector<std::thread>& pool;
    ~TJoin() {
      {
        std::lock_guard lock(mutex);
        closed = true;
      }
      ready.notify_all();
      for (std::thread& t : pool) t.join();
    }
  } join{mutex, closed, ready, pool};
  for (auto& w : workers) pool.emplace_back(work, std::ref(*w));

  // Jobs of about kJobBytes keep the hand-overs few when strips are small.
  for (uint32_t s = 0; s < unitsDown;) {
    TJob job;
    job.first = s;
    {
      std::lock_guard lock(mutex);
      if (!spare.empty()) {
        job.data = std::move(spare.back());
        spare.pop_back();
      }
    }
    while (s < unitsDown && (job.bytes < kJobBytes || s == job.first)) {
      for (uint32_t q = 0; q < planes; ++q) {
        const TUnit unit = Unit(s + uint64_t{q} * unitsDown);
        job.parts.emplace_back(job.data.size(), static_cast<size_t>(unit.count));
        if (unit.count == 0) continue;
        cursor.Seek(unit.offset);
        const uint8_t* bytes = cursor.Take(static_cast<size_t>(unit.count));
        job.data.insert(job.data.end(), bytes, bytes + unit.count);
        job.bytes += unit.count;
      }
      ++s;
    }
    job.end = s;
    {
      std::unique_lock lock(mutex);
      space.wait(lock, [&] { return queued < kQueueBytes || jobs.empty() || failedStrip < job.first; });
      if (failedStrip < job.first) break;
      queued += job.bytes;
      jobs.push_back(std::move(job));
    }
    ready.notify_one();
  }
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  ready.notify_all();
  for (std::thread& t : pool) t.join();
  pool.clear();

  std::stable_sort(warnings.begin(), warnings.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [strip, message] : warnings)
    if (strip <= failedStrip) g.Warn(message);
  if (failure) {
    Advance(failedStrip * unitHeight);
    std::rethrow_exception(failure);
  }
  Advance(height);
}

void TTIFFGraphic::TLoad::DecodeTiles() {
  TContext& c = main;
  if (c.lz77) c.lz77->SetWholeBlocks(true);
  const uint64_t tileBytes = unitRowBytes * unitHeight;
  const uint64_t bandRowBytes = unitRowBytes * unitsAcross;
  const uint32_t bandRows = std::min(unitHeight, height);
  std::vector<uint8_t> tile(tileBytes);
  c.buffers.assign(planes, std::vector<uint8_t>(bandRowBytes * bandRows));
  c.rows.resize(planes);
  const uint64_t tilesPerPlane = uint64_t{unitsAcross} * unitsDown;
  for (uint32_t ty = 0; ty < unitsDown; ++ty) {
    const uint32_t y0 = ty * unitHeight;
    const uint32_t count = std::min(unitHeight, height - y0);
    p.RowIndex = y0;
    for (uint32_t q = 0; q < planes; ++q) {
      for (uint32_t tx = 0; tx < unitsAcross; ++tx) {
        const uint64_t index = q * tilesPerPlane + uint64_t{ty} * unitsAcross + tx;
        p.StripIndex = static_cast<uint32_t>(index);
        DecodeUnit(c, Unit(index), tile);
        if (chromaH && q > 0) ExpandChroma(tile.data(), unitHeight);
        FlushWarnings(c);
        // The predictor runs along each tile's own rows.
        for (uint32_t r = 0; r < count; ++r) {
          uint8_t* row = tile.data() + r * unitRowBytes;
          Predict(c, row);
          std::memcpy(c.buffers[q].data() + r * bandRowBytes + tx * unitRowBytes, row, unitRowBytes);
        }
      }
    }
    for (uint32_t r = 0; r < count; ++r) {
      for (uint32_t q = 0; q < planes; ++q) c.rows[q] = c.buffers[q].data() + r * bandRowBytes;
      Convert(c, y0 + r, c.rows.data());
    }
    Advance(y0 + count);
  }
}

void TTIFFGraphic::TLoad::FlushWarnings(TContext& c) {
  for (const char* message : c.warnings) g.Warn(message);
  c.warnings.clear();
}

void TTIFFGraphic::SetDecodeThreads(unsigned threads) { gDecodeThreads.store(threads, std::memory_order_relaxed); }

void TTIFFGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  if (!FetchImageProperties(stream, 0)) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatTIFF);
  stream.SetPosition(fBasePosition);
  TByteCursor cursor(stream);
  TLoad load(*this, cursor);

  // Whatever happens, the last progress notification ends the load and the
  // decoder is finished.
  struct TFinally {
    TTIFFGraphic& g;
    TLoad& load;
    bool done = false;
    ~TFinally() {
      if (done) return;
      try {
        if (load.main.decoder) load.main.decoder->FinishDecoding();
      } catch (...) {
        // The load already failed; its own error is the one to report.
      }
      try {
        if (load.overwrite) {
          if (!load.raster) {
            load.raster = g.ScanLine(0);
            load.stride = g.Stride();
          }
          load.WhitenUnwritten();
        }
      } catch (...) {
        // Out of memory: the load's own error is the one to report.
      }
      g.ProgressEnd();
      g.fSourceStream = nullptr;
    }
  } finally{*this, load};

  TImageProperties& p = fImageProperties;
  fProgressRect = Rect(0, 0, 0, 1);
  ProgressStart(msg::kProgressPreparing);
  load.Layout();
  if (p.CompressionKind == icJPEG) p.JpegTableData = ReadByteArray(cursor, tgJPEGTables);
  if (p.CompressionKind == icOldJPEG) load.ReadOldJpegTables();
  load.SetDecoder(load.main, load.NewDecoder(p));
  // Fill order 2 applies to the bytes of every strip, as libtiff, Pillow and
  // ImageMagick read it; the fax decoders reverse their input themselves.
  switch (p.CompressionKind) {
    case icFax3:
    case icFax4:
    case icCCITTRLE:
    case icCCITTRLEW:
    case icJPEG:
    case icOldJPEG:
      break;
    default:
      load.reverseBits = (p.Flags & ofReversedBits) != 0;
      break;
  }
  // The horizontal predictor works on whole samples of 8, 16 or 32 bits; it
  // has no meaning for JPEG data.
  load.predictor = p.CompressionKind != icNone && p.CompressionKind != icJPEG && p.CompressionKind != icOldJPEG &&
                   p.PredictorKind == kPredictorHorizontal && (load.bits == 8 || load.bits == 16 || load.bits == 32);
  // Signed and floating point samples of whole bytes (floating point ones
  // of 16, 24 or 32 bits); other sample formats are read as unsigned.
  {
    const TCardinalArray formats = ReadCardinalArray(cursor, tgSampleFormat, 1);
    const uint32_t format = formats.empty() ? kFormatUnsigned : formats.front();
    const bool wholeBytes = load.bits == 8 || load.bits == 16 || load.bits == 24 || load.bits == 32;
    if (p.CompressionKind != icJPEG && p.CompressionKind != icOldJPEG && p.ColorModel != cmIndexed && wholeBytes &&
        (format == kFormatSigned || (format == kFormatFloat && load.bits >= 16)))
      load.sampleFormat = format;
    load.floatPredictor = p.CompressionKind != icNone && p.CompressionKind != icJPEG &&
                          p.CompressionKind != icOldJPEG && p.PredictorKind == kPredictorFloat && load.bits % 8 == 0;
  }
  CheckRasterSize(p.ImageWidth, p.ImageHeight);
  load.ChooseConversion();
  load.ReadUnits();
  load.CheckDataCanFill();
  // Strips write every row in order, white where no data reaches it, so
  // their raster is taken without the white fill (its pages come as the
  // rows are written, and may go again as an encoder takes them).
  load.overwrite = !load.tiled;
  if (load.overwrite)
    SetSizeForOverwrite(static_cast<int32_t>(p.ImageWidth), static_cast<int32_t>(p.ImageHeight));
  else
    SetSize(static_cast<int32_t>(p.ImageWidth), static_cast<int32_t>(p.ImageHeight));
  // A CMYK picture with a colour profile keeps its inks for the profile's
  // converter (see HoldsCmykSamples); other pictures leave their profile to
  // the metadata library.
  if (load.model == cmCMYK && !load.cmykAlpha && load.used.size() == 4 && (load.depth == 8 || load.depth == 16)) {
    fIccProfile = ReadByteArray(cursor, tgIccProfile);
    if (!fIccProfile.empty()) KeepCmykSamples(false);
    load.keepsInks = HoldsCmykSamples();
  }
  load.raster = ScanLine(0);
  load.stride = Stride();
  fProgressRect.right = static_cast<int32_t>(p.ImageWidth);
  // A raster drawn as it stands (24 bits, no alpha, no inks kept to convert
  // its rows again later) is handed on row by row while later strips or tiles
  // decode (TRowFeedScope). Rows are written through the first row's
  // address, taken above: a writable row of a shared raster would copy the
  // pixels.
  std::optional<TRowFeedScope> feed;
  if (!load.keepsInks && PixelFormat() == TPixelFormat::pf24bit && AlphaMode() == TAlphaMode::amNone) {
    feed.emplace(*this);
    load.feed = &*feed;
    load.ChoosePortion(RowsStreamed());
  }

  if (load.main.decoder) load.main.decoder->StartDecoding();
  ProgressEnd();
  ProgressStart(msg::kProgressTransfering);
  p.RowIndex = 0;
  p.StripIndex = 0;
  if (load.tiled)
    load.DecodeTiles();
  else
    load.DecodeStrips();

  finally.done = true;
  if (load.main.decoder) load.main.decoder->FinishDecoding();
  if (feed) feed->Complete();
  ProgressEnd();
  fSourceStream = nullptr;
}

}  // namespace kelprix
