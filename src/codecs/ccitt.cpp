#include "codecs/ccitt.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kelprix {

namespace ccitt {

namespace {

struct TCode {
  const char* bits;
  int16_t value;
};

// ITU-T T.4, table 2: terminating codes (runs 0 to 63), white then black.
constexpr TCode kWhiteTerminating[] = {
    {"00110101", 0},  {"000111", 1},    {"0111", 2},      {"1000", 3},      {"1011", 4},      {"1100", 5},
    {"1110", 6},      {"1111", 7},      {"10011", 8},     {"10100", 9},     {"00111", 10},    {"01000", 11},
    {"001000", 12},   {"000011", 13},   {"110100", 14},   {"110101", 15},   {"101010", 16},   {"101011", 17},
    {"0100111", 18},  {"0001100", 19},  {"0001000", 20},  {"0010111", 21},  {"0000011", 22},  {"0000100", 23},
    {"0101000", 24},  {"0101011", 25},  {"0010011", 26},  {"0100100", 27},  {"0011000", 28},  {"00000010", 29},
    {"00000011", 30}, {"00011010", 31}, {"00011011", 32}, {"00010010", 33}, {"00010011", 34}, {"00010100", 35},
    {"00010101", 36}, {"00010110", 37}, {"00010111", 38}, {"00101000", 39}, {"00101001", 40}, {"00101010", 41},
    {"00101011", 42}, {"00101100", 43}, {"00101101", 44}, {"00000100", 45}, {"00000101", 46}, {"00001010", 47},
    {"00001011", 48}, {"01010010", 49}, {"01010011", 50}, {"01010100", 51}, {"01010101", 52}, {"00100100", 53},
    {"00100101", 54}, {"01011000", 55}, {"01011001", 56}, {"01011010", 57}, {"01011011", 58}, {"01001010", 59},
    {"01001011", 60}, {"00110010", 61}, {"00110011", 62}, {"00110100", 63},
};

constexpr TCode kBlackTerminating[] = {
    {"0000110111", 0},
    {"010", 1},
    {"11", 2},
    {"10", 3},
    {"011", 4},
    {"0011", 5},
    {"0010", 6},
    {"00011", 7},
    {"000101", 8},
    {"000100", 9},
    {"0000100", 10},
    {"0000101", 11},
    {"0000111", 12},
    {"00000100", 13},
    {"00000111", 14},
    {"000011000", 15},
    {"0000010111", 16},
    {"0000011000", 17},
    {"0000001000", 18},
    {"00001100111", 19},
    {"00001101000", 20},
    {"00001101100", 21},
    {"00000110111", 22},
    {"00000101000", 23},
    {"00000010111", 24},
    {"00000011000", 25},
    {"000011001010", 26},
    {"000011001011", 27},
    {"000011001100", 28},
    {"000011001101", 29},
    {"000001101000", 30},
    {"000001101001", 31},
    {"000001101010", 32},
    {"000001101011", 33},
    {"000011010010", 34},
    {"000011010011", 35},
    {"000011010100", 36},
    {"000011010101", 37},
    {"000011010110", 38},
    {"000011010111", 39},
    {"000001101100", 40},
    {"000001101101", 41},
    {"000011011010", 42},
    {"000011011011", 43},
    {"000001010100", 44},
    {"000001010101", 45},
    {"000001010110", 46},
    {"000001010111", 47},
    {"000001100100", 48},
    {"000001100101", 49},
    {"000001010010", 50},
    {"000001010011", 51},
    {"000000100100", 52},
    {"000000110111", 53},
    {"000000111000", 54},
    {"000000100111", 55},
    {"000000101000", 56},
    {"000001011000", 57},
    {"000001011001", 58},
    {"000000101011", 59},
    {"000000101100", 60},
    {"000001011010", 61},
    {"000001100110", 62},
    {"000001100111", 63},
};

// Table 3: make-up codes (runs 64 to 1728).
constexpr TCode kWhiteMakeUp[] = {
    {"11011", 64},       {"10010", 128},      {"010111", 192},     {"0110111", 256},    {"00110110", 320},
    {"00110111", 384},   {"01100100", 448},   {"01100101", 512},   {"01101000", 576},   {"01100111", 640},
    {"011001100", 704},  {"011001101", 768},  {"011010010", 832},  {"011010011", 896},  {"011010100", 960},
    {"011010101", 1024}, {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536}, {"010011010", 1600},
    {"011000", 1664},    {"010011011", 1728},
};

constexpr TCode kBlackMakeUp[] = {
    {"0000001111", 64},      {"000011001000", 128},   {"000011001001", 192},   {"000001011011", 256},
    {"000000110011", 320},   {"000000110100", 384},   {"000000110101", 448},   {"0000001101100", 512},
    {"0000001101101", 576},  {"0000001001010", 640},  {"0000001001011", 704},  {"0000001001100", 768},
    {"0000001001101", 832},  {"0000001110010", 896},  {"0000001110011", 960},  {"0000001110100", 1024},
    {"0000001110101", 1088}, {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280},
    {"0000001010011", 1344}, {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};

// Extended make-up codes (runs 1792 to 2560), the same for both colours.
constexpr TCode kExtendedMakeUp[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

// Zero patterns that begin no code: a one after 8, 9 or 10 zeros. Eleven or
// more zeros followed by a one are an end-of-line code (with fill bits),
// which the decoders recognise before looking a code up.
constexpr TCode kInvalid[] = {
    {"000000001", kInvalidCode},  {"0000000001", kInvalidCode},   {"00000000001", kInvalidCode},
    {"000000000001", kEndOfLine}, {"000000000000", kInvalidCode},
};

void Insert(std::vector<TCodeEntry>& table, const TCode& code) {
  const int length = static_cast<int>(std::strlen(code.bits));
  uint32_t value = 0;
  for (int i = 0; i < length; ++i) value = value << 1 | (code.bits[i] == '1' ? 1u : 0u);
  const uint32_t first = value << (kLookupBits - length), count = 1u << (kLookupBits - length);
  for (uint32_t i = 0; i < count; ++i) table[first + i] = {code.value, static_cast<uint8_t>(length)};
}

std::vector<TCodeEntry> BuildTable(std::span<const TCode> terminating, std::span<const TCode> makeUp) {
  std::vector<TCodeEntry> table(size_t{1} << kLookupBits);
  for (const TCode& c : terminating) Insert(table, c);
  for (const TCode& c : makeUp) Insert(table, c);
  for (const TCode& c : kExtendedMakeUp) Insert(table, c);
  for (const TCode& c : kInvalid) Insert(table, c);
  return table;
}

// Two-dimensional mode codes (T.4 table 4), looked up by the next 7 bits.
enum TMode : uint8_t { mdNone, mdPass, mdHorizontal, mdVertical, mdExtension };
struct TModeEntry {
  TMode mode = mdNone;
  int8_t offset = 0;  // a1 - b1 for the vertical modes
  uint8_t length = 0;
};
constexpr int kModeBits = 7;

std::vector<TModeEntry> BuildModes() {
  struct TModeCode {
    const char* bits;
    TMode mode;
    int8_t offset;
  };
  static constexpr TModeCode kModes[] = {
      {"0001", mdPass, 0},         {"001", mdHorizontal, 0},    {"1", mdVertical, 0},    {"011", mdVertical, 1},
      {"000011", mdVertical, 2},   {"0000011", mdVertical, 3},  {"010", mdVertical, -1}, {"000010", mdVertical, -2},
      {"0000010", mdVertical, -3}, {"0000001", mdExtension, 0},
  };
  std::vector<TModeEntry> table(size_t{1} << kModeBits);
  for (const TModeCode& m : kModes) {
    const int length = static_cast<int>(std::strlen(m.bits));
    uint32_t value = 0;
    for (int i = 0; i < length; ++i) value = value << 1 | (m.bits[i] == '1' ? 1u : 0u);
    const uint32_t first = value << (kModeBits - length), count = 1u << (kModeBits - length);
    for (uint32_t i = 0; i < count; ++i) table[first + i] = {m.mode, m.offset, static_cast<uint8_t>(length)};
  }
  return table;
}

const std::vector<TModeEntry>& Modes() {
  static const std::vector<TModeEntry> table = BuildModes();
  return table;
}

// Sets pixels [x0, x1) of a packed row to 1 (black).
void FillBlack(uint8_t* row, uint32_t x0, uint32_t x1) {
  if (x0 >= x1) return;
  const uint32_t i0 = x0 >> 3, i1 = (x1 - 1) >> 3;
  const auto m0 = static_cast<uint8_t>(0xFFu >> (x0 & 7));
  const auto m1 = static_cast<uint8_t>(0xFFu << (7 - ((x1 - 1) & 7)));
  if (i0 == i1) {
    row[i0] |= static_cast<uint8_t>(m0 & m1);
    return;
  }
  row[i0] |= m0;
  std::memset(row + i0 + 1, 0xFF, i1 - i0 - 1);
  row[i1] |= m1;
}

}  // namespace

const uint8_t* ReversedBytes() {
  static const auto table = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      unsigned r = 0;
      for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
      t[i] = static_cast<uint8_t>(r);
    }
    return t;
  }();
  return table.data();
}

const std::vector<TCodeEntry>& WhiteCodes() {
  static const std::vector<TCodeEntry> table = BuildTable(kWhiteTerminating, kWhiteMakeUp);
  return table;
}

const std::vector<TCodeEntry>& BlackCodes() {
  static const std::vector<TCodeEntry> table = BuildTable(kBlackTerminating, kBlackMakeUp);
  return table;
}

}  // namespace ccitt

