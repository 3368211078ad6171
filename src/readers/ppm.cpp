#include "readers/ppm.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/cursor.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

// The header and the plain forms are read through a character buffer of this
// size, taken from the cursor.
constexpr size_t kCharBufferBytes = 4096;
// The probe's "P" and kind digit, with more than this many bytes present.
constexpr int64_t kProbeBytes = 10;
// Longest keyword of an arbitrary map header we compare; longer words are not ours.
constexpr size_t kMaxWord = 16;
// Longest value of an arbitrary map header line we keep (a tuple type).
constexpr size_t kMaxLineValue = 64;
// Rows handed on to a waiting encoder at a time.
constexpr size_t kFeedRows = 16;

[[noreturn]] void RaiseReadError() { TReaderGraphic::RaiseFormatError(msg::kReaderStreamRead, msg::kFormatPPMShort); }
[[noreturn]] void RaiseInvalid() { TReaderGraphic::RaiseFormatError(msg::kReaderInvalidFormat, msg::kFormatPPM); }

bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Characters of the header and of the plain rows. Running out of data while a
// character is still needed is the format's read error.
class TCharReader {
 public:
  explicit TCharReader(TByteCursor& cursor) : fCursor(cursor) {}

  uint8_t ReadChar() {
    if (!Fill()) RaiseReadError();
    return fBuffer[fIndex++];
  }
  // The next character without consuming it; -1 at the end of the data.
  int PeekChar() { return Fill() ? fBuffer[fIndex] : -1; }

  // Drops the rest of the line: up to a line feed, a carriage return, or both.
  void SkipLine() {
    for (;;) {
      const int c = PeekChar();
      if (c < 0) return;
      ++fIndex;
      if (c == '\n') return;
      if (c == '\r') {
        if (PeekChar() == '\n') ++fIndex;
        return;
      }
    }
  }

  // A decimal number: separators before it are skipped, and a "#" met on
  // the way starts a comment that runs to the end of its line. The character
  // after the number is consumed (a "#" there starts a comment too, as the
  // format allows one after any header value). Values beyond 32 bits
  // saturate; the caller's limits refuse them.
  uint32_t ReadNumber() {
    uint8_t c = ReadChar();
    while (!IsDigit(c)) {
      if (c == '#') SkipLine();
      c = ReadChar();
    }
    uint64_t value = 0;
    for (;;) {
      value = std::min<uint64_t>(value * 10 + (c - '0'), UINT32_MAX);
      const int next = PeekChar();
      if (next < 0) break;
      ++fIndex;
      if (!IsDigit(next)) {
        if (next == '#') SkipLine();
        break;
      }
      c = static_cast<uint8_t>(next);
    }
    return static_cast<uint32_t>(value);
  }

  // One bit of a plain bitmap: the next digit, whatever separates it from
  // the previous one (the format needs no separator between pixels).
  uint8_t ReadBit() {
    uint8_t c = ReadChar();
    while (!IsDigit(c)) {
      if (c == '#') SkipLine();
      c = ReadChar();
    }
    return c & 1;
  }

  // A word of an arbitrary map header: separators and comment lines before it
  // are skipped; the character after it is left unread.
  std::string ReadWord() {
    uint8_t c = ReadChar();
    while (IsSpace(c) || c == '#') {
      if (c == '#') SkipLine();
      c = ReadChar();
    }
    std::string word(1, static_cast<char>(c));
    for (int next = PeekChar(); next >= 0 && !IsSpace(next); next = PeekChar()) {
      ++fIndex;
      if (word.size() <= kMaxWord) word.push_back(static_cast<char>(next));
    }
    return word;
  }

  // The rest of the line without the separators around it (at most
  // kMaxLineValue characters kept: longer values are none we know); the line
  // end is consumed.
  std::string ReadRestOfLine() {
    std::string text;
    for (int c = PeekChar(); c >= 0 && c != '\n' && c != '\r'; c = PeekChar()) {
      ++fIndex;
      if ((!text.empty() || !IsSpace(c)) && text.size() < kMaxLineValue) text.push_back(static_cast<char>(c));
    }
    SkipLine();
    while (!text.empty() && IsSpace(static_cast<uint8_t>(text.back()))) text.pop_back();
    return text;
  }

  // Offset of the next unread byte, counted from the cursor's start.
  uint64_t Offset() const { return fCursor.Offset() - (fBuffer.size() - fIndex); }

 private:
  bool Fill() {
    if (fIndex < fBuffer.size()) return true;
    fBuffer = fCursor.TakeUpTo(kCharBufferBytes);
    fIndex = 0;
    return !fBuffer.empty();
  }

