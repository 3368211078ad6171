#include <QApplication>
#include <QIcon>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/resize_dialog.h"
#include "registration/register_all.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Kelprix");
  QApplication::setDesktopFileName("kelprix");
  QApplication::setWindowIcon(QIcon(":/kelprix.svg"));
  kelprix::register_all_formats();
  QStringList args = QApplication::arguments();
  args.removeFirst();
  kelprix::TForm1 form(std::make_unique<kelprix::TQtDialogs>(), args);
  kelprix::TresizeForm resize(form);
  form.SetResizeForm(&resize);
  form.show();
  return QApplication::exec();
}
