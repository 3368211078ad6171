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

// One frame's decoding; lives for one DecodePixels call. Indices go to a
// window of the frame's indices: the whole frame, or (for a frame drawn while
// it decodes) a buffer that holds a stretch of them and moves on.
class TGIFLzwDecoder {
 public:
  // `endReported`: the file's end inside the data was reported already.
  // `count`: the frame's indices.
  TGIFLzwDecoder(TGIFSubImage& frame, TGIFStream& stream, uint8_t codeSize, bool endReported, uint64_t count)
      : fFrame(frame),
        fStream(stream),
        fCodeSize(InitialCodeSize(codeSize)),
        fEndReported(endReported),
        fCount(count) {}

  // Indices base, base + 1, ... are at window[0], window[1], ...; those
  // before `base` are gone. It keeps at least the last string decoded.
  void SetWindow(uint8_t* window, uint64_t base) {
    fWindow = window;
    fBase = base;
  }
  // Decodes on, in file order, until `stopAt` indices are stored or the data
  // ends. A string goes into the window whole (only the frame's end cuts
  // it): up to kStringSlack bytes past index `stopAt` may be written.
  void Decode(uint64_t stopAt);
  // Indices stored so far.
  uint64_t Stored() const { return fCur; }
  // No more indices will come (the data ended, or the frame is full).
  bool Ended() const { return fEnded; }
  // Skips the sub-blocks not read yet, through the zero-size one.
  void SkipRest();

 private:
  // The next code of `width` bits, least significant bit first across the
  // sub-blocks; -1 when the data has ended.
  int ReadCode(int width);
  bool NextBlock();
  // Writes the string of entry `code` of a well-formed table (`n` indices)
  // to `dst` through the prefix table, at most `room` of them.
  void Spell(int code, uint32_t n, uint8_t* dst, uint64_t room) const;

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

  // Where the indices go.
  const uint64_t fCount;
  uint8_t* fWindow = nullptr;
  uint64_t fBase = 0;

