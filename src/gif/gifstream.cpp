// Reading the GIF block structure: header, frames, extensions and trailer.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "gif/gif_p.h"
#include "gif/gifcodec.h"
#include "gif/gifpainter.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

using namespace gif;

void ThrowGIF(const char* message) { throw GIFException(message); }

// Returns the next `count` bytes and moves past them. A request longer than what remains never
// returns: it throws kGifPrematureEnd. Callers may therefore index the result up to count - 1
// without a check of their own.
const uint8_t* TGIFStream::ReadExact(size_t count) {
  if (count > Remaining()) {
    // Whatever is there is consumed, as a short read of a file would.
    SetPosition(Size());
    ThrowGIF(msg::kGifPrematureEnd);
  }
  return fCursor.Take(count);
}

// ---------------------------------------------------------------------------
// Items and colour tables

void TGIFItem::ReportWarning(int severity, const std::string& message) const {
  // A warning from an item that belongs to no picture is dropped without a word.
  if (fImage) fImage->ReportWarning(severity, message);
}

// The whole table is read in one request of count * 3 bytes, for example 12 bytes for 4 colours. A
// short table throws before any entry is written, and because of the Clear above the map is left
// empty.
void TGIFColorMap::LoadFromStream(TGIFStream& stream, int count) {
  Clear();
  const uint8_t* p = stream.ReadExact(static_cast<size_t>(count) * 3);
  for (int i = 0; i < count; ++i, p += 3) fEntries[static_cast<size_t>(i)] = {p[0], p[1], p[2]};
  fCount = count;
}

// Copies the entries, the count and the sort flag. The owner used for warnings stays the one this
// map already had.
void TGIFColorMap::Assign(const TGIFColorMap& source) {
  fEntries = source.fEntries;
  fCount = source.fCount;
  SortedByUse = source.SortedByUse;
}

// An index outside the table gives a warning and then falls back to entry 0. For example, with 4
// colours index 7 warns and returns colour 0. Only a table with no entries at all makes it throw.
TGIFColor TGIFColorMap::Color(int index) const {
  if (index < 0 || index >= fCount) {
    if (fOwner) fOwner->ReportWarning(1, msg::kGifBadColorIndex);
    if (fCount == 0) ThrowGIF(msg::kGifEmptyColorTable);
    index = 0;
  }
  return ColorOf(fEntries[static_cast<size_t>(index)]);
}

// Builds one RGBQuad per used entry, in table order, so an empty table gives an empty palette.
TPaletteEntries TGIFColorMap::MakePalette() const {
  TPaletteEntries palette;
  palette.reserve(static_cast<size_t>(fCount));
  for (int i = 0; i < fCount; ++i) {
    const TGIFRGB& c = fEntries[static_cast<size_t>(i)];
    palette.push_back(RGBQuad(c.Red, c.Green, c.Blue));
  }
  return palette;
}

// ---------------------------------------------------------------------------
// Header and trailer

namespace {

// Compares the first three bytes without regard to case, so a lower-case signature is accepted as
// well.
bool IsGIFSignature(const uint8_t* p) {
  return std::toupper(p[0]) == 'G' && std::toupper(p[1]) == 'I' && std::toupper(p[2]) == 'F';
}

}  // namespace

// Zeroes every logical screen field and empties the global colour table.
void TGIFHeader::Clear() {
  LogicalScreen = {};
  ColorMap.Clear();
}

void TGIFHeader::LoadFromStream(TGIFStream& stream) {
  const uint64_t start = stream.Position();
  // Any version is read the same way; some files carry a few bytes before
  // the signature.
  if (!IsGIFSignature(stream.ReadExact(kSignatureBytes))) {
    // The second try starts again from where the header began and skips kSignaturePrefixBytes.
    // Only if the signature is still not found does the load fail.
    stream.SetPosition(start);
    stream.Skip(kSignaturePrefixBytes);
    if (!IsGIFSignature(stream.ReadExact(kSignatureBytes))) ThrowGIF(msg::kGifBadSignature);
  }
  const uint8_t* p = stream.ReadExact(kScreenDescriptorBytes);
  // Screen sizes are two-byte little-endian values.
  LogicalScreen.ScreenWidth = p[0] | (p[1] << 8);
  LogicalScreen.ScreenHeight = p[2] | (p[3] << 8);
  LogicalScreen.PackedFields = p[4];
  LogicalScreen.BackgroundColorIndex = p[5];
  LogicalScreen.AspectRatio = p[6];
  // Bit 7 of the packed byte says a global table follows. Its size is 2 << (low three bits), so
  // bits 0 give 2 colours and bits 7 give 256.
  if (LogicalScreen.PackedFields & 0x80) {
    const int count = 2 << (LogicalScreen.PackedFields & 0x07);
    if (count < 2 || count > 256) ThrowGIF(msg::kGifScreenColors);
    ColorMap.LoadFromStream(stream, count);
  } else {
    ColorMap.Clear();
  }
}

