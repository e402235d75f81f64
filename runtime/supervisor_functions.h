// The supervisor functions that RMTREQ32 carries out in the caller's own process for a
// request to "HUB     " on this workstation: one table keyed by function code, each row run
// under the process-wide mutex of its group. A function answers in the caller's block and
// returns the call's 16-bit result.
#pragma once
#include <cstdint>
#include "runtime/cprb.h"
#include "runtime/request_control.h"

using SupervisorFunction = uint16_t (*)(CPRB* block, RequestControl* control);

// Runs the function of block->orvfunct under its group's mutex; "P1" for an unknown code.
uint16_t runSupervisorFunction(CPRB* block, RequestControl* control);

// Closes the group mutexes (sign-off teardown, exit clean-up); they are made again on use.
void closeSupervisorFunctionMutexes();

// The answer of a function this process does not carry out: "P1" in orvservrc.
uint16_t supervisorFunctionNotSupported(CPRB* block, RequestControl* control);

// Sends the block to the supervisor as an ordinary request ("ES", "SI", "SS").
uint16_t sendToSupervisor(CPRB* block, RequestControl* control);