  // The state between Decode calls.
  bool fEnded = false;
  int fCode = -1;  // the code to handle next; -1 before the first
  int fCodeWidth = 0, fWidthLimit = 0, fNext = 0;
  int fFirst = 0, fOld = 0;
  bool fWellFormed = true;
  uint64_t fCur = 0;
  uint64_t fPreviousStart = 0;  // the previous code's string in the output
  uint32_t fPreviousLength = 0;
  uint16_t fPrefix[kTableSize];
  uint8_t fSuffix[kTableSize];
  uint32_t fPosition[kTableSize];
  uint16_t fLength[kTableSize];
  uint8_t fStack[kStackSize];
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

void TGIFLzwDecoder::Spell(int code, uint32_t n, uint8_t* dst, uint64_t room) const {
  // Each entry is its prefix's string and one index more: the chain from
  // `code` names the string's indices from the last to the first.
  for (uint32_t i = n; i-- > 0;) {
    if (i < room) dst[i] = fSuffix[code];
    code = fPrefix[code];
  }
}

void TGIFLzwDecoder::Decode(uint64_t stopAt) {
  stopAt = std::min(stopAt, fCount);
  if (fEnded || fCur >= stopAt) return;
  const int clear = 1 << fCodeSize;
  const int end = clear + 1;
  // The state lives in locals while the codes are decoded.
  const uint64_t count = fCount, base = fBase;
  uint8_t* const window = fWindow;
  int codeWidth = fCodeWidth, widthLimit = fWidthLimit, next = fNext;
  int first = fFirst, old = fOld;
  bool wellFormed = fWellFormed;
  uint64_t cur = fCur;
  uint64_t previousStart = fPreviousStart;
  uint32_t previousLength = fPreviousLength;
  uint16_t* const prefix = fPrefix;
  uint8_t* const suffix = fSuffix;
  uint32_t* const position = fPosition;
  uint16_t* const length = fLength;
  uint8_t* const stack = fStack;
  // Where index `i` of the frame is in the window.
  const auto at = [window, base](uint64_t i) { return window + (i - base); };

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

  int code = fCode < 0 ? clear : fCode;  // decoding starts as after a clear code
  bool ended = false;
  while (cur < stopAt) {
    if (code == clear) {
      // Only the low 8 bits of an index are stored: suffixes keep no more.
      std::memset(prefix, 0, sizeof fPrefix);
      for (int i = 0; i < clear; ++i) suffix[i] = static_cast<uint8_t>(i);
      std::memset(suffix + clear, 0, sizeof fSuffix - static_cast<size_t>(clear));
      codeWidth = fCodeSize + 1;
      widthLimit = 2 * clear;
      next = clear + 2;
      wellFormed = true;
      do {
        code = ReadCode(codeWidth);
      } while (code == clear);
      if (code < 0 || code == end) {
        ended = true;
        break;
      }
      if (code > end) {
        // No string has this number yet.
        fFrame.ReportWarning(1, msg::kGifBadCode);
        ended = true;
        break;
      }
      first = old = code;
      *at(cur) = static_cast<uint8_t>(code);
      previousStart = cur++;
      previousLength = 1;
    } else if (code == end) {
      ended = true;
      break;
    } else if (wellFormed && code <= next) {
      const uint64_t start = cur, room = count - cur;
      uint8_t* const dst = at(cur);
      uint32_t n;
      if (code < clear) {
        *dst = static_cast<uint8_t>(code);
        n = 1;
      } else if (code < next) {
        n = length[code];
        if (position[code] >= base)
          CopyEarlier(dst, at(position[code]), n, room);
        else
          Spell(code, n, dst, room);  // that occurrence has left the window
      } else {
        // The next free entry: the previous string and its own first index.
        n = previousLength + 1;
        CopyEarlier(dst, at(previousStart), previousLength, room);
        if (previousLength < room) dst[previousLength] = *at(previousStart);
      }
      first = *dst;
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
      for (; sp > 0 && cur < count; ++cur) *at(cur) = stack[--sp];
    }
    if (cur >= count) {
      ended = true;
      break;
    }
    code = ReadCode(codeWidth);
    if (code < 0) {
      ended = true;
      break;
    }
  }
  fEnded = ended;
  fCode = code;
  fCodeWidth = codeWidth;
  fWidthLimit = widthLimit;
  fNext = next;
  fFirst = first;
  fOld = old;
  fWellFormed = wellFormed;
  fCur = cur;
  fPreviousStart = previousStart;
  fPreviousLength = previousLength;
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

namespace {

// A frame drawn while it decodes keeps this many of its last indices when its
// window moves on: strings are copied from an earlier place of the output
// while it is still in the window (and spelled out through the table once it
// has left).
constexpr uint64_t kHistoryBytes = uint64_t{4} << 20;
// ... and moves the window on after about this many more.
constexpr uint64_t kMoveBytes = uint64_t{4} << 20;
// Indices decoded between two rounds of drawing and handing on rows.
constexpr uint64_t kRoundBytes = uint64_t{256} << 10;
// How far past the index asked for one string may reach, in whole words.
constexpr uint64_t kStringSlack = kStackSize + 8;
// Rows outside the frame are handed on in bands of about this many bytes.
constexpr size_t kBandBytes = size_t{1} << 20;

// Draws rows of a frame's indices onto 24-bit rows of the logical screen as
// DrawFrame draws the frame at its place on a white raster: the colours of
// the table (black past its end), transparent pixels and everything outside
// the frame white.
class TScreenRows {
 public:
  TScreenRows(const TGIFColorMap& map, int transparent, int32_t left, int32_t frameWidth, int32_t screenWidth)
      : fTransparent(transparent),
        fLeft(static_cast<size_t>(left)),
        fWidth(static_cast<size_t>(frameWidth)),
        fRowBytes(static_cast<size_t>(screenWidth) * 3) {
    std::memset(fLut, 0, sizeof fLut);
    for (int i = 0; i < std::min(map.EntryCount(), 256); ++i) {
      const TGIFRGB& c = map.Entry(i);
      fLut[i][0] = c.Blue, fLut[i][1] = c.Green, fLut[i][2] = c.Red;
    }
  }

  void White(uint8_t* row) const { std::memset(row, 0xFF, fRowBytes); }

  void Frame(uint8_t* row, const uint8_t* indices) const {
    std::memset(row, 0xFF, fLeft * 3);
    uint8_t* dst = row + fLeft * 3;
    if (fTransparent < 0) {
      // Each copy writes one byte of the next pixel, which that pixel then
      // replaces.
      for (size_t i = 0; i + 1 < fWidth; ++i) std::memcpy(dst + 3 * i, fLut[indices[i]], 4);
      std::memcpy(dst + 3 * (fWidth - 1), fLut[indices[fWidth - 1]], 3);
    } else {
      for (size_t i = 0; i < fWidth; ++i) {
        const uint8_t index = indices[i];
        std::memcpy(dst + 3 * i, index == fTransparent ? kWhite : fLut[index], 3);
      }
    }
    std::memset(dst + fWidth * 3, 0xFF, fRowBytes - (fLeft + fWidth) * 3);
  }

 private:
  static constexpr uint8_t kWhite[3] = {0xFF, 0xFF, 0xFF};
  uint8_t fLut[256][4];
  int fTransparent;
  size_t fLeft, fWidth, fRowBytes;
};

}  // namespace

bool TGIFSubImage::DecodeOntoScreen(TGIFStream& stream, uint8_t codeSize, bool endReported, int fill) {
  TGIFImage& image = *Image();
  // The first frame (the list holds none yet), its rows in order, drawn as
  // Draw and AssignTo would draw it: at its own size, its transparent pixels
  // kept white, the colours of its table.
  if (image.Images().Count() != 0 || Interlaced() || !TRowFeedListener::Listening() || image.UseDither() ||
      !(image.PaintOptions & MaskTransparent) || (image.PaintOptions & TileFill) || image.FixedFrame > 0)
    return false;
  const TGIFColorMap& map = image.EffectiveColorMap(*this);
  // Without a table drawing fails; it still fails when it comes.
  if (map.EntryCount() == 0) return false;
  // The logical screen as the frames read so far make it. A raster over the
  // pixel budget fails where the drawing makes it, as it did.
  const TGIFLogicalScreen& logical = image.Header().LogicalScreen;
  const int64_t screenWidth = std::max<int64_t>(logical.ScreenWidth, int64_t{Left()} + Width());
  const int64_t screenHeight = std::max<int64_t>(logical.ScreenHeight, int64_t{Top()} + Height());
  uint64_t screenPixels = 0;
  if (screenWidth > kMaxRasterSide || screenHeight > kMaxRasterSide ||
      !CheckedMul(static_cast<uint64_t>(screenWidth), static_cast<uint64_t>(screenHeight), &screenPixels) ||
      screenPixels > MaxPixels())
    return false;

  TBitmap screen;
  screen.SetPixelFormat(TPixelFormat::pf24bit);
  screen.SetSizeForOverwrite(static_cast<int32_t>(screenWidth), static_cast<int32_t>(screenHeight));
  // Rows are written through the first row's address, taken before anyone
  // else may share the pixels.
  uint8_t* const rows = screen.ScanLine(0);
  const size_t stride = screen.Stride();
  TRowFeedScope feed(screen);
  if (!feed.Taken()) return false;

  const int transparent = HasTransparency() && ControlExtension ? TransparentColorIndex() : -1;
  const TScreenRows painter(map, transparent, Left(), Width(), static_cast<int32_t>(screenWidth));
  const auto width = static_cast<uint64_t>(Width());
  const auto height = static_cast<int32_t>(Height()), top = static_cast<int32_t>(Top());
  const auto screenRows = static_cast<int32_t>(screenHeight);
  const uint64_t pixels = width * static_cast<uint64_t>(height);
  const auto bandRows =
      static_cast<int32_t>(std::max<size_t>(1, kBandBytes / std::max<size_t>(1, static_cast<size_t>(screenWidth) * 3)));
  auto white = [&](int32_t from, int32_t to) {
    for (int32_t y = from; y < to; ++y) {
      painter.White(rows + static_cast<size_t>(y) * stride);
      if ((y + 1 - from) % bandRows == 0) feed.Publish(y + 1);
    }
    feed.Publish(to);
  };
  white(0, top);

  // The window holds the indices base .. have - 1: the history kept, the
  // rest of the row being decoded, a round, and the string past its end.
  const uint64_t capacity = kHistoryBytes + kMoveBytes + 2 * width + kRoundBytes + kStringSlack;
  const std::unique_ptr<uint8_t[]> window = AllocatePixelBuffer(static_cast<size_t>(capacity));
  TGIFLzwDecoder decoder(*this, stream, codeSize, endReported, pixels);
  uint64_t base = 0;
  decoder.SetWindow(window.get(), base);
  int32_t drawn = 0;  // frame rows drawn
  for (;;) {
    decoder.Decode(decoder.Stored() + kRoundBytes);
    uint64_t have = decoder.Stored();
    const bool ended = decoder.Ended() || have >= pixels;
    if (ended && have < pixels && have % width != 0) {
      // The row the data ends in keeps the fill value from there.
      const uint64_t rowEnd = (have / width + 1) * width;
      std::memset(window.get() + (have - base), fill, static_cast<size_t>(rowEnd - have));
      have = rowEnd;
    }
    for (const auto complete = static_cast<int32_t>(have / width); drawn < complete; ++drawn)
      painter.Frame(rows + static_cast<size_t>(top + drawn) * stride,
                    window.get() + (static_cast<uint64_t>(drawn) * width - base));
    feed.Publish(top + drawn);
    if (ended) break;
    if (have - base > kHistoryBytes + kMoveBytes) {
      // Keep the history and the row not drawn yet.
      const uint64_t keep = std::min(have - kHistoryBytes, static_cast<uint64_t>(drawn) * width);
      std::memmove(window.get(), window.get() + (keep - base), static_cast<size_t>(have - keep));
      base = keep;
      decoder.SetWindow(window.get(), base);
    }
  }
  if (drawn < height) {
    // Rows the data does not reach: the fill value throughout. The row is
    // made aside: rows handed on may be gone already.
    const std::vector<uint8_t> fillIndices(static_cast<size_t>(width), static_cast<uint8_t>(fill));
    std::vector<uint8_t> fillRow(static_cast<size_t>(screenWidth) * 3);
    painter.Frame(fillRow.data(), fillIndices.data());
    for (int32_t y = drawn; y < height; ++y) {
      std::memcpy(rows + static_cast<size_t>(top + y) * stride, fillRow.data(), fillRow.size());
      if ((y + 1 - drawn) % bandRows == 0) feed.Publish(top + y + 1);
    }
  }
  white(top + height, screenRows);
  decoder.SkipRest();
  feed.Complete();
  image.fDrawnFirst = screen;
  return true;
}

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
  }
  uint8_t codeSize;
  const bool data = stream.ReadByte(codeSize);
  if (pixels != 0 && data && DecodeOntoScreen(stream, codeSize, endReported, fill)) return;
  if (pixels != 0) {
    fPixels = AllocatePixelBuffer(static_cast<size_t>(pixels));
    fPixelBytes = pixels;
  }
  if (!data) {
    if (fPixels) std::memset(fPixels.get(), fill, static_cast<size_t>(pixels));
    return;
  }
  TGIFLzwDecoder decoder(*this, stream, codeSize, endReported, pixels);
  if (fPixels) {
    // Pixels the data does not reach keep the fill value.
    decoder.SetWindow(fPixels.get(), 0);
    decoder.Decode(pixels);
    const uint64_t stored = decoder.Stored();
    std::memset(fPixels.get() + stored, fill, static_cast<size_t>(pixels - stored));
    if (Interlaced()) Deinterlace(fPixels.get(), Width(), Height());
  }
  decoder.SkipRest();
}

}  // namespace kelprix
