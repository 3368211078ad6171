// The boxes of a JP2 file's header that the decoder does not hand over to us:
// the channel definitions (which component is which colour, which is opacity)
// the colour space, and whether a palette maps the components. Private to the JPEG 2000 picture.
#pragma once

#include <cstdint>
#include <vector>

namespace kelprix {

class TStream;

namespace jp2box {

struct TChannelDefinition {
  uint16_t channel = 0;      // component number
  uint16_t type = 0;         // 0 colour, 1 opacity, 2 premultiplied opacity
  uint16_t association = 0;  // colour number from 1; 0 the whole picture
};

struct THeaderBoxes {
  std::vector<TChannelDefinition> definitions;
  bool hasPalette = false;
  // The first colour specification box's enumerated colour space (16 sRGB,
  // 17 greyscale, 18 sYCC ...); 0 when it gives a profile or is missing.
  uint32_t enumeratedColorSpace = 0;
  // Where the code stream starts, counted from the file's start.
  uint64_t codeStreamOffset = 0;
};

// Walks the top-level boxes from `start` (at most `length` bytes) up to the
// code stream and reads the JP2 header box's children. Malformed boxes end the
// walk quietly: the decoder reports a broken file itself. The stream is left
// at `start`.
THeaderBoxes ReadHeaderBoxes(TStream& stream, int64_t start, uint64_t length);

// Walks the code stream's tile-part headers from `offset` (counted from
// `start`) and returns the largest length a tile-part claims (0 when none
// does). The decoder allocates what a tile-part claims before reading it, so
// a lying length must be refused first. The stream is left at `start`.
uint64_t LargestTilePart(TStream& stream, int64_t start, uint64_t offset);

// What the code stream's headers ask of the decoder, read before it sees the
// file: the image and tile size (SIZ), and the smallest precincts and code
// blocks and the most resolution levels that any coding style (COD, COC, in
// the main header or a tile-part header) names. The decoder allocates records
// for every tile and component as soon as it reads the header, and for every
// precinct and code block of a tile before decoding it.
struct TCodeStreamLimits {
  bool valid = false;  // false: no SIZ where the code stream starts (the decoder reports it)
  uint64_t width = 0, height = 0;
  uint64_t tileWidth = 0, tileHeight = 0;
  uint64_t tiles = 0;
  uint32_t components = 0;
  uint32_t levels = 1;                                 // resolution levels (decompositions + 1), the most named
  uint32_t blockWidth = 15, blockHeight = 15;          // log2 of the code block size, the smallest named
  uint32_t precinctWidth0 = 15, precinctHeight0 = 15;  // log2 of the precinct size at the lowest resolution
  uint32_t precinctWidth = 15, precinctHeight = 15;    // and at the others, the smallest named
};
TCodeStreamLimits ReadCodeStreamLimits(TStream& stream, int64_t start, uint64_t offset);

}  // namespace jp2box
}  // namespace kelprix
