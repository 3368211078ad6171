#include "readers/cut.h"

#include <algorithm>
#include <system_error>

#include "codecs/decoders.h"
#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

// Width and height (16-bit little-endian), then two bytes the reader passes over.
constexpr uint32_t kHeaderSize = 6;

// Palette files are read in blocks of 512 bytes. The first block names the
// highest color index at offset 12 and holds the first entries from offset
// 40; an entry that would start after offset 506 moves to the next block.
constexpr uint64_t kPaletteBlock = 512;
constexpr uint64_t kHighestIndexOffset = 12;
constexpr uint64_t kFirstEntryOffset = 40;
constexpr uint64_t kLastEntryStart = 506;
constexpr uint64_t kEntryBytes = 6;  // red, green, blue: 16-bit each, the low byte counts
constexpr uint32_t kMaxEntries = 256;

}  // namespace

const TGraphicClass& TCUTGraphic::StaticClass() {
  static const TGraphicClass cls{"TCUTGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TCUTGraphic>(); }};
  return cls;
}

bool TCUTGraphic::AcceptsStream(TStream&) const { return false; }

bool TCUTGraphic::FetchImageProperties(TStream& stream, uint32_t imageIndex) {
  TReaderGraphic::FetchImageProperties(stream, imageIndex);
  SetPixelFormat(TPixelFormat::pf8bit);
  TByteCursor cursor(stream);
  TImageProperties& p = fImageProperties;
  p.ImageWidth = cursor.U16LE();
  p.ImageHeight = cursor.U16LE();
  p.ColorModel = cmIndexed;
  p.SampleBits = 8;
  p.SampleCount = 1;
  p.PixelBits = 8;
  p.CompressionKind = icRLE;
  return true;
}

TPaletteEntries TCUTGraphic::ReadPaletteFile(TStream& stream) {
  TByteCursor cursor(stream);
  cursor.Seek(std::min(kHighestIndexOffset, cursor.Size()));
  const uint32_t count = std::min<uint32_t>(cursor.U16LE() + 1u, kMaxEntries);
  TPaletteEntries entries(count);
  uint64_t block = 0, at = kFirstEntryOffset;
  for (TRGBQuad& entry : entries) {
    if (at > kLastEntryStart) {
      block += kPaletteBlock;
      at = 0;
    }
    cursor.Seek(std::min(block + at, cursor.Size()));
    const uint8_t* e = cursor.Take(kEntryBytes);
    entry = RGBQuad(e[0], e[2], e[4]);
    at += kEntryBytes;
  }
  return entries;
}

void TCUTGraphic::LoadFromFile(const std::filesystem::path& path) {
  std::filesystem::path palette = path;
  palette.replace_extension(".pal");
  // The names of old files are often upper case, and the file systems they
  // came from did not tell the cases apart.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(palette, ec)) {
    std::filesystem::path upper = path;
    upper.replace_extension(".PAL");
    if (std::filesystem::is_regular_file(upper, ec)) palette = upper;
  }
  fPaletteFileName = palette;
  TReaderGraphic::LoadFromFile(path);
}

void TCUTGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  FetchImageProperties(stream, 0);
  stream.SetPosition(fBasePosition);
  TByteCursor cursor(stream);
  cursor.Skip(kHeaderSize);
  const TImageProperties& p = fImageProperties;

  fProgressRect = Rect(0, 0, static_cast<int32_t>(p.ImageWidth), 0);
  ProgressStart(msg::kProgressTransfering);
  SetPixelFormat(TPixelFormat::pf8bit);

  std::error_code ec;
  if (!fPaletteFileName.empty() && std::filesystem::is_regular_file(fPaletteFileName, ec)) {
    TFileStream paletteStream(fPaletteFileName, TFileStream::TMode::fmOpenRead);
    SetPalette(ReadPaletteFile(paletteStream));
  } else {
    TColorManager& cm = fColorManager;
    cm.SetTargetSampleBits(8);
    cm.SetTargetSampleCount(1);
    SetPalette(cm.BuildGrayPalette(false));
  }

  // The rows run to the end of the stream. Before the raster is allocated,
  // they must be able to fill it at the densest packing, a run of 127 bytes
  // in two.
  const uint32_t width = p.ImageWidth, height = p.ImageHeight;
  CheckRasterSize(width, height);
  CheckCompressedCanFill(cursor.Remaining(), uint64_t{width} * height, kCUTMaxExpansion, kHeaderSize);
  SetSize(static_cast<int32_t>(width), static_cast<int32_t>(height));

  // Rows the data does not reach stay as the new raster is.
  std::span<const uint8_t> input = cursor.TakeUpTo(cursor.Remaining());
  TCUTRLEDecoder decoder;
  for (uint32_t r = 0; r < height && width > 0 && !input.empty(); ++r) {
    std::span<uint8_t> output(ScanLine(static_cast<int32_t>(r)), width);
    decoder.DecodeBlock(input, output, static_cast<int32_t>(std::min<size_t>(input.size(), INT32_MAX)),
                        static_cast<int32_t>(width));
    ProgressRow(r, height);
  }
  ProgressEnd();
  fSourceStream = nullptr;
}

}  // namespace kelprix
