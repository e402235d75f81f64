// acctdesk: the dialog runs until the user ends it, and the program ends with it.
#include <QApplication>

#include "samples/acctdesk/acctdesk.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  sampleRun(acctdeskProgram());
  return 0;
}
