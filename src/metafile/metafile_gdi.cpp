// The device context of metafile playback, drawing through Cairo.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "bmp/dib_p.h"
#include "metafile/metafile_p.h"
#include "platform/cursor.h"
#include "platform/exceptions.h"

namespace kelprix::mf {

namespace {

// The low four bits of a pen style pick the line pattern; the end cap and join sit in
// kPsEndCapMask and kPsJoinMask.
constexpr uint32_t kPenStyleMask = 0x0F;
constexpr uint32_t kPsNull = 5;
constexpr uint32_t kPsUserStyle = 7;
constexpr uint32_t kPsEndCapMask = 0x0F00;
constexpr uint32_t kPsJoinMask = 0xF000;
// Brush styles; SetBrushSource paints nothing for any other style value.
constexpr uint32_t kBsSolid = 0, kBsNull = 1, kBsHatched = 2, kBsPattern = 3, kBsDibPattern = 5;
// kTaCenter includes the kTaRight bit, and kTaBaseline includes the kTaBottom bit. Text therefore
// masks with the wider value and compares: textAlign & 6 is 6 for centred, 2 for right and 0 for
// left.
constexpr uint32_t kTaUpdateCp = 1, kTaRight = 2, kTaCenter = 6, kTaBottom = 8, kTaBaseline = 24;
constexpr uint32_t kEtoOpaque = 2, kEtoClipped = 4;
constexpr int kTransparent = 1;
// With this mix mode, ApplyFill and ApplyPen paint nothing.
constexpr int kR2Nop = 11;
// SaveDC beyond this depth is ignored, so a later restore pops only saves that were actually made.
constexpr size_t kMaxSavedStates = 1024;
// Far outside any surface we draw on, inside Cairo's coordinate range.
constexpr double kFar = 1.0e6;

bool Finite(const cairo_matrix_t& m) {
  return std::isfinite(m.xx) && std::isfinite(m.yx) && std::isfinite(m.xy) && std::isfinite(m.yy) &&
         std::isfinite(m.x0) && std::isfinite(m.y0);
}

// Near zero, the mapping squeezes the plane onto a line; LogicalMatrix and SetWorldTransform
// refuse such matrices below 1e-12.
double Determinant(const cairo_matrix_t& m) { return m.xx * m.yy - m.xy * m.yx; }

// Writes one code point as 1 to 4 UTF-8 bytes, chosen by its range; U+20AC, for example, becomes
// E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A raster as an opaque Cairo image, or with its pixels inverted.
cairo_surface_t* SurfaceOf(const TBitmap& bitmap, bool invert) {
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  // RGB24 surfaces are drawn opaque, whatever the top byte holds.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  // A surface in error comes back unfilled, keeping its error status.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return s;
  // Flushed before its pixel memory is written directly and marked dirty afterwards, so Cairo
  // neither overwrites nor misses the new pixels.
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (int32_t y = 0; y < h; ++y) {
    bitmap.RowToBGR(y, 0, w, row.data());
    auto* out = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = &row[static_cast<size_t>(x) * 3];
      // The row holds three bytes per pixel, taken as blue, green and red and packed into Cairo's
      // 0xAARRGGBB word.
      uint32_t v = 0xFF000000u | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
      // Flips red, green and blue and keeps the alpha byte; Bitmap asks for this with
      // kRopNotSrcCopy.
      if (invert) v ^= 0x00FFFFFFu;
      out[x] = v;
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// 8 x 8 hatch tiles: horizontal, vertical, forward diagonal, backward
// diagonal, cross, diagonal cross.
cairo_surface_t* HatchSurface(uint32_t hatch, const TColor& color) {
  // The tile starts transparent and only the hatch pixels are painted, so ApplyFill can lay the
  // background colour underneath.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  cairo_t* c = cairo_create(s);
  cairo_set_source_rgb(c, color.r, color.g, color.b);
  // Without antialiasing, each one-pixel rectangle covers exactly one pixel.
  cairo_set_antialias(c, CAIRO_ANTIALIAS_NONE);
  // Line hatches add whole rows or columns once, at i == 0, while diagonals add one dot per row.
  // Any hatch value above 4 draws the diagonal cross.
  for (int i = 0; i < 8; ++i) {
    auto dot = [&](int x, int y) { cairo_rectangle(c, x, y, 1, 1); };
    switch (hatch) {
      case 0:  // HS_HORIZONTAL
        if (i == 0) cairo_rectangle(c, 0, 7, 8, 1);
        break;
      case 1:  // HS_VERTICAL
        if (i == 0) cairo_rectangle(c, 7, 0, 1, 8);
        break;
      case 2:  // HS_FDIAGONAL
        dot(i, i);
        break;
      case 3:  // HS_BDIAGONAL
        dot(7 - i, i);
        break;
      case 4:  // HS_CROSS
        if (i == 0) {
          cairo_rectangle(c, 0, 7, 8, 1);
          cairo_rectangle(c, 7, 0, 1, 8);
        }
        break;
      default:  // HS_DIAGCROSS
        dot(i, i);
        dot(7 - i, i);
        break;
    }
  }
  cairo_fill(c);
  cairo_destroy(c);
  return s;
}

}  // namespace

// The low byte is red, then green, then blue, and the top byte is ignored. 0x0000FF gives pure red
// and 0xFF0000 pure blue.
TColor ColorFromRef(uint32_t c) {
  return {static_cast<double>(c & 0xFF) / 255.0, static_cast<double>((c >> 8) & 0xFF) / 255.0,
          static_cast<double>((c >> 16) & 0xFF) / 255.0};
}

// Only the world transform, the pen colour (black) and the brush colour (white) are set here; the
// rest of the state starts from TState's defaults.
TGdiPlayer::TGdiPlayer(cairo_t* cr, const cairo_matrix_t& deviceToOutput, double pixelsPerMmX, double pixelsPerMmY)
    : fCr(cr), fDeviceToOutput(deviceToOutput), fPxPerMmX(pixelsPerMmX), fPxPerMmY(pixelsPerMmY) {
  cairo_matrix_init_identity(&fState.world);
  fState.pen.color = {0, 0, 0};
  fState.brush.color = {1, 1, 1};
}

// Pops every SaveDC the metafile left unmatched, so the caller's context gets its clip and
// graphics state back.
TGdiPlayer::~TGdiPlayer() {
  if (fPath) cairo_path_destroy(fPath);
  while (!fSaved.empty()) {
    cairo_restore(fCr);
    fSaved.pop_back();
  }
}

// Cairo errors stick to the context, so once this is true every later drawing call does nothing.
bool TGdiPlayer::Failed() const { return cairo_status(fCr) != CAIRO_STATUS_SUCCESS; }

// --- Mapping ---------------------------------------------------------------

cairo_matrix_t TGdiPlayer::PageToDevice() const {
  // Returns the scale and offset from logical units to device pixels for the map mode: device =
  // viewport origin + (logical - window origin) * scale. MM_TEXT and unknown modes scale by 1.
  // Fixed modes scale millimetres per unit by pixels per millimetre and turn y upwards;
  // MM_LOMETRIC at 3.78 px/mm gives 0.378. An anisotropic window of 1000 x 1000 on a viewport of
  // 500 x -2000 gives 0.5 and -2. Isotropic keeps both signs but the smaller magnitude, giving 0.5
  // and -0.5. A zero window extent gives scale 0, which LogicalMatrix refuses.
  const TState& s = fState;
  double sx = 1, sy = 1;
  auto fixed = [&](double mmPerUnit) {
    sx = mmPerUnit * fPxPerMmX;
    sy = -mmPerUnit * fPxPerMmY;  // y grows upwards
  };
  switch (s.mapMode) {
    case MM_LOMETRIC:
      fixed(0.1);
      break;
    case MM_HIMETRIC:
      fixed(0.01);
      break;
    case MM_LOENGLISH:
      fixed(0.254);
      break;
    case MM_HIENGLISH:
      fixed(0.0254);
      break;
    case MM_TWIPS:
      fixed(25.4 / 1440);
      break;
    case MM_ISOTROPIC:
    case MM_ANISOTROPIC:
      sx = s.wex != 0 ? s.vex / s.wex : 0;
      sy = s.wey != 0 ? s.vey / s.wey : 0;
      if (s.mapMode == MM_ISOTROPIC) {
        const double m = std::min(std::fabs(sx), std::fabs(sy));
        sx = std::copysign(m, sx);
        sy = std::copysign(m, sy);
      }
      break;
    default:
      break;
  }
  cairo_matrix_t m;
  cairo_matrix_init(&m, sx, 0, 0, sy, s.vox - s.wox * sx, s.voy - s.woy * sy);
  return m;
}

// Maps logical units to output pixels: world transform first, then the page mapping, then
// fDeviceToOutput (cairo_matrix_multiply applies its second argument after its first). Returns
// false for a non-finite or nearly singular result. Callers then draw nothing, except ToOutput,
// which returns the point unchanged.
bool TGdiPlayer::LogicalMatrix(cairo_matrix_t& m) const {
  const cairo_matrix_t page = PageToDevice();
  cairo_matrix_t worldPage;
  cairo_matrix_multiply(&worldPage, &fState.world, &page);
  cairo_matrix_multiply(&m, &worldPage, &fDeviceToOutput);
  const double det = Determinant(m);
  return Finite(m) && std::isfinite(det) && std::fabs(det) > 1e-12;
}

TPointD TGdiPlayer::ToOutput(double x, double y) const {
  cairo_matrix_t m;
  if (!LogicalMatrix(m)) return {x, y};
  cairo_matrix_transform_point(&m, &x, &y);
  return {x, y};
}

// A mode outside MM_TEXT..MM_ANISOTROPIC leaves the current mode unchanged.
void TGdiPlayer::SetMapMode(int mode) {
  if (mode < MM_TEXT || mode > MM_ANISOTROPIC) return;
  fState.mapMode = mode;
}

void TGdiPlayer::SetWindowOrg(double x, double y) { fState.wox = x, fState.woy = y; }
void TGdiPlayer::SetViewportOrg(double x, double y) { fState.vox = x, fState.voy = y; }
void TGdiPlayer::OffsetWindowOrg(double dx, double dy) { fState.wox += dx, fState.woy += dy; }
void TGdiPlayer::OffsetViewportOrg(double dx, double dy) { fState.vox += dx, fState.voy += dy; }

// Extents change only in the modes that use them; zero extents are refused.
void TGdiPlayer::SetWindowExt(double x, double y) {
  if (x == 0 || y == 0 || (fState.mapMode != MM_ISOTROPIC && fState.mapMode != MM_ANISOTROPIC)) return;
  fState.wex = x, fState.wey = y;
}

void TGdiPlayer::SetViewportExt(double x, double y) {
  if (x == 0 || y == 0 || (fState.mapMode != MM_ISOTROPIC && fState.mapMode != MM_ANISOTROPIC)) return;
  fState.vex = x, fState.vey = y;
}

// Scales the current extents, for example 1000 * 1 / 2 = 500. The result still passes
// SetWindowExt's checks, so in a fixed mode, or when the result is zero, nothing changes.
void TGdiPlayer::ScaleWindowExt(double xNum, double xDenom, double yNum, double yDenom) {
  if (xDenom == 0 || yDenom == 0) return;
  SetWindowExt(fState.wex * xNum / xDenom, fState.wey * yNum / yDenom);
}

void TGdiPlayer::ScaleViewportExt(double xNum, double xDenom, double yNum, double yDenom) {
  if (xDenom == 0 || yDenom == 0) return;
  SetViewportExt(fState.vex * xNum / xDenom, fState.vey * yNum / yDenom);
}

// A non-finite or singular transform is dropped and the previous one stays.
void TGdiPlayer::SetWorldTransform(const cairo_matrix_t& m) {
  if (Finite(m) && std::fabs(Determinant(m)) > 1e-12) fState.world = m;
}

// Mode 1 resets to identity, mode 2 puts the new transform before the current one, mode 3 puts it
// after, and mode 4 replaces it. Other modes are ignored, and every result goes through
// SetWorldTransform's check.
void TGdiPlayer::ModifyWorldTransform(const cairo_matrix_t& m, uint32_t mode) {
  cairo_matrix_t result;
  switch (mode) {
    case 1:
      cairo_matrix_init_identity(&fState.world);
      return;
    case 2:  // the new transform applies first
      cairo_matrix_multiply(&result, &m, &fState.world);
      break;
    case 3:
      cairo_matrix_multiply(&result, &fState.world, &m);
      break;
    case 4:
      result = m;
      break;
    default:
      return;
  }
  SetWorldTransform(result);
}

// Player state and Cairo state are saved together, so each restore brings back the clip along with
// pen, brush and mapping. At the depth cap, neither is saved.
void TGdiPlayer::SaveDC() {
  if (fSaved.size() >= kMaxSavedStates) return;
  fSaved.push_back(fState);
  cairo_save(fCr);
}

// A negative value pops that many levels, but never more than exist. A positive value is an
// absolute level and pops back to the state before that save. With three saves, RestoreDC(-1) pops
// 1, RestoreDC(1) pops 3 and RestoreDC(-5) pops 3, while zero or a level above the depth pops
// nothing. The int64 cast keeps -INT32_MIN from overflowing.
void TGdiPlayer::RestoreDC(int32_t relative) {
  size_t pops = 0;
  if (relative < 0)
    pops = std::min<size_t>(static_cast<size_t>(-static_cast<int64_t>(relative)), fSaved.size());
  else if (relative > 0 && static_cast<size_t>(relative) <= fSaved.size())
    pops = fSaved.size() - static_cast<size_t>(relative) + 1;
  for (size_t i = 0; i < pops; ++i) {
    fState = fSaved.back();
    fSaved.pop_back();
    cairo_restore(fCr);
  }
}

// --- Objects ---------------------------------------------------------------

void TGdiPlayer::ResizeObjectTable(size_t count) { fObjects.assign(count, TObject{}); }

// Takes the lowest free slot; when the table is full, the object is dropped.
void TGdiPlayer::AddObject(TObject object) {
  for (TObject& slot : fObjects)
    if (slot.kind == TObjectKind::okNone) {
      slot = std::move(object);
      return;
    }
}

// Out-of-range indexes are ignored; whatever the slot held is replaced.
void TGdiPlayer::SetObject(uint32_t index, TObject object) {
  if (index < fObjects.size()) fObjects[index] = std::move(object);
}

// Returns null for an index outside the table or for a free slot.
const TObject* TGdiPlayer::Object(uint32_t index) const {
  return index < fObjects.size() && fObjects[index].kind != TObjectKind::okNone ? &fObjects[index] : nullptr;
}

// Indexes with the top bit set name stock objects. Pens, brushes and fonts are copied into the
// state, so deleting the object later does not change the selection. A region replaces the clip,
// as SelectClipRegion mode 5 does, and other kinds do nothing.
void TGdiPlayer::SelectObject(uint32_t index) {
  if (index & 0x80000000u) {
    SelectStockObject(index & 0x7FFFFFFFu);
    return;
  }
  const TObject* o = Object(index);
  if (!o) return;
  switch (o->kind) {
    case TObjectKind::okPen:
      fState.pen = o->pen;
      break;
    case TObjectKind::okBrush:
      fState.brush = o->brush;
      break;
    case TObjectKind::okFont:
      fState.font = o->font;
      break;
    case TObjectKind::okRegion:
      SelectClipRegion(&o->region, 5);
      break;
    default:
      break;
  }
}

// 0 to 4 are solid brushes from white to black, 5 is the null brush, 6 a white pen, 7 and 19 black
// pens and 8 the null pen. 10 to 17, except 15, select the default font, and 18 is a white brush.
// Other numbers are ignored.
void TGdiPlayer::SelectStockObject(uint32_t stock) {
  static const uint32_t kBrushGrays[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
  if (stock <= 4) {
    fState.brush = TBrush{kBsSolid, ColorFromRef(kBrushGrays[stock]), 0, nullptr};
  } else if (stock == 5) {
    fState.brush = TBrush{kBsNull, {}, 0, nullptr};
  } else if (stock == 6 || stock == 7 || stock == 19) {
    fState.pen = TPen{0, 0, stock == 6 ? TColor{1, 1, 1} : TColor{0, 0, 0}, true, {}};
  } else if (stock == 8) {
    fState.pen = TPen{kPsNull, 0, {}, true, {}};
  } else if (stock >= 10 && stock <= 17 && stock != 15) {
    fState.font = TFont{};
  } else if (stock == 18) {
    fState.brush = TBrush{kBsSolid, {1, 1, 1}, 0, nullptr};
  }
}

// Frees the slot for the next AddObject.
void TGdiPlayer::DeleteObject(uint32_t index) {
  if (index < fObjects.size()) fObjects[index] = TObject{};
}

// --- Filling and stroking ----------------------------------------------------

void TGdiPlayer::SetSource(const TColor& c) const { cairo_set_source_rgb(fCr, c.r, c.g, c.b); }

// Sets the Cairo source for a brush and reports whether one was set. Hatched and pattern brushes
// build a repeating tile on each call; the pattern holds its own reference to the tile, so both
// local handles can be released at once. A pattern brush with no bitmap or an empty one, and every
// other style, set nothing.
bool TGdiPlayer::SetBrushSource(const TBrush& brush) {
  switch (brush.style) {
    case kBsSolid:
      SetSource(brush.color);
      return true;
    case kBsHatched: {
      cairo_surface_t* tile = HatchSurface(brush.hatch, brush.color);
      cairo_pattern_t* p = cairo_pattern_create_for_surface(tile);
      cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
      cairo_set_source(fCr, p);
      cairo_pattern_destroy(p);
      cairo_surface_destroy(tile);
      return true;
    }
    case kBsPattern:
    case kBsDibPattern:
      if (brush.pattern && !brush.pattern->Empty()) {
        cairo_surface_t* tile = SurfaceOf(*brush.pattern, false);
        cairo_pattern_t* p = cairo_pattern_create_for_surface(tile);
        cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
        cairo_set_source(fCr, p);
        cairo_pattern_destroy(p);
        cairo_surface_destroy(tile);
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Fills the current path with the brush and keeps the path for a stroke. fillMode 2 is winding;
// any other value is even-odd.
void TGdiPlayer::ApplyFill() {
  const TBrush& brush = fState.brush;
  if (brush.style == kBsNull || fState.rop2 == kR2Nop) return;
  cairo_set_fill_rule(fCr, fState.fillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  cairo_identity_matrix(fCr);  // hatches and patterns lie in device pixels
  // An opaque background paints bkColor first, and the transparent hatch tile then lies on top of
  // it.
  if (brush.style == kBsHatched && fState.bkMode != kTransparent) {
    SetSource(fState.bkColor);
    cairo_fill_preserve(fCr);
  }
  if (SetBrushSource(brush)) {
    cairo_fill_preserve(fCr);
    MarkDrawn();
  }
}

// Prepares the context to stroke with the current pen. It returns false, with nothing set, for a
// null pen, kR2Nop or a singular mapping.
bool TGdiPlayer::ApplyPen() {
  const TPen& pen = fState.pen;
  const uint32_t style = pen.style & kPenStyleMask;
  if (style == kPsNull || fState.rop2 == kR2Nop) return false;
  cairo_matrix_t m;
  if (!LogicalMatrix(m)) return false;
  // Geometric pens scale with the mapping; cosmetic ones (and any thinner
  // than a pixel) are one pixel of the output.
  const double scale = std::sqrt(std::fabs(Determinant(m)));
  // scale is the mapping's average linear factor: det 4 gives 2, so a pen 0.4 units wide would be
  // 0.8 pixels and is drawn one pixel wide instead.
  const bool onePixel = pen.width <= 0 || pen.width * scale < 1.0;
  double unit = 1;
  if (onePixel) {
    // The path is already in output pixels, since Cairo keeps paths in device space, so the matrix
    // only changes how the width is read. The identity matrix means pixels; the logical matrix
    // means pen units along each direction.
    cairo_identity_matrix(fCr);
    cairo_set_line_width(fCr, 1.0);
  } else {
    cairo_set_matrix(fCr, &m);
    cairo_set_line_width(fCr, pen.width);
    unit = pen.width;
  }
  const uint32_t cap = pen.style & kPsEndCapMask, join = pen.style & kPsJoinMask;
  // One-pixel lines always get butt caps; otherwise 0x100 gives square, 0x200 butt and anything
  // else round. Joins are 0x1000 bevel, 0x2000 miter, and round otherwise.
  cairo_set_line_cap(fCr, onePixel       ? CAIRO_LINE_CAP_BUTT
                          : cap == 0x100 ? CAIRO_LINE_CAP_SQUARE
                          : cap == 0x200 ? CAIRO_LINE_CAP_BUTT
                                         : CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(fCr, join == 0x1000   ? CAIRO_LINE_JOIN_BEVEL
                           : join == 0x2000 ? CAIRO_LINE_JOIN_MITER
                                            : CAIRO_LINE_JOIN_ROUND);
  cairo_set_miter_limit(fCr, std::max(1.0, fState.miterLimit));
  std::vector<double> dashes;
  // Dash lengths for one-pixel pens are output pixels (style 1 is 18 on, 6 off). For wider pens
  // they are multiples of the width, so style 1 at width 5 becomes 15 on, 5 off. User dashes are
  // used as given, with negatives raised to 0.
  switch (style) {
    case 1:
      dashes = onePixel ? std::vector<double>{18, 6} : std::vector<double>{3, 1};
      break;
    case 2:
      dashes = onePixel ? std::vector<double>{3, 3} : std::vector<double>{1, 1};
      break;
    case 3:
      dashes = onePixel ? std::vector<double>{9, 6, 3, 6} : std::vector<double>{3, 1, 1, 1};
      break;
    case 4:
      dashes = onePixel ? std::vector<double>{9, 3, 3, 3, 3, 3} : std::vector<double>{3, 1, 1, 1, 1, 1};
      break;
    case kPsUserStyle:
      for (double d : pen.userDashes) dashes.push_back(std::max(d, 0.0));
      unit = 1;
      break;
    default:
      break;
  }
  if (!onePixel && style != kPsUserStyle)
    for (double& d : dashes) d *= unit;
  double total = 0;
  for (double d : dashes) total += d;
  // Cairo puts the context into an error state for a dash pattern whose lengths are all zero,
  // hence the total check; patterns longer than 32 entries draw solid.
  if (total > 0 && dashes.size() <= 32)
    cairo_set_dash(fCr, dashes.data(), static_cast<int>(dashes.size()), 0);
  else
    cairo_set_dash(fCr, nullptr, 0, 0);
  SetSource(pen.color);
  return true;
}

// Starts a shape by setting the logical matrix, so the coordinates that follow are in logical
// units. It returns false, leaving the path untouched, when the mapping is singular. Outside
// BeginPath the path starts empty; inside it, the shape becomes a new figure unless it continues
// the current one.
bool TGdiPlayer::BeginShape(bool continueFigure) {
  cairo_matrix_t m;
  if (!LogicalMatrix(m)) return false;
  cairo_set_matrix(fCr, &m);
  if (!fInPath)
    cairo_new_path(fCr);
  else if (!continueFigure)
    cairo_new_sub_path(fCr);
  // Drawing from the current position: a figure of a path goes on from
  // where it stands, anything else starts there.
  if (continueFigure && !cairo_has_current_point(fCr)) cairo_move_to(fCr, fState.curX, fState.curY);
  return true;
}

// Inside a path bracket, the shape only adds to the path. Otherwise it is filled and then stroked
// with the same preserved path, and the path is cleared. The identity matrix is put back in both
// cases.
void TGdiPlayer::FinishShape(bool fill, bool stroke) {
  if (fInPath) {
    cairo_identity_matrix(fCr);
    return;
  }
  if (fill) ApplyFill();
  if (stroke && ApplyPen()) {
    cairo_stroke_preserve(fCr);
    MarkDrawn();
  }
  cairo_new_path(fCr);
  cairo_identity_matrix(fCr);
}

// --- Shapes ------------------------------------------------------------------

void TGdiPlayer::MoveTo(double x, double y) {
  // Outside a path, only the current position moves. Inside one, a new figure also starts there
  // under the logical matrix, so the next continuing shape draws from it.
  fState.curX = x, fState.curY = y;
  if (fInPath) {
    cairo_matrix_t m;
    if (!LogicalMatrix(m)) return;
    cairo_set_matrix(fCr, &m);
    cairo_move_to(fCr, x, y);
    cairo_identity_matrix(fCr);
  }
}

// The current position moves even when the mapping is singular and nothing is drawn.
void TGdiPlayer::LineTo(double x, double y) {
  if (BeginShape(true)) {
    cairo_line_to(fCr, x, y);
    FinishShape(false, true);
  }
  fState.curX = x, fState.curY = y;
}

// Draws from its own first point and neither uses nor moves the current position. Fewer than two
// points draw nothing.
void TGdiPlayer::Polyline(std::span<const TPointD> points) {
  if (points.size() < 2 || !BeginShape()) return;
  cairo_move_to(fCr, points[0].x, points[0].y);
  for (size_t i = 1; i < points.size(); ++i) cairo_line_to(fCr, points[i].x, points[i].y);
  FinishShape(false, true);
}

// Draws lines from the current position through each point; the position ends at the last point
// even if nothing was drawn.
void TGdiPlayer::PolylineTo(std::span<const TPointD> points) {
  if (points.empty()) return;
  if (BeginShape(true)) {
    for (const TPointD& p : points) cairo_line_to(fCr, p.x, p.y);
    FinishShape(false, true);
  }
  fState.curX = points.back().x, fState.curY = points.back().y;
}

// A start point is followed by one curve per full group of three. With 6 points, one curve is
// drawn and the last two points are dropped.
void TGdiPlayer::PolyBezier(std::span<const TPointD> points) {
  if (points.size() < 4 || !BeginShape()) return;
  cairo_move_to(fCr, points[0].x, points[0].y);
  for (size_t i = 1; i + 2 < points.size(); i += 3)
    cairo_curve_to(fCr, points[i].x, points[i].y, points[i + 1].x, points[i + 1].y, points[i + 2].x, points[i + 2].y);
  FinishShape(false, true);
}

void TGdiPlayer::PolyBezierTo(std::span<const TPointD> points) {
  if (points.size() < 3 || !BeginShape(true)) return;
  size_t i = 0;
  for (; i + 2 < points.size(); i += 3)
    cairo_curve_to(fCr, points[i].x, points[i].y, points[i + 1].x, points[i + 1].y, points[i + 2].x, points[i + 2].y);
  // i ends on a multiple of 3, so points[i - 1] is the end of the last full curve; with 5 points,
  // that is points[2]. At least three points were required above, so i is never 0 here.
  fState.curX = points[i - 1].x, fState.curY = points[i - 1].y;
  FinishShape(false, true);
}

// Each type with bit 0 cleared picks the step: 6 moves, 4 starts a curve over this point and the
// next two (a line if fewer remain), and anything else draws a line. Bit 0 closes the figure after
// the point; for a curve, the check is on its last point.
void TGdiPlayer::PolyDraw(std::span<const TPointD> points, std::span<const uint8_t> types) {
  // The counts of points and types must match, or nothing is drawn.
  if (points.empty() || points.size() != types.size() || !BeginShape(true)) return;
  for (size_t i = 0; i < points.size(); ++i) {
    const uint8_t type = types[i] & ~1u;
    if (type == 6) {
      cairo_move_to(fCr, points[i].x, points[i].y);
    } else if (type == 4 && i + 2 < points.size()) {
      cairo_curve_to(fCr, points[i].x, points[i].y, points[i + 1].x, points[i + 1].y, points[i + 2].x, points[i + 2].y);
      i += 2;
    } else {
      cairo_line_to(fCr, points[i].x, points[i].y);
    }
    if (types[i] & 1) cairo_close_path(fCr);
    fState.curX = points[i].x, fState.curY = points[i].y;
  }
  FinishShape(false, true);
}

void TGdiPlayer::Polygon(std::span<const TPointD> points) {
  const uint32_t count = static_cast<uint32_t>(points.size());
  PolyPolygon(points, std::span<const uint32_t>(&count, 1));
}

// Counts are taken in order. A count larger than the points left stops there, keeping the rings
// already added. Rings of fewer than two points add nothing but still use up their points. Each
// ring is closed, then all are filled and stroked as one path.
void TGdiPlayer::PolyPolygon(std::span<const TPointD> points, std::span<const uint32_t> counts) {
  if (!BeginShape()) return;
  size_t at = 0;
  for (const uint32_t n : counts) {
    // The check compares against the points left rather than adding n to at, so a huge count
    // cannot overflow.
    if (n > points.size() - at) break;
    if (n >= 2) {
      cairo_move_to(fCr, points[at].x, points[at].y);
      for (size_t i = 1; i < n; ++i) cairo_line_to(fCr, points[at + i].x, points[at + i].y);
      cairo_close_path(fCr);
    }
    at += n;
  }
  FinishShape(true, true);
}

// Works like PolyPolygon, but without closing the rings and without a fill.
void TGdiPlayer::PolyPolyline(std::span<const TPointD> points, std::span<const uint32_t> counts) {
  if (!BeginShape()) return;
  size_t at = 0;
  for (const uint32_t n : counts) {
    if (n > points.size() - at) break;
    if (n >= 2) {
      cairo_move_to(fCr, points[at].x, points[at].y);
      for (size_t i = 1; i < n; ++i) cairo_line_to(fCr, points[at + i].x, points[at + i].y);
    }
    at += n;
  }
  FinishShape(false, true);
}

void TGdiPlayer::Rectangle(const TRectD& r) {
  if (!BeginShape()) return;
  cairo_rectangle(fCr, r.left, r.top, r.right - r.left, r.bottom - r.top);
  FinishShape(true, true);
}

// Draws a unit circle under a temporary scale. The path keeps the ellipse after cairo_restore
// because Cairo stores path points in device space. A zero radius adds nothing.
void TGdiPlayer::AddEllipsePath(const TRectD& r) {
  const double rx = (r.right - r.left) / 2, ry = (r.bottom - r.top) / 2;
  if (rx == 0 || ry == 0) return;
  cairo_save(fCr);
  cairo_translate(fCr, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  cairo_scale(fCr, rx, ry);
  cairo_arc(fCr, 0, 0, 1, 0, 2 * std::numbers::pi);
  cairo_restore(fCr);
  cairo_close_path(fCr);
}

void TGdiPlayer::Ellipse(const TRectD& r) {
  if (!BeginShape()) return;
  AddEllipsePath(r);
  FinishShape(true, true);
}

// Corner radii are half the given corner size, each capped at half the box side: a 100 x 40 box
// with corners 30 x 60 gets rx 15 and ry 20. A zero radius falls back to Rectangle.
void TGdiPlayer::RoundRect(const TRectD& r, double cornerWidth, double cornerHeight) {
  const double left = std::min(r.left, r.right), right = std::max(r.left, r.right);
  const double top = std::min(r.top, r.bottom), bottom = std::max(r.top, r.bottom);
  const double rx = std::min(std::fabs(cornerWidth) / 2, (right - left) / 2);
  const double ry = std::min(std::fabs(cornerHeight) / 2, (bottom - top) / 2);
  if (rx <= 0 || ry <= 0) {
    Rectangle(r);
    return;
  }
  if (!BeginShape()) return;
  const double pi = std::numbers::pi;
  auto corner = [&](double cx, double cy, double a0) {
    cairo_save(fCr);
    cairo_translate(fCr, cx, cy);
    cairo_scale(fCr, rx, ry);
    cairo_arc(fCr, 0, 0, 1, a0, a0 + pi / 2);
    cairo_restore(fCr);
  };
  // Quarter arcs run clockwise from the top-right corner in a y-down space; each cairo_arc joins
  // the previous arc with a straight side.
  corner(right - rx, top + ry, -pi / 2);
  corner(right - rx, bottom - ry, 0);
  corner(left + rx, bottom - ry, pi / 2);
  corner(left + rx, top + ry, pi);
  cairo_close_path(fCr);
  FinishShape(true, true);
}

void TGdiPlayer::Arc(TArcKind kind, const TRectD& box, TPointD start, TPointD end) {
  const double cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
  const double rx = (box.right - box.left) / 2, ry = (box.bottom - box.top) / 2;
  if (rx == 0 || ry == 0) return;
  cairo_matrix_t m;
  if (!LogicalMatrix(m)) return;
  // These are the angles of the start and end points on the ellipse scaled to a unit circle, so
  // any point on the ray from the centre gives the same angle.
  const double a0 = std::atan2((start.y - cy) / ry, (start.x - cx) / rx);
  double a1 = std::atan2((end.y - cy) / ry, (end.x - cx) / rx);
  // Counter-clockwise as seen on the output: decreasing angles in a y-down
  // space, increasing ones where the mapping turns the picture over.
  const bool flipped = Determinant(m) < 0;
  const bool decreasing = fState.arcClockwise == flipped;
  const double pi2 = 2 * std::numbers::pi;
  // Moves a1 strictly past a0 in the drawing direction, so equal start and end angles draw the
  // full ellipse: a0 = a1 = 0, decreasing, makes a1 = -2π.
  if (decreasing) {
    while (a1 >= a0) a1 -= pi2;
  } else {
    while (a1 <= a0) a1 += pi2;
  }
  if (!BeginShape(kind == TArcKind::akArcTo)) return;
  const double sx = cx + rx * std::cos(a0), sy = cy + ry * std::sin(a0);
  // A pie starts at the centre with a line to the arc's start. ArcTo draws a line there from the
  // current position. A plain arc or chord only moves there.
  if (kind == TArcKind::akPie) {
    cairo_move_to(fCr, cx, cy);
    cairo_line_to(fCr, sx, sy);
  } else if (kind == TArcKind::akArcTo) {
    cairo_line_to(fCr, sx, sy);
  } else {
    cairo_move_to(fCr, sx, sy);
  }
  cairo_save(fCr);
  cairo_translate(fCr, cx, cy);
  cairo_scale(fCr, rx, ry);
  if (decreasing)
    cairo_arc_negative(fCr, 0, 0, 1, a0, a1);
  else
    cairo_arc(fCr, 0, 0, 1, a0, a1);
  cairo_restore(fCr);
  if (kind == TArcKind::akArcTo) {
    fState.curX = cx + rx * std::cos(a1), fState.curY = cy + ry * std::sin(a1);
  }
  // Chords and pies are closed and filled; arcs are only stroked.
  const bool closed = kind == TArcKind::akChord || kind == TArcKind::akPie;
  if (closed) cairo_close_path(fCr);
  FinishShape(closed, true);
}

// Angles are degrees counter-clockwise, negated for Cairo's y-down angles: start 0 and sweep 90
// give a0 0 and a1 -π/2, drawn with cairo_arc_negative. Because cairo_arc draws a line from an
// existing current point, the figure joins the current position, which then moves to the arc's
// end.
void TGdiPlayer::AngleArc(TPointD center, double radius, double startDegrees, double sweepDegrees) {
  if (!BeginShape(true)) return;
  const double a0 = -startDegrees * std::numbers::pi / 180,
               a1 = -(startDegrees + sweepDegrees) * std::numbers::pi / 180;
  if (a1 < a0)
    cairo_arc_negative(fCr, center.x, center.y, std::fabs(radius), a0, a1);
  else
    cairo_arc(fCr, center.x, center.y, std::fabs(radius), a0, a1);
  fState.curX = center.x + std::fabs(radius) * std::cos(a1);
  fState.curY = center.y + std::fabs(radius) * std::sin(a1);
  FinishShape(false, true);
}

// Fills exactly one output pixel at the floored position of the point, whatever the mapping's
// scale; the colour is read as in ColorFromRef.
void TGdiPlayer::SetPixel(double x, double y, uint32_t color) {
  const TPointD p = ToOutput(x, y);
  cairo_identity_matrix(fCr);
  cairo_new_path(fCr);
  cairo_rectangle(fCr, std::floor(p.x), std::floor(p.y), 1, 1);
  SetSource(ColorFromRef(color));
  cairo_fill(fCr);
  MarkDrawn();
}

// Only the pattern-copy, blackness and whiteness operations are drawn; others do nothing. The
// rectangle is built in logical units, then filled with the current brush or with black or white.
void TGdiPlayer::PatBlt(const TRectD& r, uint32_t rop) {
  if (rop != kRopPatCopy && rop != kRopBlackness && rop != kRopWhiteness) return;
  if (!BeginShape()) return;
  cairo_rectangle(fCr, r.left, r.top, r.right - r.left, r.bottom - r.top);
  cairo_identity_matrix(fCr);
  if (rop == kRopPatCopy) {
    const TBrush saved = fState.brush;
    ApplyFill();
  } else {
    SetSource(rop == kRopBlackness ? TColor{0, 0, 0} : TColor{1, 1, 1});
    cairo_fill_preserve(fCr);
    MarkDrawn();
  }
  cairo_new_path(fCr);
}

// --- Text ------------------------------------------------------------------

void TGdiPlayer::Text(double x, double y, const std::u32string& text, std::span<const double> dx, uint32_t options,
                      const TRectD* rect) {
  cairo_matrix_t m;
  if (!LogicalMatrix(m)) return;
  // The opaque rectangle is filled with the background colour before anything else, even when the
  // string is empty.
  if (rect && (options & kEtoOpaque) && !fInPath) {
    cairo_set_matrix(fCr, &m);
    cairo_new_path(fCr);
    cairo_rectangle(fCr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    cairo_identity_matrix(fCr);
    SetSource(fState.bkColor);
    cairo_fill(fCr);
    MarkDrawn();
  }
  if (text.empty()) return;
  const bool updateCp = (fState.textAlign & kTaUpdateCp) != 0;
  // With update-current-position alignment, the reference point is the current position, not the
  // record's.
  if (updateCp) x = fState.curX, y = fState.curY;

  // Scales of the logical axes on the output, and the baseline's direction.
  const double xs = std::hypot(m.xx, m.yx), ys = std::hypot(m.xy, m.yy);
  // xs and ys are the output lengths of one logical unit along each axis; an identity mapping
  // gives 1 and 1.
  const TFont& font = fState.font;
  // Escapement is in tenths of a degree counter-clockwise and is negated for y-down output: 900
  // gives ux 0 and uy -1, a baseline running up.
  const double angle = -font.escapement / 10.0 * std::numbers::pi / 180.0;
  const double ux = std::cos(angle), uy = std::sin(angle);  // baseline direction on the output

  cairo_identity_matrix(fCr);
  // An empty face name asks for the generic sans-serif face; a weight of 600 or more is bold.
  cairo_select_font_face(fCr, font.face.empty() ? "sans-serif" : font.face.c_str(),
                         font.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         font.weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  // Em size on the output: a negative height is the character height, a
  // positive one the cell (ascent and descent together).
  cairo_set_font_size(fCr, 1.0);
  // Extents at size 1 give the ascent and descent as fractions of the em.
  cairo_font_extents_t unit;
  cairo_font_extents(fCr, &unit);
  // No height means 12 output pixels. A negative height is the em itself, and a positive one is
  // the cell, so height 20 at ys 1 on a face with ascent + descent 1.16 gives em 17.2. The 0.1
  // floor keeps a face with no extents from dividing by zero.
  double em = 12.0;
  if (font.height < 0)
    em = -font.height * ys;
  else if (font.height > 0)
    em = font.height * ys / std::max(0.1, unit.ascent + unit.descent);
  // Also false for NaN, so an unusable size draws no text.
  if (!(em > 0.05) || em > 1.0e5) return;
  double emX = em;
  if (font.width > 0) {
    // The requested average character width against the face's own.
    cairo_text_extents_t sample;
    // Measured while the font size is still 1, so x_advance / 52 is the face's average width per
    // em. Width 8 on a face whose average is 0.5 em, at em 16, keeps emX at 16.
    cairo_text_extents(fCr, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", &sample);
    const double natural = sample.x_advance / 52.0 * em;
    if (natural > 0) emX = em * std::clamp(font.width * xs / natural, 0.05, 20.0);
  }
  // Scales first and then rotates by the escapement, so glyphs are stretched along their own
  // baseline.
  cairo_matrix_t fm;
  cairo_matrix_init_scale(&fm, emX, em);
  cairo_matrix_t rot;
  cairo_matrix_init_rotate(&rot, angle);
  cairo_matrix_multiply(&fm, &fm, &rot);
  cairo_set_font_matrix(fCr, &fm);
  cairo_font_extents_t fe;
  cairo_font_extents(fCr, &fe);
  // Font extents follow the font matrix's y axis: take the em-relative values.
  const double ascent = unit.ascent * em, descent = unit.descent * em;

  std::string utf8;
  // A NUL character is sent as a space.
  for (const char32_t c : text) AppendUtf8(utf8, c == 0 ? U' ' : c);
  cairo_scaled_font_t* scaled = cairo_get_scaled_font(fCr);
  cairo_glyph_t* glyphs = nullptr;
  int glyphCount = 0;
  cairo_text_cluster_t* clusters = nullptr;
  int clusterCount = 0;
  cairo_text_cluster_flags_t flags;
  // Shapes the text at origin 0,0. On failure it returns with only the opaque rectangle, if any,
  // painted.
  if (cairo_scaled_font_text_to_glyphs(scaled, 0, 0, utf8.data(), static_cast<int>(utf8.size()), &glyphs, &glyphCount,
                                       &clusters, &clusterCount, &flags) != CAIRO_STATUS_SUCCESS)
    return;
  // Advances along the baseline: the record's own (one per character) or the face's.
  std::vector<double> advance(static_cast<size_t>(glyphCount), 0);
  // The record's advances are used only when every character became exactly one glyph and one
  // cluster. Otherwise the face's spacing, projected onto the baseline, is used for all glyphs.
  // charExtra is added to each glyph in both cases, scaled by xs like dx.
  const bool oneToOne = clusterCount == glyphCount && static_cast<size_t>(glyphCount) == text.size();
  for (int i = 0; i < glyphCount; ++i) {
    if (oneToOne && static_cast<size_t>(i) < dx.size()) {
      advance[static_cast<size_t>(i)] = dx[static_cast<size_t>(i)] * xs;
    } else {
      const double nextX = i + 1 < glyphCount ? glyphs[i + 1].x : 0, nextY = i + 1 < glyphCount ? glyphs[i + 1].y : 0;
      if (i + 1 < glyphCount) {
        advance[static_cast<size_t>(i)] = (nextX - glyphs[i].x) * ux + (nextY - glyphs[i].y) * uy;
      } else {
        cairo_text_extents_t e;
        cairo_glyph_extents(fCr, &glyphs[i], 1, &e);
        advance[static_cast<size_t>(i)] = e.x_advance * ux + e.y_advance * uy;
      }
    }
    advance[static_cast<size_t>(i)] += fState.charExtra * xs;
  }
  double total = 0;
  for (double a : advance) total += a;

  const TPointD origin = ToOutput(x, y);
  double along = 0, across = 0;  // offsets along the baseline and down from it
  // Left alignment starts at the reference point, centre half the width back and right the whole
  // width back.
  const uint32_t h = fState.textAlign & kTaCenter;
  if (h == kTaCenter)
    along = -total / 2;
  else if (h == kTaRight)
    along = -total;
  // Baseline alignment keeps the point on the baseline, bottom raises the text by its descent and
  // top lowers it by its ascent.
  const uint32_t v = fState.textAlign & kTaBaseline;
  if (v == kTaBaseline)
    across = 0;
  else if (v == kTaBottom)
    across = -descent;
  else
    across = ascent;
  // Down on the output, perpendicular to the baseline.
  const double vx = -uy, vy = ux;
  // This is the start of the baseline on the output; each glyph then sits at its accumulated
  // advance along it.
  const double bx = origin.x + along * ux + across * vx, by = origin.y + along * uy + across * vy;
  double pos = 0;
  for (int i = 0; i < glyphCount; ++i) {
    glyphs[i].x = bx + pos * ux;
    glyphs[i].y = by + pos * uy;
    pos += advance[static_cast<size_t>(i)];
  }

  // Saved so that the clip for kEtoClipped ends with this text.
  cairo_save(fCr);
  if (rect && (options & kEtoClipped) && !fInPath) {
    cairo_set_matrix(fCr, &m);
    cairo_new_path(fCr);
    cairo_rectangle(fCr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    cairo_identity_matrix(fCr);
    cairo_clip(fCr);
  }
  auto box = [&](double from, double to) {  // a band across the text, offsets below the baseline
    const double x0 = bx, y0 = by;
    cairo_new_path(fCr);
    cairo_move_to(fCr, x0 + from * vx, y0 + from * vy);
    cairo_line_to(fCr, x0 + total * ux + from * vx, y0 + total * uy + from * vy);
    cairo_line_to(fCr, x0 + total * ux + to * vx, y0 + total * uy + to * vy);
    cairo_line_to(fCr, x0 + to * vx, y0 + to * vy);
    cairo_close_path(fCr);
  };
  // In a path bracket, the glyph outlines join the path and nothing is painted.
  if (fInPath) {
    cairo_glyph_path(fCr, glyphs, glyphCount);
  } else {
    // Paints an opaque background box from ascent above to descent below the baseline, unless the
    // opaque rectangle already covered it.
    if (fState.bkMode != kTransparent && !(options & kEtoOpaque)) {
      box(-ascent, descent);
      SetSource(fState.bkColor);
      cairo_fill(fCr);
    }
    SetSource(fState.textColor);
    cairo_show_glyphs(fCr, glyphs, glyphCount);
    // Underline and strike-out are em / 14 thick, at least one pixel. The underline sits at 0.3 of
    // the descent below the baseline, and the strike-out is centred at 0.3 of the ascent above it.
    const double line = std::max(1.0, em / 14);
    if (font.underline) {
      box(descent * 0.3, descent * 0.3 + line);
      cairo_fill(fCr);
    }
    if (font.strikeOut) {
      box(-ascent * 0.3 - line / 2, -ascent * 0.3 + line / 2);
      cairo_fill(fCr);
    }
    MarkDrawn();
  }
  cairo_restore(fCr);
  cairo_glyph_free(glyphs);
  cairo_text_cluster_free(clusters);
  // The current position moves by the text's width converted back to logical units along x: 120
  // pixels at xs 2 and ux 1 move it by 60, and y stays.
  if (updateCp && xs > 0) {
    fState.curX = x + total * ux / xs;
    fState.curY = y;
  }
}

// --- Bitmaps ---------------------------------------------------------------

void TGdiPlayer::Bitmap(const TRectD& dest, const TRectD& source, const TBitmap& bitmap, uint32_t rop) {
  // Maps the source rectangle of the bitmap onto the destination rectangle in logical units;
  // negative widths or heights flip the image. Nothing is drawn inside a path bracket, for an
  // empty bitmap or for a zero-sized rectangle.
  const double sw = source.right - source.left, sh = source.bottom - source.top;
  const double dw = dest.right - dest.left, dh = dest.bottom - dest.top;
  if (bitmap.Empty() || sw == 0 || sh == 0 || dw == 0 || dh == 0 || fInPath) return;
  cairo_matrix_t m;
  if (!LogicalMatrix(m)) return;
  cairo_surface_t* surface = SurfaceOf(bitmap, rop == kRopNotSrcCopy);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  cairo_save(fCr);
  cairo_set_matrix(fCr, &m);
  // Read bottom-up: source pixel (source.left, source.top) lands on (dest.left, dest.top), and
  // each source pixel spans dw / sw by dh / sh logical units.
  cairo_translate(fCr, dest.left, dest.top);
  cairo_scale(fCr, dw / sw, dh / sh);
  cairo_translate(fCr, -source.left, -source.top);
  cairo_new_path(fCr);
  // Only the part of the source inside the bitmap is drawn.
  const double x0 = std::max(std::min(source.left, source.right), 0.0);
  // The fill rectangle is the source rectangle cut to the bitmap's bounds, in source pixels.
  const double y0 = std::max(std::min(source.top, source.bottom), 0.0);
  const double x1 = std::min(std::max(source.left, source.right), static_cast<double>(bitmap.Width()));
  const double y1 = std::min(std::max(source.top, source.bottom), static_cast<double>(bitmap.Height()));
  if (x1 > x0 && y1 > y0) {
    cairo_rectangle(fCr, x0, y0, x1 - x0, y1 - y0);
    cairo_set_source_surface(fCr, surface, 0, 0);
    cairo_pattern_t* p = cairo_get_source(fCr);
    // PAD repeats the edge pixels, so filtering does not blend transparency into the image's
    // border.
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    // Enlarged bitmaps are interpolated between pixel centres; reduced ones
    // averaged over the pixels each output pixel covers.
    const double outScale = std::sqrt(std::fabs(Determinant(m) * dw * dh / (sw * sh)));
    // outScale is output pixels per source pixel: an identity mapping with a 100 x 100 source on a
    // 200 x 200 destination gives 2, so bilinear filtering is used.
    cairo_pattern_set_filter(p, outScale > 1 ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_GOOD);
    // Three raster operations pick a blend mode; other operations draw the image as it is,
    // inverted for kRopNotSrcCopy.
    switch (rop) {
      case kRopSrcAnd:
        cairo_set_operator(fCr, CAIRO_OPERATOR_MULTIPLY);
        break;
      case kRopSrcPaint:
        cairo_set_operator(fCr, CAIRO_OPERATOR_LIGHTEN);
        break;
      case kRopSrcInvert:
        cairo_set_operator(fCr, CAIRO_OPERATOR_DIFFERENCE);
        break;
      default:
        break;
    }
    cairo_fill(fCr);
    MarkDrawn();
  }
  cairo_restore(fCr);
  cairo_surface_destroy(surface);
}

// --- Regions and clipping ----------------------------------------------------

void TGdiPlayer::AddRegionPath(const TRegion& region) {
  // Adds one rectangle subpath per region rectangle.
  for (const TRectD& r : region.rects) cairo_rectangle(fCr, r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// Device-unit regions use only fDeviceToOutput; others use the full logical mapping. The brush and
// winding fill are swapped into the state just for ApplyFill, so overlapping rectangles do not
// cancel each other, and are put back afterwards.
void TGdiPlayer::FillRegion(const TRegion& region, const TBrush& brush) {
  if (fInPath || region.rects.empty()) return;
  cairo_matrix_t m = fDeviceToOutput;
  if (!region.deviceUnits && !LogicalMatrix(m)) return;
  cairo_set_matrix(fCr, &m);
  cairo_new_path(fCr);
  AddRegionPath(region);
  cairo_identity_matrix(fCr);
  const TBrush saved = fState.brush;
  const int fillMode = fState.fillMode;
  fState.brush = brush;
  fState.fillMode = 2;
  ApplyFill();
  fState.brush = saved;
  fState.fillMode = fillMode;
  cairo_new_path(fCr);
}

// Each rectangle is filled with its inset copy as a hole under even-odd filling: a 100 x 50
// rectangle with w = h = 2 leaves a 2-unit ring around a 96 x 46 hole. A rectangle too small for a
// hole is filled whole.
void TGdiPlayer::FrameRegion(const TRegion& region, const TBrush& brush, double w, double h) {
  if (fInPath || region.rects.empty()) return;
  cairo_matrix_t m = fDeviceToOutput;
  if (!region.deviceUnits && !LogicalMatrix(m)) return;
  // The region's outline, w x h wide, inside its edge.
  cairo_set_matrix(fCr, &m);
  cairo_new_path(fCr);
  AddRegionPath(region);
  for (const TRectD& r : region.rects) {
    const double iw = std::max(0.0, r.right - r.left - 2 * std::fabs(w)),
                 ih = std::max(0.0, r.bottom - r.top - 2 * std::fabs(h));
    if (iw > 0 && ih > 0) cairo_rectangle(fCr, r.left + std::fabs(w), r.top + std::fabs(h), iw, ih);
  }
  cairo_identity_matrix(fCr);
  const TBrush saved = fState.brush;
  const int fillMode = fState.fillMode;
  fState.brush = brush;
  fState.fillMode = 1;
  ApplyFill();
  fState.brush = saved;
  fState.fillMode = fillMode;
  cairo_new_path(fCr);
}

// Cairo clips always intersect with the current clip; BeginShape only supplies the logical matrix
// for the rectangle.
void TGdiPlayer::IntersectClipRect(const TRectD& r) {
  if (!BeginShape()) return;
  cairo_new_path(fCr);
  cairo_rectangle(fCr, r.left, r.top, r.right - r.left, r.bottom - r.top);
  cairo_identity_matrix(fCr);
  cairo_set_fill_rule(fCr, CAIRO_FILL_RULE_WINDING);
  cairo_clip(fCr);
}

// The rectangle inside a frame far past any surface, clipped even-odd, leaves everything except
// the rectangle; this too intersects with the current clip.
void TGdiPlayer::ExcludeClipRect(const TRectD& r) {
  if (!BeginShape()) return;
  cairo_new_path(fCr);
  cairo_rectangle(fCr, r.left, r.top, r.right - r.left, r.bottom - r.top);
  cairo_identity_matrix(fCr);
  cairo_rectangle(fCr, -kFar, -kFar, 2 * kFar, 2 * kFar);
  cairo_set_fill_rule(fCr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(fCr);
}

// With no region, mode 5 removes the clip and other modes do nothing. With a region, modes 5, 2
// and 3 start from no clip and clip to the region. Mode 4 cuts the region out of the current clip,
// and any other mode intersects the region with it.
void TGdiPlayer::SelectClipRegion(const TRegion* region, uint32_t mode) {
  if (!region) {
    if (mode == 5) cairo_reset_clip(fCr);
    return;
  }
  cairo_matrix_t m = fDeviceToOutput;
  if (!region->deviceUnits && !LogicalMatrix(m)) return;
  if (mode == 5 || mode == 2 || mode == 3) cairo_reset_clip(fCr);
  cairo_set_matrix(fCr, &m);
  cairo_new_path(fCr);
  AddRegionPath(*region);
  cairo_identity_matrix(fCr);
  if (mode == 4) {
    cairo_rectangle(fCr, -kFar, -kFar, 2 * kFar, 2 * kFar);
    cairo_set_fill_rule(fCr, CAIRO_FILL_RULE_EVEN_ODD);
  } else {
    cairo_set_fill_rule(fCr, CAIRO_FILL_RULE_WINDING);
  }
  cairo_clip(fCr);
}

void TGdiPlayer::OffsetClipRegion(double, double) {
  // Cairo cannot move a clip; files use this rarely and only by small steps.
}

// --- Paths -----------------------------------------------------------------

void TGdiPlayer::BeginPath() {
  // Drops a finished path that was never used, then starts collecting shapes into the context's
  // path instead of painting them.
  if (fPath) {
    cairo_path_destroy(fPath);
    fPath = nullptr;
  }
  fInPath = true;
  cairo_new_path(fCr);
}

void TGdiPlayer::EndPath() {
  if (!fInPath) return;
  fInPath = false;
  // The identity is set first, so the copy is in output pixels, the space in which FillPath and
  // the others append it again.
  cairo_identity_matrix(fCr);
  if (fPath) cairo_path_destroy(fPath);
  fPath = cairo_copy_path(fCr);
  cairo_new_path(fCr);
}

// Drops both the path being built and any finished one.
void TGdiPlayer::AbortPath() {
  fInPath = false;
  cairo_new_path(fCr);
  if (fPath) {
    cairo_path_destroy(fPath);
    fPath = nullptr;
  }
}

void TGdiPlayer::CloseFigure() {
  if (fInPath && cairo_has_current_point(fCr)) cairo_close_path(fCr);
}

// Closes an open bracket, fills the path and destroys it; a second FillPath without a new path
// does nothing.
void TGdiPlayer::FillPath() {
  if (fInPath) EndPath();
  if (!fPath) return;
  cairo_identity_matrix(fCr);
  cairo_new_path(fCr);
  cairo_append_path(fCr, fPath);
  ApplyFill();
  cairo_new_path(fCr);
  cairo_path_destroy(fPath);
  fPath = nullptr;
}

void TGdiPlayer::StrokePath() {
  if (fInPath) EndPath();
  if (!fPath) return;
  cairo_identity_matrix(fCr);
  cairo_new_path(fCr);
  cairo_append_path(fCr, fPath);
  // ApplyPen may set the logical matrix, which changes only how the pen's width and dashes are
  // read; the appended path stays in output pixels.
  if (ApplyPen()) {
    cairo_stroke_preserve(fCr);
    MarkDrawn();
  }
  cairo_new_path(fCr);
  cairo_identity_matrix(fCr);
  cairo_path_destroy(fPath);
  fPath = nullptr;
}

void TGdiPlayer::StrokeAndFillPath() {
  if (fInPath) EndPath();
  if (!fPath) return;
  cairo_identity_matrix(fCr);
  cairo_new_path(fCr);
  cairo_append_path(fCr, fPath);
  // The fill comes first, so the stroke lies on top.
  ApplyFill();
  if (ApplyPen()) {
    cairo_stroke_preserve(fCr);
    MarkDrawn();
  }
  cairo_new_path(fCr);
  cairo_identity_matrix(fCr);
  cairo_path_destroy(fPath);
  fPath = nullptr;
}

// Mode 5 replaces the clip, mode 4 cuts the path out of it, and any other mode intersects the path
// with it using the current fill rule. Unlike SelectClipRegion, modes 2 and 3 keep the old clip.
// The path is used up.
void TGdiPlayer::SelectClipPath(uint32_t mode) {
  if (fInPath) EndPath();
  if (!fPath) return;
  if (mode == 5) cairo_reset_clip(fCr);
  cairo_identity_matrix(fCr);
  cairo_new_path(fCr);
  cairo_append_path(fCr, fPath);
  if (mode == 4) {
    cairo_rectangle(fCr, -kFar, -kFar, 2 * kFar, 2 * kFar);
    cairo_set_fill_rule(fCr, CAIRO_FILL_RULE_EVEN_ODD);
  } else {
    cairo_set_fill_rule(fCr, fState.fillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  }
  cairo_clip(fCr);
  cairo_path_destroy(fPath);
  fPath = nullptr;
}

// --- Helpers shared by both players -------------------------------------------

std::unique_ptr<TBitmap> DecodeDib(std::span<const uint8_t> header, std::span<const uint8_t> bits, bool* bottomUp) {
  // Fewer than 12 bytes cannot hold a header; any Exception while reading also gives null.
  if (header.size() < 12) return nullptr;
  try {
    TByteCursor cursor(header);
    dib::THeader h = dib::ReadHeader(cursor);
    // Non-positive sizes and JPEG- or PNG-compressed bits are refused.
    if (h.width <= 0 || h.height <= 0) return nullptr;
    if (h.compression == dib::kBI_JPEG || h.compression == dib::kBI_PNG) return nullptr;
    if (bottomUp) *bottomUp = !h.topDown;
    // The colour table is cut to the entries that fit in the bytes after the header.
    const uint64_t room = cursor.Remaining() / h.paletteEntrySize;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(dib::PaletteCountFromHeader(h), room));
    const TPaletteEntries palette = dib::ReadPalette(cursor, h, count);
    auto out = std::make_unique<TBitmap>();
    if (bits.empty()) {  // a packed bitmap: the bits follow the colour table
      dib::DecodePixels(cursor, h, palette, h.height, *out);
    } else {
      TByteCursor data(bits);
      dib::DecodePixels(data, h, palette, h.height, *out);
    }
    return out;
  } catch (const Exception&) {
    return nullptr;
  }
}

// Bytes 0x80 to 0x9F go through the table unless charset is 2. Every other byte becomes the code
// point of the same value, and no other charset changes the mapping.
std::u32string DecodeAnsi(std::span<const uint8_t> bytes, uint8_t charset) {
  // Windows-1252 for the range where it differs from Latin-1.
  static const char16_t k80[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  std::u32string out;
  out.reserve(bytes.size());
  for (const uint8_t b : bytes) {
    if (b >= 0x80 && b < 0xA0 && charset != 2)  // not for SYMBOL_CHARSET
      out += static_cast<char32_t>(k80[b - 0x80]);
    else
      out += static_cast<char32_t>(b);
  }
  return out;
}

// Reads little-endian 16-bit units, dropping an odd last byte. A high surrogate followed by a low
// one becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An
// unpaired surrogate is kept as it is.
std::u32string DecodeUtf16(std::span<const uint8_t> bytes) {
  std::u32string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = static_cast<char32_t>(bytes[i] | bytes[i + 1] << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
      const char32_t low = static_cast<char32_t>(bytes[i + 2] | bytes[i + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace kelprix::mf
