// tTNTImageRect: the picture view. It paints the display picture into the
// rectangle ViewRect computes and makes that rectangle available to the window
// (caption, "Resize to current view").
//
// Beyond that plain view, each reached by a key or the window's menu:
//   compare  the working raster (before) beside the encoding (after), split by
//            a divider the mouse drags, or one of them at a time (the flip key
//            blinks between them), or their difference as a heat map;
//   zoom     fit, 1:1, or any scale by the wheel around the cursor; dragging
//            pans. Both halves of the split view share one geometry, so they
//            move together.
// While the view is anything but the plain one, a small indicator in its
// corner says what it shows. While nothing is loaded it shows how to start.
#pragma once

#include <QImage>
#include <QWidget>

#include "imaging/view_rect.h"
#include "platform/graphic.h"

namespace kelprix {

class tTNTImageRect : public QWidget {
  Q_OBJECT

 public:
  enum class TCompare { cpNone, cpSplit, cpDifference };

  // Borrows `picture` (the window's display picture), which must outlive the view.
  tTNTImageRect(TPicture& picture, QWidget* parent);

  bool Proportional() const { return fSettings.proportional; }
  // Also drops any zoom and pan: the view is the plain one again.
  void SetProportional(bool on);

  TRect ViewRect() const;
  int32_t ViewWidth() const { return ViewRect().Width(); }
  int32_t ViewHeight() const { return ViewRect().Height(); }

  // The working raster to compare with (the window's held picture), borrowed
  // like the display picture; nullptr for none.
  void SetBefore(const TPicture* before) { fBefore = before; }
  // Both pictures changed: cached images go.
  void PicturesChanged();

  TCompare Compare() const { return fCompare; }
  void SetCompare(TCompare mode);
  // Outside the split view: the before picture instead of the after one.
  bool ShowingBefore() const { return fShowBefore; }
  void SetShowBefore(bool on);
  // The divider of the split view, as a fraction of the view's width.
  double Divider() const { return fDivider; }
  void SetDivider(double fraction);

  // The scale the picture is shown at (1 = natural size).
  double Scale() const;
  // Fit: the plain proportional view. ActualSize: 1:1, centred.
  void ZoomToFit();
  void ZoomActualSize();
  // Multiplies the scale by `factor`, keeping the picture point under `at`
  // (view coordinates) where it is.
  void ZoomAround(double factor, QPointF at);
  void ZoomBy(double factor) { ZoomAround(factor, QPointF(width() / 2.0, height() / 2.0)); }
  // Moves the picture by `delta` view pixels.
  void Pan(QPointF delta);

  // The indicator's text ("Fit 14%", "1:1 · Split" ...); empty in the plain view.
  QString Indicator() const;
  // The hint drawn while nothing is loaded.
  void SetHint(bool on);
  bool HintShown() const { return fHint && !fPicture.Graphic(); }
  static constexpr const char* kHint = "Drop a picture here or right-click to open";

  // The difference heat map (for tests): each pixel the largest channel
  // difference, scaled and coloured from black through red and yellow.
  QImage DifferenceImage();

 signals:
  void doubleClicked();
  void viewChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  bool Plain() const;
  QImage BeforeImage();
  bool NearDivider(QPointF at) const;

  TPicture& fPicture;
  const TPicture* fBefore = nullptr;
  TViewSettings fSettings;  // Stretch off, Proportional on, Center on
  double fZoom = 0;         // 0: the rectangle of the settings above
  QPointF fPan;
  TCompare fCompare = TCompare::cpNone;
  bool fShowBefore = false;
  double fDivider = 0.5;
  bool fHint = true;
  enum class TDrag { dgNone, dgPan, dgDivider } fDrag = TDrag::dgNone;
  QPointF fDragFrom;
  QImage fBeforeCache;
  QImage fDifferenceCache;
};

// A QImage over the 24-bit raster of `graphic` (decoded once by the JPEG
// picture and kept until its bytes change); no pixels are copied.
QImage ImageOfGraphic(const TGraphic& graphic);

// The heat map of |before - after| for two pictures of one size.
QImage DifferenceHeatMap(const QImage& before, const QImage& after);

}  // namespace kelprix
