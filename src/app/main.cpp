#include <QApplication>
#include <QIcon>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/names.h"
#include "app/resize_dialog.h"
#include "registration/register_all.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Kelprix");
  QApplication::setDesktopFileName("kelprix");
  QApplication::setWindowIcon(QIcon(":/kelprix.svg"));
  kelprix::register_all_formats();
  // QApplication has taken its own options out of argv; the rest are kept as
  // bytes, since a file name need not be valid text.
  kelprix::TForm1 form(std::make_unique<kelprix::TQtDialogs>(), kelprix::CommandLineFiles(argc, argv));
  kelprix::TresizeForm resize(form);
  form.SetResizeForm(&resize);
  form.show();
  return QApplication::exec();
}
