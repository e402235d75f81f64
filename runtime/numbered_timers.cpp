// "T0" to "T9": the numbered timers of a process.
#include "runtime/numbered_timers.h"

#include "runtime/supervisor_functions.h"

uint16_t timerFunction(CPRB* block, RequestControl* control) {
  return supervisorFunctionNotSupported(block, control);
}

void timersTeardown() {}

TimerReadiness timerReadiness(uint32_t) { return TIMER_INVALID; }
uint32_t timerExpiryEvent(uint32_t) { return 0; }
void timerReportedFired(uint32_t) {}
