// The ten numbered timers of a process, set with "T0" to "T9" in the caller's process, and
// their readiness as the multi-source wait asks it. The timer events are made on first use
// when the attach has not made them, so a start never fails for want of one.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "runtime/cprb.h"
#include "runtime/request_control.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_TIMERS_API ORV_EXPORT
#else
#define ORV_TIMERS_API
#endif

constexpr uint32_t NUMBERED_TIMERS = 10;
constexpr uint32_t SECONDS_PER_DAY = 86400;

ORV_TIMERS_API uint16_t timerFunction(CPRB* block, RequestControl* control);  // "T0" to "T9"

enum TimerReadiness { TIMER_INVALID, TIMER_STOPPED, TIMER_RUNNING, TIMER_FIRED };

// Timer n (0 to 9) as a wait source; timer 0 in a text process is invalid.
ORV_TIMERS_API TimerReadiness timerReadiness(uint32_t n);
// The event posted each time timer n's interval has passed (for a mux-wait).
ORV_TIMERS_API uint32_t timerExpiryEvent(uint32_t n);
// The event posted when timer n is started (a wait on a stopped timer adds it).
ORV_TIMERS_API uint32_t timerStartEvent(uint32_t n);
// A wait reported timer n as fired: it stops (timer 9 only clears its running bit).
ORV_TIMERS_API void timerReportedFired(uint32_t n);
// Whether timer n's running bit is set.
ORV_TIMERS_API bool timerRunning(uint32_t n);

// Seconds from the time of day now to the time of day target (both seconds since
// midnight): a target not later than now is taken as tomorrow's.
ORV_TIMERS_API uint32_t timeOfDayInterval(uint32_t target, uint32_t now);

// Stops the timers and closes their events (sign-off teardown).
ORV_TIMERS_API void timersTeardown();
