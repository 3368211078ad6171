// Reading metafile headers and playing WMF and EMF records. Every field is
// read through TRecord, which refuses reads past the record; a record that is
// too short for what it claims is skipped, and the next one is played.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "metafile/metafile_p.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"

namespace kelprix::mf {

namespace {

// Thrown by TRecord when a read would pass the record's end; PlayWmf and PlayEmf catch it around
// each record, so only that record is dropped and the loop moves on by the record's declared size.
struct TShortRecord {};

// One record's bytes (after its size and type fields for WMF, whole for EMF).
class TRecord {
 public:
  // A view over bytes owned by the caller's file buffer, so the buffer must outlive every TRecord
  // made from it.
  explicit TRecord(std::span<const uint8_t> bytes) : fBytes(bytes) {}
  size_t Size() const { return fBytes.size(); }
  // Testing the offset first keeps `fBytes.size() - offset` from wrapping: with 10 bytes, Need(8,
  // 4) fails because 4 > 2, and Need(12, 0) fails on the offset alone.
  void Need(size_t offset, size_t count) const {
    if (offset > fBytes.size() || count > fBytes.size() - offset) throw TShortRecord{};
  }
  uint8_t U8(size_t at) const {
    Need(at, 1);
    return fBytes[at];
  }
  uint16_t U16(size_t at) const {
    Need(at, 2);
    // Little-endian: bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(fBytes[at] | fBytes[at + 1] << 8);
  }
  // Reinterprets the same two bytes as two's complement, so 0xFFFF reads as -1.
  int16_t S16(size_t at) const { return static_cast<int16_t>(U16(at)); }
  uint32_t U32(size_t at) const {
    Need(at, 4);
    return static_cast<uint32_t>(fBytes[at]) | static_cast<uint32_t>(fBytes[at + 1]) << 8 |
           static_cast<uint32_t>(fBytes[at + 2]) << 16 | static_cast<uint32_t>(fBytes[at + 3]) << 24;
  }
  int32_t S32(size_t at) const { return static_cast<int32_t>(U32(at)); }
  double F32(size_t at) const {
    // The four bytes are copied bit for bit into a float; NaN and infinities come back as 0 so
    // they cannot reach a transform or an angle.
    const uint32_t bits = U32(at);
    float f;
    std::memcpy(&f, &bits, 4);
    return std::isfinite(f) ? f : 0.0;
  }
  std::span<const uint8_t> Bytes(size_t at, size_t count) const {
    // The returned subspan points into the record's bytes; nothing is copied.
    Need(at, count);
    return fBytes.subspan(at, count);
  }
  // `count` items of `itemSize` bytes from `at`: checked before any is read.
  void NeedArray(size_t at, uint64_t count, size_t itemSize) const {
    // The count is compared with size / itemSize before any multiplication, so a huge 64-bit count
    // cannot wrap `count * itemSize`: with 100 bytes and 8-byte items, 13 items fail here.
    // itemSize must not be zero; callers pass 1, 2, 4, 8 or 16.
    if (count > fBytes.size() / itemSize) throw TShortRecord{};
    Need(at, static_cast<size_t>(count) * itemSize);
  }

