#include "jpeg2000/jp2boxes_p.h"

#include <algorithm>

#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

namespace kelprix::jp2box {

namespace {

constexpr uint32_t BoxType(const char (&name)[5]) {
  return static_cast<uint32_t>(name[0]) << 24 | static_cast<uint32_t>(name[1]) << 16 |
         static_cast<uint32_t>(name[2]) << 8 | static_cast<uint32_t>(name[3]);
}

constexpr uint32_t kHeader = BoxType("jp2h");
constexpr uint32_t kCodeStream = BoxType("jp2c");
constexpr uint32_t kPalette = BoxType("pclr");
constexpr uint32_t kDefinitions = BoxType("cdef");
constexpr uint32_t kColour = BoxType("colr");

struct TBox {
  uint32_t type = 0;
  uint64_t contentStart = 0;
  uint64_t end = 0;  // clipped to `limit`
};

// Reads the box header at the cursor; false when there is no whole header or
// the length is impossible.
bool NextBox(TByteCursor& cursor, uint64_t limit, TBox& box) {
  const uint64_t at = cursor.Offset();
  if (limit < at || limit - at < 8) return false;
  uint64_t length = cursor.U32BE();
  box.type = cursor.U32BE();
  uint64_t header = 8;
  if (length == 1) {
    if (limit - at < 16) return false;
    length = uint64_t{cursor.U32BE()} << 32;
    length |= cursor.U32BE();
    header = 16;
  } else if (length == 0) {
    length = limit - at;
  }
  if (length < header) return false;
  box.contentStart = at + header;
  box.end = length > limit - at ? limit : at + length;
  return true;
}

void ReadDefinitions(TByteCursor& cursor, const TBox& box, THeaderBoxes& out) {
  if (box.end - box.contentStart < 2) return;
  const uint16_t count = cursor.U16BE();
  const uint64_t room = (box.end - box.contentStart - 2) / 6;
  out.definitions.clear();
  for (uint64_t i = 0; i < std::min<uint64_t>(count, room); ++i) {
    TChannelDefinition d;
    d.channel = cursor.U16BE();
    d.type = cursor.U16BE();
    d.association = cursor.U16BE();
    out.definitions.push_back(d);
  }
}

}  // namespace

THeaderBoxes ReadHeaderBoxes(TStream& stream, int64_t start, uint64_t length) {
  THeaderBoxes out;
  stream.SetPosition(start);
  try {
    TByteCursor cursor(stream);
    const uint64_t limit = std::min(length, cursor.Size());
    TBox box;
    bool seenColour = false;
    while (NextBox(cursor, limit, box)) {
      if (box.type == kCodeStream) {
        out.codeStreamOffset = box.contentStart;
        break;
      }
      if (box.type == kHeader) {
        cursor.Seek(box.contentStart);
        TBox child;
        while (NextBox(cursor, box.end, child)) {
          if (child.type == kPalette) out.hasPalette = true;
          if (child.type == kDefinitions) ReadDefinitions(cursor, child, out);
          // Only the first colour specification counts; method 1 is enumerated.
          if (child.type == kColour && !seenColour && child.end - child.contentStart >= 7) {
            seenColour = true;
            if (cursor.U8() == 1) {
              cursor.Skip(2);
              out.enumeratedColorSpace = cursor.U32BE();
            }
          }
          cursor.Seek(child.end);
        }
      }
      cursor.Seek(box.end);
    }
  } catch (const EReadError&) {
    // Cut short: what was read stands; the decoder judges the rest.
  }
  stream.SetPosition(start);
  return out;
}

uint64_t LargestTilePart(TStream& stream, int64_t start, uint64_t offset) {
  constexpr uint16_t kSot = 0xFF90, kEoc = 0xFFD9, kSoc = 0xFF4F;
  uint64_t largest = 0;
  stream.SetPosition(start);
  try {
    TByteCursor cursor(stream);
    cursor.Seek(offset);
    if (cursor.U16BE() != kSoc) return 0;
    // Main header: marker segments up to the first tile-part.
    for (;;) {
      const uint16_t marker = cursor.U16BE();
      if (marker == kSot) break;
      if (marker == kEoc || marker < 0xFF00) return largest;
      cursor.Skip(cursor.U16BE() - 2u);
    }
    // Tile-parts: SOT, its length, tile index, tile-part length (Psot).
    for (;;) {
      const uint64_t at = cursor.Offset() - 2;
      cursor.Skip(4);  // Lsot, Isot
      const uint32_t length = cursor.U32BE();
      largest = std::max<uint64_t>(largest, length);
      if (length == 0 || at + length + 2 > cursor.Size()) break;
      cursor.Seek(at + length);
      if (cursor.U16BE() != kSot) break;
    }
  } catch (const EReadError&) {
  }
  stream.SetPosition(start);
  return largest;
}

}  // namespace kelprix::jp2box