void TGIFTrailer::LoadFromStream(TGIFStream& stream) {
  uint8_t b;
  // A missing byte at the end is accepted silently. A wrong byte only gives a warning, so the
  // trailer never fails a load.
  if (stream.ReadByte(b) && b != kTrailer) ReportWarning(1, msg::kGifBadTrailer);
}

// ---------------------------------------------------------------------------
// Extension classes and their two registries

namespace {

// The resolver of a class that is already final. Returning the class itself ends the refinement
// loop in FindExtensionClass, and no bytes are read.
const TGIFExtensionClass* ResolveSelf(const TGIFExtensionClass& self, TGIFStream&) { return &self; }

// Identifiers with a class of their own; the last entry for an identifier wins.
const TGIFExtensionClass* FindAppExtensionClass(const uint8_t* identifier) {
  struct TEntry {
    const char* identifier;
    const TGIFExtensionClass& (*cls)();
  };
  static const TEntry entries[] = {{"NETSCAPE2.0", &TGIFAppExtNSLoop::Class},
                                   {"ANIMEXTS1.0", &TGIFAppExtNSLoop::Class}};
  // Searches from the last entry down. memcmp over kAppIdentifierBytes means the identifier must
  // match byte for byte, case included.
  for (size_t i = std::size(entries); i-- > 0;)
    if (std::memcmp(entries[i].identifier, identifier, kAppIdentifierBytes) == 0) return &entries[i].cls();
  return nullptr;
}

// The block size tells the identifier's layout. 11 bytes name a class (or
// none: the data is kept raw); 10 bytes are an old short form, always kept
// raw. Longer blocks hold the identifier and extra bytes we skip; the data
// is then kept raw as well. Other sizes stay with the class asked, whose load
// rejects them.
const TGIFExtensionClass* ResolveApplication(const TGIFExtensionClass& self, TGIFStream& stream) {
  // Called with the stream just past the label, so this byte is the identifier block's size.
  uint8_t size;
  if (!stream.ReadByte(size)) return nullptr;
  if (size == kAppIdentifierBytes) {
    // When too few bytes remain, the size byte is put back and the application class is kept. Its
    // LoadBody then reads the size again and throws kGifPrematureEnd.
    if (stream.Remaining() < kAppIdentifierBytes) {
      stream.Back(1);
      return &self;
    }
    // The stream is left past the identifier. FindExtensionClass puts it back at the label once
    // refinement ends, and the class found here reads nothing further because it resolves to
    // itself.
    const TGIFExtensionClass* cls = FindAppExtensionClass(stream.ReadExact(kAppIdentifierBytes));
    return cls ? cls : &TGIFUnknownAppExtension::Class();
  }
  if (size == kAppIdentifierBytes - 1) {
    // A cut-off short form gives no class, which makes TGIFExtensionList::LoadFromStream throw
    // kGifUnknownExtension.
    if (stream.Remaining() < kAppIdentifierBytes - 1) return nullptr;
    stream.Skip(kAppIdentifierBytes - 1);
    return &TGIFUnknownAppExtension::Class();
  }
  // The size byte is put back so that the class chosen reads it again in its own LoadBody.
  stream.Back(1);
  if (size > kAppIdentifierBytes) return &TGIFUnknownAppExtension::Class();
  return &self;
}

template <class T>
std::unique_ptr<TGIFExtension> Make(TGIFSubImage* frame) {
  return std::make_unique<T>(frame);
}

// Labels with a class; the last entry for a label wins.
const TGIFExtensionClass* FindLabelClass(uint8_t label) {
  static const TGIFExtensionClass* const entries[] = {
      &TGIFTextExtension::Class(), &TGIFGraphicControlExtension::Class(), &TGIFCommentExtension::Class(),
      &TGIFApplicationExtension::Class()};
  // An unknown label gives nullptr, which the extension list turns into kGifUnknownExtension.
  for (size_t i = std::size(entries); i-- > 0;)
    if (entries[i]->label == label) return entries[i];
  return nullptr;
}

// Text sub-blocks: one line per sub-block, ending at its first zero byte.
void ReadTextBlocks(TGIFStream& stream, std::vector<std::string>& lines) {
  // strnlen is bounded by the sub-block size, so a sub-block without a zero byte becomes a whole
  // line. A sub-block of 5 bytes "ab\0cd" gives the line "ab". The end of the stream ends the
  // lines quietly, but a sub-block longer than the rest of the stream throws.
  lines.clear();
  uint8_t size;
  if (!stream.ReadByte(size)) return;
  while (size != 0) {
    const auto* p = reinterpret_cast<const char*>(stream.ReadExact(size));
    lines.emplace_back(p, strnlen(p, size));
    if (!stream.ReadByte(size)) return;
  }
}

}  // namespace

