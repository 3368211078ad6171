// Decoding a frame's LZW image data into its colour indices.
//
// The decoder reads the data sub-blocks itself, one at a time, and keeps its
// state in fixed tables (4096 prefixes and suffixes, an 8192-entry stack).
// The first code is an implied clear code. Codes grow from the initial code
// size + 1 to 12 bits as the table fills; a full table stays full until the
// next clear code. A code at or above the next free code is read as "the
// previous string plus its own first index" (the only legal case is the next
// free code itself).
//
// Where the data says more than the frame holds, the rest is cut; where it
// says less, the pixels not reached keep the frame's fill value (its
// transparent index, else 0). Either way the stream is left after the data's
// terminating zero-size sub-block.
//
// Indices are decoded in the order the file holds them; an interlaced
// frame's rows are put in place afterwards. While the table is well formed
// (every entry made from strings already decoded) each entry is also known
// as the place and length of one of its occurrences in the output, so a code
// is decoded by copying those bytes. A code above the next free entry makes
// entries that name entries not made yet: from there until the next clear
// code, strings are spelled out backwards through the prefix table, as the
// table itself says (which detects the circular tables such codes can build).
#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/readerbase.h"
#include "gif/gif_p.h"
#include "gif/gifcodec.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/pixel_memory.h"

namespace kelprix {

namespace {

constexpr int kMaxCodeBits = 12;
constexpr int kTableSize = 1 << kMaxCodeBits;
constexpr int kStackSize = 8192;
// Initial code sizes up to 11 are used as they are (real files use 9 to 11
// for 8-bit indices: the first codes are then 10 to 12 bits wide). From 12 on
// the clear code would not fit the table: such sizes are read as 8.
constexpr int kMaxInitialCodeSize = 11;
constexpr int kOversizedCodeSize = 8;

int InitialCodeSize(uint8_t byte) { return byte > kMaxInitialCodeSize ? kOversizedCodeSize : byte; }

// The frame's compressed data: its bytes from the stream's position (the
// initial code size byte) through the terminating zero-size sub-block, or to
// the end of the stream, which then cut the file inside the frame.
struct TDataAhead {
  uint64_t bytes = 0;
  bool cut = true;
};

TDataAhead CompressedBytesAhead(TGIFStream& stream) {
  const uint64_t start = stream.Position();
  TDataAhead ahead;
  uint8_t size;
  if (stream.ReadByte(size)) {
    while (stream.ReadByte(size)) {
      if (size == 0) {
        ahead.cut = false;
        break;
      }
      stream.Skip(size);
    }
  }
  ahead.bytes = stream.Position() - start;
  stream.SetPosition(start);
  return ahead;
}

}  // namespace

// One frame's decoding; lives for one DecodePixels call.
class TGIFLzwDecoder {
 public:
  // `endReported`: the file's end inside the data was reported already.
  TGIFLzwDecoder(TGIFSubImage& frame, TGIFStream& stream, uint8_t codeSize, bool endReported)
      : fFrame(frame), fStream(stream), fCodeSize(InitialCodeSize(codeSize)), fEndReported(endReported) {}

  // Decodes up to `count` indices into `out`, in file order; returns how
  // many were stored.
  uint64_t Decode(uint8_t* out, uint64_t count);
  // Skips the sub-blocks not read yet, through the zero-size one.
  void SkipRest();

 private:
  // The next code of `width` bits, least significant bit first across the
  // sub-blocks; -1 when the data has ended.
  int ReadCode(int width);
  bool NextBlock();

  TGIFSubImage& fFrame;
  TGIFStream& fStream;
  int fCodeSize;