using namespace ccitt;

TCCITTDecoder::TCCITTDecoder(uint32_t faxOptions, bool reverseBits, bool rowsWordAligned, uint32_t lineWidth)
    : fFaxOptions(faxOptions), fReverseBits(reverseBits), fRowsWordAligned(rowsWordAligned), fLineWidth(lineWidth) {
  // Build the shared tables now rather than inside the first block.
  WhiteCodes();
  BlackCodes();
  Modes();
}

void TCCITTDecoder::BeginBlock(std::span<const uint8_t> input, std::span<uint8_t> output, int32_t inputSize,
                               int32_t outputSize) {
  const size_t inCount = std::min<size_t>(input.size(), static_cast<size_t>(std::max(inputSize, 0)));
  const size_t outCount = std::min<size_t>(output.size(), static_cast<size_t>(std::max(outputSize, 0)));
  if (outCount) std::memset(output.data(), 0, outCount);
  if (fReverseBits) {
    // The caller's bytes stay as they are: the decoder reads a reversed copy.
    fReversed.resize(inCount);
    const uint8_t* table = ReversedBytes();
    for (size_t i = 0; i < inCount; ++i) fReversed[i] = table[input[i]];
    fData = fReversed.data();
  } else {
    fData = input.data();
  }
  fSize = inCount;
  fBitPos = 0;
  fBitEnd = uint64_t{inCount} * 8;
  fRowBuffer.assign(RowBytes(), 0);
  ResetReference();
}