  TByteCursor& fCursor;
  std::span<const uint8_t> fBuffer;
  size_t fIndex = 0;
};

struct THeader {
  int kind = 0;  // 1 to 7 (P1 to P7)
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t maxValue = 1;
  uint32_t depth = 1;  // samples per pixel
  uint64_t dataOffset = 0;

  bool cmyk = false;  // an arbitrary map of inks: cyan, magenta, yellow, black (maxValue is full ink)

  bool Plain() const { return kind <= 3; }
  bool Bitmap() const { return kind == 1 || kind == 4; }
  bool Wide() const { return maxValue > 255; }  // raw samples take two bytes, most significant first
  bool Alpha() const { return depth == 2 || (depth == 4 && !cmyk); }
};

// The tuple types of arbitrary maps we show, with the depth each has. Black
// and white maps (0 black, 1 white) read as gray maps of maximum 1.
struct TTupleType {
  const char* name;
  uint32_t depth;
  bool cmyk;
};
constexpr TTupleType kTupleTypes[] = {
    {"BLACKANDWHITE", 1, false}, {"BLACKANDWHITE_ALPHA", 2, false},
    {"GRAYSCALE", 1, false},     {"GRAYSCALE_ALPHA", 2, false},
    {"RGB", 3, false},           {"RGB_ALPHA", 4, false},
    {"CMYK", 4, true},
};

// The header of an arbitrary map: keyword lines up to ENDHDR.
void ReadArbitraryHeader(TCharReader& reader, THeader& h) {
  bool width = false, height = false, depth = false, maxValue = false;
  std::string tupleType;
  for (;;) {
    const std::string word = reader.ReadWord();
    if (word == "ENDHDR") {
      reader.SkipLine();
      break;
    }
    if (word == "WIDTH") {
      h.width = reader.ReadNumber();
      width = true;
    } else if (word == "HEIGHT") {
      h.height = reader.ReadNumber();
      height = true;
    } else if (word == "DEPTH") {
      h.depth = reader.ReadNumber();
      depth = true;
    } else if (word == "MAXVAL") {
      h.maxValue = reader.ReadNumber();
      maxValue = true;
    } else if (word == "TUPLTYPE") {
      // What the channels mean: the rest of the line (lines of their own add
      // to it, separated by a space).
      std::string value = reader.ReadRestOfLine();
      if (!tupleType.empty() && !value.empty()) tupleType += ' ';
      tupleType += value;
    } else {
      // Other keywords are not defined and are passed over.
      reader.SkipLine();
    }
  }
  if (!width || !height || !depth || !maxValue) RaiseInvalid();
  if (tupleType.empty()) {
    // No tuple type: the depth tells gray, gray and alpha, RGB or RGB and alpha.
    if (h.depth < 1 || h.depth > 4) TReaderGraphic::RaiseFormatError(msg::kReaderInvalidColor, msg::kFormatPPMShort);
    return;
  }
  const auto type = std::find_if(std::begin(kTupleTypes), std::end(kTupleTypes),
                                 [&](const TTupleType& t) { return tupleType == t.name; });
  if (type == std::end(kTupleTypes)) TReaderGraphic::RaiseFormatError(msg::kPamTupleType, tupleType.c_str());
  if (h.depth != type->depth)
    TReaderGraphic::RaiseGraphicError(Format(msg::kPamTupleDepth, tupleType.c_str(), static_cast<unsigned>(type->depth),
                                             static_cast<unsigned>(h.depth)));
  h.cmyk = type->cmyk;
}

// Reads the header from the cursor's start. False when the data does not
// start with "P"; raises for a kind that is not a portable map, a damaged
// maximum value, or a header that ends early.
bool ReadHeader(TByteCursor& cursor, THeader& h) {
  TCharReader reader(cursor);
  if (reader.ReadChar() != 'P') return false;
  const uint8_t kind = reader.ReadChar();
  if (kind < '1' || kind > '7') RaiseInvalid();
  h.kind = kind - '0';
  if (h.kind == 7) {
    ReadArbitraryHeader(reader, h);
  } else {
    h.width = reader.ReadNumber();
    h.height = reader.ReadNumber();
    if (!h.Bitmap()) h.maxValue = reader.ReadNumber();
    h.depth = (h.kind == 3 || h.kind == 6) ? 3 : 1;
  }
  if (h.maxValue < 1 || h.maxValue > 65535)
    TReaderGraphic::RaiseFormatError(msg::kPpmMaxValue, std::to_string(h.maxValue).c_str());
  h.dataOffset = reader.Offset();
  return true;
}

