// The multi-source wait: "WM" waits for the first ready source of a list, "AA" reports every
// source of a list that is ready now; GETREQ32 waits the same way.
#pragma once
#include <cstdint>
#include "runtime/cprb.h"
#include "runtime/request_control.h"

uint16_t waitFunction(CPRB* block, RequestControl* control);          // "WM"
uint16_t readySourcesFunction(CPRB* block, RequestControl* control);  // "AA"

// Closes the waiter slots' events (sign-off teardown).
void waitersTeardown();
