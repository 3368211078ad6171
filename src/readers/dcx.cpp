#include "readers/dcx.h"

#include "platform/cursor.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

// Header: the magic number, then up to 1023 page offsets (from the start of
// the file, little-endian) ended by a zero.
constexpr uint32_t kDcxMagic = 0x3ADE68B1;
// The magic number and the first offset.
constexpr int64_t kLeadBytes = 8;

// The first page's offset from `base`, or 0 when the stream holds no DCX
// file with a page in it.
int64_t FirstPage(TStream& stream, int64_t base) {
  const int64_t size = stream.Size();
  if (size - base < kLeadBytes) return 0;
  uint32_t magic = 0, offset = 0;
  {
    TByteCursor cursor(stream);
    magic = cursor.U32LE();
    offset = cursor.U32LE();
  }
  stream.SetPosition(base);
  // A page starts after the lead at the least, and inside the file.
  if (magic != kDcxMagic || offset < kLeadBytes || offset >= size - base) return 0;
  return offset;
}

}  // namespace

const TGraphicClass& TDCXGraphic::StaticClass() {
  static const TGraphicClass cls{"TDCXGraphic", &TPCXGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TDCXGraphic>(); }};
  return cls;
}

bool TDCXGraphic::AcceptsStream(TStream& stream) const {
  const int64_t base = stream.Position();
  const int64_t page = FirstPage(stream, base);
  if (page == 0) return false;
  stream.SetPosition(base + page);
  const bool accepted = TPCXGraphic::AcceptsStream(stream);
  stream.SetPosition(base);
  return accepted;
}

void TDCXGraphic::LoadFromStream(TStream& stream) {
  const int64_t base = stream.Position();
  const int64_t page = FirstPage(stream, base);
  if (page == 0) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatDCX);
  // The page is a PCX file of its own: positions in it count from its start.
  stream.SetPosition(base + page);
  TPCXGraphic::LoadFromStream(stream);
}

}  // namespace kelprix
