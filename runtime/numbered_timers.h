// The ten numbered timers of a process, set with "T0" to "T9" in the caller's process.
#pragma once
#include <cstdint>
#include "runtime/cprb.h"
#include "runtime/request_control.h"

uint16_t timerFunction(CPRB* block, RequestControl* control);  // "T0" to "T9"

// Stops the timers and closes their events (sign-off teardown).
void timersTeardown();
