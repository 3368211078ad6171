// Decoding of the image data: inflate across the IDAT sequence, undo the row
// filters, walk the rows in order or in the seven Adam7 passes, and convert
// each row into the header's pixel store.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "png/png_p.h"
#include "png/pngcodec.h"
#include "png/pngfilter_p.h"

namespace kelprix {

namespace {

using png::BE32;

// Decoded bytes beyond the last row that we still inflate, only to reach the
// stream's checksum; more than this is garbage we stop reading.
constexpr size_t kMaxTrailingBytes = size_t{1} << 20;

struct TPass {
  uint32_t firstRow, firstColumn, rowStep, columnStep;
};
constexpr TPass kAdam7[7] = {{0, 0, 8, 8}, {0, 4, 8, 8}, {4, 0, 8, 4}, {0, 2, 4, 4},
                             {2, 0, 4, 2}, {0, 1, 2, 2}, {1, 0, 2, 1}};

// Distance to the corresponding byte of the pixel to the left.
unsigned FilterOffset(uint8_t colorType, uint8_t depth) {
  switch (colorType) {
    case kPngGray:
      return depth == 16 ? 2 : 1;
    case kPngPalette:
      return 1;
    case kPngRGB:
      return depth * 3u / 8;
    case kPngGrayAlpha:
      return depth / 4u;
    case kPngRGBA:
      return depth / 2u;
    default:
      return 0;
  }
}

class TIdatDecoder {
 public:
  TIdatDecoder(TByteCursor& cursor, TChunkIHDR& header, uint32_t firstLength, const std::array<uint8_t, 256>& gamma)
      : fCursor(cursor),
        fHeader(header),
        fGamma(gamma),
        fWidth(header.Width()),
        fHeight(header.Height()),
        fColorType(header.ColorType()),
        fDepth(header.BitDepth()),
        fOffset(FilterOffset(fColorType, fDepth)),
        fChunkRemaining(firstLength) {
    fIdentity = true;
    for (int i = 0; i < 256; ++i) fIdentity = fIdentity && gamma[static_cast<size_t>(i)] == i;
    static const TChunkType kIdat = {'I', 'D', 'A', 'T'};
    fCrc = png::CrcStart(kIdat);
    if (fInflater.InitResult() != Z_OK) throw EPNGZLIBError(fInflater.InitResult());
    // Both rows sized for the full width (the widest pass), filter byte first.
    const size_t rowBytes = static_cast<size_t>(png::PackedRowBytes(fWidth, fColorType, fDepth)) + 1;
    fRows[0].assign(rowBytes, 0);
    fRows[1].assign(rowBytes, 0);
  }

  void DecodeSequentialRows();
  void DecodeAdam7Passes();
  // Reads on to the end of the zlib stream, so that its checksum is verified,
  // and to the end of the current chunk with its CRC.
  void Finish();

 private:
  size_t InflateInto(uint8_t* dest, size_t count);
  bool Refill(bool draining);
  void CheckChunkCrc();
  void ConvertRow(const uint8_t* src, uint32_t y, uint32_t x0, uint32_t dx, uint32_t count);

