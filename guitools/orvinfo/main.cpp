// ORVINFO: the server status window.
#include <QApplication>

#include "guitools/orvinfo/orvinfo.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return orvinfoMain();
}
