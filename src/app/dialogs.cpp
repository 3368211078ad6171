/*
 * Implements TDialogs with Qt's widgets, along with helpers for file filters and message text.
 * Filters in the registry's pipe-separated form become Qt name filters. Open and save go through
 * one builder, MakePictureDialog, which adds a preview pane fed by currentChanged.
 * RunPictureDialog shows a built dialog and returns its first selected file. OpenPictures switches
 * the same dialog to several files, and error boxes pass their text through WrappableText.
 */
#include "app/dialogs.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QSplitter>
#include <QStringList>

#include "app/names.h"
#include "app/picture_preview.h"
#include "app/resize_dialog.h"

namespace kelprix {

// Example: "JPEG (*.jpg;*.jpeg)|*.jpg;*.jpeg|All|*.jpg;*.png" becomes "JPEG (*.jpg *.jpeg);;All
// (*.jpg *.png)", because each name is cut at " (" and rebuilt from its pattern part.
QString QtNameFilters(const QString& filter) {
  // Pairs of "Description (*.ext)" and "*.ext;*.ext". The description already
  // names its pattern, except for the "All" entry, whose list is re-written
  // with spaces, the separator Qt understands.
  const QStringList parts = filter.split('|');
  QStringList out;
  // Parts are read in pairs; a trailing part with no partner is dropped.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString name = parts[i];
    const QString patterns = parts[i + 1];
    if (const qsizetype open = name.indexOf(" ("); open >= 0) name.truncate(open);
    out << name + " (" + QString(patterns).replace(';', ' ') + ")";
  }
  return out.join(";;");
}

std::unique_ptr<QFileDialog> MakePictureDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& filter,
                                               const std::filesystem::path& folder) {
  auto dialog = std::make_unique<QFileDialog>(parent);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(mode);
  if (mode == QFileDialog::AcceptOpen) {
    dialog->setFileMode(QFileDialog::ExistingFile);
  } else {
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
  }
  const QStringList filters = QtNameFilters(filter).split(";;");
  dialog->setNameFilters(filters);
  if (!filters.isEmpty()) dialog->selectNameFilter(filters.first());
  if (!folder.empty()) dialog->setDirectory(DisplayName(folder));

  // The preview is parented to the dialog, so it is destroyed with it. Its lambda is bound to the
  // preview as the receiver, so the connection ends with it too.
  auto* preview = new TPicturePreview(dialog.get());
  QObject::connect(dialog.get(), &QFileDialog::currentChanged, preview,
                   [preview](const QString& name) { preview->SetFile(ToPath(name)); });
  // The preview becomes a third pane beside the places and the file list.
  if (auto* panes = dialog->findChild<QSplitter*>("splitter")) {
    panes->addWidget(preview);
  } else if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
    // Without the splitter, the preview goes into a new column of grid row 1; if neither layout is
    // found, it stays an unplaced child of the dialog.
    grid->addWidget(preview, 1, grid->columnCount());
  }
  return dialog;
}

namespace {

bool RunPictureDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& filter,
                      const std::filesystem::path& folder, const std::filesystem::path& proposed,
                      std::filesystem::path* fileName) {
  const std::unique_ptr<QFileDialog> dialog = MakePictureDialog(parent, mode, filter, folder);
  // Selected after the start folder is set, so a bare proposed name is offered inside `folder`.
  if (!proposed.empty()) dialog->selectFile(DisplayName(proposed));
  if (dialog->exec() != QDialog::Accepted) return false;
  const QStringList chosen = dialog->selectedFiles();
  // An empty selection is treated as a cancel; on false, *fileName is left untouched.
  if (chosen.isEmpty() || chosen.first().isEmpty()) return false;
  *fileName = ToPath(chosen.first());
  return true;
}

}  // namespace

bool TQtDialogs::OpenPicture(QWidget* parent, const QString& filter, std::filesystem::path* fileName) {
  return RunPictureDialog(parent, QFileDialog::AcceptOpen, filter, {}, {}, fileName);
}

bool TQtDialogs::OpenPictures(QWidget* parent, const QString& filter, std::vector<std::filesystem::path>* fileNames) {
  const std::unique_ptr<QFileDialog> dialog = MakePictureDialog(parent, QFileDialog::AcceptOpen, filter, {});
  dialog->setFileMode(QFileDialog::ExistingFiles);
  if (dialog->exec() != QDialog::Accepted) return false;
  // Cleared only after the dialog is accepted, so a cancel leaves the caller's list as it was.
  fileNames->clear();
  for (const QString& name : dialog->selectedFiles())
    if (!name.isEmpty()) fileNames->push_back(ToPath(name));
  return !fileNames->empty();
}

bool TQtDialogs::SavePicture(QWidget* parent, const QString& filter, const std::filesystem::path& folder,
                             const std::filesystem::path& proposed, std::filesystem::path* fileName) {
  return RunPictureDialog(parent, QFileDialog::AcceptSave, filter, folder, proposed, fileName);
}

bool TQtDialogs::AskYesNo(QWidget* parent, const QString& text) {
  return QMessageBox::question(parent, QString(), text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool TQtDialogs::AskText(QWidget* parent, const QString& title, const QString& label, QString* text) {
  bool ok = false;
  const QString answer = QInputDialog::getText(parent, title, label, QLineEdit::Normal, *text, &ok);
  // On cancel, *text keeps its proposal.
  if (ok) *text = answer;
  return ok;
}

void TQtDialogs::ShowError(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Critical, QString(), WrappableText(text), QMessageBox::Ok, parent);
  box.exec();
}

QString WrappableText(const QString& text) {
  // A long file name has no spaces to wrap at: allow a break after each
  // separator, with a zero-width space that prints nothing.
  QString out;
  // Reserves about one extra character per eight for the inserted spaces.
  out.reserve(text.size() + text.size() / 8);
  for (const QChar c : text) {
    out += c;
    if (c == '/' || c == '\\' || c == '_' || c == '-' || c == '.') out += QChar(0x200B);
  }
  return out;
}

int TQtDialogs::ExecResizeDialog(TresizeForm& dialog) { return dialog.exec(); }

void TQtDialogs::OpenWithDefaultApplication(const std::filesystem::path& path) {
  // The result is not checked: a missing file or handler simply opens nothing.
  QDesktopServices::openUrl(UrlOfPath(path));
}

}  // namespace kelprix
