// The multi-source wait and "WM", and the report of ready sources "AA".
#include "runtime/multiwait.h"

#include "runtime/supervisor_functions.h"

uint16_t waitFunction(CPRB* block, RequestControl* control) {
  return supervisorFunctionNotSupported(block, control);
}

uint16_t readySourcesFunction(CPRB* block, RequestControl* control) {
  return supervisorFunctionNotSupported(block, control);
}

void waitersTeardown() {}
