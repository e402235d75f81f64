// "AS" and "DS": event semaphores registered as wait sources.
#include "runtime/registered_semaphores.h"

#include "runtime/supervisor_functions.h"

uint16_t addSemaphoreFunction(CPRB* block, RequestControl* control) {
  return supervisorFunctionNotSupported(block, control);
}

uint16_t dropSemaphoreFunction(CPRB* block, RequestControl* control) {
  return supervisorFunctionNotSupported(block, control);
}

uint32_t registeredSemaphore(uint32_t) { return 0; }
