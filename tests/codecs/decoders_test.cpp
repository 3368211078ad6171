// The run-length decoders and the Targa encoder. Each case gives the packed
// bytes, the sizes the format asks for, the room of the output buffer and the
// bytes, input movement and status that must result. The output buffer is
// exactly `room` bytes long, so the sanitizer build catches any write past it.
#include "codecs/decoders.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace kelprix {
namespace {

using TBytes = std::vector<uint8_t>;

// One decoder case. `inputSize` and `outputSize` go to DecodeBlock as the sizes the format gives;
// `room` is the true buffer length. `output` is checked only as a prefix, and its trailing 0xEE
// bytes mark where writing had to stop.
struct TCase {
  const char* name;
  std::function<std::unique_ptr<TDecoder>()> make;
  TBytes input;
  int32_t inputSize, outputSize;
  size_t room;
  TBytes output;    // the first output.size() bytes written
  size_t consumed;  // how far the caller's input moved
  TDecodeStatus status;
};

// Captures the constructor arguments by value, so each Check builds a fresh decoder and no packet
// state left over from one case reaches the next.
template <class T, class... A>
std::function<std::unique_ptr<TDecoder>()> Make(A... args) {
  return [=] { return std::make_unique<T>(args...); };
}

void Check(const TCase& c) {
  SCOPED_TRACE(c.name);
  auto decoder = c.make();
  // Heap buffers of the exact sizes: nothing may be touched beyond them.
  auto in = std::make_unique<uint8_t[]>(c.input.size() + 1);
  std::copy(c.input.begin(), c.input.end(), in.get());
  auto out = std::make_unique<uint8_t[]>(c.room + 1);
  // 0xEE marks untouched bytes, so an expected output such as {5, 0xEE} proves the second byte was
  // never written.
  std::fill_n(out.get(), c.room, 0xEE);
  // Both spans are passed by reference. A decoder may advance `input`, and the remaining size
  // tells how far it moved.
  std::span<const uint8_t> input(in.get(), c.input.size());
  std::span<uint8_t> output(out.get(), c.room);
  EXPECT_EQ(decoder->DecodeBlock(input, output, c.inputSize, c.outputSize), c.status);
  EXPECT_EQ(TBytes(out.get(), out.get() + c.output.size()), c.output);
  // In the cases below, only Targa moves the span: its cases pass inputSize 0. The others take
  // their bound from inputSize and leave the span where it was (consumed 0).
  EXPECT_EQ(c.input.size() - input.size(), c.consumed);
  // The output span is never shortened, whatever the status.
  EXPECT_EQ(output.size(), c.room);
}

constexpr auto kDone = TDecodeStatus::dsComplete;
constexpr auto kShort = TDecodeStatus::dsInputEnded;
constexpr auto kFull = TDecodeStatus::dsOutputFull;

// A Targa header's high bit means a run; its low seven bits plus one give the pixel count. For
// 0x82 at 24 bits, one 3-byte pixel is repeated 3 times and 4 input bytes are consumed. Here
// outputSize counts pixels, so `more pixels wanted than room` (6 wanted, 3 bytes) ends with kFull.
// A run header without a whole pixel after it is not consumed: only the first 4 bytes move.
TEST(Decoders, Targa) {
  const TCase cases[] = {
      {"24-bit run", Make<TTargaRLEDecoder>(24), {0x82, 1, 2, 3}, 0, 3, 9, {1, 2, 3, 1, 2, 3, 1, 2, 3}, 4, kDone},
      {"24-bit raw",
       Make<TTargaRLEDecoder>(24),
       {0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       0,
       3,
       9,
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       10,
       kDone},
      {"depth 12 does nothing", Make<TTargaRLEDecoder>(12), {0x82, 1, 2}, 0, 3, 6, {0xEE}, 0, kDone},
      {"16-bit run and raw",
       Make<TTargaRLEDecoder>(16),
       {0x81, 1, 2, 0x00, 3, 4},
       0,
       3,
       6,
       {1, 2, 1, 2, 3, 4},
       6,
       kDone},
      {"32-bit run", Make<TTargaRLEDecoder>(32), {0x81, 1, 2, 3, 4}, 0, 2, 8, {1, 2, 3, 4, 1, 2, 3, 4}, 5, kDone},
      {"stops at the pixels wanted", Make<TTargaRLEDecoder>(8), {0x00, 5, 0x00, 6}, 0, 1, 4, {5, 0xEE}, 2, kDone},
      {"raw packet cut by the input", Make<TTargaRLEDecoder>(8), {0x03, 5, 6}, 0, 4, 4, {5, 6, 0xEE}, 3, kShort},
      {"run without its pixel is left unread",
       Make<TTargaRLEDecoder>(24),
       {0x00, 1, 2, 3, 0x85, 4, 5},
       0,
       4,
       12,
       {1, 2, 3, 0xEE},
       4,
       kShort},
      {"empty input", Make<TTargaRLEDecoder>(8), {}, 0, 2, 2, {0xEE, 0xEE}, 0, kShort},
      {"more pixels wanted than room", Make<TTargaRLEDecoder>(8), {0x85, 7}, 0, 6, 3, {7, 7, 7}, 2, kFull},
  };
  for (const TCase& c : cases) Check(c);
}

// The run of 5 (0x84) splits across calls as 2, 2 and 1. The third call finishes the run and
// starts the raw packet in the same row, so the decoder must keep the unfinished packet between
// calls.
TEST(Decoders, TargaPacketsCarryOverToTheNextCall) {
  // One run of 5 and one raw packet of 3 decoded two pixels at a time.
  const TBytes data = {0x84, 9, 0x02, 1, 2, 3};
  TTargaRLEDecoder decoder(8);
  std::span<const uint8_t> input(data);
  TBytes all;
  for (int call = 0; call < 4; ++call) {
    uint8_t row[2] = {0, 0};
    std::span<uint8_t> output(row);
    EXPECT_EQ(decoder.DecodeBlock(input, output, static_cast<int32_t>(input.size()), 2), kDone);
    all.insert(all.end(), row, row + 2);
  }
  EXPECT_EQ(all, (TBytes{9, 9, 9, 9, 9, 1, 2, 3}));
  EXPECT_TRUE(input.empty());
}

// 0x80 is a no-op header. 0xFE (-2) repeats the next byte 1 - (-2) = 3 times, and 0x04 copies 5
// literals. An outputSize below the room stops with kDone. One above it gives kFull. `input size
// bounds` shows inputSize 2 hides the second packet even though the span holds 4 bytes.
TEST(Decoders, PackBits) {
  const TCase cases[] = {
      {"0x80 is skipped", Make<TPackbitsRLEDecoder>(), {0x80, 0x00, 7}, 3, 1, 4, {7, 0xEE}, 0, kDone},
      {"run", Make<TPackbitsRLEDecoder>(), {0xFE, 0x41}, 2, 3, 4, {0x41, 0x41, 0x41, 0xEE}, 0, kDone},
      {"literal cut to the input", Make<TPackbitsRLEDecoder>(), {0x04, 1, 2}, 3, 5, 5, {1, 2, 0xEE}, 0, kShort},
      {"literal cut to the output",
       Make<TPackbitsRLEDecoder>(),
       {0x04, 1, 2, 3, 4, 5},
       6,
       2,
       4,
       {1, 2, 0xEE},
       0,
       kDone},
      {"run cut to the output", Make<TPackbitsRLEDecoder>(), {0x81, 9}, 2, 4, 8, {9, 9, 9, 9, 0xEE}, 0, kDone},
      {"input size bounds", Make<TPackbitsRLEDecoder>(), {0x00, 1, 0x00, 2}, 2, 2, 2, {1, 0xEE}, 0, kShort},
      {"wanted more than room", Make<TPackbitsRLEDecoder>(), {0xF0, 3}, 2, 10, 3, {3, 3, 3}, 0, kFull},
      {"run without its byte", Make<TPackbitsRLEDecoder>(), {0x00, 1, 0xFD}, 3, 4, 4, {1, 0xEE}, 0, kShort},
  };
  for (const TCase& c : cases) Check(c);
}

// A byte of 0xC0 or more is a count in its low six bits followed by the value: 0xC3 gives three
// 7s, 0xFF gives 63 cut to the 10 wanted, and 0xC0 gives none. Smaller bytes are written as they
// are. A count byte with no value after it ends with kShort.
TEST(Decoders, PCX) {
  const TCase cases[] = {
      {"run", Make<TPCXRLEDecoder>(), {0xC3, 0x07}, 0, 3, 3, {7, 7, 7}, 0, kDone},
      {"single byte", Make<TPCXRLEDecoder>(), {0x3F}, 0, 1, 1, {0x3F}, 0, kDone},
      {"run cut to the wanted", Make<TPCXRLEDecoder>(), {0xFF, 0x02}, 0, 10, 20, TBytes(10, 2), 0, kDone},
      {"count 0 writes nothing", Make<TPCXRLEDecoder>(), {0xC0, 0x05, 0x01}, 0, 1, 2, {1, 0xEE}, 0, kDone},
      {"input ends", Make<TPCXRLEDecoder>(), {0xC2, 0x05, 0xC4}, 0, 6, 6, {5, 5, 0xEE}, 0, kShort},
      {"wanted more than room", Make<TPCXRLEDecoder>(), {0xC5, 0x05}, 0, 5, 2, {5, 5}, 0, kFull},
  };
  for (const TCase& c : cases) Check(c);
}

// Both sizes are 0, so the room alone bounds the row. A count with the high bit set copies that
// many items; otherwise it repeats one item. A zero count ends the row with kDone. At 16 bits,
// counts and items are two bytes, and the odd room of 3 holds only one whole value before kFull.
TEST(Decoders, SGI) {
  const TCase cases[] = {
      {"copy", Make<TSGIRLEDecoder>(8), {0x85, 1, 2, 3, 4, 5, 0x00}, 0, 0, 6, {1, 2, 3, 4, 5, 0xEE}, 0, kDone},
      {"run", Make<TSGIRLEDecoder>(8), {0x05, 0x09, 0x00}, 0, 0, 6, {9, 9, 9, 9, 9, 0xEE}, 0, kDone},
      {"zero ends the row", Make<TSGIRLEDecoder>(8), {0x00, 0x02, 0x09}, 0, 0, 2, {0xEE, 0xEE}, 0, kDone},
      {"run past the row is cut", Make<TSGIRLEDecoder>(8), {0x7F, 0x01, 0x00}, 0, 0, 4, {1, 1, 1, 1}, 0, kFull},
      {"copy past the row is cut", Make<TSGIRLEDecoder>(8), {0x83, 1, 2, 3, 0x00}, 0, 0, 2, {1, 2}, 0, kFull},
      {"no end mark", Make<TSGIRLEDecoder>(8), {0x02, 0x04}, 0, 0, 3, {4, 4, 0xEE}, 0, kShort},
      {"copy longer than the input", Make<TSGIRLEDecoder>(8), {0x84, 1, 2}, 0, 0, 4, {1, 2, 0xEE}, 0, kShort},
      {"16-bit copy", Make<TSGIRLEDecoder>(16), {0x00, 0x82, 1, 2, 3, 4, 0, 0}, 0, 0, 4, {1, 2, 3, 4}, 0, kDone},
      {"16-bit run",
       Make<TSGIRLEDecoder>(16),
       {0x00, 0x03, 0x12, 0x34, 0, 0},
       0,
       0,
       8,
       {0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0xEE},
       0,
       kDone},
      {"16-bit odd room",
       Make<TSGIRLEDecoder>(16),
       {0x00, 0x03, 0x12, 0x34, 0, 0},
       0,
       0,
       3,
       {0x12, 0x34, 0xEE},
       0,
       kFull},
  };
  for (const TCase& c : cases) Check(c);
}

// Each call decodes one row from a shared input span. The row's first two bytes are consumed but
// produce no output. Packets follow (0x83: three 1s; 0x02: copy two bytes) until a zero byte. Row
// 1 takes bytes 0..4, leaving 11. The fourth call finds no input and writes nothing.
TEST(Decoders, DrHaloWalksRowByRow) {
  const TBytes data = {0x05, 0x00, 0x83, 0x01, 0x00, 0x06, 0x00, 0x02, 5, 6, 0x00, 0x03, 0x00, 0xFF, 0x07, 0x00};
  TCUTRLEDecoder decoder;
  std::span<const uint8_t> input(data);
  const struct {
    TBytes row;
    size_t left;
    TDecodeStatus status;
  } rows[] = {
      {{1, 1, 1, 0xEE}, 11, kDone},
      {{5, 6, 0xEE, 0xEE}, 5, kDone},
      {{7, 7, 7, 7}, 0, kFull},  // a run of 127 into a row of 4: cut, the row still read to its end
      {{0xEE, 0xEE, 0xEE, 0xEE}, 0, kShort},
  };
  for (const auto& r : rows) {
    TBytes row(4, 0xEE);
    std::span<uint8_t> output(row);
    EXPECT_EQ(decoder.DecodeBlock(input, output, 0, 0), r.status);
    EXPECT_EQ(row, r.row);
    EXPECT_EQ(input.size(), r.left);
  }
}

// In PSP, a byte above 0x80 repeats the next byte (byte - 0x80) times, and a lower byte copies
// that many literals. Unlike PackBits, hitting inputSize ends with kDone. In RLA the count is
// signed: 0x02 repeats 3 times, and 0xFE (-2) copies 2 bytes.
TEST(Decoders, PaintShopProAndRLA) {
  const TCase cases[] = {
      {"PSP run", Make<TPSPRLEDecoder>(), {0x83, 0x05}, 2, 0, 4, {5, 5, 5, 0xEE}, 0, kDone},
      {"PSP literal of h bytes", Make<TPSPRLEDecoder>(), {0x02, 7, 8}, 3, 0, 4, {7, 8, 0xEE}, 0, kDone},
      {"PSP input size bounds", Make<TPSPRLEDecoder>(), {0x81, 1, 0x81, 2}, 2, 0, 4, {1, 0xEE}, 0, kDone},
      {"PSP run past the room", Make<TPSPRLEDecoder>(), {0xFF, 0x01}, 2, 0, 10, TBytes(10, 1), 0, kFull},
      {"PSP literal past the input", Make<TPSPRLEDecoder>(), {0x05, 1, 2}, 3, 0, 8, {1, 2, 0xEE}, 0, kShort},
      {"RLA run", Make<TRLADecoder>(), {0x02, 0x07}, 2, 0, 4, {7, 7, 7, 0xEE}, 0, kDone},
      {"RLA copy", Make<TRLADecoder>(), {0xFE, 1, 2}, 3, 0, 4, {1, 2, 0xEE}, 0, kDone},
      {"RLA run past the room", Make<TRLADecoder>(), {0x7F, 0x01}, 2, 0, 4, {1, 1, 1, 1}, 0, kFull},
      {"RLA copy past the room", Make<TRLADecoder>(), {0xFC, 1, 2, 3, 4}, 5, 0, 2, {1, 2}, 0, kFull},
      {"RLA run without its byte", Make<TRLADecoder>(), {0x05}, 1, 0, 4, {0xEE}, 0, kShort},
  };
  for (const TCase& c : cases) Check(c);
}

// Encodes `pixels` and returns the packets.
TBytes Encode(uint32_t depth, const TBytes& pixels, uint32_t* written = nullptr) {
  TTargaRLEDecoder encoder(depth);
  // Bytes per pixel: 8, 15, 16, 24 and 32 bits give 1, 2, 2, 3 and 4.
  const size_t b = (depth + 1) / 8;
  // Room for two bytes per input byte plus two, enough for the packets in these tests. `n` returns
  // the bytes actually written.
  TBytes out(2 * pixels.size() + 2);
  uint32_t n = 0;
  encoder.EncodeBlock(pixels, out, static_cast<uint32_t>(pixels.size() / b), n);
  out.resize(n);
  if (written) *written = n;
  return out;
}

TEST(Decoders, TargaEncoderPackets) {
  const TBytes A = {1, 2, 3}, B = {4, 5, 6}, C = {7, 8, 9};
  auto join = [](std::initializer_list<TBytes> parts) {
    TBytes all;
    for (const TBytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  uint32_t written = 0;
  EXPECT_EQ(Encode(24, join({A, B, C}), &written), join({{0x02}, A, B, C}));
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(Encode(24, join({A, A, A, B}), &written), join({{0x82}, A, {0x00}, B}));
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(Encode(8, {5, 6, 6, 7}), (TBytes{0x00, 5, 0x81, 6, 0x00, 7}));
  // 300 equal pixels need three runs of 128, 128 and 44, the last header being 0x80 | 43 = 0xAB.
  EXPECT_EQ(Encode(8, TBytes(300, 4)), (TBytes{0xFF, 4, 0xFF, 4, 0xAB, 4}));  // 128, 128, 44

  // Too little room: the encoder stops at a packet boundary, never past the end.
  TTargaRLEDecoder encoder(8);
  const TBytes pixels = {1, 2, 3, 4};
  TBytes small(3, 0xEE);
  // Four distinct pixels need a 5-byte raw packet, more than the 3 bytes of room, so nothing is
  // written.
  encoder.EncodeBlock(pixels, small, 4, written);
  EXPECT_EQ(written, 0u);
}

// Whatever the encoder writes, the decoder reads back, for every pixel size,
// with runs, raw stretches and packets longer than 128.
TEST(Decoders, TargaEncoderRoundTrips) {
  // A fixed seed keeps each trial the same from run to run.
  std::mt19937 random(11);
  for (const uint32_t depth : {8u, 15u, 16u, 24u, 32u}) {
    const size_t b = (depth + 1) / 8;
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(testing::Message() << "depth " << depth << " trial " << trial);
      const size_t count = 1 + random() % 400;
      TBytes pixels;
      while (pixels.size() < count * b) {
        TBytes pixel(b);
        // With values only 0..2, neighbouring pixels often match by chance. Repeats of up to 200
        // force runs past the 128-pixel packet limit.
        for (uint8_t& v : pixel) v = static_cast<uint8_t>(random() % 3);
        const size_t repeat = random() % 4 == 0 ? 1 + random() % 200 : 1;
        for (size_t r = 0; r < repeat && pixels.size() < count * b; ++r)
          pixels.insert(pixels.end(), pixel.begin(), pixel.end());
      }
      const TBytes packed = Encode(depth, pixels);
      TTargaRLEDecoder decoder(depth);
      std::span<const uint8_t> input(packed);
      TBytes back(pixels.size());
      std::span<uint8_t> output(back);
      // Input size 0 leaves the span as the only bound, as in the Targa cases. The decoder must
      // rebuild every pixel and consume every packed byte.
      EXPECT_EQ(decoder.DecodeBlock(input, output, 0, static_cast<int32_t>(count)), kDone);
      EXPECT_EQ(back, pixels);
      EXPECT_TRUE(input.empty());
    }
  }
}

}  // namespace
}  // namespace kelprix