const TGIFExtensionClass& TGIFGraphicControlExtension::Class() {
  // Each Class() builds its record once, on first use, as a function-local static. The record
  // holds the kind's name, label, resolver and factory.
  static const TGIFExtensionClass cls{"TGIFGraphicControlExtension", kLabelGraphicControl, &ResolveSelf,
                                      &Make<TGIFGraphicControlExtension>};
  return cls;
}

const TGIFExtensionClass& TGIFTextExtension::Class() {
  static const TGIFExtensionClass cls{"TGIFTextExtension", kLabelPlainText, &ResolveSelf, &Make<TGIFTextExtension>};
  return cls;
}

const TGIFExtensionClass& TGIFCommentExtension::Class() {
  static const TGIFExtensionClass cls{"TGIFCommentExtension", kLabelComment, &ResolveSelf, &Make<TGIFCommentExtension>};
  return cls;
}

const TGIFExtensionClass& TGIFApplicationExtension::Class() {
  // The only record whose resolver reads on: it turns the generic application label into a class
  // chosen by the identifier block.
  static const TGIFExtensionClass cls{"TGIFApplicationExtension", kLabelApplication, &ResolveApplication,
                                      &Make<TGIFApplicationExtension>};
  return cls;
}

// A class found by the identifier answers itself: asking the application
// kind again would read the first data sub-block's size as another block
// size, so that a looping sub-block of 10 bytes or more made the extension
// unknown and its loop count was lost.
const TGIFExtensionClass& TGIFAppExtNSLoop::Class() {
  static const TGIFExtensionClass cls{"TGIFAppExtNSLoop", kLabelApplication, &ResolveSelf, &Make<TGIFAppExtNSLoop>};
  return cls;
}

const TGIFExtensionClass& TGIFUnknownAppExtension::Class() {
  // Resolves to itself, so identifiers that were not recognised stay here and their data is kept
  // raw.
  static const TGIFExtensionClass cls{"TGIFUnknownAppExtension", kLabelApplication, &ResolveSelf,
                                      &Make<TGIFUnknownAppExtension>};
  return cls;
}

// Example: for an application label followed by an 11-byte block naming a looping identifier, the
// label gives the application class, its resolver reads the identifier and gives TGIFAppExtNSLoop,
// and that class answers itself, which ends the loop.
const TGIFExtensionClass* FindExtensionClass(TGIFStream& stream) {
  const uint64_t start = stream.Position();
  uint8_t label;
  if (!stream.ReadByte(label)) return nullptr;
  const TGIFExtensionClass* cls = FindLabelClass(label);
  // Each refinement reads on from where the previous one stopped; it ends
  // when a class answers itself.
  while (cls) {
    const TGIFExtensionClass* refined = cls->resolve(*cls, stream);
    if (refined == cls) break;
    cls = refined;
  }
  // On this path the stream is always put back at the label byte, whatever class was found, so the
  // extension's own load can read its block from the start.
  stream.SetPosition(start);
  return cls;
}

// ---------------------------------------------------------------------------
// Extensions

TGIFExtension::TGIFExtension(TGIFSubImage* frame) : TGIFItem(frame ? frame->Image() : nullptr), fFrame(frame) {}

// Expects the stream at the introducer. The label must be this subclass's own, which holds when
// the object came from the class found for that label.
void TGIFExtension::LoadFromStream(TGIFStream& stream) {
  const uint8_t* p = stream.ReadExact(2);
  const uint8_t introducer = p[0], label = p[1];
  if (introducer != kExtensionIntroducer) ThrowGIF(msg::kGifBadIntroducer);
  if (label != ExtensionLabel()) ThrowGIF(msg::kGifExtensionLabel);
  LoadBody(stream);
}

