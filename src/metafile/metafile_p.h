// The metafile record player, private to the platform layer.
//
// TGdiPlayer keeps what a Windows device context keeps while a metafile
// plays (mapping mode, window and viewport, world transform, the selected
// pen, brush and font, colours, modes, current position, the object table,
// saved states, the path being built) and turns each drawing call into Cairo
// paths on an ARGB surface. The WMF and EMF players read records and call it;
// every record's size and counts are checked there before anything is read.
#pragma once

#include "metafile/cairo_api.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "metafile/metafile.h"
#include "platform/bitmap.h"

namespace kelprix::mf {

struct TPointD {
  double x = 0, y = 0;
};

struct TRectD {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// 0x00BBGGRR as a metafile stores it.
struct TColor {
  double r = 0, g = 0, b = 0;
};
TColor ColorFromRef(uint32_t colorRef);

struct TPen {
  uint32_t style = 0;  // PS_* with end cap and join flags
  double width = 0;    // logical units; 0 is one device pixel
  TColor color;
  bool cosmetic = true;
  std::vector<double> userDashes;
};

struct TBrush {
  uint32_t style = 0;  // BS_SOLID 0, BS_NULL 1, BS_HATCHED 2, BS_PATTERN 3, BS_DIBPATTERN 5
  TColor color;
  uint32_t hatch = 0;
  std::shared_ptr<TBitmap> pattern;  // pattern brushes
};

struct TFont {
  double height = 0;  // logical units: < 0 character height, > 0 cell height, 0 default
  double width = 0;
  double escapement = 0;  // tenths of a degree, counter-clockwise
  int weight = 400;
  bool italic = false, underline = false, strikeOut = false;
  uint8_t charset = 0;
  std::string face;
};

// A region as a list of rectangles, in the coordinates given at creation.
struct TRegion {
  std::vector<TRectD> rects;
  bool deviceUnits = false;  // EMF regions are in device units, WMF ones logical
};

enum class TObjectKind : uint8_t { okNone, okPen, okBrush, okFont, okPalette, okRegion };

struct TObject {
  TObjectKind kind = TObjectKind::okNone;
  TPen pen;
  TBrush brush;
  TFont font;
  TRegion region;
};

// Map modes.
enum : int {
  MM_TEXT = 1,
  MM_LOMETRIC = 2,
  MM_HIMETRIC = 3,
  MM_LOENGLISH = 4,
  MM_HIENGLISH = 5,
  MM_TWIPS = 6,
  MM_ISOTROPIC = 7,
  MM_ANISOTROPIC = 8
};

// Raster operations of the blits that we render.
enum : uint32_t {
  kRopSrcCopy = 0x00CC0020,
  kRopSrcPaint = 0x00EE0086,
  kRopSrcAnd = 0x008800C6,
  kRopSrcInvert = 0x00660046,
  kRopPatCopy = 0x00F00021,
  kRopBlackness = 0x00000042,
  kRopWhiteness = 0x00FF0062,
  kRopDstInvert = 0x00550009,
  kRopNotSrcCopy = 0x00330008,
};

class TGdiPlayer {
 public:
  // `deviceToOutput` maps device pixels (EMF: the reference device's; WMF: the
  // output's own) onto the surface; `pixelsPerMm` is the device's resolution,
  // used by the fixed map modes.
  TGdiPlayer(cairo_t* cr, const cairo_matrix_t& deviceToOutput, double pixelsPerMmX, double pixelsPerMmY);

  // --- State -----------------------------------------------------------
  void SetMapMode(int mode);
  void SetWindowOrg(double x, double y);
  void SetWindowExt(double x, double y);
  void SetViewportOrg(double x, double y);
  void SetViewportExt(double x, double y);
  void OffsetWindowOrg(double dx, double dy);
  void OffsetViewportOrg(double dx, double dy);
  void ScaleWindowExt(double xNum, double xDenom, double yNum, double yDenom);
  void ScaleViewportExt(double xNum, double xDenom, double yNum, double yDenom);
  void SetWorldTransform(const cairo_matrix_t& m);
  // mode 1 identity, 2 left multiply, 3 right multiply, 4 set.
  void ModifyWorldTransform(const cairo_matrix_t& m, uint32_t mode);

