// TIFF LZW decoder. A small encoder here writes the streams the cases need
// (libtiff's own LZW files are decoded in tests/readers/tiff_tools_test.cpp
// and by the corpus test): long strings, a table that fills up without a
// Clear code, the old bit order, damage.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "codecs/lzw.h"

namespace kelprix {
namespace {

constexpr uint32_t kClear = 256, kEnd = 257;

// Writes codes of the widths a decoder reads them with: most significant
// bit first with the width growing one code early (the TIFF 6.0 form), or
// least significant bit first growing on time (old libraries).
class TCodeWriter {
 public:
  explicit TCodeWriter(bool lsbFirst) : fLsb(lsbFirst) {}
  void Put(uint32_t code) {
    if (fLsb) {
      fBits |= uint64_t{code} << fCount;
      fCount += fWidth;
      while (fCount >= 8) {
        fOut.push_back(static_cast<uint8_t>(fBits));
        fBits >>= 8;
        fCount -= 8;
      }
    } else {
      fBits = fBits << fWidth | code;
      fCount += fWidth;
      while (fCount >= 8) {
        fOut.push_back(static_cast<uint8_t>(fBits >> (fCount - 8)));
        fCount -= 8;
      }
    }
  }
  // The decoder has just added a table entry: its next free code is `next`.
  void Added(uint32_t next) {
    if (next + (fLsb ? 0 : 1) >= (1u << fWidth) && fWidth < 12) ++fWidth;
  }
  void ResetWidth() { fWidth = 9; }
  std::vector<uint8_t> Finish() {
    if (fCount) fOut.push_back(static_cast<uint8_t>(fLsb ? fBits : fBits << (8 - fCount)));
    return fOut;
  }

