/*
 * Checks the zlib-based LZ77 decoder and the compressed-size plausibility check. Deflate packs
 * bytes at zlib level 9 and Ramp makes repeatable data, so each decoder test can compare its
 * output with known bytes. The decoder tests cover streams decoded one per block, a corrupt stream
 * followed by a good one, and a block smaller than the data. The last test runs the expansion
 * limit on border cases and checks the exact truncation message.
 */
#include "codecs/lz77.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <numeric>
#include <vector>

#include "formats/readerbase.h"
#include "platform/exceptions.h"

namespace kelprix {
namespace {

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data) {
  // compressBound gives the worst-case packed size; compress2 then overwrites size with the length
  // it wrote, which the resize keeps.
  uLongf size = compressBound(data.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 9), Z_OK);
  out.resize(size);
  return out;
}

std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> v(n);
  // The byte wraps modulo 256 and shifts by one every 300 bytes, so the data has repeats for
  // deflate to find but is not one long run.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 300);
  return v;
}

TEST(LZ77Decoder, EachStripDecodesAloneWhenTheStreamIsResetPerBlock) {
  const auto a = Ramp(5000), b = Ramp(777);
  const auto za = Deflate(a), zb = Deflate(b);
  TLZ77Decoder decoder(Z_PARTIAL_FLUSH, true);
  decoder.StartDecoding();
  for (int round = 0; round < 2; ++round) {
    for (const auto* pair : {&a, &b}) {
      const auto& packed = pair == &a ? za : zb;
      std::vector<uint8_t> out(pair->size());
      std::span<const uint8_t> in(packed);
      std::span<uint8_t> room(out);
      EXPECT_EQ(decoder.DecodeBlock(in, room, static_cast<int32_t>(packed.size()), static_cast<int32_t>(out.size())),
                TDecodeStatus::dsComplete);
      EXPECT_EQ(out, *pair);
      // DecodeBlock advances the output span, so an empty span means exactly the stripe's bytes
      // came out.
      EXPECT_TRUE(room.empty());
    }
  }
  decoder.FinishDecoding();
}

TEST(LZ77Decoder, CorruptDataLeavesTheOutputAndSkipsLaterBlocksWithoutReset) {
  std::vector<uint8_t> junk(64, 0xEE);
  TLZ77Decoder decoder(Z_FINISH, false);
  decoder.StartDecoding();
  std::vector<uint8_t> out(100, 0x11);
  std::span<const uint8_t> in(junk);
  std::span<uint8_t> room(out);
  // A run of 0xEE bytes is no valid zlib header. The failure shows in LastResult as a negative
  // zlib code, not as an exception.
  EXPECT_NO_THROW(decoder.DecodeBlock(in, room, 64, 100));
  EXPECT_LT(decoder.LastResult(), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(100, 0x11));

  const auto good = Deflate(Ramp(50));
  std::span<const uint8_t> in2(good);
  std::span<uint8_t> room2(out);
  // The decoder was built with false and is not started over after the error, so even a valid
  // stream yields no bytes and the output keeps its 0x11 fill.
  EXPECT_EQ(decoder.DecodeBlock(in2, room2, static_cast<int32_t>(good.size()), 100), TDecodeStatus::dsInputEnded);
  EXPECT_EQ(out, std::vector<uint8_t>(100, 0x11));
  decoder.FinishDecoding();
}

TEST(LZ77Decoder, NeverWritesPastTheOutputItIsGiven) {
  const auto data = Ramp(10000);
  const auto packed = Deflate(data);
  std::vector<uint8_t> out(4096 + 16, 0xAB);
  TLZ77Decoder decoder(Z_FINISH, false);
  std::span<const uint8_t> in(packed);
  std::span<uint8_t> room(out.data(), 4096);
  // The declared output size of 1 << 20 exceeds the 4096-byte span, so the span's length must be
  // what limits the writes.
  decoder.DecodeBlock(in, room, static_cast<int32_t>(packed.size()), 1 << 20);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4096, data.begin()));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 4096, out.end()), std::vector<uint8_t>(16, 0xAB));
  decoder.FinishDecoding();
}

TEST(CompressedPlausibility, ABombHeaderFailsWithTheUnexpectedEndTextWhileAShortFilePasses) {
  struct TCase {
    uint64_t available, needed, expansion;
    bool fits;
  };
  // One packed byte may stand for 1032 output bytes at the deflate limit, and 100 bytes for 6400
  // at PackBits (64 each), so each pair of cases sits on a border. The all-ones row must pass with
  // no overflow.
  const TCase cases[] = {
      {0, 0, kDeflateMaxExpansion, true},
      {1, 1032, kDeflateMaxExpansion, true},
      {1, 1033, kDeflateMaxExpansion, false},
      {30, uint64_t{16000} * 16001 * 3, kDeflateMaxExpansion, false},
      {~uint64_t{0}, ~uint64_t{0}, kPackBitsMaxExpansion, true},
      {100, 6400, kPackBitsMaxExpansion, true},
      {100, 6401, kPackBitsMaxExpansion, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.available << " for " << c.needed);
    EXPECT_EQ(CompressedDataCanFill(c.available, c.needed, c.expansion), c.fits);
  }
  try {
    // 744233 is 768048000 / 1032 rounded up: the fewest packed bytes that could fill the request
    // at the deflate limit. The message reports that against the 30 left.
    TReaderGraphic::CheckCompressedCanFill(30, 768048000, kDeflateMaxExpansion, 41);
    FAIL() << "no exception";
  } catch (const ETruncatedData& e) {
    EXPECT_STREQ(e.what(), "Unexpected end of file: 744233 bytes needed at offset 41, 30 left.");
  }
}

}  // namespace
}  // namespace kelprix