uint32_t TCCITTDecoder::Peek(int count) const {
  // Three bytes hold at least 17 bits from any position: enough for every code.
  const uint64_t byte = fBitPos >> 3;
  uint32_t window = 0;
  for (uint64_t i = 0; i < 3; ++i) window = window << 8 | (byte + i < fSize ? fData[byte + i] : 0u);
  window <<= (fBitPos & 7);
  return (window >> (24 - count)) & ((1u << count) - 1);
}

int64_t TCCITTDecoder::ReadRun(bool black) {
  const std::vector<TCodeEntry>& table = black ? BlackCodes() : WhiteCodes();
  int64_t sum = 0;
  for (;;) {
    const uint64_t left = BitsLeft();
    if (left == 0) return kRunInputEnded;
    // Eleven zeros begin an end-of-line code, unless they run to the end of
    // the data (padding).
    if (Peek(11) == 0) return EndOfLineAhead() ? kEndOfLine : kRunInputEnded;
    const TCodeEntry e = table[Peek(kLookupBits)];
    if (e.length > left) return kRunInputEnded;
    Skip(e.length);
    if (e.value < 0) return kInvalidCode;
    sum += e.value;
    if (e.value < 64) return sum;
  }
}

bool TCCITTDecoder::TakeEndOfLine() {
  uint64_t pos = fBitPos;
  // Whole zero bytes first, then bit by bit.
  while (pos < fBitEnd && (pos & 7) != 0 && ((fData[pos >> 3] >> (7 - (pos & 7))) & 1) == 0) ++pos;
  while (pos + 8 <= fBitEnd && (pos & 7) == 0 && fData[pos >> 3] == 0) pos += 8;
  while (pos < fBitEnd && ((fData[pos >> 3] >> (7 - (pos & 7))) & 1) == 0) ++pos;
  if (pos >= fBitEnd || pos - fBitPos < 11) return false;
  fBitPos = pos + 1;
  return true;
}

