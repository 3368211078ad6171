// TresizeForm: the "Resize" dialog. The user picks a width, height or longest
// side in pixels (aspect kept) or a percentage; the dialog computes the target
// rectangle from the held picture, offers to reload the source when the target
// is larger, stores the rectangle in the window's ResizeRect and closes with OK.
// Created once; its controls keep their values between uses.
#pragma once

#include <QDialog>
#include <QSpinBox>

#include "imaging/target_rect.h"

class QCheckBox;
class QPushButton;
class QRadioButton;

namespace kelprix {

class TForm1;

// A number field whose value is the number in its text: any number may be
// typed, one outside the range is pulled into it, and a text that is not a
// number (an empty field) reads as the range minimum. The text is brought in
// line when the field loses the focus or its value is read.
class TSpinEdit : public QSpinBox {
  Q_OBJECT

 public:
  using QSpinBox::QSpinBox;

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
  int valueFromText(const QString& text) const override;
};

class TresizeForm : public QDialog {
  Q_OBJECT

 public:
  explicit TresizeForm(TForm1& form);

  QRadioButton* WBtn;
  QRadioButton* hBtn;
  QRadioButton* lBtn;
  TSpinEdit* PixSize;
  QCheckBox* pBox;
  TSpinEdit* pSize;
  QPushButton* Button1;

  TResizeMode Mode() const;
  int32_t Value() const;

  void pBoxClick();
  void Button1Click();

 private:
  TForm1& fForm;
};

}  // namespace kelprix
