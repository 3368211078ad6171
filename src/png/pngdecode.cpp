// Decoding of the image data: inflate across the IDAT sequence, undo the row
// filters, walk the rows in order or in the seven Adam7 passes, and convert
// each row into the header's pixel store.
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "color/rowswap_p.h"
#include "platform/bitmap.h"
#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/pixel_memory.h"
#include "png/png_p.h"
#include "png/pngcodec.h"
#include "png/pngfilter_p.h"

namespace kelprix {

namespace {

using png::BE32;

// Decoded bytes beyond the last row that we still inflate, only to reach the
// stream's checksum; more than this is garbage we stop reading.
constexpr size_t kMaxTrailingBytes = size_t{1} << 20;
// Rows handed on to a waiting encoder at a time.
constexpr uint32_t kFeedRows = 16;
// Inflated data taken at a time when rows are decoded in order.
constexpr size_t kInflateBandBytes = size_t{256} << 10;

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
        fPixels(header.PixelStore().ScanLine(0)),
        fStride(header.Stride()),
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
    // Both rows sized for the full width (the widest pass), filter byte first.
    const size_t rowBytes = static_cast<size_t>(png::PackedRowBytes(fWidth, fColorType, fDepth)) + 1;
    fRows[0].assign(rowBytes, 0);
    fRows[1].assign(rowBytes, 0);
  }

  // Hands the rows of the store on as they are finished (sequential rows only).
  void SetFeed(TRowFeedScope* feed) { fFeed = feed; }
  // Raises zlib's error when its stream could not be set up.
  void CheckInflater() const {
    if (fInflater.InitResult() != Z_OK) throw EPNGZLIBError(fInflater.InitResult());
  }
  // The whole image data inflated at once, when the IDAT sequence is intact
  // and its zlib stream decodes, with its checksum, to exactly the rows of the
  // picture; then the rows are unfiltered and converted from that buffer, the
  // CRC of every chunk the stream touched is checked, and the cursor stands
  // after the chunk where the stream ends, as when streaming. Otherwise false,
  // with nothing consumed or written: the streaming decoder then reads the
  // data with its own results and errors (rows of a short stream, trailing
  // data, the texts of zlib's failures).
  bool DecodeWholeStream();
  void DecodeSequentialRows();
  void DecodeAdam7Passes();
  // Reads on to the end of the zlib stream, so that its checksum is verified,
  // and to the end of the current chunk with its CRC.
  void Finish();
  // After a failure: the rows not written yet become white, as a new store is.
  void WhitenUnwrittenRows();

 private:
  uint8_t* PixelRow(uint32_t y) const { return fPixels + size_t{y} * fStride; }
  void RowDone(uint32_t y);
  // The padding after the pixels of rows first .. end - 1 back to white.
  void WhitenPadding(uint32_t first = 0, uint32_t end = UINT32_MAX);
  size_t InflateInto(uint8_t* dest, size_t count);
  bool Refill(bool draining);
  void CheckChunkCrc();
  void ConvertRow(const uint8_t* src, uint32_t y, uint32_t x0, uint32_t dx, uint32_t count);

