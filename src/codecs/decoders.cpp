/*
 * Decodes run-length image data for several raster formats into caller buffers, and encodes Targa
 * run-length packets. Each DecodeBlock reads packet headers from `input` and writes into `output`,
 * stopping at whichever bound comes first, and reports the stop as a TDecodeStatus. The Targa
 * decoder keeps a half-emitted packet in members so the next call can finish it. Only the Targa
 * and Dr. Halo decoders shrink `input`. Two shared helpers, CopyLiteral and FillRun, handle one
 * packet each for the Paint Shop Pro and RLA decoders.
 */
#include "codecs/decoders.h"

#include <algorithm>
#include <cstring>

namespace kelprix {

namespace {

// Bytes per Targa pixel of `depth` bits; 0 for depths the format does not have.
size_t TargaPixelBytes(uint32_t depth) {
  switch (depth) {
    case 8:
      return 1;
    // Both 15-bit and 16-bit pixels take two bytes, which matches the (depth + 1) / 8 that
    // EncodeBlock uses.
    case 15:
    case 16:
      return 2;
    case 24:
      return 3;
    case 32:
      return 4;
    default:
      return 0;
  }
}

// A zero or negative request yields 0, so any loop bounded by it writes nothing.
size_t Wanted(int32_t size) { return size > 0 ? static_cast<size_t>(size) : 0; }

// The output a decoder may produce: what the format asks for, cut to the room
// the caller gave. `clipped` notes that the room was the smaller.
struct TOutputLimit {
  size_t limit;
  bool clipped;
  // For example, (100, 80) gives limit 80 with clipped set, and (50, 80) gives limit 50 with
  // clipped clear.
  TOutputLimit(size_t wanted, size_t room) : limit(std::min(wanted, room)), clipped(wanted > room) {}
};

// One literal packet of `n` bytes: copied as far as the output has room; the
// input moves past what it holds of the packet. dsComplete means "go on".
TDecodeStatus CopyLiteral(const uint8_t* src, size_t size, size_t& in, uint8_t* dst, size_t room, size_t& done,
                          size_t n) {
  // The input cursor skips every byte of the packet that is present, including bytes that did not
  // fit the output. Running out of input is reported ahead of a full output.
  const size_t available = std::min(n, size - in);
  const size_t fit = std::min(available, room - done);
  std::memcpy(dst + done, src + in, fit);
  done += fit;
  in += available;
  if (available < n) return TDecodeStatus::dsInputEnded;
  if (fit < n) return TDecodeStatus::dsOutputFull;
  return TDecodeStatus::dsComplete;
}

// One run packet: `n` copies of the next input byte, as far as there is room.
TDecodeStatus FillRun(const uint8_t* src, size_t size, size_t& in, uint8_t* dst, size_t room, size_t& done, size_t n) {
  // If the value byte is missing, nothing is written and `in` stays at the end.
  if (in >= size) return TDecodeStatus::dsInputEnded;
  const size_t fit = std::min(n, room - done);
  std::memset(dst + done, src[in++], fit);
  done += fit;
  if (fit < n) return TDecodeStatus::dsOutputFull;
  return TDecodeStatus::dsComplete;
}

}  // namespace

// ---------------------------------------------------------------------------
// Targa

TDecodeStatus TTargaRLEDecoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t,
                                            int32_t outputSize) {
  // An unknown depth returns dsComplete without consuming or writing anything.
  const size_t bpp = TargaPixelBytes(fPixelDepth);
  if (bpp == 0) return TDecodeStatus::dsComplete;
  // The room is counted in whole pixels: a 24-bit image with 240 bytes of output and 100 pixels
  // wanted gets a limit of 80, with clipped set.
  const TOutputLimit out(Wanted(outputSize), output.size() / bpp);
  const uint8_t* src = input.data();
  const size_t size = input.size();
  uint8_t* dst = output.data();
  size_t in = 0, done = 0;
  TDecodeStatus status = TDecodeStatus::dsComplete;

  while (done < out.limit) {
    // A new header is read only after the previous packet has been emitted in full, possibly
    // across calls.
    if (fPendingCount == 0) {
      if (in >= size) {
        status = TDecodeStatus::dsInputEnded;
        break;
      }
      const uint8_t header = src[in];
      // The high bit marks a run, and the low seven bits plus one give the pixel count. So 0x83 is
      // a run of 4 pixels and 0x00 is one raw pixel.
      fPendingRun = header > 0x7F;
      if (fPendingRun) {
        // Leave a run whose pixel value is cut off unconsumed: the caller's
        // next window starts at its header again.
        if (size - in < 1 + bpp) {
          status = TDecodeStatus::dsInputEnded;
          break;
        }
        std::memcpy(fPendingPixel, src + in + 1, bpp);
        in += 1 + bpp;
      } else {
        in += 1;
      }
      fPendingCount = (header & 0x7Fu) + 1;
    }
    // The part of the packet beyond the pixels still wanted stays in fPendingCount for the next
    // call.
    const size_t take = std::min<size_t>(fPendingCount, out.limit - done);
    if (fPendingRun) {
      uint8_t* p = dst + done * bpp;
      if (bpp == 1) {
        std::memset(p, fPendingPixel[0], take);
      } else {
        for (size_t k = 0; k < take; ++k, p += bpp) std::memcpy(p, fPendingPixel, bpp);
      }
      done += take;
      fPendingCount -= static_cast<uint32_t>(take);
    } else {
      // Only whole pixels are copied, so a trailing partial pixel is left unconsumed and the next
      // window begins with it.
      const size_t available = std::min(take, (size - in) / bpp);
      std::memcpy(dst + done * bpp, src + in, available * bpp);
      in += available * bpp;
      done += available;
      fPendingCount -= static_cast<uint32_t>(available);
      if (available < take) {
        status = TDecodeStatus::dsInputEnded;
        break;
      }
    }
  }
  // A block that filled its limit but wanted more than the room reports dsOutputFull.
  if (status == TDecodeStatus::dsComplete && out.clipped) status = TDecodeStatus::dsOutputFull;
  // Only the input span shrinks; `output` keeps its start.
  input = input.subspan(in);
  return status;
}

