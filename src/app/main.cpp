#include <QApplication>
#include <QIcon>
#include <algorithm>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/names.h"
#include "app/one_window.h"
#include "app/resize_dialog.h"
#include "registration/register_all.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Kelprix");
  QApplication::setDesktopFileName("kelprix");
  QApplication::setWindowIcon(QIcon(":/kelprix.svg"));
  // QApplication has taken its own options out of argv; the rest are kept as
  // bytes, since a file name need not be valid text.
  std::vector<std::filesystem::path> files = kelprix::CommandLineFiles(argc, argv);
  // "--new-window" starts a window of its own, which does not take the files
  // of later starts either.
  const auto option = std::find(files.begin(), files.end(), std::filesystem::path("--new-window"));
  const bool newWindow = option != files.end();
  if (newWindow) files.erase(option);
  const QString server = kelprix::OneWindowServerName();
  if (!newWindow && kelprix::HandToRunningWindow(server, files)) return 0;

  kelprix::register_all_formats();
  kelprix::TForm1 form(std::make_unique<kelprix::TQtDialogs>(), files);
  kelprix::TresizeForm resize(form);
  form.SetResizeForm(&resize);
  kelprix::TOneWindowServer one;
  if (!newWindow && one.Listen(server))
    QObject::connect(&one, &kelprix::TOneWindowServer::filesArrived, &form,
                     [&form](const std::vector<std::filesystem::path>& handed) { form.OpenHandedFiles(handed); });
  form.show();
  return QApplication::exec();
}
