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

// Bytes from the stream's position (the initial code size byte) through the
// data's terminating zero-size sub-block, or the end of the stream.
uint64_t CompressedBytesAhead(TGIFStream& stream) {
  const uint64_t start = stream.Position();
  uint8_t size;
  if (stream.ReadByte(size)) {
    while (stream.ReadByte(size) && size != 0) stream.Skip(size);
  }
  const uint64_t bytes = stream.Position() - start;
  stream.SetPosition(start);
  return bytes;
}

}  // namespace

// One frame's decoding; lives for one DecodePixels call.
class TGIFLzwDecoder {
 public:
  TGIFLzwDecoder(TGIFSubImage& frame, TGIFStream& stream, uint8_t codeSize)
      : fFrame(frame), fStream(stream), fCodeSize(InitialCodeSize(codeSize)) {}

  // Decodes into `pixels` (width x height indices) in file row order, or in
  // the four interlace passes. Returns how many indices of the linear order
  // were stored (for an interlaced frame: whole rows of the walk, in pixels).
  uint64_t Decode(uint8_t* pixels, int32_t width, int32_t height, bool interlaced);
  // Skips the sub-blocks not read yet, through the zero-size one.
  void SkipRest();

 private:
  // The next code of `width` bits, least significant bit first across the
  // sub-blocks; -1 when the data has ended.
  int ReadCode(int width);
  bool NextBlock();

  // Output: a run of `fRowEnd - fOut` bytes, then the next row of the walk.
  bool NextRow();
  // Stores stack[sp - 1] down to stack[0]; false once the frame is full.
  bool Emit(const uint8_t* stack, int sp);

  TGIFSubImage& fFrame;
  TGIFStream& fStream;
  int fCodeSize;

  const uint8_t* fBlock = nullptr;
  size_t fBlockLeft = 0;
  uint64_t fBits = 0;
  int fBitCount = 0;
  bool fZeroBlockSeen = false;
  bool fStreamEnded = false;

  uint8_t* fPixels = nullptr;
  uint8_t* fOut = nullptr;
  uint8_t* fRowEnd = nullptr;
  int32_t fWidth = 0, fHeight = 0;
  bool fInterlaced = false;
  int32_t fRow = 0, fRowsDone = 0, fPass = 0, fStep = 8;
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
    fFrame.ReportWarning(1, msg::kGifPrematureEnd);
    n = static_cast<size_t>(fStream.Remaining());
  }
  fBlock = fStream.ReadExact(n);
  fBlockLeft = n;
  return true;
}

