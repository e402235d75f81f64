// Supervisor functions on the server table, carried out in the caller's process: the status
// list and workstation id "II", the network options "LI", the change of a server's
// workstation "CR", a communication server's router registration "RT" and the check of an
// end request "ES" before it goes to the supervisor.
#pragma once
#include <cstdint>
#include "runtime/cprb.h"
#include "runtime/request_control.h"

uint16_t serverStatusFunction(CPRB* block, RequestControl* control);       // "II"
uint16_t networkOptionsFunction(CPRB* block, RequestControl* control);     // "LI"
uint16_t changeWorkstationFunction(CPRB* block, RequestControl* control);  // "CR"
uint16_t registerRouterFunction(CPRB* block, RequestControl* control);     // "RT"
uint16_t endServerFunction(CPRB* block, RequestControl* control);          // "ES"
