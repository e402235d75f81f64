// One-way requests: a block with its parameter and data travels in one shared message
// through the router queue to its target's input queue, and no reply comes back. RMTAREQ32
// (requests.h) checks and routes; "Z4" to "HUB     " arms the one-shot timer instead.
#pragma once
#include "runtime/codes.h"
#include "runtime/cprb.h"

// Sends block one-way, with its parameter and data, through the router queue: 0 once the
// message is on the queue; the allocation code, or 0x01000404 when the router's process
// has gone. The block is a complete notice; its area addresses are the sender's own
// memory. A failed system call ends the process, except at its exit, where it is logged
// and returned.
ReturnCode sendOneWay(const CPRB& block, bool atExit = false);