  void SetTextColor(uint32_t c) { fState.textColor = ColorFromRef(c); }
  void SetBkColor(uint32_t c) { fState.bkColor = ColorFromRef(c); }
  void SetBkMode(int mode) { fState.bkMode = mode; }
  void SetPolyFillMode(int mode) { fState.fillMode = mode; }
  void SetTextAlign(uint32_t align) { fState.textAlign = align; }
  void SetRop2(int rop) { fState.rop2 = rop; }
  void SetArcDirection(bool clockwise) { fState.arcClockwise = clockwise; }
  void SetMiterLimit(double limit) { fState.miterLimit = limit; }
  void SetTextCharExtra(double extra) { fState.charExtra = extra; }

  void SaveDC();
  // `relative` < 0 pops that many states; > 0 returns to that saved level.
  void RestoreDC(int32_t relative);

  // --- Objects ---------------------------------------------------------
  void ResizeObjectTable(size_t count);
  size_t ObjectTableSize() const { return fObjects.size(); }
  // WMF: the object goes to the lowest free slot (none when the table is full).
  void AddObject(TObject object);
  // EMF: the object goes to slot `index` (ignored when out of range).
  void SetObject(uint32_t index, TObject object);
  void SelectObject(uint32_t index);
  void SelectStockObject(uint32_t stock);
  void DeleteObject(uint32_t index);
  const TObject* Object(uint32_t index) const;

  // --- Drawing (logical coordinates) ------------------------------------
  void MoveTo(double x, double y);
  void LineTo(double x, double y);
  void Polyline(std::span<const TPointD> points);
  void PolylineTo(std::span<const TPointD> points);
  void PolyBezier(std::span<const TPointD> points);    // first point, then 3 per curve
  void PolyBezierTo(std::span<const TPointD> points);  // 3 per curve from the current position
  // Types: 6 move, 2 line, 4 bezier; bit 1 closes the figure.
  void PolyDraw(std::span<const TPointD> points, std::span<const uint8_t> types);
  void Polygon(std::span<const TPointD> points);
  void PolyPolygon(std::span<const TPointD> points, std::span<const uint32_t> counts);
  void PolyPolyline(std::span<const TPointD> points, std::span<const uint32_t> counts);
  void Rectangle(const TRectD& r);
  void RoundRect(const TRectD& r, double cornerWidth, double cornerHeight);
  void Ellipse(const TRectD& r);
  enum class TArcKind { akArc, akChord, akPie, akArcTo };
  void Arc(TArcKind kind, const TRectD& box, TPointD start, TPointD end);
  void AngleArc(TPointD center, double radius, double startDegrees, double sweepDegrees);
  void SetPixel(double x, double y, uint32_t color);
  // Fills a rectangle by a raster operation that has no source (PATCOPY,
  // BLACKNESS, WHITENESS).
  void PatBlt(const TRectD& r, uint32_t rop);

  // Text at a logical point. `dx` gives each character's advance in logical
  // units when present. `options`: ETO_OPAQUE 2, ETO_CLIPPED 4.
  void Text(double x, double y, const std::u32string& text, std::span<const double> dx, uint32_t options,
            const TRectD* rect);

  // Draws `bitmap` (its part `source`, in its pixels) into `dest` (logical).
  void Bitmap(const TRectD& dest, const TRectD& source, const TBitmap& bitmap, uint32_t rop);

  void FillRegion(const TRegion& region, const TBrush& brush);
  void PaintRegion(const TRegion& region) { FillRegion(region, fState.brush); }
  void FrameRegion(const TRegion& region, const TBrush& brush, double w, double h);

  // --- Clipping ----------------------------------------------------------
  void IntersectClipRect(const TRectD& r);
  void ExcludeClipRect(const TRectD& r);
  // mode: 1 AND, 2 OR, 3 XOR, 4 DIFF, 5 COPY. A null region with COPY resets.
  void SelectClipRegion(const TRegion* region, uint32_t mode);
  void OffsetClipRegion(double dx, double dy);

  // --- Paths -------------------------------------------------------------
  void BeginPath();
  void EndPath();
  void AbortPath();
  void CloseFigure();
  void FillPath();
  void StrokePath();
  void StrokeAndFillPath();
  void SelectClipPath(uint32_t mode);

