#include "readers/psd.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/decoders.h"
#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

constexpr size_t kHeaderSize = 26;
constexpr uint16_t kVersion = 1;  // 2 is the large document format, laid out differently
constexpr uint16_t kCompressionPackBits = 1;

enum TColorMode : uint16_t {
  kModeBitmap = 0,
  kModeGray = 1,
  kModeIndexed = 2,
  kModeRGB = 3,
  kModeCMYK = 4,
  kModeMultichannel = 7,
  kModeDuotone = 8,
  kModeLab = 9,
};

// Header fields, byte offsets noted beside them (big-endian).
struct THeader {
  uint8_t signature[4] = {};  // 0: "8BPS"
  uint16_t version = 0;       // 4 (6 reserved bytes follow)
  uint16_t channels = 0;      // 12
  uint32_t height = 0;        // 14
  uint32_t width = 0;         // 18
  uint16_t depth = 0;         // 22: bits per channel
  uint16_t mode = 0;          // 24: TColorMode
};

THeader ReadHeader(TByteCursor& cursor) {
  const uint8_t* b = cursor.Take(kHeaderSize);
  auto u16 = [b](size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); };
  auto u32 = [b](size_t at) {
    return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
           (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
  };
  THeader h;
  std::memcpy(h.signature, b, 4);
  h.version = u16(4);
  h.channels = u16(12);
  h.height = u32(14);
  h.width = u32(18);
  h.depth = u16(22);
  h.mode = u16(24);
  return h;
}

bool IsSignature(const THeader& h) { return std::memcmp(h.signature, "8BPS", 4) == 0; }

TColorModel ModelOf(uint16_t mode, uint16_t channels) {
  switch (mode) {
    case kModeBitmap:
    case kModeGray:
    case kModeDuotone:
      return cmGray;
    case kModeIndexed:
      return cmIndexed;
    case kModeRGB:
    case kModeMultichannel:
      return channels == 3 ? cmRGB : cmRGBA;
    case kModeCMYK:
      return cmCMYK;
    case kModeLab:
      return cmCIELab;
    default:
      return cmUnknown;
  }
}

// Channels each model converts (more are read past), and the channels the
// file must have for it.
unsigned PlanesOf(TColorModel model) {
  switch (model) {
    case cmRGBA:
    case cmCMYK:
      return 4;
    case cmRGB:
    case cmCIELab:
      return 3;
    default:
      return 1;
  }
}

// The layer count of the layer and mask section that ends at `end`: from
// the layer info, or for 16 and 32-bit files, whose layers sit in a tagged
// block after the global mask, from that block. 0 when there are no layers.
int32_t LayerCount(TByteCursor& cursor, uint64_t end) {
  auto fits = [&](uint64_t bytes) { return cursor.Offset() + bytes <= end; };
  if (!fits(4)) return 0;
  const uint32_t infoLength = cursor.U32BE();
  if (infoLength >= 2 && fits(2)) return static_cast<int16_t>(cursor.U16BE());
  if (!fits(uint64_t{infoLength} + 4)) return 0;
  cursor.Skip(infoLength);
  const uint32_t maskLength = cursor.U32BE();
  if (!fits(maskLength)) return 0;
  cursor.Skip(maskLength);
  // Tagged blocks: signature, key, length, data. Each takes at least 12
  // bytes of the section, so the walk ends.
  while (fits(12)) {
    uint8_t tag[8];
    cursor.Read(tag, sizeof tag);
    const uint32_t length = cursor.U32BE();
    if (std::memcmp(tag, "8BIM", 4) != 0 && std::memcmp(tag, "8B64", 4) != 0) return 0;
    if (!fits(length)) return 0;
    if ((std::memcmp(tag + 4, "Lr16", 4) == 0 || std::memcmp(tag + 4, "Lr32", 4) == 0) && length >= 2)
      return static_cast<int16_t>(cursor.U16BE());
    cursor.Skip(length);
  }
  return 0;
}

