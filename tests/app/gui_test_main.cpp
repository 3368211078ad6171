// The window tests need one QApplication for the whole run; they use Qt's
// offscreen platform unless the environment names another.
#include <gtest/gtest.h>

#include <QApplication>

#include "registration/register_all.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  kelprix::register_all_formats();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
