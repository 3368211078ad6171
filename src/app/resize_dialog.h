// TresizeForm: the "Resize" dialog. The user picks a width, height or longest
// side in pixels (aspect kept) or a percentage; the dialog computes the target
// rectangle from the held picture, offers to reload the source when the target
// is larger, stores the rectangle in the window's ResizeRect and closes with OK.
// Created once; its controls keep their values between uses.
#pragma once

#include <QDialog>

#include "imaging/target_rect.h"

class QCheckBox;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace kelprix {

class TForm1;

class TresizeForm : public QDialog {
  Q_OBJECT

 public:
  explicit TresizeForm(TForm1& form);

  QRadioButton* WBtn;
  QRadioButton* hBtn;
  QRadioButton* lBtn;
  QSpinBox* PixSize;
  QCheckBox* pBox;
  QSpinBox* pSize;
  QPushButton* Button1;

  TResizeMode Mode() const;
  int32_t Value() const;

  void pBoxClick();
  void Button1Click();

 private:
  TForm1& fForm;
};

}  // namespace kelprix