// The ICC profile among the image resources (resource 1039) that end at
// `end`, or nothing. Each resource: "8BIM", its number, a Pascal name padded
// to an even length, the data's length and the data padded to an even
// length. A resource that runs past the section ends the walk; the cursor
// stops anywhere before `end`.
std::vector<uint8_t> IccProfileResource(TByteCursor& cursor, uint64_t end) {
  constexpr uint16_t kIccProfile = 1039;
  // Signature, number, the shortest name and the length: 12 bytes.
  while (end - cursor.Offset() >= 12) {
    const uint8_t* head = cursor.Take(7);
    const bool icc = std::memcmp(head, "8BIM", 4) == 0 && ((head[4] << 8) | head[5]) == kIccProfile;
    const size_t nameRest = ((size_t{head[6]} + 2) & ~size_t{1}) - 1;
    if (end - cursor.Offset() < nameRest + 4) break;
    cursor.Skip(nameRest);
    const uint32_t length = cursor.U32BE();
    if (length > end - cursor.Offset()) break;
    if (icc) {
      const uint8_t* data = cursor.Take(length);
      return std::vector<uint8_t>(data, data + length);
    }
    cursor.Skip(std::min<uint64_t>(uint64_t{length} + (length & 1), end - cursor.Offset()));
  }
  return {};
}

// One row of a channel's samples (8 or 16 bits, big-endian) at 8 bits, into
// every fourth byte of `out`.
void Interleave(const uint8_t* row, uint32_t width, unsigned bits, uint8_t* out) {
  if (bits == 8) {
    for (uint32_t x = 0; x < width; ++x) out[size_t{x} * 4] = row[x];
    return;
  }
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t v = (uint32_t{row[2 * size_t{x}]} << 8) | row[2 * size_t{x} + 1];
    out[size_t{x} * 4] = static_cast<uint8_t>((v * 255 + 32767) / 65535);
  }
}

void Invert(uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(255 - bytes[i]);
}

}  // namespace