  TByteCursor& fCursor;
  TChunkIHDR& fHeader;
  const std::array<uint8_t, 256>& fGamma;
  bool fIdentity = true;
  const uint32_t fWidth, fHeight;
  const uint8_t fColorType, fDepth;
  const unsigned fOffset;
  png::TInflater fInflater;
  uint32_t fCrc = 0;
  uint32_t fChunkRemaining;
  bool fCrcChecked = false;
  bool fStreamEnded = false;
  std::vector<uint8_t> fRows[2];
  int fCurrent = 1;
};

void TIdatDecoder::CheckChunkCrc() {
  if (fCursor.U32BE() != fCrc) throw EPngInvalidCRC();
  fCrcChecked = true;
}

// Hands zlib the next block of image data, moving on to the next IDAT chunk
// when this one is used up. At the end of the sequence: false when `draining`
// (the rows are complete), otherwise EPNGMissingMultipleIDAT.
bool TIdatDecoder::Refill(bool draining) {
  while (fChunkRemaining == 0) {
    if (!fCrcChecked) CheckChunkCrc();
    if (fCursor.Remaining() < 8) {
      if (draining) return false;
      throw EPngUnexpectedEnd();
    }
    const uint8_t* head = fCursor.Peek(8);
    if (std::memcmp(head + 4, "IDAT", 4) != 0) {
      if (draining) return false;
      throw EPNGMissingMultipleIDAT();
    }
    const uint32_t length = BE32(head);
    if (length > png::kMaxChunkLength || uint64_t{length} + 12 > fCursor.Remaining()) throw EPngUnexpectedEnd();
    fCursor.Skip(8);
    static const TChunkType kIdat = {'I', 'D', 'A', 'T'};
    fCrc = png::CrcStart(kIdat);
    fChunkRemaining = length;
    fCrcChecked = false;
  }
  const uint32_t n = std::min(fChunkRemaining, png::kInputBlock);
  const uint8_t* block = fCursor.Take(n);
  fCrc = png::CrcAdd(fCrc, block, n);
  fChunkRemaining -= n;
  z_stream& z = fInflater.Stream();
  z.next_in = const_cast<Bytef*>(block);
  z.avail_in = n;
  return true;
}

size_t TIdatDecoder::InflateInto(uint8_t* dest, size_t count) {
  z_stream& z = fInflater.Stream();
  z.next_out = dest;
  z.avail_out = static_cast<uInt>(count);
  while (z.avail_out > 0 && !fStreamEnded) {
    if (z.avail_in == 0) Refill(false);
    const int result = inflate(&z, Z_NO_FLUSH);
    if (result == Z_STREAM_END)
      fStreamEnded = true;
    else if (result != Z_OK)  // also "need dictionary": PNG has none to give
      throw EPNGZLIBError(result);
  }
  return count - z.avail_out;
}

void TIdatDecoder::Finish() {
  z_stream& z = fInflater.Stream();
  uint8_t scratch[4096];
  size_t trailing = 0;
  while (!fStreamEnded && trailing <= kMaxTrailingBytes) {
    if (z.avail_in == 0 && !Refill(true)) break;
    z.next_out = scratch;
    z.avail_out = sizeof scratch;
    const int result = inflate(&z, Z_NO_FLUSH);
    trailing += sizeof scratch - z.avail_out;
    if (result == Z_STREAM_END)
      fStreamEnded = true;
    else if (result != Z_OK)
      throw EPNGZLIBError(result);
  }
  if (!fCrcChecked) {
    while (fChunkRemaining > 0) {
      const uint32_t n = std::min(fChunkRemaining, png::kInputBlock);
      fCrc = png::CrcAdd(fCrc, fCursor.Take(n), n);
      fChunkRemaining -= n;
    }
    CheckChunkCrc();
  }
}

void TIdatDecoder::DecodeSequentialRows() {
  const size_t rowBytes = fRows[0].size();
  for (uint32_t y = 0; y < fHeight; ++y) {
    uint8_t* row = fRows[fCurrent].data();
    if (InflateInto(row, rowBytes) < rowBytes) {
      // The data ended early: rows no data covers stay 0. A row only partly
      // inflated is not shown (its tail would be stale bytes).
      for (uint32_t r = y; r < fHeight; ++r) std::memset(fHeader.PixelRow(r), 0, fHeader.Stride());
      return;
    }
    png::UnfilterRow(row[0], row + 1, fRows[1 - fCurrent].data() + 1, rowBytes - 1, fOffset);
    ConvertRow(row + 1, y, 0, 1, fWidth);
    fCurrent = 1 - fCurrent;
  }
}

void TIdatDecoder::DecodeAdam7Passes() {
  // Passes fill the picture sparsely and sub-byte samples are merged into
  // their bytes: start from a cleared store.
  for (uint32_t r = 0; r < fHeight; ++r) std::memset(fHeader.PixelRow(r), 0, fHeader.Stride());
  for (const TPass& pass : kAdam7) {
    const uint32_t columns =
        fWidth > pass.firstColumn ? (fWidth - pass.firstColumn + pass.columnStep - 1) / pass.columnStep : 0;
    const auto rowBytes = static_cast<size_t>(png::PackedRowBytes(columns, fColorType, fDepth)) + 1;
    std::fill(fRows[1 - fCurrent].begin(), fRows[1 - fCurrent].end(), 0);
    if (rowBytes == 1) continue;
    for (uint32_t y = pass.firstRow; y < fHeight; y += pass.rowStep) {
      uint8_t* row = fRows[fCurrent].data();
      if (InflateInto(row, rowBytes) < rowBytes) return;
      png::UnfilterRow(row[0], row + 1, fRows[1 - fCurrent].data() + 1, rowBytes - 1, fOffset);
      ConvertRow(row + 1, y, pass.firstColumn, pass.columnStep, columns);
      fCurrent = 1 - fCurrent;
    }
  }
}

// Converts `count` pixels of one unfiltered row into picture row `y`, pixel k
// landing at column x0 + k * dx.
void TIdatDecoder::ConvertRow(const uint8_t* src, uint32_t y, uint32_t x0, uint32_t dx, uint32_t count) {
  uint8_t* dst = fHeader.PixelRow(y);
  uint8_t* alpha = fHeader.AlphaRow(y);
  uint8_t* low = fHeader.LowByteRow(y);
  const uint8_t* g = fGamma.data();
  const bool sequential = x0 == 0 && dx == 1;
  switch (fColorType) {
    case kPngGray:
    case kPngPalette:
      switch (fDepth) {
        case 1:
        case 4:
        case 8:
          if (sequential) {
            // The store packs samples exactly as the PNG row does.
            std::memcpy(dst, src, static_cast<size_t>(png::PackedRowBytes(count, fColorType, fDepth)));
          } else if (fDepth == 8) {
            for (uint32_t k = 0, c = x0; k < count; ++k, c += dx) dst[c] = src[k];
          } else {
            const unsigned d = fDepth, mask = (1u << d) - 1;
            for (uint32_t k = 0, c = x0; k < count; ++k, c += dx) {
              const unsigned s = (src[k * d / 8] >> (8 - d - k * d % 8)) & mask;
              const unsigned shift = 8 - d - c * d % 8;
              uint8_t& b = dst[c * d / 8];
              b = static_cast<uint8_t>((b & ~(mask << shift)) | (s << shift));
            }
          }
          break;
        case 2: {
          // Two-bit samples are stored as nibbles: palette indices as they
          // are, gray levels as index s * 5 of the 16-level ramp.
          const unsigned scale = fColorType == kPngGray ? 5 : 1;
          for (uint32_t k = 0, c = x0; k < count; ++k, c += dx) {
            const unsigned s = ((src[k >> 2] >> (6 - 2 * (k & 3))) & 3) * scale;
            uint8_t& b = dst[c >> 1];
            b = (c & 1) ? static_cast<uint8_t>((b & 0xF0) | s) : static_cast<uint8_t>((b & 0x0F) | (s << 4));
          }
          break;
        }
        case 16:
          for (uint32_t k = 0, c = x0; k < count; ++k, c += dx) {
            dst[c] = src[2 * k];
            low[c] = src[2 * k + 1];
          }
          break;
      }
      break;
    case kPngRGB:
      if (fDepth == 8) {
        if (fIdentity) {
          for (uint32_t k = 0, c = x0; k < count; ++k, c += dx) {
            uint8_t* p = dst + size_t{c} * 3;
            const uint8_t* s = src + size_t{k} * 3;
            p[0] = s[2];
            p[1] = s[1];
            p[2] = s[0];
          }
        } else {
          for (uint32_t k = 0, c = x0; k < count; ++k, c += dx) {
            uint8_t* p = dst + size_t{c} * 3;
            const uint8_t* s = src + size_t{k} * 3;
            p[0] = g[s[2]];
            p[1] = g[s[1]];
            p[2] = g[s[0]];
          }
        }
      } else {
        for (uint32_t k = 0, c = x0; k < count; ++k, c += dx) {
          uint8_t* p = dst + size_t{c} * 3;
          uint8_t* l = low + size_t{c} * 3;
          const uint8_t* s = src + size_t{k} * 6;
          p[0] = g[s[4]];
          p[1] = g[s[2]];
          p[2] = g[s[0]];
          l[0] = g[s[5]];
          l[1] = g[s[3]];
          l[2] = g[s[1]];
        }
      }
      break;
    case kPngGrayAlpha:
      if (fDepth == 8) {
        for (uint32_t k = 0, c = x0; k < count; ++k, c += dx) {
          dst[c] = src[2 * k];
          alpha[c] = src[2 * k + 1];
        }
      } else {
        for (uint32_t k = 0, c = x0; k < count; ++k, c += dx) {
          dst[c] = src[4 * k];
          low[c] = src[4 * k + 1];
          alpha[c] = src[4 * k + 2];
        }
      }
      break;
    case kPngRGBA:
      if (fDepth == 8 && fIdentity) {
        for (uint32_t k = 0, c = x0; k < count; ++k, c += dx) {
          uint8_t* p = dst + size_t{c} * 3;
          const uint8_t* s = src + size_t{k} * 4;
          p[0] = s[2];
          p[1] = s[1];
          p[2] = s[0];
          alpha[c] = s[3];
        }
      } else if (fDepth == 8) {
        for (uint32_t k = 0, c = x0; k < count; ++k, c += dx) {
          uint8_t* p = dst + size_t{c} * 3;
          const uint8_t* s = src + size_t{k} * 4;
          p[0] = g[s[2]];
          p[1] = g[s[1]];
          p[2] = g[s[0]];
          alpha[c] = s[3];
        }
      } else {
        for (uint32_t k = 0, c = x0; k < count; ++k, c += dx) {
          uint8_t* p = dst + size_t{c} * 3;
          uint8_t* l = low + size_t{c} * 3;
          const uint8_t* s = src + size_t{k} * 8;
          p[0] = g[s[4]];
          p[1] = g[s[2]];
          p[2] = g[s[0]];
          l[0] = g[s[5]];
          l[1] = g[s[3]];
          l[2] = g[s[1]];
          alpha[c] = s[6];
        }
      }
      break;
  }
}

}  // namespace

namespace png {

uint64_t FilteredImageBytes(uint32_t width, uint32_t height, uint8_t colorType, uint8_t bitDepth, bool interlaced) {
  if (!interlaced) return uint64_t{height} * (PackedRowBytes(width, colorType, bitDepth) + 1);
  uint64_t total = 0;
  for (const TPass& pass : kAdam7) {
    if (width <= pass.firstColumn || height <= pass.firstRow) continue;
    const uint64_t columns = (width - pass.firstColumn + pass.columnStep - 1) / pass.columnStep;
    const uint64_t rows = (height - pass.firstRow + pass.rowStep - 1) / pass.rowStep;
    total += rows * (PackedRowBytes(columns, colorType, bitDepth) + 1);
  }
  return total;
}

TImageDataScan ScanImageData(TByteCursor& cursor, uint64_t enough) {
  const uint64_t start = cursor.Offset();
  TImageDataScan scan;
  bool inData = false;
  for (uint64_t at = start; scan.bytes < enough && cursor.Size() - at >= 8;) {
    cursor.Seek(at);
    const uint8_t* head = cursor.Peek(8);
    const uint32_t length = BE32(head);
    const bool idat = std::memcmp(head + 4, "IDAT", 4) == 0;
    // The decoder reads one run of IDAT chunks; chunks after IEND are never read.
    if (!idat && inData) break;
    if (!idat && std::memcmp(head + 4, "IEND", 4) == 0) {
      scan.endsWithoutData = true;
      break;
    }
    const uint64_t payload = at + 8, left = cursor.Size() - payload;
    if (idat) {
      inData = true;
      scan.bytes += std::min<uint64_t>(length, left);
    }
    // A chunk that runs past the end of the file is the last there is.
    if (length > kMaxChunkLength || uint64_t{length} + 4 > left) break;
    at = payload + length + 4;
  }
  cursor.Seek(start);
  return scan;
}

}  // namespace png

bool TChunkIDAT::ReadPayload(TByteCursor& cursor, const TChunkType&, uint32_t size) {
  TPNGObject& owner = *OwnerImage();
  TChunkIHDR& header = ImageHeader();
  // A palette picture whose palette has not come yet has nothing to show its
  // indices with.
  if (header.ColorType() == kPngPalette && !owner.Chunks().FirstOfClass<TChunkPLTE>()) throw EPNGInvalidPalette();
  if (header.UsesPalette() && (header.ColorType() == kPngGray || header.ColorType() == kPngGrayAlpha))
    header.SyncColorTable(header.MakeGrayRamp(header.StoreBits()));
  header.SetDecodeGamma(owner.GammaMap());

  TIdatDecoder decoder(cursor, header, size, header.DecodeGamma());
  if (owner.DecodeInterlace() == 1)
    decoder.DecodeAdam7Passes();
  else
    decoder.DecodeSequentialRows();
  decoder.Finish();
  return true;
}

}  // namespace kelprix
