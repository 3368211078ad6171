// Layout of a Truevision Targa file header (18 bytes, little-endian).
#pragma once

#include <cstdint>

namespace kelprix::targa {

inline constexpr uint32_t kHeaderSize = 18;

// Header fields, byte offsets noted beside them.
struct THeader {
  uint8_t idLength = 0;           // 0: bytes of image identifier after the header
  uint8_t colorMapType = 0;       // 1: 1 = a color map follows the identifier
  uint8_t imageType = 0;          // 2: see below
  uint16_t colorMapFirst = 0;     // 3: index of the first map entry
  uint16_t colorMapLength = 0;    // 5: number of map entries
  uint8_t colorMapEntrySize = 0;  // 7: bits per map entry
  uint16_t xOrigin = 0;           // 8
  uint16_t yOrigin = 0;           // 10
  uint16_t width = 0;             // 12
  uint16_t height = 0;            // 14
  uint8_t pixelSize = 0;          // 16: bits per pixel
  uint8_t descriptor = 0;         // 17: origin bits and attribute bits
};

// Image types.
inline constexpr uint8_t kTypeNoImage = 0;
inline constexpr uint8_t kTypeColorMapped = 1;
inline constexpr uint8_t kTypeTrueColor = 2;
inline constexpr uint8_t kTypeGray = 3;
inline constexpr uint8_t kTypeRLEColorMapped = 9;
inline constexpr uint8_t kTypeRLETrueColor = 10;
inline constexpr uint8_t kTypeRLEGray = 11;

// Descriptor bits: rows stored top row first; pixels stored right to left;
// the number of attribute (alpha) bits per pixel in the low four.
inline constexpr uint8_t kTopDown = 0x20;
inline constexpr uint8_t kRightToLeft = 0x10;
inline constexpr uint8_t kAttributeBits = 0x0F;

// The footer of a version 2 file, its last 26 bytes: extension area offset (4),
// developer directory offset (4), then this signature (18 bytes with its dot
// and terminating zero).
inline constexpr uint32_t kFooterSize = 26;
inline constexpr char kFooterSignature[] = "TRUEVISION-XFILE.";  // + the terminating zero
inline constexpr uint32_t kFooterSignatureSize = 18;

// The extension area: its first field is its own size (495), and the byte at
// offset 494 is the attribute type, which says what the attribute bits hold.
inline constexpr uint32_t kExtensionSize = 495;
inline constexpr uint32_t kAttributeTypeOffset = 494;
inline constexpr uint8_t kAttributeAlpha = 3;
inline constexpr uint8_t kAttributePremultiplied = 4;

}  // namespace kelprix::targa