  const uint8_t* fBlock = nullptr;
  size_t fBlockLeft = 0;
  uint64_t fBits = 0;
  int fBitCount = 0;
  bool fZeroBlockSeen = false;
  bool fStreamEnded = false;
  bool fEndReported = false;
};

bool TGIFLzwDecoder::NextBlock() {
  if (fZeroBlockSeen || fStreamEnded) return false;
  uint8_t size;
  if (!fStream.ReadByte(size)) {
    fStreamEnded = true;
    return false;
  }
  if (size == 0) {
    fZeroBlockSeen = true;
    return false;
  }
  size_t n = size;
  if (n > fStream.Remaining()) {
    if (!fEndReported) fFrame.ReportWarning(1, msg::kGifPrematureEnd);
    n = static_cast<size_t>(fStream.Remaining());
  }
  fBlock = fStream.ReadExact(n);
  fBlockLeft = n;
  return true;
}

int TGIFLzwDecoder::ReadCode(int width) {
  if (fBitCount < width) {
    do {
      if (fBlockLeft == 0) {
        if (!NextBlock()) break;
        continue;
      }
      do {
        fBits |= static_cast<uint64_t>(*fBlock++) << fBitCount;
        fBitCount += 8;
        --fBlockLeft;
      } while (fBlockLeft != 0 && fBitCount <= 56);
    } while (fBitCount < width);
    if (fBitCount < width) {
      // After the zero-size sub-block a code was asked for and its bits are
      // missing (all of them, or the last few): decoding stops here.
      if (fZeroBlockSeen) fFrame.ReportWarning(1, msg::kGifUnderrun);
      return -1;
    }
  }
  const int code = static_cast<int>(fBits & ((uint64_t{1} << width) - 1));
  fBits >>= width;
  fBitCount -= width;
  return code;
}

void TGIFLzwDecoder::SkipRest() {
  if (fZeroBlockSeen || fStreamEnded) return;
  uint8_t size;
  while (fStream.ReadByte(size) && size != 0) fStream.Skip(size);
}

namespace {

// Copies `n` bytes from an earlier place of the output (src + n <= dst), at
// most `room` of them. Short strings are the rule: with room to spare they go
// in whole words, whose bytes past the string are written over later.
inline void CopyEarlier(uint8_t* dst, const uint8_t* src, uint32_t n, uint64_t room) {
  if (room >= n + 7) {
    for (uint32_t i = 0; i < n; i += 8) {
      uint64_t word;
      std::memcpy(&word, src + i, 8);
      std::memcpy(dst + i, &word, 8);
    }
    return;
  }
  const uint64_t m = std::min<uint64_t>(n, room);
  for (uint64_t i = 0; i < m; ++i) dst[i] = src[i];
}

}  // namespace

uint64_t TGIFLzwDecoder::Decode(uint8_t* out, uint64_t count) {
  const int clear = 1 << fCodeSize;
  const int end = clear + 1;
  int codeWidth = fCodeSize + 1;
  int widthLimit = 2 * clear;
  int next = clear + 2;
  int first = 0, old = 0;
  bool wellFormed = true;
  uint64_t cur = 0;
  uint64_t previousStart = 0;  // the previous code's string in the output
  uint32_t previousLength = 0;
  uint16_t prefix[kTableSize];
  uint8_t suffix[kTableSize];
  uint32_t position[kTableSize];
  uint16_t length[kTableSize];
  uint8_t stack[kStackSize];

  auto addEntry = [&](uint32_t entryLength) {
    if (next >= kTableSize) return;  // full: nothing is added until a clear code
    prefix[next] = static_cast<uint16_t>(old);
    suffix[next] = static_cast<uint8_t>(first);
    position[next] = static_cast<uint32_t>(previousStart);
    length[next] = static_cast<uint16_t>(entryLength);
    ++next;
    if (next >= widthLimit && widthLimit < kTableSize) {
      widthLimit *= 2;
      ++codeWidth;
    }
  };

  int code = clear;  // decoding starts as after a clear code
  while (cur < count) {
    if (code == clear) {
      // Only the low 8 bits of an index are stored: suffixes keep no more.
      std::memset(prefix, 0, sizeof prefix);
      for (int i = 0; i < clear; ++i) suffix[i] = static_cast<uint8_t>(i);
      std::memset(suffix + clear, 0, sizeof suffix - static_cast<size_t>(clear));
      codeWidth = fCodeSize + 1;
      widthLimit = 2 * clear;
      next = clear + 2;
      wellFormed = true;
      do {
        code = ReadCode(codeWidth);
      } while (code == clear);
      if (code < 0 || code == end) break;
      if (code > end) {
        // No string has this number yet.
        fFrame.ReportWarning(1, msg::kGifBadCode);
        break;
      }
      first = old = code;
      out[cur] = static_cast<uint8_t>(code);
      previousStart = cur++;
      previousLength = 1;
    } else if (code == end) {
      break;
    } else if (wellFormed && code <= next) {
      const uint64_t start = cur, room = count - cur;
      uint32_t n;
      if (code < clear) {
        out[cur] = static_cast<uint8_t>(code);
        n = 1;
      } else if (code < next) {
        n = length[code];
        CopyEarlier(out + cur, out + position[code], n, room);
      } else {
        // The next free entry: the previous string and its own first index.
        n = previousLength + 1;
        CopyEarlier(out + cur, out + previousStart, previousLength, room);
        if (previousLength < room) out[cur + previousLength] = out[previousStart];
      }
      first = out[start];
      addEntry(previousLength + 1);
      old = code;
      previousStart = start;
      previousLength = n;
      cur += std::min<uint64_t>(n, room);
    } else {
      wellFormed = false;
      const int incoming = code;
      int sp = 0;
      if (code >= next) {
        stack[sp++] = static_cast<uint8_t>(first);
        code = old;
      }
      while (code >= clear) {
        // A table without cycles has no string longer than the table.
        if (sp >= kStackSize - 1) ThrowGIF(msg::kGifCircularTable);
        stack[sp++] = suffix[code];
        const int up = prefix[code];
        if (up == code) ThrowGIF(msg::kGifCircularTable);
        code = up;
      }
      first = suffix[code];
      stack[sp++] = static_cast<uint8_t>(first);
      addEntry(0);
      old = incoming;
      for (; sp > 0 && cur < count; ++cur) out[cur] = stack[--sp];
    }
    if (cur >= count) break;
    code = ReadCode(codeWidth);
    if (code < 0) break;
  }
  return cur;
}

namespace {

// Moves the rows of an interlaced frame, stored in the order the file holds
// them (rows 0, 8, 16, ...; then 4, 12, ...; then 2, 6, ...; then 1, 3, ...),
// to their places.
void Deinterlace(uint8_t* pixels, int32_t width, int32_t height) {
  // fileRow[r]: where row r was stored.
  std::vector<int32_t> fileRow(static_cast<size_t>(height));
  int32_t k = 0;
  for (int32_t start : {0, 4, 2, 1})
    for (int32_t r = start; r < height; r += start == 0 ? 8 : start * 2) fileRow[static_cast<size_t>(r)] = k++;
  const auto w = static_cast<size_t>(width);
  std::vector<uint8_t> held(w);
  std::vector<bool> placed(static_cast<size_t>(height));
  for (int32_t r = 0; r < height; ++r) {
    if (placed[static_cast<size_t>(r)] || fileRow[static_cast<size_t>(r)] == r) continue;
    // Follow the cycle: row r takes the row stored at fileRow[r], whose own
    // place then takes the row stored at its fileRow, and so on back to r.
    std::memcpy(held.data(), pixels + static_cast<size_t>(r) * w, w);
    int32_t at = r;
    for (;;) {
      placed[static_cast<size_t>(at)] = true;
      const int32_t from = fileRow[static_cast<size_t>(at)];
      if (from == r) {
        std::memcpy(pixels + static_cast<size_t>(at) * w, held.data(), w);
        break;
      }
      std::memcpy(pixels + static_cast<size_t>(at) * w, pixels + static_cast<size_t>(from) * w, w);
      at = from;
    }
  }
}

}  // namespace

void TGIFSubImage::DecodePixels(TGIFStream& stream) {
  const uint64_t pixels = static_cast<uint64_t>(Width()) * static_cast<uint64_t>(Height());
  const int fill = HasTransparency() && ControlExtension ? ControlExtension->TransparentColorIndex() : 0;
  bool endReported = false;
  if (pixels != 0) {
    // Before taking memory: could the data present fill the frame at all?
    // 1.5 bytes (a 12-bit code) name at most 4097 indices, and every 255
    // bytes of data come with a size byte more. Data that ends where the file
    // ends is a file cut short: the frame keeps what there is and the rest
    // its fill value, as any cut frame does (it is the file's last, so this
    // takes at most one frame's memory). Data that is whole but could not
    // fill its frame lies about the frame's size: that frame fails (the
    // frame list keeps the frames before it).
    const TDataAhead ahead = CompressedBytesAhead(stream);
    if (ahead.cut && !CompressedDataCanFill(ahead.bytes, pixels, kLzwMaxExpansion)) {
      ReportWarning(1, msg::kGifPrematureEnd);
      endReported = true;
    } else {
      TReaderGraphic::CheckCompressedCanFill(ahead.bytes, pixels, kLzwMaxExpansion, stream.Position());
    }
    CheckRasterSize(Width(), Height());
    Image()->ChargeFramePixels(pixels);
    fPixels = AllocatePixelBuffer(static_cast<size_t>(pixels));
    fPixelBytes = pixels;
  }
  uint8_t codeSize;
  if (!stream.ReadByte(codeSize)) {
    if (fPixels) std::memset(fPixels.get(), fill, static_cast<size_t>(pixels));
    return;
  }
  TGIFLzwDecoder decoder(*this, stream, codeSize, endReported);
  if (fPixels) {
    // Pixels the data does not reach keep the fill value.
    const uint64_t stored = decoder.Decode(fPixels.get(), pixels);
    std::memset(fPixels.get() + stored, fill, static_cast<size_t>(pixels - stored));
    if (Interlaced()) Deinterlace(fPixels.get(), Width(), Height());
  }
  decoder.SkipRest();
}

}  // namespace kelprix