int TGIFLzwDecoder::ReadCode(int width) {
  while (fBitCount < width) {
    if (fBlockLeft == 0) {
      if (!NextBlock()) break;
      continue;
    }
    do {
      fBits |= static_cast<uint64_t>(*fBlock++) << fBitCount;
      fBitCount += 8;
      --fBlockLeft;
    } while (fBlockLeft != 0 && fBitCount <= 56);
  }
  if (fBitCount < width) {
    // After the zero-size sub-block a code was asked for and its bits are
    // missing (all of them, or the last few): decoding stops here.
    if (fZeroBlockSeen) fFrame.ReportWarning(1, msg::kGifUnderrun);
    return -1;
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

bool TGIFLzwDecoder::NextRow() {
  if (!fInterlaced || ++fRowsDone >= fHeight) return false;
  // Rows 0, 8, 16, ...; then 4, 12, ...; then 2, 6, ...; then 1, 3, 5, ...
  // (for any height, also below 8).
  fRow += fStep;
  while (fRow >= fHeight) {
    if (fPass > 0) fStep /= 2;
    ++fPass;
    fRow = fStep / 2;
  }
  fOut = fPixels + static_cast<size_t>(fRow) * static_cast<size_t>(fWidth);
  fRowEnd = fOut + fWidth;
  return true;
}

bool TGIFLzwDecoder::Emit(const uint8_t* stack, int sp) {
  while (sp > 0) {
    const auto room = static_cast<size_t>(fRowEnd - fOut);
    const int n = static_cast<int>(std::min<size_t>(room, static_cast<size_t>(sp)));
    for (int i = 0; i < n; ++i) fOut[i] = stack[sp - 1 - i];
    fOut += n;
    sp -= n;
    if (fOut == fRowEnd && !NextRow()) return false;
  }
  return true;
}

uint64_t TGIFLzwDecoder::Decode(uint8_t* pixels, int32_t width, int32_t height, bool interlaced) {
  fPixels = pixels;
  fWidth = width;
  fHeight = height;
  fInterlaced = interlaced;
  fOut = pixels;
  // Without interlacing the rows follow one another: one run of all pixels.
  fRowEnd = pixels + (interlaced ? static_cast<size_t>(width) : static_cast<size_t>(width) * height);

  const int clear = 1 << fCodeSize;
  const int end = clear + 1;
  int codeWidth = fCodeSize + 1;
  int widthLimit = 2 * clear;
  int next = clear + 2;
  int first = 0, old = 0;
  uint16_t prefix[kTableSize];
  uint8_t suffix[kTableSize];
  uint8_t stack[kStackSize];

  int code = clear;  // decoding starts as after a clear code
  for (;;) {
    if (code == clear) {
      std::memset(prefix, 0, sizeof prefix);
      // Only the low 8 bits of an index are stored: suffixes keep no more.
      for (int i = 0; i < clear; ++i) suffix[i] = static_cast<uint8_t>(i);
      std::memset(suffix + clear, 0, sizeof suffix - static_cast<size_t>(clear));
      codeWidth = fCodeSize + 1;
      widthLimit = 2 * clear;
      next = clear + 2;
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
      stack[0] = static_cast<uint8_t>(code);
      if (!Emit(stack, 1)) break;
    } else if (code == end) {
      break;
    } else {
      const int incoming = code;
      int sp = 0;
      if (code >= next) {
        stack[sp++] = static_cast<uint8_t>(first);
        code = old;
      }
      while (code >= clear) {
        // A well-formed table has no string longer than the table; a longer
        // walk goes round a cycle of entries.
        if (sp >= kStackSize - 1) ThrowGIF(msg::kGifCircularTable);
        stack[sp++] = suffix[code];
        const int up = prefix[code];
        if (up == code) ThrowGIF(msg::kGifCircularTable);
        code = up;
      }
      first = suffix[code];
      stack[sp++] = static_cast<uint8_t>(first);
      if (next < kTableSize) {
        prefix[next] = static_cast<uint16_t>(old);
        suffix[next] = static_cast<uint8_t>(first);
        ++next;
        if (next >= widthLimit && widthLimit < kTableSize) {
          widthLimit *= 2;
          ++codeWidth;
        }
      }
      old = incoming;
      if (!Emit(stack, sp)) break;
    }
    code = ReadCode(codeWidth);
    if (code < 0) break;
  }
  if (fInterlaced) return static_cast<uint64_t>(fRowsDone) * static_cast<uint64_t>(width);
  return static_cast<uint64_t>(fOut - pixels);
}

void TGIFSubImage::DecodePixels(TGIFStream& stream) {
  const uint64_t pixels = static_cast<uint64_t>(Width()) * static_cast<uint64_t>(Height());
  const int fill = HasTransparency() && ControlExtension ? ControlExtension->TransparentColorIndex() : 0;
  if (pixels != 0) {
    // Before taking memory: could the data present fill the frame at all?
    // 1.5 bytes (a 12-bit code) name at most 4097 indices, and every 255
    // bytes of data come with a size byte more.
    TReaderGraphic::CheckCompressedCanFill(CompressedBytesAhead(stream), pixels, kLzwMaxExpansion, stream.Position());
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
  TGIFLzwDecoder decoder(*this, stream, codeSize);
  if (fPixels) {
    // Pixels the data does not reach keep the fill value. Rows of an
    // interlaced frame arrive out of order: fill them all first.
    if (Interlaced()) std::memset(fPixels.get(), fill, static_cast<size_t>(pixels));
    const uint64_t stored = decoder.Decode(fPixels.get(), Width(), Height(), Interlaced());
    if (!Interlaced()) std::memset(fPixels.get() + stored, fill, static_cast<size_t>(pixels - stored));
  }
  decoder.SkipRest();
}

}  // namespace kelprix
