// txndesk: the dialog runs until the user ends it, and the program ends with it.
#include <QApplication>

#include "samples/txndesk/txndesk.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  sampleRun(txndeskProgram());
  return 0;
}