TGIFGraphicControlExtension::TGIFGraphicControlExtension(TGIFSubImage* frame) : TGIFExtension(frame) {
  // Only the first control extension of a frame becomes its ControlExtension; later ones never
  // replace it.
  if (frame && !frame->ControlExtension) frame->ControlExtension = this;
}

TGIFGraphicControlExtension::~TGIFGraphicControlExtension() {
  if (TGIFSubImage* frame = Frame()) {
    // The transparency flag is cleared whenever this record is transparent. The frame's link is
    // cleared only when it points at this record.
    if (Transparent()) frame->SetHasTransparency(false);
    if (frame->ControlExtension == this) frame->ControlExtension = nullptr;
  }
}

std::unique_ptr<TGIFExtension> TGIFGraphicControlExtension::Clone(TGIFSubImage* frame) const {
  // The constructor links the copy to `frame` when that frame has no control extension yet. The
  // frame's transparency flag is not set here; TGIFSubImage::Assign copies it on its own.
  auto copy = std::make_unique<TGIFGraphicControlExtension>(frame);
  copy->Record = Record;
  return copy;
}

void TGIFGraphicControlExtension::LoadBody(TGIFStream& stream) {
  // Exactly six bytes; a short record keeps what there is.
  uint8_t b[kGraphicControlBytes] = {};
  // Missing bytes stay zero. With only 4 bytes, for example, the packed byte and the delay are
  // kept, while the transparent index and the terminator read as 0. The block size and terminator
  // are stored without a check.
  const std::span<const uint8_t> got = stream.ReadUpTo(kGraphicControlBytes);
  std::memcpy(b, got.data(), got.size());
  if (got.size() < kGraphicControlBytes) ReportWarning(1, msg::kGifPrematureEnd);
  Record.BlockSize = b[0];
  Record.PackedFields = b[1];
  Record.DelayTime = static_cast<uint16_t>(b[2] | (b[3] << 8));
  Record.TransparentColorIndex = b[4];
  Record.Terminator = b[5];
  // Marks the frame as transparent while loading, so the frame's flag follows its records.
  if (Transparent() && Frame()) Frame()->SetHasTransparency(true);
}

std::unique_ptr<TGIFExtension> TGIFTextExtension::Clone(TGIFSubImage* frame) const {
  auto copy = std::make_unique<TGIFTextExtension>(frame);
  copy->Record = Record;
  copy->Lines = Lines;
  return copy;
}

void TGIFTextExtension::LoadBody(TGIFStream& stream) {
  // The fixed block of kPlainTextBytes is read at once. Positions and sizes are two-byte
  // little-endian values at the offsets below, and the text sub-blocks follow.
  const uint8_t* p = stream.ReadExact(kPlainTextBytes);
  auto u16 = [p](size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); };
  Record.BlockSize = p[0];
  Record.Left = u16(1);
  Record.Top = u16(3);
  Record.Width = u16(5);
  Record.Height = u16(7);
  Record.CellWidth = p[9];
  Record.CellHeight = p[10];
  Record.TextFGColorIndex = p[11];
  Record.TextBGColorIndex = p[12];
  ReadTextBlocks(stream, Lines);
}

std::unique_ptr<TGIFExtension> TGIFCommentExtension::Clone(TGIFSubImage* frame) const {
  auto copy = std::make_unique<TGIFCommentExtension>(frame);
  copy->Lines = Lines;
  return copy;
}

void TGIFCommentExtension::LoadBody(TGIFStream& stream) { ReadTextBlocks(stream, Lines); }

std::unique_ptr<TGIFExtension> TGIFApplicationExtension::Clone(TGIFSubImage* frame) const {
  auto copy = std::make_unique<TGIFApplicationExtension>(frame);
  // Only the identifier is copied, since the base class keeps no data of its own.
  copy->AppIdentifier = AppIdentifier;
  return copy;
}

void TGIFApplicationExtension::LoadBody(TGIFStream& stream) {
  // A 10-byte short form fills the first 10 identifier bytes, and the rest stay zero from the
  // fill. Any smaller size throws. A larger size copies 11 bytes and skips the rest: a size of 14
  // copies 11 and skips 3.
  const uint8_t size = stream.ReadExact(1)[0];
  AppIdentifier.fill(0);
  if (size == kAppIdentifierBytes - 1) {
    std::memcpy(AppIdentifier.data(), stream.ReadExact(size), size);
  } else if (size < kAppIdentifierBytes) {
    ThrowGIF(msg::kGifAppBlockSize);
  } else {
    std::memcpy(AppIdentifier.data(), stream.ReadExact(kAppIdentifierBytes), kAppIdentifierBytes);
    stream.Skip(size - kAppIdentifierBytes);
  }
  // Virtual: each subclass decides what to keep of the data sub-blocks.
  ReadAppData(stream);
}