void TTargaRLEDecoder::EncodeBlock(std::span<const uint8_t> input, std::span<uint8_t> output, uint32_t count,
                                   uint32_t& bytesWritten) {
  bytesWritten = 0;
  const size_t b = (fPixelDepth + 1) / 8;
  if (b == 0) return;
  // Pixels beyond what `input` holds are ignored.
  count = static_cast<uint32_t>(std::min<size_t>(count, input.size() / b));
  const uint8_t* p = input.data();
  uint8_t* dst = output.data();
  size_t room = output.size();
  auto same = [b](const uint8_t* x, const uint8_t* y) { return std::memcmp(x, y, b) == 0; };

  while (count > 0) {
    // d: pixels up to the first one that equals its right neighbour; s:
    // pixels equal to the current one. Both are clamped to a packet's 128, so
    // neither scan needs to look further.
    const uint32_t limit = std::min<uint32_t>(count, 128);
    uint32_t d = 0;
    while (d < limit && !(d + 1 < count && same(p + d * b, p + (d + 1) * b))) ++d;
    uint32_t s = 1;
    while (s < limit && same(p, p + s * b)) ++s;
    // When d > 0 the first two pixels differ (or only one is left), so s stays 1 and each pass
    // writes one packet. For example, 24-bit pixels A B C C give d = 2, written as header 0x01
    // plus 6 bytes, and the next pass gives s = 2, written as header 0x81 plus C.
    if (d > 0) {
      const size_t bytes = 1 + d * b;
      // A packet that does not fit ends encoding, so bytesWritten covers only complete packets.
      if (bytes > room) return;
      dst[0] = static_cast<uint8_t>(d - 1);
      std::memcpy(dst + 1, p, d * b);
      dst += bytes;
      room -= bytes;
      bytesWritten += static_cast<uint32_t>(bytes);
      p += d * b;
      count -= d;
    }
    if (s > 1) {
      if (1 + b > room) return;
      dst[0] = static_cast<uint8_t>((s - 1) | 0x80);
      std::memcpy(dst + 1, p, b);
      dst += 1 + b;
      room -= 1 + b;
      bytesWritten += static_cast<uint32_t>(1 + b);
      p += s * b;
      count -= s;
    }
  }
}

