// Everything the window shows modally or hands to the desktop goes through
// TDialogs, so tests can answer the dialogs and see the messages.
#pragma once

#include <QFileDialog>
#include <QString>
#include <filesystem>
#include <memory>
#include <vector>

class QWidget;

namespace kelprix {

class TresizeForm;

class TDialogs {
 public:
  virtual ~TDialogs() = default;
  // `filter` is in the registry's form: "Description (*.ext)|*.ext|...".
  virtual bool OpenPicture(QWidget* parent, const QString& filter, std::filesystem::path* fileName) = 0;
  // The open dialog that takes several files at once.
  virtual bool OpenPictures(QWidget* parent, const QString& filter, std::vector<std::filesystem::path>* fileNames) {
    std::filesystem::path one;
    if (!OpenPicture(parent, filter, &one)) return false;
    *fileNames = {one};
    return true;
  }
  // `proposed`: the file name the dialog offers in `folder`.
  virtual bool SavePicture(QWidget* parent, const QString& filter, const std::filesystem::path& folder,
                           const std::filesystem::path& proposed, std::filesystem::path* fileName) = 0;
  virtual bool AskYesNo(QWidget* parent, const QString& text) = 0;
  // A line of text: `text` holds the proposal and receives the answer;
  // false when the user cancels.
  virtual bool AskText(QWidget* parent, const QString& title, const QString& label, QString* text) {
    (void)parent, (void)title, (void)label, (void)text;
    return false;
  }
  // The default report of a failed command: a message box with the failure's text.
  virtual void ShowError(QWidget* parent, const QString& text) = 0;
  // Shows the resize dialog modally; returns its result (QDialog::Accepted for OK).
  virtual int ExecResizeDialog(TresizeForm& dialog) = 0;
  // The desktop's default application for a file.
  virtual void OpenWithDefaultApplication(const std::filesystem::path& path) = 0;
};

// The real dialogs of the desktop.
class TQtDialogs : public TDialogs {
 public:
  bool OpenPicture(QWidget* parent, const QString& filter, std::filesystem::path* fileName) override;
  bool OpenPictures(QWidget* parent, const QString& filter, std::vector<std::filesystem::path>* fileNames) override;
  bool SavePicture(QWidget* parent, const QString& filter, const std::filesystem::path& folder,
                   const std::filesystem::path& proposed, std::filesystem::path* fileName) override;
  bool AskYesNo(QWidget* parent, const QString& text) override;
  bool AskText(QWidget* parent, const QString& title, const QString& label, QString* text) override;
  void ShowError(QWidget* parent, const QString& text) override;
  int ExecResizeDialog(TresizeForm& dialog) override;
  void OpenWithDefaultApplication(const std::filesystem::path& path) override;
};

// The open (QFileDialog::AcceptOpen) or save (AcceptSave) picture dialog, not
// yet shown: Qt's own file dialog rather than the desktop's, so that it can
// carry a TPicturePreview of the current file beside the list. The open dialog
// takes only files that exist (a typed missing name gets Qt's "File not found"
// box); the save dialog replaces a file without asking and adds no extension.
// The filter's first entry is selected; `folder` is where the dialog starts
// (its own default when empty).
std::unique_ptr<QFileDialog> MakePictureDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& filter,
                                               const std::filesystem::path& folder);

// `text` with break opportunities after path separators, underscores, hyphens
// and dots, so that a message box wraps a long file name instead of growing
// past the screen.
QString WrappableText(const QString& text);

// The registry's filter string in the form Qt's file dialogs take:
// "Description (*.a *.b);;...".
QString QtNameFilters(const QString& filter);

}  // namespace kelprix
