#include "codecs/lzw.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelprix {

namespace {
constexpr uint32_t kClear = 256;
constexpr uint32_t kEndOfInformation = 257;
constexpr uint32_t kFirstFree = 258;
constexpr uint32_t kMaxWidth = 12;
constexpr uint32_t kTableSize = 1u << kMaxWidth;
}  // namespace

TTIFFLZWDecoder::TTIFFLZWDecoder(bool resetEachBlock) : fResetEachBlock(resetEachBlock) {
  fHead.fill(0);
  fLength.fill(0);
  fPrefix.fill(0);
  fSuffix.fill(0);
  for (uint32_t i = 0; i < 256; ++i) {
    fHead[i] = i;
    fLength[i] = 1;
    fSuffix[i] = static_cast<uint8_t>(i);
  }
}

void TTIFFLZWDecoder::Reset() {
  fStarted = fLsbFirst = fEnded = fDamaged = false;
  fNextFree = kFirstFree;
  fWidth = 9;
  fOldCode = -1;
  fBits = 0;
  fBitCount = 0;
  fPendingLength = fPendingDone = 0;
}

void TTIFFLZWDecoder::WriteString(uint32_t code, uint32_t from, uint32_t count, uint8_t* dest) const {
  // Strings are chains of prefixes: walk from the last byte back.
  uint32_t skip = fLength[code] - (from + count);
  while (skip-- > 0) code = fPrefix[code];
  for (uint8_t* p = dest + count; p != dest;) {
    *--p = fSuffix[code];
    code = fPrefix[code];
  }
}

TDecodeStatus TTIFFLZWDecoder::DecodeBlock(std::span<const uint8_t>& input, std::span<uint8_t>& output,
                                           int32_t inputSize, int32_t outputSize) {
  if (fResetEachBlock) Reset();
  const size_t inCount = std::min<size_t>(input.size(), static_cast<size_t>(std::max(inputSize, 0)));
  const size_t outCount = std::min<size_t>(output.size(), static_cast<size_t>(std::max(outputSize, 0)));
  const uint8_t* in = input.data();
  const uint8_t* const inEnd = in + inCount;
  uint8_t* out = output.data();
  uint8_t* const outEnd = out + outCount;

  if (!fStarted && in != inEnd) {
    // A stream begins with Clear: 0x80 in the first byte when codes are
    // written most significant bit first, bit 0 of the second byte otherwise.
    fLsbFirst = in[0] == 0 && inEnd - in >= 2 && (in[1] & 1) != 0;
    fStarted = true;
  }

  if (fPendingDone < fPendingLength) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(fPendingLength - fPendingDone, outEnd - out));
    WriteString(fPendingCode, fPendingDone, n, out);
    out += n;
    fPendingDone += n;
  }

  // The state lives in locals while decoding: the output bytes written
  // through `out` could otherwise alias every member and force reloads.
  uint64_t* const head = fHead.data();
  uint16_t* const length = fLength.data();
  uint16_t* const prefix = fPrefix.data();
  uint8_t* const suffix = fSuffix.data();
  const bool lsbFirst = fLsbFirst;
  // Width growth: one code early in the standard form, on time in the old one.
  const uint32_t early = lsbFirst ? 0 : 1;
  uint64_t bits = fBits;
  uint32_t bitCount = fBitCount, width = fWidth, nextFree = fNextFree;
  int32_t oldCode = fOldCode;
  bool ended = fEnded, damaged = fDamaged;
  while (out != outEnd && !ended) {
    if (bitCount < width) {
      if (lsbFirst) {
        while (bitCount <= 56 && in != inEnd) {
          bits |= uint64_t{*in++} << bitCount;
          bitCount += 8;
        }
      } else {
        while (bitCount <= 56 && in != inEnd) {
          bits = bits << 8 | *in++;
          bitCount += 8;
        }
      }
      if (bitCount < width) break;
    }
    uint32_t code;
    if (lsbFirst) {
      code = static_cast<uint32_t>(bits & ((1u << width) - 1));
      bits >>= width;
    } else {
      code = static_cast<uint32_t>(bits >> (bitCount - width)) & ((1u << width) - 1);
    }
    bitCount -= width;

    if (code == kClear) {
      nextFree = kFirstFree;
      width = 9;
      oldCode = -1;
      continue;
    }
    if (code == kEndOfInformation) {
      ended = true;
      break;
    }
    if (oldCode < 0) {
      // The first code after Clear is a single byte.
      if (code >= 256) {
        ended = damaged = true;
        break;
      }
      *out++ = static_cast<uint8_t>(code);
      oldCode = static_cast<int32_t>(code);
      continue;
    }
    if (code > nextFree || (code == nextFree && nextFree >= kTableSize)) {
      ended = damaged = true;
      break;
    }
    if (nextFree < kTableSize) {
      // The new string: the previous one and the first byte of this one (of
      // the previous one, when this code is the string being defined).
      const uint32_t oldLength = length[oldCode];
      const uint64_t oldHead = head[oldCode];
      const auto next = static_cast<uint8_t>(code == nextFree ? oldHead : head[code]);
      head[nextFree] = oldLength < 8 ? oldHead | uint64_t{next} << (8 * oldLength) : oldHead;
      length[nextFree] = static_cast<uint16_t>(oldLength + 1);
      prefix[nextFree] = static_cast<uint16_t>(oldCode);
      suffix[nextFree] = next;
      ++nextFree;
      if (nextFree + early >= (1u << width) && width < kMaxWidth) ++width;
    }
    oldCode = static_cast<int32_t>(code);

    const uint32_t n = length[code];
    const auto room = static_cast<size_t>(outEnd - out);
    if (room >= 8 && n <= room) {
      // The first eight bytes in one store (bytes past the string are
      // overwritten by the strings that follow), the rest along the chain.
      const uint64_t packed = head[code];
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &packed, 8);
      } else {
        for (int k = 0; k < 8; ++k) out[k] = static_cast<uint8_t>(packed >> (8 * k));
      }
      if (n > 8) {
        uint32_t c = code;
        for (uint8_t* p = out + n; p != out + 8;) {
          *--p = suffix[c];
          c = prefix[c];
        }
      }
      out += n;
    } else {
      const auto count = static_cast<uint32_t>(std::min<size_t>(n, room));
      WriteString(code, 0, count, out);
      out += count;
      if (count < n) {
        fPendingCode = code;
        fPendingDone = count;
        fPendingLength = n;
      }
    }
  }
  fBits = bits;
  fBitCount = bitCount;
  fWidth = width;
  fNextFree = nextFree;
  fOldCode = oldCode;
  fEnded = ended;
  fDamaged = damaged;

  input = input.subspan(static_cast<size_t>(in - input.data()));
  output = output.subspan(static_cast<size_t>(out - output.data()));
  return out == outEnd ? TDecodeStatus::dsComplete : TDecodeStatus::dsInputEnded;
}

}  // namespace kelprix
