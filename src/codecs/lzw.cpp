#include "codecs/lzw.h"

#include <algorithm>

namespace kelprix {

namespace {
constexpr uint32_t kClear = 256;
constexpr uint32_t kEndOfInformation = 257;
constexpr uint32_t kFirstFree = 258;
constexpr uint32_t kMaxWidth = 12;
constexpr uint32_t kTableSize = 1u << kMaxWidth;
}  // namespace

TTIFFLZWDecoder::TTIFFLZWDecoder(bool resetEachBlock) : fResetEachBlock(resetEachBlock) {
  for (uint32_t i = 0; i < 256; ++i) fTable[i] = {0, 1, static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
  for (uint32_t i = 256; i < kTableSize; ++i) fTable[i] = {0, 0, 0, 0};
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
  uint32_t skip = fTable[code].length - (from + count);
  while (skip-- > 0) code = fTable[code].prefix;
  for (uint8_t* p = dest + count; p != dest;) {
    *--p = fTable[code].suffix;
    code = fTable[code].prefix;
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

  // Width growth: one code early in the standard form, on time in the old one.
  const uint32_t early = fLsbFirst ? 0 : 1;
  while (out != outEnd && !fEnded) {
    if (fBitCount < fWidth) {
      if (fLsbFirst) {
        while (fBitCount <= 56 && in != inEnd) {
          fBits |= uint64_t{*in++} << fBitCount;
          fBitCount += 8;
        }
      } else {
        while (fBitCount <= 56 && in != inEnd) {
          fBits = fBits << 8 | *in++;
          fBitCount += 8;
        }
      }
      if (fBitCount < fWidth) break;
    }
    uint32_t code;
    if (fLsbFirst) {
      code = static_cast<uint32_t>(fBits & ((1u << fWidth) - 1));
      fBits >>= fWidth;
    } else {
      code = static_cast<uint32_t>(fBits >> (fBitCount - fWidth)) & ((1u << fWidth) - 1);
    }
    fBitCount -= fWidth;

    if (code == kClear) {
      fNextFree = kFirstFree;
      fWidth = 9;
      fOldCode = -1;
      continue;
    }
    if (code == kEndOfInformation) {
      fEnded = true;
      break;
    }
    if (fOldCode < 0) {
      // The first code after Clear is a single byte.
      if (code >= 256) {
        fEnded = fDamaged = true;
        break;
      }
      *out++ = static_cast<uint8_t>(code);
      fOldCode = static_cast<int32_t>(code);
      continue;
    }
    if (code > fNextFree || (code == fNextFree && fNextFree >= kTableSize)) {
      fEnded = fDamaged = true;
      break;
    }
    if (fNextFree < kTableSize) {
      // The new string: the previous one and the first byte of this one
      // (of the previous one, when this code is the string being defined).
      const TEntry& old = fTable[static_cast<uint32_t>(fOldCode)];
      const uint8_t next = code == fNextFree ? old.first : fTable[code].first;
      fTable[fNextFree] = {static_cast<uint16_t>(fOldCode), static_cast<uint16_t>(old.length + 1), next, old.first};
      ++fNextFree;
      if (fNextFree + early >= (1u << fWidth) && fWidth < kMaxWidth) ++fWidth;
    }
    fOldCode = static_cast<int32_t>(code);

    const uint32_t length = fTable[code].length;
    const auto room = static_cast<size_t>(outEnd - out);
    if (length == 1) {
      *out++ = fTable[code].suffix;
    } else if (length <= room) {
      WriteString(code, 0, length, out);
      out += length;
    } else {
      WriteString(code, 0, static_cast<uint32_t>(room), out);
      out = outEnd;
      fPendingCode = code;
      fPendingDone = static_cast<uint32_t>(room);
      fPendingLength = length;
    }
  }

  input = input.subspan(static_cast<size_t>(in - input.data()));
  output = output.subspan(static_cast<size_t>(out - output.data()));
  return out == outEnd ? TDecodeStatus::dsComplete : TDecodeStatus::dsInputEnded;
}

}  // namespace kelprix
