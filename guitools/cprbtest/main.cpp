// CPRBTEST: the request-block test tool.
#include <QApplication>

#include "guitools/cprbtest/cprbtest.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return cprbtestMain(argc, argv);
}
