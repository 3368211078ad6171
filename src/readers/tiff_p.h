// Layout of a TIFF file: the 8-byte header, image file directories of 12-byte
// entries, and the tags and field types the reader knows.
#pragma once

#include <cstdint>

namespace kelprix::tiff {

// Header: byte order mark "II" or "MM" (0), version 42 (2), offset of the
// first directory (4).
inline constexpr uint32_t kHeaderSize = 8;
inline constexpr uint16_t kVersion = 42;

// A directory: 16-bit entry count, the entries, the 32-bit offset of the next
// directory (0 after the last).
inline constexpr uint32_t kEntrySize = 12;

// BigTIFF: version 43 (2), the offset size 8 (4), 0 (6), the 64-bit offset of
// the first directory (8). Its directories hold a 64-bit entry count, entries
// of 20 bytes (tag, type, 64-bit count, 8 value bytes) and a 64-bit offset of
// the next directory.
inline constexpr uint32_t kBigHeaderSize = 16;
inline constexpr uint16_t kBigVersion = 43;
inline constexpr uint32_t kBigEntrySize = 20;

enum TTag : uint16_t {
  tgImageWidth = 256,
  tgImageLength = 257,
  tgBitsPerSample = 258,
  tgCompression = 259,
  tgPhotometric = 262,
  tgFillOrder = 266,
  tgStripOffsets = 273,
  tgSamplesPerPixel = 277,
  tgRowsPerStrip = 278,
  tgStripByteCounts = 279,
  tgXResolution = 282,
  tgYResolution = 283,
  tgPlanarConfiguration = 284,
  tgT4Options = 292,
  tgT6Options = 293,
  tgResolutionUnit = 296,
  tgPredictor = 317,
  tgColorMap = 320,
  tgTileWidth = 322,
  tgTileLength = 323,
  tgTileOffsets = 324,
  tgTileByteCounts = 325,
  tgExtraSamples = 338,
  tgSampleFormat = 339,
  tgJPEGTables = 347,
  tgJPEGProc = 512,
  tgJPEGInterchangeFormat = 513,
  tgJPEGInterchangeFormatLength = 514,
  tgJPEGRestartInterval = 515,
  tgJPEGQTables = 519,
  tgJPEGDCTables = 520,
  tgJPEGACTables = 521,
  tgYCbCrCoefficients = 529,
  tgYCbCrSubSampling = 530,
  tgYCbCrPositioning = 531,
  tgReferenceBlackWhite = 532,
  tgIccProfile = 34675,
};

enum TFieldType : uint16_t {
  ftByte = 1,
  ftAscii = 2,
  ftShort = 3,
  ftLong = 4,
  ftRational = 5,
  ftSByte = 6,
  ftUndefined = 7,
  ftSShort = 8,
  ftSLong = 9,
  ftSRational = 10,
  ftFloat = 11,
  ftDouble = 12,
  ftIFD = 13,
  ftLong8 = 16,
  ftSLong8 = 17,
  ftIFD8 = 18,
};

// Bytes of one item of a field type; 0 for types the reader does not know.
constexpr uint32_t FieldTypeSize(uint16_t type) {
  switch (type) {
    case ftByte:
    case ftAscii:
    case ftSByte:
    case ftUndefined:
      return 1;
    case ftShort:
    case ftSShort:
      return 2;
    case ftLong:
    case ftSLong:
    case ftFloat:
    case ftIFD:
      return 4;
    case ftRational:
    case ftSRational:
    case ftDouble:
    case ftLong8:
    case ftSLong8:
    case ftIFD8:
      return 8;
    default:
      return 0;
  }
}

// Compression tag values.
enum TCompressionTag : uint32_t {
  ctNone = 1,
  ctCCITTRLE = 2,
  ctFax3 = 3,
  ctFax4 = 4,
  ctLZW = 5,
  ctOldJPEG = 6,
  ctJPEG = 7,
  ctDeflate = 8,
  ctNeXT = 32766,
  ctCCITTRLEW = 32771,
  ctPackBits = 32773,
  ctThunderScan = 32809,
  ctIT8CTPAD = 32895,
  ctIT8LW = 32896,
  ctIT8MP = 32897,
  ctIT8BL = 32898,
  ctPixarFilm = 32908,
  ctPixarLog = 32909,
  ctDeflateOld = 32946,
  ctDCS = 32947,
  ctJBIG = 34661,
};

// SampleFormat values.
inline constexpr uint32_t kFormatUnsigned = 1;
inline constexpr uint32_t kFormatSigned = 2;
inline constexpr uint32_t kFormatFloat = 3;

// Predictor values: none, horizontal differences, floating point (bytes of
// each sample split by significance, then horizontal differences).
inline constexpr uint32_t kPredictorHorizontal = 2;
inline constexpr uint32_t kPredictorFloat = 3;

// ExtraSamples values: what an extra sample holds.
inline constexpr uint32_t kExtraUnspecified = 0;
inline constexpr uint32_t kExtraAssociatedAlpha = 1;
inline constexpr uint32_t kExtraUnassociatedAlpha = 2;

// Caps on what a file can make the reader walk or hold.
inline constexpr uint32_t kMaxDirectoryWalk = 65536;  // directories passed to reach an image index
inline constexpr uint32_t kMaxSamplesPerPixel = 16;   // at most 64 bytes per decoded pixel

}  // namespace kelprix::tiff