// Samples of 0 .. maxValue to 0 .. 255, rounded; larger values count as maxValue.
std::vector<uint8_t> ScaleTable(uint32_t maxValue) {
  std::vector<uint8_t> table(size_t{maxValue} + 1);
  for (uint32_t v = 0; v <= maxValue; ++v) table[v] = static_cast<uint8_t>((v * 255u + maxValue / 2) / maxValue);
  return table;
}

// Fewest bytes the pixels of the header can take in the file.
uint64_t LeastDataBytes(const THeader& h) {
  const uint64_t pixels = uint64_t{h.width} * h.height;
  if (pixels == 0) return 0;
  const uint64_t samples = pixels * h.depth;
  switch (h.kind) {
    case 1:
      return pixels;  // one digit per pixel
    case 2:
    case 3:
      return 2 * samples - 1;  // a digit and a separator per sample
    case 4:
      return (uint64_t{h.width} + 7) / 8 * h.height;
    default:
      return samples * (h.Wide() ? 2 : 1);
  }
}

}  // namespace

const TGraphicClass& TPPMGraphic::StaticClass() {
  static const TGraphicClass cls{"TPPMGraphic", &TReaderGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TPPMGraphic>(); }};
  return cls;
}

bool TPPMGraphic::AcceptsStream(TStream& stream) const {
  const int64_t position = stream.Position();
  if (stream.Size() - position <= kProbeBytes) return false;
  uint8_t magic[2];
  {
    TByteCursor cursor(stream);
    cursor.Read(magic, sizeof magic);
  }
  stream.SetPosition(position);
  return magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '7';
}

bool TPPMGraphic::FetchImageProperties(TStream& stream, uint32_t imageIndex) {
  TReaderGraphic::FetchImageProperties(stream, imageIndex);
  THeader h;
  {
    TByteCursor cursor(stream);
    if (!ReadHeader(cursor, h)) return false;
  }
  TImageProperties& p = fImageProperties;
  p.CompressionKind = icNone;
  p.ImageWidth = h.width;
  p.ImageHeight = h.height;
  p.SampleCount = static_cast<uint8_t>(h.depth);
  p.SampleBits = h.Bitmap() ? 1 : h.Wide() ? 16 : 8;
  switch (h.kind) {
    case 1:
    case 2:
    case 4:
    case 5:
      p.ColorModel = cmIndexed;
      break;
    case 3:
    case 6:
      p.ColorModel = cmRGB;
      break;
    default: {
      static constexpr TColorModel kModels[] = {cmGray, cmGrayAlpha, cmRGB, cmRGBA};
      p.ColorModel = h.cmyk ? cmCMYK : kModels[h.depth - 1];
      p.AlphaPresent = h.Alpha();
      break;
    }
  }
  p.PixelBits = static_cast<uint8_t>(p.SampleBits * p.SampleCount);
  return true;
}