// ---------------------------------------------------------------------------
// PackBits

TDecodeStatus TPackbitsRLEDecoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output,
                                               int32_t inputSize, int32_t outputSize) {
  // The loop is bounded by both the requested sizes and the spans. Neither span is shrunk.
  const size_t size = std::min(input.size(), Wanted(inputSize));
  const TOutputLimit out(Wanted(outputSize), output.size());
  const uint8_t* src = input.data();
  uint8_t* dst = output.data();
  size_t in = 0, done = 0;
  while (done < out.limit && in < size) {
    // Headers 0..127 start a literal of c + 1 bytes and -1..-127 a run of 1 - c copies, so -3
    // gives 4 copies. -128 is skipped.
    const auto c = static_cast<int8_t>(src[in++]);
    if (c >= 0) {
      const size_t n = std::min({static_cast<size_t>(c) + 1, out.limit - done, size - in});
      std::memcpy(dst + done, src + in, n);
      in += n;
      done += n;
    } else if (c != -128) {
      // A run header that is the last input byte ends decoding, and the status then becomes
      // dsInputEnded.
      if (in >= size) break;
      const size_t n = std::min(static_cast<size_t>(1 - c), out.limit - done);
      std::memset(dst + done, src[in++], n);
      done += n;
    }
  }
  if (done < out.limit) return TDecodeStatus::dsInputEnded;
  return out.clipped ? TDecodeStatus::dsOutputFull : TDecodeStatus::dsComplete;
}

// ---------------------------------------------------------------------------
// PCX

TDecodeStatus TPCXRLEDecoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t,
                                          int32_t outputSize) {
  const TOutputLimit out(Wanted(outputSize), output.size());
  const uint8_t* src = input.data();
  const size_t size = input.size();
  uint8_t* dst = output.data();
  size_t in = 0, done = 0;
  while (done < out.limit) {
    if (in >= size) return TDecodeStatus::dsInputEnded;
    const uint8_t v = src[in++];
    // A byte with both top bits set is a run header whose count is its low six bits, so 0xC3 0x55
    // writes three 0x55 bytes and 0xC0 writes none. Any smaller byte is one literal output byte.
    if (v >= 0xC0) {
      if (in >= size) return TDecodeStatus::dsInputEnded;
      const size_t n = std::min<size_t>(v & 0x3Fu, out.limit - done);
      std::memset(dst + done, src[in++], n);
      done += n;
    } else {
      dst[done++] = v;
    }
  }
  return out.clipped ? TDecodeStatus::dsOutputFull : TDecodeStatus::dsComplete;
}

// ---------------------------------------------------------------------------
// SGI

TDecodeStatus TSGIRLEDecoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t,
                                          int32_t) {
  // The room and the counts are in samples; samples other than 8-bit take two bytes.
  const size_t sample = fSampleDepth == 8 ? 1 : 2;
  const uint8_t* src = input.data();
  const size_t size = input.size();
  uint8_t* dst = output.data();
  const size_t room = output.size() / sample;
  size_t in = 0, done = 0;
  for (;;) {
    if (size - in < sample) return TDecodeStatus::dsInputEnded;
    // For 16-bit samples the header is a big-endian word.
    const unsigned header = sample == 1 ? src[in] : static_cast<unsigned>((src[in] << 8) | src[in + 1]);
    in += sample;
    // A zero count ends the row with dsComplete. The 0x80 bit selects a literal of n samples;
    // without it the packet is a run of one sample.
    const size_t n = header & 0x7Fu;
    if (n == 0) return TDecodeStatus::dsComplete;
    const size_t fit = std::min(n, room - done);
    if (header & 0x80u) {
      const size_t available = std::min(fit, (size - in) / sample);
      std::memcpy(dst + done * sample, src + in, available * sample);
      done += available;
      // Input skips the whole literal even when the output clipped it, but only if the input holds
      // all n samples.
      if (available < fit || (size - in) / sample < n) return TDecodeStatus::dsInputEnded;
      in += n * sample;
    } else {
      if (size - in < sample) return TDecodeStatus::dsInputEnded;
      const uint8_t* value = src + in;
      in += sample;
      if (sample == 1) {
        std::memset(dst + done, *value, fit);
      } else {
        for (size_t k = 0; k < fit; ++k) std::memcpy(dst + (done + k) * 2, value, 2);
      }
      done += fit;
    }
    // Output fullness is checked after the packet, so the input is already past it.
    if (fit < n) return TDecodeStatus::dsOutputFull;
  }
}

