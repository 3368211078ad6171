/*
 * Implements the resize dialog and its number fields. TSpinEdit lets digits and signs be typed
 * freely and turns the text into a value clamped to the field's range. TresizeForm reads the mode
 * and value from its controls, asks ComputeTargetRect for the target, may reload the source file
 * beside the event loop when the held picture is smaller, and stores the result in the window's
 * ResizeRect before accepting.
 */
#include "app/resize_dialog.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/work_queue.h"
#include "imaging/squeeze.h"
#include "platform/graphic.h"

namespace kelprix {

QValidator::State TSpinEdit::validate(QString& input, int&) const {
  const QString text = input.trimmed();
  bool number = false;
  text.toLongLong(&number);
  // Text that parses as a number is Acceptable even outside the range, such as "9000" in PixSize;
  // valueFromText clamps it later.
  if (number) return QValidator::Acceptable;
  // Keys a number can be made of stay typeable; the rest is refused.
  for (const QChar c : text)
    if (!c.isDigit() && c != '+' && c != '-') return QValidator::Invalid;
  // Intermediate keeps texts such as "" or "-" typeable; fixup replaces them when the field is
  // left.
  return QValidator::Intermediate;
}

// Round-trips through valueFromText: "" becomes the minimum's text and "9000" becomes "5000" in
// PixSize.
void TSpinEdit::fixup(QString& input) const { input = textFromValue(valueFromText(input)); }

int TSpinEdit::valueFromText(const QString& text) const {
  bool number = false;
  const qlonglong n = text.trimmed().toLongLong(&number);
  if (!number) return minimum();
  // Clamping in 64 bits before narrowing keeps a long typed number from wrapping in int.
  return static_cast<int>(std::clamp<qlonglong>(n, minimum(), maximum()));
}

TresizeForm::TresizeForm(TForm1& form) : QDialog(&form), fForm(form) {
  setWindowTitle("Resize");
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(163, 205);
  QFont font("Arial");
  font.setPixelSize(13);
  setFont(font);

  auto* panel = new QFrame(this);
  panel->setGeometry(0, 0, 163, 205);
  auto* label = new QLabel("Resize image to...", panel);
  label->move(12, 9);
  WBtn = new QRadioButton("Width", panel);
  WBtn->move(11, 35);
  WBtn->setChecked(true);
  hBtn = new QRadioButton("Height", panel);
  hBtn->move(11, 53);
  lBtn = new QRadioButton("Largest", panel);
  lBtn->move(11, 72);
  PixSize = new TSpinEdit(panel);
  PixSize->setGeometry(83, 49, 64, 26);
  PixSize->setRange(100, 5000);
  PixSize->setValue(600);
  pBox = new QCheckBox("Percent", panel);
  pBox->move(12, 111);
  pSize = new TSpinEdit(panel);
  pSize->setGeometry(95, 106, 52, 26);
  pSize->setRange(1, 500);
  pSize->setValue(50);
  Button1 = new QPushButton("Resize", panel);
  Button1->setGeometry(50, 156, 62, 25);
  Button1->setDefault(true);

  connect(pBox, &QCheckBox::clicked, this, &TresizeForm::pBoxClick);
  connect(Button1, &QPushButton::clicked, this, &TresizeForm::Button1Click);
}

TResizeMode TresizeForm::Mode() const {
  // Percent takes precedence over the radio buttons, which pBoxClick only disables.
  if (pBox->isChecked()) return TResizeMode::rmPercent;
  if (WBtn->isChecked()) return TResizeMode::rmWidth;
  if (hBtn->isChecked()) return TResizeMode::rmHeight;
  return TResizeMode::rmLargest;
}

int32_t TresizeForm::Value() const {
  // The typed text as it reads when the field loses the focus to the button.
  TSpinEdit* box = pBox->isChecked() ? pSize : PixSize;
  box->interpretText();
  return box->value();
}

void TresizeForm::pBoxClick() {
  const bool pixels = !pBox->isChecked();
  WBtn->setEnabled(pixels);
  hBtn->setEnabled(pixels);
  lBtn->setEnabled(pixels);
}

void TresizeForm::Button1Click() {
  const TGraphic* held = fForm.Held().Graphic();
  // Without a held picture nothing happens and the dialog stays open.
  if (!held) return;
  const TRect r = ComputeTargetRect(held->Width(), held->Height(), Mode(), Value());
  // The target exceeds the held raster on some side, e.g. a held width of 400 against an r.right
  // of 600.
  if (held->Width() < r.right || held->Height() < r.bottom) {
    if (fForm.Dialogs().AskYesNo(this, "Current image is smaller than new size! Do you want to reload?")) {
      // The full-size working raster again; display, status bar and caption
      // stay as they are. A failure keeps the dialog open.
      // The file loads beside the event loop; the dialog waits, disabled.
      TPicture reloaded;
      const std::filesystem::path path = fForm.SourcePath();
      const TSqueezeOptions options = fForm.SqueezeOptions();
      // Disabled, the dialog's controls cannot be used while RunBeside keeps the event loop
      // running.
      setEnabled(false);
      try {
        RunBeside([&] { SqueezeFile(path, reloaded, nullptr, 100, options); });
      } catch (const std::exception& e) {
        setEnabled(true);
        fForm.Dialogs().ShowError(this, QString::fromUtf8(e.what()));
        return;
      }
      setEnabled(true);
      // The held picture changes only after a successful load; answering No resizes the smaller
      // picture as it is.
      fForm.Held().SetGraphic(reloaded.Graphic());
    }
  }
  // Set before accept, so the caller finds it when the dialog returns.
  fForm.ResizeRect = r;
  accept();
}

}  // namespace kelprix
