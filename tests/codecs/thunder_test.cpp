// ThunderScan 4-bit decoder: each code byte, by its top two bits, is a run
// of the last value, three 2-bit deltas, two 3-bit deltas or a new value.
#include <gtest/gtest.h>

#include <vector>

#include "codecs/thunder.h"

namespace kelprix {
namespace {

std::vector<uint8_t> Decode(uint32_t width, const std::vector<uint8_t>& input, size_t outputBytes) {
  TThunderDecoder d(width);
  std::vector<uint8_t> out(outputBytes + 1, 0xEE);  // one guard byte
  std::span<const uint8_t> in(input);
  std::span<uint8_t> o(out.data(), outputBytes);
  d.DecodeBlock(in, o, static_cast<int32_t>(input.size()), static_cast<int32_t>(outputBytes));
  EXPECT_EQ(out.back(), 0xEE) << "wrote past the block";
  out.pop_back();
  return out;
}

TEST(ThunderDecoder, Codes) {
  struct TCase {
    const char* name;
    uint32_t width;
    std::vector<uint8_t> input;
    std::vector<uint8_t> expected;
  };
  const TCase cases[] = {
      // New value 5 (11 00 0101), then a run of 2 more.
      {"value then run", 3, {0xC5, 0x02}, {0x55, 0x50}},
      // After 15: deltas 0 and +1 (wrapping to 0); the field 2 makes no pixel.
      {"2-bit deltas", 3, {0xCF, 0x46}, {0xFF, 0x00}},
      // After 1: +3 gives 4; the field 4 makes no pixel.
      {"3-bit deltas", 3, {0xC1, 0x9C}, {0x14, 0xEE}},
      // A run that crosses the row end stops there; the next row starts
      // again from the value 0 with the next code.
      {"rows are decoded on their own", 3, {0xC7, 0x3F, 0x01}, {0x77, 0x70, 0x00, 0xEE}},
      // Whole bytes of a run after a half-filled byte.
      {"long run", 8, {0xC2, 0x06, 0xC9}, {0x22, 0x22, 0x22, 0x29}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.width, c.input, c.expected.size()), c.expected);
  }
}

TEST(ThunderDecoder, InputThatEndsEarlyLeavesTheRestAsItWas) {
  // One row of data, room for three: rows 2 and 3 keep their bytes.
  EXPECT_EQ(Decode(4, {0xC3, 0x03}, 6), (std::vector<uint8_t>{0x33, 0x33, 0xEE, 0xEE, 0xEE, 0xEE}));
}

}  // namespace
}  // namespace kelprix
