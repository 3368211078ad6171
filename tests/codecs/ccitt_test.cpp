// CCITT fax decoders on hand-built code streams. The codes are written out
// bit by bit from the T.4 tables (terminating codes, make-up codes, the
// end-of-line code 000000000001, the mode codes of two-dimensional rows) so
// each case shows what the bits say. Round trips through libtiff's own
// encoder cover every run length and mode (tests/readers/tiff_tools_test.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codecs/ccitt.h"

namespace kelprix {
namespace {

// Bits written as '0' and '1' (spaces ignored), packed most significant bit
// first, the last byte padded with zeros.
std::vector<uint8_t> Bits(const std::string& text) {
  std::vector<uint8_t> out;
  int n = 0;
  for (const char c : text) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// `size` zero bytes but the last, which is `last`.
std::vector<uint8_t> LastByte(size_t size, uint8_t last) {
  std::vector<uint8_t> out(size, 0);
  out.back() = last;
  return out;
}

enum class TKind { kMH, kMHWordAligned, kFax3, kFax3TwoD, kFax4 };

std::unique_ptr<TDecoder> Make(TKind kind, uint32_t width, bool reversed = false) {
  switch (kind) {
    case TKind::kMH:
      return std::make_unique<TCCITTMHDecoder>(0, reversed, false, width);
    case TKind::kMHWordAligned:
      return std::make_unique<TCCITTMHDecoder>(0, reversed, true, width);
    case TKind::kFax3:
      return std::make_unique<TCCITTFax3Decoder>(0, reversed, width);
    case TKind::kFax3TwoD:
      return std::make_unique<TCCITTFax3Decoder>(1, reversed, width);
    case TKind::kFax4:
      return std::make_unique<TCCITTFax4Decoder>(0, reversed, width);
  }
  return nullptr;
}

std::vector<uint8_t> Decode(TKind kind, uint32_t width, const std::vector<uint8_t>& input, size_t outputBytes,
                            bool reversed = false, TDecodeStatus* status = nullptr) {
  const std::unique_ptr<TDecoder> d = Make(kind, width, reversed);
  std::vector<uint8_t> out(outputBytes, 0xAA);  // the decoder zeroes it first
  std::span<const uint8_t> in(input);
  std::span<uint8_t> o(out);
  const TDecodeStatus s = d->DecodeBlock(in, o, static_cast<int32_t>(input.size()), static_cast<int32_t>(outputBytes));
  if (status) *status = s;
  return out;
}

// White codes used below: 0 = 00110101, 1 = 000111, 2 = 0111, 3 = 1000,
// 4 = 1011, 8 = 10011; make-up 1728 = 010011011, extended 2560 =
// 000000011111. Black: 0 = 0000110111, 1 = 010, 2 = 11, 3 = 10, 5 = 0011,
// 8 = 000101, 13 = 00000100. EOL = 000000000001.
struct TCase {
  const char* name;
  TKind kind;
  uint32_t width;
  std::string bits;
  std::vector<uint8_t> expected;  // the whole output block
  bool reversed = false;
};

const TCase kCases[] = {
    {"white 3 then black 5", TKind::kMH, 8, "1000 0011", {0x1F}},
    {"a row starting black codes a white run of 0", TKind::kMH, 8, "00110101 000101", {0xFF}},
    {"a white run of 1728 is make-up 1728 and terminating 0, then black 1", TKind::kMH, 1729, "010011011 00110101 010",
     LastByte(217, 0x80)},
    {"a white run of 2561 is the extended make-up 2560 and terminating 1", TKind::kMH, 2562, "000000011111 000111 010",
     LastByte(321, 0x40)},
    // Each modified Huffman row starts on a byte boundary: row 1 (white 1,
    // black 7) takes 11 bits, row 2 starts at byte 2.
    {"rows start on byte boundaries", TKind::kMH, 8, "000111 00011 00000 | 1000 0011", {0x7F, 0x1F}},
    // Row 1 takes 23 bits (3 bytes), so row 2 starts at byte 4, not 3.
    {"word-aligned rows skip to an even byte",
     TKind::kMHWordAligned,
     16,
     "000111 010 000111 00000100 0 | 00000000 | 10011 000101",
     {0x5F, 0xFF, 0x00, 0xFF}},
    // With fill order 2 a byte holds its first bit lowest (0x01 reads as
    // 0x80): white 0 (00110101) is stored as 10101100, black 8 (000101, two
    // bits of padding) as 00101000.
    {"reversed bit order", TKind::kMH, 8, "10101100 00101000", {0xFF}, true},
    // An invalid code switches the colour and decoding goes on: white 2,
    // (back to white), white 2, black 2, white 2.
    {"an invalid code switches the colour", TKind::kMH, 8, "0111 000000001 0111 11 0111", {0x0C}},
    {"group 3 rows behind end-of-line codes and fill bits",
     TKind::kFax3,
     8,
     "000000000001 1000 0011 | 0000000 000000000001 0111 0010",
     {0x1F, 0x3F}},
    {"group 3 without end-of-line codes", TKind::kFax3, 8, "1000 0011 0111 0010", {0x1F, 0x3F}},
    // Row 1 ends early on the next row's end-of-line code: the rest is white.
    {"a short row ends at an end-of-line code",
     TKind::kFax3,
     16,
     "000000000001 0111 11 | 000000000001 10011 000101",
     {0x30, 0x00, 0x00, 0xFF}},
    // Damage in row 1 (eight zeros and a one begin no code) ends it after
    // its white 2, the rest white; row 2 is found at its end-of-line code.
    {"decoding resumes at the next end-of-line code",
     TKind::kFax3,
     8,
     "000000000001 0111 000000001 0111 | 000000000001 0111 0010",
     {0x00, 0x3F}},
    // Codes past the end of row 1 (white 3, black 5 once more) are skipped
    // to the next end-of-line code in a stream that uses them.
    {"codes left over after a row are skipped",
     TKind::kFax3,
     8,
     "000000000001 1000 0011 1000 0011 000000000001 0111 0010",
     {0x1F, 0x3F}},
    // Six end-of-line codes end the page; the row after them is not decoded.
    {"the return-to-control ends the page",
     TKind::kFax3,
     8,
     "000000000001 1000 0011 000000000001 000000000001 000000000001 000000000001 000000000001 000000000001 "
     "0111 0010",
     {0x1F, 0x00}},
    // A doubled end-of-line code is an empty row (libtiff reads the same
    // stream as 1F 00 3F 00); only six in a row end the page.
    {"a doubled end-of-line code is one empty row",
     TKind::kFax3,
     8,
     "000000000001 1000 0011 000000000001 000000000001 0111 0010 000000000001 10011 000000000001 000000000001",
     {0x1F, 0x00, 0x3F, 0x00}},
    // Bits before the first end-of-line code that make no row (white 4,
    // black 2, then the code) are skipped, as libtiff skips them; fill bits
    // pad each code to a byte's end.
    {"bits before the first end-of-line code are no row",
     TKind::kFax3,
     8,
     "1011 11 0000 000000000001 1000 0011 0000000 000000000001 0111 0010",
     {0x1F, 0x3F}},
    // Modified Huffman rows (byte-aligned, no end-of-line codes) under a
    // Group 3 tag: read as one bit stream, row 2 would start in row 1's
    // padding.
    {"modified Huffman data under a group 3 tag",
     TKind::kFax3,
     8,
     "000111 00011 00000 | 1000 0011 | 0111 0010",
     {0x7F, 0x1F, 0x3F}},
    // Tag 1: a one-dimensional row; tag 0: coded against it. Row 2 is V0
    // (1: a1 under b1 = 3), V0 (1: a2 under b2 = 8): the same row again.
    {"group 3 two-dimensional rows", TKind::kFax3TwoD, 8, "000000000001 1 1000 0011 000000000001 0 1 1", {0x1F, 0x1F}},
    // VR1 (011) then VL1 (010): the black run starts one later and ends one
    // earlier; V0 ends the row.
    {"vertical offsets", TKind::kFax3TwoD, 8, "000000000001 1 1000 0011 000000000001 0 011 010 1", {0x1F, 0x0E}},
    // Row 1: black 2..3 (white 2, black 2, white 4). Row 2, all white: P
    // (a0 to b2 = 4) then V0 against b1 = 8 (the end of the row).
    {"pass mode", TKind::kFax3TwoD, 8, "000000000001 1 0111 11 1011 000000000001 0 0001 1", {0x30, 0x00}},
    // Group 4: the first row is coded against an all-white row. H (001),
    // white 3, black 5: the first row; V0 V0: the second.
    {"group 4 rows", TKind::kFax4, 8, "001 1000 0011 1 1", {0x1F, 0x1F}},
    // Some encoders start a row with a horizontal mode of two empty runs;
    // the next row is coded against that pair of changes at column 0 (b1 =
    // b2 = 0), as libtiff reads it: row 1 is H(0, 0) H(white 2, black 3) V0,
    // row 2 is P (to b2 = 0) H(white 1, black 1) V0. Libtiff decodes 38 40;
    // dropping the empty pair would pass to column 5 instead.
    {"group 4 rows against a pair of empty runs",
     TKind::kFax4,
     8,
     "001 00110101 0000110111 001 0111 10 1 | 0001 001 000111 010 1",
     {0x38, 0x40}},
    // The end-of-block code (two end-of-line codes) ends decoding: the rows
    // after it stay white.
    {"group 4 end of block", TKind::kFax4, 8, "001 1000 0011 000000000001 000000000001 1", {0x1F, 0x00}},
    // Row 1: H white 3, black 1, then V0 to the end. Row 2: V0 (a0 = 3,
    // black), then VL3 against b1 = 4 would put a1 at 1, before a0: damage,
    // which ends the block; row 2 keeps nothing past a0.
    {"group 4 damage ends the block", TKind::kFax4, 8, "001 1000 010 1 | 1 0000010 | 1 1", {0x10, 0x00, 0x00}},
};

TEST(CCITTDecoders, HandBuiltCodeStreams) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.kind, c.width, Bits(c.bits), c.expected.size(), c.reversed), c.expected);
  }
}

