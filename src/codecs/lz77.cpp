/*
 * Inflates zlib streams through one zlib inflate state that lives across blocks, with an optional
 * one-pass libdeflate path for blocks holding whole streams. StartDecoding opens the stream,
 * DecodeBlock opens it if needed and feeds slices to inflate, and FinishDecoding or the destructor
 * ends it. Reset restarts the stream in place, and the last zlib result controls whether later
 * blocks run.
 */
#include "codecs/lz77.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

#include "platform/exceptions.h"
#include "platform/messages.h"

namespace kelprix {

// The libdeflate decompressor is made on the first whole-block call and freed with the state. The
// zlib stream is ended by the decoder, and only while `open` is set.
struct TLZ77Decoder::TState {
  z_stream stream{};
  bool open = false;
  libdeflate_decompressor* whole = nullptr;
  ~TState() {
    if (whole) libdeflate_free_decompressor(whole);
  }
};

TLZ77Decoder::TLZ77Decoder(int inflateFlush, bool resetEachBlock)
    : fState(std::make_unique<TState>()), fInflateFlush(inflateFlush), fResetEachBlock(resetEachBlock) {}

TLZ77Decoder::~TLZ77Decoder() {
  if (fState->open) inflateEnd(&fState->stream);
}

void TLZ77Decoder::StartDecoding() {
  if (fState->open) inflateEnd(&fState->stream);
  fState->stream = z_stream{};
  // MAX_WBITS makes zlib expect a zlib header and trailer rather than raw deflate.
  fLastResult = inflateInit2(&fState->stream, MAX_WBITS);
  if (fLastResult < 0) throw EGraphicCompression(msg::kLZ77Error);
  fState->open = true;
}

void TLZ77Decoder::FinishDecoding() {
  if (!fState->open) return;
  // `open` is cleared before inflateEnd, so a throw here leaves no stream for the destructor to
  // end again.
  fState->open = false;
  if (inflateEnd(&fState->stream) < 0) throw EGraphicCompression(msg::kLZ77Error);
}

void TLZ77Decoder::Reset() {
  if (!fState->open) {
    StartDecoding();
    return;
  }
  fLastResult = inflateReset(&fState->stream);
}

TDecodeStatus TLZ77Decoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                                        int32_t outputSize) {
  if (!fState->open) StartDecoding();
  z_stream& z = fState->stream;
  // Negative sizes count as zero.
  const size_t inCount = std::min<size_t>(input.size(), static_cast<size_t>(std::max(inputSize, 0)));
  const size_t outCount = std::min<size_t>(output.size(), static_cast<size_t>(std::max(outputSize, 0)));
  if (fWholeBlocks) {
    if (!fState->whole) fState->whole = libdeflate_alloc_decompressor();
    size_t used = 0, produced = 0;
    // Spans are untouched on failure, so the zlib fallback restarts from the block's first byte.
    if (fState->whole && libdeflate_zlib_decompress_ex(fState->whole, input.data(), inCount, output.data(), outCount,
                                                       &used, &produced) == LIBDEFLATE_SUCCESS) {
      input = input.subspan(used);
      output = output.subspan(produced);
      fAvailableInput = inCount - used;
      fLastResult = Z_STREAM_END;
      return TDecodeStatus::dsComplete;
    }
  }
  if (fResetEachBlock || fWholeBlocks) fLastResult = inflateReset(&z);
  fAvailableInput = inCount;
  // A prior stream end or error with no reset returns here with both spans unchanged.
  if (fLastResult != Z_OK) return TDecodeStatus::dsInputEnded;

  // zlib counts in 32 bits: feed very large blocks in slices.
  z.next_in = const_cast<Bytef*>(input.data());
  z.next_out = output.data();
  size_t inLeft = inCount, outLeft = outCount;
  do {
    // Slices stay within zlib's 32-bit counters: 5 GiB of input goes first as UINT_MAX bytes, then
    // the rest.
    const auto inSlice = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
    const auto outSlice = static_cast<uInt>(std::min<size_t>(outLeft, UINT_MAX));
    z.avail_in = inSlice;
    z.avail_out = outSlice;
    fLastResult = inflate(&z, fInflateFlush);
    inLeft -= inSlice - z.avail_in;
    outLeft -= outSlice - z.avail_out;
  } while (fLastResult == Z_OK && inLeft > 0 && outLeft > 0);

  const size_t consumed = inCount - inLeft, produced = outCount - outLeft;
  input = input.subspan(consumed);
  output = output.subspan(produced);
  fAvailableInput = inLeft;
  // A filled output counts as complete even if the stream has not ended.
  return (outLeft == 0 || fLastResult == Z_STREAM_END) ? TDecodeStatus::dsComplete : TDecodeStatus::dsInputEnded;
}

}  // namespace kelprix
