#include "platform/cursor.h"

#include <algorithm>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {
// Large enough that per-row refills of a big file are rare, small enough to
// keep the cursor's memory negligible next to a raster.
constexpr size_t kWindowBytes = 256 * 1024;
// Reads of at least this size that the window does not hold go straight from
// the file into the caller's memory, sparing a copy through the window.
constexpr size_t kDirectReadBytes = 64 * 1024;
}  // namespace

TByteCursor::TByteCursor(TStream& stream) : fStream(&stream) {
  fBase = stream.Position();
  const int64_t size = stream.Size();
  fSize = size > fBase ? static_cast<uint64_t>(size - fBase) : 0;
  const std::span<const uint8_t> view = stream.MemoryView();
  if (!view.empty() || size == 0) {
    fMemory = view.data() + std::min<uint64_t>(static_cast<uint64_t>(fBase), view.size());
  }
}

TByteCursor::TByteCursor(std::span<const uint8_t> bytes) : fSize(bytes.size()), fMemory(bytes.data()) {}

TByteCursor::~TByteCursor() {
  if (fStream) {
    try {
      fStream->SetPosition(fBase + static_cast<int64_t>(fOffset));
    } catch (...) {
      // A stream that cannot seek back is left where it is.
    }
  }
}

void TByteCursor::Truncated(uint64_t needed) const {
  throw ETruncatedData(Format(msg::kTruncated, static_cast<unsigned long long>(needed),
                              static_cast<unsigned long long>(fOffset), static_cast<unsigned long long>(Remaining())));
}

void TByteCursor::Require(uint64_t count) const {
  if (count > Remaining()) Truncated(count);
}

void TByteCursor::Seek(uint64_t offset) {
  if (offset > fSize) {
    throw ETruncatedData(
        Format(msg::kSeekOutside, static_cast<unsigned long long>(offset), static_cast<unsigned long long>(fSize)));
  }
  fOffset = offset;
}

void TByteCursor::Skip(uint64_t count) {
  Require(count);
  fOffset += count;
}

const uint8_t* TByteCursor::Window(size_t count) {
  Require(count);
  if (fMemory || fSize == 0) return fMemory + fOffset;
  if (fOffset >= fBufferStart && fOffset + count <= fBufferStart + fBufferLength)
    return fBuffer.data() + (fOffset - fBufferStart);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(count, kWindowBytes), Remaining()));
  if (fBuffer.size() < want) fBuffer.resize(want);
  fStream->SetPosition(fBase + static_cast<int64_t>(fOffset));
  const size_t got = fStream->Read(fBuffer.data(), want);
  fBufferStart = fOffset;
  fBufferLength = got;
  // The file shrank under us, or a read failed: report it as the truncation it is.
  if (got < count) Truncated(count);
  return fBuffer.data();
}

const uint8_t* TByteCursor::Take(size_t count) {
  const uint8_t* p = Window(count);
  fOffset += count;
  return p;
}

const uint8_t* TByteCursor::Peek(size_t count) { return Window(count); }

std::span<const uint8_t> TByteCursor::TakeUpTo(size_t count) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, Remaining()));
  return {Take(n), n};
}

void TByteCursor::Read(void* dest, size_t count) {
  if (count == 0) return;
  Require(count);
  const bool inWindow = fOffset >= fBufferStart && fOffset + count <= fBufferStart + fBufferLength;
  if (fMemory || inWindow || count < kDirectReadBytes) {
    std::memcpy(dest, Take(count), count);
    return;
  }
  // Large reads go straight from the file into the destination.
  fStream->SetPosition(fBase + static_cast<int64_t>(fOffset));
  if (fStream->Read(dest, count) != count) Truncated(count);
  fOffset += count;
}

void TByteCursor::ReadPieces(std::span<const std::pair<uint8_t*, size_t>> pieces) {
  uint64_t total = 0;
  for (const auto& piece : pieces) total += piece.second;
  Require(total);
  const bool inWindow = fOffset >= fBufferStart && fOffset + total <= fBufferStart + fBufferLength;
  if (fMemory || inWindow || total < kDirectReadBytes) {
    for (const auto& [dest, count] : pieces) Read(dest, count);
    return;
  }
  fStream->SetPosition(fBase + static_cast<int64_t>(fOffset));
  if (fStream->ReadPieces(pieces) != total) Truncated(total);
  fOffset += total;
}

uint16_t TByteCursor::U16LE() {
  const uint8_t* p = Take(2);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t TByteCursor::U32LE() {
  const uint8_t* p = Take(4);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t TByteCursor::U16BE() {
  const uint8_t* p = Take(2);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t TByteCursor::U32BE() {
  const uint8_t* p = Take(4);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace kelprix
