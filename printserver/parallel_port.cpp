// The port-0 print transaction (see parallel_port.h). Nothing is held between "OP" and the
// first write yet, so both ends succeed.
#include "printserver/parallel_port.h"

namespace {
uint16_t startNothing() { return 0; }
uint16_t endNothing() { return 0; }
}  // namespace

ParallelTransaction& parallelTransaction() {
  static ParallelTransaction transaction{startNothing, endNothing};
  return transaction;
}
