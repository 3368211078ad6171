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

namespace {

// A coding style's parameters from SPcod / SPcoc onwards: decompositions, code
// block width and height, style, transform, then the precinct sizes when
// `precincts` (one byte per resolution, PPx in the low nibble).
void ReadCodingStyle(TByteCursor& cursor, uint64_t end, bool precincts, TCodeStreamLimits& out) {
  if (end < cursor.Offset() + 5) return;
  const uint32_t levels = std::min<uint32_t>(cursor.U8(), 32) + 1;
  out.levels = std::max(out.levels, levels);
  out.blockWidth = std::min<uint32_t>(out.blockWidth, (cursor.U8() & 0x0F) + 2);
  out.blockHeight = std::min<uint32_t>(out.blockHeight, (cursor.U8() & 0x0F) + 2);
  cursor.Skip(2);
  if (!precincts) return;
  for (uint32_t r = 0; r < levels && cursor.Offset() < end; ++r) {
    const uint8_t size = cursor.U8();
    uint32_t& width = r == 0 ? out.precinctWidth0 : out.precinctWidth;
    uint32_t& height = r == 0 ? out.precinctHeight0 : out.precinctHeight;
    width = std::min<uint32_t>(width, size & 0x0F);
    height = std::min<uint32_t>(height, size >> 4);
  }
}

// The marker segments of a header up to `stop` (SOT after the main header,
// SOD after a tile-part header): COD and COC go into `out`. False when the
// header is malformed or ends without `stop`.
bool ReadHeaderSegments(TByteCursor& cursor, uint16_t stop, TCodeStreamLimits& out) {
  constexpr uint16_t kCod = 0xFF52, kCoc = 0xFF53;
  for (;;) {
    const uint16_t marker = cursor.U16BE();
    if (marker == stop) return true;
    if (marker < 0xFF00) return false;
    const uint16_t length = cursor.U16BE();
    if (length < 2) return false;
    const uint64_t end = cursor.Offset() + length - 2;
    if (marker == kCod && length >= 12) {
      const uint8_t style = cursor.U8();
      cursor.Skip(4);  // progression, layers, multi-component transform
      ReadCodingStyle(cursor, end, (style & 1) != 0, out);
    } else if (marker == kCoc && length >= 9) {
      cursor.Skip(out.components < 257 ? 1 : 2);
      const uint8_t style = cursor.U8();
      ReadCodingStyle(cursor, end, (style & 1) != 0, out);
    }
    cursor.Seek(end);
  }
}

}  // namespace

TCodeStreamLimits ReadCodeStreamLimits(TStream& stream, int64_t start, uint64_t offset) {
  constexpr uint16_t kSoc = 0xFF4F, kSiz = 0xFF51, kSot = 0xFF90, kSod = 0xFF93;
  TCodeStreamLimits out;
  stream.SetPosition(start);
  try {
    TByteCursor cursor(stream);
    cursor.Seek(offset);
    if (cursor.U16BE() == kSoc && cursor.U16BE() == kSiz) {
      const uint64_t sizAt = cursor.Offset();
      const uint16_t sizLength = cursor.U16BE();
      cursor.Skip(2);  // Rsiz
      const uint64_t x1 = cursor.U32BE(), y1 = cursor.U32BE(), x0 = cursor.U32BE(), y0 = cursor.U32BE();
      const uint64_t tileWidth = cursor.U32BE(), tileHeight = cursor.U32BE();
      const uint64_t tileX0 = cursor.U32BE(), tileY0 = cursor.U32BE();
      out.components = cursor.U16BE();
      // The decoder refuses these itself.
      if (x1 > x0 && y1 > y0 && tileWidth > 0 && tileHeight > 0 && tileX0 <= x0 && tileY0 <= y0) {
        out.valid = true;
        out.width = x1 - x0;
        out.height = y1 - y0;
        out.tileWidth = std::min(tileWidth, out.width);
        out.tileHeight = std::min(tileHeight, out.height);
        out.tiles = ((x1 - tileX0 + tileWidth - 1) / tileWidth) * ((y1 - tileY0 + tileHeight - 1) / tileHeight);
      }
      cursor.Seek(sizAt + sizLength);
      // The main header, then each tile-part's header (SOT, its length,
      // tile index, tile-part length, then segments up to SOD).
      if (ReadHeaderSegments(cursor, kSot, out)) {
        for (;;) {
          const uint64_t at = cursor.Offset() - 2;
          cursor.Skip(4);  // Lsot, Isot
          const uint32_t length = cursor.U32BE();
          cursor.Skip(2);  // TPsot, TNsot
          if (!ReadHeaderSegments(cursor, kSod, out) || length == 0 || at + length + 2 > cursor.Size()) break;
          cursor.Seek(at + length);
          if (cursor.U16BE() != kSot) break;
        }
      }
    }
  } catch (const EReadError&) {
    // Cut short: what was read stands; the decoder judges the rest.
  }
  stream.SetPosition(start);
  return out;
}

}  // namespace kelprix::jp2box
