/*
 * Paints the current picture in a widget and lets the user zoom, pan and compare it with a
 * "before" picture. The view rectangle comes from fZoom and fPan. With neither set,
 * ComputeViewRect places the picture by fSettings; a positive fZoom centres it at that scale, and
 * fPan then shifts either result. Mouse drags pan the view or move the split divider, and the
 * wheel zooms around the cursor. The before image and the difference heat map are cached as
 * QImages until PicturesChanged clears them.
 */
#include "app/image_rect.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"

namespace kelprix {

namespace {

// Zoom limits: from 1/64 of the picture's size to 32 times it.
constexpr double kMinScale = 1.0 / 64, kMaxScale = 32;
// How near the divider (in view pixels) a press grabs it rather than panning.
constexpr int kDividerGrip = 6;
// Differences are scaled up so that the small ones of a good quality show.
constexpr int kHeatGain = 4;

}  // namespace

// The widget keeps a reference to the picture, which must therefore outlive it.
tTNTImageRect::tTNTImageRect(TPicture& picture, QWidget* parent) : QWidget(parent), fPicture(picture) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void tTNTImageRect::SetProportional(bool on) {
  fSettings.proportional = on;
  // fZoom 0 means "placed by the settings", so clearing both zoom and pan returns to the computed
  // view.
  fZoom = 0;
  fPan = QPointF();
  update();
  emit viewChanged();
}

TRect tTNTImageRect::ViewRect() const {
  // Example at fZoom 1: a 200x100 picture in a 400x300 widget gets (100,100)-(300,200); a pan of
  // (10,-5) moves it to (110,95)-(310,195).
  if (fZoom <= 0 && fPan.isNull())
    return ComputeViewRect(fPicture.Width(), fPicture.Height(), width(), height(), fSettings);
  TRect r;
  if (fZoom > 0) {
    const int32_t w = static_cast<int32_t>(std::lround(fPicture.Width() * fZoom));
    const int32_t h = static_cast<int32_t>(std::lround(fPicture.Height() * fZoom));
    r = Rect((width() - w) / 2, (height() - h) / 2, (width() - w) / 2 + w, (height() - h) / 2 + h);
  } else {
    r = ComputeViewRect(fPicture.Width(), fPicture.Height(), width(), height(), fSettings);
  }
  const int32_t dx = static_cast<int32_t>(std::lround(fPan.x())), dy = static_cast<int32_t>(std::lround(fPan.y()));
  return Rect(r.left + dx, r.top + dy, r.right + dx, r.bottom + dy);
}

void tTNTImageRect::PicturesChanged() {
  fBeforeCache = QImage();
  fDifferenceCache = QImage();
  update();
}

void tTNTImageRect::SetCompare(TCompare mode) {
  fCompare = mode;
  update();
  emit viewChanged();
}

void tTNTImageRect::SetShowBefore(bool on) {
  fShowBefore = on;
  update();
  emit viewChanged();
}

void tTNTImageRect::SetDivider(double fraction) {
  fDivider = std::clamp(fraction, 0.0, 1.0);
  update();
}

double tTNTImageRect::Scale() const {
  if (fZoom > 0) return fZoom;
  const int32_t w = fPicture.Width();
  // In the fitted view, the scale is derived from the drawn width; a zero-width picture reports 1.
  return w > 0 ? static_cast<double>(ViewRect().Width()) / w : 1.0;
}

void tTNTImageRect::ZoomToFit() { SetProportional(true); }

void tTNTImageRect::ZoomActualSize() {
  fZoom = 1;
  fPan = QPointF();
  update();
  emit viewChanged();
}

void tTNTImageRect::ZoomAround(double factor, QPointF at) {
  if (fPicture.Width() <= 0 || fPicture.Height() <= 0) return;
  const TRect r = ViewRect();
  const double old = Scale();
  const double scale = std::clamp(old * factor, kMinScale, kMaxScale);
  // The picture point under `at` stays under it.
  const double px = (at.x() - r.left) / old, py = (at.y() - r.top) / old;
  const double left = at.x() - px * scale, top = at.y() - py * scale;
  fZoom = scale;
  const auto w = static_cast<int32_t>(std::lround(fPicture.Width() * scale));
  const auto h = static_cast<int32_t>(std::lround(fPicture.Height() * scale));
  // fPan is the offset from the centred position ViewRect computes for this fZoom, using the same
  // integer halving. Example: old scale 1, r.left 100, at.x 150, factor 2, a 200-pixel picture in
  // a 400-pixel widget: px 50, left 50, centred left 0, so fPan.x is 50.
  fPan = QPointF(left - (width() - w) / 2, top - (height() - h) / 2);
  update();
  emit viewChanged();
}

void tTNTImageRect::Pan(QPointF delta) {
  fPan += delta;
  update();
  emit viewChanged();
}

bool tTNTImageRect::Plain() const {
  // True only for the untouched fitted view; the indicator is then hidden.
  return fZoom <= 0 && fPan.isNull() && fSettings.proportional && fCompare == TCompare::cpNone && !fShowBefore;
}

QString tTNTImageRect::Indicator() const {
  if (Plain() || !fPicture.Graphic()) return {};
  QString text;
  const double scale = Scale();
  // Exactly 1 reads "1:1"; otherwise a percentage, with one decimal below 10%, so 0.05 reads
  // "5.0%" and 0.5 reads "50%".
  if (std::abs(scale - 1) < 1e-9)
    text = "1:1";
  else
    text = QString("%1%").arg(scale * 100, 0, 'f', scale < 0.1 ? 1 : 0);
  if (fZoom <= 0 && fSettings.proportional) text = "Fit " + text;
  switch (fCompare) {
    case TCompare::cpSplit:
      text += QStringLiteral(" \u00b7 Split: before | after");
      break;
    case TCompare::cpDifference:
      text += QStringLiteral(" \u00b7 Difference");
      break;
    case TCompare::cpNone:
      text += fShowBefore ? QStringLiteral(" \u00b7 Before") : QStringLiteral(" \u00b7 After");
      break;
  }
  return text;
}

void tTNTImageRect::SetHint(bool on) {
  fHint = on;
  update();
}

QImage ImageOfGraphic(const TGraphic& graphic) {
  const TBitmap* raster = nullptr;
  if (const auto* jpeg = dynamic_cast<const TJPEGImage*>(&graphic))
    raster = &jpeg->Bitmap();
  else
    raster = dynamic_cast<const TBitmap*>(&graphic);
  if (!raster || raster->Empty()) return {};
  // For 24-bit rasters, the QImage wraps the raster's own memory without copying, so it is valid
  // only while that raster lives unchanged.
  if (raster->PixelFormat() == TPixelFormat::pf24bit)
    return QImage(raster->ScanLine(0), raster->Width(), raster->Height(), static_cast<qsizetype>(raster->Stride()),
                  QImage::Format_BGR888);
  // Other formats (an 8-bit gray decode, a turned 32-bit raster) drawn onto
  // white as the pipeline draws every picture, alpha included.
  TBitmap copy;
  copy.SetSize(raster->Width(), raster->Height());
  TCanvas(copy).Draw(0, 0, *raster);
  // The copy is local, so .copy() detaches the QImage from its memory before it is destroyed.
  return QImage(copy.ScanLine(0), copy.Width(), copy.Height(), static_cast<qsizetype>(copy.Stride()),
                QImage::Format_BGR888)
      .copy();
}

QImage DifferenceHeatMap(const QImage& before, const QImage& after) {
  // A null result makes paintEvent fall back to the after image.
  if (before.isNull() || after.isNull() || before.size() != after.size()) return {};
  const QImage a = before.convertToFormat(QImage::Format_RGB888);
  const QImage b = after.convertToFormat(QImage::Format_RGB888);
  QImage heat(a.size(), QImage::Format_RGB888);
  for (int y = 0; y < a.height(); ++y) {
    const uchar* pa = a.constScanLine(y);
    const uchar* pb = b.constScanLine(y);
    uchar* out = heat.scanLine(y);
    for (int x = 0; x < a.width() * 3; x += 3) {
      int d = 0;
      for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(pa[x + c] - pb[x + c]));
      // The largest channel difference is multiplied by kHeatGain and capped, then spread over
      // three ramps. Example: a difference of 10 gives v 120, dark red (120,0,0); a difference of
      // 50 gives v 600, (255,255,90).
      const int v = std::min(255, d * kHeatGain) * 3;  // 0..765: black, red, yellow, white
      out[x] = static_cast<uchar>(std::min(255, v));
      out[x + 1] = static_cast<uchar>(std::clamp(v - 255, 0, 255));
      out[x + 2] = static_cast<uchar>(std::clamp(v - 510, 0, 255));
    }
  }
  return heat;
}