// ---------------------------------------------------------------------------
// Dr. Halo

TDecodeStatus TCUTRLEDecoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t,
                                          int32_t) {
  const uint8_t* src = input.data();
  const size_t size = input.size();
  uint8_t* dst = output.data();
  const size_t room = output.size();
  size_t done = 0;
  bool cut = false;
  // The row's length word is not needed: the packets end at a zero byte.
  size_t in = std::min<size_t>(2, size);
  // Unless the zero end byte is reached, the result is dsInputEnded.
  TDecodeStatus status = TDecodeStatus::dsInputEnded;
  while (in < size) {
    const uint8_t header = src[in++];
    if (header == 0) {
      status = TDecodeStatus::dsComplete;
      break;
    }
    const size_t n = header & 0x7Fu;
    const size_t fit = std::min(n, room - done);
    // A clip is remembered but reported only when the row's end byte is also found.
    cut |= fit < n;
    if (header & 0x80u) {
      if (in >= size) break;
      std::memset(dst + done, src[in++], fit);
      done += fit;
    } else {
      // Keep walking the row after the output is full, so the next call
      // still starts at the next row.
      const size_t available = std::min(n, size - in);
      std::memcpy(dst + done, src + in, std::min(fit, available));
      done += std::min(fit, available);
      in += available;
      if (available < n) break;
    }
  }
  // The input is left just past the end byte, or at the end of the data when the row was cut off.
  input = input.subspan(in);
  if (status == TDecodeStatus::dsComplete && cut) return TDecodeStatus::dsOutputFull;
  return status;
}

// ---------------------------------------------------------------------------
// Paint Shop Pro

TDecodeStatus TPSPRLEDecoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output,
                                          int32_t inputSize, int32_t) {
  const size_t size = std::min(input.size(), Wanted(inputSize));
  const uint8_t* src = input.data();
  uint8_t* dst = output.data();
  const size_t room = output.size();
  size_t in = 0, done = 0;
  while (in < size) {
    const uint8_t header = src[in++];
    // Headers below 0x80 start a literal of that many bytes; 0x85 is a run of 5 copies of the next
    // byte.
    const TDecodeStatus packet = header < 0x80 ? CopyLiteral(src, size, in, dst, room, done, header)
                                               : FillRun(src, size, in, dst, room, done, header - 0x80u);
    // The first packet that stops short decides the result; the input span is never shrunk.
    if (packet != TDecodeStatus::dsComplete) return packet;
  }
  return TDecodeStatus::dsComplete;
}

// ---------------------------------------------------------------------------
// Wavefront RLA

TDecodeStatus TRLADecoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output, int32_t inputSize,
                                       int32_t) {
  const size_t size = std::min(input.size(), Wanted(inputSize));
  const uint8_t* src = input.data();
  uint8_t* dst = output.data();
  const size_t room = output.size();
  size_t in = 0, done = 0;
  while (in < size) {
    const auto c = static_cast<int8_t>(src[in++]);
    // A non-negative c gives a run of c + 1 copies, and a negative c gives a literal of -c bytes,
    // so 0xFE copies two bytes.
    const TDecodeStatus packet = c >= 0 ? FillRun(src, size, in, dst, room, done, static_cast<size_t>(c) + 1)
                                        : CopyLiteral(src, size, in, dst, room, done, static_cast<size_t>(-c));
    if (packet != TDecodeStatus::dsComplete) return packet;
  }
  return TDecodeStatus::dsComplete;
}

}  // namespace kelprix