  // True once something was drawn (a blank picture is still a picture).
  bool Drew() const { return fDrew; }
  // The surface's error state ended playback.
  bool Failed() const;

  TPointD CurrentPosition() const { return {fState.curX, fState.curY}; }

 private:
  struct TState {
    int mapMode = MM_TEXT;
    double wox = 0, woy = 0, wex = 1, wey = 1;
    double vox = 0, voy = 0, vex = 1, vey = 1;
    cairo_matrix_t world;
    TPen pen;
    TBrush brush;
    TFont font;
    TColor textColor;
    TColor bkColor{1, 1, 1};
    int bkMode = 2;    // OPAQUE
    int fillMode = 1;  // ALTERNATE
    uint32_t textAlign = 0;
    int rop2 = 13;  // R2_COPYPEN
    double curX = 0, curY = 0;
    bool arcClockwise = false;
    double miterLimit = 10;
    double charExtra = 0;
  };

  // Logical to output surface coordinates; false when singular.
  bool LogicalMatrix(cairo_matrix_t& m) const;
  cairo_matrix_t PageToDevice() const;
  TPointD ToOutput(double x, double y) const;
  // Starts a shape: in a path bracket the path grows, else a new path.
  // `continueFigure`: the shape goes on from the current position.
  bool BeginShape(bool continueFigure = false);
  void FinishShape(bool fill, bool stroke);
  void ApplyFill();
  bool ApplyPen();
  void SetSource(const TColor& c) const;
  bool SetBrushSource(const TBrush& brush);
  void AddRegionPath(const TRegion& region);
  void AddEllipsePath(const TRectD& r);
  void MarkDrawn() { fDrew = true; }

  cairo_t* fCr;
  cairo_matrix_t fDeviceToOutput;
  double fPxPerMmX, fPxPerMmY;
  TState fState;
  std::vector<TState> fSaved;
  std::vector<TObject> fObjects;
  bool fInPath = false;
  cairo_path_t* fPath = nullptr;  // the last closed path bracket, in output coordinates
  bool fDrew = false;

 public:
  ~TGdiPlayer();
  TGdiPlayer(const TGdiPlayer&) = delete;
  TGdiPlayer& operator=(const TGdiPlayer&) = delete;
};

// Decodes a device-independent bitmap: header and colour table in `header`,
// pixels in `bits` (empty: they follow the colour table, a packed bitmap).
// nullptr when it is not one we can read. `bottomUp` tells how the file
// stored the rows (source rectangles count from the bottom row then).
std::unique_ptr<TBitmap> DecodeDib(std::span<const uint8_t> header, std::span<const uint8_t> bits,
                                   bool* bottomUp = nullptr);

// Text of 8-bit metafile strings (Windows-1252, or the symbol set) and UTF-16.
std::u32string DecodeAnsi(std::span<const uint8_t> bytes, uint8_t charset);
std::u32string DecodeUtf16(std::span<const uint8_t> bytes);

// A metafile's natural size and how its records map onto it.
struct TMetafileInfo {
  bool enhanced = false;
  bool placeable = false;
  int32_t width = 0, height = 0;  // pixels at 96 per inch (capped)
  // WMF: the placeable bounding box in logical units and units per inch.
  TRectD bounds;
  double unitsPerInch = 0;
  // EMF: the picture frame in device pixels of the reference device.
  TRectD deviceFrame;
  double pxPerMmX = 96 / 25.4, pxPerMmY = 96 / 25.4;
  uint32_t handles = 0;
  size_t firstRecord = 0;  // byte offset of the first record
};

// Reads the header; raises EInvalidGraphic when the bytes are no metafile.
TMetafileInfo ReadMetafileInfo(std::span<const uint8_t> bytes);

// Plays every record onto `cr`, whose surface is `width` x `height` pixels.
void PlayWmf(std::span<const uint8_t> bytes, const TMetafileInfo& info, cairo_t* cr, double width, double height);
void PlayEmf(std::span<const uint8_t> bytes, const TMetafileInfo& info, cairo_t* cr, double width, double height);

}  // namespace kelprix::mf