TEST(CCITTDecoders, ExtendedMakeUpCodesCountForEitherColour) {
  // Black run of 2561 after a white run of 0: 000000011111 then black 1 (010).
  const std::vector<uint8_t> out = Decode(TKind::kMH, 2562, Bits("00110101 000000011111 010 0111"), 321);
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(out[i], 0xFF) << i;
  EXPECT_EQ(out[320], 0x80);
}

TEST(CCITTDecoders, DecodingStopsWhenTheOutputIsFull) {
  // Two rows coded, one row of output: the second row is never written, and
  // nothing past the block is touched.
  std::vector<uint8_t> block(2, 0x55);
  const std::vector<uint8_t> in = Bits("1000 0011 0111 11 0000");
  for (TKind kind : {TKind::kMH, TKind::kFax3}) {
    const std::unique_ptr<TDecoder> d = Make(kind, 8);
    std::span<const uint8_t> input(in);
    std::span<uint8_t> output(block.data(), 1);
    d->DecodeBlock(input, output, static_cast<int32_t>(in.size()), 1);
    EXPECT_EQ(block[0], 0x1F);
    EXPECT_EQ(block[1], 0x55);
  }
}

TEST(CCITTDecoders, RunsAreClippedToTheirRow) {
  // A black run of 13 in a row of 8: the row is black, the run does not
  // spill into the next row (which is coded on its own).
  EXPECT_EQ(Decode(TKind::kMH, 8, Bits("00110101 00000100 | 1000 0011"), 2), (std::vector<uint8_t>{0xFF, 0x1F}));
  // A last row that ends mid-byte: the partial output row gets its pixels.
  EXPECT_EQ(Decode(TKind::kFax4, 12, Bits("001 1000 00000100"), 1), (std::vector<uint8_t>{0x1F}));
}