QImage tTNTImageRect::BeforeImage() {
  // Built lazily; when no before picture exists, the cache stays null and the check is repeated on
  // each paint.
  if (fBeforeCache.isNull() && fBefore && fBefore->Graphic() && !fBefore->Graphic()->Empty())
    fBeforeCache = ImageOfGraphic(*fBefore->Graphic());
  return fBeforeCache;
}

QImage tTNTImageRect::DifferenceImage() {
  if (fDifferenceCache.isNull() && fPicture.Graphic() && !fPicture.Graphic()->Empty())
    fDifferenceCache = DifferenceHeatMap(BeforeImage(), ImageOfGraphic(*fPicture.Graphic()));
  return fDifferenceCache;
}

bool tTNTImageRect::NearDivider(QPointF at) const {
  // A press grabs the divider only in split mode, within kDividerGrip view pixels of the line.
  return fCompare == TCompare::cpSplit && std::abs(at.x() - fDivider * width()) <= kDividerGrip;
}

void tTNTImageRect::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const TGraphic* graphic = fPicture.Graphic();
  if (!graphic || graphic->Empty()) {
    if (fHint) {
      painter.setPen(palette().color(QPalette::Disabled, QPalette::WindowText));
      painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, kHint);
    }
    return;
  }
  // Converted anew on every paint; only the before and difference images are cached.
  const QImage after = ImageOfGraphic(*graphic);
  if (after.isNull()) return;
  const TRect r = ViewRect();
  const QRect target(r.left, r.top, r.Width(), r.Height());
  switch (fCompare) {
    case TCompare::cpNone: {
      const QImage before = fShowBefore ? BeforeImage() : QImage();
      painter.drawImage(target, before.isNull() ? after : before);
      break;
    }
    case TCompare::cpDifference: {
      const QImage heat = DifferenceImage();
      painter.drawImage(target, heat.isNull() ? after : heat);
      break;
    }
    case TCompare::cpSplit: {
      // The divider lies at a fraction of the widget's width, not of the picture's: the before
      // picture is drawn left of it and the after picture right of it.
      const int x = static_cast<int>(std::lround(fDivider * width()));
      const QImage before = BeforeImage();
      painter.save();
      painter.setClipRect(QRect(0, 0, x, height()));
      painter.drawImage(target, before.isNull() ? after : before);
      painter.setClipRect(QRect(x, 0, width() - x, height()));
      painter.drawImage(target, after);
      painter.restore();
      // A solid white line is drawn with a dotted black one over it, so the divider shows on both
      // light and dark pictures.
      painter.setPen(QPen(Qt::white, 1));
      painter.drawLine(x, 0, x, height());
      painter.setPen(QPen(Qt::black, 1, Qt::DotLine));
      painter.drawLine(x, 0, x, height());
      break;
    }
  }
  const QString indicator = Indicator();
  if (!indicator.isEmpty()) {
    QFont small = font();
    small.setPixelSize(11);
    painter.setFont(small);
    const QRect box = painter.fontMetrics().boundingRect(indicator).adjusted(-5, -2, 5, 2);
    const QRect at(6, height() - box.height() - 6, box.width(), box.height());
    painter.fillRect(at, QColor(0, 0, 0, 150));
    painter.setPen(Qt::white);
    painter.drawText(at, Qt::AlignCenter, indicator);
  }
}

