// The main of the GUI test programs: the namespace of the test support, then a QApplication
// on the offscreen platform unless the environment names another.
#include <QApplication>
#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (testRunDir().empty()) {
    std::fprintf(stderr, "no test namespace was made\n");
    return 2;
  }
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", testRunDir().c_str());
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