bool TCCITTDecoder::EndOfLineAhead() {
  const uint64_t pos = fBitPos;
  const bool found = TakeEndOfLine();
  fBitPos = pos;
  return found;
}

bool TCCITTDecoder::SeekEndOfLine() {
  uint64_t zeros = 0;
  for (uint64_t pos = fBitPos; pos < fBitEnd; ++pos) {
    if (((fData[pos >> 3] >> (7 - (pos & 7))) & 1) == 0) {
      ++zeros;
      continue;
    }
    if (zeros >= 11) {
      // Stand at the code's zeros, so that the row start takes it (and the
      // tag bit after it).
      fBitPos = pos - zeros;
      return true;
    }
    zeros = 0;
  }
  fBitPos = fBitEnd;
  return false;
}

void TCCITTDecoder::PushChange(uint64_t column) {
  // Changes never go backwards. Two at one column (a run of 0 pixels) are
  // both kept: some encoders start rows with a horizontal mode of two empty
  // runs, and the row below is coded against that pair (b1 = b2 = 0), as
  // libtiff reads it. Each change costs at least one input code, so damaged
  // data cannot make the list grow without bound.
  auto c = static_cast<uint32_t>(std::min<uint64_t>(column, fLineWidth));
  if (!fChanges.empty() && c < fChanges.back()) c = fChanges.back();
  fChanges.push_back(c);
}

void TCCITTDecoder::EndRowAt(uint64_t column) {
  // The colour last switched to has no pixels yet: the rest stays white.
  if (fChanges.size() & 1) PushChange(column);
}

TCCITTDecoder::TRowEnd TCCITTDecoder::DecodeRow1D() {
  fChanges.clear();
  uint64_t a0 = 0;
  bool black = false;
  while (a0 < fLineWidth) {
    const int64_t run = ReadRun(black);
    if (run < 0) {
      EndRowAt(a0);
      return run == kRunInputEnded ? TRowEnd::reInputEnded
             : run == kEndOfLine   ? TRowEnd::reEndOfLine
                                   : TRowEnd::reInvalid;
    }
    if (a0 + static_cast<uint64_t>(run) > fLineWidth) ++fOverruns;
    a0 = std::min<uint64_t>(a0 + static_cast<uint64_t>(run), fLineWidth);
    PushChange(a0);
    black = !black;
  }
  return TRowEnd::reComplete;
}

TCCITTDecoder::TRowEnd TCCITTDecoder::DecodeRow2D() {
  int64_t a0 = -1;
  const TRowEnd end = DecodeRow2D(a0);
  if (end != TRowEnd::reComplete) EndRowAt(static_cast<uint64_t>(std::max<int64_t>(a0, 0)));
  return end;
}

TCCITTDecoder::TRowEnd TCCITTDecoder::DecodeRow2D(int64_t& a0) {
  fChanges.clear();
  const std::vector<TModeEntry>& modes = Modes();
  const uint32_t* ref = fReference.data();
  const int64_t width = fLineWidth;
  a0 = -1;  // the imaginary white element before the first pixel
  bool black = false;
  size_t b = 0;
  while (a0 < width) {
    // b1: the first changing element of the reference line right of a0 whose
    // colour is the opposite of a0's. Even entries turn white into black.
    // The sentinels at LineWidth end both searches.
    while (static_cast<int64_t>(ref[b]) <= a0) ++b;
    const size_t i = (b & 1) == static_cast<size_t>(black) ? b : b + 1;
    const int64_t b1 = ref[i], b2 = ref[i + 1];

    const uint64_t left = BitsLeft();
    if (left == 0) return TRowEnd::reInputEnded;
    const uint32_t peek = Peek(kModeBits);
    if (peek == 0) {
      if (Peek(11) != 0) return TRowEnd::reInvalid;
      return EndOfLineAhead() ? TRowEnd::reEndOfLine : TRowEnd::reInputEnded;
    }
    const TModeEntry m = modes[peek];
    if (m.length > left) return TRowEnd::reInputEnded;
    Skip(m.length);
    const int64_t start = std::max<int64_t>(a0, 0);
    switch (m.mode) {
      case mdPass:
        // The colour carries on under b1 and b2: no change on this row.
        a0 = b2;
        break;
      case mdHorizontal: {
        const int64_t r1 = ReadRun(black);
        if (r1 == kRunInputEnded) return TRowEnd::reInputEnded;
        if (r1 < 0) return TRowEnd::reInvalid;
        const int64_t r2 = ReadRun(!black);
        if (r2 == kRunInputEnded) return TRowEnd::reInputEnded;
        if (r2 < 0) return TRowEnd::reInvalid;
        const int64_t a1 = std::min(start + r1, width);
        const int64_t a2 = std::min(a1 + r2, width);
        PushChange(static_cast<uint64_t>(a1));
        PushChange(static_cast<uint64_t>(a2));
        a0 = a2;
        break;
      }
      case mdVertical: {
        const int64_t a1 = b1 + m.offset;
        if (a1 < start) return TRowEnd::reInvalid;
        a0 = std::min(a1, width);
        PushChange(static_cast<uint64_t>(a0));
        black = !black;
        break;
      }
      default:
        // Uncompressed mode and the other extensions are not supported.
        return TRowEnd::reInvalid;
    }
  }
  return TRowEnd::reComplete;
}