TEST(CCITTDecoders, InputThatEndsEarlyLeavesTheRestWhite) {
  for (TKind kind : {TKind::kMH, TKind::kFax3, TKind::kFax4}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TDecodeStatus status = TDecodeStatus::dsComplete;
    const std::string row = kind == TKind::kFax4 ? "001 1000 0011" : "1000 0011";
    const std::vector<uint8_t> out = Decode(kind, 8, Bits(row), 3, false, &status);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x1F, 0x00, 0x00}));
    EXPECT_EQ(status, TDecodeStatus::dsInputEnded);
  }
  // Nothing at all, and a stream of zeros (padding, no end-of-line code).
  for (const std::vector<uint8_t>& in : {std::vector<uint8_t>{}, std::vector<uint8_t>(64, 0)})
    for (TKind kind : {TKind::kMH, TKind::kFax3, TKind::kFax3TwoD, TKind::kFax4})
      EXPECT_EQ(Decode(kind, 8, in, 4), std::vector<uint8_t>(4, 0));
}

TEST(CCITTDecoders, TheCallersInputIsNotChanged) {
  // Reversed bit order is read from a copy.
  const std::vector<uint8_t> original = Bits("10101100 00101000");
  std::vector<uint8_t> in = original;
  TCCITTMHDecoder d(0, true, false, 8);
  std::vector<uint8_t> out(1);
  std::span<const uint8_t> input(in);
  std::span<uint8_t> output(out);
  d.DecodeBlock(input, output, 2, 1);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(in, original);
}

TEST(CCITTDecoders, ArbitraryBytesNeverWritePastTheBlock) {
  // Every decoder over pseudo-random input: the block is the only memory
  // written (the sanitizer builds check the rest) and decoding ends.
  uint32_t seed = 12345;
  std::vector<uint8_t> in(4096);
  for (uint8_t& b : in) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  for (TKind kind : {TKind::kMH, TKind::kMHWordAligned, TKind::kFax3, TKind::kFax3TwoD, TKind::kFax4})
    for (uint32_t width : {1u, 7u, 9u, 100u, 1728u}) {
      const std::vector<uint8_t> out = Decode(kind, width, in, 999);
      EXPECT_EQ(out.size(), 999u);
    }
}

}  // namespace
}  // namespace kelprix