void TGIFApplicationExtension::ReadAppData(TGIFStream& stream) {
  uint8_t size;
  while (stream.ReadByte(size) && size != 0) stream.Skip(size);
}

TGIFAppExtNSLoop::TGIFAppExtNSLoop(TGIFSubImage* frame) : TGIFApplicationExtension(frame) {
  // A new looping record carries its identifier from the start. A load overwrites it with the
  // bytes actually read.
  std::memcpy(AppIdentifier.data(), "NETSCAPE2.0", kAppIdentifierBytes);
}

std::unique_ptr<TGIFExtension> TGIFAppExtNSLoop::Clone(TGIFSubImage* frame) const {
  auto copy = std::make_unique<TGIFAppExtNSLoop>(frame);
  copy->AppIdentifier = AppIdentifier;
  copy->RepeatCount = RepeatCount;
  copy->StreamBufferSize = StreamBufferSize;
  return copy;
}

void TGIFAppExtNSLoop::ReadAppData(TGIFStream& stream) {
  uint8_t size;
  while (stream.ReadByte(size) && size != 0) {
    // The first byte of each sub-block is the identifier of its kind, and its low three bits
    // choose the field.
    const uint8_t id = stream.ReadExact(1)[0];
    switch (id & 0x07) {
      case 1:  // loop count
        // A loop sub-block needs the identifier and two bytes. Example: size 3 reads the count and
        // skips 0 bytes, while size 5 skips 2 trailing bytes.
        if (size < 3) ThrowGIF(msg::kGifInvalidData);
        RepeatCount = stream.ReadU16();
        stream.Skip(size - 3u);
        break;
      case 2:  // buffer size
        // A buffer-size sub-block needs the identifier and four bytes, and any extra bytes are
        // skipped.
        if (size < 5) ThrowGIF(msg::kGifInvalidData);
        StreamBufferSize = stream.ReadU32();
        stream.Skip(size - 5u);
        break;
      default:
        // Other kinds are skipped whole; their identifier byte has already been read, hence size -
        // 1.
        stream.Skip(size - 1u);
    }
  }
}

std::unique_ptr<TGIFExtension> TGIFUnknownAppExtension::Clone(TGIFSubImage* frame) const {
  auto copy = std::make_unique<TGIFUnknownAppExtension>(frame);
  copy->AppIdentifier = AppIdentifier;
  copy->RawBlocks = RawBlocks;
  return copy;
}

void TGIFUnknownAppExtension::ReadAppData(TGIFStream& stream) {
  // Keeps each data sub-block as its own byte vector, in order, so the raw data stays as it was
  // split. A cut-off sub-block throws via ReadExact.
  RawBlocks.clear();
  uint8_t size;
  while (stream.ReadByte(size) && size != 0) {
    const uint8_t* p = stream.ReadExact(size);
    RawBlocks.emplace_back(p, p + size);
  }
}

TGIFExtensionList::~TGIFExtensionList() { Clear(); }

// An index past the end is ignored. The extension is moved out first and destroyed only after the
// erase, so its destructor runs when the list no longer holds it.
void TGIFExtensionList::Delete(size_t i) {
  if (i >= fItems.size()) return;
  std::unique_ptr<TGIFExtension> gone = std::move(fItems[i]);
  fItems.erase(fItems.begin() + static_cast<ptrdiff_t>(i));
}

void TGIFExtensionList::Clear() {
  // One at a time from the end, so that each extension unlinks itself from
  // a frame whose list is still intact.
  while (!fItems.empty()) fItems.pop_back();
}