void TPPMGraphic::LoadFromStream(TStream& stream) {
  BeginLoad(stream);
  if (!FetchImageProperties(stream, 0)) RaiseInvalid();
  stream.SetPosition(fBasePosition);
  TByteCursor cursor(stream);
  THeader h;
  ReadHeader(cursor, h);

  // The claimed size against the pixel budget, and against the bytes the
  // file holds, before the raster is allocated.
  CheckRasterSize(h.width, h.height);
  if (LeastDataBytes(h) > cursor.Size() - h.dataOffset) RaiseReadError();

  fProgressRect = Rect(0, 0, static_cast<int32_t>(h.width), 1);
  ProgressStart(msg::kProgressTransfering);
  cursor.Seek(h.dataOffset);

  TColorManager& cm = fColorManager;
  cm.SetSourceOptions(0);
  cm.SetTargetOptions(0);
  cm.SetSourceSampleCount(1);
  cm.SetTargetSampleCount(1);
  if (h.Bitmap()) {
    // Bit 1 is black: entry 0 white, entry 1 black.
    SetPixelFormat(TPixelFormat::pf1bit);
    cm.SetTargetSampleBits(1);
    SetPalette(cm.BuildGrayPalette(true));
  } else if (h.depth == 1) {
    SetPixelFormat(TPixelFormat::pf8bit);
    cm.SetTargetSampleBits(8);
    SetPalette(cm.BuildGrayPalette(false));
  } else if (h.depth == 3 || h.cmyk) {
    SetPixelFormat(TPixelFormat::pf24bit);
  } else {
    SetPixelFormat(TPixelFormat::pf32bit);
  }
  // The raw kinds' data was found present in full above: their rows are all
  // written, and need no white fill first.
  if (h.Plain())
    SetSize(static_cast<int32_t>(h.width), static_cast<int32_t>(h.height));
  else
    SetSizeForOverwrite(static_cast<int32_t>(h.width), static_cast<int32_t>(h.height));
  if (h.Alpha()) SetAlphaMode(TAlphaMode::amStraight);

  const size_t width = h.width, height = h.height, depth = h.depth;
  const std::vector<uint8_t> scale = h.Bitmap() ? std::vector<uint8_t>{} : ScaleTable(h.maxValue);
  const bool identity = h.maxValue == 255;
  // Samples of one row, scaled to 8 bits, in file order.
  std::vector<uint8_t> samples(h.Bitmap() || (identity && h.kind >= 4) ? 0 : width * depth);
  // Rows of 8-bit samples in file order that the Color manager turns into
  // blue, green, red (and alpha) pixels; inks go through its CMYK converter.
  if (depth >= 3) {
    cm.SetSourceSampleBits(8);
    cm.SetTargetSampleBits(8);
    cm.SetSourceSampleCount(static_cast<uint8_t>(depth));
    cm.SetTargetSampleCount(h.cmyk ? 3 : static_cast<uint8_t>(depth));
    cm.SetSourceColorModel(h.cmyk ? cmCMYK : depth == 4 ? cmRGBA : cmRGB);
    cm.SetTargetColorModel(h.Alpha() ? cmBGRA : cmBGR);
  }
  const auto toPixels = [&](const uint8_t* rowSamples, uint8_t* line) {
    switch (depth) {
      case 1:
        std::memcpy(line, rowSamples, width);
        break;
      case 2:
        for (size_t x = 0; x < width; ++x, line += 4) {
          line[0] = line[1] = line[2] = rowSamples[2 * x];
          line[3] = rowSamples[2 * x + 1];
        }
        break;
      default:
        cm.TransferRow({rowSamples}, line, static_cast<uint32_t>(width), 0xFF);
        break;
    }
  };

  TCharReader plain(cursor);
  const size_t rowSamples = width * depth;
  const size_t bitmapRowBytes = (width + 7) / 8;
  // A picture without columns has nothing to read (and no row memory).
  const size_t rows = width > 0 ? height : 0;
  // Rows are written through the first row's address: finished rows may be
  // handed on while the rest is read (TRowFeedScope), and a writable row of a
  // shared raster would copy the pixels.
  uint8_t* const first = rows > 0 ? ScanLine(0) : nullptr;
  const size_t stride = Stride();
  TRowFeedScope feed(*this);
  for (size_t y = 0; y < rows; ++y) {
    uint8_t* line = first + y * stride;
    switch (h.kind) {
      case 1:
        for (size_t x = 0; x < width; x += 8) {
          const size_t n = std::min<size_t>(8, width - x);
          unsigned byte = 0;
          for (size_t k = 0; k < n; ++k) byte = (byte << 1) | plain.ReadBit();
          line[x / 8] = static_cast<uint8_t>(byte << (8 - n));
        }
        break;
      case 2:
      case 3:
        for (size_t i = 0; i < rowSamples; ++i) samples[i] = scale[std::min(plain.ReadNumber(), h.maxValue)];
        toPixels(samples.data(), line);
        break;
      case 4:
        cursor.Read(line, bitmapRowBytes);
        break;
      default:
        if (h.Wide()) {
          const uint8_t* raw = cursor.Take(rowSamples * 2);
          for (size_t i = 0; i < rowSamples; ++i)
            samples[i] = scale[std::min<uint32_t>((raw[2 * i] << 8) | raw[2 * i + 1], h.maxValue)];
          toPixels(samples.data(), line);
        } else if (identity) {
          toPixels(cursor.Take(rowSamples), line);
        } else {
          const uint8_t* raw = cursor.Take(rowSamples);
          for (size_t i = 0; i < rowSamples; ++i) samples[i] = scale[std::min<uint32_t>(raw[i], h.maxValue)];
          toPixels(samples.data(), line);
        }
        break;
    }
    if ((y + 1) % kFeedRows == 0) feed.Publish(static_cast<int32_t>(y + 1));
    ProgressRow(static_cast<uint32_t>(y), static_cast<uint32_t>(height));
  }
  feed.Complete();
  ProgressEnd();
  fSourceStream = nullptr;
}

}  // namespace kelprix
