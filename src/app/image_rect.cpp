#include "app/image_rect.h"

#include <QPainter>

#include "jpeg/jpegimage.h"
#include "platform/bitmap.h"

namespace kelprix {

tTNTImageRect::tTNTImageRect(TPicture& picture, QWidget* parent) : QWidget(parent), fPicture(picture) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void tTNTImageRect::SetProportional(bool on) {
  fSettings.proportional = on;
  update();
}

TRect tTNTImageRect::ViewRect() const {
  return ComputeViewRect(fPicture.Width(), fPicture.Height(), width(), height(), fSettings);
}

QImage ImageOfGraphic(const TGraphic& graphic) {
  const TBitmap* raster = nullptr;
  if (const auto* jpeg = dynamic_cast<const TJPEGImage*>(&graphic))
    raster = &jpeg->Bitmap();
  else
    raster = dynamic_cast<const TBitmap*>(&graphic);
  if (!raster || raster->Empty()) return {};
  if (raster->PixelFormat() == TPixelFormat::pf24bit)
    return QImage(raster->ScanLine(0), raster->Width(), raster->Height(), static_cast<qsizetype>(raster->Stride()),
                  QImage::Format_BGR888);
  // Other formats (an 8-bit gray decode) drawn onto white as the pipeline
  // draws every picture, alpha included.
  TBitmap copy;
  copy.SetSize(raster->Width(), raster->Height());
  TCanvas(copy).Draw(0, 0, *raster);
  return QImage(copy.ScanLine(0), copy.Width(), copy.Height(), static_cast<qsizetype>(copy.Stride()),
                QImage::Format_BGR888)
      .copy();
}

void tTNTImageRect::paintEvent(QPaintEvent*) {
  const TGraphic* graphic = fPicture.Graphic();
  if (!graphic || graphic->Empty()) return;
  const QImage image = ImageOfGraphic(*graphic);
  if (image.isNull()) return;
  const TRect r = ViewRect();
  QPainter painter(this);
  painter.drawImage(QRect(r.left, r.top, r.Width(), r.Height()), image);
}

void tTNTImageRect::mouseDoubleClickEvent(QMouseEvent* event) {
  QWidget::mouseDoubleClickEvent(event);
  emit doubleClicked();
}

}  // namespace kelprix