void TGIFExtensionList::LoadFromStream(TGIFStream& stream) {
  uint8_t b;
  if (!stream.ReadByte(b)) return;
  while (b != kImageSeparator && b != kTrailer) {
    if (b != kExtensionIntroducer) {
      // Zero bytes are not skipped here: the list (and the frame's image) ends.
      fFrame->ReportWarning(1, msg::kGifBadIntroducer);
      break;
    }
    // The stream comes back at the label, and Back(1) steps over the introducer again so that the
    // extension's LoadFromStream checks it.
    const TGIFExtensionClass* cls = FindExtensionClass(stream);
    if (!cls) ThrowGIF(msg::kGifUnknownExtension);
    stream.Back(1);
    // Each extension counts as a block, so kMaxBlocks limits extensions as well as frames.
    if (TGIFImage* image = fFrame->Image()) image->CountBlock();
    std::unique_ptr<TGIFExtension> extension = cls->create(fFrame);
    extension->LoadFromStream(stream);
    fItems.push_back(std::move(extension));
    // When the stream ends right after an extension there is no byte to put back, so the function
    // returns here.
    if (!stream.ReadByte(b)) return;
  }
  stream.Back(1);
}

// ---------------------------------------------------------------------------
// Frames

TGIFSubImage::TGIFSubImage(TGIFImage* image) : TGIFItem(image), ColorMap(this), Extensions(this) {}

// Extensions go first, while the frame is still whole, so that a control extension can clear the
// frame's flag and link.
TGIFSubImage::~TGIFSubImage() { Extensions.Clear(); }

int TGIFSubImage::TransparentColorIndex() const {
  // -1 means the frame has no control extension, and so no transparent index.
  return ControlExtension ? ControlExtension->TransparentColorIndex() : -1;
}

void TGIFSubImage::Clear() {
  // Extensions are cleared first; their destructors may touch the transparency flag and the
  // control link, which are reset again below anyway.
  Extensions.Clear();
  ColorMap.Clear();
  fPixels.reset();
  fPixelBytes = 0;
  Descriptor = {};
  fHasTransparency = false;
  ControlExtension = nullptr;
  ReleaseBitmap();
  fCachedPalette.reset();
}

void TGIFSubImage::Assign(const TGIFSubImage& source) {
  Clear();
  Descriptor = source.Descriptor;
  ColorMap.Assign(source.ColorMap);
  // Each clone is owned by this frame, and the first cloned control extension becomes
  // ControlExtension through its constructor.
  for (size_t i = 0; i < source.Extensions.Count(); ++i) Extensions.Add(source.Extensions.Item(i).Clone(this));
  fHasTransparency = source.fHasTransparency;
  // Pixel data is copied in full. The frame bitmap and cached palette stay released by the Clear
  // above.
  if (source.fPixels) {
    fPixels = std::make_unique_for_overwrite<uint8_t[]>(source.fPixelBytes);
    std::memcpy(fPixels.get(), source.fPixels.get(), source.fPixelBytes);
    fPixelBytes = source.fPixelBytes;
  }
}

const uint8_t* TGIFSubImage::ScanLine(int32_t row) const {
  if (!fPixels) ThrowGIF(msg::kGifImageEmpty);
  if (row < 0 || row >= Height()) ThrowGIF(msg::kGifPixelCoordinates);
  // One byte per pixel, rows stored one after another. With width 10, row 3 starts at offset 30.
  return fPixels.get() + static_cast<size_t>(row) * static_cast<size_t>(Width());
}

uint8_t TGIFSubImage::Pixel(int32_t x, int32_t y) const {
  if (!fPixels) ThrowGIF(msg::kGifImageEmpty);
  if (x < 0 || x >= Width() || y < 0 || y >= Height()) ThrowGIF(msg::kGifPixelCoordinates);
  // x is checked here because ScanLine checks only the row.
  return ScanLine(y)[x];
}

void TGIFSubImage::LoadFromStream(TGIFStream& stream) {
  Clear();
  Extensions.LoadFromStream(stream);
  uint8_t b;
  // A stream that ends right after the extensions leaves a frame with an empty descriptor and no
  // pixels.
  if (!stream.ReadByte(b)) return;
  stream.Back(1);
  // A frame of extensions only (before the trailer, or cut off by a zero byte).
  if (b == kTrailer || b == 0x00) return;

  // The separator byte is not checked.
  const uint8_t* p = stream.ReadExact(kImageDescriptorBytes);
  Descriptor.Separator = p[0];
  Descriptor.Left = p[1] | (p[2] << 8);
  Descriptor.Top = p[3] | (p[4] << 8);
  Descriptor.Width = p[5] | (p[6] << 8);
  Descriptor.Height = p[7] | (p[8] << 8);
  Descriptor.PackedFields = p[9];
  // A zero width or height takes the logical screen's size, with a warning.
  if (Descriptor.Width == 0 || Descriptor.Height == 0) {
    const TGIFLogicalScreen& screen = Image()->Header().LogicalScreen;
    Descriptor.Width = screen.ScreenWidth;
    Descriptor.Height = screen.ScreenHeight;
    ReportWarning(1, msg::kGifImageExceeds);
  }
  if (Descriptor.PackedFields & 0x80) {
    // Same size rule as the global table: 2 << (low three bits), from 2 to 256 colours.
    const int count = 2 << (Descriptor.PackedFields & 0x07);
    if (count < 2 || count > 256) ThrowGIF(msg::kGifImageColors);
    ColorMap.LoadFromStream(stream, count);
  }
  DecodePixels(stream);
}

