// stripedesk: the dialog runs until the user ends it, and the program ends with it.
#include <QApplication>

#include "samples/stripedesk/stripedesk.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  sampleRun(stripedeskProgram());
  return 0;
}