void TCCITTDecoder::ResetReference() {
  fReference.assign(3, fLineWidth);
  fChanges.clear();
}

void TCCITTDecoder::PaintRow(std::span<uint8_t> output, uint64_t rowIndex) {
  const uint64_t rowBytes = RowBytes();
  const uint64_t start = rowIndex * rowBytes;
  if (start >= output.size()) return;
  const bool whole = output.size() - start >= rowBytes;
  uint8_t* row = whole ? output.data() + start : fRowBuffer.data();
  if (!whole) std::fill(fRowBuffer.begin(), fRowBuffer.end(), uint8_t{0});
  for (size_t k = 0; k < fChanges.size(); k += 2)
    FillBlack(row, fChanges[k], k + 1 < fChanges.size() ? fChanges[k + 1] : fLineWidth);
  if (!whole) std::memcpy(output.data() + start, row, output.size() - start);
  // This row is the reference line of the next; the sentinels end searches.
  fReference.swap(fChanges);
  fReference.insert(fReference.end(), 3, fLineWidth);
  fChanges.clear();
}

// ---------------------------------------------------------------------------

uint64_t TCCITTDecoder::DecodeModifiedHuffman(std::span<uint8_t> out, bool wordAligned, uint64_t& faults) {
  const uint64_t rows = RowsIn(out.size());
  const uint64_t width = LineWidth();
  faults = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    if (BitsLeft() == 0) return r;
    StartRow();
    uint64_t a0 = 0;
    bool black = false, ended = false;
    while (a0 < width) {
      const int64_t run = ReadRun(black);
      if (run == kRunInputEnded || (run == kEndOfLine && !TakeEndOfLine())) {
        EndRowAt(a0);
        ended = true;
        break;
      }
      // A run, a stray end-of-line code or an invalid code: each switches
      // the colour (the change list records the switch at a0). Runs that
      // end past the row's width are cut to it.
      if (run < 0 || a0 + static_cast<uint64_t>(std::max<int64_t>(run, 0)) > width) ++faults;
      if (run > 0) a0 = std::min<uint64_t>(a0 + static_cast<uint64_t>(run), width);
      AddChange(a0);
      black = !black;
    }
    PaintRow(out, r);
    if (ended) return r + 1;
    // The next coded row starts on a byte boundary, or an even byte offset.
    uint64_t pos = (BitPos() + 7) & ~uint64_t{7};
    if (wordAligned && ((pos >> 3) & 1)) pos += 8;
    SetBitPos(pos);
  }
  return rows;
}

TDecodeStatus TCCITTMHDecoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output,
                                           int32_t inputSize, int32_t outputSize) {
  BeginBlock(input, output, inputSize, outputSize);
  const std::span<uint8_t> out = output.first(std::min<size_t>(output.size(), std::max(outputSize, 0)));
  uint64_t faults = 0;
  return DecodeModifiedHuffman(out, RowsWordAligned(), faults) == RowsIn(out.size()) ? TDecodeStatus::dsComplete
                                                                                     : TDecodeStatus::dsInputEnded;
}

