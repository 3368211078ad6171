// CCITT fax decoders: modified Huffman (TIFF compression 2 and its word-aligned
// variant 32771), Group 3 (compression 3, one- and two-dimensional rows) and
// Group 4 (compression 4, ITU-T T.6).
//
// Output rows are ceil(LineWidth / 8) bytes, pixels packed most significant
// bit first, 1 for black and 0 for white. The output block is zeroed first, so
// rows or parts of rows that no code covers stay white. Runs are clipped to
// their row and decoding stops when the output block is full; missing or
// damaged input ends the affected row (or, for Group 4, the block) and never
// raises.
//
// Every row is decoded into its list of changing elements (the columns where
// the colour changes), which is both what gets painted and the reference line
// of the two-dimensional row that may follow.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/decoders.h"

namespace kelprix {

namespace ccitt {

// A code looked up by its next 13 bits: the run length it stands for, or one
// of the special values below; `length` bits belong to the code.
struct TCodeEntry {
  int16_t value = 0;
  uint8_t length = 0;
};
inline constexpr int16_t kEndOfLine = -1;
inline constexpr int16_t kInvalidCode = -2;
inline constexpr int kLookupBits = 13;

// The run-length code tables of T.4 (terminating, make-up and the extended
// make-up codes shared by both colours) plus the end-of-line code and the
// zero patterns that start no code, indexed by the next 13 input bits.
const std::vector<TCodeEntry>& WhiteCodes();
const std::vector<TCodeEntry>& BlackCodes();

// Each byte value with its bit order reversed (fill order 2 to 1).
const uint8_t* ReversedBytes();

}  // namespace ccitt

class TCCITTDecoder : public TDecoder {
 public:
  // `faxOptions` is the T4Options (or T6Options) value; `reverseBits` says the
  // input bytes hold their first bit in the least significant position (fill
  // order 2); `rowsWordAligned` makes every modified Huffman row start at an
  // even byte offset.
  TCCITTDecoder(uint32_t faxOptions, bool reverseBits, bool rowsWordAligned, uint32_t lineWidth);

  uint32_t FaxOptions() const { return fFaxOptions; }
  bool ReverseBits() const { return fReverseBits; }
  uint32_t LineWidth() const { return fLineWidth; }
  uint64_t RowBytes() const { return (uint64_t{fLineWidth} + 7) / 8; }

  void EncodeBlock(std::span<const uint8_t>, std::span<uint8_t>, uint32_t, uint32_t& bytesWritten) override {
    bytesWritten = 0;
  }

 protected:
  enum class TRowEnd : uint8_t {
    reComplete,    // the row reached its width
    reEndOfLine,   // an end-of-line code stands next (left unread)
    reInvalid,     // a code that T.4 does not define
    reInputEnded,  // the input ended inside the row
  };

  // Bit reader over the current block. Past the end it reads zeros; callers
  // compare code lengths with BitsLeft().
  uint32_t Peek(int count) const;
  void Skip(int count) { fBitPos += static_cast<uint64_t>(count); }
  uint64_t BitsLeft() const { return fBitPos < fBitEnd ? fBitEnd - fBitPos : 0; }
  uint64_t BitPos() const { return fBitPos; }
  void SetBitPos(uint64_t pos) { fBitPos = pos; }

  // Reads one run of `black` or white: make-up codes add up until a
  // terminating code ends the run. Returns the length, or kEndOfLine (not
  // consumed), kInvalidCode (consumed) or -3 when the input ends first.
  int64_t ReadRun(bool black);
  static constexpr int64_t kRunInputEnded = -3;

  // Counts the zero bits from the current position. An end-of-line code is 11
  // or more zeros (fill bits included) followed by a one; when one stands
  // next it is consumed and true returned.
  bool TakeEndOfLine();
  // Whether an end-of-line code stands next; nothing is consumed.
  bool EndOfLineAhead();
  // Skips to just after the next end-of-line code; false when none follows.
  bool SeekEndOfLine();

  // Decodes one row of one-dimensional runs.
  TRowEnd DecodeRow1D();
  // Decodes one two-dimensional row against the reference line.
  TRowEnd DecodeRow2D();
  // A row that ends before its width keeps the pixels decoded up to
  // `column`; the rest stays white.
  void EndRowAt(uint64_t column);
  // For the modified Huffman decoder, which goes on after codes that end a
  // Group 3 row: a colour change at the current column.
  void StartRow() { fChanges.clear(); }
  void AddChange(uint64_t column) { PushChange(column); }