 private:
  bool fLsb;
  uint32_t fWidth = 9;
  uint64_t fBits = 0;
  uint32_t fCount = 0;
  std::vector<uint8_t> fOut;
};

std::vector<uint8_t> Encode(const std::vector<uint8_t>& data, bool clearWhenFull = true, bool lsbFirst = false) {
  TCodeWriter w(lsbFirst);
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> table;
  uint32_t next = 258;     // the encoder's next free code
  uint32_t decoded = 258;  // the decoder's, one entry behind
  bool first = true;
  int64_t string = -1;
  w.Put(kClear);
  auto emit = [&](uint32_t code) {
    w.Put(code);
    if (!first && decoded < 4096) w.Added(++decoded);
    first = false;
  };
  for (const uint8_t c : data) {
    if (string < 0) {
      string = c;
      continue;
    }
    const auto it = table.find({static_cast<uint32_t>(string), c});
    if (it != table.end()) {
      string = it->second;
      continue;
    }
    emit(static_cast<uint32_t>(string));
    if (next < 4096) table[{static_cast<uint32_t>(string), c}] = next++;
    string = c;
    if (clearWhenFull && next >= 4094) {
      w.Put(kClear);
      w.ResetWidth();
      table.clear();
      next = decoded = 258;
      first = true;
    }
  }
  if (string >= 0) emit(static_cast<uint32_t>(string));
  w.Put(kEnd);
  return w.Finish();
}

std::vector<uint8_t> Decode(const std::vector<uint8_t>& stream, size_t size) {
  TTIFFLZWDecoder d;
  std::vector<uint8_t> out(size, 0xEE);
  std::span<const uint8_t> in(stream);
  std::span<uint8_t> o(out);
  d.DecodeBlock(in, o, static_cast<int32_t>(stream.size()), static_cast<int32_t>(size));
  return out;
}

std::vector<std::pair<const char*, std::vector<uint8_t>>> Samples() {
  std::mt19937 rng(7);
  std::vector<uint8_t> noise(60000), runs, ramp, text;
  for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
  // One byte repeated: every string is the last one plus a byte (the code
  // that is being defined comes back at once).
  runs.assign(50000, 0x41);
  for (size_t i = 0; i < 50000; ++i) ramp.push_back(static_cast<uint8_t>((i / 7) % 256));
  for (size_t i = 0; i < 30000; ++i) text.push_back(static_cast<uint8_t>("the quick brown fox "[rng() % 20]));
  return {{"noise", noise}, {"one byte repeated", runs}, {"ramp", ramp}, {"text", text}, {"one byte", {7}}};
}

TEST(TIFFLZWDecoder, DecodesWhatTheEncoderWrote) {
  for (const auto& [name, data] : Samples()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Decode(Encode(data), data.size()), data);
    // A table that fills up without Clear keeps its 12-bit codes.
    EXPECT_EQ(Decode(Encode(data, false), data.size()), data);
    // Least significant bit first, as old libraries wrote it.
    EXPECT_EQ(Decode(Encode(data, true, true), data.size()), data);
  }
}

TEST(TIFFLZWDecoder, OutputAndInputInPiecesDecodeTheSame) {
  // A string that does not fit opens the next block; the bits of a code
  // split over two inputs are kept.
  for (const auto& [name, data] : Samples()) {
    if (data.size() < 2) continue;
    SCOPED_TRACE(name);
    const std::vector<uint8_t> stream = Encode(data);
    for (const size_t piece : {1u, 3u, 7u, 4099u}) {
      TTIFFLZWDecoder d(false);
      d.Reset();
      std::vector<uint8_t> out(data.size());
      std::span<const uint8_t> rest(stream);
      size_t done = 0;
      while (done < out.size()) {
        // The input two bytes at a time, the output `piece` bytes.
        std::span<const uint8_t> part = rest.first(std::min<size_t>(2, rest.size()));
        const size_t given = part.size();
        std::span<uint8_t> o(out.data() + done, std::min(piece, out.size() - done));
        const size_t room = o.size();
        d.DecodeBlock(part, o, static_cast<int32_t>(given), static_cast<int32_t>(room));
        rest = rest.subspan(given - part.size());
        done += room - o.size();
        if (rest.empty() && o.size() == room) break;
      }
      EXPECT_EQ(out, data) << "pieces of " << piece;
    }
  }
}

TEST(TIFFLZWDecoder, DamageStopsDecodingAndKeepsWhatCameBefore) {
  struct TCase {
    const char* name;
    std::vector<uint32_t> codes;  // 9-bit codes
    std::vector<uint8_t> expected;
    bool damaged;
  };
  const TCase cases[] = {
      // 'A', 'B', then code 300: beyond the next free code (259).
      {"a code beyond the table", {kClear, 'A', 'B', 300, 'C'}, {'A', 'B'}, true},
      {"a string code right after Clear", {kClear, 258, 'A'}, {}, true},
      // EndOfInformation ends the stream; what follows is not read.
      {"end of information", {kClear, 'A', kEnd, 'B'}, {'A'}, false},
      // Code 258 while it is being defined: 'A' then 'A' + 'A'.
      {"the code being defined", {kClear, 'A', 258, kEnd}, {'A', 'A', 'A'}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TCodeWriter w(false);
    for (const uint32_t code : c.codes) w.Put(code);
    const std::vector<uint8_t> stream = w.Finish();
    TTIFFLZWDecoder d;
    std::vector<uint8_t> out(8, 0xEE);
    std::span<const uint8_t> in(stream);
    std::span<uint8_t> o(out);
    d.DecodeBlock(in, o, static_cast<int32_t>(stream.size()), 8);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(8 - o.size())), c.expected);
    EXPECT_TRUE(d.Ended());
    EXPECT_EQ(d.Damaged(), c.damaged);
    // The rest of the output keeps what it held.
    for (size_t i = 8 - o.size(); i < 8; ++i) EXPECT_EQ(out[i], 0xEE);
  }
}

TEST(TIFFLZWDecoder, LongStringsStopAtTheOutputEnd) {
  // 200000 equal bytes into a block of 1000: strings of up to ~630 bytes are
  // cut at the block's end, and nothing past it is written.
  const std::vector<uint8_t> stream = Encode(std::vector<uint8_t>(200000, 9));
  std::vector<uint8_t> out(1010, 0xEE);
  TTIFFLZWDecoder d;
  std::span<const uint8_t> in(stream);
  std::span<uint8_t> o(out.data(), 1000);
  EXPECT_EQ(d.DecodeBlock(in, o, static_cast<int32_t>(stream.size()), 1000), TDecodeStatus::dsComplete);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(out[i], 9) << i;
  for (size_t i = 1000; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
}

}  // namespace
}  // namespace kelprix
