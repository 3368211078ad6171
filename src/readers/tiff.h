// TTIFFGraphic: Tagged Image File Format files (TIFF 6.0 layout: an 8-byte
// header, image file directories of 12-byte entries, strips or tiles of pixel
// data; and BigTIFF, version 43, with 64-bit offsets and counts). Loads the
// first image of a file.
//
// Pixel data: stored, PackBits, modified Huffman and Group 3/4 fax, LZW
// (with or without the horizontal predictor), deflate, JPEG and ThunderScan;
// interleaved or planar samples of 1 to 32 bits, in strips or tiles. Other
// compressions (old-style JPEG among them) are refused with "Cannot load
// image. The compression scheme is not supported for TIF/TIFF files.".
//
// Colour: gray (either polarity), palette, RGB, CMYK, YCbCr and CIE L*a*b*
// through the Color manager. A first extra sample marked as associated or
// unassociated alpha gives a 32-bit raster with that alpha mode. A CMYK
// picture with a colour profile (tag 34675) keeps it, and its inks, for the
// profile's converter (see TReaderGraphic); other pictures leave their
// profile to the metadata library.
//
// Fill order 2 reverses the bits of every strip byte before any decoder
// (JPEG data excepted). A stored strip is read whole where the file holds
// it, whatever its byte count says; the part of a row that no data reaches
// stays white.
//
// Every offset and count read from the file is checked against the file:
// strips and tiles are read only where the file holds them (rows with no
// data stay white), and a picture whose compressed data could not fill it is
// refused before the raster is allocated.
#pragma once

#include <functional>
#include <vector>

#include "formats/readerbase.h"

namespace kelprix {

class TByteCursor;

class TTIFFGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TTIFFGraphic)

 public:
  // One directory entry as the file holds it (numbers in the machine's order).
  // BigTIFF entries have 64-bit counts and offsets and eight value bytes.
  struct TDirectoryEntry {
    uint16_t Tag = 0;
    uint16_t FieldType = 0;
    uint64_t ValueCount = 0;
    uint64_t ValueOffset = 0;  // the offset of the values, when they do not fit inline
    uint8_t Inline[8] = {};    // the value bytes in file order (four of them in classic TIFF)
  };

  bool AcceptsStream(TStream& stream) const override;
  // Reads the header at the stream's position and the directory `imageIndex`
  // (counted from 0); false when the header is not TIFF, the directory does
  // not exist or its picture has no width or height.
  bool FetchImageProperties(TStream& stream, uint32_t imageIndex) override;
  void LoadFromStream(TStream& stream) override;
  // TIFF files are not written: does nothing.
  void SaveToStream(TStream&) const override {}

  // The directory last read, sorted by tag.
  const std::vector<TDirectoryEntry>& DirectoryEntries() const { return fDirectoryEntries; }

  // Threads that decode the strips of one large picture: 0 (the default)
  // for one per processor, at most four; 1 decodes on the loading thread
  // alone. The picture is the same either way. Applies to every TIFF load.
  static void SetDecodeThreads(unsigned threads);

  // Receives the warnings of a load that goes on (a JPEG strip cut short),
  // with their caption. Without it they go to OnLoadWarning, and without
  // that out as a progress notification (stage running) carrying the text.
  std::function<void(const char* caption, const char* message)> OnWarning;

 private:
  struct TLoad;

  bool FindEntry(uint16_t tag, size_t& index) const;
  uint32_t ReadValue(uint16_t tag, uint32_t defaultValue) const;
  uint32_t ReadValueAndCount(uint16_t tag, uint32_t& count, uint32_t defaultValue) const;
  // Arrays read from the file (inline values or at their offset). Items the
  // file does not hold are not read: the array is cut there. At most
  // `maxCount` items are read.
  TCardinalArray ReadCardinalArray(TByteCursor& cursor, uint16_t tag, uint64_t maxCount = UINT32_MAX) const;
  // The same with 64-bit items (strip and tile offsets and counts, which
  // BigTIFF files may hold as LONG8).
  std::vector<uint64_t> ReadOffsetArray(TByteCursor& cursor, uint16_t tag, uint64_t maxCount) const;
  TByteArray ReadByteArray(TByteCursor& cursor, uint16_t tag, uint64_t maxCount = UINT32_MAX) const;
  std::vector<float> ReadFloatArray(TByteCursor& cursor, uint16_t tag) const;
  float ReadFloatValue(TByteCursor& cursor, uint16_t tag, float defaultValue) const;
  // The values' bytes in file order, items [first, first + count) (cut where
  // the file ends).
  std::vector<uint8_t> ReadRawItems(TByteCursor& cursor, const TDirectoryEntry& entry, uint64_t first,
                                    uint64_t count) const;
  uint32_t Item(const uint8_t* bytes, uint16_t fieldType) const;
  uint64_t Item64(const uint8_t* bytes, uint16_t fieldType) const;
  // Value bytes an entry holds inline: 4, or 8 in BigTIFF.
  uint64_t InlineBytes() const { return fBigTiff ? 8 : 4; }

  void Warn(const char* message);

  std::vector<TDirectoryEntry> fDirectoryEntries;
  bool fBigTiff = false;
  uint32_t fChromaPositioning = 1;
  std::vector<float> fChromaCoefficients;
  uint32_t fExtraSample = 0;  // ExtraSamples value of the first extra sample (0 when none)
};

}  // namespace kelprix
