// The ten numbered timers of a process, set with "T0" to "T9" in the caller's process, and
// their readiness as the multi-source wait asks it.
#pragma once
#include <cstdint>
#include "runtime/cprb.h"
#include "runtime/request_control.h"

uint16_t timerFunction(CPRB* block, RequestControl* control);  // "T0" to "T9"

enum TimerReadiness { TIMER_INVALID, TIMER_STOPPED, TIMER_RUNNING, TIMER_FIRED };

// Timer n (0 to 9) as a wait source; timer 0 in a text process is invalid.
TimerReadiness timerReadiness(uint32_t n);
// The event posted each time timer n's interval has passed (for a mux-wait).
uint32_t timerExpiryEvent(uint32_t n);
// A wait reported timer n as fired: it stops (timer 9 only clears its running bit).
void timerReportedFired(uint32_t n);

// Stops the timers and closes their events (sign-off teardown).
void timersTeardown();