const TGraphicClass& TPSDGraphic::StaticClass() {
  static const TGraphicClass cls{"TPSDGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TPSDGraphic>(); }};
  return cls;
}

bool TPSDGraphic::AcceptsStream(TStream& stream) const {
  const int64_t position = stream.Position();
  if (stream.Size() - position <= static_cast<int64_t>(kHeaderSize)) return false;
  THeader h;
  {
    TByteCursor cursor(stream);
    h = ReadHeader(cursor);
  }
  stream.SetPosition(position);
  for (uint8_t& c : h.signature) c = static_cast<uint8_t>(std::toupper(c));
  return IsSignature(h) && h.version == kVersion;
}

bool TPSDGraphic::FetchImageProperties(TStream& stream, uint32_t imageIndex) {
  TReaderGraphic::FetchImageProperties(stream, imageIndex);
  TByteCursor cursor(stream);
  const THeader h = ReadHeader(cursor);
  if (!IsSignature(h) || h.version != kVersion) return false;
  TImageProperties& p = fImageProperties;
  p.Flags = ofBigEndian | (h.mode == kModeBitmap ? ofMinIsWhite : 0);
  p.SampleBits = static_cast<uint8_t>(std::min<unsigned>(h.depth, 255));
  p.ChannelCount = static_cast<uint8_t>(std::min<unsigned>(h.channels, 255));
  p.SampleCount = static_cast<uint8_t>(std::min<unsigned>(h.channels, 4));
  p.PixelBits = static_cast<uint8_t>(std::min<unsigned>(p.SampleCount * p.SampleBits, 255));
  p.ImageWidth = h.width;
  p.ImageHeight = h.height;
  p.ColorModel = ModelOf(h.mode, h.channels);
  // Color mode data, image resources, layer and mask information.
  for (int section = 0; section < 3; ++section) cursor.Skip(cursor.U32BE());
  p.CompressionKind = cursor.U16BE() == kCompressionPackBits ? icPackBits : icNone;
  return true;
}

void TPSDGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  if (!FetchImageProperties(stream, 0)) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatPSD);
  stream.SetPosition(fBasePosition);
  TByteCursor cursor(stream);
  const THeader h = ReadHeader(cursor);
  const TImageProperties& p = fImageProperties;
  const uint32_t width = p.ImageWidth, height = p.ImageHeight;
  fProgressRect = Rect(0, 0, static_cast<int32_t>(width), 1);
  ProgressStart(msg::kProgressPreparing);

  const TColorModel model = p.ColorModel;
  // Color modes without a conversion would load as a blank picture.
  if (model == cmUnknown) RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatPSD);
  TColorManager& cm = fColorManager;
  cm.SetSourceOptions(model == cmCIELab ? cvByteSwap | cvLabByteRange | cvLabChromaOffset : cvByteSwap);
  // Depths of 0 or above 16 bits (32-bit float files) and channel counts of
  // 0 are refused here.
  cm.SetSourceSampleBits(p.SampleBits);
  cm.SetTargetSampleBits(p.SampleBits == 16 ? 8 : p.SampleBits);
  cm.SetSourceSampleCount(p.SampleCount);
  const bool palette = model == cmGray || model == cmIndexed;
  // Bitmap files alone have 1-bit channels; color channels have 8 or 16.
  if (p.SampleBits != 8 && p.SampleBits != 16 && !(p.SampleBits == 1 && palette))
    TColorManager::RaiseConversionError(msg::kColorDepthInvalid);
  const unsigned planes = PlanesOf(model);
  // RGB and multichannel files of fewer than three channels are classed RGBA.
  const unsigned required = model == cmRGBA ? 3 : planes;
  if (h.channels < required) RaiseGraphicError(Format(msg::kPSDChannelsMissing, unsigned{h.channels}, required));
  // Gray and indexed images convert their first channel; CMYK becomes three
  // samples; any further channels are read past.
  cm.SetSourceSampleCount(static_cast<uint8_t>(planes));
  cm.SetTargetSampleCount(static_cast<uint8_t>(model == cmCMYK ? 3 : planes));
  cm.SetSourceColorModel(model);
  cm.SetTargetColorModel(palette ? model : (model == cmRGBA ? cmBGRA : cmBGR));
  SetPixelFormat(cm.PixelFormatFor(1));

  // Color mode data: the palette of indexed images as red, green and blue
  // planes of 256 entries; what longer data holds after them is not the
  // palette's, and shorter data is read as three equal planes.
  const uint32_t modeDataLength = cursor.U32BE();
  if (model == cmIndexed) {
    const uint8_t* data = cursor.Take(modeDataLength);
    const size_t n = std::min<size_t>(modeDataLength / 3, 256);
    SetPalette(cm.BuildColorPalette({{data, n}, {data + n, n}, {data + 2 * n, n}}, 2, static_cast<uint32_t>(n), false));
  } else {
    cursor.Skip(modeDataLength);
    if (model == cmGray) SetPalette(cm.BuildGrayPalette((p.Flags & ofMinIsWhite) != 0));
  }
  // Image resources: the colour profile is kept.
  const uint32_t resourcesLength = cursor.U32BE();
  cursor.Require(resourcesLength);
  const uint64_t resourcesEnd = cursor.Offset() + resourcesLength;
  fIccProfile = IccProfileResource(cursor, resourcesEnd);
  cursor.Seek(resourcesEnd);

  // Layer and mask information. A negative layer count says that the first
  // extra channel of the merged image holds its transparency; a file with
  // layers and a positive count keeps other data there (a saved selection).
  const uint32_t layerLength = cursor.U32BE();
  const uint64_t layerEnd = cursor.Offset() + layerLength;
  const int32_t layerCount = LayerCount(cursor, layerEnd);
  cursor.Seek(layerEnd);
  const bool packBits = cursor.U16BE() == kCompressionPackBits;
  const bool alpha = model == cmRGBA && h.mode == kModeRGB && layerCount <= 0;
  // A gray file's second channel is its transparency by the same rule; gray
  // and alpha convert as RGBA with the gray channel for red, green and blue.
  const bool grayAlpha = h.mode == kModeGray && p.SampleBits >= 8 && h.channels >= 2 && layerCount <= 0;
  if (grayAlpha) {
    cm.SetSourceColorModel(cmRGBA);
    cm.SetSourceSampleCount(4);
    cm.SetTargetColorModel(cmBGRA);
    cm.SetTargetSampleCount(4);
    SetPixelFormat(TPixelFormat::pf32bit);
  }
  // The file channels read, and the channel each conversion plane takes.
  const unsigned read = grayAlpha ? 2 : planes;
  const unsigned conversions = grayAlpha ? 4 : planes;
  static constexpr unsigned kGrayAlphaChannels[4] = {0, 0, 0, 1};

  CheckRasterSize(width, height);
  const size_t rowBytes = static_cast<size_t>((uint64_t{width} * p.SampleBits + 7) / 8);
  const uint64_t planeBytes = uint64_t{rowBytes} * height;
  const uint64_t channels = h.channels;
  // Where each converted channel's rows start, and with PackBits the packed
  // size of each of their rows.
  std::vector<uint64_t> planeStart(read);
  std::vector<uint16_t> packedSizes;
  if (packBits) {
    const uint64_t tableBytes = uint64_t{height} * channels * 2;
    cursor.Require(tableBytes);
    const uint8_t* table = cursor.Take(static_cast<size_t>(uint64_t{height} * read * 2));
    packedSizes.resize(size_t{height} * read);
    for (size_t i = 0; i < packedSizes.size(); ++i)
      packedSizes[i] = static_cast<uint16_t>((table[2 * i] << 8) | table[2 * i + 1]);
    cursor.Seek(cursor.Offset() - uint64_t{height} * read * 2 + tableBytes);
    uint64_t at = cursor.Offset();
    for (unsigned k = 0; k < read; ++k) {
      planeStart[k] = at;
      for (uint32_t r = 0; r < height; ++r) at += packedSizes[size_t{k} * height + r];
    }
    CheckCompressedCanFill(cursor.Remaining(), planeBytes * read, kPackBitsMaxExpansion, cursor.Offset());
  } else {
    for (unsigned k = 0; k < read; ++k) planeStart[k] = cursor.Offset() + k * planeBytes;
    // Stored rows: a file cut short keeps the rows it holds, but it must
    // hold one at least.
    if (planeBytes > 0) CheckCompressedCanFill(cursor.Remaining(), rowBytes, 1, cursor.Offset());
  }

  SetSize(static_cast<int32_t>(width), static_cast<int32_t>(height));
  if (alpha || grayAlpha) SetAlphaMode(TAlphaMode::amStraight);
  // The inks stay for the profile's converter (see HoldsCmykSamples).
  if (model == cmCMYK && !fIccProfile.empty()) KeepCmykSamples(false);
  ProgressEnd();
  if (!palette) {
    // Color rows are read and converted together below.
    ProgressStart(msg::kProgressLoading);
    ProgressEnd();
  }
  ProgressStart(msg::kProgressTransfering);
  if (planeBytes == 0) {
    ProgressEnd();
    return;
  }

  // One cursor per channel read, each walking its channel's rows front to
  // back, so no channel is held whole.
  std::vector<std::unique_ptr<TByteCursor>> cursors;
  for (unsigned k = 0; k < read; ++k) {
    stream.SetPosition(fBasePosition);
    cursors.push_back(std::make_unique<TByteCursor>(stream));
    if (packBits && planeStart[k] <= cursors[k]->Size()) cursors[k]->Seek(planeStart[k]);
  }
  // 8-bit (and 1-bit) gray and indexed rows go straight into the raster.
  const bool direct = palette && p.SampleBits <= 8 && !grayAlpha;
  std::vector<uint8_t> buffers(direct ? 0 : read * rowBytes);
  TPackbitsRLEDecoder decoder;
  const size_t stride = Stride();
  for (uint32_t r = 0; r < height; ++r) {
    uint8_t* line = ScanLine(static_cast<int32_t>(r));
    std::span<const uint8_t> channel[4];
    bool present = true;
    for (unsigned k = 0; k < read && present; ++k) {
      TByteCursor& in = *cursors[k];
      uint8_t* dest = direct ? line : buffers.data() + k * rowBytes;
      if (packBits) {
        const std::span<const uint8_t> packed =
            planeStart[k] < in.Size() ? in.TakeUpTo(packedSizes[size_t{k} * height + r]) : std::span<const uint8_t>();
        std::span<const uint8_t> input = packed;
        std::span<uint8_t> output(dest, rowBytes);
        // A gray or indexed row keeps what it decoded; a color row whose data
        // ends early stays white.
        present = decoder.DecodeBlock(input, output, static_cast<int32_t>(packed.size()),
                                      static_cast<int32_t>(rowBytes)) != TDecodeStatus::dsInputEnded;
        channel[k] = {dest, rowBytes};
      } else {
        const uint64_t at = planeStart[k] + uint64_t{r} * rowBytes;
        present = at + rowBytes <= in.Size();
        if (!present) break;
        in.Seek(at);
        const uint8_t* row = in.Take(rowBytes);
        if (direct || model == cmCMYK) {
          std::memcpy(dest, row, rowBytes);
          channel[k] = {dest, rowBytes};
        } else {
          channel[k] = {row, rowBytes};
        }
      }
    }
    if (present && !direct) {
      // CMYK files store 0 for full ink.
      if (model == cmCMYK) {
        Invert(buffers.data(), 4 * rowBytes);
        if (uint8_t* inks = CmykSampleRow(r))
          for (unsigned k = 0; k < 4; ++k) Interleave(buffers.data() + k * rowBytes, width, p.SampleBits, inks + k);
      }
      std::span<const uint8_t> plane[4];
      for (unsigned k = 0; k < conversions; ++k) plane[k] = channel[grayAlpha ? kGrayAlphaChannels[k] : k];
      cm.TransferRow(std::span(plane, conversions), {line, stride}, width, 0xFF);
    }
    ProgressRow(r, height);
  }
  ProgressEnd();
  fSourceStream = nullptr;
}

}  // namespace kelprix
