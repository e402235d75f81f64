// One-way requests: a block with its parameter and data travels in one shared message
// through the router queue to its target's input queue, and no reply comes back.
#pragma once
#include "runtime/codes.h"
#include "runtime/cprb.h"

// Sends block one-way, with its parameter and data, through the router queue: 0 once the
// message is on the queue, or the allocation code. The block is a complete notice; its
// area addresses are the sender's own memory. A failed system call ends the process, except
// at its exit, where it is logged and returned.
ReturnCode sendOneWay(const CPRB& block, bool atExit = false);
