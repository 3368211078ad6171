#include "app/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>
#include <QUrl>

#include "app/resize_dialog.h"

namespace kelprix {

QString QtNameFilters(const QString& filter) {
  // Pairs of "Description (*.ext)" and "*.ext;*.ext". The description already
  // names its pattern, except for the "All" entry, whose list is re-written
  // with spaces, the separator Qt understands.
  const QStringList parts = filter.split('|');
  QStringList out;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString name = parts[i];
    const QString patterns = parts[i + 1];
    if (const qsizetype open = name.indexOf(" ("); open >= 0) name.truncate(open);
    out << name + " (" + QString(patterns).replace(';', ' ') + ")";
  }
  return out.join(";;");
}

bool TQtDialogs::OpenPicture(QWidget* parent, const QString& filter, QString* fileName) {
  const QString name = QFileDialog::getOpenFileName(parent, QString(), QString(), QtNameFilters(filter));
  if (name.isEmpty()) return false;
  *fileName = name;
  return true;
}

bool TQtDialogs::SavePicture(QWidget* parent, const QString& filter, const QString& folder, QString* fileName) {
  // No confirmation before an existing file is replaced, and no extension added.
  const QString name = QFileDialog::getSaveFileName(parent, QString(), folder, QtNameFilters(filter), nullptr,
                                                    QFileDialog::DontConfirmOverwrite);
  if (name.isEmpty()) return false;
  *fileName = name;
  return true;
}

bool TQtDialogs::AskYesNo(QWidget* parent, const QString& text) {
  return QMessageBox::question(parent, QString(), text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TQtDialogs::ShowError(QWidget* parent, const QString& text) { QMessageBox::critical(parent, QString(), text); }

int TQtDialogs::ExecResizeDialog(TresizeForm& dialog) { return dialog.exec(); }

void TQtDialogs::OpenWithDefaultApplication(const QString& path) {
  // The result is not checked: a missing file or handler simply opens nothing.
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace kelprix
