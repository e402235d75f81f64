// The port-0 print transaction (the parallel or network printer) as the session requests
// see it: started at "OP", ended at "CL". Each returns 0 or a reply code. The hooks are
// replaceable so that a test can make a start fail.
#pragma once
#include <cstdint>

struct ParallelTransaction {
  uint16_t (*start)();
  uint16_t (*end)();
};

ParallelTransaction& parallelTransaction();