 private:
  std::span<const uint8_t> fBytes;
};

// Sides are positive whole pixels: the absolute value is rounded and kept between 1 and 2^30, so
// -0.4 becomes 1 and a non-finite value also becomes 1.
int32_t ClampSide(double v) {
  if (!std::isfinite(v)) return 1;
  return static_cast<int32_t>(std::clamp(std::lround(std::fabs(v)), 1L, static_cast<long>(1) << 30));
}

// Keeps the aspect while bringing the longer side within the cap and the
// area within the pixel budget: a vector picture is drawn smaller rather than
// refused.
void CapSize(TMetafileInfo& info) {
  // Both limits act on one scale factor, so the aspect is kept; a picture already within both
  // returns unchanged and is never enlarged.
  double scale = 1;
  const int32_t longest = std::max(info.width, info.height);
  // A longer side of twice kMaxMetafileSide gives scale 0.5.
  if (longest > kMaxMetafileSide) scale = static_cast<double>(kMaxMetafileSide) / longest;
  // The area is measured after the side cap has been applied, so the pixel budget only shrinks
  // further what the side cap left.
  const double area = static_cast<double>(info.width) * info.height * scale * scale;
  // The square root turns an area ratio into a side ratio; the 0.999 margin keeps the rounding
  // below from pushing the area back over the budget.
  if (area > static_cast<double>(MaxPixels())) scale *= std::sqrt(static_cast<double>(MaxPixels()) / area) * 0.999;
  if (scale >= 1) return;
  // Rounded to nearest and never below 1, so a very thin picture keeps a one-pixel side.
  info.width = std::max(1, static_cast<int32_t>(std::floor(info.width * scale + 0.5)));
  info.height = std::max(1, static_cast<int32_t>(std::floor(info.height * scale + 0.5)));
}

// Compared with the first 32-bit word of the file to recognise the placeable header.
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
// The placeable header is 22 bytes; the standard WMF header that follows is 18 bytes, the nine
// words its header check demands.
constexpr size_t kPlaceableSize = 22;
constexpr size_t kWmfHeaderSize = 18;

// WMF functions.
enum : uint16_t {
  // Compared with the 16-bit function word at byte 4 of each WMF record.
  W_EOF = 0x0000,
  W_SAVEDC = 0x001E,
  W_REALIZEPALETTE = 0x0035,
  W_SETPALENTRIES = 0x0037,
  W_CREATEPALETTE = 0x00F7,
  W_SETBKMODE = 0x0102,
  W_SETMAPMODE = 0x0103,
  W_SETROP2 = 0x0104,
  W_SETRELABS = 0x0105,
  W_SETPOLYFILLMODE = 0x0106,
  W_SETSTRETCHBLTMODE = 0x0107,
  W_SETTEXTCHAREXTRA = 0x0108,
  W_RESTOREDC = 0x0127,
  W_INVERTREGION = 0x012A,
  W_PAINTREGION = 0x012B,
  W_SELECTCLIPREGION = 0x012C,
  W_SELECTOBJECT = 0x012D,
  W_SETTEXTALIGN = 0x012E,
  W_RESIZEPALETTE = 0x0139,
  W_DIBCREATEPATTERNBRUSH = 0x0142,
  W_SETLAYOUT = 0x0149,
  W_DELETEOBJECT = 0x01F0,
  W_CREATEPATTERNBRUSH = 0x01F9,
  W_SETBKCOLOR = 0x0201,
  W_SETTEXTCOLOR = 0x0209,
  W_SETTEXTJUSTIFICATION = 0x020A,
  W_SETWINDOWORG = 0x020B,
  W_SETWINDOWEXT = 0x020C,
  W_SETVIEWPORTORG = 0x020D,
  W_SETVIEWPORTEXT = 0x020E,
  W_OFFSETWINDOWORG = 0x020F,
  W_OFFSETVIEWPORTORG = 0x0211,
  W_LINETO = 0x0213,
  W_MOVETO = 0x0214,
  W_OFFSETCLIPRGN = 0x0220,
  W_FILLREGION = 0x0228,
  W_SETMAPPERFLAGS = 0x0231,
  W_SELECTPALETTE = 0x0234,
  W_CREATEPENINDIRECT = 0x02FA,
  W_CREATEFONTINDIRECT = 0x02FB,
  W_CREATEBRUSHINDIRECT = 0x02FC,
  W_POLYGON = 0x0324,
  W_POLYLINE = 0x0325,
  W_SCALEWINDOWEXT = 0x0410,
  W_SCALEVIEWPORTEXT = 0x0412,
  W_EXCLUDECLIPRECT = 0x0415,
  W_INTERSECTCLIPRECT = 0x0416,
  W_ELLIPSE = 0x0418,
  W_FLOODFILL = 0x0419,
  W_RECTANGLE = 0x041B,
  W_SETPIXEL = 0x041F,
  W_FRAMEREGION = 0x0429,
  W_ANIMATEPALETTE = 0x0436,
  W_TEXTOUT = 0x0521,
  W_POLYPOLYGON = 0x0538,
  W_EXTFLOODFILL = 0x0548,
  W_ROUNDRECT = 0x061C,
  W_PATBLT = 0x061D,
  W_ESCAPE = 0x0626,
  W_CREATEREGION = 0x06FF,
  W_ARC = 0x0817,
  W_PIE = 0x081A,
  W_CHORD = 0x0830,
  W_BITBLT = 0x0922,
  W_DIBBITBLT = 0x0940,
  W_EXTTEXTOUT = 0x0A32,
  W_STRETCHBLT = 0x0B23,
  W_DIBSTRETCHBLT = 0x0B41,
  W_SETDIBTODEV = 0x0D33,
  W_STRETCHDIB = 0x0F43,
};

// EMF record types.
enum : uint32_t {
  // Compared with the 32-bit type at byte 0 of each EMF record.
  E_HEADER = 1,
  E_POLYBEZIER = 2,
  E_POLYGON = 3,
  E_POLYLINE = 4,
  E_POLYBEZIERTO = 5,
  E_POLYLINETO = 6,
  E_POLYPOLYLINE = 7,
  E_POLYPOLYGON = 8,
  E_SETWINDOWEXTEX = 9,
  E_SETWINDOWORGEX = 10,
  E_SETVIEWPORTEXTEX = 11,
  E_SETVIEWPORTORGEX = 12,
  E_EOF = 14,
  E_SETPIXELV = 15,
  E_SETMAPMODE = 17,
  E_SETBKMODE = 18,
  E_SETPOLYFILLMODE = 19,
  E_SETROP2 = 20,
  E_SETTEXTALIGN = 22,
  E_SETTEXTCOLOR = 24,
  E_SETBKCOLOR = 25,
  E_OFFSETCLIPRGN = 26,
  E_MOVETOEX = 27,
  E_EXCLUDECLIPRECT = 29,
  E_INTERSECTCLIPRECT = 30,
  E_SCALEVIEWPORTEXTEX = 31,
  E_SCALEWINDOWEXTEX = 32,
  E_SAVEDC = 33,
  E_RESTOREDC = 34,
  E_SETWORLDTRANSFORM = 35,
  E_MODIFYWORLDTRANSFORM = 36,
  E_SELECTOBJECT = 37,
  E_CREATEPEN = 38,
  E_CREATEBRUSHINDIRECT = 39,
  E_DELETEOBJECT = 40,
  E_ANGLEARC = 41,
  E_ELLIPSE = 42,
  E_RECTANGLE = 43,
  E_ROUNDRECT = 44,
  E_ARC = 45,
  E_CHORD = 46,
  E_PIE = 47,
  E_CREATEPALETTE = 49,
  E_LINETO = 54,
  E_ARCTO = 55,
  E_POLYDRAW = 56,
  E_SETARCDIRECTION = 57,
  E_SETMITERLIMIT = 58,
  E_BEGINPATH = 59,
  E_ENDPATH = 60,
  E_CLOSEFIGURE = 61,
  E_FILLPATH = 62,
  E_STROKEANDFILLPATH = 63,
  E_STROKEPATH = 64,
  E_SELECTCLIPPATH = 67,
  E_ABORTPATH = 68,
  E_FILLRGN = 71,
  E_FRAMERGN = 72,
  E_PAINTRGN = 74,
  E_EXTSELECTCLIPRGN = 75,
  E_BITBLT = 76,
  E_STRETCHBLT = 77,
  E_SETDIBITSTODEVICE = 80,
  E_STRETCHDIBITS = 81,
  E_EXTCREATEFONTINDIRECTW = 82,
  E_EXTTEXTOUTA = 83,
  E_EXTTEXTOUTW = 84,
  E_POLYBEZIER16 = 85,
  E_POLYGON16 = 86,
  E_POLYLINE16 = 87,
  E_POLYBEZIERTO16 = 88,
  E_POLYLINETO16 = 89,
  E_POLYPOLYLINE16 = 90,
  E_POLYPOLYGON16 = 91,
  E_POLYDRAW16 = 92,
  E_CREATEMONOBRUSH = 93,
  E_CREATEDIBPATTERNBRUSHPT = 94,
  E_EXTCREATEPEN = 95,
  E_ALPHABLEND = 114,
};

// Source rectangles of DIBs count rows from the bottom of a bottom-up bitmap.
TRectD SourceRect(const TBitmap& bitmap, bool bottomUp, double x, double y, double w, double h) {
  // A bottom-up bitmap stores its last row first, so y counts from the bottom: height 100, y 10
  // and h 20 give rows 70 to 90.
  const double top = bottomUp ? bitmap.Height() - y - h : y;
  return {x, top, x + w, top + h};
}

// ---------------------------------------------------------------------------
// WMF.

TRectD WmfRect(const TRecord& r, size_t at) {  // bottom, right, top, left
  // Four signed 16-bit words; the word at `at + 6` becomes the rectangle's first field.
  return {static_cast<double>(r.S16(at + 6)), static_cast<double>(r.S16(at + 4)), static_cast<double>(r.S16(at + 2)),
          static_cast<double>(r.S16(at))};
}

std::vector<TPointD> WmfPoints(const TRecord& r, size_t at, uint64_t count) {
  // The count is checked before the vector is sized, so a count larger than the record throws
  // rather than allocating.
  r.NeedArray(at, count, 4);
  std::vector<TPointD> points(static_cast<size_t>(count));
  // Each point is 4 bytes: x, then y.
  for (size_t i = 0; i < points.size(); ++i) points[i] = {double(r.S16(at + i * 4)), double(r.S16(at + i * 4 + 2))};
  return points;
}

TRegion WmfRegion(const TRecord& r) {
  // nextInChain, objectType, objectCount(4), regionSize, scanCount, maxScan,
  // bounding box (8), then the scans.
  TRegion region;
  // Scan count at offset 10; the first scan starts at 22.
  const uint16_t scans = r.U16(10);
  size_t at = 22;
  for (uint16_t s = 0; s < scans; ++s) {
    // Each scan holds its word count, top, bottom, then pairs of left and right x values, then a
    // trailing word.
    const uint16_t count = r.U16(at);
    const double top = r.S16(at + 2), bottom = r.S16(at + 4);
    r.NeedArray(at + 6, count / 2, 4);
    // The pairs give one rectangle each across the scan's top-to-bottom band; an odd count leaves
    // its last word unread.
    for (uint16_t i = 0; i + 1 < count; i += 2)
      region.rects.push_back({double(r.S16(at + 6 + i * 2)), top, double(r.S16(at + 8 + i * 2)), bottom});
    // A scan with count 4 takes 6 + 8 + 2 = 16 bytes, so the next scan begins 16 bytes on.
    at += 6 + size_t{count} * 2 + 2;
  }
  return region;
}

TFont WmfFont(const TRecord& r) {
  TFont f;
  f.height = r.S16(0);
  f.width = r.S16(2);
  f.escapement = r.S16(4);
  f.weight = r.S16(8);
  // Each of these four flags is one byte, and any nonzero value counts as set.
  f.italic = r.U8(10) != 0;
  f.underline = r.U8(11) != 0;
  f.strikeOut = r.U8(12) != 0;
  f.charset = r.U8(13);
  // The face name takes at most 32 bytes from offset 18, fewer when the record ends sooner.
  const size_t nameLength = std::min<size_t>(32, r.Size() > 18 ? r.Size() - 18 : 0);
  const std::span<const uint8_t> name = r.Bytes(18, nameLength);
  // The name ends at its first zero byte; each byte becomes one char unchanged.
  for (const uint8_t c : name) {
    if (c == 0) break;
    f.face += static_cast<char>(c);
  }
  return f;
}

// Turns one WMF record at a time into calls on the shared TGdiPlayer, which holds the drawing
// state across records.
class TWmfPlayer {
 public:
  TWmfPlayer(TGdiPlayer& gdi) : fGdi(gdi) {}

  void Play(uint16_t function, const TRecord& r);