void tTNTImageRect::mouseDoubleClickEvent(QMouseEvent* event) {
  QWidget::mouseDoubleClickEvent(event);
  emit doubleClicked();
}

void tTNTImageRect::mousePressEvent(QMouseEvent* event) {
  // Other buttons, and any press when no picture is loaded, go to the base class and start no
  // drag.
  if (event->button() != Qt::LeftButton || !fPicture.Graphic()) return QWidget::mousePressEvent(event);
  fDrag = NearDivider(event->position()) ? TDrag::dgDivider : TDrag::dgPan;
  fDragFrom = event->position();
}

void tTNTImageRect::mouseMoveEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  if (fDrag == TDrag::dgDivider) {
    // The divider follows the cursor as a fraction of the width; SetDivider clamps positions
    // outside the widget to 0..1.
    SetDivider(width() > 0 ? at.x() / width() : 0.5);
  } else if (fDrag == TDrag::dgPan && at != fDragFrom) {
    Pan(at - fDragFrom);
    // fDragFrom moves with the cursor, so the successive deltas add up to the whole drag.
    fDragFrom = at;
  }
}

void tTNTImageRect::mouseReleaseEvent(QMouseEvent* event) {
  fDrag = TDrag::dgNone;
  QWidget::mouseReleaseEvent(event);
}

void tTNTImageRect::wheelEvent(QWheelEvent* event) {
  if (!fPicture.Graphic()) return QWidget::wheelEvent(event);
  // 120 units per wheel notch, and each notch zooms by 1.25. Two notches up give 1.5625; one notch
  // down gives 0.8. Smaller deltas, as trackpads send, give fractional steps.
  const double steps = event->angleDelta().y() / 120.0;
  if (steps != 0) ZoomAround(std::pow(1.25, steps), event->position());
  event->accept();
}

}  // namespace kelprix