uint64_t TCCITTFax3Decoder::DecodeRows(std::span<uint8_t> out, uint64_t& faults, bool& startsWithEndOfLine) {
  const uint64_t rows = RowsIn(out.size());
  const bool twoD = (FaxOptions() & 1) != 0;
  bool usesEndOfLine = false;  // rows so far began with end-of-line codes
  faults = 0;
  startsWithEndOfLine = EndOfLineAhead();
  fOverruns = 0;
  uint64_t r = 0;
  while (r < rows) {
    // Row start: end-of-line codes (each followed by the 1-D/2-D tag bit in
    // two-dimensional streams).
    int eols = 0;
    bool row2D = false;
    while (TakeEndOfLine()) {
      ++eols;
      if (twoD && BitsLeft() > 0) {
        row2D = Peek(1) == 0;
        Skip(1);
      }
    }
    // Six in a row are the return to control: the page ends there.
    if (BitsLeft() == 0 || eols >= kReturnToControl) break;
    // Each end-of-line code beyond the first stands for an empty row.
    for (int k = 1; k < eols && r < rows; ++k) {
      StartRow();
      PaintRow(out, r++);
    }
    if (r == rows) break;
    usesEndOfLine = usesEndOfLine || eols > 0;
    const uint64_t rowStart = BitPos();
    const TRowEnd end = row2D ? DecodeRow2D() : DecodeRow1D();
    if (r == 0 && eols == 0 && end != TRowEnd::reComplete) {
      // Bits before the first end-of-line code that make no row are not
      // part of the page: start at that code.
      const uint64_t after = BitPos();
      SetBitPos(rowStart);
      if (SeekEndOfLine()) {
        ++faults;
        continue;
      }
      SetBitPos(after);
    }
    PaintRow(out, r);
    ++r;
    if (end == TRowEnd::reInputEnded) break;
    // After a damaged row, and after codes left over past a row's end in a
    // stream that uses end-of-line codes, go on at the next one.
    const bool leftOver = end == TRowEnd::reComplete && usesEndOfLine && !EndOfLineAhead();
    if (end != TRowEnd::reComplete || leftOver) ++faults;
    if ((end == TRowEnd::reInvalid || leftOver) && !SeekEndOfLine()) break;
  }
  faults += fOverruns;
  return r;
}

TDecodeStatus TCCITTFax3Decoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output,
                                             int32_t inputSize, int32_t outputSize) {
  BeginBlock(input, output, inputSize, outputSize);
  const std::span<uint8_t> out = output.first(std::min<size_t>(output.size(), std::max(outputSize, 0)));
  const uint64_t rows = RowsIn(out.size());
  uint64_t faults = 0;
  bool startsWithEndOfLine = false;
  uint64_t decoded = DecodeRows(out, faults, startsWithEndOfLine);
  if (faults > 0 && !startsWithEndOfLine && (FaxOptions() & 1) == 0) {
    // Data that does not start with an end-of-line code and does not decode
    // cleanly may be modified Huffman (rows on byte boundaries, no
    // end-of-line codes) under a Group 3 tag: keep whichever reading meets
    // fewer faults.
    const std::vector<uint8_t> group3(out.begin(), out.end());
    std::fill(out.begin(), out.end(), uint8_t{0});
    SetBitPos(0);
    ResetReference();
    uint64_t mhFaults = 0;
    const uint64_t mhDecoded = DecodeModifiedHuffman(out, false, mhFaults);
    if (mhFaults < faults) {
      decoded = mhDecoded;
    } else {
      std::copy(group3.begin(), group3.end(), out.begin());
    }
  }
  return decoded == rows ? TDecodeStatus::dsComplete : TDecodeStatus::dsInputEnded;
}

TDecodeStatus TCCITTFax4Decoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output,
                                             int32_t inputSize, int32_t outputSize) {
  BeginBlock(input, output, inputSize, outputSize);
  const std::span<uint8_t> out = output.first(std::min<size_t>(output.size(), std::max(outputSize, 0)));
  const uint64_t rows = RowsIn(out.size());
  for (uint64_t r = 0; r < rows; ++r) {
    if (BitsLeft() == 0) return TDecodeStatus::dsInputEnded;
    const TRowEnd end = DecodeRow2D();
    // The end-of-block code (or damage) before any change: nothing to paint.
    if (end != TRowEnd::reComplete && Changes().empty()) return TDecodeStatus::dsInputEnded;
    PaintRow(out, r);
    if (end != TRowEnd::reComplete) return TDecodeStatus::dsInputEnded;
  }
  return TDecodeStatus::dsComplete;
}

}  // namespace kelprix