 private:
  void Blit(const TRecord& r, uint16_t function);
  TGdiPlayer& fGdi;
};

void TWmfPlayer::Blit(const TRecord& r, uint16_t function) {
  // The 32-bit raster operation leads both records.
  const uint32_t rop = r.U32(0);
  // Records without a bitmap carry one more word before the destination.
  if (function == W_DIBBITBLT) {
    // The record's size alone decides between the two layouts: 18 bytes or fewer means no bitmap,
    // and the destination then starts two bytes later.
    const bool noBitmap = r.Size() <= 18;
    const size_t d = noBitmap ? 8 : 6;
    const double h = r.S16(d), w = r.S16(d + 2), y = r.S16(d + 4), x = r.S16(d + 6);
    if (noBitmap) {
      fGdi.PatBlt({x, y, x + w, y + h}, rop);
      return;
    }
    const double ySrc = r.S16(4), xSrc = r.S16(6);
    bool bottomUp = true;
    // The DIB's header and bits run together from `d + 8` to the record's end, so the separate
    // bits span is left empty; DecodeDib reports the row order through `bottomUp`.
    const auto bitmap = DecodeDib(r.Bytes(d + 8, r.Size() - d - 8), {}, &bottomUp);
    // A DIB that fails to decode draws nothing.
    if (bitmap) fGdi.Bitmap({x, y, x + w, y + h}, SourceRect(*bitmap, bottomUp, xSrc, ySrc, w, h), *bitmap, rop);
    return;
  }
  // DIBSTRETCHBLT
  const bool noBitmap = r.Size() <= 22;
  // The source size and origin sit at the same offsets in both layouts, so they are read before
  // the layout is chosen.
  const double sh = r.S16(4), sw = r.S16(6), ySrc = r.S16(8), xSrc = r.S16(10);
  const size_t d = noBitmap ? 14 : 12;
  const double h = r.S16(d), w = r.S16(d + 2), y = r.S16(d + 4), x = r.S16(d + 6);
  if (noBitmap) {
    fGdi.PatBlt({x, y, x + w, y + h}, rop);
    return;
  }
  bool bottomUp = true;
  const auto bitmap = DecodeDib(r.Bytes(d + 8, r.Size() - d - 8), {}, &bottomUp);
  // The destination is scaled from the source's own width and height, unlike the DIBBITBLT case,
  // which uses the destination size for both.
  if (bitmap) fGdi.Bitmap({x, y, x + w, y + h}, SourceRect(*bitmap, bottomUp, xSrc, ySrc, sw, sh), *bitmap, rop);
}

// WMF stores a record's parameters last-first, so the word at offset 2 is passed before the word
// at 0 in the two-value calls below.
void TWmfPlayer::Play(uint16_t function, const TRecord& r) {
  switch (function) {
    case W_SETBKCOLOR:
      fGdi.SetBkColor(r.U32(0));
      break;
    case W_SETBKMODE:
      fGdi.SetBkMode(r.S16(0));
      break;
    case W_SETMAPMODE:
      fGdi.SetMapMode(r.S16(0));
      break;
    case W_SETROP2:
      fGdi.SetRop2(r.S16(0));
      break;
    case W_SETPOLYFILLMODE:
      fGdi.SetPolyFillMode(r.S16(0));
      break;
    case W_SETTEXTCHAREXTRA:
      fGdi.SetTextCharExtra(r.S16(0));
      break;
    case W_SETTEXTCOLOR:
      fGdi.SetTextColor(r.U32(0));
      break;
    case W_SETTEXTALIGN:
      fGdi.SetTextAlign(r.U16(0));
      break;
    case W_SETWINDOWORG:
      fGdi.SetWindowOrg(r.S16(2), r.S16(0));
      break;
    case W_SETWINDOWEXT:
      fGdi.SetWindowExt(r.S16(2), r.S16(0));
      break;
    case W_OFFSETWINDOWORG:
      fGdi.OffsetWindowOrg(r.S16(2), r.S16(0));
      break;
    case W_SCALEWINDOWEXT:
      // Four words read from offset 6 down to 0, matching the same last-first order.
      fGdi.ScaleWindowExt(r.S16(6), r.S16(4), r.S16(2), r.S16(0));
      break;
    case W_SETVIEWPORTORG:
    case W_SETVIEWPORTEXT:
    case W_OFFSETVIEWPORTORG:
    case W_SCALEVIEWPORTEXT:
      // The viewport is the picture we draw: the file's device is not ours.
      break;
    case W_MOVETO:
      fGdi.MoveTo(r.S16(2), r.S16(0));
      break;
    case W_LINETO:
      fGdi.LineTo(r.S16(2), r.S16(0));
      break;
    case W_EXCLUDECLIPRECT:
      fGdi.ExcludeClipRect(WmfRect(r, 0));
      break;
    case W_INTERSECTCLIPRECT:
      fGdi.IntersectClipRect(WmfRect(r, 0));
      break;
    case W_OFFSETCLIPRGN:
      fGdi.OffsetClipRegion(r.S16(2), r.S16(0));
      break;
    case W_ARC:
    case W_PIE:
    case W_CHORD: {
      // The end point comes first in the record, then the start point, then the bounding rectangle
      // from offset 8.
      const TPointD end{double(r.S16(2)), double(r.S16(0))}, start{double(r.S16(6)), double(r.S16(4))};
      const auto kind = function == W_ARC   ? TGdiPlayer::TArcKind::akArc
                        : function == W_PIE ? TGdiPlayer::TArcKind::akPie
                                            : TGdiPlayer::TArcKind::akChord;
      fGdi.Arc(kind, WmfRect(r, 8), start, end);
      break;
    }
    case W_ELLIPSE:
      fGdi.Ellipse(WmfRect(r, 0));
      break;
    case W_RECTANGLE:
      fGdi.Rectangle(WmfRect(r, 0));
      break;
    case W_ROUNDRECT:
      // The corner size sits before the rectangle, at offsets 2 and 0.
      fGdi.RoundRect(WmfRect(r, 4), r.S16(2), r.S16(0));
      break;
    case W_PATBLT: {
      // After the 32-bit raster operation at 0: height, width, y and x.
      const double h = r.S16(4), w = r.S16(6), y = r.S16(8), x = r.S16(10);
      fGdi.PatBlt({x, y, x + w, y + h}, r.U32(0));
      break;
    }
    case W_SAVEDC:
      fGdi.SaveDC();
      break;
    case W_RESTOREDC:
      fGdi.RestoreDC(r.S16(0));
      break;
    case W_SETPIXEL:
      // The 32-bit colour at 0 comes first, then y at 4 and x at 6.
      fGdi.SetPixel(r.S16(6), r.S16(4), r.U32(0));
      break;
    case W_TEXTOUT: {
      const uint16_t count = r.U16(0);
      // The string is padded to an even length: 5 characters take 6 bytes, so y is read at 8 and x
      // at 10.
      const size_t padded = (size_t{count} + 1) & ~size_t{1};
      const std::span<const uint8_t> text = r.Bytes(2, count);
      const double y = r.S16(2 + padded), x = r.S16(4 + padded);
      // Plain text: no advances, no options and no clipping rectangle.
      fGdi.Text(x, y, DecodeAnsi(text, 0), {}, 0, nullptr);
      break;
    }
    case W_EXTTEXTOUT: {
      const double y = r.S16(0), x = r.S16(2);
      const uint16_t count = r.U16(4), options = r.U16(6);
      size_t at = 8;
      TRectD rect;
      // The rectangle is present only when one of the option bits in the mask 6 is set, and it
      // shifts the text 8 bytes further on.
      const bool hasRect = (options & 6) != 0;
      if (hasRect) {
        rect = {double(r.S16(8)), double(r.S16(10)), double(r.S16(12)), double(r.S16(14))};
        at += 8;
      }
      const std::span<const uint8_t> text = r.Bytes(at, count);
      // Skips the even-padded string: with 3 characters and no rectangle the text is at 8..10 and
      // the advances start at 12.
      at += (size_t{count} + 1) & ~size_t{1};
      std::vector<double> dx;
      // Advances are used only when a full array of 16-bit values fits; otherwise dx stays empty
      // and the GDI player is given no advances.
      if (r.Size() >= at + size_t{count} * 2)
        for (uint16_t i = 0; i < count; ++i) dx.push_back(r.S16(at + i * 2u));
      fGdi.Text(x, y, DecodeAnsi(text, 0), dx, options, hasRect ? &rect : nullptr);
      break;
    }
    case W_POLYGON:
    case W_POLYLINE: {
      // Point count at 0, points from 2.
      const auto points = WmfPoints(r, 2, r.U16(0));
      if (function == W_POLYGON)
        fGdi.Polygon(points);
      else
        fGdi.Polyline(points);
      break;
    }
    case W_POLYPOLYGON: {
      const uint16_t polys = r.U16(0);
      // Checks the per-polygon count array before any count is read.
      r.NeedArray(2, polys, 2);
      std::vector<uint32_t> counts(polys);
      uint64_t total = 0;
      // The sum is 64-bit, so even 65535 counts of 65535 points cannot wrap; WmfPoints then checks
      // that this many points fit after the counts.
      for (uint16_t i = 0; i < polys; ++i) total += counts[i] = r.U16(2 + i * 2u);
      fGdi.PolyPolygon(WmfPoints(r, 2 + size_t{polys} * 2, total), counts);
      break;
    }
    case W_SELECTOBJECT:
      fGdi.SelectObject(r.U16(0));
      break;
    case W_DELETEOBJECT:
      fGdi.DeleteObject(r.U16(0));
      break;
    case W_CREATEPENINDIRECT: {
      TObject o;
      o.kind = TObjectKind::okPen;
      // Style at 0 and width at 2; the 16-bit word at 4 is not read; colour at 6.
      o.pen.style = r.U16(0);
      // The sign is dropped; a zero width marks the pen cosmetic.
      o.pen.width = std::abs(r.S16(2));
      o.pen.cosmetic = o.pen.width == 0;
      o.pen.color = ColorFromRef(r.U32(6));
      // WMF creation records carry no index, so placing the object is left to AddObject, while the
      // EMF cases name the slot through SetObject.
      fGdi.AddObject(std::move(o));
      break;
    }
    case W_CREATEBRUSHINDIRECT: {
      TObject o;
      o.kind = TObjectKind::okBrush;
      o.brush.style = r.U16(0);
      o.brush.color = ColorFromRef(r.U32(2));
      o.brush.hatch = r.U16(6);
      if (o.brush.style != 0 && o.brush.style != 2) o.brush.style = 1;  // patterns need a bitmap: none
      fGdi.AddObject(std::move(o));
      break;
    }
    case W_DIBCREATEPATTERNBRUSH: {
      TObject o;
      o.kind = TObjectKind::okBrush;
      // Style 3 is the pattern style; it falls back to 1 below if the DIB cannot be decoded.
      o.brush.style = 3;
      // The DIB follows a 4-byte prefix; the min keeps the length from wrapping on a shorter
      // record.
      auto bitmap = DecodeDib(r.Bytes(4, r.Size() - std::min<size_t>(4, r.Size())), {});
      if (bitmap)
        o.brush.pattern = std::shared_ptr<TBitmap>(std::move(bitmap));
      else
        o.brush.style = 1;
      fGdi.AddObject(std::move(o));
      break;
    }
    case W_CREATEFONTINDIRECT: {
      TObject o;
      o.kind = TObjectKind::okFont;
      o.font = WmfFont(r);
      fGdi.AddObject(std::move(o));
      break;
    }
    case W_CREATEPALETTE:
    case W_CREATEPATTERNBRUSH: {
      // Objects we do not draw with still take their slot in the table.
      TObject o;
      o.kind = function == W_CREATEPALETTE ? TObjectKind::okPalette : TObjectKind::okBrush;
      // Set for both kinds, so a brush made here draws nothing.
      o.brush.style = 1;
      fGdi.AddObject(std::move(o));
      break;
    }
    case W_CREATEREGION: {
      TObject o;
      o.kind = TObjectKind::okRegion;
      o.region = WmfRegion(r);
      fGdi.AddObject(std::move(o));
      break;
    }
    case W_FILLREGION: {
      // Region index at 0 and brush index at 2; a missing object or one of the wrong kind draws
      // nothing.
      const TObject* region = fGdi.Object(r.U16(0));
      const TObject* brush = fGdi.Object(r.U16(2));
      if (region && brush && region->kind == TObjectKind::okRegion && brush->kind == TObjectKind::okBrush)
        fGdi.FillRegion(region->region, brush->brush);
      break;
    }
    case W_PAINTREGION: {
      const TObject* region = fGdi.Object(r.U16(0));
      if (region && region->kind == TObjectKind::okRegion) fGdi.PaintRegion(region->region);
      break;
    }
    case W_FRAMEREGION: {
      const TObject* region = fGdi.Object(r.U16(0));
      const TObject* brush = fGdi.Object(r.U16(2));
      if (region && brush && region->kind == TObjectKind::okRegion && brush->kind == TObjectKind::okBrush)
        fGdi.FrameRegion(region->region, brush->brush, r.S16(6), r.S16(4));
      break;
    }
    case W_SELECTCLIPREGION: {
      const TObject* region = fGdi.Object(r.U16(0));
      // The mode value 5 is always passed; a missing or non-region object selects no region.
      fGdi.SelectClipRegion(region && region->kind == TObjectKind::okRegion ? &region->region : nullptr, 5);
      break;
    }
    case W_DIBBITBLT:
    case W_DIBSTRETCHBLT:
      Blit(r, function);
      break;
    case W_STRETCHDIB: {
      // Source height, width, y and x at 6..12 and destination height, width, y and x at 14..20;
      // the 16-bit word at 4 is not read, and the DIB starts at 22.
      const uint32_t rop = r.U32(0);
      const double sh = r.S16(6), sw = r.S16(8), ySrc = r.S16(10), xSrc = r.S16(12);
      const double h = r.S16(14), w = r.S16(16), y = r.S16(18), x = r.S16(20);
      bool bottomUp = true;
      const auto bitmap = DecodeDib(r.Bytes(22, r.Size() - std::min<size_t>(22, r.Size())), {}, &bottomUp);
      if (bitmap) fGdi.Bitmap({x, y, x + w, y + h}, SourceRect(*bitmap, bottomUp, xSrc, ySrc, sw, sh), *bitmap, rop);
      break;
    }
    case W_SETDIBTODEV: {
      // The destination takes the source's size, so no scaling happens, and the copy always uses
      // kRopSrcCopy.
      const double yDib = r.S16(6), xDib = r.S16(8), h = r.S16(10), w = r.S16(12), y = r.S16(14), x = r.S16(16);
      bool bottomUp = true;
      const auto bitmap = DecodeDib(r.Bytes(18, r.Size() - std::min<size_t>(18, r.Size())), {}, &bottomUp);
      if (bitmap)
        fGdi.Bitmap({x, y, x + w, y + h}, SourceRect(*bitmap, bottomUp, xDib, yDib, w, h), *bitmap, kRopSrcCopy);
      break;
    }
    default:
      break;  // not drawn, or unknown: skipped
  }
}

// ---------------------------------------------------------------------------
// EMF.

TRectD EmfRect(const TRecord& r, size_t at) {
  // Four signed 32-bit values, in the order they are stored.
  return {double(r.S32(at)), double(r.S32(at + 4)), double(r.S32(at + 8)), double(r.S32(at + 12))};
}

std::vector<TPointD> EmfPoints(const TRecord& r, size_t at, uint64_t count, bool small) {
  // 16-bit variants store each point in 4 bytes, the others in 8.
  const size_t item = small ? 4 : 8;
  // Checked before allocation, as in WmfPoints.
  r.NeedArray(at, count, item);
  std::vector<TPointD> points(static_cast<size_t>(count));
  for (size_t i = 0; i < points.size(); ++i)
    points[i] = small ? TPointD{double(r.S16(at + i * 4)), double(r.S16(at + i * 4 + 2))}
                      : TPointD{double(r.S32(at + i * 8)), double(r.S32(at + i * 8 + 4))};
  return points;
}

// RGNDATA: header (size, type, count, rgnSize, bounds) then count rectangles.
TRegion EmfRegion(const TRecord& r, size_t at, uint32_t size) {
  // These rectangles are marked as device units.
  TRegion region;
  region.deviceUnits = true;
  // At least the 32-byte header must be present, and the whole declared size too.
  r.Need(at, std::max<uint32_t>(size, 32));
  const uint32_t count = r.U32(at + 8);
  // The rectangles start right after the 32-byte header, 16 bytes each.
  r.NeedArray(at + 32, count, 16);
  // The rectangles must also fit the declared data size: a size of 48 holds one rectangle, so a
  // count of 2, needing 64 bytes, throws.
  if (uint64_t{count} * 16 + 32 > size) throw TShortRecord{};
  for (uint32_t i = 0; i < count; ++i) region.rects.push_back(EmfRect(r, at + 32 + size_t{i} * 16));
  return region;
}

cairo_matrix_t EmfXform(const TRecord& r, size_t at) {
  cairo_matrix_t m;
  // Six floats, each passed through F32, so a non-finite entry becomes 0.
  cairo_matrix_init(&m, r.F32(at), r.F32(at + 4), r.F32(at + 8), r.F32(at + 12), r.F32(at + 16), r.F32(at + 20));
  return m;
}

// A bitmap given by offset and size of its header and bits within the record.
std::unique_ptr<TBitmap> EmfDib(const TRecord& r, size_t offsets, bool* bottomUp) {
  // Offsets are from the start of the whole EMF record, since TRecord holds it from its type field
  // on.
  const uint32_t offBmi = r.U32(offsets), cbBmi = r.U32(offsets + 4);
  const uint32_t offBits = r.U32(offsets + 8), cbBits = r.U32(offsets + 12);
  // A zero-size header or bits block means there is no bitmap; Bytes throws if either range leaves
  // the record.
  if (cbBmi == 0 || cbBits == 0) return nullptr;
  return DecodeDib(r.Bytes(offBmi, cbBmi), r.Bytes(offBits, cbBits), bottomUp);
}

// A brush of the object table, or a stock brush (high bit set).
bool BrushOf(const TGdiPlayer& gdi, uint32_t index, TBrush& out) {
  // With the high bit set, the low 31 bits name a stock brush instead of a table slot.
  if (index & 0x80000000u) {
    static const uint32_t kGrays[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
    const uint32_t stock = index & 0x7FFFFFFFu;
    // Stock values 0 to 4 pick from the colour table, 5 gives style 1, 18 gives a solid brush of
    // colour {1, 1, 1}, and any other value is refused.
    if (stock <= 4)
      out = TBrush{0, ColorFromRef(kGrays[stock]), 0, nullptr};
    else if (stock == 5)
      out = TBrush{1, {}, 0, nullptr};
    else if (stock == 18)
      out = TBrush{0, {1, 1, 1}, 0, nullptr};
    else
      return false;
    return true;
  }
  const TObject* o = gdi.Object(index);
  // A free slot or a non-brush object is refused, and the caller then draws nothing.
  if (!o || o->kind != TObjectKind::okBrush) return false;
  out = o->brush;
  return true;
}

// Turns EMF records into TGdiPlayer calls; offsets include the record's 8-byte type and size, so
// parameters start at 8.
class TEmfPlayer {
 public:
  TEmfPlayer(TGdiPlayer& gdi) : fGdi(gdi) {}
  // False at the end-of-file record.
  bool Play(uint32_t type, const TRecord& r);

 private:
  void Poly(uint32_t type, const TRecord& r);
  void PolyPoly(uint32_t type, const TRecord& r);
  void Text(uint32_t type, const TRecord& r);
  void Blit(uint32_t type, const TRecord& r);
  TGdiPlayer& fGdi;
};

void TEmfPlayer::Poly(uint32_t type, const TRecord& r) {
  // The bounds at 8..23 are skipped; the count is at 24 and the points at 28.
  const bool small = type >= E_POLYBEZIER16 && type <= E_POLYDRAW16;
  const uint32_t count = r.U32(24);
  const auto points = EmfPoints(r, 28, count, small);
  // 16-bit types are mapped onto their 32-bit twins by shifting the type: E_POLYLINE16 (87)
  // becomes 87 - 85 + 2 = 4, which is E_POLYLINE. Anything else falls to default and draws
  // nothing.
  switch (small ? type - E_POLYBEZIER16 + E_POLYBEZIER : type) {
    case E_POLYBEZIER:
      fGdi.PolyBezier(points);
      break;
    case E_POLYGON:
      fGdi.Polygon(points);
      break;
    case E_POLYLINE:
      fGdi.Polyline(points);
      break;
    case E_POLYBEZIERTO:
      fGdi.PolyBezierTo(points);
      break;
    case E_POLYLINETO:
      fGdi.PolylineTo(points);
      break;
    default:
      break;
  }
}

void TEmfPlayer::PolyPoly(uint32_t type, const TRecord& r) {
  const bool small = type == E_POLYPOLYLINE16 || type == E_POLYPOLYGON16;
  // Polygon count at 24, total point count at 28, per-polygon counts from 32, then the points.
  const uint32_t polys = r.U32(24), total = r.U32(28);
  r.NeedArray(32, polys, 4);
  std::vector<uint32_t> counts(polys);
  uint64_t sum = 0;
  // Summed in 64 bits so 32-bit counts cannot wrap the total.
  for (uint32_t i = 0; i < polys; ++i) sum += counts[i] = r.U32(32 + size_t{i} * 4);
  // The counts may add up to less than the declared total, never more.
  if (sum > total) throw TShortRecord{};
  // Two polygons put the points at 32 + 8 = 40; EmfPoints checks that `total` points fit there.
  const auto points = EmfPoints(r, 32 + size_t{polys} * 4, total, small);
  if (type == E_POLYPOLYGON || type == E_POLYPOLYGON16)
    fGdi.PolyPolygon(points, counts);
  else
    fGdi.PolyPolyline(points, counts);
}

void TEmfPlayer::Text(uint32_t type, const TRecord& r) {
  // The bounds and fields before offset 36 are not read; the reference point is at 36 and 40.
  const double x = r.S32(36), y = r.S32(40);
  const uint32_t count = r.U32(44), offString = r.U32(48), options = r.U32(52);
  const TRectD rect = EmfRect(r, 56);
  const uint32_t offDx = r.U32(72);
  const bool wide = type == E_EXTTEXTOUTW;
  // Checks the string fits before the byte count is multiplied and read; offString counts from the
  // record's start.
  r.NeedArray(offString, count, wide ? 2 : 1);
  const std::span<const uint8_t> bytes = r.Bytes(offString, size_t{count} * (wide ? 2 : 1));
  std::vector<double> dx;
  // With this flag each advance entry is 8 bytes; only the first value of each entry is kept.
  const size_t step = (options & 0x2000) ? 8 : 4;  // ETO_PDY: x and y advances
  // Advances are read only when the whole array fits: 3 characters with step 8 need 24 bytes from
  // offDx, or dx stays empty.
  if (offDx != 0 && count > 0 && offDx <= r.Size() && (r.Size() - offDx) / step >= count)
    for (uint32_t i = 0; i < count; ++i) dx.push_back(r.S32(offDx + size_t{i} * step));
  fGdi.Text(x, y, wide ? DecodeUtf16(bytes) : DecodeAnsi(bytes, 0), dx, options, &rect);
}

void TEmfPlayer::Blit(uint32_t type, const TRecord& r) {
  bool bottomUp = true;
  if (type == E_STRETCHDIBITS || type == E_SETDIBITSTODEVICE) {
    // Destination origin, source origin and source size come first, then the four DIB offsets at
    // 48.
    const double x = r.S32(24), y = r.S32(28), xSrc = r.S32(32), ySrc = r.S32(36);
    const double cxSrc = r.S32(40), cySrc = r.S32(44);
    const auto bitmap = EmfDib(r, 48, &bottomUp);
    if (!bitmap) return;
    if (type == E_STRETCHDIBITS) {
      const uint32_t rop = r.U32(68);
      const double cx = r.S32(72), cy = r.S32(76);
      // The destination size at 72 and 76 lets the source be stretched.
      fGdi.Bitmap({x, y, x + cx, y + cy}, SourceRect(*bitmap, bottomUp, xSrc, ySrc, cxSrc, cySrc), *bitmap, rop);
    } else {
      // No destination size is stored, so the source size is used for both, copied with
      // kRopSrcCopy.
      fGdi.Bitmap({x, y, x + cxSrc, y + cySrc}, SourceRect(*bitmap, bottomUp, xSrc, ySrc, cxSrc, cySrc), *bitmap,
                  kRopSrcCopy);
    }
    return;
  }
  // BITBLT, STRETCHBLT, ALPHABLEND: destination, operation, source origin,
  // source transform, colour, usage, bitmap; STRETCHBLT adds the source size.
  const double x = r.S32(24), y = r.S32(28), cx = r.S32(32), cy = r.S32(36);
  // The source offsets block lies at 84..99, so a record shorter than 100 bytes, or one with a
  // zero header size at 88, carries no bitmap and becomes a pattern fill.
  const uint32_t rop = r.U32(40);
  const double xSrc = r.S32(44), ySrc = r.S32(48);
  if (r.Size() < 100 || r.U32(88) == 0) {
    fGdi.PatBlt({x, y, x + cx, y + cy}, rop);
    return;
  }
  const auto bitmap = EmfDib(r, 84, &bottomUp);
  if (!bitmap) return;
  double cxSrc = cx, cySrc = cy;
  // Only BITBLT uses the destination size as the source size; the others read it at 100 and 104.
  if (type != E_BITBLT) cxSrc = r.S32(100), cySrc = r.S32(104);
  // The source is addressed top-down here, whatever the bitmap's row order.
  fGdi.Bitmap({x, y, x + cx, y + cy}, {xSrc, ySrc, xSrc + cxSrc, ySrc + cySrc}, *bitmap,
              type == E_ALPHABLEND ? kRopSrcCopy : rop);
}

// Returns true for every record it does not recognise, so unknown types are stepped over instead
// of ending playback.
bool TEmfPlayer::Play(uint32_t type, const TRecord& r) {
  switch (type) {
    case E_EOF:
      return false;
    case E_POLYBEZIER:
    case E_POLYGON:
    case E_POLYLINE:
    case E_POLYBEZIERTO:
    case E_POLYLINETO:
    case E_POLYBEZIER16:
    case E_POLYGON16:
    case E_POLYLINE16:
    case E_POLYBEZIERTO16:
    case E_POLYLINETO16:
      Poly(type, r);
      break;
    case E_POLYPOLYLINE:
    case E_POLYPOLYGON:
    case E_POLYPOLYLINE16:
    case E_POLYPOLYGON16:
      PolyPoly(type, r);
      break;
    case E_POLYDRAW:
    case E_POLYDRAW16: {
      const uint32_t count = r.U32(24);
      const bool small = type == E_POLYDRAW16;
      const auto points = EmfPoints(r, 28, count, small);
      // One type byte per point follows the points; EmfPoints already checked the count, so the
      // offset cannot overflow.
      const std::span<const uint8_t> types = r.Bytes(28 + size_t{count} * (small ? 4 : 8), count);
      fGdi.PolyDraw(points, types);
      break;
    }
    case E_SETWINDOWEXTEX:
      // Unlike WMF, EMF stores x before y.
      fGdi.SetWindowExt(r.S32(8), r.S32(12));
      break;
    case E_SETWINDOWORGEX:
      fGdi.SetWindowOrg(r.S32(8), r.S32(12));
      break;
    case E_SETVIEWPORTEXTEX:
      fGdi.SetViewportExt(r.S32(8), r.S32(12));
      break;
    case E_SETVIEWPORTORGEX:
      fGdi.SetViewportOrg(r.S32(8), r.S32(12));
      break;
    case E_SCALEVIEWPORTEXTEX:
      fGdi.ScaleViewportExt(r.S32(8), r.S32(12), r.S32(16), r.S32(20));
      break;
    case E_SCALEWINDOWEXTEX:
      fGdi.ScaleWindowExt(r.S32(8), r.S32(12), r.S32(16), r.S32(20));
      break;
    case E_SETPIXELV:
      fGdi.SetPixel(r.S32(8), r.S32(12), r.U32(16));
      break;
    case E_SETMAPMODE:
      fGdi.SetMapMode(static_cast<int>(r.U32(8)));
      break;
    case E_SETBKMODE:
      fGdi.SetBkMode(static_cast<int>(r.U32(8)));
      break;
    case E_SETPOLYFILLMODE:
      fGdi.SetPolyFillMode(static_cast<int>(r.U32(8)));
      break;
    case E_SETROP2:
      fGdi.SetRop2(static_cast<int>(r.U32(8)));
      break;
    case E_SETTEXTALIGN:
      fGdi.SetTextAlign(r.U32(8));
      break;
    case E_SETTEXTCOLOR:
      fGdi.SetTextColor(r.U32(8));
      break;
    case E_SETBKCOLOR:
      fGdi.SetBkColor(r.U32(8));
      break;
    case E_OFFSETCLIPRGN:
      fGdi.OffsetClipRegion(r.S32(8), r.S32(12));
      break;
    case E_MOVETOEX:
      fGdi.MoveTo(r.S32(8), r.S32(12));
      break;
    case E_LINETO:
      fGdi.LineTo(r.S32(8), r.S32(12));
      break;
    case E_EXCLUDECLIPRECT:
      fGdi.ExcludeClipRect(EmfRect(r, 8));
      break;
    case E_INTERSECTCLIPRECT:
      fGdi.IntersectClipRect(EmfRect(r, 8));
      break;
    case E_SAVEDC:
      fGdi.SaveDC();
      break;
    case E_RESTOREDC:
      fGdi.RestoreDC(r.S32(8));
      break;
    case E_SETWORLDTRANSFORM:
      fGdi.SetWorldTransform(EmfXform(r, 8));
      break;
    case E_MODIFYWORLDTRANSFORM:
      // The mode follows the six floats at 8..31.
      fGdi.ModifyWorldTransform(EmfXform(r, 8), r.U32(32));
      break;
    case E_SELECTOBJECT:
      fGdi.SelectObject(r.U32(8));
      break;
    case E_DELETEOBJECT:
      fGdi.DeleteObject(r.U32(8));
      break;
    case E_CREATEPEN: {
      TObject o;
      o.kind = TObjectKind::okPen;
      // Slot index at 8, style 12, width 16, colour 24; the value at 20 is not read.
      o.pen.style = r.U32(12);
      o.pen.width = std::abs(r.S32(16));
      o.pen.cosmetic = o.pen.width == 0;
      o.pen.color = ColorFromRef(r.U32(24));
      // The record names its own slot, and SetObject places the pen there.
      fGdi.SetObject(r.U32(8), std::move(o));
      break;
    }
    case E_EXTCREATEPEN: {
      TObject o;
      o.kind = TObjectKind::okPen;
      const uint32_t style = r.U32(28);
      o.pen.style = style;
      // Without the geometric bit the pen is cosmetic and its width is forced to 0; otherwise the
      // width at 32 is used.
      o.pen.cosmetic = (style & 0x00010000u) == 0;  // PS_GEOMETRIC
      o.pen.width = o.pen.cosmetic ? 0 : r.U32(32);
      o.pen.color = ColorFromRef(r.U32(40));
      if (r.U32(36) == 1) o.pen.style = (style & ~0x0Fu) | 5;  // a hollow brush draws nothing
      const uint32_t entries = r.U32(48);
      // The dash list at 52 is read only for style value 7 with at most 16 entries; a longer list
      // leaves userDashes empty.
      if ((style & 0x0F) == 7 && entries <= 16) {
        r.NeedArray(52, entries, 4);
        for (uint32_t i = 0; i < entries; ++i) o.pen.userDashes.push_back(r.U32(52 + size_t{i} * 4));
      }
      fGdi.SetObject(r.U32(8), std::move(o));
      break;
    }
    case E_CREATEBRUSHINDIRECT: {
      TObject o;
      o.kind = TObjectKind::okBrush;
      o.brush.style = r.U32(12);
      o.brush.color = ColorFromRef(r.U32(16));
      o.brush.hatch = r.U32(20);
      // The same reduction as the WMF brush: styles other than 0 and 2 become 1.
      if (o.brush.style != 0 && o.brush.style != 2) o.brush.style = 1;
      fGdi.SetObject(r.U32(8), std::move(o));
      break;
    }
    case E_CREATEMONOBRUSH:
    case E_CREATEDIBPATTERNBRUSHPT: {
      TObject o;
      o.kind = TObjectKind::okBrush;
      o.brush.style = 3;
      // The DIB offsets start at 16; row order is not asked for here.
      auto bitmap = EmfDib(r, 16, nullptr);
      if (bitmap)
        o.brush.pattern = std::shared_ptr<TBitmap>(std::move(bitmap));
      else
        o.brush.style = 1;
      fGdi.SetObject(r.U32(8), std::move(o));
      break;
    }
    case E_CREATEPALETTE: {
      TObject o;
      o.kind = TObjectKind::okPalette;
      fGdi.SetObject(r.U32(8), std::move(o));
      break;
    }
    case E_EXTCREATEFONTINDIRECTW: {
      TObject o;
      o.kind = TObjectKind::okFont;
      // Height 12, width 16, escapement 20, weight 28; the value at 24 is skipped; the four flag
      // bytes follow at 32.
      o.font.height = r.S32(12);
      o.font.width = r.S32(16);
      o.font.escapement = r.S32(20);
      o.font.weight = r.S32(28);
      o.font.italic = r.U8(32) != 0;
      o.font.underline = r.U8(33) != 0;
      o.font.strikeOut = r.U8(34) != 0;
      o.font.charset = r.U8(35);
      // Up to 64 bytes of UTF-16 name from 40; only characters below 0x80 are kept, and the name
      // ends at the first zero.
      const std::u32string face = DecodeUtf16(r.Bytes(40, std::min<size_t>(64, r.Size() - 40)));
      for (const char32_t c : face) {
        if (c == 0) break;
        if (c < 0x80) o.font.face += static_cast<char>(c);
      }
      fGdi.SetObject(r.U32(8), std::move(o));
      break;
    }
    case E_ANGLEARC:
      // Centre, unsigned radius, then start and sweep angles as floats, which F32 keeps finite.
      fGdi.AngleArc({double(r.S32(8)), double(r.S32(12))}, r.U32(16), r.F32(20), r.F32(24));
      break;
    case E_ELLIPSE:
      fGdi.Ellipse(EmfRect(r, 8));
      break;
    case E_RECTANGLE:
      fGdi.Rectangle(EmfRect(r, 8));
      break;
    case E_ROUNDRECT:
      fGdi.RoundRect(EmfRect(r, 8), r.S32(24), r.S32(28));
      break;
    case E_ARC:
    case E_CHORD:
    case E_PIE:
    case E_ARCTO: {
      const auto kind = type == E_ARC     ? TGdiPlayer::TArcKind::akArc
                        : type == E_CHORD ? TGdiPlayer::TArcKind::akChord
                        : type == E_PIE   ? TGdiPlayer::TArcKind::akPie
                                          : TGdiPlayer::TArcKind::akArcTo;
      // Rectangle at 8, then start point at 24 and end point at 32; the WMF arc records store the
      // end first.
      fGdi.Arc(kind, EmfRect(r, 8), {double(r.S32(24)), double(r.S32(28))}, {double(r.S32(32)), double(r.S32(36))});
      break;
    }
    case E_SETARCDIRECTION:
      // True only for the value 2.
      fGdi.SetArcDirection(r.U32(8) == 2);
      break;
    case E_SETMITERLIMIT:
      fGdi.SetMiterLimit(r.U32(8));
      break;
    case E_BEGINPATH:
      fGdi.BeginPath();
      break;
    case E_ENDPATH:
      fGdi.EndPath();
      break;
    case E_CLOSEFIGURE:
      fGdi.CloseFigure();
      break;
    case E_FILLPATH:
      fGdi.FillPath();
      break;
    case E_STROKEPATH:
      fGdi.StrokePath();
      break;
    case E_STROKEANDFILLPATH:
      fGdi.StrokeAndFillPath();
      break;
    case E_ABORTPATH:
      fGdi.AbortPath();
      break;
    case E_SELECTCLIPPATH:
      fGdi.SelectClipPath(r.U32(8));
      break;
    case E_FILLRGN: {
      TBrush brush;
      // Region data size at 24, brush index at 28, data at 32; without a usable brush nothing is
      // drawn.
      if (BrushOf(fGdi, r.U32(28), brush)) fGdi.FillRegion(EmfRegion(r, 32, r.U32(24)), brush);
      break;
    }
    case E_FRAMERGN: {
      TBrush brush;
      // Two sizes at 32 and 36 come before the region data, which starts at 40.
      if (BrushOf(fGdi, r.U32(28), brush)) fGdi.FrameRegion(EmfRegion(r, 40, r.U32(24)), brush, r.S32(32), r.S32(36));
      break;
    }
    case E_PAINTRGN:
      fGdi.PaintRegion(EmfRegion(r, 28, r.U32(24)));
      break;
    case E_EXTSELECTCLIPRGN: {
      // Data size at 8, mode at 12, region data from 16.
      const uint32_t size = r.U32(8), mode = r.U32(12);
      if (size == 0) {
        // A zero size selects no region and passes the mode on its own.
        fGdi.SelectClipRegion(nullptr, mode);
      } else {
        const TRegion region = EmfRegion(r, 16, size);
        fGdi.SelectClipRegion(&region, mode);
      }
      break;
    }
    case E_EXTTEXTOUTA:
    case E_EXTTEXTOUTW:
      Text(type, r);
      break;
    case E_BITBLT:
    case E_STRETCHBLT:
    case E_ALPHABLEND:
    case E_STRETCHDIBITS:
    case E_SETDIBITSTODEVICE:
      Blit(type, r);
      break;
    default:
      break;  // not drawn, or unknown: skipped
  }
  return true;
}

// Reads a little-endian field of the file header.
uint32_t U32At(std::span<const uint8_t> b, size_t at) {
  // Unchecked reads: every caller must first make sure `at` plus the field's width lies within the
  // span.
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
int32_t S32At(std::span<const uint8_t> b, size_t at) { return static_cast<int32_t>(U32At(b, at)); }
int16_t S16At(std::span<const uint8_t> b, size_t at) { return static_cast<int16_t>(b[at] | b[at + 1] << 8); }
uint16_t U16At(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// A plain WMF has no picture size: the window its records set up gives it
// (the first origin and extent), in pixels, or a unit of a fixed map mode.
bool PlainWmfWindow(std::span<const uint8_t> bytes, size_t first, TMetafileInfo& info) {
  // MM_TEXT is used unless a map mode record is found.
  double ox = 0, oy = 0, ex = 0, ey = 0;
  int mapMode = MM_TEXT;
  bool haveExt = false;
  size_t at = first;
  // Stops after 100000 records, at the end of the data, at end-of-file, or at a record under 3
  // words or longer than the bytes left.
  for (int guard = 0; at + 6 <= bytes.size() && guard < 100000; ++guard) {
    const uint32_t words = U32At(bytes, at);
    const uint16_t function = U16At(bytes, at + 4);
    if (words < 3 || words > (bytes.size() - at) / 2 || function == W_EOF) break;
    // The word-count minimums guarantee the fields read here lie inside the record; a later map
    // mode record replaces an earlier one.
    if (function == W_SETMAPMODE && words >= 4) mapMode = S16At(bytes, at + 6);
    if (function == W_SETWINDOWORG && words >= 5) {
      // Each origin record overwrites the last, so the last one before the loop stops is used.
      oy = S16At(bytes, at + 6), ox = S16At(bytes, at + 8);
    }
    if (function == W_SETWINDOWEXT && words >= 5 && !haveExt) {
      ey = S16At(bytes, at + 6), ex = S16At(bytes, at + 8);
      // The extent is taken from the first record with both values nonzero; later extents are
      // ignored.
      haveExt = ex != 0 && ey != 0;
    }
    at += size_t{words} * 2;
  }
  if (!haveExt) return false;
  static const double kUnitsPerInch[] = {96, 96, 254, 2540, 100, 1000, 1440, 96, 96};
  // The map mode is clamped into the table's nine entries: -3 uses entry 0 and 20 uses entry 8.
  info.unitsPerInch = kUnitsPerInch[std::clamp(mapMode, 0, 8)];
  // A negative extent gives right < left; the sizes later go through ClampSide, which drops the
  // sign.
  info.bounds = {ox, oy, ox + ex, oy + ey};
  return true;
}

}  // namespace

TMetafileInfo ReadMetafileInfo(std::span<const uint8_t> bytes) {
  TMetafileInfo info;
  // Each failure throws the same invalid-graphic error.
  auto invalid = []() { return EInvalidGraphic(msg::kMetafileInvalid); };
  // Only after these 18 bytes are present is anything read; the EMF test checks for 88 bytes
  // before reading offset 40, relying on && evaluating left to right.
  if (bytes.size() < kWmfHeaderSize) throw invalid();
  // Enhanced metafile: a header record with the signature.
  if (U32At(bytes, 0) == E_HEADER && bytes.size() >= 88 && U32At(bytes, 40) == kEmfSignature) {
    const uint32_t headerSize = U32At(bytes, 4);
    // The header must lie within the data, and reads below go no further than headerSize.
    if (headerSize < 88 || headerSize > bytes.size()) throw invalid();
    info.enhanced = true;
    info.handles = U16At(bytes, 56);
    // The bounds are inclusive, so 1 is added: left 0 and right 99 give 100 wide.
    const TRectD bounds{double(S32At(bytes, 8)), double(S32At(bytes, 12)), double(S32At(bytes, 16)) + 1,
                        double(S32At(bytes, 20)) + 1};
    const TRectD frame{double(S32At(bytes, 24)), double(S32At(bytes, 28)), double(S32At(bytes, 32)),
                       double(S32At(bytes, 36))};
    const double devW = S32At(bytes, 72), devH = S32At(bytes, 76);
    double mmW = S32At(bytes, 80), mmH = S32At(bytes, 84);
    if (headerSize >= 108) {  // micrometres, more precise where present
      const double umW = S32At(bytes, 100), umH = S32At(bytes, 104);
      // Micrometres are converted to millimetres so they replace the millimetre sizes directly.
      if (umW > 0 && umH > 0) mmW = umW / 1000, mmH = umH / 1000;
    }
    // Unless all four values are positive, the pixels-per-millimetre values already in info are
    // kept.
    if (devW > 0 && devH > 0 && mmW > 0 && mmH > 0) info.pxPerMmX = devW / mmW, info.pxPerMmY = devH / mmH;
    if (frame.right > frame.left && frame.bottom > frame.top) {
      // The frame is divided by 100 to reach millimetres, then multiplied by pixels per millimetre
      // to give device units.
      info.deviceFrame = {frame.left / 100 * info.pxPerMmX, frame.top / 100 * info.pxPerMmY,
                          frame.right / 100 * info.pxPerMmX, frame.bottom / 100 * info.pxPerMmY};
      // At 96 per inch, a frame 2540 units wide gives 96 pixels.
      info.width = ClampSide((frame.right - frame.left) * 96 / 2540);
      info.height = ClampSide((frame.bottom - frame.top) * 96 / 2540);
    } else if (bounds.right > bounds.left && bounds.bottom > bounds.top) {
      info.deviceFrame = bounds;
      // Device units go to millimetres, then to 96-per-inch pixels: 200 units at 4 per mm is 50
      // mm, about 189 pixels.
      info.width = ClampSide((bounds.right - bounds.left) / info.pxPerMmX * 96 / 25.4);
      info.height = ClampSide((bounds.bottom - bounds.top) / info.pxPerMmY * 96 / 25.4);
    } else {
      throw invalid();
    }
    // The header is itself the first record; PlayEmf skips it by type.
    info.firstRecord = 0;
    CapSize(info);
    return info;
  }
  size_t at = 0;
  if (U32At(bytes, 0) == kPlaceableKey) {
    if (bytes.size() < kPlaceableSize + kWmfHeaderSize) throw invalid();
    info.placeable = true;
    // Bounds from offset 6; the units per inch at 14, where zero falls back to 1440.
    info.bounds = {double(S16At(bytes, 6)), double(S16At(bytes, 8)), double(S16At(bytes, 10)),
                   double(S16At(bytes, 12))};
    const uint16_t inch = U16At(bytes, 14);
    info.unitsPerInch = inch != 0 ? inch : 1440;
    at = kPlaceableSize;
  }
  // The standard header: type 1 or 2, nine words long, version 0x100 or 0x300.
  const uint16_t type = U16At(bytes, at), headerWords = U16At(bytes, at + 2), version = U16At(bytes, at + 4);
  // The header fields and the handle count lie within the 18 or 40 bytes already checked.
  if ((type != 1 && type != 2) || headerWords != 9 || (version != 0x100 && version != 0x300)) throw invalid();
  info.handles = U16At(bytes, at + 10);
  info.firstRecord = at + kWmfHeaderSize;
  // Placeable files use their own bounds; plain ones get theirs from the records, or the fallback
  // below.
  if (!info.placeable && !PlainWmfWindow(bytes, info.firstRecord, info)) {
    // Nothing gives a size: a small picture, 1 unit to the pixel.
    info.unitsPerInch = 96;
    info.bounds = {0, 0, 100, 100};
  }
  const double w = info.bounds.right - info.bounds.left, h = info.bounds.bottom - info.bounds.top;
  // A zero width or height is refused, but a negative one passes, since ClampSide drops the sign:
  // 1440 units at 1440 per inch give 96 pixels.
  if (w == 0 || h == 0) throw invalid();
  info.width = ClampSide(w * 96 / info.unitsPerInch);
  info.height = ClampSide(h * 96 / info.unitsPerInch);
  CapSize(info);
  return info;
}

void PlayWmf(std::span<const uint8_t> bytes, const TMetafileInfo& info, cairo_t* cr, double width, double height) {
  cairo_matrix_t identity;
  cairo_matrix_init_identity(&identity);
  // 96 / 25.4 is pixels per millimetre at 96 per inch, scaled by output over nominal size:
  // info.width 200 drawn 400 wide gives about 7.56. The max keeps a zero width from dividing by
  // zero.
  TGdiPlayer gdi(cr, identity, 96 / 25.4 * width / std::max(1, info.width),
                 96 / 25.4 * height / std::max(1, info.height));
  // Sized from the header's handle count before any record is played.
  gdi.ResizeObjectTable(info.handles);
  // The picture's window, mapped onto the whole surface.
  gdi.SetMapMode(MM_ANISOTROPIC);
  gdi.SetWindowOrg(info.bounds.left, info.bounds.top);
  gdi.SetWindowExt(info.bounds.right - info.bounds.left, info.bounds.bottom - info.bounds.top);
  gdi.SetViewportOrg(0, 0);
  gdi.SetViewportExt(width, height);
  TWmfPlayer player(gdi);
  size_t at = info.firstRecord;
  // The word count covers the whole record including its 6-byte header, so 5 words give a 10-byte
  // record with 4 bytes of parameters.
  while (at + 6 <= bytes.size() && !gdi.Failed()) {
    const uint32_t words = U32At(bytes, at);
    const uint16_t function = U16At(bytes, at + 4);
    // End-of-file, a record under 3 words, or one running past the data ends playback.
    if (function == W_EOF || words < 3 || words > (bytes.size() - at) / 2) break;
    try {
      player.Play(function, TRecord(bytes.subspan(at + 6, size_t{words} * 2 - 6)));
    } catch (const TShortRecord&) {
    }
    // The position advances by the declared size even when the record was skipped.
    at += size_t{words} * 2;
  }
}

void PlayEmf(std::span<const uint8_t> bytes, const TMetafileInfo& info, cairo_t* cr, double width, double height) {
  const TRectD& f = info.deviceFrame;
  cairo_matrix_t deviceToOutput;
  // Translating and then scaling maps the device frame onto the output: a frame from 10 to 110
  // drawn 200 wide sends 10 to 0 and 110 to 200.
  cairo_matrix_init_translate(&deviceToOutput, -f.left, -f.top);
  cairo_matrix_t scale;
  cairo_matrix_init_scale(&scale, width / (f.right - f.left), height / (f.bottom - f.top));
  cairo_matrix_multiply(&deviceToOutput, &deviceToOutput, &scale);
  TGdiPlayer gdi(cr, deviceToOutput, info.pxPerMmX, info.pxPerMmY);
  // At least one slot, even when the header gives no handles.
  gdi.ResizeObjectTable(std::max<uint32_t>(info.handles, 1));
  TEmfPlayer player(gdi);
  size_t at = info.firstRecord;
  while (at + 8 <= bytes.size() && !gdi.Failed()) {
    const uint32_t type = U32At(bytes, at), size = U32At(bytes, at + 4);
    // A size under 8 could not cover the record's own type and size, and one past the data's end
    // is refused; both stop playback.
    if (size < 8 || size > bytes.size() - at) break;
    bool more = true;
    try {
      // The header record is not replayed; each other record gets its whole span, type and size
      // included, so offsets match the record layout.
      if (type != E_HEADER) more = player.Play(type, TRecord(bytes.subspan(at, size)));
    } catch (const TShortRecord&) {
    }
    if (!more) break;
    at += size;
  }
}

}  // namespace kelprix::mf