  TByteCursor& fCursor;
  TChunkIHDR& fHeader;
  // The store's rows, written through their first row's address: a writable
  // row of a store that is handed on (shared) would copy it.
  uint8_t* const fPixels;
  const size_t fStride;
  TRowFeedScope* fFeed = nullptr;
  uint32_t fRowsWritten = 0;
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

void TIdatDecoder::RowDone(uint32_t y) {
  fRowsWritten = y + 1;
  if (fFeed && (fRowsWritten % kFeedRows == 0 || fRowsWritten == fHeight))
    fFeed->Publish(static_cast<int32_t>(fRowsWritten));
}

void TIdatDecoder::WhitenUnwrittenRows() {
  // Whole rows, padding too: inflated data may have passed through them.
  for (uint32_t y = fRowsWritten; y < fHeight; ++y) std::memset(PixelRow(y), 0xFF, fStride);
}

bool TIdatDecoder::DecodeWholeStream() {
  const uint64_t start = fCursor.Offset();
  const uint64_t needed = png::FilteredImageBytes(fWidth, fHeight, fColorType, fDepth, false);
  const size_t rowBytes = fRows[0].size();
  if (needed != uint64_t{rowBytes} * fHeight) return false;

  // The IDAT sequence: this chunk's payload and every following IDAT chunk
  // that is whole in the file (a damaged chunk header ends it here; the
  // streaming decoder reports it if the stream reaches that far). Each
  // payload is read together with its CRC and the next chunk's header
  // straight to its place in one run of compressed bytes, no larger than the
  // rest of the file; each chunk's CRC is taken on the way.
  struct TPart {
    uint64_t end;  // offset just after the payload, in the cursor's counting
    bool crcGood;
  };
  const auto rest = static_cast<size_t>(fCursor.Remaining());
  std::unique_ptr<uint8_t[]> data;
  try {
    // Address space only: the pages the chunks do not fill are never touched.
    // A file whose rest is too large for that is read as a stream instead.
    data = AllocatePixelBuffer(rest);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The filtered rows go into the store's own memory where it has room for
  // them (see InPlaceLayout), else into a buffer of their own.
  const png::TInPlaceLayout layout =
      png::InPlaceLayout(fWidth, fHeight, fColorType, fDepth, false, fHeader.StoreBits(), fStride);
  std::unique_ptr<uint8_t[]> apart;
  if (!layout.use) apart = AllocatePixelBuffer(static_cast<size_t>(needed));
  uint8_t* const raw = layout.use ? fPixels + layout.offset : apart.get();
  // The new pages of all three made present on the second processor while
  // this one reads and inflates.
  // (Of the compressed run no more than the rows could need: the rest of the
  // file may hold much else after the image data.)
  const TPrefault prefault({{data.get(), std::min(rest, static_cast<size_t>(needed))},
                            {raw, static_cast<size_t>(needed)},
                            {fPixels, layout.use ? layout.offset : size_t{fHeight} * fStride}});
  static const TChunkType kIdat = {'I', 'D', 'A', 'T'};
  std::vector<TPart> parts;
  size_t filled = 0;
  for (uint64_t at = start, length = fChunkRemaining;;) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(length + 12, fCursor.Size() - at));
    fCursor.Seek(at);
    fCursor.Read(data.get() + filled, want);
    uint8_t tail[12];
    std::memcpy(tail, data.get() + filled + length, want - length);
    const uint32_t crc = png::CrcAdd(png::CrcStart(kIdat), data.get() + filled, static_cast<size_t>(length));
    parts.push_back({at + length, crc == BE32(tail)});
    filled += static_cast<size_t>(length);
    if (want < length + 12 || std::memcmp(tail + 8, "IDAT", 4) != 0) break;
    at += length + 12;
    length = BE32(tail + 4);
    if (length > png::kMaxChunkLength || length + 4 > fCursor.Size() - at) break;
  }
  fCursor.Seek(start);

  struct TFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  const std::unique_ptr<libdeflate_decompressor, TFree> inflater(libdeflate_alloc_decompressor());
  size_t used = 0;
  if (filled == 0 || !inflater ||
      libdeflate_zlib_decompress_ex(inflater.get(), data.get(), filled, raw, static_cast<size_t>(needed), &used,
                                    nullptr) != LIBDEFLATE_SUCCESS) {
    // What the inflater wrote into the store is overwritten row by row by
    // the streaming decoder; only the padding needs its white again.
    if (layout.use) WhitenPadding();
    return false;
  }
  data.reset();

  // The chunks the stream touched, up to the one holding its last byte, as
  // the streaming decoder checks them.
  size_t last = 0;
  for (uint64_t seen = parts[0].end - start; seen < used; seen += parts[last].end - (parts[last - 1].end + 12)) ++last;
  for (size_t i = 0; i <= last; ++i) {
    if (!parts[i].crcGood) {
      fCursor.Seek(parts[i].end + 4);
      throw EPngInvalidCRC();
    }
  }
  fCursor.Seek(parts[last].end + 4);
  fChunkRemaining = 0;
  fCrcChecked = true;
  fStreamEnded = true;

  if (layout.use) {
    // Each filtered row is taken out of the store before its place is
    // written: unfiltered in the two row buffers, then converted.
    for (uint32_t y = 0; y < fHeight; ++y) {
      uint8_t* row = fRows[fCurrent].data();
      std::memcpy(row, raw + size_t{y} * rowBytes, rowBytes);
      png::UnfilterRow(row[0], row + 1, fRows[1 - fCurrent].data() + 1, rowBytes - 1, fOffset);
      ConvertRow(row + 1, y, 0, 1, fWidth);
      WhitenPadding(y, y + 1);
      RowDone(y);
      fCurrent = 1 - fCurrent;
    }
    return true;
  }
  const uint8_t* previous = fRows[1 - fCurrent].data() + 1;  // zeros
  for (uint32_t y = 0; y < fHeight; ++y) {
    uint8_t* row = raw + size_t{y} * rowBytes;
    png::UnfilterRow(row[0], row + 1, previous, rowBytes - 1, fOffset);
    ConvertRow(row + 1, y, 0, 1, fWidth);
    RowDone(y);
    previous = row + 1;
  }
  return true;
}