void TGIFImageList::LoadFromStream(TGIFStream& stream) {
  uint8_t b;
  // Returns false at the end of the stream. Otherwise `b` holds the first byte after any zero
  // bytes.
  auto next = [&]() {
    // Zero bytes between blocks are skipped.
    do {
      if (!stream.ReadByte(b)) return false;
    } while (b == 0x00);
    return true;
  };
  if (!next()) return;
  while (b != kTrailer) {
    // The frame load reads its first block byte itself, so the byte just peeked is put back.
    stream.Back(1);
    if (b != kExtensionIntroducer && b != kImageSeparator) {
      fImage->ReportWarning(1, msg::kGifUnknownBlock);
      break;
    }
    // The frame's first block is counted before the frame is read; its extensions count themselves
    // as well.
    fImage->CountBlock();
    auto frame = std::make_unique<TGIFSubImage>(fImage);
    try {
      frame->LoadFromStream(stream);
    } catch (const ETruncatedData&) {
      // A frame whose data cannot fill it (see DecodePixels) ends the
      // animation: the frames with pictures read before it are kept, with a
      // warning, and nothing after it is trusted. Without such frames the
      // load fails.
      if (std::none_of(fItems.begin(), fItems.end(), [](const auto& f) { return !f->Empty(); })) throw;
      fImage->ReportWarning(1, msg::kGifPrematureEnd);
      stream.SetPosition(stream.Size());
      return;
    }
    fItems.push_back(std::move(frame));
    const uint64_t size = stream.Size();
    // Reports the share of the stream read so far, capped at 100. For example, 512 of 2048 bytes
    // gives 25. An empty stream reports 100.
    fImage->Progress(TProgressStage::psRunning,
                     static_cast<uint8_t>(size ? std::min<uint64_t>(stream.Position() * 100 / size, 100) : 100), false,
                     TRect{}, msg::kGifLoading);
    if (!next()) return;
  }
  // At the trailer; after an unknown block, one byte before it (so the
  // trailer check reads the byte that precedes the unknown block).
  stream.Back(1);
}

// ---------------------------------------------------------------------------
// The picture

const TGraphicClass& TGIFImage::StaticClass() {
  // The registration record: name, parent class and a factory that makes an empty picture.
  static const TGraphicClass cls{"TGIFImage", &TGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TGIFImage>(); }};
  return cls;
}

void TGIFImage::ReportWarning(int severity, const std::string& message) const {
  // Without a handler the lock is never taken.
  if (!OnWarning) return;
  // Painter threads make frame bitmaps too: one warning at a time.
  std::lock_guard<std::mutex> lock(fWarningLock);
  // The handler takes a non-const picture, hence the const_cast in this const method.
  OnWarning(const_cast<TGIFImage&>(*this), severity, message);
}

void TGIFImage::CountBlock() {
  // The block that takes the count past kMaxBlocks throws. Clear resets the count.
  if (++fBlocks > kMaxBlocks) throw GIFException(Format(msg::kGifTooManyBlocks, static_cast<unsigned>(kMaxBlocks)));
}

void TGIFImage::ChargeFramePixels(uint64_t pixels) {
  const uint64_t budget = MaxPixels() * kFrameBudgetRasters;
  // The room left is budget - min(budget, used), which never goes below zero. Example: budget
  // 1000, used 900. A charge of 100 passes, but 150 throws EPictureTooLarge and leaves the total
  // unchanged.
  if (pixels > budget - std::min(budget, fFramePixels))
    throw EPictureTooLarge(Format(msg::kGifFramesTooLarge, static_cast<unsigned long long>(budget)));
  fFramePixels += pixels;
}

