/*
 * Builds the preview pane as a framed picture label above two text labels, and fills them from a
 * file. SetFile always starts from the cleared state, so an early return or a thrown exception
 * leaves "(None)" and no thumbnail showing.
 */
#include "app/picture_preview.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/image_rect.h"
#include "app/names.h"
#include "formats/registry.h"
#include "imaging/view_rect.h"
#include "platform/bitmap.h"

namespace kelprix {

namespace fs = std::filesystem;

TPicturePreview::TPicturePreview(QWidget* parent) : QWidget(parent) {
  fPicture = new QLabel(this);
  fPicture->setFixedSize(kSide + 4, kSide + 4);
  fPicture->setAlignment(Qt::AlignCenter);
  fPicture->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  fSize = new QLabel(this);
  fSize->setAlignment(Qt::AlignCenter);
  fFileSize = new QLabel(this);
  fFileSize->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(fPicture);
  layout->addWidget(fSize);
  layout->addWidget(fFileSize);
  layout->addStretch();
  Clear();
}

QString TPicturePreview::SizeText() const { return fSize->text(); }
QString TPicturePreview::FileSizeText() const { return fFileSize->text(); }

void TPicturePreview::Clear() {
  fThumbnail = QImage();
  fPicture->clear();
  fSize->setText("(None)");
  fFileSize->clear();
}

void TPicturePreview::SetFile(const fs::path& file) {
  Clear();
  std::error_code ec;
  // A pipe or a device would block or never end; a folder is no picture.
  if (file.empty() || !fs::is_regular_file(file, ec)) return;
  try {
    TPicture picture;
    LoadPictureWide(picture, file);
    const TGraphic& graphic = *picture.Graphic();
    const int32_t w = graphic.Width(), h = graphic.Height();
    if (w > 0 && h > 0) {
      const TRect fit = ComputeViewRect(w, h, kSide, kSide, TViewSettings{});
      TBitmap thumbnail;
      thumbnail.SetPixelFormat(TPixelFormat::pf24bit);
      thumbnail.SetSize(fit.Width(), fit.Height());
      TCanvas canvas(thumbnail);
      canvas.StretchDraw(Rect(0, 0, fit.Width(), fit.Height()), graphic);
      // copy() gives fThumbnail pixels of its own, apart from the local bitmap that ends with this
      // block.
      fThumbnail = ImageOfGraphic(thumbnail).copy();
      fPicture->setPixmap(QPixmap::fromImage(fThumbnail));
    }
    // The size text is set even when a side is 0, which leaves no thumbnail.
    fSize->setText(QString("%1 x %2").arg(w).arg(h));
    const uintmax_t bytes = fs::file_size(file, ec);
    // A failed size query shows 0 instead of an empty label.
    fFileSize->setText(KBText(ec ? 0 : static_cast<int64_t>(bytes)));
  } catch (const std::exception&) {
    // Any load failure resets all three labels, undoing a size text that may already be set.
    Clear();
  }
}

}  // namespace kelprix