  // The reference line of the first two-dimensional row: all white.
  void ResetReference();
  // Paints the decoded row as output row `rowIndex` (the last output row may
  // be partial) and makes it the reference line of the next row.
  void PaintRow(std::span<uint8_t> output, uint64_t rowIndex);
  // Output rows a block of `size` bytes holds (the last one may be partial).
  uint64_t RowsIn(uint64_t size) const { return RowBytes() ? (size + RowBytes() - 1) / RowBytes() : 0; }
  // Zeroes the output and points the bit reader at the input, each cut to
  // the size the caller names.
  void BeginBlock(std::span<const uint8_t> input, std::span<uint8_t> output, int32_t inputSize, int32_t outputSize);

  bool RowsWordAligned() const { return fRowsWordAligned; }
  // Decodes modified Huffman rows (each on a byte boundary, an even byte
  // offset when `wordAligned`) from the current bit into `out`; returns the
  // rows decoded and counts in `faults` the codes that do not fit a row
  // (invalid or end-of-line codes, runs past the width).
  uint64_t DecodeModifiedHuffman(std::span<uint8_t> out, bool wordAligned, uint64_t& faults);
  // Changing elements of the row being decoded (non-decreasing, at most LineWidth).
  const std::vector<uint32_t>& Changes() const { return fChanges; }

 private:
  void PushChange(uint64_t column);
  TRowEnd DecodeRow2D(int64_t& a0);

  uint32_t fFaxOptions;
  bool fReverseBits;
  bool fRowsWordAligned;
  uint32_t fLineWidth;
  std::vector<uint32_t> fChanges;
  std::vector<uint32_t> fReference;  // the row above, then sentinels at LineWidth
  std::vector<uint8_t> fRowBuffer;   // one whole row, for a partial last output row
  std::vector<uint8_t> fReversed;    // the input with its bit order reversed
  const uint8_t* fData = nullptr;
  size_t fSize = 0;
  uint64_t fBitPos = 0;
  uint64_t fBitEnd = 0;

 protected:
  uint64_t fOverruns = 0;  // one-dimensional runs that went past the row's width
};

// Modified Huffman: one-dimensional rows without end-of-line codes, each
// starting on a byte boundary (an even byte offset when word aligned). An
// invalid code, a run of 0 or an end-of-line code switches the colour and
// decoding goes on.
class TCCITTMHDecoder : public TCCITTDecoder {
 public:
  TCCITTMHDecoder(uint32_t faxOptions, bool reverseBits, bool rowsWordAligned, uint32_t lineWidth)
      : TCCITTDecoder(faxOptions, reverseBits, rowsWordAligned, lineWidth) {}
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
};

// Group 3: rows normally begin with an end-of-line code (after fill bits when
// T4Options bit 2 is set). With T4Options bit 0 a tag bit after each
// end-of-line code says whether the row is one-dimensional (1) or coded
// against the row above (0). Each further end-of-line code before a row
// stands for an empty row; six in a row (the return to control) end the
// page. Rows without a leading end-of-line code are decoded as they come,
// except bits before the first end-of-line code that make no row, which are
// skipped; after a damaged row in a stream that uses end-of-line codes,
// decoding resumes at the next one. One-dimensional data that starts without
// an end-of-line code and decodes with faults is tried as modified Huffman
// (byte-aligned rows), which some writers store under the Group 3 tag; the
// reading with fewer faults is kept.
class TCCITTFax3Decoder : public TCCITTDecoder {
 public:
  TCCITTFax3Decoder(uint32_t faxOptions, bool reverseBits, uint32_t lineWidth)
      : TCCITTDecoder(faxOptions, reverseBits, false, lineWidth) {}
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;

 private:
  static constexpr int kReturnToControl = 6;
  // Decodes the rows from the current bit; returns how many. `faults`
  // counts damaged rows, rows that ended early and codes left over after a
  // row.
  uint64_t DecodeRows(std::span<uint8_t> out, uint64_t& faults, bool& startsWithEndOfLine);
};

// Group 4 (T.6): every row coded against the row above, the first against an
// all-white row; no end-of-line codes except the end-of-block pair. Damaged
// data ends the block: the rows before it are kept, the rest stays white.
class TCCITTFax4Decoder : public TCCITTDecoder {
 public:
  TCCITTFax4Decoder(uint32_t faxOptions, bool reverseBits, uint32_t lineWidth)
      : TCCITTDecoder(faxOptions, reverseBits, false, lineWidth) {}
  TDecodeStatus DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                            int32_t outputSize) override;
};

}  // namespace kelprix