void TGIFImage::Clear() {
  // Painters are stopped before anything they draw from is released.
  StopAllPainters();
  {
    std::lock_guard<std::recursive_mutex> lock(fCacheLock);
    fImages.Clear();
    fHeader.Clear();
    fSharedPalette.reset();
    fCompositePalette.reset();
  }
  // The drawn-first image and the block and pixel counters are reset outside the cache lock.
  fDrawnFirst.ReleaseImage();
  fBlocks = 0;
  fFramePixels = 0;
}

void TGIFImage::LoadFromStream(TStream& stream) {
  Progress(TProgressStage::psStarting, 0, false, TRect{}, msg::kGifLoading);
  // The picture is emptied before reading, so a failed load never mixes in frames from an earlier
  // picture.
  Clear();
  TByteCursor cursor(stream);
  TGIFStream gif(cursor);
  try {
    fHeader.LoadFromStream(gif);
    fImages.LoadFromStream(gif);
    // The logical screen grows to hold every frame.
    TGIFLogicalScreen& screen = fHeader.LogicalScreen;
    for (size_t i = 0; i < fImages.Count(); ++i) {
      const TGIFSubImage& frame = fImages[i];
      // Example: a screen of 100 by 100 with a frame at left 90 and width 20 becomes 110 wide.
      screen.ScreenWidth = std::max(screen.ScreenWidth, frame.Left() + frame.Width());
      screen.ScreenHeight = std::max(screen.ScreenHeight, frame.Top() + frame.Height());
    }
    // A temporary item owned by this picture checks the trailer, so its warning reaches OnWarning.
    TGIFTrailer(this).LoadFromStream(gif);
  } catch (...) {
    // The stream goes back to where the picture began; the frames read so far stay.
    cursor.Seek(0);
    // A failed load ends its progress at 0, while a successful one ends at 100.
    Progress(TProgressStage::psEnding, 0, false, TRect{}, msg::kGifLoading);
    throw;
  }
  Progress(TProgressStage::psEnding, 100, false, TRect{}, msg::kGifLoading);
}

void TGIFImage::Assign(const TGraphic& source) {
  const auto* gif = dynamic_cast<const TGIFImage*>(&source);
  // A picture of another kind goes to the base class's Assign.
  if (!gif) {
    TGraphic::Assign(source);
    return;
  }
  // Assigning a picture to itself does nothing; without this check, Clear would empty the source
  // before the copy.
  if (gif == this) return;
  Clear();
  fHeader.LogicalScreen = gif->fHeader.LogicalScreen;
  fHeader.ColorMap.Assign(gif->fHeader.ColorMap);
  for (size_t i = 0; i < gif->fImages.Count(); ++i) {
    // Each frame is rebuilt with this picture as owner, so warnings and the logical screen lookup
    // go to this picture. The palettes released by Clear are not copied.
    auto frame = std::make_unique<TGIFSubImage>(this);
    frame->Assign(gif->fImages[i]);
    fImages.Add(std::move(frame));
  }
  fDrawnFirst = gif->fDrawnFirst;
  fBlocks = gif->fBlocks;
  fFramePixels = gif->fFramePixels;
  PaintOptions = gif->PaintOptions;
  PlaybackSpeed = gif->PlaybackSpeed;
  FixedFrame = gif->FixedFrame;
  PaintBackground = gif->PaintBackground;
  PainterPriority = gif->PainterPriority;
  ReductionMethod = gif->ReductionMethod;
  ReductionDepth = gif->ReductionDepth;
  DitherKind = gif->DitherKind;
  EncoderKind = gif->EncoderKind;
  // Notifies listeners once, after every field has been copied.
  Changed();
}

bool TGIFImage::AssignTo(TGraphic& dest) const {
  // Only bitmaps can be filled; for any other target it returns false and the caller must fall
  // back.
  auto* raster = dynamic_cast<TBitmap*>(&dest);
  if (!raster) return false;
  TBitmap drawn;
  drawn.SetPixelFormat(TPixelFormat::pf24bit);
  drawn.SetSize(Width(), Height());
  // The image already drawn is preferred; otherwise the first frame is drawn. An empty picture
  // leaves a blank 24-bit bitmap of its size.
  if (FirstFrameDrawn()) {
    TCanvas canvas(drawn);
    DrawDrawnFirst(canvas, Rect(0, 0, Width(), Height()));
  } else if (!Empty()) {
    TCanvas canvas(drawn);
    DrawFrame(fImages[0], canvas, Rect(0, 0, Width(), Height()), false, true);
  }
  raster->Assign(drawn);
  return true;
}

}  // namespace kelprix
