// Everything the window shows modally or hands to the desktop goes through
// TDialogs, so tests can answer the dialogs and see the messages.
#pragma once

#include <QString>

class QWidget;

namespace kelprix {

class TresizeForm;

class TDialogs {
 public:
  virtual ~TDialogs() = default;
  // `filter` is in the registry's form: "Description (*.ext)|*.ext|...".
  virtual bool OpenPicture(QWidget* parent, const QString& filter, QString* fileName) = 0;
  virtual bool SavePicture(QWidget* parent, const QString& filter, const QString& folder, QString* fileName) = 0;
  virtual bool AskYesNo(QWidget* parent, const QString& text) = 0;
  // The default report of a failed command: a message box with the failure's text.
  virtual void ShowError(QWidget* parent, const QString& text) = 0;
  // Shows the resize dialog modally; returns its result (QDialog::Accepted for OK).
  virtual int ExecResizeDialog(TresizeForm& dialog) = 0;
  // The desktop's default application for a file.
  virtual void OpenWithDefaultApplication(const QString& path) = 0;
};

// The real dialogs of the desktop.
class TQtDialogs : public TDialogs {
 public:
  bool OpenPicture(QWidget* parent, const QString& filter, QString* fileName) override;
  bool SavePicture(QWidget* parent, const QString& filter, const QString& folder, QString* fileName) override;
  bool AskYesNo(QWidget* parent, const QString& text) override;
  void ShowError(QWidget* parent, const QString& text) override;
  int ExecResizeDialog(TresizeForm& dialog) override;
  void OpenWithDefaultApplication(const QString& path) override;
};

// The registry's filter string in the form Qt's file dialogs take:
// "Description (*.a *.b);;...".
QString QtNameFilters(const QString& filter);

}  // namespace kelprix