void TIdatDecoder::WhitenPadding(uint32_t first, uint32_t end) {
  const size_t used = static_cast<size_t>(RowBytes(fWidth, fHeader.StoreBits(), 1));
  if (used >= fStride) return;
  for (uint32_t y = first; y < std::min(end, fHeight); ++y) std::memset(PixelRow(y) + used, 0xFF, fStride - used);
}

void TIdatDecoder::DecodeSequentialRows() {
  const size_t rowBytes = fRows[0].size();
  // A band of rows is inflated at a time: zlib's fast loop runs to near the
  // end of the room it is given, so a row at a time costs it about a tenth
  // more. The band stays in the cache for unfiltering.
  const auto bandRows = static_cast<uint32_t>(std::clamp<size_t>(kInflateBandBytes / rowBytes, 1, fHeight));
  std::vector<uint8_t> band(size_t{bandRows} * rowBytes);
  const uint8_t* previous = fRows[1 - fCurrent].data();  // zeros
  for (uint32_t y = 0; y < fHeight;) {
    const uint32_t rows = std::min(bandRows, fHeight - y);
    size_t got = 0;
    std::exception_ptr failure;
    try {
      got = InflateInto(band.data(), size_t{rows} * rowBytes);
    } catch (...) {
      // The rows inflated before the failure are shown, as when each row is
      // inflated on its own.
      failure = std::current_exception();
      got = static_cast<size_t>(fInflater.Stream().next_out - band.data());
    }
    const auto whole = static_cast<uint32_t>(got / rowBytes);
    for (uint32_t i = 0; i < whole; ++i, ++y) {
      uint8_t* row = band.data() + size_t{i} * rowBytes;
      png::UnfilterRow(row[0], row + 1, previous + 1, rowBytes - 1, fOffset);
      ConvertRow(row + 1, y, 0, 1, fWidth);
      RowDone(y);
      previous = row;
    }
    if (failure) std::rethrow_exception(failure);
    if (whole < rows) {
      // The data ended early: rows no data covers stay 0. A row only partly
      // inflated is not shown (its tail would be stale bytes).
      for (uint32_t r = y; r < fHeight; ++r) {
        std::memset(PixelRow(r), 0, fStride);
        RowDone(r);
      }
      return;
    }
    // The band's last row, the next one's previous, kept aside.
    std::memcpy(fRows[fCurrent].data(), previous, rowBytes);
    previous = fRows[fCurrent].data();
  }
}

void TIdatDecoder::DecodeAdam7Passes() {
  // Passes fill the picture sparsely and sub-byte samples are merged into
  // their bytes: start from a cleared store.
  for (uint32_t r = 0; r < fHeight; ++r) std::memset(PixelRow(r), 0, fStride);
  fRowsWritten = fHeight;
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
  uint8_t* dst = PixelRow(y);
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
        if (fIdentity && sequential) {
          // The Color manager's red-blue exchange, at memory speed.
          detail::SwapRedBlue3(src, dst, count);
        } else if (fIdentity) {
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
  // A store that drawing takes as it stands (24 bits, no transparency) is
  // handed on row by row while the rest is decoded (TRowFeedScope).
  std::optional<TRowFeedScope> feed;
  if (owner.DecodeInterlace() != 1 && header.StoreBits() == 24 && header.ColorType() == kPngRGB &&
      !owner.Chunks().FirstOfClass<TChunktRNS>()) {
    feed.emplace(header.PixelStore());
    decoder.SetFeed(&*feed);
  }
  try {
    decoder.CheckInflater();
    if (owner.DecodeInterlace() == 1) decoder.DecodeAdam7Passes();
    // Rows that stream into an encoder are inflated as they are needed: the
    // whole stream at once would hold every row.
    else if (header.PixelStore().RowsStreamed() || !decoder.DecodeWholeStream())
      decoder.DecodeSequentialRows();
    decoder.Finish();
  } catch (...) {
    decoder.WhitenUnwrittenRows();
    throw;
  }
  if (feed) feed->Complete();
  return true;
}

}  // namespace kelprix
