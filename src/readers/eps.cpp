#include "readers/eps.h"

#include "platform/cursor.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

// The binary header, little-endian: magic (0), PostScript offset and length
// (4, 8), metafile offset and length (12, 16), TIFF offset and length (20, 24),
// checksum (28).
constexpr uint32_t kHeaderSize = 30;
constexpr uint32_t kMagic = 0xC6D3D0C5;

struct THeader {
  uint32_t magic = 0;
  uint32_t tiffOffset = 0;
  uint32_t tiffLength = 0;
};

THeader ReadHeader(TByteCursor& cursor) {
  THeader h;
  h.magic = cursor.U32LE();
  cursor.Skip(16);
  h.tiffOffset = cursor.U32LE();
  h.tiffLength = cursor.U32LE();
  cursor.Skip(2);
  return h;
}

}  // namespace

const TGraphicClass& TEPSGraphic::StaticClass() {
  static const TGraphicClass cls{"TEPSGraphic", &TTIFFGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TEPSGraphic>(); }};
  return cls;
}

bool TEPSGraphic::AcceptsStream(TStream& stream) const {
  const int64_t position = stream.Position();
  if (stream.Size() - position <= static_cast<int64_t>(kHeaderSize)) return false;
  THeader h;
  {
    TByteCursor cursor(stream);
    h = ReadHeader(cursor);
  }
  stream.SetPosition(position);
  return h.magic == kMagic && position + kHeaderSize < int64_t{h.tiffOffset} && static_cast<int32_t>(h.tiffLength) > 0;
}

void TEPSGraphic::LoadFromStream(TStream& stream) {
  const int64_t start = stream.Position();
  THeader h;
  uint64_t size;
  {
    TByteCursor cursor(stream);
    size = cursor.Size();
    if (size >= kHeaderSize) h = ReadHeader(cursor);
  }
  // Without a TIFF preview inside the file there is nothing to show: a
  // header that names none is refused like a file without the header.
  if (h.magic != kMagic || h.tiffLength == 0 || h.tiffOffset < kHeaderSize || h.tiffOffset >= size) {
    ReleaseImage();
    RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatEPS);
  }
  stream.SetPosition(start + h.tiffOffset);
  TTIFFGraphic::LoadFromStream(stream);
}

}  // namespace kelprix
