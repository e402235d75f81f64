// printdesk: the dialog runs until the user ends it, and the program ends with it.
#include <QApplication>

#include "samples/printdesk/printdesk.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  sampleRun(printdeskProgram());
  return 0;
}
