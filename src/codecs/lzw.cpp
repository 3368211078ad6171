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

TTIFFLZWDecoder::TTIFFLZWDecoder(bool resetEachBlock)
    : fTable(std::make_unique<TTable>()), fResetEachBlock(resetEachBlock) {
  for (uint32_t i = 0; i < 4096; ++i) {
    fTable->head[i] = i < 256 ? i : 0;
    fTable->link[i] = i < 256 ? (1u << 20 | i << 12) : 0;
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
  const uint32_t* link = fTable->link;
  uint32_t skip = Length(link[code]) - (from + count);
  while (skip-- > 0) code = Prefix(link[code]);
  for (uint8_t* p = dest + count; p != dest;) {
    *--p = Suffix(link[code]);
    code = Prefix(link[code]);
  }
}

template <bool kLsbFirst>
void TTIFFLZWDecoder::Run(const uint8_t*& inRef, const uint8_t* inEnd, uint8_t*& outRef, uint8_t* outEnd) {
  // The state lives in locals while decoding: the output bytes written
  // through `out` could otherwise alias every member and force reloads.
  TTable& table = *fTable;
  const uint8_t* in = inRef;
  uint8_t* out = outRef;
  // Width growth: one code early in the standard form, on time in the old one.
  constexpr uint32_t kEarly = kLsbFirst ? 0 : 1;
  uint64_t bits = fBits;
  uint32_t bitCount = fBitCount, width = fWidth, nextFree = fNextFree;
  int32_t oldCode = fOldCode;
  while (out != outEnd) {
    if (bitCount < width) {
      while (bitCount <= 56 && in != inEnd) {
        if constexpr (kLsbFirst)
          bits |= uint64_t{*in++} << bitCount;
        else
          bits = bits << 8 | *in++;
        bitCount += 8;
      }
      if (bitCount < width) break;
    }
    uint32_t code;
    if constexpr (kLsbFirst) {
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
      fEnded = true;
      break;
    }
    if (oldCode < 0) {
      // The first code after Clear is a single byte.
      if (code >= 256) {
        fEnded = fDamaged = true;
        break;
      }
      *out++ = static_cast<uint8_t>(code);
      oldCode = static_cast<int32_t>(code);
      continue;
    }
    if (code > nextFree || (code == nextFree && nextFree >= kTableSize)) {
      fEnded = fDamaged = true;
      break;
    }
    if (nextFree < kTableSize) {
      // The new string: the previous one and the first byte of this one (of
      // the previous one, when this code is the string being defined).
      const uint32_t oldLength = Length(table.link[oldCode]);
      const uint64_t oldHead = table.head[oldCode];
      const uint32_t next = static_cast<uint8_t>(code == nextFree ? oldHead : table.head[code]);
      table.head[nextFree] = oldLength < 8 ? oldHead | uint64_t{next} << (8 * oldLength) : oldHead;
      table.link[nextFree] = (oldLength + 1) << 20 | next << 12 | static_cast<uint32_t>(oldCode);
      ++nextFree;
      if (nextFree + kEarly >= (1u << width) && width < kMaxWidth) ++width;
    }
    oldCode = static_cast<int32_t>(code);

    const uint32_t n = Length(table.link[code]);
    if (static_cast<size_t>(outEnd - out) >= std::max<size_t>(n, 8)) {
      // The first eight bytes in one store (bytes past the string are
      // overwritten by the strings that follow), the rest along the chain.
      const uint64_t packed = table.head[code];
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &packed, 8);
      } else {
        for (int k = 0; k < 8; ++k) out[k] = static_cast<uint8_t>(packed >> (8 * k));
      }
      if (n > 8) {
        uint32_t c = code;
        for (uint8_t* p = out + n; p != out + 8;) {
          const uint32_t link = table.link[c];
          *--p = Suffix(link);
          c = Prefix(link);
        }
      }
      out += n;
    } else {
      const auto count = static_cast<uint32_t>(std::min<size_t>(n, outEnd - out));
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
  inRef = in;
  outRef = out;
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
  if (!fEnded) {
    if (fLsbFirst)
      Run<true>(in, inEnd, out, outEnd);
    else
      Run<false>(in, inEnd, out, outEnd);
  }
  input = input.subspan(static_cast<size_t>(in - input.data()));
  output = output.subspan(static_cast<size_t>(out - output.data()));
  return out == outEnd ? TDecodeStatus::dsComplete : TDecodeStatus::dsInputEnded;
}

}  // namespace kelprix
