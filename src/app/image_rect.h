// tTNTImageRect: the picture view. It paints the display picture into the
// rectangle ViewRect computes and makes that rectangle available to the window
// (caption, "Resize to current view").
#pragma once

#include <QImage>
#include <QWidget>

#include "imaging/view_rect.h"
#include "platform/graphic.h"

namespace kelprix {

class tTNTImageRect : public QWidget {
  Q_OBJECT

 public:
  // Borrows `picture` (the window's display picture), which must outlive the view.
  tTNTImageRect(TPicture& picture, QWidget* parent);

  bool Proportional() const { return fSettings.proportional; }
  void SetProportional(bool on);

  TRect ViewRect() const;
  int32_t ViewWidth() const { return ViewRect().Width(); }
  int32_t ViewHeight() const { return ViewRect().Height(); }

 signals:
  void doubleClicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  TPicture& fPicture;
  TViewSettings fSettings;  // Stretch off, Proportional on, Center on
};

// A QImage over the 24-bit raster of `graphic` (decoded once by the JPEG
// picture and kept until its bytes change); no pixels are copied.
QImage ImageOfGraphic(const TGraphic& graphic);

}  // namespace kelprix
